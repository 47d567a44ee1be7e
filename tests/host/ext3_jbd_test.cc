// ext3's journal glue over a real journal on the in-memory disk: which
// starts are refused and how, what a handle's stop reports to the error
// policy, and the one line a failed journal call leaves. The error policy
// itself (super.cc) is replaced by a recorder of its calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sched.h"
#include "fs/ext3/ext3.h"
#include "host_support.h"
#include "jbd_env.h"
#include "vorix/err.h"
#include "vorix/errno.h"

using namespace jenv;

namespace {

struct policy_call {
	std::string what, function, text;
	int err;
};
std::vector<policy_call> calls;

} // namespace

extern "C" {

const char *ext3_decode_error(super_block *, int errnum, char nbuf[16])
{
	switch (errnum) {
	case -EIO: return "IO failure";
	case -ENOMEM: return "Out of memory";
	case -EROFS: return "Journal has aborted";
	default: snprintf(nbuf, 16, "error %d", (short)-errnum); return nbuf;
	}
}

void __ext3_std_error(super_block *, const char *function, int errnum)
{
	calls.push_back({"std_error", function, "", errnum});
}

void ext3_abort(super_block *sb, const char *function, const char *fmt, ...)
{
	calls.push_back({"abort", function, fmt, 0});
	sb->s_flags |= MS_RDONLY;
}

} // extern "C"

namespace {

constexpr unsigned BS = 1024;
constexpr uint32_t JSTART = 4096;

struct volume {
	disk d{BS, 8192};
	jinode ji;
	super_block sb{};
	ext3_sb_info sbi{};
	journal *j = nullptr;

	volume()
	{
		static int err = journal_init();
		EXPECT_EQ(err, 0);
		attach(&d);
		std::vector<uint32_t> map;
		for (uint32_t i = 0; i < 1024; i++)
			map.push_back(JSTART + i);
		make_inode(&ji, &d, map);
		j = journal_init_inode(&ji.ino);
		EXPECT_NE(j, nullptr);
		EXPECT_EQ(journal_create(j), 0);
		j->j_private = &sb;
		sbi.s_journal = j;
		sb.s_fs_info = &sbi;
		calls.clear();
		host_log_take();
	}
	~volume()
	{
		(void)journal_destroy(j);
		drop_cache();
		fake::reset();
		host_log_take();
	}
};

TEST(ext3_jbd, start_refusals)
{
	struct {
		const char *name;
		bool rdonly, aborted;
		int credits, err;
		const char *policy;
	} cases[] = {
		// A read-only volume refuses quietly: nothing to report.
		{"read-only", true, false, 1, -EROFS, nullptr},
		// The journal aborted behind the volume's back: the volume hears
		// of it and turns read-only.
		{"aborted", false, true, 1, -EROFS, "abort"},
		// The journal's own refusal is the caller's to handle: a request
		// too big for a transaction marks no volume in error.
		{"too-many-credits", false, false, 257, -ENOSPC, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		volume v;
		if (c.rdonly)
			v.sb.s_flags |= MS_RDONLY;
		if (c.aborted)
			journal_abort(v.j, -EIO);
		calls.clear();
		journal_handle *h = ext3_journal_start_sb(&v.sb, c.credits);
		EXPECT_EQ(PTR_ERR(h), c.err);
		EXPECT_EQ(current->journal_info, nullptr);
		if (!c.policy) {
			EXPECT_TRUE(calls.empty()) << calls[0].what << " from " << calls[0].function;
		} else {
			ASSERT_EQ(calls.size(), 1u);
			EXPECT_EQ(calls[0].what, c.policy);
			EXPECT_EQ(calls[0].function, "ext3_journal_start_sb");
			EXPECT_EQ(calls[0].text, "Detected aborted journal");
			EXPECT_TRUE(v.sb.s_flags & MS_RDONLY);
		}
	}
}

// A clean handle's stop reports nothing; one whose journal call failed
// reports that call's error under the stop's place, once, after a single
// line naming the caller and the journal call.
TEST(ext3_jbd, failed_call_aborts_handle_and_stop_reports_it)
{
	volume v;
	journal_handle *h = ext3_journal_start_sb(&v.sb, 4);
	ASSERT_FALSE(IS_ERR(h));
	EXPECT_EQ(__ext3_journal_stop("clean_place", h), 0);
	EXPECT_TRUE(calls.empty());

	h = ext3_journal_start_sb(&v.sb, 4);
	ASSERT_FALSE(IS_ERR(h));
	buffer_head *bh = __getblk(v.j->j_fs_dev, 100, BS);
	set_buffer_uptodate(bh);
	get_bh(bh);	/* the revoke forgets the buffer, dropping a reference */
	EXPECT_EQ(__ext3_journal_revoke("first_place", h, 100, bh), 0);
	host_log_take();
	// The same block twice in one transaction is refused with EIO.
	EXPECT_EQ(__ext3_journal_revoke("second_place", h, 100, bh), -EIO);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<3>second_place: aborting transaction: IO failure in __ext3_journal_revoke\n"),
		  std::string::npos)
		<< log;
	EXPECT_TRUE(is_handle_aborted(h));
	EXPECT_EQ(h->h_err, -EIO);
	// Later failures keep the first error and add no line.
	EXPECT_EQ(__ext3_journal_get_write_access("third_place", h, bh), -EROFS);
	EXPECT_EQ(host_log_take().find("aborting transaction"), std::string::npos);
	EXPECT_EQ(h->h_err, -EIO);
	EXPECT_TRUE(calls.empty()) << "nothing reaches the policy before the stop";

	EXPECT_EQ(__ext3_journal_stop("stop_place", h), -EIO);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].what, "std_error");
	EXPECT_EQ(calls[0].function, "stop_place");
	EXPECT_EQ(calls[0].err, -EIO);
	__brelse(bh);

	// The handle's own error wins over the stop's EIO for an aborted handle.
	calls.clear();
	h = ext3_journal_start_sb(&v.sb, 4);
	ASSERT_FALSE(IS_ERR(h));
	ext3_journal_abort_handle("some_caller", "some_call", nullptr, h, -ENOMEM);
	EXPECT_NE(host_log_take().find("<3>some_caller: aborting transaction: Out of memory in some_call\n"),
		  std::string::npos);
	EXPECT_EQ(__ext3_journal_stop("stop_again", h), -ENOMEM);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].function, "stop_again");
	EXPECT_EQ(calls[0].err, -ENOMEM);
}

} // namespace
