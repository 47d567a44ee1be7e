// The ISA lines through the IO-APIC: after start-up every connected ISA
// line has the IO-APIC chip, a pin whose entry carries the line's vector,
// and is masked at the 8259A; and the timer, the RTC and the serial port
// really interrupt through their pins.
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/irq_cfg.h"
#include "asm/irqflags.h"
#include "asm/mpspec.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "vorix/clockchips.h"
#include "vorix/irqdesc.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/string.h"

extern "C" {
int find_irq_entry(int apic, int pin, int type);
extern void *hpet_virt_address;
}

namespace {
bool ioapic_in_use(void) { return nr_ioapics > 0 && !skip_ioapic_setup && io_apic_irqs; }

// An HPET in legacy replacement mode takes the RTC's line for its second
// timer: the RTC cannot interrupt then.
bool hpet_owns_line8(void)
{
	return hpet_virt_address && (*(volatile u32 *)((char *)hpet_virt_address + 0x10) & 2);
}

// The pin that feeds a line according to its list (the first one).
irq_pin_list *first_pin(unsigned int irq) { return irq_cfg_of(irq)->irq_2_pin; }

struct line_probe {
	volatile int calls;
	unsigned long orig_ax;
};
line_probe rtc_probe, other_probe, uart_probe;

bool wait_for(int want, line_probe *a, line_probe *b = nullptr)
{
	u64 start = rdtsc();
	local_irq_enable();
	while (rdtsc() - start < 20000000000ull) {
		if (a->calls >= want && (!b || b->calls >= want))
			break;
		cpu_relax();
	}
	local_irq_disable();
	return a->calls >= want && (!b || b->calls >= want);
}

void note(line_probe *p)
{
	p->orig_ax = get_irq_regs()->orig_ax;
	p->calls = p->calls + 1;
}

int plain_handler(int, void *cookie)
{
	note((line_probe *)cookie);
	return IRQ_HANDLED;
}

int rtc_handler(int, void *cookie)
{
	outb(0x0c, 0x70);
	(void)inb(0x71);	// reading register C re-arms the interrupt
	note((line_probe *)cookie);
	return IRQ_HANDLED;
}

#define COM1 0x3f8
#define UART_IER 1
#define UART_IIR 2
#define UART_MCR 4
#define UART_IER_THRI 0x02
#define UART_MCR_OUT2 0x08

// Each handled interrupt re-arms the empty-transmitter interrupt by
// switching it off and on, three times.
int uart_handler(int, void *cookie)
{
	(void)inb(COM1 + UART_IIR);
	note((line_probe *)cookie);
	outb(0, COM1 + UART_IER);
	if (((line_probe *)cookie)->calls < 3)
		outb(UART_IER_THRI, COM1 + UART_IER);
	return IRQ_HANDLED;
}
}  // namespace

// Every ISA line with a source record is the IO-APIC's, edge or level as
// the record says, with its boot vector on its pin and the 8259A input
// masked; line 2 (the cascade) is left out.
static void check_routing_table(ktest_state *__t)
{
	KEXPECT(!(io_apic_irqs & (1UL << PIC_CASCADE_IR)));
	int routed = 0;
	for (unsigned int irq = 0; irq < NR_IRQS_LEGACY; irq++) {
		irq_pin_list *p = first_pin(irq);
		if (!p)
			continue;
		routed++;
		irq_desc *desc = irq_to_desc(irq);
		irq_cfg *cfg = irq_cfg_of(irq);
		KEXPECT(desc->chip == &ioapic_chip);
		KEXPECT(cfg->vector == IRQ0_VECTOR + irq);
		KEXPECT(cached_irq_mask & (1u << irq));
		ioapic_route_entry e = ioapic_read_entry(p->apic, p->pin);
		KEXPECT(e.vector == cfg->vector);
		KEXPECT(e.delivery_mode == (apic->irq_delivery_mode & 7));
		KEXPECT(e.dest != 0);
		int idx = find_irq_entry(p->apic, p->pin, mp_INT);
		KEXPECT(idx >= 0 || irq == 0);
		bool level = e.trigger;
		KEXPECT(desc->handle_irq == (level ? handle_fasteoi_irq : handle_edge_irq));
		KEXPECT(!strcmp(desc->name, level ? "fasteoi" : "edge"));
		// A line in use is open at its pin; a level line nobody asked
		// for waits masked for its first handler.
		if (desc->action && !(desc->status & IRQ_DISABLED))
			KEXPECT(!e.mask);
		else if (level && !desc->action)
			KEXPECT(e.mask);
	}
	// The MADT routes all but the cascade; the MP table leaves out two
	// lines that only PCI devices use.
	KEXPECT(routed >= 13);
	// The timer's pin on both machines: the firmware wires IRQ 0 to pin 2.
	KEXPECT(first_pin(0) && first_pin(0)->pin == 2 && !first_pin(0)->next);
}

// The timer, the RTC (two handlers sharing line 8) and the UART's
// transmitter interrupt arrive through their IO-APIC pins on their vectors.
static void check_interrupts(ktest_state *__t)
{
	unsigned long flags;
	local_irq_save(flags);

	// The timer: once the APIC timers took the tick the global device is
	// stopped, or idle in one-shot mode as the broadcast device; run it
	// periodically for a while.
	clockevent *dev = global_clock_event;
	bool stopped = dev && dev->mode != mode_periodic;
	int old_mode = dev ? dev->mode : 0;
	if (stopped)
		dev->set_mode(mode_periodic, dev);
	unsigned int before = kstat_irqs(0);
	local_irq_enable();
	u64 start = rdtsc();
	while (kstat_irqs(0) < before + 5 && rdtsc() - start < 20000000000ull)
		cpu_relax();
	local_irq_disable();
	if (stopped) {
		dev->set_mode(old_mode == mode_oneshot ? mode_oneshot : mode_shutdown, dev);
		// A broadcast event still pending fires as it would have.
		if (old_mode == mode_oneshot && dev->next_event != KTIME_MAX)
			(void)clockevents_program_event(dev, dev->next_event, ktime_get());
	}
	KEXPECT(kstat_irqs(0) >= before + 5);

	// The RTC on line 8, shared.
	irq_pin_list *p8 = first_pin(8);
	KEXPECT(p8 != nullptr);
	if (p8 && !irq_to_desc(8)->action && !hpet_owns_line8()) {
		memset(&rtc_probe, 0, sizeof(rtc_probe));
		memset(&other_probe, 0, sizeof(other_probe));
		KEXPECT(request_irq(8, plain_handler, IRQF_SHARED_LINE, "ktest-other", &other_probe) == 0);
		KEXPECT(request_irq(8, rtc_handler, IRQF_SHARED_LINE, "ktest-rtc", &rtc_probe) == 0);
		KEXPECT(!ioapic_read_entry(p8->apic, p8->pin).mask);
		outb(0x8a, 0x70);
		outb((u8)((inb(0x71) & 0xf0) | 0x06), 0x71);	// 1024 Hz
		outb(0x8b, 0x70);
		u8 b = inb(0x71);
		outb(0x8b, 0x70);
		outb((u8)(b | 0x40), 0x71);
		outb(0x0c, 0x70);
		(void)inb(0x71);
		KEXPECT(wait_for(5, &rtc_probe, &other_probe));
		KEXPECT(rtc_probe.orig_ax == ~(unsigned long)irq_cfg_of(8)->vector);
		outb(0x8b, 0x70);
		outb(b, 0x71);
		outb(0x0c, 0x70);
		(void)inb(0x71);
		free_irq(8, &other_probe);
		free_irq(8, &rtc_probe);
		// The last handler gone, the pin is masked again.
		KEXPECT(ioapic_read_entry(p8->apic, p8->pin).mask);
	}

	// The serial port on line 4.
	irq_pin_list *p4 = first_pin(4);
	KEXPECT(p4 != nullptr);
	if (p4 && irq_to_desc(4)->action) {
		// The serial driver owns it: its pin must be open on its vector.
		ioapic_route_entry e = ioapic_read_entry(p4->apic, p4->pin);
		KEXPECT(!e.mask && e.vector == irq_cfg_of(4)->vector);
	} else if (p4) {
		memset(&uart_probe, 0, sizeof(uart_probe));
		u8 ier = inb(COM1 + UART_IER), mcr = inb(COM1 + UART_MCR);
		KEXPECT(request_irq(4, uart_handler, 0, "ktest-uart", &uart_probe) == 0);
		outb((u8)(mcr | UART_MCR_OUT2), COM1 + UART_MCR);
		outb(UART_IER_THRI, COM1 + UART_IER);
		KEXPECT(wait_for(3, &uart_probe));
		KEXPECT(uart_probe.orig_ax == ~(unsigned long)irq_cfg_of(4)->vector);
		outb(ier, COM1 + UART_IER);
		outb(mcr, COM1 + UART_MCR);
		free_irq(4, &uart_probe);
	}
	local_irq_restore(flags);
}

KTEST(ioapic_routes_isa_lines)
{
	if (!ioapic_in_use())
		KTEST_SKIP("no IO-APIC routes the ISA lines");
	check_routing_table(__t);
	check_interrupts(__t);
}

extern "C" int enable_update_mptable;

// With the MP-table rewrite asked for, a PCI device's interrupt as the
// firmware routed it is recorded once: its bus, slot and pin, the pin of
// the IO-APIC, edge or level and the polarity (QEMU's links are level,
// active high).
KTEST(mptable_rewrite_learns_pci_interrupts)
{
	if (!enable_update_mptable || !acpi_ioapic)
		KTEST_SKIP("no MP-table rewrite asked for");
	pci_dev *dev = pci_get_class(0x0c0300, nullptr);	/* a UHCI controller */
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	KEXPECT(dev->irq > 0);
	int found = 0;
	for (int i = 0; i < mp_irq_entries; i++) {
		const mpc_intsrc &m = mp_irqs[i];
		if (m.type == MP_INTSRC && m.srcbus == dev->bus->number &&
		    m.srcbusirq == ((PCI_SLOT(dev->devfn) << 2) | ((dev->pin - 1) & 3))) {
			found++;
			KEXPECT(m.irqtype == mp_INT);
			KEXPECT(m.irqflag == (12 | 1));
			KEXPECT(m.dstapic == mp_ioapics[0].apicid);
			KEXPECT(m.dstirq == dev->irq);
		}
	}
	KEXPECT(found == 1);
	pci_dev_put(dev);
}
