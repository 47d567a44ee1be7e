// Force feedback through an event node (the test image's rumble device),
// hiddev on QEMU's USB tablet (forced on by the test image) and the HID
// debug files of the tablet, with the monitor moving it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "vorix/hiddev.h"
#include "vorix/input.h"
#include "vt.h"
#include "vt_sys.h"

// Raw calls: results compare as negative errno values.
static long sioctl(int fd, unsigned long cmd, long arg) { return vt_syscall6(__NR_ioctl, fd, (long)cmd, arg, 0, 0, 0); }
static long sread(int fd, void *buf, unsigned long n) { return vt_syscall6(__NR_read, fd, (long)buf, (long)n, 0, 0, 0); }
static long swrite(int fd, const void *buf, unsigned long n)
{
	return vt_syscall6(__NR_write, fd, (long)buf, (long)n, 0, 0, 0);
}

// Each call opens the node anew, so two calls give two separate open files; the ownership checks
// on effects depend on that. It opens for writing too, because play writes events to the
// descriptor.
static int find_event(const char *want)
{
	for (int i = 0; i < 8; i++) {
		char path[32], name[128] = "";
		snprintf(path, sizeof(path), "/dev/input/event%d", i);
		int fd = open(path, O_RDWR | O_NONBLOCK);
		if (fd < 0)
			continue;
		if (ioctl(fd, EVIOCGNAME(sizeof(name)), name) >= 0 && strstr(name, want))
			return fd;
		close(fd);
	}
	return -1;
}

// The effect id travels as the event code; value 1 starts the effect and 0 stops it.
static int play(int fd, int id, int value)
{
	struct input_event ev = {0};
	ev.type = EV_FF;
	ev.code = (unsigned short)id;
	ev.value = value;
	return write(fd, &ev, sizeof(ev)) == sizeof(ev);
}

static struct ff_effect rumble(unsigned strong, unsigned weak)
{
	struct ff_effect e;
	memset(&e, 0, sizeof(e));
	e.type = FF_RUMBLE;
	// An id of -1 asks for a new slot. EVIOCSFF writes the slot it chose back into the structure,
	// so the caller reads e.id after the call.
	e.id = -1;
	e.u.rumble.strong_magnitude = (unsigned short)strong;
	e.u.rumble.weak_magnitude = (unsigned short)weak;
	return e;
}

static void check_force_feedback(void)
{
	int fd = find_event("ktest force feedback");
	if (!vt_result("ff-device", fd >= 0, "no event node of the fixture"))
		return;
	int n = -1;
	vt_expect_ret("EVIOCGEFFECTS", sioctl(fd, EVIOCGEFFECTS, (long)(&n)), 0);
	vt_result("ff-effects", n == 16, "%d slots", n);
	unsigned char bits[16] = {0};
	ioctl(fd, EVIOCGBIT(EV_FF, sizeof(bits)), bits);
	// FF_RUMBLE is 0x50, or 80, so it is bit 0 of bits[10]; FF_PERIODIC is bit 1 of the same byte,
	// and FF_GAIN, 96, is bit 0 of bits[12]. Those are the two bytes printed on failure.
	vt_result("ff-bits", (bits[FF_RUMBLE / 8] & (1 << (FF_RUMBLE % 8))) && (bits[FF_GAIN / 8] & (1 << (FF_GAIN % 8))) &&
				     (bits[FF_PERIODIC / 8] & (1 << (FF_PERIODIC % 8))),
		  "bits %02x %02x", bits[10], bits[12]);

	struct ff_effect e = rumble(0x9000, 0x1000);
	vt_expect_ret("EVIOCSFF", sioctl(fd, EVIOCSFF, (long)(&e)), 0);
	vt_result("ff-id", e.id == 0, "id %d", e.id);
	// The effect itself is a valid rumble, so the first refusal is due to the command alone. The
	// second uses the right command with a type the device does not offer. Neither may use up a
	// slot, or the fill below would run out early.
	struct ff_effect bad = rumble(1, 1);
	vt_expect_ret("EVIOCSFF-32bit-size", sioctl(fd, EVIOCSFF_COMPAT, (long)(&bad)), -22);
	bad.type = FF_SPRING;
	vt_expect_ret("EVIOCSFF-spring", sioctl(fd, EVIOCSFF, (long)(&bad)), -22);
	vt_printf("ff: play\n");
	play(fd, e.id, 1);
	// The pause lets the effect run for 200 ms between the two log lines before it is stopped.
	usleep(200000);
	vt_printf("ff: stop\n");
	play(fd, e.id, 0);
	usleep(100000);

	// Another open file plays but cannot erase; bad slots are refused.
	int other = find_event("ktest force feedback");
	// Slot 0 belongs to fd, so erasing it through other gives EACCES. Slot 5 has not been filled
	// yet and -1 is no slot, so both give EINVAL even to fd.
	vt_expect_ret("EVIOCRMFF-not-owner", sioctl(other, EVIOCRMFF, (long)(e.id)), -13);
	vt_expect_ret("EVIOCRMFF-free-slot", sioctl(fd, EVIOCRMFF, (long)(5)), -22);
	vt_expect_ret("EVIOCRMFF-negative", sioctl(fd, EVIOCRMFF, (long)(-1)), -22);
	// Slot 0 is still held by e, so 15 more effects fill all 16 slots and the next upload must
	// give ENOSPC. A line is reported here just when a slot is refused.
	for (int i = 1; i < 16; i++) {
		struct ff_effect more = rumble(0x100, 0x100);
		if (sioctl(fd, EVIOCSFF, (long)(&more)) < 0)
			vt_result("ff-fill", 0, "slot %d refused", i);
	}
	struct ff_effect full = rumble(1, 1);
	vt_expect_ret("EVIOCSFF-full", sioctl(fd, EVIOCSFF, (long)(&full)), -28);
	// Closing the owner's descriptor frees its slots.
	close(fd);
	// All 16 slots were taken through fd, so this upload through other can succeed only if the
	// close released them. Getting id 0 shows that the first slot is free again.
	struct ff_effect again = rumble(0x2000, 0x3000);
	vt_expect_ret("EVIOCSFF-after-close", sioctl(other, EVIOCSFF, (long)(&again)), 0);
	vt_result("ff-slot-freed", again.id == 0, "id %d", again.id);
	vt_expect_ret("EVIOCRMFF-own", sioctl(other, EVIOCRMFF, (long)(again.id)), 0);
	close(other);
}

static int open_hiddev(void)
{
	char text[32];
	// Waits up to ten seconds, 100 tries of 100 ms, for the node to show up in sysfs.
	for (int i = 0; i < 100; i++) {
		if (vt_read_file("/sys/class/usb/hiddev0/dev", text, sizeof(text)) > 0)
			break;
		usleep(100000);
	}
	unsigned ma, mi;
	if (sscanf(text, "%u:%u", &ma, &mi) != 2)
		return -1;
	mkdir("/dev/usb", 0755);
	// Results of mkdir and mknod are ignored, since both paths may exist; a real failure shows in
	// the open.
	mknod("/dev/usb/hiddev0", S_IFCHR | 0600, makedev(ma, mi));
	return open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
}

static void check_hiddev_ioctls(int hd)
{
	// Must run while the tablet is still quiet, because one check expects an empty queue. It
	// leaves hd with both flags set, and main relies on that when it reads usage records and
	// markers from hd.
	int v = 0;
	vt_expect_ret("HIDIOCGVERSION", sioctl(hd, HIDIOCGVERSION, (long)(&v)), 0);
	vt_result("hiddev-version", v == 0x010004, "%x", v);
	struct hiddev_devinfo di;
	memset(&di, 0, sizeof(di));
	vt_expect_ret("HIDIOCGDEVINFO", sioctl(hd, HIDIOCGDEVINFO, (long)(&di)), 0);
	vt_result("hiddev-devinfo", di.bustype == 3 && (unsigned short)di.vendor == 0x0627 &&
					    (unsigned short)di.product == 1 && di.num_applications == 1 && di.devnum > 0,
		  "bus %u vendor %04x product %04x apps %u dev %u", di.bustype, (unsigned short)di.vendor,
		  (unsigned short)di.product, di.num_applications, di.devnum);
	vt_expect_ret("HIDIOCAPPLICATION-0", sioctl(hd, HIDIOCAPPLICATION, (long)(0)), 0x00010002);
	vt_expect_ret("HIDIOCAPPLICATION-1", sioctl(hd, HIDIOCAPPLICATION, (long)(1)), -22);
	char name[128] = "";
	int r = ioctl(hd, HIDIOCGNAME(sizeof(name)), name);
	// The length returned counts the terminator, hence strlen + 1; HIDIOCGSTRING below returns the
	// length without it.
	vt_result("hiddev-name", r == (int)strlen(name) + 1 && strstr(name, "QEMU USB Tablet"), "%d %s", r, name);
	char small[4];
	vt_expect_ret("HIDIOCGNAME-short", ioctl(hd, HIDIOCGNAME(sizeof(small)), small), 4);
	struct hiddev_string_descriptor sd;
	memset(&sd, 0, sizeof(sd));
	sd.index = 1;
	r = sioctl(hd, HIDIOCGSTRING, (long)(&sd));
	vt_result("hiddev-string", r > 0 && (int)strlen(sd.value) == r, "%d '%s'", r, sd.value);

	// HID_REPORT_ID_FIRST is replaced by the real id, 0 here. Asking for the report after id 0
	// then fails, since the tablet has one input report.
	struct hiddev_report_info ri = {HID_REPORT_TYPE_INPUT, HID_REPORT_ID_FIRST, 0};
	vt_expect_ret("HIDIOCGREPORTINFO", sioctl(hd, HIDIOCGREPORTINFO, (long)(&ri)), 0);
	vt_result("hiddev-reportinfo", ri.report_id == 0 && ri.num_fields >= 3, "id %u fields %u", ri.report_id,
		  ri.num_fields);
	struct hiddev_report_info next = {HID_REPORT_TYPE_INPUT, HID_REPORT_ID_NEXT | 0, 0};
	vt_expect_ret("HIDIOCGREPORTINFO-next", sioctl(hd, HIDIOCGREPORTINFO, (long)(&next)), -22);
	struct hiddev_report_info badtype = {4, 0, 0};
	vt_expect_ret("HIDIOCGREPORTINFO-type", sioctl(hd, HIDIOCGREPORTINFO, (long)(&badtype)), -22);

	// Field 1 of the tablet is X and Y, two values of 16 bits.
	struct hiddev_field_info fi;
	memset(&fi, 0, sizeof(fi));
	fi.report_type = HID_REPORT_TYPE_INPUT;
	fi.field_index = 1;
	vt_expect_ret("HIDIOCGFIELDINFO", sioctl(hd, HIDIOCGFIELDINFO, (long)(&fi)), 0);
	vt_result("hiddev-fieldinfo", fi.field_index == 1 && fi.maxusage == 2 && fi.logical_maximum == 0x7fff &&
					      fi.application == 0x00010002,
		  "index %u maxusage %u max %d app %x", fi.field_index, fi.maxusage, fi.logical_maximum, fi.application);
	// The index is now past the last field; the rest of fi stays valid, so the index alone causes
	// the refusal.
	fi.field_index = 40;
	vt_expect_ret("HIDIOCGFIELDINFO-bad", sioctl(hd, HIDIOCGFIELDINFO, (long)(&fi)), -22);

	// The members are type, report id, field, usage index, usage code and value, so this names
	// field 1, usage 1: the second axis. Index 2, tried next, is one past the end.
	struct hiddev_usage_ref u = {HID_REPORT_TYPE_INPUT, 0, 1, 1, 0, 0};
	vt_expect_ret("HIDIOCGUCODE", sioctl(hd, HIDIOCGUCODE, (long)(&u)), 0);
	vt_result("hiddev-ucode", u.usage_code == 0x00010031, "%x", u.usage_code);
	u.usage_index = 2;
	vt_expect_ret("HIDIOCGUCODE-bad", sioctl(hd, HIDIOCGUCODE, (long)(&u)), -22);
	struct hiddev_usage_ref sx = {HID_REPORT_TYPE_INPUT, 0, 1, 0, 0, 5};
	vt_expect_ret("HIDIOCSUSAGE-input", sioctl(hd, HIDIOCSUSAGE, (long)(&sx)), -22);
	// HID_REPORT_ID_UNKNOWN makes the call search for the usage code instead of using the indexes.
	// No field carries this code, so the search fails; main makes the same call with a code that
	// exists.
	struct hiddev_usage_ref miss = {HID_REPORT_TYPE_INPUT, HID_REPORT_ID_UNKNOWN, 0, 0, 0x000100ff, 0};
	vt_expect_ret("HIDIOCGUSAGE-unknown-usage", sioctl(hd, HIDIOCGUSAGE, (long)(&miss)), -22);
	static struct hiddev_usage_ref_multi m;
	memset(&m, 0, sizeof(m));
	m.uref = (struct hiddev_usage_ref){HID_REPORT_TYPE_INPUT, 0, 1, 0, 0, 0};
	// 1025 is one more than the 1024 values the structure can hold. The 3 tried next is a legal
	// count, but field 1 has just two usages.
	m.num_values = 1025;
	vt_expect_ret("HIDIOCGUSAGES-1025", sioctl(hd, HIDIOCGUSAGES, (long)(&m)), -22);
	m.num_values = 3;
	vt_expect_ret("HIDIOCGUSAGES-past-field", sioctl(hd, HIDIOCGUSAGES, (long)(&m)), -22);
	struct hiddev_collection_info ci = {0, 0, 0, 0};
	vt_expect_ret("HIDIOCGCOLLECTIONINFO", sioctl(hd, HIDIOCGCOLLECTIONINFO, (long)(&ci)), 0);
	vt_result("hiddev-collection", ci.type == 1 && ci.usage == 0x00010002 && ci.level == 0, "type %u usage %x",
		  ci.type, ci.usage);
	ci.index = 100;
	vt_expect_ret("HIDIOCGCOLLECTIONINFO-bad", sioctl(hd, HIDIOCGCOLLECTIONINFO, (long)(&ci)), -22);
	// Report markers are delivered as usage records, so HIDDEV_FLAG_REPORT is refused without
	// HIDDEV_FLAG_UREF.
	int flag = HIDDEV_FLAG_REPORT;
	vt_expect_ret("HIDIOCSFLAG-report-alone", sioctl(hd, HIDIOCSFLAG, (long)(&flag)), -22);
	flag = 0x4;
	vt_expect_ret("HIDIOCSFLAG-unknown", sioctl(hd, HIDIOCSFLAG, (long)(&flag)), -22);
	char seven[7];
	// A buffer too small for one 8-byte event gives 0, not an error. With room for a record and an
	// empty queue, the non-blocking read gives EAGAIN instead.
	vt_expect_ret("read-7-bytes", sread(hd, seven, sizeof(seven)), 0);
	vt_expect_ret("write", swrite(hd, seven, 4), -22);
	vt_expect_ret("read-empty", sread(hd, &u, sizeof(u)), -11);
	flag = HIDDEV_FLAG_UREF | HIDDEV_FLAG_REPORT;
	vt_expect_ret("HIDIOCSFLAG", sioctl(hd, HIDIOCSFLAG, (long)(&flag)), 0);
	// Cleared first, so that the 3 checked below (1 for UREF, 2 for REPORT) must come from the
	// kernel.
	flag = 0;
	sioctl(hd, HIDIOCGFLAG, (long)(&flag));
	vt_result("hiddev-flags", flag == 3, "%d", flag);
}

// The tablet's debug directory: the one whose descriptor is a tablet's.
static int open_debug(char *rdesc, size_t size)
{
	DIR *d = opendir("/debug/hid");
	if (!d)
		return -1;
	struct dirent *de;
	int fd = -1;
	while ((de = readdir(d))) {
		// The prefix is 15 characters, up to and including the dot. Other devices can share these
		// ids, so the absolute X mapping in rdesc picks out the tablet.
		if (strncmp(de->d_name, "0003:0627:0001.", 15))
			continue;
		char path[300];
		snprintf(path, sizeof(path), "/debug/hid/%s/rdesc", de->d_name);
		// On a match the text stays in the caller's buffer, and main checks it further.
		if (vt_read_file(path, rdesc, size) > 0 && strstr(rdesc, "---> Absolute.X")) {
			snprintf(path, sizeof(path), "/debug/hid/%s/events", de->d_name);
			fd = open(path, O_RDONLY | O_NONBLOCK);
			break;
		}
	}
	closedir(d);
	return fd;
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	mkdir("/debug", 0755);
	// open_debug looks below /debug, and open_hiddev needs the sysfs mount above.
	vt_syscall6(__NR_mount, (long)"debugfs", (long)"/debug", (long)"debugfs", 0, 0, 0);
	check_force_feedback();

	int hd = open_hiddev();
	if (vt_result("hiddev-open", hd >= 0, "no hiddev node"))
		check_hiddev_ioctls(hd);
	static char rdesc[16384];
	int events = open_debug(rdesc, sizeof(rdesc));
	// The file starts with the descriptor bytes in hex, then a blank line and the parsed fields.
	// The maximum 32767 is the 0x7fff that HIDIOCGFIELDINFO reported.
	vt_result("debug-rdesc", events >= 0 && !strncmp(rdesc, "05 01 09 02 a1 01 ", 18) &&
					 strstr(rdesc, "\n\n  INPUT[INPUT]\n    Field(0)\n") &&
					 strstr(rdesc, "GenericDesktop.Y ---> Absolute.Y\n") &&
					 strstr(rdesc, "      Logical Maximum(32767)\n"),
		  "%.60s", rdesc);
	// Two more readers of the same node: one with plain 8-byte events,
	// one with usage records but without report markers.
	int plain = open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
	// Each open file has its own queue and flags, so one button press can be read three times in
	// three forms. All must be open and set up before the ready line is printed.
	int urefs = open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
	int uflag = HIDDEV_FLAG_UREF;
	vt_expect_ret("HIDIOCSFLAG-uref", sioctl(urefs, HIDIOCSFLAG, (long)(&uflag)), 0);
	vt_printf("hiddev: tablet ready\n");

	// The monitor presses the tablet's button: a report marker, then the
	// usages of the report, button 1 down among them.
	struct pollfd p = {hd, POLLIN, 0};
	poll(&p, 1, 20000);
	// poll returns at the first record; the pause lets the rest arrive, as the non-blocking reads
	// below take just what is queued.
	usleep(300000);
	struct hiddev_usage_ref refs[16];
	int n = hd >= 0 ? read(hd, refs, sizeof(refs)) : -1;
	int marker = 0, button = 0;
	// The cast keeps the division signed: a failed read of -1 gives 0 rounds, where an unsigned
	// division would give a huge count.
	for (int i = 0; i < n / (int)sizeof(refs[0]); i++) {
		if (refs[i].field_index == HID_FIELD_INDEX_NONE && refs[i].report_type == HID_REPORT_TYPE_INPUT)
			marker = 1;
		if (refs[i].usage_code == 0x00090001 && refs[i].field_index == 0 && refs[i].usage_index == 0 &&
		    refs[i].value == 1)
			button = 1;
	}
	vt_result("hiddev-read", n > 0 && n % 24 == 0 && marker && button, "%d bytes marker %d button %d", n, marker,
		  button);
	struct hiddev_event evs[32];
	int pn = read(plain, evs, sizeof(evs));
	int pbutton = 0;
	for (int i = 0; i < pn / (int)sizeof(evs[0]); i++)
		if (evs[i].hid == 0x00090001 && evs[i].value == 1)
			pbutton = 1;
	vt_result("hiddev-read-events", pn > 0 && pn % 8 == 0 && pbutton, "%d bytes button %d", pn, pbutton);
	// A 30-byte buffer holds one record; markers never reach this file.
	struct hiddev_usage_ref one[2];
	// 30 bytes leave 6 over after one 24-byte record, and a part of a record is not delivered.
	vt_expect_ret("hiddev-read-30", read(urefs, one, 30), 24);
	int un = read(urefs, refs, sizeof(refs));
	// Starts from the record the 30-byte read already took, so that one is checked for a marker as
	// well.
	int umarker = one[0].field_index == HID_FIELD_INDEX_NONE;
	for (int i = 0; i < un / (int)sizeof(refs[0]); i++)
		if (refs[i].field_index == HID_FIELD_INDEX_NONE)
			umarker = 1;
	vt_result("hiddev-read-no-markers", un > 0 && un % 24 == 0 && !umarker, "%d bytes marker %d", un, umarker);
	// Looks up the current state rather than a queue, so the earlier reads do not matter. The call
	// fills in the report id, field and usage index it found.
	struct hiddev_usage_ref gb = {HID_REPORT_TYPE_INPUT, HID_REPORT_ID_UNKNOWN, 0, 0, 0x00090001, 0};
	vt_expect_ret("HIDIOCGUSAGE-by-usage", sioctl(hd, HIDIOCGUSAGE, (long)&gb), 0);
	vt_result("hiddev-usage", gb.report_id == 0 && gb.field_index == 0 && gb.usage_index == 0 && gb.value == 1,
		  "id %u field %u index %u value %d", gb.report_id, gb.field_index, gb.usage_index, gb.value);
	// Button 1 is down, button 2 is not.
	static struct hiddev_usage_ref_multi bm;
	bm.uref = (struct hiddev_usage_ref){HID_REPORT_TYPE_INPUT, 0, 0, 0, 0, 0};
	bm.num_values = 2;
	vt_expect_ret("HIDIOCGUSAGES", sioctl(hd, HIDIOCGUSAGES, (long)(&bm)), 0);
	vt_result("hiddev-usages", bm.values[0] == 1 && bm.values[1] == 0, "%d %d", bm.values[0], bm.values[1]);
	// Only reads are allowed on an input report.
	vt_expect_ret("HIDIOCGCOLLECTIONINDEX-input", sioctl(hd, HIDIOCGCOLLECTIONINDEX, (long)&gb), -22);

	static char text[2048];
	int t = events >= 0 ? read(events, text, sizeof(text) - 1) : -1;
	// A failed or empty read leaves an empty string, so the search and the printout stay within
	// text.
	text[t > 0 ? t : 0] = 0;
	vt_result("debug-events", t > 0 && strstr(text, "report (size ") && strstr(text, "Button.0001 = 1\n"),
		  "%d: %.80s", t, text);
	vt_end();
}
