// Mapping an inode's MFT record into its private copy: the record's lock
// and a use are held while it is mapped, and a read that fails leaves
// neither behind and marks the volume on a medium error.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "fs/ntfs/inode.h"
#include "fs/ntfs/vfs.h"
#include "tests/host/ntfs_host_env.h"
#include "vorix/errno.h"
#include "vorix/fs.h"

// The inode side of the file (extent inodes, base inode lookups) is not
// reached from here: it only has to link.
kmem_cache *ntfs_inode_cache;
extern "C" {
[[noreturn]] static void not_reached() { std::abort(); }
inode *new_inode(super_block *) { not_reached(); }
inode *ilookup5_nowait(super_block *, unsigned long, int (*)(inode *, void *), void *) { not_reached(); }
void __insert_inode_hash(inode *, unsigned long) { not_reached(); }
void iput(inode *) { not_reached(); }
timespec current_fs_time(super_block *) { not_reached(); }
int is_bad_inode(inode *) { not_reached(); }
void __mark_inode_dirty(inode *, int) { not_reached(); }
void __ntfs_init_inode(super_block *, ntfs_inode *) { not_reached(); }
void __ntfs_clear_inode(ntfs_inode *) { not_reached(); }
const file_operations ntfs_file_ops = {};
const file_operations ntfs_dir_ops = {};
const address_space_operations ntfs_aops = {};
const inode_operations ntfs_dir_inode_ops = {};
const inode_operations ntfs_file_inode_ops = {};
}

namespace {

int read_status;

int read_record(ntfs_volume *, unsigned long mft_no, u8 *rec)
{
	if (read_status)
		return read_status;
	std::memset(rec, 0, 1024);
	((MFT_RECORD *)rec)->magic = magic_FILE;
	rec[1023] = (u8)mft_no;
	return 0;
}

} // namespace

TEST(NtfsMapRecord, LockAndUseFollowTheMapping)
{
	static const struct {
		const char *what;
		int read;
		bool volume_errors;
	} cases[] = {
		{"record read", 0, false},
		{"medium error", -EIO, true},
		{"out of memory", -ENOMEM, false},
	};
	ntfs_host_read_record = read_record;
	for (auto &c : cases) {
		super_block sb{};
		ntfs_volume vol{};
		vol.sb = &sb;
		vol.mft_record_size = 1024;
		ntfs_inode ni{};
		ni.vol = &vol;
		ni.mft_no = 42;
		mutex_init(&ni.mrec_lock);
		read_status = c.read;
		MFT_RECORD *m = nullptr;
		int err = ntfs_map_mft_record(&ni, &m);
		EXPECT_EQ(err, c.read) << c.what;
		EXPECT_EQ(NVolErrors(&vol) != 0, c.volume_errors) << c.what;
		if (!err) {
			ASSERT_NE(m, nullptr);
			EXPECT_EQ(((u8 *)m)[1023], 42) << c.what;
			EXPECT_EQ(ni.count, 1) << c.what;
			EXPECT_TRUE(mutex_is_locked(&ni.mrec_lock)) << c.what;
			unmap_mft_record(&ni);
		}
		EXPECT_EQ(ni.count, 0) << c.what;
		EXPECT_FALSE(mutex_is_locked(&ni.mrec_lock)) << c.what;
		EXPECT_EQ(ntfs_mrec_unshared(&ni), nullptr) << c.what;
	}
	ntfs_host_read_record = nullptr;
}
