// Fresh MFT records: the empty layout a record gets before it is first
// handed out.
#include "fs/ntfs/ntfs.h"
#include "vorix/errno.h"
#include "vorix/string.h"

extern "C" {

int ntfs_mft_record_layout(const ntfs_volume *vol, const s64 mft_no, MFT_RECORD *m)
{
	if (mft_no >= (1LL << 32)) {
		ntfs_error(vol->sb, "Mft record number 0x%llx exceeds maximum of 2^32.", (long long)mft_no);
		return -ERANGE;
	}
	memset(m, 0, vol->mft_record_size);
	m->magic = magic_FILE;
	// Records of volumes before 3.1 end their header where the record
	// number would start.
	if (vol->major_ver < 3 || (vol->major_ver == 3 && !vol->minor_ver)) {
		m->usa_ofs = MFT_RECORD_OLD_SIZE;
	} else {
		m->usa_ofs = sizeof(MFT_RECORD);
		m->mft_record_number = (u32)mft_no;
	}
	if (vol->mft_record_size >= NTFS_BLOCK_SIZE) {
		m->usa_count = (vol->mft_record_size >> NTFS_BLOCK_SIZE_BITS) + 1;
	} else {
		m->usa_count = 1;
		ntfs_warning(vol->sb, "Sector size is bigger than mft record size.  Setting usa_count to 1.  If "
				      "chkdsk reports this as corruption, please report it to the maintainers of this "
				      "driver.");
	}
	*(u16 *)((u8 *)m + m->usa_ofs) = 1;
	m->lsn = 0;
	m->sequence_number = 1;
	m->link_count = 0;
	m->attrs_offset = (m->usa_ofs + (m->usa_count << 1) + 7) & ~7;
	m->flags = 0;
	m->bytes_in_use = m->attrs_offset + 8;
	m->bytes_allocated = vol->mft_record_size;
	m->base_mft_record = 0;
	m->next_attr_instance = 0;
	u32 *end = (u32 *)((u8 *)m + m->attrs_offset);
	end[0] = AT_END;
	end[1] = 0;
	return 0;
}

} // extern "C"
