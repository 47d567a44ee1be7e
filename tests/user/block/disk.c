// RAM disks as partitioned block devices: an image partitioned by sfdisk
// copied onto /dev/ram0 shows sfdisk's partitions in sysfs and diskstats
// after a re-read; sizes, read-ahead, block size, discard, partition
// editing and the refusals; data written through a partition is found
// through the whole disk after the caches are dropped; tables reaching
// past the disk's end; the flush ioctl only for the sole opener;
// exclusive opens.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "vorix/blk_abi.h"
#include "vt.h"
#include "blkstat.h"

// Drives two RAM disks through ioctls and plain I/O and checks each result against sysfs, the
// statistics counters or the bytes read back. The steps run in one sequence and lean on the state
// left by earlier ones: the copied image supplies the partitions, a descriptor on partition 5
// stays open through the busy checks and the edits, and closing it lets the later re-reads
// succeed. Raw syscalls are used where a particular negative error number is expected, libc calls
// where success or a length is enough. The second disk is used only after the first is closed, for
// flushing, read-only mode and exclusive opens.
#define EBUSY 16
#define EPERM 1
#define EINVAL 22
#define ENXIO 6
#define ENOTTY 25
#define EBADF 9

// Start and length are in bytes here, although the tests count in sectors; blkpg() converts.
struct blkpg_partition {
	long long start, length;
	int pno;
	char devname[64], volname[64];
};
struct blkpg_ioctl_arg {
	int op, flags, datalen;
	void *data;
};

// Goes round libc so that a failure comes back as the negative error number itself, which the
// checks compare with values such as -EBUSY.
static long blk(int fd, unsigned long cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, (long)arg); }

// Takes start and len in 512-byte sectors: sector 6144 is passed on as byte 3145728. Negative
// values are multiplied just the same, so the edit table can hand the kernel a start of -512000.
// In that table op 1 adds and op 2 deletes.
static long blkpg(int fd, int op, int pno, long long start, long long len)
{
	struct blkpg_partition p = {.start = start * 512, .length = len * 512, .pno = pno};
	struct blkpg_ioctl_arg a = {.op = op, .datalen = sizeof(p), .data = &p};
	return blk(fd, BLKPG, &a);
}

// Gives -1 when the file cannot be opened or is empty, so a partition without a sysfs entry reads
// as -1. The table of oversized partitions below counts on that.
static long read_num(const char *path)
{
	char buf[64] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? strtol(buf, NULL, 10) : -1;
}

// The result lives in one static buffer, so the next call overwrites it; finish with one file
// before reading another. Reading goes on until end of file because a proc file may arrive in
// several pieces, and stops at 65535 bytes to leave room for the terminator.
static char *slurp(const char *path)
{
	static char buf[1 << 16];
	int fd = open(path, O_RDONLY);
	long n = 0, r;
	if (fd < 0)
		return NULL;
	while ((r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	return buf;
}

// Since 512 * 7 is a multiple of 256, the first term alone would make every sector alike. Adding
// off / 512 shifts each sector by one: pat(0) is 1 and pat(512) is 2, so data landing a sector off
// is noticed.
static unsigned char pat(long off) { return (unsigned char)(off * 7 + off / 512 + 1); }

int main(void)
{
	static char image[1 << 16];
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	int fd0 = open("/dev/ram0", O_RDWR);
	vt_result("open /dev/ram0", fd0 >= 0, "fd %d", fd0);
	int in = open("/disk.img", O_RDONLY);
	long total = 0, r;
	// A short write ends the loop with total below 4194304, and so does an image that cannot be
	// read; the length check after it reports either.
	while ((r = read(in, image, sizeof(image))) > 0) {
		if (write(fd0, image, (size_t)r) != r)
			break;
		total += r;
	}
	close(in);
	vt_expect_ret("image copied", total, 4 << 20);
	vt_expect_ret("fsync of the disk", fsync(fd0), 0);
	vt_expect_ret("re-read of the table", blk(fd0, BLKRRPART, 0), 0);

	FILE *ex = fopen("/disk.expect", "r");
	int n, nparts = 0;
	long start, size;
	char *stats = NULL;
	// A missing listing skips the loop and leaves nparts at 0, which the count of 4 below turns
	// into a failure.
	while (ex && fscanf(ex, "%d %ld %ld", &n, &start, &size) == 3) {
		char path[96], name[32];
		snprintf(path, sizeof(path), "/sys/block/ram0/ram0p%d/start", n);
		long got_start = read_num(path);
		snprintf(path, sizeof(path), "/sys/block/ram0/ram0p%d/size", n);
		long got_size = read_num(path);
		snprintf(name, sizeof(name), "ram0p%d", n);
		vt_result(name, got_start == start && got_size == size, "start %ld size %ld, sfdisk %ld %ld", got_start,
			  got_size, start, size);
		stats = slurp("/proc/diskstats");
		// The spaces on both sides make it a whole-word match, so ram0p1 is not found inside
		// ram0p10.
		snprintf(path, sizeof(path), " %s ", name);
		vt_result("diskstats lists it", stats && strstr(stats, path), "%s missing", name);
		nparts++;
	}
	vt_result("sfdisk's listing read", nparts == 4, "%d partitions", nparts);
	char *parts = slurp("/proc/partitions");
	vt_result("RAM disks stay out of /proc/partitions", parts && !strstr(parts, "ram0"), "%s", parts);

	unsigned long long size64 = 0;
	unsigned long sectors = 0;
	int ssz = 0;
	vt_expect_ret("BLKGETSIZE64", blk(fd0, BLKGETSIZE64, &size64), 0);
	vt_result("disk is 4 MiB", size64 == 4 << 20, "%llu", size64);
	vt_expect_ret("BLKGETSIZE", blk(fd0, BLKGETSIZE, &sectors), 0);
	vt_result("8192 sectors", sectors == 8192, "%lu", sectors);
	vt_expect_ret("BLKSSZGET", blk(fd0, BLKSSZGET, &ssz), 0);
	vt_result("512-byte blocks", ssz == 512, "%d", ssz);
	struct hd_geometry geo;
	vt_expect_ret("no geometry from a RAM disk", blk(fd0, HDIO_GETGEO, &geo), -ENOTTY);
	// BLKRASET takes the number itself in place of a pointer, while BLKRAGET stores through one.
	long ra = 256, ra_got = 0;
	vt_expect_ret("BLKRASET", blk(fd0, BLKRASET, (void *)ra), 0);
	vt_expect_ret("BLKRAGET", blk(fd0, BLKRAGET, &ra_got), 0);
	vt_result("read-ahead round trip", ra_got == 256, "%ld", ra_got);
	// bsz keeps the size found at the start so that it can be put back after the round trip.
	int bsz = 0, bsz_new = 1024, bsz_got = 0;
	vt_expect_ret("BLKBSZGET", blk(fd0, BLKBSZGET, &bsz), 0);
	vt_expect_ret("BLKBSZSET", blk(fd0, BLKBSZSET, &bsz_new), 0);
	vt_expect_ret("BLKBSZGET after the set", blk(fd0, BLKBSZGET, &bsz_got), 0);
	vt_result("soft block size round trip", bsz_got == 1024, "%d", bsz_got);
	vt_expect_ret("BLKBSZSET back", blk(fd0, BLKBSZSET, &bsz), 0);

	// Discard: refused on a read-only open, then any range not in whole
	// sectors or not inside the disk, before the driver is asked.
	int rd0 = open("/dev/ram0", O_RDONLY);
	static const struct {
		const char *name;
		int writable;
		// Both in bytes. The last row starts at 4193792, inside the disk, but ends at 4194816, 512
		// bytes beyond its 4194304. The first row's range is itself valid, so only the open mode
		// can refuse it.
		unsigned long long start, len;
	} discards[] = {
		{"discard on a read-only open", 0, 0, 512},
		{"discard from byte 513", 1, 513, 512},
		{"discard of 513 bytes", 1, 0, 513},
		{"discard past the end", 1, (4 << 20) - 512, 1024},
	};
	for (unsigned i = 0; i < sizeof(discards) / sizeof(discards[0]); i++) {
		unsigned long long range[2] = {discards[i].start, discards[i].len};
		vt_expect_ret(discards[i].name, blk(discards[i].writable ? fd0 : rd0, BLKDISCARD, range),
			      discards[i].writable ? -EINVAL : -EBADF);
	}
	close(rd0);

	// Stays open until the pattern is written: the refused re-read and the refused deletion of p5
	// both need it open.
	int fd5 = open("/dev/ram0p5", O_RDWR);
	vt_result("open a logical partition", fd5 >= 0, "fd %d", fd5);
	vt_expect_ret("p5 size", blk(fd5, BLKGETSIZE64, &size64), 0);
	vt_result("p5 is 1024 sectors", size64 == 1024 * 512, "%llu", size64);
	vt_expect_ret("re-read on a partition", blk(fd5, BLKRRPART, 0), -EINVAL);
	vt_expect_ret("re-read while a partition is open", blk(fd0, BLKRRPART, 0), -EBUSY);
	// The same range is accepted through the whole disk further down, so the refusal here is due
	// to the descriptor.
	vt_expect_ret("partition edit on a partition", blkpg(fd5, 1, 3, 6144, 1024), -EINVAL);
	// size64 now holds p5's 524288 bytes. That position is still allowed, the next one is not.
	vt_expect_ret("seek to the end", vt_syscall3(__NR_lseek, fd5, (long)size64, SEEK_SET), (long)size64);
	vt_expect_ret("seek past the end", vt_syscall3(__NR_lseek, fd5, (long)size64 + 1, SEEK_SET), -EINVAL);

	// Starts and lengths in sectors. Rows run in order against the state the earlier ones left: p3
	// is added once, refused at 7200 where its range is free but its number taken, then deleted
	// twice. For p4, 2114 + 62 = 2176 is exactly p5's first sector, so touching a neighbour is no
	// overlap.
	static const struct {
		const char *name;
		int op, pno;
		long long start, len;
		long want;
	} edits[] = {
		{"add over p1", 1, 3, 100, 100, -EBUSY},
		{"add touching p6's last sector", 1, 3, 5311, 10, -EBUSY},
		{"add number 0", 1, 0, 6144, 1024, -EINVAL},
		{"add wrapping round sector 0 onto the table", 1, 3, -1000, 2000, -EINVAL},
		{"add a negative length", 1, 3, 6144, -10, -EINVAL},
		{"add p3 ending at free space", 1, 3, 6144, 1024, 0},
		{"add p3 again", 1, 3, 7200, 100, -EBUSY},
		{"delete p3", 2, 3, 0, 0, 0},
		{"delete p3 again", 2, 3, 0, 0, -ENXIO},
		{"add p4 from the stub's end to p5's start", 1, 4, 2114, 62, 0},
		{"delete p4", 2, 4, 0, 0, 0},
		{"delete p5 while open", 2, 5, 0, 0, -EBUSY},
	};
	for (unsigned i = 0; i < sizeof(edits) / sizeof(edits[0]); i++) {
		vt_expect_ret(edits[i].name, blkpg(fd0, edits[i].op, edits[i].pno, edits[i].start, edits[i].len),
			      edits[i].want);
		// Row 5 is the successful addition of p3, looked at before row 7 deletes it. A row
		// inserted above it must move this index too.
		if (i == 5)
			vt_result("p3 in sysfs", read_num("/sys/block/ram0/ram0p3/start") == 6144, "start %ld",
				  read_num("/sys/block/ram0/ram0p3/start"));
	}

	// A pattern through the partition, found through the whole disk.
	static unsigned char buf[1024 * 512], back[1024 * 512];
	for (long i = 0; i < (long)sizeof(buf); i++)
		buf[i] = pat(i);
	// Field 6 counts sectors written, field 4 write requests and field 2 sectors read.
	unsigned long w5 = stat_field("/sys/block/ram0/ram0p5/stat", 6), w0 = stat_field("/sys/block/ram0/stat", 6);
	vt_expect_ret("pattern written", pwrite(fd5, buf, sizeof(buf), 0), (long)sizeof(buf));
	vt_expect_ret("fsync of the partition", fsync(fd5), 0);
	unsigned long w5b = stat_field("/sys/block/ram0/ram0p5/stat", 6), w0b = stat_field("/sys/block/ram0/stat", 6);
	// The pattern is 524288 / 512 = 1024 sectors; other writes may add more, hence the lower
	// bound. The value ~0ul is ruled out first because adding 1024 to it wraps to 1023, which a
	// real count could pass.
	vt_result("p5's written sectors count the pattern", w5 != ~0ul && w5b >= w5 + 1024, "%lu -> %lu", w5, w5b);
	vt_result("the disk's too", w0 != ~0ul && w0b >= w0 + 1024, "%lu -> %lu", w0, w0b);
	vt_result("write requests counted", stat_field("/sys/block/ram0/ram0p5/stat", 4) > 0, "none");
	close(fd5);
	// Cached through the whole disk first: only a real drop reads it again.
	vt_expect_ret("read into the cache", pread(fd0, back, sizeof(back), 2176L * 512), (long)sizeof(back));
	int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
	vt_expect_ret("caches dropped", write(dc, "3\n", 2), 2);
	close(dc);
	// Taken after the drop: a read answered from the cache would leave the counter here and fail
	// the check.
	unsigned long r0 = stat_field("/sys/block/ram0/stat", 2);
	vt_expect_ret("read through the disk", pread(fd0, back, sizeof(back), 2176L * 512), (long)sizeof(back));
	unsigned long r0b = stat_field("/sys/block/ram0/stat", 2);
	vt_result("read sectors counted", r0 != ~0ul && r0b >= r0 + 1024, "%lu -> %lu", r0, r0b);
	vt_result("pattern back", !memcmp(buf, back, sizeof(buf)), "differs");
	vt_expect_ret("re-read with nothing open", blk(fd0, BLKRRPART, 0), 0);

	// Tables from a larger disk: a partition running past the end is cut
	// to the disk, one starting at its end is left out; p1 stays either way.
	static const struct {
		const char *table;
		long p2_start, p2_size;
	} past[] = {
		{"/past-cross.bin", 8191, 1},
		{"/past-at.bin", -1, -1},
	};
	for (unsigned i = 0; i < sizeof(past) / sizeof(past[0]); i++) {
		unsigned char mbr[512];
		int t = open(past[i].table, O_RDONLY);
		vt_expect_ret(past[i].table, read(t, mbr, sizeof(mbr)), 512);
		close(t);
		vt_expect_ret("table written", pwrite(fd0, mbr, sizeof(mbr), 0), 512);
		vt_expect_ret("fsync of the table", fsync(fd0), 0);
		vt_expect_ret("re-read of a table past the end", blk(fd0, BLKRRPART, 0), 0);
		long s1 = read_num("/sys/block/ram0/ram0p1/size");
		long s2 = read_num("/sys/block/ram0/ram0p2/start"), z2 = read_num("/sys/block/ram0/ram0p2/size");
		vt_result("p1 kept", s1 == 2048, "%s: size %ld", past[i].table, s1);
		vt_result("p2 cut or left out", s2 == past[i].p2_start && z2 == past[i].p2_size,
			  "%s: start %ld size %ld", past[i].table, s2, z2);
	}
	close(fd0);

	// Flushing a RAM disk frees its pages, only for the sole opener.
	int a = open("/dev/ram1", O_RDWR), b = open("/dev/ram1", O_RDWR);
	vt_expect_ret("write to ram1", pwrite(a, buf, 4096, 8192), 4096);
	vt_expect_ret("fsync ram1", fsync(a), 0);
	vt_expect_ret("flush with a second opener", blk(a, BLKFLSBUF, 0), -EBUSY);
	close(b);
	vt_expect_ret("flush by the sole opener", blk(a, BLKFLSBUF, 0), 0);
	// Filled with ones so that a read which leaves the buffer alone cannot pass for zeros.
	memset(back, 0xff, 4096);
	vt_expect_ret("read after flush", pread(a, back, 4096, 8192), 4096);
	int zero = 1;
	for (int i = 0; i < 4096; i++)
		zero &= back[i] == 0;
	vt_result("flushed disk reads zeros", zero, "old data");
	// A device made read-only refuses writes through a descriptor opened before.
	int ro = 1;
	vt_expect_ret("set ram1 read-only", blk(a, BLKROSET, &ro), 0);
	// The raw call shows -EPERM, where libc's pwrite would return just -1.
	vt_expect_ret("write to a read-only disk", vt_syscall4(__NR_pwrite64, a, (long)buf, 4096, 8192), -EPERM);
	ro = 0;
	vt_expect_ret("set ram1 writable", blk(a, BLKROSET, &ro), 0);
	vt_expect_ret("write once writable again", pwrite(a, buf, 4096, 8192), 4096);
	close(a);

	// An exclusive open holds the disk against other exclusive ones until
	// its own close; another opener's close leaves the claim standing.
	int holder = open("/dev/ram1", O_RDWR | O_EXCL);
	vt_result("exclusive open", holder >= 0, "%d", holder);
	int shared = open("/dev/ram1", O_RDONLY);
	// Also raw, for the error number; a refused open leaves no descriptor to close.
	vt_expect_ret("second exclusive open", vt_syscall3(__NR_open, (long)"/dev/ram1", O_RDONLY | O_EXCL, 0), -EBUSY);
	close(shared);
	vt_expect_ret("exclusive open after a shared close",
		      vt_syscall3(__NR_open, (long)"/dev/ram1", O_RDONLY | O_EXCL, 0), -EBUSY);
	close(holder);
	int again = open("/dev/ram1", O_RDONLY | O_EXCL);
	vt_result("exclusive open once the holder closed", again >= 0, "%d", again);
	close(again);
	vt_end();
	return 0;
}
