// The early serial console "uart": a port named on the command line
// ("earlycon=uart8250,io,0x3f8,115200n8" or "earlycon=uart,mmio,ADDR")
// driven by polling before any driver is up, handed over to ttyS when
// the real console registers.
#include "asm/fixmap.h"
#include "asm/io.h"
#include "asm/processor.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/serial_core.h"
#include "vorix/string.h"

// Parses a port address and line options, selects or maps the UART registers, programs format and
// speed, then prints by busy-waiting on the line status register. One static device carries the
// state: setup fills it, the write callback uses it for each message, and the later port lookup
// takes its address and saved options to redirect the console entry to a ttyS line. Setup has to
// succeed before the console is registered, because the write path touches the registers without
// checking that a port exists.
#define UART_TX 0
#define UART_DLL 0
#define UART_IER 1
#define UART_DLM 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_LCR_DLAB 0x80
#define BOTH_EMPTY 0x60

struct early_serial8250_device {
	uart_port port;
	char options[16];
	unsigned int baud;
};

// Starts zeroed; io_base and map_base both zero mean that no port has been set up yet.
static early_serial8250_device early_device;

// The offset is added unscaled, so registers must lie one byte apart: LSR of a port at 0x3f8 is
// read from 0x3fd.
static unsigned int serial_in(uart_port *port, int offset)
{
	if (port->io_type == UPIO_MEM)
		return readb(port->mem_base + offset);
	return inb((u16)(port->io_base + offset));
}

static void serial_out(uart_port *port, int offset, int value)
{
	if (port->io_type == UPIO_MEM)
		writeb((u8)value, port->mem_base + offset);
	else
		outb((u8)value, (u16)(port->io_base + offset));
}

static void wait_for_xmitr(uart_port *port)
{
	// Both bits of 0x60 must be set, holding register empty and shifter empty, so nothing is still
	// on its way out when this returns.
	while ((serial_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
		cpu_relax();
}

static void serial_putc(uart_port *port, int c)
{
	wait_for_xmitr(port);
	serial_out(port, UART_TX, c);
}

static void early_serial8250_write(console *, const char *s, unsigned int count)
{
	uart_port *port = &early_device.port;
	unsigned int ier = serial_in(port, UART_IER);
	// The UART's interrupts stay masked while output is polled, and the saved mask goes back only
	// after the last character has drained.
	serial_out(port, UART_IER, 0);
	uart_console_write(port, s, count, serial_putc);
	wait_for_xmitr(port);
	serial_out(port, UART_IER, (int)ier);
}

// A divisor latch or a baud of 0 would divide by zero: both read as the
// common 9600.
static unsigned int probe_baud(uart_port *port)
{
	unsigned char lcr = (unsigned char)serial_in(port, UART_LCR);
	// While DLAB is set, offsets 0 and 1 reach the divisor instead of the data and IER registers;
	// writing lcr back restores them.
	serial_out(port, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned char dll = (unsigned char)serial_in(port, UART_DLL);
	unsigned char dlm = (unsigned char)serial_in(port, UART_DLM);
	serial_out(port, UART_LCR, lcr);
	unsigned int quot = ((unsigned)dlm << 8) | dll;
	// A divisor of 12 at 1843200 Hz gives 115200 / 12 = 9600.
	return quot ? (port->uart_clock / 16) / quot : 9600;
}

static void init_port(early_serial8250_device *dev)
{
	uart_port *port = &dev->port;
	// Selects 8 data bits, no parity, one stop bit. It also clears DLAB, without which the next
	// write would hit the high divisor byte instead of IER.
	serial_out(port, UART_LCR, 0x3);
	serial_out(port, UART_IER, 0);
	serial_out(port, UART_FCR, 0);
	serial_out(port, UART_MCR, 0x3);
	// 115200 baud gives 1843200 / (16 * 115200) = 1, and 9600 gives 12.
	unsigned int divisor = port->uart_clock / (16 * (dev->baud ? dev->baud : 9600));
	unsigned char c = (unsigned char)serial_in(port, UART_LCR);
	serial_out(port, UART_LCR, c | UART_LCR_DLAB);
	serial_out(port, UART_DLL, (int)(divisor & 0xff));
	serial_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
	serial_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

static int parse_options(early_serial8250_device *device, char *options)
{
	uart_port *port = &device->port;
	char *end;

	port->uart_clock = 1843200;
	if (!strncmp(options, "mmio,", 5)) {
		port->io_type = UPIO_MEM;
		port->map_base = simple_strtoul(options + 5, &end, 0);
		// The fixmap slot maps a whole page, so the page part of the address goes here and the
		// offset within the page is added to the virtual address below.
		set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, port->map_base & PAGE_MASK);
		port->mem_base = (unsigned char *)__fix_to_virt(FIX_EARLYCON_MEM_BASE) + (port->map_base & ~PAGE_MASK);
	} else if (!strncmp(options, "io,", 3)) {
		port->io_type = UPIO_PORT;
		port->io_base = simple_strtoul(options + 3, &end, 0);
	} else {
		return -EINVAL;
	}
	// Skips the access type and the address: "io,0x3f8,115200n8" leaves "115200n8", while
	// "io,0x3f8" leaves nullptr.
	options = strchr(options, ',');
	if (options)
		options = strchr(options + 1, ',');
	if (options) {
		options++;
		device->baud = (unsigned)simple_strtoul(options, nullptr, 0);
		// The number parser stops at the "n", but the saved text keeps the whole word up to a
		// space, cut to 15 characters plus the terminator.
		size_t len = strcspn(options, " ");
		if (len > sizeof(device->options) - 1)
			len = sizeof(device->options) - 1;
		memcpy(device->options, options, len);
		device->options[len] = '\0';
	} else {
		// Reads the speed already programmed into the chip, so it has to happen before init_port
		// rewrites the divisor.
		device->baud = probe_baud(port);
		snprintf(device->options, sizeof(device->options), "%u", device->baud);
	}
	if (port->io_type == UPIO_MEM)
		printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", "MMIO",
		       (unsigned long long)port->map_base, device->options);
	else
		printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", "I/O port",
		       (unsigned long long)port->io_base, device->options);
	return 0;
}

static console early_serial8250_console = {
	.name = "uart",
	.write = early_serial8250_write,
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = -1,
};

static int __init early_serial8250_setup(char *options)
{
	early_serial8250_device *device = &early_device;
	// A second call keeps the first port and leaves its registers alone.
	if (device->port.io_base || device->port.map_base)
		return 0;
	int err = parse_options(device, options);
	if (err < 0)
		return err;
	init_port(device);
	return 0;
}

extern "C" int __init setup_early_serial8250_console(char *cmdline)
{
	if (!cmdline)
		return 0;
	char *options = strstr(cmdline, "uart8250,");
	if (!options) {
		options = strstr(cmdline, "uart,");
		if (!options)
			return 0;
	}
	options = strchr(cmdline, ',') + 1;
	int err = early_serial8250_setup(options);
	if (err < 0)
		return err;
	register_console(&early_serial8250_console);
	return 0;
}
early_param("earlycon", setup_early_serial8250_console);

extern "C" int serial8250_find_port_for_earlycon(void)
{
	early_serial8250_device *device = &early_device;
	uart_port *port = &device->port;

	if (!port->io_base && !port->map_base)
		return -ENODEV;
	int line = serial8250_find_port(port);
	if (line < 0)
		return -ENODEV;
	char uart[] = "uart", ttys[] = "ttyS";
	int ret = update_console_cmdline(uart, 8250, ttys, line, device->options);
	// The console entry is looked up under index 8250 first and under index 0 only if that fails.
	if (ret < 0)
		ret = update_console_cmdline(uart, 0, ttys, line, device->options);
	return ret;
}
