// The line discipline's input engine: canonical editing (erase, kill, word
// erase, literal next, reprint, EOF), the echo flags and how erasing is
// echoed, signal characters, break and parity conditions, the full line,
// reading a line in pieces, the flag for discarded input, and the echo
// ring when the driver has no room.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "vorix/n_tty_core.h"
#include "vorix/signal_abi.h"

namespace {

// Plays the driver: it records what the core writes and signals, and room is what it reports as
// free. A test sets room to 0 to hold output back.
struct fake {
	std::string out;
	std::vector<int> sigs;
	int room = 4096;
	int flushed_output = 0;
};

int f_room(void *c) { return ((fake *)c)->room; }
// Takes all n bytes whatever room says, so it is up to the core to ask for room first.
int f_write(void *c, const unsigned char *b, int n)
{
	((fake *)c)->out.append((const char *)b, n);
	return n;
}
void f_flush_output(void *c) { ((fake *)c)->flushed_output++; }
void f_signal(void *c, int sig) { ((fake *)c)->sigs.push_back(sig); }

// Designated initialisers must follow the member order. The hooks left null are ones the core has
// to do without.
const n_tty_env env = {
	.write_room = f_room,
	.write = f_write,
	.flush_chars = nullptr,
	.flush_output = f_flush_output,
	.start = nullptr,
	.stop = nullptr,
	.signal = f_signal,
	.wake_readers = nullptr,
};

// The core keeps pointers to t and f inside this object, so a tty must stay where it was built and
// not be copied.
struct tty {
	ktermios t = tty_std_termios;
	fake f;
	n_tty_core *d = new n_tty_core{};
	tty(unsigned lclear = 0, unsigned lset = 0, unsigned iset = 0)
	{
		t.c_lflag = (t.c_lflag & ~lclear) | lset;
		t.c_iflag |= iset;
		d->termios = &t;
		d->env = &env;
		d->ctx = &f;
		n_tty_core_reset(d);
		n_tty_core_set_termios(d, nullptr);
	}
	~tty() { delete d; }
	// A null flag pointer marks the bytes as received without error.
	void type(const std::string &s) { n_tty_core_receive(d, (const unsigned char *)s.data(), nullptr, (int)s.size()); }
	// Every read that would succeed now, joined by '|'.
	std::string reads()
	{
		std::string all;
		unsigned char buf[8192];
		// An EOF on an empty line is a read of zero bytes, so an empty result cannot tell whether
		// a read came before. The flag makes that case come out as |ab.
		bool first = true;
		while (n_tty_core_input_available(d, 1)) {
			int n = d->canon_mode ? n_tty_core_copy_canon(d, buf, sizeof(buf))
					      : n_tty_core_copy_raw(d, buf, sizeof(buf));
			if (!first)
				all += '|';
			first = false;
			all.append((const char *)buf, n);
		}
		return all;
	}
};

// Each erased column is echoed as step back, blank, step back.
std::string bs(int n)
{
	std::string s;
	while (n--)
		s += "\b \b";
	return s;
}

TEST(NTtyCanon, EditingTable)
{
	// Strings are split after some hex escapes so that a following letter such as d is not read as
	// another digit. Erased tabs are echoed as plain backspaces: abc puts the cursor at column 3
	// and the tab at 8, so five are needed; after a, tab, bc the second tab runs from 10 to 16 and
	// needs six.
	const struct {
		const char *name;
		unsigned lclear, lset, iset;
		std::string input, want_reads, want_echo;
		std::vector<int> want_sigs;
		int cc = -1;	// a control character set to cc_val first
		unsigned char cc_val = 0;
	} cases[] = {
		{"line", 0, 0, 0, "ab\n", "ab\n", "ab\r\n", {}},
		{"cr maps to nl", 0, 0, 0, "ab\r", "ab\n", "ab\r\n", {}},
		{"ignore cr", 0, 0, IGNCR, "a\rb\n", "ab\n", "ab\r\n", {}},
		{"erase", 0, 0, 0, "abc\x7f\n", "ab\n", "abc" + bs(1) + "\r\n", {}},
		{"erase on empty line", 0, 0, 0, "\x7f\n", "\n", "\r\n", {}},
		{"erase without echoe", ECHOE, 0, 0, "ab\x7f\n", "a\n", "ab^?\r\n", {}},
		{"erase a control char", 0, 0, 0, "a\x01\x7f\n", "a\n", "a^A" + bs(2) + "\r\n", {}},
		{"erase a tab", 0, 0, 0, "abc\t\x7f\n", "abc\n", "abc\t\b\b\b\b\b\r\n", {}},
		{"erase utf-8", 0, 0, IUTF8, "a\xc3\xa9\x7f\n", "a\n", "a\xc3\xa9" + bs(1) + "\r\n", {}},
		{"echoprt", 0, ECHOPRT, 0, "abc\x7f\x7f" "d\n", "ad\n", "abc\\cb/d\r\n", {}},
		{"kill", 0, 0, 0, "abc\x15" "d\n", "d\n", "abc" + bs(3) + "d\r\n", {}},
		{"kill without echoke", ECHOKE, 0, 0, "abc\x15" "d\n", "d\n", "abc^U\r\nd\r\n", {}},
		{"kill without echo", ECHO, 0, 0, "abc\x15" "d\n", "d\n", "", {}},
		{"word erase", 0, 0, 0, "foo bar\x17\n", "foo \n", "foo bar" + bs(3) + "\r\n", {}},
		{"word erase over spaces", 0, 0, 0, "foo  \x17x\n", "x\n", "foo  " + bs(5) + "x\r\n", {}},
		{"word erase needs iexten", IEXTEN, 0, 0, "ab\x17\n", "ab\x17\n", "ab^W\r\n", {}},
		{"literal next", 0, 0, 0, "\x16\x7f\n", "\x7f\n", "^\b^?\r\n", {}},
		{"reprint", 0, 0, 0, "ab\x12\n", "ab\n", "ab^R\r\nab\r\n", {}},
		{"eof on empty line then after text", 0, 0, 0, "\x04" "ab\x04", "|ab", "ab", {}},
		{"no echo", ECHO, 0, 0, "ab\n", "ab\n", "", {}},
		{"echonl alone", ECHO, ECHONL, 0, "ab\n", "ab\n", "\r\n", {}},
		{"echoctl off", ECHOCTL, 0, 0, "a\x01\n", "a\x01\n", "a\x01\r\n", {}},
		{"intr flushes", 0, 0, 0, "ab\x03" "cd\n", "cd\n", "ab^Ccd\r\n", {SIGINT}},
		{"susp and quit", 0, 0, 0, "\x1a\x1c", "", "^Z^\\", {SIGTSTP, SIGQUIT}},
		{"noflsh keeps input", 0, NOFLSH, 0, "ab\x03\n", "ab\n", "ab^C\r\n", {SIGINT}},
		{"isig off", ISIG, 0, 0, "a\x03\n", "a\x03\n", "a^C\r\n", {}},
		{"start and stop chars", 0, 0, 0, "\x13" "a\x11\n", "a\n", "a\r\n", {}},
		{"raw mode", ICANON, 0, 0, "ab\x7f\x04", "ab\x7f\x04", "ab^?^D", {}},
		{"raw mode intr", ICANON, 0, 0, "ab\x03", "", "ab^C", {SIGINT}},
		{"istrip", 0, 0, ISTRIP, "\xe1\n", "a\n", "a\r\n", {}},
		{"iuclc", 0, 0, IUCLC, "AB\xc9\n", "ab\xe9\n", "ab\xe9\r\n", {}},
		{"inlcr", 0, 0, INLCR, "a\n\r", "a\r\n", "a^M\r\n", {}},
		{"eol ends a line", 0, 0, 0, "ab;cd\n", "ab;|cd\n", "ab;cd\r\n", {}, VEOL, ';'},
		{"eol2 needs iexten", IEXTEN, 0, 0, "ab;\n", "ab;\n", "ab;\r\n", {}, VEOL2, ';'},
		{"disabled char never matches", 0, 0, 0, std::string("a\0\n", 3), std::string("a\0\n", 3),
		 "a^@\r\n", {}, VERASE, 0},
		{"erase a tab after a tab", 0, 0, 0, "a\tbc\t\x7f\n", "a\tbc\n", "a\tbc\t\b\b\b\b\b\b\r\n", {}},
		{"word erase takes underscores", 0, 0, 0, "a b_c\x17\n", "a \n", "a b_c" + bs(3) + "\r\n", {}},
		{"echo of 0xff", 0, 0, 0, "\xff\n", "\xff\n", "\xff\r\n", {}},
		{"parmrk doubles 0xff", 0, 0, PARMRK, "\xff\n", "\xff\xff\n", "\xff\r\n", {}},
		{"literal intr", 0, 0, 0, "\x16\x03\n", "\x03\n", "^\b^C\r\n", {}},
	};
	for (auto &c : cases) {
		tty t(c.lclear, c.lset, c.iset);
		// The unset value is -1 rather than 0, since 0 may be a valid index into c_cc. Setting the
		// character to 0 disables it, so a NUL in the input stays data.
		if (c.cc >= 0) {
			t.t.c_cc[c.cc] = c.cc_val;
			// The core has to be told about a changed c_cc; the second argument is the settings
			// that held before.
			n_tty_core_set_termios(t.d, &tty_std_termios);
		}
		t.type(c.input);
		EXPECT_EQ(t.reads(), c.want_reads) << c.name;
		EXPECT_EQ(t.f.out, c.want_echo) << c.name;
		EXPECT_EQ(t.f.sigs, c.want_sigs) << c.name;
	}
}

TEST(NTtyCanon, LineReadInPiecesAndEofPush)
{
	tty t;
	t.type("ab\n");
	unsigned char b[4];
	for (char want : std::string("ab\n")) {
		ASSERT_TRUE(n_tty_core_input_available(t.d, 1));
		EXPECT_EQ(n_tty_core_copy_canon(t.d, b, 1), 1);
		EXPECT_EQ(b[0], (unsigned char)want);
	}
	EXPECT_FALSE(n_tty_core_input_available(t.d, 1));
	t.type("xy");
	EXPECT_FALSE(n_tty_core_input_available(t.d, 1)) << "no line yet";
	// In canonical mode an unfinished line counts as nothing, although two bytes are stored.
	EXPECT_EQ(n_tty_core_chars_in_buffer(t.d), 0);
	t.type("\x04");
	EXPECT_TRUE(t.d->push) << "EOF after text pushes the partial line";
	EXPECT_EQ(n_tty_core_chars_in_buffer(t.d), 3);
	EXPECT_EQ(n_tty_core_readable(t.d), 2) << "the EOF marker is not readable";
	t.type("cd\n\x04");
	EXPECT_EQ(n_tty_core_readable(t.d), 5) << "xy, cd and a newline";
}

TEST(NTtyCanon, FullLineDropsWithBellButTakesNewline)
{
	tty t;
	t.type(std::string(4096, 'x'));
	// The last of the 4096 places is kept for a line end, so one x is dropped and the bell sounds.
	// receive_room must stay above zero, or a caller that honours it could not deliver the newline
	// that completes the line.
	EXPECT_EQ(t.d->read_count, 4095);
	EXPECT_EQ(t.f.out.back(), '\a');
	EXPECT_EQ(t.d->receive_room, 1) << "room for the line end";
	t.type("\n");
	EXPECT_EQ(n_tty_core_chars_in_buffer(t.d), 4096) << "a line that fills the ring";
	EXPECT_EQ(n_tty_core_readable(t.d), 4096);
	std::string r = t.reads();
	EXPECT_EQ(r.size(), 4096u);
	EXPECT_EQ(r.back(), '\n');
}

// Leaving canonical mode makes every buffered byte readable; entering it
// forgets the line ends, so what is buffered is one unfinished line.
TEST(NTtyCanon, ModeSwitchKeepsBytesButNotLineEnds)
{
	tty t;
	t.type("ab\ncd");
	t.t.c_lflag &= ~ICANON;
	n_tty_core_set_termios(t.d, &tty_std_termios);
	EXPECT_TRUE(n_tty_core_input_available(t.d, 5));
	// A copy is needed because t.t is changed in place; passing it as its own predecessor would
	// hide the mode switch.
	ktermios raw = t.t;
	t.t.c_lflag |= ICANON;
	n_tty_core_set_termios(t.d, &raw);
	EXPECT_FALSE(n_tty_core_input_available(t.d, 1));
	EXPECT_EQ(n_tty_core_chars_in_buffer(t.d), 0);
	t.type("\x15x\n");
	EXPECT_EQ(t.reads(), "x\n") << "kill takes the whole unfinished line";
}

// A tab is erased back to where it started: from the previous tab, or from
// the column where the line began after a prompt.
TEST(NTtyEcho, TabEraseCountsFromPromptOrPreviousTab)
{
	tty t;
	// The prompt goes out as program output, which moves the cursor to column 2 before input
	// starts.
	for (unsigned char c : std::string("$ "))
		n_tty_core_output_char(t.d, c, 100);
	// a ends at column 3 and the tab at 8; b ends at 9 and the second tab at 16. Erasing therefore
	// steps back 7, then 1, then 5, to column 3.
	t.type("a\tb\t\x7f\x7f\x7f");
	EXPECT_EQ(t.f.out, "$ a\tb\t" + std::string(7, '\b') + bs(1) + std::string(5, '\b'));
	EXPECT_EQ(t.d->column, 3u);
}

// Output stopped by ^S: with IXANY any other character restarts it, but
// not output stopped by TCXONC; a closing port only obeys ^S and ^Q.
TEST(NTtyInput, FlowControlAndClosing)
{
	const struct {
		const char *name;
		bool flow_stopped, closing;
		std::string input, want_reads;
		bool want_stopped;
	} cases[] = {
		{"ixany restarts", false, false, "\x13" "a", "a", false},
		{"ixany leaves tcxonc alone", true, false, "\x13" "a", "a", true},
		{"closing discards", false, true, "ab\x13", "", true},
		{"closing restarts on start", false, true, "\x13\x11" "c", "", false},
	};
	for (auto &c : cases) {
		tty t(ICANON | ECHO, 0, IXANY);
		n_tty_core_set_termios(t.d, &tty_std_termios);
		t.d->closing = c.closing;
		// The first byte goes in alone so that flow_stopped can be set between the stop character
		// and the byte that might restart output.
		t.type(c.input.substr(0, 1));
		t.d->flow_stopped = c.flow_stopped;
		t.type(c.input.substr(1));
		EXPECT_EQ(t.reads(), c.want_reads) << c.name;
		EXPECT_EQ(t.d->stopped, c.want_stopped) << c.name;
	}
}

TEST(NTtyInput, BreakAndParity)
{
	// A break puts a NUL in the queue, not the byte that came with it. A framing error is treated
	// like a parity error: with PARMRK the byte q arrives as 0xff, 0, q.
	const struct {
		const char *name;
		unsigned iflag;
		char flag;
		std::string want;
		size_t sigs;
	} cases[] = {
		{"break queues nul", 0, TTY_BREAK, std::string(1, '\0'), 0},
		{"break marked", PARMRK, TTY_BREAK, std::string("\xff\0\0", 3), 0},
		{"break ignored", IGNBRK, TTY_BREAK, "", 0},
		{"break interrupts", BRKINT, TTY_BREAK, "", 1},
		{"parity passes", 0, TTY_PARITY, "q", 0},
		{"parity to nul", INPCK, TTY_PARITY, std::string(1, '\0'), 0},
		{"parity marked", PARMRK, TTY_FRAME, std::string("\xff\0q", 3), 0},
		{"parity ignored", IGNPAR, TTY_PARITY, "", 0},
	};
	for (auto &c : cases) {
		tty t(ICANON | ECHO);
		t.t.c_iflag = c.iflag;
		n_tty_core_set_termios(t.d, &tty_std_termios);
		t.type("ab");
		unsigned char ch = 'q';
		n_tty_core_receive(t.d, &ch, &c.flag, 1);
		std::string want = c.sigs ? "" : "ab" + c.want;
		EXPECT_EQ(t.reads(), want) << c.name;
		EXPECT_EQ(t.f.sigs.size(), c.sigs) << c.name;
	}
}

// Input a signal character or a break discards is flagged for the caller,
// which tells the pty partner and the driver as a flush request does.
TEST(NTtyInput, DiscardedInputIsFlagged)
{
	const struct {
		const char *name;
		unsigned lset, iflag;
		char flag;
		bool want;
	} cases[] = {
		{"intr", 0, ICRNL, TTY_NORMAL, true},
		{"intr with noflsh", NOFLSH, ICRNL, TTY_NORMAL, false},
		{"break with brkint", 0, BRKINT, TTY_BREAK, true},
		{"plain break", 0, 0, TTY_BREAK, false},
	};
	for (auto &c : cases) {
		tty t(0, c.lset);
		t.t.c_iflag = c.iflag;
		n_tty_core_set_termios(t.d, &tty_std_termios);
		t.type("ab");
		EXPECT_FALSE(t.d->input_flushed) << c.name;
		// The same byte serves all cases; with TTY_BREAK the flag decides, and the byte's meaning
		// as an interrupt character does not count.
		unsigned char ch = '\x03';
		n_tty_core_receive(t.d, &ch, &c.flag, 1);
		EXPECT_EQ(t.d->input_flushed, c.want) << c.name;
	}
}

TEST(NTtyEcho, RingKeepsNewestWhenDriverHasNoRoom)
{
	tty t;
	t.f.room = 0;
	t.type(std::string(3000, '\x01'));	// 2 bytes of echo each
	// 3000 characters ask for 6000 bytes of echo, but the ring holds 4096, so the oldest are lost.
	EXPECT_EQ(t.d->echo_count, 4096u);
	EXPECT_TRUE(t.d->echo_dropped);
	EXPECT_EQ(t.f.out, "");
	t.f.room = 100000;
	// More room alone sends nothing; the core must be asked to run the pending echoes.
	n_tty_core_process_echoes(t.d);
	EXPECT_EQ(t.f.out.size(), 4096u);
	EXPECT_EQ(t.f.out.substr(0, 2), "^A") << "whole operations were dropped";
	EXPECT_EQ(t.d->echo_count, 0u);
}

TEST(NTtyOutput, PostProcessing)
{
	// column is the position after the whole input. XTABS turns the tab after a into seven spaces
	// up to column 8. ONOCR drops a carriage return at column 0, and OCRNL sends a newline that
	// leaves the column alone unless ONLRET is set.
	const struct {
		unsigned oflag;
		std::string in, want;
		unsigned column;
	} cases[] = {
		{OPOST | ONLCR, "ab\n", "ab\r\n", 0},
		{OPOST | XTABS, "a\t", "a       ", 8},
		{OPOST, "a\tb", "a\tb", 9},
		{OPOST | OLCUC, "ab\xe9", "AB\xc9", 3},
		{OPOST | ONOCR, "\rx\r", "x\r", 0},
		{OPOST | OCRNL, "x\r", "x\n", 1},
		{OPOST, "ab\b", "ab\b", 1},
		{OPOST | OLCUC, "\xdf\xff", "\xbf\xdf", 2},
		{OPOST | ONLRET, "ab\n", "ab\n", 0},
		{OPOST | OCRNL | ONLRET, "ab\r", "ab\n", 0},
	};
	for (auto &c : cases) {
		tty t;
		// No set_termios call is needed: the core sees the output flags through its termios
		// pointer.
		t.t.c_oflag = c.oflag;
		for (unsigned char ch : c.in)
			ASSERT_GE(n_tty_core_output_char(t.d, ch, 100), 0);
		EXPECT_EQ(t.f.out, c.want) << c.in;
		EXPECT_EQ(t.d->column, c.column) << c.in;
		// Zero room gives -1 under each set of flags, which sets refusal apart from the results of
		// 0 and up above.
		EXPECT_EQ(n_tty_core_output_char(t.d, '\n', 0), -1);
	}
	tty t;
	const unsigned char blk[] = "abc\ndef";
	// Counts the leading bytes that can go out as a block; the newline at index 3 needs its own
	// treatment.
	EXPECT_EQ(n_tty_core_output_block_len(t.d, blk, 7, 100), 3) << "stops before the newline";
	EXPECT_EQ(n_tty_core_output_block_len(t.d, blk, 7, 2), 2) << "limited by room";
}

} // namespace
