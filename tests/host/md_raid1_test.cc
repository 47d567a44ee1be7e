// raid1's congestion hook against the array's stop and start. Writeback
// calls the hook holding nothing of the array's: a query already walking
// the mirrors when the stop begins keeps the configuration until it
// leaves, and a query after the stop no longer reaches raid1. The md
// core around the personality is reduced to what run and stop call.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include "host_support.h"
#include "drivers/md/md_priv.h"
#include "vorix/backing-dev.h"
#include "vorix/blkdev.h"
#include "vorix/genhd.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/seq_file.h"
#include "vorix/raid/bitmap.h"

namespace {
// A member's congestion hook stops the first query armed for it here, as
// a query preempted in the middle of its walk; the stand-in grace period
// waits for it, since that walk runs inside raid1's read section.
std::atomic<bool> hold_armed, holding, release;
std::atomic<int> grace_periods;
std::atomic<int> raid1_entered; /* counted where raid1's hook asks the core */
md_thread the_thread;
void (*thread_fn)(mddev *);
// The block layer below the mirrors: what was sent, and how array bios ended.
std::vector<bio *> issued;
std::vector<std::pair<bio *, int>> ended;
std::vector<bdev *> stacked;
std::vector<blkdev_queue *> unplugged;
std::vector<rdev *> blocked_waits;
int integrity_registrations;
} // namespace

extern "C" {
void synchronize_rcu(void)
{
	while (holding)
		std::this_thread::yield();
	grace_periods++;
}
md_thread *md_register_thread(void (*fn)(mddev *), mddev *, const char *)
{
	thread_fn = fn;
	return &the_thread;
}
void md_thread_set(mddev *md, md_thread *t) __no_lock_analysis { md->thread = t; }
void md_thread_stop(mddev *md) __no_lock_analysis { md->thread = nullptr; }
int thread_wakeups;
void md_wakeup_thread(md_thread *) { thread_wakeups++; }
void mutex_lock(mutex *) {}
void mutex_unlock(mutex *) {}
// The array queue's plug, as the block layer keeps it: under its lock.
void blk_plug_device(blkdev_queue *q)
{
	EXPECT_TRUE(q->queue_lock && spin_is_locked(q->queue_lock)) << "plugged without the queue's lock";
	q->queue_flags |= 1UL << QUEUE_FLAG_PLUGGED;
}
int blk_remove_plug(blkdev_queue *q)
{
	EXPECT_TRUE(q->queue_lock && spin_is_locked(q->queue_lock)) << "unplugged without the queue's lock";
	bool was = blk_queue_plugged(q);
	q->queue_flags &= ~(1UL << QUEUE_FLAG_PLUGGED);
	return was;
}
int mddev_congested(mddev *, int)
{
	raid1_entered++;
	return 0;
}
// As the core's: a size set from user space stays.
void md_set_array_sectors(mddev *md, sector_t sectors)
{
	if (!md->external_size)
		md->array_sectors = sectors;
}
int md_integrity_register(mddev *)
{
	integrity_registrations++;
	return 0;
}
void disk_stack_limits(gendisk *, bdev *bd, sector_t) { stacked.push_back(bd); }
void blk_queue_max_sectors(blkdev_queue *q, unsigned int n) { q->limits.max_sectors = n; }
// As the metadata manager would: the failure is recorded, the member
// unblocked, and the reference the caller took is dropped.
void md_wait_for_blocked_rdev(rdev *rd, mddev *)
{
	blocked_waits.push_back(rd);
	clear_bit(Blocked, &rd->flags);
	atomic_dec(&rd->nr_pending);
}
bio *bio_clone(bio *b, gfp_t)
{
	bio *n = new bio(*b);
	n->next = nullptr;
	atomic_set(&n->refcount, 1);
	return n;
}
int md_allow_write(mddev *) { return 0; }
int revalidations;
int revalidate_disk(gendisk *)
{
	revalidations++;
	return 0;
}
// Armed, the next wake-up runs this, as a reshape waiting at the barrier
// would run the moment it is woken; puts after it are counted.
std::function<void()> on_wake;
int puts_after_wake;
bool woken;
void __wake_up(waitqueue_head *, unsigned, int, void *)
{
	if (auto fn = std::exchange(on_wake, nullptr)) {
		woken = true;
		fn();
	}
}
void bio_put(bio *b)
{
	puts_after_wake += woken;
	delete b;
}
void bio_endio(bio *b, int error) { ended.emplace_back(b, error); }
void generic_make_request(bio *b) { issued.push_back(b); }
bool md_write_start(mddev *, bio *) { return true; }
void md_write_end(mddev *) {}
int bitmap_startwrite(bitmap *, sector_t, unsigned long, int) { return 0; }
void bitmap_endwrite(bitmap *, sector_t, unsigned long, int, int) {}
void bitmap_unplug(bitmap *) {}
void md_check_recovery(mddev *) {}
const char *bdevname(bdev *, char *buf)
{
	strcpy(buf, "member");
	return buf;
}
void blk_sync_queue(blkdev_queue *) {}
void blk_unplug(blkdev_queue *q) { unplugged.push_back(q); }
int register_md_personality(md_personality *) { return 0; }
// The read repair's page.
page *__alloc_pages_nodemask(gfp_t, unsigned int, zonelist *, nodemask_t *) { return new page(); }
zonelist *node_zonelist(int, gfp_t) { return nullptr; }
void __free_pages(page *p, unsigned int) { delete p; }
// Nothing below is reached by these tests.
void *page_address(const page *) { abort(); }
unsigned long msleep_interruptible(unsigned int) { abort(); }
int seq_printf(seq_file *, const char *, ...) { abort(); }
int sync_page_io(bdev *, sector_t, int, page *, int) { abort(); }
bio *bio_alloc(gfp_t, int) { abort(); }
int bio_add_page(bio *, page *, unsigned int, unsigned int) { abort(); }
mempool_t *mempool_create(int, mempool_alloc_t *, mempool_free_t *, void *) { abort(); }
void mempool_destroy(mempool_t *) { abort(); }
void *mempool_alloc(mempool_t *, gfp_t) { abort(); }
void mempool_free(void *, mempool_t *) { abort(); }
void md_error(mddev *, rdev *) { abort(); }
void md_done_sync(mddev *, int, int) { abort(); }
void md_sync_acct(bdev *, unsigned long) { abort(); }
int bitmap_start_sync(bitmap *, sector_t, sector_t *, int) { abort(); }
void bitmap_end_sync(bitmap *, sector_t, sector_t *, int) { abort(); }
void bitmap_close_sync(bitmap *) { abort(); }
void bitmap_cond_end_sync(bitmap *, sector_t) { abort(); }
}
int md_rdev_link(mddev *, rdev *) { abort(); }
void md_rdev_unlink(mddev *, int) { abort(); }

namespace {

struct Member {
	blkdev_queue q{};
	gendisk disk{};
	bdev bd{};
	rdev rd{};
	std::atomic<int> queried{0};
	explicit Member(int slot)
	{
		disk.queue = &q;
		bd.bd_disk = &disk;
		rd.bd = &bd;
		rd.raid_disk = slot;
		rd.sectors = 1 << 20;
		set_bit(In_sync, &rd.flags);
		INIT_LIST_HEAD(&rd.same_set);
		q.backing_dev_info.congested_data = this;
		q.backing_dev_info.congested_fn = [](void *data, int bits) {
			auto *m = (Member *)data;
			m->queried++;
			bool armed = true;
			if (hold_armed.compare_exchange_strong(armed, false)) {
				holding = true;
				while (!release)
					std::this_thread::yield();
				holding = false;
			}
			return (int)(m->q.backing_dev_info.state & (unsigned long)bits);
		};
	}
};

struct Array {
	Member a{0}, b{1};
	std::unique_ptr<blkdev_queue> queue = std::make_unique<blkdev_queue>();
	gendisk gd{};
	mddev md{};
	Array() __no_lock_analysis
	{
		INIT_LIST_HEAD(&md.disks);
		list_add_tail(&a.rd.same_set, &md.disks);
		list_add_tail(&b.rd.same_set, &md.disks);
		a.rd.md = b.rd.md = &md;
		md.name = "md0";
		md.level = 1;
		md.raid_disks = 2;
		md.reshape_position = MaxSector;
		md.recovery_cp = MaxSector;
		md.dev_sectors = 1 << 20;
		md.queue = queue.get();
		md.gd = &gd;
		queue->queuedata = &md;
	}
	int run() __no_lock_analysis { return raid1_personality.run(&md); }
	int stop() __no_lock_analysis { return raid1_personality.stop(&md); }
	int query() { return bdi_write_congested(&md.queue->backing_dev_info); }
};

constexpr unsigned long WRITE_CONGESTED = 1UL << BDI_async_congested;

TEST(MdRaid1, CongestionQueryAgainstStopAndStart)
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	arr.b.q.backing_dev_info.state = WRITE_CONGESTED;
	EXPECT_TRUE(arr.query()) << "a congested mirror is not seen through the array";

	// A query is held on the first mirror while the stop runs.
	hold_armed = true;
	release = false;
	int held_answer = -1;
	std::thread query([&] { held_answer = arr.query(); });
	while (!holding)
		std::this_thread::yield();
	std::atomic<bool> stopped{false};
	std::thread stop([&] {
		EXPECT_EQ(arr.stop(), 0);
		stopped = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(stopped) << "the stop freed the configuration under a query walking its mirrors";
	release = true;
	query.join();
	stop.join();
	EXPECT_TRUE(held_answer) << "the held query lost the second mirror";
	EXPECT_EQ(grace_periods, 1);

	// Stopped: the array's own state answers; raid1 is not entered, so a
	// later personality's data is never read as raid1's.
	int seen = arr.a.queried + arr.b.queried, entered = raid1_entered;
	arr.queue->backing_dev_info.state = WRITE_CONGESTED;
	EXPECT_TRUE(arr.query());
	EXPECT_EQ(raid1_entered, entered) << "the stop left raid1's hook on the queue";
	EXPECT_EQ(arr.a.queried + arr.b.queried, seen) << "a query after the stop walked the freed mirrors";
	arr.queue->backing_dev_info.state = 0;

	// Started again: the hook answers from the new configuration.
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	EXPECT_TRUE(arr.query());
	EXPECT_GT(arr.b.queried, 0);
	EXPECT_EQ(arr.stop(), 0);
	host_log_take();
}

// Ends every bio sent to the members, successfully.
void complete_issued()
{
	std::vector<bio *> sent;
	sent.swap(issued);
	for (bio *b : sent) {
		set_bit(BIO_UPTODATE, &b->flags);
		b->end_io(b, 0);
	}
}

bio array_bio(unsigned long rw, sector_t sector, unsigned size)
{
	bio b{};
	b.rw = rw;
	b.sector = sector;
	b.size = size;
	return b;
}

// A member flagged blocked (its failure not yet recorded by an external
// metadata manager) holds every write until it is unblocked: a write that
// went ahead would be on disk with the failure unrecorded.
TEST(MdRaid1, WriteWaitsForBlockedMember)
{
	for (bool faulty : {false, true}) {
		SCOPED_TRACE(faulty ? "blocked and faulty" : "blocked");
		Array arr;
		host_log_take();
		ASSERT_EQ(arr.run(), 0) << host_log_take();
		blocked_waits.clear();
		ended.clear();
		set_bit(Blocked, &arr.b.rd.flags);
		if (faulty) {
			clear_bit(In_sync, &arr.b.rd.flags);
			set_bit(Faulty, &arr.b.rd.flags);
			arr.md.degraded = 1;
		}
		bio master = array_bio(WRITE, 16, 4096);
		EXPECT_EQ(raid1_personality.make_request(arr.queue.get(), &master), 0);
		ASSERT_EQ(blocked_waits.size(), 1u) << "the write did not wait for the blocked member";
		EXPECT_EQ(blocked_waits[0], &arr.b.rd);
		thread_fn(&arr.md);
		ASSERT_EQ(issued.size(), faulty ? 1u : 2u);
		EXPECT_EQ(atomic_read(&arr.a.rd.nr_pending), 1);
		EXPECT_EQ(atomic_read(&arr.b.rd.nr_pending), faulty ? 0 : 1) << "a reference leaked across the wait";
		complete_issued();
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(ended[0], std::make_pair(&master, 0));
		EXPECT_EQ(atomic_read(&arr.a.rd.nr_pending) + atomic_read(&arr.b.rd.nr_pending), 0);
		EXPECT_EQ(arr.stop(), 0);
		host_log_take();
	}
}

// The array's own disk counts the requests it is given, by direction.
TEST(MdRaid1, RequestsCountInArrayStatistics)
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	ended.clear();
	bio rd = array_bio(READ, 0, 4096), wr = array_bio(WRITE, 64, 8192);
	EXPECT_EQ(raid1_personality.make_request(arr.queue.get(), &rd), 0);
	EXPECT_EQ(raid1_personality.make_request(arr.queue.get(), &wr), 0);
	unplugged.clear();
	thread_fn(&arr.md);
	// What raid1d sent does not wait for the members' plug timers.
	EXPECT_EQ(unplugged, (std::vector<blkdev_queue *>{&arr.a.q, &arr.b.q}));
	complete_issued();
	EXPECT_EQ(ended.size(), 2u);
	const disk_stats &st = arr.gd.part0.dkstats;
	EXPECT_EQ(st.ios[READ], 1u);
	EXPECT_EQ(st.sectors[READ], 8u);
	EXPECT_EQ(st.ios[WRITE], 1u);
	EXPECT_EQ(st.sectors[WRITE], 16u);
	EXPECT_EQ(arr.stop(), 0);
	host_log_take();
}

// Writes wait on the array queue's plug, under the array's own lock, so
// that one bitmap flush covers a batch: only a synchronous write or an
// unplug wakes raid1d, and raid1d takes the plug away as it sends them.
// The queue outlives the array, and goes back to a lock of its own.
TEST(MdRaid1, WritesWaitOnThePluggedArrayQueue) __no_lock_analysis
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	blkdev_queue *q = arr.queue.get();
	ASSERT_NE(q->queue_lock, nullptr);
	EXPECT_NE(q->queue_lock, &q->__queue_lock) << "the array queue does not use the array's lock";
	ended.clear();
	issued.clear();
	thread_wakeups = 0;
	bio w1 = array_bio(WRITE, 0, 4096), w2 = array_bio(WRITE, 64, 4096);
	EXPECT_EQ(raid1_personality.make_request(q, &w1), 0);
	EXPECT_EQ(raid1_personality.make_request(q, &w2), 0);
	EXPECT_TRUE(blk_queue_plugged(q)) << "queued writes left the array queue unplugged";
	EXPECT_EQ(thread_wakeups, 0) << "a plain write woke raid1d";
	EXPECT_TRUE(issued.empty());

	q->unplug_fn(q);
	EXPECT_EQ(thread_wakeups, 1) << "the unplug did not wake raid1d";
	thread_fn(&arr.md);
	EXPECT_FALSE(blk_queue_plugged(q)) << "raid1d sent the writes and left the plug";
	EXPECT_EQ(issued.size(), 4u);
	complete_issued();
	EXPECT_EQ(ended.size(), 2u);

	thread_wakeups = 0;
	bio ws = array_bio(WRITE | (1UL << BIO_RW_SYNCIO), 128, 4096);
	EXPECT_EQ(raid1_personality.make_request(q, &ws), 0);
	EXPECT_EQ(thread_wakeups, 1) << "a synchronous write waits for the plug";
	thread_fn(&arr.md);
	complete_issued();
	EXPECT_EQ(ended.size(), 3u);

	EXPECT_EQ(arr.stop(), 0);
	EXPECT_EQ(q->queue_lock, &q->__queue_lock) << "the stopped array left its freed lock on the queue";
	host_log_take();
}

// A read ending while a reshape adds a slot: the record was sized for the
// old count, so it lets the barrier go only once done with its slots (the
// other order walked past the record's end under the new count).
TEST(MdRaid1, ReadLeavesItsSlotsBeforeTheBarrier) __no_lock_analysis
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	ended.clear();
	bio rd = array_bio(READ, 0, 4096);
	EXPECT_EQ(raid1_personality.make_request(arr.queue.get(), &rd), 0);
	ASSERT_EQ(issued.size(), 1u);
	arr.md.new_level = arr.md.level;
	arr.md.delta_disks = 1;
	woken = false;
	puts_after_wake = 0;
	on_wake = [&] { EXPECT_EQ(raid1_personality.check_reshape(&arr.md), 0); };
	complete_issued();
	EXPECT_TRUE(woken);
	EXPECT_EQ(puts_after_wake, 0) << "the read dropped its slots after the barrier let a reshape through";
	EXPECT_EQ(ended.size(), 1u);
	EXPECT_EQ(arr.md.raid_disks, 3);
	EXPECT_EQ(arr.md.degraded, 1);
	EXPECT_EQ(arr.stop(), 0);
	host_log_take();
}

size_t count_of(const std::string &log, const std::string &what)
{
	size_t n = 0;
	for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
		n++;
	return n;
}

// Removing and adding print the configuration as it ends up, refused or not.
TEST(MdRaid1, SlotChangesPrintTheConfiguration) __no_lock_analysis
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	host_log_take();
	EXPECT_EQ(raid1_personality.hot_remove_disk(&arr.md, 1), -EBUSY);
	std::string log = host_log_take();
	EXPECT_EQ(count_of(log, "RAID1 conf printout:"), 2u) << log;
	EXPECT_EQ(count_of(log, " --- wd:2 rd:2\n"), 2u) << log;
	EXPECT_EQ(count_of(log, " disk 1, wo:0, o:1, dev:member\n"), 2u) << log;
	Member d{-1};
	EXPECT_EQ(raid1_personality.hot_add_disk(&arr.md, &d.rd), -EEXIST);
	log = host_log_take();
	EXPECT_EQ(count_of(log, "RAID1 conf printout:"), 1u) << log;
	EXPECT_EQ(arr.stop(), 0);
	host_log_take();
}

// Growing a clean array: the disk takes the new size and is marked
// changed, and only the added range is resynced; a size below one set
// from user space is refused.
TEST(MdRaid1, ResizeGrowsAndResyncsTheAddedRange) __no_lock_analysis
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	const sector_t old_size = arr.md.dev_sectors;
	revalidations = 0;
	arr.md.changed = 0;
	EXPECT_EQ(raid1_personality.resize(&arr.md, old_size * 2), 0);
	EXPECT_EQ(arr.md.array_sectors, old_size * 2);
	EXPECT_EQ(arr.gd.part0.nr_sects, old_size * 2);
	EXPECT_EQ(arr.md.changed, 1) << "the disk was not marked changed";
	EXPECT_EQ(revalidations, 1);
	EXPECT_EQ(arr.md.recovery_cp, old_size);
	EXPECT_TRUE(test_bit(MD_RECOVERY_NEEDED, &arr.md.recovery));
	EXPECT_EQ(arr.md.dev_sectors, old_size * 2);
	EXPECT_EQ(arr.md.resync_max_sectors, old_size * 2);

	arr.md.external_size = 1;
	EXPECT_EQ(raid1_personality.resize(&arr.md, old_size), -EINVAL);
	EXPECT_EQ(arr.md.dev_sectors, old_size * 2);
	arr.md.external_size = 0;
	EXPECT_EQ(arr.stop(), 0);
	host_log_take();
}

// A member added to a running array brings its limits, a merging one
// the one-page limit too; removing a member registers integrity again.
TEST(MdRaid1, HotRemoveAndAddRestackTheArray) __no_lock_analysis
{
	Array arr;
	host_log_take();
	ASSERT_EQ(arr.run(), 0) << host_log_take();
	clear_bit(In_sync, &arr.b.rd.flags);
	set_bit(Faulty, &arr.b.rd.flags);
	arr.md.degraded = 1;
	integrity_registrations = 0;
	EXPECT_EQ(raid1_personality.hot_remove_disk(&arr.md, 1), 0);
	EXPECT_EQ(integrity_registrations, 1) << "removal did not register integrity again";

	Member c{-1};
	clear_bit(In_sync, &c.rd.flags);
	c.rd.saved_raid_disk = -1;
	c.rd.md = &arr.md;
	c.q.merge_bvec_fn = [](blkdev_queue *, bvec_merge_data *, bvec *) { return 0; };
	arr.queue->limits.max_sectors = 1024;
	stacked.clear();
	EXPECT_EQ(raid1_personality.hot_add_disk(&arr.md, &c.rd), 0);
	EXPECT_EQ(c.rd.raid_disk, 1);
	EXPECT_EQ(stacked, std::vector<bdev *>{&c.bd}) << "the added member's limits were not stacked";
	EXPECT_EQ(arr.queue->limits.max_sectors, 8u);
	EXPECT_EQ(arr.stop(), 0);
	host_log_take();
}

} // namespace
