#pragma once
// The host tests' stand-ins for the driver's record and run readers.
#include "fs/ntfs/ntfs.h"

using ntfs_host_reader = int (*)(ntfs_volume *vol, unsigned long mft_no, u8 *rec);
using ntfs_host_runs_reader = int (*)(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst);
extern ntfs_host_reader ntfs_host_read_record;
extern ntfs_host_runs_reader ntfs_host_read_runs;
#include <vector>
// The bitmap ntfs_map_bitmap_page serves (null: every map fails), the
// first page index whose map fails (-1: none) and a count of write-backs.
extern std::vector<u8> *ntfs_host_bitmap;
extern long ntfs_host_bitmap_fail_from;
extern int ntfs_host_bitmap_writes;
// Writes of records and runs go to these when a test installs them;
// without them every write fails with -EIO.
using ntfs_host_record_writer = int (*)(ntfs_volume *vol, unsigned long mft_no, const u8 *rec);
using ntfs_host_runs_writer = int (*)(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len,
				      const u8 *src);
extern ntfs_host_record_writer ntfs_host_write_record;
extern ntfs_host_runs_writer ntfs_host_write_runs;
// With no bitmap installed but a runs reader, bitmap pages are read and
// written through the bitmap's runlist like the driver does.
