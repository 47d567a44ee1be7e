// Polled completion: round robin between instances that use their whole
// weight, the budget of 256 per run, an instance that completes itself,
// and disabling.
#include <gtest/gtest.h>
#include <vector>
#include "block_env.h"
#include "vorix/bitops.h"

using namespace blk_env;

namespace {
struct poller {
	blk_iopoll iop;
	int pending;	/* completions the device holds */
	std::vector<int> *order;
	int id;
};

int poll_fn(blk_iopoll *iop, int budget)
{
	auto *p = container_of(iop, poller, iop);
	int n = p->pending < budget ? p->pending : budget;
	p->pending -= n;
	p->order->push_back(p->id);
	if (n < budget)
		blk_iopoll_complete(iop);	/* done: off the list */
	return n;
}

void start(poller &p)
{
	ASSERT_FALSE(test_and_set_bit(IOPOLL_F_SCHED, &p.iop.state));
	blk_iopoll_sched(&p.iop);
}
} // namespace

TEST(BlockIopoll, RoundRobinWithinTheBudget)
{
	reset();
	std::vector<int> order;
	poller a{{}, 1000, &order, 1}, b{{}, 1000, &order, 2}, c{{}, 10, &order, 3};
	for (poller *p : {&a, &b, &c}) {
		blk_iopoll_init(&p->iop, 64, poll_fn);
		EXPECT_TRUE(test_bit(IOPOLL_F_SCHED, &p->iop.state));	/* starts disabled */
		blk_iopoll_enable(&p->iop);
	}
	start(a);
	start(b);
	start(c);
	EXPECT_EQ(iopoll_raised, 3);
	run_iopoll_softirq();
	// 64 + 64 + 10 + 64 + 64 = 266 >= 256: the run stops and re-raises.
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2}));
	EXPECT_EQ(iopoll_raised, 1);
	EXPECT_FALSE(test_bit(IOPOLL_F_SCHED, &c.iop.state));
	// The next run goes on round robin until the budget is used.
	order.clear();
	run_iopoll_softirq();
	EXPECT_EQ(order.size(), 4u);
	// Disabling takes a busy instance off the list at its next full poll.
	set_bit(IOPOLL_F_DISABLE, &a.iop.state);
	set_bit(IOPOLL_F_DISABLE, &b.iop.state);
	order.clear();
	run_iopoll_softirq();
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
	EXPECT_EQ(iopoll_raised, 0);
	EXPECT_FALSE(test_bit(IOPOLL_F_SCHED, &a.iop.state));
}

// The instances of a processor that goes offline are polled next on the
// one that handles the notification, ahead of its own.
TEST(BlockIopoll, InstancesOfADeadProcessorMoveToTheFront)
{
	reset();
	std::vector<int> order;
	poller a{{}, 10, &order, 1}, b{{}, 10, &order, 2}, c{{}, 10, &order, 3};
	for (poller *p : {&a, &b, &c}) {
		blk_iopoll_init(&p->iop, 64, poll_fn);
		blk_iopoll_enable(&p->iop);
	}
	start(c);	/* on processor 0 */
	cur_cpu = 1;
	start(a);
	start(b);
	cur_cpu = 0;
	iopoll_raised = 0;
	cpu_dead(1);
	EXPECT_EQ(iopoll_raised, 1);
	run_iopoll_softirq();
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
	order.clear();
	cur_cpu = 1;
	run_iopoll_softirq();
	EXPECT_TRUE(order.empty());
	cur_cpu = 0;
}
