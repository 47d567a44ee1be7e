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
	size_t count;				/* 0: not filled yet */
	char *text;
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
