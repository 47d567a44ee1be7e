// Rt-mutexes with tasks run one at a time by the fake scheduler: owners
// boosted along the chain and deboosted on time-out, deadlock detection
// over cycles of owners, the depth limit, and pending-owner steals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asm/irqflags.h"
#include "fake_sched.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/rtmutex.h"
#include "vorix/smp_lock.h"

extern "C" {
void task_setprio(task_struct *p, int prio) { p->prio = prio; }
ktime_t ktime_get(void) { return (ktime_t)fake::now * 1000000; }
ktime_t ktime_get_real(void) { return ktime_get(); }

// Deadlines on the fake scheduler's clock: a timed sleep lets the clock
// jump to the expiry when nothing else runs.
void rt_timeout_init(rt_timeout *to, ktime_t expires, bool)
{
	to->sleeper.timer._expires = expires;
	to->sleeper.task = current;
}
bool rt_timeout_expired(rt_timeout *to)
{
	if (to->sleeper.task && ktime_get() >= to->sleeper.timer._expires)
		to->sleeper.task = nullptr;
	return !to->sleeper.task;
}
void rt_timeout_start(rt_timeout *to) { (void)rt_timeout_expired(to); }
void rt_timeout_sleep(rt_timeout *to)
{
	if (rt_timeout_expired(to))
		return;
	schedule_timeout((long)((to->sleeper.timer._expires - ktime_get() + 999999) / 1000000));
}
void rt_timeout_cancel(rt_timeout *) {}
}

namespace {

void prep(int prio)
{
	task_struct *t = current;
	t->prio = t->normal_prio = prio;
	plist_head_init(&t->pi_waiters);
	t->pi_blocked_on = nullptr;
}

class RtMutex : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		prep(120);
		max_lock_depth = 1024;
		host_log_take();
	}
	void TearDown() override { fake::reset(); }
};

TEST_F(RtMutex, WaiterBoostsOwnerAndTimeoutDeboosts)
{
	rt_mutex l;
	rt_mutex_init(&l);
	rt_mutex_lock(&l);
	int ret = 1;
	fake::spawn("high", [&] {
		prep(10);
		rt_timeout to;
		rt_timeout_init(&to, ktime_get() + 5000000, false);
		ret = rt_mutex_timed_lock(&l, &to, 0);
	});
	fake::run_others();
	EXPECT_EQ(current->prio, 10);
	schedule_timeout_uninterruptible(20);	/* the clock jumps past the waiter's expiry */
	fake::run_others();
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_EQ(current->prio, 120);
	rt_mutex_unlock(&l);
	EXPECT_FALSE(rt_mutex_is_locked(&l));
}

// main holds A; b holds B and waits for A; c (urgent) waits for B: both
// owners run at c's priority until they let go.
TEST_F(RtMutex, ChainBoostsEveryOwner)
{
	rt_mutex a, b;
	rt_mutex_init(&a);
	rt_mutex_init(&b);
	rt_mutex_lock(&a);
	int b_prio_after = -1;
	task_struct *tb = fake::spawn("b", [&] {
		prep(120);
		rt_mutex_lock(&b);
		rt_mutex_lock(&a);
		rt_mutex_unlock(&a);
		rt_mutex_unlock(&b);
		b_prio_after = current->prio;
	});
	fake::spawn("c", [&] {
		prep(10);
		rt_mutex_lock(&b);
		rt_mutex_unlock(&b);
	});
	fake::run_others();
	EXPECT_EQ(tb->prio, 10);
	EXPECT_EQ(current->prio, 10);
	rt_mutex_unlock(&a);
	EXPECT_EQ(current->prio, 120);
	fake::run_others();
	EXPECT_EQ(b_prio_after, 120);
	EXPECT_FALSE(rt_mutex_is_locked(&a));
	EXPECT_FALSE(rt_mutex_is_locked(&b));
}

// n tasks each hold lock i and wait for lock i+1; the last one asks, with
// detection, for lock `target` (-1: one held by main, outside the chain).
TEST_F(RtMutex, DeadlockDetectionTable)
{
	struct {
		const char *name;
		int n, target, depth_limit;
		int want;
		bool report;
	} cases[] = {
		{"own lock again", 1, 0, 1024, -EDEADLK, false},
		{"two-task cycle", 2, 0, 1024, -EDEADLK, false},
		{"three-task cycle to the first lock", 3, 0, 1024, -EDEADLK, false},
		{"three-task cycle to a middle lock", 3, 1, 1024, -EDEADLK, false},
		{"chain ending outside: no deadlock", 3, -1, 1024, 0, false},
		{"chain longer than the depth limit", 4, 0, 2, -EDEADLK, true},
		{"the same limit reached again: no second report", 4, 0, 2, -EDEADLK, false},
		{"another limit: reported", 4, 0, 1, -EDEADLK, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::reset();
		prep(120);
		max_lock_depth = c.depth_limit;
		host_log_take();
		rt_mutex locks[5], outside;
		for (auto &l : locks)
			rt_mutex_init(&l);
		rt_mutex_init(&outside);
		rt_mutex_lock(&outside);
		int locked = 0, result = 1;
		std::vector<task_struct *> ts;
		for (int i = 0; i < c.n; i++) {
			ts.push_back(nullptr);
			ts[i] = fake::spawn("t", [&, i] {
				prep(120);
				rt_mutex_lock(&locks[i]);
				locked++;
				while (locked < c.n)
					fake::yield();
				if (i < c.n - 1) {
					rt_mutex_lock(&locks[i + 1]);
					rt_mutex_unlock(&locks[i + 1]);
				} else {
					// The others must wait already, so that this lock closes the cycle.
					for (int j = 0; j < c.n - 1; j++)
						while (!fake::blocked(ts[j]))
							fake::yield();
					rt_mutex *t = c.target < 0 ? &outside : &locks[c.target];
					result = rt_mutex_lock_interruptible(t, 1);
					if (!result)
						rt_mutex_unlock(t);
				}
				rt_mutex_unlock(&locks[i]);
			});
		}
		fake::run_others();
		rt_mutex_unlock(&outside);
		fake::run_others();
		EXPECT_EQ(result, c.want);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("Maximum lock depth") != std::string::npos, c.report) << log;
		for (auto &l : locks)
			EXPECT_FALSE(rt_mutex_is_locked(&l));
		// Nothing of the refused waiter stays behind on any task.
		for (task_struct *t : ts) {
			EXPECT_TRUE(plist_head_empty(&t->pi_waiters));
			EXPECT_EQ(t->prio, 120);
		}
	}
}

// After unlock the top waiter is pending owner: a more urgent task takes
// the lock from it, an equally urgent one does not.
TEST_F(RtMutex, PendingOwnerSteal)
{
	struct {
		int thief_prio;
		int want;
	} cases[] = {{100, 1}, {120, 0}};
	for (auto &c : cases) {
		fake::reset();
		prep(120);
		rt_mutex l;
		rt_mutex_init(&l);
		rt_mutex_lock(&l);
		task_struct *w = fake::spawn("waiter", [&] {
			prep(120);
			rt_mutex_lock(&l);
			rt_mutex_unlock(&l);
		});
		fake::run_others();
		rt_mutex_unlock(&l);
		EXPECT_EQ(rt_mutex_owner(&l), w);
		current->prio = c.thief_prio;
		EXPECT_EQ(rt_mutex_trylock(&l), c.want) << c.thief_prio;
		EXPECT_EQ(rt_mutex_trylock(&l), 0) << "trylock by the owner";
		if (c.want)
			rt_mutex_unlock(&l);
		fake::run_others();
		EXPECT_FALSE(rt_mutex_is_locked(&l));
	}
}

// A holder of the big kernel lock lets it go while it sleeps on an
// rt-mutex and holds it again, at the same depth, once it has the lock.
TEST_F(RtMutex, SleeperGivesUpBigKernelLock)
{
	rt_mutex l;
	rt_mutex_init(&l);
	rt_mutex_lock(&l);
	int depth_after = -2;
	bool held_after = false;
	fake::spawn("bkl", [&] {
		prep(120);
		lock_kernel();
		lock_kernel();
		rt_mutex_lock(&l);
		depth_after = current->lock_depth;
		held_after = mutex_is_locked(&kernel_sem);
		rt_mutex_unlock(&l);
		unlock_kernel();
		unlock_kernel();
	});
	fake::run_others();
	ASSERT_TRUE(mutex_trylock(&kernel_sem)) << "the sleeper kept the big kernel lock";
	mutex_unlock(&kernel_sem);
	rt_mutex_unlock(&l);
	fake::run_others();
	EXPECT_EQ(depth_after, 1);
	EXPECT_TRUE(held_after);
	EXPECT_FALSE(mutex_is_locked(&kernel_sem));
	EXPECT_FALSE(rt_mutex_is_locked(&l));
}

// A waiter's own priority changed from outside moves its boost of the
// owner along; a signal that ends its wait takes the boost away.
TEST_F(RtMutex, AdjustPiAndSignalDeboost)
{
	rt_mutex l;
	rt_mutex_init(&l);
	rt_mutex_lock(&l);
	int ret = 1;
	task_struct *w = fake::spawn("waiter", [&] {
		prep(120);
		ret = rt_mutex_lock_interruptible(&l, 0);
	});
	fake::run_others();
	ASSERT_TRUE(fake::blocked(w));
	EXPECT_EQ(current->prio, 120);
	for (int prio : {10, 50, 120}) {
		w->prio = w->normal_prio = prio;
		rt_mutex_adjust_pi(w);
		EXPECT_EQ(current->prio, prio) << "waiter at " << prio;
	}
	w->prio = w->normal_prio = 20;
	rt_mutex_adjust_pi(w);
	EXPECT_EQ(current->prio, 20);
	set_tsk_thread_flag(w, THR_SIGPENDING);
	wake_up_process(w);
	fake::run_others();
	clear_tsk_thread_flag(w, THR_SIGPENDING);
	EXPECT_EQ(ret, -EINTR);
	EXPECT_EQ(current->prio, 120);
	EXPECT_FALSE(rt_mutex_has_waiters(&l));
	rt_mutex_unlock(&l);
	EXPECT_FALSE(rt_mutex_is_locked(&l));
}

TEST_F(RtMutex, InterruptedAndProxy)
{
	rt_mutex l;
	rt_mutex_init(&l);
	rt_mutex_lock(&l);
	int ret = 1;
	fake::spawn("sig", [&] {
		prep(120);
		set_tsk_thread_flag(current, THR_SIGPENDING);
		ret = rt_mutex_lock_interruptible(&l, 0);
		clear_tsk_thread_flag(current, THR_SIGPENDING);
	});
	fake::run_others();
	EXPECT_EQ(ret, -EINTR);
	rt_mutex_unlock(&l);

	// A proxy lock of a free lock takes it at once for the other task and
	// leaves the caller's interrupt state as it found it.
	for (bool irqs_off : {false, true}) {
		SCOPED_TRACE(irqs_off ? "interrupts off" : "interrupts on");
		rt_mutex p;
		rt_mutex_init(&p);
		rt_mutex_waiter w{};
		task_struct other{};
		other.prio = other.normal_prio = 120;
		plist_head_init(&other.pi_waiters);
		if (irqs_off)
			local_irq_disable();
		EXPECT_EQ(rt_mutex_start_proxy_lock(&p, &w, &other, 1), 1);
		EXPECT_EQ(irqs_disabled(), irqs_off);
		local_irq_enable();
		EXPECT_EQ(rt_mutex_owner(&p), &other);
	}
}

}  // namespace
