// Readiness waits: the poll table registered with every polled file, and
// select, pselect6, poll and ppoll with their time-outs and restarts.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/hrtimer.h"
#include "vorix/jiffies.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "fs/vfs/file_internal.h"

// Puts the calling task to sleep until a polled file is ready, a time-out passes or a signal
// arrives. The system calls turn a time-out into an absolute monotonic end, copy the descriptor
// sets in and loop in do_select or do_poll. The first scan hands a poll table to the files, which
// queue entries on their wait queues through it. A wake runs pollwake, which marks the shared
// poll_wqueues as triggered, and poll_schedule_timeout sleeps only if that mark is clear. Each
// wait runs poll_initwait first and poll_freewait last, because the queued entries live in the
// waiter's own poll_wqueues or in pages chained to it.
struct poll_table_page {
	poll_table_page *next;
	poll_table_entry *entry;
	poll_table_entry entries[];
};

namespace {

// POLLHUP makes a descriptor ready for reading but not for writing, while POLLERR satisfies both
// sets.
constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;
constexpr long MAX_SLACK_NS = 100 * NSEC_PER_MSEC;
// Tested against the task's personality: when set, the unused time is not written back to the
// caller.
constexpr unsigned STICKY_TIMEOUTS = 0x4000000;

// An entry that ends exactly on the page boundary still fits.
bool page_full(const poll_table_page *p)
{
	return (char *)(p->entry + 1) > (char *)p + PAGE_SIZE;
}

// Called from the wait queue. A key with none of the events this entry asked for returns 0 and
// leaves the poller asleep; a null key says nothing about events, so it wakes the poller.
int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	poll_table_entry *entry = container_of(wait, poll_table_entry, wait);
	if (key && !((unsigned long)key & entry->key))
		return 0;
	poll_wqueues *pwq = (poll_wqueues *)wait->private_;
	// What the waker wrote before this point must become visible before triggered does, or the
	// poller could see the mark and still read old file state.
	smp_wmb();
	pwq->triggered = 1;
	// The queued entry's private_ holds the poll_wqueues, but default_wake_function expects a task
	// there, so a temporary entry carries the task.
	wait_queue_t dummy;
	dummy.private_ = pwq->polling_task;
	return default_wake_function(&dummy, mode, sync, key);
}

// Uses up the inline entries first, then slots from chained pages with the newest page at the
// head. A failed allocation is left in p->error for the scan loops to find, because the
// registration call returns void.
poll_table_entry *poll_get_entry(poll_wqueues *p)
{
	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	poll_table_page *table = p->table;
	if (!table || page_full(table)) {
		poll_table_page *new_table = (poll_table_page *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		// A page is chained only when a slot is about to be taken from it, so each chained page
		// has at least one used entry. The do-while in poll_freewait relies on that.
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

void pollwait_common(file *filp, wait_queue_head_t *wait_address, poll_table *pt, bool exclusive)
{
	poll_wqueues *pwq = container_of(pt, poll_wqueues, pt);
	poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	// The entry needs its own reference, since the scan gives up its hold with fput_light before
	// the task sleeps.
	get_file(filp);
	entry->filp = filp;
	entry->wait_address = wait_address;
	// Copied now, because the scan overwrites pt->key for the next descriptor.
	entry->key = pt->key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_ = pwq;
	if (exclusive)
		add_wait_queue_exclusive(wait_address, &entry->wait);
	else
		add_wait_queue(wait_address, &entry->wait);
}

void __pollwait(file *filp, wait_queue_head_t *wait_address, poll_table *pt)
{
	pollwait_common(filp, wait_address, pt, false);
}

void __pollwait_exclusive(file *filp, wait_queue_head_t *wait_address, poll_table *pt)
{
	pollwait_common(filp, wait_address, pt, true);
}

// Leaves the queue before dropping the reference, as the queue may go away with the file.
void free_poll_entry(poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

timespec mono_now()
{
	timespec ts;
	ktime_get_ts(&ts);
	return ts;
}

bool is_zero(const timespec *t) { return t->tv_sec == 0 && t->tv_nsec == 0; }

// How late a poll or select may wake: a share of the time left (more for
// niced tasks), at most 100 ms, never below the task's own slack; none for
// real-time tasks.
static unsigned long estimate_accuracy(const timespec *end)
{
	if (rt_task(current))
		return 0;
	timespec r = timespec_sub(*end, mono_now());
	// With 10 s left, the share is 10 * 1,000,000 ns = 10 ms for divisor 1000, and 10 * 5,000,000
	// ns = 50 ms for 200.
	long divisor = TASK_NICE(current) > 0 ? 200 : 1000;
	// Stays 0 if the end has already passed, so the task's own slack is returned.
	unsigned long slack = 0;
	if (r.tv_sec >= 0) {
		// Checking the seconds first keeps the product below from overflowing. The cap applies
		// above 100 s for divisor 1000 and above 20 s for 200.
		if (r.tv_sec > 100000000L / (NSEC_PER_SEC / divisor))
			slack = 100000000UL;
		else
			slack = (unsigned long)(r.tv_nsec / divisor + r.tv_sec * (NSEC_PER_SEC / divisor));
		if (slack > 100000000UL)
			slack = 100000000UL;
	}
	return slack < current->timer_slack_ns ? (unsigned long)current->timer_slack_ns : slack;
}

// The absolute monotonic expiry of end, or null for no limit.
static ktime_t *poll_expiry(const timespec *end, ktime_t *store)
{
	// A signed 64-bit count of nanoseconds ends near 9223372036.85 s, so an end beyond this bound
	// is treated as no limit instead of overflowing.
	if (!end || end->tv_sec > 9223372035L)
		return nullptr;
	*store = timespec_to_ktime(*end);
	return store;
}

// Stores the result in revents and returns the same mask, so nonzero means ready. A negative fd is
// skipped with revents 0, while a number with no open file yields POLLNVAL and counts as ready.
unsigned do_pollfd(pollfd *pfd, poll_table *pwait)
{
	unsigned mask = 0;
	int fd = pfd->fd;
	if (fd >= 0) {
		int fput_needed;
		file *f = fget_light((unsigned)fd, &fput_needed);
		mask = POLLNVAL;
		if (f) {
			mask = DEFAULT_POLLMASK;
			if (f->f_op && f->f_op->poll) {
				// The key must be set before the poll call, which may register an entry that
				// copies it.
				if (pwait)
					pwait->key = (unsigned)pfd->events | POLLERR | POLLHUP;
				mask = f->f_op->poll(f, pwait);
			}
			// Errors and hang-ups are reported even if the caller did not ask for them.
			mask &= (unsigned)pfd->events | POLLERR | POLLHUP;
			fput_light(f, fput_needed);
		}
	}
	pfd->revents = (short)mask;
	return mask;
}

struct poll_list {
	poll_list *next;
	int len;
	pollfd entries[];
};

// With an 8-byte pollfd and a 16-byte header, a 4096-byte page holds 510 records and the 256-byte
// stack buffer holds 30.
constexpr int POLLFD_PER_PAGE = (int)((PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd));
constexpr int N_STACK_PPS = (int)((256 - sizeof(poll_list)) / sizeof(pollfd));

// Returns the number of ready descriptors, 0 on time-out or a negative code. Ready descriptors win
// over a pending signal, and a signal wins over a failed registration.
int do_poll(poll_list *list, poll_wqueues *wait, timespec *end)
{
	poll_table *pt = &wait->pt;
	int timed_out = 0, count = 0;
	// A zero time-out means a single scan with no registration and no sleep.
	if (end && is_zero(end)) {
		pt = nullptr;
		timed_out = 1;
	}
	ktime_t expire_store, *expires = nullptr;
	unsigned long slack = end && !timed_out ? estimate_accuracy(end) : 0;
	for (;;) {
		for (poll_list *walk = list; walk; walk = walk->next) {
			for (int i = 0; i < walk->len; i++) {
				if (do_pollfd(&walk->entries[i], pt)) {
					count++;
					// With one descriptor ready the call will not sleep, so the rest need no queue
					// entries.
					pt = nullptr;
				}
			}
		}
		// Entries stay queued across sleeps, so later scans must not register them again.
		pt = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || timed_out)
			break;
		if (!expires)
			expires = poll_expiry(end, &expire_store);
		// 0 means the timer expired. The loop still scans once more, so an event that came in
		// together with the expiry is reported.
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, expires, slack))
			timed_out = 1;
	}
	return count;
}

// Zero is kept as 0/0, the mark for "do not wait" that is_zero tests later. Other values become an
// absolute end, so repeated sleeps do not lengthen the wait.
int poll_select_set_timeout(timespec *to, long sec, long nsec)
{
	if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
		return -EINVAL;
	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		timespec rel = {sec, nsec};
		*to = timespec_add_safe(mono_now(), rel);
	}
	return 0;
}

// Writes the time left back in the form the caller used. A null p returns before end_time is read,
// so callers may then pass it unset.
int poll_select_copy_remaining(timespec *end_time, void *p, bool timeval_form, int ret)
{
	if (!p)
		return ret;
	if (current->personality & STICKY_TIMEOUTS)
		goto sticky;
	if (is_zero(end_time))
		return ret;
	{
		timespec rts = timespec_sub(*end_time, mono_now());
		if (rts.tv_sec < 0)
			rts.tv_sec = rts.tv_nsec = 0;
		if (timeval_form) {
			timeval rtv = {rts.tv_sec, rts.tv_nsec / 1000};
			if (!copy_to_user(p, &rtv, sizeof(rtv)))
				return ret;
		} else if (!copy_to_user(p, &rts, sizeof(rts))) {
			return ret;
		}
	}
// The user's time-out was not updated, so a restart would wait the full period again; the restart
// code therefore becomes -EINTR.
sticky:
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

// The highest requested descriptor + 1; -EBADF when one is not open.
int max_select_fd(unsigned long n, const unsigned long *in, const unsigned long *out, const unsigned long *ex)
{
	// The caller holds rcu_read_lock, which keeps the table from being freed during the walk.
	const unsigned long *open_fds = files_fdtable(current_files())->open_fds;
	unsigned long words = (n + 63) / 64;
	int max = 0;
	for (unsigned long i = 0; i < words; i++) {
		unsigned long set = in[i] | out[i] | ex[i];
		// Bits at or above n are ignored: n = 70 gives 2 words, and only bits 0 to 5 of the second
		// survive.
		if (i == words - 1 && n % 64)
			set &= ~(~0UL << (n % 64));
		if (!set)
			continue;
		if (set & ~open_fds[i])
			return -EBADF;
		// For bit 5 of word 1 there are 58 leading zeros, so max = 64 + 64 - 58 = 70, which is
		// descriptor 69 plus one.
		max = (int)(i * 64 + 64 - (unsigned long)__builtin_clzl(set));
	}
	return max;
}

// fds[0] to fds[2] are the requested read, write and exception sets, fds[3] to fds[5] the results.
// The caller must zero the results, since only words with a ready bit are written. A descriptor
// ready in two sets counts twice, and 0 stands for a time-out or a signal alike.
int do_select(int n, unsigned long *fds[6], timespec *end)
{
	poll_wqueues table;
	rcu_read_lock();
	int retval = max_select_fd((unsigned long)n, fds[0], fds[1], fds[2]);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;
	poll_initwait(&table);
	poll_table *wait = &table.pt;
	int timed_out = 0;
	if (end && is_zero(end)) {
		wait = nullptr;
		timed_out = 1;
	}
	ktime_t expire_store, *expires = nullptr;
	unsigned long slack = end && !timed_out ? estimate_accuracy(end) : 0;
	retval = 0;
	for (;;) {
		for (int i = 0; i < n;) {
			unsigned long in = fds[0][i / 64], out = fds[1][i / 64], ex = fds[2][i / 64];
			unsigned long all_bits = in | out | ex;
			if (!all_bits) {
				// i is a multiple of 64 here, so a word without requests is skipped whole.
				i += 64;
				continue;
			}
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			for (unsigned long bit = 1; bit && i < n; bit <<= 1, i++) {
				if (!(bit & all_bits))
					continue;
				int fput_needed;
				file *f = fget_light((unsigned)i, &fput_needed);
				// A descriptor closed since max_select_fd checked it is passed over.
				if (!f)
					continue;
				unsigned mask = DEFAULT_POLLMASK;
				if (f->f_op && f->f_op->poll) {
					if (wait)
						wait->key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) |
							    ((out & bit) ? POLLOUT_SET : 0);
					mask = f->f_op->poll(f, wait);
				}
				fput_light(f, fput_needed);
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait = nullptr;
				}
			}
			// i is already past the last bit scanned: after word 0 it is 64, and (64 - 1) / 64
			// gives 0.
			unsigned w = (unsigned)((i - 1) / 64);
			if (res_in)
				fds[3][w] = res_in;
			if (res_out)
				fds[4][w] = res_out;
			if (res_ex)
				fds[5][w] = res_ex;
			cond_resched();
		}
		wait = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		if (!expires)
			expires = poll_expiry(end, &expire_store);
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, expires, slack))
			timed_out = 1;
	}
	poll_freewait(&table);
	return retval;
}

int core_sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timespec *end)
{
	long stack_fds[256 / sizeof(long)];
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	int max_fds = (int)files_fdtable(current_files())->max_fds;
	rcu_read_unlock();
	// No open descriptor lies at or above max_fds, so cutting n loses nothing and bounds the
	// allocation.
	if (n > max_fds)
		n = max_fds;
	size_t size = ((size_t)(n + 63) / 64) * sizeof(long);
	char *bits = (char *)stack_fds;
	// Six equal bitmaps share one buffer. The stack allows 42 bytes for each, so n = 320 (40
	// bytes) fits, while n = 321 (48 bytes) is allocated.
	if (size > sizeof(stack_fds) / 6) {
		bits = (char *)kmalloc(6 * size, GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	unsigned long *fds[6];
	for (int k = 0; k < 6; k++)
		fds[k] = (unsigned long *)(bits + k * size);
	int ret = -EFAULT;
	unsigned long *user[3] = {inp, outp, exp};
	for (int k = 0; k < 3; k++) {
		if (user[k]) {
			if (copy_from_user(fds[k], user[k], size))
				goto out;
		} else {
			memset(fds[k], 0, size);
		}
	}
	for (int k = 3; k < 6; k++)
		memset(fds[k], 0, size);
	ret = do_select(n, fds, end);
	if (ret < 0)
		goto out;
	if (!ret) {
		// The user's sets have not been written yet, so a restarted call reads the same input
		// again.
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	for (int k = 0; k < 3; k++)
		if (user[k] && copy_to_user(user[k], fds[k + 3], size))
			ret = -EFAULT;
out:
	if (bits != (char *)stack_fds)
		kfree(bits);
	return ret;
}

// Keeps the first records on the stack and the rest in allocated chunks, and writes back only
// revents. With nfds 0 the list is one empty chunk and the call just waits.
int do_sys_poll(pollfd *ufds, unsigned int nfds, timespec *end)
{
	long stack_pps[256 / sizeof(long)];
	poll_list *const head = (poll_list *)stack_pps;
	poll_list *walk = head;
	unsigned long todo = nfds;
	if (nfds > current_nofile_limit())
		return -EINVAL;
	int len = (int)(nfds < (unsigned)N_STACK_PPS ? nfds : (unsigned)N_STACK_PPS);
	int err;
	for (;;) {
		// Ending the chain before anything can fail lets the loop at out_fds free whatever has
		// been linked so far.
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(pollfd) * (unsigned)walk->len)) {
			err = -EFAULT;
			goto out_fds;
		}
		todo -= (unsigned long)walk->len;
		if (!todo)
			break;
		len = (int)(todo < (unsigned long)POLLFD_PER_PAGE ? todo : (unsigned long)POLLFD_PER_PAGE);
		walk = walk->next = (poll_list *)kmalloc(sizeof(poll_list) + sizeof(pollfd) * (unsigned)len, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}
	{
		poll_wqueues table;
		poll_initwait(&table);
		int fdcount = do_poll(head, &table, end);
		poll_freewait(&table);
		for (walk = head; walk; walk = walk->next) {
			pollfd *fds = walk->entries;
			for (int j = 0; j < walk->len; j++, ufds++)
				if (put_user(fds[j].revents, &ufds->revents))
					goto out_fds_efault;
		}
		err = fdcount;
		goto out_fds;
	}
out_fds_efault:
	err = -EFAULT;
out_fds:
	walk = head->next;
	while (walk) {
		poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

long do_restart_poll(restart_block *restart)
{
	pollfd *ufds = (pollfd *)restart->arg0;
	unsigned nfds = (unsigned)restart->arg1;
	timespec end_time, *to = nullptr;
	// All ones in arg3 marks a wait without limit, as no valid nanosecond part has that value.
	// Otherwise the saved end is absolute, so time already spent still counts.
	if (restart->arg3 != ~0UL) {
		end_time.tv_sec = (long)restart->arg2;
		end_time.tv_nsec = (long)restart->arg3;
		to = &end_time;
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		restart->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

// The signal mask of pselect6 and ppoll: installed for the call, and kept
// for restoration after the handler when the call is interrupted.
int install_sigmask(const sigset_t *umask, size_t sigsetsize, sigset_t *saved)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t ksigmask;
	if (copy_from_user(&ksigmask, umask, sizeof(ksigmask)))
		return -EFAULT;
	// SIGKILL and SIGSTOP cannot be blocked, so they are dropped from the mask.
	sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	(void)sigprocmask(SIG_SETMASK, &ksigmask, saved);
	return 0;
}

void finish_sigmask(long ret, sigset_t *saved)
{
	if (ret == -ERESTARTNOHAND) {
		current->saved_sigmask = *saved;
		current_thread_info()->status |= THS_RESTORE_SIGMASK;
		// The way out must pass the signal path, which puts the old
		// mask back, even if the signal is no longer pending then.
		set_tsk_thread_flag(current, THR_SIGPENDING);
	} else {
		(void)sigprocmask(SIG_SETMASK, saved, nullptr);
	}
}

} // namespace

extern "C" {

// Must be run by the task that will sleep, since pollwake wakes the task recorded here.
void poll_initwait(poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}
EXPORT_SYMBOL(poll_initwait);

// Makes later registrations through p exclusive and leaves queued entries as they are. A null p,
// passed when nothing is to be registered, is ignored.
void poll_wait_set_exclusive(poll_table *p)
{
	if (p)
		init_poll_funcptr(p, __pollwait_exclusive);
}
EXPORT_SYMBOL(poll_wait_set_exclusive);

void poll_freewait(poll_wqueues *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	poll_table_page *p = pwq->table;
	while (p) {
		// p->entry is the next free slot, so the walk starts one below it.
		poll_table_entry *entry = p->entry;
		do {
			entry--;
			free_poll_entry(entry);
		} while (entry > p->entries);
		poll_table_page *old = p;
		p = p->next;
		kfree(old);
	}
}

// Returns 0 only when the timer expired. -EINTR covers both a wake and a skipped sleep, so callers
// rescan to learn what happened.
int poll_schedule_timeout(poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;
	// The state is set before triggered is tested, so a pollwake that follows the test makes the
	// task runnable again and the sleep ends at once.
	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	smp_mb();
	pwq->triggered = 0;
	return rc;
}
EXPORT_SYMBOL(poll_schedule_timeout);

long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timeval *tvp)
{
	timespec end_time, *to = nullptr;
	if (tvp) {
		timeval tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		// Surplus microseconds are carried over: 1 s and 2,500,000 us become 3 s and 500,000,000
		// ns.
		if (poll_select_set_timeout(to, tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	int ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_copy_remaining(&end_time, tvp, true, ret);
}

long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timespec *tsp, void *sig)
{
	timespec end_time, *to = nullptr;
	if (tsp) {
		timespec ts;
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	sigset_t *up = nullptr;
	size_t sigsetsize = 0;
	if (sig) {
		// The last argument points to a pair, mask pointer and size; a null mask pointer leaves
		// the signal mask alone.
		struct {
			sigset_t *p;
			size_t size;
		} data;
		if (copy_from_user(&data, sig, sizeof(data)))
			return -EFAULT;
		up = data.p;
		sigsetsize = data.size;
	}
	sigset_t saved;
	if (up) {
		int err = install_sigmask(up, sigsetsize, &saved);
		if (err)
			return err;
	}
	long ret = core_sys_select(n, inp, outp, exp, to);
	ret = poll_select_copy_remaining(&end_time, tsp, false, (int)ret);
	if (up)
		finish_sigmask(ret, &saved);
	return ret;
}

long sys_poll(pollfd *ufds, unsigned int nfds, long timeout_msecs)
{
	timespec end_time, *to = nullptr;
	// A negative time-out leaves to null, which means no limit.
	if (timeout_msecs >= 0) {
		to = &end_time;
		(void)poll_select_set_timeout(to, timeout_msecs / 1000,
					      NSEC_PER_MSEC * (timeout_msecs % 1000));
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		restart_block *restart = &current_thread_info()->restart;
		restart->fn = do_restart_poll;
		restart->arg0 = (unsigned long)ufds;
		restart->arg1 = nfds;
		if (to) {
			restart->arg2 = (unsigned long)end_time.tv_sec;
			restart->arg3 = (unsigned long)end_time.tv_nsec;
		} else {
			restart->arg2 = 0;
			restart->arg3 = ~0UL;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

long sys_ppoll(pollfd *ufds, unsigned int nfds, timespec *tsp, const void *umask, size_t sigsetsize)
{
	const sigset_t *sigmask_p = (const sigset_t *)umask;
	timespec end_time, *to = nullptr;
	if (tsp) {
		timespec ts;
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	sigset_t saved;
	if (sigmask_p) {
		int err = install_sigmask(sigmask_p, sigsetsize, &saved);
		if (err)
			return err;
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	// Runs before the copy-back, which may turn -ERESTARTNOHAND into -EINTR and so hide from
	// finish_sigmask that the old mask must wait for the handler.
	if (sigmask_p)
		finish_sigmask(ret, &saved);
	return poll_select_copy_remaining(&end_time, tsp, false, (int)ret);
}

} // extern "C"
