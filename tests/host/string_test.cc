// The kernel's string and memory routines (lib/string.cc), called as vx_*
// where the C library has the same name, checked against the C library
// where the semantics agree and against tables where they do not.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "vx_libc.h"
#include "vorix/string.h"

namespace {

// Reduces a result to -1, 0 or 1, since the C library fixes only the sign of its comparisons.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(StringCopy, StrlcpyTruncatesAndReturnsSourceLength)
{
	char buf[8];
	memset(buf, 'z', sizeof(buf));
	// Returns the full source length, 10, not the 3 characters copied, so a result at or above the
	// size means truncation. The 'z' at index 4 shows that nothing past the size was written.
	EXPECT_EQ(vx_strlcpy(buf, "abcdefghij", 4), 10u);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(buf[4], 'z');
	memset(buf, 'z', sizeof(buf));
	// Size 0 leaves no room even for a terminator, so the buffer must stay untouched.
	EXPECT_EQ(vx_strlcpy(buf, "abcdefghij", 0), 10u);
	EXPECT_EQ(buf[0], 'z');
	EXPECT_EQ(vx_strlcpy(buf, "ab", sizeof(buf)), 2u);
	EXPECT_STREQ(buf, "ab");
}

TEST(StringCopy, StrncpyPadsWithNulsAndDoesNotTerminateWhenFull)
{
	char buf[8];
	memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(vx_strncpy(buf, "ab", 5), buf);
	// An explicit length is needed to compare past the NULs: two characters, three of padding,
	// then the untouched sixth byte.
	EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0z", 6));
	memset(buf, 'z', sizeof(buf));
	vx_strncpy(buf, "abcdef", 3);
	EXPECT_EQ(std::string(buf, 4), "abcz");
}

TEST(StringCopy, StrcatStrncatStrlcat)
{
	char buf[16] = "ab";
	EXPECT_EQ(vx_strcat(buf, "cd"), buf);
	EXPECT_STREQ(buf, "abcd");
	// The limit counts source characters; the terminator is written in addition to them.
	vx_strncat(buf, "efgh", 2);
	EXPECT_STREQ(buf, "abcdef");
	vx_strncat(buf, "xyz", 0);
	EXPECT_STREQ(buf, "abcdef");

	char small[6] = "abc";
	// Returns the length it tried to build, 3 + 5 = 8. Only five characters and the NUL fit in six
	// bytes.
	EXPECT_EQ(vx_strlcat(small, "defgh", sizeof(small)), 8u);
	EXPECT_STREQ(small, "abcde");
	char exact[6] = "abc";
	EXPECT_EQ(vx_strlcat(exact, "", sizeof(exact)), 3u);
	EXPECT_STREQ(exact, "abc");
}

TEST(StringCopyDeathTest, StrlcatOfOverlongDestinationIsABug)
{
	char buf[8] = "abcdefg";
	// The first 4 bytes of buf hold no NUL, so the string there is already longer than the stated
	// size. The empty pattern accepts any death message.
	EXPECT_DEATH(vx_strlcat(buf, "x", 4), "");
}

TEST(StringCompare, StrcmpReturnsExactlyMinusOneZeroOne)
{
	// The last two rows need bytes compared as unsigned: as signed chars, 0x80 and 0xff would sort
	// below 'a'.
	struct {
		const char *a, *b;
		int want;
	} cases[] = {
		{"a", "b", -1}, {"b", "a", 1}, {"abc", "abc", 0}, {"", "", 0},
		{"ab", "abc", -1}, {"abc", "ab", 1}, {"\x80", "a", 1}, {"a", "\xff", -1},
	};
	for (auto &c : cases) {
		EXPECT_EQ(vx_strcmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
		EXPECT_EQ(vx_strncmp(c.a, c.b, 100), c.want);
	}
	EXPECT_EQ(vx_strncmp("abcx", "abcy", 3), 0);
	EXPECT_EQ(vx_strncmp("x", "y", 0), 0);
}

TEST(StringCompare, MemcmpReturnsByteDifference)
{
	EXPECT_EQ(vx_memcmp("abc", "abd", 3), 'c' - 'd');
	// Unsigned bytes give 224; signed ones would give -32.
	EXPECT_EQ(vx_memcmp("\xf0", "\x10", 1), 0xf0 - 0x10);
	EXPECT_EQ(vx_memcmp("abc", "abd", 2), 0);
	EXPECT_EQ(vx_memcmp("a", "b", 0), 0);
}

TEST(StringCompare, CaseInsensitiveFoldsLatin1Capitals)
{
	EXPECT_EQ(strnicmp("\xc0", "\xe0", 1), 0);
	EXPECT_EQ(strnicmp("\xde", "\xfe", 1), 0);
	// These two codes lie 0x20 apart like the letter pairs around them, so folding by range alone
	// would wrongly make them equal.
	EXPECT_NE(strnicmp("\xd7", "\xf7", 1), 0);  // multiplication/division signs
	EXPECT_EQ(strnicmp("HeLLo", "hello", 5), 0);
	EXPECT_EQ(strnicmp("abc", "xyz", 0), 0);
	EXPECT_EQ(strnicmp("abX", "abY", 2), 0);
	EXPECT_EQ(strnicmp("abC", "abd", 3), 'c' - 'd');
	// At a NUL the raw bytes are compared, unfolded.
	EXPECT_EQ(strnicmp("ab", "abC", 3), -'C');
	EXPECT_EQ(vx_strcasecmp("\xc9T\xc9", "\xe9t\xe9"), 0);
	EXPECT_EQ(vx_strcasecmp("ABC", "abd"), 'c' - 'd');
	EXPECT_EQ(vx_strncasecmp("ABCx", "abcy", 3), 0);
	EXPECT_EQ(vx_strncasecmp("x", "y", 0), 0);
	EXPECT_LT(vx_strncasecmp("ab", "abc", 5), 0);
}

TEST(StringSearch, CharacterSearches)
{
	const char *s = "hello";
	EXPECT_EQ(vx_strchr(s, 'l'), s + 2);
	EXPECT_EQ(vx_strchr(s, '\0'), s + 5);
	EXPECT_EQ(vx_strchr(s, 'z'), nullptr);
	EXPECT_EQ(vx_strrchr(s, 'l'), s + 3);
	EXPECT_EQ(vx_strrchr(s, '\0'), s + 5);
	EXPECT_EQ(vx_strrchr(s, 'z'), nullptr);
	EXPECT_EQ(strnchr(s, 3, 'l'), s + 2);
	EXPECT_EQ(strnchr(s, 2, 'l'), nullptr);
	// Unlike strchr, strnchr stops at the terminator without matching it, even when the count
	// reaches past it.
	EXPECT_EQ(strnchr(s, 10, '\0'), nullptr);
	EXPECT_EQ(vx_memchr(s, 'o', 5), s + 4);
	EXPECT_EQ(vx_memchr(s, 'o', 4), nullptr);
}

TEST(StringSearch, MemscanReturnsEndWhenAbsent)
{
	char buf[] = "abcdef";
	EXPECT_EQ(memscan(buf, 'd', 6), buf + 3);
	// A miss is reported as the address just past the block, not as null, so callers must compare
	// with the end.
	EXPECT_EQ(memscan(buf, 'z', 6), buf + 6);
	EXPECT_EQ(memscan(buf, 'a', 0), buf);
}

TEST(StringSearch, SpansAndSubstrings)
{
	const char *h = "haystack";
	EXPECT_EQ(vx_strstr(h, ""), h);
	EXPECT_EQ(vx_strstr(h, "st"), h + 3);
	EXPECT_EQ(vx_strstr(h, "stacks"), nullptr);
	EXPECT_EQ(vx_strstr("", "a"), nullptr);
	// The result is the earliest match in h, not the first character of the set: 'c' is at 6, 'k'
	// at 7.
	EXPECT_EQ(vx_strpbrk(h, "kc"), h + 6);
	EXPECT_EQ(vx_strpbrk(h, "xqz"), nullptr);
	EXPECT_EQ(vx_strspn(h, "ahy"), 3u);
	EXPECT_EQ(vx_strcspn(h, "st"), 3u);
	// With nothing to reject, the span runs to the terminator and equals the string length.
	EXPECT_EQ(vx_strcspn(h, ""), 8u);
	EXPECT_EQ(vx_strnlen(h, 4), 4u);
	EXPECT_EQ(vx_strnlen(h, 100), 8u);
}

TEST(StringSearch, StrsepSplitsInPlace)
{
	// Must be a writable array, because strsep overwrites each delimiter with a NUL.
	char buf[] = "a,b;;c";
	char *p = buf;
	EXPECT_STREQ(vx_strsep(&p, ",;"), "a");
	EXPECT_STREQ(vx_strsep(&p, ",;"), "b");
	// Adjacent delimiters yield an empty field instead of being merged.
	EXPECT_STREQ(vx_strsep(&p, ",;"), "");
	EXPECT_STREQ(vx_strsep(&p, ",;"), "c");
	// The last field has no delimiter after it, so the cursor becomes null, and the next call
	// returns null.
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(vx_strsep(&p, ",;"), nullptr);
}

TEST(StringText, StrstripAndSysfsStreq)
{
	char buf[] = "   x  ";
	char *r = strstrip(buf);
	// Leading blanks are skipped by moving the returned pointer, while trailing ones are cut by
	// writing a NUL into the buffer. Callers must therefore use the result, not buf.
	EXPECT_EQ(r, buf + 3);
	EXPECT_STREQ(r, "x");
	EXPECT_EQ(buf[4], '\0');
	char empty[] = "";
	EXPECT_EQ(strstrip(empty), empty);
	char blank[] = " \t\n";
	EXPECT_STREQ(strstrip(blank), "");
	EXPECT_EQ(blank[0], '\0');

	// A single trailing newline on either side is ignored; a second one still counts as a
	// difference.
	struct {
		const char *a, *b;
		bool want;
	} cases[] = {
		{"on\n", "on", true}, {"on\n\n", "on", false}, {"on", "on\n", true},
		{"on", "on", true}, {"on", "off", false}, {"o", "on\n", false},
		{"\n", "", true}, {"on\n", "on\n", true},
	};
	for (auto &c : cases)
		EXPECT_EQ(sysfs_streq(c.a, c.b), c.want) << c.a << "|" << c.b;
}

// Against the C library over random contents, lengths and alignments.
TEST(StringMemory, BlockRoutinesMatchLibc)
{
	std::mt19937_64 rng(1);
	std::vector<unsigned char> src(600), a(640), b(640);
	for (int iter = 0; iter < 3000; iter++) {
		for (auto &x : src)
			x = rng();
		size_t n = rng() % 300, so = rng() % 16, dofs = rng() % 16;
		// Both buffers start with the same random bytes and are later compared whole, so a stray
		// write outside the block shows up too.
		for (size_t i = 0; i < a.size(); i++)
			a[i] = b[i] = rng();
		EXPECT_EQ(vx_memcpy(&a[dofs], &src[so], n), &a[dofs]);
		memcpy(&b[dofs], &src[so], n);
		ASSERT_EQ(a, b) << "memcpy n=" << n;

		int c = rng() & 0xff;
		EXPECT_EQ(vx_memset(&a[dofs], c, n), &a[dofs]);
		memset(&b[dofs], c, n);
		ASSERT_EQ(a, b) << "memset n=" << n;

		for (size_t i = 0; i < a.size(); i++)
			a[i] = b[i] = rng();
		// Independent offsets let the regions overlap in either direction or not at all. The
		// furthest byte is 319 + 299 - 1 = 617, inside the 640-byte buffers.
		size_t from = rng() % 320, to = rng() % 320;
		EXPECT_EQ(vx_memmove(&a[to], &a[from], n), &a[to]);
		memmove(&b[to], &b[from], n);
		ASSERT_EQ(a, b) << "memmove n=" << n;

		ASSERT_EQ(sign(vx_memcmp(&a[from], &b[to], n)), sign(memcmp(&a[from], &b[to], n)));
	}
}

TEST(StringMemory, StringRoutinesMatchLibcSigns)
{
	std::mt19937 rng(2);
	for (int iter = 0; iter < 5000; iter++) {
		// Up to five characters from an alphabet of seven, so equal words, shared prefixes and
		// substring hits are common. The high bytes exercise unsigned comparison.
		auto word = [&] {
			std::string s;
			size_t n = rng() % 6;
			for (size_t i = 0; i < n; i++)
				s += "aAbB\xc0\xe0\xff"[rng() % 7];
			return s;
		};
		std::string x = word(), y = word();
		size_t n = rng() % 7;
		// Only the library result goes through sign(), because vx_strcmp itself must return
		// exactly -1, 0 or 1.
		ASSERT_EQ(vx_strcmp(x.c_str(), y.c_str()), sign(strcmp(x.c_str(), y.c_str())));
		ASSERT_EQ(vx_strncmp(x.c_str(), y.c_str(), n), sign(strncmp(x.c_str(), y.c_str(), n)));
		ASSERT_EQ(vx_strlen(x.c_str()), x.size());
		ASSERT_EQ(vx_strspn(x.c_str(), y.c_str()), strspn(x.c_str(), y.c_str()));
		ASSERT_EQ(vx_strcspn(x.c_str(), y.c_str()), strcspn(x.c_str(), y.c_str()));
		ASSERT_EQ(vx_strstr(x.c_str(), y.c_str()), strstr(x.c_str(), y.c_str()));
		ASSERT_EQ(vx_strpbrk(x.c_str(), y.c_str()), strpbrk(x.c_str(), y.c_str()));
	}
}

// Lengths of 4 GiB and more must not be truncated to 32 bits. The windows
// are built from a small shared buffer mapped many times over, followed by
// a page of its own: a truncated length never reaches that page.
class HugeWindow {
public:
	// The body is 64 views of this one 64 MiB chunk, so 4 GiB of addresses need only 64 MiB of
	// shared memory.
	static constexpr size_t chunk = 64ul << 20;
	static constexpr size_t body = 4ul << 30;
	static constexpr size_t tail = 4096;

	bool map()
	{
		// Reserves one contiguous range without access. The MAP_FIXED calls below then replace
		// pages inside it and cannot hit unrelated mappings.
		base_ = (char *)mmap(nullptr, body + tail, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (base_ == MAP_FAILED)
			return false;
		int fd = memfd_create("window", 0);
		int tfd = memfd_create("tail", 0);
		// A new memfd is empty, and touching a mapping beyond its end would raise SIGBUS, so both
		// are sized before use.
		if (fd < 0 || tfd < 0 || ftruncate(fd, chunk) || ftruncate(tfd, tail))
			return false;
		for (size_t off = 0; off < body; off += chunk)
			if (mmap(base_ + off, chunk, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED)
				return false;
		if (mmap(base_ + body, tail, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, tfd, 0) == MAP_FAILED)
			return false;
		// The mappings keep the memory alive after the descriptors are closed.
		close(fd);
		close(tfd);
		return true;
	}
	~HugeWindow()
	{
		// Covers both an object never mapped and a failed reservation. One munmap of the full
		// length also removes the fixed mappings inside it.
		if (base_ && base_ != MAP_FAILED)
			munmap(base_, body + tail);
	}
	char *base() { return base_; }
	char *tail_page() { return base_ + body; }

private:
	char *base_ = nullptr;
};

TEST(StringMemory, LengthsOfFourGibibytesAndMore)
{
	HugeWindow a, b;
	if (!a.map() || !b.map())
		GTEST_SKIP() << "cannot map a 4 GiB window";
	// This is 2^32 + 100. Cut to 32 bits it becomes 100, and the tail page would stay untouched.
	const size_t n = HugeWindow::body + 100;

	vx_memset(a.base(), 0x5a, n);
	EXPECT_EQ(a.tail_page()[0], 0x5a);
	EXPECT_EQ(a.tail_page()[99], 0x5a);
	// The first byte beyond n still has the zero a fresh memfd starts with, so the fill did not
	// overrun.
	EXPECT_EQ(a.tail_page()[100], 0);

	// Filling one chunk fills the whole body, since every chunk maps the same memory.
	memset(b.base(), 0x11, HugeWindow::chunk);
	vx_memcpy(b.tail_page(), "tail", 4);
	vx_memcpy(a.base(), b.base(), n);
	// The fifth byte was 0x5a after the fill above, so a NUL there shows that the copy replaced it
	// from b's zeroed tail.
	EXPECT_EQ(std::string(a.tail_page(), 5), std::string("tail\0", 5));
	EXPECT_EQ(a.base()[0], 0x11);
}

}  // namespace
