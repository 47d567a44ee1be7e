// mtdparts= read by the cmdlinepart parser: sizes with suffixes, offsets,
// names, read-only partitions, the rest of the device, several devices,
// and the tables that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorix/errno.h"
#include "vorix/mtd.h"
#include "vorix/mtd_map.h"
#include "vorix/slab.h"

extern "C" int mtdpart_parse_cmdline(const char *spec, const char *mtd_id, mtd_partition **pparts);
// The parser's registration call only has to link here; the tests call the parse function
// directly.
extern "C" int register_mtd_parser(mtd_part_parser *) { return 0; }

namespace {

struct part {
	std::string name;
	u64 size, offset;
	u32 mask_flags;
	bool operator==(const part &o) const
	{
		return name == o.name && size == o.size && offset == o.offset && mask_flags == o.mask_flags;
	}
};

std::ostream &operator<<(std::ostream &os, const part &p)
{
	return os << "{" << p.name << " size " << std::hex << p.size << " @" << p.offset << " mask " << p.mask_flags
		  << "}";
}

// The offset reported when a partition is written without @, as opposed to an explicit one.
constexpr u64 APPEND = MTDPART_OFS_APPEND;

TEST(MtdCmdline, TablesAreReadAsWritten)
{
	// ro shows up as MTD_WRITEABLE in mask_flags, the flag to take away, and a size of - as 0. A
	// missing name is built from the index within the device's own list, so the second entry gets
	// Partition_01. A device id must match in full: flash does not select flash0, and no match
	// gives 0 partitions, not an error.
	struct {
		const char *spec, *id;
		std::vector<part> want;
	} cases[] = {
		{"flash0:64k(boot)ro,1m(root),-(data)", "flash0",
		 {{"boot", 0x10000, APPEND, MTD_WRITEABLE}, {"root", 0x100000, APPEND, 0}, {"data", 0, APPEND, 0}}},
		{"a:1m(x);flash0:256k@0x20000(cfg),2M@1m", "flash0",
		 {{"cfg", 0x40000, 0x20000, 0}, {"Partition_01", 0x200000, 0x100000, 0}}},
		{"flash0:-@512k(tail)ro", "flash0", {{"tail", 0, 0x80000, MTD_WRITEABLE}}},
		{"flash0:4096", "flash0", {{"Partition_00", 4096, APPEND, 0}}},
		{"flash0:1g(big)", "flash0", {{"big", 1ull << 30, APPEND, 0}}},
		{"flash0:1k(a,b)", "flash0", {{"a,b", 1024, APPEND, 0}}},
		{"flash0:1m(root)", "flash", {}},
		{"flash:1m(root)", "flash0", {}},
		{"", "flash0", {}},
	};
	for (auto &c : cases) {
		mtd_partition *parts = nullptr;
		int n = mtdpart_parse_cmdline(c.spec, c.id, &parts);
		ASSERT_EQ(n, (int)c.want.size()) << c.spec;
		std::vector<part> got;
		for (int i = 0; i < n; i++)
			got.push_back({parts[i].name, parts[i].size, parts[i].offset, parts[i].mask_flags});
		EXPECT_EQ(got, c.want) << c.spec;
		// The caller owns the returned array and frees it once, after the names have been copied
		// out.
		kfree(parts);
	}
}

TEST(MtdCmdline, BadTablesAreRefused)
{
	const char *bad[] = {
		"flash0",		     /* no colon */
		"flash0:",		     /* no partitions */
		"flash0:(name)",	     /* no size */
		"flash0:0(zero)",	     /* empty partition */
		"flash0:1m@(x)",	     /* offset missing */
		"flash0:1m(unclosed",	     /* no ) */
		"flash0:-(rest),1m(after)", /* nothing after the rest */
		"flash0:1m(a)rw",	     /* unknown flag */
		"flash0:1mx",		     /* junk after the size */
	};
	for (const char *spec : bad) {
		// Starts as a non-null junk value, so the check below proves that a failed parse itself
		// resets the pointer.
		mtd_partition *parts = (mtd_partition *)1;
		EXPECT_EQ(mtdpart_parse_cmdline(spec, "flash0", &parts), -EINVAL) << spec;
		EXPECT_EQ(parts, nullptr) << spec;
	}
	// Checks both sides of the limit of 32 partitions: 33 entries are refused.
	std::string many = "flash0:";
	for (int i = 0; i < 33; i++)
		many += "4k,";
	many.pop_back();
	mtd_partition *parts = nullptr;
	EXPECT_EQ(mtdpart_parse_cmdline(many.c_str(), "flash0", &parts), -EINVAL);
	// Cuts the final comma and 4k, three characters, which leaves 32 entries.
	many = many.substr(0, many.size() - 3);
	ASSERT_EQ(mtdpart_parse_cmdline(many.c_str(), "flash0", &parts), 32);
	EXPECT_STREQ(parts[31].name, "Partition_31");
	kfree(parts);
}

} // namespace
