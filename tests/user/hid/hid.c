// QEMU's USB keyboard, mouse and tablet on OHCI: their event devices name
// them and carry the keys and motion the monitor sends, with the codes and
// axes the HID mapping gives; hidraw returns the keyboard's descriptor and
// its raw reports.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "vorix/hidraw.h"
#include "vorix/input.h"
#include "vt.h"
#include "vt_sys.h"

#define MAX_EVDEV 8

// Each is -1 until opened. The values last between calls of find_devices, so a device found on one
// pass stays open while later passes look for the rest.
static int kbd = -1, mouse = -1, tablet = -1, raw = -1;

// Bit n lives in byte n / 8, lowest bit first: KEY_A is 30, so it is bit 6 of map[3]. The caller
// must keep n inside the map.
static int bit(const unsigned char *map, int n) { return (map[n / 8] >> (n % 8)) & 1; }

// Opens the event devices and keeps the three of QEMU's USB devices.
static int find_devices(void)
{
	// main repeats this scan, so a device already held gets opened again here; the "< 0" tests
	// then send the second descriptor to the final close, and the first one stays in use.
	for (int i = 0; i < MAX_EVDEV; i++) {
		char path[32], name[128] = "";
		snprintf(path, sizeof(path), "/dev/input/event%d", i);
		int fd = open(path, O_RDONLY | O_NONBLOCK);
		if (fd < 0)
			continue;
		if (ioctl(fd, EVIOCGNAME(sizeof(name)), name) < 0) {
			close(fd);
			continue;
		}
		if (strstr(name, "USB Keyboard") && kbd < 0)
			kbd = fd;
		else if (strstr(name, "USB Mouse") && mouse < 0)
			mouse = fd;
		else if (strstr(name, "USB Tablet") && tablet < 0)
			tablet = fd;
		else
			close(fd);
	}
#ifdef HID_TABLET
	// The tablet build waits for the tablet alone; the other build needs both keyboard and mouse.
	return tablet >= 0;
#else
	return kbd >= 0 && mouse >= 0;
#endif
}

// The next event of fd within ms milliseconds, skipping nothing; 0 on time-out.
static int next_event(int fd, struct input_event *ev, int ms)
{
	// poll does the waiting, since the devices are opened with O_NONBLOCK. A time-out, a poll
	// error and a short or failed read all give 0.
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, ms) <= 0)
		return 0;
	return read(fd, ev, sizeof(*ev)) == sizeof(*ev);
}

// Collects events of fd until a SYN report, up to max; returns the count.
static int read_frame(int fd, struct input_event *evs, int max, int ms)
{
	// The limit ms holds for each event, not for the whole frame. The SYN report is stored and
	// counted, so MSC_SCAN, EV_KEY and SYN give 3. A time-out or a full array returns what has
	// come so far, without a SYN at the end.
	int n = 0;
	while (n < max && next_event(fd, &evs[n], ms)) {
		if (evs[n].type == EV_SYN && evs[n].code == SYN_REPORT)
			return n + 1;
		n++;
	}
	return n;
}

__attribute__((unused)) static int has_event(const struct input_event *evs, int n, int type, int code, int value)
{
	// With n of 0 nothing matches, so a time-out in read_frame becomes a failed check in main.
	for (int i = 0; i < n; i++)
		if (evs[i].type == type && evs[i].code == code && evs[i].value == value)
			return 1;
	return 0;
}

__attribute__((unused)) static void check_capabilities(void)
{
	// One bit per code: 64 event types or axes, 768 keys. The EVIOCGBIT results below go
	// unchecked, so the zeroes matter: a call that fails leaves no bits set and the check fails.
	unsigned char ev[8] = {0}, keys[96] = {0}, rel[8] = {0};
	struct input_id id;
	vt_expect_ret("EVIOCGID", ioctl(kbd, EVIOCGID, &id), 0);
	vt_result("kbd-id", id.bustype == 3 && id.vendor == 0x0627 && id.product == 0x0001,
		  "bus %x vendor %04x product %04x", id.bustype, id.vendor, id.product);
	int version = 0;
	vt_expect_ret("EVIOCGVERSION", ioctl(kbd, EVIOCGVERSION, &version), 0);
	ioctl(kbd, EVIOCGBIT(0, sizeof(ev)), ev);
	ioctl(kbd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys);
	vt_result("kbd-bits", bit(ev, EV_KEY) && bit(ev, EV_REP) && bit(ev, EV_LED) && bit(ev, EV_MSC) &&
			      bit(keys, KEY_A) && bit(keys, KEY_ENTER) && bit(keys, KEY_LEFTSHIFT),
		  "ev %02x keys missing", ev[0]);
	// Without clearing, key and type bits left by the keyboard could stand in for bits the mouse
	// lacks.
	memset(ev, 0, sizeof(ev));
	memset(keys, 0, sizeof(keys));
	ioctl(mouse, EVIOCGBIT(0, sizeof(ev)), ev);
	ioctl(mouse, EVIOCGBIT(EV_KEY, sizeof(keys)), keys);
	ioctl(mouse, EVIOCGBIT(EV_REL, sizeof(rel)), rel);
	vt_result("mouse-bits", bit(ev, EV_REL) && bit(rel, REL_X) && bit(rel, REL_Y) && bit(rel, REL_WHEEL) &&
				bit(keys, BTN_LEFT) && bit(keys, BTN_RIGHT) && bit(keys, BTN_MIDDLE),
		  "ev %02x rel %02x", ev[0], rel[0]);
}

__attribute__((unused)) static void check_tablet_capabilities(void)
{
	unsigned char ev[8] = {0}, abs[8] = {0};
	ioctl(tablet, EVIOCGBIT(0, sizeof(ev)), ev);
	ioctl(tablet, EVIOCGBIT(EV_ABS, sizeof(abs)), abs);
	// The query for Y is unchecked; if it fails, ay.maximum stays 0 and misses 0x7fff.
	struct input_absinfo ax = {0}, ay = {0};
	vt_expect_ret("EVIOCGABS(X)", ioctl(tablet, EVIOCGABS(ABS_X), &ax), 0);
	ioctl(tablet, EVIOCGABS(ABS_Y), &ay);
	vt_result("tablet-abs", bit(ev, EV_ABS) && bit(abs, ABS_X) && bit(abs, ABS_Y) && ax.maximum == 0x7fff &&
				ay.maximum == 0x7fff && ax.minimum == 0,
		  "ev %02x abs %02x x %d..%d y %d..%d", ev[0], abs[0], ax.minimum, ax.maximum, ay.minimum,
		  ay.maximum);
}

// The keyboard's hidraw node, made from its sysfs device number.
__attribute__((unused)) static int open_hidraw(void)
{
	for (int i = 0; i < 8; i++) {
		char path[64], text[32];
		snprintf(path, sizeof(path), "/sys/class/hidraw/hidraw%d/dev", i);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		// One byte is kept for the terminator. A text of "240:1" gives major 240 and minor 1.
		int n = read(fd, text, sizeof(text) - 1);
		close(fd);
		if (n <= 0)
			continue;
		text[n] = 0;
		unsigned ma, mi;
		if (sscanf(text, "%u:%u", &ma, &mi) != 2)
			continue;
		snprintf(path, sizeof(path), "/dev/hidraw%d", i);
		// The result is ignored because the node may exist already; the open that follows decides.
		mknod(path, S_IFCHR | 0600, makedev(ma, mi));
		fd = open(path, O_RDWR | O_NONBLOCK);
		if (fd < 0)
			continue;
		char name[64] = "";
		int r = ioctl(fd, HIDIOCGRAWNAME(sizeof(name)), name);
		if (r > 0 && strstr(name, "USB Keyboard"))
			return fd;
		close(fd);
	}
	return -1;
}

__attribute__((unused)) static void check_hidraw_ioctls(void)
{
	int size = 0;
	vt_expect_ret("HIDIOCGRDESCSIZE", ioctl(raw, HIDIOCGRDESCSIZE, &size), 0);
	// Static, to keep the large descriptor buffer off the stack.
	static struct hidraw_report_descriptor d;
	// The caller says how many bytes it wants, so the size just read must be stored before
	// HIDIOCGRDESC.
	d.size = size;
	vt_expect_ret("HIDIOCGRDESC", ioctl(raw, HIDIOCGRDESC, &d), 0);
	static const unsigned char head[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01};
	vt_result("hidraw-rdesc", size > 40 && !memcmp(d.value, head, sizeof(head)) && d.value[size - 1] == 0xc0,
		  "size %d starts %02x %02x ends %02x", size, d.value[0], d.value[1], d.value[size - 1]);
	d.size = 4096;
	vt_result("hidraw-rdesc-too-big", ioctl(raw, HIDIOCGRDESC, &d) < 0, "a 4096-byte request was taken");
	struct hidraw_devinfo info = {0};
	vt_expect_ret("HIDIOCGRAWINFO", ioctl(raw, HIDIOCGRAWINFO, &info), 0);
	vt_result("hidraw-info", info.bustype == 3 && (unsigned short)info.vendor == 0x0627,
		  "bus %u vendor %04x", info.bustype, (unsigned short)info.vendor);
	// The ioctl returns the bytes copied, here the 4 that fit. The cut name has no terminator, so
	// it must not be used as a string.
	char small[4];
	vt_result("hidraw-name-truncated", ioctl(raw, HIDIOCGRAWNAME(sizeof(small)), small) == 4, "not 4 bytes");
	vt_result("hidraw-unknown-cmd", ioctl(raw, HID_IOC(HID_IOC_READ, 0x30u, 4u), &size) < 0, "accepted");
	char one = 0;
	vt_result("hidraw-short-write", write(raw, &one, 1) < 0, "a 1-byte write was taken");
}

int main(void)
{
	// open_hidraw reads device numbers under /sys, so this mount has to come first.
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	int found = 0;
	// Up to 1200 tries with pauses of 100 ms: about two minutes for the devices to appear.
	for (int i = 0; i < 1200 && !(found = find_devices()); i++)
		usleep(100000);
	if (!vt_result("devices", found, "kbd %d mouse %d tablet %d", kbd, mouse, tablet))
		vt_end();
#ifdef HID_TABLET
	check_tablet_capabilities();
	struct input_event evs[16];
	int n;
#else
	check_capabilities();
	raw = open_hidraw();
	if (vt_result("hidraw-open", raw >= 0, "no keyboard hidraw node"))
		check_hidraw_ioctls();

	struct input_event evs[16];
	// kbd and raw are both open before this line is printed, so a key sent in answer to it is
	// queued on each of them.
	vt_printf("hid: keyboard ready\n");
	int n = read_frame(kbd, evs, 16, 20000);
	vt_result("key-a-press", has_event(evs, n, EV_MSC, MSC_SCAN, 0x70004) && has_event(evs, n, EV_KEY, KEY_A, 1),
		  "%d events, first %d/%d/%d", n, evs[0].type, evs[0].code, evs[0].value);
	n = read_frame(kbd, evs, 16, 5000);
	vt_result("key-a-release", has_event(evs, n, EV_KEY, KEY_A, 0), "%d events", n);
	if (raw >= 0) {
		unsigned char r[64];
		// The raw queue has been filling while the event frames were read, so it holds the press
		// first and the release second.
		struct pollfd p = {raw, POLLIN, 0};
		int got = poll(&p, 1, 2000) > 0 ? (int)read(raw, r, sizeof(r)) : -1;
		vt_result("hidraw-report", got == 8 && r[2] == 0x04, "got %d bytes, key %02x", got, got > 2 ? r[2] : 0);
		// A zero-byte read takes the release report and returns at once;
		// nothing is left behind it.
		int zero = poll(&p, 1, 2000) > 0 ? (int)read(raw, r, 0) : -2;
		// raw is non-blocking, so reading an empty queue fails at once, which is the expected
		// negative rest.
		int rest = (int)read(raw, r, sizeof(r));
		vt_result("hidraw-zero-read", zero == 0 && rest < 0, "zero-byte read %d, then %d", zero, rest);
	}

	vt_printf("hid: mouse ready\n");
	n = read_frame(mouse, evs, 16, 20000);
	vt_result("mouse-move", has_event(evs, n, EV_REL, REL_X, 10) && has_event(evs, n, EV_REL, REL_Y, -5),
		  "%d events, first %d/%d/%d", n, evs[0].type, evs[0].code, evs[0].value);
	int pressed = 0, released = 0;
	// Press and release come in separate frames and evs is overwritten each time, so the flags
	// gather over up to four frames.
	for (int tries = 0; tries < 4 && !(pressed && released); tries++) {
		n = read_frame(mouse, evs, 16, 5000);
		pressed |= has_event(evs, n, EV_KEY, BTN_LEFT, 1);
		released |= has_event(evs, n, EV_KEY, BTN_LEFT, 0);
	}
	vt_result("mouse-button", pressed && released, "press %d release %d", pressed, released);
#endif

#ifdef HID_TABLET
	// The monitor has no absolute move: a click and a wheel turn make the
	// tablet report, with its axes, buttons and wheel.
	vt_printf("hid: tablet ready\n");
	int left = 0, wheel = 0;
	// Click and wheel may come in either order or in different frames. A wheel turn counts in both
	// directions, as long as its value is not 0.
	for (int tries = 0; tries < 8 && !(left && wheel); tries++) {
		n = read_frame(tablet, evs, 16, 5000);
		left |= has_event(evs, n, EV_KEY, BTN_LEFT, 1);
		for (int i = 0; i < n; i++)
			if (evs[i].type == EV_REL && evs[i].code == REL_WHEEL && evs[i].value)
				wheel = evs[i].value;
	}
	vt_result("tablet-report", left && wheel, "left %d wheel %d", left, wheel);
#endif
	vt_end();
}
