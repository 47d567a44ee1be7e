// Klists: order of additions, walks across deletions, the owner's get/put
// pinning, and klist_remove waiting for the last iterator.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "host_completion.h"
#include "host_support.h"
#include "vorix/klist.h"

namespace {

struct thing {
	int id;
	klist_node n;
};

thing *of(klist_node *n) { return n ? container_of(n, thing, n) : nullptr; }

std::map<int, int> pins;  // id -> get minus put
std::vector<int> puts;     // ids in the order put was called
void get_cb(klist_node *n) { pins[of(n)->id]++; }
void put_cb(klist_node *n)
{
	pins[of(n)->id]--;
	puts.push_back(of(n)->id);
}

class Klist : public ::testing::Test {
protected:
	void SetUp() override
	{
		klist_init(&list, get_cb, put_cb);
		pins.clear();
		puts.clear();
		for (int i = 0; i < 6; i++)
			t[i].id = i;
		host_log_take();
	}
	void TearDown() override { host_completion_wait_hook = nullptr; }
	std::vector<int> walk()
	{
		std::vector<int> out;
		klist_iter it;
		klist_iter_init(&list, &it);
		while (klist_node *n = klist_next(&it))
			out.push_back(of(n)->id);
		klist_iter_exit(&it);
		return out;
	}
	klist list;
	thing t[6];
};

TEST_F(Klist, AdditionsInOrder)
{
	klist_add_tail(&t[1].n, &list);
	klist_add_head(&t[0].n, &list);
	klist_add_tail(&t[4].n, &list);
	klist_add_after(&t[2].n, &t[1].n);
	klist_add_before(&t[3].n, &t[4].n);
	EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2, 3, 4}));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(pins[i], 1) << i;
	EXPECT_TRUE(puts.empty());
}

TEST_F(Klist, AttachedStatesAndOwnerPins)
{
	klist_node fresh = {};
	EXPECT_EQ(klist_node_attached(&fresh), 0);
	klist_add_tail(&t[0].n, &list);
	klist_add_tail(&t[1].n, &list);
	EXPECT_EQ(klist_node_attached(&t[0].n), 1);

	klist_iter it;
	klist_iter_init(&list, &it);
	ASSERT_EQ(of(klist_next(&it)), &t[0]);
	klist_del(&t[0].n);
	// Held by the iterator: dead, still linked, owner still pinned.
	EXPECT_EQ(klist_node_attached(&t[0].n), 1);
	EXPECT_EQ(pins[0], 1);
	EXPECT_TRUE(puts.empty());
	EXPECT_EQ(walk(), std::vector<int>{1});

	// Moving on finds the successor and releases the dead node.
	EXPECT_EQ(of(klist_next(&it)), &t[1]);
	EXPECT_EQ(klist_node_attached(&t[0].n), 0);
	EXPECT_EQ(pins[0], 0);
	EXPECT_EQ(puts, std::vector<int>{0});
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);  // at the end: nothing held
	klist_iter_exit(&it);
	EXPECT_EQ(pins[1], 1);
	EXPECT_EQ(puts, std::vector<int>{0});

	klist_del(&t[1].n);
	EXPECT_EQ(klist_node_attached(&t[1].n), 0);
	EXPECT_EQ(puts, (std::vector<int>{0, 1}));
	EXPECT_EQ(host_log_take(), "");
}

TEST_F(Klist, DeadNodesAreSkipped)
{
	klist_iter holders[3];
	for (int i = 0; i < 3; i++) {
		klist_add_tail(&t[i].n, &list);
		klist_iter_init_node(&list, &holders[i], &t[i].n);
	}
	for (int i = 0; i < 3; i++)
		klist_del(&t[i].n);
	EXPECT_EQ(walk(), std::vector<int>{});
	klist_add_tail(&t[3].n, &list);
	EXPECT_EQ(walk(), std::vector<int>{3});
	// Holders walk on from a dead node to the live one behind it.
	EXPECT_EQ(of(klist_next(&holders[1])), &t[3]);
	klist_iter_exit(&holders[1]);
	klist_iter_exit(&holders[0]);
	klist_iter_exit(&holders[2]);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(klist_node_attached(&t[i].n), 0) << i;
		EXPECT_EQ(pins[i], 0) << i;
	}
	EXPECT_EQ(walk(), std::vector<int>{3});
}

TEST_F(Klist, WalkSeesAdditionsBehindItOnly)
{
	klist_add_tail(&t[1].n, &list);
	klist_add_tail(&t[2].n, &list);
	klist_iter it;
	klist_iter_init(&list, &it);
	ASSERT_EQ(of(klist_next(&it)), &t[1]);
	klist_add_head(&t[0].n, &list);
	klist_add_tail(&t[3].n, &list);
	std::vector<int> rest;
	while (klist_node *n = klist_next(&it))
		rest.push_back(of(n)->id);
	klist_iter_exit(&it);
	EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

TEST_F(Klist, RemoveOfAnUnheldNodeReturnsAtOnce)
{
	klist_add_tail(&t[0].n, &list);
	klist_remove(&t[0].n);  // the host wait aborts if it would block
	EXPECT_EQ(klist_node_attached(&t[0].n), 0);
	EXPECT_EQ(puts, std::vector<int>{0});
	EXPECT_EQ(walk(), std::vector<int>{});
}

klist_iter *other_task;
int hook_calls;
void other_task_moves_on(completion *)
{
	hook_calls++;
	klist_next(other_task);
}

TEST_F(Klist, RemoveWaitsForTheLastIterator)
{
	klist_add_tail(&t[0].n, &list);
	klist_add_tail(&t[1].n, &list);
	klist_iter it;
	klist_iter_init(&list, &it);
	ASSERT_EQ(of(klist_next(&it)), &t[0]);
	other_task = &it;
	hook_calls = 0;
	host_completion_wait_hook = other_task_moves_on;
	klist_remove(&t[0].n);
	EXPECT_EQ(hook_calls, 1);
	EXPECT_EQ(klist_node_attached(&t[0].n), 0);
	EXPECT_EQ(of(it.i_cur), &t[1]);
	klist_iter_exit(&it);
	EXPECT_EQ(puts, std::vector<int>{0});
}

TEST_F(Klist, MisuseWarnsWithoutCorruption)
{
	klist_add_tail(&t[0].n, &list);
	klist_iter it;
	klist_iter_init_node(&list, &it, &t[0].n);
	klist_del(&t[0].n);
	EXPECT_EQ(host_log_take(), "");
	klist_del(&t[0].n);  // twice: warned, the iterator's reference survives
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	EXPECT_EQ(klist_node_attached(&t[0].n), 1);
	klist_iter_exit(&it);
	EXPECT_EQ(klist_node_attached(&t[0].n), 0);
	EXPECT_EQ(puts, std::vector<int>{0});
	klist_del(&t[0].n);  // already released
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	EXPECT_EQ(puts, std::vector<int>{0});
}

TEST_F(Klist, NoCallbacksNeeded)
{
	klist bare;
	klist_init(&bare, nullptr, nullptr);
	klist_add_tail(&t[0].n, &bare);
	klist_iter it;
	klist_iter_init(&bare, &it);
	EXPECT_EQ(of(klist_next(&it)), &t[0]);
	klist_del(&t[0].n);
	EXPECT_EQ(klist_next(&it), nullptr);
	EXPECT_EQ(klist_node_attached(&t[0].n), 0);
}

}  // namespace
