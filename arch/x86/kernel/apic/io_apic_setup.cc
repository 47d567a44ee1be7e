// IO-APIC bring-up: registration from the firmware tables, the register
// mappings and their resources, a known state, the first programming of
// every connected pin, the proof that the timer interrupts (four routes in
// turn), the final destinations once every processor is up, and the return
// to virtual-wire mode at shutdown.
#include "asm/apic.h"
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/io_apic.h"
#include "asm/irq_cfg.h"
#include "asm/irq_vectors.h"
#include "asm/irqflags.h"
#include "asm/mc146818rtc.h"
#include "asm/cpuinfo.h"
#include "asm/page.h"
#include "asm/tsc.h"
#include "asm/x86_init.h"
#include "vorix/bitops.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/delay.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" {
extern spinlock_t ioapic_lock;
int disable_timer_pin_1;
int no_timer_check;
int timer_through_8259;
int acpi_probe_gsi(void);
void cpu_nmi_set_wd_enabled(void);

int find_irq_entry(int apic, int pin, int type);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
int irq_trigger(int idx);
int irq_polarity(int idx);
void add_pin_to_irq_node(irq_cfg *cfg, int node, int apic, int pin);
void replace_pin_at_irq(irq_cfg *cfg, int oldapic, int oldpin, int newapic, int newpin);
void setup_IO_APIC_irq(int apic_id, int pin, unsigned int irq, irq_desc *desc, int trigger, int polarity);
int setup_ioapic_entry(int apic_id, int irq, ioapic_route_entry *entry, unsigned int destination,
		       int trigger, int polarity, int vector, int pin);
u32 io_apic_read_locked(int apic, unsigned int reg);
void unmask_IO_APIC_irq_desc(irq_desc *desc);
}

// The RTC registers the ExtINT unlock uses.
#define RTC_FREQ_SELECT 0x0a
#define RTC_CONTROL 0x0b
#define RTC_INTR_FLAGS 0x0c
#define RTC_RATE_SELECT 0x0f
#define RTC_PIE 0x40
#define RTC_PF 0x40

// The unmasked ExtINT pin that carries the 8259A's output.
static struct {
	// A pin of -1 means none is known. enable_IO_APIC sets both members together; check_timer
	// takes them as its second route and disable_IO_APIC restores that pin.
	int pin = -1;
	int apic = -1;
} ioapic_i8259;

// Stays null when there are no IO-APICs. Otherwise it points to the start of one boot-time block
// that holds the resources and, behind them, their names.
static resource *ioapic_resources;

// ---- Registration ----

extern "C" int io_apic_unique_id(int id)
{
	auto used = [](int v) {
		for (int i = 0; i < nr_ioapics; i++)
			if (mp_ioapics[i].apicid == v)
				return true;
		return false;
	};
	if (!used(id))
		return id;
	for (int v = 0; v < 256; v++)
		if (!used(v))
			return v;
	return id;
}

extern "C" int io_apic_get_version(int ioapic) { return (int)(io_apic_read_locked(ioapic, 1) & 0xff); }
// Returns the index of the last redirection entry, so an IO-APIC with 24 pins gives 23. A caller
// that needs a count must add one.
extern "C" int io_apic_get_redir_entries(int ioapic)
{
	return (int)((io_apic_read_locked(ioapic, 1) >> 16) & 0xff);
}

extern "C" void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_WARNING "WARING: Max # of I/O APICs (%d) exceeded (found %d), skipping\n",
		       MAX_IO_APICS, nr_ioapics);
		return;
	}
	if (!address) {
		printk(KERN_WARNING "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
		return;
	}
	int idx = nr_ioapics;
	mp_ioapics[idx].type = MP_IOAPIC;
	mp_ioapics[idx].flags = MPC_APIC_USABLE;
	mp_ioapics[idx].apicaddr = address;
	// The mapping has to be in place before the version and the entry count are read from the chip
	// a few lines down.
	set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address);
	mp_ioapics[idx].apicid = (u8)io_apic_unique_id(id);
	mp_ioapics[idx].apicver = (u8)io_apic_get_version(idx);
	mp_gsi_routing[idx].gsi_base = (int)gsi_base;
	// Both ends of the range belong to it: a base of 24 and a last entry of 23 give GSIs 24 to 47.
	mp_gsi_routing[idx].gsi_end = (int)gsi_base + io_apic_get_redir_entries(idx);
	printk(KERN_INFO "IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
	       mp_ioapics[idx].apicid, mp_ioapics[idx].apicver, address, mp_gsi_routing[idx].gsi_base,
	       mp_gsi_routing[idx].gsi_end);
	// Raised last, so the loops bounded by nr_ioapics never meet a half-filled entry. The early
	// returns above leave the slot free for the next call.
	nr_ioapics++;
}

// Returns the table index, not the APIC id. If ranges overlapped, the first match would win; a GSI
// outside every range is logged and gives -1.
extern "C" int mp_find_ioapic(int gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= mp_gsi_routing[i].gsi_base && gsi <= mp_gsi_routing[i].gsi_end)
			return i;
	printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

extern "C" int mp_find_ioapic_pin(int ioapic, int gsi)
{
	// Catches the -1 of a failed mp_find_ioapic before it is used as an index.
	if (WARN_ON_AT(ioapic < 0 || ioapic >= nr_ioapics, "arch/x86/kernel/apic/io_apic_setup.cc", __LINE__))
		return -1;
	if (WARN_ON_AT(gsi > mp_gsi_routing[ioapic].gsi_end, "arch/x86/kernel/apic/io_apic_setup.cc", __LINE__))
		return -1;
	// GSI 30 on an IO-APIC whose range starts at 24 is pin 6.
	return gsi - mp_gsi_routing[ioapic].gsi_base;
}

// nr_irqs_gsi is only ever raised here. If the ACPI figure does not exceed it, the pins of all
// IO-APICs are added up instead: two with 24 pins each give 48. This reads the chips, so their
// mappings must exist.
extern "C" void __init probe_nr_irqs_gsi(void)
{
	int nr = acpi_probe_gsi();
	if (nr > nr_irqs_gsi) {
		nr_irqs_gsi = nr;
	} else {
		nr = 0;
		for (int i = 0; i < nr_ioapics; i++)
			nr += io_apic_get_redir_entries(i) + 1;
		if (nr > nr_irqs_gsi)
			nr_irqs_gsi = nr;
	}
	printk(KERN_DEBUG "nr_irqs_gsi: %d\n", nr_irqs_gsi);
}

// Room for "IOAPIC " (7 characters), an index of up to three digits and the final null.
#define IOAPIC_RESOURCE_NAME_SIZE 11

extern "C" void __init ioapic_init_mappings(void)
{
	if (nr_ioapics) {
		// One block serves both: two IO-APICs take two resources followed by 22 bytes of names.
		// The names come last because characters need no alignment.
		unsigned long n = (unsigned long)nr_ioapics * (sizeof(resource) + IOAPIC_RESOURCE_NAME_SIZE);
		auto *mem = (char *)alloc_bootmem(n);
		memset(mem, 0, n);
		ioapic_resources = (resource *)mem;
		char *names = mem + (unsigned long)nr_ioapics * sizeof(resource);
		for (int i = 0; i < nr_ioapics; i++) {
			ioapic_resources[i].name = names;
			ioapic_resources[i].flags = IORESOURCE_MEM | IORESOURCE_BUSY;
			snprintf(names, IOAPIC_RESOURCE_NAME_SIZE, "IOAPIC %u", i);
			names += IOAPIC_RESOURCE_NAME_SIZE;
		}
	}
	for (int i = 0; i < nr_ioapics; i++) {
		unsigned long phys;
		if (smp_found_config) {
			phys = mp_ioapics[i].apicaddr;
		} else {
			// Without firmware tables the accesses land in harmless memory.
			void *page = alloc_bootmem_pages(PAGE_SIZE);
			memset(page, 0, PAGE_SIZE);
			phys = __pa(page);
		}
		set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i), phys);
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    __fix_to_virt(FIX_IO_APIC_BASE_0 + i), phys);
		ioapic_resources[i].start = phys;
		// A resource's end is its last byte, so a page at 0xfec00000 ends at 0xfec00fff.
		ioapic_resources[i].end = phys + PAGE_SIZE - 1;
	}
	// Must follow the loop, as the probe may read every IO-APIC through the mappings just made.
	probe_nr_irqs_gsi();
}

// Enters what ioapic_init_mappings prepared into the memory resource tree. Having no resources is
// an error only if there are IO-APICs. An entry that can't be inserted is passed over, and the
// rest still go in.
extern "C" void __init ioapic_insert_resources(void)
{
	if (!ioapic_resources) {
		if (nr_ioapics > 0)
			printk(KERN_ERR "IO APIC resources couldn't be allocated.\n");
		return;
	}
	for (int i = 0; i < nr_ioapics; i++)
		(void)insert_resource(&iomem_resource, &ioapic_resources[i]);
}

// ---- A known state ----

extern "C" void enable_IO_APIC(void)
{
	// These counts bound every later walk over the pins, the search just below included, so they
	// are filled first.
	for (int apic = 0; apic < nr_ioapics; apic++)
		nr_ioapic_registers[apic] = (int)((io_apic_read_locked(apic, 1) >> 16) & 0xff) + 1;

	// The first unmasked ExtINT pin wins. The break leaves only the inner loop; the test on the
	// pin in the outer loop ends the search.
	for (int apic = 0; apic < nr_ioapics && ioapic_i8259.pin < 0; apic++)
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			ioapic_route_entry e = ioapic_read_entry(apic, pin);
			if (!e.mask && e.delivery_mode == APIC_MODE_EXTINT) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				break;
			}
		}

	int i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	int i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	// What the hardware shows takes precedence. The firmware table's pin is used only when no live
	// one was found, and a disagreement is merely logged.
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		printk(KERN_WARNING "ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if (ioapic_i8259.pin != -1 && i8259_pin >= 0 &&
	    (ioapic_i8259.pin != i8259_pin || ioapic_i8259.apic != i8259_apic))
		printk(KERN_WARNING "ExtINT in hardware and MP table differ\n");

	// Has to come after the search, because clearing wipes the entries that reveal the ExtINT pin.
	clear_IO_APIC();
}

// ---- First programming of every pin ----

static void __init setup_IO_APIC_irqs(void)
{
	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	// True while a run of unconnected pins is being printed, so that they share one log line. The
	// next connected pin closes the run, and the check after the loops closes one that reaches the
	// last pin.
	bool notcon = false;
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++)
		for (int pin = 0; pin < nr_ioapic_registers[ioapic]; pin++) {
			int idx = find_irq_entry(ioapic, pin, mp_INT);
			if (idx == -1) {
				if (!notcon) {
					notcon = true;
					apic_printk(APIC_VERBOSE, KERN_DEBUG " %d-%d", mp_ioapics[ioapic].apicid, pin);
				} else {
					apic_printk(APIC_VERBOSE, " %d-%d", mp_ioapics[ioapic].apicid, pin);
				}
				continue;
			}
			if (notcon) {
				apic_printk(APIC_VERBOSE, " (apicid-pin) not connected\n");
				notcon = false;
			}
			int irq = pin_2_irq(idx, ioapic, pin);
			// Pins of later IO-APICs past the ISA range are set up on demand.
			if (ioapic > 0 && irq > 16)
				continue;
			if (apic->multi_timer_check && apic->multi_timer_check(ioapic, irq))
				continue;
			irq_desc *desc = irq_to_desc_alloc_node((unsigned)irq, 0);
			// Without a descriptor this pin is not programmed, but the remaining pins still are.
			if (!desc) {
				printk(KERN_INFO "can not get irq_desc for %d\n", irq);
				continue;
			}
			add_pin_to_irq_node((irq_cfg *)desc->chip_data, 0, ioapic, pin);
			setup_IO_APIC_irq(ioapic, pin, (unsigned)irq, desc, irq_trigger(idx), irq_polarity(idx));
		}
	if (notcon)
		apic_printk(APIC_VERBOSE, " (apicid-pin) not connected\n");
}

// Lines that belong to the IO-APIC but got no vector: a legacy one goes
// back to the 8259A, any other is unusable.
static void __init setup_unrouted_irqs(void)
{
	for (unsigned int irq = 0; irq < (unsigned)nr_irqs_gsi; irq++) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc || !desc->chip_data)
			continue;
		// From NR_IRQS_LEGACY up, every line counts as the IO-APIC's; below it the bit in
		// io_apic_irqs decides. setup_IO_APIC clears only the cascade's bit there, so the cascade
		// is left alone. Testing the range first also keeps the shift within the legacy numbers.
		bool ours = irq >= NR_IRQS_LEGACY || (io_apic_irqs & (1UL << irq));
		if (!ours || ((irq_cfg *)desc->chip_data)->vector)
			continue;
		if (irq < NR_IRQS_LEGACY)
			make_8259A_irq(irq);
		else
			desc->chip = &no_irq_chip;
	}
}

// ---- The timer check ----

// Whether a delay of ms took several times its length on the time-stamp
// counter: the processor was not run for most of it, so ticks due meanwhile
// may not have reached it yet.
static bool __init delay_overran(u64 start, unsigned int ms)
{
	return tsc_khz && native_read_tsc() - start > 3ULL * ms * tsc_khz;
}

static int __init timer_irq_works(void)
{
	// With the boot option set, whichever route is tried first is accepted untested.
	if (no_timer_check)
		return 1;
	unsigned long t1 = jiffies;
	unsigned long flags;
	local_save_flags(flags);
	// check_timer calls with interrupts off, and the tick can't be handled that way. The saved
	// state is put back before returning.
	local_irq_enable();
	u64 start = native_read_tsc();
	mdelay(10);
	// An emulator may run this processor for only part of those 10 ms of
	// real time, and ticks due while it does not run arrive as one; or it
	// runs the processor while its own timer thread waits for the host, so
	// the first tick comes late. A route that delivered at all, or that had
	// no real time to, gets up to a second more to show five; a route
	// silent on a running processor gets FIRST_TICK_WAIT_MS for its first.
	constexpr int FIRST_TICK_WAIT_MS = 500;
	bool starved = delay_overran(start, 10);
	// After the first delay, up to 100 rounds of 10 ms follow. At 100 ticks a second a good route
	// shows one tick by then and gets its fifth about 40 ms later. A silent route ends after 50
	// rounds, unless the latest delay was starved, which is judged afresh each round.
	for (int i = 0; i < 100 && (jiffies != t1 || starved || i < FIRST_TICK_WAIT_MS / 10) &&
			jiffies - t1 <= 4;
	     i++) {
		start = native_read_tsc();
		mdelay(10);
		starved = delay_overran(start, 10);
	}
	local_irq_restore(flags);
	// More than four ticks are needed, so a stray one does not pass for a working timer. The
	// unsigned difference stays right when jiffies wraps.
	return jiffies - t1 > 4;
}

// Routes IRQ0 to the given pin as an unmasked, active-high, edge-triggered entry. The masks cut
// the values to the width of their fields.
static void __init setup_timer_IRQ0_pin(int apic_id, int pin, int vector)
{
	ioapic_route_entry entry = {};
	entry.dest_mode = apic->irq_dest_mode & 1;
	entry.mask = 0;
	entry.dest = apic->cpu_mask_to_apicid(apic->target_cpus()) & 0xff;
	entry.delivery_mode = apic->irq_delivery_mode & 7;
	entry.polarity = 0;
	entry.trigger = 0;
	entry.vector = (u32)vector;
	// The chip and handler are set before the entry is written, because the entry is unmasked and
	// a tick may come at once.
	set_irq_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
	ioapic_write_entry(apic_id, pin, entry);
}

// The RTC's periodic interrupt wakes the ExtINT logic of some chipsets.
static void __init unlock_ExtINT_logic(void)
{
	int pin = find_isa_irq_pin(8, mp_INT);
	int apic = find_isa_irq_apic(8, mp_INT);
	if (pin == -1 || apic == -1) {
		WARN_ON_ONCE_AT(1, "arch/x86/kernel/apic/io_apic_setup.cc", __LINE__);
		return;
	}
	// The RTC's pin is only borrowed: its entry is kept here and written back as the last step.
	ioapic_route_entry saved = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin(apic, pin);

	ioapic_route_entry e = {};
	e.mask = 0;
	e.dest_mode = 0;	/* physical */
	e.dest = (u32)read_apic_id_reg() & 0xff;
	e.delivery_mode = APIC_MODE_EXTINT;
	e.polarity = saved.polarity;
	e.trigger = 0;
	// An ExtINT entry needs no vector of its own, since the 8259A supplies it.
	e.vector = 0;
	ioapic_write_entry(apic, pin, e);

	u8 save_control = CMOS_READ(RTC_CONTROL);
	u8 save_freq = CMOS_READ(RTC_FREQ_SELECT);
	// Only the low four rate bits change and the others are kept: 0x2a becomes 0x26.
	CMOS_WRITE((u8)((save_freq & ~RTC_RATE_SELECT) | 0x6), RTC_FREQ_SELECT);
	CMOS_WRITE((u8)(save_control | RTC_PIE), RTC_CONTROL);
	// A silent round uses up 1 of the 100 and a round that sees the periodic flag uses 11. The
	// wait is thus a full second with no interrupts at all, but only 10 rounds (100 ms) if each
	// one sees the flag. Reading the flag register also clears it, so each sighting is a new
	// interrupt.
	for (int i = 100; i > 0;) {
		mdelay(10);
		i--;
		if ((CMOS_READ(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
			i -= 10;
	}
	// The periodic interrupt is switched off again before the pin gets its old route back.
	CMOS_WRITE(save_control, RTC_CONTROL);
	CMOS_WRITE(save_freq, RTC_FREQ_SELECT);
	clear_IO_APIC_pin(apic, pin);
	ioapic_write_entry(apic, pin, saved);
}

// Needs LVT0 to itself, so check_timer calls it only once the tick arrives through an IO-APIC pin;
// both of those routes leave LVT0 masked.
static void __init watchdog_through_lint0(void)
{
	apic_printk(APIC_VERBOSE, KERN_INFO "activating NMI Watchdog ...");
	enable_NMI_through_LVT0();
	cpu_nmi_set_wd_enabled();
	apic_printk(APIC_VERBOSE, " done.\n");
}

// Tries the routes in order and stops at the first that timer_irq_works accepts. A failed route is
// taken down before the next is set up, so no tick can arrive over two paths and make a bad one
// look good. Interrupts stay off except inside the test itself. IRQ0's descriptor and its chip
// data must already exist, as they are used unchecked.
static void __init check_timer(void)
{
	irq_desc *desc = irq_to_desc(0);
	irq_cfg *cfg = (irq_cfg *)desc->chip_data;
	unsigned long flags;
	local_irq_save(flags);

	disable_8259A_irq(0);
	(void)assign_irq_vector(0, cfg, apic->target_cpus());
	// LINT0 is masked while the IO-APIC routes are tried, so the 8259A's output can't reach the
	// processor by that way.
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	init_8259A(1);

	int pin1 = find_isa_irq_pin(0, mp_INT);
	int apic1 = find_isa_irq_apic(0, mp_INT);
	int pin2 = ioapic_i8259.pin;
	int apic2 = ioapic_i8259.apic;
	int no_pin1 = 0;
	printk(KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", cfg->vector, apic1,
	       pin1, apic2, pin2);

	// pin1 is the timer's own pin from the firmware table, pin2 the ExtINT pin. With neither, both
	// IO-APIC routes are skipped. With only pin2, it serves for both tries and is set up here
	// first. With only pin1, say 2, pin2 becomes 2 as well, and the second try repeats it with the
	// 8259A's line enabled.
	if (pin1 == -1) {
		if (pin2 == -1)
			goto virtual_wire;
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = 1;
		add_pin_to_irq_node(cfg, 0, apic1, pin1);
		setup_timer_IRQ0_pin(apic1, pin1, cfg->vector);
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}
	if (!no_pin1) {
		int idx = find_irq_entry(apic1, pin1, mp_INT);
		if (idx != -1 && irq_trigger(idx))
			unmask_IO_APIC_irq_desc(desc);
	}
	if (timer_irq_works()) {
		if (nmi_watchdog == 1) {
			watchdog_through_lint0();
			enable_8259A_irq(0);
		}
		if (disable_timer_pin_1 > 0)
			clear_IO_APIC_pin(0, pin1);
		goto out;
	}
	local_irq_disable();
	clear_IO_APIC_pin(apic1, pin1);
	if (!no_pin1)
		apic_printk(APIC_QUIET, KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
	apic_printk(APIC_QUIET, KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
	// The IRQ's pin list must name the new pin, or later changes made through that list would go
	// to the old one.
	replace_pin_at_irq(cfg, apic1, pin1, apic2, pin2);
	setup_timer_IRQ0_pin(apic2, pin2, cfg->vector);
	enable_8259A_irq(0);
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "....... works.\n");
		timer_through_8259 = 1;
		if (nmi_watchdog == 1) {
			// The line is held off while LINT0 is switched over to the watchdog, then enabled
			// again, because on this route the tick comes through it.
			disable_8259A_irq(0);
			watchdog_through_lint0();
			enable_8259A_irq(0);
		}
		goto out;
	}
	local_irq_disable();
	disable_8259A_irq(0);
	clear_IO_APIC_pin(apic2, pin2);
	apic_printk(APIC_QUIET, KERN_INFO "....... failed.\n");

virtual_wire:
	// Reached by the jump or after both pins have failed. The remaining routes use LINT0 for the
	// tick itself, so the watchdog can't have it and is given up.
	if (nmi_watchdog == 1) {
		printk(KERN_WARNING "timer doesn't work through the IO-APIC - disabling NMI Watchdog!\n");
		nmi_watchdog = 0;
	}
	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
	unsigned long desc_flags;
	spin_lock_irqsave(&desc->lock, desc_flags);
	desc->status &= ~IRQ_LEVEL;
	spin_unlock_irqrestore(&desc->lock, desc_flags);
	set_irq_chip_and_handler_name(0, &lapic_chip, handle_edge_irq, "edge");
	// Written without the mask bit, this makes the 8259A's output on LINT0 raise IRQ0's own
	// vector, with no IO-APIC pin involved.
	apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
	enable_8259A_irq(0);
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		goto out;
	}
	local_irq_disable();
	disable_8259A_irq(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
	apic_printk(APIC_QUIET, KERN_INFO "..... failed.\n");

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
	init_8259A(0);
	// In ExtINT mode the 8259A supplies the vector, so IRQ0 goes back to being an 8259A interrupt
	// and LVT0 below carries only the mode.
	make_8259A_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		goto out;
	}
	local_irq_disable();
	apic_printk(APIC_QUIET, KERN_INFO "..... failed :(.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
out:
	local_irq_restore(flags);
}

// The order matters: ids are settled before pins are programmed, setup_unrouted_irqs can judge a
// line only after every pin had its chance at a vector, and check_timer needs IRQ0 already routed.
extern "C" void __init setup_IO_APIC(void)
{
	// Every line goes to the IO-APIC but the cascade, which only links the slave 8259A to the
	// master.
	io_apic_irqs = ~(1UL << PIC_CASCADE_IR);
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	if (x86_init.mpparse.setup_ioapic_ids)
		x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	setup_unrouted_irqs();
	check_timer();
}

// ---- Final destinations ----

extern "C" void setup_ioapic_dest(void)
{
	if (skip_ioapic_setup == 1)
		return;
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++)
		for (int pin = 0; pin < nr_ioapic_registers[ioapic]; pin++) {
			int idx = find_irq_entry(ioapic, pin, mp_INT);
			if (idx == -1)
				continue;
			int irq = pin_2_irq(idx, ioapic, pin);
			if (ioapic > 0 && irq > 16)
				continue;
			irq_desc *desc = irq_to_desc((unsigned)irq);
			if (!desc || !((irq_cfg *)desc->chip_data)->vector)
				continue;
			// An affinity chosen by the user, or one barred from rebalancing, is kept. Other IRQs
			// spread to the processors the APIC driver now targets.
			const cpumask *mask = (irq_desc_status_snapshot(desc) & (IRQ_NO_REBALANCE | IRQ_AFFINITY_BY_USER))
						      ? &desc->affinity
						      : apic->target_cpus();
			(void)set_ioapic_affinity_irq_desc(desc, mask);
		}
}

// ---- Shutdown ----

extern "C" void disable_IO_APIC(void)
{
	// Everything is cleared first, then the one ExtINT pin is opened again, so the 8259A's output
	// becomes the sole source passing through the IO-APIC.
	clear_IO_APIC();
	if (ioapic_i8259.pin != -1) {
		ioapic_route_entry e = {};
		e.mask = 0;
		e.trigger = 0;
		e.polarity = 0;
		e.dest_mode = 0;
		e.delivery_mode = APIC_MODE_EXTINT;
		e.vector = 0;
		// The destination is the processor running this code, so it must be called on the one that
		// carries on after shutdown.
		e.dest = (u32)read_apic_id_reg() & 0xff;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, e);
	}
	// The argument tells whether an IO-APIC pin now carries the 8259A's output. The test lets
	// through a machine whose processor reports no APIC but whose firmware tables describe one.
	if (boot_cpu_has(X86_FEATURE_APIC) || (smp_found_config && !disable_apic))
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

// ---- Options ----

static int __init parse_disable_timer_pin_1(char *)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", parse_disable_timer_pin_1);

boot_flag("no_timer_check", no_timer_check, 1);
