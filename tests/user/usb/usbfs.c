// usbfs on QEMU's tablet (OHCI port 1, id tab0): the
// device file's descriptors against sysfs, synchronous control transfers,
// claiming against the HID driver, queued interrupt and control URBs
// reaped, discarded and refused, the device list, the USB monitor's text
// and binary records of a control transfer, and the tablet pulled out by
// the monitor with a URB in flight.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <sys/mman.h>
#include "vorix/usbdevfs_abi.h"
#include "vorix/usbmon_abi.h"
#include "vt.h"
#include "vt_files.h"
#include "vt_sys.h"

static long read_num(const char *path, int base)
{
	char buf[64];
	long n = vt_read_file(path, buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	return strtol(buf, NULL, base);
}

static int wait_for(const char *path)
{
	for (int i = 0; i < 400; i++) {
		if (access(path, F_OK) == 0)
			return 0;
		usleep(50000);
	}
	return -1;
}

// The device node of sysfs device name, made from its bus and address.
static int open_dev(const char *name, const char *node, int flags)
{
	char path[128];
	snprintf(path, sizeof(path), "/sys/bus/usb/devices/%s/busnum", name);
	long bus = read_num(path, 10);
	snprintf(path, sizeof(path), "/sys/bus/usb/devices/%s/devnum", name);
	long dev = read_num(path, 10);
	if (bus < 1 || dev < 1)
		return -1;
	unlink(node);
	if (mknod(node, S_IFCHR | 0600, makedev(USB_DEVICE_MAJOR, (bus - 1) * 128 + dev - 1)))
		return -1;
	return open(node, flags);
}

static int xioctl(int fd, unsigned long req, void *arg)
{
	int r = ioctl(fd, req, arg);
	return r < 0 ? -errno : r;
}

static void getdriver(int fd, unsigned int ifno, char *out, int *err)
{
	struct usbdevfs_getdriver gd;
	memset(&gd, 0, sizeof(gd));
	gd.interface = ifno;
	*err = xioctl(fd, USBDEVFS_GETDRIVER, &gd);
	strcpy(out, *err == 0 ? gd.driver : "");
}

static int g_fd;
static int control(int fd, int rt, int rq, int val, int idx, void *data, int len)
{
	struct usbdevfs_ctrltransfer c = {.bRequestType = (uint8_t)rt, .bRequest = (uint8_t)rq, .wValue = (uint16_t)val,
					  .wIndex = (uint16_t)idx, .wLength = (uint16_t)len, .timeout = 5000, .data = data};
	return xioctl(fd, USBDEVFS_CONTROL, &c);
}

static int submit(int fd, struct usbdevfs_urb *u, int type, int ep, void *buf, int len)
{
	memset(u, 0, sizeof(*u));
	u->type = (uint8_t)type;
	u->endpoint = (uint8_t)ep;
	u->buffer = buf;
	u->buffer_length = len;
	return xioctl(fd, USBDEVFS_SUBMITURB, u);
}

static int reap(int fd, unsigned long req, struct usbdevfs_urb **got)
{
	*got = NULL;
	return xioctl(fd, req, got);
}

// Submits interrupt URBs until one stays pending: what the tablet had to
// say is reaped first. 1 when one is pending.
static int submit_pending(int fd, struct usbdevfs_urb *u, unsigned char *buf)
{
	struct usbdevfs_urb *got;
	for (int i = 0; i < 6; i++) {
		if (submit(fd, u, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, buf, 8))
			return 0;
		usleep(300000);
		if (reap(fd, USBDEVFS_REAPURBNDELAY, &got) == -EAGAIN)
			return 1;
	}
	return 0;
}

static int ci_devnum(int fd)
{
	struct usbdevfs_connectinfo ci;
	return xioctl(fd, USBDEVFS_CONNECTINFO, &ci) ? -1 : (int)ci.devnum;
}

// A node for the device a sysfs "dev" file names.
static int open_node_of(const char *devfile, const char *node)
{
	char buf[32];
	long n = vt_read_file(devfile, buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	unsigned int ma, mi;
	if (sscanf(buf, "%u:%u", &ma, &mi) != 2)
		return -1;
	unlink(node);
	if (mknod(node, S_IFCHR | 0600, makedev(ma, mi)))
		return -1;
	return open(node, O_RDONLY | O_NONBLOCK);
}

// The text lines of a file until it has none, one after another.
static char text_u[32768], text_t[32768];
static void read_lines(int mfd, char *all, int size)
{
	int len = 0;
	all[0] = 0;
	for (int i = 0; i < 300 && len < size - 300; i++) {
		long n = read(mfd, all + len, 299);
		if (n <= 0)
			break;
		len += (int)n;
		all[len] = 0;
	}
}

// A reset of the device as the monitor sees it, by the descriptor scheme
// chosen: the new one reads 64 bytes at address 0 before giving the
// address, the old one gives the address and then reads 8 bytes.
static void check_reset_schemes(int fd)
{
	static const struct {
		const char *name, *old_first, *seen, *unseen;
	} rows[] = {
		{"reset-old-scheme", "1", " s 80 06 0100 0000 0008 8 <\n", " s 80 06 0100 0000 0040 64 <\n"},
		{"reset-new-scheme", "0", "Ci:1:000:0 s 80 06 0100 0000 0040 64 <\n", " s 80 06 0100 0000 0008 8 <\n"},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int mon_u = open("/sys/kernel/debug/usb/usbmon/1u", O_RDONLY | O_NONBLOCK);
		long w = vt_write_file("/sys/module/usbcore/parameters/old_scheme_first", rows[i].old_first);
		long r = xioctl(fd, USBDEVFS_RESET, NULL);
		read_lines(mon_u, text_u, sizeof(text_u));
		close(mon_u);
		vt_result(rows[i].name, w > 0 && r == 0 && strstr(text_u, rows[i].seen) && !strstr(text_u, rows[i].unseen),
			  "write %ld reset %ld, monitor:\n%s", w, r, text_u);
	}
}

static unsigned char bin_data[65536];

// The binary records until one of type and setup (or data) matches.
static int bin_find(int mfd, unsigned long req, char type, const unsigned char *setup, const unsigned char *data,
		    int dlen, struct mon_bin_hdr *out)
{
	for (int i = 0; i < 200; i++) {
		struct mon_bin_hdr h;
		memset(&h, 0, sizeof(h));
		struct mon_bin_get g = {.hdr = &h, .data = bin_data, .alloc = sizeof(bin_data)};
		if (ioctl(mfd, req, &g) < 0)
			return 0;
		if (h.type != (uint8_t)type || h.xfer_type != 2)
			continue;
		if (setup && (h.flag_setup != 0 || memcmp(h.s.setup, setup, 8)))
			continue;
		if (data && (h.flag_data != 0 || (int)h.len_cap != dlen || memcmp(bin_data, data, dlen)))
			continue;
		*out = h;
		return 1;
	}
	return 0;
}

// A mapped ring of 8192 bytes keeps every record whole: one that would run
// past the end goes to the start, behind a '@' filler covering the tail.
// A transfer here takes 64 bytes for its submission and 128 for its
// completion, so within the first lap a completion meets the end.
static void check_mapped_wrap(int mon_0, const unsigned char *ring, const unsigned char *desc)
{
	uint32_t offs[16];
	struct mon_bin_mfetch mf = {.offvec = offs, .nfetch = 0, .nflush = 0};
	int fillers = 0, whole = 1, data_ok = 1, after_filler = 0;
	char why[120] = "";
	for (int t = 0; t < 120 && whole; t++) {
		unsigned char d[18];
		if (control(g_fd, 0x80, 6, 0x0100, 0, d, 18) != 18) {
			snprintf(why, sizeof(why), "transfer %d failed", t);
			whole = 0;
			break;
		}
		mf.nflush = mf.nfetch;
		mf.nfetch = 16;
		if (ioctl(mon_0, MON_IOCX_MFETCH, &mf) < 0) {
			snprintf(why, sizeof(why), "fetch %d: errno %d", t, errno);
			whole = 0;
			break;
		}
		for (unsigned int i = 0; i < mf.nfetch; i++) {
			const struct mon_bin_hdr *r = (const struct mon_bin_hdr *)(ring + offs[i]);
			unsigned int size = (64 + r->len_cap + 63) & ~63u;
			if (offs[i] % 64 || offs[i] + size > 8192) {
				snprintf(why, sizeof(why), "record '%c' of %u bytes at %u", r->type, size, offs[i]);
				whole = 0;
				break;
			}
			if (r->type == '@') {
				fillers++;
				after_filler |= i + 1 < mf.nfetch && offs[i + 1] == 0;
			} else if (r->type == 'C' && r->xfer_type == 2 && r->len_cap == 18 && r->flag_data == 0 &&
				   memcmp((const unsigned char *)r + 64, desc, 18)) {
				data_ok = 0;
			}
		}
	}
	ioctl(mon_0, MON_IOCH_MFLUSH, mf.nfetch);
	vt_result("usbmon-bin-mmap-wrap", whole && fillers > 0 && after_filler && data_ok,
		  "%s; %d fillers, record at 0 after one %d, data %s", why, fillers, after_filler, data_ok ? "ok" : "bad");
}

// An unmapped ring of 8192 bytes lets a record's data run on from the end
// to the start; a get takes it whole. Taking every record in turn from a
// fresh ring, the reader knows where each one lies.
static void check_ring_wrap(int mon_b, const unsigned char *desc)
{
	int rc = ioctl(mon_b, MON_IOCT_RING_SIZE, 8192);
	unsigned int pos = 0;
	int split = 0, data_ok = 1, fillers = 0;
	for (int t = 0; t < 120 && rc == 0 && data_ok; t++) {
		unsigned char d[18];
		if (control(g_fd, 0x80, 6, 0x0100, 0, d, 18) != 18)
			rc = -1;
		for (;;) {
			struct mon_bin_hdr h;
			memset(bin_data, 0, 64);
			struct mon_bin_get g = {.hdr = &h, .data = bin_data, .alloc = sizeof(bin_data)};
			if (ioctl(mon_b, MON_IOCX_GETX, &g) < 0)
				break;
			fillers += h.type == '@';
			if (h.type == 'C' && h.xfer_type == 2 && h.len_cap == 18 && h.flag_data == 0) {
				data_ok = !memcmp(bin_data, desc, 18);
				split |= pos + 64 < 8192 && pos + 64 + 18 > 8192 ? 1 : pos + 64 == 8192 ? 2 : 0;
			}
			pos = (pos + ((64 + h.len_cap + 63) & ~63u)) % 8192;
		}
	}
	vt_result("usbmon-bin-ring-wrap", rc == 0 && data_ok && split && !fillers,
		  "rc %d data %s, split %d, %d fillers", rc, data_ok ? "ok" : "bad", split, fillers);
}

// A read() whose data part lands on an unmapped page fails as a whole: the
// header bytes it had copied come again on the next read, from the start.
static void check_bin_read_fault(int mon_0)
{
	ioctl(mon_0, MON_IOCH_MFLUSH, 100000);
	unsigned char d[18];
	int xfer = control(g_fd, 0x80, 6, 0x0100, 0, d, 18);
	unsigned char *area = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int faulted = 0, same = 0, err = 0;
	unsigned char again[48];
	if (area != MAP_FAILED && mprotect(area + 4096, 4096, PROT_NONE) == 0) {
		unsigned char *buf = area + 4096 - 48;
		for (int i = 0; i < 200 && !faulted; i++) {
			memset(buf, 0, 48);
			ssize_t n = read(mon_0, buf, 48 + 64);
			if (n < 0) {
				err = errno;
				if (err != EFAULT)
					break;
				faulted = 1;
			}
		}
		if (faulted)
			same = read(mon_0, again, 48) == 48 && !memcmp(again, buf, 48);
	}
	vt_result("usbmon-bin-read-fault", xfer == 18 && faulted && same, "transfer %d, errno %d, header %s", xfer,
		  err, same ? "again" : "lost");
	if (area != MAP_FAILED)
		munmap(area, 8192);
	ioctl(mon_0, MON_IOCH_MFLUSH, 100000);
}

// What the monitor saw of the GET_DESCRIPTOR request just made.
static void check_monitor(int mon_u, int mon_t, int mon_b, int mon_0, int devnum, const unsigned char *desc)
{
	char want[120];
	read_lines(mon_u, text_u, sizeof(text_u));
	read_lines(mon_t, text_t, sizeof(text_t));
	snprintf(want, sizeof(want), " S Ci:1:%03d:0 s 80 06 0100 0000 0012 18 <\n", devnum);
	vt_result("usbmon-text-submit", strstr(text_u, want) != NULL, "no \"%s\" in:\n%s", want, text_u);
	snprintf(want, sizeof(want), " C Ci:1:%03d:0 0 18 = %02x%02x%02x%02x %02x%02x%02x%02x ", devnum, desc[0], desc[1],
		 desc[2], desc[3], desc[4], desc[5], desc[6], desc[7]);
	vt_result("usbmon-text-complete", strstr(text_u, want) != NULL, "no \"%s\" in:\n%s", want, text_u);
	snprintf(want, sizeof(want), " S Ci:%03d:00 s 80 06 0100 0000 0012 18 <\n", devnum);
	vt_result("usbmon-short-submit", strstr(text_t, want) != NULL, "no \"%s\" in:\n%s", want, text_t);
	static const unsigned char setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
	struct mon_bin_hdr h;
	vt_result("usbmon-bin-submit", bin_find(mon_b, MON_IOCX_GETX, 'S', setup, NULL, 0, &h) &&
					       h.busnum == 1 && h.devnum == devnum && h.epnum == 0x80 &&
					       h.status == -EINPROGRESS && h.len_urb == 18 && h.flag_data == '<',
		  "bus %u dev %u ep %x status %d len %u flag %d", h.busnum, h.devnum, h.epnum, h.status, h.len_urb,
		  h.flag_data);
	vt_result("usbmon-bin-complete", bin_find(mon_b, MON_IOCX_GETX, 'C', NULL, desc, 18, &h) && h.status == 0 &&
						 h.len_urb == 18 && h.flag_setup == '-',
		  "status %d len %u", h.status, h.len_urb);
	// Bus 0 sees every bus's events, read here through read().
	struct mon_bin_stats st = {0, 0};
	vt_expect_ret("usbmon-bin-stats", ioctl(mon_0, MON_IOCG_STATS, &st), 0);
	vt_result("usbmon-bin-stats-queued", st.queued >= 2 && st.dropped == 0, "queued %u dropped %u", st.queued,
		  st.dropped);
	unsigned char rec[48];
	vt_expect_ret("usbmon-bin-read-head", read(mon_0, rec, 10), 10);
	vt_expect_ret("usbmon-bin-read-rest", read(mon_0, rec + 10, 38), 38);
	vt_result("usbmon-bin-read-type", rec[8] == 'S' || rec[8] == 'C' || rec[8] == 'E', "type %d", rec[8]);
	check_bin_read_fault(mon_0);
	vt_expect_ret("usbmon-bin-ring-size", ioctl(mon_0, MON_IOCQ_RING_SIZE, 0), 307200);
	vt_expect_ret("usbmon-bin-resize-small", ioctl(mon_0, MON_IOCT_RING_SIZE, 8191) < 0 ? -errno : 0, -EINVAL);
	vt_expect_ret("usbmon-bin-resize", ioctl(mon_0, MON_IOCT_RING_SIZE, 8192), 0);
	vt_expect_ret("usbmon-bin-ring-size-new", ioctl(mon_0, MON_IOCQ_RING_SIZE, 0), 8192);
	vt_expect_ret("usbmon-bin-empty", ioctl(mon_0, MON_IOCQ_URB_LEN, 0), 0);
	vt_expect_ret("usbmon-bin-bad-request", ioctl(mon_0, 0x9299, 0) < 0 ? -errno : 0, -ENOTTY);
	// The mapped ring: fetched offsets point at records in it.
	unsigned char *ring = mmap(NULL, 8192, PROT_READ, MAP_SHARED, mon_0, 0);
	vt_result("usbmon-bin-mmap", ring != MAP_FAILED, "errno %d", errno);
	// Even opened for writing, the ring is never mapped writable: a header
	// changed under the kernel would send its walk out of the ring.
	int mon_w = open("/dev/usbmon0", O_RDWR | O_NONBLOCK);
	void *wr = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, mon_w, 0);
	vt_result("usbmon-bin-mmap-write", mon_w >= 0 && wr == MAP_FAILED && errno == EPERM, "fd %d errno %d", mon_w,
		  wr == MAP_FAILED ? errno : 0);
	if (wr != MAP_FAILED)
		munmap(wr, 8192);
	void *ro = mmap(NULL, 8192, PROT_READ, MAP_SHARED, mon_w, 0);
	vt_result("usbmon-bin-mprotect-write", ro != MAP_FAILED && mprotect(ro, 8192, PROT_READ | PROT_WRITE) < 0,
		  "errno %d", errno);
	if (ro != MAP_FAILED)
		munmap(ro, 8192);
	close(mon_w);
	unsigned char d2[18];
	vt_expect_ret("usbmon-bin-mmap-traffic", control(g_fd, 0x80, 6, 0x0100, 0, d2, 18), 18);
	uint32_t offs[16];
	struct mon_bin_mfetch mf = {.offvec = offs, .nfetch = 16, .nflush = 0};
	vt_expect_ret("usbmon-bin-mfetch", ioctl(mon_0, MON_IOCX_MFETCH, &mf), 0);
	int seen = 0;
	for (unsigned int i = 0; ring != MAP_FAILED && i < mf.nfetch; i++) {
		const struct mon_bin_hdr *r = (const struct mon_bin_hdr *)(ring + offs[i]);
		if (offs[i] < 8192 && r->type == 'C' && r->xfer_type == 2 && r->len_cap == 18 &&
		    !memcmp((const unsigned char *)r + 64, desc, 18))
			seen = 1;
	}
	vt_result("usbmon-bin-mfetch-record", mf.nfetch >= 2 && seen, "%u offsets, completion %sfound", mf.nfetch,
		  seen ? "" : "not ");
	mf.nflush = mf.nfetch;
	mf.nfetch = 0;
	ioctl(mon_0, MON_IOCH_MFLUSH, mf.nflush);
	// Statistics of the text side.
	char stat[100];
	long n = vt_read_file("/sys/kernel/debug/usb/usbmon/1s", stat, sizeof(stat) - 1);
	stat[n > 0 ? n : 0] = 0;
	vt_result("usbmon-stats-file", !strncmp(stat, "nreaders 3 events ", 18) && strstr(stat, " text_lost 0\n"),
		  "\"%s\"", stat);
	close(mon_u);
	close(mon_t);
	if (ring != MAP_FAILED) {
		check_mapped_wrap(mon_0, ring, desc);
		munmap(ring, 8192);
	}
	check_ring_wrap(mon_b, desc);
	close(mon_b);
	close(mon_0);
}

// A text reader that does not keep up holds 93 lines; what comes after is
// counted as lost on the bus, and the statistics file shows it.
static unsigned long stat_lost(void)
{
	char stat[100];
	long n = vt_read_file("/sys/kernel/debug/usb/usbmon/1s", stat, sizeof(stat) - 1);
	stat[n > 0 ? n : 0] = 0;
	const char *p = strstr(stat, " text_lost ");
	return p ? strtoul(p + 11, NULL, 10) : ~0ul;
}

static void check_text_overflow(int fd)
{
	int mon_u = open("/sys/kernel/debug/usb/usbmon/1u", O_RDONLY | O_NONBLOCK);
	unsigned long lost0 = stat_lost();
	unsigned char d[18];
	int ok = 0;
	for (int i = 0; i < 50; i++)
		ok += control(fd, 0x80, 6, 0x0100, 0, d, 18) == 18;
	unsigned long lost1 = stat_lost();
	char line[300];
	int lines = 0;
	while (read(mon_u, line, sizeof(line)) > 0)
		lines++;
	close(mon_u);
	vt_result("usbmon-text-queue-limit", ok == 50 && lines == 93, "%d transfers, %d lines queued", ok, lines);
	vt_result("usbmon-text-lost", lost0 != ~0ul && lost1 >= lost0 + 7, "text_lost %lu then %lu", lost0, lost1);
}

#define MS_REMOUNT 32

static long file_mode(const char *path, long *uid)
{
	struct stat st;
	if (stat(path, &st))
		return -1;
	if (uid)
		*uid = st.st_uid;
	return st.st_mode;
}

static char list_text[65536];
static char mounts[8192];
static char usbfs_list[65536];
static int list_fd = -1;
static pid_t list_poller = -1;

// Whether the option field of usbfs's line in /proc/mounts ends with tail.
static int usbfs_opts_end(const char *tail)
{
	long n = vt_read_file("/proc/mounts", mounts, sizeof(mounts) - 1);
	mounts[n > 0 ? n : 0] = 0;
	const char *line = strstr(mounts, "usbfs /proc/bus/usb usbfs ");
	if (!line)
		return 0;
	const char *opts = line + strlen("usbfs /proc/bus/usb usbfs ");
	const char *end = strchr(opts, ' ');
	size_t len = end ? (size_t)(end - opts) : strlen(opts), tl = strlen(tail);
	return len >= tl && !memcmp(opts + len - tl, tail, tl);
}

// usbfs mounted where its tree conventionally goes, with its options.
static void check_usbfs(unsigned int devnum, unsigned int total, int list_len)
{
	mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, "");
	vt_result("usbfs-proc-dir", file_mode("/proc/bus/usb", NULL) > 0 && S_ISDIR(file_mode("/proc/bus/usb", NULL)),
		  "no /proc/bus/usb");
	vt_expect_ret("usbfs-mount", sys_mount("usbfs", "/proc/bus/usb", "usbfs", 0, ""), 0);
	char dev[64];
	snprintf(dev, sizeof(dev), "/proc/bus/usb/001/%03u", devnum);
	struct stat st;
	vt_result("usbfs-file", stat(dev, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644 &&
					  st.st_size == (off_t)total,
		  "mode %o size %ld, expected %u", st.st_mode, (long)st.st_size, total);
	vt_result("usbfs-bus-dir", (file_mode("/proc/bus/usb/001", NULL) & 07777) == 0555, "mode %lo",
		  file_mode("/proc/bus/usb/001", NULL));
	vt_result("usbfs-root-hub-file", file_mode("/proc/bus/usb/001/001", NULL) > 0, "no root hub file");
	vt_result("usbfs-devices-mode", (file_mode("/proc/bus/usb/devices", NULL) & 07777) == 0444, "mode %lo",
		  file_mode("/proc/bus/usb/devices", NULL));
	long n = vt_read_file("/proc/bus/usb/devices", usbfs_list, sizeof(usbfs_list) - 1);
	vt_result("usbfs-devices-same", n == list_len && !memcmp(usbfs_list, list_text, (size_t)n), "%ld bytes, %d", n,
		  list_len);
	int f = open(dev, O_RDWR);
	struct usbdevfs_connectinfo ci;
	vt_result("usbfs-file-ioctl", f >= 0 && xioctl(f, USBDEVFS_CONNECTINFO, &ci) == 0 && ci.devnum == devnum,
		  "fd %d errno %d", f, errno);
	unsigned char d[18];
	vt_result("usbfs-file-read", f >= 0 && read(f, d, 18) == 18 && d[0] == 18 && d[1] == 1, "read");
	if (f >= 0)
		close(f);

	vt_expect_ret("usbfs-remount", sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, "devmode=0666,busuid=1000"),
		      0);
	long uid = -1;
	vt_result("usbfs-remount-devmode", (file_mode(dev, NULL) & 07777) == 0666, "mode %lo", file_mode(dev, NULL));
	vt_result("usbfs-remount-busuid", file_mode("/proc/bus/usb/001", &uid) > 0 && uid == 1000, "uid %ld", uid);
	n = vt_read_file("/proc/mounts", mounts, sizeof(mounts) - 1);
	mounts[n > 0 ? n : 0] = 0;
	vt_result("usbfs-show-options", strstr(mounts, "usbfs /proc/bus/usb usbfs ") &&
						strstr(mounts, ",devmode=666,busuid=1000"),
		  "%s", mounts);
	vt_expect_ret("usbfs-remount-mode-masked",
		      sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, "devmode=4777"), 0);
	vt_result("usbfs-remount-4777", (file_mode(dev, NULL) & 07777) == 0777, "mode %lo", file_mode(dev, NULL));
	vt_expect_ret("usbfs-remount-bad", sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, "foo=1"), -EINVAL);
	vt_expect_ret("usbfs-remount-no-value", sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, "devuid="),
		      -EINVAL);
	// Ids in any base; the list file has options of its own.
	vt_expect_ret("usbfs-remount-ids",
		      sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, "devuid=0x3e8,devgid=010,,listmode=0600,listgid=7"),
		      0);
	struct stat ds, ls;
	vt_result("usbfs-remount-dev-owner", stat(dev, &ds) == 0 && ds.st_uid == 1000 && ds.st_gid == 8 &&
						     (ds.st_mode & 07777) == 0644,
		  "uid %d gid %d mode %o", (int)ds.st_uid, (int)ds.st_gid, ds.st_mode);
	vt_result("usbfs-remount-list", stat("/proc/bus/usb/devices", &ls) == 0 && S_ISREG(ls.st_mode) &&
						 (ls.st_mode & 07777) == 0600 && ls.st_gid == 7 && ls.st_uid == 0,
		  "uid %d gid %d mode %o", (int)ls.st_uid, (int)ls.st_gid, ls.st_mode);
	vt_result("usbfs-show-ids", usbfs_opts_end(",devuid=1000,devgid=8,listgid=7,listmode=600"), "%s", mounts);
	// A bad piece refuses the whole remount and leaves the nodes alone; what
	// was read before it stays for nodes made later.
	vt_expect_ret("usbfs-remount-bad-tail",
		      sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, "busmode=0700,devuid=12abc"), -EINVAL);
	vt_result("usbfs-bad-tail-untouched", stat(dev, &ds) == 0 && ds.st_uid == 1000 &&
						      (file_mode("/proc/bus/usb/001", NULL) & 07777) == 0555,
		  "uid %d bus mode %lo", (int)ds.st_uid, file_mode("/proc/bus/usb/001", NULL));
	vt_result("usbfs-bad-tail-kept", usbfs_opts_end(",busmode=700"), "%s", mounts);
	vt_expect_ret("usbfs-remount-defaults", sys_mount("usbfs", "/proc/bus/usb", "usbfs", MS_REMOUNT, ""), 0);
	vt_result("usbfs-defaults", (file_mode(dev, NULL) & 07777) == 0644 &&
					    (file_mode("/proc/bus/usb/001", &uid) & 07777) == 0555 && uid == 0,
		  "mode %lo uid %ld", file_mode(dev, NULL), uid);

	// The list's first poll finds it readable; the next only after a
	// device or bus came or went (the unplug below).
	list_fd = open("/proc/bus/usb/devices", O_RDONLY);
	struct pollfd lp = {.fd = list_fd, .events = POLLIN};
	int fr = list_fd >= 0 ? poll(&lp, 1, 0) : -1;
	vt_result("usbfs-list-poll-first", fr == 1 && lp.revents == POLLIN, "fd %d poll %d revents %x", list_fd, fr,
		  lp.revents);
	int lr = poll(&lp, 1, 0);
	vt_result("usbfs-list-poll-quiet", lr == 0, "poll %d revents %x", lr, lp.revents);
}

static volatile int disc_signals;
static volatile int disc_errno;
static void *volatile disc_addr;
static void on_disc(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	disc_signals++;
	disc_errno = si->si_errno;
	disc_addr = si->si_addr;
}

// Outside what a program may touch.
#define KERNEL_ADDR ((void *)0xffff880000001000ul)
// Where QEMU put the tablet.
static const char *tab = "1-1";
static char path_buf[128];
static const char *sys_path(const char *dev, const char *rest)
{
	snprintf(path_buf, sizeof(path_buf), "/sys/bus/usb/devices/%s%s", dev, rest);
	return path_buf;
}
#define TAB_PATH(rest) sys_path(tab, rest)

int main(void)
{
	mkdir("/dev/bus", 0755);
	vt_expect_ret("usbfs-mount-sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, ""), 0);
	vt_result("usbfs-tablet-bound", wait_for(TAB_PATH(":1.0/driver")) == 0, "tablet not bound");

	// Read-only files may not ask anything.
	int ro = open_dev(tab, "/dev/usbtab", O_RDONLY);
	vt_result("usbfs-open-ro", ro >= 0, "errno %d", errno);
	struct usbdevfs_connectinfo ci;
	vt_expect_ret("usbfs-ro-eperm", xioctl(ro, USBDEVFS_CONNECTINFO, &ci), -EPERM);
	close(ro);

	int fd = open_dev(tab, "/dev/usbtab", O_RDWR);
	vt_result("usbfs-open", fd >= 0, "errno %d", errno);
	g_fd = fd;

	// Hub ports claimed through the root hub's files: one owner at a time,
	// released only by it, and by its close.
	int hub1 = open_dev("usb1", "/dev/usbhub1", O_RDWR), hub2 = open("/dev/usbhub1", O_RDWR);
	unsigned int port = 0;
	vt_expect_ret("usbfs-claim-port-0", xioctl(hub1, USBDEVFS_CLAIM_PORT, &port), -EINVAL);
	port = 99;
	vt_expect_ret("usbfs-claim-port-past", xioctl(hub1, USBDEVFS_CLAIM_PORT, &port), -EINVAL);
	port = 2;
	vt_expect_ret("usbfs-claim-port", xioctl(hub1, USBDEVFS_CLAIM_PORT, &port), 0);
	vt_expect_ret("usbfs-claim-port-owned", xioctl(hub2, USBDEVFS_CLAIM_PORT, &port), -EBUSY);
	vt_expect_ret("usbfs-release-port-other", xioctl(hub2, USBDEVFS_RELEASE_PORT, &port), -ENOENT);
	vt_expect_ret("usbfs-release-port", xioctl(hub1, USBDEVFS_RELEASE_PORT, &port), 0);
	vt_expect_ret("usbfs-claim-port-second", xioctl(hub2, USBDEVFS_CLAIM_PORT, &port), 0);
	close(hub2);
	vt_expect_ret("usbfs-close-releases-port", xioctl(hub1, USBDEVFS_CLAIM_PORT, &port), 0);
	close(hub1);

	// The file: the device descriptor, then each configuration whole.
	unsigned char file_desc[4096];
	long n = read(fd, file_desc, sizeof(file_desc));
	unsigned int total = n >= 18 + 4 ? 18 + (file_desc[18 + 2] | file_desc[18 + 3] << 8) : 0;
	vt_result("usbfs-read-size", n == (long)total && n > 18 + 9, "read %ld, expected %u", n, total);
	vt_result("usbfs-read-desc", file_desc[0] == 18 && file_desc[1] == 1 && file_desc[18 + 1] == 2,
		  "types %d %d", file_desc[1], file_desc[18 + 1]);
	long vid = read_num(TAB_PATH("/idVendor"), 16);
	long pid = read_num(TAB_PATH("/idProduct"), 16);
	vt_result("usbfs-read-ids", (file_desc[8] | file_desc[9] << 8) == vid && (file_desc[10] | file_desc[11] << 8) == pid,
		  "file %02x%02x:%02x%02x, sysfs %lx:%lx", file_desc[9], file_desc[8], file_desc[11], file_desc[10], vid,
		  pid);
	vt_expect_ret("usbfs-read-end", read(fd, file_desc, 16), 0);
	vt_expect_ret("usbfs-seek", lseek(fd, 8, SEEK_SET), 8);
	unsigned char ids[4];
	vt_result("usbfs-read-at", read(fd, ids, 4) == 4 && ids[0] == file_desc[8] && ids[3] == file_desc[11], "ids");

	// The monitor watches bus 1 as text and as binary records.
	mkdir("/sys/kernel/debug", 0755);
	sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, "");
	int mon_u = open("/sys/kernel/debug/usb/usbmon/1u", O_RDONLY | O_NONBLOCK);
	vt_result("usbmon-open-text", mon_u >= 0, "errno %d", errno);
	int mon_t = open("/sys/kernel/debug/usb/usbmon/1t", O_RDONLY | O_NONBLOCK);
	vt_result("usbmon-open-short", mon_t >= 0, "errno %d", errno);
	int mon_b = open_node_of("/sys/class/usbmon/usbmon1/dev", "/dev/usbmon1");
	vt_result("usbmon-open-binary", mon_b >= 0, "errno %d", errno);
	int mon_0 = open_node_of("/sys/class/usbmon/usbmon0/dev", "/dev/usbmon0");
	vt_result("usbmon-open-binary-all", mon_0 >= 0, "errno %d", errno);
	char line[300];
	vt_expect_ret("usbmon-text-empty", read(mon_u, line, sizeof(line)) < 0 ? -errno : 0, -EAGAIN);

	// GET_DESCRIPTOR through a control transfer matches the file.
	unsigned char desc[64];
	vt_expect_ret("usbfs-control-getdesc", control(fd, 0x80, 6, 0x0100, 0, desc, 18), 18);
	vt_result("usbfs-control-same", !memcmp(desc, file_desc, 18), "descriptors differ");
	check_monitor(mon_u, mon_t, mon_b, mon_0, (int)ci_devnum(fd), desc);
	check_reset_schemes(fd);
	check_text_overflow(fd);
	unsigned char cfg[512];
	vt_expect_ret("usbfs-control-config", control(fd, 0x80, 6, 0x0200, 0, cfg, (int)total - 18), (int)total - 18);
	vt_result("usbfs-control-config-same", !memcmp(cfg, file_desc + 18, total - 18), "configurations differ");
	static unsigned char big[8192];
	vt_expect_ret("usbfs-control-4097", control(fd, 0x80, 6, 0x0100, 0, big, 4097), -EINVAL);
	vt_expect_ret("usbfs-control-4096", control(fd, 0x80, 6, 0x0100, 0, big, 4096), 18);
	vt_expect_ret("usbfs-control-efault", control(fd, 0x80, 6, 0x0100, 0, KERNEL_ADDR, 18), -EINVAL);

	vt_expect_ret("usbfs-connectinfo", xioctl(fd, USBDEVFS_CONNECTINFO, &ci), 0);
	vt_result("usbfs-connectinfo-devnum", (long)ci.devnum == read_num(TAB_PATH("/devnum"), 10) && !ci.slow,
		  "devnum %u slow %u", ci.devnum, ci.slow);

	// The HID driver has the interface: no claim until it lets go.
	char drv[260];
	int err;
	getdriver(fd, 0, drv, &err);
	vt_result("usbfs-getdriver-hid", err == 0 && !strcmp(drv, "usbhid"), "err %d driver \"%s\"", err, drv);
	unsigned int ifno = 0;
	vt_expect_ret("usbfs-claim-busy", xioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifno), -EBUSY);
	unsigned int if64 = 64;
	vt_expect_ret("usbfs-claim-64", xioctl(fd, USBDEVFS_CLAIMINTERFACE, &if64), -EINVAL);
	unsigned int if5 = 5;
	vt_expect_ret("usbfs-claim-none", xioctl(fd, USBDEVFS_CLAIMINTERFACE, &if5), -ENOENT);
	vt_expect_ret("usbfs-release-unclaimed", xioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifno), -EINVAL);
	struct usbdevfs_ioctl disc = {.ifno = 0, .ioctl_code = USBDEVFS_DISCONNECT, .data = NULL};
	vt_expect_ret("usbfs-disconnect", xioctl(fd, USBDEVFS_IOCTL, &disc), 0);
	getdriver(fd, 0, drv, &err);
	vt_expect_ret("usbfs-getdriver-none", err, -ENODATA);
	vt_expect_ret("usbfs-disconnect-again", xioctl(fd, USBDEVFS_IOCTL, &disc), -ENODATA);
	vt_expect_ret("usbfs-claim", xioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifno), 0);
	getdriver(fd, 0, drv, &err);
	vt_result("usbfs-getdriver-usbfs", err == 0 && !strcmp(drv, "usbfs"), "err %d driver \"%s\"", err, drv);
	vt_result("usbfs-sysfs-driver", access(TAB_PATH(":1.0/driver"), F_OK) == 0, "no driver link");
	int one = 1;
	vt_expect_ret("usbfs-setconfig-busy", xioctl(fd, USBDEVFS_SETCONFIGURATION, &one), -EBUSY);
	struct usbdevfs_ioctl conn = {.ifno = 0, .ioctl_code = USBDEVFS_CONNECT, .data = NULL};
	vt_expect_ret("usbfs-connect-busy", xioctl(fd, USBDEVFS_IOCTL, &conn), -EBUSY);
	struct usbdevfs_ioctl other = {.ifno = 0, .ioctl_code = 0x5599, .data = NULL};
	vt_expect_ret("usbfs-ioctl-driver-none", xioctl(fd, USBDEVFS_IOCTL, &other), -ENOTTY);
	struct usbdevfs_ioctl noif = {.ifno = 9, .ioctl_code = USBDEVFS_CONNECT, .data = NULL};
	vt_expect_ret("usbfs-ioctl-no-interface", xioctl(fd, USBDEVFS_IOCTL, &noif), -EINVAL);

	// Bulk requests check the endpoint and the length.
	struct usbdevfs_bulktransfer bt = {.ep = 0x81, .len = 16385, .timeout = 100, .data = big};
	vt_expect_ret("usbfs-bulk-16385", xioctl(fd, USBDEVFS_BULK, &bt), -EINVAL);
	bt.ep = 0x85;
	bt.len = 8;
	vt_expect_ret("usbfs-bulk-no-endpoint", xioctl(fd, USBDEVFS_BULK, &bt), -ENOENT);
	bt.ep = 0x1ff;
	vt_expect_ret("usbfs-bulk-bad-address", xioctl(fd, USBDEVFS_BULK, &bt), -EINVAL);
	vt_expect_ret("usbfs-unknown-request", xioctl(fd, 0x5577, NULL), -ENOTTY);

	// Refused URBs.
	struct usbdevfs_urb bad;
	static unsigned char ubuf[64];
	vt_expect_ret("usbfs-urb-type", submit(fd, &bad, 7, 0x81, ubuf, 8), -EINVAL);
	memset(&bad, 0, sizeof(bad));
	bad.type = USBDEVFS_URB_TYPE_INTERRUPT;
	bad.endpoint = 0x81;
	bad.buffer = ubuf;
	bad.buffer_length = 8;
	bad.flags = 0x100;
	vt_expect_ret("usbfs-urb-flags", xioctl(fd, USBDEVFS_SUBMITURB, &bad), -EINVAL);
	vt_expect_ret("usbfs-urb-null-buffer", submit(fd, &bad, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, NULL, 8), -EINVAL);
	vt_expect_ret("usbfs-urb-no-endpoint", submit(fd, &bad, USBDEVFS_URB_TYPE_INTERRUPT, 0x83, ubuf, 8), -ENOENT);
	vt_expect_ret("usbfs-urb-int-too-long", submit(fd, &bad, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, big, 16385),
		      -EINVAL);
	struct {
		struct usbdevfs_urb u;
		struct usbdevfs_iso_packet_desc d[1];
	} iso;
	memset(&iso, 0, sizeof(iso));
	iso.u.type = USBDEVFS_URB_TYPE_ISO;
	iso.u.endpoint = 0x81;
	iso.u.buffer = ubuf;
	iso.u.number_of_packets = 1;
	iso.d[0].length = 8;
	vt_expect_ret("usbfs-urb-iso-on-int", xioctl(fd, USBDEVFS_SUBMITURB, &iso), -EINVAL);
	iso.u.number_of_packets = 129;
	vt_expect_ret("usbfs-urb-iso-129", xioctl(fd, USBDEVFS_SUBMITURB, &iso), -EINVAL);
	vt_expect_ret("usbfs-urb-ctrl-7", submit(fd, &bad, USBDEVFS_URB_TYPE_CONTROL, 0, ubuf, 7), -EINVAL);
	unsigned char setup64[70] = {0x80, 6, 0x00, 0x01, 0, 0, 64, 0};
	vt_expect_ret("usbfs-urb-ctrl-short", submit(fd, &bad, USBDEVFS_URB_TYPE_CONTROL, 0, setup64, 70), -EINVAL);
	vt_expect_ret("usbfs-urb-ctrl-on-int", submit(fd, &bad, USBDEVFS_URB_TYPE_CONTROL, 0x81, setup64, 8), -EINVAL);
	vt_expect_ret("usbfs-urb-efault", submit(fd, &bad, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, KERNEL_ADDR, 8), -EFAULT);
	struct usbdevfs_urb *got;
	vt_expect_ret("usbfs-discard-unknown", xioctl(fd, USBDEVFS_DISCARDURB, &bad), -EINVAL);

	// A queued control URB: the device descriptor again, reaped, with
	// snooping on (the machine case expects its submit and completion lines).
	static unsigned char setup[8 + 18] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
	struct usbdevfs_urb cu;
	vt_expect_ret("usbfs-snoop-on", vt_write_file("/sys/module/usbcore/parameters/usbfs_snoop", "1") > 0, 1);
	vt_expect_ret("usbfs-urb-control", submit(fd, &cu, USBDEVFS_URB_TYPE_CONTROL, 0, setup, sizeof(setup)), 0);
	vt_expect_ret("usbfs-reap-control", reap(fd, USBDEVFS_REAPURB, &got), 0);
	vt_expect_ret("usbfs-snoop-off", vt_write_file("/sys/module/usbcore/parameters/usbfs_snoop", "0") > 0, 1);
	vt_result("usbfs-reap-control-urb", got == &cu && cu.status == 0 && cu.actual_length == 18 &&
						     !memcmp(setup + 8, file_desc, 18),
		  "urb %p (%p) status %d actual %d", (void *)got, (void *)&cu, cu.status, cu.actual_length);

	// Interrupt URBs on the tablet: drain what it had to say, then one
	// stays pending until the monitor moves the pointer.
	struct usbdevfs_urb iu;
	vt_result("usbfs-reap-ndelay-eagain", submit_pending(fd, &iu, ubuf), "the tablet kept reporting");
	struct pollfd pfd = {.fd = fd, .events = POLLOUT};
	vt_expect_ret("usbfs-poll-pending", poll(&pfd, 1, 0), 0);
	vt_printf("usbfs: move now\n");
	vt_expect_ret("usbfs-poll-completed", poll(&pfd, 1, 10000), 1);
	vt_expect_ret("usbfs-reap-int", reap(fd, USBDEVFS_REAPURB, &got), 0);
	vt_result("usbfs-reap-int-urb", got == &iu && iu.status == 0 && iu.actual_length > 0,
		  "urb %p status %d actual %d", (void *)got, iu.status, iu.actual_length);

	// A pending URB discarded comes back cancelled.
	struct usbdevfs_urb du;
	vt_result("usbfs-urb-int-2", submit_pending(fd, &du, ubuf), "the tablet kept reporting");
	vt_expect_ret("usbfs-discard", xioctl(fd, USBDEVFS_DISCARDURB, &du), 0);
	vt_expect_ret("usbfs-reap-discarded", reap(fd, USBDEVFS_REAPURB, &got), 0);
	vt_result("usbfs-reap-discarded-urb", got == &du && (du.status == -ENOENT || du.status == 0),
		  "urb %p status %d", (void *)got, du.status);
	vt_expect_ret("usbfs-discard-reaped", xioctl(fd, USBDEVFS_DISCARDURB, &du), -EINVAL);

	// The tablet's only altsetting may be selected again; a number past
	// what a file can claim is refused before the device is asked.
	struct usbdevfs_setinterface si0 = {.interface = 0, .altsetting = 0}, si1 = {.interface = 0, .altsetting = 1},
				     si64 = {.interface = 64, .altsetting = 0};
	vt_expect_ret("usbfs-setintf", xioctl(fd, USBDEVFS_SETINTERFACE, &si0), 0);
	vt_expect_ret("usbfs-setintf-no-alt", xioctl(fd, USBDEVFS_SETINTERFACE, &si1), -EINVAL);
	vt_expect_ret("usbfs-setintf-64", xioctl(fd, USBDEVFS_SETINTERFACE, &si64), -EINVAL);

	// Released, the interface goes back to the HID driver, and what was
	// still pending on it comes back cancelled (its endpoints go with it).
	struct usbdevfs_urb ru;
	vt_result("usbfs-urb-int-3", submit_pending(fd, &ru, ubuf), "the tablet kept reporting");
	vt_expect_ret("usbfs-release", xioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifno), 0);
	vt_expect_ret("usbfs-release-kills", reap(fd, USBDEVFS_REAPURBNDELAY, &got), 0);
	vt_result("usbfs-release-killed-urb", got == &ru && (ru.status == -ESHUTDOWN || ru.status == -ENOENT),
		  "urb %p status %d", (void *)got, ru.status);

	// The current configuration again is reset in place: its interface
	// stays, and no driver is offered it.
	vt_expect_ret("usbfs-setconfig-same", xioctl(fd, USBDEVFS_SETCONFIGURATION, &one), 0);
	getdriver(fd, 0, drv, &err);
	vt_expect_ret("usbfs-setconfig-same-unbound", err, -ENODATA);
	vt_result("usbfs-connect", xioctl(fd, USBDEVFS_IOCTL, &conn) >= 0, "connect failed");
	getdriver(fd, 0, drv, &err);
	vt_result("usbfs-getdriver-hid-again", err == 0 && !strcmp(drv, "usbhid"), "err %d driver \"%s\"", err, drv);
	// Changing it now would mean taking it from the HID driver.
	vt_expect_ret("usbfs-setintf-busy", xioctl(fd, USBDEVFS_SETINTERFACE, &si0), -EBUSY);

	// The device list in debugfs.
	mkdir("/sys/kernel/debug", 0755);
	sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, "");
	int lf = open("/sys/kernel/debug/usb/devices", O_RDONLY);
	long len = 0, r;
	while (lf >= 0 && (r = read(lf, list_text + len, sizeof(list_text) - 1 - len)) > 0)
		len += r;
	list_text[len > 0 ? len : 0] = 0;
	vt_result("usbfs-devices-root", strstr(list_text, "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12   MxCh=") != NULL,
		  "no root hub line");
	vt_result("usbfs-devices-bandwidth", strstr(list_text, "B:  Alloc=") != NULL, "no B line");
	char want[160];
	snprintf(want, sizeof(want), "\nT:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=%3u Spd=12   MxCh= 0\n", ci.devnum);
	vt_result("usbfs-devices-tablet", strstr(list_text, want) != NULL, "no \"%s\"", want);
	snprintf(want, sizeof(want), "P:  Vendor=%04lx ProdID=%04lx Rev=", vid, pid);
	vt_result("usbfs-devices-ids", strstr(list_text, want) != NULL, "no \"%s\"", want);
	vt_result("usbfs-devices-iface",
		  strstr(list_text, "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=00 Prot=00 Driver=usbhid\n") != NULL,
		  "no interface line");
	vt_result("usbfs-devices-endpoint", strstr(list_text, "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n") != NULL,
		  "no endpoint line");
	if (lf >= 0) {
		char ten[16];
		lseek(lf, 0, SEEK_SET);
		vt_result("usbfs-devices-partial", read(lf, ten, 10) == 10 && !memcmp(ten, list_text, 10) &&
							 lseek(lf, 0, SEEK_CUR) == 10,
			  "first ten bytes");
		// From here on; the text has no end to seek from.
		vt_result("usbfs-devices-seek-cur", lseek(lf, 5, SEEK_CUR) == 15 && read(lf, ten, 5) == 5 &&
							 !memcmp(ten, list_text + 15, 5),
			  "five bytes after fifteen");
		errno = 0;
		vt_result("usbfs-devices-seek-end", lseek(lf, 0, SEEK_END) == -1 && errno == EINVAL &&
							 lseek(lf, 0, SEEK_CUR) == 20,
			  "errno %d", errno);
		lseek(lf, 1 << 20, SEEK_SET);
		vt_expect_ret("usbfs-devices-past-end", read(lf, ten, 10), 0);
		// Short reads from every sort of place, across the end of one
		// device's block into the next: each gives the bytes at its
		// position and moves the position by what it gave.
		char piece[48];
		long bad = -1, got_n = 0;
		for (long p = 0; p < len + 20 && bad < 0; p += 13) {
			long want_n = len - p < (long)sizeof(piece) ? (len - p > 0 ? len - p : 0) : (long)sizeof(piece);
			if (lseek(lf, p, SEEK_SET) != p)
				bad = p;
			else if ((got_n = read(lf, piece, sizeof(piece))) != want_n || memcmp(piece, list_text + p, want_n) ||
				 lseek(lf, 0, SEEK_CUR) != p + want_n)
				bad = p;
		}
		vt_result("usbfs-devices-pieces", bad < 0, "at %ld: %ld bytes", bad, got_n);
		// The whole text in pieces that end inside a block.
		static char again[65536];
		long alen = 0;
		lseek(lf, 0, SEEK_SET);
		while (alen < (long)sizeof(again) - 100 && (r = read(lf, again + alen, 100)) > 0)
			alen += r;
		vt_result("usbfs-devices-in-pieces", alen == len && !memcmp(again, list_text, len), "%ld of %ld bytes", alen,
			  len);
		close(lf);
	}
	if (vt_failed)
		vt_printf("%s", list_text);

	check_usbfs(ci.devnum, total, (int)len);

	// Pulled out with a URB in flight: the file is cut off, the opener
	// signalled.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_disc;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR1, &sa, NULL);
	struct usbdevfs_disconnectsignal ds = {.signr = SIGUSR1, .context = (void *)0x1234};
	vt_expect_ret("usbfs-discsignal", xioctl(fd, USBDEVFS_DISCSIGNAL, &ds), 0);
	vt_expect_ret("usbfs-claim-2", xioctl(fd, USBDEVFS_IOCTL, &disc), 0);
	// Closed with a URB pending (the submission claimed the interface): the
	// URB dies with the file and the claim goes, so the next opener can
	// take the interface and the tablet's next report finds no stale file.
	int fd3 = open_dev(tab, "/dev/usbtab3", O_RDWR);
	struct usbdevfs_urb pu;
	vt_result("usbfs-close-pending-urb", fd3 >= 0 && submit_pending(fd3, &pu, ubuf), "errno %d", errno);
	vt_expect_ret("usbfs-close-pending", close(fd3), 0);
	vt_expect_ret("usbfs-claim-3", xioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifno), 0);
	struct usbdevfs_urb fu;
	vt_expect_ret("usbfs-urb-inflight", submit(fd, &fu, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, ubuf, 8), 0);
	// A second file with nothing queued: its reaper is woken by the
	// removal itself.
	int fd2 = open_dev(tab, "/dev/usbtab2", O_RDWR);
	vt_result("usbfs-open-second", fd2 >= 0, "errno %d", errno);
	// A poller of the list asleep before the unplug.
	list_poller = fork();
	if (list_poller == 0) {
		struct pollfd wp = {.fd = list_fd, .events = POLLIN};
		// Woken by the removal, well before the timeout's own last look
		// would see the change.
		struct timespec a, b;
		clock_gettime(CLOCK_MONOTONIC, &a);
		int pr = poll(&wp, 1, 30000);
		clock_gettime(CLOCK_MONOTONIC, &b);
		_exit(pr == 1 && wp.revents == POLLIN && b.tv_sec - a.tv_sec < 20 ? 0 : 1);
	}
	pid_t child = fork();
	if (child == 0) {
		struct usbdevfs_urb *g;
		int r = reap(fd2, USBDEVFS_REAPURB, &g);
		_exit(r == -ENODEV ? 0 : 1);
	}
	close(fd2);
	usleep(200000);
	vt_printf("usbfs: unplug now\n");
	int rr = reap(fd, USBDEVFS_REAPURB, &got);
	int cstatus = -1;
	for (int i = 0; i < 200 && child > 0; i++) {
		if (waitpid(child, &cstatus, WNOHANG) == child)
			break;
		usleep(50000);
	}
	vt_result("usbfs-unplug-second-reaper", cstatus == 0, "child status %d", cstatus);
	vt_result("usbfs-unplug-reap", (rr == 0 && got == &fu && fu.status < 0) || rr == -ENODEV,
		  "reap %d urb %p status %d", rr, (void *)got, fu.status);
	vt_expect_ret("usbfs-unplug-reap-enodev", reap(fd, USBDEVFS_REAPURB, &got), -ENODEV);
	vt_expect_ret("usbfs-unplug-ndelay-enodev", reap(fd, USBDEVFS_REAPURBNDELAY, &got), -ENODEV);
	vt_expect_ret("usbfs-unplug-read-enodev", read(fd, desc, 18) < 0 ? -errno : 0, -ENODEV);
	pfd.events = POLLOUT;
	vt_result("usbfs-unplug-poll", poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP),
		  "revents %x", pfd.revents);
	for (int i = 0; i < 100 && !disc_signals; i++)
		usleep(20000);
	vt_result("usbfs-unplug-signal", disc_signals == 1 && disc_errno == EPIPE && disc_addr == (void *)0x1234,
		  "signals %d errno %d addr %p", disc_signals, disc_errno, disc_addr);
	vt_expect_ret("usbfs-unplug-close", close(fd), 0);
	// The removal woke the list's poller, and that poll took the change.
	int lstatus = -1;
	for (int i = 0; i < 700 && list_poller > 0; i++) {
		if (waitpid(list_poller, &lstatus, WNOHANG) == list_poller)
			break;
		usleep(50000);
	}
	vt_result("usbfs-list-poll-unplug", lstatus == 0, "poller status %x", lstatus);
	struct pollfd lp = {.fd = list_fd, .events = POLLIN};
	int lr = poll(&lp, 1, 0);
	vt_result("usbfs-list-poll-after", lr == 0, "poll %d revents %x", lr, lp.revents);
	close(list_fd);
	vt_result("usbfs-unplug-gone", open_dev(tab, "/dev/usbtab", O_RDWR) < 0, "still there");
	char gone[64];
	snprintf(gone, sizeof(gone), "/proc/bus/usb/001/%03u", ci.devnum);
	vt_result("usbfs-unplug-file-gone", access(gone, F_OK) < 0 && access("/proc/bus/usb/001/001", F_OK) == 0,
		  "%s still there", gone);
	vt_end();
}
