/*
 * Reports finished file operations to the two listeners' interfaces, fsnotify and inotify. Open,
 * read, write and close share one helper that tells the parent directory before the file itself.
 * Creation, removal and renaming are reported on the directory, with the entry's name. Several
 * hooks hand one FS_ mask to both interfaces, so the FS_ and IN_ bits they use must keep equal
 * values.
 */
#pragma once
// The notification hooks the VFS operations call after they succeeded:
// each tells the notification core and the in-kernel inotify interface.
// An unwatched file costs the mask tests only.
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/inotify.h"

// The dentry flag caches whether the parent wants events about its children, so an unwatched
// parent costs one flag test and no lookup.
static inline void fsnotify_parent(dentry *dentry, u32 mask)
{
	if (unlikely(d_flags_snapshot(dentry) & DCACHE_FSNOTIFY_PARENT_WATCHED))
		__fsnotify_parent(dentry, mask);
}

static inline void fsnotify_file_event(file *f, u32 mask)
{
	// The dentry must have an inode here: its mode is read without a null test.
	inode *ino = f->f_path.dentry->d_inode;
	if (S_ISDIR(ino->i_mode))
		mask |= FS_IN_ISDIR;
	fsnotify_parent(f->f_path.dentry, mask);
	// fsnotify's own inode-mask test, inline: nothing watches most files.
	if (unlikely(mask & ~FS_EVENT_ON_CHILD & inode_fsnotify_mask_hint(ino)))
		fsnotify(ino, mask, f, FSNOTIFY_EVENT_FILE, nullptr, 0);
	dentry *d = f->f_path.dentry;
	// The parent's watchers get the name to tell which child it was; the file's own watchers,
	// next, get none.
	inotify_queue_parent(d, mask, 0, (const char *)d->d_name.name);
	inotify_queue(ino, mask, 0, nullptr, nullptr);
}

static inline void fsnotify_access(file *f) { fsnotify_file_event(f, FS_ACCESS); }
static inline void fsnotify_modify(file *f) { fsnotify_file_event(f, FS_MODIFY); }
static inline void fsnotify_open(file *f) { fsnotify_file_event(f, FS_OPEN); }
static inline void fsnotify_close(file *f)
{
	// The open mode decides, not whether data was written: a file opened read-write and left
	// unchanged still reports FS_CLOSE_WRITE.
	fsnotify_file_event(f, (file_mode_hint(f) & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

// Call this once the dentry has its inode, since d_inode is read here and passed on as the new
// object.
static inline void fsnotify_create(inode *dir, dentry *dentry)
{
	fsnotify(dir, FS_CREATE, dentry->d_inode, FSNOTIFY_EVENT_INODE, (const char *)dentry->d_name.name, 0);
	inotify_queue(dir, IN_CREATE, 0, (const char *)dentry->d_name.name, dentry->d_inode);
}
static inline void fsnotify_mkdir(inode *dir, dentry *dentry)
{
	fsnotify(dir, FS_CREATE | FS_IN_ISDIR, dentry->d_inode, FSNOTIFY_EVENT_INODE,
		 (const char *)dentry->d_name.name, 0);
	inotify_queue(dir, IN_CREATE | IN_ISDIR, 0, (const char *)dentry->d_name.name, dentry->d_inode);
}
// Two events: the directory gains a name, and the inode's attributes change because its link count
// rose.
static inline void fsnotify_link(inode *dir, inode *ino, dentry *new_dentry)
{
	fsnotify(dir, FS_CREATE, ino, FSNOTIFY_EVENT_INODE, (const char *)new_dentry->d_name.name, 0);
	fsnotify(ino, FS_ATTRIB, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
	inotify_queue(dir, IN_CREATE, 0, (const char *)new_dentry->d_name.name, ino);
	inotify_queue(ino, IN_ATTRIB, 0, nullptr, nullptr);
}
// An inode lost a link (unlink): its link count is an attribute.
static inline void fsnotify_link_count(inode *ino)
{
	fsnotify(ino, FS_ATTRIB, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
	inotify_queue(ino, IN_ATTRIB, 0, nullptr, nullptr);
}
// An extended attribute was set or removed.
static inline void fsnotify_xattr(dentry *dentry)
{
	inode *ino = dentry->d_inode;
	u32 isdir = S_ISDIR(ino->i_mode) ? FS_IN_ISDIR : 0;
	fsnotify_parent(dentry, FS_ATTRIB | isdir);
	fsnotify(ino, FS_ATTRIB | isdir, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
	inotify_queue(ino, IN_ATTRIB | isdir, 0, nullptr, nullptr);
	inotify_queue_parent(dentry, IN_ATTRIB | isdir, 0, (const char *)dentry->d_name.name);
}
// A name went away (unlink, rmdir).
static inline void fsnotify_nameremove(dentry *dentry, int isdir)
{
	// Only the parent is told here; the inode's own deletion event comes from
	// fsnotify_inoderemove.
	fsnotify_parent(dentry, FS_DELETE | (isdir ? FS_IN_ISDIR : 0));
	inotify_queue_parent(dentry, IN_DELETE | (isdir ? IN_ISDIR : 0), 0, (const char *)dentry->d_name.name);
}
// The last dentry of an inode without links went away.
static inline void fsnotify_inoderemove(inode *ino)
{
	// The event goes out before the inode's marks are dropped, otherwise no mark would be left to
	// receive it. The inotify half keeps the same order.
	fsnotify(ino, FS_DELETE_SELF, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
	__fsnotify_inode_delete(ino);
	if (unlikely(inotify_inode_watched(ino))) {
		inotify_inode_queue_event(ino, IN_DELETE_SELF, 0, nullptr, nullptr);
		inotify_inode_is_dead(ino);
	}
}
static inline void fsnotify_inode_delete(inode *ino) { __fsnotify_inode_delete(ino); }

// Runs after the rename, when moved already carries the new name, so the caller must pass the old
// one. target is the inode the rename replaced, or null.
static inline void fsnotify_move(inode *old_dir, inode *new_dir, const char *old_name, int isdir, inode *target,
				 dentry *moved)
{
	inode *source = moved->d_inode;
	// One cookie goes into both halves so that a listener can pair them.
	u32 cookie = fsnotify_get_cookie();
	u32 old_mask = FS_MOVED_FROM, new_mask = FS_MOVED_TO;
	const char *new_name = (const char *)moved->d_name.name;

	// For a directory renamed in place, old_mask becomes 0x50000040 (moved from, rename,
	// directory) and new_mask 0x40000080.
	if (old_dir == new_dir)
		old_mask |= FS_DN_RENAME;
	if (isdir) {
		old_mask |= FS_IN_ISDIR;
		new_mask |= FS_IN_ISDIR;
	}
	fsnotify(old_dir, old_mask | FS_EVENT_ON_CHILD, old_dir, FSNOTIFY_EVENT_INODE, old_name, cookie);
	fsnotify(new_dir, new_mask | FS_EVENT_ON_CHILD, new_dir, FSNOTIFY_EVENT_INODE, new_name, cookie);
	if (target)
		fsnotify(target, FS_ATTRIB, target, FSNOTIFY_EVENT_INODE, nullptr, 0);
	if (source)
		fsnotify(source, FS_MOVE_SELF, moved->d_inode, FSNOTIFY_EVENT_INODE, nullptr, 0);

	u32 isdir_bit = isdir ? IN_ISDIR : 0;
	// Inotify's cookie is drawn only if one of the directories is watched, and is separate from
	// the one above.
	if (unlikely(inotify_inode_watched(old_dir) || inotify_inode_watched(new_dir))) {
		u32 in_cookie = inotify_get_cookie();
		inotify_queue(old_dir, IN_MOVED_FROM | isdir_bit, in_cookie, old_name, source);
		inotify_queue(new_dir, IN_MOVED_TO | isdir_bit, in_cookie, new_name, source);
	}
	if (target && unlikely(inotify_inode_watched(target))) {
		inotify_inode_queue_event(target, IN_DELETE_SELF, 0, nullptr, nullptr);
		inotify_inode_is_dead(target);
	}
	if (source)
		inotify_queue(source, IN_MOVE_SELF, 0, nullptr, nullptr);
}

// Translates the attributes a setattr changed into events; several bits may merge into one mask.
static inline void fsnotify_change(dentry *dentry, unsigned int ia_valid)
{
	inode *ino = dentry->d_inode;
	u32 mask = 0;
	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FS_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= FS_MODIFY;
	// Both times set together count as an attribute change; one alone is taken as the trace of a
	// read or a write. Thus size plus mtime yields just FS_MODIFY.
	if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		mask |= FS_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= FS_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= FS_MODIFY;
	// Bits not tested above report nothing on their own.
	if (!mask)
		return;
	if (S_ISDIR(ino->i_mode))
		mask |= FS_IN_ISDIR;
	// The parent hears first, as it does of reads and writes.
	fsnotify_parent(dentry, mask);
	fsnotify(ino, mask, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
	inotify_queue(ino, mask, 0, nullptr, nullptr);
	inotify_queue_parent(dentry, mask, 0, (const char *)dentry->d_name.name);
}
