// The sysctl text and binary handlers: integer vectors with bounds, unit
// conversions, strings, and how far a partly bad write gets.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "vorix/errno.h"
#include "vorix/sysctl.h"

// Each copy from "user" memory may run a hook afterwards: another thread
// of the caller changing its buffer between two reads of it.
static void (*after_user_read)(const void *from);
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	if (after_user_read)
		after_user_read(from);
	return 0;
}

namespace {
// Writes text through a handler; returns its result and the length left.
int write_text(proc_handler *h, sysctl_table *t, const std::string &text, size_t *len = nullptr)
{
	size_t l = text.size();
	loff_t pos = 0;
	int r = h(t, 1, (void *)text.data(), &l, &pos);
	if (len)
		*len = l;
	return r;
}

std::string read_text(proc_handler *h, sysctl_table *t, size_t size = 256, loff_t pos = 0)
{
	char buf[256] = {};
	size_t l = size;
	int r = h(t, 0, buf, &l, &pos);
	EXPECT_EQ(r, 0);
	return std::string(buf, l);
}
} // namespace

TEST(SysctlHandlers, IntVectorWrites)
{
	// A write stores values up to the first bad one and succeeds with the
	// bytes it consumed; only a write that stores nothing fails.
	struct {
		const char *text;
		int result;
		int a, b;	/* the variable afterwards (starts 7, 9) */
		size_t len;	/* bytes consumed by a successful write */
	} cases[] = {
		{"  12  34\n", 0, 12, 34, 9},
		{"0x10", 0, 16, 9, 4},
		{"010", 0, 8, 9, 3},
		{"-5\t6", 0, -5, 6, 4},
		{"12abc", -EINVAL, 7, 9, 0},
		{"12 34abc", 0, 12, 9, 3},	/* the leading value is kept */
		{"12 abc", 0, 12, 9, 3},
		{"12 -", 0, 12, 9, 3},
		{"5 99999999999", 0, 5, 9, 13},	/* the refused value was read, then stopped the write */
		{"", 0, 7, 9, 0},	/* nothing written, nothing to do */
		{"   \n", -EINVAL, 7, 9, 0},
		{"abc", -EINVAL, 7, 9, 0},
		{"-", -EINVAL, 7, 9, 0},
		{"99999999999", -EINVAL, 7, 9, 0},	/* does not fit an int */
		{"1 2 3", 0, 1, 2, 4},	/* no slot for the third value */
		{"000000000000000000012", 0, 1, 2, 21},	/* a number is read from 20 characters at most */
	};
	for (auto &c : cases) {
		int v[2] = {7, 9};
		sysctl_table t{.name = "v", .data = v, .maxlen = sizeof(v), .mode = 0644, .handler = proc_dointvec};
		size_t len;
		EXPECT_EQ(write_text(proc_dointvec, &t, c.text, &len), c.result) << c.text;
		EXPECT_EQ(v[0], c.a) << c.text;
		EXPECT_EQ(v[1], c.b) << c.text;
		if (!c.result) {
			EXPECT_EQ(len, c.len) << c.text;
		}
	}
}

TEST(SysctlHandlers, IntVectorReads)
{
	int v[2] = {12, -34};
	sysctl_table t{.name = "v", .data = v, .maxlen = sizeof(v), .mode = 0644};
	EXPECT_EQ(read_text(proc_dointvec, &t), "12\t-34\n");
	EXPECT_EQ(read_text(proc_dointvec, &t, 1), "1");
	EXPECT_EQ(read_text(proc_dointvec, &t, 10, 1), "");	/* a read past position 0 ends */
	int printk[4] = {7, 4, 1, 7};
	sysctl_table p{.name = "printk", .data = printk, .maxlen = 16, .mode = 0644};
	EXPECT_EQ(read_text(proc_dointvec, &p), "7\t4\t1\t7\n");
	EXPECT_EQ(write_text(proc_dointvec, &p, "3"), 0);
	EXPECT_EQ(read_text(proc_dointvec, &p), "3\t4\t1\t7\n");
}

TEST(SysctlHandlers, MinMaxRefusesOutOfBoundsAndKeepsValue)
{
	int zero = 0, one = 1, v = 0;
	sysctl_table t{.name = "b", .data = &v, .maxlen = 4, .mode = 0644, .extra1 = &zero, .extra2 = &one};
	EXPECT_EQ(write_text(proc_dointvec_minmax, &t, "2"), -EINVAL);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(write_text(proc_dointvec_minmax, &t, "-1"), -EINVAL);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(write_text(proc_dointvec_minmax, &t, "1\n"), 0);
	EXPECT_EQ(v, 1);
	// Only one bound.
	int min_one = 1, w = 5;
	sysctl_table u{.name = "m", .data = &w, .maxlen = 4, .mode = 0644, .extra1 = &min_one};
	EXPECT_EQ(write_text(proc_dointvec_minmax, &u, "0"), -EINVAL);
	EXPECT_EQ(write_text(proc_dointvec_minmax, &u, "2147483647"), 0);
	EXPECT_EQ(w, 2147483647);
	// In a vector, the first value out of bounds stops the write; what
	// came before it stays stored.
	struct {
		const char *text;
		int result;
		int a, b;	/* the variable afterwards (starts 0, 0) */
	} cases[] = {
		{"1 2", 0, 1, 0},
		{"2 1", -EINVAL, 0, 0},
		{"1 -1 1", 0, 1, 0},
		{"1 1", 0, 1, 1},
	};
	for (auto &c : cases) {
		int x[2] = {0, 0};
		sysctl_table m{.name = "x", .data = x, .maxlen = sizeof(x), .mode = 0644, .extra1 = &zero, .extra2 = &one};
		EXPECT_EQ(write_text(proc_dointvec_minmax, &m, c.text), c.result) << c.text;
		EXPECT_EQ(x[0], c.a) << c.text;
		EXPECT_EQ(x[1], c.b) << c.text;
	}
}

TEST(SysctlHandlers, JiffiesConversions)
{
	int j = 5000;	/* ticks of 1 ms */
	sysctl_table t{.name = "j", .data = &j, .maxlen = 4, .mode = 0644};
	EXPECT_EQ(read_text(proc_dointvec_jiffies, &t), "5\n");
	EXPECT_EQ(write_text(proc_dointvec_jiffies, &t, "7"), 0);
	EXPECT_EQ(j, 7000);
	EXPECT_EQ(write_text(proc_dointvec_jiffies, &t, "9223372036854776"), -EINVAL);	/* over LONG_MAX / HZ */
	EXPECT_EQ(write_text(proc_dointvec_jiffies, &t, "3000000"), -EINVAL);	/* overflows the int */
	EXPECT_EQ(j, 7000);
	EXPECT_EQ(read_text(proc_dointvec_userhz_jiffies, &t), "700\n");
	EXPECT_EQ(write_text(proc_dointvec_userhz_jiffies, &t, "25"), 0);
	EXPECT_EQ(j, 250);
	EXPECT_EQ(read_text(proc_dointvec_ms_jiffies, &t), "250\n");
}

TEST(SysctlHandlers, UnsignedLongVectorWithBounds)
{
	unsigned long v = 10, lo = 8192, hi = 100000;
	sysctl_table t{.name = "u", .data = &v, .maxlen = 8, .mode = 0644, .extra1 = &lo, .extra2 = &hi};
	EXPECT_EQ(write_text(proc_doulongvec_minmax, &t, "9000"), 0);
	EXPECT_EQ(read_text(proc_doulongvec_minmax, &t), "9000\n");

	// A negative or out-of-bounds value is passed over without error and
	// leaves its slot alone; junk stops the write.
	struct {
		const char *text;
		int result;
		unsigned long a, b;	/* the variable afterwards (starts 10, 1) */
		size_t len;
	} cases[] = {
		{"4096", 0, 10, 1, 4},
		{"-9000", 0, 10, 1, 5},
		{"100001 3", 0, 10, 3, 8},
		{"-1 4\n", 0, 10, 4, 5},
		{"9000 6", 0, 9000, 1, 6},
		{"9000 4x", 0, 9000, 1, 5},
		{"9000abc", -EINVAL, 10, 1, 0},
		{"", 0, 10, 1, 0},
		{" \n", -EINVAL, 10, 1, 0},
	};
	unsigned long los[2] = {8192, 0}, his[2] = {100000, 5};
	for (auto &c : cases) {
		unsigned long u[2] = {10, 1};
		sysctl_table w{.name = "u", .data = u, .maxlen = sizeof(u), .mode = 0644, .extra1 = los, .extra2 = his};
		size_t len;
		EXPECT_EQ(write_text(proc_doulongvec_minmax, &w, c.text, &len), c.result) << c.text;
		EXPECT_EQ(u[0], c.a) << c.text;
		EXPECT_EQ(u[1], c.b) << c.text;
		if (!c.result) {
			EXPECT_EQ(len, c.len) << c.text;
		}
	}

	// Every slot of a long vector takes a value.
	unsigned long many[20] = {};
	sysctl_table m{.name = "m", .data = many, .maxlen = sizeof(many), .mode = 0644};
	std::string text;
	for (int i = 1; i <= 20; i++)
		text += std::to_string(i) + " ";
	EXPECT_EQ(write_text(proc_doulongvec_minmax, &m, text), 0);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(many[i], (unsigned long)i + 1) << i;
}

TEST(SysctlHandlers, Strings)
{
	char s[8] = "abc";
	sysctl_table t{.name = "s", .data = s, .maxlen = sizeof(s), .mode = 0644};
	EXPECT_EQ(read_text(proc_dostring, &t), "abc\n");
	EXPECT_EQ(read_text(proc_dostring, &t, 10, 2), "c\n");
	EXPECT_EQ(read_text(proc_dostring, &t, 10, 9), "");
	size_t len;
	EXPECT_EQ(write_text(proc_dostring, &t, "hello\nworld", &len), 0);
	EXPECT_STREQ(s, "hello");
	EXPECT_EQ(write_text(proc_dostring, &t, "0123456789"), 0);
	EXPECT_STREQ(s, "0123456");	/* maxlen - 1 and a terminator */
}

TEST(SysctlHandlers, BinaryHandlers)
{
	int v[2] = {1, 2}, lo[2] = {0, 0}, hi[2] = {10, 10};
	sysctl_table t{.name = "v", .data = v, .maxlen = sizeof(v), .mode = 0644, .extra1 = lo, .extra2 = hi};
	int nv[2] = {3, 11};
	EXPECT_EQ(sysctl_intvec(&t, nullptr, nullptr, nv, sizeof(nv)), -EINVAL);
	EXPECT_EQ(sysctl_intvec(&t, nullptr, nullptr, nv, 6), -EINVAL);	/* not whole ints */
	nv[1] = 4;
	EXPECT_GE(sysctl_intvec(&t, nullptr, nullptr, nv, sizeof(nv)), 0);

	int j = 3000;
	sysctl_table jt{.name = "j", .data = &j, .maxlen = 4, .mode = 0644};
	int out = 0;
	size_t olen = 4;
	EXPECT_EQ(sysctl_jiffies(&jt, &out, &olen, nullptr, 0), 1);
	EXPECT_EQ(out, 3);
	size_t small = 2;
	EXPECT_EQ(sysctl_jiffies(&jt, &out, &small, nullptr, 0), -EINVAL);
	int n = 5;
	EXPECT_EQ(sysctl_jiffies(&jt, nullptr, nullptr, &n, 4), 1);
	EXPECT_EQ(j, 5000);
	// Seconds whose ticks overflow an int are refused, not stored wrapped.
	for (int big : {2147484, -2147484, 0x7fffffff}) {
		EXPECT_EQ(sysctl_jiffies(&jt, nullptr, nullptr, &big, 4), -EINVAL) << big;
		EXPECT_EQ(j, 5000) << big;
	}
	n = 2147483;
	EXPECT_EQ(sysctl_jiffies(&jt, nullptr, nullptr, &n, 4), 1);
	EXPECT_EQ(j, 2147483000);

	char s[6] = "abcde";
	sysctl_table st{.name = "s", .data = s, .maxlen = sizeof(s), .mode = 0644};
	char o[4];
	size_t sl = sizeof(o);
	EXPECT_EQ(sysctl_string(&st, o, &sl, nullptr, 0), 1);
	EXPECT_STREQ(o, "abc");
	EXPECT_EQ(sl, 5u);
	EXPECT_EQ(sysctl_string(&st, nullptr, nullptr, (void *)"xyzuvwq", 7), 1);
	EXPECT_STREQ(s, "xyzuv");
}

// A bounded binary write stores the values it checked. The caller's buffer
// turns out of range right after the handler's first read of it; what
// lands in the variable must still be the checked value, by the handler
// alone or with the default copy after it.
static int *racing_buffer;
static void spoil_after_read(const void *from)
{
	if (from == racing_buffer)
		racing_buffer[0] = 1000;
}

TEST(SysctlHandlers, BoundedBinaryWriteStoresWhatItChecked)
{
	int v = 1, lo = 0, hi = 10;
	sysctl_table t{.name = "v", .data = &v, .maxlen = sizeof(v), .mode = 0644, .extra1 = &lo, .extra2 = &hi};
	int nv = 5, old = 0;
	size_t olen = sizeof(old);
	racing_buffer = &nv;
	after_user_read = spoil_after_read;
	int rc = sysctl_intvec(&t, &old, &olen, &nv, sizeof(nv));
	if (rc == 0)
		rc = sysctl_data(&t, &old, &olen, &nv, sizeof(nv));	/* the default that follows a 0 */
	after_user_read = nullptr;
	EXPECT_GT(rc, 0);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(old, 1);	/* the old value is read before the store */
	EXPECT_EQ(olen, sizeof(old));

	// Without bounds nothing is checked: the default copy does the store.
	int u = 1;
	sysctl_table plain{.name = "u", .data = &u, .maxlen = sizeof(u), .mode = 0644};
	nv = 7;
	EXPECT_EQ(sysctl_intvec(&plain, nullptr, nullptr, &nv, sizeof(nv)), 0);
	EXPECT_EQ(u, 1);
}
