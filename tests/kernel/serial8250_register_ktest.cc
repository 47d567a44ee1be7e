// The 8250 port table for ports found after start-up: a description of a
// port already in the table finds its line, one without a clock is
// refused, an unused line is taken and given back, and a removed port
// hangs up the tty open on it. Received line errors reach the tty as its
// input flags ask.
#include "vorix/console.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/ioport.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/n_tty_core.h"
#include "vorix/percpu.h"
#include "vorix/platform_device.h"
#include "vorix/serial_8250.h"
#include "vorix/serial_core.h"
#include "vorix/string.h"
#include "vorix/sysrq.h"
#include "vorix/timer.h"
#include "vorix/tty.h"
#include "vorix/workqueue.h"
#include "ktest_threads.h"
#include "drivers/char/tty_internal.h"

namespace {
uart_port describe(unsigned long io_base, unsigned int clock)
{
	uart_port p;
	memset(&p, 0, sizeof(p));
	p.io_base = io_base;
	p.io_type = UPIO_PORT;
	p.uart_clock = clock;
	p.irq = 3;
	return p;
}

// The line's tty as a program's open makes it, or null with the line given back.
tty_struct *open_line(ktest_state *__t, tty_driver *drv, int line, file *filp)
{
	mutex_lock(&tty_mutex);
	tty_struct *tty = tty_init_dev(drv, line, 0);
	mutex_unlock(&tty_mutex);
	KEXPECT(!IS_ERR(tty));
	if (IS_ERR(tty)) {
		serial8250_unregister_port(line);
		return nullptr;
	}
	filp->f_flags = O_RDWR | O_NONBLOCK;
	KEXPECT(drv->ops->open(tty, filp) == 0);
	return tty;
}

// The console's tty driver, or null (the case failed) when ttyS0 has none.
tty_driver *console_driver(ktest_state *__t)
{
	uart_port *con = uart_get_direct_port("ttyS", 0, 0);
	KEXPECT(con && con->cons);
	if (con)
		(void)uart_put_direct_port(con, 0);
	if (!con || !con->cons)
		return nullptr;
	int index;
	return uart_console_device(con->cons, &index);
}

// A memory-mapped 16550A whose registers the test plays: its line, or the
// registration's error.
int register_played_port(unsigned int (*in)(uart_port *, int), void (*out)(uart_port *, int, int))
{
	static unsigned char mem[8];
	uart_port desc;
	memset(&desc, 0, sizeof(desc));
	desc.io_type = UPIO_MEM;
	desc.mem_base = mem;
	desc.uart_clock = 1843200;
	desc.flags = UARTF_FIXED_TYPE;
	desc.type = 4;	// 16550A
	desc.read_reg = in;
	desc.write_reg = out;
	return serial8250_register_port(&desc);
}

// Closes a line open_line() opened and gives its port and tty back.
void close_line(tty_driver *drv, tty_struct *tty, file *filp, int line)
{
	drv->ops->close(tty, filp);
	serial8250_unregister_port(line);
	tty_ldisc_release(tty, nullptr);
	release_tty(tty, line);
	flush_scheduled_work();
}
}  // namespace

KTEST_THREADED(serial8250_register_port_table)
{
	uart_port com1 = describe(0x3f8, 1843200);
	KEXPECT(serial8250_find_port(&com1) == 0);
	uart_port nowhere = describe(0x1230, 1843200);
	KEXPECT(serial8250_find_port(&nowhere) == -ENODEV);
	uart_port no_clock = describe(0x1230, 0);
	KEXPECT(serial8250_register_port(&no_clock) == -EINVAL);

	// Line 1 found no UART at start-up on this machine: a new port takes it.
	int line = serial8250_register_port(&nowhere);
	KEXPECT(line == 1);
	KEXPECT(serial8250_find_port(&nowhere) == line);
	if (line > 0)
		serial8250_unregister_port(line);

	// A board's "serial8250" device: an entry that cannot be registered is
	// reported and skipped, the next one takes the free line under the
	// device, and removing the device gives the line back.
	plat_serial8250_port plat[3];
	memset(plat, 0, sizeof(plat));
	plat[0].io_base = 0x1230;
	plat[0].irq = 3;
	plat[0].flags = UARTF_BOOT_AUTOCONF;
	plat[1] = plat[0];
	plat[1].uart_clock = 1843200;
	platform_device *board = platform_device_alloc("serial8250", 0);
	KEXPECT(board != nullptr);
	if (!board)
		return;
	KEXPECT(platform_device_add_data(board, plat, sizeof(plat)) == 0);
	KEXPECT(platform_device_add(board) == 0);
	uart_port def;
	memset(&def, 0, sizeof(def));
	KEXPECT(serial8250_find_port(&nowhere) == 1);
	KEXPECT(serial8250_get_port_def(&def, 1) == 0 && def.dev == &board->dev);
	platform_device_unregister(board);
	KEXPECT(serial8250_get_port_def(&def, 1) == 0 && def.dev && def.dev != &board->dev);
}

// Removing a port hangs up the tty open on its line, and the line lets the
// tty go.
KTEST_THREADED(serial8250_removed_port_hangs_up_its_tty)
{
	tty_driver *drv = console_driver(__t);
	if (!drv)
		return;
	// Not 0x1230: the line keeps the address once given back, and the
	// table's case expects that one unknown.
	uart_port nowhere = describe(0x1240, 1843200);
	int line = serial8250_register_port(&nowhere);
	KEXPECT(line > 0);
	if (line <= 0)
		return;
	file filp{};
	tty_struct *tty = open_line(__t, drv, line, &filp);
	if (!tty)
		return;
	uart_state *state = (uart_state *)tty->driver_data;
	tty_struct *held = tty_port_tty_get(&state->port);
	KEXPECT(held == tty);
	tty_kref_put(held);
	serial8250_unregister_port(line);
	KEXPECT(test_bit(TTY_HUPPED, &tty->flags));
	held = tty_port_tty_get(&state->port);
	KEXPECT(held == nullptr);
	tty_kref_put(held);
	tty_ldisc_release(tty, nullptr);
	release_tty(tty, line);
	flush_scheduled_work();
}

// A line's definition as other drivers read it, the console choice over a
// port array, and the console line suspended and resumed: it is stopped
// while asleep and prints again, reprogrammed from its saved settings,
// once back.
KTEST_THREADED(serial8250_port_def_and_power)
{
	uart_port def;
	memset(&def, 0, sizeof(def));
	KEXPECT(serial8250_get_port_def(&def, 0) == 0);
	KEXPECT(def.io_base == 0x3f8 && def.irq == 4 && def.uart_clock == 1843200 && def.io_type == UPIO_PORT);
	KEXPECT(serial8250_get_port_def(&def, 99) == -ENODEV);
	uart_port late = describe(0x3f8, 1843200);
	late.line = 2;
	KEXPECT(early_serial_setup(&late) == -ENODEV);

	uart_port ports[3];
	memset(ports, 0, sizeof(ports));
	ports[1].io_base = 0x2f8;
	ports[2].io_base = 0x3e8;
	const struct {
		int index, want;
	} cases[] = {{2, 2}, {0, 1}, {-1, 1}, {3, 1}};
	for (const auto &c : cases) {
		console co{};
		co.index = c.index;
		KEXPECT(uart_get_console(ports, 3, &co) == &ports[c.want] && co.index == c.want);
	}
	memset(ports, 0, sizeof(ports));
	console none{};
	none.index = 1;
	KEXPECT(uart_get_console(ports, 3, &none) == &ports[3] && none.index == 3);

	// Borrowed only to find the port record: given back at once, so that
	// the first program can still open the line.
	uart_port *con = uart_get_direct_port("ttyS", 0, 0);
	KEXPECT(con && con->cons && con->cons->index == 0);
	if (con)
		(void)uart_put_direct_port(con, 0);
	if (!con || !con->cons)
		return;
	serial8250_suspend_port(0);
	bool asleep = con->suspended && !(con->cons->flags & CON_ENABLED);
	serial8250_resume_port(0);
	KEXPECT(asleep);
	KEXPECT(!con->suspended && (con->cons->flags & CON_ENABLED));
	printk(KERN_INFO "serial8250: console back after resume\n");
}

namespace {
// A live module's polled driver listing the ports; false when the module's
// counts cannot be had.
bool register_polled(module *mod, uart_driver *drv, const char *name, uart_port **ports, int count)
{
	mod->refptr = alloc_percpu(unsigned long);
	if (!mod->refptr)
		return false;
	mod->state = MODULE_STATE_LIVE;
	drv->owner = mod;
	drv->dev_name = name;
	drv->polled_ports = ports;
	drv->polled_count = count;
	uart_register_polled(drv);
	return true;
}
} // namespace

// A module's ports lent for direct use: each loan pins the module, a busy
// or missing port is refused, a module on its way out lends nothing, and a
// port no driver lists cannot be given back.
KTEST_THREADED(serial_direct_port_loans)
{
	static module mod;
	static uart_port port, stray;
	static uart_port *ports[2] = {&port, nullptr};
	static uart_driver drv;
	spin_lock_init(&port.lock);
	if (!register_polled(&mod, &drv, "ttyKT", ports, 2))
		KTEST_SKIP("no memory for the module's counts");

	KEXPECT(uart_get_direct_port("ttyKT", 1, 0) == nullptr);
	KEXPECT(uart_get_direct_port("ttyKT", 2, 0) == nullptr);
	KEXPECT(uart_get_direct_port("ttyKX", 0, 0) == nullptr);
	KEXPECT(module_refcount(&mod) == 0);
	KEXPECT(uart_get_direct_port("ttyKT", 0, 0) == &port);
	KEXPECT(module_refcount(&mod) == 1 && (port.flags & UARTF_DIRECT));
	KEXPECT(uart_get_direct_port("ttyKT", 0, 0) == nullptr);
	KEXPECT(module_refcount(&mod) == 1);
	KEXPECT(uart_put_direct_port(&port, 0) == 0);
	KEXPECT(module_refcount(&mod) == 0 && !(port.flags & UARTF_DIRECT));
	KEXPECT(uart_put_direct_port(&stray, 0) == -EINVAL);
	port.flags |= UARTF_TTY_OPEN;
	KEXPECT(uart_get_direct_port("ttyKT", 0, 0) == nullptr);
	port.flags &= ~UARTF_TTY_OPEN;
	mod.state = MODULE_STATE_GOING;
	KEXPECT(uart_get_direct_port("ttyKT", 0, 0) == nullptr);
	KEXPECT(module_refcount(&mod) == 0 && !(port.flags & UARTF_DIRECT));
	uart_unregister_polled(&drv);
}

namespace {
struct loan_race {
	atomic_t started, stop;
	int loans;
};

void lend_until_stopped(void *arg)
{
	loan_race *r = (loan_race *)arg;
	atomic_set(&r->started, 1);
	while (!atomic_read(&r->stop)) {
		uart_port *p = uart_get_direct_port("ttyKF", 0, 0);
		if (!p)
			break;
		(void)uart_put_direct_port(p, 0);
		if (!(++r->loans & 255))
			cond_resched();
	}
}
} // namespace

// The mutex side's flag changes (TIOCSSERIAL, adding and removing a port)
// against direct loans on another processor: a change must not write back
// a loan's stale bit, which would leave the port lent to nobody.
KTEST_THREADED(serial_flag_changes_keep_direct_loans)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	static module mod;
	static uart_port port;
	static uart_port *ports[1] = {&port};
	static uart_driver drv;
	static loan_race race;
	spin_lock_init(&port.lock);
	if (!register_polled(&mod, &drv, "ttyKF", ports, 1))
		KTEST_SKIP("no memory for the module's counts");

	ktest_thread *t = ktest_thread_start(lend_until_stopped, &race);
	KEXPECT(t);
	if (t) {
		while (!atomic_read(&race.started))
			ktest_yield();
		for (int i = 0; i < 200000; i++)
			uart_port_update_flags(&port, UARTF_LOW_LATENCY, (i & 1) ? 0 : UARTF_LOW_LATENCY);
		atomic_set(&race.stop, 1);
		KEXPECT(ktest_thread_join(t));
	}
	printk(KERN_INFO "serial: %d direct loans during the flag changes\n", race.loans);
	KEXPECT(race.loans > 1000);
	KEXPECT(!(port.flags & UARTF_DIRECT) && !(port.flags & UARTF_LOW_LATENCY));
	KEXPECT(module_refcount(&mod) == 0);
	uart_unregister_polled(&drv);
}

namespace {
// A UART in memory: received characters wait behind RX with the line
// status errors they came with; everything else reads back as written.
struct fake_uart {
	unsigned char regs[8];
	int pending;
	unsigned char errors;
} fake;

unsigned int fake_in(uart_port *, int offset)
{
	switch (offset) {
	case 0:	// RX
		if (fake.pending > 0)
			fake.pending--;
		return 'x';
	case 2:	// IIR: nothing pending, so the poll timer leaves the port alone
		return 0x01;
	case 5:	// LSR: THRE and TEMT, data ready while characters wait
		return 0x60u | (fake.pending > 0 ? 0x01u | fake.errors : 0u);
	case 6:	// MSR
		return 0;
	default:
		return fake.regs[offset & 7];
	}
}

void fake_out(uart_port *, int offset, int value) { fake.regs[offset & 7] = (unsigned char)value; }

// Appends what the flip buffers hold past the first skip entries.
int flip_entries(tty_struct *tty, int skip, unsigned char *chars, unsigned char *flags, int max)
{
	int n = 0, seen = 0;
	spin_guard_irqsave g(&tty->buf.lock);
	for (tty_buffer *b = tty->buf.head; b; b = b->next)
		for (int i = 0; i < b->used; i++, seen++)
			if (seen >= skip && n < max) {
				chars[n] = b->char_buf_ptr[i];
				flags[n++] = b->flag_buf_ptr[i];
			}
	return n;
}

// The played port registered and its line opened, for close_line(); null
// when the test was skipped or failed.
tty_struct *open_played_line(ktest_state *__t, tty_driver **drv, int *line, file *filp)
{
	*drv = console_driver(__t);
	if (!*drv)
		return nullptr;
	memset(&fake, 0, sizeof(fake));
	*line = register_played_port(fake_in, fake_out);
	if (*line == -ENOSPC) {
		__t->skipped = "no free line";
		return nullptr;
	}
	KEXPECT(*line > 0);
	if (*line <= 0)
		return nullptr;
	return open_line(__t, *drv, *line, filp);
}

} // namespace

// Received characters with line status errors, as the tty sees them: the
// error flag or nothing, as the input flags ask, and a NUL marking an
// overrun after its character, even when that character is ignored.
KTEST_THREADED(serial8250_receive_errors_reach_the_tty)
{
	tty_driver *drv;
	int line;
	file filp{};
	tty_struct *tty = open_played_line(__t, &drv, &line, &filp);
	if (!tty)
		return;
	uart_port *port = ((uart_state *)tty->driver_data)->uart_port;

	constexpr unsigned char OE = 0x02, PE = 0x04;
	static const struct {
		unsigned iflag;
		unsigned char errors;
		int n;
		unsigned char chars[2], flags[2];
	} rows[] = {
		{0, OE, 2, {'x', 0}, {TTY_NORMAL, TTY_OVERRUN}},
		{INPCK, PE | OE, 2, {'x', 0}, {TTY_PARITY, TTY_OVERRUN}},
		{INPCK | IGNPAR, PE | OE, 1, {0}, {TTY_OVERRUN}},
		{INPCK | IGNPAR, PE, 0, {}, {}},
		{INPCK | IGNPAR | IGNBRK, PE | OE, 0, {}, {}},
	};
	int total = 0;
	for (const auto &r : rows) {
		tty->termios->c_iflag = r.iflag;
		port->ops->set_termios(port, tty->termios, nullptr);
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		fake.errors = r.errors;
		fake.pending = 1;
		port->ops->poll(port, 1);
		spin_unlock_irqrestore(&port->lock, flags);
		unsigned char chars[4], got_flags[4];
		int n = flip_entries(tty, total, chars, got_flags, 4);
		total += n;
		bool same = n == r.n;
		for (int i = 0; same && i < n; i++)
			same = chars[i] == r.chars[i] && got_flags[i] == r.flags[i];
		if (!same)
			printk(KERN_INFO "ktest: iflag %#x errors %#x: %d entries, first %#x/%d\n", r.iflag, r.errors,
			       n, n ? chars[0] : 0, n ? got_flags[0] : 0);
		KEXPECT(same);
	}
	close_line(drv, tty, &filp, line);
}

namespace {
uart_port *sysrq_port;
bool sysrq_window_seen;
int sysrq_key_seen;

// The key's handler runs inside receive with the port lock held: what it
// prints reaches the console through a write that must know the window is
// still open, or it would wait on that lock.
void note_sysrq(int key, tty_struct *) __no_lock_analysis
{
	sysrq_key_seen = key;
	sysrq_window_seen = sysrq_port->sysrq_deadline != 0;
}
const sysrq_key_op note_sysrq_op = {note_sysrq, "", "ktest-note", 0};
} // namespace

// A break on the console's line opens the sysrq window and is dropped; the
// next character goes to the sysrq key, not to the tty, while the window
// is still open, and closes it.
KTEST_THREADED(serial8250_console_break_hands_next_key_to_sysrq)
{
	tty_driver *drv;
	int line;
	file filp{};
	tty_struct *tty = open_played_line(__t, &drv, &line, &filp);
	if (!tty)
		return;
	uart_port *port = ((uart_state *)tty->driver_data)->uart_port;
	KEXPECT(port->cons);
	if (!port->cons || register_sysrq_key('x', &note_sysrq_op) != 0) {
		__t->skipped = "no console or the key is taken";
		close_line(drv, tty, &filp, line);
		return;
	}
	int enabled = __sysrq_enabled;
	__sysrq_enabled = 1;
	// The played line stands in for the console's.
	console *real = port->cons;
	console fake_con = *real;
	fake_con.index = line;
	sysrq_port = port;
	sysrq_key_seen = 0;
	sysrq_window_seen = false;
	unsigned char chars[4], got_flags[4];
	int before = flip_entries(tty, 0, chars, got_flags, 4);

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->cons = &fake_con;
	fake.errors = 0x10;	// break
	fake.pending = 1;
	port->ops->poll(port, 1);
	bool opened = port->sysrq_deadline != 0;
	fake.errors = 0;
	fake.pending = 1;
	port->ops->poll(port, 1);
	bool closed = port->sysrq_deadline == 0;
	port->cons = real;
	spin_unlock_irqrestore(&port->lock, flags);

	__sysrq_enabled = enabled;
	KEXPECT(unregister_sysrq_key('x', &note_sysrq_op) == 0);
	KEXPECT(opened);
	KEXPECT(sysrq_key_seen == 'x');
	KEXPECT(sysrq_window_seen);
	KEXPECT(closed);
	KEXPECT(flip_entries(tty, 0, chars, got_flags, 4) == before);
	close_line(drv, tty, &filp, line);
}

namespace {
struct second_open {
	tty_driver *drv;
	tty_struct *tty;
	file filp;
	int ret;
};

// A blocking open, on a line without carrier, that a signal ends.
void open_until_signalled(void *arg)
{
	second_open *o = (second_open *)arg;
	o->ret = o->drv->ops->open(o->tty, &o->filp);
	clear_tsk_thread_flag(current, THR_SIGPENDING);
}

// Whether the line's port can be had for direct use now (given back at once).
bool lendable(int line)
{
	uart_port *p = uart_get_direct_port("ttyS", line, 0);
	if (p)
		(void)uart_put_direct_port(p, 0);
	return p != nullptr;
}
} // namespace

// The tty holds the line against direct use while any open of it is left:
// an open that fails beside a live one leaves the line held, and once none
// is left (a hangup, or a failed open that was the only one) the port can
// be lent; a lent port refuses opens until it is given back.
KTEST_THREADED(serial_tty_open_lasts_while_opens_do)
{
	tty_driver *drv;
	int line;
	file filp{};
	tty_struct *tty = open_played_line(__t, &drv, &line, &filp);
	if (!tty)
		return;
	uart_state *state = (uart_state *)tty->driver_data;
	KEXPECT(!lendable(line));

	// The played chip never shows carrier: without CLOCAL a blocking open
	// waits, and a signal ends the wait while the first open lives on.
	static second_open second;
	second = {};
	second.drv = drv;
	second.tty = tty;
	second.filp.f_flags = O_RDWR;
	tty->termios->c_cflag &= ~CLOCAL;
	tty->count++;
	ktest_thread *t = ktest_thread_start(open_until_signalled, &second);
	KEXPECT(t != nullptr);
	if (t) {
		bool waiting = ktest_wait_asleep(t);
		KEXPECT(waiting);
		if (waiting) {
			set_tsk_thread_flag(ktest_thread_task(t), THR_SIGPENDING);
			wake_up_process(ktest_thread_task(t));
		}
		KEXPECT(ktest_thread_join(t));
	}
	KEXPECT(second.ret == -ERESTARTSYS);
	// The tty layer closes a failed open.
	drv->ops->close(tty, &second.filp);
	tty->count--;
	tty->termios->c_cflag |= CLOCAL;
	KEXPECT(!lendable(line));

	// A hangup leaves no open behind; the hung-up file's close is a no-op.
	drv->ops->hangup(tty);
	filp.f_op = &hung_up_tty_fops;
	KEXPECT(lendable(line));

	// An open whose file was hung up meanwhile was the only one.
	file hung{};
	hung.f_flags = O_RDWR | O_NONBLOCK;
	hung.f_op = &hung_up_tty_fops;
	KEXPECT(drv->ops->open(tty, &hung) == -EAGAIN);
	KEXPECT(lendable(line));

	// Lent for direct use, the port refuses the tty until it is back.
	uart_port *lent = uart_get_direct_port("ttyS", line, 0);
	KEXPECT(lent == state->uart_port);
	file again{};
	again.f_flags = O_RDWR | O_NONBLOCK;
	KEXPECT(drv->ops->open(tty, &again) == -EAGAIN);
	if (lent)
		(void)uart_put_direct_port(lent, 0);
	KEXPECT(drv->ops->open(tty, &again) == 0);
	KEXPECT(!lendable(line));
	close_line(drv, tty, &again, line);
}

// A tty the serial core never opened (no line state behind it): writing
// refuses with -EL3HLT and a flush does nothing, each with the kernel's
// warning. Named only: the warning taints the kernel.
KTEST_CASE_(serial_tty_without_line_state_warns, KTEST_NEEDS_NAMED)
{
	tty_driver *drv = console_driver(__t);
	if (!drv)
		return;
	static tty_struct bare;
	memset(&bare, 0, sizeof(bare));
	strcpy(bare.name, "ttyS?");
	KEXPECT(drv->ops->write(&bare, (const unsigned char *)"x", 1) == -EL3HLT);
	drv->ops->flush_buffer(&bare);
}

namespace {
// A UART whose interrupt identification can be stale: the poll timer reads
// IIR before it takes the port lock, and in between another processor may
// have served the port. Bytes wait behind RX ('q' each); the next IIR read
// can report a character time-out already served, a byte can come in just
// after the next LSR read, and a chip can report a time-out with an empty
// FIFO until RX is read.
struct scripted_uart {
	unsigned char regs[8];
	volatile int fifo;
	volatile bool stale_timeout, arrive_after_lsr, stuck_timeout;
} script;

unsigned int script_in(uart_port *, int offset)
{
	switch (offset) {
	case 0:	// RX
		script.stuck_timeout = false;
		if (script.fifo > 0) {
			script.fifo = script.fifo - 1;
			return 'q';
		}
		return 0;
	case 2:	// IIR
		if (script.stale_timeout) {
			script.stale_timeout = false;
			return 0xcc;
		}
		return script.stuck_timeout ? 0xcc : script.fifo > 0 ? 0xc4 : 0xc1;
	case 5: {	// LSR
		unsigned int lsr = 0x60u | (script.fifo > 0 ? 0x01u : 0u);
		if (script.arrive_after_lsr) {
			script.arrive_after_lsr = false;
			script.fifo = script.fifo + 1;
		}
		return lsr;
	}
	case 6:	// MSR
		return 0;
	default:
		return script.regs[offset & 7];
	}
}

void script_out(uart_port *, int offset, int value) { script.regs[offset & 7] = (unsigned char)value; }
} // namespace

// The character time-out cleared only while the chip still reports one:
// a time-out read before the lock and served since must not make the port
// read RX blind and swallow a byte that has just come in, while a time-out
// stuck with an empty FIFO is still cleared by one read of RX.
KTEST_THREADED(serial8250_stale_timeout_keeps_the_next_byte)
{
	tty_driver *drv = console_driver(__t);
	if (!drv)
		return;
	memset(&script, 0, sizeof(script));
	int line = register_played_port(script_in, script_out);
	if (line == -ENOSPC)
		KTEST_SKIP("no free line");
	KEXPECT(line > 0);
	if (line <= 0)
		return;
	file filp{};
	tty_struct *tty = open_line(__t, drv, line, &filp);
	if (!tty)
		return;
	uart_port *port = ((uart_state *)tty->driver_data)->uart_port;

	static const struct {
		bool stale, arrive, stuck;
		unsigned received;
	} rows[] = {
		{true, true, false, 1},		// served time-out, then a new byte: the byte is received
		{false, false, true, 0},	// stuck time-out: RX read once, nothing received
	};
	for (const auto &r : rows) {
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		unsigned rx0 = port->event_counts.rx;
		script.arrive_after_lsr = r.arrive;
		script.stuck_timeout = r.stuck;
		barrier();
		script.stale_timeout = r.stale;
		spin_unlock_irqrestore(&port->lock, flags);
		// The poll timer runs every few jiffies while the line is open.
		for (int i = 0; i < 200 && (script.stale_timeout || script.arrive_after_lsr || script.stuck_timeout ||
					    script.fifo > 0); i++)
			msleep(10);
		spin_lock_irqsave(&port->lock, flags);
		unsigned received = port->event_counts.rx - rx0;
		bool settled = !script.stale_timeout && !script.arrive_after_lsr && !script.stuck_timeout &&
			       script.fifo == 0;
		spin_unlock_irqrestore(&port->lock, flags);
		if (received != r.received)
			printk(KERN_INFO "ktest: stale %d arrive %d stuck %d: %u received\n", r.stale, r.arrive,
			       r.stuck, received);
		KEXPECT(settled);
		KEXPECT(received == r.received);
	}
	close_line(drv, tty, &filp, line);
}

// A memory-mapped port reaches its registers the way its io type says: in
// 32-bit words for the word-wide types, and for TSI in bytes, except an IIR
// kept in the third byte of the first word and IER writes that would set
// the UUE bit, which the chip must not see.
KTEST_THREADED(serial8250_memory_accessors_follow_the_io_type)
{
	static u32 words[8];
	static unsigned char bytes[8] __aligned(4);
	const struct {
		unsigned char io_type, reg_shift;
		void *base;
	} kinds[] = {{UPIO_MEM32, 2, words}, {UPIO_RM9000, 2, words}, {UPIO_TSI, 0, bytes}};
	for (const auto &k : kinds) {
		memset(words, 0, sizeof(words));
		memset(bytes, 0, sizeof(bytes));
		uart_port desc;
		memset(&desc, 0, sizeof(desc));
		desc.io_type = k.io_type;
		desc.mem_base = (unsigned char *)k.base;
		desc.reg_shift = k.reg_shift;
		desc.uart_clock = 1843200;
		desc.flags = UARTF_FIXED_TYPE;
		desc.type = 4;	// 16550A
		int line = serial8250_register_port(&desc);
		if (line == -ENOSPC)
			KTEST_SKIP("no free line");
		KEXPECT(line > 0);
		if (line <= 0)
			return;
		uart_port def;
		memset(&def, 0, sizeof(def));
		KEXPECT(serial8250_get_port_def(&def, line) == 0 && def.mem_base == k.base);
		// Borrowed only to find the port record.
		uart_port *port = uart_get_direct_port("ttyS", line, 0);
		KEXPECT(port != nullptr);
		if (port) {
			(void)uart_put_direct_port(port, 0);
			port->write_reg(port, 7, 0x5a);	// SCR
			if (k.io_type == UPIO_TSI) {
				KEXPECT(bytes[7] == 0x5a);
				*(u32 *)bytes = 0x00c20000u;
				KEXPECT(port->read_reg(port, 2) == 0xc2);
				port->write_reg(port, 1, 0x45);
				KEXPECT(bytes[1] == 0);
				port->write_reg(port, 1, 0x05);
				KEXPECT(bytes[1] == 0x05);
			} else {
				KEXPECT(words[7] == 0x5a);
				words[5] = 0x60;
				KEXPECT(port->read_reg(port, 5) == 0x60);
			}
		}
		serial8250_unregister_port(line);
	}
}

// A memory-mapped port owns its register window while it is registered,
// and one described only by its physical address (as PnP describes them)
// is mapped when claimed; both go back when the port does, and a window
// another owner holds is left to it.
KTEST_THREADED(serial8250_memory_port_claims_its_window)
{
	// Far above memory and the PCI windows: nothing else claims it, and
	// what is written there goes nowhere.
	constexpr u64 window = 0x7f0000000ull;
	static unsigned char mem[8];
	const struct {
		bool remap;
	} kinds[] = {{false}, {true}};
	for (const auto &k : kinds) {
		uart_port desc;
		memset(&desc, 0, sizeof(desc));
		desc.io_type = UPIO_MEM;
		desc.map_base = window;
		desc.mem_base = k.remap ? nullptr : mem;
		desc.uart_clock = 1843200;
		desc.flags = UARTF_FIXED_TYPE | (k.remap ? UARTF_IOREMAP : 0);
		desc.type = 4;	// 16550A
		int line = serial8250_register_port(&desc);
		if (line == -ENOSPC)
			KTEST_SKIP("no free line");
		KEXPECT(line > 0);
		if (line <= 0)
			return;
		uart_port def;
		memset(&def, 0, sizeof(def));
		KEXPECT(serial8250_get_port_def(&def, line) == 0);
		KEXPECT(def.map_base == window && def.mem_base != nullptr);
		KEXPECT(k.remap || def.mem_base == mem);
		resource *other = request_mem_region(window, 8, "ktest");
		KEXPECT(other == nullptr);
		if (other)
			release_mem_region(window, 8);
		serial8250_unregister_port(line);
		other = request_mem_region(window, 8, "ktest");
		KEXPECT(other != nullptr);
		if (other)
			release_mem_region(window, 8);
	}

	// A window someone else holds stays theirs when the port goes.
	resource *held = request_mem_region(window, 8, "ktest");
	KEXPECT(held != nullptr);
	if (!held)
		return;
	uart_port desc;
	memset(&desc, 0, sizeof(desc));
	desc.io_type = UPIO_MEM;
	desc.map_base = window;
	desc.mem_base = mem;
	desc.uart_clock = 1843200;
	desc.flags = UARTF_FIXED_TYPE;
	desc.type = 4;
	int line = serial8250_register_port(&desc);
	KEXPECT(line > 0);
	if (line > 0)
		serial8250_unregister_port(line);
	resource *again = request_mem_region(window, 8, "ktest");
	KEXPECT(again == nullptr);
	if (again)
		release_mem_region(window, 8);
	release_mem_region(window, 8);
}

namespace {
// A relative of the 16550A in memory, answering the probe as the chip of
// its kind would: its EFR behind LCR 0x80 or 0xBF, identification in the
// indexed registers or the divisor latch, a 64-byte FIFO bit, a sticky
// unit-enable bit in IER, or an EXCR1 that follows MCR's loop bit.
enum class chip { plain, st16650, c950, xr16850, ti16750, xscale, natsemi };
struct fake_chip {
	chip kind;
	unsigned char ier, lcr, mcr, scr, dll, dlm, efr, acr;
	bool fifo64;
} fc;

bool efr_at_bf() { return fc.kind == chip::c950 || fc.kind == chip::xr16850; }

unsigned int chip_in(uart_port *, int offset)
{
	bool dlab = fc.lcr & 0x80;
	switch (offset) {
	case 0:
		return dlab ? fc.dll : 0;
	case 1:
		if (dlab)
			return fc.kind == chip::xr16850 && !fc.dll && !fc.dlm ? 0x12 : fc.dlm;
		return fc.ier;
	case 2:
		if ((fc.lcr == 0xBF && efr_at_bf()) || (dlab && fc.kind == chip::st16650))
			return fc.efr;
		if (fc.lcr == 0xE0 && fc.kind == chip::natsemi)
			return fc.mcr & 0x10;
		return 0xC1u | (fc.fifo64 ? 0x20u : 0u);
	case 3:
		return fc.lcr;
	case 4:
		return fc.mcr;
	case 5: {
		static const unsigned char ids[] = {0x16, 0xC9, 0x52, 0x01};
		if (fc.kind == chip::c950 && (fc.acr & 0x40) && fc.scr >= 8 && fc.scr <= 11)
			return ids[fc.scr - 8];
		return 0x60;
	}
	case 7:
		return fc.scr;
	default:
		return 0;
	}
}

void chip_out(uart_port *, int offset, int value)
{
	bool dlab = fc.lcr & 0x80;
	unsigned char v = (unsigned char)value;
	switch (offset) {
	case 0:
		if (dlab)
			fc.dll = v;
		break;
	case 1:
		if (dlab)
			fc.dlm = v;
		else
			fc.ier = v & (fc.kind == chip::xscale ? 0x4f : 0x0f);
		break;
	case 2:
		if ((fc.lcr == 0xBF && efr_at_bf()) || (dlab && fc.kind == chip::st16650))
			fc.efr = v;
		else if (fc.kind == chip::ti16750)
			fc.fifo64 = !dlab && (v & 0x20);
		break;
	case 3:
		fc.lcr = v;
		break;
	case 4:
		fc.mcr = v;
		break;
	case 5:
		if (fc.scr == 0)
			fc.acr = v;
		break;
	case 7:
		fc.scr = v;
		break;
	}
}
} // namespace

// The probe tells the relatives of the 16550A apart, and each gets its
// own FIFO depth (and the SuperIO its high-speed clock); a chip with none
// of their registers stays a 16550A.
KTEST_THREADED(serial8250_probe_tells_16550a_relatives_apart)
{
	static unsigned char mem[8];
	static const struct {
		chip kind;
		unsigned type, fifo_size, clock;
	} rows[] = {
		{chip::plain, 4, 16, 1843200},	    {chip::st16650, 6, 1, 1843200},  {chip::c950, 10, 128, 1843200},
		{chip::xr16850, 12, 128, 1843200},  {chip::ti16750, 8, 64, 1843200}, {chip::xscale, 15, 32, 1843200},
		{chip::natsemi, 14, 16, 921600 * 16},
	};
	for (const auto &r : rows) {
		memset(&fc, 0, sizeof(fc));
		fc.kind = r.kind;
		uart_port desc;
		memset(&desc, 0, sizeof(desc));
		desc.io_type = UPIO_MEM;
		desc.mem_base = mem;
		desc.uart_clock = 1843200;
		desc.flags = UARTF_SKIP_TEST;
		desc.read_reg = chip_in;
		desc.write_reg = chip_out;
		int line = serial8250_register_port(&desc);
		if (line == -ENOSPC)
			KTEST_SKIP("no free line");
		KEXPECT(line > 0);
		if (line <= 0)
			return;
		uart_port *port = uart_get_direct_port("ttyS", line, 0);
		KEXPECT(port != nullptr);
		if (port) {
			(void)uart_put_direct_port(port, 0);
			bool same = port->type == r.type && port->fifo_size == r.fifo_size && port->uart_clock == r.clock;
			if (!same)
				printk(KERN_INFO "ktest: chip %d: type %u fifo %u clock %u\n", (int)r.kind, port->type,
				       port->fifo_size, port->uart_clock);
			KEXPECT(same);
		}
		serial8250_unregister_port(line);
	}
}

// TIOCSSERIAL may describe a line as a memory port by its physical address
// alone: with nothing mapped there is no register to reach, so the claim
// is refused and the window stays free, where the old code claimed it and
// left the port to write through a null base.
KTEST_THREADED(serial8250_memory_port_without_registers_is_refused)
{
	constexpr u64 window = 0x7f0000000ull;
	uart_port *port = uart_get_direct_port("ttyS", 1, 0);
	if (!port)
		KTEST_SKIP("ttyS1 in use");
	(void)uart_put_direct_port(port, 0);
	if (port->mem_base || port->io_type != UPIO_PORT)
		KTEST_SKIP("ttyS1 is not the legacy port");
	const unsigned char io_type = port->io_type;
	const u64 map_base = port->map_base;
	const struct {
		unsigned char io_type;
		u64 map_base;
	} kinds[] = {{UPIO_MEM, window}, {UPIO_MEM32, window}, {UPIO_MEM, 0}};
	for (const auto &k : kinds) {
		port->io_type = k.io_type;
		port->map_base = k.map_base;
		KEXPECT(port->ops->request_port(port) == -EINVAL);
		KEXPECT(port->mem_base == nullptr);
		resource *other = request_mem_region(window, 8, "ktest");
		KEXPECT(other != nullptr);
		if (other)
			release_mem_region(window, 8);
		else
			port->ops->release_port(port);
	}
	port->io_type = io_type;
	port->map_base = map_base;
}
