// A partition deleted while a sector lookup that found it in its slot
// has yet to cache it: the cache must not keep it past its release.
#include "vorix/blkdev.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/rcupdate.h"

KTEST_THREADED(partition_deleted_under_a_lookup_leaves_the_lookup_cache)
{
	bdev *whole = open_by_devnum(MKDEV(1, 8), FMODE_READ);
	KEXPECT(!IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	gendisk *disk = whole->bd_disk;
	kref *disk_ref = &disk_to_dev(disk)->kobj.kref;
	int disk_refs = atomic_read(&disk_ref->refcount);
	int old_flags = disk->flags;
	// Partitions beyond the disk's one minor take extended numbers.
	disk->flags |= DISK_EXT_DEVT;
	mutex_lock(&whole->bd_mutex);
	disk_part *p1 = add_partition(disk, 1, 0, 64, 0);
	KEXPECT(!IS_ERR(p1));
	if (!IS_ERR(p1)) {
		// Watch the record's last reference without freeing it, so that
		// the cache can be compared with it once it is let go.
		get_device(part_to_dev(p1));
		delete_partition(disk, 1);
		// The lookup read slot 1 before the delete cleared it and caches
		// the partition only now, after the delete cleared the cache.
		disk_part_table *ptbl = disk->part_tbl;
		__atomic_store_n(&ptbl->last_lookup, p1, __ATOMIC_RELEASE);
		mutex_unlock(&whole->bd_mutex);
		rcu_barrier();
		rcu_barrier();
		rcu_barrier();
		disk_part *cached = __atomic_load_n(&disk->part_tbl->last_lookup, __ATOMIC_ACQUIRE);
		KEXPECT(cached != p1);
		// Out of the old code's dangling cache before the record goes.
		if (cached == p1)
			__atomic_store_n(&disk->part_tbl->last_lookup, nullptr, __ATOMIC_RELEASE);
		KEXPECT(p1->nr_sects == 0);
		// Every reference but ours let go: the record's, and the disk's.
		KEXPECT(atomic_read(&part_to_dev(p1)->kobj.kref.refcount) == 1);
		KEXPECT(atomic_read(&disk_ref->refcount) == disk_refs);
		put_device(part_to_dev(p1));
	} else {
		mutex_unlock(&whole->bd_mutex);
	}
	disk->flags = old_flags;
	KEXPECT(blkdev_put(whole, FMODE_READ) == 0);
}
