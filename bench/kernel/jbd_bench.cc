// The block journal on a RAM disk: a handle started and stopped with
// nothing changed, and a synchronous commit of 64 metadata blocks through
// kjournald (checkpoints included as the log fills and wraps).
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jbd.h"
#include "vorix/ktest.h"
#include "vorix/string.h"

namespace {

constexpr int JBS = 1024;
constexpr unsigned JLEN = 1024;

// One journal for both figures, made on first use (in the warm-up).
journal *bench_journal(void)
{
	static journal *j;
	if (j)
		return j;
	bdev *bd = open_by_devnum(MKDEV(1, 7), FMODE_READ | FMODE_WRITE);
	if (IS_ERR(bd) || set_blocksize(bd, JBS))
		return nullptr;
	buffer_head *bh = __getblk(bd, 0, JBS);
	lock_buffer(bh);
	memset(bh->b_data, 0, JBS);
	auto *sb = (journal_superblock *)bh->b_data;
	sb->s_header.h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
	sb->s_header.h_blocktype = cpu_to_be32(JFS_SUPERBLOCK_V2);
	sb->s_blocksize = cpu_to_be32(JBS);
	sb->s_maxlen = cpu_to_be32(JLEN);
	sb->s_first = cpu_to_be32(1);
	sb->s_sequence = cpu_to_be32(1);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	(void)sync_dirty_buffer(bh);
	brelse(bh);
	journal *nj = journal_init_dev(bd, bd, 0, JLEN, JBS);
	if (!nj)
		return nullptr;
	// No commit by age in the middle of a run.
	nj->j_commit_interval = 1UL << 40;
	if (journal_load(nj)) {
		(void)journal_destroy(nj);
		return nullptr;
	}
	j = nj;
	return j;
}

} // namespace

KBENCH_THREADED(jbd_handle_start_stop, 20000)
{
	journal *j = bench_journal();
	if (!j)
		return;
	for (unsigned long i = 0; i < __iterations; i++) {
		journal_handle *h = journal_start(j, 1);
		if (IS_ERR(h))
			return;
		(void)journal_stop(h);
	}
}

KBENCH_THREADED(jbd_commit_64_blocks, 64)
{
	journal *j = bench_journal();
	if (!j)
		return;
	for (unsigned long i = 0; i < __iterations; i++) {
		journal_handle *h = journal_start(j, 64);
		if (IS_ERR(h))
			return;
		for (unsigned b = 0; b < 64; b++) {
			buffer_head *bh = __getblk(j->j_fs_dev, 2000 + b, JBS);
			if (!buffer_uptodate(bh)) {
				lock_buffer(bh);
				set_buffer_uptodate(bh);
				unlock_buffer(bh);
			}
			if (journal_get_write_access(h, bh) == 0) {
				bh->b_data[0] = (char)i;
				journal_dirty_metadata(h, bh);
			}
			brelse(bh);
		}
		h->h_sync = 1;
		(void)journal_stop(h);
	}
}
