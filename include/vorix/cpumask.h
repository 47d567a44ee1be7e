/*
 * Wraps the generic bitmap operations in a type of their own, so that a processor set cannot be
 * mixed up with other bitmaps. The inline helpers pass the fixed width nr_cpumask_bits, while
 * for_each_cpu stops at the run-time bound nr_cpu_ids. The system-wide online, possible and
 * present sets are read through pointers to const and changed through the set_cpu_ functions.
 */
#pragma once
// Processor sets: bitmaps of NR_CPUS (8) bits, one word (lib/cpumask.cc).
#include "vorix/bitmap.h"
#include "vorix/config.h"

#define nr_cpumask_bits NR_CPUS

// Being a struct, a set can be embedded or assigned by value, as a bare array could not.
typedef struct cpumask {
	DECLARE_BITMAP(bits, NR_CPUS);
} cpumask_t;

#define cpumask_bits(maskp) ((maskp)->bits)
// The outer braces are for the struct, the inner ones for its array. With NR_CPUS at 8, the full
// set is the single word 0xff; these initialisers name one word only, so they depend on the set
// fitting in it.
#define CPU_MASK_NONE {{0UL}}
#define CPU_MASK_ALL {{BITMAP_LAST_WORD_MASK(NR_CPUS)}}

__BEGIN_C
// Kept by the boot and scheduler code: the number of possible processor
// numbers in use, and whether a processor is online.
extern unsigned int nr_cpu_ids;
bool cpu_online(unsigned cpu);
bool cpu_possible(unsigned cpu);
bool cpu_present(unsigned cpu);
unsigned num_online_cpus(void);
// The processor sets themselves, and atomic changes of one processor's bit.
extern const struct cpumask *const cpu_online_mask;
extern const struct cpumask *const cpu_possible_mask;
extern const struct cpumask *const cpu_present_mask;
void set_cpu_online(unsigned cpu, bool online);
void set_cpu_possible(unsigned cpu, bool possible);
void set_cpu_present(unsigned cpu, bool present);

int __first_cpu(const cpumask_t *srcp);
int __next_cpu(int n, const cpumask_t *srcp);
int __any_online_cpu(const cpumask_t *mask);
int cpumask_next_and(int n, const cpumask *srcp, const cpumask *andp);
int cpumask_any_but(const cpumask *mask, unsigned int cpu);
__END_C

static inline void cpumask_set_cpu(unsigned int cpu, cpumask *dstp) { set_bit(cpu, cpumask_bits(dstp)); }
static inline void cpumask_clear_cpu(unsigned int cpu, cpumask *dstp) { clear_bit(cpu, cpumask_bits(dstp)); }
// The range check must come first: it keeps test_bit from reading past the set. Processor 8 gives
// 0, and so does -1, which becomes a huge unsigned value. The set and clear helpers have no such
// check, so their callers must pass a number below NR_CPUS.
static inline int cpumask_test_cpu(unsigned int cpu, const cpumask *srcp)
{
	return cpu < NR_CPUS && test_bit(cpu, cpumask_bits(srcp));
}
static inline int cpumask_test_and_set_cpu(unsigned int cpu, cpumask *dstp)
{
	return test_and_set_bit(cpu, cpumask_bits(dstp));
}
static inline void cpumask_clear(cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits); }
static inline void cpumask_setall(cpumask *dstp) { bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits); }
static inline int cpumask_and(cpumask *dstp, const cpumask *a, const cpumask *b)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_or(cpumask *dstp, const cpumask *a, const cpumask *b)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline int cpumask_andnot(cpumask *dstp, const cpumask *a, const cpumask *b)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_copy(cpumask *dstp, const cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}
static inline int cpumask_equal(const cpumask *a, const cpumask *b)
{
	return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline int cpumask_empty(const cpumask *srcp) { return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits); }
static inline int cpumask_weight(const cpumask *srcp) { return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits); }
// An empty set gives NR_CPUS, so compare the result with the bound before using it as a processor
// number.
static inline unsigned int cpumask_first(const cpumask *srcp)
{
	return find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}
// The next processor after n (n = -1 starts the walk); NR_CPUS at the end.
static inline unsigned int cpumask_next(int n, const cpumask *srcp)
{
	return find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, n + 1);
}
static inline int cpumask_scnprintf(char *buf, int len, const cpumask *srcp)
{
	return bitmap_scnprintf(buf, len, cpumask_bits(srcp), nr_cpumask_bits);
}
static inline int cpulist_scnprintf(char *buf, int len, const cpumask *srcp)
{
	return bitmap_scnlistprintf(buf, len, cpumask_bits(srcp), nr_cpumask_bits);
}

// The step sits in the loop condition, so the first test already moves from -1 to the first
// member, and continue in the body is harmless. For mask 0x05 and nr_cpu_ids 8, cpu takes 0 and 2,
// then becomes 8 and the loop ends. An empty mask never enters the body. The argument cpu is
// assigned and evaluated repeatedly, so it must be a plain variable.
#define for_each_cpu(cpu, mask) \
	for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (unsigned)(cpu) < nr_cpu_ids;)
