// Timer statistics: while switched on through /proc/timer_stats, each
// expiry of a timer with a recorded start site is counted by (timer,
// start site, callback, starting pid). Records are handed out in order
// from a static table, never freed during a collection, and linked into
// their hash chain only once fully written, so lookups need no lock.
#include "asm/irqflags.h"
#include "vorix/atomic.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/ktime.h"
#include "vorix/mutex.h"
#include "vorix/proc_fs.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// The table holds 1 << 10 = 1024 records and the hash has half as many heads, 512, so a full table
// averages two records per chain.
#define MAX_ENTRIES_BITS 10
#define MAX_ENTRIES (1UL << MAX_ENTRIES_BITS)
#define TSTAT_HASH_BITS (MAX_ENTRIES_BITS - 1)
#define TSTAT_HASH_SIZE (1UL << TSTAT_HASH_BITS)
#define TSTAT_HASH_MASK (TSTAT_HASH_SIZE - 1)
#define TIMER_STATS_FLAG_DEFERRABLE 0x1

// The key is timer, start_func, expire_func and pid. timer_flag and comm are kept from the expiry
// that created the record; later matches leave them alone and only raise count.
struct tstat_entry {
	tstat_entry *next;
	void *timer;
	void *start_func;
	void *expire_func;
	pid_t pid;
	unsigned long count;
	unsigned int timer_flag;
	char comm[TASK_COMM_LEN + 1];
};

extern "C" {
int timer_stats_active;
}
static tstat_entry entries[MAX_ENTRIES];
static unsigned long nr_entries;
static atomic_t overflow_count;
static tstat_entry *tstat_hash_table[TSTAT_HASH_SIZE];
static DEFINE_SPINLOCK(table_lock);
// An update holds one of these for its whole table access, which lets sync_access wait for it by
// taking each lock in turn.
static spinlock_t tstats_lookup_lock[NR_CPUS];
static DEFINE_MUTEX(show_mutex);
static ktime_t time_start, time_stop;

// Call with show_mutex held and collection off: clearing the chains under a running lookup would
// break its walk.
static void reset_entries(void)
{
	nr_entries = 0;
	memset(entries, 0, sizeof(entries));
	memset(tstat_hash_table, 0, sizeof(tstat_hash_table));
	atomic_set(&overflow_count, 0);
}

static inline bool match_entries(const tstat_entry *a, const tstat_entry *b)
{
	return a->timer == b->timer && a->start_func == b->start_func && a->expire_func == b->expire_func &&
	       a->pid == b->pid;
}

static inline tstat_entry **tstat_hashentry(const tstat_entry *e)
{
	// The low nine bits choose the chain. Timer 0x1000, start 0x2010, callback 0x3004 and pid 5
	// combine to 0x11, so slot 17.
	unsigned long key = (unsigned long)e->timer ^ (unsigned long)e->start_func ^ (unsigned long)e->expire_func ^
			    (unsigned long)(long)e->pid;
	return tstat_hash_table + (key & TSTAT_HASH_MASK);
}

// The record of the key, new if need be; null when the table is full.
static tstat_entry *tstat_lookup(const tstat_entry *entry, const char *comm)
{
	tstat_entry **head = tstat_hashentry(entry);
	// The first walk takes no lock. A record linked after this walk passed the end of the chain is
	// found by the second walk below.
	for (tstat_entry *curr = READ_ONCE(*head); curr; curr = READ_ONCE(curr->next))
		if (match_entries(curr, entry))
			return curr;

	tstat_entry *curr = nullptr;
	spin_lock(&table_lock);
	// Another processor may have added it meanwhile.
	tstat_entry **link = head;
	// When nothing matches, link ends at the last next field, or at the head of an empty chain,
	// which is where the new record is hooked on.
	for (tstat_entry *c = *link; c; link = &c->next, c = c->next) {
		if (match_entries(c, entry)) {
			curr = c;
			goto out_unlock;
		}
	}
	if (nr_entries < MAX_ENTRIES) {
		curr = &entries[nr_entries++];
		*curr = *entry;
		// The caller's key record leaves count and comm unset, so both must get their values here,
		// before the record can be seen.
		curr->count = 0;
		curr->next = nullptr;
		memcpy(curr->comm, comm, TASK_COMM_LEN);
		curr->comm[TASK_COMM_LEN] = 0;
		// The fence keeps the filled fields ahead of the link, so a lockless walk can't reach a
		// half-written record.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		WRITE_ONCE(*link, curr);
	}
out_unlock:
	spin_unlock(&table_lock);
	return curr;
}

extern "C" void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm,
					 unsigned int timer_flag)
{
	if (likely(!timer_stats_active))
		return;
	spinlock_t *lock = &tstats_lookup_lock[raw_smp_processor_id()];
	tstat_entry input;
	input.timer = timer;
	input.start_func = startf;
	input.expire_func = timerf;
	input.pid = pid;
	input.timer_flag = timer_flag;

	unsigned long flags;
	spin_lock_irqsave(lock, flags);
	// Tested again under the lock: once tstats_write has cleared the flag and sync_access has
	// passed this lock, an update that gets here leaves the table untouched.
	if (timer_stats_active) {
		tstat_entry *entry = tstat_lookup(&input, comm);
		if (likely(entry))
			entry->count++;
		else
			atomic_inc(&overflow_count);
	}
	spin_unlock_irqrestore(lock, flags);
}

static void print_name_offset(seq_file *m, void *addr)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long size, offset;
	char *modname;
	const char *name = kallsyms_lookup((unsigned long)addr, &size, &offset, &modname, namebuf);
	if (name)
		seq_printf(m, "%s", name);
	else
		seq_printf(m, "<%p>", addr);
}

static int tstats_show(seq_file *m, void *)
{
	long events = 0;

	mutex_lock(&show_mutex);
	if (timer_stats_active)
		time_stop = ktime_get();
	timespec period = ns_to_timespec(time_stop - time_start);
	long ms = period.tv_nsec / 1000000;

	seq_puts(m, "Timer Stats Version: v0.2\n");
	seq_printf(m, "Sample period: %ld.%03ld s\n", period.tv_sec, ms);
	if (atomic_read(&overflow_count))
		seq_printf(m, "Overflow: %d entries\n", atomic_read(&overflow_count));
	for (unsigned long i = 0; i < nr_entries; i++) {
		tstat_entry *entry = entries + i;
		if (entry->timer_flag & TIMER_STATS_FLAG_DEFERRABLE)
			seq_printf(m, "%4luD, %5d %-16s ", entry->count, entry->pid, entry->comm);
		else
			seq_printf(m, " %4lu, %5d %-16s ", entry->count, entry->pid, entry->comm);
		print_name_offset(m, entry->start_func);
		seq_puts(m, " (");
		print_name_offset(m, entry->expire_func);
		seq_puts(m, ")\n");
		events += (long)entry->count;
	}
	ms += period.tv_sec * 1000;
	if (!ms)
		ms = 1;
	// 1234 events over 2.500 s give 1234000 / 2500 = 493 and 493600 % 1000 = 600, printed as
	// 493.600. Under one full second only the total appears.
	if (events && period.tv_sec)
		seq_printf(m, "%ld total events, %ld.%03ld events/sec\n", events, events * 1000 / ms,
			   (events * 1000000 / ms) % 1000);
	else
		seq_printf(m, "%ld total events\n", events);
	mutex_unlock(&show_mutex);
	return 0;
}

// No update of the previous collection may still be running.
static void sync_access(void)
{
	unsigned long flags;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		spin_lock_irqsave(&tstats_lookup_lock[cpu], flags);
		spin_unlock_irqrestore(&tstats_lookup_lock[cpu], flags);
	}
}

static ssize_t tstats_write(file *, const char *buf, size_t count, loff_t *offs)
{
	char ctl[2];

	// Exactly two bytes at offset zero: the digit and one more that isn't looked at, such as a
	// newline.
	if (count != 2 || *offs)
		return -EINVAL;
	if (copy_from_user(ctl, buf, count))
		return -EFAULT;
	ssize_t ret = (ssize_t)count;
	mutex_lock(&show_mutex);
	switch (ctl[0]) {
	case '0':
		if (timer_stats_active) {
			timer_stats_active = 0;
			time_stop = ktime_get();
			sync_access();
		}
		break;
	// Writing 1 during a running collection keeps its records and still reports success.
	case '1':
		if (!timer_stats_active) {
			reset_entries();
			time_start = ktime_get();
			// The emptied table and the start time must be visible before the flag that lets
			// updates in.
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			timer_stats_active = 1;
		}
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&show_mutex);
	return ret;
}

static int tstats_open(inode *, file *filp) { return single_open(filp, tstats_show, nullptr); }

static constinit const file_operations tstats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = tstats_write,
	.open = tstats_open,
	.release = single_release,
};

extern "C" void __init init_timer_stats(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		spin_lock_init(&tstats_lookup_lock[cpu]);
}

static int __init init_tstats_procfs(void)
{
	if (!proc_create("timer_stats", 0644, nullptr, &tstats_fops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_tstats_procfs);
