// Notifier chains: priority order, stop results, bounded calls, removal,
// conditional registration, and the early start-up path of blocking
// chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/notifier.h"

namespace {

// Log shared by the callbacks and the tests: record appends one "name:action" entry per call, so
// comparing the whole vector checks who ran, in what order and with which action.
std::vector<std::string> calls;

// A chain links the embedded block itself, so an nb has to stay at its address while it is
// registered. make hands it back by value before any registration.
struct nb {
	notifier_block block;
	std::string name;
	int ret = NOTIFY_OK;
	raw_notifier_head *unregister_from = nullptr;
};

int record(notifier_block *b, unsigned long action, void *data)
{
	// The chain passes back a pointer to the block alone; container_of steps from there to the nb
	// around it.
	nb *n = container_of(b, nb, block);
	calls.push_back(n->name + ":" + std::to_string(action));
	// This removal happens while the chain is being walked, so the walk must not depend on this
	// block staying linked.
	if (n->unregister_from)
		(void)raw_notifier_chain_unregister(n->unregister_from, b);
	return n->ret;
}

nb make(const char *name, int prio, int ret = NOTIFY_OK)
{
	nb n;
	n.block = {record, nullptr, prio};
	n.name = name;
	n.ret = ret;
	return n;
}

class Notifier : public ::testing::Test {
protected:
	void SetUp() override
	{
		calls.clear();
		// The state is global and decides whether blocking chains lock, so it is set again before
		// each fixture test.
		system_state = SYSTEM_RUNNING;
	}
};

TEST_F(Notifier, PriorityThenRegistrationOrder)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	nb a = make("a0", 0), b = make("b10", 10), c = make("c0", 0), d = make("d-5", -5);
	// a and c share priority 0; a is registered first and has to be called first.
	for (nb *n : {&a, &b, &c, &d})
		EXPECT_EQ(atomic_notifier_chain_register(&chain, &n->block), 0);
	EXPECT_EQ(atomic_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
	EXPECT_EQ(calls, (std::vector<std::string>{"b10:7", "a0:7", "c0:7", "d-5:7"}));

	calls.clear();
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.block), 0);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.block), -ENOENT);
	atomic_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"b10:1", "c0:1", "d-5:1"}));
}

TEST_F(Notifier, StopAndBoundedCalls)
{
	RAW_NOTIFIER_HEAD(chain);
	nb a = make("a", 3), b = make("b", 2, NOTIFY_STOP), c = make("c", 1);
	for (nb *n : {&a, &b, &c})
		raw_notifier_chain_register(&chain, &n->block);

	EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_STOP);
	EXPECT_EQ(calls, (std::vector<std::string>{"a:0", "b:0"}));

	// NOTIFY_BAD stops too; a plain 2 does not.
	calls.clear();
	b.ret = NOTIFY_BAD;
	EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_BAD);
	EXPECT_EQ(calls.size(), 2U);
	calls.clear();
	// b no longer stops the chain, so c runs last and its NOTIFY_OK is the result, not b's 2.
	b.ret = 2;
	EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
	EXPECT_EQ(calls.size(), 3U);

	calls.clear();
	int nr_calls = 0;
	// The limit of 2 ends the walk before c, although no callback asked to stop.
	__raw_notifier_call_chain(&chain, 5, nullptr, 2, &nr_calls);
	EXPECT_EQ(nr_calls, 2);
	EXPECT_EQ(calls, (std::vector<std::string>{"a:5", "b:5"}));

	RAW_NOTIFIER_HEAD(empty);
	EXPECT_EQ(raw_notifier_call_chain(&empty, 0, nullptr), NOTIFY_DONE);
}

TEST_F(Notifier, CallbackMayUnregisterItself)
{
	RAW_NOTIFIER_HEAD(chain);
	nb a = make("a", 2), b = make("b", 1);
	// a leaves the chain during the first call: b still runs after it in that call, and the second
	// call reaches b alone.
	a.unregister_from = &chain;
	raw_notifier_chain_register(&chain, &a.block);
	raw_notifier_chain_register(&chain, &b.block);
	raw_notifier_call_chain(&chain, 0, nullptr);
	raw_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"a:0", "b:0", "b:1"}));
}

TEST_F(Notifier, BlockingChains)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	nb a = make("a", 0), b = make("b", 0);
	EXPECT_EQ(blocking_notifier_chain_register(&chain, &a.block), 0);
	// Already on the chain: no second entry.
	EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.block), 0);
	EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.block), 0);
	blocking_notifier_call_chain(&chain, 4, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"a:4", "b:4"}));
	// A count of 0 shows that the registrations and the call released the semaphore they took.
	EXPECT_EQ(chain.rwsem.count, 0);
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &b.block), 0);
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &b.block), -ENOENT);

	// Early in start-up registration does not take the semaphore (held
	// here, so that taking it would have to wait).
	system_state = SYSTEM_BOOTING;
	down_write(&chain.rwsem);
	EXPECT_EQ(blocking_notifier_chain_register(&chain, &b.block), 0);
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.block), 0);
	up_write(&chain.rwsem);
	system_state = SYSTEM_RUNNING;
	calls.clear();
	blocking_notifier_call_chain(&chain, 9, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"b:9"}));
}

// Once the scheduler runs (the initcalls, with the other processors up),
// registration takes the semaphore: here held by a reader, so it waits.
TEST(NotifierDeathTest, BlockingRegistrationLocksOnceTheSchedulerRuns)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	nb a = make("a", 0);
	// This test does not use the fixture, so SetUp does not run and the state is set and restored
	// by hand.
	system_state = SYSTEM_SCHEDULING;
	down_read(&chain.rwsem);
	// The statement dies in a child process. Here the reader still holds the semaphore and the
	// chain is still empty, so the registration after up_read is the first one.
	EXPECT_DEATH(blocking_notifier_chain_register(&chain, &a.block), "anon_down_write: would sleep");
	up_read(&chain.rwsem);
	EXPECT_EQ(blocking_notifier_chain_register(&chain, &a.block), 0);
	system_state = SYSTEM_RUNNING;
}

TEST_F(Notifier, SleepableRcuChains)
{
	srcu_notifier_head chain;
	srcu_init_notifier_head(&chain);
	nb a = make("a", 1), b = make("b", 5);
	srcu_notifier_chain_register(&chain, &a.block);
	srcu_notifier_chain_register(&chain, &b.block);
	int nr = 0;
	// A limit of -1 means no limit, so nr counts both callbacks.
	__srcu_notifier_call_chain(&chain, 2, nullptr, -1, &nr);
	EXPECT_EQ(nr, 2);
	EXPECT_EQ(calls, (std::vector<std::string>{"b:2", "a:2"}));
	EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b.block), 0);
	EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b.block), -ENOENT);
	// Pairs with srcu_init_notifier_head and has to come after the last use of the chain.
	cleanup_srcu_struct(&chain.srcu);
}

}  // namespace
