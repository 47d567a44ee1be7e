/* A 32-bit process's view of the input core: capability bitmaps printed
 * as 32-bit halves, and event records of 16 bytes through an event node. */
#include "sys32.h"

static char buf[512];

static long read_file(const char *path)
{
	long fd = sys(__NR_open, path, 0);
	if (fd < 0)
		return fd;
	long n = sys(__NR_read, fd, buf, sizeof(buf) - 1);
	sys(__NR_close, fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static int text_is(const char *want)
{
	return slen(buf) == slen(want) && same(buf, want, slen(want));
}

struct event32 {
	int sec, usec;
	unsigned short type, code;
	int value;
};

int main(void)
{
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);

	/* The AT keyboard comes after the firmware's buttons: find it by name,
	 * and its event node by the handler directory under it. */
	char dev[] = "/sys/class/input/inputN/capabilities/key";
	char node[] = "/dev/input/eventN";
	for (char i = '0'; i <= '7'; i++) {
		char name[] = "/sys/class/input/inputN/name";
		name[22] = i;
		if (read_file(name) > 3 && same(buf, "AT ", 3)) {
			dev[22] = i;
			break;
		}
	}
	for (char e = '0'; e <= '7'; e++) {
		char path[] = "/sys/class/input/inputN/eventM";
		path[22] = dev[22];
		path[29] = e;
		long fd = sys(__NR_open, path, 0);
		if (fd >= 0) {
			sys(__NR_close, fd);
			node[16] = e;
			break;
		}
	}
	long n = read_file(dev);
	result("key-bitmap-halves", text_is("4 2000000 3803078 f800d001 feffffdf ffefffff ffffffff fffffffe\n"), n);
	if (!text_is("4 2000000 3803078 f800d001 feffffdf ffefffff ffffffff fffffffe\n"))
		puts1(buf);
	dev[37] = 'e', dev[38] = 'v', dev[39] = 0;
	n = read_file(dev);
	result("ev-bitmap-low-half-only", text_is("120013\n"), n);

	long fd = sys(__NR_open, node, 2 | 04000);
	result("open-event0", fd >= 0, fd);
	struct event32 in[2] = {{0, 0, 1, 30, 1}, {0, 0, 0, 0, 0}};
	long w = sys(__NR_write, fd, in, sizeof(in));
	result("write-two-records", w == 32, w);
	struct event32 out[4];
	fill(out, 0, sizeof(out));
	long r = sys(__NR_read, fd, out, sizeof(out));
	result("read-16-byte-records", r == 32 && out[0].type == 1 && out[0].code == 30 && out[0].value == 1 &&
					       out[1].type == 0 && out[0].sec > 0,
	       r);
	struct event32 up[2] = {{0, 0, 1, 30, 0}, {0, 0, 0, 0, 0}};
	sys(__NR_write, fd, up, sizeof(up));
	r = sys(__NR_read, fd, out, 15);
	result("short-read-einval", r == -22, r);
	vt32_finish();
	return 0;
}
