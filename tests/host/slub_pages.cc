// The processors of the object allocator's single-thread host tests: the
// processor number is switched by hand (fake::cpu), calls on every
// processor run one after another.
#include "slub_pages.h"
#include "vorix/notifier.h"

namespace fake {
int cpu, nr_cpus = 1;
notifier_block *cpu_notifier;

void reset()
{
	reset_frames();
	cpu = 0;
}
}  // namespace fake

extern "C" {
unsigned int nr_cpu_ids = 1;

int raw_smp_processor_id(void) { return fake::cpu; }
bool cpu_online(unsigned c) { return (int)c < fake::nr_cpus; }
int on_each_cpu(void (*func)(void *), void *info, int)
{
	int saved = fake::cpu;
	for (int c = 0; c < fake::nr_cpus; c++) {
		fake::cpu = c;
		func(info);
	}
	fake::cpu = saved;
	return 0;
}
int register_cpu_notifier(notifier_block *nb)
{
	fake::cpu_notifier = nb;
	return 0;
}
int anon_down_write_trylock(rw_semaphore *sem)
{
	anon_down_write(sem);
	return 1;
}
}

