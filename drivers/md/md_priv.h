#pragma once
// What the md core's files share among themselves.
#include "vorix/raid/md_k.h"
#include "vorix/spinlock.h"

#define MdpMinorShift 6

struct kobject;
struct seq_file;
extern int mdp_major;
// An internal inconsistency: where, then the whole md state.
void md_bug_report(const char *file, int line);
extern list_head all_mddevs;
extern spinlock_t all_mddevs_lock;
// Resyncs of arrays that share a disk wait here for each other.
extern wait_queue_head_t resync_wait;
extern list_head pers_list;
extern spinlock_t pers_lock;
// By level, or by name when the level is unset.
md_personality *find_pers(int level, const char *clevel) __requires(pers_lock);

void mddev_put(mddev *md);
mddev *next_mddev(mddev *cur);
mddev *md_find_or_create(dev_t dev);
rdev *find_rdev(mddev *md, dev_t dev);
rdev *md_import_device(dev_t newdev, int super_format, int super_minor);
[[nodiscard]] int bind_rdev_to_array(rdev *rd, mddev *md) __requires(md->reconfig_mutex);
void unbind_rdev_from_array(rdev *rd);
void export_rdev(rdev *rd);
void kick_rdev_from_array(rdev *rd);
void md_update_sb(mddev *md, int force_change) __requires(md->reconfig_mutex);
__BEGIN_C
[[nodiscard]] int update_size(mddev *md, sector_t num_sectors) __requires(md->reconfig_mutex);
[[nodiscard]] int update_raid_disks(mddev *md, int raid_disks) __requires(md->reconfig_mutex);
__END_C
[[nodiscard]] int do_md_run(mddev *md) __requires(md->reconfig_mutex);
[[nodiscard]] int do_md_stop(mddev *md, int mode, int is_open) __requires(md->reconfig_mutex);
[[nodiscard]] int restart_array(mddev *md) __requires(md->reconfig_mutex);
int md_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg);
// Lets other writers at a bitmap file again (its writer count back to 1).
void md_restore_bitmap_write_access(file *f);
void md_sysctl_init(void);
void md_proc_init(void);
void md_seq_pending(seq_file *seq);
// Counts array events for mdstat's pollers.
int md_event_count_read(void);
void md_sysfs_add(mddev *md);
void md_sysfs_del(mddev *md);
// The resync attributes, shown while a personality that resyncs runs.
void md_sysfs_sync_add(mddev *md);
void md_sysfs_sync_del(mddev *md);
// Member directories: made with the record, added on binding, deleted
// from md_misc_wq after unbinding. Waiting for the deletions must not hold
// an array's lock: a member's readers wait for it while they hold their
// directory.
extern workqueue *md_misc_wq;
void md_flush_member_dels(void);
void mddev_release_record(mddev *md);
[[nodiscard]] bool mddev_get_listed(mddev *md);
void md_rdev_init_kobj(rdev *rd);
[[nodiscard]] int md_rdev_sysfs_add(mddev *md, rdev *rd);
void md_rdev_sysfs_del(rdev *rd);
// "rd<slot>" in the array's directory, for a member holding that slot.
[[nodiscard]] int md_rdev_link(mddev *md, rdev *rd);
void md_rdev_unlink(mddev *md, int slot);
// Registered by its initcall; the host tests run and stop arrays through it.
extern md_personality raid1_personality;
__BEGIN_C
// The resync's throttle, read on every step of it: a change made under the
// lock takes effect at the next.
int md_speed_min(const mddev *md) __no_lock_analysis;
int md_speed_max(const mddev *md) __no_lock_analysis;
int md_speed_min_system(void);
int md_speed_max_system(void);
__END_C
