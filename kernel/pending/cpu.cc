// Stand-in processor masks until processor hot-plug is built: one word
// per mask, bit n for processor n.
#include "init/start_steps.h"

static unsigned long possible_bits, present_bits, online_bits, active_bits;

extern "C" {
void boot_cpu_init(void)
{
	possible_bits |= 1;
	present_bits |= 1;
	online_bits |= 1;
	active_bits |= 1;
}
bool cpu_possible(unsigned cpu) { return cpu < NR_CPUS && ((possible_bits >> cpu) & 1); }
bool cpu_present(unsigned cpu) { return cpu < NR_CPUS && ((present_bits >> cpu) & 1); }
bool cpu_online(unsigned cpu) { return cpu < NR_CPUS && ((online_bits >> cpu) & 1); }
unsigned num_online_cpus(void) { return (unsigned)__builtin_popcountl(online_bits); }
}

// The same words as processor sets (a set is one word of bits).
#include "vorix/cpumask.h"
static_assert(sizeof(cpumask) == sizeof(unsigned long));

extern "C" {
const cpumask *const cpu_online_mask = (const cpumask *)&online_bits;
const cpumask *const cpu_possible_mask = (const cpumask *)&possible_bits;
const cpumask *const cpu_present_mask = (const cpumask *)&present_bits;

static void change_bit_to(unsigned long *word, unsigned cpu, bool on)
{
	if (cpu >= NR_CPUS)
		return;
	if (on)
		__atomic_fetch_or(word, 1UL << cpu, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(word, ~(1UL << cpu), __ATOMIC_SEQ_CST);
}
void set_cpu_online(unsigned cpu, bool online) { change_bit_to(&online_bits, cpu, online); }
void set_cpu_possible(unsigned cpu, bool possible) { change_bit_to(&possible_bits, cpu, possible); }
void set_cpu_present(unsigned cpu, bool present) { change_bit_to(&present_bits, cpu, present); }
}

// The processor hot-plug chain: kept in priority order, but no processor
// comes or goes until hot-plug is built, so nothing calls it yet.
#include "vorix/cpu.h"
#include "vorix/notifier.h"

static notifier_block *cpu_chain;

extern "C" {
int register_cpu_notifier(notifier_block *nb)
{
	notifier_block **nl = &cpu_chain;
	while (*nl && (*nl)->priority >= nb->priority)
		nl = &(*nl)->next;
	nb->next = *nl;
	*nl = nb;
	return 0;
}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
}

// No processor comes or goes: nothing to serialise against.
extern "C" {
void cpu_maps_update_begin(void) {}
void cpu_maps_update_done(void) {}
}
