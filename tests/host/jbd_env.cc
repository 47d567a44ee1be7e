// The buffer cache, block device, timers and clock under the journal in
// host tests (jbd_env.h). I/O completes at once, in the submitting task.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "jbd_env.h"

#include "fake_sched.h"
#include "vorix/freezer.h"
#include "vorix/hrtimer.h"
#include "vorix/ktime.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vx_libc.h"

namespace jenv {

// Replaces the block layer with memory: cached buffers are keyed by device and block, and
// submit_bh copies between them and the byte array of the attached disk. A write normally finishes
// inside submit_bh, but while the disk holds I/O it stays locked in the pending list until
// complete_io runs. One disk is current at a time, so attach has to precede any buffer or I/O
// call. Each finished write moves the clock and is logged on the disk, which lets a test replay or
// cut the sequence.
int64_t clock_ns;
unsigned hrtimeouts;
static disk *cur;
// Owns the heads and their data. An entry stays after its last reference is dropped and goes away
// only in drop_cache.
static std::map<std::pair<bdev *, sector_t>, buffer_head *> cache;
// Heads from alloc_buffer_head not yet freed; they never enter the cache.
static unsigned temp_heads;

// The cast widens before multiplying: 4096 * 1048576 would overflow 32 bits.
disk::disk(unsigned blocksize, uint32_t n) : bs(blocksize), bytes((size_t)blocksize * n)
{
	bd.bd_inode = &bd_inode;
	bd_inode.i_size = (loff_t)bytes.size();
}

void attach(disk *d) { cur = d; }

// Frees every buffer even when an expectation fails, so a pointer kept across this call dangles.
void drop_cache()
{
	for (auto &[key, bh] : cache) {
		EXPECT_EQ(atomic_read(&bh->b_count), 0) << "block " << key.second << " still referenced";
		EXPECT_FALSE(buffer_jbd(bh)) << "block " << key.second << " keeps a journal head";
		std::free(bh->b_data);
		delete bh;
	}
	cache.clear();
}

// Counts buffers, not references: one held three times adds 1.
unsigned buffers_in_use()
{
	unsigned n = 0;
	for (auto &[key, bh] : cache)
		n += atomic_read(&bh->b_count) != 0;
	return n;
}

unsigned temp_heads_in_use() { return temp_heads; }

void make_inode(jinode *ji, disk *d, std::vector<uint32_t> map)
{
	ji->sb.s_blocksize = d->bs;
	// Counting trailing zeros gives the shift only for a power of two: 1024 gives 10.
	ji->sb.s_blocksize_bits = (unsigned char)__builtin_ctz(d->bs);
	ji->sb.s_bdev = &d->bd;
	ji->ino.i_sb = &ji->sb;
	// Reads the map's size, so it must stay ahead of the move below.
	ji->ino.i_size = (loff_t)map.size() * d->bs;
	ji->map = std::move(map);
}

std::vector<uint32_t> parse_debugfs_blocks(const std::string &text)
{
	// "(0-11):562-573, (IND):574, (12-267):575-830, ..." after "BLOCKS:".
	std::vector<uint32_t> out;
	size_t at = text.find("BLOCKS:");
	if (at == std::string::npos)
		return out;
	std::istringstream in(text.substr(at + 7));
	std::string item;
	while (in >> item) {
		if (item.rfind("TOTAL", 0) == 0)
			break;
		if (item.back() == ',')
			item.pop_back();
		size_t colon = item.find("):");
		// Skips entries without a numeric logical range, such as "(IND):574", which hold no file
		// data.
		if (colon == std::string::npos || item[1] < '0' || item[1] > '9')
			continue;
		unsigned lo, hi, plo, phi;
		std::string logical = item.substr(1, colon - 1), phys = item.substr(colon + 2);
		if (std::sscanf(logical.c_str(), "%u-%u", &lo, &hi) != 2)
			hi = lo = (unsigned)std::stoul(logical);
		if (std::sscanf(phys.c_str(), "%u-%u", &plo, &phi) != 2)
			phi = plo = (unsigned)std::stoul(phys);
		// "(12-267):575-830" grows the map to 268 entries, with out[12] = 575 and out[267] = 830.
		// Logical blocks that are never listed stay 0, the value bmap also gives past the end.
		if (out.size() < hi + 1)
			out.resize(hi + 1);
		for (unsigned i = 0; i <= hi - lo; i++)
			out[lo + i] = plo + i;
	}
	return out;
}

static void check_range(bdev *bd, sector_t block, unsigned size)
{
	ASSERT_EQ(bd, &cur->bd) << "buffer of an unknown device";
	ASSERT_EQ(size, cur->bs);
	ASSERT_LT(block, cur->nblocks()) << "access beyond the end of the device";
}

static jinode *inode_of(inode *ino) { return container_of(ino, jinode, ino); }

static wait_queue_head_t io_wq = __WAIT_QUEUE_HEAD_INITIALIZER(io_wq);

// Completes one write. A negative write_budget means no limit; otherwise it is the number of
// writes that still reach the disk. With a budget of 2, three writes log persisted as true, true,
// false. The data is copied here, not at submission, so changes made to a held buffer are written
// too.
static void finish_write(buffer_head *bh)
{
	clock_ns += 1000;	/* every write takes a microsecond */
	uint32_t b = (uint32_t)bh->b_blocknr;
	cur->writes.push_back(b);
	bool lands = cur->write_budget != 0;
	cur->persisted.push_back(lands);
	if (lands) {
		std::memcpy(cur->block(b), bh->b_data, cur->bs);
		if (cur->write_budget > 0)
			cur->write_budget--;
	}
	// Success is reported even for a write that was dropped, so the caller cannot tell it was
	// lost.
	bh->b_end_io(bh, 1);
}

void complete_io()
{
	std::vector<buffer_head *> done;
	// Taking the list first lets a completion handler submit new held writes without disturbing
	// the loop; those wait for the next call.
	done.swap(cur->pending);
	for (buffer_head *bh : done)
		finish_write(bh);
	wake_up_all(&io_wq);
}

// A buffer under a held write: sleep until the test completes it.
static void wait_held(buffer_head *bh)
{
	DEFINE_WAIT(w);
	prepare_to_wait(&io_wq, &w, TASK_UNINTERRUPTIBLE);
	// Checked after joining the queue, so a wakeup arriving in between is not lost. The buffer may
	// be locked again on return, which is why callers loop.
	if (buffer_locked(bh))
		schedule();
	finish_wait(&io_wq, &w);
}

}  // namespace jenv

using namespace jenv;

extern "C" {

buffer_head *__find_get_block(bdev *bd, sector_t block, unsigned size)
{
	auto it = cache.find({bd, block});
	if (it == cache.end())
		return nullptr;
	get_bh(it->second);
	return it->second;
}

buffer_head *__getblk(bdev *bd, sector_t block, unsigned size)
{
	check_range(bd, block, size);
	// A failed ASSERT in check_range returns only from that helper, so the bound is tested again
	// here.
	if (block >= cur->nblocks())
		return nullptr;
	buffer_head *bh = __find_get_block(bd, block, size);
	if (bh)
		return bh;
	bh = new buffer_head{};
	INIT_LIST_HEAD(&bh->b_assoc_list);
	bh->b_data = (char *)std::aligned_alloc(64, size);
	// A non-zero fill makes use of a block that was never read show up. The buffer is also not
	// marked uptodate.
	std::memset(bh->b_data, 0xa5, size);
	bh->b_size = size;
	bh->b_bdev = bd;
	bh->b_blocknr = block;
	set_buffer_mapped(bh);
	// This reference belongs to the caller; the cache takes none, so an idle buffer counts 0.
	atomic_set(&bh->b_count, 1);
	cache[{bd, block}] = bh;
	return bh;
}

void __brelse(buffer_head *bh)
{
	if (atomic_read(&bh->b_count)) {
		put_bh(bh);
		return;
	}
	ADD_FAILURE() << "brelse of a free buffer, block " << bh->b_blocknr;
}

void __bforget(buffer_head *bh)
{
	// Once clean, the buffer is passed over by sync_blockdev and its contents are not written.
	clear_buffer_dirty(bh);
	__brelse(bh);
}

void __lock_buffer(buffer_head *bh)
{
	while (test_and_set_bit(BH_Lock, &bh->b_state)) {
		// With held writes the lock may be freed only by complete_io, so sleep; otherwise let the
		// task that holds it run.
		if (!cur->pending.empty())
			wait_held(bh);
		else
			fake::yield();
	}
}

void unlock_buffer(buffer_head *bh)
{
	clear_bit(BH_Lock, &bh->b_state);
	wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(buffer_head *bh)
{
	while (buffer_locked(bh)) {
		if (!cur->pending.empty())
			wait_held(bh);
		else
			fake::yield();
	}
}

buffer_head *alloc_buffer_head(gfp_t)
{
	temp_heads++;
	auto *bh = new buffer_head{};
	INIT_LIST_HEAD(&bh->b_assoc_list);
	return bh;
}

void free_buffer_head(buffer_head *bh)
{
	temp_heads--;
	delete bh;
}

void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv)
{
	bh->b_end_io = handler;
	bh->b_private = priv;
}

void mark_buffer_dirty(buffer_head *bh) { set_buffer_dirty(bh); }

// Gives back both the lock and the reference that the submitter took before submit_bh.
void end_buffer_write_sync(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else {
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_read_sync(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
	put_bh(bh);
}

// Takes a locked, mapped buffer whose b_end_io is set. I/O errors reach the caller only through
// b_end_io, with a return of 0; a refused barrier also returns -EOPNOTSUPP.
int submit_bh(int rw, buffer_head *bh)
{
	EXPECT_TRUE(buffer_locked(bh));
	EXPECT_TRUE(buffer_mapped(bh));
	EXPECT_EQ(bh->b_bdev, &cur->bd);
	if (bh->b_blocknr >= cur->nblocks() || bh->b_size != cur->bs) {
		ADD_FAILURE() << "I/O beyond the end of the device: block " << bh->b_blocknr;
		bh->b_end_io(bh, 0);
		return 0;
	}
	set_buffer_req(bh);
	uint32_t b = (uint32_t)bh->b_blocknr;
	if (rw & WRITE) {
		if (buffer_ordered(bh)) {
			cur->barrier_writes++;
			if (cur->refuse_barriers) {
				// Set before the handler runs, so that the handler can tell a refused barrier from
				// an I/O error.
				set_buffer_eopnotsupp(bh);
				bh->b_end_io(bh, 0);
				return -EOPNOTSUPP;
			}
		}
		// A failing write is not logged, uses no budget and does not move the clock.
		if (cur->write_errors.count(b)) {
			bh->b_end_io(bh, 0);
			return 0;
		}
		if (cur->hold_io)
			cur->pending.push_back(bh);
		else
			finish_write(bh);
	} else {
		cur->reads.push_back(b);
		if (cur->read_errors.count(b)) {
			bh->b_end_io(bh, 0);
			return 0;
		}
		std::memcpy(bh->b_data, cur->block(b), cur->bs);
		bh->b_end_io(bh, 1);
	}
	return 0;
}

void ll_rw_block(int rw, int nr, buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		buffer_head *bh = bhs[i];
		// The SWRITE kinds wait for the lock, while plain requests skip a buffer that someone else
		// has locked.
		if (rw == SWRITE || rw == SWRITE_SYNC || rw == SWRITE_SYNC_PLUG)
			lock_buffer(bh);
		else if (!trylock_buffer(bh))
			continue;
		if (rw == WRITE || rw == SWRITE || rw == SWRITE_SYNC || rw == SWRITE_SYNC_PLUG) {
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				get_bh(bh);
				(void)submit_bh(WRITE, bh);
				// The completion handler unlocks, so the unlock at the bottom is only for buffers
				// that needed no I/O.
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_end_io = end_buffer_read_sync;
			get_bh(bh);
			(void)submit_bh(rw, bh);
			continue;
		}
		unlock_buffer(bh);
	}
}

int sync_dirty_buffer(buffer_head *bh)
{
	int ret = 0;
	lock_buffer(bh);
	if (test_clear_buffer_dirty(bh)) {
		get_bh(bh);
		bh->b_end_io = end_buffer_write_sync;
		ret = submit_bh(WRITE_SYNC, bh);
		wait_on_buffer(bh);
		if (buffer_eopnotsupp(bh)) {
			clear_buffer_eopnotsupp(bh);
			ret = -EOPNOTSUPP;
		}
		// submit_bh returns 0 for a failed write, so the error is read from the uptodate bit that
		// the handler cleared.
		if (!ret && !buffer_uptodate(bh))
			ret = -EIO;
	} else
		unlock_buffer(bh);
	return ret;
}

int sync_blockdev(bdev *bd)
{
	int err = 0;
	for (auto &[key, bh] : cache) {
		if (key.first != bd || !buffer_dirty(bh))
			continue;
		get_bh(bh);
		int e = sync_dirty_buffer(bh);
		// Keeps the first error but goes on writing the remaining buffers.
		if (e && !err)
			err = e;
		put_bh(bh);
	}
	return err;
}

// Pages here are the tests' own one-buffer stand-ins: freeing drops the ring.
int try_to_free_buffers(page *pg)
{
	ClearPagePrivate(pg);
	set_page_private(pg, 0);
	return 1;
}

const char *bdevname(bdev *, char *buf)
{
	std::strcpy(buf, "mem0");
	return buf;
}

u64 bmap(inode *ino, u64 block)
{
	jinode *ji = inode_of(ino);
	return block < ji->map.size() ? ji->map[block] : 0;
}

void iput(inode *) {}

// Copies of blocks: plain host memory.
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	return (unsigned long)std::aligned_alloc(4096, (size_t)4096 << order);
}
void free_pages(unsigned long addr, unsigned int) { std::free((void *)addr); }
page *virt_to_page(const void *) { return nullptr; }

// One queue serves every word and bit, so a waiter has to recheck its own condition.
static wait_queue_head_t bit_wq = __WAIT_QUEUE_HEAD_INITIALIZER(bit_wq);
wait_queue_head_t *bit_waitqueue(void *, int) { return &bit_wq; }

// Timers only record their expiry; tests fire them by hand.
void init_timer_key(timer_list *timer, const char *, void *) { timer->expires = 0; }
int mod_timer(timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	return 0;
}
int del_timer_sync(timer_list *) { return 0; }
// Rounds up to a multiple of 1000: 1001 gives 2000, and 1000 stays.
unsigned long round_jiffies_up(unsigned long j) { return (j + 999) / 1000 * 1000; }

ktime_t ktime_get(void) { return clock_ns; }
int schedule_hrtimeout(ktime_t *, hrtimer_mode)
{
	hrtimeouts++;
	// Returns as if the timeout had expired, without moving the clock. The caller has set a
	// sleeping state beforehand, and leaving it would make its next schedule() block.
	__set_current_state(TASK_RUNNING);
	return 0;
}

bool freezing(task_struct *) { return false; }
bool try_to_freeze(void) { return false; }

void yield(void) { fake::yield(); }
int _cond_resched(void) { return 0; }
int __cond_resched_lock(spinlock_t *) { return 0; }
void io_schedule(void) { fake::yield(); }
}

// The journal's buffers have no pages but where a test gives them one:
// its lock is the PG_locked bit, a locker sleeps until it is clear.
static DECLARE_WAIT_QUEUE_HEAD(page_lock_wait);
extern "C" {
int trylock_page(page *pg) { return !TestSetPageLocked(pg); }
// The condition itself takes the lock, so the wait ends with the page owned by this task.
void lock_page(page *pg) { wait_event(page_lock_wait, trylock_page(pg)); }
void unlock_page(page *pg)
{
	// Cleared before the wakeup, or the woken task would find the bit set and sleep again.
	ClearPageLocked(pg);
	wake_up(&page_lock_wait);
}
void put_page(page *) {}
}
