// The arithmetic of System V IPC: identifiers' sequence numbers, the
// permission mode test, msgmni tuning, message selectors and semaphore
// vectors applied all or none.
#include <gtest/gtest.h>

#include "ipc/ipc_rules.h"

namespace {

TEST(IpcRules, SequenceWrapsPastMax)
{
	EXPECT_EQ(ipc_next_seq(0, 65535), 1);
	EXPECT_EQ(ipc_next_seq(65534, 65535), 65535);
	EXPECT_EQ(ipc_next_seq(65535, 65535), 0);
	EXPECT_EQ(ipc_next_seq(7, 7), 0);
}

TEST(IpcRules, ModeTestPicksTheCallersClass)
{
	struct {
		unsigned mode;
		unsigned short flag;
		bool owner, group, allowed;
	} cases[] = {
		{0600, 0400, true, false, true},
		{0600, 0200, true, false, true},
		{0600, 0444, false, true, false},	// group bits empty
		{0640, 0444, false, true, true},	// any class's bit asks for read
		{0640, 0222, false, true, false},
		{0604, 0004, false, false, true},
		{0604, 0002, false, false, false},
		{0060, 0400, true, true, false},	// the owner class wins even when its bits are empty
		{0007, 0700, false, false, true},
		{0000, 0000, false, false, true},	// asking for nothing
	};
	for (auto &c : cases)
		EXPECT_EQ(ipc_mode_allows(c.mode, c.flag, c.owner, c.group), c.allowed)
			<< std::oct << c.mode << " " << c.flag << " owner " << c.owner << " group " << c.group;
}

TEST(IpcRules, MsgmniShareOfLowMemory)
{
	// 128 MiB of 4 KiB pages: 4 MiB for messages, 256 queues.
	EXPECT_EQ(ipc_msgmni_for(32768, 0, 4096, 1), 256);
	EXPECT_EQ(ipc_msgmni_for(32768, 0, 4096, 2), 128);
	// Little memory still gives 16; plenty is capped at 32768 / n.
	EXPECT_EQ(ipc_msgmni_for(1024, 0, 4096, 1), 16);
	EXPECT_EQ(ipc_msgmni_for(1UL << 30, 0, 4096, 8), 4096);
	EXPECT_EQ(ipc_msgmni_for(1UL << 30, 0, 4096, 1), 32768);
	EXPECT_EQ(ipc_msgmni_for(32768 * 2, 32768, 4096, 1), 256);
}

TEST(IpcRules, MessageSelectors)
{
	long t = 0;
	EXPECT_EQ(ipc_msg_mode(&t, 0), SEARCH_ANY);
	t = -5;
	EXPECT_EQ(ipc_msg_mode(&t, 0), SEARCH_LESSEQUAL);
	EXPECT_EQ(t, 5);
	t = 2;
	EXPECT_EQ(ipc_msg_mode(&t, MSG_EXCEPT), SEARCH_NOTEQUAL);
	EXPECT_EQ(ipc_msg_mode(&t, 0), SEARCH_EQUAL);
	EXPECT_TRUE(ipc_msg_matches(3, 5, SEARCH_LESSEQUAL));
	EXPECT_FALSE(ipc_msg_matches(7, 5, SEARCH_LESSEQUAL));
	EXPECT_TRUE(ipc_msg_matches(4, 2, SEARCH_NOTEQUAL));
	EXPECT_FALSE(ipc_msg_matches(2, 2, SEARCH_NOTEQUAL));
	// The most negative selector takes any type, the highest included.
	t = -__LONG_MAX__ - 1;
	EXPECT_EQ(ipc_msg_mode(&t, 0), SEARCH_LESSEQUAL);
	EXPECT_EQ(t, __LONG_MAX__);
	EXPECT_TRUE(ipc_msg_matches(__LONG_MAX__, t, SEARCH_LESSEQUAL));
	EXPECT_TRUE(ipc_msg_matches(1, t, SEARCH_LESSEQUAL));
}

struct S {
	int semval, sempid;
};

TEST(IpcRules, SemVectorAllOrNone)
{
	S s[2] = {{0, 0}, {0, 0}};
	short adj[2] = {0, 0};
	sembuf inc_dec[2] = {{0, 1, 0}, {1, -1, 0}};
	EXPECT_EQ(ipc_try_semops(s, inc_dec, 2, adj, 9, 11, 34), 1);
	EXPECT_EQ(s[0].semval, 0);
	inc_dec[1].sem_flg = IPC_NOWAIT;
	EXPECT_EQ(ipc_try_semops(s, inc_dec, 2, adj, 9, 11, 34), -11);
	EXPECT_EQ(s[0].semval, 0);

	s[1].semval = 1;
	EXPECT_EQ(ipc_try_semops(s, inc_dec, 2, adj, 9, 11, 34), 0);
	EXPECT_EQ(s[0].semval, 1);
	EXPECT_EQ(s[1].semval, 0);
	EXPECT_EQ(s[0].sempid, 9);

	// Later operations see earlier ones; a range failure undoes them.
	s[0].semval = 32766;
	sembuf twice[2] = {{0, 1, 0}, {0, 1, 0}};
	EXPECT_EQ(ipc_try_semops(s, twice, 2, adj, 9, 11, 34), -34);
	EXPECT_EQ(s[0].semval, 32766);

	// Wait-for-zero blocks on a non-zero value.
	sembuf zero = {0, 0, 0};
	EXPECT_EQ(ipc_try_semops(s, &zero, 1, adj, 9, 11, 34), 1);
}

TEST(IpcRules, SemUndoAdjustmentRange)
{
	S s[1] = {{32767, 0}};
	short adj[1] = {0};
	sembuf down = {0, -32767, SEM_UNDO};
	EXPECT_EQ(ipc_try_semops(s, &down, 1, adj, 1, 11, 34), 0);
	EXPECT_EQ(adj[0], 32767);
	EXPECT_EQ(s[0].semval, 0);
	// One more would take the adjustment past 32767.
	s[0].semval = 5;
	sembuf one = {0, -1, SEM_UNDO};
	EXPECT_EQ(ipc_try_semops(s, &one, 1, adj, 1, 11, 34), -34);
	EXPECT_EQ(s[0].semval, 5);
	EXPECT_EQ(adj[0], 32767);

	// Two operations on one semaphore: each fits alone, their sum does
	// not, and the adjustment must not wrap to the other end.
	adj[0] = -32767;
	s[0].semval = 0;
	sembuf up_twice[2] = {{0, 1, SEM_UNDO}, {0, 1, SEM_UNDO}};
	EXPECT_EQ(ipc_try_semops(s, up_twice, 2, adj, 1, 11, 34), -34);
	EXPECT_EQ(s[0].semval, 0);
	EXPECT_EQ(adj[0], -32767);
	// A failure after an applied undo operation takes its adjustment back.
	sembuf then_block[2] = {{0, 1, SEM_UNDO}, {0, -5, SEM_UNDO}};
	EXPECT_EQ(ipc_try_semops(s, then_block, 2, adj, 1, 11, 34), 1);
	EXPECT_EQ(s[0].semval, 0);
	EXPECT_EQ(adj[0], -32767);
	sembuf up_down[2] = {{0, 1, SEM_UNDO}, {0, -1, SEM_UNDO}};
	EXPECT_EQ(ipc_try_semops(s, up_down, 2, adj, 1, 11, 34), 0);
	EXPECT_EQ(adj[0], -32767);
	s[0].semval = 3;
	sembuf down_twice[2] = {{0, -1, SEM_UNDO}, {0, -2, SEM_UNDO}};
	EXPECT_EQ(ipc_try_semops(s, down_twice, 2, adj, 1, 11, 34), 0);
	EXPECT_EQ(s[0].semval, 0);
	EXPECT_EQ(adj[0], -32764);
}

}  // namespace
