#pragma once
// The device mapper's internal structures, shared by the core, the table
// code and the control interface (targets see vorix/device-mapper.h).
#include "vorix/atomic.h"
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/device-mapper.h"
#include "vorix/dm_calc.h"
#include "vorix/genhd.h"
#include "vorix/mempool.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct dm_md_mempools {
	mempool_t *io_pool;
	mempool_t *tio_pool;
	bio_set *bs;
};

struct dm_dev_internal {
	list_head list;
	atomic_t count;
	struct dm_dev dm_dev;
};

struct dm_table {
	mapped_device *md;
	atomic_t holders;
	unsigned type;
	dm_index ix;
	unsigned int num_targets;
	unsigned int num_allocated;
	u64 *highs;
	dm_target *targets;
	u64 *upper;		/* the index levels above highs */
	unsigned mode;
	list_head devices;
	void (*event_fn)(void *);
	void *event_context;
	dm_md_mempools *mempools;
};

// Bits of mapped_device::flags.
enum {
	DMF_BLOCK_IO_FOR_SUSPEND = 0,
	DMF_SUSPENDED = 1,
	DMF_FROZEN = 2,
	DMF_FREEING = 3,
	DMF_DELETING = 4,
	DMF_NOFLUSH_SUSPENDING = 5,
	DMF_QUEUE_IO_TO_THREAD = 6,
};

// The queue, disk, name, block device, work queue and saved request
// function are set by alloc_dev before the device is published and stay
// until it is freed.
struct mapped_device {
	// Read-held by bio submission, write-held by a bio's deferral and the
	// worker draining it, so the two agree on DMF_QUEUE_IO_TO_THREAD and
	// the list: it orders them and covers no field.
	rw_semaphore io_lock;
	mutex suspend_lock;
	rwlock_t map_lock;
	atomic_t holders;
	atomic_t open_count;
	unsigned long flags;	// DMF_* bits, changed by atomic bit steps
	// The queue, disk, name, wq, bdev, saved_make_request_fn and kobj are
	// set by alloc_dev before it enters the device in the minor table,
	// where every other path finds it, and fixed until it is freed.
	blkdev_queue *queue;
	unsigned type __guarded_by(type_lock);
	mutex type_lock;
	gendisk *disk;
	char name[16];
	// The control interface's name cell: set under its dm_hash_cells_mutex
	// and _hash_lock, and read under either (dm-ioctl.cc).
	void *interface_ptr;
	atomic_t pending[2];
	wait_queue_head_t wait;
	work_item work;
	bio *deferred_head __guarded_by(deferred_lock);
	bio *deferred_tail __guarded_by(deferred_lock);
	spinlock_t deferred_lock;
	int barrier_error __guarded_by(barrier_error_lock);	// the flush in progress's outcome
	spinlock_t barrier_error_lock;
	workqueue *wq;
	dm_table *map __guarded_by(map_lock);
	// Taken from the first table under suspend_lock before it goes live,
	// then fixed until the device is freed: the I/O paths read them unlocked.
	mempool_t *io_pool;
	mempool_t *tio_pool;
	bio_set *bs;
	atomic_t event_nr;
	wait_queue_head_t eventq;
	atomic_t uevent_seq;
	list_head uevent_list __guarded_by(uevent_lock);
	spinlock_t uevent_lock;
	super_block *frozen_sb __guarded_by(suspend_lock);
	struct bdev *bdev;
	// Copied in and out whole under geometry_lock, so a get racing a set
	// or a swap's reset answers one geometry, never a mix.
	hd_geometry geometry __guarded_by(geometry_lock);
	spinlock_t geometry_lock;
	make_request_fn_t *saved_make_request_fn;
	kobject kobj;
	// The flush worker's: the bio it sends, and the one flush request in
	// progress, which the request function hands it before queueing it.
	bio barrier_bio;
	work_item barrier_work;
	request *flush_request;
};

// The flush outcome for the worker running the flush, which resets it
// before its clones start and reads it after it waited for them all: no
// completion stores it (under barrier_error_lock) meanwhile.
static inline int &dm_barrier_error_unshared(mapped_device *md) __no_lock_analysis { return md->barrier_error; }

// One per parent request of a request-based device; the clone lives in it.
struct dm_rq_target_io {
	mapped_device *md;
	dm_target *ti;
	request *orig;
	int error;
	bool killed;			/* failed before the target mapped it */
	map_info info;
	request clone;
};

// One per bio of a clone.
struct dm_rq_clone_bio_info {
	bio *orig;
	dm_rq_target_io *tio;
};

__BEGIN_C
// Tables (dm-table.cc).
[[nodiscard]] int dm_table_create(dm_table **result, unsigned mode, unsigned num_targets, mapped_device *md);
[[nodiscard]] int dm_table_add_target(dm_table *t, const char *type, sector_t start, sector_t len, char *params);
[[nodiscard]] int dm_table_set_type(dm_table *t);
[[nodiscard]] int dm_table_complete(dm_table *t);
[[nodiscard]] int dm_table_alloc_md_mempools(dm_table *t);
void dm_table_free_md_mempools(dm_table *t);
dm_md_mempools *dm_table_get_md_mempools(dm_table *t);
void dm_table_destroy(dm_table *t);
void dm_table_get(dm_table *t);
void dm_table_put(dm_table *t);
sector_t dm_table_get_size(dm_table *t);
dm_target *dm_table_get_target(dm_table *t, unsigned int index);
unsigned int dm_table_get_num_targets(dm_table *t);
list_head *dm_table_get_devices(dm_table *t);
unsigned dm_table_get_type(dm_table *t);
bool dm_table_request_based(dm_table *t);
dm_target *dm_table_find_target(dm_table *t, sector_t sector);
[[nodiscard]] int dm_calculate_queue_limits(dm_table *t, queue_limits *limits);
void dm_table_set_restrictions(blkdev_queue *q, const queue_limits *limits);
void dm_table_set_queue_type(dm_table *t, blkdev_queue *q);
void dm_table_presuspend_targets(dm_table *t);
void dm_table_postsuspend_targets(dm_table *t);
[[nodiscard]] int dm_table_resume_targets(dm_table *t);
int dm_table_any_congested(dm_table *t, int bdi_bits);
int dm_table_any_busy_target(dm_table *t);
void dm_table_unplug_all(dm_table *t);
void dm_table_event_callback(dm_table *t, void (*fn)(void *), void *context);
[[nodiscard]] int dm_split_args(int *argc, char ***argvp, char *input);

// Registry (dm-target.cc).
target_type *dm_get_target_type(const char *name);
void dm_put_target_type(target_type *t);
int dm_target_iterate(void (*iter_func)(target_type *tt, void *param), void *param);
[[nodiscard]] int dm_target_init(void);
void dm_target_exit(void);

// Core (dm.cc).
[[nodiscard]] int dm_create(int minor, mapped_device **result);
void dm_get(mapped_device *md);
void dm_put(mapped_device *md);
mapped_device *dm_get_md(dev_t dev);
void dm_destroy(mapped_device *md);
void dm_destroy_nowait(mapped_device *md);
int dm_lock_for_deletion(mapped_device *md);
int dm_open_count(mapped_device *md);
int dm_deleting_md(mapped_device *md);
dm_table *dm_swap_table(mapped_device *md, dm_table *t);
dm_table *dm_get_live_table(mapped_device *md);
unsigned dm_set_md_type(mapped_device *md, dm_table *t) __requires(md->type_lock);
unsigned dm_get_md_type(mapped_device *md) __requires(md->type_lock);
void dm_lock_md_type(mapped_device *md) __acquires(md->type_lock);
void dm_unlock_md_type(mapped_device *md) __releases(md->type_lock);
[[nodiscard]] int dm_suspend(mapped_device *md, unsigned suspend_flags);
[[nodiscard]] int dm_resume(mapped_device *md);
int dm_suspended_md(mapped_device *md);
u32 dm_get_event_nr(mapped_device *md);
int dm_wait_event(mapped_device *md, int event_nr);
int dm_kobject_uevent(mapped_device *md, int action, unsigned cookie);
gendisk *dm_disk(mapped_device *md);
void *dm_get_mdptr(mapped_device *md);
void dm_set_mdptr(mapped_device *md, void *ptr);
int dm_get_geometry(mapped_device *md, hd_geometry *geo);
int dm_set_geometry(mapped_device *md, hd_geometry *geo);
dm_md_mempools *dm_alloc_md_mempools(unsigned type);
kobject *dm_kobject(mapped_device *md);
// A holder reference, or none for a device being freed or deleted.
mapped_device *dm_get_from_kobject(kobject *kobj);
[[nodiscard]] int dm_sysfs_init(mapped_device *md);
void dm_sysfs_exit(mapped_device *md);
void dm_free_md_mempools(dm_md_mempools *pools);

// Request-based path (dm-rq.cc): queue hooks and the flush worker.
void dm_request_fn(blkdev_queue *q);
int dm_prep_fn(blkdev_queue *q, request *rq);
void dm_softirq_done(request *rq);
int dm_lld_busy(blkdev_queue *q);
void dm_rq_prepare_flush(blkdev_queue *q, request *rq);
void dm_rq_barrier_work(work_item *work);
bool dm_rq_is_flush_request(const request *rq);
static inline bool dm_request_based(mapped_device *md) { return blk_queue_flag(md->queue, QUEUE_FLAG_STACKABLE); }

// Control interface (dm-ioctl.cc).
[[nodiscard]] int dm_interface_init(void);
void dm_interface_exit(void);
int dm_copy_name_and_uuid(mapped_device *md, char *name, char *uuid);

// Targets built in.
[[nodiscard]] int dm_linear_init(void);
void dm_linear_exit(void);
[[nodiscard]] int dm_stripe_init(void);
void dm_stripe_exit(void);
[[nodiscard]] int dm_snapshot_init(void);
void dm_snapshot_exit(void);
__END_C
