// Where writeback puts an inode it has written, and the writers and
// waiters around an inode under writeback. The record is never registered:
// no flusher takes the inodes the tests place on its lists, and a queued
// item is done by the queuer itself.
#include "vorix/backing-dev.h"
#include "vorix/dcache.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/wait.h"
#include "vorix/writeback.h"

extern list_head inode_in_use;

namespace {
backing_dev_info wbq_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-wbq"};
bool wbq_bdi_ready;
inode *destroyed;
bool keep_destroyed;

inode *wbq_alloc_inode(super_block *)
{
	inode *ino = (inode *)kmalloc(sizeof(inode), GFP_KERNEL);
	if (ino)
		inode_init_once(ino);
	return ino;
}

// Where a test asks, kept with the state a freed and poisoned inode would
// show (the under-writeback bit among them), for the test to free.
void wbq_destroy_inode(inode *ino)
{
	if (!keep_destroyed) {
		kfree(ino);
		return;
	}
	ino->i_state = ~0UL;
	__atomic_store_n(&destroyed, ino, __ATOMIC_RELEASE);
}

const super_operations wbq_sops = {.alloc_inode = wbq_alloc_inode, .destroy_inode = wbq_destroy_inode};

int wbq_set_super(super_block *sb, void *)
{
	int err = set_anon_super(sb, nullptr);
	if (!err) {
		sb->s_bdi = &wbq_bdi;
		sb->s_op = &wbq_sops;
	}
	return err;
}

fs_type wbq_fs = {.name = "wbqueue", .kill_sb = kill_anon_super};

// Its s_umount stays held for writing, as writeback_inodes_sb wants it.
super_block *wbq_super(void)
{
	if (!wbq_bdi_ready) {
		if (bdi_init(&wbq_bdi))
			return nullptr;
		wbq_bdi_ready = true;
	}
	INIT_LIST_HEAD(&wbq_fs.fs_supers);
	super_block *sb = sget(&wbq_fs, nullptr, wbq_set_super, nullptr);
	return IS_ERR(sb) ? nullptr : sb;
}

bool wait_flag(int *flag, unsigned long timeout)
{
	unsigned long deadline = jiffies + timeout;
	while (!__atomic_load_n(flag, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
		msleep(5);
	return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void put_clean(inode *ino)
{
	spin_lock(&inode_lock);
	ino->i_state &= ~(unsigned long)I_DIRTY;
	list_move(&ino->i_list, &inode_in_use);
	spin_unlock(&inode_lock);
	remove_inode_hash(ino);
	iput(ino);
}

// Dirtied again while written, using up the given part of the budget.
long redirty_consumes;
int redirtying_writepages(address_space *mapping, writeback_control *wbc)
{
	__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	wbc->nr_to_write -= redirty_consumes;
	return 0;
}
const address_space_operations redirtying_aops = {.writepages = redirtying_writepages};
} // namespace

// An inode dirtied again while written goes back to the newest end of
// b_dirty, stamped now when its first-dirtied time would put it before the
// inode already there; a periodic pass whose budget ran out sends it to
// b_more_io instead, its time kept.
KTEST_THREADED(writeback_requeues_a_redirtied_inode_in_first_dirtied_order)
{
	static const struct {
		const char *name;
		bool periodic;
		long consumes;
		unsigned long age, head_age;
		bool more_io, stamped;
	} rows[] = {
		{"periodic, budget left, older than the head", true, 1, 100, 10, false, true},
		{"periodic, budget left, younger than the head", true, 1, 10, 100, false, false},
		{"periodic, budget used up", true, 16, 100, 10, true, false},
		{"other pass, budget used up", false, 16, 100, 10, false, true},
	};
	super_block *sb = wbq_super();
	KEXPECT(sb != nullptr);
	if (!sb)
		return;
	for (const auto &row : rows) {
		inode *head = new_inode(sb), *ino = new_inode(sb);
		KEXPECT(head && ino);
		if (head && ino) {
			head->i_mode = ino->i_mode = S_IFREG | 0600;
			ino->i_mapping->a_ops = &redirtying_aops;
			__insert_inode_hash(head, head->i_ino);
			__insert_inode_hash(ino, ino->i_ino);
			unsigned long now = jiffies;
			spin_lock(&inode_lock);
			ino->i_state |= I_DIRTY_PAGES;
			ino->dirtied_when = now - row.age;
			list_move_tail(&ino->i_list, &wbq_bdi.wb.b_dirty);
			head->i_state |= I_DIRTY_PAGES;
			head->dirtied_when = now - row.head_age;
			list_move(&head->i_list, &wbq_bdi.wb.b_dirty);
			spin_unlock(&inode_lock);

			writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			wbc.nr_to_write = 16;
			wbc.range_cyclic = 1;
			wbc.for_kupdate = row.periodic;
			redirty_consumes = row.consumes;
			KEXPECT(sync_inode(ino, &wbc) == 0);

			spin_lock(&inode_lock);
			bool more_io = wbq_bdi.wb.b_more_io.next == &ino->i_list;
			bool newest = wbq_bdi.wb.b_dirty.next == &ino->i_list;
			bool stamped = !time_before(ino->dirtied_when, now);
			bool kept = ino->dirtied_when == now - row.age;
			spin_unlock(&inode_lock);
			bool placed = row.more_io ? more_io : newest;
			bool timed = row.stamped ? stamped : kept;
			if (!placed || !timed)
				printk(KERN_INFO "ktest: %s: more_io %d newest %d stamped %d kept %d\n", row.name, more_io, newest,
				       stamped, kept);
			KEXPECT(placed);
			KEXPECT(timed);
		}
		if (ino)
			put_clean(ino);
		if (head)
			put_clean(head);
	}
	deactivate_locked_super(sb);
}

namespace {
int held, let_go, written, waited;

int holding_writepages(address_space *, writeback_control *)
{
	__atomic_store_n(&held, 1, __ATOMIC_RELEASE);
	// Bounded, so that a test gone wrong does not hold its writer for good.
	unsigned long deadline = jiffies + 30 * HZ;
	while (!__atomic_load_n(&let_go, __ATOMIC_ACQUIRE) && time_before(jiffies, deadline))
		msleep(5);
	return 0;
}
const address_space_operations holding_aops = {.writepages = holding_writepages};

// Writes the inode and lets go of the only reference the test made.
int write_and_put(void *data)
{
	inode *ino = (inode *)data;
	(void)write_inode_now(ino, 0);
	iput(ino);
	__atomic_store_n(&written, 1, __ATOMIC_RELEASE);
	return 0;
}

int write_sb(void *data)
{
	writeback_inodes_sb((super_block *)data);
	__atomic_store_n(&waited, 1, __ATOMIC_RELEASE);
	return 0;
}

// What an inode's eviction does while the inode is under writeback.
int wait_sync_bit(void *data)
{
	inode *ino = (inode *)data;
	(void)out_of_line_wait_on_bit(&ino->i_state, __I_SYNC, inode_wait, TASK_UNINTERRUPTIBLE);
	__atomic_store_n(&waited, 1, __ATOMIC_RELEASE);
	return 0;
}

inode *held_unhashed_inode(super_block *sb)
{
	__atomic_store_n(&held, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&let_go, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&written, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&waited, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&destroyed, nullptr, __ATOMIC_RELAXED);
	keep_destroyed = true;
	inode *ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = S_IFREG | 0600;
	ino->i_mapping->a_ops = &holding_aops;
	task_struct *w = kthread_run(write_and_put, ino, "ktest-wbhold");
	if (IS_ERR(w)) {
		iput(ino);
		return nullptr;
	}
	if (!wait_flag(&held, 5 * HZ)) {
		__atomic_store_n(&let_go, 1, __ATOMIC_RELEASE);
		return nullptr;
	}
	return ino;
}

bool on_more_io(inode *ino)
{
	spin_guard g(&inode_lock);
	list_head *p;
	list_for_each(p, &wbq_bdi.wb.b_more_io) {
		if (p == &ino->i_list)
			return true;
	}
	return false;
}
} // namespace

// A pass that wrote nothing waits out the writer of a busy inode on
// b_more_io. That writer holds the last reference: the waiter must hold
// one too, or the inode is freed under it once the write is done.
KTEST_THREADED(writeback_waits_on_a_busy_inode_it_holds)
{
	super_block *sb = wbq_super();
	KEXPECT(sb != nullptr);
	if (!sb)
		return;
	inode *ino = held_unhashed_inode(sb);
	KEXPECT(ino != nullptr);
	if (ino) {
		spin_lock(&inode_lock);
		ino->i_state |= I_DIRTY_PAGES;
		ino->dirtied_when = jiffies - 1;
		list_move(&ino->i_list, &wbq_bdi.wb.b_dirty);
		spin_unlock(&inode_lock);
		task_struct *q = kthread_run(write_sb, sb, "ktest-wbwait");
		KEXPECT(!IS_ERR(q));
		if (!IS_ERR(q)) {
			unsigned long deadline = jiffies + 5 * HZ;
			while (!on_more_io(ino) && time_before(jiffies, deadline))
				msleep(5);
			KEXPECT(on_more_io(ino));
			// Well into its wait for the writer.
			msleep(100);
		}
		__atomic_store_n(&let_go, 1, __ATOMIC_RELEASE);
		KEXPECT(wait_flag(&written, 5 * HZ));
		if (!IS_ERR(q)) {
			bool done = wait_flag(&waited, 3 * HZ);
			KEXPECT(done);
			if (!done) {
				// It polls the freed inode: let it see the write is done.
				inode *gone = __atomic_load_n(&destroyed, __ATOMIC_ACQUIRE);
				if (gone)
					gone->i_state = 0;
				KEXPECT(wait_flag(&waited, 5 * HZ));
			}
		}
		inode *gone = __atomic_load_n(&destroyed, __ATOMIC_ACQUIRE);
		KEXPECT(gone == ino);
		if (gone == ino && __atomic_load_n(&waited, __ATOMIC_ACQUIRE))
			kfree(ino);
	}
	keep_destroyed = false;
	deactivate_locked_super(sb);
}

// A task sleeping on the under-writeback bit (an eviction) is woken when
// the write is done.
KTEST_THREADED(writeback_wakes_a_waiter_on_the_sync_bit)
{
	super_block *sb = wbq_super();
	KEXPECT(sb != nullptr);
	if (!sb)
		return;
	inode *ino = held_unhashed_inode(sb);
	KEXPECT(ino != nullptr);
	if (ino) {
		// The writer's reference is the only one: take one for the waiter.
		spin_lock(&inode_lock);
		__iget(ino);
		spin_unlock(&inode_lock);
		task_struct *x = kthread_run(wait_sync_bit, ino, "ktest-wbbit");
		KEXPECT(!IS_ERR(x));
		msleep(100);
		__atomic_store_n(&let_go, 1, __ATOMIC_RELEASE);
		KEXPECT(wait_flag(&written, 5 * HZ));
		if (!IS_ERR(x)) {
			bool woken = wait_flag(&waited, 2 * HZ);
			KEXPECT(woken);
			if (!woken) {
				wake_up_bit(&ino->i_state, __I_SYNC);
				KEXPECT(wait_flag(&waited, 5 * HZ));
			}
		}
		iput(ino);
		if (__atomic_load_n(&destroyed, __ATOMIC_ACQUIRE) == ino)
			kfree(ino);
	}
	keep_destroyed = false;
	deactivate_locked_super(sb);
}

namespace {
int expired_calls;
long expired_budget;
bool expired_kupdate;
dentry fake_root;

int recording_writepages(address_space *, writeback_control *wbc)
{
	expired_calls++;
	if (wbc->nr_to_write > expired_budget)
		expired_budget = wbc->nr_to_write;
	expired_kupdate = wbc->for_kupdate;
	wbc->nr_to_write--;
	return 0;
}
const address_space_operations recording_aops = {.writepages = recording_writepages};
} // namespace

// The periodic flush writes what has expired, no more than 1024 pages at a
// time, and leaves what was dirtied since.
KTEST_THREADED(periodic_writeback_writes_expired_inodes_1024_pages_a_pass)
{
	if (!dirty_writeback_interval)
		KTEST_SKIP("periodic write-back is off");
	super_block *sb = wbq_super();
	KEXPECT(sb != nullptr);
	if (!sb)
		return;
	inode *old = new_inode(sb), *young = new_inode(sb);
	KEXPECT(old && young);
	if (old && young) {
		old->i_mode = young->i_mode = S_IFREG | 0600;
		old->i_mapping->a_ops = young->i_mapping->a_ops = &recording_aops;
		__insert_inode_hash(old, old->i_ino);
		__insert_inode_hash(young, young->i_ino);
		expired_calls = 0;
		expired_budget = 0;
		expired_kupdate = false;
		unsigned long now = jiffies;
		spin_lock(&inode_lock);
		old->i_state |= I_DIRTY_PAGES;
		old->dirtied_when = now - msecs_to_jiffies(dirty_expire_interval * 10) - HZ;
		list_move(&old->i_list, &wbq_bdi.wb.b_dirty);
		young->i_state |= I_DIRTY_PAGES;
		young->dirtied_when = now;
		list_move(&young->i_list, &wbq_bdi.wb.b_dirty);
		spin_unlock(&inode_lock);
		// Mounted as far as a flusher's pass looks: a root, s_umount free.
		sb->s_root = &fake_root;
		up_write(&sb->s_umount);
		wbq_bdi.wb.last_old_flush = now - msecs_to_jiffies(dirty_writeback_interval * 10) - 1;
		(void)wb_do_writeback(&wbq_bdi.wb, 0);
		down_write(&sb->s_umount);
		sb->s_root = nullptr;
		if (expired_calls != 1 || expired_budget > 1024)
			printk(KERN_INFO "ktest: written %d times, budget %ld\n", expired_calls, expired_budget);
		KEXPECT(expired_calls == 1);
		KEXPECT(expired_budget > 0 && expired_budget <= 1024);
		KEXPECT(expired_kupdate);
		spin_lock(&inode_lock);
		bool old_clean = !(old->i_state & I_DIRTY);
		bool young_waits = wbq_bdi.wb.b_dirty.next == &young->i_list;
		spin_unlock(&inode_lock);
		KEXPECT(old_clean);
		KEXPECT(young_waits);
	}
	if (old)
		put_clean(old);
	if (young)
		put_clean(young);
	deactivate_locked_super(sb);
}
