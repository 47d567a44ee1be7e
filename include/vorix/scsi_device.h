#pragma once
// SCSI devices and targets: one per (host, channel, id, lun) found by the scan.
#include "vorix/blkdev.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/scsi.h"
#include "vorix/scsi_host.h"	/* the host lock its fields name */
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct Scsi_Host;
struct scsi_cmnd;

enum scsi_event_type {
	SDEV_EVT_MEDIA_CHANGE = 1,
};
// One event on a device's event_list.
struct scsi_event {
	scsi_event_type evt_type;
	list_head node;
};

enum scsi_device_state {
	SDEV_CREATED = 1,
	SDEV_RUNNING,
	SDEV_CANCEL,
	SDEV_DEL,
	SDEV_QUIESCE,
	SDEV_OFFLINE,
	SDEV_BLOCK,
	SDEV_CREATED_BLOCK,
};

enum scsi_target_state {
	STARGET_CREATED = 1,
	STARGET_RUNNING,
	STARGET_DEL,
};

struct scsi_target;
// Names, for the analysis alone, the lock of the host a target hangs
// under: the target reaches its host only through the device tree
// (dev_to_shost of its parent), a walk no contract can spell, so its
// fields under that lock are reached through the scsi_target_* accessors
// below, which require the host's lock. Never called.
spinlock_t *scsi_target_host_lock(const scsi_target *starget);

struct scsi_target {
	device dev;			/* "target%d:%d:%d", added with its first unit */
	list_head siblings __guarded_by(scsi_target_host_lock(this));	/* on the host's targets */
	unsigned int channel;
	unsigned int id;
	int reap_ref __guarded_by(scsi_target_host_lock(this));	/* scans and units using it */
	unsigned int single_lun : 1;	/* one unit at a time */
	// Of a single_lun target: the unit sending.
	struct scsi_device *active_device __guarded_by(scsi_target_host_lock(this));
	unsigned int pdt_1f_for_no_lun : 1;	/* device type 0x1f alone means no unit */
	// To RUNNING under scsi_sysfs_mutex by its first unit's add, while the
	// scan's reap_ref keeps the reap off; to DEL by the reap that drops the
	// last reference, under the host lock, which the lookup reads it under.
	scsi_target_state state;
	unsigned int can_queue;		/* 0: no limit */
	unsigned int target_busy __guarded_by(scsi_target_host_lock(this));	/* its commands with the driver */
	unsigned int blocked_count __guarded_by(scsi_target_host_lock(this));	/* target back-off */
	unsigned int blocked_reset_value;	/* set by scsi_alloc_target */
	char scsi_level;
	work_item reap_work;		/* the sysfs removal, in process context */
	void *hostdata;			/* the host driver's */
};

// A target's host-lock fields, for a caller holding the lock of shost, the
// target's host: the contract is checked where they are used, the fields
// themselves only through these.
static inline int &scsi_target_reap_ref(const Scsi_Host *shost, scsi_target *starget)
	__requires(shost->host_lock) __no_lock_analysis
{
	return starget->reap_ref;
}
static inline list_head *scsi_target_siblings(const Scsi_Host *shost, scsi_target *starget)
	__requires(shost->host_lock) __no_lock_analysis
{
	return &starget->siblings;
}
static inline scsi_device *&scsi_target_active(const Scsi_Host *shost, scsi_target *starget)
	__requires(shost->host_lock) __no_lock_analysis
{
	return starget->active_device;
}
static inline unsigned int &scsi_target_busy(const Scsi_Host *shost, scsi_target *starget)
	__requires(shost->host_lock) __no_lock_analysis
{
	return starget->target_busy;
}
static inline unsigned int &scsi_target_blocked(const Scsi_Host *shost, scsi_target *starget)
	__requires(shost->host_lock) __no_lock_analysis
{
	return starget->blocked_count;
}

// Without the lock: whether a single_lun target has a unit sending, to skip
// running a queue that would only find it taken; scsi_target_host_ready
// asks again under the lock.
static inline bool scsi_target_active_hint(const scsi_target *starget) __no_lock_analysis
{
	return READ_ONCE(starget->active_device) != nullptr;
}

struct scsi_device {
	// host, sdev_target, the address, the INQUIRY data and the device-list
	// flags: set by the scan before the device is on its host's list.
	Scsi_Host *host;
	list_head siblings __guarded_by(host->host_lock);	/* on the host's devices */
	scsi_target *sdev_target;
	unsigned int id, lun, channel;
	unsigned int device_busy __guarded_by(host->host_lock);	/* commands with the driver */
	spinlock_t list_lock;
	list_head cmd_list __guarded_by(list_lock);	/* its commands */
	list_head starved_entry __guarded_by(host->host_lock);	/* on the host's starved_devices */
	list_head event_list __guarded_by(list_lock);
	work_item event_work;		/* scsi_evt_thread */
	unsigned long supported_events;	/* bit per event type; the host driver's slave_configure */
	// The device's back-off: set on a refusal (under the host lock),
	// counted down by the request function (under the queue lock) and
	// cleared by a completion (under neither); the two locks never nest, so
	// each change is one atomic step of the scsi_device_blocked helpers.
	unsigned int device_blocked;
	unsigned int blocked_reset_value;	/* set by the scan */
	// The depth and its tag bits: set together under the queue lock once
	// there is one, read unlocked by sysfs, sg and the queue's sizing; the
	// bits are alone in their word so that no other writer rewrites them.
	unsigned int queue_depth;
	unsigned int simple_tags : 1;		/* tagged queuing in use */
	unsigned int ordered_tags : 1;		/* ordered tags in use as well */
	// A word each: the scan's, then the host driver's sysfs store; the
	// queue's own limits are what the commands obey.
	unsigned int max_sectors;
	char type;
	char scsi_level;
	u8 inquiry_len;
	u8 *inquiry;			/* the INQUIRY answer, inquiry_len bytes */
	const char *vendor;		/* into inquiry, 8 bytes */
	const char *model;		/* 16 bytes */
	const char *rev;		/* 4 bytes */
	unsigned int removable : 1;
	unsigned int no_upper_driver : 1;
	unsigned int retry_hardware_error : 1;
	unsigned int tagged_supported : 1;
	u32 preset_flags;		/* device-list flags a host driver sets before the scan */
	u32 sdev_bflags;		/* the device-list flags found by the scan */
	// Changed after the scan by writers that share no lock (completions,
	// ioctls, sysfs stores, the disk driver): a byte each, never bits of a
	// shared word, so that one writer's store cannot undo another's. Each
	// is a lone flag whose stale look the next command meets again.
	bool changed;			/* media changed; taken by scsi_media_change_take */
	bool locked;			/* door locked */
	bool lockable;
	bool allow_restart;
	bool use_rw10;			/* READ/WRITE(6) not understood */
	bool use_ms10;			/* MODE SENSE(10) before MODE SENSE(6) */
	bool manage_start_stop;
	bool is_visible;		/* in sysfs: set and cleared under scsi_sysfs.cc's mutex */
	// A reset the host saw: the unit attention it brings is retried once.
	bool expect_unit_attention __guarded_by(host->host_lock);
	bool reset_seen __guarded_by(host->host_lock);
	// QUEUE FULL reports: the depth they gave, how often in a row, and when
	// (jiffies/16) the last came. Kept by scsi_track_queue_full, which a
	// host driver calls from its completions of this device, one at a time.
	unsigned int last_queue_full_depth;
	unsigned int last_queue_full_count;
	unsigned long last_queue_full_time;
	// What upper drivers must know of the device (the disk driver's
	// choices): set by the scan and the host driver's slave_configure.
	unsigned int write_allowed : 1;
	unsigned int last_sectors_buggy : 1;
	unsigned int no_auto_start : 1;
	unsigned int power_condition_start : 1;
	unsigned int capacity_is_count : 1;	/* READ CAPACITY gives a count, not the last block */
	unsigned int capacity_may_be_count : 1;
	unsigned int skip_all_pages : 1;
	unsigned int all_pages_192 : 1;
	unsigned int skip_cache_page : 1;
	// Bytes; 512 until the disk driver reads it. A word, stored whole by
	// the disk driver's revalidation; each command reads it once.
	unsigned int logical_block_size;
	// Block requests for upper drivers, or null: made by the scan, dropped
	// at the device's release.
	struct blkdev_queue *request_queue;
	unsigned int queue_inflight __guarded_by(request_queue->queue_lock);	/* its commands with the host */
	// Checked and moved in one step under the host lock (scsi_device_set_state).
	scsi_device_state sdev_state __guarded_by(host->host_lock);
	unsigned int timeout;		/* default command time-out, jiffies; set by the scan */
	unsigned long iorequest_cnt;	/* statistics, counted unlocked */
	unsigned long iodone_cnt;
	unsigned long ioerr_cnt;
	void *hostdata;			/* the host driver's */
	union {
		device bus_device;	/* on the bus "scsi" */
		device sdev_gendev;
	};
	union {
		device class_device;	/* class "scsi_device" */
		device sdev_dev;
	};
	int refs __guarded_by(host->host_lock);
};
#define to_scsi_device(d) container_of(d, scsi_device, sdev_gendev)

// Tells the analysis that the caller holds the device's host lock, or its
// queue's lock, where it reached that lock other than through the device
// (a host's list, the port lock a host shares, a request's queue): an alias
// the analysis cannot follow. Generates no code.
static inline void scsi_host_lock_held(scsi_device *sdev) __asserts_held(sdev->host->host_lock) { (void)sdev; }
static inline void scsi_queue_lock_held(scsi_device *sdev) __asserts_held(sdev->request_queue->queue_lock)
{
	(void)sdev;
}

// A reference on a device found on its host's list, under the host lock.
static inline void scsi_device_ref_locked(Scsi_Host *shost, scsi_device *sdev) __requires(shost->host_lock)
{
	scsi_host_lock_held(sdev);
	sdev->refs++;
}

// Without the lock: the commands with the driver, for a quiesce that polls
// them down to none and for the proc listing; the commands with the host,
// for a stacking driver's busy test, which asks again.
static inline unsigned int scsi_device_busy_snapshot(const scsi_device *sdev) __no_lock_analysis
{
	return READ_ONCE(sdev->device_busy);
}
static inline unsigned int scsi_queue_inflight_hint(const scsi_device *sdev) __no_lock_analysis
{
	return READ_ONCE(sdev->queue_inflight);
}

// The device's back-off (see device_blocked): a refusal starts it, a
// completion ends it, and each pass of the request function with nothing
// outstanding takes one step off what is left at that moment.
static inline unsigned int scsi_device_blocked(const scsi_device *sdev)
{
	return __atomic_load_n(&sdev->device_blocked, __ATOMIC_RELAXED);
}
static inline void scsi_device_backoff_start(scsi_device *sdev)
{
	__atomic_store_n(&sdev->device_blocked, sdev->blocked_reset_value, __ATOMIC_RELAXED);
}
static inline void scsi_device_backoff_end(scsi_device *sdev)
{
	__atomic_store_n(&sdev->device_blocked, 0u, __ATOMIC_RELAXED);
}
// One step down; the count left (0 also when a completion ended it meanwhile).
static inline unsigned int scsi_device_backoff_step(scsi_device *sdev)
{
	unsigned int v = scsi_device_blocked(sdev);
	while (v && !__atomic_compare_exchange_n(&sdev->device_blocked, &v, v - 1, false, __ATOMIC_RELAXED,
						 __ATOMIC_RELAXED)) {
	}
	return v ? v - 1 : 0;
}

// A media change noted by a completion or an ioctl, taken once: the
// exchange keeps one that lands between the look and the clear.
static inline bool scsi_media_change_take(scsi_device *sdev)
{
	return __atomic_exchange_n(&sdev->changed, false, __ATOMIC_RELAXED);
}

// The state without the host lock, for the queue path (which holds the
// queue lock, never taken with the host lock), sysfs and the upper drivers:
// a change it races with kills or requeues what it let through.
static inline scsi_device_state scsi_device_state_hint(const scsi_device *sdev) __no_lock_analysis
{
	return READ_ONCE(sdev->sdev_state);
}

static inline bool scsi_device_online(const scsi_device *sdev)
{
	scsi_device_state state = scsi_device_state_hint(sdev);
	return state != SDEV_OFFLINE && state != SDEV_DEL;
}

// An upper driver (disks, CD-ROMs) bound on the bus "scsi" through its probe.
struct scsi_driver {
	device_driver gendrv;
	void (*rescan)(device *dev);
	int (*done)(scsi_cmnd *cmd);
};
#define to_scsi_driver(d) container_of(d, scsi_driver, gendrv)

// A class interface called for every device added or removed (sg).
struct scsi_interface {
	list_head node;
	int (*add_dev)(scsi_device *sdev);
	void (*remove_dev)(scsi_device *sdev);
};

struct request;
__BEGIN_C
extern bus_type scsi_bus_type;
[[nodiscard]] int scsi_device_set_state(scsi_device *sdev, scsi_device_state state) __requires(sdev->host->host_lock);
[[nodiscard]] int scsi_device_get(scsi_device *sdev);
void scsi_device_put(scsi_device *sdev);
[[nodiscard]] int scsi_register_driver(device_driver *drv);
[[nodiscard]] int scsi_register_interface(scsi_interface *intf);
void scsi_unregister_interface(scsi_interface *intf);
// Every device of every host, in order of addition: fn's nonzero answer stops the walk.
int scsi_for_each_device(void *data, int (*fn)(scsi_device *sdev, void *data));
void scsi_remove_device(scsi_device *sdev);
void scsi_rescan_device(device *dev);
// A copy of a page of vital product data (kfree it), or none.
u8 *scsi_get_vpd_page(scsi_device *sdev, u8 page);
// Removal with the host's scan_mutex already held.
void __scsi_remove_device(scsi_device *sdev);
// Adds the unit at an address (probing it): it with a reference taken
// (scsi_device_put), or an error pointer.
scsi_device *__scsi_add_device(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
#define SCAN_WILD_CARD (~0u)
// The same without the reference: 0 or the errno.
[[nodiscard]] int scsi_add_device(Scsi_Host *shost, unsigned int channel, unsigned int target, unsigned int lun);
// Scans one target under a host (lun may be SCAN_WILD_CARD).
void scsi_scan_target(device *parent, unsigned int channel, unsigned int id, unsigned int lun, int rescan);
// Removes every unit of the host; the scan mutex is held.
void scsi_forget_host(Scsi_Host *shost);
// A unit at the host's own id for commands to the adapter, or none;
// scsi_free_host_dev removes it.
scsi_device *scsi_get_host_dev(Scsi_Host *shost);
void scsi_free_host_dev(scsi_device *sdev);
// The unit at an address with a reference taken (scsi_device_put), or none.
scsi_device *scsi_device_lookup(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
// The same under the host lock the caller holds, without a reference.
scsi_device *__scsi_device_lookup(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun);
scsi_device *__scsi_device_lookup_by_target(scsi_target *starget, unsigned int lun);
scsi_device *scsi_device_lookup_by_target(scsi_target *starget, unsigned int lun);
// The next live device after prev (the first for none), with a reference;
// prev's is dropped.
scsi_device *__scsi_iterate_devices(Scsi_Host *shost, scsi_device *prev);
#define shost_for_each_device(sdev, shost) \
	for ((sdev) = __scsi_iterate_devices((shost), nullptr); (sdev); (sdev) = __scsi_iterate_devices((shost), (sdev)))
void __starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *sdev, void *data));
void starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *sdev, void *data));
const char *scsi_device_state_name(scsi_device_state state);
bool scsi_is_target_device(const device *dev);
bool scsi_is_sdev_device(const device *dev);
// Removes every unit of a target, or of every target below dev.
void scsi_remove_target(device *dev);
// A new unit's device objects, and the unit on its host's list.
void scsi_sysfs_device_initialize(scsi_device *sdev);
// The target at (channel, id) under parent's host, found or made, with a
// reap reference; none when it cannot be made. scsi_target_reap drops
// that reference and removes a target no unit uses any more.
scsi_target *scsi_alloc_target(device *parent, unsigned int channel, unsigned int id);
void scsi_target_reap(scsi_target *starget);
// A blocked device's queue stands still until it is unblocked: 0 or -EINVAL.
[[nodiscard]] int scsi_internal_device_block(scsi_device *sdev);
int scsi_internal_device_unblock(scsi_device *sdev);
// Every device of a target, or of every target below dev.
void scsi_target_block(device *dev);
void scsi_target_unblock(device *dev);
// Process context: waits until the host has given back every command.
[[nodiscard]] int scsi_device_quiesce(scsi_device *sdev);
void scsi_device_resume(scsi_device *sdev);
// Every unit of the target.
void scsi_target_quiesce(scsi_target *starget);
void scsi_target_resume(scsi_target *starget);
// The prepare answer for a request given the device's state.
int scsi_prep_state_check(scsi_device *sdev, request *req);
// tagged: 0, MSG_SIMPLE_TAG or MSG_ORDERED_TAG; a depth of 0 or less changes nothing.
void scsi_adjust_queue_depth(scsi_device *sdev, int tagged, int tags);
// A TASK SET FULL at depth: 0 when nothing changes, the new depth, or -1
// when the device loses its tags.
int scsi_track_queue_full(scsi_device *sdev, int depth);
// Scans what the address selects (SCAN_WILD_CARD for any): 0 or -EINVAL.
[[nodiscard]] int scsi_scan_host_selected(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun,
					  int rescan);
// LUN numbers and their 8-byte wire form (REPORT LUNS).
unsigned int scsilun_to_int(const u8 *lun);
void int_to_scsilun(unsigned int lun, u8 *out);
int scsi_complete_async_scans(void);

// The device's request queue (drivers/scsi/scsi_queue.cc): file-system
// requests built by the bound driver's prepare function, pass-through ones
// by the midlayer.
struct request;
blkdev_queue *scsi_alloc_queue(scsi_device *sdev);
// A queue with the host's limits and the given request function.
blkdev_queue *__scsi_alloc_queue(Scsi_Host *shost, void (*request_fn)(blkdev_queue *q));
u64 scsi_calculate_bounce_limit(Scsi_Host *shost);
int scsi_lld_busy(blkdev_queue *q);
void scsi_free_queue(scsi_device *sdev);
// Events reported to user space as "change" uevents of the device; any context.
scsi_event *sdev_evt_alloc(scsi_event_type type, gfp_t gfp);
void sdev_evt_send(scsi_device *sdev, scsi_event *evt);
void sdev_evt_send_simple(scsi_device *sdev, scsi_event_type type, gfp_t gfp);
void scsi_evt_thread(work_item *work);
// A command came back from the driver: the busy counts drop.
void scsi_device_unbusy(scsi_device *sdev);
void scsi_run_queue(blkdev_queue *q);
int scsi_prep_fn(blkdev_queue *q, request *rq) __requires(q->queue_lock);
[[nodiscard]] int scsi_setup_fs_cmnd(scsi_device *sdev, request *rq);
scsi_cmnd *scsi_get_cmd_from_req(scsi_device *sdev, request *rq);
// The prepare answer; on a deferral the command is given back.
[[nodiscard]] int scsi_init_io(scsi_cmnd *cmd, gfp_t gfp);
void scsi_release_buffers(scsi_cmnd *cmd);
[[nodiscard]] int scsi_setup_blk_pc_cmnd(scsi_device *sdev, request *rq);
// Ends a prepare: releases the command of a killed request, marks a ready one.
int scsi_prep_return(blkdev_queue *q, request *rq, int ret) __requires(q->queue_lock);
__END_C

#include "vorix/ref_owner.h"
using sdev_ref = ref_owner<scsi_device, scsi_device_put>;
