// Terminal speeds: the code table both ways, encoding with its 2 %
// tolerance and exact-speed fallbacks, input speeds, the hardware part of
// the settings, locked bits, and the UART divisor.
#include <gtest/gtest.h>

#include "vorix/serial_calc.h"
#include "vorix/termios.h"

namespace {

// Pairs each code, a bit pattern in c_cflag, with its speed in bits per second. The test below
// walks the table in both directions, so a new code needs a row here.
const struct {
	unsigned code, bps;
} table[] = {
	{B0, 0},	   {B50, 50},	       {B75, 75},	  {B110, 110},	       {B134, 134},
	{B150, 150},	   {B200, 200},	       {B300, 300},	  {B600, 600},	       {B1200, 1200},
	{B1800, 1800},	   {B2400, 2400},      {B4800, 4800},	  {B9600, 9600},       {B19200, 19200},
	{B38400, 38400},   {B57600, 57600},    {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
	{B500000, 500000}, {B576000, 576000},  {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
	{B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
	{B3500000, 3500000}, {B4000000, 4000000},
};

// The character size and receiver bits are set so that an encoder which disturbs bits other than
// the speed codes is caught.
ktermios blank() { ktermios t{}; t.c_cflag = CS8 | CREAD; return t; }

TEST(TtyBaud, EveryCodeDecodesAndEncodesBack)
{
	for (auto &e : table) {
		ktermios t = blank();
		t.c_cflag |= e.code;
		EXPECT_EQ(tty_termios_baud_rate(&t), e.bps) << e.code;
		EXPECT_EQ(tty_termios_input_baud_rate(&t), e.bps) << "input code 0 follows output";
		ktermios u = blank();
		tty_termios_encode_baud_rate(&u, e.bps, e.bps);
		// The whole word is compared: with equal speeds and no input code to begin with, none may
		// be added.
		EXPECT_EQ(u.c_cflag, (CS8 | CREAD) | e.code) << e.bps;
		EXPECT_EQ(u.c_ospeed, e.bps);
	}
}

TEST(TtyBaud, EncodingTolerancesAndExactSpeeds)
{
	// The tolerance is the speed divided by 50. For 9650 that is 193, and 9600 is only 50 away, so
	// B9600 is chosen while the speed fields keep 9650. For 100000 it is 2000, and the nearest
	// table speed, 115200, is 15200 away, so BOTHER is used. An input code already present stays
	// explicit even when both speeds are equal.
	const struct {
		unsigned start_cflag, ibaud, obaud, want_cflag, want_ispeed, want_ospeed;
	} cases[] = {
		{0, 115200, 115200, B115200, 115200, 115200},
		{0, 9650, 9650, B9600, 9650, 9650},	    // within 9650/50
		{0, 100000, 100000, BOTHER, 100000, 100000}, // nothing within 2000
		{0, 9600, 115200, B115200 | (B9600 << IBSHIFT), 9600, 115200},
		{0, 100000, 9600, B9600 | (BOTHER << IBSHIFT), 100000, 9600},
		{0, 9600, 0, B0, 0, 0},			       // hang-up clears the input speed
		{BOTHER, 9650, 9650, BOTHER | (B9600 << IBSHIFT), 9650, 9650}, // exact output stays exact
		{B9600 << IBSHIFT, 9600, 9600, B9600 | (B9600 << IBSHIFT), 9600, 9600},
		// A new input code replaces the old one, never ORs over it.
		{B115200 | (B9600 << IBSHIFT), 115200, 115200, B115200 | (B115200 << IBSHIFT), 115200, 115200},
		{B9600 << IBSHIFT, 100000, 9600, B9600 | (BOTHER << IBSHIFT), 100000, 9600},
		{B300 << IBSHIFT, 2400, 9600, B9600 | (B2400 << IBSHIFT), 2400, 9600},
	};
	for (auto &c : cases) {
		ktermios t{};
		// The starting codes matter: an existing BOTHER or input code changes how the same speeds
		// are encoded.
		t.c_cflag = c.start_cflag;
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag, c.want_cflag) << c.ibaud << "/" << c.obaud;
		EXPECT_EQ(t.c_ispeed, c.want_ispeed);
		EXPECT_EQ(t.c_ospeed, c.want_ospeed);
		// Hang-up and exact output speeds are left out; a table code for a nonzero speed must
		// never decode to 0.
		if (t.c_ospeed && (c.want_cflag & CBAUD) != BOTHER) {
			EXPECT_NE(tty_termios_baud_rate(&t), 0u);
		}
	}
}

TEST(TtyBaud, ExactCodesReadTheSpeedFields)
{
	ktermios t{};
	// BOTHER in both positions sends each reader to its own field. The two speeds differ so that a
	// swap would show.
	t.c_cflag = BOTHER | (BOTHER << IBSHIFT);
	t.c_ospeed = 123456;
	t.c_ispeed = 654321;
	EXPECT_EQ(tty_termios_baud_rate(&t), 123456u);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 654321u);
	// c_ispeed still holds 654321, but a table code takes precedence over it.
	t.c_cflag = B2400 | (B300 << IBSHIFT);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 300u);
}

TEST(TtyTermios, HardwareBitsAndLockedBits)
{
	ktermios old = tty_std_termios, n = tty_std_termios;
	// That is B38400, CS8, CREAD and HUPCL together.
	EXPECT_EQ(old.c_cflag, 0x4bfu);
	EXPECT_EQ(old.c_lflag, 0x8a3bu);
	n.c_cflag = B9600 | CS7 | CLOCAL;
	n.c_ospeed = 9600;
	EXPECT_EQ(tty_termios_hw_change(&n, &old), 1);
	tty_termios_copy_hw(&n, &old);
	EXPECT_EQ(n.c_cflag, (B38400 | CS8 | CLOCAL)) << "keeps its HUPCL/CREAD/CLOCAL, takes the rest";
	EXPECT_EQ(n.c_ospeed, 38400u);
	// Flipping these two bits does not count as a hardware change.
	n.c_cflag ^= HUPCL | CREAD;
	EXPECT_EQ(tty_termios_hw_change(&n, &old), 0);

	ktermios lock{};
	// A set bit, or a nonzero control character, locks that setting: its value comes from old,
	// whatever the caller wants.
	lock.c_lflag = ICANON;
	lock.c_cc[VINTR] = 1;
	ktermios want = tty_std_termios;
	want.c_lflag &= ~(ICANON | ECHO);
	want.c_cc[VINTR] = 7;
	want.c_cc[VERASE] = 8;
	tty_termios_apply_lock(&want, &old, &lock);
	EXPECT_TRUE(want.c_lflag & ICANON);
	EXPECT_FALSE(want.c_lflag & ECHO);
	// The locked character returns to the old value 3, while the unlocked one below keeps the
	// requested 8.
	EXPECT_EQ(want.c_cc[VINTR], 3);
	EXPECT_EQ(want.c_cc[VERASE], 8);
}

TEST(UartCalc, DivisorsAndAlternateRates)
{
	// One sixteenth of this clock is 115200, so the divisor is 115200 over the speed, rounded to
	// nearest. The custom divisor replaces it only at 38400 with UPF_SPD_CUST set: 77 is used
	// there, but 9600 still gives 12. Speed 0 gives 0.
	const unsigned clk = 1843200;
	const struct {
		unsigned baud, flags, custom, want;
	} cases[] = {
		{115200, 0, 0, 1},	{57600, 0, 0, 2},     {38400, 0, 0, 3},	   {9600, 0, 0, 12},
		{2400, 0, 0, 48},	{50, 0, 0, 2304},     {300, 0, 0, 384},	   {100000, 0, 0, 1}, // 1.152 rounds to 1
		{70000, 0, 0, 2},	// 1.646 rounds up
		{38400, UPF_SPD_CUST, 0, 0}, {38400, UPF_SPD_CUST, 77, 77}, {9600, UPF_SPD_CUST, 77, 12},
		{0, 0, 0, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(uart_calc_divisor(clk, c.baud, c.flags, c.custom), c.want) << c.baud;
	// Here 4000000000 over 64000000 is 62.5, which rounds up. The clock is close to the top of 32
	// bits, so adding much more than half the divisor to it would wrap.
	EXPECT_EQ(uart_calc_divisor(4000000000u, 4000000, 0, 0), 63u);

	const struct {
		unsigned flags, rate;
	} alt[] = {{0, 38400}, {UPF_SPD_HI, 57600}, {UPF_SPD_VHI, 115200}, {UPF_SPD_SHI, 230400},
		   {UPF_SPD_WARP, 460800}, {UPF_SPD_CUST, 38400}};
	// The extra bit set on each row checks that flags outside the speed choice are ignored.
	for (auto &a : alt)
		EXPECT_EQ(uart_spd_alt_rate(a.flags | 0x4000), a.rate) << a.flags;
}

} // namespace
