// The request queue over a simulated disk: allocation limits, congestion
// and batching, plugging, submission checks and remapping, merging into
// requests, piecewise completion, the completion softirq, timeouts, tags.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include "block_env.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/writeback.h"
#include "asm/irqflags.h"

using namespace blk_env;

namespace {
struct BlockQueue : ::testing::Test {
	void SetUp() override
	{
		reset();
		host_log_take();
	}
	void TearDown() override { host_log_take(); }
};

// Allocates n requests of one direction without sleeping.
std::vector<request *> grab(blkdev_queue *q, int rw, int n)
{
	std::vector<request *> v;
	for (int i = 0; i < n; i++) {
		request *rq = blk_get_request(q, rw, GFP_ATOMIC);
		if (!rq)
			break;
		v.push_back(rq);
	}
	return v;
}

bool congested(blkdev_queue *q, int sync)
{
	return q->backing_dev_info.state & (1UL << (sync ? BDI_sync_congested : BDI_async_congested));
}
} // namespace

TEST_F(BlockQueue, CongestionThresholds)
{
	sim_disk d(1000);
	static const struct {
		unsigned long nr;
		unsigned on, off;
	} cases[] = {{128, 113, 103}, {1, 1, 1}, {4, 4, 3}, {512, 449, 415}};
	for (auto &c : cases) {
		d.q->nr_requests = c.nr;
		blk_queue_congestion_threshold(d.q);
		EXPECT_EQ(d.q->nr_congestion_on, c.on) << c.nr;
		EXPECT_EQ(d.q->nr_congestion_off, c.off) << c.nr;
	}
}

// A limit stored from the sysfs file may be far past an int: the list
// stays open, neither congested nor full, and its frees wake no one wrongly.
TEST_F(BlockQueue, HugeRequestLimitLeavesTheListOpen)
{
	sim_disk d(1000);
	static const unsigned long limits[] = {1UL << 31, 3000000000UL, 1UL << 32, (1UL << 32) + 8, ~0UL / 3 * 2 + 5, ~0UL};
	for (unsigned long nr : limits) {
		spin_lock_irq(d.q->queue_lock);
		d.q->nr_requests = nr;
		blk_queue_congestion_threshold(d.q);
		spin_unlock_irq(d.q->queue_lock);
		EXPECT_GE(d.q->nr_congestion_on, d.q->nr_congestion_off) << nr;
		EXPECT_GT(d.q->nr_congestion_off, 1000u) << nr;
		auto v = grab(d.q, WRITE, 40);
		EXPECT_EQ(v.size(), 40u) << nr;
		EXPECT_FALSE(congested(d.q, 0)) << nr;
		EXPECT_FALSE(blk_queue_flag(d.q, QUEUE_FLAG_ASYNCFULL)) << nr;
		for (auto *r : v)
			blk_put_request(r);
		EXPECT_EQ(d.q->rq.allocated[0], 0);
	}
	if (current->io_context) {
		put_io_context(current->io_context);
		current->io_context = nullptr;
	}
}

// Writes are the asynchronous direction: marked congested while the 113th
// is allocated, cleared below 103; full at 128 with the first to fill the
// list made the batcher, which may go on to 192.
TEST_F(BlockQueue, CongestionFullAndBatching)
{
	sim_disk d(1000);
	auto v = grab(d.q, WRITE, 112);
	ASSERT_EQ(v.size(), 112u);
	EXPECT_FALSE(congested(d.q, 0));
	v.push_back(blk_get_request(d.q, WRITE, GFP_ATOMIC));
	EXPECT_TRUE(congested(d.q, 0));
	EXPECT_FALSE(congested(d.q, 1));
	auto more = grab(d.q, WRITE, 14);
	EXPECT_EQ(more.size(), 14u);	/* 127 allocated */
	EXPECT_FALSE(blk_queue_flag(d.q, QUEUE_FLAG_ASYNCFULL));
	request *r128 = blk_get_request(d.q, WRITE, GFP_ATOMIC);
	ASSERT_NE(r128, nullptr);
	EXPECT_TRUE(blk_queue_flag(d.q, QUEUE_FLAG_ASYNCFULL));
	io_context *ioc = current->io_context;
	ASSERT_NE(ioc, nullptr);
	EXPECT_EQ(ioc->batch_requests, 31);	/* one of its batch of 32 used */
	// The batcher goes on within its batch time; the cap is 192.
	auto batch = grab(d.q, WRITE, 100);
	EXPECT_EQ(batch.size(), 31u);
	EXPECT_EQ(d.q->rq.allocated[0], 159);
	// Out of batch: refused.
	EXPECT_EQ(blk_get_request(d.q, WRITE, GFP_ATOMIC), nullptr);
	// A fresh batch after the batch time is refused too: only the full
	// flag's first setter batches.
	advance(BLK_BATCH_TIME + 1);
	EXPECT_EQ(blk_get_request(d.q, WRITE, GFP_ATOMIC), nullptr);
	// Reads are untouched.
	request *rd = blk_get_request(d.q, READ, GFP_ATOMIC);
	EXPECT_NE(rd, nullptr);
	blk_put_request(rd);

	for (auto *r : batch)
		blk_put_request(r);
	blk_put_request(r128);
	for (auto *r : more)
		blk_put_request(r);
	EXPECT_TRUE(congested(d.q, 0));	/* 113 allocated */
	while (d.q->rq.allocated[0] > 103) {
		blk_put_request(v.back());
		v.pop_back();
	}
	EXPECT_TRUE(congested(d.q, 0));	/* cleared below 103 */
	blk_put_request(v.back());
	v.pop_back();
	EXPECT_FALSE(congested(d.q, 0));
	EXPECT_FALSE(blk_queue_flag(d.q, QUEUE_FLAG_ASYNCFULL));
	for (auto *r : v)
		blk_put_request(r);
	EXPECT_EQ(d.q->rq.allocated[0], 0);
	EXPECT_EQ(d.q->rq.elv_private, 0);
	put_io_context(current->io_context);
	current->io_context = nullptr;
}

// A second writer that finds the list full sleeps until a write is freed;
// a direction marked starved is also woken by frees of the other.
TEST_F(BlockQueue, WaitersAndStarvedDirections)
{
	sim_disk d(1000);
	d.q->nr_requests = 1;
	blk_queue_congestion_threshold(d.q);
	request *w = blk_get_request(d.q, WRITE, GFP_ATOMIC);
	ASSERT_NE(w, nullptr);
	// Another task without a batch.
	io_context *batcher = current->io_context;
	current->io_context = nullptr;
	EXPECT_EQ(blk_get_request(d.q, WRITE, GFP_ATOMIC), nullptr);
	on_sleep = [&] { blk_put_request(w); };
	request *w2 = blk_get_request(d.q, WRITE, GFP_KERNEL);
	ASSERT_NE(w2, nullptr);
	EXPECT_EQ(sleeps, 1);
	blk_put_request(w2);

	wait_queue_t waiter;
	INIT_LIST_HEAD(&waiter.task_list);
	waiter.flags = 0;
	request *r = blk_get_request(d.q, READ, GFP_ATOMIC);
	ASSERT_TRUE(r);
	list_add_tail(&waiter.task_list, &d.q->rq.wait[0].task_list);
	blk_put_request(r);	/* a read: the writer stays asleep */
	EXPECT_FALSE(list_empty(&waiter.task_list));
	d.q->rq.starved[0] = 1;
	r = blk_get_request(d.q, READ, GFP_ATOMIC);
	blk_put_request(r);
	EXPECT_TRUE(list_empty(&waiter.task_list));
	put_io_context(current->io_context);
	current->io_context = batcher;
	put_io_context(current->io_context);
	current->io_context = nullptr;
}

// A task that has to wait unplugs the queue before it sleeps, and once
// woken it is a batcher: the list's batcher refilling the list meanwhile
// does not send it back to sleep.
TEST_F(BlockQueue, WaiterUnplugsThenBatchesPastARefilledList)
{
	sim_disk d(1000);
	d.q->nr_requests = 2;
	blk_queue_congestion_threshold(d.q);
	auto a = grab(d.q, WRITE, 2);
	ASSERT_EQ(a.size(), 2u);
	io_context *ioc_a = current->io_context;
	current->io_context = nullptr;	/* another task */
	spin_lock_irq(d.q->queue_lock);
	blk_plug_device(d.q);
	spin_unlock_irq(d.q->queue_lock);
	const int calls = d.request_fn_calls;
	bool plugged_at_sleep = true;
	int runs_at_sleep = 0;
	request *refill = nullptr;
	on_sleep = [&] {
		if (sleeps == 1) {
			plugged_at_sleep = blk_queue_plugged(d.q);
			runs_at_sleep = d.request_fn_calls - calls;
		}
		// The first task frees one and, the first time, takes it again.
		io_context *waiter = current->io_context;
		current->io_context = ioc_a;
		blk_put_request(a.back());
		a.pop_back();
		if (sleeps == 1)
			refill = blk_get_request(d.q, WRITE, GFP_ATOMIC);
		current->io_context = waiter;
	};
	request *b = blk_get_request(d.q, WRITE, GFP_KERNEL);
	ASSERT_NE(b, nullptr);
	EXPECT_FALSE(plugged_at_sleep);
	EXPECT_EQ(runs_at_sleep, 1);
	EXPECT_NE(refill, nullptr);
	EXPECT_EQ(sleeps, 1);
	EXPECT_EQ(d.q->rq.allocated[0], 3);	/* past the limit, within half again */
	on_sleep = nullptr;
	blk_put_request(b);
	if (refill)
		blk_put_request(refill);
	for (auto *r : a)
		blk_put_request(r);
	EXPECT_EQ(d.q->rq.allocated[0], 0);
	put_io_context(current->io_context);
	current->io_context = ioc_a;
	put_io_context(current->io_context);
	current->io_context = nullptr;
}

// A request the scheduler refuses, or whose scheduler data cannot be had,
// leaves the list's counts as they were and, with none of its direction
// out, marks the direction starved; the next allocation clears the mark.
TEST_F(BlockQueue, RefusedRequestMarksStarved)
{
	static const struct {
		const char *what;
		elevator_may_queue_fn_t *may_queue;
		elevator_set_req_fn_t *set_request;
	} cases[] = {
		{"scheduler refuses", [](blkdev_queue *, int) { return (int)ELV_MQUEUE_NO; }, nullptr},
		{"scheduler data fails", nullptr, [](blkdev_queue *, request *, gfp_t) { return 1; }},
	};
	for (auto &c : cases) {
		sim_disk d(1000);
		const elevator_ops *kept = d.q->elevator->ops;
		elevator_ops failing = *kept;
		failing.may_queue = c.may_queue;
		failing.set_request = c.set_request;
		d.q->elevator->ops = &failing;
		EXPECT_EQ(blk_get_request(d.q, READ, GFP_ATOMIC), nullptr) << c.what;
		d.q->elevator->ops = kept;
		EXPECT_EQ(d.q->rq.allocated[1], 0) << c.what;
		EXPECT_EQ(d.q->rq.elv_private, 0) << c.what;
		EXPECT_EQ(d.q->rq.starved[1], 1) << c.what;
		EXPECT_EQ(d.q->rq.starved[0], 0) << c.what;
		request *rq = blk_get_request(d.q, READ, GFP_ATOMIC);
		ASSERT_NE(rq, nullptr) << c.what;
		EXPECT_EQ(d.q->rq.starved[1], 0) << c.what;
		blk_put_request(rq);
		EXPECT_EQ(d.q->rq.allocated[1], 0) << c.what;
	}
}

// A scheduler that insists lets a full list grow past its limit, but by
// half the limit at most.
TEST_F(BlockQueue, InsistingSchedulerStopsAtHalfAgainTheLimit)
{
	sim_disk d(1000);
	const elevator_ops *kept = d.q->elevator->ops;
	elevator_ops must = *kept;
	must.may_queue = [](blkdev_queue *, int) { return (int)ELV_MQUEUE_MUST; };
	d.q->elevator->ops = &must;
	auto v = grab(d.q, WRITE, 300);
	EXPECT_EQ(v.size(), 192u);
	EXPECT_EQ(d.q->rq.allocated[0], 192);
	d.q->elevator->ops = kept;
	for (auto *r : v)
		blk_put_request(r);
	EXPECT_EQ(d.q->rq.allocated[0], 0);
	put_io_context(current->io_context);
	current->io_context = nullptr;
}

// A request starts on no list, untagged, with its inline command block
// and one reference; whatever it held before is gone.
TEST_F(BlockQueue, RequestInitialisation)
{
	sim_disk d(1000);
	set_jiffies(4242);
	request rq;
	memset(&rq, 0x5a, sizeof(rq));
	blk_rq_init(d.q, &rq);
	EXPECT_TRUE(list_empty(&rq.queue_link));
	EXPECT_TRUE(list_empty(&rq.timeout_link));
	EXPECT_TRUE(hlist_unhashed(&rq.hash_link));
	EXPECT_TRUE(RB_EMPTY_NODE(&rq.rb_link));
	EXPECT_EQ(rq.q, d.q);
	EXPECT_EQ(rq.completion_cpu, -1);
	EXPECT_EQ(rq.sector, (sector_t)-1);
	EXPECT_EQ(rq.cmd, rq.cmd_inline);
	EXPECT_EQ(rq.cmd_len, 16);
	EXPECT_EQ(rq.tag, -1);
	EXPECT_EQ(rq.ref_count, 1);
	EXPECT_EQ(rq.start_time, 4242ul);
	EXPECT_EQ(rq.cmd_flags, 0u);
	EXPECT_EQ(rq.bio, nullptr);
	EXPECT_EQ(rq.special, nullptr);
	EXPECT_EQ(rq.end_io, nullptr);
	EXPECT_EQ(rq.next_rq, nullptr);
}

// A request of no queue (a clone being built) is not released by a put.
TEST_F(BlockQueue, PutOfARequestWithoutQueueDoesNothing)
{
	request rq;
	blk_rq_init(nullptr, &rq);
	__blk_put_request(nullptr, &rq);
	EXPECT_EQ(rq.ref_count, 1);
}

// While the scheduler is being switched, new requests carry none of its data.
TEST_F(BlockQueue, BypassedSchedulerAttachesNoData)
{
	sim_disk d(1000);
	queue_flag_set_unlocked(QUEUE_FLAG_ELVSWITCH, d.q);
	request *rq = blk_get_request(d.q, READ, GFP_ATOMIC);
	ASSERT_NE(rq, nullptr);
	EXPECT_FALSE(rq->cmd_flags & REQ_ELVPRIV);
	EXPECT_EQ(d.q->rq.elv_private, 0);
	blk_put_request(rq);
	queue_flag_clear_unlocked(QUEUE_FLAG_ELVSWITCH, d.q);
	rq = blk_get_request(d.q, READ, GFP_ATOMIC);
	EXPECT_TRUE(rq->cmd_flags & REQ_ELVPRIV);
	EXPECT_EQ(d.q->rq.elv_private, 1);
	blk_put_request(rq);
	EXPECT_EQ(d.q->rq.elv_private, 0);
}

// Busy time is brought up to now for the whole disk, then the partition:
// each counts its own requests in flight, and a second round in the same
// tick adds nothing.
TEST_F(BlockQueue, RoundingStatsOfAPartitionRoundsTheDiskFirst)
{
	sim_disk d(1000);
	disk_part part{};
	part.partno = 1;
	part.disk = &d.disk;
	set_jiffies(100);
	part.stamp = d.disk.part0.stamp = 100;
	part.in_flight[0] = 1;
	part.in_flight[1] = 1;
	d.disk.part0.in_flight[0] = 3;
	advance(10);
	part_round_stats(0, &part);
	part_round_stats(0, &part);
	EXPECT_EQ(part.dkstats.time_in_queue, 20u);
	EXPECT_EQ(part.dkstats.io_ticks, 10u);
	EXPECT_EQ(d.disk.part0.dkstats.time_in_queue, 30u);
	EXPECT_EQ(d.disk.part0.dkstats.io_ticks, 10u);
	// Idle: only the stamp moves.
	part.in_flight[0] = part.in_flight[1] = 0;
	advance(5);
	part_round_stats(0, &part);
	EXPECT_EQ(part.dkstats.io_ticks, 10u);
	EXPECT_EQ(part.stamp, 115ul);
	EXPECT_EQ(d.disk.part0.dkstats.io_ticks, 15u);
}

// The statistics files and bio-based drivers round without the queue lock,
// on several processors at once: each tick of busy time counts once.
TEST_F(BlockQueue, ConcurrentRoundsCountEachTickOnce)
{
	sim_disk d(1000);
	disk_part *part = &d.disk.part0;
	constexpr int kRounders = 4;
	constexpr unsigned long kTicks = 20000;
	set_jiffies(1000);
	part->stamp = 1000;
	part->in_flight[0] = 2;
	std::atomic<int> ready{0};
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < kRounders; t++)
		threads.emplace_back([&] {
			ready++;
			while (!stop.load(std::memory_order_relaxed))
				part_round_stats(0, part);
		});
	while (ready.load() < kRounders) {
	}
	for (unsigned long i = 1; i <= kTicks; i++) {
		__atomic_store_n(&jiffies, 1000 + i, __ATOMIC_RELAXED);
		for (int spin = 0; spin < 200; spin++)
			__asm__ volatile("pause");
	}
	stop = true;
	for (auto &th : threads)
		th.join();
	part_round_stats(0, part);
	EXPECT_EQ(part->stamp, 1000 + kTicks);
	EXPECT_EQ(part->dkstats.io_ticks, kTicks);
	EXPECT_EQ(part->dkstats.time_in_queue, 2 * kTicks);
}

TEST_F(BlockQueue, PlugStopAndUnplugTimer)
{
	sim_disk d(1000);
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	blk_plug_device(d.q);
	EXPECT_FALSE(blk_queue_plugged(d.q));	/* a stopped queue is not plugged */
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	blk_plug_device(d.q);
	EXPECT_TRUE(blk_queue_plugged(d.q));
	EXPECT_TRUE(timer_armed(&d.q->unplug_timer));
	blk_stop_queue(d.q);	/* stopping removes the plug and its timer */
	EXPECT_FALSE(blk_queue_plugged(d.q));
	EXPECT_FALSE(timer_armed(&d.q->unplug_timer));
	// Unplugging a stopped queue leaves the driver alone, even on a
	// device that is run unplugged.
	const int calls = d.request_fn_calls;
	queue_flag_set(QUEUE_FLAG_NONROT, d.q);
	__generic_unplug_device(d.q);
	EXPECT_EQ(d.request_fn_calls, calls);
	queue_flag_clear(QUEUE_FLAG_NONROT, d.q);
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	spin_unlock_irq(d.q->queue_lock);

	// Only the first plug arms the timer: plugging again does not put
	// the unplug off.
	for (int i = 0; i < 2; i++) {
		spin_lock_irq(d.q->queue_lock);
		blk_plug_device(d.q);
		spin_unlock_irq(d.q->queue_lock);
		advance(2 - i);
	}
	EXPECT_EQ(pending_work(), 1u);
	EXPECT_EQ(run_work(), 1);
	EXPECT_FALSE(blk_queue_plugged(d.q));

	// Three bios plug the queue; the timer, 3 jiffies on, unplugs it
	// through kblockd.
	bio_result res[3];
	for (int i = 0; i < 3; i++)
		submit(d, 100 * i, 4096, WRITE, i, &res[i]);
	EXPECT_TRUE(blk_queue_plugged(d.q));
	EXPECT_EQ(d.dispatched.size(), 0u);
	advance(2);
	EXPECT_EQ(pending_work(), 0u);
	advance(1);
	EXPECT_EQ(run_work(), 1);
	EXPECT_EQ(d.dispatched.size(), 3u);
	for (auto &r : res)
		EXPECT_EQ(r.error, 0);
}

// A device resuming keeps its queue stopped: the resume request reaches
// the driver all the same, a pass-through request waits for the restart.
TEST_F(BlockQueue, ResumeRequestReachesAStoppedQueue)
{
	sim_disk d(1000);
	d.mode = sim_disk::HOLD;
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	static const struct {
		int type;
		size_t held;
	} cases[] = {{REQ_TYPE_PM_RESUME, 1}, {REQ_TYPE_BLOCK_PC, 1}};
	request *sent[2];
	for (size_t i = 0; i < 2; i++) {
		sent[i] = blk_get_request(d.q, READ, GFP_KERNEL);
		sent[i]->cmd_type = cases[i].type;
		blk_execute_rq_nowait(d.q, &d.disk, sent[i], 0, nullptr);
		ASSERT_EQ(d.held.size(), cases[i].held) << cases[i].type;
	}
	EXPECT_EQ(d.held[0], sent[0]);
	spin_lock_irq(d.q->queue_lock);
	blk_start_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	ASSERT_EQ(d.held.size(), 2u);
	EXPECT_EQ(d.held[1], sent[1]);
	d.complete_held();
}

// A kernel buffer on the caller's stack is always copied, an aligned one
// elsewhere used in place; synchronous execution reports the driver's
// error as -EIO and leaves the request valid for its caller.
TEST_F(BlockQueue, KernelBufferAndSynchronousExecution)
{
	sim_disk d(1000);
	d.error_for = [](request *rq) {
		rq->errors = 2;
		return 0;
	};
	void *saved_stack = current->stack;
	memset(page_mem(60), 0, THREAD_SIZE);
	if (saved_stack)
		memcpy(page_mem(60), saved_stack, sizeof(thread_info));
	current->stack = page_mem(60);
	static const struct {
		int pg;
		bool copied;
	} cases[] = {{61, true}, {70, false}};
	for (auto &c : cases) {
		char *buf = page_mem(c.pg);
		memset(buf, 'w', 4096);
		request *rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		ASSERT_EQ(blk_rq_map_kern(d.q, rq, buf, 4096, GFP_KERNEL), 0) << c.pg;
		EXPECT_EQ((rq->cmd_flags & REQ_COPY_USER) != 0, c.copied) << c.pg;
		EXPECT_EQ(rq->bio->vecs[0].bv_page == virt_to_page(buf), !c.copied) << c.pg;
		EXPECT_EQ(bio_data_dir(rq->bio), WRITE) << c.pg;
		EXPECT_EQ(memcmp(page_address(rq->bio->vecs[0].bv_page), buf, 4096), 0) << c.pg;
		EXPECT_EQ(blk_execute_rq(d.q, &d.disk, rq, 0), -EIO) << c.pg;
		EXPECT_EQ(rq->errors, 2) << c.pg;
		EXPECT_EQ(rq->ref_count, 1) << c.pg;
		EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 1) << c.pg;
		blk_put_request(rq);
		EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0) << c.pg;
	}
	current->stack = saved_stack;
	request *rq = blk_get_request(d.q, WRITE, GFP_KERNEL);
	EXPECT_EQ(blk_rq_map_kern(d.q, rq, page_mem(70), 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_rq_map_kern(d.q, rq, nullptr, 4096, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_rq_map_kern(d.q, rq, page_mem(70), (d.q->limits.max_hw_sectors << 9) + 512, GFP_KERNEL),
		  -EINVAL);
	EXPECT_EQ(rq->bio, nullptr);
	// A limit of 2^23 sectors is 4 GiB, not a limit of 0.
	d.q->limits.max_hw_sectors = 1u << 23;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	EXPECT_EQ(blk_rq_map_kern(d.q, rq, page_mem(70), 4096, GFP_KERNEL), 0);
	if (rq->bio) {
		EXPECT_EQ(blk_execute_rq(d.q, &d.disk, rq, 0), -EIO);
	}
	blk_put_request(rq);
}

// A kernel buffer the request cannot take besides its first: refused with
// its copy's page given back, the caller's buffer untouched and the request
// as it was.
TEST_F(BlockQueue, RefusedKernelBufferLeavesNothingBehind)
{
	sim_disk d(1000);
	for (int dir : {READ, WRITE}) {
		request *rq = blk_get_request(d.q, dir, GFP_KERNEL);
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		ASSERT_EQ(blk_rq_map_kern(d.q, rq, page_mem(70), 4096, GFP_KERNEL), 0);
		const auto segs = d.q->limits.max_hw_segments;
		d.q->limits.max_phys_segments = d.q->limits.max_hw_segments = 1;
		page *top = alloc_page(GFP_KERNEL);
		__free_page(top);
		char *buf = page_mem(72) + 8;
		memset(buf, 'k', 4096);
		EXPECT_EQ(blk_rq_map_kern(d.q, rq, buf, 4096, GFP_KERNEL), -EINVAL) << dir;
		EXPECT_EQ(buf[0], 'k') << dir;
		EXPECT_EQ(buf[4095], 'k') << dir;
		EXPECT_FALSE(rq->cmd_flags & REQ_COPY_USER) << dir;
		EXPECT_EQ(rq->bio, rq->bio_tail) << dir;
		EXPECT_EQ(blk_rq_bytes(rq), 4096u) << dir;
		// The copy's page is free again: the next page handed out.
		page *next = alloc_page(GFP_KERNEL);
		EXPECT_EQ(next, top) << dir;
		__free_page(next);
		d.q->limits.max_phys_segments = d.q->limits.max_hw_segments = segs;
		EXPECT_EQ(blk_execute_rq(d.q, &d.disk, rq, 0), 0) << dir;
		blk_put_request(rq);
	}
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

TEST_F(BlockQueue, FourthRequestUnplugsAtOnce)
{
	sim_disk d(1000);
	bio_result res[4];
	for (int i = 0; i < 3; i++)
		submit(d, 100 * i, 4096, WRITE, i, &res[i]);
	EXPECT_TRUE(blk_queue_plugged(d.q));
	EXPECT_EQ(d.dispatched.size(), 0u);
	submit(d, 300, 4096, WRITE, 3, &res[3]);
	EXPECT_EQ(d.dispatched.size(), 4u);
	EXPECT_FALSE(blk_queue_plugged(d.q));
}

TEST_F(BlockQueue, UnplugBitAndNonrotQueues)
{
	sim_disk d(1000);
	bio_result r1, r2;
	submit(d, 8, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &r1);
	EXPECT_EQ(d.dispatched.size(), 1u);
	// A non-rotational device that queues in hardware is never plugged.
	queue_flag_set_unlocked(QUEUE_FLAG_NONROT, d.q);
	queue_flag_set_unlocked(QUEUE_FLAG_CQ, d.q);
	submit(d, 800, 4096, WRITE, 1, &r2);
	EXPECT_EQ(d.dispatched.size(), 2u);
	EXPECT_TRUE(r1.done && r2.done);
}

// Unplugging and the congestion test through the hooks a stacking driver
// sets when it binds and clears when it unbinds: a queue with its unplug
// hook cleared stays plugged, and a congestion hook cleared with its data
// left in place (as raid1 leaves it) gives way to the queue's own bits.
namespace {
void *congested_saw;
int congested_hook(void *data, int bits)
{
	congested_saw = data;
	return bits & (1 << BDI_async_congested);
}
} // namespace

TEST_F(BlockQueue, StackingHooksBoundAndUnbound)
{
	sim_disk d(1000);
	backing_dev_info *bdi = &d.q->backing_dev_info;
	bio_result res[3];
	for (int i = 0; i < 3; i++)
		submit(d, 100 * i, 4096, WRITE, i, &res[i]);
	unplug_fn_t *bound = d.q->unplug_fn;
	d.q->unplug_fn = nullptr;
	bdi->unplug_io_fn(bdi, nullptr);
	EXPECT_TRUE(blk_queue_plugged(d.q));
	EXPECT_EQ(d.dispatched.size(), 0u);
	d.q->unplug_fn = bound;
	bdi->unplug_io_fn(bdi, nullptr);
	EXPECT_FALSE(blk_queue_plugged(d.q));
	EXPECT_EQ(d.dispatched.size(), 3u);

	set_bdi_congested(bdi, 1);
	int marker;
	static const struct {
		bool hooked;
		int bits, want;
	} cases[] = {
		{true, 1 << BDI_async_congested, 1 << BDI_async_congested},
		{true, 1 << BDI_sync_congested, 0},	/* the hook's answer, not the bits */
		{false, 1 << BDI_sync_congested, 1 << BDI_sync_congested},
		{false, 1 << BDI_async_congested, 0},
	};
	for (auto &c : cases) {
		bdi->congested_fn = c.hooked ? congested_hook : nullptr;
		bdi->congested_data = &marker;
		congested_saw = nullptr;
		EXPECT_EQ(bdi_congested(bdi, c.bits), c.want) << c.hooked << " " << c.bits;
		EXPECT_EQ(congested_saw, c.hooked ? &marker : nullptr) << c.hooked;
	}
	bdi->congested_fn = nullptr;
	bdi->congested_data = nullptr;
	clear_bdi_congested(bdi, 1);
}

// A request function that runs its own queue again does not recurse.
TEST_F(BlockQueue, ReenteredRequestFunctionDefersToKblockd)
{
	sim_disk d(1000);
	d.mode = sim_disk::HOLD;
	d.max_take = 1;
	bio_result res[4];
	for (int i = 0; i < 4; i++)
		submit(d, 100 * i, 4096, READ, i, &res[i]);
	EXPECT_EQ(d.held.size(), 1u);
	spin_lock_irq(d.q->queue_lock);
	queue_flag_set(QUEUE_FLAG_REENTER, d.q);
	int calls = d.request_fn_calls;
	__blk_run_queue(d.q);
	EXPECT_EQ(d.request_fn_calls, calls);
	EXPECT_TRUE(blk_queue_plugged(d.q));
	queue_flag_clear(QUEUE_FLAG_REENTER, d.q);
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_EQ(run_work(), 1);
	EXPECT_EQ(d.held.size(), 2u);
	d.max_take = ~0u;
	blk_run_queue(d.q);
}

// A request queue guards itself with the driver's lock, or its own when
// given none; once its owner has cleaned it up it hands out no more
// references, though the last one still held keeps it.
TEST_F(BlockQueue, QueueLockAndReferencesAfterCleanup)
{
	spinlock_t driver_lock;
	spin_lock_init(&driver_lock);
	for (spinlock_t *lock : {&driver_lock, (spinlock_t *)nullptr}) {
		blkdev_queue *q = blk_init_queue([](blkdev_queue *) {}, lock);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(q->queue_lock, lock ? lock : &q->__queue_lock);
		EXPECT_EQ(q->queue_flags, 0xa800ul);
		ASSERT_EQ(blk_get_queue(q), 0);
		EXPECT_EQ(atomic_read(&q->refcnt.refcount), 2);
		blk_cleanup_queue(q);
		EXPECT_TRUE(blk_queue_dead(q));
		EXPECT_EQ(blk_get_queue(q), 1);
		EXPECT_EQ(atomic_read(&q->refcnt.refcount), 1);	/* the refused one took none */
		blk_put_queue(q);
	}
}

TEST_F(BlockQueue, DeadQueueRefusesReferencesAndBios)
{
	sim_disk d(1000);
	EXPECT_EQ(blk_get_queue(d.q), 0);
	blk_put_queue(d.q);
	queue_flag_set_unlocked(QUEUE_FLAG_DEAD, d.q);
	EXPECT_EQ(blk_get_queue(d.q), 1);
	bio_result r;
	submit(d, 0, 4096, READ, 0, &r);
	EXPECT_TRUE(r.done);
	EXPECT_EQ(r.error, -EIO);
	queue_flag_clear_unlocked(QUEUE_FLAG_DEAD, d.q);
}

// A bio for a disk without a queue, one larger than the hardware takes and
// a discard the queue cannot do end at once with their errors.
TEST_F(BlockQueue, SubmissionRefusals)
{
	static const struct {
		const char *what;
		int rw;
		int err;
		const char *msg;
	} cases[] = {
		{"no queue", READ, -EIO, "<3>generic_make_request: Trying to access nonexistent block-device sim0 (8)\n"},
		{"too big", READ, -EIO, "<3>bio too big device sim0 (16 > 8)\n"},
		{"discard unsupported", WRITE | (1 << BIO_RW_DISCARD), -EOPNOTSUPP, nullptr},
	};
	for (auto &c : cases) {
		sim_disk d(1000);
		bio_result r;
		bio *b = make_bio(d, 8, 8192, 0, 0, &r);
		if (c.msg && strstr(c.msg, "too big"))
			d.q->limits.max_hw_sectors = 8;
		if (c.msg && strstr(c.msg, "nonexistent"))
			d.disk.queue = nullptr;
		host_log_take();
		submit_bio(c.rw, b);
		std::string log = host_log_take();
		d.disk.queue = d.q;
		EXPECT_EQ(r.calls, 1) << c.what;
		EXPECT_EQ(r.error, c.err) << c.what;
		if (c.msg) {
			EXPECT_NE(log.find(c.msg), std::string::npos) << c.what << ": " << log;
		}
		EXPECT_EQ(d.request_fn_calls, 0) << c.what;
	}
}

TEST_F(BlockQueue, EndOfDeviceFailsOnlyThatBio)
{
	sim_disk d(100);
	static const struct {
		sector_t sector;
		unsigned bytes;
		int error;
	} cases[] = {
		{93, 4096, -EIO}, {92, 4096, 0}, {0, 4096, 0}, {100, 512, -EIO}, {99, 512, 0}, {~0ULL - 3, 4096, -EIO},
	};
	for (auto &c : cases) {
		bio_result r;
		submit(d, c.sector, c.bytes, READ | (1 << BIO_RW_UNPLUG), 0, &r);
		EXPECT_TRUE(r.done) << c.sector;
		EXPECT_EQ(r.error, c.error) << c.sector;
	}
	std::string log = host_log_take();
	EXPECT_NE(log.find("attempt to access beyond end of device\n"), std::string::npos);
	EXPECT_NE(log.find("sim0: rw=128, want=101, limit=100\n"), std::string::npos) << log;
	// Unknown size: no check.
	d.ino.i_size = 0;
	bio_result r;
	submit(d, 5000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r);
	EXPECT_EQ(r.error, 0);
}

TEST_F(BlockQueue, BeyondEndBitIsSet)
{
	sim_disk d(100);
	bio_result r;
	bio *b = make_bio(d, 93, 4096, READ, 0, &r);
	bio_get(b);
	submit_bio(READ, b);
	EXPECT_TRUE(bio_flagged(b, BIO_EOF));
	EXPECT_FALSE(bio_flagged(b, BIO_UPTODATE));
	bio_put(b);
}

// With block_dump on, every data bio is logged as it is submitted.
TEST_F(BlockQueue, BlockDumpLogsEachDataBio)
{
	sim_disk d(100);
	struct {
		int dump, rw;
		const char *line; // nullptr: nothing logged
	} cases[] = {{0, WRITE, nullptr}, {1, WRITE, "WRITE block 8 on sim0\n"}, {1, READ, "READ block 8 on sim0\n"}};
	for (auto &c : cases) {
		block_dump = c.dump;
		bio_result r;
		submit(d, 8, 4096, c.rw | (1 << BIO_RW_UNPLUG), 0, &r);
		std::string log = host_log_take();
		if (c.line)
			EXPECT_NE(log.find(std::string("(") + std::to_string(current->pid) + "): " + c.line), std::string::npos) << log;
		else
			EXPECT_EQ(log.find("block 8 on"), std::string::npos) << log;
	}
	block_dump = 0;
}

// Bios a caller builds wrongly are refused before they reach the queue.
TEST_F(BlockQueue, ZeroLengthAndMisalignedBiosAreRefused)
{
	sim_disk d(1000);
	blk_queue_logical_block_size(d.q, 4096);
	static const struct {
		sector_t sector;
		unsigned bytes;
		int error;
	} cases[] = {{8, 4096, 0}, {9, 4096, -EINVAL}, {8, 512, -EINVAL}, {8, 0, -EINVAL}};
	for (auto &c : cases) {
		bio_result r;
		bio *b = make_bio(d, c.sector, c.bytes, READ, 0, &r);
		if (!c.bytes) {
			// A data bio whose pieces add up to nothing.
			b->vecs[0] = {&pages[0], 0, 0};
			b->vec_count = 1;
		}
		submit_bio(READ | (1 << BIO_RW_UNPLUG), b);
		EXPECT_TRUE(r.done) << c.sector << " " << c.bytes;
		EXPECT_EQ(r.error, c.error) << c.sector << " " << c.bytes;
	}
}

// A partition table may describe a partition that runs past its disk: a
// bio inside the partition is checked again against the disk once remapped.
TEST_F(BlockQueue, RemappedBioIsCheckedAgainstTheWholeDisk)
{
	sim_disk d(3000);
	disk_part part{};
	part.start_sect = 2048;
	part.nr_sects = 1000;
	part.partno = 1;
	part.disk = &d.disk;
	inode pino{};
	pino.i_size = 1000 * 512;
	bdev pbd{};
	pbd.bd_inode = &pino;
	pbd.bd_whole = &d.whole;
	pbd.bd_disk = &d.disk;
	pbd.bd_part = &part;
	static const struct {
		sector_t sector;
		int error;
	} cases[] = {{0, 0}, {944, 0}, {945, -EIO}, {960, -EIO}, {993, -EIO}};
	for (auto &c : cases) {
		bio_result r;
		bio *b = make_bio(d, c.sector, 4096, READ, 0, &r);
		b->bdev = &pbd;
		submit_bio(READ | (1 << BIO_RW_UNPLUG), b);
		EXPECT_TRUE(r.done) << c.sector;
		EXPECT_EQ(r.error, c.error) << c.sector;
	}
	(void)host_log_take();
}

TEST_F(BlockQueue, PartitionRemapAndEmptyBarrier)
{
	sim_disk d(10000);
	disk_part part{};
	part.start_sect = 2048;
	part.nr_sects = 1000;
	part.partno = 1;
	part.disk = &d.disk;
	inode pino{};
	pino.i_size = 1000 * 512;
	bdev pbd{};
	pbd.bd_inode = &pino;
	pbd.bd_whole = &d.whole;
	pbd.bd_disk = &d.disk;
	pbd.bd_part = &part;
	bio_result r;
	bio *b = make_bio(d, 10, 4096, READ, 0, &r);
	b->bdev = &pbd;
	submit_bio(READ | (1 << BIO_RW_UNPLUG), b);
	ASSERT_EQ(d.dispatched.size(), 1u);
	EXPECT_EQ(d.dispatched[0].first, 2058u);
	EXPECT_EQ(r.error, 0);
	// A barrier without data on a queue that cannot order writes.
	bio *e = bio_alloc(GFP_KERNEL, 0);
	bio_result er;
	e->bdev = &pbd;
	e->sector = 0;
	e->end_io = [](bio *bi, int err) {
		auto *res = (bio_result *)bi->private_data;
		res->done = true;
		res->error = err;
		bio_put(bi);
	};
	e->private_data = &er;
	submit_bio(WRITE_BARRIER, e);
	EXPECT_EQ(er.error, -EOPNOTSUPP);
}

// A bio-based stacking driver whose hook submits two bios below sees them
// go down after its hook returns, in order.
namespace {
sim_disk *lower;
std::vector<int> stack_events;
int stacked_make_request(blkdev_queue *, bio *b)
{
	stack_events.push_back(1);
	for (int i = 0; i < 2; i++) {
		bio *c = bio_clone(b, GFP_NOIO);
		c->bdev = &lower->whole;
		c->sector = b->sector + 8 * i;
		c->end_io = [](bio *cb, int) { bio_put(cb); };
		generic_make_request(c);
		stack_events.push_back(2);
	}
	bio_endio(b, 0);
	return 0;
}
} // namespace

TEST_F(BlockQueue, StackedSubmissionDoesNotRecurse)
{
	sim_disk low(10000);
	lower = &low;
	stack_events.clear();
	blkdev_queue *top = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(top, stacked_make_request);
	EXPECT_EQ(top->limits.max_sectors, 255u);
	gendisk tdisk{};
	tdisk.queue = top;
	bdev tbd{};
	tbd.bd_disk = &tdisk;
	tbd.bd_whole = &tbd;
	bio_result r;
	bio *b = make_bio(low, 40, 4096, WRITE, 0, &r);
	b->bdev = &tbd;
	submit_bio(WRITE, b);
	EXPECT_EQ(stack_events, (std::vector<int>{1, 2, 2}));
	EXPECT_EQ(low.dispatched.size(), 0u);	/* the lower queue was plugged */
	blk_run_queue(low.q);
	ASSERT_EQ(low.dispatched.size(), 1u);	/* merged: 40 and 48 */
	EXPECT_EQ(low.dispatched[0], (std::pair<sector_t, unsigned>{40, 16}));
	blk_cleanup_queue(top);
}

// Ending a bidirectional pair with no end_io hook gives both requests
// back, from either entry (the caller's lock taken or held).
TEST_F(BlockQueue, BidirectionalPairIsPutTogether)
{
	sim_disk d(1000);
	for (bool held : {false, true}) {
		request *out = blk_get_request(d.q, WRITE, GFP_KERNEL), *in = blk_get_request(d.q, READ, GFP_KERNEL);
		ASSERT_TRUE(out && in);
		out->cmd_type = in->cmd_type = REQ_TYPE_BLOCK_PC;
		out->next_rq = in;
		EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 2) << held;
		if (held) {
			spin_lock_irq(d.q->queue_lock);
			__blk_end_request_all(out, 0);
			spin_unlock_irq(d.q->queue_lock);
		} else {
			blk_end_request_all(out, 0);
		}
		EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0) << held;
	}
}

TEST_F(BlockQueue, PartialCompletion)
{
	sim_disk d(10000);
	d.mode = sim_disk::HOLD;
	bio_result r1, r2;
	set_jiffies(500);
	submit(d, 16, 4096, READ, 0, &r1);
	submit(d, 24, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r2);
	ASSERT_EQ(d.held.size(), 1u);
	request *rq = d.held[0];
	EXPECT_EQ(blk_rq_bytes(rq), 8192u);
	EXPECT_EQ(rq->resid_len, 8192u);	/* nothing done yet */
	advance(7);
	EXPECT_TRUE(blk_end_request(rq, 0, 512));
	EXPECT_EQ(rq->bio->vecs[0].bv_offset, 512u);
	EXPECT_EQ(rq->bio->vecs[0].bv_len, 3584u);
	EXPECT_EQ(blk_rq_pos(rq), 17u);
	EXPECT_FALSE(r1.done);
	EXPECT_TRUE(blk_end_request(rq, 0, 3584));
	EXPECT_TRUE(r1.done);
	EXPECT_EQ(r1.error, 0);
	EXPECT_FALSE(r2.done);
	EXPECT_EQ(blk_rq_pos(rq), 24u);
	EXPECT_FALSE(blk_end_request(rq, -EIO, 4096));
	EXPECT_EQ(r2.error, -EIO);
	d.held.clear();
	EXPECT_EQ(d.q->rq.allocated[1], 0);
	EXPECT_EQ(d.disk.part0.dkstats.ios[0], 1u);
	EXPECT_EQ(d.disk.part0.dkstats.sectors[0], 16u);
	EXPECT_EQ(d.disk.part0.dkstats.ticks[0], 7u);
	EXPECT_EQ(d.disk.part0.in_flight[0], 0u);
}

// Bios at the end of one partition and the start of the next merge into one
// request of the whole disk; completing it piecewise moves its sector into
// the second partition, yet the finished I/O leaves the partition it was
// counted in, and no count wraps.
TEST_F(BlockQueue, RequestAcrossPartitionsLeavesThePartitionItEntered)
{
	sim_disk d(1000);
	d.mode = sim_disk::HOLD;
	disk_part p1{}, p2{};
	p1.start_sect = 100;
	p1.nr_sects = 100;
	p1.partno = 1;
	p1.disk = &d.disk;
	p2.start_sect = 200;
	p2.nr_sects = 100;
	p2.partno = 2;
	p2.disk = &d.disk;
	alignas(disk_part_table) unsigned char tbuf[sizeof(disk_part_table) + 3 * sizeof(disk_part *)] = {};
	auto *tbl = (disk_part_table *)tbuf;
	tbl->len = 3;
	tbl->part[0] = &d.disk.part0;
	tbl->part[1] = &p1;
	tbl->part[2] = &p2;
	d.disk.part_tbl = tbl;
	set_jiffies(1000);
	bio_result r1, r2;
	submit(d, 192, 4096, WRITE, 0, &r1);
	submit(d, 200, 4096, WRITE | (1 << BIO_RW_UNPLUG), 1, &r2);
	ASSERT_EQ(d.held.size(), 1u);
	request *rq = d.held[0];
	EXPECT_EQ(p1.in_flight[1], 1u);
	EXPECT_EQ(p2.in_flight[1], 0u);
	EXPECT_EQ(d.disk.part0.in_flight[1], 1u);
	advance(3);
	EXPECT_TRUE(blk_end_request(rq, 0, 4096));
	EXPECT_EQ(blk_rq_pos(rq), 200u);
	EXPECT_FALSE(blk_end_request(rq, 0, 4096));
	d.held.clear();
	EXPECT_EQ(p1.in_flight[1], 0u);
	EXPECT_EQ(p2.in_flight[1], 0u);
	EXPECT_EQ(d.disk.part0.in_flight[1], 0u);
	EXPECT_EQ(p1.dkstats.ios[1], 1u);
	EXPECT_EQ(p1.dkstats.ticks[1], 3u);
	EXPECT_EQ(p2.dkstats.ios[1], 0u);
	EXPECT_EQ(d.disk.part0.dkstats.ios[1], 1u);
	// The sectors go to the partition that holds them.
	EXPECT_EQ(p1.dkstats.sectors[1], 8u);
	EXPECT_EQ(p2.dkstats.sectors[1], 8u);
	EXPECT_EQ(d.disk.part0.dkstats.sectors[1], 16u);
	d.disk.part_tbl = nullptr;
}

// A request counted in the second partition that a bio of the first one
// front-merges into, and that then merges with the request before it,
// gives its count back to the second partition.
TEST_F(BlockQueue, MergedRequestsAcrossPartitionsGiveBackTheirOwnCounts)
{
	sim_disk d(1000, "deadline");
	d.mode = sim_disk::HOLD;
	disk_part p1{}, p2{};
	p1.start_sect = 100;
	p1.nr_sects = 100;
	p1.partno = 1;
	p1.disk = &d.disk;
	p2.start_sect = 200;
	p2.nr_sects = 100;
	p2.partno = 2;
	p2.disk = &d.disk;
	alignas(disk_part_table) unsigned char tbuf[sizeof(disk_part_table) + 3 * sizeof(disk_part *)] = {};
	auto *tbl = (disk_part_table *)tbuf;
	tbl->len = 3;
	tbl->part[0] = &d.disk.part0;
	tbl->part[1] = &p1;
	tbl->part[2] = &p2;
	d.disk.part_tbl = tbl;
	bio_result r[3];
	submit(d, 200, 4096, READ, 1, &r[1]);
	submit(d, 184, 4096, READ, 0, &r[0]);
	EXPECT_EQ(p1.in_flight[0], 1u);
	EXPECT_EQ(p2.in_flight[0], 1u);
	submit(d, 192, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(blk_rq_bytes(d.held[0]), 3 * 4096u);
	EXPECT_EQ(p1.in_flight[0], 1u);
	EXPECT_EQ(p2.in_flight[0], 0u);
	EXPECT_EQ(d.disk.part0.in_flight[0], 1u);
	d.complete_held();
	EXPECT_EQ(p1.in_flight[0], 0u);
	EXPECT_EQ(p2.in_flight[0], 0u);
	EXPECT_EQ(d.disk.part0.in_flight[0], 0u);
	for (auto &x : r)
		EXPECT_EQ(x.error, 0);
	d.disk.part_tbl = nullptr;
}

// Completions of one disk's requests run on several processors at once,
// outside the queue lock: none of their sectors may be lost.
TEST_F(BlockQueue, ConcurrentCompletionsCountEverySector)
{
	sim_disk d(1u << 22);
	constexpr int kThreads = 2, kSteps = 200000;
	request rqs[kThreads];
	for (int t = 0; t < kThreads; t++) {
		bio *b = make_bio(d, 0, 4096, READ, t, nullptr);
		// One long vector, completed 512 bytes at a time.
		b->vecs[0].bv_len = b->size = kSteps * 512u + 4096u;
		blk_rq_init(d.q, &rqs[t]);
		rqs[t].cmd_type = REQ_TYPE_FS;
		rqs[t].cmd_flags = REQ_IO_STAT;
		blk_rq_bio_prep(d.q, &rqs[t], b);
		rqs[t].sector = 0;
	}
	std::atomic<int> ready{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			ready++;
			while (ready.load() < kThreads) {
			}
			for (int i = 0; i < kSteps; i++)
				(void)blk_update_request(&rqs[t], 0, 512);
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(d.disk.part0.dkstats.sectors[0], (unsigned long)kThreads * kSteps);
	for (auto &rq : rqs) {
		bio_put(rq.bio);
		rq.bio = nullptr;
	}
}

// A bio of other fail-fast bits makes the request mixed; put in front, its
// bits become the request's, as they belong to the request's head.
TEST_F(BlockQueue, MergedBioOfOtherFailFastMixesTheRequest)
{
	static const struct {
		const char *what;
		sector_t second;
		unsigned ff;
	} cases[] = {{"back", 16, 0}, {"front", 0, REQ_FAILFAST_DEV}};
	for (auto &c : cases) {
		sim_disk d(10000);
		d.mode = sim_disk::HOLD;
		bio_result r[2];
		submit(d, 8, 4096, READ, 0, &r[0]);
		submit(d, c.second, 4096, READ | (1 << BIO_RW_FAILFAST_DEV) | (1 << BIO_RW_UNPLUG), 1, &r[1]);
		ASSERT_EQ(d.held.size(), 1u) << c.what;
		request *rq = d.held[0];
		EXPECT_TRUE(rq->cmd_flags & REQ_MIXED_MERGE) << c.what;
		EXPECT_EQ(rq->cmd_flags & REQ_FAILFAST_MASK, c.ff) << c.what;
		EXPECT_EQ(blk_rq_pos(rq), c.second < 8 ? c.second : 8) << c.what;
		d.complete_held();
		EXPECT_EQ(r[0].calls + r[1].calls, 2) << c.what;
	}
}

// The completion forms a request function calls with the queue lock held:
// the failed part of a mixed request (the leading bios that share its
// fail-fast bits), then one segment at a time.
TEST_F(BlockQueue, LockedErrorAndSegmentCompletion)
{
	sim_disk d(10000);
	d.mode = sim_disk::HOLD;
	bio_result r[3];
	submit(d, 16, 4096, READ | (1 << BIO_RW_FAILFAST_DEV), 0, &r[0]);
	submit(d, 24, 4096, READ | (1 << BIO_RW_FAILFAST_DEV), 1, &r[1]);
	submit(d, 32, 8192, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
	ASSERT_EQ(d.held.size(), 1u);
	request *rq = d.held[0];
	d.held.clear();
	ASSERT_TRUE(rq->cmd_flags & REQ_MIXED_MERGE);
	spin_lock_irq(d.q->queue_lock);
	EXPECT_TRUE(__blk_end_request_err(rq, -EIO));
	EXPECT_EQ(r[0].error, -EIO);
	EXPECT_EQ(r[1].error, -EIO);
	EXPECT_FALSE(r[2].done);
	EXPECT_EQ(blk_rq_pos(rq), 32u);
	EXPECT_EQ(rq->cmd_flags & REQ_FAILFAST_MASK, 0u);	/* the new head bio's */
	EXPECT_TRUE(__blk_end_request_cur(rq, 0));
	EXPECT_FALSE(r[2].done);
	EXPECT_EQ(blk_rq_bytes(rq), 4096u);
	EXPECT_FALSE(__blk_end_request_cur(rq, 0));
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_EQ(r[2].error, 0);
	EXPECT_EQ(r[2].calls, 1);
	EXPECT_EQ(d.q->rq.allocated[1], 0);
	EXPECT_EQ(d.q->in_flight[0] + d.q->in_flight[1], 0u);
}

// A driver that completes one request twice: a warning, and the queue's
// lists and counts stay as they were.
TEST_F(BlockQueue, DoubleCompletionWarns)
{
	sim_disk d(10000);
	d.mode = sim_disk::HOLD;
	request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
	rq->ref_count++;	/* the test keeps it readable */
	blk_execute_rq_nowait(d.q, &d.disk, rq, 0, nullptr);
	ASSERT_EQ(d.held.size(), 1u);
	d.held.clear();
	blk_end_request_all(rq, 0);
	EXPECT_EQ(host_log_take().find("WARNING"), std::string::npos);
	blk_end_request_all(rq, 0);
	EXPECT_NE(host_log_take().find("completed twice"), std::string::npos);
	EXPECT_EQ(rq->ref_count, 1);
	EXPECT_TRUE(list_empty(&d.q->queue_head));
	EXPECT_EQ(d.q->in_flight[0] + d.q->in_flight[1], 0u);
	blk_put_request(rq);
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
	// The queue still works.
	d.mode = sim_disk::COMPLETE_NOW;
	bio_result r;
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r);
	EXPECT_EQ(r.error, 0);
}

TEST_F(BlockQueue, PrepareHookDeferAndKill)
{
	sim_disk d(10000);
	static int verdict;
	blk_queue_prep_rq(d.q, [](blkdev_queue *, request *) { return verdict; });
	d.mode = sim_disk::HOLD;
	verdict = BLKPREP_DEFER;
	bio_result r1, r2, r3;
	static unsigned long flags_at_end;
	bio *b = make_bio(d, 0, 4096, 0, 0, &r1);
	b->end_io = [](bio *b, int error) {
		flags_at_end = b->flags;
		auto *res = (bio_result *)b->private_data;
		res->done = true;
		res->error = error;
		res->calls++;
		bio_put(b);
	};
	submit_bio(READ | (1 << BIO_RW_UNPLUG), b);
	EXPECT_EQ(d.held.size(), 0u);
	request *rq = list_entry(d.q->queue_head.next, request, queue_link);
	EXPECT_EQ(rq->nr_phys_segments, 1);
	EXPECT_TRUE(blk_rq_started(rq));	/* seen once: never passed */
	verdict = BLKPREP_KILL;
	blk_run_queue(d.q);
	EXPECT_EQ(r1.error, -EIO);
	EXPECT_TRUE(flags_at_end & (1UL << BIO_QUIET));	/* killed quietly */
	verdict = BLKPREP_OK;
	submit(d, 800, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r2);
	EXPECT_EQ(d.held.size(), 1u);
	// An answer the layer does not know is logged; the driver gets the
	// request anyway.
	verdict = 7;
	host_log_take();
	submit(d, 1600, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r3);
	EXPECT_EQ(d.held.size(), 2u);
	EXPECT_NE(host_log_take().find("blk_peek_request: bad return=7\n"), std::string::npos);
}

// A request that claims fewer bytes than its current segment holds is
// mended to that segment, with a message.
TEST_F(BlockQueue, BotchedRequestIsMendedToItsSegment)
{
	sim_disk d(10000);
	d.mode = sim_disk::HOLD;
	bio_result r1, r2;
	submit(d, 16, 4096, READ, 0, &r1);
	submit(d, 24, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r2);
	ASSERT_EQ(d.held.size(), 1u);
	request *rq = d.held[0];
	d.held.clear();
	rq->data_len -= 1024;
	host_log_take();
	EXPECT_TRUE(blk_end_request(rq, 0, 4096));
	EXPECT_NE(host_log_take().find("blk: request botched\n"), std::string::npos);
	EXPECT_EQ(blk_rq_bytes(rq), 4096u);
	EXPECT_FALSE(blk_end_request(rq, 0, 4096));
	EXPECT_EQ(r2.calls, 1);
	EXPECT_EQ(d.q->rq.allocated[1], 0);
}

TEST_F(BlockQueue, FifthInFlightRequestMeansHardwareQueueing)
{
	sim_disk d(10000);
	d.mode = sim_disk::HOLD;
	bio_result r[5];
	for (int i = 0; i < 4; i++)
		submit(d, 1000 * i, 4096, READ | (1 << BIO_RW_UNPLUG), i, &r[i]);
	EXPECT_FALSE(blk_queue_flag(d.q, QUEUE_FLAG_CQ));
	submit(d, 9000, 4096, READ | (1 << BIO_RW_UNPLUG), 4, &r[4]);
	EXPECT_TRUE(blk_queue_flag(d.q, QUEUE_FLAG_CQ));
	// A requeue and restart keeps it. A request requeued after it was
	// marked complete (its timeout fired) can complete again.
	request *rq = d.held.back();
	d.held.pop_back();
	rq->atomic_flags |= 1UL;
	spin_lock_irq(d.q->queue_lock);
	blk_requeue_request(d.q, rq);
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_FALSE(rq->atomic_flags & 1UL);
	EXPECT_TRUE(blk_queue_flag(d.q, QUEUE_FLAG_CQ));
	blk_run_queue(d.q);
	EXPECT_EQ(d.held.size(), 5u);
}

// The sort boundary moves to a request's end when it is seen, unless the
// elevator named another request to move it at.
TEST_F(BlockQueue, PeekMovesTheSortBoundaryAtItsRequest)
{
	sim_disk d(10000);
	request other;
	blk_rq_init(d.q, &other);
	request *const none = nullptr;
	for (request *boundary : {none, &other, (request *)1}) {
		spin_lock_irq(d.q->queue_lock);
		blk_stop_queue(d.q);
		spin_unlock_irq(d.q->queue_lock);
		request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
		rq->sector = 100;
		rq->data_len = 4096;
		blk_insert_request(d.q, rq, 0, nullptr);
		spin_lock_irq(d.q->queue_lock);
		d.q->end_sector = 5;
		d.q->boundary_rq = boundary == (request *)1 ? rq : boundary;
		ASSERT_EQ(blk_peek_request(d.q), rq);
		if (boundary == &other) {
			EXPECT_EQ(d.q->end_sector, 5u);
			EXPECT_EQ(d.q->boundary_rq, &other);
		} else {
			EXPECT_EQ(d.q->end_sector, 108u);
			EXPECT_EQ(d.q->boundary_rq, nullptr);
		}
		d.q->boundary_rq = nullptr;
		blk_start_request(rq);
		__blk_end_request_all(rq, 0);
		blk_start_queue(d.q);
		spin_unlock_irq(d.q->queue_lock);
	}
	EXPECT_EQ(d.q->rq.allocated[1], 0);
}

// Completion through the BLOCK softirq on the submitter's group.
TEST_F(BlockQueue, SoftirqCompletionAffinity)
{
	static const struct {
		bool same_comp;
		int submit_cpu, irq_cpu;
		bool cross;
		int done_cpu;
		bool affine;	/* the bio asks for its submitter's group */
	} cases[] = {
		{true, 0, 0, false, 0}, {true, 0, 1, false, 1},	 /* 1 shares 0's cache */
		{true, 2, 0, true, 2},	{true, 3, 1, true, 2},	 /* the group's first */
		{false, 2, 0, false, 0}, {true, 2, 3, false, 3}, /* 2 is 3's group */
		{false, 3, 0, false, 0, true},	/* recorded, unused */
	};
	for (auto &c : cases) {
		sim_disk d(10000);
		d.mode = sim_disk::SOFTIRQ;
		if (!c.same_comp)
			queue_flag_clear_unlocked(QUEUE_FLAG_SAME_COMP, d.q);
		cur_cpu = c.submit_cpu;
		bio_result r;
		bio *b = make_bio(d, 0, 4096, 0, 0, &r);
		if (c.affine)
			b->flags |= 1UL << BIO_CPU_AFFINE;
		submit_bio(READ | (1 << BIO_RW_UNPLUG), b);
		ASSERT_EQ(d.held.size(), 1u);
		EXPECT_EQ(d.held[0]->completion_cpu, c.same_comp || c.affine ? c.submit_cpu & ~1 : -1)
			<< c.submit_cpu;
		cur_cpu = c.irq_cpu;
		d.complete_held();
		EXPECT_EQ(cross_calls.size(), c.cross ? 1u : 0u) << c.submit_cpu << "->" << c.irq_cpu;
		if (c.cross) {
			EXPECT_EQ(cross_calls[0].cpu, c.done_cpu);
			run_cross_calls();
		}
		cur_cpu = c.done_cpu;
		EXPECT_EQ(block_softirq_raised, 1);
		run_block_softirq();
		EXPECT_EQ(r.error, 0);
		ASSERT_EQ(d.completion_cpus.size(), 1u);
		EXPECT_EQ(d.completion_cpus[0], c.done_cpu);
		cur_cpu = 0;
	}
}

TEST_F(BlockQueue, SoftirqCompletionOnceAndRaisedOnce)
{
	sim_disk d(10000);
	d.mode = sim_disk::SOFTIRQ;
	bio_result r[3];
	for (int i = 0; i < 3; i++)
		submit(d, 1000 * i, 4096, READ | (1 << BIO_RW_UNPLUG), i, &r[i]);
	request *first = d.held[0];
	d.complete_held();
	blk_complete_request(first);	/* a second mark is ignored */
	EXPECT_EQ(block_softirq_raised, 1);
	run_block_softirq();
	EXPECT_EQ(d.completion_cpus.size(), 3u);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
}

namespace {
int timeout_verdict;
int timeouts;
blk_eh_timer_return sim_timed_out(request *)
{
	timeouts++;
	return (blk_eh_timer_return)timeout_verdict;
}
} // namespace

TEST_F(BlockQueue, TimeoutRacesCompletion)
{
	sim_disk d(10000);
	d.mode = sim_disk::SOFTIRQ;
	blk_queue_rq_timed_out(d.q, sim_timed_out);
	blk_queue_rq_timeout(d.q, 30 * HZ);
	timeouts = 0;
	bio_result r1, r2;
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r1);
	submit(d, 800, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r2);
	ASSERT_EQ(d.held.size(), 2u);
	EXPECT_TRUE(timer_armed(&d.q->timeout_timer));
	EXPECT_EQ(d.q->timeout_timer.expires % HZ, 0u);	/* whole seconds */
	// The first completes just before its deadline passes: the timer
	// leaves it alone. The second is handed to the hook, which resets it.
	request *a = d.held[0], *b = d.held[1];
	d.held.clear();
	blk_complete_request(a);
	timeout_verdict = BLK_EH_RESET_TIMER;
	advance(31 * HZ);
	EXPECT_EQ(timeouts, 1);
	EXPECT_TRUE(timer_armed(&d.q->timeout_timer));
	// A late completion of the reset request still completes it once the
	// hook handles the next expiry.
	timeout_verdict = BLK_EH_HANDLED;
	advance(31 * HZ);
	EXPECT_EQ(timeouts, 2);
	blk_complete_request(b);	/* too late: the timeout won */
	run_block_softirq();
	EXPECT_EQ(r1.calls, 1);
	EXPECT_EQ(r2.calls, 1);
	EXPECT_EQ(d.completion_cpus.size(), 2u);
	// Not handled: off the timeout list, owned by the driver.
	timeout_verdict = BLK_EH_NOT_HANDLED;
	bio_result r3;
	submit(d, 1600, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r3);
	request *c = d.held[0];
	d.held.clear();
	advance(31 * HZ);
	EXPECT_EQ(timeouts, 3);
	EXPECT_TRUE(list_empty(&d.q->timeout_list));
	EXPECT_FALSE(r3.done);
	blk_end_request_all(c, -EIO);
	EXPECT_EQ(r3.error, -EIO);
}

TEST_F(BlockQueue, TagsReserveTheLastTwoForSyncRequests)
{
	sim_disk d(10000);
	ASSERT_EQ(blk_queue_init_tags(d.q, 32, nullptr), 0);
	spin_lock_irq(d.q->queue_lock);
	std::vector<request *> rqs;
	auto start = [&](int rw) {
		request *rq = (request *)calloc(1, sizeof(request));
		blk_rq_init(d.q, rq);
		rq->cmd_type = REQ_TYPE_FS;
		rq->cmd_flags = rw;
		list_add_tail(&rq->queue_link, &d.q->queue_head);
		rq->cmd_flags |= REQ_STARTED;
		int ret = blk_queue_start_tag(d.q, rq);
		if (ret) {
			list_del_init(&rq->queue_link);
			free(rq);
			return ret;
		}
		rqs.push_back(rq);
		return 0;
	};
	for (int i = 0; i < 30; i++)
		EXPECT_EQ(start(WRITE), 0) << i;
	EXPECT_EQ(start(WRITE), 1);	/* tags 30, 31 are kept for sync */
	EXPECT_EQ(start(READ), 0);
	EXPECT_EQ(start(READ), 0);
	EXPECT_EQ(start(READ), 1);
	EXPECT_EQ(rqs[31]->tag, 31);
	EXPECT_EQ(blk_queue_find_tag(d.q, 31), rqs[31]);
	EXPECT_EQ(blk_queue_find_tag(d.q, 32), nullptr);
	EXPECT_EQ(blk_queue_find_tag(d.q, -1), nullptr);	/* a device's bad answer */
	// Shrinking keeps the arrays: tag 31 can still end.
	EXPECT_EQ(blk_queue_resize_tags(d.q, 16), 0);
	blk_queue_end_tag(d.q, rqs[31]);
	EXPECT_EQ(rqs[31]->tag, -1);
	for (auto *rq : rqs) {
		if (rq->tag != -1)
			blk_queue_end_tag(d.q, rq);
		d.q->in_flight[rq_is_sync(rq)]--;
		free(rq);
	}
	spin_unlock_irq(d.q->queue_lock);
	// Depth is capped at twice the request limit.
	sim_disk e(100);
	ASSERT_EQ(blk_queue_init_tags(e.q, 512, nullptr), 0);
	EXPECT_NE(host_log_take().find("init_tag_map: adjusted depth to 256\n"), std::string::npos);
	blk_queue_tag *two = blk_init_tags(2);
	blk_free_tags(two);
}

// A growth the request limit caps below the map's capacity is refused and
// leaves the map as it was: the depth the driver set still bounds the
// tags handed out.
TEST_F(BlockQueue, RefusedTagGrowthKeepsTheDepth)
{
	sim_disk d(10000);
	ASSERT_EQ(blk_queue_init_tags(d.q, 64, nullptr), 0);
	spin_lock_irq(d.q->queue_lock);
	EXPECT_EQ(blk_queue_resize_tags(d.q, 16), 0);
	const auto saved_nr = d.q->nr_requests;
	d.q->nr_requests = 16;	/* caps new arrays at 32 tags */
	EXPECT_EQ(blk_queue_resize_tags(d.q, 128), -EINVAL);
	EXPECT_NE(host_log_take().find("init_tag_map: adjusted depth to 32\n"), std::string::npos);
	std::vector<request *> rqs;
	int refused = 0;
	for (int i = 0; i < 20; i++) {
		request *rq = (request *)calloc(1, sizeof(request));
		blk_rq_init(d.q, rq);
		rq->cmd_type = REQ_TYPE_FS;
		rq->cmd_flags = READ | REQ_STARTED;
		list_add_tail(&rq->queue_link, &d.q->queue_head);
		if (blk_queue_start_tag(d.q, rq)) {
			list_del_init(&rq->queue_link);
			free(rq);
			refused++;
			continue;
		}
		rqs.push_back(rq);
	}
	EXPECT_EQ(rqs.size(), 16u);
	EXPECT_EQ(refused, 4);
	for (auto *rq : rqs) {
		EXPECT_LT(rq->tag, 16);
		blk_queue_end_tag(d.q, rq);
		d.q->in_flight[rq_is_sync(rq)]--;
		free(rq);
	}
	d.q->nr_requests = saved_nr;
	spin_unlock_irq(d.q->queue_lock);
}

namespace {
// A request as the driver has it in hand when it asks for a tag.
request *tag_candidate(blkdev_queue *q, int rw)
{
	request *rq = (request *)calloc(1, sizeof(request));
	blk_rq_init(q, rq);
	rq->cmd_type = REQ_TYPE_FS;
	rq->cmd_flags = rw | REQ_STARTED;
	list_add_tail(&rq->queue_link, &q->queue_head);
	return rq;
}

// Holds a queue's lock for a scope, so a failed assertion cannot leave
// it taken for the disk's teardown.
struct queue_locked {
	blkdev_queue *q;
	explicit queue_locked(blkdev_queue *q_) : q(q_) { spin_lock_irq(q->queue_lock); }
	~queue_locked() { spin_unlock_irq(q->queue_lock); }
};

void tag_done(blkdev_queue *q, request *rq)
{
	blk_queue_end_tag(q, rq);
	q->in_flight[rq_is_sync(rq)]--;
	free(rq);
}
} // namespace

// Queues sharing a map share its busy bits; a shared map cannot grow, and
// a map that grows keeps the tags in flight.
TEST_F(BlockQueue, SharedAndGrownTagMaps)
{
	sim_disk a(10000), b(10000), c(10000);
	EXPECT_EQ(blk_queue_resize_tags(a.q, 8), -ENXIO);
	ASSERT_EQ(blk_queue_init_tags(a.q, 8, nullptr), 0);
	ASSERT_EQ(blk_queue_init_tags(b.q, 8, a.q->queue_tags), 0);
	EXPECT_EQ(b.q->queue_tags, a.q->queue_tags);
	EXPECT_TRUE(blk_queue_tagged(b.q));
	request *ra, *rb;
	{
		queue_locked l(a.q);
		ra = tag_candidate(a.q, READ);
		ASSERT_EQ(blk_queue_start_tag(a.q, ra), 0);
	}
	{
		queue_locked l(b.q);
		rb = tag_candidate(b.q, READ);
		ASSERT_EQ(blk_queue_start_tag(b.q, rb), 0);
		EXPECT_EQ(rb->tag, 1);	/* tag 0 is busy on the other queue */
		EXPECT_EQ(blk_queue_find_tag(b.q, 0), ra);
		EXPECT_EQ(blk_queue_resize_tags(b.q, 16), -EBUSY);
		EXPECT_EQ(blk_queue_resize_tags(b.q, 4), 0);
		tag_done(b.q, rb);
	}
	{
		queue_locked l(a.q);
		tag_done(a.q, ra);
	}

	// Growing an unshared map carries the busy tags over.
	ASSERT_EQ(blk_queue_init_tags(c.q, 4, nullptr), 0);
	std::vector<request *> rqs;
	request *more;
	{
		queue_locked l(c.q);
		for (int i = 0; i < 4; i++) {
			rqs.push_back(tag_candidate(c.q, READ));
			ASSERT_EQ(blk_queue_start_tag(c.q, rqs.back()), 0);
		}
		more = tag_candidate(c.q, READ);
		EXPECT_EQ(blk_queue_start_tag(c.q, more), 1);
	}
	ASSERT_EQ(blk_queue_init_tags(c.q, 64, c.q->queue_tags), 0);
	queue_locked l(c.q);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(blk_queue_find_tag(c.q, i), rqs[i]) << i;
	ASSERT_EQ(blk_queue_start_tag(c.q, more), 0);
	EXPECT_EQ(more->tag, 4);
	rqs.push_back(more);
	// Invalidating puts every tagged request back on the dispatch list.
	blk_queue_invalidate_tags(c.q);
	EXPECT_TRUE(list_empty(&c.q->tag_busy_list));
	EXPECT_EQ(c.q->in_flight[0] + c.q->in_flight[1], 0u);
	for (size_t i = 0; i < rqs.size(); i++) {
		EXPECT_EQ(rqs[i]->tag, -1) << i;
		EXPECT_FALSE(rqs[i]->cmd_flags & (REQ_QUEUED | REQ_STARTED)) << i;
		EXPECT_EQ(blk_queue_find_tag(c.q, (int)i), nullptr) << i;
	}
	size_t queued = 0;
	for (list_head *pos = c.q->queue_head.next; pos != &c.q->queue_head; pos = pos->next)
		queued++;
	EXPECT_EQ(queued, rqs.size());
	for (request *rq : rqs) {
		list_del_init(&rq->queue_link);
		free(rq);
	}
}

// With two tags an asynchronous request may use only the first.
TEST_F(BlockQueue, TwoTagsLeaveOneForAsyncRequests)
{
	sim_disk d(10000);
	ASSERT_EQ(blk_queue_init_tags(d.q, 2, nullptr), 0);
	queue_locked l(d.q);
	request *w1 = tag_candidate(d.q, WRITE), *w2 = tag_candidate(d.q, WRITE), *r = tag_candidate(d.q, READ);
	ASSERT_EQ(blk_queue_start_tag(d.q, w1), 0);
	EXPECT_EQ(w1->tag, 0);
	EXPECT_EQ(blk_queue_start_tag(d.q, w2), 1);
	ASSERT_EQ(blk_queue_start_tag(d.q, r), 0);
	EXPECT_EQ(r->tag, 1);
	tag_done(d.q, w1);
	tag_done(d.q, r);
	list_del_init(&w2->queue_link);
	free(w2);
}

namespace {
void sim_prepare_flush(blkdev_queue *, request *rq) { rq->cmd_type = REQ_TYPE_BLOCK_PC; }
} // namespace

// Drain with flushes: nothing reaches the driver until the requests in
// flight complete; then pre-flush, barrier write and post-flush in order,
// and the barrier's bio completes after the post-flush.
TEST_F(BlockQueue, BarrierSequenceDrainWithFlushes)
{
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	EXPECT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN_FLUSH, nullptr), -EINVAL);
	EXPECT_EQ(blk_queue_ordered(d.q, 0x33, sim_prepare_flush), -EINVAL);
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN_FLUSH, sim_prepare_flush), 0);
	bio_result r[2], rb, rafter;
	submit(d, 0, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	submit(d, 800, 4096, WRITE | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	ASSERT_EQ(d.held.size(), 2u);
	submit(d, 1600, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 2, &rb);
	submit(d, 2400, 4096, WRITE | (1 << BIO_RW_UNPLUG), 3, &rafter);
	EXPECT_EQ(d.held.size(), 2u);	/* held back while draining */
	request *pre = &d.q->pre_flush_rq, *bar = &d.q->bar_rq, *post = &d.q->post_flush_rq;
	ASSERT_FALSE(list_empty(&d.q->queue_head));
	EXPECT_EQ(list_entry(d.q->queue_head.next, request, queue_link), pre);
	d.complete_held(1);
	blk_run_queue(d.q);
	EXPECT_EQ(d.held.size(), 1u);
	d.complete_held(1);	/* drained: the sequence goes on */
	blk_run_queue(d.q);
	for (request *want : {pre, bar, post}) {
		ASSERT_EQ(d.held.size(), 1u);
		EXPECT_EQ(d.held[0], want);
		EXPECT_FALSE(rb.done);
		d.complete_held(1);
		blk_run_queue(d.q);
	}
	EXPECT_TRUE(rb.done);
	EXPECT_EQ(rb.error, 0);
	EXPECT_EQ(d.q->ordseq, 0u);
	// The request queued after the barrier goes last.
	drain(d);
	EXPECT_EQ(rafter.calls, 1);
	EXPECT_EQ(d.dispatched_rqs.size(), 6u);
}

// A mode change from the driver while a sequence drains: the sequence
// keeps draining (no flush passes the write in flight, nor does a write
// queued after the barrier), and the next barrier runs under the new mode.
TEST_F(BlockQueue, ModeChangeWaitsForTheSequenceUnderWay)
{
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN_FLUSH, sim_prepare_flush), 0);
	bio_result rw, rb, rafter, rb2;
	submit(d, 0, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &rw);
	submit(d, 1600, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 1, &rb);
	submit(d, 2400, 4096, WRITE | (1 << BIO_RW_UNPLUG), 2, &rafter);
	ASSERT_EQ(d.held.size(), 1u);
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_TAG_FLUSH, sim_prepare_flush), 0);
	blk_run_queue(d.q);
	EXPECT_EQ(d.held.size(), 1u);	/* still draining */
	d.complete_held(1);
	blk_run_queue(d.q);
	for (request *want : {&d.q->pre_flush_rq, &d.q->bar_rq, &d.q->post_flush_rq}) {
		ASSERT_EQ(d.held.size(), 1u);
		EXPECT_EQ(d.held[0], want);
		d.complete_held(1);
		blk_run_queue(d.q);
	}
	EXPECT_TRUE(rb.done);
	EXPECT_EQ(rb.error, 0);
	drain(d);
	EXPECT_EQ(rafter.calls, 1);
	// Tag ordering now: the next barrier's proxies go out past a write in
	// flight.
	submit(d, 3200, 4096, WRITE | (1 << BIO_RW_UNPLUG), 3, &rw);
	submit(d, 4000, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 4, &rb2);
	ASSERT_EQ(d.held.size(), 4u);
	EXPECT_EQ(d.held[1], &d.q->pre_flush_rq);
	EXPECT_EQ(d.q->ordered, (unsigned)QUEUE_ORDERED_TAG_FLUSH);
	drain(d);
	EXPECT_TRUE(rb2.done);
	EXPECT_EQ(rb2.error, 0);
	EXPECT_EQ(d.q->ordseq, 0u);
}

// An empty barrier has no write to carry a tag: with a pre-flush left
// (0x72) the flush goes out under tag ordering past a write in flight;
// with nothing left (0x22) it waits for the queue to drain.
TEST_F(BlockQueue, EmptyBarrierOnTagOrderedQueues)
{
	static const struct {
		unsigned mode;
		bool flush_at_once;
	} cases[] = {{QUEUE_ORDERED_TAG_FLUSH, true}, {QUEUE_ORDERED_TAG, false}};
	for (auto &c : cases) {
		sim_disk d(100000, "noop");
		d.mode = sim_disk::HOLD;
		ASSERT_EQ(blk_queue_ordered(d.q, c.mode, sim_prepare_flush), 0);
		bio_result rw, rb;
		submit(d, 0, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &rw);
		ASSERT_EQ(d.held.size(), 1u);
		bio *e = bio_alloc(GFP_KERNEL, 0);
		e->bdev = &d.whole;
		e->end_io = [](bio *bi, int err) {
			auto *res = (bio_result *)bi->private_data;
			res->done = true;
			res->error = err;
			bio_put(bi);
		};
		e->private_data = &rb;
		submit_bio(WRITE_BARRIER | (1 << BIO_RW_UNPLUG), e);
		EXPECT_EQ(d.held.size(), c.flush_at_once ? 2u : 1u) << c.mode;
		if (c.flush_at_once) {
			EXPECT_EQ(d.held[1], &d.q->pre_flush_rq);
		}
		EXPECT_FALSE(rb.done) << c.mode;
		d.complete_held();
		blk_run_queue(d.q);
		EXPECT_TRUE(rb.done) << c.mode;
		EXPECT_EQ(rb.error, 0) << c.mode;
		EXPECT_EQ(d.q->ordseq, 0u) << c.mode;
	}
}

// Pre-flush and a forced-unit-access write (0xb1): a write queued after
// the barrier waits for the sequence, a packet command at the head goes
// out at once; a failed barrier write is the barrier's error, and only
// the barrier itself is counted in the disk statistics.
TEST_F(BlockQueue, BarrierWithFuaHoldsLaterWritesAndReportsItsError)
{
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN_FUA, sim_prepare_flush), 0);
	bio_result rb, rafter;
	submit(d, 1600, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 2, &rb);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.held[0], &d.q->pre_flush_rq);
	submit(d, 2400, 4096, WRITE | (1 << BIO_RW_UNPLUG), 3, &rafter);
	EXPECT_EQ(d.held.size(), 1u);
	request *pc = blk_get_request(d.q, READ, GFP_KERNEL);
	pc->cmd_type = REQ_TYPE_BLOCK_PC;
	blk_execute_rq_nowait(d.q, &d.disk, pc, 1, nullptr);
	ASSERT_EQ(d.held.size(), 2u);
	EXPECT_EQ(d.held[1], pc);
	d.complete_held();
	blk_run_queue(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.held[0], &d.q->bar_rq);
	EXPECT_TRUE(d.q->bar_rq.cmd_flags & REQ_FUA);
	d.complete_held(1, -EIO);
	blk_run_queue(d.q);
	EXPECT_TRUE(rb.done);
	EXPECT_EQ(rb.error, -EIO);
	EXPECT_EQ(d.q->ordseq, 0u);
	EXPECT_FALSE(rafter.done);
	drain(d);
	EXPECT_EQ(rafter.error, 0);
	EXPECT_EQ(d.disk.part0.dkstats.ios[1], 2u);
	EXPECT_EQ(d.disk.part0.dkstats.sectors[1], 16u);
	EXPECT_EQ(d.disk.part0.in_flight[1], 0u);
	EXPECT_EQ(d.q->in_flight[0] + d.q->in_flight[1], 0u);
}

// Ordered tags (0x22): the barrier write goes out past a write in flight
// and so does a write queued after it; only a second barrier waits for
// the first one's sequence.
TEST_F(BlockQueue, TagOrderingHoldsBackOnlyTheNextBarrier)
{
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_TAG, nullptr), 0);
	bio_result rw, rb1, rafter, rb2;
	submit(d, 0, 4096, WRITE | (1 << BIO_RW_UNPLUG), 0, &rw);
	submit(d, 1600, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 1, &rb1);
	ASSERT_EQ(d.held.size(), 2u);
	EXPECT_EQ(d.held[1], &d.q->bar_rq);
	submit(d, 2400, 4096, WRITE | (1 << BIO_RW_UNPLUG), 2, &rafter);
	EXPECT_EQ(d.held.size(), 3u);
	submit(d, 3200, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 3, &rb2);
	EXPECT_EQ(d.held.size(), 3u);
	d.complete_held();
	blk_run_queue(d.q);
	EXPECT_TRUE(rb1.done);
	EXPECT_EQ(rb1.error, 0);
	ASSERT_EQ(d.held.size(), 1u);
	EXPECT_EQ(d.held[0], &d.q->bar_rq);
	EXPECT_FALSE(rb2.done);
	drain(d);
	EXPECT_EQ(rb2.error, 0);
	EXPECT_EQ(rafter.error, 0);
	EXPECT_EQ(d.q->ordseq, 0u);
}

TEST_F(BlockQueue, EmptyBarrierWithNothingInFlightCompletesAtOnce)
{
	sim_disk d(100000, "noop");
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN, nullptr), 0);
	bio *e = bio_alloc(GFP_KERNEL, 0);
	bio_result er;
	e->bdev = &d.whole;
	e->end_io = [](bio *bi, int err) {
		auto *res = (bio_result *)bi->private_data;
		res->done = true;
		res->error = err;
		res->calls++;
		bio_put(bi);
	};
	e->private_data = &er;
	submit_bio(WRITE_BARRIER, e);
	EXPECT_EQ(er.calls, 1);
	EXPECT_EQ(er.error, 0);
	EXPECT_EQ(d.dispatched.size(), 0u);
	EXPECT_EQ(d.q->ordseq, 0u);
}

// A cache flush is an empty barrier: refused by a device that cannot
// order writes, carried out as a flush where it can, and a failed flush
// is reported as an I/O error.
TEST_F(BlockQueue, CacheFlushResults)
{
	static const struct {
		const char *what;
		unsigned mode;
		int flush_error;
		int ret;
		size_t flushes;
	} cases[] = {
		{"no ordering", QUEUE_ORDERED_NONE, 0, -EOPNOTSUPP, 0},
		{"drain with flushes", QUEUE_ORDERED_DRAIN_FLUSH, 0, 0, 1},
		{"failed flush", QUEUE_ORDERED_DRAIN_FLUSH, -EIO, -EIO, 1},
		{"drain only", QUEUE_ORDERED_DRAIN, 0, 0, 0},
	};
	for (auto &c : cases) {
		sim_disk d(100000, "noop");
		ASSERT_EQ(blk_queue_ordered(d.q, c.mode, sim_prepare_flush), 0) << c.what;
		d.error_for = [&](request *rq) { return rq == &d.q->pre_flush_rq ? c.flush_error : 0; };
		sector_t where = 1;
		EXPECT_EQ(blkdev_issue_flush(&d.whole, &where), c.ret) << c.what;
		EXPECT_EQ(where, 0u) << c.what;
		EXPECT_EQ(d.dispatched_rqs.size(), c.flushes) << c.what;
		EXPECT_EQ(d.q->ordseq, 0u) << c.what;
	}
	bdev nodisk{};
	EXPECT_EQ(blkdev_issue_flush(&nodisk, nullptr), -ENXIO);
}

TEST_F(BlockQueue, DiscardIsIssuedInChunks)
{
	sim_disk d(1ULL << 25, "noop");
	EXPECT_EQ(blkdev_issue_discard(&d.whole, 0, 100, GFP_KERNEL, 0), -EOPNOTSUPP);
	queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, d.q);
	blk_queue_max_discard_sectors(d.q, 0xffffffffU);
	EXPECT_EQ(blkdev_issue_discard(&d.whole, 0, 2 * 0x7fffffULL + 100, GFP_KERNEL, 0), 0);
	drain(d);
	ASSERT_EQ(d.dispatched.size(), 3u);
	EXPECT_EQ(d.dispatched[0].second, 0x7fffffu);
	EXPECT_EQ(d.dispatched[1].second, 0x7fffffu);
	EXPECT_EQ(d.dispatched[2].second, 100u);
	EXPECT_EQ(d.dispatched[2].first, 2 * 0x7fffffULL);
}

// A waited-for discard the device fails ends the run at that chunk, with
// the device's refusal or an I/O error.
TEST_F(BlockQueue, FailedDiscardStopsAtItsChunk)
{
	static const struct {
		int error, ret;
	} cases[] = {{-EIO, -EIO}, {-EOPNOTSUPP, -EOPNOTSUPP}, {0, 0}};
	for (auto &c : cases) {
		sim_disk d(1ULL << 25, "noop");
		queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, d.q);
		blk_queue_max_discard_sectors(d.q, 1000);
		d.q->unplug_thresh = 1;	/* no unplug timer runs here */
		d.error_for = [&](request *) { return c.error; };
		EXPECT_EQ(blkdev_issue_discard(&d.whole, 0, 2500, GFP_KERNEL, DISCARD_FL_WAIT), c.ret) << c.error;
		EXPECT_EQ(d.dispatched.size(), c.error ? 1u : 3u) << c.error;
	}
}

namespace {
int ioc_exits, ioc_dtors;
void count_exit(as_io_context *) { ioc_exits++; }
void count_dtor(as_io_context *) { ioc_dtors++; }
} // namespace

// A context shared by two tasks and held by a request: the schedulers'
// exit hooks run when the second task leaves, the destructors and the
// free only when the request lets go.
TEST_F(BlockQueue, SharedIoContextOutlivesItsTasks)
{
	EXPECT_EQ(put_io_context(nullptr), 1);
	io_context *saved = current->io_context;
	ioc_exits = ioc_dtors = 0;
	as_io_context aic = {count_dtor, count_exit};
	io_context *ioc = alloc_io_context(GFP_KERNEL, -1);
	ASSERT_NE(ioc, nullptr);
	EXPECT_EQ(atomic64_read(&ioc->refcount), 1);
	EXPECT_EQ(atomic_read(&ioc->nr_tasks), 1);
	ioc->as_data = &aic;
	ASSERT_TRUE(ioc_task_link(ioc));
	// The request's reference.
	current->io_context = ioc;
	io_context *held = get_io_context(GFP_KERNEL, -1);
	EXPECT_EQ(held, ioc);
	EXPECT_EQ(atomic64_read(&ioc->refcount), 3);

	exit_io_context(current);
	EXPECT_EQ(current->io_context, nullptr);
	EXPECT_EQ(ioc_exits, 0) << "another task still uses it";
	current->io_context = ioc;
	exit_io_context(current);
	EXPECT_EQ(ioc_exits, 1);
	EXPECT_EQ(ioc_dtors, 0) << "a request still holds it";
	EXPECT_EQ(atomic64_read(&ioc->refcount), 1);
	EXPECT_EQ(put_io_context(held), 1);
	EXPECT_EQ(ioc_dtors, 1);
	current->io_context = saved;
}

// Completions queued on a processor that goes offline run on the one that
// handles the notification, ahead of those already waiting there.
TEST_F(BlockQueue, CompletionsOfADeadProcessorMoveToTheFront)
{
	sim_disk d(10000);
	d.mode = sim_disk::SOFTIRQ;
	queue_flag_clear_unlocked(QUEUE_FLAG_SAME_COMP, d.q);
	std::vector<sector_t> order;
	d.error_for = [&](request *rq) {
		order.push_back(blk_rq_pos(rq));
		return 0;
	};
	bio_result r[4];
	for (int i = 0; i < 4; i++)
		submit(d, 1000 * i, 4096, READ | (1 << BIO_RW_UNPLUG), i, &r[i]);
	ASSERT_EQ(d.held.size(), 4u);
	d.complete_held(1);	/* on processor 0 */
	EXPECT_EQ(block_softirq_raised, 1);
	cur_cpu = 2;
	d.complete_held();
	EXPECT_EQ(block_softirq_raised, 2);
	block_softirq_raised = 0;
	cur_cpu = 0;
	cpu_dead(2);
	EXPECT_EQ(block_softirq_raised, 1);
	run_block_softirq();
	EXPECT_EQ(order, (std::vector<sector_t>{1000, 2000, 3000, 0}));
	EXPECT_EQ(d.completion_cpus, (std::vector<int>{0, 0, 0, 0}));
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
	// Nothing is left on the dead processor's list.
	cur_cpu = 2;
	run_block_softirq();
	EXPECT_EQ(d.completion_cpus.size(), 4u);
	cur_cpu = 0;
}

// What the timeout hook answers: a reset gets a deadline from the time it
// fired, the timer a whole second; an unknown answer is logged and the
// request left alone; an abort runs the hook at once, once.
TEST_F(BlockQueue, TimeoutVerdictsAndAborts)
{
	sim_disk d(10000);
	d.mode = sim_disk::SOFTIRQ;
	blk_queue_rq_timed_out(d.q, sim_timed_out);
	blk_queue_rq_timeout(d.q, 10 * HZ + 3);
	timeouts = 0;
	set_jiffies(HZ * 100 + 1);
	bio_result r1, r2;
	submit(d, 0, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r1);
	ASSERT_EQ(d.held.size(), 1u);
	request *a = d.held[0];
	d.held.clear();
	EXPECT_EQ(a->timeout, 10u * HZ + 3);
	EXPECT_EQ(a->deadline, HZ * 110 + 4);
	EXPECT_EQ(d.q->timeout_timer.expires, HZ * 111);
	timeout_verdict = BLK_EH_RESET_TIMER;
	advance(11 * HZ);
	EXPECT_EQ(timeouts, 1);
	EXPECT_EQ(a->deadline, HZ * 111 + 10 * HZ + 3);
	EXPECT_EQ(d.q->timeout_timer.expires, HZ * 122);
	EXPECT_FALSE(list_empty(&a->timeout_link));
	timeout_verdict = 7;
	host_log_take();
	advance(11 * HZ);
	EXPECT_EQ(timeouts, 2);
	EXPECT_NE(host_log_take().find("<3>block: bad eh return: 7\n"), std::string::npos);
	EXPECT_TRUE(list_empty(&a->timeout_link));
	blk_complete_request(a);	/* still the timeout's */
	run_block_softirq();
	EXPECT_FALSE(r1.done);
	blk_end_request_all(a, -EIO);
	EXPECT_EQ(r1.error, -EIO);

	// An abort completes through the hook; a second abort or a late
	// completion changes nothing.
	submit(d, 800, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r2);
	ASSERT_EQ(d.held.size(), 1u);
	request *b = d.held[0];
	d.held.clear();
	timeout_verdict = BLK_EH_HANDLED;
	blk_abort_queue(d.q);
	EXPECT_EQ(timeouts, 3);
	EXPECT_TRUE(list_empty(&d.q->timeout_list));
	blk_abort_request(b);
	EXPECT_EQ(timeouts, 3);
	blk_complete_request(b);
	run_block_softirq();
	EXPECT_EQ(r2.calls, 1);
	EXPECT_EQ(r2.error, 0);
}
