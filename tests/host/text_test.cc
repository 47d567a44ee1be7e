// Option parsing, token matching, hex dumps, sizes, argument vectors and
// the small numeric helpers.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "host_support.h"
#include "vx_libc.h"
#include "vorix/bcd.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/hexdump.h"
#include "vorix/int_sqrt.h"
#include "vorix/parser.h"
#include "vorix/string_helpers.h"

// Allocation failure injection: the n-th allocation from now fails.
static int fail_countdown = -1;
extern "C" void *__kmalloc(size_t size, unsigned flags)
{
	// The countdown falls by one per call and stays put once negative. Set to 2, it lets two
	// allocations succeed, fails the third and is left at -1, so a failure disarms itself.
	if (fail_countdown >= 0 && fail_countdown-- == 0)
		return nullptr;
	// A size of 0 is raised to 1, so a null result always means failure here and never an empty
	// request.
	return (flags & __GFP_ZERO) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
}

namespace {

// The parser puts the count in ints[0] and the values after it, so nints must be at least 1 and an
// array of nints holds nints - 1 values.
std::vector<int> options(const char *s, int nints, std::string *rest = nullptr)
{
	std::vector<int> ints(nints + 1, -999);  // one guard entry past the end
	char *r = get_options(s, nints, ints.data());
	EXPECT_EQ(ints[nints], -999) << "wrote past the array for " << s;
	if (rest)
		*rest = r;
	return std::vector<int>(ints.begin() + 1, ints.begin() + 1 + ints[0]);
}

TEST(Cmdline, GetOption)
{
	// The return value tells what follows the number: 1 for no separator, 2 for a comma that was
	// consumed, 3 for a hyphen that stays in the text. "0x10-20" thus gives 16 and leaves "-20".
	struct {
		const char *in;
		int ret, value;
		const char *rest;
	} cases[] = {
		{"12", 1, 12, ""}, {"12,13", 2, 12, "13"}, {"0x10-20", 3, 16, "-20"},
		{"-5", 1, -5, ""}, {"abc", 0, -1, "abc"}, {"", 0, -1, ""}, {"7x", 1, 7, "x"},
	};
	for (auto &c : cases) {
		char buf[32];
		strcpy(buf, c.in);
		char *p = buf;
		int v = -1;
		EXPECT_EQ(get_option(&p, &v), c.ret) << c.in;
		// With no number found, the -1 in the table is only a filler and is not compared.
		if (c.ret) {
			EXPECT_EQ(v, c.value) << c.in;
		}
		EXPECT_STREQ(p, c.rest) << c.in;
	}
	char *null = nullptr;
	int v;
	EXPECT_EQ(get_option(&null, &v), 0);
}

TEST(Cmdline, GetOptionsListsAndRanges)
{
	using V = std::vector<int>;
	EXPECT_EQ(options("1,3-5,9", 10), (V{1, 3, 4, 5, 9}));
	// A range that runs downwards adds no values, while equal ends as in "4-4" add one.
	EXPECT_EQ(options("5-3", 10), V{});
	EXPECT_EQ(options("4-4,2", 10), (V{4, 2}));
	EXPECT_EQ(options("", 10), V{});
	EXPECT_EQ(options("1,2,x", 10), (V{1, 2}));
	std::string rest;
	// Three ints hold the count and two values, so parsing stops with "3,4" still unread.
	EXPECT_EQ(options("1,2,3,4", 3, &rest), (V{1, 2}));
	EXPECT_EQ(rest, "3,4");
}

// A range never runs past the array: what fits is stored and counted.
TEST(Cmdline, GetOptionsRangeIsBoundedByTheArray)
{
	using V = std::vector<int>;
	EXPECT_EQ(options("1-1000000000", 5), (V{1, 2, 3, 4}));
	// The 7 takes one of the two value slots, which leaves the range room for its first value
	// only.
	EXPECT_EQ(options("7,1-3", 3), (V{7, 1}));
	EXPECT_EQ(options("1-3", 4), (V{1, 2, 3}));
	EXPECT_EQ(options("1-3", 3), (V{1, 2}));
	// The two ends lie 2^32 - 1 apart, more than an int can hold, so the length of the range must
	// not be computed as an int.
	EXPECT_EQ(options("-2147483648-2147483647", 4), (V{INT_MIN, INT_MIN + 1, INT_MIN + 2}));
	EXPECT_EQ(options("1,2", 1), V{});
	// With no room at all, not even the count may be written.
	int none[1] = {42};
	get_options("1", 0, none);
	EXPECT_EQ(none[0], 42);
}

TEST(Cmdline, Memparse)
{
	// K, M and G scale by powers of 1024 in either case. T is no suffix here and stays in the
	// rest, while a lone "G" is consumed and gives 0.
	struct {
		const char *in;
		unsigned long long value;
		const char *rest;
	} cases[] = {
		{"64M", 64ull << 20, ""}, {"1g", 1ull << 30, ""}, {"4T", 4, "T"},
		{"16k,x", 16384, ",x"}, {"0x10K", 16384, ""}, {"100", 100, ""}, {"G", 0, ""},
	};
	for (auto &c : cases) {
		char *end;
		EXPECT_EQ(memparse(c.in, &end), c.value) << c.in;
		EXPECT_STREQ(end, c.rest) << c.in;
	}
	EXPECT_EQ(memparse("2K", nullptr), 2048u);
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_pair, Opt_pct, Opt_short, Opt_hex, Opt_err };
// The entry with the null pattern ends the table, and its token is the answer when nothing else
// matched.
const match_table_t tokens = {
	{Opt_uid, "uid=%u"},      {Opt_mode, "mode=%o"},   {Opt_pair, "pair=%d:%d"},
	{Opt_pct, "100%%"},       {Opt_short, "s=%2s"},    {Opt_hex, "h=%x"},
	{Opt_name, "name=%s"},    {Opt_err, nullptr},
};

TEST(Parser, MatchTokenPatterns)
{
	struct {
		const char *in;
		int token;
		std::vector<std::string> args;
	} cases[] = {
		{"uid=12", Opt_uid, {"12"}},
		{"uid=", Opt_err, {}},
		{"uid=12k", Opt_err, {}},
		{"mode=0755", Opt_mode, {"0755"}},
		{"pair=-3:4", Opt_pair, {"-3", "4"}},
		{"pair=3", Opt_err, {}},
		{"100%", Opt_pct, {}},
		{"100", Opt_err, {}},
		{"s=ab", Opt_short, {"ab"}},
		{"s=a", Opt_short, {"a"}},
		{"h=ff", Opt_hex, {"ff"}},
		{"h=zz", Opt_err, {}},
		{"name=x=y", Opt_name, {"x=y"}},
		{"name=", Opt_err, {}},
		{"bogus", Opt_err, {}},
	};
	for (auto &c : cases) {
		char buf[32];
		strcpy(buf, c.in);
		// The arguments are pointers into buf, not copies, so buf has to outlive the comparison
		// below.
		substring args[MAX_OPT_ARGS];
		EXPECT_EQ(match_token(buf, tokens, args), c.token) << c.in;
		for (size_t i = 0; i < c.args.size(); i++)
			EXPECT_EQ(std::string(args[i].from, args[i].to), c.args[i]) << c.in;
	}
}

TEST(Parser, WidthLimitsStringAndTooManyConversionsFail)
{
	const match_table_t t = {{1, "%2s%s"}, {2, "%%%s"}, {3, "%d%d%d%d"}, {4, "%q"}, {0, nullptr}};
	char buf[16] = "abcdef";
	substring args[MAX_OPT_ARGS + 1];
	EXPECT_EQ(match_token(buf, t, args), 1);
	EXPECT_EQ(std::string(args[0].from, args[0].to), "ab");
	EXPECT_EQ(std::string(args[1].from, args[1].to), "cdef");
	strcpy(buf, "%x");
	// "%2s" swallows both characters of "%x" and the "%s" after it cannot match empty text, so the
	// first entry fails and the second matches the literal percent sign.
	EXPECT_EQ(match_token(buf, t, args), 2);
	strcpy(buf, "1");
	EXPECT_EQ(match_token(buf, &t[2], args), 0);  // the %q pattern never matches
	// Here the text supplies all four numbers, so it is the number of conversions that makes the
	// match fail.
	const match_table_t four = {{3, "%u,%u,%u,%u"}, {0, nullptr}};
	strcpy(buf, "1,2,3,4");
	EXPECT_EQ(match_token(buf, four, args), 0);
}

TEST(Parser, NumberConversionsAndCopies)
{
	char text[] = "0x1fzz";
	// The end pointer is exclusive: the substring is "0x1f", with "zz" right behind it and no
	// terminator between them.
	substring s = {text, text + 4};
	int v = -1;
	EXPECT_EQ(match_int(&s, &v), 0);
	EXPECT_EQ(v, 31);
	EXPECT_EQ(match_hex(&s, &v), 0);
	EXPECT_EQ(v, 31);
	substring o = {text, text + 1};
	EXPECT_EQ(match_octal(&o, &v), 0);
	EXPECT_EQ(v, 0);
	substring bad = {text + 4, text + 6};
	EXPECT_EQ(match_int(&bad, &v), -EINVAL);
	EXPECT_EQ(v, 0);
	// The conversion allocates memory, so it can fail even for a valid number. The failure uses up
	// the countdown, and match_strdup below succeeds again.
	fail_countdown = 0;
	EXPECT_EQ(match_int(&s, &v), -ENOMEM);

	char dst[4];
	memset(dst, 'x', sizeof(dst));
	// The result is the full source length, 4, even though only three characters and the
	// terminator fit. A result not below the buffer size therefore means truncation.
	EXPECT_EQ(match_strlcpy(dst, &s, sizeof(dst)), 4u);
	EXPECT_STREQ(dst, "0x1");
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(match_strlcpy(dst, &s, 0), 4u);
	EXPECT_EQ(dst[0], 'x');
	char *dup = match_strdup(&s);
	EXPECT_STREQ(dup, "0x1f");
	free(dup);
	fail_countdown = 0;
	EXPECT_EQ(match_strdup(&s), nullptr);
}

std::string hexline(const std::vector<unsigned char> &data, int rowsize, int groupsize, bool ascii,
		    size_t buflen = 200)
{
	// The extra '#' past buflen shows an overrun. Since buflen bytes must hold a terminator for
	// the return below, buflen has to be at least 1.
	std::vector<char> buf(buflen + 1, '#');
	hex_dump_to_buffer(data.data(), data.size(), rowsize, groupsize, buf.data(), buflen, ascii);
	EXPECT_EQ(buf[buflen], '#') << "overran the line buffer";
	return buf.data();
}

std::vector<unsigned char> bytes(int n, int first = 0x41)
{
	std::vector<unsigned char> v;
	for (int i = 0; i < n; i++)
		v.push_back(first + i);
	return v;
}

TEST(HexDump, Groups)
{
	auto d = bytes(8, 0x30);
	EXPECT_EQ(hexline(d, 16, 1, false), "30 31 32 33 34 35 36 37");
	// Each group is printed as one little-endian number, so the bytes 30 31 appear as 3130.
	EXPECT_EQ(hexline(d, 16, 2, false), "3130 3332 3534 3736");
	EXPECT_EQ(hexline(d, 16, 4, false), "33323130 37363534");
	EXPECT_EQ(hexline(d, 16, 8, false), "3736353433323130");
	EXPECT_EQ(hexline(d, 16, 4, true), "33323130 37363534  01234567");
	// 5 bytes do not divide into groups of 4: single bytes.
	EXPECT_EQ(hexline(bytes(5), 16, 4, false), "41 42 43 44 45");
	// Any other group size, 0 included, is single bytes.
	EXPECT_EQ(hexline(bytes(2), 16, 0, false), "41 42");
	EXPECT_EQ(hexline(bytes(3), 16, 3, false), "41 42 43");
	EXPECT_EQ(hexline({}, 16, 1, true), "");
}

TEST(HexDump, RowsAndAsciiColumn)
{
	std::string full = hexline(bytes(16), 16, 1, true);
	// Sixteen bytes take 16 * 3 - 1 = 47 characters, and two spaces put the text at column 49.
	EXPECT_EQ(full.find('A'), 49u);
	EXPECT_EQ(full.substr(47, 2), "  ");
	EXPECT_EQ(full.substr(49), "ABCDEFGHIJKLMNOP");
	// A short row keeps the ASCII text where a full row has it.
	EXPECT_EQ(hexline(bytes(3), 16, 1, true).find('A'), 49u);
	// A row size of 20 is 16; the length is cut to one row.
	EXPECT_EQ(hexline(bytes(20), 20, 1, false), hexline(bytes(16), 16, 1, false));
	// The 40 bytes are cut to 32, whose hex part is 95 characters long; two spaces later the text
	// starts at 97.
	EXPECT_EQ(hexline(bytes(40), 32, 1, true).find('A'), 3u * 32 + 1);
	// Values on both sides of the printable range: the first four become dots, while space and
	// '~', its two ends, are kept.
	std::vector<unsigned char> odd = {0x00, 0x7f, 0x80, 0xff, ' ', '~'};
	EXPECT_EQ(hexline(odd, 16, 1, true).substr(49), "....\x20~");
}

TEST(HexDump, SmallBuffersNeverOverflow)
{
	auto d = bytes(32);
	for (size_t len = 1; len < 120; len++)
		for (int group : {1, 2, 4, 8})
			for (bool ascii : {false, true}) {
				// A string shorter than len proves that the terminator was written inside the
				// buffer, even where the line was cut.
				std::string s = hexline(d, 32, group, ascii, len);
				EXPECT_LT(s.size(), len);
			}
	char untouched = '#';
	hex_dump_to_buffer(d.data(), d.size(), 16, 1, &untouched, 0, true);
	EXPECT_EQ(untouched, '#');
}

TEST(HexDump, PrintHexDumpPrefixes)
{
	// Taking the log empties it, so messages left by earlier tests do not reach the comparisons
	// below.
	host_log_take();
	auto d = bytes(20);
	print_hex_dump("<3>", "pfx ", DUMP_PREFIX_OFFSET, 16, 1, d.data(), d.size(), false);
	EXPECT_EQ(host_log_take(),
		  "<3>pfx 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50\n"
		  "<3>pfx 00000010: 51 52 53 54\n");
	print_hex_dump_bytes("b: ", DUMP_PREFIX_NONE, d.data(), 2);
	// "41 42" is 5 characters long and is padded to column 49, where the text of a 16-byte row
	// starts.
	EXPECT_EQ(host_log_take(), "<7>b: 41 42" + std::string(49 - 5, ' ') + "AB\n");
	print_hex_dump("<6>", "", DUMP_PREFIX_ADDRESS, 16, 1, d.data(), 1, false);
	std::string addr = host_log_take();
	char expect[64];
	// The expected line goes through the same formatter, because the address differs from run to
	// run.
	vx_snprintf(expect, sizeof(expect), "<6>%*p: 41\n", 16, (void *)d.data());
	EXPECT_EQ(addr, expect);
}

TEST(StringGetSize, Table)
{
	// Scaled sizes show three digits and are cut, not rounded: 2047 / 1024 is 1.999 and prints as
	// 1.99. Plain bytes have no decimals and may show four digits, as in "1023 B".
	struct {
		unsigned long long size;
		string_size_units units;
		const char *out;
	} cases[] = {
		{0, STRING_UNITS_10, "0 B"},
		{999, STRING_UNITS_10, "999 B"},
		{1000, STRING_UNITS_10, "1.00 kB"},
		{123456789, STRING_UNITS_10, "123 MB"},
		{12345678, STRING_UNITS_10, "12.3 MB"},
		{1023, STRING_UNITS_2, "1023 B"},
		{1024, STRING_UNITS_2, "1.00 KiB"},
		{1536, STRING_UNITS_2, "1.50 KiB"},
		{2047, STRING_UNITS_2, "1.99 KiB"},
		{2048, STRING_UNITS_2, "2.00 KiB"},
		{10240, STRING_UNITS_2, "10.0 KiB"},
		{~0ULL, STRING_UNITS_2, "15.9 EiB"},
		{~0ULL, STRING_UNITS_10, "18.4 EB"},
	};
	for (auto &c : cases) {
		char buf[32];
		EXPECT_EQ(string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
		EXPECT_STREQ(buf, c.out) << c.size;
	}
	char small[5] = "xxxx";
	(void)string_get_size(1536, STRING_UNITS_2, small, 4);
	// Of "1.50 KiB" only three characters and the terminator fit into the 4 bytes.
	EXPECT_STREQ(small, "1.5");
	EXPECT_EQ(string_get_size(1, (string_size_units)2, small, 4), -EINVAL);
	EXPECT_EQ(string_get_size(1, STRING_UNITS_2, small, 0), 0);
	EXPECT_STREQ(small, "1.5");
}

// The words are copied out before the vector is freed, and "<null>" stands for a failed split so
// that it differs from an empty one.
std::vector<std::string> split(const char *s, int *argc)
{
	char **argv = argv_split(GFP_KERNEL, s, argc);
	std::vector<std::string> out;
	if (!argv)
		return {"<null>"};
	for (char **p = argv; *p; p++)
		out.push_back(*p);
	argv_free(argv);
	return out;
}

TEST(ArgvSplit, WordsWithoutQuoting)
{
	using V = std::vector<std::string>;
	int argc = -1;
	EXPECT_EQ(split("a \"b c\"", &argc), (V{"a", "\"b", "c\""}));
	EXPECT_EQ(argc, 3);
	EXPECT_EQ(split("  \t\n ", &argc), V{});
	EXPECT_EQ(argc, 0);
	// The byte 0xa0, the Latin-1 no-break space, separates words too.
	EXPECT_EQ(split("one\xa0two", &argc), (V{"one", "two"}));
	EXPECT_EQ(split(" x ", nullptr), V{"x"});
}

TEST(ArgvSplit, AllocationFailureFreesEverything)
{
	// Vector, then one allocation per word: fail each in turn. The
	// sanitizer build checks that nothing leaks.
	for (int fail = 0; fail < 3; fail++) {
		int argc = -1;
		fail_countdown = fail;
		EXPECT_EQ(split("ab cd", &argc), std::vector<std::string>{"<null>"});
		// The count is stored once the vector exists but before the words are copied, so a later
		// failure leaves argc at 2 beside a null result. Callers must test the pointer, not the
		// count.
		EXPECT_EQ(argc, fail == 0 ? -1 : 2);
	}
	// Disarms the countdown in case a split made fewer allocations than expected, so that later
	// tests are not hit.
	fail_countdown = -1;
}

TEST(Numbers, Bcd)
{
	EXPECT_EQ(bin2bcd(59), 0x59);
	EXPECT_EQ(bcd2bin(0x59), 59u);
	for (unsigned v = 0; v < 100; v++)
		EXPECT_EQ(bcd2bin(bin2bcd(v)), v);
}

TEST(Numbers, IntSqrt)
{
	// Values at and beside perfect squares, where a root is most easily off by one. The last
	// product wraps to 0 in 64 bits, so that entry equals ~0ull.
	for (unsigned long long x : {0ull, 1ull, 2ull, 3ull, 4ull, 15ull, 16ull, 17ull, 1ull << 62,
				     (1ull << 62) - 1, ~0ull, 4294967295ull * 4294967295ull,
				     4294967296ull * 4294967296ull - 1})
	{
		// For ~0ull the root is 4294967295 and (r + 1) squared is 2^64, which needs the 128-bit
		// type.
		unsigned __int128 r = int_sqrt(x);
		EXPECT_LE(r * r, x) << x;
		EXPECT_GT((r + 1) * (r + 1), x) << x;
	}
	std::mt19937_64 rng(3);
	for (int i = 0; i < 10000; i++) {
		// The random shift spreads the values over all magnitudes; unshifted, nearly all would be
		// close to 64 bits long. The fixed seed makes a failure repeatable.
		unsigned long long x = rng() >> (rng() % 64);
		unsigned __int128 r = int_sqrt(x);
		ASSERT_LE(r * r, x);
		ASSERT_GT((r + 1) * (r + 1), x);
	}
}

}  // namespace
