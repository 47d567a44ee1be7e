// Names, trees and mounts from user space: mkdir, rename, unlink, link,
// symlink and mknod with their errors and the link counts stat reports;
// readlink and getcwd; ramfs mounts with options, bind and move mounts,
// and unmounting. Numbers and layouts come from the kernel's headers.
#include "vorix/fcntl.h"
#include "vorix/stat.h"
#include "vt.h"

// The checks compare against these values negated, because the wrappers hand back the system
// call's own result: a missing name arrives as -ENOENT, that is -2.
#define ENOENT 2
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ERANGE 34
#define ENOTEMPTY 39
#define ELOOP 40

#define MS_RDONLY 0x1
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MNT_DETACH 0x2

static long sys_mkdir(const char *p, int mode) { return vt_syscall2(__NR_mkdir, p, mode); }
static long sys_rmdir(const char *p) { return vt_syscall1(__NR_rmdir, p); }
static long sys_unlink(const char *p) { return vt_syscall1(__NR_unlink, p); }
static long sys_rename(const char *a, const char *b) { return vt_syscall2(__NR_rename, a, b); }
static long sys_link(const char *a, const char *b) { return vt_syscall2(__NR_link, a, b); }
static long sys_symlink(const char *a, const char *b) { return vt_syscall2(__NR_symlink, a, b); }
static long sys_mknod(const char *p, int mode, unsigned dev) { return vt_syscall3(__NR_mknod, p, mode, dev); }
static long sys_stat(const char *p, struct stat *s) { return vt_syscall2(__NR_newstat, p, s); }
static long sys_lstat(const char *p, struct stat *s) { return vt_syscall2(__NR_newlstat, p, s); }
static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}
static long sys_umount(const char *dir, int flags) { return vt_syscall2(__NR_umount, dir, flags); }

// Gives either the link count or the negative stat error in one value, so a failed stat shows up
// in the caller's comparison as, say, -2 and cannot pass for a count.
static long nlink_of(const char *p)
{
	struct stat s;
	long r = sys_stat(p, &s);
	return r ? r : (long)s.st_nlink;
}

// The steps depend on each other: names made early are linked, renamed and removed later. At the
// end /v1 remains with h, p, la and lb in it, and the other two tests build inside it.
static void tree(void)
{
	struct stat s;
	vt_expect_ret("mkdir", sys_mkdir("/v1", 0755), 0);
	vt_expect_ret("mkdir nested", sys_mkdir("/v1/a", 0700), 0);
	vt_expect_ret("mkdir existing", sys_mkdir("/v1/a", 0700), -EEXIST);
	vt_expect_ret("mknod file", sys_mknod("/v1/f", S_IFREG | 0600, 0), 0);
	vt_expect_ret("mknod fifo", sys_mknod("/v1/p", S_IFIFO | 0600, 0), 0);
	// The -1 is -EPERM: mknod refuses to make directories, which are left to mkdir.
	vt_expect_ret("mknod directory", sys_mknod("/v1/d", S_IFDIR | 0600, 0), -1);
	vt_expect_ret("mkdir under file", sys_mkdir("/v1/f/x", 0700), -ENOTDIR);
	// Three links: the name in the root, the directory's own "." and the ".." of /v1/a. The file f
	// and the fifo p add none.
	vt_expect_ret("dir nlink", nlink_of("/v1"), 3);
	// The second name also makes /v1/a non-empty, which the refused rmdir below relies on.
	vt_expect_ret("link", sys_link("/v1/f", "/v1/a/g"), 0);
	vt_expect_ret("file nlink after link", nlink_of("/v1/f"), 2);
	vt_expect_ret("link dir", sys_link("/v1/a", "/v1/a2"), -1);
	vt_expect_ret("rename into descendant", sys_rename("/v1", "/v1/a/x"), -EINVAL);
	// The target is the parent of the source, so it cannot be empty while the source exists.
	vt_expect_ret("rename dir over non-empty", sys_rename("/v1/a", "/v1"), -ENOTEMPTY);
	vt_expect_ret("rename file over dir", sys_rename("/v1/f", "/v1/a"), -EISDIR);
	vt_expect_ret("rename", sys_rename("/v1/f", "/v1/h"), 0);
	vt_expect_ret("old name gone", sys_stat("/v1/f", &s), -ENOENT);
	vt_expect_ret("unlink dir", sys_unlink("/v1/a"), -EISDIR);
	vt_expect_ret("rmdir non-empty", sys_rmdir("/v1/a"), -ENOTEMPTY);
	vt_expect_ret("unlink", sys_unlink("/v1/a/g"), 0);
	// Removing g leaves h, the renamed f, as the only name of the inode, so the count falls from 2
	// to 1.
	vt_expect_ret("nlink after unlink", nlink_of("/v1/h"), 1);
	vt_expect_ret("rmdir", sys_rmdir("/v1/a"), 0);
	vt_expect_ret("dir nlink after rmdir", nlink_of("/v1"), 2);
	// The text is relative and resolves from the link's own directory, not from the working
	// directory. Its single byte is what the lstat size and the readlink result of 1 refer to.
	vt_expect_ret("symlink", sys_symlink("h", "/v1/l"), 0);
	// A symlink's target is not looked up when the link is made, so la may name lb before lb
	// exists. Only the stat walks la, lb, la and so on until it gives up.
	vt_expect_ret("symlink loop a", sys_symlink("/v1/lb", "/v1/la"), 0);
	vt_expect_ret("symlink loop b", sys_symlink("/v1/la", "/v1/lb"), 0);
	vt_expect_ret("stat loop", sys_stat("/v1/la", &s), -ELOOP);
	long r = sys_lstat("/v1/l", &s);
	vt_result("lstat link", r == 0 && S_ISLNK(s.st_mode) && s.st_size == 1, "r %ld mode %o", r, s.st_mode);
	r = sys_stat("/v1/l", &s);
	vt_result("stat through link", r == 0 && S_ISREG(s.st_mode), "r %ld mode %o", r, s.st_mode);
	char buf[16];
	vt_expect_ret("readlink", vt_syscall3(__NR_readlink, "/v1/l", buf, sizeof(buf)), 1);
	vt_expect_ret("readlink non-link", vt_syscall3(__NR_readlink, "/v1/h", buf, sizeof(buf)), -EINVAL);
	vt_expect_ret("chdir", vt_syscall1(__NR_chdir, "/v1"), 0);
	// The system call counts the terminating zero, so "/v1" gives 4. A buffer of 2 bytes is then
	// too small and must fail instead of returning a cut path.
	vt_expect_ret("getcwd", vt_syscall2(__NR_getcwd, buf, sizeof(buf)), 4);
	vt_result("getcwd text", buf[0] == '/' && buf[1] == 'v' && buf[2] == '1' && !buf[3], "%s", buf);
	vt_expect_ret("getcwd short", vt_syscall2(__NR_getcwd, buf, 2), -ERANGE);
	vt_expect_ret("relative unlink", sys_unlink("l"), 0);
	vt_expect_ret("chdir back", vt_syscall1(__NR_chdir, "/"), 0);
}

// Follows one ramfs through a bind, a move and a lazy unmount. The directory "in" serves as its
// marker: wherever the ramfs is visible, "in" can be found.
static void mounts(void)
{
	struct stat s;
	vt_expect_ret("mkdir m", sys_mkdir("/v1/m", 0755), 0);
	vt_expect_ret("mkdir m2", sys_mkdir("/v1/m2", 0755), 0);
	vt_expect_ret("mount ramfs", sys_mount("none", "/v1/m", "ramfs", 0, "mode=1777"), 0);
	long r = sys_stat("/v1/m", &s);
	// The whole mode is compared, file type included, so this shows that the option string reached
	// the file system: 01777 is the sticky bit plus full access for everyone.
	vt_result("mount root mode", r == 0 && s.st_mode == (S_IFDIR | 01777), "r %ld mode %o", r, s.st_mode);
	// The -19 is -ENODEV, for a type name the kernel does not know. The next line names a known
	// type that still must not be mounted a second time. Both leave m2 free for the bind.
	vt_expect_ret("mount unknown type", sys_mount("none", "/v1/m2", "nosuchfs", 0, 0), -19);
	vt_expect_ret("second rootfs", sys_mount("rootfs", "/v1/m2", "rootfs", 0, 0), -EINVAL);
	vt_expect_ret("mkdir in mount", sys_mkdir("/v1/m/in", 0755), 0);
	vt_expect_ret("rename across mounts", sys_rename("/v1/m/in", "/v1/in"), -EXDEV);
	vt_expect_ret("bind", sys_mount("/v1/m", "/v1/m2", 0, MS_BIND, 0), 0);
	vt_expect_ret("seen through bind", sys_stat("/v1/m2/in", &s), 0);
	// A working directory inside the mount keeps it busy, so the plain unmount below fails until
	// the process has moved out.
	vt_expect_ret("umount busy cwd", vt_syscall1(__NR_chdir, "/v1/m2/in"), 0);
	vt_expect_ret("umount while inside", sys_umount("/v1/m2", 0), -EBUSY);
	vt_expect_ret("chdir out", vt_syscall1(__NR_chdir, "/"), 0);
	vt_expect_ret("umount bind", sys_umount("/v1/m2", 0), 0);
	vt_expect_ret("gone with bind", sys_stat("/v1/m2/in", &s), -ENOENT);
	// Bind and move take an existing path as their source, so no type is given. Once moved, the
	// old place shows the bare directory underneath, where "in" does not exist.
	vt_expect_ret("move", sys_mount("/v1/m", "/v1/m2", 0, MS_MOVE, 0), 0);
	vt_expect_ret("moved", sys_stat("/v1/m2/in", &s), 0);
	vt_expect_ret("old place empty", sys_stat("/v1/m/in", &s), -ENOENT);
	// Moving a mount to a directory within itself would make it its own ancestor.
	vt_expect_ret("move into itself", sys_mount("/v1/m2", "/v1/m2/in", 0, MS_MOVE, 0), -ELOOP);
	vt_expect_ret("umount not a mount", sys_umount("/v1/m2/in", 0), -EINVAL);
	// The refused flag must leave the mount in place, as the next line still has to detach it.
	vt_expect_ret("umount bad flags", sys_umount("/v1/m2", 0x10), -EINVAL);
	vt_expect_ret("lazy umount", sys_umount("/v1/m2", MNT_DETACH), 0);
	// Combining the results with a bitwise or gives 0 only if both removals succeeded; the order
	// in which they run does not matter.
	vt_expect_ret("rmdir mount points", sys_rmdir("/v1/m") | sys_rmdir("/v1/m2"), 0);
}

// Creating over a mount point crosses into the mount: the walk's own
// reference on the mount it started from must survive each attempt, or the
// outer mount looks idle with another mounted on it (and soon is freed).
static void create_over_mount_point(void)
{
	vt_expect_ret("mkdir outer", sys_mkdir("/v1/o", 0755), 0);
	vt_expect_ret("mount outer", sys_mount("none", "/v1/o", "ramfs", 0, 0), 0);
	vt_expect_ret("mkdir inner", sys_mkdir("/v1/o/p", 0755), 0);
	vt_expect_ret("mount inner", sys_mount("none", "/v1/o/p", "ramfs", 0, 0), 0);
	for (int i = 0; i < 4; i++)
		vt_expect_ret("create over mount point", vt_syscall3(__NR_open, "/v1/o/p", O_CREAT | O_RDONLY, 0644),
			      -EISDIR);
	// O_NOFOLLOW refuses to cross a mount; a bind without the inner mount
	// has none to cross at that name.
	vt_expect_ret("mkdir bind", sys_mkdir("/v1/ob", 0755), 0);
	// A bind without the recursive flag takes only the outer mount, so /v1/ob/p is the plain
	// directory that the inner ramfs covers at /v1/o/p.
	vt_expect_ret("bind outer alone", sys_mount("/v1/o", "/v1/ob", 0, MS_BIND, 0), 0);
	vt_expect_ret("create nofollow over mount point",
		      vt_syscall3(__NR_open, "/v1/o/p", O_CREAT | O_RDONLY | O_NOFOLLOW, 0644), -ELOOP);
	vt_expect_ret("create nofollow where nothing is mounted",
		      vt_syscall3(__NR_open, "/v1/ob/p", O_CREAT | O_RDONLY | O_NOFOLLOW, 0644), -EISDIR);
	vt_expect_ret("umount bind", sys_umount("/v1/ob", 0), 0);
	// This is where a reference lost in the attempts above would show: the outer mount must still
	// count as busy until the inner one has gone.
	vt_expect_ret("outer busy under inner", sys_umount("/v1/o", 0), -EBUSY);
	vt_expect_ret("umount inner", sys_umount("/v1/o/p", 0), 0);
	vt_expect_ret("umount outer", sys_umount("/v1/o", 0), 0);
	vt_expect_ret("rmdir outer", sys_rmdir("/v1/o") | sys_rmdir("/v1/ob"), 0);
}

// The order is fixed, since tree() creates the /v1 directory that the other two work in. Each of
// those unmounts what it mounted before it returns.
int main(void)
{
	tree();
	mounts();
	create_over_mount_point();
	vt_end();
}
