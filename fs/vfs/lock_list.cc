// The lock-list algorithms on one inode's list: POSIX conflicts, merging
// and splitting, deadlock detection, whole-file locks, blocking and waking.
// Callers hold the big kernel lock.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/file_lock.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"

extern "C" {
// locks_insert_lock puts each lock it files on this list through fl_link, at the head, so a walk
// meets the newest first. It spans all inodes; the per-inode order is kept separately by the
// fl_next chain.
list_head file_lock_list = LIST_HEAD_INIT(file_lock_list);
// POSIX requests that wait for another lock, also linked through fl_link. A record can therefore
// be on only one of the two lists, which holds because a granted request is filed as a copy or
// merged into a held lock.
list_head blocked_list = LIST_HEAD_INIT(blocked_list);
// The locker's thread-group pid, referenced (fs/vfs/locks.cc).
struct pid *locks_owner_pid(void);
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
}

namespace {

kmem_cache *filelock_cache;

// At most this many wait-for steps are followed looking for a cycle.
constexpr int MAX_DEADLK_ITERATIONS = 10;

// The lock manager's callback decides when fl1 has one, and then fl2 must carry the same
// operations table, so the callback never meets a record of another kind. Without a callback the
// owner pointers are compared.
bool posix_same_owner(file_lock *fl1, file_lock *fl2)
{
	if (fl1->fl_lmops && fl1->fl_lmops->fl_compare_owner)
		return fl2->fl_lmops == fl1->fl_lmops && fl1->fl_lmops->fl_compare_owner(fl1, fl2);
	return fl1->fl_owner == fl2->fl_owner;
}

// Both ends are inclusive: 0-9 and 9-20 overlap, 0-9 and 10-20 do not.
bool locks_overlap(const file_lock *a, const file_lock *b)
{
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool locks_conflict(const file_lock *a, const file_lock *b)
{
	return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

// The open file is the owner here, so a file never conflicts with its own lock. Ranges are not
// compared, because these locks cover the whole file.
bool flock_locks_conflict(file_lock *caller, file_lock *sys)
{
	if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file)
		return false;
	if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
		return false;
	return locks_conflict(caller, sys);
}

// The lock the owner of block_fl waits on, if it waits.
file_lock *what_owner_is_waiting_for(file_lock *block_fl)
{
	file_lock *fl;
	// The fl_next of a blocked request points to its blocker, not to a next lock in a chain.
	list_for_each_entry(fl, &blocked_list, fl_link) {
		if (posix_same_owner(fl, block_fl))
			return fl->fl_next;
	}
	return nullptr;
}

// Follows the chain from the blocker's owner to the lock that owner waits on, and so on. If A asks
// for B's lock, B waits on C's and C waits on A's, the first step yields C's lock and the second
// yields A's, which closes the cycle.
bool posix_locks_deadlock(file_lock *caller_fl, file_lock *block_fl)
{
	int i = 0;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		// A cycle that leaves the caller out would keep this loop going for ever. Giving up counts
		// as no deadlock, so the request is then queued.
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller_fl, block_fl))
			return true;
	}
	return false;
}

// Both removals leave the links pointing at themselves, so a second call, or a call for a waiter
// that was never queued, does nothing. Clearing fl_next is what sleepers test for.
void __locks_delete_block(file_lock *waiter)
{
	list_del_init(&waiter->fl_block);
	list_del_init(&waiter->fl_link);
	waiter->fl_next = nullptr;
}

} // namespace

// The conflict report: no file and no callbacks, so nothing to release
// later and no file of the caller's passed off as the holder's.
extern "C" void __locks_copy_lock(file_lock *dst, const file_lock *src)
{
	// The list links, wait queue, fl_nspid and fl_fasync are left alone, so dst keeps its own.
	dst->fl_owner = src->fl_owner;
	dst->fl_pid = src->fl_pid;
	dst->fl_flags = src->fl_flags;
	dst->fl_type = src->fl_type;
	dst->fl_start = src->fl_start;
	dst->fl_end = src->fl_end;
	dst->fl_file = nullptr;
	dst->fl_ops = nullptr;
	dst->fl_lmops = nullptr;
}

// Overwrites the tables in dst without releasing them, so dst must hold no private state on entry.
extern "C" void locks_copy_private(file_lock *dst, file_lock *src)
{
	if (src->fl_ops && src->fl_ops->fl_copy_lock)
		src->fl_ops->fl_copy_lock(dst, src);
	dst->fl_ops = src->fl_ops;
	if (src->fl_lmops && src->fl_lmops->fl_copy_lock)
		src->fl_lmops->fl_copy_lock(dst, src);
	dst->fl_lmops = src->fl_lmops;
}
EXPORT_SYMBOL(locks_copy_private);

extern "C" {

void filelock_init(void)
{
	if (!filelock_cache)
		filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
}

void locks_init_lock(file_lock *fl)
{
	// Zeroing gives a null fl_next, no callbacks and a range starting at 0. The list heads must
	// then point at themselves, or list_empty and list_del_init would follow null pointers.
	memset(fl, 0, sizeof(*fl));
	INIT_LIST_HEAD(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_block);
	init_waitqueue_head(&fl->fl_wait);
}
EXPORT_SYMBOL(locks_init_lock);

file_lock *locks_alloc_lock(void)
{
	file_lock *fl = (file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
	if (fl)
		locks_init_lock(fl);
	return fl;
}
EXPORT_SYMBOL(locks_alloc_lock);

// Each table pointer is cleared after its callback has run, so a repeated call releases nothing
// twice.
void locks_release_private(file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->fl_release_private)
			fl->fl_lmops->fl_release_private(fl);
		fl->fl_lmops = nullptr;
	}
}
EXPORT_SYMBOL(locks_release_private);

void locks_free_lock(file_lock *fl)
{
	// A record that still has sleepers, blocked requests or a place on a list would leave them
	// pointing into freed memory.
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_block));
	BUG_ON(!list_empty(&fl->fl_link));
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}
EXPORT_SYMBOL(locks_free_lock);

void locks_copy_lock(file_lock *dst, file_lock *src)
{
	// The old private state goes first, while its tables are still there to release it. The plain
	// copy then clears the file and both tables, so those can only be filled in after it.
	locks_release_private(dst);
	__locks_copy_lock(dst, src);
	dst->fl_file = src->fl_file;
	locks_copy_private(dst, src);
}
EXPORT_SYMBOL(locks_copy_lock);

static int posix_locks_conflict(file_lock *caller, file_lock *sys)
{
	// An owner never conflicts with its own locks; that is what lets it convert or extend them.
	if (!IS_POSIX(sys) || posix_same_owner(caller, sys))
		return 0;
	if (!locks_overlap(caller, sys))
		return 0;
	return locks_conflict(caller, sys);
}

void locks_delete_block(file_lock *waiter)
{
	// Callers that have just slept do not hold the kernel lock, others already do; the lock nests,
	// so both may call this.
	lock_kernel();
	__locks_delete_block(waiter);
	unlock_kernel();
}
EXPORT_SYMBOL(locks_delete_block);

void locks_insert_block(file_lock *blocker, file_lock *waiter)
{
	BUG_ON(!list_empty(&waiter->fl_block));
	// In the blocker fl_block is the head of a list, in the waiter a node on it. Adding at the
	// tail wakes waiters in the order they came.
	list_add_tail(&waiter->fl_block, &blocker->fl_block);
	waiter->fl_next = blocker;
	// Only waits on POSIX locks take part in deadlock detection, so flock and lease waiters stay
	// off blocked_list.
	if (IS_POSIX(blocker))
		list_add(&waiter->fl_link, &blocked_list);
}

void locks_wake_up_blocks(file_lock *blocker)
{
	while (!list_empty(&blocker->fl_block)) {
		file_lock *waiter = list_first_entry(&blocker->fl_block, file_lock, fl_block);
		// Unlinking comes before the wake-up, so the sleeper finds fl_next null when it tests its
		// condition. It also shortens the list, which ends the loop.
		__locks_delete_block(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->fl_notify)
			waiter->fl_lmops->fl_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
	}
}

void locks_insert_lock(file_lock **pos, file_lock *fl)
{
	list_add(&fl->fl_link, &file_lock_list);
	// Takes a pid reference that locks_delete_lock drops.
	fl->fl_nspid = locks_owner_pid();
	fl->fl_next = *pos;
	*pos = fl;
}

// Unlinks and frees the lock that *thisfl_p names. Afterwards *thisfl_p names the following lock,
// so a loop must go on without advancing its pointer.
void locks_delete_lock(file_lock **thisfl_p)
{
	file_lock *fl = *thisfl_p;
	*thisfl_p = fl->fl_next;
	fl->fl_next = nullptr;
	list_del_init(&fl->fl_link);
	if (fl->fl_fasync) {
		(void)fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", (void *)fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
	}
	if (fl->fl_nspid) {
		put_pid(fl->fl_nspid);
		fl->fl_nspid = nullptr;
	}
	// Waiters have to leave before the record is freed, as locks_free_lock insists on an empty
	// fl_block.
	locks_wake_up_blocks(fl);
	locks_free_lock(fl);
}

// The result points into the live list, so it is good only while the caller keeps the kernel lock.
file_lock *posix_test_list(file_lock *head, file_lock *fl)
{
	for (file_lock *cfl = head; cfl; cfl = cfl->fl_next) {
		if (!IS_POSIX(cfl))
			continue;
		if (posix_locks_conflict(fl, cfl))
			return cfl;
	}
	return nullptr;
}

// Returns 0 when done, or FILE_LOCK_DEFERRED after queueing the request itself on the blocker; the
// caller then waits and calls again. A merge may widen the caller's request.
int posix_lock_list(file_lock **head, file_lock *request, file_lock *conflock)
{
	file_lock *fl;
	file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	file_lock *left = nullptr, *right = nullptr;
	file_lock **before;
	int error;
	bool added = false;

	// Spare records come before the walk: the walk must not sleep.
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		// Two spares cover the worst case: write-locking 40-59 inside a read lock on 0-99 needs
		// one record for the request and one for the part to its left. Unlocking the whole range
		// never splits, so it needs no memory. Failure is only checked where a spare is used.
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

	if (request->fl_type != F_UNLCK) {
		for (before = head; (fl = *before) != nullptr; before = &fl->fl_next) {
			if (!IS_POSIX(fl))
				continue;
			if (!posix_locks_conflict(request, fl))
				continue;
			if (conflock)
				__locks_copy_lock(conflock, fl);
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			// Checked before queueing, since a request that closes a cycle would never be woken.
			if (posix_locks_deadlock(request, fl))
				goto out;
			error = FILE_LOCK_DEFERRED;
			locks_insert_block(fl, request);
			goto out;
		}
	}

	error = 0;
	if (request->fl_flags & FL_ACCESS)
		goto out;

	// The owner's locks are consecutive and sorted by start.
	before = head;
	// If the owner has no lock yet, this ends at the tail, so a new owner's group goes behind
	// everything else.
	while ((fl = *before) && (!IS_POSIX(fl) || !posix_same_owner(request, fl)))
		before = &fl->fl_next;

	while ((fl = *before) && posix_same_owner(request, fl)) {
		if (request->fl_type == fl->fl_type) {
			// Adjacent or overlapping locks of one type coalesce.
			if (fl->fl_end < request->fl_start - 1)
				goto next_lock;
			// Subtracting from the start avoids adding 1 to a request that ends at OFFSET_MAX.
			if (fl->fl_start - 1 > request->fl_end)
				break;
			// Both records grow to the union: held 0-9 and request 5-19 both become 0-19.
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			// The request is by now an earlier record in the list and has absorbed this one.
			if (added) {
				locks_delete_lock(before);
				continue;
			}
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start)
				goto next_lock;
			if (fl->fl_start > request->fl_end)
				break;
			// An unlock has nothing to insert; the flag notes that it met a lock.
			if (request->fl_type == F_UNLCK)
				added = true;
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				// Wholly inside the request: replace it.
				if (added) {
					locks_delete_lock(before);
					continue;
				}
				// The record is turned into the request in place, which needs no spare. Its
				// waiters must look again, as the new type may no longer conflict with them.
				locks_wake_up_blocks(fl);
				fl->fl_start = request->fl_start;
				fl->fl_end = request->fl_end;
				fl->fl_type = request->fl_type;
				locks_release_private(fl);
				locks_copy_private(fl, request);
				request = fl;
				added = true;
			}
		}
	next_lock:
		before = &fl->fl_next;
	}

	error = -ENOLCK;
	// In a split the covering lock is the only one the request touches, so nothing has been
	// changed yet and failing here leaves the list as it was.
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		if (request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_insert_lock(before, new_fl);
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			// The request splits one lock: the spare becomes the left part.
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			// Goes in at the same link as the new lock did, hence ahead of it, and the order by
			// start holds: left part, request, right part.
			locks_insert_lock(before, left);
		}
		// Unlocking 40-59 of 0-99 leaves 60-99 here and 0-39 below. Waiters are woken because the
		// bytes they want may now be free.
		right->fl_start = request->fl_end + 1;
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(left);
	}
out:
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	return error;
}

// Whole-file locks sit ahead of the POSIX locks in the list, so both walks stop at the first POSIX
// lock.
int flock_lock_list(file_lock **head, file_lock *request)
{
	file_lock *new_fl = nullptr;
	file_lock **before;
	file_lock *fl;
	int error = 0;
	bool found = false;

	if (request->fl_flags & FL_ACCESS)
		goto find_conflict;
	if (request->fl_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}
	for (before = head; (fl = *before) != nullptr; before = &fl->fl_next) {
		if (IS_POSIX(fl))
			break;
		if (IS_LEASE(fl))
			continue;
		if (request->fl_file != fl->fl_file)
			continue;
		// The file already holds this type: nothing changes and the result is 0.
		if (request->fl_type == fl->fl_type)
			goto out;
		found = true;
		// A conversion drops the old lock before it looks for conflicts, so after -EAGAIN the file
		// holds neither.
		locks_delete_lock(before);
		break;
	}
	if (request->fl_type == F_UNLCK) {
		if ((request->fl_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}
	// A converted lock was dropped: let waiters for it run first.
	if (found)
		cond_resched();

find_conflict:
	// Starts from the head again, as other tasks may have changed the list during the reschedule.
	for (before = head; (fl = *before) != nullptr; before = &fl->fl_next) {
		if (IS_POSIX(fl))
			break;
		if (IS_LEASE(fl))
			continue;
		if (!flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->fl_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		locks_insert_block(fl, request);
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	// The walk stopped at the first POSIX lock or at the end; inserting there keeps flock locks
	// ahead of POSIX ones.
	locks_insert_lock(before, new_fl);
	new_fl = nullptr;
	error = 0;
out:
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

} // extern "C"
