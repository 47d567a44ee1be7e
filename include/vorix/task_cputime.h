#pragma once
// Processor-time triples shared by tasks and processes: usage totals, or
// the earliest armed CPU-timer expiry of each kind (0 for none).
struct task_cputime {
	unsigned long utime;	/* jiffies */
	unsigned long stime;	/* jiffies */
	unsigned long long sum_exec_runtime;	/* ns */
};
#define virt_exp utime
#define prof_exp stime
#define sched_exp sum_exec_runtime
