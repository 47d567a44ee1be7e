// Checkpointing and log space: how much of the log is free, waiting for
// space, writing committed buffers to their home blocks, and moving the
// log tail past transactions that no longer need their log records.
#include "vorix/jbd.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

namespace {

constexpr int JBD_NR_BATCH = 64;

// Both with j_list_lock held by the caller.
void __buffer_unlink(journal_head *jh)
{
	transaction *t = jh->b_cp_transaction;
	jbd_list_lock_held(t->t_journal);
	jh->b_cpnext->b_cpprev = jh->b_cpprev;
	jh->b_cpprev->b_cpnext = jh->b_cpnext;
	if (t->t_checkpoint_list == jh) {
		t->t_checkpoint_list = jh->b_cpnext;
		if (t->t_checkpoint_list == jh)
			t->t_checkpoint_list = nullptr;
	}
	if (t->t_checkpoint_io_list == jh) {
		t->t_checkpoint_io_list = jh->b_cpnext;
		if (t->t_checkpoint_io_list == jh)
			t->t_checkpoint_io_list = nullptr;
	}
}

void __buffer_relink_io(journal_head *jh)
{
	transaction *t = jh->b_cp_transaction;
	jbd_list_lock_held(t->t_journal);
	__buffer_unlink(jh);
	if (!t->t_checkpoint_io_list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		jh->b_cpnext = t->t_checkpoint_io_list;
		jh->b_cpprev = t->t_checkpoint_io_list->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		jh->b_cpnext->b_cpprev = jh;
	}
	t->t_checkpoint_io_list = jh;
}

// Waits for a busy state lock with j_list_lock released.
void jbd_sync_bh(journal *j, buffer_head *bh) __releases(&j->j_list_lock)
{
	get_bh(bh);
	spin_unlock(&j->j_list_lock);
	jbd_lock_bh_state(bh);
	jbd_unlock_bh_state(bh);
	put_bh(bh);
}

void __flush_batch(buffer_head **bhs, int *batch_count)
{
	ll_rw_block(SWRITE, *batch_count, bhs);
	for (int i = 0; i < *batch_count; i++) {
		clear_buffer_jwrite(bhs[i]);
		__brelse(bhs[i]);
	}
	*batch_count = 0;
}

// The buffer's own write is under way: waited for with both locks let go.
static int wait_checkpoint_write(journal *j, buffer_head *bh) __releases(&j->j_list_lock)
{
	get_bh(bh);
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	wait_on_buffer(bh);
	put_bh(bh);
	return 1;
}

// The buffer belongs to a running or committing transaction again: its
// commit is waited for with both locks let go.
static int wait_checkpoint_commit(journal *j, journal_head *jh) __releases(&j->j_list_lock)
{
	buffer_head *bh = jh2bh(jh);
	u32 tid = jh->b_transaction->t_tid;
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	log_start_commit(j, tid);
	(void)log_wait_commit(j, tid);
	return 1;
}

// The buffer reached its home: off the checkpoint list, its head let go.
static int drop_checkpointed(journal *j, journal_head *jh, int *errp) __releases(&j->j_list_lock)
{
	buffer_head *bh = jh2bh(jh);
	if (unlikely(buffer_write_io_error(bh)) && !*errp)
		*errp = -EIO;
	J_ASSERT(!buffer_jbddirty(bh));
	__journal_remove_checkpoint(jh);
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	journal_remove_journal_head(bh);
	put_bh(bh);
	return 1;
}

// Queues a dirty buffer's home write in the batch and lets its state lock
// go; true when the batch is full.
static bool batch_checkpoint_write(journal *j, journal_head *jh, buffer_head **bhs, int *batch_count)
	__requires(&j->j_list_lock)
{
	buffer_head *bh = jh2bh(jh);
	get_bh(bh);
	J_ASSERT(!buffer_jwrite(bh));
	set_buffer_jwrite(bh);
	bhs[*batch_count] = bh;
	__buffer_relink_io(jh);
	jbd_unlock_bh_state(bh);
	return ++*batch_count == JBD_NR_BATCH;
}

// One buffer of the checkpoint list, its state lock and j_list_lock held.
// Returns 1 when j_list_lock was released (the walk restarts), 0 when it
// is still held; the state lock is released either way.
int __process_buffer(journal *j, journal_head *jh, buffer_head **bhs, int *batch_count, int *errp)
	__releases(&j->j_list_lock) __try_acquires(0, &j->j_list_lock)
{
	buffer_head *bh = jh2bh(jh);
	if (buffer_locked(bh))
		return wait_checkpoint_write(j, bh);
	if (jh->b_transaction)
		return wait_checkpoint_commit(j, jh);
	if (!buffer_dirty(bh))
		return drop_checkpointed(j, jh, errp);
	if (!batch_checkpoint_write(j, jh, bhs, batch_count))
		return 0;
	spin_unlock(&j->j_list_lock);
	__flush_batch(bhs, batch_count);
	return 1;
}

// Waits for the home writes of the transaction, j_list_lock held.
int __wait_cp_io(journal *j, transaction *t) __requires(&j->j_list_lock)
{
	jbd_list_lock_held(t->t_journal);
	u32 this_tid = t->t_tid;
	int ret = 0;
	int released = 0;
restart:
	if (j->j_checkpoint_transactions != t || t->t_tid != this_tid)
		return ret;
	while (!released && t->t_checkpoint_io_list) {
		journal_head *jh = t->t_checkpoint_io_list;
		buffer_head *bh = jh2bh(jh);
		if (!jbd_trylock_bh_state(bh)) {
			jbd_sync_bh(j, bh);
			spin_lock(&j->j_list_lock);
			goto restart;
		}
		if (buffer_locked(bh)) {
			wait_checkpoint_write(j, bh);
			spin_lock(&j->j_list_lock);
			goto restart;
		}
		if (unlikely(buffer_write_io_error(bh)))
			ret = -EIO;
		released = __journal_remove_checkpoint(jh);
		jbd_unlock_bh_state(bh);
		journal_remove_journal_head(bh);
		__brelse(bh);
	}
	return ret;
}

// 1 when the buffer was freed, 2 when that also freed its transaction.
int __try_to_free_cp_buf(journal_head *jh)
{
	buffer_head *bh = jh2bh(jh);
	int ret = 0;
	if (jh->b_jlist == BJ_None && !buffer_locked(bh) && !buffer_dirty(bh) && !buffer_write_io_error(bh)) {
		ret = __journal_remove_checkpoint(jh) + 1;
		jbd_unlock_bh_state(bh);
		journal_remove_journal_head(bh);
		__brelse(bh);
	} else
		jbd_unlock_bh_state(bh);
	return ret;
}

int journal_clean_one_cp_list(journal_head *jh, int *released)
{
	int freed = 0;
	*released = 0;
	if (!jh)
		return 0;
	journal_head *last_jh = jh->b_cpprev;
	journal_head *next_jh = jh;
	do {
		jh = next_jh;
		next_jh = jh->b_cpnext;
		if (jbd_trylock_bh_state(jh2bh(jh))) {
			int ret = __try_to_free_cp_buf(jh);
			if (ret) {
				freed++;
				if (ret == 2) {
					*released = 1;
					return freed;
				}
			}
		}
		if (need_resched())
			return freed;
	} while (jh != last_jh);
	return freed;
}

} // namespace

bool jbd_list_lock_wanted(journal *j) { return need_resched() || spin_is_contended(&j->j_list_lock); }

extern "C" void __log_wait_for_space(journal *j) __requires(&j->j_state_lock)
{
	int nblocks = jbd_space_needed(j);
	while (__log_space_left(j) < nblocks) {
		if (j->j_flags & JFS_ABORT)
			return;
		spin_unlock(&j->j_state_lock);
		mutex_lock(&j->j_checkpoint_mutex);
		spin_lock(&j->j_state_lock);
		spin_lock(&j->j_list_lock);
		nblocks = jbd_space_needed(j);
		int space_left = __log_space_left(j);
		if (space_left < nblocks) {
			bool chkpt = j->j_checkpoint_transactions != nullptr;
			bool committing = j->j_committing_transaction != nullptr;
			u32 tid = committing ? j->j_committing_transaction->t_tid : 0;
			spin_unlock(&j->j_list_lock);
			spin_unlock(&j->j_state_lock);
			if (chkpt) {
				(void)log_do_checkpoint(j);
			} else if (cleanup_journal_tail(j) == 0) {
				// The tail moved: space was freed.
			} else if (committing) {
				(void)log_wait_commit(j, tid);
			} else {
				printk("<3>%s: needed %d blocks and only had %d space available\n", "__log_wait_for_space",
				       nblocks, space_left);
				printk("<3>%s: no way to get more journal space\n", "__log_wait_for_space");
				WARN_ON_AT(1, "fs/jbd/checkpoint", 0);
				journal_abort(j, 0);
			}
			spin_lock(&j->j_state_lock);
		} else
			spin_unlock(&j->j_list_lock);
		mutex_unlock(&j->j_checkpoint_mutex);
	}
}

// Takes j_list_lock again after a walk let it go, the batch written first.
static void __flush_batch_relock(journal *j, buffer_head **bhs, int *batch_count) __acquires(&j->j_list_lock)
{
	if (*batch_count)
		__flush_batch(bhs, batch_count);
	spin_lock(&j->j_list_lock);
}

extern "C" int log_do_checkpoint(journal *j)
{
	int result = cleanup_journal_tail(j);
	if (result <= 0)
		return result;
	result = 0;
	spin_lock(&j->j_list_lock);
	if (j->j_checkpoint_transactions) {
		transaction *t = j->j_checkpoint_transactions;
		// The analysis does not see that t->t_journal is j.
		jbd_list_lock_held(t->t_journal);
		u32 this_tid = t->t_tid;
		buffer_head *bhs[JBD_NR_BATCH];
	restart:
		if (j->j_checkpoint_transactions == t && t->t_tid == this_tid) {
			int batch_count = 0;
			while (t->t_checkpoint_list) {
				journal_head *jh = t->t_checkpoint_list;
				buffer_head *bh = jh2bh(jh);
				if (!jbd_trylock_bh_state(bh)) {
					jbd_sync_bh(j, bh);
				} else if (!__process_buffer(j, jh, bhs, &batch_count, &result)) {
					if (!jbd_list_lock_wanted(j))
						continue;
					spin_unlock(&j->j_list_lock);
				}
				__flush_batch_relock(j, bhs, &batch_count);
				goto restart;
			}
			if (batch_count) {
				spin_unlock(&j->j_list_lock);
				__flush_batch_relock(j, bhs, &batch_count);
				goto restart;
			}
			int err = __wait_cp_io(j, t);
			if (!result)
				result = err;
		}
	}
	spin_unlock(&j->j_list_lock);
	if (result < 0)
		journal_abort(j, result);
	else
		result = cleanup_journal_tail(j);
	return result < 0 ? result : 0;
}

extern "C" int cleanup_journal_tail(journal *j)
{
	if (is_journal_aborted(j))
		return 1;
	{
		spin_guard state(&j->j_state_lock);
		u32 first_tid;
		unsigned long blocknr;
		{
			spin_guard list(&j->j_list_lock);
			transaction *t = j->j_checkpoint_transactions;
			if (t) {
				first_tid = t->t_tid;
				blocknr = t->t_log_start;
			} else if ((t = j->j_committing_transaction)) {
				first_tid = t->t_tid;
				blocknr = t->t_log_start;
			} else if ((t = j->j_running_transaction)) {
				first_tid = t->t_tid;
				blocknr = j->j_head;
			} else {
				first_tid = j->j_transaction_sequence;
				blocknr = j->j_head;
			}
		}
		J_ASSERT(blocknr != 0);
		if (j->j_tail_sequence == first_tid)
			return 1;
		unsigned long freed = blocknr - j->j_tail;
		if (blocknr < j->j_tail)
			freed += j->j_last - j->j_first;
		j->j_free += freed;
		j->j_tail_sequence = first_tid;
		j->j_tail = blocknr;
	}
	// The super block write sleeps: after the state lock.
	if (!(j->j_flags & JFS_ABORT))
		journal_update_superblock(j, 1);
	return 0;
}

extern "C" int __journal_clean_checkpoint_list(journal *j)
{
	transaction *t = j->j_checkpoint_transactions;
	if (!t)
		return 0;
	jbd_list_lock_held(t->t_journal);
	int ret = 0;
	transaction *last_t = t->t_cpprev;
	transaction *next_t = t;
	do {
		t = next_t;
		next_t = t->t_cpnext;
		jbd_list_lock_held(t->t_journal);
		int released;
		ret += journal_clean_one_cp_list(t->t_checkpoint_list, &released);
		if (need_resched())
			return ret;
		if (released)
			continue;
		ret += journal_clean_one_cp_list(t->t_checkpoint_io_list, &released);
		if (need_resched())
			return ret;
	} while (t != last_t);
	return ret;
}

extern "C" int __journal_remove_checkpoint(journal_head *jh)
{
	transaction *t = jh->b_cp_transaction;
	if (!t)
		return 0;
	journal *j = t->t_journal;
	// Both spellings: the analysis does not see that j is t->t_journal.
	jbd_list_lock_held(j);
	jbd_list_lock_held(t->t_journal);
	__buffer_unlink(jh);
	jh->b_cp_transaction = nullptr;
	if (t->t_checkpoint_list || t->t_checkpoint_io_list)
		return 0;
	if (t_state_snapshot(t) != T_FINISHED)
		return 0;
	__journal_drop_transaction(j, t);
	wake_up(&j->j_wait_logspace);
	return 1;
}

extern "C" void __journal_insert_checkpoint(journal_head *jh, transaction *t)
{
	J_ASSERT(buffer_dirty(jh2bh(jh)) || buffer_jbddirty(jh2bh(jh)));
	J_ASSERT(jh->b_cp_transaction == nullptr);
	jbd_list_lock_held(t->t_journal);
	jh->b_cp_transaction = t;
	if (!t->t_checkpoint_list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		jh->b_cpnext = t->t_checkpoint_list;
		jh->b_cpprev = t->t_checkpoint_list->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		jh->b_cpnext->b_cpprev = jh;
	}
	t->t_checkpoint_list = jh;
}

extern "C" void __journal_drop_transaction(journal *j, transaction *t)
{
	jbd_list_lock_held(t->t_journal);
	if (t->t_cpnext) {
		// The neighbours are on the same journal's list.
		jbd_list_lock_held(t->t_cpnext->t_journal);
		jbd_list_lock_held(t->t_cpprev->t_journal);
		t->t_cpnext->t_cpprev = t->t_cpprev;
		t->t_cpprev->t_cpnext = t->t_cpnext;
		if (j->j_checkpoint_transactions == t)
			j->j_checkpoint_transactions = t->t_cpnext;
		if (j->j_checkpoint_transactions == t)
			j->j_checkpoint_transactions = nullptr;
	}
	J_ASSERT(t_state_snapshot(t) == T_FINISHED);
	J_ASSERT(t->t_buffers == nullptr);
	J_ASSERT(t->t_sync_datalist == nullptr);
	J_ASSERT(t->t_forget == nullptr);
	J_ASSERT(t->t_iobuf_list == nullptr);
	J_ASSERT(t->t_shadow_list == nullptr);
	J_ASSERT(t->t_log_list == nullptr);
	J_ASSERT(t->t_checkpoint_list == nullptr);
	J_ASSERT(t->t_checkpoint_io_list == nullptr);
	J_ASSERT(t_updates_snapshot(t) == 0);
	J_ASSERT(jbd_committing_snapshot(j) != t);
	J_ASSERT(jbd_running_snapshot(j) != t);
	kfree(t);
}
