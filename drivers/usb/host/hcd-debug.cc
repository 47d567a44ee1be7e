// Snapshots behind the controller drivers' debug files.
#include "drivers/usb/host/hcd-debug.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/vmalloc.h"

// The USB core's directory when it publishes one; else ours.
extern "C" dentry *usb_debug_root __attribute__((weak));
// Stays null while the core's directory is in use, and also after a failed creation, so the next
// call tries again.
static dentry *host_debug_root;

dentry *usb_host_debug_root(void)
{
	// The symbol is weak: its address is null when nothing defines it, so the address is tested
	// before the pointer is read.
	if (&usb_debug_root && usb_debug_root)
		return usb_debug_root;
	if (!host_debug_root)
		host_debug_root = debugfs_create_dir("usb", nullptr);
	return host_debug_root;
}

debug_snapshot *alloc_buffer(void *owner, int (*fill)(debug_snapshot *))
{
	auto *snap = (debug_snapshot *)kzalloc(sizeof(debug_snapshot), GFP_KERNEL);
	if (snap) {
		mutex_init(&snap->mutex_);
		snap->fill = fill;
		snap->owner = owner;
		snap->capacity = 4096;	/* a page; the periodic files ask for more */
	}
	return snap;
}

int debug_snapshot_open(file *filp, void *owner, int (*fill)(debug_snapshot *), size_t capacity)
{
	debug_snapshot *snap = alloc_buffer(owner, fill);
	if (!snap)
		return -ENOMEM;
	// Replaces the 4096 set by alloc_buffer. This has to precede the first read, which allocates
	// the text with this size.
	snap->capacity = capacity;
	filp->private_data = snap;
	return 0;
}

ssize_t debug_output(file *filp, char *buf, size_t count, loff_t *ppos)
{
	auto *snap = (debug_snapshot *)filp->private_data;
	mutex_lock(&snap->mutex_);
	// A length of 0 counts as not filled, so a fill that returned 0 runs again at the next read.
	// Otherwise the reads of one open file share one snapshot.
	if (!snap->count) {
		// vmalloc may sleep, so the text is allocated here and not in fill, which takes a
		// spinlock. It is kept when fill fails, and the next read reuses it.
		if (!snap->text)
			snap->text = (char *)vmalloc(snap->capacity);
		if (!snap->text) {
			mutex_unlock(&snap->mutex_);
			return -ENOMEM;
		}
		int n = snap->fill(snap);
		if (n < 0) {
			mutex_unlock(&snap->mutex_);
			return n;
		}
		snap->count = (size_t)n;
	}
	ssize_t ret = simple_read_from_buffer(buf, count, ppos, snap->text, snap->count);
	mutex_unlock(&snap->mutex_);
	return ret;
}

// The text at the file's release: no read is left to fill or copy it.
static char *debug_text_unshared(debug_snapshot *snap) __no_lock_analysis { return snap->text; }

int debug_close(inode *, file *filp)
{
	auto *snap = (debug_snapshot *)filp->private_data;
	if (snap) {
		vfree(debug_text_unshared(snap));
		kfree(snap);
	}
	return 0;
}

dentry *create_hcd_debug_files(dentry *root, const char *name, void *hcd, const file_operations *async,
			       const file_operations *periodic, const file_operations *registers)
{
	dentry *dir = debugfs_create_dir(name, root);
	if (!dir)
		return nullptr;
	// The chain stops at the first failure; the recursive removal then takes the files made so
	// far.
	if (!debugfs_create_file("async", 0444, dir, hcd, async) ||
	    !debugfs_create_file("periodic", 0444, dir, hcd, periodic) ||
	    !debugfs_create_file("registers", 0444, dir, hcd, registers)) {
		debugfs_remove_recursive(dir);
		return nullptr;
	}
	return dir;
}
