// Handles and transactions: starting, stopping, extending and restarting
// handles, locking out updates, the three kinds of write access with
// frozen and committed copies, dirtying metadata and ordered data, and
// forgetting buffers.
#include "vorix/jbd.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/jiffies.h"
#include "vorix/ktime.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/writeback.h"

// Joins tasks to the journal's running transaction through handles and files the buffers they
// change on it. A task's handle sits in its journal_info; it is started with a number of block
// credits, gains access to a buffer before changing it, dirties it afterwards and is stopped,
// which may start a commit. While handles are open, t_updates counts them, and lockers wait for it
// to reach zero. A buffer still owned by the committing transaction is queued for the new one
// through b_next_transaction. Locks nest as j_state_lock over t_handle_lock, and the buffer state
// lock over j_list_lock.
extern "C" journal_handle *journal_current_handle(void) { return (journal_handle *)current->journal_info; }

namespace {

// The wait's test, read unlocked (outside the analysis, which would take
// it for a race) and rechecked under j_state_lock once it passes.
bool barrier_lifted(journal *j) __no_lock_analysis { return READ_ONCE(j->j_barrier_count) == 0; }
bool barrier_frozen(journal *j) __no_lock_analysis { return READ_ONCE(j->j_barrier_frozen); }

// The caller holds j_state_lock and has seen no running transaction. Taking the id under that lock
// keeps ids unique and in order.
void get_transaction(journal *j, transaction *t) __requires(&j->j_state_lock)
{
	t->t_journal = j;
	jbd_state_lock_held(t->t_journal);
	t->t_state = T_RUNNING;
	t->t_start_time = ktime_get();
	t->t_tid = j->j_transaction_sequence++;
	t->t_expires = jiffies + j->j_commit_interval;
	spin_lock_init(&t->t_handle_lock);
	mod_timer(&j->j_commit_timer, round_jiffies_up(t->t_expires));
	J_ASSERT(j->j_running_transaction == nullptr);
	j->j_running_transaction = t;
}

// must_attach: the handle of a restart that was refused joins anyway, so
// that it stays one its caller can go on with and stop (see
// journal_restart); the refusals of an aborted journal are skipped then.
int start_this_handle(journal *j, journal_handle *handle, bool must_attach = false)
{
	int nblocks = handle->h_buffer_credits;
	transaction *new_transaction = nullptr;
	int ret = 0;
	// A request larger than a whole transaction could not fit even an empty one and would wait
	// forever at the credit check below.
	if (nblocks > j->j_max_transaction_buffers) {
		printk("<3>JBD: %s wants too many credits (%d > %d)\n", current->comm, nblocks,
		       j->j_max_transaction_buffers);
		return -ENOSPC;
	}
alloc_transaction:
	// Allocation may sleep, so it happens before the lock, guided by an unlocked look. If the
	// running transaction is gone once the lock is held, the code comes back here; if another task
	// installed one first, the spare is freed at out.
	if (!jbd_running_snapshot(j)) {
		new_transaction = (transaction *)kzalloc(sizeof(*new_transaction), GFP_NOFS | __GFP_NOFAIL);
		if (!new_transaction)
			return -ENOMEM;
	}
repeat:
	spin_lock(&j->j_state_lock);
repeat_locked:
	if (!must_attach && (is_journal_aborted(j) || (j->j_errno != 0 && !(j->j_flags & JFS_ACK_ERR)))) {
		spin_unlock(&j->j_state_lock);
		ret = -EROFS;
		goto out;
	}
	// Updates are locked out or frozen. After the wait everything is checked again, since another
	// locker may have raised the count meanwhile.
	if (j->j_barrier_count) {
		spin_unlock(&j->j_state_lock);
		wait_event(j->j_wait_transaction_locked, barrier_lifted(j));
		goto repeat;
	}
	if (!j->j_running_transaction) {
		if (!new_transaction) {
			spin_unlock(&j->j_state_lock);
			goto alloc_transaction;
		}
		get_transaction(j, new_transaction);
		new_transaction = nullptr;
	}
	{
		transaction *t = j->j_running_transaction;
		jbd_state_lock_held(t->t_journal);
		if (t->t_state == T_LOCKED) {
			DEFINE_WAIT(wait);
			// The task queues itself before dropping the lock, so a wake-up between the unlock and
			// schedule() is not lost.
			prepare_to_wait(&j->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&j->j_state_lock);
			schedule();
			finish_wait(&j->j_wait_transaction_locked, &wait);
			goto repeat;
		}
		spin_lock(&t->t_handle_lock);
		// Credits are promised up front, so the transaction cannot outgrow its limit. With a limit
		// of 1024 and 1000 outstanding, a handle asking for 30 would make 1030; it starts a commit
		// and waits for a later transaction.
		if (t->t_outstanding_credits + nblocks > j->j_max_transaction_buffers) {
			DEFINE_WAIT(wait);
			prepare_to_wait(&j->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&t->t_handle_lock);
			__log_start_commit(j, t->t_tid);
			spin_unlock(&j->j_state_lock);
			schedule();
			finish_wait(&j->j_wait_transaction_locked, &wait);
			goto repeat;
		}
		// The wait for log space is entered with j_state_lock held, and the jump to repeat_locked
		// relies on holding it afterwards too. The running transaction may have changed by then,
		// so the checks start over.
		if (!must_attach && __log_space_left(j) < jbd_space_needed(j)) {
			spin_unlock(&t->t_handle_lock);
			__log_wait_for_space(j);
			goto repeat_locked;
		}
		// From here the transaction counts this handle; journal_stop or journal_restart must take
		// back both the update and the unused credits.
		handle->h_transaction = t;
		t->t_outstanding_credits += nblocks;
		t->t_updates++;
		t->t_handle_count++;
		spin_unlock(&t->t_handle_lock);
	}
	spin_unlock(&j->j_state_lock);
out:
	if (new_transaction)
		kfree(new_transaction);
	return ret;
}

journal_handle *new_handle(int nblocks)
{
	auto *handle = (journal_handle *)kmem_cache_alloc(jbd_handle_cache, GFP_NOFS);
	if (!handle)
		return nullptr;
	memset(handle, 0, sizeof(*handle));
	handle->h_buffer_credits = nblocks;
	handle->h_ref = 1;
	return handle;
}

void jbd_free_handle(journal_handle *handle) { kmem_cache_free(jbd_handle_cache, handle); }

// Makes the buffer part of the handle's transaction before its data changes. If the committing
// transaction still needs the old contents, they are first copied to b_frozen_data. With
// force_copy the copy is made even for a buffer on that transaction's BJ_Forget list.
int do_get_write_access(journal_handle *handle, journal_head *jh, int force_copy)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	char *frozen_buffer = nullptr;
	int need_copy = 0;
	int error;
	if (is_handle_aborted(handle))
		return -EROFS;
	buffer_head *bh = jh2bh(jh);
repeat:
	lock_buffer(bh);
	jbd_lock_bh_state(bh);
	// A plain dirty bit would let ordinary writeback put the block on disk ahead of its commit, so
	// it is turned into jbddirty, which the journal manages.
	if (buffer_dirty(bh)) {
		if (jh->b_transaction) {
			J_ASSERT(jh->b_transaction == t || jh->b_transaction == jbd_committing_snapshot(j));
			if (jh->b_next_transaction)
				J_ASSERT(jh->b_next_transaction == t);
			jbd_warn_dirty_buffer(bh);
		}
		clear_buffer_dirty(bh);
		set_buffer_jbddirty(bh);
	}
	unlock_buffer(bh);
	error = -EROFS;
	// Checked again because taking the buffer lock may have slept while the journal was aborted.
	if (is_handle_aborted(handle)) {
		jbd_unlock_bh_state(bh);
		goto out;
	}
	error = 0;
	if (jh->b_transaction == t || jh->b_next_transaction == t)
		goto done;
	// First access by this transaction: clearing the flag makes the first journal_dirty_metadata
	// charge a credit.
	jh->b_modified = 0;
	// The older transaction already has its own copy, so the buffer just needs queueing for this
	// one.
	if (jh->b_frozen_data) {
		J_ASSERT(jh->b_next_transaction == nullptr);
		jh->b_next_transaction = t;
		goto done;
	}
	if (jh->b_transaction && jh->b_transaction != t) {
		// On the shadow list the buffer's own data is in use for the log write, so it must not
		// change. Once it leaves that list, its whole state may differ, hence the restart from
		// repeat.
		if (jh->b_jlist == BJ_Shadow) {
			DEFINE_WAIT_BIT(wait, &bh->b_state, BH_Unshadow);
			wait_queue_head_t *wqh = bit_waitqueue(&bh->b_state, BH_Unshadow);
			jbd_unlock_bh_state(bh);
			for (;;) {
				prepare_to_wait(wqh, &wait.wait, TASK_UNINTERRUPTIBLE);
				if (jh->b_jlist != BJ_Shadow)
					break;
				schedule();
			}
			finish_wait(wqh, &wait.wait);
			goto repeat;
		}
		if (jh->b_jlist != BJ_Forget || force_copy) {
			// The allocation may sleep and the state lock cannot be held over it. The code
			// restarts with the copy buffer in hand; if the second look finds no copy is needed,
			// it is freed at out.
			if (!frozen_buffer) {
				jbd_unlock_bh_state(bh);
				frozen_buffer = (char *)jbd_alloc(bh->b_size, GFP_NOFS);
				if (!frozen_buffer) {
					printk("<0>%s: OOM for frozen_buffer\n", "do_get_write_access");
					jbd_lock_bh_state(bh);
					error = -ENOMEM;
					goto done;
				}
				goto repeat;
			}
			jh->b_frozen_data = frozen_buffer;
			frozen_buffer = nullptr;
			need_copy = 1;
		}
		jh->b_next_transaction = t;
	}
	if (!jh->b_transaction) {
		J_ASSERT(!jh->b_next_transaction);
		spin_lock(&j->j_list_lock);
		__journal_file_buffer(jh, t, BJ_Reserved);
		spin_unlock(&j->j_list_lock);
	}
done:
	// The copy is taken while the state lock is still held and before the caller gets to modify
	// the data, so it holds the old contents.
	if (need_copy) {
		if (!buffer_uptodate(bh)) {
			printk("<3>EXT3-fs unexpected failure: %s;\n", "buffer_uptodate(jh2bh(jh))");
			printk("<3>Possible IO failure.\n\n");
		}
		memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
	}
	jbd_unlock_bh_state(bh);
	// The block is in use again, so a pending revoke must be withdrawn, or recovery would skip the
	// new contents logged in this transaction.
	journal_cancel_revoke(handle, jh);
out:
	if (frozen_buffer)
		jbd_free(frozen_buffer, bh->b_size);
	return error;
}

} // namespace

// Returns a handle or an ERR_PTR, not null. A nested start on the same journal just adds a
// reference: its nblocks is ignored, so the outermost start must reserve enough for the nested
// work.
extern "C" journal_handle *journal_start(journal *j, int nblocks)
{
	if (!j)
		return ERR_PTR(-EROFS);
	journal_handle *handle = journal_current_handle();
	if (handle) {
		J_ASSERT(handle->h_transaction->t_journal == j);
		handle->h_ref++;
		return handle;
	}
	handle = new_handle(nblocks);
	if (!handle)
		return ERR_PTR(-ENOMEM);
	current->journal_info = handle;
	int err = start_this_handle(j, handle);
	if (err < 0) {
		jbd_free_handle(handle);
		current->journal_info = nullptr;
		return ERR_PTR(err);
	}
	return handle;
}

extern "C" int journal_stop(journal_handle *handle)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	task_struct *tsk = current;
	J_ASSERT(tsk->journal_info == handle);
	int err = is_handle_aborted(handle) ? -EIO : 0;
	J_ASSERT(t_updates_snapshot(t) > 0);
	// Inner stops just drop a reference; the transaction is released by the outermost one.
	if (--handle->h_ref > 0)
		return err;
	// A synchronous writer waits a little so that others can join the same commit, unless it was
	// also the last such writer. The wait is the average commit time, capped at one tick. With HZ
	// at 1000 and an average of 3 ms, a transaction 0.4 ms old gets a 1 ms sleep, and one older
	// than 1 ms none.
	if (handle->h_sync && jbd_last_sync_writer_hint(j) != tsk->pid) {
		spin_lock(&j->j_state_lock);
		j->j_last_sync_writer = tsk->pid;
		u64 commit_time = j->j_average_commit_time;
		spin_unlock(&j->j_state_lock);
		u64 limit = 1000ULL * (1000000ULL / HZ);
		if (commit_time > limit)
			commit_time = limit;
		u64 trans_time = (u64)(ktime_get() - t->t_start_time);
		if (trans_time < commit_time) {
			ktime_t expires = ktime_get() + (ktime_t)commit_time;
			set_current_state(TASK_UNINTERRUPTIBLE);
			(void)schedule_hrtimeout(&expires, HRTIMER_MODE_ABS);
		}
	}
	if (handle->h_sync)
		t->t_synchronous_commit = 1;
	tsk->journal_info = nullptr;
	spin_lock(&j->j_state_lock);
	spin_lock(&t->t_handle_lock);
	t->t_outstanding_credits -= handle->h_buffer_credits;
	t->t_updates--;
	if (!t->t_updates) {
		// Waiters for the updates join the queue under the handle lock,
		// which we hold: an empty queue has no one to wake.
		if (waitqueue_active(&j->j_wait_updates))
			wake_up(&j->j_wait_updates);
		if (j->j_barrier_count)
			wake_up(&j->j_wait_transaction_locked);
	}
	if (handle->h_sync || t->t_outstanding_credits > j->j_max_transaction_buffers ||
	    time_after_eq(jiffies, t->t_expires)) {
		// The id is copied while the locks are held: with its updates gone, the transaction may
		// commit and be freed once they are dropped.
		u32 tid = t->t_tid;
		spin_unlock(&t->t_handle_lock);
		__log_start_commit(j, tid);
		spin_unlock(&j->j_state_lock);
		// A task with PF_MEMALLOC starts the commit but does not wait for it.
		if (handle->h_sync && !(tsk->flags & PF_MEMALLOC))
			err = log_wait_commit(j, tid);
	} else {
		spin_unlock(&t->t_handle_lock);
		spin_unlock(&j->j_state_lock);
	}
	jbd_free_handle(handle);
	return err;
}

// Forces a commit by stopping an otherwise empty synchronous handle. If the task already has a
// handle open, this merely marks it synchronous, and the commit comes with the outer stop.
extern "C" int journal_force_commit(journal *j)
{
	journal_handle *handle = journal_start(j, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	handle->h_sync = 1;
	return journal_stop(handle);
}

// Returns 0 if the credits were added, 1 if the transaction has no room or no longer runs, and a
// negative error if aborted. On 1 the handle is unchanged and the caller can use journal_restart
// instead.
extern "C" int journal_extend(journal_handle *handle, int nblocks)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	if (is_handle_aborted(handle))
		return -EIO;
	spin_guard state(&j->j_state_lock);
	jbd_state_lock_held(t->t_journal);
	if (t->t_state != T_RUNNING)
		return 1;
	spin_guard handles(&t->t_handle_lock);
	// The new total must fit both limits: with 900 outstanding, a request for 50 needs 950 within
	// the transaction limit and within the free log space.
	int wanted = t->t_outstanding_credits + nblocks;
	if (wanted > j->j_max_transaction_buffers || wanted > __log_space_left(j))
		return 1;
	handle->h_buffer_credits += nblocks;
	t->t_outstanding_credits += nblocks;
	return 0;
}

// Moves the handle to a transaction with fresh credits. Changes made before and after the call may
// commit separately, so the caller must leave its data consistent first. On an aborted handle it
// does nothing and returns 0.
extern "C" int journal_restart(journal_handle *handle, int nblocks)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	if (is_handle_aborted(handle))
		return 0;
	J_ASSERT(t_updates_snapshot(t) > 0);
	J_ASSERT(journal_current_handle() == handle);
	spin_lock(&j->j_state_lock);
	spin_lock(&t->t_handle_lock);
	t->t_outstanding_credits -= handle->h_buffer_credits;
	t->t_updates--;
	if (!t->t_updates && waitqueue_active(&j->j_wait_updates))
		wake_up(&j->j_wait_updates);
	spin_unlock(&t->t_handle_lock);
	__log_start_commit(j, t->t_tid);
	spin_unlock(&j->j_state_lock);
	handle->h_buffer_credits = nblocks;
	int err = start_this_handle(j, handle);
	if (err) {
		// The handle has let go of its transaction, which may commit
		// and be freed now, but stays the task's until its stop: it
		// joins the running transaction aborted and without credits,
		// so that what the caller does with it is refused and the stop
		// finds a transaction that counts it.
		handle->h_buffer_credits = 0;
		journal_abort_handle(handle);
		(void)start_this_handle(j, handle, true);
	}
	return err;
}

// Raises the barrier count first, so no new handle gets in, and then waits for the open ones to
// stop. The caller must not have a handle open itself, or it would wait for its own update.
extern "C" void journal_lock_updates(journal *j) __acquires(&j->j_barrier)
{
	spin_lock(&j->j_state_lock);
	++j->j_barrier_count;
	for (;;) {
		transaction *t = j->j_running_transaction;
		if (!t)
			break;
		spin_lock(&t->t_handle_lock);
		if (!t->t_updates) {
			spin_unlock(&t->t_handle_lock);
			break;
		}
		DEFINE_WAIT(wait);
		// Queued while the handle lock is held, which is what lets journal_stop skip the wake-up
		// when it sees an empty queue.
		prepare_to_wait(&j->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&t->t_handle_lock);
		spin_unlock(&j->j_state_lock);
		schedule();
		finish_wait(&j->j_wait_updates, &wait);
		spin_lock(&j->j_state_lock);
	}
	spin_unlock(&j->j_state_lock);
	mutex_lock(&j->j_barrier);
	// A frozen journal stays locked out until the thaw, for every locker.
	wait_event(j->j_wait_transaction_locked, !barrier_frozen(j));
}

extern "C" void journal_unlock_updates(journal *j) __releases(&j->j_barrier)
{
	mutex_unlock(&j->j_barrier);
	spin_lock(&j->j_state_lock);
	J_ASSERT(j->j_barrier_count != 0);
	--j->j_barrier_count;
	spin_unlock(&j->j_state_lock);
	wake_up(&j->j_wait_transaction_locked);
}

// A freeze keeps its lock-out past its own return, to a thaw that another
// task may make: the count keeps handles out and the mark the other
// lockers, so the mutex itself is let go by the task that took it.
extern "C" void journal_freeze_updates(journal *j) __releases(&j->j_barrier)
{
	spin_lock(&j->j_state_lock);
	J_ASSERT(j->j_barrier_count != 0 && !j->j_barrier_frozen);
	j->j_barrier_frozen = true;
	spin_unlock(&j->j_state_lock);
	mutex_unlock(&j->j_barrier);
}

// Undoes a freeze without touching the mutex, which journal_freeze_updates already released. The
// wake-up serves both handles waiting on the count and lockers waiting on the frozen mark.
extern "C" void journal_thaw_updates(journal *j)
{
	spin_lock(&j->j_state_lock);
	J_ASSERT(j->j_barrier_count != 0 && j->j_barrier_frozen);
	j->j_barrier_frozen = false;
	--j->j_barrier_count;
	spin_unlock(&j->j_state_lock);
	wake_up(&j->j_wait_transaction_locked);
}

extern "C" int journal_get_write_access(journal_handle *handle, buffer_head *bh)
{
	journal_head *jh = journal_add_journal_head(bh);
	int rc = do_get_write_access(handle, jh, 0);
	journal_put_journal_head(jh);
	return rc;
}

// For a newly allocated block whose old contents do not matter, so no frozen copy is made. The
// caller must hold the buffer lock, and the committing transaction may own the buffer just on its
// BJ_Forget list.
extern "C" int journal_get_create_access(journal_handle *handle, buffer_head *bh)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	journal_head *jh = journal_add_journal_head(bh);
	int err = -EROFS;
	if (is_handle_aborted(handle))
		goto out;
	err = 0;
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	J_ASSERT(jh->b_transaction == t || jh->b_transaction == nullptr ||
		 (jh->b_transaction == jbd_committing_snapshot(j) && jh->b_jlist == BJ_Forget));
	J_ASSERT(jh->b_next_transaction == nullptr);
	J_ASSERT(buffer_locked(bh));
	if (jh->b_transaction == nullptr) {
		clear_buffer_dirty(bh);
		jh->b_modified = 0;
		__journal_file_buffer(jh, t, BJ_Reserved);
	} else if (jh->b_transaction == jbd_committing_snapshot(j)) {
		jh->b_modified = 0;
		jh->b_next_transaction = t;
	}
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	journal_cancel_revoke(handle, jh);
out:
	journal_put_journal_head(jh);
	return err;
}

// Write access that also keeps a copy of the contents in b_committed_data. A copy already there is
// left alone, so later calls do not overwrite it with newer data.
extern "C" int journal_get_undo_access(journal_handle *handle, buffer_head *bh)
{
	journal_head *jh = journal_add_journal_head(bh);
	char *committed_data = nullptr;
	int err = do_get_write_access(handle, jh, 1);
	if (err)
		goto out;
repeat:
	if (!jh->b_committed_data) {
		committed_data = (char *)jbd_alloc(bh->b_size, GFP_NOFS);
		if (!committed_data) {
			printk("<0>%s: No memory for committed data\n", "journal_get_undo_access");
			err = -ENOMEM;
			goto out;
		}
	}
	jbd_lock_bh_state(bh);
	// Looked at again under the lock: if another task stored a copy first, ours is freed at the
	// end; if the copy seen earlier has vanished, the code goes back to allocate one.
	if (!jh->b_committed_data) {
		if (!committed_data) {
			jbd_unlock_bh_state(bh);
			goto repeat;
		}
		jh->b_committed_data = committed_data;
		committed_data = nullptr;
		memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
	}
	jbd_unlock_bh_state(bh);
out:
	journal_put_journal_head(jh);
	if (committed_data)
		jbd_free(committed_data, bh->b_size);
	return err;
}

// The buffer must already have been given to this transaction by one of the access calls; the
// assertions below depend on it.
extern "C" int journal_dirty_metadata(journal_handle *handle, buffer_head *bh)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	journal_head *jh = journal_add_journal_head(bh);
	if (is_handle_aborted(handle))
		goto out;
	jbd_lock_bh_state(bh);
	// A buffer costs one credit per transaction however often it is dirtied; b_modified remembers
	// that it has been paid.
	if (jh->b_modified == 0) {
		jh->b_modified = 1;
		J_ASSERT(handle->h_buffer_credits > 0);
		handle->h_buffer_credits--;
	}
	if (jh->b_transaction == t && jh->b_jlist == BJ_Metadata)
		goto out_unlock_bh;
	set_buffer_jbddirty(bh);
	// The committing transaction still has the buffer on its lists. It is already queued for ours
	// through b_next_transaction, so it must not be moved here.
	if (jh->b_transaction != t) {
		J_ASSERT(jh->b_transaction == jbd_committing_snapshot(j));
		J_ASSERT(jh->b_next_transaction == t);
		goto out_unlock_bh;
	}
	J_ASSERT(jh->b_frozen_data == nullptr);
	spin_lock(&j->j_list_lock);
	__journal_file_buffer(jh, t, BJ_Metadata);
	spin_unlock(&j->j_list_lock);
out_unlock_bh:
	jbd_unlock_bh_state(bh);
out:
	journal_put_journal_head(jh);
	return 0;
}

extern "C" int journal_dirty_data(journal_handle *handle, buffer_head *bh)
{
	journal *j = handle->h_transaction->t_journal;
	int need_brelse = 0;
	int ret = 0;
	if (is_handle_aborted(handle))
		return 0;
	// Rewriting a block this transaction already orders (every page write
	// of an overwrite) changes nothing: only that transaction's commit
	// takes a buffer off its sync-data and locked lists, and the commit
	// waits for this handle. The head's own lock keeps it alive for the
	// look.
	if (buffer_jbd(bh)) {
		jbd_lock_bh_journal_head(bh);
		bool ordered = false;
		if (buffer_jbd(bh)) {
			journal_head *cur = bh2jh(bh);
			unsigned list = READ_ONCE(cur->b_jlist);
			ordered = READ_ONCE(cur->b_transaction) == handle->h_transaction &&
				  (list == BJ_SyncData || list == BJ_Locked);
		}
		jbd_unlock_bh_journal_head(bh);
		if (ordered)
			return 0;
	}
	journal_head *jh = journal_add_journal_head(bh);
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	// An unmapped buffer has no disk block to order, so it is left off the lists.
	if (!buffer_mapped(bh))
		goto no_journal;
	if (jh->b_transaction && jh->b_transaction != handle->h_transaction) {
		J_ASSERT(jh->b_transaction == jbd_committing_snapshot(j));
		if (jh->b_jlist != BJ_None && jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked)
			goto no_journal;
		// The older transaction still expects this data on disk, so it is written now, before the
		// buffer changes owner. The write sleeps: the extra reference keeps the buffer across the
		// dropped locks, and its mapping is checked again afterwards.
		if (buffer_dirty(bh)) {
			get_bh(bh);
			spin_unlock(&j->j_list_lock);
			jbd_unlock_bh_state(bh);
			need_brelse = 1;
			(void)sync_dirty_buffer(bh);
			jbd_lock_bh_state(bh);
			spin_lock(&j->j_list_lock);
			if (!buffer_mapped(bh))
				goto no_journal;
		}
		// The buffer is not up to date, so the error goes to the caller and the buffer is not
		// moved to the new transaction.
		if (unlikely(!buffer_uptodate(bh))) {
			ret = -EIO;
			goto no_journal;
		}
		// The commit may have finished with it meanwhile.
		if (jh->b_transaction) {
			J_ASSERT(jh->b_transaction == jbd_committing_snapshot(j) ||
				 jh->b_transaction == handle->h_transaction);
			__journal_temp_unlink_buffer(jh);
			jh->b_transaction = handle->h_transaction;
		}
	}
	if (jh->b_transaction) {
		if (jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked) {
			J_ASSERT(jh->b_jlist != BJ_Shadow);
			__journal_temp_unlink_buffer(jh);
			__journal_file_buffer(jh, handle->h_transaction, BJ_SyncData);
		}
	} else
		__journal_file_buffer(jh, handle->h_transaction, BJ_SyncData);
no_journal:
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	if (need_brelse)
		__brelse(bh);
	journal_put_journal_head(jh);
	return ret;
}

// Takes a buffer out of the transaction because its block is being freed. The caller's reference
// is consumed on every path, by __brelse or __bforget.
extern "C" int journal_forget(journal_handle *handle, buffer_head *bh)
{
	transaction *t = handle->h_transaction;
	journal *j = t->t_journal;
	int drop_reserve = 0;
	int err = 0;
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	if (buffer_jbd(bh)) {
		journal_head *jh = bh2jh(bh);
		if (jh->b_committed_data) {
			printk("<3>EXT3-fs unexpected failure: %s;\n", "!jh->b_committed_data");
			printk("<3>inconsistent data on disk\n");
			err = -EIO;
			goto not_jbd;
		}
		int was_modified = jh->b_modified;
		jh->b_modified = 0;
		if (jh->b_transaction == t) {
			J_ASSERT(!jh->b_frozen_data);
			clear_buffer_dirty(bh);
			clear_buffer_jbddirty(bh);
			if (was_modified)
				drop_reserve = 1;
			// An older transaction still has the buffer to checkpoint, so it stays with this one
			// on the BJ_Forget list. Otherwise it is unfiled at once.
			if (jh->b_cp_transaction) {
				__journal_temp_unlink_buffer(jh);
				__journal_file_buffer(jh, t, BJ_Forget);
			} else {
				__journal_unfile_buffer(jh);
				journal_remove_journal_head(bh);
				__brelse(bh);
				if (!buffer_jbd(bh)) {
					spin_unlock(&j->j_list_lock);
					jbd_unlock_bh_state(bh);
					__bforget(bh);
					goto drop;
				}
			}
		} else if (jh->b_transaction) {
			J_ASSERT(jh->b_transaction == jbd_committing_snapshot(j));
			// The committing transaction keeps the buffer; just our claim as the next owner is
			// withdrawn.
			if (jh->b_next_transaction) {
				J_ASSERT(jh->b_next_transaction == t);
				jh->b_next_transaction = nullptr;
				if (was_modified)
					drop_reserve = 1;
			}
		}
	}
not_jbd:
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	__brelse(bh);
drop:
	// Gives back the credit journal_dirty_metadata took, and does so just if the buffer had been
	// modified.
	if (drop_reserve)
		handle->h_buffer_credits++;
	return err;
}

// Does nothing: credits are charged on dirtying and not on access, so a buffer left unmodified has
// none to return.
extern "C" void journal_release_buffer(journal_handle *handle, buffer_head *bh)
{
	(void)handle;
	(void)bh;
}
