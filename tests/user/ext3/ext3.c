// ext3 volumes written by mke2fs on RAM disks, in the data mode named by
// the first argument (ordered, writeback or journal): the tree read back
// file by file; a write workload (create, write, append, rename, hard and
// symbolic links, unlink of an open file, truncate, many names, rmdir)
// that survives a remount; its files' checksums as "ext3sum SUM SIZE PATH"
// lines; a page write that runs out of space part-way; in ordered mode
// also the journal replayed at mount, option and damage handling, a fuzz
// run, the crafted volumes' table and new inodes that need no inode-table
// read. At the end the written volume goes out on the console for e2fsck
// and debugfs on the host.
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include "../ext2/extvol.h"
#include "../nbd/wire.h"
#include "vorix/nbd_abi.h"
#include "vorix/socket_abi.h"

int socketpair(int domain, int type, int protocol, int sv[2]);

#define MS_RDONLY 1
#define MS_REMOUNT 32

static const char *mode = "ordered";
static unsigned char dio[8192] __attribute__((aligned(4096)));

// Files under the tree: checksum lines for the host's comparison.
static void print_sums(const char *dir, int depth)
{
	DIR *d = opendir(dir);
	struct dirent *de;
	if (!d)
		return;
	while ((de = readdir(d))) {
		char p[512];
		struct stat st;
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
			continue;
		snprintf(p, sizeof(p), "%s/%s", dir, de->d_name);
		if (lstat(p, &st) < 0)
			continue;
		if (S_ISDIR(st.st_mode) && depth < 8) {
			print_sums(p, depth + 1);
		} else if (S_ISREG(st.st_mode)) {
			long size = -1;
			long long sum = file_sum(p, &size);
			char line[600];
			snprintf(line, sizeof(line), "ext3sum %08x %ld %s\n", (unsigned)sum, size, p + strlen("/mnt"));
			vt_printf("%s", line);
		}
	}
	closedir(d);
}

#define MIX_PAGES 40
static unsigned char mix_byte(int file, int page, int round) { return (unsigned char)(1 + file * 97 + page * 3 + round * 50); }

// Pages of mix-a and mix-b hold the bytes of their last round.
static int mix_bad_pages(void)
{
	int bad = 0;
	for (int f = 0; f < 2; f++) {
		int fd = open(f ? "/mnt/w/mix-b" : "/mnt/w/mix-a", O_RDONLY);
		for (int i = 0; i < MIX_PAGES; i++) {
			int ok = fd >= 0 && pread(fd, buf, 4096, 4096L * i) == 4096;
			for (int k = 0; ok && k < 4096; k++)
				ok = buf[k] == mix_byte(f, i, 1);
			bad += !ok;
		}
		if (fd >= 0)
			close(fd);
	}
	return bad;
}

// Every free block holds 0xAA first; a 512-byte direct write into a new
// 1 KiB block must leave the rest of that block zero, before the data (at
// 512) and after it (at 0, seen once the file is extended).
static void direct_half_blocks(void)
{
	int fill = open("/mnt/w/fill", O_CREAT | O_WRONLY, 0644);
	memset(buf, 0xaa, 65536);
	while (fill >= 0 && write(fill, buf, 65536) == 65536)
		;
	if (fill >= 0) {
		fsync(fill);
		close(fill);
	}
	unlink("/mnt/w/fill");
	sync();
	static const struct {
		const char *name;
		long at, zero_from, zero_to;
	} rows[] = {{"/mnt/w/half-late", 512, 0, 512}, {"/mnt/w/half-early", 0, 512, 1024}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = open(rows[i].name, O_CREAT | O_RDWR | O_DIRECT, 0644);
		memset(dio, 0x5c, 512);
		long w = fd >= 0 ? pwrite(fd, dio, 512, rows[i].at) : -1;
		int t = fd >= 0 ? ftruncate(fd, 1024) : -1;
		memset(dio, 0x11, 1024);
		long r = fd >= 0 ? pread(fd, dio, 1024, 0) : -1;
		int bad = 0;
		for (long b = 0; b < 1024; b++)
			bad += dio[b] != (b >= rows[i].zero_from && b < rows[i].zero_to ? 0 : 0x5c);
		vt_result("ext3-direct-half-block-zeroed", w == 512 && t == 0 && r == 1024 && !bad,
			  "%s: write %ld read %ld, %d bytes wrong (first %#x)", rows[i].name, w, r, bad, dio[rows[i].zero_from]);
		if (fd >= 0)
			close(fd);
		unlink(rows[i].name);
	}
	// A direct write past the end whose second page is not mapped fails
	// and leaves no block behind the unchanged size (e2fsck on the host
	// would find one otherwise).
	char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int fd = open("/mnt/w/direct-fault", O_CREAT | O_RDWR | O_DIRECT, 0644);
	long w = -1;
	int err = 0;
	if (two != MAP_FAILED && fd >= 0) {
		memset(two, 0x77, 4096);
		munmap(two + 4096, 4096);
		w = pwrite(fd, two, 8192, 0);
		err = errno;
	}
	struct stat st = {0};
	if (fd >= 0)
		fstat(fd, &st);
	vt_result("ext3-direct-fault-truncates", w < 0 && err == EFAULT && st.st_size == 0 && st.st_blocks == 0,
		  "write %ld errno %d size %ld blocks %ld", w, err, (long)st.st_size, (long)st.st_blocks);
	if (fd >= 0)
		close(fd);
	if (two != MAP_FAILED)
		munmap(two, 4096);

	// The file-size limit cuts a direct write as it cuts a buffered one.
	struct rlimit old, lim;
	getrlimit(RLIMIT_FSIZE, &old);
	lim = old;
	lim.rlim_cur = 4096;
	fd = open("/mnt/w/direct-limit", O_CREAT | O_RDWR | O_DIRECT, 0644);
	memset(dio, 0x3c, sizeof(dio));
	setrlimit(RLIMIT_FSIZE, &lim);
	w = fd >= 0 ? pwrite(fd, dio, 8192, 0) : -1;
	setrlimit(RLIMIT_FSIZE, &old);
	memset(&st, 0, sizeof(st));
	if (fd >= 0)
		fstat(fd, &st);
	vt_result("ext3-direct-write-cut-at-the-size-limit", w == 4096 && st.st_size == 4096, "write %ld size %ld", w,
		  (long)st.st_size);
	if (fd >= 0)
		close(fd);
	unlink("/mnt/w/direct-limit");
}

// One block written to a new file, its place on the volume (-1: failed).
static int one_block_file(const char *path)
{
	int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644), blk = 0;
	memset(buf, 0x52, 1024);
	if (fd < 0 || write(fd, buf, 1024) != 1024 || sys_ioctl(fd, FIBMAP, &blk) < 0 || blk == 0)
		blk = -1;
	if (fd >= 0)
		close(fd);
	return blk;
}

static void workload(void)
{
	vt_expect_ret("ext3-mkdir", mkdir("/mnt/w", 0755) | mkdir("/mnt/w/d", 0755) | mkdir("/mnt/w/gone", 0755), 0);
	// A file's window goes with its last writer's close: the next file of
	// this process (the same goal) takes the block after the first one's,
	// where a window left behind would push it past the window's end.
	{
		int a = one_block_file("/mnt/w/rsv-a"), b = one_block_file("/mnt/w/rsv-b");
		vt_result("ext3-window-goes-at-close", a > 0 && b == a + 1, "blocks %d and %d", a, b);
		unlink("/mnt/w/rsv-a");
		unlink("/mnt/w/rsv-b");
	}
	// Two files appended in turn keep their own runs through their
	// reservation windows, where sharing one area would cut each into
	// 64 pieces.
	{
		int fa = open("/mnt/w/alt-a", O_CREAT | O_WRONLY, 0644), fb = open("/mnt/w/alt-b", O_CREAT | O_WRONLY, 0644);
		memset(buf, 0x5a, 4096);
		for (int i = 0; i < 16; i++) {
			(void)!write(fa, buf, 4096);
			(void)!write(fb, buf, 4096);
		}
		fsync(fa);
		fsync(fb);
		unsigned ea = extents(fa), eb = extents(fb);
		vt_result("ext3-windows-keep-runs", ea >= 1 && ea <= 8 && eb >= 1 && eb <= 8, "extents %u and %u", ea, eb);
		close(fa);
		close(fb);
	}
	// Two files written page by page in turn, every page its own bytes,
	// first into new blocks and then over them: write-back that sends
	// neighbouring blocks together must still put each page at its own
	// block, where a run of one file ends and the other's begins.
	{
		int fa = open("/mnt/w/mix-a", O_CREAT | O_RDWR, 0644), fb = open("/mnt/w/mix-b", O_CREAT | O_RDWR, 0644);
		int bad = fa < 0 || fb < 0;
		for (int round = 0; round < 2; round++) {
			for (int i = 0; i < MIX_PAGES; i++) {
				memset(buf, mix_byte(0, i, round), 4096);
				bad += pwrite(fa, buf, 4096, 4096L * i) != 4096;
				memset(buf, mix_byte(1, i, round), 4096);
				bad += pwrite(fb, buf, 4096, 4096L * i) != 4096;
			}
			bad += fsync(fa) != 0 || fsync(fb) != 0;
		}
		vt_result("ext3-mix-write", bad == 0, "%d failed", bad);
		close(fa);
		close(fb);
	}
	vt_expect_ret("ext3-create", write_pattern("/mnt/w/data", O_CREAT | O_WRONLY, 200000, 1), 0);
	vt_expect_ret("ext3-append", write_pattern("/mnt/w/data", O_WRONLY | O_APPEND, 5000, 2), 0);
	vt_expect_ret("ext3-truncate-down", truncate("/mnt/w/data", 70000), 0);
	vt_expect_ret("ext3-truncate-hole",
		      write_pattern("/mnt/w/hole", O_CREAT | O_WRONLY, 10, 3) | truncate("/mnt/w/hole", 300000), 0);
	vt_expect_ret("ext3-rename", write_pattern("/mnt/w/old", O_CREAT | O_WRONLY, 3000, 4) |
					     rename("/mnt/w/old", "/mnt/w/d/new"),
		      0);
	vt_expect_ret("ext3-rename-over", write_pattern("/mnt/w/over", O_CREAT | O_WRONLY, 100, 5) |
						  rename("/mnt/w/over", "/mnt/w/d/new"),
		      0);
	vt_expect_ret("ext3-link", link("/mnt/w/data", "/mnt/w/d/data-link"), 0);
	vt_expect_ret("ext3-symlink", symlink("../data", "/mnt/w/d/sym") |
					      symlink("/a/long/target/that/does/not/fit/in/the/sixty/bytes/of/the/map",
						      "/mnt/w/longsym"),
		      0);
	// A directory moved to another parent: its ".." follows (e2fsck
	// on the host reads it).
	vt_expect_ret("ext3-rename-dir", mkdir("/mnt/w/from", 0755) | mkdir("/mnt/w/from/sub", 0755) |
						 mkdir("/mnt/w/to", 0755) | rename("/mnt/w/from/sub", "/mnt/w/to/sub"),
		      0);
	// A file cut inside a block it keeps, its data on the disk first: the
	// rest of that block must be zero there (tail_zeroed, after a remount).
	{
		int fd = open("/mnt/w/tail", O_CREAT | O_WRONLY, 0644);
		memset(buf, 0x77, 3000);
		int ok = fd >= 0 && write(fd, buf, 3000) == 3000 && fsync(fd) == 0;
		close(fd);
		vt_result("ext3-truncate-tail", ok && truncate("/mnt/w/tail", 1500) == 0, "write or truncate failed");
	}
	// A sparse file with blocks under every level of the map, cut level by
	// level: each cut frees just what lies past it (sectors counted with
	// the indirect blocks), and e2fsck finds the tree sound afterwards.
	{
		const long t = 12 + 256 + 65536;	// the first block under the triple indirect one
		const long at[] = {0, 11, 12, 20, 268, 268 + 2 * 256 + 3, t, t + 65536 + 256 + 1};
		struct {
			long size;
			long sectors;
		} cuts[] = {
			{(t + 65536 + 256 + 1) * 1024, 28}, // a whole double-indirect subtree goes
			{(t + 1) * 1024 + 500, 28},	    // nothing past the cut
			{(268 + 2 * 256 + 1) * 1024, 16},   // a child of the double one, and the triple tree
			{13 * 1024, 8},			    // the indirect block's tail, the double tree
			{12 * 1024, 4},			    // the indirect block
			{5 * 1024 + 100, 2},		    // direct blocks
		};
		int fd = open("/mnt/w/levels", O_CREAT | O_RDWR, 0644);
		int bad = fd < 0;
		for (unsigned i = 0; i < sizeof(at) / sizeof(at[0]); i++) {
			memset(buf, 0x40 + i, 1024);
			bad += pwrite(fd, buf, 1024, at[i] * 1024) != 1024;
		}
		struct stat st;
		bad += fsync(fd) != 0 || fstat(fd, &st) != 0 || st.st_blocks != 34;
		long got = st.st_blocks;
		unsigned step = 0;
		for (; !bad && step < sizeof(cuts) / sizeof(cuts[0]); step++) {
			bad += ftruncate(fd, cuts[step].size) != 0 || fstat(fd, &st) != 0 ||
			       st.st_size != cuts[step].size || st.st_blocks != cuts[step].sectors;
			got = st.st_blocks;
		}
		bad += pread(fd, buf, 1024, 0) != 1024 || buf[0] != 0x40 || buf[1023] != 0x40;
		close(fd);
		vt_result("ext3-truncate-levels", bad == 0, "step %u: %ld sectors", step, got);
	}
	vt_expect_ret("ext3-rmdir", rmdir("/mnt/w/gone"), 0);
	vt_expect_ret("ext3-rmdir-notempty", rmdir("/mnt/w/d") < 0 ? errno : 0, ENOTEMPTY);
	// The last name of an open file goes; its data stays readable.
	{
		int fd = open("/mnt/w/open-unlinked", O_CREAT | O_RDWR, 0644);
		memset(buf, 0x33, 50000);
		long n = write(fd, buf, 50000);
		int r = unlink("/mnt/w/open-unlinked");
		long got = pread(fd, buf + 60000, 50000, 0);
		vt_result("ext3-unlink-open", fd >= 0 && n == 50000 && r == 0 && got == 50000 &&
						    !memcmp(buf, buf + 60000, 50000),
			  "write %ld unlink %d read %ld", n, r, got);
		close(fd);
	}
	int bad = 0;
	for (int i = 0; i < 300; i++) {
		char p[96];
		snprintf(p, sizeof(p), "/mnt/w/d/a-name-long-enough-to-fill-several-directory-blocks-%04d", i);
		if (write_pattern(p, O_CREAT | O_WRONLY, i % 7 ? 0 : 1500, i) < 0)
			bad++;
	}
	for (int i = 0; i < 300; i += 3) {
		char p[96];
		snprintf(p, sizeof(p), "/mnt/w/d/a-name-long-enough-to-fill-several-directory-blocks-%04d", i);
		if (unlink(p) < 0)
			bad++;
	}
	vt_result("ext3-many-names", bad == 0, "%d failed", bad);
	// Direct I/O past the end of a file; refused in journal mode.
	{
		int fd = open("/mnt/w/direct", O_CREAT | O_RDWR | O_DIRECT, 0644);
		if (!strcmp(mode, "journal")) {
			vt_result("ext3-direct-refused", fd < 0 && errno == EINVAL, "fd %d errno %d", fd, errno);
			if (fd >= 0)
				close(fd);
		} else {
			for (int i = 0; i < 8192; i++)
				dio[i] = (unsigned char)(i * 5 + 1);
			long w = fd >= 0 ? pwrite(fd, dio, 8192, 4096) : -1;
			memset(dio, 0, sizeof(dio));
			long r = fd >= 0 ? pread(fd, dio, 8192, 4096) : -1;
			int same = 1;
			for (int i = 0; i < 8192 && same; i++)
				same = dio[i] == (unsigned char)(i * 5 + 1);
			struct stat st;
			fstat(fd, &st);
			vt_result("ext3-direct-write", w == 8192 && r == 8192 && same && st.st_size == 12288,
				  "write %ld read %ld size %ld", w, r, (long)st.st_size);
			close(fd);
			direct_half_blocks();
		}
	}
	struct statfs sf;
	vt_result("ext3-statfs", statfs("/mnt", &sf) == 0 && sf.f_type == 0xEF53 && sf.f_bfree > 0 && sf.f_ffree > 0,
		  "type %lx", (unsigned long)sf.f_type);
}

// The file cut to 1500 bytes, grown again to 3000 with nothing in its
// caches: the bytes past the cut read zero, from the block it kept and
// from the hole after it.
static void tail_zeroed(void)
{
	int fd = open("/mnt/w/tail", O_RDWR);
	int r = fd < 0 ? -1 : ftruncate(fd, 3000);
	long n = fd < 0 ? -1 : pread(fd, buf, 1500, 1500);
	int stale = -1;
	for (int i = 0; n == 1500 && i < 1500 && stale < 0; i++)
		if (buf[i])
			stale = i;
	vt_result("ext3-truncate-tail-zeroed", r == 0 && n == 1500 && stale < 0, "read %ld, byte %d not zero", n,
		  1500 + stale);
	if (fd >= 0)
		close(fd);
}

static void check_workload(const char *when)
{
	char name[64];
	long size = -1;
	struct stat st;
	long long sum = file_sum("/mnt/w/data", &size);
	unsigned want = pattern_sum(70000, 1, 2166136261u);
	snprintf(name, sizeof(name), "ext3-data-%s", when);
	vt_result(name, size == 70000 && sum == (long long)want, "size %ld", size);
	snprintf(name, sizeof(name), "ext3-mix-%s", when);
	int mix_bad = mix_bad_pages();
	vt_result(name, mix_bad == 0, "%d pages wrong", mix_bad);
	snprintf(name, sizeof(name), "ext3-hole-%s", when);
	sum = file_sum("/mnt/w/hole", &size);
	vt_result(name, size == 300000, "size %ld", size);
	snprintf(name, sizeof(name), "ext3-rename-%s", when);
	sum = file_sum("/mnt/w/d/new", &size);
	vt_result(name, size == 100 && sum == (long long)pattern_sum(100, 5, 2166136261u) &&
				lstat("/mnt/w/old", &st) < 0 && lstat("/mnt/w/over", &st) < 0,
		  "size %ld", size);
	snprintf(name, sizeof(name), "ext3-links-%s", when);
	char t[128] = "";
	int r1 = stat("/mnt/w/d/data-link", &st);
	int nlink = st.st_nlink;
	long l1 = readlink("/mnt/w/d/sym", t, sizeof(t));
	int r2 = stat("/mnt/w/d/sym", &st);
	long l2 = readlink("/mnt/w/longsym", t, sizeof(t));
	vt_result(name, r1 == 0 && nlink == 2 && l1 == 7 && r2 == 0 && st.st_size == 70000 && l2 == 62,
		  "stat %d nlink %d readlink %ld stat %d size %ld readlink %ld", r1, nlink, l1, r2, (long)st.st_size, l2);
	snprintf(name, sizeof(name), "ext3-unlinked-gone-%s", when);
	vt_result(name, lstat("/mnt/w/open-unlinked", &st) < 0 && lstat("/mnt/w/gone", &st) < 0, "still there");
	int n = 0;
	DIR *d = opendir("/mnt/w/d");
	struct dirent *de;
	while (d && (de = readdir(d)))
		n++;
	if (d)
		closedir(d);
	snprintf(name, sizeof(name), "ext3-names-%s", when);
	vt_result(name, n == 200 + 5, "%d entries", n);
}

// Mount, list, read and write on a damaged volume: refused or handled by
// the error policy, never a crash.
static void damaged(const char *img, const char *name, long want)
{
	copy_image(img, "/dev/ram3");
	long r = sys_mount("/dev/ram3", "/mnt", "ext3", 0, "errors=continue");
	if (r == 0) {
		int seen = walk("/mnt", 0);
		(void)write_pattern("/mnt/new", O_CREAT | O_WRONLY, 20000, 7);
		(void)mkdir("/mnt/newdir", 0755);
		(void)rename("/mnt/new", "/mnt/newdir/moved");
		(void)unlink("/mnt/hello.txt");
		(void)truncate("/mnt/big.bin", 5000);
		vt_printf("%s: mounted, %d names seen\n", name, seen);
		r = sys_umount("/mnt");
	}
	vt_result(name, want == 1 ? (r == 0 || r == -EINVAL) : r == want, "mount or umount %ld", r);
}

// A journal of the first format holds no revoke records, so the volume
// journals all data: files with indirect blocks cut and deleted there
// free their blocks without one, and the volume mounts again with the
// cut file's bytes in place.
static void first_format_journal(void)
{
	copy_image("/images/ext3-jv1.img", "/dev/ram3");
	if (vt_expect_ret("ext3-jv1-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	int r = write_pattern("/mnt/jv1-cut", O_CREAT | O_WRONLY, 300000, 9) |
		write_pattern("/mnt/jv1-gone", O_CREAT | O_WRONLY, 300000, 10);
	r |= truncate("/mnt/jv1-cut", 5000) | unlink("/mnt/jv1-gone");
	vt_expect_ret("ext3-jv1-cut", r, 0);
	vt_expect_ret("ext3-jv1-umount", sys_umount("/mnt"), 0);
	if (vt_expect_ret("ext3-jv1-mount-again", sys_mount("/dev/ram3", "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	long size = -1;
	struct stat st;
	long long sum = file_sum("/mnt/jv1-cut", &size);
	vt_result("ext3-jv1-kept", size == 5000 && sum == (long long)pattern_sum(5000, 9, 2166136261u) &&
					   lstat("/mnt/jv1-gone", &st) < 0,
		  "size %ld", size);
	vt_expect_ret("ext3-jv1-umount-again", sys_umount("/mnt"), 0);
}

// Ordered and journalled data reach the disk before the commit that makes
// their blocks part of the file: a file written and left dirty, another
// file fsynced (which commits the transaction holding the first's
// allocation), then the first file's blocks read from the device itself,
// past every cache.
static void data_before_commit(void)
{
	enum { BLOCKS = 16 };
	int fd = open("/mnt/w/ordered-probe", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	for (int i = 0; i < BLOCKS; i++) {
		memset(buf, 0x30 + i, 1024);
		(void)!write(fd, buf, 1024);
	}
	int other = open("/mnt/w/ordered-kick", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	(void)!write(other, "k", 1);
	vt_expect_ret("ext3-data-before-commit-fsync", fsync(other), 0);
	close(other);
	int dev = open("/dev/ram0", O_RDONLY | O_DIRECT);
	int bad = -1;
	for (int i = 0; dev >= 0 && i < BLOCKS; i++) {
		int blk = i;
		if (sys_ioctl(fd, FIBMAP, &blk) < 0 || blk == 0) {
			bad = i;
			break;
		}
		// Direct reads go by whole pages: the 1 KiB block within one.
		long page = (long)blk * 1024 & ~4095L;
		if (pread(dev, dio, 4096, page) != 4096) {
			bad = i;
			break;
		}
		const unsigned char *b = dio + ((long)blk * 1024 - page);
		if (b[0] != 0x30 + i || b[1023] != 0x30 + i) {
			bad = i;
			break;
		}
		bad = BLOCKS;
	}
	vt_result("ext3-data-before-commit", bad == BLOCKS, "block %d of the file not on the device after the commit", bad);
	if (dev >= 0)
		close(dev);
	close(fd);
	(void)unlink("/mnt/w/ordered-probe");
	(void)unlink("/mnt/w/ordered-kick");
}

// A file whose committed blocks still wait for write-back, cut inside its
// first page and written out to its old size again: every block of it is
// the file's own at once (mapped, not a freed one the page kept), and the
// bytes read back after a remount.
static unsigned char regrow_byte(long o) { return o < 1500 ? (unsigned char)('a' + o % 23) : 0x5c; }

static void regrow_write(void)
{
	int fd = open("/mnt/w/regrown", O_CREAT | O_RDWR | O_TRUNC, 0644);
	for (long i = 0; i < 8192; i++)
		buf[i] = (unsigned char)('a' + i % 23);
	long w = fd < 0 ? -1 : write(fd, buf, 8192);
	int synced = fd < 0 ? -1 : fsync(fd);
	int cut = fd < 0 ? -1 : ftruncate(fd, 1500);
	memset(buf, 0x5c, 8192 - 1500);
	long w2 = fd < 0 ? -1 : pwrite(fd, buf, 8192 - 1500, 1500);
	vt_result("ext3-regrow-write", w == 8192 && synced == 0 && cut == 0 && w2 == 8192 - 1500 && fsync(fd) == 0,
		  "write %ld fsync %d truncate %d write %ld", w, synced, cut, w2);
	int unmapped = -1;
	for (int i = 0; fd >= 0 && i < 8 && unmapped < 0; i++) {
		int blk = i;
		if (sys_ioctl(fd, FIBMAP, &blk) < 0 || blk == 0)
			unmapped = i;
	}
	vt_result("ext3-regrow-mapped", unmapped < 0, "block %d of the file has no block", unmapped);
	if (fd >= 0)
		close(fd);
}

static void regrow_check(void)
{
	int fd = open("/mnt/w/regrown", O_RDONLY);
	long n = fd < 0 ? -1 : pread(fd, buf, 8192, 0), bad = -1;
	for (long i = 0; n == 8192 && i < 8192 && bad < 0; i++)
		if (buf[i] != regrow_byte(i))
			bad = i;
	vt_result("ext3-regrow-read-back", n == 8192 && bad < 0, "read %ld, byte %ld is %d", n, bad,
		  bad < 0 ? -1 : buf[bad]);
	if (fd >= 0)
		close(fd);
}

// Without ordered data, a file cut to nothing and rewritten, or rewritten
// and renamed over an old one, would miss its new data on the disk after a
// crash until write-back came around: the close after the cut, and the
// rename, start its write-back at once. Its blocks read from the device,
// past every cache, show the new data soon after.
static void early_flush(const char *name, int rename_over)
{
	enum { BLOCKS = 8 };
	const char *path = "/mnt/w/rewritten", *fresh = "/mnt/w/rewritten.new";
	int ok = 1, fd, wfd;
	memset(buf, 0x41, BLOCKS * 1024);
	for (int i = 0; i <= rename_over; i++) {
		fd = open(i ? fresh : path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
		ok &= fd >= 0 && write(fd, buf, BLOCKS * 1024) == BLOCKS * 1024 && fsync(fd) == 0;
		close(fd);
	}
	// The renamed file is rewritten in place and stays open across the
	// rename: its close must not be what starts the write-back.
	wfd = rename_over ? open(fresh, O_WRONLY) : open(path, O_WRONLY | O_TRUNC);
	memset(buf, 0x52, BLOCKS * 1024);
	ok &= wfd >= 0 && write(wfd, buf, BLOCKS * 1024) == BLOCKS * 1024;
	if (rename_over)
		ok &= rename(fresh, path) == 0;
	else
		close(wfd);
	fd = open(path, O_RDONLY);
	int dev = open("/dev/ram0", O_RDONLY | O_DIRECT), bad = -1;
	// Write-back on its own would wait 30 seconds; two are ample.
	for (int tries = 0; ok && tries < 20 && bad != BLOCKS && fd >= 0 && dev >= 0; tries++) {
		if (tries)
			usleep(100000);
		for (bad = 0; bad < BLOCKS; bad++) {
			int blk = bad;
			if (sys_ioctl(fd, FIBMAP, &blk) < 0 || blk == 0)
				break;
			long page = (long)blk * 1024 & ~4095L;
			if (pread(dev, dio, 4096, page) != 4096)
				break;
			const unsigned char *b = dio + ((long)blk * 1024 - page);
			if (b[0] != 0x52 || b[1023] != 0x52)
				break;
		}
	}
	vt_result(name, ok && bad == BLOCKS, "block %d of the new data not on the device", bad);
	if (dev >= 0)
		close(dev);
	if (fd >= 0)
		close(fd);
	if (rename_over && wfd >= 0)
		close(wfd);
	(void)unlink(path);
}

// Sectors read (or written) on a disk so far, from /proc/diskstats; -1 if
// not found.
static long disk_sectors(const char *disk, int written)
{
	FILE *f = fopen("/proc/diskstats", "r");
	char line[256], name[32];
	unsigned long rd, wr;
	long got = -1;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%*u %*u %31s %*u %*u %lu %*u %*u %*u %lu", name, &rd, &wr) == 3 && !strcmp(name, disk))
			got = (long)(written ? wr : rd);
	if (f)
		fclose(f);
	return got;
}

static void write_proc(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd >= 0) {
		(void)!write(fd, text, strlen(text));
		close(fd);
	}
}

// Sectors a sync call wrote to /dev/ram3 (fsync, or fdatasync when data),
// or -1 when it failed.
static long sync_writes(int fd, int data)
{
	long before = disk_sectors("ram3", 1);
	int r = fd < 0 ? -1 : data ? fdatasync(fd) : fsync(fd);
	long after = disk_sectors("ram3", 1);
	return r || before < 0 ? -1 : after - before;
}

// Whether the volume mounted at /mnt is read-only by its super block (the
// "ro" after the source in mountinfo), -1 when it is not there.
static int mnt_sb_rdonly(void)
{
	static char info[8192];
	if (vt_read_file("/proc/self/mountinfo", info, sizeof(info)) <= 0)
		return -1;
	for (char *line = strtok(info, "\n"); line; line = strtok(NULL, "\n"))
		if (strstr(line, " /mnt ") && strstr(line, " - ext3 "))
			return strstr(line, " - ext3 /dev/ram3 ro") != NULL;
	return -1;
}

// The abort option turns a read-write volume read-only at once: the
// remount that asked for read-write with it is refused and leaves the
// volume read-only, not back as it was.
static void abort_remount(void)
{
	(void)sys_mount("proc", "/proc", "proc", 0, NULL);
	copy_image("/images/ext3.img", "/dev/ram3");
	if (vt_expect_ret("ext3-abort-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	vt_expect_ret("ext3-abort-rw-before", mnt_sb_rdonly(), 0);
	vt_expect_ret("ext3-abort-remount", sys_mount("/dev/ram3", "/mnt", "ext3", MS_REMOUNT, "abort"), -EROFS);
	vt_expect_ret("ext3-abort-stays-ro", mnt_sb_rdonly(), 1);
	vt_expect_ret("ext3-abort-umount", sys_umount("/mnt"), 0);
}

// A file grown in a transaction that has not committed (commit=600),
// its inode written back without a commit and then dropped from memory
// (in writeback mode: ordered data would hold its pages until the commit):
// the inode read back does not know which transaction changed it, so its
// fsync and fdatasync must commit the running one, which writes to the disk.
static void fsync_after_reread(void)
{
	(void)sys_mount("proc", "/proc", "proc", 0, NULL);
	copy_image("/images/ext3.img", "/dev/ram3");
	if (vt_expect_ret("ext3-reread-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, "commit=600,data=writeback"),
			  0) != 1)
		return;
	int fd = -1;
	for (int data = 0; data < 2; data++) {
		fd = open("/mnt/reread", O_CREAT | O_WRONLY | O_APPEND, 0644);
		memset(buf, 0x6b, 8192);
		long n = fd < 0 ? -1 : write(fd, buf, 8192);
		close(fd);
		// The caches give up unused entries only by the hundred: enough
		// of them for the file's to go.
		for (int i = 0; i < 300; i++) {
			char p[32];
			snprintf(p, sizeof(p), "/mnt/pad-%d-%d", data, i);
			close(open(p, O_CREAT | O_WRONLY, 0644));
		}
		// Background write-back takes the pages and the inode at once.
		write_proc("/proc/sys/vm/dirty_expire_centisecs", "1");
		write_proc("/proc/sys/vm/dirty_writeback_centisecs", "10");
		sleep(6);
		write_proc("/proc/sys/vm/dirty_writeback_centisecs", "500");
		write_proc("/proc/sys/vm/dirty_expire_centisecs", "3000");
		write_proc("/proc/sys/vm/drop_caches", "3");
		fd = open("/mnt/reread", O_WRONLY);
		long w = sync_writes(fd, data);
		vt_result(data ? "ext3-reread-fdatasync-commits" : "ext3-reread-fsync-commits", n == 8192 && w > 0,
			  "write %ld, %ld sectors written", n, w);
		if (!data)
			close(fd);
	}
	// An ownership change alone: fdatasync has nothing to wait for, fsync
	// commits it.
	long wd = fd < 0 || fchmod(fd, 0600) ? -1 : sync_writes(fd, 1);
	vt_result("ext3-chmod-fdatasync-waits-not", wd == 0, "%ld sectors written", wd);
	long ws = sync_writes(fd, 0);
	vt_result("ext3-chmod-fsync-commits", ws > 0, "%ld sectors written", ws);
	long wn = sync_writes(fd, 0);
	vt_result("ext3-fsync-nothing-left", wn == 0, "%ld sectors written", wn);
	close(fd);
	// A directory's changes are all in the journal: its fsync commits it
	// even when nothing has changed since the last commit.
	sync();
	int dfd = open("/mnt", O_RDONLY | O_DIRECTORY);
	long wdir = sync_writes(dfd, 0);
	vt_result("ext3-dir-fsync-commits", wdir > 0, "%ld sectors written", wdir);
	if (dfd >= 0)
		close(dfd);
	vt_expect_ret("ext3-reread-umount", sys_umount("/mnt"), 0);
}

// A new inode whose inode-table block holds no other inode in use needs
// nothing from the disk: creating files that fill fresh blocks reads no
// sector. A block that also holds an inode in use is read, not zeroed:
// after a remount (which empties the caches) one more file shares the
// block of the last one (the tree has 60 inodes, and 41 more leave that
// block part-used with 128- or 256-byte inodes), and every file is whole.
static void itable_new_blocks(void)
{
	enum { FILES = 41 };
	char p[64];
	(void)sys_mount("proc", "/proc", "proc", 0, NULL);
	copy_image("/images/ext3.img", "/dev/ram3");
	if (vt_expect_ret("ext3-itable-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	// The first file meets the directory and the bitmaps, which the
	// rest then find in memory.
	int fd = open("/mnt/itable-0", O_CREAT | O_WRONLY, 0644);
	(void)!write(fd, "x", 1);
	close(fd);
	long before = disk_sectors("ram3", 0);
	int bad = 0;
	for (int i = 1; i < FILES; i++) {
		snprintf(p, sizeof(p), "/mnt/itable-%d", i);
		fd = open(p, O_CREAT | O_WRONLY, 0644);
		bad += fd < 0;
		close(fd);
	}
	long after = disk_sectors("ram3", 0);
	vt_result("ext3-itable-no-read", before >= 0 && !bad && after == before, "%d creates failed, %ld sectors read",
		  bad, after - before);
	vt_expect_ret("ext3-itable-umount", sys_umount("/mnt"), 0);
	if (vt_expect_ret("ext3-itable-mount-shared", sys_mount("/dev/ram3", "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	fd = open("/mnt/itable-late", O_CREAT | O_WRONLY, 0644);
	vt_expect_ret("ext3-itable-shared-create", fd >= 0, 1);
	close(fd);
	vt_expect_ret("ext3-itable-shared-umount", sys_umount("/mnt"), 0);
	if (vt_expect_ret("ext3-itable-mount-again", sys_mount("/dev/ram3", "/mnt", "ext3", MS_RDONLY, NULL), 0) != 1)
		return;
	check_manifest("ext3-itable-tree", "/images/ext2.list", "/mnt");
	int missing = 0;
	for (int i = 0; i < FILES; i++) {
		struct stat st;
		snprintf(p, sizeof(p), "/mnt/itable-%d", i);
		missing += stat(p, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size != (i == 0);
	}
	vt_expect_ret("ext3-itable-files", missing, 0);
	vt_expect_ret("ext3-itable-umount-again", sys_umount("/mnt"), 0);
}

// Whether the first len bytes of path are all c.
static int file_is(const char *path, long len, unsigned char c)
{
	int fd = open(path, O_RDONLY);
	long n = fd >= 0 ? pread(fd, buf, len + 1, 0) : -1;
	if (fd >= 0)
		close(fd);
	int ok = n == len;
	for (long i = 0; ok && i < len; i++)
		ok = buf[i] == c;
	return ok;
}

// A page write that runs out of space part-way through its blocks: the
// blocks it took are freed again, and so is the page, whose buffers
// would otherwise still name them. Once the space is back and another
// file has those blocks, writing the page again allocates anew: after a
// remount both files hold what was written to them.
static void failed_write_mapping(const char *opts)
{
	copy_image("/images/ext3.img", "/dev/ram3");
	if (vt_expect_ret("ext3-enospc-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, opts), 0) != 1)
		return;
	int fd = open("/mnt/fill", O_CREAT | O_WRONLY, 0644);
	long size = 0, n;
	struct statfs sf;
	memset(buf, 0x11, 65536);
	while ((n = write(fd, buf, 65536)) > 0)
		size += n;
	// The blocks failed writes took and gave back are free once their
	// freeing has committed; the file gets every one of them, even those
	// behind its allocation goal that no reservation window reaches.
	for (int round = 0; round < 4 && !statfs("/mnt", &sf) && sf.f_bfree; round++) {
		sync();
		while ((n = write(fd, buf, 1024)) > 0)
			size += n;
	}
	sync();
	statfs("/mnt", &sf);
	vt_result("ext3-enospc-fill", sf.f_bfree == 0, "%ld blocks free that the file cannot have", (long)sf.f_bfree);
	// Two blocks back (and the indirect block that held only them).
	int r = ftruncate(fd, (size & ~1023L) - 2048);
	close(fd);
	sync();
	statfs("/mnt", &sf);
	vt_result("ext3-enospc-setup", r == 0 && sf.f_bfree >= 1 && sf.f_bfree < 4, "%ld bytes, truncate %d, %ld free",
		  size, r, (long)sf.f_bfree);
	memset(buf, 0xa5, 4096);
	fd = open("/mnt/a", O_CREAT | O_RDWR, 0644);
	n = write(fd, buf, 4096);
	struct stat st;
	fstat(fd, &st);
	vt_result("ext3-enospc-write", n < 0 && errno == ENOSPC && st.st_size == 0 && st.st_blocks == 0,
		  "write %ld errno %d, size %ld, %ld sectors", n, errno, (long)st.st_size, (long)st.st_blocks);
	(void)unlink("/mnt/fill");
	sync();
	int b = open("/mnt/b", O_CREAT | O_WRONLY, 0644);
	memset(buf, 0xb6, 8192);
	vt_expect_ret("ext3-enospc-other", write(b, buf, 8192), 8192);
	(void)fsync(b);
	close(b);
	memset(buf, 0xa5, 4096);
	vt_expect_ret("ext3-enospc-again", pwrite(fd, buf, 4096, 0), 4096);
	close(fd);
	vt_expect_ret("ext3-enospc-umount", sys_umount("/mnt"), 0);
	if (vt_expect_ret("ext3-enospc-mount-again", sys_mount("/dev/ram3", "/mnt", "ext3", MS_RDONLY, opts), 0) != 1)
		return;
	vt_result("ext3-enospc-data", file_is("/mnt/a", 4096, 0xa5) && file_is("/mnt/b", 8192, 0xb6),
		  "a or b does not read back");
	vt_expect_ret("ext3-enospc-umount-again", sys_umount("/mnt"), 0);
}

// Power cuts: "cut MODE" writes until QEMU is killed after a seeded round;
// "check MODE" then mounts the volume (replaying the journal) and, in
// ordered and journal mode, finds every byte of every file to be one the
// workload wrote there: byte o of file f is pc_byte(o, f), never zero.
static unsigned char pc_byte(long o, int f) { return (unsigned char)((o * 7 + f * 13) % 255 + 1); }

static int pc_append(const char *path, int f, long len)
{
	int fd = open(path, O_CREAT | O_WRONLY | O_APPEND, 0644);
	if (fd < 0)
		return -1;
	struct stat st;
	fstat(fd, &st);
	for (long i = 0; i < len; i++)
		buf[i] = pc_byte(st.st_size + i, f);
	long n = write(fd, buf, len);
	close(fd);
	return n == len ? 0 : -1;
}

static void powercut_write(const char *dev, const char *opts)
{
	char p[64], q[64];
	if (sys_mount(dev, "/mnt", "ext3", 0, opts))
		vt_result("pc-mount", 0, "mount");
	mkdir("/mnt/p", 0755);
	mkdir("/mnt/p/s", 0755);
	// Open and unlinked when the power goes: the next mount deletes it.
	int held = open("/mnt/p/held", O_CREAT | O_RDWR, 0644);
	memset(buf, 0x77, 20000);
	if (held < 0 || write(held, buf, 20000) != 20000 || unlink("/mnt/p/held") || fsync(held))
		vt_result("pc-orphan", 0, "open unlinked file");
	for (int r = 0; r < 400; r++) {
		int f = r % 6;
		snprintf(p, sizeof(p), "/mnt/p/f%d", f);
		(void)pc_append(p, f, 4096 * (1 + r % 3));
		if (r % 4 == 3) {
			struct stat st;
			snprintf(q, sizeof(q), "/mnt/p/f%d", (r / 4) % 6);
			if (stat(q, &st) == 0)
				(void)truncate(q, st.st_size / 2 + 123);
		}
		if (r % 5 == 4) {
			snprintf(q, sizeof(q), "/mnt/p/f%d", (r + 2) % 6);
			(void)unlink(q);
		}
		if (r % 3 == 2) {
			snprintf(q, sizeof(q), "/mnt/p/tmp%d", f);
			(void)rename(p, q);
			(void)rename(q, p);
		}
		snprintf(q, sizeof(q), "/mnt/p/s/small-%d", r % 50);
		(void)unlink(q);
		(void)pc_append(q, 100 + r % 50, 100 + r % 700);
		if (r % 7 == 6) {
			int fd = open(p, O_RDONLY);
			fsync(fd);
			close(fd);
		}
		vt_printf("pc-step %d\n", r);
	}
	vt_printf("pc-done\n");
}

// The pid of the first task of that name, or -1.
static int find_task(const char *name)
{
	DIR *d = opendir("/proc");
	struct dirent *de;
	int found = -1;
	while (d && found < 0 && (de = readdir(d))) {
		char p[300], text[256] = "", want[64];
		snprintf(p, sizeof(p), "/proc/%s/stat", de->d_name);
		snprintf(want, sizeof(want), "(%s)", name);
		int fd = open(p, O_RDONLY);
		if (fd < 0)
			continue;
		read(fd, text, sizeof(text) - 1);
		close(fd);
		if (strstr(text, want))
			found = atoi(de->d_name);
	}
	if (d)
		closedir(d);
	return found;
}

static long context_switches(int pid)
{
	char p[64], text[2048] = "";
	snprintf(p, sizeof(p), "/proc/%d/status", pid);
	int fd = open(p, O_RDONLY);
	if (fd < 0)
		return -1;
	read(fd, text, sizeof(text) - 1);
	close(fd);
	char *v = strstr(text, "\nvoluntary_ctxt_switches:"), *n = strstr(text, "nonvoluntary_ctxt_switches:");
	return v && n ? atol(v + 25) + atol(n + 27) : -1;
}

// Ordered data still on the committing transaction's list while a
// truncate cuts through its page: a child's fsync starts the commit and
// the parent cuts f0 inside its second page as soon as the commit first
// lets go of the processor; QEMU is killed once the commit is over. f0 must
// then hold its written bytes at the old size or be short, never zeros
// under the committed size.
static void powercut_tail(const char *dev, const char *opts)
{
	if (sys_mount(dev, "/mnt", "ext3", 0, opts))
		vt_result("pc-mount", 0, "mount");
	sys_mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/mnt/p", 0755);
	int held = open("/mnt/p/held", O_CREAT | O_RDWR, 0644);
	if (held < 0 || write(held, "x", 1) != 1 || unlink("/mnt/p/held") || fsync(held))
		vt_result("pc-orphan", 0, "open unlinked file");
	if (pc_append("/mnt/p/f1", 1, 1 << 20) || pc_append("/mnt/p/f0", 0, 3 * 4096) ||
	    pc_append("/mnt/p/f2", 2, 100))
		vt_result("pc-tail-write", 0, "append");
	// The commit's thread first gives up the processor when it starts on
	// the data, or while it writes the megabyte ahead of f0's.
	int kj = find_task("kjournald");
	long n0 = context_switches(kj);
	int pid = fork();
	if (pid == 0) {
		int fd = open("/mnt/p/f2", O_RDONLY);
		fsync(fd);
		_exit(0);
	}
	for (int i = 0; i < 100000 && context_switches(kj) == n0; i++)
		sched_yield();
	vt_result("pc-tail-commit-running", kj > 0 && n0 >= 0 && context_switches(kj) != n0, "kjournald %d", kj);
	vt_expect_ret("pc-tail-truncate", truncate("/mnt/p/f0", 4096 + 1500), 0);
	waitpid(pid, NULL, 0);
	vt_printf("pc-step 0\n");
	for (;;)
		pause();
}

// A direct write past the end of f whose second vector is a mapping of a
// network block device whose server never answers that read: the write
// has put f on the orphan list and allocated the first vector's blocks
// past the size when it stops in the fault. A commit logs both, and the
// power goes before the size moves, so the next mount must cut f back to
// its size.
#define GROW_SIZE 8192
#define GROW_HELD (512 << 10)	/* the device bytes the server keeps back */

static void powercut_extend(const char *dev, const char *opts)
{
	if (sys_mount(dev, "/mnt", "ext3", 0, opts))
		vt_result("pc-mount", 0, "mount");
	mkdir("/sys", 0755);
	sys_mount("sysfs", "/sys", "sysfs", 0, NULL);
	mkdir("/mnt/p", 0755);
	int held = open("/mnt/p/held", O_CREAT | O_RDWR, 0644);
	if (held < 0 || write(held, "x", 1) != 1 || unlink("/mnt/p/held") || fsync(held))
		vt_result("pc-orphan", 0, "open unlinked file");
	int fd = open("/mnt/p/grow", O_CREAT | O_WRONLY, 0644);
	for (long i = 0; i < GROW_SIZE; i++)
		buf[i] = pc_byte(i, 7);
	if (fd < 0 || write(fd, buf, GROW_SIZE) != GROW_SIZE || fsync(fd) || close(fd))
		vt_result("pc-extend-write", 0, "write");

	int sv[2];
	int nbd = open("/dev/nbd0", O_RDWR);
	if (nbd < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || sys_ioctl(nbd, NBD_SET_SOCK, (void *)(long)sv[0]) ||
	    sys_ioctl(nbd, NBD_SET_SIZE, (void *)(1L << 20)))
		vt_result("pc-extend-nbd", 0, "device set-up");
	if (fork() == 0)
		_exit(sys_ioctl(nbd, NBD_DO_IT, NULL) < 0);
	void *far = mmap(NULL, 4096, PROT_READ, MAP_SHARED, nbd, GROW_HELD);
	if (far == MAP_FAILED)
		vt_result("pc-extend-mmap", 0, "mmap");
	memset(dio, 0x5a, sizeof(dio));
	if (fork() == 0) {
		int d = open("/mnt/p/grow", O_WRONLY | O_DIRECT);
		struct iovec iov[2] = {{dio, sizeof(dio)}, {far, 4096}};
		lseek(d, GROW_SIZE, SEEK_SET);
		_exit(writev(d, iov, 2) < 0);
	}
	// Reads other than the held one get zeroes; the held one coming means
	// the write is past its first vector.
	int seen = 0;
	struct nbd_request rq;
	while (!seen && !full(sv[1], &rq, sizeof(rq), 0)) {
		unsigned long long from = be64(rq.from);
		unsigned len = __builtin_bswap32(rq.len);
		if (__builtin_bswap32(rq.type) != NBD_CMD_READ || len > sizeof(buf))
			break;
		seen = from <= GROW_HELD && GROW_HELD < from + len;
		struct nbd_reply rp = {__builtin_bswap32(NBD_REPLY_MAGIC), 0, {0}};
		memcpy(rp.handle, rq.handle, 8);
		memset(buf, 0, len);
		if (!seen && (full(sv[1], &rp, sizeof(rp), 1) || full(sv[1], buf, len, 1)))
			break;
	}
	vt_result("pc-extend-write-waits-in-the-fault", seen, "no read of the held bytes");
	// Any file's fsync commits the running transaction, the orphan with it.
	fd = open("/mnt/p/mark", O_CREAT | O_WRONLY, 0644);
	if (fd < 0 || write(fd, "m", 1) != 1 || fsync(fd))
		vt_result("pc-extend-commit", 0, "fsync");
	vt_printf("pc-step 0\n");
	for (;;)
		pause();
}

// A volume served over the network block device from memory; the first
// write of 4096 bytes of 0x5a (the direct write's data) is answered only
// once a byte comes on go, after a byte went out on held.
static unsigned char nbd_vol[4 << 20];

static void serve_holding(int sock, int held, int go)
{
	struct nbd_request rq;
	struct nbd_reply rp = {__builtin_bswap32(NBD_REPLY_MAGIC), 0, {0}};
	char held_handle[8];
	int holding = 0, done = 0;
	for (;;) {
		struct pollfd p[2] = {{sock, POLLIN, 0}, {go, POLLIN, 0}};
		if (poll(p, holding ? 2 : 1, -1) <= 0)
			continue;
		if (holding && (p[1].revents & POLLIN)) {
			char c;
			(void)!read(go, &c, 1);
			memcpy(rp.handle, held_handle, 8);
			if (full(sock, &rp, sizeof(rp), 1))
				_exit(1);
			holding = 0;
			continue;
		}
		if (!p[0].revents)
			continue;
		if (full(sock, &rq, sizeof(rq), 0))
			_exit(0);
		unsigned type = __builtin_bswap32(rq.type), len = __builtin_bswap32(rq.len);
		unsigned long long from = be64(rq.from);
		if (type == NBD_CMD_DISC)
			_exit(0);
		if ((type == NBD_CMD_READ || type == NBD_CMD_WRITE) && (from > sizeof(nbd_vol) || len > sizeof(nbd_vol) - from))
			_exit(1);
		if (type == NBD_CMD_WRITE) {
			if (full(sock, nbd_vol + from, len, 0))
				_exit(1);
			int ours = !done && len == 4096;
			for (unsigned i = 0; ours && i < len; i++)
				ours = nbd_vol[from + i] == 0x5a;
			if (ours) {
				memcpy(held_handle, rq.handle, 8);
				holding = done = 1;
				(void)!write(held, "h", 1);
				continue;
			}
		}
		memcpy(rp.handle, rq.handle, 8);
		if (full(sock, &rp, sizeof(rp), 1) || (type == NBD_CMD_READ && full(sock, nbd_vol + from, len, 1)))
			_exit(1);
	}
}

// A direct write past the end of a file whose data the disk holds back
// until damage found meanwhile has turned the volume read-only
// (errors=remount-ro): the data is written, but the new size can no longer
// be logged, so the write fails with the size as it was, and the volume
// still unmounts.
static void direct_write_aborted(void)
{
	int img = open("/images/ext3-bad-dirent.img", O_RDONLY);
	long got = img < 0 ? -1 : read(img, nbd_vol, sizeof(nbd_vol));
	close(img);
	int sv[2], held[2], go[2];
	int nbd = open("/dev/nbd0", O_RDWR);
	if (got != sizeof(nbd_vol) || nbd < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || pipe(held) || pipe(go)) {
		vt_result("ext3-dio-abort-setup", 0, "image %ld, device %d", got, nbd);
		return;
	}
	int server = fork();
	if (server == 0) {
		close(sv[0]);
		close(nbd);
		serve_holding(sv[1], held[1], go[0]);
		_exit(0);
	}
	close(sv[1]);
	if (sys_ioctl(nbd, NBD_SET_SOCK, (void *)(long)sv[0]) || sys_ioctl(nbd, NBD_SET_SIZE, (void *)sizeof(nbd_vol)))
		vt_result("ext3-dio-abort-nbd", 0, "device set-up");
	int doit = fork();
	if (doit == 0)
		_exit(sys_ioctl(nbd, NBD_DO_IT, NULL) < 0);
	if (vt_expect_ret("ext3-dio-abort-mount", sys_mount("/dev/nbd0", "/mnt", "ext3", 0, "errors=remount-ro"), 0) ==
	    1) {
		memset(buf, 0x21, GROW_SIZE);
		int fd = open("/mnt/dio-abort", O_CREAT | O_WRONLY, 0644);
		if (fd < 0 || write(fd, buf, GROW_SIZE) != GROW_SIZE || fsync(fd) || close(fd))
			vt_result("ext3-dio-abort-file", 0, "write");
		memset(dio, 0x5a, 4096);
		int writer = fork();
		if (writer == 0) {
			int d = open("/mnt/dio-abort", O_WRONLY | O_DIRECT);
			long n = pwrite(d, dio, 4096, GROW_SIZE);
			_exit(n == 4096 ? 100 : n >= 0 ? 101 : errno);
		}
		struct pollfd p = {held[0], POLLIN, 0};
		int seen = poll(&p, 1, 60000) == 1;
		if (seen) {
			DIR *d = opendir("/mnt/dir");
			while (d && readdir(d))
				;
			if (d)
				closedir(d);
		}
		vt_expect_ret("ext3-dio-abort-ro", mkdir("/mnt/after", 0755) < 0 ? errno : 0, EROFS);
		(void)!write(go[1], "g", 1);
		int status = -1;
		waitpid(writer, &status, 0);
		struct stat st;
		int r = stat("/mnt/dio-abort", &st);
		vt_result("ext3-dio-abort-fails",
			  seen && WIFEXITED(status) && WEXITSTATUS(status) == EROFS && r == 0 && st.st_size == GROW_SIZE,
			  "write held %d, writer status %x, size %ld", seen, status, r ? -1L : (long)st.st_size);
		vt_expect_ret("ext3-dio-abort-umount", sys_umount("/mnt"), 0);
	}
	(void)sys_ioctl(nbd, NBD_DISCONNECT, NULL);
	waitpid(doit, NULL, 0);
	waitpid(server, NULL, 0);
	(void)sys_ioctl(nbd, NBD_CLEAR_SOCK, NULL);
	close(sv[0]);
	close(nbd);
}

static int pc_check_file(const char *path, int f);

// A power cut the moment a truncate's zeros reach the disk: the volume is
// served from memory, and the server keeps a copy of it as it stands right
// after the first write of the cut block that carries the zeros. Mounted
// (replaying its journal), that copy shows the file at a size whose bytes
// are all its own: the zeros past the new size never sit below the old one.
#define CUT_FROM 16384
#define CUT_TO (8192 + 123)

static void serve_cutting(int sock, unsigned char *vol, unsigned long long at)
{
	struct nbd_request rq;
	struct nbd_reply rp = {__builtin_bswap32(NBD_REPLY_MAGIC), 0, {0}};
	int taken = 0;
	while (!full(sock, &rq, sizeof(rq), 0)) {
		unsigned type = __builtin_bswap32(rq.type), len = __builtin_bswap32(rq.len);
		unsigned long long from = be64(rq.from);
		if (type == NBD_CMD_DISC)
			_exit(0);
		if ((type == NBD_CMD_READ || type == NBD_CMD_WRITE) && (from > sizeof(nbd_vol) || len > sizeof(nbd_vol) - from))
			_exit(1);
		if (type == NBD_CMD_WRITE) {
			if (full(sock, vol + from, len, 0))
				_exit(1);
			if (at && !taken && from <= at && at + 1024 <= from + len && vol[at + CUT_TO % 1024] == 0) {
				memcpy(vol + sizeof(nbd_vol), vol, sizeof(nbd_vol));
				taken = 1;
			}
		}
		memcpy(rp.handle, rq.handle, 8);
		if (full(sock, &rp, sizeof(rp), 1) || (type == NBD_CMD_READ && full(sock, vol + from, len, 1)))
			_exit(1);
	}
	_exit(0);
}

// Serves vol (shared with the server, nbd_vol's size) on /dev/nbd0 from
// a child, copying it to the next nbd_vol's size at the zeroing write of
// the block at byte at (0: none); the server and the device's thread go
// in pid[0] and pid[1]. Returns the device, or -1.
static int nbd_serve(unsigned char *vol, unsigned long long at, int pid[2])
{
	int sv[2];
	int nbd = open("/dev/nbd0", O_RDWR);
	if (nbd < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		return -1;
	if ((pid[0] = fork()) == 0) {
		close(sv[0]);
		close(nbd);
		serve_cutting(sv[1], vol, at);
	}
	close(sv[1]);
	if (sys_ioctl(nbd, NBD_SET_SOCK, (void *)(long)sv[0]) || sys_ioctl(nbd, NBD_SET_SIZE, (void *)sizeof(nbd_vol)))
		return -1;
	if ((pid[1] = fork()) == 0)
		_exit(sys_ioctl(nbd, NBD_DO_IT, NULL) < 0);
	close(sv[0]);
	return nbd;
}

static void nbd_stop(int nbd, int pid[2])
{
	(void)sys_ioctl(nbd, NBD_DISCONNECT, NULL);
	waitpid(pid[1], NULL, 0);
	waitpid(pid[0], NULL, 0);
	(void)sys_ioctl(nbd, NBD_CLEAR_SOCK, NULL);
	close(nbd);
}

static void truncate_cut_before_commit(void)
{
	unsigned char *vol = mmap(NULL, 2 * sizeof(nbd_vol), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	int img = open("/images/ext3.img", O_RDONLY);
	long got = img < 0 || vol == MAP_FAILED ? -1 : read(img, vol, sizeof(nbd_vol));
	close(img);
	int pid[2];
	int nbd = got != sizeof(nbd_vol) ? -1 : nbd_serve(vol, 0, pid);
	if (nbd < 0 || sys_mount("/dev/nbd0", "/mnt", "ext3", 0, "data=ordered")) {
		vt_result("ext3-truncate-cut-setup", 0, "image %ld, device %d", got, nbd);
		return;
	}
	// The file committed whole; its cut block's place on the device.
	int fd = open("/mnt/cut", O_CREAT | O_WRONLY, 0644);
	for (long i = 0; i < CUT_FROM; i++)
		buf[i] = pc_byte(i, 9);
	int blk = CUT_TO / 1024;
	if (fd < 0 || write(fd, buf, CUT_FROM) != CUT_FROM || fsync(fd) || sys_ioctl(fd, FIBMAP, &blk) < 0 || !blk)
		vt_result("ext3-truncate-cut-file", 0, "write");
	close(fd);
	vt_expect_ret("ext3-truncate-cut-umount", sys_umount("/mnt"), 0);
	nbd_stop(nbd, pid);

	// The server now watches that block.
	nbd = nbd_serve(vol, (unsigned long long)blk * 1024, pid);
	if (nbd < 0 || sys_mount("/dev/nbd0", "/mnt", "ext3", 0, "data=ordered")) {
		vt_result("ext3-truncate-cut-remount", 0, "device %d", nbd);
		return;
	}
	fd = open("/mnt/cut", O_WRONLY);
	int r = truncate("/mnt/cut", CUT_TO) ? errno : 0;
	if (!r)
		r = fsync(fd) ? -errno : 0;
	close(fd);
	vt_expect_ret("ext3-truncate-cut-umount-again", sys_umount("/mnt"), 0);
	nbd_stop(nbd, pid);

	memcpy(vol, vol + sizeof(nbd_vol), sizeof(nbd_vol));
	nbd = nbd_serve(vol, 0, pid);
	// An untaken copy is all zeroes, without the super block's magic.
	int taken = vol[1024 + 56] == 0x53;
	if (r || !taken || nbd < 0 || sys_mount("/dev/nbd0", "/mnt", "ext3", 0, "data=ordered")) {
		vt_result("ext3-truncate-cut-replay", 0, "truncate %d, copy taken %d, device %d", r, taken, nbd);
		return;
	}
	struct stat st;
	r = stat("/mnt/cut", &st);
	vt_result("ext3-truncate-cut-no-zeros-below-size", r == 0 && pc_check_file("/mnt/cut", 9) == 0,
		  "size %ld", r ? -1L : (long)st.st_size);
	vt_expect_ret("ext3-truncate-cut-umount-last", sys_umount("/mnt"), 0);
	nbd_stop(nbd, pid);
	munmap(vol, 2 * sizeof(nbd_vol));
}

// After the cut: f has its size and its data, and no block past the size.
static void extend_check(const char *dev, const char *opts)
{
	if (vt_expect_ret("pc-replay-mount", sys_mount(dev, "/mnt", "ext3", 0, opts), 0) != 1)
		return;
	struct stat st;
	int r = stat("/mnt/p/grow", &st);
	vt_result("pc-extend-cut-to-its-size", r == 0 && st.st_size == GROW_SIZE && st.st_blocks == GROW_SIZE / 512,
		  "stat %d size %ld blocks %ld", r, (long)st.st_size, (long)st.st_blocks);
	vt_result("pc-extend-data", pc_check_file("/mnt/p/grow", 7) == 0, "differs");
	vt_expect_ret("pc-umount", sys_umount("/mnt"), 0);
}

static int pc_check_file(const char *path, int f)
{
	int fd = open(path, O_RDONLY);
	long n, off = 0;
	int bad = 0;
	if (fd < 0)
		return 1;
	while ((n = read(fd, buf, 65536)) > 0) {
		for (long i = 0; i < n && !bad; i++)
			if (buf[i] != pc_byte(off + i, f)) {
				vt_printf("pc: %s: byte %ld is %d, not %d\n", path, off + i, buf[i], pc_byte(off + i, f));
				bad = 1;
			}
		off += n;
	}
	close(fd);
	return bad || n < 0;
}

static void powercut_check(const char *dev, const char *opts, int exact)
{
	if (vt_expect_ret("pc-replay-mount", sys_mount(dev, "/mnt", "ext3", 0, opts), 0) != 1)
		return;
	int bad = 0, files = 0;
	char p[64];
	for (int f = 0; f < 6; f++) {
		snprintf(p, sizeof(p), "/mnt/p/f%d", f);
		if (access(p, F_OK) == 0) {
			files++;
			bad += exact ? pc_check_file(p, f) : 0;
		}
	}
	for (int i = 0; i < 50; i++) {
		snprintf(p, sizeof(p), "/mnt/p/s/small-%d", i);
		if (access(p, F_OK) == 0) {
			files++;
			bad += exact ? pc_check_file(p, 100 + i) : 0;
		}
	}
	vt_printf("pc: %d files after the cut\n", files);
	vt_result("pc-written-data-only", bad == 0 && files > 0, "%d files hold other data", bad);
	(void)walk("/mnt", 0);
	vt_expect_ret("pc-umount", sys_umount("/mnt"), 0);
}

// Loops, repeats and metadata in /big.bin's indirect blocks met by its
// removal; bitmaps on other metadata refused at mount; a live inode whose
// bit is clear met by a new file.
static const struct crafted crafted_images[] = {
	{"/images/ext3.img", "/images/ext3-crafted-ind-self.diff", "ext3-crafted-ind-self", CRAFT_RM, 0},
	{"/images/ext3.img", "/images/ext3-crafted-dind-loop.diff", "ext3-crafted-dind-loop", CRAFT_RM, 0},
	{"/images/ext3.img", "/images/ext3-crafted-ind-repeat.diff", "ext3-crafted-ind-repeat", CRAFT_RM, 0},
	{"/images/ext3.img", "/images/ext3-crafted-dind-repeat.diff", "ext3-crafted-dind-repeat", CRAFT_RM, 0},
	{"/images/ext3.img", "/images/ext3-crafted-ind-itable.diff", "ext3-crafted-ind-itable", CRAFT_RM_WRITE, 0},
	{"/images/ext3.img", "/images/ext3-crafted-dind-itable.diff", "ext3-crafted-dind-itable", CRAFT_CUT, 0},
	{"/images/ext3.img", "/images/ext3-crafted-ind-gdt.diff", "ext3-crafted-ind-gdt", CRAFT_RM_WRITE, 0},
	{"/images/ext3.img", "/images/ext3-crafted-ind-journal.diff", "ext3-crafted-ind-journal", CRAFT_RM_WRITE, 0},
	{"/images/ext3.img", "/images/ext3-crafted-ibitmap-itable.diff", "ext3-crafted-ibitmap-itable", CRAFT_WRITE, 1},
	{"/images/ext3.img", "/images/ext3-crafted-bbitmap-itable.diff", "ext3-crafted-bbitmap-itable", CRAFT_WRITE, 1},
	{"/images/ext3.img", "/images/ext3-crafted-bbitmap-gdt.diff", "ext3-crafted-bbitmap-gdt", CRAFT_WRITE, 1},
	{"/images/ext3.img", "/images/ext3-crafted-ibit-free.diff", "ext3-crafted-ibit-free", CRAFT_WRITE, 0},
};

#define FIFREEZE 0xC0045877
#define FITHAW 0xC0045878

// Whether the device's super block carries the needs-recovery mark.
static int sb_needs_recovery(const char *dev)
{
	unsigned char sb[1024];
	int fd = open(dev, O_RDONLY);
	long n = fd >= 0 ? pread(fd, sb, sizeof(sb), 1024) : -1;
	close(fd);
	return n == (long)sizeof(sb) ? (sb[96] & 0x4) != 0 : -1;
}

// Frozen through the ioctl on one of its files, the volume holds a write
// back until the thaw, which any process may make; two freezes take two
// thaws. Frozen, the volume on the device needs no recovery; thawed, it is
// marked in use again.
static void frozen_write(const char *dev)
{
	int fd = open("/mnt/frozen", O_CREAT | O_WRONLY, 0644);
	vt_expect_ret("ext3-freeze", sys_ioctl(fd, FIFREEZE, 0), 0);
	vt_expect_ret("ext3-frozen-clean", sb_needs_recovery(dev), 0);
	vt_expect_ret("ext3-freeze-twice", sys_ioctl(fd, FIFREEZE, 0), 0);
	vt_expect_ret("ext3-thaw-one-of-two", sys_ioctl(fd, FITHAW, 0), 0);
	int pid = fork();
	if (pid == 0)
		_exit(write(fd, "x", 1) == 1 ? 0 : 1);
	usleep(200000);
	int st = -1;
	vt_expect_ret("ext3-frozen-write-waits", waitpid(pid, &st, WNOHANG), 0);
	// The thaw may come from another process than the freeze.
	int thawer = fork();
	if (thawer == 0)
		_exit(sys_ioctl(fd, FITHAW, 0) == 0 ? 0 : 1);
	int tst = -1;
	vt_result("ext3-thaw-from-another-process",
		  waitpid(thawer, &tst, 0) == thawer && WIFEXITED(tst) && WEXITSTATUS(tst) == 0, "%x", tst);
	vt_result("ext3-thawed-write", waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0, "%x", st);
	vt_expect_ret("ext3-thaw-unfrozen", sys_ioctl(fd, FITHAW, 0), 0);
	vt_expect_ret("ext3-thawed-in-use", sb_needs_recovery(dev), 1);
	close(fd);
}

int main(int argc, char **argv)
{
	char opts[64];
	mkdir("/mnt", 0755);
	// "jdev": the journal is on /dev/sdb (8:16); the writing mount names
	// it, the checking mount finds it through the number that one stored.
	int jdev = argc > 3 && !strcmp(argv[3], "jdev");
	if (argc > 2 && !strcmp(argv[1], "cut") && !strcmp(argv[2], "tail")) {
		powercut_tail("/dev/sda", "data=ordered,commit=300");
		return 0;
	}
	if (argc > 2 && !strcmp(argv[1], "check") && !strcmp(argv[2], "tail")) {
		powercut_check("/dev/sda", "data=ordered", 1);
		vt_end();
	}
	if (argc > 2 && !strcmp(argv[1], "cut") && !strcmp(argv[2], "extend")) {
		powercut_extend("/dev/sda", "data=ordered,commit=300");
		return 0;
	}
	if (argc > 2 && !strcmp(argv[1], "check") && !strcmp(argv[2], "extend")) {
		extend_check("/dev/sda", "data=ordered");
		vt_end();
	}
	if (argc > 2 && !strcmp(argv[1], "cut")) {
		snprintf(opts, sizeof(opts), "data=%s,commit=1%s", argv[2], jdev ? ",journal_dev=2064" : "");
		powercut_write("/dev/sda", opts);
		return 0;
	}
	if (argc > 2 && !strcmp(argv[1], "check")) {
		snprintf(opts, sizeof(opts), "data=%s", argv[2]);
		powercut_check("/dev/sda", opts, strcmp(argv[2], "writeback") != 0);
		vt_end();
	}
	// "jdev-bad": /dev/sdb is the journal device of another volume: the
	// mount is refused and lets go of it, so a mount of /dev/sdb itself
	// meets the journal-device refusal, not a busy device.
	if (argc > 1 && !strcmp(argv[1], "jdev-bad")) {
		vt_expect_ret("jdev-uuid-mismatch", sys_mount("/dev/sda", "/mnt", "ext3", 0, "journal_dev=2064"), -EINVAL);
		vt_expect_ret("jdev-mount-journal", sys_mount("/dev/sdb", "/mnt", "ext3", MS_RDONLY, NULL), -EINVAL);
		vt_end();
	}
	// "barrier N": a file written and fsynced once, then fsynced eight
	// times with nothing left to commit, then eight times after a write
	// each (a commit, with its commit block, each); the host counts the
	// disk's cache flushes under barrier=0 and barrier=1.
	if (argc > 2 && !strcmp(argv[1], "barrier")) {
		snprintf(opts, sizeof(opts), "data=ordered,barrier=%s", argv[2]);
		if (vt_expect_ret("barrier-mount", sys_mount("/dev/sda", "/mnt", "ext3", 0, opts), 0) == 1) {
			int fd = open("/mnt/flushed", O_CREAT | O_RDWR | O_TRUNC, 0644), bad = 0;
			memset(buf, 0x5a, 65536);
			vt_expect_ret("barrier-write", fd < 0 ? -1 : write(fd, buf, 65536), 65536);
			vt_expect_ret("barrier-fsync", fsync(fd), 0);
			for (int i = 0; i < 8; i++)
				bad += fsync(fd) != 0;
			vt_expect_ret("barrier-fsync-again", bad, 0);
			bad = 0;
			for (int i = 0; i < 8; i++)
				bad += pwrite(fd, buf, 512, 4096L * i) != 512 || fsync(fd) != 0;
			vt_expect_ret("barrier-fsync-commits", bad, 0);
			close(fd);
			vt_expect_ret("barrier-umount", sys_umount("/mnt"), 0);
		}
		vt_end();
	}
	if (argc > 1)
		mode = argv[1];
	// "nobh": writeback mode with pages written without buffer heads.
	if (!strcmp(mode, "nobh"))
		snprintf(opts, sizeof(opts), "data=writeback,nobh");
	else
		snprintf(opts, sizeof(opts), "data=%s", mode);
	int ordered = !strcmp(mode, "ordered");

	if (ordered) {
		// Read-only over the tree mke2fs was given.
		vt_expect_ret("ext3-copy-ro", copy_image("/images/ext3.img", "/dev/ram1"), 0);
		vt_expect_ret("ext3-mount-ro", sys_mount("/dev/ram1", "/mnt", "ext3", MS_RDONLY, NULL), 0);
		check_manifest("ext3-read-tree", "/images/ext2.list", "/mnt");
		vt_expect_ret("ext3-ro-write", mkdir("/mnt/x", 0755) < 0 ? errno : 0, EROFS);
		vt_expect_ret("ext3-umount-ro", sys_umount("/mnt"), 0);
		// nobh outside writeback mode is dropped with a warning.
		vt_expect_ret("ext3-nobh-ordered", sys_mount("/dev/ram1", "/mnt", "ext3", MS_RDONLY, "nobh"), 0);
		vt_expect_ret("ext3-nobh-ordered-umount", sys_umount("/mnt"), 0);
		// A journal holding a committed transaction: replayed at mount.
		copy_image("/images/replay.img", "/dev/ram2");
		if (vt_expect_ret("ext3-replay-mount", sys_mount("/dev/ram2", "/mnt", "ext3", 0, NULL), 0) == 1) {
			char got[16] = "";
			int fd = open("/mnt/hello.txt", O_RDONLY);
			long n = fd >= 0 ? read(fd, got, sizeof(got) - 1) : -errno;
			close(fd);
			vt_result("ext3-replay-read", n == 12 && !memcmp(got, "REPLAYED, ex", 12), "%ld '%s'", n, got);
			frozen_write("/dev/ram2");
			// Read-only again, the volume on the device needs no
			// recovery; read-write, it is marked in use.
			vt_expect_ret("ext3-remount-ro-clean", sys_mount("/dev/ram2", "/mnt", "ext3", MS_REMOUNT | MS_RDONLY,
									NULL) ?: sb_needs_recovery("/dev/ram2"), 0);
			vt_expect_ret("ext3-remount-rw-in-use",
				      sys_mount("/dev/ram2", "/mnt", "ext3", MS_REMOUNT, NULL) ?: sb_needs_recovery("/dev/ram2"), 1);
			vt_expect_ret("ext3-replay-umount", sys_umount("/mnt"), 0);
		}
		vt_expect_ret("ext3-bad-option", sys_mount("/dev/ram1", "/mnt", "ext3", 0, "foo"), -EINVAL);
		vt_expect_ret("ext3-no-journal", sys_mount("/dev/ram1", "/mnt", "ext3", 0, "noload"), -EINVAL);
		copy_image("/images/ext2.img", "/dev/ram4");
		vt_expect_ret("ext3-ext2-refused", sys_mount("/dev/ram4", "/mnt", "ext3", MS_RDONLY, NULL), -EINVAL);
		damaged("/images/ext3-bad-gd.img", "ext3-bad-group-desc", -EINVAL);
		damaged("/images/ext3-bad-isize.img", "ext3-bad-inode-size", -EINVAL);
		damaged("/images/ext3-bad-magic.img", "ext3-bad-magic", -EINVAL);
		damaged("/images/ext3-bad-dirent.img", "ext3-bad-dirent", 0);
		damaged("/images/ext3-bad-size.img", "ext3-bad-file-size", 0);
		damaged("/images/ext3-bad-bbitmap.img", "ext3-bad-block-bitmap", 0);
		// A revision this code does not know mounts read-only, and a
		// read-write remount keeps it so.
		copy_image("/images/ext3-rev2.img", "/dev/ram3");
		if (vt_expect_ret("ext3-rev2-mounts", sys_mount("/dev/ram3", "/mnt", "ext3", 0, NULL), 0) == 1) {
			vt_expect_ret("ext3-rev2-read-only", mkdir("/mnt/x", 0755) < 0 ? errno : 0, EROFS);
			vt_expect_ret("ext3-rev2-remount-rw", sys_mount("/dev/ram3", "/mnt", "ext3", MS_REMOUNT, NULL), 0);
			vt_expect_ret("ext3-rev2-remount-stays-read-only", mkdir("/mnt/x", 0755) < 0 ? errno : 0, EROFS);
			vt_expect_ret("ext3-rev2-umount", sys_umount("/mnt"), 0);
		}
		// A record too short for its name: the look-up that meets it finds
		// nothing, the directory read stops at it; both report it.
		copy_image("/images/ext3-short-dirent.img", "/dev/ram3");
		if (vt_expect_ret("ext3-short-dirent-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, "errors=continue"),
				  0) == 1) {
			struct stat st;
			vt_expect_ret("ext3-short-dirent-lookup", stat("/mnt/dir/name-longer", &st) < 0 ? errno : 0, ENOENT);
			DIR *d = opendir("/mnt/dir");
			int named = 0;
			struct dirent *de;
			while (d && (de = readdir(d)))
				named += !strcmp(de->d_name, "name-longer");
			if (d)
				closedir(d);
			vt_expect_ret("ext3-short-dirent-readdir", named, 0);
			vt_expect_ret("ext3-short-dirent-umount", sys_umount("/mnt"), 0);
		}
		// errors=remount-ro: the first damage found turns the volume
		// read-only, and changes are refused from then on.
		copy_image("/images/ext3-bad-dirent.img", "/dev/ram3");
		if (vt_expect_ret("ext3-remount-ro-mount", sys_mount("/dev/ram3", "/mnt", "ext3", 0, "errors=remount-ro"),
				  0) == 1) {
			DIR *d = opendir("/mnt/dir");
			while (d && readdir(d))
				;
			if (d)
				closedir(d);
			vt_expect_ret("ext3-remount-ro-refuses", mkdir("/mnt/after", 0755) < 0 ? errno : 0, EROFS);
			vt_expect_ret("ext3-remount-ro-umount", sys_umount("/mnt"), 0);
		}
		for (int n = 0; n < 8; n++) {
			char img[64], name[32];
			snprintf(img, sizeof(img), "/images/ext3-fuzz-%d.img", n);
			snprintf(name, sizeof(name), "ext3-fuzz-%d", n);
			damaged(img, name, 1);
		}
		first_format_journal();
		direct_write_aborted();
		for (unsigned i = 0; i < sizeof(crafted_images) / sizeof(crafted_images[0]); i++)
			crafted_case(&crafted_images[i], "ext3", "/dev/ram3");
	}

	if (ordered) {
		truncate_cut_before_commit();
		itable_new_blocks();
		fsync_after_reread();
		abort_remount();
	}
	failed_write_mapping(opts);

	vt_expect_ret("ext3-copy", copy_image("/images/ext3.img", "/dev/ram0"), 0);
	vt_expect_ret("ext3-mount", sys_mount("/dev/ram0", "/mnt", "ext3", 0, opts), 0);
	workload();
	if (strcmp(mode, "writeback") && strcmp(mode, "nobh"))
		data_before_commit();
	else {
		early_flush("ext3-flush-on-close", 0);
		early_flush("ext3-flush-on-rename", 1);
	}
	regrow_write();
	check_workload("before");
	vt_expect_ret("ext3-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("ext3-mount-again", sys_mount("/dev/ram0", "/mnt", "ext3", 0, opts), 0);
	check_workload("after");
	regrow_check();
	tail_zeroed();
	print_sums("/mnt/w", 0);
	vt_expect_ret("ext3-umount-again", sys_umount("/mnt"), 0);
	dump_image("/dev/ram0");
	vt_end();
}
