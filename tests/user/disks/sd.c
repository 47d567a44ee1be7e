// An AHCI disk as /dev/sda with the partitions sfdisk wrote on the host:
// /proc/partitions and sysfs as sfdisk said, every byte read through the
// disk and a partition is the host's pattern ((s * 31) ^ (j * 7) ^ (s >> 8)
// for byte j of sector s, table sectors excepted), writes through a
// partition read back from the disk past the cache, the size and geometry
// ioctls, SG_IO on the block device with the command filter for a caller
// without rights. With "injected" on the command line the host fails reads
// of sector 2100: that block alone fails, its neighbours read. With
// "retried" it fails the first such read only: the retry returns the
// host's bytes. With "resets" the host is reset while another process
// reads, and every byte read is the host's. With "quiesce" the unit's
// sysfs state holds a reader's I/O and lets it go again. Reads and writes
// of many pieces of memory land where they should.
#include "vorix/blk_abi.h"
#include "vorix/bsg_abi.h"
#include "vorix/fcntl.h"
#include "vorix/scsi_status_abi.h"
#include "vorix/sg_abi.h"
#include "vt.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define SECTORS 16384
#define BAD_SECTOR 2100

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_pread(long fd, void *b, long n, long off) { return vt_syscall4(__NR_pread64, fd, b, n, off); }
static long sys_pwrite(long fd, const void *b, long n, long off) { return vt_syscall4(__NR_pwrite64, fd, b, n, off); }
static long sys_ioctl(long fd, long req, void *arg) { return vt_syscall3(__NR_ioctl, fd, req, arg); }

static unsigned char pat(unsigned s, unsigned j) { return (unsigned char)(((s * 31) ^ (j * 7) ^ (s >> 8)) & 0xff); }

static int check_sectors(const unsigned char *buf, unsigned first, unsigned n)
{
	for (unsigned s = 0; s < n; s++)
		for (unsigned j = 0; j < 512; j++)
			if (buf[s * 512 + j] != pat(first + s, j))
				return 0;
	return 1;
}

static char *slurp(const char *path)
{
	static char buf[8192];
	long fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return NULL;
	long n = vt_syscall3(__NR_read, fd, buf, sizeof(buf) - 1);
	vt_syscall1(__NR_close, fd);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

static long read_num(const char *path)
{
	char *s = slurp(path);
	return s ? strtol(s, NULL, 10) : -1;
}

static long write_num(const char *path, long v)
{
	char buf[24];
	int n = snprintf(buf, sizeof(buf), "%ld", v);
	long fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = vt_syscall3(__NR_write, fd, buf, n);
	vt_syscall1(__NR_close, fd);
	return r;
}

static void sg_hdr(sg_io_hdr *h, unsigned char *sense, const unsigned char *cdb, int cdb_len, int dir, void *buf,
		   unsigned len)
{
	memset(h, 0, sizeof(*h));
	h->interface_id = 'S';
	h->dxfer_direction = dir;
	h->cmd_len = (unsigned char)cdb_len;
	h->mx_sb_len = 32;
	h->dxfer_len = len;
	h->dxferp = (uintptr_t)buf;
	h->cmdp = (uintptr_t)cdb;
	h->sbp = (uintptr_t)sense;
	h->timeout = 20000;
}

static long sg_io(long fd, sg_io_hdr *h, unsigned char *sense, const unsigned char *cdb, int cdb_len, int dir,
		  void *buf, unsigned len)
{
	sg_hdr(h, sense, cdb, cdb_len, dir, buf, len);
	return sys_ioctl(fd, SG_IO, h);
}

static unsigned char dbuf[65536] __attribute__((aligned(4096)));

static void partitions(void)
{
	char *pp = slurp("/proc/partitions");
	vt_result("proc partitions", pp && strstr(pp, " 8        0       8192 sda\n") && strstr(pp, " sda1\n") &&
		  strstr(pp, " sda5\n") && strstr(pp, " sda6\n"), "%s", pp ? pp : "unreadable");
	vt_expect_ret("sys size", read_num("/sys/block/sda/size"), SECTORS);
	FILE *f = fopen("/disk.expect", "r");
	int n, bad = 0, rows = 0;
	long start, size;
	while (f && fscanf(f, "%d %ld %ld", &n, &start, &size) == 3) {
		char path[80];
		rows++;
		snprintf(path, sizeof(path), "/sys/block/sda/sda%d/start", n);
		long got_start = read_num(path);
		snprintf(path, sizeof(path), "/sys/block/sda/sda%d/size", n);
		long got_size = read_num(path);
		if (got_start != start || got_size != size) {
			vt_printf("sda%d: %ld+%ld, sfdisk %ld+%ld\n", n, got_start, got_size, start, size);
			bad++;
		}
	}
	vt_result("partitions as sfdisk wrote", f && rows == 4 && !bad, "%d rows, %d differ", rows, bad);
	vt_result("scsi_disk class", slurp("/sys/class/scsi_disk/0:0:0:0/cache_type") != NULL, "no cache_type");
}

// The device list: the built-in rows, a text entry added in front, a text
// that does not parse refused.
static void device_list(void)
{
	char *t = slurp("/proc/scsi/device_info");
	vt_result("device list read", t && !strncmp(t, "'Aashima' 'IMAGERY 2400SP' 0x1\n", 31), "%.60s", t ? t : "none");
	long fd = sys_open("/proc/scsi/device_info", O_WRONLY);
	static const char add[] = "VORIXTST:TEST UNIT:0x240\n";
	vt_expect_ret("device list add", vt_syscall3(__NR_write, fd, add, sizeof(add) - 1), sizeof(add) - 1);
	static const char bad[] = "VORIXTST:NO FLAGS";
	vt_expect_ret("device list bad text", vt_syscall3(__NR_write, fd, bad, sizeof(bad) - 1), -EINVAL);
	// More than a page, or a full page with no end: refused before parsing.
	static char big[4097];
	memset(big, 'x', sizeof(big));
	vt_expect_ret("device list page without end", vt_syscall3(__NR_write, fd, big, 4096), -EINVAL);
	big[4095] = '\0';	/* a page that would end well: still too long */
	vt_expect_ret("device list past a page", vt_syscall3(__NR_write, fd, big, 4097), -EINVAL);
	vt_syscall1(__NR_close, fd);
	t = slurp("/proc/scsi/device_info");
	vt_result("device list entry first", t && !strncmp(t, "'VORIXTST' 'TEST UNIT       ' 0x240\n", 36), "%.60s",
		  t ? t : "none");
}

static void reads(void)
{
	long fd = sys_open("/dev/sda", O_RDONLY);
	vt_result("open sda", fd >= 0, "%ld", fd);
	// Sector 2048 onwards: the first partition, no table sector in it.
	static const struct {
		const char *name;
		unsigned first, n;
	} cases[] = {{"first partition head", 2048, 128}, {"unaligned run", 3001, 37}, {"last sectors", SECTORS - 8, 8}};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = sys_pread(fd, dbuf, cases[i].n * 512L, cases[i].first * 512L);
		vt_result(cases[i].name, r == cases[i].n * 512L && check_sectors(dbuf, cases[i].first, cases[i].n),
			  "read %ld", r);
	}
	vt_expect_ret("read at the end", sys_pread(fd, dbuf, 512, SECTORS * 512L), 0);
	unsigned long long size = 0;
	vt_expect_ret("BLKGETSIZE64", sys_ioctl(fd, BLKGETSIZE64, &size), 0);
	vt_result("size", size == SECTORS * 512ULL, "%llu", size);
	int ssz = 0;
	vt_expect_ret("BLKSSZGET", sys_ioctl(fd, BLKSSZGET, &ssz), 0);
	vt_expect_ret("sector size", ssz, 512);
	struct hd_geometry g = {0};
	vt_expect_ret("HDIO_GETGEO", sys_ioctl(fd, HDIO_GETGEO, &g), 0);
	vt_result("geometry", g.heads && g.sectors && g.cylinders && g.start == 0 &&
		  (long)g.heads * g.sectors * g.cylinders <= SECTORS, "%u/%u/%u start %lu", g.heads, g.sectors,
		  g.cylinders, g.start);
	vt_syscall1(__NR_close, fd);

	fd = sys_open("/dev/sda1", O_RDONLY);
	long r = sys_pread(fd, dbuf, 8192, 4096);
	vt_result("through sda1", r == 8192 && check_sectors(dbuf, 2048 + 8, 16), "read %ld", r);
	memset(&g, 0, sizeof(g));
	vt_expect_ret("HDIO_GETGEO sda1", sys_ioctl(fd, HDIO_GETGEO, &g), 0);
	vt_expect_ret("sda1 start", (long)g.start, 2048);
	vt_syscall1(__NR_close, fd);
}

static void writes(void)
{
	long fd = sys_open("/dev/sda6", O_RDWR);
	vt_result("open sda6", fd >= 0, "%ld", fd);
	static unsigned char w[8192];
	for (unsigned i = 0; i < sizeof(w); i++)
		w[i] = (unsigned char)(i * 13 + 5);
	vt_expect_ret("write sda6", sys_pwrite(fd, w, sizeof(w), 4096), sizeof(w));
	vt_expect_ret("fsync", vt_syscall1(__NR_fsync, fd), 0);
	vt_syscall1(__NR_close, fd);
	fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	long r = sys_pread(fd, dbuf, 16384, 8704 * 512L);
	vt_result("written data on the disk", r == 16384 && check_sectors(dbuf, 8704, 8) && !memcmp(dbuf + 4096, w, 8192) &&
		  check_sectors(dbuf + 12288, 8704 + 24, 8), "read %ld", r);
	vt_syscall1(__NR_close, fd);
}

static void pass_through(void)
{
	long fd = sys_open("/dev/sda", O_RDONLY);
	sg_io_hdr h;
	unsigned char sense[32];
	unsigned char inq[96];
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
	long r = sg_io(fd, &h, sense, inquiry, 6, SG_DXFER_FROM_DEV, inq, sizeof(inq));
	vt_result("SG_IO inquiry", r == 0 && h.status == 0 && !h.info && (inq[0] & 0x1f) == 0 &&
		  !memcmp(inq + 8, "ATA     ", 8), "ret %ld status %d host %d", r, h.status, h.host_status);
	unsigned char cap[8];
	static const unsigned char rc10[10] = {0x25};
	r = sg_io(fd, &h, sense, rc10, 10, SG_DXFER_FROM_DEV, cap, 8);
	vt_result("SG_IO read capacity", r == 0 && h.status == 0 && cap[0] == 0 && cap[1] == 0 && cap[2] == 0x3f &&
		  cap[3] == 0xff && cap[6] == 2, "ret %ld", r);
	unsigned char rd[10] = {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 4, 0};
	r = sg_io(fd, &h, sense, rd, 10, SG_DXFER_FROM_DEV, dbuf, 2048);
	vt_result("SG_IO read(10)", r == 0 && h.status == 0 && h.resid == 0 && check_sectors(dbuf, 2048, 4), "ret %ld",
		  r);
	// A buffer off the device's alignment: the data goes through kernel pages
	// and reaches exactly the caller's bytes.
	memset(dbuf, 0, 2048 + 8);
	r = sg_io(fd, &h, sense, rd, 10, SG_DXFER_FROM_DEV, dbuf + 3, 2048);
	vt_result("SG_IO read(10) into an unaligned buffer", r == 0 && h.status == 0 && h.resid == 0 &&
		  check_sectors(dbuf + 3, 2048, 4) && !dbuf[2] && !dbuf[2048 + 3], "ret %ld", r);
	// A command the disk refuses: CHECK CONDITION with sense, not an error of the call.
	static const unsigned char bogus[6] = {0x02};
	r = sg_io(fd, &h, sense, bogus, 6, SG_DXFER_NONE, NULL, 0);
	vt_result("SG_IO check condition", r == 0 && h.status == 2 && h.sb_len_wr > 0 && (sense[2] & 0xf) == 5 &&
		  (h.info & SG_INFO_CHECK), "ret %ld status %d sb %d", r, h.status, h.sb_len_wr);
	h.interface_id = 'Q';
	vt_expect_ret("interface Q", sys_ioctl(fd, SG_IO, &h), -EINVAL);
	r = sg_io(fd, &h, sense, inquiry, 6, SG_DXFER_FROM_DEV, inq, sizeof(inq));
	h.cmd_len = 17;
	vt_expect_ret("command of 17 bytes", sys_ioctl(fd, SG_IO, &h), -EINVAL);
	int v = 0;
	vt_expect_ret("SG_GET_VERSION_NUM", sys_ioctl(fd, SG_GET_VERSION_NUM, &v), 0);
	vt_expect_ret("version", v, 30527);
	vt_syscall1(__NR_close, fd);

	// Without rights: reads pass, writes and state changes from a read-only
	// open do not, and a partition refuses pass-through but answers the
	// harmless requests.
	int pid = fork();
	if (pid == 0) {
		long ro = sys_open("/dev/sda", O_RDONLY);
		long part = sys_open("/dev/sda1", O_RDONLY);
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		int ok = 1;
		ok &= sg_io(ro, &h, sense, inquiry, 6, SG_DXFER_FROM_DEV, inq, sizeof(inq)) == 0 && h.status == 0;
		unsigned char wr[10] = {0x2a, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0};
		ok &= sg_io(ro, &h, sense, wr, 10, SG_DXFER_TO_DEV, dbuf, 512) == -EPERM;
		// Nor may it change the medium's state: START STOP UNIT (start,
		// harmless should it pass) and UNMAP with an empty list.
		static const unsigned char start[6] = {0x1b, 0, 0, 0, 0x01, 0};
		static const unsigned char unmap[10] = {0x42};
		ok &= sg_io(ro, &h, sense, start, 6, SG_DXFER_NONE, NULL, 0) == -EPERM;
		ok &= sg_io(ro, &h, sense, unmap, 10, SG_DXFER_NONE, NULL, 0) == -EPERM;
		ok &= sg_io(part, &h, sense, inquiry, 6, SG_DXFER_FROM_DEV, inq, sizeof(inq)) == -ENOTTY;
		ok &= sys_ioctl(part, SG_GET_VERSION_NUM, &v) == 0;
		_exit(ok ? 0 : 1);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("filter without rights", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
}

// The queue's generic settings, the older send-command record, and an
// SG_IO vector longer than the data it carries.
static void settings(void)
{
	long fd = sys_open("/dev/sda", O_RDWR);
	int v = 300;
	vt_expect_ret("SG_SET_TIMEOUT", sys_ioctl(fd, SG_SET_TIMEOUT, &v), 0);
	vt_expect_ret("SG_GET_TIMEOUT", sys_ioctl(fd, SG_GET_TIMEOUT, NULL), 300);
	v = 0;
	vt_expect_ret("SG_SET_TIMEOUT unset", sys_ioctl(fd, SG_SET_TIMEOUT, &v), 0);
	v = -1;
	vt_expect_ret("SG_SET_RESERVED_SIZE negative", sys_ioctl(fd, SG_SET_RESERVED_SIZE, &v), -EINVAL);
	long max = read_num("/sys/block/sda/queue/max_sectors_kb") * 1024;
	static const struct {
		int set, want;
	} sizes[] = {{0x7fffffff, -1}, {4096, 4096}};
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		v = sizes[i].set;
		int got = 0;
		long r = sys_ioctl(fd, SG_SET_RESERVED_SIZE, &v);
		long r2 = sys_ioctl(fd, SG_GET_RESERVED_SIZE, &got);
		int want = sizes[i].want < 0 ? (int)max : sizes[i].want;
		vt_result("SG reserved size", r == 0 && r2 == 0 && got == want, "set %d: got %d want %d", sizes[i].set,
			  got, want);
	}
	// A reserve kept from before max_sectors_kb was lowered is shown at
	// the new limit.
	v = 0x7fffffff;
	sys_ioctl(fd, SG_SET_RESERVED_SIZE, &v);
	long kb = max / 1024;
	if (kb > 64 && write_num("/sys/block/sda/queue/max_sectors_kb", 64) > 0) {
		int got = 0;
		sys_ioctl(fd, SG_GET_RESERVED_SIZE, &got);
		vt_result("SG reserved size after a lower limit", got == 64 * 1024, "got %d", got);
		write_num("/sys/block/sda/queue/max_sectors_kb", kb);
	} else {
		vt_result("SG reserved size after a lower limit", 0, "max_sectors_kb %ld not lowered", kb);
	}
	v = 0;
	vt_result("SG_EMULATED_HOST", sys_ioctl(fd, SG_EMULATED_HOST, &v) == 0 && v == 1, "%d", v);

	static union {
		scsi_ioctl_command c;
		unsigned char raw[8 + 4096 + 16];
	} sic;
	static const struct {
		const char *name;
		unsigned in, out;
		unsigned char cdb[16];
		long ret;
	} cmds[] = {
		{"send command inquiry", 0, 96, {0x12, 0, 0, 0, 96, 0}, 0},
		{"send command read(10)", 0, 1024, {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 2, 0}, 0},
		{"send command read(16)", 0, 1536, {0x88, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x10, 0, 0, 0, 3, 0, 0}, 0},
		{"send command check condition", 0, 0, {0x02}, 2},
		{"send command input of 4097", 4097, 0, {0x00}, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		memset(&sic, 0, sizeof(sic));
		sic.c.inlen = cmds[i].in;
		sic.c.outlen = cmds[i].out;
		memcpy(sic.c.data, cmds[i].cdb, sizeof(cmds[i].cdb));
		long r = sys_ioctl(fd, SCSI_IOCTL_SEND_COMMAND, &sic);
		int ok = r == cmds[i].ret;
		if (ok && i == 0)
			ok = !memcmp(sic.c.data + 8, "ATA     ", 8);
		if (ok && i == 1)
			ok = check_sectors(sic.c.data, 2048, 2);
		if (ok && i == 2)
			ok = check_sectors(sic.c.data, 2064, 3);
		if (ok && i == 3)
			ok = (sic.c.data[2] & 0xf) == 5;
		vt_result(cmds[i].name, ok, "ret %ld", r);
	}

	// Three vectors of a page for 4608 bytes: cut to two, the second short.
	static unsigned char pages[3 * 4096] __attribute__((aligned(4096)));
	memset(pages, 0xee, sizeof(pages));
	sg_iovec iov[3];
	for (int k = 0; k < 3; k++) {
		iov[k].iov_base = (uintptr_t)(pages + k * 4096);
		iov[k].iov_len = 4096;
	}
	static const unsigned char rd9[10] = {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 9, 0};
	sg_io_hdr h;
	unsigned char sense[32];
	sg_hdr(&h, sense, rd9, 10, SG_DXFER_FROM_DEV, iov, 4608);
	h.iovec_count = 3;
	long r = sys_ioctl(fd, SG_IO, &h);
	vt_result("SG_IO vector cut to the data length", r == 0 && h.status == 0 && h.iovec_count == 2 &&
		  check_sectors(pages, 2048, 9) && pages[4608] == 0xee && pages[8192] == 0xee, "ret %ld count %d",
		  r, h.iovec_count);

	// The CD-ROM packet record through SG_IO: status and residue written
	// back into it, a check condition an I/O error, a bad direction refused.
	static const struct {
		const char *name;
		unsigned char cmd[12];
		unsigned char dir;
		unsigned len;
		long ret;
		int stat;
	} pkts[] = {
		{"packet inquiry", {0x12, 0, 0, 0, 96, 0}, 2, 96, 0, 0},
		{"packet read(10)", {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 2, 0}, 2, 1024, 0, 0},
		{"packet check condition", {0x02}, 3, 0, -EIO, -EIO},
		{"packet bad direction", {0x12, 0, 0, 0, 96, 0}, 7, 96, -EINVAL, 0x5a5a},
	};
	for (unsigned i = 0; i < sizeof(pkts) / sizeof(pkts[0]); i++) {
		cdrom_generic_command cgc;
		unsigned char psense[64];
		memset(&cgc, 0, sizeof(cgc));
		memset(dbuf, 0, 4096);
		memcpy(cgc.cmd, pkts[i].cmd, sizeof(cgc.cmd));
		cgc.buffer = (uintptr_t)dbuf;
		cgc.buflen = pkts[i].len;
		cgc.sense = (uintptr_t)psense;
		cgc.data_direction = pkts[i].dir;
		cgc.timeout = 2000;
		cgc.stat = 0x5a5a;
		r = sys_ioctl(fd, CDROM_SEND_PACKET, &cgc);
		int ok = r == pkts[i].ret && cgc.stat == pkts[i].stat && (r == -EINVAL || cgc.buflen == 0);
		if (ok && i == 0)
			ok = !memcmp(dbuf + 8, "ATA     ", 8);
		if (ok && i == 1)
			ok = check_sectors(dbuf, 2048, 2);
		if (ok && i == 2)
			ok = (psense[2] & 0xf) == 5;
		vt_result(pkts[i].name, ok, "ret %ld stat %d buflen %u", r, cgc.stat, cgc.buflen);
	}
	vt_syscall1(__NR_close, fd);
}

// Requests made of many pieces of memory: direct reads and writes from
// iovecs in pages apart from each other, and SG_IO with an iovec list, land
// byte for byte where the host's pattern says and nowhere else. 150 pieces
// make a table longer than one chunk of 128 entries; 200 are more than the
// host takes in one command and go as several.
struct seg {	/* the 16-byte (base, length) pair of vorix/uio.h, a C++ header */
	void *base;
	unsigned long len;
};
static unsigned char scatter[400 * 4096] __attribute__((aligned(4096)));
static struct seg segs[200];

// n pieces of piece bytes, stride apart, each at a different offset in its
// page (multiples of 512, some crossing into the next page); the rest 0xee.
static unsigned lay_out(unsigned n, unsigned piece, unsigned stride)
{
	memset(scatter, 0xee, sizeof(scatter));
	for (unsigned i = 0; i < n; i++) {
		segs[i].base = scatter + (unsigned long)i * stride + (i * 1536) % 4096;
		segs[i].len = piece;
	}
	return n * piece;
}

// The pieces hold the bytes from the start of sector first on, in order
// (or the written bytes), and every other byte is untouched.
static int check_pieces(unsigned n, unsigned first, const unsigned char *want)
{
	unsigned long off = 0;
	unsigned char *next = scatter;
	for (unsigned i = 0; i < n; i++) {
		unsigned char *b = segs[i].base;
		for (; next < b; next++)
			if (*next != 0xee)
				return 0;
		for (unsigned long k = 0; k < segs[i].len; k++, off++) {
			unsigned char w = want ? want[off] : pat(first + (unsigned)(off / 512), (unsigned)(off % 512));
			if (b[k] != w)
				return 0;
		}
		next = b + segs[i].len;
	}
	for (; next < scatter + sizeof(scatter); next++)
		if (*next != 0xee)
			return 0;
	return 1;
}

static void scattered(void)
{
	static const struct {
		const char *name;
		unsigned n, piece, stride, first;
	} cases[] = {
		{"direct readv of pieces apart", 8, 3072, 3 * 4096, 2048},
		{"direct readv of 150 one-sector pieces", 150, 512, 2 * 4096, 2100},
		{"direct readv of 200 one-sector pieces", 200, 512, 2 * 4096, 3333},
	};
	long fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned len = lay_out(cases[i].n, cases[i].piece, cases[i].stride);
		vt_syscall2(__NR_lseek, fd, cases[i].first * 512L);
		long r = vt_syscall3(__NR_readv, fd, segs, cases[i].n);
		vt_result(cases[i].name, r == len && check_pieces(cases[i].n, cases[i].first, NULL), "read %ld", r);
	}
	vt_syscall1(__NR_close, fd);

	// To the device: pieces apart written to sda6, read back whole.
	static unsigned char w[8 * 3072];
	for (unsigned i = 0; i < sizeof(w); i++)
		w[i] = (unsigned char)(i * 29 + 11);
	fd = sys_open("/dev/sda6", O_RDWR | O_DIRECT);
	lay_out(8, 3072, 3 * 4096);
	for (unsigned i = 0; i < 8; i++)
		memcpy(segs[i].base, w + i * 3072, 3072);
	vt_syscall2(__NR_lseek, fd, 1024 * 512L);
	vt_expect_ret("direct writev of pieces apart", vt_syscall3(__NR_writev, fd, segs, 8), sizeof(w));
	long r = sys_pread(fd, dbuf, sizeof(w), 1024 * 512L);
	vt_result("pieces on the disk in order", r == sizeof(w) && !memcmp(dbuf, w, sizeof(w)), "read %ld", r);
	vt_syscall1(__NR_close, fd);

	static const struct {
		const char *name;
		unsigned n, piece, stride, first;
	} pc[] = {
		{"SG_IO read into iovecs apart", 8, 1024, 2 * 4096, 2048},
		{"SG_IO read into 150 iovecs", 150, 512, 2 * 4096, 2300},
		{"SG_IO read into uneven iovecs", 3, 0, 2 * 4096, 2500},
	};
	fd = sys_open("/dev/sda", O_RDONLY);
	for (unsigned i = 0; i < sizeof(pc) / sizeof(pc[0]); i++) {
		unsigned len = lay_out(pc[i].n, pc[i].piece ? pc[i].piece : 512, pc[i].stride);
		if (!pc[i].piece) {
			segs[0].len = 1000;
			segs[1].len = 1048;
			segs[2].len = 2048;
			len = 4096;
		}
		sg_iovec iov[200];
		for (unsigned k = 0; k < pc[i].n; k++) {
			iov[k].iov_base = (uintptr_t)segs[k].base;
			iov[k].iov_len = segs[k].len;
		}
		unsigned sectors = len / 512;
		unsigned char rd[10] = {0x28, 0, (unsigned char)(pc[i].first >> 24), (unsigned char)(pc[i].first >> 16),
					(unsigned char)(pc[i].first >> 8), (unsigned char)pc[i].first, 0,
					(unsigned char)(sectors >> 8), (unsigned char)sectors, 0};
		sg_io_hdr h;
		unsigned char sense[32];
		sg_hdr(&h, sense, rd, 10, SG_DXFER_FROM_DEV, iov, len);
		h.iovec_count = (unsigned short)pc[i].n;
		r = sys_ioctl(fd, SG_IO, &h);
		vt_result(pc[i].name, r == 0 && h.status == 0 && h.host_status == 0 && h.resid == 0 &&
			  check_pieces(pc[i].n, pc[i].first, NULL), "ret %ld status %d host %d resid %d", r, h.status,
			  h.host_status, h.resid);
	}
	vt_syscall1(__NR_close, fd);
}

static void v4(struct sg_io_v4 *h, const unsigned char *cdb, int len, void *buf, unsigned n, unsigned char *sense)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request_len = (unsigned)len;
	h->request = (uintptr_t)cdb;
	h->din_xfer_len = n;
	h->din_xferp = (uintptr_t)buf;
	h->max_response_len = 32;
	h->response = (uintptr_t)sense;
	h->timeout = 20000;
}

// The version-4 node of the disk: its number from sysfs, SG_IO, headers
// written in a batch and read back, and the refusals.
static void bsg(void)
{
	char *dev = slurp("/sys/class/bsg/0:0:0:0/dev");
	unsigned maj = 0, min = 0;
	vt_result("bsg class device", dev && sscanf(dev, "%u:%u", &maj, &min) == 2, "%s", dev ? dev : "none");
	vt_syscall3(__NR_mknod, "/dev/bsg-sda", 020600, (maj << 8) | min);
	long fd = sys_open("/dev/bsg-sda", O_RDWR);
	vt_result("open bsg", fd >= 0, "%ld", fd);
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
	unsigned char inq[96], sense[32];
	struct sg_io_v4 h[2];
	v4(&h[0], inquiry, 6, inq, sizeof(inq), sense);
	long r = sys_ioctl(fd, SG_IO, &h[0]);
	vt_result("bsg SG_IO inquiry", r == 0 && h[0].device_status == 0 && !h[0].info && !memcmp(inq + 8, "ATA     ", 8),
		  "ret %ld status %u", r, h[0].device_status);
	static unsigned char a[2048], b[1024];
	unsigned char rd1[10] = {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 4, 0}, rd2[10] = {0x28, 0, 0, 0, 0x0b, 0xb9, 0, 0, 2, 0};
	v4(&h[0], rd1, 10, a, sizeof(a), sense);
	v4(&h[1], rd2, 10, b, sizeof(b), sense);
	h[0].usr_ptr = 1;
	h[1].usr_ptr = 2;
	vt_expect_ret("bsg write two", vt_syscall3(__NR_write, fd, h, sizeof(h)), sizeof(h));
	vt_result("bsg commands have their cache", access("/sys/kernel/slab/bsg_cmd", F_OK) == 0, "errno %d", errno);
	memset(h, 0, sizeof(h));
	vt_expect_ret("bsg read two", vt_syscall3(__NR_read, fd, h, sizeof(h)), sizeof(h));
	vt_result("bsg results", h[0].usr_ptr + h[1].usr_ptr == 3 && !h[0].device_status && !h[1].device_status &&
		  check_sectors(a, 2048, 4) && check_sectors(b, 3001, 2), "ptrs %llu %llu",
		  (unsigned long long)h[0].usr_ptr, (unsigned long long)h[1].usr_ptr);
	vt_expect_ret("bsg write of 100 bytes", vt_syscall3(__NR_write, fd, h, 100), -EINVAL);
	v4(&h[0], inquiry, 6, inq, sizeof(inq), sense);
	h[0].guard = 'S';
	vt_expect_ret("bsg guard S", sys_ioctl(fd, SG_IO, &h[0]), -EINVAL);
	v4(&h[0], inquiry, 6, inq, sizeof(inq), sense);
	h[0].subprotocol = 1;
	vt_expect_ret("bsg task management", sys_ioctl(fd, SG_IO, &h[0]), -EINVAL);
	// The disk's queue takes no command with data both ways.
	v4(&h[0], rd1, 10, a, sizeof(a), sense);
	h[0].dout_xfer_len = sizeof(b);
	h[0].dout_xferp = (uintptr_t)b;
	vt_expect_ret("bsg bidirectional", sys_ioctl(fd, SG_IO, &h[0]), -EOPNOTSUPP);
	// A 32-byte command gets a buffer of its own and reaches the host,
	// which takes 16 bytes at most and says so in the transport status.
	static const unsigned char varlen[32] = {0x7f, 0, 0, 0, 0, 0, 0, 24};
	v4(&h[0], varlen, 32, NULL, 0, sense);
	r = sys_ioctl(fd, SG_IO, &h[0]);
	vt_result("bsg 32-byte command", r == 0 && h[0].transport_status == DID_ABORT && h[0].info == 1, "ret %ld transport %u info %u",
		  r, h[0].transport_status, h[0].info);
	vt_syscall1(__NR_close, fd);
	fd = sys_open("/dev/bsg-sda", O_RDWR | O_NONBLOCK);
	vt_expect_ret("bsg nothing done", vt_syscall3(__NR_read, fd, h, sizeof(h[0])), -EAGAIN);
	vt_syscall1(__NR_close, fd);
}

static void injected(void)
{
	long fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	static const struct {
		const char *name;
		unsigned first;
		int fails;
	} cases[] = {{"block before", 2088, 0}, {"block with the bad sector", 2096, 1}, {"block after", 2104, 0}};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(dbuf, 0, 4096);
		long r = sys_pread(fd, dbuf, 4096, cases[i].first * 512L);
		if (cases[i].fails)
			vt_expect_ret(cases[i].name, r, -EIO);
		else
			vt_result(cases[i].name, r == 4096 && check_sectors(dbuf, cases[i].first, 8), "read %ld", r);
	}
	vt_syscall1(__NR_close, fd);
}

static void retried(void)
{
	long fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	memset(dbuf, 0, 4096);
	long r = sys_pread(fd, dbuf, 4096, 2096 * 512L);
	vt_result("block read after a retry", r == 4096 && check_sectors(dbuf, 2096, 8), "read %ld", r);
	vt_syscall1(__NR_close, fd);
}

// The first partition: no table sector inside, the pattern everywhere.
#define RESET_FIRST 2048
#define RESET_END 6144
#define RESET_CHUNK 64

static int read_region(long fd)
{
	for (unsigned s = RESET_FIRST; s < RESET_END; s += RESET_CHUNK) {
		if (sys_pread(fd, dbuf, RESET_CHUNK * 512L, s * 512L) != RESET_CHUNK * 512L ||
		    !check_sectors(dbuf, s, RESET_CHUNK))
			return 0;
	}
	return 1;
}

static void resets(void)
{
	int started[2], stop[2];
	vt_expect_ret("pipes", pipe(started) | pipe(stop), 0);
	int pid = fork();
	if (pid == 0) {
		long fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
		int ok = fd >= 0 && read_region(fd);
		char c = 1;
		(void)!write(started[1], &c, 1);
		// Read on until the resets are over, then once more after them.
		vt_syscall3(__NR_fcntl, stop[0], F_SETFL, O_NONBLOCK);
		while (ok && read(stop[0], &c, 1) != 1)
			ok = read_region(fd);
		ok = ok && read_region(fd);
		_exit(ok ? 0 : 1);
	}
	char c;
	vt_expect_ret("reader started", read(started[0], &c, 1), 1);
	long fd = sys_open("/dev/sda", O_RDONLY);
	int val = SG_SCSI_RESET_HOST, bad = 0;
	for (int i = 0; i < 3; i++)
		bad |= sys_ioctl(fd, SG_SCSI_RESET, &val) != 0;
	vt_result("three host resets", !bad, "a reset failed");
	(void)!write(stop[1], &c, 1);
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("reads across the resets", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
	vt_syscall1(__NR_close, fd);
}

#define SDEV_STATE "/sys/bus/scsi/devices/0:0:0:0/state"

static long put(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = vt_syscall3(__NR_write, fd, text, strlen(text));
	vt_syscall1(__NR_close, fd);
	return n;
}

// Bytes the reader reported so far, without waiting for more.
static int drain(int fd)
{
	char buf[64];
	int n = 0;
	long r;
	while ((r = read(fd, buf, sizeof(buf))) > 0)
		n += (int)r;
	return n;
}

static int exists(const char *path)
{
	long fd = sys_open(path, O_RDONLY);
	if (fd >= 0)
		vt_syscall1(__NR_close, fd);
	return fd >= 0 || fd == -EISDIR;
}

// The unit deleted through sysfs takes its target with it; a host scan
// brings both back.
static void target_goes_with_its_unit(void)
{
	char link[256], target[320];
	long n = vt_syscall3(__NR_readlink, "/sys/bus/scsi/devices/0:0:0:0", link, sizeof(link) - 1);
	vt_result("unit link", n > 0, "%ld", n);
	link[n > 0 ? n : 0] = 0;
	char *cut = strrchr(link, '/');
	if (cut)
		*cut = 0;
	// The link is relative to /sys/bus/scsi/devices.
	snprintf(target, sizeof(target), "/sys/bus/scsi/devices/%s", link);
	vt_result("target under the host", strstr(link, "/target0:0:0") != NULL && exists(target), "%s", link);
	// Coming back, the unit is taken for a floppy that needs unlocking.
	static const char unlock[] = "ATA:QEMU HARDDISK:0x8\n";
	vt_expect_ret("device list unlock entry", put("/proc/scsi/device_info", unlock), sizeof(unlock) - 1);
	vt_expect_ret("delete unit", put("/sys/bus/scsi/devices/0:0:0:0/delete", "1"), 1);
	int gone = 0;
	for (int i = 0; i < 100 && !gone; i++) {
		gone = !exists("/sys/bus/scsi/devices/0:0:0:0") && !exists(target);
		if (!gone)
			usleep(20000);
	}
	vt_result("target removed with its unit", gone, "%s still there", target);
	// The ATA port scans through its error handler, after the write returns.
	vt_expect_ret("host scan", put("/sys/class/scsi_host/host0/scan", "- - -\n"), 6);
	int back = 0;
	for (int i = 0; i < 250 && !back; i++) {
		back = exists(target) && exists("/sys/bus/scsi/devices/0:0:0:0");
		if (!back)
			usleep(20000);
	}
	vt_result("target back", back, "%s", target);
}

// The unit quiesced and resumed through its sysfs state while another
// process reads past the cache: nothing completes while it is quiesced,
// everything after, and every byte is the host's. Offline refuses I/O.
static void quiesce(void)
{
	enum { READS = 300 };
	int done[2];
	vt_expect_ret("pipe", pipe(done), 0);
	int pid = fork();
	if (pid == 0) {
		long fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
		int ok = fd >= 0;
		for (int i = 0; ok && i < READS; i++) {
			unsigned s = 2048 + (unsigned)(i * 16) % 4096;
			ok = sys_pread(fd, dbuf, 16 * 512L, s * 512L) == 16 * 512L && check_sectors(dbuf, s, 16);
			char c = 1;
			(void)!write(done[1], &c, 1);
		}
		_exit(ok ? 0 : 1);
	}
	close(done[1]);
	char c;
	vt_expect_ret("reader started", read(done[0], &c, 1), 1);
	vt_expect_ret("state quiesce", put(SDEV_STATE, "quiesce\n"), 8);
	char *st = slurp(SDEV_STATE);
	vt_result("state reads quiesce", st && !strcmp(st, "quiesce\n"), "%s", st ? st : "unreadable");
	// What was already with the host may still finish; then nothing.
	usleep(100000);
	vt_syscall3(__NR_fcntl, done[0], F_SETFL, O_NONBLOCK);
	int before = 1 + drain(done[0]);
	usleep(400000);
	int held = drain(done[0]);
	vt_result("no reads while quiesced", held == 0 && before < READS, "%d more after %d", held, before);
	vt_expect_ret("state running", put(SDEV_STATE, "running\n"), 8);
	vt_syscall3(__NR_fcntl, done[0], F_SETFL, 0);
	int total = before + held;
	long r;
	while ((r = read(done[0], &c, 1)) == 1)
		total++;
	int status = -1;
	waitpid(pid, &status, 0);
	vt_result("reads resume with the host's bytes", WIFEXITED(status) && WEXITSTATUS(status) == 0 && total == READS,
		  "status %x, %d reads", status, total);
	close(done[0]);

	long fd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	vt_expect_ret("state without line feed", put(SDEV_STATE, "offline"), -EINVAL);
	vt_expect_ret("state name with more after it", put(SDEV_STATE, "offlinex\n"), -EINVAL);
	vt_expect_ret("state offline", put(SDEV_STATE, "offline\n"), 8);
	vt_expect_ret("read while offline", sys_pread(fd, dbuf, 4096, 2048 * 512L), -EIO);
	vt_expect_ret("state running again", put(SDEV_STATE, "running\n"), 8);
	long n = sys_pread(fd, dbuf, 4096, 2048 * 512L);
	vt_result("read after offline", n == 4096 && check_sectors(dbuf, 2048, 8), "read %ld", n);
	vt_syscall1(__NR_close, fd);
	target_goes_with_its_unit();
}

int main(int argc, char **argv)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	int inject = 0, retry = 0, reset = 0, quiet = 0;
	for (int i = 1; i < argc; i++) {
		quiet |= !strcmp(argv[i], "quiesce");
		inject |= !strcmp(argv[i], "injected");
		retry |= !strcmp(argv[i], "retried");
		reset |= !strcmp(argv[i], "resets");
	}
	if (quiet) {
		quiesce();
	} else if (inject) {
		injected();
	} else if (retry) {
		retried();
	} else if (reset) {
		resets();
	} else {
		partitions();
		device_list();
		reads();
		writes();
		pass_through();
		settings();
		scattered();
		bsg();
	}
	vt_end();
}
