// The attribute format ext2 and ext3 share: what debugfs wrote read back,
// a run of changes checked against a model after every step, and damage.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "fs/ext_common/xattr.h"
#include "vorix/errno.h"

static std::vector<char> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

static std::string value_of(const ext_xattr_search &s)
{
	return std::string(s.base + le16_to_cpu(s.here->e_value_offs), le32_to_cpu(s.here->e_value_size));
}

TEST(ExtXattrFormat, ReadsWhatDebugfsWrote)
{
	std::vector<char> inode = slurp(VORIX_EXT3_FIXTURES "/xattr.inode");
	std::vector<char> block = slurp(VORIX_EXT3_FIXTURES "/xattr.block");
	ASSERT_EQ(inode.size(), 256u);
	ASSERT_EQ(block.size(), 1024u);

	// In the inode: the magic after the extra fields, unsorted entries
	// whose values count from the first entry.
	unsigned extra = le16_to_cpu(((ext3_inode *)inode.data())->i_extra_isize);
	char *magic = inode.data() + 128 + extra;
	ASSERT_EQ(*(u32 *)magic, EXT3_XATTR_MAGIC);
	ext3_xattr_entry *first = (ext3_xattr_entry *)(magic + 4);
	char *end = inode.data() + inode.size();
	ASSERT_TRUE(ext_xattr_entries_ok(first, end));
	ext_xattr_search s = {first, (char *)first, end, nullptr, 0};
	ASSERT_EQ(ext_xattr_find_entry(&s, EXT3_XATTR_INDEX_USER, "colour", 6, false), 0);
	EXPECT_EQ(value_of(s), "blue");
	ASSERT_EQ(ext_xattr_find_entry(&s, EXT3_XATTR_INDEX_TRUSTED, "t", 1, false), 0);
	EXPECT_EQ(value_of(s), "123456");
	EXPECT_EQ(ext_xattr_find_entry(&s, EXT3_XATTR_INDEX_TRUSTED, "colour", 6, false), -ENODATA);

	// In the block: sorted entries, values from the block start, entry
	// hashes as this system computes them.
	auto *header = (ext3_xattr_header *)block.data();
	ASSERT_TRUE(ext_xattr_header_ok(header));
	ASSERT_TRUE(ext_xattr_entries_ok((ext3_xattr_entry *)(header + 1), block.data() + block.size()));
	s = {(ext3_xattr_entry *)(header + 1), block.data(), block.data() + block.size(), nullptr, 0};
	ASSERT_EQ(ext_xattr_find_entry(&s, EXT3_XATTR_INDEX_USER, "big", 3, true), 0);
	EXPECT_EQ(value_of(s), std::string(300, 'v'));
	EXPECT_EQ(le32_to_cpu(s.here->e_hash), ext3_xattr_entry_hash(s.here, header));
}

// A space as a block (sorted, values from the header) or as an inode
// tail (unsorted, values from the first entry).
struct Space {
	std::vector<char> bytes;
	bool block;
	explicit Space(bool is_block, size_t size) : bytes(size, 0), block(is_block)
	{
		if (block) {
			auto *h = (ext3_xattr_header *)bytes.data();
			h->h_magic = EXT3_XATTR_MAGIC;
			h->h_blocks = h->h_refcount = 1;
		}
	}
	ext_xattr_search search()
	{
		char *first = bytes.data() + (block ? sizeof(ext3_xattr_header) : 0);
		return {(ext3_xattr_entry *)first, block ? bytes.data() : first, bytes.data() + bytes.size(), nullptr, 0};
	}
	int set(int index, const std::string &name, const char *value, size_t len)
	{
		ext_xattr_search s = search();
		int e = ext_xattr_find_entry(&s, index, name.data(), name.size(), block);
		if (e == -EIO)
			return e;
		return ext_xattr_set_entry(&s, index, name.data(), name.size(), value, len);
	}
};

TEST(ExtXattrFormat, ChangesAgainstAModel)
{
	struct step {
		int index;
		const char *name;
		std::string value;	/* "-" removes */
		int want;
	} steps[] = {
		{1, "colour", "blue", 0},
		{4, "t", "123456", 0},
		{1, "a", "x", 0},
		{1, "colour", "bleu", 0},		/* same padded size: in place */
		{1, "colour", "turquoise", 0},		/* longer: moves */
		{1, "a", "-", 0},
		{1, "missing", "-", 0},			/* removing nothing succeeds */
		{1, "zz", std::string(100, 'z'), 0},
		{4, "t", "", 0},			/* empty value */
		{1, "huge", std::string(900, 'h'), -ENOSPC},
		{1, "colour", "-", 0},
		{1, "after", "value", 0},
	};
	for (bool block : {true, false}) {
		Space sp(block, block ? 1024 : 256 - 132);
		std::map<std::pair<int, std::string>, std::string> model;
		for (auto &st : steps) {
			std::vector<char> before = sp.bytes;
			bool remove = st.value == "-";
			int got = sp.set(st.index, st.name, remove ? nullptr : st.value.data(), remove ? 0 : st.value.size());
			int want = !block && st.value.size() > 60 ? -ENOSPC : st.want;
			ASSERT_EQ(got, want) << block << " " << st.name;
			if (got) {
				EXPECT_EQ(sp.bytes, before) << "a refused change left marks " << st.name;
				continue;
			}
			if (remove)
				model.erase({st.index, st.name});
			else
				model[{st.index, st.name}] = st.value;
			ext_xattr_search s = sp.search();
			ASSERT_TRUE(ext_xattr_entries_ok(s.first, s.end));
			ASSERT_EQ(ext_xattr_fits(&s, 0, nullptr, 0), 0);
			size_t n = 0;
			for (auto *e = s.first; !IS_LAST_ENTRY(e); e = EXT3_XATTR_NEXT(e), n++)
				EXPECT_TRUE(ext_xattr_value_ok(e, s.end - s.base));
			EXPECT_EQ(n, model.size());
			for (auto &[key, value] : model) {
				ext_xattr_search f = sp.search();
				ASSERT_EQ(ext_xattr_find_entry(&f, key.first, key.second.data(), key.second.size(), block), 0)
					<< key.second;
				EXPECT_EQ(value_of(f), value) << key.second;
			}
		}
	}
}

TEST(ExtXattrFormat, InPlaceWhenThePaddedSizeHolds)
{
	Space sp(true, 1024);
	ASSERT_EQ(sp.set(1, "k", "abcd", 4), 0);
	ext_xattr_search s = sp.search();
	ASSERT_EQ(ext_xattr_find_entry(&s, 1, "k", 1, true), 0);
	u16 offs = s.here->e_value_offs;
	ASSERT_EQ(sp.set(1, "k", "ab", 2), 0);
	s = sp.search();
	ASSERT_EQ(ext_xattr_find_entry(&s, 1, "k", 1, true), 0);
	EXPECT_EQ(s.here->e_value_offs, offs);
	EXPECT_EQ(sp.bytes[offs + 2], 0) << "padding zeroed";
	ASSERT_EQ(sp.set(1, "k", "abcde", 5), 0);
	s = sp.search();
	ASSERT_EQ(ext_xattr_find_entry(&s, 1, "k", 1, true), 0);
	EXPECT_EQ(s.here->e_value_offs, offs - 4);
}

TEST(ExtXattrFormat, DamageAndSharingComparison)
{
	struct {
		const char *what;
		void (*damage)(Space &);
		bool header, entries;
		int fits;
	} cases[] = {
		{"sound", [](Space &) {}, true, true, 0},
		{"bad magic", [](Space &s) { ((ext3_xattr_header *)s.bytes.data())->h_magic = 0xEA010000; }, false, true, 0},
		{"two blocks", [](Space &s) { ((ext3_xattr_header *)s.bytes.data())->h_blocks = 2; }, false, true, 0},
		{"entry past the end",
		 [](Space &s) { ((ext3_xattr_entry *)(s.bytes.data() + 32))->e_name_len = 255; s.bytes.resize(200); }, true,
		 false, 0},
		{"value past the end", [](Space &s) { ((ext3_xattr_entry *)(s.bytes.data() + 32))->e_value_offs = 1022; },
		 true, true, -EIO},
		{"value over the list", [](Space &s) { ((ext3_xattr_entry *)(s.bytes.data() + 32))->e_value_offs = 40; },
		 true, true, -EIO},
		{"huge size", [](Space &s) { ((ext3_xattr_entry *)(s.bytes.data() + 32))->e_value_size = 0x10000000; },
		 true, true, -EIO},
	};
	for (auto &c : cases) {
		Space sp(true, 1024);
		ASSERT_EQ(sp.set(1, "name", "value", 5), 0);
		c.damage(sp);
		ext_xattr_search s = sp.search();
		EXPECT_EQ(ext_xattr_header_ok((ext3_xattr_header *)sp.bytes.data()), c.header) << c.what;
		EXPECT_EQ(ext_xattr_entries_ok(s.first, s.end), c.entries) << c.what;
		EXPECT_EQ(ext_xattr_space_ok(&s), c.entries && c.fits == 0) << c.what;
		if (c.entries) {
			ASSERT_EQ(ext_xattr_find_entry(&s, 1, "x", 1, true), -ENODATA) << c.what;
			EXPECT_EQ(ext_xattr_fits(&s, 1, "x", 1), c.fits) << c.what;
			std::vector<char> before = sp.bytes;
			EXPECT_EQ(sp.set(1, "x", "x", 1), c.fits) << c.what;
			if (c.fits) {
				EXPECT_EQ(sp.bytes, before) << c.what;
			}
		}
	}

	// Equal sets compare equal whatever order they were written in.
	Space a(true, 1024), b(true, 1024);
	ASSERT_EQ(a.set(1, "one", "1", 1) | a.set(4, "two", "22", 2), 0);
	ASSERT_EQ(b.set(4, "two", "22", 2) | b.set(1, "one", "1", 1), 0);
	auto *ha = (ext3_xattr_header *)a.bytes.data(), *hb = (ext3_xattr_header *)b.bytes.data();
	for (auto *h : {ha, hb})
		for (auto *e = (ext3_xattr_entry *)(h + 1); !IS_LAST_ENTRY(e); e = EXT3_XATTR_NEXT(e))
			ext_xattr_rehash(h, e);
	EXPECT_EQ(ha->h_hash, hb->h_hash);
	EXPECT_NE(ha->h_hash, 0u);
	EXPECT_EQ(ext_xattr_cmp(ha, hb, 1024), 0);
	ASSERT_EQ(b.set(1, "one", "9", 1), 0);
	EXPECT_EQ(ext_xattr_cmp(ha, hb, 1024), 1);
	((ext3_xattr_entry *)(hb + 1))->e_value_block = 5;
	EXPECT_EQ(ext_xattr_cmp(ha, hb, 1024), -EIO);

	char list[32];
	EXPECT_EQ(ext_xattr_list_name("user.", 5, list, sizeof(list), "colour", 6), 12u);
	EXPECT_STREQ(list, "user.colour");
	EXPECT_EQ(ext_xattr_list_name("user.", 5, list, 4, "colour", 6), 12u);
}
