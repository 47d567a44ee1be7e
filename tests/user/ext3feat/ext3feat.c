// ext3's hashed directories, attributes, ioctls and online growth on RAM
// disks holding volumes mke2fs wrote. "ext3feat=grow" on the command line
// selects the growth run. Each run ends with its volume on the console
// ("ext2img N HEX") for e2fsck -fn on the host.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include "vorix/dirent_abi.h"
#include "vorix/ext2_fs_abi.h"
#define IMG_SIZE (32 << 20)
#include "../ext2/extvol.h"

#define NAMES 10000
#define EXT3_INDEX_FL 0x1000
#define EXT3_NODUMP_FL 0x40
#define EXT3_TOPDIR_FL 0x20000
#define EXT3_JOURNAL_DATA_FL 0x4000
#define EXT3_IMMUTABLE_FL 0x10
#define EXT3_APPEND_FL 0x20
#ifndef MS_REMOUNT
#define MS_REMOUNT 32
#endif

static unsigned le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }
static unsigned le16(const unsigned char *p) { return p[0] | p[1] << 8; }

// The volume's geometry, from its super block (1 KiB blocks).
struct geo {
	unsigned inodes, blocks, rblocks, first, bpg, ipg, isize, reserved_gdt;
};
static int read_geo(const char *dev, struct geo *g)
{
	unsigned char sb[1024];
	int fd = open(dev, O_RDONLY);
	if (fd < 0 || pread(fd, sb, sizeof(sb), 1024) != (long)sizeof(sb))
		return -1;
	close(fd);
	g->inodes = le32(sb);
	g->blocks = le32(sb + 4);
	g->rblocks = le32(sb + 8);
	g->first = le32(sb + 20);
	g->bpg = le32(sb + 32);
	g->ipg = le32(sb + 40);
	g->isize = le16(sb + 88);
	g->reserved_gdt = le16(sb + 206);
	return 0;
}

// Where inode ino's slot lies on dev (1 KiB blocks), and its size.
static long inode_slot(const char *dev, unsigned long ino, unsigned *isize)
{
	struct geo g;
	unsigned char gd[32];
	if (read_geo(dev, &g))
		return -1;
	int fd = open(dev, O_RDONLY);
	unsigned group = (ino - 1) / g.ipg, index = (ino - 1) % g.ipg;
	pread(fd, gd, sizeof(gd), (long)(g.first + 1) * 1024 + group * 32);
	close(fd);
	*isize = g.isize;
	return (long)le32(gd + 8) * 1024 + (long)index * g.isize;
}

// An inode as it is on the device (at most 256 bytes of it).
static int raw_inode(const char *dev, unsigned long ino, unsigned char raw[256])
{
	unsigned isize = 0;
	long slot = inode_slot(dev, ino, &isize);
	if (slot < 0)
		return -1;
	int fd = open(dev, O_RDONLY);
	long n = pread(fd, raw, isize > 256 ? 256 : isize, slot);
	close(fd);
	return n > 0 ? 0 : -1;
}

// An inode's attribute block (i_file_acl) and that block's user count.
static unsigned attr_block(const char *dev, unsigned long ino, unsigned *refcount)
{
	unsigned char raw[256], hdr[8];
	if (raw_inode(dev, ino, raw))
		return 0;
	int fd = open(dev, O_RDONLY);
	unsigned acl = le32(raw + 104);
	pread(fd, hdr, sizeof(hdr), (long)acl * 1024);
	close(fd);
	*refcount = acl ? le32(hdr + 4) : 0;
	return acl;
}

static int create_names(const char *fmt, int from, int to)
{
	char p[64];
	int bad = 0;
	for (int i = from; i < to; i++) {
		snprintf(p, sizeof(p), fmt, i);
		int fd = open(p, O_CREAT | O_WRONLY, 0644);
		if (fd < 0)
			bad++;
		else
			close(fd);
	}
	return bad;
}

static void index_tests(void)
{
	static unsigned char seen[NAMES], seen_new[400];
	char p[64];
	int bad = 0, flags = 0;

	vt_expect_ret("dx-mkdir", mkdir("/mnt/big", 0755), 0);
	vt_expect_ret("dx-create", create_names("/mnt/big/n%05d", 0, NAMES), 0);
	int fd = open("/mnt/big", O_RDONLY | O_DIRECTORY);
	vt_result("dx-indexed", ioctl(fd, EXT3_IOC_GETFLAGS, &flags) == 0 && (flags & EXT3_INDEX_FL), "flags %x",
		  flags);
	close(fd);
	for (int i = 0; i < NAMES; i++) {
		struct stat st;
		snprintf(p, sizeof(p), "/mnt/big/n%05d", i);
		bad += stat(p, &st) != 0;
	}
	vt_result("dx-every-name-found", bad == 0, "%d missing", bad);
	vt_expect_ret("dx-absent", access("/mnt/big/n99999", F_OK) < 0 ? errno : 0, ENOENT);
	vt_expect_ret("dx-exists", open("/mnt/big/n00042", O_CREAT | O_EXCL | O_WRONLY, 0644) < 0 ? errno : 0, EEXIST);

	// Each name once, while names are added between reads.
	DIR *d = opendir("/mnt/big");
	struct dirent *e;
	int n = 0, twice = 0, dots = 0, stray = 0;
	while (d && (e = readdir(d))) {
		int i;
		if (++n == 1000)
			create_names("/mnt/big/m%05d", 0, 400);
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			dots++;
		else if (sscanf(e->d_name, "n%05d", &i) == 1 && i >= 0 && i < NAMES)
			twice += seen[i]++ != 0;
		else if (sscanf(e->d_name, "m%05d", &i) == 1 && i >= 0 && i < 400)
			twice += seen_new[i]++ != 0;
		else
			stray++;
	}
	if (d)
		closedir(d);
	int missing = 0;
	for (int i = 0; i < NAMES; i++)
		missing += !seen[i];
	vt_result("dx-readdir-once", twice == 0 && missing == 0 && dots == 2 && stray == 0,
		  "twice %d missing %d dots %d stray %d", twice, missing, dots, stray);

	// A position taken from an entry resumes at that entry.
	d = opendir("/mnt/big");
	char want[256] = "", got[256] = "";
	long pos = -1;
	for (int i = 0; d && i < 300 && (e = readdir(d)); i++)
		if (i == 150) {
			pos = telldir(d);
			if ((e = readdir(d)))
				snprintf(want, sizeof(want), "%s", e->d_name);
		}
	if (d && pos >= 0) {
		seekdir(d, pos);
		if ((e = readdir(d)))
			snprintf(got, sizeof(got), "%s", e->d_name);
	}
	if (d)
		closedir(d);
	vt_result("dx-seekdir", want[0] && !strcmp(want, got), "%s then %s", want, got);

	// Half the names go; the rest stay found.
	bad = 0;
	for (int i = 0; i < NAMES; i += 2) {
		snprintf(p, sizeof(p), "/mnt/big/n%05d", i);
		bad += unlink(p) != 0;
	}
	for (int i = 0; i < NAMES; i++) {
		snprintf(p, sizeof(p), "/mnt/big/n%05d", i);
		bad += (access(p, F_OK) == 0) != (i & 1);
	}
	vt_result("dx-unlink-half", bad == 0, "%d wrong", bad);
	n = 0;
	d = opendir("/mnt/big");
	while (d && (e = readdir(d)))
		n++;
	if (d)
		closedir(d);
	vt_result("dx-readdir-after-unlink", n == 2 + NAMES / 2 + 400, "%d entries", n);
}

static void xattr_tests(void)
{
	char v[300], big1[200], big2[200], list[256];
	memset(big1, 'a', sizeof(big1));
	memset(big2, 'b', sizeof(big2));
	struct stat s1, s2;
	close(open("/mnt/a1", O_CREAT | O_WRONLY, 0644));
	close(open("/mnt/a2", O_CREAT | O_WRONLY, 0644));
	close(open("/mnt/a3", O_CREAT | O_WRONLY, 0644));
	// Small values stay in the 256-byte inode; large ones need a block,
	// shared by inodes with equal sets.
	vt_expect_ret("xattr-inode-set", setxattr("/mnt/a3", "user.small", "tiny", 4, 0), 0);
	vt_expect_ret("xattr-inode-get", getxattr("/mnt/a3", "user.small", v, sizeof(v)), 4);
	vt_expect_ret("xattr-shared-set", setxattr("/mnt/a1", "user.big", big1, sizeof(big1), 0) |
						 setxattr("/mnt/a2", "user.big", big1, sizeof(big1), 0) |
						 setxattr("/mnt/a1", "trusted.t", "123456", 6, 0) |
						 setxattr("/mnt/a2", "trusted.t", "123456", 6, 0),
		      0);
	vt_expect_ret("xattr-get", getxattr("/mnt/a1", "trusted.t", v, sizeof(v)), 6);
	vt_result("xattr-value", !memcmp(v, "123456", 6), "%.6s", v);
	vt_expect_ret("xattr-get-small", getxattr("/mnt/a1", "trusted.t", v, 2), -1);
	vt_expect_ret("xattr-erange", errno, ERANGE);
	long n = listxattr("/mnt/a1", list, sizeof(list));
	vt_result("xattr-list", n == 19 && memmem(list, n, "user.big", 9) && memmem(list, n, "trusted.t", 10), "%ld", n);
	vt_expect_ret("xattr-create-exists", setxattr("/mnt/a1", "user.big", "x", 1, XATTR_CREATE) ? errno : 0, EEXIST);
	vt_expect_ret("xattr-replace-missing", setxattr("/mnt/a1", "user.none", "x", 1, XATTR_REPLACE) ? errno : 0,
		      ENODATA);
	vt_expect_ret("xattr-remove-missing", removexattr("/mnt/a1", "user.none") ? errno : 0, ENODATA);
	vt_expect_ret("xattr-replace", setxattr("/mnt/a3", "user.small", "other", 5, XATTR_REPLACE), 0);
	vt_result("xattr-replaced", getxattr("/mnt/a3", "user.small", v, sizeof(v)) == 5 && !memcmp(v, "other", 5),
		  "%.5s", v);
	vt_expect_ret("xattr-remove", removexattr("/mnt/a3", "user.small"), 0);
	vt_expect_ret("xattr-removed", getxattr("/mnt/a3", "user.small", v, sizeof(v)) < 0 ? errno : 0, ENODATA);
	// a3 gets the big value, then a different one: a private block.
	vt_expect_ret("xattr-a3", setxattr("/mnt/a3", "user.big", big2, sizeof(big2), 0), 0);
	stat("/mnt/a1", &s1);
	stat("/mnt/a2", &s2);
	sync();
	unsigned ref1 = 0, ref2 = 0;
	vt_expect_ret("xattr-umount", sys_umount("/mnt"), 0);
	unsigned b1 = attr_block("/dev/ram0", s1.st_ino, &ref1), b2 = attr_block("/dev/ram0", s2.st_ino, &ref2);
	vt_result("xattr-shared-block", b1 && b1 == b2 && ref1 == 2, "blocks %u %u refcount %u", b1, b2, ref1);
	vt_expect_ret("xattr-remount", sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
	// Changing one gives it a private copy; the shared one drops to 1.
	vt_expect_ret("xattr-unshare", setxattr("/mnt/a2", "user.big", big2, sizeof(big2), 0), 0);
	vt_expect_ret("xattr-umount2", sys_umount("/mnt"), 0);
	b1 = attr_block("/dev/ram0", s1.st_ino, &ref1);
	b2 = attr_block("/dev/ram0", s2.st_ino, &ref2);
	vt_result("xattr-unshared", b1 && b2 && b1 != b2 && ref1 == 1, "blocks %u %u refcounts %u %u", b1, b2, ref1,
		  ref2);
	vt_expect_ret("xattr-remount2", sys_mount("/dev/ram0", "/mnt", "ext3", 0, "nouser_xattr"), 0);
	// Without user_xattr the user names are refused and hidden.
	vt_expect_ret("xattr-no-user", getxattr("/mnt/a1", "user.big", v, sizeof(v)) < 0 ? errno : 0, EOPNOTSUPP);
	n = listxattr("/mnt/a1", list, sizeof(list));
	vt_result("xattr-list-hides-user", n == 10 && !strcmp(list, "trusted.t"), "%ld", n);
	// Deleting inodes gives their blocks back (e2fsck counts them).
	vt_expect_ret("xattr-delete-inodes", unlink("/mnt/a2") | unlink("/mnt/a3"), 0);
}

// Eight attributes: the first fit in the inode, the rest go to a block.
// Replacing each (with a longer value) keeps every other one where it
// was; the block stays the inode's and e2fsck finds its count right.
static void xattr_replace_tests(void)
{
	enum { N = 8 };
	char name[16], want[64], v[64], list[256];
	int bad = 0;
	vt_expect_ret("xattr-many-remount", sys_umount("/mnt") | sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
	close(open("/mnt/xr", O_CREAT | O_WRONLY, 0644));
	for (int i = 0; i < N; i++) {
		snprintf(name, sizeof(name), "user.r%d", i);
		snprintf(want, sizeof(want), "first value %04d", i);
		bad += setxattr("/mnt/xr", name, want, strlen(want), XATTR_CREATE) != 0;
	}
	vt_expect_ret("xattr-many-set", bad, 0);
	for (int r = 0; r < N; r++) {
		snprintf(name, sizeof(name), "user.r%d", r);
		snprintf(want, sizeof(want), "replaced value %04d and more", r);
		if (setxattr("/mnt/xr", name, want, strlen(want), XATTR_REPLACE)) {
			vt_printf("replace %s: errno %d\n", name, errno);
			bad++;
		}
		for (int i = 0; i < N; i++) {
			snprintf(name, sizeof(name), "user.r%d", i);
			if (i <= r)
				snprintf(want, sizeof(want), "replaced value %04d and more", i);
			else
				snprintf(want, sizeof(want), "first value %04d", i);
			long n = getxattr("/mnt/xr", name, v, sizeof(v));
			if (n != (long)strlen(want) || memcmp(v, want, n)) {
				vt_printf("after replacing r%d: %s gives %ld (errno %d)\n", r, name, n, n < 0 ? errno : 0);
				bad++;
			}
		}
	}
	vt_expect_ret("xattr-replace-each", bad, 0);
	long n = listxattr("/mnt/xr", list, sizeof(list));
	vt_expect_ret("xattr-replace-list", n, N * 8);
	struct stat st;
	stat("/mnt/xr", &st);
	vt_result("xattr-replace-block", st.st_blocks == 2, "%ld blocks", (long)st.st_blocks);
}

// Tasks giving equal attribute sets to their own files and taking them
// away again: one keeps sharing the block another lets go of, which must
// not be freed under it. All end on one block counted once per file.
static void xattr_share_race(void)
{
	enum { TASKS = 3, ROUNDS = 400 };
	char big[300], v[300];
	memset(big, 'r', sizeof(big));
	pid_t pids[TASKS];
	for (int t = 0; t < TASKS; t++) {
		char path[32];
		snprintf(path, sizeof(path), "/mnt/race%d", t);
		close(open(path, O_CREAT | O_WRONLY, 0644));
		pids[t] = fork();
		if (!pids[t]) {
			int bad = 0;
			for (int r = 0; r < ROUNDS; r++)
				bad |= setxattr(path, "user.race", big, sizeof(big), 0) | removexattr(path, "user.race");
			bad |= setxattr(path, "user.race", big, sizeof(big), 0);
			_exit(bad ? 1 : 0);
		}
	}
	int bad = 0;
	for (int t = 0; t < TASKS; t++) {
		int status = 1;
		waitpid(pids[t], &status, 0);
		bad += !WIFEXITED(status) || WEXITSTATUS(status);
	}
	vt_expect_ret("xattr-race-tasks", bad, 0);
	unsigned blocks[TASKS], refs[TASKS];
	unsigned long inos[TASKS];
	for (int t = 0; t < TASKS; t++) {
		char path[32];
		struct stat st;
		snprintf(path, sizeof(path), "/mnt/race%d", t);
		bad += getxattr(path, "user.race", v, sizeof(v)) != (long)sizeof(big) || memcmp(v, big, sizeof(big));
		stat(path, &st);
		inos[t] = st.st_ino;
	}
	vt_expect_ret("xattr-race-values", bad, 0);
	vt_expect_ret("xattr-race-umount", sys_umount("/mnt"), 0);
	for (int t = 0; t < TASKS; t++)
		blocks[t] = attr_block("/dev/ram0", inos[t], &refs[t]);
	vt_result("xattr-race-shared", blocks[0] && blocks[0] == blocks[1] && blocks[1] == blocks[2] && refs[0] == TASKS,
		  "blocks %u %u %u refcount %u", blocks[0], blocks[1], blocks[2], refs[0]);
	vt_expect_ret("xattr-race-remount", sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
}

// Waits until both racers reached point n (counting from 1).
static void race_meet(int *arrived, int n)
{
	__atomic_add_fetch(arrived, 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(arrived, __ATOMIC_SEQ_CST) < 2 * n)
		sched_yield();
}

// A block holds at most 1024 users. With 1023 on one, two tasks give their
// files the same set at once, round after round: at most one may join it,
// the other takes a block of its own. The count is read from the device
// (the same buffers) while both hold their sets.
static void xattr_full_race(void)
{
	enum { USERS = 1023, ROUNDS = 500 };
	char big[300], p[48];
	memset(big, 'f', sizeof(big));
	mkdir("/mnt/full", 0755);
	int bad = 0;
	for (int i = 0; i < USERS; i++) {
		snprintf(p, sizeof(p), "/mnt/full/u%d", i);
		close(open(p, O_CREAT | O_WRONLY, 0644));
		bad += setxattr(p, "user.full", big, sizeof(big), 0) != 0;
	}
	vt_expect_ret("xattr-full-users", bad, 0);
	struct stat st;
	unsigned ref = 0, block = stat("/mnt/full/u0", &st) ? 0 : attr_block("/dev/ram0", st.st_ino, &ref);
	vt_result("xattr-full-block", block && ref == USERS, "block %u refcount %u", block, ref);
	int *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED || !block)
		return;
	shared[0] = 0;	/* arrivals */
	shared[1] = 0;	/* the highest count seen */
	pid_t pids[2];
	for (int t = 0; t < 2; t++) {
		pids[t] = fork();
		if (pids[t])
			continue;
		snprintf(p, sizeof(p), "/mnt/full/racer%d", t);
		close(open(p, O_CREAT | O_WRONLY, 0644));
		int fd = open("/dev/ram0", O_RDONLY), failed = 0;
		for (int r = 0; r < ROUNDS; r++) {
			race_meet(&shared[0], 3 * r + 1);
			failed |= setxattr(p, "user.full", big, sizeof(big), 0);
			race_meet(&shared[0], 3 * r + 2);
			unsigned char hdr[8];
			if (t == 0 && pread(fd, hdr, sizeof(hdr), (long)block * 1024) == sizeof(hdr) &&
			    (int)le32(hdr + 4) > shared[1])
				shared[1] = (int)le32(hdr + 4);
			race_meet(&shared[0], 3 * r + 3);
			failed |= removexattr(p, "user.full");
		}
		_exit(failed ? 1 : 0);
	}
	for (int t = 0; t < 2; t++) {
		int status = 1;
		waitpid(pids[t], &status, 0);
		bad += !WIFEXITED(status) || WEXITSTATUS(status);
	}
	vt_expect_ret("xattr-full-race-tasks", bad, 0);
	vt_result("xattr-full-race-limit", shared[1] == 1024, "highest count %d", shared[1]);
	munmap(shared, 4096);
}

// What a new inode takes of its directory's flags, by its type (read from
// the device: a fifo's or a symlink's flags have no ioctl).
static void inherit_tests(void)
{
	const unsigned sync_fl = 0x8, noatime = 0x80, dirsync = 0x10000;
	unsigned dflags = sync_fl | EXT3_NODUMP_FL | noatime | dirsync | EXT3_TOPDIR_FL;
	mkdir("/mnt/inh", 0755);
	int dfd = open("/mnt/inh", O_RDONLY | O_DIRECTORY);
	vt_expect_ret("inherit-dir-flags", ioctl(dfd, EXT3_IOC_SETFLAGS, &dflags), 0);
	close(dfd);
	close(open("/mnt/inh/file", O_CREAT | O_WRONLY, 0644));
	mkdir("/mnt/inh/sub", 0755);
	mkfifo("/mnt/inh/fifo", 0644);
	symlink("file", "/mnt/inh/link");
	sync();
	static const struct {
		const char *path;
		unsigned want;
	} rows[] = {
		{"/mnt/inh/file", sync_fl | EXT3_NODUMP_FL | noatime},
		{"/mnt/inh/sub", sync_fl | EXT3_NODUMP_FL | noatime | dirsync},
		{"/mnt/inh/fifo", EXT3_NODUMP_FL | noatime},
		{"/mnt/inh/link", EXT3_NODUMP_FL | noatime},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct stat st;
		unsigned char raw[256];
		unsigned got = ~0u;
		if (lstat(rows[i].path, &st) == 0 && raw_inode("/dev/ram0", st.st_ino, raw) == 0)
			got = le32(raw + 32);
		char name[64];
		snprintf(name, sizeof(name), "inherit-%s", rows[i].path + 9);
		vt_result(name, got == rows[i].want, "flags %x want %x", got, rows[i].want);
	}
}

// A set-group-ID directory hands its group down, and the bit itself to
// its subdirectories; elsewhere the group is the creator's.
static void sgid_tests(void)
{
	struct stat d, f, sub, plain;
	int r = mkdir("/mnt/sgid", 0755) | chown("/mnt/sgid", 0, 1234) | chmod("/mnt/sgid", 02775);
	close(open("/mnt/sgid/file", O_CREAT | O_WRONLY, 0644));
	r |= mkdir("/mnt/sgid/sub", 0755);
	close(open("/mnt/inh/plain", O_CREAT | O_WRONLY, 0644));
	r |= stat("/mnt/sgid", &d) | stat("/mnt/sgid/file", &f) | stat("/mnt/sgid/sub", &sub) |
	     stat("/mnt/inh/plain", &plain);
	vt_result("inherit-sgid-file", r == 0 && (d.st_mode & S_ISGID) && f.st_gid == 1234 && !(f.st_mode & S_ISGID),
		  "gid %d mode %x", (int)f.st_gid, f.st_mode);
	vt_result("inherit-sgid-subdir", r == 0 && sub.st_gid == 1234 && (sub.st_mode & S_ISGID), "gid %d mode %x",
		  (int)sub.st_gid, sub.st_mode);
	vt_result("inherit-sgid-not-elsewhere", r == 0 && plain.st_gid == getegid(), "gid %d", (int)plain.st_gid);
}

static void ioctl_tests(void)
{
	int fd = open("/mnt/f", O_CREAT | O_RDWR, 0644), dfd = open("/mnt/big", O_RDONLY | O_DIRECTORY);
	unsigned flags = 0, v = 0;
	int sz = 0;
	vt_expect_ret("ioctl-getflags", ioctl(fd, EXT3_IOC_GETFLAGS, &flags), 0);
	flags = EXT3_NODUMP_FL | EXT3_TOPDIR_FL | EXT3_INDEX_FL;
	vt_expect_ret("ioctl-setflags", ioctl(fd, EXT3_IOC_SETFLAGS, &flags), 0);
	ioctl(fd, EXT3_IOC_GETFLAGS, &flags);
	vt_result("ioctl-file-mask", flags == EXT3_NODUMP_FL, "%x", flags);
	unsigned dflags = 0;
	ioctl(dfd, EXT3_IOC_GETFLAGS, &dflags);
	flags = dflags | EXT3_TOPDIR_FL;
	ioctl(dfd, EXT3_IOC_SETFLAGS, &flags);
	ioctl(dfd, EXT3_IOC_GETFLAGS, &flags);
	vt_result("ioctl-dir-topdir", flags == (dflags | EXT3_TOPDIR_FL) && (flags & EXT3_INDEX_FL), "%x", flags);
	// The data-journalling bit switches the file's data mode both ways.
	write(fd, "data", 4);
	flags = EXT3_NODUMP_FL | EXT3_JOURNAL_DATA_FL;
	vt_expect_ret("ioctl-journal-data-on", ioctl(fd, EXT3_IOC_SETFLAGS, &flags), 0);
	ioctl(fd, EXT3_IOC_GETFLAGS, &flags);
	vt_result("ioctl-journal-data-set", flags == (EXT3_NODUMP_FL | EXT3_JOURNAL_DATA_FL), "%x", flags);
	flags = EXT3_NODUMP_FL;
	vt_expect_ret("ioctl-journal-data-off", ioctl(fd, EXT3_IOC_SETFLAGS, &flags), 0);
	ioctl(fd, EXT3_IOC_GETFLAGS, &flags);
	vt_result("ioctl-journal-data-cleared", flags == EXT3_NODUMP_FL, "%x", flags);
	v = 12345;
	vt_expect_ret("ioctl-setversion", ioctl(fd, EXT3_IOC_SETVERSION, &v), 0);
	v = 0;
	vt_result("ioctl-getversion", ioctl(fd, EXT3_IOC_GETVERSION_OLD, &v) == 0 && v == 12345, "%u", v);
	int fresh = open("/mnt/fresh", O_CREAT | O_RDWR, 0644);
	vt_expect_ret("ioctl-getrsvsz-fresh", ioctl(fresh, EXT3_IOC_GETRSVSZ, &sz) ? errno : 0, ENOTTY);
	close(fresh);
	sz = 5000;
	vt_expect_ret("ioctl-setrsvsz", ioctl(fd, EXT3_IOC_SETRSVSZ, &sz), 0);
	vt_result("ioctl-rsvsz-capped", ioctl(fd, EXT3_IOC_GETRSVSZ, &sz) == 0 && sz == 1027, "%d", sz);
	sz = 65541;
	ioctl(fd, EXT3_IOC_SETRSVSZ, &sz);
	vt_result("ioctl-rsvsz-low16", ioctl(fd, EXT3_IOC_GETRSVSZ, &sz) == 0 && sz == 5, "%d", sz);
	vt_expect_ret("ioctl-rsvsz-dir", ioctl(dfd, EXT3_IOC_GETRSVSZ, &sz) ? errno : 0, ENOTTY);
	vt_expect_ret("ioctl-efault", ioctl(fd, EXT3_IOC_GETFLAGS, (void *)8) ? errno : 0, EFAULT);
	vt_expect_ret("ioctl-unknown", ioctl(fd, 0x40086699, &v) ? errno : 0, ENOTTY);
	vt_expect_ret("ioctl-shrink", ioctl(fd, EXT3_IOC_GROUP_EXTEND, &(unsigned){100}) ? errno : 0, EBUSY);
	// Someone else's file, without capabilities.
	pid_t pid = fork();
	if (pid == 0) {
		unsigned f = EXT3_NODUMP_FL, n = 1;
		if (setgid(1000) || setuid(1000))
			_exit(1);
		int r = 0;
		r |= (ioctl(fd, EXT3_IOC_SETFLAGS, &f) == 0 || errno != EACCES) << 1;
		r |= (ioctl(fd, EXT3_IOC_SETVERSION, &n) == 0 || errno != EPERM) << 2;
		r |= (ioctl(fd, EXT3_IOC_GROUP_EXTEND, &n) == 0 || errno != EPERM) << 3;
		r |= (ioctl(fd, EXT3_IOC_SETRSVSZ, &n) == 0 || errno != EACCES) << 4;
		struct ext3_new_group_input in = {2, 0, 0, 0, 0, 0, 0};
		r |= (ioctl(fd, EXT3_IOC_GROUP_ADD, &in) == 0 || errno != EPERM) << 5;
		_exit(r);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	vt_result("ioctl-unprivileged", WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %d", status);
	// The owner without capabilities: plain flags, the generation and the
	// window are its own to change, append-only, immutable and the data
	// journalling switch are not.
	int own = open("/mnt/owned", O_CREAT | O_RDWR, 0644);
	fchown(own, 1000, 1000);
	pid = fork();
	if (pid == 0) {
		static const struct {
			unsigned long cmd;
			unsigned val;
			int err;
		} rows[] = {
			{EXT3_IOC_SETFLAGS, EXT3_NODUMP_FL, 0},
			{EXT3_IOC_SETFLAGS, EXT3_NODUMP_FL | EXT3_APPEND_FL, EPERM},
			{EXT3_IOC_SETFLAGS, EXT3_NODUMP_FL | EXT3_IMMUTABLE_FL, EPERM},
			{EXT3_IOC_SETFLAGS, EXT3_NODUMP_FL | EXT3_JOURNAL_DATA_FL, EPERM},
			{EXT3_IOC_SETVERSION, 99, 0},
			{EXT3_IOC_SETRSVSZ, 64, 0},
		};
		if (setgid(1000) || setuid(1000))
			_exit(255);
		int r = 0;
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			unsigned v = rows[i].val;
			int got = ioctl(own, rows[i].cmd, &v) ? errno : 0;
			r |= (got != rows[i].err) << i;
		}
		unsigned f = 0;
		r |= (ioctl(own, EXT3_IOC_GETFLAGS, &f) || f != EXT3_NODUMP_FL) << 6;
		_exit(r);
	}
	waitpid(pid, &status, 0);
	vt_result("ioctl-owner", WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %x", status);
	close(own);
	// The same requests by their 32-bit numbers from a 32-bit process.
	pid = fork();
	if (pid == 0) {
		execl("/bin/ioctl32", "ioctl32", (char *)NULL);
		_exit(127);
	}
	waitpid(pid, &status, 0);
	vt_result("ioctl-32-bit", WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %d", status);
	close(fd);
	close(dfd);
	inherit_tests();
	sgid_tests();
}

// Puts damage.img on /dev/ram2 with the faults damage.txt lists for name.
static int damaged_copy(const char *name)
{
	char n[64], hex[2100];
	long off;
	int patched = 0;
	if (copy_image("/images/damage.img", "/dev/ram2"))
		return -1;
	FILE *f = fopen("/images/damage.txt", "r");
	int fd = open("/dev/ram2", O_WRONLY);
	while (f && fd >= 0 && fscanf(f, "%63s %ld %2099s", n, &off, hex) == 3) {
		if (strcmp(n, name))
			continue;
		unsigned char bytes[1050];
		size_t len = strlen(hex) / 2;
		for (size_t i = 0; i < len; i++)
			sscanf(hex + 2 * i, "%2hhx", &bytes[i]);
		patched += pwrite(fd, bytes, len, off) == (long)len;
	}
	if (f)
		fclose(f);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
	return patched ? 0 : -1;
}

// A fresh damaged copy on /dev/ram2, mounted with opts; the mount is
// reported as "<name>-mounts". 1 when mounted.
static int damaged_mount(const char *name, const char *opts)
{
	char what[80];
	snprintf(what, sizeof(what), "%s-mounts", name);
	return damaged_copy(name) == 0 && vt_expect_ret(what, sys_mount("/dev/ram2", "/mnt", "ext3", 0, opts), 0) == 1;
}

// The names of /mnt/big in the order getdents64 gives them, with the
// position each record reports; the count.
static int dir_order(char (*names)[48], long long *offs, int max)
{
	static char buf[32768];
	int fd = open("/mnt/big", O_RDONLY | O_DIRECTORY), n = 0;
	long got;
	while (fd >= 0 && (got = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0)
		for (long off = 0; off < got && n < max; n++) {
			struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
			snprintf(names[n], 48, "%s", d->d_name);
			offs[n] = d->d_off;
			off += d->d_reclen;
		}
	close(fd);
	return n;
}

// A reader in block order whose next record is removed (merged into the
// one it has just read) resynchronises on a record boundary: the removed
// name is not delivered, every other one is, once.
static void linear_read_across_unlink(void)
{
	static char names[3100][48], after[3100][48];
	static long long offs[3100];
	int n = dir_order(names, offs, 3100), k = 5;
	while (k < n && (offs[k - 1] >> 10 != offs[k] >> 10 || (offs[k] & 1023) == 0))
		k++;
	int fd = open("/mnt/big", O_RDONLY | O_DIRECTORY), read = 0;
	char buf[64];
	long got;
	while (fd >= 0 && read < k && (got = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0)
		for (long off = 0; off < got; read++)
			off += ((struct user_dirent64 *)(buf + off))->d_reclen;
	char path[80];
	snprintf(path, sizeof(path), "/mnt/big/%s", k < n ? names[k] : "none");
	int r = unlink(path);
	static char big[32768];
	int m = 0, wrong = 0;
	while (fd >= 0 && (got = vt_syscall3(__NR_getdents64, fd, big, sizeof(big))) > 0)
		for (long off = 0; off < got && m < 3100; m++) {
			struct user_dirent64 *d = (struct user_dirent64 *)(big + off);
			snprintf(after[m], 48, "%s", d->d_name);
			off += d->d_reclen;
		}
	close(fd);
	for (int i = 0; i < m; i++)
		wrong += k + 1 + i >= n || strcmp(after[i], names[k + 1 + i]);
	vt_result("linear-read-across-unlink", k < n && read == k && r == 0 && m == n - k - 1 && wrong == 0,
		  "k %d of %d, read %d, unlink %d, then %d names, %d wrong", k, n, read, r, m, wrong);
}

// A damaged index costs the directory its index, not its names; a
// damaged attribute block is an error, never a crash.
// A linear look-up starts at the block where the last one found its name
// and wraps past the directory's end to the blocks before it.
static void linear_lookup_wraps(void)
{
	static char names[3100][48];
	static long long offs[3100];
	int n = dir_order(names, offs, 3100);
	char last[80], first[80];
	snprintf(last, sizeof(last), "/mnt/big/%s", n > 2 ? names[n - 1] : "none");
	snprintf(first, sizeof(first), "/mnt/big/%s", n > 2 ? names[2] : "none");
	int a = access(last, F_OK), b = access(first, F_OK);
	vt_result("linear-lookup-wraps", n > 2 && a == 0 && b == 0, "%d names, last %d, first %d", n, a, b);
}

static void damage_tests(void)
{
	static const char *const dx[] = {"dx-root-limit", "dx-no-count", "dx-hash-version", "dx-depth", "dx-loop",
					 "dx-node-count"};
	static const char *const xa[] = {"xattr-magic", "xattr-blocks", "xattr-overlap", "xattr-size",
					 "xattr-entries"};
	char name[64], v[400];
	for (unsigned i = 0; i < sizeof(dx) / sizeof(dx[0]); i++) {
		if (!damaged_mount(dx[i], "errors=continue"))
			continue;
		struct stat st;
		int found = stat("/mnt/big/file-0042-with-a-longer-name", &st) == 0 &&
			    stat("/mnt/big/file-2999-with-a-longer-name", &st) == 0;
		int n = 0;
		DIR *d = opendir("/mnt/big");
		while (d && readdir(d))
			n++;
		if (d)
			closedir(d);
		int fd = open("/mnt/big/added", O_CREAT | O_WRONLY, 0644);
		close(fd);
		snprintf(name, sizeof(name), "%s-served-linearly", dx[i]);
		vt_result(name, found && n == 3002 && fd >= 0 && access("/mnt/big/added", F_OK) == 0,
			  "found %d entries %d create %d", found, n, fd);
		snprintf(name, sizeof(name), "%s-umount", dx[i]);
		vt_expect_ret(name, sys_umount("/mnt"), 0);
	}
	// The cleanup gives up on a bad orphan (one no truncate can take off
	// the list, one linking beyond the inodes) and leaves the file be.
	static const char *const orphans[] = {"orphan-immutable", "orphan-next-bad"};
	for (unsigned i = 0; i < sizeof(orphans) / sizeof(orphans[0]); i++) {
		if (!damaged_mount(orphans[i], "errors=continue"))
			continue;
		struct stat st;
		snprintf(name, sizeof(name), "%s-kept", orphans[i]);
		vt_result(name, stat("/mnt/f", &st) == 0 && st.st_size == 1, "size %ld", (long)st.st_size);
		snprintf(name, sizeof(name), "%s-umount", orphans[i]);
		vt_expect_ret(name, sys_umount("/mnt"), 0);
	}
	// Freeing an inode whose bit is already clear is reported and counts
	// nothing free.
	if (damaged_mount("inode-bit-clear", "errors=continue")) {
		struct statfs before, after;
		statfs("/mnt", &before);
		vt_expect_ret("inode-bit-clear-unlink", unlink("/mnt/f"), 0);
		sync();
		statfs("/mnt", &after);
		vt_result("inode-bit-clear-uncounted", after.f_ffree == before.f_ffree, "free inodes %ld then %ld",
			  (long)before.f_ffree, (long)after.f_ffree);
		vt_expect_ret("inode-bit-clear-umount", sys_umount("/mnt"), 0);
	}
	// A directory whose first block is a hole has no ".." to rewrite: a
	// move to another parent is refused and both names stay as they were;
	// nor is it taken for empty.
	if (damaged_mount("dir-hole", "errors=continue")) {
		vt_expect_ret("dir-hole-move", rename("/mnt/moved", "/mnt/big/moved") < 0 ? errno : 0, EIO);
		vt_result("dir-hole-names-kept", access("/mnt/moved", F_OK) == 0 && access("/mnt/big/moved", F_OK) < 0,
			  "errno %d", errno);
		vt_expect_ret("dir-hole-rmdir", rmdir("/mnt/moved") < 0 ? errno : 0, ENOTEMPTY);
		vt_expect_ret("dir-hole-umount", sys_umount("/mnt"), 0);
	}
	// An indexed directory whose "." claims more than its block: it is
	// reported and read as a damaged index is, in block order, where the
	// bad first block ends the read; no record from outside the block.
	if (damaged_mount("dx-dot-reclen", "errors=continue")) {
		int n = 0, stray = 0, i;
		char tail[64];
		DIR *d = opendir("/mnt/big");
		struct dirent *e;
		while (d && (e = readdir(d)))
			if (sscanf(e->d_name, "file-%04d-%63s", &i, tail) == 2 && !strcmp(tail, "with-a-longer-name"))
				n++;
			else if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				stray++;
		if (d)
			closedir(d);
		vt_result("dx-dot-reclen-readdir", stray == 0, "%d names, %d stray", n, stray);
		vt_expect_ret("dx-dot-reclen-umount", sys_umount("/mnt"), 0);
	}
	// A record naming a reserved inode, or one never used, fails the
	// look-up with -EIO; the inode is never handed out.
	static const char *const entries[] = {"entry-reserved-ino", "entry-free-ino"};
	for (unsigned i = 0; i < sizeof(entries) / sizeof(entries[0]); i++) {
		if (!damaged_mount(entries[i], "errors=continue"))
			continue;
		struct stat st;
		snprintf(name, sizeof(name), "%s-lookup", entries[i]);
		vt_expect_ret(name, stat("/mnt/f", &st) < 0 ? errno : 0, EIO);
		snprintf(name, sizeof(name), "%s-umount", entries[i]);
		vt_expect_ret(name, sys_umount("/mnt"), 0);
	}
	// A directory read in block order goes on past a hole.
	if (damaged_mount("linear-hole", "errors=continue")) {
		int n = 0, dots = 0, stray = 0, i;
		char tail[64];
		DIR *d = opendir("/mnt/big");
		struct dirent *e;
		while (d && (e = readdir(d)))
			if (sscanf(e->d_name, "file-%04d-%63s", &i, tail) == 2 && !strcmp(tail, "with-a-longer-name"))
				n++;
			else if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
				dots++;
			else
				stray++;
		if (d)
			closedir(d);
		vt_result("linear-hole-readdir", n >= 2900 && n <= 3000 && dots == 2 && stray == 0,
			  "%d names, %d dots, %d stray", n, dots, stray);
		linear_read_across_unlink();
		linear_lookup_wraps();
		vt_expect_ret("linear-hole-umount", sys_umount("/mnt"), 0);
	}
	// A bad record met in block order costs the rest of its block, and
	// the reading goes on with the next one.
	if (damaged_mount("linear-bad-record", "errors=continue")) {
		int n = 0, i;
		char tail[64];
		DIR *d = opendir("/mnt/big");
		struct dirent *e;
		while (d && (e = readdir(d)))
			n += sscanf(e->d_name, "file-%04d-%63s", &i, tail) == 2;
		if (d)
			closedir(d);
		vt_result("linear-bad-record-readdir", n >= 2900 && n < 3000, "%d names", n);
		vt_expect_ret("linear-bad-record-umount", sys_umount("/mnt"), 0);
	}
	// An empty directory with a wrong link count still goes, reported.
	if (damaged_mount("rmdir-nlink", "errors=continue")) {
		vt_expect_ret("rmdir-nlink-rmdir", rmdir("/mnt/moved"), 0);
		vt_expect_ret("rmdir-nlink-gone", access("/mnt/moved", F_OK) < 0 ? errno : 0, ENOENT);
		vt_expect_ret("rmdir-nlink-umount", sys_umount("/mnt"), 0);
	}
	// At the link limit a directory takes no new subdirectory, made or
	// moved in, and a file no new name.
	if (damaged_mount("links-max", "errors=continue")) {
		vt_expect_ret("links-max-mkdir", mkdir("/mnt/big/sub", 0755) < 0 ? errno : 0, EMLINK);
		vt_expect_ret("links-max-move-dir", rename("/mnt/moved", "/mnt/big/moved") < 0 ? errno : 0, EMLINK);
		vt_expect_ret("links-max-link", link("/mnt/f", "/mnt/f2") < 0 ? errno : 0, EMLINK);
		vt_result("links-max-nothing-made",
			  access("/mnt/big/sub", F_OK) < 0 && access("/mnt/big/moved", F_OK) < 0 &&
				  access("/mnt/f2", F_OK) < 0 && access("/mnt/moved", F_OK) == 0,
			  "errno %d", errno);
		vt_expect_ret("links-max-umount", sys_umount("/mnt"), 0);
	}
	// An abort stays after the remount that forced it failed: the next
	// remount aborts again and is refused as well.
	if (copy_image("/images/damage.img", "/dev/ram2") == 0 &&
	    vt_expect_ret("abort-mounts", sys_mount("/dev/ram2", "/mnt", "ext3", 0, "errors=continue"), 0) == 1) {
		vt_expect_ret("abort-remount-rw",
			      sys_mount("/dev/ram2", "/mnt", "ext3", MS_REMOUNT, "abort"), -EROFS);
		vt_expect_ret("abort-stays",
			      sys_mount("/dev/ram2", "/mnt", "ext3", MS_REMOUNT, NULL), -EROFS);
		vt_expect_ret("abort-umount", sys_umount("/mnt"), 0);
	}
	for (unsigned i = 0; i < sizeof(xa) / sizeof(xa[0]); i++) {
		if (!damaged_mount(xa[i], "errors=continue,user_xattr"))
			continue;
		int get = getxattr("/mnt/f", "user.big", v, sizeof(v)) < 0 ? errno : 0;
		int list = listxattr("/mnt/f", v, sizeof(v)) < 0 ? errno : 0;
		int set = setxattr("/mnt/f", "user.new", "x", 1, 0) < 0 ? errno : 0;
		snprintf(name, sizeof(name), "%s-refused", xa[i]);
		vt_result(name, get == EIO && list == EIO && set == EIO, "get %d list %d set %d", get, list, set);
		snprintf(name, sizeof(name), "%s-umount", xa[i]);
		vt_expect_ret(name, sys_umount("/mnt"), 0);
	}
}

// The read-only feature word of the volume's super block.
#define EXT3_LARGE_FILE 0x2
static unsigned ro_features(const char *dev)
{
	unsigned char sb[4];
	int fd = open(dev, O_RDONLY);
	long n = pread(fd, sb, sizeof(sb), 1024 + 100);
	close(fd);
	return n == sizeof(sb) ? le32(sb) : ~0u;
}

// What the inode writer puts on a volume mke2fs made without the
// large-file feature (the files of 2 GiB the ioctl tests made turned it on
// already; e2fsck checks that the volume says so), mounted with 16-bit
// ids: a file growing past 2 GiB keeps the feature, an owner
// above 65535 is stored as the overflow id with no high halves, and a
// set-group-ID directory hands its group (and, to a subdirectory, the
// bit) down.
static void inode_write_tests(const char *dev)
{
	vt_expect_ret("nouid32-mount", sys_mount(dev, "/mnt", "ext3", 0, "nouid32"), 0);
	int fd = open("/mnt/huge", O_CREAT | O_WRONLY, 0644);
	vt_expect_ret("large-file-write", pwrite(fd, "x", 1, 0x80000000L), 1);
	close(fd);
	fd = open("/mnt/wide-owner", O_CREAT | O_WRONLY, 0644);
	vt_expect_ret("nouid32-chown", fchown(fd, 70000, 70001), 0);
	close(fd);
	mkdir("/mnt/sg", 0775);
	chown("/mnt/sg", 0, 4242);
	chmod("/mnt/sg", 02775);
	close(open("/mnt/sg/f", O_CREAT | O_WRONLY, 0644));
	mkdir("/mnt/sg/d", 0755);
	struct stat f, d, own;
	stat("/mnt/sg/f", &f);
	stat("/mnt/sg/d", &d);
	stat("/mnt/wide-owner", &own);
	vt_expect_ret("nouid32-umount", sys_umount("/mnt"), 0);
	vt_result("large-file-set", ro_features(dev) & EXT3_LARGE_FILE, "%x", ro_features(dev));
	unsigned char raw[256] = {0};
	int r = raw_inode(dev, own.st_ino, raw);
	vt_result("nouid32-overflow-ids",
		  r == 0 && le16(raw + 2) == 65534 && le16(raw + 24) == 65534 && le16(raw + 120) == 0 &&
			  le16(raw + 122) == 0,
		  "uid %u:%u gid %u:%u", le16(raw + 120), le16(raw + 2), le16(raw + 122), le16(raw + 24));
	vt_result("setgid-file", f.st_gid == 4242 && !(f.st_mode & S_ISGID), "gid %u mode %o", (unsigned)f.st_gid,
		  (unsigned)f.st_mode);
	vt_result("setgid-subdir", d.st_gid == 4242 && (d.st_mode & S_ISGID), "gid %u mode %o", (unsigned)d.st_gid,
		  (unsigned)d.st_mode);
}

// An inode whose extra fields fill its slot has no room for in-inode
// attributes, whatever the next slot begins with: here a freed inode
// whose first word reads as the attribute magic. On a fresh copy of the
// volume, where new files take consecutive slots.
static void extra_isize_tests(const char *dev)
{
	vt_expect_ret("full-extra-copy", copy_image("/images/idx.img", dev), 0);
	vt_expect_ret("full-extra-mount", sys_mount(dev, "/mnt", "ext3", 0, "user_xattr"), 0);
	struct stat a = {0}, b = {0};
	char first[32] = "", second[32] = "";
	for (int i = 0; i < 8; i++) {
		strcpy(first, second);
		snprintf(second, sizeof(second), "/mnt/full-%d", i);
		close(open(second, O_CREAT | O_WRONLY, 0644));
		b = a;
		stat(second, &a);
		// The second slot of a pair in one inode-table block.
		if (b.st_ino && a.st_ino == b.st_ino + 1 && (b.st_ino - 1) % 4 != 3)
			break;
	}
	unlink(second);
	vt_expect_ret("full-extra-umount", sys_umount("/mnt"), 0);
	unsigned isize = 0;
	long slot = inode_slot(dev, b.st_ino, &isize);
	int pair = a.st_ino == b.st_ino + 1 && (b.st_ino - 1) % 4 != 3 && slot > 0 && isize == 256;
	vt_result("full-extra-pair", pair, "inodes %lu %lu size %u", (unsigned long)b.st_ino, (unsigned long)a.st_ino,
		  isize);
	if (!pair)
		return;
	int fd = open(dev, O_WRONLY);
	const unsigned char extra[2] = {128, 0}, magic[4] = {0x00, 0x00, 0x02, 0xea};
	pwrite(fd, extra, sizeof(extra), slot + 128);
	pwrite(fd, magic, sizeof(magic), slot + isize);
	close(fd);
	vt_expect_ret("full-extra-remount", sys_mount(dev, "/mnt", "ext3", 0, "user_xattr"), 0);
	char v[8];
	vt_expect_ret("full-extra-getxattr", getxattr(first, "user.none", v, sizeof(v)) < 0 ? errno : 0, ENODATA);
	vt_expect_ret("full-extra-listxattr", listxattr(first, v, sizeof(v)), 0);
	vt_expect_ret("full-extra-setxattr", setxattr(first, "user.kept", "1", 1, 0), 0);
	vt_result("full-extra-readback", getxattr(first, "user.kept", v, sizeof(v)) == 1 && v[0] == '1', "%c", v[0]);
	vt_expect_ret("full-extra-end", sys_umount("/mnt"), 0);
}

static long nlink_of(const char *path)
{
	struct stat st;
	return stat(path, &st) ? -errno : (long)st.st_nlink;
}

// The name operations a volume's link counts and types depend on; e2fsck
// on the host checks what they leave.
static void name_tests(void)
{
	char p[300];
	struct stat st, parent;
	vt_expect_ret("ops-mkdirs", mkdir("/mnt/ops", 0755) | mkdir("/mnt/ops/a", 0755) | mkdir("/mnt/ops/b", 0755) |
					    mkdir("/mnt/ops/a/sub", 0755),
		      0);
	// A directory moved to another parent takes one link with it and
	// its ".." names the new parent.
	vt_expect_ret("ops-move-dir", rename("/mnt/ops/a/sub", "/mnt/ops/b/sub"), 0);
	vt_result("ops-move-dir-links",
		  nlink_of("/mnt/ops/a") == 2 && nlink_of("/mnt/ops/b") == 3 && stat("/mnt/ops/b/sub/..", &st) == 0 &&
			  stat("/mnt/ops/b", &parent) == 0 && st.st_ino == parent.st_ino,
		  "links %ld %ld", nlink_of("/mnt/ops/a"), nlink_of("/mnt/ops/b"));
	// Over an empty directory: the target, still open, has no link left
	// and the parent one link fewer; over a full one: refused.
	mkdir("/mnt/ops/b/empty", 0755);
	mkdir("/mnt/ops/a/x", 0755);
	int fd = open("/mnt/ops/b/empty", O_RDONLY | O_DIRECTORY);
	vt_expect_ret("ops-over-empty-dir", rename("/mnt/ops/a/x", "/mnt/ops/b/empty"), 0);
	long target = fd >= 0 && fstat(fd, &st) == 0 ? (long)st.st_nlink : -1;
	vt_result("ops-over-empty-dir-links",
		  target == 0 && nlink_of("/mnt/ops/a") == 2 && nlink_of("/mnt/ops/b") == 4,
		  "target %ld, parents %ld %ld", target, nlink_of("/mnt/ops/a"), nlink_of("/mnt/ops/b"));
	close(fd);
	close(open("/mnt/ops/b/sub/f", O_CREAT | O_WRONLY, 0644));
	vt_expect_ret("ops-over-full-dir", rename("/mnt/ops/b/empty", "/mnt/ops/b/sub") < 0 ? errno : 0, ENOTEMPTY);
	// A device node keeps its number and reports its type.
	vt_expect_ret("ops-mknod", mknod("/mnt/ops/chr", S_IFCHR | 0600, makedev(4, 5)), 0);
	vt_result("ops-mknod-dev", stat("/mnt/ops/chr", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(4, 5),
		  "mode %o", st.st_mode);
	// Names of 255 bytes are made and found; 256 are too long.
	memset(p, 'n', sizeof(p));
	memcpy(p, "/mnt/ops/", 9);
	p[9 + 255] = 0;
	fd = open(p, O_CREAT | O_WRONLY, 0644);
	vt_result("ops-name-255", fd >= 0 && stat(p, &st) == 0, "errno %d", errno);
	close(fd);
	p[9 + 255] = 'n';
	p[9 + 256] = 0;
	vt_expect_ret("ops-name-256", stat(p, &st) < 0 ? errno : 0, ENAMETOOLONG);
	// A link target of 59 bytes lives in the inode, one of 60 in a block.
	memset(p, 't', 60);
	p[60] = 0;
	int slow = symlink(p, "/mnt/ops/long");
	p[59] = 0;
	int fast = symlink(p, "/mnt/ops/short");
	long sb = lstat("/mnt/ops/long", &st) ? -1 : (long)st.st_blocks;
	long fb = lstat("/mnt/ops/short", &st) ? -1 : (long)st.st_blocks;
	char got[64] = "";
	long n = readlink("/mnt/ops/short", got, sizeof(got));
	vt_result("ops-symlink-sizes", !slow && !fast && sb == 2 && fb == 0 && n == 59 && !memcmp(got, p, 59),
		  "blocks %ld %ld, read %ld", sb, fb, n);
	// An indexed directory gives "." and ".." first.
	DIR *d = opendir("/mnt/big");
	struct dirent *e1 = d ? readdir(d) : NULL;
	int dot_first = e1 && !strcmp(e1->d_name, ".");
	struct dirent *e2 = d ? readdir(d) : NULL;
	int dotdot_second = e2 && !strcmp(e2->d_name, "..");
	if (d)
		closedir(d);
	vt_result("ops-indexed-dots-first", dot_first && dotdot_second, "%d %d", dot_first, dotdot_second);
	// A one-block directory is read in hash order, not in the order its
	// names were made; every name once.
	mkdir("/mnt/ops/small", 0755);
	int made = 0;
	for (int i = 0; i < 24; i++) {
		snprintf(p, sizeof(p), "/mnt/ops/small/s%02d", i);
		made += close(open(p, O_CREAT | O_WRONLY, 0644)) == 0;
	}
	d = opendir("/mnt/ops/small");
	struct dirent *e;
	int seen[24] = {0}, order = 0, inorder = 1, dots = 0, i;
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			dots++;
		else if (sscanf(e->d_name, "s%02d", &i) == 1 && i >= 0 && i < 24) {
			seen[i]++;
			inorder &= i == order++;
		}
	}
	if (d)
		closedir(d);
	int once = 1;
	for (i = 0; i < 24; i++)
		once &= seen[i] == 1;
	vt_result("ops-small-dir-hash-order", made == 24 && once && dots == 2 && !inorder, "made %d once %d in order %d",
		  made, once, inorder);
}

// Two names of one legacy hash ("cinfkdrs" and "ipdgpkgx"; that hash takes
// no seed), made in this order into a fresh directory of 1 KiB blocks: 62
// fill its block, the last of them the lowest hash and the rest 28 below
// the pair and 31 above, so the 63rd turns it into an index whose first
// split falls between the two, the new leaf's entry carrying the collision
// bit. A look-up of the one in the second leaf goes on there from the
// first; hash order reads both in one chain, a record at a time.
static const char *const coll_names[63] = {
	"kmvigunz", "hwdpytvp", "yvikcjka", "sjagfmtu", "mwmncsug", "lwjbatuc", "oryooqsg", "ifdopign", "oqgxyenu",
	"ipdgpkgx", "hbbfjlqs", "mtgjerqi", "qfykvoph", "kugdxzuw", "vcouinrc", "sdbegoia", "wsooorcq", "orlxbxxw",
	"gsuhatll", "hpruttci", "ptcnbddb", "udinxkmx", "qvwopswc", "okrnyipa", "yqajtcpa", "xmeoogua", "nydehwda",
	"ytkjmccc", "ialjevtg", "ezklcvpc", "ubtmouxt", "bozpfvrg", "ggxacino", "fzqputzf", "wikyhqja", "wqsesbap",
	"pcxjkecc", "gfxurgvm", "auemogay", "mdmngaiz", "nzapsatv", "toespsem", "ufqqrijv", "mmsatccc", "zyggmhsk",
	"dojecrzw", "csydmdjm", "yfmzwhcn", "fuejhthx", "muqpvkwt", "ecleokvx", "sgqhujpa", "ghtayoko", "qihxwmin",
	"tpjqfxce", "geeplbwc", "ihyezbud", "wisljuzs", "uftaqcbb", "cavaggbp", "cinfkdrs", "okcbitbv", "zsdpcwfc",
};

static void collision_tests(void)
{
	vt_expect_ret("coll-umount", sys_umount("/mnt"), 0);
	int dev = open("/dev/ram0", O_RDWR);
	// New indexes take the super block's default hash: legacy.
	vt_expect_ret("coll-legacy", dev >= 0 && pwrite(dev, "", 1, 1024 + 252) == 1 && fsync(dev) == 0, 1);
	close(dev);
	vt_expect_ret("coll-mount", sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
	char p[64];
	int bad = mkdir("/mnt/coll", 0755) != 0, flags = 0;
	for (int i = 0; i < 63; i++) {
		snprintf(p, sizeof(p), "/mnt/coll/%s", coll_names[i]);
		int fd = open(p, O_CREAT | O_EXCL | O_WRONLY, 0644);
		bad += fd < 0;
		close(fd);
	}
	// Looked up afresh, not from the names the creates left cached.
	vt_expect_ret("coll-remount", sys_umount("/mnt") | sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
	int fd = open("/mnt/coll", O_RDONLY | O_DIRECTORY);
	vt_result("coll-indexed", !bad && ioctl(fd, EXT3_IOC_GETFLAGS, &flags) == 0 && (flags & EXT3_INDEX_FL),
		  "%d failed, flags %x", bad, flags);
	int missing = 0;
	for (int i = 0; i < 63; i++) {
		snprintf(p, sizeof(p), "/mnt/coll/%s", coll_names[i]);
		missing += access(p, F_OK) != 0;
	}
	vt_result("coll-every-name-found", missing == 0, "%d missing", missing);
	// Each call has room for one record.
	char buf[40], seen[63] = {0};
	int dots = 0, stray = 0, twice = 0;
	long got;
	while (fd >= 0 && (got = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
		struct user_dirent64 *d = (struct user_dirent64 *)buf;
		int i = 0;
		while (i < 63 && strcmp(coll_names[i], d->d_name))
			i++;
		if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
			dots++;
		else if (i == 63)
			stray++;
		else
			twice += seen[i]++ != 0;
		stray += got != d->d_reclen;
	}
	close(fd);
	int unseen = 0;
	for (int i = 0; i < 63; i++)
		unseen += !seen[i];
	vt_result("coll-readdir-each-once", dots == 2 && !stray && !twice && !unseen,
		  "dots %d stray %d twice %d unseen %d", dots, stray, twice, unseen);
}

// A rename inside a one-block directory whose block the new name would
// overflow: adding it moves every record into the new index's leaves, so
// the old name is looked up again where it went and removed there.
static void rename_in_full_block(void)
{
	char p[64];
	struct stat st;
	int bad = mkdir("/mnt/ren", 0755) != 0;
	for (int i = 0; i < 62; i++) {	/* 16-byte records fill the 1000 bytes after ".." */
		snprintf(p, sizeof(p), "/mnt/ren/ren-%03d", i);
		int fd = open(p, O_CREAT | O_EXCL | O_WRONLY, 0644);
		bad += fd < 0;
		close(fd);
	}
	bad += stat("/mnt/ren", &st) != 0 || st.st_size != 1024;
	vt_expect_ret("ren-full-block", bad ? -1 : rename("/mnt/ren/ren-005", "/mnt/ren/ren-new"), 0);
	vt_expect_ret("ren-remount", sys_umount("/mnt") | sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
	int old = access("/mnt/ren/ren-005", F_OK) ? errno : 0, now = access("/mnt/ren/ren-new", F_OK);
	vt_result("ren-old-name-gone", old == ENOENT && now == 0 && stat("/mnt/ren", &st) == 0 && st.st_size == 3072,
		  "old %d new %d size %ld", old, now, (long)st.st_size);
}

// The on-disk orphan list as the device shows it: its head from the super
// block, and an inode's link to the next orphan (its deletion-time slot).
static unsigned last_orphan(void)
{
	unsigned char sb[4] = {0};
	int fd = open("/dev/ram0", O_RDONLY);
	pread(fd, sb, sizeof(sb), 1024 + 232);
	close(fd);
	return le32(sb);
}

static unsigned next_orphan(unsigned long ino)
{
	unsigned char raw[256];
	return raw_inode("/dev/ram0", ino, raw) ? ~0u : le32(raw + 20);
}

// Two open files lose their last names: the newer heads the list and
// links to the older. The older closed first is unlinked from behind the
// newer; the newer closed last empties the list.
static void orphan_list(void)
{
	struct stat a, b;
	int fa = open("/mnt/orph-a", O_CREAT | O_RDWR, 0644), fb = open("/mnt/orph-b", O_CREAT | O_RDWR, 0644);
	int ok = fa >= 0 && fb >= 0 && fstat(fa, &a) == 0 && fstat(fb, &b) == 0 && last_orphan() == 0;
	ok = ok && unlink("/mnt/orph-a") == 0 && unlink("/mnt/orph-b") == 0;
	unsigned head = last_orphan(), b_next = next_orphan(b.st_ino), a_next = next_orphan(a.st_ino);
	vt_result("orphan-two", ok && head == b.st_ino && b_next == a.st_ino && a_next == 0, "head %u, next %u %u",
		  head, b_next, a_next);
	close(fa);
	head = last_orphan();
	b_next = next_orphan(b.st_ino);
	vt_result("orphan-older-gone", head == b.st_ino && b_next == 0, "head %u, next %u", head, b_next);
	close(fb);
	vt_expect_ret("orphan-none-left", last_orphan(), 0);
}

// The empty test reads every block: an indexed directory has no names in
// its root, only in the blocks after it; emptied, it goes.
static void rmdir_multi_block(void)
{
	vt_expect_ret("rmdir-names-past-block-0", rmdir("/mnt/big") < 0 ? errno : 0, ENOTEMPTY);
	char p[64];
	int bad = unlink("/mnt/ren/ren-new") != 0;
	for (int i = 0; i < 62; i++) {
		snprintf(p, sizeof(p), "/mnt/ren/ren-%03d", i);
		bad += i != 5 && unlink(p) != 0;
	}
	vt_expect_ret("rmdir-emptied-index", bad ? -1 : rmdir("/mnt/ren"), 0);
}

static void run_index_volume(void)
{
	damage_tests();
	vt_expect_ret("idx-copy", copy_image("/images/idx.img", "/dev/ram0"), 0);
	vt_result("large-file-absent", !(ro_features("/dev/ram0") & EXT3_LARGE_FILE), "%x", ro_features("/dev/ram0"));
	vt_expect_ret("idx-mount", sys_mount("/dev/ram0", "/mnt", "ext3", 0, "user_xattr"), 0);
	index_tests();
	name_tests();
	ioctl_tests();
	xattr_tests();
	xattr_replace_tests();
	xattr_share_race();
	xattr_full_race();
	collision_tests();
	rename_in_full_block();
	orphan_list();
	rmdir_multi_block();
	vt_expect_ret("idx-umount", sys_umount("/mnt"), 0);
	inode_write_tests("/dev/ram0");
	extra_isize_tests("/dev/ram1");
	dump_image("/dev/ram0");
}

static long group_add_reserved(int fd, unsigned group, unsigned bb, unsigned ib, unsigned it, unsigned blocks,
			       unsigned short reserved)
{
	struct ext3_new_group_input in = {group, bb, ib, it, blocks, reserved, 0};
	return ioctl(fd, EXT3_IOC_GROUP_ADD, &in) ? -errno : 0;
}

static long group_add(int fd, unsigned group, unsigned bb, unsigned ib, unsigned it, unsigned blocks)
{
	struct ext3_new_group_input in = {group, bb, ib, it, blocks, 0, 0};
	return ioctl(fd, EXT3_IOC_GROUP_ADD, &in) ? -errno : 0;
}

// On a RAM disk the volume is copied in and sent back over the console;
// on the AHCI disk (grown on the host) it is there already and the host
// checks the disk itself.
static void run_grow_volume(const char *dev)
{
	struct geo g;
	int ram = !strncmp(dev, "/dev/ram", 8);
	if (ram)
		vt_expect_ret("grow-copy", copy_image("/images/grow.img", dev), 0);
	read_geo(dev, &g);
	vt_expect_ret("grow-mount", sys_mount(dev, "/mnt", "ext3", 0, NULL), 0);
	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	struct statfs before;
	statfs("/mnt", &before);
	// A remount asking for more blocks grows the last group that far.
	char opt[32];
	struct statfs part;
	snprintf(opt, sizeof(opt), "resize=%u", g.blocks + 712);
	vt_result("grow-remount-resize",
		  sys_mount(dev, "/mnt", "ext3", MS_REMOUNT, opt) == 0 && statfs("/mnt", &part) == 0 &&
			  part.f_blocks == before.f_blocks + 712 && part.f_bfree == before.f_bfree + 712,
		  "blocks %ld -> %ld", (long)before.f_blocks, (long)part.f_blocks);
	unsigned count = 2 * g.bpg + g.first;
	// The last group grows to its full size, then no further.
	vt_expect_ret("grow-extend", ioctl(fd, EXT3_IOC_GROUP_EXTEND, &count), 0);
	count += 100;
	vt_expect_ret("grow-extend-full", ioctl(fd, EXT3_IOC_GROUP_EXTEND, &count) ? errno : 0, EPERM);
	// Group 2 carries no backup: bitmaps and table at its start.
	unsigned start = 2 * g.bpg + g.first;
	vt_expect_ret("grow-add-wrong-group", group_add(fd, 3, start, start + 1, start + 2, g.bpg), -EINVAL);
	vt_expect_ret("grow-add-same-bitmaps", group_add(fd, 2, start, start, start + 2, g.bpg), -EINVAL);
	vt_expect_ret("grow-add-outside", group_add(fd, 2, start + g.bpg, start + 1, start + 2, g.bpg), -EINVAL);
	vt_expect_ret("grow-add-2", group_add(fd, 2, start, start + 1, start + 2, g.bpg), 0);
	// Group 3 holds backups: super block, descriptors, reserved ones.
	start += g.bpg;
	unsigned over = 1 + 1 + g.reserved_gdt;
	vt_expect_ret("grow-add-over-backup", group_add(fd, 3, start + 1, start + over, start + over + 1, g.bpg - 1),
		      -EINVAL);
	// Its reserved blocks add to the volume's.
	const unsigned rblocks = g.rblocks + 50;
	vt_expect_ret("grow-add-3",
		      group_add_reserved(fd, 3, start + over, start + over + 1, start + over + 2, g.bpg - 1, 50), 0);
	// The new room counts and takes data.
	struct statfs sf;
	vt_result("grow-statfs", statfs("/mnt", &sf) == 0 && sf.f_blocks > before.f_blocks + 2 * g.bpg &&
					 sf.f_bfree > before.f_bfree + 2 * g.bpg && sf.f_bavail == sf.f_bfree - rblocks &&
					 sf.f_files == 4 * g.ipg,
		  "blocks %ld -> %ld, free %ld, avail %ld, files %ld", (long)before.f_blocks, (long)sf.f_blocks,
		  (long)sf.f_bfree, (long)sf.f_bavail, (long)sf.f_files);
	// The overhead is counted again after a minixdf mount turns to bsddf.
	struct statfs mx, bsd;
	vt_result("grow-statfs-minixdf",
		  sys_mount(dev, "/mnt", "ext3", MS_REMOUNT, "minixdf") == 0 && statfs("/mnt", &mx) == 0 &&
			  sys_mount(dev, "/mnt", "ext3", MS_REMOUNT, "bsddf") == 0 && statfs("/mnt", &bsd) == 0 &&
			  mx.f_blocks > sf.f_blocks && bsd.f_blocks == sf.f_blocks,
		  "blocks %ld, minixdf %ld, bsddf %ld", (long)sf.f_blocks, (long)mx.f_blocks, (long)bsd.f_blocks);
	vt_expect_ret("grow-use", write_pattern("/mnt/fill", O_CREAT | O_WRONLY, 1 << 20, 7), 0);
	close(fd);
	vt_expect_ret("grow-umount", sys_umount("/mnt"), 0);
	// A fresh mount counts the overhead the grown one found.
	struct statfs fresh;
	vt_result("grow-statfs-fresh",
		  sys_mount(dev, "/mnt", "ext3", 0, NULL) == 0 && statfs("/mnt", &fresh) == 0 &&
			  sys_umount("/mnt") == 0 && fresh.f_blocks == sf.f_blocks,
		  "blocks %ld, fresh %ld", (long)sf.f_blocks, (long)fresh.f_blocks);
	read_geo(dev, &g);
	vt_result("grow-blocks", g.blocks == 4 * g.bpg && g.rblocks == rblocks && g.inodes == 4 * g.ipg,
		  "%u blocks, %u reserved, %u inodes", g.blocks, g.rblocks, g.inodes);
	if (ram)
		dump_image(dev);
}

// Group 32 starts a second descriptor block: a reserved block comes into
// use and the descriptor array is replaced under its readers.
static void run_grow_gdb(const char *dev)
{
	struct geo g;
	vt_expect_ret("gdb-copy", copy_image("/images/gdb.img", dev), 0);
	read_geo(dev, &g);
	if (vt_expect_ret("gdb-mount", sys_mount(dev, "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	unsigned start = 32 * g.bpg + g.first;
	vt_expect_ret("gdb-add-32", group_add(fd, 32, start, start + 1, start + 2, g.bpg), 0);
	vt_expect_ret("gdb-use", write_pattern("/mnt/fill", O_CREAT | O_WRONLY, 1 << 20, 3), 0);
	close(fd);
	vt_expect_ret("gdb-umount", sys_umount("/mnt"), 0);
	struct geo after;
	read_geo(dev, &after);
	vt_result("gdb-blocks", after.blocks == 33 * g.bpg + g.first && after.reserved_gdt == g.reserved_gdt - 1,
		  "%u blocks, %u reserved", after.blocks, after.reserved_gdt);
	// The mount checks every descriptor, the new block's included.
	vt_expect_ret("gdb-mount-again", sys_mount(dev, "/mnt", "ext3", MS_RDONLY, NULL), 0);
	vt_expect_ret("gdb-umount-again", sys_umount("/mnt"), 0);
}

// Mounted from the super block's copy in group 1, a grow keeps each
// backup at its own place in the backup groups: the new group's bitmaps
// are not overwritten by copies of the mounted super block and descriptor
// block, and the mounted copy itself records the new size.
static void run_grow_backup_sb(const char *dev)
{
	struct geo g;
	unsigned char blk[1024];
	vt_expect_ret("bsb-copy", copy_image("/images/grow.img", dev), 0);
	read_geo(dev, &g);
	unsigned backup = g.bpg + g.first, start = 2 * g.bpg + g.first, count = start;
	char opt[128], want[160], line[512] = "";
	snprintf(opt, sizeof(opt), "sb=%u,resuid=5,errors=remount-ro,nouser_xattr,noreservation,commit=7,data_err=abort",
		 backup);
	if (vt_expect_ret("bsb-mount", sys_mount(dev, "/mnt", "ext3", 0, opt), 0) != 1)
		return;
	// The mount line names what differs from the defaults, in its order;
	// the volume's defaults hold user_xattr and errors=continue.
	snprintf(want, sizeof(want),
		 ",sb=%u,resuid=5,errors=remount-ro,nouser_xattr,noreservation,commit=7,data=ordered,"
		 "data_err=abort ",
		 backup);
	FILE *mf = fopen("/proc/mounts", "r");
	while (mf && fgets(line, sizeof(line), mf) && !strstr(line, " /mnt "))
		;
	if (mf)
		fclose(mf);
	vt_result("bsb-mount-line", strstr(line, want) != NULL, "%s", line);
	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	vt_expect_ret("bsb-extend", ioctl(fd, EXT3_IOC_GROUP_EXTEND, &count), 0);
	vt_expect_ret("bsb-add-2", group_add(fd, 2, start, start + 1, start + 2, g.bpg), 0);
	close(fd);
	vt_expect_ret("bsb-umount", sys_umount("/mnt"), 0);
	int dfd = open(dev, O_RDONLY);
	unsigned char desc[32];
	unsigned bad = 0;
	// Neither bitmap of group 2 holds a copy of the super block or of the
	// descriptor block.
	pread(dfd, desc, sizeof(desc), (long)(backup + 1) * 1024);
	for (unsigned i = 0; i < 2; i++) {
		pread(dfd, blk, sizeof(blk), (long)(start + i) * 1024);
		bad |= (le16(blk + 56) == 0xEF53 || !memcmp(blk, desc, sizeof(desc))) << i;
	}
	pread(dfd, blk, sizeof(blk), (long)backup * 1024);
	close(dfd);
	vt_result("bsb-bitmaps-kept", bad == 0, "%x", bad);
	vt_result("bsb-backup-grown", le32(blk + 4) == 3 * g.bpg + g.first, "%u blocks", le32(blk + 4));
}

// Two resizers add the same group, whose inode table takes the journal
// several transactions to clear: one adds it, the other is refused, and
// neither holds up the commit the other waits for.
static void run_grow_race(const char *dev)
{
	struct geo g;
	vt_expect_ret("race-copy", copy_image("/images/race.img", dev), 0);
	read_geo(dev, &g);
	if (vt_expect_ret("race-mount", sys_mount(dev, "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	unsigned start = 2 * g.bpg + g.first, count = start;
	vt_expect_ret("race-extend", ioctl(fd, EXT3_IOC_GROUP_EXTEND, &count), 0);
	int go[2], res[2];
	pid_t racer[2];
	pipe(go);
	for (int i = 0; i < 2; i++) {
		racer[i] = fork();
		if (racer[i] == 0) {
			char c;
			read(go[0], &c, 1);
			long r = group_add(fd, 2, start, start + 1, start + 2, g.bpg);
			_exit(r == 0 ? 0 : r == -EBUSY || r == -EINVAL ? 1 : 2);
		}
	}
	write(go[1], "gg", 2);
	for (int i = 0; i < 2; i++) {
		int st = -1, waited = 0;
		while (waitpid(racer[i], &st, WNOHANG) == 0 && waited++ < 300)
			usleep(100000);
		res[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	close(go[0]);
	close(go[1]);
	vt_result("race-add", res[0] >= 0 && res[1] >= 0 && res[0] + res[1] == 1, "%d %d", res[0], res[1]);
	close(fd);
	if (res[0] < 0 || res[1] < 0)
		return;
	vt_expect_ret("race-umount", sys_umount("/mnt"), 0);
	read_geo(dev, &g);
	vt_result("race-blocks", g.blocks == 3 * g.bpg + g.first, "%u blocks", g.blocks);
}

// The disk was not grown: extending the last group past its end is
// refused and the volume keeps its size.
static void run_grow_short(const char *dev)
{
	struct geo g, after;
	read_geo(dev, &g);
	if (vt_expect_ret("short-mount", sys_mount(dev, "/mnt", "ext3", 0, NULL), 0) != 1)
		return;
	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	unsigned count = 2 * g.bpg + g.first;
	vt_expect_ret("short-extend", ioctl(fd, EXT3_IOC_GROUP_EXTEND, &count) ? errno : 0, ENOSPC);
	close(fd);
	vt_expect_ret("short-umount", sys_umount("/mnt"), 0);
	read_geo(dev, &after);
	vt_result("short-blocks-kept", after.blocks == g.blocks, "%u blocks, was %u", after.blocks, g.blocks);
}

int main(void)
{
	char cmdline[512] = "";
	mkdir("/proc", 0755);
	sys_mount("proc", "/proc", "proc", 0, NULL);
	int fd = open("/proc/cmdline", O_RDONLY);
	if (fd >= 0) {
		read(fd, cmdline, sizeof(cmdline) - 1);
		close(fd);
	}
	mkdir("/mnt", 0755);
	if (strstr(cmdline, "ext3feat=grow-short"))
		run_grow_short("/dev/sda");
	else if (strstr(cmdline, "ext3feat=grow-disk"))
		run_grow_volume("/dev/sda");
	else if (strstr(cmdline, "ext3feat=grow")) {
		run_grow_gdb("/dev/ram2");
		run_grow_backup_sb("/dev/ram0");
		run_grow_race("/dev/ram0");
		run_grow_volume("/dev/ram1");
	}
	else
		run_index_volume();
	vt_end();
}
