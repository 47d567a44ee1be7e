// The "md=" option: levels, members, replacement and refusal.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "host_support.h"
#include "init/do_mounts_md.h"

namespace {
// Feeds option strings to md_setup and checks its return value, the entry it fills in
// md_setup_args and the exact log text. The entry count and the host log outlive a test, so SetUp
// zeroes the one and drains the other, and the table loop resets the count again for its rows.
// Return value and count are compared with the same expected 1 or 0, because a refused string must
// add no entry.
class MdSetup : public ::testing::Test {
protected:
	void SetUp() override
	{
		md_setup_ents = 0;
		host_log_take();
	}
	// The handler cuts nothing, but keeps pointers into its argument.
	int parse(const char *text)
	{
		bufs.push_back(std::string(text));
		return md_setup(bufs.back().data());
	}
	// A deque keeps its elements in place when it grows at the back. A vector would move them, and
	// a short string holds its text inside the object, so device_names would dangle.
	std::deque<std::string> bufs;
};
} // namespace

TEST_F(MdSetup, LevelsAndMembers)
{
	const struct {
		const char *arg;
		int ok, minor, partitioned, level, chunk;
		const char *devices, *log;
	} table[] = {
		{ "0,/dev/sda1,8:2", 1, 0, 0, MD_LEVEL_NONE, 0, "/dev/sda1,8:2",
		  "<6>md: Will configure md0 (super-block) from /dev/sda1,8:2, below.\n" },
		{ "d1,0,4,0,sda1,sdb1", 1, 1, 1, 0, 1 << 16, "sda1,sdb1",
		  "<6>md: Will configure md1 (raid0) from sda1,sdb1, below.\n" },
		{ "2,-1,0,0,sda1", 1, 2, 0, MD_LEVEL_LINEAR, 1 << 12, "sda1",
		  "<6>md: Will configure md2 (linear) from sda1, below.\n" },
		// A number that is no level is the first member.
		{ "3,5,sda1", 1, 3, 0, MD_LEVEL_NONE, 0, "5,sda1",
		  "<6>md: Will configure md3 (super-block) from 5,sda1, below.\n" },
		{ "4,0801", 1, 4, 0, MD_LEVEL_NONE, 0, "0801",
		  "<6>md: Will configure md4 (super-block) from 0801, below.\n" },
		{ "5", 0, 0, 0, 0, 0, nullptr, "<4>md: Too few arguments supplied to md=.\n" },
		{ "x,sda1", 0, 0, 0, 0, 0, nullptr, "<4>md: Too few arguments supplied to md=.\n" },
		{ "6,0,4,sda1", 0, 0, 0, 0, 0, nullptr, "<4>md: Too few arguments supplied to md=.\n" },
	};
	for (auto &t : table) {
		SCOPED_TRACE(t.arg);
		md_setup_ents = 0;
		EXPECT_EQ(parse(t.arg), t.ok);
		EXPECT_EQ(host_log_take(), t.log);
		ASSERT_EQ(md_setup_ents, t.ok);
		if (!t.ok)
			continue;
		const md_setup_arg &e = md_setup_args[0];
		EXPECT_EQ(e.minor, t.minor);
		EXPECT_EQ(e.partitioned, t.partitioned);
		EXPECT_EQ(e.level, t.level);
		// The chunk is compared only for rows with a level. Factor 0 gives 1 << 12 and factor 4
		// gives 1 << 16, so the factor is a shift on top of 4096.
		if (t.level != MD_LEVEL_NONE) {
			EXPECT_EQ(e.chunk, t.chunk);
		}
		EXPECT_STREQ(e.device_names, t.devices);
	}
}

TEST_F(MdSetup, SameArrayReplacesAndTableIsBounded)
{
	ASSERT_EQ(parse("0,sda1"), 1);
	ASSERT_EQ(parse("d0,sdb1"), 1);
	host_log_take();
	ASSERT_EQ(parse("0,sdc1"), 1);
	EXPECT_EQ(host_log_take(),
		  "<4>md: md=0, Specified more than once. Replacing previous definition.\n"
		  "<6>md: Will configure md0 (super-block) from sdc1, below.\n");
	ASSERT_EQ(md_setup_ents, 2);
	EXPECT_STREQ(md_setup_args[0].device_names, "sdc1");
	EXPECT_STREQ(md_setup_args[1].device_names, "sdb1");

	// These names cannot hit an existing entry: minors start at 1, and "0" and "d0" above already
	// count as two different arrays.
	for (int m = 1; md_setup_ents < MD_SETUP_ENTRIES; m++)
		ASSERT_EQ(parse(("d" + std::to_string(m) + ",sda1").c_str()), 1);
	host_log_take();
	EXPECT_EQ(parse("d300,sda1"), 0);
	EXPECT_EQ(host_log_take(), "<4>md: md=d300 - too many md initialisations\n");
	EXPECT_EQ(md_setup_ents, MD_SETUP_ENTRIES);
	// A known array is still replaced when the table is full.
	EXPECT_EQ(parse("d5,sdz1"), 1);
}
