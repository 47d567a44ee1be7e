#pragma once
// Disks, partitions and block devices: the disk table and its majors
// (block/genhd.cc), partitions and the partition-table scan
// (block/partitions/), and the openable devices over them (fs/blockio/block_dev.cc).
#include "vorix/bio.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct blkdev_queue;
struct inode;
struct gendisk;
struct super_block;
struct module;
struct hd_geometry;
struct page;
struct file;
struct dentry;
struct file_operations;
struct address_space_operations;

#define DISK_MAX_PARTS 256
#define DISK_NAME_LEN 32
#define BLOCK_EXT_MAJOR 259

#define DISK_REMOVABLE 0x01
#define DISK_UP 0x10
#define DISK_SUPPRESS_PARTITION_INFO 0x20
#define DISK_EXT_DEVT 0x40
#define DISK_NATIVE_CAPACITY 0x80

#define PART_FLAG_RAID 1
#define PART_FLAG_WHOLEDISK 2

// One set of counters per partition: the adds of completions are atomic,
// the rest is updated under the queue lock.
struct disk_stats {
	unsigned long sectors[2];	/* 0 read, 1 write */
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

struct disk_part {
	sector_t start_sect;
	sector_t nr_sects;
	sector_t alignment_offset;
	device __dev;
	kobject *holder_dir;
	int policy;			/* read-only flag */
	int partno;
	unsigned long stamp;
	unsigned int in_flight[2];
	disk_stats dkstats;
	struct rcu_head rcu_head;
	gendisk *disk;
};

struct disk_part_table {
	struct rcu_head rcu_head;
	int len;
	disk_part *last_lookup;
	disk_part *part[];
};

struct bdev;

struct bdev_operations {
	int (*open)(bdev *bd, unsigned mode);
	int (*release)(gendisk *disk, unsigned mode);
	int (*locked_ioctl)(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg);
	int (*ioctl)(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg);
	int (*compat_ioctl)(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg);
	int (*media_changed)(gendisk *disk);
	u64 (*set_capacity)(gendisk *disk, u64 capacity);
	int (*revalidate_disk)(gendisk *disk);
	int (*getgeo)(bdev *bd, hd_geometry *geo);
	module *owner;
};

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(gendisk *disk, umode_t *mode);
	disk_part_table *part_tbl;
	disk_part part0;
	const bdev_operations *fops;
	blkdev_queue *queue;
	void *private_data;
	int flags;
	device *driverfs_dev;
	kobject *slave_dir;
	void *random;
	int sync_io;			/* RAID I/O counter */
	work_struct async_notify;
	int node_id;
};

// Partition 0 when the disk has no table yet.
static inline disk_part *disk_part0(gendisk *disk) { return &disk->part0; }
static inline device *disk_to_dev(gendisk *disk) { return &disk->part0.__dev; }
static inline device *part_to_dev(disk_part *part) { return &part->__dev; }
static inline disk_part *dev_to_part(device *dev) { return container_of(dev, disk_part, __dev); }
static inline gendisk *dev_to_disk(device *dev) { return dev_to_part(dev)->disk; }
static inline dev_t disk_devt(gendisk *disk) { return disk_to_dev(disk)->devt; }
static inline dev_t part_devt(disk_part *part) { return part_to_dev(part)->devt; }
static inline sector_t get_capacity(const gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline gendisk *part_to_disk(disk_part *part) { return part ? part->disk : nullptr; }
static inline int disk_max_parts(gendisk *disk)
{
	return (disk->flags & DISK_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
static inline bool disk_partitionable(gendisk *disk) { return disk_max_parts(disk) > 1; }
static inline int get_disk_ro(gendisk *disk) { return disk->part0.policy; }

// The partition holding the sector, or the whole disk's partition 0;
// the caller holds the RCU read lock.
static inline disk_part *disk_map_sector_rcu(gendisk *disk, sector_t sector)
{
	disk_part_table *ptbl = __atomic_load_n(&disk->part_tbl, __ATOMIC_CONSUME);
	if (!ptbl)
		return &disk->part0;
	disk_part *part = __atomic_load_n(&ptbl->last_lookup, __ATOMIC_CONSUME);
	if (part && part->start_sect <= sector && sector < part->start_sect + part->nr_sects)
		return part;
	for (int i = 1; i < ptbl->len; i++) {
		part = __atomic_load_n(&ptbl->part[i], __ATOMIC_CONSUME);
		if (part && part->start_sect <= sector && sector < part->start_sect + part->nr_sects) {
			__atomic_store_n(&ptbl->last_lookup, part, __ATOMIC_RELEASE);
			return part;
		}
	}
	return &disk->part0;
}

struct disk_part_iter {
	gendisk *disk;
	disk_part *part;
	int idx;
	unsigned int flags;
};
#define DISK_ITER_REVERSE 1
#define DISK_ITER_INCL_EMPTY 2
#define DISK_ITER_INCL_PART0 4
#define DISK_ITER_INCL_EMPTY_PART0 8

struct bdev_holder;

// Device-node inodes, the list of all devices and exclusive claims.
__BEGIN_C
extern spinlock_t bdev_lock;
__END_C

struct bdev {
	dev_t bd_dev;	/* with bd_inode: set when the inode is made */
	inode *bd_inode;
	super_block *bd_super;	/* the file system mounted on it, set and cleared by mount and unmount */
	int bd_open_count __guarded_by(bd_mutex);
	struct mutex bd_mutex;
	list_head bd_device_inodes __guarded_by(bdev_lock);
	void *bd_holder __guarded_by(bdev_lock);
	int bd_holder_count __guarded_by(bdev_lock);
	list_head bd_holder_links __guarded_by(bd_mutex);
	// bd_whole, bd_part and bd_disk: set by the first open and cleared by
	// the last close under bd_mutex; fixed while it is open, when the
	// others read them.
	bdev *bd_whole;
	unsigned bd_block_size;	/* changed by set_blocksize for its opener, which syncs and kills the cache */
	disk_part *bd_part;
	unsigned bd_part_open_count __guarded_by(bd_mutex);
	// Set where the media or size changes, by paths that cannot take
	// bd_mutex (an open holding it may be waiting on them); tested by the
	// whole-disk open and cleared by the rescan, both under bd_mutex.
	atomic_t bd_rescan_needed;
	gendisk *bd_disk;
	list_head bd_all_link __guarded_by(bdev_lock);	/* on all_bdevs */
	u64 bd_owner_data;
	int bd_freeze_count __guarded_by(bd_fsfreeze_mutex);
	struct mutex bd_fsfreeze_mutex;
};

// The claim without bdev_lock, to ask whether holder has it: only the
// holder's own release takes a claim away, so that answer cannot go stale.
static inline bool bd_held_by(const bdev *bd, const void *holder) __no_lock_analysis
{
	return READ_ONCE(bd->bd_holder) == holder;
}
// The freezes without bd_fsfreeze_mutex, for a loop whose thaw rechecks.
static inline int bd_freeze_count_hint(const bdev *bd) __no_lock_analysis { return READ_ONCE(bd->bd_freeze_count); }

// The handle read_dev_sector fills: the page holding the sector.
struct Sector {
	page *v;
};

struct parsed_partitions {
	char name[DISK_NAME_LEN];
	struct {
		sector_t from;
		sector_t size;
		int flags;
	} parts[DISK_MAX_PARTS];
	int next;
	int limit;
};

__BEGIN_C
extern class_ block_class;
extern const device_type part_type;
extern const device_type disk_type;

// Majors and number ranges.
[[nodiscard]] int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blk_register_region(dev_t devt, unsigned long range, module *owner, kobject *(*probe)(dev_t, int *, void *),
			 int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
void blkdev_show(struct seq_file *f, int offset);

// Disk life.
gendisk *alloc_disk(int minors);
gendisk *alloc_disk_node(int minors, int node_id);
void add_disk(gendisk *disk);
void del_gendisk(gendisk *disk);
kobject *get_disk(gendisk *disk);
void put_disk(gendisk *disk);
gendisk *get_gendisk(dev_t dev, int *partno);
[[nodiscard]] int blk_alloc_devt(disk_part *part, dev_t *devt);
void blk_free_devt(dev_t devt);
[[nodiscard]] int disk_expand_part_tbl(gendisk *disk, int target);

// Lookups.
disk_part *disk_get_part(gendisk *disk, int partno);
static inline void disk_put_part(disk_part *part)
{
	if (part)
		put_device(part_to_dev(part));
}
void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned int flags);
disk_part *disk_part_iter_next(disk_part_iter *piter);
void disk_part_iter_exit(disk_part_iter *piter);
bdev *bdget_disk(gendisk *disk, int partno);
dev_t blk_lookup_devt(const char *name, int partno);
int invalidate_partition(gendisk *disk, int partno);
void set_disk_ro(gendisk *disk, int flag);
void set_device_ro(bdev *bd, int flag);
int bdev_read_only(bdev *bd);
char *disk_name(gendisk *hd, int partno, char *buf);
const char *bdevname(bdev *bd, char *buf);
const char *__bdevname(dev_t dev, char *buf);
void disk_stack_limits(gendisk *disk, bdev *bd, sector_t offset);
void printk_all_partitions(void);
unsigned int part_in_flight(disk_part *part);

// Partitions.
[[nodiscard]] int rescan_partitions(gendisk *disk, bdev *bd) __requires(bd->bd_mutex);
disk_part *add_partition(gendisk *disk, int partno, sector_t start, sector_t len, int flags);
// Records a partition of the RAID auto-detect type for md's auto-run.
void md_autodetect_dev(dev_t dev);
void delete_partition(gendisk *disk, int partno);
unsigned char *read_dev_sector(bdev *bd, sector_t n, Sector *p);
void put_dev_sector(Sector p);
int msdos_partition(parsed_partitions *state, bdev *bd);
unsigned bdev_logical_block_size(bdev *bd);
ssize_t part_size_show(device *dev, device_attribute *attr, char *buf);
ssize_t part_stat_show(device *dev, device_attribute *attr, char *buf);
ssize_t part_inflight_show(device *dev, device_attribute *attr, char *buf);

// Block devices (fs/blockio/block_dev.cc).
extern super_block *blockdev_superblock;
extern const file_operations def_blk_fops;
extern const address_space_operations def_blk_aops;
bdev *I_BDEV(inode *inode);
bdev *bdget(dev_t dev);
bdev *bdgrab(bdev *bd);
void bdput(bdev *bd);
bdev *bd_acquire(inode *inode);
void bd_forget(inode *inode);
bdev *lookup_bdev(const char *path);
long nr_blockdev_pages(void);
[[nodiscard]] int blkdev_get(bdev *bd, unsigned mode);
int blkdev_put(bdev *bd, unsigned mode);
bdev *open_by_devnum(dev_t dev, unsigned mode);
bdev *open_bdev_exclusive(const char *path, unsigned mode, void *holder);
void close_bdev_exclusive(bdev *bd, unsigned mode);
[[nodiscard]] int bd_claim(bdev *bd, void *holder);
void bd_release(bdev *bd);
// A claim by a stacking disk, shown as /sys/block/<disk>/slaves/<dev> and
// <dev>/holders/<disk>.
[[nodiscard]] int bd_claim_by_disk(bdev *bd, void *holder, gendisk *disk);
void bd_release_from_disk(bdev *bd, gendisk *disk);
void bd_set_size(bdev *bd, loff_t size);
[[nodiscard]] int set_blocksize(bdev *bd, int size);
int sb_set_blocksize(super_block *sb, int size);
int sb_min_blocksize(super_block *sb, int size);
[[nodiscard]] int __sync_blockdev(bdev *bd, int wait);
[[nodiscard]] int sync_blockdev(bdev *bd);
void sync_all_bdevs(int wait);
[[nodiscard]] int fsync_bdev(bdev *bd);
void invalidate_bdev(bdev *bd);
int __invalidate_device(bdev *bd);
void check_disk_size_change(gendisk *disk, bdev *bd);
int revalidate_disk(gendisk *disk);
int check_disk_change(bdev *bd);
[[nodiscard]] int ioctl_by_bdev(bdev *bd, unsigned cmd, unsigned long arg);
super_block *freeze_bdev(bdev *bd);
int thaw_bdev(bdev *bd, super_block *sb);
[[nodiscard]] int file_fsync(file *filp, dentry *dentry, int datasync);
void emergency_thaw_all(void);

// Block ioctls (block/ioctl.cc).
[[nodiscard]] int blkdev_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg);
[[nodiscard]] int __blkdev_driver_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg);
[[nodiscard]] long compat_blkdev_ioctl(file *file, unsigned cmd, unsigned long arg);
__END_C
