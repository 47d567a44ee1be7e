// JFFS2 written by Vorix on a RAM flash: files created, appended,
// overwritten in the middle, extended past a hole, truncated, renamed and
// unlinked, directories and links, all read back the same after the
// volume is unmounted and scanned again; then a churn of rewrites on a
// nearly full volume that only garbage collection can make room for, and
// a volume filled until it reports ENOSPC.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>
#include "vt.h"
#include "vt_files.h"

static unsigned char pattern[300000];
// The flash, by name; "mtd:" and the name, for mounts.
static const char *flash = "jffs2-rw";
static char source[64] = "mtd:jffs2-rw";

static void fill(unsigned seed, long n)
{
	unsigned x = seed * 2654435761u;
	for (long i = 0; i < n; i++) {
		x = x * 1103515245 + 12345;
		// Half text-like, half noise, so both compressors and none are used.
		pattern[i] = (i / 4096) % 2 ? (unsigned char)(x >> 24) : (unsigned char)("abcdefgh "[(x >> 16) % 9]);
	}
}

static int write_at(const char *path, long off, const void *p, long n, int flags)
{
	int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
	if (fd < 0)
		return -errno;
	long r = pwrite(fd, p, n, off);
	close(fd);
	return r == n ? 0 : -1;
}

static int same(const char *path, const unsigned char *want, long n)
{
	static unsigned char got[300001];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long total = 0, r;
	while ((r = read(fd, got + total, sizeof(got) - total)) > 0)
		total += r;
	close(fd);
	if (total != n) {
		vt_printf("%s: %ld bytes, want %ld\n", path, total, n);
		return -1;
	}
	for (long i = 0; i < n; i++)
		if (got[i] != want[i]) {
			vt_printf("%s: differs at %ld\n", path, i);
			return -1;
		}
	return 0;
}

static unsigned char expect_a[300000], expect_hole[20000], expect_log[80000];

static void build(void)
{
	fill(1, 100000);
	memcpy(expect_a, pattern, 100000);
	vt_expect_ret("write-big", write_at("/mnt/a", 0, pattern, 100000, O_TRUNC), 0);
	fill(2, 5000);
	memcpy(expect_a + 3000, pattern, 5000);
	vt_expect_ret("overwrite-middle", write_at("/mnt/a", 3000, pattern, 5000, 0), 0);
	fill(3, 777);
	memcpy(expect_a + 100000, pattern, 777);
	vt_expect_ret("append", write_at("/mnt/a", 100000, pattern, 777, 0), 0);
	// 10 bytes at 10001: a hole up to the page, the rest zeros.
	memset(expect_hole, 0, sizeof(expect_hole));
	memcpy(expect_hole + 10001, "0123456789", 10);
	vt_expect_ret("past-hole", write_at("/mnt/hole", 10001, "0123456789", 10, 0), 0);
	vt_expect_ret("mkdir", mkdir("/mnt/d", 0755), 0);
	vt_expect_ret("mkdir-nested", mkdir("/mnt/d/e", 0700), 0);
	vt_expect_ret("small", write_at("/mnt/d/e/small", 0, "hello", 5, 0), 0);
	vt_expect_ret("symlink", symlink("d/e/small", "/mnt/sl"), 0);
	{
		// Targets are kept whole in the inode: 254 bytes at most.
		char t[256];
		memset(t, 'x', 255);
		t[255] = 0;
		vt_result("symlink-target-255", symlink(t, "/mnt/sl-long") < 0 && errno == ENAMETOOLONG, "errno %d", errno);
		t[254] = 0;
		vt_expect_ret("symlink-target-254", symlink(t, "/mnt/sl-long"), 0);
		vt_expect_ret("symlink-target-254-gone", unlink("/mnt/sl-long"), 0);
	}
	// Device numbers in two bytes, and one that needs the 32-bit encoding.
	vt_expect_ret("mknod-chr", mknod("/mnt/d/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
	vt_expect_ret("mknod-blk", mknod("/mnt/d/blk", S_IFBLK | 0640, makedev(8, 300)), 0);
	vt_expect_ret("mknod-fifo", mknod("/mnt/d/fifo", S_IFIFO | 0644, 0), 0);
	vt_expect_ret("hardlink", link("/mnt/d/e/small", "/mnt/hl"), 0);
	{
		// A new name changes its directory.
		struct utimbuf old = {1000, 1000};
		struct stat st;
		int ok = utime("/mnt/d", &old) == 0 && link("/mnt/d/e/small", "/mnt/d/hl2") == 0 &&
			 stat("/mnt/d", &st) == 0 && st.st_mtime != 1000 && st.st_ctime != 1000;
		vt_result("hardlink-dir-time", ok, "errno %d", errno);
		vt_expect_ret("hardlink-dir-time-gone", unlink("/mnt/d/hl2"), 0);
	}
	vt_expect_ret("gone-create", write_at("/mnt/gone", 0, "x", 1, 0), 0);
	vt_expect_ret("unlink", unlink("/mnt/gone"), 0);
	vt_expect_ret("rename-create", write_at("/mnt/old", 0, "renamed", 7, 0), 0);
	vt_expect_ret("rename", rename("/mnt/old", "/mnt/d/new"), 0);
	vt_expect_ret("replace-create", write_at("/mnt/victim", 0, "victim", 6, 0), 0);
	vt_expect_ret("rename-over", rename("/mnt/hl", "/mnt/victim"), 0);
	vt_expect_ret("trunc-create", write_at("/mnt/t", 0, expect_a, 9000, 0), 0);
	vt_expect_ret("truncate", truncate("/mnt/t", 100), 0);
	// Growing again must not bring the cut bytes back.
	vt_expect_ret("truncate-grow", truncate("/mnt/t", 9000), 0);
	vt_expect_ret("cut-create", write_at("/mnt/cut", 0, expect_a, 9000, 0), 0);
	vt_expect_ret("cut", truncate("/mnt/cut", 100), 0);
	vt_expect_ret("cut-write-past", write_at("/mnt/cut", 6000, "z", 1, 0), 0);
	vt_expect_ret("rmdir-busy", rmdir("/mnt/d"), -1);
	vt_expect_ret("mkdir-rm", mkdir("/mnt/empty", 0755), 0);
	vt_expect_ret("rmdir", rmdir("/mnt/empty"), 0);
	vt_expect_ret("chmod", chmod("/mnt/d/new", 0600), 0);
	// A device's new attributes keep its number, in either encoding.
	vt_expect_ret("chmod-chr", chmod("/mnt/d/chr", 0600), 0);
	vt_expect_ret("chmod-blk", chmod("/mnt/d/blk", 0604), 0);
}

// Unlinking each name as a listing returns it, as "rm -r" does: the
// listing goes on where it was (a second batch of entries) and meets every
// name once, so the directory ends empty.
static void unlink_while_listing(void)
{
	enum { files = 120 };
	char path[300];
	int made = 0;
	vt_expect_ret("many-mkdir", mkdir("/mnt/many", 0755), 0);
	for (int i = 0; i < files; i++) {
		snprintf(path, sizeof(path), "/mnt/many/f%03d", i);
		made += write_at(path, 0, "", 0, 0) == 0;
	}
	vt_result("many-create", made == files, "%d of %d made", made, files);
	int gone = 0;
	DIR *d = opendir("/mnt/many");
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		snprintf(path, sizeof(path), "/mnt/many/%s", e->d_name);
		gone += unlink(path) == 0;
	}
	if (d)
		closedir(d);
	vt_result("many-unlinked-while-listing", gone == files, "%d of %d names met", gone, files);
	vt_expect_ret("many-rmdir", rmdir("/mnt/many"), 0);
}

// The volume keeps no access times: a read leaves the one set before.
static void reads_keep_atime(const char *when)
{
	char n[64], buf[16];
	struct utimbuf t = {.actime = 1000, .modtime = 2000};
	struct stat st;
	snprintf(n, sizeof(n), "%s-noatime", when);
	int fd = -1;
	int ok = utime("/mnt/t", &t) == 0 && (fd = open("/mnt/t", O_RDONLY)) >= 0 && read(fd, buf, sizeof(buf)) > 0 &&
		 stat("/mnt/t", &st) == 0;
	if (fd >= 0)
		close(fd);
	vt_result(n, ok && st.st_atime == 1000, "atime %ld after a read", ok ? (long)st.st_atime : -1L);
}

static void check(const char *when, int extra)
{
	char n[64];
	struct stat st;
	char buf[64];
#define CHK(what, cond) (snprintf(n, sizeof(n), "%s-%s", when, what), vt_result(n, (cond), "%s", what))
	CHK("a", same("/mnt/a", expect_a, 100777) == 0);
	CHK("hole", same("/mnt/hole", expect_hole, 10011) == 0);
	CHK("small", same("/mnt/d/e/small", (const unsigned char *)"hello", 5) == 0);
	ssize_t l = readlink("/mnt/sl", buf, sizeof(buf));
	CHK("symlink", l == 9 && !memcmp(buf, "d/e/small", 9));
	CHK("chr", stat("/mnt/d/chr", &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & 0777) == 0600 &&
			   st.st_rdev == makedev(1, 3));
	snprintf(n, sizeof(n), "%s-blk", when);
	int blk = stat("/mnt/d/blk", &st) == 0;
	vt_result(n, blk && S_ISBLK(st.st_mode) && (st.st_mode & 0777) == 0604 && st.st_rdev == makedev(8, 300),
		  "mode %u, device %u:%u", blk ? (unsigned)st.st_mode : 0, blk ? major(st.st_rdev) : 0,
		  blk ? minor(st.st_rdev) : 0);
	CHK("fifo", stat("/mnt/d/fifo", &st) == 0 && S_ISFIFO(st.st_mode));
	CHK("hardlink", same("/mnt/victim", (const unsigned char *)"hello", 5) == 0 && access("/mnt/hl", F_OK) &&
				stat("/mnt/victim", &st) == 0 && st.st_nlink == 2);
	CHK("unlinked", access("/mnt/gone", F_OK) == -1 && errno == ENOENT);
	CHK("renamed", same("/mnt/d/new", (const unsigned char *)"renamed", 7) == 0 && access("/mnt/old", F_OK));
	static unsigned char expect_t[9000];
	memset(expect_t, 0, sizeof(expect_t));
	memcpy(expect_t, expect_a, 100);
	CHK("truncated", same("/mnt/t", expect_t, 9000) == 0);
	expect_t[6000] = 'z';
	CHK("cut-then-written", same("/mnt/cut", expect_t, 6001) == 0);
	CHK("rmdir", access("/mnt/empty", F_OK) == -1);
	CHK("modes", stat("/mnt/d/new", &st) == 0 && (st.st_mode & 0777) == 0600 && stat("/mnt/d/e", &st) == 0 &&
			     S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700);
	CHK("dir-links", stat("/mnt/d", &st) == 0 && st.st_nlink == 3);
	// . .. a hole d sl victim t cut, and what the later steps add.
	static const char *const want[] = {".", "..", "a", "hole", "d", "sl", "victim", "t", "cut",
					   "churn", "log", "after"};
	int nwant = 9 + extra;
	int seen[12] = {0};
	char odd[256] = "";
	DIR *d = opendir("/mnt");
	struct dirent *e;
	while (d && (e = readdir(d))) {
		int k = 0;
		while (k < nwant && strcmp(e->d_name, want[k]))
			k++;
		if (k < nwant && !seen[k]++)
			continue;
		size_t at = strlen(odd);
		if (at + strlen(e->d_name) + 3 < sizeof(odd)) {
			odd[at++] = ' ';
			odd[at++] = '+';
			strcpy(odd + at, e->d_name);
		}
	}
	if (d)
		closedir(d);
	for (int k = 0; k < nwant; k++)
		if (!seen[k])
			snprintf(odd + strlen(odd), sizeof(odd) - strlen(odd), " -%s", want[k]);
	snprintf(n, sizeof(n), "%s-listing", when);
	vt_result(n, d && !odd[0], "listing:%s", odd[0] ? odd : " no directory");
}

static void churn(void)
{
	// Rewrite one 60 KiB file many times over: several times the flash
	// size in total, so old copies must be collected.
	// A log that grows between the rewrites leaves live nodes in every
	// block, which collection has to move before it can erase one.
	int ok = 1, i;
	for (i = 0; i < 80 && ok; i++) {
		fill(100 + i, 60000);
		ok = write_at("/mnt/churn", 0, pattern, 60000, 0) == 0;
		fill(500 + i, 1000);
		memcpy(expect_log + i * 1000, pattern, 1000);
		ok = ok && write_at("/mnt/log", i * 1000, pattern, 1000, 0) == 0;
	}
	vt_result("churn-writes", ok, "write %d failed: errno %d", i, errno);
	vt_result("churn-log", same("/mnt/log", expect_log, 80000) == 0, "log file");
	fill(179, 60000);
	vt_result("churn-reads", same("/mnt/churn", pattern, 60000) == 0, "churn file");
}

static void fill_up(void)
{
	static unsigned char noise[4096];
	unsigned x = 7;
	for (int i = 0; i < 4096; i++) {
		x = x * 1103515245 + 12345;
		noise[i] = (unsigned char)(x >> 24);
	}
	int fd = open("/mnt/full", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	long total = 0, r = 0;
	while (fd >= 0 && (r = write(fd, noise, sizeof(noise))) > 0)
		total += r;
	int err = errno;
	close(fd);
	vt_result("full-enospc", fd >= 0 && r < 0 && err == ENOSPC && total > 200000, "%ld bytes, errno %d", total,
		  err);
	// Deleting makes room again.
	vt_expect_ret("full-unlink", unlink("/mnt/full"), 0);
	vt_expect_ret("full-after", write_at("/mnt/after", 0, noise, 4096, 0), 0);
}

// The pid of the collector thread of the flash named jffs2-rw, 0 if none.
static int gc_pid(void)
{
	char want[32] = "";
	char line[256];
	FILE *f = fopen("/proc/mtd", "r");
	while (f && fgets(line, sizeof(line), f)) {
		int n;
		char quoted[40];
		snprintf(quoted, sizeof(quoted), "\"%s\"", flash);
		if (strstr(line, quoted) && sscanf(line, "mtd%d:", &n) == 1)
			snprintf(want, sizeof(want), "(jffs2_gcd_mtd%d)", n);
	}
	if (f)
		fclose(f);
	DIR *d = opendir("/proc");
	struct dirent *e;
	int pid = 0;
	while (want[0] && d && (e = readdir(d))) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		char path[300];
		snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
		FILE *st = fopen(path, "r");
		if (st && fgets(line, sizeof(line), st) && strstr(line, want))
			pid = atoi(e->d_name);
		if (st)
			fclose(st);
	}
	if (d)
		closedir(d);
	return pid;
}

// Waits up to a second for the thread to come or go.
static int gc_pid_settled(int want_running)
{
	int pid = 0;
	for (int i = 0; i < 20; i++) {
		pid = gc_pid();
		if (!!pid == want_running)
			break;
		usleep(50000);
	}
	return pid;
}

// fsync puts a small write on flash itself, not only in a write buffer:
// its bytes (noise, so stored as they are) are found reading the device.
static void fsync_reaches_flash(void)
{
	char line[256];
	int n = -1;
	FILE *f = fopen("/proc/mtd", "r");
	while (f && fgets(line, sizeof(line), f)) {
		char quoted[40];
		int k;
		snprintf(quoted, sizeof(quoted), "\"%s\"", flash);
		if (strstr(line, quoted) && sscanf(line, "mtd%d:", &k) == 1)
			n = k;
	}
	if (f)
		fclose(f);
	mkdir("/dev", 0755);
	unlink("/dev/flash");
	if (!vt_result("fsync-device", n >= 0 && mknod("/dev/flash", S_IFCHR | 0600, makedev(90, 2 * n)) == 0,
		       "no node for %s", flash))
		return;
	static unsigned char want[200];
	unsigned x = 0x5eed;
	for (unsigned i = 0; i < sizeof(want); i++) {
		x = x * 1103515245 + 12345;
		want[i] = (unsigned char)(x >> 23);
	}
	int fd = open("/mnt/synced", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int ok = fd >= 0 && write(fd, want, sizeof(want)) == (ssize_t)sizeof(want) && fsync(fd) == 0;
	if (fd >= 0)
		close(fd);
	if (!vt_result("fsync-write", ok, "errno %d", errno)) {
		unlink("/mnt/synced");
		return;
	}
	static unsigned char dev[0x200000];
	fd = open("/dev/flash", O_RDONLY);
	long got = 0, r = 0;
	while (fd >= 0 && got < (long)sizeof(dev) && (r = read(fd, dev + got, sizeof(dev) - got)) > 0)
		got += r;
	if (fd >= 0)
		close(fd);
	int found = 0;
	for (long i = 0; !found && i + (long)sizeof(want) <= got; i++)
		found = dev[i] == want[0] && !memcmp(dev + i, want, sizeof(want));
	vt_result("fsync-on-flash", found, "%ld bytes of flash read, written data not among them", got);
	unlink("/mnt/synced");
}

#define MS_RDONLY 1
#define MS_REMOUNT 32

// One collector thread per writable mount: none read-only, SIGHUP only
// wakes it, SIGKILL ends it and the mount goes on without it.
static void gc_thread(void)
{
	int pid = gc_pid_settled(1);
	if (!vt_result("gc-thread", pid > 0, "no jffs2_gcd thread"))
		return;
	vt_expect_ret("gc-thread-hup", kill(pid, SIGHUP), 0);
	usleep(200000);
	vt_result("gc-thread-hup-survives", gc_pid() == pid, "thread gone after SIGHUP");
	if (vt_expect_ret("gc-remount-ro", sys_mount(source, "/mnt", "jffs2", MS_REMOUNT | MS_RDONLY, NULL), 0)) {
		vt_result("gc-thread-ro", gc_pid_settled(0) == 0, "thread on a read-only mount");
		vt_expect_ret("gc-remount-rw", sys_mount(source, "/mnt", "jffs2", MS_REMOUNT, NULL), 0);
		pid = gc_pid_settled(1);
		vt_result("gc-thread-rw", pid > 0, "no thread after remount");
	}
	if (pid > 0) {
		vt_expect_ret("gc-thread-kill", kill(pid, SIGKILL), 0);
		vt_result("gc-thread-killed", gc_pid_settled(0) == 0, "thread survives SIGKILL");
	}
	vt_expect_ret("gc-write-without-thread", write_at("/mnt/nothread", 0, "x", 1, 0), 0);
}

// The flash named on the command line, by default jffs2-rw.
int main(int argc, char **argv)
{
	if (argc > 1) {
		flash = argv[1];
		snprintf(source, sizeof(source), "mtd:%s", flash);
	}
	mkdir("/mnt", 0755);
	mkdir("/proc", 0555);
	vt_expect_ret("proc", sys_mount("proc", "/proc", "proc", 0, NULL), 0);
	if (vt_expect_ret("mount", sys_mount(source, "/mnt", "jffs2", 0, NULL), 0) != 1) {
		vt_end();
		return 0;
	}
	build();
	// The flaky flash's failing page write is placed by the workload
	// before it: that one keeps its own.
	if (strcmp(flash, "jffs2-nand-flaky"))
		unlink_while_listing();
	check("live", 0);
	fsync_reaches_flash();
	vt_expect_ret("umount", sys_umount("/mnt"), 0);
	vt_expect_ret("remount", sys_mount(source, "/mnt", "jffs2", 0, NULL), 0);
	check("rescan", 0);
	reads_keep_atime("mount");
	churn();
	vt_expect_ret("umount2", sys_umount("/mnt"), 0);
	vt_expect_ret("remount2", sys_mount(source, "/mnt", "jffs2", 0, NULL), 0);
	check("after-gc", 2);
	vt_result("churn-rescan", same("/mnt/churn", pattern, 60000) == 0, "churn file");
	vt_result("log-rescan", same("/mnt/log", expect_log, 80000) == 0, "log file");
	fill_up();
	vt_expect_ret("umount3", sys_umount("/mnt"), 0);
	vt_expect_ret("remount3", sys_mount(source, "/mnt", "jffs2", 0, NULL), 0);
	check("after-full", 3);
	gc_thread();
	reads_keep_atime("remount");
	vt_expect_ret("umount4", sys_umount("/mnt"), 0);
	vt_result("gc-thread-unmounted", gc_pid() == 0, "thread left after unmount");
	vt_end();
	return 0;
}
