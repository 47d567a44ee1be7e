// epoll instances over fake target files: level, edge and one-shot
// delivery from the ready list, callbacks during a transfer parked on the
// overflow list, the loop and depth checks of nested instances, the watch
// limit, and the clean-up when a target file goes away.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_sched.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/eventpoll.h"
#include "vorix/fs.h"
#include "vorix/poll.h"

extern "C" {
void free_uid(user_struct *up) { atomic_dec(&up->__count); }
unsigned long totalram_pages = 32768;
wait_queue_head_t *bit_waitqueue(void *, int) { return nullptr; }
}

namespace {

struct Target {
	wait_queue_head_t wq;
	unsigned int mask = 0;
	std::function<void()> on_transfer;	/* runs when polled without a table */
};

unsigned int target_poll(file *f, poll_table *pt)
{
	Target *t = (Target *)f->private_data;
	poll_wait(f, &t->wq, pt);
	if (!pt && t->on_transfer)
		t->on_transfer();
	return t->mask;
}

constexpr file_operations target_fops = {.poll = target_poll};

user_struct test_user;
cred test_cred;

struct TFile {
	Target t;
	file f{};
	TFile()
	{
		init_waitqueue_head(&t.wq);
		f.f_op = &target_fops;
		f.private_data = &t;
		spin_lock_init(&f.f_lock);
		INIT_LIST_HEAD(&f.f_ep_links);
	}
	// The target became ready: its queue's wake-up reaches epoll.
	void fire(unsigned int mask)
	{
		t.mask = mask;
		__wake_up(&t.wq, TASK_NORMAL, 0, (void *)(unsigned long)mask);
	}
};

struct EpFile {
	eventpoll *ep = nullptr;
	file f{};
	EpFile()
	{
		EXPECT_EQ(ep_alloc(&ep), 0);
		f.f_op = &eventpoll_fops;
		f.private_data = ep;
		spin_lock_init(&f.f_lock);
		INIT_LIST_HEAD(&f.f_ep_links);
	}
	~EpFile()
	{
		if (!list_empty(&f.f_ep_links))
			eventpoll_release_file(&f);
		ep_free(ep);
	}
	int add(file *t, int fd, unsigned events, unsigned long long data = 0)
	{
		epoll_event ev = {events, data};
		return ep_ctl(ep, &f, EPOLL_CTL_ADD, t, fd, &ev);
	}
	int mod(file *t, int fd, unsigned events)
	{
		epoll_event ev = {events, 0};
		return ep_ctl(ep, &f, EPOLL_CTL_MOD, t, fd, &ev);
	}
	int wait(std::vector<epoll_event> &out, int max = 8)
	{
		out.assign(max, epoll_event{});
		int n = ep_poll(ep, out.data(), max, 0);
		out.resize(n > 0 ? n : 0);
		return n;
	}
};

class Epoll : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		if (!once)
			eventpoll_init();
		once = true;
	}
	void SetUp() override
	{
		fake::reset();
		atomic_set(&test_user.epoll_watches, 0);
		atomic_set(&test_user.__count, 1);
		test_cred.user = &test_user;
		current->cred = current->real_cred = &test_cred;
		max_user_watches = 1000;
	}
};

TEST_F(Epoll, LevelEdgeAndOneShot)
{
	struct {
		const char *name;
		unsigned flags;
		int reports_before_new_event;	/* waits that report, of three */
		int after_new_event;
	} cases[] = {
		{"level-triggered", 0, 3, 1},
		{"edge-triggered", EPOLLET, 1, 1},
		{"one-shot", EPOLLONESHOT, 1, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		EpFile e;
		TFile t;
		t.t.mask = POLLIN;
		ASSERT_EQ(e.add(&t.f, 3, EPOLLIN | c.flags, 0x1234), 0);
		std::vector<epoll_event> ev;
		int reports = 0;
		for (int i = 0; i < 3; i++)
			reports += e.wait(ev);
		EXPECT_EQ(reports, c.reports_before_new_event);
		t.fire(POLLIN);
		EXPECT_EQ(e.wait(ev), c.after_new_event);
		if (c.after_new_event) {
			EXPECT_EQ(ev[0].events, (unsigned)POLLIN);
			EXPECT_EQ(ev[0].data, 0x1234ull);
		}
		if (c.flags & EPOLLONESHOT) {
			ASSERT_EQ(e.mod(&t.f, 3, EPOLLIN | EPOLLONESHOT), 0);	/* re-armed */
			EXPECT_EQ(e.wait(ev), 1);
		}
		// A callback whose key misses the mask is ignored.
		t.t.mask = 0;
		e.wait(ev);
		t.fire(POLLOUT);
		EXPECT_EQ(e.wait(ev), 0);
	}
}

TEST_F(Epoll, MaxeventsLeavesTheRestReady)
{
	EpFile e;
	TFile t[3];
	for (int i = 0; i < 3; i++) {
		t[i].t.mask = POLLIN;
		ASSERT_EQ(e.add(&t[i].f, i, EPOLLIN | EPOLLET, (unsigned long long)i), 0);
	}
	std::vector<epoll_event> ev;
	EXPECT_EQ(e.wait(ev, 2), 2);
	EXPECT_EQ(e.wait(ev, 2), 1);
	EXPECT_EQ(ev[0].data, 2ull);
	EXPECT_EQ(e.wait(ev, 2), 0);
}

// While events are being copied out, a callback for another item goes to
// the overflow list and is ready for the next wait.
TEST_F(Epoll, CallbackDuringTransferIsKept)
{
	EpFile e;
	TFile a, b;
	a.t.mask = POLLIN;
	ASSERT_EQ(e.add(&a.f, 1, EPOLLIN | EPOLLET, 1), 0);
	ASSERT_EQ(e.add(&b.f, 2, EPOLLIN | EPOLLET, 2), 0);
	a.t.on_transfer = [&] {
		a.t.on_transfer = nullptr;
		b.fire(POLLIN);
	};
	std::vector<epoll_event> ev;
	ASSERT_EQ(e.wait(ev), 1);
	EXPECT_EQ(ev[0].data, 1ull);
	EXPECT_EQ(e.ep->ovflist, EP_UNACTIVE_PTR);
	ASSERT_EQ(e.wait(ev), 1);
	EXPECT_EQ(ev[0].data, 2ull);
}

TEST_F(Epoll, ControlErrorsAndWatchLimit)
{
	EpFile e, other;
	TFile t;
	EXPECT_EQ(e.add(&t.f, 5, EPOLLIN), 0);
	EXPECT_EQ(e.add(&t.f, 5, EPOLLIN), -EEXIST);
	EXPECT_EQ(e.add(&t.f, 6, EPOLLIN), 0);	/* the same file under another number */
	EXPECT_EQ(e.mod(&t.f, 7, EPOLLIN), -ENOENT);
	EXPECT_EQ(ep_ctl(e.ep, &e.f, EPOLL_CTL_DEL, &t.f, 7, nullptr), -ENOENT);
	EXPECT_EQ(ep_ctl(e.ep, &e.f, 9, &t.f, 5, nullptr), -EINVAL);
	max_user_watches = 3;
	EXPECT_EQ(other.add(&t.f, 1, EPOLLIN), 0);
	EXPECT_EQ(other.add(&t.f, 2, EPOLLIN), -ENOSPC);	/* the user's limit spans instances */
	EXPECT_EQ(ep_ctl(e.ep, &e.f, EPOLL_CTL_DEL, &t.f, 6, nullptr), 0);
	EXPECT_EQ(other.add(&t.f, 2, EPOLLIN), 0);
	// The last release of the target removes it from every instance.
	eventpoll_release_file(&t.f);
	EXPECT_TRUE(list_empty(&t.f.f_ep_links));
	EXPECT_EQ(atomic_read(&test_user.epoll_watches), 0);
	EXPECT_EQ(e.ep->rbr.rb_node, nullptr);
}

TEST_F(Epoll, LoopsAndDepth)
{
	{
		EpFile a, b;
		EXPECT_EQ(a.add(&b.f, 1, EPOLLIN), 0);
		EXPECT_EQ(b.add(&a.f, 1, EPOLLIN), -ELOOP);
	}
	// A chain in which each instance holds the next, added to one more.
	struct {
		int chain;
		int want;
	} cases[] = {{4, 0}, {5, 0}, {6, -ELOOP}};
	for (auto &c : cases) {
		std::vector<EpFile> eps(c.chain + 1);
		for (int i = c.chain - 1; i >= 1; i--)
			ASSERT_EQ(eps[i].add(&eps[i + 1].f, 0, EPOLLIN), 0);
		EXPECT_EQ(eps[0].add(&eps[1].f, 0, EPOLLIN), c.want) << c.chain;
	}
}

// An instance is readable when one of its items still meets its mask, and
// a nested instance sees the inner one's readiness through its callback.
TEST_F(Epoll, NestedReadiness)
{
	EpFile outer, inner;
	TFile t;
	ASSERT_EQ(inner.add(&t.f, 1, EPOLLIN), 0);
	ASSERT_EQ(outer.add(&inner.f, 2, EPOLLIN | EPOLLET), 0);
	EXPECT_EQ(eventpoll_fops.poll(&inner.f, nullptr), 0u);
	t.fire(POLLIN);
	EXPECT_EQ(eventpoll_fops.poll(&inner.f, nullptr), (unsigned)(POLLIN | POLLRDNORM));
	std::vector<epoll_event> ev;
	EXPECT_EQ(outer.wait(ev), 1);
	t.t.mask = 0;
	EXPECT_EQ(eventpoll_fops.poll(&inner.f, nullptr), 0u);
}

}  // namespace
