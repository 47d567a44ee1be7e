// Dirty region logs: the registry of log types and the "core" (memory
// only) and "disk" (memory mirrored to a log device) types. A region's
// clean bit says no write to it is in flight; its sync bit says its legs
// hold the same data.
#include "vorix/export.h"
#include "vorix/device-mapper.h"
#include "vorix/dm-dirty-log.h"
#include "vorix/dm-io.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/bitops.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

// Keeps one bit per region in three arrays of 32-bit words and hands out log objects by type name.
// dm_dirty_log_create looks the type up, asking for a module if need be, and runs its constructor;
// the two built-in types share create_log_context and most callbacks. Marks change memory at once,
// and a disk log carries them to its device at the next flush. The list of types has its own
// mutex, but the bitsets have no lock here, so callers must serialise changes to them. A disk log
// must be resumed before its stored bits count, since the constructor does not read them.
#define DM_LPFX "device-mapper: dirty region log: "

namespace {

constinit LIST_HEAD(_log_types);
// Guards _log_types, and also covers the step from finding a type to taking its module reference.
constinit DEFINE_MUTEX(_log_types_lock);

// DEFAULTSYNC lets a disk log go by its stored bits and starts a core log with nothing in sync.
// NOSYNC takes every region as in sync from the start, FORCESYNC takes none.
enum sync_mode { DEFAULTSYNC = 0, NOSYNC = 1, FORCESYNC = 2 };

struct log_header {
	u32 magic;
	u32 version;
	u64 nr_regions;
};
static_assert(sizeof(log_header) == 16);

// The state behind dm_dirty_log's context pointer. It is zeroed when allocated, so the disk fields
// stay null or 0 in a core log.
struct log_c {
	dm_target *ti;
	// Raised by a bit cleared in any of the three bitsets, not just clean_bits. disk_flush then
	// follows the header write with a barrier.
	int touched_dirtied;
	// Raised by a bit set in any of the three bitsets. disk_flush then runs the flush callback
	// before it stores the bits.
	int touched_cleaned;
	int flush_failed;
	u32 region_size;
	region_t region_count;
	// Must equal the number of ones in sync_bits that belong to real regions.
	region_t sync_count;
	unsigned bitset_uint32_count;
	// Separate memory in a core log, but a pointer into disk_buffer in a disk log, where it must
	// not be freed by itself.
	u32 *clean_bits;
	u32 *sync_bits;
	u32 *recovering_bits;
	// Next region that core_get_resync_work looks at. It only moves forward until a resume puts it
	// back to 0.
	region_t sync_search;
	sync_mode sync;
	dm_io_request io_req;
	int log_dev_failed;
	int log_dev_flush_failed;
	dm_dev *log_dev;
	log_header header;
	dm_io_region header_location;
	char *disk_buffer;	/* on-disk header, then the clean bitset at byte 1024 */
};

// Bit n of a bitset is bit n % 8 of byte n / 8, which is what bit n % 32
// of little-endian word n / 32 is on this machine.
bool log_test_bit(const u32 *bs, region_t n) { return (bs[n >> 5] >> (n & 31)) & 1; }

void log_set_bit(log_c *l, u32 *bs, region_t n)
{
	// Region 37 is bit 5 of word 1, as 37 >> 5 is 1 and 37 & 31 is 5. This is a plain read, change
	// and write of the whole word, so two unserialised callers could lose a change even on
	// different regions.
	bs[n >> 5] |= 1u << (n & 31);
	l->touched_cleaned = 1;
}

void log_clear_bit(log_c *l, u32 *bs, region_t n)
{
	bs[n >> 5] &= ~(1u << (n & 31));
	l->touched_dirtied = 1;
}

// The caller must hold _log_types_lock for the walk and for as long as it relies on the entry
// being listed.
dm_dirty_log_type *__find_dirty_log_type(const char *name)
{
	dm_dirty_log_type *t;
	list_for_each_entry(t, &_log_types, list)
		if (!strcmp(name, t->name))
			return t;
	return nullptr;
}

dm_dirty_log_type *get_type_locked(const char *name)
{
	mutex_lock(&_log_types_lock);
	dm_dirty_log_type *t = __find_dirty_log_type(name);
	// The reference is taken while the lock still keeps the type on the list. A module that is
	// being unloaded refuses it, and the type then counts as not found.
	if (t && !try_module_get(t->module))
		t = nullptr;
	mutex_unlock(&_log_types_lock);
	return t;
}

// An unknown type is asked of a module named after it, then after its
// name cut at the last '-' ("clustered-disk" lives in "dm-log-clustered").
dm_dirty_log_type *_get_dirty_log_type(const char *name)
{
	dm_dirty_log_type *t = get_type_locked(name);
	if (t)
		return t;
	size_t len = strlen(name);
	char *type_name = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!type_name) {
		printk(KERN_WARNING DM_LPFX "No memory left to attempt log module load for \"%s\"\n", name);
		return nullptr;
	}
	// The loop cuts this copy in place, while the lookups keep using the full name.
	memcpy(type_name, name, len + 1);
	// For "a-b-c" the modules tried are dm-log-a-b-c, dm-log-a-b and dm-log-a, with a lookup of
	// type "a-b-c" after each.
	for (;;) {
		(void)request_module("dm-log-%s", type_name);
		t = get_type_locked(name);
		if (t)
			break;
		char *p = strrchr(type_name, '-');
		if (!p)
			break;
		*p = 0;
	}
	if (!t)
		printk(KERN_WARNING DM_LPFX "Module for logging type \"%s\" not found.\n", name);
	kfree(type_name);
	return t;
}

void put_type(dm_dirty_log_type *t)
{
	if (!t)
		return;
	mutex_lock(&_log_types_lock);
	if (__find_dirty_log_type(t->name))
		module_put(t->module);
	mutex_unlock(&_log_types_lock);
}

sector_t dev_sectors(const dm_dev *d) { return (sector_t)(d->bdev->bd_inode->i_size >> 9); }

// Builds what both types share from a region size and an optional sync word; a null dev makes a
// core log. On failure it frees its own allocations, but dev stays with the caller, who must put
// it.
int create_log_context(dm_dirty_log *log, dm_target *ti, unsigned argc, char **argv, dm_dev *dev)
{
	if (argc < 1 || argc > 2) {
		printk(KERN_WARNING DM_LPFX "wrong number of arguments to dirty region log\n");
		return -EINVAL;
	}
	sync_mode sync = DEFAULTSYNC;
	if (argc > 1) {
		if (!strcmp(argv[1], "sync"))
			sync = FORCESYNC;
		else if (!strcmp(argv[1], "nosync"))
			sync = NOSYNC;
		else {
			printk(KERN_WARNING DM_LPFX "unrecognised sync argument to dirty region log: %s\n", argv[1]);
			return -EINVAL;
		}
	}
	unsigned int region_size;
	char dummy;
	// The size is in sectors and must be a power of two from 2 up to the target's length. Such a
	// number shares no bit with the number below it: 1024 & 1023 is 0, but 1000 & 999 is 992.
	if (sscanf(argv[0], "%u%c", &region_size, &dummy) != 1 || argv[0][0] == '-' || region_size < 2 ||
	    region_size > ti->len || (region_size & (region_size - 1))) {
		printk(KERN_WARNING DM_LPFX "invalid region size %s\n", argv[0]);
		return -EINVAL;
	}
	// Rounded up so that a short tail gets its own region: 10000 sectors in regions of 1024 make
	// 10 regions, the last with 784 sectors.
	region_t region_count = (ti->len + region_size - 1) / region_size;

	auto *lc = (log_c *)kzalloc(sizeof(log_c), GFP_KERNEL);
	if (!lc) {
		printk(KERN_WARNING DM_LPFX "couldn't allocate core log\n");
		return -ENOMEM;
	}
	lc->ti = ti;
	lc->region_size = region_size;
	lc->region_count = region_count;
	lc->sync = sync;
	lc->bitset_uint32_count = (unsigned)((region_count + 31) / 32);
	size_t bitset_size = (size_t)lc->bitset_uint32_count * sizeof(u32);

	if (!dev) {
		lc->clean_bits = (u32 *)vmalloc(bitset_size);
		if (!lc->clean_bits) {
			printk(KERN_WARNING DM_LPFX "couldn't allocate clean bitset\n");
			kfree(lc);
			return -ENOMEM;
		}
	} else {
		lc->log_dev = dev;
		unsigned lbs = bdev_logical_block_size(dev->bdev);
		if (!lbs)
			lbs = 512;
		// Header and bits are padded to whole logical blocks. For 1000 regions the bits take 128
		// bytes, so 1024 + 128 = 1152 becomes 1536 with blocks of 512, which is 3 sectors.
		size_t buf_size = (DM_DIRTY_LOG_HEADER_BYTES + bitset_size + lbs - 1) / lbs * lbs;
		if (buf_size > (size_t)dev_sectors(dev) << 9) {
			printk(KERN_WARNING DM_LPFX "log device %s too small: need %llu bytes\n", dev->name,
			       (unsigned long long)buf_size);
			kfree(lc);
			return -EINVAL;
		}
		lc->header_location = {dev->bdev, 0, buf_size >> 9};
		lc->io_req.mem.type = DM_IO_VMA;
		lc->io_req.notify.fn = nullptr;
		lc->io_req.client = dm_io_client_create((unsigned)((buf_size + 4095) / 4096));
		if (IS_ERR(lc->io_req.client)) {
			printk(KERN_WARNING DM_LPFX "couldn't allocate disk io client\n");
			kfree(lc);
			return -ENOMEM;
		}
		lc->disk_buffer = (char *)vmalloc(buf_size);
		if (!lc->disk_buffer) {
			printk(KERN_WARNING DM_LPFX "couldn't allocate disk log buffer\n");
			dm_io_client_destroy(lc->io_req.client);
			kfree(lc);
			return -ENOMEM;
		}
		// Without this, the gap between header and bitset and the padding at the end would carry
		// stale memory to the device.
		memset(lc->disk_buffer, 0, buf_size);
		lc->io_req.mem.ptr.vma = lc->disk_buffer;
		// Because the bits live inside the I/O buffer, each header read or write moves them too,
		// with no extra copy.
		lc->clean_bits = (u32 *)(lc->disk_buffer + DM_DIRTY_LOG_HEADER_BYTES);
	}
	memset(lc->clean_bits, 0xff, bitset_size);

	lc->sync_bits = (u32 *)vmalloc(bitset_size);
	if (lc->sync_bits)
		lc->recovering_bits = (u32 *)vmalloc(bitset_size);
	// The second allocation is tried only after the first succeeded, so sync_bits is the one that
	// may need freeing here.
	if (!lc->sync_bits || !lc->recovering_bits) {
		printk(KERN_WARNING DM_LPFX "couldn't allocate sync bitset\n");
		if (lc->sync_bits)
			vfree(lc->sync_bits);
		if (dev) {
			dm_io_client_destroy(lc->io_req.client);
			vfree(lc->disk_buffer);
		} else
			vfree(lc->clean_bits);
		kfree(lc);
		return -ENOMEM;
	}
	memset(lc->sync_bits, sync == NOSYNC ? 0xff : 0, bitset_size);
	// Set directly, not by counting ones, because the spare bits after the last region are ones as
	// well under NOSYNC.
	lc->sync_count = sync == NOSYNC ? region_count : 0;
	memset(lc->recovering_bits, 0, bitset_size);
	lc->sync_search = 0;
	log->context = lc;
	return 0;
}

// Frees lc itself last, so callers must first release what they reach through it: clean_bits or
// the disk buffer, client and device.
void destroy_log_context(log_c *lc)
{
	vfree(lc->sync_bits);
	vfree(lc->recovering_bits);
	kfree(lc);
}

int core_ctr(dm_dirty_log *log, dm_target *ti, unsigned argc, char **argv)
{
	return create_log_context(log, ti, argc, argv, nullptr);
}

void core_dtr(dm_dirty_log *log)
{
	auto *lc = (log_c *)log->context;
	vfree(lc->clean_bits);
	destroy_log_context(lc);
}

int disk_ctr(dm_dirty_log *log, dm_target *ti, unsigned argc, char **argv)
{
	if (argc < 2 || argc > 3) {
		printk(KERN_WARNING DM_LPFX "wrong number of arguments to disk dirty region log\n");
		return -EINVAL;
	}
	dm_dev *dev;
	int r = dm_get_device(ti, argv[0], FMODE_READ | FMODE_WRITE, &dev);
	if (r)
		return r;
	// The log device is used up here; the remaining arguments have the same form as for a core
	// log.
	r = create_log_context(log, ti, argc - 1, argv + 1, dev);
	if (r)
		dm_put_device(ti, dev);
	return r;
}

void disk_dtr(dm_dirty_log *log)
{
	auto *lc = (log_c *)log->context;
	dm_put_device(lc->ti, lc->log_dev);
	vfree(lc->disk_buffer);
	dm_io_client_destroy(lc->io_req.client);
	destroy_log_context(lc);
}

// Moves the header and the clean bits in one request. io_req has no notify function, so dm_io
// waits and returns the result.
int rw_header(log_c *lc, int rw)
{
	lc->io_req.bi_rw = rw;
	return dm_io(&lc->io_req, 1, &lc->header_location, nullptr);
}

// The barrier has no data of its own; it makes the device put earlier writes, such as the header
// just sent, on stable storage.
int flush_header(log_c *lc)
{
	dm_io_region null_location = {lc->header_location.bdev, 0, 0};
	lc->io_req.bi_rw = WRITE_BARRIER;
	return dm_io(&lc->io_req, 1, &null_location, nullptr);
}

void fail_log_device(log_c *lc)
{
	// Later failures stop here, so a log raises this table event once at most.
	if (lc->log_dev_failed)
		return;
	lc->log_dev_failed = 1;
	dm_table_event(lc->ti->table);
}

void header_to_disk(const log_header *core, char *buf)
{
	for (int i = 0; i < 4; i++) {
		buf[i] = (char)(core->magic >> (8 * i));
		buf[4 + i] = (char)(core->version >> (8 * i));
	}
	for (int i = 0; i < 8; i++)
		buf[8 + i] = (char)(core->nr_regions >> (8 * i));
}

void header_from_disk(log_header *core, const char *buf)
{
	// Read as unsigned bytes, because a signed char of 0x80 or more would be sign-extended and
	// spoil the higher bits.
	const auto *b = (const unsigned char *)buf;
	core->magic = (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
	core->version = (u32)b[4] | (u32)b[5] << 8 | (u32)b[6] << 16 | (u32)b[7] << 24;
	core->nr_regions = 0;
	for (int i = 7; i >= 0; i--)
		core->nr_regions = core->nr_regions << 8 | b[8 + i];
}

// 0, or the error that makes the stored bits untrustworthy.
int read_header(log_c *log)
{
	int r = rw_header(log, READ);
	if (r)
		return r;
	header_from_disk(&log->header, log->disk_buffer);
	// An explicit sync word or an unknown magic makes this a new log. With 0 regions covered,
	// disk_resume overwrites all the stored bits.
	if (log->sync != DEFAULTSYNC || log->header.magic != DM_DIRTY_LOG_MAGIC) {
		log->header.magic = DM_DIRTY_LOG_MAGIC;
		log->header.version = DM_DIRTY_LOG_VERSION;
		log->header.nr_regions = 0;
	}
	if (log->header.version == 1)
		log->header.version = 2;
	if (log->header.version != DM_DIRTY_LOG_VERSION) {
		printk(KERN_WARNING DM_LPFX "incompatible disk log version\n");
		return -EINVAL;
	}
	return 0;
}

int core_resume(dm_dirty_log *log)
{
	((log_c *)log->context)->sync_search = 0;
	return 0;
}

// Turns the stored clean bits into the sync bits, then writes the header back. A failed read does
// not end it: the log goes on as a new one, and the result returned is that of the final write and
// flush.
int disk_resume(dm_dirty_log *log)
{
	auto *lc = (log_c *)log->context;
	int r = read_header(lc);
	if (r) {
		printk(KERN_WARNING DM_LPFX "%s: Failed to read header on dirty region log device\n",
		       lc->log_dev->name);
		fail_log_device(lc);
		lc->header.magic = DM_DIRTY_LOG_MAGIC;
		lc->header.version = DM_DIRTY_LOG_VERSION;
		lc->header.nr_regions = 0;
	}
	// Regions the stored header does not cover (the device grew, or the
	// header is new) are in sync only when the user said so.
	region_t stored = lc->header.nr_regions < lc->region_count ? lc->header.nr_regions : lc->region_count;
	// With 100 regions stored and 120 now, regions 0 to 99 keep their bits and 100 to 119 are set
	// here.
	for (region_t i = stored; i < lc->region_count; i++) {
		if (lc->sync == NOSYNC)
			log_set_bit(lc, lc->clean_bits, i);
		else
			log_clear_bit(lc, lc->clean_bits, i);
	}
	// Clears the spare bits of the last word, since the count below takes whole words. For 100
	// regions these are bits 100 to 127.
	for (region_t i = lc->region_count; i % 32; i++)
		log_clear_bit(lc, lc->clean_bits, i);

	// A region still dirty when the bits were last stored may differ between legs, so it starts
	// out of sync and gets copied.
	memcpy(lc->sync_bits, lc->clean_bits, (size_t)lc->bitset_uint32_count * 4);
	lc->sync_count = 0;
	for (unsigned i = 0; i < lc->bitset_uint32_count; i++)
		lc->sync_count += hweight32(lc->sync_bits[i]);
	lc->sync_search = 0;

	lc->header.nr_regions = lc->region_count;
	header_to_disk(&lc->header, lc->disk_buffer);
	r = rw_header(lc, WRITE);
	if (!r) {
		r = flush_header(lc);
		if (r)
			lc->log_dev_flush_failed = 1;
	}
	if (r) {
		printk(KERN_WARNING DM_LPFX "%s: Failed to write header on dirty region log device\n",
		       lc->log_dev->name);
		fail_log_device(lc);
	}
	return r;
}

u32 core_get_region_size(dm_dirty_log *log) { return ((log_c *)log->context)->region_size; }

int core_is_clean(dm_dirty_log *log, region_t region)
{
	return log_test_bit(((log_c *)log->context)->clean_bits, region);
}

// The unnamed last argument is ignored: the bit is in memory, so there is nothing to wait for.
int core_in_sync(dm_dirty_log *log, region_t region, int)
{
	return log_test_bit(((log_c *)log->context)->sync_bits, region);
}

int core_flush(dm_dirty_log *) { return 0; }

// The legs are flushed before clean bits are stored. The other way round, a crash could leave a
// region marked clean whose data had not reached every leg.
int disk_flush(dm_dirty_log *log)
{
	auto *lc = (log_c *)log->context;
	if (!lc->touched_cleaned && !lc->touched_dirtied)
		return 0;
	int cb_r = 0;
	if (lc->touched_cleaned && log->flush_callback_fn)
		cb_r = log->flush_callback_fn(lc->ti);
	if (cb_r) {
		// The legs' data may not be stable, so no region can be trusted
		// clean: mark them all dirty, and refuse clean marks from now on.
		lc->flush_failed = 1;
		for (region_t i = 0; i < lc->region_count; i++)
			log_clear_bit(lc, lc->clean_bits, i);
	}
	// If this write fails, both touched flags stay set and the next flush tries again.
	int r = rw_header(lc, WRITE);
	if (r) {
		fail_log_device(lc);
		return r;
	}
	// A dirty mark must be stable before the data it covers is written. A clean mark that gets
	// lost only costs a needless copy, so it does not ask for the barrier.
	if (lc->touched_dirtied) {
		r = flush_header(lc);
		if (r) {
			lc->log_dev_flush_failed = 1;
			fail_log_device(lc);
		} else
			lc->touched_dirtied = 0;
	}
	lc->touched_cleaned = 0;
	return r ? r : cb_r;
}

int disk_postsuspend(dm_dirty_log *log) { return disk_flush(log); }

void core_mark_region(dm_dirty_log *log, region_t region)
{
	auto *lc = (log_c *)log->context;
	log_clear_bit(lc, lc->clean_bits, region);
}

// Clear here means no longer dirty, so the bit gets set. After a failed flush of the legs the
// region stays dirty.
void core_clear_region(dm_dirty_log *log, region_t region)
{
	auto *lc = (log_c *)log->context;
	if (!lc->flush_failed)
		log_set_bit(lc, lc->clean_bits, region);
}

// Returns 1 with a region to copy, or 0 when the search has reached the end. The region is flagged
// as recovering, so it is not handed out again until core_set_region_sync takes the flag away.
int core_get_resync_work(dm_dirty_log *log, region_t *region)
{
	auto *lc = (log_c *)log->context;
	if (lc->sync_search >= lc->region_count)
		return 0;
	do {
		region_t r = lc->sync_search;
		while (r < lc->region_count && log_test_bit(lc->sync_bits, r))
			r++;
		lc->sync_search = r + 1;
		if (r >= lc->region_count)
			return 0;
		*region = r;
	} while (log_test_bit(lc->recovering_bits, *region));
	log_set_bit(lc, lc->recovering_bits, *region);
	return 1;
}

void core_set_region_sync(dm_dirty_log *log, region_t region, int in_sync)
{
	auto *lc = (log_c *)log->context;
	log_clear_bit(lc, lc->recovering_bits, region);
	if (in_sync) {
		// The bit is tested first so that a repeated call does not count the region twice.
		if (!log_test_bit(lc->sync_bits, region)) {
			log_set_bit(lc, lc->sync_bits, region);
			lc->sync_count++;
		}
	} else if (log_test_bit(lc->sync_bits, region)) {
		lc->sync_count--;
		log_clear_bit(lc, lc->sync_bits, region);
	}
}

region_t core_get_sync_count(dm_dirty_log *log) { return ((log_c *)log->context)->sync_count; }

#define DMEMIT_SYNC                                                                                                    \
	do {                                                                                                           \
		if (lc->sync != DEFAULTSYNC)                                                                           \
			DMEMIT("%ssync ", lc->sync == NOSYNC ? "no" : "");                                              \
	} while (0)

int core_status(dm_dirty_log *log, int status, char *result, unsigned maxlen)
{
	unsigned sz = 0;
	auto *lc = (log_c *)log->context;
	if (status == STATUSTYPE_INFO)
		DMEMIT("1 %s", log->type->name);
	else {
		// The number tells how many arguments follow, as the table line needs: "core 1 1024 " by
		// default, "core 2 1024 nosync " with a sync word.
		DMEMIT("%s %u %u ", log->type->name, lc->sync == DEFAULTSYNC ? 1u : 2u, lc->region_size);
		DMEMIT_SYNC;
	}
	return (int)sz;
}

int disk_status(dm_dirty_log *log, int status, char *result, unsigned maxlen)
{
	unsigned sz = 0;
	auto *lc = (log_c *)log->context;
	// A failed flush also sets log_dev_failed, so 'F' has to be tested before 'D'.
	if (status == STATUSTYPE_INFO)
		DMEMIT("3 %s %s %c", log->type->name, lc->log_dev->name,
		       lc->log_dev_flush_failed ? 'F' : lc->log_dev_failed ? 'D' : 'A');
	else {
		DMEMIT("%s %u %s %u ", log->type->name, lc->sync == DEFAULTSYNC ? 2u : 3u, lc->log_dev->name,
		       lc->region_size);
		DMEMIT_SYNC;
	}
	return (int)sz;
}

constinit dm_dirty_log_type _core_type = {
	.name = "core",
	.module = THIS_MODULE,
	.list = {},
	.ctr = core_ctr,
	.dtr = core_dtr,
	.presuspend = nullptr,
	.postsuspend = nullptr,
	.resume = core_resume,
	.get_region_size = core_get_region_size,
	.is_clean = core_is_clean,
	.in_sync = core_in_sync,
	.flush = core_flush,
	.mark_region = core_mark_region,
	.clear_region = core_clear_region,
	.get_resync_work = core_get_resync_work,
	.set_region_sync = core_set_region_sync,
	.get_sync_count = core_get_sync_count,
	.status = core_status,
	.is_remote_recovering = nullptr,
};

constinit dm_dirty_log_type _disk_type = {
	.name = "disk",
	.module = THIS_MODULE,
	.list = {},
	.ctr = disk_ctr,
	.dtr = disk_dtr,
	.presuspend = nullptr,
	.postsuspend = disk_postsuspend,
	.resume = disk_resume,
	.get_region_size = core_get_region_size,
	.is_clean = core_is_clean,
	.in_sync = core_in_sync,
	.flush = disk_flush,
	.mark_region = core_mark_region,
	.clear_region = core_clear_region,
	.get_resync_work = core_get_resync_work,
	.set_region_sync = core_set_region_sync,
	.get_sync_count = core_get_sync_count,
	.status = disk_status,
	.is_remote_recovering = nullptr,
};

} // namespace

extern "C" {

// Names are unique: a second type with the same name gets -EEXIST and is not added.
int dm_dirty_log_type_register(dm_dirty_log_type *type)
{
	int r = 0;
	mutex_lock(&_log_types_lock);
	if (!__find_dirty_log_type(type->name))
		list_add(&type->list, &_log_types);
	else
		r = -EEXIST;
	mutex_unlock(&_log_types_lock);
	return r;
}

int dm_dirty_log_type_unregister(dm_dirty_log_type *type)
{
	mutex_lock(&_log_types_lock);
	if (!__find_dirty_log_type(type->name)) {
		mutex_unlock(&_log_types_lock);
		return -EINVAL;
	}
	list_del(&type->list);
	mutex_unlock(&_log_types_lock);
	return 0;
}

// Returns null on any failure, be it memory, an unknown type or bad arguments. The type's module
// stays referenced until dm_dirty_log_destroy.
dm_dirty_log *dm_dirty_log_create(const char *type_name, dm_target *ti, int (*flush_callback_fn)(dm_target *ti),
				  unsigned argc, char **argv)
{
	auto *log = (dm_dirty_log *)kmalloc(sizeof(dm_dirty_log), GFP_KERNEL);
	if (!log)
		return nullptr;
	dm_dirty_log_type *type = _get_dirty_log_type(type_name);
	if (!type) {
		kfree(log);
		return nullptr;
	}
	log->flush_callback_fn = flush_callback_fn;
	log->type = type;
	log->context = nullptr;
	if (type->ctr(log, ti, argc, argv)) {
		kfree(log);
		put_type(type);
		return nullptr;
	}
	return log;
}

void dm_dirty_log_destroy(dm_dirty_log *log)
{
	// The destructor runs while the module reference is still held, since its code may be in that
	// module.
	log->type->dtr(log);
	put_type(log->type);
	kfree(log);
}

int __init dm_dirty_log_init(void)
{
	int r = dm_dirty_log_type_register(&_core_type);
	if (r) {
		printk(KERN_WARNING DM_LPFX "couldn't register core log\n");
		return r;
	}
	r = dm_dirty_log_type_register(&_disk_type);
	if (r) {
		printk(KERN_WARNING DM_LPFX "couldn't register disk type\n");
		(void)dm_dirty_log_type_unregister(&_core_type);
	}
	return r;
}

void dm_dirty_log_exit(void)
{
	(void)dm_dirty_log_type_unregister(&_disk_type);
	(void)dm_dirty_log_type_unregister(&_core_type);
}

} // extern "C"

device_initcall(dm_dirty_log_init);

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_dirty_log_create);
EXPORT_SYMBOL_GPL(dm_dirty_log_destroy);
EXPORT_SYMBOL_GPL(dm_dirty_log_type_register);
EXPORT_SYMBOL_GPL(dm_dirty_log_type_unregister);
