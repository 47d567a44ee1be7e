// ISO 9660's pure routines: recorded dates, the normal name mapping and
// Joliet's big-endian UTF-16 names of records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/isofs/isofs.h"

// Feeds hand-made inputs through iso_date, isofs_name_translate and get_joliet_filename and
// compares the results with tables. Names travel inside fabricated directory records, and the
// Joliet cases also need a charset table and an inode that leads to the volume's settings. The
// module stubs grant every reference but load nothing, so a charset must be registered before it
// is looked up.
extern "C" int try_module_get(module *) { return 1; }
extern "C" void module_put(module *) {}
extern "C" int __request_module(bool, const char *, ...) { return -ENOENT; }

namespace {

TEST(IsoDate, Table)
{
	// The last byte is a signed count of quarter hours east of GMT, and it is subtracted: 4 takes
	// off 3600 seconds, while -8 adds 7200.
	struct {
		std::vector<u8> d;
		int hs;
		long long want;
	} cases[] = {
		{{70, 1, 1, 0, 0, 0, 0}, 0, 0},
		{{69, 12, 31, 23, 59, 59, 0}, 0, 0},	/* before 1970 */
		{{100, 2, 29, 12, 0, 0, 0}, 0, 951825600},	/* 2000-02-29 12:00 */
		{{130, 6, 15, 8, 30, 0, 0}, 0, 1907742600},	/* 2030-06-15 08:30 */
		{{100, 1, 1, 0, 0, 0, 4}, 0, 946684800 - 3600},	/* GMT+1 */
		{{100, 1, 1, 0, 0, 0, (u8)-8}, 0, 946684800 + 7200},	/* GMT-2 */
		{{100, 1, 1, 0, 0, 0, 60}, 0, 946684800},	/* 15 hours: ignored */
		{{100, 1, 1, 0, 0, 0, 4}, 1, 946684800},	/* High Sierra: no offset */
	};
	for (const auto &c : cases)
		EXPECT_EQ(iso_date(c.d.data(), c.hs), c.want) << (int)c.d[0] << "-" << (int)c.d[1];
}

std::vector<u8> record(const std::string &name)
{
	// The fixed part is 33 bytes, with the name length in its last byte, and one zero byte follows
	// the name. "A;2" gives r[0] = 37 and r[32] = 3. Both lengths are single bytes, so a name over
	// 221 bytes would wrap r[0].
	std::vector<u8> r(33 + name.size() + 1, 0);
	r[0] = (u8)r.size();
	r[32] = (u8)name.size();
	memcpy(&r[33], name.data(), name.size());
	return r;
}

TEST(IsoNames, NormalMapping)
{
	// A final ";1" goes, together with a dot just before it; any other ';' or '/' turns into a
	// dot.
	struct {
		const char *in, *out;
	} cases[] = {
		{"FILE.TXT;1", "file.txt"}, {"README.;1", "readme"}, {"A;2", "a.2"}, {"NOVERSION", "noversion"},
		{"X/Y.Z", "x.y.z"}, {"MIXED_123.BIN;1", "mixed_123.bin"},
	};
	for (const auto &c : cases) {
		auto r = record(c.in);
		char out[256];
		int n = isofs_name_translate((iso_directory_record *)r.data(), out, nullptr);
		EXPECT_EQ(std::string(out, n), c.out) << c.in;
	}
}

TEST(IsoNames, Joliet)
{
	// Registers the table that load_nls finds by name, so it has to come first.
	ASSERT_EQ(init_nls_iso8859_1(), 0);
	nls_table *latin1 = load_nls("iso8859-1");
	ASSERT_NE(latin1, nullptr);
	// Works on UTF-16 units, so U+1F600 becomes its surrogate pair, D8 3D DE 00.
	auto be = [](const std::u16string &s) {
		std::vector<u8> v;
		for (char16_t c : s) {
			v.push_back((u8)(c >> 8));
			v.push_back((u8)c);
		}
		return v;
	};
	// Trailing dots are stripped but one character is always kept, hence ".." gives ".". Without
	// UTF-8, a character the table lacks becomes '?'.
	struct {
		std::u16string in;
		int utf8;
		std::string out;
	} cases[] = {
		{u"caf\u00e9.txt;1", 1, "caf\xc3\xa9.txt"},
		{u"caf\u00e9.txt;1", 0, "caf\xe9.txt"},
		{u"euro \u20ac", 0, "euro ?"},
		{u"euro \u20ac", 1, "euro \xe2\x82\xac"},
		{u"name...", 1, "name"},
		{u"a..", 1, "a"}, {u"..", 1, "."},
		{u"\U0001F600x", 1, "\xf0\x9f\x98\x80x"},
	};
	// Through a record of a volume that chose UTF-8 or the table.
	static super_block sb;
	static inode ino;
	isofs_sb_info sbi = {};
	sbi.s_nls_iocharset = latin1;
	sb.s_fs_info = &sbi;
	ino.i_sb = &sb;
	for (const auto &c : cases) {
		auto in = be(c.in);
		std::vector<u8> r(33 + in.size() + 1, 0);
		r[0] = (u8)r.size();
		// The length counts bytes, not characters: "a.." records 6.
		r[32] = (u8)in.size();
		memcpy(&r[33], in.data(), in.size());
		sbi.s_utf8 = c.utf8;
		unsigned char out[1100];
		int n = get_joliet_filename((iso_directory_record *)r.data(), out, &ino);
		EXPECT_EQ(std::string((char *)out, n), c.out);
	}
	unload_nls(latin1);
}

} // namespace
