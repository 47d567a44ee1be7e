#pragma once
// The SMP operation table: the generic start-up and the CPU hot-plug core
// reach the platform's bring-up, offline and IPI steps only through it.
#include "vorix/compiler.h"

struct cpumask;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned max_cpus);
	void (*smp_cpus_done)(unsigned max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*smp_send_reschedule)(int cpu);
	int (*cpu_up)(unsigned cpu);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned cpu);
	void (*play_dead)(void);
	void (*send_call_func_ipi)(const cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

__BEGIN_C
extern struct smp_ops smp_ops;

void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned max_cpus);
void native_smp_cpus_done(unsigned max_cpus);
[[nodiscard]] int native_cpu_up(unsigned cpu);
[[nodiscard]] int native_cpu_disable(void);
void native_cpu_die(unsigned cpu);
[[noreturn]] void native_play_dead(void);
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);
__END_C
