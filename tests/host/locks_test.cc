// File-lock lists: POSIX conflicts, merging and splitting, deadlock
// detection over wait-for chains, and whole-file locks, as sequences of
// requests against one inode's list.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "vorix/errno.h"
#include "vorix/file_lock.h"

extern "C" {
// Each request row becomes a file_lock that run() hands to posix_lock_list, and dump() turns the
// resulting list into text for comparison. A request that is granted or refused is freed at once,
// while a deferred one stays in waiters, linked to its blocker, until TearDown. Nothing sleeps
// here: the wake-up call is a stub, and a test sees that a waiter was released by its fl_next
// turning null. Tests that run several cases on one fixture call TearDown themselves between them.
void filelock_init(void);
struct pid *locks_owner_pid(void) { return nullptr; }
int fasync_helper(int, struct file *, int, struct fasync_struct **) { return 0; }
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
int _cond_resched(void) { return 0; }
void put_pid(struct pid *) {}
void lock_kernel(void) {}
void unlock_kernel(void) {}
}

namespace {

// Distinct owner tokens (descriptor tables) and open files.
char owners[20];
char files[4];

// Ranges include both ends, so 0 to 0 is one byte, and OFFSET_MAX as the end means to the end of
// the file.
struct req {
	int owner;
	int type;	/* F_RDLCK, F_WRLCK, F_UNLCK */
	long long start, end;
	int flags;	/* added to FL_POSIX */
	int want;	/* result */
};

class LockList : public ::testing::Test {
public:
	file_lock *head = nullptr;
	std::vector<file_lock *> waiters;	/* blocked requests stay queued */

	void SetUp() override { filelock_init(); }
	// Waiters come off their blockers before anything is freed, since they are linked to locks on
	// the list. One whose fl_next is null has been released already and is only freed. After a
	// call by hand waiters must be cleared, or the next TearDown would free the same requests
	// again.
	void TearDown() override
	{
		for (file_lock *w : waiters)
			if (w->fl_next)
				locks_delete_block(w);
		for (file_lock *w : waiters)
			locks_free_lock(w);
		// locks_delete_lock is given the address of head and moves it to the next entry, so the
		// loop ends with an empty list.
		while (head)
			locks_delete_lock(&head);
	}

	file_lock *make(int owner, int type, long long start, long long end, int flags)
	{
		file_lock *fl = locks_alloc_lock();
		fl->fl_owner = &owners[owner];
		fl->fl_flags = (unsigned char)(FL_POSIX | flags);
		fl->fl_type = (unsigned char)type;
		fl->fl_start = start;
		fl->fl_end = end;
		fl->fl_file = (struct file *)&files[0];
		return fl;
	}

	int run(const req &r)
	{
		file_lock *fl = make(r.owner, r.type, r.start, r.end, r.flags);
		// The request is freed below even when it is granted, so what stays on the list is not
		// this record.
		int ret = posix_lock_list(&head, fl, nullptr);
		if (ret == FILE_LOCK_DEFERRED)
			waiters.push_back(fl);
		else
			locks_free_lock(fl);
		return ret;
	}

	// The list as "owner:type:start-end" records (E for OFFSET_MAX).
	std::string dump()
	{
		std::string s;
		for (file_lock *fl = head; fl; fl = fl->fl_next) {
			if (!s.empty())
				s += " ";
			// The owner is printed as its index in owners. The letter is picked by the numeric
			// lock type, so this relies on F_RDLCK, F_WRLCK and F_UNLCK being 0, 1 and 2.
			s += std::to_string((char *)fl->fl_owner - owners) + ":" + "RWU"[fl->fl_type] + ":" +
			     std::to_string(fl->fl_start) + "-" +
			     (fl->fl_end == OFFSET_MAX ? std::string("E") : std::to_string(fl->fl_end));
		}
		return s;
	}
};

struct sequence {
	const char *name;
	std::vector<req> reqs;
	const char *list;
};

// Because both ends count, unlocking 40-59 out of 0-99 leaves 0-39 and 60-99, and 0-9 joins 10-19
// although they share no byte. In the deadlock row owner 0 already waits for byte 1 of owner 1, so
// owner 1 asking for byte 0 would close the circle and is refused without being queued.
const sequence sequences[] = {
	{"unlock the middle splits a lock",
	 {{0, F_WRLCK, 0, 99, 0, 0}, {0, F_UNLCK, 40, 59, 0, 0}},
	 "0:W:0-39 0:W:60-99"},
	{"adjacent read locks coalesce",
	 {{0, F_RDLCK, 0, 9, 0, 0}, {0, F_RDLCK, 10, 19, 0, 0}},
	 "0:R:0-19"},
	{"a lock just before another coalesces too",
	 {{0, F_RDLCK, 10, 19, 0, 0}, {0, F_RDLCK, 0, 9, 0, 0}},
	 "0:R:0-19"},
	{"another type overlapping by one byte at either end is trimmed",
	 {{0, F_WRLCK, 0, 10, 0, 0}, {0, F_WRLCK, 20, 30, 0, 0}, {0, F_RDLCK, 10, 20, 0, 0}},
	 "0:W:0-9 0:R:10-20 0:W:21-30"},
	{"write inside read leaves three pieces",
	 {{0, F_RDLCK, 0, 99, 0, 0}, {0, F_WRLCK, 10, 19, 0, 0}},
	 "0:R:0-9 0:W:10-19 0:R:20-99"},
	{"a covering lock absorbs several",
	 {{0, F_RDLCK, 0, 9, 0, 0}, {0, F_RDLCK, 20, 29, 0, 0}, {0, F_RDLCK, 40, 49, 0, 0},
	  {0, F_RDLCK, 5, 45, 0, 0}},
	 "0:R:0-49"},
	{"a write over mixed locks replaces them",
	 {{0, F_RDLCK, 0, 9, 0, 0}, {0, F_WRLCK, 20, 29, 0, 0}, {0, F_WRLCK, 0, 29, 0, 0}},
	 "0:W:0-29"},
	{"another owner's write conflicts",
	 {{0, F_WRLCK, 0, 99, 0, 0}, {1, F_RDLCK, 50, 50, 0, -EAGAIN}, {1, F_WRLCK, 100, 200, 0, 0}},
	 "0:W:0-99 1:W:100-200"},
	{"readers share",
	 {{0, F_RDLCK, 0, OFFSET_MAX, 0, 0}, {1, F_RDLCK, 10, 20, 0, 0}},
	 "0:R:0-E 1:R:10-20"},
	{"unlocking nothing is fine, with FL_EXISTS it is ENOENT",
	 {{0, F_UNLCK, 0, 10, 0, 0}, {0, F_UNLCK, 0, 10, FL_EXISTS, -ENOENT}},
	 ""},
	{"unlock to the end trims",
	 {{0, F_WRLCK, 0, OFFSET_MAX, 0, 0}, {0, F_UNLCK, 100, OFFSET_MAX, 0, 0}},
	 "0:W:0-99"},
	{"an access test never inserts",
	 {{0, F_WRLCK, 0, 9, FL_ACCESS, 0}, {1, F_WRLCK, 0, 9, 0, 0}, {0, F_RDLCK, 5, 5, FL_ACCESS, -EAGAIN}},
	 "1:W:0-9"},
	{"a sleeping request queues",
	 {{0, F_WRLCK, 0, 9, 0, 0}, {1, F_WRLCK, 0, 9, FL_SLEEP, FILE_LOCK_DEFERRED}},
	 "0:W:0-9"},
	{"two owners waiting on each other deadlock",
	 {{0, F_WRLCK, 0, 0, 0, 0}, {1, F_WRLCK, 1, 1, 0, 0}, {0, F_WRLCK, 1, 1, FL_SLEEP, FILE_LOCK_DEFERRED},
	  {1, F_WRLCK, 0, 0, FL_SLEEP, -EDEADLK}},
	 "0:W:0-0 1:W:1-1"},
};

TEST_F(LockList, Sequences)
{
	for (const sequence &s : sequences) {
		SCOPED_TRACE(s.name);
		for (size_t i = 0; i < s.reqs.size(); i++)
			EXPECT_EQ(run(s.reqs[i]), s.reqs[i].want) << "request " << i;
		EXPECT_EQ(dump(), s.list);
		// The next sequence expects to start from an empty list.
		TearDown();
		waiters.clear();
	}
}

// The conflict report describes the holder: its owner and range, no file.
TEST_F(LockList, ConflictReport)
{
	ASSERT_EQ(run({0, F_WRLCK, 10, 19, 0, 0}), 0);
	file_lock conf;
	locks_init_lock(&conf);
	// Set to something other than null, so that the null found afterwards must come from the
	// report.
	conf.fl_file = (struct file *)&files[1];
	file_lock *fl = make(1, F_RDLCK, 15, 30, 0);
	// The request for 15-30 meets the holder only in 15-19, yet the report gives the holder's
	// whole range of 10-19.
	EXPECT_EQ(posix_lock_list(&head, fl, &conf), -EAGAIN);
	locks_free_lock(fl);
	EXPECT_EQ(conf.fl_owner, &owners[0]);
	EXPECT_EQ(conf.fl_type, F_WRLCK);
	EXPECT_EQ(conf.fl_start, 10);
	EXPECT_EQ(conf.fl_end, 19);
	EXPECT_EQ(conf.fl_file, nullptr);
}

// Owner i holds byte i and waits for byte i+1; the last owner asks for
// byte 0. A cycle is found only within the step limit.
int chain_result(LockList *t, int owners_in_chain)
{
	for (int i = 0; i < owners_in_chain; i++)
		EXPECT_EQ(t->run({i, F_WRLCK, i, i, 0, 0}), 0);
	// The last owner is left out, so the chain is still open here: with three owners, 0 waits for
	// 1 and 1 waits for 2. The want field is not read by run(), so it stays 0.
	for (int i = 0; i + 1 < owners_in_chain; i++)
		EXPECT_EQ(t->run({i, F_WRLCK, i + 1, i + 1, FL_SLEEP, 0}), FILE_LOCK_DEFERRED);
	// This request closes the circle.
	return t->run({owners_in_chain - 1, F_WRLCK, 0, 0, FL_SLEEP, 0});
}

class DeadlockChain : public LockList, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(DeadlockChain, StepLimit)
{
	EXPECT_EQ(chain_result(this, GetParam().first), GetParam().second) << GetParam().first << " owners";
}

// Finding the circle means following one wait fewer than there are owners: 11 for 12 owners, which
// is still reported, and 12 for 13 owners, which is not. Past the limit the request is queued like
// an ordinary waiter.
INSTANTIATE_TEST_SUITE_P(Owners, DeadlockChain,
			 ::testing::Values(std::make_pair(2, -EDEADLK), std::make_pair(3, -EDEADLK),
					   std::make_pair(12, -EDEADLK), std::make_pair(13, FILE_LOCK_DEFERRED),
					   std::make_pair(15, FILE_LOCK_DEFERRED)));

// A waiter is woken whichever way its blocker changes: split, trimmed
// at its end, rewritten in place by a covering request, or removed.
TEST_F(LockList, WakingWhenTheBlockerChanges)
{
	// In the second case the waiter wants byte 10, which stays inside the remaining 0-49. It is
	// woken all the same, so being woken does not mean that the range is free.
	static const struct {
		const char *name;
		req holder, waiter, change;
	} cases[] = {
		{"split", {0, F_WRLCK, 0, 99, 0, 0}, {1, F_RDLCK, 50, 50, FL_SLEEP, 0}, {0, F_UNLCK, 40, 59, 0, 0}},
		{"trimmed at its end", {0, F_WRLCK, 0, 99, 0, 0}, {1, F_RDLCK, 10, 10, FL_SLEEP, 0}, {0, F_UNLCK, 50, 99, 0, 0}},
		{"rewritten in place", {0, F_WRLCK, 10, 19, 0, 0}, {1, F_RDLCK, 15, 15, FL_SLEEP, 0}, {0, F_RDLCK, 0, 99, 0, 0}},
		{"removed", {0, F_WRLCK, 10, 19, 0, 0}, {1, F_RDLCK, 15, 15, FL_SLEEP, 0}, {0, F_UNLCK, 0, OFFSET_MAX, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(run(c.holder), 0);
		ASSERT_EQ(run(c.waiter), FILE_LOCK_DEFERRED);
		file_lock *w = waiters.back();
		// While blocked, a request's fl_next points to the lock it waits for, here the only one on
		// the list.
		EXPECT_EQ(w->fl_next, head);
		ASSERT_EQ(run(c.change), 0);
		EXPECT_EQ(w->fl_next, nullptr);
		EXPECT_TRUE(list_empty(&blocked_list));
		TearDown();
		waiters.clear();
	}
}

TEST_F(LockList, WholeFileLocks)
{
	auto flock = [&](int file, int type, int flags) {
		// Built as a POSIX request and then changed: the flags are replaced, not added to, and the
		// owner is cleared because whole-file locks belong to the open file.
		file_lock *fl = make(0, type, 0, OFFSET_MAX, 0);
		fl->fl_flags = (unsigned char)(FL_FLOCK | flags);
		fl->fl_owner = nullptr;
		fl->fl_file = (struct file *)&files[file];
		int r = flock_lock_list(&head, fl);
		if (r == FILE_LOCK_DEFERRED)
			waiters.push_back(fl);
		else
			locks_free_lock(fl);
		return r;
	};
	EXPECT_EQ(flock(0, F_RDLCK, 0), 0);
	EXPECT_EQ(flock(1, F_RDLCK, 0), 0);
	EXPECT_EQ(flock(2, F_WRLCK, 0), -EAGAIN);
	// File 0 still holds its read lock, so the change to a write lock fails, and file 1 is left
	// with no lock at all.
	EXPECT_EQ(flock(1, F_WRLCK, 0), -EAGAIN) << "the converted lock is dropped first";
	EXPECT_EQ(flock(0, F_UNLCK, 0), 0);
	// Succeeds only because file 1's own read lock went in the failed attempt and file 0 has just
	// unlocked.
	EXPECT_EQ(flock(1, F_WRLCK, 0), 0);
	EXPECT_EQ(flock(1, F_WRLCK, 0), 0) << "same type again: nothing to do";
	EXPECT_EQ(flock(2, LOCK_MAND | LOCK_READ, 0), 0) << "mandatory-style locks never conflict";
	EXPECT_EQ(flock(3, F_RDLCK, FL_SLEEP), FILE_LOCK_DEFERRED);
	// File 3 has a request waiting but holds no lock, so there is nothing to unlock.
	EXPECT_EQ(flock(3, F_UNLCK, FL_EXISTS), -ENOENT);
	// Whole-file locks stay ahead of POSIX locks on the list.
	ASSERT_EQ(run({5, F_WRLCK, 0, 9, 0, 0}), 0);
	EXPECT_EQ(flock(0, F_RDLCK, 0), -EAGAIN);
	int n = 0;
	// Counting stops at the first POSIX lock, so the 2 covers file 1's write lock and file 2's
	// mandatory-style one, both ahead of the POSIX lock just added.
	for (file_lock *fl = head; fl && IS_FLOCK(fl); fl = fl->fl_next)
		n++;
	EXPECT_EQ(n, 2);
}

} // namespace
