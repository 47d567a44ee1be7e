// Freestanding i386 checks of the TUN/TAP requests of a 32-bit program:
// set-interface and get-interface with the 32-bit interface record, the
// value requests (an owner of -1 stays "nobody"), the pointer requests,
// the hardware address through the socket-interface request, and a frame
// written and read.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/compat_net_abi.h"
#include "vorix/if_tun.h"

#define O_RDWR 2
#define O_NONBLOCK 04000
#define EAGAIN 11

// Reads at most n - 1 bytes so the terminator fits. A failed open returns its error with buf
// untouched; a failed or empty read leaves an empty string.
static long rd(const char *path, char *buf, long n)
{
	long fd = sys(__NR_open, path, 0, 0);
	if (fd < 0)
		return fd;
	long r = sys(__NR_read, fd, buf, n - 1);
	sys(__NR_close, fd);
	buf[r > 0 ? r : 0] = 0;
	return r;
}

// The compared length includes the terminator, so extra text after want fails too. The length test
// comes first because buf is unset when the open fails.
static int text_is(const char *path, const char *want)
{
	char buf[32];
	return rd(path, buf, sizeof(buf)) > 0 && same(buf, want, slen(want) + 1);
}

int main(void)
{
	sys(__NR_mkdir, "/sys", 0755);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
	// Non-blocking, so that the read of an empty queue near the end returns instead of hanging the
	// test.
	long fd = sys(__NR_open, "/dev/net/tun", O_RDWR | O_NONBLOCK, 0);
	result("open", fd >= 0, fd);
	unsigned int features = 0;
	long r = sys(__NR_ioctl, fd, TUNGETFEATURES, &features);
	result("features", r == 0 && features == 0x7003, r ? r : (long)features);

	struct compat_ifreq q;
	fill(&q, 0, sizeof(q));
	// The name is the template "t32%d"; the kernel puts in the first free number, 0 here, and
	// writes "t320" back into q.
	q.ifr_name[0] = 't', q.ifr_name[1] = '3', q.ifr_name[2] = '2', q.ifr_name[3] = '%', q.ifr_name[4] = 'd';
	q.ifr_flags = IFF_TAP | IFF_NO_PI;
	r = sys(__NR_ioctl, fd, TUNSETIFF, &q);
	result("setiff", r == 0, r);
	result("setiff.name", same(q.ifr_name, "t320", 5), q.ifr_name[3]);
	// Overwrites what the set request left, so the next check passes only on fields the get
	// request really filled.
	fill(&q, 0x5a, sizeof(q));
	r = sys(__NR_ioctl, fd, TUNGETIFF, &q);
	result("getiff", r == 0 && same(q.ifr_name, "t320", 5) && q.ifr_flags == (IFF_TAP | IFF_NO_PI), r ? r : q.ifr_flags);
	result("setiff.again", sys(__NR_ioctl, fd, TUNSETIFF, &q) == -22, 0);

	r = sys(__NR_ioctl, fd, TUNSETOWNER, 1000);
	result("owner", r == 0 && text_is("/sys/class/net/t320/owner", "1000\n"), r);
	r = sys(__NR_ioctl, fd, TUNSETOWNER, -1);
	result("owner.none", r == 0 && text_is("/sys/class/net/t320/owner", "-1\n"), r);
	r = sys(__NR_ioctl, fd, TUNSETGROUP, 2000);
	result("group", r == 0 && text_is("/sys/class/net/t320/group", "2000\n"), r);
	result("offload", sys(__NR_ioctl, fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0, 0);
	// Segmentation offload is accepted only along with checksum offload; alone, its bit is left
	// unhandled and the request gives EINVAL (22).
	result("offload.leftover", sys(__NR_ioctl, fd, TUNSETOFFLOAD, TUN_F_TSO4) == -22, 0);
	int sndbuf = 70000, got = 0;
	r = sys(__NR_ioctl, fd, TUNSETSNDBUF, &sndbuf);
	long r2 = sys(__NR_ioctl, fd, TUNGETSNDBUF, &got);
	result("sndbuf", r == 0 && r2 == 0 && got == 70000, got);

	// The name stays empty: the descriptor itself picks the interface.
	fill(&q, 0, sizeof(q));
	r = sys(__NR_ioctl, fd, 0x8927 /* SIOCGIFHWADDR */, &q);
	// The low two bits of the first byte must be 10: locally administered and not multicast, so
	// 0x02 passes and 0x03 fails.
	result("hwaddr", r == 0 && q.ifr_hwaddr.sa_family == 1 && (q.ifr_hwaddr.sa_data[0] & 3) == 2, r);
	struct {
		struct tun_filter h;
		unsigned char a[2][6];
	} flt;
	fill(&flt, 0, sizeof(flt));
	flt.h.count = 2;
	flt.a[0][0] = 0x01;
	flt.a[1][0] = 0x01, flt.a[1][5] = 1;
	r = sys(__NR_ioctl, fd, TUNSETTXFILTER, &flt);
	// Success returns the number of exact-match addresses, not 0.
	result("txfilter", r == 2, r);

	unsigned char frame[60];
	fill(frame, 0, sizeof(frame));
	fill(frame, 0xff, 6);
	frame[6] = 0x02, frame[12] = 0x88, frame[13] = 0xb5;
	r = sys(__NR_write, fd, frame, sizeof(frame));
	result("write", r == 60, r);
	r = sys(__NR_read, fd, frame, sizeof(frame));
	result("read-empty", r == -EAGAIN, r);
	r = sys(__NR_close, fd);
	// The interface is not persistent, so closing its descriptor removes it and the sysfs open
	// fails.
	result("close", r == 0 && rd("/sys/class/net/t320/ifindex", (char[8]){0}, 8) < 0, r);
	vt32_finish();
	return 0;
}
