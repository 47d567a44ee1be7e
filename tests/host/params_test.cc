// Kernel and module parameters (kernel/module/params.cc): the argument splitter,
// name matching and error reports of parse_args, the standard setters and
// getters, and the "__param" section the declaration macros fill.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"

// Each test builds param_entry values, or takes the linked section table, then calls parse_args or
// a single setter or getter and checks the stored variable, the return code and the exact log
// text. Arguments that match no entry go to record_unknown, which collects them in g_seen and
// answers with g_unknown_result. The slab_is_available and kstrdup stubs obey two globals, so a
// test can choose the allocator's state. The fixture resets these globals before each test and
// drains the log, because host_log_take also empties what it returns.
extern "C" unsigned long host_eflags;

static bool g_slab_up = true;
static bool g_kstrdup_fails;
extern "C" {
bool slab_is_available(void) { return g_slab_up; }
// Copies come from strdup, so a test that makes a string setter allocate has to release the result
// with free.
char *kstrdup(const char *s, gfp_t gfp) { return g_kstrdup_fails ? nullptr : strdup(s); }
}

// Parameters declared the way kernel code declares them.
static int demo_count = 3;
static bool demo_flag;
// Room for seven characters and the terminator; the section test stores "a b" here.
static char demo_name[8] = "none";
static int demo_list[3];
// Receives the number of elements the last assignment stored, so "4,5" leaves 2 here although the
// array has three slots.
static unsigned demo_list_num;
#undef MODULE_PARAM_PREFIX
// The prefix becomes part of the stored name: count is found as "demo.count" and not as "count".
#define MODULE_PARAM_PREFIX "demo."
module_param_named(count, demo_count, int, 0644);
// Declaring the type as bool also sets PARAM_FLAG_BOOL_BYTE in the entry, which the section test
// checks.
module_param_named(flag, demo_flag, bool, 0444);
module_param_string(name, demo_name, sizeof(demo_name), 0600);
module_param_array_named(list, demo_list, int, &demo_list_num, 0644);

namespace {

using args_t = std::vector<std::pair<std::string, std::optional<std::string>>>;
// A missing value (nullopt, from "a") is kept apart from an empty one ("", from "empty=").
args_t g_seen;
int g_unknown_result;

int record_unknown(char *param, char *val)
{
	// The null check has to come first, since a std::string cannot be built from a null pointer.
	// Both strings are copied because parse frees its buffer on return.
	g_seen.emplace_back(param, val ? std::optional<std::string>(val) : std::nullopt);
	return g_unknown_result;
}

int parse(const char *text, param_entry *table = nullptr, unsigned n = 0,
	  int (*unknown)(char *, char *) = record_unknown)
{
	// parse_args takes writable text, so the literal is copied together with its terminator. The
	// copy dies when parse returns, so nothing that points into it may be used afterwards.
	std::vector<char> buf(text, text + std::strlen(text) + 1);
	return parse_args("test", buf.data(), table, n, unknown);
}

class Params : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_seen.clear();
		g_unknown_result = 0;
		g_slab_up = true;
		g_kstrdup_fails = false;
		// Bit 0x200 is the x86 interrupt flag. Starting with it set keeps the "enabled irq's"
		// warning out of the other tests' logs.
		host_eflags = 0x200;
		host_log_take();
	}
};

// With flags left at 0, the bool setters treat arg as an int; PARAM_FLAG_BOOL_BYTE makes them
// write a single byte.
param_entry entry(const char *name, param_set_fn set, param_get_fn get, void *arg, u16 flags = 0)
{
	return param_entry{name, 0644, flags, set, get, arg};
}

// An opening quote may stand before the value or before the whole argument: both x="hello world"
// and "name=with space" lose their quotes and keep the blank. Only the first equals sign
// separates, so k=v=w gives k the value v=w.
TEST_F(Params, ArgumentsAreSplitAtBlanksOutsideQuotes)
{
	struct {
		const char *text;
		args_t want;
	} cases[] = {
		{"", {}},
		{"   ", {}},
		{"a b=c", {{"a", std::nullopt}, {"b", "c"}}},
		{"  lead\t\tmid\ntrail  ", {{"lead", std::nullopt}, {"mid", std::nullopt}, {"trail", std::nullopt}}},
		{"x=\"hello world\" y", {{"x", "hello world"}, {"y", std::nullopt}}},
		{"\"name=with space\" z", {{"name", "with space"}, {"z", std::nullopt}}},
		{"\"quoted word\"", {{"quoted word", std::nullopt}}},
		{"k=\"a=b\"", {{"k", "a=b"}}},
		{"k=v=w", {{"k", "v=w"}}},
		{"empty=", {{"empty", ""}}},
	};
	for (auto &c : cases) {
		// SetUp runs once for the whole table, so each row has to drop the arguments of the row
		// before.
		g_seen.clear();
		EXPECT_EQ(parse(c.text), 0) << c.text;
		EXPECT_EQ(g_seen, c.want) << c.text;
	}
}

TEST_F(Params, DashInTheArgumentMatchesUnderscoreInTheName)
{
	int v = 0;
	param_entry table[] = {entry("foo_bar", param_set_int, param_get_int, &v)};
	EXPECT_EQ(parse("foo-bar=5", table, 1), 0);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(parse("foo_bar=6", table, 1), 0);
	EXPECT_EQ(v, 6);
	// One name is a character short of foo_bar and the other a character long, so neither a prefix
	// nor an extension may match. Both reach the unknown handler.
	EXPECT_EQ(parse("foo_ba=7 foo_barx=8", table, 1), 0);
	EXPECT_EQ(v, 6);
	// The count covers all three calls, so it also shows that the two matching spellings never
	// reached the handler.
	EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(Params, ErrorsStopParsingWithTheirMessage)
{
	int i = 0;
	// Four bytes hold three characters and the terminator, hence the "3 chars" in the expected
	// message.
	char small[4] = "";
	kparam_string s = {sizeof(small), small};
	param_entry table[] = {
		entry("i", param_set_int, param_get_int, &i),
		entry("s", param_set_copystring, param_get_string, &s),
	};
	// Every text ends in a valid i=1. If parsing went on after the error, i would become 1, so i
	// staying 0 proves that it stopped.
	struct {
		const char *text;
		int ret;
		const char *log;
	} cases[] = {
		{"nosuch i=1", -ENOENT, "<3>test: Unknown parameter `nosuch'\n"},
		{"i=abc i=1", -EINVAL, "<3>test: `abc' invalid for parameter `i'\n"},
		{"i i=1", -EINVAL, "<3>test: `' invalid for parameter `i'\n"},
		{"s=toolong i=1",
		 -ENOSPC,
		 "<3>s: string doesn't fit in 3 chars.\n<3>test: `toolong' too large for parameter `s'\n"},
	};
	for (auto &c : cases) {
		i = 0;
		// Without an unknown handler, an unmatched name is itself an error and gives -ENOENT.
		EXPECT_EQ(parse(c.text, table, 2, nullptr), c.ret) << c.text;
		EXPECT_EQ(host_log_take(), c.log) << c.text;
		EXPECT_EQ(i, 0) << c.text;
	}

	// A handler's own error is reported the same way.
	g_unknown_result = -EINVAL;
	EXPECT_EQ(parse("other=1 i=1", table, 2), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>test: `1' invalid for parameter `other'\n");
}

TEST_F(Params, AnOptionThatEnablesInterruptsIsReported)
{
	// Stands in for an option handler that turns interrupts on as a side effect, by setting the
	// flag in the saved host value.
	auto enabler = [](char *param, char *val) {
		host_eflags |= 0x200;
		return 0;
	};
	host_eflags = 0;
	// Both options run the handler, but the flag is already set when quiet starts, so only irqy is
	// reported.
	EXPECT_EQ(parse("irqy quiet", nullptr, 0, enabler), 0);
	EXPECT_EQ(host_log_take(), "<4>parse_args(): option 'irqy' enabled irq's!\n");
	// With interrupts on before parsing starts, the same handler changes nothing and no line is
	// logged.
	host_eflags = 0x200;
	EXPECT_EQ(parse("irqy", nullptr, 0, enabler), 0);
	EXPECT_EQ(host_log_take(), "");
}

template <typename T> struct number_case {
	param_set_fn set;
	const char *text;
	int ret;
	// Read only when ret is 0; the failing rows carry a filler 0.
	T value;
};

template <typename T> void check_numbers(const std::vector<number_case<T>> &cases)
{
	for (auto &c : cases) {
		// The 42 is a marker: a setter that fails must leave the variable as it was, so the
		// failing rows expect 42 again.
		T v = 42;
		param_entry kp = entry("n", c.set, nullptr, &v);
		EXPECT_EQ(c.set(c.text, &kp), c.ret) << (c.text ? c.text : "(null)");
		EXPECT_EQ(v, c.ret ? (T)42 : c.value) << (c.text ? c.text : "(null)");
	}
}

// The base follows the C prefixes: 0x10 is 16 and 010 is 8. One trailing newline is accepted, as
// in "7\n", but other trailing text, empty text and a null pointer are refused.
TEST_F(Params, NumbersAreStrictAndMustFitTheirType)
{
	check_numbers<int>({
		{param_set_int, "0x10", 0, 16},
		{param_set_int, "010", 0, 8},
		{param_set_int, "-5", 0, -5},
		{param_set_int, "7\n", 0, 7},
		{param_set_int, "12ab", -EINVAL, 0},
		{param_set_int, "", -EINVAL, 0},
		{param_set_int, nullptr, -EINVAL, 0},
		{param_set_int, "2147483648", -EINVAL, 0},
		{param_set_int, "-2147483648", 0, -2147483647 - 1},
	});
	// The limits are those of the target type, not of the parser: 300 would be cut to 44 in a
	// byte, so it has to be refused.
	check_numbers<unsigned char>({
		{param_set_byte, "300", -EINVAL, 0},
		{param_set_byte, "255", 0, 255},
		{param_set_byte, "0x41", 0, 65},
		{param_set_byte, "-1", -EINVAL, 0},
	});
	check_numbers<short>({
		{param_set_short, "-32768", 0, -32768},
		{param_set_short, "32768", -EINVAL, 0},
	});
	check_numbers<unsigned short>({
		{param_set_ushort, "65535", 0, 65535},
		{param_set_ushort, "65536", -EINVAL, 0},
	});
	check_numbers<unsigned>({
		{param_set_uint, "4294967295", 0, 4294967295u},
		{param_set_uint, "4294967296", -EINVAL, 0},
		{param_set_uint, "-1", -EINVAL, 0},
	});
	// Numbers past 64 bits, or past the sign, do not wrap into range.
	check_numbers<int>({{param_set_int, "18446744073709551632", -EINVAL, 0}});
	// Both ends of the range are tried, and one step past each. The last row, reduced modulo 2^64,
	// would turn into 1 and look valid.
	check_numbers<long>({
		{param_set_long, "-0x7fffffffffffffff", 0, -0x7fffffffffffffffL},
		{param_set_long, "-9223372036854775808", 0, -0x7fffffffffffffffL - 1},
		{param_set_long, "9223372036854775808", -EINVAL, 0},
		{param_set_long, "-9223372036854775809", -EINVAL, 0},
		{param_set_long, "-18446744073709551615", -EINVAL, 0},
	});
	// The two failing rows are both 2^64 + 1, once in decimal and once in hexadecimal; 64-bit
	// arithmetic would cut them to 1.
	check_numbers<unsigned long>({
		{param_set_ulong, "18446744073709551615", 0, ~0UL},
		{param_set_ulong, "18446744073709551617", -EINVAL, 0},
		{param_set_ulong, "0x10000000000000001", -EINVAL, 0},
	});
}

// The byte getter prints a character, so 65 comes out as "A", although the byte setter reads a
// number. The other integer getters print decimal.
TEST_F(Params, GettersPrintTheStoredValue)
{
	unsigned char b = 65;
	short sh = -3;
	unsigned short us = 65535;
	int i = -12;
	unsigned u = 4000000000u;
	long l = -1234567890123L;
	unsigned long ul = ~0UL;
	const char *cp = "text";
	struct {
		param_get_fn get;
		void *arg;
		const char *want;
	} cases[] = {
		{param_get_byte, &b, "A"},
		{param_get_short, &sh, "-3"},
		{param_get_ushort, &us, "65535"},
		{param_get_int, &i, "-12"},
		{param_get_uint, &u, "4000000000"},
		{param_get_long, &l, "-1234567890123"},
		{param_get_ulong, &ul, "18446744073709551615"},
		{param_get_charp, &cp, "text"},
	};
	for (auto &c : cases) {
		char buf[64];
		param_entry kp = entry("g", nullptr, c.get, c.arg);
		// The returned length leaves out the terminator.
		EXPECT_EQ(c.get(buf, &kp), (int)std::strlen(c.want));
		EXPECT_STREQ(buf, c.want);
	}
}

TEST_F(Params, BoolsTakeTheFirstCharacterAndTheirStorageSize)
{
	struct {
		const char *text;
		int ret;
		bool value;
	} cases[] = {
		{nullptr, 0, true}, {"yes", 0, true}, {"Y", 0, true}, {"1", 0, true},
		{"No", 0, false},   {"n", 0, false},  {"0", 0, false}, {"x", -EINVAL, false},
		{"", -EINVAL, false},
	};
	for (auto &c : cases) {
		// A bool byte must not spill into its neighbours.
		unsigned char bytes[4] = {0x55, 0x55, 0x55, 0x55};
		// The entry points at the second of four bytes, so a write wider than one byte would
		// change bytes[2].
		param_entry kb = entry("b", param_set_bool, param_get_bool, &bytes[1], PARAM_FLAG_BOOL_BYTE);
		EXPECT_EQ(param_set_bool(c.text, &kb), c.ret);
		if (c.ret == 0) {
			EXPECT_EQ(bytes[1], c.value ? 1 : 0);
		}
		EXPECT_EQ(bytes[0], 0x55);
		EXPECT_EQ(bytes[2], 0x55);

		// Without the flag the whole int has to be written. Storing 1 as a single byte would leave
		// 0x5501 on a little-endian machine, which the comparison below would catch.
		int word = 0x5555;
		param_entry ki = entry("i", param_set_bool, param_get_bool, &word);
		EXPECT_EQ(param_set_bool(c.text, &ki), c.ret);
		EXPECT_EQ(word, c.ret ? 0x5555 : (int)c.value);

		// The inverted setter accepts the same spellings and stores the opposite, so "yes" leaves
		// false.
		bool inv = false;
		param_entry kv = entry("v", param_set_invbool, param_get_invbool, &inv, PARAM_FLAG_BOOL_BYTE);
		if (param_set_invbool(c.text, &kv) == 0) {
			EXPECT_EQ(inv, !c.value);
		}
	}

	char buf[8];
	bool t = true;
	int f = 0;
	param_entry kt = entry("t", param_set_bool, param_get_bool, &t, PARAM_FLAG_BOOL_BYTE);
	param_entry kf = entry("f", param_set_bool, param_get_bool, &f);
	EXPECT_EQ(param_get_bool(buf, &kt), 1);
	EXPECT_STREQ(buf, "Y");
	EXPECT_EQ(param_get_bool(buf, &kf), 1);
	EXPECT_STREQ(buf, "N");
	// The same true byte that printed "Y" above prints "N" through the inverted getter.
	EXPECT_EQ(param_get_invbool(buf, &kt), 1);
	EXPECT_STREQ(buf, "N");
}

// A bare name hands the setter a null value, which a bool takes as true; an int refuses it, as the
// error test shows for i.
TEST_F(Params, BoolWithoutValueIsTrueAndABadValueStopsParsing)
{
	int on = 0, other = 0;
	param_entry table[] = {
		entry("on", param_set_bool, param_get_bool, &on),
		entry("other", param_set_int, param_get_int, &other),
	};
	EXPECT_EQ(parse("on", table, 2), 0);
	EXPECT_EQ(on, 1);
	EXPECT_EQ(parse("on=maybe other=1", table, 2), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>test: `maybe' invalid for parameter `on'\n");
	EXPECT_EQ(other, 0);
}

TEST_F(Params, CharpPointsIntoTheTextUntilTheAllocatorIsUp)
{
	char *p = nullptr;
	param_entry kp = entry("cp", param_set_charp, param_get_charp, &p);

	EXPECT_EQ(param_set_charp(nullptr, &kp), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>cp: string parameter expected\n");
	// The limit is 1024 characters without the terminator: 1025 are refused here and exactly 1024
	// are accepted below.
	std::string long_text(1025, 'x');
	EXPECT_EQ(param_set_charp(long_text.c_str(), &kp), -ENOSPC);
	EXPECT_EQ(host_log_take(), "<3>cp: string parameter too long\n");
	EXPECT_EQ(p, nullptr);

	g_slab_up = false;
	char text[] = "boot";
	EXPECT_EQ(param_set_charp(text, &kp), 0);
	// Before the allocator is up the parameter keeps the caller's own pointer, so that text has to
	// outlive the parameter.
	EXPECT_EQ(p, text);

	g_slab_up = true;
	std::string max_text(1024, 'y');
	EXPECT_EQ(param_set_charp(max_text.c_str(), &kp), 0);
	EXPECT_NE(p, max_text.c_str());
	EXPECT_EQ(std::string(p), max_text);
	// Remembered so that the test can check that p is unchanged after the failed copy and free the
	// allocation itself.
	char *copy = p;

	// A failed copy leaves the old value in place.
	g_kstrdup_fails = true;
	EXPECT_EQ(param_set_charp("new", &kp), -ENOMEM);
	EXPECT_EQ(p, copy);
	free(copy);
}

TEST_F(Params, CopystringChecksTheBufferSize)
{
	char buf[4] = "old";
	kparam_string s = {sizeof(buf), buf};
	param_entry kp = entry("s", param_set_copystring, param_get_string, &s);

	EXPECT_EQ(param_set_copystring(nullptr, &kp), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>s: missing param set value\n");
	// Four characters need five bytes with the terminator and the buffer has four. The check comes
	// before any write, so "old" survives.
	EXPECT_EQ(param_set_copystring("four", &kp), -ENOSPC);
	EXPECT_EQ(host_log_take(), "<3>s: string doesn't fit in 3 chars.\n");
	EXPECT_STREQ(buf, "old");
	EXPECT_EQ(param_set_copystring("abc", &kp), 0);
	EXPECT_STREQ(buf, "abc");

	char out[16];
	EXPECT_EQ(param_get_string(out, &kp), 3);
	EXPECT_STREQ(out, "abc");
	s.maxlen = 2;	// never more than maxlen - 1 characters out
	EXPECT_EQ(param_get_string(out, &kp), 1);
	EXPECT_STREQ(out, "a");
}

TEST_F(Params, ArraysSplitAtCommasUpToTheirCapacity)
{
	int a[3] = {0, 0, 0};
	// Starts at a value no assignment could produce, so the checks show that the setter wrote the
	// count.
	unsigned num = 99;
	kparam_array arr = {3, &num, param_set_int, param_get_int, sizeof(int), a};
	param_entry kp = entry("arr", param_array_set, param_array_get, &arr);
	char text[32];

	// The setter takes writable text, so the buffer is filled anew before every call instead of
	// passing a literal.
	std::strcpy(text, "1,2,3,4");
	EXPECT_EQ(param_array_set(text, &kp), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>arr: can only take 3 arguments\n");
	// The surplus element is an error, but the three that fit have already been stored and
	// counted.
	EXPECT_EQ(num, 3u);
	EXPECT_EQ(a[0], 1);
	EXPECT_EQ(a[2], 3);

	std::strcpy(text, "5,0x6");
	EXPECT_EQ(param_array_set(text, &kp), 0);
	EXPECT_EQ(num, 2u);
	char out[64];
	// The getter stops at the count: a[2] still holds 3 from the first call but is not printed.
	// 0x6 comes back in decimal.
	EXPECT_EQ(param_array_get(out, &kp), 3);
	EXPECT_STREQ(out, "5,6");

	std::strcpy(text, "7,x,9");
	EXPECT_EQ(param_array_set(text, &kp), -EINVAL);
	// Only the 7 before the bad element is counted; an assignment that fails midway is not rolled
	// back.
	EXPECT_EQ(num, 1u);

	EXPECT_EQ(param_array_set(nullptr, &kp), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>arr: expects arguments\n");

	// Without a count every slot is printed; element flags come from the
	// array's entry.
	bool flags[3] = {};
	kparam_array barr = {3, nullptr, param_set_bool, param_get_bool, sizeof(bool), flags};
	// The flag has to be set on this entry: elements are one byte apart, and int-sized stores
	// would run over the following slots.
	param_entry kb = entry("b", param_array_set, param_array_get, &barr, PARAM_FLAG_BOOL_BYTE);
	std::strcpy(text, "y,n,1");
	EXPECT_EQ(param_array_set(text, &kb), 0);
	EXPECT_EQ(param_array_get(out, &kb), 5);
	EXPECT_STREQ(out, "Y,N,Y");
}

TEST_F(Params, SysfsShowAddsANewlineAndStoreReturnsTheLength)
{
	unsigned char b = 65;
	int i = 0;
	char *cp = nullptr;
	param_entry kb = entry("b", param_set_byte, param_get_byte, &b);
	param_entry ki = entry("i", param_set_int, param_get_int, &i);
	param_entry kc = entry("c", param_set_charp, param_get_charp, &cp);
	param_entry none = entry("none", nullptr, nullptr, &i);
	char page[4096];

	EXPECT_EQ(param_attr_show(&kb, page), 2);
	EXPECT_STREQ(page, "A\n");
	EXPECT_EQ(param_attr_show(&none, page), -EPERM);

	// The whole length counts as consumed, newline included, as a sysfs store reports it. The int
	// setter ignores that newline, while the charp setter below keeps it in the string.
	EXPECT_EQ(param_attr_store(&ki, "42\n", 3), 3);
	EXPECT_EQ(i, 42);
	EXPECT_EQ(param_attr_store(&ki, "4 2", 3), -EINVAL);
	EXPECT_EQ(param_attr_store(&none, "1", 1), -EPERM);
	EXPECT_EQ(param_attr_store(&kc, "abc\n", 4), 4);
	EXPECT_STREQ(cp, "abc\n");
	free(cp);
	destroy_params(&kb, 1);
}

TEST_F(Params, DeclaredParametersFormTheSectionTable)
{
	// The linker supplies these two symbols as the bounds of the section, so their difference is
	// the number of entries gathered from all the linked code.
	param_entry *start = __start___param;
	unsigned n = (unsigned)(__stop___param - __start___param);
	auto find = [&](const char *name) -> param_entry * {
		for (unsigned k = 0; k < n; k++)
			if (std::strcmp(start[k].name, name) == 0)
				return &start[k];
		// A null result means the name is absent; the "count" check below depends on it.
		return nullptr;
	};

	// Declared by the code under test, not here, and without a prefix, so the table must gather
	// entries from several sources.
	param_entry *icd = find("initcall_debug");
	ASSERT_NE(icd, nullptr);
	EXPECT_EQ(icd->perm, 0644);
	EXPECT_EQ(icd->flags, PARAM_FLAG_BOOL_BYTE);
	ASSERT_NE(find("demo.count"), nullptr);
	EXPECT_EQ(find("demo.flag")->flags, PARAM_FLAG_BOOL_BYTE);
	EXPECT_EQ(find("demo.name")->perm, 0600);
	EXPECT_EQ(find("count"), nullptr);

	initcall_debug = false;
	// One line covers a bare bool, a hexadecimal number, a quoted string, an array and an
	// unmatched word. The bool without value becomes true, 0x10 becomes 16, and only rest reaches
	// the unknown handler.
	EXPECT_EQ(parse("initcall_debug demo.count=0x10 demo.flag demo.name=\"a b\" demo.list=4,5 rest",
			start, n),
		  0);
	EXPECT_TRUE(initcall_debug);
	EXPECT_EQ(demo_count, 16);
	EXPECT_TRUE(demo_flag);
	EXPECT_STREQ(demo_name, "a b");
	EXPECT_EQ(demo_list_num, 2u);
	EXPECT_EQ(demo_list[1], 5);
	args_t want = {{"rest", std::nullopt}};
	EXPECT_EQ(g_seen, want);
	// The flag is shared by the whole process and SetUp does not restore it, so it is cleared
	// again here.
	initcall_debug = false;
}

} // namespace
