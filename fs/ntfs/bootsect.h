#pragma once
// Recognising and parsing the boot sector.
#include "fs/ntfs/ntfs.h"

__BEGIN_C
// True when the sector is an NTFS boot sector; warnings for a bad checksum
// or end marker unless silent, which do not reject it.
bool is_boot_sector_ntfs(const super_block *sb, const NTFS_BOOT_SECTOR *b, bool silent);
// Fills the volume's geometry; false (with the reason logged) for a volume
// this driver cannot handle.
bool parse_ntfs_boot_sector(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b);
__END_C
