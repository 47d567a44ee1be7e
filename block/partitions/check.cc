// Partitions of a disk: reading the table again, adding and deleting one
// partition with its device and number, the sector reads the parsers make
// through the device's page cache, and the partition attributes.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/ctype.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/vmalloc.h"

namespace {

// Turns what a partition parser finds on a disk into partition devices, and takes them away again.
// rescan_partitions drops the old partitions, lets the parsers in check_part fill a
// parsed_partitions, with sectors read through read_dev_sector, and passes usable entries to
// add_partition. add_partition publishes the finished partition in the disk's part_tbl;
// delete_partition clears the slot and leaves the freeing to two RCU callbacks, because lookups
// read the table without a lock. The callers in block/ioctl.cc hold the whole disk's bd_mutex
// around these changes.
int warn_no_part = 1;

// Tried in order until one returns a positive value; the null entry ends the list. A parser
// returns 0 for a table it does not know and a negative value for a failed read.
int (*const check_part[])(parsed_partitions *, bdev *) = {msdos_partition, nullptr};

// Runs when the last reference to the device goes. The device is embedded in the disk_part, so
// this frees both.
void part_release(device *dev)
{
	disk_part *p = dev_to_part(dev);
	kfree(p);
}

ssize_t part_partition_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}
ssize_t part_start_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}
ssize_t part_alignment_offset_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

device_attribute dev_attr_partition = __ATTR(partition, 0444, part_partition_show, nullptr);
device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
device_attribute dev_attr_alignment_offset = __ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
// Reading gives nothing; the presence of the file is the information. It is therefore not in
// part_attrs, and add_partition creates it only for PART_FLAG_WHOLEDISK.
ssize_t whole_disk_show(device *, device_attribute *, char *) { return 0; }
device_attribute dev_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

attribute *part_attrs[] = {
	&dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_size.attr, &dev_attr_alignment_offset.attr,
	&dev_attr_stat.attr, &dev_attr_inflight.attr, nullptr,
};
attribute_group part_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = part_attrs};
const attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

void delete_partition_put_cb(rcu_head *head)
{
	disk_part *part = container_of(head, disk_part, rcu_head);
	// Fetched before the first put, which may free the partition and its disk pointer with it. The
	// second put drops the reference delete_partition took on the disk.
	device *ddev = disk_to_dev(part->disk);
	put_device(part_to_dev(part));
	put_device(ddev);
}

// A sector lookup that read the slot before delete_partition cleared it
// may store the partition in last_lookup after the clear: this grace
// period has ended every such lookup, so the cache is cleared once more
// and the partition let go a grace period later, once the lookups that
// found it there are done. The disk is held for the look at its table.
void delete_partition_rcu_cb(rcu_head *head)
{
	disk_part *part = container_of(head, disk_part, rcu_head);
	part->start_sect = 0;
	part->nr_sects = 0;
	memset(&part->dkstats, 0, sizeof(part->dkstats));
	rcu_read_lock();
	disk_part_table *ptbl = __atomic_load_n(&part->disk->part_tbl, __ATOMIC_CONSUME);
	// A failed exchange overwrites its expected value, so a copy is passed and part stays intact.
	// The cache is cleared only if it still names this partition.
	disk_part *cached = part;
	if (ptbl)
		(void)__atomic_compare_exchange_n(&ptbl->last_lookup, &cached, nullptr, false, __ATOMIC_RELEASE,
						  __ATOMIC_RELAXED);
	rcu_read_unlock();
	call_rcu(&part->rcu_head, delete_partition_put_cb);
}

bool partition_open(bdev *bd) __requires(bd->bd_mutex) { return bd->bd_part_open_count != 0; }

} // namespace

extern "C" {

constinit const device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.release = part_release,
};

ssize_t part_size_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->nr_sects);
}

ssize_t part_stat_show(device *dev, device_attribute *, char *buf)
{
	disk_part *p = dev_to_part(dev);
	// Brings the time counters up to date first, so that the figures include the time up to this
	// read.
	part_round_stats(0, p);
	const disk_stats &s = p->dkstats;
	return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s.ios[0], s.merges[0],
		       (unsigned long long)s.sectors[0], jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1],
		       (unsigned long long)s.sectors[1], jiffies_to_msecs(s.ticks[1]), part_in_flight(p),
		       jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
}

ssize_t part_inflight_show(device *dev, device_attribute *, char *buf)
{
	disk_part *p = dev_to_part(dev);
	return sprintf(buf, "%8u %8u\n", p->in_flight[0], p->in_flight[1]);
}

unsigned bdev_logical_block_size(bdev *bd)
{
	blkdev_queue *q = bdev_get_queue(bd);
	// The MS-DOS parser divides this by 512 to scale table entries: 4096 gives 8. A zero would
	// turn every entry's size into 0, hence the fallback.
	if (q && q->limits.logical_block_size)
		return q->limits.logical_block_size;
	return 512;
}

// Returns a pointer into the cached page, valid until put_dev_sector drops the page reference kept
// in p. With 4096-byte pages, sector 9 is in page 1 (9 >> 3) at offset 512 ((9 & 7) << 9).
unsigned char *read_dev_sector(bdev *bd, sector_t n, Sector *p)
{
	address_space *mapping = bd->bd_inode->i_mapping;
	page *pg = read_mapping_page(mapping, (unsigned long)(n >> (PAGE_SHIFT - 9)), nullptr);
	if (!IS_ERR(pg)) {
		if (PageError(pg)) {
			page_cache_release(pg);
		} else {
			p->v = pg;
			return (unsigned char *)page_address(pg) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
		}
	}
	// Null on failure, so that put_dev_sector has nothing to release.
	p->v = nullptr;
	return nullptr;
}

void put_dev_sector(Sector p)
{
	if (p.v)
		page_cache_release(p.v);
}

void delete_partition(gendisk *disk, int partno)
{
	disk_part_table *ptbl = disk->part_tbl;
	if (partno >= ptbl->len)
		return;
	disk_part *part = ptbl->part[partno];
	if (!part)
		return;
	// The slot is cleared before the device is taken down, so new lookups stop finding the
	// partition; those already under way are covered by the RCU callbacks.
	__atomic_store_n(&ptbl->part[partno], nullptr, __ATOMIC_RELEASE);
	__atomic_store_n(&ptbl->last_lookup, nullptr, __ATOMIC_RELEASE);
	kobject_put(part->holder_dir);
	device_del(part_to_dev(part));
	// Only now: another disk given the number meanwhile would find its
	// /sys/dev/block link still held by this device and fail to add.
	blk_free_devt(part_devt(part));
	// Keeps the disk alive until delete_partition_put_cb, as the first callback still reads its
	// table.
	get_device(disk_to_dev(disk));
	call_rcu(&part->rcu_head, delete_partition_rcu_cb);
}

disk_part *add_partition(gendisk *disk, int partno, sector_t start, sector_t len, int flags)
{
	int err = disk_expand_part_tbl(disk, partno);
	if (err)
		return ERR_PTR(err);
	// Read only after the expansion, which may put a larger table in place of the old one.
	disk_part_table *ptbl = disk->part_tbl;
	if (ptbl->part[partno])
		return ERR_PTR(-EBUSY);
	auto *p = (disk_part *)kzalloc(sizeof(disk_part), GFP_KERNEL);
	if (!p)
		return ERR_PTR(-EBUSY);

	blkdev_queue *q = disk->queue;
	// The larger of physical block size and minimum I/O size is the granularity, with 512 if both
	// are zero.
	unsigned g = q->limits.physical_block_size > q->limits.io_min ? q->limits.physical_block_size : q->limits.io_min;
	if (!g)
		g = 512;
	unsigned a = q->limits.alignment_offset;
	p->start_sect = start;
	// Bytes from the partition's start to the next aligned boundary; the masks need g to be a
	// power of two. With g 4096 and a 0, start 63 is byte 32256, which is 3584 into its block, so
	// the result is 512. Start 2048 gives 0.
	p->alignment_offset = (g + a - ((unsigned)(start << 9) & (g - 1))) & (g - 1);
	p->nr_sects = len;
	p->partno = partno;
	p->policy = get_disk_ro(disk);
	p->disk = disk;

	device *ddev = disk_to_dev(disk);
	device *pdev = part_to_dev(p);
	const char *dname = dev_name(ddev);
	size_t dl = strlen(dname);
	pdev->class_ = &block_class;
	pdev->type = &part_type;
	pdev->parent = ddev;
	// From here on the partition is reference counted: failures must use put_device, which ends in
	// part_release, and not kfree.
	device_initialize(pdev);
	// A separating "p" keeps the number readable after a digit: sda gives sda1, but md0 gives
	// md0p1.
	if (dl && isdigit(dname[dl - 1]))
		err = kobject_set_name(&pdev->kobj, "%sp%d", dname, partno);
	else
		err = kobject_set_name(&pdev->kobj, "%s%d", dname, partno);
	if (err) {
		put_device(pdev);
		return ERR_PTR(err);
	}

	dev_t devt;
	err = blk_alloc_devt(p, &devt);
	if (err) {
		put_device(pdev);
		return ERR_PTR(err);
	}
	pdev->devt = devt;

	// Events stay suppressed until the holders directory exists, so listeners are not told of a
	// half-built device.
	pdev->kobj.uevent_suppress = 1;
	err = device_add(pdev);
	if (err)
		goto out_put;
	err = -ENOMEM;
	p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!p->holder_dir)
		goto out_del;
	pdev->kobj.uevent_suppress = 0;
	if (flags & PART_FLAG_WHOLEDISK) {
		err = device_create_file(pdev, &dev_attr_whole_disk);
		if (err)
			goto out_del;
	}

	// Published last, past every step that can fail. The release store lets a lockless reader that
	// sees the pointer also see the filled-in fields.
	__atomic_store_n(&ptbl->part[partno], p, __ATOMIC_RELEASE);
	if (!ddev->kobj.uevent_suppress)
		(void)kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return p;

out_del:
	kobject_put(p->holder_dir);
	device_del(pdev);
out_put:
	blk_free_devt(devt);
	put_device(pdev);
	return ERR_PTR(err);
}

int rescan_partitions(gendisk *disk, bdev *bd) __requires(bd->bd_mutex)
{
	// Deleting partitions that are open would pull them from under their users, so this is tested
	// before anything changes.
	if (partition_open(bd))
		return -EBUSY;
	int res = invalidate_partition(disk, 0);
	if (res)
		return res;

	disk_part_iter piter;
	disk_part_iter_init(&piter, disk, DISK_ITER_INCL_EMPTY);
	while (disk_part *part = disk_part_iter_next(&piter))
		delete_partition(disk, part->partno);
	disk_part_iter_exit(&piter);

	if (disk->fops && disk->fops->revalidate_disk)
		(void)disk->fops->revalidate_disk(disk);
	check_disk_size_change(disk, bd);
	// Cleared after the size check, so a rescan requested up to this point counts as met by this
	// one.
	atomic_set(&bd->bd_rescan_needed, 0);
	// With no capacity there is nothing to parse; the old partitions are already gone.
	if (!get_capacity(disk))
		return 0;

	auto *state = (parsed_partitions *)vmalloc(sizeof(parsed_partitions));
	if (!state)
		return 0;
	disk_name(disk, 0, state->name);
	printk(KERN_INFO " %s:", state->name);
	// The parsers print this name followed by the number. For md0 it becomes "p", which gives
	// "p1"; for sda it stays and gives "sda1".
	size_t nl = strlen(state->name);
	if (nl && isdigit(state->name[nl - 1]))
		snprintf(state->name, sizeof(state->name), "p");
	state->limit = disk_max_parts(disk);

	int ret = 0, err = 0;
	for (int i = 0; check_part[i] && ret <= 0; i++) {
		// Wiped before each parser, so that entries left by one that gave up do not mix with the
		// next one's.
		memset(state->parts, 0, sizeof(state->parts));
		ret = check_part[i](state, bd);
		if (ret < 0)
			err = ret;
	}
	if (ret <= 0) {
		vfree(state);
		// A read error from any parser outweighs "unknown": only without one does the scan count
		// as successful with no partitions.
		if (!err) {
			printk(" unknown partition table\n");
			return 0;
		}
		if (warn_no_part)
			printk(" unable to read partition table\n");
		return -EIO;
	}

	(void)kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

	// The table is grown once for the highest number in use. The result can be ignored, since
	// add_partition expands the table itself and reports a failure.
	int highest = 0;
	for (int p = 1; p < state->limit; p++)
		if (state->parts[p].size)
			highest = p;
	(void)disk_expand_part_tbl(disk, highest);

	for (int p = 1; p < state->limit; p++) {
		sector_t size = state->parts[p].size;
		sector_t from = state->parts[p].from;
		if (!size)
			continue;
		if (from >= get_capacity(disk)) {
			printk(KERN_WARNING "%s: p%d ignored, start %llu is behind the end of the disk\n",
			       disk->disk_name, p, (unsigned long long)from);
			continue;
		}
		if (from + size > get_capacity(disk)) {
			const bdev_operations *bdops = disk->fops;
			printk(KERN_WARNING "%s: p%d size %llu exceeds device capacity, ", disk->disk_name, p,
			       (unsigned long long)size);
			// The driver is asked once per disk to unlock its full capacity. The flag is set
			// before the retry, so p-- examines the same entry again without looping forever.
			if (bdops && bdops->set_capacity && !(disk->flags & DISK_NATIVE_CAPACITY)) {
				printk(KERN_CONT "enabling native capacity\n");
				u64 capacity = bdops->set_capacity(disk, ~0ULL);
				disk->flags |= DISK_NATIVE_CAPACITY;
				if (capacity > get_capacity(disk)) {
					set_capacity(disk, capacity);
					check_disk_size_change(disk, bd);
					atomic_set(&bd->bd_rescan_needed, 0);
				}
				p--;
				continue;
			}
			printk(KERN_CONT "limited to end of disk\n");
			// Cut to fit: start 900 with size 200 on a disk of 1000 sectors becomes size 100. The
			// earlier test ensures from is below the capacity, so at least one sector remains.
			size = get_capacity(disk) - from;
		}
		disk_part *part = add_partition(disk, p, from, size, state->parts[p].flags);
		// One entry that fails is logged and skipped; the others are still added.
		if (IS_ERR(part)) {
			printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
			continue;
		}
		// Only recorded: assembling here would open the partitions while
		// the scan holds the disk.
		if (state->parts[p].flags & PART_FLAG_RAID)
			md_autodetect_dev(part_devt(part));
	}
	vfree(state);
	return 0;
}

} // extern "C"
