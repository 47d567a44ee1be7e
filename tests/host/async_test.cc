// Asynchronous start-up work with the manager and its workers as fake
// tasks: cookie order before and after the pool exists, waiting for
// earlier cookies only, domains, and the worker limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_kthread.h"
#include "fake_sched.h"
#include "vorix/async.h"
#include "vorix/kthread.h"
#include "vorix/sched.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

using fake::events;
using fake::note;

extern "C" {
wait_queue_head_t *bit_waitqueue(void *, int) { return nullptr; }
void msleep(unsigned int) {}
s64 ktime_get_ns(void) { return 0; }
}

static std::vector<async_cookie_t> seen;
static bool release;
static DECLARE_WAIT_QUEUE_HEAD(release_wq);

static void let_go()
{
	release = true;
	wake_up_all(&release_wq);
}

static void quick(void *data, async_cookie_t cookie)
{
	seen.push_back(cookie);
	note((const char *)data);
}

// Runs until the test lets it go.
static void held(void *data, async_cookie_t cookie)
{
	wait_event(release_wq, release);
	seen.push_back(cookie);
	note((const char *)data);
}

static int workers_created()
{
	return (int)std::count_if(fake::kthread_names.begin(), fake::kthread_names.end(),
				  [](const std::string &n) { return n.rfind("async/", 0) == 0 && n != "async/mgr"; });
}

// The pool lets idle workers go after a second; the manager stays until
// stopped.
static void end_pool()
{
	schedule_timeout_uninterruptible(10 * HZ);
	for (size_t i = 0; i < fake::kthread_names.size(); i++)
		if (fake::kthread_names[i] == "async/mgr")
			(void)kthread_stop(fake::kthread_tasks[i]);
	fake::run_others();
	fake::reset();
}

// One test: the service starts once and its cookies go on across the steps.
TEST(Async, CookiesOrderAndWaiting)
{
	// Before the pool: at once, in the caller, with increasing cookies.
	async_cookie_t c1 = async_schedule(quick, (void *)"s1");
	async_cookie_t c2 = async_schedule(quick, (void *)"s2");
	EXPECT_EQ(c1, 1u);
	EXPECT_EQ(c2, 2u);
	EXPECT_EQ(events, std::vector<std::string>({"s1", "s2"}));
	async_synchronize_full();

	ASSERT_EQ(async_init(), 0);
	EXPECT_EQ(fake::kthread_names.back(), "async/mgr");

	// Waiting for a cookie waits for those below it only.
	events.clear();
	release = false;
	async_cookie_t a = async_schedule(quick, (void *)"a");
	async_cookie_t b = async_schedule(held, (void *)"b");
	EXPECT_EQ(a, 3u);
	EXPECT_EQ(b, 4u);
	EXPECT_TRUE(events.empty());	/* queued, not run by the caller */
	async_synchronize_cookie(b);
	note("waited for b's predecessors");
	let_go();
	async_synchronize_full();
	EXPECT_EQ(events, std::vector<std::string>({"a", "waited for b's predecessors", "b"}));

	// A domain's waiter ignores the default domain's work.
	LIST_HEAD(domain);
	events.clear();
	release = false;
	(void)async_schedule(held, (void *)"other");
	(void)async_schedule_domain(quick, (void *)"mine", &domain);
	async_synchronize_full_domain(&domain);
	note("domain done");
	let_go();
	async_synchronize_full();
	EXPECT_EQ(events, std::vector<std::string>({"mine", "domain done", "other"}));

	// 300 held entries: 256 workers at most.
	events.clear();
	release = false;
	int before = workers_created();
	for (int i = 0; i < 300; i++)
		(void)async_schedule(held, (void *)"many");
	for (int i = 0; i < 2000 && workers_created() - before < 256; i++)
		fake::yield();
	for (int i = 0; i < 200; i++)
		fake::yield();
	EXPECT_LE(workers_created(), 256 + before);
	EXPECT_GE(workers_created() - before, 250);
	let_go();
	async_synchronize_full();
	EXPECT_EQ(events.size(), 300u);
	end_pool();
}
