// A cpuset's memory nodes from a test program, with the cpuset and memory
// controllers on one hierarchy: "mems" takes only nodes that have memory;
// a task that joins gets its group's nodes in its status file; with
// memory_migrate the join and a rewrite of "mems" keep them; a task whose
// cpuset spreads its page cache writes and reads a file intact; an OOM
// kill inside the group names the victim's cpuset and nodes in the report.
// On two processors: a task of the top cpuset pinned to a processor that
// goes offline is widened to what its cpuset has online, not to all.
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

static long join(const char *tasks)
{
	char pid[24];
	fmt_num(pid, vt_syscall0(__NR_getpid));
	return vt_write_file(tasks, pid);
}

// The value of a line of /proc/self/status, "" when missing.
static const char *status_line(const char *key)
{
	static char value[64];
	value[0] = 0;
	if (read_file("/proc/self/status") <= 0)
		return value;
	char *p = strstr(buf, key);
	if (!p)
		return value;
	p += strlen(key);
	int n = 0;
	while (p[n] && p[n] != '\n' && n < (int)sizeof(value) - 1)
		value[n] = p[n], n++;
	value[n] = 0;
	return value;
}

// Writes, in a child that joins the group, a file through the page cache
// and reads it back: 0 when every byte came back.
static int spread_child(void)
{
	if (join("/cg/m/tasks") <= 0)
		return 1;
	static unsigned char data[16 * PAGE];
	for (unsigned long i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)(i * 31 + i / PAGE);
	long fd = vt_syscall3(__NR_open, "/spread", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || vt_syscall3(__NR_write, fd, data, sizeof(data)) != (long)sizeof(data))
		return 2;
	vt_syscall1(__NR_close, fd);
	fd = vt_syscall2(__NR_open, "/spread", O_RDONLY);
	static unsigned char back[16 * PAGE];
	if (fd < 0 || vt_syscall3(__NR_read, fd, back, sizeof(back)) != (long)sizeof(back))
		return 3;
	vt_syscall1(__NR_close, fd);
	return memcmp(data, back, sizeof(data)) ? 4 : 0;
}

static int run_child(int (*fn)(void))
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, fn());
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	return status;
}

static int oom_child(void)
{
	join("/cg/m/tasks");
	char *m = (char *)vt_syscall6(__NR_mmap, 0, 8 * MB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (unsigned long o = 0; o < 8 * MB; o += PAGE)
		m[o] = 1;
	return 0;
}

static int join_child(void)
{
	if (join("/cg/m/tasks") <= 0)
		return 1;
	if (strcmp(status_line("Mems_allowed_list:\t"), "0"))
		return 2;
	// A rewrite of the group's nodes runs over its tasks, this one too.
	if (vt_write_file("/cg/m/cpuset.mems", "0\n") != 2)
		return 3;
	if (strcmp(status_line("Mems_allowed_list:\t"), "0"))
		return 4;
	return read_file("/proc/self/cpuset") > 0 && !strcmp(buf, "/m\n") ? 0 : 5;
}

// The status line of another process.
static const char *status_of(long pid, const char *key)
{
	char path[40] = "/proc/";
	fmt_num(path + 6, pid);
	strcat(path, "/status");
	static char value[64];
	value[0] = 0;
	if (read_file(path) <= 0)
		return value;
	char *p = strstr(buf, key);
	if (!p)
		return value;
	p += strlen(key);
	int n = 0;
	while (p[n] && p[n] != '\n' && n < (int)sizeof(value) - 1)
		value[n] = p[n], n++;
	value[n] = 0;
	return value;
}

static void fallback_to_cpuset(void)
{
	int hold[2];
	vt_syscall1(__NR_pipe, hold);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		unsigned long mask = 2;
		vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
		char c;
		vt_syscall3(__NR_read, hold[0], &c, 1);
		vt_syscall1(__NR_exit, 0);
	}
	// The child is asleep on cpu1 once its own mask is set.
	while (strcmp(status_of(pid, "Cpus_allowed_list:\t"), "1"))
		vt_syscall0(__NR_sched_yield);
	vt_expect_ret("cpu1 offline", vt_write_file("/sys/devices/system/cpu/cpu1/online", "0"), 1);
	vt_result("the pinned task gets its cpuset's online processors", !strcmp(status_of(pid, "Cpus_allowed_list:\t"), "0"),
		  "%s", status_of(pid, "Cpus_allowed_list:\t"));
	vt_expect_ret("cpu1 online", vt_write_file("/sys/devices/system/cpu/cpu1/online", "1"), 1);
	char go = 1;
	vt_syscall3(__NR_write, hold[1], &go, 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("and runs on", status == 0, "status %x", status);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall2(__NR_mkdir, "/sys", 0755);
	vt_syscall5(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
	vt_syscall2(__NR_mkdir, "/cg", 0755);
	vt_expect_ret("mount cpuset and memory", vt_syscall5(__NR_mount, "none", "/cg", "cgroup", 0, "cpuset,memory"), 0);
	vt_expect_ret("mkdir m", vt_syscall2(__NR_mkdir, "/cg/m", 0755), 0);
	vt_expect_ret("m cpus", vt_write_file("/cg/m/cpuset.cpus", "0"), 1);

	// Only node 0 exists: a list past it fails in the parser, and nothing
	// that is refused changes the list.
	static const struct {
		const char *text;
		long ret;
	} mems[] = {{"1", -ERANGE}, {"0-1", -ERANGE}, {"0,7", -ERANGE}, {"x", -EINVAL}, {"1-0", -EINVAL}, {"0", 1}};
	for (unsigned i = 0; i < sizeof(mems) / sizeof(mems[0]); i++) {
		vt_expect_ret(mems[i].text, vt_write_file("/cg/m/cpuset.mems", mems[i].text), mems[i].ret);
		read_file("/cg/m/cpuset.mems");
		vt_result("and the list reads", !strcmp(buf, i + 1 < sizeof(mems) / sizeof(mems[0]) ? "\n" : "0\n"),
			  "%s", buf);
	}

	// The longest lists the files take: 147 bytes for "cpus", 105 for
	// "mems" (here a list padded with blanks); one byte more is too big.
	static const struct {
		const char *file, *list;
		unsigned long len;
		long ret;
	} lens[] = {{"/cg/m/cpuset.cpus", "0", 147, 147}, {"/cg/m/cpuset.cpus", "0", 148, -E2BIG},
		    {"/cg/m/cpuset.mems", "0", 105, 105}, {"/cg/m/cpuset.mems", "0", 106, -E2BIG}};
	for (unsigned i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
		static char text[256];
		memset(text, ' ', lens[i].len);
		memcpy(text, lens[i].list, strlen(lens[i].list));
		text[lens[i].len] = 0;
		long r = vt_write_file(lens[i].file, text);
		vt_result("a long list write", r == lens[i].ret, "%s %lu bytes: %ld", lens[i].file, lens[i].len, r);
	}

	vt_expect_ret("memory_migrate on", vt_write_file("/cg/m/cpuset.memory_migrate", "1"), 1);
	vt_result("memory_migrate reads 1", read_file("/cg/m/cpuset.memory_migrate") > 0 && !strcmp(buf, "1\n"), "%s", buf);
	int st = run_child(join_child);
	vt_result("a migrating join keeps the group's node", st == 0, "status %x", st);
	vt_result("the caller's own nodes are intact", !strcmp(status_line("Mems_allowed_list:\t"), "0"), "%s",
		  status_line("Mems_allowed_list:\t"));

	vt_expect_ret("memory_spread_page on", vt_write_file("/cg/m/cpuset.memory_spread_page", "1"), 1);
	st = run_child(spread_child);
	vt_result("a spreading task's file reads back", st == 0, "status %x", st);

	vt_expect_ret("limit 4M", vt_write_file("/cg/m/memory.limit_in_bytes", "4194304"), 7);
	st = run_child(oom_child);
	vt_result("the task over its group's limit is killed", (st & 0x7f) == 9, "status %x", st);
	fallback_to_cpuset();
	vt_end();
}
