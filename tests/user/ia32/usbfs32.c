// Freestanding i386 checks of the usbfs requests whose 32-bit records
// differ, on QEMU's mass-storage stick (EHCI port 1, id stick): control
// transfers read the descriptors the device file holds, bulk transfers
// and queued bulk URBs carry a TEST UNIT READY command and its status,
// and the disconnect signal arrives with its context when the monitor
// pulls the stick out.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/usbdevfs_abi.h"
#include "vorix/usbmon_abi.h"

typedef unsigned int u32;

#define EAGAIN 11
#define EFAULT 14
#define EPIPE 32
#define ECONNRESET 104
#define EREMOTEIO 121
#define SI_ASYNCIO (-4)
#define SIGUSR1 10
#define SIGUSR2 12
#define SA_SIGINFO 4
#define O_WRONLY 1
#define O_RDWR 2
#define O_NONBLOCK 04000
#define S_IFCHR 0020000
// Mapped nowhere in a 32-bit program, and a kernel address if it were
// sign-extended.
#define BAD_PTR 0xfffff000u

static void nap_ms(int ms)
{
	int ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	sys(__NR_nanosleep, ts, 0);
}

static long read_file(const char *path, void *buf, unsigned long n)
{
	long fd = sys(__NR_open, path, 0, 0);
	if (fd < 0)
		return fd;
	long r = sys(__NR_read, fd, buf, n);
	sys(__NR_close, fd);
	return r;
}

static long read_num(const char *path)
{
	char b[16];
	long n = read_file(path, b, sizeof(b));
	if (n <= 0)
		return -1;
	long v = 0;
	for (long i = 0; i < n && b[i] >= '0' && b[i] <= '9'; i++)
		v = v * 10 + (b[i] - '0');
	return v;
}

static void write_file(const char *path, const char *text)
{
	long fd = sys(__NR_open, path, O_WRONLY, 0);
	if (fd < 0)
		return;
	unsigned long n = 0;
	while (text[n])
		n++;
	sys(__NR_write, fd, text, n);
	sys(__NR_close, fd);
}

#define SNOOP "/sys/module/usbcore/parameters/usbfs_snoop"

static long control(int fd, int rt, int rq, int val, int len, u32 data)
{
	struct usbdevfs_ctrltransfer32 c = {(unsigned char)rt, (unsigned char)rq, (unsigned short)val, 0,
					    (unsigned short)len, 1000, data};
	return sys(__NR_ioctl, fd, USBDEVFS_CONTROL32, &c);
}

static long bulk(int fd, u32 ep, u32 len, u32 data)
{
	struct usbdevfs_bulktransfer32 b = {ep, len, 1000, data};
	return sys(__NR_ioctl, fd, USBDEVFS_BULK32, &b);
}

// A TEST UNIT READY command block wrapper.
static void cbw_test_unit_ready(unsigned char *w, u32 tag)
{
	fill(w, 0, 31);
	u32 sig = 0x43425355, *p = (u32 *)w;
	p[0] = sig;
	p[1] = tag;
	w[14] = 6;
}

static int csw_good(const unsigned char *s, u32 tag)
{
	const u32 *p = (const u32 *)s;
	return p[0] == 0x53425355 && p[1] == tag && p[2] == 0 && s[12] == 0;
}

static volatile u32 disc_info[5];
static volatile int disc_count;
static void on_disc(int sig, u32 *info, void *uc)
{
	for (int i = 0; i < 5; i++)
		disc_info[i] = info[i];
	disc_count++;
}

static unsigned char file_desc[512];

static void control_checks(int fd, long file_len)
{
	unsigned char d[64];
	fill(d, 0x5a, sizeof(d));
	long e = control(fd, 0x80, 6, 0x0100, 18, (u32)d);
	result("control_device_descriptor", e == 18 && same(d, file_desc, 18) && d[18] == 0x5a, e);
	unsigned char cfg[256];
	u32 total = file_len >= 18 + 4 ? file_desc[18 + 2] | file_desc[18 + 3] << 8 : 0;
	e = total && total <= sizeof(cfg) ? control(fd, 0x80, 6, 0x0200, (int)total, (u32)cfg) : -1;
	result("control_config_descriptor", e == (long)total && same(cfg, file_desc + 18, total), e);
	e = control(fd, 0x80, 6, 0x0100, 18, BAD_PTR);
	result("control_bad_data_efault", e == -EFAULT, e);
	e = sys(__NR_ioctl, fd, USBDEVFS_CONTROL32, BAD_PTR);
	result("control_bad_record_efault", e == -EFAULT, e);
}

// The stick's bulk endpoints, from its configuration.
static void bulk_endpoints(u32 *in, u32 *out)
{
	u32 total = file_desc[18 + 2] | file_desc[18 + 3] << 8;
	*in = *out = 0;
	for (u32 i = 18; i + 4 <= 18 + total && file_desc[i]; i += file_desc[i])
		if (file_desc[i + 1] == 5 && (file_desc[i + 3] & 3) == 2) {
			if (file_desc[i + 2] & 0x80)
				*in = file_desc[i + 2];
			else
				*out = file_desc[i + 2];
		}
}

static void bulk_checks(int fd)
{
	// The storage driver lets go of the interface, usbfs takes it.
	// Snooped, the 32-bit form logs the request's one name (the machine
	// case expects it).
	struct usbdevfs_ioctl32 disc = {0, USBDEVFS_DISCONNECT, 0};
	write_file(SNOOP, "1");
	long e = sys(__NR_ioctl, fd, USBDEVFS_IOCTL32, &disc);
	write_file(SNOOP, "0");
	u32 ifno = 0;
	long c = sys(__NR_ioctl, fd, USBDEVFS_CLAIMINTERFACE, &ifno);
	result("storage_driver_let_go", e == 0 && c == 0, e ? e : c);
	u32 in, out;
	bulk_endpoints(&in, &out);
	result("bulk_endpoints_found", in && out, (long)(in << 8 | out));

	unsigned char w[32], s[64];
	cbw_test_unit_ready(w, 0x1111);
	e = bulk(fd, out, 31, (u32)w);
	fill(s, 0x5a, sizeof(s));
	long r = bulk(fd, in, 13, (u32)s);
	result("bulk_test_unit_ready", e == 31 && r == 13 && csw_good(s, 0x1111) && s[13] == 0x5a, e != 31 ? e : r);
	// The status read into a bad buffer faults; the next command still
	// goes through.
	cbw_test_unit_ready(w, 0x2222);
	e = bulk(fd, out, 31, (u32)w);
	r = bulk(fd, in, 13, BAD_PTR);
	result("bulk_bad_data_efault", e == 31 && r == -EFAULT, e != 31 ? e : r);
	cbw_test_unit_ready(w, 0x3333);
	e = bulk(fd, out, 31, (u32)w);
	r = bulk(fd, in, 13, (u32)s);
	result("bulk_after_fault", e == 31 && r == 13 && csw_good(s, 0x3333), e != 31 ? e : r);
	e = bulk(fd, out, 31, BAD_PTR);
	result("bulk_bad_out_data_efault", e == -EFAULT, e);
	e = sys(__NR_ioctl, fd, USBDEVFS_BULK32, BAD_PTR);
	result("bulk_bad_record_efault", e == -EFAULT, e);
}

static volatile u32 urb_info[4];
static volatile int urb_signals;
static void on_urb(int sig, u32 *info, void *uc)
{
	for (int i = 0; i < 4; i++)
		urb_info[i] = info[i];
	urb_signals++;
}

static long submit32(int fd, struct usbdevfs_urb32 *u, u32 ep, void *buf, int len, u32 signr, u32 flags)
{
	fill(u, 0, sizeof(*u));
	u->flags = flags;
	u->type = USBDEVFS_URB_TYPE_BULK;
	u->endpoint = (unsigned char)ep;
	u->buffer = (u32)buf;
	u->buffer_length = len;
	u->signr = signr;
	// What the reap must overwrite.
	u->status = u->actual_length = u->error_count = 77;
	return sys(__NR_ioctl, fd, USBDEVFS_SUBMITURB32, u);
}

static long reap_wait32(int fd, u32 *got)
{
	long r = -EAGAIN;
	for (int i = 0; i < 500 && r == -EAGAIN; i++) {
		r = sys(__NR_ioctl, fd, USBDEVFS_REAPURBNDELAY32, got);
		if (r == -EAGAIN)
			nap_ms(10);
	}
	return r;
}

// Queued 32-bit URBs: a TEST UNIT READY sent and its status read back,
// each reaped through a 4-byte address into the 32-bit record's fields;
// the first signals its completion.
static void urb32_checks(int fd)
{
	struct {
		u32 handler, flags, restorer, mask[2];
	} sa = {(u32)on_urb, SA_SIGINFO, 0, {0, 0}};
	sys(__NR_rt_sigaction, SIGUSR2, &sa, 0, 8);
	u32 in, out;
	bulk_endpoints(&in, &out);
	unsigned char w[32], s[64];
	struct usbdevfs_urb32 uo, ui;
	u32 got[2] = {0, 0xdeadbeef};
	cbw_test_unit_ready(w, 0x4444);
	long e = submit32(fd, &uo, out, w, 31, SIGUSR2, 0);
	long r = e ? e : sys(__NR_ioctl, fd, USBDEVFS_REAPURB32, got);
	result("urb32_bulk_out_reaped", r == 0 && got[0] == (u32)&uo && got[1] == 0xdeadbeef && uo.status == 0 &&
						uo.actual_length == 31 && uo.error_count == 0,
	       r ? r : (long)uo.actual_length);
	for (int i = 0; i < 100 && !urb_signals; i++)
		nap_ms(10);
	result("urb32_completion_signal", urb_signals == 1 && urb_info[0] == SIGUSR2 && urb_info[1] == 0 &&
						  (int)urb_info[2] == SI_ASYNCIO && urb_info[3] == (u32)&uo,
	       urb_signals ? (long)urb_info[3] : -1);

	fill(s, 0x5a, sizeof(s));
	got[0] = 0;
	e = submit32(fd, &ui, in, s, 13, 0, 0);
	r = e ? e : reap_wait32(fd, got);
	result("urb32_bulk_in_reaped", r == 0 && got[0] == (u32)&ui && got[1] == 0xdeadbeef && ui.status == 0 &&
					       ui.actual_length == 13 && csw_good(s, 0x4444) && s[13] == 0x5a,
	       r ? r : (long)ui.actual_length);
	e = sys(__NR_ioctl, fd, USBDEVFS_REAPURBNDELAY32, got);
	result("urb32_none_left_eagain", e == -EAGAIN && urb_signals == 1, e);
}

// One bulk transfer over three URBs: the stick stalls a status read it
// was given no command for, and the rest of the transfer is cancelled;
// continuation URBs are refused until a new transfer starts. The stall may
// come back before a continuation is queued (a slow guest): that one is
// then refused at once, and so is every later one.
static void bulk_chain_checks(int fd)
{
	u32 in, out;
	bulk_endpoints(&in, &out);
	static unsigned char b[5][64];
	static struct usbdevfs_urb32 u[5];
	long e0 = submit32(fd, &u[0], in, b[0], 13, 0, 0);
	long e1 = submit32(fd, &u[1], in, b[1], 13, 0, USBDEVFS_URB_BULK_CONTINUATION);
	long e2 = submit32(fd, &u[2], in, b[2], 13, 0, USBDEVFS_URB_BULK_CONTINUATION);
	int order = (e1 == 0 || e1 == -EREMOTEIO) && (e2 == 0 || e2 == -EREMOTEIO) && !(e1 && !e2);
	result("chain_submitted", e0 == 0 && order, e0 ? e0 : e1 ? e1 : e2);
	int queued = 1 + (e1 == 0) + (e2 == 0);
	u32 got[3][2] = {};
	long r = 0;
	for (int i = 0; i < queued && !r; i++)
		r = reap_wait32(fd, got[i]);
	result("chain_first_stalls", r == 0 && got[0][0] == (u32)&u[0] && u[0].status == -EPIPE, r ? r : u[0].status);
	int cancelled = r == 0;
	for (int i = 1; i < queued; i++)
		cancelled = cancelled && got[i][0] == (u32)&u[i] && u[i].status == -ECONNRESET;
	result("chain_rest_cancelled", cancelled, r ? r : queued > 1 ? u[1].status : 0);
	long e3 = submit32(fd, &u[3], in, b[3], 13, 0, USBDEVFS_URB_BULK_CONTINUATION);
	result("chain_continuation_refused", e3 == -EREMOTEIO, e3);
	// A new transfer is accepted, and stalls like the first.
	long e4 = submit32(fd, &u[4], in, b[4], 13, 0, 0);
	long r4 = e4 ? e4 : reap_wait32(fd, got[0]);
	result("chain_new_transfer_accepted", r4 == 0 && got[0][0] == (u32)&u[4] && u[4].status == -EPIPE,
	       r4 ? r4 : u[4].status);
	long c = sys(__NR_ioctl, fd, USBDEVFS_CLEAR_HALT, &in);
	result("chain_halt_cleared", c == 0, c);
}

static void discsignal_checks(int fd)
{
	struct {
		u32 handler, flags, restorer, mask[2];
	} sa = {(u32)on_disc, SA_SIGINFO, 0, {0, 0}};
	sys(__NR_rt_sigaction, SIGUSR1, &sa, 0, 8);
	long e = sys(__NR_ioctl, fd, USBDEVFS_DISCSIGNAL32, BAD_PTR);
	result("discsignal_bad_record_efault", e == -EFAULT, e);
	// The word after the record must not reach the context's upper half.
	struct {
		struct usbdevfs_disconnectsignal32 ds;
		u32 after;
	} rec = {{SIGUSR1, 0x12345678}, 0xdeadbeef};
	e = sys(__NR_ioctl, fd, USBDEVFS_DISCSIGNAL32, &rec);
	result("discsignal_accepted", e == 0, e);
	puts1("usb32: unplug now\n");
	for (int i = 0; i < 500 && !disc_count; i++)
		nap_ms(20);
	result("discsignal_on_unplug", disc_count == 1 && disc_info[0] == SIGUSR1 && disc_info[1] == EPIPE &&
					       (int)disc_info[2] == SI_ASYNCIO,
	       disc_count ? (long)disc_info[1] : -1);
	result("discsignal_context_widened", disc_info[3] == 0x12345678 && disc_info[4] == 0, (long)disc_info[4]);
}

// The monitor's binary records through the 12-byte request forms: the
// descriptor read shows as a completion carrying its data, a bad data
// pointer keeps the record, and a fetch after a flush lists offsets.
static void monitor_checks(int fd)
{
	char buf[32];
	long n = read_file("/sys/class/usbmon/usbmon0/dev", buf, sizeof(buf) - 1);
	u32 major = 0, i = 0;
	while (n > 0 && i < (u32)n && buf[i] >= '0' && buf[i] <= '9')
		major = major * 10 + (u32)(buf[i++] - '0');
	sys(__NR_mknod, "/dev/usbmon0", S_IFCHR | 0600, major << 8);
	long mfd = sys(__NR_open, "/dev/usbmon0", O_NONBLOCK, 0);
	result("monitor_open", mfd >= 0, mfd);
	if (mfd < 0)
		return;
	unsigned char d[18];
	long e = control(fd, 0x80, 6, 0x0100, 18, (u32)d);
	struct mon_bin_hdr h;
	static unsigned char data[4096];
	struct mon_bin_get32 g = {(u32)&h, BAD_PTR, sizeof(data)};
	long bad = -1, kept = -1;
	int found = 0;
	for (int t = 0; t < 100 && !found; t++) {
		g.data32 = BAD_PTR;
		if (sys(__NR_ioctl, mfd, MON_IOCQ_URB_LEN, 0) > 0) {
			bad = sys(__NR_ioctl, mfd, MON_IOCX_GETX32, &g);
			kept = sys(__NR_ioctl, mfd, MON_IOCQ_URB_LEN, 0);
		}
		g.data32 = (u32)data;
		if (sys(__NR_ioctl, mfd, MON_IOCX_GETX32, &g) < 0)
			break;
		found = h.type == 'C' && h.xfer_type == 2 && h.len_cap == 18 && same(data, d, 18);
	}
	result("monitor_getx32_completion", e == 18 && found, e);
	result("monitor_get32_bad_data_kept", bad == -EFAULT && kept > 0, bad);
	control(fd, 0x80, 6, 0x0100, 18, (u32)d);
	u32 offs[8], stored = 0;
	fill(offs, 0xff, sizeof(offs));
	struct mon_bin_mfetch32 mf = {(u32)offs, 8, 1};
	e = sys(__NR_ioctl, mfd, MON_IOCX_MFETCH32, &mf);
	while (stored < 8 && offs[stored] != 0xffffffffu)
		stored++;
	result("monitor_mfetch32", e == 0 && mf.nflush32 == 1 && mf.nfetch32 >= 1 && mf.nfetch32 == stored, e);
	sys(__NR_close, mfd);
}

int main(void)
{
	sys(__NR_mkdir, "/sys", 0755);
	long e = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, "");
	int bound = 0;
	for (int i = 0; i < 600 && !bound; i++) {
		char b[64];
		bound = sys(__NR_readlink, "/sys/bus/usb/devices/1-1:1.0/driver", b, sizeof(b)) > 0;
		if (!bound)
			nap_ms(50);
	}
	result("stick_bound", e == 0 && bound, e);
	long bus = read_num("/sys/bus/usb/devices/1-1/busnum"), dev = read_num("/sys/bus/usb/devices/1-1/devnum");
	u32 minor = (u32)((bus - 1) * 128 + dev - 1);
	sys(__NR_mknod, "/dev/usbstick", S_IFCHR | 0600, USB_DEVICE_MAJOR << 8 | minor);
	long fd = sys(__NR_open, "/dev/usbstick", O_RDWR, 0);
	long n = fd >= 0 ? sys(__NR_read, fd, file_desc, sizeof(file_desc)) : -1;
	result("device_file_read", fd >= 0 && n >= 18 + 9 && file_desc[1] == 1, fd < 0 ? fd : n);
	if (fd >= 0 && n >= 18 + 9) {
		control_checks((int)fd, n);
		monitor_checks((int)fd);
		bulk_checks((int)fd);
		urb32_checks((int)fd);
		bulk_chain_checks((int)fd);
		discsignal_checks((int)fd);
	}
	vt32_finish();
	return 0;
}
