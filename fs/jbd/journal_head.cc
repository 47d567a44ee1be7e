// Journal heads and the transaction buffer lists: attaching and detaching
// a buffer's journal head, filing a buffer on one of its transaction's
// lists, refiling it to the next transaction, and the page-level calls of
// truncation and reclaim.
#include "vorix/jbd.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

journal_head *journal_alloc_journal_head(void)
{
	static unsigned long last_warning;
	journal_head *jh;
	while (!(jh = (journal_head *)kmem_cache_alloc(jbd_journal_head_cache, GFP_NOFS))) {
		if (time_after(jiffies, last_warning + 5 * HZ)) {
			printk("<5>ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
			last_warning = jiffies;
		}
		yield();
	}
	memset(jh, 0, sizeof(*jh));
	return jh;
}

void __journal_remove_journal_head(buffer_head *bh)
{
	journal_head *jh = bh2jh(bh);
	get_bh(bh);
	if (jh->b_jcount == 0 && !jh->b_transaction && !jh->b_next_transaction && !jh->b_cp_transaction) {
		J_ASSERT(jh->b_jlist == BJ_None);
		if (jh->b_frozen_data) {
			printk("<4>%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
			jbd_free(jh->b_frozen_data, bh->b_size);
		}
		if (jh->b_committed_data) {
			printk("<4>%s: freeing b_committed_data\n", "__journal_remove_journal_head");
			jbd_free(jh->b_committed_data, bh->b_size);
		}
		bh->b_private = nullptr;
		jh->b_bh = nullptr;
		clear_buffer_jbd(bh);
		__brelse(bh);
		kmem_cache_free(jbd_journal_head_cache, jh);
	}
}

void __blist_add_buffer(journal_head **list, journal_head *jh)
{
	if (!*list) {
		jh->b_tnext = jh->b_tprev = jh;
		*list = jh;
	} else {
		journal_head *first = *list, *last = first->b_tprev;
		jh->b_tprev = last;
		jh->b_tnext = first;
		last->b_tnext = first->b_tprev = jh;
	}
}

void __blist_del_buffer(journal_head **list, journal_head *jh)
{
	if (*list == jh) {
		*list = jh->b_tnext;
		if (*list == jh)
			*list = nullptr;
	}
	jh->b_tprev->b_tnext = jh->b_tnext;
	jh->b_tnext->b_tprev = jh->b_tprev;
}

journal_head **list_of(transaction *t, unsigned kind)
{
	switch (kind) {
	case BJ_SyncData:
		return &t->t_sync_datalist;
	case BJ_Metadata:
		return &t->t_buffers;
	case BJ_Forget:
		return &t->t_forget;
	case BJ_IO:
		return &t->t_iobuf_list;
	case BJ_Shadow:
		return &t->t_shadow_list;
	case BJ_LogCtl:
		return &t->t_log_list;
	case BJ_Reserved:
		return &t->t_reserved_list;
	case BJ_Locked:
		return &t->t_locked_list;
	}
	return nullptr;
}

} // namespace

void jbd_warn_dirty_buffer(buffer_head *bh)
{
	char b[DISK_NAME_LEN + 8];
	printk("<4>JBD: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). "
	       "There's a risk of filesystem corruption in case of system crash.\n",
	       bdevname(bh->b_bdev, b), (unsigned long long)bh->b_blocknr);
}

extern "C" journal_head *journal_add_journal_head(buffer_head *bh)
{
	journal_head *jh, *new_jh = nullptr;
repeat:
	if (!buffer_jbd(bh))
		new_jh = journal_alloc_journal_head();
	jbd_lock_bh_journal_head(bh);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
	} else {
		J_ASSERT(atomic_read(&bh->b_count) > 0 || (bh->b_page && bh->b_page->mapping));
		if (!new_jh) {
			jbd_unlock_bh_journal_head(bh);
			goto repeat;
		}
		jh = new_jh;
		new_jh = nullptr;
		set_buffer_jbd(bh);
		bh->b_private = jh;
		jh->b_bh = bh;
		get_bh(bh);
	}
	jh->b_jcount++;
	jbd_unlock_bh_journal_head(bh);
	if (new_jh)
		kmem_cache_free(jbd_journal_head_cache, new_jh);
	return bh2jh(bh);
}

extern "C" journal_head *journal_grab_journal_head(buffer_head *bh)
{
	journal_head *jh = nullptr;
	jbd_lock_bh_journal_head(bh);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
		jh->b_jcount++;
	}
	jbd_unlock_bh_journal_head(bh);
	return jh;
}

extern "C" void journal_remove_journal_head(buffer_head *bh)
{
	jbd_lock_bh_journal_head(bh);
	__journal_remove_journal_head(bh);
	jbd_unlock_bh_journal_head(bh);
}

extern "C" void journal_put_journal_head(journal_head *jh)
{
	buffer_head *bh = jh2bh(jh);
	jbd_lock_bh_journal_head(bh);
	J_ASSERT(jh->b_jcount > 0);
	--jh->b_jcount;
	if (!jh->b_jcount && !jh->b_transaction) {
		__journal_remove_journal_head(bh);
		__brelse(bh);
	}
	jbd_unlock_bh_journal_head(bh);
}

extern "C" void __journal_temp_unlink_buffer(journal_head *jh)
{
	transaction *t = jh->b_transaction;
	buffer_head *bh = jh2bh(jh);
	J_ASSERT(jbd_is_locked_bh_state(bh));
	if (jh->b_jlist != BJ_None)
		J_ASSERT(t != nullptr);
	switch (jh->b_jlist) {
	case BJ_None:
		return;
	case BJ_Metadata:
		jbd_list_lock_held(t->t_journal); // the caller's
		t->t_nr_buffers--;
		J_ASSERT(t->t_nr_buffers >= 0);
		break;
	}
	__blist_del_buffer(list_of(t, jh->b_jlist), jh);
	jh->b_jlist = BJ_None;
	if (test_clear_buffer_jbddirty(bh))
		mark_buffer_dirty(bh);
}

extern "C" void __journal_unfile_buffer(journal_head *jh)
{
	__journal_temp_unlink_buffer(jh);
	jh->b_transaction = nullptr;
}

extern "C" void journal_unfile_buffer(journal *j, journal_head *jh)
{
	jbd_lock_bh_state(jh2bh(jh));
	spin_lock(&j->j_list_lock);
	__journal_unfile_buffer(jh);
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(jh2bh(jh));
}

extern "C" void __journal_file_buffer(journal_head *jh, transaction *t, int jlist)
{
	buffer_head *bh = jh2bh(jh);
	int was_dirty = 0;
	J_ASSERT(jbd_is_locked_bh_state(bh));
	J_ASSERT(jh->b_transaction == t || jh->b_transaction == nullptr);
	if (jh->b_transaction && jh->b_jlist == (unsigned)jlist)
		return;
	if (jlist == BJ_Metadata || jlist == BJ_Reserved || jlist == BJ_Shadow || jlist == BJ_Forget) {
		if (buffer_dirty(bh))
			jbd_warn_dirty_buffer(bh);
		// Both bits go, whichever was set: a dirty bit left beside
		// BH_JBDDirty would let writeback put the block in place before
		// its commit (and the unlink below would set it again).
		int dirty = test_clear_buffer_dirty(bh);
		int jbddirty = test_clear_buffer_jbddirty(bh);
		was_dirty = dirty || jbddirty;
	}
	if (jh->b_transaction)
		__journal_temp_unlink_buffer(jh);
	jh->b_transaction = t;
	if (jlist == BJ_None) {
		J_ASSERT(!jh->b_committed_data);
		J_ASSERT(!jh->b_frozen_data);
		return;
	}
	__blist_add_buffer(list_of(t, (unsigned)jlist), jh);
	if (jlist == BJ_Metadata) {
		jbd_list_lock_held(t->t_journal); // the caller's
		t->t_nr_buffers++;
	}
	jh->b_jlist = (unsigned)jlist;
	if (was_dirty)
		set_buffer_jbddirty(bh);
}

extern "C" void journal_file_buffer(journal_head *jh, transaction *t, int jlist)
{
	jbd_lock_bh_state(jh2bh(jh));
	spin_lock(&t->t_journal->j_list_lock);
	__journal_file_buffer(jh, t, jlist);
	spin_unlock(&t->t_journal->j_list_lock);
	jbd_unlock_bh_state(jh2bh(jh));
}

extern "C" void __journal_refile_buffer(journal_head *jh)
{
	buffer_head *bh = jh2bh(jh);
	J_ASSERT(jbd_is_locked_bh_state(bh));
	if (!jh->b_next_transaction) {
		__journal_unfile_buffer(jh);
		return;
	}
	int was_dirty = test_clear_buffer_jbddirty(bh);
	__journal_temp_unlink_buffer(jh);
	jh->b_transaction = jh->b_next_transaction;
	jh->b_next_transaction = nullptr;
	__journal_file_buffer(jh, jh->b_transaction, jh->b_modified ? BJ_Metadata : BJ_Reserved);
	J_ASSERT(t_state_snapshot(jh->b_transaction) == T_RUNNING);
	if (was_dirty)
		set_buffer_jbddirty(bh);
}

extern "C" void journal_refile_buffer(journal *j, journal_head *jh)
{
	buffer_head *bh = jh2bh(jh);
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	__journal_refile_buffer(jh);
	jbd_unlock_bh_state(bh);
	journal_remove_journal_head(bh);
	spin_unlock(&j->j_list_lock);
	__brelse(bh);
}

namespace {

// Drops a buffer from a transaction being truncated; 1 when it may be freed.
int __dispose_buffer(journal_head *jh, transaction *t)
{
	buffer_head *bh = jh2bh(jh);
	__journal_unfile_buffer(jh);
	if (jh->b_cp_transaction) {
		clear_buffer_dirty(bh);
		// Nothing of t changed the buffer: left set from the transaction
		// that logged it, the flag would let t journal it again without
		// taking a credit for it.
		jh->b_modified = 0;
		__journal_file_buffer(jh, t, BJ_Forget);
		return 0;
	}
	journal_remove_journal_head(bh);
	__brelse(bh);
	return 1;
}

// Whether transaction tid is past writing out its ordered data (or no
// longer committing).
static bool journal_data_submitted(journal *j, u32 tid)
{
	spin_lock(&j->j_state_lock);
	transaction *t = j->j_committing_transaction;
	bool done = !t || t->t_tid != tid;
	if (!done) {
		jbd_state_lock_held(t->t_journal);
		done = t->t_data_submitted;
	}
	spin_unlock(&j->j_state_lock);
	return done;
}

// The caller holds the buffer lock; it is dropped and retaken while the
// buffer of a page straddling the new size waits for its commit.
int journal_unmap_buffer(journal *j, buffer_head *bh, bool partial_page)
{
	int may_free = 1;
	journal_head *jh;
retry:
	if (!buffer_jbd(bh))
		goto zap_buffer_unlocked;
	spin_lock(&j->j_state_lock);
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	jh = journal_grab_journal_head(bh);
	if (!jh)
		goto zap_buffer_no_jh;
	{
		transaction *t = jh->b_transaction;
		if (!t) {
			if (!jh->b_cp_transaction || (!buffer_dirty(bh) && !buffer_jbddirty(bh)))
				goto zap_buffer;
			// Still waiting for its checkpoint, the buffer is handed to a
			// transaction to drop it, and unmapped like any other: a page
			// kept in the cache must not take a later write to the freed
			// block through it.
			if (j->j_running_transaction) {
				may_free = __dispose_buffer(jh, j->j_running_transaction);
				goto zap_buffer;
			}
			if (j->j_committing_transaction) {
				may_free = __dispose_buffer(jh, j->j_committing_transaction);
				goto zap_buffer;
			}
			clear_buffer_jbddirty(bh);
			goto zap_buffer;
		}
		if (t == j->j_committing_transaction) {
			if (jh->b_jlist == BJ_Locked) {
				// Its write is over. Taken off here, the commit
				// no longer sees a failed one: the caller holds
				// the page lock and marks the mapping instead.
				page *pg = bh->b_page;
				if (!buffer_uptodate(bh) && pg) {
					if (pg->mapping)
						set_bit(AS_EIO, &pg->mapping->flags);
					SetPageError(pg);
				}
				may_free = __dispose_buffer(jh, t);
				goto zap_buffer;
			}
			// The page stays in the cache: left mapped to the freed
			// block, the buffer would take a later extending write's
			// data there without the file getting a block for it. Wait
			// until the commit is done with it and unmap it properly.
			// Ordered data is done with once written out: the commit
			// locks the pages of failed writes only after that, so a
			// wait for the whole commit here, under the page lock,
			// could wait for itself.
			if (partial_page) {
				u32 tid = t->t_tid;
				jbd_state_lock_held(t->t_journal);
				bool data = jh->b_jlist == BJ_SyncData && !t->t_data_submitted;
				journal_put_journal_head(jh);
				spin_unlock(&j->j_list_lock);
				jbd_unlock_bh_state(bh);
				spin_unlock(&j->j_state_lock);
				unlock_buffer(bh);
				if (data)
					wait_event(j->j_wait_done_commit, journal_data_submitted(j, tid));
				else
					(void)log_wait_commit(j, tid);
				lock_buffer(bh);
				goto retry;
			}
			set_buffer_freed(bh);
			if (jh->b_next_transaction) {
				J_ASSERT(jh->b_next_transaction == j->j_running_transaction);
				jh->b_next_transaction = nullptr;
			}
			journal_put_journal_head(jh);
			spin_unlock(&j->j_list_lock);
			jbd_unlock_bh_state(bh);
			spin_unlock(&j->j_state_lock);
			return 0;
		}
		J_ASSERT(t == j->j_running_transaction);
		may_free = __dispose_buffer(jh, t);
	}
zap_buffer:
	journal_put_journal_head(jh);
zap_buffer_no_jh:
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	spin_unlock(&j->j_state_lock);
zap_buffer_unlocked:
	clear_buffer_dirty(bh);
	J_ASSERT(!buffer_jbddirty(bh));
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	// The revoke bits speak for the block the buffer mapped: kept, they
	// would let journalling the block it maps next skip cancelling that
	// block's revoke.
	clear_buffer_revoked(bh);
	clear_buffer_revokevalid(bh);
	bh->b_bdev = nullptr;
	return may_free;
}

} // namespace

extern "C" void journal_invalidatepage(journal *j, page *pg, unsigned long offset)
{
	J_ASSERT(PageLocked(pg));
	if (!page_has_buffers(pg))
		return;
	int may_free = 1;
	// A caller inside a handle (a failed write trimming its blocks) must
	// not wait for a commit that waits for that handle.
	bool partial_page = offset != 0 && !journal_current_handle();
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned long curr_off = 0;
	do {
		unsigned long next_off = curr_off + bh->b_size;
		buffer_head *next = bh->b_next_in_page;
		if (offset <= curr_off) {
			lock_buffer(bh);
			may_free &= journal_unmap_buffer(j, bh, partial_page);
			unlock_buffer(bh);
		}
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (!offset && may_free && try_to_free_buffers(pg))
		J_ASSERT(!page_has_buffers(pg));
}

extern "C" int journal_try_to_free_buffers(journal *j, page *pg, gfp_t gfp_mask)
{
	(void)gfp_mask;
	J_ASSERT(PageLocked(pg));
	buffer_head *head = page_buffers(pg), *bh = head;
	do {
		journal_head *jh = journal_grab_journal_head(bh);
		if (!jh)
			continue;
		jbd_lock_bh_state(bh);
		if (!buffer_locked(bh) && !buffer_dirty(bh) && !jh->b_next_transaction) {
			spin_lock(&j->j_list_lock);
			if (jh->b_transaction && !jh->b_cp_transaction &&
			    (jh->b_jlist == BJ_SyncData || jh->b_jlist == BJ_Locked)) {
				__journal_unfile_buffer(jh);
				journal_remove_journal_head(bh);
				__brelse(bh);
			} else if (!jh->b_transaction && jh->b_cp_transaction && jh->b_jlist == BJ_None) {
				__journal_remove_checkpoint(jh);
				journal_remove_journal_head(bh);
				__brelse(bh);
			}
			spin_unlock(&j->j_list_lock);
		}
		journal_put_journal_head(jh);
		jbd_unlock_bh_state(bh);
		if (buffer_jbd(bh))
			return 0;
	} while ((bh = bh->b_next_in_page) != head);
	return try_to_free_buffers(pg);
}
