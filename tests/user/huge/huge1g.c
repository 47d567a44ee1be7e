// 1 GiB huge pages from user space: a pool of two filled at boot, a
// hugetlbfs mount of that size, words touched across a whole page, a
// private page copied on write after fork, a shared page seen by a
// child, and the pool figures after each step. A few thousand words are
// touched, not every byte, to stay quick under emulation.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "vorix/errno.h"
#include "vorix/mman.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define GP (1UL << 30)
#define STRIDE (GP / 4096 + 8)
#define HUGETLBFS_MAGIC 0x958458f6UL
#define POOL "/sys/kernel/mm/hugepages/hugepages-1048576kB/"

static long sys_mmap(unsigned long a, unsigned long len, int prot, int flags, int fd, unsigned long off)
{
	return vt_syscall6(__NR_mmap, a, len, prot, flags, fd, off);
}
static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long child_end(long pid)
{
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return (status & 0x7f) ? (status & 0x7f) : 0x100 + ((status >> 8) & 0xff);
}

static long read_num(const char *path)
{
	char buf[32] = {0};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

static int pool_is(const char *name, long total, long free, long resv)
{
	long t = read_num(POOL "nr_hugepages"), f = read_num(POOL "free_hugepages"),
	     r = read_num(POOL "resv_hugepages"), s = read_num(POOL "surplus_hugepages");
	return vt_result(name, t == total && f == free && r == resv && s == 0,
			 "total %ld free %ld resv %ld surp %ld, want %ld %ld %ld 0", t, f, r, s, total, free, resv);
}

static void fill(long *p, long seed)
{
	for (unsigned long off = 0; off < GP; off += STRIDE)
		p[off / sizeof(long)] = (long)off ^ seed;
	p[GP / sizeof(long) - 1] = seed;
}
static int check(const long *p, long seed)
{
	for (unsigned long off = 0; off < GP; off += STRIDE)
		if (p[off / sizeof(long)] != ((long)off ^ seed))
			return 0;
	return p[GP / sizeof(long) - 1] == seed;
}

// A direct read from the RAM disk lands in base pages found through the
// 1 GiB entry: deep in the page and across many of its base pages. The
// words between the landing zones must stay as fill() left them.
static void direct_read_into(long *p)
{
	enum { LEN = 64 << 10 };
	static char buf[LEN];
	for (int i = 0; i < LEN; i++)
		buf[i] = (char)(i * 7 + 3);
	vt_syscall3(__NR_mknod, "/huge-ram0", 060600, (1 << 8) | 0);
	int w = open("/huge-ram0", O_RDWR);
	long n = w >= 0 ? pwrite(w, buf, LEN, 0) : -1;
	if (w >= 0) {
		vt_syscall1(__NR_fsync, w);
		close(w);
	}
	VT_CHECK("ram disk written", n == LEN);
	int fd = open("/huge-ram0", O_RDONLY | O_DIRECT);
	VT_CHECK("ram disk opened direct", fd >= 0);
	static const unsigned long at[] = {0, 300UL << 20, GP - LEN};
	for (unsigned i = 0; i < sizeof(at) / sizeof(at[0]); i++) {
		char *dst = (char *)p + at[i];
		n = fd >= 0 ? pread(fd, dst, LEN, 0) : -1;
		vt_result("direct read into the page", n == LEN && memcmp(dst, buf, LEN) == 0,
			  "at %lx: n %ld", at[i], n);
	}
	close(fd);
	// fill() again, for the checks that follow.
	fill(p, 0x1111);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall5(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
	pool_is("boot pool", 2, 2, 0);
	// Gigantic pools are fixed at boot.
	int cf = open(POOL "nr_hugepages", O_WRONLY);
	if (cf >= 0) {
		vt_syscall3(__NR_write, cf, "3", 1);
		close(cf);
	}
	pool_is("pool not resized", 2, 2, 0);

	vt_syscall2(__NR_mkdir, "/g", 0755);
	vt_expect_ret("mount pagesize=1G", vt_syscall5(__NR_mount, "none", "/g", "hugetlbfs", 0, "pagesize=1G"), 0);
	unsigned long st[15];
	long r = vt_syscall2(__NR_statfs, "/g", st);
	vt_result("statfs", r == 0 && st[0] == HUGETLBFS_MAGIC && st[1] == GP, "r %ld bsize %lu", r, st[1]);

	int fd = open("/g/f", O_CREAT | O_RDWR, 0600);
	VT_CHECK("create", fd >= 0);
	vt_expect_ret("2 MiB length refused", sys_mmap(0, 2UL << 20, PROT_READ, MAP_SHARED, fd, 0), -EINVAL);

	// Shared: a child's writes land in the one page.
	long a = sys_mmap(0, GP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_result("mmap shared", a > 0 && (a & (GP - 1)) == 0, "a %lx", a);
	pool_is("mapping reserves", 2, 2, 1);
	long *p = (long *)a;
	fill(p, 0x1111);
	VT_CHECK("words across the page", check(p, 0x1111));
	pool_is("fault takes the reserved page", 2, 1, 0);
	// Pinned through the page tables: the words deep in the page.
	int mem = open("/proc/self/mem", O_RDONLY);
	long w[2] = {0, 0};
	unsigned long off = 3000 * STRIDE;
	long n = mem >= 0 ? pread(mem, w, sizeof(w), a + (long)off) : -1;
	vt_result("read through /proc/self/mem", n == (long)sizeof(w) && w[0] == ((long)off ^ 0x1111),
		  "n %ld word %lx", n, w[0]);
	n = mem >= 0 ? pread(mem, w, sizeof(long), a + (long)GP - 8) : -1;
	VT_CHECK("last word through /proc/self/mem", n == (long)sizeof(long) && w[0] == 0x1111);
	close(mem);
	direct_read_into(p);
	long pid = sys_fork();
	if (pid == 0) {
		int ok = check(p, 0x1111);
		fill(p, 0x2222);
		sys_exit(ok ? 0 : 1);
	}
	vt_expect_ret("child sees and writes the shared page", child_end(pid), 0x100);
	VT_CHECK("parent sees the child's words", check(p, 0x2222));
	vt_expect_ret("munmap shared", vt_syscall2(__NR_munmap, a, GP), 0);
	pool_is("page stays in the file", 2, 1, 0);

	// Private: the child's first write copies the page. Without a
	// reservation the copy comes from the one free page.
	a = sys_mmap(0, GP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
	VT_CHECK("mmap private", a > 0 && (a & (GP - 1)) == 0);
	pool_is("unreserved private mapping", 2, 1, 0);
	p = (long *)a;
	VT_CHECK("private reads the file page", check(p, 0x2222));
	pid = sys_fork();
	if (pid == 0) {
		fill(p, 0x3333);
		sys_exit(check(p, 0x3333) ? 0 : 1);
	}
	vt_expect_ret("child writes its copy", child_end(pid), 0x100);
	VT_CHECK("parent keeps the file's words", check(p, 0x2222));
	pool_is("copy freed with the child", 2, 1, 0);
	vt_expect_ret("munmap private", vt_syscall2(__NR_munmap, a, GP), 0);
	close(fd);
	vt_expect_ret("unlink", vt_syscall1(__NR_unlink, "/g/f"), 0);
	pool_is("pool whole again", 2, 2, 0);
	vt_end();
}
