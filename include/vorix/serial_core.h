#pragma once
// The serial core's records, shared with the UART drivers: drivers, line
// states with their transmit rings, ports and their operation tables.
#include "vorix/compiler.h"
#include "vorix/interrupt.h"
#include "vorix/list.h"
#include "vorix/serial_calc.h"
#include "vorix/spinlock.h"
#include "vorix/tty.h"
#include "vorix/types.h"

struct console;
struct module;
struct device;
struct uart_port;

#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

// Port flags (user-visible through TIOCGSERIAL).
#define UARTF_FOURPORT 0x00000002u
#define UARTF_SAK 0x00000004u
#define UARTF_SPD_HI UPF_SPD_HI
#define UARTF_SPD_VHI UPF_SPD_VHI
#define UARTF_SPD_CUST UPF_SPD_CUST
#define UARTF_SPD_SHI UPF_SPD_SHI
#define UARTF_SPD_WARP UPF_SPD_WARP
#define UARTF_SPD_MASK UPF_SPD_MASK
#define UARTF_SKIP_TEST 0x00000040u
#define UARTF_AUTO_IRQ 0x00000080u
#define UARTF_HARDPPS_CD 0x00000800u
#define UARTF_LOW_LATENCY 0x00002000u
#define UARTF_BUGGY_UART 0x00004000u
#define UARTF_NO_TXEN_TEST 0x00008000u
#define UARTF_MAGIC_MULTIPLIER 0x00010000u
#define UARTF_CONS_FLOW 0x00800000u
#define UARTF_SHARE_IRQ 0x01000000u
#define UARTF_TTY_OPEN 0x02000000u
#define UARTF_DIRECT 0x04000000u
#define UARTF_FIXED_TYPE 0x08000000u
#define UARTF_BOOT_AUTOCONF 0x10000000u
#define UARTF_FIXED_PORT 0x20000000u
#define UARTF_DEAD 0x40000000u
#define UARTF_IOREMAP 0x80000000u
#define UARTF_CHANGE_MASK 0x17fffu
#define UARTF_USR_MASK 0x3030u

#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_DWAPB 6
#define UPIO_RM9000 7

#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ 2

// uart_state.state_flags
#define UART_STATE_TASKLET 0x1
#define UART_STATE_STATIC_XMIT 0x2

struct circ_buf {
	char *buf;
	int head;
	int tail;
};

#define uart_circ_chars_pending(c) (((c)->head - (c)->tail) & (UART_XMIT_SIZE - 1))
#define uart_circ_chars_free(c) (((c)->tail - ((c)->head + 1)) & (UART_XMIT_SIZE - 1))
#define uart_circ_empty(c) ((c)->head == (c)->tail)
#define uart_circ_clear(c) ((c)->head = (c)->tail = 0)

struct uart_icount {
	u32 cts, dsr, rng, dcd;
	u32 rx, tx;
	u32 frame, overrun, parity, brk;
	u32 buf_overrun;
};

struct uart_rx_hooks {
	void *reserved;
	void (*on_break)(uart_port *port);
	void (*on_dcd)(uart_port *port);
	void (*on_cts)(uart_port *port);
	void (*insert_char)(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
			    unsigned int flag);
	void (*push)(uart_port *port);
};

struct uart_state {
	tty_port port;
	int power_state;
	circ_buf xmit;
	u32 state_flags;
	tasklet tlet;
	struct uart_port *uart_port;
	uart_rx_hooks *rx_hooks;
};

// The line's tty without the port's lock: it changes only under the port's
// mutex, and is dropped only by a last close or a hangup, once uart_shutdown
// has stopped the interrupt and the tasklet that read it.
static inline tty_struct *uart_tty(const uart_state *s) __no_lock_analysis { return READ_ONCE(s->port.tty); }
// The serial core counts a line's opens and waiters under the port's mutex,
// held across its sleeps; the tty_port helpers that count under the port's
// lock are never used on its lines.
static inline int &uart_open_count(tty_port *port) __requires(&port->mutex) __no_lock_analysis { return port->count; }
static inline int &uart_blocked_opens(tty_port *port) __requires(&port->mutex) __no_lock_analysis
{
	return port->blocked_open;
}

struct uart_port_ops {
	unsigned int (*tx_empty)(uart_port *);
	void (*set_mctrl)(uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(uart_port *);
	void (*stop_tx)(uart_port *);
	void (*start_tx)(uart_port *);
	void (*send_xchar)(uart_port *, char ch);
	void (*stop_rx)(uart_port *);
	void (*enable_ms)(uart_port *);
	void (*break_ctl)(uart_port *, int ctl);
	int (*startup)(uart_port *);
	void (*shutdown)(uart_port *);
	void (*flush_buffer)(uart_port *);
	void (*set_termios)(uart_port *, ktermios *nw, ktermios *old);
	void (*set_ldisc)(uart_port *);
	void (*pm)(uart_port *, unsigned int state, unsigned int oldstate);
	int (*set_wake)(uart_port *, unsigned int state);
	int (*poll_startup)(uart_port *, unsigned long *cookie);
	void (*poll_shutdown)(uart_port *, unsigned long cookie);
	void (*poll)(uart_port *, unsigned int mask);
	int (*in_flow_control)(uart_port *);
	int (*console_options)(uart_port *, int *baud, int *parity, int *bits, int *flow);
	const char *(*type)(uart_port *);
	void (*release_port)(uart_port *);
	int (*request_port)(uart_port *);
	void (*config_port)(uart_port *, int flags);
	int (*verify_port)(uart_port *, struct serial_struct *);
	int (*ioctl)(uart_port *, unsigned int cmd, unsigned long arg);
	void *reserved;
};

// The hardware description (addresses, register access, interrupt, clock,
// FIFO, type, line) is set by the probe before the port is added and
// changed only by TIOCSSERIAL under the port's mutex with the port shut
// down, so the interrupt and console paths read it unlocked. The divisor
// and the flags' speed bits change under the mutex with the port up: a
// speed change racing with it uses the old ones, and TIOCSSERIAL then sets
// the speed again. ops, dev, cons and private_data are set before the port
// is added and fixed while it is.
struct uart_port {
	spinlock_t lock;
	unsigned long io_base;
	unsigned char *mem_base;
	unsigned int (*read_reg)(uart_port *, int offset);
	void (*write_reg)(uart_port *, int offset, int value);
	unsigned int irq;
	unsigned long irq_flags;
	unsigned int uart_clock;
	unsigned int fifo_size;
	unsigned char priority_char __guarded_by(lock);
	unsigned char reg_shift;
	unsigned char io_type;
	unsigned int lsr_report_mask __guarded_by(lock);
	unsigned int lsr_ignore_mask __guarded_by(lock);
	uart_state *state;	/* set when the port is added */
	uart_icount event_counts __guarded_by(lock);
	console *cons;
	unsigned long sysrq_deadline __guarded_by(lock);
	/* UARTF_TTY_OPEN and UARTF_DIRECT change under lock, the rest under the
	 * port's mutex; a change of the rest goes through uart_port_update_flags
	 * so that it does not write back a stale lock-side bit */
	u32 flags;
	unsigned int modem_outputs __guarded_by(lock);
	unsigned int timeout __guarded_by(lock);
	unsigned int type;
	const uart_port_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	u64 map_base;
	device *dev;
	unsigned char hub6_index;
	unsigned char suspended;	/* the port's mutex, by suspend and resume */
	void *private_data;
};

// Replaces the clear bits with set under the port's lock: the direct-port
// users change UARTF_DIRECT under the lock alone, and a plain
// read-modify-write under the mutex could undo theirs.
static inline void uart_port_update_flags(uart_port *port, u32 clear, u32 set)
{
	spin_guard_irqsave g(&port->lock);
	port->flags = (port->flags & ~clear) | set;
}

// One line's drain time, read unlocked to size a wait or a poll interval:
// a stale value from a speed change waits the old time once.
static inline unsigned int uart_timeout_hint(const uart_port *port) __no_lock_analysis { return READ_ONCE(port->timeout); }
// Whether a flow character waits, for TIOCSERGETLSR, which reports a moment
// that has passed by the time the caller reads it.
static inline bool uart_priority_char_hint(const uart_port *port) __no_lock_analysis
{
	return READ_ONCE(port->priority_char) != 0;
}

struct uart_driver {
	module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	console *cons;
	int polled_count;
	uart_port **polled_ports;
	uart_state *state;
	struct tty_driver *tty_driver;
	list_head polled_link;
};

// The TIOCGSERIAL / TIOCSSERIAL record and the serial ioctls are in
// vorix/termios.h, where programs find them.

__BEGIN_C
[[nodiscard]] int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
[[nodiscard]] int uart_add_one_port(uart_driver *drv, uart_port *port);
int uart_remove_one_port(uart_driver *drv, uart_port *port);
int uart_match_port(uart_port *a, uart_port *b);
int uart_suspend_port(uart_driver *drv, uart_port *port);
int uart_resume_port(uart_driver *drv, uart_port *port);
void uart_write_wakeup(uart_port *port);
int uart_circ_write(circ_buf *xmit, const unsigned char *data, int count);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud) __requires(port->lock);
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, ktermios *old, unsigned int min,
				unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_console_write(uart_port *port, const char *s, unsigned int count, void (*putchar)(uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
tty_driver *uart_console_device(console *co, int *index);
void uart_handle_dcd_change(uart_port *port, unsigned int status) __requires(port->lock);
void uart_handle_cts_change(uart_port *port, unsigned int status) __requires(port->lock);

// The polled console and direct ports.
void uart_register_polled(uart_driver *drv);
void uart_unregister_polled(uart_driver *drv);
[[nodiscard]] int uartdrv_console_setup(console *co, char *options);
void uartdrv_console_write(console *co, const char *s, unsigned int count);
uart_port *uart_get_direct_port(const char *name, int index, int nolock);
[[nodiscard]] int uart_put_direct_port(uart_port *port, int nolock);
int uart_direct_write(uart_port *port, const unsigned char *data, int count, int lock);
__END_C

static inline int uart_tx_stopped(uart_port *port)
{
	tty_struct *tty = uart_tty(port->state);
	return tty && (tty_stopped_hint(tty) || tty->hw_stopped);
}

__BEGIN_C
// The 8250 driver's port table for ports found after start-up: the line
// taken, -EINVAL (no clock) or -ENOSPC; the release; the line describing
// a port or -ENODEV.
[[nodiscard]] int serial8250_register_port(uart_port *port);
void serial8250_unregister_port(int line);
[[nodiscard]] int serial8250_find_port(uart_port *p);
[[nodiscard]] int serial8250_get_port_def(uart_port *port, int line);
[[nodiscard]] int early_serial_setup(uart_port *port);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
uart_port *uart_get_console(uart_port *ports, int nr, console *c);
__END_C
