// ext3's mount-option table: what each item does to the option bits and
// values, and which strings fail at mount or at remount.
#include <gtest/gtest.h>
#include <string>
#include "fs/ext3/options.h"

namespace {

// The three error policies as one mask. The table test counts the bits left under it, which works
// only while each policy is a single bit of its own.
constexpr unsigned long kErrBits = EXT3_MOUNT_ERRORS_CONT | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_PANIC;
// Some bits start set so that a row can show them being cleared: "noreservation" proves something
// only because the reservation bit is on beforehand. A bit absent here has to be switched on by
// the row itself first, as in "minixdf,bsddf".
constexpr unsigned long kStart = EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ORDERED_DATA;

struct Case {
	const char *opts;
	int remount;
	// Compared with the parser's return value exactly: 1 for accepted, 0 for refused. In a refused
	// row the two masks below are never looked at.
	int ok;
	unsigned long set;	/* bits that must be set afterwards */
	unsigned long clear;	/* bits that must be clear afterwards */
};

TEST(Ext3Options, Table)
{
	const Case cases[] = {
		{"", 0, 1, kStart, 0},
		{",,", 0, 1, kStart, 0},
		{"minixdf", 0, 1, EXT3_MOUNT_MINIX_DF, 0},
		{"minixdf,bsddf", 0, 1, 0, EXT3_MOUNT_MINIX_DF},
		{"grpid", 0, 1, EXT3_MOUNT_GRPID, 0},
		{"bsdgroups,sysvgroups", 0, 1, 0, EXT3_MOUNT_GRPID},
		{"errors=continue", 0, 1, EXT3_MOUNT_ERRORS_CONT, EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_PANIC},
		{"errors=panic,errors=remount-ro", 0, 1, EXT3_MOUNT_ERRORS_RO, EXT3_MOUNT_ERRORS_PANIC},
		{"errors=panic", 0, 1, EXT3_MOUNT_ERRORS_PANIC, EXT3_MOUNT_ERRORS_RO},
		{"nouid32,debug,oldalloc", 0, 1, EXT3_MOUNT_NO_UID32 | EXT3_MOUNT_DEBUG | EXT3_MOUNT_OLDALLOC, 0},
		{"oldalloc,orlov", 0, 1, 0, EXT3_MOUNT_OLDALLOC},
		{"user_xattr", 0, 1, EXT3_MOUNT_XATTR_USER, 0},
		{"user_xattr,nouser_xattr", 0, 1, 0, EXT3_MOUNT_XATTR_USER},
		{"acl,noacl", 0, 1, 0, EXT3_MOUNT_POSIX_ACL},
		{"noreservation", 0, 1, 0, EXT3_MOUNT_RESERVATION},
		{"noload", 0, 1, EXT3_MOUNT_NOLOAD, 0},
		{"nobh", 0, 1, EXT3_MOUNT_NOBH, 0},
		{"nobh,bh", 0, 1, 0, EXT3_MOUNT_NOBH},
		{"abort", 1, 1, EXT3_MOUNT_ABORT, 0},
		{"barrier=1", 0, 1, EXT3_MOUNT_BARRIER, 0},
		{"barrier=1,barrier=0", 0, 1, 0, EXT3_MOUNT_BARRIER},
		{"data_err=abort", 0, 1, EXT3_MOUNT_DATA_ERR_ABORT, 0},
		{"data_err=abort,data_err=ignore", 0, 1, 0, EXT3_MOUNT_DATA_ERR_ABORT},
		{"data=journal", 0, 1, EXT3_MOUNT_JOURNAL_DATA, EXT3_MOUNT_ORDERED_DATA},
		{"data=writeback", 0, 1, EXT3_MOUNT_WRITEBACK_DATA, 0},
		{"journal=update", 0, 1, EXT3_MOUNT_UPDATE_JOURNAL, 0},
		{"quota,usrquota,grpquota,noquota,usrjquota=,grpjquota=x,jqfmt=vfsv0", 0, 1, kStart, 0},
		{"nocheck,check=none", 0, 1, 0, EXT3_MOUNT_CHECK},
		{"sb=8193", 0, 1, kStart, 0},
		// Refused.
		{"foo", 0, 0, 0, 0},
		{"errors=maybe", 0, 0, 0, 0},
		{"resuid=", 0, 0, 0, 0},
		{"commit=x", 0, 0, 0, 0},
		{"barrier", 0, 0, 0, 0},
		{"resize=100", 0, 0, 0, 0},
		{"journal=update", 1, 0, 0, 0},
		{"journal=12", 1, 0, 0, 0},
		{"journal_dev=2049", 1, 0, 0, 0},
		{"data=journal", 1, 0, 0, 0},
		{"data=ordered", 1, 1, EXT3_MOUNT_ORDERED_DATA, 0},
	};
	for (const Case &c : cases) {
		// Built anew for each row, with the fields not named here zero, so no row sees what an
		// earlier one left.
		ext3_mount_args a = {.mount_opt = kStart};
		// The copy gives the parser a writable buffer, which a string literal is not.
		std::string s = c.opts;
		int ok = ext3_parse_options(s.data(), &a, c.remount);
		EXPECT_EQ(ok, c.ok) << c.opts;
		// After a refusal the option bits are not checked, whether or not the row expected it.
		if (!ok || !c.ok)
			continue;
		// All the bits of the mask have to be there, and others are ignored:
		// "nouid32,debug,oldalloc" fails if just one of its three is missing. A zero mask passes.
		EXPECT_EQ(a.mount_opt & c.set, c.set) << c.opts;
		EXPECT_EQ(a.mount_opt & c.clear, 0UL) << c.opts;
		// Checked for each accepted row, even those without an errors= item, which must keep the
		// policy they started with. For "errors=panic,errors=remount-ro", setting the second
		// without dropping the first would count 2.
		EXPECT_EQ(__builtin_popcountl(a.mount_opt & kErrBits), 1) << c.opts;
	}
}

// Every row compares all six values, so an item that also wrote to another item's field would
// fail.
TEST(Ext3Options, Values)
{
	struct {
		const char *opts;
		int remount;
		u32 resuid, resgid;
		// Zero means the field stays as it started. The commit interval is 0 when no item names
		// it, yet "commit=0" has to store 5. The resize row runs as a remount, because the table
		// above expects resize to be refused at mount.
		unsigned long commit, journal_inum, journal_dev, blocks;
	} cases[] = {
		{"resuid=1000,resgid=50", 0, 1000, 50, 0, 0, 0, 0},
		{"commit=0", 0, 0, 0, 5, 0, 0, 0},
		{"commit=30", 0, 0, 0, 30, 0, 0, 0},
		{"journal=12", 0, 0, 0, 0, 12, 0, 0},
		{"journal_dev=2049", 0, 0, 0, 0, 0, 2049, 0},
		{"resize=9000", 1, 0, 0, 0, 0, 0, 9000},
	};
	for (auto &c : cases) {
		ext3_mount_args a = {.mount_opt = kStart};
		std::string s = c.opts;
		// A refusal ends the whole test here, as the values below are meaningful only after a
		// successful parse.
		ASSERT_EQ(ext3_parse_options(s.data(), &a, c.remount), 1) << c.opts;
		EXPECT_EQ(a.resuid, c.resuid) << c.opts;
		EXPECT_EQ(a.resgid, c.resgid) << c.opts;
		EXPECT_EQ(a.commit_interval, c.commit) << c.opts;
		EXPECT_EQ(a.journal_inum, c.journal_inum) << c.opts;
		EXPECT_EQ(a.journal_devnum, c.journal_dev) << c.opts;
		EXPECT_EQ(a.n_blocks_count, c.blocks) << c.opts;
	}
}

}	// namespace
