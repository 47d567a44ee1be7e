// RAM disks: block devices on major 1 whose sectors live in kernel pages
// allocated on first write. Bios are copied straight between their pages
// and the disk's in the submitter's context; no request ever exists.
#include "vorix/bio.h"
#include "vorix/bitops.h"
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/radix-tree.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

#undef MODULE_PARAM_PREFIX
// Keeps each disk's data in a radix tree of pages, indexed by page number on the disk.
// brd_make_request takes a bio segment by segment; for a write, brd_do_bvec first makes sure the
// pages exist and then copies, while a read gives zeros where no page was ever written. Disks are
// made at start-up or on demand by brd_probe, and share the brd_devices list. Pages stay until
// BLKFLSBUF empties the disk or the disk is freed.
#define MODULE_PARAM_PREFIX "brd."

#define SECTOR_SHIFT 9
#define RAMDISK_MAJOR 1
// With 4096-byte pages this is 12 - 9 = 3, so a page holds 8 sectors.
#define PAGE_SECTORS_SHIFT (PAGE_SHIFT - SECTOR_SHIFT)
#define PAGE_SECTORS (1 << PAGE_SECTORS_SHIFT)

namespace {

struct brd_device {
	int brd_number;
	blkdev_queue *brd_queue;
	gendisk *brd_disk;
	list_head brd_list;
	spinlock_t brd_lock;
	radix_tree_root brd_pages __guarded_by(brd_lock);	/* inserts; look-ups under RCU */
};

LIST_HEAD(brd_devices);
// Held by brd_probe across both look-up and creation, so two probes for one number cannot make two
// disks.
DEFINE_MUTEX(brd_devices_mutex);

int rd_nr;
// In KiB: brd_alloc doubles it to sectors, so 16384 gives 32768 sectors, or 16 MiB.
int rd_size = 16384;
int max_part;
int part_shift;

void *page_mem(page *pg) { return page_address(pg); }

// The page is used after the RCU section ends and without a reference, so callers rely on
// brd_free_pages not running meanwhile.
page *brd_lookup_page(brd_device *brd, sector_t sector)
{
	unsigned long idx = (unsigned long)(sector >> PAGE_SECTORS_SHIFT);
	rcu_read_lock();
	auto *pg = (page *)radix_tree_lookup(&brd->brd_pages, idx);
	rcu_read_unlock();
	BUG_ON(pg && pg->index != idx);
	return pg;
}

page *brd_insert_page(brd_device *brd, sector_t sector)
{
	page *pg = brd_lookup_page(brd, sector);
	if (pg)
		return pg;
	// GFP_NOIO because this runs while a bio is being submitted, and reclaim that started more I/O
	// could wait on itself. Zeroing makes the parts a short write leaves untouched read as zeros,
	// like a missing page.
	pg = alloc_page(GFP_NOIO | __GFP_HIGHMEM | __GFP_ZERO);
	if (!pg)
		return nullptr;
	// Sets tree nodes aside while sleeping is still allowed, for the insert under the spinlock.
	// Success leaves preemption off until radix_tree_preload_end.
	if (radix_tree_preload(GFP_NOIO)) {
		__free_page(pg);
		return nullptr;
	}
	unsigned long idx = (unsigned long)(sector >> PAGE_SECTORS_SHIFT);
	spin_lock(&brd->brd_lock);
	// Set before the page is visible in the tree, as a lockless look-up checks it at once.
	pg->index = idx;
	// Another writer may have inserted this index since the look-up above; its page wins and ours
	// is freed.
	if (radix_tree_insert(&brd->brd_pages, idx, pg)) {
		__free_page(pg);
		pg = (page *)radix_tree_lookup(&brd->brd_pages, idx);
		BUG_ON(!pg);
		BUG_ON(pg->index != idx);
	}
	spin_unlock(&brd->brd_lock);
	radix_tree_preload_end();
	return pg;
}

constexpr unsigned FREE_BATCH = 16;

// Takes no lock, so the disk must have no I/O in progress. Each round resumes after the last index
// freed: for pages 0 to 19 the first finds 16 and goes on from 16, the second finds 4 and, being
// short, ends the loop.
void brd_free_pages(brd_device *brd)
{
	unsigned long pos = 0;
	page *pages[FREE_BATCH];
	unsigned nr_pages;
	do {
		nr_pages = radix_tree_gang_lookup(&brd->brd_pages, (void **)pages, pos, FREE_BATCH);
		for (unsigned i = 0; i < nr_pages; i++) {
			BUG_ON(pages[i]->index < pos);
			pos = pages[i]->index;
			void *ret = radix_tree_delete(&brd->brd_pages, pos);
			BUG_ON(!ret || ret != pages[i]);
			__free_page(pages[i]);
		}
		pos++;
	} while (nr_pages == FREE_BATCH);
}

// Allocates before any byte is copied, so that copy_to_brd cannot fail halfway. n is at most a
// page, hence two pages at most: 4096 bytes at sector 6 have offset 3072, put 1024 bytes in page 0
// and go on at sector 8, in page 1.
int copy_to_brd_setup(brd_device *brd, sector_t sector, size_t n)
{
	unsigned offset = (unsigned)((sector & (PAGE_SECTORS - 1)) << SECTOR_SHIFT);
	size_t copy = PAGE_SIZE - offset < n ? PAGE_SIZE - offset : n;
	if (!brd_insert_page(brd, sector))
		return -ENOMEM;
	if (copy < n) {
		sector += copy >> SECTOR_SHIFT;
		if (!brd_insert_page(brd, sector))
			return -ENOMEM;
	}
	return 0;
}

void copy_to_brd(brd_device *brd, const void *src, sector_t sector, size_t n)
{
	unsigned offset = (unsigned)((sector & (PAGE_SECTORS - 1)) << SECTOR_SHIFT);
	size_t copy = PAGE_SIZE - offset < n ? PAGE_SIZE - offset : n;
	page *pg = brd_lookup_page(brd, sector);
	BUG_ON(!pg);
	memcpy((char *)page_mem(pg) + offset, src, copy);
	if (copy < n) {
		src = (const char *)src + copy;
		sector += copy >> SECTOR_SHIFT;
		copy = n - copy;
		pg = brd_lookup_page(brd, sector);
		BUG_ON(!pg);
		memcpy(page_mem(pg), src, copy);
	}
}

// A missing page is not allocated here, so reading an unwritten disk uses no memory.
void copy_from_brd(void *dst, brd_device *brd, sector_t sector, size_t n)
{
	unsigned offset = (unsigned)((sector & (PAGE_SECTORS - 1)) << SECTOR_SHIFT);
	size_t copy = PAGE_SIZE - offset < n ? PAGE_SIZE - offset : n;
	page *pg = brd_lookup_page(brd, sector);
	if (pg)
		memcpy(dst, (char *)page_mem(pg) + offset, copy);
	else
		memset(dst, 0, copy);
	if (copy < n) {
		dst = (char *)dst + copy;
		sector += copy >> SECTOR_SHIFT;
		copy = n - copy;
		pg = brd_lookup_page(brd, sector);
		if (pg)
			memcpy(dst, page_mem(pg), copy);
		else
			memset(dst, 0, copy);
	}
}

int brd_do_bvec(brd_device *brd, page *pg, unsigned len, unsigned off, int rw, sector_t sector)
{
	if (rw != READ) {
		int err = copy_to_brd_setup(brd, sector, len);
		if (err)
			return err;
	}
	char *mem = (char *)page_mem(pg);
	if (rw == READ) {
		copy_from_brd(mem + off, brd, sector, len);
	} else {
		copy_to_brd(brd, mem + off, sector, len);
	}
	return 0;
}

int brd_make_request(blkdev_queue *, bio *b)
{
	bdev *bd = b->bdev;
	auto *brd = (brd_device *)bd->bd_disk->private_data;
	sector_t sector = b->sector;
	int err = -EIO;
	// A bio ending exactly at the capacity passes; one reaching beyond fails whole, before
	// anything is copied.
	if (sector + (b->size >> SECTOR_SHIFT) > get_capacity(bd->bd_disk))
		goto out;
	{
		// Read-ahead is a plain read here.
		int rw = (int)(b->rw & ((1UL << BIO_RW) | (1UL << BIO_RW_AHEAD)));
		if (rw & (1 << BIO_RW_AHEAD))
			rw = READ;
		else
			rw = (rw & (1 << BIO_RW)) ? WRITE : READ;
		err = 0;
		bvec *bv;
		int i;
		bio_for_each_segment(bv, b, i) {
			err = brd_do_bvec(brd, bv->bv_page, bv->bv_len, bv->bv_offset, rw, sector);
			if (err)
				break;
			sector += bv->bv_len >> SECTOR_SHIFT;
		}
	}
out:
	if (!err)
		blk_account_bio(bd->bd_disk, b, jiffies);
	// The result travels in the bio; the function itself returns 0 even on failure.
	bio_endio(b, err);
	return 0;
}

int brd_ioctl(bdev *bd, unsigned, unsigned cmd, unsigned long)
{
	if (cmd != BLKFLSBUF)
		return -ENOTTY;
	auto *brd = (brd_device *)bd->bd_disk->private_data;
	int error = -EBUSY;
	mutex_lock(&bd->bd_mutex);
	// One open is the caller's own. With any other the pages stay and the answer is -EBUSY;
	// bd_mutex keeps the count steady meanwhile.
	if (bd->bd_open_count <= 1) {
		// Nothing cached may be written back into the freed pages later.
		invalidate_bh_lrus();
		truncate_inode_pages(bd->bd_inode->i_mapping, 0);
		brd_free_pages(brd);
		error = 0;
	}
	mutex_unlock(&bd->bd_mutex);
	return error;
}

constinit const bdev_operations brd_fops = {
	.locked_ioctl = brd_ioctl,
};

// Builds a disk without announcing it: callers do add_disk and link it into brd_devices.
brd_device *brd_alloc(int i)
{
	auto *brd = (brd_device *)kzalloc(sizeof(brd_device), GFP_KERNEL);
	if (!brd)
		return nullptr;
	brd->brd_number = i;
	spin_lock_init(&brd->brd_lock);
	// Tree nodes may be allocated under brd_lock, so the mask must not sleep.
	INIT_RADIX_TREE(&brd->brd_pages, GFP_ATOMIC);

	brd->brd_queue = blk_alloc_queue(GFP_KERNEL);
	if (!brd->brd_queue)
		goto out_free_dev;
	blk_queue_make_request(brd->brd_queue, brd_make_request);
	// Counted in /proc/diskstats like a disk with a request queue.
	queue_flag_set_unlocked(QUEUE_FLAG_IO_STAT, brd->brd_queue);
	(void)blk_queue_ordered(brd->brd_queue, QUEUE_ORDERED_TAG, nullptr);
	blk_queue_max_sectors(brd->brd_queue, 1024);
	blk_queue_bounce_limit(brd->brd_queue, BLK_BOUNCE_ANY);

	{
		gendisk *disk = brd->brd_disk = alloc_disk(1 << part_shift);
		if (!disk)
			goto out_free_queue;
		disk->major = RAMDISK_MAJOR;
		disk->first_minor = i << part_shift;
		disk->fops = &brd_fops;
		disk->private_data = brd;
		disk->queue = brd->brd_queue;
		disk->flags |= DISK_SUPPRESS_PARTITION_INFO;
		snprintf(disk->disk_name, sizeof(disk->disk_name), "ram%d", i);
		set_capacity(disk, (sector_t)rd_size * 2);
	}
	return brd;

out_free_queue:
	blk_cleanup_queue(brd->brd_queue);
out_free_dev:
	kfree(brd);
	return nullptr;
}

// An announced disk needs del_gendisk first, as in brd_exit; brd_init's unwinding frees disks that
// never were. The caller has already unlinked it from the list.
void brd_free(brd_device *brd)
{
	put_disk(brd->brd_disk);
	blk_cleanup_queue(brd->brd_queue);
	brd_free_pages(brd);
	kfree(brd);
}

// Once the disks are live, the caller must hold brd_devices_mutex.
brd_device *brd_init_one(int i)
{
	brd_device *brd;
	list_for_each_entry(brd, &brd_devices, brd_list) {
		if (brd->brd_number == i)
			return brd;
	}
	brd = brd_alloc(i);
	if (brd) {
		add_disk(brd->brd_disk);
		list_add_tail(&brd->brd_list, &brd_devices);
	}
	return brd;
}

kobject *brd_probe(dev_t dev, int *part, void *)
{
	mutex_lock(&brd_devices_mutex);
	// Drops the partition bits: with part_shift 4, minor 35 belongs to disk 2.
	brd_device *brd = brd_init_one((int)(MINOR(dev) >> part_shift));
	kobject *kobj = brd ? get_disk(brd->brd_disk) : ERR_PTR(-ENOMEM);
	mutex_unlock(&brd_devices_mutex);
	*part = 0;
	return kobj;
}

int ramdisk_size(char *str)
{
	rd_size = (int)simple_strtol(str, nullptr, 0);
	return 1;
}

} // namespace

module_param(rd_nr, int, 0);
module_param(rd_size, int, 0);
module_param(max_part, int, 0);
__setup("ramdisk_size=", ramdisk_size);

// The device-number range claimed at start-up, released at teardown.
static unsigned long brd_range;

static int __init brd_init(void)
{
	part_shift = 0;
	// A max_part of 15 gives a shift of 4, so 16 minors per disk: the whole disk and 15
	// partitions.
	if (max_part > 0)
		part_shift = fls(max_part);
	if ((1UL << part_shift) > DISK_MAX_PARTS)
		return -EINVAL;
	if ((unsigned long)rd_nr > 1UL << (MINORBITS - part_shift))
		return -EINVAL;

	int nr;
	unsigned long range;
	// An explicit count limits the claimed range to those disks, so no more appear on demand.
	// Otherwise 16 are made now and brd_probe can make others across the whole minor range.
	if (rd_nr) {
		nr = rd_nr;
		range = (unsigned long)rd_nr << part_shift;
	} else {
		nr = 16;
		range = 1UL << MINORBITS;
	}
	if (register_blkdev(RAMDISK_MAJOR, "ramdisk"))
		return -EIO;

	// All disks are allocated before any is announced, so a failure here only has to free disks
	// nobody can have opened.
	for (int i = 0; i < nr; i++) {
		brd_device *brd = brd_alloc(i);
		if (!brd) {
			brd_device *next;
			list_for_each_entry_safe(brd, next, &brd_devices, brd_list) {
				list_del(&brd->brd_list);
				brd_free(brd);
			}
			unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
			return -ENOMEM;
		}
		list_add_tail(&brd->brd_list, &brd_devices);
	}
	brd_device *brd;
	list_for_each_entry(brd, &brd_devices, brd_list)
		add_disk(brd->brd_disk);
	blk_register_region(MKDEV(RAMDISK_MAJOR, 0), range, nullptr, brd_probe, nullptr, nullptr);
	brd_range = range;
	printk(KERN_INFO "brd: module loaded\n");
	return 0;
}
device_initcall(brd_init);

// Never called while the RAM disk is built in; the module build's exit.
[[maybe_unused]] static void __exit brd_exit(void)
{
	brd_device *brd, *next;
	// The safe form of the walk is needed because brd_free frees the entry the loop stands on.
	list_for_each_entry_safe(brd, next, &brd_devices, brd_list) {
		list_del(&brd->brd_list);
		del_gendisk(brd->brd_disk);
		brd_free(brd);
	}
	blk_unregister_region(MKDEV(RAMDISK_MAJOR, 0), brd_range);
	unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
}
module_exit(brd_exit);
