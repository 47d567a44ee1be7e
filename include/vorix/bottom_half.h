#pragma once
// Bottom-half (softirq) disabling. The count lives in the preemption
// count; enabling runs pending softirqs once no interrupt level is left.
#include "vorix/compiler.h"

__BEGIN_C
void local_bh_disable(void);
void local_bh_enable(void);
// As local_bh_enable, naming the caller for the softirq accounting.
void local_bh_enable_ip(unsigned long ip);
// Interrupts disabled: drops the count without running anything.
void _local_bh_enable(void);
__END_C
