// The port helpers a hardware line's driver shares: waiting in open for
// carrier (or not waiting), the two halves of a close and a hangup, seen
// through a port whose operations only count their calls.
#include "ktest_log.h"
#include "ktest_threads.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/tty.h"
#include "vorix/workqueue.h"

namespace {
int kp_open(tty_struct *, file *) { return 0; }
int kp_write(tty_struct *, const unsigned char *, int count) { return count; }
int kp_write_room(tty_struct *) { return 4096; }
const tty_operations kp_tty_ops = {.open = kp_open, .write = kp_write, .write_room = kp_write_room};

struct kp_line {
	tty_port port;
	int carrier;
	int dtr_on;
	int dtr_calls;
	int shutdowns;
	int drops;
};

kp_line *kp_of(tty_port *port) { return container_of(port, kp_line, port); }
int kp_carrier(tty_port *port) { return kp_of(port)->carrier; }
void kp_dtr_rts(tty_port *port, int on)
{
	kp_of(port)->dtr_calls++;
	kp_of(port)->dtr_on = on;
}
void kp_shutdown(tty_port *port) { kp_of(port)->shutdowns++; }
void kp_drop(tty_port *port) { kp_of(port)->drops++; }
const tty_port_operations kp_port_ops = {
	.carrier_raised = kp_carrier, .dtr_rts = kp_dtr_rts, .shutdown = kp_shutdown, .drop = kp_drop};

struct kp_fixture {
	tty_driver *drv = nullptr;
	tty_struct *tty = nullptr;
	kp_line line{};
	file filp{};

	bool up()
	{
		drv = alloc_tty_driver(1);
		if (!drv)
			return false;
		drv->driver_name = "ktport";
		drv->name = "ktport";
		drv->type = TTY_DRIVER_TYPE_SERIAL;
		drv->subtype = SERIAL_TYPE_NORMAL;
		drv->flags = TTY_DRIVER_DYNAMIC_DEV;
		drv->init_termios = tty_std_termios;
		tty_set_operations(drv, &kp_tty_ops);
		if (tty_register_driver(drv)) {
			put_tty_driver(drv);
			drv = nullptr;
			return false;
		}
		mutex_lock(&tty_mutex);
		tty = tty_init_dev(drv, 0, 0);
		mutex_unlock(&tty_mutex);
		if (IS_ERR(tty)) {
			tty = nullptr;
			return false;
		}
		tty_port_init(&line.port);
		line.port.ops = &kp_port_ops;
		return true;
	}

	void speed(unsigned int baud) { tty->termios->c_cflag = (tty->termios->c_cflag & ~CBAUD) | baud; }

	void set_count(int n) __no_lock_analysis { line.port.count = n; }
	int count() __no_lock_analysis { return line.port.count; }
	int blocked() __no_lock_analysis { return line.port.blocked_open; }

	~kp_fixture()
	{
		if (tty) {
			tty_port_tty_set(&line.port, nullptr);
			tty_ldisc_release(tty, nullptr);
			release_tty(tty, tty->index);
			flush_scheduled_work();
		}
		if (drv) {
			(void)tty_unregister_driver(drv);
			put_tty_driver(drv);
		}
	}
};

bool port_flag(kp_fixture &f, int bit) { return test_bit(bit, &f.line.port.flags); }
} // namespace

// What an open waits for, from a port with the hardware set up and one
// open counted: nothing when it does not block (raising DTR/RTS unless the
// speed is B0) or when the line is local; a signal ends a wait for carrier
// with the count put back; a line shut down (or hung up) ends it with
// EAGAIN only when the port asks to be told.
KTEST_THREADED(tty_port_open_waits_for_carrier_or_not)
{
	static const struct {
		const char *what;
		bool nonblock;
		unsigned int baud;
		bool clocal;
		bool initialized;
		bool hup_notify;
		bool killed;
		int ret;
		int dtr_calls;
		bool active;
	} rows[] = {
		{"non-blocking", true, B9600, false, true, false, false, 0, 1, true},
		{"non-blocking at B0", true, B0, false, true, false, false, 0, 0, true},
		{"local line", false, B9600, true, true, false, false, 0, 1, true},
		{"signal while waiting", false, B9600, false, true, false, true, -ERESTARTSYS, 1, false},
		{"hardware down", false, B9600, false, false, false, false, -ERESTARTSYS, 1, false},
		{"hardware down, told", false, B9600, false, false, true, false, -EAGAIN, 1, false},
	};
	for (const auto &row : rows) {
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		f.filp.f_flags = row.nonblock ? O_NONBLOCK : 0;
		f.speed(row.baud);
		if (row.clocal)
			f.tty->termios->c_cflag |= CLOCAL;
		else
			f.tty->termios->c_cflag &= ~CLOCAL;
		if (row.initialized)
			set_bit(ASYNCB_INITIALIZED, &f.line.port.flags);
		if (row.hup_notify)
			f.line.port.flags |= ASYNC_HUP_NOTIFY;
		f.set_count(1);
		if (row.killed)
			ktest_set_pending_kill(true);
		int ret = tty_port_block_til_ready(&f.line.port, f.tty, &f.filp);
		if (row.killed)
			ktest_set_pending_kill(false);
		KEXPECT(ret == row.ret);
		KEXPECT(f.line.dtr_calls == row.dtr_calls);
		KEXPECT(port_flag(f, ASYNCB_NORMAL_ACTIVE) == row.active);
		KEXPECT(f.count() == 1);
		KEXPECT(f.blocked() == 0);
		if (ret != row.ret)
			printk("tty_port open row \"%s\": %d\n", row.what, ret);
	}
}

namespace {
struct kp_opener {
	kp_fixture *f;
	int ret;
};

void kp_open_job(void *arg)
{
	auto *o = static_cast<kp_opener *>(arg);
	o->ret = tty_port_block_til_ready(&o->f->line.port, o->f->tty, &o->f->filp);
}
} // namespace

// A blocking open sleeps, counted as blocked and not as open, until carrier
// comes; one that finds the port closing sleeps until the close has ended
// and is then turned away.
KTEST_THREADED(tty_port_open_sleeps_until_carrier_or_close_end)
{
	{
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		f.speed(B9600);
		f.tty->termios->c_cflag &= ~CLOCAL;
		set_bit(ASYNCB_INITIALIZED, &f.line.port.flags);
		f.set_count(1);
		kp_opener o = {&f, 1};
		ktest_thread *t = ktest_thread_start(kp_open_job, &o);
		KEXPECT(t);
		if (!t)
			return;
		KEXPECT(ktest_wait_asleep(t));
		KEXPECT(f.blocked() == 1);
		KEXPECT(f.count() == 0);
		KEXPECT(o.ret == 1);
		f.line.carrier = 1;
		wake_up_interruptible(&f.line.port.open_wait);
		KEXPECT(ktest_thread_join(t));
		KEXPECT(o.ret == 0);
		KEXPECT(f.count() == 1);
		KEXPECT(f.blocked() == 0);
		KEXPECT(port_flag(f, ASYNCB_NORMAL_ACTIVE));
	}
	{
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		f.line.port.flags |= ASYNC_HUP_NOTIFY;
		set_bit(ASYNCB_CLOSING, &f.line.port.flags);
		kp_opener o = {&f, 1};
		ktest_thread *t = ktest_thread_start(kp_open_job, &o);
		KEXPECT(t);
		if (!t)
			return;
		KEXPECT(ktest_wait_asleep(t));
		KEXPECT(o.ret == 1);
		f.line.port.close_delay = 0;
		tty_port_close_end(&f.line.port, f.tty);
		KEXPECT(ktest_thread_join(t));
		KEXPECT(o.ret == -EAGAIN);
		KEXPECT(!port_flag(f, ASYNCB_CLOSING));
	}
}

// A close of one of several opens only tells the driver (drop); the last
// one repairs a count out of step with the tty's, marks the port closing,
// and the whole close shuts the hardware down once, lowers DTR/RTS with
// HUPCL and lets the tty go. A hangup zeroes the count and shuts down only
// hardware that is up.
KTEST_THREADED(tty_port_close_and_hangup)
{
	{
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		f.tty->count = 2;
		f.set_count(2);
		KEXPECT(tty_port_close_start(&f.line.port, f.tty, &f.filp) == 0);
		KEXPECT(f.line.drops == 1);
		KEXPECT(f.count() == 1);
		KEXPECT(!port_flag(f, ASYNCB_CLOSING));
		f.tty->count = 1;
	}
	static const int stray_counts[] = {3, 0};
	for (int stray : stray_counts) {
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		f.tty->count = stray ? 1 : 2;
		f.set_count(stray);
		f.line.port.closing_wait = 65535;
		unsigned from = log_end;
		KEXPECT(tty_port_close_start(&f.line.port, f.tty, &f.filp) == 1);
		KEXPECT(logged_since(from, stray ? "tty_port_close_start: tty->count = 1 port count = 3."
						 : "tty_port_close_start: count = -1"));
		KEXPECT(f.count() == 0);
		KEXPECT(port_flag(f, ASYNCB_CLOSING));
		KEXPECT(f.line.drops == 0);
		f.line.port.close_delay = 0;
		tty_port_close_end(&f.line.port, f.tty);
		KEXPECT(!port_flag(f, ASYNCB_CLOSING));
		f.tty->count = 1;
	}
	{
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		f.tty->termios->c_cflag |= HUPCL;
		f.line.dtr_on = 1;
		tty_port_tty_set(&f.line.port, f.tty);
		set_bit(ASYNCB_INITIALIZED, &f.line.port.flags);
		set_bit(ASYNCB_NORMAL_ACTIVE, &f.line.port.flags);
		f.set_count(1);
		f.line.port.closing_wait = 65535;
		tty_port_close(&f.line.port, f.tty, &f.filp);
		KEXPECT(f.line.shutdowns == 1);
		KEXPECT(f.line.dtr_on == 0);
		KEXPECT(!port_flag(f, ASYNCB_INITIALIZED));
		KEXPECT(!port_flag(f, ASYNCB_NORMAL_ACTIVE));
		tty_struct *held = tty_port_tty_get(&f.line.port);
		KEXPECT(!held);
		tty_kref_put(held);
	}
	{
		kp_fixture f;
		KEXPECT(f.up());
		if (!f.tty)
			return;
		tty_port_tty_set(&f.line.port, f.tty);
		set_bit(ASYNCB_INITIALIZED, &f.line.port.flags);
		set_bit(ASYNCB_NORMAL_ACTIVE, &f.line.port.flags);
		f.set_count(3);
		tty_port_hangup(&f.line.port);
		tty_port_hangup(&f.line.port);
		KEXPECT(f.count() == 0);
		KEXPECT(f.line.shutdowns == 1);
		KEXPECT(!port_flag(f, ASYNCB_NORMAL_ACTIVE));
		tty_struct *held = tty_port_tty_get(&f.line.port);
		KEXPECT(!held);
		tty_kref_put(held);
	}
}

// The pause after draining follows the line's speed: 10 x 10000 / 9600
// jiffies is below the floor of 100; at 1200 bps or less it is 2000.
KTEST_THREADED(tty_port_close_drain_delay)
{
	kp_fixture f;
	KEXPECT(f.up());
	if (!f.tty)
		return;
	f.tty->count = 1;
	f.set_count(1);
	f.speed(B9600);
	f.line.port.drain_delay = 10;
	unsigned long start = jiffies;
	KEXPECT(tty_port_close_start(&f.line.port, f.tty, &f.filp) == 1);
	unsigned long slept = jiffies - start;
	KEXPECT(slept >= 100);
	KEXPECT(slept < 2000);
	f.line.port.close_delay = 0;
	tty_port_close_end(&f.line.port, f.tty);
}
