/*
 * Names the ports of the 8259A pair and shares its state. One cached mask serves both chips, low
 * byte for the master and next byte for the slave, and a set bit blocks its line: 0xfffb leaves
 * just the cascade open.
 */
#pragma once
// The legacy 8259A pair: master at 0x20/0x21, slave at 0xa0/0xa1,
// cascaded on master input 2.
#include "vorix/compiler.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
#define PIC_CASCADE_IR 2
// Edge or level trigger, one bit per line: IRQs 0-7 here, 8-15 in PIC_ELCR2.
#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1

struct irq_chip;

__BEGIN_C
extern unsigned int cached_irq_mask;
extern int i8259A_auto_eoi;
extern spinlock_t i8259A_lock;
extern irq_chip i8259A_chip;
extern unsigned long io_apic_irqs;

void init_8259A(int auto_eoi);
void make_8259A_irq(unsigned int irq);
int i8259A_irq_pending(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
void enable_8259A_irq(unsigned int irq);
void disable_8259A_irq(unsigned int irq);
void mask_and_ack_8259A(unsigned int irq);
__END_C

#define cached_master_mask ((u8)cached_irq_mask)
#define cached_slave_mask ((u8)(cached_irq_mask >> 8))
