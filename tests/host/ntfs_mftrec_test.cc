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
#include "vorix/slab.h"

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
// Allocation number kmalloc_fail_at (counted from 1) fails; 0: none.
int kmalloc_calls, kmalloc_fail_at;
void *__kmalloc(size_t size, gfp_t flags)
{
	if (++kmalloc_calls == kmalloc_fail_at)
		return nullptr;
	return (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
}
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

// An attribute inode's key: its name is copied unless it is the shared
// "$I30"; when the copy cannot be made the inode is destroyed with
// nothing its teardown would free, least of all the caller's name.
TEST(NtfsInodeKey, NameCopiedSharedOrLeftForTeardown)
{
	static ntfschar q[] = {'$', 'Q'};
	static const struct {
		const char *what;
		ntfschar *name;
		u32 len;
		bool fail;
	} cases[] = {
		{"shared $I30", (ntfschar *)ntfs_I30, 4, false},
		{"own name", q, 2, false},
		{"own name, no memory", q, 2, true},
	};
	for (auto &c : cases) {
		auto *bi = (ntfs_big_inode *)calloc(1, sizeof(ntfs_big_inode));
		ntfs_inode_key na = {24, AT_INDEX_ALLOCATION, c.name, c.len};
		kmalloc_calls = 0;
		kmalloc_fail_at = c.fail ? 1 : 0;
		int err = ntfs_init_locked_inode(&bi->vfs_inode, &na);
		kmalloc_fail_at = 0;
		ntfs_inode *ni = &bi->ni;
		EXPECT_EQ(err, c.fail ? -ENOMEM : 0) << c.what;
		// What the teardown frees.
		bool freed = ni->name_len && ni->name != ntfs_I30;
		if (c.fail) {
			EXPECT_FALSE(freed && ni->name == c.name) << c.what;
		} else {
			EXPECT_EQ(bi->vfs_inode.i_ino, 24u) << c.what;
			EXPECT_TRUE(NInoTest(ni, NI_Attr) && NInoTest(ni, NI_MstProtected)) << c.what;
			EXPECT_EQ(ni->name_len, c.len) << c.what;
			EXPECT_EQ(freed, c.name != ntfs_I30) << c.what;
			EXPECT_EQ(memcmp(ni->name, c.name, c.len * sizeof(ntfschar)), 0) << c.what;
			EXPECT_EQ(ni->name[c.len], 0) << c.what;
			EXPECT_EQ(ntfs_test_inode(&bi->vfs_inode, &na), 1) << c.what;
			if (freed)
				kfree(ni->name);
		}
		free(bi);
	}
}
