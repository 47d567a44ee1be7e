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
