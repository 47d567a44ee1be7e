// The directory hashes against e2fsprogs's, and the index's checks,
// search, insertion and leaf split over directories e2fsck indexed.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fs/ext3/dx.h"

// A file that cannot be opened fails the test without stopping it, and the caller gets an empty
// vector.
static std::vector<char> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// Turns a UUID in text form into the four words the hash takes as its seed. Two hex digits make
// one byte and dashes are skipped, so the text must hold at least 32 digits for the 16 bytes
// copied below. The words take the host's byte order: bytes 01 02 03 04 become 0x04030201 on a
// little-endian host.
static std::vector<u32> seed_words(const std::string &uuid)
{
	std::vector<u8> bytes;
	for (size_t i = 0; i < uuid.size();)
		if (uuid[i] == '-')
			i++;
		else {
			bytes.push_back(std::stoul(uuid.substr(i, 2), nullptr, 16));
			i += 2;
		}
	std::vector<u32> words(4);
	memcpy(words.data(), bytes.data(), 16);
	return words;
}

TEST(Ext3DirHash, MatchesDebugfs)
{
	std::ifstream f(VORIX_EXT3_DX_FIXTURES "/hashes.txt");
	ASSERT_TRUE(f.good());
	int version, lines = 0;
	std::string seed, hex, hash, minor;
	// The loop ends quietly at the first line that does not parse, which is why the lines are
	// counted and checked at the end.
	while (f >> version >> seed >> hex >> hash >> minor) {
		std::string name;
		for (size_t i = 0; i < hex.size(); i += 2)
			name.push_back((char)std::stoul(hex.substr(i, 2), nullptr, 16));
		// Declared outside the branch below because h.seed points into it until the hash has been
		// taken.
		std::vector<u32> words;
		// The minor hash starts as 0xdeadbeef so that a version which leaves it unwritten shows up
		// against the expected value.
		dx_hash_info h = {0, 0xdeadbeef, version, nullptr};
		if (seed != "-") {
			words = seed_words(seed);
			h.seed = words.data();
		}
		ASSERT_EQ(ext3fs_dirhash(name.data(), name.size(), &h), 0);
		EXPECT_EQ(h.hash, std::stoul(hash, nullptr, 16)) << version << " " << seed << " " << hex;
		EXPECT_EQ(h.minor_hash, std::stoul(minor, nullptr, 16)) << version << " " << seed << " " << hex;
		lines++;
	}
	// 216 lines in the fixture; a missing or cut-off file would otherwise pass with few or no
	// comparisons.
	EXPECT_EQ(lines, 6 * 2 * 18);
}

TEST(Ext3DirHash, SignednessAndBadVersion)
{
	// Bytes below 0x80 hash alike signed and unsigned; above, they differ.
	for (int v = 0; v < 3; v++) {
		// Versions 0 to 2 take name bytes as signed, and adding 3 gives the unsigned form of the
		// same hash.
		dx_hash_info s = {0, 0, v, nullptr}, u = {0, 0, v + 3, nullptr};
		ext3fs_dirhash("plain", 5, &s);
		ext3fs_dirhash("plain", 5, &u);
		EXPECT_EQ(s.hash, u.hash) << v;
		// Three bytes: the escape ends at 't', which is no hex digit. The bytes of 0xe9 are
		// negative as signed chars, which is what drives the two forms apart.
		ext3fs_dirhash("\xe9t\xe9", 3, &s);
		ext3fs_dirhash("\xe9t\xe9", 3, &u);
		EXPECT_NE(s.hash, u.hash) << v;
		// Bit 0 of a hash stays clear because the index uses it to mark a collision continued from
		// the leaf before.
		EXPECT_EQ(s.hash & 1, 0u);
	}
	// Version 6 is one past the last unsigned form. The refusal clears the hash but leaves the
	// minor hash as it was, hence the odd starting values.
	dx_hash_info bad = {123, 77, 6, nullptr};
	EXPECT_EQ(ext3fs_dirhash("x", 1, &bad), -1);
	EXPECT_EQ(bad.hash, 0u);
	EXPECT_EQ(bad.minor_hash, 77u);
	// A seed of zeroes is no seed.
	u32 zero[4] = {};
	dx_hash_info a = {0, 0, 1, nullptr}, b = {0, 0, 1, zero};
	ext3fs_dirhash("name", 4, &a);
	ext3fs_dirhash("name", 4, &b);
	EXPECT_EQ(a.hash, b.hash);
	EXPECT_EQ(a.minor_hash, b.minor_hash);
}

// An indexed directory as e2fsck left it, with the hashing of its file
// system.
struct DxDir {
	// The block size decides which fixtures are loaded and how data is cut into blocks. Tests may
	// damage data freely, since it is a copy in memory and each DxDir reads the files anew.
	unsigned bs;
	std::vector<char> data;
	std::vector<std::string> names;
	u32 seed[4];
	int unsigned_offset;

	explicit DxDir(unsigned blocksize) : bs(blocksize)
	{
		std::string base = VORIX_EXT3_DX_FIXTURES "/dx-" + std::to_string(bs);
		data = slurp(base + ".dir");
		ext3_super_block sb;
		std::ifstream img(base + ".img", std::ios::binary);
		// The superblock lies 1024 bytes into the image whatever the block size.
		img.seekg(1024);
		img.read((char *)&sb, sizeof(sb));
		EXPECT_EQ(sb.s_magic, EXT3_SUPER_MAGIC);
		memcpy(seed, sb.s_hash_seed, sizeof(seed));
		// The directory stores a version from 0 to 2; signedness is a flag of the whole file
		// system, so it has to be added on: stored version 1 with the flag set hashes as 4.
		unsigned_offset = (sb.s_flags & EXT2_FLAGS_UNSIGNED_HASH) ? 3 : 0;
		std::ifstream n(VORIX_EXT3_DX_FIXTURES "/names-" + std::to_string(bs) + ".txt");
		for (std::string s; n >> s;)
			names.push_back(s);
	}
	char *block(unsigned n) { return data.data() + (size_t)n * bs; }
	unsigned blocks() const { return data.size() / bs; }
	dx_root *root() { return (dx_root *)block(0); }
	// The result points at this object's seed, so it must not outlive the DxDir. The version is
	// read from the root at each call, and damage done to the root shows here too.
	dx_hash_info hinfo()
	{
		return dx_hash_info{0, 0, root()->info.hash_version + unsigned_offset, seed};
	}

	// Descends as dx_probe does; DX_SOUND and the leaf, or the fault.
	dx_fault probe(u32 hash, unsigned *leaf, std::vector<std::pair<dx_entry *, dx_entry *>> *path = nullptr)
	{
		dx_entry *entries;
		unsigned arg;
		dx_fault f = dx_check_root(block(0), bs, &entries, &arg);
		if (f)
			return f;
		// Level 0 is the root. With indirect_levels 0 its entries name leaves at once; with 1, one
		// index node is checked and searched before the leaf is known.
		for (unsigned level = 0;; level++) {
			dx_entry *at = dx_search(entries, hash);
			// Records the array and the chosen entry at each level, so that a caller can step on
			// to the entry's neighbours.
			if (path)
				path->push_back({entries, at});
			if (level == root()->info.indirect_levels) {
				*leaf = dx_get_block(at);
				return DX_SOUND;
			}
			// Checked before block() is used, which does no bounds check of its own. A number past
			// the directory's end is reported as the same fault as a block that is no index node.
			if (dx_get_block(at) >= blocks())
				return DX_BAD_NODE_LIMIT;
			if ((f = dx_check_node(block(dx_get_block(at)), bs, &entries)))
				return f;
		}
	}

	bool leaf_has(unsigned leaf, const std::string &name)
	{
		// Stopping 8 bytes short of the end keeps the fixed header of a record inside the block.
		// Steps follow rec_len, so the leaf must hold a sound chain; records with inode 0 are free
		// and do not match.
		for (unsigned offs = 0; offs < bs - 8;) {
			auto *de = (ext3_dir_entry *)(block(leaf) + offs);
			if (de->inode && de->name_len == name.size() && !memcmp(de->name, name.data(), name.size()))
				return true;
			offs += ext3_rec_len_from_disk(de->rec_len);
		}
		return false;
	}
};

TEST(Ext3DxIndex, EveryNameFoundThroughTheIndex)
{
	for (unsigned bs : {1024u, 4096u}) {
		DxDir dir(bs);
		// The sizes are chosen with the depth checked next: 3000 names in 1 KiB blocks need an
		// index node between root and leaves, 2000 in 4 KiB blocks do not.
		ASSERT_EQ(dir.names.size(), bs == 1024 ? 3000u : 2000u);
		EXPECT_EQ(dir.root()->info.indirect_levels, bs == 1024 ? 1 : 0) << bs;
		EXPECT_EQ(dir.root()->info.info_length, 8);
		std::set<unsigned> leaves;
		for (auto &name : dir.names) {
			dx_hash_info h = dir.hinfo();
			ASSERT_EQ(ext3fs_dirhash(name.data(), name.size(), &h), 0);
			unsigned leaf;
			std::vector<std::pair<dx_entry *, dx_entry *>> path;
			ASSERT_EQ(dir.probe(h.hash, &leaf, &path), DX_SOUND) << name;
			// A name may sit in the next leaf when a split fell inside a
			// run of its hash (the collision bit).
			bool found = dir.leaf_has(leaf, name);
			auto [entries, at] = path.back();
			// A following entry continues the run when its hash without bit 0 equals the name's:
			// for hash 0x1234 an entry of 0x1235 is followed, one of 0x1236 is not. The walk stays
			// within the last index block of the path.
			while (!found && at + 1 < entries + dx_get_count(entries) &&
			       (dx_get_hash(at + 1) & ~1u) == h.hash) {
				at++;
				found = dir.leaf_has(dx_get_block(at), name);
			}
			EXPECT_TRUE(found) << bs << " " << name;
			leaves.insert(leaf);
		}
		// Guards against a search that sends many names to the same few leaves.
		EXPECT_GT(leaves.size(), 10u) << bs;
	}
}

TEST(Ext3DxIndex, DamageRefused)
{
	// Each row breaks one field of a fresh 1 KiB directory, which has an index node for the node
	// rows to damage. The root's entries start at byte 32, leaving room for (1024 - 32) / 8 = 124,
	// so 125 is one too many. The arg column is compared just for faults found in the root.
	struct {
		const char *what;
		void (*damage)(DxDir &);
		dx_fault want;
		unsigned arg;
	} cases[] = {
		{"hash version 3", [](DxDir &d) { d.root()->info.hash_version = 3; }, DX_BAD_HASH_VERSION, 3},
		{"hash flags bit 0", [](DxDir &d) { d.root()->info.unused_flags = 1; }, DX_BAD_HASH_FLAGS, 1},
		{"three levels", [](DxDir &d) { d.root()->info.indirect_levels = 2; }, DX_BAD_DEPTH, 2},
		{"root limit", [](DxDir &d) { dx_set_limit(d.root()->entries, 125); }, DX_BAD_ROOT_LIMIT, 0},
		{"info length", [](DxDir &d) { d.root()->info.info_length = 12; }, DX_BAD_ROOT_LIMIT, 0},
		{"info of 255 bytes", [](DxDir &d) { d.root()->info.info_length = 255; }, DX_BAD_ROOT_LIMIT, 0},
		{"info misaligned", [](DxDir &d) { d.root()->info.info_length = 10; }, DX_BAD_ROOT_LIMIT, 0},
		{"no count", [](DxDir &d) { dx_set_count(d.root()->entries, 0); }, DX_BAD_COUNT, 0},
		{"count above limit", [](DxDir &d) { dx_set_count(d.root()->entries, 125); }, DX_BAD_COUNT, 0},
		{"node limit",
		 [](DxDir &d) { dx_set_limit(((dx_node *)d.block(dx_get_block(d.root()->entries)))->entries, 1); },
		 DX_BAD_NODE_LIMIT, 0},
		{"node count above limit",
		 [](DxDir &d) { dx_set_count(((dx_node *)d.block(dx_get_block(d.root()->entries)))->entries, 200); },
		 DX_BAD_COUNT, 0},
		{"node loops to the root", [](DxDir &d) { dx_set_block(d.root()->entries, 0); }, DX_BAD_NODE_LIMIT, 0},
		{"node is a leaf", [](DxDir &d) { dx_set_block(d.root()->entries, 1); }, DX_BAD_NODE_LIMIT, 0},
	};
	for (auto &c : cases) {
		DxDir dir(1024);
		c.damage(dir);
		// Preset to 99 so that rows wanting 0 prove the root check wrote it.
		unsigned leaf, arg = 99;
		dx_entry *entries;
		// Called apart from probe(), which keeps the argument of the fault to itself.
		dx_fault root = dx_check_root(dir.block(0), 1024, &entries, &arg);
		if (root) {
			EXPECT_EQ(arg, c.arg) << c.what;
		}
		// Hash 0 leads to the first entry of the root, the one the node rows tamper with.
		EXPECT_EQ(dir.probe(0, &leaf), c.want) << c.what;
	}
}

TEST(Ext3DxIndex, SearchAndInsert)
{
	std::vector<dx_entry> array(8);
	dx_set_limit(array.data(), 8);
	// The count includes entry 0, which has no hash of its own: its hash word holds the limit and
	// the count. Hashes below the first real key land on it, here block 100.
	dx_set_count(array.data(), 1);
	dx_set_block(&array[0], 100);
	struct {
		u32 hash;
		unsigned block;
	} inserts[] = {{0x500, 105}, {0x100, 101}, {0x300, 103}, {0x301, 104}, {0x900, 109}};
	// Inserting right after the entry the search finds keeps the array sorted. With 0x100 and
	// 0x500 present, 0x300 lands on 0x100 and goes in behind it, moving 0x500 up one place.
	for (auto &i : inserts)
		dx_insert_block(array.data(), dx_search(array.data(), i.hash), i.hash, i.block);
	ASSERT_EQ(dx_get_count(array.data()), 6u);
	EXPECT_EQ(dx_get_limit(array.data()), 8u);
	u32 order[] = {0x100, 0x300, 0x301, 0x500, 0x900};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(dx_get_hash(&array[i + 1]), order[i]);
	// The search gives the last entry whose hash is not above the one sought: 0x4ff falls between
	// 0x301 and 0x500 and yields block 104.
	struct {
		u32 hash;
		unsigned block;
	} searches[] = {{0, 100},     {0xff, 100},  {0x100, 101}, {0x2fe, 101},       {0x300, 103},
			{0x302, 104}, {0x4ff, 104}, {0x500, 105}, {0xffffffff, 109}};
	for (auto &s : searches)
		EXPECT_EQ(dx_get_block(dx_search(array.data(), s.hash)), s.block) << std::hex << s.hash;
	// Only 24 bits of the block word name the block.
	array[1].block = cpu_to_le32(0x7f000065);
	EXPECT_EQ(dx_get_block(&array[1]), 0x65u);
}

// An insertion into a full array, or after a place outside its entries,
// would overwrite what follows the array: it stops the kernel instead.
TEST(Ext3DxIndex, InsertOutsideTheArrayStops)
{
	// One entry more than the limit of 3.
	std::vector<dx_entry> array(4);
	dx_set_limit(array.data(), 3);
	dx_set_count(array.data(), 2);
	dx_entry *e = array.data();
	// With a count of 2 the valid places are e and e + 1. A death test runs its statement in a
	// child process, so the array here is unchanged by it.
	EXPECT_DEATH(dx_insert_block(e, e + 2, 0x10, 7), "");
	EXPECT_DEATH(dx_insert_block(e, e - 1, 0x10, 7), "");
	// The last entry in use is still a valid place; this fills the array to its limit, which sets
	// up the final refusal.
	dx_insert_block(e, e + 1, 0x10, 7);
	EXPECT_EQ(dx_get_count(e), 3u);
	EXPECT_EQ(dx_get_block(&e[2]), 7u);
	EXPECT_DEATH(dx_insert_block(e, e, 0x8, 6), "");
}

// The records of a directory block: (name, inode) in block order; fails
// the test when the chain does not cover the block exactly.
static std::vector<std::pair<std::string, u32>> records(const char *block, unsigned bs)
{
	std::vector<std::pair<std::string, u32>> out;
	unsigned offs = 0;
	while (offs < bs) {
		auto *de = (const ext3_dir_entry *)(block + offs);
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		EXPECT_GE(rlen, EXT3_DIR_REC_LEN(de->name_len));
		EXPECT_EQ(rlen % 4, 0u);
		// A length below the smallest record, zero included, would stall or derail the walk.
		// Leaving early makes the coverage check below fail instead.
		if (rlen < 12)
			break;
		// Free records count towards covering the block but are not listed.
		if (de->inode)
			out.push_back({std::string(de->name, de->name_len), de->inode});
		offs += rlen;
	}
	EXPECT_EQ(offs, bs);
	return out;
}

TEST(Ext3DxSplit, LeafSplitsAtTheHashMedian)
{
	for (unsigned bs : {1024u, 4096u}) {
		DxDir dir(bs);
		dx_hash_info h = dir.hinfo();
		// Follows the first entry down: in the 1 KiB directory it names an index node, whose own
		// first entry then names the leaf.
		unsigned leaf = dx_get_block(dx_search(dir.root()->entries, 0)) ;
		if (dir.root()->info.indirect_levels)
			leaf = dx_get_block(((dx_node *)dir.block(leaf))->entries);
		std::vector<char> old(dir.block(leaf), dir.block(leaf) + bs), fresh(bs, 0);
		auto before = records(old.data(), bs);
		ASSERT_GT(before.size(), 4u);

		// The map grows downwards from the end of the new block, so its first entry is at end -
		// count once the count is known.
		dx_map_entry *end = (dx_map_entry *)(fresh.data() + bs);
		int count = dx_make_map(old.data(), bs, &h, end, nullptr);
		ASSERT_EQ(count, (int)before.size());
		dx_map_entry *map = end - count;
		dx_sort_map(map, count);
		for (int i = 1; i < count; i++)
			ASSERT_LE(map[i - 1].hash, map[i].hash);
		unsigned split = dx_split_point(map, count, bs);
		ASSERT_GT(split, 0u);
		ASSERT_LT(split, (unsigned)count);
		u32 hash2 = map[split].hash;
		// Copied out, with hash2, before the records are moved, because the map lives in the very
		// block that receives them.
		std::vector<dx_map_entry> moving(map + split, map + count);
		// Moving comes before packing: the map's offsets describe the old layout, which packing
		// changes.
		dx_move_dirents(old.data(), fresh.data(), moving.data(), moving.size(), bs);
		dx_pack_dirents(old.data(), bs);

		auto low = records(old.data(), bs), high = records(fresh.data(), bs);
		EXPECT_EQ(low.size() + high.size(), before.size());
		EXPECT_EQ(high.size(), (size_t)count - split);
		// Compares names with their inodes as multisets, so a record lost, doubled or given
		// another inode is caught whatever the order.
		std::multiset<std::pair<std::string, u32>> all(low.begin(), low.end()), want(before.begin(), before.end());
		all.insert(high.begin(), high.end());
		EXPECT_EQ(all, want);
		for (auto &[name, ino] : low) {
			dx_hash_info n = h;
			ext3fs_dirhash(name.data(), name.size(), &n);
			// Equality is allowed on both sides, since a run of one hash may straddle the split.
			EXPECT_LE(n.hash, hash2) << name;
		}
		for (auto &[name, ino] : high) {
			dx_hash_info n = h;
			ext3fs_dirhash(name.data(), name.size(), &n);
			EXPECT_GE(n.hash, hash2) << name;
		}
	}
}

TEST(Ext3DxSplit, SortAndSplitPointTable)
{
	// Equal sizes split in the middle; the comb and bubble passes sort
	// any order, duplicates included.
	std::vector<dx_map_entry> map;
	// A fixed seed gives the same order on each run. The hashes are even numbers from 0 to 78, 40
	// values for 97 entries, so duplicates are certain.
	u32 seed = 12345;
	for (int i = 0; i < 97; i++) {
		seed = seed * 1103515245 + 12345;
		map.push_back({(seed >> 8) % 40 * 2, (u16)(i * 12), 12});
	}
	dx_sort_map(map.data(), map.size());
	EXPECT_TRUE(std::is_sorted(map.begin(), map.end(),
				   [](const dx_map_entry &a, const dx_map_entry &b) { return a.hash < b.hash; }));
	// The wanted value is the index of the first entry that moves. A last record of 988 bytes
	// moves alone, giving 3; two records of 12 bytes are far below half a block together, yet one
	// stays, giving 1 and not 0.
	struct {
		std::vector<u16> sizes;
		unsigned bs, want;
	} cases[] = {
		{{256, 256, 256, 256}, 1024, 2},
		{{12, 12, 12, 988}, 1024, 3},
		{{988, 12, 12, 12}, 1024, 1},
		{{512, 512}, 1024, 1},
		{{12, 12}, 1024, 1},
	};
	for (auto &c : cases) {
		std::vector<dx_map_entry> m;
		// Hashes rise as 0, 2, 4, so the list is already in the order the split expects.
		for (u16 s : c.sizes)
			m.push_back({(u32)m.size() * 2, 0, s});
		EXPECT_EQ(dx_split_point(m.data(), m.size(), c.bs), c.want);
	}
	// A block of one hash splits with the collision bit on the new
	// entry; distinct hashes split without it.
	std::vector<dx_map_entry> same(40, dx_map_entry{0x1234, 0, 24});
	unsigned split = dx_split_point(same.data(), same.size(), 1024);
	// The entries on both sides of the split share 0x1234, so the new index entry gets 0x1235 and
	// a lookup knows to go on into the next leaf.
	EXPECT_EQ(dx_split_hash(same.data(), split), 0x1235u);
	// Now the first moving entry differs from the one before it, and its hash is used unchanged.
	same[split].hash = 0x2000;
	EXPECT_EQ(dx_split_hash(same.data(), split), 0x2000u);
}

TEST(Ext3DxSplit, MapRefusesARecordShorterThanItsName)
{
	// The split copies each live record at its name's length: a record
	// claiming a longer name than it holds would be copied from past its
	// end (and past the block), so the map refuses the block.
	const unsigned bs = 1024;
	// A name of 4 needs 8 + 4 = 12 bytes and fits; one of 200 needs 208. The wanted value is the
	// number of live records mapped, or -1 for a refused block.
	struct {
		u8 long_name_len;
		u32 inode;
		int want;
	} cases[] = {
		{4, 12, 3},	/* fits its 12 bytes */
		{200, 12, -1},	/* live, 208 bytes short */
		{200, 0, 2},	/* free: never copied */
	};
	for (auto &c : cases) {
		std::vector<char> block(bs, 0), fresh(bs, 0);
		// Copies the text by its real length, not by name_len, so a record can claim 200 bytes
		// while four are written.
		auto put = [&](unsigned offs, u32 ino, const char *name, u8 name_len, unsigned rec_len) {
			auto *de = (ext3_dir_entry *)(block.data() + offs);
			de->inode = ino;
			de->rec_len = ext3_rec_len_to_disk(rec_len);
			de->name_len = name_len;
			memcpy(de->name, name, strlen(name));
		};
		put(0, 11, "a", 1, 12);
		put(12, c.inode, "bbbb", c.long_name_len, 12);
		// The last record runs to the end of the block, 1000 bytes, so the chain is complete and
		// the middle record is the one thing that varies.
		put(24, 13, "c", 1, bs - 24);
		dx_hash_info h = {0, 0, DX_HASH_TEA, nullptr};
		EXPECT_EQ(dx_make_map(block.data(), bs, &h, (dx_map_entry *)(fresh.data() + bs), nullptr), c.want)
			<< (int)c.long_name_len << " " << c.inode;
	}
}
