// How throughput grows with processors (bench/smp): for each workload, N
// copies run at once, each pinned to its own processor, for a fixed span
// of time; one line per count gives the operations done and the time
// taken. Workloads: getpid, anonymous page faults in separate processes,
// one-byte round trips over pipe pairs and over Unix stream socket pairs
// (both ends of a pair on one processor), create/write/unlink in separate
// directories on tmpfs and on ext3, fork/exit/wait. With "smp_bench=NAME"
// on the command line only that workload runs, once, on every processor
// for a longer span, between two marks the profiler samples within.
#include "bench.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/socket_abi.h"
#include "vorix/time_abi.h"

#include <string.h>

static long span_ns = 1000000000L;
#define MAX_CPUS 8
#define FAULT_PAGES 256UL
#define PAGE 4096UL
#define EXT3_IMAGE "/images/bench.img"

static BENCH_PAGE_ALIGNED char buf[4096];

static long now_ns(void)
{
	struct timespec ts;
	vt_syscall2(__NR_clock_gettime, 1, &ts);
	return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

static int pin(int cpu)
{
	unsigned long mask = 1UL << cpu;
	return vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), &mask) == 0 ? 0 : -1;
}

static void quit(int status)
{
	for (;;)
		(void)vt_syscall1(__NR_exit_group, status);
}

// One operation of a workload; a negative answer stops the copy. Each
// copy gets its index, for its own directory or its own partner.
struct workload {
	const char *name;
	int (*setup)(int copy);
	int (*op)(int copy);
	void (*teardown)(int copy);
};

static int op_getpid(int copy)
{
	(void)copy;
	vt_syscall0(__NR_getpid);
	return 0;
}

static char *fault_area;

static int setup_faults(int copy)
{
	(void)copy;
	long m = vt_syscall6(__NR_mmap, 0, FAULT_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
			     0);
	fault_area = m < 0 && m > -4096 ? (char *)0 : (char *)m;
	return fault_area ? 0 : -1;
}

// A page touched for the first time, and every FAULT_PAGES touches the
// area given back so that the next round faults again.
static int op_fault(int copy)
{
	static unsigned long next;
	(void)copy;
	((volatile char *)fault_area)[next * PAGE] = 1;
	if (++next == FAULT_PAGES) {
		next = 0;
		if (vt_syscall3(__NR_madvise, fault_area, FAULT_PAGES * PAGE, 4 /* MADV_DONTNEED */))
			return -1;
	}
	return 0;
}

// A partner process on the same processor answers each byte.
static int pair_fd[2] = {-1, -1};
static long partner = -1;

static void echo_loop(int in, int out)
{
	char c;
	while (vt_syscall3(__NR_read, in, &c, 1) == 1)
		if (vt_syscall3(__NR_write, out, &c, 1) != 1)
			break;
	quit(0);
}

static int setup_pipes(int copy)
{
	(void)copy;
	int to[2], from[2];
	if (vt_syscall1(__NR_pipe, to) || vt_syscall1(__NR_pipe, from))
		return -1;
	partner = vt_syscall0(__NR_fork);
	if (partner == 0) {
		vt_syscall1(__NR_close, to[1]);
		vt_syscall1(__NR_close, from[0]);
		echo_loop(to[0], from[1]);
	}
	vt_syscall1(__NR_close, to[0]);
	vt_syscall1(__NR_close, from[1]);
	pair_fd[0] = from[0];
	pair_fd[1] = to[1];
	return partner > 0 ? 0 : -1;
}

static int setup_sockets(int copy)
{
	(void)copy;
	int sv[2];
	if (vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, sv))
		return -1;
	partner = vt_syscall0(__NR_fork);
	if (partner == 0) {
		vt_syscall1(__NR_close, sv[0]);
		echo_loop(sv[1], sv[1]);
	}
	vt_syscall1(__NR_close, sv[1]);
	pair_fd[0] = pair_fd[1] = sv[0];
	return partner > 0 ? 0 : -1;
}

static int op_round_trip(int copy)
{
	(void)copy;
	char c = 'x';
	if (vt_syscall3(__NR_write, pair_fd[1], &c, 1) != 1 || vt_syscall3(__NR_read, pair_fd[0], &c, 1) != 1)
		return -1;
	return 0;
}

static void teardown_pair(int copy)
{
	(void)copy;
	vt_syscall1(__NR_close, pair_fd[1]);
	if (pair_fd[0] != pair_fd[1])
		vt_syscall1(__NR_close, pair_fd[0]);
	if (partner > 0)
		(void)reap(partner);
}

static char file_path[64];

static void set_path(const char *root, int copy)
{
	char *p = file_path;
	for (const char *s = root; *s; s++)
		*p++ = *s;
	*p++ = '/';
	*p++ = 'd';
	*p++ = (char)('0' + copy);
	*p = 0;
}

static int setup_dir(const char *root, int copy)
{
	set_path(root, copy);
	long r = vt_syscall2(__NR_mkdir, file_path, 0755);
	if (r && r != -17 /* EEXIST */)
		return -1;
	char *p = file_path;
	while (*p)
		p++;
	p[0] = '/';
	p[1] = 'f';
	p[2] = 0;
	return 0;
}

static int setup_tmpfs(int copy) { return setup_dir("/tmp", copy); }
static int setup_ext3(int copy) { return setup_dir("/mnt", copy); }

static int op_file(int copy)
{
	(void)copy;
	long fd = vt_syscall3(__NR_open, file_path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	long w = vt_syscall3(__NR_write, fd, buf, sizeof(buf));
	vt_syscall1(__NR_close, fd);
	if (w != (long)sizeof(buf))
		return -1;
	return vt_syscall1(__NR_unlink, file_path) ? -1 : 0;
}

static int op_fork(int copy)
{
	(void)copy;
	return bench_fork_exit_wait();
}

static const struct workload workloads[] = {
	{"getpid", 0, op_getpid, 0},
	{"page_fault", setup_faults, op_fault, 0},
	{"pipe_pair", setup_pipes, op_round_trip, teardown_pair},
	{"unix_pair", setup_sockets, op_round_trip, teardown_pair},
	{"tmpfs_file", setup_tmpfs, op_file, 0},
	{"ext3_file", setup_ext3, op_file, 0},
	{"fork_exit", 0, op_fork, 0},
};

// One copy: pinned, set up, waits for the start byte, runs for the span,
// reports its count on the result pipe.
static void copy_main(const struct workload *w, int copy, int start_fd, int result_fd)
{
	if (pin(copy) || (w->setup && w->setup(copy)))
		quit(1);
	char go;
	if (vt_syscall3(__NR_read, start_fd, &go, 1) != 1)
		quit(1);
	// The clock is read between batches that grow to a millisecond or
	// more: under the emulator it may be a device every processor waits
	// for, which a cheap operation read often would measure instead.
	long ops = 0, batch = 16, t0 = now_ns(), end = t0 + span_ns, t = t0;
	while (t < end) {
		for (long i = 0; i < batch; i++, ops++)
			if (w->op(copy) < 0)
				quit(1);
		long before = t;
		t = now_ns();
		if (t - before < 1000000 && batch < (1L << 20))
			batch *= 2;
	}
	long out[2] = {ops, t - t0};
	if (w->teardown)
		w->teardown(copy);
	quit(xfer(__NR_write, result_fd, (char *)out, sizeof(out)) ? 1 : 0);
}

static int profiling;

static int run_copies(const struct workload *w, int n)
{
	int start[2], result[2];
	long pids[MAX_CPUS];
	if (vt_syscall1(__NR_pipe, start) || vt_syscall1(__NR_pipe, result))
		return -1;
	for (int i = 0; i < n; i++) {
		pids[i] = vt_syscall0(__NR_fork);
		if (pids[i] == 0)
			copy_main(w, i, start[0], result[1]);
	}
	// Every copy has set up by the time it reads; the start bytes go out
	// together.
	char go[MAX_CPUS] = {0};
	int bad = xfer(__NR_write, start[1], go, n);
	if (profiling)
		vt_printf("smp: profile start\n");
	long ops = 0, ns = 0;
	for (int i = 0; i < n && !bad; i++) {
		long r[2];
		bad = xfer(__NR_read, result[0], (char *)r, sizeof(r));
		ops += r[0];
		ns = r[1] > ns ? r[1] : ns;
	}
	for (int i = 0; i < n; i++)
		bad |= pids[i] <= 0 || reap(pids[i]);
	for (int i = 0; i < 2; i++) {
		vt_syscall1(__NR_close, start[i]);
		vt_syscall1(__NR_close, result[i]);
	}
	if (profiling)
		vt_printf("smp: profile end\n");
	if (bad)
		return -1;
	vt_printf("smp: %s %d %ld %ld\n", w->name, n, ops, ns);
	return 0;
}

static int copy_image(const char *img, const char *dev)
{
	static BENCH_PAGE_ALIGNED char chunk[65536];
	long in = vt_syscall3(__NR_open, img, O_RDONLY, 0), out = vt_syscall3(__NR_open, dev, O_WRONLY, 0);
	long n;
	if (in < 0 || out < 0)
		return -1;
	while ((n = vt_syscall3(__NR_read, in, chunk, sizeof(chunk))) > 0)
		if (xfer(__NR_write, (int)out, chunk, n))
			return -1;
	vt_syscall1(__NR_fsync, out);
	vt_syscall1(__NR_close, in);
	vt_syscall1(__NR_close, out);
	return 0;
}

static int online_cpus(void)
{
	unsigned long mask = 0;
	if (vt_syscall3(__NR_sched_getaffinity, 0, sizeof(mask), &mask) <= 0)
		return 1;
	return __builtin_popcountl(mask);
}

int main(void)
{
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall2(__NR_mkdir, "/tmp", 01777);
	vt_syscall2(__NR_mkdir, "/mnt", 0755);
	int have_tmpfs = vt_syscall6(__NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0, 0) == 0;
	int have_ext3 = copy_image(EXT3_IMAGE, "/dev/ram0") == 0 &&
			vt_syscall6(__NR_mount, (long)"/dev/ram0", (long)"/mnt", (long)"ext3", 0, (long)"data=ordered", 0) == 0;
	int cpus = online_cpus();
	vt_printf("smp: cpus %d\n", cpus);
	static char cmdline[512];
	const char *only = 0;
	if (vt_read_file("/proc/cmdline", cmdline, sizeof(cmdline) - 1) > 0) {
		char *o = strstr(cmdline, "smp_bench=");
		if (o) {
			only = o + 10;
			for (char *e = o + 10; *e; e++)
				if (*e == ' ' || *e == '\n')
					*e = 0;
			profiling = 1;
			span_ns *= 5;
		}
	}
	for (unsigned i = 0; i < sizeof(workloads) / sizeof(workloads[0]); i++) {
		const struct workload *w = &workloads[i];
		if (only) {
			if (!strcmp(only, w->name) && run_copies(w, cpus > MAX_CPUS ? MAX_CPUS : cpus))
				vt_printf("smp: %s %d failed\n", w->name, cpus);
			continue;
		}
		if ((w->setup == setup_tmpfs && !have_tmpfs) || (w->setup == setup_ext3 && !have_ext3)) {
			vt_printf("smp: %s skipped (no file system)\n", w->name);
			continue;
		}
		for (int n = 1; n <= cpus && n <= MAX_CPUS; n *= 2)
			if (run_copies(w, n))
				vt_printf("smp: %s %d failed\n", w->name, n);
	}
	vt_printf("smp: done\n");
	vt_end();
}
