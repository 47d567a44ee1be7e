#pragma once
// The task this processor runs and the processor's number: single %gs
// loads from the per-CPU area, inlined into every caller. The task switch
// writes current_task; cpu_number is fixed when the area is set up.
// (Host tests supply out-of-line versions: tests/host/include/asm/current.h.)
#include "asm/percpu.h"
#include "vorix/compiler.h"

struct task_struct;

__BEGIN_C
DECLARE_PER_CPU(task_struct *, current_task);
DECLARE_PER_CPU(int, cpu_number);

__always_inline task_struct *get_current(void) { return percpu_read(current_task); }
__always_inline int raw_smp_processor_id(void) { return percpu_read(cpu_number); }
__END_C
