// The polled console on a port whose transmitter the test drives: a line
// feed needs room for its carriage return too, a character that finds no
// room within its budget is dropped, a refused start-up writes nothing;
// direct output queues what fits, and nothing into a line with no ring;
// set-up refuses a port it cannot reach.
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/serial_core.h"
#include "vorix/string.h"

namespace {
int kt_refuse, kt_send_after, kt_polls, kt_started, kt_nsent;
char kt_sent[UART_XMIT_SIZE + 16];
char kt_buf[UART_XMIT_SIZE];

int kt_poll_startup(uart_port *, unsigned long *cookie)
{
	*cookie = 0;
	return kt_refuse;
}
void kt_poll_shutdown(uart_port *, unsigned long) {}
// One byte leaves the ring per poll once the transmitter is ready.
void kt_poll(uart_port *p, unsigned int mask)
{
	if (!(mask & 2) || ++kt_polls <= kt_send_after)
		return;
	circ_buf *x = &p->state->xmit;
	if (x->head == x->tail)
		return;
	if (kt_nsent < (int)sizeof(kt_sent))
		kt_sent[kt_nsent++] = x->buf[x->tail];
	x->tail = (x->tail + 1) & (UART_XMIT_SIZE - 1);
}
void kt_start_tx(uart_port *) { kt_started++; }

uart_port_ops kt_ops;
uart_port kt_port;
uart_state kt_state;
uart_port *kt_ports[2] = {&kt_port, nullptr};
uart_driver kt_drv;
console kt_con;

// The ring holding `pending` bytes of 'p', a transmitter ready after
// `send_after` polls.
void kt_reset(int pending, int send_after)
{
	kt_ops.poll_startup = kt_poll_startup;
	kt_ops.poll_shutdown = kt_poll_shutdown;
	kt_ops.poll = kt_poll;
	kt_ops.start_tx = kt_start_tx;
	kt_port.ops = &kt_ops;
	spin_lock_init(&kt_port.lock);
	kt_state = uart_state{};
	kt_state.xmit.buf = kt_buf;
	memset(kt_buf, 'p', sizeof(kt_buf));
	kt_state.xmit.head = pending;
	kt_port.state = &kt_state;
	kt_drv.polled_ports = kt_ports;
	kt_drv.polled_count = 2;
	kt_con.data = &kt_drv;
	kt_con.index = 0;
	kt_refuse = kt_polls = kt_started = kt_nsent = 0;
	kt_send_after = send_after;
}
} // namespace

KTEST(serial_polled_console_write)
{
	// One byte free: the line feed waits for a second one, then goes as "\r\n".
	kt_reset(UART_XMIT_SIZE - 2, 5);
	uartdrv_console_write(&kt_con, "\n", 1);
	KEXPECT(kt_nsent == UART_XMIT_SIZE);
	KEXPECT(kt_sent[UART_XMIT_SIZE - 3] == 'p');
	KEXPECT(kt_sent[UART_XMIT_SIZE - 2] == '\r' && kt_sent[UART_XMIT_SIZE - 1] == '\n');
	KEXPECT(kt_state.xmit.head == kt_state.xmit.tail);

	// A full ring that never drains: both characters are dropped.
	kt_reset(UART_XMIT_SIZE - 1, 1 << 30);
	uartdrv_console_write(&kt_con, "ab", 2);
	KEXPECT(kt_state.xmit.head == UART_XMIT_SIZE - 1 && kt_state.xmit.tail == 0 && kt_nsent == 0);

	// A refused start-up: nothing is queued or polled.
	kt_reset(0, 0);
	kt_refuse = 1;
	uartdrv_console_write(&kt_con, "xyz", 3);
	KEXPECT(kt_state.xmit.head == 0 && kt_polls == 0 && kt_nsent == 0);

	// An empty ring: the text goes out whole.
	kt_reset(0, 0);
	uartdrv_console_write(&kt_con, "ok\n", 3);
	KEXPECT(kt_nsent == 4 && !memcmp(kt_sent, "ok\r\n", 4));
}

KTEST(serial_direct_write_and_console_setup)
{
	static unsigned char big[5000];
	kt_reset(0, 0);
	KEXPECT(uart_direct_write(&kt_port, big, (int)sizeof(big), 1) == UART_XMIT_SIZE - 1);
	KEXPECT(kt_started == 1);
	KEXPECT(uart_direct_write(&kt_port, big, 1, 0) == 0);
	KEXPECT(kt_started == 1);

	// A line whose tty closed has no ring: nothing is queued or started,
	// and the console drops its text.
	kt_reset(0, 0);
	kt_state.xmit.buf = nullptr;
	KEXPECT(uart_direct_write(&kt_port, big, 10, 1) == 0);
	KEXPECT(kt_started == 0);
	uartdrv_console_write(&kt_con, "lost\n", 5);
	KEXPECT(kt_polls == 0 && kt_state.xmit.head == 0);

	// An index past the ports, a missing entry, a port without an address.
	const int indices[] = {2, 1, 0, -1};
	for (int index : indices) {
		kt_reset(0, 0);
		kt_con.index = (short)index;
		KEXPECT(uartdrv_console_setup(&kt_con, nullptr) == -ENODEV);
	}
}
