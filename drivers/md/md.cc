// The md core: arrays and their members, the md block devices, personality
// registry, service threads, write accounting and superblock updates, array
// start and stop. Control ioctls, resync and mdstat live beside it.
#include "vorix/export.h"
#include "vorix/bio.h"
#include "vorix/bug.h"
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/kthread.h"
#include "vorix/delay.h"
#include "vorix/notifier.h"
#include "vorix/jiffies.h"
#include "vorix/timer.h"
#include "vorix/mm.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "drivers/md/md_priv.h"
#include "vorix/file.h"
#include "vorix/random.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// A record stays here from mddev_find until mddev_put finds nothing left to keep it. Being listed
// holds no count in active, which may be zero meanwhile, so a reference is taken under
// all_mddevs_lock.
LIST_HEAD(all_mddevs);
DEFINE_SPINLOCK(all_mddevs_lock);
LIST_HEAD(pers_list);
DEFINE_SPINLOCK(pers_lock);
// Serializes md_alloc, so that two callers cannot both give one array a disk or both take the same
// name.
static DEFINE_MUTEX(disks_mutex);
static atomic_t md_event_count;
DECLARE_WAIT_QUEUE_HEAD(md_event_waiters);
int mdp_major;
workqueue *md_misc_wq;
// When nonzero, do_md_run starts an array whose ro is 0 with ro 2, the state that the first write
// ends.
static int start_readonly;
static int start_dirty_degraded;

int md_event_count_read(void) { return atomic_read(&md_event_count); }

// The count rises before the wake, so a woken waiter that compares counts sees the change.
extern "C" void md_new_event(mddev *)
{
	atomic_inc(&md_event_count);
	wake_up(&md_event_waiters);
}

// While the array is suspended every bit asked about is reported as congested, otherwise none.
extern "C" int mddev_congested(mddev *md, int bits) { return md_suspended_hint(md) ? bits : 0; }

// For personalities that cannot keep a bitmap: 1 tells the caller to refuse an array that has one
// configured, in a file or at an offset.
extern "C" int md_check_no_bitmap(mddev *md)
{
	if (!md->bitmap_file && !md->bitmap_offset)
		return 0;
	printk(KERN_ERR "%s: bitmaps are not supported for %s\n", mdname(md), md->pers ? md->pers->name : "?");
	return 1;
}

extern "C" int md_integrity_register(mddev *md)
{
	if (list_empty(&md->disks))
		return 0;
	rdev *rd;
	rdev_for_each(rd, md) {
		if (rd->raid_disk >= 0 && !test_bit(Faulty, &rd->flags))
			return -EINVAL;
	}
	printk(KERN_NOTICE "md: data integrity on %s enabled\n", mdname(md));
	return 0;
}

/* ---- personalities ---- */

extern "C" int register_md_personality(md_personality *p)
{
	spin_lock(&pers_lock);
	list_add_tail(&p->list, &pers_list);
	printk(KERN_INFO "md: %s personality registered for level %d\n", p->name, p->level);
	spin_unlock(&pers_lock);
	return 0;
}

extern "C" int unregister_md_personality(md_personality *p)
{
	printk(KERN_INFO "md: %s personality unregistered\n", p->name);
	spin_lock(&pers_lock);
	list_del_init(&p->list);
	spin_unlock(&pers_lock);
	return 0;
}

// The caller holds pers_lock. A level other than MD_LEVEL_NONE matches by number, and the name
// matches in either case; the first entry that fits either way wins.
md_personality *find_pers(int level, const char *clevel)
{
	md_personality *p;
	list_for_each_entry(p, &pers_list, list) {
		if (level != MD_LEVEL_NONE && p->level == level)
			return p;
		if (!strcmp(p->name, clevel))
			return p;
	}
	return nullptr;
}

/* ---- service threads ---- */

static int md_thread_fn(void *arg)
{
	md_thread *t = (md_thread *)arg;
	allow_signal(SIGKILL);
	while (!kthread_should_stop()) {
		// A pending signal would make the interruptible sleep below return at once, turning the
		// loop into a spin.
		if (signal_pending(current))
			flush_signals(current);
		DEFINE_WAIT(w);
		prepare_to_wait(&t->wqueue, &w, TASK_INTERRUPTIBLE);
		// Checked after prepare_to_wait has queued the thread, so a wake arriving between the
		// check and the sleep is not lost.
		if (!test_bit(THREAD_WAKEUP, &t->flags) && !kthread_should_stop())
			schedule_timeout(t->timeout);
		finish_wait(&t->wqueue, &w);
		// Cleared before run, so that a wake arriving while run works causes another round. A
		// timeout leads to run as well, flag or no flag.
		clear_bit(THREAD_WAKEUP, &t->flags);
		if (!kthread_should_stop())
			t->run(t->md);
	}
	return 0;
}

extern "C" void md_wakeup_thread(md_thread *thread)
{
	if (thread) {
		set_bit(THREAD_WAKEUP, &thread->flags);
		wake_up(&thread->wqueue);
	}
}

// Returns null on any failure. With a null name the thread is named after the personality, so
// md->pers must be set by then. The timeout starts at its maximum, which means no periodic runs
// unless someone lowers it.
extern "C" md_thread *md_register_thread(void (*run)(mddev *md), mddev *md, const char *name)
{
	md_thread *t = (md_thread *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return nullptr;
	init_waitqueue_head(&t->wqueue);
	t->run = run;
	t->md = md;
	t->timeout = MAX_SCHEDULE_TIMEOUT;
	t->tsk = kthread_run(md_thread_fn, t, "%s_%s", mdname(md), name ? name : md->pers->name);
	if (IS_ERR(t->tsk)) {
		kfree(t);
		return nullptr;
	}
	return t;
}

extern "C" void md_unregister_thread(md_thread *thread)
{
	if (!thread)
		return;
	// kthread_stop returns once the thread function has exited, and until then it still uses the
	// record freed next.
	kthread_stop(thread->tsk);
	kfree(thread);
}

// Both thread slots change under write_lock too, so that the write path's
// wake, which holds only that, never sees a thread being freed.
static md_thread *md_thread_exchange(mddev *md, md_thread *&slot, md_thread *t)
{
	// The old thread is handed back to be stopped outside the lock, since kthread_stop sleeps.
	// Once the slot has changed, nobody can find the old thread under write_lock.
	spin_lock_irq(&md->write_lock);
	md_thread *old = slot;
	slot = t;
	spin_unlock_irq(&md->write_lock);
	return old;
}

// The previous pointer is dropped without stopping its thread; md_sync_thread_stop is the call
// that ends one.
extern "C" void md_sync_thread_set(mddev *md, md_thread *t) { (void)md_thread_exchange(md, md->sync_thread, t); }

extern "C" void md_thread_set(mddev *md, md_thread *t) { (void)md_thread_exchange(md, md->thread, t); }

extern "C" void md_thread_stop(mddev *md) { md_unregister_thread(md_thread_exchange(md, md->thread, nullptr)); }

extern "C" void md_wakeup_main(mddev *md)
{
	// Holding write_lock across the wake keeps md_thread_exchange from taking the thread out, and
	// its caller from freeing it, in the middle. The saved interrupt state lets the timer and I/O
	// completion call this.
	unsigned long flags;
	spin_lock_irqsave(&md->write_lock, flags);
	md_wakeup_thread(md_thread_wakeable(md));
	spin_unlock_irqrestore(&md->write_lock, flags);
}

extern "C" void md_sync_thread_stop(mddev *md)
{
	md_unregister_thread(md_thread_exchange(md, md->sync_thread, nullptr));
}

/* ---- arrays ---- */

static void md_safemode_timeout(unsigned long data);

// The release of the array's directory, the last holder of its record.
void mddev_release_record(mddev *md)
{
	if (md->sysfs_state)
		sysfs_put(md->sysfs_state);
	// The disk goes before the queue it uses, and the record last, because the disk's private_data
	// and the queue's queuedata point to it.
	if (md->gd) {
		del_gendisk(md->gd);
		put_disk(md->gd);
	}
	if (md->queue)
		blk_cleanup_queue(md->queue);
	kfree(md);
}

// Not done by the last mddev_put itself: that may be an attribute's own
// reader or writer, and deleting the directory waits for those to leave.
// Member directories queued before this one are gone by now.
static void mddev_delayed_delete(work_item *w)
{
	mddev *md = container_of(w, mddev, del_work);
	md_sysfs_del(md);
	kobject_put(&md->kobj);
}

// Tells the analysis that no other task reaches a record not yet on
// all_mddevs. Generates no code.
static void mddev_unlisted(mddev *md) __asserts_held(md->reconfig_mutex) { (void)md; }

// Drops a reference. The last one removes the record only if it has no raid_disks, no members, no
// ctime and no hold_active; otherwise it stays listed with a count of zero for mddev_find to pick
// up again.
void mddev_put(mddev *md)
{
	// The count falls under the list lock, so no lookup can take a new reference between the zero
	// and the removal. list_del_init leaves the entry empty, which is how mddev_get_listed
	// recognizes a deleted array.
	spin_lock(&all_mddevs_lock);
	if (!atomic_dec_and_test(&md->active)) {
		spin_unlock(&all_mddevs_lock);
		return;
	}
	bool gone = !md_raid_disks_unheld(md) && list_empty(&md->disks) && !md_ctime_unheld(md) && !md->hold_active;
	if (gone)
		list_del_init(&md->all_mddevs);
	spin_unlock(&all_mddevs_lock);
	if (!gone)
		return;
	// Without a disk the record was not given a sysfs directory by md_alloc either, so it can be
	// freed on the spot.
	if (!md->gd) {
		kfree(md);
		return;
	}
	INIT_WORK(&md->del_work, mddev_delayed_delete);
	queue_work(md_misc_wq, &md->del_work);
}

// A reference for an attribute's reader or writer, unless the array has
// already left the list on its way to deletion.
bool mddev_get_listed(mddev *md)
{
	spin_lock(&all_mddevs_lock);
	bool listed = !list_empty(&md->all_mddevs);
	if (listed)
		atomic_inc(&md->active);
	spin_unlock(&all_mddevs_lock);
	return listed;
}

// The array after cur on the global list (the first for null) with a
// reference taken, cur's reference dropped.
mddev *next_mddev(mddev *cur)
{
	// cur is still referenced here and so still linked, which makes its next pointer valid. It is
	// put after the unlock because mddev_put takes the same lock.
	spin_lock(&all_mddevs_lock);
	list_head *n = cur ? cur->all_mddevs.next : all_mddevs.next;
	mddev *next = n == &all_mddevs ? nullptr : list_entry(n, mddev, all_mddevs);
	if (next)
		atomic_inc(&next->active);
	spin_unlock(&all_mddevs_lock);
	if (cur)
		mddev_put(cur);
	return next;
}

static mddev *mddev_lookup_locked(dev_t unit) __requires(all_mddevs_lock)
{
	mddev *md;
	list_for_each_entry(md, &all_mddevs, all_mddevs)
		if (md->unit == unit)
			return md;
	return nullptr;
}

// Returns the array of this number with a reference, creating a bare record without a disk if
// there is none. The loop searches, allocates without the lock, then searches again. Null means no
// memory or, for unit 0, no free minor.
static mddev *mddev_find(dev_t unit)
{
	mddev *fresh = nullptr;
	// On the partitioned major all minors of one disk lead to the same array, so the partition
	// bits are cleared before the search.
	if (MAJOR(unit) != MD_MAJOR)
		unit &= ~(dev_t)((1 << MdpMinorShift) - 1);
	for (;;) {
		spin_lock(&all_mddevs_lock);
		// On the second round this may be an array another task added during the allocation; the
		// spare record is then dropped.
		if (mddev *md = mddev_lookup_locked(unit)) {
			atomic_inc(&md->active);
			spin_unlock(&all_mddevs_lock);
			kfree(fresh);
			return md;
		}
		if (fresh && !unit) {
			// Unit 0 asks for the first free minor of the md major.
			static int next_minor = 512;
			// The search resumes where the last one ended, starting at 512 and wrapping from
			// 0xfffff to 0. Coming back to start means every minor is taken.
			int start = next_minor;
			for (;;) {
				dev_t dev = MKDEV(MD_MAJOR, next_minor);
				next_minor = next_minor >= 0xfffff ? 0 : next_minor + 1;
				if (!mddev_lookup_locked(dev)) {
					fresh->unit = dev;
					fresh->md_minor = (int)MINOR(dev);
					// An array made this way has no device node opener to keep it, so it is held
					// until do_md_stop clears this in mode 0.
					fresh->hold_active = UNTIL_STOP;
					list_add(&fresh->all_mddevs, &all_mddevs);
					spin_unlock(&all_mddevs_lock);
					return fresh;
				}
				if (next_minor == start) {
					spin_unlock(&all_mddevs_lock);
					kfree(fresh);
					return nullptr;
				}
			}
		}
		if (fresh) {
			list_add(&fresh->all_mddevs, &all_mddevs);
			spin_unlock(&all_mddevs_lock);
			fresh->hold_active = UNTIL_IOCTL;
			return fresh;
		}
		// GFP_KERNEL may sleep, so the spinlock is released first. The next round must search
		// again before adding the record.
		spin_unlock(&all_mddevs_lock);
		fresh = (mddev *)kzalloc(sizeof(*fresh), GFP_KERNEL);
		if (!fresh)
			return nullptr;
		fresh->unit = unit;
		fresh->md_minor = MAJOR(unit) == MD_MAJOR ? MINOR(unit) : MINOR(unit) >> MdpMinorShift;
		INIT_LIST_HEAD(&fresh->disks);
		INIT_LIST_HEAD(&fresh->all_mddevs);
		mutex_init(&fresh->open_mutex);
		mutex_init(&fresh->reconfig_mutex);
		mutex_init(&fresh->bitmap_mutex);
		spin_lock_init(&fresh->write_lock);
		init_waitqueue_head(&fresh->sb_wait);
		init_waitqueue_head(&fresh->recovery_wait);
		setup_timer(&fresh->safemode_timer, md_safemode_timeout, (unsigned long)fresh);
		atomic_set(&fresh->active, 1);
		mddev_unlisted(fresh);
		fresh->level = MD_LEVEL_NONE;
		fresh->new_level = MD_LEVEL_NONE;
		// MaxSector stands for no reshape under way, which do_md_run tests, and for no upper limit
		// in resync_max.
		fresh->reshape_position = MaxSector;
		fresh->resync_max = MaxSector;
		fresh->resync_min = 0;
		fresh->recovery_cp = 0;
	}
}

static int md_make_request(blkdev_queue *q, bio *b)
{
	mddev *md = (mddev *)q->queuedata;
	if (!md || !md_pers_running(md)) {
		bio_endio(b, -EIO);
		return 0;
	}
	rcu_read_lock();
	while (md_suspended_hint(md)) {
		rcu_read_unlock();
		wait_event(md->sb_wait, !md_suspended_hint(md));
		rcu_read_lock();
	}
	// Counted inside the read section that saw the gate open. After setting suspended,
	// mddev_suspend waits out such sections, so each request either sees the closed gate or is in
	// the count it waits on.
	atomic_inc(&md->active_io);
	rcu_read_unlock();
	// A stop may have come and gone while the request waited.
	const md_personality *pers = md_pers_running(md);
	int ret = 0;
	if (pers)
		ret = pers->make_request(q, b);
	else
		bio_endio(b, -EIO);
	// The drop to zero matters only to a suspend in progress, so the wake is skipped otherwise.
	if (atomic_dec_and_test(&md->active_io) && md_suspended_hint(md))
		wake_up(&md->sb_wait);
	return ret;
}

// Closes the gate and waits until no request is inside the personality,
// so that its stop frees nothing a request still uses. Writes waiting in
// md_write_start for a superblock this caller's lock keeps from being
// written are handed back to the gate.
static void mddev_suspend(mddev *md) __requires(md->reconfig_mutex)
{
	// The order matters: close the gate, let requests that saw it open finish counting themselves,
	// then wake the writers in md_write_start so they leave, then wait for the count. Waiting
	// before synchronize_rcu could miss a request about to enter.
	WRITE_ONCE(md->suspended, 1);
	synchronize_rcu();
	wake_up(&md->sb_wait);
	wait_event(md->sb_wait, atomic_read(&md->active_io) == 0);
}

// Opens the gate again; what it held goes on, or fails once the
// personality is gone.
static void mddev_resume(mddev *md) __requires(md->reconfig_mutex)
{
	WRITE_ONCE(md->suspended, 0);
	wake_up(&md->sb_wait);
}

// The reference from mddev_find is kept for as long as the device is open and dropped in
// md_release.
static int md_open(bdev *bd, unsigned)
{
	mddev *md = mddev_find(bd->bd_dev);
	if (!md)
		return -ENODEV;
	if (md->gd != bd->bd_disk) {
		// The disk opened is an old array's, still being deleted: the
		// retry comes after the deletion.
		mddev_put(md);
		md_flush_member_dels();
		return -ERESTARTSYS;
	}
	int err = mutex_lock_interruptible(&md->open_mutex);
	if (err) {
		mddev_put(md);
		return err;
	}
	// do_md_stop compares this count under the same mutex, so an open cannot slip in between its
	// check and the stop.
	md->openers++;
	mutex_unlock(&md->open_mutex);
	check_disk_change(bd);
	return 0;
}

static int md_release(gendisk *disk, unsigned)
{
	mddev *md = (mddev *)disk->private_data;
	mutex_lock(&md->open_mutex);
	md->openers--;
	mutex_unlock(&md->open_mutex);
	mddev_put(md);
	return 0;
}

// Set by a start or stop of the array, so the next open rereads the partitions; md_revalidate
// clears it.
static int md_media_changed(gendisk *disk) { return READ_ONCE(((mddev *)disk->private_data)->changed); }

static int md_revalidate(gendisk *disk)
{
	md_changed_set((mddev *)disk->private_data, 0);
	return 0;
}

static int md_getgeo(bdev *bd, hd_geometry *geo)
{
	// Two heads of four sectors make 8 sectors a cylinder: 80000 sectors give 10000 cylinders.
	geo->heads = 2;
	geo->sectors = 4;
	geo->cylinders = (unsigned short)(get_capacity(bd->bd_disk) / 8);
	return 0;
}

static constinit const bdev_operations md_fops = {
	.open = md_open,
	.release = md_release,
	.ioctl = md_ioctl,
	.media_changed = md_media_changed,
	.revalidate_disk = md_revalidate,
	.getgeo = md_getgeo,
};

// Gives the array of this number its queue, disk and sysfs directory. dev 0 together with a name
// picks a free minor. An array that already has a disk yields -EEXIST and is left as it is.
static int md_alloc(dev_t dev, const char *name)
{
	mddev *md = mddev_find(dev);
	if (!md)
		return -ENODEV;
	bool partitioned = MAJOR(md->unit) != MD_MAJOR;
	int shift = partitioned ? MdpMinorShift : 0;
	int unit = MINOR(md->unit) >> shift;
	int err = 0;
	// A deleted array of this number or name must have let go of both.
	md_flush_member_dels();
	mutex_lock(&disks_mutex);
	if (md->gd) {
		err = -EEXIST;
		goto out;
	}
	if (name) {
		// Only arrays with a disk have a name to compare. disks_mutex stays held until the new
		// name is in place, so the answer remains valid after the unlock.
		spin_lock(&all_mddevs_lock);
		mddev *o;
		list_for_each_entry(o, &all_mddevs, all_mddevs)
			if (o->gd && !strcmp(o->gd->disk_name, name)) {
				err = -EEXIST;
				break;
			}
		spin_unlock(&all_mddevs_lock);
		if (err)
			goto out;
	}
	md->queue = blk_alloc_queue(GFP_KERNEL);
	if (!md->queue) {
		err = -ENOMEM;
		goto out;
	}
	md->queue->queuedata = md;
	blk_queue_make_request(md->queue, md_make_request);
	{
		gendisk *disk = alloc_disk(1 << shift);
		if (!disk) {
			blk_cleanup_queue(md->queue);
			md->queue = nullptr;
			err = -ENOMEM;
			goto out;
		}
		disk->major = MAJOR(md->unit);
		disk->first_minor = unit << shift;
		if (name)
			strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
		else if (partitioned)
			snprintf(disk->disk_name, sizeof(disk->disk_name), "md_d%d", unit);
		else
			snprintf(disk->disk_name, sizeof(disk->disk_name), "md%d", unit);
		disk->fops = &md_fops;
		// An array of the md major has one minor but may still carry
		// partitions, numbered on the extended major.
		disk->flags |= DISK_EXT_DEVT;
		disk->private_data = md;
		disk->queue = md->queue;
		// Set before add_disk, which may open the device to read its partitions: md_open turns
		// away a disk that is not md->gd.
		md->gd = disk;
		md->name = disk->disk_name;
		add_disk(disk);
	}
	md_sysfs_add(md);
out:
	mutex_unlock(&disks_mutex);
	// A number chosen for a name that could not be made goes with it.
	if (err && !dev)
		md->hold_active = 0;
	// Balances mddev_find. On success the record usually survives this through hold_active,
	// although it has no members yet.
	mddev_put(md);
	return err;
}

// "new_array": "md_" and a name makes an array of that name on the first
// free minor.
static int add_named_array(const char *val, param_entry *)
{
	char buf[DISK_NAME_LEN];
	// At most the buffer's size is looked at, so a longer name ends up with n too large and is
	// refused instead of cut. Trailing newlines, as echo adds them, are dropped.
	size_t n = strnlen(val, sizeof(buf));
	while (n && val[n - 1] == '\n')
		n--;
	if (n >= sizeof(buf))
		return -E2BIG;
	memcpy(buf, val, n);
	buf[n] = 0;
	if (strncmp(buf, "md_", 3) != 0)
		return -EINVAL;
	return md_alloc(0, buf);
}

static int set_ro(const char *val, param_entry *)
{
	unsigned long num;
	if (strict_strtoul(val, 10, &num))
		return -EINVAL;
	start_readonly = (int)num;
	return 0;
}

static int get_ro(char *buffer, param_entry *) { return sprintf(buffer, "%d", start_readonly); }

// start_ro has its own setter and getter, and new_array is write-only, as writing it is an action
// and not a setting.
__module_param_call("md_mod.", start_ro, set_ro, get_ro, nullptr, 0600, 0);
__module_param_call("md_mod.", start_dirty_degraded, param_set_int, param_get_int, &start_dirty_degraded, 0644, 0);
__module_param_call("md_mod.", new_array, add_named_array, nullptr, nullptr, 0200, 0);

// The result of md_alloc is ignored because -EEXIST is normal here. A null return hands over no
// object; the disk is registered by add_disk on the way.
static kobject *md_probe(dev_t dev, int *, void *)
{
	(void)md_alloc(dev, nullptr);
	return nullptr;
}

// The array of a device number, made with its disk if it does not exist;
// a reference for mddev_put.
mddev *md_find_or_create(dev_t dev)
{
	// Runs first so that the array found next has its disk. The lookup can still return null when
	// memory is short.
	md_probe(dev, nullptr, nullptr);
	return mddev_find(dev);
}

/* ---- members ---- */

extern "C" const char *md_rdev_name(rdev *rd, char *buf) { return bdevname(rd->bd, buf); }
extern "C" sector_t md_rdev_dev_sectors(rdev *rd) { return (sector_t)i_size_read(rd->bd->bd_inode) >> 9; }

rdev *find_rdev(mddev *md, dev_t dev)
{
	rdev *rd;
	rdev_for_each(rd, md)
		if (rd->bd->bd_dev == dev)
			return rd;
	return nullptr;
}

// Auto-detected members share one claim among all arrays; any other
// member is claimed for itself alone.
static void *md_claim_holder(rdev *rd)
{
	// Both the import and the binding get their holder here, because the second claim must name
	// the same holder as the first.
	return test_bit(AllReserved, &rd->flags) ? (void *)rd : (void *)&all_mddevs;
}

// Opens and claims a device and returns a member record not yet in any array, or an error pointer.
// A super_format of 0 or more also reads and checks a superblock of that format; a negative one
// skips this.
rdev *md_import_device(dev_t newdev, int super_format, int super_minor)
{
	char b[BDEVNAME_SIZE];
	rdev *rd = (rdev *)kzalloc(sizeof(*rd), GFP_KERNEL);
	if (!rd) {
		printk(KERN_ERR "md: could not alloc mem for new device!\n");
		return (rdev *)ERR_PTR(-ENOMEM);
	}
	int err;
	rd->sb_page = alloc_page(GFP_KERNEL);
	if (!rd->sb_page) {
		printk(KERN_ALERT "md: out of memory.\n");
		kfree(rd);
		return (rdev *)ERR_PTR(-ENOMEM);
	}
	rd->bd = open_by_devnum(newdev, FMODE_READ | FMODE_WRITE);
	if (IS_ERR(rd->bd)) {
		err = (int)PTR_ERR(rd->bd);
		printk(KERN_ERR "md: could not open %s.\n", __bdevname(newdev, b));
		rd->bd = nullptr;
		goto fail;
	}
	// Format -2 marks a member whose claim may be shared among arrays.
	if (super_format != -2)
		set_bit(AllReserved, &rd->flags);
	err = bd_claim(rd->bd, md_claim_holder(rd));
	if (err) {
		printk(KERN_ERR "md: could not bd_claim %s.\n", bdevname(rd->bd, b));
		blkdev_put(rd->bd, FMODE_READ | FMODE_WRITE);
		// Cleared because the failure path releases the claim of any device still set, and this
		// one was never claimed.
		rd->bd = nullptr;
		goto fail;
	}
	// -1 means no number or slot yet: bind_rdev_to_array picks a desc_nr, and a member with
	// raid_disk below 0 is a spare.
	rd->desc_nr = -1;
	rd->saved_raid_disk = -1;
	rd->raid_disk = -1;
	rd->logical_block_size = bdev_logical_block_size(rd->bd);
	INIT_LIST_HEAD(&rd->same_set);
	init_waitqueue_head(&rd->blocked_wait);
	// Fewer than two sectors is less than 1 KiB.
	if (md_rdev_dev_sectors(rd) < 2) {
		printk(KERN_WARNING "md: %s has zero or unknown size, marking faulty!\n", bdevname(rd->bd, b));
		err = -EINVAL;
		goto fail;
	}
	if (super_format >= 0) {
		err = super_types[super_format].load_super(rd, nullptr, super_minor);
		if (err == -EINVAL) {
			printk(KERN_WARNING "md: %s does not have a valid v%d.%d superblock, not importing!\n",
			       bdevname(rd->bd, b), super_format, super_minor);
			goto fail;
		}
		if (err < 0) {
			printk(KERN_WARNING "md: could not read %s's sb, not importing!\n", bdevname(rd->bd, b));
			goto fail;
		}
	}
	// From here on the record is given up through kobject_put, as export_rdev does; the failure
	// path above this point may still use kfree.
	md_rdev_init_kobj(rd);
	return rd;
fail:
	if (rd->bd) {
		bd_release(rd->bd);
		blkdev_put(rd->bd, FMODE_READ | FMODE_WRITE);
	}
	__free_page(rd->sb_page);
	kfree(rd);
	return (rdev *)ERR_PTR(err);
}

// Adds an imported member to an array. Every check and the sysfs step come before the list is
// touched, so on most errors the member is still unbound and the caller can export it.
int bind_rdev_to_array(rdev *rd, mddev *md)
{
	char b[BDEVNAME_SIZE];
	if (rd->md) {
		md_bug_report("drivers/md/md.cc", __LINE__);
		return -EINVAL;
	}
	if (find_rdev(md, rd->bd->bd_dev))
		return -EEXIST;
	// Before the array runs, dev_sectors shrinks to the smallest member: 1000 and then 800 sectors
	// give 800. A running array of level above 0 refuses a smaller member with -ENOSPC.
	if (rd->sectors && (md->dev_sectors == 0 || rd->sectors < md->dev_sectors)) {
		if (md->pers) {
			if (md->level > 0)
				return -ENOSPC;
		} else {
			md->dev_sectors = rd->sectors;
		}
	}
	if (rd->desc_nr < 0) {
		// Picks the lowest free number. A stopped array with 0, 1 and 3 in use gives 2; a running
		// one starts at raid_disks, leaving the numbers below to its active members.
		int choice = md->pers ? md->raid_disks : 0;
		for (bool busy = true; busy; choice++) {
			busy = false;
			rdev *r2;
			rdev_for_each(r2, md)
				if (r2->desc_nr == choice)
					busy = true;
			if (!busy)
				break;
		}
		rd->desc_nr = choice;
	} else {
		rdev *r2;
		rdev_for_each(r2, md)
			if (r2->desc_nr == rd->desc_nr)
				return -EBUSY;
	}
	// A max_disks of 0 means no limit.
	if (md->max_disks && rd->desc_nr >= md->max_disks) {
		printk(KERN_WARNING "md: %s: array is limited to %d devices\n", mdname(md), md->max_disks);
		return -EBUSY;
	}
	printk(KERN_INFO "md: bind<%s>\n", bdevname(rd->bd, b));
	int err = md_rdev_sysfs_add(md, rd);
	if (err)
		return err;
	rd->md = md;
	// The member is filled in before it is published, since readers walk this list under RCU
	// without reconfig_mutex.
	list_add_tail_rcu(&rd->same_set, &md->disks);
	// The "holders" and "slaves" links show which array stacks on the
	// device; the claim taken at import stays the only exclusive one.
	if (md->gd && !bd_claim_by_disk(rd->bd, md_claim_holder(rd), md->gd))
		rd->holder_disk = md->gd;
	// A new member gives recovery another chance.
	md->recovery_disabled = 0;
	return 0;
}

void unbind_rdev_from_array(rdev *rd)
{
	char b[BDEVNAME_SIZE];
	if (!rd->md) {
		md_bug_report("drivers/md/md.cc", __LINE__);
		return;
	}
	if (rd->holder_disk) {
		bd_release_from_disk(rd->bd, rd->holder_disk);
		rd->holder_disk = nullptr;
	}
	if (md_pers_running(rd->md) && rd->raid_disk >= 0)
		md_rdev_unlink(rd->md, rd->raid_disk);
	// Queued first: an array with no members left waits for it before it
	// is freed.
	md_rdev_sysfs_del(rd);
	list_del_rcu(&rd->same_set);
	printk(KERN_INFO "md: unbind<%s>\n", bdevname(rd->bd, b));
	rd->md = nullptr;
	// Readers that still saw the member on the list are done after this, so the caller may go on
	// to release it in export_rdev.
	synchronize_rcu();
}

void export_rdev(rdev *rd)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "md: export_rdev(%s)\n", bdevname(rd->bd, b));
	if (rd->md)
		md_bug_report("drivers/md/md.cc", __LINE__);
	__free_page(rd->sb_page);
	// A later auto-run finds it again.
	if (test_bit(AutoDetected, &rd->flags))
		md_autodetect_dev(rd->bd->bd_dev);
	bd_release(rd->bd);
	blkdev_put(rd->bd, FMODE_READ | FMODE_WRITE);
	// Drops the reference instead of freeing the record, because an attribute in use may still
	// hold one.
	kobject_put(&rd->kobj);
}

void kick_rdev_from_array(rdev *rd)
{
	// Unbinding comes first: it waits for the RCU readers, and export_rdev reports a member still
	// bound to an array.
	unbind_rdev_from_array(rd);
	export_rdev(rd);
}

static void export_array(mddev *md) __requires(md->reconfig_mutex)
{
	rdev *rd, *tmp;
	// The safe variant is needed because kicking a member takes it off the list and may free it.
	list_for_each_entry_safe(rd, tmp, &md->disks, same_set)
		kick_rdev_from_array(rd);
	md->raid_disks = 0;
	md->major_version = 0;
}

/* ---- superblock updates ---- */

static void sync_sbs(mddev *md, int nospares) __requires(md->reconfig_mutex, md->write_lock)
{
	rdev *rd;
	rdev_for_each(rd, md) {
		// A member that already carries this event count needs no write. A spare may also be
		// skipped when it is one behind at an even count: at 10 it may stay while the array goes
		// to 11.
		if (rd->sb_events == md->events ||
		    (nospares && rd->raid_disk < 0 && !(rd->sb_events & 1) && rd->sb_events + 1 == md->events)) {
			// 2 means leave this superblock alone; md_update_sb writes only those marked 1.
			rd->sb_loaded = 2;
		} else {
			super_types[md->major_version].sync_super(md, rd);
			rd->sb_loaded = 1;
		}
	}
}

// Writes the array's state to its members and repeats until what was written matches the current
// state. MD_CHANGE_PENDING stays set throughout, which holds new writes in md_write_start. With
// external metadata only the time is updated here.
void md_update_sb(mddev *md, int force_change)
{
	md->utime = (u32)get_seconds();
	if (md->external)
		return;
repeat:
	spin_lock_irq(&md->write_lock);
	set_bit(MD_CHANGE_PENDING, &md->flags);
	if (test_and_clear_bit(MD_CHANGE_DEVS, &md->flags))
		force_change = 1;
	// nospares starts as 1 when the change is a mere switch between clean and dirty; a device
	// change, a forced update or a degraded array reaches the spares too.
	int nospares = test_and_clear_bit(MD_CHANGE_CLEAN, &md->flags) ? 1 : 0;
	if (force_change || md_degraded(md))
		nospares = 0;
	int sync_req = md->in_sync;
	bool clean = md->in_sync && md->recovery_cp == MaxSector;
	// Even counts stand for clean and odd for dirty. From 10 a first write leads to 11, and going
	// clean again steps back to 10, which spares skipped at 11 still carry, so they need no write
	// at all.
	if (nospares && clean && (md->events & 1) && md->events != 1) {
		md->events--;
	} else {
		md->events++;
		if ((!clean && !(md->events & 1)) || (clean && (md->events & 1))) {
			// The parity came out wrong, so this count goes to the spares as well, and 2, which
			// in_sync does not take, forces a second pass. A forced update of a dirty array at 11
			// writes 12, then 13.
			nospares = 0;
			sync_req = 2;
		}
	}
	if (!md->events) {
		md_bug_report("drivers/md/md.cc", __LINE__);
		md->events--;
	}
	// There is no superblock to write, but writers waiting for the flag must still be let go.
	if (!md->persistent) {
		clear_bit(MD_CHANGE_PENDING, &md->flags);
		spin_unlock_irq(&md->write_lock);
		wake_up(&md->sb_wait);
		return;
	}
	{
		rdev *rd;
		// A member being rebuilt records how far it has come; the offset only moves forward.
		rdev_for_each(rd, md)
			if (rd->raid_disk >= 0 && !test_bit(In_sync, &rd->flags) &&
			    rd->recovery_offset < md->curr_resync_completed)
				rd->recovery_offset = md->curr_resync_completed;
	}
	sync_sbs(md, nospares);
	// The contents are fixed under the lock; the writes and the wait for them sleep and so run
	// without it.
	spin_unlock_irq(&md->write_lock);
	bitmap_update_sb(md->bm);
	{
		rdev *rd;
		rdev_for_each(rd, md) {
			if (rd->sb_loaded != 1)
				continue;
			if (!test_bit(Faulty, &rd->flags)) {
				md_super_write(md, rd, rd->sb_start, rd->sb_size, rd->sb_page);
				rd->sb_events = md->events;
			}
			// Every path reaches the same superblock.
			if (md->level == MD_LEVEL_MULTIPATH)
				break;
		}
	}
	md_super_wait(md);
	spin_lock_irq(&md->write_lock);
	// The state may have changed while the writes ran, for instance when md_write_start cleared
	// in_sync. Clearing the pending flag then would let writes through on an outdated superblock.
	if (md->in_sync != sync_req || test_bit(MD_CHANGE_DEVS, &md->flags)) {
		spin_unlock_irq(&md->write_lock);
		goto repeat;
	}
	clear_bit(MD_CHANGE_PENDING, &md->flags);
	spin_unlock_irq(&md->write_lock);
	wake_up(&md->sb_wait);
	// The members' recorded progress just moved with this write.
	if (test_bit(MD_RECOVERY_RUNNING, &md->recovery))
		sysfs_notify(&md->kobj, nullptr, "sync_completed");
}

/* ---- write accounting ---- */

extern "C" bool md_write_start(mddev *md, bio *b)
{
	// Reads need no accounting. For writes, true obliges the caller to call md_write_end once;
	// false means the write was not started and its count is already given back.
	if (bio_data_dir(b) != WRITE)
		return true;
	bool changed = false;
	// The array was started with ro 2 and this is the first write to it, so both threads are woken
	// to take up the recovery work held off until now.
	if (md_ro_hint(md) == 2 && md_ro_first_write(md)) {
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
		spin_lock_irq(&md->write_lock);
		md_wakeup_thread(md_thread_wakeable(md));
		md_wakeup_thread(md_sync_thread_wakeable(md));
		spin_unlock_irq(&md->write_lock);
		changed = true;
	}
	// Counted before in_sync is examined, so the safemode timer finds a write pending from this
	// point on.
	atomic_inc(&md->writes_pending);
	md_safemode_write_started(md);
	if (md_in_sync_hint(md)) {
		spin_lock_irq(&md->write_lock);
		// Tested again under the lock: of several writers arriving at a clean array, one marks it
		// dirty and asks for the superblock update.
		if (md->in_sync) {
			md->in_sync = 0;
			set_bit(MD_CHANGE_CLEAN, &md->flags);
			md_wakeup_thread(md_thread_wakeable(md));
			changed = true;
		}
		spin_unlock_irq(&md->write_lock);
	}
	if (changed)
		sysfs_notify(&md->kobj, nullptr, "array_state");
	// The data must not reach the members before their superblocks say dirty, or a crash would
	// leave an array that looks clean but is not in sync. A suspend ends the wait too.
	wait_event(md->sb_wait, (!test_bit(MD_CHANGE_CLEAN, &md->flags) && !test_bit(MD_CHANGE_PENDING, &md->flags)) ||
					md_suspended_hint(md));
	if (test_bit(MD_CHANGE_CLEAN, &md->flags) || test_bit(MD_CHANGE_PENDING, &md->flags)) {
		// The stop holds the lock the superblock's write needs and waits
		// for this request to leave: it leaves unstarted.
		md_write_end(md);
		return false;
	}
	return true;
}

extern "C" void md_write_end(mddev *md)
{
	// Only the last pending write acts. In safemode 2 the thread is woken at once; otherwise the
	// timer is pushed back, so it fires after a whole quiet delay. A delay of 0 arms nothing.
	if (atomic_dec_and_test(&md->writes_pending)) {
		if (md_safemode_hint(md) == 2)
			md_wakeup_main(md);
		else if (unsigned long delay = md_safemode_delay_hint(md))
			mod_timer(&md->safemode_timer, jiffies + delay);
	}
}

// Quiet for safemode_delay: the management pass may record the array clean.
static void md_safemode_timeout(unsigned long data)
{
	mddev *md = (mddev *)data;
	// A write may have started after the timer was armed; then safemode is left alone and the
	// thread is merely woken.
	if (!atomic_read(&md->writes_pending)) {
		md_safemode_hint_set(md, 1);
		// With external metadata only user space marks the array clean:
		// its manager learns here that writes have stopped.
		if (md_external_hint(md) && md->sysfs_state)
			sysfs_notify_dirent(md->sysfs_state);
	}
	md_wakeup_main(md);
}

// Marks a clean array dirty in its superblocks without an actual write. Arrays that do not run,
// are read-only or have no resync need nothing and return 0.
extern "C" int md_allow_write(mddev *md)
{
	if (!md->pers || md->ro || !md->pers->sync_request)
		return 0;
	spin_lock_irq(&md->write_lock);
	bool changed = false;
	if (md->in_sync) {
		md->in_sync = 0;
		set_bit(MD_CHANGE_CLEAN, &md->flags);
		// No write follows to start the timer: the array may go clean
		// again as soon as the thread looks.
		if (md->safemode_delay && md->safemode == 0)
			md->safemode = 1;
		changed = true;
	}
	spin_unlock_irq(&md->write_lock);
	if (changed) {
		md_update_sb(md, 0);
		sysfs_notify(&md->kobj, nullptr, "array_state");
	}
	// The flag is still set when md_update_sb left the metadata to user space, so the caller has
	// to try again later.
	return test_bit(MD_CHANGE_CLEAN, &md->flags) ? -EAGAIN : 0;
}

extern "C" void md_set_array_sectors(mddev *md, sector_t array_sectors)
{
	WARN_AT(!mutex_is_locked(&md->reconfig_mutex), "drivers/md/md.cc", __LINE__, "%s: unlocked mddev!\n", __func__);
	// A size set from user space stays until user space gives it back.
	if (md->external_size)
		return;
	md->array_sectors = array_sectors;
}

extern "C" void md_wait_for_blocked_rdev(rdev *rd, mddev *md)
{
	// External metadata must acknowledge the failure; wait at most 5 s.
	wait_event_timeout(rd->blocked_wait, !test_bit(Blocked, &rd->flags), 5 * HZ);
	// Gives back the nr_pending reference the caller held. If it was the last on a faulty member,
	// the management pass is asked to look at the array again.
	if (atomic_dec_and_test(&rd->nr_pending) && test_bit(Faulty, &rd->flags)) {
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
		md_wakeup_thread(md_thread_running(md));
	}
}

// Reports a failed member; repeated reports for one already Faulty are ignored. The personality
// decides what the failure means, then a running resync is interrupted and the array's thread told
// to react.
extern "C" void md_error(mddev *md, rdev *rd)
{
	if (!md) {
		// Interrupt context: no state printout, it takes the array list's lock.
		printk(KERN_ERR "md: bug in file drivers/md/md.cc, line %d\n", __LINE__);
		return;
	}
	if (!rd || test_bit(Faulty, &rd->flags))
		return;
	// Raised before the personality's handler runs, so the block is already in place when the
	// handler's changes become visible.
	if (md_external_hint(md))
		set_bit(Blocked, &rd->flags);
	const md_personality *pers = md_pers_running(md);
	if (!pers || !pers->error_handler)
		return;
	pers->error_handler(md, rd);
	if (md_degraded(md))
		set_bit(MD_RECOVERY_RECOVER, &md->recovery);
	set_bit(StateChanged, &rd->flags);
	set_bit(MD_RECOVERY_INTR, &md->recovery);
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md_thread_running(md));
	md_new_event(md);
}

/* ---- start and stop ---- */

static int analyze_sbs(mddev *md) __requires(md->reconfig_mutex)
{
	char b[BDEVNAME_SIZE];
	rdev *rd, *tmp, *freshest = nullptr;
	list_for_each_entry_safe(rd, tmp, &md->disks, same_set) {
		// 1 means this superblock is newer than the freshest so far, 0 that it is usable but not
		// newer, and a negative value removes the member.
		int r = super_types[md->major_version].load_super(rd, freshest, md->minor_version);
		if (r == 1) {
			freshest = rd;
		} else if (r < 0) {
			printk(KERN_ERR "md: fatal superblock inconsistency in %s -- removing from array\n",
			       bdevname(rd->bd, b));
			kick_rdev_from_array(rd);
		}
	}
	if (!freshest)
		return -EINVAL;
	// The freshest member is validated first, so the array's own fields are set from it before the
	// others are compared with them.
	if (super_types[md->major_version].validate_super(md, freshest))
		return -EINVAL;
	int paths = 0;
	list_for_each_entry_safe(rd, tmp, &md->disks, same_set) {
		if (md->max_disks && (rd->desc_nr >= md->max_disks || paths > md->max_disks)) {
			printk(KERN_WARNING "md: %s: %s: only %d devices permitted\n", mdname(md), bdevname(rd->bd, b),
			       md->max_disks);
			kick_rdev_from_array(rd);
			continue;
		}
		if (rd != freshest && super_types[md->major_version].validate_super(md, rd)) {
			printk(KERN_WARNING "md: kicking non-fresh %s from array!\n", bdevname(rd->bd, b));
			kick_rdev_from_array(rd);
			continue;
		}
		if (md->level == MD_LEVEL_MULTIPATH) {
			// Paths to one disk carry no slot of their own: they are
			// numbered in the order they were added.
			rd->desc_nr = paths++;
			rd->raid_disk = rd->desc_nr;
			set_bit(In_sync, &rd->flags);
		} else if (rd->raid_disk >= md->raid_disks - (md->delta_disks < 0 ? md->delta_disks : 0)) {
			// A slot beyond the array's size makes the member a spare. While the array shrinks,
			// the old slots still count: with raid_disks 4 and delta_disks -1 the limit is 5, so
			// slot 4 stays valid.
			rd->raid_disk = -1;
			clear_bit(In_sync, &rd->flags);
		}
	}
	return 0;
}

// Starts the array: reads superblocks if nothing is configured, finds the personality, runs it,
// loads the bitmap and opens the disk for use. Errors up to the bitmap step leave md->pers null,
// so a start can be tried again.
int do_md_run(mddev *md)
{
	char b[BDEVNAME_SIZE];
	if (list_empty(&md->disks))
		return -EINVAL;
	if (md->pers)
		return -EBUSY;
	// No raid_disks means nobody configured the array by hand, so its shape must come from the
	// members' superblocks.
	if (!md->raid_disks) {
		if (!md->persistent)
			return -EINVAL;
		int err = analyze_sbs(md);
		if (err)
			return err;
	}
	if (md->level != MD_LEVEL_NONE)
		(void)request_module("md-level-%d", md->level);
	else if (md->clevel[0])
		(void)request_module("md-%s", md->clevel);
	rdev *rd;
	rdev_for_each(rd, md) {
		if (test_bit(Faulty, &rd->flags))
			continue;
		(void)sync_blockdev(rd->bd);
		// Pages cached through the member's own device would go stale once the array writes
		// beneath them, so they are written out and dropped.
		invalidate_bdev(rd->bd);
		// Data and superblock may come in either order but must not overlap. With the superblock
		// first, at sector 8 and 4096 bytes long, it ends at 8 + 8 = 16, so data may start at 16
		// or later.
		if (rd->data_offset < rd->sb_start) {
			if (md->dev_sectors && rd->data_offset + md->dev_sectors > rd->sb_start) {
				printk("md: %s: data overlaps metadata\n", mdname(md));
				return -EINVAL;
			}
		} else if (rd->sb_start + rd->sb_size / 512 > rd->data_offset) {
			printk("md: %s: metadata overlaps data\n", mdname(md));
			return -EINVAL;
		}
		sysfs_notify(&rd->kobj, nullptr, "state");
	}
	// An array found by number may have lost its disk to a failed
	// allocation; one more try before giving up.
	if (!md->gd)
		(void)md_probe(md->unit, nullptr, nullptr);
	if (!md->gd)
		return -ENOMEM;
	spin_lock(&pers_lock);
	md_personality *pers = find_pers(md->level, md->clevel);
	spin_unlock(&pers_lock);
	if (!pers) {
		if (md->level != MD_LEVEL_NONE)
			printk(KERN_WARNING "md: personality for level %d is not loaded!\n", md->level);
		else
			printk(KERN_WARNING "md: personality for level %s is not loaded!\n", md->clevel);
		return -EINVAL;
	}
	// Set before run so that the personality finds itself in the array; the error paths take it
	// back.
	md->pers = pers;
	if (md->level != pers->level) {
		md->level = pers->level;
		md->new_level = pers->level;
	}
	strlcpy(md->clevel, pers->name, sizeof(md->clevel));
	// An array stopped in the middle of a reshape needs a personality that can continue it.
	if (md->reshape_position != MaxSector && !pers->start_reshape) {
		md->pers = nullptr;
		return -EINVAL;
	}
	if (pers->sync_request) {
		bool warned = false;
		rdev *r2;
		rdev_for_each(rd, md) {
			rdev_for_each(r2, md) {
				// Comparing the addresses reports a pair once instead of twice and skips a member
				// against itself.
				if (rd < r2 && rd->bd->bd_disk == r2->bd->bd_disk) {
					char b2[BDEVNAME_SIZE];
					printk(KERN_WARNING "%s: WARNING: %s appears to be on the same physical disk as %s.\n",
					       mdname(md), bdevname(rd->bd, b), bdevname(r2->bd, b2));
					warned = true;
				}
			}
		}
		if (warned)
			printk(KERN_WARNING "True protection against single-disk failure might be compromised.\n");
	}
	md->recovery = 0;
	md->resync_max_sectors = md->dev_sectors;
	md->barriers_work = 1;
	md->ok_start_degraded = start_dirty_degraded;
	if (start_readonly && md->ro == 0)
		md->ro = 2;
	// A bitmap kept over a stop to inactive was flushed there; the one made
	// below reads it back and must not be stacked over it.
	bitmap_destroy(md);
	int err = pers->run(md);
	if (err) {
		printk(KERN_ERR "md: pers->run() failed ...\n");
	} else if (pers->size && pers->size(md, 0, 0) < md->array_sectors) {
		static bool size_warned;
		if (!md->external_size && !size_warned) {
			size_warned = true;
			printk(KERN_WARNING "%s: default size too small, but 'external_size' not in effect?\n", __func__);
		}
		// Sectors are halved, so the message shows KiB.
		printk(KERN_ERR "md: invalid array_size %llu > default size %llu\n",
		       (unsigned long long)md->array_sectors / 2, (unsigned long long)pers->size(md, 0, 0) / 2);
		pers->stop(md);
		err = -EINVAL;
	}
	if (!err && pers->sync_request) {
		err = bitmap_create(md);
		if (err) {
			printk(KERN_ERR "%s: failed to create bitmap (%d)\n", mdname(md), err);
			pers->stop(md);
		}
	}
	// A failure of run, of the size check or of the bitmap ends here; the last two have already
	// stopped the personality.
	if (err) {
		md->pers = nullptr;
		bitmap_destroy(md);
		return err;
	}
	atomic_set(&md->writes_pending, 0);
	md_safemode_hint_set(md, 0);
	// About 200 ms in jiffies, plus one so that it is never 0, which would turn the timer off: 201
	// with HZ at 1000, 21 with HZ at 100.
	md->safemode_delay = (200 * HZ) / 1000 + 1;
	spin_lock_irq(&md->write_lock);
	// The array starts as in sync, so the first write goes through the dirty marking in
	// md_write_start.
	md->in_sync = 1;
	spin_unlock_irq(&md->write_lock);
	rdev_for_each(rd, md)
		if (rd->raid_disk >= 0 && md_rdev_link(md, rd))
			printk("md: cannot register rd%d for %s\n", rd->raid_disk, mdname(md));
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	if (md->flags)
		md_update_sb(md, 0);
	set_capacity(md->gd, md->array_sectors);
	if (md_degraded(md) && !md->sync_thread) {
		// Counts members that hold a slot but are not yet in sync and not faulty, which a resync
		// thread started here can rebuild at once.
		int spares = 0;
		rdev_for_each(rd, md)
			if (rd->raid_disk >= 0 && !test_bit(In_sync, &rd->flags) && !test_bit(Faulty, &rd->flags))
				spares++;
		if (spares && pers->sync_request) {
			// A plain assignment that also drops the MD_RECOVERY_NEEDED set above, as the recovery
			// is being started here. If no thread can be made, no flag remains set.
			md->recovery = 1 << MD_RECOVERY_RUNNING;
			md_sync_thread_set(md, md_register_thread(md_do_sync, md, "resync"));
			if (!md->sync_thread) {
				printk(KERN_ERR "%s: could not start resync thread...\n", mdname(md));
				md->recovery = 0;
			}
		}
	}
	if (pers->sync_request)
		md_sysfs_sync_add(md);
	md_wakeup_thread(md_thread_running(md));
	md_wakeup_thread(md->sync_thread);
	revalidate_disk(md->gd);
	// Set after revalidate_disk, whose md_revalidate callback clears it, so the next open still
	// sees a changed medium.
	md_changed_set(md, 1);
	md_new_event(md);
	sysfs_notify(&md->kobj, nullptr, "array_state");
	if (md->sync_group_added)
		sysfs_notify(&md->kobj, nullptr, "sync_action");
	sysfs_notify(&md->kobj, nullptr, "degraded");
	(void)kobject_uevent(&disk_to_dev(md->gd)->kobj, KOBJ_CHANGE);
	return 0;
}

// Takes a running read-only array, whether ro is 1 or 2, back to read-write, and wakes both
// threads for recovery work that had to wait.
int restart_array(mddev *md)
{
	if (list_empty(&md->disks))
		return -ENXIO;
	if (!md->pers)
		return -EINVAL;
	if (!md->ro)
		return -EBUSY;
	md_safemode_hint_set(md, 0);
	md->ro = 0;
	set_disk_ro(md->gd, 0);
	printk(KERN_INFO "md: %s switched to read-write mode.\n", mdname(md));
	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md_thread_running(md));
	md_wakeup_thread(md->sync_thread);
	sysfs_notify(&md->kobj, nullptr, "array_state");
	return 0;
}

// Mode 1 switches to read-only and keeps the personality running. Any other mode stops it, and
// mode 0 also releases the members and clears the configuration. is_open is the number of openers
// the caller tolerates.
int do_md_stop(mddev *md, int mode, int is_open)
{
	bool was_running = md->pers != nullptr;
	mutex_lock(&md->open_mutex);
	if (md->openers > is_open) {
		printk("md: %s still in use.\n", mdname(md));
		mutex_unlock(&md->open_mutex);
		return -EBUSY;
	}
	if (md->pers) {
		if (md->sync_thread) {
			// Frozen first, then interrupted, so that the resync ends and is not simply started
			// again before the stop is through.
			set_bit(MD_RECOVERY_FROZEN, &md->recovery);
			set_bit(MD_RECOVERY_INTR, &md->recovery);
			md_sync_thread_stop(md);
		}
		// Before the timer goes: a write handed back re-arms it.
		if (mode != 1)
			mddev_suspend(md);
		del_timer_sync(&md->safemode_timer);
		if (mode == 1) {
			if (md->ro == 1) {
				mutex_unlock(&md->open_mutex);
				return -ENXIO;
			}
			md->ro = 1;
		} else {
			// Pending bitmap and superblock writes still need the members and the personality, so
			// they finish before stop.
			bitmap_flush(md);
			md_super_wait(md);
			if (md->ro)
				set_disk_ro(md->gd, 0);
			md_sysfs_sync_del(md);
			md->pers->stop(md);
			// A behind write the stop waited out ends with md_write_end,
			// which may have armed the timer again over the array freed
			// later.
			del_timer_sync(&md->safemode_timer);
			// Cleared before the gate opens, so that requests held at it fail with -EIO instead of
			// entering a stopped personality.
			md->pers = nullptr;
			mddev_resume(md);
			sysfs_notify(&md->kobj, nullptr, "array_state");
			rdev *rd;
			rdev_for_each(rd, md)
				if (rd->raid_disk >= 0)
					md_rdev_unlink(md, rd->raid_disk);
			set_capacity(md->gd, 0);
			md_changed_set(md, 1);
			md->ro = 0;
		}
		spin_lock_irq(&md->write_lock);
		// Evaluated before in_sync is forced to 1: an array that was dirty, or has changes not yet
		// recorded, needs one more superblock write.
		bool mark_clean = !md->in_sync || md->flags;
		md->in_sync = 1;
		spin_unlock_irq(&md->write_lock);
		if (mark_clean) {
			// Runs after the lock is released, as it takes write_lock itself, and before mode 0
			// below gives up the members it writes to.
			md_update_sb(md, 1);
		}
		if (mode == 1)
			set_disk_ro(md->gd, 1);
		clear_bit(MD_RECOVERY_FROZEN, &md->recovery);
	}
	mutex_unlock(&md->open_mutex);
	if (mode == 0) {
		printk(KERN_INFO "md: %s stopped.\n", mdname(md));
		bitmap_destroy(md);
		if (md->bitmap_file) {
			// Restored while the file reference is still held, because fput may free the file.
			md_restore_bitmap_write_access(md->bitmap_file);
			fput(md->bitmap_file);
			md->bitmap_file = nullptr;
		}
		md->bitmap_offset = 0;
		// Together with raid_disks, ctime and hold_active cleared below, the empty member list is
		// what lets the last mddev_put delete the array.
		export_array(md);
		md->array_sectors = md->dev_sectors = 0;
		md->raid_disks = 0;
		md->recovery_cp = 0;
		md->resync_min = 0;
		md->resync_max = MaxSector;
		md->reshape_position = MaxSector;
		md->external = 0;
		md->persistent = 0;
		md->level = MD_LEVEL_NONE;
		md->clevel[0] = 0;
		// The remaining fields return to the values a new record has, so that the next assembly
		// under this number inherits nothing.
		md->flags = 0;
		md->ro = 0;
		md->chunk_sectors = md->ctime = md->utime = md->layout = md->max_disks = 0;
		md->events = 0;
		md->delta_disks = 0;
		md->new_level = MD_LEVEL_NONE;
		md->new_layout = md->new_chunk_sectors = 0;
		md->curr_resync = 0;
		md->resync_mismatches = 0;
		md->recovery = 0;
		spin_lock_irq(&md->write_lock);
		md->in_sync = 0;
		spin_unlock_irq(&md->write_lock);
		md_changed_set(md, 0);
		md->degraded = 0;
		md->barriers_work = 0;
		md_safemode_hint_set(md, 0);
		md->suspend_lo = md->suspend_hi = 0;
		md->sync_speed_min = md->sync_speed_max = 0;
		md->external_size = 0;
		md->metadata_type[0] = 0;
		(void)kobject_uevent(&disk_to_dev(md->gd)->kobj, KOBJ_CHANGE);
		// Ends the hold on an array made by name; it may vanish with its last reference.
		if (md->hold_active == UNTIL_STOP)
			md->hold_active = 0;
	} else if (was_running && mode == 1) {
		printk(KERN_INFO "md: %s switched to read-only mode.\n", mdname(md));
	}
	md_new_event(md);
	sysfs_notify(&md->kobj, nullptr, "array_state");
	return 0;
}

/* ---- shutdown ---- */

// Before the machine goes down every array is made read-only, so that its
// members carry clean superblocks; a busy array is skipped, not waited for.
static int md_notify_reboot(notifier_block *, unsigned long code, void *)
{
	if (code != SYS_DOWN && code != SYS_HALT && code != SYS_POWER_OFF)
		return NOTIFY_DONE;
	printk(KERN_INFO "md: stopping all md devices.\n");
	spin_lock(&all_mddevs_lock);
	mddev *md;
	list_for_each_entry(md, &all_mddevs, all_mddevs) {
		// The reference keeps the array listed while the lock is dropped for do_md_stop, which
		// sleeps, so the walk can go on from it afterwards.
		atomic_inc(&md->active);
		spin_unlock(&all_mddevs_lock);
		if (mutex_trylock(&md->reconfig_mutex)) {
			(void)do_md_stop(md, 1, 100);
			mutex_unlock(&md->reconfig_mutex);
		}
		spin_lock(&all_mddevs_lock);
		atomic_dec(&md->active); // the list still holds the array
	}
	spin_unlock(&all_mddevs_lock);
	// Let the members finish their writes.
	for (int i = 0; i < 1000; i++)
		mdelay(1);
	return NOTIFY_DONE;
}

// INT_MAX places this at the front of the reboot chain, ahead of notifiers with a lower priority.
static notifier_block md_notifier = {
	.notifier_call = md_notify_reboot,
	.next = nullptr,
	.priority = INT_MAX,
};

/* ---- start-up ---- */

static int __init md_init(void)
{
	if (register_blkdev(MD_MAJOR, "md"))
		return -1;
	// With 0 the kernel picks a free major and returns it, so a positive result is success here,
	// unlike the fixed major above.
	mdp_major = register_blkdev(0, "mdp");
	if (mdp_major <= 0) {
		unregister_blkdev(MD_MAJOR, "md");
		return -1;
	}
	// Covers every minor of both majors, so opening a number that has no array yet leads to
	// md_probe, which makes one.
	blk_register_region(MKDEV(MD_MAJOR, 0), 1UL << MINORBITS, nullptr, md_probe, nullptr, nullptr);
	blk_register_region(MKDEV(mdp_major, 0), 1UL << MINORBITS, nullptr, md_probe, nullptr, nullptr);
	md_misc_wq = create_singlethread_workqueue("md_misc");
	if (!md_misc_wq)
		return -ENOMEM;
	register_reboot_notifier(&md_notifier);
	md_sysctl_init();
	md_proc_init();
	return 0;
}
// Subsystem initcalls run before the device and late ones, so the registry and majors are ready
// for built-in code at those levels.
subsys_initcall(md_init);

// Does nothing, but gives personalities that call it a symbol to link against.
void md_integrity_add_rdev(rdev *, mddev *) {}

// What a personality built as a module calls.
EXPORT_SYMBOL_GPL(register_md_personality);
EXPORT_SYMBOL_GPL(unregister_md_personality);
EXPORT_SYMBOL_GPL(md_register_thread);
EXPORT_SYMBOL_GPL(md_unregister_thread);
EXPORT_SYMBOL_GPL(md_wakeup_thread);
EXPORT_SYMBOL_GPL(md_error);
EXPORT_SYMBOL_GPL(md_write_start);
EXPORT_SYMBOL_GPL(md_write_end);
EXPORT_SYMBOL_GPL(md_allow_write);
EXPORT_SYMBOL_GPL(md_new_event);
EXPORT_SYMBOL_GPL(md_wait_for_blocked_rdev);
EXPORT_SYMBOL_GPL(mddev_congested);
EXPORT_SYMBOL_GPL(md_set_array_sectors);
EXPORT_SYMBOL_GPL(md_check_no_bitmap);
EXPORT_SYMBOL_GPL(md_integrity_register);
EXPORT_SYMBOL_GPL(md_integrity_add_rdev);
