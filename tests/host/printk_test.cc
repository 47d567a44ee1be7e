// The kernel log (kernel/printk.cc): the ring and its level prefixes, the
// console write path and registration rules, the boot options and the
// syslog actions, and the message rate limits (lib/ratelimit.cc).
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include "asm/irqflags.h"
#include "host_support.h"
#include "kernel/printk_internal.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Controls over what the log needs from the rest of the kernel.
static bool g_online = true;
static unsigned long long g_clock_ns;
static int g_security_error;
static bool g_bootmem_fails;
static unsigned long g_bootmem_align;
static std::vector<void *> g_bootmem;
static char *g_fault_at;			// a store there faults
static const void *g_bad_range;			// access_ok refuses it
static int g_store_calls;
static void (*g_store_hook)(int call);		// runs after each stored character
static std::vector<task_struct *> g_woken;
// Threads of the tests play tasks on processors of their own.
static thread_local task_struct *t_current = &init_task;
static thread_local int t_cpu;

extern "C" {
task_struct *get_current(void) { return t_current; }
int raw_smp_processor_id(void) { return t_cpu; }
int wake_up_process(task_struct *p)
{
	g_woken.push_back(p);
	return 1;
}
unsigned long preset_lpj;
bool cpu_online(unsigned cpu) { return g_online; }
unsigned long long cpu_clock(int cpu) { return g_clock_ns; }
int security_syslog(int type) { return g_security_error; }
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	g_bootmem_align = align;
	if (g_bootmem_fails)
		return nullptr;
	void *p = std::aligned_alloc(align, size);
	g_bootmem.push_back(p);
	return p;
}
int access_ok(int type, const void *addr, unsigned long size) { return addr != g_bad_range; }
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if ((char *)to <= g_fault_at && g_fault_at < (char *)to + n)
		return n;
	std::memcpy(to, from, n);
	if (g_store_hook)
		g_store_hook(++g_store_calls);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	std::memcpy(to, from, n);
	return 0;
}
}

namespace {

// Consoles that record what they were given.
std::map<const console *, std::string> g_out;
std::vector<std::string> g_setup_options;
int g_setup_result;

void record_write(console *c, const char *s, unsigned n) { g_out[c].append(s, n); }
int record_setup(console *c, char *options)
{
	g_setup_options.push_back(options ? options : "(none)");
	return g_setup_result;
}
tty_driver *fake_device(console *c, int *index)
{
	*index = c->index;
	return (tty_driver *)c;
}

// Registered consoles must outlive the test body: the fixture unregisters
// them afterwards.
std::deque<console> g_consoles;
console *make_console(const char *name, short flags, bool device, short index = -1)
{
	console &c = g_consoles.emplace_back();
	std::strncpy(c.name, name, sizeof(c.name) - 1);
	c.write = record_write;
	c.setup = record_setup;
	c.device = device ? fake_device : nullptr;
	c.flags = flags;
	c.index = index;
	return &c;
}

std::string log_contents()
{
	std::string s;
	for (unsigned i = log_start; i != log_end; i++)
		s += log_buf[i & (unsigned)(log_buf_len - 1)];
	return s;
}

// Boot option handlers keep pointers into their text, as into the command
// line: the texts live as long as the test.
std::vector<std::unique_ptr<char[]>> g_texts;
char *keep(const char *s)
{
	g_texts.emplace_back(new char[std::strlen(s) + 1]);
	std::strcpy(g_texts.back().get(), s);
	return g_texts.back().get();
}
int run_setup(const char *option, const char *value)
{
	const setup_option *p = host_setup_option(option);
	EXPECT_NE(p, nullptr) << option;
	return p ? p->setup_func(keep(value)) : 0;
}

class Log : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override
	{
		reset();
		g_consoles.clear();
		for (void *p : g_bootmem)
			std::free(p);
		g_bootmem.clear();
	}
	static void reset()
	{
		while (console_drivers)
			unregister_console(console_drivers);
		log_buf = __log_buf;
		log_buf_len = __LOG_BUF_LEN;
		log_start = con_start = log_end = logged_chars = 0;
		new_text_line = 1;
		msg_level = -1;
		printk_cpu = UINT_MAX;
		std::memset(console_cmdline, 0, sizeof(console_cmdline));
		selected_console = preferred_console = -1;
		console_set_on_cmdline = 0;
		ignore_loglevel = 0;
		saved_console_loglevel = -1;
		printk_time = false;
		console_printk[0] = 7;
		console_printk[1] = 4;
		console_printk[2] = 1;
		console_printk[3] = 7;
		oops_in_progress = dump_stack_in_progress = 0;
		cri_msg_con_driver = nullptr;
		console_suspend_enabled = 1;
		g_out.clear();
		g_setup_options.clear();
		g_setup_result = 0;
		g_online = true;
		g_clock_ns = 0;
		g_security_error = 0;
		g_bootmem_fails = false;
		g_fault_at = nullptr;
		g_bad_range = nullptr;
		g_store_calls = 0;
		g_store_hook = nullptr;
		jiffies = 0;
		boot_delay = 0;
		g_woken.clear();
		host_eflags |= X86_EFLAGS_IF;
	}
};

// ---- the ring ----

TEST_F(Log, EveryLineGetsTheMessageLevelPrefix)
{
	EXPECT_EQ(printk("<3>one\ntwo\n"), 14);
	EXPECT_EQ(printk("plain\n"), 9);
	EXPECT_EQ(printk("<7>"), 0);
	EXPECT_EQ(log_contents(), "<3>one\n<3>two\n<4>plain\n");
	EXPECT_EQ(logged_chars, 23u);
}

TEST_F(Log, OpenLinesContinueOrAreBrokenByTheNextPrefix)
{
	struct {
		const char *first, *second, *expect;
	} cases[] = {
		{"<6>abc", "<c>def\n", "<6>abcdef\n"},
		{"<6>abc", "def\n", "<6>abcdef\n"},
		{"<6>abc", "<5>def\n", "<6>abc\n<5>def\n"},
		{"<6>abc", "<d>def\n", "<6>abc\n<4>def\n"},
		{"<6>abc\n", "<c>def\n", "<6>abc\n<4>def\n"},
		{"<6>abc\n", "<d>def\n", "<6>abc\n<4>def\n"},
		{"<6>abc", "<x>def\n", "<6>abc<x>def\n"},
	};
	for (auto &c : cases) {
		reset();
		printk("%s", c.first);
		printk("%s", c.second);
		EXPECT_EQ(log_contents(), c.expect) << c.first << " + " << c.second;
	}
}

TEST_F(Log, MessagesAreCutAtTheFormattingBuffer)
{
	std::string big(2000, 'x');
	EXPECT_EQ(printk("<6>%s", big.c_str()), 3 + 1023 - 3);
	EXPECT_EQ(log_contents(), "<6>" + std::string(1020, 'x'));
}

TEST_F(Log, TextWrapsAroundTheBufferEndAndIndicesRunFree)
{
	console *con = make_console("ttyW", CON_PRINTBUFFER, true);
	register_console(con);
	g_out.clear();

	const unsigned starts[] = {__LOG_BUF_LEN - 5, 0xfffffffau, 7 * __LOG_BUF_LEN};
	for (unsigned start : starts) {
		log_start = con_start = log_end = start;
		logged_chars = 0;
		g_out.clear();
		printk("<6>hello world\n");
		EXPECT_EQ(log_end - start, 15u);
		EXPECT_EQ(log_contents(), "<6>hello world\n") << start;
		EXPECT_EQ(g_out[con], "hello world\n") << start;
		EXPECT_EQ(con_start, log_end);
	}
	// Positions: the first five characters sit at the end of the buffer.
	log_start = con_start = log_end = __LOG_BUF_LEN - 5;
	printk("<6>hello world\n");
	EXPECT_EQ(std::string(__log_buf + __LOG_BUF_LEN - 5, 5), "<6>he");
	EXPECT_EQ(std::string(__log_buf, 10), "llo world\n");
}

TEST_F(Log, WriterOvertakesReadersAndConsolesAndKeepsTheInvariants)
{
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	g_out.clear();

	// While somebody else holds the consoles, con_start is overtaken
	// like log_start.
	acquire_console_mutex();
	std::string line(99, 'a');
	for (int i = 0; i < 2000; i++)
		printk("<5>%s\n", line.c_str());
	unsigned end = log_end;
	EXPECT_EQ(log_end - log_start, (unsigned)log_buf_len);
	EXPECT_EQ(log_end - con_start, (unsigned)log_buf_len);
	EXPECT_EQ(logged_chars, (unsigned)log_buf_len);
	EXPECT_EQ(do_syslog(9, nullptr, 0), log_buf_len);
	EXPECT_EQ(g_out[con], "");

	// The holder writes the newest buffer's worth, starting mid-line.
	release_console_mutex();
	EXPECT_EQ(con_start, end);
	const std::string &out = g_out[con];
	EXPECT_LT(out.size(), (size_t)log_buf_len);
	EXPECT_EQ(out.find('<'), std::string::npos);
	EXPECT_EQ(out.substr(out.size() - 101), "\n" + line + "\n");
	// 206000 - 131072 = 74928 = 727 lines and 47 characters of the next.
	EXPECT_EQ(out.find('\n'), 102u - 47);
}

TEST_F(Log, TimeStampsFollowThePrefixOfEveryLine)
{
	printk_time = true;
	g_clock_ns = 12345678901ULL;
	int n = printk("<6>a\nb\n");
	EXPECT_EQ(log_contents(), "<6>[   12.345678] a\n<6>[   12.345678] b\n");
	EXPECT_EQ(n, (int)log_contents().size());
}

TEST_F(Log, RecursionLosesTheMessageAndIsReportedWithTheNext)
{
	printk_cpu = 0;	// as if this processor held the log lock in vprintk
	EXPECT_EQ(printk("<6>lost\n"), 0);
	EXPECT_EQ(log_contents(), "");
	printk_cpu = UINT_MAX;
	printk("<6>next\n");
	EXPECT_EQ(log_contents(), "<2>BUG: recent printk recursion!\n<6>next\n");

	// During an oops the locks are forced free and the text gets out.
	reset();
	oops_in_progress = 1;
	printk_cpu = 0;
	printk("<0>oops\n");
	EXPECT_EQ(log_contents(), "<0>oops\n");
	EXPECT_EQ(printk_cpu, UINT_MAX);
}

// An oops re-entering printk on the processor that holds the log lock
// forces the locks free at most once in 30 s; sooner, the message is lost
// and reported with the next, instead of waiting on its own hold.
using LogDeathTest = Log;
TEST_F(LogDeathTest, OopsForcesTheLocksFreeAtMostOnceIn30Seconds)
{
	oops_in_progress = 1;
	jiffies = 10000000;	/* far from the other tests' forced frees */
	spin_lock(&logbuf_lock);
	printk_cpu = 0;
	printk("<0>first\n");
	EXPECT_EQ(log_contents(), "<0>first\n");

	jiffies = jiffies + 29 * HZ;
	EXPECT_EXIT(
		{
			alarm(10);	/* the old way spun here for good */
			spin_lock(&logbuf_lock);
			printk_cpu = 0;
			int lost = printk("<0>second\n");
			printk_cpu = UINT_MAX;
			spin_unlock(&logbuf_lock);
			printk("<0>third\n");
			bool ok = lost == 0 &&
				  log_contents() == "<0>first\n<2>BUG: recent printk recursion!\n<0>third\n";
			_exit(ok ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");

	jiffies = jiffies + 2 * HZ;
	spin_lock(&logbuf_lock);
	printk_cpu = 0;
	printk("<0>again\n");
	EXPECT_EQ(log_contents(), "<0>first\n<0>again\n");
	EXPECT_EQ(printk_cpu, UINT_MAX);
}

// A processor stopped by a panic may hold the log lock or the console
// mutex: the panic frees both and gets the text out.
TEST_F(Log, BreakingTheLocksWritesWhatAStoppedHolderKept)
{
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	g_out.clear();

	acquire_console_mutex();	/* by a processor that is then stopped */
	printk("<0>Kernel panic - not syncing: x\n");
	EXPECT_EQ(g_out[con], "");
	spin_lock(&logbuf_lock);
	printk_break_locks();
	EXPECT_EQ(g_out[con], "Kernel panic - not syncing: x\n");
	printk("<0>Rebooting\n");
	EXPECT_EQ(g_out[con], "Kernel panic - not syncing: x\nRebooting\n");
	EXPECT_FALSE(is_console_locked());
}

// printk may run under a run-queue lock (interrupts disabled): a waiter
// on the console mutex is then woken at the next tick, not from printk.
TEST_F(Log, ConsoleWaiterIsWokenAtTheTickWhenPrintkRanWithInterruptsOff)
{
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	task_struct waiter_task{};
	mutex_waiter w{};
	w.task = &waiter_task;
	list_add_tail(&w.list, &console_mutex.wait_list);

	struct {
		bool irqs_off;
		size_t woken_by_printk;
	} cases[] = {{true, 0}, {false, 1}};
	for (auto &c : cases) {
		g_woken.clear();
		g_out.clear();
		if (c.irqs_off)
			local_irq_disable();
		printk("<6>line\n");
		local_irq_enable();
		EXPECT_EQ(g_out[con], "line\n") << c.irqs_off;
		EXPECT_EQ(g_woken.size(), c.woken_by_printk) << c.irqs_off;
		EXPECT_EQ(printk_needs_cpu(0), c.irqs_off ? 1 : 0);
		printk_tick();
		EXPECT_EQ(g_woken, std::vector<task_struct *>(1, &waiter_task)) << c.irqs_off;
		EXPECT_EQ(printk_needs_cpu(0), 0);
	}
	// An offline processor has no tick of its own: asking runs it.
	g_woken.clear();
	local_irq_disable();
	printk("<6>line\n");
	local_irq_enable();
	g_online = false;
	EXPECT_EQ(printk_needs_cpu(0), 0);
	g_online = true;
	EXPECT_EQ(g_woken, std::vector<task_struct *>(1, &waiter_task));
	list_del(&w.list);
}

// A printk on another processor that finds the mutex still held just
// after the holder's last look at the log leaves its text to that holder:
// the holder looks again once it has unlocked. The holder is stopped in
// the unlock (its wait lock held here) while the text arrives.
std::atomic<int> g_writer_step;
void writer_pauses(console *c, const char *s, unsigned n)
{
	record_write(c, s, n);
	g_writer_step = 1;
	while (g_writer_step != 2)
		std::this_thread::yield();
}

TEST_F(Log, TextLoggedWhileTheHolderUnlocksIsWrittenOut)
{
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	g_out.clear();
	con->write = writer_pauses;
	g_writer_step = 0;

	std::thread holder([] {
		task_struct self{};
		t_current = &self;
		t_cpu = 1;
		printk("<6>first\n");
	});
	while (g_writer_step != 1)
		std::this_thread::yield();
	do_raw_spin_lock(&console_mutex.wait_lock);
	g_writer_step = 2;
	while (is_console_locked())
		std::this_thread::yield();
	// What a printk that failed the trylock leaves behind.
	spin_lock(&logbuf_lock);
	for (const char *p = "<6>late\n"; *p; p++)
		__log_buf[log_end++ & (__LOG_BUF_LEN - 1)] = *p;
	spin_unlock(&logbuf_lock);
	con->write = record_write;
	do_raw_spin_unlock(&console_mutex.wait_lock);
	holder.join();

	EXPECT_EQ(g_out[con], "first\nlate\n");
	EXPECT_EQ(con_start, log_end);
}

// ---- consoles ----

TEST_F(Log, ConsolesGetLinesBelowTheConsoleLevelWithoutPrefixes)
{
	struct {
		int level, console_level, ignore;
		bool written;
	} cases[] = {
		{6, 7, 0, true}, {7, 7, 0, false}, {7, 7, 1, true},
		{0, 1, 0, true}, {1, 1, 0, false}, {4, 5, 0, true},
	};
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	for (auto &c : cases) {
		g_out.clear();
		console_loglevel = c.console_level;
		ignore_loglevel = c.ignore;
		unsigned before = log_end;
		printk("<%d>message\n", c.level);
		EXPECT_EQ(g_out[con], c.written ? "message\n" : "")
			<< c.level << " at " << c.console_level << " ignore " << c.ignore;
		EXPECT_EQ(log_end - before, 11u);
	}
	// Unprefixed text takes the default level (4).
	g_out.clear();
	console_loglevel = 4;
	printk("x\n");
	EXPECT_EQ(g_out[con], "");
}

TEST_F(Log, CriticalConsoleGetsEverythingDuringAnOopsOrStackDump)
{
	console *cri = make_console("cri", 0, false, 0);
	cri_msg_con_driver = cri;

	printk("<7>quiet\n");
	EXPECT_EQ(g_out[cri], "");
	oops_in_progress = 1;
	printk("<7>debug line\n");
	EXPECT_EQ(g_out[cri], "debug line\n");
	oops_in_progress = 0;
	dump_stack_in_progress = 1;
	printk("<2>trace\n");
	EXPECT_EQ(g_out[cri], "debug line\ntrace\n");

	// With an ordinary console both get the lines the filter passes; the
	// critical console also gets the ones it blocks.
	dump_stack_in_progress = 0;
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	g_out.clear();
	oops_in_progress = 1;
	printk("<3>seen by both\n");
	printk("<7>only critical\n");
	EXPECT_EQ(g_out[con], "seen by both\n");
	EXPECT_EQ(g_out[cri], "seen by both\nonly critical\n");

	// A console on the critical console's own line (same name and index)
	// already carries what it passes: the line gets it once.
	unregister_console(con);
	console *line = make_console("cri", 0, true, 0);
	register_console(line);
	g_out.clear();
	printk("<3>once\n");
	printk("<7>blocked\n");
	EXPECT_EQ(g_out[line], "once\n");
	EXPECT_EQ(g_out[cri], "blocked\n");
}

TEST_F(Log, OfflineProcessorLeavesTextForLater)
{
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	g_out.clear();

	g_online = false;
	printk("<6>early\n");
	EXPECT_EQ(g_out[con], "");
	EXPECT_NE(con_start, log_end);
	EXPECT_FALSE(is_console_locked());

	g_online = true;
	printk("<6>late\n");
	EXPECT_EQ(g_out[con], "early\nlate\n");

	// A console that copes with offline processors gets text from them.
	add_preferred_console((char *)"ttyA", 0, nullptr);
	console *any = make_console("ttyA", CON_ANYTIME, false);
	register_console(any);
	ASSERT_EQ(console_drivers, any);
	ASSERT_EQ(any->next, con);
	g_out.clear();
	g_online = false;
	printk("<6>offline\n");
	EXPECT_EQ(g_out[any], "offline\n");
	EXPECT_EQ(g_out[con], "");

	// During an oops the critical console is written from there too.
	unregister_console(any);
	console *cri = make_console("cri", 0, false);
	cri_msg_con_driver = cri;
	oops_in_progress = 1;
	g_out.clear();
	printk("<6>oops line\n");
	EXPECT_EQ(g_out[cri], "oops line\n");
	EXPECT_EQ(g_out[con], "");
}

TEST_F(Log, StoppedAndSuspendedConsolesWriteNothingUntilStartedOrResumed)
{
	console *con = make_console("ttyF", 0, true);
	register_console(con);
	g_out.clear();

	console_stop(con);
	printk("<6>while stopped\n");
	console_start(con);
	printk("<6>started\n");
	EXPECT_EQ(g_out[con], "started\n");

	g_out.clear();
	suspend_console();
	printk("<6>while suspended\n");
	EXPECT_EQ(try_acquire_console_mutex(), -1);
	EXPECT_EQ(g_out[con], "Suspending console(s) (use no_console_suspend to debug)\n");
	resume_console();
	EXPECT_EQ(g_out[con], "Suspending console(s) (use no_console_suspend to debug)\nwhile suspended\n");

	g_out.clear();
	console_suspend_enabled = 0;
	suspend_console();
	printk("<6>not suspended\n");
	EXPECT_EQ(g_out[con], "not suspended\n");
}

int g_unblanks;
void count_unblank() { g_unblanks++; }

// During an oops unblanking only tries the mutex: its holder may be dead.
TEST_F(Log, UnblankReachesEnabledConsolesAndOnlyTriesDuringAnOops)
{
	console *on = make_console("ttyF", 0, true);
	register_console(on);
	add_preferred_console((char *)"ttyB", 0, nullptr);
	console *off = make_console("ttyB", 0, false);
	register_console(off);
	on->unblank = off->unblank = count_unblank;
	console_stop(off);

	g_unblanks = 0;
	console_unblank();
	EXPECT_EQ(g_unblanks, 1);
	EXPECT_FALSE(is_console_locked());

	// Suspended consoles make the try fail as a held mutex does.
	suspend_console();
	oops_in_progress = 1;
	console_unblank();
	EXPECT_EQ(g_unblanks, 1);
	oops_in_progress = 0;
	resume_console();
}

TEST_F(Log, WithoutConsoleOptionTheFirstConsoleWithADeviceIsPreferred)
{
	console *plain = make_console("lp", 0, false);
	console *tty = make_console("tty", 0, true);
	console *late = make_console("ttyS", 0, true);

	register_console(plain);	// enabled, but cannot back /dev/console
	EXPECT_EQ(console_drivers, plain);
	EXPECT_EQ(plain->index, 0);
	EXPECT_FALSE(plain->flags & CON_CONSDEV);

	register_console(tty);
	EXPECT_EQ(console_drivers, tty);
	EXPECT_EQ(tty->next, plain);
	EXPECT_TRUE(tty->flags & CON_CONSDEV);

	register_console(late);	// nobody asked for it
	EXPECT_FALSE(late->flags & CON_ENABLED);
	EXPECT_EQ(plain->next, nullptr);

	int index = -1;
	EXPECT_EQ(console_device(&index), (tty_driver *)tty);
	EXPECT_EQ(index, 0);

	EXPECT_EQ(unregister_console(tty), 0);
	EXPECT_EQ(console_drivers, plain);
	EXPECT_TRUE(plain->flags & CON_CONSDEV);
	EXPECT_EQ(unregister_console(late), 1);
}

TEST_F(Log, ConsoleOptionsChooseEnablePreferAndConfigure)
{
	EXPECT_EQ(add_preferred_console((char *)"ttyX", 0, nullptr), 0);
	EXPECT_EQ(add_preferred_console((char *)"ttyY", 1, (char *)"9600n8"), 0);
	EXPECT_EQ(selected_console, 1);

	console *x = make_console("ttyX", 0, true);
	console *y = make_console("ttyY", 0, true);
	console *y0 = make_console("ttyY", 0, true, 0);
	console *z = make_console("ttyZ", 0, true);

	register_console(x);
	EXPECT_TRUE(x->flags & CON_ENABLED);
	EXPECT_FALSE(x->flags & CON_CONSDEV);
	EXPECT_EQ(console_drivers, x);

	register_console(y0);	// index 0 was not asked for
	EXPECT_FALSE(y0->flags & CON_ENABLED);

	register_console(y);
	EXPECT_EQ(y->index, 1);
	EXPECT_TRUE(y->flags & CON_CONSDEV);
	EXPECT_EQ(console_drivers, y);
	EXPECT_EQ(y->next, x);
	EXPECT_EQ(preferred_console, 1);

	register_console(z);
	EXPECT_FALSE(z->flags & CON_ENABLED);

	std::vector<std::string> want = {"(none)", "9600n8"};
	EXPECT_EQ(g_setup_options, want);

	// A console whose set-up refuses the options stays out.
	console *w = make_console("ttyW", 0, true);
	add_preferred_console((char *)"ttyW", 0, nullptr);
	g_setup_result = -5;
	register_console(w);
	EXPECT_FALSE(w->flags & CON_ENABLED);
}

TEST_F(Log, NewConsolesReplayTheLogUnlessTheyReplaceABootConsole)
{
	printk("<6>before any console\n");

	console *boot = make_console("early", CON_BOOT | CON_PRINTBUFFER, false);
	register_console(boot);
	EXPECT_EQ(g_out[boot], "before any console\nbootconsole [early0] enabled\n");

	console *real = make_console("ttyS", CON_PRINTBUFFER, true);
	register_console(real);
	EXPECT_EQ(console_drivers, real);
	EXPECT_EQ(real->next, nullptr);
	EXPECT_FALSE(real->flags & CON_PRINTBUFFER);
	EXPECT_EQ(g_out[real], "console [ttyS0] enabled, bootconsole disabled\n");
	EXPECT_EQ(g_out[boot], "before any console\nbootconsole [early0] enabled\n"
			       "console [ttyS0] enabled, bootconsole disabled\n");

	console *late_boot = make_console("early", CON_BOOT, false, 1);
	register_console(late_boot);
	EXPECT_EQ(real->next, nullptr);
	EXPECT_NE(log_contents().find("<6>Too late to register bootconsole early1\n"), std::string::npos);

	// A console named last on the command line becomes the preferred one;
	// with replay it gets the whole unread log.
	add_preferred_console((char *)"lp", 0, nullptr);
	console *lp = make_console("lp", CON_PRINTBUFFER, false);
	register_console(lp);
	EXPECT_EQ(console_drivers, lp);
	EXPECT_EQ(lp->next, real);
	EXPECT_TRUE(lp->flags & CON_CONSDEV);
	EXPECT_FALSE(real->flags & CON_CONSDEV);
	EXPECT_EQ(g_out[lp].rfind("before any console\n", 0), 0u);
	EXPECT_NE(g_out[lp].find("console [lp0] enabled\n"), std::string::npos);
}

// ---- boot options ----

TEST_F(Log, ConsoleOptionNamesIndicesAndOptions)
{
	struct {
		const char *value, *name;
		int index;
		const char *options;
	} cases[] = {
		{"0", "ttyS", 0, nullptr},
		{"ttyS1,115200n8", "ttyS", 1, "115200n8"},
		{"tty0", "tty", 0, nullptr},
		{"ttyUSB10,9600", "ttyUSB", 10, "9600"},
		{"lp", "lp", 0, nullptr},
		{"3,38400", "ttyS", 3, "38400"},
	};
	for (auto &c : cases) {
		reset();
		EXPECT_EQ(run_setup("console=", c.value), 1);
		EXPECT_EQ(console_set_on_cmdline, 1);
		EXPECT_EQ(selected_console, 0);
		EXPECT_STREQ(console_cmdline[0].name, c.name) << c.value;
		EXPECT_EQ(console_cmdline[0].index, c.index) << c.value;
		if (c.options) {
			EXPECT_STREQ(console_cmdline[0].options, c.options) << c.value;
		} else {
			EXPECT_EQ(console_cmdline[0].options, nullptr) << c.value;
		}
	}
}

TEST_F(Log, ConsoleOptionHasEightSlotsAndReselectsKnownOnes)
{
	for (int i = 0; i < 8; i++)
		run_setup("console=", ("ttyS" + std::to_string(i)).c_str());
	EXPECT_EQ(selected_console, 7);
	run_setup("console=", "ttyS8");
	EXPECT_EQ(selected_console, 7);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(console_cmdline[i].index, i);
	EXPECT_EQ(add_preferred_console((char *)"tty", 0, nullptr), -E2BIG);
	run_setup("console=", "ttyS2");
	EXPECT_EQ(selected_console, 2);

	EXPECT_EQ(update_console_cmdline((char *)"ttyS", 5, (char *)"ttyUSBlong", 1, (char *)"o"), 5);
	EXPECT_STREQ(console_cmdline[5].name, "ttyUSBl");
	EXPECT_EQ(console_cmdline[5].index, 1);
	EXPECT_STREQ(console_cmdline[5].options, "o");
	EXPECT_EQ(update_console_cmdline((char *)"ttyS", 9, (char *)"x", 0, nullptr), -1);
}

TEST_F(Log, LogBufLenGrowsToAPowerOfTwoAndKeepsTheText)
{
	printk("<6>kept text\n");

	EXPECT_EQ(run_setup("log_buf_len=", "100k"), 1);
	EXPECT_EQ(log_buf, __log_buf);
	EXPECT_EQ(log_buf_len, 131072);

	EXPECT_EQ(run_setup("log_buf_len=", "1M"), 1);
	EXPECT_EQ(log_buf_len, 1048576);
	EXPECT_NE(log_buf, __log_buf);
	EXPECT_EQ(g_bootmem_align, 64u);
	EXPECT_EQ(log_start, 0u);
	EXPECT_EQ(std::string(log_buf, log_end), "<6>kept text\n<5>log_buf_len: 1048576\n");

	// A second, larger buffer takes the text from the one in use, from
	// where the reader (further behind than the consoles) stands.
	log_start = 6;
	EXPECT_EQ(run_setup("log_buf_len=", "3000000"), 1);
	EXPECT_EQ(log_buf_len, 4194304);
	EXPECT_EQ(log_start, 0u);
	EXPECT_EQ(std::string(log_buf, log_end),
		  "t text\n<5>log_buf_len: 1048576\n<5>log_buf_len: 4194304\n");

	char *before = log_buf;
	g_bootmem_fails = true;
	EXPECT_EQ(run_setup("log_buf_len=", "8M"), 1);
	EXPECT_EQ(log_buf, before);
	EXPECT_EQ(log_buf_len, 4194304);
	EXPECT_NE(log_contents().find("<4>log_buf_len: allocation failed\n"), std::string::npos);

	g_bootmem_fails = false;
	run_setup("log_buf_len=", "16G");
	EXPECT_EQ(log_buf_len, 4194304);

	// Consoles further behind than the reader keep their text too.
	std::string unwritten(log_buf + 2, log_end - 2);
	unsigned read_to = log_end - 2;
	con_start = 2;
	log_start = log_end;
	EXPECT_EQ(run_setup("log_buf_len=", "8M"), 1);
	EXPECT_EQ(log_buf_len, 8388608);
	EXPECT_EQ(log_start, read_to);
	EXPECT_EQ(std::string(log_buf, unwritten.size()), unwritten);
}

TEST_F(Log, BootDelayIsBoundedAndScaledFromLoopsPerJiffy)
{
	struct {
		unsigned long lpj;
		const char *value;
		int delay;
		unsigned long long loops;
	} cases[] = {
		{0, "500", 500, 1000000},
		{123456, "10000", 10000, 123000},
		{0, "10001", 0, 1000000},
		{0, "-3", 0, 1000000},
	};
	for (auto &c : cases) {
		preset_lpj = c.lpj;
		run_setup("boot_delay=", c.value);
		EXPECT_EQ(boot_delay, c.delay) << c.value;
		EXPECT_EQ(loops_per_msec, c.loops) << c.value;
	}
	preset_lpj = 0;
	boot_delay = 0;
}

TEST_F(Log, IgnoreLoglevelIsAnEarlyOption)
{
	const setup_option *p = host_setup_option("ignore_loglevel");
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(p->early);
	EXPECT_EQ(p->setup_func(keep("")), 0);
	EXPECT_EQ(ignore_loglevel, 1);
	EXPECT_EQ(log_contents(), "<6>debug: ignoring loglevel setting.\n");

	run_setup("no_console_suspend", "");
	EXPECT_EQ(console_suspend_enabled, 0);
}

// ---- syslog ----

TEST_F(Log, SyslogReadConsumesAndCountsUnread)
{
	printk("<6>abcdef\n");
	EXPECT_EQ(do_syslog(9, nullptr, 0), 10);
	char buf[32] = {};
	EXPECT_EQ(do_syslog(2, buf, 4), 4);
	EXPECT_EQ(std::string(buf), "<6>a");
	EXPECT_EQ(do_syslog(9, nullptr, 0), 6);
	EXPECT_EQ(do_syslog(2, buf, sizeof(buf)), 6);
	EXPECT_EQ(std::string(buf, 6), "bcdef\n");
	EXPECT_EQ(do_syslog(9, nullptr, 0), 0);
	EXPECT_EQ(logged_chars, 10u);	// a consuming read does not clear
}

TEST_F(Log, SyslogReadTailReturnsTheNewestLast)
{
	printk("<6>0123456789\n");
	char buf[64];

	std::memset(buf, '.', sizeof(buf));
	EXPECT_EQ(do_syslog(3, buf, 5), 5);
	EXPECT_EQ(std::string(buf, 6), "6789\n.");

	std::memset(buf, '.', sizeof(buf));
	EXPECT_EQ(do_syslog(3, buf, sizeof(buf)), 14);
	EXPECT_EQ(std::string(buf, 15), "<6>0123456789\n.");
	EXPECT_EQ(do_syslog(9, nullptr, 0), 14);	// not consumed

	EXPECT_EQ(do_syslog(4, buf, sizeof(buf)), 14);
	EXPECT_EQ(logged_chars, 0u);
	EXPECT_EQ(do_syslog(3, buf, sizeof(buf)), 0);

	printk("<6>x\n");
	EXPECT_EQ(do_syslog(5, nullptr, 0), 0);
	EXPECT_EQ(do_syslog(3, buf, sizeof(buf)), 0);
}

TEST_F(Log, SyslogReadTailShiftsWhatItGotWhenTheWriterOvertakes)
{
	printk("<6>ABCDEFGHIJ\n");
	// After the third character is stored, a flood overwrites the rest.
	g_store_hook = [](int call) {
		if (call == 3) {
			std::string line(1000, 'z');
			for (int i = 0; i < 140; i++)
				printk("<7>%s\n", line.c_str());
		}
	};
	char buf[16];
	std::memset(buf, '.', sizeof(buf));
	EXPECT_EQ(do_syslog(3, buf, 10), 3);
	EXPECT_EQ(std::string(buf, 3), "IJ\n");
}

TEST_F(Log, SyslogErrors)
{
	char buf[8];
	printk("<6>text\n");
	for (int type : {2, 3, 4}) {
		EXPECT_EQ(do_syslog(type, nullptr, 4), -EINVAL) << type;
		EXPECT_EQ(do_syslog(type, buf, -1), -EINVAL) << type;
		EXPECT_EQ(do_syslog(type, buf, 0), 0) << type;
		g_bad_range = buf;
		EXPECT_EQ(do_syslog(type, buf, 4), -EFAULT) << type;
		g_bad_range = nullptr;
	}
	g_fault_at = &buf[2];
	EXPECT_EQ(do_syslog(3, buf, 8), -EFAULT);
	EXPECT_EQ(do_syslog(2, buf, 8), -EFAULT);
	g_fault_at = nullptr;

	EXPECT_EQ(do_syslog(11, buf, 1), -EINVAL);
	EXPECT_EQ(do_syslog(-1, buf, 1), -EINVAL);
	g_security_error = -EPERM;
	EXPECT_EQ(do_syslog(10, nullptr, 0), -EPERM);
	EXPECT_EQ(sys_syslog(9, nullptr, 0), -EPERM);
	g_security_error = 0;
	EXPECT_EQ(do_syslog(0, nullptr, 0), 0);
	EXPECT_EQ(do_syslog(1, nullptr, 0), 0);
	EXPECT_EQ(do_syslog(10, nullptr, 0), 131072);
}

TEST_F(Log, SyslogConsoleLevels)
{
	EXPECT_EQ(do_syslog(8, nullptr, 0), -EINVAL);
	EXPECT_EQ(do_syslog(8, nullptr, 9), -EINVAL);
	EXPECT_EQ(console_loglevel, 7);

	EXPECT_EQ(do_syslog(8, nullptr, 3), 0);
	EXPECT_EQ(console_loglevel, 3);
	minimum_console_loglevel = 2;
	EXPECT_EQ(do_syslog(8, nullptr, 1), 0);
	EXPECT_EQ(console_loglevel, 2);

	console_loglevel = 6;
	EXPECT_EQ(do_syslog(6, nullptr, 0), 0);
	EXPECT_EQ(console_loglevel, 2);
	EXPECT_EQ(do_syslog(6, nullptr, 0), 0);	// the first saved level stays
	EXPECT_EQ(do_syslog(7, nullptr, 0), 0);
	EXPECT_EQ(console_loglevel, 6);
	EXPECT_EQ(do_syslog(7, nullptr, 0), 0);	// nothing saved: no change
	EXPECT_EQ(console_loglevel, 6);

	EXPECT_EQ(do_syslog(6, nullptr, 0), 0);
	EXPECT_EQ(do_syslog(8, nullptr, 5), 0);	// forgets the saved level
	EXPECT_EQ(do_syslog(7, nullptr, 0), 0);
	EXPECT_EQ(console_loglevel, 5);
}

// Two callers turning the consoles off at once: turning them on again
// brings back the level from before, not the lowered one.
TEST_F(Log, ConsolesOffTwiceAtOnceStillRestoresTheLevel)
{
	constexpr int rounds = 100000;
	std::atomic<int> go{0}, done{0};
	int wrong = 0;
	std::thread other([&] {
		t_cpu = 1;
		for (int r = 1; r <= rounds; r++) {
			while (go.load() < r) {
			}
			(void)do_syslog(6, nullptr, 0);
			done++;
		}
	});
	for (int r = 1; r <= rounds; r++) {
		console_loglevel = 7;
		saved_console_loglevel = -1;
		go = r;
		(void)do_syslog(6, nullptr, 0);
		while (done.load() < r) {
		}
		(void)do_syslog(7, nullptr, 0);
		wrong += console_loglevel != 7;
	}
	other.join();
	EXPECT_EQ(wrong, 0) << "rounds that left the consoles at the lowered level";
}

// ---- rate limits ----

TEST_F(Log, RatelimitAllowsABurstPerWindowAndReportsTheSuppressed)
{
	DEFINE_RATELIMIT_STATE(rs, 5000, 10);
	jiffies = 1000;
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(__ratelimit(&rs), 1) << i;
	EXPECT_EQ(__ratelimit(&rs), 0);
	EXPECT_EQ(__ratelimit(&rs), 0);
	jiffies = 6000;
	EXPECT_EQ(__ratelimit(&rs), 0);	// the window is still open
	jiffies = 6001;
	EXPECT_EQ(__ratelimit(&rs), 1);
	EXPECT_EQ(log_contents(), "<7>__ratelimit: 3 callbacks suppressed\n");

	DEFINE_RATELIMIT_STATE(none, 5000, 0);
	EXPECT_EQ(__ratelimit(&none), 0);
	DEFINE_RATELIMIT_STATE(unlimited, 0, 0);
	EXPECT_EQ(__ratelimit(&unlimited), 1);

	EXPECT_EQ(printk_ratelimit_state.interval, 5000);
	EXPECT_EQ(printk_ratelimit_state.burst, 10);
	EXPECT_EQ(printk_ratelimit(), 1);
}

TEST_F(Log, TimedRatelimitOpensAWindowPerCaller)
{
	unsigned long last = 0;
	jiffies = 100;
	EXPECT_TRUE(printk_timed_ratelimit(&last, 50));
	EXPECT_EQ(last, 100u);
	jiffies = 150;
	EXPECT_FALSE(printk_timed_ratelimit(&last, 50));
	jiffies = 151;
	EXPECT_TRUE(printk_timed_ratelimit(&last, 50));
	EXPECT_EQ(last, 151u);
	jiffies = 120;	// before the stored time: outside the window
	EXPECT_TRUE(printk_timed_ratelimit(&last, 50));
}

} // namespace
