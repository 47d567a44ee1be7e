// The drive ioctls of an AHCI disk checked against QEMU's own device: the
// IDENTIFY data the kernel keeps beside what the disk answers to a raw
// IDENTIFY DEVICE, the registers of CHECK POWER MODE through both raw
// forms, SMART READ DATA, the kept words after the write cache is switched, a command the
// disk aborts, the capability checks once the caller
// is uid 1000, and through /dev/sg0 the sense of what the translator
// refuses and the registers a pass-through command returns.
#include "vorix/ata_hdio.h"
#include "vorix/blk_abi.h"
#include "vorix/fcntl.h"
#include "vorix/sg_abi.h"
#include "vt.h"

#include <errno.h>
#include <string.h>

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_ioctl(long fd, long req, void *arg) { return vt_syscall3(__NR_ioctl, fd, req, arg); }

static unsigned char sense[64];
static unsigned char data[4096];	/* the upper half stays zero */

// One command through SG_IO; the header comes back with the status.
static long sg_cmd(long fd, sg_io_hdr *h, const unsigned char *cdb, int cdb_len, int dir, void *buf, unsigned len)
{
	memset(h, 0, sizeof(*h));
	memset(sense, 0, sizeof(sense));
	h->interface_id = 'S';
	h->dxfer_direction = dir;
	h->cmd_len = (unsigned char)cdb_len;
	h->mx_sb_len = sizeof(sense);
	h->dxfer_len = len;
	h->dxferp = (uintptr_t)buf;
	h->cmdp = (uintptr_t)cdb;
	h->sbp = (uintptr_t)sense;
	h->timeout = 20000;
	return sys_ioctl(fd, SG_IO, h);
}

static void identity(long fd)
{
	static unsigned char id[HDIO_IDENTITY_SIZE];
	static unsigned char raw[HDIO_DRIVE_CMD_HDR_SIZE + 512];
	vt_expect_ret("get identity", sys_ioctl(fd, HDIO_GET_IDENTITY, id), 0);
	vt_result("identity model", !memcmp(id + 54, "QEMU HARDDISK ", 14), "%.14s", (char *)id + 54);
	vt_result("identity serial", !memcmp(id + 20, "QM0000", 6), "%.8s", (char *)id + 20);
	// The disk's own answer: the same words wherever no string was put back.
	memset(raw, 0, sizeof(raw));
	raw[0] = 0xec;	/* IDENTIFY DEVICE */
	raw[3] = 1;
	vt_expect_ret("drive cmd identify", sys_ioctl(fd, HDIO_DRIVE_CMD, raw), 0);
	const unsigned char *w = raw + HDIO_DRIVE_CMD_HDR_SIZE;
	int same = 1;
	for (int i = 0; i < 512; i++)
		if (!(i >= 20 && i < 40) && !(i >= 46 && i < 94) && w[i] != id[i])
			same = 0;
	vt_result("identify words agree", same, "word 60 kernel %u disk %u", id[120] | id[121] << 8,
		  w[120] | w[121] << 8);
	// The strings the kernel readied are the disk's with each word's bytes swapped.
	vt_result("identify model swapped", w[54] == id[55] && w[55] == id[54], "%02x%02x / %02x%02x", w[54], w[55],
		  id[54], id[55]);
	long ebad = sys_ioctl(fd, HDIO_GET_IDENTITY, (void *)8);
	vt_expect_ret("identity to a bad address", ebad, -EFAULT);
}

// Word 85 bit 5 of the IDENTIFY words the kernel keeps: the write cache.
static int cache_word_on(long fd)
{
	static unsigned char id[HDIO_IDENTITY_SIZE];
	if (sys_ioctl(fd, HDIO_GET_IDENTITY, id))
		return -1;
	return (id[170] >> 5) & 1;
}

// SET FEATURES turning the write cache off and on: the kept words follow
// the drive once EH has read them again.
static void write_cache(long fd)
{
	static const struct {
		const char *name;
		unsigned char feature;
		int on;
	} rows[] = {{"write cache off", 0x82, 0}, {"write cache on", 0x02, 1}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned char cmd[HDIO_DRIVE_CMD_HDR_SIZE] = {0xef, 0, rows[i].feature, 0};
		long rc = sys_ioctl(fd, HDIO_DRIVE_CMD, cmd);
		int now = -1;
		for (int tries = 0; tries < 100; tries++) {
			now = cache_word_on(fd);
			if (now == rows[i].on)
				break;
			struct {
				long sec, nsec;
			} ts = {0, 20000000};
			vt_syscall2(__NR_nanosleep, &ts, 0);
		}
		vt_result(rows[i].name, rc == 0 && now == rows[i].on, "rc %ld word 85 bit 5 %d", rc, now);
	}
}

static void raw_commands(long fd)
{
	unsigned char cmd[HDIO_DRIVE_CMD_HDR_SIZE] = {0xe5};	/* CHECK POWER MODE */
	vt_expect_ret("drive cmd check power", sys_ioctl(fd, HDIO_DRIVE_CMD, cmd), 0);
	vt_result("drive cmd status", cmd[0] == 0x50 && cmd[1] == 0 && cmd[2] == 0xff, "%02x %02x %02x", cmd[0], cmd[1],
		  cmd[2]);
	unsigned char task[HDIO_DRIVE_TASK_HDR_SIZE] = {0xe5, 0, 0, 0, 0, 0, 0xa0};
	vt_expect_ret("drive task check power", sys_ioctl(fd, HDIO_DRIVE_TASK, task), 0);
	vt_result("drive task registers", task[0] == 0x50 && task[1] == 0 && task[2] == 0xff, "%02x %02x %02x", task[0],
		  task[1], task[2]);
	// READ NATIVE MAX ADDRESS: the last sector's address comes back in the
	// LBA registers and the device register's low bits.
	unsigned long long disk_bytes = 0;
	vt_expect_ret("disk size", sys_ioctl(fd, BLKGETSIZE64, &disk_bytes), 0);
	unsigned char nmax[HDIO_DRIVE_TASK_HDR_SIZE] = {0xf8, 0, 0, 0, 0, 0, 0x40};
	vt_expect_ret("drive task native max", sys_ioctl(fd, HDIO_DRIVE_TASK, nmax), 0);
	unsigned long last = nmax[3] | nmax[4] << 8 | nmax[5] << 16 | (unsigned long)(nmax[6] & 0xf) << 24;
	vt_result("native max registers", nmax[0] == 0x50 && last == disk_bytes / 512 - 1 && (nmax[6] & 0xf0) == 0x40,
		  "status %02x lba %lu of %llu sectors, device %02x", nmax[0], last, disk_bytes / 512, nmax[6]);
	// An opcode the disk does not know: aborted, the registers still come back.
	unsigned char bad[HDIO_DRIVE_TASK_HDR_SIZE] = {0xf7, 0, 0, 0, 0, 0, 0xa0};
	vt_expect_ret("drive task aborted", sys_ioctl(fd, HDIO_DRIVE_TASK, bad), -EIO);
	vt_result("aborted registers", (bad[0] & 0x01) && (bad[1] & 0x04), "status %02x error %02x", bad[0], bad[1]);
	// SMART: the LBA mid/high signature and the count go where the disk
	// looks for them; its data block sums to zero with its checksum.
	static unsigned char smart[HDIO_DRIVE_CMD_HDR_SIZE + 512];
	unsigned char enable[HDIO_DRIVE_CMD_HDR_SIZE] = {0xb0, 0, 0xd8, 0};	/* SMART ENABLE OPERATIONS */
	vt_expect_ret("smart enable", sys_ioctl(fd, HDIO_DRIVE_CMD, enable), 0);
	memset(smart, 0xee, sizeof(smart));
	smart[0] = 0xb0;	/* SMART READ DATA */
	smart[1] = 0;
	smart[2] = 0xd0;
	smart[3] = 1;
	long rs = sys_ioctl(fd, HDIO_DRIVE_CMD, smart);
	unsigned sum = 0;
	for (int i = 0; i < 512; i++)
		sum += smart[HDIO_DRIVE_CMD_HDR_SIZE + i];
	vt_result("smart read data", rs == 0 && smart[HDIO_DRIVE_CMD_HDR_SIZE] == 0x01 && (sum & 0xff) == 0,
		  "rc %ld version %02x sum %02x", rs, smart[HDIO_DRIVE_CMD_HDR_SIZE], sum & 0xff);
	vt_expect_ret("drive cmd null", sys_ioctl(fd, HDIO_DRIVE_CMD, NULL), -EINVAL);
	vt_expect_ret("drive cmd bad address", sys_ioctl(fd, HDIO_DRIVE_CMD, (void *)8), -EFAULT);

	unsigned char b32 = 0xee;
	vt_expect_ret("get 32bit", sys_ioctl(fd, HDIO_GET_32BIT, &b32), 0);
	vt_result("32bit through dma", b32 == 1, "%u", b32);
	// The port cannot change it: only what the get reports is accepted.
	vt_expect_ret("set 32bit unchanged", sys_ioctl(fd, HDIO_SET_32BIT, (void *)1), 0);
	vt_expect_ret("set 32bit refused", sys_ioctl(fd, HDIO_SET_32BIT, (void *)0), -EINVAL);
	vt_expect_ret("unknown hdio", sys_ioctl(fd, 0x0399, &b32), -ENOTTY);

	struct hd_geometry geo;
	unsigned long long bytes = 0;
	vt_expect_ret("size", sys_ioctl(fd, BLKGETSIZE64, &bytes), 0);
	vt_expect_ret("geometry", sys_ioctl(fd, HDIO_GETGEO, &geo), 0);
	vt_result("geometry values", geo.heads == 255 && geo.sectors == 63 && geo.cylinders == bytes / 512 / 16065,
		  "%u/%u/%u", geo.heads, geo.sectors, geo.cylinders);
}

// What the translator refuses comes back as ILLEGAL REQUEST with its ASC.
static void refused(long sg)
{
	struct {
		const char *name;
		unsigned char cdb[16];
		int len;
		int dir;
		unsigned dlen;
		unsigned char asc;
	} rows[] = {
		{"pt set xfer mode", {0x85, 3 << 1, 0x20, 0, 0x03, 0, 0x45, 0, 0, 0, 0, 0, 0, 0xa0, 0xef}, 16, SG_DXFER_NONE, 0, 0x24},
		{"pt bad protocol", {0x85, 13 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0xe5}, 16, SG_DXFER_NONE, 0, 0x24},
		{"pt12 trusted", {0xa1, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0xa0, 0x5c}, 12, SG_DXFER_NONE, 0, 0x24},
		{"mode select", {0x15, 0x10, 0, 0, 12, 0}, 6, SG_DXFER_TO_DEV, 12, 0x24},
		{"inquiry cmddt", {0x12, 0x02, 0, 0, 36, 0}, 6, SG_DXFER_FROM_DEV, 36, 0x24},
		{"inquiry page 0x42", {0x12, 0x01, 0x42, 0, 36, 0}, 6, SG_DXFER_FROM_DEV, 36, 0x24},
		{"start stop eject", {0x1b, 0, 0, 0, 0x02, 0}, 6, SG_DXFER_NONE, 0, 0x24},
		{"verify past the end", {0x2f, 0, 0x7f, 0, 0, 0, 0, 0, 1, 0}, 10, SG_DXFER_NONE, 0, 0x21},
		{"unknown opcode", {0xc9, 0, 0, 0, 0, 0}, 6, SG_DXFER_NONE, 0, 0x20},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		sg_io_hdr h;
		long rc = sg_cmd(sg, &h, rows[i].cdb, rows[i].len, rows[i].dir, data, rows[i].dlen);
		vt_result(rows[i].name, rc == 0 && h.status == 0x02 && h.sb_len_wr >= 14 && (sense[2] & 0xf) == 5 &&
					     sense[12] == rows[i].asc,
			  "rc %ld status %u key %u asc %02x", rc, h.status, sense[2] & 0xf, sense[12]);
	}
	// CK_COND: the registers of a successful command as an ATA Status Return descriptor.
	unsigned char ck[16] = {0x85, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0xe5};
	sg_io_hdr h;
	long rc = sg_cmd(sg, &h, ck, 16, SG_DXFER_NONE, NULL, 0);
	vt_result("pt ck_cond registers", rc == 0 && h.status == 0x02 && sense[0] == 0x72 && sense[8] == 0x09 &&
						  sense[21] == 0x50 && sense[13] == 0xff,
		  "rc %ld status %u sense %02x desc %02x stat %02x count %02x", rc, h.status, sense[0], sense[8], sense[21],
		  sense[13]);
	// Without CK_COND the same command is simply good.
	ck[2] = 0;
	rc = sg_cmd(sg, &h, ck, 16, SG_DXFER_NONE, NULL, 0);
	vt_result("pt good", rc == 0 && h.status == 0 && h.driver_status == 0, "rc %ld status %u driver %u", rc, h.status,
		  h.driver_status);
	// A pass-through read of one sector by DMA gives what READ(10) gives.
	static unsigned char a[512], b[512];
	unsigned char rd[16] = {0x85, 6 << 1, 0x0e, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0x40, 0x25};	/* READ DMA EXT, LBA 5 */
	rc = sg_cmd(sg, &h, rd, 16, SG_DXFER_FROM_DEV, a, 512);
	unsigned char r10[10] = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};
	long rc2 = sg_cmd(sg, &h, r10, 10, SG_DXFER_FROM_DEV, b, 512);
	vt_result("pt read matches read10", rc == 0 && rc2 == 0 && !memcmp(a, b, 512) && memcmp(a, data + 1024, 512),
		  "rc %ld/%ld", rc, rc2);
	// Simulated: the serial number page.
	unsigned char vpd80[6] = {0x12, 0x01, 0x80, 0, 64, 0};
	rc = sg_cmd(sg, &h, vpd80, 6, SG_DXFER_FROM_DEV, data, 64);
	vt_result("vpd serial", rc == 0 && h.status == 0 && data[1] == 0x80 && data[3] == 20 && !memcmp(data + 4, "QM0000", 6),
		  "rc %ld status %u page %02x", rc, h.status, data[1]);
}

// The CD-ROM drive on port 1 takes the SCSI commands as they stand; its
// medium is the disk's image, in 2048-byte blocks.
static void packet(long sg, long fd)
{
	sg_io_hdr h;
	unsigned char inq[6] = {0x12, 0, 0, 0, 37, 0};	/* an odd length: PIO, not DMA */
	long rc = sg_cmd(sg, &h, inq, 6, SG_DXFER_FROM_DEV, data, 37);
	vt_result("cd inquiry", rc == 0 && h.status == 0 && (data[0] & 0x1f) == 5 && !memcmp(data + 8, "QEMU", 4),
		  "rc %ld status %u type %u", rc, h.status, data[0] & 0x1f);
	unsigned char tur[6] = {0};
	int ready = 0;
	for (int i = 0; i < 5 && !ready; i++) {
		rc = sg_cmd(sg, &h, tur, 6, SG_DXFER_NONE, NULL, 0);
		ready = rc == 0 && h.status == 0;
	}
	vt_result("cd ready", ready, "rc %ld status %u key %u asc %02x", rc, h.status, sense[2] & 0xf, sense[12]);
	unsigned char cap[10] = {0x25};
	rc = sg_cmd(sg, &h, cap, 10, SG_DXFER_FROM_DEV, data, 8);
	unsigned last = (unsigned)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3];
	unsigned blk = (unsigned)data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7];
	vt_result("cd capacity", rc == 0 && h.status == 0 && blk == 2048 && last == 2047, "last %u block %u", last, blk);
	static unsigned char cd[2048], disk[2048];
	unsigned char r10[10] = {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0};
	rc = sg_cmd(sg, &h, r10, 10, SG_DXFER_FROM_DEV, cd, 2048);
	long n = vt_syscall4(__NR_pread64, fd, disk, 2048, 3 * 2048);
	vt_result("cd read matches the disk", rc == 0 && h.status == 0 && n == 2048 && !memcmp(cd, disk, 2048),
		  "rc %ld status %u n %ld", rc, h.status, n);
	// What the drive refuses comes back as its own sense.
	unsigned char bad[10] = {0x28, 0, 0, 0, 0x40, 0, 0, 0, 1, 0};
	rc = sg_cmd(sg, &h, bad, 10, SG_DXFER_FROM_DEV, cd, 2048);
	vt_result("cd read past the end", rc == 0 && h.status == 0x02 && (sense[2] & 0xf) == 5,
		  "rc %ld status %u key %u asc %02x", rc, h.status, sense[2] & 0xf, sense[12]);
}

// Raw commands need both CAP_SYS_ADMIN and CAP_SYS_RAWIO: root without
// either one is refused, and with both back it is served again.
// vorix/capability.h is C++; its capget/capset records and numbers, for C.
struct cap_header {
	unsigned version;	/* _VORIX_CAPABILITY_VERSION_3 */
	int pid;
};
struct cap_data {
	unsigned effective, permitted, inheritable;
};
#define CAP_SYS_RAWIO 17
#define CAP_SYS_ADMIN 21

static void capabilities(long fd)
{
	struct cap_header hdr = {0x20080522, 0};
	struct cap_data full[2], less[2];
	vt_expect_ret("capget", vt_syscall2(__NR_capget, &hdr, full), 0);
	int caps[] = {CAP_SYS_RAWIO, CAP_SYS_ADMIN};
	for (int i = 0; i < 2; i++) {
		memcpy(less, full, sizeof(less));
		less[0].effective &= ~(1u << caps[i]);
		vt_expect_ret("capset drop", vt_syscall2(__NR_capset, &hdr, less), 0);
		unsigned char cmd[HDIO_DRIVE_CMD_HDR_SIZE] = {0xe5};
		unsigned char task[HDIO_DRIVE_TASK_HDR_SIZE] = {0xe5, 0, 0, 0, 0, 0, 0xa0};
		vt_expect_ret(i ? "no admin drive cmd" : "no rawio drive cmd", sys_ioctl(fd, HDIO_DRIVE_CMD, cmd), -EACCES);
		vt_expect_ret(i ? "no admin drive task" : "no rawio drive task", sys_ioctl(fd, HDIO_DRIVE_TASK, task), -EACCES);
		vt_expect_ret("capset restore", vt_syscall2(__NR_capset, &hdr, full), 0);
	}
	unsigned char cmd[HDIO_DRIVE_CMD_HDR_SIZE] = {0xe5};
	vt_expect_ret("both back drive cmd", sys_ioctl(fd, HDIO_DRIVE_CMD, cmd), 0);
}

// Unqueued commands wait while queued reads are in flight: a child keeps
// sending pass-through commands while the parent reads past the cache;
// every deferred command gets its slot back, so nothing ends with TASK SET
// FULL or an error however often they meet.
static void mixed(long sg)
{
	enum { ROUNDS = 300 };
	long child = vt_syscall0(__NR_fork);
	long child2 = child ? vt_syscall0(__NR_fork) : 1;
	if (child == 0 || child2 == 0) {
		int bad = 0;
		for (int i = 0; i < ROUNDS; i++) {
			unsigned char chk[16] = {0x85, 3 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0xe5};
			sg_io_hdr h;
			if (sg_cmd(sg, &h, chk, 16, SG_DXFER_NONE, NULL, 0) || h.status || h.host_status || h.driver_status)
				bad++;
		}
		vt_syscall1(__NR_exit, bad ? 1 : 0);
	}
	long dfd = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	static unsigned char big[8 * 65536] __attribute__((aligned(4096)));
	int bad = 0;
	for (int i = 0; i < ROUNDS; i++) {
		unsigned off = (unsigned)(i % 6) * 8 * 65536;
		if (vt_syscall4(__NR_pread64, dfd, big, sizeof(big), off) != (long)sizeof(big))
			bad++;
	}
	int status = -1, status2 = -1;
	long w = vt_syscall4(__NR_wait4, child, &status, 0, 0);
	long w2 = vt_syscall4(__NR_wait4, child2, &status2, 0, 0);
	vt_result("mixed queued and unqueued", dfd >= 0 && w == child && w2 == child2 && !status && !status2 && !bad,
		  "fd %ld children %ld %ld status %x %x reads failed %d", dfd, child, child2, status, status2, bad);
	vt_syscall1(__NR_close, dfd);
}

int main(void)
{
	long fd = sys_open("/dev/sda", O_RDONLY);
	long sg = sys_open("/dev/sg0", O_RDWR);
	vt_result("open", fd >= 0 && sg >= 0, "%ld %ld", fd, sg);
	identity(fd);
	write_cache(fd);
	raw_commands(fd);
	refused(sg);
	long sg1 = sys_open("/dev/sg1", O_RDWR);
	vt_result("open cd", sg1 >= 0, "%ld", sg1);
	packet(sg1, fd);
	mixed(sg);
	capabilities(fd);
	// Without privileges: the identity still, raw commands no more.
	vt_expect_ret("setresuid", vt_syscall3(__NR_setresuid, 1000, 1000, 1000), 0);
	static unsigned char id[HDIO_IDENTITY_SIZE];
	vt_expect_ret("user identity", sys_ioctl(fd, HDIO_GET_IDENTITY, id), 0);
	unsigned char cmd[HDIO_DRIVE_CMD_HDR_SIZE] = {0xe5};
	vt_expect_ret("user drive cmd", sys_ioctl(fd, HDIO_DRIVE_CMD, cmd), -EACCES);
	unsigned char task[HDIO_DRIVE_TASK_HDR_SIZE] = {0xe5, 0, 0, 0, 0, 0, 0xa0};
	vt_expect_ret("user drive task", sys_ioctl(fd, HDIO_DRIVE_TASK, task), -EACCES);
	vt_result("user args untouched", cmd[0] == 0xe5 && task[0] == 0xe5, "%02x %02x", cmd[0], task[0]);
	vt_end();
}
