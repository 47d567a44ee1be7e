// The line discipline's input processing, canonical editing, echo
// operations and output post-processing. Echoes are queued as operations
// and emitted in one pass so that they never split a write.
#include "vorix/n_tty_core.h"
#include "vorix/signal_abi.h"

namespace {
// Both rings wrap with "& MASK", which works only while N_TTY_BUF_SIZE is a power of two.
constexpr int MASK = N_TTY_BUF_SIZE - 1;
// In the echo queue OP_START opens an operation of two bytes, or three for OP_ERASE_TAB, and a
// literal 0xff is queued as OP_START twice. Codes from 0x80 up can't clash with a queued control
// character, which is below 0x20 or 0x7f.
constexpr unsigned char OP_START = 0xff, OP_MOVE_BACK_COL = 0x80, OP_SET_CANON_COL = 0x81,
			OP_ERASE_TAB = 0x82;
constexpr unsigned char DISABLED = 0;

using core = n_tty_core;

bool I(const core *d, unsigned f) { return d->termios->c_iflag & f; }
bool O(const core *d, unsigned f) { return d->termios->c_oflag & f; }
bool L(const core *d, unsigned f) { return d->termios->c_lflag & f; }
unsigned char CC(const core *d, int i) { return d->termios->c_cc[i]; }
// A disabled slot (0) never matches.
bool is_cc(const core *d, unsigned char c, int i) { return CC(d, i) != DISABLED && c == CC(d, i); }

bool test_bit(const unsigned long *m, unsigned n) { return m[n / 64] >> (n % 64) & 1; }
void set_bit(unsigned long *m, unsigned n) { m[n / 64] |= 1ul << (n % 64); }
void clear_bit(unsigned long *m, unsigned n) { m[n / 64] &= ~(1ul << (n % 64)); }

// Latin-1 classes.
bool is_cntrl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_upper(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7); }
bool is_lower(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7); }
bool is_alnum(unsigned char c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); }
bool is_continuation(const core *d, unsigned char c) { return I(d, IUTF8) && (c & 0xc0) == 0x80; }

void put_char(core *d, unsigned char c) { d->env->write(d->ctx, &c, 1); }
void flush_chars(core *d)
{
	if (d->env->flush_chars)
		d->env->flush_chars(d->ctx);
}
void wake(core *d)
{
	if (d->env->wake_readers)
		d->env->wake_readers(d->ctx);
}
void wake_all(core *d)
{
	if (d->env->wake_all)
		d->env->wake_all(d->ctx);
}
void start_tty(core *d)
{
	d->stopped = false;
	if (d->env->start)
		d->env->start(d->ctx);
}
void stop_tty(core *d)
{
	d->stopped = true;
	if (d->env->stop)
		d->env->stop(d->ctx);
}

// When the ring is full the byte is dropped silently, so the paths that ring the bell check
// read_count beforehand.
void put_tty_queue(core *d, unsigned char c)
{
	if (d->read_count >= N_TTY_BUF_SIZE)
		return;
	d->read_buf[d->read_head] = c;
	d->read_head = (d->read_head + 1) & MASK;
	d->read_count++;
}

void add_echo_byte(core *d, unsigned char c)
{
	if (d->echo_count == N_TTY_BUF_SIZE) {
		// Full: make room by dropping the oldest whole operation.
		unsigned n = 1;
		// Part of an operation left at the front would be printed as ordinary text, so the start
		// moves by 1, 2 or 3 bytes according to what lies there.
		if (d->echo_buf[d->echo_start] == OP_START)
			n = d->echo_buf[(d->echo_start + 1) & MASK] == OP_ERASE_TAB ? 3 : 2;
		d->echo_start = (d->echo_start + n) & MASK;
		d->echo_count -= n;
		d->echo_dropped = true;
	}
	d->echo_buf[(d->echo_start + d->echo_count) & MASK] = c;
	d->echo_count++;
}

void echo_op(core *d, unsigned char op)
{
	add_echo_byte(d, OP_START);
	add_echo_byte(d, op);
}

void echo_char_raw(core *d, unsigned char c)
{
	if (c == OP_START)
		echo_op(d, OP_START);
	else
		add_echo_byte(d, c);
}

// With ECHOCTL, control characters other than tab become a two-byte operation that prints as ^X.
// echo_char_raw leaves that out, for newlines and backspaces that must reach the terminal as they
// are.
void echo_char(core *d, unsigned char c)
{
	if (c == OP_START)
		echo_op(d, OP_START);
	else if (L(d, ECHOCTL) && is_cntrl(c) && c != '\t')
		echo_op(d, c);
	else
		add_echo_byte(d, c);
}

// The width of an erased tab depends on the column where the line starts, which is known only when
// echoes are emitted. So the count of columns before the tab is queued, modulo 8, and bit 0x80
// says that it starts at an earlier tab.
void echo_erase_tab(core *d, unsigned n, bool after_tab)
{
	echo_op(d, OP_ERASE_TAB);
	n &= 7;
	if (after_tab)
		n |= 0x80;
	add_echo_byte(d, (unsigned char)n);
}

void finish_erasing(core *d)
{
	if (d->erasing) {
		echo_char_raw(d, '/');
		d->erasing = false;
	}
}

int process_output(core *d, unsigned char c)
{
	int space = d->env->write_room(d->ctx);
	return n_tty_core_output_char(d, c, space) < 0 ? -1 : 0;
}

void bell(core *d)
{
	if (L(d, ECHO))
		process_output(d, '\a');
}

// Drops the unfinished line only. The masked difference holds across the wrap: with the head at 5
// and committed_end at N_TTY_BUF_SIZE - 3 it is 8.
void drop_line(core *d)
{
	d->read_count -= (int)((d->read_head - d->committed_end) & MASK);
	d->read_head = (int)d->committed_end;
}

enum kill_kind { ERASE, WERASE, KILL };

// Works on the unfinished line alone and stops at committed_end. Kill drops the line in one step
// unless ECHO, ECHOK, ECHOKE and ECHOE are all set; then it wipes one character at a time.
void eraser(core *d, unsigned char c)
{
	if ((unsigned long)d->read_head == d->committed_end)
		return;
	kill_kind kind;
	if (is_cc(d, c, VERASE)) {
		kind = ERASE;
	} else if (is_cc(d, c, VWERASE)) {
		kind = WERASE;
	} else {
		if (!L(d, ECHO)) {
			drop_line(d);
			return;
		}
		if (!L(d, ECHOK) || !L(d, ECHOKE) || !L(d, ECHOE)) {
			drop_line(d);
			finish_erasing(d);
			echo_char(d, CC(d, VKILL));
			if (L(d, ECHOK))
				echo_char_raw(d, '\n');
			return;
		}
		kind = KILL;
	}

	int seen_alnums = 0;
	while ((unsigned long)d->read_head != d->committed_end) {
		unsigned head = (unsigned)d->read_head;
		unsigned char ch;
		// Steps back over continuation bytes, so with IUTF8 the pair 0xc3 0xa9 goes in one round
		// with cnt 2. If the line starts with a stray continuation byte there is no lead byte, and
		// the loop ends without removing it.
		do {
			head = (head - 1) & MASK;
			ch = d->read_buf[head];
		} while (is_continuation(d, ch) && head != d->committed_end);
		if (is_continuation(d, ch))
			break;
		if (kind == WERASE) {
			// read_head hasn't moved yet, so the character that ends the word stays. For "foo bar
			// " the two spaces go first, then "bar", and the space before it stops the loop.
			if (is_alnum(ch) || ch == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		int cnt = (int)((d->read_head - head) & MASK);
		d->read_head = (int)head;
		d->read_count -= cnt;
		if (L(d, ECHO)) {
			if (L(d, ECHOPRT)) {
				if (!d->erasing) {
					echo_char_raw(d, '\\');
					d->erasing = true;
				}
				echo_char(d, ch);
				while (--cnt > 0) {
					head = (head + 1) & MASK;
					echo_char_raw(d, d->read_buf[head]);
					echo_op(d, OP_MOVE_BACK_COL);
				}
			} else if (kind == ERASE && !L(d, ECHOE)) {
				echo_char(d, CC(d, VERASE));
			} else if (ch == '\t') {
				unsigned num = 0;
				bool after_tab = false;
				unsigned long tail = (unsigned long)d->read_head;
				while (tail != d->committed_end) {
					tail = (tail - 1) & MASK;
					unsigned char t = d->read_buf[tail];
					if (t == '\t') {
						after_tab = true;
						break;
					} else if (is_cntrl(t)) {
						if (L(d, ECHOCTL))
							num += 2;
					} else if (!is_continuation(d, t)) {
						num++;
					}
				}
				echo_erase_tab(d, num, after_tab);
			} else {
				// A control character shown as ^X takes two columns and one not shown takes none.
				// Backspace, space, backspace runs once for each column to wipe.
				int times = is_cntrl(ch) ? (L(d, ECHOCTL) ? 2 : 0) : 1;
				while (times--) {
					echo_char_raw(d, '\b');
					echo_char_raw(d, ' ');
					echo_char_raw(d, '\b');
				}
			}
		}
		if (kind == ERASE)
			break;
	}
	if ((unsigned long)d->read_head == d->committed_end && L(d, ECHO))
		finish_erasing(d);
}

void end_line(core *d, unsigned char c)
{
	// The bit is set first because put_tty_queue moves read_head on. Callers must have checked for
	// a free slot, or the mark would fall on a slot that gets no new byte.
	set_bit(d->read_flags, (unsigned)d->read_head);
	put_tty_queue(d, c);
	d->committed_end = (unsigned long)d->read_head;
	d->committed_lines++;
	wake(d);
}

// Input discarded by a signal character or a break: the discipline
// around the engine tells the rest as a flush request does.
void flush_input(core *d)
{
	n_tty_core_reset(d);
	d->input_flushed = true;
}

void isig(core *d, int sig, unsigned char c)
{
	// Flushing must come before the echo: n_tty_core_reset also empties the echo queue, so a ^C
	// queued earlier would be lost.
	if (!L(d, NOFLSH)) {
		flush_input(d);
		if (d->env->flush_output)
			d->env->flush_output(d->ctx);
	}
	if (I(d, IXON))
		start_tty(d);
	if (L(d, ECHO)) {
		echo_char(d, c);
		n_tty_core_process_echoes(d);
	}
	if (d->env->signal)
		d->env->signal(d->ctx, sig);
}

void receive_char(core *d, unsigned char c)
{
	if (d->raw) {
		put_tty_queue(d, c);
		return;
	}
	if (I(d, ISTRIP))
		c &= 0x7f;
	if (I(d, IUCLC) && L(d, IEXTEN) && is_upper(c))
		c += 0x20;

	if (d->stopped && !d->flow_stopped && I(d, IXON) && I(d, IXANY) && !is_cc(d, c, VSTART) &&
	    !is_cc(d, c, VSTOP) && !is_cc(d, c, VINTR) && !is_cc(d, c, VQUIT) && !is_cc(d, c, VSUSP)) {
		start_tty(d);
		n_tty_core_process_echoes(d);
	}

	if (d->closing) {
		if (I(d, IXON)) {
			if (is_cc(d, c, VSTART)) {
				start_tty(d);
				n_tty_core_process_echoes(d);
			} else if (is_cc(d, c, VSTOP)) {
				stop_tty(d);
			}
		}
		return;
	}

	bool parmrk;
	// The bitmap lets ordinary characters skip the comparisons below. A character after VLNEXT
	// goes the same way, so a quoted 0x03 is stored without a signal and a quoted carriage return
	// isn't translated.
	if (!test_bit(d->special_chars, c) || d->literal_next) {
		d->literal_next = false;
		parmrk = c == 0xff && I(d, PARMRK);
		// One slot stays free so that a newline or end-of-file can still finish the line. With
		// PARMRK a 0xff is stored twice, to tell it from the marker 0xff 0, and needs one slot
		// more.
		if (d->read_count >= N_TTY_BUF_SIZE - 1 - parmrk) {
			bell(d);
			return;
		}
		if (L(d, ECHO)) {
			finish_erasing(d);
			// The first character of a line records the column where it starts, which tab erasing
			// needs when a prompt stands before it.
			if (d->committed_end == (unsigned long)d->read_head)
				echo_op(d, OP_SET_CANON_COL);
			echo_char(d, c);
			n_tty_core_process_echoes(d);
		}
		if (parmrk)
			put_tty_queue(d, c);
		put_tty_queue(d, c);
		return;
	}

	if (I(d, IXON)) {
		if (is_cc(d, c, VSTART)) {
			start_tty(d);
			n_tty_core_process_echoes(d);
			return;
		}
		if (is_cc(d, c, VSTOP)) {
			stop_tty(d);
			return;
		}
	}

	if (L(d, ISIG)) {
		int sig = is_cc(d, c, VINTR) ? SIGINT : is_cc(d, c, VQUIT) ? SIGQUIT : is_cc(d, c, VSUSP) ? SIGTSTP : 0;
		if (sig) {
			isig(d, sig, c);
			return;
		}
	}

	if (c == '\r') {
		if (I(d, IGNCR))
			return;
		if (I(d, ICRNL))
			c = '\n';
	} else if (c == '\n' && I(d, INLCR)) {
		c = '\r';
	}

	if (d->canon_mode) {
		if (is_cc(d, c, VERASE) || is_cc(d, c, VKILL) || (is_cc(d, c, VWERASE) && L(d, IEXTEN))) {
			eraser(d, c);
			n_tty_core_process_echoes(d);
			return;
		}
		if (is_cc(d, c, VLNEXT) && L(d, IEXTEN)) {
			d->literal_next = true;
			if (L(d, ECHO)) {
				finish_erasing(d);
				if (L(d, ECHOCTL)) {
					// The backspace leaves the cursor on the caret, so the next character echoed
					// overwrites it.
					echo_char_raw(d, '^');
					echo_char_raw(d, '\b');
					n_tty_core_process_echoes(d);
				}
			}
			return;
		}
		if (is_cc(d, c, VREPRINT) && L(d, ECHO) && L(d, IEXTEN)) {
			finish_erasing(d);
			echo_char(d, c);
			echo_char_raw(d, '\n');
			for (unsigned long t = d->committed_end; t != (unsigned long)d->read_head; t = (t + 1) & MASK)
				echo_char(d, d->read_buf[t]);
			n_tty_core_process_echoes(d);
			return;
		}
		if (c == '\n') {
			if (d->read_count >= N_TTY_BUF_SIZE) {
				bell(d);
				return;
			}
			if (L(d, ECHO) || L(d, ECHONL)) {
				echo_char_raw(d, '\n');
				n_tty_core_process_echoes(d);
			}
			end_line(d, c);
			return;
		}
		if (is_cc(d, c, VEOF)) {
			if (d->read_count >= N_TTY_BUF_SIZE)
				return;
			// An end-of-file in the middle of a line hands over what was typed, and push records
			// that case. The marker is a zero byte with its flag bit set, which
			// n_tty_core_copy_canon removes without copying.
			if (d->committed_end != (unsigned long)d->read_head)
				d->push = true;
			end_line(d, DISABLED);
			return;
		}
		if (is_cc(d, c, VEOL) || (is_cc(d, c, VEOL2) && L(d, IEXTEN))) {
			parmrk = c == 0xff && I(d, PARMRK);
			if (d->read_count >= N_TTY_BUF_SIZE - parmrk) {
				bell(d);
				return;
			}
			if (L(d, ECHO)) {
				if (d->committed_end == (unsigned long)d->read_head)
					echo_op(d, OP_SET_CANON_COL);
				echo_char(d, c);
				n_tty_core_process_echoes(d);
			}
			if (parmrk)
				put_tty_queue(d, c);
			end_line(d, c);
			return;
		}
	}

	parmrk = c == 0xff && I(d, PARMRK);
	if (d->read_count >= N_TTY_BUF_SIZE - 1 - parmrk) {
		bell(d);
		return;
	}
	if (L(d, ECHO)) {
		finish_erasing(d);
		if (c == '\n') {
			echo_char_raw(d, '\n');
		} else {
			if (d->committed_end == (unsigned long)d->read_head)
				echo_op(d, OP_SET_CANON_COL);
			echo_char(d, c);
		}
		n_tty_core_process_echoes(d);
	}
	if (parmrk)
		put_tty_queue(d, c);
	put_tty_queue(d, c);
}

void receive_break(core *d)
{
	if (I(d, IGNBRK))
		return;
	if (I(d, BRKINT)) {
		if (d->env->signal)
			d->env->signal(d->ctx, SIGINT);
		flush_input(d);
		if (d->env->flush_output)
			d->env->flush_output(d->ctx);
		return;
	}
	if (I(d, PARMRK)) {
		put_tty_queue(d, 0xff);
		put_tty_queue(d, 0);
	}
	put_tty_queue(d, 0);
	wake(d);
}

// The first matching mode wins. With PARMRK a bad 0x41 is stored as 0xff 0 0x41, with INPCK as a
// single zero, and with neither it is kept as it came.
void receive_parity_error(core *d, unsigned char c)
{
	if (I(d, IGNPAR))
		return;
	if (I(d, PARMRK)) {
		put_tty_queue(d, 0xff);
		put_tty_queue(d, 0);
		put_tty_queue(d, c);
	} else if (I(d, INPCK)) {
		put_tty_queue(d, 0);
	} else {
		put_tty_queue(d, c);
	}
	wake(d);
}

} // namespace

extern "C" {

// Room is one less than the free slots. When that leaves nothing in canonical mode and no line is
// finished, it is still 1: readers have nothing to take, so the character that ends or erases the
// line must get in.
void n_tty_core_update_room(core *d)
{
	int left = N_TTY_BUF_SIZE - d->read_count - 1;
	if (left <= 0)
		left = d->canon_mode && !d->committed_lines;
	d->receive_room = left;
}

void n_tty_core_reset(core *d)
{
	d->read_head = d->read_tail = d->read_count = 0;
	d->echo_start = d->echo_count = 0;
	d->echo_dropped = false;
	d->committed_end = 0;
	d->committed_lines = 0;
	d->erasing = false;
	for (auto &w : d->read_flags)
		w = 0;
	n_tty_core_update_room(d);
}

void n_tty_core_set_termios(core *d, const ktermios *old)
{
	const ktermios *t = d->termios;
	// A first call or a change of ICANON voids the line marks. Unread bytes then count as one
	// unfinished line in canonical mode; in noncanonical mode they can be read at once, hence the
	// wake.
	if (!old || ((old->c_lflag ^ t->c_lflag) & ICANON)) {
		for (auto &w : d->read_flags)
			w = 0;
		d->committed_end = (unsigned long)d->read_tail;
		d->committed_lines = 0;
		d->erasing = false;
		if (!(t->c_lflag & ICANON) && d->read_count)
			wake_all(d);
	}
	d->canon_mode = L(d, ICANON);
	if (d->driver_cooks_input) {
		d->raw = d->bulk_raw = true;
		n_tty_core_update_room(d);
		return;
	}
	if (I(d, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | PARMRK) || L(d, ICANON | ISIG | ECHO) || I(d, IXON)) {
		for (auto &w : d->special_chars)
			w = 0;
		if (I(d, IGNCR | ICRNL))
			set_bit(d->special_chars, '\r');
		if (I(d, INLCR))
			set_bit(d->special_chars, '\n');
		if (L(d, ICANON)) {
			set_bit(d->special_chars, CC(d, VERASE));
			set_bit(d->special_chars, CC(d, VKILL));
			set_bit(d->special_chars, CC(d, VEOF));
			set_bit(d->special_chars, '\n');
			set_bit(d->special_chars, CC(d, VEOL));
			if (L(d, IEXTEN)) {
				set_bit(d->special_chars, CC(d, VWERASE));
				set_bit(d->special_chars, CC(d, VLNEXT));
				set_bit(d->special_chars, CC(d, VEOL2));
				if (L(d, ECHO))
					set_bit(d->special_chars, CC(d, VREPRINT));
			}
		}
		if (I(d, IXON)) {
			set_bit(d->special_chars, CC(d, VSTART));
			set_bit(d->special_chars, CC(d, VSTOP));
		}
		if (L(d, ISIG)) {
			set_bit(d->special_chars, CC(d, VINTR));
			set_bit(d->special_chars, CC(d, VQUIT));
			set_bit(d->special_chars, CC(d, VSUSP));
		}
		// Disabled control slots hold 0 and set this bit above. Clearing it last lets a NUL take
		// the ordinary path.
		clear_bit(d->special_chars, DISABLED);
		d->raw = d->bulk_raw = false;
	} else {
		d->raw = true;
		// The bulk copy never looks at the flag bytes, so it is allowed only when breaks and
		// parity errors need no signal, mark or replacement.
		d->bulk_raw = (I(d, IGNBRK) || (!I(d, BRKINT) && !I(d, PARMRK))) && (I(d, IGNPAR) || !I(d, INPCK)) &&
			      d->complete_flags;
	}
	n_tty_core_update_room(d);
	wake_all(d);
}

void n_tty_core_receive(core *d, const unsigned char *cp, const char *fp, int count)
{
	if (d->bulk_raw) {
		// Two pieces are enough, one up to the end of the array and one from its start. Bytes
		// beyond the free room are dropped.
		for (int piece = 0; piece < 2 && count > 0; piece++) {
			int room = N_TTY_BUF_SIZE - d->read_count, to_end = N_TTY_BUF_SIZE - d->read_head;
			int n = count < room ? count : room;
			n = n < to_end ? n : to_end;
			for (int i = 0; i < n; i++)
				d->read_buf[d->read_head + i] = cp[i];
			d->read_head = (d->read_head + n) & MASK;
			d->read_count += n;
			cp += n;
			count -= n;
		}
	} else {
		char flag = TTY_NORMAL;
		for (int i = 0; i < count; i++) {
			if (fp)
				flag = fp[i];
			switch (flag) {
			case TTY_NORMAL:
				receive_char(d, cp[i]);
				break;
			case TTY_BREAK:
				receive_break(d);
				break;
			case TTY_PARITY:
			case TTY_FRAME:
				receive_parity_error(d, cp[i]);
				break;
			case TTY_OVERRUN:
				d->overrun_count++;
				break;
			default:
				if (d->env->unknown_flag)
					d->env->unknown_flag(d->ctx, flag);
				break;
			}
		}
		flush_chars(d);
	}
	n_tty_core_update_room(d);
}

// Returns the number of bytes written, 0 for a carriage return swallowed by ONOCR, or -1 when the
// output doesn't fit. Callers can subtract the result from their room.
int n_tty_core_output_char(core *d, unsigned char c, int space)
{
	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O(d, ONLRET))
			d->column = 0;
		if (O(d, ONLCR)) {
			if (space < 2)
				return -1;
			d->column = d->line_start_col = 0;
			d->env->write(d->ctx, (const unsigned char *)"\r\n", 2);
			return 2;
		}
		d->line_start_col = d->column;
		break;
	case '\r':
		if (O(d, ONOCR) && d->column == 0)
			return 0;
		if (O(d, OCRNL)) {
			c = '\n';
			if (O(d, ONLRET))
				d->column = d->line_start_col = 0;
			break;
		}
		d->column = d->line_start_col = 0;
		break;
	case '\t': {
		// Runs to the next multiple of 8: from column 13, 13 & 7 is 5, so 3 columns lead to 16.
		// XTABS writes them as spaces and needs room for them all.
		int spaces = 8 - (int)(d->column & 7);
		if ((d->termios->c_oflag & TABDLY) == XTABS) {
			if (space < spaces)
				return -1;
			d->column += spaces;
			d->env->write(d->ctx, (const unsigned char *)"        ", spaces);
			return spaces;
		}
		d->column += spaces;
		break;
	}
	case '\b':
		if (d->column > 0)
			d->column--;
		break;
	default:
		if (!is_cntrl(c)) {
			if (O(d, OLCUC) && is_lower(c))
				c -= 0x20;
			if (!is_continuation(d, c))
				d->column++;
		}
		break;
	}
	put_char(d, c);
	return 1;
}

// Returns how many leading bytes can go out unchanged in one write, at most space. It has already
// moved the column past them, so the caller must write exactly that many. For "ab", a tab and "c"
// it returns 2.
int n_tty_core_output_block_len(core *d, const unsigned char *buf, int n, int space)
{
	if (n > space)
		n = space;
	int i;
	for (i = 0; i < n; i++) {
		unsigned char c = buf[i];
		switch (c) {
		case '\n':
			if (O(d, ONLRET))
				d->column = 0;
			if (O(d, ONLCR))
				return i;
			d->line_start_col = d->column;
			break;
		case '\r':
			if (O(d, ONOCR | OCRNL))
				return i;
			d->column = d->line_start_col = 0;
			break;
		case '\t':
			return i;
		case '\b':
			if (d->column > 0)
				d->column--;
			break;
		default:
			if (!is_cntrl(c)) {
				if (O(d, OLCUC))
					return i;
				if (!is_continuation(d, c))
					d->column++;
			}
			break;
		}
	}
	return i;
}

void n_tty_core_process_echoes(core *d)
{
	if (!d->echo_count)
		return;
	int space = d->env->write_room(d->ctx);
	unsigned cp = d->echo_start;
	int nr = (int)d->echo_count;
	while (nr > 0) {
		unsigned char c = d->echo_buf[cp];
		if (c == OP_START) {
			unsigned char op = d->echo_buf[(cp + 1) & MASK];
			// A break inside the switch leaves only the switch, so this flag carries the stop out
			// to the loop. An operation that doesn't fit stays queued whole.
			bool no_space = false;
			switch (op) {
			case OP_ERASE_TAB: {
				// With a prompt ending at column 2 and "ab" before the tab, num is 2 + 2, and 8 -
				// 4 gives 4 backspaces, from column 8 back to 4. With bit 0x80 set the count
				// starts at a tab stop, so line_start_col isn't added.
				unsigned num = d->echo_buf[(cp + 2) & MASK];
				if (!(num & 0x80))
					num += d->line_start_col;
				int num_bs = 8 - (int)(num & 7);
				if (num_bs > space) {
					no_space = true;
					break;
				}
				space -= num_bs;
				while (num_bs--) {
					put_char(d, '\b');
					if (d->column > 0)
						d->column--;
				}
				cp += 3;
				nr -= 3;
				break;
			}
			case OP_SET_CANON_COL:
				d->line_start_col = d->column;
				cp += 2;
				nr -= 2;
				break;
			case OP_MOVE_BACK_COL:
				if (d->column > 0)
					d->column--;
				cp += 2;
				nr -= 2;
				break;
			case OP_START:
				if (space < 1) {
					no_space = true;
					break;
				}
				put_char(d, OP_START);
				d->column++;
				space--;
				cp += 2;
				nr -= 2;
				break;
			default:
				// A control character shown as ^X.
				if (space < 2) {
					no_space = true;
					break;
				}
				put_char(d, '^');
				// Flipping bit 0x40 gives the visible character: 0x03 becomes C and 0x7f becomes a
				// question mark.
				put_char(d, op ^ 0x40);
				d->column += 2;
				space -= 2;
				cp += 2;
				nr -= 2;
				break;
			}
			if (no_space)
				break;
		} else {
			if (O(d, OPOST) && !d->driver_cooks_output) {
				int r = n_tty_core_output_char(d, c, space);
				if (r < 0)
					break;
				space -= r;
			} else {
				if (!space)
					break;
				put_char(d, c);
				space--;
			}
			cp++;
			nr--;
		}
		cp &= MASK;
	}
	if (nr <= 0) {
		d->echo_start = d->echo_count = 0;
		d->echo_dropped = false;
	} else {
		int done = (int)d->echo_count - nr;
		d->echo_start = cp & MASK;
		d->echo_count = (unsigned)nr;
		if (done > 0)
			d->echo_dropped = false;
	}
	flush_chars(d);
}

bool n_tty_core_input_available(const core *d, int amt)
{
	if (d->canon_mode)
		return d->committed_lines > 0;
	return d->read_count >= (amt > 0 ? amt : 1);
}

// Copies at most one line and stops behind its end mark. The flag bit is cleared as the slot is
// left, or a later byte stored there would look like a line end. A line longer than n leaves its
// rest for the next call, with copied_eol false.
int n_tty_core_copy_canon(core *d, unsigned char *out, int n)
{
	int copied = 0;
	d->copied_eol = false;
	while (copied < n && d->read_count) {
		unsigned tail = (unsigned)d->read_tail;
		bool eol = test_bit(d->read_flags, tail);
		clear_bit(d->read_flags, tail);
		unsigned char c = d->read_buf[tail];
		d->read_tail = (d->read_tail + 1) & MASK;
		d->read_count--;
		if (eol && d->committed_lines > 0)
			d->committed_lines--;
		if (!(eol && c == DISABLED))
			out[copied++] = c;
		if (eol) {
			d->copied_eol = true;
			break;
		}
	}
	n_tty_core_update_room(d);
	return copied;
}

int n_tty_core_copy_raw(core *d, unsigned char *out, int n)
{
	int copied = 0;
	while (copied < n && d->read_count) {
		out[copied++] = d->read_buf[d->read_tail];
		d->read_tail = (d->read_tail + 1) & MASK;
		d->read_count--;
	}
	n_tty_core_update_room(d);
	return copied;
}

int n_tty_core_chars_in_buffer(const core *d)
{
	if (!d->canon_mode)
		return d->read_count;
	if (!d->committed_lines)
		return 0;
	int n = (int)((d->committed_end - (unsigned long)d->read_tail) & MASK);
	// Complete lines that meet the tail again fill the whole ring.
	return n ? n : N_TTY_BUF_SIZE;
}

int n_tty_core_readable(const core *d)
{
	int n = n_tty_core_chars_in_buffer(d);
	if (!d->canon_mode)
		return n;
	// An EOF marker ends a line but is never read.
	int len = n;
	// The length is held in len because n shrinks during the scan. A zero byte without its flag
	// bit is data and still counts.
	for (unsigned t = (unsigned)d->read_tail; len--; t = (t + 1) & MASK)
		if (test_bit(d->read_flags, t) && !d->read_buf[t])
			n--;
	return n;
}

} // extern "C"
