// Terminal settings: the mode requests, applying new settings to the driver
// and discipline, and the driver-facing helpers (throttling, draining,
// flushing, priority characters, breaks).
#include "drivers/char/tty_internal.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/uaccess.h"

namespace {
// Carries out settings requests and the small operations that disciplines and drivers share. A
// request comes in through tty_mode_ioctl, directly or from n_tty_ioctl_helper; set_termios
// fetches the caller's record, flushes input and drains output if asked, and change_termios
// installs the result under termios_mutex and tells driver and discipline. Of the option bits
// below, FLUSH and WAIT select those two steps, while TERMIO and OLD name the layout of the user's
// record; with neither it is a full ktermios.
constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

void change_termios(tty_struct *tty, ktermios *new_termios)
{
	unsigned long flags;
	mutex_lock(&tty->termios_mutex);
	// The previous settings are handed to the lock pass, the driver hook and the discipline hook,
	// so they must be copied before the overwrite.
	ktermios old_termios = *tty->termios;
	*tty->termios = *new_termios;
	if (!tty->termios_locked)
		printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
	else
		tty_termios_apply_lock(tty->termios, &old_termios, tty->termios_locked);

	if (tty->link && tty_packet_hint(tty->link)) {
		// Packet mode reports whether output stops and starts with plain Ctrl-S and Ctrl-Q (octal
		// 023 and 021). If IXON stays on but VSTOP moves to another key, old_flow is 1 and
		// new_flow 0, so the linked side is woken with TIOCPKT_NOSTOP. Both bits are cleared first
		// so that the two are not left set together.
		int old_flow = (old_termios.c_iflag & IXON) && old_termios.c_cc[VSTOP] == '\023' &&
			       old_termios.c_cc[VSTART] == '\021';
		int new_flow = (tty->termios->c_iflag & IXON) && tty->termios->c_cc[VSTOP] == '\023' &&
			       tty->termios->c_cc[VSTART] == '\021';
		if (old_flow != new_flow) {
			spin_lock_irqsave(&tty->ctrl_lock, flags);
			tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
			tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			spin_unlock_irqrestore(&tty->ctrl_lock, flags);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(tty->termios, &old_termios);

	// This must not wait for a discipline: a switch halts the line and then takes termios_mutex,
	// held here, to store c_line, so waiting would deadlock. With no discipline to be had, only
	// the driver learns of the change.
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios) {
			// Never in the middle of a flip-buffer pass.
			spin_lock_irqsave(&tty->buf.lock, flags);
			// The spinlock is dropped for the sleep, so the bit is tested again once the lock is
			// retaken: another pass may have started.
			while (test_bit(TTY_FLUSHING, &tty->flags)) {
				spin_unlock_irqrestore(&tty->buf.lock, flags);
				wait_event(tty->read_wait, test_bit(TTY_FLUSHING, &tty->flags) == 0);
				spin_lock_irqsave(&tty->buf.lock, flags);
			}
			// Owning this bit makes tty_set_ldisc wait while the hook runs without the spinlock.
			// If the bit is already taken, the hook is skipped.
			if (!test_and_set_bit(TTY_LDISC_CHANGING, &tty->flags)) {
				spin_unlock_irqrestore(&tty->buf.lock, flags);
				ld->ops->set_termios(tty, &old_termios);
				spin_lock_irqsave(&tty->buf.lock, flags);
				clear_bit(TTY_LDISC_CHANGING, &tty->flags);
			}
			spin_unlock_irqrestore(&tty->buf.lock, flags);
		}
		tty_ldisc_deref(ld);
	}
	mutex_unlock(&tty->termios_mutex);
}

// Returns 0 once the settings are applied; any other return leaves them unchanged, though after an
// interrupted wait the input may already have been flushed.
int set_termios(tty_struct *tty, void *arg, int opt)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	mutex_lock(&tty->termios_mutex);
	// Starts from the current settings because the shorter records do not fill all of ktermios.
	// The mutex is not kept, since draining can sleep for long and change_termios takes it itself.
	ktermios tmp = *tty->termios;
	mutex_unlock(&tty->termios_mutex);

	if (opt & TERMIOS_TERMIO) {
		termio t;
		// 17 bytes: the record's padding byte may lie past the caller's memory.
		if (copy_from_user(&t, arg, offsetof(termio, c_cc) + NCC))
			return -EFAULT;
		// The old record has 16-bit flags, so the upper halves keep their current value:
		// 0x80001234 with a user value of 0x0cbd becomes 0x80000cbd. Likewise only the first NCC
		// control characters are replaced.
		tmp.c_iflag = (tmp.c_iflag & 0xffff0000u) | t.c_iflag;
		tmp.c_oflag = (tmp.c_oflag & 0xffff0000u) | t.c_oflag;
		tmp.c_cflag = (tmp.c_cflag & 0xffff0000u) | t.c_cflag;
		tmp.c_lflag = (tmp.c_lflag & 0xffff0000u) | t.c_lflag;
		tmp.c_line = t.c_line;
		memcpy(tmp.c_cc, t.c_cc, NCC);
	} else if (opt & TERMIOS_OLD) {
		// Relies on termios being laid out as the leading part of ktermios; the fields past it
		// keep their current values until the speeds are worked out below.
		if (copy_from_user(&tmp, arg, sizeof(termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp, arg, sizeof(ktermios)))
			return -EFAULT;
	}
	// Speeds set through the codes are always usable.
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	change_termios(tty, &tmp);
	return 0;
}

int get_termio(tty_struct *tty, termio *t)
{
	const ktermios *k = tty->termios;
	if (put_user((unsigned short)k->c_iflag, &t->c_iflag) || put_user((unsigned short)k->c_oflag, &t->c_oflag) ||
	    put_user((unsigned short)k->c_cflag, &t->c_cflag) || put_user((unsigned short)k->c_lflag, &t->c_lflag) ||
	    put_user(k->c_line, &t->c_line) || copy_to_user(t->c_cc, k->c_cc, NCC))
		return -EFAULT;
	return 0;
}

int set_termiox(tty_struct *tty, void *arg, int opt)
{
	termiox tnew;
	if (!tty->termiox)
		return -EINVAL;
	if (copy_from_user(&tnew, arg, sizeof(tnew)))
		return -EFAULT;
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	mutex_lock(&tty->termios_mutex);
	// Nothing here writes tty->termiox, so TCGETX shows the new values only if the driver's hook
	// stores them.
	if (tty->ops->set_termiox)
		tty->ops->set_termiox(tty, &tnew);
	mutex_unlock(&tty->termios_mutex);
	return 0;
}

int tty_change_softcar(tty_struct *tty, int arg)
{
	int ret = 0;
	unsigned bit = arg ? CLOCAL : 0;
	mutex_lock(&tty->termios_mutex);
	ktermios old = *tty->termios;
	tty->termios->c_cflag = (tty->termios->c_cflag & ~CLOCAL) | bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	// The driver may change CLOCAL back in its hook; a setting that did not stick is reported as
	// -EINVAL.
	if ((tty->termios->c_cflag & CLOCAL) != bit)
		ret = -EINVAL;
	mutex_unlock(&tty->termios_mutex);
	return ret;
}
} // namespace

extern "C" {

int tty_chars_in_buffer(tty_struct *tty) { return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0; }
EXPORT_SYMBOL(tty_chars_in_buffer);
int tty_write_room(tty_struct *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_WRITE_CHUNK; }
EXPORT_SYMBOL(tty_write_room);

void tty_driver_flush_buffer(tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}
EXPORT_SYMBOL(tty_driver_flush_buffer);

// The bit lets the hook run only on a change, so two throttles in a row call the driver once; the
// mutex keeps the throttle and unthrottle hooks from overlapping.
void tty_throttle(tty_struct *tty)
{
	mutex_lock(&tty->throttle_mutex);
	if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
	mutex_unlock(&tty->throttle_mutex);
}
EXPORT_SYMBOL(tty_throttle);

void tty_unthrottle(tty_struct *tty)
{
	mutex_lock(&tty->throttle_mutex);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	mutex_unlock(&tty->throttle_mutex);
}
EXPORT_SYMBOL(tty_unthrottle);

void tty_wait_until_sent(tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	// A negative result means a signal, and the driver's own wait is skipped. Since nothing is
	// returned, callers that care test signal_pending, as set_termios does.
	if (tty_wait_event_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout, TASK_INTERRUPTIBLE) < 0)
		return;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, timeout == MAX_SCHEDULE_TIMEOUT ? 0 : (int)timeout);
}
EXPORT_SYMBOL(tty_wait_until_sent);

unsigned int tty_get_baud_rate(tty_struct *tty)
{
	unsigned int baud = tty_termios_baud_rate(tty->termios);
	// A rate of 38400 stands for alt_speed when that is set: with alt_speed 115200 this returns
	// 115200, while 9600 is returned as it is. The warned field limits the message to once per
	// tty.
	if (baud == 38400 && tty->alt_speed) {
		if (!tty->warned) {
			printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
			tty->warned = 1;
		}
		baud = (unsigned)tty->alt_speed;
	}
	return baud;
}
EXPORT_SYMBOL(tty_get_baud_rate);

void tty_encode_baud_rate(tty_struct *tty, unsigned int ibaud, unsigned int obaud)
{
	tty_termios_encode_baud_rate(tty->termios, ibaud, obaud);
}
EXPORT_SYMBOL(tty_encode_baud_rate);

int send_prio_char(tty_struct *tty, char ch)
{
	if (tty->ops->send_xchar) {
		tty->ops->send_xchar(tty, ch);
		return 0;
	}
	// The write lock keeps the character out of the middle of another writer's output. A stopped
	// tty is started just for this character and then stopped again.
	if (tty_write_lock(tty, 0))
		return -ERESTARTSYS;
	int was_stopped = tty_stopped_hint(tty);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, (const unsigned char *)&ch, 1);
	if (was_stopped)
		stop_tty(tty);
	tty_write_unlock(tty);
	return 0;
}

int send_break(tty_struct *tty, unsigned int duration)
{
	if (!tty->ops->break_ctl)
		return 0;
	// Such a driver times the break itself, so it gets the duration. For the others -1 starts the
	// break and 0 ends it, after duration milliseconds.
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);
	if (tty_write_lock(tty, 0))
		return -EINTR;
	int retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		if (!signal_pending(current))
			msleep_interruptible(duration);
		// Ends the break even when a signal cut the sleep short, so the line is not left in it.
		retval = tty->ops->break_ctl(tty, 0);
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

int tty_mode_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg)
{
	// Requests made on a pty master act on the slave's settings.
	tty_struct *real_tty = tty_pair_get_tty(tty);
	void *p = (void *)arg;
	int ret;

	switch (cmd) {
	case TCGETS:
		mutex_lock(&real_tty->termios_mutex);
		ret = copy_to_user(p, real_tty->termios, sizeof(termios)) ? -EFAULT : 0;
		mutex_unlock(&real_tty->termios_mutex);
		return ret;
	case TCGETS2:
		mutex_lock(&real_tty->termios_mutex);
		ret = copy_to_user(p, real_tty->termios, sizeof(ktermios)) ? -EFAULT : 0;
		mutex_unlock(&real_tty->termios_mutex);
		return ret;
	case TCSETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | ((file_flags_hint(file) & O_NONBLOCK) ? 0 : TERMIOS_WAIT) |
						       TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCGETA:
		return get_termio(real_tty, (termio *)p);
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		mutex_lock(&real_tty->termios_mutex);
		ret = copy_to_user(p, real_tty->termios_locked, sizeof(termios)) ? -EFAULT : 0;
		mutex_unlock(&real_tty->termios_mutex);
		return ret;
	case TIOCSLCKTRMIOS: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		ktermios kterm;
		mutex_lock(&real_tty->termios_mutex);
		// The user's record covers only the leading part, so the copy starts from the present
		// locked set; a bad address leaves that set untouched.
		kterm = *real_tty->termios_locked;
		mutex_unlock(&real_tty->termios_mutex);
		if (copy_from_user(&kterm, p, sizeof(termios)))
			return -EFAULT;
		mutex_lock(&real_tty->termios_mutex);
		*real_tty->termios_locked = kterm;
		mutex_unlock(&real_tty->termios_mutex);
		return 0;
	}
	case TCGETX: {
		if (!real_tty->termiox)
			return -EINVAL;
		termiox ktermx;
		mutex_lock(&real_tty->termios_mutex);
		memcpy(&ktermx, real_tty->termiox, sizeof(termiox));
		mutex_unlock(&real_tty->termios_mutex);
		return copy_to_user(p, &ktermx, sizeof(termiox)) ? -EFAULT : 0;
	}
	case TCSETX:
		return set_termiox(real_tty, p, 0);
	case TCSETXW:
		return set_termiox(real_tty, p, TERMIOS_WAIT);
	case TCSETXF:
		return set_termiox(real_tty, p, TERMIOS_FLUSH);
	case TIOCGSOFTCAR:
		return put_user((real_tty->termios->c_cflag & CLOCAL) ? 1 : 0, (int *)p);
	case TIOCSSOFTCAR: {
		int v;
		if (get_user(v, (int *)p))
			return -EFAULT;
		return tty_change_softcar(real_tty, v);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(tty_mode_ioctl);

int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	// Waits until the line has an enabled discipline, so the result is never null; during a switch
	// this blocks until tty_ldisc_enable.
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	switch (arg) {
	case TCIFLUSH:
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		break;
	case TCIOFLUSH:
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		retval = -EINVAL;
	}
	tty_ldisc_deref(ld);
	return retval;
}
EXPORT_SYMBOL(tty_perform_flush);

int n_tty_ioctl_helper(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg)
{
	unsigned long flags;
	int retval;
	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			if (tty_set_flow_stopped(tty, true))
				stop_tty(tty);
			break;
		case TCOON:
			if (tty_set_flow_stopped(tty, false))
				start_tty(tty);
			break;
		case TCIOFF:
			// A character of zero counts as disabled: nothing is sent and the request still
			// succeeds.
			if (STOP_CHAR(tty))
				return send_prio_char(tty, (char)STOP_CHAR(tty));
			break;
		case TCION:
			if (START_CHAR(tty))
				return send_prio_char(tty, (char)START_CHAR(tty));
			break;
		default:
			return -EINVAL;
		}
		return 0;
	case TCFLSH:
		return tty_perform_flush(tty, arg);
	case TIOCPKT: {
		int pktmode;
		if (tty->driver->type != TTY_DRIVER_TYPE_PTY || tty->driver->subtype != PTY_TYPE_MASTER)
			return -ENOTTY;
		// Read before the spinlock is taken, since access to user memory can sleep.
		if (get_user(pktmode, (int *)arg))
			return -EFAULT;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		if (pktmode) {
			// Only a change from off to on clears the peer's status; enabling packet mode again
			// keeps events not yet read.
			if (!tty->packet) {
				tty->packet = 1;
				// The peer's status is its own ctrl_lock's; taken only
				// under this side's lock here, so the order is fixed.
				spin_lock(&tty->link->ctrl_lock);
				tty->link->ctrl_status = 0;
				spin_unlock(&tty->link->ctrl_lock);
			}
		} else {
			tty->packet = 0;
		}
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		return 0;
	}
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}
EXPORT_SYMBOL(n_tty_ioctl_helper);

} // extern "C"
