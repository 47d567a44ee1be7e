// The character-set registry, the built-in tables and the UTF conversions.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/nls.h"

// The module request and module references, recorded.
static std::vector<std::string> requests;
// The balance of references taken and dropped over all tables, as the stubs below ignore which
// module they get. It is not reset between tests, so a test must unload what it loads.
static int refs;
extern "C" int __request_module(bool, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requests.push_back(buf);
	// The request fails without registering anything, so a lookup that gets this far must come
	// back empty.
	return -ENOENT;
}
// A result of 1 means the reference was taken.
extern "C" int try_module_get(module *) { refs++; return 1; }
extern "C" void module_put(module *) { refs--; }

namespace {

struct Registered : ::testing::Test {
	// Runs once before the first test of this suite, and the three tables then stay registered for
	// the tests that follow.
	static void SetUpTestSuite()
	{
		ASSERT_EQ(init_nls_cp437(), 0);
		ASSERT_EQ(init_nls_ascii(), 0);
		ASSERT_EQ(init_nls_iso8859_1(), 0);
	}
	void SetUp() override { requests.clear(); }
};

TEST_F(Registered, LookupByExactNameAndModuleRequest)
{
	nls_table *t = load_nls("cp437");
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t->charset, "cp437");
	EXPECT_TRUE(requests.empty());
	EXPECT_EQ(refs, 1);
	unload_nls(t);
	EXPECT_EQ(refs, 0);
	unload_nls(nullptr);

	// Names are matched by case, so "CP437" misses the registered table, and its spelling goes
	// unchanged into the module name.
	EXPECT_EQ(load_nls("CP437"), nullptr);
	EXPECT_EQ(load_nls("koi8-r"), nullptr);
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0], "nls_CP437");
	EXPECT_EQ(requests[1], "nls_koi8-r");
}

TEST_F(Registered, RegisterTwiceAndUnregisterUnknown)
{
	nls_table *t = load_nls("ascii");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(register_nls(t), -EBUSY);
	unload_nls(t);
	// The copy has the same charset name at another address, which shows that unregistering looks
	// for the table itself and not for its name.
	nls_table other = *t;
	other.next = nullptr;
	EXPECT_EQ(unregister_nls(&other), -EINVAL);
	// The head of the list has no next link but is still in the list.
	nls_table *head = load_nls("iso8859-1");
	ASSERT_NE(head, nullptr);
	if (!head->next) {
		EXPECT_EQ(register_nls(head), -EBUSY);
	}
	unload_nls(head);
}

// The default table falls back while no "utf8" table is registered; once
// it is, load_nls_default hands it out.
TEST_F(Registered, DefaultThenUtf8)
{
	// This half must come before init_nls_utf8 below, since the fallback is handed out only while
	// that table is missing.
	nls_table *d = load_nls_default();
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->charset, "default");
	unsigned char c = 0;
	// The default table maps a code point to the byte of the same value, so U+0100 has no byte.
	// The two errors differ: -EINVAL for no mapping, -ENAMETOOLONG for no room.
	EXPECT_EQ(d->uni2char(0x00E9, &c, 1), 1);
	EXPECT_EQ(c, 0xE9);
	EXPECT_EQ(d->uni2char(0x0100, &c, 1), -EINVAL);
	EXPECT_EQ(d->uni2char(0x0041, &c, 0), -ENAMETOOLONG);
	unload_nls(d);

	ASSERT_EQ(init_nls_utf8(), 0);
	nls_table *u = load_nls_default();
	ASSERT_NE(u, nullptr);
	EXPECT_STREQ(u->charset, "utf8");
	unsigned char buf[NLS_MAX_CHARSET_SIZE];
	EXPECT_EQ(u->uni2char(0x20AC, buf, sizeof(buf)), 3);
	EXPECT_EQ(buf[0], 0xE2);
	wchar16_t w = 0;
	EXPECT_EQ(u->char2uni(buf, 3, &w), 3);
	EXPECT_EQ(w, 0x20AC);
	unload_nls(u);
	// Takes the table out again, so that later tests, or a repeat of this one, meet the registry
	// without "utf8".
	unregister_nls(u);
}

struct TableCase {
	const char *name;
	int mapped;	// bytes with a code point (byte 0 never has one)
	// For iso8859-1 the 56 pairs are the 26 of a to z and the 30 from 0xC0 to 0xDE, where 0xD7 is
	// left out.
	int npairs;	// upper/lower pairs in the case tables
	std::vector<std::pair<unsigned, unsigned>> spots;	// byte, code point
	std::vector<std::pair<unsigned, unsigned>> pairs;	// upper, lower
	std::vector<unsigned> alone;	// letters without a partner
};

const TableCase table_cases[] = {
	{"cp437", 255, 36,
	 {{0x41, 0x41}, {0x80, 0x00C7}, {0x9E, 0x20A7}, {0x9F, 0x0192}, {0xE1, 0x00DF}, {0xE4, 0x03A3},
	  {0xEC, 0x221E}, {0xFB, 0x221A}, {0xFE, 0x25A0}, {0xFF, 0x00A0}, {0xB0, 0x2591}, {0xA9, 0x2310}},
	 {{'A', 'a'}, {'Z', 'z'}, {0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82}, {0x92, 0x91},
	  {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}, {0xE4, 0xE5}, {0xE8, 0xED}},
	 {0x83, 0xE1, 0x98}},
	{"ascii", 127, 26, {{0x41, 0x41}, {0x7F, 0x7F}}, {{'A', 'a'}, {'M', 'm'}}, {0xC0, 0xE0}},
	{"iso8859-1", 255, 56, {{0xE9, 0xE9}, {0xFF, 0xFF}, {0xA0, 0xA0}},
	 {{'A', 'a'}, {0xC0, 0xE0}, {0xDE, 0xFE}, {0xC9, 0xE9}, {0xD6, 0xF6}, {0xD8, 0xF8}},
	 {0xD7, 0xF7, 0xB5, 0xDF, 0xFF}},
};

// Each byte's code point converts back to that byte, no other code point
// converts at all, and the case tables hold exactly the listed partners.
TEST_F(Registered, TablesRoundTripAndCasePairs)
{
	for (const auto &tc : table_cases) {
		SCOPED_TRACE(tc.name);
		nls_table *t = load_nls(tc.name);
		ASSERT_NE(t, nullptr);
		int mapped = 0;
		// Maps a code point to the byte that produced it, with -1 for none; the reverse check
		// below reads it.
		std::vector<int> seen(0x10000, -1);
		for (unsigned b = 0; b < 256; b++) {
			const unsigned char raw = (unsigned char)b;
			// Starts at a value other than 0, so that the check after a failure shows that
			// char2uni itself stored the 0.
			wchar16_t u = 0xFFFF;
			int r = t->char2uni(&raw, 1, &u);
			if (r < 0) {
				EXPECT_EQ(r, -EINVAL) << b;
				EXPECT_EQ(u, 0) << b;
				continue;
			}
			EXPECT_EQ(r, 1);
			mapped++;
			seen[u] = (int)b;
		}
		EXPECT_EQ(mapped, tc.mapped);
		// Goes through all 65536 values, so a stray reverse mapping shows up as well as a missing
		// one. Code point 0 has no byte and must fail like the others.
		for (unsigned u = 0; u < 0x10000; u++) {
			unsigned char c = 0;
			int r = t->uni2char((wchar16_t)u, &c, 1);
			if (seen[u] < 0) {
				ASSERT_EQ(r, -EINVAL) << std::hex << u;
			} else {
				ASSERT_EQ(r, 1) << std::hex << u;
				ASSERT_EQ(c, seen[u]) << std::hex << u;
			}
		}
		for (auto [b, u] : tc.spots) {
			const unsigned char raw = (unsigned char)b;
			wchar16_t got = 0;
			EXPECT_EQ(t->char2uni(&raw, 1, &got), 1);
			EXPECT_EQ(got, u) << std::hex << b;
		}
		int partners = 0;
		for (unsigned c = 0; c < 256; c++)
			partners += (t->charset2lower[c] != 0) + (t->charset2upper[c] != 0);
		// A zero entry means no partner. A pair fills one entry in each table, so cp437's 36 pairs
		// make 72; an extra entry beyond the listed samples would break the sum.
		EXPECT_EQ(partners, 2 * tc.npairs);
		for (auto [up, low] : tc.pairs) {
			EXPECT_EQ(nls_tolower(t, (unsigned char)up), low) << std::hex << up;
			EXPECT_EQ(nls_toupper(t, (unsigned char)low), up) << std::hex << low;
		}
		for (unsigned c : tc.alone) {
			EXPECT_EQ(t->charset2lower[c], 0) << std::hex << c;
			EXPECT_EQ(t->charset2upper[c], 0) << std::hex << c;
		}
		unsigned char c;
		EXPECT_EQ(t->uni2char(0x41, &c, 0), -ENAMETOOLONG);
		unload_nls(t);
	}
}

TEST(Utf8, SingleSequences)
{
	struct {
		std::vector<unsigned char> in;
		// The length passed to the decoder, which may be less than the array holds: the euro
		// sign's three bytes with a length of 2 test a cut-off sequence. The 0xFF row passes seven
		// bytes, so it cannot fail for being short.
		int len;
		int want;
		unicode_t cp;
	} cases[] = {
		{{0x41}, 1, 1, 0x41},
		{{0xC3, 0xA9}, 2, 2, 0xE9},
		{{0xE2, 0x82, 0xAC}, 3, 3, 0x20AC},
		{{0xF0, 0x9F, 0x98, 0x80}, 4, 4, 0x1F600},
		{{0xF4, 0x8F, 0xBF, 0xBF}, 4, 4, 0x10FFFF},
		{{0xC0, 0x80}, 2, -1, 0},		// overlong
		{{0xE0, 0x80, 0xAF}, 3, -1, 0},		// overlong
		{{0xED, 0xA0, 0x80}, 3, -1, 0},		// surrogate
		{{0xF4, 0x90, 0x80, 0x80}, 4, -1, 0},	// above U+10FFFF
		{{0xC3, 0x41}, 2, -1, 0},		// not a continuation
		{{0xE2, 0x82, 0xAC}, 2, -1, 0},		// cut short
		{{0x80}, 1, -1, 0},			// stray continuation
		{{0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 7, -1, 0},
	};
	for (const auto &c : cases) {
		unicode_t u = 0;
		EXPECT_EQ(utf8_to_utf32(c.in.data(), c.len, &u), c.want) << std::hex << (unsigned)c.in[0];
		if (c.want > 0) {
			EXPECT_EQ(u, c.cp);
		}
	}
	u8 out[8];
	EXPECT_EQ(utf32_to_utf8(0x1F600, out, 8), 4);
	EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{0xF0, 0x9F, 0x98, 0x80}));
	// Three bytes are needed and two are offered, so the call fails rather than writing part of a
	// sequence.
	EXPECT_EQ(utf32_to_utf8(0x20AC, out, 2), -1);
	EXPECT_EQ(utf32_to_utf8(0xD800, out, 8), -1);
	EXPECT_EQ(utf32_to_utf8(0x110000, out, 8), -1);
	EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 8), 0);
	// Every code point of the basic plane and beyond encodes and decodes
	// back to itself, surrogates excepted.
	for (unicode_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
		int n = utf32_to_utf8(cp, out, 8);
		if (cp >= 0xD800 && cp <= 0xDFFF) {
			ASSERT_EQ(n, -1);
			continue;
		}
		ASSERT_GT(n, 0) << cp;
		unicode_t back;
		// The decoder gets exactly the bytes written and must use them all.
		ASSERT_EQ(utf8_to_utf32(out, n, &back), n) << cp;
		ASSERT_EQ(back, cp);
	}
}

TEST(Utf8, Strings)
{
	wchar16_t w[16];
	const u8 smile[] = {0xF0, 0x9F, 0x98, 0x80};
	EXPECT_EQ(utf8s_to_utf16s(smile, 4, w), 2);
	// U+1F600 less 0x10000 is 0xF600. Its upper bits, 0x3D, are added to 0xD800 and its lower ten,
	// 0x200, to 0xDC00.
	EXPECT_EQ(w[0], 0xD83D);
	EXPECT_EQ(w[1], 0xDE00);
	const u8 mixed[] = {'a', 0xC3, 0xA9, 0, 'z'};
	EXPECT_EQ(utf8s_to_utf16s(mixed, 5, w), 2);	// stops at the 0 byte
	EXPECT_EQ(w[1], 0xE9);
	const u8 bad[] = {'a', 'b', 0xC0, 0x80};
	// One bad sequence fails the whole call; the two good letters before it are not returned as a
	// count.
	EXPECT_EQ(utf8s_to_utf16s(bad, 4, w), -EINVAL);

	struct {
		std::vector<wchar16_t> in;
		utf16_endian endian;
		// The output limit in bytes. With 2, U+00E9 fills it and the A after it is lost, whereas
		// U+20AC needs 3 and is skipped, so the A behind it still fits.
		int room;
		std::vector<u8> want;
	} cases[] = {
		{{0x4100}, UTF16_BIG_ENDIAN, 8, {'A'}},
		{{0x0041}, UTF16_LITTLE_ENDIAN, 8, {'A'}},
		{{0xDC00, 0x0042}, UTF16_HOST_ENDIAN, 8, {'B'}},
		{{0xDC00, 0xDC00, 0x0042}, UTF16_HOST_ENDIAN, 8, {'B'}},	/* two lone low halves */
		{{0xD83D, 0x0041}, UTF16_HOST_ENDIAN, 8, {'A'}},
		{{0x0041, 0xD83D}, UTF16_HOST_ENDIAN, 8, {'A'}},
		{{0xD83D, 0xDE00}, UTF16_HOST_ENDIAN, 8, {0xF0, 0x9F, 0x98, 0x80}},
		{{0x00E9, 0x0041}, UTF16_HOST_ENDIAN, 2, {0xC3, 0xA9}},
		{{0x20AC, 0x0041}, UTF16_HOST_ENDIAN, 2, {'A'}},	// too long, dropped
		{{0x0041, 0x0000, 0x0042}, UTF16_HOST_ENDIAN, 8, {'A'}},
	};
	for (const auto &c : cases) {
		u8 out[16] = {};
		int n = utf16s_to_utf8s(c.in.data(), (int)c.in.size(), c.endian, out, c.room);
		// A result of zero or less is compared as an empty string, so it fails the row instead of
		// forming a bad range.
		EXPECT_EQ(std::vector<u8>(out, out + (n > 0 ? n : 0)), c.want) << std::hex << c.in[0];
	}
}

} // namespace
