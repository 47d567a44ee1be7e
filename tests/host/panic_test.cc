// Taint letters, oops end markers, the warning report and the panic
// sequence up to the timed restart.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_support.h"
#include "vx_libc.h"
#include "vorix/bug.h"
#include "vorix/kexec.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

// Goes up by one per __udelay call, whatever the length asked for. The tests read the count as
// milliseconds, so a pause of 2 seconds shows up as 2000 calls.
static long udelay_calls;
// Per thread, so a test thread can pose as another processor. A thread that sets nothing is
// processor 0.
static thread_local int t_cpu;
// A first panic on another processor parks here, in the stop of the
// others, with the panic taken.
static bool g_hold_in_stop;
static std::atomic<bool> g_parked;

// Warnings on several processors at once print concurrently.
static std::mutex g_log_mutex;

extern "C" {
int raw_smp_processor_id(void) { return t_cpu; }
int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vx_vsnprintf(buf, sizeof(buf), fmt, args);
	// Formatting fills this thread's own buffer, so only the append to the shared log needs the
	// lock.
	std::lock_guard<std::mutex> guard(g_log_mutex);
	host_log_append(buf);
	return n;
}
void smp_send_stop(void)
{
	// Processor 0 never parks, so a panic on the main thread carries on to the restart.
	if (g_hold_in_stop && t_cpu != 0) {
		g_parked = true;
		for (;;)
			pause();
	}
	host_log_append("<others stopped>\n");
}
void printk_break_locks(void) { host_log_append("<log locks broken>\n"); }
void stop_this_cpu(void *)
{
	// A death test matches the child's stderr, so the collected log has to be written there before
	// exiting. Code 43 tells a stopped processor from a restart (42) and from the blink exit (44),
	// and _exit ends the process even while another thread is parked.
	std::string log = host_log_take();
	fprintf(stderr, "%s[cpu %d stopped]\n", log.c_str(), t_cpu);
	_exit(43);
}
void __udelay(unsigned long usecs) { udelay_calls++; }
void crash_kexec(regs_frame *) { host_log_append("<crash kernel>\n"); }
int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v)
{
	host_log_append("<panic notifiers>\n");
	return 0;
}
// The restart ends the test process with what the panic printed.
void machine_emergency_restart(void)
{
	std::string log = host_log_take();
	fprintf(stderr, "%s[restart after %ld ms]\n", log.c_str(), udelay_calls);
	_exit(42);
}
}

// The mask is global and outlives a test, so tests clear it before relying on its value.
static void clear_taint() { tainted_mask = 0; }

TEST(Taint, LettersInBitOrder)
{
	// Each flag has its own column, and a clear flag leaves a space there: TAINT_WARN alone gives
	// eight spaces, W, and one space for the last column.
	struct Case {
		std::vector<unsigned> flags;
		const char *text;
	} cases[] = {
		{{}, "Not tainted"},
		{{TAINT_WARN}, "Tainted:         W "},
		{{TAINT_DIE, TAINT_WARN}, "Tainted:       D W "},
		{{TAINT_FORCED_MODULE, TAINT_CRAP}, "Tainted: F        C"},
		{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "Tainted: FSRMBUDAWC"},
	};
	for (const Case &c : cases) {
		clear_taint();
		for (unsigned f : c.flags)
			add_taint(f);
		EXPECT_STREQ(print_tainted(), c.text);
		// Goes through unlisted flags too, so a stray extra bit fails the test.
		for (unsigned f = 1; f <= 10; f++)
			EXPECT_EQ(test_taint(f) != 0, std::count(c.flags.begin(), c.flags.end(), f) > 0) << f;
	}
	clear_taint();
}

TEST(Taint, OnlyWarningsKeepLockDebugging)
{
	debug_locks = 1;
	clear_taint();
	host_log_take();
	add_taint(TAINT_WARN);
	add_taint(TAINT_CRAP);
	EXPECT_EQ(debug_locks, 1);
	EXPECT_EQ(host_log_take(), "");

	add_taint(TAINT_DIE);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(host_log_take(), "<4>Disabling lock debugging due to kernel taint\n");
	add_taint(TAINT_BAD_PAGE);
	EXPECT_EQ(host_log_take(), "") << "said once";
	EXPECT_EQ(get_taint(), (1UL << TAINT_WARN) | (1UL << TAINT_CRAP) | (1UL << TAINT_DIE) |
				       (1UL << TAINT_BAD_PAGE));
	// Lock debugging was switched off above; later tests share this global.
	debug_locks = 1;
	clear_taint();
}

static unsigned long long end_trace_id(const std::string &log)
{
	// Searches from the end, so the newest marker counts. Without a marker the expectation fails
	// and the result is 0.
	unsigned long long id = 0;
	size_t p = log.rfind("---[ end trace ");
	EXPECT_NE(p, std::string::npos) << log;
	if (p != std::string::npos)
		sscanf(log.c_str() + p, "---[ end trace %16llx ]---", &id);
	return id;
}

TEST(Warn, ReportThenTaintAndAFreshTraceId)
{
	clear_taint();
	host_log_take();
	warn_slowpath_fmt("kernel/foo.c", 77, "value %d\n", 5);
	std::string log = host_log_take();
	const std::string head = "<4>------------[ cut here ]------------\n<4>WARNING: at kernel/foo.c:77 ";
	ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
	// The text between the line number and "()" is covered by neither comparison, so it may vary.
	size_t body = log.find("()\nvalue 5\n<d>Modules linked in:\n<dump_stack>\n<4>---[ end trace ");
	EXPECT_NE(body, std::string::npos) << log;
	EXPECT_TRUE(test_taint(TAINT_WARN));
	unsigned long long first = end_trace_id(log);

	warn_slowpath_null("kernel/foo.c", 78);
	log = host_log_take();
	EXPECT_NE(log.find("WARNING: at kernel/foo.c:78 "), std::string::npos) << log;
	EXPECT_EQ(log.find("value"), std::string::npos) << "no message without a format";
	// Holds only while nothing prints another end marker between the two reports.
	EXPECT_EQ(end_trace_id(log), first + 1);
	clear_taint();

	__WARN_ON("f", "kernel/foo.c", 79);
	log = host_log_take();
	EXPECT_NE(log.find("[CPU#0]: BUG in f at kernel/foo.c:79\n<dump_stack>\n"), std::string::npos) << log;
}

// Reports ending at once on several processors still carry one
// identifier each.
TEST(Warn, ConcurrentReportsGetDistinctTraceIds)
{
	constexpr int threads = 4, reports = 20000;
	std::atomic<int> ready{0};
	std::vector<std::thread> pool;
	host_log_take();
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([&ready, t] {
			t_cpu = t;
			ready++;
			// Spins until all four threads have started, so that their markers really overlap.
			while (ready < threads) {
			}
			for (int i = 0; i < reports; i++)
				print_oops_end_marker();
		});
	}
	for (std::thread &th : pool)
		th.join();
	std::string log = host_log_take();
	std::set<unsigned long long> ids;
	int lines = 0;
	for (size_t p = 0; (p = log.find("---[ end trace ", p)) != std::string::npos; p++) {
		unsigned long long id = 0;
		sscanf(log.c_str() + p, "---[ end trace %16llx ]---", &id);
		// The set drops repeats, so it ends up smaller than the line count if any identifier came
		// twice.
		ids.insert(id);
		lines++;
	}
	EXPECT_EQ(lines, threads * reports);
	EXPECT_EQ(ids.size(), (size_t)lines) << "an identifier was printed twice";
}

// The first oops marks that a processor prints; its own exit is the one
// that counts the pause out and clears the mark.
TEST(Oops, PauseHoldsBackForTheSetSeconds)
{
	pause_on_oops = 2;
	oops_enter();
	EXPECT_EQ(oops_may_print(), 0);
	// Reset after oops_enter() so that only the delays of the exit are counted.
	udelay_calls = 0;
	host_log_take();
	oops_exit();
	EXPECT_EQ(udelay_calls, 2000);
	EXPECT_EQ(oops_may_print(), 1);
	EXPECT_NE(host_log_take().find("<4>---[ end trace "), std::string::npos);

	pause_on_oops = 0;
	oops_enter();
	EXPECT_EQ(oops_may_print(), 1) << "no hold-back without a pause";
	oops_exit();
}

// GoogleTest runs suites named *DeathTest before the others. The child inherits udelay_calls, so
// under another suite name the 2000 left by the pause test could be added to the 1000 expected
// here.
TEST(PanicDeathTest, PrintsThenRestartsAfterTheTimeout)
{
	panic_timeout = 1;
	panic_blink = nullptr;
	EXPECT_EXIT(panic("fatal %s %d", "error", 3), ::testing::ExitedWithCode(42),
		    "<0>Kernel panic - not syncing: fatal error 3\n<dump_stack>\n<others stopped>\n"
		    "<log locks broken>\n<panic notifiers>\n<crash kernel>\n"
		    "<0>Rebooting in 1 seconds..\\[restart after 1000 ms\\]");
}

// Returns the milliseconds the blink used up: 9 at 0, 100, ... 900, and 0 in between.
static long blink(long ms) { return ms % 100 == 0 ? 9 : 0; }

TEST(PanicDeathTest, BlinkTimeCountsTowardsTheTimeout)
{
	panic_timeout = 1;
	panic_blink = blink;
	// Ten blinks of 9 ms each take 90 of the 1000 ms.
	EXPECT_EXIT(panic("x"), ::testing::ExitedWithCode(42), "\\[restart after 910 ms\\]");
}

// Without a timeout the panic spins for good, still blinking.
static long blink_then_exit(long ms)
{
	static int calls;
	// The panic passes its elapsed milliseconds, 0, 1, 2, so the third call reports 2.
	if (++calls == 3) {
		std::string log = host_log_take();
		fprintf(stderr, "%s[blinked at %ld ms]\n", log.c_str(), ms);
		_exit(44);
	}
	return 0;
}

TEST(PanicDeathTest, NoTimeoutSpinsAndBlinks)
{
	panic_timeout = 0;
	panic_blink = blink_then_exit;
	// The blink text must directly follow the crash kernel line, which rules out a reboot message
	// in between.
	EXPECT_EXIT(panic("x"), ::testing::ExitedWithCode(44), "<crash kernel>\n\\[blinked at 2 ms\\]");
	panic_timeout = 1;
}

// Two processors panic at once: the second one only stops, printing
// nothing over the first one's buffer.
TEST(PanicDeathTest, OnlyOneProcessorPanics)
{
	// The block runs in the child process, so the hold flag and the parked thread don't reach
	// later tests. The log is emptied only once the first panic has parked; the ^ then makes any
	// text from the second panic fail the match.
	EXPECT_EXIT(
		{
			g_hold_in_stop = true;
			std::thread([] {
				// Must come before the panic: as processor 0 the thread would not park, and
				// g_parked would stay false.
				t_cpu = 1;
				panic("first");
			}).detach();
			while (!g_parked)
				usleep(1000);
			host_log_take();	/* the first panic's text */
			panic("second");
		},
		::testing::ExitedWithCode(43), "^\\[cpu 0 stopped\\]");
}
