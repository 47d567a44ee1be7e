// The kernel profiler: a counter per 2^prof_shift bytes of kernel text,
// credited by the tick (CPU profiling), the scheduler or a hypervisor
// module. Each processor gathers hits in a small hash cache of its own
// and folds it into the shared counters only when the cache is full or
// /proc/profile is read or reset, so a hit rarely touches shared lines.
#include "vorix/profile.h"

#include "asm/hw_irq.h"
#include "asm/irqflags.h"
#include "asm/ptrace.h"
#include "asm/sections.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

extern "C" {
extern char _stext[];
unsigned long profile_pc(regs_frame *regs);
int setup_profiling_timer(unsigned int multiplier);
}

namespace {

inline int get_cpu(void)
{
	preempt_disable();
	return raw_smp_processor_id();
}
inline void put_cpu(void) { preempt_enable(); }

// An entry is empty when count is zero. The bucket field can't show that, since bucket 0 is the
// real one at the start of kernel text.
struct hit_cache_entry {
	u32 bucket;
	u32 count;
};
static_assert(sizeof(hit_cache_entry) == 8);

// One 4096-byte page holds 512 entries of 8 bytes, in 64 groups of 8. Both counts must stay powers
// of two, because profile_hits wraps its indices with masks.
constexpr unsigned NR_PROFILE_HIT = 4096 / sizeof(hit_cache_entry);
constexpr unsigned PROFILE_GRPSHIFT = 3;
constexpr unsigned NR_PROFILE_GRP = NR_PROFILE_HIT >> PROFILE_GRPSHIFT;
constexpr unsigned PROFILE_GRPSZ = 1u << PROFILE_GRPSHIFT;

// Shared counters, indexed by text offset >> prof_shift. While this is null, profile_hits drops
// its hits.
atomic_t *prof_buffer;
unsigned long prof_len, prof_shift;
cpumask prof_cpu_mask;
int (*timer_hook)(regs_frame *);
DEFINE_MUTEX(profile_flip_mutex);
BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
ATOMIC_NOTIFIER_HEAD(task_free_notifier);
BLOCKING_NOTIFIER_HEAD(munmap_notifier);

// Two pages per processor: cpu_profile_flip picks the one that takes hits while
// profile_flip_buffers empties the other.
hit_cache_entry *cpu_profile_hits[NR_CPUS][2];
int cpu_profile_flip[NR_CPUS];

}  // namespace

extern "C" {
DEFINE_IMV(char, prof_on);
}
EXPORT_SYMBOL(prof_on__imv);

namespace {

void set_prof_on(int kind) { imv_set(prof_on, (char)kind); }

// "name" or "name,shift" or "nameshift": the shift when a number follows.
void parse_shift(char *s)
{
	if (*s == ',')
		s++;
	if (*s >= '0' && *s <= '9')
		prof_shift = simple_strtoul(s, nullptr, 0);
}

}  // namespace

// Matches by prefix, so "schedule,2" and "schedule2" both select scheduler profiling with 4-byte
// buckets, while a bare "2" selects CPU profiling. Text that fits no case changes nothing, and the
// option still counts as handled.
extern "C" int profile_setup(char *str)
{
	static const char schedstr[] = "schedule";
	static const char sleepstr[] = "sleep";
	static const char kvmstr[] = "kvm";
	if (!strncmp(str, sleepstr, strlen(sleepstr))) {
		set_prof_on(PROFILE_KIND_SLEEP);
		parse_shift(str + strlen(sleepstr));
		printk(KERN_INFO "kernel sleep profiling enabled (shift: %ld)\n", (long)prof_shift);
	} else if (!strncmp(str, schedstr, strlen(schedstr))) {
		set_prof_on(PROFILE_KIND_SCHED);
		parse_shift(str + strlen(schedstr));
		printk(KERN_INFO "kernel schedule profiling enabled (shift: %ld)\n", (long)prof_shift);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		set_prof_on(PROFILE_KIND_KVM);
		parse_shift(str + strlen(kvmstr));
		printk(KERN_INFO "kernel KVM profiling enabled (shift: %ld)\n", (long)prof_shift);
	} else if (*str >= '0' && *str <= '9') {
		prof_shift = simple_strtoul(str, nullptr, 0);
		set_prof_on(PROFILE_KIND_CPU);
		printk(KERN_INFO "kernel profiling enabled (shift: %ld)\n", (long)prof_shift);
	}
	return 1;
}
__setup("profile=", profile_setup);

// Sizes the counters from the length of kernel text: 1 MiB with a shift of 2 gives 0x100000 >> 2 =
// 262144 of them. The shift and kind from profile_setup must be known by now.
extern "C" int profile_init(void)
{
	if (!prof_on__imv)
		return 0;
	prof_len = (unsigned long)(_etext - _stext) >> prof_shift;
	// profile_hits clamps to prof_len - 1, which would wrap to a huge index if a large shift left
	// the length at 0.
	if (!prof_len)
		prof_len = 1;
	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
	size_t buffer_bytes = prof_len * sizeof(atomic_t);
	// This may well fail for a large buffer, hence no warning; two other allocators follow.
	// vmalloc memory does not come cleared, so that branch zeroes it itself.
	prof_buffer = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)alloc_pages_exact(buffer_bytes, GFP_KERNEL | __GFP_ZERO);
	if (prof_buffer)
		return 0;
	prof_buffer = (atomic_t *)vmalloc(buffer_bytes);
	if (prof_buffer) {
		memset(prof_buffer, 0, buffer_bytes);
		return 0;
	}
	return -ENOMEM;
}

// --- the hook chains of the event profiler ----------------------------

extern "C" void profile_task_exit(task_struct *task)
{
	blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

// Gives 1 just when the chain's result is exactly NOTIFY_OK. The chain is atomic, so its callbacks
// must not sleep, unlike those on the exit and munmap chains.
extern "C" int profile_handoff_task(task_struct *task)
{
	int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
	return (ret == NOTIFY_OK) ? 1 : 0;
}

extern "C" void profile_munmap(unsigned long addr)
{
	blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr);
}

extern "C" int task_handoff_register(notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_notifier, n);
}
EXPORT_SYMBOL(task_handoff_register);

extern "C" int task_handoff_unregister(notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}
EXPORT_SYMBOL(task_handoff_unregister);

extern "C" int profile_event_register(int type, notifier_block *n)
{
	switch (type) {
	case PROFILE_EVENT_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_EVENT_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}
EXPORT_SYMBOL(profile_event_register);

extern "C" int profile_event_unregister(int type, notifier_block *n)
{
	switch (type) {
	case PROFILE_EVENT_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_EVENT_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}
EXPORT_SYMBOL(profile_event_unregister);

extern "C" int register_timer_hook(int (*hook)(regs_frame *))
{
	if (timer_hook)
		return -EBUSY;
	timer_hook = hook;
	return 0;
}
EXPORT_SYMBOL(register_timer_hook);

extern "C" void unregister_timer_hook(int (*hook)(regs_frame *))
{
	WARN_ON_AT(hook != timer_hook, "kernel/profile.cc", __LINE__);
	// Cleared before the wait, so that later ticks no longer find the hook and the wait has only
	// the ticks already under way to cover.
	timer_hook = nullptr;
	// No processor is inside the hook once each has passed a schedule.
	synchronize_sched();
}
EXPORT_SYMBOL(unregister_timer_hook);

// --- hits -------------------------------------------------------------

namespace {

void fold_entry(hit_cache_entry *e)
{
	if (e->count) {
		atomic_add((int)e->count, &prof_buffer[e->bucket]);
		e->count = 0;
	}
	e->bucket = 0;
}

void profile_flip_buffers_one(void *)
{
	int cpu = raw_smp_processor_id();
	cpu_profile_flip[cpu] = !cpu_profile_flip[cpu];
}

// Makes page j inactive everywhere, then folds (or drops) what it holds.
void profile_flip_buffers(bool fold)
{
	// Held until the emptying is done: a second flip in between would make page j active again
	// while it is still being folded.
	mutex_lock(&profile_flip_mutex);
	int j = cpu_profile_flip[get_cpu()];
	put_cpu();
	on_each_cpu(profile_flip_buffers_one, nullptr, 1);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu) || !cpu_profile_hits[cpu][j])
			continue;
		hit_cache_entry *hits = cpu_profile_hits[cpu][j];
		if (fold)
			for (unsigned i = 0; i < NR_PROFILE_HIT; i++)
				fold_entry(&hits[i]);
		else
			memset(hits, 0, NR_PROFILE_HIT * sizeof(*hits));
	}
	mutex_unlock(&profile_flip_mutex);
}

void free_cpu_pages(unsigned cpu)
{
	for (int i = 0; i < 2; i++) {
		if (cpu_profile_hits[cpu][i]) {
			free_page((unsigned long)cpu_profile_hits[cpu][i]);
			cpu_profile_hits[cpu][i] = nullptr;
		}
	}
}

bool alloc_cpu_pages(unsigned cpu)
{
	// Fills slot 1 before slot 0 and keeps pages already there. A failure can therefore leave slot
	// 1 filled and slot 0 null, the case profile_cpu_callback cleans up.
	for (int i = 1; i >= 0; i--) {
		if (cpu_profile_hits[cpu][i])
			continue;
		auto *p = (hit_cache_entry *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
		if (!p)
			return false;
		cpu_profile_hits[cpu][i] = p;
	}
	return true;
}

}  // namespace

extern "C" void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	if (READ_ONCE(prof_on__imv) != type || !prof_buffer)
		return;
	// With a shift of 2, _stext + 0x103 falls in bucket 0x103 >> 2 = 64. An address below _stext
	// wraps to a huge number, so addresses on either side of the text end up in the last bucket.
	unsigned long pc = ((unsigned long)__pc - (unsigned long)_stext) >> prof_shift;
	if (pc > prof_len - 1)
		pc = prof_len - 1;
	// For pc 5 the search starts at entry 5 * 8 = 40, and ~10 & 63 = 53 groups gives a stride of
	// 424 entries. The low bit of ~(pc << 1) is 1, so the stride is an odd number of groups. With
	// 64 groups such a walk visits each group once before it is back at primary and the loop ends.
	unsigned primary = (unsigned)(pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	unsigned secondary = (unsigned)(~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	int cpu = get_cpu();
	hit_cache_entry *hits = cpu_profile_hits[cpu][cpu_profile_flip[cpu]];
	if (!hits) {
		put_cpu();
		return;
	}
	unsigned long flags;
	// An interrupt on this processor can come here through profile_tick and would search and
	// change the same entries.
	local_irq_save(flags);
	unsigned i = primary;
	do {
		for (unsigned j = 0; j < PROFILE_GRPSZ; j++) {
			hit_cache_entry &e = hits[i + j];
			if (e.bucket == pc && e.count) {
				e.count += nr_hits;
				goto out;
			}
			// Entries are emptied a page at a time, so the first empty one shows that pc is not
			// cached further along the walk.
			if (!e.count) {
				e.bucket = (u32)pc;
				e.count = nr_hits;
				goto out;
			}
		}
		i = (i + secondary) & (NR_PROFILE_HIT - 1);
	} while (i != primary);
	// The cache is full: this hit and everything cached go to the counters.
	atomic_add((int)nr_hits, &prof_buffer[pc]);
	for (i = 0; i < NR_PROFILE_HIT; i++)
		fold_entry(&hits[i]);
out:
	local_irq_restore(flags);
	put_cpu();
}
EXPORT_SYMBOL(profile_hits);

// Works on the registers of the interrupted context and does nothing without them. The hook sees
// CPU ticks whatever prof_on says, while a counted hit needs kernel mode, this processor's bit in
// the mask and the matching kind.
extern "C" void profile_tick(int type)
{
	regs_frame *regs = get_irq_regs();
	if (!regs)
		return;
	if (type == PROFILE_KIND_CPU && timer_hook)
		timer_hook(regs);
	if (!user_mode(regs) && cpumask_test_cpu(raw_smp_processor_id(), &prof_cpu_mask) && imv_read(prof_on) == type)
		profile_hit(type, (void *)profile_pc(regs));
}

// --- /proc/profile ----------------------------------------------------

namespace {

// The file is one u32 with the bucket size in bytes, then the counters, so file offset p maps to
// buffer offset p - 4. Reading 10 bytes at offset 2 takes 2 from the step, which leaves p at 4 and
// count at 8, and copies those 8 from the first counter on. A fault leaves *ppos alone.
ssize_t read_profile(file *, char *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	unsigned long total = (prof_len + 1) * sizeof(u32);
	profile_flip_buffers(true);
	if (p >= total)
		return 0;
	if (count > total - p)
		count = total - p;
	size_t read = 0;
	u32 step = 1u << prof_shift;
	while (p < sizeof(u32) && count > 0) {
		if (put_user(((const char *)&step)[p], buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	const char *pnt = (const char *)prof_buffer + p - sizeof(u32);
	if (copy_to_user(buf, pnt, count))
		return -EFAULT;
	read += count;
	*ppos += read;
	return (ssize_t)read;
}

// Four bytes set the profiling-timer multiplier; anything else resets.
ssize_t write_profile(file *, const char *buf, size_t count, loff_t *)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;
		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		if (setup_profiling_timer(multiplier))
			return -EINVAL;
	}
	// The caches are dropped before the counters are cleared; old hits left in them would be
	// folded back in by a later read.
	profile_flip_buffers(false);
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

const file_operations proc_profile_operations = {
	.llseek = default_llseek,
	.read = read_profile,
	.write = write_profile,
};

// Pages are in place before the processor starts and go once it is dead or has failed to start.
// Masking out CPU_TASKS_FROZEN treats the suspend and resume variants of an action like the plain
// ones.
int profile_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned cpu = (unsigned)(long)hcpu;
	if (cpu >= NR_CPUS)
		return NOTIFY_OK;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		cpu_profile_flip[cpu] = 0;
		if (!alloc_cpu_pages(cpu)) {
			if (!cpu_profile_hits[cpu][0] && cpu_profile_hits[cpu][1]) {
				free_page((unsigned long)cpu_profile_hits[cpu][1]);
				cpu_profile_hits[cpu][1] = nullptr;
			}
			return NOTIFY_BAD;
		}
		break;
	case CPU_ONLINE:
		cpumask_set_cpu(cpu, &prof_cpu_mask);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		cpumask_clear_cpu(cpu, &prof_cpu_mask);
		free_cpu_pages(cpu);
		break;
	}
	return NOTIFY_OK;
}

notifier_block profile_cpu_nb = {.notifier_call = profile_cpu_callback, .next = nullptr, .priority = 0};

void profile_nop(void *) {}

}  // namespace

extern "C" int create_proc_profile(void)
{
	// Without counters (their allocation failed) there is nothing to show:
	// a reader would fold into and copy from a missing array.
	if (!prof_on__imv || !prof_buffer)
		return 0;
	// Until a processor has its pages its hits are dropped, even though the counters already
	// exist.
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		cpu_profile_flip[cpu] = 0;
		if (!alloc_cpu_pages(cpu))
			goto out_cleanup;
	}
	{
		proc_dir_entry *entry = proc_create("profile", S_IWUSR | S_IRUGO, nullptr, &proc_profile_operations);
		if (!entry)
			return 0;
		entry->size = (loff_t)(1 + prof_len) * sizeof(atomic_t);
	}
	register_cpu_notifier(&profile_cpu_nb);
	return 0;
out_cleanup:
	// With the kind at 0, new hits are turned away before the pages go. free_cpu_pages skips null
	// slots, so it copes with a processor whose allocation failed halfway.
	set_prof_on(0);
	__sync_synchronize();
	// No processor is inside profile_hits once each has run this.
	on_each_cpu(profile_nop, nullptr, 1);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			free_cpu_pages(cpu);
	return -ENOMEM;
}
device_initcall(create_proc_profile);
