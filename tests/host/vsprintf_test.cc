// The kernel's formatted output and input (lib/vsprintf.cc) and character
// classes (lib/ctype.cc): tables of conversions, a differential check
// against the C library's snprintf where the two agree, and the parsers.
#include <gtest/gtest.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include "vx_libc.h"
#include "host_support.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ioport.h"
#include "vorix/printk.h"

// Formats the kernel accepts but the compiler's printf checker does not.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"

// A small symbol table behind %pS/%ps.
struct fake_sym {
	// A symbol covers addr up to but not including addr + size: do_work spans 0x1000 to 0x107f.
	// mod is null for a symbol that belongs to no module.
	unsigned long addr, size;
	const char *name, *mod;
};
static const fake_sym fake_syms[] = {
	{0x1000, 0x80, "do_work", nullptr},
	{0x2000, 0x40, "mod_fn", "mymod"},
};

// Returns null for an address outside every symbol; 0x5000 is used in the cases below for that
// fallback.
static const fake_sym *fake_find(unsigned long a)
{
	for (const auto &s : fake_syms)
		if (a >= s.addr && a < s.addr + s.size)
			return &s;
	return nullptr;
}

extern "C" const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
				       unsigned long *offset, char **modname, char *namebuf)
{
	const fake_sym *s = fake_find(addr);
	// The name is emptied before the lookup can fail, so a caller that formats namebuf without
	// looking at the result prints nothing. The case \"|%ps|\" with 0x5000, which expects \"||\",
	// depends on this.
	namebuf[0] = '\0';
	if (!s)
		return nullptr;
	std::strcpy(namebuf, s->name);
	*symbolsize = s->size;
	*offset = addr - s->addr;
	*modname = const_cast<char *>(s->mod);
	return namebuf;
}

// Produces the name with offset and size that the %pS cases expect: 0x1010 gives
// do_work+0x10/0x80. It formats through vx_sprintf, so the formatter under test is entered a
// second time while it handles the outer conversion. An unknown address is printed as a plain
// number.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	const fake_sym *s = fake_find(address);
	if (!s)
		return vx_sprintf(buffer, "0x%lx", address);
	if (s->mod)
		return vx_sprintf(buffer, "%s+%#lx/%#lx [%s]", s->name, address - s->addr, s->size,
				  s->mod);
	return vx_sprintf(buffer, "%s+%#lx/%#lx", s->name, address - s->addr, s->size);
}

// Switches for the allocator below. They are global and keep their value between tests, so a test
// that sets fail_alloc has to clear it again.
static bool fail_alloc;
static size_t last_alloc;
// The size is noted even when the allocation is made to fail. Memory comes from the host's malloc,
// so the kfree below has to hand it to std::free.
extern "C" void *__kmalloc(size_t size, unsigned flags)
{
	last_alloc = size;
	return fail_alloc ? nullptr : std::malloc(size);
}
extern "C" void kfree(const void *p) { std::free(const_cast<void *>(p)); }

namespace {

// One conversion with its expected text. The call is stored as a function so that the same format
// and arguments can be repeated with any buffer and size; src is the argument list as source text
// and names the case in a failure message.
struct out_case {
	const char *want;
	int (*run)(char *buf, size_t size);
	const char *src;
};

// The lambda captures nothing, which is what lets it convert to a plain function pointer. For that
// reason the arguments can only be constants or objects with static storage, such as the arrays
// that follow.
#define OUT(want, ...) {want, [](char *b, size_t n) { return vx_snprintf(b, n, __VA_ARGS__); }, #__VA_ARGS__}

const unsigned char ip_a[4] = {192, 168, 0, 1};
const unsigned char mac_a[6] = {0, 1, 2, 3, 4, 5};
const unsigned char v6_doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char v6_zero[16] = {};
const unsigned char v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// As groups this is 1:0:0:1:0:0:0:1. The second run of zeros is longer, three against two, so it
// is the one shortened to \"::\".
const unsigned char v6_long2nd[16] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
// Groups 1:0:0:1:0:0:1:1 hold two runs of equal length; the first one is shortened, giving
// 1::1:0:0:1:1.
const unsigned char v6_equal[16] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1};
// Five zero groups followed by ffff make the last four bytes print in dotted form.
const unsigned char v6_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
const unsigned char v6_1_8[16] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
// A single zero group is not worth a \"::\" and stays as 0.
const unsigned char v6_single0[16] = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
const unsigned char v6_tail[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 0};
// Each group loses its leading zeros but keeps the inner and trailing ones: 0x00ab prints as ab,
// 0x1000 as 1000 and 0x0ff0 as ff0.
const unsigned char v6_groups[16] = {0x0a, 0x0b, 0x00, 0xab, 0x10, 0x00, 0x00, 0x01,
				     0x01, 0x00, 0xff, 0xff, 0x00, 0x10, 0x0f, 0xf0};
// The group 5efe before the last four bytes also selects the dotted form; the next address shows
// the same with 0200 in front of it.
const unsigned char v6_isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 168, 0, 1};
const unsigned char v6_isatap2[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 1, 2, 3, 4};
// Zeros alone in front of the last four bytes do not select the dotted form, so they print as the
// groups 102:304.
const unsigned char v6_compat[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
// The ffff group is present but group 3 is 1, so the prefix is not all zero and the tail stays
// hexadecimal.
const unsigned char v6_mapped_nz[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
const unsigned char v6_max[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
				  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
resource res_io1 = {0x3f8, 0x3ff, "serial", IORESOURCE_IO};
resource res_io2 = {0x60, 0x64, "keyboard", IORESOURCE_IO};
// Memory bounds are padded with zeros to at least six digits, so 0x1000 prints as 0x001000,
// whereas the port range 0x60 keeps its two digits.
resource res_mem = {0x1000, 0x1fff, "ram", IORESOURCE_MEM};
resource res_none = {0x10, 0x20, "other", 0};
resource res_big = {0xfee00000ULL, 0xffffffffffffffffULL, "top", IORESOURCE_MEM};
const char *null_str = nullptr;

// Some rules worth knowing before changing a row: a string pointer as low as 100 prints as <NULL>;
// %c keeps the low byte, 0x1e9 giving 0xe9; %hhd of 200 is 200 - 256 = -56. A letter after %p is
// swallowed even when it selects nothing, so \"%pX\" prints the bare pointer, while the colon of
// \"%p:\" is ordinary text. A precision of 2147483648 acts as zero for strings. Unknown
// conversions are copied to the output as written.
const out_case out_cases[] = {
	// Strings and characters.
	OUT("hello", "%s", "hello"),
	OUT("   ab", "%5s", "ab"),
	OUT("ab   |", "%-5s|", "ab"),
	OUT("a", "%.1s", "ab"),
	OUT("hello", "%.s", "hello"),
	OUT("", "%.*s", -1, "hello"),
	OUT("he", "%.*s", 2, "hello"),
	OUT("", "%.2147483648s", "hello"),
	OUT("", "%.4294967295s", "hello"),
	OUT("   ab", "%05s", "ab"),
	OUT("<NULL>", "%s", null_str),
	OUT("<NU", "%.3s", null_str),
	OUT("<NULL>", "%s", (const char *)100),
	OUT("  x", "%3c", 'x'),
	OUT("x  |", "%-3c|", 'x'),
	OUT("  x", "%03c", 'x'),
	OUT("\xe9", "%c", 0x1e9),
	// Signed and unsigned decimal.
	OUT("7   ", "%*d", -4, 7),
	OUT("   7", "%*d", 4, 7),
	OUT("    0042", "%*.*d", 8, 4, 42),
	OUT("-0042", "%05d", -42),
	OUT("42   ", "%-05d", 42),
	OUT("+5", "%+d", 5),
	OUT(" 5", "% d", 5),
	OUT("+5", "%+ d", 5),
	OUT("+3   |", "%-+5d|", 3),
	OUT("5", "%+u", 5u),
	OUT("007", "%.3d", 7),
	OUT("-007", "%.3d", -7),
	OUT("0", "%.0d", 0),
	OUT("0", "%.d", 0),
	OUT("00000005", "%08.3d", 5),
	OUT("5", "%.2147483648d", 5),
	OUT("-2147483648", "%d", INT_MIN),
	OUT("4294967295", "%u", UINT_MAX),
	OUT("1", "%hhu", 257),
	OUT("-56", "%hhd", 200),
	OUT("-1", "%hd", 65535),
	OUT("2345", "%hx", 0x12345),
	OUT("-9223372036854775808", "%lld", LLONG_MIN),
	OUT("-9223372036854775808", "%Ld", LLONG_MIN),
	OUT("18446744073709551615", "%llu", ULLONG_MAX),
	OUT("-9223372036854775808", "%ld", LONG_MIN),
	OUT("-1", "%zd", (size_t)-1),
	OUT("18446744073709551615", "%zu", (size_t)-1),
	OUT("18446744073709551615", "%Zu", (size_t)-1),
	OUT("-3", "%td", (ptrdiff_t)-3),
	OUT("100000", "%u", 100000u),
	OUT("10000000000000000000", "%llu", 10000000000000000000ULL),
	OUT("1000000000000000001", "%llu", 1000000000000000001ULL),
	// Octal and hexadecimal.
	OUT("0xff", "%#x", 255),
	OUT("0XFF", "%#X", 255),
	OUT("ff", "%x", 255),
	OUT("FF", "%X", 255),
	OUT("010", "%#o", 8),
	OUT("00", "%#o", 0),
	OUT("0x0", "%#x", 0),
	OUT("      0xff", "%#10x", 255),
	OUT("0x000000ff", "%#010x", 255),
	OUT("0xff      |", "%-#10x|", 255),
	OUT("0x00ff", "%#.4x", 255),
	OUT("5", "%#d", 5),
	OUT("  42", "%#4u", 42u),
	OUT("1777777777777777777777", "%llo", ULLONG_MAX),
	OUT("ffffffffffffffff", "%llx", ULLONG_MAX),
	OUT("deadbeef", "%lx", 0xdeadbeefUL),
	// Percent, invalid conversions, literal text.
	OUT("%", "%%"),
	OUT("%y", "%y"),
	OUT("%5y", "%5y"),
	OUT("abc%", "abc%"),
	OUT("a%*", "a%*", 5),
	OUT("%.*", "%.*", 3),
	OUT("%-*.*", "%-*.*", 3, 3),
	OUT("a1b%c", "a%db%%c", 1),
	OUT("", ""),
	// Pointers.
	OUT("0000000000001234", "%p", (void *)0x1234),
	OUT("0000000000001234", "%pX", (void *)0x1234),
	OUT("0000000000001234:", "%p:", (void *)0x1234),
	OUT("0000000000001234.x", "%pI.x", (void *)0x1234),
	OUT("    1234|", "%8p|", (void *)0x1234),
	OUT("(null)", "%p", (void *)nullptr),
	OUT("(null)", "%pM", (void *)nullptr),
	OUT("    (null)", "%10pI4", (void *)nullptr),
	OUT("192.168.0.1", "%pI4", ip_a),
	OUT("192.168.000.001", "%pi4", ip_a),
	OUT("   192.168.0.1|", "%14pI4|", ip_a),
	OUT("00:01:02:03:04:05", "%pM", mac_a),
	OUT("000102030405", "%pm", mac_a),
	OUT("   00:01:02:03:04:05", "%20pM", mac_a),
	OUT("00:01:02:03:04:05   |", "%-20pM|", mac_a),
	OUT("00:01", "%.5pM", mac_a),
	OUT("2001:0db8:0000:0000:0000:0000:0000:0001", "%pI6", v6_doc),
	OUT("20010db8000000000000000000000001", "%pi6", v6_doc),
	OUT("2001:db8::1", "%pI6c", v6_doc),
	OUT("20010db8000000000000000000000001", "%pi6c", v6_doc),
	OUT("::", "%pI6c", v6_zero),
	OUT("::1", "%pI6c", v6_loop),
	OUT("1:0:0:1::1", "%pI6c", v6_long2nd),
	OUT("1::1:0:0:1:1", "%pI6c", v6_equal),
	OUT("::ffff:10.0.0.1", "%pI6c", v6_mapped),
	OUT("1::8", "%pI6c", v6_1_8),
	OUT("1:0:2:3:4:5:6:7", "%pI6c", v6_single0),
	OUT("1:2:3:4:5:6::", "%pI6c", v6_tail),
	OUT("a0b:ab:1000:1:100:ffff:10:ff0", "%pI6c", v6_groups),
	OUT("fe80::5efe:192.168.0.1", "%pI6c", v6_isatap),
	OUT("fe80::200:5efe:1.2.3.4", "%pI6c", v6_isatap2),
	OUT("::102:304", "%pI6c", v6_compat),
	OUT("::1:0:ffff:102:304", "%pI6c", v6_mapped_nz),
	OUT("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "%pI6c", v6_max),
	OUT("  ::1|", "%5pI6c|", v6_loop),
	OUT("[0x3f8-0x3ff]", "%pR", &res_io1),
	OUT("[0x60-0x64]", "%pR", &res_io2),
	OUT("[0x001000-0x001fff]", "%pR", &res_mem),
	OUT("[0x10-0x20]", "%pR", &res_none),
	OUT("[0xfee00000-0xffffffffffffffff]", "%pR", &res_big),
	OUT("       [0x60-0x64]", "%18pR", &res_io2),
	OUT("do_work+0x10/0x80", "%pS", (void *)0x1010),
	OUT("do_work+0x10/0x80", "%pF", (void *)0x1010),
	OUT("mod_fn+0x4/0x40 [mymod]", "%pS", (void *)0x2004),
	OUT("0x5000", "%pS", (void *)0x5000),
	OUT("do_work", "%ps", (void *)0x1010),
	OUT("mod_fn", "%pf", (void *)0x2004),
	OUT("||", "|%ps|", (void *)0x5000),
	OUT("do_work     |", "%-12ps|", (void *)0x1000),
	OUT("do_", "%.3ps", (void *)0x1000),
};

// Every case at every buffer size: the returned length is the full one,
// the stored text is its prefix, NUL-terminated, and nothing beyond the
// size is touched.
TEST(Vsnprintf, ConversionsAtEveryBufferSize)
{
	for (const auto &c : out_cases) {
		SCOPED_TRACE(c.src);
		size_t len = std::strlen(c.want);
		// A null buffer with size 0 is the way to ask for the length alone, so it has to work for
		// each conversion.
		EXPECT_EQ(c.run(nullptr, 0), (int)len);
		// The range takes in the interesting edges: len leaves no room for the NUL and drops the
		// last character, len + 1 fits exactly, and len + 2 leaves one byte over.
		for (size_t size = 0; size <= len + 2; size++) {
			char buf[128];
			// The fill value makes any stray write visible in the checks below. The buffer must
			// stay larger than the longest expected text plus two.
			std::memset(buf, 0x5a, sizeof(buf));
			ASSERT_EQ(c.run(buf, size), (int)len) << "size " << size;
			// Size 0 allows no write, not even the NUL. The case must leave the loop here because
			// size - 1 below would wrap around.
			if (size == 0) {
				EXPECT_EQ(buf[0], 0x5a);
				continue;
			}
			// For \"hello\" and size 3, min(5, 2) = 2: the buffer holds \"he\" with the NUL at
			// index 2, while the return value is still 5.
			size_t stored = std::min(len, size - 1);
			EXPECT_EQ(std::string(buf, stored), std::string(c.want, stored)) << "size " << size;
			EXPECT_EQ(buf[stored], '\0') << "size " << size;
			for (size_t i = size; i < sizeof(buf); i++)
				ASSERT_EQ(buf[i], 0x5a) << "size " << size << " byte " << i;
		}
	}
}

// Turns its variable arguments into a va_list, since vscnprintf cannot be called with plain
// arguments.
int scn(char *b, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vscnprintf(b, n, fmt, ap);
	va_end(ap);
	return r;
}

TEST(Vsnprintf, ScnprintfReturnsWhatWasStored)
{
	char buf[8] = "zzzzzzz";
	// The same truncation seen from both sides: vx_snprintf returns the 5 characters that were
	// wanted, scnprintf the 3 that were stored.
	EXPECT_EQ(vx_snprintf(buf, 4, "%s", "hello"), 5);
	EXPECT_STREQ(buf, "hel");
	EXPECT_EQ(scnprintf(buf, 4, "%s", "hello"), 3);
	EXPECT_STREQ(buf, "hel");
	// With no room at all the result must be 0; computing size - 1 here would give a huge count.
	EXPECT_EQ(scnprintf(buf, 0, "%s", "hello"), 0);
	EXPECT_EQ(scnprintf(buf, 8, "%s", "hello"), 5);
	EXPECT_EQ(scn(buf, 5, "%d", 12345), 4);
	EXPECT_STREQ(buf, "1234");
	// One byte of room holds just the NUL, so the string becomes empty and the count is 0.
	EXPECT_EQ(scnprintf(buf, 1, "abc"), 0);
	EXPECT_STREQ(buf, "");
}

// A precision lets callers print fixed-size fields that carry no NUL: not
// one byte beyond it is read. The field ends right before a guard page.
TEST(Vsnprintf, PrecisionBoundsTheStringRead)
{
	long page = sysconf(_SC_PAGESIZE);
	char *map = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
				 -1, 0);
	// The second of the two pages loses all access rights, so reading a single byte past the field
	// faults and ends the test program.
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	// The three bytes finish exactly at the page boundary, with no NUL after them. Looking for a
	// terminator before applying the precision would therefore touch the guard page.
	char *field = map + page - 3;
	std::memcpy(field, "abc", 3);
	struct {
		const char *fmt, *want;
		int prec;
	} cases[] = {
		{"%.3s", "abc", 0},
		{"%.2s", "ab", 0},
		{"%-5.3s|", "abc  |", 0},
		{"%6.3s", "   abc", 0},
		{"%.*s", "abc", 3},
		{"%.*s", "", 0},
	};
	for (const auto &c : cases) {
		char buf[16];
		// The precision is passed as an argument only when the format contains a star. Passing it
		// otherwise would shift the arguments, and %s would take the integer for its pointer.
		int n = std::strchr(c.fmt, '*') ? vx_snprintf(buf, sizeof(buf), c.fmt, c.prec, field)
						: vx_snprintf(buf, sizeof(buf), c.fmt, field);
		EXPECT_EQ(n, (int)std::strlen(c.want)) << c.fmt;
		EXPECT_STREQ(buf, c.want) << c.fmt;
	}
	munmap(map, 2 * page);
}

TEST(Vsnprintf, SprintfHasNoLimit)
{
	char buf[64];
	// No size is passed, so it is up to the caller to provide room for the text and its NUL, here
	// 7 of 64 bytes.
	EXPECT_EQ(vx_sprintf(buf, "%s-%d", "abc", 12), 6);
	EXPECT_STREQ(buf, "abc-12");
}

TEST(Vsnprintf, NegativeSizeIsRefusedWithOneWarning)
{
	char buf[4] = "abc";
	host_log_take();
	// Sizes that turn negative as an int, (size_t)-1 as well as 0x80000000, are refused: the
	// result is 0 and the buffer keeps its old text.
	EXPECT_EQ(vx_snprintf(buf, (size_t)-1, "%s", "xyz"), 0);
	EXPECT_EQ(vx_snprintf(buf, 0x80000000u, "%s", "xyz"), 0);
	EXPECT_STREQ(buf, "abc");
	// Two refused calls leave a single warning in the log; the second one adds nothing.
	std::string log = host_log_take();
	EXPECT_EQ(log, "<warning>\n");
	EXPECT_EQ(scnprintf(buf, (size_t)-5, "x"), 0);
	EXPECT_STREQ(buf, "abc");
}

TEST(Vsnprintf, CountStoresMatchThePointerType)
{
	// The neighbours of c catch a store that is wider than one byte: writing an int for %hhn would
	// overwrite after.
	struct {
		signed char before, c, after;
	} b = {11, 0, 22};
	short h = 0;
	int i = 0;
	long l = 0;
	long long ll = -1;
	size_t z = 0;
	char buf[64];
	// The counts follow the text: 2 after \"ab\", then 5 after \" cd\" for the five stores that
	// come next, since a store adds no output itself. The final \"!\" makes the return value 6.
	EXPECT_EQ(vx_snprintf(buf, sizeof(buf), "ab%hhn cd%hn%n%ln%lln%zn!", &b.c, &h, &i, &l,
			      &ll, &z),
		  6);
	EXPECT_EQ(b.c, 2);
	EXPECT_EQ(b.before, 11);
	EXPECT_EQ(b.after, 22);
	EXPECT_EQ(h, 5);
	EXPECT_EQ(i, 5);
	EXPECT_EQ(l, 5);
	EXPECT_EQ(ll, 5);
	EXPECT_EQ(z, 5u);
	// Counted even when the output does not fit.
	EXPECT_EQ(vx_snprintf(buf, 2, "abcdef%n", &i), 6);
	EXPECT_EQ(i, 6);
}

TEST(Vsnprintf, DecimalDigitsOfEveryGroupValue)
{
	char a[32], b[32];
	// The range covers all values of a group of five digits twice: on their own, without leading
	// zeros, and after a leading 1, where the zeros must appear, as in 100007.
	for (unsigned v = 0; v < 200000; v++) {
		vx_snprintf(a, sizeof(a), "%u", v);
		std::snprintf(b, sizeof(b), "%u", v);
		ASSERT_STREQ(a, b);
	}
	// Walks the powers of ten up to 10^19. The next product exceeds 64 bits and wraps to a smaller
	// number, so the comparison fails, p becomes 0 and the loop ends.
	for (unsigned long long p = 1; p; p = p * 10 > p ? p * 10 : 0) {
		// Just below, at and just above each power the number of digits changes. The last value
		// may wrap for the largest p, which does no harm because both formatters get the same v.
		for (unsigned long long v : {p - 1, p, p + 1, p * 9 + 99999}) {
			vx_snprintf(a, sizeof(a), "%llu", v);
			std::snprintf(b, sizeof(b), "%llu", v);
			ASSERT_STREQ(a, b);
		}
	}
}

TEST(Kasprintf, AllocatesExactlyTheLength)
{
	fail_alloc = false;
	char *p = kasprintf(GFP_KERNEL, "%s=%d", "answer", 42);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "answer=42");
	// \"answer=42\" has 9 characters, plus one byte for the NUL.
	EXPECT_EQ(last_alloc, 10u);
	kfree(p);
	// A failed allocation must come back as a null pointer, without any attempt to format into it.
	// The flag is cleared afterwards for later tests.
	fail_alloc = true;
	EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
	fail_alloc = false;
}

// Differential check against the C library for the integer, character and
// string conversions, leaving out where the kernel deliberately differs:
// an explicit zero precision does not drop the digit of 0, '#' always
// adds its prefix (also for 0, and on top of a precision for octal), '0'
// pads even when a precision is given, "." alone means no precision,
// a negative "*" precision means 0, and NULL strings.
class Differential : public ::testing::Test {
protected:
	// The constant seed makes each run produce the same cases, so a failure can be repeated. An
	// added or removed draw changes all the cases after it.
	std::mt19937_64 rng{12345};
	int failures = 0;

	unsigned long long pick_value()
	{
		static const unsigned long long edge[] = {
			0, 1, 7, 8, 9, 10, 15, 16, 99999, 100000, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000,
			0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000ULL,
			0x7fffffffffffffffULL, 0x8000000000000000ULL, ~0ULL};
		// Uniform 64-bit numbers would nearly all be very long, so small values, small negative
		// ones and type limits get their own share. The default branch shifts by 0 to 63 bits to
		// vary the number of digits.
		switch (rng() % 4) {
		case 0:
			return edge[rng() % (sizeof(edge) / sizeof(edge[0]))];
		case 1:
			return rng() % 1000;
		case 2:
			return 0ULL - (rng() % 1000);
		default:
			return rng() >> (rng() % 64);
		}
	}

	template <typename... A> void both(const std::string &f, A... a)
	{
		char x[256], y[256];
		// About a third of the calls get a size of 0 to 39, so truncation and the size-0 case are
		// compared as well.
		size_t size = rng() % 3 == 0 ? rng() % 40 : sizeof(x);
		// Both buffers start with the same bytes, so comparing all 256 also covers what lies after
		// the NUL. A write beyond the given size by only one of the two would show up as a
		// difference.
		std::memset(x, 1, sizeof(x));
		std::memset(y, 1, sizeof(y));
		int rx = vx_snprintf(x, size, f.c_str(), a...);
		int ry = std::snprintf(y, size, f.c_str(), a...);
		bool same = rx == ry && std::memcmp(x, y, sizeof(x)) == 0;
		// The counter advances only for a mismatch, because && skips the second operand otherwise.
		// All mismatches are counted, but only the first 20 are printed.
		if (!same && failures++ < 20)
			ADD_FAILURE() << "format \"" << f << "\" size " << size << ": kernel " << rx << " \""
				      << std::string(x, size ? std::min(size - 1, std::strlen(x)) : 0)
				      << "\", libc " << ry << " \""
				      << std::string(y, size ? std::min(size - 1, std::strlen(y)) : 0) << "\"";
	}

	// nstar is a set of two bits: 1 means the width is a star, 2 the precision. The int arguments
	// must be passed in the order the format consumes them, width, then precision, then value; a
	// number already written into the format must not be passed again.
	template <typename T> void call(const std::string &f, int nstar, int w, int p, T v)
	{
		if (nstar == 3)
			both(f, w, p, v);
		else if (nstar == 1)
			both(f, w, v);
		else if (nstar == 2)
			both(f, p, v);
		else
			both(f, v);
	}
};

TEST_F(Differential, MatchesTheCLibraryWhereSemanticsAgree)
{
	static const char convs[] = "diuxXocs";
	static const char *quals[] = {"", "hh", "h", "l", "ll", "L", "z", "t"};
	static const char *words[] = {"", "a", "hello", "kernel text", "0123456789abcdefghij"};

	for (int iter = 0; iter < 40000; iter++) {
		// sizeof counts the terminating NUL, hence the - 1; without it an empty conversion
		// character could be drawn.
		char conv = convs[rng() % (sizeof(convs) - 1)];
		bool is_num = conv != 'c' && conv != 's';
		unsigned long long v = pick_value();
		std::string flags;
		bool zero = false, alt = false;
		for (int n = rng() % 4; n > 0; n--) {
			char fl = "-+ #0"[rng() % 5];
			// The C standard defines '0' and '#' only for certain conversions. Dropping the flag
			// elsewhere keeps the comparison to formats whose result C specifies.
			if (!is_num && fl != '-')
				continue;
			if (fl == '#' && conv != 'x' && conv != 'X' && conv != 'o')
				continue;
			zero |= fl == '0';
			alt |= fl == '#';
			flags += fl;
		}
		// p = -1 stands for no precision, so that the check for p == 0 further down does not match
		// by accident.
		int nstar = 0, w = 0, p = -1;
		std::string width, prec;
		switch (rng() % 3) {
		case 1:
			width = std::to_string(rng() % 30);
			break;
		case 2:
			width = "*";
			// Gives -30 to 30. A negative star width means left justification with the absolute
			// value: -4 acts like \"-\" with width 4.
			w = (int)(rng() % 61) - 30;
			nstar |= 1;
			break;
		}
		bool has_prec = conv != 'c' && rng() % 2;
		if (has_prec) {
			if (rng() % 2) {
				p = rng() % 25;
				prec = "." + std::to_string(p);
			} else {
				// Numbers may get a negative star precision, down to -5. Strings start at 0,
				// because there C would print the whole string where the kernel prints nothing.
				p = (int)(rng() % 30) - (conv == 's' ? 0 : 5);
				prec = ".*";
				nstar |= 2;
			}
		}
		// The kernel's own rules where C differs.
		if (is_num && has_prec && zero)
			continue;
		std::string q = is_num ? quals[rng() % (sizeof(quals) / sizeof(quals[0]))] : "";
		// tv is what the conversion sees after narrowing and serves only to decide which cases to
		// skip. With v = 0x100 and \"hh\" it is 0, so the rules about printing zero apply although
		// v itself is not 0.
		unsigned long long tv = v;
		if (q == "hh")
			tv = (conv == 'd' || conv == 'i') ? (unsigned long long)(signed char)v : (unsigned char)v;
		else if (q == "h")
			tv = (conv == 'd' || conv == 'i') ? (unsigned long long)(short)v : (unsigned short)v;
		else if (q == "")
			tv = (conv == 'd' || conv == 'i') ? (unsigned long long)(int)v : (unsigned int)v;
		if (is_num && tv == 0 && (p == 0 || alt))
			continue;
		if (conv == 'o' && alt && has_prec)
			continue;

		// Random text before and after the conversion checks that literal characters and %% still
		// come out right around it, also when the buffer cuts the output short.
		std::string f = std::string(rng() % 2 ? "<" : "") + "%" + flags + width + prec + q + conv +
				(rng() % 2 ? "|%%|" : "");
		if (conv == 's') {
			call(f, nstar, w, p, words[rng() % (sizeof(words) / sizeof(words[0]))]);
		} else if (conv == 'c') {
			// Characters from 32 to 126, the printable ASCII range, so NUL is never produced.
			call(f, nstar, w, p, (int)(' ' + rng() % 95));
		} else if (q == "l") {
			// The argument's type has to match the length qualifier, since variable arguments
			// carry no type information.
			call(f, nstar, w, p, (long)v);
		} else if (q == "ll" || q == "L") {
			call(f, nstar, w, p, (long long)v);
		} else if (q == "z") {
			call(f, nstar, w, p, (size_t)v);
		} else if (q == "t") {
			call(f, nstar, w, p, (ptrdiff_t)v);
		} else {
			// No qualifier, \"h\" and \"hh\" all take an int, because smaller types are promoted
			// when passed through \"...\"; the formatter does the narrowing.
			call(f, nstar, w, p, (int)v);
		}
	}
	EXPECT_EQ(failures, 0);
}

// Input parsing: the number of conversions and every stored value.
TEST(Sscanf, Conversions)
{
	int a = -1, b = -1;
	unsigned u = 0;
	char s[16] = {}, t[16] = {};

	EXPECT_EQ(vx_sscanf("12 abc", "%d %s", &a, s), 2);
	EXPECT_EQ(a, 12);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(vx_sscanf("x", "%d", &a), 0);
	EXPECT_EQ(vx_sscanf("-", "%d", &a), 0);
	// A leading plus is not accepted for numbers, unlike in the C library's sscanf. A minus is
	// refused as well when the conversion is unsigned, as the next call shows.
	EXPECT_EQ(vx_sscanf("+5", "%d", &a), 0);
	EXPECT_EQ(vx_sscanf("-5", "%u", &u), 0);
	// %i picks the base from the prefix: 0x means 16, a leading 0 means 8, and a minus may come
	// before either.
	EXPECT_EQ(vx_sscanf("0x1f", "%i", &a), 1);
	EXPECT_EQ(a, 31);
	EXPECT_EQ(vx_sscanf("017", "%i", &a), 1);
	EXPECT_EQ(a, 15);
	EXPECT_EQ(vx_sscanf("-0x10", "%i", &a), 1);
	EXPECT_EQ(a, -16);
	// A field width does not limit a number: %2d still reads all of 1234. For strings the width
	// does apply, as \"%3s\" shows below.
	EXPECT_EQ(vx_sscanf("1234", "%2d", &a), 1);
	EXPECT_EQ(a, 1234);
	EXPECT_EQ(vx_sscanf("ff 0x1A", "%x %X", &a, &b), 2);
	EXPECT_EQ(a, 255);
	EXPECT_EQ(b, 26);
	// The prefix without digits counts as a converted 0, and both of its characters are consumed,
	// so %n stores 2. %n itself is not part of the returned count.
	EXPECT_EQ(vx_sscanf("0x", "%x%n", &a, &b), 1);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(vx_sscanf("8", "%o", &a), 0);
	// Octal stops at the first digit outside its base: 777 gives 511, and the 9 is left for %d.
	EXPECT_EQ(vx_sscanf("7779", "%o%d", &a, &b), 2);
	EXPECT_EQ(a, 511);
	EXPECT_EQ(b, 9);
	EXPECT_EQ(vx_sscanf("  7", "%d", &a), 1);
	EXPECT_EQ(a, 7);
	// 0xa0 is white space in the kernel's character table and is skipped. The literal is split
	// because the hex escape would otherwise take in the 8.
	EXPECT_EQ(vx_sscanf("\xa0" "8", "%d", &a), 1);
	EXPECT_EQ(a, 8);
	EXPECT_EQ(vx_sscanf("1,2", "%d,%d", &a, &b), 2);
	EXPECT_EQ(vx_sscanf("1 , 2", "%d , %d", &a, &b), 2);
	EXPECT_EQ(vx_sscanf("1;2", "%d,%d", &a, &b), 1);
	EXPECT_EQ(vx_sscanf("a1", "b%d", &a), 0);
	EXPECT_EQ(vx_sscanf("%5", "%%%d", &a), 1);
	EXPECT_EQ(a, 5);
	EXPECT_EQ(vx_sscanf("x5", "%%%d", &a), 0);
	EXPECT_EQ(vx_sscanf("5", "%q", &a), 0);
	EXPECT_EQ(vx_sscanf("skip 9", "%*s %d", &a), 1);
	EXPECT_EQ(a, 9);
	// The skipped word of the format ends at the next conversion.
	EXPECT_EQ(vx_sscanf("skip 8", "%*s%d", &a), 1);
	EXPECT_EQ(a, 8);
	EXPECT_EQ(vx_sscanf("abcdef", "%3s%s", s, t), 2);
	EXPECT_STREQ(s, "abc");
	EXPECT_STREQ(t, "def");
	EXPECT_EQ(vx_sscanf("  word rest", "%s", s), 1);
	EXPECT_STREQ(s, "word");
}

TEST(Sscanf, CharactersAreNotTerminated)
{
	// The filler shows that %c stores just the characters it read and adds no NUL.
	char c[4] = {'z', 'z', 'z', 'z'};
	EXPECT_EQ(vx_sscanf("abc", "%c", c), 1);
	EXPECT_EQ(std::string(c, 4), "azzz");
	// The input ends after two of the three characters; these are stored and the conversion still
	// counts.
	EXPECT_EQ(vx_sscanf("ab", "%3c", c), 1);
	EXPECT_EQ(std::string(c, 4), "abzz");
	// Unlike the number conversions and %s, %c does not skip white space and returns the blank
	// itself.
	EXPECT_EQ(vx_sscanf(" q", "%c", c), 1);
	EXPECT_EQ(c[0], ' ');
}

TEST(Sscanf, QualifiersPickTheStoredType)
{
	struct {
		signed char before, c, after;
	} hh = {1, 0, 2};
	unsigned char uc = 0;
	short h = 0;
	unsigned short uh = 0;
	long l = 0;
	unsigned long ul = 0;
	long long ll = 0;
	unsigned long long ull = 0;
	size_t z = 0;

	// Values too large for the target keep their low bits: 300 - 256 = 44. The bytes around hh.c
	// prove that just one byte is stored.
	EXPECT_EQ(vx_sscanf("300 300", "%hhd %hhu", &hh.c, &uc), 2);
	EXPECT_EQ(hh.c, 44);
	EXPECT_EQ(hh.before, 1);
	EXPECT_EQ(hh.after, 2);
	EXPECT_EQ(uc, 44);
	EXPECT_EQ(vx_sscanf("-5", "%hhd", &hh.c), 1);
	EXPECT_EQ(hh.c, -5);
	EXPECT_EQ(hh.after, 2);
	// The same for 16 bits: 70000 - 65536 = 4464.
	EXPECT_EQ(vx_sscanf("-2 70000", "%hd %hu", &h, &uh), 2);
	EXPECT_EQ(h, -2);
	EXPECT_EQ(uh, 4464);
	EXPECT_EQ(vx_sscanf("-9223372036854775808 18446744073709551615", "%ld %lu", &l, &ul), 2);
	EXPECT_EQ(l, LONG_MIN);
	EXPECT_EQ(ul, ULONG_MAX);
	EXPECT_EQ(vx_sscanf("-0x7fffffffffffffff 0xffffffffffffffff", "%lli %llx", &ll, &ull), 2);
	EXPECT_EQ(ll, -LLONG_MAX);
	EXPECT_EQ(ull, ULLONG_MAX);
	EXPECT_EQ(vx_sscanf("4096", "%zu", &z), 1);
	EXPECT_EQ(z, 4096u);
	EXPECT_EQ(vx_sscanf("77", "%Zd", &z), 1);
	EXPECT_EQ(z, 77u);
}

TEST(Sscanf, CountOfConsumedInput)
{
	int a = 0, b = 0, n = -1;
	EXPECT_EQ(vx_sscanf("12 34", "%d %d%n", &a, &b, &n), 2);
	EXPECT_EQ(n, 5);
	n = -1;
	// The space in the format consumes the blank in the input before %n is reached, so the count
	// is 3 and not 2.
	EXPECT_EQ(vx_sscanf("12 xy", "%d %n", &a, &n), 1);
	EXPECT_EQ(n, 3);
	n = -1;
	EXPECT_EQ(vx_sscanf("", "%n", &n), 0);
	EXPECT_EQ(n, 0);
	n = -1;
	EXPECT_EQ(vx_sscanf("ab", "ab%n", &n), 0);
	EXPECT_EQ(n, 2);
	// A literal that does not match ends the scan without the %n.
	n = -1;
	EXPECT_EQ(vx_sscanf("1 ", "%d x%n", &a, &n), 1);
	EXPECT_EQ(n, -1);
	// White space before a final %n is consumed and counted.
	n = -1;
	EXPECT_EQ(vx_sscanf("12 ", "%d %n", &a, &n), 1);
	EXPECT_EQ(n, 3);
	// A failed conversion with a %n right after it: each pointer gets
	// its own store.
	struct {
		signed char before, c, after;
	} hh = {1, 5, 2};
	n = -1;
	// The number fails on 'x' after two blanks were skipped. The result is 0 and hh.c keeps its 5,
	// yet n still receives the 2 characters consumed.
	EXPECT_EQ(vx_sscanf("  x", "%hhd%n", &hh.c, &n), 0);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(hh.c, 5);
	EXPECT_EQ(hh.before, 1);
	EXPECT_EQ(hh.after, 2);
}

// consumed is the distance from in to the end pointer, that is, the index of the first character
// not used.
struct strto_case {
	const char *in;
	unsigned base;
	unsigned long long want;
	int consumed;
};

TEST(SimpleStrto, UnsignedTable)
{
	// Base 0 reads the prefix, but only treats 0x as one if a hexadecimal digit follows: \"0x\" is
	// a 0 with one character used. An explicit base 16 skips the prefix regardless, so \"0xg\"
	// uses two. \"019\" is octal and stops at the 9. Letters above f are no digits even in base
	// 36. Overflow is not reported: 2^64 wraps to 0 with all 20 characters used.
	static const strto_case cases[] = {
		{"0x", 0, 0, 1},
		{"0xg", 16, 0, 2},
		{" 1", 10, 0, 0},
		{"+5", 10, 0, 0},
		{"-5", 10, 0, 0},
		{"0x1F", 0, 31, 4},
		{"0X1f", 16, 31, 4},
		{"1f", 16, 31, 2},
		{"017", 0, 15, 3},
		{"019", 0, 1, 2},
		{"0", 0, 0, 1},
		{"123abc", 10, 123, 3},
		{"ff", 10, 0, 0},
		{"777", 8, 511, 3},
		{"1012", 2, 5, 3},
		{"z", 36, 0, 0},
		{"18446744073709551615", 10, ~0ULL, 20},
		{"18446744073709551616", 10, 0, 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(c.in, &end, c.base), c.want);
		EXPECT_EQ(end - c.in, c.consumed);
		// Cleared so that a stale value from the first call cannot make the second one pass.
		end = nullptr;
		EXPECT_EQ(simple_strtoul(c.in, &end, c.base), c.want);
		EXPECT_EQ(end - c.in, c.consumed);
	}
	EXPECT_EQ(simple_strtoul("42", nullptr, 10), 42u);
}

TEST(SimpleStrto, Signed)
{
	char *end;
	// The signed versions take one leading minus and hand the rest to the unsigned parser. A
	// second minus is then not a digit, which is why \"--5\" gives 0 below.
	EXPECT_EQ(simple_strtol("-5", &end, 10), -5);
	EXPECT_EQ(*end, '\0');
	EXPECT_EQ(simple_strtol("-0x10z", &end, 0), -16);
	EXPECT_EQ(*end, 'z');
	// The magnitude 2^63 does not fit a signed value, but it must survive the negation and come
	// out as the smallest one.
	EXPECT_EQ(simple_strtoll("-9223372036854775808", &end, 10), LLONG_MIN);
	EXPECT_EQ(simple_strtol("9223372036854775807", &end, 10), LONG_MAX);
	EXPECT_EQ(simple_strtol("--5", &end, 10), 0);
	EXPECT_EQ(simple_strtoll("12", nullptr, 0), 12);
}

TEST(StrictStrto, UnsignedAcceptsOnlyANumberAndOneNewline)
{
	static const struct {
		const char *in;
		unsigned base;
		int ret;
		unsigned long want;
	} cases[] = {
		{"12", 10, 0, 12},
		{"12\n", 10, 0, 12},
		{"12\n\n", 10, -EINVAL, 0},
		{"12 ", 10, -EINVAL, 0},
		{"12x", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"\n", 10, -EINVAL, 0},
		{"-5", 10, -EINVAL, 0},
		{"0x10", 0, 0, 16},
		{"abc", 16, 0, 0xabc},
		{"010", 0, 0, 8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// The starting value 99 differs from every expected result, so the comparison also proves
		// that a failing call stores 0 and does not leave the variable as it was.
		unsigned long r = 99;
		unsigned long long rr = 99;
		EXPECT_EQ(strict_strtoul(c.in, c.base, &r), c.ret);
		EXPECT_EQ(r, c.want);
		EXPECT_EQ(strict_strtoull(c.in, c.base, &rr), c.ret);
		EXPECT_EQ(rr, c.want);
	}
}

TEST(StrictStrto, Signed)
{
	long r = 99;
	long long rr = 99;
	EXPECT_EQ(strict_strtol("-5", 10, &r), 0);
	EXPECT_EQ(r, -5);
	EXPECT_EQ(strict_strtol("7\n", 10, &r), 0);
	EXPECT_EQ(r, 7);
	EXPECT_EQ(strict_strtol("--5", 10, &r), -EINVAL);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(strict_strtol("-", 10, &r), -EINVAL);
	EXPECT_EQ(strict_strtoll("-9223372036854775808", 10, &rr), 0);
	EXPECT_EQ(rr, LLONG_MIN);
	// \"0x\" in base 16 consumes its two characters and yields 0, so it passes as a number even
	// though it has no digits of its own. \"-x\" consumes nothing after the sign and is refused.
	EXPECT_EQ(strict_strtoll("-0x", 16, &rr), 0);
	EXPECT_EQ(rr, 0);
	rr = 99;
	EXPECT_EQ(strict_strtoll("-x", 16, &rr), -EINVAL);
	EXPECT_EQ(rr, 0);
}

// The class of each character, written from the ISO 8859-1 layout.
unsigned expected_class(unsigned c)
{
	if (c <= 0x08 || (c >= 0x0e && c <= 0x1f) || c == 0x7f)
		return _CT_C;
	// Tab to carriage return are control characters and white space at once, which is why the
	// range is left out of the test above.
	if (c >= 0x09 && c <= 0x0d)
		return _CT_C | _CT_S;
	if (c == 0x20 || c == 0xa0)
		return _CT_S | _CT_SP;
	if (c >= '0' && c <= '9')
		return _CT_D;
	if ((c >= 'A' && c <= 'F'))
		return _CT_U | _CT_X;
	if ((c >= 'a' && c <= 'f'))
		return _CT_L | _CT_X;
	// 0xd7, the multiplication sign, sits among the capital letters, and 0xf7, the division sign,
	// among the small ones. Both are excluded here and in the next test and fall through to
	// punctuation.
	if ((c >= 'G' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
		return _CT_U;
	if ((c >= 'g' && c <= 'z') || (c >= 0xdf && c != 0xf7))
		return _CT_L;
	// These 32 codes belong to no class at all, not even control. This test has to come before the
	// final return, which would make them punctuation.
	if (c >= 0x80 && c <= 0x9f)
		return 0;
	return _CT_P;
}

TEST(Ctype, TableFollowsIso8859_1)
{
	for (unsigned c = 0; c < 256; c++)
		EXPECT_EQ(_ctype[c], expected_class(c)) << "char 0x" << std::hex << c;
}

TEST(Ctype, ClassesAndCaseMapping)
{
	EXPECT_TRUE(vx::isspace(0xa0));
	// Where char is signed, this argument is negative. The class lookup must reduce it to its 8
	// bits to find entry 0xa0 and not an entry before the table.
	EXPECT_TRUE(vx::isspace((char)0xa0));
	EXPECT_FALSE(vx::isspace(0x85));
	EXPECT_TRUE(vx::isxdigit('F') && vx::isxdigit('f') && !vx::isxdigit('g'));
	EXPECT_TRUE(vx::isalnum('z') && vx::isalnum('0') && !vx::isalnum('_'));
	EXPECT_TRUE(vx::isalpha(0xe9) && vx::isalpha((char)0xc9));
	EXPECT_TRUE(vx::ispunct(0xd7) && vx::ispunct('~'));
	EXPECT_TRUE(vx::iscntrl(0x7f) && !vx::isprint(0x7f) && vx::isprint(' ') && !vx::isgraph(' '));
	// The host's functions stay usable beside the kernel's.
	EXPECT_TRUE(::isalpha('a') && std::isdigit('1'));

	for (int c = 0; c < 256; c++) {
		int lo = vx::tolower(c), up = vx::toupper(c);
		// Capitals and small letters lie 0x20 apart in both halves of the set: 'A' 0x41 and 'a'
		// 0x61, 0xc9 and 0xe9. All other characters must come back unchanged.
		if (vx::isupper(c)) {
			EXPECT_EQ(lo, c + 0x20) << c;
			EXPECT_TRUE(vx::islower(lo)) << c;
		} else {
			EXPECT_EQ(lo, c) << c;
		}
		// 0xdf and 0xff are small letters without a capital in this set. Subtracting 0x20 would
		// give 0xbf, a punctuation mark, and 0xdf, another small letter, so toupper has to leave
		// both alone.
		if (vx::islower(c) && c != 0xdf && c != 0xff) {
			EXPECT_EQ(up, c - 0x20) << c;
			EXPECT_TRUE(vx::isupper(up)) << c;
		} else {
			EXPECT_EQ(up, c) << c;
		}
	}
	EXPECT_EQ(vx::toupper(0xdf), 0xdf);
	EXPECT_EQ(vx::toupper(0xff), 0xff);
	EXPECT_EQ(vx::tolower((char)0xc9), 0xe9);
	EXPECT_EQ(vx::__toupper('q'), 'Q');
}

} // namespace
