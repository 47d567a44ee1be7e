// File calls at their edges, from user space: names with trailing slashes,
// "." and ".." in removals, link nesting and walk limits, creation through
// open, descriptor limits, fcntl and the generic ioctls, attribute and
// time calls, record locks split and merged, lock and lease refusals,
// mandatory locks on reads, writes and truncation, flock conversion and
// LOCK_MAND locks, unmount expiry, mount propagation and namespace copies,
// epoll triggers, inotify records and limits, FIFO opens, and the edges of
// procfs, sysfs and devpts files, and buffered file reads, writes and
// mapped pages at the end of file and at faults. Numbers and layouts come from
// the kernel's headers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>

#include "vorix/eventpoll_abi.h"
#include "vorix/fcntl.h"
#include "vorix/inotify_abi.h"
#include "vorix/mman.h"
#include "vorix/personality_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/stat.h"
#include "vorix/time_abi.h"
#include "vt.h"

// The raw system calls used below return a failure as a small negative number and leave errno
// alone, so the tests compare results with the negated names, such as -ENOENT for a name that does
// not exist.
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define EAGAIN 11
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define EMFILE 24
#define ENOTTY 25
#define EFBIG 27
#define ESPIPE 29
#define ERANGE 34
#define EDEADLK 35
#define EOVERFLOW 75
#define EACCES 13
#define ENAMETOOLONG 36
#define ENOTEMPTY 39
#define ELOOP 40
#define EOPNOTSUPP 95

#define MS_RDONLY 0x1
#define MS_NOEXEC 0x8
#define MS_MANDLOCK 0x40
#define MS_REMOUNT 0x20
#define MS_BIND 0x1000
#define MS_REC 0x4000
#define MS_MOVE 0x2000
#define MS_SILENT 0x8000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8
#define CLONE_FS 0x00000200
#define CLONE_NEWNS 0x00020000
#define FIOQSIZE 0x5460
#define FIONREAD 0x541B
#define FIOASYNC 0x5452
#define FIGETBSZ 2
// Both values lie above 999999999, the largest valid nanosecond count: 2^30 - 2 is 1073741822 and
// 2^30 - 1 is 1073741823. In a nanosecond field they can therefore not be mistaken for a real
// time, while 1000000000 stays plainly invalid.
#define UTIME_OMIT ((1L << 30) - 2)
#define UTIME_NOW ((1L << 30) - 1)
#define EFD_SEMAPHORE 1

// Works on true arrays; given a pointer it would divide the pointer's size and yield a wrong
// count. That is why rows() takes the length as its own argument and the callers compute it where
// the table is declared.
#define N(a) (sizeof(a) / sizeof((a)[0]))

// These wrappers take every argument as long, so callers cast pointers themselves and the compiler
// checks neither type nor argument order. The result is handed back as it is, with errors as
// negative values.
static long sc1(long n, long a) { return vt_syscall1(n, a); }
static long sc2(long n, long a, long b) { return vt_syscall2(n, a, b); }
static long sc3(long n, long a, long b, long c) { return vt_syscall3(n, a, b, c); }
static long sc4(long n, long a, long b, long c, long d) { return vt_syscall4(n, a, b, c, d); }
// Borrows the six-argument form and passes 0 as the last argument.
static long vt_syscall5(long n, long a, long b, long c, long d, long e) { return vt_syscall6(n, a, b, c, d, e, 0); }
static long sys_open(const char *p, int flags, int mode) { return sc3(__NR_open, (long)p, flags, mode); }
static long sys_close(long fd) { return sc1(__NR_close, fd); }
static long sys_fcntl(long fd, int cmd, long arg) { return sc3(__NR_fcntl, fd, cmd, arg); }
static long sys_write(long fd, const void *b, long n) { return sc3(__NR_write, fd, (long)b, n); }
static long sys_read(long fd, void *b, long n) { return sc3(__NR_read, fd, (long)b, n); }
// Creates the file if it is missing and leaves the contents of an existing one alone, since there
// is no O_TRUNC. The result is 0 or the negative error of the open, so several tests also use it
// to ask whether a mount can be written to.
static long touch(const char *p)
{
	long fd = sys_open(p, O_WRONLY | O_CREAT, 0644);
	return fd < 0 ? fd : sys_close(fd);
}
static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}

// Runs fn in a child as uid/gid 1000 and reports its exit status.
static int as_user(int (*fn)(void))
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// Groups go first and the user id last: once the uid is 1000 the task no longer has the
		// privilege to change its groups. Dropping the supplementary groups matters to the tests
		// that count on the user being outside group 0.
		sc2(__NR_setgroups, 0, 0);
		sc3(__NR_setresgid, 1000, 1000, 1000);
		sc3(__NR_setresuid, 1000, 1000, 1000);
		vt_syscall1(__NR_exit, fn());
	}
	// Starts as a value that is not success, so a wait that stores nothing cannot pass for a child
	// that returned 0.
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	return status;
}

struct row {
	const char *name;
	long got, want;
};
// Compares and reports; the calls themselves ran while the caller filled in its table. A row's
// side effects are thus already in place here, and a failing row does not stop the ones after it.
static void rows(const struct row *r, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		vt_expect_ret(r[i].name, r[i].got, r[i].want);
}

// A name that runs into the end of the address space without a terminator
// is too long; one that starts there is a fault. The last page is the
// stack's top or mapped here.
static int name_at_the_end(void)
{
	const unsigned long end = 0x7ffffffff000UL;
	char *top = (char *)(end - 4096);
	struct stat s;
	// Two ways to get a writable last page: if it is mapped already, mprotect succeeds and &&
	// skips the rest; if not, mmap places a fresh page at exactly that address. Failure of both
	// gives exit code 1, apart from the 2 of a wrong result.
	if (sc3(__NR_mprotect, (long)top, 4096, PROT_READ | PROT_WRITE) &&
	    vt_syscall6(__NR_mmap, (long)top, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != (long)top)
		return 1;
	// Ten letters fill the page up to its last byte with no terminator, so the copy of a name
	// starting at end - 10 stops at the address limit after 10 bytes. A name starting at end has
	// not even one readable byte.
	memset(top + 4096 - 10, 'a', 10);
	long at_end = sc2(__NR_newstat, end - 10, (long)&s);
	long past = sc2(__NR_newstat, end, (long)&s);
	if (at_end != -ENAMETOOLONG || past != -EFAULT) {
		vt_printf("vt: name at the end %ld, past it %ld\n", at_end, past);
		return 2;
	}
	return 0;
}

// Also lays the ground for later tests: /c itself, the directory /c/a and the root-owned file /c/f
// (mode 0644) stay behind and are used by the functions that main calls after this one.
static void names(void)
{
	sc2(__NR_mkdir, (long)"/c", 0755);
	sc2(__NR_mkdir, (long)"/c/a", 0755);
	touch("/c/f");
	// A descriptor of a regular file, used below as the starting directory of an openat; the walk
	// must refuse it with ENOTDIR before it looks for the name.
	long ffd = sys_open("/c/f", O_RDONLY, 0);
	struct stat s;
	// Rows build on one another. The link row makes /c/g a second name of the inode behind /c/f,
	// so renaming one onto the other has nothing to do and both must remain. That check ORs two
	// stat results, which gives 0 only when both are 0.
	const struct row r[] = {
		{"rmdir dot", sc1(__NR_rmdir, (long)"/c/a/."), -EINVAL},
		{"rmdir dotdot", sc1(__NR_rmdir, (long)"/c/a/.."), -ENOTEMPTY},
		{"rmdir root", sc1(__NR_rmdir, (long)"/"), -EBUSY},
		{"rmdir file", sc1(__NR_rmdir, (long)"/c/f"), -ENOTDIR},
		{"unlink dir slash", sc1(__NR_unlink, (long)"/c/a/"), -EISDIR},
		{"unlink file slash", sc1(__NR_unlink, (long)"/c/f/"), -ENOTDIR},
		{"unlink missing slash", sc1(__NR_unlink, (long)"/c/nothing/"), -ENOENT},
		{"unlinkat flag 1", sc3(__NR_unlinkat, AT_FDCWD, (long)"/c/f", 1), -EINVAL},
		{"linkat flag 1", vt_syscall5(__NR_linkat, AT_FDCWD, (long)"/c/f", AT_FDCWD, (long)"/c/g", 1), -EINVAL},
		{"rename file slash", sc2(__NR_rename, (long)"/c/f/", (long)"/c/q"), -ENOTDIR},
		{"rename to file slash", sc2(__NR_rename, (long)"/c/f", (long)"/c/q/"), -ENOTDIR},
		{"rename dot", sc2(__NR_rename, (long)"/c/a/.", (long)"/c/q"), -EBUSY},
		{"rename dir over file", sc2(__NR_rename, (long)"/c/a", (long)"/c/f"), -ENOTDIR},
		{"rename missing", sc2(__NR_rename, (long)"/c/nothing", (long)"/c/q"), -ENOENT},
		{"link", sc2(__NR_link, (long)"/c/f", (long)"/c/g"), 0},
		{"rename onto own link", sc2(__NR_rename, (long)"/c/f", (long)"/c/g"), 0},
		{"both names stay", sc2(__NR_newstat, (long)"/c/f", (long)&s) | sc2(__NR_newstat, (long)"/c/g", (long)&s), 0},
		{"mkdir trailing slash", sc2(__NR_mkdir, (long)"/c/x/", 0755), 0},
		{"mknod file trailing slash", sc3(__NR_mknod, (long)"/c/y/", S_IFREG | 0644, 0), -ENOENT},
		{"symlink trailing slash", sc2(__NR_symlink, (long)"f", (long)"/c/z/"), -ENOENT},
		{"mknod type 0", sc3(__NR_mknod, (long)"/c/n", 0644, 0), 0},
		{"mknod bad type", sc3(__NR_mknod, (long)"/c/m", 0110644, 0), -EINVAL},
		{"empty name", sc2(__NR_newstat, (long)"", (long)&s), -ENOENT},
		{"slashes and dots", sc2(__NR_newstat, (long)"/c//a/./", (long)&s), 0},
		{"relative to a file", sc4(__NR_openat, ffd, (long)"x", O_RDONLY, 0), -ENOTDIR},
		{"fstatat flag 0x200", sc4(__NR_newfstatat, AT_FDCWD, (long)"/c/f", (long)&s, 0x200), -EINVAL},
		{"readlink size 0", sc3(__NR_readlink, (long)"/c/f", (long)&s, 0), -EINVAL},
		{"open creat slash", sys_open("/c/new/", O_RDWR | O_CREAT, 0644), -EISDIR},
	};
	rows(r, N(r));
	// The mknod row passed 0644 with no type bits at all. Success alone would not show what was
	// made, so the mode is read back and has to say regular file.
	long r2 = sc2(__NR_newstat, (long)"/c/n", (long)&s);
	vt_result("mknod type 0 is regular", r2 == 0 && S_ISREG(s.st_mode), "r %ld mode %x", r2, s.st_mode);
	sys_close(ffd);

	// Nested links: 8 resolve, the 9th is a loop; an open follows its
	// final links one after another instead.
	char a[16], b[16];
	// Builds t1 -> t0, t2 -> t1 and so on up to t9 -> t8. The link texts are relative, so they
	// resolve inside /c, and looking up tN needs N links, each met while the one before is still
	// being resolved.
	touch("/c/t0");
	for (int i = 1; i <= 9; i++) {
		snprintf(a, sizeof(a), "t%d", i - 1);
		snprintf(b, sizeof(b), "/c/t%d", i);
		sc2(__NR_symlink, (long)a, (long)b);
	}
	vt_expect_ret("8 nested links", sc2(__NR_newstat, (long)"/c/t8", (long)&s), 0);
	vt_expect_ret("9 nested links", sc2(__NR_newstat, (long)"/c/t9", (long)&s), -ELOOP);
	vt_expect_ret("open nests like a walk", sys_open("/c/t9", O_RDONLY, 0), -ELOOP);
	// The chain ends at t0, which exists, so O_CREAT creates nothing here. Its effect is that the
	// open follows the trailing links itself, and the same t9 that just failed with ELOOP can be
	// opened.
	long fd = sys_open("/c/t9", O_RDONLY | O_CREAT, 0644);
	vt_result("creating open follows 9 final links", fd >= 0, "%ld", fd);
	sys_close(fd);
	// A creating open follows 32 final links in a row; the 33rd is a loop.
	for (int i = 1; i <= 33; i++) {
		// The first link of this second chain points at the real file t0 and the others at their
		// predecessor, so tl32 reaches the file through exactly 32 links and tl33 through 33.
		if (i == 1)
			strcpy(a, "t0");
		else
			snprintf(a, sizeof(a), "tl%d", i - 1);
		snprintf(b, sizeof(b), "/c/tl%d", i);
		sc2(__NR_symlink, (long)a, (long)b);
	}
	fd = sys_open("/c/tl32", O_WRONLY | O_CREAT, 0644);
	vt_result("creating open follows 32 final links", fd >= 0, "%ld", fd);
	sys_close(fd);
	vt_expect_ret("creating open at 33 final links", sys_open("/c/tl33", O_WRONLY | O_CREAT, 0644), -ELOOP);
	// 40 links in one walk, one after another.
	sc2(__NR_symlink, (long)".", (long)"/c/s");
	// Has to hold the longest name tried below: 4096 characters and the terminator, 4097 bytes.
	// The link walks need far less, 2 + 41 * 2 + 2 = 86 characters.
	static char p[4200];
	// The link /c/s points at ".", so every "/s" in the name uses up one link and lands in /c
	// again without nesting. With n = 40 the walk still reaches /c/f; one more link passes the
	// limit for a whole walk.
	for (int n = 40; n <= 41; n++) {
		strcpy(p, "/c");
		for (int i = 0; i < n; i++)
			strcat(p, "/s");
		strcat(p, "/f");
		vt_expect_ret(n == 40 ? "40 links in a walk" : "41 links in a walk",
			      sc2(__NR_newstat, (long)p, (long)&s), n == 40 ? 0 : -ELOOP);
	}
	// Repeated slashes count as one, so the name means /c however long it is. 4094 slashes and the
	// "c" are 4095 bytes, 4096 with the terminator, which still fits. The next case adds a single
	// slash and no longer does.
	memset(p, '/', 4094);
	strcpy(p + 4094, "c");
	vt_expect_ret("4095-byte name", sc2(__NR_newstat, (long)p, (long)&s), 0);
	memset(p, '/', 4095);
	strcpy(p + 4095, "c");
	vt_expect_ret("4096-byte name", sc2(__NR_newstat, (long)p, (long)&s), -ENAMETOOLONG);
	// The check gets a process of its own because it rewrites the top of its address space; the
	// parent looks at nothing but the exit status.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, name_at_the_end());
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_expect_ret("names at the end of the address space", status, 0);
}

// The file belongs to root and the caller is uid 1000: O_NOATIME is reserved for the owner or a
// privileged task, and the refusal is EPERM although plain reading is allowed.
static int user_noatime(void)
{
	long fd = sys_open("/c/f", O_RDONLY | O_NOATIME, 0);
	return fd == -EPERM ? 0 : 1;
}

// On a file the user may only read: truncating asks for write permission
// even on a read-only open, and access mode 3 asks for both.
static int user_open_needs_write(void)
{
	// A plain read-only open has to work first. Without this step the two refusals below could
	// come from missing read permission and would prove nothing about write permission.
	long fd = sys_open("/c/f", O_RDONLY, 0);
	if (fd < 0)
		return 1;
	sys_close(fd);
	if (sys_open("/c/f", O_RDONLY | O_TRUNC, 0) != -EACCES)
		return 2;
	return sys_open("/c/f", O_ACCMODE, 0) == -EACCES ? 0 : 3;
}

// Runs through as_user, so the lowered limit and the closed descriptors are gone with the child.
// The return codes name the failing step; they do not rise in the order of the steps (8 comes
// before 7).
static int user_nofile(void)
{
	struct rlimit { unsigned long cur, max; } lim = {10, 10};
	if (sc2(__NR_setrlimit, RLIMIT_NOFILE, (long)&lim))
		return 1;
	// Makes the table exactly full: everything from 10 up is closed, then the gaps among 0..9 are
	// filled. Since open returns the lowest free number, filling gap i must return i itself;
	// another number means the table is not as expected.
	for (int i = 10; i < 64; i++)
		sys_close(i);
	for (int i = 0; i < 10; i++)
		if (sys_fcntl(i, F_GETFD, 0) < 0 && sys_open("/c/f", O_RDONLY, 0) != i)
			return 2;
	if (sys_open("/c/f", O_RDONLY, 0) != -EMFILE)
		return 3;
	// Number 10 is the first one outside a limit of 10. The calls word this differently: dup2
	// takes it for a bad descriptor (EBADF), F_DUPFD for a bad argument (EINVAL).
	if (sc2(__NR_dup2, 0, 10) != -EBADF)
		return 4;
	if (sys_fcntl(0, F_DUPFD, 10) != -EINVAL)
		return 5;
	// The entries hold descriptor -1, which poll skips, so the only thing wrong with the call is
	// the count: 11 entries against a limit of 10.
	struct pollfd pf[11];
	for (int i = 0; i < 11; i++)
		pf[i] = (struct pollfd){-1, 0, 0};
	if (sc3(__NR_poll, (long)pf, 11, 0) != -EINVAL)
		return 6;
	// Frees one slot in the full table. If only the low 32 bits of the argument counted,
	// 0x100000003 would mean 3 and the duplicate would succeed there. The open that follows must
	// get 3, which shows the slot was still free.
	sys_close(3);
	// The start is the whole argument: one past 32 bits is past the limit too.
	if (sys_fcntl(0, F_DUPFD, 0x100000003L) != -EINVAL)
		return 8;
	if (sys_open("/c/f", O_RDONLY, 0) != 3)
		return 7;
	return 0;
}

// Leaves /c/cr (mode 0600) and /c/fifo behind; later tests open both by name, so this has to run
// before them.
static void opens(void)
{
	vt_expect_ret("O_NOATIME by another user", as_user(user_noatime), 0);
	vt_expect_ret("O_TRUNC and access mode 3 need write permission", as_user(user_open_needs_write), 0);
	vt_expect_ret("descriptor limit", as_user(user_nofile), 0);
	long fd = sc2(__NR_creat, (long)"/c/cr", 0600);
	// O_CREAT and O_TRUNC act once at the open and are not kept as status flags, so reading the
	// flags back shows the access mode and the large-file flag that the kernel adds by itself.
	vt_expect_ret("creat flags", sys_fcntl(fd, F_GETFL, 0), O_WRONLY | O_LARGEFILE);
	sys_close(fd);
	// The mode 0777 has no effect because the file already exists; the check below finds the 0600
	// given by creat.
	fd = sys_open("/c/cr", O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY, 0777);
	vt_expect_ret("open flags kept", sys_fcntl(fd, F_GETFL, 0), O_RDWR | O_LARGEFILE);
	struct stat s;
	sc2(__NR_newfstat, fd, (long)&s);
	vt_result("existing file keeps its mode", (s.st_mode & 07777) == 0600, "mode %x", s.st_mode);
	sys_close(fd);
	int p[2];
	vt_expect_ret("pipe2 cloexec", sc2(__NR_pipe2, (long)p, O_CLOEXEC), 0);
	// F_GETFD returns 1 for a descriptor with the close-on-exec flag, so the sum is 2 only if both
	// ends carry it; 1 would mean that one end was missed.
	vt_expect_ret("both ends cloexec", sys_fcntl(p[0], F_GETFD, 0) + sys_fcntl(p[1], F_GETFD, 0), 2);
	sys_close(p[0]);
	sys_close(p[1]);
	vt_expect_ret("mkfifo", sc3(__NR_mknod, (long)"/c/fifo", S_IFIFO | 0600, 0), 0);
	vt_expect_ret("fifo write nonblock without reader", sys_open("/c/fifo", O_WRONLY | O_NONBLOCK, 0), -ENXIO);
	// Opening the read end without blocking succeeds with no writer around, while the write end
	// just failed with ENXIO. From here on a reader exists, which lets the nonblocking writer open
	// below.
	long rd = sys_open("/c/fifo", O_RDONLY | O_NONBLOCK, 0);
	vt_result("fifo read nonblock", rd >= 0, "%ld", rd);
	struct pollfd pf = {(int)rd, POLLIN, 0};
	vt_expect_ret("fifo no hang-up before a writer", sc3(__NR_poll, (long)&pf, 1, 0), 0);
	long wr = sys_open("/c/fifo", O_WRONLY | O_NONBLOCK | O_TRUNC, 0);
	vt_result("fifo writer with O_TRUNC", wr >= 0, "%ld", wr);
	sys_close(wr);
	// The poll asks for POLLIN only, but a hang-up is reported whether asked for or not. The same
	// descriptor gave 0 before any writer had come, so the result depends on a writer having been
	// there and gone.
	vt_expect_ret("fifo hang-up after the writer", sc3(__NR_poll, (long)&pf, 1, 0), 1);
	vt_result("fifo POLLHUP", pf.revents & POLLHUP, "revents %x", pf.revents);
	sys_close(rd);

	// O_TRUNC on a FIFO or a device truncates nothing, so it needs no write
	// access to a read-only mount; on a regular file it does.
	sc2(__NR_mkdir, (long)"/c/rof", 0755);
	// The FIFO, the device node and the file are made while the mount can still be written; after
	// the remount their creation would be refused, and the opens below would fail for want of a
	// name.
	sys_mount("none", "/c/rof", "ramfs", 0, 0);
	sc3(__NR_mknod, (long)"/c/rof/fifo", S_IFIFO | 0600, 0);
	sc3(__NR_mknod, (long)"/c/rof/null", S_IFCHR | 0666, (1 << 8) | 3);
	touch("/c/rof/file");
	vt_expect_ret("read-only remount", sys_mount("none", "/c/rof", "ramfs", MS_REMOUNT | MS_RDONLY, 0), 0);
	rd = sys_open("/c/rof/fifo", O_RDONLY | O_NONBLOCK | O_TRUNC, 0);
	vt_result("O_TRUNC fifo on a read-only mount", rd >= 0, "%ld", rd);
	sys_close(rd);
	wr = sys_open("/c/rof/null", O_WRONLY | O_TRUNC, 0);
	vt_result("O_TRUNC device on a read-only mount", wr >= 0, "%ld", wr);
	sys_close(wr);
	vt_expect_ret("O_TRUNC file on a read-only mount", sys_open("/c/rof/file", O_RDONLY | O_TRUNC, 0), -30);
	sc2(__NR_umount, (long)"/c/rof", 0);
}

// In a chroot on its own mount, creating opens whose trailing link leaves
// the parent (an absolute text, a "..") hold nothing once closed: the
// mount unmounts after the task has gone.
static int creating_opens_chrooted(void)
{
	// An absolute link text starts from the task's root, so inside the chroot /made lies on the
	// test's own mount, and ../up seen from /d gives /up. Both targets are looked up by those
	// names at the end.
	if (sc1(__NR_chroot, (long)"/c/cj") || sc1(__NR_chdir, (long)"/"))
		return 1;
	sc2(__NR_mkdir, (long)"/d", 0755);
	sc2(__NR_symlink, (long)"/made", (long)"/abs");
	sc2(__NR_symlink, (long)"../up", (long)"/d/rel");
	// The first round creates the two files, the other three find them in place, so both ways
	// through the open are taken. A reference kept by any of them would show up later as a busy
	// mount.
	for (int i = 0; i < 4; i++) {
		long a = sys_open("/abs", O_WRONLY | O_CREAT, 0644), b = sys_open("/d/rel", O_WRONLY | O_CREAT, 0644);
		if (a < 0 || b < 0)
			return 2;
		sys_close(a);
		sys_close(b);
	}
	struct stat s;
	return sc2(__NR_newstat, (long)"/made", (long)&s) || sc2(__NR_newstat, (long)"/up", (long)&s) ? 3 : 0;
}

static void creating_opens_through_links(void)
{
	struct stat s;
	// A link to the root names no file to create, and none is made there.
	sc2(__NR_symlink, (long)"/", (long)"/c/toroot");
	vt_expect_ret("create through a link to /", sys_open("/c/toroot", O_WRONLY | O_CREAT, 0644), -EISDIR);
	vt_expect_ret("nothing made in /", sc2(__NR_newstat, (long)"/toroot", (long)&s), -ENOENT);

	sc2(__NR_mkdir, (long)"/c/cj", 0755);
	vt_expect_ret("mount for the chroot", sys_mount("none", "/c/cj", "ramfs", 0, 0), 0);
	// A child is used because it cannot simply leave the chroot again, and because its exit
	// releases the root and working directory it holds on /c/cj. The unmount below can then fail
	// only over something the opens left behind.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, creating_opens_chrooted());
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_expect_ret("creating opens through links in a chroot", status, 0);
	vt_expect_ret("the chroot's mount unmounts", sc2(__NR_umount, (long)"/c/cj", 0), 0);
}

// Works on the files that opens() left, /c/cr and /c/fifo. As a side effect the test process
// becomes leader of its own process group and goes on ignoring SIGXFSZ.
static void fcntl_ioctl(void)
{
	long fd = sys_open("/c/cr", O_RDWR | O_TRUNC, 0);
	static char buf[100];
	sys_write(fd, buf, 100);
	// FIONREAD on a regular file counts from the position to the end: 100 bytes written and
	// position 10 give 90.
	sc3(__NR_lseek, fd, 10, 0);
	int n = -1;
	vt_expect_ret("FIONREAD file", sc3(__NR_ioctl, fd, FIONREAD, (long)&n), 0);
	vt_expect_ret("FIONREAD rest", n, 90);
	n = -1;
	vt_expect_ret("FIGETBSZ", sc3(__NR_ioctl, fd, FIGETBSZ, (long)&n), 0);
	vt_result("FIGETBSZ size", n > 0, "%d", n);
	n = 1;
	vt_expect_ret("FIOASYNC without fasync", sc3(__NR_ioctl, fd, FIOASYNC, (long)&n), -ENOTTY);
	// Opened for both directions, so the open does not wait for a peer, and the writes below
	// always have a reader.
	long fifo = sys_open("/c/fifo", O_RDWR, 0);
	long long q;
	vt_expect_ret("FIOQSIZE on fifo", sc3(__NR_ioctl, fifo, FIOQSIZE, (long)&q), -ENOTTY);
	// A FIFO counts what it holds across its buffers; it knows no other request.
	sys_write(fifo, buf, 100);
	// More than one page, so together with the 100 bytes before it the data is spread over several
	// pipe buffers. The expected count is the sum, 100 + 5000 = 5100, not what the first buffer
	// holds.
	static char most[5000];
	sys_write(fifo, most, sizeof(most));
	n = -1;
	vt_expect_ret("FIONREAD fifo", sc3(__NR_ioctl, fifo, FIONREAD, (long)&n), 0);
	vt_expect_ret("FIONREAD fifo count", n, 5100);
	vt_expect_ret("FIONREAD fifo to unmapped memory", sc3(__NR_ioctl, fifo, FIONREAD, 8), -EFAULT);
	vt_expect_ret("other fifo request", sc3(__NR_ioctl, fifo, 0x5401, (long)&q), -EINVAL);
	sys_close(fifo);
	vt_expect_ret("fifo open without a direction", sys_open("/c/fifo", 3 | O_NONBLOCK, 0), -EINVAL);
	long me = vt_syscall0(__NR_getpid);
	// Makes the process the leader of a group whose id equals its pid, so that the negative value
	// -me names a group that exists.
	sc2(__NR_setpgid, 0, 0);
	vt_expect_ret("F_SETOWN group", sys_fcntl(fd, F_SETOWN, -me), 0);
	vt_expect_ret("F_GETOWN group", sys_fcntl(fd, F_GETOWN, 0), -me);
	// Counts on no process having pid 30000. F_SETOWN accepts the number and simply leaves the
	// file without an owner, which then reads back as 0; the _EX form below reports the same miss
	// as ESRCH.
	vt_expect_ret("F_SETOWN missing pid", sys_fcntl(fd, F_SETOWN, 30000), 0);
	vt_expect_ret("F_GETOWN after missing pid", sys_fcntl(fd, F_GETOWN, 0), 0);
	struct f_owner_ex ex = {3, 1};
	vt_expect_ret("F_SETOWN_EX type 3", sys_fcntl(fd, F_SETOWN_EX, (long)&ex), -EINVAL);
	ex = (struct f_owner_ex){F_OWNER_PID, 30000};
	vt_expect_ret("F_SETOWN_EX missing pid", sys_fcntl(fd, F_SETOWN_EX, (long)&ex), -ESRCH);
	// The owner reads back with the kind it was set as.
	struct f_owner_ex got[2] = {{-1, -1}, {-1, -1}};
	// F_GETOWN shows a thread and a process alike as a positive number; the _EX form returns the
	// kind as well. Both result slots start as -1, so one the kernel did not fill cannot look
	// right.
	ex = (struct f_owner_ex){F_OWNER_TID, (int)me};
	long set_tid = sys_fcntl(fd, F_SETOWN_EX, (long)&ex) | sys_fcntl(fd, F_GETOWN_EX, (long)&got[0]);
	long set_grp = sys_fcntl(fd, F_SETOWN, -me) | sys_fcntl(fd, F_GETOWN_EX, (long)&got[1]);
	vt_result("F_GETOWN_EX thread and group", !set_tid && !set_grp && got[0].type == F_OWNER_TID && got[0].pid == me &&
							   got[1].type == F_OWNER_PGRP && got[1].pid == me,
		  "%ld %ld: %d/%d %d/%d", set_tid, set_grp, got[0].type, got[0].pid, got[1].type, got[1].pid);
	vt_expect_ret("F_SETSIG 0", sys_fcntl(fd, F_SETSIG, 0), 0);
	vt_expect_ret("F_NOTIFY on a file", sys_fcntl(fd, F_NOTIFY, 2), -ENOTDIR);
	sys_close(fd);

	// Attributes and times.
	long long bad[4] = {0, 1000000000, 0, 0};
	long long omit[4] = {0, UTIME_OMIT, 0, UTIME_OMIT}, times[4] = {1, 0, 2, 0};
	long usec[4] = {0, 1000000, 0, 0};
	// Sizes one past what is allowed: 65537 bytes of value against 65536, and a name of "user."
	// plus 251 letters, 256 characters, against 255. The buffers are static and start as zeros, so
	// the name is terminated after its 256 characters.
	static char big[65537], nm[260];
	memset(nm, 'a', 256);
	memcpy(nm, "user.", 5);
	fd = sys_open("/c/cr", O_RDONLY, 0);
	// Several rows fix the order of checks by giving two reasons to fail. With both times omitted
	// the missing path is not even looked up, and a negative size is refused before the missing
	// file is noticed.
	const struct row r[] = {
		{"utimensat omit on missing", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/nothing", (long)omit, 0), 0},
		{"utimensat nsec 1e9", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/cr", (long)bad, 0), -EINVAL},
		{"utimensat fd nofollow", sc4(__NR_utimensat, fd, 0, (long)times, AT_SYMLINK_NOFOLLOW), -EINVAL},
		{"utimes usec 1e6", sc2(__NR_utimes, (long)"/c/cr", (long)usec), -EINVAL},
		{"setxattr flags 4", vt_syscall5(__NR_setxattr, (long)"/c/cr", (long)"user.a", (long)"v", 1, 4), -EINVAL},
		{"setxattr 256-byte name", vt_syscall5(__NR_setxattr, (long)"/c/cr", (long)nm, (long)"v", 1, 0), -ERANGE},
		{"setxattr empty name", vt_syscall5(__NR_setxattr, (long)"/c/cr", (long)"", (long)"v", 1, 0), -ERANGE},
		{"setxattr 65537 bytes", vt_syscall5(__NR_setxattr, (long)"/c/cr", (long)"user.a", (long)big, 65537, 0), -E2BIG},
		{"truncate dir", sc2(__NR_truncate, (long)"/c/a", 0), -EISDIR},
		{"truncate fifo", sc2(__NR_truncate, (long)"/c/fifo", 0), -EINVAL},
		{"truncate negative", sc2(__NR_truncate, (long)"/c/nothing", -1), -EINVAL},
		{"ftruncate read-only", sc2(__NR_ftruncate, fd, 0), -EINVAL},
		{"access mode 8", sc2(__NR_access, (long)"/c/cr", 8), -EINVAL},
		{"fallocate mode 2", sc4(__NR_fallocate, fd, 2, 0, 10), -EOPNOTSUPP},
	};
	rows(r, N(r));
	int pp[2];
	sc2(__NR_pipe2, (long)pp, 0);
	vt_expect_ret("fallocate pipe", sc4(__NR_fallocate, pp[1], 0, 0, 10), -ESPIPE);
	sys_close(pp[0]);
	sys_close(pp[1]);
	// A range whose end wraps past the largest offset is too big, before
	// the file system is asked (ramfs cannot preallocate at all).
	long wfd = sys_open("/c/cr", O_WRONLY, 0);
	// The start lies 0xff bytes below the largest offset 0x7fffffffffffffff, so a length of 0x1000
	// runs past it. The next call has a harmless range and therefore gets as far as the file
	// system's own refusal.
	vt_expect_ret("fallocate ending past the largest offset", sc4(__NR_fallocate, wfd, 0, 0x7fffffffffffff00L, 0x1000),
		      -EFBIG);
	vt_expect_ret("fallocate on ramfs", sc4(__NR_fallocate, wfd, 0, 0, 10), -EOPNOTSUPP);
	sys_close(wfd);
	sys_close(fd);

	// chmod with mode -1 and chown with both ids -1 change only the change time.
	struct stat before, after;
	for (int i = 0; i < 2; i++) {
		sc2(__NR_newstat, (long)"/c/cr", (long)&before);
		// Two milliseconds between the two looks at the file, so that a change time taken anew can
		// differ from the earlier one.
		struct timespec pause = {0, 2000000};
		sc2(__NR_nanosleep, (long)&pause, 0);
		// Round 0 is the chmod and round 1 the chown. For both, -1 means leave as it is, so mode
		// and owner have to compare equal while the change time moves on.
		long r = i ? sc3(__NR_chown, (long)"/c/cr", -1, -1) : sc2(__NR_chmod, (long)"/c/cr", -1);
		sc2(__NR_newstat, (long)"/c/cr", (long)&after);
		vt_result(i ? "chown -1 -1 touches the change time" : "chmod -1 touches the change time",
			  r == 0 && after.st_mode == before.st_mode && after.st_uid == before.st_uid &&
				  (after.st_ctime != before.st_ctime || after.st_ctime_nsec != before.st_ctime_nsec),
			  "r %ld mode %x/%x", r, before.st_mode, after.st_mode);
	}
	// access on read-only and no-exec mounts.
	sc2(__NR_mkdir, (long)"/c/ax", 0755);
	sys_mount("none", "/c/ax", "ramfs", 0, 0);
	touch("/c/ax/f");
	// The file is executable by its mode, so the X_OK refusal below can only come from the mount.
	// It has to be set before the remount, which forbids changes.
	sc2(__NR_chmod, (long)"/c/ax/f", 0755);
	sys_mount("none", "/c/ax", "ramfs", MS_REMOUNT | MS_RDONLY | MS_NOEXEC, 0);
	vt_expect_ret("access W_OK on a read-only mount", sc2(__NR_access, (long)"/c/ax/f", 2), -30);
	vt_expect_ret("access X_OK on a no-exec mount", sc2(__NR_access, (long)"/c/ax/f", 1), -13);
	vt_expect_ret("access R_OK there", sc2(__NR_access, (long)"/c/ax/f", 4), 0);
	sc2(__NR_umount, (long)"/c/ax", 0);
	// Past the file-size limit: SIGXFSZ (ignored here) and EFBIG.
	struct k_sigaction ign = {SIG_IGN, 0, 0, 0};
	sc4(__NR_rt_sigaction, SIGXFSZ, (long)&ign, 0, 8);
	// Only the soft limit is lowered; the hard one stays unlimited so that the old pair can be put
	// back afterwards. Later tests write larger files and would fail if the limit of 4096 stayed.
	struct rlimit { unsigned long cur, max; } lim = {4096, ~0UL}, old;
	sc2(__NR_getrlimit, RLIMIT_FSIZE, (long)&old);
	sc2(__NR_setrlimit, RLIMIT_FSIZE, (long)&lim);
	vt_expect_ret("truncate past the size limit", sc2(__NR_truncate, (long)"/c/cr", 8192), -EFBIG);
	sc2(__NR_setrlimit, RLIMIT_FSIZE, (long)&old);
}

// Under mandatory locking a file mapped shared and writable takes no
// record lock; a private mapping does not stand in the way.
static void mandatory_mapped(void)
{
	sc2(__NR_mkdir, (long)"/c/ml", 0755);
	sys_mount("none", "/c/ml", "ramfs", MS_MANDLOCK, 0);
	long fd = sys_open("/c/ml/f", O_RDWR | O_CREAT, 0644);
	sc2(__NR_chmod, (long)"/c/ml/f", 02644);	/* set-group-id without group execute */
	sc2(__NR_ftruncate, fd, 4096);
	static const struct {
		const char *name;
		int flags;
		long want;
	} cases[] = {
		{"mandatory lock on a shared writable mapping", MAP_SHARED, -EAGAIN},
		{"mandatory lock on a private mapping", MAP_PRIVATE, 0},
		{"mandatory lock once unmapped", 0, 0},
	};
	// The last case maps nothing and must get its lock. It shows that the refusal in the first
	// case came from the mapping and went away with it.
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long map = 0;
		if (cases[i].flags)
			map = vt_syscall6(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, cases[i].flags, fd, 0);
		struct flock l = {F_WRLCK, SEEK_SET, 0, 1, 0};
		vt_expect_ret(cases[i].name, sys_fcntl(fd, F_SETLK, (long)&l), cases[i].want);
		// A length of 0 reaches to the end of the file, so this drops whatever the case locked.
		// Together with the unmap below, the next case starts from an unlocked and unmapped file.
		l = (struct flock){F_UNLCK, SEEK_SET, 0, 0, 0};
		sys_fcntl(fd, F_SETLK, (long)&l);
		if (map > 0)
			sc2(__NR_munmap, map, 4096);
	}
	sys_close(fd);
	sc2(__NR_umount, (long)"/c/ml", 0);
}

// Asks about a write lock because that conflicts with read and write locks alike. On a conflict
// the kernel overwrites *out with the lock in the way; without one it sets the type to F_UNLCK. A
// process's own locks do not count, so the callers ask from a forked child, which inherits none.
static long getlk(long fd, long start, long len, struct flock *out)
{
	*out = (struct flock){F_WRLCK, SEEK_SET, start, len, 0};
	return sys_fcntl(fd, F_GETLK, (long)out);
}

// Record-lock and flock requests that are refused before any list is
// touched, and the bases a range is taken from.
static void lock_requests(void)
{
	long rw = sys_open("/c/lk", O_RDWR | O_CREAT | O_TRUNC, 0644);
	static char hundred[100];
	sys_write(rw, hundred, sizeof(hundred));
	long ro = sys_open("/c/lk", O_RDONLY, 0), wo = sys_open("/c/lk", O_WRONLY, 0);
	long noacc = sys_open("/c/lk", O_ACCMODE, 0);
	// One request for each refusal, on a file of 100 bytes. From its end, -101 gives start -1; 100
	// plus the largest offset overflows the start. Both are EINVAL. A valid start whose end passes
	// the largest offset, max - 5 with length 100, is EOVERFLOW instead.
	struct flock rd = {F_RDLCK, SEEK_SET, 0, 1, 0}, wr = {F_WRLCK, SEEK_SET, 0, 1, 0};
	struct flock un = {F_UNLCK, SEEK_SET, 0, 0, 0}, bad_type = {3, SEEK_SET, 0, 1, 0};
	struct flock bad_whence = {F_WRLCK, 3, 0, 1, 0};
	struct flock past_max = {F_WRLCK, SEEK_SET, 0x7fffffffffffffffLL - 5, 100, 0};
	struct flock before_start = {F_WRLCK, SEEK_END, -101, 1, 0};
	struct flock start_past_max = {F_WRLCK, SEEK_END, 0x7fffffffffffffffLL, 1, 0};
	struct flock getlk_unlock = {F_UNLCK, SEEK_SET, 0, 1, 0};
	const struct row r[] = {
		{"read lock on a write-only file", sys_fcntl(wo, F_SETLK, (long)&rd), -EBADF},
		{"write lock on a read-only file", sys_fcntl(ro, F_SETLK, (long)&wr), -EBADF},
		{"unlock on a read-only file", sys_fcntl(ro, F_SETLK, (long)&un), 0},
		{"lock of an unknown type", sys_fcntl(rw, F_SETLK, (long)&bad_type), -EINVAL},
		{"lock from an unknown base", sys_fcntl(rw, F_SETLK, (long)&bad_whence), -EINVAL},
		{"lock past the largest offset", sys_fcntl(rw, F_SETLK, (long)&past_max), -EOVERFLOW},
		{"test past the largest offset", sys_fcntl(rw, F_GETLK, (long)&past_max), -EOVERFLOW},
		{"lock before the start from the end", sys_fcntl(rw, F_SETLK, (long)&before_start), -EINVAL},
		{"lock starting past the largest offset", sys_fcntl(rw, F_SETLK, (long)&start_past_max), -EINVAL},
		{"test of an unlock", sys_fcntl(rw, F_GETLK, (long)&getlk_unlock), -EINVAL},
		{"test into a bad address", sys_fcntl(rw, F_GETLK, 8), -EFAULT},
		{"lock from a bad address", sys_fcntl(rw, F_SETLK, 8), -EFAULT},
		{"flock on a closed descriptor", sc2(__NR_flock, 999, LOCK_SH), -EBADF},
		{"flock on a file open for neither", sc2(__NR_flock, noacc, LOCK_SH), -EBADF},
		{"flock unlock on a file open for neither", sc2(__NR_flock, noacc, LOCK_UN), 0},
	};
	rows(r, N(r));

	// From the end: 90..94; from the position 30 backwards: 20..29.
	struct flock end = {F_WRLCK, SEEK_END, -10, 5, 0}, cur = {F_RDLCK, SEEK_CUR, 0, -10, 0};
	sys_fcntl(rw, F_SETLK, (long)&end);
	// The position is read when the lock is requested, so the seek has to come first. A negative
	// length covers the bytes before the start: position 30 and length -10 lock 20..29.
	sc3(__NR_lseek, rw, 30, 0);
	sys_fcntl(rw, F_SETLK, (long)&cur);
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		struct flock a, b;
		// The first question covers the whole file and must name the lower lock at 20; the second
		// starts at 50 and must find the one at 90. The failing half shows in the exit code, 1 for
		// the first and 2 for the second.
		int bad = getlk(rw, 0, 0, &a) || a.l_type != F_RDLCK || a.l_start != 20 || a.l_len != 10;
		bad |= (getlk(rw, 50, 0, &b) || b.l_type != F_WRLCK || b.l_start != 90 || b.l_len != 5) << 1;
		vt_syscall1(__NR_exit, bad);
	}
	int status = -1;
	sc4(__NR_wait4, child, (long)&status, 0, 0);
	vt_expect_ret("ranges from the end and from the position", status, 0);
	// Closing any descriptor of a file drops all record locks the process has on it, even those
	// set through another one. The closes therefore wait until the child has answered.
	sys_close(noacc);
	sys_close(wo);
	sys_close(ro);
	sys_close(rw);
}

// Under mandatory locking another owner's record lock stops reads and
// writes of its range, truncation into it and opens that truncate; the
// owner's own locks stop nothing, and a blocking read waits for the unlock.
static void mandatory_io(void)
{
	sc2(__NR_mkdir, (long)"/c/mi", 0755);
	sys_mount("none", "/c/mi", "ramfs", MS_MANDLOCK, 0);
	long fd = sys_open("/c/mi/f", O_RDWR | O_CREAT, 0644);
	static char buf[64];
	sys_write(fd, buf, sizeof(buf));
	sc2(__NR_chmod, (long)"/c/mi/f", 02644);
	// A second open of the same file that does not block: on a conflict it gets EAGAIN at once,
	// while the same conflict through fd would put the caller to sleep.
	long nb = sys_open("/c/mi/f", O_RDWR | O_NONBLOCK, 0);
	int ready[2], done[2];
	vt_syscall2(__NR_pipe2, ready, 0);
	// The done pipe does not block, so a read from it answers at once whether the child had
	// already written its byte.
	vt_syscall2(__NR_pipe2, done, O_NONBLOCK);
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		struct flock l = {F_WRLCK, SEEK_SET, 0, 10, 0};
		sys_fcntl(fd, F_SETLK, (long)&l);
		sys_write(ready[1], "r", 1);
		// The child keeps the lock for 200 ms, the time the parent has for its list of refusals.
		// The byte goes into the pipe before the unlock, so a read that truly waited for the
		// unlock must find it there.
		struct timespec ts = {0, 200000000};
		sc2(__NR_nanosleep, (long)&ts, 0);
		sys_write(done[1], "d", 1);
		l.l_type = F_UNLCK;
		sys_fcntl(fd, F_SETLK, (long)&l);
		vt_syscall1(__NR_exit, 0);
	}
	char c;
	sys_read(ready[0], &c, 1);
	char text[512];
	long n = vt_read_file("/proc/locks", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	vt_result("proc locks shows the mandatory lock", strstr(text, "POSIX  MANDATORY WRITE ") != 0, "%s", text);
	// The child's lock covers bytes 0..9. A read at 2 lies inside it, a write at 8..11 overlaps
	// bytes 8 and 9, and a read at 20 is clear of it. Cutting the file to 5 bytes would remove the
	// locked bytes 5..9.
	const struct row r[] = {
		{"mandatory: read in another's lock", sc4(__NR_pread64, nb, (long)buf, 4, 2), -EAGAIN},
		{"mandatory: write in another's lock", sc4(__NR_pwrite64, nb, (long)buf, 4, 8), -EAGAIN},
		{"mandatory: read past another's lock", sc4(__NR_pread64, nb, (long)buf, 4, 20), 4},
		{"mandatory: truncate into another's lock", sc2(__NR_ftruncate, nb, 5), -EAGAIN},
		{"mandatory: truncating open", sys_open("/c/mi/f", O_RDWR | O_TRUNC, 0), -EAGAIN},
	};
	rows(r, N(r));
	// Through the blocking descriptor the same read sleeps until the lock goes. Finding the "d"
	// directly afterwards proves the order; had the read not waited, the pipe would still be empty
	// and the nonblocking read would fail.
	n = sc4(__NR_pread64, fd, (long)buf, 4, 0);
	long waited = sys_read(done[0], &c, 1);
	vt_result("mandatory: blocking read waits for the unlock", n == 4 && waited == 1, "read %ld, unlock seen %ld", n,
		  waited);
	int status = -1;
	sc4(__NR_wait4, child, (long)&status, 0, 0);
	// Record locks belong to the process and not to the descriptor. The whole file is locked
	// through fd, yet a write through nb passes, since both are the same owner.
	struct flock own = {F_WRLCK, SEEK_SET, 0, 0, 0};
	sys_fcntl(fd, F_SETLK, (long)&own);
	vt_expect_ret("mandatory: the owner's own lock", sc4(__NR_pwrite64, nb, (long)buf, 4, 0), 4);
	sys_close(nb);
	sys_close(fd);
	sys_close(ready[0]);
	sys_close(ready[1]);
	sys_close(done[0]);
	sys_close(done[1]);
	sc2(__NR_umount, (long)"/c/mi", 0);
}

void lk_restorer(void);
// Two steps are needed: # does not expand its argument, so STR_ alone would yield the text
// "__NR_rt_sigreturn" instead of its number.
#define STR_(x) #x
#define STR(x) STR_(x)
// The kernel makes a handler return to this address. The system call made here brings back the
// interrupted context and does not come back; should it do so after all, hlt faults in user mode
// instead of letting execution run on.
__asm__(".text\n.globl lk_restorer\nlk_restorer:\n\tmov $" STR(__NR_rt_sigreturn) ", %eax\n\tsyscall\n\thlt\n");
// Does nothing, but has to exist: an ignored signal would not interrupt a sleeping call at all.
static void lk_on_signal(int sig) { (void)sig; }

// A record-lock or flock wait that a signal with a handler interrupts
// fails with EINTR and leaves no waiter queued on the holder's lock.
static void interrupted_waits(void)
{
	// The two kinds of lock need different descriptors. A record lock belongs to the process, so
	// the parent conflicts with the child even through fd. A flock lock belongs to the open file,
	// which parent and child share in fd, so the parent needs the separate open in other.
	long fd = sys_open("/c/iw", O_RDWR | O_CREAT, 0644), other = sys_open("/c/iw", O_RDWR, 0);
	int ready[2], go[2];
	vt_syscall2(__NR_pipe2, ready, 0);
	vt_syscall2(__NR_pipe2, go, 0);
	struct flock l = {F_WRLCK, SEEK_SET, 0, 0, 0};
	char c;
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		sys_fcntl(fd, F_SETLK, (long)&l);
		sc2(__NR_flock, fd, LOCK_EX);
		sys_write(ready[1], "r", 1);
		sys_read(go[0], &c, 1);
		vt_syscall1(__NR_exit, 0);
	}
	sys_read(ready[0], &c, 1);
	// The flags hold SA_RESTORER and no SA_RESTART: with the latter the kernel would take up the
	// waits again after the handler, and the test would hang until the child let go.
	struct k_sigaction ka = {lk_on_signal, SA_RESTORER, lk_restorer, 0}, dfl = {SIG_DFL, 0, 0, 0};
	sc4(__NR_rt_sigaction, SIGALRM, (long)&ka, 0, 8);
	// Fires once after 50 ms, as the interval is zero. It has to be set again before the second
	// wait.
	struct itimerval it = {{0, 0}, {0, 50000}};
	sc3(__NR_setitimer, ITIMER_REAL, (long)&it, 0);
	long posix = sys_fcntl(fd, F_SETLKW, (long)&l);
	sc3(__NR_setitimer, ITIMER_REAL, (long)&it, 0);
	long whole = sc2(__NR_flock, other, LOCK_EX);
	sc4(__NR_rt_sigaction, SIGALRM, (long)&dfl, 0, 8);
	const struct row r[] = {
		{"interrupted record-lock wait", posix, -EINTR},
		{"interrupted flock wait", whole, -EINTR},
	};
	rows(r, N(r));
	// In /proc/locks a waiting request stands below the lock it waits for and is marked "->". The
	// child still holds both locks at this point, so a waiter left on their queues would be
	// visible.
	char text[1024];
	long n = vt_read_file("/proc/locks", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	vt_result("no waiter left after the interruptions", n > 0 && !strstr(text, "->"), "%s", text);
	// Lets go of the child only after the list has been read; its exit then releases both locks.
	sys_write(go[1], "g", 1);
	int status = -1;
	sc4(__NR_wait4, child, (long)&status, 0, 0);
	sys_close(ready[0]);
	sys_close(ready[1]);
	sys_close(go[0]);
	sys_close(go[1]);
	sys_close(other);
	sys_close(fd);
}

static long setlease(long fd, long arg) { return sys_fcntl(fd, F_SETLEASE, arg); }

// Root made the file, and the caller is neither its owner nor privileged, so even a read lease is
// refused with EACCES.
static int lease_of_anothers_file(void)
{
	long fd = sys_open("/c/lease", O_RDONLY, 0);
	return setlease(fd, F_RDLCK) == -EACCES ? 0 : 1;
}

// Leases refused by their argument, the kind of file, its owner and the
// switch that turns them off.
static void lease_requests(void)
{
	long fd = sys_open("/c/lease", O_RDONLY | O_CREAT, 0644);
	long dir = sys_open("/c", O_RDONLY, 0);
	const struct row r[] = {
		{"lease of an unknown type", setlease(fd, 3), -EINVAL},
		{"lease on a directory", setlease(dir, F_RDLCK), -EINVAL},
		{"lease on another's file", as_user(lease_of_anothers_file), 0},
	};
	rows(r, N(r));
	// The switch stops new leases, but giving one up still has to work, or a holder could not get
	// rid of a lease after the switch was turned. It is set back to 1 before the last checks take
	// a lease.
	vt_write_file("/proc/sys/fs/leases-enable", "0\n");
	const struct row off[] = {
		{"lease while leases are off", setlease(fd, F_RDLCK), -EINVAL},
		{"lease unlock while leases are off", setlease(fd, F_UNLCK), 0},
	};
	rows(off, N(off));
	vt_write_file("/proc/sys/fs/leases-enable", "1\n");
	// A second open of the same file. The lease belongs to the open file it was set through, so
	// asking through this one must say F_UNLCK although the file has a lease.
	long other = sys_open("/c/lease", O_RDONLY, 0);
	setlease(fd, F_RDLCK);
	vt_expect_ret("lease seen only through its own file", sys_fcntl(other, F_GETLEASE, 0), F_UNLCK);
	vt_expect_ret("lease through its own file", sys_fcntl(fd, F_GETLEASE, 0), F_RDLCK);
	sys_close(other);
	sys_close(dir);
	sys_close(fd);
}

// Whole-file locks asked with LOCK_MAND keep the access they allow, need
// no read or write access, conflict with nothing and are listed as such.
static void mand_flocks(void)
{
	// The word is both the name of the check and the text looked for in /proc/locks. The blanks
	// that pad it to five characters belong to the expected column and must stay.
	static const struct {
		int mode, cmd;
		const char *word;
	} kinds[] = {
		{O_RDONLY, LOCK_MAND | LOCK_READ, "READ "},
		{O_WRONLY, LOCK_MAND | LOCK_WRITE, "WRITE"},
		{O_RDWR, LOCK_MAND | LOCK_RW, "RW   "},
		{O_ACCMODE, LOCK_MAND, "NONE "},
	};
	long fds[N(kinds)];
	sys_close(sys_open("/c/mand", O_RDWR | O_CREAT, 0644));
	for (unsigned i = 0; i < N(kinds); i++) {
		fds[i] = sys_open("/c/mand", kinds[i].mode, 0);
		vt_expect_ret(kinds[i].word, sc2(__NR_flock, fds[i], kinds[i].cmd), 0);
	}
	long ex = sys_open("/c/mand", O_RDWR, 0);
	// LOCK_NB turns a conflict into an immediate EAGAIN, so 0 shows that none of the four
	// LOCK_MAND locks stands in the way.
	vt_expect_ret("exclusive flock beside LOCK_MAND locks", sc2(__NR_flock, ex, LOCK_EX | LOCK_NB), 0);
	static char text[2048];
	vt_read_file("/proc/locks", text, sizeof(text));
	long me = vt_syscall0(__NR_getpid);
	for (unsigned i = 0; i < N(kinds); i++) {
		char want[64];
		// The pid is part of the text looked for, so a line counts only if it belongs to this
		// process.
		snprintf(want, sizeof(want), "FLOCK  MSNFS     %s %ld ", kinds[i].word, me);
		vt_result("proc locks shows a LOCK_MAND lock", strstr(text, want) != 0, "no \"%s\" in %s", want, text);
	}
	sys_close(ex);
	for (unsigned i = 0; i < N(kinds); i++)
		sys_close(fds[i]);
}

// Child: describes the parent's locks through F_GETLK at a few points.
static void locks(void)
{
	long fd = sys_open("/c/cr", O_RDWR, 0);
	struct flock l = {F_WRLCK, SEEK_SET, 0, 100, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	// Takes 40..59 out of the write lock on 0..99 and so leaves two locks, 0..39 and 60..99.
	l = (struct flock){F_UNLCK, SEEK_SET, 40, 20, 0};
	vt_expect_ret("unlock the middle", sys_fcntl(fd, F_SETLK, (long)&l), 0);
	l = (struct flock){F_RDLCK, SEEK_SET, 200, 10, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	// Touches the read lock on 200..209 and has the same type, so the two become one lock of
	// length 20 starting at 200.
	l = (struct flock){F_RDLCK, SEEK_SET, 210, 10, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	l = (struct flock){F_RDLCK, SEEK_SET, 300, 100, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	// A write lock set inside the own read lock on 300..399 replaces that stretch. Three locks
	// result: read 300..309, write 310..319 and read 320..399, the last with length 80.
	l = (struct flock){F_WRLCK, SEEK_SET, 310, 10, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	// Length 0 means up to the largest offset, whatever the file's size. A question about byte
	// 2000 therefore returns start 1000 and length 0.
	l = (struct flock){F_WRLCK, SEEK_SET, 1000, 0, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	// Locks the ten bytes before 600, that is 590..599. The child checks both neighbours, 589 and
	// 600, to be free.
	l = (struct flock){F_WRLCK, SEEK_SET, 600, -10, 0};
	vt_expect_ret("negative length", sys_fcntl(fd, F_SETLK, (long)&l), 0);
	long me = vt_syscall0(__NR_getpid);
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		// Each line holds the range asked about and the lock expected in reply. The question
		// 59..68 starts in the hole and must return the lock that begins at 60. For F_UNLCK only
		// the type is compared, as no lock is described then.
		static const struct {
			long start, len;
			short type;
			long long lstart, llen;
		} want[] = {
			{0, 0, F_WRLCK, 0, 40},	     {40, 20, F_UNLCK, 40, 20},	 {59, 10, F_WRLCK, 60, 40},
			{205, 1, F_RDLCK, 200, 20},  {305, 1, F_RDLCK, 300, 10}, {312, 1, F_WRLCK, 310, 10},
			{325, 1, F_RDLCK, 320, 80},  {2000, 1, F_WRLCK, 1000, 0}, {589, 1, F_UNLCK, 589, 1},
			{595, 1, F_WRLCK, 590, 10}, {600, 1, F_UNLCK, 600, 1},
		};
		int bad = 0;
		// Goes through the whole table even after a mismatch and prints each one, since the parent
		// learns no more than that something was wrong.
		for (unsigned i = 0; i < N(want); i++) {
			struct flock q;
			long r = getlk(fd, want[i].start, want[i].len, &q);
			if (r || q.l_type != want[i].type ||
			    (q.l_type != F_UNLCK && (q.l_start != want[i].lstart || q.l_len != want[i].llen || q.l_pid != me))) {
				vt_printf("vt: getlk %ld: r %ld type %d %lld+%lld pid %d\n", want[i].start, r, q.l_type,
					  q.l_start, q.l_len, q.l_pid);
				bad |= 1 << i;
			}
		}
		vt_syscall1(__NR_exit, bad ? 1 : 0);
	}
	int status = -1;
	sc4(__NR_wait4, child, (long)&status, 0, 0);
	vt_expect_ret("locks split and merged", status, 0);
	l = (struct flock){F_UNLCK, SEEK_SET, 0, 0, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);

	// Two owners waiting for each other: the second waiter is told.
	l = (struct flock){F_WRLCK, SEEK_SET, 0, 1, 0};
	// The cycle: the parent holds byte 0, the child takes byte 1 and then waits for byte 0. When
	// the parent asks for byte 1 as well, neither could go on, so this request has to fail instead
	// of sleeping.
	sys_fcntl(fd, F_SETLK, (long)&l);
	child = vt_syscall0(__NR_fork);
	if (child == 0) {
		struct flock m = {F_WRLCK, SEEK_SET, 1, 1, 0};
		sys_fcntl(fd, F_SETLK, (long)&m);
		m = (struct flock){F_WRLCK, SEEK_SET, 0, 1, 0};
		vt_syscall1(__NR_exit, sys_fcntl(fd, F_SETLKW, (long)&m) == 0 ? 0 : 1);
	}
	// Gives the child 200 ms to take its lock and fall asleep on the other. If the parent asked
	// too early, there would be no cycle yet to detect.
	struct timespec ts = {0, 200000000};
	sc2(__NR_nanosleep, (long)&ts, 0);
	l = (struct flock){F_WRLCK, SEEK_SET, 1, 1, 0};
	vt_expect_ret("deadlock", sys_fcntl(fd, F_SETLKW, (long)&l), -EDEADLK);
	// Dropping byte 0 is what ends the child's wait; its F_SETLKW then returns 0. Without it the
	// wait4 below would not end.
	l = (struct flock){F_UNLCK, SEEK_SET, 0, 0, 0};
	sys_fcntl(fd, F_SETLK, (long)&l);
	status = -1;
	sc4(__NR_wait4, child, (long)&status, 0, 0);
	vt_expect_ret("waiter gets the lock", status, 0);

	sys_close(fd);
	mandatory_mapped();
	lock_requests();
	interrupted_waits();
	mandatory_io();
	lease_requests();
	mand_flocks();
}

// In a chroot: mountinfo shows only what the root reaches, mounts shows
// all; unmounting the root remounts it read-only.
static int chrooted(void)
{
	static char buf[8192];
	if (sc1(__NR_chroot, (long)"/c/r") || sc1(__NR_chdir, (long)"/"))
		return 1;
	long n = vt_read_file("/proc/self/mountinfo", buf, sizeof(buf));
	const char *proc = strstr(buf, " - proc ");
	// In mountinfo the fields before the mount point give the root within the file system. The
	// chroot's own mount must thus appear as " / / ", its outside name /c/r not at all, and of the
	// two proc mounts just the inner one.
	if (n <= 0 || strstr(buf, " /c/r ") || !strstr(buf, " / / ") || !proc || strstr(proc + 1, " - proc ")) {
		vt_printf("vt: mountinfo in the chroot:\n%s", buf);
		return 2;
	}
	n = vt_read_file("/proc/self/mounts", buf, sizeof(buf));
	// Both proc mounts: the one outside the root is named from the top.
	proc = strstr(buf, "proc /proc proc ");
	if (n <= 0 || !proc || !strstr(proc + 1, "proc /proc proc ")) {
		vt_printf("vt: mounts in the chroot:\n%s", buf);
		return 3;
	}
	if (sc2(__NR_umount, (long)"/", 0) != 0)
		return 4;
	// The unmount of the task's root reported success but left the mount in place, read-only, so
	// creating a file has to fail with -30.
	return touch("/x") == -30 ? 0 : 5;
}

static void unmount_expiry(void)
{
	sc2(__NR_mkdir, (long)"/c/r", 0755);
	sys_mount("none", "/c/r", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/r/proc", 0755);
	sys_mount("proc", "/c/r/proc", "proc", 0, 0);
	// An open mounts file remembers which change it has seen. The first poll settles that state,
	// so the later one can be tied to the changes made in between. The file stays open across the
	// chroot test for this reason.
	long mf = sys_open("/proc/self/mounts", O_RDONLY, 0);
	struct pollfd pf = {(int)mf, POLLIN | POLLPRI | POLLRDNORM, 0};
	sc3(__NR_poll, (long)&pf, 1, 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, chrooted());
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_expect_ret("chroot views of the mounts", status, 0);
	// At the latest this unmount is a change to the list, so the poll that follows must report it
	// with POLLPRI and POLLERR. The poll after that finds nothing new and returns to plain
	// readability.
	sc2(__NR_umount, (long)"/c/r/proc", 0);
	pf.revents = 0;
	long p1 = sc3(__NR_poll, (long)&pf, 1, 0);
	vt_result("mounts poll after a change", p1 == 1 && pf.revents == (POLLIN | POLLPRI | POLLERR | POLLRDNORM), "%ld %x",
		  p1, pf.revents);
	pf.revents = 0;
	p1 = sc3(__NR_poll, (long)&pf, 1, 0);
	vt_result("mounts poll reports a change once", p1 == 1 && pf.revents == (POLLIN | POLLRDNORM), "%ld %x", p1, pf.revents);
	sys_close(mf);
	sc2(__NR_umount, (long)"/c/r", 0);
	sc2(__NR_mkdir, (long)"/c/m", 0755);
	// The upper half of the flags is a marker that must not be taken for options. The mount still
	// succeeds, and MS_RDONLY from the lower half still counts, as the failed touch shows.
	vt_expect_ret("mount with magic", sys_mount("none", "/c/m", "ramfs", 0xC0ED0000 | MS_RDONLY, 0), 0);
	vt_expect_ret("magic mount is read-only", touch("/c/m/x"), -30);
	// MNT_EXPIRE works in two steps: the first call marks an idle mount and returns EAGAIN, and a
	// second one with no use in between unmounts it. Together with UMOUNT_NOFOLLOW a single call
	// is expected to do.
	const struct row r[] = {
		{"expire with force", sc2(__NR_umount, (long)"/c/m", MNT_EXPIRE | MNT_FORCE), -EINVAL},
		{"expire first", sc2(__NR_umount, (long)"/c/m", MNT_EXPIRE), -EAGAIN},
		{"expire second", sc2(__NR_umount, (long)"/c/m", MNT_EXPIRE), 0},
		{"mount for nofollow", sys_mount("none", "/c/m", "ramfs", 0, 0), 0},
		{"expire with nofollow unmounts", sc2(__NR_umount, (long)"/c/m", MNT_EXPIRE | UMOUNT_NOFOLLOW), 0},
	};
	rows(r, N(r));
	// Mount data that ends just before an unmapped page is taken as it is.
	char *pg = (char *)vt_syscall6(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// Leaves one mapped page with a hole right behind it. The ten bytes of "mode=0700" and its
	// terminator fill the end of that page, so any copy that reads on past the string meets the
	// hole; the directory's mode proves the option was read.
	sc2(__NR_munmap, (long)(pg + 4096), 4096);
	memcpy(pg + 4096 - 10, "mode=0700", 10);
	struct stat ms;
	long mr = sys_mount("none", "/c/m", "ramfs", 0, pg + 4096 - 10);
	vt_result("mount data before an unmapped page", mr == 0 && !sc2(__NR_newstat, (long)"/c/m", (long)&ms) &&
							   (ms.st_mode & 0777) == 0700,
		  "%ld mode %o", mr, ms.st_mode);
	sc2(__NR_umount, (long)"/c/m", 0);
	sc2(__NR_munmap, (long)pg, 4096);
	vt_expect_ret("mount again", sys_mount("none", "/c/m", "ramfs", 0, 0), 0);
	// Held open for writing so that the first read-only remount is refused as busy. The same call
	// succeeds after the close, which ties the refusal to the writer.
	long fd = sys_open("/c/m/w", O_WRONLY | O_CREAT, 0644);
	vt_expect_ret("read-only bind remount while writing",
		      sys_mount(0, "/c/m", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), -EBUSY);
	sys_close(fd);
	vt_expect_ret("read-only bind remount", sys_mount(0, "/c/m", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), 0);
	vt_expect_ret("bind remount is read-only", touch("/c/m/y"), -30);
	// Attribute and time writes take the mount's write access before the
	// file system (ramfs keeps no attributes) is asked.
	vt_expect_ret("read-only bind setxattr", vt_syscall5(__NR_setxattr, (long)"/c/m/w", (long)"user.a", (long)"v", 1, 0), -30);
	vt_expect_ret("read-only bind removexattr", sc2(__NR_removexattr, (long)"/c/m/w", (long)"user.a"), -30);
	vt_expect_ret("read-only bind utime", sc2(__NR_utime, (long)"/c/m/w", 0), -30);
	vt_expect_ret("umount", sc2(__NR_umount, (long)"/c/m", 0), 0);
}

// A task chrooted into a ramfs pivots onto a second one: the errors come
// first, then every task whose root or working directory was the old root
// moves, while a working directory elsewhere and the outside view stay.
static long pv_stat(const char *p)
{
	struct stat s;
	return sc2(__NR_newstat, (long)p, (long)&s);
}

static int pivoted_helper(long ready, long go)
{
	char c = 0;
	// Moves into /out before reporting ready, so at the pivot its root is the old root but its
	// working directory is not. The read then holds it until the parent has pivoted.
	if (sc1(__NR_chdir, (long)"/out") || sys_write(ready, &c, 1) != 1 || sys_read(go, &c, 1) != 1)
		return 1;
	// The root moved; the working directory was not the old root.
	if (pv_stat("/marker") || pv_stat("in-out"))
		return 2;
	return 0;
}

static int pivoting(void)
{
	if (sc1(__NR_chroot, (long)"/c/pv") || sc1(__NR_chdir, (long)"/"))
		return 1;
	int p1[2], p2[2];
	if (sc2(__NR_pipe2, (long)p1, 0) || sc2(__NR_pipe2, (long)p2, 0))
		return 2;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, pivoted_helper(p1[1], p2[0]));
	char c;
	if (sys_read(p1[0], &c, 1) != 1)
		return 3;
	// The errors are provoked first, while the tree is untouched. /side does not lie below /new,
	// so the old root could not be put there (EINVAL), and the current root cannot become the new
	// one (EBUSY).
	long outside = sc2(__NR_pivot_root, (long)"/new", (long)"/side");
	long same = sc2(__NR_pivot_root, (long)"/", (long)"/new/old");
	long ok = sc2(__NR_pivot_root, (long)"/new", (long)"/new/old");
	// Sent whatever the three calls returned, because the helper waits for this byte and would
	// otherwise block the wait below.
	sys_write(p2[1], &c, 1);
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	if (outside != -EINVAL || same != -EBUSY || ok != 0) {
		vt_printf("vt: pivot_root outside %ld same %ld ok %ld\n", outside, same, ok);
		return 4;
	}
	// This task stood in the old root when it pivoted, so "marker" without a slash is found only
	// if its working directory was moved too. The old tree now hangs below /old.
	if (pv_stat("/marker") || pv_stat("marker") || pv_stat("/old/out/in-out"))
		return 5;
	// Keeps the helper's codes apart from this function's own: exit code 2 of the helper comes out
	// as 12.
	return status ? 10 + ((status >> 8) & 0xff) : 0;
}

// Builds three ramfs mounts: the chroot's root, /side beside it, and /new with the directory that
// will take the old root. The files marker and in-out tell the trees apart once they have traded
// places.
static void pivot(void)
{
	sc2(__NR_mkdir, (long)"/c/pv", 0755);
	sys_mount("none", "/c/pv", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/pv/out", 0755);
	touch("/c/pv/out/in-out");
	sc2(__NR_mkdir, (long)"/c/pv/side", 0755);
	sys_mount("none", "/c/pv/side", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/pv/new", 0755);
	sys_mount("none", "/c/pv/new", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/pv/new/old", 0755);
	touch("/c/pv/new/marker");
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, pivoting());
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_expect_ret("pivot_root errors and moved roots", status, 0);
	// Outside the chroot the new root sits where the old one was.
	vt_expect_ret("pivot_root seen from outside", pv_stat("/c/pv/marker") | pv_stat("/c/pv/old/out/in-out"), 0);
	// The old root took its submount along, so side has to go first, then old, then the new root
	// at /c/pv. An unmount with something still mounted below it would be busy.
	sc2(__NR_umount, (long)"/c/pv/old/side", 0);
	sc2(__NR_umount, (long)"/c/pv/old", 0);
	vt_expect_ret("pivoted mounts unmounted", sc2(__NR_umount, (long)"/c/pv", 0), 0);
}

static void events(void)
{
	long e = sc2(__NR_eventfd2, 0, O_NONBLOCK);
	unsigned long v = 0;
	// A new counter of 0 has nothing to read but room to be added to, so of the two events asked
	// for only POLLOUT may come back.
	struct pollfd pf = {(int)e, POLLIN | POLLOUT, 0};
	sc3(__NR_poll, (long)&pf, 1, 0);
	vt_expect_ret("eventfd new: writable only", pf.revents, POLLOUT);
	vt_expect_ret("eventfd flags", sys_fcntl(e, F_GETFL, 0), O_RDWR | O_NONBLOCK);
	sys_close(e);

	long ep = sc1(__NR_epoll_create1, 0), ep2 = sc1(__NR_epoll_create1, 0);
	int p[2];
	sc2(__NR_pipe2, (long)p, O_NONBLOCK);
	struct epoll_event ev = {EPOLLIN, 7}, out[4];
	long reg = sys_open("/c/cr", O_RDONLY, 0);
	// Regular files have no poll method and cannot be watched, hence EPERM. The write end p[1] was
	// not added, so removing it is ENOENT.
	const struct row r[] = {
		{"epoll add", sc4(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, p[0], (long)&ev), 0},
		{"epoll add regular file", sc4(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, reg, (long)&ev), -EPERM},
		{"epoll del missing", sc4(__NR_epoll_ctl, ep, EPOLL_CTL_DEL, p[1], (long)&ev), -ENOENT},
		{"epoll_wait maxevents 0", sc4(__NR_epoll_wait, ep, (long)out, 0, 0), -EINVAL},
		{"epoll_wait nothing", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 0},
	};
	rows(r, N(r));
	// Instances inside instances: a chain of 5 added to an instance is
	// accepted, a chain of 6 is not.
	for (int depth = 6; depth <= 7; depth++) {
		long e[7], last = 0;
		for (int i = 0; i < depth; i++)
			e[i] = sc1(__NR_epoll_create1, 0);
		struct epoll_event nest = {EPOLLIN, 0};
		// Works from the innermost instance outwards, so each step puts an already finished chain
		// into one more instance. With depth 6 the last step adds a chain of 5 to e[0], with depth
		// 7 a chain of 6; only that last result is kept.
		for (int i = depth - 2; i >= 0; i--)
			last = sc4(__NR_epoll_ctl, e[i], EPOLL_CTL_ADD, e[i + 1], (long)&nest);
		vt_expect_ret(depth == 6 ? "epoll chain of 5 added" : "epoll chain of 6 added", last, depth == 6 ? 0 : -ELOOP);
		for (int i = 0; i < depth; i++)
			sys_close(e[i]);
	}
	// The bytes written to this pipe are not read anywhere below. It stays readable throughout, so
	// differences between the waits come from the trigger mode and not from the data.
	sys_write(p[1], "x", 1);
	vt_expect_ret("level: ready", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 1);
	vt_expect_ret("level: ready again", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 1);
	// Setting the item anew checks its state at once, so the byte already there is reported one
	// time. After that only a new write wakes it, even though the old data is still unread.
	ev.events = EPOLLIN | EPOLLET;
	sc4(__NR_epoll_ctl, ep, EPOLL_CTL_MOD, p[0], (long)&ev);
	vt_expect_ret("edge: ready after MOD", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 1);
	vt_expect_ret("edge: silent", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 0);
	sys_write(p[1], "x", 1);
	vt_expect_ret("edge: new write", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 1);
	// After one report a one-shot item is switched off, and the following write has to stay
	// silent. Another EPOLL_CTL_MOD arms it again, and the data still waiting is reported at once.
	ev.events = EPOLLIN | EPOLLONESHOT;
	sc4(__NR_epoll_ctl, ep, EPOLL_CTL_MOD, p[0], (long)&ev);
	vt_expect_ret("oneshot: once", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 1);
	sys_write(p[1], "x", 1);
	vt_expect_ret("oneshot: then silent", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 0);
	sc4(__NR_epoll_ctl, ep, EPOLL_CTL_MOD, p[0], (long)&ev);
	vt_expect_ret("oneshot: re-armed", sc4(__NR_epoll_wait, ep, (long)out, 4, 0), 1);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(reg);
	sys_close(ep);
	sys_close(ep2);
	vt_expect_ret("ppoll sigset size 16", vt_syscall5(__NR_ppoll, (long)&pf, 0, 0, (long)&v, 16), -EINVAL);
	// Bit 60 asks about descriptor 60, so the count has to be 61, the highest number plus one. The
	// test relies on that descriptor not being open.
	unsigned long set = 1UL << 60;
	struct timeval tv = {0, 0};
	vt_expect_ret("select closed fd", vt_syscall5(__NR_select, 61, (long)&set, 0, 0, (long)&tv), -EBADF);
}

static void inotify(void)
{
	long in = sc1(__NR_inotify_init1, IN_NONBLOCK);
	static char buf[4096];
	sc2(__NR_mkdir, (long)"/c/w", 0755);
	long wd = sc3(__NR_inotify_add_watch, in, (long)"/c/w", IN_CREATE);
	touch("/c/w/a");
	long n = sys_read(in, buf, sizeof(buf));
	// Points at the start of the buffer and is used again after each later read, so it shows the
	// first record of whichever read came last.
	struct inotify_event *ev = (struct inotify_event *)buf;
	int zeros = 1;
	// The name field is padded with zeros to 16 bytes. The record is therefore 16 bytes of header
	// plus 16 of name, 32 in all, although the name is a single letter.
	for (int i = 1; i < 16; i++)
		zeros &= ev->name[i] == 0;
	vt_result("create record", n == 32 && ev->wd == wd && ev->mask == IN_CREATE && !ev->cookie && ev->len == 16 &&
				   ev->name[0] == 'a' && zeros,
		  "n %ld wd %d mask %x cookie %u len %u", n, ev->wd, ev->mask, ev->cookie, ev->len);
	// A watch on the file itself yields records without a name: just the header, 16 bytes.
	long wd_a = sc3(__NR_inotify_add_watch, in, (long)"/c/w/a", IN_ATTRIB);
	sc2(__NR_chmod, (long)"/c/w/a", 0600);
	int q = -1;
	sc3(__NR_ioctl, in, FIONREAD, (long)&q);
	vt_expect_ret("FIONREAD nameless event", q, 16);
	// Empties the queue so that the next read holds only the events of the next change.
	sys_read(in, buf, sizeof(buf));
	// Of a change to a watched child the watched directory hears first, as
	// of a write.
	sc3(__NR_inotify_add_watch, in, (long)"/c/w", IN_CREATE | IN_ATTRIB);
	sc2(__NR_chmod, (long)"/c/w/a", 0640);
	n = sys_read(in, buf, sizeof(buf));
	// The directory's record carries the name and takes 32 bytes, so the file's own one starts at
	// offset 32 and the total is 32 + 16 = 48.
	struct inotify_event *own = (struct inotify_event *)(buf + 32);
	vt_result("attribute change: the directory first", n == 48 && ev->wd == wd && ev->mask == IN_ATTRIB &&
		  ev->name[0] == 'a' && own->wd == wd_a && own->mask == IN_ATTRIB,
		  "n %ld wd %d mask %x, then wd %d", n, ev->wd, ev->mask, own->wd);
	// A second add on the same inode replaces the mask of the existing watch. This takes attribute
	// changes off the directory again, so the checks below see only the file's own records.
	sc3(__NR_inotify_add_watch, in, (long)"/c/w", IN_CREATE);
	// A plain read of 0 bytes is no access; a vectored read of 0 bytes is.
	sc3(__NR_inotify_add_watch, in, (long)"/c/w/a", IN_ACCESS);
	long fd = sys_open("/c/w/a", O_RDONLY, 0);
	// One segment of length 0 for the vectored read. The rows below read the event queue after
	// each kind of empty read, to show which of the two left an event.
	struct { void *base; unsigned long len; } none = {buf, 0};
	const struct row r[] = {
		{"read of 0 bytes", sys_read(fd, buf, 0), 0},
		{"no access event", sys_read(in, buf, sizeof(buf)), -EAGAIN},
		{"readv of 0 bytes", sc3(__NR_readv, fd, (long)&none, 1), 0},
		{"access event", sys_read(in, buf, sizeof(buf)), 16},
	};
	rows(r, N(r));
	vt_expect_ret("access event mask", ev->mask, IN_ACCESS);
	sys_close(fd);
	// Removing one of two names changes the inode's link count.
	sc3(__NR_inotify_add_watch, in, (long)"/c/w/a", IN_ATTRIB);
	// Making the link is itself a change that queues events; they are read away so that the record
	// after the unlink stands alone.
	sc2(__NR_link, (long)"/c/w/a", (long)"/c/w/a2");
	sys_read(in, buf, sizeof(buf));
	vt_expect_ret("unlink of a second name", sc1(__NR_unlink, (long)"/c/w/a2"), 0);
	n = sys_read(in, buf, sizeof(buf));
	vt_result("unlink: attribute event on the inode", n == 16 && ev->mask == IN_ATTRIB, "n %ld mask %x", n, ev->mask);
	sys_close(in);
}

// Directory notification of renames: within one directory its rename
// watchers, across two the source's delete and the target's create
// watchers. The signals stay blocked and are read as pending.
static unsigned long pending_after(void)
{
	unsigned long set = 0;
	sc2(__NR_rt_sigpending, (long)&set, 8);
	unsigned long both = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1));
	struct timespec zero = {0, 0};
	while (sc4(__NR_rt_sigtimedwait, (long)&both, 0, (long)&zero, 8) > 0)
		;
	return set & both;
}

static void dnotify_renames(void)
{
	unsigned long both = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1)), old;
	// SIGUSR1 and SIGUSR2 end a process by default. Blocked, they stay pending, where
	// pending_after() can look at them; the old mask is put back at the end.
	sc4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&both, (long)&old, 8);
	sc2(__NR_mkdir, (long)"/c/dn1", 0755);
	sc2(__NR_mkdir, (long)"/c/dn2", 0755);
	touch("/c/dn1/x");
	long d1 = sys_open("/c/dn1", O_RDONLY, 0), d2 = sys_open("/c/dn2", O_RDONLY, 0);
	// One signal for each directory: SIGUSR1 speaks for dn1 and SIGUSR2 for dn2, so the returned
	// set tells which of them was notified.
	sys_fcntl(d1, F_SETSIG, SIGUSR1);
	sys_fcntl(d2, F_SETSIG, SIGUSR2);
	sys_fcntl(d1, F_NOTIFY, DN_RENAME | DN_MULTISHOT);
	sys_fcntl(d2, F_NOTIFY, DN_RENAME | DN_MULTISHOT);
	pending_after();
	sc2(__NR_rename, (long)"/c/dn1/x", (long)"/c/dn1/y");
	vt_expect_ret("dnotify rename within a directory", pending_after(), 1UL << (SIGUSR1 - 1));
	sys_fcntl(d1, F_NOTIFY, DN_DELETE | DN_MULTISHOT);
	sys_fcntl(d2, F_NOTIFY, DN_CREATE | DN_MULTISHOT);
	sc2(__NR_rename, (long)"/c/dn1/y", (long)"/c/dn2/y");
	vt_expect_ret("dnotify move: source delete, target create", pending_after(), both);
	sys_fcntl(d1, F_NOTIFY, DN_RENAME | DN_MULTISHOT);
	sys_fcntl(d2, F_NOTIFY, DN_RENAME | DN_MULTISHOT);
	// The file now goes back, so dn2 loses an entry and dn1 gains one. Neither directory was asked
	// to report that kind of change, and a move between two directories does not count as a rename
	// in either, so nothing may arrive.
	sc2(__NR_rename, (long)"/c/dn2/y", (long)"/c/dn1/z");
	vt_expect_ret("dnotify move: not a rename", pending_after(), 0);
	// Two requests on one directory: a change on a child signals only the
	// request that asked for that kind of change.
	long d3 = sys_open("/c/dn1", O_RDONLY, 0);
	sys_fcntl(d3, F_SETSIG, SIGUSR2);
	sys_fcntl(d1, F_NOTIFY, DN_ACCESS | DN_MULTISHOT);
	sys_fcntl(d3, F_NOTIFY, DN_MODIFY | DN_MULTISHOT);
	long zf = sys_open("/c/dn1/z", O_WRONLY, 0);
	// Drops whatever opening the file may have queued, so that the write alone accounts for the
	// next answer.
	pending_after();
	sys_write(zf, "m", 1);
	vt_expect_ret("dnotify child modify: only the modify request", pending_after(), 1UL << (SIGUSR2 - 1));
	sys_close(zf);
	sys_close(d3);
	sys_close(d1);
	sys_close(d2);
	sc4(__NR_rt_sigprocmask, SIG_SETMASK, (long)&old, 0, 8);
}

// Per-user limits of epoll and inotify, and dnotify switched off.
static int user_watch_limits(void)
{
	int p[2];
	sc2(__NR_pipe2, (long)p, 0);
	long ep = sc1(__NR_epoll_create1, 0);
	struct epoll_event ev = {EPOLLIN, 0};
	// Uses up both epoll watches. The third, tried through another instance, must fail with -28.
	if (sc4(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, p[0], (long)&ev) || sc4(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, p[1], (long)&ev))
		return 1;
	long ep2 = sc1(__NR_epoll_create1, 0);
	if (sc4(__NR_epoll_ctl, ep2, EPOLL_CTL_ADD, 0, (long)&ev) != -28)
		return 2;
	// A removed item gives its watch back.
	if (sc4(__NR_epoll_ctl, ep, EPOLL_CTL_DEL, p[1], 0) || sc4(__NR_epoll_ctl, ep2, EPOLL_CTL_ADD, p[1], (long)&ev))
		return 8;
	long in = sc1(__NR_inotify_init1, 0);
	if (sc3(__NR_inotify_add_watch, in, (long)"/c", IN_CREATE) < 0 ||
	    sc3(__NR_inotify_add_watch, in, (long)"/c/a", IN_CREATE) < 0)
		return 3;
	if (sc3(__NR_inotify_add_watch, in, (long)"/c/w", IN_CREATE) != -28)
		return 4;
	// One instance exists already, so 127 more make 128, and the next one must be refused. They
	// are left open until the child exits.
	for (int i = 1; i < 128; i++)
		if (sc1(__NR_inotify_init1, 0) < 0)
			return 5;
	if (sc1(__NR_inotify_init1, 0) != -EMFILE)
		return 6;
	long d = sys_open("/c", O_RDONLY, 0);
	if (sys_fcntl(d, F_NOTIFY, 1) != -EINVAL)
		return 7;
	return 0;
}

static int user_open_at_file_max(void)
{
	return sys_open("/c/cr", O_RDONLY, 0) == -23 ? 0 : 1;
}

// Changes system-wide settings, so each old value is read first and written back afterwards; later
// tests would otherwise run under these limits.
static void limits(void)
{
	// At the system's file limit a user's open fails; the administrator's does not.
	char nr[64], max[32], want[32];
	vt_read_file("/proc/sys/fs/file-nr", nr, sizeof(nr));
	vt_read_file("/proc/sys/fs/file-max", max, sizeof(max));
	// The first number in file-nr is the count of open files; atol stops at the tab behind it.
	long open_now = atol(nr);
	vt_result("file-nr has 0 in the middle", strstr(nr, "\t0\t") != 0, "%s", nr);
	// Below the count: the files that read these numbers are closed again.
	snprintf(want, sizeof(want), "%ld", open_now - 3);
	vt_write_file("/proc/sys/fs/file-max", want);
	vt_expect_ret("user open at file-max", as_user(user_open_at_file_max), 0);
	long fd = sys_open("/c/cr", O_RDONLY, 0);
	vt_result("administrator open at file-max", fd >= 0, "%ld", fd);
	sys_close(fd);
	vt_write_file("/proc/sys/fs/file-max", max);
	// The table ceiling may go past its default up to 0x7fffffc0, not below 64.
	char old_nr_open[32], nr_open[32];
	vt_read_file("/proc/sys/fs/nr_open", old_nr_open, sizeof(old_nr_open));
	// 2147483584 is 0x7fffffc0, the highest value accepted. The attempt to write 63 must leave it
	// unchanged, so the second comparison expects the same text again.
	vt_write_file("/proc/sys/fs/nr_open", "2147483584");
	vt_read_file("/proc/sys/fs/nr_open", nr_open, sizeof(nr_open));
	vt_result("nr_open raised to its maximum", strcmp(nr_open, "2147483584\n") == 0, "%s", nr_open);
	vt_write_file("/proc/sys/fs/nr_open", "63");
	vt_read_file("/proc/sys/fs/nr_open", nr_open, sizeof(nr_open));
	vt_result("nr_open stays at or above 64", strcmp(nr_open, "2147483584\n") == 0, "%s", nr_open);
	vt_write_file("/proc/sys/fs/nr_open", old_nr_open);
	char old_ep[32], old_in[32];
	vt_read_file("/proc/sys/fs/epoll/max_user_watches", old_ep, sizeof(old_ep));
	vt_read_file("/proc/sys/fs/inotify/max_user_watches", old_in, sizeof(old_in));
	// The limits have to be low before the child starts. The child also uses /c/w, which inotify()
	// made, so that test has to come earlier.
	vt_write_file("/proc/sys/fs/epoll/max_user_watches", "2");
	vt_write_file("/proc/sys/fs/inotify/max_user_watches", "2");
	vt_write_file("/proc/sys/fs/dir-notify-enable", "0");
	vt_expect_ret("watch limits per user", as_user(user_watch_limits), 0);
	vt_write_file("/proc/sys/fs/epoll/max_user_watches", old_ep);
	vt_write_file("/proc/sys/fs/inotify/max_user_watches", old_in);
	vt_write_file("/proc/sys/fs/dir-notify-enable", "1");
}

static long bays_fd;
static int user_bays(void)
{
	// The descriptor was opened by root in pseudo_files() and inherited through the fork. The
	// refusal therefore belongs to the write itself and not to the open.
	return sys_write(bays_fd, "129", 3) == -EPERM ? 0 : 1;
}

static int user_misc(void)
{
	if (sc1(__NR_vhangup, 0) != -EPERM)
		return 1;
	if (sc3(__NR_lookup_dcookie, 1, (long)"", 10) != -EPERM)
		return 2;
	// Without search permission the chroot fails on the walk.
	if (sc1(__NR_chroot, (long)"/c/closed/in") != -13)
		return 3;
	if (sc1(__NR_chroot, (long)"/c") != -EPERM)
		return 4;
	// A sticky directory: another user's entry stays.
	if (sc1(__NR_unlink, (long)"/c/sticky/root-file") != -EPERM)
		return 5;
	// The directory is open to all for writing, but sticky: the user may remove its own file,
	// while the attempt on root's file just failed with EPERM.
	if (sc1(__NR_unlink, (long)"/c/sticky/user-file") != 0)
		return 6;
	return 0;
}

static int user_setid(void)
{
	struct stat s;
	// The user owns the file, but its group is 0, to which the user does not belong. The chmod
	// reports success and quietly leaves out the set-group-id bit, so the mode has to be read
	// back.
	if (sc2(__NR_chmod, (long)"/c/sg", 02755) || sc2(__NR_newstat, (long)"/c/sg", (long)&s))
		return 1;
	if (s.st_mode & S_ISGID)
		return 2;
	if (sc2(__NR_chmod, (long)"/c/sg", 04755))
		return 3;
	long fd = sys_open("/c/sg", O_WRONLY, 0);
	// Set-user-id was accepted a moment ago; a write by an unprivileged task must clear it.
	if (sys_write(fd, "x", 1) != 1 || sc2(__NR_newfstat, fd, (long)&s))
		return 4;
	return s.st_mode & S_ISUID ? 5 : 0;
}

static long lstat_mode(const char *p);
static long pread_at(const char *path, long pos, long n);
static void more_calls(void)
{
	struct stat s;
	char buf[512];
	// getcwd in a removed directory; the path of an unlinked open file.
	sc2(__NR_mkdir, (long)"/c/gone", 0755);
	// The process stands in the directory while it is removed. The working directory stays valid
	// but has no path any more, which getcwd reports as ENOENT.
	sc1(__NR_chdir, (long)"/c/gone");
	sc1(__NR_rmdir, (long)"/c/gone");
	vt_expect_ret("getcwd removed", sc2(__NR_getcwd, (long)buf, sizeof(buf)), -ENOENT);
	sc1(__NR_chdir, (long)"/c/a");
	// "/c/a" has 4 characters and needs 5 bytes with the terminator. The call returns that size,
	// and a buffer of 4 is too small by exactly one.
	vt_expect_ret("getcwd exact size", sc2(__NR_getcwd, (long)buf, 5), 5);
	vt_expect_ret("getcwd one short", sc2(__NR_getcwd, (long)buf, 4), -ERANGE);
	sc1(__NR_chdir, (long)"/");
	long fd = sys_open("/c/doomed", O_RDWR | O_CREAT, 0644);
	sc1(__NR_unlink, (long)"/c/doomed");
	char p[64];
	// The link in /proc shows the path of an open file. After the unlink the old name is followed
	// by " (deleted)".
	snprintf(p, sizeof(p), "/proc/self/fd/%ld", fd);
	long n = sc3(__NR_readlink, (long)p, (long)buf, sizeof(buf));
	buf[n > 0 ? n : 0] = 0;
	vt_result("path of an unlinked file", n > 0 && !strcmp(buf, "/c/doomed (deleted)"), "%ld %s", n, buf);
	sys_close(fd);
	// Long and short names swapped by renames keep both texts.
	const char *longn = "/c/a-name-of-forty-characters-or-so-xyzw";
	touch("/c/s1");
	touch(longn);
	// The first three rows trade two names through a temporary one, so both a short and a long
	// text have to survive in both directions. The sysfs row passes the count itself as an index,
	// one past the last valid number.
	const struct row r[] = {
		{"rename short to long", sc2(__NR_rename, (long)"/c/s1", (long)"/c/tmpname-of-thirty-two-bytes-x"), 0},
		{"rename long to short", sc2(__NR_rename, (long)longn, (long)"/c/s1"), 0},
		{"rename back to long", sc2(__NR_rename, (long)"/c/tmpname-of-thirty-two-bytes-x", (long)longn), 0},
		{"long name found", sc2(__NR_newstat, (long)longn, (long)&s), 0},
		{"short name found", sc2(__NR_newstat, (long)"/c/s1", (long)&s), 0},
		{"sysfs count", sc3(__NR_sysfs, 3, 0, 0) > 3, 1},
		{"sysfs index past count", sc3(__NR_sysfs, 2, sc3(__NR_sysfs, 3, 0, 0), (long)buf), -EINVAL},
		{"sysfs unknown name", sc3(__NR_sysfs, 1, (long)"nosuchfs", 0), -EINVAL},
		{"sysfs ramfs index", sc3(__NR_sysfs, 1, (long)"ramfs", 0) >= 0, 1},
		{"ustat of no file system", sc2(__NR_ustat, 0x0107, (long)buf), -EINVAL},
		{"character node without a driver", sc3(__NR_mknod, (long)"/c/nodrv", S_IFCHR | 0600, (240 << 8) | 3) ||
							    sys_open("/c/nodrv", O_RDONLY, 0) != -ENXIO, 0},
		{"drop_caches text", vt_write_file("/proc/sys/vm/drop_caches", "x"), -EINVAL},
	};
	rows(r, N(r));
	// Set-id bits: a chmod by an owner outside the group drops set-group-id.
	sc2(__NR_mkdir, (long)"/c/closed", 0700);
	sc2(__NR_mkdir, (long)"/c/closed/in", 0755);
	sc2(__NR_mkdir, (long)"/c/sticky", 0755);
	sc2(__NR_chmod, (long)"/c/sticky", 01777);
	touch("/c/sticky/root-file");
	touch("/c/sticky/user-file");
	sc3(__NR_chown, (long)"/c/sticky/user-file", 1000, 1000);
	vt_expect_ret("privilege checks", as_user(user_misc), 0);
	touch("/c/sg");
	// Owner before mode: a chown clears set-id bits on an executable file, so in the other order
	// the bit would be gone before the test begins.
	sc3(__NR_chown, (long)"/c/sg", 1000, 0);
	sc2(__NR_chmod, (long)"/c/sg", 02755);
	vt_expect_ret("set-group-id kept by root", sc2(__NR_newstat, (long)"/c/sg", (long)&s) || !(s.st_mode & S_ISGID), 0);
	vt_expect_ret("set-id bits by their owner", as_user(user_setid), 0);
}

// Time and owner changes by a user who owns /c/at/mine (mode 0444), but
// neither /c/at/open (root's, 0666) nor /c/at/closed (root's, 0644).
static int user_attributes(void)
{
	// Setting both times to now, by a null pointer or by UTIME_NOW twice, is allowed with write
	// permission. Any other request needs ownership, and half, which mixes UTIME_NOW with
	// UTIME_OMIT, counts as such a request.
	struct timespec now2[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}}, set[2] = {{5, 0}, {6, 0}};
	struct timespec half[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
	struct stat s;
	const struct row r[] = {
		{"times to now with write permission", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/open", 0, 0), 0},
		{"both UTIME_NOW with write permission", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/open", (long)now2, 0), 0},
		{"explicit times on another's file", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/open", (long)set, 0), -EPERM},
		{"UTIME_NOW with UTIME_OMIT on another's file", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/open", (long)half, 0),
		 -EPERM},
		{"utime to now without write permission", sc2(__NR_utime, (long)"/c/at/closed", 0), -EACCES},
		{"both UTIME_NOW without write permission", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/closed", (long)now2, 0),
		 -EACCES},
		{"owner sets times to now without write permission", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/mine", 0, 0), 0},
		{"owner sets explicit times", sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/mine", (long)set, 0), 0},
		{"chown of another's file", sc3(__NR_chown, (long)"/c/at/open", 1000, -1), -EPERM},
		{"chmod of another's file", sc2(__NR_chmod, (long)"/c/at/open", 0600), -EPERM},
		{"chown to one's own uid", sc3(__NR_chown, (long)"/c/at/mine", 1000, -1), 0},
		{"chown giving a file away", sc3(__NR_chown, (long)"/c/at/mine", 0, -1), -EPERM},
		{"chgrp to a group one is not in", sc3(__NR_chown, (long)"/c/at/mine", -1, 0), -EPERM},
		{"chgrp to one's own group", sc3(__NR_chown, (long)"/c/at/mine", -1, 1000), 0},
		{"truncate of one's set-id file", sc2(__NR_truncate, (long)"/c/at/setid", 0), 0},
		{"set-id bits gone", sc2(__NR_newstat, (long)"/c/at/setid", (long)&s) || (s.st_mode & 07777) != 0775, 0},
		{"user attribute on another's sticky directory", vt_syscall5(__NR_setxattr, (long)"/c/sticky", (long)"user.a", (long)"v", 1, 0),
		 -EPERM},
		{"trusted attribute read by a user", sc4(__NR_getxattr, (long)"/c/at/open", (long)"trusted.a", 0, 0), -EPERM},
		{"chdir without search permission", sc1(__NR_chdir, (long)"/c/closed"), -EACCES},
	};
	// Stops at the first wrong row and returns its number counted from 1, because 0 has to stay
	// free for success. The row is printed here, as the parent sees nothing but the exit status.
	for (unsigned i = 0; i < N(r); i++)
		if (r[i].got != r[i].want) {
			vt_printf("vt: %s: %ld, not %ld\n", r[i].name, r[i].got, r[i].want);
			return (int)i + 1;
		}
	return 0;
}

// Gives the permission bits with the set-id and sticky ones, or the negative error of the stat;
// the two cannot be confused.
static long mode_of(const char *p)
{
	struct stat s;
	long r = sc2(__NR_newstat, (long)p, (long)&s);
	return r ? r : (long)(s.st_mode & 07777);
}

static void attributes(void)
{
	struct stat s;
	sc2(__NR_mkdir, (long)"/c/at", 0755);
	// Explicit times, one kept by UTIME_OMIT, one set to now.
	touch("/c/at/t");
	struct timespec set[2] = {{5, 100}, {6, 200}}, keep_a[2] = {{0, UTIME_OMIT}, {7, 0}};
	struct timespec now_a[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
	// The || skips the stat when the change itself failed and turns any failure into 1, so r says
	// failed or not but no longer carries the error number.
	long r = sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/t", (long)set, 0) || sc2(__NR_newstat, (long)"/c/at/t", (long)&s);
	vt_result("utimensat sets both times", !r && s.st_atime == 5 && s.st_atime_nsec == 100 && s.st_mtime == 6 &&
						      s.st_mtime_nsec == 200,
		  "r %ld %ld.%ld %ld.%ld", r, (long)s.st_atime, (long)s.st_atime_nsec, (long)s.st_mtime, (long)s.st_mtime_nsec);
	r = sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/t", (long)keep_a, 0) || sc2(__NR_newstat, (long)"/c/at/t", (long)&s);
	vt_result("UTIME_OMIT keeps the access time", !r && s.st_atime == 5 && s.st_atime_nsec == 100 && s.st_mtime == 7 &&
							    s.st_mtime_nsec == 0,
		  "r %ld %ld.%ld %ld.%ld", r, (long)s.st_atime, (long)s.st_atime_nsec, (long)s.st_mtime, (long)s.st_mtime_nsec);
	r = sc4(__NR_utimensat, AT_FDCWD, (long)"/c/at/t", (long)now_a, 0) || sc2(__NR_newstat, (long)"/c/at/t", (long)&s);
	// The access time was 5 seconds before, so a value above 1000 shows that the clock was used.
	// The modification time must still be the 7 from the step before.
	vt_result("UTIME_NOW sets the access time alone", !r && s.st_atime > 1000 && s.st_mtime == 7,
		  "r %ld %ld %ld", r, (long)s.st_atime, (long)s.st_mtime);

	// chown drops set-user-id, and set-group-id where group execute marks
	// it as such, but not on directories.
	touch("/c/at/s1");
	touch("/c/at/s2");
	sc2(__NR_mkdir, (long)"/c/at/sd", 0755);
	// s1 has group execute and loses both bits, 06755 to 0755. s2 has none, so its set-group-id
	// bit is not an execution bit and stays: 06744 becomes 02744. The directory keeps 06755.
	sc2(__NR_chmod, (long)"/c/at/s1", 06755);
	sc2(__NR_chmod, (long)"/c/at/s2", 06744);
	sc2(__NR_chmod, (long)"/c/at/sd", 06755);
	long c1 = sc3(__NR_chown, (long)"/c/at/s1", -1, -1), c2 = sc3(__NR_chown, (long)"/c/at/s2", -1, -1);
	long c3 = sc3(__NR_chown, (long)"/c/at/sd", 0, 0);
	vt_expect_ret("chown drops both set-id bits", c1 ? c1 : mode_of("/c/at/s1"), 0755);
	vt_expect_ret("chown keeps set-group-id without group execute", c2 ? c2 : mode_of("/c/at/s2"), 02744);
	vt_expect_ret("chown of a directory keeps its set-id bits", c3 ? c3 : mode_of("/c/at/sd"), 06755);

	// What a user may change on files it does or does not own.
	touch("/c/at/open");
	touch("/c/at/closed");
	touch("/c/at/mine");
	touch("/c/at/setid");
	sc2(__NR_chmod, (long)"/c/at/open", 0666);
	sc3(__NR_chown, (long)"/c/at/mine", 1000, 1000);
	sc2(__NR_chmod, (long)"/c/at/mine", 0444);
	// The owner is set first and the set-id mode after it, since the chown would take those bits
	// away. The user's truncate must then turn 06775 into 0775.
	sc3(__NR_chown, (long)"/c/at/setid", 1000, 1000);
	sc2(__NR_chmod, (long)"/c/at/setid", 06775);
	vt_expect_ret("attribute rules for a user", as_user(user_attributes), 0);

	// access answers for the real ids: a task whose real uid is a user's
	// but whose effective uid is root's.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// Real uid 1000, effective uid 0. access must deny writing to root's 0644 file, while an
		// open for writing passes because it goes by the effective uid.
		sc3(__NR_setresuid, 1000, 0, 0);
		long w = sc2(__NR_access, (long)"/c/at/closed", 2), rd = sc2(__NR_access, (long)"/c/at/closed", 4);
		long fd = sys_open("/c/at/closed", O_WRONLY, 0);
		vt_syscall1(__NR_exit, w == -EACCES && rd == 0 && fd >= 0 ? 0 : 1);
	}
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_expect_ret("access with the real uid", status, 0);

	// Namespaces: user attributes only on files and directories; ramfs
	// keeps none.
	sc3(__NR_mknod, (long)"/c/at/null", S_IFCHR | 0666, (1 << 8) | 3);
	sc2(__NR_symlink, (long)"t", (long)"/c/at/tl");
	long dfd = sys_open("/c/at", O_RDONLY, 0), rfd = sys_open("/c/at/t", O_RDONLY, 0);
	// The fallocate rows use a read-only descriptor on purpose: a bad range gives EINVAL and only
	// a good one EBADF, so the range is checked first. setxattr follows the link to t and reaches
	// ramfs, while lsetxattr stops at the link.
	const struct row more[] = {
		{"user attribute on a device node", vt_syscall5(__NR_setxattr, (long)"/c/at/null", (long)"user.a", (long)"v", 1, 0), -EPERM},
		{"user attribute on a symbolic link", vt_syscall5(__NR_lsetxattr, (long)"/c/at/tl", (long)"user.a", (long)"v", 1, 0), -EPERM},
		{"user attribute through a symbolic link", vt_syscall5(__NR_setxattr, (long)"/c/at/tl", (long)"user.a", (long)"v", 1, 0),
		 -EOPNOTSUPP},
		{"user attribute on a file ramfs cannot keep", vt_syscall5(__NR_setxattr, (long)"/c/at/t", (long)"user.a", (long)"v", 1, 0),
		 -EOPNOTSUPP},
		{"attribute removal ramfs cannot do", sc2(__NR_removexattr, (long)"/c/at/t", (long)"user.a"), -EOPNOTSUPP},
		{"chmod keeps the file type", sc2(__NR_chmod, (long)"/c/at/sd", S_IFREG | 0700) || !S_ISDIR(lstat_mode("/c/at/sd")), 0},
		{"fchdir to a file", sc1(__NR_fchdir, rfd), -ENOTDIR},
		{"fallocate negative offset", sc4(__NR_fallocate, rfd, 0, -1, 10), -EINVAL},
		{"fallocate length 0", sc4(__NR_fallocate, rfd, 0, 0, 0), -EINVAL},
		{"fallocate read-only descriptor", sc4(__NR_fallocate, rfd, 1, 0, 10), -EBADF},
		{"ftruncate of a directory", sc2(__NR_ftruncate, dfd, 0), -EINVAL},
	};
	rows(more, N(more));
	sys_close(rfd);
	sys_close(dfd);

	// readlink counts bytes and writes no terminator; a file is no link.
	char buf[8];
	// Filled beforehand so that an untouched byte can be recognised: after "abc" the fourth byte
	// must still be 'x' and not a terminator.
	memset(buf, 'x', sizeof(buf));
	sc2(__NR_symlink, (long)"abc", (long)"/c/at/ln");
	r = sc3(__NR_readlink, (long)"/c/at/ln", (long)buf, sizeof(buf));
	vt_result("readlink length", r == 3 && !memcmp(buf, "abcx", 4), "r %ld %.4s", r, buf);
	vt_expect_ret("readlink of a file", sc3(__NR_readlink, (long)"/c/at/t", (long)buf, sizeof(buf)), -EINVAL);

	// A file system that leaves the fragment size alone reports its block
	// size; the spare words are zero.
	struct statfs sf;
	// Filled with 0xff so that the fields expected to be zero can be zero only if the call wrote
	// them.
	memset(&sf, 0xff, sizeof(sf));
	r = sc2(__NR_statfs, (long)"/c/at", (long)&sf);
	vt_result("statfs fragment size", r == 0 && sf.f_bsize > 0 && sf.f_frsize == sf.f_bsize &&
						  sf.f_flags == 0 && sf.f_spare[3] == 0,
		  "r %ld bsize %ld frsize %ld", r, (long)sf.f_bsize, (long)sf.f_frsize);
	vt_expect_ret("fstatfs of no descriptor", sc2(__NR_fstatfs, 999, (long)&sf), -EBADF);
}

static int user_oom_adj(void)
{
	// A changed uid leaves the task undumpable, its files root's.
	sc2(__NR_prctl, 4, 1);
	// Lowering the value is refused and raising it is allowed. The second write returns 1, the
	// number of bytes taken, which also shows that the file could be opened and the first refusal
	// was about the value.
	if (vt_write_file("/proc/self/oom_adj", "-1") != -13)
		return 1;
	return vt_write_file("/proc/self/oom_adj", "2") == 1 ? 0 : 2;
}

static void batch3(void)
{
	static char buf[4096];
	long n;
	// Vectors: 1024 segments are accepted, 1025 are not.
	static struct { void *base; unsigned long len; } iov[1025];
	// All segments share one buffer and have length 1, so 1024 accepted segments write exactly
	// 1024 bytes.
	for (int i = 0; i < 1025; i++)
		iov[i].base = buf, iov[i].len = 1;
	long fd = sys_open("/c/cr", O_RDWR, 0);
	vt_expect_ret("writev 1025 segments", sc3(__NR_writev, fd, (long)iov, 1025), -EINVAL);
	vt_expect_ret("writev 1024 segments", sc3(__NR_writev, fd, (long)iov, 1024), 1024);
	// A length that is negative, or that makes the total overflow, is
	// refused as invalid even when its range is also outside user space;
	// a range outside it alone is a fault.
	static const struct {
		const char *name;
		unsigned long second;
		long want;
	} lens[] = {
		{"readv_negative_segment_length_einval", 1UL << 63, -EINVAL},
		{"readv_overflowing_total_einval", (1UL << 63) - 100, -EINVAL},
		{"readv_segment_past_user_space_efault", 1UL << 62, -EFAULT},
	};
	// The first segment has 4096 bytes. Added to 2^63 - 100 it passes the largest signed total,
	// though the second length is valid taken alone. 2^62 does not overflow and fails only for
	// reaching outside user space.
	for (unsigned i = 0; i < N(lens); i++) {
		struct { void *base; unsigned long len; } two[2] = {{buf, sizeof(buf)}, {buf, lens[i].second}};
		vt_expect_ret(lens[i].name, sc3(__NR_readv, fd, (long)two, 2), lens[i].want);
	}
	sys_close(fd);
	// A file without a vector method is read a segment at a time: a fault
	// in a later segment leaves the bytes already read as the result, one
	// in the first is the call's error.
	sc3(__NR_mknod, (long)"/c/zero", S_IFCHR | 0600, (1 << 8) | 5);
	fd = sys_open("/c/zero", O_RDONLY, 0);
	static const struct {
		const char *name;
		int bad_first;
		long want;
	} loop[] = {
		{"readv_loop_fault_after_data_keeps_count", 0, 3},
		{"readv_loop_fault_first_efault", 1, -EFAULT},
	};
	for (unsigned i = 0; i < N(loop); i++) {
		// Relies on nothing being mapped at address 4096. With the good segment first, 3 bytes are
		// already delivered when the second faults, and that count wins over the error.
		void *unmapped = (void *)4096;
		struct { void *base; unsigned long len; } two[2] = {{loop[i].bad_first ? unmapped : buf, 3}, {unmapped, 5}};
		vt_expect_ret(loop[i].name, sc3(__NR_readv, fd, (long)two, 2), loop[i].want);
	}
	sys_close(fd);
	sc1(__NR_unlink, (long)"/c/zero");
	// A short segment ends the walk, though the file has more: the call
	// returns what a plain read of the first segment gives.
	static char big[2][16384];
	fd = sys_open("/proc/kallsyms", O_RDONLY, 0);
	// One read of this file gives less than the 16384 bytes asked for although more follows, and
	// the extra one-byte read proves that. Only such a file shows whether readv goes on to the
	// second segment after a short first one.
	long plain = sys_read(fd, big[0], sizeof(big[0]));
	long more = sys_read(fd, big[1], 1);
	sc3(__NR_lseek, fd, 0, 0);
	struct { void *base; unsigned long len; } halves[2] = {{big[0], sizeof(big[0])}, {big[1], sizeof(big[1])}};
	long vr = sc3(__NR_readv, fd, (long)halves, 2);
	vt_result("readv_loop_stops_after_short_segment", plain > 0 && plain < (long)sizeof(big[0]) && more == 1 && vr == plain,
		  "plain %ld more %ld readv %ld", plain, more, vr);
	sys_close(fd);

	// A directory removed while open reads as gone.
	sc2(__NR_mkdir, (long)"/c/rd", 0755);
	fd = sys_open("/c/rd", O_RDONLY | O_DIRECTORY, 0);
	sc1(__NR_rmdir, (long)"/c/rd");
	vt_expect_ret("getdents removed directory", sc3(__NR_getdents64, fd, (long)buf, sizeof(buf)), -ENOENT);
	sys_close(fd);

	// inotify: identical events in a row merge; the queue limit ends in one overflow.
	long in = sc1(__NR_inotify_init1, IN_NONBLOCK);
	touch("/c/watched");
	long wd = sc3(__NR_inotify_add_watch, in, (long)"/c/watched", IN_MODIFY | IN_ACCESS | IN_MOVE_SELF);
	fd = sys_open("/c/watched", O_RDWR, 0);
	// An event equal to the last one in the queue is not added again, so two writes leave one
	// record of 16 bytes. With a read between them no two neighbours are equal and all three stay,
	// 48 bytes.
	sys_write(fd, "a", 1);
	sys_write(fd, "b", 1);
	n = sys_read(in, buf, sizeof(buf));
	vt_expect_ret("identical events merge", n, 16);
	sys_write(fd, "c", 1);
	// Puts the byte into the upper half of the buffer, away from its start where the event records
	// are examined.
	sc4(__NR_pread64, fd, (long)buf + 2048, 1, 0);
	sys_write(fd, "d", 1);
	n = sys_read(in, buf, sizeof(buf));
	vt_expect_ret("an access between keeps both", n, 48);
	sc2(__NR_rename, (long)"/c/watched", (long)"/c/watched2");
	n = sys_read(in, buf, sizeof(buf));
	struct inotify_event *ev = (struct inotify_event *)buf;
	vt_result("move self", n == 16 && ev->wd == wd && ev->mask == IN_MOVE_SELF, "n %ld mask %x", n, ev->mask);
	char old[32];
	vt_read_file("/proc/sys/fs/inotify/max_queued_events", old, sizeof(old));
	// An instance takes its queue limit from the setting at the time it is made. in2 is made
	// before the change and in3 while the limit is 4; the old value can therefore be restored
	// before any event is produced.
	long in2 = sc1(__NR_inotify_init1, IN_NONBLOCK);
	vt_write_file("/proc/sys/fs/inotify/max_queued_events", "4");
	long in3 = sc1(__NR_inotify_init1, IN_NONBLOCK);
	vt_write_file("/proc/sys/fs/inotify/max_queued_events", old);
	(void)in2;
	sc3(__NR_inotify_add_watch, in3, (long)"/c/watched2", IN_MODIFY | IN_ACCESS);
	// Alternating writes and reads keep the events from merging, so 20 of them meet a queue of 4.
	// Four ordinary records and a single overflow record make 5 * 16 = 80 bytes, and the overflow
	// sits at offset 64 with watch -1.
	for (int i = 0; i < 10; i++)
		sys_write(fd, "e", 1), sc4(__NR_pread64, fd, (long)buf + 2048, 1, 0);
	n = sys_read(in3, buf, sizeof(buf));
	ev = (struct inotify_event *)(buf + 64);
	vt_result("queue limit: one overflow", n == 80 && ev->mask == IN_Q_OVERFLOW && ev->wd == -1, "n %ld mask %x wd %d",
		  n, n >= 80 ? ev->mask : 0, n >= 80 ? ev->wd : 0);
	sys_close(in3);
	sys_close(in2);
	sys_close(in);
	sys_close(fd);

	// flock between two open files, and converting within one.
	long f1 = sys_open("/c/cr", O_RDONLY, 0), f2 = sys_open("/c/cr", O_RDONLY, 0);
	const struct row r[] = {
		{"flock shared", sc2(__NR_flock, f1, LOCK_SH), 0},
		{"flock shared by another", sc2(__NR_flock, f2, LOCK_SH | LOCK_NB), 0},
		{"flock convert while shared elsewhere", sc2(__NR_flock, f1, LOCK_EX | LOCK_NB), -EAGAIN},
		{"flock unlock other", sc2(__NR_flock, f2, LOCK_UN), 0},
		{"flock convert", sc2(__NR_flock, f1, LOCK_EX | LOCK_NB), 0},
		{"flock exclusive held elsewhere", sc2(__NR_flock, f2, LOCK_EX | LOCK_NB), -EAGAIN},
		{"flock bad operation", sc2(__NR_flock, f2, 0), -EINVAL},
	};
	rows(r, N(r));
	sys_close(f1);
	sys_close(f2);

	// select: a count beyond the table is cut; pselect6 checks its mask size.
	static unsigned long bits[128];
	struct timeval tv = {0, 0};
	vt_expect_ret("select count past the table", vt_syscall5(__NR_select, 8000, (long)bits, 0, 0, (long)&tv), 0);
	// Sticky time-outs: select leaves the caller's time as it was.
	int sp[2];
	sc2(__NR_pipe2, (long)sp, 0);
	// The value 0xffffffff only asks for the current personality. The flag is added to that and
	// taken away again straight after the select, so that later calls do not run with it.
	long old_pers = sc1(__NR_personality, 0xffffffff);
	sc1(__NR_personality, old_pers | STICKY_TIMEOUTS);
	// Nothing is written to the pipe, so the select runs its full 20 ms. Without the flag the
	// remaining time, 0 by then, would be written back over tv.
	unsigned long rs = 1UL << sp[0];
	tv = (struct timeval){0, 20000};
	long sr = vt_syscall5(__NR_select, sp[0] + 1, (long)&rs, 0, 0, (long)&tv);
	sc1(__NR_personality, old_pers);
	vt_result("sticky time-out kept", sr == 0 && tv.tv_sec == 0 && tv.tv_usec == 20000, "%ld %ld.%06ld", sr,
		  (long)tv.tv_sec, (long)tv.tv_usec);
	sys_close(sp[0]);
	sys_close(sp[1]);
	unsigned long mask = 0;
	struct { void *set; unsigned long size; } sm = {&mask, 16};
	struct timespec ts = {0, 0};
	vt_expect_ret("pselect6 mask size 16", vt_syscall6(__NR_pselect6, 1, (long)bits, 0, 0, (long)&ts, (long)&sm), -EINVAL);

	// Process directories and namespace files.
	struct stat st;
	// Two links for the directory itself and one for each thread: 3 for this process, which has a
	// single one.
	long r1 = sc2(__NR_newstat, (long)"/proc/self/task", (long)&st);
	vt_result("task directory links", r1 == 0 && st.st_nlink == 3, "r %ld nlink %ld", r1, (long)st.st_nlink);
	vt_expect_ret("oom_adj by a user", as_user(user_oom_adj), 0);
	long nsd = sys_open("/proc/self/ns", O_RDONLY | O_DIRECTORY, 0);
	long got = sc3(__NR_getdents64, nsd, (long)buf, sizeof(buf));
	char names[64] = "";
	// Walks the raw directory records: the 16-bit record length is at byte 16 and the name at byte
	// 19. Joining the names in the order they come checks the order of the listing too.
	for (long off = 0; got > 0 && off < got; off += *(unsigned short *)(buf + off + 16)) {
		const char *nm = buf + off + 19;
		if (nm[0] != '.') {
			strcat(names, nm);
			strcat(names, " ");
		}
	}
	vt_result("ns listing", !strcmp(names, "net pid uts ipc mnt "), "%ld %s", got, names);
	sys_close(nsd);
	long nsf = sys_open("/proc/self/ns/uts", O_RDONLY, 0);
	long reg = sys_open("/c/cr", O_RDONLY, 0);
	// In the setns rows the first argument is 0 and the descriptor is the second: an ordinary file
	// there is EINVAL, a closed number EBADF, and the task's own uts file is accepted.
	const struct row r2[] = {
		{"ns user", sc2(__NR_newstat, (long)"/proc/self/ns/user", (long)&st), -EPERM},
		{"ns file read", sys_read(nsf, buf, 10), -EINVAL},
		{"ns file seek", sc3(__NR_lseek, nsf, 0, 0), -ESPIPE},
		{"setns ordinary file", sc2(__NR_setns, 0, reg), -EINVAL},
		{"setns closed", sc2(__NR_setns, 0, 200), -EBADF},
		{"setns uts", sc2(__NR_setns, 0, nsf), 0},
		{"version past its end", pread_at("/proc/version", 4000, 10), 0},
	};
	rows(r2, N(r2));
	sys_close(nsf);
	sys_close(reg);

	// devpts instances and their options.
	sc2(__NR_mkdir, (long)"/c/pts", 0755);
	vt_expect_ret("devpts new instance", sys_mount("devpts", "/c/pts", "devpts", 0, "newinstance,ptmxmode=0666"), 0);
	vt_expect_ret("ptmx mode", lstat_mode("/c/pts/ptmx"), S_IFCHR | 0666);
	// The instance's own index space starts at 0; its new slave node is
	// announced to directory watchers.
	{
		static char ib[256];
		long in = sc1(__NR_inotify_init1, IN_NONBLOCK);
		sc3(__NR_inotify_add_watch, in, (long)"/c/pts", IN_CREATE);
		// Opening the instance's ptmx creates the slave node "0". The watch was set up before
		// that, so the creation has to show up in its queue.
		long m = sys_open("/c/pts/ptmx", O_RDWR | O_NOCTTY, 0);
		vt_expect_ret("slave node of the instance", lstat_mode("/c/pts/0"), S_IFCHR | 0600);
		long k = sys_read(in, ib, sizeof(ib));
		struct inotify_event *ev = (struct inotify_event *)ib;
		vt_result("slave node announced", k > 0 && ev->mask == IN_CREATE && !strcmp(ev->name, "0"), "n %ld mask %x",
			  k, k > 0 ? ev->mask : 0);
		sys_close(m);
		sys_close(in);
	}
	vt_expect_ret("devpts bogus remount", sys_mount("devpts", "/c/pts", "devpts", MS_REMOUNT, "uid=5,bogus"), -EINVAL);
	vt_expect_ret("ptmx mode after the bad remount", lstat_mode("/c/pts/ptmx"), S_IFCHR);
	// The refused remount still left traces: uid=5, read before the unknown word, is in force, and
	// ptmxmode, which was not named, has gone from 0666 to 000.
	n = vt_read_file("/proc/mounts", buf, sizeof(buf));
	vt_result("devpts options shown", n > 0 && strstr(buf, ",uid=5,mode=600,ptmxmode=000 ") != 0, "%s", buf);
	sc2(__NR_umount, (long)"/c/pts", 0);
	vt_expect_ret("ramfs unknown option", sys_mount("none", "/c/pts", "ramfs", 0, "size=10m"), 0);
	sc2(__NR_umount, (long)"/c/pts", 0);
}

// Propagation: a mount under a shared mount appears under its bind copy;
// one under a slave stays there; a slave's listing names its master.
static void propagation(void)
{
	struct stat st;
	static char buf[8192];
	sc2(__NR_mkdir, (long)"/c/pa", 0755);
	sc2(__NR_mkdir, (long)"/c/pb", 0755);
	sc2(__NR_mkdir, (long)"/c/pc", 0755);
	// Row by row the tree is built up: pb is first a peer of pa and sees the mount on pa/in, then
	// becomes its slave. pc is a copy of pb and is made unbindable, so it cannot serve as the
	// source of a bind.
	const struct row r[] = {
		{"shared mount", sys_mount("none", "/c/pa", "ramfs", 0, 0) | sys_mount(0, "/c/pa", 0, MS_SHARED, 0), 0},
		{"bind a shared mount", sys_mount("/c/pa", "/c/pb", 0, MS_BIND, 0), 0},
		{"dir under it", sc2(__NR_mkdir, (long)"/c/pa/in", 0755), 0},
		{"mount under the shared one", sys_mount("none", "/c/pa/in", "ramfs", 0, 0) | touch("/c/pa/in/mark"), 0},
		{"seen under the copy", sc2(__NR_newstat, (long)"/c/pb/in/mark", (long)&st), 0},
		{"make the copy a slave", sys_mount(0, "/c/pb", 0, MS_SLAVE, 0), 0},
		{"slave bind", sys_mount("/c/pb", "/c/pc", 0, MS_BIND, 0), 0},
		{"unbindable", sys_mount(0, "/c/pc", 0, MS_UNBINDABLE, 0), 0},
		{"bind of an unbindable mount", sys_mount("/c/pc", "/c/pa/in", 0, MS_BIND, 0), -EINVAL},
	};
	rows(r, N(r));
	long n = vt_read_file("/proc/self/mountinfo", buf, sizeof(buf));
	const char *a = strstr(buf, " /c/pa rw"), *b = strstr(buf, " /c/pb rw");
	int group = 0, master = 0;
	// Searches on from the mount point for the first tag behind it; both tags are 8 characters
	// long with their leading blank. pb must name as its master the very group that pa is a member
	// of.
	if (a && (a = strstr(a, " shared:")))
		group = atoi(a + 8);
	if (b && (b = strstr(b, " master:")))
		master = atoi(b + 8);
	vt_result("mountinfo names the master", n > 0 && group > 0 && master == group, "shared %d master %d\n%s", group,
		  master, buf);
	// The slave still shows the same ramfs as pa, so the directory in2 exists in both. Only the
	// mount on it stays with the slave, and the mark inside that mount must not be visible through
	// pa.
	sc2(__NR_mkdir, (long)"/c/pb/in2", 0755);
	vt_expect_ret("mount under the slave", sys_mount("none", "/c/pb/in2", "ramfs", 0, 0), 0);
	touch("/c/pb/in2/mark");
	vt_expect_ret("not seen by the master", sc2(__NR_newstat, (long)"/c/pa/in2/mark", (long)&st), -ENOENT);
	sc2(__NR_umount, (long)"/c/pb/in2", 0);
	sc2(__NR_umount, (long)"/c/pc", 0);
	vt_expect_ret("unmount propagates", sc2(__NR_umount, (long)"/c/pa/in", 0), 0);
	vt_expect_ret("gone from the copy", sc2(__NR_newstat, (long)"/c/pb/in/mark", (long)&st), -ENOENT);
	sc2(__NR_umount, (long)"/c/pb", 0);
	sc2(__NR_umount, (long)"/c/pa", 0);
}

// The mount id mountinfo shows for the mount on dir, or -1.
static long mount_id(const char *dir)
{
	static char buf[8192], key[80];
	if (vt_read_file("/proc/self/mountinfo", buf, sizeof(buf)) <= 0)
		return -1;
	// The key holds the root field and the mount point, so it hits the middle of a line. The loop
	// then goes back to the line's start, where the mount id is the first number.
	snprintf(key, sizeof(key), " / %s ", dir);
	char *hit = strstr(buf, key);
	if (!hit)
		return -1;
	while (hit > buf && hit[-1] != '\n')
		hit--;
	return atol(hit);
}

static int unshared_umount(void)
{
	struct stat st;
	// The unmount happens in the child's copy of the namespace, where the name must be gone
	// afterwards. The parent checks that its own mount is still there.
	if (sc1(__NR_unshare, 0x00020000) || sc2(__NR_umount, (long)"/c/un", 0))
		return 1;
	return sc2(__NR_newstat, (long)"/c/un/mark", (long)&st) == -ENOENT ? 0 : 2;
}

// Super blocks and mount trees: the same instance twice on one place,
// a read-only remount with a writer, mount ids reused lowest first, and a
// copied namespace that unmounts on its own.
static void mount_trees(void)
{
	struct stat st;
	sc2(__NR_mkdir, (long)"/c/un", 0755);
	sc2(__NR_mkdir, (long)"/c/un2", 0755);
	vt_expect_ret("same instance on its own root", sys_mount("proc", "/proc", "proc", 0, 0), -EBUSY);
	sys_mount("none", "/c/un", "ramfs", 0, 0);
	long fd = sys_open("/c/un/mark", O_WRONLY | O_CREAT, 0644);
	vt_expect_ret("read-only remount with a writer", sys_mount("none", "/c/un", "ramfs", MS_REMOUNT | MS_RDONLY, 0), -EBUSY);
	sys_close(fd);
	// The first id is noted, a second mount takes a higher one, and then the first mount goes. The
	// new mount must get the freed lower number although the higher one is still in use.
	long id = mount_id("/c/un");
	sys_mount("none", "/c/un2", "ramfs", 0, 0);
	long id2 = mount_id("/c/un2");
	sc2(__NR_umount, (long)"/c/un", 0);
	sys_mount("none", "/c/un", "ramfs", 0, 0);
	vt_result("mount ids reused lowest first", id > 0 && id2 > id && mount_id("/c/un") == id, "%ld %ld %ld", id, id2,
		  mount_id("/c/un"));
	sc2(__NR_umount, (long)"/c/un2", 0);
	touch("/c/un/mark");
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, unshared_umount());
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_expect_ret("unmount in a copied namespace", status, 0);
	vt_expect_ret("the original keeps its mount", sc2(__NR_newstat, (long)"/c/un/mark", (long)&st), 0);
	sc2(__NR_umount, (long)"/c/un", 0);
}

// The number after tag ("shared:", "master:") on the mountinfo line of
// the mount on dir: -2 without the tag, -1 without the line.
static long mi_tag(const char *dir, const char *tag)
{
	static char buf[8192], key[80];
	if (vt_read_file("/proc/self/mountinfo", buf, sizeof(buf)) <= 0)
		return -1;
	snprintf(key, sizeof(key), " %s ", dir);
	char *line = strstr(buf, key);
	if (!line)
		return -1;
	char *end = strchr(line, '\n');
	// Cuts the text at the end of the line, so that a tag on a later line cannot be taken for one
	// of this mount.
	if (end)
		*end = 0;
	char *t = strstr(line, tag);
	// The number directly after the tag. With an empty tag a mount that is listed gives 0, so a
	// caller can use that form to ask just whether the line exists and get -1 if not.
	return t ? atol(t + strlen(tag)) : -2;
}

// Changes only the propagation type of the mount at dir; source, file system and data are not used
// for this and are passed as null.
static long make(const char *dir, unsigned long type) { return sys_mount(0, dir, 0, type, 0); }

// Outside its namespace a mount is nobody's to bind, move or unmount.
static int foreign_mounts(void)
{
	// Opened before the unshare, so the descriptor still refers to the mount in the old namespace,
	// although the path /c/q/a now leads to the copy. The link in /proc turns it into a path the
	// mount calls accept.
	long fd = sys_open("/c/q/a", O_RDONLY | O_DIRECTORY, 0);
	char p[64];
	snprintf(p, sizeof(p), "/proc/self/fd/%ld", fd);
	if (fd < 0 || sc1(__NR_unshare, CLONE_NEWNS))
		return 1;
	if (sys_mount(p, "/c/q/b", 0, MS_BIND, 0) != -EINVAL)
		return 2;
	if (sys_mount(p, "/c/q/c", 0, MS_MOVE, 0) != -EINVAL)
		return 3;
	if (sc2(__NR_umount, (long)p, 0) != -EINVAL)
		return 4;
	return 0;
}

// A context shared with another task cannot join a namespace; an own
// one can.
static int join_mnt_ns(void)
{
	long fd = sys_open("/proc/self/ns/mnt", O_RDONLY, 0);
	// CLONE_FS makes the child share root and working directory with the parent, and that sharing
	// is the reason for the refusal. After the wait the child is gone, the parent has them to
	// itself, and the same call must succeed.
	long pid = vt_syscall5(__NR_clone, CLONE_FS | SIGCHLD, 0, 0, 0, 0);
	if (pid == 0)
		vt_syscall1(__NR_exit, sc2(__NR_setns, 0, fd) == -EINVAL ? 0 : 1);
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	if (pid < 0 || status)
		return 1;
	return sc2(__NR_setns, 0, fd) ? 2 : 0;
}

// Opened before the chroot in dominating_group(), which has no /proc inside its new root and
// reaches its mountinfo through this descriptor.
static long proc_dir = -1;

// Chrooted into /c/q/d, the slave at /s sees its master's group only as
// "master:"; the nearest visible group above it is the one it propagates
// from.
static int dominating_group(void)
{
	static char buf[8192];
	if (sc1(__NR_chroot, (long)"/c/q/d") || sc1(__NR_chdir, (long)"/"))
		return 1;
	long fd = sc4(__NR_openat, proc_dir, (long)"self/mountinfo", O_RDONLY, 0);
	long n = fd < 0 ? -1 : sys_read(fd, buf, sizeof(buf) - 1);
	if (n <= 0)
		return 2;
	buf[n] = 0;
	char *line = strstr(buf, " /s ");
	char *end = line ? strchr(line, '\n') : 0;
	if (end)
		*end = 0;
	char *from = line ? strstr(line, "propagate_from:") : 0;
	if (!from) {
		vt_printf("vt: mountinfo in /c/q/d:\n%s\n", buf);
		return 3;
	}
	// Skips the 15 characters of "propagate_from:" and returns the group id as the exit code; the
	// parent gets it back by shifting the status right by 8.
	return (int)atol(from + 15);
}

// Two pipes in one array: 0 and 1 carry the child's word that it is ready, 2 and 3 the parent's
// permission to go on.
static int cwd_sync[4];

// The working directory moves to the copy: the copy is busy for this task,
// the original no longer is.
static int unshared_cwd(void)
{
	char c = 0;
	if (sc1(__NR_chdir, (long)"/c/q/a") || sc1(__NR_unshare, CLONE_NEWNS))
		return 1;
	// The unshare moved the working directory to the copy of the mount, so this unmount must be
	// busy. The child then stays alive while the parent unmounts the other one; its exit would
	// hide a reference left there.
	long r = sc2(__NR_umount, (long)"/c/q/a", 0);
	if (sys_write(cwd_sync[1], &c, 1) != 1 || sys_read(cwd_sync[2], &c, 1) != 1)
		return 2;
	return r == -EBUSY ? 0 : 3;
}

// A plain bind copies one mount, a recursive one its submounts too but
// no unbindable one nor what lies under it; a recursive type change
// reaches every submount.
static void recursive_binds(void)
{
	struct stat st;
	const char *a = "/c/q/a", *b = "/c/q/b";
	// The tree: a with two submounts, the unbindable u, which carries w, and the plain v. In a
	// recursive bind v must come along, while u and with it w must be left out.
	sys_mount("none", a, "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/q/a/u", 0755);
	sc2(__NR_mkdir, (long)"/c/q/a/v", 0755);
	sys_mount("none", "/c/q/a/u", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/q/a/u/w", 0755);
	sys_mount("none", "/c/q/a/u/w", "ramfs", 0, 0);
	touch("/c/q/a/u/w/m");
	make("/c/q/a/u", MS_UNBINDABLE);
	sys_mount("none", "/c/q/a/v", "ramfs", 0, 0);
	touch("/c/q/a/v/m");
	const struct row r[] = {
		{"plain bind", sys_mount(a, b, 0, MS_BIND, 0), 0},
		{"without the submount", sc2(__NR_newstat, (long)"/c/q/b/v/m", (long)&st), -ENOENT},
		{"unmount the plain bind", sc2(__NR_umount, (long)b, 0), 0},
		{"recursive bind", sys_mount(a, b, 0, MS_BIND | MS_REC, 0), 0},
		{"with the submount", sc2(__NR_newstat, (long)"/c/q/b/v/m", (long)&st), 0},
		{"without the unbindable subtree", sc2(__NR_newstat, (long)"/c/q/b/u/w", (long)&st), -ENOENT},
		{"plain shared", make(a, MS_SHARED), 0},
		{"recursive shared", make(b, MS_SHARED | MS_REC), 0},
	};
	rows(r, N(r));
	vt_result("type change reaches submounts only when recursive",
		  mi_tag(a, "shared:") > 0 && mi_tag("/c/q/a/v", "shared:") == -2 && mi_tag(b, "shared:") > 0 &&
			  mi_tag("/c/q/b/v", "shared:") > 0,
		  "a %ld a/v %ld b %ld b/v %ld", mi_tag(a, "shared:"), mi_tag("/c/q/a/v", "shared:"), mi_tag(b, "shared:"),
		  mi_tag("/c/q/b/v", "shared:"));
	// Submounts go before the mounts they sit on, first in the copy and then in the original. The
	// last unmount succeeds only if nothing is left below a, and is the one that is checked.
	sc2(__NR_umount, (long)"/c/q/b/v", 0);
	sc2(__NR_umount, (long)b, 0);
	sc2(__NR_umount, (long)"/c/q/a/v", 0);
	sc2(__NR_umount, (long)"/c/q/a/u/w", 0);
	sc2(__NR_umount, (long)"/c/q/a/u", 0);
	vt_expect_ret("recursive bind torn down", sc2(__NR_umount, (long)a, 0), 0);
}

// Chrooted into r, a task holding m (r's parent mount) by a descriptor
// cannot make m the new root: the old root would be put under itself.
static int pivot_above_the_root(void)
{
	char p[64];
	// Taken before the chroot, as m lies above the new root and has no name inside it. The proc
	// mounted below r makes the descriptor usable as a path there.
	long fd = sys_open("/c/q/m", O_RDONLY | O_DIRECTORY, 0);
	snprintf(p, sizeof(p), "/proc/self/fd/%ld", fd);
	if (fd < 0 || sc1(__NR_chroot, (long)"/c/q/m/r") || sc1(__NR_chdir, (long)"/"))
		return 1;
	long r = sc2(__NR_pivot_root, (long)p, (long)"/x");
	return r == -EINVAL ? 0 : 2;
}

// Like as_user() but with the privileges kept. The result is again the raw wait status: 0 for
// success, otherwise the function's code shifted left by 8.
static int in_child(int (*fn)(void))
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, fn());
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	return status;
}

// Propagation at its edges: group ids given back and reused, slaves left
// masterless or handed to the peer that takes over, copies with children
// of their own left in place, busy copies, lazy unmounts of busy mounts,
// and mounts of another namespace.
static void propagation_edges(void)
{
	struct stat st;
	const char *a = "/c/q/a", *b = "/c/q/b", *c = "/c/q/c";
	sc2(__NR_mkdir, (long)"/c/q", 0755);
	sc2(__NR_mkdir, (long)a, 0755);
	sc2(__NR_mkdir, (long)b, 0755);
	sc2(__NR_mkdir, (long)c, 0755);

	sys_mount("none", a, "ramfs", 0, 0);
	sys_mount("none", b, "ramfs", 0, 0);
	// Other bits beside the type leave the type alone; two types are
	// refused.
	long silent = make(a, MS_SHARED | MS_SILENT | MS_RDONLY);
	long g = mi_tag(a, "shared:");
	long two = make(a, MS_PRIVATE | MS_SLAVE);
	vt_result("type change beside other flags", silent == 0 && g > 0 && two == -EINVAL && mi_tag(a, "shared:") == g,
		  "%ld %ld %ld %ld", silent, g, two, mi_tag(a, "shared:"));
	make(a, MS_PRIVATE);
	make(a, MS_SHARED);
	g = mi_tag(a, "shared:");
	// Making a private gives its group id back, and the next mount made shared must receive the
	// same number. The id is read before that, while a still has it.
	make(a, MS_PRIVATE);
	make(b, MS_SHARED);
	vt_result("group id given back and reused", g > 0 && mi_tag(a, "shared:") == -2 && mi_tag(b, "shared:") == g,
		  "%ld %ld %ld", g, mi_tag(a, "shared:"), mi_tag(b, "shared:"));
	sc2(__NR_umount, (long)b, 0);
	sc2(__NR_umount, (long)a, 0);

	// The only peer made private: its slave keeps no master.
	sys_mount("none", a, "ramfs", 0, 0);
	make(a, MS_SHARED);
	sys_mount(a, b, 0, MS_BIND, 0);
	make(b, MS_SLAVE);
	g = mi_tag(a, "shared:");
	// Read before the master goes, to show that b really was a slave of this group; otherwise
	// finding no master afterwards would prove nothing.
	long before = mi_tag(b, "master:");
	make(a, MS_PRIVATE);
	vt_result("slave of a private mount has no master", g > 0 && before == g && mi_tag(b, "master:") == -2,
		  "%ld %ld %ld", g, before, mi_tag(b, "master:"));
	sc2(__NR_umount, (long)b, 0);
	sc2(__NR_umount, (long)a, 0);

	// A peer made slave hands its own slave to its new master.
	sys_mount("none", a, "ramfs", 0, 0);
	make(a, MS_SHARED);
	// Each copy joins the ring right after a: a, c, b. c's master becomes
	// b, the peer after it.
	sys_mount(a, b, 0, MS_BIND, 0);
	sys_mount(a, c, 0, MS_BIND, 0);
	make(c, MS_SLAVE);
	g = mi_tag(a, "shared:");
	make(b, MS_SLAVE);
	vt_result("slaves handed to the new master",
		  g > 0 && mi_tag(b, "shared:") == -2 && mi_tag(b, "master:") == g && mi_tag(c, "master:") == g,
		  "%ld b %ld %ld c %ld", g, mi_tag(b, "shared:"), mi_tag(b, "master:"), mi_tag(c, "master:"));
	sc2(__NR_umount, (long)c, 0);
	sc2(__NR_umount, (long)b, 0);
	sc2(__NR_umount, (long)a, 0);

	// A copy with a mount of its own stays; a busy copy makes the
	// unmount busy.
	sys_mount("none", a, "ramfs", 0, 0);
	make(a, MS_SHARED);
	sys_mount(a, b, 0, MS_BIND, 0);
	sc2(__NR_mkdir, (long)"/c/q/a/x", 0755);
	sys_mount("none", "/c/q/a/x", "ramfs", 0, 0);
	touch("/c/q/a/x/m");
	sc2(__NR_mkdir, (long)"/c/q/a/x/y", 0755);
	// The copy at b/x is made private, so the mount placed on its y stays there and does not
	// spread to a/x. The directory y is visible in both, because they show the same ramfs.
	make("/c/q/b/x", MS_PRIVATE);
	sys_mount("none", "/c/q/b/x/y", "ramfs", 0, 0);
	touch("/c/q/b/x/y/n");
	const struct row r[] = {
		{"unmount beside a copy with children", sc2(__NR_umount, (long)"/c/q/a/x", 0), 0},
		{"gone from the origin", sc2(__NR_newstat, (long)"/c/q/a/x/m", (long)&st), -ENOENT},
		{"copy with children stays", sc2(__NR_newstat, (long)"/c/q/b/x/m", (long)&st), 0},
		{"its child stays", sc2(__NR_newstat, (long)"/c/q/b/x/y/n", (long)&st), 0},
	};
	rows(r, N(r));
	// The copy that stayed has to be cleared by hand, child first. The new mount on a/x then
	// spreads to b/x again, this time without a child of its own.
	sc2(__NR_umount, (long)"/c/q/b/x/y", 0);
	sc2(__NR_umount, (long)"/c/q/b/x", 0);
	sys_mount("none", "/c/q/a/x", "ramfs", 0, 0);
	// A file open for writing in the copy and not in the mount being unmounted. The unmount has to
	// take the copy along, so its user makes the whole call fail; after the close it goes through.
	long fd = sys_open("/c/q/b/x/f", O_WRONLY | O_CREAT, 0644);
	vt_expect_ret("busy copy makes the unmount busy", sc2(__NR_umount, (long)"/c/q/a/x", 0), -EBUSY);
	sys_close(fd);
	const struct row r2[] = {
		{"unmount once the copy is idle", sc2(__NR_umount, (long)"/c/q/a/x", 0), 0},
		{"the copy went with it", sc2(__NR_newstat, (long)"/c/q/b/x/f", (long)&st), -ENOENT},
		{"move the namespace root", sys_mount("/", c, 0, MS_MOVE, 0), -EINVAL},
		{"lazy unmount of the namespace root", sc2(__NR_umount, (long)"/", MNT_DETACH), -EINVAL},
		{"the root stays", touch("/c/q/root-stays"), 0},
		{"mounts of another namespace", in_child(foreign_mounts), 0},
		{"join a namespace", in_child(join_mnt_ns), 0},
	};
	rows(r2, N(r2));
	sc2(__NR_umount, (long)b, 0);

	// s is a slave of o, o a slave of g; only g is seen from /c/q/d.
	sc2(__NR_mkdir, (long)"/c/q/d", 0755);
	sc2(__NR_mkdir, (long)"/c/q/d/g", 0755);
	sc2(__NR_mkdir, (long)"/c/q/d/s", 0755);
	sc2(__NR_mkdir, (long)"/c/q/o", 0755);
	sys_mount("none", "/c/q/d/g", "ramfs", 0, 0);
	make("/c/q/d/g", MS_SHARED);
	sys_mount("/c/q/d/g", "/c/q/o", 0, MS_BIND, 0);
	// The order matters: made a slave first and then shared, o keeps g as its master and gets a
	// group of its own, of which s can become the slave.
	make("/c/q/o", MS_SLAVE);
	make("/c/q/o", MS_SHARED);
	sys_mount("/c/q/o", "/c/q/d/s", 0, MS_BIND, 0);
	make("/c/q/d/s", MS_SLAVE);
	long gg = mi_tag("/c/q/d/g", "shared:"), go = mi_tag("/c/q/o", "shared:");
	proc_dir = sys_open("/proc", O_RDONLY | O_DIRECTORY, 0);
	// The child is chrooted to where only g and s can be seen. Its answer must be g's group, the
	// nearest one above s that is visible there, while the view from outside needs no such hint.
	long dom = in_child(dominating_group) >> 8;
	vt_result("propagation from the nearest visible group",
		  gg > 0 && go > 0 && go != gg && mi_tag("/c/q/d/s", "master:") == go &&
			  mi_tag("/c/q/d/s", "propagate_from:") == -2 && dom == gg,
		  "g %ld o %ld s master %ld from %ld, chrooted %ld", gg, go, mi_tag("/c/q/d/s", "master:"),
		  mi_tag("/c/q/d/s", "propagate_from:"), dom);
	sys_close(proc_dir);
	sc2(__NR_umount, (long)"/c/q/d/s", 0);
	sc2(__NR_umount, (long)"/c/q/o", 0);
	sc2(__NR_umount, (long)"/c/q/d/g", 0);

	// Keeps the mount busy. An ordinary unmount and an expiry must both refuse, whereas the lazy
	// one takes the mount off the tree at once and lets this file work until it is closed.
	fd = sys_open("/c/q/a/f", O_WRONLY | O_CREAT, 0644);
	const struct row r3[] = {
		{"expire a busy mount", sc2(__NR_umount, (long)a, MNT_EXPIRE), -EBUSY},
		{"unmount a busy mount", sc2(__NR_umount, (long)a, 0), -EBUSY},
		{"lazy unmount of a busy mount", sc2(__NR_umount, (long)a, MNT_DETACH), 0},
		{"gone from the listing at once", mi_tag(a, ""), -1},
		{"still usable through the open file", sys_write(fd, "x", 1), 1},
	};
	rows(r3, N(r3));
	sys_close(fd);

	sys_mount("none", a, "ramfs", 0, 0);
	sc2(__NR_pipe2, (long)cwd_sync, 0);
	sc2(__NR_pipe2, (long)&cwd_sync[2], 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, unshared_cwd());
	char ch = 0;
	// Waits until the child has its own namespace and has tried its unmount. From then on its
	// working directory must no longer hold the mount in this namespace.
	sys_read(cwd_sync[0], &ch, 1);
	long old = sc2(__NR_umount, (long)a, 0);
	sys_write(cwd_sync[3], &ch, 1);
	int status = -1;
	sc4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("unshare moves the working directory to the copy", old == 0 && status == 0, "%ld %x", old, status);
	for (int i = 0; i < 4; i++)
		sys_close(cwd_sync[i]);
	// If the unmount failed, the mount is at least detached, so that recursive_binds() finds the
	// directory free.
	if (old)
		sc2(__NR_umount, (long)a, MNT_DETACH);
	recursive_binds();

	sc2(__NR_mkdir, (long)"/c/q/m", 0755);
	sys_mount("none", "/c/q/m", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/q/m/r", 0755);
	sys_mount("none", "/c/q/m/r", "ramfs", 0, 0);
	sc2(__NR_mkdir, (long)"/c/q/m/r/x", 0755);
	sc2(__NR_mkdir, (long)"/c/q/m/r/proc", 0755);
	sys_mount("none", "/c/q/m/r/x", "ramfs", 0, 0);
	sys_mount("proc", "/c/q/m/r/proc", "proc", 0, 0);
	vt_expect_ret("pivot onto a mount above the root", in_child(pivot_above_the_root), 0);
	sc2(__NR_umount, (long)"/c/q/m/r/proc", 0);
	sc2(__NR_umount, (long)"/c/q/m/r/x", 0);
	sc2(__NR_umount, (long)"/c/q/m/r", 0);
	vt_expect_ret("the tree above the root intact", sc2(__NR_umount, (long)"/c/q/m", 0), 0);
}

static long lstat_mode(const char *p)
{
	struct stat s;
	long r = sc2(__NR_newlstat, (long)p, (long)&s);
	return r ? r : (long)s.st_mode;
}

// Returns the count read or the negative error of the open or the read. The buffer holds 64 bytes,
// which is the most a caller may ask for.
static long pread_at(const char *path, long pos, long n)
{
	static char b[64];
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long r = sc4(__NR_pread64, fd, (long)b, n, pos);
	sys_close(fd);
	return r;
}

static void pseudo_files(void)
{
	struct stat s;
	char p[64], buf[256];
	// Numbers not looked up before: an entry keeps the mode it was made with.
	long ro = sc2(__NR_dup2, sys_open("/c/cr", O_RDONLY, 0), 90), rw = sc2(__NR_dup2, sys_open("/c/cr", O_RDWR, 0), 91);
	snprintf(p, sizeof(p), "/proc/self/fd/%ld", ro);
	long mro = lstat_mode(p);
	snprintf(p, sizeof(p), "/proc/self/fd/%ld", rw);
	long mrw = lstat_mode(p);
	sys_close(ro);
	sys_close(rw);
	char helper[256];
	// The setting is saved, replaced by a known text for the checks, and written back after the
	// last of them.
	vt_read_file("/sys/kernel/uevent_helper", helper, sizeof(helper));
	vt_write_file("/sys/kernel/uevent_helper", "/x\n");
	long attr = sys_open("/sys/kernel/uevent_helper", O_WRONLY, 0);
	const struct row r[] = {
		{"fd link read-only", mro, S_IFLNK | 0500},
		{"fd link read-write", mrw, S_IFLNK | 0700},
		{"chmod per-process file", sc2(__NR_chmod, (long)"/proc/self/status", 0600), -EPERM},
		{"chmod sysctl file", sc2(__NR_chmod, (long)"/proc/sys/kernel/hostname", 0600), -EPERM},
		{"kpageflags count 12", pread_at("/proc/kpageflags", 0, 12), -EINVAL},
		{"kpagecount at 4", pread_at("/proc/kpagecount", 4, 8), -EINVAL},
		{"sysfs read-only attribute for writing", sys_open("/sys/dev/block/1:0/dev", O_WRONLY, 0), -13},
		{"sysfs truncate", sc2(__NR_truncate, (long)"/sys/dev/block/1:0/dev", 0), 0},
		{"sysfs user xattr", vt_syscall5(__NR_setxattr, (long)"/sys/dev/block/1:0/dev", (long)"user.a", (long)"v", 1, 0), -EINVAL},
		{"sysfs write nothing", sys_write(attr, "", 0), 0},
	};
	rows(r, N(r));
	sys_close(attr);
	// An attribute's poll: changed until read, then quiet.
	attr = sys_open("/sys/kernel/uevent_helper", O_RDONLY, 0);
	// The same events are asked for both times. Reading the attribute must clear two of them, 0xA
	// together, which is the difference between 0x14F and 0x145.
	struct pollfd ap = {(int)attr, 0x14F, 0};
	sc3(__NR_poll, (long)&ap, 1, 0);
	vt_expect_ret("sysfs poll before a read", ap.revents, 0x14F);
	sys_read(attr, buf, sizeof(buf));
	sc3(__NR_poll, (long)&ap, 1, 0);
	vt_expect_ret("sysfs poll after a read", ap.revents, 0x145);
	sys_close(attr);
	long ln = sc3(__NR_readlink, (long)"/sys/dev/block/1:0", (long)buf, sizeof(buf) - 1);
	buf[ln > 0 ? ln : 0] = 0;
	vt_result("sysfs link is relative", ln > 0 && !strcmp(buf, "../../block/ram0"), "%ld %s", ln, buf);
	// Still the three bytes "/x\n" written at the start: the write of no bytes in the table above
	// must not have emptied the attribute.
	long hn = vt_read_file("/sys/kernel/uevent_helper", buf, sizeof(buf));
	vt_result("sysfs empty write stores nothing", hn == 3 && !strcmp(buf, "/x\n"), "%ld %s", hn, buf);
	vt_write_file("/sys/kernel/uevent_helper", helper);
	long n;
	long fd = sys_open("/proc/mounts", O_RDONLY, 0);
	vt_expect_ret("seq file seek from end", sc3(__NR_lseek, fd, 0, 2), -EINVAL);
	// One byte at a time gives the text one read gives.
	static char whole[4096], bytes[4096];
	long w = sys_read(fd, whole, sizeof(whole));
	sc3(__NR_lseek, fd, 0, 0);
	long k = 0;
	// Each read has to continue in the middle of a record where the last one stopped. Total length
	// and contents must equal what the single large read gave; the bound keeps the loop inside the
	// buffer.
	while (k < (long)sizeof(bytes) && sys_read(fd, bytes + k, 1) == 1)
		k++;
	vt_result("seq file byte reads", w > 0 && k == w && !memcmp(whole, bytes, w), "%ld %ld", w, k);
	long mid = w / 2;
	vt_result("seq file pread mid-record", sc4(__NR_pread64, fd, (long)bytes, 16, mid) == 16 &&
		  !memcmp(bytes, whole + mid, 16), "at %ld", mid);
	sys_close(fd);
	n = vt_read_file("/proc/filesystems", whole, sizeof(whole));
	vt_result("filesystems lines", n > 0 && strstr(whole, "nodev\tramfs\n") && strstr(whole, "\text2\n"), "%s", whole);
	bays_fd = sys_open("/proc/exiting_bays", O_WRONLY, 0);
	vt_expect_ret("exiting_bays by a user", as_user(user_bays), 0);
	sys_close(bays_fd);
	// A read_proc file: past 2 GiB nothing, no seek from the end, and the
	// same text read a byte at a time.
	char sp[40];
	long spfd = -1;
	// Not every interrupt number need have such a file, so the first of 16 that opens is used. If
	// none does, the descriptor stays negative, the read fails and the check reports it.
	for (int irq = 0; irq < 16 && spfd < 0; irq++) {
		snprintf(sp, sizeof(sp), "/proc/irq/%d/spurious", irq);
		spfd = sys_open(sp, O_RDONLY, 0);
	}
	static char sp_whole[512], sp_bytes[512];
	long spn = sys_read(spfd, sp_whole, sizeof(sp_whole));
	sc3(__NR_lseek, spfd, 0, 0);
	long spk = 0;
	while (spk < (long)sizeof(sp_bytes) && sys_read(spfd, sp_bytes + spk, 1) == 1)
		spk++;
	vt_result("read_proc byte reads", spn > 0 && spk == spn && !memcmp(sp_whole, sp_bytes, spn), "%ld %ld", spn, spk);
	vt_expect_ret("read_proc past 2 GiB", sc4(__NR_pread64, spfd, (long)sp_bytes, 10, 0x80000000L), 0);
	vt_expect_ret("read_proc seek from the end", sc3(__NR_lseek, spfd, 0, 2), -EINVAL);
	sys_close(spfd);
	// The procfs root lists its entries, then "self", then processes in order.
	long dfd = sys_open("/proc", O_RDONLY | O_DIRECTORY, 0);
	static char dents[32768];
	long got = 0, rr;
	// Gathers the listing over as many calls as it takes, each one filling the space behind the
	// last, so the walk below can treat it as one run of records.
	while ((rr = sc3(__NR_getdents64, dfd, (long)dents + got, sizeof(dents) - got)) > 0)
		got += rr;
	sys_close(dfd);
	// State 0 covers the fixed entries, 1 begins with "self" and 2 with the first number. A fixed
	// entry is right only in state 0, "self" only there too, and a number only after "self".
	int state = 0, order_ok = 1, entries = 0;
	long last_pid = 0;
	for (long off = 0; off < got;) {
		const char *nm = dents + off + 19;
		int num = nm[0] >= '1' && nm[0] <= '9';
		if (!strcmp(nm, "self"))
			order_ok &= state == 0, state = 1;
		else if (num) {
			long v = 0;
			for (const char *c = nm; *c; c++)
				v = v * 10 + *c - '0';
			// Each process number must be greater than the one before, so a repeated or misplaced
			// process fails the check as well.
			order_ok &= state >= 1 && v > last_pid;
			last_pid = v, state = 2;
		} else if (strcmp(nm, ".") && strcmp(nm, ".."))
			order_ok &= state == 0, entries++;
		off += *(unsigned short *)(dents + off + 16);
	}
	vt_result("procfs root order", order_ok && entries > 10 && state == 2, "state %d entries %d", state, entries);
	n = vt_read_file("/proc/self/mounts", whole, sizeof(whole));
	vt_result("mounts: proc line", n > 0 && strstr(whole, "proc /proc proc rw"), "%s", whole);
	// The blank in the name matters: it would break the columns of the mounts file, and so has to
	// appear there as the escape \040.
	sc2(__NR_mkdir, (long)"/c/sp ace", 0755);
	sys_mount("none", "/c/sp ace", "ramfs", 0, 0);
	sys_mount("/c/sp ace", "/c/a", 0, MS_BIND, 0);
	sys_mount(0, "/c/a", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0);
	n = vt_read_file("/proc/self/mounts", whole, sizeof(whole));
	vt_result("mounts: escaped blank", n > 0 && strstr(whole, "none /c/sp\\040ace ramfs rw"), "%s", whole);
	vt_result("mounts: read-only bind", n > 0 && strstr(whole, "none /c/a ramfs ro"), "%s", whole);
	n = vt_read_file("/proc/self/mountinfo", whole, sizeof(whole));
	const char *line = strstr(whole, " /c/a ");
	// mountinfo has two sets of options. The bind is read-only, shown after the mount point, while
	// the file system behind it is still writable, shown after the dash.
	vt_result("mountinfo: read-only bind", line && !strncmp(line, " /c/a ro", 8) && strstr(line, "- ramfs none rw"), "%s", whole);
	sc2(__NR_umount, (long)"/c/a", 0);
	sc2(__NR_umount, (long)"/c/sp ace", 0);
	// sysfs: a directory's links count its subdirectories.
	long st = sc2(__NR_newstat, (long)"/sys", (long)&s);
	dfd = sys_open("/sys", O_RDONLY | O_DIRECTORY, 0);
	got = 0;
	while ((rr = sc3(__NR_getdents64, dfd, (long)dents + got, sizeof(dents) - got)) > 0)
		got += rr;
	sys_close(dfd);
	int dirs = 0;
	// Byte 18 of a record is the entry's type. The count includes "." and "..", which matches a
	// link count of 2 plus one for each subdirectory.
	for (long off = 0; off < got; off += *(unsigned short *)(dents + off + 16))
		dirs += dents[off + 18] == 4;
	vt_result("sysfs directory links", st == 0 && (long)s.st_nlink == dirs, "nlink %ld dirs %d", (long)s.st_nlink, dirs);
	// ramfs: a set-group-id directory hands its group on.
	sc2(__NR_mkdir, (long)"/c/sgd", 0755);
	sc3(__NR_chown, (long)"/c/sgd", 0, 55);
	// The mode is set after the chown so that the set-group-id bit is there when the entries are
	// made. The new directory takes over group 55 and the bit, the new file only the group.
	sc2(__NR_chmod, (long)"/c/sgd", 02775);
	sc2(__NR_mkdir, (long)"/c/sgd/d", 0755);
	touch("/c/sgd/f");
	struct stat sd, sf;
	sc2(__NR_newstat, (long)"/c/sgd/d", (long)&sd);
	sc2(__NR_newstat, (long)"/c/sgd/f", (long)&sf);
	vt_result("set-group-id directory", sd.st_gid == 55 && (sd.st_mode & S_ISGID) && sf.st_gid == 55 && !(sf.st_mode & S_ISGID),
		  "dir %d %x file %d %x", sd.st_gid, sd.st_mode, sf.st_gid, sf.st_mode);
}

// Start-up lines that name no level are logged at the default one (4).
static void boot_log(void)
{
	static char log[1 << 17];
	// Asks for one byte less than the buffer holds, which leaves room for the terminator; on an
	// error the text becomes empty, so the search below fails cleanly.
	long n = sc3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	vt_result("mount hash line at the default level", strstr(log, "<4>Mount-cache hash table entries: 256\n") != 0,
		  "%ld bytes", n);
}

// Buffered reads and writes on a page-cache file at their edges: a user
// buffer running into an unmapped page moves what fits and the count and
// position say exactly that much; the end of file cuts a read; O_APPEND
// writes at the end; the file-size limit cuts a write and then refuses one
// with SIGXFSZ; a mapping's page past the end of file is a bus error.
static int touch_past_the_end(void)
{
	long fd = sys_open("/c/bf/short", O_RDONLY, 0);
	volatile char *m = (volatile char *)vt_syscall6(__NR_mmap, 0, 8192, PROT_READ, MAP_SHARED, fd, 0);
	// Byte 99 is the last of the file's 100 and proves that the mapping works. Byte 4096 lies on
	// the second page, wholly past the end. The pointer is volatile so that the compiler does not
	// drop the reads.
	if (m[99] != 'e')
		return 1;
	return m[4096] == 0 ? 2 : 3;	/* never returns: a bus error */
}

static void buffered_edges(void)
{
	static char data[6000], got[1000];
	// The pattern takes 256 steps to repeat, so data shifted by a small offset does not compare
	// equal: reading from position 0 instead of 10 would be noticed.
	for (int i = 0; i < 6000; i++)
		data[i] = (char)(i * 7 + 1);
	sc2(__NR_mkdir, (long)"/c/bf", 0755);
	sys_mount("none", "/c/bf", "ramfs", 0, 0);
	long fd = sys_open("/c/bf/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	vt_expect_ret("buffered write", sys_write(fd, data, 6000), 6000);

	char *m = (char *)vt_syscall6(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sc2(__NR_munmap, (long)(m + 4096), 4096);
	// Leaves 100 usable bytes before the hole. Transfers of 1000 bytes through this pointer can
	// thus move no more than 100.
	char *edge = m + 4096 - 100;
	long r = sc4(__NR_pread64, fd, (long)edge, 1000, 10);
	vt_result("read into a buffer that runs into a hole moves what fits", r == 100 && !memcmp(edge, data + 10, 100),
		  "r %ld", r);
	sc3(__NR_lseek, fd, 0, SEEK_SET);
	r = sys_read(fd, edge, 1000);
	long at = sc3(__NR_lseek, fd, 0, SEEK_CUR);
	vt_result("a short read leaves the position after what it moved", r == 100 && at == 100, "r %ld at %ld", r,
		  at);
	vt_expect_ret("read from a hole is a fault", sys_read(fd, m + 4096, 10), -EFAULT);

	// The first page's part comes wholly from mapped memory; the next one
	// faults before anything of it is stored.
	memset(edge, 'w', 100);
	// Starts 100 bytes before a page boundary of the file, 3996 + 100 = 4096, so the usable part
	// of the buffer exactly fills the rest of that page. The fault falls on the first byte meant
	// for the next one.
	r = sc4(__NR_pwrite64, fd, (long)edge, 1000, 3996);
	struct stat s;
	sc2(__NR_newfstat, fd, (long)&s);
	// Reads 120 bytes from 3990: 6 old ones, the 100 new ones at got[6] to got[105], and 14 old
	// ones from 4096 on. This catches both a write that is too short and one that spills over.
	long p = sc4(__NR_pread64, fd, (long)got, 120, 3990);
	vt_result("write from a buffer that runs into a hole stores what fits",
		  r == 100 && s.st_size == 6000 && p == 120 && !memcmp(got, data + 3990, 6) && got[6] == 'w' &&
			  got[105] == 'w' && !memcmp(got + 106, data + 4096, 14),
		  "r %ld size %ld read %ld", r, (long)s.st_size, p);
	vt_expect_ret("write from a hole is a fault", sc4(__NR_pwrite64, fd, (long)(m + 4096), 10, 0), -EFAULT);
	sc2(__NR_munmap, (long)m, 4096);

	vt_expect_ret("read across the end of file stops there", sc4(__NR_pread64, fd, (long)got, 1000, 5910), 90);
	sc3(__NR_lseek, fd, 6000, SEEK_SET);
	r = sys_read(fd, got, 10);
	at = sc3(__NR_lseek, fd, 0, SEEK_CUR);
	vt_result("a read at the end of file is 0 and keeps the position", r == 0 && at == 6000, "r %ld at %ld", r, at);

	long afd = sys_open("/c/bf/f", O_WRONLY | O_APPEND, 0);
	// O_APPEND wins over the offset 0 that is passed: the bytes land at 6000. Being a positioned
	// write it leaves the descriptor's own position at 0, whereas the plain write below ends at
	// 6003 + 2 = 6005.
	r = sc4(__NR_pwrite64, afd, (long)"abc", 3, 0);
	at = sc3(__NR_lseek, afd, 0, SEEK_CUR);
	p = sc4(__NR_pread64, fd, (long)got, 10, 6000);
	vt_result("an append write goes to the end of file", r == 3 && p == 3 && !memcmp(got, "abc", 3) && at == 0,
		  "r %ld read %ld at %ld", r, p, at);
	r = sys_write(afd, "de", 2);
	at = sc3(__NR_lseek, afd, 0, SEEK_CUR);
	vt_result("and leaves the position there", r == 2 && at == 6005, "r %ld at %ld", r, at);
	sys_close(afd);

	// The limit: a write across it is cut there, one at it is refused
	// and raises SIGXFSZ (held blocked here to be seen).
	unsigned long xfsz = 1UL << (SIGXFSZ - 1), oldmask = 0, pending = 0;
	sc4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&xfsz, (long)&oldmask, 8);
	struct rlimit { unsigned long cur, max; } lim = {8192, ~0UL}, old;
	sc2(__NR_getrlimit, RLIMIT_FSIZE, (long)&old);
	sc2(__NR_setrlimit, RLIMIT_FSIZE, (long)&lim);
	// From 4096 to the limit of 8192 there is room for 4096 of the 6000 bytes, and that count is
	// returned. The single byte at 8192 has no room at all and gets the error and the signal.
	long cut = sc4(__NR_pwrite64, fd, (long)data, 6000, 4096);
	long past = sc4(__NR_pwrite64, fd, (long)data, 1, 8192);
	sc2(__NR_setrlimit, RLIMIT_FSIZE, (long)&old);
	sc2(__NR_rt_sigpending, (long)&pending, 8);
	sc2(__NR_newfstat, fd, (long)&s);
	vt_result("a write across the size limit is cut there", cut == 4096 && s.st_size == 8192, "r %ld size %ld",
		  cut, (long)s.st_size);
	vt_result("one at the limit is EFBIG with SIGXFSZ", past == -EFBIG && (pending & xfsz), "r %ld pending %lx",
		  past, pending);
	struct k_sigaction ign = {SIG_IGN, 0, 0, 0}, dfl = {SIG_DFL, 0, 0, 0};
	// Must come before the old mask is restored: setting the signal to ignored discards the
	// pending one, which would otherwise be delivered with the unblocking. The default action
	// returns only after that.
	sc4(__NR_rt_sigaction, SIGXFSZ, (long)&ign, 0, 8);	/* drops the pending one */
	sc4(__NR_rt_sigprocmask, SIG_SETMASK, (long)&oldmask, 0, 8);
	sc4(__NR_rt_sigaction, SIGXFSZ, (long)&dfl, 0, 8);
	sys_close(fd);

	fd = sys_open("/c/bf/short", O_RDWR | O_CREAT | O_TRUNC, 0644);
	memset(got, 'e', 100);
	sys_write(fd, got, 100);
	sys_close(fd);
	// The low 7 bits of the wait status hold the signal that ended the child. A child that
	// survived the access would have 0 there and its return code in the next byte.
	int status = as_user(touch_past_the_end);
	vt_result("a mapped page past the end of file is a bus error", (status & 0x7f) == SIGBUS, "status %x", status);
	sc2(__NR_umount, (long)"/c/bf", 0);
}

// The order is part of the tests. /proc and /sys come first, names() makes /c, opens() makes /c/cr
// and /c/fifo, inotify() makes the /c/w that limits() needs, and more_calls() makes the
// directories that attributes() refers to. A function moved ahead of its supplier fails for want
// of files.
int main(void)
{
	boot_log();
	sys_mount("proc", "/proc", "proc", 0, 0);
	sys_mount("sysfs", "/sys", "sysfs", 0, 0);
	names();
	opens();
	creating_opens_through_links();
	fcntl_ioctl();
	locks();
	unmount_expiry();
	pivot();
	events();
	inotify();
	limits();
	dnotify_renames();
	more_calls();
	buffered_edges();
	attributes();
	batch3();
	propagation();
	mount_trees();
	propagation_edges();
	pseudo_files();
	vt_end();
}
