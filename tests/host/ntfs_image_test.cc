// Volumes the host's mkntfs and ntfscp wrote, read through the driver's
// own routines: the boot sector, $MFT's runlist, fix-ups of every record
// and index block read, the attribute search, mapping pairs, the root
// directory's index in collation order, and every file's data (resident,
// non-resident, sparse and compressed) against the file that was copied
// in. Then the same volumes damaged: the routines refuse, never crash.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/bootsect.h"
#include "tests/host/ntfs_host_env.h"
#include "fs/ntfs/compress.h"
#include "fs/ntfs/logfile.h"
#include "vorix/slab.h"
#include "vorix/err.h"
#include "vorix/errno.h"

namespace {

std::string fixtures() { return VORIX_NTFS_FIXTURES; }

// A file that cannot be opened gives an empty vector, not an error. For an image, mount then
// refuses it because it is shorter than a boot sector.
std::vector<u8> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::u16string from_utf8(const std::string &s)
{
	std::u16string out;
	for (size_t i = 0; i < s.size();) {
		u32 c = (u8)s[i];
		int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
		// Strips the length marker from the lead byte, leaving 5, 4 or 3 payload bits for
		// sequences of 2, 3 or 4 bytes. For C3 A9, 0xc3 & 0x1f is 3, and 3 << 6 | 0x29 gives 0xe9.
		if (n > 1)
			c &= 0x3f >> (n - 1);
		for (int k = 1; k < n; k++)
			c = (c << 6) | ((u8)s[i + k] & 0x3f);
		i += n;
		out.push_back((char16_t)c);
	}
	return out;
}

// One tab-separated manifest line, in the order image, name, size, source file, kind. The size is
// the length the file must have on the volume; the test brings the source's bytes to it before
// comparing.
struct manifest_entry {
	std::string image, name, src, kind;
	size_t size;
};

std::vector<manifest_entry> manifest(const std::string &image)
{
	std::vector<manifest_entry> v;
	std::ifstream f(fixtures() + "/manifest.txt");
	std::string line;
	while (std::getline(f, line)) {
		std::stringstream ss(line);
		manifest_entry e;
		std::string size;
		std::getline(ss, e.image, '\t');
		std::getline(ss, e.name, '\t');
		std::getline(ss, size, '\t');
		std::getline(ss, e.src, '\t');
		std::getline(ss, e.kind, '\t');
		// stoul throws when the field is not a number, so a malformed or blank line fails the test
		// instead of being skipped.
		e.size = std::stoul(size);
		if (e.image == image)
			v.push_back(e);
	}
	return v;
}

// A volume image read through the driver's routines.
struct volume {
	std::vector<u8> disk;
	ntfs_volume vol{};
	// Null until mount has decoded it. record needs it, so no record can be read by number before
	// that point.
	runlist_element *mft_rl = nullptr;
	// Owned here and released with free; vol.upcase points at the same memory and must not be used
	// after this object is gone.
	ntfschar *upcase = nullptr;
	std::string why;	// the first failure, for the assertion messages

	~volume()
	{
		ntfs_free(mft_rl);
		free(upcase);
	}

	// Returns false so that callers can write "return fail(...)". The first reason is kept as
	// failures travel outward: when record fails inside read_data, mount's later "upcase" does not
	// replace the more exact message.
	bool fail(const std::string &w)
	{
		if (why.empty())
			why = w;
		return false;
	}

	bool read_clusters(LCN lcn, s64 count, u8 *dst)
	{
		u64 off = (u64)lcn << vol.cluster_size_bits, len = (u64)count << vol.cluster_size_bits;
		// The offsets are unsigned, so a negative LCN would turn into a huge one; it is refused by
		// its sign before anything is copied.
		if (lcn < 0 || off + len > disk.size())
			return fail("cluster read past the image");
		memcpy(dst, disk.data() + off, len);
		return true;
	}

	// The bytes [0, size) of a non-resident attribute through its runlist;
	// holes read as zeros.
	bool read_runs(const runlist_element *rl, u64 size, std::vector<u8> &out)
	{
		// Whole clusters are read and the tail is cut off at the end. With 4096-byte clusters,
		// 5000 bytes take 2 clusters: the buffer is 8192 bytes long until the final resize to
		// 5000.
		u64 clusters = (size + vol.cluster_size - 1) >> vol.cluster_size_bits;
		out.assign(clusters << vol.cluster_size_bits, 0);
		for (VCN vcn = 0; vcn < (VCN)clusters; vcn++) {
			LCN lcn = ntfs_rl_vcn_to_lcn(rl, vcn);
			// LCN_HOLE is itself one of the negative codes, so it must be tested before the
			// general check below, which treats the others as errors. The buffer is already zero,
			// so a hole needs no copy.
			if (lcn == LCN_HOLE)
				continue;
			if (lcn < 0)
				return fail("unmapped vcn " + std::to_string(vcn));
			if (!read_clusters(lcn, 1, out.data() + (vcn << vol.cluster_size_bits)))
				return false;
		}
		out.resize(size);
		return true;
	}

	// The steps depend on each other: the boot sector gives the cluster and record sizes, record 0
	// is then read straight from mft_lcn because record needs the runlist it holds, and with that
	// runlist $UpCase can be read like any other file.
	bool mount()
	{
		auto *b = (NTFS_BOOT_SECTOR *)disk.data();
		// The size test comes first, so a truncated image is refused before the sector is looked
		// at.
		if (disk.size() < 512 || !is_boot_sector_ntfs(nullptr, b, false))
			return fail("boot sector");
		if (!parse_ntfs_boot_sector(&vol, b))
			return fail("boot sector parse");
		vol.major_ver = 3;
		vol.minor_ver = 1;
		// $MFT's own record, where its runlist starts.
		std::vector<u8> rec(vol.mft_record_size);
		u64 off = (u64)vol.mft_lcn << vol.cluster_size_bits;
		if (off + rec.size() > disk.size())
			return fail("mft past the image");
		// The fix-up changes the record in place, so it works on a copy and the image keeps its
		// on-disk form.
		memcpy(rec.data(), disk.data() + off, rec.size());
		if (post_read_mst_fixup((NTFS_RECORD *)rec.data(), rec.size()))
			return fail("mft record 0 fix-up");
		ATTR_RECORD *a = find(rec, AT_DATA, nullptr, 0);
		if (!a || !a->non_resident)
			return fail("mft $DATA");
		mft_rl = ntfs_mapping_pairs_decompress(&vol, a, nullptr);
		if (IS_ERR(mft_rl)) {
			// The destructor frees this pointer, so an error value must not stay in it.
			mft_rl = nullptr;
			return fail("mft runlist");
		}
		std::vector<u8> uc;
		if (!read_data(FILE_UpCase, nullptr, 0, uc))
			return fail("upcase");
		upcase = (ntfschar *)malloc(uc.size());
		memcpy(upcase, uc.data(), uc.size());
		vol.upcase = upcase;
		// The length counts 16-bit units, not bytes: a table of 131072 bytes has 65536 entries.
		vol.upcase_len = uc.size() / 2;
		return true;
	}

	bool record(unsigned long no, std::vector<u8> &rec)
	{
		rec.assign(vol.mft_record_size, 0);
		u64 pos = (u64)no * vol.mft_record_size;
		// With 1024-byte records and 4096-byte clusters, record 5 starts at byte 5120: VCN 1,
		// offset 1024 within the cluster.
		VCN vcn = pos >> vol.cluster_size_bits;
		u32 in = pos & vol.cluster_size_mask;
		// Records smaller than a cluster sit inside one; larger ones span
		// consecutive VCNs that may lie apart on disk.
		for (u32 done = 0; done < vol.mft_record_size;) {
			LCN lcn = ntfs_rl_vcn_to_lcn(mft_rl, vcn);
			// Holes are negative too, so a sparse place in $MFT is an error here rather than a
			// record of zeros.
			if (lcn < 0)
				return fail("mft vcn unmapped");
			// Limited both by what the record still needs and by what is left of the cluster. A
			// 4096-byte record on 512-byte clusters takes eight rounds, each with its own lookup.
			u32 n = std::min(vol.mft_record_size - done, vol.cluster_size - in);
			u64 off = ((u64)lcn << vol.cluster_size_bits) + in;
			if (off + n > disk.size())
				return fail("mft record past the image");
			memcpy(rec.data() + done, disk.data() + off, n);
			done += n;
			vcn++;
			in = 0;
		}
		if (post_read_mst_fixup((NTFS_RECORD *)rec.data(), rec.size()))
			return fail("record fix-up");
		if (((MFT_RECORD *)rec.data())->magic != magic_FILE)
			return fail("record magic");
		return true;
	}

	// Looks in this one record and returns a pointer into rec, which must therefore outlive the
	// result and not be resized meanwhile. An attribute that fails the driver's check gives null
	// just like an absent one, so callers report both the same way.
	ATTR_RECORD *find(std::vector<u8> &rec, ATTR_TYPE type, const ntfschar *name, u32 name_len)
	{
		ntfs_inode ni{};
		ni.vol = &vol;
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec.data());
		if (ntfs_attr_find(type, name, name_len, CASE_SENSITIVE, nullptr, 0, &ctx))
			return nullptr;
		if (ntfs_attr_record_check(&vol, ctx.mrec, ctx.attr))
			return nullptr;
		return ctx.attr;
	}

	// A whole attribute value, decompressing compression blocks.
	bool read_attr(ATTR_RECORD *a, std::vector<u8> &out)
	{
		// A resident value lies in the record itself, so its bytes are copied directly and no
		// runlist exists.
		if (!a->non_resident) {
			u8 *v = (u8 *)a + a->data.resident.value_offset;
			out.assign(v, v + a->data.resident.value_length);
			return true;
		}
		runlist_element *rl = ntfs_mapping_pairs_decompress(&vol, a, nullptr);
		if (IS_ERR(rl))
			return fail("runlist of the attribute");
		u64 size = a->data.non_resident.data_size;
		bool ok;
		// Sparse attributes without compression need no case of their own, since read_runs turns
		// holes into zeros.
		if (a->flags & ATTR_IS_COMPRESSED)
			ok = read_compressed(rl, a, out);
		else
			ok = read_runs(rl, size, out);
		// Freed before the result is tested, so both outcomes release the runlist.
		ntfs_free(rl);
		if (!ok)
			return false;
		// Bytes past the initialized size read as zeros whatever the clusters hold. With a data
		// size of 10000 and 6000 initialized, bytes 6000 to 9999 are cleared.
		u64 init = a->data.non_resident.initialized_size;
		if (init < out.size())
			memset(out.data() + init, 0, out.size() - init);
		return true;
	}

	bool read_compressed(runlist_element *rl, ATTR_RECORD *a, std::vector<u8> &out)
	{
		// The unit is stored as a power of two of clusters; 4 means the 16 clusters used below.
		if (a->data.non_resident.compression_unit != 4)
			return fail("compression unit");
		u32 cb_clusters = 16, cb_size = cb_clusters << vol.cluster_size_bits;
		u64 size = a->data.non_resident.data_size;
		// With 4096-byte clusters a block is 65536 bytes, so 100000 bytes of data take 2 blocks.
		// The output holds 131072 bytes until it is cut to size.
		u64 cbs = (size + cb_size - 1) / cb_size;
		out.assign(cbs * cb_size, 0);
		std::vector<u8> cb(cb_size);
		for (u64 i = 0; i < cbs; i++) {
			// Counts the clusters allocated at the front of the block, up to the first hole. None
			// means the block is all zeros, all 16 mean it is stored uncompressed, and any number
			// between means compressed data.
			u32 real = 0;
			for (; real < cb_clusters; real++) {
				LCN lcn = ntfs_rl_vcn_to_lcn(rl, i * cb_clusters + real);
				if (lcn == LCN_HOLE)
					break;
				if (lcn < 0)
					return fail("compressed vcn unmapped");
				if (!read_clusters(lcn, 1, cb.data() + (real << vol.cluster_size_bits)))
					return false;
			}
			u8 *dst = out.data() + i * cb_size;
			if (!real)
				continue;
			if (real == cb_clusters) {
				memcpy(dst, cb.data(), cb_size);
				continue;
			}
			u32 used = real << vol.cluster_size_bits;
			// A zero chunk header ends LZNT1 data. The buffer is reused from block to block, so
			// without this mark the decompressor could run on into bytes left from an earlier
			// block. With 5 real clusters of 4096 bytes it goes at offset 20480.
			if (cb_size - used >= 2)
				cb[used] = cb[used + 1] = 0;
			int n = ntfs_lznt1_decompress(dst, cb_size, cb.data(), cb_size);
			if (n < 0)
				return fail("decompression of block " + std::to_string(i));
		}
		out.resize(size);
		return true;
	}

	bool read_data(unsigned long no, const ntfschar *name, u32 name_len, std::vector<u8> &out)
	{
		std::vector<u8> rec;
		if (!record(no, rec))
			return false;
		ATTR_RECORD *a = find(rec, AT_DATA, name, name_len);
		if (!a)
			return fail("no $DATA in record " + std::to_string(no));
		return read_attr(a, out);
	}

	// ref keeps both the record number and the sequence number, which the test checks separately.
	// type is the name's namespace, used to leave out DOS names.
	struct dirent {
		std::u16string name;
		MFT_REF ref;
		u8 type;
	};

	// The entries of one index node in order, descending into sub-nodes.
	bool walk_node(u8 *entries, u8 *end, const runlist_element *ia_rl, u32 block_size, u32 vcn_bits,
		       std::vector<dirent> &out, int depth)
	{
		// A damaged sub-node pointer can lead back to a block higher up; the limit ends such a
		// loop. The root is depth 0.
		if (depth > 8)
			return fail("index too deep");
		for (u8 *p = entries;;) {
			auto *ie = (INDEX_ENTRY *)p;
			// The fixed header must fit before the length in it may be read. The minimum length
			// also ensures progress: a zero length would keep the loop on the same entry.
			if (p + sizeof(INDEX_ENTRY) > end || p + ie->length > end || ie->length < sizeof(INDEX_ENTRY))
				return fail("index entry out of bounds");
			// The sub-node holds the names that sort before this entry, so it is walked first and
			// out ends up in collation order. The end entry can have a sub-node as well, which is
			// why the end flag is tested after this.
			if (ie->flags & INDEX_ENTRY_NODE) {
				VCN sub = *ntfs_ie_subnode_vcn(ie);
				std::vector<u8> blk;
				if (!index_block(ia_rl, sub, block_size, vcn_bits, blk))
					return false;
				auto *ib = (INDEX_BLOCK *)blk.data();
				// Entry offsets count from the index header, which starts 0x18 bytes into the
				// block, not from the block's start.
				u8 *base = blk.data() + 0x18;
				if (!walk_node(base + ib->index.entries_offset, base + ib->index.index_length, ia_rl,
					       block_size, vcn_bits, out, depth + 1))
					return false;
			}
			if (ie->flags & INDEX_ENTRY_END)
				return true;
			auto *fn = (FILE_NAME_ATTR *)(p + sizeof(INDEX_ENTRY));
			// The key is 0x42 fixed bytes followed by the name at 2 bytes a character, so an
			// 8-character name needs 82 bytes. Checking this keeps the copy below inside the key.
			if (0x42 + fn->file_name_length * 2u > ie->key_length)
				return fail("index key too short");
			out.push_back({std::u16string((char16_t *)(p + sizeof(INDEX_ENTRY) + 0x42), fn->file_name_length),
				       ie->data.indexed_file, fn->file_name_type});
			p += ie->length;
		}
	}

	bool index_block(const runlist_element *rl, VCN vcn, u32 block_size, u32 vcn_bits, std::vector<u8> &blk)
	{
		blk.assign(block_size, 0);
		// vcn_bits is the unit in which the index numbers its blocks, which need not be the
		// cluster. With 8192-byte clusters and 4096-byte blocks the unit is 512 bytes: VCN 8 is
		// byte 4096, in the middle of cluster 0.
		u64 byte = (u64)vcn << vcn_bits;
		// A block smaller than a cluster is done in one round; a larger one is collected cluster
		// by cluster, since its clusters may lie apart.
		for (u32 done = 0; done < block_size; done += vol.cluster_size) {
			LCN lcn = ntfs_rl_vcn_to_lcn(rl, (byte + done) >> vol.cluster_size_bits);
			if (lcn < 0)
				return fail("index vcn unmapped");
			u32 n = std::min(vol.cluster_size, block_size - done);
			u64 off = ((u64)lcn << vol.cluster_size_bits) + ((byte + done) & vol.cluster_size_mask);
			if (off + n > disk.size())
				return fail("index block past the image");
			memcpy(blk.data() + done, disk.data() + off, n);
		}
		if (post_read_mst_fixup((NTFS_RECORD *)blk.data(), block_size))
			return fail("index block fix-up");
		auto *ib = (INDEX_BLOCK *)blk.data();
		// The block stores its own VCN, so a valid block read from the wrong place is caught too.
		if (ib->magic != magic_INDX || ib->index_block_vcn != vcn)
			return fail("index block header");
		// walk_node takes index_length as the end of its entries. These two tests keep that end
		// inside the buffer.
		if (0x18 + ib->index.allocated_size > block_size || ib->index.index_length > ib->index.allocated_size)
			return fail("index block sizes");
		return true;
	}

	bool list_dir(unsigned long no, std::vector<dirent> &out)
	{
		static const ntfschar i30[] = {'$', 'I', '3', '0'};
		std::vector<u8> rec;
		if (!record(no, rec))
			return false;
		ATTR_RECORD *ir = find(rec, AT_INDEX_ROOT, i30, 4);
		if (!ir || ir->non_resident)
			return fail("index root");
		auto *root = (INDEX_ROOT *)((u8 *)ir + ir->data.resident.value_offset);
		if (root->type != AT_FILE_NAME || root->collation_rule != COLLATION_FILE_NAME)
			return fail("index root kind");
		u32 bs = root->index_block_size;
		// Blocks at least as large as a cluster are numbered in clusters, smaller ones in 512-byte
		// units.
		u32 vcn_bits = bs >= vol.cluster_size ? vol.cluster_size_bits : 9;
		runlist_element *ia_rl = nullptr;
		std::vector<u8> rec2 = rec;
		// A small directory keeps its entries in the root inside the record; only a large one has
		// blocks that need the allocation's runlist.
		if (root->index.flags & LARGE_INDEX) {
			ATTR_RECORD *ia = find(rec2, AT_INDEX_ALLOCATION, i30, 4);
			if (!ia || !ia->non_resident)
				return fail("index allocation");
			ia_rl = ntfs_mapping_pairs_decompress(&vol, ia, nullptr);
			if (IS_ERR(ia_rl))
				return fail("index allocation runlist");
		}
		// As in the blocks, offsets in the root count from its index header and not from the start
		// of the attribute value.
		u8 *base = (u8 *)&root->index;
		bool ok = walk_node(base + root->index.entries_offset, base + root->index.index_length, ia_rl, bs,
				    vcn_bits, out, 0);
		ntfs_free(ia_rl);
		return ok;
	}
};

class NtfsImage : public ::testing::TestWithParam<const char *> {};

} // namespace

// Takes each image from its boot sector to its file contents. The directory listing supplies the
// references through which the manifest's files are then read, so a fault in the index shows up
// before any data is compared.
TEST_P(NtfsImage, DirectoryAndFilesReadBack)
{
	volume v;
	v.disk = slurp(fixtures() + "/" + GetParam());
	ASSERT_TRUE(v.mount()) << v.why;
	// The volume's own table agrees with the built-in one on the letters.
	ntfschar *def = generate_default_upcase();
	for (ntfschar c : std::initializer_list<ntfschar>{'a', 'z', 0xe9, 0xff, 0x101, 0x3b1, 0x430})
		EXPECT_EQ(v.upcase[c], def[c]) << std::hex << c;
	ntfs_free(def);

	std::vector<volume::dirent> ents;
	ASSERT_TRUE(v.list_dir(FILE_root, ents)) << v.why;
	// The host's tools sorted the index; the driver's collation must see
	// the same order, or lookups would miss names.
	for (size_t i = 1; i < ents.size(); i++) {
		auto &a = ents[i - 1].name, &b = ents[i].name;
		int c = ntfs_collate_names((const ntfschar *)a.data(), a.size(), (const ntfschar *)b.data(), b.size(),
					   1, IGNORE_CASE, v.upcase, v.vol.upcase_len);
		// Names that differ in case alone compare equal in the first pass; the case-sensitive pass
		// then decides their order.
		if (!c)
			c = ntfs_collate_names((const ntfschar *)a.data(), a.size(), (const ntfschar *)b.data(),
					       b.size(), 1, CASE_SENSITIVE, v.upcase, v.vol.upcase_len);
		EXPECT_LE(c, 0) << i;
	}
	std::map<std::u16string, MFT_REF> by_name;
	// A file can have a separate DOS name entry besides its long name. The manifest is matched
	// against the other names, so DOS entries are left out.
	for (auto &e : ents)
		if (e.type != FILE_NAME_DOS)
			by_name[e.name] = e.ref;
	for (const char *sys : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".", "$Bitmap", "$Boot",
				"$BadClus", "$Secure", "$UpCase", "$Extend"})
		EXPECT_TRUE(by_name.count(from_utf8(sys))) << sys;

	auto files = manifest(GetParam());
	ASSERT_FALSE(files.empty());
	size_t dirents = 0;
	for (auto &f : files) {
		auto it = by_name.find(from_utf8(f.name));
		ASSERT_NE(it, by_name.end()) << f.name;
		dirents++;
		std::vector<u8> want = slurp(fixtures() + "/src/" + f.src);
		// Brings the source to the manifest's size, filling with zeros where it is shorter.
		want.resize(f.size, 0);
		std::vector<u8> rec;
		ASSERT_TRUE(v.record(MREF(it->second), rec)) << f.name << ": " << v.why;
		// The reference in the directory carries the sequence number the record had when the entry
		// was made; a difference would mean a stale entry.
		EXPECT_EQ(((MFT_RECORD *)rec.data())->sequence_number, MSEQNO(it->second)) << f.name;
		ATTR_RECORD *a = v.find(rec, AT_DATA, nullptr, 0);
		ASSERT_NE(a, nullptr) << f.name;
		// Makes sure the image really stores the file this way, since otherwise the matching read
		// path would go untested.
		if (f.kind == "compressed") {
			EXPECT_TRUE(a->flags & ATTR_IS_COMPRESSED) << f.name;
		}
		if (f.kind == "sparse") {
			EXPECT_TRUE(a->flags & ATTR_IS_SPARSE) << f.name;
		}
		std::vector<u8> got;
		ASSERT_TRUE(v.read_attr(a, got)) << f.name << ": " << v.why;
		// Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
		// contents.
		EXPECT_TRUE(got == want) << f.name << " (" << got.size() << " of " << want.size() << " bytes)";
		// Re-encoding the runlist gives back the same mapping pairs.
		if (a->non_resident) {
			runlist_element *rl = ntfs_mapping_pairs_decompress(&v.vol, a, nullptr);
			ASSERT_FALSE(IS_ERR(rl));
			// The size is computed first because the build writes into a buffer of exactly that
			// length. The -1 runs the range to the end of the runlist.
			int size = ntfs_get_size_for_mapping_pairs(&v.vol, rl, 0, -1);
			std::vector<s8> pairs(size);
			ASSERT_EQ(ntfs_mapping_pairs_build(&v.vol, pairs.data(), size, rl, 0, -1, nullptr), 0);
			EXPECT_EQ(memcmp(pairs.data(), (u8 *)a + a->data.non_resident.mapping_pairs_offset, size), 0)
				<< f.name;
			ntfs_free(rl);
		}
	}
	EXPECT_EQ(dirents, files.size());
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsImage, ::testing::Values("plain.img", "small.img", "comp.img"));

TEST(NtfsImageDamage, RefusedNotCrashed)
{
	std::vector<u8> clean = slurp(fixtures() + "/plain.img");
	ASSERT_FALSE(clean.empty());
	volume good;
	// This undamaged mount supplies the offsets at which the cases below change their copies.
	good.disk = clean;
	ASSERT_TRUE(good.mount()) << good.why;
	u64 mft_off = (u64)good.vol.mft_lcn << good.vol.cluster_size_bits;
	u32 rs = good.vol.mft_record_size;

	struct {
		const char *what;
		std::function<void(std::vector<u8> &)> damage;
		const char *why;
	} cases[] = {
		{"boot sector OEM", [](std::vector<u8> &d) { d[3] = 'X'; }, "boot sector"},
		{"boot sector record size", [](std::vector<u8> &d) { d[0x40] = 0x03; }, "boot sector"},
		{"mft lcn past the end", [](std::vector<u8> &d) { *(s64 *)(d.data() + 0x30) = 1LL << 30; },
		 "boot sector parse"},
		{"torn mft record 0", [&](std::vector<u8> &d) { d[mft_off + 510] ^= 0xff; }, "mft record 0 fix-up"},
		{"attribute length past the record",
		 [&](std::vector<u8> &d) {
			 u8 *r = d.data() + mft_off;
			 u16 ao = *(u16 *)(r + 0x14);
			 *(u32 *)(r + ao + 4) = 0x2000;
		 },
		 "mft $DATA"},
		{"mft runlist past the volume",
		 [&](std::vector<u8> &d) {
			 // Point the first run far beyond the end: rewrite the pairs
			 // in place with a 4-byte LCN.
			 u8 *r = d.data() + mft_off;
			 u8 *a = r + *(u16 *)(r + 0x14);
			 // Steps from attribute to attribute by the length in each header. This relies on the
			 // image being undamaged, as every case starts from a fresh copy.
			 while (*(u32 *)a != AT_DATA)
				 a += *(u32 *)(a + 4);
			 u8 *mp = a + *(u16 *)(a + 0x20);
			 // The first byte of a mapping pair holds two counts: the low half says how many bytes
			 // the run length takes, the high half how many the LCN takes. A header of 0x31
			 // becomes 0x41, which leaves the length bytes alone and widens the LCN to 4 bytes.
			 u8 lb = mp[0] & 0xf;
			 mp[0] = (u8)(0x40 | lb);
			 memcpy(mp + 1 + lb, "\x00\x00\x00\x40", 4);
			 // A zero header ends the list, so what is left of the old pairs is not decoded.
			 mp[1 + lb + 4] = 0;
		 },
		 "mft runlist"},
	};
	for (auto &c : cases) {
		volume v;
		v.disk = clean;
		c.damage(v.disk);
		EXPECT_FALSE(v.mount()) << c.what;
		// Comparing the reason shows that the intended check refused the volume and not some other
		// one.
		EXPECT_EQ(v.why, c.why) << c.what;
	}
	(void)rs;
}

// The searches read extent records through the volume the test loaded.
volume *alist_vol;

// Serves the driver's record reads through the global volume, because a plain function pointer can
// carry no state. Failures become -EIO, and the reason stays in that volume.
int alist_record(ntfs_volume *, unsigned long no, u8 *rec)
{
	std::vector<u8> r;
	if (!alist_vol->record(no, r))
		return -EIO;
	memcpy(rec, r.data(), r.size());
	return 0;
}

int alist_runs(ntfs_volume *, const runlist_element *rl, u64 off, u32 len, u8 *dst)
{
	std::vector<u8> out;
	// Reads from the attribute's start up to the end of the wanted range and then copies the tail,
	// so holes and unmapped clusters are treated as in read_runs.
	if (!alist_vol->read_runs(rl, off + len, out))
		return -EIO;
	memcpy(dst, out.data() + off, len);
	return 0;
}

// Opens the file with an attribute list and searches it with the driver's lookup. ni, the global
// volume pointer and the list pointer all point into this object, so it must not move, and the
// object opened last is the one the readers serve.
struct alist_file {
	volume v;
	std::vector<u8> rec, al;
	ntfs_inode ni{};

	bool open()
	{
		v.disk = slurp(fixtures() + "/alist.img");
		if (!v.mount())
			return false;
		alist_vol = &v;
		// Installed before the list is loaded, since the driver's record and run reads fail with
		// -EIO while no reader is set.
		ntfs_host_read_record = alist_record;
		ntfs_host_read_runs = alist_runs;
		std::vector<volume::dirent> root;
		if (!v.list_dir(FILE_root, root))
			return false;
		unsigned long no = 0;
		for (auto &e : root)
			if (e.name == u"many.bin")
				no = MREF(e.ref);
		// Record 0 is $MFT itself, so 0 can stand for "not found".
		if (!no || !v.record(no, rec))
			return v.fail("many.bin");
		ATTR_RECORD *a = v.find(rec, AT_ATTRIBUTE_LIST, nullptr, 0);
		if (!a)
			return v.fail("no attribute list");
		ni.vol = &v.vol;
		ni.mft_no = no;
		ni.seq_no = ((MFT_RECORD *)rec.data())->sequence_number;
		// The driver's own loader, as a base inode reads it.
		if (read_attr_list(&ni, (MFT_RECORD *)rec.data(), a, &ntfs_inode_al_msgs))
			return v.fail("read_attr_list");
		// Searched from the test's copy, which the cases damage.
		al.assign(ni.attr_list, ni.attr_list + ni.attr_list_size);
		ntfs_free(ni.attr_list);
		ni.attr_list = al.data();
		return true;
	}

	~alist_file()
	{
		// ext_rec is released here, but not attr_list, which by now points into the vector. The
		// readers are cleared so that later reads do not reach a volume that is gone.
		free(ni.ext_rec);
		ntfs_host_read_record = nullptr;
		ntfs_host_read_runs = nullptr;
	}

	int lookup(ATTR_TYPE type, const std::u16string &name, ntfs_attr_search_ctx &ctx)
	{
		// The context is set up afresh for every lookup, so each search starts at the beginning
		// and not after the previous match.
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec.data());
		return ntfs_attr_lookup(type, name.empty() ? nullptr : (const ntfschar *)name.data(), name.size(),
					CASE_SENSITIVE, 0, nullptr, 0, &ctx);
	}
};

TEST(NtfsAttrList, StreamsInExtentRecordsReadBack)
{
	alist_file f;
	ASSERT_TRUE(f.open()) << f.v.why;
	std::vector<u8> want = slurp(fixtures() + "/alist-stream.bin");
	ASSERT_EQ(want.size(), 200u);
	int in_extents = 0;
	for (int i = 1; i <= 12; i++) {
		std::u16string name = u"s" + from_utf8(std::to_string(i));
		ntfs_attr_search_ctx ctx;
		ASSERT_EQ(f.lookup(AT_DATA, name, ctx), 0) << i;
		std::vector<u8> got;
		ASSERT_TRUE(f.v.read_attr(ctx.attr, got)) << f.v.why;
		EXPECT_EQ(got, want) << "stream s" << i;
		// A record other than the base means that the stream was found through the list in an
		// extent record. At least one must be, or the test would not cover that path.
		in_extents += (u8 *)ctx.mrec != f.rec.data();
	}
	EXPECT_GT(in_extents, 0);
	ntfs_attr_search_ctx ctx;
	ASSERT_EQ(f.lookup(AT_FILE_NAME, u"", ctx), 0);
	auto *fn = (FILE_NAME_ATTR *)((u8 *)ctx.attr + ctx.attr->data.resident.value_offset);
	EXPECT_EQ(std::u16string((char16_t *)((u8 *)fn + 0x42), fn->file_name_length), u"many.bin");
	// Absent attributes are not found, and the context is back in the
	// base record.
	EXPECT_EQ(f.lookup(AT_DATA, u"nothere", ctx), -ENOENT);
	EXPECT_EQ((u8 *)ctx.mrec, f.rec.data());
}

TEST(NtfsAttrList, BadEntriesAreErrors)
{
	alist_file clean;
	ASSERT_TRUE(clean.open()) << clean.v.why;
	// The first entry that points out of the base record.
	size_t ext = 0;
	for (size_t off = 0; off < clean.al.size();) {
		auto *e = (ATTR_LIST_ENTRY *)(clean.al.data() + off);
		if (MREF(e->mft_reference) != clean.ni.mft_no) {
			ext = off;
			break;
		}
		off += e->length;
	}
	// The entry must also not be the first one, because some cases damage the first entry and
	// others this one.
	ASSERT_NE(ext, 0u);
	struct {
		const char *what;
		std::function<void(ATTR_LIST_ENTRY *first, ATTR_LIST_ENTRY *e, alist_file &f)> damage;
	} cases[] = {
		{"stale sequence number",
		 [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &) {
			 // The record exists, but its sequence number no longer matches, as when a record has
			 // been freed and used again.
			 e->mft_reference = MK_MREF(MREF(e->mft_reference), MSEQNO(e->mft_reference) + 1);
		 }},
		{"record of another inode",
		 [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &) { e->mft_reference = MK_MREF(FILE_root, 5); }},
		{"base record with a stale sequence number",
		 [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &f) {
			 e->mft_reference = MK_MREF(f.ni.mft_no, f.ni.seq_no + 1);
		 }},
		{"record past the mft",
		 [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &) { e->mft_reference = MK_MREF(1 << 30, 1); }},
		{"instance not in the record", [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &) { e->instance = 0x7777; }},
		{"entry length past the list", [](ATTR_LIST_ENTRY *first, ATTR_LIST_ENTRY *, alist_file &) { first->length = 0x7ff8; }},
		{"zero entry length", [](ATTR_LIST_ENTRY *first, ATTR_LIST_ENTRY *, alist_file &) { first->length = 0; }},
		{"name past the entry", [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &) { e->name_length = 200; }},
		// The extent record's first attribute reaches to its last 4
		// bytes, where no header fits: nothing is read past the record.
		{"record header past the extent record",
		 [](ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *e, alist_file &f) {
			 // No attribute has to match this instance, so the search moves past the first
			 // attribute to where the next header would be. In a 1024-byte record the changed
			 // length puts that at byte 1020.
			 e->instance = 0x7777;
			 volume &v = f.v;
			 // The damage goes into the image itself, because the lookup reads the extent record
			 // from there after this has run.
			 u64 pos = MREF(e->mft_reference) * v.vol.mft_record_size;
			 LCN lcn = ntfs_rl_vcn_to_lcn(v.mft_rl, pos >> v.vol.cluster_size_bits);
			 ASSERT_GE(lcn, 0);
			 u8 *rec = v.disk.data() + ((u64)lcn << v.vol.cluster_size_bits) + (pos & v.vol.cluster_size_mask);
			 u16 ao = ((MFT_RECORD *)rec)->attrs_offset;
			 ((ATTR_RECORD *)(rec + ao))->length = v.vol.mft_record_size - 4 - ao;
		 }},
	};
	for (auto &c : cases) {
		alist_file f;
		ASSERT_TRUE(f.open()) << f.v.why;
		auto *e = (ATTR_LIST_ENTRY *)(f.al.data() + ext);
		// Type and name are taken before the damage, which may change the very fields they come
		// from.
		ATTR_TYPE type = e->type;
		std::u16string name((char16_t *)((u8 *)e + e->name_offset), e->name_length);
		c.damage((ATTR_LIST_ENTRY *)f.al.data(), e, f);
		ntfs_attr_search_ctx ctx;
		// Damage has to give -EIO and not -ENOENT, or a corrupt list would look like a missing
		// attribute. The context must be back in the base record as well.
		EXPECT_EQ(f.lookup(type, name, ctx), -EIO) << c.what;
		EXPECT_EQ((u8 *)ctx.mrec, f.rec.data()) << c.what;
	}
}

// A list that ends 4 bytes into an entry: the entry before it is found
// (a lowest VCN does not move the search onto the stub), anything after
// it is corruption; no length is read from past the list (a sanitizer
// build sees such a read).
TEST(NtfsAttrList, ListEndingInsideAnEntryHeader)
{
	alist_file f;
	ASSERT_TRUE(f.open()) << f.v.why;
	size_t off = 0, last = 0;
	// Skips the entries that point to the base record, so the one kept has its attribute in an
	// extent record.
	while (off < f.al.size() && MREF(((ATTR_LIST_ENTRY *)(f.al.data() + off))->mft_reference) == f.ni.mft_no)
		off += ((ATTR_LIST_ENTRY *)(f.al.data() + off))->length;
	ASSERT_LT(off, f.al.size());
	last = off;
	auto *e = (ATTR_LIST_ENTRY *)(f.al.data() + last);
	ASSERT_LT(last + e->length + 4, f.al.size());
	ATTR_TYPE type = e->type;
	std::u16string name((char16_t *)((u8 *)e + e->name_offset), e->name_length);
	f.al.resize(last + e->length + 4);
	// Trims the allocation to the shortened list, so that a sanitizer can notice a read past its
	// end. The data may move, hence the pointer is set again below.
	f.al.shrink_to_fit();
	f.ni.attr_list = f.al.data();
	f.ni.attr_list_size = f.al.size();
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, &f.ni, (MFT_RECORD *)f.rec.data());
	EXPECT_EQ(ntfs_attr_lookup(type, name.empty() ? nullptr : (const ntfschar *)name.data(), name.size(),
				   CASE_SENSITIVE, 1, nullptr, 0, &ctx),
		  0);
	// A type just below AT_END sorts after the entries in the list, so the search goes on until it
	// meets the stub.
	EXPECT_EQ(f.lookup(AT_END - 1, u"", ctx), -EIO);
}

// A journal of two protected restart pages at 0 and 4096 with one client
// in use, then unwritten pages.
static std::vector<u8> journal(size_t size, bool clean)
{
	std::vector<u8> log(size, 0xff);
	for (u32 pos : {0u, 4096u}) {
		u8 *p = log.data() + pos;
		memset(p, 0, 4096);
		auto *rp = (RESTART_PAGE_HEADER *)p;
		rp->magic = magic_RSTR;
		// The update sequence array holds one number plus one entry for each of the eight 512-byte
		// sectors in 4096 bytes. Its 9 entries of 2 bytes from offset 30 end at 48, where the
		// restart area begins.
		rp->usa_ofs = 30;
		rp->usa_count = 9;
		rp->system_page_size = rp->log_page_size = 4096;
		rp->restart_area_offset = 48;
		rp->minor_ver = rp->major_ver = 1;
		auto *ra = (RESTART_AREA *)(p + 48);
		ra->current_lsn = 1000;
		ra->log_clients = 1;
		ra->client_free_list = 0xffff;
		ra->client_in_use_list = 0;
		ra->flags = clean ? RESTART_VOLUME_IS_CLEAN : 0;
		// The size without the two restart pages.
		ra->file_size = size - 8192;
		int bits = 0;
		for (u64 v = ra->file_size; v; v >>= 1)
			bits++;
		// Follows from the bits the file size needs: a 256 KiB journal leaves 253952 bytes, which
		// take 18 bits, so the value is 49.
		ra->seq_number_bits = 67 - bits;
		ra->client_array_offset = 64;
		// The client array starts at 64 and holds a single 160-byte record.
		ra->restart_area_length = 64 + 160;
		ra->log_record_header_length = 0x30;
		ra->log_page_data_offset = 0x40;
		auto *cr = (LOG_CLIENT_RECORD *)(p + 48 + 64);
		cr->prev_client = cr->next_client = 0xffff;
		// Has to come last: it moves the final two bytes of each sector into the array, so later
		// changes there would break the protection.
		EXPECT_EQ(pre_write_mst_fixup((NTFS_RECORD *)p, 4096), 0);
	}
	return log;
}

// The journal mkntfs wrote is empty; journals with restart pages are
// consistent and clean, or open, and damaged copies fall back to the
// other one.
TEST(NtfsLogFile, RestartPages)
{
	volume v;
	v.disk = slurp(fixtures() + "/plain.img");
	ASSERT_TRUE(v.mount()) << v.why;
	std::vector<u8> mk;
	ASSERT_TRUE(v.read_data(FILE_LogFile, nullptr, 0, mk)) << v.why;

	// Takes the journal by value, so one buffer can be changed step by step and checked again. An
	// lsn of -1 means that no restart page was returned, and clean stays false whenever the check
	// itself fails.
	auto check = [&](std::vector<u8> data, bool *clean, s64 *lsn) {
		ntfs_volume vol = v.vol;
		vol.flags = 0;
		RESTART_PAGE_HEADER *rp = nullptr;
		bool ok = ntfs_check_logfile_data(&vol, data.data(), data.size(), &rp);
		*clean = ok && ntfs_is_logfile_clean(&vol, rp);
		*lsn = -1;
		if (rp)
			*lsn = ((RESTART_AREA *)((u8 *)rp + rp->restart_area_offset))->current_lsn;
		kfree(rp);
		return ok;
	};
	// The restart area sits inside the first block, which the fix-up
	// does not touch.
	auto area = [](std::vector<u8> &d, u32 pos) { return (RESTART_AREA *)(d.data() + pos + 48); };
	bool clean;
	s64 lsn;
	EXPECT_TRUE(check(mk, &clean, &lsn));
	EXPECT_TRUE(clean);
	EXPECT_EQ(lsn, -1);

	EXPECT_TRUE(check(journal(256 << 10, true), &clean, &lsn));
	EXPECT_TRUE(clean);
	EXPECT_EQ(lsn, 1000);
	EXPECT_TRUE(check(journal(256 << 10, false), &clean, &lsn));
	EXPECT_FALSE(clean);
	// No client in the log: clean whatever the flag says.
	auto closed = journal(256 << 10, false);
	// Both copies are changed, so the result does not depend on which one the driver picks.
	area(closed, 0)->client_in_use_list = area(closed, 4096)->client_in_use_list = 0xffff;
	area(closed, 0)->client_free_list = area(closed, 4096)->client_free_list = 0;
	EXPECT_TRUE(check(closed, &clean, &lsn));
	EXPECT_TRUE(clean);

	// The newer of the two copies wins.
	auto two = journal(256 << 10, true);
	area(two, 0)->current_lsn = 100;
	area(two, 4096)->current_lsn = 200;
	EXPECT_TRUE(check(two, &clean, &lsn));
	EXPECT_EQ(lsn, 200);
	// Now the first copy is the newer one, which shows that the LSN decides and not the position.
	area(two, 0)->current_lsn = 300;
	EXPECT_TRUE(check(two, &clean, &lsn));
	EXPECT_EQ(lsn, 300);

	// The first copy's array count is wrong: the second is used.
	auto bad1 = journal(256 << 10, true);
	// The first copy still has 1000, so a result of 77 can come from the second copy alone,
	// although its LSN is lower.
	area(bad1, 4096)->current_lsn = 77;
	((RESTART_PAGE_HEADER *)bad1.data())->usa_count = 2;
	EXPECT_TRUE(check(bad1, &clean, &lsn));
	EXPECT_EQ(lsn, 77);
	// Both copies bad: no restart page in a journal that is not empty.
	((RESTART_PAGE_HEADER *)(bad1.data() + 4096))->major_ver = 2;
	EXPECT_FALSE(check(bad1, &clean, &lsn));
	// A client list that loops.
	auto loop = journal(256 << 10, true);
	for (u32 pos : {0u, 4096u})
		((LOG_CLIENT_RECORD *)(loop.data() + pos + 48 + 64))->next_client = 0;
	EXPECT_FALSE(check(loop, &clean, &lsn));
	// Two clients, one of them on both lists: more records than clients.
	auto both = journal(256 << 10, true);
	// The free list runs from client 0 to client 1, while the in-use list starts at client 1. That
	// makes three steps for two clients.
	for (u32 pos : {0u, 4096u}) {
		auto *ra = area(both, pos);
		ra->log_clients = 2;
		// Room for two client records of 160 bytes after the 64 bytes before the array.
		ra->restart_area_length = 64 + 320;
		ra->client_free_list = 0;
		ra->client_in_use_list = 1;
		auto *cr = (LOG_CLIENT_RECORD *)(both.data() + pos + 48 + 64);
		cr[0].prev_client = 0xffff;
		cr[0].next_client = 1;
		cr[1].prev_client = cr[1].next_client = 0xffff;
	}
	EXPECT_FALSE(check(both, &clean, &lsn));
	// 48 log pages after the two restart pages are needed.
	EXPECT_FALSE(check(journal(196608, true), &clean, &lsn));
	// 204800 bytes are 50 pages, exactly 2 restart pages and 48 log pages. The 196608 bytes
	// refused above are 48 pages, which leave 46 for the log.
	EXPECT_TRUE(check(journal(204800, true), &clean, &lsn));
}
