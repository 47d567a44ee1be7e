// Page-cache files under pressure: fill most of free memory with files on
// tmpfs and on the root, check every byte, delete them and find the
// memory back; tmpfs mount options; readahead and access hints; and a
// program that allocates until the OOM killer takes it while this one
// runs on; the sync calls, and data written through a shared mapping
// found by read() after msync; the dirty-limit tunables.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vt.h"

#define PAGE 4096UL
#define TMPFS_MAGIC 0x01021994UL

// Offsets of the kernel's sysinfo and statfs records.
static unsigned long free_pages(void)
{
	unsigned long si[14];
	if (vt_syscall1(__NR_sysinfo, (long)si) != 0)
		return 0;
	unsigned int unit = *(unsigned int *)((char *)si + 104);
	return si[5] * (unit ? unit : 1) / PAGE;
}

static unsigned char pat(unsigned long file, unsigned long off) { return (unsigned char)(file * 13 + off * 7 + off / 4096); }

static char buf[64 * 1024];

static int write_file(const char *path, unsigned long id, unsigned long bytes)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd < 0)
		return -1;
	for (unsigned long off = 0; off < bytes; off += sizeof(buf)) {
		unsigned long n = bytes - off < sizeof(buf) ? bytes - off : sizeof(buf);
		for (unsigned long i = 0; i < n; i++)
			buf[i] = (char)pat(id, off + i);
		if (write(fd, buf, n) != (long)n) {
			close(fd);
			return -1;
		}
	}
	return close(fd);
}

static int check_file(const char *path, unsigned long id, unsigned long bytes)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	unsigned long off = 0;
	for (;;) {
		long n = read(fd, buf, sizeof(buf));
		if (n < 0) {
			close(fd);
			return -1;
		}
		if (n == 0)
			break;
		for (long i = 0; i < n; i++)
			if ((unsigned char)buf[i] != pat(id, off + i)) {
				close(fd);
				return -2;
			}
		off += n;
	}
	close(fd);
	return off == bytes ? 0 : -3;
}

// Fills `share` percent of free memory with files of 1 MiB under dir,
// checks them, deletes them and checks the memory came back.
static void fill_and_free(const char *name, const char *dir, int share)
{
	unsigned long before = free_pages();
	unsigned long files = before * share / 100 / 256;
	char path[128];
	int ok = 1;
	for (unsigned long f = 0; f < files && ok; f++) {
		snprintf(path, sizeof(path), "%s/f%lu", dir, f);
		ok = write_file(path, f, 1 << 20) == 0;
	}
	unsigned long full = free_pages();
	for (unsigned long f = 0; f < files && ok; f++) {
		snprintf(path, sizeof(path), "%s/f%lu", dir, f);
		ok = check_file(path, f, 1 << 20) == 0;
	}
	vt_result(name, ok && full + files * 200 < before, "files %lu free before %lu full %lu", files, before, full);
	for (unsigned long f = 0; f < files; f++) {
		snprintf(path, sizeof(path), "%s/f%lu", dir, f);
		unlink(path);
	}
	unsigned long after = free_pages();
	vt_result("memory comes back", after + before / 20 >= before, "before %lu after %lu", before, after);
}

static void oom_child(void)
{
	// A small bystander the killer must pass over for the big allocator.
	int hold[2];
	pipe(hold);
	pid_t small = fork();
	if (small == 0) {
		char c;
		close(hold[1]);
		read(hold[0], &c, 1);
		_exit(7);
	}
	close(hold[0]);
	// Measured before the allocator starts: once forked it may or may not
	// have run by the time the parent looks, and the pages its exit frees
	// partly stay on the per-processor lists, so after the kill free
	// memory comes back near this mark, not above a later one.
	unsigned long before = free_pages();
	pid_t pid = fork();
	if (pid == 0) {
		// Touch memory until something gives.
		for (;;) {
			char *p = malloc(1 << 20);
			if (!p)
				continue;
			memset(p, 1, 1 << 20);
		}
	}
	int status = 0;
	pid_t w = waitpid(pid, &status, 0);
	unsigned long after = free_pages();
	vt_result("oom kills the allocator", w == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
		  "wait %d status %x", (int)w, status);
	vt_result("the victim's memory comes back", after + before / 20 >= before, "before %lu after %lu", before,
		  after);
	int small_status = 0;
	vt_result("oom spares the small process", waitpid(small, &small_status, WNOHANG) == 0, "status %x",
		  small_status);
	close(hold[1]);
	pid_t ws = waitpid(small, &small_status, 0);
	vt_result("the small process ends normally", ws == small && WIFEXITED(small_status) && WEXITSTATUS(small_status) == 7,
		  "wait %d status %x", (int)ws, small_status);

	// The kill is listed, and the snapshot of task sizes taken at it.
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	static char stats[8192];
	int fd = open("/proc/oom_stats", O_RDONLY);
	long n = fd >= 0 ? read(fd, stats, sizeof(stats) - 1) : -1;
	stats[n > 0 ? n : 0] = 0;
	char want[64];
	snprintf(want, sizeof(want), "\n %5d ", (int)pid);
	vt_result("oom_stats lists the kill",
		  !strncmp(stats, "OOM events: 1\n  pid          name             memory\n", 51) && strstr(stats, want) &&
			  strstr(stats, "Top task sizes at 1st OOM event:\n"),
		  "read %ld: %.200s", n, stats);
	if (fd >= 0)
		close(fd);
}

// Stores through a shared file mapping reach the file: read() sees them
// after msync, on tmpfs and on the root; then the sync calls and their
// argument checks.
static void mapped_writes_and_sync(const char *path)
{
	int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	vt_expect_ret("size mapped file", ftruncate(fd, 3 * PAGE), 0);
	char *m = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!vt_result("map shared", m != MAP_FAILED, "mmap %s", path))
		return;
	for (unsigned long i = 0; i < 3 * PAGE; i++)
		m[i] = (char)pat(9, i);
	vt_expect_ret("msync sync", vt_syscall3(__NR_msync, (long)m, 3 * PAGE, MS_SYNC), 0);
	vt_expect_ret("msync async", vt_syscall3(__NR_msync, (long)m, PAGE, MS_ASYNC), 0);
	lseek(fd, 0, SEEK_SET);
	long n = read(fd, buf, 3 * PAGE);
	unsigned long bad = 0;
	for (unsigned long i = 0; i < 3 * PAGE; i++)
		bad += (unsigned char)buf[i] != pat(9, i);
	vt_result("read sees mapped stores", n == (long)(3 * PAGE) && !bad, "%s: read %ld, %lu bytes differ", path, n, bad);
	munmap(m, 3 * PAGE);

	vt_expect_ret("fsync", vt_syscall1(__NR_fsync, fd), 0);
	vt_expect_ret("fdatasync", vt_syscall1(__NR_fdatasync, fd), 0);
	static const struct {
		const char *name;
		long off, len;
		unsigned flags;
		long want;
	} ranges[] = {
		{ "sync_file_range all", 0, 0, 7, 0 },
		{ "sync_file_range part", PAGE, PAGE, 2, 0 },
		{ "sync_file_range bad flags", 0, 0, 8, -22 },
		{ "sync_file_range negative offset", -1, 10, 2, -22 },
		{ "sync_file_range wraps", 0x7fffffffffffffffL, 10, 2, -22 },
	};
	for (unsigned i = 0; i < sizeof(ranges) / sizeof(ranges[0]); i++)
		vt_expect_ret(ranges[i].name,
			      vt_syscall4(__NR_sync_file_range, fd, ranges[i].off, ranges[i].len, ranges[i].flags),
			      ranges[i].want);
	close(fd);
	vt_result("data intact after sync", check_file(path, 9, 3 * PAGE) == 0, "%s", path);
}

static void sync_errors(void)
{
	int pfd[2];
	pipe(pfd);
	vt_expect_ret("fsync on a pipe", vt_syscall1(__NR_fsync, pfd[0]), -22);
	vt_expect_ret("sync_file_range on a pipe", vt_syscall4(__NR_sync_file_range, pfd[0], 0, 0, 2), -29);
	vt_expect_ret("fsync bad fd", vt_syscall1(__NR_fsync, 999), -9);
	close(pfd[0]);
	close(pfd[1]);
	vt_expect_ret("sync", vt_syscall0(__NR_sync), 0);
}

static long vm_num(const char *name)
{
	char path[64], buf[32];
	snprintf(path, sizeof(path), "/proc/sys/vm/%s", name);
	if (vt_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, 0, 10);
}

static long vm_set(const char *name, const char *text)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/vm/%s", name);
	return vt_write_file(path, text);
}

// Each pair of dirty limits has one member in force: setting one clears
// the other, and a value outside the bounds changes neither.
static void dirty_tunables(void)
{
	static const struct {
		const char *name, *text;
		long ret;	// what the write returns
		const char *check;
		long want;
	} steps[] = {
		{"dirty_background_ratio", "10", 2, "dirty_background_ratio", 10},
		{"dirty_background_bytes", "0", 1, "dirty_background_ratio", 10},
		{"dirty_background_bytes", "-4", 2, "dirty_background_ratio", 10},
		{"dirty_background_bytes", "0", 1, "dirty_background_bytes", 0},
		{"dirty_background_bytes", "1048576", 7, "dirty_background_ratio", 0},
		{"dirty_background_bytes", "0", 1, "dirty_background_bytes", 1048576},
		{"dirty_background_ratio", "101", -22, "dirty_background_bytes", 1048576},
		{"dirty_background_ratio", "10", 2, "dirty_background_bytes", 0},
		{"dirty_ratio", "3", 1, "dirty_ratio", 3},
		{"dirty_bytes", "4096", 4, "dirty_ratio", 3},
		{"dirty_bytes", "4096", 4, "dirty_bytes", 0},
		{"dirty_bytes", "8192", 4, "dirty_ratio", 0},
		{"dirty_bytes", "8192", 4, "dirty_bytes", 8192},
		{"dirty_ratio", "101", -22, "dirty_bytes", 8192},
		{"dirty_ratio", "20", 2, "dirty_bytes", 0},
		{"dirty_ratio", "20", 2, "dirty_ratio", 20},
	};
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int bad = -1;
	long got_ret = 0, got = 0;
	for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]) && bad < 0; i++) {
		got_ret = vm_set(steps[i].name, steps[i].text);
		got = vm_num(steps[i].check);
		if (got_ret != steps[i].ret || got != steps[i].want)
			bad = (int)i;
	}
	vt_result("dirty limit pairs", bad < 0, "step %d: write returned %ld, read %ld", bad, got_ret, got);
	vm_set("dirty_background_ratio", "10");
	vm_set("dirty_ratio", "20");
}

int main(void)
{
	long r = vt_syscall6(__NR_mount, (long)"none", (long)"/tmp", (long)"tmpfs", 0, (long)"size=50%,mode=1777", 0);
	vt_expect_ret("mount tmpfs", r, 0);
	unsigned long st[15];
	r = vt_syscall2(__NR_statfs, (long)"/tmp", (long)st);
	vt_result("tmpfs statfs", r == 0 && st[0] == TMPFS_MAGIC && st[1] == PAGE, "r %ld type %lx", r, st[0]);

	fill_and_free("tmpfs files round trip", "/tmp", 60);
	fill_and_free("root files round trip", "", 60);

	int fd = open("/ra", O_CREAT | O_RDWR, 0644);
	write_file("/ra", 1, 256 * 1024);
	vt_expect_ret("readahead", vt_syscall3(__NR_readahead, fd, 0, 256 * 1024), 0);
	vt_expect_ret("fadvise dontneed", vt_syscall4(__NR_fadvise64, fd, 0, 0, 4), 0);
	vt_expect_ret("fadvise bad advice", vt_syscall4(__NR_fadvise64, fd, 0, 0, 9), -22);
	vt_expect_ret("fadvise negative len", vt_syscall4(__NR_fadvise64, fd, 0, -1, 0), -22);
	vt_expect_ret("fadvise bad fd", vt_syscall4(__NR_fadvise64, 999, 0, 0, 0), -9);
	close(fd);
	fd = open("/ra", O_WRONLY);
	vt_expect_ret("readahead write-only", vt_syscall3(__NR_readahead, fd, 0, 4096), -9);
	close(fd);
	vt_result("data intact after hints", check_file("/ra", 1, 256 * 1024) == 0, "check");
	int pfd[2];
	pipe(pfd);
	vt_expect_ret("fadvise on a pipe", vt_syscall4(__NR_fadvise64, pfd[0], 0, 0, 0), -29);
	vt_expect_ret("readahead on a pipe", vt_syscall3(__NR_readahead, pfd[0], 0, 4096), -22);

	mapped_writes_and_sync("/tmp/mapped");
	mapped_writes_and_sync("/mapped");
	sync_errors();
	dirty_tunables();

	oom_child();
	vt_end();
}
