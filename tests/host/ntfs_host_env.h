#pragma once
// The host tests' stand-ins for the driver's record and run readers.
#include "fs/ntfs/ntfs.h"

using ntfs_host_reader = int (*)(ntfs_volume *vol, unsigned long mft_no, u8 *rec);
using ntfs_host_runs_reader = int (*)(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst);
extern ntfs_host_reader ntfs_host_read_record;
extern ntfs_host_runs_reader ntfs_host_read_runs;
