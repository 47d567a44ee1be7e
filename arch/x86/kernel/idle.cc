// The idle loop every CPU ends in, and the low-power routines it calls
// when nothing needs to run.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpufeature.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/idle.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "vorix/atomic.h"
#include "vorix/clockchips.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"

#define IDLE_START 1
#define IDLE_END 2
#define MSR_K8_INT_PENDING_MSG 0xc0010055
#define K8_INTP_C1E_ACTIVE_MASK 0x18000000
#define CPUID_MWAIT_LEAF 5
#define CPUID5_ECX_EXTENSIONS_SUPPORTED 0x1
#define CPUID5_EDX_C1_SUBSTATES 0xf0

__BEGIN_C
void (*pm_idle)(void);
EXPORT_SYMBOL(pm_idle);
unsigned long boot_option_idle_override;
EXPORT_SYMBOL(boot_option_idle_override);
int force_mwait;
unsigned long idle_halt;
EXPORT_SYMBOL(idle_halt);
unsigned long idle_nomwait;
EXPORT_SYMBOL(idle_nomwait);
int c1e_detected;
cpumask c1e_mask;
DEFINE_PER_CPU(unsigned char, is_idle);
// Counts the idle loop's passes, so that cpu_idle_wait sees a CPU leave.
static DEFINE_PER_CPU(unsigned long, idle_passes);
static DEFINE_PER_CPU(unsigned char, in_idle_routine);

void enter_idle(void);
void __exit_idle(void);
void exit_idle(void);
void poll_idle(void);
void mwait_idle(void);
void default_idle(void);
void c1e_idle(void);
void mwait_idle_with_hints(unsigned long eax, unsigned long ecx);
void c1e_remove_cpu(int cpu);
[[noreturn]] void cpu_idle(void);
__END_C

static unsigned char *this_is_idle(void) { return &per_cpu(is_idle, smp_processor_id()); }

extern "C" void enter_idle(void)
{
	__atomic_store_n(this_is_idle(), 1, __ATOMIC_SEQ_CST);
	notify_idle(IDLE_START);
}

extern "C" void __exit_idle(void)
{
	if (!__atomic_exchange_n(this_is_idle(), 0, __ATOMIC_SEQ_CST))
		return;
	notify_idle(IDLE_END);
}

// Called on interrupt entry: only the idle task can be leaving idle.
extern "C" void exit_idle(void)
{
	if (!is_idle_task(current))
		return;
	__exit_idle();
}

extern "C" void poll_idle(void)
{
	local_irq_enable();
	while (!need_resched())
		cpu_relax();
}

static inline void monitor_flags(void)
{
	const void *addr = &current_thread_info()->flags;

	if (cpu_has(&per_cpu(cpu_info, smp_processor_id()), X86_FEATURE_CLFLUSH_MONITOR))
		__asm__ __volatile__("clflush (%0)" ::"r"(addr) : "memory");
	__asm__ __volatile__("monitor" ::"a"(addr), "c"(0), "d"(0));
	smp_mb();
}

extern "C" void mwait_idle_with_hints(unsigned long eax, unsigned long ecx)
{
	if (need_resched())
		return;
	monitor_flags();
	if (!need_resched())
		__asm__ __volatile__("mwait" ::"a"(eax), "c"(ecx));
}

// STI's one-instruction shadow keeps a wake-up from landing between the
// last check and the sleep.
extern "C" void mwait_idle(void)
{
	if (!need_resched()) {
		monitor_flags();
		if (!need_resched()) {
			__asm__ __volatile__("sti; mwait" ::"a"(0), "c"(0) : "memory");
			return;
		}
	}
	local_irq_enable();
}

extern "C" void default_idle(void)
{
	thread_info *ti = current_thread_info();

	__atomic_fetch_and(&ti->status, ~(u32)THS_POLLING, __ATOMIC_SEQ_CST);
	smp_mb();
	if (!need_resched())
		__asm__ __volatile__("sti; hlt" ::: "memory");
	else
		local_irq_enable();
	__atomic_fetch_or(&ti->status, (u32)THS_POLLING, __ATOMIC_SEQ_CST);
}

// On processors whose APIC timer does not wake a core from C1E, the timer
// is handed to the broadcast device while the core sleeps.
extern "C" void c1e_idle(void)
{
	if (need_resched())
		return;

	if (!__atomic_load_n(&c1e_detected, __ATOMIC_ACQUIRE)) {
		u64 val;
		rdmsrl(MSR_K8_INT_PENDING_MSG, val);
		if (val & K8_INTP_C1E_ACTIVE_MASK) {
			__atomic_store_n(&c1e_detected, 1, __ATOMIC_RELEASE);
			if (!cpu_has(&boot_cpu_data, X86_FEATURE_NONSTOP_TSC))
				mark_tsc_unstable("TSC halt in AMD C1E");
			printk(KERN_INFO "System has AMD C1E enabled\n");
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_AMDC1E);
		}
	}

	if (__atomic_load_n(&c1e_detected, __ATOMIC_ACQUIRE)) {
		int cpu = smp_processor_id();

		if (!cpumask_test_and_set_cpu(cpu, &c1e_mask)) {
			clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
			printk(KERN_INFO "Switch to broadcast mode on CPU%d\n", cpu);
		}
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
		default_idle();
		local_irq_disable();
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
		local_irq_enable();
	} else {
		default_idle();
	}
}

static void idle_wait_kick(void *) {}

// The kick wakes every CPU out of its idle routine; a CPU that has passed
// the idle loop once more, or is not in the idle routine, no longer runs
// the old one.
extern "C" void cpu_idle_wait(void)
{
	unsigned long seen[NR_CPUS];
	unsigned cpu;

	smp_mb();
	for_each_cpu(cpu, cpu_online_mask)
		seen[cpu] = __atomic_load_n(&per_cpu(idle_passes, cpu), __ATOMIC_ACQUIRE);
	(void)smp_call_function(idle_wait_kick, nullptr, 1);
	for_each_cpu(cpu, cpu_online_mask) {
		if (cpu == (unsigned)smp_processor_id())
			continue;
		while (__atomic_load_n(&per_cpu(in_idle_routine, cpu), __ATOMIC_ACQUIRE) &&
		       __atomic_load_n(&per_cpu(idle_passes, cpu), __ATOMIC_ACQUIRE) == seen[cpu])
			cpu_relax();
	}
}

extern "C" void c1e_remove_cpu(int cpu) { cpumask_clear_cpu(cpu, &c1e_mask); }

static bool mwait_usable(const x86_cpuinfo *c)
{
	u32 eax, ebx, ecx, edx;

	if (force_mwait)
		return true;
	if (c->cpuid_level < CPUID_MWAIT_LEAF)
		return false;
	cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &edx);
	if (!(ecx & CPUID5_ECX_EXTENSIONS_SUPPORTED))
		return true;
	return edx & CPUID5_EDX_C1_SUBSTATES;
}

extern "C" void select_idle_routine(const x86_cpuinfo *c)
{
	if (pm_idle == poll_idle && smp_num_siblings > 1)
		printk(KERN_WARNING "WARNING: polling idle and HT enabled, performance may degrade.\n");
	if (pm_idle)
		return;

	if (cpu_has(c, X86_FEATURE_MWAIT) && mwait_usable(c)) {
		printk(KERN_INFO "using mwait in idle threads.\n");
		pm_idle = mwait_idle;
	} else if (cpu_has_amd_erratum(amd_erratum_400)) {
		printk(KERN_INFO "using C1E aware idle routine\n");
		pm_idle = c1e_idle;
	} else {
		pm_idle = default_idle;
	}
}

extern "C" void init_c1e_mask(void)
{
	if (pm_idle == c1e_idle)
		cpumask_clear(&c1e_mask);
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		printk("using polling idle threads.\n");
		pm_idle = poll_idle;
		boot_option_idle_override = 1;
	} else if (!strcmp(str, "mwait")) {
		force_mwait = 1;
		boot_option_idle_override = 1;
	} else if (!strcmp(str, "halt")) {
		// The override flag stays clear so a CPU-idle driver may load.
		pm_idle = default_idle;
		idle_halt = 1;
	} else if (!strcmp(str, "nomwait")) {
		idle_nomwait = 1;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

// A processor taken offline ends here, in its idle task.
extern "C" [[noreturn]] void play_dead(void);

extern "C" [[noreturn]] void cpu_idle(void)
{
	__atomic_fetch_or(&current_thread_info()->status, (u32)THS_POLLING, __ATOMIC_SEQ_CST);

	for (;;) {
		while (!need_resched()) {
			smp_rmb();
			if (!cpu_online((unsigned)smp_processor_id()))
				play_dead();
			local_irq_disable();
			enter_idle();
			// pm_idle is chosen at CPU identification, before any CPU idles.
			__atomic_store_n(&per_cpu(in_idle_routine, smp_processor_id()), 1, __ATOMIC_SEQ_CST);
			pm_idle();
			__atomic_store_n(&per_cpu(in_idle_routine, smp_processor_id()), 0, __ATOMIC_RELEASE);
			__atomic_fetch_add(&per_cpu(idle_passes, smp_processor_id()), 1, __ATOMIC_RELEASE);
			__exit_idle();
		}
		local_irq_disable();
		__schedule();
		local_irq_enable();
	}
}
