#pragma once
// Per-CPU variables. The per-CPU section is linked at address 0, so a
// variable's address is its offset inside each processor's unit: the
// running processor reaches its own copy through %gs, any processor's copy
// through __per_cpu_offset.
#include "vorix/compiler.h"
#include "vorix/config.h"

#define DEFINE_PER_CPU(type, name) __section(".data..percpu") __typeof__(type) per_cpu__##name
#define DEFINE_PER_CPU_FIRST(type, name) \
	__section(".data..percpu..first") __typeof__(type) per_cpu__##name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) per_cpu__##name
// A module reaches an exported per-CPU variable by its section symbol.
#define EXPORT_PER_CPU_SYMBOL(name) EXPORT_SYMBOL(per_cpu__##name)

__BEGIN_C
extern unsigned long __per_cpu_offset[NR_CPUS];
__END_C

#define per_cpu_var(var) per_cpu__##var
#define per_cpu(var, cpu) \
	(*(__typeof__(per_cpu__##var) *)((unsigned long)&per_cpu__##var + __per_cpu_offset[cpu]))

#ifdef VORIX_HOST
#define percpu_read(var) per_cpu(var, 0)
#define percpu_write(var, val) (per_cpu(var, 0) = (val))
#else
#define percpu_read(var)                                                              \
	({                                                                            \
		__typeof__(per_cpu__##var) __v;                                       \
		static_assert(sizeof(__v) == 8 || sizeof(__v) == 4 || sizeof(__v) == 2); \
		__asm__("mov %%gs:%1, %0" : "=r"(__v) : "m"(per_cpu__##var));         \
		__v;                                                                  \
	})
#define percpu_write(var, val)                                                 \
	do {                                                                   \
		__typeof__(per_cpu__##var) __v = (val);                        \
		__asm__ __volatile__("mov %1, %%gs:%0" : "+m"(per_cpu__##var) : "r"(__v)); \
	} while (0)
#endif
