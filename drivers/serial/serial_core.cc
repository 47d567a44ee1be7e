// The serial core: a tty driver over the ports of a UART driver, the line
// states with their transmit rings, open/close with carrier waits, the
// transmit path, line settings and the serial requests.
#include "vorix/tty.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/console.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/device.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/serial_core.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/uaccess.h"

namespace {
// Connects the tty layer to UART hardware drivers. Registering a driver allocates one uart_state
// per line, and uart_add_one_port later attaches a uart_port to it; tty calls then go from
// tty->driver_data to the state, its port and the port's ops. Written bytes enter the state's xmit
// ring, start_tx lets the hardware drain it, and a tasklet wakes the writers. The mutex in
// state->port orders open, close, hangup and suspend, while uart_port's spinlock guards the ring
// and modem outputs. port_mutex is taken before the line's mutex when ports come or go.
DEFINE_MUTEX(port_mutex);

constexpr int POWER_ON = 0, POWER_OFF = 3;

// The driver's pm hook runs only on a real change. uart_add_one_port sets power_state to -1, which
// equals neither constant, so the first request for a line gets through. Callers hold the line's
// mutex, which keeps the recorded state and the hardware in step.
void uart_change_pm(uart_state *state, int pm_state)
{
	uart_port *port = state->uart_port;
	if (state->power_state != pm_state) {
		if (port->ops->pm)
			port->ops->pm(port, (unsigned)pm_state, (unsigned)state->power_state);
		state->power_state = pm_state;
	}
}

// Clearing comes before setting, so a bit in both masks ends up set. With DTR and RTS on, clear =
// RTS and set = 0 leave DTR, and the hardware is written once; repeating the call changes nothing
// and skips the write. The lock covers the read, the change and the write, so two callers cannot
// undo each other.
void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int old = port->modem_outputs;
	port->modem_outputs = (old & ~clear) | set;
	if (old != port->modem_outputs)
		port->ops->set_mctrl(port, port->modem_outputs);
	spin_unlock_irqrestore(&port->lock, flags);
}
#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

// A failed open or a hangup gives the line up to direct use, unless an
// open that completed still holds it. The counts cannot tell: a hung-up
// file's close ends early and leaves its share counted.
void uart_tty_open_drop(tty_port *port, uart_port *uport) __requires(&port->mutex)
{
	if (!test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags))
		uart_port_update_flags(uport, UARTF_TTY_OPEN, 0);
}

// Runs after uart_write_wakeup has scheduled it. Close and hangup may have detached the tty by
// then, in which case there is nobody to wake.
void uart_tasklet_action(unsigned long data)
{
	uart_state *state = (uart_state *)data;
	tty_struct *tty = uart_tty(state);
	if (tty)
		tty_wakeup(tty);
}

// The caller holds the port lock. Transmission starts only with bytes in the ring, a ring page
// present (uart_shutdown takes it away), and neither software nor CTS flow control holding the
// tty.
void __uart_start(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *port = state->uart_port;
	if (!uart_circ_empty(&state->xmit) && state->xmit.buf && !tty_stopped_hint(tty) && !tty->hw_stopped)
		port->ops->start_tx(port);
}

void uart_start(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	unsigned long flags;
	spin_lock_irqsave(&state->uart_port->lock, flags);
	__uart_start(tty);
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
}

// Copies the flow control and carrier choices from c_cflag into the port flags before the hardware
// is set up. uart_handle_cts_change and uart_handle_dcd_change read those flags rather than the
// termios, so a settings change that bypassed this function would leave them acting on the old
// choice.
void uart_change_speed(uart_state *state, ktermios *old)
{
	tty_struct *tty = uart_tty(state);
	uart_port *uport = state->uart_port;
	if (!tty || !tty->termios || uport->type == 0)
		return;
	ktermios *termios = tty->termios;
	if (termios->c_cflag & CRTSCTS)
		set_bit(ASYNCB_CTS_FLOW, &state->port.flags);
	else
		clear_bit(ASYNCB_CTS_FLOW, &state->port.flags);
	if (termios->c_cflag & CLOCAL)
		clear_bit(ASYNCB_CHECK_CD, &state->port.flags);
	else
		set_bit(ASYNCB_CHECK_CD, &state->port.flags);
	uport->ops->set_termios(uport, termios, old);
}

int uart_startup(uart_state *state, int init_hw)
{
	tty_struct *tty = uart_tty(state);
	uart_port *uport = state->uart_port;
	int retval = 0;

	// A line already running is left alone, so each open can call this and only the first does the
	// work.
	if (test_bit(ASYNCB_INITIALIZED, &state->port.flags))
		return 0;
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	// Type 0 means no UART is known here. The open still succeeds, with TTY_IO_ERROR left set, so
	// that TIOCSSERIAL or TIOCSERCONFIG can be used to describe the port; uart_ioctl serves both
	// before it looks at that bit.
	if (uport->type == 0)
		return 0;
	// A ring that is already there is kept, such as the console's static one moved over by
	// uart_add_one_port. The page is allocated before the hardware starts, because the driver may
	// look at the ring as soon as its interrupt is on.
	if (!state->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		state->xmit.buf = (char *)page;
		uart_circ_clear(&state->xmit);
	}
	retval = uport->ops->startup(uport);
	if (retval == 0) {
		// uart_open passes 0 because it applies the settings itself once the carrier wait is over.
		// uart_set_info and uart_do_autoconfig pass 1: their line is already open, and no later
		// step would program it.
		if (init_hw) {
			uart_change_speed(state, nullptr);
			if (tty && (tty->termios->c_cflag & CBAUD))
				uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
		}
		// CTS changes are acted on as they happen, and a CTS that is low from the start produces
		// none. It is sampled here so that output begins in the stopped state.
		if (test_bit(ASYNCB_CTS_FLOW, &state->port.flags)) {
			unsigned long flags;
			spin_lock_irqsave(&uport->lock, flags);
			if (tty && !(uport->ops->get_mctrl(uport) & TIOCM_CTS))
				tty->hw_stopped = 1;
			spin_unlock_irqrestore(&uport->lock, flags);
		}
		set_bit(ASYNCB_INITIALIZED, &state->port.flags);
		if (tty)
			clear_bit(TTY_IO_ERROR, &tty->flags);
	}
	// An administrator gets the line open even though the hardware failed to start. TTY_IO_ERROR
	// stays set and ASYNCB_INITIALIZED clear, so ordinary I/O is refused while the port can still
	// be reconfigured.
	if (retval && capable(CAP_SYS_ADMIN))
		retval = 0;
	return retval;
}

// May be called on a line that never started or is already down: the hardware part runs only if
// ASYNCB_INITIALIZED was set, and the atomic test-and-clear lets it run once. The tasklet and the
// ring are dealt with in either case.
void uart_shutdown(uart_state *state)
{
	uart_port *uport = state->uart_port;
	tty_struct *tty = uart_tty(state);
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	if (test_and_clear_bit(ASYNCB_INITIALIZED, &state->port.flags)) {
		// DTR and RTS drop if the user asked for hangup on close, or if no tty is left to say
		// otherwise.
		if (!tty || (tty->termios->c_cflag & HUPCL))
			uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
		wake_up_interruptible(&state->port.delta_msr_wait);
		uport->ops->shutdown(uport);
		// Waits for a handler still running on another CPU, which could be using the ring about to
		// be freed. Irq 0 means the port has none.
		if (uport->irq)
			synchronize_irq(uport->irq);
	}
	if (state->state_flags & UART_STATE_TASKLET)
		tasklet_kill(&state->tlet);
	// Echo from the receive work can still be storing into the ring: the
	// page leaves it under the port lock and is freed after.
	if (!(state->state_flags & UART_STATE_STATIC_XMIT)) {
		// A static ring did not come from the page allocator and is kept. For the others, the null
		// left in buf is what uart_write, uart_put_char and __uart_start test under the same lock,
		// so late callers find no ring instead of a freed page.
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		char *page = state->xmit.buf;
		state->xmit.buf = nullptr;
		spin_unlock_irqrestore(&uport->lock, flags);
		if (page)
			free_page((unsigned long)page);
	}
}

// Queues what fits and returns that number, which may be less than count, or 0 when the ring is
// full or gone. The lock is released before uart_start, which takes it again itself; calling it
// with the lock held would deadlock.
int uart_write(tty_struct *tty, const unsigned char *buf, int count)
{
	uart_state *state = (uart_state *)tty->driver_data;
	if (WARN_ON_AT(!state, "drivers/serial/serial_core", __LINE__))
		return -EL3HLT;
	uart_port *port = state->uart_port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	int ret = state->xmit.buf ? uart_circ_write(&state->xmit, buf, count) : 0;
	spin_unlock_irqrestore(&port->lock, flags);
	uart_start(tty);
	return ret;
}

int uart_put_char(tty_struct *tty, unsigned char ch)
{
	uart_state *state = (uart_state *)tty->driver_data;
	if (!state)
		return 0;
	uart_port *port = state->uart_port;
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&port->lock, flags);
	// Only queues the byte: uart_flush_chars starts the transmitter afterwards. The mask wraps the
	// index, so a head of UART_XMIT_SIZE - 1 moves to 0, which works only while the size is a
	// power of two.
	if (state->xmit.buf && uart_circ_chars_free(&state->xmit) > 0) {
		state->xmit.buf[state->xmit.head] = (char)ch;
		state->xmit.head = (state->xmit.head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

void uart_flush_chars(tty_struct *tty) { uart_start(tty); }

int uart_write_room(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	unsigned long flags;
	spin_lock_irqsave(&state->uart_port->lock, flags);
	int ret = uart_circ_chars_free(&state->xmit);
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
	return ret;
}

int uart_chars_in_buffer(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	unsigned long flags;
	spin_lock_irqsave(&state->uart_port->lock, flags);
	int ret = uart_circ_chars_pending(&state->xmit);
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
	return ret;
}

// Throws away unsent output. The ring and whatever the driver holds are cleared under one lock, so
// the driver cannot go on sending from positions that no longer count. Writers are woken after the
// unlock, since tty_wakeup may lead back into uart_write.
void uart_flush_buffer(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	if (WARN_ON_AT(!state, "drivers/serial/serial_core", __LINE__))
		return;
	uart_port *port = state->uart_port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	uart_circ_clear(&state->xmit);
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_wakeup(tty);
}

// Sends a flow control character ahead of the ring. A driver with its own hook is called without
// the port lock and must do its own locking. Otherwise the character waits in priority_char, where
// 0 means none, so passing 0 withdraws a waiting one and starts nothing.
void uart_send_xchar(tty_struct *tty, char ch)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *port = state->uart_port;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->priority_char = (unsigned char)ch;
	if (ch)
		port->ops->start_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

// Asks the other end to pause, by stop character, by dropping RTS, or both: the two settings are
// tested separately.
void uart_throttle(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	if (I_IXOFF(tty))
		uart_send_xchar(tty, (char)STOP_CHAR(tty));
	if (tty->termios->c_cflag & CRTSCTS)
		uart_clear_mctrl(state->uart_port, TIOCM_RTS);
}

void uart_unthrottle(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *port = state->uart_port;
	if (I_IXOFF(tty)) {
		// A stop character not sent yet is withdrawn in place of sending a start.
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		bool withdrawn = port->priority_char != 0;
		port->priority_char = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		if (!withdrawn)
			uart_send_xchar(tty, (char)START_CHAR(tty));
	}
	if (tty->termios->c_cflag & CRTSCTS)
		uart_set_mctrl(port, TIOCM_RTS);
}

void uart_stop(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *port = state->uart_port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->ops->stop_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

// The mutex keeps uart_set_info from changing the port's type or address during the call. A line
// without a UART reports success and does nothing.
int uart_break_ctl(tty_struct *tty, int break_state)
{
	uart_state *state = (uart_state *)tty->driver_data;
	mutex_lock(&state->port.mutex);
	if (state->uart_port->type != 0)
		state->uart_port->ops->break_ctl(state->uart_port, break_state);
	mutex_unlock(&state->port.mutex);
	return 0;
}

int uart_tiocmget(tty_struct *tty, file *file)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *uport = state->uart_port;
	int result = -EIO;
	mutex_lock(&state->port.mutex);
	// A null file comes from a caller inside the kernel and skips the hangup test. The outputs are
	// taken from the cached modem_outputs and the inputs from the hardware, joined under one lock
	// so that they belong to the same moment.
	if ((!file || !tty_hung_up_p(file)) && !test_bit(TTY_IO_ERROR, &tty->flags)) {
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		result = (int)uport->modem_outputs;
		result |= (int)uport->ops->get_mctrl(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
	}
	mutex_unlock(&state->port.mutex);
	return result;
}

int uart_tiocmset(tty_struct *tty, file *file, unsigned int set, unsigned int clear)
{
	uart_state *state = (uart_state *)tty->driver_data;
	int ret = -EIO;
	mutex_lock(&state->port.mutex);
	if ((!file || !tty_hung_up_p(file)) && !test_bit(TTY_IO_ERROR, &tty->flags)) {
		uart_update_mctrl(state->uart_port, set, clear);
		ret = 0;
	}
	mutex_unlock(&state->port.mutex);
	return ret;
}

int uart_get_icount(tty_struct *tty, serial_icounter_struct *icount)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *uport = state->uart_port;
	unsigned long flags;
	spin_lock_irqsave(&uport->lock, flags);
	// The whole structure is copied under the lock, which gives counts that agree with each other,
	// and is then spread out with interrupts on again.
	uart_icount c = uport->event_counts;
	spin_unlock_irqrestore(&uport->lock, flags);
	icount->cts = (int)c.cts;
	icount->dsr = (int)c.dsr;
	icount->rng = (int)c.rng;
	icount->dcd = (int)c.dcd;
	icount->rx = (int)c.rx;
	icount->tx = (int)c.tx;
	icount->frame = (int)c.frame;
	icount->overrun = (int)c.overrun;
	icount->parity = (int)c.parity;
	icount->brk = (int)c.brk;
	icount->buf_overrun = (int)c.buf_overrun;
	return 0;
}

void uart_set_termios(tty_struct *tty, ktermios *old)
{
	uart_state *state = (uart_state *)tty->driver_data;
	unsigned int cflag = tty->termios->c_cflag;
	// These are the input flags that affect how the UART treats errors and breaks. A change to
	// another one, such as ICRNL, gives 0 after the XOR and mask, and the hardware is not
	// reprogrammed.
	const unsigned relevant = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	if (cflag == old->c_cflag && tty->termios->c_ospeed == old->c_ospeed &&
	    tty->termios->c_ispeed == old->c_ispeed &&
	    ((tty->termios->c_iflag ^ old->c_iflag) & relevant) == 0)
		return;
	uart_change_speed(state, old);
	// A rate of B0 means hang up. Going from 9600 to B0 drops DTR and RTS; going back raises DTR,
	// and RTS as well unless hardware flow control is on and the reader is throttled, when
	// uart_unthrottle raises it later.
	if ((old->c_cflag & CBAUD) && !(cflag & CBAUD))
		uart_clear_mctrl(state->uart_port, TIOCM_RTS | TIOCM_DTR);
	if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_set_mctrl(state->uart_port, mask);
	}
	uart_port *port = state->uart_port;
	unsigned long flags;
	// With CRTSCTS off, uart_handle_cts_change no longer touches hw_stopped. If it were left set
	// here, output would stay stopped for good.
	if ((old->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
		spin_lock_irqsave(&port->lock, flags);
		tty->hw_stopped = 0;
		__uart_start(tty);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	// The opposite case: CTS may already be low when flow control is turned on, and no change
	// event would report that.
	if (!(old->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
		spin_lock_irqsave(&port->lock, flags);
		if (!(port->ops->get_mctrl(port) & TIOCM_CTS)) {
			tty->hw_stopped = 1;
			port->ops->stop_tx(port);
		}
		spin_unlock_irqrestore(&port->lock, flags);
	}
}

void uart_wait_until_sent(tty_struct *tty, int timeout)
{
	uart_state *state = (uart_state *)tty->driver_data;
	uart_port *port = state->uart_port;
	// A fifo_size of 0 would divide by zero below, and a line without a UART has nothing to send.
	if (port->type == 0 || port->fifo_size == 0)
		return;
	lock_kernel();
	unsigned int port_timeout = uart_timeout_hint(port);
	// Polls at about a fifth of a character's time. With HZ at 1000, a port timeout of 36 and a
	// 16-byte FIFO, (36 - 20) / 16 is 1 and 1 / 5 is 0, which is raised to 1 so the loop still
	// sleeps. A timeout of 0 becomes twice the port's own, 72 here, and longer ones are cut to
	// that.
	long char_time = (long)(((int)port_timeout - HZ / 50) / (int)port->fifo_size) / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && timeout < char_time)
		char_time = timeout;
	if (timeout == 0 || timeout > 2 * (long)port_timeout)
		timeout = 2 * (int)port_timeout;
	unsigned long expire = jiffies + (unsigned long)timeout;
	// Ends when the transmitter is empty, on a signal or at the deadline. The caller is not told
	// which. uart_close calls this holding the line's mutex, so it must not take that mutex.
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible((unsigned)char_time);
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
	unlock_kernel();
}

void uart_close(tty_struct *tty, file *filp)
{
	uart_state *state = (uart_state *)tty->driver_data;
	if (!state)
		return;
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;

	mutex_lock(&port->mutex);
	// A reference, so the corrections and the decrement below change the line's stored count.
	int &count = uart_open_count(port);
	// uart_hangup has already shut the line and reset the count to 0, so this file's share must
	// not be taken off again.
	if (tty_hung_up_p(filp))
		goto done;
	// A tty->count of 1 means this is the last file, so the line has to close now. Forcing the
	// count to 1 makes the decrement reach 0; with a stale 2, the hardware would stay on with no
	// user.
	if (tty->count == 1 && count != 1) {
		printk(KERN_ERR "uart_close: bad serial port count; tty->count is 1, port->count is %d\n", count);
		count = 1;
	}
	if (--count < 0) {
		printk(KERN_ERR "uart_close: bad serial port count for %s: %d\n", tty->name, count);
		count = 0;
	}
	if (count)
		goto done;

	n_tty_set_closing(tty, true);
	// The value is in milliseconds: the default 30000 gives 30 * HZ. 0xffff means do not wait for
	// the output at all.
	if (port->closing_wait != 0xffff)
		tty_wait_until_sent(tty, (long)port->closing_wait * HZ / 1000);
	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		unsigned long flags;
		// Input stops first, so nothing more arrives for a tty that is going away while the last
		// output leaves the FIFO.
		spin_lock_irqsave(&uport->lock, flags);
		uport->ops->stop_rx(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
		uart_wait_until_sent(tty, (int)uart_timeout_hint(uport));
	}
	// The tty has to stay attached through this call, because uart_shutdown reads HUPCL from it.
	// Only after the buffers are flushed is the pointer cleared.
	uart_shutdown(state);
	uart_flush_buffer(tty);
	tty_ldisc_flush(tty);
	n_tty_set_closing(tty, false);
	tty_port_tty_set(port, nullptr);
	// With another open waiting for carrier, the line keeps its power and the close pauses for
	// close_delay milliseconds. Otherwise it is powered down, unless the console still writes to
	// it.
	if (uart_blocked_opens(port)) {
		if (port->close_delay)
			msleep_interruptible(port->close_delay);
	} else if (!(uport->cons && uport->cons->index == (int)uport->line)) {
		uart_change_pm(state, POWER_OFF);
	}
	{
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		// Gives up the tty's claim, so that a direct user of the port can take it.
		uport->flags &= ~UARTF_TTY_OPEN;
		spin_unlock_irqrestore(&uport->lock, flags);
	}
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	wake_up_interruptible(&port->open_wait);
done:
	mutex_unlock(&port->mutex);
}

// Shuts the line whatever the number of open files, which is why the count is set to 0 rather than
// lowered. ASYNCB_NORMAL_ACTIVE must be cleared before uart_tty_open_drop, which keeps the claim
// while that bit is set. Opens waiting for carrier wake, find no tty and give up.
void uart_hangup(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	tty_port *port = &state->port;
	mutex_lock(&port->mutex);
	if (test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags)) {
		uart_flush_buffer(tty);
		uart_shutdown(state);
		uart_open_count(port) = 0;
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		tty_port_tty_set(port, nullptr);
		uart_tty_open_drop(port, state->uart_port);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

int uart_block_til_ready(file *filp, uart_state *state) __requires(&state->port.mutex)
{
	DECLARE_WAITQUEUE(wait, current);
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;
	unsigned long flags;
	int direct = 0;

	// A waiting open is not counted as a user, so a close by the only real user still sees itself
	// as the last. With one file open and one waiting, the counts are 1 open and 1 blocked. Both
	// are put back after the loop, however it ends.
	uart_blocked_opens(&state->port)++;
	uart_open_count(&state->port)--;
	add_wait_queue(&port->open_wait, &wait);
	for (;;) {
		// The state is set before the conditions are tested. A wake-up that arrives between the
		// tests and schedule() then makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		tty_struct *tty = uart_tty(state);
		if (tty_hung_up_p(filp) || tty == nullptr)
			break;
		if (!test_bit(ASYNCB_INITIALIZED, &port->flags))
			break;
		// No wait is due for a non-blocking open, a line that ignores carrier, or one whose
		// hardware did not start.
		if ((file_flags_hint(filp) & O_NONBLOCK) || (tty->termios->c_cflag & CLOCAL) || test_bit(TTY_IO_ERROR, &tty->flags))
			break;
		// Repeated on each pass, since a close by another user during the sleep may have dropped
		// DTR, and many modems do not answer without it.
		if (tty->termios->c_cflag & CBAUD)
			uart_set_mctrl(uport, TIOCM_DTR);
		spin_lock_irqsave(&uport->lock, flags);
		// Status interrupts are enabled before the level is read, so a carrier that rises just
		// after the read still causes a wake-up.
		uport->ops->enable_ms(uport);
		unsigned int mctrl = uport->ops->get_mctrl(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
		if (mctrl & TIOCM_CAR)
			break;
		// The mutex is let go only for the sleep. Close and hangup both need it, and could
		// otherwise never run to end this wait.
		mutex_unlock(&state->port.mutex);
		schedule();
		mutex_lock(&state->port.mutex);
		if (signal_pending(current))
			break;
		// A close during the sleep cleared UARTF_TTY_OPEN, so the claim is made again here. If a
		// direct user got in first, the open fails with -EAGAIN.
		spin_lock_irqsave(&uport->lock, flags);
		if (uport->flags & UARTF_DIRECT)
			direct = 1;
		else
			uport->flags |= UARTF_TTY_OPEN;
		spin_unlock_irqrestore(&uport->lock, flags);
		if (direct)
			break;
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&port->open_wait, &wait);
	uart_open_count(&state->port)++;
	uart_blocked_opens(&state->port)--;
	if (direct) {
		spin_lock_irqsave(&uport->lock, flags);
		uport->flags &= ~UARTF_TTY_OPEN;
		spin_unlock_irqrestore(&uport->lock, flags);
		return -EAGAIN;
	}
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (!uart_tty(state) || tty_hung_up_p(filp))
		return -EAGAIN;
	return 0;
}

int uart_open(tty_struct *tty, file *filp)
{
	uart_driver *drv = (uart_driver *)tty->driver->driver_state;
	int line = tty->index, retval;
	if (line >= tty->driver->num)
		return -ENODEV;
	uart_state *state = drv->state + line;
	tty_port *port = &state->port;
	if (mutex_lock_interruptible(&state->port.mutex))
		return -ERESTARTSYS;
	// Counted before the checks, and taken off again at the fail label, which is reached only
	// before the hardware is touched.
	uart_open_count(&state->port)++;
	uart_port *uport = state->uart_port;
	if (!uport || (uport->flags & UARTF_DEAD)) {
		retval = -ENXIO;
		goto fail;
	}
	{
		// Direct use and tty use exclude each other. Testing one flag and setting the other under
		// a single lock leaves no gap in which both could succeed.
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		bool direct = uport->flags & UARTF_DIRECT;
		if (!direct)
			uport->flags |= UARTF_TTY_OPEN;
		spin_unlock_irqrestore(&uport->lock, flags);
		if (direct) {
			retval = -EAGAIN;
			goto fail;
		}
	}
	tty->driver_data = state;
	uport->state = state;
	tty->low_latency = (uport->flags & UARTF_LOW_LATENCY) ? 1 : 0;
	tty->alt_speed = 0;
	// Must come before uart_startup and the carrier wait, since both find the tty through the
	// state and not through an argument.
	tty_port_tty_set(port, tty);

	if (tty_hung_up_p(filp)) {
		retval = -EAGAIN;
		uart_tty_open_drop(&state->port, uport);
		goto fail;
	}
	if (uart_open_count(&state->port) == 1)
		uart_change_pm(state, POWER_ON);
	retval = uart_startup(state, 0);
	if (retval == 0)
		retval = uart_block_til_ready(filp, state);
	if (retval)
		uart_tty_open_drop(&state->port, uport);
	mutex_unlock(&state->port.mutex);
	// Only the first open to complete programs the line; later ones find the bit set and keep the
	// current settings. This comes after the carrier wait, with the mutex already released.
	if (retval == 0 && !test_and_set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags)) {
		// The console's settings win over the line's default 9600.
		if (uport->cons && uport->cons->index == (int)uport->line && uport->cons->cflag) {
			tty->termios->c_cflag = (unsigned)uport->cons->cflag;
			tty->termios->c_ispeed = tty_termios_input_baud_rate(tty->termios);
			tty->termios->c_ospeed = tty_termios_baud_rate(tty->termios);
			// Zeroed once handed over, so that a later open does not bring the boot settings back
			// over what users have chosen.
			uport->cons->cflag = 0;
		}
		if (!test_bit(TTY_IO_ERROR, &tty->flags)) {
			uart_change_speed(state, nullptr);
			if (tty->termios->c_cflag & CBAUD)
				uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
		}
	}
	return retval;
fail:
	uart_open_count(&state->port)--;
	mutex_unlock(&state->port.mutex);
	return retval;
}

int uart_get_info(uart_state *state, serial_struct *retinfo)
{
	uart_port *uport = state->uart_port;
	serial_struct tmp;
	// The structure goes to user space whole, padding included, so it is cleared first to keep
	// stale stack bytes out.
	memset(&tmp, 0, sizeof(tmp));
	mutex_lock(&state->port.mutex);
	tmp.type = (int)uport->type;
	tmp.line = (int)uport->line;
	tmp.port = (unsigned)uport->io_base;
	tmp.port_high = (unsigned)((u64)uport->io_base >> 32);
	tmp.irq = (int)uport->irq;
	tmp.flags = (int)uport->flags;
	tmp.xmit_fifo_size = (int)uport->fifo_size;
	tmp.baud_base = (int)(uport->uart_clock / 16);
	// The interface counts in hundredths of a second while the port keeps milliseconds: 500 is
	// reported as 50 and 30000 as 3000. The value 0xffff is a marker, not a time, and passes
	// unscaled. baud_base is likewise the clock over 16, so 1843200 reads as 115200.
	tmp.close_delay = (unsigned short)(state->port.close_delay / 10);
	tmp.closing_wait = state->port.closing_wait == 0xffff ? 0xffff : (unsigned short)(state->port.closing_wait / 10);
	tmp.custom_divisor = (int)uport->custom_divisor;
	tmp.hub6 = uport->hub6_index;
	tmp.io_type = (char)uport->io_type;
	tmp.iomem_reg_shift = uport->reg_shift;
	tmp.iomem_base = (unsigned char *)(unsigned long)uport->map_base;
	mutex_unlock(&state->port.mutex);
	return copy_to_user(retinfo, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Port parameters: flags, divisor and delays, and for an administrator a
// new address or interrupt line, claimed again through the driver.
int uart_set_info(uart_state *state, serial_struct *newinfo)
{
	serial_struct ns;
	if (copy_from_user(&ns, newinfo, sizeof(ns)))
		return -EFAULT;
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;
	unsigned long new_port = ns.port | ((unsigned long)ns.port_high << 32);
	// On a PC, interrupt 2 is the cascade from the second controller, and devices wired to it
	// arrive as 9.
	int new_irq = ns.irq == 2 ? 9 : ns.irq;
	unsigned close_delay = (unsigned)ns.close_delay * 10;
	unsigned closing_wait = ns.closing_wait == 0xffff ? 0xffff : (unsigned)ns.closing_wait * 10;
	int retval = 0;

	mutex_lock(&port->mutex);
	// On a port marked UARTF_FIXED_PORT, differences in address or interrupt are not treated as
	// changes, so they are ignored instead of refused.
	bool change_irq = !(uport->flags & UARTF_FIXED_PORT) && (unsigned)new_irq != uport->irq;
	bool change_port = !(uport->flags & UARTF_FIXED_PORT) &&
			   (new_port != uport->io_base || (unsigned long)ns.iomem_base != uport->map_base ||
			    ns.hub6 != uport->hub6_index || ns.io_type != (char)uport->io_type ||
			    ns.iomem_reg_shift != uport->reg_shift || ns.type != (int)uport->type);
	u32 old_flags = uport->flags, new_flags = (u32)ns.flags;
	unsigned old_custom = uport->custom_divisor;

	if (!capable(CAP_SYS_ADMIN)) {
		// Set in advance for the jump below. Without the capability a caller may alter only the
		// flags in UARTF_USR_MASK and the custom divisor; any other difference rejects the whole
		// request before anything is stored. A FIFO size of 0 means no change.
		retval = -EPERM;
		if (change_irq || change_port || (unsigned)ns.baud_base != uport->uart_clock / 16 ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (ns.xmit_fifo_size && (unsigned)ns.xmit_fifo_size != uport->fifo_size) ||
		    ((new_flags ^ old_flags) & ~UARTF_USR_MASK))
			goto exit;
		uart_port_update_flags(uport, UARTF_USR_MASK, new_flags & UARTF_USR_MASK);
		uport->custom_divisor = (unsigned)ns.custom_divisor;
		goto check_and_exit;
	}
	if (uport->ops->verify_port)
		retval = uport->ops->verify_port(uport, &ns);
	if (new_irq < 0 || new_irq >= nr_irqs || ns.baud_base < 9600)
		retval = -EINVAL;
	if (retval)
		goto exit;
	if (change_irq || change_port) {
		// Another user keeps the line up: its settings cannot move under it.
		retval = -EBUSY;
		// The caller's own open counts as one, so a sum above 1 means somebody else is using or
		// waiting for the line.
		if (uart_open_count(port) + uart_blocked_opens(port) > 1)
			goto exit;
		uart_shutdown(state);
	}
	if (change_port) {
		unsigned long old_io_base = uport->io_base;
		u64 old_map_base = uport->map_base;
		unsigned char old_hub6 = uport->hub6_index, old_io_type = uport->io_type, old_shift = uport->reg_shift;
		unsigned old_type = uport->type;

		// The old region is released before the new one is requested, because the two may overlap
		// and the request would then clash with the port's own claim.
		if (old_type != 0)
			uport->ops->release_port(uport);
		uport->io_base = new_port;
		uport->map_base = (u64)(unsigned long)ns.iomem_base;
		uport->hub6_index = (unsigned char)ns.hub6;
		uport->io_type = (unsigned char)ns.io_type;
		uport->reg_shift = ns.iomem_reg_shift;
		uport->type = (unsigned)ns.type;
		retval = 0;
		if (uport->type != 0)
			retval = uport->ops->request_port(uport);
		// On refusal the old description goes back and its region is claimed again. If even that
		// fails, type 0 marks the line as having no UART, so no later call uses a region it does
		// not own.
		if (retval && old_type != 0) {
			uport->io_base = old_io_base;
			uport->map_base = old_map_base;
			uport->hub6_index = old_hub6;
			uport->io_type = old_io_type;
			uport->reg_shift = old_shift;
			uport->type = old_type;
			if (uport->ops->request_port(uport))
				uport->type = 0;
			retval = -EBUSY;
			goto exit;
		}
		if (retval)
			goto exit;
	}
	if (change_irq)
		uport->irq = (unsigned)new_irq;
	if (!(uport->flags & UARTF_FIXED_PORT))
		uport->uart_clock = (unsigned)ns.baud_base * 16;
	uart_port_update_flags(uport, UARTF_CHANGE_MASK, new_flags & UARTF_CHANGE_MASK);
	uport->custom_divisor = (unsigned)ns.custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (ns.xmit_fifo_size)
		uport->fifo_size = (unsigned)ns.xmit_fifo_size;
	if (tty_struct *tty = uart_tty(state))
		tty->low_latency = (uport->flags & UARTF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	// Also clears the -EPERM set in advance for an unprivileged caller whose request was allowed.
	retval = 0;
	if (uport->type == 0)
		goto exit;
	// A running line is reprogrammed only if its speed flags or divisor changed. One that is down,
	// perhaps shut above for an address change, is started with init_hw set so that it gets its
	// settings at once.
	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		if (((old_flags ^ uport->flags) & UARTF_SPD_MASK) || old_custom != uport->custom_divisor) {
			if (uport->flags & UARTF_SPD_MASK)
				printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm,
				       uart_tty(state) ? uart_tty(state)->name : "?");
			uart_change_speed(state, nullptr);
		}
	} else {
		retval = uart_startup(state, 1);
	}
exit:
	mutex_unlock(&port->mutex);
	return retval;
}

// Probes the line again: its type and, with UARTF_AUTO_IRQ, its interrupt.
static int uart_do_autoconfig(uart_state *state)
{
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;
	int ret = -EBUSY;
	// The caller's own open is the one allowed. The line is shut and its region released before
	// the probe, because config_port claims and tests the hardware afresh; the line then restarts
	// with whatever type was found.
	if (uart_open_count(port) <= 1) {
		uart_shutdown(state);
		if (uport->type != 0)
			uport->ops->release_port(uport);
		int flags = UART_CONFIG_TYPE;
		if (uport->flags & UARTF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		uport->ops->config_port(uport, flags);
		ret = uart_startup(state, 1);
	}
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_get_lsr_info(tty_struct *tty, uart_state *state, unsigned int *value)
{
	uart_port *uport = state->uart_port;
	unsigned int result = uport->ops->tx_empty(uport);
	// The hardware may be empty while bytes still wait in the ring, so the empty bit is masked out
	// then. Bytes held back by flow control do not count, since they will not be sent for now.
	if (uart_priority_char_hint(uport) || (uart_circ_chars_pending(&state->xmit) > 0 && !tty_stopped_hint(tty) && !tty->hw_stopped))
		result &= ~TIOCSER_TEMT;
	return put_user(result, value);
}

int uart_wait_modem_status(uart_state *state, unsigned long arg)
{
	uart_port *uport = state->uart_port;
	tty_port *port = &state->port;
	DECLARE_WAITQUEUE(wait, current);
	unsigned long flags;
	spin_lock_irqsave(&uport->lock, flags);
	// Counters are compared rather than signal levels, so a line that pulses and returns to its
	// old level is still noticed. A change counts only if its bit is in arg; for example, a new
	// cts count is ignored when only TIOCM_CD was asked for.
	uart_icount cprev = uport->event_counts;
	uport->ops->enable_ms(uport);
	spin_unlock_irqrestore(&uport->lock, flags);
	add_wait_queue(&port->delta_msr_wait, &wait);
	int ret;
	for (;;) {
		spin_lock_irqsave(&uport->lock, flags);
		uart_icount cnow = uport->event_counts;
		spin_unlock_irqrestore(&uport->lock, flags);
		set_current_state(TASK_INTERRUPTIBLE);
		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&port->delta_msr_wait, &wait);
	return ret;
}

int uart_ioctl(tty_struct *tty, file *filp, unsigned int cmd, unsigned long arg)
{
	uart_state *state = (uart_state *)tty->driver_data;
	void *uarg = (void *)arg;
	int ret = -ENOIOCTLCMD;
	// These requests come before the TTY_IO_ERROR test because they are the means of repairing a
	// line that could not start.
	switch (cmd) {
	case TIOCGSERIAL:
		return uart_get_info(state, (serial_struct *)uarg);
	case TIOCSSERIAL:
		return uart_set_info(state, (serial_struct *)uarg);
	case TIOCSERCONFIG:
		return uart_do_autoconfig(state);
	case TIOCSERGWILD:
	case TIOCSERSWILD:
		return 0;
	}
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	// Handled before the mutex is taken: the wait can last indefinitely and would block close and
	// hangup.
	if (cmd == TIOCMIWAIT)
		return uart_wait_modem_status(state, arg);
	mutex_lock(&state->port.mutex);
	if (tty_hung_up_p(filp)) {
		ret = -EIO;
	} else if (cmd == TIOCSERGETLSR) {
		ret = uart_get_lsr_info(tty, state, (unsigned *)uarg);
	} else if (state->uart_port->ops->ioctl) {
		ret = state->uart_port->ops->ioctl(state->uart_port, cmd, arg);
	}
	mutex_unlock(&state->port.mutex);
	return ret;
}

void uart_set_ldisc(tty_struct *tty)
{
	uart_state *state = (uart_state *)tty->driver_data;
	if (state->uart_port->ops->set_ldisc)
		state->uart_port->ops->set_ldisc(state->uart_port);
}

// One line of /proc/tty/driver/<name>. The counters and signals are for
// an administrator only, read with the port powered for the moment.
static void uart_line_info(seq_file *m, uart_driver *drv, int i)
{
	uart_state *state = drv->state + i;
	tty_port *port = &state->port;
	uart_port *uport = state->uart_port;
	if (!uport)
		return;
	const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
	bool mmio = uport->io_type > UPIO_HUB6;
	seq_printf(m, "%d: uart:%s %s%08llX irq:%d", uport->line, type ? type : "unknown", mmio ? "mmio:0x" : "port:",
		   mmio ? (unsigned long long)uport->map_base : (unsigned long long)uport->io_base, uport->irq);
	// Callers without the capability get the line's identity and no more.
	if (uport->type == 0 || !capable(CAP_SYS_ADMIN)) {
		seq_putc(m, '\n');
		return;
	}
	mutex_lock(&port->mutex);
	// The registers may not be readable while powered down, so the line is switched on and then
	// returned to the state it was in. Holding the mutex throughout keeps an open or close from
	// changing the power in between.
	int pm_state = state->power_state;
	if (pm_state != POWER_ON)
		uart_change_pm(state, POWER_ON);
	unsigned long flags;
	spin_lock_irqsave(&uport->lock, flags);
	unsigned int status = uport->ops->get_mctrl(uport);
	unsigned int outputs = uport->modem_outputs;
	uart_icount c = uport->event_counts;
	spin_unlock_irqrestore(&uport->lock, flags);
	if (pm_state != POWER_ON)
		uart_change_pm(state, pm_state);
	mutex_unlock(&port->mutex);

	seq_printf(m, " tx:%d rx:%d", (int)c.tx, (int)c.rx);
	const struct {
		const char *name;
		u32 n;
	} counts[] = {{"fe", c.frame}, {"pe", c.parity}, {"brk", c.brk}, {"oe", c.overrun}};
	for (const auto &k : counts)
		if (k.n)
			seq_printf(m, " %s:%d", k.name, (int)k.n);
	const struct {
		const char *name;
		bool on;
	} signals[] = {{"|RTS", (outputs & TIOCM_RTS) != 0}, {"|CTS", (status & TIOCM_CTS) != 0},
		       {"|DTR", (outputs & TIOCM_DTR) != 0}, {"|DSR", (status & TIOCM_DSR) != 0},
		       {"|CD", (status & TIOCM_CAR) != 0},   {"|RI", (status & TIOCM_RNG) != 0}};
	char list[32] = "";
	// With RTS and DTR on, the list becomes "|RTS|DTR", and replacing its first character prints "
	// RTS|DTR". All six names take 22 characters and the terminator, which fits the 32 bytes; a
	// longer set would need a larger array.
	for (const auto &sig : signals)
		if (sig.on)
			strcat(list, sig.name);
	if (list[0])
		list[0] = ' ';
	seq_printf(m, "%s\n", list);
}

static int uart_proc_show(seq_file *m, void *)
{
	tty_driver *ttydrv = (tty_driver *)m->private_;
	uart_driver *drv = (uart_driver *)ttydrv->driver_state;
	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

static int uart_proc_open(inode *inode, file *file) { return single_open(file, uart_proc_show, PDE(inode)->data); }

const file_operations uart_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = uart_proc_open,
	.release = single_release,
};

const tty_operations uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.proc_fops = &uart_proc_fops,
};

void uart_report_port(uart_driver *drv, uart_port *port)
{
	char address[64];
	switch (port->io_type) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->io_base);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->io_base, port->hub6_index);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case 4:
	case 5:
	case 6:
		// A port known only by its mapped pointer has no bus address to print, so the pointer is
		// shown instead.
		if (port->map_base)
			snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->map_base);
		else
			snprintf(address, sizeof(address), "MMIO 0x%llx membase %p", 0ull, port->mem_base);
		break;
	default:
		strcpy(address, "*unknown*");
		break;
	}
	const char *type = port->ops->type ? port->ops->type(port) : nullptr;
	printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
	       port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + (int)port->line, address,
	       (int)port->irq, type ? type : "unknown");
}
} // namespace

extern "C" {

int uart_circ_write(circ_buf *xmit, const unsigned char *data, int count)
{
	int ret = 0;
	// Copies in runs, since one memcpy cannot cross the end of the buffer. With head 10 short of
	// the end, ample room and count 30, the first pass copies 10 and wraps head to 0, the second
	// copies 20, and 30 is returned. Stops early when the ring is full. There is no locking here:
	// uart_write holds the port lock around the call.
	while (count > 0) {
		int c = uart_circ_chars_free(xmit), to_end = UART_XMIT_SIZE - xmit->head;
		if (c > to_end)
			c = to_end;
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(xmit->buf + xmit->head, data, (size_t)c);
		xmit->head = (xmit->head + c) & (UART_XMIT_SIZE - 1);
		data += c;
		count -= c;
		ret += c;
	}
	return ret;
}
EXPORT_SYMBOL(uart_circ_write);

// Wakes writers through the tasklet, not directly, because tty_wakeup can lead back into
// uart_write, which would take a port lock the caller may hold. The flag test skips states whose
// tasklet was never set up.
void uart_write_wakeup(uart_port *port)
{
	uart_state *state = port->state;
	if (state && (state->state_flags & UART_STATE_TASKLET))
		tasklet_schedule(&state->tlet);
}
EXPORT_SYMBOL(uart_write_wakeup);

// Works out how long a full FIFO takes to send. The base figures include a start and a stop bit,
// so CS8 is 10. For 16 bytes at 9600 baud and HZ 1000, that is 160 bits, 160000 / 9600 = 16, plus
// a margin of 20, giving 36. baud is the divisor and must not be 0.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud) __requires(port->lock)
{
	unsigned int bits;
	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	bits = bits * port->fifo_size;
	port->timeout = (HZ * bits) / baud + HZ / 50;
}

unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, ktermios *old, unsigned int min,
				unsigned int max)
{
	unsigned int altbaud = uart_spd_alt_rate(port->flags);
	// The first pass tries the requested rate, the second its replacement: the old rate if one was
	// given, else 9600. Asking for 230400 with a maximum of 115200 and an old rate of 9600 writes
	// 9600 into termios and returns it. Returns 0 when neither pass finds a rate in range.
	for (int try_ = 0; try_ < 2; try_++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		bool hung_up = false;
		if (baud == 38400)
			baud = altbaud;
		// B0 still needs a working divisor, so 9600 stands in for it. hung_up keeps that figure
		// out of termios, where the rate must go on reading as B0.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up)
			tty_termios_encode_baud_rate(termios, 9600, 9600);
	}
	return 0;
}

unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
	return uart_calc_divisor(port->uart_clock, baud, port->flags, port->custom_divisor);
}

void uart_console_write(uart_port *port, const char *s, unsigned int count, void (*putchar)(uart_port *, int))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		// Terminals need the carriage return as well, so "ok\n" goes out as o, k, \r, \n. count
		// refers to source characters, and the output may be longer.
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	// "115200n8r" gives baud 115200, parity 'n', bits 8 and flow 'r'. Parsing stops where the
	// string does: "9600" leaves parity, bits and flow as the caller set them, so those need
	// defaults beforehand, while baud is reset to 0.
	const char *s = options;
	*baud = 0;
	while (*s >= '0' && *s <= '9')
		*baud = *baud * 10 + (*s++ - '0');
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow)
{
	static const struct {
		unsigned int rate, cflag;
	} baud_rates[] = {
		{921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200}, {57600, B57600},
		{38400, B38400},   {19200, B19200},   {9600, B9600},     {4800, B4800},     {2400, B2400},
		{1200, B1200},     {0, B38400},
	};
	ktermios termios, dummy;
	// A running console keeps its lock: only the first set-up initialises it.
	spin_lock_init(&port->lock);
	memset(&termios, 0, sizeof(termios));
	memset(&dummy, 0, sizeof(dummy));
	int i = 0;
	// The table runs downwards and the first rate not above the request wins: 100000 selects
	// 57600. The closing entry with rate 0 ends the search, so a request below 1200, or 0, gets
	// B38400. New rates must keep the order.
	while (baud_rates[i].rate && baud_rates[i].rate > (unsigned)baud)
		i++;
	termios.c_cflag = baud_rates[i].cflag | CREAD | HUPCL | CLOCAL | (bits == 7 ? CS7 : CS8);
	if (parity == 'o' || parity == 'O')
		termios.c_cflag |= PARENB | PARODD;
	else if (parity == 'e' || parity == 'E')
		termios.c_cflag |= PARENB;
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;
	{
		spin_guard_irqsave g(&port->lock);
		port->modem_outputs |= TIOCM_DTR;
	}
	port->ops->set_termios(port, &termios, &dummy);
	// Remembered for uart_open, which gives the first tty user the same settings, and for
	// reprogramming the console on resume.
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}

tty_driver *uart_console_device(console *co, int *index)
{
	uart_driver *p = (uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}

// Counts the change for TIOCMIWAIT, then acts on it only if the line watches carrier. A rising
// carrier wakes opens waiting in uart_block_til_ready, and a lost one hangs up the tty.
void uart_handle_dcd_change(uart_port *uport, unsigned int status)
{
	uart_state *state = uport->state;
	uport->event_counts.dcd++;
	if (test_bit(ASYNCB_CHECK_CD, &state->port.flags)) {
		if (status)
			wake_up_interruptible(&state->port.open_wait);
		else if (tty_struct *tty = uart_tty(state))
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(uart_port *uport, unsigned int status)
{
	tty_struct *tty = uart_tty(uport->state);
	uport->event_counts.cts++;
	if (tty && test_bit(ASYNCB_CTS_FLOW, &uport->state->port.flags)) {
		// Acts only on a change of state. When CTS returns, the flag is cleared before start_tx,
		// and writers are woken because the ring will drain again; when it drops, the flag also
		// keeps uart_write from restarting the transmitter.
		if (tty->hw_stopped) {
			if (status) {
				tty->hw_stopped = 0;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!status) {
			tty->hw_stopped = 1;
			uport->ops->stop_tx(uport);
		}
	}
}

int uart_register_driver(uart_driver *drv)
{
	// A non-null state marks a registered driver. Each failure path below and
	// uart_unregister_driver set it back to null, so registration can be tried again.
	if (drv->state) {
		printk(KERN_ERR "uart_register_driver: %s registered twice\n", drv->driver_name);
		return -EBUSY;
	}
	drv->state = (uart_state *)kzalloc(sizeof(uart_state) * (size_t)drv->nr, GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;
	tty_driver *normal = alloc_tty_driver(drv->nr);
	if (!normal) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;
	normal->owner = drv->owner;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (int i = 0; i < drv->nr; i++) {
		uart_state *state = drv->state + i;
		tty_port_init(&state->port);
		// Both are in milliseconds: half a second and 30 seconds.
		state->port.close_delay = 500;
		state->port.closing_wait = 30000;
		if (!(state->state_flags & UART_STATE_TASKLET)) {
			tasklet_init(&state->tlet, uart_tasklet_action, (unsigned long)state);
			state->state_flags |= UART_STATE_TASKLET;
		}
	}
	// Comes last, because the tty layer can use the driver as soon as this returns, and by then
	// each state must have its port and tasklet ready.
	int retval = tty_register_driver(normal);
	if (retval < 0) {
		put_tty_driver(normal);
		drv->tty_driver = nullptr;
		kfree(drv->state);
		drv->state = nullptr;
	}
	return retval;
}
EXPORT_SYMBOL(uart_register_driver);

// Remove the ports first: uart_remove_one_port reads drv->state, which is freed here. The tty
// driver is unregistered before that, so no new open can reach the states.
void uart_unregister_driver(uart_driver *drv)
{
	tty_driver *p = drv->tty_driver;
	(void)tty_unregister_driver(p);
	put_tty_driver(p);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}
EXPORT_SYMBOL(uart_unregister_driver);

int uart_add_one_port(uart_driver *drv, uart_port *uport)
{
	if (uport->line >= (unsigned)drv->nr) {
		printk(KERN_INFO "%s:%d: uport->line %d >= drv->nr %d\n", "uart_add_one_port", __LINE__,
		       (int)uport->line, drv->nr);
		return -EINVAL;
	}
	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;
	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	// A line holds one port at a time, and a second is refused before anything is changed.
	if (state->uart_port) {
		mutex_unlock(&port->mutex);
		mutex_unlock(&port_mutex);
		printk(KERN_INFO "%s:%d: state->uart_port already set\n", "uart_add_one_port", __LINE__);
		return -EINVAL;
	}
	state->uart_port = uport;
	state->power_state = -1;
	uport->cons = drv->cons;

	// The console's static ring (and what it still holds) moves to the line.
	if (uport->state) {
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		state->xmit = uport->state->xmit;
		state->state_flags |= uport->state->state_flags;
		uport->state = state;
		spin_unlock_irqrestore(&uport->lock, flags);
	}
	uport->state = state;
	// An enabled console may be printing on another CPU with this lock held. Initialising it again
	// would release it under the holder, so only other ports get a fresh lock.
	bool running_console = uport->cons && uport->cons->index == (int)uport->line &&
			       (uport->cons->flags & CON_ENABLED);
	if (!running_console)
		spin_lock_init(&uport->lock);

	if (uport->io_base || uport->map_base || uport->mem_base) {
		int flags = (uport->flags & UARTF_AUTO_IRQ) ? UART_CONFIG_IRQ : 0;
		if (uport->flags & UARTF_BOOT_AUTOCONF) {
			if (!(uport->flags & UARTF_FIXED_TYPE)) {
				// With the type reset to 0, config_port has to find the UART itself. If it finds
				// nothing, the type stays 0 and the line is registered without being powered or
				// reported.
				uport->type = 0;
				flags |= UART_CONFIG_TYPE;
			}
			uport->ops->config_port(uport, flags);
		}
		if (uport->type != 0) {
			uart_report_port(drv, uport);
			uart_change_pm(state, POWER_ON);
			unsigned long lflags;
			spin_lock_irqsave(&uport->lock, lflags);
			// Only DTR is carried over, from what uart_set_options may have recorded for a
			// console; the other outputs start low.
			uport->ops->set_mctrl(uport, uport->modem_outputs & TIOCM_DTR);
			spin_unlock_irqrestore(&uport->lock, lflags);
			// The console may have failed to set up earlier because its port did not exist yet, so
			// it gets another chance now.
			if (uport->cons && !(uport->cons->flags & CON_ENABLED))
				register_console(uport->cons);
			if (!(uport->cons && uport->cons->index == (int)uport->line))
				uart_change_pm(state, POWER_OFF);
		}
	}
	device *tty_dev = tty_register_device(drv->tty_driver, uport->line, uport->dev);
	if (IS_ERR(tty_dev))
		printk(KERN_ERR "Cannot register tty device on line %d\n", (int)uport->line);
	// Done last. Until this flag is cleared, uart_open answers -ENXIO.
	uart_port_update_flags(uport, UARTF_DEAD, 0);
	mutex_unlock(&port->mutex);
	mutex_unlock(&port_mutex);
	return 0;
}
EXPORT_SYMBOL(uart_add_one_port);

int uart_remove_one_port(uart_driver *drv, uart_port *uport)
{
	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;
	if (state->uart_port != uport)
		printk(KERN_ALERT "Removing wrong port: %p != %p\n", (void *)state->uart_port, (void *)uport);
	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	// Set under the line's mutex, so an open either finished before this point and is hung up
	// below, or sees the flag and fails. The mutex is then released, because the hangup enters
	// uart_hangup, which takes it.
	uart_port_update_flags(uport, 0, UARTF_DEAD);
	mutex_unlock(&port->mutex);
	tty_unregister_device(drv->tty_driver, uport->line);
	// A close may drop the line's tty meanwhile: hang up a counted one.
	if (tty_struct *tty = tty_port_tty_get(port)) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	// The region is released only after the hangup has shut the hardware down, while the driver
	// can still reach its registers.
	if (uport->type != 0 && uport->ops->release_port)
		uport->ops->release_port(uport);
	uport->type = 0;
	if (state->state_flags & UART_STATE_TASKLET)
		tasklet_kill(&state->tlet);
	state->uart_port = nullptr;
	mutex_unlock(&port_mutex);
	return 0;
}
EXPORT_SYMBOL(uart_remove_one_port);

// The console's saved settings, or the line's own when it has none.
static void uart_reprogram_console(uart_state *state, uart_port *uport)
{
	ktermios termios{};
	if (uport->cons->cflag)
		termios.c_cflag = (unsigned)uport->cons->cflag;
	else if (tty_struct *tty = uart_tty(state); tty && tty->termios)
		termios = *tty->termios;
	termios.c_ispeed = tty_termios_input_baud_rate(&termios);
	termios.c_ospeed = tty_termios_baud_rate(&termios);
	uport->ops->set_termios(uport, &termios, nullptr);
}

static bool uart_is_console(uart_port *port) { return port->cons && port->cons->index == (int)port->line; }

// A line's tty device never wakes the system here: there is no wake-up
// source behind a UART, so suspend always quiets the line.
int uart_suspend_port(uart_driver *drv, uart_port *uport)
{
	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;
	mutex_guard g(&port->mutex);
	// When consoles are to stay up during suspend, the console's port is left fully running and
	// powered.
	if (!console_suspend_enabled && uart_is_console(uport))
		return 0;
	uport->suspended = 1;
	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		const uart_port_ops *ops = uport->ops;
		// Records that the line was running, so that resume restarts it. With ASYNCB_INITIALIZED
		// cleared, a close in the meantime will not touch hardware that is already down.
		set_bit(ASYNCB_SUSPENDED, &port->flags);
		clear_bit(ASYNCB_INITIALIZED, &port->flags);
		{
			unsigned long flags;
			spin_lock_irqsave(&uport->lock, flags);
			ops->stop_tx(uport);
			// Calls the driver directly instead of uart_clear_mctrl, so modem_outputs keeps the
			// user's DTR and RTS for resume to restore.
			ops->set_mctrl(uport, 0);
			ops->stop_rx(uport);
			spin_unlock_irqrestore(&uport->lock, flags);
		}
		int tries;
		// Allows three sleeps of 10 ms for the last bytes to leave. Shutdown goes ahead whether or
		// not they did.
		for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
			msleep(10);
		if (!tries)
			printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n", uport->dev ? dev_name(uport->dev) : "",
			       uport->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
		ops->shutdown(uport);
	}
	// The console is stopped before the power goes, so that nothing prints to a dead port.
	if (uart_is_console(uport))
		console_stop(uport->cons);
	uart_change_pm(state, POWER_OFF);
	return 0;
}

int uart_resume_port(uart_driver *drv, uart_port *uport)
{
	uart_state *state = drv->state + uport->line;
	tty_port *port = &state->port;
	mutex_guard g(&port->mutex);
	if (!console_suspend_enabled && uart_is_console(uport)) {
		// This console was never stopped, but the hardware may have lost its settings while the
		// system slept.
		uart_reprogram_console(state, uport);
		return 0;
	}
	uport->suspended = 0;
	if (uart_is_console(uport)) {
		// Power first, then settings, then output: characters sent before the rate is set would be
		// garbled.
		uart_change_pm(state, POWER_ON);
		uart_reprogram_console(state, uport);
		console_start(uport->cons);
	}
	if (test_bit(ASYNCB_SUSPENDED, &port->flags)) {
		const uart_port_ops *ops = uport->ops;
		uart_change_pm(state, POWER_ON);
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		ops->set_mctrl(uport, 0);
		spin_unlock_irqrestore(&uport->lock, flags);
		// Start-up and speed come before the saved modem outputs, so the other end sees DTR and
		// RTS only once the line can receive. start_tx then picks up whatever stayed in the ring
		// over the suspend. If start-up fails, ASYNCB_INITIALIZED is still clear, so uart_shutdown
		// only marks the tty and frees the ring.
		if (ops->startup(uport) == 0) {
			uart_change_speed(state, nullptr);
			spin_lock_irqsave(&uport->lock, flags);
			ops->set_mctrl(uport, uport->modem_outputs);
			ops->start_tx(uport);
			spin_unlock_irqrestore(&uport->lock, flags);
			set_bit(ASYNCB_INITIALIZED, &port->flags);
		} else {
			// The hardware may be gone: leave the line shut.
			uart_shutdown(state);
		}
		clear_bit(ASYNCB_SUSPENDED, &port->flags);
	}
	return 0;
}

// A console named by index gets that port when it exists; otherwise the
// first port that does, so that a bare "console=ttyS" finds one.
uart_port *uart_get_console(uart_port *ports, int nr, console *co)
{
	int idx = co->index;
	if (idx < 0 || idx >= nr || (ports[idx].io_base == 0 && ports[idx].mem_base == nullptr)) {
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].io_base != 0 || ports[idx].mem_base != nullptr)
				break;
		co->index = idx;
	}
	return ports + idx;
}

int uart_match_port(uart_port *a, uart_port *b)
{
	// Ports match if they have the same access type and the same address. A hub6 board has several
	// ports behind one I/O base, so the index must agree too.
	if (a->io_type != b->io_type)
		return 0;
	switch (a->io_type) {
	case UPIO_PORT:
		return a->io_base == b->io_base;
	case UPIO_HUB6:
		return a->io_base == b->io_base && a->hub6_index == b->hub6_index;
	case UPIO_MEM:
	case UPIO_MEM32:
	case 4:
	case 5:
	case 6:
		// The bus address decides if either port has one, since the same registers can be mapped
		// at two different pointers. The pointers are compared only when neither has one.
		if (a->map_base || b->map_base)
			return a->map_base == b->map_base;
		return a->mem_base == b->mem_base;
	}
	return 0;
}
EXPORT_SYMBOL(uart_match_port);

} // extern "C"
