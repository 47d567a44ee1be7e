// Speed codes and bits per second, and the hardware part of the settings.
#include "vorix/termios.h"
#include "vorix/export.h"

namespace {
constexpr unsigned baud_table[] = {
	0,	 50,	  75,	   110,	    134,     150,     200,     300,	600,	 1200,	  1800,
	2400,	 4800,	  9600,	   19200,   38400,   57600,   115200,  230400,	460800,	 500000,  576000,
	921600,	 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31);

constexpr unsigned baud_code(int i) { return i < 16 ? (unsigned)i : 0x1000u + (unsigned)(i - 15); }

unsigned decode(unsigned code, unsigned exact)
{
	if (code == BOTHER)
		return exact;
	if (code & CBAUDEX)
		return baud_table[15 + (code & 0xf)];
	return baud_table[code];
}

constexpr unsigned HW_BITS = HUPCL | CREAD | CLOCAL;
} // namespace

extern "C" {

const ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = 0,
	.c_cc = {3, 0x1c, 0x7f, 0x15, 4, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0xf, 0x17, 0x16, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};
EXPORT_SYMBOL(tty_std_termios);

unsigned int tty_termios_baud_rate(const ktermios *t) { return decode(t->c_cflag & CBAUD, t->c_ospeed); }
EXPORT_SYMBOL(tty_termios_baud_rate);

unsigned int tty_termios_input_baud_rate(const ktermios *t)
{
	unsigned code = (t->c_cflag >> IBSHIFT) & CBAUD;
	if (code == 0)
		return tty_termios_baud_rate(t);
	return decode(code, t->c_ispeed);
}
EXPORT_SYMBOL(tty_termios_input_baud_rate);

void tty_termios_encode_baud_rate(ktermios *t, unsigned int ibaud, unsigned int obaud)
{
	int ofound = -1, ifound = -1;
	unsigned oclose = obaud / 50, iclose = ibaud / 50;
	bool ibinput = (t->c_cflag >> IBSHIFT) & CBAUD;

	if (obaud == 0)
		ibaud = 0;
	t->c_ispeed = ibaud;
	t->c_ospeed = obaud;
	// An exact speed already asked for is kept exact: no rounding to a code.
	if ((t->c_cflag & CBAUD) == BOTHER)
		oclose = 0;
	if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	// Both codes are rewritten: a new input code ORed over an old one
	// would name some other speed.
	t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
	for (int i = 0; i < n_baud_table; i++) {
		unsigned r = baud_table[i];
		if (obaud - oclose <= r && r <= obaud + oclose) {
			t->c_cflag |= baud_code(i);
			ofound = i;
		}
		if (ibaud - iclose <= r && r <= ibaud + iclose) {
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				t->c_cflag |= baud_code(i) << IBSHIFT;
			}
		}
	}
	if (ofound == -1)
		t->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		t->c_cflag |= BOTHER << IBSHIFT;
}
EXPORT_SYMBOL(tty_termios_encode_baud_rate);

void tty_termios_copy_hw(ktermios *n, const ktermios *old)
{
	n->c_cflag = (n->c_cflag & HW_BITS) | (old->c_cflag & ~HW_BITS);
	n->c_ispeed = old->c_ispeed;
	n->c_ospeed = old->c_ospeed;
}
EXPORT_SYMBOL(tty_termios_copy_hw);

int tty_termios_hw_change(const ktermios *a, const ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	return ((a->c_cflag ^ b->c_cflag) & ~HW_BITS) != 0;
}

void tty_termios_apply_lock(ktermios *n, const ktermios *old, const ktermios *lock)
{
	auto keep = [](unsigned nw, unsigned ow, unsigned lw) { return (nw & ~lw) | (ow & lw); };
	n->c_iflag = keep(n->c_iflag, old->c_iflag, lock->c_iflag);
	n->c_oflag = keep(n->c_oflag, old->c_oflag, lock->c_oflag);
	n->c_cflag = keep(n->c_cflag, old->c_cflag, lock->c_cflag);
	n->c_lflag = keep(n->c_lflag, old->c_lflag, lock->c_lflag);
	if (lock->c_line)
		n->c_line = old->c_line;
	for (int i = 0; i < NCCS; i++)
		if (lock->c_cc[i])
			n->c_cc[i] = old->c_cc[i];
}

} // extern "C"
