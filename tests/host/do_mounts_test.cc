// name_to_dev_t over numeric forms and a small registry of disks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "init/do_mounts.h"

namespace {
// Checks name_to_dev_t against a blk_lookup_devt that searches a small disk table and records the
// queries it gets. One test compares the device number for a list of names, where 0 means not
// found. The other clears the record and checks which name and partition pairs were asked for, and
// in what order.
struct Disk {
	const char *name;
	unsigned major, first_minor, partitions;
};
// Names as the registry keeps them ('!' for '/').
const Disk disks[] = {
	{ "sda", 8, 0, 15 },
	{ "md_d0", 254, 0, 63 },
	{ "cciss!c0d0", 104, 0, 15 },
	{ "mmcblk0", 179, 0, 7 },
};
// Queries in call order. The table test leaves its own behind, so a test that counts them must
// clear this first.
std::vector<std::pair<std::string, int>> lookups;
} // namespace

extern "C" dev_t blk_lookup_devt(const char *name, int partno)
{
	lookups.emplace_back(name, partno);
	// Partition 0 is the whole disk. A number above the disk's limit falls through to 0 like an
	// unknown name: sda allows 15, so partition 15 gives 8:15 and 16 gives nothing.
	for (auto &d : disks)
		if (!strcmp(d.name, name) && (unsigned)partno <= d.partitions)
			return root_mkdev(d.major, d.first_minor + partno);
	return 0;
}

TEST(NameToDevT, Table)
{
	const struct {
		const char *name;
		dev_t want;
	} table[] = {
		{ "8:1", root_mkdev(8, 1) },
		{ "0801", root_mkdev(8, 1) },
		{ "fd00", root_mkdev(0xfd, 0) },
		{ "100803", root_mkdev(8, 0x103) },	// minor bits 8 and up sit at bits 20 and up
		{ "4095:1048575", root_mkdev(4095, 1048575) },
		{ "4096:0", 0 },
		{ "8:1048576", 0 },
		{ "08g1", 0 },
		{ "", 0 },
		{ "/dev/nfs", root_mkdev(0, 255) },
		{ "/dev/ram", root_mkdev(1, 0) },
		{ "/dev/sda", root_mkdev(8, 0) },
		{ "/dev/sda1", root_mkdev(8, 1) },
		{ "/dev/sda15", root_mkdev(8, 15) },
		{ "/dev/sda16", 0 },
		{ "/dev/sda0", 0 },
		{ "/dev/sdb1", 0 },
		{ "/dev/md_d0p1", root_mkdev(254, 1) },
		{ "/dev/mmcblk0p2", root_mkdev(179, 2) },
		{ "/dev/cciss/c0d0", root_mkdev(104, 0) },
		{ "/dev/cciss/c0d0p3", root_mkdev(104, 3) },
		{ "/dev/123", 0 },
		{ "/dev/abcdefghijklmnopqrstuvwxyz0123456", 0 },
	};
	for (auto &row : table)
		EXPECT_EQ(name_to_dev_t(row.name), row.want) << row.name;
}

TEST(NameToDevT, PartitionLookupStripsOnlyTheDigits)
{
	lookups.clear();
	EXPECT_EQ(name_to_dev_t("/dev/sda12"), root_mkdev(8, 12));
	// The full name is tried first as a whole disk; the digits are split off only after that
	// lookup returns 0.
	ASSERT_EQ(lookups.size(), 2u);
	EXPECT_EQ(lookups[0], std::make_pair(std::string("sda12"), 0));
	EXPECT_EQ(lookups[1], std::make_pair(std::string("sda"), 12));
}
