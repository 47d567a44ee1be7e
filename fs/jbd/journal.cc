// The journal object: set-up for a journal in an inode or on a device, the
// super block (read, checks, write, version conversion, features), load,
// create, reset, wipe, flush and destroy, the commit thread and its timer,
// commit requests and waits, log block allocation and aborting.
#include "vorix/jbd.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Builds a journal in memory, ties it to its super block on disk and runs the thread that commits
// its transactions. Set-up finds the super block, and loading or creating fills the log's bounds
// and starts the thread. From then on j_commit_request and j_commit_sequence carry the work:
// requesters raise the first and wake the thread, a commit advances the second, and waiters sleep
// until it reaches their ID. j_state_lock guards these fields and the log head, tail and flags,
// and is dropped around I/O and sleeps. Teardown runs in reverse: stop the thread, commit,
// checkpoint, mark the log empty, free.
unsigned jbd_order(size_t size)
{
	unsigned order = 0;
	// With 4096-byte pages a size of 5000 takes one pass and gives order 1, two pages; 4096 or
	// less gives order 0.
	while (((size_t)PAGE_SIZE << order) < size)
		order++;
	return order;
}

} // namespace

// Both caches are null until journal_init has made them and again after journal_destroy_caches,
// which relies on that to undo a partial set-up.
kmem_cache *jbd_journal_head_cache;
kmem_cache *jbd_handle_cache;

// Whole pages rather than slab memory: the commit code points a buffer head at such a copy through
// virt_to_page. Returns null when no pages are free.
void *jbd_alloc(size_t size, gfp_t flags) { return (void *)__get_free_pages(flags, jbd_order(size)); }
// The size must give the same order as the one passed to jbd_alloc, since the page count is worked
// out again from it.
void jbd_free(void *ptr, size_t size) { free_pages((unsigned long)ptr, jbd_order(size)); }

// ---- The super block. ----

namespace {

// A null j_sb_buffer afterwards tells journal_destroy that there is no super block to write or
// release.
void journal_fail_superblock(journal *j)
{
	brelse(j->j_sb_buffer);
	j->j_sb_buffer = nullptr;
}

} // namespace

// Checks the super block and takes the format version and, if smaller, the length from it. On
// failure the buffer is released, so the journal can then only be destroyed.
int journal_get_superblock(journal *j)
{
	buffer_head *bh = j->j_sb_buffer;
	// A buffer that is already up to date is not read again, so update_format, wipe and load can
	// each call this in turn.
	if (!buffer_uptodate(bh)) {
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			printk("<3>JBD: IO error reading journal superblock\n");
			journal_fail_superblock(j);
			return -EIO;
		}
	}
	journal_superblock *sb = j->j_superblock;
	int err = -EINVAL;
	if (sb->s_header.h_magic != cpu_to_be32(JFS_MAGIC_NUMBER) ||
	    sb->s_blocksize != cpu_to_be32(j->j_blocksize)) {
		printk("<4>JBD: no valid journal superblock found\n");
		goto out;
	}
	switch (be32_to_cpu(sb->s_header.h_blocktype)) {
	case JFS_SUPERBLOCK_V1:
		j->j_format_version = 1;
		break;
	case JFS_SUPERBLOCK_V2:
		j->j_format_version = 2;
		break;
	default:
		printk("<4>JBD: unrecognised superblock format ID\n");
		goto out;
	}
	// The log may use less than the space it was given, not more: with j_maxlen 8192, an s_maxlen
	// of 4096 lowers it to 4096, while 8193 is refused.
	if (be32_to_cpu(sb->s_maxlen) < j->j_maxlen)
		j->j_maxlen = be32_to_cpu(sb->s_maxlen);
	else if (be32_to_cpu(sb->s_maxlen) > j->j_maxlen) {
		printk("<4>JBD: journal file too short\n");
		goto out;
	}
	// Block 0 of the log is the super block, so the log proper cannot start there. The upper bound
	// is the length as just lowered, so this test has to come after that one.
	if (!sb->s_first || be32_to_cpu(sb->s_first) >= j->j_maxlen) {
		printk("<4>JBD: Invalid start block of journal: %u\n", be32_to_cpu(sb->s_first));
		goto out;
	}
	return 0;
out:
	journal_fail_superblock(j);
	return err;
}

// Copies the recorded log state into the journal. A j_tail of 0 means that the log on disk is
// empty, which journal_wipe tests.
int load_superblock(journal *j)
{
	TRY(journal_get_superblock(j));
	journal_superblock *sb = j->j_superblock;
	spin_guard state(&j->j_state_lock);
	j->j_tail_sequence = be32_to_cpu(sb->s_sequence);
	j->j_tail = be32_to_cpu(sb->s_start);
	j->j_first = be32_to_cpu(sb->s_first);
	j->j_last = be32_to_cpu(sb->s_maxlen);
	j->j_errno = (int)be32_to_cpu(sb->s_errno);
	return 0;
}

// Writes tail, sequence and error to the super block, and keeps JFS_FLUSHED in step with it. Takes
// j_state_lock itself, so the caller must not hold it. With wait set it returns after the write
// has ended, otherwise once it has been started.
extern "C" void journal_update_superblock(journal *j, int wait)
{
	journal_superblock *sb = j->j_superblock;
	buffer_head *bh = j->j_sb_buffer;
	// Nothing to record: but an error the journal was aborted with must
	// reach the disk even when the log is empty.
	spin_lock(&j->j_state_lock);
	// An empty log stays marked empty while no transaction ID has been handed out since, even if
	// j_tail is already set to the first block, as it is after journal_reset.
	if (sb->s_start != 0 || j->j_tail_sequence != j->j_transaction_sequence ||
	    be32_to_cpu(sb->s_errno) != (u32)j->j_errno) {
		sb->s_sequence = cpu_to_be32(j->j_tail_sequence);
		sb->s_start = cpu_to_be32(j->j_tail);
		sb->s_errno = cpu_to_be32(j->j_errno);
		// Writing can sleep, so the fields are filled in under the spinlock and the buffer goes
		// out without it.
		spin_unlock(&j->j_state_lock);
		mark_buffer_dirty(bh);
		if (wait)
			(void)sync_dirty_buffer(bh);
		else
			ll_rw_block(SWRITE, 1, &bh);
		spin_lock(&j->j_state_lock);
	}
	// A start of 0 sets JFS_FLUSHED, which makes the next commit call this method before it writes
	// any log block. Without that, recovery would find an empty log and skip the new transaction.
	if (sb->s_start)
		j->j_flags &= ~JFS_FLUSHED;
	else
		j->j_flags |= JFS_FLUSHED;
	spin_unlock(&j->j_state_lock);
}

// Turns a version 1 super block into version 2 in place, and does nothing to one that is version 2
// already.
extern "C" int journal_update_format(journal *j)
{
	TRY(journal_get_superblock(j));
	journal_superblock *sb = j->j_superblock;
	switch (be32_to_cpu(sb->s_header.h_blocktype)) {
	case JFS_SUPERBLOCK_V2:
		return 0;
	case JFS_SUPERBLOCK_V1:
		break;
	default:
		return -EINVAL;
	}
	printk("<4>JBD: Converting superblock from version 1 to 2.\n");
	// The first 36 bytes are kept and the rest of the block is cleared; with 1024-byte blocks that
	// is 988 bytes. Clearing comes before the new fields are set, or it could wipe them.
	memset((char *)sb + 36, 0, j->j_blocksize - 36);
	sb->s_nr_users = cpu_to_be32(1);
	sb->s_header.h_blocktype = cpu_to_be32(JFS_SUPERBLOCK_V2);
	j->j_format_version = 2;
	buffer_head *bh = j->j_sb_buffer;
	mark_buffer_dirty(bh);
	(void)sync_dirty_buffer(bh);
	return 0;
}

// Returns 1 only when every bit asked for is set: asking for bits 3 where only bit 1 is set gives
// 0. Asking for nothing gives 1, and version 1 has no feature fields to look at.
extern "C" int journal_check_used_features(journal *j, unsigned long compat, unsigned long ro,
					   unsigned long incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	if (j->j_format_version == 1)
		return 0;
	journal_superblock *sb = j->j_superblock;
	return (be32_to_cpu(sb->s_feature_compat) & compat) == compat &&
	       (be32_to_cpu(sb->s_feature_ro_compat) & ro) == ro &&
	       (be32_to_cpu(sb->s_feature_incompat) & incompat) == incompat;
}

// Tells whether the bits could be turned on: the format must be version 2, no compat or ro bit is
// accepted, and incompat bits must all be known ones.
extern "C" int journal_check_available_features(journal *j, unsigned long compat, unsigned long ro,
						unsigned long incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	if (j->j_format_version != 2 || compat || ro)
		return 0;
	return (incompat & ~(unsigned long)JFS_KNOWN_INCOMPAT_FEATURES) == 0;
}

// Returns 1 when the features are on afterwards and 0 when they cannot be. The bits are set in the
// super block's buffer in memory; this method starts no write.
extern "C" int journal_set_features(journal *j, unsigned long compat, unsigned long ro, unsigned long incompat)
{
	if (journal_check_used_features(j, compat, ro, incompat))
		return 1;
	if (!journal_check_available_features(j, compat, ro, incompat))
		return 0;
	journal_superblock *sb = j->j_superblock;
	sb->s_feature_compat |= cpu_to_be32(compat);
	sb->s_feature_ro_compat |= cpu_to_be32(ro);
	sb->s_feature_incompat |= cpu_to_be32(incompat);
	return 1;
}

// With 1024-byte blocks the shift is 12 - 10, giving 4 blocks to a page; with 4096-byte blocks it
// gives 1.
extern "C" int journal_blocks_per_page(inode *ino) { return 1 << (12 - ino->i_sb->s_blocksize_bits); }

// ---- Log blocks. ----

extern "C" int journal_bmap(journal *j, unsigned long blocknr, unsigned long *retp)
{
	// Without an inode the log lies directly on its device, so log block numbers are device block
	// numbers already.
	if (!j->j_inode) {
		*retp = blocknr;
		return 0;
	}
	// A result of 0 means the journal file has a hole there. The log cannot be written past it, so
	// the journal is aborted.
	unsigned long ret = (unsigned long)bmap(j->j_inode, blocknr);
	if (ret) {
		*retp = ret;
		return 0;
	}
	char b[DISK_NAME_LEN + 8];
	printk("<1>%s: journal block not found at offset %u on %s\n", "journal_bmap", (unsigned)blocknr,
	       bdevname(j->j_dev, b));
	__journal_abort_soft(j, -EIO);
	return -EIO;
}

// Hands out the block at the head and moves the head on around the ring. With j_first 1 and j_last
// 1024, block 1023 is followed by block 1. The block is used up even when mapping it fails.
extern "C" int journal_next_log_block(journal *j, unsigned long *retp)
{
	unsigned long blocknr;
	{
		spin_guard g(&j->j_state_lock);
		// Callers must have reserved log space beforehand. At least one block stays free after
		// this one is taken, so the head does not run into the tail.
		J_ASSERT(j->j_free > 1);
		blocknr = j->j_head;
		j->j_head++;
		j->j_free--;
		if (j->j_head == j->j_last)
			j->j_head = j->j_first;
	}
	// The mapping may read the journal inode's blocks: not under the lock.
	return journal_bmap(j, blocknr, retp);
}

// Takes the next log block and returns its buffer, zeroed and with a journal head attached, or
// null on failure. The caller fills it in and drops both references when done.
extern "C" journal_head *journal_get_descriptor_buffer(journal *j)
{
	unsigned long blocknr = 0;
	if (journal_next_log_block(j, &blocknr))
		return nullptr;
	buffer_head *bh = __getblk(j->j_dev, blocknr, j->j_blocksize);
	if (!bh)
		return nullptr;
	// The whole block is overwritten, so it can be marked up to date without reading the old log
	// contents from disk.
	lock_buffer(bh);
	memset(bh->b_data, 0, j->j_blocksize);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return journal_add_journal_head(bh);
}

// ---- Commit requests. ----

extern "C" int __log_start_commit(journal *j, u32 target)
{
	// The caller holds j_state_lock. Only the running transaction can be asked for, as a commit
	// takes whatever is running at that time.
	if (j->j_running_transaction && j->j_running_transaction->t_tid == target) {
		j->j_commit_request = target;
		wake_up(&j->j_wait_commit);
		return 1;
	}
	// A target at or below the last request is already committing or done, so 0 is returned
	// quietly. With request 7 and transaction 8 running, a target of 9 matches neither and warns,
	// once only.
	if (!tid_geq(j->j_commit_request, target)) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk("jbd: bad log_start_commit: %u %u %u %u\n", j->j_commit_request, j->j_commit_sequence,
			       target, j->j_running_transaction ? j->j_running_transaction->t_tid : 0);
			WARN_ON_AT(1, "fs/jbd/journal", 0);
		}
	}
	return 0;
}

// Returns 1 when the commit was requested, and 0 when tid is not the running transaction, which
// includes one that is already committing.
extern "C" int log_start_commit(journal *j, u32 tid)
{
	spin_guard g(&j->j_state_lock);
	return __log_start_commit(j, tid);
}

// The wait's test, read unlocked (outside the analysis, which would take
// it for a race) and rechecked under j_state_lock once it passes.
static bool commit_done(journal *j, u32 tid) __no_lock_analysis { return !tid_gt(tid, READ_ONCE(j->j_commit_sequence)); }

// Waits by ID, not by pointer, because a finished transaction may be freed at once. It sets no
// request itself; the callers here do that first or wait for a commit already under way. An
// aborted journal gives -EIO even when the ID has been reached.
extern "C" int log_wait_commit(journal *j, u32 tid)
{
	spin_lock(&j->j_state_lock);
	while (tid_gt(tid, j->j_commit_sequence)) {
		wake_up(&j->j_wait_commit);
		spin_unlock(&j->j_state_lock);
		wait_event(j->j_wait_done_commit, commit_done(j, tid));
		spin_lock(&j->j_state_lock);
	}
	spin_unlock(&j->j_state_lock);
	if (unlikely(is_journal_aborted(j))) {
		printk("<0>journal commit I/O error\n");
		return -EIO;
	}
	return 0;
}

// Returns 1 when there is a commit to wait for and stores its ID if ptid is not null. The running
// transaction is preferred: it is the newer, so waiting for it covers the committing one too.
extern "C" int journal_start_commit(journal *j, u32 *ptid)
{
	spin_guard g(&j->j_state_lock);
	if (j->j_running_transaction) {
		u32 tid = j->j_running_transaction->t_tid;
		__log_start_commit(j, tid);
		if (ptid)
			*ptid = tid;
		return 1;
	}
	if (j->j_committing_transaction) {
		if (ptid)
			*ptid = j->j_committing_transaction->t_tid;
		return 1;
	}
	return 0;
}

// Returns 1 after waiting for a commit, whatever its outcome, and 0 when there was nothing to wait
// for.
extern "C" int journal_force_commit_nested(journal *j)
{
	u32 tid;
	{
		spin_guard g(&j->j_state_lock);
		transaction *t = nullptr;
		// A task with a handle open must not wait for the running transaction: the commit waits
		// for all open handles, this task's included, and neither would go on. It waits for the
		// committing one instead, if there is one.
		if (j->j_running_transaction && !current->journal_info) {
			t = j->j_running_transaction;
			__log_start_commit(j, t->t_tid);
		} else if (j->j_committing_transaction)
			t = j->j_committing_transaction;
		if (!t)
			return 0;
		// The ID is copied under the lock, since the transaction may be gone once the lock is
		// dropped.
		tid = t->t_tid;
	}
	(void)log_wait_commit(j, tid);
	return 1;
}

// ---- The commit thread. ----

namespace {

// The timer only wakes the thread; the thread itself compares t_expires with the clock and makes
// the request.
void commit_timeout(unsigned long data) { wake_up_process((task_struct *)data); }

// Commits when the request differs from the last committed ID, otherwise sleeps until woken by a
// request, the timer or unmount. JFS_UNMOUNT is tested before pending work, so a transaction may
// still be running at exit; journal_destroy commits it.
int kjournald(void *arg)
{
	journal *j = (journal *)arg;
	setup_timer(&j->j_commit_timer, commit_timeout, (unsigned long)current);
	spin_lock(&j->j_state_lock);
	j->j_task = current;
	spin_unlock(&j->j_state_lock);
	wake_up(&j->j_wait_done_commit);
	printk("<6>kjournald starting.  Commit interval %ld seconds\n", (long)(j->j_commit_interval / HZ));
	spin_lock(&j->j_state_lock);
	for (;;) {
		if (j->j_flags & JFS_UNMOUNT)
			break;
		if (j->j_commit_sequence != j->j_commit_request) {
			// del_timer_sync may wait for the handler and the commit takes j_state_lock itself, so
			// neither can run with it held.
			spin_unlock(&j->j_state_lock);
			del_timer_sync(&j->j_commit_timer);
			journal_commit_transaction(j);
			spin_lock(&j->j_state_lock);
			continue;
		}
		wake_up(&j->j_wait_done_commit);
		if (freezing(current)) {
			spin_unlock(&j->j_state_lock);
			try_to_freeze();
			spin_lock(&j->j_state_lock);
		} else {
			DEFINE_WAIT(wait);
			// The thread joins the queue before it tests the conditions. A wake-up that comes
			// between the tests and schedule() then makes it runnable again and is not lost.
			prepare_to_wait(&j->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
			bool should_sleep = true;
			if (j->j_commit_sequence != j->j_commit_request)
				should_sleep = false;
			transaction *t = j->j_running_transaction;
			if (t && time_after_eq(jiffies, t->t_expires))
				should_sleep = false;
			if (j->j_flags & JFS_UNMOUNT)
				should_sleep = false;
			if (should_sleep) {
				spin_unlock(&j->j_state_lock);
				schedule();
				spin_lock(&j->j_state_lock);
			}
			finish_wait(&j->j_wait_commit, &wait);
		}
		// The transaction is looked up again because the lock was dropped during the sleep. An
		// expired one becomes the request, and the next turn of the loop commits it.
		transaction *t = j->j_running_transaction;
		if (t && time_after_eq(jiffies, t->t_expires))
			j->j_commit_request = t->t_tid;
	}
	spin_unlock(&j->j_state_lock);
	// The journal may go once j_task is clear: the timer first.
	del_timer_sync(&j->j_commit_timer);
	spin_lock(&j->j_state_lock);
	// Clearing j_task is what journal_kill_thread waits for.
	j->j_task = nullptr;
	spin_unlock(&j->j_state_lock);
	wake_up(&j->j_wait_done_commit);
	return 0;
}

int journal_start_thread(journal *j)
{
	task_struct *t = kthread_run(kjournald, j, "kjournald");
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// Returning only after the thread has set j_task makes sure that a later journal_kill_thread
	// sees a thread to stop.
	wait_event(j->j_wait_done_commit, jbd_task_snapshot(j) != nullptr);
	return 0;
}

// Returns once the thread has gone, and straight away if none was started, as for a journal that
// was never loaded. The wake-up is repeated on each turn until j_task is clear.
void journal_kill_thread(journal *j)
{
	spin_lock(&j->j_state_lock);
	j->j_flags |= JFS_UNMOUNT;
	while (j->j_task) {
		wake_up(&j->j_wait_commit);
		spin_unlock(&j->j_state_lock);
		wait_event(j->j_wait_done_commit, jbd_task_snapshot(j) == nullptr);
		spin_lock(&j->j_state_lock);
	}
	spin_unlock(&j->j_state_lock);
}

// ---- Set-up. ----

journal *journal_init_common(void)
{
	// Zeroed memory gives the null transaction pointers, the null j_wbuf and the zero j_errno that
	// the other methods start from.
	journal *j = (journal *)kzalloc(sizeof(*j), GFP_KERNEL);
	if (!j)
		return nullptr;
	init_waitqueue_head(&j->j_wait_transaction_locked);
	init_waitqueue_head(&j->j_wait_logspace);
	init_waitqueue_head(&j->j_wait_done_commit);
	init_waitqueue_head(&j->j_wait_checkpoint);
	init_waitqueue_head(&j->j_wait_commit);
	init_waitqueue_head(&j->j_wait_updates);
	mutex_init(&j->j_barrier);
	mutex_init(&j->j_checkpoint_mutex);
	spin_lock_init(&j->j_revoke_lock);
	spin_lock_init(&j->j_list_lock);
	spin_lock_init(&j->j_state_lock);
	j->j_commit_interval = HZ * 5;
	// A journal starts out aborted, and journal_load or journal_create lifts that. Until then
	// __journal_abort_soft returns at once, so a failed journal_bmap during set-up does not reach
	// for a super block that is not there yet.
	j->j_flags = JFS_ABORT;
	if (journal_init_revoke(j, JBD_REVOKE_HASH_SIZE)) {
		kfree(j);
		return nullptr;
	}
	return j;
}

// Frees the journal's own memory, including when j_wbuf was never allocated. The super block
// buffer and the inode are left to the caller.
void journal_free(journal *j)
{
	journal_destroy_revoke(j);
	kfree(j->j_wbuf);
	kfree(j);
}

bool journal_alloc_wbuf(journal *j, const char *fn)
{
	// An upper bound on the tags in one descriptor block: 1024-byte blocks with 8-byte tags give
	// 128 entries. The commit uses the same array for data and for log buffers, and submits it
	// whenever it is full.
	j->j_wbufsize = j->j_blocksize / (int)sizeof(journal_block_tag);
	j->j_wbuf = (buffer_head **)kmalloc(j->j_wbufsize * sizeof(buffer_head *), GFP_KERNEL);
	if (!j->j_wbuf) {
		printk("<3>%s: Cant allocate bhs for commit thread\n", fn);
		return false;
	}
	return true;
}

// Starts an empty log at its first block, then starts the commit thread. Any recovery has to be
// over by now, as the old head and tail are lost here.
int journal_reset(journal *j)
{
	journal_superblock *sb = j->j_superblock;
	unsigned long first = be32_to_cpu(sb->s_first);
	unsigned long last = be32_to_cpu(sb->s_maxlen);
	if (first + JFS_MIN_JOURNAL_BLOCKS > last + 1) {
		printk("<3>JBD: Journal too short (blocks %u-%u).\n", (unsigned)first, (unsigned)last);
		journal_fail_superblock(j);
		return -EINVAL;
	}
	{
		spin_guard state(&j->j_state_lock);
		j->j_first = first;
		j->j_last = last;
		j->j_head = first;
		j->j_tail = first;
		// j_last is one past the last usable block: first 1 and last 1024 leave blocks 1 to 1023,
		// so 1023 are free.
		j->j_free = last - first;
		j->j_tail_sequence = j->j_transaction_sequence;
		// The last committed ID is one below the next to be given out, and the request equals it,
		// so the new thread finds nothing to commit.
		j->j_commit_sequence = j->j_transaction_sequence - 1;
		j->j_commit_request = j->j_commit_sequence;
		// One transaction may take a quarter of the log at most: 256 buffers when j_maxlen is
		// 1024.
		j->j_max_transaction_buffers = (int)(j->j_maxlen / 4);
	}
	journal_update_superblock(j, 1);
	return journal_start_thread(j);
}

} // namespace

// Sets up a journal of len blocks on a device, with its super block at start. Nothing is read yet;
// journal_load does that. Returns null on failure with everything allocated here freed.
extern "C" journal *journal_init_dev(bdev *bd, bdev *fs_dev, int start, int len, int blocksize)
{
	journal *j = journal_init_common();
	if (!j)
		return nullptr;
	j->j_blocksize = blocksize;
	if (!journal_alloc_wbuf(j, "journal_init_dev")) {
		journal_free(j);
		return nullptr;
	}
	j->j_dev = bd;
	j->j_fs_dev = fs_dev;
	j->j_blk_offset = (unsigned long)start;
	j->j_maxlen = (unsigned)len;
	buffer_head *bh = __getblk(j->j_dev, (sector_t)start, (unsigned)j->j_blocksize);
	if (!bh) {
		printk("<3>%s: Cannot get buffer for journal superblock\n", "journal_init_dev");
		journal_free(j);
		return nullptr;
	}
	j->j_sb_buffer = bh;
	j->j_superblock = (journal_superblock *)bh->b_data;
	return j;
}

// As journal_init_dev, for a journal kept in a file. On success journal_destroy drops the inode
// reference; on failure it stays with the caller.
extern "C" journal *journal_init_inode(inode *ino)
{
	journal *j = journal_init_common();
	if (!j)
		return nullptr;
	j->j_dev = j->j_fs_dev = ino->i_sb->s_bdev;
	j->j_inode = ino;
	// The length comes from the file size: 32 MiB with 1024-byte blocks gives 32768 blocks.
	j->j_maxlen = (unsigned)(ino->i_size >> ino->i_sb->s_blocksize_bits);
	j->j_blocksize = (int)ino->i_sb->s_blocksize;
	if (!journal_alloc_wbuf(j, "journal_init_inode")) {
		journal_free(j);
		return nullptr;
	}
	unsigned long blocknr = 0;
	if (journal_bmap(j, 0, &blocknr)) {
		printk("<3>%s: Cannnot locate journal superblock\n", "journal_init_inode");
		journal_free(j);
		return nullptr;
	}
	buffer_head *bh = __getblk(j->j_dev, blocknr, (unsigned)j->j_blocksize);
	if (!bh) {
		printk("<3>%s: Cannot get buffer for journal superblock\n", "journal_init_inode");
		journal_free(j);
		return nullptr;
	}
	j->j_sb_buffer = bh;
	j->j_superblock = (journal_superblock *)bh->b_data;
	return j;
}

extern "C" int journal_load(journal *j)
{
	TRY(load_superblock(j));
	journal_superblock *sb = j->j_superblock;
	// Version 1 has no feature fields to check. The masks are swapped instead of the fields, as a
	// bit test works equally in disk byte order.
	if (j->j_format_version >= 2 &&
	    (sb->s_feature_ro_compat & ~cpu_to_be32(JFS_KNOWN_ROCOMPAT_FEATURES) ||
	     sb->s_feature_incompat & ~cpu_to_be32(JFS_KNOWN_INCOMPAT_FEATURES))) {
		printk("<4>JBD: Unrecognised features on journal\n");
		return -EINVAL;
	}
	// Recovery must come first, since the reset starts the log over; if it fails, the reset is not
	// run.
	if (journal_recover(j) || journal_reset(j)) {
		printk("<4>JBD: recovery failed\n");
		return -EIO;
	}
	// Only a journal that passed every step loses JFS_ABORT; after an earlier return it still
	// refuses work.
	j->j_flags &= ~JFS_ABORT;
	j->j_flags |= JFS_LOADED;
	return 0;
}

extern "C" int journal_create(journal *j)
{
	if (j->j_maxlen < JFS_MIN_JOURNAL_BLOCKS) {
		printk("<3>Journal length (%d blocks) too short.\n", (int)j->j_maxlen);
		journal_fail_superblock(j);
		return -EINVAL;
	}
	if (!j->j_inode) {
		printk("<0>%s: creation of journal on external device!\n", "journal_create");
		BUG();
	}
	// Clears every block of the log, block 0 with the super block included, so that old contents
	// cannot pass for log records. The super block's fields are therefore filled in afterwards.
	for (unsigned long i = 0; i < j->j_maxlen; i++) {
		unsigned long blocknr = 0;
		TRY(journal_bmap(j, i, &blocknr));
		buffer_head *bh = __getblk(j->j_dev, blocknr, (unsigned)j->j_blocksize);
		if (!bh)
			return -ENOMEM;
		lock_buffer(bh);
		memset(bh->b_data, 0, j->j_blocksize);
		mark_buffer_dirty(bh);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		__brelse(bh);
	}
	(void)sync_blockdev(j->j_dev);
	journal_superblock *sb = j->j_superblock;
	sb->s_header.h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
	sb->s_header.h_blocktype = cpu_to_be32(JFS_SUPERBLOCK_V2);
	sb->s_blocksize = cpu_to_be32(j->j_blocksize);
	sb->s_maxlen = cpu_to_be32(j->j_maxlen);
	sb->s_first = cpu_to_be32(1);
	spin_lock(&j->j_state_lock);
	// With 1 as the first ID, the reset sets the last committed ID to 0.
	j->j_transaction_sequence = 1;
	j->j_flags &= ~JFS_ABORT;
	spin_unlock(&j->j_state_lock);
	j->j_format_version = 2;
	// The empty log is not written by the reset (its super block says
	// empty already), so the new super block goes out here.
	mark_buffer_dirty(j->j_sb_buffer);
	(void)sync_dirty_buffer(j->j_sb_buffer);
	return journal_reset(j);
}

// Discards a log's contents, so it must come before journal_load. With write 0 the log is only
// passed over and its super block on disk stays as it is.
extern "C" int journal_wipe(journal *j, int write)
{
	J_ASSERT(!(j->j_flags & JFS_LOADED));
	int err = TRY(load_superblock(j));
	spin_lock(&j->j_state_lock);
	bool empty = !j->j_tail;
	spin_unlock(&j->j_state_lock);
	if (empty)
		return 0;
	printk("<4>JBD: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
	err = journal_skip_recovery(j);
	if (write) {
		// The next log must not take up the IDs of the one thrown
		// away, or running into its stale blocks it would replay them.
		if (!err) {
			spin_lock(&j->j_state_lock);
			j->j_tail_sequence = j->j_transaction_sequence;
			spin_unlock(&j->j_state_lock);
		}
		journal_update_superblock(j, 1);
	}
	return err;
}

// Commits what is open, checkpoints everything home and records an empty log. New handles must be
// kept out meanwhile, or the assertions at the end fail.
extern "C" int journal_flush(journal *j)
{
	int err = 0;
	transaction *t = nullptr;
	spin_lock(&j->j_state_lock);
	if (j->j_running_transaction) {
		t = j->j_running_transaction;
		__log_start_commit(j, t->t_tid);
	} else if (j->j_committing_transaction)
		t = j->j_committing_transaction;
	if (t) {
		u32 tid = t->t_tid;
		spin_unlock(&j->j_state_lock);
		(void)log_wait_commit(j, tid);
	} else
		spin_unlock(&j->j_state_lock);

	spin_lock(&j->j_list_lock);
	// The list lock cannot be held across the mutex or the checkpoint's I/O, so the list is looked
	// at afresh on each turn.
	while (!err && j->j_checkpoint_transactions) {
		spin_unlock(&j->j_list_lock);
		mutex_lock(&j->j_checkpoint_mutex);
		err = log_do_checkpoint(j);
		mutex_unlock(&j->j_checkpoint_mutex);
		spin_lock(&j->j_list_lock);
	}
	spin_unlock(&j->j_list_lock);
	if (is_journal_aborted(j))
		return -EIO;
	cleanup_journal_tail(j);

	spin_lock(&j->j_state_lock);
	unsigned long old_tail = j->j_tail;
	// The tail is 0 just for this write, to mark the log empty on disk. The real position comes
	// back afterwards, for the next commit to record.
	j->j_tail = 0;
	spin_unlock(&j->j_state_lock);
	journal_update_superblock(j, 1);
	spin_lock(&j->j_state_lock);
	j->j_tail = old_tail;
	J_ASSERT(!j->j_running_transaction);
	J_ASSERT(!j->j_committing_transaction);
	spin_lock(&j->j_list_lock);
	J_ASSERT(!j->j_checkpoint_transactions);
	spin_unlock(&j->j_list_lock);
	J_ASSERT(j->j_head == j->j_tail);
	J_ASSERT(j->j_tail_sequence == j->j_transaction_sequence);
	spin_unlock(&j->j_state_lock);
	return 0;
}

// The thread has to stop first, so that the last commit here cannot run beside one of its own.
// Frees the journal in every case; -EIO tells that it was aborted and its super block left alone.
extern "C" int journal_destroy(journal *j)
{
	int err = 0;
	journal_kill_thread(j);
	// No thread and no handle left: the last transaction is committed here.
	if (jbd_running_snapshot(j))
		journal_commit_transaction(j);
	spin_lock(&j->j_list_lock);
	while (j->j_checkpoint_transactions) {
		spin_unlock(&j->j_list_lock);
		mutex_lock(&j->j_checkpoint_mutex);
		int e = log_do_checkpoint(j);
		mutex_unlock(&j->j_checkpoint_mutex);
		spin_lock(&j->j_list_lock);
		// An aborted journal cannot write home; its transactions are
		// dropped by the checkpoint's abort path or stay for recovery.
		if (e && is_journal_aborted(j))
			break;
	}
	spin_unlock(&j->j_list_lock);
	J_ASSERT(!jbd_running_snapshot(j));
	J_ASSERT(!jbd_committing_snapshot(j));
	if (j->j_sb_buffer) {
		if (!is_journal_aborted(j)) {
			spin_lock(&j->j_state_lock);
			j->j_tail = 0;
			// Both sequences move on together, from 42 to 43 for example, so they still match, and
			// a super block that already says empty with the same error is not written again.
			j->j_tail_sequence = ++j->j_transaction_sequence;
			spin_unlock(&j->j_state_lock);
			journal_update_superblock(j, 1);
		} else
			err = -EIO;
		brelse(j->j_sb_buffer);
		j->j_sb_buffer = nullptr;
	}
	if (j->j_inode)
		iput(j->j_inode);
	journal_free(j);
	return err;
}

// ---- Errors. ----

extern "C" void __journal_abort_soft(journal *j, int errno_)
{
	// Only the first abort does anything, so its error is the one kept.
	if (j->j_flags & JFS_ABORT)
		return;
	char b[DISK_NAME_LEN + 8];
	printk("<3>Aborting journal on device %s.\n", bdevname(j->j_inode ? j->j_fs_dev : j->j_dev, b));
	spin_lock(&j->j_state_lock);
	if (!j->j_errno)
		j->j_errno = errno_;
	j->j_flags |= JFS_ABORT;
	// The running transaction is still sent through the commit, which skips the log writes on an
	// aborted journal but finishes it and wakes its waiters.
	if (j->j_running_transaction)
		__log_start_commit(j, j->j_running_transaction->t_tid);
	spin_unlock(&j->j_state_lock);
	// An abort with error 0 stops the journal without writing anything to the super block here.
	if (errno_)
		journal_update_superblock(j, 1);
}

extern "C" void journal_abort(journal *j, int errno_) { __journal_abort_soft(j, errno_); }

// An aborted journal reports -EROFS in place of the stored error.
extern "C" int journal_errno(journal *j)
{
	spin_guard g(&j->j_state_lock);
	return (j->j_flags & JFS_ABORT) ? -EROFS : j->j_errno;
}

// Clears the error in memory only, and refuses with -EROFS once the journal is aborted.
extern "C" int journal_clear_err(journal *j)
{
	spin_guard g(&j->j_state_lock);
	if (j->j_flags & JFS_ABORT)
		return -EROFS;
	j->j_errno = 0;
	return 0;
}

// The flag is set only when there is an error to acknowledge.
extern "C" void journal_ack_err(journal *j)
{
	spin_lock(&j->j_state_lock);
	if (j->j_errno)
		j->j_flags |= JFS_ACK_ERR;
	spin_unlock(&j->j_state_lock);
}

// ---- Caches. ----

namespace {

void journal_destroy_caches(void)
{
	journal_destroy_revoke_caches();
	if (jbd_journal_head_cache)
		kmem_cache_destroy(jbd_journal_head_cache);
	jbd_journal_head_cache = nullptr;
	if (jbd_handle_cache)
		kmem_cache_destroy(jbd_handle_cache);
	jbd_handle_cache = nullptr;
}

} // namespace

// Each cache is created only if the steps before it succeeded; after a failure the ones already
// made are destroyed and the error is returned.
extern "C" int journal_init(void)
{
	int ret = journal_init_revoke_caches();
	if (!ret) {
		jbd_journal_head_cache = kmem_cache_create("journal_head", sizeof(journal_head), 0,
							   SLAB_RECLAIM_ACCOUNT, nullptr);
		if (!jbd_journal_head_cache) {
			printk("<0>JBD: no memory for journal_head cache\n");
			ret = -ENOMEM;
		}
	}
	if (!ret) {
		jbd_handle_cache = kmem_cache_create("journal_handle", sizeof(journal_handle), 0,
						     SLAB_RECLAIM_ACCOUNT, nullptr);
		if (!jbd_handle_cache) {
			printk("<0>JBD: failed to create handle cache\n");
			ret = -ENOMEM;
		}
	}
	if (ret)
		journal_destroy_caches();
	return ret;
}

extern "C" void journal_exit(void) { journal_destroy_caches(); }

module_init(journal_init);
