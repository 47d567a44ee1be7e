// The interrupt-controller dumps asked for with "apic=verbose" or
// "apic=debug": the 8259A pair, every processor's local APIC and every
// IO-APIC with its redirection table and the IRQ-to-pin lists.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/irq_cfg.h"
#include "asm/irq_vectors.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/irqdesc.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

extern "C" {
extern int mp_irq_entries;
u32 io_apic_read_locked(int apic, unsigned int reg);
}

// Bit 3 of CPUID 0x80000001 ECX: the extended APIC register space.
#define X86_FEATURE_EXTAPIC (6 * 32 + 3)
#define APIC_EFEAT 0x400
#define APIC_ECTRL 0x410

// Each value pairs the two chips as one 16-bit word, slave in the high byte, so bit n stands for
// IRQ n. A slave mask of 0xff with a master mask of 0xfb prints as fffb: every line masked but IRQ
// 2.
static void print_PIC(void)
{
	printk(KERN_DEBUG "\nprinting PIC contents\n");
	unsigned long flags;
	// What a command port returns depends on the last OCW3 written to it, so the select, the reads
	// and the switch back have to stay one unit. Interrupts are off too, since a handler on this
	// processor that wanted the lock would spin for ever.
	spin_lock_irqsave(&i8259A_lock, flags);
	unsigned imr = (unsigned)inb(PIC_SLAVE_IMR) << 8 | inb(PIC_MASTER_IMR);
	// No select comes before this read: it relies on the command ports being left on the request
	// register, which is why the 0x0a writes below must stay.
	unsigned irr = (unsigned)inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
	// OCW3: read the in-service register, then back to the request one.
	outb(0x0b, PIC_SLAVE_CMD);
	outb(0x0b, PIC_MASTER_CMD);
	unsigned isr = (unsigned)inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
	outb(0x0a, PIC_SLAVE_CMD);
	outb(0x0a, PIC_MASTER_CMD);
	spin_unlock_irqrestore(&i8259A_lock, flags);
	// The edge/level registers have ports of their own and no select step. A set bit means that
	// line is level-triggered.
	unsigned elcr = (unsigned)inb(PIC_ELCR2) << 8 | inb(PIC_ELCR1);

	printk(KERN_DEBUG "... PIC  IMR: %04x\n", imr);
	printk(KERN_DEBUG "... PIC  IRR: %04x\n", irr);
	printk(KERN_DEBUG "... PIC  ISR: %04x\n", isr);
	printk(KERN_DEBUG "... PIC ELCR: %04x\n", elcr);
}

// These 256-bit registers hold one bit per vector, spread over eight 32-bit words 16 bytes apart.
// The word for vectors 0 to 31 is printed first, so the line is not one big hex number: vector
// 0x31 (49) is bit 17 of the second word.
static void print_APIC_field(const char *name, u32 base)
{
	printk(KERN_DEBUG "... APIC %s field:\n", name);
	printk(KERN_DEBUG "%08x%08x%08x%08x%08x%08x%08x%08x\n", apic_read(base), apic_read(base + 0x10),
	       apic_read(base + 0x20), apic_read(base + 0x30), apic_read(base + 0x40),
	       apic_read(base + 0x50), apic_read(base + 0x60), apic_read(base + 0x70));
}

// Runs on the processor whose APIC it prints (a cross-processor call).
extern "C" void print_local_APIC(void *)
{
	// The function has external linkage, so it checks the verbosity itself and does not lean on
	// the test in print_all_ICs.
	if (apic_verbosity < APIC_VERBOSE)
		return;
	u32 v = apic_read(APIC_ID);
	printk(KERN_INFO "printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(),
	       (int)read_apic_id_reg());
	printk(KERN_INFO "... APIC ID:      %08x (%01x)\n", v, apic->get_apic_id(v));
	v = apic_read(APIC_LVR);
	printk(KERN_INFO "... APIC VERSION: %08x\n", v);
	unsigned ver = v & 0xff;
	// This number decides which of the optional registers below are touched. With 3, LVTERR is
	// printed but LVTPC is not, and ESR is read without a write; with 5, both are printed and ESR
	// is written first.
	unsigned maxlvt = lapic_get_maxlvt();

	v = apic_read(APIC_TASKPRI);
	printk(KERN_DEBUG "... APIC TASKPRI: %08x (%02x)\n", v, v & 0xff);
	if (ver <= 0x13) {
		v = apic_read(0x90);	/* arbitration priority */
		printk(KERN_DEBUG "... APIC ARBPRI: %08x (%02x)\n", v, v & 0xff);
	}
	printk(KERN_DEBUG "... APIC PROCPRI: %08x\n", apic_read(0xA0));
	if (maxlvt == 3)
		printk(KERN_DEBUG "... APIC RRR: %08x\n", apic_read(APIC_RRR));
	printk(KERN_DEBUG "... APIC LDR: %08x\n", apic_read(APIC_LDR));
	printk(KERN_DEBUG "... APIC DFR: %08x\n", apic_read(APIC_DFR));
	printk(KERN_DEBUG "... APIC SPIV: %08x\n", apic_read(APIC_SPIV));
	print_APIC_field("ISR", APIC_ISR);
	print_APIC_field("TMR", APIC_TMR);
	print_APIC_field("IRR", APIC_IRR);

	// A read returns what the last write latched, so without this write the line below would show
	// the errors of some earlier moment.
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);	/* latch the errors first */
	printk(KERN_DEBUG "... APIC ESR: %08x\n", apic_read(APIC_ESR));
	printk(KERN_DEBUG "... APIC ICR: %08x\n", apic_read(APIC_ICR));
	printk(KERN_DEBUG "... APIC ICR2: %08x\n", apic_read(APIC_ICR2));
	printk(KERN_DEBUG "... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	if (maxlvt > 3)
		printk(KERN_DEBUG "... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	printk(KERN_DEBUG "... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	printk(KERN_DEBUG "... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	if (maxlvt > 2)
		printk(KERN_DEBUG "... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	printk(KERN_DEBUG "... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	printk(KERN_DEBUG "... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	printk(KERN_DEBUG "... APIC TDCR: %08x\n", apic_read(APIC_TDCR));
	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		v = apic_read(APIC_EFEAT);
		// Bits 16 to 23 count the extended LVT entries: an EFEAT of 0x00040007 gives n = 4, so
		// EILVT0 to EILVT3 follow. A count of zero prints none.
		unsigned n = (v >> 16) & 0xff;
		printk(KERN_DEBUG "... APIC EFEAT: %08x\n", v);
		printk(KERN_DEBUG "... APIC ECTRL: %08x\n", apic_read(APIC_ECTRL));
		for (unsigned i = 0; i < n; i++)
			printk(KERN_DEBUG "... APIC EILVT%d: %08x\n", i, apic_read(APIC_EILVTn(i)));
	}
	printk("\n");
}

// A local APIC can be read only by its own processor, hence the calls. The last argument makes
// each call wait, so one processor's dump ends before the next begins. The result is dropped: a
// processor that can't be called is simply absent from the log.
static void print_all_local_APICs(void)
{
	unsigned cpu;
	for_each_cpu(cpu, cpu_online_mask)
		(void)smp_call_function_single((int)cpu, print_local_APIC, nullptr, 1);
}

// The register counts printed first are the ones enable_IO_APIC stored. The table walk further
// down takes its bound from register 1 instead.
static void print_IO_APIC(void)
{
	if (apic_verbosity < APIC_VERBOSE)
		return;
	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for (int i = 0; i < nr_ioapics; i++)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mp_ioapics[i].apicid,
		       nr_ioapic_registers[i]);
	printk(KERN_INFO "testing the IO APIC.......................\n");

	for (int a = 0; a < nr_ioapics; a++) {
		// Register 1 tells which other registers exist. A value of 0x00170011 means version 0x11
		// and a last entry of 0x17, so register 2 is read and register 3 is left at 0.
		u32 r0 = io_apic_read_locked(a, 0), r1 = io_apic_read_locked(a, 1);
		unsigned version = r1 & 0xff;
		u32 r2 = version >= 0x10 ? io_apic_read_locked(a, 2) : 0;
		u32 r3 = version >= 0x20 ? io_apic_read_locked(a, 3) : 0;

		printk(KERN_DEBUG "\n");
		printk(KERN_DEBUG "IO APIC #%d......\n", mp_ioapics[a].apicid);
		printk(KERN_DEBUG ".... register #00: %08X\n", r0);
		printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", r0 >> 24);
		printk(KERN_DEBUG ".......    : Delivery Type: %X\n", (r0 >> 15) & 1);
		printk(KERN_DEBUG ".......    : LTS          : %X\n", (r0 >> 14) & 1);
		printk(KERN_DEBUG ".... register #01: %08X\n", r1);
		printk(KERN_DEBUG ".......     : max redirection entries: %04X\n", (r1 >> 16) & 0xff);
		printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", (r1 >> 15) & 1);
		printk(KERN_DEBUG ".......     : IO APIC version: %04X\n", version);
		// Older IO-APICs answer a missing register with register 1.
		if (version >= 0x10 && r2 != r1) {
			printk(KERN_DEBUG ".... register #02: %08X\n", r2);
			printk(KERN_DEBUG ".......     : arbitration: %02X\n", (r2 >> 24) & 0xf);
		}
		if (version >= 0x20 && r3 != r2 && r3 != r1) {
			printk(KERN_DEBUG ".... register #03: %08X\n", r3);
			printk(KERN_DEBUG ".......     : Boot DT    : %X\n", r3 & 1);
		}

		printk(KERN_DEBUG ".... IRQ redirection table:\n");
		printk(KERN_DEBUG " NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect:   \n");
		// This is the index of the last entry, not a count, so the loop includes it: 0x17 gives 24
		// rows.
		unsigned last = (r1 >> 16) & 0xff;
		for (unsigned pin = 0; pin <= last; pin++) {
			ioapic_route_entry e = ioapic_read_entry(a, (int)pin);
			printk(KERN_DEBUG " %02x %03X ", pin, (unsigned)e.dest);
			printk(KERN_CONT "%1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", e.mask,
			       e.trigger, e.irr, e.polarity, e.delivery_status, e.dest_mode,
			       e.delivery_mode, e.vector);
		}
	}

	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for (unsigned irq = 0; irq < (unsigned)nr_irqs; irq++) {
		irq_cfg *cfg = irq_cfg_of(irq);
		if (!cfg || !cfg->irq_2_pin)
			continue;
		printk(KERN_DEBUG "IRQ%d ", irq);
		// One IRQ may be fed by several pins, and the list shows them all, as in "IRQ0 -> 0:2->
		// 1:2". The first number is the IO-APIC's index in the tables, not the APIC id shown in
		// the headings above.
		for (irq_pin_list *e = cfg->irq_2_pin; e; e = e->next)
			printk(KERN_CONT "-> %d:%d", e->apic, e->pin);
		printk(KERN_CONT "\n");
	}
	printk(KERN_INFO ".................................... done.\n");
}

static int __init print_all_ICs(void)
{
	if (apic_verbosity < APIC_VERBOSE)
		return 0;
	// The 8259A pair comes first because it can be shown without any APIC. The test after it also
	// lets through a machine whose processor reports no APIC, provided the firmware tables
	// describe one and it is not disabled.
	print_PIC();
	// Without a local APIC there is nothing more to show.
	if (!boot_cpu_has(X86_FEATURE_APIC) && !(smp_found_config && !disable_apic))
		return 0;
	print_all_local_APICs();
	print_IO_APIC();
	return 0;
}
// An initcall at this level runs once the early setup is over, so the dump shows the controllers
// as that setup left them. A quiet boot returns 0 as well, since printing nothing is no failure.
fs_initcall(print_all_ICs);
