// The AHCI host's attributes on a controller that offers neither enclosure
// messages nor aggressive link power management; commands through /dev/sg0
// with their data in the mapped reserve buffer, and the signal of a
// finished command; then the disk taken away and brought back through the
// sysfs delete and scan files and through /proc/scsi/scsi, read back each
// time against the host's pattern.
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/sg_abi.h"
#include "vorix/stat.h"
#include "vt.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define HOST "/sys/class/scsi_host/host0/"
#define SDEV "/sys/bus/scsi/devices/0:0:0:0/"

// These wrappers return the raw result, a negative errno on failure, which the checks below
// compare directly with values such as -EINVAL.
static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_pread(long fd, void *b, long n, long off) { return vt_syscall4(__NR_pread64, fd, b, n, off); }

// The expected byte j of sector s. s * 31 alone repeats its low byte every 256 sectors, so s >> 8
// is mixed in: byte 0 is 0 in sector 0 but 1 in sector 256.
static unsigned char pat(unsigned s, unsigned j) { return (unsigned char)(((s * 31) ^ (j * 7) ^ (s >> 8)) & 0xff); }

// The text of a file, or null with the read's error in *err.
static char *slurp(const char *path, long *err)
{
	// Shared by all calls: a returned string is valid only until the next slurp(), so callers
	// finish with one before reading another file.
	static char buf[4096];
	long fd = sys_open(path, O_RDONLY);
	if (fd < 0) {
		*err = fd;
		return NULL;
	}
	// A single read of at most 4095 bytes, leaving room for the terminator. An empty file gives an
	// empty string, not null.
	long n = vt_syscall3(__NR_read, fd, buf, sizeof(buf) - 1);
	sys_close(fd);
	*err = n < 0 ? n : 0;
	if (n < 0)
		return NULL;
	buf[n] = 0;
	return buf;
}

// Sends the text in one write, exactly as given and without adding a newline. The result is the
// number of bytes accepted or a negative errno from the open or the write, so callers expect the
// text's length.
static long put(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = vt_syscall3(__NR_write, fd, text, strlen(text));
	sys_close(fd);
	return n;
}

static long sys_ioctl(long fd, long req, void *arg) { return vt_syscall3(__NR_ioctl, fd, req, arg); }

static long sg_cmd(long fd, sg_io_hdr *h, const unsigned char *cdb, int dir, void *buf, unsigned len, unsigned flags)
{
	static unsigned char sense[32];
	memset(h, 0, sizeof(*h));
	h->interface_id = 'S';
	h->dxfer_direction = dir;
	// Matches the ten bytes that rw10() fills in.
	h->cmd_len = 10;
	h->mx_sb_len = sizeof(sense);
	h->dxfer_len = len;
	// Null when the data goes through the mapped reserve buffer, as SG_FLAG_MMAP_IO requests.
	h->dxferp = (uintptr_t)buf;
	h->cmdp = (uintptr_t)cdb;
	h->sbp = (uintptr_t)sense;
	h->timeout = 20000;
	h->flags = flags;
	// Waits for the command to finish. A result of 0 only means the ioctl worked; the command's
	// own outcome is in h->status and h->host_status.
	return sys_ioctl(fd, SG_IO, h);
}

// Lays out a ten-byte read or write command with the sector number in big-endian order: 1000 is
// 0x3e8, so cdb[4] is 0x03 and cdb[5] is 0xe8. Only the low byte of the count is stored, so n must
// stay below 256.
static void rw10(unsigned char *cdb, unsigned char op, unsigned lba, unsigned n)
{
	memset(cdb, 0, 10);
	cdb[0] = op;
	cdb[2] = (unsigned char)(lba >> 24);
	cdb[3] = (unsigned char)(lba >> 16);
	cdb[4] = (unsigned char)(lba >> 8);
	cdb[5] = (unsigned char)lba;
	cdb[8] = (unsigned char)n;
}

static void attributes(void)
{
	long err;
	char *s = slurp(HOST "ahci_host_caps", &err);
	// An unreadable file counts as 0, which fails the bit 30 test below.
	unsigned long cap = s ? strtoul(s, NULL, 16) : 0;
	vt_result("host caps", s && (cap & (1ul << 30)), "caps %s (%ld)", s ? s : "-", err);
	vt_result("no EMS or SALP", !(cap & (1ul << 6)) && !(cap & (1ul << 26)), "caps 0x%lx", cap);
	s = slurp(HOST "ahci_host_version", &err);
	vt_result("host version", s && strtoul(s, NULL, 16) >= 0x10000, "%s", s ? s : "-");
	vt_result("host cap2", slurp(HOST "ahci_host_cap2", &err) != NULL, "%ld", err);
	s = slurp(HOST "ahci_port_cmd", &err);
	vt_result("port cmd running", s && (strtoul(s, NULL, 16) & 0x11) == 0x11, "%s", s ? s : "-");
	s = slurp(HOST "ahci_errors", &err);
	// One line is expected per counter. A failed read leaves the count at 0, so it fails too.
	int lines = 0;
	for (char *p = s; p && *p; p++)
		lines += *p == '\n';
	vt_expect_ret("error counters", lines, 32);

	s = slurp(HOST "link_power_management_policy", &err);
	vt_result("lpm policy", s && !strcmp(s, "max_performance\n"), "%s", s ? s : "-");
	// The newline is part of the accepted word: the same policy with it is taken two checks below,
	// returning its 10 bytes.
	vt_expect_ret("lpm without newline", put(HOST "link_power_management_policy", "min_power"), -EINVAL);
	vt_expect_ret("lpm unknown", put(HOST "link_power_management_policy", "fast\n"), -EINVAL);
	vt_expect_ret("lpm min_power", put(HOST "link_power_management_policy", "min_power\n"), 10);
	// EH applies it; the controller cannot, so the policy falls back to
	// full performance.
	for (int i = 0; i < 100; i++) {
		// Polls every 50 ms for at most 5 seconds. A policy still at min_power after that fails
		// the check below.
		s = slurp(HOST "link_power_management_policy", &err);
		if (!s || strcmp(s, "min_power\n"))
			break;
		struct {
			long sec, nsec;
		} ts = {0, 50000000};
		vt_syscall2(__NR_nanosleep, &ts, 0);
	}
	vt_result("lpm refused", s && !strcmp(s, "max_performance\n"), "%s", s ? s : "-");

	s = slurp(HOST "em_message_type", &err);
	vt_result("em type", s && !strcmp(s, "0\n"), "%s", s ? s : "-");
	// slurp() runs on the left of && and so sets err before the right side tests it.
	vt_result("em message read", !slurp(HOST "em_message", &err) && err == -EINVAL, "%ld", err);
	vt_expect_ret("em message write", put(HOST "em_message", "0x10000"), -EINVAL);
	vt_result("sw activity read", !slurp(SDEV "sw_activity", &err) && err == -EINVAL, "%ld", err);
	vt_expect_ret("sw activity write", put(SDEV "sw_activity", "1"), -EINVAL);
}

static unsigned char buf[65536];

// Samples 128 sectors at each of 0, 2048, 4096 and 6144. The mapped write in sg_mapped() changes
// sectors 1000 to 1007, between the first two samples, so the pattern still holds here; any new
// write test must avoid the sampled ranges as well.
static int disk_reads_back(void)
{
	long fd = sys_open("/dev/sda", O_RDONLY);
	if (fd < 0)
		return 0;
	int ok = 1;
	for (unsigned first = 0; ok && first < 8192; first += 2048) {
		if (sys_pread(fd, buf, 65536, (long)first * 512) != 65536) {
			ok = 0;
			break;
		}
		for (unsigned s = 0; ok && s < 128; s++)
			for (unsigned j = 0; j < 512; j++)
				if (buf[s * 512 + j] != pat(first + s, j)) {
					// The break leaves only the byte loop; clearing ok ends the two outer ones.
					ok = 0;
					break;
				}
	}
	sys_close(fd);
	return ok;
}

// The disk's sysfs entry, present or not; the delete file's removal runs later.
static int wait_disk(int present)
{
	// Up to 1000 tries 10 ms apart, about 10 seconds in all.
	for (int i = 0; i < 1000; i++) {
		long err;
		// Reduced to 0 or 1 so that it compares directly with present.
		int there = slurp("/sys/block/sda/size", &err) != NULL;
		if (there == present)
			return 1;
		struct {
			long sec, nsec;
		} ts = {0, 10000000};
		vt_syscall2(__NR_nanosleep, &ts, 0);
	}
	return 0;
}

static void remove_and_add(void)
{
	long err;
	// A baseline: without it, a mismatch after the disk returns could not be put down to the
	// removal.
	vt_result("disk at start", disk_reads_back(), "pattern");
	// A generic file open and mapped across the removal.
	long sg = sys_open("/dev/sg0", O_RDWR);
	// O_DIRECT makes the later read go to the device instead of being answered from cached pages.
	long sda = sys_open("/dev/sda", O_RDONLY | O_DIRECT);
	long m = sg >= 0 ? vt_syscall6(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, sg, 0) : -1;
	// The raw call reports errors as small negative numbers, while a high address also looks
	// negative as a long. Values below -4096 are therefore addresses, and the -1 used when sg0 did
	// not open is not.
	int mapped = m > 0 || m < -4096;
	vt_expect_ret("sysfs delete", put(SDEV "delete", "1"), 1);
	vt_result("disk gone", wait_disk(0), "still in sysfs");
	if (mapped) {
		volatile unsigned char *p = (volatile unsigned char *)m;
		// volatile forces a real store and load, so the page itself must still be there.
		p[0] = 1;
		vt_result("mapping outlives the device", p[0] == 1, "reads back %d", p[0]);
		sg_io_hdr h;
		unsigned char cdb[10];
		rw10(cdb, 0x28, 0, 1);
		long r = sg_cmd(sg, &h, cdb, SG_DXFER_FROM_DEV, NULL, 512, SG_FLAG_MMAP_IO);
		vt_result("commands after removal fail", r == -ENODEV || r == -ENXIO, "%ld", r);
		vt_syscall2(__NR_munmap, m, 4096);
	}
	if (sg >= 0)
		sys_close(sg);
	// The block device open across the removal fails its reads, nothing more.
	static unsigned char one[4096] __attribute__((aligned(4096)));
	long r = sda >= 0 ? sys_pread(sda, one, 4096, 40960) : -1;
	// The failure must not be blamed on the caller's buffer, hence no -EFAULT. The buffer and
	// offset are page-aligned, as direct I/O wants.
	vt_result("open disk after removal", r < 0 && r != -EFAULT, "%ld", r);
	if (sda >= 0)
		sys_close(sda);
	vt_result("device gone", !slurp(SDEV "vendor", &err), "scsi device still there");
	// The scan file takes exactly three words: channel, id and lun. A dash stands for all of them,
	// and each malformed or out-of-range form must be refused while the disk is still absent.
	vt_expect_ret("scan two words", put(HOST "scan", "0 0\n"), -EINVAL);
	vt_expect_ret("scan four words", put(HOST "scan", "0 0 0 0\n"), -EINVAL);
	vt_expect_ret("scan bad number", put(HOST "scan", "0 0x 0\n"), -EINVAL);
	vt_expect_ret("scan id past the host", put(HOST "scan", "0 1 0\n"), -EINVAL);
	vt_expect_ret("scan channel past the host", put(HOST "scan", "1 - 0\n"), -EINVAL);
	vt_expect_ret("scan lun past the host", put(HOST "scan", "0 - 2\n"), -EINVAL);
	vt_expect_ret("sysfs scan", put(HOST "scan", "- - -\n"), 6);
	vt_result("disk back", wait_disk(1), "not in sysfs");
	vt_result("disk reads after scan", disk_reads_back(), "pattern");
	// Scanning an address that is already occupied succeeds and must leave the working disk in
	// place.
	vt_expect_ret("rescan leaves it", put(HOST "scan", "0 0 0\n"), 6);
	vt_expect_ret("device rescan", put(SDEV "rescan", "1"), 1);
	vt_result("disk reads after rescan", disk_reads_back(), "pattern");
	vt_result("still one device", slurp(SDEV "vendor", &err) != NULL, "%ld", err);

	struct stat st;
	long sr = vt_syscall2(__NR_newstat, "/proc/scsi/scsi", &st);
	// The mask drops the file type and keeps only the permission bits.
	vt_result("proc list mode", sr == 0 && (st.st_mode & 07777) == 0444, "stat %ld mode %x", sr, st.st_mode);
	// The four numbers are host, channel, id and lun. A missing host and a missing lun on an
	// existing host both give -ENXIO, while malformed commands give -EINVAL.
	vt_expect_ret("proc remove no host", put("/proc/scsi/scsi", "scsi remove-single-device 9 0 0 0"), -ENXIO);
	vt_expect_ret("proc remove no device", put("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 3"), -ENXIO);
	vt_expect_ret("proc short", put("/proc/scsi/scsi", "scsi add-single-device 0 0"), -EINVAL);
	vt_expect_ret("proc unknown", put("/proc/scsi/scsi", "scsi frobnicate 0 0 0 0"), -EINVAL);
	const char *rm = "scsi remove-single-device 0 0 0 0";
	// No newline is needed here, and the whole length counts as written.
	vt_expect_ret("proc remove", put("/proc/scsi/scsi", rm), (long)strlen(rm));
	vt_result("disk gone again", wait_disk(0), "still in sysfs");
	char *s = slurp("/proc/scsi/scsi", &err);
	vt_result("proc list without it", s && !strstr(s, "Host: scsi0 "), "%s", s ? s : "-");
	const char *add = "scsi add-single-device 0 0 0 0";
	vt_expect_ret("proc add", put("/proc/scsi/scsi", add), (long)strlen(add));
	vt_result("disk back again", wait_disk(1), "not in sysfs");
	s = slurp("/proc/scsi/scsi", &err);
	vt_result("proc list with it", s && strstr(s, "Host: scsi0 Channel: 00 Id: 00 Lun: 00"), "%s", s ? s : "-");
	vt_result("disk reads after add", disk_reads_back(), "pattern");
}

// Set in the signal handler and read by the main flow, hence the volatile sig_atomic_t.
static volatile sig_atomic_t got_sigio;
static void on_sigio(int sig) { (void)sig; got_sigio = 1; }

static unsigned char other[65536];

static void sg_mapped(void)
{
	long fd = sys_open("/dev/sg0", O_RDWR);
	vt_result("open sg0", fd >= 0, "%ld", fd);
	if (fd < 0)
		return;
	// The size is asked for rather than assumed, and the limit checks below are built from it.
	int rsz = 0;
	vt_expect_ret("reserved size", sys_ioctl(fd, SG_GET_RESERVED_SIZE, &rsz), 0);
	vt_result("reserve holds 8 sectors", rsz >= 4096, "%d", rsz);
	// The reserve can only be mapped from offset 0, and the next check shows that it cannot be
	// mapped beyond its size.
	vt_expect_ret("map at an offset", vt_syscall6(__NR_mmap, 0, 4096, PROT_READ, MAP_SHARED, fd, 4096), -EINVAL);
	vt_expect_ret("map past the reserve", vt_syscall6(__NR_mmap, 0, rsz + 4096, PROT_READ, MAP_SHARED, fd, 0),
		      -ENOMEM);
	long m = vt_syscall6(__NR_mmap, 0, rsz, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_result("map the reserve", m > 0 || m < -4096, "%ld", m);
	if (m < 0 && m > -4096) {
		sys_close(fd);
		return;
	}
	unsigned char *map = (unsigned char *)m;
	sg_io_hdr h;
	unsigned char cdb[10];
	rw10(cdb, 0x28, 100, 8);
	long r = sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, NULL, 4096, SG_FLAG_MMAP_IO);
	vt_result("mapped read", r == 0 && h.status == 0 && h.host_status == 0, "%ld status %d", r, h.status);
	long sda = sys_open("/dev/sda", O_RDONLY);
	// Fetches the same sectors, 100 to 107, through the block device, so two independent paths
	// must agree before the contents are checked against the pattern.
	int same = sda >= 0 && sys_pread(sda, other, 4096, 100 * 512) == 4096 && !memcmp(other, map, 4096);
	vt_result("mapped read equals read(2)", same, "differs");
	int pattern = 1;
	for (unsigned j = 0; j < 4096; j++)
		pattern &= map[j] == pat(100 + j / 512, j % 512);
	vt_result("mapped read is the host's", pattern, "pattern");

	// Data the program leaves in the mapping is what a write sends.
	for (unsigned j = 0; j < 4096; j++)
		map[j] = (unsigned char)(j * 13 + 5);
	rw10(cdb, 0x2a, 1000, 8);
	r = sg_cmd(fd, &h, cdb, SG_DXFER_TO_DEV, NULL, 4096, SG_FLAG_MMAP_IO);
	vt_result("mapped write", r == 0 && h.status == 0, "%ld status %d", r, h.status);
	rw10(cdb, 0x28, 1000, 8);
	// Reads back into other instead of the mapping, where the bytes just stored would match even
	// if the disk had not changed.
	r = sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, other, 4096, 0);
	int written = r == 0;
	for (unsigned j = 0; written && j < 4096; j++)
		written = other[j] == (unsigned char)(j * 13 + 5);
	vt_result("mapped write reached the disk", written, "%ld", r);

	// Flag 1 asks for direct I/O, which cannot be combined with the mapped buffer.
	vt_expect_ret("mapped with direct", sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, NULL, 4096, SG_FLAG_MMAP_IO | 1),
		      -EINVAL);
	vt_expect_ret("mapped past the reserve",
		      sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, NULL, (unsigned)rsz + 512, SG_FLAG_MMAP_IO), -ENOMEM);
	// The ioctl takes a pointer, so each size needs a variable. Asking for the current size
	// changes nothing and is allowed; a different size is refused while the mapping exists, so
	// both calls come before the munmap.
	int same_size = rsz, bigger = rsz * 2;
	vt_expect_ret("same size while mapped", sys_ioctl(fd, SG_SET_RESERVED_SIZE, &same_size), 0);
	vt_expect_ret("new size while mapped", sys_ioctl(fd, SG_SET_RESERVED_SIZE, &bigger), -EBUSY);
	vt_syscall2(__NR_munmap, m, rsz);

	// Direct I/O: the caller's own aligned pages, when the parameter allows it.
	static unsigned char dio[8192] __attribute__((aligned(4096)));
	rw10(cdb, 0x28, 200, 8);
	r = sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, dio, 4096, 1);
	// A refused direct request is not an error: the transfer goes through the kernel's buffer, the
	// data still arrives, and h.info tells which way was taken.
	vt_result("direct off by default", r == 0 && !(h.info & SG_INFO_DIRECT_IO) && dio[0] == pat(200, 0), "%ld info %u",
		  r, h.info);
	vt_expect_ret("allow direct", put("/proc/scsi/sg/allow_dio", "1\n"), 2);
	// The same sectors were just read into this buffer, so old bytes would otherwise match.
	memset(dio, 0, sizeof(dio));
	// One page of the caller's: contiguous whatever the memory behind it.
	rw10(cdb, 0x28, 200, 4);
	// Covers bytes 1024 to 3071 of the first page, the 2048 bytes of four sectors.
	r = sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, dio + 1024, 2048, 1);
	pattern = r == 0 && (h.info & SG_INFO_DIRECT_IO);
	for (unsigned j = 0; pattern && j < 2048; j++)
		pattern = dio[1024 + j] == pat(200 + j / 512, j % 512);
	// Prepares the unaligned read below; r, h and pattern still describe the direct read being
	// reported.
	rw10(cdb, 0x28, 200, 8);
	vt_result("direct read", pattern, "%ld info %u", r, h.info);
	// Direct I/O is still allowed here, so only the address 3 bytes into the page forces the
	// fallback.
	r = sg_cmd(fd, &h, cdb, SG_DXFER_FROM_DEV, dio + 3, 4096, 1);
	vt_result("unaligned goes indirect", r == 0 && !(h.info & SG_INFO_DIRECT_IO) && dio[3] == pat(200, 0),
		  "%ld info %u", r, h.info);
	// Puts the setting back to off, so later commands do not inherit it.
	put("/proc/scsi/sg/allow_dio", "0\n");

	// A finished command signals its file's owner.
	signal(SIGIO, on_sigio);
	// The owner and FASYNC must both be set before the command is queued, or its completion would
	// have nobody to signal.
	vt_syscall3(__NR_fcntl, fd, F_SETOWN, vt_syscall0(__NR_getpid));
	vt_expect_ret("async on", vt_syscall3(__NR_fcntl, fd, F_SETFL, O_RDWR | FASYNC), 0);
	rw10(cdb, 0x28, 8, 8);
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_FROM_DEV;
	h.cmd_len = 10;
	h.dxfer_len = 4096;
	h.dxferp = (uintptr_t)other;
	h.cmdp = (uintptr_t)cdb;
	// Comes back in the header that read returns, tying the reply to this request.
	h.pack_id = 7;
	// write only queues the command, so other must stay untouched until the read below has
	// returned.
	vt_expect_ret("queued write", vt_syscall3(__NR_write, fd, &h, sizeof(h)), (long)sizeof(h));
	sg_io_hdr back;
	memset(&back, 0, sizeof(back));
	// The file is in blocking mode, so this waits for the command to complete; the signal must
	// have arrived by the time it returns.
	vt_expect_ret("queued read", vt_syscall3(__NR_read, fd, &back, sizeof(back)), (long)sizeof(back));
	vt_result("signal on completion", got_sigio, "no SIGIO");
	// Checks both ends of the transfer: byte 4095 lies in sector 8 + 4095 / 512 = 15, at offset
	// 511.
	vt_result("queued data", back.pack_id == 7 && other[0] == pat(8, 0) && other[4095] == pat(15, 511),
		  "pack %d", back.pack_id);
	sys_close(sda);
	sys_close(fd);
}

// The block characteristics page: QEMU reports the rotation rate it is given.
static void characteristics(void)
{
	long err;
	char *cl = slurp("/proc/cmdline", &err);
	// Evaluated to a plain 0 or 1 before the next slurp() overwrites the command line. The leading
	// space keeps a longer word that ends in nonrot from matching.
	int nonrot = cl && strstr(cl, " nonrot");
	char *s = slurp("/sys/block/sda/queue/rotational", &err);
	vt_result("rotational", s && !strcmp(s, nonrot ? "0\n" : "1\n"), "%s", s ? s : "-");
}

int main(void)
{
	// Both mounts come first because the checks read and write files under /proc and /sys.
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	attributes();
	characteristics();
	sg_mapped();
	// Runs last because it takes away the disk and the sg device that the earlier checks use.
	remove_and_add();
	vt_end();
	return 0;
}
