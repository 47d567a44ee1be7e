// The memory controller from a test program: a group's limit holds while
// a child touches more than it (reclaim swaps the rest out to the RAM
// disk and every page reads back), the failure count moves, the stat
// lines add up; without swap a child over the limit is killed inside
// the group while a task outside it lives on; force_empty and rmdir hand
// a group's tmpfs pages to the parent; swap-off charges the pages it
// brings back to their group; a new group starts from its parent's
// swappiness; malformed writes are refused;
// under global pressure kswapd takes first from a group over its soft
// limit; usage thresholds signal their eventfds on each crossing.
// With cgroup_disable=memory the controller cannot be mounted.
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

#define PAGE 4096UL
#define MB (1024UL * 1024UL)

static char buf[8192];
static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }
static int swap_account;

static long number(const char *p)
{
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

static long read_num(const char *path)
{
	if (read_file(path) <= 0)
		return -1;
	return number(buf);
}

// A line "key value" of a stat file, -1 when missing.
static long stat_value(const char *path, const char *key)
{
	read_file(path);
	size_t k = strlen(key);
	for (char *line = buf; *line;) {
		if (!strncmp(line, key, k) && line[k] == ' ')
			return number(line + k + 1);
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return -1;
}

static void fmt_num(char *out, long v)
{
	char tmp[24];
	int n = 0;
	do
		tmp[n++] = (char)('0' + v % 10);
	while (v /= 10);
	while (n)
		*out++ = tmp[--n];
	*out = 0;
}

// The calling process joins the group whose tasks file is given.
static long join(const char *tasks)
{
	char pid[24];
	fmt_num(pid, vt_syscall0(__NR_getpid));
	return vt_write_file(tasks, pid);
}

static unsigned long word(unsigned long page, unsigned long j) { return (page * 0x9e3779b97f4a7c15UL) ^ j; }

static void write_swap_header(void)
{
	vt_syscall3(__NR_mknod, "/ram0", 060600, (1 << 8) | 0);
	long fd = vt_syscall2(__NR_open, "/ram0", O_RDWR);
	long size = vt_syscall3(__NR_lseek, fd, 0, 2);
	vt_syscall3(__NR_lseek, fd, 0, 0);
	memset(buf, 0xa5, sizeof(buf));
	for (long off = 0; off < size; off += (long)sizeof(buf))
		vt_syscall3(__NR_write, fd, buf, sizeof(buf));
	memset(buf, 0, PAGE);
	unsigned version = 1, last = (unsigned)(size / (long)PAGE) - 1;
	memcpy(buf + 1024, &version, 4);
	memcpy(buf + 1028, &last, 4);
	memcpy(buf + 4086, "SWAPSPACE2", 10);
	vt_syscall4(__NR_pwrite64, fd, buf, PAGE, 0);
	vt_syscall1(__NR_fsync, fd);
	vt_syscall1(__NR_close, fd);
}

// Writes that must fail with EINVAL and leave the file as it was.
static void refuse(const char *path, const char *value, long want)
{
	long before = read_num(path);
	long r = vt_write_file(path, value);
	char name[160] = "refused: ";
	strcat(name, path + 4);
	strcat(name, " <- ");
	strcat(name, value);
	vt_result(name, r == want && read_num(path) == before, "write %ld, value %ld was %ld", r, read_num(path),
		  before);
}

__attribute__((noreturn)) static void disabled_run(void)
{
	long r = vt_syscall5(__NR_mount, "none", "/cg", "cgroup", 0, "memory");
	vt_result("disabled: memory cannot be mounted", r < 0, "mount %ld", r);
	read_file("/proc/cgroups");
	vt_result("disabled: /proc/cgroups shows it off", strstr(buf, "memory\t0\t1\t0\n") != 0, "%s", buf);
	vt_end();
}

// A child in group a touches more than the limit; it reports through the
// pipe that its pages are in, and waits for the word to check and exit.
static void toucher(const char *tasks, int in, int out, unsigned long pages)
{
	join(tasks);
	unsigned long *base = (unsigned long *)vt_syscall6(__NR_mmap, 0, pages * PAGE, PROT_READ | PROT_WRITE,
							   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (unsigned long p = 0; p < pages; p++)
		for (unsigned long j = 0; j < PAGE / 8; j += 64)
			base[p * (PAGE / 8) + j] = word(p, j);
	char c = 1;
	vt_syscall3(__NR_write, out, &c, 1);
	vt_syscall3(__NR_read, in, &c, 1);
	for (unsigned long p = 0; p < pages; p++)
		for (unsigned long j = 0; j < PAGE / 8; j += 64)
			if (base[p * (PAGE / 8) + j] != word(p, j))
				vt_syscall1(__NR_exit, 2);
	vt_syscall1(__NR_exit, 0);
}

// A limit on a parent with hierarchy holds for its child's task: reclaim
// finds the child's pages from the parent.
static void hierarchy(int *up, int *down)
{
	const unsigned long limit = 8 * MB, touched = 12 * MB;
	vt_expect_ret("mkdir h", vt_syscall2(__NR_mkdir, "/cg/h", 0755), 0);
	vt_expect_ret("use_hierarchy", vt_write_file("/cg/h/memory.use_hierarchy", "1"), 1);
	vt_expect_ret("limit h 8M", vt_write_file("/cg/h/memory.limit_in_bytes", "8M"), 2);
	vt_expect_ret("mkdir h/k", vt_syscall2(__NR_mkdir, "/cg/h/k", 0755), 0);
	vt_result("the child inherits hierarchy", read_num("/cg/h/k/memory.use_hierarchy") == 1, "%ld",
		  read_num("/cg/h/k/memory.use_hierarchy"));
	refuse("/cg/h/k/memory.use_hierarchy", "0", -EINVAL);
	// Swappiness is the subtree's top's to set, and only while it has no
	// children.
	refuse("/cg/h/k/memory.swappiness", "10", -EINVAL);
	refuse("/cg/h/memory.swappiness", "10", -EINVAL);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		toucher("/cg/h/k/tasks", down[0], up[1], touched / PAGE);
	char c = 0;
	vt_syscall3(__NR_read, up[0], &c, 1);
	long parent = read_num("/cg/h/memory.usage_in_bytes"), child = read_num("/cg/h/k/memory.usage_in_bytes");
	vt_result("hierarchy: the child's pages count in the parent", parent == child && child > 0,
		  "parent %ld child %ld", parent, child);
	vt_result("hierarchy: the parent's limit holds", parent <= (long)limit && parent > (long)(limit - 2 * MB), "%ld",
		  parent);
	vt_result("hierarchy: the parent's failcnt moved", read_num("/cg/h/memory.failcnt") > 0, "%ld",
		  read_num("/cg/h/memory.failcnt"));
	vt_result("hierarchy: the child's limit is the parent's",
		  stat_value("/cg/h/k/memory.stat", "hierarchical_memory_limit") == (long)limit, "%ld",
		  stat_value("/cg/h/k/memory.stat", "hierarchical_memory_limit"));
	vt_result("hierarchy: the parent's totals hold the child's",
		  stat_value("/cg/h/memory.stat", "total_rss") == stat_value("/cg/h/k/memory.stat", "rss") &&
			  stat_value("/cg/h/memory.stat", "rss") == 0,
		  "total_rss %ld, child's rss %ld", stat_value("/cg/h/memory.stat", "total_rss"),
		  stat_value("/cg/h/k/memory.stat", "rss"));
	vt_syscall3(__NR_write, down[1], &c, 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("hierarchy: every page read back", status == 0, "status %x", status);
	vt_expect_ret("rmdir h/k", vt_syscall1(__NR_rmdir, "/cg/h/k"), 0);
	vt_expect_ret("rmdir h", vt_syscall1(__NR_rmdir, "/cg/h"), 0);
}

// One "name value" line of /proc/vmstat, -1 when absent.
static long vmstat_value(const char *key)
{
	read_file("/proc/vmstat");
	size_t n = strlen(key);
	for (char *p = buf; p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : 0)
		if (!strncmp(p, key, n) && p[n] == ' ')
			return number(p + n + 1);
	return -1;
}

// Memory and memory plus swap limited alike: swapping cannot bring the
// group under its limits, so its reclaim writes nothing to swap and the
// task over them is killed inside the group.
static void memsw_equal(void)
{
	vt_expect_ret("mkdir m", vt_syscall2(__NR_mkdir, "/cg/m", 0755), 0);
	vt_expect_ret("limit m 8M", vt_write_file("/cg/m/memory.limit_in_bytes", "8M"), 2);
	vt_expect_ret("memsw limit m 8M", vt_write_file("/cg/m/memory.memsw.limit_in_bytes", "8M"), 2);
	long out = vmstat_value("pswpout");
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		join("/cg/m/tasks");
		unsigned long len = 12 * MB;
		char *p = (char *)vt_syscall6(__NR_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
					      -1, 0);
		for (unsigned long o = 0; o < len; o += PAGE)
			p[o] = 1;
		vt_syscall1(__NR_exit, 0);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("memsw = limit: the task over them is killed", (status & 0x7f) == 9, "status %x", status);
	vt_result("memsw = limit: nothing was swapped out", out >= 0 && vmstat_value("pswpout") == out,
		  "pswpout %ld then %ld", out, vmstat_value("pswpout"));
	vt_expect_ret("rmdir m", vt_syscall1(__NR_rmdir, "/cg/m"), 0);
}

// Direct-reclaim scans over every zone.
static long direct_scans(void)
{
	static const char *const zones[] = {"pgscan_direct_dma", "pgscan_direct_dma32", "pgscan_direct_normal"};
	long n = 0;
	for (unsigned i = 0; i < sizeof(zones) / sizeof(zones[0]); i++) {
		long v = vmstat_value(zones[i]);
		n += v > 0 ? v : 0;
	}
	return n;
}

static void limit_and_swap(void)
{
	const unsigned long limit = 16 * MB, touched = 24 * MB;
	write_swap_header();
	vt_expect_ret("swapon", vt_syscall2(__NR_swapon, "/ram0", 0), 0);
	vt_expect_ret("mkdir a", vt_syscall2(__NR_mkdir, "/cg/a", 0755), 0);
	vt_expect_ret("limit 16M", vt_write_file("/cg/a/memory.limit_in_bytes", "16M"), 3);
	vt_result("limit reads back", read_num("/cg/a/memory.limit_in_bytes") == (long)limit, "%ld",
		  read_num("/cg/a/memory.limit_in_bytes"));
	refuse("/cg/a/memory.limit_in_bytes", "12abc", -EINVAL);
	refuse("/cg/a/memory.limit_in_bytes", "-5", -EINVAL);
	refuse("/cg/a/memory.swappiness", "101", -EINVAL);
	refuse("/cg/a/memory.use_hierarchy", "2", -EINVAL);
	if (swap_account)
		refuse("/cg/a/memory.memsw.limit_in_bytes", "8M", -EINVAL);

	int up[2], down[2];
	vt_syscall1(__NR_pipe, up);
	vt_syscall1(__NR_pipe, down);
	long stalls = vmstat_value("allocstall"), scans = direct_scans();
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		toucher("/cg/a/tasks", down[0], up[1], touched / PAGE);
	char c = 0;
	vt_syscall3(__NR_read, up[0], &c, 1);
	// Reclaim for a group's limit is no stall of the page allocator.
	vt_result("group reclaim counts no allocation stall", stalls >= 0 && vmstat_value("allocstall") == stalls,
		  "allocstall %ld then %ld", stalls, vmstat_value("allocstall"));
	vt_result("group reclaim counts no direct scans of the zones", direct_scans() == scans,
		  "pgscan_direct %ld then %ld", scans, direct_scans());
	long usage = read_num("/cg/a/memory.usage_in_bytes");
	long max = read_num("/cg/a/memory.max_usage_in_bytes");
	vt_result("usage stays at the limit", usage > 0 && usage <= (long)limit, "%ld", usage);
	vt_result("max usage reached the limit", max > (long)(limit - 2 * MB) && max <= (long)limit, "%ld", max);
	vt_result("failcnt moved", read_num("/cg/a/memory.failcnt") > 0, "%ld", read_num("/cg/a/memory.failcnt"));
	read_file("/proc/meminfo");
	char *sf = strstr(buf, "SwapFree:"), *st = strstr(buf, "SwapTotal:");
	long swapped = st && sf ? number(st + 10 + strspn(st + 10, " ")) - number(sf + 9 + strspn(sf + 9, " ")) : 0;
	vt_result("the rest went to swap", swapped * 1024 >= (long)(touched - limit) - (long)MB, "%ld kB", swapped);
	long cache = stat_value("/cg/a/memory.stat", "cache"), rss = stat_value("/cg/a/memory.stat", "rss");
	long lru = stat_value("/cg/a/memory.stat", "inactive_anon") + stat_value("/cg/a/memory.stat", "active_anon") +
		   stat_value("/cg/a/memory.stat", "inactive_file") + stat_value("/cg/a/memory.stat", "active_file") +
		   stat_value("/cg/a/memory.stat", "unevictable");
	usage = read_num("/cg/a/memory.usage_in_bytes");
	vt_result("stat: cache + rss is the usage", cache + rss == usage, "cache %ld rss %ld usage %ld", cache, rss,
		  usage);
	vt_result("stat: the lists hold no more than the usage", lru <= usage && lru > usage / 2, "lists %ld usage %ld",
		  lru, usage);
	vt_result("stat: a leaf's totals are its own", stat_value("/cg/a/memory.stat", "total_rss") == rss,
		  "total_rss %ld rss %ld", stat_value("/cg/a/memory.stat", "total_rss"), rss);
	vt_result("stat: hierarchical limit", stat_value("/cg/a/memory.stat", "hierarchical_memory_limit") == (long)limit,
		  "%ld", stat_value("/cg/a/memory.stat", "hierarchical_memory_limit"));
	if (swap_account) {
		long memsw = read_num("/cg/a/memory.memsw.usage_in_bytes");
		long swap = stat_value("/cg/a/memory.stat", "swap");
		vt_result("memsw: memory plus swap is all that was touched",
			  memsw >= (long)touched && memsw <= (long)(touched + MB), "%ld", memsw);
		vt_result("memsw: the stat's swap is the difference", swap == memsw - usage, "swap %ld memsw %ld usage %ld",
			  swap, memsw, usage);
	}
	vt_expect_ret("rmdir of a busy group", vt_syscall1(__NR_rmdir, "/cg/a"), -EBUSY);
	vt_expect_ret("force_empty with a task", vt_write_file("/cg/a/memory.force_empty", "0"), -EBUSY);
	vt_expect_ret("failcnt reset", vt_write_file("/cg/a/memory.failcnt", "0"), 1);
	vt_result("failcnt is 0", read_num("/cg/a/memory.failcnt") == 0, "%ld", read_num("/cg/a/memory.failcnt"));

	// Swap-off brings the child's pages back charged to its group.
	vt_expect_ret("limit 64M", vt_write_file("/cg/a/memory.limit_in_bytes", "64M"), 3);
	vt_expect_ret("swapoff under a group", vt_syscall1(__NR_swapoff, "/ram0"), 0);
	usage = read_num("/cg/a/memory.usage_in_bytes");
	vt_result("swapoff charges the pages it brings back", usage >= (long)(touched - MB) &&
		  usage <= (long)(touched + MB), "%ld", usage);
	if (swap_account)
		vt_result("memsw: no swap left charged after swapoff", read_num("/cg/a/memory.memsw.usage_in_bytes") == usage &&
			  stat_value("/cg/a/memory.stat", "swap") == 0, "memsw %ld usage %ld swap %ld",
			  read_num("/cg/a/memory.memsw.usage_in_bytes"), usage, stat_value("/cg/a/memory.stat", "swap"));
	vt_expect_ret("swapon again", vt_syscall2(__NR_swapon, "/ram0", 0), 0);

	vt_syscall3(__NR_write, down[1], &c, 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("every page read back through swap", status == 0, "status %x", status);
	// Swap-cache pages of the dead child go when reclaim or rmdir gets to them.
	vt_result("the exit gave the memory back", read_num("/cg/a/memory.usage_in_bytes") < (long)(MB / 4), "%ld",
		  read_num("/cg/a/memory.usage_in_bytes"));
	if (swap_account)
		vt_result("memsw: the exit freed the slots' charges", read_num("/cg/a/memory.memsw.usage_in_bytes") < (long)(MB / 4),
			  "%ld", read_num("/cg/a/memory.memsw.usage_in_bytes"));
	vt_expect_ret("rmdir of the empty group", vt_syscall1(__NR_rmdir, "/cg/a"), 0);
	hierarchy(up, down);
	if (swap_account)
		memsw_equal();
	vt_expect_ret("swapoff", vt_syscall1(__NR_swapoff, "/ram0"), 0);
}

// Without swap a group's anonymous pages cannot be reclaimed: a limit
// below its usage is refused with EBUSY and the old limit stays.
static void limit_below_usage(void)
{
	vt_expect_ret("mkdir e", vt_syscall2(__NR_mkdir, "/cg/e", 0755), 0);
	long before = read_num("/cg/e/memory.limit_in_bytes");
	int up[2], down[2];
	vt_syscall1(__NR_pipe, up);
	vt_syscall1(__NR_pipe, down);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		toucher("/cg/e/tasks", down[0], up[1], 4 * MB / PAGE);
	char c = 0;
	vt_syscall3(__NR_read, up[0], &c, 1);
	long usage = read_num("/cg/e/memory.usage_in_bytes");
	vt_expect_ret("a limit below unreclaimable usage", vt_write_file("/cg/e/memory.limit_in_bytes", "1M"), -EBUSY);
	vt_result("the refused limit leaves the old one", read_num("/cg/e/memory.limit_in_bytes") == before &&
		  read_num("/cg/e/memory.usage_in_bytes") >= (long)(4 * MB) && usage >= (long)(4 * MB),
		  "limit %ld was %ld, usage %ld was %ld", read_num("/cg/e/memory.limit_in_bytes"), before,
		  read_num("/cg/e/memory.usage_in_bytes"), usage);
	vt_syscall3(__NR_write, down[1], &c, 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("its pages stayed", status == 0, "status %x", status);
	vt_expect_ret("rmdir e", vt_syscall1(__NR_rmdir, "/cg/e"), 0);
	for (int i = 0; i < 2; i++) {
		vt_syscall1(__NR_close, up[i]);
		vt_syscall1(__NR_close, down[i]);
	}
}

// Whether the kernel log holds a task-dump line for pid ("[%5d] ").
static int dumped(const char *log, long pid)
{
	char want[16] = "[     ] ";
	for (int i = 5; i >= 1 && pid; i--, pid /= 10)
		want[i] = (char)('0' + pid % 10);
	return strstr(log, want) != 0;
}

static void oom_in_group(void)
{
	vt_expect_ret("mkdir b", vt_syscall2(__NR_mkdir, "/cg/b", 0755), 0);
	vt_write_file("/proc/sys/vm/oom_dump_tasks", "1");
	vt_expect_ret("limit 4M", vt_write_file("/cg/b/memory.limit_in_bytes", "4194304"), 7);
	// A bystander outside the group, larger than the victim.
	int hold[2];
	vt_syscall1(__NR_pipe, hold);
	long bystander = vt_syscall0(__NR_fork);
	if (bystander == 0) {
		char *m = (char *)vt_syscall6(__NR_mmap, 0, 8 * MB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
					      -1, 0);
		for (unsigned long o = 0; o < 8 * MB; o += PAGE)
			m[o] = 1;
		char c;
		vt_syscall3(__NR_read, hold[0], &c, 1);
		vt_syscall1(__NR_exit, 0);
	}
	// The victim's own child, moved out of the group, is not the group's to kill.
	int kid[2], kid_hold[2];
	vt_syscall1(__NR_pipe, kid);
	vt_syscall1(__NR_pipe, kid_hold);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		join("/cg/b/tasks");
		long g = vt_syscall0(__NR_fork);
		if (g == 0) {
			join("/cg/tasks");
			long me = vt_syscall0(__NR_getpid);
			vt_syscall3(__NR_write, kid[1], &me, sizeof(me));
			char c;
			vt_syscall3(__NR_read, kid_hold[0], &c, 1);
			vt_syscall1(__NR_exit, 0);
		}
		long gp = 0;
		vt_syscall3(__NR_read, kid[0], &gp, sizeof(gp));
		vt_syscall3(__NR_write, kid[1], &gp, sizeof(gp));
		char *m = (char *)vt_syscall6(__NR_mmap, 0, 8 * MB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
					      -1, 0);
		for (unsigned long o = 0; o < 8 * MB; o += PAGE)
			m[o] = 1;
		vt_syscall1(__NR_exit, 0);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("the task over its group's limit is killed", (status & 0x7f) == 9, "status %x", status);
	long gpid = -1;
	vt_syscall3(__NR_read, kid[0], &gpid, sizeof(gpid));
	char gogo = 1;
	vt_syscall3(__NR_write, kid_hold[1], &gogo, 1);
	int gstatus = -1;
	long gw = vt_syscall4(__NR_wait4, gpid, &gstatus, 0, 0);
	vt_result("its child outside the group lives", gw == gpid && gstatus == 0, "wait %ld status %x", gw, gstatus);
	// The group's task dump lists the group's tasks only.
	static char log[1 << 17];
	long ll = vt_syscall3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
	log[ll > 0 ? ll : 0] = 0;
	vt_result("the group's task dump", dumped(log, pid) && !dumped(log, bystander), "victim %d bystander %d",
		  dumped(log, pid), dumped(log, bystander));
	vt_write_file("/proc/sys/vm/oom_dump_tasks", "0");
	vt_result("the task outside the group lives", vt_syscall2(__NR_kill, bystander, 0) == 0, "kill 0 failed");
	vt_result("the group's failcnt moved", read_num("/cg/b/memory.failcnt") > 0, "%ld",
		  read_num("/cg/b/memory.failcnt"));
	char go = 1;
	vt_syscall3(__NR_write, hold[1], &go, 1);
	status = -1;
	vt_syscall4(__NR_wait4, bystander, &status, 0, 0);
	vt_result("the bystander exits normally", status == 0, "status %x", status);
	vt_expect_ret("rmdir b", vt_syscall1(__NR_rmdir, "/cg/b"), 0);
}

// A child of the group writes a tmpfs file and exits: its pages stay
// charged to the group until they go to the parent.
static void fill_file_sized(const char *group_tasks, const char *file, unsigned long size)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		join(group_tasks);
		long fd = vt_syscall3(__NR_open, file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		memset(buf, 0x5a, sizeof(buf));
		for (unsigned long o = 0; o < size; o += sizeof(buf))
			vt_syscall3(__NR_write, fd, buf, sizeof(buf));
		vt_syscall1(__NR_close, fd);
		vt_syscall1(__NR_exit, 0);
	}
	int status;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
}

static void fill_file_in(const char *group_tasks, const char *file) { fill_file_sized(group_tasks, file, 2 * MB); }

static void give_back(void)
{
	vt_expect_ret("mkdir c", vt_syscall2(__NR_mkdir, "/cg/c", 0755), 0);
	fill_file_in("/cg/c/tasks", "/tmp/c");
	long usage = read_num("/cg/c/memory.usage_in_bytes");
	vt_result("tmpfs pages are charged as cache", usage >= (long)(2 * MB) &&
		  stat_value("/cg/c/memory.stat", "cache") == usage, "usage %ld", usage);
	long root_before = stat_value("/cg/memory.stat", "cache");
	vt_expect_ret("force_empty", vt_write_file("/cg/c/memory.force_empty", "0"), 1);
	vt_result("force_empty empties the group", read_num("/cg/c/memory.usage_in_bytes") == 0, "%ld",
		  read_num("/cg/c/memory.usage_in_bytes"));
	vt_result("the parent took the pages", stat_value("/cg/memory.stat", "cache") >= root_before + (long)(2 * MB) - (long)(64 * PAGE),
		  "%ld then %ld", root_before, stat_value("/cg/memory.stat", "cache"));
	vt_expect_ret("rmdir c", vt_syscall1(__NR_rmdir, "/cg/c"), 0);

	vt_expect_ret("mkdir d", vt_syscall2(__NR_mkdir, "/cg/d", 0755), 0);
	vt_expect_ret("swappiness 30", vt_write_file("/cg/d/memory.swappiness", "30"), 2);
	vt_expect_ret("mkdir d/e", vt_syscall2(__NR_mkdir, "/cg/d/e", 0755), 0);
	vt_result("a new group starts from its parent's swappiness", read_num("/cg/d/e/memory.swappiness") == 30, "%ld",
		  read_num("/cg/d/e/memory.swappiness"));
	refuse("/cg/d/memory.use_hierarchy", "1", -EBUSY);
	vt_expect_ret("rmdir d/e", vt_syscall1(__NR_rmdir, "/cg/d/e"), 0);
	fill_file_in("/cg/d/tasks", "/tmp/d");
	root_before = stat_value("/cg/memory.stat", "cache");
	vt_expect_ret("rmdir of a group holding pages", vt_syscall1(__NR_rmdir, "/cg/d"), 0);
	vt_result("rmdir gave the pages to the parent", stat_value("/cg/memory.stat", "cache") >= root_before + (long)(2 * MB) - (long)(64 * PAGE),
		  "%ld then %ld", root_before, stat_value("/cg/memory.stat", "cache"));
	long fd = vt_syscall2(__NR_open, "/tmp/d", O_RDONLY);
	long ok = 1;
	for (unsigned long o = 0; o < 2 * MB && ok; o += sizeof(buf)) {
		ok = vt_syscall3(__NR_read, fd, buf, sizeof(buf)) == (long)sizeof(buf);
		for (size_t i = 0; ok && i < sizeof(buf); i++)
			ok = buf[i] == 0x5a;
	}
	vt_syscall1(__NR_close, fd);
	vt_result("the moved file reads back", ok, "bad data");
}

// A child in the group reads [from, to) of a RAM disk nothing wrote:
// clean cache pages, charged to the group, reclaimable without swap.
static void read_disk_in(const char *group_tasks, unsigned long from, unsigned long to)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		join(group_tasks);
		long fd = vt_syscall2(__NR_open, "/ram1", O_RDONLY);
		vt_syscall3(__NR_lseek, fd, from, 0);
		for (unsigned long o = from; o < to; o += sizeof(buf))
			vt_syscall3(__NR_read, fd, buf, sizeof(buf));
		vt_syscall1(__NR_exit, 0);
	}
	int status;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
}

static long meminfo_kb(const char *key)
{
	read_file("/proc/meminfo");
	char *p = strstr(buf, key);
	return p ? number(p + strlen(key) + strspn(p + strlen(key), " ")) : -1;
}

// Pages moved to the parent by rmdir keep no reference of the move: they
// are freed with their file.
static void moved_pages_freed(void)
{
	vt_expect_ret("mkdir f", vt_syscall2(__NR_mkdir, "/cg/f", 0755), 0);
	long free0 = meminfo_kb("MemFree:");
	fill_file_sized("/cg/f/tasks", "/tmp/f", 8 * MB);
	vt_expect_ret("rmdir f", vt_syscall1(__NR_rmdir, "/cg/f"), 0);
	vt_expect_ret("unlink the moved file", vt_syscall1(__NR_unlink, "/tmp/f"), 0);
	long free1 = meminfo_kb("MemFree:");
	vt_result("moved pages are freed with their file", free1 > free0 - 2048, "MemFree %ld kB then %ld kB",
		  free0, free1);
}

// Under global pressure kswapd takes first from the group over its soft
// limit, though an equal group without one holds older pages.
static void soft_limits(void)
{
	vt_syscall3(__NR_mknod, "/ram1", 060600, (1 << 8) | 1);
	// Held open: the disk's last close would drop its cache.
	long hold = vt_syscall2(__NR_open, "/ram1", O_RDONLY);
	vt_expect_ret("mkdir s1", vt_syscall2(__NR_mkdir, "/cg/s1", 0755), 0);
	vt_expect_ret("mkdir s2", vt_syscall2(__NR_mkdir, "/cg/s2", 0755), 0);
	vt_expect_ret("soft limit 1M", vt_write_file("/cg/s1/memory.soft_limit_in_bytes", "1M"), 2);
	refuse("/cg/s1/memory.soft_limit_in_bytes", "1Q", -EINVAL);
	// s2's pages are the older: plain LRU order would take them first.
	read_disk_in("/cg/s2/tasks", 8 * MB, 16 * MB);
	read_disk_in("/cg/s1/tasks", 0, 8 * MB);
	long a0 = read_num("/cg/s1/memory.usage_in_bytes"), b0 = read_num("/cg/s2/memory.usage_in_bytes");
	vt_result("both groups hold their cache", a0 >= (long)(6 * MB) && b0 >= (long)(6 * MB), "s1 %ld s2 %ld", a0, b0);
	if (a0 >= (long)(6 * MB)) {
		unsigned long len = (unsigned long)(meminfo_kb("MemFree:") - 2048) * 1024;
		char *p = (char *)vt_syscall6(__NR_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (unsigned long o = 0; o < len; o += PAGE)
			p[o] = 1;
		long a1 = read_num("/cg/s1/memory.usage_in_bytes"), b1 = read_num("/cg/s2/memory.usage_in_bytes");
		vt_syscall2(__NR_munmap, p, len);
		vt_result("the soft-limited group gave its pages first", a0 - a1 >= (long)MB && a0 - a1 > 2 * (b0 - b1),
			  "s1 %ld -> %ld, s2 %ld -> %ld", a0, a1, b0, b1);
	}
	vt_syscall1(__NR_close, hold);
	vt_expect_ret("rmdir s1", vt_syscall1(__NR_rmdir, "/cg/s1"), 0);
	vt_expect_ret("rmdir s2", vt_syscall1(__NR_rmdir, "/cg/s2"), 0);
}

static long efd_take(long efd)
{
	unsigned long v = 0;
	long r = vt_syscall3(__NR_read, efd, &v, sizeof(v));
	return r == (long)sizeof(v) ? (long)v : r;
}

static long watch_at(const char *control, long efd, long fd, const char *arg)
{
	char text[64], num[24];
	fmt_num(num, efd);
	strcpy(text, num);
	strcat(text, " ");
	fmt_num(num, fd);
	strcat(text, num);
	if (arg) {
		strcat(text, " ");
		strcat(text, arg);
	}
	return vt_write_file(control, text);
}

static long watch(long efd, long fd, const char *arg) { return watch_at("/cg/t/cgroup.event_control", efd, fd, arg); }

// Usage thresholds through eventfds: each crossing, up or down, signals
// its watcher once, and removing the group signals every watcher.
static void thresholds(void)
{
	vt_expect_ret("mkdir t", vt_syscall2(__NR_mkdir, "/cg/t", 0755), 0);
	long low = vt_syscall2(__NR_eventfd2, 0, O_NONBLOCK);
	long high = vt_syscall2(__NR_eventfd2, 0, O_NONBLOCK);
	long usage = vt_syscall2(__NR_open, "/cg/t/memory.usage_in_bytes", O_RDONLY);
	long limit = vt_syscall2(__NR_open, "/cg/t/memory.limit_in_bytes", O_RDONLY);
	vt_expect_ret("watch: a file without events", watch(low, limit, "1M"), -EINVAL);
	vt_expect_ret("watch: a threshold that does not parse", watch(low, usage, "1Q"), -EINVAL);
	vt_expect_ret("watch: not an eventfd", watch(usage, usage, "1M"), -EINVAL);
	vt_expect_ret("watch: no such descriptor", watch(low, 999, "1M"), -EBADF);
	// Numbers past the descriptor range name no open file.
	vt_expect_ret("watch: a file number past the range", watch(low, usage + (1L << 32), "1M"), -EBADF);
	vt_expect_ret("watch: an eventfd number past the range", watch(low + (1L << 32), usage, "1M"), -EBADF);
	vt_expect_ret("watch: malformed", vt_write_file("/cg/t/cgroup.event_control", "x y"), -EINVAL);
	// Registered out of order on purpose.
	vt_result("watch 3M", watch(high, usage, "3M") > 0, "refused");
	vt_result("watch 1M", watch(low, usage, "1M") > 0, "refused");
	vt_result("nothing signalled at registration", efd_take(low) == -EAGAIN && efd_take(high) == -EAGAIN, "signalled");

	int up[2], down[2];
	vt_syscall1(__NR_pipe, up);
	vt_syscall1(__NR_pipe, down);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		toucher("/cg/t/tasks", down[0], up[1], 2 * MB / PAGE);
	char c;
	vt_syscall3(__NR_read, up[0], &c, 1);
	long in = read_num("/cg/t/memory.usage_in_bytes");
	long l = efd_take(low), h = efd_take(high);
	vt_result("crossing 1M upwards signals its watcher once", in >= (long)(2 * MB) && l == 1 && h == -EAGAIN,
		  "usage %ld, 1M %ld, 3M %ld", in, l, h);
	vt_syscall3(__NR_write, down[1], &c, 1);
	int status;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	l = efd_take(low), h = efd_take(high);
	vt_result("falling below 1M signals it again", l == 1 && h == -EAGAIN, "1M %ld, 3M %ld, usage %ld", l, h,
		  read_num("/cg/t/memory.usage_in_bytes"));
	vt_syscall1(__NR_close, limit);
	vt_syscall1(__NR_close, usage);
	vt_expect_ret("rmdir t", vt_syscall1(__NR_rmdir, "/cg/t"), 0);
	l = efd_take(low), h = efd_take(high);
	vt_result("removal signals every watcher once", l == 1 && h == 1, "1M %ld, 3M %ld", l, h);
	vt_syscall1(__NR_close, low);
	vt_syscall1(__NR_close, high);

	// A threshold equal to the usage when it is registered is not yet
	// counted as passed: the first check at or above it signals it.
	vt_expect_ret("mkdir t2", vt_syscall2(__NR_mkdir, "/cg/t2", 0755), 0);
	fill_file_in("/cg/t2/tasks", "/tmp/t2");
	long eq = vt_syscall2(__NR_eventfd2, 0, O_NONBLOCK);
	usage = vt_syscall2(__NR_open, "/cg/t2/memory.usage_in_bytes", O_RDONLY);
	char at[24];
	fmt_num(at, read_num("/cg/t2/memory.usage_in_bytes"));
	vt_result("watch at the usage", watch_at("/cg/t2/cgroup.event_control", eq, usage, at) > 0, "refused");
	pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		toucher("/cg/t2/tasks", down[0], up[1], MB / PAGE);
	vt_syscall3(__NR_read, up[0], &c, 1);
	l = efd_take(eq);
	vt_result("a threshold registered at the usage signals once reached", l == 1, "%ld, usage %ld, threshold %s",
		  l, read_num("/cg/t2/memory.usage_in_bytes"), at);
	vt_syscall3(__NR_write, down[1], &c, 1);
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_syscall1(__NR_close, usage);
	vt_syscall1(__NR_unlink, "/tmp/t2");
	vt_expect_ret("rmdir t2", vt_syscall1(__NR_rmdir, "/cg/t2"), 0);
	vt_syscall1(__NR_close, eq);

	// The top group pays no counter charges, but its thresholds are
	// looked at as every group's are.
	long top = vt_syscall2(__NR_open, "/cg/memory.usage_in_bytes", O_RDONLY);
	long efd = vt_syscall2(__NR_eventfd2, 0, O_NONBLOCK);
	char arg[24];
	fmt_num(arg, read_num("/cg/memory.usage_in_bytes") + (long)(2 * MB));
	vt_result("watch the top group", watch_at("/cg/cgroup.event_control", efd, top, arg) > 0, "refused");
	pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		toucher("/cg/tasks", down[0], up[1], 4 * MB / PAGE);
	vt_syscall3(__NR_read, up[0], &c, 1);
	l = efd_take(efd);
	vt_result("the top group's threshold signals its watcher", l >= 1, "%ld, usage %ld, threshold %s", l,
		  read_num("/cg/memory.usage_in_bytes"), arg);
	vt_syscall3(__NR_write, down[1], &c, 1);
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_syscall1(__NR_close, top);
	vt_syscall1(__NR_close, efd);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall2(__NR_mkdir, "/cg", 0755);
	vt_syscall2(__NR_mkdir, "/tmp", 01777);
	vt_syscall5(__NR_mount, "none", "/tmp", "tmpfs", 0, 0);
	read_file("/proc/cmdline");
	if (strstr(buf, "cgroup_disable=memory"))
		disabled_run();
	swap_account = !strstr(buf, "noswapaccount");

	// Pages faulted in before the controller is first mounted are
	// charged too: the records exist from boot.
	static volatile char early[4 << 20];
	for (unsigned i = 0; i < sizeof(early); i += 4096)
		early[i] = 1;
	vt_expect_ret("mount memory", vt_syscall5(__NR_mount, "none", "/cg", "cgroup", 0, "memory"), 0);
	long early_rss = stat_value("/cg/memory.stat", "rss");
	vt_result("pages from before the mount are charged", early_rss >= (long)sizeof(early), "rss %ld", early_rss);
	refuse("/cg/memory.limit_in_bytes", "64M", -EINVAL);
	refuse("/cg/memory.swappiness", "10", -EINVAL);
	long usage = 0, sum = -1;
	for (int i = 0; i < 3 && usage != sum; i++) {
		usage = read_num("/cg/memory.usage_in_bytes");
		sum = stat_value("/cg/memory.stat", "cache") + stat_value("/cg/memory.stat", "rss");
	}
	vt_result("top usage is cache + rss", usage >= 0 && usage == sum, "usage %ld, cache + rss %ld", usage, sum);
	long memsw = vt_syscall2(__NR_open, "/cg/memory.memsw.usage_in_bytes", O_RDONLY);
	if (memsw >= 0)
		vt_syscall1(__NR_close, memsw);
	if (swap_account)
		vt_result("memsw files with swap accounting", memsw >= 0, "%ld", memsw);
	else
		vt_result("no memsw files without swap accounting", memsw == -ENOENT, "%ld", memsw);

	limit_and_swap();
	limit_below_usage();
	oom_in_group();
	give_back();
	moved_pages_freed();
	soft_limits();
	thresholds();
	vt_end();
}
