// The PS/2 mouse emulation over QEMU's USB mouse and tablet: command bytes
// written to a node get a real mouse's replies and switch its protocol;
// motion injected through the devices' event nodes comes out as movement
// packets on "mice" and on each device's own node; a tablet's position is
// mapped onto the virtual screen; an unplugged mouse's node reads ENODEV.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "vorix/input.h"
#include "vt.h"
#include "vt_sys.h"

#define MAX_EVDEV 8

static int ev_mouse = -1, ev_tablet = -1;

static void find_event_nodes(void)
{
	for (int i = 0; i < MAX_EVDEV; i++) {
		char path[32], name[128] = "";
		snprintf(path, sizeof(path), "/dev/input/event%d", i);
		int fd = open(path, O_RDWR | O_NONBLOCK);
		if (fd < 0)
			continue;
		if (ioctl(fd, EVIOCGNAME(sizeof(name)), name) >= 0 && strstr(name, "USB Mouse") && ev_mouse < 0)
			ev_mouse = fd;
		else if (strstr(name, "USB Tablet") && ev_tablet < 0)
			ev_tablet = fd;
		else
			close(fd);
	}
}

static void inject(int fd, int type, int code, int value)
{
	struct input_event e;
	memset(&e, 0, sizeof(e));
	e.type = (unsigned short)type;
	e.code = (unsigned short)code;
	e.value = value;
	if (write(fd, &e, sizeof(e)) != sizeof(e))
		vt_printf("mousedev: inject %d/%d failed: %d\n", type, code, errno);
}

static void syn(int fd) { inject(fd, EV_SYN, SYN_REPORT, 0); }

// The bytes one read returns, waiting up to a second for them.
static int rd(int fd, unsigned char *buf, int len)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 1000) <= 0)
		return 0;
	int n = (int)read(fd, buf, (size_t)len);
	return n < 0 ? -errno : n;
}

static void wr(int fd, const unsigned char *bytes, int len)
{
	if (write(fd, bytes, (size_t)len) != len)
		vt_printf("mousedev: write failed: %d\n", errno);
}

static int reply_is(int fd, const char *name, const unsigned char *want, int len)
{
	unsigned char got[8] = {0};
	int n = rd(fd, got, sizeof(got));
	int ok = n == len && !memcmp(got, want, (size_t)len);
	vt_result(name, ok, "%d bytes: %x %x %x %x", n, got[0], got[1], got[2], got[3]);
	return ok;
}

static void drain(int fd)
{
	unsigned char b[8];
	struct pollfd p = {fd, POLLIN, 0};
	while (poll(&p, 1, 100) > 0 && read(fd, b, sizeof(b)) > 0)
		;
}

static void check_commands(void)
{
	int fd = open("/dev/input/mice", O_RDWR | O_NONBLOCK);
	if (!vt_result("open-mice", fd >= 0, "errno %d", errno))
		return;
	unsigned char b[8];
	vt_result("nonblocking-empty", read(fd, b, sizeof(b)) < 0 && errno == EAGAIN, "errno %d", errno);

	static const unsigned char id[] = {0xf2}, status[] = {0xe9}, reset[] = {0xff}, other[] = {0xe6};
	static const unsigned char imps[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
	static const unsigned char exps[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
	static const unsigned char broken[] = {0xf3, 0xf3, 200, 0xf3, 100, 0xf3, 80};
	static const unsigned char broken5[] = {0xf3, 200, 0xf3, 0xf3, 200, 0xf3, 80};

	wr(fd, id, 1);
	reply_is(fd, "id-ps2", (const unsigned char[]){0xfa, 0x00}, 2);
	wr(fd, other, 1);
	reply_is(fd, "other-ack", (const unsigned char[]){0xfa}, 1);

	// The reply to a whole sequence is the last byte's acknowledge.
	wr(fd, imps, sizeof(imps));
	reply_is(fd, "imps-seq-ack", (const unsigned char[]){0xfa}, 1);
	wr(fd, id, 1);
	reply_is(fd, "id-wheel", (const unsigned char[]){0xfa, 0x03}, 2);

	wr(fd, reset, 1);
	reply_is(fd, "reset", (const unsigned char[]){0xfa, 0xaa, 0x00}, 3);
	wr(fd, id, 1);
	reply_is(fd, "id-after-reset", (const unsigned char[]){0xfa, 0x00}, 2);

	// A byte out of turn restarts a sequence; it is not tried as its start.
	wr(fd, broken, sizeof(broken));
	drain(fd);
	wr(fd, id, 1);
	reply_is(fd, "broken-wheel-seq-stays-ps2", (const unsigned char[]){0xfa, 0x00}, 2);
	wr(fd, broken5, sizeof(broken5));
	drain(fd);
	wr(fd, id, 1);
	reply_is(fd, "broken-five-seq-stays-ps2", (const unsigned char[]){0xfa, 0x00}, 2);

	wr(fd, exps, sizeof(exps));
	drain(fd);
	wr(fd, id, 1);
	reply_is(fd, "id-five-button", (const unsigned char[]){0xfa, 0x04}, 2);

	// A reply read in pieces: one read never crosses its end.
	wr(fd, status, 1);
	unsigned char h1[2] = {0}, h2[4] = {0};
	int n1 = rd(fd, h1, 2), n2 = rd(fd, h2, 4);
	vt_result("status-in-two-reads", n1 == 2 && n2 == 2 && h1[0] == 0xfa && h1[1] == 0x60 && h2[0] == 0x03 &&
						  h2[1] == 0xc8,
		  "%d %d: %x %x | %x %x", n1, n2, h1[0], h1[1], h2[0], h2[1]);
	// A new command throws away the unread rest of the last reply.
	wr(fd, status, 1);
	(void)rd(fd, h1, 1);
	wr(fd, id, 1);
	reply_is(fd, "new-reply-replaces-old", (const unsigned char[]){0xfa, 0x04}, 2);
	close(fd);
}

// Motion through the USB mouse's event node: "mice" and the mouse's own
// node each see it, large motion split into packets of at most 127.
static void check_relative(const char *node)
{
	int fd = open(node, O_RDWR | O_NONBLOCK);
	if (!vt_result("open-relative", fd >= 0, "%s: errno %d", node, errno))
		return;
	char name[64];
	snprintf(name, sizeof(name), "dx300-in-three:%s", node);
	inject(ev_mouse, EV_REL, REL_X, 300);
	syn(ev_mouse);
	unsigned char p[3][4];
	int n[3];
	for (int i = 0; i < 3; i++)
		n[i] = rd(fd, p[i], 4);
	vt_result(name, n[0] == 3 && n[1] == 3 && n[2] == 3 && p[0][0] == 0x08 && p[0][1] == 127 && p[1][1] == 127 &&
				p[2][1] == 46 && !p[0][2] && !p[2][2],
		  "%d %d %d: %d %d %d", n[0], n[1], n[2], p[0][1], p[1][1], p[2][1]);
	vt_result("then-nothing", rd(fd, p[0], 4) == 0, "more bytes");

	// Screen y grows down, the packet's y up; wheel towards the user is negative.
	static const unsigned char imps[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
	wr(fd, imps, sizeof(imps));
	drain(fd);
	inject(ev_mouse, EV_REL, REL_Y, 10);
	inject(ev_mouse, EV_REL, REL_WHEEL, 1);
	syn(ev_mouse);
	unsigned char q[4] = {0};
	int k = rd(fd, q, 4);
	vt_result("dy-and-wheel", k == 4 && q[0] == (0x08 | 0x20) && q[1] == 0 && (signed char)q[2] == -10 &&
					   (signed char)q[3] == -1,
		  "%d: %x %d %d %d", k, q[0], (signed char)q[1], (signed char)q[2], (signed char)q[3]);

	// Each button change is its own record.
	inject(ev_mouse, EV_KEY, BTN_LEFT, 1);
	syn(ev_mouse);
	inject(ev_mouse, EV_KEY, BTN_LEFT, 0);
	inject(ev_mouse, EV_KEY, BTN_RIGHT, 1);
	syn(ev_mouse);
	inject(ev_mouse, EV_KEY, BTN_RIGHT, 0);
	syn(ev_mouse);
	unsigned char b[3][4] = {{0}};
	for (int i = 0; i < 3; i++)
		(void)rd(fd, b[i], 4);
	vt_result("buttons-in-order", b[0][0] == 0x09 && b[1][0] == 0x0a && b[2][0] == 0x08, "%x %x %x", b[0][0],
		  b[1][0], b[2][0]);
	close(fd);
}

static long now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A reader already asleep in read or poll when the motion comes is woken
// by it, not left for a later event: the motion goes in from another
// process while this one waits.
static void check_wakes(void)
{
	int fd = open("/dev/input/mice", O_RDONLY);
	if (!vt_result("open-blocking", fd >= 0, "errno %d", errno))
		return;
	drain(fd);
	pid_t child = fork();
	if (child == 0) {
		alarm(5);
		unsigned char b[3];
		_exit(read(fd, b, sizeof(b)) == 3 ? 0 : 1);
	}
	usleep(300000);
	inject(ev_mouse, EV_REL, REL_X, 5);
	syn(ev_mouse);
	int status = -1;
	waitpid(child, &status, 0);
	vt_result("read-woken", WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %x", status);
	drain(fd);

	child = fork();
	if (child == 0) {
		usleep(300000);
		inject(ev_mouse, EV_REL, REL_Y, 5);
		syn(ev_mouse);
		_exit(0);
	}
	long start = now_ms();
	struct pollfd p = {fd, POLLIN, 0};
	int ready = poll(&p, 1, 8000);
	long took = now_ms() - start;
	waitpid(child, &status, 0);
	vt_result("poll-woken", ready == 1 && took < 4000, "poll %d after %ld ms", ready, took);
	close(fd);
}

// The tablet's axes span the virtual screen of 1024x768, y inverted (the
// tablet's grows downwards); a client starts in the middle, so the motion
// reported is the distance from there.
static void check_absolute(void)
{
	struct input_absinfo ax, ay;
	if (ioctl(ev_tablet, EVIOCGABS(ABS_X), &ax) || ioctl(ev_tablet, EVIOCGABS(ABS_Y), &ay)) {
		vt_result("tablet-axes", 0, "errno %d", errno);
		return;
	}
	int fd = open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
	if (!vt_result("open-absolute", fd >= 0, "errno %d", errno))
		return;
	static const struct {
		const char *name;
		int x, y;	/* fractions of the axes, in 1/4 */
		int want_x, want_y;	/* pointer position afterwards */
	} moves[] = {
		{"abs-max-corner", 4, 4, 1024, 0},
		{"abs-min-corner", 0, 0, 0, 768},
		{"abs-quarter", 1, 3, 256, 192},
	};
	int px = 512, py = 384;
	for (unsigned i = 0; i < sizeof(moves) / sizeof(moves[0]); i++) {
		int vx = ax.minimum + (ax.maximum - ax.minimum) * moves[i].x / 4;
		int vy = ay.minimum + (ay.maximum - ay.minimum) * moves[i].y / 4;
		inject(ev_tablet, EV_ABS, ABS_X, vx);
		inject(ev_tablet, EV_ABS, ABS_Y, vy);
		syn(ev_tablet);
		int sx = 0, sy = 0, n;
		unsigned char p[4];
		while ((n = rd(fd, p, 4)) == 3) {
			sx += (signed char)p[1];
			sy += (signed char)p[2];
		}
		// Positions follow the packets: y counts upwards, as the packets do.
		px += sx;
		py += sy;
		int ok = px >= moves[i].want_x - 1 && px <= moves[i].want_x + 1 && py >= moves[i].want_y - 1 &&
			 py <= moves[i].want_y + 1;
		vt_result(moves[i].name, ok, "at %d,%d, want %d,%d", px, py, moves[i].want_x, moves[i].want_y);
	}
	close(fd);
}


static char text[16384];

static const char *read_text(const char *path)
{
	long n = vt_read_file(path, text, sizeof(text));
	if (n < 0)
		text[0] = 0;
	return text;
}

// The number of the input device whose name attribute holds name, or -1.
static int input_number(const char *name)
{
	char path[64];
	for (int i = 0; i < 16; i++) {
		snprintf(path, sizeof(path), "/sys/class/input/input%d/name", i);
		if (strstr(read_text(path), name))
			return i;
	}
	return -1;
}

static int count_char(const char *s, char c)
{
	int n = 0;
	for (; *s; s++)
		n += *s == c;
	return n;
}

// What user space reads of the core: the handlers and devices under
// /proc/bus/input, and a device's attributes and uevent in sysfs, all
// printing its bitmaps by one rule.
static void check_reporting(void)
{
	read_text("/proc/bus/input/handlers");
	vt_result("handlers", strstr(text, "Name=mousedev Minor=32\n") && strstr(text, "Name=evdev Minor=64\n") &&
				      strstr(text, "N: Number=0 Name="),
		  "%s", text);

	int n = input_number("QEMU USB Mouse");
	if (!vt_result("mouse-input-device", n >= 0, "no input device named so"))
		return;
	char path[96], key[256], ev[64], alias[512];
	snprintf(path, sizeof(path), "/sys/class/input/input%d/capabilities/key", n);
	snprintf(key, sizeof(key), "%s", read_text(path));
	snprintf(path, sizeof(path), "/sys/class/input/input%d/capabilities/ev", n);
	snprintf(ev, sizeof(ev), "%s", read_text(path));
	snprintf(path, sizeof(path), "/sys/class/input/input%d/modalias", n);
	snprintf(alias, sizeof(alias), "%s", read_text(path));
	// Buttons from 0x110 sit in word 4: it and the four zero words below it.
	vt_result("caps-key-words", count_char(key, ' ') == 4 && !strcmp(strchr(key, ' '), " 0 0 0 0\n"), "key '%s'",
		  key);
	vt_result("caps-ev", !strcmp(ev, "17\n"), "ev '%s'", ev);
	vt_result("modalias", !strncmp(alias, "input:b0003v0627p0001e", 22) && strstr(alias, "-e0,1,2,4,k110,111,112,") &&
				      strstr(alias, "r0,1,8,") && strstr(alias, "w\n"),
		  "'%s'", alias);
	// Key codes below 0x71 stay out of the alias: the AT keyboard has many.
	int kb = input_number("AT Translated Set 2 keyboard");
	snprintf(path, sizeof(path), "/sys/class/input/input%d/modalias", kb);
	read_text(path);
	const char *k = strstr(text, ",k");
	unsigned long first_key = k ? strtoul(k + 2, NULL, 16) : 0;
	vt_result("modalias-keys-from-71", !strncmp(text, "input:b0011v0001p0001eAB41-e0,1,4,11,14,k", 41) &&
						   first_key >= 0x71,
		  "first key %lx in '%s'", first_key, text);
	snprintf(path, sizeof(path), "/sys/class/input/input%d/id/vendor", n);
	vt_result("id-vendor", !strcmp(read_text(path), "0627\n"), "'%s'", text);

	read_text("/proc/bus/input/devices");
	char want[320];
	snprintf(want, sizeof(want), "N: Name=\"QEMU QEMU USB Mouse\"\n");
	const char *block = strstr(text, want);
	int ok = block != NULL;
	if (ok) {
		key[strlen(key) - 1] = 0;
		ev[strlen(ev) - 1] = 0;
		snprintf(want, sizeof(want), "B: EV=%s\nB: KEY=%s\nB: REL=", ev, key);
		ok = strstr(block, want) && strstr(block, "H: Handlers=mouse0 event") &&
		     strstr(block - 60, "I: Bus=0003 Vendor=0627 Product=0001 Version=") && strstr(block, "S: Sysfs=/");
	}
	vt_result("proc-devices", ok, "%s", text);

	snprintf(path, sizeof(path), "/sys/class/input/input%d/uevent", n);
	read_text(path);
	vt_result("uevent", strstr(text, "\nPRODUCT=3/627/1/") && strstr(text, "NAME=\"QEMU QEMU USB Mouse\"\n") &&
				    strstr(text, "\nEV=17\nKEY=") && strstr(text, "\nMODALIAS=input:b0003v0627p0001e"),
		  "%s", text);
}

static void check_unplug(void)
{
	int fd = open("/dev/input/mouse0", O_RDONLY);
	if (!vt_result("open-mouse0", fd >= 0, "errno %d", errno))
		return;
	// A new reader of the device list is told of the state once, then of changes.
	int list = open("/proc/bus/input/devices", O_RDONLY);
	struct pollfd lp = {list, POLLIN, 0};
	int first = poll(&lp, 1, 0), second = poll(&lp, 1, 0);
	vt_result("devices-poll-settles", first == 1 && lp.revents == 0 && second == 0, "%d then %d", first, second);
	vt_printf("mousedev: unplug now\n");
	struct pollfd p = {fd, POLLIN, 0};
	int r = poll(&p, 1, 20000);
	int changed = poll(&lp, 1, 5000);
	vt_result("devices-poll-sees-unplug", changed == 1 && (lp.revents & POLLIN), "%d %x", changed, lp.revents);
	close(list);
	unsigned char b[4];
	ssize_t n = read(fd, b, sizeof(b));
	vt_result("unplugged-reads-enodev", r == 1 && (p.revents & (POLLHUP | POLLERR)) == (POLLHUP | POLLERR) &&
						    n < 0 && errno == ENODEV,
		  "poll %d revents %x read %ld errno %d", r, p.revents, (long)n, errno);
	close(fd);
	int again = open("/dev/input/mouse0", O_RDONLY);
	vt_result("gone-node-enodev", again < 0 && errno == ENODEV, "fd %d errno %d", again, errno);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	for (int i = 0; i < 1200 && (ev_mouse < 0 || ev_tablet < 0); i++) {
		find_event_nodes();
		if (ev_mouse < 0 || ev_tablet < 0)
			usleep(100000);
	}
	struct stat st;
	char devno[16] = "";
	int dfd = open("/sys/class/input/mice/dev", O_RDONLY);
	if (dfd >= 0) {
		if (read(dfd, devno, sizeof(devno) - 1) < 0)
			devno[0] = 0;
		close(dfd);
	}
	vt_result("mice-number", !strcmp(devno, "13:63\n"), "dev '%s'", devno);
	devno[0] = 0;
	dfd = open("/sys/class/input/mouse1/dev", O_RDONLY);
	if (dfd >= 0) {
		if (read(dfd, devno, sizeof(devno) - 1) < 0)
			devno[0] = 0;
		close(dfd);
	}
	vt_result("mouse1-number", !strcmp(devno, "13:33\n"), "dev '%s'", devno);
	vt_result("sysfs-names", stat("/sys/class/input/mice", &st) == 0 &&
					 stat("/sys/class/input/mouse0", &st) == 0 &&
					 stat("/sys/class/input/mouse1", &st) == 0 &&
					 stat("/sys/class/input/mouse2", &st) != 0,
		  "errno %d", errno);
	int none = open("/dev/input/mouse2", O_RDONLY);
	vt_result("no-third-node", none < 0 && errno == ENODEV, "fd %d errno %d", none, errno);

	if (!vt_result("event-nodes", ev_mouse >= 0 && ev_tablet >= 0, "mouse %d tablet %d", ev_mouse, ev_tablet))
		vt_end();
	check_commands();
	check_relative("/dev/input/mice");
	check_relative("/dev/input/mouse0");
	check_wakes();
	check_absolute();
	check_reporting();
	check_unplug();
	vt_end();
}
