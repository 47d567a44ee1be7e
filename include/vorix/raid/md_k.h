#pragma once
// In-memory records of md arrays and their members, shared by the md core,
// the superblock formats, the personalities and the bitmap.
#include "vorix/atomic.h"
#include "vorix/bio.h"
#include "vorix/bitops.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/raid/md_p.h"
#include "vorix/spinlock_types.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"
#include "vorix/types.h"

struct bdev;
struct gendisk;
struct blkdev_queue;
struct seq_file;
struct page;
struct file;
struct bitmap;
struct mddev;
struct task_struct;
struct module;

// A service thread of an array: the body runs on every wake-up or timeout.
struct md_thread {
	void (*run)(mddev *md);
	mddev *md;
	wait_queue_head_t wqueue;
	unsigned long flags;	// bit THREAD_WAKEUP: a wake-up is pending
	long timeout;		// jiffies, MAX_SCHEDULE_TIMEOUT for none
	task_struct *tsk;
};
#define THREAD_WAKEUP 0

// Recovery flag bits (mddev::recovery).
enum {
	MD_RECOVERY_RUNNING = 0,
	MD_RECOVERY_SYNC = 1,
	MD_RECOVERY_RECOVER = 2,
	MD_RECOVERY_INTR = 3,
	MD_RECOVERY_DONE = 4,
	MD_RECOVERY_NEEDED = 5,
	MD_RECOVERY_REQUESTED = 6,
	MD_RECOVERY_CHECK = 7,
	MD_RECOVERY_RESHAPE = 8,
	MD_RECOVERY_FROZEN = 9,
};

#define MD_MAJOR 9
#define BDEVNAME_SIZE 32
#define MaxSector (~(sector_t)0)
#define MD_LEVEL_NONE (-1000000)
#define MD_LEVEL_MULTIPATH (-4)

// Member flag bits (rdev::flags).
enum {
	Faulty = 0,
	In_sync = 1,
	WriteMostly = 2,
	BarriersNotsupp = 3,
	AllReserved = 4,
	AutoDetected = 5,
	Blocked = 6,
	StateChanged = 7,
};

// One member device of an array.
struct rdev {
	list_head same_set;	// in mddev::disks
	sector_t sectors;	// usable data sectors
	mddev *md;		// owning array, null while unbound
	bdev *bd;
	page *sb_page;
	int sb_loaded;		// 0 unread, 1 image to write, 2 image unchanged
	u64 sb_events;
	sector_t sb_start;
	int sb_size;
	sector_t data_offset;
	int preferred_minor;
	int desc_nr;
	unsigned long flags;
	int raid_disk;
	int saved_raid_disk;
	sector_t recovery_offset;
	atomic_t nr_pending;
	atomic_t read_errors;
	atomic_t corrected_errors;
	unsigned logical_block_size; // 0 when the device does not say
	sector_t last_events;	// foreign-I/O snapshot for idleness
	wait_queue_head_t blocked_wait;	// writers waiting for Blocked to clear
	gendisk *holder_disk;	// the array's disk while it holds the device
	// "dev-<name>" under the array; its release frees the record.
	kobject kobj;
	// The directory goes from a work item: its own attributes' writers
	// and readers waiting for the array's lock hold it while they run.
	work_item del_work;
};

// Change flags (mddev::flags).
enum {
	MD_CHANGE_DEVS = 0,
	MD_CHANGE_CLEAN = 1,
	MD_CHANGE_PENDING = 2,
};

// Every array, in mddev::all_mddevs (md.cc).
extern spinlock_t all_mddevs_lock;

// One array. Fields are grouped as the array's concerns are; the locks and
// service threads belong to the core and live beside these.
struct mddev {
	// Set before the array is listed (unit, md_minor) or once its disk is
	// made (name, gd, queue, under disks_mutex), before anyone reaches it.
	dev_t unit;
	int md_minor;
	const char *name;	// disk name for messages, "mdX" when absent
	// Members join and leave under reconfig_mutex, by RCU list steps, and
	// leave a grace period before they are freed: the threads and I/O
	// paths walk it without the lock.
	list_head disks;
	// MD_CHANGE_* bits, changed by atomic bit steps; the ones that must
	// agree with in_sync change under write_lock too.
	unsigned long flags;
	int major_version __guarded_by(reconfig_mutex);
	int minor_version __guarded_by(reconfig_mutex);
	int patch_version __guarded_by(reconfig_mutex);
	int persistent __guarded_by(reconfig_mutex);
	int external __guarded_by(reconfig_mutex);
	int level __guarded_by(reconfig_mutex);
	int layout __guarded_by(reconfig_mutex);
	char clevel[16] __guarded_by(reconfig_mutex);
	int raid_disks __guarded_by(reconfig_mutex);
	int max_disks __guarded_by(reconfig_mutex);
	int chunk_sectors __guarded_by(reconfig_mutex);
	int new_level __guarded_by(reconfig_mutex);
	int new_layout __guarded_by(reconfig_mutex);
	int new_chunk_sectors __guarded_by(reconfig_mutex);
	int delta_disks __guarded_by(reconfig_mutex);
	sector_t reshape_position __guarded_by(reconfig_mutex);
	u32 ctime __guarded_by(reconfig_mutex);
	u32 utime __guarded_by(reconfig_mutex);
	u64 events __guarded_by(reconfig_mutex);
	u8 uuid[16] __guarded_by(reconfig_mutex);
	sector_t dev_sectors __guarded_by(reconfig_mutex);
	sector_t array_sectors __guarded_by(reconfig_mutex);
	sector_t recovery_cp __guarded_by(reconfig_mutex); // where a resync resumes; MaxSector when clean
	sector_t resync_max_sectors __guarded_by(reconfig_mutex);
	// The resync's position: the resync thread alone writes these while it
	// runs (raid1's sync_request and the bitmap's run in it); the start and
	// the stop reset them under reconfig_mutex with no thread running.
	// Reports and other arrays' threads read snapshots (md_curr_resync_snapshot).
	sector_t curr_resync;	// 1 and 2 while waiting for another array's resync
	sector_t curr_resync_completed;
	int in_sync __guarded_by(write_lock);	// marked clean
	int degraded;		// the personality's, under its own lock (raid1: device_lock)
	const struct md_personality *pers __guarded_by(reconfig_mutex); // the running personality or none
	// I/O held back at md_make_request's gate (counts as congested): set
	// and cleared by the stop; the gate reads it inside an RCU read
	// section, so the stop's grace period sees every request counted in
	// active_io that got past it.
	int suspended __guarded_by(reconfig_mutex);
	atomic_t active_io;	// requests inside the personality's make_request
	int ro __guarded_by(reconfig_mutex); // 1 read-only, 2 until the first write
	// Attached and removed under reconfig_mutex, before the run or with the
	// personality quiesced, and published to the bitmap daemon under
	// bitmap_mutex: the I/O paths, which that quiescing waits out, read it
	// without a lock.
	bitmap *bm;
	file *bitmap_file __guarded_by(reconfig_mutex);
	long bitmap_offset __guarded_by(reconfig_mutex);
	long default_bitmap_offset __guarded_by(reconfig_mutex);
	// Superblock writing.
	spinlock_t write_lock;
	atomic_t pending_writes;
	wait_queue_head_t sb_wait;
	bio *biolist __guarded_by(write_lock); // writes to reissue without a barrier
	// Set at the run under reconfig_mutex; cleared by a completion whose
	// member refused a barrier: a flag that only falls while the array runs.
	int barriers_work;
	// Service and resync.
	// The personality's management thread; set and cleared under write_lock too.
	md_thread *thread __guarded_by(reconfig_mutex);
	unsigned long recovery;	// MD_RECOVERY_* bits, changed by atomic bit steps
	atomic_t recovery_active;
	wait_queue_head_t recovery_wait;
	struct mutex bitmap_mutex;
	// Life and configuration (the core's).
	list_head all_mddevs __guarded_by(all_mddevs_lock);
	atomic_t active;
	int openers __guarded_by(open_mutex);
	// UNTIL_IOCTL or UNTIL_STOP. Changed only by holders of a reference
	// (the creator, an ioctl's or attribute's caller, the stop), and read
	// under all_mddevs_lock by the put that drops the last one, after them.
	int hold_active;
	gendisk *gd;
	blkdev_queue *queue;
	// The personality's configuration: its run sets it and its stop clears
	// it under reconfig_mutex, with no request inside (the stop's gate);
	// raid1's congestion hook reads it under RCU, which its stop waits out.
	void *priv;
	struct mutex open_mutex;
	struct mutex reconfig_mutex;
	atomic_t writes_pending;
	// 0 off, 1 may mark clean, 2 mark clean now. Marking clean reads it
	// under write_lock; a write's start and end, the quiet timer and the
	// thread's signal set it without: each value stands for a hint the
	// next management pass checks again under the lock.
	int safemode __guarded_by(write_lock);
	unsigned long safemode_delay __guarded_by(reconfig_mutex);	// jiffies; 0 never marks clean
	timer_list safemode_timer;
	// Set and cleared under write_lock too, for the write path's wake-up.
	md_thread *sync_thread __guarded_by(reconfig_mutex);
	// Set by the personality's error path (raid1: its last copy failing),
	// cleared when the management pass adds a spare: a flag it reads again.
	int recovery_disabled;
	int ok_start_degraded __guarded_by(reconfig_mutex);
	// The range user space asks a requested resync to cover (sync_min,
	// sync_max); the resync thread reads it through md_resync_range_sync.
	sector_t resync_min __guarded_by(reconfig_mutex);
	sector_t resync_max __guarded_by(reconfig_mutex);
	// The resync's own as its position is (above): the speed marks, and the
	// mismatch count it resets before its first window (raid1d counts the
	// windows' mismatches). Reports read them unlocked, at worst mixing two
	// neighbouring marks in one figure.
	sector_t resync_mismatches;
	unsigned long resync_mark;
	sector_t resync_mark_cnt;
	sector_t curr_mark_cnt;
	// Media change for the block layer, which reads and clears it under its
	// own device lock, taking none of ours: a flag set by the run and the
	// stop (md_changed_set), read and cleared with single accesses.
	int changed;
	kobject kobj;		// "md" under the disk's directory
	int kobj_added;		// set by md_alloc under disks_mutex, cleared by the deletion
	// "array_state", held from md_alloc to the record's release, for the
	// safe-mode timer, which may not look names up.
	sysfs_dirent *sysfs_state;
	work_item del_work;	// the deletion after the last reference
	// The resync attributes are shown: added by the run under
	// reconfig_mutex, removed by the stop or by the deletion after the last
	// reference.
	int sync_group_added;
	int sync_speed_min __guarded_by(reconfig_mutex); // KiB/s; 0 follows the system value
	int sync_speed_max __guarded_by(reconfig_mutex);
	int parallel_resync __guarded_by(reconfig_mutex); // sync_force_parallel
	sector_t suspend_lo __guarded_by(reconfig_mutex);
	sector_t suspend_hi __guarded_by(reconfig_mutex);
	int external_size __guarded_by(reconfig_mutex);	// array_sectors was set from user space
	char metadata_type[17] __guarded_by(reconfig_mutex); // name of external metadata
};
// Whether the array is marked clean, for reports and for tests that look
// again under write_lock before they act.
static inline int md_in_sync_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->in_sync); }
// Whether user space keeps the metadata, for the error path and the
// management pass's first look, which looks again under the lock: set
// while the array is configured, before it runs.
static inline int md_external_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->external); }
// The slot count for an I/O path, which bounds it by the personality's
// own count too: a stale one ends the walk early or at that bound.
static inline int md_raid_disks_io(const mddev *md) __no_lock_analysis { return READ_ONCE(md->raid_disks); }
// The quiet time a write's end arms the timer with: a change reaches the
// next write's end.
static inline unsigned long md_safemode_delay_hint(const mddev *md) __no_lock_analysis
{
	return READ_ONCE(md->safemode_delay);
}
// The personality for the array's I/O, its error path and its threads,
// which run only while it is set (it is cleared after the threads stop
// and the last opener left), and for a member's unbinding, whose callers
// hold the lock under the member's name.
static inline const md_personality *md_pers_running(const mddev *md) __no_lock_analysis { return READ_ONCE(md->pers); }
// Whether the array is read-only, for the I/O paths, the resync's start
// and the management pass's first look, which looks again under the lock.
static inline int md_ro_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->ro); }
// The first write to an array read-only until then makes it writable
// without the lock: only 2 becomes 0, so a state set under the lock
// meanwhile stands. Whether it changed.
static inline bool md_ro_first_write(mddev *md) __no_lock_analysis { return cmpxchg(&md->ro, 2, 0) == 2; }
// Whether the array is open, for a quick refusal to stop it: the stop
// looks again under open_mutex.
static inline int md_openers_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->openers); }
// The resync thread for the write path's wake-up, which does not take
// reconfig_mutex: the stop clears the pointer under write_lock before it
// frees the thread, so the thread outlives the lock's hold.
static inline md_thread *md_sync_thread_wakeable(const mddev *md) __requires(md->write_lock) __no_lock_analysis
{
	return md->sync_thread;
}
// The event count for the bitmap, which runs under no array lock: the
// superblock's write moves it and writes the bitmap's after, and the
// cleared mark, which only follows it up, leaves more bits set when stale.
static inline u64 md_events_bitmap(const mddev *md) __no_lock_analysis { return READ_ONCE(md->events); }
// The member data size for the resync thread and the bitmap's writes: a
// resize is refused while either exists.
static inline sector_t md_dev_sectors_sync(const mddev *md) __no_lock_analysis { return md->dev_sectors; }
// The safe-mode state outside write_lock (see mddev::safemode).
static inline int md_safemode_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->safemode); }
static inline void md_safemode_hint_set(mddev *md, int v) __no_lock_analysis { WRITE_ONCE(md->safemode, v); }
// A write's start: "may mark clean" falls back to off, and only that, so
// an immediate safe mode set meanwhile stands.
static inline void md_safemode_write_started(mddev *md) __no_lock_analysis { (void)cmpxchg(&md->safemode, 1, 0); }
// The personality's count of missing members, which it keeps under its own
// lock (raid1: device_lock): the core reads it once, and a member that
// fails meanwhile also fails the writes and wakes the management pass.
static inline int md_degraded(const mddev *md) __no_lock_analysis { return READ_ONCE(md->degraded); }
// The position of the array's resync, for reports and for other arrays'
// resync threads, which take none of its locks (see mddev::curr_resync).
static inline sector_t md_curr_resync_snapshot(const mddev *md) { return READ_ONCE(md->curr_resync); }
static inline sector_t md_resync_completed_snapshot(const mddev *md) { return READ_ONCE(md->curr_resync_completed); }
// Whether the resync may run beside others on the same disks, for the
// waiting resync thread: the store wakes it and it looks again.
static inline int md_parallel_resync_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->parallel_resync); }
static inline void md_changed_set(mddev *md, int v) { WRITE_ONCE(md->changed, v); }
// Where a resync resumes, for the resync thread, the management pass's
// first look and raid1's reads: set under the lock before the thread
// starts and by the thread itself as it ends (md_recovery_cp_record); a
// read seeing a stale one takes the first in-sync mirror, not the nearest.
static inline sector_t md_recovery_cp_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->recovery_cp); }
// The resync thread's checkpoint as it ends: the lock's holders that act
// on it (the superblock's write, the next start) do so after the
// management pass reaps the thread.
static inline void md_recovery_cp_record(mddev *md, sector_t v) __no_lock_analysis { WRITE_ONCE(md->recovery_cp, v); }
// The resync's end sector: a resize is refused while a resync runs.
static inline sector_t md_resync_max_sectors_sync(const mddev *md) __no_lock_analysis { return md->resync_max_sectors; }
// The requested range for the resync thread: sync_min is refused while a
// resync runs; a sync_max raise wakes recovery_wait and the thread looks
// again, and a lowering below where it runs is refused.
static inline sector_t md_resync_min_sync(const mddev *md) __no_lock_analysis { return md->resync_min; }
static inline sector_t md_resync_max_sync(const mddev *md) __no_lock_analysis { return READ_ONCE(md->resync_max); }
// The thread lifts the limit as a finished run ends: a limit stored
// meanwhile was for that run.
static inline void md_resync_max_lift(mddev *md) __no_lock_analysis { WRITE_ONCE(md->resync_max, MaxSector); }
// Whether the gate holds I/O back, for the gate, a write's start and
// congestion, none of which take reconfig_mutex (see mddev::suspended).
static inline int md_suspended_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->suspended); }
// The management thread for the personality's own paths: its threads,
// its I/O past the barrier, its members' failures and the superblock
// writes, all of which its stop waits out before it frees the thread.
static inline md_thread *md_thread_running(const mddev *md) __no_lock_analysis { return READ_ONCE(md->thread); }
// The management thread for a wake-up that may outlive the personality:
// the stop clears the pointer under write_lock before it frees the thread.
static inline md_thread *md_thread_wakeable(const mddev *md) __requires(md->write_lock) __no_lock_analysis
{
	return md->thread;
}
// The creation time for the put dropping the last reference, as for the
// slot count (md_raid_disks_unheld).
static inline u32 md_ctime_unheld(const mddev *md) __no_lock_analysis { return md->ctime; }
// The format for the state printout, which walks every array under the
// list's lock alone: a stale one misreads one printout's superblocks.
static inline int md_major_version_hint(const mddev *md) __no_lock_analysis { return READ_ONCE(md->major_version); }
// The slot count once the array's last reference is gone: whoever
// changes it holds one (an opener, an attribute's handler).
static inline int md_raid_disks_unheld(const mddev *md) __no_lock_analysis { return md->raid_disks; }

#define UNTIL_IOCTL 1
#define UNTIL_STOP 2

// One RAID level driver.
struct md_personality {
	const char *name;
	int level;
	list_head list;
	module *owner;
	int (*make_request)(blkdev_queue *q, bio *b);
	int (*run)(mddev *md);
	int (*stop)(mddev *md);
	void (*status)(seq_file *seq, mddev *md);
	void (*error_handler)(mddev *md, rdev *rd);
	int (*hot_add_disk)(mddev *md, rdev *rd);
	int (*hot_remove_disk)(mddev *md, int number);
	int (*spare_active)(mddev *md);
	sector_t (*sync_request)(mddev *md, sector_t sector_nr, int *skipped, int go_faster);
	int (*resize)(mddev *md, sector_t sectors);
	sector_t (*size)(mddev *md, sector_t sectors, int raid_disks);
	int (*check_reshape)(mddev *md);
	int (*start_reshape)(mddev *md);
	void (*finish_reshape)(mddev *md);
	void (*quiesce)(mddev *md, int state);
	void *(*takeover)(mddev *md);
};

#define rdev_for_each(rd, md) list_for_each_entry(rd, &(md)->disks, same_set)

static inline const char *mdname(const mddev *md) { return md->name ? md->name : "mdX"; }

// Superblock formats, indexed by the array's major metadata version.
struct super_type {
	const char *name;
	module *owner;
	// 1: freshest so far, 0: valid and not fresher than refdev, -errno.
	int (*load_super)(rdev *rd, rdev *refdev, int minor_version);
	// Under md->reconfig_mutex; sync_super under md->write_lock too.
	int (*validate_super)(mddev *md, rdev *rd);
	void (*sync_super)(mddev *md, rdev *rd);
	// The new usable size in sectors, 0 when the change is not possible.
	sector_t (*rdev_size_change)(rdev *rd, sector_t num_sectors);
};

__BEGIN_C
extern const super_type super_types[2];

// Checksums as stored: the 0.90 one unfolded, and its 16-bit fold used to
// compare; the version 1 one over header and role table.
u32 md_sb90_csum(const mdp_super *sb);
u32 md_csum_fold(u32 csum);
u32 md_sb1_csum(const mdp_superblock_1 *sb);
// Where each format keeps its superblock on a device of the given size;
// MaxSector when the device is too small to hold one.
sector_t md_sb90_start(sector_t dev_sectors);
sector_t md_sb1_start(sector_t dev_sectors, int minor_version);
u64 md_event(const mdp_super *sb);

// Synchronous one-page transfer; 1 when it completed without error.
int sync_page_io(bdev *bd, sector_t sector, int size, page *pg, int rw);
void md_super_write(mddev *md, rdev *rd, sector_t sector, int size, page *pg);
void md_super_wait(mddev *md);
sector_t md_rdev_dev_sectors(rdev *rd);
const char *md_rdev_name(rdev *rd, char *buf);
void md_error(mddev *md, rdev *rd);
void md_wakeup_thread(md_thread *thread);
md_thread *md_register_thread(void (*run)(mddev *md), mddev *md, const char *name) __requires(md->reconfig_mutex);
void md_unregister_thread(md_thread *thread);
// Publishes a newly started resync thread, and stops and frees the
// current one (if any) after withdrawing it from the write path.
void md_sync_thread_set(mddev *md, md_thread *t) __requires(md->reconfig_mutex);
void md_sync_thread_stop(mddev *md) __requires(md->reconfig_mutex);
// The same for the personality's management thread; a write's start or
// end and the quiet timer, which may outlive the personality, wake it
// through md_wakeup_main, under write_lock.
void md_thread_set(mddev *md, md_thread *t) __requires(md->reconfig_mutex);
void md_thread_stop(mddev *md) __requires(md->reconfig_mutex);
void md_wakeup_main(mddev *md);
int register_md_personality(md_personality *p);
int unregister_md_personality(md_personality *p);
// False when the array is being stopped before the superblock could say
// dirty: the write was not started, and the personality hands the bio back
// (a non-zero make_request) for the gate to hold.
[[nodiscard]] bool md_write_start(mddev *md, bio *b);
void md_write_end(mddev *md);
void md_done_sync(mddev *md, int blocks, int ok);
void md_check_recovery(mddev *md);
void md_new_event(mddev *md);
// Counts resync sectors submitted to a member's disk.
void md_sync_acct(bdev *bd, unsigned long nr_sectors);
extern wait_queue_head_t md_event_waiters;
// A suspended array counts as congested: its bits, else 0.
int mddev_congested(mddev *md, int bits);
// 1 (and a message) when the array is configured with a bitmap the
// personality cannot use.
int md_check_no_bitmap(mddev *md) __requires(md->reconfig_mutex);
// 0, or -EINVAL once a working member is found: no member device here
// carries integrity metadata.
int md_integrity_register(mddev *md);
// No member offers integrity metadata here: nothing to add.
void md_integrity_add_rdev(rdev *rd, mddev *md);
// The body of the "resync" thread.
void md_do_sync(mddev *md);
// Records a RAID auto-detect partition for RAID_AUTORUN.
void md_autodetect_dev(dev_t dev);
void autostart_arrays(int part);
void md_set_array_sectors(mddev *md, sector_t array_sectors) __requires(md->reconfig_mutex);
int md_allow_write(mddev *md) __requires(md->reconfig_mutex);
void md_wait_for_blocked_rdev(rdev *rd, mddev *md);
__END_C
