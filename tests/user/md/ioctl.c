// The md control ioctls refusing what they must: an array that has no
// members answers no queries, unknown superblock formats and devices
// without a superblock are refused, device numbers that do not fit are
// refused, and a process without the administration capability gets none
// of the commands. The disk (/dev/sda) is blank. A multipath array
// (level -4) assembled from the 0.90 superblocks of three RAM disks numbers
// its paths in the order they were added, each in sync, though no
// personality can run it; the state printout dumps each path's superblock.
// A write waiting on a RAID1 when its opener stops it fails, after the stop.
// A RAID1 carries a partition table of its own and reports its array and
// member records; a running array takes one change at a time and keeps
// members that hold a slot. A buffer flush on a read-only RAID1 is the
// block layer's to do: it is not refused, and it does not make an
// auto-read-only array writable; an md command does. An array given only
// a superblock format stays until it is stopped. A bitmap file is held
// from other writers until the array is stopped.
#include "vorix/blk_abi.h"
#include "vorix/fcntl.h"
#include "vorix/raid/md_u.h"
// The header is written for C++.
#include <assert.h>
#include <string.h>
typedef struct mdp_disk mdp_disk;
typedef struct mdp_super mdp_super;
typedef struct mdp_superblock_1 mdp_superblock_1;
typedef struct bitmap_super bitmap_super;
#include "vorix/raid/md_p.h"
#include "vt.h"

#define ENODEV 19
#define EINVAL 22
#define EACCES 13
#define EOVERFLOW 75
#define EIO 5
#define EBUSY 16
#define EROFS 30
#define EFAULT 14
#define ENXIO 6
#define ENOENT 2
#define EBADF 9
#define EEXIST 17
#define ETXTBSY 26

static long md_ioctl(int fd, unsigned cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, (long)arg); }

#define PATHS 3

// Path `number` of a three-path array on /dev/ram<number>: a clean 0.90
// superblock whose descriptors give each path its own slot.
static int write_path_sb(int number)
{
	static union {
		mdp_super sb;
		u32 w[MD_SB_WORDS];
	} u;
	char dev[] = "/dev/ram0";
	dev[8] = (char)('0' + number);
	int fd = (int)vt_syscall3(__NR_open, (long)dev, O_RDWR, 0);
	if (fd < 0)
		return fd;
	long size = vt_syscall3(__NR_lseek, fd, 0, 2);
	long at = (size & ~(long)(MD_RESERVED_SECTORS * 512 - 1)) - MD_RESERVED_SECTORS * 512;
	__builtin_memset(&u, 0, sizeof(u));
	u.sb.md_magic = MD_SB_MAGIC;
	u.sb.minor_version = 90;
	u.sb.set_uuid0 = 0x4d504154;
	u.sb.set_uuid1 = u.sb.set_uuid2 = u.sb.set_uuid3 = 0x11223344;
	u.sb.ctime = u.sb.utime = 1;
	u.sb.level = (u32)-4;
	u.sb.size = (u32)(at / 1024);
	u.sb.nr_disks = u.sb.raid_disks = u.sb.active_disks = u.sb.working_disks = PATHS;
	u.sb.md_minor = 2;
	u.sb.state = 1 << MD_SB_CLEAN;
	u.sb.events_lo = 4;
	for (int i = 0; i < PATHS; i++) {
		u.sb.disks[i].number = u.sb.disks[i].raid_disk = (u32)i;
		u.sb.disks[i].major = 1;
		u.sb.disks[i].minor = (u32)i;
		u.sb.disks[i].state = (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);
	}
	u.sb.this_disk = u.sb.disks[number];
	unsigned long long sum = 0;
	for (int i = 0; i < MD_SB_WORDS; i++)
		sum += u.w[i];
	u.sb.sb_csum = (u32)((sum & 0xffffffffU) + (sum >> 32));
	long n = at < 0 ? -EINVAL : vt_syscall4(__NR_pwrite64, fd, (long)&u, sizeof(u), at);
	vt_syscall1(__NR_fsync, fd);
	vt_syscall1(__NR_close, fd);
	return n == (long)sizeof(u) ? 0 : -EIO;
}

static void multipath_assembly(void)
{
	static const int order[PATHS] = {2, 0, 1};
	for (int i = 0; i < PATHS; i++)
		vt_expect_ret("path superblock written", write_path_sb(i), 0);
	int fd = (int)vt_syscall3(__NR_open, (long)"/dev/md2", O_RDWR, 0);
	if (!vt_result("open md2", fd >= 0, "open: %d", fd))
		return;
	mdu_array_info_t a = {0};
	a.minor_version = 90;
	vt_expect_ret("format 0.90 taken", md_ioctl(fd, SET_ARRAY_INFO, &a), 0);
	for (int i = 0; i < PATHS; i++) {
		mdu_disk_info_t d = {0};
		d.major = 1;
		d.minor = order[i];
		vt_expect_ret("path added", md_ioctl(fd, ADD_NEW_DISK, &d), 0);
	}
	vt_expect_ret("no multipath personality", md_ioctl(fd, RUN_ARRAY, 0), -EINVAL);
	// The printout now dumps each path's superblock (matched on the console).
	vt_expect_ret("state printout with paths", md_ioctl(fd, PRINT_RAID_DEBUG, 0), 0);
	for (int i = 0; i < PATHS; i++) {
		mdu_disk_info_t d = {0};
		d.number = i;
		long r = md_ioctl(fd, GET_DISK_INFO, &d);
		vt_result("path numbered in added order",
			  !r && d.major == 1 && d.minor == order[i] && d.raid_disk == i &&
				  d.state == ((1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC)),
			  "number %d: ret %ld, %d:%d slot %d state %#x", i, r, d.major, d.minor, d.raid_disk, d.state);
	}
	vt_expect_ret("multipath stopped", md_ioctl(fd, STOP_ARRAY, 0), 0);
	vt_syscall1(__NR_close, fd);
}

static void nap_ms(long ms)
{
	struct {
		long sec, nsec;
	} ts = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
}

// Waits up to ms for the attribute to read word: whether it did.
static int attr_becomes(const char *path, const char *word, long ms, char *got, unsigned long size)
{
	unsigned long n = strlen(word);
	for (long t = 0;; t += 10) {
		long len = vt_read_file(path, got, size);
		if (len >= (long)n && !memcmp(got, word, n) && (got[n] == '\n' || !got[n]))
			return 1;
		if (t >= ms)
			return 0;
		nap_ms(10);
	}
}

#define MD3 "/sys/block/md3/md/"

// A RAID1 on two RAM disks with external metadata, which user space marks
// dirty: a write to the clean array waits for that. Its own opener stops
// the array meanwhile (another open is refused first): the stop must not
// free the mirrors under the waiting write, which fails once the array is
// gone instead of waiting on for good.
static void stop_with_write_waiting(void)
{
	static const struct {
		const char *attr, *value;
	} steps[] = {
		{"metadata_version", "external:vt"},
		{"level", "raid1"},
		{"raid_disks", "2"},
		{"new_dev", "1:0"},
		{"new_dev", "1:1"},
		{"dev-ram0/offset", "0"},
		{"dev-ram0/size", "1024"},
		{"dev-ram0/slot", "0"},
		{"dev-ram1/offset", "0"},
		{"dev-ram1/size", "1024"},
		{"dev-ram1/slot", "1"},
		{"component_size", "1024"},
		{"resync_start", "18446744073709551615"},
		{"array_state", "active"},
	};
	static char data[4096] __attribute__((aligned(4096)));
	char path[96], got[64];
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	int fd = (int)vt_syscall3(__NR_open, (long)"/dev/md3", O_RDWR | O_DIRECT, 0);
	if (!vt_result("open md3", fd >= 0, "open: %d", fd))
		return;
	for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		strcpy(path, MD3);
		strcat(path, steps[i].attr);
		long n = vt_write_file(path, steps[i].value);
		if (!vt_result("external array step", n == (long)strlen(steps[i].value), "%s=%s: %ld", steps[i].attr,
			       steps[i].value, n))
			return;
	}
	vt_result("external array clean", attr_becomes(MD3 "array_state", "clean", 2000, got, sizeof(got)), "%s", got);
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		long n = vt_syscall4(__NR_pwrite64, fd, (long)data, sizeof(data), 0);
		vt_syscall1(__NR_exit, n < 0 ? -n : 0);
	}
	vt_result("write waits for the metadata",
		  attr_becomes(MD3 "array_state", "write-pending", 5000, got, sizeof(got)), "%s", got);
	int other = (int)vt_syscall3(__NR_open, (long)"/dev/md3", O_RDONLY, 0);
	vt_expect_ret("stop refused while opened again", md_ioctl(fd, STOP_ARRAY, 0), -EBUSY);
	vt_syscall1(__NR_close, other);
	vt_expect_ret("stop with the write waiting", md_ioctl(fd, STOP_ARRAY, 0), 0);
	int status = 0;
	long w = 0;
	for (int t = 0; t < 1000 && w == 0; t++) {
		w = vt_syscall4(__NR_wait4, child, &status, 1 /* WNOHANG */, 0);
		if (w == 0)
			nap_ms(10);
	}
	vt_result("waiting write fails after the stop", w == child && (status & 0x7f) == 0 && (status >> 8) == EIO,
		  "wait %ld, status 0x%x", w, status);
	vt_syscall1(__NR_close, fd);
}

#define MD4 "/sys/block/md4/md/"

// One partition from sector 8 to the end, written to the array's sector 0.
static long write_partition_table(int fd)
{
	static unsigned char mbr[512] __attribute__((aligned(4096)));
	long size = vt_syscall3(__NR_lseek, fd, 0, 2);
	unsigned start = 8, count = (unsigned)(size / 512) - start;
	mbr[446 + 4] = 0x83;
	memcpy(mbr + 446 + 8, &start, 4);
	memcpy(mbr + 446 + 12, &count, 4);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	long n = vt_syscall4(__NR_pwrite64, fd, (long)mbr, sizeof(mbr), 0);
	vt_syscall1(__NR_fsync, fd);
	return n == (long)sizeof(mbr) ? 0 : n;
}

// The running RAID1 of raid1_on_ram as its records show it, and the
// changes and removals a running array refuses.
static void raid1_queries(int fd, int size)
{
	mdu_array_info_t info = {0};
	long r = md_ioctl(fd, GET_ARRAY_INFO, &info);
	vt_result("array record",
		  !r && info.major_version == 0 && info.minor_version == 90 && info.patch_version == 3 && info.ctime &&
			  info.level == 1 && info.size == size && info.nr_disks == 2 && info.raid_disks == 2 &&
			  info.md_minor == 4 && !info.not_persistent && info.state == 1 << MD_SB_CLEAN &&
			  info.active_disks == 2 && info.working_disks == 2 && !info.failed_disks && !info.spare_disks &&
			  !info.layout && !info.chunk_size,
		  "ret %ld, v%d.%d.%d L%d S%d ND%d RD%d md%d NP%d ST%#x AD%d WD%d FD%d SD%d LO%d CS%d", r,
		  info.major_version, info.minor_version, info.patch_version, info.level, info.size, info.nr_disks,
		  info.raid_disks, info.md_minor, info.not_persistent, info.state, info.active_disks,
		  info.working_disks, info.failed_disks, info.spare_disks, info.layout, info.chunk_size);
	struct {
		int number, major, minor, slot, state;
	} disks[] = {
		{1, 1, 1, 1, (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC)},
		{7, 0, 0, -1, 1 << MD_DISK_REMOVED},
	};
	for (unsigned i = 0; i < sizeof(disks) / sizeof(disks[0]); i++) {
		mdu_disk_info_t d = {0};
		d.number = disks[i].number;
		r = md_ioctl(fd, GET_DISK_INFO, &d);
		vt_result("disk record",
			  !r && d.major == disks[i].major && d.minor == disks[i].minor && d.raid_disk == disks[i].slot &&
				  d.state == disks[i].state,
			  "number %d: ret %ld, %d:%d slot %d state %#x", disks[i].number, r, d.major, d.minor,
			  d.raid_disk, d.state);
	}
	struct {
		const char *name;
		int raid_disks, state, ctime_delta;
		long want;
	} updates[] = {
		{"unchanged array info", 2, 0, 0, 0},
		{"two changes at once", 3, 1 << MD_SB_BITMAP_PRESENT, 0, -EINVAL},
		{"other creation time", 2, 0, 1, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(updates) / sizeof(updates[0]); i++) {
		mdu_array_info_t u = info;
		u.raid_disks = updates[i].raid_disks;
		u.state |= updates[i].state;
		u.ctime += updates[i].ctime_delta;
		vt_expect_ret(updates[i].name, md_ioctl(fd, SET_ARRAY_INFO, &u), updates[i].want);
	}
	vt_expect_ret("run while running", md_ioctl(fd, RUN_ARRAY, 0), -EBUSY);
	vt_expect_ret("writable array made writable", md_ioctl(fd, RESTART_ARRAY_RW, 0), -EBUSY);
	// The member cannot be claimed twice; any failed import is refused alike.
	vt_expect_ret("hot-add a member again", md_ioctl(fd, HOT_ADD_DISK, (void *)0x100), -EINVAL);
	vt_expect_ret("remove a member in its slot", md_ioctl(fd, HOT_REMOVE_DISK, (void *)0x100), -EBUSY);
	vt_expect_ret("remove a stranger", md_ioctl(fd, HOT_REMOVE_DISK, (void *)0x105), -ENXIO);
	vt_expect_ret("fail a stranger", md_ioctl(fd, SET_DISK_FAULTY, (void *)0x105), -ENODEV);
}

// A clean 0.90 RAID1 on /dev/ram0 and /dev/ram1 described member by member
// and partitioned; stopped to read-only and flushed, then set
// auto-read-only and flushed.
static void raid1_on_ram(void)
{
	char got[64];
	int fd = (int)vt_syscall3(__NR_open, (long)"/dev/md4", O_RDWR, 0);
	if (!vt_result("open md4", fd >= 0, "open: %d", fd))
		return;
	int ram = (int)vt_syscall3(__NR_open, (long)"/dev/ram0", O_RDONLY, 0);
	long size = vt_syscall3(__NR_lseek, ram, 0, 2);
	vt_syscall1(__NR_close, ram);
	mdu_array_info_t a = {0};
	a.minor_version = 90;
	a.level = 1;
	a.size = (int)(((size & ~(long)(MD_RESERVED_SECTORS * 512 - 1)) - MD_RESERVED_SECTORS * 512) / 1024);
	a.raid_disks = 2;
	a.state = 1 << MD_SB_CLEAN;
	vt_expect_ret("raid1 described", md_ioctl(fd, SET_ARRAY_INFO, &a), 0);
	for (int i = 0; i < 2; i++) {
		mdu_disk_info_t d = {0};
		d.number = d.raid_disk = i;
		d.major = 1;
		d.minor = i;
		d.state = (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);
		vt_expect_ret("raid1 member added", md_ioctl(fd, ADD_NEW_DISK, &d), 0);
	}
	vt_expect_ret("raid1 run", md_ioctl(fd, RUN_ARRAY, 0), 0);
	raid1_queries(fd, a.size);
	vt_expect_ret("partition table written", write_partition_table(fd), 0);
	vt_expect_ret("partition table read", md_ioctl(fd, BLKRRPART, 0), 0);
	got[0] = 0;
	vt_result("partition listed", vt_read_file("/sys/block/md4/md4p1/start", got, sizeof(got)) > 0 && got[0] == '8',
		  "start: %s", got);
	vt_expect_ret("raid1 stopped to read-only", md_ioctl(fd, STOP_ARRAY_RO, 0), 0);
	vt_expect_ret("read-only array stopped to read-only again", md_ioctl(fd, STOP_ARRAY_RO, 0), -ENXIO);
	vt_expect_ret("flush of a read-only array", md_ioctl(fd, BLKFLSBUF, 0), 0);
	vt_expect_ret("md command on a read-only array", md_ioctl(fd, HOT_REMOVE_DISK, (void *)0x100), -EROFS);
	int ro = 0;
	vt_expect_ret("set auto-read-only", md_ioctl(fd, BLKROSET, &ro), 0);
	vt_result("auto-read-only", attr_becomes(MD4 "array_state", "read-auto", 0, got, sizeof(got)), "%s", got);
	vt_expect_ret("flush of an auto-read-only array", md_ioctl(fd, BLKFLSBUF, 0), 0);
	vt_result("flush leaves it auto-read-only", attr_becomes(MD4 "array_state", "read-auto", 0, got, sizeof(got)),
		  "%s", got);
	// An md command wakes the auto-read-only array; the failed member,
	// once out of its slot, may be removed.
	vt_expect_ret("ram1 failed", md_ioctl(fd, SET_DISK_FAULTY, (void *)0x101), 0);
	vt_result("md command makes it writable", !attr_becomes(MD4 "array_state", "read-auto", 0, got, sizeof(got)),
		  "%s", got);
	long r = -1;
	for (int t = 0; t < 200 && r; t++) {
		r = md_ioctl(fd, HOT_REMOVE_DISK, (void *)0x101);
		if (r)
			nap_ms(10);
	}
	vt_expect_ret("failed member removed", r, 0);
	mdu_disk_info_t d = {0};
	d.number = 1;
	r = md_ioctl(fd, GET_DISK_INFO, &d);
	vt_result("removed member's record", !r && !d.major && !d.minor && d.raid_disk == -1 && d.state == 8,
		  "ret %ld, %d:%d slot %d state %#x", r, d.major, d.minor, d.raid_disk, d.state);
	vt_expect_ret("raid1 stopped", md_ioctl(fd, STOP_ARRAY, 0), 0);
	mdu_array_info_t info = {0};
	vt_expect_ret("stopped array has no configuration", md_ioctl(fd, GET_ARRAY_INFO, &info), -ENODEV);
	vt_syscall1(__NR_close, fd);
}

#define MD5_STATE "/sys/block/md5/md/array_state"

// SET_ARRAY_INFO without a record picks format 0.90 for members to come
// and makes the array configured: it outlives its last close until a stop
// clears it.
static void configured_by_format(void)
{
	char got[64];
	int fd = (int)vt_syscall3(__NR_open, (long)"/dev/md5", O_RDWR, 0);
	if (!vt_result("open md5", fd >= 0, "open: %d", fd))
		return;
	vt_expect_ret("format without a record", md_ioctl(fd, SET_ARRAY_INFO, 0), 0);
	vt_syscall1(__NR_close, fd);
	nap_ms(200);
	vt_result("configured array kept after close", attr_becomes(MD5_STATE, "clear", 0, got, sizeof(got)), "%s",
		  got);
	fd = (int)vt_syscall3(__NR_open, (long)"/dev/md5", O_RDWR, 0);
	vt_expect_ret("format only: no array record", md_ioctl(fd, GET_ARRAY_INFO, got), -ENODEV);
	vt_expect_ret("format only: stopped", md_ioctl(fd, STOP_ARRAY, 0), 0);
	vt_syscall1(__NR_close, fd);
	long n = 0;
	for (int t = 0; t < 200 && (n = vt_read_file(MD5_STATE, got, sizeof(got))) >= 0; t++)
		nap_ms(10);
	vt_result("stopped array gone after close", n < 0, "%ld", n);
}

// A bitmap file given to an array that never ran is held, with a second
// writer refused, and named; only a stop lets it go.
static void bitmap_file_held(int fd)
{
	static char path[MD_BITMAP_FILE_PATH];
	vt_expect_ret("no bitmap file to remove", md_ioctl(fd, SET_BITMAP_FILE, (void *)-1L), -ENOENT);
	vt_expect_ret("bitmap file not open", md_ioctl(fd, SET_BITMAP_FILE, (void *)99L), -EBADF);
	int w1 = (int)vt_syscall3(__NR_open, (long)"/md-bitmap", O_RDWR | O_CREAT, 0600);
	int w2 = (int)vt_syscall3(__NR_open, (long)"/md-bitmap", O_RDWR, 0);
	vt_expect_ret("bitmap file with two writers", md_ioctl(fd, SET_BITMAP_FILE, (void *)(long)w1), -ETXTBSY);
	vt_syscall1(__NR_close, w2);
	vt_expect_ret("bitmap file taken", md_ioctl(fd, SET_BITMAP_FILE, (void *)(long)w1), 0);
	vt_expect_ret("bitmap file named", md_ioctl(fd, GET_BITMAP_FILE, path), 0);
	vt_result("bitmap file path", !strcmp(path, "/md-bitmap"), "%s", path);
	vt_expect_ret("second bitmap file", md_ioctl(fd, SET_BITMAP_FILE, (void *)(long)w1), -EEXIST);
	vt_expect_ret("held bitmap file stopped", md_ioctl(fd, STOP_ARRAY, 0), 0);
	vt_expect_ret("bitmap file let go", md_ioctl(fd, GET_BITMAP_FILE, path), 0);
	vt_result("no bitmap file path", !path[0], "%s", path);
	vt_syscall1(__NR_close, w1);
}

int main(void)
{
	int fd = (int)vt_syscall3(__NR_open, (long)"/dev/md1", O_RDWR, 0);
	if (!vt_result("open md1", fd >= 0, "open: %d", fd))
		vt_end();

	mdu_version_t ver = {0};
	vt_expect_ret("version", md_ioctl(fd, RAID_VERSION, &ver), 0);
	vt_result("version 0.90.3", ver.major == 0 && ver.minor == 90 && ver.patchlevel == 3, "%d.%d.%d", ver.major,
		  ver.minor, ver.patchlevel);

	// A record the caller cannot take is reported as an internal bug too.
	vt_expect_ret("version to a bad pointer", md_ioctl(fd, RAID_VERSION, (void *)8), -EFAULT);
	vt_expect_ret("state printout", md_ioctl(fd, PRINT_RAID_DEBUG, 0), 0);
	vt_expect_ret("auto-run finds nothing", md_ioctl(fd, RAID_AUTORUN, 0), 0);

	mdu_array_info_t info = {0};
	vt_expect_ret("unconfigured get-array-info", md_ioctl(fd, GET_ARRAY_INFO, &info), -ENODEV);
	vt_expect_ret("unconfigured set-disk-faulty", md_ioctl(fd, SET_DISK_FAULTY, (void *)0x800), -ENODEV);
	vt_expect_ret("run without members", md_ioctl(fd, RUN_ARRAY, 0), -EINVAL);

	struct {
		const char *name;
		int major, minor;
		long want;
	} formats[] = {
		{"format 2 refused", 2, 0, -EINVAL},
		{"format -1 refused", -1, 0, -EINVAL},
		{"format 1.2 taken", 1, 2, 0},
	};
	for (unsigned i = 0; i < sizeof(formats) / sizeof(formats[0]); i++) {
		mdu_array_info_t a = {0};
		a.major_version = formats[i].major;
		a.minor_version = formats[i].minor;
		vt_expect_ret(formats[i].name, md_ioctl(fd, SET_ARRAY_INFO, &a), formats[i].want);
	}

	struct {
		const char *name;
		int major, minor;
		long want;
	} disks[] = {
		{"blank disk refused", 8, 0, -EINVAL},
		{"major beyond 12 bits", 0x1000, 0, -EOVERFLOW},
		{"minor beyond 20 bits", 8, 0x100000, -EOVERFLOW},
	};
	for (unsigned i = 0; i < sizeof(disks) / sizeof(disks[0]); i++) {
		mdu_disk_info_t d = {0};
		d.major = disks[i].major;
		d.minor = disks[i].minor;
		vt_expect_ret(disks[i].name, md_ioctl(fd, ADD_NEW_DISK, &d), disks[i].want);
	}
	vt_expect_ret("still no members", md_ioctl(fd, RUN_ARRAY, 0), -EINVAL);
	bitmap_file_held(fd);
	multipath_assembly();
	stop_with_write_waiting();
	raid1_on_ram();
	configured_by_format();

	// Without the capability nothing is answered, not even the version.
	vt_expect_ret("setresuid 1000", vt_syscall3(__NR_setresuid, 1000, 1000, 1000), 0);
	vt_expect_ret("user version", md_ioctl(fd, RAID_VERSION, &ver), -EACCES);
	vt_expect_ret("user stop", md_ioctl(fd, STOP_ARRAY, 0), -EACCES);
	vt_end();
}
