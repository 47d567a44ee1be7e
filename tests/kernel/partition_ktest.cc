// A partition deleted while a sector lookup that found it in its slot
// has yet to cache it: the cache must not keep it past its release. A
// partition edit's delete that waits for the disk while a re-read
// replaces the partition: it must not delete the new one. Extended
// numbers taken on two processors at once stay one per partition. A
// table past the end asks the driver once for its native capacity.
// Block majors: dynamic, fixed and refused registrations. Partitions of
// two disks added and deleted at once are all added.
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/pagemap.h"
#include "vorix/kthread.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/uaccess_scope.h"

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

namespace {

// The partition-edit records as the request reads them.
struct blkpg_part {
	long long start, length;
	int pno;
	char devname[64], volname[64];
};
static_assert(sizeof(blkpg_part) == 152);
struct blkpg_arg {
	int op, flags, datalen;
	void *data;
};
static_assert(sizeof(blkpg_arg) == 24);

struct del_state {
	bdev *whole;
	int result, done;
};
del_state del;

int blkpg_deleter(void *)
{
	kernel_uaccess_scope ds;
	blkpg_part p;
	memset(&p, 0, sizeof(p));
	p.pno = 1;
	blkpg_arg a = {.op = 2, .flags = 0, .datalen = sizeof(p), .data = &p};
	del.result = blkdev_ioctl(del.whole, FMODE_READ, BLKPG, (unsigned long)&a);
	__atomic_store_n(&del.done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// The delete looks at the partition's openers under its bd_mutex and then
// waits for the disk's; a re-read meanwhile puts a partition with another
// (extended) device number in the slot, whose openers it never looked at.
KTEST_THREADED(partition_edit_delete_leaves_a_partition_a_reread_put_in_its_place)
{
	bdev *whole = open_by_devnum(MKDEV(1, 9), FMODE_READ);
	KEXPECT(!IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	gendisk *disk = whole->bd_disk;
	int old_flags = disk->flags;
	disk->flags |= DISK_EXT_DEVT;
	mutex_lock(&whole->bd_mutex);
	disk_part *old = add_partition(disk, 1, 0, 64, 0);
	mutex_unlock(&whole->bd_mutex);
	KEXPECT(!IS_ERR(old));
	bdev *oldb = IS_ERR(old) ? nullptr : bdget(part_devt(old));
	KEXPECT(oldb != nullptr);
	if (oldb) {
		memset(&del, 0, sizeof(del));
		del.whole = whole;
		// The re-read's hold on the disk, taken before the delete starts.
		mutex_lock(&whole->bd_mutex);
		task_struct *t = kthread_create(blkpg_deleter, nullptr, "ktest-blkpg");
		bool started = !IS_ERR(t);
		KEXPECT(started);
		bool waiting = false;
		if (started) {
			wake_up_process(t);
			// Past the open check when it holds the partition's mutex
			// and sleeps: on the disk's.
			unsigned long deadline = jiffies + 5 * HZ;
			while (!waiting && time_before(jiffies, deadline)) {
				msleep(20);
				waiting = mutex_is_locked(&oldb->bd_mutex) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE;
			}
		}
		KEXPECT(waiting);
		// The re-read: the old number goes to another partition first.
		delete_partition(disk, 1);
		disk_part *other = add_partition(disk, 2, 64, 64, 0);
		disk_part *fresh = add_partition(disk, 1, 128, 64, 0);
		KEXPECT(!IS_ERR(other) && !IS_ERR(fresh));
		bool renumbered = !IS_ERR(fresh) && part_devt(fresh) != oldb->bd_dev;
		KEXPECT(renumbered);
		mutex_unlock(&whole->bd_mutex);
		if (started) {
			unsigned long deadline = jiffies + 10 * HZ;
			while (!__atomic_load_n(&del.done, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
				msleep(10);
			KEXPECT(__atomic_load_n(&del.done, __ATOMIC_ACQUIRE));
			(void)kthread_stop(t);
		}
		disk_part *now = disk_get_part(disk, 1);
		if (!now || now != fresh || del.result != -EBUSY)
			printk(KERN_INFO "ktest: partition edit over a re-read: %d, slot %s\n", del.result,
			       !now ? "empty" : now == fresh ? "kept" : "other");
		KEXPECT(now == fresh && !IS_ERR(fresh));
		KEXPECT(del.result == -EBUSY);
		disk_put_part(now);
		mutex_lock(&whole->bd_mutex);
		delete_partition(disk, 1);
		delete_partition(disk, 2);
		mutex_unlock(&whole->bd_mutex);
		bdput(oldb);
	}
	disk->flags = old_flags;
	KEXPECT(blkdev_put(whole, FMODE_READ) == 0);
}

namespace {

// Two disks taking and giving back extended numbers at once, as two
// re-reads on different disks do: each number must lead back to the
// partition that took it.
constexpr int kExtParts = 8;
constexpr int kExtRounds = 3000;

struct ext_user {
	gendisk *disk;
	disk_part parts[kExtParts];
	int wrong, failed;
};
ext_user ext_users[2];
const bdev_operations ext_devt_fops = {};
int ext_started, ext_done;

void take_and_give_back(ext_user *u)
{
	for (int round = 0; round < kExtRounds; round++) {
		dev_t devt[kExtParts];
		for (int i = 0; i < kExtParts; i++) {
			devt[i] = 0;
			if (blk_alloc_devt(&u->parts[i], &devt[i]))
				u->failed++;
		}
		for (int i = 0; i < kExtParts; i++) {
			if (!devt[i])
				continue;
			int partno = -1;
			gendisk *d = get_gendisk(devt[i], &partno);
			if (d != u->disk || partno != u->parts[i].partno)
				u->wrong++;
			put_disk(d);
			blk_free_devt(devt[i]);
		}
	}
}

int ext_devt_taker(void *)
{
	__atomic_store_n(&ext_started, 1, __ATOMIC_RELEASE);
	take_and_give_back(&ext_users[1]);
	__atomic_store_n(&ext_done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(extended_numbers_taken_on_two_processors_stay_apart)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	memset(ext_users, 0, sizeof(ext_users));
	ext_started = ext_done = 0;
	bool made = true;
	for (int u = 0; u < 2; u++) {
		ext_users[u].disk = alloc_disk(1);
		if (!ext_users[u].disk) {
			made = false;
			continue;
		}
		ext_users[u].disk->fops = &ext_devt_fops;
		for (int i = 0; i < kExtParts; i++) {
			ext_users[u].parts[i].disk = ext_users[u].disk;
			ext_users[u].parts[i].partno = 1 + u * kExtParts + i;
		}
	}
	KEXPECT(made);
	task_struct *t = made ? kthread_create(ext_devt_taker, nullptr, "ktest-extdevt") : nullptr;
	KEXPECT(made && !IS_ERR(t));
	if (made && !IS_ERR(t)) {
		kthread_bind(t, raw_smp_processor_id() == 0 ? 1 : 0);
		wake_up_process(t);
		while (!__atomic_load_n(&ext_started, __ATOMIC_ACQUIRE))
			schedule_timeout_uninterruptible(1);
		take_and_give_back(&ext_users[0]);
		unsigned long deadline = jiffies + 60 * HZ;
		while (!__atomic_load_n(&ext_done, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
			msleep(10);
		KEXPECT(__atomic_load_n(&ext_done, __ATOMIC_ACQUIRE));
		(void)kthread_stop(t);
		for (const ext_user &u : ext_users) {
			if (u.wrong || u.failed)
				printk(KERN_INFO "ktest: extended numbers: %d led elsewhere, %d not taken\n", u.wrong,
				       u.failed);
			KEXPECT(u.wrong == 0);
			KEXPECT(u.failed == 0);
		}
	}
	for (ext_user &u : ext_users)
		put_disk(u.disk);
}

namespace {

// A driver that can expose more than it reports: its answer to the one
// request for the native capacity, and how often it was asked.
sector_t native_answer;
int native_asks;
u64 report_native(gendisk *, u64) { native_asks++; return native_answer; }

bool write_table(bdev *whole, sector_t start1, sector_t start2)
{
	page *pg = read_mapping_page(whole->bd_inode->i_mapping, 0, nullptr);
	if (IS_ERR(pg))
		return false;
	unsigned char *s = (unsigned char *)page_address(pg);
	memset(s, 0, 512);
	const struct {
		sector_t start;
		u32 count;
	} e[2] = {{start1, 10}, {start2, 4}};
	for (int i = 0; start1 && i < 2; i++) {
		unsigned char *p = s + 446 + 16 * i;
		p[4] = 0x83;
		for (int b = 0; b < 4; b++) {
			p[8 + b] = (unsigned char)(e[i].start >> (8 * b));
			p[12 + b] = (unsigned char)(e[i].count >> (8 * b));
		}
	}
	s[510] = 0x55;
	s[511] = 0xAA;
	(void)set_page_dirty(pg);
	page_cache_release(pg);
	return sync_blockdev(whole) == 0;
}

sector_t part_size(gendisk *disk, int partno, sector_t *start)
{
	disk_part *p = disk_get_part(disk, partno);
	sector_t n = p ? p->nr_sects : 0;
	*start = p ? p->start_sect : 0;
	disk_put_part(p);
	return n;
}

} // namespace

// A table running past the end: the driver is asked once for its native
// capacity; a larger answer keeps the partitions whole (even one that
// started behind the old end), an equal one cuts the last to the end
// and drops the one behind it, and a later re-read does not ask again.
KTEST_THREADED(partition_past_the_end_asks_once_for_the_native_capacity)
{
	bdev *whole = open_by_devnum(MKDEV(1, 22), FMODE_READ);
	KEXPECT(!IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	gendisk *disk = whole->bd_disk;
	const bdev_operations *old_fops = disk->fops;
	bdev_operations fops = *old_fops;
	fops.set_capacity = report_native;
	int old_flags = disk->flags;
	const sector_t cap = get_capacity(disk);
	KEXPECT(write_table(whole, cap - 1, cap + 5));
	disk->fops = &fops;
	disk->flags = (old_flags | DISK_EXT_DEVT) & ~DISK_NATIVE_CAPACITY;

	const struct {
		sector_t answer;
		bool asked_before;
		sector_t cap_after, p1_size, p2_size;
	} rounds[] = {
		{cap, false, cap, 1, 0},
		{cap + 100, true, cap, 1, 0},
		{cap + 16, false, cap + 16, 10, 4},
	};
	for (const auto &r : rounds) {
		native_answer = r.answer;
		native_asks = 0;
		if (!r.asked_before)
			disk->flags &= ~DISK_NATIVE_CAPACITY;
		mutex_lock(&whole->bd_mutex);
		int ret = rescan_partitions(disk, whole);
		mutex_unlock(&whole->bd_mutex);
		sector_t s1, s2;
		sector_t n1 = part_size(disk, 1, &s1), n2 = part_size(disk, 2, &s2);
		if (ret || native_asks != (r.asked_before ? 0 : 1) || get_capacity(disk) != r.cap_after ||
		    n1 != r.p1_size || n2 != r.p2_size)
			printk(KERN_INFO "ktest: native capacity %llu: ret %d, asked %d, capacity %llu, p1 %llu, p2 %llu\n",
			       (unsigned long long)r.answer, ret, native_asks, (unsigned long long)get_capacity(disk),
			       (unsigned long long)n1, (unsigned long long)n2);
		KEXPECT(ret == 0);
		KEXPECT(native_asks == (r.asked_before ? 0 : 1));
		KEXPECT(disk->flags & DISK_NATIVE_CAPACITY);
		KEXPECT(get_capacity(disk) == r.cap_after);
		KEXPECT(n1 == r.p1_size && (!n1 || s1 == cap - 1));
		KEXPECT(n2 == r.p2_size && (!n2 || s2 == cap + 5));
	}

	// Back to the RAM disk's own size, without a table.
	set_capacity(disk, cap);
	disk->fops = old_fops;
	mutex_lock(&whole->bd_mutex);
	check_disk_size_change(disk, whole);
	KEXPECT(write_table(whole, 0, 0));
	KEXPECT(rescan_partitions(disk, whole) == 0);
	mutex_unlock(&whole->bd_mutex);
	disk->flags = old_flags;
	KEXPECT(blkdev_put(whole, FMODE_READ) == 0);
}

// Dynamic majors come from the highest empty bucket down; a fixed major
// above 254 fills bucket major % 255, which the next dynamic request
// passes over; a taken major is refused; a long name keeps 15 characters.
KTEST(block_majors_dynamic_fixed_and_names)
{
	int m1 = register_blkdev(0, "ktest-twenty-chars-x");
	int m2 = register_blkdev(0, "ktest-b");
	KEXPECT(m1 > 1 && m2 > 0 && m2 < m1);
	int m3 = register_blkdev(0, "ktest-c");
	KEXPECT(m3 > 0 && m3 < m2);
	if (m3 > 0)
		unregister_blkdev((unsigned)m3, "ktest-c");
	// Bucket m3 is empty again: a fixed major landing in it takes it.
	int fixed = m3 > 0 ? m3 + 255 : 0;
	KEXPECT(fixed && register_blkdev((unsigned)fixed, "ktest-fixed") == 0);
	int m4 = register_blkdev(0, "ktest-d");
	KEXPECT(m4 > 0 && m4 < m3);
	KEXPECT(m1 <= 0 || register_blkdev((unsigned)m1, "ktest-again") == -EBUSY);
	KEXPECT(!fixed || register_blkdev((unsigned)fixed, "ktest-again") == -EBUSY);

	char text[128];
	seq_file sf = {};
	sf.buf = text;
	sf.size = sizeof(text);
	char want[64];
	if (m1 > 0) {
		blkdev_show(&sf, m1);
		snprintf(want, sizeof(want), "%3d ktest-twenty-ch\n", m1);
		KEXPECT(sf.count == strlen(want) && !memcmp(text, want, sf.count));
	}
	if (m3 > 0) {
		sf.count = 0;
		blkdev_show(&sf, m3);
		snprintf(want, sizeof(want), "%3d ktest-fixed\n", fixed);
		KEXPECT(sf.count == strlen(want) && !memcmp(text, want, sf.count));
	}

	if (m4 > 0)
		unregister_blkdev((unsigned)m4, "ktest-d");
	if (fixed)
		unregister_blkdev((unsigned)fixed, "ktest-fixed");
	if (m2 > 0)
		unregister_blkdev((unsigned)m2, "ktest-b");
	if (m1 > 0)
		unregister_blkdev((unsigned)m1, "ktest-twenty-ch");
	// All given back: the highest empty bucket is m1's again.
	int again = register_blkdev(0, "ktest-e");
	KEXPECT(again == m1);
	if (again > 0)
		unregister_blkdev((unsigned)again, "ktest-e");
}

namespace {

// Two disks adding and deleting a partition each, on two processors: a
// number let go by one must not be handed to the other while the first
// partition's device still holds it in sysfs.
struct churn {
	bdev *whole;
	int failed, last_err;
};
churn churns[2];
int churn_started, churn_done;
constexpr int kChurnRounds = 1500;

void churn_run(churn *c)
{
	gendisk *disk = c->whole->bd_disk;
	for (int i = 0; i < kChurnRounds; i++) {
		mutex_lock(&c->whole->bd_mutex);
		disk_part *p = add_partition(disk, 1, 0, 64, 0);
		if (IS_ERR(p)) {
			c->failed++;
			c->last_err = (int)PTR_ERR(p);
		} else {
			delete_partition(disk, 1);
		}
		mutex_unlock(&c->whole->bd_mutex);
	}
}

int churn_thread(void *)
{
	__atomic_store_n(&churn_started, 1, __ATOMIC_RELEASE);
	churn_run(&churns[1]);
	__atomic_store_n(&churn_done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(partitions_of_two_disks_churned_at_once_are_all_added)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	memset(churns, 0, sizeof(churns));
	churn_started = churn_done = 0;
	int old_flags[2] = {};
	bool opened = true;
	for (int i = 0; i < 2; i++) {
		bdev *bd = open_by_devnum(MKDEV(1, 23 + i), FMODE_READ);
		if (IS_ERR(bd)) {
			opened = false;
			continue;
		}
		churns[i].whole = bd;
		old_flags[i] = bd->bd_disk->flags;
		bd->bd_disk->flags |= DISK_EXT_DEVT;
	}
	KEXPECT(opened);
	task_struct *t = opened ? kthread_create(churn_thread, nullptr, "ktest-churn") : nullptr;
	KEXPECT(opened && !IS_ERR(t));
	if (opened && !IS_ERR(t)) {
		kthread_bind(t, raw_smp_processor_id() == 0 ? 1 : 0);
		wake_up_process(t);
		while (!__atomic_load_n(&churn_started, __ATOMIC_ACQUIRE))
			schedule_timeout_uninterruptible(1);
		churn_run(&churns[0]);
		unsigned long deadline = jiffies + 120 * HZ;
		while (!__atomic_load_n(&churn_done, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
			msleep(10);
		KEXPECT(__atomic_load_n(&churn_done, __ATOMIC_ACQUIRE));
		(void)kthread_stop(t);
		for (const churn &c : churns) {
			if (c.failed)
				printk(KERN_INFO "ktest: churned partitions: %d not added, last %d\n", c.failed, c.last_err);
			KEXPECT(c.failed == 0);
		}
	}
	for (int i = 0; i < 2; i++) {
		if (!churns[i].whole)
			continue;
		churns[i].whole->bd_disk->flags = old_flags[i];
		KEXPECT(blkdev_put(churns[i].whole, FMODE_READ) == 0);
	}
}
