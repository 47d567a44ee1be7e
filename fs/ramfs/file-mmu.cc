// Ramfs files: pages of the page cache and nothing behind them. Dirty
// pages are never written anywhere, so dirtying does no accounting.
#include "fs/ramfs/internal.h"
#include "vorix/generic_file_ops.h"
#include "vorix/pagemap.h"
#include "vorix/splice.h"

constinit const address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

constinit const file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = generic_file_mmap,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

constinit const inode_operations ramfs_file_inode_operations = {
	.getattr = simple_getattr,
};
