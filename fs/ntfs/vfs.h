#pragma once
// The driver's side of the VFS: the inode it embeds and the operations it
// provides.
#include "fs/ntfs/attrib.h"
#include "vorix/fs.h"

// The inode the VFS sees, with the driver's part in front of it.
struct ntfs_big_inode {
	ntfs_inode ni;
	struct inode vfs_inode;
};


static inline ntfs_inode *NTFS_I(struct inode *inode)
{
	return &((ntfs_big_inode *)((char *)inode - __builtin_offsetof(ntfs_big_inode, vfs_inode)))->ni;
}

static inline struct inode *VFS_I(ntfs_inode *ni)
{
	return &((ntfs_big_inode *)ni)->vfs_inode;
}

static inline ntfs_volume *NTFS_SB(const super_block *sb) { return (ntfs_volume *)sb->s_fs_info; }

__BEGIN_C
// Reading the volume (inode.cc): bytes at a byte offset, one MFT record
// with its fix-ups checked, a whole attribute value, and inodes.
[[nodiscard]] int ntfs_read_volume(ntfs_volume *vol, u64 offset, u32 len, u8 *dst);
[[nodiscard]] int ntfs_read_mft_record(ntfs_volume *vol, unsigned long mft_no, u8 *rec);
[[nodiscard]] int ntfs_read_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst);
struct inode *ntfs_iget(super_block *sb, unsigned long mft_no);
// One attribute of a file, or one named index, as an inode of its own
// sharing the base's number: the inode or an error pointer (never a bad
// inode). Each holds a reference on its base inode.
struct inode *ntfs_attr_iget(struct inode *base_vi, ATTR_TYPE type, ntfschar *name, u32 name_len);
struct inode *ntfs_index_iget(struct inode *base_vi, ntfschar *name, u32 name_len);
// The inode's life (inode.cc): set up, read from its base record, its
// times written back, torn down.
void __ntfs_init_inode(super_block *sb, ntfs_inode *ni);
[[nodiscard]] int ntfs_read_locked_inode(struct inode *vi);
int __ntfs_write_inode(struct inode *vi, int sync);
int ntfs_write_inode(struct inode *vi, int wait);
void ntfs_clear_big_inode(struct inode *vi);
void __ntfs_clear_inode(ntfs_inode *ni);
extern const struct file_operations ntfs_file_ops;
extern const struct address_space_operations ntfs_aops;
extern const struct address_space_operations ntfs_mst_aops;
// Page I/O (aops.cc): a locked page's missing buffers read (unlocked by
// the completion), one record of an up-to-date locked page marked dirty,
// and a protected page's dirty records written.
struct buffer_head;
struct writeback_control;
int ntfs_read_block(struct page *pg);
void ntfs_end_buffer_async_read(struct buffer_head *bh, int uptodate);
void mark_ntfs_record_dirty(struct page *pg, const unsigned ofs);
int ntfs_write_mst_block(struct page *pg, struct writeback_control *wbc);
extern const struct file_operations ntfs_dir_ops;
extern const struct inode_operations ntfs_dir_inode_ops;
// NFS handles: inode number and generation (dir.cc).
extern const struct export_ops ntfs_export_ops;
struct dentry *ntfs_get_parent(struct dentry *child);
struct inode *ntfs_nfs_get_inode(super_block *sb, u64 ino, u32 generation);
int ntfs_ucstonls(const ntfs_volume *vol, const ntfschar *ins, int ins_len, unsigned char **outs, int outs_len);
int ntfs_nlstoucs(const ntfs_volume *vol, const char *ins, int ins_len, ntfschar **outs);
// Writing (write.cc).
[[nodiscard]] int ntfs_write_volume(ntfs_volume *vol, u64 offset, u32 len, const u8 *src);
[[nodiscard]] int ntfs_write_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, const u8 *src);
[[nodiscard]] int ntfs_sync_mft_mirror(ntfs_volume *vol, const unsigned long mft_no, const u8 *m);
[[nodiscard]] int ntfs_write_mft_record(ntfs_volume *vol, unsigned long mft_no, const u8 *rec);
[[nodiscard]] int ntfs_write_volume_flags(ntfs_volume *vol, u16 flags);
// The journal: consistent (the newest restart page copied to *rp, kfree,
// when asked for and one was found), and emptied. True on success.
struct RESTART_PAGE_HEADER;
[[nodiscard]] bool ntfs_check_logfile(ntfs_volume *vol, RESTART_PAGE_HEADER **rp);
[[nodiscard]] bool ntfs_empty_logfile(ntfs_volume *vol);
// $Quota loaded (every mount), and the quota defaults marked out of date,
// once per mount (quota.cc).
[[nodiscard]] bool load_and_init_quota(ntfs_volume *vol);
[[nodiscard]] bool ntfs_mark_quotas_out_of_date(ntfs_volume *vol);
// $UsnJrnl loaded and checked (every mount), and stamped as emptied, once
// per mount (usnjrnl.cc).
[[nodiscard]] bool ntfs_load_usnjrnl(ntfs_volume *vol);
[[nodiscard]] bool ntfs_stamp_usnjrnl(ntfs_volume *vol);
int ntfs_lookup_inode_by_name(ntfs_inode *dni, const ntfschar *uname, int len, MFT_REF *mref);
extern const struct inode_operations ntfs_file_inode_ops;
// Size changes (truncate.cc): the new allocated size or an error; 0 or
// an error.
s64 ntfs_attr_extend_allocation(ntfs_inode *ni, s64 new_alloc_size, const s64 new_data_size, const s64 data_start);
[[nodiscard]] int ntfs_attr_extend_initialized(ntfs_inode *ni, const s64 new_init_size);
// A resident value moved to clusters of its own: 0, -EPERM when its type
// must stay resident, -ENOSPC, -ENOMEM, -EIO.
[[nodiscard]] int ntfs_attr_make_non_resident(ntfs_inode *ni, const u32 data_size);
// A write into a resident value committed to the base record: 0 or an
// error. The page is up to date afterwards.
[[nodiscard]] int ntfs_commit_pages_after_write(struct page **pages, unsigned nr_pages, s64 pos, size_t bytes);
// The cluster at vcn, a hole, given a new cluster of zeros recorded in
// the runlist and the base record: its LCN, or a negative error.
LCN ntfs_attr_fill_hole(ntfs_inode *ni, VCN vcn);
// A write's bytes [pos, pos + bytes) in the pages committed: their
// buffers up to date and dirty, the initialized and file sizes raised in
// the inode and the base record.
[[nodiscard]] int ntfs_commit_pages_after_non_resident_write(struct page **pages, unsigned nr_pages, s64 pos,
							     size_t bytes);
[[nodiscard]] int ntfs_prepare_pages_for_non_resident_write(struct page **pages, unsigned nr_pages, s64 pos,
							    size_t bytes);
// Bytes [ofs, ofs + cnt) of the attribute set to val through its page
// cache: 0, -ESPIPE past the file's end, -ENOMEM, or a read's error.
[[nodiscard]] int ntfs_attr_set(ntfs_inode *ni, const s64 ofs, const s64 cnt, const u8 val);
// The write loop (file.cc): bytes written, else the error.
struct kiocb;
struct iovec;
ssize_t ntfs_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos,
				 loff_t *ppos, size_t count);
size_t __ntfs_copy_from_user_iovec_inatomic(char *vaddr, const struct iovec *iov, size_t iov_ofs, size_t bytes);
ssize_t ntfs_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
[[nodiscard]] int ntfs_truncate(struct inode *vi);
[[nodiscard]] int ntfs_write_truncate_check(ntfs_inode *ni, struct inode *vi);
void ntfs_truncate_vfs(struct inode *vi);
__END_C
