// The block journal over an in-memory disk: the super block checks,
// transactions committed and replayed, a power cut after every write of a
// commit, revoke records, log wrap-around with checkpointing, damaged logs,
// the handle rules, journals exchanged with e2fsprogs, and logs laid down
// by hand replayed by us and by e2fsck.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "fake_sched.h"
#include "host_support.h"
#include "jbd_env.h"
#include "vorix/err.h"
#include "vorix/pagemap.h"

using namespace jenv;

namespace {

unsigned BS = 1024;	/* block size of the rig in use */
constexpr uint32_t DISK_BLOCKS = 8192;
constexpr uint32_t JSTART = 4096;	/* the journal inode's blocks */

// The journal's slab caches exist once per program.
void init_caches()
{
	static int err = journal_init();
	EXPECT_EQ(err, 0);
}

uint32_t be(uint32_t v) { return __builtin_bswap32(v); }

// A file system's worth of blocks with a journal in an "inode".
struct rig {
	disk d;
	jinode ji;
	journal *j = nullptr;

	explicit rig(uint32_t jlen = 1024, unsigned bs = 1024) : d((BS = bs), DISK_BLOCKS)
	{
		init_caches();
		attach(&d);
		std::vector<uint32_t> map;
		for (uint32_t i = 0; i < jlen; i++)
			map.push_back(JSTART + i);
		make_inode(&ji, &d, map);
	}
	~rig()
	{
		if (j)
			close();
		drop_cache();
		fake::reset();
		host_log_take();
	}
	void create()
	{
		j = journal_init_inode(&ji.ino);
		ASSERT_NE(j, nullptr);
		ASSERT_EQ(journal_create(j), 0);
	}
	int load()
	{
		j = journal_init_inode(&ji.ino);
		EXPECT_NE(j, nullptr);
		int err = journal_load(j);
		if (err) {
			(void)journal_destroy(j);
			j = nullptr;
		}
		return err;
	}
	void close()
	{
		EXPECT_EQ(journal_destroy(j), 0);
		j = nullptr;
		EXPECT_EQ(temp_heads_in_use(), 0u);
	}
	// The machine stops: nothing more reaches the disk; memory is lost.
	void crash()
	{
		d.write_budget = 0;
		(void)journal_destroy(j);
		j = nullptr;
		drop_cache();
		d.write_budget = -1;
		host_log_take();
	}
	journal_superblock sb() { return *(journal_superblock *)d.block(JSTART); }
	void set_sb(const std::function<void(journal_superblock *)> &f) { f((journal_superblock *)d.block(JSTART)); }
};

// One transaction: each block filled with its own pattern.
struct change {
	uint32_t block;
	uint8_t fill;
	bool magic = false;	/* begins with the journal magic */
};

void fill_block(uint8_t *p, const change &c)
{
	std::memset(p, c.fill, BS);
	p[BS - 1] = (uint8_t)c.block;
	if (c.magic)
		*(uint32_t *)p = be(JFS_MAGIC_NUMBER);
}

void write_txn(journal *j, const std::vector<change> &cs, bool sync = true)
{
	journal_handle *h = journal_start(j, (int)cs.size() + 1);
	ASSERT_FALSE(IS_ERR(h));
	for (const change &c : cs) {
		buffer_head *bh = __getblk(j->j_fs_dev, c.block, BS);
		set_buffer_uptodate(bh);
		ASSERT_EQ(journal_get_write_access(h, bh), 0);
		fill_block((uint8_t *)bh->b_data, c);
		journal_dirty_metadata(h, bh);
		__brelse(bh);
	}
	h->h_sync = sync;
	ASSERT_EQ(journal_stop(h), 0);
}

buffer_head *modify(journal_handle *h, const change &c)
{
	buffer_head *bh = __getblk(h->h_transaction->t_journal->j_fs_dev, c.block, BS);
	set_buffer_uptodate(bh);
	EXPECT_EQ(journal_get_write_access(h, bh), 0);
	fill_block((uint8_t *)bh->b_data, c);
	journal_dirty_metadata(h, bh);
	return bh;
}

void expect_blocks(disk &d, const std::map<uint32_t, change> &want, const char *what)
{
	for (auto &[b, c] : want) {
		std::vector<uint8_t> buf(BS);
		fill_block(buf.data(), c);
		EXPECT_EQ(std::memcmp(d.block(b), buf.data(), BS), 0) << what << ": block " << b;
	}
}

// --- The super block. ---

TEST(jbd_format, superblock_checks)
{
	struct row {
		const char *name;
		std::function<void(journal_superblock *)> damage;
		int err;
		const char *msg;
	};
	const row rows[] = {
		{"valid", [](journal_superblock *) {}, 0, nullptr},
		{"magic", [](journal_superblock *s) { s->s_header.h_magic = 0; }, -EINVAL,
		 "<4>JBD: no valid journal superblock found\n"},
		{"block size", [](journal_superblock *s) { s->s_blocksize = be(4096); }, -EINVAL,
		 "<4>JBD: no valid journal superblock found\n"},
		{"type", [](journal_superblock *s) { s->s_header.h_blocktype = be(5); }, -EINVAL,
		 "<4>JBD: unrecognised superblock format ID\n"},
		{"longer than inode", [](journal_superblock *s) { s->s_maxlen = be(1025); }, -EINVAL,
		 "<4>JBD: journal file too short\n"},
		{"first 0", [](journal_superblock *s) { s->s_first = 0; }, -EINVAL,
		 "<4>JBD: Invalid start block of journal: 0\n"},
		{"first past end", [](journal_superblock *s) { s->s_first = be(1024); }, -EINVAL,
		 "<4>JBD: Invalid start block of journal: 1024\n"},
		{"incompat 0x2", [](journal_superblock *s) { s->s_feature_incompat = be(2); }, -EINVAL,
		 "<4>JBD: Unrecognised features on journal\n"},
		{"ro_compat", [](journal_superblock *s) { s->s_feature_ro_compat = be(1); }, -EINVAL,
		 "<4>JBD: Unrecognised features on journal\n"},
		{"compat only", [](journal_superblock *s) { s->s_feature_compat = be(0x80); }, 0, nullptr},
		{"1023 blocks", [](journal_superblock *s) { s->s_maxlen = be(1023); }, -EIO,
		 "<3>JBD: Journal too short (blocks 1-1023).\n"},
	};
	for (const row &r : rows) {
		rig R;
		R.create();
		R.close();
		R.set_sb(r.damage);
		drop_cache();
		host_log_take();
		EXPECT_EQ(R.load(), r.err) << r.name;
		std::string log = host_log_take();
		if (r.msg) {
			EXPECT_NE(log.find(r.msg), std::string::npos) << r.name << ": " << log;
		}
	}
}

TEST(jbd_format, create_close_and_sequence)
{
	rig R;
	host_log_take();
	R.create();
	EXPECT_NE(host_log_take().find("<6>kjournald starting.  Commit interval 5 seconds\n"), std::string::npos);
	journal_superblock s = R.sb();
	EXPECT_EQ(be(s.s_header.h_magic), JFS_MAGIC_NUMBER);
	EXPECT_EQ(be(s.s_header.h_blocktype), 4u);
	EXPECT_EQ(be(s.s_maxlen), 1024u);
	EXPECT_EQ(be(s.s_first), 1u);
	write_txn(R.j, {{100, 1}});
	u32 next = R.j->j_transaction_sequence;
	R.close();
	s = R.sb();
	EXPECT_EQ(s.s_start, 0u);
	EXPECT_EQ(be(s.s_sequence), next + 1);
	expect_blocks(R.d, {{100, {100, 1}}}, "checkpointed at close");

	// A clean journal with s_sequence 41 starts at 42 and reads no log.
	R.set_sb([](journal_superblock *p) { p->s_sequence = be(41); });
	drop_cache();
	ASSERT_EQ(R.load(), 0);
	EXPECT_EQ(R.j->j_transaction_sequence, 42u);
	write_txn(R.j, {{101, 2}});
	EXPECT_EQ(R.j->j_commit_sequence, 42u);
}

TEST(jbd_format, features_and_version_one)
{
	rig R;
	R.create();
	journal *j = R.j;
	EXPECT_EQ(journal_check_used_features(j, 0, 0, 0), 1);
	EXPECT_EQ(journal_check_used_features(j, 0, 0, 1), 0);
	EXPECT_EQ(journal_check_available_features(j, 0, 0, 1), 1);
	EXPECT_EQ(journal_check_available_features(j, 0, 0, 2), 0);
	EXPECT_EQ(journal_check_available_features(j, 1, 0, 0), 0);
	EXPECT_EQ(journal_set_features(j, 0, 0, 1), 1);
	EXPECT_EQ(journal_check_used_features(j, 0, 0, 1), 1);
	R.close();

	R.set_sb([](journal_superblock *p) {
		p->s_header.h_blocktype = be(3);
		p->s_feature_incompat = be(0xff);	/* ignored in version 1 */
		p->s_nr_users = be(7);
	});
	drop_cache();
	ASSERT_EQ(R.load(), 0);
	EXPECT_EQ(R.j->j_format_version, 1);
	EXPECT_EQ(journal_check_used_features(R.j, 0, 0, 1), 0);
	EXPECT_EQ(journal_check_available_features(R.j, 0, 0, 1), 0);
	EXPECT_EQ(journal_update_format(R.j), 0);
	EXPECT_NE(host_log_take().find("<4>JBD: Converting superblock from version 1 to 2.\n"), std::string::npos);
	journal_superblock s = R.sb();
	EXPECT_EQ(be(s.s_header.h_blocktype), 4u);
	EXPECT_EQ(be(s.s_nr_users), 1u);
	EXPECT_EQ(s.s_feature_incompat, 0u);
}

TEST(jbd_format, tid_order_and_revoke_hash)
{
	EXPECT_TRUE(tid_gt(2, 0xfffffffe));
	EXPECT_FALSE(tid_gt(0xfffffffe, 2));
	EXPECT_EQ(journal_revoke_hash(0x2000, 8) & 255, 1u);
}

// --- Transactions committed and replayed. ---

TEST(jbd_replay, shapes)
{
	struct row {
		const char *name;
		std::vector<std::vector<change>> txns;
	};
	auto run = [](uint32_t first, unsigned n, uint8_t fill) {
		std::vector<change> cs;
		for (unsigned i = 0; i < n; i++)
			cs.push_back({first + i, fill});
		return cs;
	};
	// 1 KiB blocks: a descriptor holds 122 tags.
	const row rows[] = {
		{"one block", {run(100, 1, 1)}},
		{"a full descriptor", {run(100, 122, 2)}},
		{"one past a descriptor", {run(100, 123, 3)}},
		{"three descriptors", {run(100, 250, 4)}},
		{"escaped", {{{100, 5, true}, {101, 6}, {102, 7, true}}}},
		{"same block twice", {run(100, 3, 8), run(101, 3, 9), run(100, 1, 10)}},
		{"many small", {run(100, 2, 11), run(200, 2, 12), run(300, 2, 13), run(400, 2, 14)}},
	};
	for (const row &r : rows) {
		rig R;
		R.create();
		std::map<uint32_t, change> want;
		for (auto &t : r.txns) {
			write_txn(R.j, t);
			for (auto &c : t)
				want[c.block] = c;
		}
		R.crash();
		for (auto &[b, c] : want)
			EXPECT_NE(R.d.block(b)[0], c.fill) << r.name << ": home block written before replay";
		ASSERT_EQ(R.load(), 0) << r.name;
		expect_blocks(R.d, want, r.name);
		// The replayed journal goes on with the next transaction ID.
		EXPECT_EQ(R.j->j_transaction_sequence, 1u + 1 + r.txns.size()) << r.name;
	}
}

TEST(jbd_replay, descriptor_layout)
{
	rig R;
	R.create();
	std::vector<change> cs;
	for (unsigned i = 0; i < 123; i++)
		cs.push_back({100 + i, 1, i == 5});
	write_txn(R.j, cs);
	R.crash();
	// Log: block 1 descriptor (122 tags), 2-123 data, 124 descriptor, 125 data, 126 commit.
	auto *h = (journal_header *)R.d.block(JSTART + 1);
	ASSERT_EQ(be(h->h_blocktype), 1u);
	auto *tags = (uint8_t *)R.d.block(JSTART + 1) + 12;
	auto tag = [&](unsigned i) { return (journal_block_tag *)(tags + 24 + (i - 1) * 8); };
	EXPECT_EQ(be(((journal_block_tag *)tags)->t_flags), 0u);
	for (unsigned k = 0; k < 16; k++)
		EXPECT_EQ(tags[8 + k], 0) << "uuid byte " << k;
	EXPECT_EQ(be(tag(5)->t_flags), (uint32_t)(JFS_FLAG_ESCAPE | JFS_FLAG_SAME_UUID));
	EXPECT_EQ(be(tag(121)->t_flags), (uint32_t)(JFS_FLAG_SAME_UUID | JFS_FLAG_LAST_TAG));
	EXPECT_EQ(*(uint32_t *)R.d.block(JSTART + 2 + 5), 0u) << "escaped copy starts with zeroes";
	EXPECT_EQ(be(((journal_header *)R.d.block(JSTART + 124))->h_blocktype), 1u);
	EXPECT_EQ(be(((journal_block_tag *)(R.d.block(JSTART + 124) + 12))->t_flags), (uint32_t)JFS_FLAG_LAST_TAG);
	EXPECT_EQ(be(((journal_header *)R.d.block(JSTART + 126))->h_blocktype), 2u);
}

// The escaping is done on a copy: the buffer keeps the magic, and so does
// its home block after the checkpoint.
TEST(jbd_commit, escaped_block_keeps_its_magic)
{
	rig R;
	R.create();
	write_txn(R.j, {{100, 5, true}});
	buffer_head *bh = __getblk(R.j->j_fs_dev, 100, BS);
	EXPECT_EQ(*(uint32_t *)bh->b_data, be(JFS_MAGIC_NUMBER));
	__brelse(bh);
	EXPECT_EQ(*(uint32_t *)R.d.block(JSTART + 2), 0u) << "the log copy is escaped";
	ASSERT_EQ(journal_flush(R.j), 0);
	expect_blocks(R.d, {{100, {100, 5, true}}}, "checkpointed");
}

// A transaction that logged nothing is still closed by a commit block.
TEST(jbd_commit, empty_transaction_gets_a_commit_block)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 1);
	ASSERT_FALSE(IS_ERR(h));
	u32 tid = h->h_transaction->t_tid;
	unsigned long head = j->j_head;
	h->h_sync = 1;
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_EQ(j->j_commit_sequence, tid);
	EXPECT_EQ(j->j_head, head + 1);
	auto *c = (journal_header *)R.d.block(JSTART + (uint32_t)head);
	EXPECT_EQ(be(c->h_magic), JFS_MAGIC_NUMBER);
	EXPECT_EQ(be(c->h_blocktype), (uint32_t)JFS_COMMIT_BLOCK);
	EXPECT_EQ(be(c->h_sequence), tid);
}

// An undo buffer (a bitmap) that begins with the magic: its committed copy
// after the commit is what was committed, not the escaped log copy.
TEST(jbd_commit, escaped_undo_buffer_keeps_the_committed_image)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 2);
	ASSERT_FALSE(IS_ERR(h));
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	set_buffer_uptodate(bh);
	ASSERT_EQ(journal_get_undo_access(h, bh), 0);
	fill_block((uint8_t *)bh->b_data, {100, 0xff, true});
	journal_dirty_metadata(h, bh);
	h->h_sync = 1;
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_EQ(*(uint32_t *)R.d.block(JSTART + 2), 0u) << "the log copy is escaped";
	ASSERT_TRUE(buffer_jbd(bh));
	const char *committed = bh2jh(bh)->b_committed_data;
	ASSERT_NE(committed, nullptr);
	EXPECT_EQ(std::memcmp(committed, bh->b_data, BS), 0) << "the committed copy starts with the magic";
	__brelse(bh);
	R.crash();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, {{100, {100, 0xff, true}}}, "replayed");
}

TEST(jbd_replay, four_kilobyte_blocks)
{
	// 506 tags fill a descriptor; 1020 records fill a revoke block.
	rig R(4096, 4096);
	R.create();
	EXPECT_EQ(R.j->j_max_transaction_buffers, 1024);
	std::vector<change> cs;
	for (unsigned i = 0; i < 507; i++)
		cs.push_back({100 + i, 1, i == 505});
	write_txn(R.j, cs);
	{
		journal_handle *h = journal_start(R.j, 4);
		for (uint32_t b = 0; b < 1021; b++)
			ASSERT_EQ(journal_revoke(h, 2000 + b, nullptr), 0);
		h->h_sync = 1;
		ASSERT_EQ(journal_stop(h), 0);
	}
	R.crash();
	uint8_t *desc = R.d.block(JSTART + 1);
	auto tag = [&](unsigned i) { return (journal_block_tag *)(desc + 12 + 24 + (i - 1) * 8); };
	EXPECT_EQ(be(tag(505)->t_flags), (uint32_t)(JFS_FLAG_SAME_UUID | JFS_FLAG_LAST_TAG | JFS_FLAG_ESCAPE));
	EXPECT_EQ(be(tag(505)->t_blocknr), 605u);
	auto *next = (journal_header *)R.d.block(JSTART + 1 + 507);
	EXPECT_EQ(be(next->h_blocktype), 1u) << "the 507th block opens a second descriptor";
	auto *rv1 = (journal_revoke_header *)R.d.block(JSTART + 511);
	auto *rv2 = (journal_revoke_header *)R.d.block(JSTART + 512);
	EXPECT_EQ(be(rv1->r_header.h_blocktype), 5u);
	EXPECT_EQ(be(rv1->r_count), 4096u);
	EXPECT_EQ(be(rv2->r_count), 16u + 4);
	ASSERT_EQ(R.load(), 0);
	std::map<uint32_t, change> want;
	for (auto &c : cs)
		want[c.block] = c;
	expect_blocks(R.d, want, "4 KiB blocks");
}

// --- A power cut after every write of a commit. ---

TEST(jbd_crash, every_write_of_a_commit)
{
	const std::vector<change> t1 = {{100, 1}, {101, 1}, {102, 1}};
	std::vector<change> t2 = {{101, 2, true}, {103, 2}};
	for (unsigned i = 0; i < 130; i++)
		t2.push_back({200 + i, 2});
	std::map<uint32_t, change> old_state, new_state;
	for (auto &c : t1)
		old_state[c.block] = new_state[c.block] = c;
	for (auto &c : t2)
		new_state[c.block] = c;

	// Count the writes of the second commit, and find its commit block.
	size_t total = 0, commit_at = 0;
	{
		rig R;
		R.create();
		write_txn(R.j, t1);
		size_t before = R.d.writes.size();
		write_txn(R.j, t2);
		total = R.d.writes.size() - before;
		for (size_t i = before; i < R.d.writes.size(); i++) {
			auto *h = (journal_header *)R.d.block(R.d.writes[i]);
			if (R.d.writes[i] >= JSTART && be(h->h_magic) == JFS_MAGIC_NUMBER && be(h->h_blocktype) == 2)
				commit_at = i - before;
		}
	}
	ASSERT_GT(total, 130u);
	ASSERT_EQ(commit_at, total - 1) << "the commit block is the last write";
	for (size_t n = 0; n <= total; n++) {
		rig R;
		R.create();
		write_txn(R.j, t1);
		// Unreplayed home blocks of t2 hold something else.
		for (auto &c : t2)
			std::memset(R.d.block(c.block), 0xee, BS);
		R.d.write_budget = (long)n;
		write_txn(R.j, t2);
		R.crash();
		ASSERT_EQ(R.load(), 0) << "cut after " << n;
		const auto &want = n > commit_at ? new_state : old_state;
		expect_blocks(R.d, want, n > commit_at ? "new state" : "old state");
		if (n <= commit_at)
			for (auto &c : t2)
				if (!old_state.count(c.block)) {
					EXPECT_EQ(R.d.block(c.block)[0], 0xee) << "cut after " << n << ", block " << c.block;
				}
		if (::testing::Test::HasFailure())
			break;
	}
}

// --- Revoke records. ---

void revoke_txn(journal *j, const std::vector<uint32_t> &blocks)
{
	journal_handle *h = journal_start(j, 4);
	ASSERT_FALSE(IS_ERR(h));
	for (uint32_t b : blocks)
		ASSERT_EQ(journal_revoke(h, b, nullptr), 0);
	h->h_sync = 1;
	ASSERT_EQ(journal_stop(h), 0);
}

TEST(jbd_revoke, suppresses_older_copies)
{
	// Revoked blocks none of which is logged again, so every record of the
	// revoke block counts (its first, its last, a lone one); and a block
	// logged again after its revoke, whose later copy wins.
	const struct {
		const char *what;
		std::vector<uint32_t> revoked;
		uint32_t reused;	/* 0: none */
	} cases[] = {
		{"one record", {100}, 0},
		{"several records", {100, 101, 102, 103, 104}, 0},
		{"reused after its revoke", {100, 101}, 101},
	};
	for (const auto &c : cases) {
		rig R;
		R.create();
		std::vector<change> logged;
		for (uint32_t b : c.revoked) {
			std::memset(R.d.block(b), 0xee, BS);
			logged.push_back({b, 7});
		}
		write_txn(R.j, logged);		/* T2 */
		revoke_txn(R.j, c.revoked);	/* T3 */
		if (c.reused)
			write_txn(R.j, {{c.reused, 9}});	/* T4 */
		EXPECT_TRUE(journal_check_used_features(R.j, 0, 0, JFS_FEATURE_INCOMPAT_REVOKE));
		R.crash();
		ASSERT_EQ(R.load(), 0) << c.what;
		for (uint32_t b : c.revoked)
			if (b != c.reused) {
				EXPECT_EQ(R.d.block(b)[0], 0xee) << c.what << ": revoked copy of " << b << " replayed";
			}
		if (c.reused)
			expect_blocks(R.d, {{c.reused, {c.reused, 9}}}, "copy logged after the revoke");
	}
}

TEST(jbd_revoke, cancel_double_and_full_blocks)
{
	rig R;
	R.create();
	// Revoke then write access in the same transaction: no record is logged.
	{
		journal_handle *h = journal_start(R.j, 4);
		buffer_head *bh = __getblk(R.j->j_fs_dev, 300, BS);
		set_buffer_uptodate(bh);
		get_bh(bh);
		ASSERT_EQ(journal_revoke(h, 300, bh), 0);
		EXPECT_TRUE(buffer_revoked(bh));
		ASSERT_EQ(journal_get_write_access(h, bh), 0);
		EXPECT_FALSE(buffer_revoked(bh));
		journal_dirty_metadata(h, bh);
		__brelse(bh);
		h->h_sync = 1;
		ASSERT_EQ(journal_stop(h), 0);
		for (uint32_t b : R.d.writes)
			if (b >= JSTART) {
				EXPECT_NE(be(((journal_header *)R.d.block(b))->h_blocktype), 5u) << "revoke block at " << b;
			}
	}
	// Revoking a cached block twice without reuse is an inconsistency.
	{
		journal_handle *h = journal_start(R.j, 4);
		buffer_head *bh = __getblk(R.j->j_fs_dev, 301, BS);
		__brelse(bh);
		ASSERT_EQ(journal_revoke(h, 301, nullptr), 0);
		host_log_take();
		EXPECT_EQ(journal_revoke(h, 301, nullptr), -EIO);
		EXPECT_NE(host_log_take().find("<3>inconsistent data on disk\n"), std::string::npos);
		ASSERT_EQ(journal_stop(h), 0);
	}
	// 1 KiB blocks hold 252 records; 253 more (the double revoke's record
	// is in the same transaction) take two revoke blocks.
	{
		size_t before = R.d.writes.size();
		journal_handle *h = journal_start(R.j, 4);
		for (uint32_t b = 0; b < 253; b++)
			ASSERT_EQ(journal_revoke(h, 1000 + b, nullptr), 0);
		h->h_sync = 1;
		ASSERT_EQ(journal_stop(h), 0);
		std::vector<uint32_t> counts;
		for (size_t i = before; i < R.d.writes.size(); i++) {
			auto *rh = (journal_revoke_header *)R.d.block(R.d.writes[i]);
			if (R.d.writes[i] >= JSTART && be(rh->r_header.h_blocktype) == 5)
				counts.push_back(be(rh->r_count));
		}
		EXPECT_EQ(counts, (std::vector<uint32_t>{1024, 16 + 2 * 4}));
	}
}

// --- Log wrap-around with checkpointing. ---

TEST(jbd_wrap, checkpoint_and_replay_across_the_end)
{
	rig R;
	R.create();
	std::map<uint32_t, change> want;
	unsigned long last_tail = R.j->j_tail;
	bool wrapped = false;
	// Each transaction logs 100 blocks: the 1023-block log wraps every
	// ten or so, and new handles wait for checkpoints to free space.
	for (unsigned t = 0; t < 40; t++) {
		std::vector<change> cs;
		for (unsigned i = 0; i < 100; i++)
			cs.push_back({(uint32_t)(100 + (t * 37 + i) % 900), (uint8_t)(t + 1)});
		write_txn(R.j, cs, t % 3 == 0);
		for (auto &c : cs)
			want[c.block] = c;
		if (R.j->j_tail < last_tail)
			wrapped = true;
		last_tail = R.j->j_tail;
	}
	write_txn(R.j, {{50, 99}});
	want[50] = {50, 99};
	EXPECT_TRUE(wrapped);
	EXPECT_LE(R.j->j_free, 1023u);
	R.crash();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, want, "after wrap");
}

// A failed home write of a checkpointed block aborts the journal at the
// checkpoint, whether the checkpoint wrote the block itself or found it
// already written (and failed) by someone else.
TEST(jbd_wrap, home_write_error_aborts_the_checkpoint)
{
	for (bool written_before : {false, true}) {
		rig R;
		R.create();
		journal *j = R.j;
		write_txn(j, {{100, 1}});
		R.d.write_errors.insert(100);
		if (written_before) {
			buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
			ll_rw_block(SWRITE, 1, &bh);
			wait_on_buffer(bh);
			ASSERT_FALSE(buffer_dirty(bh));
			ASSERT_TRUE(buffer_write_io_error(bh));
			__brelse(bh);
		}
		host_log_take();
		EXPECT_EQ(journal_flush(j), -EIO) << written_before;
		EXPECT_TRUE(is_journal_aborted(j)) << written_before;
		R.d.write_errors.clear();
		EXPECT_EQ(journal_destroy(j), -EIO);
		R.j = nullptr;
	}
}

// A transaction whose every buffer a later one logged again leaves the
// checkpoint ring at that later commit, and the tail moves past it; a
// checkpoint that meets a buffer a running transaction changed again waits
// for that transaction's commit instead of writing the older contents.
TEST(jbd_wrap, relogged_buffers_move_the_tail_and_wait_for_their_commit)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}});
	transaction *first = j->j_checkpoint_transactions;
	ASSERT_NE(first, nullptr);
	u32 first_tid = first->t_tid;
	write_txn(j, {{100, 2}});
	ASSERT_NE(j->j_checkpoint_transactions, nullptr);
	EXPECT_EQ(j->j_checkpoint_transactions->t_tid, first_tid + 1) << "the relogged transaction is gone";
	EXPECT_EQ(j->j_checkpoint_transactions->t_cpnext, j->j_checkpoint_transactions);
	EXPECT_EQ(cleanup_journal_tail(j), 0);
	EXPECT_EQ(j->j_tail_sequence, first_tid + 1);
	EXPECT_EQ(be(R.sb().s_sequence), first_tid + 1);

	journal_handle *h = journal_start(j, 2);
	ASSERT_FALSE(IS_ERR(h));
	__brelse(modify(h, {100, 3}));
	u32 running = h->h_transaction->t_tid;
	int rc = 1;
	task_struct *cp = fake::spawn("checkpoint", [&] {
		mutex_lock(&j->j_checkpoint_mutex);
		rc = log_do_checkpoint(j);
		mutex_unlock(&j->j_checkpoint_mutex);
	});
	fake::run_others();
	EXPECT_TRUE(fake::blocked(cp)) << "waits for the commit of the running transaction";
	EXPECT_EQ(R.d.block(100)[0], 0) << "the older contents were not written home";
	ASSERT_EQ(journal_stop(h), 0);
	fake::run_others();
	EXPECT_TRUE(fake::finished(cp));
	EXPECT_EQ(rc, 0);
	EXPECT_TRUE(tid_geq(j->j_commit_sequence, running));
	R.close();
	expect_blocks(R.d, {{100, {100, 3}}}, "relogged block");
}

TEST(jbd_wrap, log_space_left)
{
	rig R;
	R.create();
	struct row {
		unsigned long free;
		int left;
	};
	for (row r : {row{40, 7}, row{32, 0}, row{10, 0}, row{1023, 868}}) {
		R.j->j_free = r.free;
		EXPECT_EQ(__log_space_left(R.j), r.left) << r.free;
	}
	R.j->j_free = 1022;
}

// The tail moves to where the first transaction still needed starts (here
// the running one: the head), across the end of the log when it wraps.
TEST(jbd_wrap, tail_moves_across_the_end)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 1);
	ASSERT_FALSE(IS_ERR(h));
	u32 tid = h->h_transaction->t_tid;
	unsigned long size = j->j_last - j->j_first;
	ASSERT_EQ(size, 1023u);
	struct row {
		unsigned long tail, head, used;
	};
	for (row r : {row{600, 700, 100}, row{1000, 10, 33}, row{1023, 1, 1}}) {
		j->j_tail = r.tail;
		j->j_head = r.head;
		j->j_free = size - r.used;
		j->j_tail_sequence = tid - 1;
		EXPECT_EQ(cleanup_journal_tail(j), 0) << r.tail;
		EXPECT_EQ(j->j_free, size) << r.tail << ": every block used is freed";
		EXPECT_EQ(j->j_tail, r.head);
		EXPECT_EQ(j->j_tail_sequence, tid);
		EXPECT_EQ(be(R.sb().s_start), r.head) << "the super block has the new tail";
		EXPECT_EQ(be(R.sb().s_sequence), tid);
		EXPECT_EQ(cleanup_journal_tail(j), 1) << "nothing more to move";
	}
	ASSERT_EQ(journal_stop(h), 0);

	// An aborted journal keeps its tail where it was.
	j->j_tail = 600;
	j->j_free = size - 101;
	j->j_tail_sequence = tid - 1;
	journal_abort(j, -EIO);
	EXPECT_EQ(cleanup_journal_tail(j), 1);
	EXPECT_EQ(j->j_tail, 600u);
	EXPECT_EQ(j->j_tail_sequence, tid - 1);
	EXPECT_EQ(j->j_free, size - 101);
	EXPECT_EQ(journal_destroy(j), -EIO);
	R.j = nullptr;
}

// A checkpoint finding a buffer whose home write is under way waits for
// that write before it lets the transaction go.
TEST(jbd_wrap, checkpoint_waits_for_a_home_write_in_flight)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}});
	transaction *t = j->j_checkpoint_transactions;
	ASSERT_NE(t, nullptr);
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	ASSERT_TRUE(buffer_dirty(bh));
	R.d.hold_io = true;
	ll_rw_block(SWRITE, 1, &bh);
	ASSERT_TRUE(buffer_locked(bh));
	int rc = 1;
	task_struct *cp = fake::spawn("checkpoint", [&] {
		mutex_lock(&j->j_checkpoint_mutex);
		rc = log_do_checkpoint(j);
		mutex_unlock(&j->j_checkpoint_mutex);
	});
	fake::run_others();
	EXPECT_TRUE(fake::blocked(cp));
	EXPECT_EQ(j->j_checkpoint_transactions, t) << "let go before its block is home";
	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	EXPECT_TRUE(fake::finished(cp));
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(j->j_checkpoint_transactions, nullptr);
	EXPECT_EQ(R.d.block(100)[0], 1);
	__brelse(bh);
}

// A handle short of log space with nothing to checkpoint gets it by moving
// the tail past transactions already freed.
TEST(jbd_wrap, space_wait_moves_the_tail_when_nothing_is_left_to_checkpoint)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}});
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	ASSERT_EQ(sync_dirty_buffer(bh), 0);
	__brelse(bh);
	write_txn(j, {});	/* its commit frees the first, written home */
	ASSERT_EQ(j->j_checkpoint_transactions, nullptr);
	unsigned long behind = j->j_head - j->j_tail;
	ASSERT_EQ(behind, 4u) << "descriptor, block and commit; then a commit";
	// 321 + 4 free blocks leave 256 usable: just what a handle needs.
	unsigned long free = j->j_free;
	j->j_free = 321;
	ASSERT_LT(__log_space_left(j), j->j_max_transaction_buffers);
	host_log_take();
	journal_handle *h = journal_start(j, 1);
	ASSERT_FALSE(IS_ERR(h)) << host_log_take();
	EXPECT_FALSE(is_journal_aborted(j));
	EXPECT_EQ(j->j_free, 325u);
	EXPECT_EQ(j->j_tail, j->j_head);
	j->j_free = free + behind;
	ASSERT_EQ(journal_stop(h), 0);
}

// A commit drops from the checkpoint lists what writeback already put in
// place, and so frees a transaction with nothing left to write home.
TEST(jbd_wrap, commit_frees_transactions_written_home)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}});
	ASSERT_NE(j->j_checkpoint_transactions, nullptr);
	u32 first = j->j_checkpoint_transactions->t_tid;
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	ASSERT_TRUE(buffer_jbd(bh));
	ASSERT_EQ(sync_dirty_buffer(bh), 0);
	__brelse(bh);
	EXPECT_EQ(j->j_checkpoint_transactions->t_tid, first);
	write_txn(j, {{101, 2}});
	ASSERT_NE(j->j_checkpoint_transactions, nullptr);
	EXPECT_EQ(j->j_checkpoint_transactions->t_tid, first + 1) << "the written-home transaction is gone";
	EXPECT_EQ(j->j_checkpoint_transactions->t_cpnext, j->j_checkpoint_transactions);
}

// A new handle needs room for the largest transaction and for what the
// committing one has still to log.
TEST(jbd_wrap, space_needed_counts_the_committing_transaction)
{
	rig R;
	R.create();
	int max = R.j->j_max_transaction_buffers;
	ASSERT_GT(max, 0);
	transaction committing{};
	for (int credits : {-1, 0, 17, max}) {
		committing.t_outstanding_credits = credits < 0 ? 0 : credits;
		R.j->j_committing_transaction = credits < 0 ? nullptr : &committing;
		EXPECT_EQ(jbd_space_needed(R.j), max + (credits < 0 ? 0 : credits)) << credits;
	}
	R.j->j_committing_transaction = nullptr;
}

// --- Damaged logs: recovery stops at the damage. ---

TEST(jbd_bad_input, recovery_stops_at_damage)
{
	// Log of the reference run: T2 at blocks 1-3 (desc, data, commit),
	// T3 at 4-7 (revoke, desc, data, commit), T4 at 8-10.
	struct row {
		const char *name;
		std::function<void(disk &)> damage;
		int err;
		unsigned replayed;	/* transactions replayed: 0..3 */
	};
	auto blk = [](disk &d, uint32_t lb) { return d.block(JSTART + lb); };
	const row rows[] = {
		{"intact", [](disk &) {}, 0, 3},
		{"wrong sequence", [&](disk &d) { ((journal_header *)blk(d, 5))->h_sequence = be(9); }, 0, 1},
		{"tag outside the device",
		 [&](disk &d) { ((journal_block_tag *)(blk(d, 5) + 12))->t_blocknr = be(DISK_BLOCKS + 5); }, 0, 1},
		{"revoke count past block", [&](disk &d) { ((journal_revoke_header *)blk(d, 4))->r_count = be(5000); }, 0,
		 1},
		{"revoke count short", [&](disk &d) { ((journal_revoke_header *)blk(d, 4))->r_count = be(3); }, 0, 1},
		{"unknown block type", [&](disk &d) { ((journal_header *)blk(d, 7))->h_blocktype = be(9); }, 0, 1},
		{"tags without last flag",
		 [&](disk &d) {
			 // Every tag SAME_UUID and none LAST: the list runs to the block end.
			 uint8_t *p = blk(d, 8);
			 for (unsigned off = 12 + 24; off + 8 <= BS; off += 8) {
				 ((journal_block_tag *)(p + off))->t_blocknr = be(600);
				 ((journal_block_tag *)(p + off))->t_flags = be(JFS_FLAG_SAME_UUID);
			 }
			 ((journal_block_tag *)(p + 12))->t_flags = 0;
		 },
		 0, 2},
		{"start outside the log", [](disk &d) { ((journal_superblock *)d.block(JSTART))->s_start = be(5000); },
		 -EIO, 0},
		{"data block unreadable", [](disk &d) { d.read_errors.insert(JSTART + 6); }, -EIO, 3},
		{"descriptor unreadable", [](disk &d) { d.read_errors.insert(JSTART + 5); }, -EIO, 0},
	};
	for (const row &r : rows) {
		rig R;
		R.create();
		for (uint32_t b : {100u, 101u, 102u, 600u})
			std::memset(R.d.block(b), 0xee, BS);
		write_txn(R.j, {{100, 2}});
		{
			journal_handle *h = journal_start(R.j, 4);
			ASSERT_EQ(journal_revoke(h, 500, nullptr), 0);
			buffer_head *bh = __getblk(R.j->j_fs_dev, 101, BS);
			set_buffer_uptodate(bh);
			ASSERT_EQ(journal_get_write_access(h, bh), 0);
			fill_block((uint8_t *)bh->b_data, {101, 3});
			journal_dirty_metadata(h, bh);
			__brelse(bh);
			h->h_sync = 1;
			ASSERT_EQ(journal_stop(h), 0);
		}
		write_txn(R.j, {{102, 4}});
		R.crash();
		ASSERT_EQ(be(((journal_header *)R.d.block(JSTART + 4))->h_blocktype), 5u);
		ASSERT_EQ(be(((journal_header *)R.d.block(JSTART + 10))->h_blocktype), 2u);
		r.damage(R.d);
		int err = R.load();
		EXPECT_EQ(err, r.err) << r.name;
		if (!err) {
			EXPECT_EQ(R.j->j_transaction_sequence, 2u + r.replayed) << r.name;
		}
		R.d.read_errors.clear();
		const change want[] = {{100, 2}, {101, 3}, {102, 4}};
		for (unsigned t = 0; t < 3; t++) {
			bool replayed = t < r.replayed;
			if (r.err && std::string(r.name) == "data block unreadable" && t == 1)
				replayed = false;
			std::vector<uint8_t> buf(BS);
			fill_block(buf.data(), want[t]);
			EXPECT_EQ(std::memcmp(R.d.block(want[t].block), buf.data(), BS) == 0, replayed)
				<< r.name << ": transaction " << t + 2;
		}
		EXPECT_EQ(R.d.block(600)[0], 0xee) << r.name;
	}
}

// --- Handles. ---

TEST(jbd_handles, credits_nesting_and_forget)
{
	rig R;
	R.create();
	journal *j = R.j;
	EXPECT_EQ(j->j_max_transaction_buffers, 256);
	host_log_take();
	journal_handle *h = journal_start(j, 257);
	EXPECT_EQ(PTR_ERR(h), -ENOSPC);
	EXPECT_NE(host_log_take().find("<3>JBD: main wants too many credits (257 > 256)\n"), std::string::npos);
	EXPECT_EQ(current->journal_info, nullptr);

	h = journal_start(j, 256);
	ASSERT_FALSE(IS_ERR(h));
	EXPECT_EQ(journal_start(j, 5), h);
	EXPECT_EQ(h->h_ref, 2);
	transaction *t = h->h_transaction;
	EXPECT_EQ(t->t_outstanding_credits, 256);

	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	set_buffer_uptodate(bh);
	ASSERT_EQ(journal_get_write_access(h, bh), 0);
	journal_dirty_metadata(h, bh);
	journal_dirty_metadata(h, bh);
	EXPECT_EQ(h->h_buffer_credits, 255) << "a buffer costs one credit per transaction";
	get_bh(bh);
	EXPECT_EQ(journal_forget(h, bh), 0);
	EXPECT_EQ(h->h_buffer_credits, 256) << "forget gives the credit back";
	__brelse(bh);
	EXPECT_EQ(journal_extend(h, 1), 1) << "past the transaction limit";

	EXPECT_EQ(journal_stop(h), 0);
	EXPECT_EQ(current->journal_info, h) << "the nested stop keeps the handle";
	EXPECT_EQ(t->t_updates, 1);
	EXPECT_EQ(journal_stop(h), 0);
	EXPECT_EQ(current->journal_info, nullptr);
	EXPECT_EQ(t->t_outstanding_credits, 0);
}

TEST(jbd_handles, undo_and_create_access)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}});
	journal_handle *h = journal_start(j, 4);
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	ASSERT_EQ(journal_get_undo_access(h, bh), 0);
	journal_head *jh = bh2jh(bh);
	ASSERT_NE(jh->b_committed_data, nullptr);
	fill_block((uint8_t *)bh->b_data, {100, 2});
	journal_dirty_metadata(h, bh);
	EXPECT_EQ(jh->b_committed_data[0], 1) << "the copy keeps the contents before the change";
	host_log_take();
	get_bh(bh);
	EXPECT_EQ(journal_forget(h, bh), -EIO) << "a buffer with a committed copy";
	EXPECT_EQ(host_log_take(),
		  "<3>EXT3-fs unexpected failure: !jh->b_committed_data;\n<3>inconsistent data on disk\n");
	EXPECT_EQ(jh->b_transaction, h->h_transaction);
	EXPECT_EQ(jh->b_jlist, (unsigned)BJ_Metadata) << "the journal state is kept";
	buffer_head *nb = __getblk(j->j_fs_dev, 150, BS);
	lock_buffer(nb);
	ASSERT_EQ(journal_get_create_access(h, nb), 0);
	fill_block((uint8_t *)nb->b_data, {150, 3});
	set_buffer_uptodate(nb);
	unlock_buffer(nb);
	journal_dirty_metadata(h, nb);
	__brelse(nb);
	EXPECT_EQ(h->h_buffer_credits, 2);
	h->h_sync = 1;
	host_log_take();
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_TRUE(!buffer_jbd(bh) || bh2jh(bh)->b_committed_data == nullptr);
	__brelse(bh);
	R.close();
	EXPECT_EQ(host_log_take().find("freeing b_"), std::string::npos);
	expect_blocks(R.d, {{100, {100, 2}}, {150, {150, 3}}}, "undo and create access");
}

TEST(jbd_handles, commit_requests)
{
	rig R;
	R.create();
	journal *j = R.j;
	u32 tid = 99;
	EXPECT_EQ(journal_start_commit(j, &tid), 0);
	EXPECT_EQ(journal_force_commit_nested(j), 0);
	write_txn(j, {{100, 1}}, false);
	EXPECT_EQ(journal_start_commit(j, &tid), 1);
	EXPECT_EQ(tid, j->j_running_transaction->t_tid);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	write_txn(j, {{100, 2}}, false);
	EXPECT_EQ(journal_force_commit_nested(j), 1);
	EXPECT_EQ(j->j_commit_sequence, tid + 1);

	// A request for an ID neither running nor already asked for is an
	// inconsistency, reported once.
	host_log_take();
	EXPECT_EQ(log_start_commit(j, j->j_commit_request + 5), 0);
	EXPECT_EQ(log_start_commit(j, j->j_commit_request + 6), 0);
	std::string log = host_log_take();
	size_t at = log.find("jbd: bad log_start_commit: ");
	EXPECT_NE(at, std::string::npos);
	EXPECT_EQ(log.find("jbd: bad log_start_commit: ", at + 1), std::string::npos);

	// Restart: the credits are given back and the transaction is asked
	// to commit; the handle goes on with the new credits.
	journal_handle *h = journal_start(j, 10);
	__brelse(modify(h, {101, 3}));
	u32 first = h->h_transaction->t_tid;
	ASSERT_EQ(journal_restart(h, 5), 0);
	EXPECT_EQ(h->h_buffer_credits, 5);
	EXPECT_EQ(j->j_commit_request, first);
	EXPECT_EQ(journal_stop(h), 0);
	fake::run_others();
	EXPECT_TRUE(tid_geq(j->j_commit_sequence, first));
}

TEST(jbd_handles, lock_updates_blocks_new_handles)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *open = journal_start(j, 1);
	ASSERT_FALSE(IS_ERR(open));
	bool locked = false;
	task_struct *locker = fake::spawn("locker", [&] {
		journal_lock_updates(j);
		locked = true;
		journal_unlock_updates(j);
	});
	fake::run_others();
	EXPECT_FALSE(locked) << "a handle is still open";
	EXPECT_TRUE(fake::blocked(locker));
	ASSERT_EQ(journal_stop(open), 0);
	fake::run_others();
	EXPECT_TRUE(locked);

	journal_lock_updates(j);
	bool started = false;
	task_struct *other = fake::spawn("other", [&] {
		journal_handle *h = journal_start(j, 1);
		started = true;
		EXPECT_EQ(journal_stop(h), 0);
	});
	fake::run_others();
	EXPECT_FALSE(started);
	EXPECT_TRUE(fake::blocked(other));
	journal_unlock_updates(j);
	fake::run_others();
	EXPECT_TRUE(started);
}

// A buffer marked dirty behind the journal's back between write access
// and dirtying (as a super block can be) is warned about and left to the
// journal alone: ordinary writeback must not put the uncommitted change
// in place.
TEST(jbd_lists, dirty_buffer_filed_as_metadata_is_only_journal_dirty)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 2);
	ASSERT_FALSE(IS_ERR(h));
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	set_buffer_uptodate(bh);
	ASSERT_EQ(journal_get_write_access(h, bh), 0);
	fill_block((uint8_t *)bh->b_data, {100, 5});
	mark_buffer_dirty(bh);
	host_log_take();
	journal_dirty_metadata(h, bh);
	EXPECT_NE(host_log_take().find("<4>JBD: Spotted dirty metadata buffer (dev = "), std::string::npos);
	EXPECT_TRUE(buffer_jbddirty(bh));
	EXPECT_FALSE(buffer_dirty(bh));
	ASSERT_EQ(sync_blockdev(j->j_fs_dev), 0);
	EXPECT_EQ(R.d.block(100)[0], 0) << "written home before its commit";
	__brelse(bh);
	h->h_sync = 1;
	ASSERT_EQ(journal_stop(h), 0);
	R.close();
	expect_blocks(R.d, {{100, {100, 5}}}, "checkpointed after the commit");
}

// A second attach finds the head the first made; the head goes with its
// last reference and gives the buffer's back.
TEST(jbd_lists, journal_head_is_shared_and_counted)
{
	rig R;
	R.create();
	buffer_head *bh = __getblk(R.j->j_fs_dev, 100, BS);
	int count = atomic_read(&bh->b_count);
	journal_head *jh = journal_add_journal_head(bh);
	EXPECT_EQ(atomic_read(&bh->b_count), count + 1) << "the head holds the buffer";
	EXPECT_EQ(journal_add_journal_head(bh), jh);
	EXPECT_EQ(journal_grab_journal_head(bh), jh);
	EXPECT_EQ(jh->b_jcount, 3);
	journal_put_journal_head(jh);
	journal_put_journal_head(jh);
	EXPECT_TRUE(buffer_jbd(bh));
	journal_put_journal_head(jh);
	EXPECT_FALSE(buffer_jbd(bh));
	EXPECT_EQ(journal_grab_journal_head(bh), nullptr);
	EXPECT_EQ(atomic_read(&bh->b_count), count);
	__brelse(bh);
}

// Write access to a buffer dirtied outside the journal takes the dirty
// state over; a transaction that lets the buffer go undirtied (released)
// hands it back to writeback, and the credit stays with the handle.
TEST(jbd_lists, released_buffer_goes_back_to_writeback_dirty)
{
	rig R;
	R.create();
	journal *j = R.j;
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	set_buffer_uptodate(bh);
	std::memset(bh->b_data, 0x33, BS);
	mark_buffer_dirty(bh);
	journal_handle *h = journal_start(j, 2);
	ASSERT_FALSE(IS_ERR(h));
	ASSERT_EQ(journal_get_write_access(h, bh), 0);
	EXPECT_FALSE(buffer_dirty(bh));
	EXPECT_TRUE(buffer_jbddirty(bh));
	EXPECT_EQ(bh2jh(bh)->b_jlist, (unsigned)BJ_Reserved);
	journal_release_buffer(h, bh);
	EXPECT_EQ(h->h_buffer_credits, 2);
	// An undo copy of a buffer the transaction never dirtied goes with it.
	buffer_head *undo = __getblk(j->j_fs_dev, 101, BS);
	set_buffer_uptodate(undo);
	ASSERT_EQ(journal_get_undo_access(h, undo), 0);
	ASSERT_NE(bh2jh(undo)->b_committed_data, nullptr);
	journal_release_buffer(h, undo);
	h->h_sync = 1;
	host_log_take();
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_FALSE(buffer_jbd(undo));
	EXPECT_EQ(host_log_take().find("freeing b_committed_data"), std::string::npos);
	__brelse(undo);
	EXPECT_FALSE(buffer_jbd(bh));
	EXPECT_FALSE(buffer_jbddirty(bh));
	EXPECT_TRUE(buffer_dirty(bh)) << "the change not logged is written by writeback";
	ASSERT_EQ(sync_blockdev(j->j_fs_dev), 0);
	EXPECT_EQ(R.d.block(100)[0], 0x33);
	__brelse(bh);
}

// A locked page of two up-to-date buffers, blocks block and block + 1.
struct fake_page {
	page pg{};
	buffer_head *bh[2];
	fake_page(journal *j, uint32_t block)
	{
		SetPageLocked(&pg);
		for (int i = 0; i < 2; i++) {
			bh[i] = __getblk(j->j_fs_dev, block + i, BS);
			set_buffer_uptodate(bh[i]);
			bh[i]->b_page = &pg;
		}
		bh[0]->b_next_in_page = bh[1];
		bh[1]->b_next_in_page = bh[0];
		SetPagePrivate(&pg);
		set_page_private(&pg, (unsigned long)bh[0]);
	}
	~fake_page()
	{
		for (buffer_head *b : bh) {
			b->b_page = nullptr;
			b->b_next_in_page = nullptr;
			__brelse(b);
		}
	}
};

// The page-level calls: reclaim frees only buffers the journal is done
// with, a whole-page truncate frees buffers without journal state.
TEST(jbd_lists, page_release_and_truncate)
{
	rig R;
	R.create();
	journal *j = R.j;
	fake_page clean(j, 300);
	journal_invalidatepage(j, &clean.pg, 0);
	EXPECT_FALSE(page_has_buffers(&clean.pg)) << "journal-free buffers are freed";
	EXPECT_FALSE(buffer_mapped(clean.bh[0]));
	EXPECT_FALSE(buffer_mapped(clean.bh[1]));

	fake_page meta(j, 100);
	journal_handle *h = journal_start(j, 4);
	ASSERT_FALSE(IS_ERR(h));
	ASSERT_EQ(journal_get_write_access(h, meta.bh[1]), 0);
	std::memset(meta.bh[1]->b_data, 0x44, BS);
	journal_dirty_metadata(h, meta.bh[1]);
	EXPECT_EQ(journal_try_to_free_buffers(j, &meta.pg, 0), 0) << "a buffer still to be logged";
	EXPECT_TRUE(buffer_jbd(meta.bh[1]));
	EXPECT_TRUE(page_has_buffers(&meta.pg));

	// Ordered data already written by writeback may go before its commit.
	fake_page data(j, 200);
	for (buffer_head *b : data.bh) {
		mark_buffer_dirty(b);
		ASSERT_EQ(journal_dirty_data(h, b), 0);
		ASSERT_EQ(sync_dirty_buffer(b), 0);
	}
	EXPECT_EQ(journal_try_to_free_buffers(j, &data.pg, 0), 1);
	EXPECT_FALSE(buffer_jbd(data.bh[0]));
	EXPECT_FALSE(buffer_jbd(data.bh[1]));
	EXPECT_EQ(h->h_transaction->t_sync_datalist, nullptr);

	h->h_sync = 1;
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_EQ(journal_try_to_free_buffers(j, &meta.pg, 0), 0) << "committed, not yet at home";
	ASSERT_EQ(sync_dirty_buffer(meta.bh[1]), 0);
	EXPECT_EQ(R.d.block(101)[0], 0x44);
	ASSERT_TRUE(buffer_jbd(meta.bh[1])) << "written home behind the checkpoint's back";
	EXPECT_EQ(journal_try_to_free_buffers(j, &meta.pg, 0), 1);
	EXPECT_FALSE(buffer_jbd(meta.bh[1]));
	EXPECT_EQ(j->j_checkpoint_transactions, nullptr) << "its transaction has nothing left to checkpoint";
}

TEST(jbd_handles, old_transaction_commits_on_its_timer)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}}, false);
	u32 tid = j->j_running_transaction->t_tid;
	EXPECT_EQ(j->j_commit_timer.expires, 5000u);
	jiffies = 5000;
	j->j_commit_timer.function(j->j_commit_timer.data);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	jiffies = 0;
}

// A stop past the transaction's age asks for its commit.
TEST(jbd_handles, stop_of_an_old_transaction_requests_its_commit)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 1);
	ASSERT_FALSE(IS_ERR(h));
	u32 tid = h->h_transaction->t_tid;
	ASSERT_NE(j->j_commit_request, tid);
	h->h_transaction->t_expires = jiffies;
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_EQ(j->j_commit_request, tid);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
}

// Once the commit has locked a transaction, a new handle waits and joins
// the next one; a restart of the last open handle lets the commit go on.
TEST(jbd_handles, locked_transaction_takes_no_new_handle)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 2);
	ASSERT_FALSE(IS_ERR(h));
	transaction *t = h->h_transaction;
	u32 tid = t->t_tid;
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_EQ(t->t_state, T_LOCKED);
	transaction *joined = nullptr;
	task_struct *other = fake::spawn("other", [&] {
		journal_handle *h2 = journal_start(j, 1);
		joined = h2->h_transaction;
		EXPECT_EQ(journal_stop(h2), 0);
	});
	fake::run_others();
	EXPECT_TRUE(fake::blocked(other));
	EXPECT_EQ(joined, nullptr);
	EXPECT_EQ(t->t_updates, 1);
	ASSERT_EQ(journal_restart(h, 1), 0);
	EXPECT_NE(h->h_transaction->t_tid, tid);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid) << "the restart let the commit go on";
	EXPECT_TRUE(fake::finished(other));
	EXPECT_NE(joined, nullptr);
	EXPECT_EQ(joined, h->h_transaction);
	ASSERT_EQ(journal_stop(h), 0);
}

TEST(jbd_handles, abort_refuses_handles_and_keeps_first_error)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_abort(j, -EIO);
	journal_abort(j, -ENOMEM);
	EXPECT_EQ(j->j_errno, -EIO);
	EXPECT_EQ((int)be(R.sb().s_errno), -EIO);
	EXPECT_EQ(PTR_ERR(journal_start(j, 1)), -EROFS);
	EXPECT_EQ(journal_errno(j), -EROFS);
	EXPECT_EQ(journal_destroy(j), -EIO);
	R.j = nullptr;
	drop_cache();
	host_log_take();
	// The error comes back at load and refuses handles until acknowledged.
	ASSERT_EQ(R.load(), 0);
	EXPECT_EQ(R.j->j_errno, -EIO);
	EXPECT_EQ(PTR_ERR(journal_start(R.j, 1)), -EROFS);
	journal_ack_err(R.j);
	journal_handle *h = journal_start(R.j, 1);
	ASSERT_FALSE(IS_ERR(h));
	EXPECT_EQ(journal_stop(h), 0);
}

// A handle open when its journal aborts is refused everything it asks for
// and changes nothing.
TEST(jbd_handles, aborted_handle_is_refused)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 4);
	ASSERT_FALSE(IS_ERR(h));
	buffer_head *bh = __getblk(j->j_fs_dev, 100, BS);
	set_buffer_uptodate(bh);
	journal_abort(j, -EIO);
	EXPECT_EQ(journal_extend(h, 1), -EIO);
	EXPECT_EQ(journal_get_write_access(h, bh), -EROFS);
	EXPECT_EQ(journal_get_undo_access(h, bh), -EROFS);
	lock_buffer(bh);
	EXPECT_EQ(journal_get_create_access(h, bh), -EROFS);
	unlock_buffer(bh);
	EXPECT_EQ(journal_dirty_metadata(h, bh), 0);
	mark_buffer_dirty(bh);
	EXPECT_EQ(journal_dirty_data(h, bh), 0);
	EXPECT_FALSE(buffer_jbd(bh)) << "no journal state left behind";
	EXPECT_EQ(h->h_buffer_credits, 4);
	EXPECT_EQ(journal_restart(h, 2), 0);
	EXPECT_EQ(h->h_buffer_credits, 4) << "an aborted restart does nothing";
	EXPECT_EQ(journal_stop(h), -EIO);
	clear_buffer_dirty(bh);
	__brelse(bh);
	EXPECT_EQ(journal_destroy(j), -EIO);
	R.j = nullptr;
}

TEST(jbd_commit, barrier_refused_then_plain)
{
	rig R;
	R.create();
	R.j->j_flags |= JFS_BARRIER;
	R.d.refuse_barriers = true;
	host_log_take();
	write_txn(R.j, {{100, 1}});
	EXPECT_NE(host_log_take().find("<4>JBD: barrier-based sync failed on mem0 - disabling barriers\n"),
		  std::string::npos);
	EXPECT_FALSE(R.j->j_flags & JFS_BARRIER);
	EXPECT_FALSE(is_journal_aborted(R.j));
	write_txn(R.j, {{100, 2}});
	EXPECT_EQ(R.d.barrier_writes, 1u);
	R.crash();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, {{100, {100, 2}}}, "after plain commit");
}

TEST(jbd_commit, log_write_error_aborts)
{
	rig R;
	R.create();
	write_txn(R.j, {{100, 1}});
	R.d.write_errors.insert(JSTART + (uint32_t)R.j->j_head + 1);
	journal_handle *h = journal_start(R.j, 2);
	buffer_head *bh = __getblk(R.j->j_fs_dev, 100, BS);
	ASSERT_EQ(journal_get_write_access(h, bh), 0);
	fill_block((uint8_t *)bh->b_data, {100, 2});
	journal_dirty_metadata(h, bh);
	h->h_sync = 1;
	EXPECT_EQ(journal_stop(h), -EIO);
	EXPECT_TRUE(is_journal_aborted(R.j));
	EXPECT_NE(host_log_take().find("<0>journal commit I/O error\n"), std::string::npos);
	EXPECT_FALSE(buffer_jbddirty(bh));
	EXPECT_FALSE(buffer_dirty(bh)) << "the change not committed is not for writeback either";
	__brelse(bh);
	R.d.write_errors.clear();
	EXPECT_EQ(journal_destroy(R.j), -EIO);
	R.j = nullptr;
	drop_cache();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, {{100, {100, 1}}}, "the failed transaction is not replayed");
}

TEST(jbd_commit, frozen_copy_keeps_the_committed_image)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{99, 9}});	/* the super block is written: held writes are the commit's */
	journal_handle *h = journal_start(j, 4);
	__brelse(modify(h, {100, 1}));
	// Ordered data whose write the test holds, so the commit stops in it.
	buffer_head *data = __getblk(j->j_fs_dev, 700, BS);
	set_buffer_uptodate(data);
	std::memset(data->b_data, 0x77, BS);
	mark_buffer_dirty(data);
	ASSERT_EQ(journal_dirty_data(h, data), 0);
	__brelse(data);
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = true;
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_NE(j->j_committing_transaction, nullptr);
	ASSERT_EQ(j->j_committing_transaction->t_tid, tid);

	// The next transaction changes the block the commit has yet to log.
	h = journal_start(j, 2);
	buffer_head *bh = modify(h, {100, 2});
	journal_head *jh = bh2jh(bh);
	EXPECT_NE(jh->b_frozen_data, nullptr);
	EXPECT_EQ(jh->b_transaction, j->j_committing_transaction);
	EXPECT_EQ(jh->b_next_transaction, h->h_transaction);
	__brelse(bh);
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	EXPECT_EQ(R.d.block(700)[0], 0x77) << "ordered data written before the commit";
	R.crash();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, {{100, {100, 1}}}, "the committed image");
}

TEST(jbd_commit, ordered_data_write_error)
{
	for (bool abort_on_error : {false, true}) {
		rig R;
		R.create();
		journal *j = R.j;
		if (abort_on_error)
			j->j_flags |= JFS_ABORT_ON_SYNCDATA_ERR;
		journal_handle *h = journal_start(j, 2);
		__brelse(modify(h, {100, 1}));
		buffer_head *data = __getblk(j->j_fs_dev, 700, BS);
		set_buffer_uptodate(data);
		mark_buffer_dirty(data);
		ASSERT_EQ(journal_dirty_data(h, data), 0);
		__brelse(data);
		R.d.write_errors.insert(700);
		host_log_take();
		h->h_sync = 1;
		EXPECT_EQ(journal_stop(h), abort_on_error ? -EIO : 0);
		EXPECT_NE(host_log_take().find("<4>JBD: Detected IO errors while flushing file data on mem0\n"),
			  std::string::npos);
		EXPECT_EQ(is_journal_aborted(j) != 0, abort_on_error);
		if (abort_on_error) {
			EXPECT_EQ(journal_destroy(j), -EIO);
			R.j = nullptr;
		}
	}
}

// Whatever a data buffer was to the journal, ordering it files it on the
// running transaction's sync-data list.
TEST(jbd_commit, ordered_data_joins_the_running_transaction)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{99, 9}});	/* block 99 left on the checkpoint list */
	struct row {
		const char *name;
		uint32_t block;
		std::function<void(journal_handle *, buffer_head *)> before;
	};
	const row rows[] = {
		{"no journal head", 700, [](journal_handle *, buffer_head *) {}},
		{"ordered already", 701, [](journal_handle *h, buffer_head *bh) { EXPECT_EQ(journal_dirty_data(h, bh), 0); }},
		{"write access only", 702,
		 [](journal_handle *h, buffer_head *bh) { EXPECT_EQ(journal_get_write_access(h, bh), 0); }},
		{"checkpointed metadata", 99, [](journal_handle *, buffer_head *) {}},
	};
	for (const row &r : rows) {
		journal_handle *h = journal_start(j, 4);
		ASSERT_FALSE(IS_ERR(h));
		buffer_head *bh = __getblk(j->j_fs_dev, r.block, BS);
		set_buffer_uptodate(bh);
		r.before(h, bh);
		mark_buffer_dirty(bh);
		EXPECT_EQ(journal_dirty_data(h, bh), 0) << r.name;
		ASSERT_TRUE(buffer_jbd(bh)) << r.name;
		EXPECT_EQ(bh2jh(bh)->b_transaction, h->h_transaction) << r.name;
		EXPECT_EQ(bh2jh(bh)->b_jlist, (unsigned)BJ_SyncData) << r.name;
		__brelse(bh);
		ASSERT_EQ(journal_stop(h), 0);
	}

	// Data whose write the committing transaction has under way moves to
	// the next transaction, which must write it again.
	journal_handle *h = journal_start(j, 2);
	buffer_head *data = __getblk(j->j_fs_dev, 703, BS);
	set_buffer_uptodate(data);
	mark_buffer_dirty(data);
	ASSERT_EQ(journal_dirty_data(h, data), 0);
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = true;
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_NE(j->j_committing_transaction, nullptr);
	ASSERT_EQ(bh2jh(data)->b_transaction, j->j_committing_transaction);
	h = journal_start(j, 2);
	EXPECT_EQ(journal_dirty_data(h, data), 0);
	EXPECT_EQ(bh2jh(data)->b_transaction, h->h_transaction);
	EXPECT_EQ(bh2jh(data)->b_jlist, (unsigned)BJ_SyncData);
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	__brelse(data);
}

TEST(jbd_commit, write_access_waits_for_the_log_write)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{99, 9}});
	journal_handle *h = journal_start(j, 2);
	buffer_head *bh = modify(h, {100, 1});
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = true;
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_EQ(bh2jh(bh)->b_jlist, (unsigned)BJ_Shadow);
	bool wrote = false;
	task_struct *writer = fake::spawn("writer", [&] {
		journal_handle *h2 = journal_start(j, 2);
		__brelse(modify(h2, {100, 2}));
		wrote = true;
		h2->h_sync = 1;
		EXPECT_EQ(journal_stop(h2), 0);
	});
	fake::run_others();
	EXPECT_TRUE(fake::blocked(writer));
	EXPECT_FALSE(wrote);
	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	EXPECT_TRUE(wrote);
	EXPECT_TRUE(fake::finished(writer));
	EXPECT_EQ(j->j_commit_sequence, tid + 1);
	__brelse(bh);
	// The first commit's log copy is its own image.
	auto *tag = (journal_block_tag *)(R.d.block(JSTART + 4) + 12);
	EXPECT_EQ(be(tag->t_blocknr), 100u);
	EXPECT_EQ(R.d.block(JSTART + 5)[0], 1);
	R.crash();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, {{100, {100, 2}}}, "second transaction");
}

// Buffers the committing transaction freed (on its forget list) while the
// next transaction takes them: undo access still freezes a copy, which
// becomes the committed copy; create access claims the buffer for the
// next transaction; forgetting it again drops that claim and its credit.
TEST(jbd_commit, next_transaction_takes_buffers_the_committing_one_freed)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{100, 1}, {101, 1}, {102, 1}});
	journal_handle *h = journal_start(j, 4);
	ASSERT_FALSE(IS_ERR(h));
	buffer_head *bh[3];
	for (int i = 0; i < 3; i++) {
		bh[i] = __getblk(j->j_fs_dev, 100 + i, BS);
		ASSERT_EQ(journal_get_write_access(h, bh[i]), 0);
		get_bh(bh[i]);
		ASSERT_EQ(journal_forget(h, bh[i]), 0);
	}
	__brelse(modify(h, {110, 2}));
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = true;
	log_start_commit(j, tid);
	fake::run_others();
	transaction *committing = j->j_committing_transaction;
	ASSERT_NE(committing, nullptr);
	for (buffer_head *b : bh) {
		ASSERT_EQ(bh2jh(b)->b_transaction, committing);
		ASSERT_EQ(bh2jh(b)->b_jlist, (unsigned)BJ_Forget);
	}

	h = journal_start(j, 8);
	ASSERT_FALSE(IS_ERR(h));
	transaction *next = h->h_transaction;
	ASSERT_NE(next, committing);
	ASSERT_EQ(journal_get_undo_access(h, bh[0]), 0);
	EXPECT_NE(bh2jh(bh[0])->b_frozen_data, nullptr) << "undo access freezes even a forgotten buffer";
	EXPECT_EQ(bh2jh(bh[0])->b_next_transaction, next);

	lock_buffer(bh[1]);
	ASSERT_EQ(journal_get_create_access(h, bh[1]), 0);
	std::memset(bh[1]->b_data, 3, BS);
	unlock_buffer(bh[1]);
	EXPECT_EQ(bh2jh(bh[1])->b_next_transaction, next);
	journal_dirty_metadata(h, bh[1]);

	ASSERT_EQ(journal_get_write_access(h, bh[2]), 0);
	journal_dirty_metadata(h, bh[2]);
	EXPECT_EQ(h->h_buffer_credits, 6);
	get_bh(bh[2]);
	ASSERT_EQ(journal_forget(h, bh[2]), 0);
	EXPECT_EQ(bh2jh(bh[2])->b_next_transaction, nullptr);
	EXPECT_EQ(h->h_buffer_credits, 7) << "the forgotten buffer's credit comes back";

	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	ASSERT_EQ(j->j_commit_sequence, tid);
	EXPECT_EQ(bh2jh(bh[0])->b_transaction, next);
	EXPECT_NE(bh2jh(bh[0])->b_committed_data, nullptr) << "the frozen copy is the committed one";
	EXPECT_EQ(bh2jh(bh[1])->b_transaction, next);
	EXPECT_EQ(bh2jh(bh[1])->b_jlist, (unsigned)BJ_Metadata);
	EXPECT_TRUE(!buffer_jbd(bh[2]) || bh2jh(bh[2])->b_transaction != next);
	h->h_sync = 1;
	ASSERT_EQ(journal_stop(h), 0);
	for (buffer_head *b : bh)
		__brelse(b);
	R.crash();
	ASSERT_EQ(R.load(), 0);
	EXPECT_EQ(R.d.block(101)[0], 3);
}

// Ordered data the next transaction orders while the committing one still
// has it on its list: a dirty buffer is written at once and taken over; one
// whose write failed before the commit reached it stays with the commit,
// which reports the error, and the next transaction is told so.
TEST(jbd_commit, ordered_data_on_the_committing_list)
{
	for (bool failed : {false, true}) {
		rig R;
		R.create();
		journal *j = R.j;
		journal_handle *h = journal_start(j, 2);
		ASSERT_FALSE(IS_ERR(h));
		buffer_head *data = __getblk(j->j_fs_dev, 700, BS);
		set_buffer_uptodate(data);
		std::memset(data->b_data, 0x70, BS);
		mark_buffer_dirty(data);
		ASSERT_EQ(journal_dirty_data(h, data), 0);
		if (failed) {
			R.d.write_errors.insert(700);
			EXPECT_NE(sync_dirty_buffer(data), 0);
			ASSERT_FALSE(buffer_uptodate(data));
		}
		u32 tid = h->h_transaction->t_tid;
		ASSERT_EQ(journal_stop(h), 0);
		log_start_commit(j, tid);
		int ret = 1;
		bool on_disk = false;
		transaction *owner = nullptr, *committing = nullptr, *next = nullptr;
		fake::spawn("writer", [&] {
			for (int i = 0; i < 100 && !j->j_committing_transaction; i++)
				fake::yield();
			committing = j->j_committing_transaction;
			journal_handle *h2 = journal_start(j, 2);
			next = h2->h_transaction;
			ret = journal_dirty_data(h2, data);
			on_disk = R.d.block(700)[0] == 0x70 && !buffer_dirty(data);
			owner = bh2jh(data)->b_transaction;
			EXPECT_EQ(journal_stop(h2), 0);
		});
		host_log_take();
		fake::run_others();
		ASSERT_NE(committing, nullptr) << failed;
		EXPECT_EQ(j->j_commit_sequence, tid);
		std::string log = host_log_take();
		if (failed) {
			EXPECT_EQ(ret, -EIO);
			EXPECT_EQ(owner, committing);
			EXPECT_NE(log.find("<4>JBD: Detected IO errors while flushing file data"), std::string::npos);
		} else {
			EXPECT_EQ(ret, 0);
			EXPECT_TRUE(on_disk) << "written before it changes hands";
			EXPECT_EQ(owner, next);
			EXPECT_EQ(log.find("Detected IO errors"), std::string::npos);
		}
		__brelse(data);
	}
}

TEST(jbd_commit, truncated_while_logged_is_never_written_back)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{99, 9}});
	std::memset(R.d.block(100), 0xee, BS);
	journal_handle *h = journal_start(j, 2);
	buffer_head *bh = modify(h, {100, 1});
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	R.d.hold_io = true;
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_EQ(bh2jh(bh)->b_jlist, (unsigned)BJ_Shadow);

	// The block's page is truncated while its log copy is being written.
	page pg{};
	SetPageLocked(&pg);
	SetPagePrivate(&pg);
	set_page_private(&pg, (unsigned long)bh);
	bh->b_next_in_page = bh;
	bh->b_page = &pg;
	journal_invalidatepage(j, &pg, 0);
	EXPECT_TRUE(page_has_buffers(&pg)) << "the page keeps its buffer";
	EXPECT_TRUE(buffer_freed(bh));
	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	EXPECT_FALSE(buffer_dirty(bh));
	EXPECT_FALSE(buffer_jbddirty(bh));
	EXPECT_FALSE(buffer_freed(bh));
	EXPECT_EQ(journal_flush(j), 0);
	EXPECT_EQ(R.d.block(100)[0], 0xee) << "a freed block is never written home";
	bh->b_page = nullptr;
	bh->b_next_in_page = nullptr;
	__brelse(bh);
}

// Ordered data: a truncate cuts through a page whose later buffer is on
// the data list of the transaction being committed. The page stays in the
// cache, so that buffer must come out unmapped (a later extending write
// then maps a new block) rather than left mapped to the block the
// truncate freed; the truncate waits for the commit to get there.
TEST(jbd_commit, truncate_through_a_page_of_committing_data)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 4);
	ASSERT_FALSE(IS_ERR(h));
	fake_page fp(j, 700);
	page &pg = fp.pg;
	buffer_head **bh = fp.bh;
	for (int i = 0; i < 2; i++) {
		std::memset(bh[i]->b_data, 0x50 + i, BS);
		mark_buffer_dirty(bh[i]);
		ASSERT_EQ(journal_dirty_data(h, bh[i]), 0);
	}

	// The truncate runs when the commit first lets go of the processor,
	// before it has written the data on its list.
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	log_start_commit(j, tid);
	bool on_committing_list = false;
	task_struct *truncater = fake::spawn("truncate", [&] {
		for (int i = 0; i < 100 && !j->j_committing_transaction; i++)
			fake::yield();
		on_committing_list = buffer_jbd(bh[1]) && bh2jh(bh[1])->b_jlist == BJ_SyncData &&
				     bh2jh(bh[1])->b_transaction == j->j_committing_transaction;
		journal_invalidatepage(j, &pg, BS);
	});
	fake::run_others();
	ASSERT_TRUE(on_committing_list);
	EXPECT_TRUE(fake::finished(truncater));
	EXPECT_EQ(j->j_commit_sequence, tid);
	EXPECT_TRUE(buffer_mapped(bh[0])) << "the buffer before the cut stays";
	EXPECT_FALSE(buffer_mapped(bh[1])) << "the buffer past the cut keeps the freed block";
	EXPECT_FALSE(buffer_freed(bh[1]));
	EXPECT_FALSE(buffer_dirty(bh[1]));
	EXPECT_EQ(R.d.block(700)[0], 0x50) << "the data before the cut was written";
}

// The same truncate when a data write of that page fails, the buffer past
// the cut or the one before it: the commit marks the mapping's error under
// the page lock the truncate holds, so the truncate must not wait for the
// whole commit with it. Both go on, and the mapping keeps the error.
TEST(jbd_commit, truncate_through_a_page_whose_data_write_fails)
{
	for (int failing : {1, 0}) {
		rig R;
		R.create();
		journal *j = R.j;
		journal_handle *h = journal_start(j, 4);
		ASSERT_FALSE(IS_ERR(h));
		fake_page fp(j, 700);	/* its lock held by the truncate */
		page &pg = fp.pg;
		buffer_head **bh = fp.bh;
		for (int i = 0; i < 2; i++) {
			mark_buffer_dirty(bh[i]);
			ASSERT_EQ(journal_dirty_data(h, bh[i]), 0);
		}
		R.d.write_errors.insert(700 + failing);
		address_space mapping{};
		pg.mapping = &mapping;

		u32 tid = h->h_transaction->t_tid;
		ASSERT_EQ(journal_stop(h), 0);
		log_start_commit(j, tid);
		bool on_committing_list = false;
		task_struct *truncater = fake::spawn("truncate", [&] {
			for (int i = 0; i < 100 && !j->j_committing_transaction; i++)
				fake::yield();
			on_committing_list = buffer_jbd(bh[1]) && bh2jh(bh[1])->b_jlist == BJ_SyncData &&
					     bh2jh(bh[1])->b_transaction == j->j_committing_transaction;
			journal_invalidatepage(j, &pg, BS);
		});
		host_log_take();
		fake::run_others();
		bool deadlocked = !fake::finished(truncater);
		// The truncate's caller lets go of the page when it is done (here
		// also when it never got done, so that the test can end).
		unlock_page(&pg);
		fake::run_others();
		EXPECT_FALSE(deadlocked) << "failing " << failing;
		EXPECT_TRUE(on_committing_list);
		EXPECT_EQ(j->j_commit_sequence, tid);
		EXPECT_TRUE(test_bit(AS_EIO, &mapping.flags)) << "failing " << failing;
		EXPECT_TRUE(PageError(&pg));
		EXPECT_NE(host_log_take().find("<4>JBD: Detected IO errors while flushing file data"), std::string::npos)
			<< "failing " << failing;
		EXPECT_TRUE(buffer_mapped(bh[0]));
		EXPECT_FALSE(buffer_mapped(bh[1]));
	}
}

// A truncate that takes a failed data buffer off the commit's locked list
// before the commit got to it (here the commit waits for another page)
// marks the mapping's error itself: the commit will not see the buffer.
TEST(jbd_commit, truncate_keeps_the_error_of_a_data_buffer_it_takes_off_the_commit)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 4);
	ASSERT_FALSE(IS_ERR(h));
	// The commit takes the locked list from its end: the second page first.
	address_space mapping[2]{};
	page pg[2]{};
	buffer_head *bh[2];
	for (int i = 0; i < 2; i++) {
		bh[i] = __getblk(j->j_fs_dev, 700 + i, BS);
		set_buffer_uptodate(bh[i]);
		mark_buffer_dirty(bh[i]);
		ASSERT_EQ(journal_dirty_data(h, bh[i]), 0);
		R.d.write_errors.insert(700 + i);
		pg[i].mapping = &mapping[i];
		SetPageLocked(&pg[i]);
		SetPagePrivate(&pg[i]);
		set_page_private(&pg[i], (unsigned long)bh[i]);
		bh[i]->b_next_in_page = bh[i];
		bh[i]->b_page = &pg[i];
	}
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_EQ(j->j_commit_sequence, tid - 1) << "the commit waits for the second page";
	ASSERT_EQ(bh2jh(bh[0])->b_jlist, (unsigned)BJ_Locked);
	journal_invalidatepage(j, &pg[0], 0);
	unlock_page(&pg[0]);
	unlock_page(&pg[1]);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	for (int i = 0; i < 2; i++) {
		EXPECT_TRUE(test_bit(AS_EIO, &mapping[i].flags)) << i;
		EXPECT_TRUE(PageError(&pg[i])) << i;
		bh[i]->b_page = nullptr;
		bh[i]->b_next_in_page = nullptr;
		__brelse(bh[i]);
	}
}

TEST(jbd_commit, average_commit_time_and_sync_batching)
{
	rig R;
	R.create();
	journal *j = R.j;
	EXPECT_EQ(j->j_average_commit_time, 0u);
	write_txn(j, {{100, 1}});	/* descriptor, block, commit: 3 writes */
	EXPECT_EQ(j->j_average_commit_time, 3000u);
	write_txn(j, {{100, 2}, {101, 2}, {102, 2}});	/* 5 writes */
	EXPECT_EQ(j->j_average_commit_time, (3 * 5000u + 3000u) / 4);

	// A synchronous stop waits for others to join only when another task
	// was the last synchronous writer.
	unsigned before = hrtimeouts;
	j->j_last_sync_writer = 0;
	write_txn(j, {{100, 3}});
	EXPECT_EQ(hrtimeouts, before + 1);
	write_txn(j, {{100, 4}});
	EXPECT_EQ(hrtimeouts, before + 1);
}

TEST(jbd_handles, full_transaction_commits_and_next_joins)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 200);
	for (uint32_t b = 0; b < 150; b++)
		__brelse(modify(h, {100 + b, 1}));
	u32 tid = h->h_transaction->t_tid;
	ASSERT_EQ(journal_stop(h), 0);
	EXPECT_EQ(j->j_running_transaction->t_outstanding_credits, 150);
	h = journal_start(j, 150);
	ASSERT_FALSE(IS_ERR(h));
	EXPECT_EQ(h->h_transaction->t_tid, tid + 1);
	ASSERT_EQ(journal_stop(h), 0);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
}

TEST(jbd_handles, extend_refused_while_locked)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 10);
	u32 tid = h->h_transaction->t_tid;
	EXPECT_EQ(journal_extend(h, 5), 0);
	EXPECT_EQ(h->h_buffer_credits, 15);
	// 32 + 24 free blocks leave 21 usable: room for 6 more credits.
	unsigned long free = j->j_free;
	j->j_free = 32 + 24;
	EXPECT_EQ(journal_extend(h, 7), 1) << "more than the log has room for";
	EXPECT_EQ(journal_extend(h, 6), 0);
	EXPECT_EQ(h->h_buffer_credits, 21);
	j->j_free = free;
	log_start_commit(j, tid);
	fake::run_others();
	EXPECT_EQ(h->h_transaction->t_state, T_LOCKED);
	EXPECT_EQ(journal_extend(h, 1), 1);
	ASSERT_EQ(journal_stop(h), 0);
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	EXPECT_EQ(log_wait_commit(j, tid), 0) << "an ID already committed";
}

// A restart that finds the journal aborted while it waits to join a
// transaction has already let go of its old one, which may then commit and
// be freed: the handle must still be in a transaction that counts it, so
// that the caller can go on with it (refused) and stop it.
TEST(jbd_handles, restart_refused_by_an_abort_keeps_the_handle)
{
	rig R;
	R.create();
	journal *j = R.j;
	journal_handle *h = journal_start(j, 10);
	ASSERT_FALSE(IS_ERR(h));
	__brelse(modify(h, {100, 1}));
	u32 tid = h->h_transaction->t_tid;
	// Too little log space and nothing to free it: the wait aborts.
	unsigned long saved_free = j->j_free;
	j->j_free = 40;
	host_log_take();
	EXPECT_EQ(journal_restart(h, 5), -EROFS);
	EXPECT_TRUE(is_journal_aborted(j));
	j->j_free = saved_free;
	EXPECT_EQ(current->journal_info, h);
	EXPECT_EQ(h->h_transaction->t_updates, 1);
	EXPECT_EQ(h->h_buffer_credits, 0);
	fake::run_others();
	buffer_head *bh = __getblk(j->j_fs_dev, 101, BS);
	set_buffer_uptodate(bh);
	EXPECT_EQ(journal_get_write_access(h, bh), -EROFS);
	__brelse(bh);
	EXPECT_EQ(journal_stop(h), -EIO);
	EXPECT_EQ(current->journal_info, nullptr);
	// The commit the restart asked for runs through its abort.
	fake::run_others();
	EXPECT_TRUE(tid_geq(j->j_commit_sequence, tid));
	EXPECT_EQ(journal_destroy(j), -EIO);
	R.j = nullptr;
	host_log_take();
}

TEST(jbd_wrap, no_space_and_nothing_to_free_aborts)
{
	rig R;
	R.create();
	R.j->j_free = 40;
	host_log_take();
	EXPECT_EQ(PTR_ERR(journal_start(R.j, 1)), -EROFS);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<3>__log_wait_for_space: needed 256 blocks and only had 7 space available\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("<3>__log_wait_for_space: no way to get more journal space\n"), std::string::npos);
	EXPECT_TRUE(is_journal_aborted(R.j));
	EXPECT_EQ(R.j->j_errno, 0);
	EXPECT_EQ(journal_destroy(R.j), -EIO);
	R.j = nullptr;
}

TEST(jbd_lifecycle, wipe_and_flush)
{
	rig R;
	R.create();
	write_txn(R.j, {{100, 1}});
	R.crash();
	std::memset(R.d.block(100), 0xee, BS);
	R.j = journal_init_inode(&R.ji.ino);
	host_log_take();
	EXPECT_EQ(journal_wipe(R.j, 1), 0);
	EXPECT_NE(host_log_take().find("<4>JBD: Clearing recovery information on journal\n"), std::string::npos);
	EXPECT_EQ(R.sb().s_start, 0u);
	ASSERT_EQ(journal_load(R.j), 0);
	EXPECT_EQ(R.d.block(100)[0], 0xee) << "a wiped log is not replayed";
	R.close();
	drop_cache();
	R.j = journal_init_inode(&R.ji.ino);
	size_t writes = R.d.writes.size();
	host_log_take();
	EXPECT_EQ(journal_wipe(R.j, 1), 0);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(R.d.writes.size(), writes);
	ASSERT_EQ(journal_load(R.j), 0);

	write_txn(R.j, {{100, 2}}, false);
	write_txn(R.j, {{101, 3}});
	EXPECT_EQ(journal_flush(R.j), 0);
	EXPECT_EQ(R.sb().s_start, 0u);
	EXPECT_EQ(R.j->j_checkpoint_transactions, nullptr);
	expect_blocks(R.d, {{100, {100, 2}}, {101, {101, 3}}}, "flushed home");
}

// --- e2fsprogs. ---

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::string run(const std::string &cmd, int *status = nullptr)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	if (status)
		*status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return out;
}

// An image made by mke2fs -t ext3 at build time, loaded into a disk.
struct e2rig {
	std::string img;
	disk *d;
	jinode ji;
	journal *j = nullptr;
	std::vector<uint32_t> map;

	explicit e2rig(const char *name)
	{
		init_caches();
		std::string src = std::string(VORIX_JBD_IMAGES) + "/" + name;
		img = ::testing::TempDir() + "jbd-" + std::to_string(getpid()) + "-" + name;
		std::string bytes = slurp(src + ".img");
		map = parse_debugfs_blocks(slurp(src + ".stat"));
		BS = 1024;
		d = new disk(1024, (uint32_t)(bytes.size() / 1024));
		std::memcpy(d->bytes.data(), bytes.data(), bytes.size());
		attach(d);
		make_inode(&ji, d, map);
	}
	~e2rig()
	{
		for (const char *ext : {"", ".data", ".script", ".e2fsck"})
			std::remove((img + ext).c_str());
		drop_cache();
		fake::reset();
		delete d;
	}
	void save()
	{
		std::ofstream out(img, std::ios::binary);
		out.write((const char *)d->bytes.data(), (std::streamsize)d->bytes.size());
	}
	void reload()
	{
		std::string bytes = slurp(img);
		std::memcpy(d->bytes.data(), bytes.data(), bytes.size());
	}
};

TEST(jbd_e2fsprogs, load_made_journal_and_check_ours)
{
	e2rig E("ext3-1k");
	ASSERT_GE(E.map.size(), 1024u);
	E.j = journal_init_inode(&E.ji.ino);
	ASSERT_NE(E.j, nullptr);
	ASSERT_EQ(journal_load(E.j), 0);
	EXPECT_EQ(E.j->j_maxlen, E.map.size());
	// Two transactions on free blocks, left in the log as after a crash.
	const uint32_t b1 = 7000, b2 = 7001;
	write_txn(E.j, {{b1, 0x31}, {b2, 0x32, true}});
	write_txn(E.j, {{b1, 0x33}});
	E.d->write_budget = 0;
	(void)journal_destroy(E.j);
	E.j = nullptr;
	drop_cache();
	E.d->write_budget = -1;
	E.save();
	std::string dump = run("debugfs -R logdump " + E.img);
	EXPECT_NE(dump.find("Found expected sequence 2, type 1 (descriptor block) at block 1"), std::string::npos) << dump;
	EXPECT_NE(dump.find("Found expected sequence 3, type 2 (commit block)"), std::string::npos) << dump;
	dump = run("debugfs -R 'logdump -b 7001' " + E.img);
	EXPECT_NE(dump.find("FS block 7001 logged at sequence 2, journal block 3 (flags 0xb)"), std::string::npos) << dump;
	int st;
	run("debugfs -w -R 'feature needs_recovery' " + E.img);
	std::string out = run("e2fsck -fy " + E.img, &st);
	EXPECT_LE(st, 1) << out;
	E.reload();
	expect_blocks(*E.d, {{b1, {b1, 0x33}}, {b2, {b2, 0x32, true}}}, "replayed by e2fsck");
	out = run("e2fsck -fn " + E.img, &st);
	EXPECT_EQ(st, 0) << out;

	// A journal closed cleanly by us is clean for e2fsck too.
	E.reload();
	drop_cache();
	E.j = journal_init_inode(&E.ji.ino);
	ASSERT_EQ(journal_load(E.j), 0);
	write_txn(E.j, {{b1, 0x34}});
	EXPECT_EQ(journal_destroy(E.j), 0);
	E.j = nullptr;
	drop_cache();
	E.save();
	out = run("e2fsck -fn " + E.img, &st);
	EXPECT_EQ(st, 0) << out;
	E.reload();
	expect_blocks(*E.d, {{b1, {b1, 0x34}}}, "checkpointed");
}

TEST(jbd_e2fsprogs, e2fsck_replays_a_wrapped_log_as_we_do)
{
	e2rig E("ext3-1k");
	E.j = journal_init_inode(&E.ji.ino);
	ASSERT_EQ(journal_load(E.j), 0);
	// Enough transactions to wrap the log under checkpointing, with
	// escaped blocks and revokes of blocks logged before.
	for (unsigned t = 0; t < 25; t++) {
		std::vector<change> cs;
		for (unsigned i = 0; i < 60; i++)
			cs.push_back({(uint32_t)(7000 + (t * 41 + i) % 900), (uint8_t)(t + 1), i % 17 == 3});
		write_txn(E.j, cs, t % 4 == 0);
		if (t % 5 == 4)
			revoke_txn(E.j, {cs[10].block, cs[20].block});
	}
	EXPECT_GT(E.j->j_tail, E.j->j_head) << "the live log runs across the end";
	E.d->write_budget = 0;
	(void)journal_destroy(E.j);
	E.j = nullptr;
	drop_cache();
	E.d->write_budget = -1;
	E.save();
	std::string copy = E.img + ".e2fsck";
	run("cp " + E.img + " " + copy);
	run("debugfs -w -R 'feature needs_recovery' " + copy);
	int st;
	std::string out = run("e2fsck -fy " + copy, &st);
	EXPECT_LE(st, 1) << out;
	E.j = journal_init_inode(&E.ji.ino);
	ASSERT_EQ(journal_load(E.j), 0);
	EXPECT_EQ(journal_destroy(E.j), 0);
	E.j = nullptr;
	drop_cache();
	std::string theirs = slurp(copy);
	for (uint32_t b = 7000; b < 7900; b++)
		EXPECT_EQ(std::memcmp(theirs.data() + (size_t)b * 1024, E.d->block(b), 1024), 0) << "block " << b;
	E.save();
	out = run("e2fsck -fn " + E.img, &st);
	EXPECT_EQ(st, 0) << out;
}

TEST(jbd_e2fsprogs, replay_debugfs_transactions)
{
	e2rig E("ext3-1k");
	std::string data = E.img + ".data";
	{
		std::vector<uint8_t> buf(2048);
		fill_block(buf.data(), {7010, 0x41, true});
		fill_block(buf.data() + 1024, {7011, 0x42});
		std::ofstream(data, std::ios::binary).write((const char *)buf.data(), 2048);
	}
	E.save();
	// One transaction of two blocks, one revoking 7012, one left uncommitted.
	std::string script = E.img + ".script";
	std::ofstream(script) << "jo\njw -b 7010,7011 " << data << "\njc\njo\njw -r 7012\njc\njo\njw -b 7013 -c " << data
			      << "\njc\n";
	run("debugfs -w -f " + script + " " + E.img);
	std::string copy = E.img + ".e2fsck";
	run("cp " + E.img + " " + copy);
	int st;
	run("e2fsck -fy " + copy, &st);
	E.reload();
	E.j = journal_init_inode(&E.ji.ino);
	ASSERT_EQ(journal_load(E.j), 0);
	EXPECT_EQ(journal_destroy(E.j), 0);
	E.j = nullptr;
	drop_cache();
	expect_blocks(*E.d, {{7010, {7010, 0x41, true}}, {7011, {7011, 0x42}}}, "replayed by us");
	std::string theirs = slurp(copy);
	for (uint32_t b : {7010u, 7011u, 7013u})
		EXPECT_EQ(std::memcmp(theirs.data() + (size_t)b * 1024, E.d->block(b), 1024), 0) << "block " << b;
}

// --- Recovery of logs laid down block by block. ---

// Writes log blocks straight into the journal's blocks, as a machine that
// stopped would have left them; positions wrap from the last log block
// to the first.
struct rawlog {
	disk &d;
	const std::vector<uint32_t> &map;	/* journal block -> disk block */
	uint32_t first, last, pos;

	uint8_t *take()
	{
		uint8_t *p = d.block(map[pos]);
		std::memset(p, 0, BS);
		if (++pos == last)
			pos = first;
		return p;
	}
	static void header(uint8_t *p, uint32_t type, uint32_t seq, uint32_t magic = JFS_MAGIC_NUMBER)
	{
		auto *h = (journal_header *)p;
		h->h_magic = be(magic);
		h->h_blocktype = be(type);
		h->h_sequence = be(seq);
	}
	void revoke(uint32_t seq, const std::vector<uint32_t> &blocks, uint32_t rcount)
	{
		uint8_t *p = take();
		header(p, JFS_REVOKE_BLOCK, seq);
		uint32_t off = sizeof(journal_revoke_header);
		for (uint32_t b : blocks) {
			*(uint32_t *)(p + off) = be(b);
			off += 4;
		}
		((journal_revoke_header *)p)->r_count = be(rcount ? rcount : off);
	}
	void descriptor(uint32_t seq, const std::vector<change> &cs, uint32_t magic)
	{
		uint8_t *p = take();
		header(p, JFS_DESCRIPTOR_BLOCK, seq, magic);
		uint32_t off = sizeof(journal_header);
		for (size_t i = 0; i < cs.size(); i++) {
			auto *tag = (journal_block_tag *)(p + off);
			uint32_t flags = (i ? JFS_FLAG_SAME_UUID : 0) | (i + 1 == cs.size() ? JFS_FLAG_LAST_TAG : 0) |
					 (cs[i].magic ? JFS_FLAG_ESCAPE : 0);
			tag->t_blocknr = be(cs[i].block);
			tag->t_flags = be(flags);
			off += sizeof(journal_block_tag) + (i ? 0 : 16);
		}
		for (const change &c : cs) {
			uint8_t *q = take();
			fill_block(q, c);
			if (c.magic)
				*(uint32_t *)q = 0;
		}
	}
	void commit(uint32_t seq) { header(take(), JFS_COMMIT_BLOCK, seq); }
};

struct rawtxn {
	uint32_t seq;
	std::vector<change> logged;
	std::vector<uint32_t> revoked;	/* its revoke block comes first */
	bool committed = true;
	uint32_t magic = JFS_MAGIC_NUMBER;	/* of its descriptor */
	uint32_t rcount = 0;			/* of its revoke block; 0: its records */
};

// Lays the transactions down from journal block `start` and points the
// super block at them. Returns the journal block after the log.
uint32_t lay_log(disk &d, const std::vector<uint32_t> &map, uint32_t start, uint32_t seq0,
		 const std::vector<rawtxn> &txns)
{
	auto *sb = (journal_superblock *)d.block(map[0]);
	rawlog L{d, map, be(sb->s_first), be(sb->s_maxlen), start};
	for (const rawtxn &t : txns) {
		if (!t.revoked.empty())
			L.revoke(t.seq, t.revoked, t.rcount);
		if (!t.logged.empty())
			L.descriptor(t.seq, t.logged, t.magic);
		if (t.committed)
			L.commit(t.seq);
	}
	std::memset(d.block(map[L.pos]), 0, BS);
	sb->s_start = be(start);
	sb->s_sequence = be(seq0);
	sb->s_feature_incompat |= be(JFS_FEATURE_INCOMPAT_REVOKE);
	return L.pos;
}

// The host's e2fsck replays the same logs to the same home blocks.
TEST(jbd_recovery, hand_made_logs)
{
	constexpr uint32_t LAST = 1024;	/* s_maxlen of the image's journal */
	struct row {
		const char *name;
		uint32_t start, seq0;
		std::vector<rawtxn> txns;
		std::map<uint32_t, change> want;	/* others stay 0xee */
		uint32_t end;				/* the first ID not found complete */
	};
	const uint32_t W = 0xfffffffe;
	const row rows[] = {
		{"a transaction across the end of the log",
		 LAST - 3,
		 10,
		 {{10, {{7000, 1}, {7001, 1}, {7002, 1, true}, {7003, 1}, {7004, 1}, {7005, 1}}},
		  {11, {{7006, 2}}, {7003}}},
		 {{7000, {7000, 1}}, {7001, {7001, 1}}, {7002, {7002, 1, true}}, {7004, {7004, 1}},
		  {7005, {7005, 1}}, {7006, {7006, 2}}},
		 12},
		{"a revoke block past the end of the log",
		 LAST - 2,
		 10,
		 {{10, {{7000, 1}}}, {11, {}, {7000}}, {12, {{7001, 3}}}},
		 {{7001, {7001, 3}}},
		 13},
		{"revoked, logged again, revoked again",
		 1,
		 10,
		 {{10, {{7000, 1}}}, {11, {}, {7000}}, {12, {{7000, 2}}}, {13, {}, {7000}}, {14, {{7001, 3}}}},
		 {{7001, {7001, 3}}},
		 15},
		{"logged again after the last revoke",
		 1,
		 10,
		 {{10, {{7000, 1}}}, {11, {}, {7000}}, {12, {{7000, 2}}}, {13, {}, {7000}}, {14, {{7000, 3}}}},
		 {{7000, {7000, 3}}},
		 15},
		{"logged and revoked by one transaction", 1, 10, {{10, {{7000, 1}, {7001, 1}}, {7000}}},
		 {{7001, {7001, 1}}}, 11},
		{"IDs that wrap past zero",
		 1,
		 W,
		 {{W, {{7000, 1}}}, {W + 1, {{7001, 2}}, {7000}}, {0, {{7002, 3}}}, {1, {{7000, 4}}}},
		 {{7000, {7000, 4}}, {7001, {7001, 2}}, {7002, {7002, 3}}},
		 2},
		{"the next ID without the magic ends the log", 1, 10,
		 {{10, {{7000, 1}}}, {11, {{7001, 2}}, {}, true, 0xc03b3999}}, {{7000, {7000, 1}}}, 11},
		// Only whole records count, as for e2fsck.
		{"a revoke count ending inside a record",
		 1,
		 10,
		 {{10, {{7000, 1}, {7001, 1}}}, {11, {}, {7000, 7001}, true, JFS_MAGIC_NUMBER, 16 + 4 + 2}},
		 {{7001, {7001, 1}}},
		 12},
		{"a transaction without its commit block", 1, 10, {{10, {{7000, 1}}}, {11, {{7001, 2}}, {}, false}},
		 {{7000, {7000, 1}}}, 11},
	};
	for (const row &r : rows) {
		e2rig E("ext3-1k");
		ASSERT_EQ(be(((journal_superblock *)E.d->block(E.map[0]))->s_maxlen), LAST);
		for (uint32_t b = 7000; b < 7010; b++)
			std::memset(E.d->block(b), 0xee, BS);
		lay_log(*E.d, E.map, r.start, r.seq0, r.txns);
		E.save();
		std::string copy = E.img + ".e2fsck";
		run("cp " + E.img + " " + copy);
		run("debugfs -w -R 'feature needs_recovery' " + copy);
		int st;
		std::string out = run("e2fsck -fy " + copy, &st);
		EXPECT_LE(st, 1) << r.name << ": " << out;

		E.j = journal_init_inode(&E.ji.ino);
		ASSERT_EQ(journal_load(E.j), 0) << r.name;
		EXPECT_EQ(E.j->j_transaction_sequence, r.end + 1) << r.name;
		EXPECT_EQ(journal_destroy(E.j), 0);
		E.j = nullptr;
		drop_cache();
		std::string theirs = slurp(copy);
		for (uint32_t b = 7000; b < 7010; b++) {
			std::vector<uint8_t> buf(BS, 0xee);
			if (r.want.count(b))
				fill_block(buf.data(), r.want.at(b));
			EXPECT_EQ(std::memcmp(E.d->block(b), buf.data(), BS), 0) << r.name << ": block " << b;
			EXPECT_EQ(std::memcmp(theirs.data() + (size_t)b * BS, buf.data(), BS), 0)
				<< r.name << ": e2fsck's block " << b;
		}
	}
}

// An unreadable logged block is skipped, not the rest of its descriptor
// nor the transactions after it; the load then fails.
TEST(jbd_recovery, unreadable_data_block)
{
	rig R;
	R.create();
	R.close();
	std::vector<uint32_t> map;
	for (uint32_t i = 0; i < 1024; i++)
		map.push_back(JSTART + i);
	for (uint32_t b = 100; b < 104; b++)
		std::memset(R.d.block(b), 0xee, BS);
	// T10: descriptor at 1, data 2-4, commit 5; T11 at 6-8.
	lay_log(R.d, map, 1, 10, {{10, {{100, 1}, {101, 1}, {102, 1}}}, {11, {{103, 2}}}});
	R.d.read_errors.insert(JSTART + 3);
	drop_cache();
	host_log_take();
	EXPECT_EQ(R.load(), -EIO);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<3>JBD: IO error -5 recovering block 3 in log\n"), std::string::npos) << log;
	EXPECT_NE(log.find("<4>JBD: recovery failed\n"), std::string::npos) << log;
	R.d.read_errors.clear();
	expect_blocks(R.d, {{100, {100, 1}}, {102, {102, 1}}, {103, {103, 2}}}, "replayed around the error");
	EXPECT_EQ(R.d.block(101)[0], 0xee);
}

// Recovery reads the log ahead 128 KiB at a time; a clean journal reads
// nothing but its super block.
TEST(jbd_recovery, read_ahead_and_clean_load)
{
	for (unsigned bs : {1024u, 4096u}) {
		rig R(bs == 1024 ? 1024 : 4096, bs);
		R.create();
		write_txn(R.j, {{100, 1}});
		R.crash();
		R.d.reads.clear();
		ASSERT_EQ(R.load(), 0);
		std::set<uint32_t> got(R.d.reads.begin(), R.d.reads.end()), want;
		for (uint32_t b = 0; b <= 131072 / bs; b++)
			want.insert(JSTART + b);
		EXPECT_EQ(got, want) << bs << "-byte blocks";
		R.close();
		drop_cache();
		R.d.reads.clear();
		ASSERT_EQ(R.load(), 0);
		EXPECT_EQ(R.d.reads, std::vector<uint32_t>{JSTART}) << bs << "-byte blocks, clean";
	}
}

// Wiping without writing only forgets the log in memory; a log that
// cannot be read is thrown away all the same.
TEST(jbd_recovery, wipe)
{
	for (bool unreadable : {false, true}) {
		rig R;
		R.create();
		write_txn(R.j, {{100, 1}});
		write_txn(R.j, {{101, 1}});
		R.crash();
		if (unreadable)
			R.d.read_errors.insert(JSTART + 1);
		R.j = journal_init_inode(&R.ji.ino);
		size_t writes = R.d.writes.size();
		host_log_take();
		EXPECT_EQ(journal_wipe(R.j, 0), unreadable ? -EIO : 0);
		std::string log = host_log_take();
		EXPECT_NE(log.find("<4>JBD: Ignoring recovery information on journal\n"), std::string::npos) << log;
		EXPECT_EQ(log.find("<3>JBD: error -5 scanning journal\n") != std::string::npos, unreadable) << log;
		EXPECT_EQ(R.d.writes.size(), writes);
		EXPECT_EQ(R.j->j_tail, 0u);
		// Past the log's last complete transaction (T3), or one on.
		EXPECT_EQ(R.j->j_transaction_sequence, unreadable ? 1u : 4u);
		EXPECT_EQ(R.d.block(100)[0], 0);
		(void)journal_destroy(R.j);
		R.j = nullptr;
	}
}

// An error kept from an earlier mount is the one a later abort keeps.
TEST(jbd_journal_errors, recorded_error_outlives_a_later_abort)
{
	rig R;
	R.create();
	R.close();
	R.set_sb([](journal_superblock *p) { p->s_errno = be((uint32_t)-EIO); });
	drop_cache();
	ASSERT_EQ(R.load(), 0);
	EXPECT_EQ(journal_errno(R.j), -EIO);
	journal_abort(R.j, -EROFS);
	EXPECT_EQ(R.j->j_errno, -EIO);
	EXPECT_EQ(R.sb().s_errno, be((uint32_t)-EIO));
	EXPECT_EQ(journal_clear_err(R.j), -EROFS);
	EXPECT_EQ(journal_destroy(R.j), -EIO);
	R.j = nullptr;
}

// A task inside a handle is not made to wait for the transaction its own
// handle keeps open; a commit under way is reported with its ID.
TEST(jbd_commit_calls, nested_force_and_a_commit_under_way)
{
	rig R;
	R.create();
	journal *j = R.j;
	write_txn(j, {{99, 9}});	/* the first commit also writes the super block */
	journal_handle *h = journal_start(j, 2);
	__brelse(modify(h, {100, 1}));
	u32 tid = h->h_transaction->t_tid;
	EXPECT_EQ(journal_force_commit_nested(j), 0);
	EXPECT_EQ(j->j_commit_sequence, tid - 1);
	ASSERT_EQ(journal_stop(h), 0);

	R.d.hold_io = true;
	log_start_commit(j, tid);
	fake::run_others();
	ASSERT_NE(j->j_committing_transaction, nullptr);
	u32 got = 0;
	EXPECT_EQ(journal_start_commit(j, &got), 1);
	EXPECT_EQ(got, tid);
	R.d.hold_io = false;
	complete_io();
	fake::run_others();
	EXPECT_EQ(j->j_commit_sequence, tid);
	EXPECT_EQ(journal_start_commit(j, &got), 0);
}

// The IDs of a wiped log are not given out again: a new log running into
// its stale blocks must not take them for its own.
TEST(jbd_recovery, wiped_log_is_not_taken_up_again)
{
	rig R;
	R.create();
	write_txn(R.j, {{100, 1}});	/* log blocks 1-3 */
	write_txn(R.j, {{101, 1}});	/* 4-6 */
	write_txn(R.j, {{102, 1}});	/* 7-9 */
	R.crash();
	R.j = journal_init_inode(&R.ji.ino);
	ASSERT_EQ(journal_wipe(R.j, 1), 0);
	ASSERT_EQ(journal_load(R.j), 0);
	// Ends at block 6, where the thrown-away third transaction begins.
	write_txn(R.j, {{200, 2}, {201, 2}, {202, 2}, {203, 2}});
	R.crash();
	ASSERT_EQ(R.load(), 0);
	expect_blocks(R.d, {{200, {200, 2}}, {203, {203, 2}}}, "the new log");
	for (uint32_t b : {100u, 101u, 102u})
		EXPECT_EQ(R.d.block(b)[0], 0) << "wiped copy of " << b << " replayed";
}

}  // namespace
