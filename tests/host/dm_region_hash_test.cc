// Dirty region logs and the region hash over a simulated log device: the
// log's argument checks and status texts, the core log's resync search,
// the disk log's header and clean bitset on the device, and the region
// states from first write to a forgotten clean region, through recovery
// and through write failures.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/device-mapper.h"
#include "vorix/dm-io.h"
#include "vorix/dm-region-hash.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mempool.h"
#include "vorix/module.h"
#include "vorix/semaphore.h"

namespace {
// Runs the dirty logs and the region hash against host fakes of the kernel services they call. The
// log device is the byte vector logdev: dm_get_device reports its size and dm_io copies to and
// from it at once, so a test can read or patch the stored header and bitset between two loads of a
// log. Globals switch failures on and record events, dispatched bios and live pool elements.
// LogTest resets them before each test, and Hash joins a core log to a region hash for the tests
// of region states.
std::vector<unsigned char> logdev;
inode log_inode;
bdev log_bdev;
dm_dev log_dm_dev;
int events;
int io_fail;		/* the next dm_io calls fail */
int barrier_fail;	/* empty barriers fail */
std::vector<bio *> dispatched;
int wakeups;
} // namespace

extern "C" {
int dm_get_device(dm_target *, const char *path, unsigned, dm_dev **result)
{
	if (strcmp(path, "/dev/log"))
		return -ENXIO;
	// The size is taken anew on each open, so the log's size check sees the length logdev has at
	// that moment.
	log_inode.i_size = (loff_t)logdev.size();
	log_bdev.bd_inode = &log_inode;
	log_dm_dev.bdev = &log_bdev;
	// Status texts and error messages show this name, not the path the log was given.
	strcpy(log_dm_dev.name, "254:9");
	*result = &log_dm_dev;
	return 0;
}
void dm_put_device(dm_target *, dm_dev *) {}
int try_module_get(module *) { return 1; }
void module_put(module *) {}
// Loading a module fails here, so an unknown log type ends in the "not found" message.
int __request_module(bool, const char *, ...) { return -ENOENT; }
unsigned int hweight32(unsigned int w) { return (unsigned)__builtin_popcount(w); }
// Recovery slots are taken only when free here: a wait would never end.
void down(semaphore *sem)
{
	// A failed ASSERT_GT returns from the function, so the count is not decremented at zero.
	ASSERT_GT(sem->count, 0u);
	sem->count--;
}
// Follows the kernel convention: 0 means the semaphore was taken, 1 that it was not.
int down_trylock(semaphore *sem)
{
	if (!sem->count)
		return 1;
	sem->count--;
	return 0;
}
void up(semaphore *sem) { sem->count++; }
// Elements handed out by mempool_alloc and not yet given back, over all pools together; the
// destructor of Hash expects zero.
int live_regions;
// The pool data is the element size itself, carried in the pointer value. calloc hands the element
// out zeroed.
void *mempool_kmalloc(gfp_t, void *size) { return calloc(1, (size_t)size); }
void mempool_kfree(void *element, void *) { free(element); }
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	auto *p = (mempool_t *)calloc(1, sizeof(mempool_t));
	p->min_nr = min_nr;
	p->alloc = alloc_fn;
	p->free = free_fn;
	p->pool_data = pool_data;
	return p;
}
void mempool_destroy(mempool_t *p) { free(p); }
void *mempool_alloc(mempool_t *p, gfp_t gfp)
{
	live_regions++;
	return p->alloc(gfp, p->pool_data);
}
void mempool_free(void *e, mempool_t *p)
{
	live_regions--;
	p->free(e, p->pool_data);
}
void dm_table_event(dm_table *) { events++; }
unsigned bdev_logical_block_size(bdev *) { return 512; }
// Only a non-null handle is needed; the fake dm_io never looks at the client.
dm_io_client *dm_io_client_create(unsigned) { return (dm_io_client *)&logdev; }
void dm_io_client_destroy(dm_io_client *) {}
// Completes before it returns. Failures are decided before any byte is copied, so a failed write
// leaves logdev as it was.
int dm_io(dm_io_request *req, unsigned num_regions, dm_io_region *where, unsigned long *)
{
	EXPECT_EQ(num_regions, 1u);
	if (io_fail) {
		io_fail--;
		return -EIO;
	}
	// A region with a count of zero is an empty barrier. Writes that carry data still succeed
	// while barrier_fail is set, which separates a failed flush from a failed write.
	if (barrier_fail && !where->count)
		return -EIO;
	size_t off = where->sector * 512, len = where->count * 512;
	if (off + len > logdev.size())
		return -EIO;
	// Bit 0 of bi_rw is the direction; the other flag bits must not affect the choice.
	if ((req->bi_rw & 1) == WRITE)
		memcpy(logdev.data() + off, req->mem.ptr.vma, len);
	else
		memcpy(req->mem.ptr.vma, logdev.data() + off, len);
	return 0;
}
}

namespace {

// What the log's flush callback reports. A negative value stands for mirror legs that could not be
// made stable.
int flush_result;
int flush_cb(dm_target *) { return flush_result; }

dm_target make_target(sector_t len)
{
	dm_target ti{};
	ti.len = len;
	return ti;
}

dm_dirty_log *make_log(const char *type, dm_target *ti, std::vector<std::string> args)
{
	// The pointers lead into args, this function's own copy of the strings, and end with the call.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	return dm_dirty_log_create(type, ti, flush_cb, (unsigned)argv.size(), argv.data());
}

std::string status(dm_dirty_log *log, int type)
{
	char buf[128] = {};
	log->type->status(log, type, buf, sizeof buf);
	return buf;
}

u32 le32(size_t off)
{
	// Built byte by byte, so the result does not depend on the host's byte order. The top byte is
	// widened first, since shifting it as an int could reach the sign bit.
	return logdev[off] | logdev[off + 1] << 8 | logdev[off + 2] << 16 | (u32)logdev[off + 3] << 24;
}

void put_le32(size_t off, u32 v)
{
	for (int i = 0; i < 4; i++)
		logdev[off + i] = (unsigned char)(v >> (8 * i));
}

// Empties the list it is given and keeps the bios in order, so a test can tell both which bios
// were released and when.
void dispatch(void *, bio_list *bios)
{
	while (bio *b = bio_list_pop(bios))
		dispatched.push_back(b);
}
void wake(void *) { wakeups++; }

class LogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(dm_dirty_log_init(), 0);
		// Eight sectors of 0xa5 hold no valid header, so a disk log's first resume finds a device
		// that was never used.
		logdev.assign(8 * 512, 0xa5);
		events = io_fail = barrier_fail = flush_result = wakeups = live_regions = 0;
		dispatched.clear();
		// Drops messages left over from earlier work, so later searches see only this test's
		// output.
		host_log_take();
	}
	void TearDown() override { dm_dirty_log_exit(); }
};

TEST_F(LogTest, ConstructorArguments)
{
	// A region size must be a power of two, at least 2 and no larger than the target. The last row
	// has 67108864 / 8 = 8388608 regions, whose bitset takes 1048576 bytes; with the 1024 bytes in
	// front of it that makes 1049600, far more than the 4096 on the device.
	struct {
		const char *type;
		std::vector<std::string> args;
		sector_t len;
		const char *message;	/* none: accepted */
	} cases[] = {
		{"core", {"64"}, 4096, nullptr},
		{"core", {"64", "sync"}, 4096, nullptr},
		{"core", {"2", "nosync"}, 3, nullptr},
		{"core", {}, 4096, "wrong number of arguments to dirty region log"},
		{"core", {"64", "nosync", "x"}, 4096, "wrong number of arguments to dirty region log"},
		{"core", {"64", "maybe"}, 4096, "unrecognised sync argument to dirty region log: maybe"},
		{"core", {"48"}, 4096, "invalid region size 48"},
		{"core", {"1"}, 4096, "invalid region size 1"},
		{"core", {"-64"}, 4096, "invalid region size -64"},
		{"core", {"64k"}, 4096, "invalid region size 64k"},
		{"core", {"8192"}, 4096, "invalid region size 8192"},
		{"disk", {"/dev/log", "64"}, 4096, nullptr},
		{"disk", {"64"}, 4096, "wrong number of arguments to disk dirty region log"},
		{"disk", {"/dev/log", "8"}, 8 * 8 * 1024 * 1024, "log device 254:9 too small: need 1049600 bytes"},
	};
	for (auto &c : cases) {
		dm_target ti = make_target(c.len);
		host_log_take();
		dm_dirty_log *log = make_log(c.type, &ti, c.args);
		std::string out = host_log_take();
		if (!c.message) {
			ASSERT_NE(log, nullptr) << c.type << " " << (c.args.empty() ? "" : c.args[0]) << out;
			dm_dirty_log_destroy(log);
		} else {
			EXPECT_EQ(log, nullptr) << c.message;
			EXPECT_NE(out.find(std::string("device-mapper: dirty region log: ") + c.message), std::string::npos)
				<< out;
		}
	}
	dm_target ti = make_target(4096);
	EXPECT_EQ(make_log("nonesuch", &ti, {"64"}), nullptr);
	EXPECT_NE(host_log_take().find("Module for logging type \"nonesuch\" not found."), std::string::npos);
}

TEST_F(LogTest, CoreStatusAndSyncModes)
{
	dm_target ti = make_target(4096 + 1);	/* 65 regions, the last one short */
	dm_dirty_log *log = make_log("core", &ti, {"64", "nosync"});
	ASSERT_NE(log, nullptr);
	// 4097 sectors in regions of 64 give 64 full regions and one of a single sector, which counts
	// like any other.
	EXPECT_EQ(log->type->get_sync_count(log), 65u);
	EXPECT_EQ(log->type->in_sync(log, 64, 0), 1);
	EXPECT_EQ(status(log, STATUSTYPE_INFO), "1 core");
	// The number after the type counts the arguments that follow, so it is 2 with a sync word and
	// 1 without. The text ends in a space.
	EXPECT_EQ(status(log, STATUSTYPE_TABLE), "core 2 64 nosync ");
	region_t r;
	// With every region in sync there is nothing to hand out, and the call returns 0.
	EXPECT_EQ(log->type->get_resync_work(log, &r), 0);
	dm_dirty_log_destroy(log);

	log = make_log("core", &ti, {"64"});
	EXPECT_EQ(status(log, STATUSTYPE_TABLE), "core 1 64 ");
	// Clean and in sync are separate facts. A new core log without a sync word has no region in
	// sync, yet its regions are clean because no write has marked them.
	EXPECT_EQ(log->type->get_sync_count(log), 0u);
	EXPECT_EQ(log->type->is_clean(log, 3), 1);
	log->type->mark_region(log, 3);
	EXPECT_EQ(log->type->is_clean(log, 3), 0);
	log->type->clear_region(log, 3);
	EXPECT_EQ(log->type->is_clean(log, 3), 1);
	dm_dirty_log_destroy(log);
	log = make_log("core", &ti, {"64", "sync"});
	EXPECT_EQ(status(log, STATUSTYPE_TABLE), "core 2 64 sync ");
	dm_dirty_log_destroy(log);
}

TEST_F(LogTest, CoreResyncSearch)
{
	dm_target ti = make_target(6 * 64);
	dm_dirty_log *log = make_log("core", &ti, {"64"});
	log->type->set_region_sync(log, 1, 1);
	log->type->set_region_sync(log, 1, 1);	/* counted once */
	EXPECT_EQ(log->type->get_sync_count(log), 1u);
	std::vector<region_t> got;
	region_t r;
	// Each call that returns 1 also marks the region as recovering, so the loop ends once every
	// region out of sync has been handed out.
	while (log->type->get_resync_work(log, &r) == 1)
		got.push_back(r);
	EXPECT_EQ(got, (std::vector<region_t>{0, 2, 3, 4, 5}));
	// A resume restarts the search, but recovering regions are skipped.
	log->type->resume(log);
	log->type->set_region_sync(log, 3, 0);	/* failed: not in sync, no longer recovering */
	got.clear();
	// Regions 0, 2, 4 and 5 are still marked as recovering and region 1 is in sync, which leaves
	// only region 3.
	while (log->type->get_resync_work(log, &r) == 1)
		got.push_back(r);
	EXPECT_EQ(got, (std::vector<region_t>{3}));
	// Taking a region that was in sync out of sync lowers the count again, from 1 to 0.
	log->type->set_region_sync(log, 1, 0);
	EXPECT_EQ(log->type->get_sync_count(log), 0u);
	dm_dirty_log_destroy(log);
}

TEST_F(LogTest, DiskHeaderAndBitset)
{
	// 40 regions need 40 bits, so the bitset fills two 32-bit words, at bytes 1024 and 1028.
	dm_target ti = make_target(40 * 64);
	dm_dirty_log *log = make_log("disk", &ti, {"/dev/log", "64"});
	ASSERT_NE(log, nullptr);
	// The device holds no header: a fresh one, every region dirty.
	ASSERT_EQ(log->type->resume(log), 0);
	EXPECT_EQ(le32(0), 0x4D695272u);
	EXPECT_EQ(le32(4), 2u);
	EXPECT_EQ(le32(8), 40u);
	EXPECT_EQ(le32(12), 0u);
	EXPECT_EQ(le32(1024), 0u);
	EXPECT_EQ(le32(1028), 0u);
	EXPECT_EQ(log->type->get_sync_count(log), 0u);
	EXPECT_EQ(status(log, STATUSTYPE_INFO), "3 disk 254:9 A");
	EXPECT_EQ(status(log, STATUSTYPE_TABLE), "disk 2 254:9 64 ");
	// Clearing a region marks it clean, which is a set bit on the device. Skipping region 5 leaves
	// bit 5 as the only zero in the first word: 0xffffffff - 0x20 = 0xffffffdf.
	for (region_t i = 0; i < 40; i++)
		if (i != 5)
			log->type->clear_region(log, i);
	// The marks above change only memory; the flush brings them to the device, where the next load
	// finds them.
	ASSERT_EQ(log->type->flush(log), 0);
	EXPECT_EQ(le32(1024), 0xffffffdfu);
	EXPECT_EQ(le32(1028), 0xffu);	/* bits past the last region stay clear */
	dm_dirty_log_destroy(log);

	// Reloaded over a grown target: stored bits are kept, new regions dirty.
	ti = make_target(70 * 64);
	log = make_log("disk", &ti, {"/dev/log", "64"});
	ASSERT_EQ(log->type->resume(log), 0);
	// The sync count comes from the stored clean bits: 40 regions less region 5. Regions 40 to 69
	// are new and add nothing.
	EXPECT_EQ(log->type->get_sync_count(log), 39u);
	EXPECT_EQ(log->type->in_sync(log, 5, 1), 0);
	EXPECT_EQ(log->type->in_sync(log, 39, 1), 1);
	EXPECT_EQ(log->type->in_sync(log, 40, 1), 0);
	// Resume writes the header back with the new region count. The bitset now has a third word, at
	// 1032, which must be zero.
	EXPECT_EQ(le32(8), 70u);
	EXPECT_EQ(le32(1028), 0xffu);
	EXPECT_EQ(le32(1032), 0u);
	dm_dirty_log_destroy(log);

	// A version-1 header counts as version 2; another version does not.
	put_le32(4, 1);
	log = make_log("disk", &ti, {"/dev/log", "64"});
	ASSERT_EQ(log->type->resume(log), 0);
	EXPECT_EQ(log->type->get_sync_count(log), 39u);
	EXPECT_EQ(le32(4), 2u);
	dm_dirty_log_destroy(log);
	put_le32(4, 7);
	log = make_log("disk", &ti, {"/dev/log", "64"});
	host_log_take();
	// Resume returns 0 even though the header was refused. The failure shows in the messages, the
	// D in the status and the single table event, and no region counts as in sync.
	EXPECT_EQ(log->type->resume(log), 0);
	std::string out = host_log_take();
	EXPECT_NE(out.find("incompatible disk log version"), std::string::npos) << out;
	EXPECT_NE(out.find("254:9: Failed to read header on dirty region log device"), std::string::npos);
	EXPECT_EQ(log->type->get_sync_count(log), 0u);
	EXPECT_EQ(status(log, STATUSTYPE_INFO), "3 disk 254:9 D");
	EXPECT_EQ(events, 1);
	dm_dirty_log_destroy(log);

	// "nosync" ignores a stored header and trusts every region.
	log = make_log("disk", &ti, {"/dev/log", "64", "nosync"});
	ASSERT_EQ(log->type->resume(log), 0);
	// All 70 regions count as in sync, although the load before this one ended with none.
	EXPECT_EQ(log->type->get_sync_count(log), 70u);
	EXPECT_EQ(status(log, STATUSTYPE_TABLE), "disk 3 254:9 64 nosync ");
	dm_dirty_log_destroy(log);
}

TEST_F(LogTest, DiskFlushFailures)
{
	// Eight regions fit in one byte of the bitset, so the checks read logdev[1024] alone.
	dm_target ti = make_target(8 * 64);
	dm_dirty_log *log = make_log("disk", &ti, {"/dev/log", "64", "nosync"});
	ASSERT_EQ(log->type->resume(log), 0);
	EXPECT_EQ(log->type->flush(log), 0);	/* untouched: no I/O */
	log->type->mark_region(log, 2);
	ASSERT_EQ(log->type->flush(log), 0);
	// Only region 2 is dirty: 0xff with bit 2 cleared is 0xfb.
	EXPECT_EQ(logdev[1024], 0xfb);
	// The legs could not be made stable: every region dirty, the error
	// returned, and later clean marks refused.
	flush_result = -EIO;
	log->type->clear_region(log, 2);
	EXPECT_EQ(log->type->flush(log), -EIO);
	EXPECT_EQ(logdev[1024], 0x00);
	flush_result = 0;
	// The clean mark is dropped without an error. The flush then succeeds, and the region must
	// still read as dirty.
	log->type->clear_region(log, 2);
	EXPECT_EQ(log->type->flush(log), 0);
	EXPECT_EQ(log->type->is_clean(log, 2), 0);
	// The legs failed, not the log device, so its status stays A.
	EXPECT_EQ(status(log, STATUSTYPE_INFO), "3 disk 254:9 A");
	// A failed barrier after dirtying marks the device flush-failed.
	log->type->mark_region(log, 3);
	barrier_fail = 1;
	// Reset here so that the count below belongs to the failed barrier alone.
	events = 0;
	EXPECT_EQ(log->type->flush(log), -EIO);
	EXPECT_EQ(status(log, STATUSTYPE_INFO), "3 disk 254:9 F");
	EXPECT_EQ(events, 1);
	barrier_fail = 0;
	dm_dirty_log_destroy(log);
}

TEST_F(LogTest, BucketCounts)
{
	// Each row equals regions / 128 rounded up to a power of two, with a floor of 64: 8192 / 128 =
	// 64 stays, while 8256 / 128 = 64.5 goes to 128.
	struct {
		region_t regions;
		unsigned buckets;
	} cases[] = {{0, 64}, {1, 64}, {8192, 64}, {8256, 128}, {100000, 1024}, {1000000, 8192}};
	for (auto &c : cases)
		EXPECT_EQ(dm_rh_bucket_count(c.regions), c.buckets) << c.regions;
}

bio make_bio(sector_t sector, unsigned size, bool barrier = false)
{
	bio b{};
	b.sector = sector;
	b.size = size;
	// Only the pointer being non-null matters, so all bios with data can share one bvec. A bio of
	// size zero has none, which makes a barrier an empty one.
	static bvec v;
	b.vecs = size ? &v : nullptr;
	if (barrier)
		b.rw = (1UL << BIO_RW_BARRIER) | WRITE;
	return b;
}

struct Hash {
	dm_target ti;
	dm_dirty_log *log;
	dm_region_hash *rh;
	// An empty mode passes no sync word, so all regions start out of sync; "nosync" starts them in
	// sync. The 1 after ti.begin is the number of recovery slots.
	Hash(const char *mode, region_t regions)
	{
		ti = make_target(regions * 64);
		// A nonzero start shows whether sectors are taken relative to the target: region 0 begins
		// at sector 1000.
		ti.begin = 1000;
		std::vector<std::string> args{"64"};
		if (*mode)
			args.push_back(mode);
		log = make_log("core", &ti, args);
		rh = dm_region_hash_create(nullptr, dispatch, wake, wake, ti.begin, 1, log, 64, regions);
	}
	~Hash()
	{
		dm_region_hash_destroy(rh);
		// Checked only after the hash is gone, since regions it still held must also return to the
		// pool.
		EXPECT_EQ(live_regions, 0);
	}
	int state(region_t r) { return dm_rh_get_state(rh, r, 1); }
	// Counts one write as pending on its region. Each call needs a matching dm_rh_dec once the
	// write ends.
	void write_begin(bio *b)
	{
		bio_list l;
		bio_list_init(&l);
		bio_list_add(&l, b);
		dm_rh_inc_pending(rh, &l);
	}
};

TEST_F(LogTest, RegionLifeOfAWrite)
{
	Hash h("nosync", 16);
	// Sector 1197 less the start of 1000 is 197, and 197 / 64 gives region 3. The way back gives 3
	// * 64 = 192, without the target's start.
	bio b = make_bio(1000 + 3 * 64 + 5, 4096);
	EXPECT_EQ(dm_rh_bio_to_region(h.rh, &b), 3u);
	EXPECT_EQ(dm_rh_region_to_sector(h.rh, 3), 192u);
	EXPECT_EQ(h.state(3), DM_RH_CLEAN);
	h.write_begin(&b);
	EXPECT_EQ(h.state(3), DM_RH_DIRTY);
	EXPECT_EQ(h.log->type->is_clean(h.log, 3), 0);
	bio b2 = b;
	h.write_begin(&b2);
	dm_rh_dec(h.rh, 3);
	EXPECT_EQ(h.state(3), DM_RH_DIRTY);	/* one write still in flight */
	dm_rh_dec(h.rh, 3);
	EXPECT_EQ(h.state(3), DM_RH_CLEAN);
	EXPECT_EQ(h.log->type->is_clean(h.log, 3), 0);	/* until the next update */
	// The hash calls the region clean as soon as its last write ends, but the log hears of it only
	// in this step.
	dm_rh_update_states(h.rh, 1);
	EXPECT_EQ(h.log->type->is_clean(h.log, 3), 1);
	EXPECT_EQ(h.state(3), DM_RH_CLEAN);
	// An empty barrier counts against no region.
	bio bar = make_bio(1000, 0, true);
	h.write_begin(&bar);
	// The barrier's sector lies in region 0, so counting it as a write would have made that region
	// dirty.
	EXPECT_EQ(h.log->type->is_clean(h.log, 0), 1);
}

TEST_F(LogTest, WriteFailures)
{
	Hash h("nosync", 16);
	bio b = make_bio(1000 + 64, 512);
	h.write_begin(&b);
	// Comes before the write's own dm_rh_dec: the region must already be out of sync when its last
	// write ends, or it would turn clean.
	dm_rh_mark_nosync(h.rh, &b);
	EXPECT_EQ(h.state(1), DM_RH_NOSYNC);
	EXPECT_EQ(h.log->type->in_sync(h.log, 1, 0), 0);
	dm_rh_dec(h.rh, 1);
	dm_rh_update_states(h.rh, 1);
	EXPECT_EQ(h.state(1), DM_RH_NOSYNC);	/* never forgotten as clean */
	// After a failed barrier, regions drained of writes are not in sync.
	bio w = make_bio(1000 + 2 * 64, 512);
	h.write_begin(&w);
	bio bar = make_bio(1000, 0, true);
	dm_rh_mark_nosync(h.rh, &bar);
	// The barrier's sector falls in region 0, but its failure is not charged to that region. It
	// shows on region 2, whose write was in flight and ends afterwards.
	EXPECT_EQ(h.log->type->in_sync(h.log, 0, 0), 1);
	dm_rh_dec(h.rh, 2);
	EXPECT_EQ(h.state(2), DM_RH_NOSYNC);
}

TEST_F(LogTest, Recovery)
{
	Hash h("", 4);
	EXPECT_EQ(h.state(0), DM_RH_NOSYNC);
	// No recovery until it is started.
	dm_rh_recovery_prepare(h.rh);
	EXPECT_EQ(dm_rh_recovery_start(h.rh), nullptr);
	dm_rh_start_recovery(h.rh);

	// Region 0 has a write in flight: recovering, but not quiesced yet.
	bio w = make_bio(1000, 512);
	h.write_begin(&w);
	dm_rh_recovery_prepare(h.rh);
	EXPECT_EQ(h.state(0), DM_RH_RECOVERING);
	EXPECT_EQ(dm_rh_recovery_in_flight(h.rh), 1);
	// Recovery may not copy a region while a write to it is under way, so there is nothing to
	// start yet.
	EXPECT_EQ(dm_rh_recovery_start(h.rh), nullptr);
	bio later = make_bio(1000 + 8, 512);
	// This write arrives while the region recovers and is held back until the recovery is over.
	dm_rh_delay(h.rh, &later);
	// The last write ends and the region becomes quiesced, so the next call can hand it out.
	dm_rh_dec(h.rh, 0);
	dm_region *reg = dm_rh_recovery_start(h.rh);
	ASSERT_NE(reg, nullptr);
	EXPECT_EQ(dm_rh_get_region_key(reg), 0u);
	// One slot: nothing else is chosen while region 0 recovers.
	dm_rh_recovery_prepare(h.rh);
	EXPECT_EQ(h.state(1), DM_RH_NOSYNC);
	dm_rh_recovery_end(reg, 1);
	// Ending a recovery only notes the result. The held write, the sync state and the slot all
	// wait for dm_rh_update_states.
	EXPECT_TRUE(dispatched.empty());
	dm_rh_update_states(h.rh, 1);
	EXPECT_EQ(dispatched, std::vector<bio *>{&later});
	EXPECT_EQ(h.log->type->in_sync(h.log, 0, 0), 1);
	EXPECT_EQ(h.state(0), DM_RH_CLEAN);
	EXPECT_EQ(dm_rh_recovery_in_flight(h.rh), 0);
	EXPECT_EQ(h.log->type->get_sync_count(h.log), 1u);

	// A failed copy leaves the region out of sync when errors are handled,
	// and counts it in sync when they are not.
	dm_rh_recovery_prepare(h.rh);
	reg = dm_rh_recovery_start(h.rh);
	ASSERT_NE(reg, nullptr);
	EXPECT_EQ(dm_rh_get_region_key(reg), 1u);
	dm_rh_recovery_end(reg, 0);
	// The last argument tells whether errors are handled: with 1 the failed copy leaves region 1
	// out of sync, with 0 further down region 2 counts as in sync.
	dm_rh_update_states(h.rh, 1);
	EXPECT_EQ(h.log->type->in_sync(h.log, 1, 0), 0);
	dm_rh_recovery_prepare(h.rh);
	reg = dm_rh_recovery_start(h.rh);
	ASSERT_NE(reg, nullptr);
	// The log's search moves forward, so region 2 comes next and the failed region 1 is not
	// retried.
	EXPECT_EQ(dm_rh_get_region_key(reg), 2u);
	dm_rh_recovery_end(reg, 0);
	dm_rh_update_states(h.rh, 0);
	EXPECT_EQ(h.log->type->in_sync(h.log, 2, 0), 1);
	// Every recovery has been ended and its states updated by now, so the single slot is free; the
	// fake down would fail the test otherwise.
	dm_rh_stop_recovery(h.rh);
}

TEST_F(LogTest, WriteFailureDuringRecovery)
{
	Hash h("", 4);
	dm_rh_start_recovery(h.rh);
	bio w = make_bio(1000 + 10, 512);
	h.write_begin(&w);
	dm_rh_recovery_prepare(h.rh);
	ASSERT_EQ(h.state(0), DM_RH_RECOVERING);
	bio later = make_bio(1000 + 20, 512);
	dm_rh_delay(h.rh, &later);
	// The failed write ends the recovery as failed and frees the slot.
	dm_rh_mark_nosync(h.rh, &w);
	EXPECT_EQ(h.state(0), DM_RH_NOSYNC);
	// The held write is released by the failure itself, with no dm_rh_update_states in between.
	EXPECT_EQ(dispatched, std::vector<bio *>{&later});
	EXPECT_EQ(dm_rh_recovery_in_flight(h.rh), 0);
	// The failed write is still pending until here. Its end must not hand region 0 to recovery,
	// since that recovery is already over.
	dm_rh_dec(h.rh, 0);
	EXPECT_EQ(dm_rh_recovery_start(h.rh), nullptr);
	dm_rh_recovery_prepare(h.rh);
	dm_region *reg = dm_rh_recovery_start(h.rh);
	ASSERT_NE(reg, nullptr);
	// The freed slot goes to region 1, because the search has already passed region 0.
	EXPECT_EQ(dm_rh_get_region_key(reg), 1u);
	dm_rh_recovery_end(reg, 1);
	dm_rh_update_states(h.rh, 1);
	dm_rh_stop_recovery(h.rh);
}

} // namespace
