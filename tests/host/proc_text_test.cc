// The byte-exact texts of /proc status files from fixed values.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include "fs/proc/proc_text.h"
#include "vorix/seq_file.h"

// A sequence file that keeps everything written to it.
extern "C" int seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	size_t room = m->size - m->count;
	// vsnprintf returns the length it wanted to write, without the terminator, so a result equal
	// to room already means truncation. The count then jumps to size, and every later call finds
	// no room and leaves it there.
	int n = vsnprintf(m->buf + m->count, room, fmt, ap);
	va_end(ap);
	if (n >= 0 && (size_t)n < room)
		m->count += (size_t)n;
	else
		m->count = m->size;
	return 0;
}
extern "C" int seq_puts(seq_file *m, const char *s) { return seq_printf(m, "%s", s); }
extern "C" int seq_putc(seq_file *m, char c) { return seq_printf(m, "%c", c); }

namespace {
// m.buf points into the object itself, so a copy would still refer to the source's buffer.
struct text_file {
	char buf[8192];
	seq_file m{};
	text_file()
	{
		m.buf = buf;
		m.size = sizeof(buf);
	}
	std::string str() const { return std::string(buf, m.count); }
};
} // namespace

TEST(ProcText, TaskStateLetters)
{
	// With 2 and 4 both set, the text of the higher bit is expected.
	struct {
		unsigned long state;
		const char *text;
	} cases[] = {
		{0, "R (running)"},	 {1, "M (running-mutex)"}, {2, "S (sleeping)"}, {4, "D (disk sleep)"},
		{8, "T (stopped)"},	 {16, "t (tracing stop)"},  {32, "Z (zombie)"},  {64, "X (dead)"},
		{2 | 4, "D (disk sleep)"}, {1UL << 20, "W (waking)"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(task_state_text(c.state), c.text) << c.state;
}

TEST(ProcText, StatLineHasAll44FieldsInOrder)
{
	// Value initialization zeroes whatever is not assigned below.
	task_stat_values v{};
	v.pid = 42;
	// The newline must come out unescaped inside the parentheses.
	v.comm = "sh\nx";
	v.state = 'S';
	v.ppid = 1;
	v.pgrp = 42;
	v.session = 42;
	// Printed in decimal: 0x8801 is 34817, and the flags 0x400100 are 4194560.
	v.tty_nr = 0x8801;
	v.tpgid = -1;
	v.flags = 0x400100;
	v.min_flt = 11;
	v.cmin_flt = 12;
	v.maj_flt = 13;
	v.cmaj_flt = 14;
	v.utime = 15;
	v.stime = 16;
	v.cutime = 17;
	v.cstime = 18;
	v.priority = 20;
	v.nice = 0;
	v.num_threads = 1;
	v.start_time = 123;
	v.vsize = 4096000;
	v.rss = 77;
	v.rsslim = ~0UL;
	v.start_code = 0x400000;
	v.end_code = 0x401000;
	v.start_stack = 0x7fff0000;
	v.esp = 5;
	v.eip = 6;
	v.signal = 0xffffffffUL;	/* shown as the low 31 bits */
	v.blocked = 2;
	v.sigignore = 3;
	// Bit 31 falls outside the 31 bits shown, so this prints as 1.
	v.sigcatch = 0x80000001UL;
	v.wchan = ~0UL;
	v.exit_signal = 17;
	v.processor = 0;
	v.rt_priority = 0;
	v.policy = 0;
	v.gtime = 7;
	v.cgtime = 8;
	text_file f;
	proc_task_stat_text(&f.m, &v);
	EXPECT_EQ(f.str(), "42 (sh\nx) S 1 42 42 34817 -1 4194560 11 12 13 14 15 16 17 18 20 0 1 0 123 4096000 77 "
			   "18446744073709551615 4194304 4198400 2147418112 5 6 2147483647 2 3 1 "
			   "18446744073709551615 0 0 17 0 0 0 0 7 8\n");
	// 44 fields are separated by 43 blanks.
	int fields = 0;
	for (char c : f.str())
		fields += c == ' ';
	EXPECT_EQ(fields, 43);	/* the command name has no blank */
}

TEST(ProcText, StatmAndSignalAndCapabilitySets)
{
	// All four renderers append to one file, so the comparison also covers their line ends. The
	// fifth and seventh statm fields are zeros that match no argument.
	text_file f;
	proc_statm_text(&f.m, 100, 20, 5, 3, 50);
	render_sigset_text(&f.m, "SigBlk:\t", 1ULL << 1);	  /* SIGINT */
	render_sigset_text(&f.m, "SigIgn:\t", 1ULL << 63);	  /* signal 64 */
	// 33 set bits spill into the upper half and show that all 64 bits are printed.
	render_cap_text(&f.m, "CapEff:\t", 0x1ffffffffULL);
	EXPECT_EQ(f.str(), "100 20 5 3 0 50 0\n"
			   "SigBlk:\t0000000000000002\n"
			   "SigIgn:\t8000000000000000\n"
			   "CapEff:\t00000001ffffffff\n");
}

TEST(ProcText, MeminfoLinesAndClamps)
{
	meminfo_values v{};
	// Counts are in 4 KB pages: 32768 * 4 = 131072 kB.
	v.totalram = 32768;
	v.freeram = 1000;
	v.cached = 250;
	// Active and Inactive are sums over both kinds: (1 + 2) * 4 = 12 kB and (3 + 4) * 4 = 28 kB.
	v.active_anon = 1;
	v.active_file = 2;
	v.inactive_anon = 3;
	v.inactive_file = 4;
	v.slab_reclaimable = 10;
	v.slab_unreclaimable = 20;
	// Stacks are counted in units of 8 kB, so 3 give 24 kB.
	v.kernel_stacks = 3;
	v.commit_limit = 16384;
	// The expected line reads 4 kB, one page, and not zero.
	v.committed = -5;	/* a per-processor counter may read negative */
	// The vmalloc values are in bytes: 2^45 - 1 shifted right by 10 is 34359738367 kB.
	v.vmalloc_total = 0x1fffffffffffUL;
	v.vmalloc_used = 0;
	v.vmalloc_chunk = 0x1fffffffffffUL;
	text_file f;
	proc_meminfo_text(&f.m, &v);
	std::string s = f.str();
	// Each of the two lines is 28 characters long, which gives 56.
	EXPECT_EQ(s.substr(0, 56), "MemTotal:         131072 kB\nMemFree:            4000 kB\n");
	struct {
		const char *line;
	} lines[] = {
		{"Cached:             1000 kB\n"},	 {"Active:               12 kB\n"},
		{"Inactive:             28 kB\n"},	 {"Slab:                120 kB\n"},
		{"SReclaimable:         40 kB\n"},	 {"SUnreclaim:           80 kB\n"},
		{"KernelStack:          24 kB\n"},	 {"CommitLimit:       65536 kB\n"},
		{"Committed_AS:          4 kB\n"},	 {"VmallocTotal:   34359738367 kB\n"},
		{"VmallocUsed:           0 kB\n"},	 {"VmallocChunk:   34359738367 kB\n"},
	};
	for (auto &l : lines)
		EXPECT_NE(s.find(l.line), std::string::npos) << l.line;
	// 33 lines, VmallocChunk last.
	int n = 0;
	for (char c : s)
		n += c == '\n';
	EXPECT_EQ(n, 33);
	EXPECT_EQ(s.substr(s.size() - 31), "VmallocChunk:   34359738367 kB\n");
}

TEST(ProcText, LoadavgAndUptime)
{
	// 2048 stands for 1.00. Rounding adds 2048 / 200 = 10: 2047 becomes 2057 and prints 1.00,
	// while 20 becomes 30, or 0.0146, and prints 0.01 where plain truncation would give 0.00.
	struct {
		unsigned long a[3];
		const char *text;
	} cases[] = {
		{{0, 0, 0}, "0.00 0.00 0.00 1/20 300\n"},
		{{2048, 1024, 3072}, "1.00 0.50 1.50 1/20 300\n"},
		{{2047, 20, 21}, "1.00 0.01 0.01 1/20 300\n"},	/* rounded by 1/200 */
	};
	for (auto &c : cases) {
		text_file f;
		proc_loadavg_text(&f.m, c.a, 1, 20, 300);
		EXPECT_EQ(f.str(), c.text);
	}
	text_file f;
	// The first value is in nanoseconds and is cut, not rounded: 12.3456 seconds print as 12.34.
	proc_uptime_text(&f.m, 12345678901ULL, 10000);
	EXPECT_EQ(f.str(), "12.34 9.99\n");
}

TEST(ProcText, LimitsTable)
{
	unsigned long soft[16], hard[16];
	// All ones prints as "unlimited"; the rows changed below are stack size (3), open files (7)
	// and nice priority (13).
	for (int i = 0; i < 16; i++)
		soft[i] = hard[i] = ~0UL;
	soft[3] = 8388608;
	soft[7] = 1024;
	hard[7] = 4096;
	soft[13] = hard[13] = 0;
	char buf[4096];
	int n = proc_limits_text(buf, sizeof(buf), soft, hard);
	// The length comes from the return value, not from a terminator.
	std::string s(buf, (size_t)n);
	EXPECT_EQ(s.substr(0, s.find('\n') + 1),
		  "Limit                     Soft Limit           Hard Limit           Units     \n");
	EXPECT_NE(s.find("Max cpu time              unlimited            unlimited            seconds   \n"),
		  std::string::npos);
	EXPECT_NE(s.find("Max stack size            8388608              unlimited            bytes     \n"),
		  std::string::npos);
	EXPECT_NE(s.find("Max open files            1024                 4096                 files     \n"),
		  std::string::npos);
	// This row has no unit, and its line ends right after the padded hard limit.
	EXPECT_NE(s.find("Max nice priority         0                    0                    \n"), std::string::npos);
	EXPECT_NE(s.find("Max realtime timeout      unlimited            unlimited            us        \n"),
		  std::string::npos);
}
