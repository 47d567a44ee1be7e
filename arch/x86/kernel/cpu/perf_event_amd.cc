// AMD north bridges: one structure per bridge, shared by the cores behind
// it, holding which event owns each counter slot.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/cpuinfo.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

static DEFINE_SPINLOCK(amd_nb_lock);

cpu_hw_events *(*amd_cpu_hw_events)(int cpu);
amd_nb *(*amd_alloc_nb)(int nb_id);
void (*amd_free_nb)(amd_nb *nb);
// The bridge of a CPU and the CPUs to look among; the driver sets them.
int (*amd_cpu_nb_id)(int cpu);
bool (*amd_cpu_is_online)(int cpu);
int amd_nr_cpus;
int amd_cores_per_package;

static void amd_nb_init_constraints(amd_nb *nb, int nb_id)
{
	nb->nb_id = nb_id;
	nb->refcnt = 0;
	for (int i = 0; i < X86_PMC_IDX_MAX; i++) {
		nb->owners[i] = nullptr;
		nb->event_constraints[i] = (event_constraint)EVENT_CONSTRAINT(0, 1ULL << i, 0);
	}
}

void amd_pmu_cpu_online(int cpu)
{
	if (amd_cores_per_package < 2 || !amd_cpu_hw_events || !amd_cpu_nb_id)
		return;
	int nb_id = amd_cpu_nb_id(cpu);
	if (nb_id == 0xffff || nb_id < 0)
		return;
	cpu_hw_events *cpuc = amd_cpu_hw_events(cpu);
	spin_lock(&amd_nb_lock);
	if (cpuc->amd_nb) {
		// Already joined: a second online must not take a second reference.
		spin_unlock(&amd_nb_lock);
		return;
	}
	amd_nb *nb = nullptr;
	for (int i = 0; i < amd_nr_cpus && !nb; i++) {
		if (i == cpu || (amd_cpu_is_online && !amd_cpu_is_online(i)))
			continue;
		amd_nb *other = amd_cpu_hw_events(i)->amd_nb;
		if (other && other->nb_id == nb_id)
			nb = other;
	}
	if (!nb) {
		nb = amd_alloc_nb ? amd_alloc_nb(nb_id) : nullptr;
		if (!nb) {
			printk(KERN_ERR "perf_events: failed NB allocation for CPU%d\n", cpu);
			spin_unlock(&amd_nb_lock);
			return;
		}
		amd_nb_init_constraints(nb, nb_id);
	}
	cpuc->amd_nb = nb;
	nb->refcnt++;
	spin_unlock(&amd_nb_lock);
}

void amd_pmu_cpu_offline(int cpu)
{
	if (!amd_cpu_hw_events)
		return;
	cpu_hw_events *cpuc = amd_cpu_hw_events(cpu);
	spin_lock(&amd_nb_lock);
	amd_nb *nb = cpuc->amd_nb;
	if (nb) {
		if (--nb->refcnt == 0 && amd_free_nb)
			amd_free_nb(nb);
		cpuc->amd_nb = nullptr;
	}
	spin_unlock(&amd_nb_lock);
}
