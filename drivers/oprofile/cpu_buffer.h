#pragma once
// The per-CPU sample buffers: one non-overwriting ring buffer with a part
// per CPU, written without locks from interrupt and NMI context, and the
// per-CPU state that decides which code entries a sample needs.
#include "vorix/oprofile.h"
#include "vorix/config.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct task_struct;

struct op_sample {
	unsigned long eip;
	unsigned long event;
	unsigned long data[];
};

struct oprofile_cpu_buffer {
	unsigned long buffer_size;
	task_struct *last_task;
	int last_is_kernel;	/* -1 not yet known */
	int tracing;
	unsigned long sample_received;
	unsigned long sample_lost_overflow;
	unsigned long backtrace_aborted;
	unsigned long sample_invalid_eip;
	int cpu;
	delayed_work work;
};

extern oprofile_cpu_buffer op_cpu_buffer[NR_CPUS];
extern unsigned long oprofile_cpu_buffer_size;
extern unsigned long oprofile_backtrace_depth;

__BEGIN_C
[[nodiscard]] int alloc_cpu_buffers(void);
void free_cpu_buffers(void);
void start_cpu_work(void);
void end_cpu_work(void);
// The reader's side: the next entry of a CPU's part, or false.
bool op_cpu_buffer_read_entry(op_entry *entry, int cpu);
unsigned long op_cpu_buffer_entries(int cpu);
void op_cpu_buffer_reset(int cpu);
__END_C
