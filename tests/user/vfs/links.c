// The path walk follows every file system's symbolic links: on tmpfs,
// ramfs, the root, ext2 and ext3 a short and a long link (tmpfs keeps
// short texts in the inode and long ones in a page, ext2/ext3 short ones
// in the block map), relative and absolute, to a directory in the middle
// of a path and at its end, and a dangling one that stat must not report
// as the link itself; then proc's and sysfs's links.
#include "vorix/ext2_fs_abi.h"
#include "vorix/fcntl.h"
#include "vorix/stat.h"
#include "vt.h"

#define EPERM 1
#define ENOENT 2
#define EACCES 13
#define ENOTDIR 20
#define EISDIR 21

static long sys_mkdir(const char *p, int mode) { return vt_syscall2(__NR_mkdir, p, mode); }
static long sys_symlink(const char *a, const char *b) { return vt_syscall2(__NR_symlink, a, b); }
static long sys_stat(const char *p, struct stat *s) { return vt_syscall2(__NR_newstat, p, s); }
static long sys_lstat(const char *p, struct stat *s) { return vt_syscall2(__NR_newlstat, p, s); }
static long sys_readlink(const char *p, char *b, long n) { return vt_syscall3(__NR_readlink, p, b, n); }
static long sys_open(const char *p, int flags, int mode) { return vt_syscall3(__NR_open, p, flags, mode); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}

static char big[1 << 16];

static int copy_image(const char *img, const char *dev)
{
	long in = sys_open(img, O_RDONLY, 0), out = sys_open(dev, O_WRONLY, 0), n;
	if (in < 0 || out < 0)
		return -1;
	while ((n = vt_syscall3(__NR_read, in, big, sizeof(big))) > 0)
		if (sys_write(out, big, n) != n)
			return -1;
	vt_syscall1(__NR_fsync, out);
	sys_close(in);
	sys_close(out);
	return 0;
}

static void cat(char *out, const char *a, const char *b)
{
	while (*a)
		*out++ = *a++;
	while (*b)
		*out++ = *b++;
	*out = 0;
}

static unsigned slen(const char *s)
{
	unsigned n = 0;
	while (s[n])
		n++;
	return n;
}

// A relative text of about 300 bytes that names "d": past every inline limit.
static void long_text(char *out, const char *prefix)
{
	char *p = out;
	while (*prefix)
		*p++ = *prefix++;
	for (int i = 0; i < 150; i++) {
		*p++ = '.';
		*p++ = '/';
	}
	*p++ = 'd';
	*p = 0;
}

static void check_fs(const char *fs, const char *m)
{
	char p[1024], q[1024], a[256], t[600], name[96], got[600];
	struct stat s;
	long r;

#define NAME(what) (cat(name, fs, " " what), name)
#define AT(what) (cat(p, m, what), p)
	if (!vt_expect_ret(NAME("mkdir"), sys_mkdir(AT("/d"), 0755), 0))
		return;
	r = sys_open(AT("/d/f"), O_WRONLY | O_CREAT, 0644);
	vt_expect_ret(NAME("create"), sys_write(r, "hi\n", 3), 3);
	sys_close(r);

	long_text(t, "");
	cat(a, m, "/d");
	struct {
		const char *link, *text;
	} links[] = {
		{"/short", "d"},
		{"/long", t},
		{"/abs", a},
	};
	static const char *const tails[] = {"/f", "/", "/./f", ""};
	for (unsigned i = 0; i < sizeof(links) / sizeof(links[0]); i++) {
		vt_expect_ret(NAME("symlink"), sys_symlink(links[i].text, AT(links[i].link)), 0);
		r = sys_lstat(p, &s);
		vt_result(NAME("lstat"), r == 0 && S_ISLNK(s.st_mode) && s.st_size == slen(links[i].text),
			  "%s: r %ld mode %x size %ld", links[i].link, r, s.st_mode, (long)s.st_size);
		r = sys_readlink(p, got, sizeof(got));
		vt_result(NAME("readlink"), r == slen(links[i].text), "%s: %ld", links[i].link, r);
		for (unsigned k = 0; k < sizeof(tails) / sizeof(tails[0]); k++) {
			cat(q, links[i].link, tails[k]);
			r = sys_stat(AT(q), &s);
			int want_dir = tails[k][0] != '/' || tails[k][1] == 0;
			vt_result(NAME("stat through link"),
				  r == 0 && (want_dir ? S_ISDIR(s.st_mode) : S_ISREG(s.st_mode) && s.st_size == 3),
				  "%s: r %ld mode %x", q, r, s.st_mode);
		}
		cat(q, links[i].link, "/f");
		r = vt_read_file(AT(q), got, sizeof(got));
		vt_result(NAME("read through link"), r == 3 && got[0] == 'h', "%s: %ld", q, r);
	}

	// A link to a link, and a link to the file itself.
	vt_expect_ret(NAME("symlink chain"), sys_symlink("short/f", AT("/chain")), 0);
	r = vt_read_file(p, got, sizeof(got));
	vt_result(NAME("read through chain"), r == 3, "%ld", r);
	vt_expect_ret(NAME("file link as dir"), sys_stat(AT("/chain/x"), &s), -ENOTDIR);

	long_text(t, "nowhere/");
	for (int i = 0; i < 2; i++) {
		vt_expect_ret(NAME("symlink dangling"), sys_symlink(i ? t : "nowhere", AT(i ? "/dl" : "/ds")), 0);
		vt_expect_ret(NAME("stat dangling"), sys_stat(p, &s), -ENOENT);
		r = sys_lstat(p, &s);
		vt_result(NAME("lstat dangling"), r == 0 && S_ISLNK(s.st_mode), "r %ld mode %x", r, s.st_mode);
		vt_expect_ret(NAME("open dangling"), sys_open(p, O_RDONLY, 0), -ENOENT);
	}
	// Creating through a dangling link makes its target.
	r = sys_open(AT("/ds"), O_WRONLY | O_CREAT, 0644);
	vt_result(NAME("create through dangling"), r >= 0, "%ld", r);
	sys_close(r);
	vt_expect_ret(NAME("target made"), sys_stat(AT("/nowhere"), &s), 0);
	// A dangling target with a trailing slash names a directory: no file.
	vt_expect_ret(NAME("symlink to slash"), sys_symlink("notyet/", AT("/dslash")), 0);
	vt_expect_ret(NAME("create through slash link"), sys_open(p, O_WRONLY | O_CREAT, 0644), -EISDIR);
	vt_expect_ret(NAME("slash target not made"), sys_stat(AT("/notyet"), &s), -ENOENT);
#undef NAME
#undef AT
}

// ext2 and ext3 keep the append-only and immutable flags: an append-only
// file opens for writing only to append and never to be truncated, an
// immutable one not for writing at all.
static void flagged_opens(const char *fs, const char *m)
{
	char p[256], name[96];
	int fl = EXT2_APPEND_FL;
	cat(p, m, "/flagged");
	long fd = sys_open(p, O_WRONLY | O_CREAT, 0644);
	cat(name, fs, " set append-only");
	vt_expect_ret(name, vt_syscall3(__NR_ioctl, fd, EXT2_IOC_SETFLAGS, &fl), 0);
	sys_close(fd);
	static const struct {
		const char *what;
		int flag, open;
		long want;
	} rows[] = {
		{" append-only for writing", EXT2_APPEND_FL, O_WRONLY, -EPERM},
		{" append-only for appending", EXT2_APPEND_FL, O_WRONLY | O_APPEND, 0},
		{" append-only truncated", EXT2_APPEND_FL, O_WRONLY | O_APPEND | O_TRUNC, -EPERM},
		{" append-only for reading", EXT2_APPEND_FL, O_RDONLY, 0},
		{" immutable for appending", EXT2_IMMUTABLE_FL, O_WRONLY | O_APPEND, -EACCES},
		{" immutable for reading", EXT2_IMMUTABLE_FL, O_RDONLY, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		fd = sys_open(p, O_RDONLY, 0);
		fl = rows[i].flag;
		vt_syscall3(__NR_ioctl, fd, EXT2_IOC_SETFLAGS, &fl);
		sys_close(fd);
		long r = sys_open(p, rows[i].open, 0);
		cat(name, fs, rows[i].what);
		vt_result(name, rows[i].want ? r == rows[i].want : r >= 0, "%ld", r);
		if (r >= 0)
			sys_close(r);
	}
	fd = sys_open(p, O_RDONLY, 0);
	fl = 0;
	vt_syscall3(__NR_ioctl, fd, EXT2_IOC_SETFLAGS, &fl);
	sys_close(fd);
	cat(name, fs, " flags cleared");
	vt_expect_ret(name, vt_syscall1(__NR_unlink, p), 0);
}

int main(void)
{
	struct stat s;
	char buf[256];
	long r;

	sys_mkdir("/lk", 0755);
	struct {
		const char *fs, *dir, *type, *dev, *img;
	} cases[] = {
		{"tmpfs", "/lk/tmpfs", "tmpfs", "none", 0},
		{"ramfs", "/lk/ramfs", "ramfs", "none", 0},
		{"rootfs", "/lk/root", 0, 0, 0},
		{"ext2", "/lk/ext2", "ext2", "/dev/ram0", "/images/ext2.img"},
		{"ext3", "/lk/ext3", "ext3", "/dev/ram1", "/images/ext3.img"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (!vt_expect_ret(cases[i].fs, sys_mkdir(cases[i].dir, 0755), 0))
			continue;
		if (cases[i].img && !vt_expect_ret(cases[i].fs, copy_image(cases[i].img, cases[i].dev), 0))
			continue;
		if (cases[i].type && !vt_expect_ret(cases[i].fs, sys_mount(cases[i].dev, cases[i].dir, cases[i].type, 0, 0), 0))
			continue;
		check_fs(cases[i].fs, cases[i].dir);
		if (cases[i].img)
			flagged_opens(cases[i].fs, cases[i].dir);
	}

	vt_expect_ret("mount proc", sys_mount("proc", "/proc", "proc", 0, 0), 0);
	vt_expect_ret("mount sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	// proc: its links jump to the object, not to a text.
	vt_expect_ret("proc self", sys_stat("/proc/self/status", &s), 0);
	vt_expect_ret("proc chdir", vt_syscall1(__NR_chdir, "/lk/tmpfs/d"), 0);
	r = vt_read_file("/proc/self/cwd/f", buf, sizeof(buf));
	vt_result("proc cwd", r == 3 && buf[0] == 'h', "%ld", r);
	vt_expect_ret("proc chdir back", vt_syscall1(__NR_chdir, "/"), 0);
	long dfd = sys_open("/lk/ext2/d", O_RDONLY | O_DIRECTORY, 0);
	vt_expect_ret("proc dup", vt_syscall2(__NR_dup2, dfd, 42), 42);
	r = vt_read_file("/proc/self/fd/42/f", buf, sizeof(buf));
	vt_result("proc fd", r == 3 && buf[0] == 'h', "fd %ld r %ld", dfd, r);
	sys_close(dfd);
	sys_close(42);
	// A link proc cannot follow (a zombie has no program) fails alike with
	// and without O_CREAT, as often as asked.
	long child = vt_syscall0(__NR_fork);
	if (child == 0)
		vt_syscall1(__NR_exit, 0);
	char exe[64] = "/proc/", *e = exe + 6;
	char digits[16];
	int nd = 0;
	for (long v = child; v; v /= 10)
		digits[nd++] = (char)('0' + v % 10);
	while (nd)
		*e++ = digits[--nd];
	cat(e, "", "/exe");
	// The link goes dead when the child has exited.
	for (int i = 0; i < 100000 && sys_stat(exe, &s) == 0; i++)
		vt_syscall0(__NR_sched_yield);
	int fails = 0;
	for (int i = 0; i < 20; i++) {
		fails += sys_stat(exe, &s) == -ENOENT;
		fails += sys_open(exe, O_RDONLY | O_CREAT, 0644) == -ENOENT;
	}
	vt_result("proc zombie exe", fails == 40, "%s: %d of 40", exe, fails);
	vt_expect_ret("proc still there", sys_stat("/proc/self/status", &s), 0);
	vt_expect_ret("proc zombie reaped", vt_syscall4(__NR_wait4, child, 0, 0, 0), child);
	r = sys_lstat("/proc/self/exe", &s);
	vt_result("proc exe is a link", r == 0 && S_ISLNK(s.st_mode), "r %ld mode %x", r, s.st_mode);
	r = sys_stat("/proc/self/exe", &s);
	vt_result("proc exe", r == 0 && S_ISREG(s.st_mode), "r %ld mode %x", r, s.st_mode);

	// sysfs: a device number's entry is a link into the device tree.
	r = sys_lstat("/sys/dev/block/1:0", &s);
	vt_result("sysfs block link", r == 0 && S_ISLNK(s.st_mode), "r %ld mode %x", r, s.st_mode);
	r = vt_read_file("/sys/dev/block/1:0/dev", buf, sizeof(buf));
	vt_result("sysfs through link", r == 4 && buf[0] == '1' && buf[1] == ':', "%ld %s", r, buf);
	vt_end();
}
