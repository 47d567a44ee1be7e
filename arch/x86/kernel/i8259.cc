// The 8259A interrupt controller pair as a chip of the interrupt layer:
// masking through a cached image of both mask registers, specific
// end-of-interrupt acknowledgement, and detection of the spurious
// interrupts the controllers raise on inputs 7 and 15.
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "vorix/delay.h"
#include "vorix/irqdesc.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

#define OCW3_READ_IRR 0x0a
#define OCW3_READ_ISR 0x0b
#define PIC_SPECIFIC_EOI 0x60

extern "C" {
unsigned int cached_irq_mask = 0xffff;
int i8259A_auto_eoi;
DEFINE_SPINLOCK(i8259A_lock);
unsigned long io_apic_irqs;
}

static unsigned int spurious_irq_mask;
static u8 irq_trigger[2];

static void outb_pic(u8 v, u16 port)
{
	outb(v, port);
	udelay(2);
}
static void slow_down_io(void) { outb(0, 0x80); }

extern "C" {
void disable_8259A_irq(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask |= mask;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
	spin_unlock_irqrestore(&i8259A_lock, flags);
}

void enable_8259A_irq(unsigned int irq)
{
	unsigned int mask = ~(1u << irq);
	unsigned long flags;
	spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask &= mask;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
	spin_unlock_irqrestore(&i8259A_lock, flags);
}

int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	int ret;
	spin_lock_irqsave(&i8259A_lock, flags);
	if (irq < 8)
		ret = inb(PIC_MASTER_CMD) & mask;
	else
		ret = inb(PIC_SLAVE_CMD) & (mask >> 8);
	spin_unlock_irqrestore(&i8259A_lock, flags);
	return ret;
}
}

// Whether the line is really in service at its controller (the in-service
// register), read with the lock held; reads return to the request register.
static bool i8259A_irq_real(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	u8 value;
	if (irq < 8) {
		outb(OCW3_READ_ISR, PIC_MASTER_CMD);
		value = (u8)(inb(PIC_MASTER_CMD) & mask);
		outb(OCW3_READ_IRR, PIC_MASTER_CMD);
	} else {
		outb(OCW3_READ_ISR, PIC_SLAVE_CMD);
		value = (u8)(inb(PIC_SLAVE_CMD) & (mask >> 8));
		outb(OCW3_READ_IRR, PIC_SLAVE_CMD);
	}
	return value != 0;
}

extern "C" void mask_and_ack_8259A(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	spin_lock_irqsave(&i8259A_lock, flags);
	if (cached_irq_mask & mask) {
		// Inputs 7 and 15 fire even while masked when a request vanished
		// before it was served; such a line is not in service.
		if (!i8259A_irq_real(irq)) {
			if (!(spurious_irq_mask & mask)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= mask;
			}
			__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
		}
	} else {
		if (irq & 8)
			outb((u8)(PIC_SPECIFIC_EOI + (irq & 7)), PIC_SLAVE_CMD);
		cached_irq_mask |= mask;
	}
	if (irq & 8) {
		(void)inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask, PIC_SLAVE_IMR);
		outb((u8)(PIC_SPECIFIC_EOI + (irq & 7)), PIC_SLAVE_CMD);
		outb(PIC_SPECIFIC_EOI + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		(void)inb(PIC_MASTER_IMR);
		outb(cached_master_mask, PIC_MASTER_IMR);
		outb((u8)(PIC_SPECIFIC_EOI + irq), PIC_MASTER_CMD);
	}
	spin_unlock_irqrestore(&i8259A_lock, flags);
}

extern "C" {
irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.disable = disable_8259A_irq,
	.mask = disable_8259A_irq,
	.mask_ack = mask_and_ack_8259A,
	.unmask = enable_8259A_irq,
};

void init_8259A(int auto_eoi)
{
	unsigned long flags;
	i8259A_auto_eoi = auto_eoi;
	spin_lock_irqsave(&i8259A_lock, flags);

	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);

	// Master: edge mode, cascaded, four control words; inputs 0-7 at
	// vectors 0x30-0x37; the slave on input 2.
	outb_pic(0x11, PIC_MASTER_CMD);
	outb_pic(IRQ0_VECTOR, PIC_MASTER_IMR);
	outb_pic(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	outb(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);
	slow_down_io();

	// Slave: inputs 8-15 at vectors 0x38-0x3f, cascade identity 2.
	outb_pic(0x11, PIC_SLAVE_CMD);
	outb_pic(IRQ0_VECTOR + 8, PIC_SLAVE_IMR);
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	outb_pic(0x01, PIC_SLAVE_IMR);

	i8259A_chip.mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	spin_unlock_irqrestore(&i8259A_lock, flags);
}

void mask_8259A(void)
{
	unsigned long flags;
	spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A(void)
{
	unsigned long flags;
	spin_lock_irqsave(&i8259A_lock, flags);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	spin_unlock_irqrestore(&i8259A_lock, flags);
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	set_irq_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, "XT");
	enable_irq(irq);
}

// Lines 0, 1, 2, 8 and 13 are always edge-triggered on the PC.
int i8259A_suspend(void *)
{
	irq_trigger[0] = (u8)(inb(PIC_ELCR1) & 0xf8);
	irq_trigger[1] = (u8)(inb(PIC_ELCR2) & 0xde);
	return 0;
}

int i8259A_resume(void *)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], PIC_ELCR1);
	outb(irq_trigger[1], PIC_ELCR2);
	return 0;
}

// No interrupt from the pair after this, for example before another
// kernel is started.
int i8259A_shutdown(void *)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	return 0;
}
}
