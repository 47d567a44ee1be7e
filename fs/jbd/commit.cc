// Committing a transaction: lock it down, write its ordered data and its
// revoke records, copy its metadata into the log behind descriptor blocks,
// wait, write the commit block, and hand the buffers to checkpointing.
#include "vorix/jbd.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/ktime.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Long walks under j_list_lock let it go when it is wanted.
void yield_list_lock(journal *j) __requires(&j->j_list_lock)
{
	if (!jbd_list_lock_wanted(j))
		return;
	spin_unlock(&j->j_list_lock);
	cond_resched();
	spin_lock(&j->j_list_lock);
}

void journal_end_buffer_io_sync(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

// Frees the page's buffers when the buffer was the last user of a page
// that has left the page cache.
void release_buffer_page(buffer_head *bh)
{
	page *pg = bh->b_page;
	if (buffer_dirty(bh) || atomic_read(&bh->b_count) != 1 || !pg || pg->mapping || !trylock_page(pg)) {
		__brelse(bh);
		return;
	}
	page_cache_get(pg);
	__brelse(bh);
	try_to_free_buffers(pg);
	unlock_page(pg);
	page_cache_release(pg);
}

void release_data_buffer(buffer_head *bh)
{
	if (buffer_freed(bh)) {
		clear_buffer_freed(bh);
		release_buffer_page(bh);
	} else
		put_bh(bh);
}

void journal_do_submit_data(buffer_head **wbuf, int bufs, int write_op)
{
	for (int i = 0; i < bufs; i++) {
		buffer_head *bh = wbuf[i];
		clear_buffer_dirty(bh);
		set_buffer_uptodate(bh);
		bh->b_end_io = end_buffer_write_sync;
		(void)submit_bh(write_op, bh);
	}
}

// Writes the ordered data of the transaction; -EIO when a write failed.
int journal_submit_data_buffers(journal *j, transaction *t, int write_op)
{
	buffer_head **wbuf = j->j_wbuf;
	int bufs = 0;
	int err = 0;
write_out_data:
	yield();
	spin_lock(&j->j_list_lock);
	jbd_list_lock_held(t->t_journal);
	while (t->t_sync_datalist) {
		journal_head *jh = t->t_sync_datalist;
		buffer_head *bh = jh2bh(jh);
		int locked = 0;
		get_bh(bh);
		if (buffer_dirty(bh)) {
			if (!trylock_buffer(bh)) {
				spin_unlock(&j->j_list_lock);
				journal_do_submit_data(wbuf, bufs, write_op);
				bufs = 0;
				lock_buffer(bh);
				spin_lock(&j->j_list_lock);
			}
			locked = 1;
		}
		// The state lock ranks first: when it is busy, let go of
		// j_list_lock and retake both in order.
		if (!jbd_trylock_bh_state(bh)) {
			spin_unlock(&j->j_list_lock);
			yield();
			jbd_lock_bh_state(bh);
			spin_lock(&j->j_list_lock);
		}
		if (!buffer_jbd(bh) || bh2jh(bh) != jh || jh->b_transaction != t || jh->b_jlist != BJ_SyncData) {
			jbd_unlock_bh_state(bh);
			if (locked)
				unlock_buffer(bh);
			release_data_buffer(bh);
			continue;
		}
		if (locked && test_clear_buffer_dirty(bh)) {
			wbuf[bufs++] = bh;
			__journal_file_buffer(jh, t, BJ_Locked);
			jbd_unlock_bh_state(bh);
			if (bufs == j->j_wbufsize) {
				spin_unlock(&j->j_list_lock);
				journal_do_submit_data(wbuf, bufs, write_op);
				bufs = 0;
				goto write_out_data;
			}
		} else if (!locked && buffer_locked(bh)) {
			__journal_file_buffer(jh, t, BJ_Locked);
			jbd_unlock_bh_state(bh);
			put_bh(bh);
		} else {
			if (!buffer_uptodate(bh))
				err = -EIO;
			__journal_unfile_buffer(jh);
			jbd_unlock_bh_state(bh);
			if (locked)
				unlock_buffer(bh);
			journal_remove_journal_head(bh);
			put_bh(bh);
			release_data_buffer(bh);
		}
		if (jbd_list_lock_wanted(j)) {
			spin_unlock(&j->j_list_lock);
			goto write_out_data;
		}
	}
	spin_unlock(&j->j_list_lock);
	journal_do_submit_data(wbuf, bufs, write_op);
	return err;
}

void journal_wait_locked_data(journal *j, transaction *t, int *err)
{
	spin_lock(&j->j_list_lock);
	jbd_list_lock_held(t->t_journal);
	while (t->t_locked_list) {
		journal_head *jh = t->t_locked_list->b_tprev;
		buffer_head *bh = jh2bh(jh);
		get_bh(bh);
		if (buffer_locked(bh)) {
			spin_unlock(&j->j_list_lock);
			wait_on_buffer(bh);
			spin_lock(&j->j_list_lock);
		}
		if (unlikely(!buffer_uptodate(bh))) {
			page *pg = bh->b_page;
			if (pg) {
				if (!trylock_page(pg)) {
					spin_unlock(&j->j_list_lock);
					lock_page(pg);
					spin_lock(&j->j_list_lock);
				}
				if (pg->mapping)
					set_bit(AS_EIO, &pg->mapping->flags);
				unlock_page(pg);
				SetPageError(pg);
			}
			*err = -EIO;
		}
		if (!jbd_trylock_bh_state(bh)) {
			spin_unlock(&j->j_list_lock);
			yield();
			put_bh(bh);
			spin_lock(&j->j_list_lock);
			continue;
		}
		if (buffer_jbd(bh) && bh2jh(bh) == jh && jh->b_transaction == t && jh->b_jlist == BJ_Locked) {
			__journal_unfile_buffer(jh);
			jbd_unlock_bh_state(bh);
			journal_remove_journal_head(bh);
			put_bh(bh);
		} else
			jbd_unlock_bh_state(bh);
		release_data_buffer(bh);
		yield_list_lock(j);
	}
	spin_unlock(&j->j_list_lock);
}

} // namespace

extern "C" int journal_write_metadata_buffer(transaction *t, journal_head *jh_in, journal_head **jh_out,
					     unsigned long blocknr)
{
	journal *j = t->t_journal;
	buffer_head *bh_in = jh2bh(jh_in);
	int done_copy_out = 0, do_escape = 0;
	char *data;
	J_ASSERT(buffer_jbddirty(bh_in));
	buffer_head *new_bh;
	while (!(new_bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL)))
		yield();
	new_bh->b_state = 0;
	init_buffer(new_bh, nullptr, nullptr);
	atomic_set(&new_bh->b_count, 1);
	journal_head *new_jh = journal_add_journal_head(new_bh);
	jbd_lock_bh_state(bh_in);
repeat:
	if (jh_in->b_frozen_data) {
		done_copy_out = 1;
		data = jh_in->b_frozen_data;
	} else
		data = bh_in->b_data;
	if (*(u32 *)data == cpu_to_be32(JFS_MAGIC_NUMBER))
		do_escape = 1;
	if (do_escape && !done_copy_out) {
		jbd_unlock_bh_state(bh_in);
		char *tmp;
		while (!(tmp = (char *)jbd_alloc(bh_in->b_size, GFP_NOFS)))
			yield();
		jbd_lock_bh_state(bh_in);
		if (jh_in->b_frozen_data) {
			jbd_free(tmp, bh_in->b_size);
			goto repeat;
		}
		jh_in->b_frozen_data = tmp;
		memcpy(tmp, bh_in->b_data, bh_in->b_size);
		data = tmp;
		done_copy_out = 1;
	}
	if (do_escape)
		*(u32 *)data = 0;
	new_bh->b_data = data;
	new_bh->b_page = data == bh_in->b_data ? bh_in->b_page : virt_to_page(data);
	new_bh->b_size = bh_in->b_size;
	new_bh->b_bdev = j->j_dev;
	new_bh->b_blocknr = blocknr;
	set_buffer_mapped(new_bh);
	set_buffer_dirty(new_bh);
	if (do_escape)
		set_buffer_escaped(new_bh);
	*jh_out = new_jh;
	spin_lock(&j->j_list_lock);
	__journal_file_buffer(jh_in, t, BJ_Shadow);
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh_in);
	journal_file_buffer(new_jh, t, BJ_IO);
	return do_escape | (done_copy_out << 1);
}

namespace {

// Phase 1: no new handles; wait for the open ones. Returns the transaction
// with j_state_lock held.
transaction *commit_lock_down(journal *j, int *write_op) __acquires(&j->j_state_lock)
{
	spin_lock(&j->j_state_lock);
	J_ASSERT(j->j_running_transaction != nullptr);
	J_ASSERT(j->j_committing_transaction == nullptr);
	transaction *t = j->j_running_transaction;
	jbd_state_lock_held(t->t_journal);
	J_ASSERT(t->t_state == T_RUNNING);
	t->t_state = T_LOCKED;
	if (t->t_synchronous_commit)
		*write_op = WRITE_SYNC_PLUG;
	spin_lock(&t->t_handle_lock);
	while (t->t_updates) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&j->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		if (t->t_updates) {
			spin_unlock(&t->t_handle_lock);
			spin_unlock(&j->j_state_lock);
			schedule();
			spin_lock(&j->j_state_lock);
			spin_lock(&t->t_handle_lock);
		}
		finish_wait(&j->j_wait_updates, &wait);
	}
	J_ASSERT(t->t_outstanding_credits <= j->j_max_transaction_buffers);
	spin_unlock(&t->t_handle_lock);
	return t;
}

// Phases 2 to 4, j_state_lock held and released at the end: buffers taken
// for writing and never dirtied go back, what checkpointing already wrote
// is dropped, the revoke tables switch, and a new transaction may start.
// Returns the commit's start time.
s64 commit_open_next(journal *j, transaction *t) __releases(&j->j_state_lock)
{
	while (journal_head *jh = t_reserved_list_committing(t)) {
		buffer_head *bh = jh2bh(jh);
		if (jh->b_committed_data) {
			jbd_lock_bh_state(bh);
			jbd_free(jh->b_committed_data, bh->b_size);
			jh->b_committed_data = nullptr;
			jbd_unlock_bh_state(bh);
		}
		journal_refile_buffer(j, jh);
	}

	spin_lock(&j->j_list_lock);
	__journal_clean_checkpoint_list(j);
	spin_unlock(&j->j_list_lock);
	journal_switch_revoke_table(j);

	jbd_state_lock_held(t->t_journal);
	t->t_state = T_FLUSH;
	j->j_committing_transaction = t;
	j->j_running_transaction = nullptr;
	s64 start_time = ktime_get();
	t->t_log_start = j->j_head;
	wake_up(&j->j_wait_transaction_locked);
	spin_unlock(&j->j_state_lock);
	return start_time;
}

// Phase 5: ordered data. A write error is reported and, when the file
// system asked for it, aborts the journal; the commit goes on.
void commit_ordered_data(journal *j, transaction *t, int write_op)
{
	int err = journal_submit_data_buffers(j, t, write_op);
	// A truncate waiting with its page locked for a data buffer to leave
	// the sync-data list goes on now, before the page locks below.
	spin_lock(&j->j_state_lock);
	jbd_state_lock_held(t->t_journal);
	t->t_data_submitted = true;
	spin_unlock(&j->j_state_lock);
	wake_up(&j->j_wait_done_commit);
	journal_wait_locked_data(j, t, &err);
	if (err) {
		char b[DISK_NAME_LEN + 8];
		printk("<4>JBD: Detected IO errors while flushing file data on %s\n", bdevname(j->j_fs_dev, b));
		if (j->j_flags & JFS_ABORT_ON_SYNCDATA_ERR)
			journal_abort(j, err);
	}
}

// Submits the batch of log buffers.
void submit_log_batch(buffer_head **wbuf, int *bufs, int write_op)
{
	for (int i = 0; i < *bufs; i++) {
		buffer_head *bh = wbuf[i];
		lock_buffer(bh);
		clear_buffer_dirty(bh);
		set_buffer_uptodate(bh);
		bh->b_end_io = journal_end_buffer_io_sync;
		(void)submit_bh(write_op, bh);
	}
	cond_resched();
	*bufs = 0;
}

// Phase 7: the metadata to the log, each buffer's copy tagged in a
// descriptor block; a batch goes out when the array or the descriptor is
// full, or the list is done.
void commit_write_metadata(journal *j, transaction *t, int write_op)
{
	buffer_head **wbuf = j->j_wbuf;
	int bufs = 0;
	journal_head *descriptor = nullptr;
	char *tagp = nullptr;
	journal_block_tag *tag = nullptr;
	int space_left = 0;
	int first_tag = 0;
	while (journal_head *jh = t_buffers_committing(t)) {
		if (is_journal_aborted(j)) {
			clear_buffer_jbddirty(jh2bh(jh));
			journal_refile_buffer(j, jh);
			if (!t_buffers_committing(t)) {
				submit_log_batch(wbuf, &bufs, write_op);
				descriptor = nullptr;
			}
			continue;
		}
		if (!descriptor) {
			descriptor = journal_get_descriptor_buffer(j);
			if (!descriptor) {
				journal_abort(j, -EIO);
				continue;
			}
			buffer_head *dbh = jh2bh(descriptor);
			auto *header = (journal_header *)dbh->b_data;
			header->h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
			header->h_blocktype = cpu_to_be32(JFS_DESCRIPTOR_BLOCK);
			header->h_sequence = cpu_to_be32(t->t_tid);
			tagp = dbh->b_data + sizeof(journal_header);
			space_left = (int)dbh->b_size - (int)sizeof(journal_header);
			first_tag = 1;
			set_buffer_jwrite(dbh);
			set_buffer_dirty(dbh);
			wbuf[bufs++] = dbh;
			journal_file_buffer(descriptor, t, BJ_LogCtl);
		}
		unsigned long blocknr;
		int e = journal_next_log_block(j, &blocknr);
		if (e) {
			journal_abort(j, e);
			continue;
		}
		t_closed_credits(t)--;
		get_bh(jh2bh(jh));
		set_buffer_jwrite(jh2bh(jh));
		journal_head *new_jh;
		int flags = journal_write_metadata_buffer(t, jh, &new_jh, blocknr);
		set_buffer_jwrite(jh2bh(new_jh));
		wbuf[bufs++] = jh2bh(new_jh);
		u32 tag_flag = 0;
		if (flags & 1)
			tag_flag |= JFS_FLAG_ESCAPE;
		if (!first_tag)
			tag_flag |= JFS_FLAG_SAME_UUID;
		tag = (journal_block_tag *)tagp;
		tag->t_blocknr = cpu_to_be32(jh2bh(jh)->b_blocknr);
		tag->t_flags = cpu_to_be32(tag_flag);
		tagp += sizeof(journal_block_tag);
		space_left -= (int)sizeof(journal_block_tag);
		if (first_tag) {
			memcpy(tagp, j->j_uuid, 16);
			tagp += 16;
			space_left -= 16;
			first_tag = 0;
		}
		if (bufs == j->j_wbufsize || t_buffers_committing(t) == nullptr || space_left < 24) {
			tag->t_flags |= cpu_to_be32(JFS_FLAG_LAST_TAG);
			submit_log_batch(wbuf, &bufs, write_op);
			descriptor = nullptr;
		}
	}
}

// Phase 8: wait for the log writes; each copy's original moves from the
// shadow list to the forget list. Returns -EIO when a write failed.
int commit_wait_log_io(journal *j, transaction *t)
{
	int err = 0;
	while (journal_head *head = t_iobuf_list_committing(t)) {
		journal_head *jh = head->b_tprev;
		buffer_head *bh = jh2bh(jh);
		if (buffer_locked(bh)) {
			wait_on_buffer(bh);
			continue;
		}
		if (need_resched()) {
			cond_resched();
			continue;
		}
		if (unlikely(!buffer_uptodate(bh)))
			err = -EIO;
		// The escaped copy is the frozen one, which becomes the
		// committed copy of an undo buffer: it gets the magic back
		// once the log has it, or the block allocator would take the
		// blocks behind the zeroed word for free in the committed
		// image.
		if (buffer_escaped(bh)) {
			*(u32 *)bh->b_data = cpu_to_be32(JFS_MAGIC_NUMBER);
			clear_buffer_escaped(bh);
		}
		clear_buffer_jwrite(bh);
		journal_unfile_buffer(j, jh);
		journal_put_journal_head(jh);
		__brelse(bh);
		free_buffer_head(bh);
		J_ASSERT(t_shadow_list_committing(t) != nullptr);
		jh = t_shadow_list_committing(t)->b_tprev;
		bh = jh2bh(jh);
		clear_buffer_jwrite(bh);
		J_ASSERT(buffer_jbddirty(bh));
		journal_file_buffer(jh, t, BJ_Forget);
		wake_up_bit(&bh->b_state, BH_Unshadow);
		__brelse(bh);
	}
	J_ASSERT(t_shadow_list_committing(t) == nullptr);
	while (journal_head *head = t_log_list_committing(t)) {
		journal_head *jh = head->b_tprev;
		buffer_head *bh = jh2bh(jh);
		if (buffer_locked(bh)) {
			wait_on_buffer(bh);
			continue;
		}
		if (unlikely(!buffer_uptodate(bh)))
			err = -EIO;
		clear_buffer_jwrite(bh);
		journal_unfile_buffer(j, jh);
		journal_put_journal_head(jh);
		__brelse(bh);
	}
	return err;
}

// Phase 9: the commit block completes the transaction in the log (as a
// barrier when asked, without one when the device refuses). Returns the
// error to abort with.
int commit_write_commit_block(journal *j, transaction *t)
{
	journal_head *cjh = journal_get_descriptor_buffer(j);
	if (!cjh)
		return -EIO;
	int err = 0;
	buffer_head *bh = jh2bh(cjh);
	auto *header = (journal_header *)bh->b_data;
	header->h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
	header->h_blocktype = cpu_to_be32(JFS_COMMIT_BLOCK);
	header->h_sequence = cpu_to_be32(t->t_tid);
	set_buffer_dirty(bh);
	int barrier_done = 0;
	if (j->j_flags & JFS_BARRIER) {
		set_buffer_ordered(bh);
		barrier_done = 1;
	}
	int ret = sync_dirty_buffer(bh);
	if (barrier_done)
		clear_buffer_ordered(bh);
	if (ret == -EOPNOTSUPP && barrier_done) {
		char b[DISK_NAME_LEN + 8];
		printk("<4>JBD: barrier-based sync failed on %s - disabling barriers\n", bdevname(j->j_dev, b));
		spin_lock(&j->j_state_lock);
		j->j_flags &= ~JFS_BARRIER;
		spin_unlock(&j->j_state_lock);
		set_buffer_uptodate(bh);
		set_buffer_dirty(bh);
		ret = sync_dirty_buffer(bh);
	}
	if (unlikely(ret == -EIO || !buffer_uptodate(bh)))
		err = -EIO;
	journal_put_journal_head(cjh);
	__brelse(bh);
	return err;
}

// Phase 10, first half: each forgotten buffer leaves its older checkpoint
// entry, keeps the committed contents for undo access, and joins this
// transaction's checkpoint list when it still has to go home. Returns
// with j_list_lock released.
void commit_forget_to_checkpoint(journal *j, transaction *t)
{
	spin_lock(&j->j_list_lock);
	jbd_list_lock_held(t->t_journal);
	while (t->t_forget) {
		journal_head *jh = t->t_forget;
		spin_unlock(&j->j_list_lock);
		buffer_head *bh = jh2bh(jh);
		jbd_lock_bh_state(bh);
		J_ASSERT(jh->b_transaction == t || jh->b_transaction == jbd_running_snapshot(j));
		if (jh->b_committed_data) {
			jbd_free(jh->b_committed_data, bh->b_size);
			jh->b_committed_data = nullptr;
			if (jh->b_frozen_data) {
				jh->b_committed_data = jh->b_frozen_data;
				jh->b_frozen_data = nullptr;
			}
		} else if (jh->b_frozen_data) {
			jbd_free(jh->b_frozen_data, bh->b_size);
			jh->b_frozen_data = nullptr;
		}
		spin_lock(&j->j_list_lock);
		transaction *cp_transaction = jh->b_cp_transaction;
		if (cp_transaction)
			__journal_remove_checkpoint(jh);
		if (buffer_freed(bh)) {
			clear_buffer_freed(bh);
			clear_buffer_jbddirty(bh);
		}
		if (buffer_jbddirty(bh)) {
			__journal_insert_checkpoint(jh, t);
			if (is_journal_aborted(j))
				clear_buffer_jbddirty(bh);
			__journal_refile_buffer(jh);
			jbd_unlock_bh_state(bh);
		} else {
			J_ASSERT(!buffer_dirty(bh));
			__journal_refile_buffer(jh);
			if (!jh->b_transaction) {
				jbd_unlock_bh_state(bh);
				journal_remove_journal_head(bh);
				release_buffer_page(bh);
			} else
				jbd_unlock_bh_state(bh);
		}
		yield_list_lock(j);
	}
	spin_unlock(&j->j_list_lock);
}

// Phase 10, second half, under both locks so that checkpointing sees the
// transaction either unfinished or finished and in the ring: it is
// finished, its commit time joins the average, and it is dropped or
// queued for checkpointing.
void commit_finish(journal *j, transaction *t, s64 start_time)
	__releases(&j->j_state_lock, &j->j_list_lock)
{
	jbd_list_lock_held(t->t_journal);
	jbd_state_lock_held(t->t_journal);
	J_ASSERT(t->t_state == T_COMMIT);
	t->t_state = T_FINISHED;
	j->j_commit_sequence = t->t_tid;
	j->j_committing_transaction = nullptr;
	u64 commit_time = (u64)(ktime_get() - start_time);
	if (j->j_average_commit_time)
		j->j_average_commit_time = (commit_time * 3 + j->j_average_commit_time) / 4;
	else
		j->j_average_commit_time = commit_time;
	spin_unlock(&j->j_state_lock);
	if (t->t_checkpoint_list == nullptr && t->t_checkpoint_io_list == nullptr) {
		__journal_drop_transaction(j, t);
	} else {
		if (j->j_checkpoint_transactions == nullptr) {
			j->j_checkpoint_transactions = t;
			t->t_cpnext = t;
			t->t_cpprev = t;
		} else {
			t->t_cpnext = j->j_checkpoint_transactions;
			// The neighbours are on the same journal's list.
			jbd_list_lock_held(t->t_cpnext->t_journal);
			t->t_cpprev = t->t_cpnext->t_cpprev;
			jbd_list_lock_held(t->t_cpprev->t_journal);
			t->t_cpnext->t_cpprev = t;
			t->t_cpprev->t_cpnext = t;
		}
	}
	spin_unlock(&j->j_list_lock);
}

} // namespace

extern "C" void journal_commit_transaction(journal *j)
{
	int write_op = WRITE;

	// Phase 0: the on-disk log start must be right before new log blocks.
	if (j->j_flags & JFS_FLUSHED)
		journal_update_superblock(j, 1);

	transaction *t = commit_lock_down(j, &write_op);
	s64 start_time = commit_open_next(j, t);
	commit_ordered_data(j, t, write_op);

	// Phase 6: revoke records.
	journal_write_revoke_records(j, t, write_op);
	J_ASSERT(t_sync_datalist_committing(t) == nullptr);
	spin_lock(&j->j_state_lock);
	jbd_state_lock_held(t->t_journal);
	t->t_state = T_COMMIT;
	spin_unlock(&j->j_state_lock);
	J_ASSERT(t_nr_buffers_committing(t) <= t_closed_credits(t));

	commit_write_metadata(j, t, write_op);
	int err = commit_wait_log_io(j, t);
	if (err)
		journal_abort(j, err);
	if (!is_journal_aborted(j)) {
		err = commit_write_commit_block(j, t);
		if (err)
			journal_abort(j, err);
	}

	J_ASSERT(t_sync_datalist_committing(t) == nullptr);
	J_ASSERT(t_buffers_committing(t) == nullptr);
	J_ASSERT(t_iobuf_list_committing(t) == nullptr);
	J_ASSERT(t_shadow_list_committing(t) == nullptr);
	J_ASSERT(t_log_list_committing(t) == nullptr);
	for (;;) {
		commit_forget_to_checkpoint(j, t);
		spin_lock(&j->j_state_lock);
		spin_lock(&j->j_list_lock);
		jbd_list_lock_held(t->t_journal);
		if (!t->t_forget)
			break;
		spin_unlock(&j->j_list_lock);
		spin_unlock(&j->j_state_lock);
	}
	commit_finish(j, t, start_time);
	wake_up(&j->j_wait_done_commit);
}
