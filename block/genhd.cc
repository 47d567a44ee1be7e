// The disk table: block majors, device-number ranges and the extended
// numbers of major 259, disk life from alloc_disk to put_disk, partition
// lookup and iteration, the "block" class with its attributes, and the
// procfs files partitions and diskstats.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/ctype.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/random.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kmod.h"
#include "vorix/kobj_map.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "block/blk.h"

// The table size is also the ceiling for automatically chosen majors: register_blkdev hands out
// 254 down to 1. A larger major is still accepted when asked for by number and shares a bucket,
// for example 259 % 255 = 4.
#define BLKDEV_MAJOR_HASH_SIZE 255
// Gives extended minors the range 0 to 1048575; blk_alloc_devt gives back an identifier at or
// above this bound.
#define NR_EXT_DEVT (1 << 20)

namespace {

// One registered major, chained with the others whose number has the same remainder. Nodes are
// allocated by register_blkdev, freed by unregister_blkdev, and reached only under
// block_class_lock.
struct major_name {
	major_name *next;
	int major;
	char name[16];
};

major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
// Guards the major_names chains and is also handed to kobj_map_init as the lock for bdev_map, so
// both share one mutex.
DEFINE_MUTEX(block_class_lock);
DEFINE_MUTEX(ext_devt_mutex);
// Maps an extended minor to its disk_part. Insertion, removal and lookup take ext_devt_mutex; only
// the preloading step in blk_alloc_devt runs outside it.
DEFINE_IDR(ext_devt_idr);
struct kobj_map *bdev_map;

int major_to_index(unsigned major) { return (int)(major % BLKDEV_MAJOR_HASH_SIZE); }

} // namespace

extern "C" {

void blkdev_show(struct seq_file *f, int offset)
{
	if (offset < 0 || offset >= BLKDEV_MAJOR_HASH_SIZE)
		return;
	mutex_lock(&block_class_lock);
	for (major_name *dp = major_names[offset]; dp; dp = dp->next)
		seq_printf(f, "%3d %s\n", dp->major, dp->name);
	mutex_unlock(&block_class_lock);
}

// Returns 0 when a fixed major was claimed, the chosen major when 0 was passed, or a negative
// errno. A caller that asks for an automatic major must therefore treat a positive result as
// success and keep it for unregister_blkdev.
int register_blkdev(unsigned int major, const char *name)
{
	int ret = 0;
	mutex_lock(&block_class_lock);
	if (major == 0) {
		int index;
		// An empty bucket proves that the major equal to its index is free, because that major
		// would hash there. The converse does not hold: with only 259 registered, bucket 4 is
		// passed over although major 4 itself is unused. Index 0 is left out because 0 means
		// "choose one for me".
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
			if (!major_names[index])
				break;
		if (index == 0) {
			printk("register_blkdev: failed to get major for %s\n", name);
			ret = -EBUSY;
			goto out;
		}
		major = (unsigned)index;
		ret = index;
	}
	{
		auto *p = (major_name *)kmalloc(sizeof(major_name), GFP_KERNEL);
		if (!p) {
			ret = -ENOMEM;
			goto out;
		}
		p->major = (int)major;
		strlcpy(p->name, name, sizeof(p->name));
		p->next = nullptr;
		major_name **n;
		// The walk ends either at the node with the same major, which is a conflict, or at the
		// null link at the tail, where the new node is stored. Keeping a pointer to the link means
		// an empty bucket needs no special case.
		for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
			if ((*n)->major == (int)major)
				break;
		if (*n) {
			printk("register_blkdev: cannot get major %d for %s\n", major, name);
			kfree(p);
			ret = -EBUSY;
		} else {
			*n = p;
		}
	}
out:
	mutex_unlock(&block_class_lock);
	return ret;
}

// Both the major and the name must match, so a caller cannot remove another driver's entry by
// number alone. On a mismatch p stays null and the final kfree does nothing.
void unregister_blkdev(unsigned int major, const char *name)
{
	major_name *p = nullptr;
	mutex_lock(&block_class_lock);
	major_name **n;
	for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	if (!*n || strcmp((*n)->name, name)) {
		WARN_ON_AT(1, "block/genhd", __LINE__);
	} else {
		p = *n;
		*n = p->next;
	}
	mutex_unlock(&block_class_lock);
	kfree(p);
}

void blk_register_region(dev_t devt, unsigned long range, module *owner, kobject *(*probe)(dev_t, int *, void *),
			 int (*lock)(dev_t, void *), void *data)
{
	if (kobj_map(bdev_map, devt, range, owner, probe, lock, data))
		printk(KERN_WARNING "blk_register_region: cannot map %u:%u\n", MAJOR(devt), MINOR(devt));
}

void blk_unregister_region(dev_t devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

// Numbers below disk->minors are computed from the disk's own range; the rest come from the
// extended major. With first_minor 32 and minors 16, partition 3 gets minor 35, while partition 16
// gets an allocated identifier. A disk with minors 0 uses extended numbers even for partition 0.
int blk_alloc_devt(disk_part *part, dev_t *devt)
{
	gendisk *disk = part_to_disk(part);
	if (part->partno < disk->minors) {
		*devt = MKDEV(disk->major, disk->first_minor + part->partno);
		return 0;
	}
	// The allocator serialises only its spare layers: taking an
	// identifier must not run beside another disk's allocation or a
	// release, or both can get one number or the tree be torn.
	int idx, rc;
	// idr_pre_get may sleep to stock spare layers, so it runs before the mutex is taken. Another
	// caller can use those layers up first; idr_get_new then reports -EAGAIN and the loop stocks
	// again. The guard's scope ends with each pass, so the mutex is never held while preloading.
	do {
		if (!idr_pre_get(&ext_devt_idr, GFP_KERNEL))
			return -ENOMEM;
		mutex_guard guard(&ext_devt_mutex);
		rc = idr_get_new(&ext_devt_idr, part, &idx);
		if (!rc && idx >= NR_EXT_DEVT) {
			idr_remove(&ext_devt_idr, idx);
			return -EBUSY;
		}
	} while (rc == -EAGAIN);
	if (rc)
		return rc;
	*devt = MKDEV(BLOCK_EXT_MAJOR, idx);
	return 0;
}

// Only extended numbers are recorded in the allocator, so numbers from a disk's own range need no
// release. Zero stands for no number assigned.
void blk_free_devt(dev_t devt)
{
	might_sleep();
	if (devt == 0)
		return;
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		mutex_lock(&ext_devt_mutex);
		idr_remove(&ext_devt_idr, (int)MINOR(devt));
		mutex_unlock(&ext_devt_mutex);
	}
}

// ---- Partition table ----

static void disk_free_ptbl_rcu_cb(rcu_head *head)
{
	kfree(container_of(head, disk_part_table, rcu_head));
}

// Publishes a new table, or null, and retires the old one. The release store makes the copied
// entries visible before the pointer. Readers may still be inside the old table, so it is freed
// only after an RCU grace period. The partitions it points to are not freed here.
static void disk_replace_part_tbl(gendisk *disk, disk_part_table *new_ptbl)
{
	disk_part_table *old_ptbl = disk->part_tbl;
	__atomic_store_n(&disk->part_tbl, new_ptbl, __ATOMIC_RELEASE);
	if (old_ptbl) {
		__atomic_store_n(&old_ptbl->last_lookup, nullptr, __ATOMIC_RELEASE);
		call_rcu(&old_ptbl->rcu_head, disk_free_ptbl_rcu_cb);
	}
}

// Makes sure slot partno exists. Tables only grow: a request that already fits returns 0 without
// allocating. The old table is read without a lock, so callers must keep changes to one disk's
// table from overlapping.
int disk_expand_part_tbl(gendisk *disk, int partno)
{
	disk_part_table *old_ptbl = disk->part_tbl;
	int target = partno + 1;
	// A partno of -1 gives target 0 and is refused.
	if (target < 1)
		return -EINVAL;
	// A limit of 0 from disk_max_parts means no upper bound is applied.
	int max = disk_max_parts(disk);
	if (max && target > max)
		return -EINVAL;
	int len = old_ptbl ? old_ptbl->len : 0;
	if (target <= len)
		return 0;
	size_t size = sizeof(disk_part_table) + (size_t)target * sizeof(disk_part *);
	// The zeroed allocation leaves the added slots null, which lookups read as "no partition".
	// Growing from length 1 for partno 4 gives length 5, with slot 0 copied and slots 1 to 4
	// empty.
	auto *new_ptbl = (disk_part_table *)kzalloc(size, GFP_KERNEL);
	if (!new_ptbl)
		return -ENOMEM;
	new_ptbl->len = target;
	for (int i = 0; i < len; i++)
		new_ptbl->part[i] = old_ptbl->part[i];
	disk_replace_part_tbl(disk, new_ptbl);
	return 0;
}

// Returns the partition with a device reference held, which the caller drops with disk_put_part,
// or null for an empty or out-of-range slot. The reference is taken inside the RCU section,
// because the pointer alone is not protected once that section ends.
disk_part *disk_get_part(gendisk *disk, int partno)
{
	disk_part *part = nullptr;
	rcu_read_lock();
	disk_part_table *ptbl = __atomic_load_n(&disk->part_tbl, __ATOMIC_CONSUME);
	if (ptbl && partno >= 0 && partno < ptbl->len) {
		part = __atomic_load_n(&ptbl->part[partno], __ATOMIC_CONSUME);
		if (part)
			get_device(part_to_dev(part));
	}
	rcu_read_unlock();
	return part;
}

// Sets the starting slot only; no partition is held yet. The table is dereferenced without a null
// check, so the disk must still have one, as it does from alloc_disk_node until disk_release.
void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned int flags)
{
	rcu_read_lock();
	disk_part_table *ptbl = __atomic_load_n(&disk->part_tbl, __ATOMIC_CONSUME);
	piter->disk = disk;
	piter->part = nullptr;
	if (flags & DISK_ITER_REVERSE)
		piter->idx = ptbl->len - 1;
	else if (flags & (DISK_ITER_INCL_PART0 | DISK_ITER_INCL_EMPTY_PART0))
		piter->idx = 0;
	else
		piter->idx = 1;
	piter->flags = flags;
	rcu_read_unlock();
}

// Drops the reference on the previous partition before finding the next, so a returned partition
// is valid only until the following call or disk_part_iter_exit. The RCU section ends before
// returning, which lets the loop body sleep.
disk_part *disk_part_iter_next(disk_part_iter *piter)
{
	disk_put_part(piter->part);
	piter->part = nullptr;
	rcu_read_lock();
	// The table is loaded afresh on each call because it may have been replaced by a longer one;
	// the saved index carries the position across.
	disk_part_table *ptbl = __atomic_load_n(&piter->disk->part_tbl, __ATOMIC_CONSUME);
	int inc, end;
	if (piter->flags & DISK_ITER_REVERSE) {
		inc = -1;
		// The end value is exclusive. A reverse walk over a table of length 4 visits 3, 2, 1 and
		// stops at 0, or goes on through 0 when a part0 flag moves the end to -1.
		end = (piter->flags & (DISK_ITER_INCL_PART0 | DISK_ITER_INCL_EMPTY_PART0)) ? -1 : 0;
	} else {
		inc = 1;
		end = ptbl->len;
	}
	for (; piter->idx != end; piter->idx += inc) {
		// The loop tests for inequality with end, so an index already outside the current table
		// would never meet it; this check stops such a walk.
		if (piter->idx >= ptbl->len || piter->idx < 0)
			break;
		disk_part *part = __atomic_load_n(&ptbl->part[piter->idx], __ATOMIC_CONSUME);
		if (!part)
			continue;
		// Partitions with no sectors are skipped unless all empty ones are wanted, or only slot 0
		// is allowed to be empty.
		if (!part->nr_sects && !(piter->flags & DISK_ITER_INCL_EMPTY) &&
		    !(piter->flags & DISK_ITER_INCL_EMPTY_PART0 && piter->idx == 0))
			continue;
		get_device(part_to_dev(part));
		piter->part = part;
		// The break skips the loop's own step, so the index is moved here; otherwise the next call
		// would return the same partition again.
		piter->idx += inc;
		break;
	}
	rcu_read_unlock();
	return piter->part;
}

// Needed after an early exit from the loop, when a reference is still held. After a full walk part
// is already null, so the call is harmless.
void disk_part_iter_exit(disk_part_iter *piter)
{
	disk_put_part(piter->part);
	piter->part = nullptr;
}

unsigned int part_in_flight(disk_part *part) { return part->in_flight[0] + part->in_flight[1]; }

// ---- Names ----

char *disk_name(gendisk *hd, int partno, char *buf)
{
	size_t n = strlen(hd->disk_name);
	if (!partno)
		snprintf(buf, DISK_NAME_LEN, "%s", hd->disk_name);
	else if (n && isdigit(hd->disk_name[n - 1]))
		snprintf(buf, DISK_NAME_LEN, "%sp%d", hd->disk_name, partno);
	else
		snprintf(buf, DISK_NAME_LEN, "%s%d", hd->disk_name, partno);
	return buf;
}

const char *bdevname(bdev *bd, char *buf) { return disk_name(bd->bd_disk, bd->bd_part->partno, buf); }

const char *__bdevname(dev_t dev, char *buf)
{
	sprintf(buf, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}

// ---- Disk life ----

static kobject *exact_match(dev_t, int *, void *data)
{
	gendisk *p = (gendisk *)data;
	return &disk_to_dev(p)->kobj;
}

// Adapts get_disk to the map's callback form: 0 when the disk and its driver module could be
// pinned, -1 when not.
static int exact_lock(dev_t, void *data)
{
	gendisk *p = (gendisk *)data;
	return get_disk(p) ? 0 : -1;
}

static void register_disk(gendisk *disk)
{
	device *ddev = disk_to_dev(disk);
	ddev->parent = disk->driverfs_dev;
	if (kobject_set_name(&ddev->kobj, "%s", disk->disk_name))
		return;
	// Events are held back until the holders and slaves directories exist and the first open has
	// been tried, so a listener woken by the add event finds them in place.
	ddev->kobj.uevent_suppress = 1;
	if (device_add(ddev))
		return;
	disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

	if (disk_partitionable(disk) && get_capacity(disk)) {
		bdev *bd = bdget_disk(disk, 0);
		if (bd) {
			// Marks partitions as due for a rescan, then opens and closes the whole-disk device
			// once. Without capacity there is nothing to read, so the step is skipped.
			atomic_set(&bd->bd_rescan_needed, 1);
			if (!blkdev_get(bd, FMODE_READ))
				(void)blkdev_put(bd, FMODE_READ);
		}
	}
	ddev->kobj.uevent_suppress = 0;
	(void)kobject_uevent(&ddev->kobj, KOBJ_ADD);
	// The disk has been announced first, so each partition's event follows its parent's. With no
	// flags the walk starts at slot 1 and leaves out empty partitions.
	disk_part_iter piter;
	disk_part_iter_init(&piter, disk, 0);
	while (disk_part *part = disk_part_iter_next(&piter))
		(void)kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
	disk_part_iter_exit(&piter);
}

// Makes the disk reachable: number, backing device, number map, sysfs, queue, in that order. The
// disk can be opened before this returns, so the driver must have set the queue, fops, name and
// capacity beforehand.
void add_disk(gendisk *disk)
{
	WARN_ON_AT(disk->minors && !(disk->major || disk->first_minor), "block/genhd", __LINE__);
	WARN_ON_AT(!disk->minors && !(disk->flags & DISK_EXT_DEVT), "block/genhd", __LINE__);
	disk->flags |= DISK_UP;
	dev_t devt;
	int retval = blk_alloc_devt(&disk->part0, &devt);
	if (retval) {
		WARN_ON_AT(1, "block/genhd", __LINE__);
		return;
	}
	disk_to_dev(disk)->devt = devt;
	// Written back because an extended number replaces whatever the driver left in these fields;
	// for a number from the disk's own range the values stay the same.
	disk->major = (int)MAJOR(devt);
	disk->first_minor = (int)MINOR(devt);

	backing_dev_info *bdi = &disk->queue->backing_dev_info;
	if (bdi_register_dev(bdi, disk_devt(disk)))
		printk(KERN_WARNING "%s: no backing device registered\n", disk->disk_name);
	// Mapped before register_disk, which opens the device, so that the number can already be
	// resolved to this disk.
	blk_register_region(disk_devt(disk), (unsigned long)disk->minors, nullptr, exact_match, exact_lock, disk);
	register_disk(disk);
	if (blk_register_queue(disk))
		printk(KERN_WARNING "%s: no queue directory\n", disk->disk_name);
	// The link needs the backing device's own device, which may be absent when its registration
	// failed above.
	if (bdi->dev && sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi"))
		WARN_ON_AT(1, "block/genhd", __LINE__);
}

// Undoes add_disk but does not free the disk: the reference from alloc_disk stays until put_disk.
// Partitions go first, from the highest slot down and including empty ones; slot 0 is embedded in
// the disk and is only invalidated.
void del_gendisk(gendisk *disk)
{
	disk_part_iter piter;
	disk_part_iter_init(&piter, disk, DISK_ITER_INCL_EMPTY | DISK_ITER_REVERSE);
	while (disk_part *part = disk_part_iter_next(&piter)) {
		(void)invalidate_partition(disk, part->partno);
		delete_partition(disk, part->partno);
	}
	disk_part_iter_exit(&piter);

	(void)invalidate_partition(disk, 0);
	// From here get_gendisk no longer finds an extended disk number. The devt field itself keeps
	// its value, which the region removal below still uses.
	blk_free_devt(disk_to_dev(disk)->devt);
	set_capacity(disk, 0);
	disk->flags &= ~DISK_UP;

	sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
	bdi_unregister(&disk->queue->backing_dev_info);
	blk_unregister_queue(disk);
	blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);

	memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
	disk->part0.stamp = 0;

	kobject_put(disk->part0.holder_dir);
	kobject_put(disk->slave_dir);
	disk->driverfs_dev = nullptr;
	// Takes the device out of view while leaving the memory in place for holders of references;
	// disk_release runs when the last one goes.
	device_del(disk_to_dev(disk));
}

// Ordinary numbers go through bdev_map, which may cause a driver to be loaded; extended ones are
// looked up directly. The partition number is stored in *partno, and on the extended path only
// when a disk is returned.
gendisk *get_gendisk(dev_t devt, int *partno)
{
	gendisk *disk = nullptr;
	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		kobject *kobj = kobj_lookup(bdev_map, devt, partno);
		// A driver that could not make the disk on demand answers
		// with an error pointer: no disk.
		if (!IS_ERR_OR_NULL(kobj))
			disk = dev_to_disk(kobj_to_dev(kobj));
	} else {
		// Held across both the lookup and get_disk, so blk_free_devt cannot remove the entry
		// between finding the partition and pinning its disk.
		mutex_lock(&ext_devt_mutex);
		auto *part = (disk_part *)idr_find(&ext_devt_idr, (int)MINOR(devt));
		if (part && get_disk(part_to_disk(part))) {
			*partno = part->partno;
			disk = part->disk;
		}
		mutex_unlock(&ext_devt_mutex);
	}
	return disk;
}

// The partition is needed only to learn its device number, so its reference is dropped before
// returning. The result is to be released with bdput, as invalidate_partition does.
bdev *bdget_disk(gendisk *disk, int partno)
{
	bdev *bd = nullptr;
	disk_part *part = disk_get_part(disk, partno);
	if (part)
		bd = bdget(part_devt(part));
	disk_put_part(part);
	return bd;
}

// Takes two references, first on the driver module and then on the disk's kobject, undoing the
// first if the second fails. A disk without fops is refused.
kobject *get_disk(gendisk *disk)
{
	if (!disk->fops)
		return nullptr;
	module *owner = disk->fops->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	kobject *kobj = kobject_get(&disk_to_dev(disk)->kobj);
	if (!kobj) {
		module_put(owner);
		return nullptr;
	}
	return kobj;
}

// Drops the kobject reference only. A module reference taken by get_disk remains and needs its own
// module_put.
void put_disk(gendisk *disk)
{
	if (disk)
		kobject_put(&disk_to_dev(disk)->kobj);
}

static void disk_release(device *dev)
{
	gendisk *disk = dev_to_disk(dev);
	kfree(disk->random);
	// Slot 0 of the table points into the disk, so only the table itself is handed to RCU. Its
	// callback touches nothing but the table, which is why the disk can be freed straight away.
	disk_replace_part_tbl(disk, nullptr);
	kfree(disk);
}

static void media_change_notify_thread(work_struct *work)
{
	gendisk *gd = container_of(work, gendisk, async_notify);
	char event[] = "MEDIA_CHANGE=1";
	char *envp[] = {event, nullptr};
	(void)kobject_uevent_env(&disk_to_dev(gd)->kobj, KOBJ_CHANGE, envp);
	// Whoever queues this work must already hold a reference on driverfs_dev for it to drop.
	put_device(gd->driverfs_dev);
}

gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

gendisk *alloc_disk_node(int minors, int node_id)
{
	auto *disk = (gendisk *)kzalloc(sizeof(gendisk), GFP_KERNEL);
	if (!disk)
		return nullptr;
	disk->node_id = node_id;
	// Every disk gets a table with room for slot 0 before anyone can see it, which the iterators
	// rely on. The device is not initialised yet, so plain kfree is enough on failure; after
	// device_initialize the disk must be released through put_disk.
	if (disk_expand_part_tbl(disk, 0)) {
		kfree(disk);
		return nullptr;
	}
	disk->part_tbl->part[0] = &disk->part0;
	disk->part0.disk = disk;
	disk->minors = minors;
	rand_initialize_disk(disk);
	device *ddev = disk_to_dev(disk);
	ddev->class_ = &block_class;
	ddev->type = &disk_type;
	device_initialize(ddev);
	INIT_WORK(&disk->async_notify, media_change_notify_thread);
	return disk;
}

// ---- Read-only flags and invalidation ----

static void set_disk_ro_uevent(gendisk *gd, int ro)
{
	char event_ro[] = "DISK_RO=1";
	char event_rw[] = "DISK_RO=0";
	char *envp[] = {ro ? event_ro : event_rw, nullptr};
	(void)kobject_uevent_env(&disk_to_dev(gd)->kobj, KOBJ_CHANGE, envp);
}

void set_device_ro(bdev *bd, int flag) { bd->bd_part->policy = flag; }

// The change event goes out only when the whole-disk flag differs, so repeating the same value
// stays quiet. The walk begins at slot 1, which is why part0 is set separately; empty partitions
// are included so they carry the flag if they later gain sectors.
void set_disk_ro(gendisk *disk, int flag)
{
	if (disk->part0.policy != flag) {
		set_disk_ro_uevent(disk, flag);
		disk->part0.policy = flag;
	}
	disk_part_iter piter;
	disk_part_iter_init(&piter, disk, DISK_ITER_INCL_EMPTY);
	while (disk_part *part = disk_part_iter_next(&piter))
		part->policy = flag;
	disk_part_iter_exit(&piter);
}

int bdev_read_only(bdev *bd)
{
	if (!bd)
		return 0;
	return bd->bd_part->policy;
}

// Dirty data is written out before the cached state is dropped. A partition without a block device
// gives 0, the same as success, and the sync result is ignored.
int invalidate_partition(gendisk *disk, int partno)
{
	int res = 0;
	bdev *bd = bdget_disk(disk, partno);
	if (bd) {
		(void)fsync_bdev(bd);
		res = __invalidate_device(bd);
		bdput(bd);
	}
	return res;
}

void disk_stack_limits(gendisk *disk, bdev *bd, sector_t offset)
{
	blkdev_queue *t = disk->queue;
	char top[DISK_NAME_LEN], bottom[DISK_NAME_LEN];
	// The offset arrives in bytes and is passed on in 512-byte sectors, so 4096 becomes 8.
	// Misalignment is only logged; the caller gets no result.
	if (bdev_stack_limits(&t->limits, bd, offset / 512) < 0) {
		disk_name(disk, 0, top);
		bdevname(bd, bottom);
		printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
	}
}

// Returns 0 when no disk or partition matches.
dev_t blk_lookup_devt(const char *name, int partno)
{
	dev_t devt = 0;
	class_dev_iter iter;
	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while (device *dev = class_dev_iter_next(&iter)) {
		gendisk *disk = dev_to_disk(dev);
		if (strcmp(dev_name(dev), name))
			continue;
		// Within the disk's own range the number is computed without checking that the partition
		// exists: a disk at minor 16 with minors 16 gives 19 for partition 3. Extended numbers
		// follow no such pattern, so they need a real partition.
		if (partno < disk->minors) {
			devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + partno);
			break;
		}
		disk_part *part = disk_get_part(disk, partno);
		if (part) {
			devt = part_devt(part);
			disk_put_part(part);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}

void printk_all_partitions(void)
{
	class_dev_iter iter;
	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while (device *dev = class_dev_iter_next(&iter)) {
		gendisk *disk = dev_to_disk(dev);
		if (get_capacity(disk) == 0 || (disk->flags & DISK_SUPPRESS_PARTITION_INFO))
			continue;
		disk_part_iter piter;
		disk_part_iter_init(&piter, disk, DISK_ITER_INCL_PART0);
		while (disk_part *part = disk_part_iter_next(&piter)) {
			bool is_part0 = part == &disk->part0;
			char name_buf[DISK_NAME_LEN], devt_buf[16];
			dev_t devt = part_devt(part);
			// Both forms fill nine columns: 8:1 prints as "0801" padded with spaces, and 259:1 as
			// "103:00001".
			if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
				char t[8];
				snprintf(t, sizeof(t), "%02x%02x", MAJOR(devt), MINOR(devt));
				snprintf(devt_buf, sizeof(devt_buf), "%-9s", t);
			} else {
				snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", MAJOR(devt), MINOR(devt));
			}
			printk("%s%s %10llu %s", is_part0 ? "" : "  ", devt_buf,
			       (unsigned long long)part->nr_sects >> 1, disk_name(disk, part->partno, name_buf));
			if (is_part0) {
				if (disk->driverfs_dev && disk->driverfs_dev->driver)
					printk(" driver: %s\n", disk->driverfs_dev->driver->name);
				else
					printk(" (driver?)\n");
			} else {
				printk("\n");
			}
		}
		disk_part_iter_exit(&piter);
	}
	class_dev_iter_exit(&iter);
}

// ---- Attributes ----

static ssize_t disk_range_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}
static ssize_t disk_ext_range_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}
static ssize_t disk_removable_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & DISK_REMOVABLE) ? 1 : 0);
}
static ssize_t disk_ro_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
static ssize_t disk_capability_show(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}
static ssize_t disk_alignment_offset_show(device *dev, device_attribute *, char *buf)
{
	gendisk *disk = dev_to_disk(dev);
	// A misaligned device reports -1 in place of an offset.
	if (disk->queue->limits.misaligned)
		return sprintf(buf, "%d\n", -1);
	return sprintf(buf, "%d\n", (int)disk->queue->limits.alignment_offset);
}

static device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, nullptr);
static device_attribute dev_attr_ext_range = __ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static device_attribute dev_attr_removable = __ATTR(removable, 0444, disk_removable_show, nullptr);
static device_attribute dev_attr_ro = __ATTR(ro, 0444, disk_ro_show, nullptr);
static device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
static device_attribute dev_attr_alignment_offset = __ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static device_attribute dev_attr_capability = __ATTR(capability, 0444, disk_capability_show, nullptr);
static device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
static device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);

static attribute *disk_attrs[] = {
	&dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr,
	&dev_attr_ro.attr, &dev_attr_size.attr, &dev_attr_alignment_offset.attr,
	&dev_attr_capability.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr, nullptr,
};
// With no group name, the attributes appear directly in the disk's directory and not in a
// subdirectory.
static attribute_group disk_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = disk_attrs};
static const attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

// Lets the driver choose the node name and mode; null means it has no preference.
static char *block_devnode(device *dev, umode_t *mode)
{
	gendisk *disk = dev_to_disk(dev);
	if (disk->devnode)
		return disk->devnode(disk, mode);
	return nullptr;
}

constinit class_ block_class = {.name = "block"};
constinit const device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.devnode = block_devnode,
	.release = disk_release,
};

// ---- procfs ----

static void *disk_seqf_start(seq_file *seqf, loff_t *pos)
{
	auto *iter = (class_dev_iter *)kmalloc(sizeof(class_dev_iter), GFP_KERNEL);
	if (!iter)
		return ERR_PTR(-ENOMEM);
	seqf->private_ = iter;
	class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
	loff_t skip = *pos;
	device *dev;
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return nullptr;
	} while (skip--);
	return dev_to_disk(dev);
}

static void *disk_seqf_next(seq_file *seqf, void *, loff_t *pos)
{
	device *dev = class_dev_iter_next((class_dev_iter *)seqf->private_);
	++*pos;
	return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(seq_file *seqf, void *)
{
	auto *iter = (class_dev_iter *)seqf->private_;
	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		// Cleared so that a later stop following a failed allocation in start does not free the
		// old iterator again.
		seqf->private_ = nullptr;
	}
}

static void *show_partition_start(seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);
	// The heading is printed only at position 0, so a listing resumed by a later read does not
	// repeat it. It is also absent when there are no disks.
	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

static int show_partition(seq_file *seqf, void *v)
{
	gendisk *sgp = (gendisk *)v;
	char buf[DISK_NAME_LEN];
	// Leaves out disks with no capacity, and removable ones that cannot have partitions.
	if (!get_capacity(sgp) || (!disk_partitionable(sgp) && (sgp->flags & DISK_REMOVABLE)))
		return 0;
	if (sgp->flags & DISK_SUPPRESS_PARTITION_INFO)
		return 0;
	disk_part_iter piter;
	disk_part_iter_init(&piter, sgp, DISK_ITER_INCL_PART0);
	while (disk_part *part = disk_part_iter_next(&piter))
		seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
			   (unsigned long long)part->nr_sects >> 1, disk_name(sgp, part->partno, buf));
	disk_part_iter_exit(&piter);
	return 0;
}

static const seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

static int diskstats_show(seq_file *seqf, void *v)
{
	gendisk *gp = (gendisk *)v;
	char buf[DISK_NAME_LEN];
	disk_part_iter piter;
	// The whole-disk row appears even with zero capacity, while empty partitions are left out.
	disk_part_iter_init(&piter, gp, DISK_ITER_INCL_EMPTY_PART0);
	while (disk_part *hd = disk_part_iter_next(&piter)) {
		// Brings the time counters up to the present before they are read; without it, time since
		// the last update would be missing from the row.
		part_round_stats(0, hd);
		const disk_stats &s = hd->dkstats;
		seq_printf(seqf, "%4d %7d %s %lu %lu %llu %u %lu %lu %llu %u %u %u %u\n", MAJOR(part_devt(hd)),
			   MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf), s.ios[0], s.merges[0],
			   (unsigned long long)s.sectors[0], jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1],
			   (unsigned long long)s.sectors[1], jiffies_to_msecs(s.ticks[1]), part_in_flight(hd),
			   jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
	}
	disk_part_iter_exit(&piter);
	return 0;
}

static const seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

static int partitions_open(inode *, file *file) { return seq_open(file, &partitions_op); }
static int diskstats_open(inode *, file *file) { return seq_open(file, &diskstats_op); }

static constinit const file_operations proc_partitions_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = partitions_open,
	.release = seq_release,
};
static constinit const file_operations proc_diskstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = diskstats_open,
	.release = seq_release,
};

static int proc_genhd_init(void)
{
	proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
	proc_create("partitions", 0, nullptr, &proc_partitions_operations);
	return 0;
}
module_init(proc_genhd_init);

// ---- Start-up ----

static kobject *base_probe(dev_t devt, int *, void *)
{
	// A positive result means the loader ran but failed, so the wider alias is tried: for 8:0,
	// "block-major-8-0" and then "block-major-8". Null is returned either way, since a loaded
	// driver has to register its own range for the number to resolve.
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		(void)request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

extern kobject *sysfs_dev_block_kobj;

static int genhd_device_init(void)
{
	block_class.dev_kobj = sysfs_dev_block_kobj;
	int error = class_register(&block_class);
	if (error)
		return error;
	// The map must exist before any driver calls blk_register_region, hence the early initcall
	// level. base_probe answers for numbers that no driver has claimed.
	bdev_map = kobj_map_init(base_probe, &block_class_lock);
	if (register_blkdev(BLOCK_EXT_MAJOR, "blkext") < 0)
		printk(KERN_WARNING "genhd: cannot register blkext\n");
	return 0;
}
subsys_initcall(genhd_device_init);

} // extern "C"
