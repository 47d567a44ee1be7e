// The write-intent bitmap over two simulated members with version 1.2
// placement (superblock at sector 8, bitmap 8 sectors after it): the
// superblock checks, the counter life of a chunk from first write to a
// cleared bit on both members, resync queries, loading set bits, stale
// bitmaps and a bitmap area that would overlap the data.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/bio.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mm_types.h"
#include "vorix/raid/bitmap.h"

namespace {
std::map<const bdev *, std::vector<unsigned char> *> disks;
std::map<const page *, unsigned char *> pages;
int super_writes;
// With defer_writes, superblock and bitmap writes stay in flight until
// md_super_wait (a file's: until its writer sleeps for them) and then
// reach the disk last-submitted first, as a disk that runs queued writes
// at once may complete them.
bool defer_writes;
struct InFlight {
	bdev *bd;
	sector_t sector;
	std::vector<unsigned char> data;
};
std::vector<InFlight> in_flight;
// The members' bytes and in_flight, for tests with two writers at once.
std::mutex io_mu;
// An armed gate holds the next superblock-area write after its copy of
// the page was taken and before it reaches the disk's queue, as a
// submission preempted on its way; gate_holding says one waits there.
std::atomic<bool> gate_armed, gate_holding, gate_open;
} // namespace

extern "C" {
volatile unsigned long jiffies = 100000;
void *page_address(const page *p) { return pages.at(p); }
zonelist *node_zonelist(int, gfp_t) { return nullptr; }
page *__alloc_pages_nodemask(gfp_t, unsigned int, zonelist *, nodemask_t *)
{
	page *p = new page();
	pages[p] = new unsigned char[4096]();
	return p;
}
void __free_pages(page *p, unsigned int)
{
	delete[] pages.at(p);
	pages.erase(p);
	delete p;
}
int sync_page_io(bdev *bd, sector_t sector, int size, page *pg, int rw)
{
	auto *d = disks.at(bd);
	if (sector * 512 + size > d->size())
		return 0;
	if (rw == READ)
		memcpy(pages.at(pg), d->data() + sector * 512, size);
	else
		memcpy(d->data() + sector * 512, pages.at(pg), size);
	return 1;
}
void md_super_write(mddev *, rdev *rd, sector_t sector, int size, page *pg)
{
	const unsigned char *p = pages.at(pg);
	std::vector<unsigned char> copy(p, p + size);
	bool armed = true;
	if (gate_armed.compare_exchange_strong(armed, false)) {
		gate_holding = true;
		while (!gate_open)
			std::this_thread::yield();
	}
	std::lock_guard<std::mutex> l(io_mu);
	super_writes++;
	if (!defer_writes) {
		auto *d = disks.at(rd->bd);
		if (sector * 512 + size <= d->size())
			memcpy(d->data() + sector * 512, copy.data(), size);
		return;
	}
	in_flight.push_back({rd->bd, sector, std::move(copy)});
}
void md_super_wait(mddev *)
{
	std::lock_guard<std::mutex> l(io_mu);
	for (auto w = in_flight.rbegin(); w != in_flight.rend(); ++w)
		memcpy(disks.at(w->bd)->data() + w->sector * 512, w->data.data(), w->data.size());
	in_flight.clear();
}
void md_wakeup_thread(md_thread *) {}
// Two writers of one bitmap may meet on its mutex here: the second waits.
void mutex_lock(mutex *lock)
{
	while (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		std::this_thread::yield();
}
void mutex_unlock(mutex *lock) { atomic_set(&lock->count, 1); }
int sync_completed_notes;
void sysfs_notify(kobject *, const char *, const char *attr)
{
	if (!strcmp(attr, "sync_completed"))
		sync_completed_notes++;
}
void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }

// A bitmap file on a file system device of 1 KiB blocks: bios run at once
// against the device's bytes, at the blocks the file's mapping names.
std::vector<unsigned char> fs_disk(1 << 20);
struct FileWrite {
	bio *b;
	std::vector<unsigned char> data;
};
std::vector<FileWrite> file_writes_in_flight;
std::vector<u64> file_map; /* file block -> device block, 0: a hole */
int file_refs;
bool fail_file_writes;
u64 bmap(inode *, u64 block) { return block < file_map.size() ? file_map[block] : 0; }
bio *bio_alloc(gfp_t, int)
{
	bio *b = new bio();
	b->vecs = new bvec[1]();
	return b;
}
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int off)
{
	b->vecs[0] = {pg, len, off};
	b->vec_count = 1;
	b->size = len;
	return (int)len;
}
void bio_put(bio *b)
{
	delete[] b->vecs;
	delete b;
}
void submit_bio(int rw, bio *b)
{
	unsigned char *dev = fs_disk.data() + b->sector * 512, *mem = pages.at(b->vecs[0].bv_page) + b->vecs[0].bv_offset;
	if ((rw & WRITE) && fail_file_writes) {
		b->end_io(b, -EIO);
		return;
	}
	if ((rw & WRITE) && defer_writes) {
		file_writes_in_flight.push_back({b, std::vector<unsigned char>(mem, mem + b->size)});
		return;
	}
	if (rw & WRITE)
		memcpy(dev, mem, b->size);
	else
		memcpy(mem, dev, b->size);
	set_bit(BIO_UPTODATE, &b->flags);
	b->end_io(b, 0);
}
// The only sleep is for the file's writes in flight.
void schedule(void)
{
	if (file_writes_in_flight.empty()) {
		fprintf(stderr, "schedule: nothing in flight to wait for\n");
		abort();
	}
	std::vector<FileWrite> ending;
	ending.swap(file_writes_in_flight);
	for (auto w = ending.rbegin(); w != ending.rend(); ++w) {
		memcpy(fs_disk.data() + w->b->sector * 512, w->data.data(), w->data.size());
		set_bit(BIO_UPTODATE, &w->b->flags);
		w->b->end_io(w->b, 0);
	}
}
void get_file(file *) { file_refs++; }
void fput(file *) { file_refs--; }
int vfs_fsync(file *, dentry *, int) { return 0; }
char *d_path(const path *, char *buf, int) { return strcpy(buf, "/mnt/bm"); }
unsigned long invalidate_mapping_pages(address_space *, unsigned long, unsigned long) { return 0; }
}

namespace {

constexpr sector_t SB_START = 8, BM_OFFSET = 8, DATA_OFFSET = 2048;

struct Member {
	std::vector<unsigned char> disk = std::vector<unsigned char>(4 << 20);
	bdev bd{};
	rdev rd{};
	Member(int slot)
	{
		disks[&bd] = &disk;
		rd.bd = &bd;
		rd.raid_disk = slot;
		rd.sb_start = SB_START;
		rd.data_offset = DATA_OFFSET;
		set_bit(In_sync, &rd.flags);
		INIT_LIST_HEAD(&rd.same_set);
	}
	~Member() { disks.erase(&bd); }
	unsigned char *area() { return disk.data() + (SB_START + BM_OFFSET) * 512; }
	bitmap_super *sb() { return (bitmap_super *)area(); }
	bool bit(unsigned long chunk)
	{
		unsigned long b = chunk + 2048;
		return area()[b / 8] & (1 << (b % 8));
	}
};

struct Fixture {
	Member a{0}, b{1};
	mddev md{};
	md_thread thread{};
	// chunk_bytes per bit over `chunks` chunks.
	Fixture(u32 chunk_bytes = 65536, unsigned long chunks = 1000)
	{
		INIT_LIST_HEAD(&md.disks);
		list_add_tail(&a.rd.same_set, &md.disks);
		list_add_tail(&b.rd.same_set, &md.disks);
		a.rd.md = b.rd.md = &md;
		md.name = "md0";
		md.persistent = 1;
		md.events = 10;
		md.raid_disks = 2;
		md.level = 1;
		md.bitmap_offset = BM_OFFSET;
		md.recovery_cp = MaxSector;
		md.dev_sectors = md.resync_max_sectors = (sector_t)chunks * (chunk_bytes / 512);
		for (int i = 0; i < 16; i++)
			md.uuid[i] = (u8)(i * 3 + 1);
		mutex_init(&md.bitmap_mutex);
		md.thread = &thread;
		for (Member *m : {&a, &b}) {
			bitmap_super *sb = m->sb();
			sb->magic = BITMAP_MAGIC;
			sb->version = 4;
			memcpy(sb->uuid, md.uuid, 16);
			sb->events = 10;
			sb->events_cleared = 10;
			sb->chunksize = chunk_bytes;
			sb->daemon_sleep = 5;
			sb->write_behind = 0;
		}
	}
	~Fixture()
	{
		defer_writes = false;
		md_super_wait(&md);
		bitmap_destroy(&md);
	}
	bitmap *bm() { return md.bm; }
	bitmap_counter_t counter(unsigned long chunk)
	{
		sector_t blocks;
		bitmap_counter_t *c = bitmap_get_counter(md.bm, (sector_t)chunk << (md.bm->chunk_shift - 9), &blocks, 0);
		return c ? *c : 0;
	}
	void pass()
	{
		jiffies = jiffies + md.bm->daemon_period * 1000;
		bitmap_daemon_work(&md);
	}
};

// The array's bitmap in a file whose blocks lie scattered on its device:
// the set bits are read and written where the mapping puts each block.
struct FileFixture : Fixture {
	static constexpr unsigned long CHUNKS = 40000; /* 5000 bytes of bits: two pages, six blocks */
	address_space_operations aops{};
	address_space mapping{};
	super_block sb{};
	bdev fsbd{};
	inode ino{};
	file f{};
	explicit FileFixture(loff_t size = 256 + CHUNKS / 8) : Fixture(65536, CHUNKS)
	{
		aops.bmap = [](address_space *, u64) -> u64 { return 0; };
		mapping.a_ops = &aops;
		mapping.host = &ino;
		ino.i_mapping = &mapping;
		ino.i_blkbits = 10;
		ino.i_size = size;
		ino.i_sb = &sb;
		sb.s_bdev = &fsbd;
		f.f_mapping = &mapping;
		file_map.clear();
		for (u64 i = 0; i < 8; i++)
			file_map.push_back(200 + (i * 5) % 8 * 3); /* out of order, apart */
		std::fill(fs_disk.begin(), fs_disk.end(), 0);
		const unsigned char *sbb = a.area();
		put(0, sbb, 256);
		md.bitmap_offset = 0;
		md.bitmap_file = &f;
	}
	unsigned char *at(unsigned long ofs) { return fs_disk.data() + file_map[ofs / 1024] * 1024 + ofs % 1024; }
	void put(unsigned long ofs, const unsigned char *p, unsigned long n)
	{
		for (unsigned long i = 0; i < n; i++)
			*at(ofs + i) = p[i];
	}
	bool bit(unsigned long chunk)
	{
		unsigned long b = chunk + 2048;
		return *at(b / 8) & (1 << (b % 8));
	}
	void set(unsigned long chunk)
	{
		unsigned long b = chunk + 2048;
		*at(b / 8) |= (unsigned char)(1 << (b % 8));
	}
};

TEST(MdBitmap, FileBitsGoThroughTheBlockMapping)
{
	FileFixture f;
	f.set(35000); /* page 1, the file's block 4 */
	ASSERT_EQ(bitmap_create(&f.md), 0) << host_log_take();
	EXPECT_EQ(file_refs, 1);
	EXPECT_NE(f.counter(35000), 0) << "a bit of the second page was not read from its block";
	EXPECT_EQ(f.counter(34999), 0);
	sector_t chunk_sectors = 65536 / 512;
	for (unsigned long c : {100ul, 20000ul, 39999ul}) {
		bitmap_startwrite(f.bm(), c * chunk_sectors, 8, 0);
		bitmap_unplug(f.bm());
		EXPECT_TRUE(f.bit(c)) << "chunk " << c << " did not reach its block of the file";
	}
	EXPECT_FALSE(f.bit(101));
	// The superblock is written back in place.
	EXPECT_EQ(((bitmap_super *)f.at(0))->magic, BITMAP_MAGIC);
	bitmap_destroy(&f.md);
	EXPECT_EQ(file_refs, 0);
}

// A failed write kicks the file and puts it with no array lock held: the
// status, which prints the file's path, holds a reference of its own.
TEST(MdBitmap, KickedFileOutlivesTheStatusReference)
{
	FileFixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0) << host_log_take();
	file *held = bitmap_status_file(f.bm());
	ASSERT_EQ(held, &f.f);
	EXPECT_EQ(file_refs, 2);
	fail_file_writes = true;
	bitmap_startwrite(f.bm(), 0, 8, 0);
	bitmap_unplug(f.bm());
	fail_file_writes = false;
	EXPECT_NE(host_log_take().find("md0: kicking failed bitmap file /mnt/bm from array!"), std::string::npos);
	EXPECT_EQ(file_refs, 1) << "the kick must drop only the bitmap's own reference";
	EXPECT_EQ(bitmap_status_file(f.bm()), nullptr) << "a kicked file is still offered to the status";
	fput(held);
	bitmap_endwrite(f.bm(), 0, 8, 1, 0);
	bitmap_destroy(&f.md);
	EXPECT_EQ(file_refs, 0);
}

// The daemon pass leaves its write of a page in flight; a kick of the
// same page after a new bit must not put a second copy beside it.
TEST(MdBitmap, FileKickAfterAPassKeepsTheNewBit)
{
	FileFixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0) << host_log_take();
	constexpr unsigned long chunk = 35000; /* page 1 */
	constexpr sector_t at = chunk * (65536 / 512);
	bitmap_startwrite(f.bm(), at, 8, 0);
	bitmap_unplug(f.bm());
	bitmap_endwrite(f.bm(), at, 8, 1, 0);
	f.pass();
	defer_writes = true;
	f.pass(); /* clears the bit and writes the page, not waiting */
	ASSERT_FALSE(file_writes_in_flight.empty());
	bitmap_startwrite(f.bm(), at, 8, 0);
	bitmap_unplug(f.bm());
	defer_writes = false;
	EXPECT_TRUE(f.bit(chunk)) << "the pass's older copy landed after the kick's";
	bitmap_endwrite(f.bm(), at, 8, 1, 0);
}

TEST(MdBitmap, FileTooShortOrWithAHoleRefused)
{
	{
		FileFixture f(256 + FileFixture::CHUNKS / 8 - 1);
		host_log_take();
		EXPECT_EQ(bitmap_create(&f.md), -ENOSPC);
		EXPECT_NE(host_log_take().find("md0: bitmap file too short 5255 < 5256"), std::string::npos);
		EXPECT_EQ(f.md.bm, nullptr);
		EXPECT_EQ(file_refs, 0);
	}
	{
		FileFixture f;
		file_map[4] = 0;
		host_log_take();
		EXPECT_EQ(bitmap_create(&f.md), -EINVAL);
		EXPECT_NE(host_log_take().find("md: bitmap read error: (4096B @ 4096): -22"), std::string::npos);
		EXPECT_EQ(file_refs, 0);
	}
}

TEST(MdBitmap, SuperblockChecks)
{
	struct {
		const char *what;
		void (*set)(bitmap_super *);
		const char *msg;
	} cases[] = {
		{"chunk 512", [](bitmap_super *s) { s->chunksize = 512; }, nullptr},
		{"chunk 256", [](bitmap_super *s) { s->chunksize = 256; }, "bitmap chunksize too small"},
		{"chunk 1536", [](bitmap_super *s) { s->chunksize = 1536; }, "bitmap chunksize not a power of 2"},
		{"version 2", [](bitmap_super *s) { s->version = 2; }, "unrecognized superblock version"},
		{"version 5", [](bitmap_super *s) { s->version = 5; }, "unrecognized superblock version"},
		{"version 3", [](bitmap_super *s) { s->version = 3; }, nullptr},
		{"behind 16383", [](bitmap_super *s) { s->write_behind = 16383; }, nullptr},
		{"behind 16384", [](bitmap_super *s) { s->write_behind = 16384; },
		 "write-behind limit out of range (0 - 16383)"},
		{"sleep 0", [](bitmap_super *s) { s->daemon_sleep = 0; }, "daemon sleep period out of range"},
		{"magic", [](bitmap_super *s) { s->magic = 0x6d746963; }, "bad magic"},
	};
	for (auto &c : cases) {
		Fixture f(65536, 100);
		c.set(f.a.sb());
		host_log_take();
		int r = bitmap_create(&f.md);
		std::string log = host_log_take();
		if (c.msg) {
			EXPECT_EQ(r, -EINVAL) << c.what;
			EXPECT_NE(log.find(std::string("md0: invalid bitmap file superblock: ") + c.msg), std::string::npos)
				<< c.what << ": " << log;
			EXPECT_EQ(f.md.bm, nullptr);
		} else {
			EXPECT_EQ(r, 0) << c.what << ": " << log;
			EXPECT_NE(f.md.bm, nullptr) << c.what;
		}
	}
}

TEST(MdBitmap, ForeignUuidRefused)
{
	Fixture f;
	f.a.sb()->uuid[5] ^= 1;
	host_log_take();
	EXPECT_EQ(bitmap_create(&f.md), -EINVAL);
	EXPECT_NE(host_log_take().find("md0: bitmap superblock UUID mismatch"), std::string::npos);
}

TEST(MdBitmap, GeometryAndSyncSize)
{
	Fixture f(65536, 3000);
	ASSERT_EQ(bitmap_create(&f.md), 0);
	EXPECT_EQ(f.bm()->chunk_shift, 16u);
	EXPECT_EQ(f.bm()->chunk_count, 3000u);
	EXPECT_EQ(f.bm()->counter_page_count, 2u);
	EXPECT_EQ(f.bm()->area_page_count, 1u);
	EXPECT_EQ(f.bm()->last_page_bytes, 256u + 375);
	// The superblock written back carries the array's size and events.
	EXPECT_EQ(f.b.sb()->sync_size, 3000u * 128);
	EXPECT_EQ(f.b.sb()->events, 10u);
	EXPECT_NE(host_log_take().find("created bitmap (2 pages) for device md0"), std::string::npos);
}

// A chunk's bit is on both members before its data goes out and is
// cleared on disk only after two quiet passes.
TEST(MdBitmap, ChunkLifeFromWriteToClearedBit)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	const sector_t sec = 5 * 128 + 3; // chunk 5
	bitmap_startwrite(f.bm(), sec, 8, 0);
	bitmap_startwrite(f.bm(), sec, 8, 0);
	EXPECT_EQ(f.counter(5), 4);
	EXPECT_FALSE(f.a.bit(5));
	bitmap_unplug(f.bm());
	EXPECT_TRUE(f.a.bit(5));
	EXPECT_TRUE(f.b.bit(5));
	bitmap_endwrite(f.bm(), sec, 8, 1, 0);
	bitmap_endwrite(f.bm(), sec, 8, 1, 0);
	EXPECT_EQ(f.counter(5), 2);

	struct {
		bitmap_counter_t counter;
		bool on_disk;
	} after_pass[] = {{1, true}, {0, false}, {0, false}};
	for (auto &want : after_pass) {
		f.pass();
		EXPECT_EQ(f.counter(5), want.counter);
		EXPECT_EQ(f.a.bit(5), want.on_disk);
		EXPECT_EQ(f.b.bit(5), want.on_disk);
	}
	// The cleared-up-to count reached the stored superblock.
	f.md.events = 11;
	bitmap_startwrite(f.bm(), sec, 8, 0);
	bitmap_endwrite(f.bm(), sec, 8, 1, 0);
	f.pass();
	EXPECT_EQ(f.a.sb()->events_cleared, 11u);
	// Idle: the daemon stops its timer.
	f.pass();
	f.pass();
	f.pass();
	EXPECT_EQ(f.thread.timeout, MAX_SCHEDULE_TIMEOUT);
	EXPECT_EQ(f.bm()->unallocated_pages, f.bm()->counter_page_count); // counter page freed
}

// A write still in flight when a pass skips its page (nothing there to
// sweep yet) and ends after it: its chunk must still be cleared by the
// passes that follow, not wait for the next write to wake the daemon.
TEST(MdBitmap, WriteInFlightAcrossPassIsClearedAfter)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	const sector_t sec = 7 * 128; // chunk 7
	bitmap_startwrite(f.bm(), sec, 8, 0);
	bitmap_unplug(f.bm());
	f.pass();
	EXPECT_EQ(f.counter(7), 3);
	bitmap_endwrite(f.bm(), sec, 8, 1, 0);
	f.pass();
	f.pass();
	EXPECT_EQ(f.counter(7), 0);
	f.pass();
	EXPECT_FALSE(f.a.bit(7));
	EXPECT_FALSE(f.b.bit(7));
}

// The cleared-up-to count follows the array's events down when they step
// back (a clean mark undoing a dirty one), and never up.
TEST(MdBitmap, SuperblockUpdateLowersClearedEventsOnly)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	f.md.events = 12;
	bitmap_startwrite(f.bm(), 0, 8, 0);
	bitmap_endwrite(f.bm(), 0, 8, 1, 0);
	EXPECT_EQ(f.bm()->events_cleared, 12u);
	struct {
		u64 events, cleared;
	} steps[] = {{11, 11}, {13, 11}};
	for (auto &st : steps) {
		f.md.events = st.events;
		bitmap_update_sb(f.bm());
		EXPECT_EQ(f.bm()->events_cleared, st.cleared) << st.events;
		EXPECT_EQ(f.a.sb()->events, st.events);
	}
	EXPECT_EQ(f.a.sb()->events_cleared, 11u);
}

TEST(MdBitmap, WriteSpanningChunksCountsEach)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	bitmap_startwrite(f.bm(), 127, 130, 0); // chunks 0, 1 and 2
	for (unsigned long c : {0, 1, 2})
		EXPECT_EQ(f.counter(c), 3) << c;
	EXPECT_EQ(f.counter(3), 0);
	bitmap_endwrite(f.bm(), 127, 130, 1, 0);
	for (unsigned long c : {0, 1, 2})
		EXPECT_EQ(f.counter(c), 2) << c;
}

TEST(MdBitmap, DegradedWriteKeepsBitsNeeded)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	f.md.degraded = 1;
	f.md.events = 12;
	bitmap_startwrite(f.bm(), 0, 8, 0);
	bitmap_unplug(f.bm());
	bitmap_endwrite(f.bm(), 0, 8, 1, 0);
	EXPECT_TRUE(NEEDED(f.counter(0)));
	EXPECT_EQ(f.bm()->events_cleared, 10u);
	for (int i = 0; i < 4; i++)
		f.pass();
	EXPECT_TRUE(f.a.bit(0));
	// A failed write on a whole array keeps them too.
	f.md.degraded = 0;
	bitmap_startwrite(f.bm(), 128, 8, 0);
	bitmap_endwrite(f.bm(), 128, 8, 0, 0);
	EXPECT_TRUE(NEEDED(f.counter(1)));
}

TEST(MdBitmap, ResyncQueries)
{
	sector_t blocks;
	EXPECT_EQ(bitmap_start_sync(nullptr, 0, &blocks, 0), 1);
	EXPECT_EQ(blocks, 1024u);
	bitmap_end_sync(nullptr, 0, &blocks, 0);
	EXPECT_EQ(blocks, 1024u);

	Fixture f(512, 4000); // one sector per chunk
	ASSERT_EQ(bitmap_create(&f.md), 0);
	EXPECT_EQ(bitmap_start_sync(f.bm(), 0, &blocks, 0), 0);
	EXPECT_EQ(blocks, 8u); // at least 8 sectors per answer
	bitmap_dirty_bits(f.bm(), 20, 20);
	EXPECT_EQ(bitmap_start_sync(f.bm(), 16, &blocks, 0), 1);
	EXPECT_TRUE(RESYNC(f.counter(20)));
	EXPECT_FALSE(NEEDED(f.counter(20)));
	bitmap_end_sync(f.bm(), 20, &blocks, 1); // aborted: needed again
	EXPECT_FALSE(RESYNC(f.counter(20)));
	EXPECT_TRUE(NEEDED(f.counter(20)));
	// Degraded: reported, left needed.
	EXPECT_EQ(bitmap_start_sync(f.bm(), 16, &blocks, 1), 1);
	EXPECT_TRUE(NEEDED(f.counter(20)));
	EXPECT_EQ(bitmap_start_sync(f.bm(), 16, &blocks, 0), 1);
	bitmap_close_sync(f.bm());
	EXPECT_EQ(f.counter(20), 1);

	// A resync running past the daemon period closes the chunks behind
	// it and tells sync_completed's pollers.
	bitmap_dirty_bits(f.bm(), 30, 30);
	EXPECT_EQ(bitmap_start_sync(f.bm(), 30, &blocks, 0), 1);
	bitmap_cond_end_sync(f.bm(), 0);
	f.md.curr_resync = 40;
	bitmap_cond_end_sync(f.bm(), 40); // too early
	EXPECT_TRUE(RESYNC(f.counter(30)));
	int notes = sync_completed_notes;
	jiffies = jiffies + f.bm()->daemon_period * HZ;
	bitmap_cond_end_sync(f.bm(), 40);
	EXPECT_FALSE(RESYNC(f.counter(30)));
	EXPECT_EQ(f.md.curr_resync_completed, 40u);
	EXPECT_EQ(sync_completed_notes, notes + 1);

	// A chunk whose resync ends after the daemon looked at its page is
	// looked at again and cleared.
	bitmap_dirty_bits(f.bm(), 50, 50);
	EXPECT_EQ(bitmap_start_sync(f.bm(), 50, &blocks, 0), 1);
	f.pass();
	EXPECT_TRUE(RESYNC(f.counter(50)));
	bitmap_end_sync(f.bm(), 50, &blocks, 0);
	f.pass();
	EXPECT_EQ(f.counter(50), 0);
}

TEST(MdBitmap, WriteBeyondCountedRangeIgnored)
{
	Fixture f(65536, 100);
	ASSERT_EQ(bitmap_create(&f.md), 0);
	sector_t far = (sector_t)3000 * 128;
	EXPECT_EQ(bitmap_startwrite(f.bm(), far, 8, 0), 0);
	sector_t blocks;
	EXPECT_EQ(bitmap_get_counter(f.bm(), far, &blocks, 1), nullptr);
	bitmap_endwrite(f.bm(), far, 8, 1, 0);
}

TEST(MdBitmap, SetBitsLoadedAsNeedingSync)
{
	Fixture f;
	f.md.recovery_cp = 0; // not shut down cleanly
	for (unsigned long c : {7, 999}) {
		unsigned long bit = c + 2048;
		f.a.area()[bit / 8] |= 1 << (bit % 8);
	}
	host_log_take();
	ASSERT_EQ(bitmap_create(&f.md), 0);
	EXPECT_NE(host_log_take().find("md0: bitmap initialized from disk: read 1/1 pages, set 2 bits"),
		  std::string::npos);
	EXPECT_EQ(f.counter(7), NEEDED_MASK | 1);
	EXPECT_EQ(f.counter(999), NEEDED_MASK | 1);
	EXPECT_TRUE(test_bit(MD_RECOVERY_NEEDED, &f.md.recovery));
}

TEST(MdBitmap, SetBitsOfCleanArrayOnlyAwaitClearing)
{
	Fixture f;
	unsigned long bit = 7 + 2048;
	f.a.area()[bit / 8] |= 1 << (bit % 8);
	ASSERT_EQ(bitmap_create(&f.md), 0);
	EXPECT_EQ(f.counter(7), 1);
	f.pass();
	EXPECT_EQ(f.counter(7), 0);
}

TEST(MdBitmap, StaleBitmapForcesFullResync)
{
	Fixture f(65536, 100);
	f.md.events = 20; // the bitmap missed updates
	f.md.recovery_cp = 0;
	host_log_take();
	ASSERT_EQ(bitmap_create(&f.md), 0);
	std::string log = host_log_take();
	EXPECT_NE(log.find("md0: bitmap file is out of date (10 < 20) -- forcing full recovery"), std::string::npos)
		<< log;
	for (unsigned long c : {0, 50, 99}) {
		EXPECT_TRUE(f.a.bit(c)) << c;
		EXPECT_TRUE(f.b.bit(c)) << c;
		EXPECT_TRUE(NEEDED(f.counter(c))) << c;
	}
	EXPECT_EQ(f.a.sb()->state & BITMAP_STALE, 0u);
	EXPECT_EQ(f.bm()->events_cleared, 20u);
}

// A daemon write of the superblock's page still in flight when the
// array's events move on: the update of the stored events must not be
// overtaken by the older copy, or a power cut leaves the bitmap older
// than the array (a full resync on the next start).
TEST(MdBitmap, PageWritesReachTheDiskInOrder)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	defer_writes = true;
	bitmap_startwrite(f.bm(), 0, 8, 0);
	bitmap_unplug(f.bm());
	bitmap_endwrite(f.bm(), 0, 8, 1, 0);
	f.pass();
	f.pass();
	ASSERT_FALSE(in_flight.empty()) << "no daemon write left in flight";
	f.md.events = 11;
	bitmap_update_sb(f.bm());
	defer_writes = false;
	EXPECT_TRUE(in_flight.empty());
	EXPECT_EQ(f.a.sb()->events, 11u);
	EXPECT_EQ(f.b.sb()->events, 11u);
	EXPECT_FALSE(f.a.bit(0));
}

TEST(MdBitmap, AreaOverlappingDataDisablesBitmap)
{
	// 40000 one-sector chunks need 11 sectors of bitmap; data at 20
	// leaves 4 after the superblock and the 8-sector gap.
	Fixture f(512, 40000);
	f.a.rd.data_offset = f.b.rd.data_offset = 20;
	host_log_take();
	EXPECT_EQ(bitmap_create(&f.md), -EIO);
	EXPECT_NE(host_log_take().find("md0: disabling internal bitmap due to errors"), std::string::npos);
}

// Chunks whose bits open the second area page (the first page's bits
// start after the 256-byte superblock) are cleared like any other.
TEST(MdBitmap, ChunksAtSecondPageStartAreCleared)
{
	Fixture f(512, 40000);
	ASSERT_EQ(bitmap_create(&f.md), 0);
	ASSERT_EQ(f.bm()->area_page_count, 2u);
	const unsigned long c = 31000; // page 1
	bitmap_startwrite(f.bm(), c, 1, 0);
	bitmap_unplug(f.bm());
	EXPECT_TRUE(f.a.bit(c));
	bitmap_endwrite(f.bm(), c, 1, 1, 0);
	for (int i = 0; i < 3; i++)
		f.pass();
	EXPECT_EQ(f.counter(c), 0);
	EXPECT_FALSE(f.a.bit(c));
	EXPECT_FALSE(f.b.bit(c));
}

TEST(MdBitmap, FlushClearsIdleChunks)
{
	Fixture f;
	ASSERT_EQ(bitmap_create(&f.md), 0);
	bitmap_startwrite(f.bm(), 0, 8, 0);
	bitmap_unplug(f.bm());
	bitmap_endwrite(f.bm(), 0, 8, 1, 0);
	bitmap_flush(&f.md); // three passes, whatever the period
	EXPECT_FALSE(f.a.bit(0));
	EXPECT_EQ(f.bm()->daemon_period, 5u);
	// Destroyed, the bitmap leaves the array thread no period.
	bitmap_startwrite(f.bm(), 0, 8, 0);
	f.pass();
	EXPECT_NE(f.thread.timeout, MAX_SCHEDULE_TIMEOUT);
	bitmap_destroy(&f.md);
	EXPECT_EQ(f.md.bm, nullptr);
	EXPECT_EQ(f.thread.timeout, MAX_SCHEDULE_TIMEOUT);
}

// Every page marked for rewriting (a member added) goes to every member
// at the next unplug.
TEST(MdBitmap, WriteAllRewritesEveryPage)
{
	Fixture f(512, 40000);
	ASSERT_EQ(bitmap_create(&f.md), 0);
	f.b.area()[(31000 + 2048) / 8] = 0xff;
	bitmap_write_all(f.bm());
	bitmap_unplug(f.bm());
	EXPECT_FALSE(f.b.bit(31000));
}

// A written list of chunks: each listed chunk (C notation, ranges
// inclusive) needs a sync and has its bit on both members once flushed;
// the list ends at its first malformed item and chunks past the array
// are dropped.
TEST(MdBitmap, DirtyListMarksListedChunks)
{
	const struct {
		const char *text;
		std::vector<unsigned long> dirty;
	} cases[] = {
		{"3 5-7 x 9", {3, 5, 6, 7}},
		{"0x10 010\n", {8, 16}},
		{"  12\t14 ", {12, 14}},
		{"2-1 4", {4}},
		{"4- 6", {}},
		{"1 2,3 5", {1}},
		{"998-50000", {998, 999}},
		{"1000 0", {0}},
		{"", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Fixture f;
		ASSERT_EQ(bitmap_create(&f.md), 0);
		bitmap_dirty_list(f.bm(), c.text);
		bitmap_unplug(f.bm());
		std::vector<unsigned long> on_disk, needed;
		for (unsigned long chunk = 0; chunk < 1000; chunk++) {
			if (f.a.bit(chunk) && f.b.bit(chunk))
				on_disk.push_back(chunk);
			if (f.counter(chunk) == (NEEDED_MASK | 1))
				needed.push_back(chunk);
		}
		EXPECT_EQ(on_disk, c.dirty);
		EXPECT_EQ(needed, c.dirty);
	}
}

} // namespace

// A second writer of the bitmap finds the page's DIRTY or NEEDWRITE bit
// taken by a first one whose copy of the page is still on its way to the
// members. Its caller sends data once it returns, so the chunk's bit must
// be on both members then, and no older copy may land after it.
TEST(MdBitmap, SecondWriterReturnsWithTheBitOnTheMembers)
{
	constexpr unsigned long chunk = 7;
	constexpr sector_t at = chunk * (65536 / 512);
	for (bool daemon_first : {false, true}) {
		SCOPED_TRACE(daemon_first ? "the daemon pass writes first" : "another kick writes first");
		Fixture f;
		ASSERT_EQ(bitmap_create(&f.md), 0) << host_log_take();
		if (daemon_first) {
			// Quiet for one pass: the next clears the bit and writes the page.
			bitmap_startwrite(f.bm(), at, 8, 0);
			bitmap_unplug(f.bm());
			bitmap_endwrite(f.bm(), at, 8, 1, 0);
			f.pass();
			ASSERT_EQ(f.counter(chunk), 1);
		} else {
			bitmap_startwrite(f.bm(), at, 8, 0);
		}
		defer_writes = true;
		gate_open = false;
		gate_holding = false;
		gate_armed = true;
		std::thread first([&] {
			if (daemon_first)
				f.pass();
			else
				bitmap_unplug(f.bm());
		});
		while (!gate_holding)
			std::this_thread::yield();
		if (daemon_first) {
			// A write starts after the pass cleared the bit in memory.
			ASSERT_EQ(f.counter(chunk), 0);
			bitmap_startwrite(f.bm(), at, 8, 0);
		}
		bool on_members_at_return = false;
		std::thread second([&] {
			bitmap_unplug(f.bm());
			std::lock_guard<std::mutex> l(io_mu);
			on_members_at_return = f.a.bit(chunk) && f.b.bit(chunk);
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		gate_open = true;
		first.join();
		second.join();
		md_super_wait(&f.md);
		EXPECT_TRUE(on_members_at_return) << "the kick returned before the bit was written";
		EXPECT_TRUE(f.a.bit(chunk) && f.b.bit(chunk)) << "an older copy of the page landed last";
		bitmap_endwrite(f.bm(), at, 8, 1, 0);
	}
}
