// The "queue" directory of a disk: one file per queue setting. The
// directory's kobject holds a queue reference while it is shown, so the
// queue's own reference count stays the one that frees it.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "block/blk.h"

namespace {

// Turns text files under a disk's queue into reads and changes of the queue's settings. A table
// ties a file name and mode to a show and a store function; queue_attr_show and queue_attr_store
// get the entry and the queue back from the pointers embedded in them, take sysfs_lock, refuse a
// dead queue and call the entry's function. The stores for the request count, the sector limit and
// the flags take queue_lock inside that. blk_register_queue makes the directory and then the
// scheduler's, and blk_unregister_queue takes them down in the opposite order.
struct queue_sysfs_entry {
	attribute attr;
	ssize_t (*show)(blkdev_queue *q, char *page);
	ssize_t (*store)(blkdev_queue *q, const char *page, size_t count);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

// Leading decimal digits; anything after them is ignored. A number past
// the word's range stays at its top, so it fails the range checks and
// reads as non-zero instead of wrapping to whatever is left.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	unsigned long v = 0;
	for (size_t i = 0; i < count && page[i] >= '0' && page[i] <= '9'; i++) {
		unsigned long d = (unsigned long)(page[i] - '0');
		// The bound is tested before multiplying, as the product itself could wrap. With a 64-bit
		// word, 1844674407370955161 followed by 5 still fits, while a following 6 is over the
		// bound and is clamped; once at the top, further digits keep it there.
		v = v > (ULONG_MAX - d) / 10 ? ULONG_MAX : v * 10 + d;
	}
	*var = v;
	return (ssize_t)count;
}

ssize_t queue_requests_show(blkdev_queue *q, char *page) { return queue_var_show(blk_nr_requests_hint(q), page); }

ssize_t queue_requests_store(blkdev_queue *q, const char *page, size_t count)
{
	if (!q->request_fn)
		return -EINVAL;
	unsigned long nr;
	ssize_t ret = queue_var_store(&nr, page, count);
	// Small values, including the 0 that text without leading digits gives, are raised rather than
	// refused.
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	request_list *rl = &q->rq;
	spin_lock_irq(q->queue_lock);
	q->nr_requests = nr;
	// The thresholds must follow the new nr_requests before the loop below compares the allocated
	// counts with them.
	blk_queue_congestion_threshold(q);
	// Index 1 is the synchronous side, 0 the asynchronous one. A count between the two thresholds
	// leaves the congestion state alone, so it does not flip around a single value.
	for (int sync = 1; sync >= 0; sync--) {
		if ((unsigned)rl->allocated[sync] >= q->nr_congestion_on)
			blk_set_queue_congested(q, sync);
		else if ((unsigned)rl->allocated[sync] < q->nr_congestion_off)
			blk_clear_queue_congested(q, sync);
	}
	// With 100 requests allocated, a new limit of 64 marks the side full, while 200 clears the
	// mark and wakes its sleepers, who may now get a request without one being freed first.
	for (int sync = 1; sync >= 0; sync--) {
		if ((unsigned long)rl->allocated[sync] >= q->nr_requests) {
			blk_set_queue_full(q, sync);
		} else if ((unsigned long)rl->allocated[sync] + 1 <= q->nr_requests) {
			blk_clear_queue_full(q, sync);
			wake_up(&rl->wait[sync]);
		}
	}
	spin_unlock_irq(q->queue_lock);
	return ret;
}

ssize_t queue_ra_show(blkdev_queue *q, char *page)
{
	return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

ssize_t queue_ra_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long ra_kb;
	ssize_t ret = queue_var_store(&ra_kb, page, count);
	// Rounds down to whole pages: with 4 KB pages, 130 becomes 32 pages and reads back as 128.
	q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
	return ret;
}

ssize_t queue_max_sectors_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.max_sectors >> 1, page); }

ssize_t queue_max_sectors_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long max_sectors_kb, max_hw_sectors_kb = q->limits.max_hw_sectors >> 1;
	ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
	// At least one page and at most the hardware limit: with 4 KB pages and a max_hw_sectors of
	// 1024, values from 4 to 512 pass, and 512 is stored as 1024.
	if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	spin_lock_irq(q->queue_lock);
	q->limits.max_sectors = (unsigned)max_sectors_kb << 1;
	spin_unlock_irq(q->queue_lock);
	return ret;
}

ssize_t queue_max_hw_sectors_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.max_hw_sectors >> 1, page); }
ssize_t queue_logical_block_size_show(blkdev_queue *q, char *page)
{
	return queue_var_show(q->limits.logical_block_size ? q->limits.logical_block_size : 512, page);
}
ssize_t queue_physical_block_size_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.physical_block_size, page); }
ssize_t queue_io_min_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }

// A flag file: shown as 1 or 0, stored as non-zero or zero, under the
// queue lock. Inverted flags show 1 while the flag is clear.
template <unsigned Flag, bool Inverted> ssize_t flag_show(blkdev_queue *q, char *page)
{
	bool set = blk_queue_flag(q, Flag);
	return queue_var_show((set != Inverted) ? 1 : 0, page);
}

template <unsigned Flag, bool Inverted> ssize_t flag_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long val;
	ssize_t ret = queue_var_store(&val, page, count);
	spin_lock_irq(q->queue_lock);
	// The same inversion as in flag_show, so a stored value reads back alike: writing 0 to
	// "rotational" sets QUEUE_FLAG_NONROT, any other number clears it.
	if ((val != 0) != Inverted)
		queue_flag_set(Flag, q);
	else
		queue_flag_clear(Flag, q);
	spin_unlock_irq(q->queue_lock);
	return ret;
}

#define QENTRY(n, m, s, t) {.attr = {.name = n, .owner = nullptr, .mode = m}, .show = s, .store = t}

// The flag templates stand in parentheses because the preprocessor would split them at their
// commas. Entries without a store are also 0444, and queue_attr_store answers -EIO for them.
queue_sysfs_entry queue_entries[] = {
	QENTRY("nr_requests", 0644, queue_requests_show, queue_requests_store),
	QENTRY("read_ahead_kb", 0644, queue_ra_show, queue_ra_store),
	QENTRY("max_hw_sectors_kb", 0444, queue_max_hw_sectors_show, nullptr),
	QENTRY("max_sectors_kb", 0644, queue_max_sectors_show, queue_max_sectors_store),
	QENTRY("scheduler", 0644, elv_iosched_show, elv_iosched_store),
	QENTRY("hw_sector_size", 0444, queue_logical_block_size_show, nullptr),
	QENTRY("logical_block_size", 0444, queue_logical_block_size_show, nullptr),
	QENTRY("physical_block_size", 0444, queue_physical_block_size_show, nullptr),
	QENTRY("minimum_io_size", 0444, queue_io_min_show, nullptr),
	QENTRY("optimal_io_size", 0444, queue_io_opt_show, nullptr),
	QENTRY("rotational", 0644, (flag_show<QUEUE_FLAG_NONROT, true>), (flag_store<QUEUE_FLAG_NONROT, true>)),
	QENTRY("nomerges", 0644, (flag_show<QUEUE_FLAG_NOMERGES, false>), (flag_store<QUEUE_FLAG_NOMERGES, false>)),
	QENTRY("rq_affinity", 0644, (flag_show<QUEUE_FLAG_SAME_COMP, false>), (flag_store<QUEUE_FLAG_SAME_COMP, false>)),
	QENTRY("iostats", 0644, (flag_show<QUEUE_FLAG_IO_STAT, false>), (flag_store<QUEUE_FLAG_IO_STAT, false>)),
};

// The extra slot holds the null that ends the list. The pointers are written by hand: an entry
// added to the table but not here leaves a second null, and its file does not appear.
attribute *default_attrs[sizeof(queue_entries) / sizeof(queue_entries[0]) + 1] = {
	&queue_entries[0].attr, &queue_entries[1].attr, &queue_entries[2].attr, &queue_entries[3].attr,
	&queue_entries[4].attr, &queue_entries[5].attr, &queue_entries[6].attr, &queue_entries[7].attr,
	&queue_entries[8].attr, &queue_entries[9].attr, &queue_entries[10].attr, &queue_entries[11].attr,
	&queue_entries[12].attr, &queue_entries[13].attr, nullptr,
};

ssize_t queue_attr_show(kobject *kobj, attribute *attr, char *page)
{
	auto *entry = container_of(attr, queue_sysfs_entry, attr);
	blkdev_queue *q = container_of(kobj, blkdev_queue, kobj);
	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	ssize_t res = blk_queue_dead(q) ? -ENOENT : entry->show(q, page);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

ssize_t queue_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, queue_sysfs_entry, attr);
	blkdev_queue *q = container_of(kobj, blkdev_queue, kobj);
	if (!entry->store)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	// Store functions run with sysfs_lock held and must not take it themselves, as a mutex does
	// not nest.
	ssize_t res = blk_queue_dead(q) ? -ENOENT : entry->store(q, page, length);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

// The directory's last reference gives back the queue reference it held.
void blk_queue_dir_release(kobject *kobj) { blk_put_queue(container_of(kobj, blkdev_queue, kobj)); }

constinit const sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};

kobj_type blk_queue_ktype = {
	.release = blk_queue_dir_release,
	.sysfs_ops = &queue_sysfs_ops,
	.default_attrs = default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

} // namespace

extern "C" {

int blk_register_queue(gendisk *disk)
{
	blkdev_queue *q = disk->queue;
	if (WARN_ON_AT(!q, "block/blk-sysfs", __LINE__))
		return -ENXIO;
	if (blk_get_queue(q))
		return -ENXIO;
	memset(&q->kobj, 0, sizeof(q->kobj));
	kobject_init(&q->kobj, &blk_queue_ktype);
	device *dev = get_device(disk_to_dev(disk));
	int ret = kobject_add(&q->kobj, &dev->kobj, "%s", "queue");
	if (ret < 0) {
		put_device(dev);
		// Once kobject_init has run, dropping the kobject is what returns the queue reference,
		// through blk_queue_dir_release; a blk_put_queue here would return it twice.
		kobject_put(&q->kobj);
		return ret;
	}
	(void)kobject_uevent(&q->kobj, KOBJ_ADD);
	if (!q->request_fn)
		return 0;
	// The "scheduler" file is already there: a switch must see the
	// scheduler's directory either not yet made or made.
	mutex_lock(&q->sysfs_lock);
	ret = elv_register_queue(q);
	mutex_unlock(&q->sysfs_lock);
	if (ret) {
		(void)kobject_uevent(&q->kobj, KOBJ_REMOVE);
		// After kobject_del the directory no longer counts as being in sysfs, so a later
		// blk_unregister_queue finds nothing to undo.
		kobject_del(&q->kobj);
		put_device(dev);
		kobject_put(&q->kobj);
		return ret;
	}
	return 0;
}

void blk_unregister_queue(gendisk *disk)
{
	blkdev_queue *q = disk->queue;
	if (WARN_ON_AT(!q, "block/blk-sysfs", __LINE__))
		return;
	// False if registration failed or never happened, which keeps the references from being
	// dropped twice.
	if (!q->kobj.state_in_sysfs)
		return;
	// Not while a switch replaces the scheduler's directory. The queue's
	// own directory goes without the lock: its removal waits for a writer
	// of "scheduler", who may be waiting for the lock.
	if (q->request_fn) {
		mutex_lock(&q->sysfs_lock);
		elv_unregister_queue(q);
		mutex_unlock(&q->sysfs_lock);
	}
	(void)kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
	put_device(disk_to_dev(disk));
	kobject_put(&q->kobj);
}

} // extern "C"
