// Freestanding i386 checks of the console requests whose records differ
// for 32-bit callers (the unicode map descriptor and the font operation)
// and of one that passes straight through.
#include "sys32.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/vt.h"

static struct unipair pairs[512];

int main(void)
{
	long t1 = sys(__NR_open, "/dev/tty1", O_RDWR | O_NOCTTY);
	result("open tty1", t1 >= 0, t1);
	struct unimapdesc ud = {0, pairs};
	long r = sys(__NR_ioctl, t1, GIO_UNIMAP, &ud);
	result("GIO_UNIMAP without room", r == -ENOMEM, r);
	result("303 pairs counted", ud.entry_ct == 303, ud.entry_ct);
	ud.entry_ct = 512;
	r = sys(__NR_ioctl, t1, GIO_UNIMAP, &ud);
	int found = 0;
	for (unsigned i = 0; i < ud.entry_ct && i < 512; i++)
		if (pairs[i].unicode == 0xe9 && pairs[i].fontpos == 0x82)
			found = 1;
	result("GIO_UNIMAP", r == 0 && ud.entry_ct == 303 && found, r);
	unsigned total = ud.entry_ct;
	struct unipair one = {0x263a, 2};
	struct unimapdesc set = {1, &one};
	r = sys(__NR_ioctl, t1, PIO_UNIMAP, &set);
	result("PIO_UNIMAP", r == 0, r);
	ud.entry_ct = 512;
	sys(__NR_ioctl, t1, GIO_UNIMAP, &ud);
	found = 0;
	for (unsigned i = 0; i < ud.entry_ct && i < 512; i++)
		if (pairs[i].unicode == 0x263a && pairs[i].fontpos == 2)
			found = 1;
	result("the new pair reads back", found, ud.entry_ct);
	struct unimapinit ui = {0, 0, 0};
	sys(__NR_ioctl, t1, PIO_UNIMAPCLR, &ui);
	ud.entry_ct = (unsigned short)total;
	r = sys(__NR_ioctl, t1, PIO_UNIMAP, &ud);
	result("PIO_UNIMAP restores", r == 0, r);
	struct console_font_op op = {KD_FONT_OP_GET, 0, 32, 32, 512, 0};
	r = sys(__NR_ioctl, t1, KDFONTOP, &op);
	result("KDFONTOP get the size", r == 0 && op.width == 8 && op.height == 16 && op.charcount == 256, r);
	op.op = KD_FONT_OP_SET;
	op.width = 40;
	op.data = (unsigned char *)pairs;
	r = sys(__NR_ioctl, t1, KDFONTOP, &op);
	result("KDFONTOP set too wide", r == -EINVAL, r);
	// The old font requests keep their old-style rules: a get with no
	// height asks for any.
	static unsigned char glyphs[32 * 256];
	struct consolefontdesc fd = {256, 0, (char *)glyphs};
	r = sys(__NR_ioctl, t1, GIO_FONTX, &fd);
	result("GIO_FONTX with no height", r == 0 && fd.charheight == 16 && fd.charcount == 256, r);
	struct consolefontdesc nofd = {256, 5, 0};
	r = sys(__NR_ioctl, t1, GIO_FONTX, &nofd);
	result("GIO_FONTX with no buffer leaves the record", r == 0 && nofd.charheight == 5 && nofd.charcount == 256, r);
	struct kbentry e = {0, 16, 0};
	r = sys(__NR_ioctl, t1, KDGKBENT, &e);
	result("KDGKBENT passes through", r == 0 && e.kb_value == 0x0b71, e.kb_value);

	// A terminal that is no console has no font or map: refused, yet known
	// to the table (nothing logged as an unknown request).
	long s0 = sys(__NR_open, "/dev/ttyS0", O_RDWR | O_NOCTTY);
	op.op = KD_FONT_OP_GET;
	long rf = sys(__NR_ioctl, s0, KDFONTOP, &op);
	long ru = sys(__NR_ioctl, s0, GIO_UNIMAP, &ud);
	result("console requests on a serial line refused", s0 >= 0 && rf == -EINVAL && ru == -EINVAL,
	       s0 < 0 ? s0 : rf != -EINVAL ? rf : ru);
	// The 60-byte serial record: the port's fields answered, the word
	// after them and anything past the record left as they were.
	static unsigned int ser[16];
	for (int i = 0; i < 16; i++)
		ser[i] = 0xeeeeeeee;
	r = sys(__NR_ioctl, s0, 0x541E, ser);
	result("TIOCGSERIAL 32-bit record", r == 0 && ser[2] == 0x3f8 && ser[7] == 115200 && ser[11] == 0 &&
		       ser[14] == 0xeeeeeeee && ser[15] == 0xeeeeeeee,
	       r ? r : (long)ser[2]);
	vt32_finish();
	return 0;
}
