// ext2 volumes written by mke2fs on RAM disks: the tree read back file by
// file; a write workload (files, appends, truncates, directories, renames,
// unlinks, symbolic and hard links, attributes, ioctls) that survives a
// remount; ext3 volumes mounted as ext2 when the journal is clean and
// refused when it needs recovery; damaged and crafted volumes refused or
// reported, never a crash. At the end the written volume goes out on the
// console ("ext2img N HEX" per non-zero 1 KiB block) for e2fsck on the host.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "vorix/blk_abi.h"
#include "vorix/ext2_fs_abi.h"
#include "vorix/fiemap_abi.h"
#include "vorix/inotify_abi.h"
#include "vt.h"
#include "extvol.h"

#define MS_RDONLY 1
#define MS_SYNCHRONOUS 16
#define MS_REMOUNT 32

static long sys_setxattr(const char *p, const char *n, const void *v, unsigned long s, int f)
{
	return vt_syscall6(__NR_setxattr, (long)p, (long)n, (long)v, (long)s, f, 0);
}
static long sys_getxattr(const char *p, const char *n, void *v, unsigned long s)
{
	return vt_syscall4(__NR_getxattr, p, n, v, s);
}
static long sys_removexattr(const char *p, const char *n) { return vt_syscall2(__NR_removexattr, p, n); }

#ifndef F_SETLEASE
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#endif

// A write lease needs the only opener of a file; another open breaks it.
static void write_leases(void)
{
	int fd = open("/mnt/w/leased", O_CREAT | O_RDONLY, 0644), other = open("/mnt/w/leased", O_RDONLY);
	long second = vt_syscall3(__NR_fcntl, fd, F_SETLEASE, F_WRLCK);
	close(other);
	long alone = vt_syscall3(__NR_fcntl, fd, F_SETLEASE, F_WRLCK);
	long kind = vt_syscall3(__NR_fcntl, fd, F_GETLEASE, 0);
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	sigprocmask(SIG_BLOCK, &set, &old);
	// No break time: only the holder's downgrade can wake the blocking
	// reader below.
	mkdir("/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_write_file("/proc/sys/fs/lease-break-time", "0\n");
	int pid = fork();
	if (pid == 0) {
		int o = open("/mnt/w/leased", O_RDONLY | O_NONBLOCK);
		_exit(o >= 0 ? 100 : errno == EWOULDBLOCK ? 0 : errno);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	struct timespec ts = {5, 0};
	int sig = sigtimedwait(&set, 0, &ts);
	long broken = vt_syscall3(__NR_fcntl, fd, F_GETLEASE, 0);
	vt_result("ext2-write-lease", second == -EAGAIN && alone == 0 && kind == F_WRLCK && status == 0 && sig == SIGIO &&
					      broken == F_RDLCK,
		  "second %ld alone %ld kind %ld status %x sig %d broken %ld", second, alone, kind, status, sig, broken);
	pid = fork();
	if (pid == 0) {
		int o = open("/mnt/w/leased", O_RDONLY);
		_exit(o >= 0 ? 0 : 1);
	}
	struct timespec pause = {0, 100 * 1000 * 1000};
	nanosleep(&pause, 0);
	int early = waitpid(pid, &status, WNOHANG);
	long down = vt_syscall3(__NR_fcntl, fd, F_SETLEASE, F_RDLCK);
	waitpid(pid, &status, 0);
	vt_result("ext2-write-lease-downgrade-wakes-reader", early == 0 && down == 0 && status == 0,
		  "early %d downgrade %ld status %x", early, down, status);
	vt_write_file("/proc/sys/fs/lease-break-time", "45\n");
	vt_syscall2(__NR_umount, (long)"/proc", 0);
	vt_syscall3(__NR_fcntl, fd, F_SETLEASE, F_UNLCK);
	sigprocmask(SIG_SETMASK, &old, 0);
	close(fd);
}

// On a volume without a free block: what needs one is refused with ENOSPC
// and leaves nothing half made (e2fsck on the host counts the links,
// blocks and inodes); a directory that cannot grow keeps every name it
// took. Then, with room again, it grows.
static void full_volume(int cfd)
{
	struct statfs sfs;
	struct stat before, after;
	// The last few blocks go to direct blocks, which need no indirect one.
	while (write(cfd, buf, 1024) == 1024)
		;
	close(cfd);
	vt_result("ext2-full-no-block", statfs("/mnt", &sfs) == 0 && sfs.f_bfree == 0, "free %ld", (long)sfs.f_bfree);
	stat("/mnt/w/grow", &before);
	vt_expect_ret("ext2-full-mkdir", mkdir("/mnt/w/grow/d", 0755) < 0 ? errno : 0, ENOSPC);
	vt_result("ext2-full-mkdir-nlink", stat("/mnt/w/grow", &after) == 0 && after.st_nlink == before.st_nlink &&
						   after.st_nlink == 2, "nlink %ld", (long)after.st_nlink);
	vt_expect_ret("ext2-full-symlink-60",
		      symlink("0123456789012345678901234567890123456789012345678901234567xy", "/mnt/w/grow/s60") < 0 ? errno : 0,
		      ENOSPC);
	vt_expect_ret("ext2-full-symlink-59",
		      symlink("0123456789012345678901234567890123456789012345678901234567x", "/mnt/w/grow/s59"), 0);
	int made = 0;
	long err = 0;
	for (; made < 200; made++) {
		char p[32];
		snprintf(p, sizeof(p), "/mnt/w/grow/n%03d", made);
		int fd = open(p, O_CREAT | O_WRONLY, 0644);
		if (fd < 0) {
			err = errno;
			break;
		}
		close(fd);
	}
	vt_result("ext2-full-dir-cannot-grow", err == ENOSPC && made > 50 && made < 100, "%d names, errno %ld", made,
		  err);
	int seen = 0;
	DIR *d = opendir("/mnt/w/grow");
	while (d && readdir(d))
		seen++;
	if (d)
		closedir(d);
	vt_result("ext2-full-dir-names", seen == made + 3 && stat("/mnt/w/grow", &after) == 0 && after.st_size == 1024,
		  "%d entries for %d names, size %ld", seen, made, (long)after.st_size);
	unlink("/mnt/w/crumbs");
	vt_expect_ret("ext2-full-dir-grows", mkdir("/mnt/w/grow/d", 0755), 0);
	vt_result("ext2-full-dir-grown", stat("/mnt/w/grow", &after) == 0 && after.st_size == 2048 && after.st_nlink == 3,
		  "size %ld nlink %ld", (long)after.st_size, (long)after.st_nlink);
}

// Attribute calls at their edges on a file system that keeps attributes:
// size 0 asks for a length and copies nothing (the buffer is a bad
// pointer), an empty value is an attribute, a 255-byte name is allowed,
// and the append-only and immutable flags stop attribute and time writes.
static void xattr_edges(void)
{
	const char *f = "/mnt/w/xe";
	char name[257] = "user.", v[8];
	memset(name + 5, 'n', 250);
	int fd = open(f, O_CREAT | O_RDONLY, 0644);
	vt_expect_ret("xattr-edge-file", fd >= 0 ? sys_setxattr(f, "user.k", "value", 5, 0) : fd, 0);
	vt_expect_ret("xattr-edge-size0", sys_getxattr(f, "user.k", (void *)8, 0), 5);
	vt_expect_ret("xattr-edge-list-size0", sys_listxattr(f, (char *)8, 0), 7);
	vt_expect_ret("xattr-edge-empty", sys_setxattr(f, "user.e", "", 0, 0), 0);
	vt_expect_ret("xattr-edge-empty-kept", sys_getxattr(f, "user.e", v, sizeof(v)), 0);
	vt_expect_ret("xattr-edge-empty-create", sys_setxattr(f, "user.e", "", 0, 1), -EEXIST);
	vt_expect_ret("xattr-edge-name255", sys_setxattr(f, name, "x", 1, 0), 0);
	vt_expect_ret("xattr-edge-name255-get", sys_getxattr(f, name, v, sizeof(v)), 1);
	name[255] = 'n';
	vt_expect_ret("xattr-edge-name256", sys_setxattr(f, name, "x", 1, 0), -ERANGE);

	int fl = 0x20; // append-only
	vt_expect_ret("xattr-edge-append", sys_ioctl(fd, EXT2_IOC_SETFLAGS, &fl), 0);
	vt_expect_ret("xattr-edge-append-set", sys_setxattr(f, "user.k", "x", 1, 0), -EPERM);
	vt_expect_ret("xattr-edge-append-remove", sys_removexattr(f, "user.k"), -EPERM);
	vt_expect_ret("xattr-edge-append-get", sys_getxattr(f, "user.k", v, sizeof(v)), 5);
	fl = 0x10; // immutable
	vt_expect_ret("xattr-edge-immutable", sys_ioctl(fd, EXT2_IOC_SETFLAGS, &fl), 0);
	vt_expect_ret("xattr-edge-immutable-set", sys_setxattr(f, "user.k", "x", 1, 0), -EPERM);
	vt_expect_ret("xattr-edge-immutable-utime-now", vt_syscall2(__NR_utime, f, 0), -EACCES);
	fl = 0;
	vt_expect_ret("xattr-edge-clear", sys_ioctl(fd, EXT2_IOC_SETFLAGS, &fl) | vt_syscall2(__NR_utime, f, 0), 0);
	close(fd);
	unlink(f);
}

// Names of 250 bytes take 260-byte records, three to a 1 KiB chunk: 16
// hard links fill six chunks, the last two on the directory's second
// page. Removing the first record of a chunk frees it in place, and the
// next name of its size takes it back.
static void dir_pages(void)
{
	char p[300];
	struct stat st;
	long r = mkdir("/mnt/w/pages", 0755) | write_pattern("/mnt/w/pages-target", O_CREAT | O_WRONLY, 5, 5);
	for (int i = 0; i < 16; i++) {
		snprintf(p, sizeof(p), "/mnt/w/pages/%0250d", i);
		r |= link("/mnt/w/pages-target", p);
	}
	vt_result("ext2-dir-second-page", r == 0 && stat("/mnt/w/pages", &st) == 0 && st.st_size == 6144,
		  "ret %ld size %ld", r, (long)st.st_size);
	snprintf(p, sizeof(p), "/mnt/w/pages/%0250d", 12);
	r = unlink(p);
	snprintf(p, sizeof(p), "/mnt/w/pages/%0250d", 4);
	r |= unlink(p);
	int seen = 0, found = 0;
	DIR *d = opendir("/mnt/w/pages");
	while (d && readdir(d))
		seen++;
	if (d)
		closedir(d);
	for (int i = 0; i < 16; i++) {
		snprintf(p, sizeof(p), "/mnt/w/pages/%0250d", i);
		found += lstat(p, &st) == 0;
	}
	vt_result("ext2-dir-pages-unlink", r == 0 && seen == 16 && found == 14 && stat("/mnt/w/pages-target", &st) == 0 &&
			st.st_nlink == 15, "ret %ld entries %d found %d nlink %ld", r, seen, found, (long)st.st_nlink);
	snprintf(p, sizeof(p), "/mnt/w/pages/%0250d", 99);
	r = link("/mnt/w/pages-target", p);
	vt_result("ext2-dir-pages-reuse", r == 0 && lstat(p, &st) == 0 && stat("/mnt/w/pages", &st) == 0 &&
			st.st_size == 6144, "ret %ld size %ld", r, (long)st.st_size);
}

// The next new inode takes the lowest free number, here the slot of a
// file mke2fs wrote with fields past 128 bytes: its first write clears
// all 256 bytes.
static void new_inode_slot(long old_ino)
{
	struct stat st;
	int fd = open("/mnt/w/reslot", O_CREAT | O_WRONLY, 0644);
	long ino = fd >= 0 && fstat(fd, &st) == 0 ? (long)st.st_ino : -1;
	if (fd >= 0)
		close(fd);
	sync();
	unsigned char gd[32], slot[256];
	int dfd = open("/dev/ram0", O_RDONLY), past = -1;
	if (dfd >= 0 && ino > 0 && pread(dfd, gd, sizeof(gd), 2048) == (long)sizeof(gd)) {
		long itable = gd[8] | gd[9] << 8 | gd[10] << 16 | (long)gd[11] << 24;
		if (pread(dfd, slot, sizeof(slot), itable * 1024 + (ino - 1) * 256) == (long)sizeof(slot))
			for (past = 0; past < 128 && !slot[128 + past]; past++)
				;
	}
	if (dfd >= 0)
		close(dfd);
	vt_result("ext2-new-inode-slot", ino == old_ino && past == 128, "inode %ld (freed %ld), first set byte past 128 at %d",
		  ino, old_ino, past);
	unlink("/mnt/w/reslot");
}

// 83 names of 12-byte records fill a chunk after "." and "..". Removing
// two neighbours in its middle gives their room to the record before
// them, where a name of a 20-byte record then fits: the directory does
// not grow. (Links to one file: no inodes taken.)
static void dir_merge(void)
{
	char p[32];
	struct stat st;
	long r = mkdir("/mnt/w/mg", 0755) | write_pattern("/mnt/w/mg-file", O_CREAT | O_WRONLY, 1, 1);
	for (int i = 0; r == 0 && i < 83; i++) {
		snprintf(p, sizeof(p), "/mnt/w/mg/%04d", i);
		r = link("/mnt/w/mg-file", p);
	}
	long full = stat("/mnt/w/mg", &st) == 0 ? (long)st.st_size : -1;
	r |= unlink("/mnt/w/mg/0010") | unlink("/mnt/w/mg/0011") | link("/mnt/w/mg-file", "/mnt/w/mg/123456789");
	long after = stat("/mnt/w/mg", &st) == 0 ? (long)st.st_size : -1;
	vt_result("ext2-dir-merge", r == 0 && full == 1024 && after == 1024, "ret %ld size %ld then %ld", r, full, after);
	for (int i = 0; i < 83; i++) {
		snprintf(p, sizeof(p), "/mnt/w/mg/%04d", i);
		unlink(p);
	}
	(void)!(unlink("/mnt/w/mg/123456789") | rmdir("/mnt/w/mg") | unlink("/mnt/w/mg-file"));
}

// A user who does not own the file may change neither its flags
// (EACCES), its version (EPERM) nor its window (EACCES); an owner without
// capabilities may change no-dump but not append-only (EPERM).
static void ioctl_permissions(void)
{
	int fd = open("/mnt/w/user-file", O_CREAT | O_WRONLY, 0644);
	if (fd >= 0)
		close(fd);
	long r = chown("/mnt/w/user-file", 1000, 1000);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		int rfd = open("/mnt/w/data", O_RDONLY), ufd = open("/mnt/w/user-file", O_RDONLY);
		int fl = 0, ver = 1, rsv = 8, code = 0;
		code |= (sys_ioctl(rfd, EXT2_IOC_SETFLAGS, &fl) != -EACCES) << 0;
		code |= (sys_ioctl(rfd, EXT2_IOC_SETVERSION, &ver) != -EPERM) << 1;
		code |= (sys_ioctl(rfd, EXT2_IOC_SETRSVSZ, &rsv) != -EACCES) << 2;
		fl = 0x20;
		code |= (sys_ioctl(ufd, EXT2_IOC_SETFLAGS, &fl) != -EPERM) << 3;
		fl = 0x40;
		code |= (sys_ioctl(ufd, EXT2_IOC_SETFLAGS, &fl) != 0) << 4;
		_exit(code);
	}
	int status = -1;
	if (pid > 0)
		waitpid(pid, &status, 0);
	vt_result("ext2-ioctl-permissions", r == 0 && pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
		  "chown %ld, child status %#x", r, status);
	unlink("/mnt/w/user-file");
}

// One block written to a new file, its place on the volume (-1: failed).
static int one_block_file(const char *path)
{
	char one[1024];
	int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644), blk = 0;
	memset(one, 0x52, sizeof(one));
	if (fd < 0 || write(fd, one, sizeof(one)) != sizeof(one) || sys_ioctl(fd, FIBMAP, &blk) < 0 || blk == 0)
		blk = -1;
	if (fd >= 0)
		close(fd);
	return blk;
}

static void workload(void)
{
	struct stat st;
	// A file's window goes with its last writer's close: the next file of
	// this process (the same goal) takes the block after the first one's,
	// where a window left behind would push it past the window's end.
	{
		int a = one_block_file("/mnt/w/rsv-a"), b = one_block_file("/mnt/w/rsv-b");
		vt_result("ext2-window-goes-at-close", a > 0 && b == a + 1, "blocks %d and %d", a, b);
		unlink("/mnt/w/rsv-a");
		unlink("/mnt/w/rsv-b");
	}
	// On the fresh volume, two files appended in turn keep their own runs:
	// their windows double (8, 16, 32, 64), where sharing one area would
	// cut each into 16 pieces.
	{
		int fa = open("/mnt/w/alt-a", O_CREAT | O_WRONLY, 0644), fb = open("/mnt/w/alt-b", O_CREAT | O_WRONLY, 0644);
		memset(buf, 0x5a, 4096);
		for (int i = 0; i < 16; i++) {
			(void)!write(fa, buf, 4096);
			(void)!write(fb, buf, 4096);
		}
		unsigned ea = extents(fa), eb = extents(fb);
		vt_result("ext2-windows-keep-runs", ea >= 1 && ea <= 6 && eb >= 1 && eb <= 6, "extents %u and %u", ea, eb);
		close(fa);
		close(fb);
	}
	// Create, write, append, cut back into the indirect range, grow a hole.
	vt_expect_ret("ext2-create", write_pattern("/mnt/w/data", O_CREAT | O_WRONLY, 200000, 1), 0);
	vt_expect_ret("ext2-append", write_pattern("/mnt/w/data", O_WRONLY | O_APPEND, 5000, 2), 0);
	vt_expect_ret("ext2-truncate-down", truncate("/mnt/w/data", 70000), 0);
	vt_expect_ret("ext2-truncate-up", truncate("/mnt/w/hole", 0) == 0 ? 0 : (write_pattern("/mnt/w/hole", O_CREAT | O_WRONLY, 10, 3), truncate("/mnt/w/hole", 1 << 20)), 0);
	vt_expect_ret("ext2-mkdir", mkdir("/mnt/w/a", 0755) | mkdir("/mnt/w/a/b", 0755) | mkdir("/mnt/w/gone", 0755), 0);
	for (int i = 0; i < 60; i++) {
		char p[64];
		snprintf(p, sizeof(p), "/mnt/w/a/b/name-that-fills-the-directory-%03d", i);
		if (write_pattern(p, O_CREAT | O_WRONLY, i, i) < 0) {
			vt_result("ext2-many-names", 0, "%s", p);
			break;
		}
	}
	vt_expect_ret("ext2-rename-file", rename("/mnt/w/a/b/name-that-fills-the-directory-007", "/mnt/w/moved"), 0);
	vt_expect_ret("ext2-rename-dir", rename("/mnt/w/a", "/mnt/w/a2"), 0);
	vt_expect_ret("ext2-rename-over-empty-dir", rename("/mnt/w/gone", "/mnt/empty"), 0);
	vt_expect_ret("ext2-unlink", unlink("/mnt/w/a2/b/name-that-fills-the-directory-010"), 0);
	vt_expect_ret("ext2-rmdir-notempty", rmdir("/mnt/w/a2") < 0 ? errno : 0, ENOTEMPTY);
	// The parent's link count drops with it (e2fsck on the host counts).
	vt_expect_ret("ext2-rmdir", mkdir("/mnt/w/gone2", 0755) | rmdir("/mnt/w/gone2"), 0);
	struct stat big;
	long big_ino = stat("/mnt/big.bin", &big) == 0 ? (long)big.st_ino : -1;
	vt_expect_ret("ext2-unlink-big", unlink("/mnt/big.bin"), 0);
	new_inode_slot(big_ino);
	vt_expect_ret("ext2-symlink-59", symlink("0123456789012345678901234567890123456789012345678901234567x", "/mnt/w/s59"), 0);
	vt_expect_ret("ext2-symlink-60", symlink("0123456789012345678901234567890123456789012345678901234567xy", "/mnt/w/s60"), 0);
	vt_expect_ret("ext2-link", link("/mnt/w/moved", "/mnt/w/a2/linked"), 0);
	vt_expect_ret("ext2-link-count", stat("/mnt/w/moved", &st) == 0 ? (long)st.st_nlink : -1, 2);
	vt_expect_ret("ext2-mknod-fifo", mknod("/mnt/w/fifo", S_IFIFO | 0600, 0), 0);
	vt_expect_ret("ext2-exists", mkdir("/mnt/w/a2", 0755) < 0 ? errno : 0, EEXIST);
	// Majors above 255 take the new device encoding.
	vt_expect_ret("ext2-mknod-chr300", mknod("/mnt/w/chr", S_IFCHR | 0600, makedev(300, 5)), 0);
	// Set-group-id directories hand down their group, and to directories the bit.
	vt_expect_ret("ext2-sgid-dir", mkdir("/mnt/w/sg", 0755) | chown("/mnt/w/sg", 0, 1234) | chmod("/mnt/w/sg", 02775) |
					       mkdir("/mnt/w/sg/d", 0755) | write_pattern("/mnt/w/sg/f", O_CREAT | O_WRONLY, 1, 0), 0);
	// A directory moved to another parent takes the link its ".." gives
	// along; a name renamed over another's takes one link from its inode.
	{
		struct stat m1, m2, up, kept;
		long r = mkdir("/mnt/w/m1", 0755) | mkdir("/mnt/w/m1/sub", 0755) | mkdir("/mnt/w/m2", 0755) |
			 rename("/mnt/w/m1/sub", "/mnt/w/m2/sub");
		vt_result("ext2-rename-dir-across", r == 0 && stat("/mnt/w/m1", &m1) == 0 && stat("/mnt/w/m2", &m2) == 0 &&
				stat("/mnt/w/m2/sub/..", &up) == 0 && m1.st_nlink == 2 && m2.st_nlink == 3 &&
				up.st_ino == m2.st_ino, "ret %ld nlink %ld %ld", r, (long)m1.st_nlink, (long)m2.st_nlink);
		r = write_pattern("/mnt/w/m2/f1", O_CREAT | O_WRONLY, 10, 1) | write_pattern("/mnt/w/m2/f2", O_CREAT | O_WRONLY, 20, 2) |
		    link("/mnt/w/m2/f2", "/mnt/w/m1/f2link") | rename("/mnt/w/m2/f1", "/mnt/w/m2/f2");
		vt_result("ext2-rename-over-file", r == 0 && stat("/mnt/w/m1/f2link", &kept) == 0 && kept.st_nlink == 1 &&
				stat("/mnt/w/m2/f2", &up) == 0 && up.st_size == 10, "ret %ld nlink %ld", r, (long)kept.st_nlink);
	}

	dir_pages();
	dir_merge();

	// Attributes: two files with equal sets share one block on disk.
	vt_expect_ret("ext2-xattr-set", sys_setxattr("/mnt/w/moved", "user.colour", "blue", 4, 0), 0);
	vt_expect_ret("ext2-xattr-set2", sys_setxattr("/mnt/w/data", "user.colour", "blue", 4, 0), 0);
	vt_expect_ret("ext2-xattr-trusted", sys_setxattr("/mnt/w/data", "trusted.t", "123456", 6, 0), 0);
	vt_expect_ret("ext2-xattr-create-exists", sys_setxattr("/mnt/w/data", "user.colour", "red", 3, 1), -EEXIST);
	vt_expect_ret("ext2-xattr-replace-missing", sys_setxattr("/mnt/w/data", "user.none", "x", 1, 2), -ENODATA);
	vt_expect_ret("ext2-xattr-too-long", sys_setxattr("/mnt/w/data", "user.big", buf, 1025, 0), -ERANGE);
	// Setting and removing an attribute each report an attribute change.
	long in = vt_syscall1(__NR_inotify_init1, IN_NONBLOCK);
	vt_syscall3(__NR_inotify_add_watch, in, "/mnt/w/hole", IN_ATTRIB);
	struct inotify_event ev[4];
	vt_expect_ret("ext2-xattr-set-tmp", sys_setxattr("/mnt/w/hole", "user.tmp", "v", 1, 0), 0);
	long got_set = read(in, ev, sizeof(ev)) == 16 && ev[0].mask == IN_ATTRIB;
	vt_expect_ret("ext2-xattr-gone", sys_removexattr("/mnt/w/hole", "user.tmp"), 0);
	long got_rm = read(in, ev, sizeof(ev)) == 16 && ev[0].mask == IN_ATTRIB;
	vt_result("ext2-xattr-attrib-events", got_set && got_rm, "set %ld remove %ld", got_set, got_rm);
	close(in);
	// An unlinked file gives up its attribute block, or its share of one
	// (e2fsck on the host counts the users).
	vt_expect_ret("ext2-xattr-unlink",
		      write_pattern("/mnt/w/xa1", O_CREAT | O_WRONLY, 1, 1) | write_pattern("/mnt/w/xa2", O_CREAT | O_WRONLY, 1, 1) |
			      sys_setxattr("/mnt/w/xa1", "user.solo", "1", 1, 0) |
			      sys_setxattr("/mnt/w/xa2", "user.colour", "blue", 4, 0) | unlink("/mnt/w/xa1") |
			      unlink("/mnt/w/xa2"),
		      0);
	write_leases();
	char v[64] = "";
	vt_expect_ret("ext2-xattr-get", sys_getxattr("/mnt/w/data", "trusted.t", v, sizeof(v)), 6);
	vt_result("ext2-xattr-value", !memcmp(v, "123456", 6), "%.6s", v);
	vt_expect_ret("ext2-xattr-get-small", sys_getxattr("/mnt/w/data", "trusted.t", v, 2), -ERANGE);
	char list[128];
	long n = sys_listxattr("/mnt/w/data", list, sizeof(list));
	vt_result("ext2-xattr-list", n == 22 && !strcmp(list, "user.colour") && !strcmp(list + 12, "trusted.t"),
		  "%ld", n);
	vt_expect_ret("ext2-xattr-list-small", sys_listxattr("/mnt/w/data", list, 15), -ERANGE);
	xattr_edges();

	// ioctls.
	int fd = open("/mnt/w/data", O_RDONLY), dfd = open("/mnt/w", O_RDONLY);
	int flags = 0x80 | 0x20000 | 0x2000, got = 0, ver = 0x12345;
	vt_expect_ret("ext2-setflags", sys_ioctl(fd, EXT2_IOC_SETFLAGS, &flags), 0);
	vt_expect_ret("ext2-getflags", sys_ioctl(fd, EXT2_IOC_GETFLAGS, &got) == 0 ? got & 0x22080 : -1, 0x80);
	flags = 0x20000;
	(void)sys_ioctl(dfd, EXT2_IOC_SETFLAGS, &flags);
	vt_expect_ret("ext2-topdir-on-dir", sys_ioctl(dfd, EXT2_IOC_GETFLAGS, &got) == 0 ? got & 0x20000 : -1, 0x20000);
	{
		// New entries take the directory's no-dump flag; only a
		// subdirectory also takes directory-synchronous updates.
		int dflags = 0x10040, ff = -1, df = -1;
		int sfd = mkdir("/mnt/w/ds", 0755) == 0 ? open("/mnt/w/ds", O_RDONLY) : -1;
		long r = sfd >= 0 ? sys_ioctl(sfd, EXT2_IOC_SETFLAGS, &dflags) : -1;
		if (sfd >= 0)
			close(sfd);
		int ffd = open("/mnt/w/ds/f", O_CREAT | O_RDONLY, 0644);
		int sub = mkdir("/mnt/w/ds/d", 0755) == 0 ? open("/mnt/w/ds/d", O_RDONLY) : -1;
		if (ffd >= 0 && sys_ioctl(ffd, EXT2_IOC_GETFLAGS, &ff) == 0)
			ff &= 0x30040;
		if (sub >= 0 && sys_ioctl(sub, EXT2_IOC_GETFLAGS, &df) == 0)
			df &= 0x30040;
		vt_result("ext2-inherit-flags", r == 0 && ff == 0x40 && df == 0x10040, "file %#x dir %#x", ff, df);
		if (ffd >= 0)
			close(ffd);
		if (sub >= 0)
			close(sub);
		// The volume is filled to the inode later.
		(void)!(rmdir("/mnt/w/ds/d") | unlink("/mnt/w/ds/f") | rmdir("/mnt/w/ds"));
	}
	vt_expect_ret("ext2-setversion", sys_ioctl(fd, EXT2_IOC_SETVERSION, &ver), 0);
	vt_expect_ret("ext2-getversion", sys_ioctl(fd, EXT2_IOC_GETVERSION, &got) == 0 ? got : -1, 0x12345);
	ioctl_permissions();
	int rsv = 5000;
	vt_expect_ret("ext2-setrsvsz", sys_ioctl(fd, EXT2_IOC_SETRSVSZ, &rsv), 0);
	vt_expect_ret("ext2-getrsvsz", sys_ioctl(fd, EXT2_IOC_GETRSVSZ, &got) == 0 ? got : -1, EXT2_MAX_RESERVE_BLOCKS);
	rsv = 65541;
	(void)sys_ioctl(fd, EXT2_IOC_SETRSVSZ, &rsv);
	vt_expect_ret("ext2-rsvsz-low-bits", sys_ioctl(fd, EXT2_IOC_GETRSVSZ, &got) == 0 ? got : -1, 5);
	vt_expect_ret("ext2-rsvsz-dir", sys_ioctl(dfd, EXT2_IOC_GETRSVSZ, &got), -ENOTTY);
	// Device blocks of file blocks, and the extent map.
	int blk = 0;
	vt_result("ext2-fibmap", sys_ioctl(fd, FIBMAP, &blk) == 0 && blk > 0 && blk < 4096, "%d", blk);
	struct {
		struct fiemap fm;
		struct fiemap_extent fe[8];
	} map = {.fm = {.fm_start = 0, .fm_length = ~0ULL, .fm_extent_count = 8}};
	long r = sys_ioctl(fd, FS_IOC_FIEMAP, &map);
	unsigned long long mapped = 0;
	for (unsigned i = 0; r == 0 && i < map.fm.fm_mapped_extents; i++)
		mapped += map.fe[i].fe_length;
	vt_result("ext2-fiemap", r == 0 && map.fm.fm_mapped_extents >= 1 && mapped == 70656 &&
			(map.fe[map.fm.fm_mapped_extents - 1].fe_flags & FIEMAP_EXTENT_LAST),
		  "ret %ld extents %u bytes %llu", r, map.fm.fm_mapped_extents, mapped);
	close(fd);
	close(dfd);
	int hfd = open("/mnt/w/hole", O_RDONLY);
	blk = 100;
	vt_result("ext2-fibmap-hole", sys_ioctl(hfd, FIBMAP, &blk) == 0 && blk == 0, "%d", blk);
	close(hfd);

	// Filling the volume: the allocator's refusal leaves the counts
	// e2fsck checks consistent (zeros, so the dump stays small).
	int zfd = open("/mnt/w/zeros", O_CREAT | O_WRONLY, 0644);
	int cfd = open("/mnt/w/crumbs", O_CREAT | O_WRONLY, 0644);
	vt_expect_ret("ext2-grow-dir", mkdir("/mnt/w/grow", 0755), 0);
	memset(buf, 0, 65536);
	long w, total = 0;
	while ((w = write(zfd, buf, 65536)) > 0)
		total += w;
	int werr = errno;
	close(zfd);
	vt_result("ext2-fill-enospc", w < 0 && werr == ENOSPC && total > (3 << 20), "%ld bytes, errno %d", total, werr);
	full_volume(cfd);
	// A cut at the first block under the double indirect block frees that
	// whole branch, and the inode's slot for it with it.
	vt_expect_ret("ext2-truncate-dind", truncate("/mnt/w/zeros", (12 + 256) * 1024), 0);
	vt_expect_ret("ext2-fill-truncate", truncate("/mnt/w/zeros", 100000), 0);
	struct statfs sfs;
	vt_result("ext2-statfs", statfs("/mnt", &sfs) == 0 && sfs.f_type == 0xEF53 && sfs.f_bsize == 1024 &&
			sfs.f_bfree > 3000, "type %lx free %ld", (long)sfs.f_type, (long)sfs.f_bfree);
	// One group of 4096 blocks: the first data block, the super block,
	// one descriptor block, two bitmaps and 64 inode-table blocks are
	// overhead (not the 15 reserved descriptor blocks); 204 are reserved.
	// The id is the two halves of the volume's UUID XORed.
	{
		unsigned char sb[1024];
		unsigned long long uuid[2] = {0, 0};
		int dfd = open("/dev/ram0", O_RDONLY);
		if (dfd >= 0 && pread(dfd, sb, sizeof(sb), 1024) == (long)sizeof(sb))
			memcpy(uuid, sb + 0x68, 16);
		if (dfd >= 0)
			close(dfd);
		unsigned long long id = uuid[0] ^ uuid[1];
		vt_result("ext2-statfs-counts", sfs.f_blocks == 4027 && sfs.f_bavail == sfs.f_bfree - 204 &&
				sfs.f_files == 256 && sfs.f_namelen == 255 &&
				(unsigned)sfs.f_fsid.__val[0] == (unsigned)id && (unsigned)sfs.f_fsid.__val[1] == (unsigned)(id >> 32),
			  "blocks %ld avail %ld free %ld files %ld", (long)sfs.f_blocks, (long)sfs.f_bavail, (long)sfs.f_bfree,
			  (long)sfs.f_files);
	}
}

static void check_workload(const char *when)
{
	char name[64];
	long size = -1;
	struct stat st;
	long long sum = file_sum("/mnt/w/data", &size);
	unsigned want = pattern_sum(70000, 1, 2166136261u);
	snprintf(name, sizeof(name), "ext2-data-%s", when);
	vt_result(name, size == 70000 && sum == want, "size %ld sum %llx", size, sum);
	snprintf(name, sizeof(name), "ext2-hole-%s", when);
	sum = file_sum("/mnt/w/hole", &size);
	vt_result(name, size == 1 << 20 && stat("/mnt/w/hole", &st) == 0 && st.st_blocks <= 4, "size %ld blocks %ld",
		  size, (long)st.st_blocks);
	snprintf(name, sizeof(name), "ext2-names-%s", when);
	int missing = 0;
	for (int i = 0; i < 60; i++) {
		char p[80];
		snprintf(p, sizeof(p), "/mnt/w/a2/b/name-that-fills-the-directory-%03d", i);
		int exists = lstat(p, &st) == 0;
		if (exists != (i != 7 && i != 10) || (exists && st.st_size != i))
			missing++;
	}
	vt_result(name, missing == 0, "%d names wrong", missing);
	char t[128] = "";
	snprintf(name, sizeof(name), "ext2-symlinks-%s", when);
	long n59 = readlink("/mnt/w/s59", t, sizeof(t));
	long n60 = readlink("/mnt/w/s60", t, sizeof(t));
	vt_result(name, n59 == 59 && n60 == 60 && !memcmp(t + 58, "xy", 2), "%ld %ld", n59, n60);
	snprintf(name, sizeof(name), "ext2-links-%s", when);
	vt_result(name, stat("/mnt/w/a2/linked", &st) == 0 && st.st_nlink == 2 && lstat("/mnt/big.bin", &st) < 0 &&
			      lstat("/mnt/w/gone", &st) < 0 && stat("/mnt/empty", &st) == 0 && st.st_nlink == 2,
		  "nlink %ld", (long)st.st_nlink);
	snprintf(name, sizeof(name), "ext2-chr300-%s", when);
	vt_result(name, stat("/mnt/w/chr", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 300 &&
			      minor(st.st_rdev) == 5, "rdev %lx", (long)st.st_rdev);
	struct stat d, f;
	snprintf(name, sizeof(name), "ext2-sgid-%s", when);
	vt_result(name, stat("/mnt/w/sg/d", &d) == 0 && stat("/mnt/w/sg/f", &f) == 0 && d.st_gid == 1234 &&
			      (d.st_mode & S_ISGID) && f.st_gid == 1234 && !(f.st_mode & S_ISGID),
		  "dir gid %d mode %o, file gid %d mode %o", (int)d.st_gid, d.st_mode, (int)f.st_gid, f.st_mode);
	char v[16] = "";
	snprintf(name, sizeof(name), "ext2-xattr-%s", when);
	vt_result(name, sys_getxattr("/mnt/w/moved", "user.colour", v, sizeof(v)) == 4 && !memcmp(v, "blue", 4) &&
			      sys_getxattr("/mnt/w/hole", "user.tmp", v, sizeof(v)) == -ENODATA,
		  "%s", v);
}

static void fuzz(int n)
{
	char img[64], name[32];
	snprintf(img, sizeof(img), "/images/fuzz-%d.img", n);
	copy_image(img, "/dev/ram3");
	long r = sys_mount("/dev/ram3", "/mnt", "ext2", 0, "errors=continue");
	if (r == 0) {
		int seen = walk("/mnt", 0);
		// Changes on a damaged volume: refused or done, never a crash.
		(void)write_pattern("/mnt/fuzz-new", O_CREAT | O_WRONLY, 20000, n);
		(void)mkdir("/mnt/fuzz-dir", 0755);
		(void)rename("/mnt/fuzz-new", "/mnt/fuzz-dir/moved");
		(void)unlink("/mnt/hello.txt");
		(void)truncate("/mnt/big.bin", 5000);
		(void)sys_setxattr("/mnt/dir", "user.x", "y", 1, 0);
		vt_printf("fuzz-%d: mounted, %d names seen\n", n, seen);
		r = sys_umount("/mnt");
	}
	snprintf(name, sizeof(name), "fuzz-%d", n);
	vt_result(name, r == 0 || r == -EINVAL, "mount or umount %ld", r);
}

// Loops, repeats and metadata in /big.bin's indirect blocks met by its
// removal; bitmaps on other metadata refused at mount; a live inode whose
// bit is clear met by a new file.
static const struct crafted crafted_images[] = {
	{"/images/ext2.img", "/images/crafted-ind-self.diff", "crafted-ind-self", CRAFT_RM, 0},
	{"/images/ext2.img", "/images/crafted-dind-loop.diff", "crafted-dind-loop", CRAFT_RM, 0},
	{"/images/ext2.img", "/images/crafted-ind-repeat.diff", "crafted-ind-repeat", CRAFT_RM, 0},
	{"/images/ext2.img", "/images/crafted-dind-repeat.diff", "crafted-dind-repeat", CRAFT_RM, 0},
	{"/images/ext2.img", "/images/crafted-ind-itable.diff", "crafted-ind-itable", CRAFT_RM_WRITE, 0},
	{"/images/ext2.img", "/images/crafted-dind-itable.diff", "crafted-dind-itable", CRAFT_CUT, 0},
	{"/images/ext2.img", "/images/crafted-ind-gdt.diff", "crafted-ind-gdt", CRAFT_RM_WRITE, 0},
	{"/images/ext2.img", "/images/crafted-ibitmap-itable.diff", "crafted-ibitmap-itable", CRAFT_WRITE, 1},
	{"/images/ext2.img", "/images/crafted-bbitmap-itable.diff", "crafted-bbitmap-itable", CRAFT_WRITE, 1},
	{"/images/ext2.img", "/images/crafted-bbitmap-gdt.diff", "crafted-bbitmap-gdt", CRAFT_WRITE, 1},
	{"/images/ext2.img", "/images/crafted-ibit-free.diff", "crafted-ibit-free", CRAFT_WRITE, 0},
};

// The group a new file in /mnt/w (group 5, not set-group-ID) takes after
// a remount with opts: the directory's under grpid, the creator's (0)
// otherwise. A refused remount must leave every option as it was.
static long free_blocks(void)
{
	struct statfs sfs;
	return statfs("/mnt", &sfs) == 0 ? (long)sfs.f_bfree : -1;
}

// Equal attribute sets share one block while it has at most 1024 users
// before the new one: the 1025th joins it, the 1026th takes a block of
// its own (e2fsck on the host checks the counts).
static void xattr_share_limit(void)
{
	enum { files = 1026 };
	long ok = mkdir("/mnt/s", 0755) == 0, before = 0, at1025 = 0;
	for (int i = 0; ok && i < files; i++) {
		char p[32];
		snprintf(p, sizeof(p), "/mnt/s/%d", i);
		int fd = open(p, O_CREAT | O_WRONLY, 0644);
		ok = fd >= 0;
		if (fd >= 0)
			close(fd);
	}
	for (int i = 0; ok && i < files; i++) {
		char p[32];
		snprintf(p, sizeof(p), "/mnt/s/%d", i);
		if (i == 0)
			before = free_blocks();
		ok = sys_setxattr(p, "trusted.shared", "same", 4, 0) == 0;
		if (i == 1024)
			at1025 = free_blocks();
	}
	long after = free_blocks();
	vt_result("xattr-share-limit", ok && at1025 == before - 1 && after == before - 2,
		  "ok %ld free %ld, after 1025 %ld, after 1026 %ld", ok, before, at1025, after);
}

// How many 1 KiB blocks of the volume on dev differ from the image base.
static long changed_blocks(const char *dev, const char *base)
{
	static unsigned char blk[1024], was[1024];
	int fd = open(dev, O_RDONLY), bfd = open(base, O_RDONLY);
	long changed = fd < 0 || bfd < 0 ? -1 : 0;
	for (int b = 0; changed >= 0 && b < IMG_SIZE / 1024; b++) {
		if (read(fd, blk, sizeof(blk)) != sizeof(blk) || read(bfd, was, sizeof(was)) != sizeof(was))
			changed = -1;
		else if (memcmp(blk, was, sizeof(blk)))
			changed++;
	}
	if (fd >= 0)
		close(fd);
	if (bfd >= 0)
		close(bfd);
	return changed;
}

static void check_remount_grpid(void)
{
	static const struct {
		const char *opts;
		long ret;
		int gid;
	} cases[] = {
		{"grpid,foo", -EINVAL, 0},
		{"grpid", 0, 5},
		{"nogrpid,foo", -EINVAL, 5},
		{"nogrpid", 0, 0},
	};
	vt_expect_ret("ext2-grpid-dir", chown("/mnt/w", 0, 5), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char name[64];
		snprintf(name, sizeof(name), "ext2-remount-%s", cases[i].opts);
		vt_expect_ret(name, sys_mount("/dev/ram0", "/mnt", "ext2", MS_REMOUNT, cases[i].opts), cases[i].ret);
		struct stat st;
		int fd = open("/mnt/w/grpid", O_CREAT | O_WRONLY, 0644);
		int ok = fd >= 0 && fstat(fd, &st) == 0;
		if (fd >= 0)
			close(fd);
		unlink("/mnt/w/grpid");
		snprintf(name, sizeof(name), "ext2-remount-%s-gid", cases[i].opts);
		vt_result(name, ok && (int)st.st_gid == cases[i].gid, "gid %d", ok ? (int)st.st_gid : -1);
	}
	vt_expect_ret("ext2-grpid-dir-back", chown("/mnt/w", 0, 0), 0);
}

#define PAGE 4096UL
static char ra_buf[64 * 1024];

// Which of the first n pages of fd are cached, as a string of 0/1.
static void resident(int fd, unsigned long n, char *out)
{
	unsigned char vec[64];
	memset(out, '?', n);
	out[n] = 0;
	void *m = mmap(0, n * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED)
		return;
	if (mincore(m, n * PAGE, vec) == 0)
		for (unsigned long i = 0; i < n; i++)
			out[i] = (char)('0' + (vec[i] & 1));
	munmap(m, n * PAGE);
}

// Don't-need drops from the first page that begins at or after offset
// through the page holding the end byte; len 0 or an overflowing end
// means the end of the file.
static void dontneed_ranges(void)
{
	static const struct {
		long off, len;
		unsigned long keep_lo, keep_hi;	// pages expected to stay: [lo, hi)
		unsigned long keep2_lo, keep2_hi;
	} cases[] = {
		{4097, 0, 0, 2, 0, 0},
		{0, 10 * PAGE, 10, 64, 0, 0},
		{5 * PAGE, 1, 0, 5, 6, 64},
		{2 * PAGE, 0x7fffffffffffffffL, 0, 2, 0, 0},
		{3 * PAGE - 1, 2 * PAGE, 0, 3, 5, 64},
	};
	const char *path = "/mnt/w/ra";
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	memset(ra_buf, 0x5a, sizeof(ra_buf));
	for (int i = 0; i < 4; i++)
		write(fd, ra_buf, sizeof(ra_buf));
	fsync(fd);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		for (long off = 0; off < 64 * (long)PAGE; off += sizeof(ra_buf))
			pread(fd, ra_buf, sizeof(ra_buf), off);
		// Pages just read may wait in per-CPU batches that hold a
		// reference; mlock drains them.
		mlock(ra_buf, PAGE);
		munlock(ra_buf, PAGE);
		long r = vt_syscall4(__NR_fadvise64, fd, cases[i].off, cases[i].len, 4);
		char want[65], got[65];
		for (unsigned long p = 0; p < 64; p++)
			want[p] = (p >= cases[i].keep_lo && p < cases[i].keep_hi) ||
					  (p >= cases[i].keep2_lo && p < cases[i].keep2_hi)
				  ? '1'
				  : '0';
		want[64] = 0;
		resident(fd, 64, got);
		vt_result("fadvise dontneed range", r == 0 && strcmp(want, got) == 0, "case %u r %ld want %s got %s", i,
			  r, want, got);
	}
	close(fd);
	unlink(path);
}

// "xattr-eio": /dev/sda fails every write of the attribute block /a owns
// and of the block a new attribute block takes next, on a synchronous
// mount. Each failed set gives -EIO and leaves nothing behind: no user
// counted in the shared block, no block charged to the inode, no block
// allocated; the host's e2fsck checks.
static void xattr_eio(void)
{
	char v[8];
	if (vt_expect_ret("xattr-eio-mount", sys_mount("/dev/sda", "/mnt", "ext2", MS_SYNCHRONOUS, NULL), 0) != 1)
		return;
	// Read once, the block is in the cache of blocks to share.
	vt_expect_ret("xattr-eio-get", sys_getxattr("/mnt/a", "user.k", v, sizeof(v)), 1);
	close(open("/mnt/b", O_CREAT | O_WRONLY, 0644));
	close(open("/mnt/c", O_CREAT | O_WRONLY, 0644));
	vt_expect_ret("xattr-eio-share", sys_setxattr("/mnt/b", "user.k", "v", 1, 0), -EIO);
	vt_expect_ret("xattr-eio-share-again", sys_setxattr("/mnt/b", "user.k", "v", 1, 0), -EIO);
	vt_expect_ret("xattr-eio-new", sys_setxattr("/mnt/c", "user.other", "w", 1, 0), -EIO);
	struct stat sb, sc;
	vt_result("xattr-eio-uncharged", stat("/mnt/b", &sb) == 0 && stat("/mnt/c", &sc) == 0 && sb.st_blocks == 0 &&
		  sc.st_blocks == 0, "blocks %ld and %ld", (long)sb.st_blocks, (long)sc.st_blocks);
	vt_expect_ret("xattr-eio-none", sys_getxattr("/mnt/b", "user.k", v, sizeof(v)), -ENODATA);
	vt_expect_ret("xattr-eio-umount", sys_umount("/mnt"), 0);
}

int main(int argc, char **argv)
{
	mkdir("/mnt", 0755);
	if (argc > 1 && !strcmp(argv[1], "xattr-eio")) {
		xattr_eio();
		vt_end();
	}
	vt_expect_ret("ext2-copy", copy_image("/images/ext2.img", "/dev/ram0"), 0);
	vt_expect_ret("ext2-mount", sys_mount("/dev/ram0", "/mnt", "ext2", 0, NULL), 0);
	check_manifest("ext2-read-tree", "/images/ext2.list", "/mnt");
	vt_expect_ret("ext2-mkdir-w", mkdir("/mnt/w", 0755), 0);
	workload();
	check_workload("before");
	vt_expect_ret("ext2-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("ext2-remount", sys_mount("/dev/ram0", "/mnt", "ext2", 0, NULL), 0);
	check_workload("after");
	dontneed_ranges();
	// A remount to read-only writes the data still dirty in the page
	// cache first: read back from the device right after it.
	static char ro_data[1024], ro_disk[1024];
	int ro_blk = 0;	/* in: the file block; out: its device block */
	{
		memset(ro_data, 'R', sizeof(ro_data));
		int fd = open("/mnt/w/ro-synced", O_CREAT | O_WRONLY, 0644);
		vt_result("ext2-ro-file", fd >= 0 && write(fd, ro_data, sizeof(ro_data)) == (long)sizeof(ro_data) &&
					       sys_ioctl(fd, FIBMAP, &ro_blk) == 0 && ro_blk > 0,
			  "block %d", ro_blk);
		if (fd >= 0)
			close(fd);
	}
	vt_expect_ret("ext2-remount-ro", sys_mount("/dev/ram0", "/mnt", "ext2", MS_REMOUNT | MS_RDONLY, NULL), 0);
	{
		int dfd = open("/dev/ram0", O_RDONLY);
		long n = dfd >= 0 ? pread(dfd, ro_disk, sizeof(ro_disk), (off_t)ro_blk * 1024) : -1;
		vt_result("ext2-remount-ro-writes-data", n == (long)sizeof(ro_disk) && !memcmp(ro_disk, ro_data, sizeof(ro_data)),
			  "read %ld, first byte %d", n, ro_disk[0]);
		if (dfd >= 0)
			close(dfd);
	}
	vt_expect_ret("ext2-ro-refuses", mkdir("/mnt/w/no", 0755) < 0 ? errno : 0, EROFS);
	{
		// Attribute and time writes need the mount's write access; reads do not.
		int fd = open("/mnt/w/data", O_RDONLY);
		char v[8];
		vt_expect_ret("ext2-ro-setxattr", sys_setxattr("/mnt/w/data", "user.ro", "x", 1, 0), -EROFS);
		vt_expect_ret("ext2-ro-fsetxattr", vt_syscall6(__NR_fsetxattr, fd, (long)"user.ro", (long)"x", 1, 0, 0), -EROFS);
		vt_expect_ret("ext2-ro-removexattr", sys_removexattr("/mnt/w/data", "user.colour"), -EROFS);
		vt_expect_ret("ext2-ro-getxattr", sys_getxattr("/mnt/w/data", "user.colour", v, sizeof(v)), 4);
		vt_expect_ret("ext2-ro-utime", vt_syscall2(__NR_utime, "/mnt/w/data", 0), -EROFS);
		close(fd);
	}
	{
		// Read-write again needs a writable device.
		int dfd = open("/dev/ram0", O_RDONLY), on = 1, off = 0;
		vt_expect_ret("ext2-ro-device", dfd >= 0 ? sys_ioctl(dfd, BLKROSET, &on) : -1, 0);
		vt_expect_ret("ext2-remount-rw-ro-device", sys_mount("/dev/ram0", "/mnt", "ext2", MS_REMOUNT, NULL), -EACCES);
		if (dfd >= 0) {
			(void)sys_ioctl(dfd, BLKROSET, &off);
			close(dfd);
		}
	}
	vt_expect_ret("ext2-remount-rw", sys_mount("/dev/ram0", "/mnt", "ext2", MS_REMOUNT, NULL), 0);
	check_remount_grpid();
	vt_expect_ret("ext2-umount2", sys_umount("/mnt"), 0);
	vt_expect_ret("ext2-bad-option", sys_mount("/dev/ram0", "/mnt", "ext2", 0, "foo"), -EINVAL);
	// Without buffer heads on the pages; written and read back.
	vt_expect_ret("ext2-mount-nobh", sys_mount("/dev/ram0", "/mnt", "ext2", 0, "nobh,xip,noreservation,nouid32"), 0);
	vt_expect_ret("ext2-nouid32-chown", chown("/mnt/w/sg/f", 70000, 70000), 0);
	{
		// The mount's options as it shows them: ext2's own ones last.
		static char mounts[4096];
		mkdir("/proc", 0555);
		(void)sys_mount("proc", "/proc", "proc", 0, NULL);
		long n = vt_read_file("/proc/mounts", mounts, sizeof(mounts) - 1);
		mounts[n > 0 ? n : 0] = 0;
		char *line = strstr(mounts, " /mnt ext2 ");
		char *end = line ? strchr(line, '\n') : NULL;
		if (end)
			*end = 0;
		vt_result("ext2-show-options", line && strstr(line, ",nouid32") &&
				strstr(line, ",nobh,noreservation"), "%s", line ? line : "none");
	}
	vt_expect_ret("ext2-nobh-write", write_pattern("/mnt/w/nobh", O_CREAT | O_WRONLY, 150000, 9), 0);
	vt_expect_ret("ext2-nobh-partial", write_pattern("/mnt/w/nobh", O_WRONLY | O_APPEND, 777, 9), 0);
	vt_expect_ret("ext2-umount3", sys_umount("/mnt"), 0);
	vt_expect_ret("ext2-mount-again", sys_mount("/dev/ram0", "/mnt", "ext2", 0, NULL), 0);
	{
		long size = -1;
		long long sum = file_sum("/mnt/w/nobh", &size);
		unsigned want = pattern_sum(777, 9, pattern_sum(150000, 9, 2166136261u));
		vt_result("ext2-nobh-read", size == 150777 && sum == want, "size %ld", size);
		struct stat st;
		vt_result("ext2-nouid32-overflow", stat("/mnt/w/sg/f", &st) == 0 && st.st_uid == 65534 && st.st_gid == 65534,
			  "uid %d gid %d", (int)st.st_uid, (int)st.st_gid);
	}
	vt_expect_ret("ext2-umount4", sys_umount("/mnt"), 0);

	// ext3 volumes: a clean journal is ignored, one needing recovery refused.
	copy_image("/images/ext3.img", "/dev/ram1");
	vt_expect_ret("ext3-clean-mounts", sys_mount("/dev/ram1", "/mnt", "ext2", 0, NULL), 0);
	long size = 0;
	vt_result("ext3-clean-read", file_sum("/mnt/hello.txt", &size) >= 0 && size == 12, "%ld", size);
	vt_expect_ret("ext3-clean-umount", sys_umount("/mnt"), 0);
	copy_image("/images/recover.img", "/dev/ram2");
	vt_expect_ret("ext3-recover-refused", sys_mount("/dev/ram2", "/mnt", "ext2", 1, NULL), -EINVAL);

	// Damaged volumes.
	copy_image("/images/bad-gd.img", "/dev/ram3");
	vt_expect_ret("bad-group-desc", sys_mount("/dev/ram3", "/mnt", "ext2", 0, "errors=continue"), -EINVAL);
	copy_image("/images/bad-icount.img", "/dev/ram4");
	vt_expect_ret("bad-inode-count", sys_mount("/dev/ram4", "/mnt", "ext2", 0, "errors=continue"), -EINVAL);
	copy_image("/images/bad-dirent.img", "/dev/ram5");
	if (vt_expect_ret("bad-dirent-mounts", sys_mount("/dev/ram5", "/mnt", "ext2", 0, "errors=continue"), 0) == 1) {
		// A directory whose only page fails its check is not empty.
		vt_expect_ret("bad-dirent-rmdir", rmdir("/mnt/empty") < 0 ? errno : 0, ENOTEMPTY);
		struct stat st;
		vt_expect_ret("bad-dirent-lookup", stat("/mnt/dir/f01", &st) < 0 ? errno : 0, ENOENT);
		DIR *d = opendir("/mnt/dir");
		errno = 0;
		while (d && readdir(d))
			;
		vt_expect_ret("bad-dirent-readdir", d ? errno : -1, EIO);
		if (d)
			closedir(d);
		vt_expect_ret("bad-dirent-umount", sys_umount("/mnt"), 0);
	}
	copy_image("/images/bad-block.img", "/dev/ram6");
	if (vt_expect_ret("bad-block-mounts", sys_mount("/dev/ram6", "/mnt", "ext2", 1, "errors=continue"), 0) == 1) {
		long sz = 0;
		vt_expect_ret("bad-block-read", file_sum("/mnt/big.bin", &sz), -EIO);
		vt_result("bad-block-other-file", file_sum("/mnt/hello.txt", &sz) >= 0 && sz == 12, "%ld", sz);
		vt_expect_ret("bad-block-umount", sys_umount("/mnt"), 0);
	}
	// An unknown read-only feature: read-only only, also on remount.
	copy_image("/images/ro-compat.img", "/dev/ram7");
	vt_expect_ret("ro-compat-rw-refused", sys_mount("/dev/ram7", "/mnt", "ext2", 0, NULL), -EINVAL);
	if (vt_expect_ret("ro-compat-ro-mounts", sys_mount("/dev/ram7", "/mnt", "ext2", MS_RDONLY, NULL), 0) == 1) {
		vt_expect_ret("ro-compat-remount-rw", sys_mount("/dev/ram7", "/mnt", "ext2", MS_REMOUNT, NULL), -EROFS);
		vt_expect_ret("ro-compat-umount", sys_umount("/mnt"), 0);
	}
	// A revision above 1 mounts, but only read-only, also when a remount
	// asks for writing, and nothing of it is written: not its state, not
	// its mount count.
	copy_image("/images/rev2.img", "/dev/ram8");
	if (vt_expect_ret("rev2-mounts", sys_mount("/dev/ram8", "/mnt", "ext2", 0, NULL), 0) == 1) {
		vt_expect_ret("rev2-read-only", mkdir("/mnt/x", 0755) < 0 ? errno : 0, EROFS);
		vt_expect_ret("rev2-remount-rw", sys_mount("/dev/ram8", "/mnt", "ext2", MS_REMOUNT, NULL), 0);
		vt_expect_ret("rev2-remount-stays-read-only", mkdir("/mnt/x", 0755) < 0 ? errno : 0, EROFS);
		vt_expect_ret("rev2-umount", sys_umount("/mnt"), 0);
		vt_expect_ret("rev2-unwritten", changed_blocks("/dev/ram8", "/images/rev2.img"), 0);
	}
	// On a revision-0 volume a file past 2 GiB upgrades the revision and
	// sets LARGE_FILE, the first attribute block EXT_ATTR; e2fsck on the
	// host then checks the volume.
	copy_image("/images/rev0.img", "/dev/ram8");
	if (vt_expect_ret("rev0-mounts", sys_mount("/dev/ram8", "/mnt", "ext2", 0, NULL), 0) == 1) {
		int fd = open("/mnt/large", O_CREAT | O_WRONLY, 0644);
		vt_expect_ret("rev0-xattr", sys_setxattr("/mnt/large", "trusted.t", "v", 1, 0), 0);
		// The attribute's feature alone upgrades the revision: a
		// revision-0 volume has no feature words.
		{
			unsigned char sb[1024];
			sync();
			int dfd = open("/dev/ram8", O_RDONLY);
			long n = dfd >= 0 ? pread(dfd, sb, sizeof(sb), 1024) : -1;
			if (dfd >= 0)
				close(dfd);
			unsigned rev = sb[76] | sb[77] << 8;
			vt_result("rev0-xattr-upgrades", n == 1024 && rev == 1 && (sb[92] & 0x8) && !(sb[100] & 0x2),
				  "rev %u compat %#x ro_compat %#x", rev, sb[92], sb[100]);
		}
		vt_expect_ret("rev0-large-write", fd >= 0 ? pwrite(fd, "x", 1, 1L << 31) : -1, 1);
		if (fd >= 0)
			close(fd);
		xattr_share_limit();
		vt_expect_ret("rev0-umount", sys_umount("/mnt"), 0);
		unsigned char sb[1024];
		int dfd = open("/dev/ram8", O_RDONLY);
		long n = dfd >= 0 ? pread(dfd, sb, sizeof(sb), 1024) : -1;
		if (dfd >= 0)
			close(dfd);
		unsigned rev = sb[76] | sb[77] << 8, compat = sb[92], ro_compat = sb[100];
		vt_result("rev0-features", n == 1024 && rev == 1 && (compat & 0x8) && (ro_compat & 0x2),
			  "rev %u compat %#x ro_compat %#x", rev, compat, ro_compat);
		dump_changes("/dev/ram8", "/images/rev0.img", "rev0");
	}
	{
		// Its pages go back: the cases after it need the memory.
		int dfd = open("/dev/ram8", O_RDONLY);
		vt_expect_ret("ram8-freed", dfd >= 0 ? sys_ioctl(dfd, BLKFLSBUF, 0) : -1, 0);
		if (dfd >= 0)
			close(dfd);
	}
	// The super block copy of group 1, by "sb=" in 1 KiB units.
	copy_image("/images/sb.img", "/dev/ram9");
	if (vt_expect_ret("sb-copy-mounts", sys_mount("/dev/ram9", "/mnt", "ext2", MS_RDONLY, "sb=8193,errors=continue"), 0) == 1) {
		long sz = 0;
		vt_result("sb-copy-read", file_sum("/mnt/hello.txt", &sz) >= 0 && sz == 12, "%ld", sz);
		vt_expect_ret("sb-copy-umount", sys_umount("/mnt"), 0);
	}
	// A malformed position is reported and the primary used; the rest
	// of the string is then parsed whole, so "sb=8193x" itself is refused.
	vt_expect_ret("sb-invalid", sys_mount("/dev/ram9", "/mnt", "ext2", MS_RDONLY, "sb=8193x,ro"), -EINVAL);
	for (int n = 0; n < 8; n++)
		fuzz(n);
	for (unsigned i = 0; i < sizeof(crafted_images) / sizeof(crafted_images[0]); i++)
		crafted_case(&crafted_images[i], "ext2", "/dev/ram3");
	dump_image("/dev/ram0");
	vt_end();
}
