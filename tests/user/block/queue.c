// The queue directory of an AHCI disk (/dev/sda): the scheduler's own
// "iosched" directory with its tunables, which moves when the scheduler is
// switched, the disk's backing device in class "bdi" with its link, and
// laptop mode's writeback behind a completed request.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "vorix/fcntl.h"
#include "vt.h"

#define ENOENT 2
#define EIO 5
#define EINVAL 22

#define Q "/sys/block/sda/queue/"
#define IOSCHED Q "iosched/"

static char buf[4096];

// The file's text, or "<errno>" when it cannot be read.
static const char *text(const char *path)
{
	long n = vt_read_file(path, buf, sizeof(buf));
	if (n < 0)
		snprintf(buf, sizeof(buf), "<%ld>", -n);
	return buf;
}

static void expect_text(const char *name, const char *path, const char *want)
{
	const char *got = text(path);
	vt_result(name, !strcmp(got, want), "%s: \"%s\", want \"%s\"", path, got, want);
}

struct tunable {
	const char *file, *write, *want; // write NULL: only read
};

// Every file of the scheduler first read as it starts, then written.
// A written text for a test's name: its newline shown as "\n".
static const char *shown(const char *w)
{
	static char s[64];
	unsigned j = 0;
	for (unsigned i = 0; w[i] && j + 3 < sizeof(s); i++) {
		if (w[i] == '\n') {
			s[j++] = '\\';
			s[j++] = 'n';
		} else {
			s[j++] = w[i];
		}
	}
	s[j] = 0;
	return s;
}

static void check_tunables(const char *sched, const struct tunable *t, unsigned n)
{
	char name[96], path[128];
	for (unsigned i = 0; i < n; i++) {
		snprintf(path, sizeof(path), IOSCHED "%s", t[i].file);
		if (t[i].write) {
			snprintf(name, sizeof(name), "%s %s=%s", sched, t[i].file, shown(t[i].write));
			long w = vt_write_file(path, t[i].write);
			if (w != (long)strlen(t[i].write)) {
				vt_result(name, 0, "write %ld", w);
				continue;
			}
		} else {
			snprintf(name, sizeof(name), "%s %s", sched, t[i].file);
		}
		expect_text(name, path, t[i].want);
	}
}

static void switch_to(const char *sched, const char *listing)
{
	char name[64], line[64];
	snprintf(name, sizeof(name), "switch to %s", sched);
	snprintf(line, sizeof(line), "%s\n", sched);
	vt_expect_ret(name, vt_write_file(Q "scheduler", line), (long)strlen(line));
	snprintf(name, sizeof(name), "scheduler reads %s", sched);
	expect_text(name, Q "scheduler", listing);
}

static const struct tunable cfq[] = {
	{"quantum", NULL, "4\n"},
	{"fifo_expire_sync", NULL, "125\n"},
	{"fifo_expire_async", NULL, "250\n"},
	{"back_seek_max", NULL, "16384\n"},
	{"back_seek_penalty", NULL, "2\n"},
	{"slice_sync", NULL, "100\n"},
	{"slice_async", NULL, "40\n"},
	{"slice_async_rq", NULL, "2\n"},
	{"slice_idle", NULL, "8\n"},
	{"low_latency", NULL, "1\n"},
	{"quantum", "0", "1\n"},
	{"quantum", "9\n", "9\n"},
	{"low_latency", "3", "1\n"},
	{"low_latency", "0", "0\n"},
	{"slice_sync", "150", "150\n"},
	{"slice_idle", "0", "0\n"},
	{"back_seek_penalty", "abc", "1\n"},
	{"fifo_expire_async", "0", "1\n"},
};

static const struct tunable deadline[] = {
	{"read_expire", NULL, "500\n"},
	{"write_expire", NULL, "5000\n"},
	{"writes_starved", NULL, "2\n"},
	{"front_merges", NULL, "1\n"},
	{"fifo_batch", NULL, "16\n"},
	{"front_merges", "5", "1\n"},
	{"front_merges", "0", "0\n"},
	{"fifo_batch", "-3", "0\n"},
	{"writes_starved", "-7", "-7\n"},
	{"read_expire", "-1", "0\n"},
	{"write_expire", "250x", "250\n"},
};

static const struct tunable anticipatory[] = {
	{"antic_expire", "7", "7\n"},
	{"read_batch_expire", "3000000000", "2147483647\n"},
	{"write_expire", "40", "40\n"},
};

// The queue's own files: numbers parsed from their leading digits, the
// request limit's floor, the transfer limit's bounds against the
// hardware's, and the flag files. Writes return the whole count.
static void check_queue_files(void)
{
	expect_text("hw_sector_size", Q "hw_sector_size", "512\n");
	expect_text("logical_block_size", Q "logical_block_size", "512\n");
	unsigned long hw_kb = strtoul(text(Q "max_hw_sectors_kb"), NULL, 10);
	vt_result("max_hw_sectors_kb", hw_kb >= 4, "%lu", hw_kb);
	char hw_plus[32], hw_exact[32], hw_shown[32];
	snprintf(hw_plus, sizeof(hw_plus), "%lu", hw_kb + 1);
	snprintf(hw_exact, sizeof(hw_exact), "%lu", hw_kb);
	snprintf(hw_shown, sizeof(hw_shown), "%lu\n", hw_kb);

	static char shown_before[32];
	snprintf(shown_before, sizeof(shown_before), "%s", text(Q "max_sectors_kb"));
	const struct {
		const char *file, *write;
		long ret;
		const char *want;
	} writes[] = {
		{"nr_requests", "2", 1, "4\n"},
		{"nr_requests", "64\n", 3, "64\n"},
		{"nr_requests", "4294967296", 10, "4294967296\n"},
		{"nr_requests", "128", 3, "128\n"},
		{"max_sectors_kb", "3", -EINVAL, shown_before},
		{"max_sectors_kb", hw_plus, -EINVAL, shown_before},
		{"max_sectors_kb", "18446744073709551620", -EINVAL, shown_before},
		{"max_sectors_kb", "4", 1, "4\n"},
		{"max_sectors_kb", hw_exact, (long)strlen(hw_exact), hw_shown},
		{"max_sectors_kb", "64kb", 4, "64\n"},
		{"max_sectors_kb", shown_before, (long)strlen(shown_before), shown_before},
		{"rotational", "0", 1, "0\n"},
		{"rotational", "18446744073709551616", 20, "1\n"},
		{"rotational", "0", 1, "0\n"},
		{"rotational", "7", 1, "1\n"},
		{"nomerges", "1", 1, "1\n"},
		{"nomerges", "abc", 3, "0\n"},
		{"rq_affinity", "1", 1, "1\n"},
		{"rq_affinity", "0", 1, "0\n"},
		{"iostats", "0", 1, "0\n"},
		{"iostats", "1", 1, "1\n"},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		char path[96], name[96];
		snprintf(path, sizeof(path), Q "%s", writes[i].file);
		snprintf(name, sizeof(name), "queue %s write \"%s\"", writes[i].file, shown(writes[i].write));
		long r = vt_write_file(path, writes[i].write);
		const char *got = text(path);
		vt_result(name, r == writes[i].ret && !strcmp(got, writes[i].want), "write %ld, reads \"%s\"", r, got);
	}
}

static void check_iosched(void)
{
	expect_text("cfq is the default", Q "scheduler", "noop anticipatory deadline [cfq] \n");
	check_tunables("cfq", cfq, sizeof(cfq) / sizeof(cfq[0]));

	switch_to("deadline", "noop anticipatory [deadline] cfq \n");
	expect_text("cfq files gone", IOSCHED "quantum", "<2>");
	check_tunables("deadline", deadline, sizeof(deadline) / sizeof(deadline[0]));

	switch_to("anticipatory", "noop [anticipatory] deadline cfq \n");
	expect_text("deadline files gone", IOSCHED "front_merges", "<2>");
	const char *est = text(IOSCHED "est_time");
	vt_result("anticipatory est_time", strstr(est, " % exit probability\n") &&
						   strstr(est, " ms new thinktime\n") &&
						   strstr(est, " sectors new seek distance\n"),
		  "\"%s\"", est);
	check_tunables("anticipatory", anticipatory, sizeof(anticipatory) / sizeof(anticipatory[0]));

	// No tunables: an empty directory.
	switch_to("noop", "[noop] anticipatory deadline cfq \n");
	long fd = vt_syscall3(__NR_open, IOSCHED, O_RDONLY | O_DIRECTORY, 0);
	vt_result("noop iosched directory", fd >= 0, "open %ld", fd);
	if (fd >= 0) {
		char d[512];
		long n = vt_syscall3(__NR_getdents64, fd, d, sizeof(d));
		int entries = 0;
		for (long off = 0; off < n;) {
			const char *nm = d + off + 19;
			off += *(unsigned short *)(d + off + 16);
			if (strcmp(nm, ".") && strcmp(nm, ".."))
				entries++;
		}
		vt_result("noop iosched empty", n >= 0 && entries == 0, "getdents %ld, %d entries", n, entries);
		vt_syscall1(__NR_close, fd);
	}
	vt_expect_ret("unknown scheduler", vt_write_file(Q "scheduler", "bogus"), -EINVAL);
	expect_text("unknown keeps noop", Q "scheduler", "[noop] anticipatory deadline cfq \n");

	// A new cfq instance starts from its defaults again.
	switch_to("cfq", "noop anticipatory deadline [cfq] \n");
	expect_text("cfq fresh quantum", IOSCHED "quantum", "4\n");
	vt_expect_ret("same scheduler", vt_write_file(Q "scheduler", " cfq \n"), 6);

	// The disk still answers after all the switches.
	long disk = vt_syscall3(__NR_open, "/dev/sda", O_RDONLY, 0);
	long n = disk >= 0 ? vt_syscall3(__NR_read, disk, buf, 4096) : disk;
	vt_expect_ret("read after switches", n, 4096);
	if (disk >= 0)
		vt_syscall1(__NR_close, disk);
}

static void check_bdi(void)
{
	char link[256];
	long n = vt_syscall3(__NR_readlink, "/sys/block/sda/bdi", link, sizeof(link) - 1);
	link[n > 0 ? n : 0] = 0;
	vt_result("bdi link", n > 0 && strlen(link) > 8 && !strcmp(link + strlen(link) - 8, "/bdi/8:0"), "\"%s\" (%ld)",
		  link, n);
	expect_text("bdi read_ahead_kb", "/sys/block/sda/bdi/read_ahead_kb", "128\n");
	expect_text("bdi min_ratio", "/sys/class/bdi/8:0/min_ratio", "0\n");
	expect_text("bdi max_ratio", "/sys/class/bdi/8:0/max_ratio", "100\n");
	expect_text("default bdi", "/sys/class/bdi/default/read_ahead_kb", "128\n");
	expect_text("noop bdi not registered", "/sys/class/bdi/noop/read_ahead_kb", "<2>");

	static const struct {
		const char *file, *write;
		long ret;
		const char *want;
	} writes[] = {
		{"read_ahead_kb", "64\n", 3, "64\n"},
		{"read_ahead_kb", "64x", -EINVAL, "64\n"},
		{"read_ahead_kb", "\n", -EINVAL, "64\n"},
		{"read_ahead_kb", "130", 3, "128\n"},
		{"max_ratio", "50", 2, "50\n"},
		{"min_ratio", "60", -EINVAL, "0\n"},
		{"min_ratio", "10\n", 3, "10\n"},
		{"max_ratio", "5", -EINVAL, "50\n"},
		{"max_ratio", "101", -EINVAL, "50\n"},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		char path[96], name[96];
		snprintf(path, sizeof(path), "/sys/class/bdi/8:0/%s", writes[i].file);
		snprintf(name, sizeof(name), "bdi %s write \"%s\"", writes[i].file, shown(writes[i].write));
		long fd = vt_syscall3(__NR_open, path, O_WRONLY, 0);
		long r = fd >= 0 ? vt_syscall3(__NR_write, fd, writes[i].write, strlen(writes[i].write)) : fd;
		if (fd >= 0)
			vt_syscall1(__NR_close, fd);
		const char *got = text(path);
		vt_result(name, r == writes[i].ret && !strcmp(got, writes[i].want), "write %ld, reads \"%s\"", r, got);
	}
	// The debug statistics, in their order, for a device just used.
	vt_expect_ret("mount debugfs",
		      vt_syscall6(__NR_mount, (long)"none", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0, 0), 0);
	const char *st = text("/sys/kernel/debug/bdi/8:0/stats");
	static const char *const rows[] = {"BdiWriteback:     ", "BdiReclaimable:   ", "BdiDirtyThresh:   ",
					   "DirtyThresh:      ", "BackgroundThresh: ", "b_dirty:          ",
					   "b_io:             ", "b_more_io:        ", "bdi_list:                1\n",
					   "state:            "};
	const char *at = st;
	unsigned row = 0;
	for (; row < sizeof(rows) / sizeof(rows[0]) && at; row++) {
		at = strstr(at, rows[row]);
		if (at)
			at = strchr(at, '\n');
	}
	vt_result("bdi debug stats", at && row == sizeof(rows) / sizeof(rows[0]) && !at[1], "\"%s\"", st);

	// The queue's file and the backing device's are one window.
	expect_text("queue read_ahead_kb follows bdi", Q "read_ahead_kb", "128\n");
	vt_expect_ret("queue read_ahead_kb write", vt_write_file(Q "read_ahead_kb", "256"), 3);
	expect_text("bdi follows queue read_ahead_kb", "/sys/block/sda/bdi/read_ahead_kb", "256\n");
}

// Laptop mode: with the periodic flusher off, dirty data of the disk is
// written only after a request of the disk completes and the laptop
// delay (1 s) runs out behind it.
static void check_laptop_mode(void)
{
	static char page[4096] __attribute__((aligned(4096)));
	vt_expect_ret("flusher off", vt_write_file("/proc/sys/vm/dirty_writeback_centisecs", "0"), 1);
	vt_expect_ret("laptop mode on", vt_write_file("/proc/sys/vm/laptop_mode", "1"), 1);
	long fd = vt_syscall3(__NR_open, "/dev/sda", O_RDWR, 0);
	memset(page, 0x5a, sizeof(page));
	vt_expect_ret("dirty a page", vt_syscall4(__NR_pwrite64, fd, page, sizeof(page), 65536), 4096);
	struct { long s, ns; } two_s = {2, 0};
	vt_syscall2(__NR_nanosleep, &two_s, 0);
	long before = vt_meminfo_kb("Dirty");
	vt_result("page stays dirty without a request", before >= 4, "Dirty: %ld kB", before);
	long dfd = vt_syscall3(__NR_open, "/dev/sda", O_RDONLY | O_DIRECT, 0);
	vt_expect_ret("direct read", vt_syscall4(__NR_pread64, dfd, page, sizeof(page), 0), 4096);
	vt_syscall2(__NR_nanosleep, &two_s, 0);
	long after = vt_meminfo_kb("Dirty");
	vt_result("written back behind the read", after >= 0 && after < before, "Dirty: %ld kB, was %ld", after,
		  before);
	vt_syscall1(__NR_close, dfd);
	vt_syscall1(__NR_close, fd);
	vt_write_file("/proc/sys/vm/laptop_mode", "0");
	vt_write_file("/proc/sys/vm/dirty_writeback_centisecs", "500");
}

int main(void)
{
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	check_queue_files();
	check_iosched();
	check_bdi();
	check_laptop_mode();
	vt_end();
	return 0;
}
