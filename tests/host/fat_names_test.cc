// FAT's pure rules: long-name checksums, user names to UTF-16 slots, the
// vfat short aliases with numeric tails, the msdos 8.3 mapping, the
// boot-sector checks and cluster counts, and DOS times.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host_support.h"
#include "fs/fat/fat.h"

// What the tables and times need of the kernel.
struct timezone host_sys_tz asm("sys_tz");
extern "C" int try_module_get(module *) { return 1; }
extern "C" void module_put(module *) {}
extern "C" int __request_module(bool, const char *, ...) { return -ENOENT; }

namespace {

struct Tables : ::testing::Test {
	static void SetUpTestSuite()
	{
		(void)init_nls_cp437();
		(void)init_nls_iso8859_1();
	}
};

std::string name11(const unsigned char *n) { return std::string((const char *)n, MSDOS_NAME); }

// The directory stand-in: the 11-byte names in use.
int exists_in(void *ctx, const unsigned char *name)
{
	auto *set = (std::set<std::string> *)ctx;
	return set->count(name11(name)) ? 0 : -ENOENT;
}

std::vector<wchar16_t> uni(const std::string &s)
{
	std::vector<wchar16_t> u;
	for (unsigned char c : s)
		u.push_back(c);
	return u;
}

TEST(FatChecksum, KnownAliases)
{
	// The checksum rotates the 8-bit sum right by one before each byte.
	auto sum = [](const char *n) {
		unsigned char s = 0;
		for (int i = 0; i < 11; i++)
			s = (unsigned char)(((s & 1) << 7) + (s >> 1) + (unsigned char)n[i]);
		return s;
	};
	for (const char *n : {"README  TXT", "LONGFI~1TXT", "A          ", "\xe5" "BC     DEF"})
		EXPECT_EQ(fat_checksum((const u8 *)n), sum(n)) << n;
}

TEST_F(Tables, ShortNameAliases)
{
	nls_table *cp = load_nls("cp437");
	ASSERT_NE(cp, nullptr);
	const unsigned short mixed = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;
	const unsigned short winnt = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT;
	struct {
		const char *name;
		unsigned short opt;
		int numtail;
		std::vector<std::string> taken;
		int want;
		const char *alias;
		unsigned char lcase;
	} cases[] = {
		{"README.TXT", mixed, 1, {}, 1, "README  TXT", 0},
		{"readme.txt", mixed, 1, {}, 0, "README  TXT", 0},
		{"readme.txt", winnt, 1, {}, 1, "README  TXT", CASE_LOWER_BASE | CASE_LOWER_EXT},
		{"Readme.txt", winnt, 1, {}, 0, "README  TXT", 0},
		{"foo.txt", mixed, 1, {"FOO     TXT"}, -EEXIST, nullptr, 0},
		{"Long File Name.txt", mixed, 1, {}, 0, "LONGFI~1TXT", 0},
		{"Long File Name.txt", mixed, 1, {"LONGFI~1TXT"}, 0, "LONGFI~2TXT", 0},
		{"Long File Name.txt", mixed, 0, {}, 0, "LONGFILETXT", 0},
		{"...test", mixed, 1, {}, 0, "TEST~1     ", 0},
		{"...test", mixed, 0, {}, 0, "TEST       ", 0},
		{"a+b[c].d;e", mixed, 1, {}, 0, "A_B_C_~1D_E", 0},
		{"name.with.dots.tar.gz", mixed, 1, {}, 0, "NAMEWI~1GZ ", 0},
		// An accented capital: no upper case known, so a long name with
		// the alias as it stands.
		{"caf\xe9.txt", mixed, 1, {}, 0, "CAF\x90    TXT", 0},
		{"x.longext", mixed, 1, {}, 0, "X~1     LON", 0},
		{"...", mixed, 1, {}, -EINVAL, nullptr, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::set<std::string> taken(c.taken.begin(), c.taken.end());
		// Names arrive as Latin-1 code points here.
		auto u = uni(c.name);
		unsigned char res[MSDOS_NAME], lcase = 0xff;
		int r = vfat_create_shortname(cp, u.data(), (int)u.size(), res, &lcase, c.opt, c.numtail, 0, exists_in,
					      &taken);
		EXPECT_EQ(r, c.want);
		if (c.alias && r >= 0) {
			EXPECT_EQ(name11(res), std::string(c.alias, MSDOS_NAME));
			EXPECT_EQ(lcase, c.lcase);
		}
	}
	// After ~1..~9 the alias takes two base characters, four hexadecimal
	// digits of the ticks, "~" and a digit.
	std::set<std::string> taken;
	for (int i = 1; i <= 9; i++)
		taken.insert(std::string("LONGFI~") + char('0' + i) + "TXT");
	auto u = uni("Long File Name.txt");
	unsigned char res[MSDOS_NAME], lcase;
	ASSERT_EQ(vfat_create_shortname(cp, u.data(), (int)u.size(), res, &lcase, mixed, 1, 0x2abcd, exists_in, &taken),
		  0);
	EXPECT_EQ(name11(res), "LOABCD~3TXT");
	taken.insert("LOABCD~3TXT");
	ASSERT_EQ(vfat_create_shortname(cp, u.data(), (int)u.size(), res, &lcase, mixed, 1, 0x2abcd, exists_in, &taken),
		  0);
	EXPECT_EQ(name11(res), "LOABC2~3TXT");	/* 0xabcd - 11 */
	unload_nls(cp);
}

TEST_F(Tables, LongNamesToSlots)
{
	nls_table *io = load_nls("iso8859-1");
	ASSERT_NE(io, nullptr);
	wchar16_t out[300];
	int longlen, outlen;
	// 13 units fill one slot exactly: no terminator, no padding.
	ASSERT_EQ(xlate_to_uni((const u8 *)"abcdefghijklm", 13, (u8 *)out, &longlen, &outlen, 0, 0, io), 0);
	EXPECT_EQ(longlen, 13);
	EXPECT_EQ(outlen, 13);
	// 14 units: two slots, a 0 and 0xFFFF fill.
	ASSERT_EQ(xlate_to_uni((const u8 *)"abcdefghijklmn", 14, (u8 *)out, &longlen, &outlen, 0, 0, io), 0);
	EXPECT_EQ(outlen, 26);
	EXPECT_EQ(out[14], 0);
	EXPECT_EQ(out[15], 0xffff);
	EXPECT_EQ(out[25], 0xffff);
	// UTF-8 and the ":xxxx" escape.
	ASSERT_EQ(xlate_to_uni((const u8 *)"\xe2\x82\xac", 3, (u8 *)out, &longlen, &outlen, 0, 1, io), 0);
	EXPECT_EQ(longlen, 1);
	EXPECT_EQ(out[0], 0x20ac);
	ASSERT_EQ(xlate_to_uni((const u8 *)"a:20ACb", 7, (u8 *)out, &longlen, &outlen, 1, 0, io), 0);
	EXPECT_EQ(longlen, 3);
	EXPECT_EQ(out[1], 0x20ac);
	EXPECT_EQ(xlate_to_uni((const u8 *)"a:20A", 5, (u8 *)out, &longlen, &outlen, 1, 0, io), -EINVAL);
	EXPECT_EQ(xlate_to_uni((const u8 *)"a:20AG", 6, (u8 *)out, &longlen, &outlen, 1, 0, io), -EINVAL);
	// At most 256 units come out; more input is too long.
	std::string n257(257, 'x');
	EXPECT_EQ(xlate_to_uni((const u8 *)n257.data(), 257, (u8 *)out, &longlen, &outlen, 0, 0, io), -ENAMETOOLONG);
	std::string n255(255, 'x');
	EXPECT_EQ(xlate_to_uni((const u8 *)n255.data(), 255, (u8 *)out, &longlen, &outlen, 0, 0, io), 0);
	EXPECT_EQ(outlen, 260);
	// Bad characters and a trailing blank.
	for (const char *bad : {"a:b", "a*b", "a?b", "tab\tx", "end "}) {
		auto u = uni(bad);
		EXPECT_EQ(vfat_is_used_badchars(u.data(), (int)u.size()), -EINVAL) << bad;
	}
	auto ok = uni("a+b [c].txt");
	EXPECT_EQ(vfat_is_used_badchars(ok.data(), (int)ok.size()), 0);
	EXPECT_EQ(vfat_striptail_len(7, (const u8 *)"name..."), 4u);
	EXPECT_EQ(vfat_striptail_len(3, (const u8 *)"..."), 0u);
	unload_nls(io);
}

TEST(MsdosNames, FormatTable)
{
	struct {
		const char *name;
		char check;
		int dots, nocase;
		int want;
		const char *res;
	} cases[] = {
		{"readme.txt", 'n', 0, 0, 0, "README  TXT"},
		{"readme.txt", 'n', 0, 1, 0, "readme  txt"},
		{"verylongname.text", 'n', 0, 0, 0, "VERYLONGTEX"},
		{"verylongname.text", 's', 0, 0, -EINVAL, nullptr},
		{"a+b.c", 'n', 0, 0, 0, "A+B     C  "},
		{"a+b.c", 's', 0, 0, -EINVAL, nullptr},
		{"a*b", 'n', 0, 0, -EINVAL, nullptr},
		{"a*b", 'r', 0, 0, 0, "A*B        "},
		{".profile", 'n', 0, 0, -EINVAL, nullptr},
		{".profile", 'n', 1, 0, 0, "PROFILE    "},
		{"ABC", 's', 0, 0, -EINVAL, nullptr},
		{"abc", 's', 0, 0, 0, "ABC        "},
		{" ", 'n', 0, 0, -EINVAL, nullptr},
		{"ab .c", 'n', 0, 0, -EINVAL, nullptr},
		{"a.b.c", 's', 0, 0, -EINVAL, nullptr},
		{"a.b.c", 'n', 0, 0, 0, "A       B  "},
		{"a:b", 'r', 0, 0, -EINVAL, nullptr},
		{"\xe5x", 'n', 0, 0, 0, "\x05X         "},
	};
	for (const auto &c : cases) {
		fat_mount_options o = {};
		o.name_check = c.check;
		o.dotsOK = c.dots;
		o.nocase = c.nocase;
		unsigned char res[MSDOS_NAME];
		int r = msdos_format_name((const u8 *)c.name, (int)strlen(c.name), res, &o);
		EXPECT_EQ(r, c.want) << c.name << " check=" << c.check;
		if (!r && c.res) {
			EXPECT_EQ(name11(res), std::string(c.res, MSDOS_NAME)) << c.name;
		}
	}
}

// A boot sector with the fields the checks read.
std::vector<u8> boot(unsigned bps, unsigned spc, unsigned res, unsigned fats, unsigned rootents,
		     unsigned sectors, unsigned media, unsigned fatlen, unsigned total32 = 0, unsigned fat32len = 0)
{
	std::vector<u8> b(512, 0);
	b[0x0b] = bps & 0xff, b[0x0c] = bps >> 8;
	b[0x0d] = spc;
	b[0x0e] = res & 0xff, b[0x0f] = res >> 8;
	b[0x10] = fats;
	b[0x11] = rootents & 0xff, b[0x12] = rootents >> 8;
	b[0x13] = sectors & 0xff, b[0x14] = sectors >> 8;
	b[0x15] = media;
	b[0x16] = fatlen & 0xff, b[0x17] = fatlen >> 8;
	memcpy(&b[0x20], &total32, 4);
	memcpy(&b[0x24], &fat32len, 4);
	b[0x2c] = 2;
	return b;
}

TEST(FatBootSector, ChecksAndCounts)
{
	struct {
		std::vector<u8> bs;
		int want;
		const char *msg;
		int fat_bits;
		unsigned long clusters;
	} cases[] = {
		{boot(512, 4, 1, 2, 512, 2880, 0xf0, 9), 0, nullptr, 12, 707},
		{boot(512, 4, 1, 2, 512, 2880, 0xf7, 9), -EINVAL, "invalid media value (0xf7)", 0, 0},
		{boot(520, 4, 1, 2, 512, 2880, 0xf8, 9), -EINVAL, "bogus logical sector size 520", 0, 0},
		{boot(512, 3, 1, 2, 512, 2880, 0xf8, 9), -EINVAL, "bogus sectors per cluster 3", 0, 0},
		{boot(512, 0, 1, 2, 512, 2880, 0xf8, 9), -EINVAL, "bogus sectors per cluster 0", 0, 0},
		{boot(512, 4, 0, 2, 512, 2880, 0xf8, 9), -EINVAL, "bogus number of reserved sectors", 0, 0},
		{boot(512, 4, 1, 0, 512, 2880, 0xf8, 9), -EINVAL, "bogus number of FAT structure", 0, 0},
		{boot(512, 4, 1, 2, 17, 2880, 0xf8, 9), -EINVAL, "bogus directroy-entries per block (17)", 0, 0},
		// 4084 clusters: FAT12; 4085: FAT16.
		{boot(512, 1, 1, 1, 16, 4084 + 1 + 12 + 1, 0xf8, 12), 0, nullptr, 12, 4084},
		{boot(512, 1, 1, 1, 16, 4085 + 1 + 32 + 1, 0xf8, 32), 0, nullptr, 16, 4085},
		// A FAT too short for the sectors limits the count.
		{boot(512, 1, 1, 1, 16, 20000, 0xf8, 10), 0, nullptr, 16, 2558},
		// One cluster more than FAT16 allows.
		{boot(512, 1, 1, 1, 16, 0, 0xf8, 256, 65525 + 1 + 256 + 1), -EINVAL, "count of clusters too big (65525)", 0, 0},
		{boot(512, 1, 1, 1, 0, 0, 0xf8, 0, 70000, 600), 0, nullptr, 32, 70000 - 601},
		// Data past the end: nothing to hold a file.
		{boot(512, 1, 1, 2, 512, 100, 0xf8, 60), -EINVAL, "no data clusters", 0, 0},
	};
	for (const auto &c : cases) {
		(void)host_log_take();
		fat_boot_geometry g;
		fat_layout l;
		int r = fat_read_boot_sector(c.bs.data(), 0, &g);
		if (!r)
			r = fat_compute_layout(&g, 512, 0, &l);
		std::string log = host_log_take();
		EXPECT_EQ(r, c.want) << log;
		if (c.msg) {
			EXPECT_NE(log.find(c.msg), std::string::npos) << log;
		} else {
			EXPECT_EQ(l.fat_bits, c.fat_bits);
			EXPECT_EQ(l.max_cluster - 2, c.clusters);
		}
		// Silent mounts say nothing.
		r = fat_read_boot_sector(c.bs.data(), 1, &g);
		if (!r)
			(void)fat_compute_layout(&g, 512, 1, &l);
		EXPECT_EQ(host_log_take(), "");
	}
}

TEST(FatTime, RoundTripAndLimits)
{
	msdos_sb_info sbi = {};
	sbi.options.tz_utc = 1;
	struct {
		long long unix_s;
		u16 time, date;
	} cases[] = {
		{315532800, 0, 0x21},	/* 1980-01-01 */
		{951782400, 0, (20 << 9) | (2 << 5) | 29},	/* 2000-02-29 */
		{4107542400LL, 0, (120 << 9) | (3 << 5) | 1},	/* 2100-03-01: 2100 is no leap year */
		{1798761599, (23 << 11) | (59 << 5) | 29, (46 << 9) | (12 << 5) | 31},	/* 2026-12-31 23:59:59 */
	};
	for (const auto &c : cases) {
		timespec ts = {(long)c.unix_s, 0};
		u16 t, d;
		u8 cs;
		fat_time_unix2fat(&sbi, &ts, &t, &d, &cs);
		EXPECT_EQ(t, c.time) << c.unix_s;
		EXPECT_EQ(d, c.date) << c.unix_s;
		timespec back;
		fat_time_fat2unix(&sbi, &back, t, d, cs);
		EXPECT_EQ(back.tv_sec, c.unix_s) << c.unix_s;
	}
	timespec early = {100, 0}, late = {4354819200LL, 0};
	u16 t, d;
	u8 cs;
	fat_time_unix2fat(&sbi, &early, &t, &d, &cs);
	EXPECT_EQ(t, 0);
	EXPECT_EQ(d, 0x21);
	fat_time_unix2fat(&sbi, &late, &t, &d, &cs);
	EXPECT_EQ(t, 0xbf7d);
	EXPECT_EQ(d, 0xff9f);
	EXPECT_EQ(cs, 199);
	// Day and month 0 read as 1.
	timespec z;
	fat_time_fat2unix(&sbi, &z, 0, 0, 0);
	EXPECT_EQ(z.tv_sec, 315532800);
}

// Without "tz=UTC" the volume holds the system zone's local time; the
// hundredths carry the odd second and the fraction.
TEST(FatTime, LocalZoneAndHundredths)
{
	msdos_sb_info sbi = {};
	const timezone saved = host_sys_tz;
	host_sys_tz.tz_minuteswest = -90;	/* 90 minutes east of UTC */
	// 2026-12-31 23:00:03.25 UTC is 2027-01-01 00:30:03 local.
	timespec ts = {1798758003, 250000000};
	u16 t, d;
	u8 cs;
	fat_time_unix2fat(&sbi, &ts, &t, &d, &cs);
	EXPECT_EQ(t, (0 << 11) | (30 << 5) | 1);
	EXPECT_EQ(d, (47 << 9) | (1 << 5) | 1);
	EXPECT_EQ(cs, 125);
	timespec back;
	fat_time_fat2unix(&sbi, &back, t, d, cs);
	EXPECT_EQ(back.tv_sec, ts.tv_sec);
	EXPECT_EQ(back.tv_nsec, 250000000);
	// The same instant on a "tz=UTC" volume stays a day earlier.
	sbi.options.tz_utc = 1;
	fat_time_unix2fat(&sbi, &ts, &t, &d, nullptr);
	EXPECT_EQ(t, (23 << 11) | (0 << 5) | 1);
	EXPECT_EQ(d, (46 << 9) | (12 << 5) | 31);
	host_sys_tz = saved;
}

} // namespace
