// cfq over the simulated disk: per-process queues and their dispatch
// depth, slices by priority, idling for a synchronous reader, preemption
// by class, the asynchronous depth after synchronous I/O, the tunables.
#include <gtest/gtest.h>
#include <cstring>
#include "block_env.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/ioprio.h"
#include "vorix/sched.h"

using namespace blk_env;

namespace {
struct BlockCfq : ::testing::Test {
	io_context *saved = nullptr;
	void SetUp() override
	{
		reset();
		host_log_take();
		saved = current->io_context;
		current->io_context = nullptr;
	}
	void TearDown() override
	{
		if (current->io_context)
			exit_io_context(current);
		current->io_context = saved;
	}
};

// Plays another process by giving the one host task another I/O context.
struct process {
	io_context *ioc = nullptr;
	void enter()
	{
		if (!ioc)
			ioc = alloc_io_context(GFP_KERNEL, -1);
		current->io_context = ioc;
	}
	void leave() { current->io_context = nullptr; }
	void exit()
	{
		enter();
		exit_io_context(current);
		ioc = nullptr;
	}
};

elv_fs_entry *attr(sim_disk &d, const char *name)
{
	for (elv_fs_entry *a = d.q->elevator->elevator_type->elevator_attrs; a->attr.name; a++)
		if (!strcmp(a->attr.name, name))
			return a;
	return nullptr;
}

std::string show(sim_disk &d, const char *name)
{
	char page[32];
	ssize_t n = elv_attr_show(d.q->elevator, attr(d, name), page);
	return std::string(page, n > 0 ? n : 0);
}

void store(sim_disk &d, const char *name, const char *v)
{
	EXPECT_EQ(elv_attr_store(d.q->elevator, attr(d, name), v, strlen(v)), (ssize_t)strlen(v));
}

// a's synchronous read is served and done, then b's read arrives while
// a's queue idles and waits (d holds what it is sent).
void read_then_another_waits(sim_disk &d, process &a, process &b, bio_result *ra, bio_result *rb)
{
	a.enter();
	submit(d, 1000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, ra);
	ASSERT_EQ(d.held.size(), 1u);
	d.complete_held();
	EXPECT_EQ(ra->calls, 1);
	b.enter();
	submit(d, 900000, 4096, READ | (1 << BIO_RW_UNPLUG), 1, rb);
	EXPECT_EQ(d.held.size(), 0u);
}
} // namespace

TEST_F(BlockCfq, Tunables)
{
	sim_disk d(1000, "cfq");
	static const struct {
		const char *file, *def;
	} defaults[] = {
		{"quantum", "4\n"},	     {"fifo_expire_sync", "125\n"}, {"fifo_expire_async", "250\n"},
		{"back_seek_max", "16384\n"}, {"back_seek_penalty", "2\n"}, {"slice_sync", "100\n"},
		{"slice_async", "40\n"},      {"slice_async_rq", "2\n"},    {"slice_idle", "8\n"},
		{"low_latency", "1\n"},
	};
	for (auto &c : defaults)
		EXPECT_EQ(show(d, c.file), c.def) << c.file;
	static const struct {
		const char *file, *in, *out;
	} stores[] = {
		{"quantum", "0", "1\n"}, {"low_latency", "3", "1\n"}, {"slice_idle", "0", "0\n"},
		{"slice_sync", "150", "150\n"}, {"back_seek_penalty", "x", "1\n"},
	};
	for (auto &c : stores) {
		store(d, c.file, c.in);
		EXPECT_EQ(show(d, c.file), c.out) << c.file;
	}
}

// One busy queue may have 4 x quantum dispatched; with two, quantum.
TEST_F(BlockCfq, DispatchDepth)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b;
	std::vector<bio_result> ra(20), rb(20);
	a.enter();
	for (int i = 0; i < 20; i++)
		submit(d, 10000 * i, 4096, READ, i % 64, &ra[i]);
	blk_run_queue(d.q);
	EXPECT_EQ(d.held.size(), 16u);
	drain(d);
	for (auto &r : ra)
		EXPECT_EQ(r.calls, 1);
	d.held.clear();
	d.dispatched.clear();

	// Two processes with queued reads: the active one gets 4 at a time.
	b.enter();
	for (int i = 0; i < 10; i++)
		submit(d, 500000 + 10000 * i, 4096, READ, i, &rb[i]);
	a.enter();
	for (int i = 0; i < 10; i++)
		submit(d, 10000 * i, 4096, READ, 20 + i, &ra[i]);
	a.leave();
	blk_run_queue(d.q);
	EXPECT_LE(d.held.size(), 4u);
	drain(d);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(ra[i].calls, 2) << i;
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(rb[i].calls, 1) << i;
	a.exit();
	b.exit();
}

// "quantum" has no upper limit: past INT_MAX it is still a depth, not one
// that no count of dispatched requests can stay below.
TEST_F(BlockCfq, HugeQuantumStillDispatches)
{
	for (const char *q : {"2147483648", "4294967295"}) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		store(d, "quantum", q);
		process a, b;
		// One queue busy, then two: the active one sends all it has.
		for (int busy = 1; busy <= 2; busy++) {
			std::vector<bio_result> r(8 * busy);
			for (int i = 0; i < 8 * busy; i++) {
				(i < 8 ? a : b).enter();
				submit(d, (i < 8 ? 0 : 500000) + 10000 * (i % 8), 4096, READ, i, &r[i]);
			}
			b.leave();
			blk_run_queue(d.q);
			EXPECT_EQ(d.held.size(), 8u) << q << " busy " << busy;
			drain(d);
			for (int i = 0; i < 8 * busy; i++)
				EXPECT_EQ(r[i].calls, 1) << q << " busy " << busy << " " << i;
			d.held.clear();
			d.dispatched.clear();
		}
		a.exit();
		b.exit();
	}
}

// A synchronous reader that runs dry keeps the disk for the idle time;
// another process's requests wait until the timer fires.
TEST_F(BlockCfq, IdlingForASynchronousReader)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b;
	bio_result r1, r2, r3;
	ASSERT_NO_FATAL_FAILURE(read_then_another_waits(d, a, b, &r1, &r2));
	// a comes back within the idle window: served at once.
	a.enter();
	submit(d, 1008, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r3);
	EXPECT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.dispatched.back().first, 1008u);
	d.complete_held();
	// After the idle time, b gets the disk.
	advance(9);
	run_work();
	blk_run_queue(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.dispatched.back().first, 900000u);
	drain(d);
	EXPECT_EQ(r2.calls, 1);
	EXPECT_EQ(r3.calls, 1);
	a.leave();
	a.exit();
	b.exit();
}

// A real-time request preempts a best-effort queue; an idle-class one
// never does. A synchronous request preempts an asynchronous queue, a
// metadata request a queue with none pending; another best-effort reader
// waits its turn.
TEST_F(BlockCfq, PreemptionByClass)
{
	// Without a priority of its own the class follows the scheduling policy.
	static const struct {
		int cls, level, policy;
		bool first;
		int running_rw = READ, rw = READ;
	} cases[] = {{IOPRIO_CLASS_RT, 0, SCHED_NORMAL, true},
		     {IOPRIO_CLASS_IDLE, 0, SCHED_NORMAL, false},
		     {IOPRIO_CLASS_NONE, 0, SCHED_FIFO, true},
		     {IOPRIO_CLASS_NONE, 0, SCHED_RR, true},
		     {IOPRIO_CLASS_NONE, 0, SCHED_NORMAL, false},
		     {IOPRIO_CLASS_NONE, 0, SCHED_NORMAL, true, WRITE},
		     {IOPRIO_CLASS_NONE, 0, SCHED_NORMAL, true, READ, READ | (1 << BIO_RW_META)},
		     {IOPRIO_CLASS_IDLE, 0, SCHED_NORMAL, false, WRITE}};
	const int saved_policy = current->policy;
	for (auto &c : cases) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		d.max_take = 1;
		process be, other;
		std::vector<bio_result> rb(8);
		bio_result ro;
		be.enter();
		for (int i = 0; i < 8; i++)
			submit(d, 100 * i, 4096, c.running_rw, i, &rb[i]);
		size_t n0 = d.dispatched.size();
		EXPECT_GE(n0, 1u);
		other.enter();
		other.ioc->ioprio = IOPRIO_PRIO_VALUE(c.cls, c.level);
		current->policy = c.policy;
		submit(d, 700000, 4096, c.rw, 9, &ro);
		current->policy = saved_policy;
		// The driver takes the next one.
		d.complete_held();
		blk_run_queue(d.q);
		ASSERT_GT(d.dispatched.size(), n0);
		EXPECT_EQ(d.dispatched[n0].first == 700000u, c.first)
			<< c.cls << " policy " << c.policy << " rw " << c.running_rw << "/" << c.rw;
		d.max_take = ~0u;
		other.leave();
		drain(d);
		EXPECT_EQ(ro.calls, 1);
		be.exit();
		other.exit();
	}
}

// A priority set once the process's queues exist (set_task_ioprio stores
// the priority, then the flag) reaches them with its next request.
TEST_F(BlockCfq, PriorityChangeReachesExistingQueues)
{
	sim_disk d(1000000, "cfq");
	process be, other;
	bio_result first, ro;
	other.enter();
	submit(d, 600000, 4096, READ, 0, &first);
	drain(d);
	other.leave();
	EXPECT_EQ(first.calls, 1);
	// Then be has the last slice, so other's queue is not the one served.
	bio_result warm;
	be.enter();
	submit(d, 50, 4096, READ, 0, &warm);
	drain(d);
	be.leave();

	d.mode = sim_disk::HOLD;
	d.max_take = 1;
	std::vector<bio_result> rb(8);
	be.enter();
	for (int i = 0; i < 8; i++)
		submit(d, 100 * i, 4096, READ, i + 1, &rb[i]);
	size_t n0 = d.dispatched.size();
	other.enter();
	other.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0);
	other.ioc->ioprio_changed = 1;
	submit(d, 700000, 4096, READ, 9, &ro);
	d.complete_held();
	blk_run_queue(d.q);
	// Real-time now, it preempts the busy best-effort queue.
	ASSERT_GT(d.dispatched.size(), n0);
	EXPECT_EQ(d.dispatched[n0].first, 700000u);
	EXPECT_EQ(other.ioc->ioprio_changed, 0);
	d.max_take = ~0u;
	other.leave();
	drain(d);
	EXPECT_EQ(ro.calls, 1);
	be.exit();
	other.exit();
}

// A priority change moves the process's later asynchronous writes to the
// shared queue of the new priority, even when that queue does not exist
// yet: as real-time, the write preempts a busy best-effort reader.
TEST_F(BlockCfq, PriorityChangeMovesAsyncWritesToTheNewSharedQueue)
{
	sim_disk d(1000000, "cfq");
	process be, w;
	bio_result first, rw;
	w.enter();
	submit(d, 600000, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &first);
	drain(d);
	w.leave();
	EXPECT_EQ(first.calls, 1);

	d.mode = sim_disk::HOLD;
	d.max_take = 1;
	std::vector<bio_result> rb(8);
	be.enter();
	for (int i = 0; i < 8; i++)
		submit(d, 100 * i, 4096, READ, i + 1, &rb[i]);
	size_t n0 = d.dispatched.size();
	w.enter();
	w.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0);
	w.ioc->ioprio_changed = 1;
	submit(d, 700000, 4096, WRITE, 9, &rw);
	w.leave();
	d.complete_held();
	blk_run_queue(d.q);
	ASSERT_GT(d.dispatched.size(), n0);
	EXPECT_EQ(d.dispatched[n0].first, 700000u);
	d.max_take = ~0u;
	drain(d);
	EXPECT_EQ(rw.calls, 1);
	for (auto &r : rb)
		EXPECT_EQ(r.calls, 1);
	be.exit();
	w.exit();
}

// Out of queues, a process's writes go to the instance's fallback queue,
// which serves them at best-effort level 4 all along: 16 in its slice
// while another queue is busy, as its own level-4 queue would.
TEST_F(BlockCfq, FallbackQueueKeepsItsPriority)
{
	sim_disk d(100000000, "cfq");
	d.mode = sim_disk::HOLD;
	d.max_take = 0;
	process a, b;
	std::vector<bio_result> ra(40), rb(40);
	for (int i = 0; i < 40; i++) {
		a.enter();
		dry_cache = "cfq_queue";
		submit(d, 1000 * i, 4096, WRITE, i % 64, &ra[i]);
		dry_cache = nullptr;
		b.enter();
		b.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
		submit(d, 50000000 + 1000 * i, 4096, WRITE, i % 64, &rb[i]);
	}
	b.leave();
	d.max_take = ~0u;
	d.mode = sim_disk::COMPLETE_NOW;
	blk_run_queue(d.q);
	drain(d);
	ASSERT_EQ(d.dispatched.size(), 80u);
	size_t first_b = 0;
	while (first_b < d.dispatched.size() && d.dispatched[first_b].first < 50000000)
		first_b++;
	EXPECT_EQ(first_b, 16u);
	for (int i = 0; i < 40; i++) {
		EXPECT_EQ(ra[i].calls, 1) << i;
		EXPECT_EQ(rb[i].calls, 1) << i;
	}
	a.exit();
	b.exit();
}

// A request allocation that may sleep gets a queue of its own even when
// no queue can be had without sleeping: the reader then keeps the disk
// through its idle window instead of sharing the fallback queue.
TEST_F(BlockCfq, SleepingAllocationGetsItsOwnQueue)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b;
	bio_result r1, r2;
	dry_cache = "cfq_queue";
	dry_cache_atomic_only = true;
	ASSERT_NO_FATAL_FAILURE(read_then_another_waits(d, a, b, &r1, &r2));
	b.leave();
	dry_cache = nullptr;
	drain(d);
	EXPECT_EQ(r2.calls, 1);
	a.exit();
	b.exit();
}

// A synchronous queue that is idle-class through the idle scheduling
// policy has no idle window, so asynchronous writes still in the driver
// do not hold back its read.
TEST_F(BlockCfq, IdlePolicyQueueDoesNotWaitForAsyncToDrain)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process w, idle;
	bio_result rw, ri;
	w.enter();
	submit(d, 500000, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &rw);
	ASSERT_EQ(d.held.size(), 1u);
	const int saved_policy = current->policy;
	idle.enter();
	current->policy = SCHED_IDLE;
	submit(d, 100000, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &ri);
	current->policy = saved_policy;
	idle.leave();
	ASSERT_EQ(d.held.size(), 2u);
	EXPECT_EQ(d.dispatched.back().first, 100000u);
	drain(d);
	EXPECT_EQ(rw.calls, 1);
	EXPECT_EQ(ri.calls, 1);
	w.exit();
	idle.exit();
}

// With both queues busy from the start (no arrival to preempt on), every
// best-effort request goes to the driver before the idle class gets one;
// unless the idle process is inside exclusive file-system work: then it
// counts as best-effort and, there first, goes first.
TEST_F(BlockCfq, BusyBestEffortBeforeBusyIdleClass)
{
	for (bool excl : {false, true}) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		d.max_take = 1;
		process idle, be;
		std::vector<bio_result> ri(6), rb(6);
		spin_lock_irq(d.q->queue_lock);
		blk_stop_queue(d.q);
		spin_unlock_irq(d.q->queue_lock);
		idle.enter();
		idle.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
		if (excl)
			get_fs_excl();
		for (int i = 0; i < 6; i++)
			submit(d, 500000 + 100 * i, 4096, READ, i, &ri[i]);
		if (excl)
			put_fs_excl();
		// Long enough that the idle queue's place in the service tree, taken
		// on arrival, is earlier than any the best-effort queue can get: only
		// its class puts it behind.
		advance(HZ);
		be.enter();
		for (int i = 0; i < 6; i++)
			submit(d, 100 * i, 4096, READ, 6 + i, &rb[i]);
		be.leave();
		spin_lock_irq(d.q->queue_lock);
		queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
		spin_unlock_irq(d.q->queue_lock);
		blk_run_queue(d.q);
		drain(d);
		ASSERT_EQ(d.dispatched.size(), 12u);
		for (size_t i = 0; i < 6; i++)
			EXPECT_EQ(d.dispatched[i].first >= 500000u, excl) << "dispatch " << i << (excl ? " excl" : "");
		for (auto &r : ri)
			EXPECT_EQ(r.calls, 1);
		idle.exit();
		be.exit();
	}
}

// With low latency on, an asynchronous queue right after synchronous I/O
// may have one request in the driver; one more per synchronous slice
// (100 ms) since the last synchronous completion.
TEST_F(BlockCfq, AsyncDepthAfterSyncCompletion)
{
	static const struct {
		unsigned long since;
		size_t depth;
	} cases[] = {{9, 1}, {250, 2}};
	for (auto &c : cases) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		process a;
		a.enter();
		bio_result rs;
		submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &rs);
		d.complete_held();
		std::vector<bio_result> rw(8);
		for (int i = 0; i < 8; i++)
			submit(d, 100000 + 10000 * i, 4096, WRITE, i, &rw[i]);
		advance(c.since);	/* the reader's idle window passes */
		run_work();
		blk_run_queue(d.q);
		EXPECT_EQ(d.held.size(), c.depth) << c.since << " ms";
		a.leave();
		drain(d);
		for (auto &r : rw)
			EXPECT_EQ(r.calls, 1);
		a.exit();
	}
}

// A process's exit drops its queues; requests it left still complete.
TEST_F(BlockCfq, ExitWithRequestsInFlight)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a;
	a.enter();
	std::vector<bio_result> r(6);
	for (int i = 0; i < 6; i++)
		submit(d, 20000 * i, 4096, i % 2 ? WRITE : READ, i, &r[i]);
	blk_run_queue(d.q);
	a.exit();
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// Two processes reading interleaved blocks: when the active one runs dry
// the other, whose next request starts at the head, is served at once
// instead of idling, and from their next requests on they share a queue
// (the active one's, with no more process references, goes into it),
// until the shared queue stays seeky.
TEST_F(BlockCfq, CloseCooperatorSharesTheQueue)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b;
	bio_result r[6];
	a.enter();
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	ASSERT_EQ(d.held.size(), 1u);
	// a's queue is empty: b, whose request starts where a's ends, is
	// served at once rather than after a's idle window.
	b.enter();
	submit(d, 8, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	ASSERT_EQ(d.held.size(), 2u);
	EXPECT_EQ(d.dispatched.back().first, 8u);
	auto *shared = d.held[1]->elv_private2;
	EXPECT_NE(d.held[0]->elv_private2, shared);
	d.complete_held();
	// a's next request goes to b's queue, where b's next one merges with it.
	a.enter();
	submit(d, 16, 4096, READ, 2, &r[2]);
	b.enter();
	submit(d, 24, 4096, READ, 3, &r[3]);
	b.leave();
	blk_run_queue(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.held[0]->elv_private2, shared);
	EXPECT_EQ(d.dispatched.back(), (std::pair<sector_t, unsigned>(16, 16)));
	drain(d);
	// Seeky for more than a second, the shared queue is split at a's next
	// request: b keeps it, a gets a queue of its own.
	a.enter();
	submit(d, 400000, 4096, READ | (1 << BIO_RW_UNPLUG), 4, &r[4]);
	drain(d);
	advance(1001);
	submit(d, 800000, 4096, READ | (1 << BIO_RW_UNPLUG), 5, &r[5]);
	a.leave();
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_NE(d.held[0]->elv_private2, shared);
	drain(d);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(r[i].calls, 1) << i;
	a.exit();
	b.exit();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// Far apart, the same two processes keep their own queues and the active
// one idles for its process.
TEST_F(BlockCfq, DistantReadersDoNotCooperate)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b;
	bio_result r[2];
	a.enter();
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	b.enter();
	submit(d, 500000, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	b.leave();
	d.complete_held();
	run_work();
	blk_run_queue(d.q);
	EXPECT_EQ(d.held.size(), 0u);	/* idling for a */
	drain(d);
	EXPECT_EQ(r[1].calls, 1);
	a.exit();
	b.exit();
}

// A process exit that read its context's scheduler before the scheduler
// was torn down (here by a switch while the process's request is still
// queued) must still find the instance's lock: the teardown waits for a
// grace period before freeing, and the exit then sees the key cleared.
TEST_F(BlockCfq, ExitRacingTeardown)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	d.max_take = 0;
	process a;
	bio_result r;
	a.enter();
	submit(d, 4000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r);
	a.leave();
	ASSERT_NE(a.ioc->cfq_list.first, nullptr);
	auto *cic = hlist_entry(a.ioc->cfq_list.first, cfq_io_context, cic_list);
	// The exit's reader section opens and reads the key...
	rcu_read_lock();
	void *key = cic->key;
	ASSERT_NE(key, nullptr);
	bool finished = false;
	auto finish = [&] {
		// ... and goes on to take that instance's queue lock.
		blkdev_queue *q = *(blkdev_queue **)key;
		spin_lock_irq(q->queue_lock);
		EXPECT_EQ(cic->key, nullptr);
		spin_unlock_irq(q->queue_lock);
		rcu_read_unlock();
		finished = true;
	};
	on_grace_period = finish;
	on_sleep = [&] {
		d.max_take = ~0u;
		d.complete_held();
	};
	d.set_elevator("noop");
	EXPECT_TRUE(finished);
	if (!finished)
		finish();
	EXPECT_EQ(r.calls, 1);
	a.exit();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A process outlives a cfq instance of its disk: its context for that
// instance goes at its first request to the next one, not at its exit.
TEST_F(BlockCfq, ContextOfAGoneInstanceIsFreedAtTheNextLookup)
{
	sim_disk d(1000000, "cfq");
	process a;
	auto contexts = [&] {
		int n = 0;
		for (hlist_node *p = a.ioc->cfq_list.first; p; p = p->next)
			n++;
		return n;
	};
	bio_result r[2];
	for (int i = 0; i < 2; i++) {
		a.enter();
		submit(d, 4000 + 1000 * i, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[i]);
		a.leave();
		drain(d);
		EXPECT_EQ(r[i].calls, 1);
		EXPECT_EQ(contexts(), 1) << i;
		auto *cic = hlist_entry(a.ioc->cfq_list.first, cfq_io_context, cic_list);
		EXPECT_EQ(cic->key, d.q->elevator->elevator_data) << i;
		if (i == 0) {
			d.set_elevator("noop");
			EXPECT_EQ(cic->key, nullptr);
			d.set_elevator("cfq");
		}
	}
	a.exit();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// Asynchronous queues share the disk by priority: with another queue busy,
// a best-effort level-4 queue dispatches 2 x slice_async_rq x (8 - 4) = 16
// requests in its slice, then the level-0 queue gets its turn.
TEST_F(BlockCfq, AsyncQuotaPerSliceByLevel)
{
	sim_disk d(100000000, "cfq");
	d.mode = sim_disk::HOLD;
	d.max_take = 0;
	process a, b;
	std::vector<bio_result> ra(40), rb(40);
	for (int i = 0; i < 40; i++) {
		a.enter();
		a.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
		submit(d, 1000 * i, 4096, WRITE, i % 64, &ra[i]);
		b.enter();
		b.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
		submit(d, 50000000 + 1000 * i, 4096, WRITE, i % 64, &rb[i]);
	}
	b.leave();
	EXPECT_TRUE(d.dispatched.empty());
	d.max_take = ~0u;
	d.mode = sim_disk::COMPLETE_NOW;
	blk_run_queue(d.q);
	drain(d);
	ASSERT_EQ(d.dispatched.size(), 80u);
	size_t first_b = 0;
	while (first_b < d.dispatched.size() && d.dispatched[first_b].first < 50000000)
		first_b++;
	EXPECT_EQ(first_b, 16u);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(ra[i].calls + rb[i].calls, 2) << i;
	a.exit();
	b.exit();
}

// Without an I/O priority of its own a process's synchronous slice follows
// its nice value: level (nice + 20) / 5, 100 ms at level 4, 180 at 0, 40 at 7.
TEST_F(BlockCfq, SyncSliceFollowsTheNiceValue)
{
	static const struct {
		int nice;
		unsigned slice;
	} cases[] = {{0, 100}, {-20, 180}, {-10, 140}, {19, 40}};
	const int saved_prio = current->static_prio;
	for (auto &c : cases) {
		sim_disk d(100000000, "cfq");
		d.mode = sim_disk::HOLD;
		d.max_take = 1;
		process a, b;
		std::vector<bio_result> ra(110);
		bio_result rb;
		a.enter();
		current->static_prio = NICE_TO_PRIO(c.nice);
		for (int i = 0; i < 110; i++)
			submit(d, 16 * i, 4096, READ, i % 64, &ra[i]);
		current->static_prio = saved_prio;
		b.enter();
		submit(d, 90000000, 4096, READ, 0, &rb);
		b.leave();
		// Time passes between completions until b gets the disk.
		unsigned long start = jiffies;
		while (rb.calls == 0 && !d.held.empty() && d.dispatched.back().first != 90000000u) {
			d.complete_held();
			advance(4);
			run_work();
			blk_run_queue(d.q);
		}
		ASSERT_FALSE(d.dispatched.empty());
		EXPECT_EQ(d.dispatched.back().first, 90000000u) << "nice " << c.nice;
		EXPECT_NEAR(jiffies - start, msecs_to_jiffies(c.slice), 8) << "nice " << c.nice;
		d.max_take = ~0u;
		drain(d);
		a.exit();
		b.exit();
	}
}

// An idle-class queue is no cooperator: a best-effort reader at the same
// level that runs dry idles for its own process rather than hand the disk
// (and, through a merge, its later requests) to the idle class.
TEST_F(BlockCfq, IdleClassQueueIsNoCooperator)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b;
	bio_result r[2];
	a.enter();
	a.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	ASSERT_EQ(d.held.size(), 1u);
	b.enter();
	b.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
	submit(d, 8, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	b.leave();
	EXPECT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.dispatched.back().first, 0u);
	drain(d);
	EXPECT_EQ(r[1].calls, 1);
	a.exit();
	b.exit();
}

// An asynchronous queue whose slice is longer than the best synchronous one
// is keyed ahead of the queues already busy, not past every key there is.
TEST_F(BlockCfq, LongAsyncSliceKeysAheadOfBusyQueues)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	d.max_take = 1;
	store(d, "slice_async", "200");
	store(d, "low_latency", "0");
	process rd, wr;
	bio_result rr, rw;
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	rd.enter();
	submit(d, 1000, 4096, READ, 0, &rr);
	// Busy count 2: key now + (180 - 200) ms, before the reader's now.
	wr.enter();
	submit(d, 500000, 4096, WRITE, 1, &rw);
	wr.leave();
	spin_lock_irq(d.q->queue_lock);
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	spin_unlock_irq(d.q->queue_lock);
	blk_run_queue(d.q);
	ASSERT_FALSE(d.dispatched.empty());
	EXPECT_EQ(d.dispatched[0].first, 500000u);
	d.max_take = ~0u;
	drain(d);
	EXPECT_EQ(rr.calls + rw.calls, 2);
	rd.exit();
	wr.exit();
}

// A reader whose mean think time is within the idle time (8 ms) keeps its
// idle window: when it runs dry the disk waits for it. One that thinks
// longer loses it, and another process is served as soon as it asks.
TEST_F(BlockCfq, IdleWindowFollowsThinkTime)
{
	static const struct {
		unsigned long think;
		bool idles;
	} cases[] = {{5, true}, {9, false}};
	for (auto &c : cases) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		process a, b;
		std::vector<bio_result> ra(8);
		bio_result rb;
		a.enter();
		for (int i = 0; i < 8; i++) {
			if (i)
				advance(c.think);
			submit(d, 8 * i, 4096, READ | (1 << BIO_RW_UNPLUG), i, &ra[i]);
			ASSERT_EQ(d.held.size(), 1u) << i;
			d.complete_held();
		}
		b.enter();
		submit(d, 500000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &rb);
		b.leave();
		run_work();
		EXPECT_EQ(d.held.empty(), c.idles) << "think " << c.think;
		drain(d);
		EXPECT_EQ(rb.calls, 1);
		a.exit();
		b.exit();
	}
}

// Of a queue's requests the one nearest the head goes next; one behind it
// counts its distance times back_seek_penalty, and one further behind than
// back_seek_max is taken after those ahead (the elevator wraps).
TEST_F(BlockCfq, NextRequestByDistanceFromTheHead)
{
	static const struct {
		const char *penalty, *back_max;
		sector_t behind, first;
	} cases[] = {
		{"2", "16384", 9808, 10308},	/* 200 behind counts 400: 300 ahead wins */
		{"1", "16384", 9808, 9808},	/* 200 behind beats 300 ahead */
		{"1", "16384", 9708, 10308},	/* 300 either way: the higher start */
		{"1", "64", 9808, 10308},	/* 128 sectors back at most: behind wraps */
		{"1", "2147483648", 9808, 9808},	/* 2^32 sectors back: 200 behind is near */
	};
	for (auto &c : cases) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		store(d, "back_seek_penalty", c.penalty);
		store(d, "back_seek_max", c.back_max);
		process a;
		bio_result r[3];
		a.enter();
		submit(d, 10000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);	/* head now at 10008 */
		ASSERT_EQ(d.held.size(), 1u);
		d.max_take = 0;
		submit(d, 10308, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
		submit(d, c.behind, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
		d.complete_held();
		d.max_take = 1;
		blk_run_queue(d.q);
		ASSERT_EQ(d.dispatched.size(), 2u);
		EXPECT_EQ(d.dispatched[1].first, c.first) << "penalty " << c.penalty << " behind " << c.behind;
		d.max_take = ~0u;
		drain(d);
		a.exit();
	}
}

// The first dispatch of a slice serves the oldest request once its FIFO
// time (fifo_expire_sync, 125 ms) has passed, ahead of the nearer one.
TEST_F(BlockCfq, ExpiredRequestFirstInTheSlice)
{
	static const struct {
		unsigned long wait;
		sector_t first;
	} cases[] = {{0, 1000}, {124, 1000}, {126, 500000}};
	for (auto &c : cases) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		d.max_take = 0;
		process a;
		bio_result r[2];
		a.enter();
		submit(d, 500000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
		submit(d, 1000, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
		advance(c.wait);
		run_work();
		d.max_take = 1;
		blk_run_queue(d.q);
		ASSERT_EQ(d.dispatched.size(), 1u);
		EXPECT_EQ(d.dispatched[0].first, c.first) << "after " << c.wait;
		d.max_take = ~0u;
		drain(d);
		a.exit();
	}
}

// Idling is not worth it either when less of the slice (100 ms from the
// first completion) is left than the reader takes to think: with another
// reader waiting, a reader that thinks 6 ms idles after its read 90 ms in,
// not after the one 96 ms in.
TEST_F(BlockCfq, NoIdlingAtTheEndOfTheSlice)
{
	static const struct {
		int reads;
		bool idles;
	} cases[] = {{16, true}, {17, false}};
	for (auto &c : cases) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		process a, b;
		std::vector<bio_result> ra(c.reads);
		bio_result rb;
		for (int i = 0; i < c.reads; i++) {
			if (i)
				advance(6);
			if (i == c.reads - 1) {
				b.enter();
				submit(d, 500000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &rb);
				EXPECT_TRUE(d.held.empty());
			}
			a.enter();
			submit(d, 8 * i, 4096, READ | (1 << BIO_RW_UNPLUG), i, &ra[i]);
			ASSERT_EQ(d.held.size(), 1u) << i;
			d.complete_held();
		}
		a.leave();
		run_work();
		EXPECT_EQ(d.held.empty(), c.idles) << c.reads << " reads";
		drain(d);
		EXPECT_EQ(rb.calls, 1);
		a.exit();
		b.exit();
	}
}

// Two requests of one queue may not share a start sector in its sector
// tree: the one already there goes to the driver at once, and neither is
// lost.
TEST_F(BlockCfq, RequestAtAQueuedStartSendsTheOlderOne)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	d.max_take = 0;
	process a;
	bio_result r[2];
	a.enter();
	submit(d, 1000, 4096, READ, 0, &r[0]);
	submit(d, 1000, 8192, READ, 1, &r[1]);
	d.max_take = ~0u;
	blk_run_queue(d.q);
	ASSERT_EQ(d.dispatched.size(), 2u);
	EXPECT_EQ(d.dispatched[0], (std::pair<sector_t, unsigned>(1000, 8)));
	EXPECT_EQ(d.dispatched[1], (std::pair<sector_t, unsigned>(1000, 16)));
	drain(d);
	EXPECT_EQ(r[0].calls, 1);
	EXPECT_EQ(r[1].calls, 1);
	a.exit();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A request that absorbs an older one (a bio closed the gap between them)
// takes its place and expiry time in the FIFO: once that time has passed
// it is served first, ahead of a later request nearer the head.
TEST_F(BlockCfq, MergedRequestKeepsTheOlderFifoTime)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	d.max_take = 0;
	store(d, "fifo_expire_sync", "1");
	process a;
	bio_result r[4];
	a.enter();
	submit(d, 50016, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	submit(d, 100, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	advance(2);
	// Its own time has not passed yet; the one it absorbs has.
	submit(d, 50000, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
	submit(d, 50008, 4096, READ | (1 << BIO_RW_UNPLUG), 3, &r[3]);
	d.max_take = 1;
	blk_run_queue(d.q);
	ASSERT_EQ(d.dispatched.size(), 1u);
	EXPECT_EQ(d.dispatched[0], (std::pair<sector_t, unsigned>(50000, 24)));
	d.max_take = ~0u;
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
	a.exit();
}

// A reader whose queue idles for it may take one request past a full
// list in each slice: it is what the disk waits for.
TEST_F(BlockCfq, IdlingReaderGetsOneRequestPastAFullList)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	// Room up to the batchers' half again: the list's limit alone refuses.
	d.q->nr_requests = 4;
	blk_queue_congestion_threshold(d.q);
	process a, b;
	bio_result r;
	a.enter();
	submit(d, 1000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r);
	d.complete_held();
	b.enter();
	request *full[4];
	for (auto &rq : full)
		ASSERT_NE(rq = blk_get_request(d.q, READ, GFP_ATOMIC), nullptr);
	a.enter();
	request *granted = blk_get_request(d.q, READ, GFP_ATOMIC);
	EXPECT_NE(granted, nullptr);
	EXPECT_EQ(blk_get_request(d.q, READ, GFP_ATOMIC), nullptr);
	if (granted)
		blk_put_request(granted);
	for (auto *rq : full)
		blk_put_request(rq);
	a.leave();
	drain(d);
	EXPECT_EQ(r.calls, 1);
	a.exit();
	b.exit();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A process that leaves before its planned merge took place gives back
// the reference it had reserved on the queue it was to join: counted as a
// process still to come, that queue would draw the next cooperator into
// it instead of going into the cooperator.
TEST_F(BlockCfq, ExitBeforeAPlannedMergeDropsItsReservation)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	process a, b, c;
	bio_result r[4];
	a.enter();
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	// b reads on from a's end: a's queue is to go into b's.
	b.enter();
	submit(d, 8, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	ASSERT_EQ(d.held.size(), 2u);
	a.exit();
	// c reads on from b's end while b's read is out: b's queue, with one
	// process again, goes into c's.
	c.enter();
	submit(d, 16, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
	ASSERT_EQ(d.held.size(), 3u);
	auto *c_queue = d.held[2]->elv_private2;
	d.complete_held();
	b.enter();
	submit(d, 24, 4096, READ | (1 << BIO_RW_UNPLUG), 3, &r[3]);
	b.leave();
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.held[0]->elv_private2, c_queue);
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
	b.exit();
	c.exit();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

// A non-rotating disk is first taken to queue in hardware, and then not
// worth idling for; once it is seen to hold no more than a request at a
// time under a deeper queue, idling for a reader comes back.
TEST_F(BlockCfq, NonRotatingDiskIdlesOnceSeenNotToQueue)
{
	sim_disk d(1000000, "cfq");
	d.mode = sim_disk::HOLD;
	queue_flag_set_unlocked(QUEUE_FLAG_NONROT, d.q);
	process a, b;
	std::vector<bio_result> r(60);
	bio_result first[2], last[2];
	a.enter();
	submit(d, 1000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &first[0]);
	d.complete_held();
	b.enter();
	submit(d, 900000, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &first[1]);
	EXPECT_EQ(d.held.size(), 1u) << "idled for a";
	drain(d);
	a.enter();
	d.max_take = 0;
	for (int i = 0; i < 60; i++)
		submit(d, 10000 + 1000 * i, 4096, READ | (1 << BIO_RW_UNPLUG), i % 64, &r[i]);
	d.max_take = 1;
	for (int i = 0; i < 60; i++) {
		blk_run_queue(d.q);
		ASSERT_EQ(d.held.size(), 1u) << i;
		d.complete_held();
	}
	a.leave();
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
	d.max_take = ~0u;
	ASSERT_NO_FATAL_FAILURE(read_then_another_waits(d, a, b, &last[0], &last[1]));
	drain(d);
	EXPECT_EQ(last[1].calls, 1);
	a.exit();
	b.exit();
}

// A scheduler torn down while its process exits on another processor:
// the exit either finds the key still set and waits on the queue lock, or
// finds it cleared and may free the process's io_context at once. So the
// teardown must be done with the io_context (its lock and hint) before it
// clears the key.
TEST_F(BlockCfq, TeardownIsDoneWithTheIoContextBeforeItClearsTheKey)
{
	sim_disk d(1000000, "cfq");
	process a;
	bio_result r;
	a.enter();
	submit(d, 4000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r);
	a.leave();
	drain(d);
	ASSERT_NE(a.ioc->cfq_list.first, nullptr);
	auto *cic = hlist_entry(a.ioc->cfq_list.first, cfq_io_context, cic_list);
	int looks = 0;
	on_lock_irqsave = [&](raw_spinlock_t *l) {
		if (l != &a.ioc->lock)
			return;
		looks++;
		EXPECT_NE(__atomic_load_n(&cic->key, __ATOMIC_ACQUIRE), nullptr)
			<< "an exit reading the key now would free the io_context being locked";
	};
	d.set_elevator("noop");
	on_lock_irqsave = nullptr;
	EXPECT_GE(looks, 1);
	EXPECT_EQ(cic->key, nullptr);
	EXPECT_EQ(r.calls, 1);
	a.exit();
}

// Synchronous and asynchronous requests do not share the driver: a writer
// waits while a read is out, and a reader with an idle window waits for
// the writes out to drain before its reads go.
TEST_F(BlockCfq, SyncAndAsyncDoNotMixInTheDriver)
{
	for (bool read_first : {true, false}) {
		sim_disk d(1000000, "cfq");
		d.mode = sim_disk::HOLD;
		if (read_first)
			store(d, "slice_idle", "0");	/* the reader's queue is not kept */
		process a, b;
		bio_result rr, rw;
		for (int step = 0; step < 2; step++) {
			if ((step == 0) == read_first) {
				a.enter();
				submit(d, 1000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &rr);
			} else {
				b.enter();
				submit(d, 500000, 4096, WRITE | (1 << BIO_RW_UNPLUG), 1, &rw);
			}
		}
		b.leave();
		ASSERT_EQ(d.held.size(), 1u) << "read first " << read_first;
		EXPECT_EQ(d.dispatched[0].first, read_first ? 1000u : 500000u);
		d.complete_held();
		run_work();
		ASSERT_EQ(d.held.size(), 1u) << "read first " << read_first;
		EXPECT_EQ(d.dispatched[1].first, read_first ? 500000u : 1000u);
		drain(d);
		EXPECT_EQ(rr.calls, 1);
		EXPECT_EQ(rw.calls, 1);
		a.exit();
		b.exit();
	}
}
