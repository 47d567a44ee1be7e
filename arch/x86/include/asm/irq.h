#pragma once
// Architecture interrupt entry points called by the generic layer and by
// the start-up and processor hot-plug code.
#include "asm/irq_vectors.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct regs_frame;
struct seq_file;

__BEGIN_C
unsigned int do_IRQ(regs_frame *regs);
bool handle_irq(unsigned int irq, regs_frame *regs);
void ack_bad_irq(unsigned int irq);
void fixup_irqs(void);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
void call_softirq(void);
// The softirq layer's side of interrupt entry and exit.
void irq_enter(void);
void irq_exit(void);
void do_softirq(void);
void __do_softirq(void);
unsigned long local_softirq_pending(void);
__END_C
