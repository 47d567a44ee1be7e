// Replaying the log after a crash: a scan pass finds the end of the last
// complete transaction, a revoke pass collects revoke records, a replay
// pass writes the logged blocks home. The log is untrusted disk content:
// every count and position read from it is bounded by its block and by
// the log, and a malformed block ends the log.
#include "vorix/jbd.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

namespace {

// The block after log block b, wrapping at the end of the log.
unsigned long wrap(journal *j, unsigned long b)
{
	if (b >= j->j_last)
		b -= j->j_last - j->j_first;
	return b;
}

// Log positions read from disk must lie in the log, or wrapping could
// reach outside it.
bool in_log(journal *j, unsigned long b) { return b >= j->j_first && b < j->j_last; }

// Blocks of the file-system device; replay never writes beyond them.
unsigned long long fs_dev_blocks(journal *j)
{
	inode *bd_inode = j->j_fs_dev->bd_inode;
	if (!bd_inode || !bd_inode->i_size)
		return ~0ULL;
	return (unsigned long long)bd_inode->i_size / (unsigned)j->j_blocksize;
}

void do_readahead(journal *j, unsigned long start)
{
	unsigned long max = start + 131072 / j->j_blocksize;
	if (max > j->j_maxlen)
		max = j->j_maxlen;
	buffer_head *bufs[8];
	int nbufs = 0;
	for (unsigned long next = start; next < max; next++) {
		unsigned long blocknr;
		if (journal_bmap(j, next, &blocknr)) {
			printk("<3>JBD: bad block at offset %u\n", (unsigned)next);
			break;
		}
		buffer_head *bh = __getblk(j->j_dev, blocknr, (unsigned)j->j_blocksize);
		if (!bh)
			break;
		if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
			bufs[nbufs++] = bh;
			if (nbufs == 8) {
				ll_rw_block(READ, nbufs, bufs);
				for (int i = 0; i < nbufs; i++)
					__brelse(bufs[i]);
				nbufs = 0;
			}
		} else
			__brelse(bh);
	}
	if (nbufs) {
		ll_rw_block(READ, nbufs, bufs);
		for (int i = 0; i < nbufs; i++)
			__brelse(bufs[i]);
	}
}

int jread(buffer_head **bhp, journal *j, unsigned long offset)
{
	*bhp = nullptr;
	if (offset >= j->j_maxlen) {
		printk("<3>JBD: corrupted journal superblock\n");
		return -EIO;
	}
	unsigned long blocknr;
	int err = journal_bmap(j, offset, &blocknr);
	if (err) {
		printk("<3>JBD: bad block at offset %u\n", (unsigned)offset);
		return err;
	}
	buffer_head *bh = __getblk(j->j_dev, blocknr, (unsigned)j->j_blocksize);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		if (!buffer_req(bh))
			do_readahead(j, offset);
		wait_on_buffer(bh);
	}
	if (!buffer_uptodate(bh)) {
		printk("<3>JBD: Failed to read block at offset %u\n", (unsigned)offset);
		__brelse(bh);
		return -EIO;
	}
	*bhp = bh;
	return 0;
}

// Tags of a descriptor block, bounded by the block: a list that runs to
// the end without LAST_TAG ends there.
template <class F> int for_each_tag(journal *j, buffer_head *bh, F &&f)
{
	char *tagp = bh->b_data + sizeof(journal_header);
	char *end = bh->b_data + j->j_blocksize;
	int nr = 0;
	while (tagp + sizeof(journal_block_tag) <= end) {
		auto *tag = (journal_block_tag *)tagp;
		u32 flags = be32_to_cpu(tag->t_flags);
		nr++;
		if (f(tag, flags))
			return -1;
		tagp += sizeof(journal_block_tag);
		if (!(flags & JFS_FLAG_SAME_UUID))
			tagp += 16;
		if (flags & JFS_FLAG_LAST_TAG)
			break;
	}
	return nr;
}

int scan_revoke_records(journal *j, buffer_head *bh, u32 sequence, recovery_info *info)
{
	auto *header = (journal_revoke_header *)bh->b_data;
	u32 rcount = be32_to_cpu(header->r_count);
	if (rcount > (u32)j->j_blocksize || rcount < sizeof(journal_revoke_header))
		return -EINVAL;
	for (u32 offset = sizeof(journal_revoke_header); offset + 4 <= rcount; offset += 4) {
		u32 blocknr = be32_to_cpu(*(u32 *)(bh->b_data + offset));
		TRY(journal_set_revoke(j, blocknr, sequence));
		info->nr_revokes++;
	}
	return 0;
}

int do_one_pass(journal *j, recovery_info *info, int pass)
{
	journal_superblock *sb = j->j_superblock;
	u32 next_commit_ID = be32_to_cpu(sb->s_sequence);
	unsigned long next_log_block = be32_to_cpu(sb->s_start);
	int success = 0;
	int err;
	if (pass == PASS_SCAN)
		info->start_transaction = next_commit_ID;
	if (!in_log(j, next_log_block)) {
		printk("<3>JBD: corrupted journal superblock\n");
		return -EIO;
	}
	for (;;) {
		cond_resched();
		if (pass != PASS_SCAN && tid_geq(next_commit_ID, info->end_transaction))
			break;
		buffer_head *raw;
		err = jread(&raw, j, next_log_block);
		if (err) {
			success = err;
			goto failed;
		}
		bh_ref bh(raw);
		unsigned long this_block = next_log_block;
		next_log_block = wrap(j, next_log_block + 1);
		auto *tmp = (journal_header *)bh->b_data;
		if (tmp->h_magic != cpu_to_be32(JFS_MAGIC_NUMBER))
			break;
		u32 blocktype = be32_to_cpu(tmp->h_blocktype);
		u32 sequence = be32_to_cpu(tmp->h_sequence);
		if (sequence != next_commit_ID)
			break;
		if (blocktype == JFS_DESCRIPTOR_BLOCK) {
			if (pass != PASS_REPLAY) {
				// A tag naming a block outside the file system is
				// damage: the log ends before this descriptor.
				unsigned long long limit = fs_dev_blocks(j);
				int n = for_each_tag(j, bh.get(), [&](journal_block_tag *tag, u32) {
					return be32_to_cpu(tag->t_blocknr) >= limit;
				});
				if (n < 0) {
					printk("<3>JBD: bad descriptor block at offset %u\n", (unsigned)this_block);
					break;
				}
				next_log_block = wrap(j, next_log_block + (unsigned long)n % (j->j_last - j->j_first));
				continue;
			}
			int oom = 0;
			for_each_tag(j, bh.get(), [&](journal_block_tag *tag, u32 flags) {
				unsigned long io_block = next_log_block;
				next_log_block = wrap(j, next_log_block + 1);
				buffer_head *obh;
				int e = jread(&obh, j, io_block);
				if (e) {
					if (!success)
						success = e;
					printk("<3>JBD: IO error %d recovering block %u in log\n", e, (unsigned)io_block);
					return false;
				}
				u32 blocknr = be32_to_cpu(tag->t_blocknr);
				if (journal_test_revoke(j, blocknr, next_commit_ID)) {
					__brelse(obh);
					info->nr_revoke_hits++;
					return false;
				}
				buffer_head *nbh = __getblk(j->j_fs_dev, blocknr, (unsigned)j->j_blocksize);
				if (!nbh) {
					printk("<3>JBD: Out of memory during recovery.\n");
					__brelse(obh);
					oom = 1;
					return true;
				}
				lock_buffer(nbh);
				memcpy(nbh->b_data, obh->b_data, j->j_blocksize);
				if (flags & JFS_FLAG_ESCAPE)
					*(u32 *)nbh->b_data = cpu_to_be32(JFS_MAGIC_NUMBER);
				set_buffer_uptodate(nbh);
				mark_buffer_dirty(nbh);
				info->nr_replays++;
				unlock_buffer(nbh);
				__brelse(obh);
				__brelse(nbh);
				return false;
			});
			if (oom) {
				err = -ENOMEM;
				goto failed;
			}
			continue;
		}
		if (blocktype == JFS_COMMIT_BLOCK) {
			next_commit_ID++;
			continue;
		}
		if (blocktype == JFS_REVOKE_BLOCK) {
			if (pass != PASS_REVOKE) {
				// The scan pass checks the record count, so that a
				// damaged revoke block ends the log before any pass
				// relies on it.
				if (pass == PASS_SCAN) {
					u32 rcount = be32_to_cpu(((journal_revoke_header *)bh->b_data)->r_count);
					if (rcount > (u32)j->j_blocksize || rcount < sizeof(journal_revoke_header)) {
						printk("<3>JBD: bad revoke block at offset %u\n", (unsigned)this_block);
						break;
					}
				}
				continue;
			}
			err = scan_revoke_records(j, bh.get(), next_commit_ID, info);
			if (err)
				goto failed;
			continue;
		}
		break;
	}
	if (pass == PASS_SCAN)
		info->end_transaction = next_commit_ID;
	else if (info->end_transaction != next_commit_ID) {
		printk("<3>JBD: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_ID,
		       info->end_transaction);
		if (!success)
			success = -EIO;
	}
	return success;
failed:
	return err;
}

} // namespace

extern "C" int journal_recover(journal *j)
{
	journal_superblock *sb = j->j_superblock;
	if (!sb->s_start) {
		spin_guard state(&j->j_state_lock);
		j->j_transaction_sequence = be32_to_cpu(sb->s_sequence) + 1;
		return 0;
	}
	recovery_info info{};
	int err = do_one_pass(j, &info, PASS_SCAN);
	if (!err)
		err = do_one_pass(j, &info, PASS_REVOKE);
	if (!err)
		err = do_one_pass(j, &info, PASS_REPLAY);
	spin_lock(&j->j_state_lock);
	j->j_transaction_sequence = ++info.end_transaction;
	spin_unlock(&j->j_state_lock);
	journal_clear_revoke(j);
	int err2 = sync_blockdev(j->j_fs_dev);
	if (!err)
		err = err2;
	return err;
}

extern "C" int journal_skip_recovery(journal *j)
{
	recovery_info info{};
	int err = do_one_pass(j, &info, PASS_SCAN);
	if (err)
		printk("<3>JBD: error %d scanning journal\n", err);
	spin_guard state(&j->j_state_lock);
	if (err)
		++j->j_transaction_sequence;
	else
		j->j_transaction_sequence = ++info.end_transaction;
	j->j_tail = 0;
	return err;
}
