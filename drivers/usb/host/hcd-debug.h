#pragma once
// Debug files of the host controller drivers: one snapshot of the text
// per open file, filled at the first read under the driver's lock.
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/types.h"

struct dentry;

struct debug_snapshot {
	int (*fill)(debug_snapshot *snap);	/* writes text, returns its length or -errno */
	void *owner;
	mutex mutex_;
	size_t count __guarded_by(mutex_);	/* 0: not filled yet */
	char *text __guarded_by(mutex_);
	size_t capacity;
};

// The "usb" directory of debugfs, shared with the USB core when it has one.
dentry *usb_host_debug_root(void);
// A zeroed snapshot with its mutex ready (4096 bytes of text unless the
// opener asks for more), or null.
debug_snapshot *alloc_buffer(void *owner, int (*fill)(debug_snapshot *));
[[nodiscard]] int debug_snapshot_open(file *filp, void *owner, int (*fill)(debug_snapshot *), size_t capacity);
ssize_t debug_output(file *filp, char *buf, size_t count, loff_t *ppos);
int debug_close(inode *ino, file *filp);

// The operations of one debug file: its snapshot filled by Fill, of Size
// bytes at most, for the controller in the inode's private data.
template <int (*Fill)(debug_snapshot *), size_t Size>
int debug_snapshot_file_open(inode *ino, file *filp)
{
	return debug_snapshot_open(filp, ino->i_private, Fill, Size);
}
template <int (*Fill)(debug_snapshot *), size_t Size>
constexpr file_operations debug_snapshot_fops = {
	.read = debug_output, .open = debug_snapshot_file_open<Fill, Size>, .release = debug_close};

// The controller's directory under root with its "async", "periodic" and
// "registers" files, or null with nothing left behind.
dentry *create_hcd_debug_files(dentry *root, const char *name, void *hcd, const file_operations *async,
			       const file_operations *periodic, const file_operations *registers);

