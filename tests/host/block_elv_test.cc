// The elevator framework and the schedulers over the simulated disk:
// merge lookup, dispatch order, deadline's batches and expiry, tunables,
// and switching schedulers while requests are queued.
#include <malloc.h>
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include "block_env.h"
#include "host_support.h"
#include "vorix/errno.h"

using namespace blk_env;

namespace {
struct BlockElv : ::testing::Test {
	void SetUp() override
	{
		reset();
		host_log_take();
	}
};
using disp = std::vector<std::pair<sector_t, unsigned>>;
const char *const schedulers[] = {"noop", "anticipatory", "deadline", "cfq"};
} // namespace

TEST_F(BlockElv, RegistryAndDefault)
{
	// cfq is the default.
	chosen_elevator[0] = '\0';
	blkdev_queue *q = blk_init_queue([](blkdev_queue *) {}, nullptr);
	ASSERT_NE(q, nullptr);
	char page[64];
	EXPECT_EQ(elv_iosched_show(q, page), (ssize_t)strlen("noop anticipatory deadline [cfq] \n"));
	EXPECT_STREQ(page, "noop anticipatory deadline [cfq] \n");
	EXPECT_EQ(elv_iosched_store(q, "nosuch", 6), -EINVAL);
	EXPECT_NE(host_log_take().find("elevator: type nosuch not found\n"), std::string::npos);
	EXPECT_EQ(elv_iosched_store(q, " deadline\n", 10), 10);
	elv_iosched_show(q, page);
	EXPECT_STREQ(page, "noop anticipatory [deadline] cfq \n");
	EXPECT_EQ(elv_iosched_store(q, "deadline", 8), 8);	/* the same: nothing */
	blk_cleanup_queue(q);
	// "as" names the anticipatory scheduler.
	char as[] = "as";
	elevator_setup(as);
	EXPECT_STREQ(chosen_elevator, "anticipatory");
	char longname[] = "abcdefghijklmnopqrst";
	elevator_setup(longname);
	EXPECT_STREQ(chosen_elevator, "abcdefghijklmno");
	chosen_elevator[0] = '\0';
	blkdev_queue *bio_based = blk_alloc_queue(GFP_KERNEL);
	elv_iosched_show(bio_based, page);
	EXPECT_STREQ(page, "none\n");
	blk_put_queue(bio_based);
}

// What "scheduler" accepts: the text is cut to a name's size, then the
// white space around it goes, whatever kind it is.
TEST_F(BlockElv, SchedulerStoreTrimsTheText)
{
	chosen_elevator[0] = '\0';
	blkdev_queue *q = blk_init_queue([](blkdev_queue *) {}, nullptr);
	ASSERT_NE(q, nullptr);
	const struct {
		const char *text;
		size_t len;	/* 0: up to the NUL */
		ssize_t ret;	/* 0: the length */
		const char *now;
	} cases[] = {
		{"deadline\n", 0, 0, "deadline"},
		{"noop\r\n", 0, 0, "noop"},
		{"\t cfq \v\f", 0, 0, "cfq"},
		{"  anticipatory\n", 0, 0, "anticipatory"},
		{"deadline\0cfq", 12, 0, "deadline"},
		{"", 0, -EINVAL, "deadline"},
		{" \n", 0, -EINVAL, "deadline"},
		{"noo p", 0, -EINVAL, "deadline"},
		{"abcdefghijklmnopqrst", 0, -EINVAL, "deadline"},
	};
	for (const auto &c : cases) {
		const size_t len = c.len ? c.len : strlen(c.text);
		host_log_take();
		EXPECT_EQ(elv_iosched_store(q, c.text, len), c.ret ? c.ret : (ssize_t)len) << c.text;
		EXPECT_STREQ(q->elevator->elevator_type->elevator_name, c.now) << c.text;
	}
	// Only the first 15 characters are looked up.
	EXPECT_NE(host_log_take().find("elevator: type abcdefghijklmno not found\n"), std::string::npos);
	blk_cleanup_queue(q);
}

// A scheduler from a module: every queue using it holds the module, a
// module on its way out offers its scheduler to no queue, and removing
// the scheduler first frees what it kept in every task's I/O context.
TEST_F(BlockElv, SchedulerModuleIsPinnedAndItsTaskDataTrimmed)
{
	static module mod;
	static elevator_type fake;
	static std::vector<io_context *> trimmed;
	mod = module{};
	fake = elevator_type{};
	trimmed.clear();
	fake.ops = elevator_find("noop")->ops;
	fake.ops.trim = [](io_context *ioc) { trimmed.push_back(ioc); };
	strcpy(fake.elevator_name, "modio");
	fake.elevator_owner = &mod;
	elv_register(&fake);
	{
		sim_disk d(100000, "noop");
		EXPECT_EQ(elv_iosched_store(d.q, "modio\n", 6), 6);
		EXPECT_STREQ(d.q->elevator->elevator_type->elevator_name, "modio");
		EXPECT_EQ(module_refs[&mod], 1);
		EXPECT_EQ(elv_iosched_store(d.q, "modio", 5), 5);	/* the same: no second reference */
		EXPECT_EQ(module_refs[&mod], 1);
		bio_result r;
		submit(d, 8, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r);
		drain(d);
		EXPECT_EQ(r.calls, 1);
		EXPECT_EQ(elv_iosched_store(d.q, "noop", 4), 4);
		EXPECT_EQ(module_refs[&mod], 0);
		mod.state = MODULE_STATE_GOING;
		EXPECT_EQ(elv_iosched_store(d.q, "modio", 5), -EINVAL);
		EXPECT_NE(host_log_take().find("elevator: type modio not found\n"), std::string::npos);
		EXPECT_STREQ(d.q->elevator->elevator_type->elevator_name, "noop");
		EXPECT_EQ(module_refs[&mod], 0);
	}
	// Two tasks besides the first, one with an I/O context.
	list_head saved_tasks = init_task.tasks;
	task_struct t1{}, t2{};
	io_context ioc{};
	INIT_LIST_HEAD(&init_task.tasks);
	for (task_struct *t : {&t1, &t2}) {
		list_add_tail(&t->tasks, &init_task.tasks);
		INIT_LIST_HEAD(&t->thread_group);
	}
	t2.io_context = &ioc;
	elv_unregister(&fake);
	init_task.tasks = saved_tasks;
	EXPECT_EQ(trimmed, std::vector<io_context *>{&ioc});
	EXPECT_EQ(elevator_find("modio"), nullptr);
}

// Sequential bios merge front and back into one request with each elevator.
TEST_F(BlockElv, MergePaths)
{
	for (const char *e : schedulers) {
		sim_disk d(100000, e);
		bio_result r[4];
		submit(d, 16, 4096, READ, 0, &r[0]);
		submit(d, 24, 4096, READ, 1, &r[1]);	/* back, via the one-hit cache */
		submit(d, 8, 4096, READ, 2, &r[2]);	/* front */
		submit(d, 1000, 4096, READ, 3, &r[3]);
		blk_run_queue(d.q);
		EXPECT_EQ(d.dispatched, (disp{{8, 24}, {1000, 8}})) << e;
		for (auto &x : r)
			EXPECT_EQ(x.error, 0) << e;
		EXPECT_EQ(d.disk.part0.dkstats.merges[0], 2u) << e;
	}
}

// A bio that fills the gap between two requests joins all three.
TEST_F(BlockElv, BackMergeThenRequestMerge)
{
	for (const char *e : schedulers) {
		sim_disk d(100000, e);
		bio_result r[3];
		submit(d, 0, 4096, WRITE, 0, &r[0]);
		submit(d, 16, 4096, WRITE, 1, &r[1]);
		submit(d, 8, 4096, WRITE, 2, &r[2]);
		blk_run_queue(d.q);
		EXPECT_EQ(d.dispatched, (disp{{0, 24}})) << e;
		EXPECT_EQ(d.disk.part0.in_flight[1], 0u) << e;
		EXPECT_EQ(d.q->rq.allocated[0], 0) << e;
	}
}

// A read and a write never share a request, whichever way they touch:
// back (the one-hit cache and the hash), front (the sort tree) or by
// filling the gap between two requests of the other direction.
TEST_F(BlockElv, ReadsAndWritesNeverMerge)
{
	struct bio_at {
		sector_t sector;
		int rw;
	};
	const struct {
		const char *what;
		std::vector<bio_at> bios;
		size_t requests;
	} cases[] = {
		{"back", {{0, WRITE}, {8, READ}}, 2},
		{"front", {{8, READ}, {0, WRITE}}, 2},
		{"gap of the other direction", {{0, READ}, {16, READ}, {8, WRITE}}, 3},
		{"gap, then its own direction", {{0, WRITE}, {16, READ}, {8, WRITE}, {24, READ}}, 2},
	};
	for (const char *e : schedulers)
		for (const auto &c : cases) {
			sim_disk d(100000, e);
			std::vector<bio_result> r(c.bios.size());
			for (size_t i = 0; i < c.bios.size(); i++)
				submit(d, c.bios[i].sector, 4096, c.bios[i].rw, (int)i, &r[i]);
			blk_run_queue(d.q);
			drain(d);
			EXPECT_EQ(d.dispatched.size(), c.requests) << e << ": " << c.what;
			EXPECT_TRUE(d.malformed.empty()) << e << ": " << c.what << ": " << d.malformed[0];
			for (auto &x : r)
				EXPECT_EQ(x.calls, 1) << e << ": " << c.what;
		}
}

TEST_F(BlockElv, NomergesKeepsOnlyTheCache)
{
	sim_disk d(100000, "noop");
	queue_flag_set_unlocked(QUEUE_FLAG_NOMERGES, d.q);
	bio_result r[3];
	submit(d, 0, 4096, READ, 0, &r[0]);
	submit(d, 800, 4096, READ, 1, &r[1]);	/* last_merge is now 0's? no: the first */
	submit(d, 808, 4096, READ, 2, &r[2]);	/* adjacent to 800, not the cache */
	blk_run_queue(d.q);
	EXPECT_EQ(d.dispatched.size(), 3u);
}

TEST_F(BlockElv, StartedRequestLeavesTheHash)
{
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	bio_result r[2];
	submit(d, 0, 4096, READ, 0, &r[0]);
	spin_lock_irq(d.q->queue_lock);
	request *rq = list_entry(((elevator_queue *)d.q->elevator)->elevator_data ? d.q->last_merge : nullptr, request,
				 queue_link);
	(void)rq;
	request *hashed = d.q->last_merge;
	ASSERT_NE(hashed, nullptr);
	hashed->cmd_flags |= REQ_NOMERGE;	/* became unmergeable */
	d.q->last_merge = nullptr;
	bio tmp{};
	tmp.sector = 8;
	tmp.bdev = &d.whole;
	request *found = nullptr;
	EXPECT_EQ(elv_merge(d.q, &found, &tmp), ELEVATOR_NO_MERGE);
	EXPECT_TRUE(hlist_unhashed(&hashed->hash_link));
	hashed->cmd_flags &= ~REQ_NOMERGE;
	spin_unlock_irq(d.q->queue_lock);
	blk_run_queue(d.q);
	d.complete_held();
}

// A request the driver still holds when the queue's scheduler exits (as
// blk_cleanup_queue does) finishes and is freed without calling into the
// freed scheduler.
TEST_F(BlockElv, RequestHeldAcrossTheSchedulersExitFinishes)
{
	sim_disk d(100000, "anticipatory");
	d.mode = sim_disk::HOLD;
	bio_result r;
	submit(d, 0, 4096, READ, 0, &r);
	blk_run_queue(d.q);
	ASSERT_EQ(d.held.size(), 1u);
	elevator_queue *e = d.q->elevator;
	kref_get(&e->kobj.kref);	/* the test's own, so it can look after the exit */
	elevator_exit(e);
	d.complete_held();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
	d.q->elevator = nullptr;
	kobject_put(&e->kobj);
}

// noop dispatches in arrival order, but the dispatch list is sorted as a
// one-way elevator around the boundary when several wait for the driver.
TEST_F(BlockElv, NoopSortsAroundTheBoundary)
{
	sim_disk d(100000, "noop");
	bio_result r[5];
	const sector_t order[] = {500, 100, 900, 300, 700};
	for (int i = 0; i < 5; i++)
		submit(d, order[i], 4096, WRITE, i, &r[i]);
	// Unplugged on the fourth insertion: 500 100 900 300 taken then; the
	// fifth goes straight on.
	blk_run_queue(d.q);
	ASSERT_EQ(d.dispatched.size(), 5u);
	spin_lock_irq(d.q->queue_lock);
	spin_unlock_irq(d.q->queue_lock);

	sim_disk e(100000, "noop");
	e.mode = sim_disk::HOLD;
	spin_lock_irq(e.q->queue_lock);
	blk_stop_queue(e.q);
	spin_unlock_irq(e.q->queue_lock);
	bio_result s[5];
	for (int i = 0; i < 5; i++)
		submit(e, order[i], 4096, WRITE, i, &s[i]);
	spin_lock_irq(e.q->queue_lock);
	e.q->end_sector = 400;
	queue_flag_clear(QUEUE_FLAG_STOPPED, e.q);
	while (e.q->elevator->ops->dispatch(e.q, 0))
		;
	__blk_run_queue(e.q);
	spin_unlock_irq(e.q->queue_lock);
	EXPECT_EQ(e.dispatched, (disp{{500, 8}, {700, 8}, {900, 8}, {100, 8}, {300, 8}}));
}

// Deadline with both directions waiting and one request per batch: read,
// read, write.
TEST_F(BlockElv, DeadlineReadsThenAWrite)
{
	sim_disk d(100000, "deadline");
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	bio_result r[6];
	// Far apart so that nothing merges; 3 reads and 3 writes.
	for (int i = 0; i < 3; i++) {
		submit(d, 10000 * (i + 1), 4096, READ, i, &r[i]);
		submit(d, 10000 * (i + 1) + 5000, 4096, WRITE, 3 + i, &r[3 + i]);
	}
	elv_fs_entry *attrs = d.q->elevator->elevator_type->elevator_attrs;
	// fifo_batch 1 so that every dispatch chooses a direction.
	for (elv_fs_entry *a = attrs; a->attr.name; a++)
		if (!strcmp(a->attr.name, "fifo_batch"))
			(void)elv_attr_store(d.q->elevator, a, "1", 1);
	spin_lock_irq(d.q->queue_lock);
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	d.max_take = 1;
	std::vector<int> dirs;
	for (int i = 0; i < 6; i++) {
		size_t before = d.dispatched.size();
		__blk_run_queue(d.q);
		ASSERT_EQ(d.dispatched.size(), before + 1);
		dirs.push_back(d.dispatched.back().first % 10000 ? 1 : 0);
	}
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_EQ(dirs, (std::vector<int>{0, 0, 1, 0, 1, 1}));
}

TEST_F(BlockElv, DeadlineExpiredWriteJumpsTheSortOrder)
{
	sim_disk d(100000, "deadline");
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	bio_result r[3];
	submit(d, 9000, 4096, WRITE, 0, &r[0]);	/* old, behind the others */
	advance(5 * HZ + 1);
	submit(d, 100, 4096, WRITE, 1, &r[1]);
	submit(d, 200, 4096, WRITE, 2, &r[2]);
	spin_lock_irq(d.q->queue_lock);
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	d.max_take = 1;
	__blk_run_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	ASSERT_EQ(d.dispatched.size(), 1u);
	EXPECT_EQ(d.dispatched[0].first, 9000u);
	d.max_take = ~0u;
	blk_run_queue(d.q);
}

TEST_F(BlockElv, DeadlineSameSectorDispatchesTheFirst)
{
	sim_disk d(100000, "deadline");
	d.mode = sim_disk::HOLD;
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	bio_result r[2];
	submit(d, 64, 4096, READ, 0, &r[0]);
	// The same sector again, not mergeable with the first (a write).
	submit(d, 64, 4096, WRITE, 1, &r[1]);
	request *a = nullptr, *b = nullptr;
	// Same direction, same sector: insert a second read request by hand.
	request *rq = blk_get_request(d.q, READ, GFP_KERNEL);
	rq->cmd_type = REQ_TYPE_FS;
	rq->sector = 64;
	rq->data_len = 4096;
	spin_lock_irq(d.q->queue_lock);
	a = d.q->last_merge;
	__elv_add_request(d.q, rq, ELEVATOR_INSERT_SORT, 0);
	b = list_empty(&d.q->queue_head) ? nullptr : list_entry(d.q->queue_head.next, request, queue_link);
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_NE(b, nullptr);
	EXPECT_NE(b, rq);
	(void)a;
	spin_lock_irq(d.q->queue_lock);
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	__blk_run_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_EQ(d.held.size(), 3u);
	// The hand-made request carries no bios: completing it frees it.
	d.complete_held();
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
}

TEST_F(BlockElv, DeadlineTunables)
{
	sim_disk d(1000, "deadline");
	elv_fs_entry *attrs = d.q->elevator->elevator_type->elevator_attrs;
	auto find = [&](const char *n) {
		for (elv_fs_entry *a = attrs; a->attr.name; a++)
			if (!strcmp(a->attr.name, n))
				return a;
		return (elv_fs_entry *)nullptr;
	};
	static const struct {
		const char *file, *in, *out;
	} cases[] = {
		{"front_merges", "7", "1\n"}, {"fifo_batch", "-3", "0\n"},	 {"read_expire", "250", "250\n"},
		{"write_expire", "-9", "0\n"}, {"writes_starved", "-2x", "-2\n"}, {"read_expire", "500\n", "500\n"},
		// Beyond an int: bounded, never wrapped into a small or opposite value.
		{"read_expire", "4294967796", "2147483647\n"}, {"write_expire", "-4294967296", "0\n"},
		{"fifo_batch", "4294967296", "2147483647\n"}, {"front_merges", "-4294967295", "0\n"},
		{"writes_starved", "4294967298", "2147483647\n"}, {"writes_starved", "-4294967298", "-2147483648\n"},
	};
	for (auto &c : cases) {
		elv_fs_entry *a = find(c.file);
		ASSERT_NE(a, nullptr) << c.file;
		EXPECT_EQ(elv_attr_store(d.q->elevator, a, c.in, strlen(c.in)), (ssize_t)strlen(c.in));
		char page[32];
		ssize_t n = elv_attr_show(d.q->elevator, a, page);
		EXPECT_EQ(std::string(page, n), c.out) << c.file;
	}
}

// Random I/O of both directions, each scheduler: every bio completes
// exactly once and without error, each request the driver sees is one
// direction over contiguous bios, the driver is handed each sector once,
// and nothing is left in the queue.
TEST_F(BlockElv, EverySchedulerCompletesEverything)
{
	for (const char *e : schedulers) {
		for (auto mode : {sim_disk::COMPLETE_NOW, sim_disk::HOLD}) {
			sim_disk d(100000, e);
			d.mode = mode;
			std::mt19937 rng(7);
			std::vector<bio_result> res(300);
			for (size_t i = 0; i < res.size(); i++) {
				sector_t s = (rng() % 2000) * 8;
				submit(d, s, 4096, rng() % 2 ? WRITE : READ, i % 64, &res[i]);
				if (mode == sim_disk::HOLD && rng() % 3 == 0)
					d.complete_held(rng() % 4);
				if (rng() % 7 == 0)
					advance(1);
			}
			drain(d);
			for (auto &r : res) {
				ASSERT_EQ(r.calls, 1) << e;
				ASSERT_EQ(r.error, 0) << e;
			}
			ASSERT_TRUE(d.malformed.empty()) << e << ": " << d.malformed[0];
			unsigned long sectors = 0;
			for (auto &x : d.dispatched)
				sectors += x.second;
			EXPECT_EQ(sectors, res.size() * 8) << e;
			EXPECT_TRUE(elv_queue_empty(d.q)) << e;
			EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0) << e;
			EXPECT_EQ(d.q->nr_sorted, 0u) << e;
		}
	}
}

// Switching schedulers with requests queued and in flight loses none.
TEST_F(BlockElv, SwitchingUnderLoadLosesNothing)
{
	const char *to[] = {"deadline", "cfq", "anticipatory", "noop", "cfq", "anticipatory", "deadline"};
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	std::vector<bio_result> res(120);
	size_t next = 0;
	auto burst = [&](int n) {
		for (int i = 0; i < n && next < res.size(); i++, next++)
			submit(d, (next * 37 % 1000) * 8, 4096, next % 3 ? WRITE : READ, next % 64, &res[next]);
	};
	// The switch waits for requests that carry the old scheduler's data:
	// the "hardware" completes them meanwhile.
	on_sleep = [&] { d.complete_held(2); };
	for (const char *e : to) {
		burst(40);
		spin_lock_irq(d.q->queue_lock);
		blk_stop_queue(d.q);
		spin_unlock_irq(d.q->queue_lock);
		burst(5);
		spin_lock_irq(d.q->queue_lock);
		queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
		spin_unlock_irq(d.q->queue_lock);
		d.set_elevator(e);
		EXPECT_STREQ(d.q->elevator->elevator_type->elevator_name, e);
		EXPECT_FALSE(blk_queue_flag(d.q, QUEUE_FLAG_ELVSWITCH));
	}
	drain(d);
	for (auto &r : res)
		if (&r - &res[0] < (long)next) {
			EXPECT_EQ(r.calls, 1) << &r - &res[0];
		}
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
	EXPECT_EQ(d.q->rq.elv_private, 0);
}

// A switch whose sysfs directory cannot be made (the host's kobject_add
// refuses once the old one is shown) puts the old scheduler back: it still serves what was queued,
// the queue leaves the switch, and the new one holds nothing.
TEST_F(BlockElv, FailedSwitchKeepsTheOldScheduler)
{
	sim_disk d(100000, "deadline");
	d.mode = sim_disk::HOLD;
	std::vector<bio_result> res(20);
	spin_lock_irq(d.q->queue_lock);
	blk_stop_queue(d.q);
	spin_unlock_irq(d.q->queue_lock);
	for (size_t i = 0; i < res.size(); i++)
		submit(d, (i * 37 % 1000) * 8, 4096, i % 3 ? WRITE : READ, (int)i, &res[i]);
	spin_lock_irq(d.q->queue_lock);
	queue_flag_clear(QUEUE_FLAG_STOPPED, d.q);
	spin_unlock_irq(d.q->queue_lock);
	on_sleep = [&] { d.complete_held(2); };
	host_log_take();
	d.q->kobj.state_in_sysfs = 1;
	kobjects_show = true;	/* the old scheduler's directory is there */
	ASSERT_EQ(elv_register_queue(d.q), 0);
	kobjects_show = false;	/* the new one's cannot be made */
	EXPECT_EQ(elv_iosched_store(d.q, "cfq", 3), 3);
	d.q->kobj.state_in_sysfs = 0;
	EXPECT_NE(host_log_take().find("elevator: switch to cfq failed\n"), std::string::npos);
	EXPECT_STREQ(d.q->elevator->elevator_type->elevator_name, "deadline");
	EXPECT_FALSE(blk_queue_flag(d.q, QUEUE_FLAG_ELVSWITCH));
	std::vector<bio_result> after(5);
	for (size_t i = 0; i < after.size(); i++)
		submit(d, 5000 + i * 8, 4096, READ, (int)i, &after[i]);
	drain(d);
	for (auto *v : {&res, &after})
		for (auto &r : *v)
			EXPECT_EQ(r.calls, 1) << &r - &(*v)[0];
	EXPECT_EQ(d.q->rq.allocated[0] + d.q->rq.allocated[1], 0);
	EXPECT_EQ(d.q->rq.elv_private, 0);
}

// A switch replaces the scheduler's directory only where there is one: not
// after the queue's unregistration took it away (the new one would stay
// under a queue going away), nor before the queue's registration made it
// (that would add the new one a second time).
TEST_F(BlockElv, SwitchReplacesOnlyAShownDirectory)
{
	sim_disk d(100000, "noop");
	kobjects_show = true;
	d.q->kobj.state_in_sysfs = 1;	/* the queue's own directory */
	auto shown = [&] { return (bool)d.q->elevator->kobj.state_in_sysfs; };
	ASSERT_EQ(elv_register_queue(d.q), 0);
	ASSERT_TRUE(shown());
	elv_unregister_queue(d.q);	/* the unregistration's first step */
	EXPECT_EQ(elv_iosched_store(d.q, "deadline", 8), 8);
	EXPECT_STREQ(d.q->elevator->elevator_type->elevator_name, "deadline");
	EXPECT_FALSE(shown());
	// As before the registration's step: it adds the one then in use.
	EXPECT_EQ(elv_iosched_store(d.q, "cfq", 3), 3);
	EXPECT_FALSE(shown());
	ASSERT_EQ(elv_register_queue(d.q), 0);
	EXPECT_TRUE(shown());
	EXPECT_EQ(elv_iosched_store(d.q, "noop", 4), 4);
	EXPECT_STREQ(d.q->elevator->elevator_type->elevator_name, "noop");
	EXPECT_TRUE(shown());
	EXPECT_EQ(kobject_double_adds, 0);
	elv_unregister_queue(d.q);
	d.q->kobj.state_in_sysfs = 0;
}

TEST_F(BlockElv, AnticipatoryTunablesAndEstimates)
{
	sim_disk d(1000, "anticipatory");
	elv_fs_entry *attrs = d.q->elevator->elevator_type->elevator_attrs;
	auto find = [&](const char *n) {
		for (elv_fs_entry *a = attrs; a->attr.name; a++)
			if (!strcmp(a->attr.name, n))
				return a;
		return (elv_fs_entry *)nullptr;
	};
	char page[256];
	static const struct {
		const char *file, *in, *out;
	} cases[] = {
		{"antic_expire", "7", "7\n"}, {"read_expire", "125", "125\n"}, {"write_batch_expire", "99999999999", "2147483647\n"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(elv_attr_store(d.q->elevator, find(c.file), c.in, strlen(c.in)), (ssize_t)strlen(c.in));
		ssize_t n = elv_attr_show(d.q->elevator, find(c.file), page);
		EXPECT_EQ(std::string(page, n), c.out) << c.file;
	}
	EXPECT_EQ(elv_attr_store(d.q->elevator, find("est_time"), "1", 1), -EIO);
	ssize_t n = elv_attr_show(d.q->elevator, find("est_time"), page);
	EXPECT_EQ(std::string(page, n), "0 % exit probability\n"
					 "0 % probability of exiting without a cooperating process submitting IO\n"
					 "0 ms new thinktime\n"
					 "0 sectors new seek distance\n");
}

// With anticipation off the scheduler batches like deadline and every
// request completes.
TEST_F(BlockElv, AnticipatoryWithoutAnticipation)
{
	sim_disk d(100000, "anticipatory");
	elv_fs_entry *attrs = d.q->elevator->elevator_type->elevator_attrs;
	for (elv_fs_entry *a = attrs; a->attr.name; a++)
		if (!strcmp(a->attr.name, "antic_expire"))
			(void)elv_attr_store(d.q->elevator, a, "0", 1);
	d.mode = sim_disk::HOLD;
	std::vector<bio_result> r(20);
	for (int i = 0; i < 20; i++)
		submit(d, 1000 * (i % 10) + (i / 10) * 50000, 4096, i % 4 ? READ : WRITE, i, &r[i]);
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1);
}

namespace {
elv_fs_entry *as_attr(sim_disk &d, const char *name)
{
	for (elv_fs_entry *a = d.q->elevator->elevator_type->elevator_attrs; a->attr.name; a++)
		if (!strcmp(a->attr.name, name))
			return a;
	return nullptr;
}
} // namespace

// Without anticipation, of two reads around the head the nearer goes
// first, a seek backwards counting double and one far behind last.
TEST_F(BlockElv, AnticipatoryChoosesByDistanceBackwardsDouble)
{
	static const struct {
		const char *what;
		sector_t behind, ahead;
		bool ahead_first;
	} cases[] = {
		{"2000 behind, 3000 ahead", 2000, 3000, true},
		{"1000 behind, 3000 ahead", 1000, 3000, false},
		{"2 Mi behind, 900000 ahead", 2 * 1024 * 1024, 900000, true},
	};
	for (auto &c : cases) {
		for (bool ahead_queued_first : {false, true}) {
			sim_disk d(1ULL << 24, "anticipatory");
			(void)elv_attr_store(d.q->elevator, as_attr(d, "antic_expire"), "0", 1);
			const sector_t head = 4 * 1024 * 1024;
			bio_result r[3];
			submit(d, head - 8, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
			const sector_t at[2] = {head - c.behind, head + c.ahead};
			for (int i = 0; i < 2; i++)
				submit(d, at[i ^ ahead_queued_first], 4096, READ, 1 + i, &r[1 + i]);
			generic_unplug_device(d.q);
			drain(d);
			ASSERT_EQ(d.dispatched.size(), 3u) << c.what;
			EXPECT_EQ(d.dispatched[1].first, c.ahead_first ? head + c.ahead : head - c.behind)
				<< c.what << (ahead_queued_first ? ", ahead queued first" : "");
		}
	}
}

// After a read completes the disk idles for its process when that process
// thinks quickly: another process's far read waits, its own next read or
// a close read of another process goes at once; a slow thinker is not
// waited for.
TEST_F(BlockElv, AnticipatoryWaitsForAQuickThinker)
{
	static const struct {
		const char *what;
		unsigned long gap;	/* jiffies between the first process's reads */
		bool far_now;		/* the far read is dispatched at once */
		int last;		/* 0 none, 1 the first process, 2 a third one */
		sector_t last_at;	/* its offset from the first process's last read */
		bool last_now;
	} cases[] = {
		{"slow thinker", 30, true, 0, 0, false},
		{"its own next read", 0, false, 1, 8, true},
		{"its own far read", 0, false, 1, 600000, true},
		{"close read of another process", 0, false, 2, 4000, true},
		{"far read of another process", 0, false, 2, 600000, false},
	};
	io_context *saved = current->io_context;
	for (auto &c : cases) {
		sim_disk d(1ULL << 24, "anticipatory");
		io_context *ioc[3];
		for (auto &x : ioc)
			x = alloc_io_context(GFP_KERNEL, -1);
		const sector_t s = 100000;
		bio_result r[5];
		current->io_context = ioc[0];
		submit(d, s, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
		advance(c.gap);
		submit(d, s + 8, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
		ASSERT_EQ(d.dispatched.size(), 2u) << c.what;
		current->io_context = ioc[1];
		submit(d, s + 5000000, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
		run_work();
		EXPECT_EQ(d.dispatched.size(), c.far_now ? 3u : 2u) << c.what;
		if (c.last) {
			size_t before = d.dispatched.size();
			current->io_context = ioc[c.last == 1 ? 0 : 2];
			submit(d, s + 8 + c.last_at, 4096, READ | (1 << BIO_RW_UNPLUG), 3, &r[3]);
			run_work();
			if (c.last_now) {
				ASSERT_GT(d.dispatched.size(), before) << c.what;
				EXPECT_EQ(d.dispatched[before].first, s + 8 + c.last_at) << c.what;
			} else {
				EXPECT_EQ(d.dispatched.size(), before) << c.what;
			}
		}
		current->io_context = nullptr;
		advance(10);
		drain(d);
		for (int i = 0; i < (c.last ? 4 : 3); i++)
			EXPECT_EQ(r[i].calls, 1) << c.what << " " << i;
		for (auto &x : ioc) {
			current->io_context = x;
			exit_io_context(current);
		}
	}
	current->io_context = saved;
}

// The wait for a quick thinker ends once the clock is antic_expire away
// from the completion in either direction: a clock that wrapped since
// (here: more than half its range later) does not keep the disk idle,
// even for a request that no closeness test looks at (a write).
TEST_F(BlockElv, AnticipationEndsOnAWrappedClock)
{
	io_context *saved = current->io_context;
	for (bool wrapped : {false, true}) {
		sim_disk d(1ULL << 24, "anticipatory");
		io_context *ioc[3];
		for (auto &x : ioc)
			x = alloc_io_context(GFP_KERNEL, -1);
		const sector_t s = 100000;
		bio_result r[4];
		current->io_context = ioc[0];
		submit(d, s, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
		submit(d, s + 8, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
		ASSERT_EQ(d.dispatched.size(), 2u);
		const unsigned long completed = jiffies;
		current->io_context = ioc[1];
		submit(d, s + 5000000, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
		run_work();
		ASSERT_EQ(d.dispatched.size(), 2u) << "waits for the first process";
		if (wrapped)
			set_jiffies(completed + (1UL << 63) + 1);
		current->io_context = ioc[2];
		submit(d, s + 9000000, 4096, WRITE | (1 << BIO_RW_UNPLUG), 3, &r[3]);
		run_work();
		// Wrapped: the wait ends and both queued requests go.
		EXPECT_EQ(d.dispatched.size(), wrapped ? 4u : 2u) << (wrapped ? "wrapped" : "same jiffy");
		current->io_context = nullptr;
		advance(10);
		drain(d);
		for (auto &x : r)
			EXPECT_EQ(x.calls, 1) << &x - r;
		for (auto &x : ioc) {
			current->io_context = x;
			exit_io_context(current);
		}
		set_jiffies(completed);
	}
	current->io_context = saved;
}

// A read dispatched without an I/O context (its context could not be
// made) leaves nobody to wait for: the process anticipated before it must
// not be waited for again, or a far read of a third process waits for a
// completion that never comes.
TEST_F(BlockElv, ReadWithoutContextEndsTheAnticipatedProcess)
{
	io_context *saved = current->io_context;
	sim_disk d(1ULL << 24, "anticipatory");
	io_context *ioc[2];
	for (auto &x : ioc)
		x = alloc_io_context(GFP_KERNEL, -1);
	const sector_t s = 100000;
	bio_result r[4];
	current->io_context = ioc[0];
	submit(d, s, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	submit(d, s + 8, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	ASSERT_EQ(d.dispatched.size(), 2u);
	current->io_context = nullptr;
	dry_cache = "blkdev_ioc";
	submit(d, s + 16, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
	dry_cache = nullptr;
	run_work();
	ASSERT_EQ(d.dispatched.size(), 3u) << "a close read breaks the wait";
	current->io_context = ioc[1];
	submit(d, s + 5000000, 4096, READ | (1 << BIO_RW_UNPLUG), 3, &r[3]);
	run_work();
	advance(50);
	run_work();
	EXPECT_EQ(d.dispatched.size(), 4u) << "the far read is not held back";
	current->io_context = nullptr;
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1) << &x - r;
	for (auto &x : ioc) {
		current->io_context = x;
		exit_io_context(current);
	}
	current->io_context = saved;
}

// The wait's timer belongs to the scheduler that armed it. One that
// expired just before a switch stopped the wait runs once the switch lets
// go of the queue lock, with another scheduler already in place: it must
// leave that scheduler's data alone.
TEST_F(BlockElv, AnticipationTimerLateInASwitchStaysWithItsScheduler)
{
	io_context *saved = current->io_context;
	sim_disk d(1ULL << 24, "anticipatory");
	kobjects_show = true;
	d.q->kobj.state_in_sysfs = 1;
	ASSERT_EQ(elv_register_queue(d.q), 0);
	io_context *ioc[2];
	for (auto &x : ioc)
		x = alloc_io_context(GFP_KERNEL, -1);
	bio_result r[3];
	current->io_context = ioc[0];
	submit(d, 100000, 4096, READ | (1 << BIO_RW_UNPLUG), 0, &r[0]);
	submit(d, 100008, 4096, READ | (1 << BIO_RW_UNPLUG), 1, &r[1]);
	current->io_context = ioc[1];
	submit(d, 5100000, 4096, READ | (1 << BIO_RW_UNPLUG), 2, &r[2]);
	current->io_context = nullptr;
	ASSERT_EQ(d.dispatched.size(), 2u) << "waits for the first process";
	timer_list late{};
	for (timer_list *t : armed_timers())
		if (t != &d.q->unplug_timer && t != &d.q->timeout_timer)
			late = *t;
	ASSERT_TRUE(late.function) << "the wait's timer is armed";
	bool fired = false;
	on_uevent = [&] {
		if (fired || strcmp(d.q->elevator->elevator_type->elevator_name, "deadline"))
			return;
		fired = true;
		void *data = d.q->elevator->elevator_data;
		const size_t n = malloc_usable_size(data);
		std::vector<char> before((char *)data, (char *)data + n);
		const size_t work = pending_work();
		late.function(late.data);
		EXPECT_EQ(memcmp(before.data(), data, n), 0) << "the new scheduler's data changed";
		EXPECT_EQ(pending_work(), work);
	};
	EXPECT_EQ(elv_iosched_store(d.q, "deadline", 8), 8);
	on_uevent = nullptr;
	ASSERT_TRUE(fired);
	drain(d);
	for (auto &x : r)
		EXPECT_EQ(x.calls, 1) << &x - r;
	elv_unregister_queue(d.q);
	d.q->kobj.state_in_sysfs = 0;
	for (auto &x : ioc) {
		current->io_context = x;
		exit_io_context(current);
	}
	current->io_context = saved;
}

// A plugged queue unplugs at once when the requests it holds reach the
// threshold; one short of it waits for the timer.
TEST_F(BlockElv, PluggedQueueUnplugsAtTheThreshold)
{
	for (int n : {3, 4}) {
		sim_disk d(100000, "noop");
		ASSERT_EQ(d.q->unplug_thresh, 4);
		bio_result r[4];
		for (int i = 0; i < n; i++)
			submit(d, 1000 * i, 4096, READ, i, &r[i]);
		EXPECT_EQ(d.dispatched.size(), n == 4 ? 4u : 0u) << n;
		EXPECT_EQ(blk_queue_plugged(d.q), n < 4) << n;
		drain(d);
	}
}

// A queue created while "elevator=" names a missing scheduler says so and
// falls back to the default.
TEST_F(BlockElv, MissingChosenSchedulerFallsBackToTheDefault)
{
	strcpy(chosen_elevator, "nosuch");
	blkdev_queue *q = blk_init_queue([](blkdev_queue *) {}, nullptr);
	chosen_elevator[0] = '\0';
	ASSERT_NE(q, nullptr);
	EXPECT_NE(host_log_take().find("I/O scheduler nosuch not found\n"), std::string::npos);
	EXPECT_STREQ(q->elevator->elevator_type->elevator_name, "cfq");
	blk_cleanup_queue(q);
}

// Proxies of an ordered sequence requeued in any order go back in step
// order, ahead of what the sequence has not reached.
TEST_F(BlockElv, RequeueKeepsTheOrderedSequenceInStepOrder)
{
	sim_disk d(100000, "noop");
	d.mode = sim_disk::HOLD;
	ASSERT_EQ(blk_queue_ordered(d.q, QUEUE_ORDERED_TAG_FLUSH,
				    [](blkdev_queue *, request *rq) { rq->cmd_type = REQ_TYPE_BLOCK_PC; }),
		  0);
	bio_result rb;
	submit(d, 1600, 4096, WRITE_BARRIER | (1 << BIO_RW_UNPLUG), 0, &rb);
	request *pre = &d.q->pre_flush_rq, *bar = &d.q->bar_rq, *post = &d.q->post_flush_rq;
	ASSERT_EQ(d.held, (std::vector<request *>{pre, bar, post}));
	d.held.clear();
	spin_lock_irq(d.q->queue_lock);
	for (request *rq : {post, pre, bar})
		blk_requeue_request(d.q, rq);
	std::vector<request *> order;
	for (list_head *pos = d.q->queue_head.next; pos != &d.q->queue_head; pos = pos->next)
		order.push_back(list_entry(pos, request, queue_link));
	spin_unlock_irq(d.q->queue_lock);
	EXPECT_EQ(order, (std::vector<request *>{pre, bar, post}));
	drain(d);
	EXPECT_TRUE(rb.done);
	EXPECT_EQ(rb.error, 0);
}

// A tunable opened before a switch answers -ENOENT once its scheduler
// has gone; an entry without a hook answers -EIO.
TEST_F(BlockElv, TunablesOfAnExitedSchedulerAnswerENOENT)
{
	sim_disk d(100000, "deadline");
	elevator_queue *old = d.q->elevator;
	elv_fs_entry *entry = old->elevator_type->elevator_attrs;
	ASSERT_NE(entry, nullptr);
	char page[64];
	EXPECT_GT(elv_attr_show(old, entry, page), 0);
	elv_fs_entry bare = *entry;
	bare.show = nullptr;
	bare.store = nullptr;
	EXPECT_EQ(elv_attr_show(old, &bare, page), -EIO);
	EXPECT_EQ(elv_attr_store(old, &bare, "1", 1), -EIO);
	kref_get(&old->kobj.kref);	/* as an open file holds it */
	EXPECT_EQ(elv_iosched_store(d.q, "noop", 4), 4);
	EXPECT_EQ(elv_attr_show(old, entry, page), -ENOENT);
	EXPECT_EQ(elv_attr_store(old, entry, "1", 1), -ENOENT);
	kobject_put(&old->kobj);
}
