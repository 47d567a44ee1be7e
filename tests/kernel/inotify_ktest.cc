// The in-kernel inotify interface driven through the system calls on the
// in-memory root: events on watched inodes and on children of watched
// directories, rename cookies, one-shot watches, removal by descriptor, the
// death and the unmounting of a watched inode, and the handle's teardown;
// a lookup waiting for the inode's own lock; a debugfs entry's rename
// names its old and new names.
#include "asm/thread_info.h"
#include "vorix/debugfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/completion.h"
#include "vorix/inotify.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/path.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/timer.h"
#include "vorix/uaccess_scope.h"

extern "C" long sys_unlink(const char *pathname);

// The rest of a case makes no sense without this. The condition may have
// effects (a mkdir): it is evaluated once.
#define KREQUIRE(cond)                                                   \
	do {                                                             \
		if (!(cond)) {                                           \
			ktest_fail(__t, __FILE__, __LINE__, #cond);      \
			return;                                          \
		}                                                        \
	} while (0)

namespace {

struct seen_event {
	s32 wd;
	u32 mask, cookie;
	char name[16];
	inode *n_inode;
};

struct recorder {
	seen_event ev[32];
	int n;
	int destroyed;
	inotify_watch watches[4];
};

recorder rec;

void record(inotify_watch *w, u32 wd, u32 mask, u32 cookie, const char *name, inode *n_inode)
{
	if (rec.n < 32) {
		seen_event &e = rec.ev[rec.n++];
		e.wd = (s32)wd;
		e.mask = mask;
		e.cookie = cookie;
		e.name[0] = 0;
		if (name)
			strlcpy(e.name, name, sizeof(e.name));
		e.n_inode = n_inode;
	}
	// The watch's owner lets go of it when it is removed or fired once.
	if (mask & IN_IGNORED || w->mask & IN_ONESHOT)
		put_inotify_watch(w);
}

void destroyed(inotify_watch *) { rec.destroyed++; }

const inotify_operations ops = {.handle_event = record, .destroy_watch = destroyed};

inode *lookup(const char *name)
{
	path p;
	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return nullptr;
	inode *ino = p.dentry->d_inode;
	path_put(&p);	/* the dentry stays cached while the name exists */
	return ino;
}

// Events seen since the last call, then forgets them.
int take(seen_event *out, int max)
{
	int n = rec.n < max ? rec.n : max;
	memcpy(out, rec.ev, sizeof(seen_event) * n);
	rec.n = 0;
	return n;
}

void touch(const char *name)
{
	long fd = sys_open(name, O_WRONLY | O_CREAT, 0600);
	if (fd >= 0) {
		(void)sys_write((unsigned)fd, "x", 1);
		(void)sys_close((unsigned)fd);
	}
}

} // namespace

KTEST(inotify_kernel_interface)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	memset(&rec, 0, sizeof(rec));
	seen_event e[32];

	(void)sys_unlink("/ktest-in/b");
	(void)sys_unlink("/ktest-in/a");
	(void)sys_rmdir("/ktest-in");
	KREQUIRE(sys_mkdir("/ktest-in", 0755) == 0);
	touch("/ktest-in/a");
	inode *dir = lookup("/ktest-in"), *a = lookup("/ktest-in/a");
	KREQUIRE(dir && a);

	inotify_handle *ih = inotify_init(&ops);
	KREQUIRE(!IS_ERR(ih));
	for (auto &w : rec.watches)
		inotify_init_watch(&w);
	KEXPECT(inotify_add_watch(ih, &rec.watches[0], dir, IN_MASK_ADD) == -EINVAL);
	s32 wd_dir = inotify_add_watch(ih, &rec.watches[0], dir, IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO);
	s32 wd_a = inotify_add_watch(ih, &rec.watches[1], a, IN_MOVE_SELF | IN_DELETE_SELF);
	KEXPECT(wd_dir >= 1 && wd_a > wd_dir);

	// A child that existed before the watch reports through its parent.
	touch("/ktest-in/a");
	KEXPECT(take(e, 32) == 1 && e[0].wd == wd_dir && e[0].mask == IN_MODIFY && !strcmp(e[0].name, "a"));

	touch("/ktest-in/b");
	int n = take(e, 32);
	KEXPECT(n == 2 && e[0].mask == IN_CREATE && !strcmp(e[0].name, "b") && e[0].n_inode == lookup("/ktest-in/b"));
	KEXPECT(n == 2 && e[1].mask == IN_MODIFY && !strcmp(e[1].name, "b"));

	inotify_watch *found = nullptr;
	KEXPECT(inotify_find_watch(ih, a, &found) == wd_a && found == &rec.watches[1]);
	if (found)
		put_inotify_watch(found);
	KEXPECT(inotify_find_update_watch(ih, a, IN_MASK_ADD | IN_ATTRIB) == wd_a);
	KEXPECT(rec.watches[1].mask == (IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB));
	KEXPECT(inotify_find_update_watch(ih, lookup("/ktest-in/b"), IN_ATTRIB) == -ENOENT);

	// One rename: the pair shares a fresh cookie; the moved inode moves itself.
	KEXPECT(sys_rename("/ktest-in/a", "/ktest-in/c") == 0);
	n = take(e, 32);
	KEXPECT(n == 3 && e[0].mask == IN_MOVED_FROM && !strcmp(e[0].name, "a") && e[1].mask == IN_MOVED_TO &&
		!strcmp(e[1].name, "c") && e[0].cookie && e[0].cookie == e[1].cookie);
	KEXPECT(n == 3 && e[2].wd == wd_a && e[2].mask == IN_MOVE_SELF);

	// A one-shot watch fires once and is gone without IN_IGNORED.
	inode *b = lookup("/ktest-in/b");
	s32 wd_b = inotify_add_watch(ih, &rec.watches[2], b, IN_ATTRIB | IN_ONESHOT);
	KEXPECT(sys_chmod("/ktest-in/b", 0640) == 0);
	KEXPECT(sys_chmod("/ktest-in/b", 0600) == 0);
	n = take(e, 32);
	KEXPECT(n == 1 && e[0].wd == wd_b && (e[0].mask & IN_ATTRIB));
	KEXPECT(rec.destroyed == 1);
	KEXPECT(inotify_rm_wd(ih, (u32)wd_b) == -EINVAL);

	// Unlinking the watched inode kills its watch (after the link count's
	// attribute event, which the watch asked for above).
	KEXPECT(sys_unlink("/ktest-in/c") == 0);
	n = take(e, 32);
	KEXPECT(n == 3 && e[0].wd == wd_a && e[0].mask == IN_ATTRIB && e[1].wd == wd_a && e[1].mask == IN_DELETE_SELF &&
		e[2].wd == wd_a && e[2].mask == IN_IGNORED);
	KEXPECT(rec.destroyed == 2);

	// Unmounting the file system under a watch.
	KEXPECT(sys_mkdir("/ktest-in/m", 0755) == 0);
	KEXPECT(do_mount((char *)"none", (char *)"/ktest-in/m", (char *)"ramfs", 0, nullptr) == 0);
	KEXPECT(sys_mkdir("/ktest-in/m/d", 0755) == 0);
	inode *md = lookup("/ktest-in/m/d");
	s32 wd_m = md ? inotify_add_watch(ih, &rec.watches[3], md, IN_CREATE) : -1;
	KEXPECT(wd_m > wd_b);
	(void)take(e, 32);
	KEXPECT(sys_umount((char *)"/ktest-in/m", 0) == 0);
	n = take(e, 32);
	KEXPECT(n == 2 && e[0].wd == wd_m && e[0].mask == IN_UNMOUNT && e[1].mask == IN_IGNORED);
	KEXPECT(rec.destroyed == 3);

	// Removing by descriptor, then the handle with what is left. A
	// descriptor with its top bit set names no watch.
	KEXPECT(inotify_rm_wd(ih, (u32)wd_dir | 0x80000000u) == -EINVAL);
	KEXPECT(take(e, 32) == 0);
	KEXPECT(inotify_rm_wd(ih, (u32)wd_dir) == 0);
	n = take(e, 32);
	KEXPECT(n == 1 && e[0].wd == wd_dir && e[0].mask == IN_IGNORED);
	KEXPECT(rec.destroyed == 4);
	touch("/ktest-in/b");
	KEXPECT(take(e, 32) == 0);
	inotify_destroy(ih);

	(void)sys_rmdir("/ktest-in/m");
	(void)sys_unlink("/ktest-in/b");
	KEXPECT(sys_rmdir("/ktest-in") == 0);
}

KTEST(inotify_kernel_destroy_drops_every_watch)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	memset(&rec, 0, sizeof(rec));
	touch("/ktest-in2");
	inode *f = lookup("/ktest-in2");
	KREQUIRE(f);
	inotify_handle *ih = inotify_init(&ops);
	KREQUIRE(!IS_ERR(ih));
	inotify_init_watch(&rec.watches[0]);
	inotify_init_watch(&rec.watches[1]);
	s32 w0 = inotify_add_watch(ih, &rec.watches[0], f, IN_ATTRIB);
	mutex_lock(&f->inotify_mutex);
	s32 w1 = inotify_clone_watch(&rec.watches[0], &rec.watches[1]);
	mutex_unlock(&f->inotify_mutex);
	KEXPECT(w0 > 0 && w1 > w0 && rec.watches[1].mask == IN_ATTRIB);
	KEXPECT(sys_chmod("/ktest-in2", 0644) == 0);
	KEXPECT(rec.n == 2);
	rec.n = 0;
	inotify_destroy(ih);
	KEXPECT(rec.n == 2 && rec.ev[0].mask == IN_IGNORED && rec.ev[1].mask == IN_IGNORED);
	KEXPECT(rec.destroyed == 2 && !inotify_inode_watched(f));
	KEXPECT(sys_unlink("/ktest-in2") == 0);
}

namespace {

struct {
	inotify_handle *ih;
	inode *ino;
	inotify_watch *found;
	s32 wd;
	completion done;
} finder;

int find_elsewhere(void *)
{
	finder.wd = inotify_find_watch(finder.ih, finder.ino, &finder.found);
	complete(&finder.done);
	return 0;
}

bool mutex_has_waiter(mutex *m)
{
	spin_guard_irqsave g(&m->wait_lock);
	return !list_empty(&m->wait_list);
}

} // namespace

// Other handles add and remove their watches on the inode's list under
// the inode's mutex alone: a lookup walking that list waits for it.
KTEST_THREADED(inotify_kernel_find_watch_waits_for_the_inode)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	memset(&rec, 0, sizeof(rec));
	touch("/ktest-in3");
	inode *f = lookup("/ktest-in3");
	KREQUIRE(f);
	inotify_handle *ih = inotify_init(&ops);
	KREQUIRE(!IS_ERR(ih));
	inotify_init_watch(&rec.watches[0]);
	s32 wd = inotify_add_watch(ih, &rec.watches[0], f, IN_ATTRIB);
	finder.ih = ih;
	finder.ino = f;
	finder.found = nullptr;
	finder.wd = 0;
	init_completion(&finder.done);

	mutex_lock(&f->inotify_mutex);
	bool started = !IS_ERR(kthread_run(find_elsewhere, nullptr, "kt-in-find"));
	// Until the lookup is done or asleep on the inode's mutex.
	for (int i = 0; started && i < 5000 && !completion_done(&finder.done) && !mutex_has_waiter(&f->inotify_mutex);
	     i++)
		msleep(1);
	bool waited = !completion_done(&finder.done);
	mutex_unlock(&f->inotify_mutex);
	KEXPECT(started);
	if (started)
		wait_for_completion(&finder.done);
	KEXPECT(waited);
	KEXPECT(finder.wd == wd && finder.found == &rec.watches[0]);
	if (finder.found)
		put_inotify_watch(finder.found);
	inotify_destroy(ih);
	KEXPECT(sys_unlink("/ktest-in3") == 0);
}

// Short names live inside the dentry, where the move swaps them.
KTEST(inotify_debugfs_rename_names_old_and_new)
{
	memset(&rec, 0, sizeof(rec));
	dentry *dir = debugfs_create_dir("ktest-ren", nullptr);
	dentry *f = dir ? debugfs_create_file("old", 0600, dir, nullptr, nullptr) : nullptr;
	KREQUIRE(dir && f);
	inotify_handle *ih = inotify_init(&ops);
	KREQUIRE(!IS_ERR(ih));
	inotify_init_watch(&rec.watches[0]);
	s32 wd = inotify_add_watch(ih, &rec.watches[0], dir->d_inode, IN_MOVED_FROM | IN_MOVED_TO);
	KEXPECT(wd >= 1);
	KEXPECT(debugfs_rename(dir, f, dir, "new") == f);
	seen_event e[32];
	int n = take(e, 32);
	KEXPECT(n == 2 && e[0].mask == IN_MOVED_FROM && !strcmp(e[0].name, "old"));
	KEXPECT(n == 2 && e[1].mask == IN_MOVED_TO && !strcmp(e[1].name, "new") && e[0].cookie == e[1].cookie);
	inotify_destroy(ih);
	debugfs_remove_recursive(dir);
}
