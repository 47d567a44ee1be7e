// MFT records handed out and given back: the search of $MFT/$BITMAP as a
// table of bitmaps, then a volume the host's mkntfs wrote on which the
// allocator makes well over a hundred records (growing $MFT's data and
// its bitmap on the way), frees some and hands them out again as
// extents; the host's ntfsinfo and ntfsfix read the result.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/bootsect.h"
#include "fs/ntfs/lcnalloc.h"
#include "tests/host/ntfs_host_env.h"
#include "vorix/err.h"
#include "vorix/errno.h"

namespace {

// One row of the search table. An expected record number and an expected errno share `want`, since
// the search returns both through one signed value.
struct bitmap_case {
	const char *what;
	std::vector<u8> bytes;	// the bitmap's initialised bytes (rest zero)
	size_t size;		// initialised size in bytes
	// Becomes mft_allocated_size after a shift by the record size. The search must respect this
	// limit as well as the bitmap's length.
	s64 alloc_records;	// $MFT's allocation in records
	// Where the search for a base record begins; the row with base_no 35 expects the search to
	// start after the base instead.
	s64 data_pos;
	// -1 asks for a base record; otherwise the number of the base that an extent is wanted for.
	s64 base_no;
	s64 want;		// the record, or a negative errno
};

TEST(NtfsMftBitmap, SearchTable)
{
	// Bits count from the low end of each byte: ff ff ff 07 sets bits 0 to 26, so 27 is the first
	// free. In the skipped-byte row the start is 27 and byte 3 is 0x01; its lowest clear bit, 25,
	// lies before the start, so the whole byte is passed over and 32 is expected although 27 is
	// clear. In the extent row 28 is free too, but the search begins after base 35 and gives 36.
	const bitmap_case cases[] = {
		{"first free after the system files", {0xff, 0xff, 0xff, 0x07}, 8, 64, 0, -1, 27},
		{"search starts at mft_data_pos", {0xff, 0xff, 0xff, 0x07}, 8, 64, 40, -1, 40},
		{"records below 24 are never handed out", {0, 0, 0, 0}, 8, 64, 0, -1, 24},
		{"nothing after the start: the second pass from 24",
		 {0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff}, 8, 64, 40, -1, 31},
		{"first byte skipped when its free bit lies before the start",
		 {0xff, 0xff, 0xff, 0x01, 0x00}, 8, 64, 27, -1, 32},
		{"a skipped first byte is found by the second pass",
		 {0xff, 0xff, 0xff, 0x01, 0xff, 0xff, 0xff, 0xff}, 8, 64, 27, -1, 25},
		{"an extent is looked for after its base", {0xff, 0xff, 0xff, 0x0f, 0x0f}, 8, 64, 0, 35, 36},
		{"start past the end wraps to 24", {0xff, 0xff, 0xff, 0xfe}, 8, 64, 64, -1, 24},
		{"allocation limits the search", {0xff, 0xff, 0xff, 0xff}, 8, 32, 0, -1, -ENOSPC},
		{"initialised size limits the search", {0xff, 0xff, 0xff, 0xff}, 4, 64, 0, -1, -ENOSPC},
		{"a free bit past the allocation is not taken", {0xff, 0xff, 0xff, 0x7f}, 8, 31, 0, -1, -ENOSPC},
		{"full bitmap", std::vector<u8>(8, 0xff), 8, 64, 30, -1, -ENOSPC},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Built at the full initialised size with zeros, so a row lists just its leading bytes and
		// the rest reads as free records.
		std::vector<u8> bits(c.size, 0);
		std::copy(c.bytes.begin(), c.bytes.begin() + std::min(c.bytes.size(), c.size), bits.begin());
		// Kept to compare against the whole bitmap afterwards: success may change one bit, and
		// -ENOSPC none.
		std::vector<u8> before = bits;
		ntfs_volume vol{};
		vol.mft_record_size_bits = 10;
		// With records of 1 << 10 bytes, 64 records make an allocation of 65536 bytes.
		vol.mft_allocated_size = c.alloc_records << 10;
		vol.mftbmp.size = c.size;
		vol.mft_data_pos = c.data_pos;
		ntfs_host_bitmap = &bits;
		ntfs_host_bitmap_fail_from = -1;
		s64 got = ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(&vol, c.base_no);
		// Cleared before the checks, because the hook points at a vector local to this turn of the
		// loop.
		ntfs_host_bitmap = nullptr;
		EXPECT_EQ(got, c.want);
		if (got >= 0)
			before[got >> 3] |= 1 << (got & 7);
		EXPECT_EQ(bits, before) << "only the record's own bit changes";
	}
}

// A free record beyond the first 4096 bytes of the bitmap, then the same search with a read
// failure: the error has to reach the caller and the bitmap must stay as it was.
TEST(NtfsMftBitmap, SecondPageAndReadFailure)
{
	std::vector<u8> bits(8192, 0xff);
	// 0xef leaves bit 4 clear, the one free record in the bitmap: (4096 + 3) * 8 + 4 = 32796.
	bits[4096 + 3] = 0xef;
	ntfs_volume vol{};
	vol.mft_record_size_bits = 10;
	// 65536 records need 8192 bitmap bytes, so the allocation and the bitmap end at the same
	// record and neither cuts the search short.
	vol.mft_allocated_size = 65536LL << 10;
	vol.mftbmp.size = bits.size();
	vol.mft_data_pos = 100;
	ntfs_host_bitmap = &bits;
	ntfs_host_bitmap_fail_from = -1;
	EXPECT_EQ(ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(&vol, -1), (4096 + 3) * 8 + 4);
	EXPECT_EQ(bits[4096 + 3], 0xff);
	// The successful search set the bit; clear it again so that the failing search has the same
	// record to look for.
	bits[4096 + 3] = 0xef;
	ntfs_host_bitmap_fail_from = 1;
	EXPECT_EQ(ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(&vol, -1), -EIO);
	EXPECT_EQ(bits[4096 + 3], 0xef);
	ntfs_host_bitmap_fail_from = -1;
	ntfs_host_bitmap = nullptr;
}

// A whole volume in memory, reached the way the driver reaches its disk.
struct image_volume {
	std::vector<u8> disk;
	ntfs_volume vol{};
	// Compared with record_writes: -1 turns failures off, and setting it to the current count
	// makes the next record write fail. A refused write isn't counted, so failures go on until
	// this is set back to -1.
	int writes_failing_from = -1;	// fail record writes after this many
	int record_writes = 0;
};
// The I/O hooks are plain functions that get an ntfs_volume and no test object, so they find the
// disk bytes through this pointer. SetUp sets it and TearDown clears it.
image_volume *cur;

// Copies one cluster's worth at a time, because neighbouring VCNs may lie far apart on the disk.
// With 4096-byte clusters, offset 5000 and length 5000 become 3192 bytes from VCN 1 and 1808 from
// VCN 2. On -EIO, dst may already hold the earlier pieces.
int img_read_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst)
{
	while (len) {
		u32 in = offset & vol->cluster_size_mask;
		u32 n = std::min(vol->cluster_size - in, len);
		LCN lcn = ntfs_rl_vcn_to_lcn(rl, offset >> vol->cluster_size_bits);
		u64 pos = ((u64)lcn << vol->cluster_size_bits) + in;
		// A negative LCN is a hole or an unmapped VCN, not a place on the disk. The position
		// worked out from it is never used, as this test comes before the copy.
		if (lcn < 0 || pos + n > cur->disk.size())
			return -EIO;
		memcpy(dst, cur->disk.data() + pos, n);
		dst += n;
		offset += n;
		len -= n;
	}
	return 0;
}

// Mirror of img_read_runs, with the same splitting by cluster. It won't fill holes or extend the
// runlist: the clusters must be mapped already, and pieces written before an -EIO stay written.
int img_write_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, const u8 *src)
{
	while (len) {
		u32 in = offset & vol->cluster_size_mask;
		u32 n = std::min(vol->cluster_size - in, len);
		LCN lcn = ntfs_rl_vcn_to_lcn(rl, offset >> vol->cluster_size_bits);
		u64 pos = ((u64)lcn << vol->cluster_size_bits) + in;
		if (lcn < 0 || pos + n > cur->disk.size())
			return -EIO;
		memcpy(cur->disk.data() + pos, src, n);
		src += n;
		offset += n;
		len -= n;
	}
	return 0;
}

int img_read_record(ntfs_volume *vol, unsigned long no, u8 *rec)
{
	// mft_data_size holds $MFT's initialised size, and the whole record must lie inside it. With
	// 1024-byte records and 65536 bytes, record 63 can be read and record 64 gives -ENOENT.
	if (((u64)no + 1) << vol->mft_record_size_bits > (u64)vol->mft_data_size)
		return -ENOENT;
	int err = img_read_runs(vol, vol->mft_rl, (u64)no << vol->mft_record_size_bits, vol->mft_record_size, rec);
	if (err)
		return err;
	// The fixup puts back the sector ends replaced for the disk, so callers get a plain record
	// they can edit. img_write_record applies the protection again.
	if (post_read_mst_fixup((NTFS_RECORD *)rec, vol->mft_record_size) || ((MFT_RECORD *)rec)->magic != magic_FILE)
		return -EIO;
	return 0;
}

// Protected for the disk, written in $MFT and, for the first records, in
// $MFTMirr too.
int img_write_record(ntfs_volume *vol, unsigned long no, const u8 *rec)
{
	// Checked before anything is stored, so an injected failure leaves both $MFT and its mirror
	// untouched.
	if (cur->writes_failing_from >= 0 && cur->record_writes >= cur->writes_failing_from)
		return -EIO;
	cur->record_writes++;
	// The fixup overwrites the last two bytes of each sector, so it works on a copy and the
	// caller's record stays readable after the write.
	std::vector<u8> tmp(rec, rec + vol->mft_record_size);
	if (pre_write_mst_fixup((NTFS_RECORD *)tmp.data(), tmp.size()))
		return -EIO;
	int err = img_write_runs(vol, vol->mft_rl, (u64)no << vol->mft_record_size_bits, tmp.size(), tmp.data());
	if (!err && (int)no < vol->mftmirr_size) {
		// The mirror is addressed straight from mftmirr_lcn as one contiguous stretch; only record
		// numbers below mftmirr_size reach it.
		u64 pos = ((u64)vol->mftmirr_lcn << vol->cluster_size_bits) + ((u64)no << vol->mft_record_size_bits);
		memcpy(cur->disk.data() + pos, tmp.data(), tmp.size());
	}
	return err;
}

// Looks in this one record, with a throwaway inode that carries just the volume. The result points
// into rec, so it is good only until that buffer is filled again; null means no match.
ATTR_RECORD *find_attr(ntfs_volume *vol, u8 *rec, ATTR_TYPE type)
{
	ntfs_inode ni{};
	ni.vol = vol;
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec);
	if (ntfs_attr_find(type, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx))
		return nullptr;
	return ctx.attr;
}

// What a caller does next with a new base record: its first attribute,
// a $STANDARD_INFORMATION, so the host's tools can open it.
void add_standard_information(u8 *rec)
{
	auto *m = (MFT_RECORD *)rec;
	auto *a = (ATTR_RECORD *)(rec + m->attrs_offset);
	// A 24-byte resident header and a 72-byte value, all zero but for the fields set below. This
	// overwrites whatever stands at attrs_offset, so the record must have no attributes yet.
	memset(a, 0, 24 + 72);
	a->type = AT_STANDARD_INFORMATION;
	a->length = 24 + 72;
	a->instance = m->next_attr_instance++;
	a->data.resident.value_length = 72;
	a->data.resident.value_offset = 24;
	// The end marker moves behind the new attribute and takes 8 bytes. With attrs_offset 56,
	// bytes_in_use becomes 56 + 96 + 8 = 160.
	u32 *end = (u32 *)((u8 *)a + a->length);
	end[0] = AT_END;
	end[1] = 0;
	m->bytes_in_use = m->attrs_offset + a->length + 8;
}

// Returns what the command printed and stores pclose's wait status, which is 0 only for a normal
// exit with code 0. The output is read to its end before pclose, so the tool is not cut off while
// still writing.
std::string run(const std::string &cmd, int *status)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	*status = pclose(p);
	return out;
}

// Formats an image with the host's mkntfs, loads it into memory and fills in the volume fields the
// allocator works from. The tests change the memory copy alone; the host tools see those changes
// only after save().
class NtfsMftAlloc : public ::testing::Test {
protected:
	image_volume iv;
	std::string path;

	// The image's size and the formatter's options, then the image.
	virtual std::string format() { return "16M " + path + " && " VORIX_MKNTFS " -F -f -q"; }

	void SetUp() override
	{
		char dir[] = "/tmp/ntfs_mft_testXXXXXX";
		ASSERT_TRUE(mkdtemp(dir));
		path = std::string(dir) + "/v.img";
		int st;
		// format() goes between the size option and the final path, giving "truncate -s 16M v.img
		// && mkntfs -F -f -q v.img" with full paths.
		std::string out = run("truncate -s " + format() + " " + path, &st);
		ASSERT_EQ(st, 0) << out;
		std::ifstream f(path, std::ios::binary);
		iv.disk.assign(std::istreambuf_iterator<char>(f), {});
		cur = &iv;
		ntfs_host_read_runs = img_read_runs;
		ntfs_host_read_record = img_read_record;
		ntfs_host_write_record = img_write_record;
		ntfs_host_write_runs = img_write_runs;
		ntfs_volume &vol = iv.vol;
		ASSERT_TRUE(parse_ntfs_boot_sector(&vol, (NTFS_BOOT_SECTOR *)iv.disk.data()));
		vol.major_ver = 3;
		vol.minor_ver = 1;
		// At least four records, more when a cluster holds more: 4096-byte clusters with 1024-byte
		// records give 4, and 512-byte clusters give 0 from the shift, raised to 4.
		vol.mftmirr_size = std::max<int>(4, vol.cluster_size >> vol.mft_record_size_bits);
		init_rwsem(&vol.lcnbmp_lock);
		init_rwsem(&vol.mftbmp_lock);
		init_rwsem(&vol.mft_rl_lock);
		std::vector<u8> rec(vol.mft_record_size);
		// Record 0 is fetched by its cluster number from the boot sector, since img_read_record
		// needs mft_rl, and mft_rl comes out of this very record.
		memcpy(rec.data(), iv.disk.data() + ((u64)vol.mft_lcn << vol.cluster_size_bits), rec.size());
		ASSERT_EQ(post_read_mst_fixup((NTFS_RECORD *)rec.data(), rec.size()), 0);
		ATTR_RECORD *a = find_attr(&vol, rec.data(), AT_DATA);
		ASSERT_TRUE(a && a->non_resident);
		vol.mft_rl = ntfs_mapping_pairs_decompress(&vol, a, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(vol.mft_rl));
		// The names differ from the attribute's: mft_data_size is the initialised size and
		// mft_size the data size. img_read_record relies on the first.
		vol.mft_data_size = a->data.non_resident.initialized_size;
		vol.mft_size = a->data.non_resident.data_size;
		vol.mft_allocated_size = a->data.non_resident.allocated_size;
		a = find_attr(&vol, rec.data(), AT_BITMAP);
		ASSERT_TRUE(a && a->non_resident);
		vol.mftbmp.rl = ntfs_mapping_pairs_decompress(&vol, a, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(vol.mftbmp.rl));
		vol.mftbmp.size = a->data.non_resident.initialized_size;
		vol.mftbmp_data_size = a->data.non_resident.data_size;
		vol.mftbmp_allocated_size = a->data.non_resident.allocated_size;
		// mft_rl and mft_data_size are set by now, so the normal path works. It refills rec, so
		// everything wanted from $MFT's own record has to be taken before this.
		ASSERT_EQ(img_read_record(&vol, FILE_Bitmap, rec.data()), 0);
		a = find_attr(&vol, rec.data(), AT_DATA);
		ASSERT_TRUE(a && a->non_resident);
		vol.lcnbmp.rl = ntfs_mapping_pairs_decompress(&vol, a, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(vol.lcnbmp.rl));
		vol.lcnbmp.size = a->data.non_resident.initialized_size;
		// Last, after the runlists, sizes and locks of the volume are in place.
		ntfs_setup_allocator(&vol);
	}

	void TearDown() override
	{
		// Frees the runlists the volume holds now, which growth may have made different from those
		// SetUp decoded.
		ntfs_free(iv.vol.mft_rl);
		ntfs_free(iv.vol.mftbmp.rl);
		ntfs_free(iv.vol.lcnbmp.rl);
		ntfs_host_read_runs = nullptr;
		ntfs_host_read_record = nullptr;
		ntfs_host_write_record = nullptr;
		ntfs_host_write_runs = nullptr;
		cur = nullptr;
		unlink(path.c_str());
		// The directory must be empty before rmdir can remove it, so the image is unlinked first.
		rmdir(path.substr(0, path.rfind('/')).c_str());
	}

	// Writes the image in memory over the file. Call it before any host tool runs, or the tool
	// will read the volume as mkntfs left it.
	void save()
	{
		std::ofstream f(path, std::ios::binary | std::ios::trunc);
		f.write((const char *)iv.disk.data(), iv.disk.size());
	}

	// Reads the bit from the disk image through the bitmap's runlist, so it shows what was really
	// written. For n = 27 that is byte 3, bit 3.
	bool bit(const ntfs_bitmap &b, s64 n)
	{
		u8 byte;
		EXPECT_EQ(img_read_runs(&iv.vol, b.rl, n >> 3, 1, &byte), 0);
		return byte >> (n & 7) & 1;
	}

	// ntfsinfo's dump of one record from the saved file; a nonzero exit fails the test but the
	// text is still returned.
	std::string info(unsigned long no)
	{
		int st;
		std::string out = run("ntfsinfo -f -i " + std::to_string(no) + " " + path, &st);
		EXPECT_EQ(st, 0) << out;
		return out;
	}
};

TEST_F(NtfsMftAlloc, GrowsMftAndHostToolsAgree)
{
	ntfs_volume &vol = iv.vol;
	s64 old_alloc = vol.mft_allocated_size;
	s64 first = vol.mft_data_size >> vol.mft_record_size_bits;
	std::vector<u8> rec(vol.mft_record_size);
	auto *m = (MFT_RECORD *)rec.data();
	// The bitmap's clusters past its initialised bytes hold garbage, as
	// on a volume that has been in use: growth must zero what it adds.
	std::vector<u8> junk(vol.mftbmp_allocated_size - vol.mftbmp.size, 0xff);
	// If growth counted these 0xff bytes without zeroing them, their records would look taken and
	// the numbers in the loop below would jump.
	ASSERT_EQ(img_write_runs(&vol, vol.mftbmp.rl, vol.mftbmp.size, junk.size(), junk.data()), 0);
	const int n = 150;
	for (int i = 0; i < n; i++) {
		// Each third record is a directory, starting with the first. So first + 3 is one, which
		// the ntfsinfo check near the end relies on.
		s64 no = ntfs_mft_record_alloc_nolock(&vol, i % 3 == 0, 0, false, m);
		ASSERT_EQ(no, first + i) << "record " << i;
		EXPECT_EQ(m->flags, i % 3 == 0 ? MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY : MFT_RECORD_IN_USE);
		EXPECT_EQ(m->sequence_number, 1);
	}
	s64 last = first + n - 1;
	EXPECT_GE(vol.mft_data_size, (last + 1) << vol.mft_record_size_bits);
	EXPECT_GT(vol.mft_allocated_size, old_alloc);
	EXPECT_GE(vol.mftbmp.size * 8, last + 1) << "the bitmap grew past its first 8 bytes";
	for (s64 r = first; r <= last; r++)
		ASSERT_TRUE(bit(vol.mftbmp, r)) << r;
	EXPECT_FALSE(bit(vol.mftbmp, last + 1));
	// Every cluster $MFT now has is taken in $Bitmap.
	for (const runlist_element *r = vol.mft_rl; r->length; r++)
		for (s64 c = 0; c < r->length; c++)
			ASSERT_TRUE(bit(vol.lcnbmp, r->lcn + c)) << "lcn " << r->lcn + c;

	// A freed record comes back as an extent with its sequence number
	// advanced and its base named.
	s64 victim = first + 10;
	ASSERT_EQ(img_read_record(&vol, victim, rec.data()), 0);
	ASSERT_EQ(ntfs_mft_record_free(&vol, victim, m), 0);
	EXPECT_FALSE(bit(vol.mftbmp, victim));
	ASSERT_EQ(img_read_record(&vol, victim, rec.data()), 0);
	EXPECT_FALSE(m->flags & MFT_RECORD_IN_USE);
	EXPECT_EQ(m->sequence_number, 2);
	// The reference joins the record number with the base's sequence number, still 1 because first
	// + 3 was never freed.
	MFT_REF base = MK_MREF(first + 3, 1);
	// The search for an extent starts after its base, first + 3, and the first clear bit from
	// there is the victim's.
	ASSERT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, base, true, m), victim);
	EXPECT_EQ(m->base_mft_record, base);
	EXPECT_EQ(m->sequence_number, 2);
	EXPECT_EQ(vol.mft_data_pos, last + 1) << "an extent leaves the base search position alone";
	ASSERT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m), last + 1);
	// Only these two are opened with ntfsinfo as base records, so only they get a first attribute.
	for (s64 r : {first + 3, last + 1}) {
		ASSERT_EQ(img_read_record(&vol, r, rec.data()), 0);
		add_standard_information(rec.data());
		ASSERT_EQ(img_write_record(&vol, r, rec.data()), 0);
	}
	save();
	// $MFT's record says what the allocator now believes.
	ASSERT_EQ(img_read_record(&vol, FILE_MFT, rec.data()), 0);
	ATTR_RECORD *a = find_attr(&vol, rec.data(), AT_BITMAP);
	ASSERT_TRUE(a && a->non_resident);
	EXPECT_EQ(a->data.non_resident.initialized_size, vol.mftbmp.size);
	EXPECT_EQ(a->data.non_resident.data_size, vol.mftbmp_data_size);
	EXPECT_GE(a->data.non_resident.data_size, a->data.non_resident.initialized_size);
	a = find_attr(&vol, rec.data(), AT_DATA);
	ASSERT_TRUE(a && a->non_resident);
	EXPECT_EQ(a->data.non_resident.initialized_size, vol.mft_data_size);
	EXPECT_EQ(a->data.non_resident.data_size, vol.mft_size);
	EXPECT_EQ(a->data.non_resident.allocated_size, vol.mft_allocated_size);

	int st;
	std::string out = run("ntfsfix -n " + path, &st);
	EXPECT_EQ(st, 0) << out;
	// The exit status alone isn't relied on; the printed text must not report a failed step
	// either.
	EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
	std::string mft = info(0);
	char want[64];
	// Ending the pattern with "(0x" closes the decimal number, so 65536 can't match the start of
	// 655360.
	snprintf(want, sizeof(want), "Initialized size:\t %lld (0x", (long long)vol.mft_data_size);
	EXPECT_NE(mft.find(want), std::string::npos) << mft;
	snprintf(want, sizeof(want), "Allocated size:\t\t %lld (0x", (long long)vol.mft_allocated_size);
	EXPECT_NE(mft.find(want), std::string::npos) << mft;
	// $DATA's sizes carry the same labels, so the bitmap's are searched for from its own heading
	// onwards.
	size_t bmp = mft.find("Dumping attribute $BITMAP");
	ASSERT_NE(bmp, std::string::npos) << mft;
	snprintf(want, sizeof(want), "Initialized size:\t %lld (0x", (long long)vol.mftbmp.size);
	EXPECT_NE(mft.find(want, bmp), std::string::npos) << mft;
	std::string d = info(first + 3);
	EXPECT_NE(d.find("MFT Record Flags:\t IN_USE DIRECTORY"), std::string::npos) << d;
	std::string f = info(last + 1);
	EXPECT_NE(f.find("MFT Record Flags:\t IN_USE \n"), std::string::npos) << f;
	EXPECT_NE(f.find("MFT Record Seq. Numb.:\t 1 (0x1)"), std::string::npos) << f;
	// The extent, as the disk has it.
	ASSERT_EQ(img_read_record(&vol, victim, rec.data()), 0);
	EXPECT_EQ(m->flags, MFT_RECORD_IN_USE);
	EXPECT_EQ(m->sequence_number, 2);
	EXPECT_EQ(m->base_mft_record, base);
}

// An inode whose runlist was never read maps it from its record when a
// VCN is first translated; past the attribute there is nothing to map.
TEST_F(NtfsMftAlloc, RunlistMappedOnDemand)
{
	ntfs_volume &vol = iv.vol;
	std::vector<u8> rec(vol.mft_record_size);
	// Makes $MFT grow first, so that the runlist to be mapped comes from a record the allocator
	// has rewritten.
	for (int i = 0; i < 40; i++)
		ASSERT_GE(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, (MFT_RECORD *)rec.data()), 24);
	ntfs_inode ni{};
	ni.vol = &vol;
	ni.mft_no = FILE_MFT;
	ni.type = AT_DATA;
	ni.allocated_size = vol.mft_allocated_size;
	init_rwsem(&ni.runlist.lock);
	VCN end = vol.mft_allocated_size >> vol.cluster_size_bits;
	down_read(&ni.runlist.lock);
	// Goes from the last VCN down, so the first translation already needs the end of the
	// attribute. Each answer is compared with the volume's own runlist.
	for (VCN v = end - 1; v >= 0; v--)
		ASSERT_EQ(ntfs_attr_vcn_to_lcn_nolock(&ni, v, false), ntfs_rl_vcn_to_lcn(vol.mft_rl, v)) << v;
	up_read(&ni.runlist.lock);
	ASSERT_TRUE(ni.runlist.rl);
	EXPECT_EQ(ntfs_map_runlist(&ni, 0), 0) << "already mapped: nothing to do";
	// The nolock variant is called with the runlist lock held for writing, while ntfs_map_runlist
	// above and below is called with it released.
	down_write(&ni.runlist.lock);
	EXPECT_EQ(ntfs_map_runlist_nolock(&ni, end + 5, nullptr), -ENOENT);
	up_write(&ni.runlist.lock);
	ni.type = AT_INDEX_ROOT;
	// Dropped so that VCN 0 is unmapped again; otherwise the call could succeed from the old list
	// without looking for the attribute.
	ntfs_free(ni.runlist.rl);
	ni.runlist.rl = nullptr;
	EXPECT_EQ(ntfs_map_runlist(&ni, 0), -EIO) << "no such attribute";
	EXPECT_FALSE(ni.runlist.rl);
}

TEST_F(NtfsMftAlloc, UsedRecordMarkedFreeIsCorruption)
{
	ntfs_volume &vol = iv.vol;
	std::vector<u8> rec(vol.mft_record_size);
	auto *m = (MFT_RECORD *)rec.data();
	s64 no = ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m);
	ASSERT_GE(no, 24);
	// The bitmap forgets the record the disk still has in use.
	ASSERT_EQ(ntfs_bitmap_clear_run(&vol, &vol.mftbmp, no, 1), 0);
	// Points the next search at the record whose bit was just cleared.
	vol.mft_data_pos = no;
	// Start with no flags, so that the error flag seen below comes from this allocation.
	vol.flags = 0;
	EXPECT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m), -EIO);
	EXPECT_TRUE(NVolErrors(&vol));
	EXPECT_TRUE(bit(vol.mftbmp, no)) << "the record is in use: its bit stays set";
}

TEST_F(NtfsMftAlloc, FailedWriteGivesTheBitBack)
{
	ntfs_volume &vol = iv.vol;
	std::vector<u8> rec(vol.mft_record_size);
	auto *m = (MFT_RECORD *)rec.data();
	s64 no = ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m);
	ASSERT_GE(no, 24);
	// Freeing moves the sequence number from 1 to 2, which the checks at the end build on.
	ASSERT_EQ(ntfs_mft_record_free(&vol, no, m), 0);
	vol.mft_data_pos = no;
	iv.writes_failing_from = iv.record_writes;
	EXPECT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m), -EIO);
	EXPECT_FALSE(bit(vol.mftbmp, no));
	// Freeing a record whose write fails leaves it in use.
	iv.writes_failing_from = -1;
	ASSERT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m), no);
	iv.writes_failing_from = iv.record_writes;
	EXPECT_EQ(ntfs_mft_record_free(&vol, no, m), -EIO);
	// The caller's buffer must be back as it was, too: in use and with number 2, not the 3 a
	// successful free would have left.
	EXPECT_TRUE(m->flags & MFT_RECORD_IN_USE);
	EXPECT_EQ(m->sequence_number, 2);
	EXPECT_TRUE(bit(vol.mftbmp, no));
}

// Sequence numbers advance on free, wrap past 0xffff to 1, and 0 stays 0.
TEST_F(NtfsMftAlloc, FreeAdvancesSequenceNumbers)
{
	ntfs_volume &vol = iv.vol;
	std::vector<u8> rec(vol.mft_record_size);
	auto *m = (MFT_RECORD *)rec.data();
	// Pairs of the number before the free and the number expected on disk after it. 0xffff + 1
	// would give 0 in 16 bits, so the wrap goes to 1.
	const std::pair<u16, u16> cases[] = {{1, 2}, {0xfffe, 0xffff}, {0xffff, 1}, {0, 0}};
	for (auto [from, to] : cases) {
		s64 no = ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m);
		ASSERT_GE(no, 24);
		// Set only in the buffer: the free works from the record it is handed and writes it out,
		// as the read that follows shows.
		m->sequence_number = from;
		ASSERT_EQ(ntfs_mft_record_free(&vol, no, m), 0);
		ASSERT_EQ(img_read_record(&vol, no, rec.data()), 0);
		EXPECT_EQ(m->sequence_number, to) << from;
		// Allocated again, the record keeps its advanced number (0 gets a fresh 1).
		vol.mft_data_pos = no;
		ASSERT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m), no);
		EXPECT_EQ(m->sequence_number, to ? to : 1) << from;
	}
}

// Small clusters: one cluster of $MFT/$BITMAP covers 4096 records, and
// the record after them needs a second one. It is the cluster after the
// bitmap's run when that is free, else one the data zone gives.
class NtfsMftBitmapGrowth : public NtfsMftAlloc, public ::testing::WithParamInterface<bool> {
protected:
	std::string format() override { return "64M " + path + " && " VORIX_MKNTFS " -F -f -q -c 512"; }
};

TEST_P(NtfsMftBitmapGrowth, SecondClusterAndHostToolsAgree)
{
	const bool next_taken = GetParam();
	ntfs_volume &vol = iv.vol;
	ASSERT_EQ(vol.cluster_size, 512u);
	ASSERT_EQ(vol.mftbmp_allocated_size, 512);
	// A length of 0 ends a runlist, so entry 1 being the end means that entry 0 is the only run.
	ASSERT_EQ(vol.mftbmp.rl[1].length, 0) << "one run";
	const LCN own = vol.mftbmp.rl[0].lcn, next = own + vol.mftbmp.rl[0].length;
	ASSERT_FALSE(bit(vol.lcnbmp, next));
	// Clusters that held something once: growth must zero what it counts.
	std::vector<u8> junk(vol.cluster_size, 0xff);
	// Dirties both clusters the growth may be given: the one after the run and the one at the
	// start of the data zone.
	for (LCN c : {next, vol.data1_zone_pos})
		memcpy(iv.disk.data() + ((u64)c << vol.cluster_size_bits), junk.data(), junk.size());
	const s64 free_before = vol.free_clusters, mft_alloc = vol.mft_allocated_size;
	if (next_taken) {
		// Marks the neighbour as used although no file owns it, to force the other path. It is
		// cleared again before the host tools count clusters.
		ASSERT_EQ(ntfs_bitmap_set_run(&vol, &vol.lcnbmp, next, 1), 0);
	}
	std::vector<u8> rec(vol.mft_record_size);
	auto *m = (MFT_RECORD *)rec.data();
	const s64 first = vol.mft_data_size >> vol.mft_record_size_bits;
	// 130 records past the first one that the second cluster covers.
	const s64 last = 4096 + 130;
	for (s64 want = first; want <= last; want++) {
		// Records 0 to 4095 fill the 512 bytes of the first cluster, so this is the first
		// allocation that needs another. After the failed try the same number must still be handed
		// out.
		if (want == 4096) {
			// $MFT's record cannot be written: the cluster goes back and
			// nothing has changed.
			s64 free_now = vol.free_clusters;
			iv.writes_failing_from = iv.record_writes;
			EXPECT_EQ(ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m), -EIO);
			iv.writes_failing_from = -1;
			EXPECT_EQ(vol.free_clusters, free_now);
			EXPECT_EQ(vol.mftbmp_allocated_size, 512);
			EXPECT_EQ(vol.mftbmp.rl[0].length, 1);
			EXPECT_FALSE(bit(vol.lcnbmp, next_taken ? vol.data1_zone_pos : next));
			EXPECT_EQ(vol.mftbmp.size, 512);
		}
		s64 no = ntfs_mft_record_alloc_nolock(&vol, false, 0, false, m);
		ASSERT_EQ(no, want);
	}
	EXPECT_FALSE(NVolErrors(&vol));
	EXPECT_EQ(vol.mftbmp_allocated_size, 1024);
	// The initialised size grows in steps of 8 bytes, 64 records each: last + 1 = 4227 records
	// round up to 67 steps, or 536 bytes.
	EXPECT_EQ(vol.mftbmp.size, (last + 1 + 63) / 64 * 8);
	LCN added;
	if (next_taken) {
		ASSERT_EQ(vol.mftbmp.rl[0].length, 1);
		ASSERT_EQ(vol.mftbmp.rl[1].vcn, 1);
		ASSERT_EQ(vol.mftbmp.rl[1].length, 1);
		ASSERT_EQ(vol.mftbmp.rl[2].length, 0);
		added = vol.mftbmp.rl[1].lcn;
		EXPECT_NE(added, next);
		EXPECT_GE(added, vol.mft_zone_end) << "from the data zone";
	} else {
		ASSERT_EQ(vol.mftbmp.rl[0].length, 2) << "the run is lengthened";
		ASSERT_EQ(vol.mftbmp.rl[1].length, 0);
		added = next;
	}
	EXPECT_TRUE(bit(vol.lcnbmp, added));
	for (s64 r = 4090; r <= last; r++)
		ASSERT_TRUE(bit(vol.mftbmp, r)) << r;
	EXPECT_FALSE(bit(vol.mftbmp, last + 1));

	// The host tools walk every record in use: all but three go again.
	const s64 kept[] = {first, 4096, last};
	for (s64 r = first; r <= last; r++) {
		ASSERT_EQ(img_read_record(&vol, r, rec.data()), 0) << r;
		if (r == kept[0] || r == kept[1] || r == kept[2]) {
			add_standard_information(rec.data());
			ASSERT_EQ(img_write_record(&vol, r, rec.data()), 0);
		} else {
			ASSERT_EQ(ntfs_mft_record_free(&vol, r, m), 0) << r;
		}
	}
	// $Bitmap must again match what the files own, or the cluster accounting by ntfsresize would
	// find a used cluster without an owner.
	if (next_taken) {
		ASSERT_EQ(ntfs_bitmap_clear_run(&vol, &vol.lcnbmp, next, 1), 0);
	}
	// What $MFT's data gained, in clusters, plus the one cluster added to its bitmap. Freeing
	// records gives no clusters back.
	EXPECT_EQ(free_before - vol.free_clusters, ((vol.mft_allocated_size - mft_alloc) >> vol.cluster_size_bits) + 1)
		<< "the free count follows every cluster taken";
	save();

	ASSERT_EQ(img_read_record(&vol, FILE_MFT, rec.data()), 0);
	ATTR_RECORD *a = find_attr(&vol, rec.data(), AT_BITMAP);
	ASSERT_TRUE(a && a->non_resident);
	EXPECT_EQ(a->data.non_resident.allocated_size, 1024);
	// VCNs count from 0, so two clusters end at VCN 1.
	EXPECT_EQ(a->data.non_resident.highest_vcn, 1);
	EXPECT_EQ(a->data.non_resident.initialized_size, vol.mftbmp.size);

	int st;
	std::string out = run("ntfsfix -n " + path, &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
	// Cluster accounting: $Bitmap against every attribute's runs.
	out = run("ntfsresize -i -f -P " + path, &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_NE(out.find("Accounting clusters"), std::string::npos) << out;
	EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
	// Asks from the other side: which attribute owns the cluster that was added.
	out = run("ntfscluster -f -c " + std::to_string(added) + " " + path, &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_NE(out.find("Inode 0 /$MFT/$BITMAP"), std::string::npos) << out;
	std::string mft = info(0);
	size_t bmp = mft.find("Dumping attribute $BITMAP");
	ASSERT_NE(bmp, std::string::npos) << mft;
	EXPECT_NE(mft.find("Allocated size:\t\t 1024 (0x400)", bmp), std::string::npos) << mft;
	for (s64 r : {(s64)4096, last}) {
		std::string f = info(r);
		EXPECT_NE(f.find("MFT Record Flags:\t IN_USE \n"), std::string::npos) << f;
	}
}

// The parameter is next_taken; the lambda turns it into the test name's ending, "free" or "taken".
INSTANTIATE_TEST_SUITE_P(NextCluster, NtfsMftBitmapGrowth, ::testing::Values(false, true),
			 [](const auto &p) { return p.param ? "taken" : "free"; });

} // namespace
