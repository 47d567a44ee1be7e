// The block journal on a RAM disk with its commit thread: a journal laid
// on the disk is loaded, handles are committed by kjournald, the closed
// journal checkpoints home, and a log marked unfinished is replayed at the
// next load.
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jbd.h"
#include "vorix/ktest.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "ktest_threads.h"

extern "C" void ext3_journal_abort_handle(const char *caller, const char *err_fn, buffer_head *bh,
					  journal_handle *handle, int err);

namespace {

constexpr int JBS = 1024;
constexpr unsigned JLEN = 1024;

void write_block(bdev *bd, unsigned block, const void *data)
{
	buffer_head *bh = __getblk(bd, block, JBS);
	lock_buffer(bh);
	memcpy(bh->b_data, data, JBS);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	(void)sync_dirty_buffer(bh);
	brelse(bh);
}

bool block_is(bdev *bd, unsigned block, unsigned char fill)
{
	buffer_head *bh = __bread(bd, block, JBS);
	bool same = bh;
	for (int i = 0; bh && i < JBS; i++)
		same &= (unsigned char)bh->b_data[i] == fill;
	brelse(bh);
	return same;
}

journal *make_device_journal(bdev *bd)
{
	static char block[JBS];
	memset(block, 0, sizeof(block));
	auto *sb = (journal_superblock *)block;
	sb->s_header.h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
	sb->s_header.h_blocktype = cpu_to_be32(JFS_SUPERBLOCK_V2);
	sb->s_blocksize = cpu_to_be32(JBS);
	sb->s_maxlen = cpu_to_be32(JLEN);
	sb->s_first = cpu_to_be32(1);
	sb->s_sequence = cpu_to_be32(1);
	write_block(bd, 0, block);
	journal *j = journal_init_dev(bd, bd, 0, JLEN, JBS);
	if (j && journal_load(j)) {
		(void)journal_destroy(j);
		j = nullptr;
	}
	return j;
}

constexpr int WRITERS = 4;
constexpr int ROUNDS = 32;

struct writer_job {
	journal *j;
	bdev *bd;
	int id;
	int errors;
};

// Each writer owns 8 blocks and stamps three of them per handle with the
// round number; every fourth handle is synchronous.
void writer(void *arg)
{
	auto *w = (writer_job *)arg;
	for (int r = 1; r <= ROUNDS; r++) {
		journal_handle *h = journal_start(w->j, 3);
		if (IS_ERR(h)) {
			w->errors++;
			return;
		}
		for (int k = 0; k < 3; k++) {
			unsigned b = 2000 + w->id * 8 + (r + k) % 8;
			buffer_head *bh = __getblk(w->bd, b, JBS);
			lock_buffer(bh);
			set_buffer_uptodate(bh);
			unlock_buffer(bh);
			if (journal_get_write_access(h, bh))
				w->errors++;
			memset(bh->b_data, r, JBS);
			journal_dirty_metadata(h, bh);
			brelse(bh);
		}
		h->h_sync = r % 4 == 0;
		if (journal_stop(h))
			w->errors++;
	}
}

} // namespace

KTEST_THREADED(journal_handles_from_several_threads)
{
	bdev *bd = open_by_devnum(MKDEV(1, 8), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, JBS) == 0);
	journal *j = make_device_journal(bd);
	KEXPECT(j != nullptr);
	if (!j)
		return;
	writer_job jobs[WRITERS];
	ktest_thread *threads[WRITERS];
	for (int i = 0; i < WRITERS; i++) {
		jobs[i] = {j, bd, i, 0};
		threads[i] = ktest_thread_start(writer, &jobs[i]);
		KEXPECT(threads[i] != nullptr);
	}
	// A synchronous stop may sleep a moment for other writers to join its
	// transaction (a timed sleep, which a join alone takes for stuck).
	for (int i = 0; i < WRITERS; i++) {
		if (!threads[i])
			continue;
		bool joined = false;
		for (int tries = 0; tries < 500 && !joined; tries++) {
			joined = ktest_thread_join(threads[i]);
			if (!joined)
				schedule_timeout_uninterruptible(2);
		}
		KEXPECT(joined);
	}
	for (int i = 0; i < WRITERS; i++)
		KEXPECT(jobs[i].errors == 0);
	KEXPECT(journal_destroy(j) == 0);
	// The last round wrote blocks (ROUNDS + k) % 8 for k = 0..2.
	for (int i = 0; i < WRITERS; i++)
		for (int k = 0; k < 3; k++)
			KEXPECT(block_is(bd, 2000 + i * 8 + (ROUNDS + k) % 8, ROUNDS));
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

KTEST_THREADED(journal_commits_and_recovers_on_a_ram_disk)
{
	bdev *bd = open_by_devnum(MKDEV(1, 6), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, JBS) == 0);
	static char block[JBS];
	memset(block, 0, sizeof(block));
	auto *sb = (journal_superblock *)block;
	sb->s_header.h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
	sb->s_header.h_blocktype = cpu_to_be32(JFS_SUPERBLOCK_V2);
	sb->s_blocksize = cpu_to_be32(JBS);
	sb->s_maxlen = cpu_to_be32(JLEN);
	sb->s_first = cpu_to_be32(1);
	sb->s_sequence = cpu_to_be32(1);
	write_block(bd, 0, block);

	journal *j = journal_init_dev(bd, bd, 0, JLEN, JBS);
	KEXPECT(j != nullptr);
	if (!j)
		return;
	KEXPECT(journal_load(j) == 0);
	KEXPECT(j->j_task != nullptr);
	u32 tid = 0;
	for (int round = 0; round < 3; round++) {
		journal_handle *h = journal_start(j, 4);
		KEXPECT(!IS_ERR(h));
		if (IS_ERR(h))
			break;
		tid = h->h_transaction->t_tid;
		for (unsigned b = 2000; b < 2003; b++) {
			buffer_head *bh = __getblk(bd, b, JBS);
			lock_buffer(bh);
			set_buffer_uptodate(bh);
			unlock_buffer(bh);
			KEXPECT(journal_get_write_access(h, bh) == 0);
			memset(bh->b_data, 0x40 + round, JBS);
			journal_dirty_metadata(h, bh);
			brelse(bh);
		}
		h->h_sync = 1;
		KEXPECT(journal_stop(h) == 0);
		KEXPECT(j->j_commit_sequence == tid);
	}
	// The log holds the last transaction: descriptor, 3 blocks, commit.
	unsigned long last_start = j->j_head - 5;
	KEXPECT(journal_destroy(j) == 0);
	KEXPECT(block_is(bd, 2001, 0x42));

	// Mark the log unfinished from the last transaction on and clear the
	// home blocks: the next load replays them.
	memset(block, 0x00, sizeof(block));
	for (unsigned b = 2000; b < 2003; b++)
		write_block(bd, b, block);
	buffer_head *sbh = __bread(bd, 0, JBS);
	KEXPECT(sbh != nullptr);
	if (!sbh)
		return;
	memcpy(block, sbh->b_data, JBS);
	brelse(sbh);
	sb->s_start = cpu_to_be32((u32)last_start);
	sb->s_sequence = cpu_to_be32(tid);
	write_block(bd, 0, block);
	j = journal_init_dev(bd, bd, 0, JLEN, JBS);
	KEXPECT(j && journal_load(j) == 0);
	KEXPECT(block_is(bd, 2000, 0x42) && block_is(bd, 2002, 0x42));
	// One past the first ID not found complete.
	KEXPECT(j && j->j_transaction_sequence == tid + 2);
	if (!j)
		return;

	// A page whose buffer a running transaction holds keeps its buffers;
	// once checkpointed and free of journal heads it gives them up.
	journal_handle *h = journal_start(j, 2);
	KEXPECT(!IS_ERR(h));
	if (IS_ERR(h))
		return;
	buffer_head *bh = __getblk(bd, 3000, JBS);
	lock_buffer(bh);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	KEXPECT(journal_get_write_access(h, bh) == 0);
	memset(bh->b_data, 0x55, JBS);
	journal_dirty_metadata(h, bh);
	page *pg = bh->b_page;
	get_page(pg);
	brelse(bh);
	lock_page(pg);
	KEXPECT(journal_try_to_free_buffers(j, pg, GFP_NOFS) == 0);
	unlock_page(pg);
	h->h_sync = 1;
	KEXPECT(journal_stop(h) == 0);
	KEXPECT(journal_flush(j) == 0);
	invalidate_bh_lrus();
	lock_page(pg);
	KEXPECT(journal_try_to_free_buffers(j, pg, GFP_NOFS) == 1);
	KEXPECT(!page_has_buffers(pg));
	unlock_page(pg);
	put_page(pg);
	KEXPECT(block_is(bd, 3000, 0x55));
	KEXPECT(journal_destroy(j) == 0);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

// A failed journal call aborts its handle with one line naming the caller,
// the error and the call; later failures on that handle add no line and
// keep the first error, which the stop then reports.
KTEST_THREADED(ext3_handle_abort_reports_once)
{
	bdev *bd = open_by_devnum(MKDEV(1, 10), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	KEXPECT(set_blocksize(bd, JBS) == 0);
	journal *j = make_device_journal(bd);
	KEXPECT(j != nullptr);
	if (j) {
		journal_handle *h = journal_start(j, 2);
		KEXPECT(!IS_ERR(h));
		if (!IS_ERR(h)) {
			ext3_journal_abort_handle("ktest_caller", "ktest_call", nullptr, h, -ENOMEM);
			ext3_journal_abort_handle("ktest_caller", "ktest_again", nullptr, h, -EIO);
			KEXPECT(h->h_err == -ENOMEM);
			KEXPECT(is_handle_aborted(h));
			KEXPECT(journal_stop(h) == -EIO);
		}
		KEXPECT(journal_destroy(j) == 0);
	}
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}
