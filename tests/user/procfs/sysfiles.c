// The system status files under /proc against their layouts: softirqs'
// columns per processor, loadavg and uptime with two-digit hundredths,
// meminfo's labels in order and their fixed-width fields, its commit
// limit without the huge-page pool, the saved command line, the version
// banner from uname, the devices headings, stat's lines and counts,
// softirq runs counted, and no bytes past the end.
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <time.h>

#include "vt.h"

static char buf[16384];

// The first n bytes of s, for a failure message.
static const char *head_of(const char *s, int n)
{
	static char out[256];
	snprintf(out, sizeof(out), "%.*s", n < 0 ? 0 : n, s);
	return out;
}

static const char *read_all(const char *path)
{
	long n = vt_read_file(path, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

// '#' one or more digits, '9' exactly one digit, anything else itself.
static int match(const char *s, const char *pat)
{
	for (; *pat; pat++) {
		if (*pat == '#') {
			if (*s < '0' || *s > '9')
				return 0;
			while (*s >= '0' && *s <= '9')
				s++;
		} else if (*pat == '9') {
			if (*s < '0' || *s > '9')
				return 0;
			s++;
		} else if (*s++ != *pat) {
			return 0;
		}
	}
	return *s == 0;
}

static const char *softirq_names[10] = {"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK",
					"BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

static void softirqs(void)
{
	const char *t = read_all("/proc/softirqs");
	const char *nl = strchr(t, '\n');
	int len = nl ? (int)(nl - t) : 0;
	int cpus = (len - 16) / 11;
	int ok = len > 16 && (len - 16) % 11 == 0 && !strncmp(t, "                ", 16);
	for (int i = 0; ok && i < cpus; i++) {
		char want[16];
		snprintf(want, sizeof(want), "CPU%-8d", i);
		ok = !strncmp(t + 16 + 11 * i, want, 11);
	}
	vt_result("softirqs_header", ok && cpus == 2, "%d columns: %s", cpus, head_of(t, len));

	const char *line = nl ? nl + 1 : t;
	int lines_ok = 1;
	for (int v = 0; v < 10 && lines_ok; v++) {
		// "%8s:": names longer than 8 widen their own line.
		char label[16];
		int w = snprintf(label, sizeof(label), "%8s:", softirq_names[v]);
		const char *end = strchr(line, '\n');
		if (!end || end - line != w + 11 * cpus || strncmp(line, label, w)) {
			lines_ok = 0;
			vt_printf("softirqs line %d: %s\n", v, head_of(line, end ? (int)(end - line) : 20));
			break;
		}
		for (int c = 0; c < cpus; c++) {
			const char *f = line + w + 11 * c;
			if (f[0] != ' ' || f[10] < '0' || f[10] > '9')
				lines_ok = 0;
		}
		line = end + 1;
	}
	vt_result("softirqs_rows", lines_ok && *line == 0, "rest %s", head_of(line, 20));
}

static unsigned long long softirq_total(void)
{
	const char *soft = strstr(read_all("/proc/stat"), "\nsoftirq ");
	return soft ? strtoull(soft + 9, 0, 10) : 0;
}

// Softirqs run in their threads by default: those runs are counted too.
static void softirqs_counted(void)
{
	unsigned long long before = softirq_total();
	struct timespec t0, t;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	do
		clock_gettime(CLOCK_MONOTONIC, &t);
	while ((t.tv_sec - t0.tv_sec) * 1000000000LL + (t.tv_nsec - t0.tv_nsec) < 50000000LL);
	unsigned long long after = softirq_total();
	vt_result("softirqs_counted", after > before, "%llu then %llu", before, after);
}

static void loadavg_uptime(void)
{
	const char *t = read_all("/proc/loadavg");
	int ok = match(t, "#.99 #.99 #.99 #/# #\n");
	long running = 0, threads = 0;
	if (ok)
		sscanf(t, "%*s %*s %*s %ld/%ld", &running, &threads);
	vt_result("loadavg_layout", ok && running >= 1 && threads >= running, "%s", t);
	t = read_all("/proc/uptime");
	vt_result("uptime_layout", match(t, "#.99 #.99\n") && strcmp(t, "0.00 0.00\n"), "%s", t);
}

static void cmdline(void)
{
	const char *t = read_all("/proc/cmdline");
	size_t n = strlen(t);
	vt_result("cmdline_saved", n > 1 && t[n - 1] == '\n' && !strchr(t, '\n')[1] && strstr(t, " vtsys=on"),
		  "%s", t);
}

static const char *meminfo_labels[] = {
	"MemTotal:", "MemFree:", "Buffers:", "Cached:", "SwapCached:", "Active:", "Inactive:",
	"Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):", "Unevictable:",
	"Mlocked:", "SwapTotal:", "SwapFree:", "Dirty:", "Writeback:", "AnonPages:", "Mapped:",
	"Shmem:", "Slab:", "SReclaimable:", "SUnreclaim:", "KernelStack:", "PageTables:",
	"NFS_Unstable:", "Bounce:", "WritebackTmp:", "CommitLimit:", "Committed_AS:",
	"VmallocTotal:", "VmallocUsed:", "VmallocChunk:",
};

static void meminfo(void)
{
	const char *line = read_all("/proc/meminfo");
	int ok = 1, i;
	unsigned long total = 0, vmtotal = 0;
	for (i = 0; i < (int)(sizeof(meminfo_labels) / sizeof(meminfo_labels[0])); i++) {
		const char *end = strchr(line, '\n');
		size_t l = strlen(meminfo_labels[i]);
		// The label left in 16 columns, the value in at least 8, " kB".
		int good = end && end - line >= 27 && !strncmp(line, meminfo_labels[i], l) &&
			   !strncmp(end - 3, " kB", 3);
		for (size_t c = l; good && c < 16; c++)
			good = line[c] == ' ';
		if (good) {
			const char *num = line + 16;
			while (*num == ' ')
				num++;
			char *stop;
			unsigned long v = strtoul(num, &stop, 10);
			good = num <= line + 23 && stop > num && stop >= line + 24 && stop == end - 3;
			if (i == 0)
				total = v;
			if (i == 30)
				vmtotal = v;
		}
		if (!good) {
			vt_printf("meminfo line %d: %s\n", i, head_of(line, end ? (int)(end - line) : 30));
			ok = 0;
			break;
		}
		line = end + 1;
	}
	vt_result("meminfo_labels_and_fields", ok, "at %d", i);
	vt_result("meminfo_values", total > 50000 && vmtotal == 34359738367UL, "total %lu vmalloc %lu", total, vmtotal);
}

// A meminfo value by its label (kB for the kB lines); -1 when absent.
static long meminfo_value(const char *label)
{
	const char *t = read_all("/proc/meminfo");
	size_t l = strlen(label);
	for (const char *line = t; *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : "")
		if (!strncmp(line, label, l))
			return strtol(line + l, NULL, 10);
	return -1;
}

// The huge-page pool leaves the commit limit: growing it by H kB lowers
// the limit by H times the overcommit ratio (to a page of rounding).
static void commit_limit_without_huge_pages(void)
{
	long before = meminfo_value("CommitLimit:");
	long ratio = strtol(read_all("/proc/sys/vm/overcommit_ratio"), NULL, 10);
	long w = vt_write_file("/proc/sys/vm/nr_hugepages", "4\n");
	long pool = meminfo_value("HugePages_Total:") * meminfo_value("Hugepagesize:");
	long after = meminfo_value("CommitLimit:");
	(void)vt_write_file("/proc/sys/vm/nr_hugepages", "0\n");
	long want = pool * ratio / 100, got = before - after;
	vt_result("meminfo_commit_limit_without_huge_pages", w > 0 && pool > 0 && got >= want - 4 && got <= want + 4,
		  "pool %ld kB ratio %ld: limit %ld -> %ld", pool, ratio, before, after);
}

static void version(void)
{
	char u[6][65];
	memset(u, 0, sizeof(u));
	long r = vt_syscall1(__NR_uname, u);
	const char *t = read_all("/proc/version");
	char head[160], tail[80];
	snprintf(head, sizeof(head), "%s version %s (", u[0], u[2]);
	snprintf(tail, sizeof(tail), " ) %s\n", u[3]);
	size_t n = strlen(t), tl = strlen(tail);
	vt_result("version_banner",
		  r == 0 && !strncmp(t, head, strlen(head)) && n > tl && !strcmp(t + n - tl, tail) && strstr(t, ") (") &&
			  strstr(t, "@"),
		  "%s", t);
}

// Character majors first under their heading (even with bucket 0 empty),
// then the block heading once, with or without block majors.
static void devices(void)
{
	const char *t = read_all("/proc/devices");
	const char *blk = strstr(t, "\nBlock devices:\n");
	int ok = !strncmp(t, "Character devices:\n", 19) && blk && blk[-1] == '\n' &&
		 !strstr(blk + 2, "Block devices:") && strstr(t, "  1 mem\n") && strstr(t, "  1 mem\n") < blk;
	vt_result("devices_headings", ok, "%s", head_of(t, 120));
}

// "stat": nine times on the total and on each processor's line, then the
// interrupt, context, boot, fork and task counts, the softirq line's ten
// vectors adding up to its total.
static void stat_layout(void)
{
	const char *t = read_all("/proc/stat");
	unsigned long long f[9];
	int ok = sscanf(t, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", &f[0], &f[1], &f[2], &f[3], &f[4],
			&f[5], &f[6], &f[7], &f[8]) == 9;
	const char *line = strchr(t, '\n');
	int cpus = 0;
	while (ok && line && !strncmp(line + 1, "cpu", 3)) {
		char want[16];
		int cpu = -1;
		snprintf(want, sizeof(want), "cpu%d ", cpus);
		ok = !strncmp(line + 1, want, strlen(want)) &&
		     sscanf(line + 1, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1], &f[2],
			    &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]) == 10;
		cpus++;
		line = strchr(line + 1, '\n');
	}
	vt_result("stat_cpu_lines", ok && cpus == 2, "%d processors: %s", cpus, head_of(t, 200));
	const char *intr = strstr(t, "\nintr ");
	const char *ctxt = strstr(t, "\nctxt ");
	unsigned long long c = 0, bt = 0, forks = 0, running = 0, blocked = 0;
	int tail_ok = intr && ctxt && intr < ctxt &&
		      sscanf(ctxt, "\nctxt %llu\nbtime %llu\nprocesses %llu\nprocs_running %llu\nprocs_blocked %llu\n", &c,
			     &bt, &forks, &running, &blocked) == 5 &&
		      c > 0 && bt > 1000000000ULL && forks > 0 && running >= 1;
	const char *soft = strstr(t, "\nsoftirq ");
	unsigned long long total = 0, sum = 0;
	int n = 0;
	if (soft) {
		char *p = (char *)soft + 9;
		total = strtoull(p, &p, 10);
		while (*p == ' ') {
			sum += strtoull(p, &p, 10);
			n++;
		}
		tail_ok = tail_ok && !strcmp(p, "\n");
	}
	vt_result("stat_counts", tail_ok && soft && n == 10 && sum == total, "%d vectors, %llu of %llu: %s", n, sum, total,
		  head_of(intr ? intr + 1 : t, 60));
}

static void past_end_and_writes(void)
{
	static const char *files[] = {"cmdline", "cpuinfo", "devices", "interrupts", "loadavg",
				      "meminfo", "stat", "uptime", "version", "softirqs"};
	int ok = 1;
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[32];
		snprintf(path, sizeof(path), "/proc/%s", files[i]);
		long fd = vt_syscall3(__NR_open, path, 0, 0);
		long got = fd >= 0 ? vt_syscall4(__NR_pread64, fd, buf, 64, 1 << 20) : -1;
		if (fd >= 0)
			vt_syscall1(__NR_close, fd);
		long wfd = vt_syscall3(__NR_open, path, 1 /* O_WRONLY */, 0);
		long w = wfd >= 0 ? vt_syscall3(__NR_write, wfd, "1\n", 2) : wfd;
		if (wfd >= 0)
			vt_syscall1(__NR_close, wfd);
		if (fd < 0 || got != 0 || w >= 0) {
			vt_printf("%s: open %ld, past end %ld, write %ld\n", path, fd, got, w);
			ok = 0;
		}
	}
	vt_result("system_files_read_only_and_end", ok, "see above");
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	softirqs();
	softirqs_counted();
	loadavg_uptime();
	cmdline();
	meminfo();
	commit_limit_without_huge_pages();
	version();
	devices();
	stat_layout();
	past_end_and_writes();
	vt_end();
	return 0;
}
