/* Force feedback from a 32-bit process: 44-byte effect records through
 * the test image's rumble device, played with 16-byte event records. */
#include "sys32.h"
#include "vorix/input.h"

/* With int times the record is 4 + 4 + 2 + 2 + 4 = 16 bytes. */
struct event32 {
	int sec, usec;
	unsigned short type, code;
	int value;
};

/* Returns the descriptor still open, or -1 when none of event0 to event7 matches. */
static long find_ff(void)
{
	static const char path[] = "/dev/input/eventN";
	for (int i = 0; i < 8; i++) {
		char p[sizeof(path)];
		for (unsigned j = 0; j < sizeof(path); j++)
			p[j] = path[j];
		/* sizeof counts the closing zero, so the N sits two from the end. */
		p[sizeof(path) - 2] = (char)('0' + i);
		long fd = sys(__NR_open, p, 2 | 04000);
		if (fd < 0)
			continue;
		char name[64];
		fill(name, 0, sizeof(name));
		if (sys(__NR_ioctl, fd, EVIOCGNAME(sizeof(name)), name) > 0 && same(name, "ktest force feedback", 20))
			return fd;
		sys(__NR_close, fd);
	}
	return -1;
}

static void play(long fd, int id, int value)
{
	struct event32 ev = {0, 0, EV_FF, (unsigned short)id, value};
	sys(__NR_write, fd, &ev, sizeof(ev));
}

/* Keep ms below 1000: sec stays 0, and nanosleep refuses 1000000000 nsec or more. */
static void pause_ms(long ms)
{
	struct {
		long sec, nsec;
	} t = {0, ms * 1000000};
	sys(__NR_nanosleep, &t, 0);
}

int main(void)
{
	long fd = find_ff();
	result("ff32-open", fd >= 0, fd);
	struct ff_effect e;
	fill(&e, 0, sizeof(e));
	result("ff32-record-size", sizeof(e) == 44, (long)sizeof(e));
	/* The size field starts at bit 16: 0x2c is 44. */
	result("ff32-ioctl-number", EVIOCSFF == 0x402c4580u, (long)EVIOCSFF);
	e.type = FF_PERIODIC;
	/* -1 asks for a new effect; the upload writes the id it gave into e, for play and erase below. */
	e.id = -1;
	e.u.periodic.waveform = FF_SINE;
	e.u.periodic.period = 100;
	e.u.periodic.magnitude = 0x4000;
	long r = sys(__NR_ioctl, fd, EVIOCSFF, &e);
	result("ff32-upload-periodic", r == 0 && e.id == 0, r);
	/* The same command 0x80 with 48 in the size field. */
	r = sys(__NR_ioctl, fd, EV_IOC(EV_IOC_WRITE, 0x80, 48), &e);
	result("ff32-64bit-size-refused", r == -22, r);
	struct ff_effect c;
	fill(&c, 0, sizeof(c));
	c.type = FF_PERIODIC;
	c.id = -1;
	c.u.periodic.waveform = FF_CUSTOM;
	r = sys(__NR_ioctl, fd, EVIOCSFF, &c);
	result("ff32-custom-not-supported", r == -22, r);
	puts1("ff32: play\n");
	play(fd, e.id, 1);
	pause_ms(200);
	play(fd, e.id, 0);
	pause_ms(100);
	r = sys(__NR_ioctl, fd, EVIOCRMFF, e.id);
	result("ff32-erase", r == 0, r);
	/* The id is already gone, so this must give -22, EINVAL. */
	r = sys(__NR_ioctl, fd, EVIOCRMFF, e.id);
	result("ff32-erase-again", r == -22, r);
	vt32_finish();
	return 0;
}
