// Port helpers: the part of a hardware line that outlives single opens
// (open count, carrier wait, close timing, transmit page).
#include "drivers/char/tty_internal.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timer.h"

extern "C" {

// Counts the opens of a line and carries it through waiting for carrier, hangup and close. An
// opener that must wait in tty_port_block_til_ready takes itself out of count and into
// blocked_open, so a close running meanwhile can still see the last user go. tty_port_close runs
// close_start, the driver's shutdown, close_end and the release of the tty, in that order, with
// ASYNCB_CLOSING set from start to end. The spinlock guards count, blocked_open and the tty
// pointer; the flag bits are changed with atomic operations.
void tty_port_init(tty_port *port)
{
	memset(port, 0, sizeof(*port));
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	spin_lock_init(&port->lock);
	// Both are in jiffies: half a second and thirty seconds. With HZ at 100 they are 50 and 3000.
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
}

int tty_port_alloc_xmit_buf(tty_port *port)
{
	// Checking and allocating under one mutex keeps two openers from each allocating a page and
	// losing one.
	mutex_guard g(&port->mutex);
	if (!port->xmit_buf)
		port->xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port *port)
{
	mutex_lock(&port->mutex);
	if (port->xmit_buf) {
		free_page((unsigned long)port->xmit_buf);
		port->xmit_buf = nullptr;
	}
	mutex_unlock(&port->mutex);
}

// The reference is taken while the lock still pins port->tty; otherwise a hangup could drop the
// port's reference between the read and the get. The caller owns the reference it receives.
tty_struct *tty_port_tty_get(tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	tty_struct *tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (port->tty)
		tty_kref_put(port->tty);
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

static void tty_port_shutdown(tty_port *port)
{
	// Clearing the bit atomically lets just one of a racing hangup and close run the driver's
	// shutdown. Without a shutdown operation the bit stays set.
	if (port->ops->shutdown && test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags))
		port->ops->shutdown(port);
}

void tty_port_hangup(tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	if (port->tty)
		tty_kref_put(port->tty);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	// Sleepers in tty_port_block_til_ready wake to test again whether their file was hung up.
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
	tty_port_shutdown(port);
}

int tty_port_carrier_raised(tty_port *port)
{
	// A line that cannot report carrier counts as having it, so opens do not wait.
	if (!port->ops->carrier_raised)
		return 1;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port)
{
	if (port->ops->dtr_rts)
		port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port *port)
{
	if (port->ops->dtr_rts)
		port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp)
{
	int do_clocal = 0, retval;
	unsigned long flags;
	DEFINE_WAIT(wait);

	// The result is an error even when the close has finished by then: the open has to be started
	// afresh.
	if (tty_hung_up_p(filp) || test_bit(ASYNCB_CLOSING, &port->flags)) {
		(void)tty_wait_event_timeout(port->close_wait, !test_bit(ASYNCB_CLOSING, &port->flags),
					     MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
		return (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
	}
	if (test_bit(TTY_IO_ERROR, &tty->flags)) {
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		return 0;
	}
	if (file_flags_hint(filp) & O_NONBLOCK) {
		if (tty->termios->c_cflag & CBAUD)
			tty_port_raise_dtr_rts(port);
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		return 0;
	}
	if (C_CLOCAL(tty))
		do_clocal = 1;

	retval = 0;
	spin_lock_irqsave(&port->lock, flags);
	// A hangup has already zeroed count, so a hung-up open must neither leave it here nor rejoin
	// it below.
	if (!tty_hung_up_p(filp))
		port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	for (;;) {
		// Repeated on each pass, because a close that ended while this open slept may have lowered
		// the lines.
		if (tty->termios->c_cflag & CBAUD)
			tty_port_raise_dtr_rts(port);
		// Queued before the tests, so a wakeup that comes between a test and schedule() is not
		// lost.
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !test_bit(ASYNCB_INITIALIZED, &port->flags)) {
			retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (!test_bit(ASYNCB_CLOSING, &port->flags) && (do_clocal || tty_port_carrier_raised(port)))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	if (retval == 0)
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	spin_unlock_irqrestore(&port->lock, flags);
	return retval;
}

int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (tty_hung_up_p(filp)) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	// The tty's last close must also be the port's last; a disagreeing count is forced to 1 so the
	// decrement below reaches zero.
	if (tty->count == 1 && port->count != 1) {
		printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->ops && port->ops->drop)
			port->ops->drop(port);
		return 0;
	}
	set_bit(ASYNCB_CLOSING, &port->flags);
	n_tty_set_closing(tty, true);
	spin_unlock_irqrestore(&port->lock, flags);

	if (tty_flow_stopped_hint(tty))
		tty_driver_flush_buffer(tty);
	// A closing_wait of 65535 skips the wait for output to drain.
	if (test_bit(ASYNCB_INITIALIZED, &port->flags) && port->closing_wait != 65535)
		tty_wait_until_sent(tty, port->closing_wait);
	if (port->drain_delay) {
		unsigned int bps = tty_get_baud_rate(tty);
		long timeout;
		if (bps > 1200) {
			// With HZ 100, drain_delay 16 and 9600 bps this gives 16000 / 9600 = 1 jiffy, which
			// the floor raises to 10, a tenth of a second.
			timeout = (HZ * 10 * port->drain_delay) / (long)bps;
			if (timeout < HZ / 10)
				timeout = HZ / 10;
		} else {
			timeout = 2 * HZ;
		}
		schedule_timeout_interruptible(timeout);
	}
	// Returning 1 obliges the caller to go on to tty_port_close_end, which clears ASYNCB_CLOSING;
	// 0 means there is nothing more to tear down.
	return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty)
{
	unsigned long flags;
	tty_ldisc_flush(tty);
	if (tty->termios->c_cflag & HUPCL)
		tty_port_lower_dtr_rts(port);

	spin_lock_irqsave(&port->lock, flags);
	n_tty_set_closing(tty, false);
	if (port->blocked_open) {
		// The delay sleeps, which is not allowed under a spinlock.
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			msleep_interruptible(port->close_delay * 1000 / HZ);
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	// Bit operations: the flags word also changes outside the lock.
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	clear_bit(ASYNCB_CLOSING, &port->flags);
	wake_up_interruptible(&port->close_wait);
	spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_close(tty_port *port, tty_struct *tty, file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

} // extern "C"
