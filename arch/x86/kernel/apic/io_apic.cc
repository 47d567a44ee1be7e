// The IO-APIC driver: register access, routing entries, the pin lists of
// each line, the two controller tables, edge and level acknowledgement,
// affinity, PCI routing queries from the interrupt-source table, and the
// saved entries across a mode switch.
#include "asm/apic.h"
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/io_apic.h"
#include "asm/irq_cfg.h"
#include "asm/irq_vectors.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/irqdesc.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

extern "C" {
// The per-IO-APIC arrays share one index, 0 to nr_ioapics - 1, which the functions below call
// apic. It is not the hardware ID; that is the apicid member, and the interrupt-source records
// refer to it.
mpc_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
int nr_ioapic_registers[MAX_IO_APICS];
mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
// One bit per bus, 64 to a word. A set bit marks an ISA-like bus, whose IRQ numbers are used
// directly and whose default is edge, active high.
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
int skip_ioapic_setup;
int noioapicquirk;
int noioapicreroute = 1;
// Three states: -1 is undecided, 0 is off, and other values are on. Since -1 counts as true in
// io_apic_modify, the careful sequence is in force until io_apic_bug_finalize settles the matter.
int sis_apic_bug = -1;
extern int irq_mis_count;
// Guards the index and data pair of the register window as well as read-modify-write sequences on
// routing entries.
DEFINE_SPINLOCK(ioapic_lock);
extern spinlock_t vector_lock;

void move_masked_irq(int irq);
}

// Pins already programmed, 128 per IO-APIC.
static unsigned long mp_ioapic_routing[MAX_IO_APICS][128 / 64];

// ---- Register window ----

struct io_apic_regs {
	// The padding puts data at offset 0x10: 4 bytes of index plus 12 unused. Both registers are
	// accessed as 32-bit words.
	u32 index;
	u32 unused[3];
	u32 data;
};

static volatile io_apic_regs *io_apic_base(int idx)
{
	// The fixmap slot maps a whole page, so the low bits of the physical address are added back:
	// an address ending in 0x400 is found 0x400 into the page.
	return (volatile io_apic_regs *)(__fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
					 (mp_ioapics[idx].apicaddr & ~PAGE_MASK));
}

static u32 io_apic_read(int apic, unsigned int reg)
{
	volatile io_apic_regs *r = io_apic_base(apic);
	// All registers share one data window, and the index chooses which appears there. The caller
	// must hold ioapic_lock, or another processor could move the index between these two accesses.
	r->index = reg;
	return r->data;
}

static void io_apic_write(int apic, unsigned int reg, u32 value)
{
	volatile io_apic_regs *r = io_apic_base(apic);
	r->index = reg;
	r->data = value;
}

// Some chipsets lose a data write unless the index is written again.
static void io_apic_modify(int apic, unsigned int reg, u32 value)
{
	volatile io_apic_regs *r = io_apic_base(apic);
	// Skipping the index write is correct only straight after an io_apic_read of the same register
	// under the same lock, which leaves the index where it is needed.
	if (sis_apic_bug)
		r->index = reg;
	r->data = value;
}

// A read of the data window flushes the posted write before the lock drops.
static void io_apic_sync(irq_pin_list *entry) { (void)io_apic_base(entry->apic)->data; }

extern "C" u32 io_apic_read_locked(int apic, unsigned int reg)
{
	unsigned long flags;
	// For callers that don't hold ioapic_lock. Taking it again on the same processor would
	// deadlock, so code inside the lock uses io_apic_read directly.
	spin_lock_irqsave(&ioapic_lock, flags);
	u32 v = io_apic_read(apic, reg);
	spin_unlock_irqrestore(&ioapic_lock, flags);
	return v;
}

extern "C" void io_apic_write_locked(int apic, unsigned int reg, u32 value)
{
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write(apic, reg, value);
	spin_unlock_irqrestore(&ioapic_lock, flags);
}

// Views a 64-bit routing entry as its two registers: w1 holds the vector, modes and mask bit, w2
// the destination.
union entry_union {
	struct {
		u32 w1, w2;
	};
	ioapic_route_entry entry;
};

extern "C" ioapic_route_entry ioapic_read_entry(int apic, int pin)
{
	entry_union eu;
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	// Pin n occupies registers 0x10 + 2n and 0x11 + 2n, so pin 3 uses 0x16 and 0x17. Reading both
	// under one lock keeps the halves from belonging to different writes.
	eu.w1 = io_apic_read(apic, 0x10 + 2 * (unsigned)pin);
	eu.w2 = io_apic_read(apic, 0x11 + 2 * (unsigned)pin);
	spin_unlock_irqrestore(&ioapic_lock, flags);
	return eu.entry;
}

// The destination goes first, so a pin is never unmasked towards a stale
// destination.
static void __ioapic_write_entry(int apic, int pin, ioapic_route_entry e)
{
	entry_union eu;
	eu.entry = e;
	io_apic_write(apic, 0x11 + 2 * (unsigned)pin, eu.w2);
	io_apic_write(apic, 0x10 + 2 * (unsigned)pin, eu.w1);
}

extern "C" void ioapic_write_entry(int apic, int pin, ioapic_route_entry e)
{
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	__ioapic_write_entry(apic, pin, e);
	spin_unlock_irqrestore(&ioapic_lock, flags);
}

// Masks first, then clears the destination.
static void ioapic_mask_entry(int apic, int pin)
{
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	// 0x10000 is bit 16, the mask bit; the vector and mode bits are zeroed by the same write.
	// Clearing the destination first would leave a live pin aimed at APIC ID 0 for a moment.
	io_apic_write(apic, 0x10 + 2 * (unsigned)pin, 0x10000);
	io_apic_write(apic, 0x11 + 2 * (unsigned)pin, 0);
	spin_unlock_irqrestore(&ioapic_lock, flags);
}

extern "C" void clear_IO_APIC_pin(int apic, int pin)
{
	ioapic_route_entry e = ioapic_read_entry(apic, pin);
	if (e.delivery_mode == 2)	/* SMI pins belong to the firmware */
		return;
	ioapic_mask_entry(apic, pin);
}

extern "C" void clear_IO_APIC(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
			clear_IO_APIC_pin(apic, pin);
}

// ---- Pin lists ----

extern "C" int add_pin_to_irq_node_nopanic(irq_cfg *cfg, int node, int apic, int pin)
{
	// Points at the link where a new node will go: the list head when the list is empty, otherwise
	// the next field of the last node. Appending therefore needs no special case.
	irq_pin_list **last = &cfg->irq_2_pin;
	for (irq_pin_list *e = cfg->irq_2_pin; e; e = e->next) {
		// Adding a pin twice counts as success and leaves one node, so callers may repeat the
		// call.
		if (e->apic == apic && e->pin == pin)
			return 0;
		last = &e->next;
	}
	// GFP_ATOMIC because the caller may be unable to sleep. The zeroed memory leaves next null,
	// which ends the list.
	auto *e = (irq_pin_list *)kzalloc(sizeof(irq_pin_list), GFP_ATOMIC);
	if (!e) {
		printk(KERN_ERR "can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return -ENOMEM;
	}
	e->apic = apic;
	e->pin = pin;
	*last = e;
	return 0;
}

extern "C" void add_pin_to_irq_node(irq_cfg *cfg, int node, int apic, int pin)
{
	if (add_pin_to_irq_node_nopanic(cfg, node, apic, pin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

// Replaces (oldapic, oldpin) by (newapic, newpin) in a line's list, or
// appends it.
static void replace_pin_at_irq_node(irq_cfg *cfg, int node, int oldapic, int oldpin, int newapic,
				    int newpin)
{
	for (irq_pin_list *e = cfg->irq_2_pin; e; e = e->next)
		if (e->apic == oldapic && e->pin == oldpin) {
			// Changing the node in place needs no allocation and so cannot fail, unlike the append
			// below, which panics when memory runs out.
			e->apic = newapic;
			e->pin = newpin;
			return;
		}
	add_pin_to_irq_node(cfg, node, newapic, newpin);
}

extern "C" void replace_pin_at_irq(irq_cfg *cfg, int oldapic, int oldpin, int newapic, int newpin)
{
	replace_pin_at_irq_node(cfg, 0, oldapic, oldpin, newapic, newpin);
}

static void __io_apic_modify_irq(irq_pin_list *entry, u32 mask_and, u32 mask_or,
				 void (*final)(irq_pin_list *))
{
	unsigned int reg = 0x10 + 2 * (unsigned)entry->pin;
	u32 v = io_apic_read(entry->apic, reg);
	// AND comes before OR, so a bit named in both ends up set. Masking uses ~0 and 0x10000,
	// unmasking uses ~0x10000 and 0, and the rest of the low word survives.
	v &= mask_and;
	v |= mask_or;
	io_apic_modify(entry->apic, reg, v);
	if (final)
		final(entry);
}

extern "C" void io_apic_modify_irq(irq_cfg *cfg, u32 mask_and, u32 mask_or, void (*final)(irq_pin_list *))
{
	// A line can be wired to several pins, and each must change or the line would still fire
	// through the others. The caller holds ioapic_lock.
	for (irq_pin_list *e = cfg->irq_2_pin; e; e = e->next)
		__io_apic_modify_irq(e, mask_and, mask_or, final);
}

// ---- Masking ----

extern "C" void mask_IO_APIC_irq_desc(irq_desc *desc)
{
	auto *cfg = (irq_cfg *)desc->chip_data;
	BUG_ON(!cfg);
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	// With io_apic_sync as the final step, each mask write has reached its chip before the lock is
	// released.
	io_apic_modify_irq(cfg, ~0u, 0x10000, io_apic_sync);
	spin_unlock_irqrestore(&ioapic_lock, flags);
}

extern "C" void unmask_IO_APIC_irq_desc(irq_desc *desc)
{
	auto *cfg = (irq_cfg *)desc->chip_data;
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	// Passes no final step, so the unmasking write may still be on its way when this returns.
	io_apic_modify_irq(cfg, ~0x10000u, 0, nullptr);
	spin_unlock_irqrestore(&ioapic_lock, flags);
}

extern "C" void mask_IO_APIC_irq(unsigned int irq) { mask_IO_APIC_irq_desc(irq_to_desc(irq)); }
extern "C" void unmask_IO_APIC_irq(unsigned int irq) { unmask_IO_APIC_irq_desc(irq_to_desc(irq)); }

// ---- The interrupt-source table ----

static bool bus_not_pci(int bus) { return test_bit((unsigned)bus, mp_bus_not_pci); }

// The source record of a pin, or -1.
extern "C" int find_irq_entry(int apic, int pin, int type)
{
	// Destination 0xff stands for every IO-APIC, so such a record matches whichever one is asked
	// about. The first match in table order is returned.
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mp_ioapics[apic].apicid || mp_irqs[i].dstapic == 0xff) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

static int isa_record(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int bus = mp_irqs[i].srcbus;
		// The bus test matters because srcbusirq is a plain IRQ number on ISA-like buses but packs
		// slot and pin on PCI.
		if (bus_not_pci(bus) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return i;
	}
	return -1;
}

// The pin of an ISA IRQ of the given interrupt type, or -1.
extern "C" int find_isa_irq_pin(int irq, int type)
{
	int i = isa_record(irq, type);
	return i < 0 ? -1 : mp_irqs[i].dstirq;
}

extern "C" int find_isa_irq_apic(int irq, int type)
{
	int i = isa_record(irq, type);
	if (i < 0)
		return -1;
	// Turns the hardware ID in the record into an array index. An ID that belongs to no registered
	// IO-APIC gives -1.
	for (int apic = 0; apic < nr_ioapics; apic++)
		if (mp_ioapics[apic].apicid == mp_irqs[i].dstapic)
			return apic;
	return -1;
}

// Polarity and trigger are two-bit fields of the same shape: 0 the bus's
// default (ISA-like buses active high and edge, PCI low and level), 1 and
// 3 explicit, 2 reserved.
static int mp_irq_flag_field(int idx, unsigned field)
{
	// The result is the bit that goes into the routing entry: 0 for active high or edge, 1 for
	// active low or level. With irqflag 0x0D, polarity is 0x0D & 3 = 1, giving 0, and trigger is
	// 0x0D >> 2 = 3, giving 1: active high, level.
	switch (field & 3) {
	case 0:
		return bus_not_pci(mp_irqs[idx].srcbus) ? 0 : 1;
	case 1:
		return 0;
	case 3:
		return 1;
	default:
		printk(KERN_WARNING "broken BIOS!!\n");
		return 1;
	}
}

extern "C" int irq_polarity(int idx) { return mp_irq_flag_field(idx, mp_irqs[idx].irqflag); }
extern "C" int irq_trigger(int idx) { return mp_irq_flag_field(idx, (unsigned)mp_irqs[idx].irqflag >> 2); }

extern "C" int pin_2_irq(int idx, int apic, int pin)
{
	if (mp_irqs[idx].dstirq != pin)
		printk(KERN_ERR "broken BIOS or MPTABLE parser, ayiee!!\n");
	// ISA-like IRQs keep their own number, whichever pin they are wired to.
	if (bus_not_pci(mp_irqs[idx].srcbus))
		return mp_irqs[idx].srcbusirq;
	int irq = 0;
	// PCI lines are numbered by counting pins across the IO-APICs in order: if the first has 24
	// pins, pin 5 of the second becomes IRQ 29.
	for (int i = 0; i < apic; i++)
		irq += nr_ioapic_registers[i];
	return irq + pin;
}

// ---- Programming a pin ----

extern "C" int setup_ioapic_entry(int apic_id, int irq, ioapic_route_entry *entry, unsigned int destination,
				  int trigger, int polarity, int vector, int pin)
{
	(void)apic_id;
	(void)irq;
	(void)pin;
	*entry = ioapic_route_entry{};
	// Both modes come from the selected APIC driver and must agree with the way the caller
	// computed destination: a bit mask in logical mode, an APIC ID in physical mode.
	entry->delivery_mode = apic->irq_delivery_mode & 7;
	entry->dest_mode = apic->irq_dest_mode & 1;
	entry->dest = destination & 0xff;
	entry->vector = (u32)vector & 0xff;
	entry->mask = 0;
	entry->trigger = (u32)trigger & 1;
	entry->polarity = (u32)polarity & 1;
	// Level pins stay masked until the line's first startup.
	if (trigger)
		entry->mask = 1;
	return 0;
}

static void ioapic_register_intr(int irq, irq_desc *desc, int trigger)
{
	// A trigger of -1, meaning unspecified, counts as level here. setup_ioapic_entry agrees, since
	// -1 & 1 sets the trigger bit.
	bool level = trigger == -1 || trigger == 1;
	unsigned long flags;
	// The status word holds other flags too, so it is changed under the descriptor's lock to avoid
	// losing a concurrent update.
	spin_lock_irqsave(&desc->lock, flags);
	desc->status = level ? desc->status | IRQ_LEVEL : desc->status & ~IRQ_LEVEL;
	spin_unlock_irqrestore(&desc->lock, flags);
	// The flow handler decides which hook acknowledges the interrupt: fasteoi calls eoi after the
	// device handlers, here ack_apic_level, while the edge handler calls ack before them.
	if (level)
		set_irq_chip_and_handler_name((unsigned)irq, &ioapic_chip, handle_fasteoi_irq, "fasteoi");
	else
		set_irq_chip_and_handler_name((unsigned)irq, &ioapic_chip, handle_edge_irq, "edge");
}

extern "C" void setup_IO_APIC_irq(int apic_id, int pin, unsigned int irq, irq_desc *desc, int trigger,
				  int polarity)
{
	// A legacy IRQ whose bit in io_apic_irqs is clear is not routed through the IO-APIC, so its
	// pin is left alone.
	if (irq < NR_IRQS_LEGACY && !(io_apic_irqs & (1UL << irq)))
		return;
	irq_cfg *cfg = (irq_cfg *)desc->chip_data;
	const cpumask *target = apic->target_cpus();
	if (assign_irq_vector((int)irq, cfg, target))
		return;
	// The vector exists on the processors in cfg->domain, which assign_irq_vector has just
	// settled. A destination outside it would receive a vector with no line behind it.
	unsigned int dest = apic->cpu_mask_to_apicid_and(&cfg->domain, target);
	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i)\n",
		    apic_id, mp_ioapics[apic_id].apicid, pin, cfg->vector, irq, trigger, polarity);

	ioapic_route_entry entry;
	if (setup_ioapic_entry(mp_ioapics[apic_id].apicid, (int)irq, &entry, dest, trigger, polarity,
			       cfg->vector, pin)) {
		printk("Failed to setup ioapic entry for ioapic  %d, pin %d\n", mp_ioapics[apic_id].apicid, pin);
		unsigned long flags;
		spin_lock_irqsave(&vector_lock, flags);
		__clear_irq_vector((int)irq, cfg);
		spin_unlock_irqrestore(&vector_lock, flags);
		return;
	}
	// The handler goes in and the 8259A line goes off before the entry is written. An edge entry
	// is written unmasked, so its interrupt can arrive at once and must find its handler, and must
	// not come by both routes.
	ioapic_register_intr((int)irq, desc, trigger);
	if (irq < NR_IRQS_LEGACY)
		disable_8259A_irq(irq);
	ioapic_write_entry(apic_id, pin, entry);
}

extern "C" int io_apic_set_pci_routing(pci_dev *dev, int irq, io_apic_irq_attr *attr)
{
	(void)dev;
	int ioapic = attr->ioapic, pin = attr->ioapic_pin;
	// One pin may serve several devices; only the first programs it. A pin
	// past the tracked range or the IO-APIC's own pins has no entry.
	if (pin < 0 || pin >= 128 || pin >= nr_ioapic_registers[ioapic]) {
		printk(KERN_ERR "IOAPIC[%d]: Invalid reference to pin %d\n", ioapic, pin);
		return -EINVAL;
	}
	// Testing and setting in one atomic step means that of two callers racing for a pin, one
	// programs it and the other returns 0.
	if (test_and_set_bit((unsigned)pin, mp_ioapic_routing[ioapic]))
		return 0;
	if (irq < NR_IRQS_LEGACY && !(io_apic_irqs & (1UL << irq))) {
		printk(KERN_ERR "IOAPIC[%d]: Invalid reference to IRQ 0\n", ioapic);
		return -EINVAL;
	}
	irq_desc *desc = irq_to_desc_alloc_node((unsigned)irq, 0);
	if (!desc) {
		printk(KERN_INFO "can not get irq_desc %d\n", irq);
		return 0;
	}
	if (irq >= NR_IRQS_LEGACY && add_pin_to_irq_node_nopanic((irq_cfg *)desc->chip_data, 0, ioapic, pin)) {
		printk(KERN_INFO "can not add pin %d for irq %d\n", pin, irq);
		return 0;
	}
	setup_IO_APIC_irq(ioapic, pin, (unsigned)irq, desc, attr->trigger, attr->polarity);
	return 0;
}

extern "C" void setup_IO_APIC_irq_extra(u32 gsi)
{
	// Follows the whole chain: the interrupt number gives the IO-APIC and pin, these give a source
	// record, and the record gives the IRQ, trigger and polarity. If the IO-APIC or the record is
	// missing, nothing is set up.
	int apic = mp_find_ioapic((int)gsi);
	if (apic < 0)
		return;
	int pin = mp_find_ioapic_pin(apic, (int)gsi);
	int idx = find_irq_entry(apic, pin, mp_INT);
	if (idx == -1)
		return;
	int irq = pin_2_irq(idx, apic, pin);
	irq_desc *desc = irq_to_desc_alloc_node((unsigned)irq, 0);
	if (!desc) {
		printk(KERN_INFO "can not get irq_desc for %d\n", irq);
		return;
	}
	// Comes before the already-programmed test, so the line's list contains the pin even when
	// there is no entry left to write; masking and affinity work from that list.
	add_pin_to_irq_node((irq_cfg *)desc->chip_data, 0, apic, pin);
	if (pin < 0 || pin >= 128 || test_and_set_bit((unsigned)pin, mp_ioapic_routing[apic]))
		return;
	setup_IO_APIC_irq(apic, pin, (unsigned)irq, desc, irq_trigger(idx), irq_polarity(idx));
}

extern "C" int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, io_apic_irq_attr *attr)
{
	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (bus_not_pci(bus)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	// Remembers the first record for the right bus and slot whose pin differs. It is the fallback
	// when no record matches the pin exactly.
	int best = -1;
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int apic = -1;
		for (int a = 0; a < nr_ioapics; a++)
			if (mp_ioapics[a].apicid == mp_irqs[i].dstapic || mp_irqs[i].dstapic == 0xff) {
				// A record for all IO-APICs is resolved to the first one, index 0.
				apic = mp_irqs[i].dstapic == 0xff ? 0 : a;
				break;
			}
		// A record for an IO-APIC that was never registered routes nowhere.
		if (apic < 0)
			continue;
		// On PCI, srcbusirq holds the pin in bits 0 and 1 and the slot in bits 2 to 6: 13 means
		// slot 3, pin 1. Records with a nonzero type are not ordinary interrupts and are skipped.
		if (bus_not_pci(lbus) || mp_irqs[i].irqtype || lbus != bus ||
		    slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;
		int irq = pin_2_irq(i, apic, mp_irqs[i].dstirq);
		if (!apic && irq < NR_IRQS_LEGACY && !(io_apic_irqs & (1UL << irq)))
			continue;
		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			*attr = {apic, mp_irqs[i].dstirq, irq_trigger(i), irq_polarity(i)};
			return irq;
		}
		if (best < 0) {
			*attr = {apic, mp_irqs[i].dstirq, irq_trigger(i), irq_polarity(i)};
			best = irq;
		}
	}
	return best;
}
EXPORT_SYMBOL(IO_APIC_get_PCI_irq_vector);

// ---- Affinity ----

extern "C" int set_ioapic_affinity_irq_desc(irq_desc *desc, const cpumask *mask)
{
	unsigned long flags;
	int ret = -1;
	spin_lock_irqsave(&ioapic_lock, flags);
	unsigned int dest = set_desc_affinity(desc, mask);
	// When no destination can be found, no pin is touched and the caller gets -1, so the old route
	// stays in use.
	if (dest != BAD_DESTINATION) {
		auto *cfg = (irq_cfg *)desc->chip_data;
		for (irq_pin_list *e = cfg->irq_2_pin; e; e = e->next) {
			unsigned int reg = 0x10 + 2 * (unsigned)e->pin;
			// The destination is the top byte of the high word: 0x04 is written as 0x04000000.
			// This write comes before the new vector, with ioapic_lock held across the whole pin
			// list.
			io_apic_write(e->apic, reg + 1, dest << 24);
			u32 v = io_apic_read(e->apic, reg);
			// Swaps the vector and keeps the other low-word bits, so a masked pin stays masked and
			// the trigger mode survives. The read also selects the register that io_apic_modify
			// relies on.
			v = (v & ~0xffu) | cfg->vector;
			io_apic_modify(e->apic, reg, v);
		}
		ret = 0;
	}
	spin_unlock_irqrestore(&ioapic_lock, flags);
	return ret;
}

static int set_ioapic_affinity_irq(unsigned int irq, const cpumask *mask)
{
	return set_ioapic_affinity_irq_desc(irq_to_desc(irq), mask);
}

// ---- Acknowledgement ----

static bool io_apic_level_ack_pending(irq_cfg *cfg)
{
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	// Bit 14 is the remote IRR: set when a local APIC accepts a level interrupt, cleared by its
	// end of interrupt. One pin with the bit set is enough to report the line as pending.
	for (irq_pin_list *e = cfg->irq_2_pin; e; e = e->next)
		if (io_apic_read(e->apic, 0x10 + 2 * (unsigned)e->pin) & (1u << 14)) {
			spin_unlock_irqrestore(&ioapic_lock, flags);
			return true;
		}
	spin_unlock_irqrestore(&ioapic_lock, flags);
	return false;
}

static void ack_apic_level(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	auto *cfg = (irq_cfg *)desc->chip_data;
	bool do_unmask = false;

	irq_desc_locked(desc);
	irq_complete_move(desc);
	// A waiting affinity change is carried out here with the pin masked. Masking comes before the
	// acknowledgement, since a line still asserted could otherwise fire again in the middle of the
	// move.
	if ((desc->status & IRQ_AFFINITY_PENDING) && !(desc->status & IRQ_INPROGRESS)) {
		do_unmask = true;
		mask_IO_APIC_irq_desc(desc);
	}

	// Whether the local APIC latched the vector as level, read before the
	// end of interrupt clears it.
	unsigned int vector = cfg->vector;
	// Each trigger mode register covers 32 vectors and they lie 16 bytes apart. Vector 0x51 gives
	// (0x40 >> 1) = 0x20 as the offset, and its bit is 0x51 & 0x1f = 17.
	u32 tmr = apic_read(APIC_TMR + ((vector & ~0x1fu) >> 1));
	ack_APIC_irq();

	if (do_unmask) {
		// Changing the entry while a pin still awaits its end of interrupt could leave the remote
		// IRR stuck, so the move is skipped this time. The pin is unmasked in either case.
		if (!io_apic_level_ack_pending(cfg))
			move_masked_irq((int)irq);
		unmask_IO_APIC_irq_desc(desc);
	}

	// Seen as edge: the pin's remote IRR stays set for ever unless the
	// entry is rewritten edge and then level.
	if (!(tmr & (1u << (vector & 0x1f)))) {
		__atomic_fetch_add(&irq_mis_count, 1, __ATOMIC_SEQ_CST);
		spin_lock(&ioapic_lock);
		// Bit 15 is the trigger mode. The first pass makes the pins edge and masks them, so the
		// temporary mode cannot raise an interrupt, and the flush makes the chip see that state.
		// The second pass restores level and unmasks.
		io_apic_modify_irq(cfg, ~0x8000u, 0x10000, io_apic_sync);
		io_apic_modify_irq(cfg, ~0x10000u, 0x8000, nullptr);
		spin_unlock(&ioapic_lock);
	}
}

static unsigned int startup_ioapic_irq(unsigned int irq)
{
	int was_pending = 0;
	unsigned long flags;
	spin_lock_irqsave(&ioapic_lock, flags);
	// The 8259A line is shut off before the pin opens, so an interrupt cannot come through both. A
	// request already latched there is reported as 1, letting the caller deal with an edge the
	// IO-APIC will not see.
	if (irq < NR_IRQS_LEGACY) {
		disable_8259A_irq(irq);
		if (i8259A_irq_pending(irq))
			was_pending = 1;
	}
	io_apic_modify_irq((irq_cfg *)irq_to_desc(irq)->chip_data, ~0x10000u, 0, nullptr);
	spin_unlock_irqrestore(&ioapic_lock, flags);
	return (unsigned)was_pending;
}

extern "C" {
// Serves both trigger types: edge lines are acknowledged through ack and level lines through eoi,
// as chosen in ioapic_register_intr.
irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.startup = startup_ioapic_irq,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = ack_apic_edge,
	.mask = mask_IO_APIC_irq,
	.mask_ack = nullptr,
	.unmask = unmask_IO_APIC_irq,
	.eoi = ack_apic_level,
	.end = nullptr,
	.set_affinity = set_ioapic_affinity_irq,
	.retrigger = ioapic_retrigger_irq,
	.set_type = nullptr,
	.set_wake = nullptr,
	.bus_lock = nullptr,
	.bus_sync_unlock = nullptr,
	.fallback_name = nullptr,
};
}

// ---- The local APIC's LINT0 as a line ----

static void mask_lapic_irq(unsigned int)
{
	// Changes the mask bit alone, keeping the delivery mode and vector. The register belongs to
	// the processor running this code, so other processors' LINT0 is unaffected.
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}
static void unmask_lapic_irq(unsigned int)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~(u32)APIC_LVT_MASKED);
}
static void ack_lapic_irq(unsigned int) { ack_APIC_irq(); }

extern "C" {
// Has no affinity hook: LINT0 is an input of one processor's local APIC, and there is no routing
// entry to aim elsewhere.
irq_chip lapic_chip = {
	.name = "local-APIC",
	.startup = nullptr,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = ack_lapic_irq,
	.mask = mask_lapic_irq,
	.mask_ack = nullptr,
	.unmask = unmask_lapic_irq,
	.eoi = nullptr,
	.end = nullptr,
	.set_affinity = nullptr,
	.retrigger = nullptr,
	.set_type = nullptr,
	.set_wake = nullptr,
	.bus_lock = nullptr,
	.bus_sync_unlock = nullptr,
	.fallback_name = nullptr,
};
}

// ---- Saving the entries around a local APIC mode switch ----

extern "C" ioapic_route_entry **alloc_ioapic_entries(void)
{
	// One row pointer per IO-APIC, each row sized by that chip's pin count. The counts must not
	// change before the rows are freed, because the functions below use them as loop bounds.
	auto **rows = (ioapic_route_entry **)kzalloc(sizeof(ioapic_route_entry *) * (unsigned)nr_ioapics, GFP_ATOMIC);
	if (!rows)
		return nullptr;
	for (int a = 0; a < nr_ioapics; a++) {
		rows[a] = (ioapic_route_entry *)kzalloc(sizeof(ioapic_route_entry) * (unsigned)nr_ioapic_registers[a],
							GFP_ATOMIC);
		if (!rows[a]) {
			// Frees the rows before the one that failed: a failure at index 2 frees 1 and then 0.
			// The caller gets either a complete table or null.
			while (--a >= 0)
				kfree(rows[a]);
			kfree(rows);
			return nullptr;
		}
	}
	return rows;
}

extern "C" int save_IO_APIC_setup(ioapic_route_entry **rows)
{
	// A null table from alloc_ioapic_entries is accepted and turned into an error, so the result
	// of the allocation can be passed straight in.
	if (!rows)
		return -ENOMEM;
	for (int a = 0; a < nr_ioapics; a++) {
		if (!rows[a])
			return -ENOMEM;
		for (int pin = 0; pin < nr_ioapic_registers[a]; pin++)
			rows[a][pin] = ioapic_read_entry(a, pin);
	}
	return 0;
}

extern "C" void mask_IO_APIC_setup(ioapic_route_entry **rows)
{
	if (!rows)
		return;
	for (int a = 0; a < nr_ioapics && rows[a]; a++)
		for (int pin = 0; pin < nr_ioapic_registers[a]; pin++) {
			// Works on a copy, so the saved row keeps its original mask bit and
			// restore_IO_APIC_setup can open the pin again. Pins already masked are not rewritten.
			ioapic_route_entry e = rows[a][pin];
			if (!e.mask) {
				e.mask = 1;
				ioapic_write_entry(a, pin, e);
			}
		}
}

extern "C" int restore_IO_APIC_setup(ioapic_route_entry **rows)
{
	if (!rows)
		return -ENOMEM;
	for (int a = 0; a < nr_ioapics; a++) {
		if (!rows[a])
			return -ENOMEM;
		// Writes back whole entries, mask bits included, which undoes mask_IO_APIC_setup. The rows
		// must have been filled by save_IO_APIC_setup first: a fresh row is all zeros and would
		// program unmasked pins.
		for (int pin = 0; pin < nr_ioapic_registers[a]; pin++)
			ioapic_write_entry(a, pin, rows[a][pin]);
	}
	return 0;
}

extern "C" void free_ioapic_entries(ioapic_route_entry **rows)
{
	for (int a = 0; a < nr_ioapics; a++)
		kfree(rows[a]);
	kfree(rows);
}

// ---- Switching IO-APIC use off ----

extern "C" void arch_disable_smp_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	skip_ioapic_setup = 1;
}

static int __init parse_noapic(char *)
{
	arch_disable_smp_support();
	return 0;
}
early_param("noapic", parse_noapic);

// Late: a chipset quirk had its chance to ask for the safe sequence.
static int __init io_apic_bug_finalize(void)
{
	// A value set earlier by a quirk is kept. Only the undecided -1 becomes 0, and from then on
	// io_apic_modify leaves out the second index write.
	if (sis_apic_bug == -1)
		sis_apic_bug = 0;
	return 0;
}
late_initcall(io_apic_bug_finalize);
