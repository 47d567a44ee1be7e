// The boot sector: whether a sector is an NTFS one at all, and the
// volume's geometry from it. Everything here is decided from the 512 bytes
// alone, before any other part of the volume is read.
#include "fs/ntfs/bootsect.h"
#include "vorix/fs.h"

namespace {

// The size a record-size byte encodes, or 0 for an invalid byte.
u32 record_size(s8 c, u32 cluster_size)
{
	// A positive byte counts clusters, a power of two up to 64; a negative one is the negated log2
	// of the size in bytes. With 4096-byte clusters, 2 gives 8192, while -10 gives 1 << 10 = 1024
	// whatever the cluster size.
	if (c > 0) {
		if (c & (c - 1) || c > 64)
			return 0;
		return cluster_size * (u32)c;
	}
	// Zero also ends up here and is refused, being above -9.
	if (c < -31 || c > -9)
		return 0;
	return 1u << -c;
}

// Must accept exactly the bytes for which record_size() gives a nonzero size:
// parse_ntfs_boot_sector() takes the log2 of that size without testing it for 0.
inline bool valid_record_byte(s8 c)
{
	if (c > 0)
		return !(c & (c - 1)) && c <= 64;
	return c >= -31 && c <= -9;
}

// Rounds down; v must not be 0, for which __builtin_clz() is undefined. For 4096 there are 19
// leading zeros, so the result is 12.
inline int log2_of(u32 v)
{
	return 31 - __builtin_clz(v);
}

} // namespace

extern "C" {

// The silent flag only suppresses the warnings; the verdict is the same either way.
bool is_boot_sector_ntfs(const super_block *sb, const NTFS_BOOT_SECTOR *b, bool silent)
{
	// A stored checksum of 0 skips the test, and a mismatch only warns. The sum covers the 32-bit
	// words before the checksum field, wrapping on overflow.
	if (b->checksum && !silent) {
		const u32 *u = (const u32 *)b;
		u32 sum = 0;
		for (; u < &b->checksum; u++)
			sum += *u;
		if (b->checksum != sum)
			ntfs_warning(sb, "Invalid boot sector checksum.");
	}
	if (b->oem_id != NTFS_OEM_ID)
		return false;
	u16 bps = b->bpb.bytes_per_sector;
	if (bps < 0x100 || bps > 0x1000)
		return false;
	u8 spc = b->bpb.sectors_per_cluster;
	// Zero needs its own test, since it would pass the power-of-two one.
	if (!spc || (spc & (spc - 1)))
		return false;
	// Clusters stop at 64 KiB: 4096 * 16 passes, 4096 * 32 does not.
	if ((u32)bps * spc > 0x10000)
		return false;
	if (b->bpb.reserved_sectors || b->bpb.root_entries || b->bpb.sectors || b->bpb.sectors_per_fat ||
	    b->bpb.large_sectors || b->bpb.fats)
		return false;
	if (!valid_record_byte(b->clusters_per_mft_record) || !valid_record_byte(b->clusters_per_index_record))
		return false;
	if (!silent && b->end_of_sector_marker != 0xaa55)
		ntfs_warning(sb, "Invalid end of sector marker.");
	return true;
}

// Expects a sector that is_boot_sector_ntfs() has accepted. Fields are stored as they are
// computed, so vol is left partly filled when this returns false.
bool parse_ntfs_boot_sector(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b)
{
	const super_block *sb = vol->sb;
	unsigned long blocksize = sb ? sb->s_blocksize : NTFS_BLOCK_SIZE;
	vol->sector_size = b->bpb.bytes_per_sector;
	vol->sector_size_bits = (u8)log2_of(vol->sector_size);
	if (vol->sector_size < blocksize) {
		ntfs_error(sb, "Sector size (%i) is smaller than the device block size (%lu).  This is not supported.  Sorry.",
			   vol->sector_size, blocksize);
		return false;
	}
	u8 spc = b->bpb.sectors_per_cluster;
	int spc_bits = log2_of(spc);
	vol->cluster_size = vol->sector_size << spc_bits;
	vol->cluster_size_mask = vol->cluster_size - 1;
	vol->cluster_size_bits = (u8)log2_of(vol->cluster_size);
	if (vol->cluster_size < vol->sector_size) {
		ntfs_error(sb, "Cluster size (%i) is smaller than the sector size (%i).  This is not supported.  Sorry.",
			   vol->cluster_size, vol->sector_size);
		return false;
	}
	vol->mft_record_size = record_size(b->clusters_per_mft_record, vol->cluster_size);
	vol->mft_record_size_mask = vol->mft_record_size - 1;
	vol->mft_record_size_bits = (u8)log2_of(vol->mft_record_size);
	if (vol->mft_record_size > 4096) {
		ntfs_error(sb, "Mft record size (%i) exceeds the PAGE_CACHE_SIZE on your system (%lu).  This is not supported.  Sorry.",
			   vol->mft_record_size, 4096UL);
		return false;
	}
	if (vol->mft_record_size < vol->sector_size) {
		ntfs_error(sb, "Mft record size (%i) is smaller than the sector size (%i).  This is not supported.  Sorry.",
			   vol->mft_record_size, vol->sector_size);
		return false;
	}
	vol->index_record_size = record_size(b->clusters_per_index_record, vol->cluster_size);
	vol->index_record_size_mask = vol->index_record_size - 1;
	vol->index_record_size_bits = (u8)log2_of(vol->index_record_size);
	if (vol->index_record_size < vol->sector_size) {
		ntfs_error(sb, "Index record size (%i) is smaller than the sector size (%i).  This is not supported.  Sorry.",
			   vol->index_record_size, vol->sector_size);
		return false;
	}
	// The shift drops a partial cluster at the end of the volume.
	s64 ll = b->number_of_sectors >> spc_bits;
	// As unsigned, a negative count is huge and is refused here too.
	if ((u64)ll >= 1ULL << 32) {
		ntfs_error(sb, "Cannot handle 64-bit clusters.  Sorry.");
		return false;
	}
	vol->nr_clusters = ll;
	if (b->mft_lcn < 0 || b->mft_lcn >= ll) {
		ntfs_error(sb, "MFT LCN (%lli, 0x%llx) is beyond end of volume.  Weird.", (long long)b->mft_lcn,
			   (unsigned long long)b->mft_lcn);
		return false;
	}
	vol->mft_lcn = b->mft_lcn;
	if (b->mftmirr_lcn < 0 || b->mftmirr_lcn >= ll) {
		ntfs_error(sb, "MFTMirr LCN (%lli, 0x%llx) is beyond end of volume.  Weird.", (long long)b->mftmirr_lcn,
			   (unsigned long long)b->mftmirr_lcn);
		return false;
	}
	vol->mftmirr_lcn = b->mftmirr_lcn;
	// The mirror covers four records or one cluster, whichever is more. With 1024-byte records, a
	// 4096-byte cluster gives 4 and a 65536-byte one gives 64.
	if (vol->cluster_size <= 4 * vol->mft_record_size)
		vol->mftmirr_size = 4;
	else
		vol->mftmirr_size = vol->cluster_size >> vol->mft_record_size_bits;
	vol->serial_no = b->volume_serial_number;
	return true;
}

} // extern "C"
