// The polled UART console and direct ports: console text goes into the
// line's own transmit ring and is drained by polling with the port's
// interrupts masked, so it works before the tty exists, in interrupt
// context and in an oops.
#include "vorix/console.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hardirq.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/nmi.h"
#include "vorix/serial_core.h"
#include "vorix/string.h"

namespace {
DEFINE_MUTEX(polled_list_lock);
LIST_HEAD(polled_list);

// Console output before the serial core attaches the port to its line.
uart_state console_state;
char console_buffer[UART_XMIT_SIZE];

constexpr int CHAR_BUDGET = 10000, DRAIN_BUDGET = 10000, FLOW_WAIT = 1000000;

void put_console_char(uart_port *port, circ_buf *xmit, char c)
{
	xmit->buf[xmit->head] = c;
	xmit->head = (xmit->head + 1) & (UART_XMIT_SIZE - 1);
	(void)port;
}
} // namespace

extern "C" {

void uart_register_polled(uart_driver *drv)
{
	mutex_lock(&polled_list_lock);
	list_add_tail(&drv->polled_link, &polled_list);
	mutex_unlock(&polled_list_lock);
	console *co = drv->cons;
	if (drv->polled_count > 0 && co && !(co->flags & CON_ENABLED)) {
		co->write = uartdrv_console_write;
		co->device = uart_console_device;
		co->setup = uartdrv_console_setup;
		co->flags = CON_PRINTBUFFER;
		co->data = drv;
		co->index = -1;
		register_console(co);
	}
}
EXPORT_SYMBOL(uart_register_polled);

void uart_unregister_polled(uart_driver *drv)
{
	if (drv->polled_count > 0 && drv->cons)
		(void)unregister_console(drv->cons);
	mutex_lock(&polled_list_lock);
	list_del_init(&drv->polled_link);
	mutex_unlock(&polled_list_lock);
}
EXPORT_SYMBOL(uart_unregister_polled);

int uartdrv_console_setup(console *co, char *options)
{
	uart_driver *drv = (uart_driver *)co->data;
	if (co->index < 0 || co->index >= drv->polled_count || !drv->polled_ports[co->index])
		return -ENODEV;
	uart_port *port = drv->polled_ports[co->index];
	if (!port->io_base && !port->mem_base)
		return -ENODEV;
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if (port->ops->console_options) {
		int r = port->ops->console_options(port, &baud, &parity, &bits, &flow);
		if (r)
			return r;
	}
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	int r = uart_set_options(port, co, baud, parity, bits, flow);
	if (r)
		return r;
	if (!port->state) {
		port->state = &console_state;
		console_state.xmit.buf = console_buffer;
		console_state.state_flags |= UART_STATE_STATIC_XMIT;
		uart_circ_clear(&console_state.xmit);
	}
	return 0;
}

// Writes under the port lock or, when an oops or sysrq cannot get it, without: held on one path only.
void uartdrv_console_write(console *co, const char *s, unsigned int count) __no_lock_analysis
{
	uart_driver *drv = (uart_driver *)co->data;
	uart_port *port = drv->polled_ports[co->index];
	touch_nmi_watchdog();
	if (!count)
		return;

	unsigned long flags;
	bool locked = true;
	// An NMI may have stopped this processor holding the port lock.
	if (port->sysrq_deadline || oops_in_progress || in_nmi())
		locked = spin_trylock_irqsave(&port->lock, flags);
	else
		spin_lock_irqsave(&port->lock, flags);

	uart_state *state = port->state;
	circ_buf *xmit = state ? &state->xmit : nullptr;
	unsigned long cookie = 0;
	// A line whose tty is closed has no ring (the critical-message console
	// can reach such a line): the message is dropped, not stored at null.
	if (xmit && xmit->buf && port->ops->poll_startup(port, &cookie) == 0) {
		int budget = CHAR_BUDGET;
		for (unsigned i = 0; i < count;) {
			port->ops->poll(port, 2);
			int space = uart_circ_chars_free(xmit);
			if (s[i] == '\n' && space == 1)
				space = 0;
			if (space > 0) {
				if (s[i] == '\n')
					put_console_char(port, xmit, '\r');
				put_console_char(port, xmit, s[i]);
				i++;
				budget = CHAR_BUDGET;
				continue;
			}
			if (--budget > 0) {
				udelay(1);
				continue;
			}
			if (port->ops->in_flow_control && (port->flags & UARTF_CONS_FLOW)) {
				for (int w = 0; w < FLOW_WAIT && port->ops->in_flow_control(port); w++) {
					udelay(1);
					touch_nmi_watchdog();
				}
			}
			port->ops->poll(port, 2);
			if (uart_circ_chars_free(xmit) < (s[i] == '\n' ? 2 : 1))
				i++;	// still no room: the character is dropped
			budget = CHAR_BUDGET;
		}
		int pending = uart_circ_chars_pending(xmit), stall = DRAIN_BUDGET;
		while (pending > 0) {
			port->ops->poll(port, 2);
			int now = uart_circ_chars_pending(xmit);
			if (now != pending) {
				pending = now;
				stall = DRAIN_BUDGET;
			} else if (--stall == 0) {
				break;
			} else {
				udelay(1);
			}
		}
		port->ops->poll_shutdown(port, cookie);
	}
	if (locked)
		spin_unlock_irqrestore(&port->lock, flags);
	// An oops, machine check or NMI may have stopped this processor inside
	// the scheduler: waking the tty's writers would take its run-queue lock.
	if (state && state != &console_state && test_bit(ASYNCB_INITIALIZED, &state->port.flags) && !oops_in_progress &&
	    !in_nmi())
		uart_write_wakeup(port);
}

// Held or not by the exported call's argument (nolock: the caller holds the locks).
uart_port *uart_get_direct_port(const char *name, int index, int nolock) __no_lock_analysis
{
	uart_port *port = nullptr;
	if (!nolock)
		mutex_lock(&polled_list_lock);
	for (list_head *l = polled_list.next; l != &polled_list; l = l->next) {
		uart_driver *drv = list_entry(l, uart_driver, polled_link);
		if (strcmp(drv->dev_name, name))
			continue;
		if (index >= 0 && index < drv->polled_count && drv->polled_ports[index])
			port = drv->polled_ports[index];
		// The holder pins the driver: its module cannot go while the port is out.
		if (port && !try_module_get(drv->owner))
			port = nullptr;
		if (port) {
			if (nolock) {
				port->flags |= UARTF_DIRECT;
			} else {
				unsigned long flags;
				spin_lock_irqsave(&port->lock, flags);
				bool busy = port->flags & (UARTF_TTY_OPEN | UARTF_DIRECT);
				if (!busy)
					port->flags |= UARTF_DIRECT;
				spin_unlock_irqrestore(&port->lock, flags);
				if (busy) {
					module_put(drv->owner);
					port = nullptr;
				}
			}
		}
		break;
	}
	if (!nolock)
		mutex_unlock(&polled_list_lock);
	return port;
}
EXPORT_SYMBOL(uart_get_direct_port);

// Held or not by the exported call's argument (nolock: the caller holds the locks).
int uart_put_direct_port(uart_port *port, int nolock) __no_lock_analysis
{
	int ret = -EINVAL;
	if (!nolock)
		mutex_lock(&polled_list_lock);
	for (list_head *l = polled_list.next; l != &polled_list && ret; l = l->next) {
		uart_driver *drv = list_entry(l, uart_driver, polled_link);
		for (int i = 0; i < drv->polled_count; i++) {
			if (drv->polled_ports[i] != port)
				continue;
			if (nolock) {
				port->flags &= ~UARTF_DIRECT;
			} else {
				unsigned long flags;
				spin_lock_irqsave(&port->lock, flags);
				port->flags &= ~UARTF_DIRECT;
				spin_unlock_irqrestore(&port->lock, flags);
			}
			module_put(drv->owner);
			ret = 0;
			break;
		}
	}
	if (!nolock)
		mutex_unlock(&polled_list_lock);
	return ret;
}
EXPORT_SYMBOL(uart_put_direct_port);

// Held or not by the exported call's argument (lock: this call takes the port lock).
int uart_direct_write(uart_port *port, const unsigned char *data, int count, int lock) __no_lock_analysis
{
	unsigned long flags = 0;
	if (lock)
		spin_lock_irqsave(&port->lock, flags);
	// The ring goes with the last close of the tty: without one nothing is queued.
	uart_state *state = port->state;
	int n = state && state->xmit.buf ? uart_circ_write(&state->xmit, data, count) : 0;
	if (n)
		port->ops->start_tx(port);
	if (lock)
		spin_unlock_irqrestore(&port->lock, flags);
	return n;
}
EXPORT_SYMBOL(uart_direct_write);

} // extern "C"
