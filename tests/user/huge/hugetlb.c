// Huge pages from user space: the pool and its control files, hugetlbfs
// files mapped, faulted, read and truncated, reservations and surplus
// pages, copy on write across fork (and the page taken back from a child
// when the pool runs dry), pool exhaustion, mount limits, SHM_HUGETLB
// segments and anonymous MAP_HUGETLB mappings. Numbers and layouts come
// from the kernel's headers.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vorix/mman.h"
#include "vorix/ptrace.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define HP (2UL << 20)
#define HUGETLBFS_MAGIC 0x958458f6UL
#define SYSFS_POOL "/sys/kernel/mm/hugepages/hugepages-2048kB/"

static long sys_mmap(unsigned long a, unsigned long len, int prot, int flags, int fd, unsigned long off)
{
	return vt_syscall6(__NR_mmap, a, len, prot, flags, fd, off);
}
static long sys_munmap(long a, unsigned long len) { return vt_syscall2(__NR_munmap, a, len); }
static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
// The signal that ended the child, or 0x100 + its exit code.
static long child_end(long pid)
{
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return (status & 0x7f) ? (status & 0x7f) : 0x100 + ((status >> 8) & 0xff);
}
static long sys_mount(const char *src, const char *dir, const char *type, const char *opts)
{
	return vt_syscall5(__NR_mount, (long)src, (long)dir, (long)type, 0, (long)opts);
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

// One "HugePages_X:" figure of /proc/meminfo.
static long meminfo(const char *key)
{
	static char buf[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	char *p = strstr(buf, key);
	if (!p)
		return -1;
	p += strlen(key);
	while (*p == ' ')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

// Active objects of one cache in /proc/slabinfo, -1 when it is not listed.
static long slab_active(const char *name)
{
	static char buf[65536];
	int fd = open("/proc/slabinfo", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = 0, r;
	while (n < (long)sizeof(buf) - 1 && (r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	size_t len = strlen(name);
	for (char *p = buf; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : 0)
		if (!strncmp(p, name, len) && p[len] == ' ')
			return strtol(p + len, 0, 10);
	return -1;
}

struct pool {
	long total, free, resv, surp;
};
static struct pool pool_now(void)
{
	struct pool p = {read_num(SYSFS_POOL "nr_hugepages"), read_num(SYSFS_POOL "free_hugepages"),
			 read_num(SYSFS_POOL "resv_hugepages"), read_num(SYSFS_POOL "surplus_hugepages")};
	return p;
}
static int pool_is(const char *name, long total, long free, long resv, long surp)
{
	struct pool p = pool_now();
	return vt_result(name, p.total == total && p.free == free && p.resv == resv && p.surp == surp,
			 "total %ld free %ld resv %ld surp %ld, want %ld %ld %ld %ld", p.total, p.free, p.resv,
			 p.surp, total, free, resv, surp);
}

static void set_pool(long n)
{
	char s[24];
	int i = 0;
	char tmp[24];
	do
		tmp[i++] = (char)('0' + n % 10);
	while ((n /= 10));
	for (int j = 0; j < i; j++)
		s[j] = tmp[i - 1 - j];
	s[i] = 0;
	vt_write_file("/proc/sys/vm/nr_hugepages", s);
}

static void control_files(void)
{
	set_pool(4);
	VT_CHECK("sysctl nr_hugepages", read_num("/proc/sys/vm/nr_hugepages") == 4);
	pool_is("pool of four", 4, 4, 0, 0);
	vt_result("meminfo lines",
		  meminfo("HugePages_Total:") == 4 && meminfo("HugePages_Free:") == 4 &&
			  meminfo("HugePages_Rsvd:") == 0 && meminfo("HugePages_Surp:") == 0 &&
			  meminfo("Hugepagesize:") == 2048,
		  "total %ld size %ld", meminfo("HugePages_Total:"), meminfo("Hugepagesize:"));
	vt_expect_ret("sysfs write abc", vt_write_file(SYSFS_POOL "nr_hugepages", "abc"), -EINVAL);
	pool_is("abc leaves the pool", 4, 4, 0, 0);
	vt_expect_ret("sysfs write 3", vt_write_file(SYSFS_POOL "nr_hugepages", "3\n"), 2);
	pool_is("sysfs shrinks", 3, 3, 0, 0);
	// Far beyond memory: stops at what is available.
	set_pool(100000);
	long got = read_num("/proc/sys/vm/nr_hugepages");
	vt_result("beyond memory stops", got > 3 && got < 100000, "got %ld", got);
	set_pool(4);
	pool_is("back to four", 4, 4, 0, 0);
}

// Files of a mount: map, fault, read back, holes, truncation.
static void files(void)
{
	vt_syscall2(__NR_mkdir, "/huge", 0755);
	vt_expect_ret("mount hugetlbfs", sys_mount("none", "/huge", "hugetlbfs", "mode=1770"), 0);
	unsigned long st[15];
	long r = vt_syscall2(__NR_statfs, "/huge", st);
	vt_result("statfs", r == 0 && st[0] == HUGETLBFS_MAGIC && st[1] == HP, "r %ld type %lx bsize %lu", r,
		  st[0], st[1]);

	int fd = open("/huge/f", O_CREAT | O_RDWR, 0600);
	VT_CHECK("create", fd >= 0);
	vt_expect_ret("write refused", vt_syscall3(__NR_write, fd, "x", 1), -EINVAL);
	vt_expect_ret("unaligned offset", sys_mmap(0, HP, PROT_READ, MAP_SHARED, fd, 4096), -EINVAL);
	vt_expect_ret("unaligned length", sys_mmap(0, 4096 * 3, PROT_READ, MAP_SHARED, fd, 0), -EINVAL);

	long a = sys_mmap(0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_result("mmap shared", a > 0 && (a & (HP - 1)) == 0, "a %lx", a);
	VT_CHECK("mapping sets the size", lseek(fd, 0, SEEK_END) == (long)(2 * HP));
	pool_is("mapping reserves", 4, 4, 2, 0);
	char *p = (char *)a;
	for (unsigned long i = 0; i < HP; i += 4096)
		p[i] = (char)(i >> 12);
	p[HP - 1] = 0x5a;
	pool_is("fault takes a reserved page", 4, 3, 1, 0);

	// read(): the first huge page's bytes, then the hole as zeros.
	static char buf[8192];
	long n = pread(fd, buf, sizeof(buf), (long)HP - 4096);
	vt_result("read across the hole", n == 8192 && buf[4095] == 0x5a && buf[4096] == 0 && buf[8191] == 0,
		  "n %ld", n);
	n = pread(fd, buf, 8, 4096 * 5);
	VT_CHECK("read first page", n == 8 && buf[0] == 5);
	VT_CHECK("read at the end", pread(fd, buf, 8, (long)(2 * HP)) == 0);
	sys_munmap(a, 2 * HP);

	// A second mapping sees the same page.
	a = sys_mmap(0, HP, PROT_READ, MAP_SHARED, fd, 0);
	VT_CHECK("shared page kept", a > 0 && ((char *)a)[7 * 4096] == 7 && ((char *)a)[HP - 1] == 0x5a);
	vt_expect_ret("truncate unaligned", vt_syscall2(__NR_ftruncate, fd, HP / 2), -EINVAL);
	vt_expect_ret("truncate to 0", vt_syscall2(__NR_ftruncate, fd, 0), 0);
	pool_is("truncate frees and unreserves", 4, 4, 0, 0);
	// The mapping is gone past the end now.
	long pid = sys_fork();
	if (pid == 0) {
		volatile char c = ((char *)a)[0];
		(void)c;
		sys_exit(0);
	}
	vt_expect_ret("touch after truncate", child_end(pid), SIGBUS);
	sys_munmap(a, HP);
	close(fd);
	unlink("/huge/f");
}

// Exhaustion: a mapping beyond the pool fails at mmap time, unless
// reservation is off, and then the fault beyond it is a bus error;
// surplus pages lend what the pool lacks and go back afterwards.
static void exhaustion(void)
{
	int fd = open("/huge/big", O_CREAT | O_RDWR, 0600);
	vt_expect_ret("beyond the pool", sys_mmap(0, 5 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -ENOMEM);
	long a = sys_mmap(0, 5 * HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	VT_CHECK("noreserve maps", a > 0);
	long pid = sys_fork();
	if (pid == 0) {
		for (int i = 0; i < 5; i++)
			((char *)a)[i * HP] = 1;
		sys_exit(0);
	}
	vt_expect_ret("fifth page is a bus error", child_end(pid), SIGBUS);
	pool_is("four in use", 4, 0, 0, 0);
	sys_munmap(a, 5 * HP);
	close(fd);
	unlink("/huge/big");
	pool_is("unlink frees them", 4, 4, 0, 0);

	vt_write_file("/proc/sys/vm/nr_overcommit_hugepages", "2");
	fd = open("/huge/surp", O_CREAT | O_RDWR, 0600);
	a = sys_mmap(0, 6 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VT_CHECK("surplus maps", a > 0);
	pool_is("surplus borrowed", 6, 6, 6, 2);
	sys_munmap(a, 6 * HP);
	close(fd);
	unlink("/huge/surp");
	pool_is("surplus returned", 4, 4, 0, 0);
	// Two surplus pages can be had of the four more needed: the mapping is
	// refused and the two borrowed go straight back.
	fd = open("/huge/surp", O_CREAT | O_RDWR, 0600);
	vt_expect_ret("beyond pool and surplus", sys_mmap(0, 8 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
		      -ENOMEM);
	pool_is("a refused reservation keeps no surplus", 4, 4, 0, 0);
	close(fd);
	unlink("/huge/surp");
	vt_write_file("/proc/sys/vm/nr_overcommit_hugepages", "0");

	// A private mapping refused its reservation leaves no record of it.
	fd = open("/huge/priv-big", O_CREAT | O_RDWR, 0600);
	long before = slab_active("kmalloc-32"), refused = 0;
	for (int i = 0; i < 2000; i++)
		refused += sys_mmap(0, 8 * HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == -ENOMEM;
	long after = slab_active("kmalloc-32");
	vt_result("refused private reservations free their maps", refused == 2000 && before >= 0 &&
		  after - before < 500, "refused %ld, kmalloc-32 %ld -> %ld", refused, before, after);
	pool_is("refused private reservations hold nothing", 4, 4, 0, 0);
	close(fd);
	unlink("/huge/priv-big");
}

// Pages promised to a reservation stay with it. A shared mapping whose
// file was truncated and grown again has no reservation left, nor has one
// made without reserve over an index nobody reserved: their faults may
// take only unpromised pages. One made without reserve over an index that
// is reserved uses that reservation up.
static void reserves_kept(void)
{
	int fd = open("/huge/grown", O_CREAT | O_RDWR, 0600);
	char *g = (char *)sys_mmap(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VT_CHECK("grown: maps", (long)g > 0);
	vt_syscall2(__NR_ftruncate, fd, 0);
	vt_syscall2(__NR_ftruncate, fd, HP);
	pool_is("grown: no reservation left", 4, 4, 0, 0);
	g[0] = 1;
	pool_is("grown: its page takes no reservation", 4, 3, 0, 0);
	vt_syscall2(__NR_ftruncate, fd, 0);
	vt_syscall2(__NR_ftruncate, fd, HP);
	int rfd = open("/huge/promised", O_CREAT | O_RDWR, 0600);
	char *r = (char *)sys_mmap(0, 4 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, rfd, 0);
	VT_CHECK("promised: maps", (long)r > 0);
	pool_is("promised: all four", 4, 4, 4, 0);
	long pid = sys_fork();
	if (pid == 0) {
		g[0] = 2;
		sys_exit(0);
	}
	vt_expect_ret("grown: no unpromised page, bus error", child_end(pid), SIGBUS);
	pid = sys_fork();
	if (pid == 0) {
		for (int i = 0; i < 4; i++)
			r[i * HP] = 1;
		sys_exit(0);
	}
	vt_expect_ret("promised: every page found", child_end(pid), 0x100);
	pool_is("promised: four in use", 4, 0, 0, 0);
	sys_munmap((long)r, 4 * HP);
	sys_munmap((long)g, HP);
	close(rfd);
	close(fd);
	unlink("/huge/promised");
	unlink("/huge/grown");
	pool_is("grown and promised gone", 4, 4, 0, 0);

	fd = open("/huge/nores", O_CREAT | O_RDWR, 0600);
	char *a = (char *)sys_mmap(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *b = (char *)sys_mmap(0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	VT_CHECK("noreserve over a reserved index: maps", (long)a > 0 && (long)b > 0);
	pool_is("noreserve over a reserved index: one reserved", 4, 4, 1, 0);
	b[0] = 1;
	pool_is("noreserve over a reserved index: uses it", 4, 3, 0, 0);
	b[HP] = 1;
	pool_is("noreserve over an unreserved index", 4, 2, 0, 0);
	VT_CHECK("noreserve: the reserved mapping sees the page", a[0] == 1);
	sys_munmap((long)b, 2 * HP);
	sys_munmap((long)a, HP);
	close(fd);
	unlink("/huge/nores");
	pool_is("noreserve: nothing stays reserved", 4, 4, 0, 0);
}

// A tracer's write into a shared mapping made read-only is refused: the
// region's page is the file's, and a copy in its place would take a
// reservation the file's page already used (the count wrapped below 0).
static void poke_shared_readonly(void)
{
	int fd = open("/huge/poked", O_CREAT | O_RDWR, 0600);
	vt_syscall2(__NR_ftruncate, fd, HP);
	char *a = (char *)sys_mmap(0, HP, PROT_READ, MAP_SHARED, fd, 0);
	VT_CHECK("poke: maps read-only", (long)a > 0);
	volatile char c = a[0];
	(void)c;
	pool_is("poke: the file's page", 4, 3, 0, 0);
	long pid = sys_fork();
	if (pid == 0) {
		vt_syscall4(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		sys_exit(a[0] == 0 ? 0 : 1);
	}
	int status = 0;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	long r = vt_syscall4(__NR_ptrace, PTRACE_POKEDATA, pid, (long)a, 0x4141414141414141L);
	vt_result("poke: refused", r < 0, "ptrace returned %ld", r);
	pool_is("poke: no page taken", 4, 3, 0, 0);
	vt_syscall4(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
	vt_expect_ret("poke: the tracee still sees the file", child_end(pid), 0x100);
	sys_munmap((long)a, HP);
	close(fd);
	unlink("/huge/poked");
	pool_is("poke: nothing left", 4, 4, 0, 0);
}

// A tracer's write into a read-only private mapping lands in the tracee's
// own copy, and the mapping stays read-only to the tracee itself.
static void poke_private_readonly(void)
{
	int fd = open("/huge/pokedp", O_CREAT | O_RDWR, 0600);
	vt_syscall2(__NR_ftruncate, fd, HP);
	char *a = (char *)sys_mmap(0, HP, PROT_READ, MAP_PRIVATE, fd, 0);
	VT_CHECK("private poke: maps read-only", (long)a > 0);
	long pid = sys_fork();
	if (pid == 0) {
		vt_syscall4(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		if (a[0] != 0x41)
			sys_exit(1);
		a[1] = 'Z';	/* read-only: a segmentation fault */
		sys_exit(0);
	}
	int status = 0;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	long r = vt_syscall4(__NR_ptrace, PTRACE_POKEDATA, pid, (long)a, 0x4141414141414141L);
	vt_expect_ret("private poke: written", r, 0);
	vt_syscall4(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
	// The tracee's own write stops it with a segmentation fault.
	status = 0;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("private poke: still read-only to the tracee", (status & 0xff) == 0x7f && (status >> 8) == SIGSEGV,
		  "status %x", status);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	child_end(pid);
	VT_CHECK("private poke: the file's page untouched", a[0] == 0);
	sys_munmap((long)a, HP);
	close(fd);
	unlink("/huge/pokedp");
	pool_is("private poke: nothing left", 4, 4, 0, 0);
}

// Shrinking the pool to 0 under a mapping: free pages go at once, the
// reserved and the used ones become surplus and leave as they are freed.
static void shrink_under_use(void)
{
	int fd = open("/huge/shrink", O_CREAT | O_RDWR, 0600);
	char *a = (char *)sys_mmap(0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VT_CHECK("two pages reserved", (long)a > 0);
	a[0] = 1;
	pool_is("one used, one reserved", 4, 3, 1, 0);
	set_pool(0);
	pool_is("shrunk to what is promised", 2, 1, 1, 2);
	sys_munmap((long)a, 2 * HP);
	close(fd);
	unlink("/huge/shrink");
	pool_is("the surplus left with the file", 0, 0, 0, 0);
	set_pool(4);
	pool_is("four again", 4, 4, 0, 0);
}

// Private mappings: copy on write across fork, and a parent that owns
// the reservation taking the page back from its child when none is free.
static void private_cow(void)
{
	int fd = open("/huge/priv", O_CREAT | O_RDWR, 0600);
	char *p = (char *)sys_mmap(0, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	VT_CHECK("private maps", (long)p > 0);
	memset(p, 'A', 4096);
	int pfd[2];
	pipe(pfd);
	long pid = sys_fork();
	if (pid == 0) {
		int ok = p[0] == 'A';
		p[0] = 'B';
		ok = ok && p[0] == 'B' && p[1] == 'A';
		sys_exit(ok ? 0 : 1);
	}
	vt_expect_ret("child copies", child_end(pid), 0x100);
	VT_CHECK("parent unchanged", p[0] == 'A');
	pool_is("one page consumed", 4, 3, 0, 0);

	// Every other page taken: the parent's next copy finds none free.
	set_pool(1);
	pool_is("pool of one", 1, 0, 0, 0);
	pid = sys_fork();
	if (pid == 0) {
		char c;
		read(pfd[0], &c, 1);
		p[0] = 'C';	/* the page was taken from this child */
		sys_exit(0);
	}
	p[1] = 'P';	/* the owner copies, taking the child's mapping away */
	VT_CHECK("owner wrote", p[0] == 'A' && p[1] == 'P');
	write(pfd[1], "x", 1);
	vt_expect_ret("child killed by bus error", child_end(pid), SIGBUS);
	sys_munmap((long)p, HP);
	close(fd);
	close(pfd[0]);
	close(pfd[1]);
	unlink("/huge/priv");
	set_pool(4);
	pool_is("pool restored", 4, 4, 0, 0);
}

// A core dump writes what a shared huge mapping holds and skips its holes:
// the dump instantiates no page of the file.
static void core_dump(void)
{
	int cp = open("/proc/sys/kernel/core_pattern", O_WRONLY | O_TRUNC);
	VT_CHECK("core pattern", cp >= 0 && write(cp, "/hugecore", 9) == 9);
	close(cp);
	int fd = open("/huge/dumped", O_CREAT | O_RDWR, 0600);
	long pid = sys_fork();
	if (pid == 0) {
		char *a = (char *)sys_mmap(0, 4 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if ((long)a < 0)
			sys_exit(3);
		a[0] = 1;
		int ff = open("/proc/self/coredump_filter", O_WRONLY);
		if (ff < 0 || write(ff, "0x63", 4) != 4)	/* with shared huge pages */
			sys_exit(4);
		close(ff);
		unsigned long rl[2] = {~0UL, ~0UL};
		vt_syscall2(__NR_setrlimit, 4 /* RLIMIT_CORE */, rl);
		*(volatile int *)0 = 0;
		sys_exit(5);
	}
	vt_expect_ret("the mapping's owner dumps core", child_end(pid), SIGSEGV);
	int core = open("/hugecore.gz", O_RDONLY);	/* dumps are compressed */
	VT_CHECK("a core was written", core >= 0);
	close(core);
	unlink("/hugecore.gz");
	pool_is("the dump faulted no hole in", 4, 3, 3, 0);
	close(fd);
	unlink("/huge/dumped");
	pool_is("unlink gives the reservations back", 4, 4, 0, 0);
}

static void mount_limits(void)
{
	struct {
		const char *name, *opts;
		long want;
	} cases[] = {
		{"size 50%", "size=50%", 0}, {"size 3M", "size=3M", 0}, {"bad option", "colour=red", -EINVAL},
		{"bad size", "size=x", -EINVAL}, {"unknown page size", "pagesize=4M", -EINVAL},
	};
	long blocks[] = {2, 1};
	vt_syscall2(__NR_mkdir, "/lim", 0755);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = sys_mount("none", "/lim", "hugetlbfs", cases[i].opts);
		if (r || cases[i].want) {
			vt_expect_ret(cases[i].name, r, cases[i].want);
			continue;
		}
		unsigned long st[15];
		vt_syscall2(__NR_statfs, "/lim", st);
		vt_result(cases[i].name, st[2] == (unsigned long)blocks[i] && st[3] == st[2], "blocks %lu free %lu",
			  st[2], st[3]);
		vt_syscall2(__NR_umount, "/lim", 0);
	}
	vt_expect_ret("mount nr_inodes=2", sys_mount("none", "/lim", "hugetlbfs", "nr_inodes=2,size=2M"), 0);
	int fd = open("/lim/a", O_CREAT | O_RDWR, 0600);
	VT_CHECK("first file", fd >= 0);
	vt_expect_ret("second file", vt_syscall3(__NR_open, "/lim/b", O_CREAT | O_RDWR, 0600), -ENOSPC);
	vt_expect_ret("page limit", sys_mmap(0, 2 * HP, PROT_READ, MAP_SHARED, fd, 0), -ENOMEM);
	long a = sys_mmap(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VT_CHECK("within the limit", a > 0);
	sys_munmap(a, HP);
	close(fd);
	unlink("/lim/a");
	vt_expect_ret("umount", vt_syscall2(__NR_umount, "/lim", 0), 0);
	pool_is("limits leave the pool", 4, 4, 0, 0);
}

// The owner of a private mapping on a mount with a page limit copies on
// write after a fork: its copy counts against the limit like any page, so
// when all is gone the mount has exactly its limit free again.
static void private_cow_limit(void)
{
	vt_syscall2(__NR_mkdir, "/lim2", 0755);
	vt_expect_ret("limited mount", sys_mount("none", "/lim2", "hugetlbfs", "size=4M"), 0);
	int fd = open("/lim2/p", O_CREAT | O_RDWR, 0600);
	char *p = (char *)sys_mmap(0, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	VT_CHECK("limited: private maps", (long)p > 0);
	p[0] = 'A';
	int pfd[2];
	pipe(pfd);
	long pid = sys_fork();
	if (pid == 0) {
		char c;
		read(pfd[0], &c, 1);
		sys_exit(p[0] == 'A' ? 0 : 1);
	}
	p[0] = 'B';	/* the owner's copy */
	unsigned long st[15];
	vt_syscall2(__NR_statfs, "/lim2", st);
	vt_result("limited: the copy is counted", st[2] == 2 && st[3] == 0, "blocks %lu free %lu", st[2], st[3]);
	write(pfd[1], "x", 1);
	vt_expect_ret("limited: the child kept its page", child_end(pid), 0x100);
	sys_munmap((long)p, HP);
	close(fd);
	close(pfd[0]);
	close(pfd[1]);
	unlink("/lim2/p");
	vt_syscall2(__NR_statfs, "/lim2", st);
	vt_result("limited: all free again", st[2] == 2 && st[3] == 2, "blocks %lu free %lu", st[2], st[3]);
	vt_expect_ret("limited: umount", vt_syscall2(__NR_umount, "/lim2", 0), 0);
	pool_is("limited: pool whole", 4, 4, 0, 0);
}

static void shm_and_anon(void)
{
	long id = vt_syscall3(__NR_shmget, IPC_PRIVATE, 2 * HP, SHM_HUGETLB | IPC_CREAT | 0600);
	VT_CHECK("shmget hugetlb", id >= 0);
	pool_is("segment reserves", 4, 4, 2, 0);
	// Locking a huge-page segment pins nothing and leaves it unmarked.
	struct shmid64_ds ds;
	long lr = vt_syscall3(__NR_shmctl, id, SHM_LOCK, 0);
	vt_syscall3(__NR_shmctl, id, IPC_STAT, &ds);
	vt_result("shm lock of huge pages", lr == 0 && !(ds.shm_perm.mode & SHM_LOCKED), "%ld mode %o", lr,
		  ds.shm_perm.mode);
	char *p = (char *)vt_syscall3(__NR_shmat, id, 0, 0);
	VT_CHECK("shmat", (long)p > 0 && ((long)p & (HP - 1)) == 0);
	p[HP + 5] = 'S';
	long pid = sys_fork();
	if (pid == 0) {
		char *q = (char *)vt_syscall3(__NR_shmat, id, 0, 0);
		sys_exit((long)q > 0 && q[HP + 5] == 'S' ? 0 : 1);
	}
	vt_expect_ret("second attach sees it", child_end(pid), 0x100);
	vt_expect_ret("shm rmid", vt_syscall3(__NR_shmctl, id, IPC_RMID, 0), 0);
	vt_expect_ret("shmdt", vt_syscall1(__NR_shmdt, p), 0);
	pool_is("segment gone", 4, 4, 0, 0);

	// Only anonymous mappings take the flag, refused before the descriptor is looked at.
	vt_expect_ret("huge flag on a file", sys_mmap(0, HP, PROT_READ, MAP_PRIVATE | MAP_HUGETLB, 0, 0), -EINVAL);
	vt_expect_ret("huge flag, no descriptor", sys_mmap(0, HP, PROT_READ, MAP_PRIVATE | MAP_HUGETLB, -1, 0),
		      -EINVAL);
	char *a = (char *)sys_mmap(0, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	VT_CHECK("anonymous huge", (long)a > 0 && ((long)a & (HP - 1)) == 0);
	a[12345] = 7;
	VT_CHECK("anonymous huge written", a[12345] == 7 && a[0] == 0);
	// pagemap gives every base page of the huge page at its own frame.
	unsigned long long e[4] = {0}, last = 0;
	int pm = open("/proc/self/pagemap", O_RDONLY);
	long n = pread(pm, e, sizeof(e), (long)((unsigned long)a / 4096 * 8));
	n += pread(pm, &last, 8, (long)(((unsigned long)a + HP - 4096) / 4096 * 8));
	close(pm);
	const unsigned long long frame = (1ULL << 55) - 1, present = 1ULL << 63 | 12ULL << 55;
	int same = n == 40 && (last & ~frame) == present && (last & frame) == (e[0] & frame) + 511;
	for (int i = 0; i < 4; i++)
		same &= (e[i] & ~frame) == present && (e[i] & frame) == (e[0] & frame) + (unsigned long long)i;
	vt_result("pagemap of a huge page", same, "%ld: %lx %lx %lx", n, (unsigned long)e[0], (unsigned long)e[3],
		  (unsigned long)last);
	// smaps gives the region's page size, for the kernel and the MMU alike.
	static char smaps[32768];
	char at[32];
	int sf = open("/proc/self/smaps", O_RDONLY);
	long sn = 0, sr;
	while (sn < (long)sizeof(smaps) - 1 && (sr = read(sf, smaps + sn, sizeof(smaps) - 1 - (size_t)sn)) > 0)
		sn += sr;
	close(sf);
	smaps[sn] = 0;
	snprintf(at, sizeof(at), "\n%lx-", (unsigned long)a);
	const char *ent = strstr(smaps, at);
	const char *kps = ent ? strstr(ent, "KernelPageSize:") : NULL;
	const char *mps = ent ? strstr(ent, "MMUPageSize:") : NULL;
	unsigned long kkb = kps ? strtoul(kps + 15, NULL, 10) : 0, mkb = mps ? strtoul(mps + 12, NULL, 10) : 0;
	vt_result("smaps page size of a huge region", kkb == 2048 && mkb == 2048, "%lu %lu kB", kkb, mkb);
	// Without access rights the huge page is still mapped there.
	unsigned long long none = 0;
	vt_syscall3(__NR_mprotect, (long)a, HP, PROT_NONE);
	pm = open("/proc/self/pagemap", O_RDONLY);
	n = pread(pm, &none, 8, (long)(((unsigned long)a + 4096) / 4096 * 8));
	close(pm);
	vt_result("pagemap of a protnone huge page", n == 8 && none == e[1], "%ld: %lx", n, (unsigned long)none);
	vt_syscall3(__NR_mprotect, (long)a, HP, PROT_READ | PROT_WRITE);
	// kpageflags: huge (17) on the head (15) and on a tail (16).
	unsigned long long hf = 0, tf = 0;
	int kf = open("/proc/kpageflags", O_RDONLY);
	long kn = pread(kf, &hf, 8, (long)((e[0] & frame) * 8));
	kn += pread(kf, &tf, 8, (long)((last & frame) * 8));
	close(kf);
	const unsigned long long huge = 1ULL << 17, head = 1ULL << 15, tail = 1ULL << 16;
	vt_result("kpageflags of a huge page", kn == 16 && (hf & (huge | head | tail)) == (huge | head) &&
		  (tf & (huge | head | tail)) == (huge | tail), "%ld: %llx %llx", kn, hf, tf);
	pool_is("anonymous page in use", 4, 3, 0, 0);
	// mincore reports every base page of the huge entry and leaves it mapped.
	static unsigned char mv[512];
	long mr = vt_syscall3(__NR_mincore, a, HP, mv);
	int all = mr == 0;
	for (int i = 0; i < 512; i++)
		all &= mv[i] == 1;
	vt_result("mincore of a huge page", all && a[12345] == 7, "%ld: %d %d %d", mr, mv[0], mv[511], a[12345]);
	sys_munmap((long)a, HP);
	pool_is("anonymous page back", 4, 4, 0, 0);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall5(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
	control_files();
	files();
	exhaustion();
	reserves_kept();
	poke_shared_readonly();
	poke_private_readonly();
	shrink_under_use();
	private_cow();
	core_dump();
	mount_limits();
	private_cow_limit();
	shm_and_anon();
	vt_end();
}
