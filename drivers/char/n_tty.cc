// N_TTY, the default line discipline: the portable engine of n_tty_core.cc
// under the terminal's read_lock, plus the sleeping read, write and poll
// paths and the background-job checks.
#include "drivers/char/tty_internal.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/n_tty_core.h"
#include "vorix/poll.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

namespace {
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr int WAKEUP_CHARS = 256;

n_tty_core *ldata(tty_struct *tty) { return (n_tty_core *)tty->disc_data; }

int env_write_room(void *ctx) { return tty_write_room((tty_struct *)ctx); }
int env_write(void *ctx, const unsigned char *buf, int n)
{
	tty_struct *tty = (tty_struct *)ctx;
	return tty->ops->write(tty, buf, n);
}
void env_flush_chars(void *ctx)
{
	tty_struct *tty = (tty_struct *)ctx;
	if (tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}
void env_flush_output(void *ctx) { tty_driver_flush_buffer((tty_struct *)ctx); }
void env_start(void *ctx) { start_tty((tty_struct *)ctx); }
void env_stop(void *ctx) { stop_tty((tty_struct *)ctx); }
void env_signal(void *ctx, int sig)
{
	tty_struct *tty = (tty_struct *)ctx;
	pid *pgrp = tty_get_pgrp(tty);
	if (pgrp) {
		(void)kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
}
void env_wake_readers(void *ctx)
{
	tty_struct *tty = (tty_struct *)ctx;
	kill_fasync(&tty->fasync, SIGIO, POLL_IN);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible(&tty->read_wait);
}

void env_wake_all(void *ctx)
{
	tty_struct *tty = (tty_struct *)ctx;
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

void env_unknown_flag(void *ctx, int flag)
{
	printk(KERN_ERR "%s: unknown flag %d\n", ((tty_struct *)ctx)->name, flag);
}

const n_tty_env tty_env = {
	.write_room = env_write_room,
	.write = env_write,
	.flush_chars = env_flush_chars,
	.flush_output = env_flush_output,
	.start = env_start,
	.stop = env_stop,
	.signal = env_signal,
	.wake_readers = env_wake_readers,
	.unknown_flag = env_unknown_flag,
	.wake_all = env_wake_all,
};

// Every engine call runs under read_lock with interrupts off; the driver
// calls it makes (write, start, stop) do not sleep.
class [[nodiscard]] __scoped_capability ldata_guard {
public:
	explicit ldata_guard(tty_struct *t) __acquires(&t->read_lock) : tty(t) { spin_lock_irqsave(&t->read_lock, flags); }
	~ldata_guard() __releases()
	{
		tty->receive_room = (unsigned)ldata(tty)->receive_room;
		spin_unlock_irqrestore(&tty->read_lock, flags);
	}
	ldata_guard(const ldata_guard &) = delete;
	ldata_guard &operator=(const ldata_guard &) = delete;

private:
	tty_struct *tty;
	unsigned long flags;
};

void n_tty_set_room(tty_struct *tty)
{
	ldata_guard g(tty);
	n_tty_core_update_room(ldata(tty));
}

bool is_console_writer(file *f) { return f->f_op->write == console_fops.write; }

void check_unthrottle(tty_struct *tty)
{
	if (tty->count)
		tty_unthrottle(tty);
}

// A packet-mode master learns that the slave's input was discarded.
void tell_flushread(tty_struct *tty)
{
	if (!tty->link)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	if (tty_packet_hint(tty->link)) {
		tty->ctrl_status |= TIOCPKT_FLUSHREAD;
		wake_up_interruptible(&tty->link->read_wait);
	}
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
}

void n_tty_flush_buffer(tty_struct *tty)
{
	if (!ldata(tty))
		return;
	{
		ldata_guard g(tty);
		n_tty_core_reset(ldata(tty));
		ldata(tty)->push = false;
	}
	// The room is back: a throttled sender (a pty writer asleep on it)
	// goes on, as after a read that drained the buffer.
	check_unthrottle(tty);
	tell_flushread(tty);
}

ssize_t n_tty_chars_in_buffer(tty_struct *tty)
{
	ldata_guard g(tty);
	return n_tty_core_chars_in_buffer(ldata(tty));
}

void n_tty_write_wakeup(tty_struct *tty)
{
	if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
		kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

void n_tty_receive_buf(tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	n_tty_core *d = ldata(tty);
	if (!d)
		return;
	int overruns = 0;
	bool throttle, flushed, wake;
	{
		ldata_guard g(tty);
		n_tty_core_receive(d, cp, fp, count);
		// A raw reader waits for its own threshold (VMIN, or 1 with VTIME).
		wake = !d->canon_mode && (unsigned)d->read_count >= tty->minimum_to_wake;
		flushed = d->input_flushed;
		d->input_flushed = false;
		// Overruns are told at most once a second, with their count.
		if (d->overrun_count && (time_after(jiffies, tty->overrun_time + HZ) ||
					 time_after(tty->overrun_time, jiffies))) {
			overruns = d->overrun_count;
			d->overrun_count = 0;
			tty->overrun_time = jiffies;
		}
		throttle = (unsigned)d->receive_room < (unsigned)TTY_THRESHOLD_THROTTLE;
	}
	if (wake)
		env_wake_readers(tty);
	if (overruns)
		printk(KERN_WARNING "%s: %d input overrun(s)\n", tty->name, overruns);
	// Thrown away as a flush request would: the room is back for a
	// throttled sender, and a packet-mode master is told.
	if (flushed) {
		check_unthrottle(tty);
		tell_flushread(tty);
	}
	if (throttle)
		tty_throttle(tty);
}

void n_tty_set_termios(tty_struct *tty, ktermios *old)
{
	n_tty_core *d = ldata(tty);
	if (!d)
		return;
	ldata_guard g(tty);
	d->termios = tty->termios;
	d->driver_cooks_input = test_bit(TTY_HW_COOK_IN, &tty->flags);
	d->driver_cooks_output = test_bit(TTY_HW_COOK_OUT, &tty->flags);
	d->complete_flags = tty->driver->flags & TTY_DRIVER_REAL_RAW;
	n_tty_core_set_termios(d, old);
}

void n_tty_close(tty_struct *tty)
{
	n_tty_flush_buffer(tty);
	void *d = tty->disc_data;
	{
		unsigned long flags;
		spin_lock_irqsave(&tty->read_lock, flags);
		tty->disc_data = nullptr;
		spin_unlock_irqrestore(&tty->read_lock, flags);
	}
	vfree(d);
}

int n_tty_open(tty_struct *tty)
{
	if (!tty)
		return -EINVAL;
	if (!tty->disc_data) {
		n_tty_core *d = (n_tty_core *)vmalloc(sizeof(n_tty_core));
		if (!d)
			return -ENOMEM;
		memset(d, 0, sizeof(*d));
		d->env = &tty_env;
		d->ctx = tty;
		d->termios = tty->termios;
		d->stopped = tty_stopped_hint(tty);
		d->flow_stopped = tty_flow_stopped_hint(tty);
		tty->disc_data = d;
	}
	{
		ldata_guard g(tty);
		n_tty_core_reset(ldata(tty));
		ldata(tty)->push = false;
	}
	n_tty_set_termios(tty, nullptr);
	tty->minimum_to_wake = 1;
	ldata(tty)->closing = false;
	return 0;
}

// A background reader of its controlling terminal stops (SIGTTIN).
int job_control(tty_struct *tty, file *file)
{
	if (is_console_writer(file) || current->signal->tty != tty)
		return 0;
	const pid *fg = tty_pgrp_hint(tty);
	if (!fg) {
		printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
		return 0;
	}
	if (tty_task_pgrp(current) == fg)
		return 0;
	if (is_ignored(SIGTTIN) || is_current_pgrp_orphaned())
		return -EIO;
	(void)kill_pgrp(tty_task_pgrp(current), SIGTTIN, 1);
	set_tsk_thread_flag(current, THR_SIGPENDING);
	return -ERESTARTSYS;
}

bool input_available(tty_struct *tty, int amt)
{
	ldata_guard g(tty);
	return n_tty_core_input_available(ldata(tty), amt);
}

ssize_t n_tty_read(tty_struct *tty, file *file, unsigned char *buf, size_t nr)
{
	unsigned char *b = buf;
	unsigned char kbuf[256];
	ssize_t retval = 0;
	long timeout, time;
	int minimum;
	bool packet;
	n_tty_core *d;

do_it_again:
	d = ldata(tty);
	if (!d)
		return -EIO;
	retval = job_control(tty, file);
	if (retval < 0)
		return retval;

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!d->canon_mode) {
		time = (HZ / 10) * TIME_CHAR(tty);
		minimum = MIN_CHAR(tty);
		if (minimum) {
			if (time)
				tty->minimum_to_wake = 1;
			else if (!waitqueue_active(&tty->read_wait) || (int)tty->minimum_to_wake > minimum)
				tty->minimum_to_wake = (unsigned)minimum;
		} else {
			timeout = time;
			time = 0;
			tty->minimum_to_wake = minimum = 1;
		}
	}

	if (file_flags_hint(file) & O_NONBLOCK) {
		if (!mutex_trylock(&tty->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&tty->atomic_read_lock)) {
		return -ERESTARTSYS;
	}
	packet = tty_packet_hint(tty);

	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty_ctrl_status_pending(tty->link)) {
			if (b != buf)
				break;
			unsigned long flags;
			spin_lock_irqsave(&tty->link->ctrl_lock, flags);
			unsigned char cs = tty->link->ctrl_status;
			tty->link->ctrl_status = 0;
			spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
			if (put_user(cs, b++)) {
				retval = -EFAULT;
				b--;
				break;
			}
			nr--;
			break;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (((minimum - (b - buf)) < (int)tty->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
			tty->minimum_to_wake = (unsigned)(minimum - (b - buf));

		if (!input_available(tty, 0)) {
			__set_current_state(TASK_RUNNING);
			tty_flush_to_ldisc(tty);
			set_current_state(TASK_INTERRUPTIBLE);
		}
		if (!input_available(tty, 0)) {
			if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
				retval = -EIO;
				break;
			}
			if (tty_hung_up_p(file))
				break;
			if (!timeout)
				break;
			if (file_flags_hint(file) & O_NONBLOCK) {
				retval = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				retval = -ERESTARTSYS;
				break;
			}
			n_tty_set_room(tty);
			timeout = schedule_timeout(timeout);
			continue;
		}
		__set_current_state(TASK_RUNNING);

		if (packet && b == buf) {
			if (put_user((unsigned char)TIOCPKT_DATA, b++)) {
				retval = -EFAULT;
				b--;
				break;
			}
			nr--;
		}

		// Through a bounce buffer, since the copy to the user may fault
		// and read_lock keeps interrupts off; a raw read still takes all
		// that is buffered, piece by piece.
		int n;
		bool eol = false, more;
		do {
			size_t want = nr < sizeof(kbuf) ? nr : sizeof(kbuf);
			{
				ldata_guard g(tty);
				if (d->canon_mode) {
					n = n_tty_core_copy_canon(d, kbuf, (int)want);
					eol = d->copied_eol;
				} else {
					n = n_tty_core_copy_raw(d, kbuf, (int)want);
				}
			}
			if (n && copy_to_user(b, kbuf, (size_t)n)) {
				retval = -EFAULT;
				break;
			}
			b += n;
			nr -= (size_t)n;
			more = !d->canon_mode && n == (int)sizeof(kbuf) && nr;
		} while (more);
		if (retval == -EFAULT)
			break;

		if (n_tty_chars_in_buffer(tty) <= TTY_THRESHOLD_UNTHROTTLE) {
			n_tty_set_room(tty);
			check_unthrottle(tty);
		}
		if (d->canon_mode ? eol : b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	mutex_unlock(&tty->atomic_read_lock);
	remove_wait_queue(&tty->read_wait, &wait);
	__set_current_state(TASK_RUNNING);
	if (!waitqueue_active(&tty->read_wait))
		tty->minimum_to_wake = (unsigned)minimum;

	ssize_t size = b - buf;
	if (size) {
		retval = size;
		if (nr)
			d->push = false;
	} else if (d->push) {
		d->push = false;
		goto do_it_again;
	}
	n_tty_set_room(tty);
	return retval;
}

ssize_t n_tty_write(tty_struct *tty, file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	ssize_t retval = 0;
	n_tty_core *d = ldata(tty);
	if (!d)
		return -EIO;

	if (L_TOSTOP(tty) && !is_console_writer(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}
	{
		ldata_guard g(tty);
		n_tty_core_process_echoes(d);
	}

	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_OPOST(tty) && !test_bit(TTY_HW_COOK_OUT, &tty->flags)) {
			while (nr > 0) {
				ldata_guard g(tty);
				int space = tty_write_room(tty);
				int num = n_tty_core_output_block_len(d, b, (int)nr, space);
				if (num > 0) {
					int c = tty->ops->write(tty, b, num);
					if (c < 0) {
						// A driver that cannot take bytes now ends
						// this round only: wait for room as for a full one.
						if (c == -EAGAIN)
							break;
						retval = c;
						goto break_out;
					}
					b += c;
					nr -= (size_t)c;
					if (c < num)
						break;
				}
				if (!nr)
					break;
				if (n_tty_core_output_char(d, *b, tty_write_room(tty)) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			while (nr > 0) {
				int c = tty->ops->write(tty, b, (int)nr);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if (file_flags_hint(file) & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		schedule();
	}
break_out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tty->write_wait, &wait);
	if (b - buf != (ssize_t)nr && tty->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	return b - buf ? b - buf : retval;
}

unsigned int n_tty_poll(tty_struct *tty, file *file, poll_table_struct *wait)
{
	unsigned int mask = 0;
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	int threshold = TIME_CHAR(tty) ? 0 : MIN_CHAR(tty);
	if (!input_available(tty, threshold))
		tty_flush_to_ldisc(tty);
	if (input_available(tty, threshold))
		mask |= POLLIN | POLLRDNORM;
	if (tty_packet_hint(tty) && tty_ctrl_status_pending(tty->link))
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		mask |= POLLHUP;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		if (MIN_CHAR(tty) && !TIME_CHAR(tty))
			tty->minimum_to_wake = MIN_CHAR(tty);
		else
			tty->minimum_to_wake = 1;
	}
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < WAKEUP_CHARS && tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

int n_tty_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCOUTQ:
		return put_user(tty_chars_in_buffer(tty), (int *)arg);
	case TIOCINQ:
	{
		int n;
		{
			ldata_guard g(tty);
			n = n_tty_core_readable(ldata(tty));
		}
		return put_user(n, (int *)arg);
	}
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}
} // namespace

ldisc_ops tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = 0,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.chars_in_buffer = n_tty_chars_in_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.owner = nullptr,
	.refcount = 0,
};
EXPORT_SYMBOL(tty_ldisc_N_TTY);

extern "C" void n_tty_sync_stopped(tty_struct *tty)
{
	// Lock-free on purpose: the engine itself calls stop_tty/start_tty with
	// read_lock held.
	n_tty_core *d = ldata(tty);
	if (d && tty->ldisc && tty->ldisc->ops == &tty_ldisc_N_TTY) {
		d->stopped = tty_stopped_hint(tty);
		d->flow_stopped = tty_flow_stopped_hint(tty);
	}
}

extern "C" void n_tty_set_closing(tty_struct *tty, bool closing)
{
	n_tty_core *d = ldata(tty);
	if (d && tty->ldisc && tty->ldisc->ops == &tty_ldisc_N_TTY)
		d->closing = closing;
}
