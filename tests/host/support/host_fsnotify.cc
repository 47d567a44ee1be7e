// Host stand-ins for the notification core and epoll's file release: the
// VFS sources under test call their hooks; with no listener there is
// nothing to deliver. Weak: a test linking fs/notify/ or fs/events/eventpoll.cc
// gets the real ones.
#include "vorix/fsnotify_backend.h"

#define HOST_WEAK __attribute__((weak))

extern "C" {
HOST_WEAK void fsnotify(inode *, u32, void *, int, const char *, u32) {}
HOST_WEAK void __fsnotify_parent(dentry *, u32) {}
HOST_WEAK void __fsnotify_inode_delete(inode *) {}
HOST_WEAK u32 fsnotify_get_cookie(void) { return 0; }
HOST_WEAK void fsnotify_unmount_inodes(list_head *) {}
HOST_WEAK void inotify_inode_queue_event(inode *, u32, u32, const char *, inode *) {}
HOST_WEAK void inotify_dentry_parent_queue_event(dentry *, u32, u32, const char *) {}
HOST_WEAK u32 inotify_get_cookie(void) { return 0; }
HOST_WEAK void inotify_unmount_inodes(list_head *) {}
HOST_WEAK void inotify_inode_is_dead(inode *) {}
HOST_WEAK void inotify_d_instantiate(dentry *, inode *) {}
// The buffer layer's associations: none without fs/blockio.
HOST_WEAK void invalidate_inode_buffers(inode *) {}
HOST_WEAK void inotify_d_move(dentry *) {}
HOST_WEAK void dnotify_flush(file *, void *) {}
HOST_WEAK int fcntl_dirnotify(int, file *, unsigned long) { return -22; }
HOST_WEAK void eventpoll_release_file(file *) {}
}
