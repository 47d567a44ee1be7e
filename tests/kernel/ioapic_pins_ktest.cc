// The IO-APIC's pin operations on a pin wired to nothing on either machine
// (the last one): a cleared pin is masked with no destination but an SMI
// pin is the firmware's and stays; a level entry is composed masked; the
// read-modify-write of a line's pins changes only the bits asked for; and
// a PCI routing query falls back to the first entry of the slot.
#include "asm/apic.h"
#include "asm/i8259.h"
#include "asm/io_apic.h"
#include "asm/irq_cfg.h"
#include "asm/irqflags.h"
#include "asm/mpspec.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/ktest.h"
#include "vorix/string.h"

extern "C" {
int setup_ioapic_entry(int apic_id, int irq, ioapic_route_entry *entry, unsigned int destination,
		       int trigger, int polarity, int vector, int pin);
void io_apic_modify_irq(irq_cfg *cfg, u32 mask_and, u32 mask_or, void (*final)(irq_pin_list *));
}

namespace {
ioapic_route_entry masked_entry(unsigned delivery)
{
	ioapic_route_entry e = {};
	e.vector = 0xee;
	e.delivery_mode = delivery;
	e.trigger = 1;
	e.mask = 1;
	e.dest = 0x3;
	return e;
}
bool same(ioapic_route_entry a, ioapic_route_entry b) { return !memcmp(&a, &b, sizeof(a)); }
}  // namespace

KTEST(ioapic_pin_operations)
{
	if (!nr_ioapics || skip_ioapic_setup)
		KTEST_SKIP("no IO-APIC");
	int pin = nr_ioapic_registers[0] - 1;
	unsigned long flags;
	local_irq_save(flags);
	ioapic_route_entry keep = ioapic_read_entry(0, pin);

	ioapic_route_entry smi = masked_entry(2);
	ioapic_write_entry(0, pin, smi);
	clear_IO_APIC_pin(0, pin);
	KEXPECT(same(ioapic_read_entry(0, pin), smi));

	ioapic_write_entry(0, pin, masked_entry(0));
	clear_IO_APIC_pin(0, pin);
	ioapic_route_entry cleared = {};
	cleared.mask = 1;
	KEXPECT(same(ioapic_read_entry(0, pin), cleared));

	// Only the trigger bit goes; the pin stays masked.
	ioapic_write_entry(0, pin, masked_entry(0));
	irq_pin_list node = {0, pin, nullptr};
	irq_cfg cfg = {};
	cfg.irq_2_pin = &node;
	io_apic_modify_irq(&cfg, ~0x8000u, 0, nullptr);
	ioapic_route_entry edge = masked_entry(0);
	edge.trigger = 0;
	KEXPECT(same(ioapic_read_entry(0, pin), edge));

	ioapic_write_entry(0, pin, keep);
	local_irq_restore(flags);

	ioapic_route_entry e;
	KEXPECT(setup_ioapic_entry(mp_ioapics[0].apicid, 40, &e, 0x2, 1, 1, 0xe1, pin) == 0);
	KEXPECT(e.mask == 1 && e.trigger == 1 && e.polarity == 1 && e.vector == 0xe1 && e.dest == 0x2);
	KEXPECT(setup_ioapic_entry(mp_ioapics[0].apicid, 40, &e, 0x2, 0, 0, 0xe1, pin) == 0);
	KEXPECT(e.mask == 0 && e.trigger == 0 && e.polarity == 0);

	// Two PCI records of slot 3 on a bus of its own: INTA on the last
	// pin, INTB, edge and active high, on the one before.
	int entries = mp_irq_entries;
	if (entries + 2 > MAX_IRQ_SOURCES)
		KTEST_SKIP("interrupt-source table full");
	const int bus = 0xee;
	mp_irqs[entries] = {MP_INTSRC, mp_INT, 0x0f, bus, 3 << 2 | 0, mp_ioapics[0].apicid, (u8)pin};
	mp_irqs[entries + 1] = {MP_INTSRC, mp_INT, 0x05, bus, 3 << 2 | 1, 0xff, (u8)(pin - 1)};
	mp_irq_entries = entries + 2;
	io_apic_irq_attr attr = {-1, -1, -1, -1};
	KEXPECT(IO_APIC_get_PCI_irq_vector(bus, 3, 1, &attr) == pin - 1);
	KEXPECT(attr.ioapic == 0 && attr.ioapic_pin == pin - 1 && attr.trigger == 0 && attr.polarity == 0);
	// No record for INTC: the slot's first one answers.
	attr = {-1, -1, -1, -1};
	KEXPECT(IO_APIC_get_PCI_irq_vector(bus, 3, 2, &attr) == pin);
	KEXPECT(attr.ioapic == 0 && attr.ioapic_pin == pin && attr.trigger == 1 && attr.polarity == 1);
	KEXPECT(IO_APIC_get_PCI_irq_vector(bus, 4, 0, &attr) == -1);
	KEXPECT(IO_APIC_get_PCI_irq_vector(0, 3, 0, &attr) == -1 || !test_bit(0, mp_bus_not_pci));
	mp_irq_entries = entries;
}

extern "C" int irq_mis_count;

// The end of a level interrupt that the local APIC latched as edge (its
// trigger-mode bit clear) on a line with a new affinity pending, through
// the last pin: the move is made while the pin is masked and shows no
// remote IRR, the pin is rewritten edge then level, which unmasks it, and
// the miss is counted.
KTEST(ioapic_level_ack_moves_and_repairs_the_pin)
{
	if (!nr_ioapics || skip_ioapic_setup)
		KTEST_SKIP("no IO-APIC");
	int pin = nr_ioapic_registers[0] - 1;
	int irq = create_irq();
	KEXPECT(irq > 0);
	if (irq <= 0)
		return;
	irq_desc *desc = irq_to_desc((unsigned)irq);
	auto *cfg = (irq_cfg *)desc->chip_data;
	unsigned int vector = cfg->vector;
	if (apic_read(APIC_TMR + ((vector & ~0x1fu) >> 1)) & (1u << (vector & 0x1f))) {
		destroy_irq((unsigned)irq);
		KTEST_SKIP("the local APIC last took this vector as level");
	}
	KEXPECT(set_irq_chip((unsigned)irq, &ioapic_chip) == 0);
	unsigned long flags;
	local_irq_save(flags);
	ioapic_route_entry keep = ioapic_read_entry(0, pin);
	// Active high on an unwired pin, and no destination: it never fires.
	ioapic_route_entry e = {};
	e.vector = vector;
	e.delivery_mode = apic->irq_delivery_mode & 7;
	e.dest_mode = apic->irq_dest_mode & 1;
	e.trigger = 1;
	ioapic_write_entry(0, pin, e);
	irq_pin_list node = {0, pin, nullptr};
	cfg->irq_2_pin = &node;
	int misses = __atomic_load_n(&irq_mis_count, __ATOMIC_RELAXED);

	spin_lock(&desc->lock);
	desc->status |= IRQ_AFFINITY_PENDING;
	cpumask_copy(&desc->pending_affinity, cpu_online_mask);
	ioapic_chip.eoi((unsigned)irq);
	bool pending = desc->status & IRQ_AFFINITY_PENDING;
	spin_unlock(&desc->lock);
	ioapic_route_entry now = ioapic_read_entry(0, pin);

	cfg->irq_2_pin = nullptr;
	ioapic_write_entry(0, pin, keep);
	local_irq_restore(flags);

	KEXPECT(!pending);
	KEXPECT(now.dest == (apic->cpu_mask_to_apicid_and(cpu_online_mask, &cfg->domain) & 0xff));
	KEXPECT(now.dest != 0);
	KEXPECT(now.vector == cfg->vector);
	KEXPECT(now.trigger == 1 && now.mask == 0);
	KEXPECT(__atomic_load_n(&irq_mis_count, __ATOMIC_RELAXED) == misses + 1);
	KEXPECT(set_irq_chip((unsigned)irq, nullptr) == 0);
	destroy_irq((unsigned)irq);
}

// A routing table may name one pin for several devices: only the first
// request programs it, and a refused first request (a legacy line the
// IO-APIC does not carry) still counts as the first.
KTEST(ioapic_pci_routing_programs_a_pin_once)
{
	if (!nr_ioapics || skip_ioapic_setup)
		KTEST_SKIP("no IO-APIC");
	if (io_apic_irqs & (1UL << PIC_CASCADE_IR))
		KTEST_SKIP("the cascade line is the IO-APIC's");
	int pin = nr_ioapic_registers[0] - 1;
	int irq = mp_gsi_routing[0].gsi_base + pin;
	irq_cfg *cfg = irq_cfg_of((unsigned)irq);
	if (cfg->vector || cfg->irq_2_pin)
		KTEST_SKIP("the last pin's line is in use");
	unsigned long flags;
	local_irq_save(flags);
	ioapic_route_entry keep = ioapic_read_entry(0, pin);
	ioapic_route_entry mark = masked_entry(0);
	ioapic_write_entry(0, pin, mark);
	local_irq_restore(flags);

	io_apic_irq_attr attr = {0, pin, 1, 1};
	int first = io_apic_set_pci_routing(nullptr, PIC_CASCADE_IR, &attr);
	int again = io_apic_set_pci_routing(nullptr, irq, &attr);
	ioapic_route_entry now = ioapic_read_entry(0, pin);
	// A pin the IO-APIC does not have is refused outright.
	io_apic_irq_attr past = {0, nr_ioapic_registers[0], 1, 1};
	int beyond = io_apic_set_pci_routing(nullptr, irq, &past);

	local_irq_save(flags);
	ioapic_write_entry(0, pin, keep);
	local_irq_restore(flags);

	KEXPECT(first == -EINVAL);
	KEXPECT(again == 0);
	KEXPECT(same(now, mark));
	KEXPECT(cfg->vector == 0 && !cfg->irq_2_pin);
	KEXPECT(beyond == -EINVAL);
}
