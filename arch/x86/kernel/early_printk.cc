// The early console: the VGA text screen or a 16550 serial port driven
// directly, with no lock, no interrupts and no allocation, for messages
// printed before the real console drivers exist.
#include "asm/bootparam.h"
#include "asm/io.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "vorix/console.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"

#define VGA_TEXT_PHYS 0xb8000UL
#define VGA_TEXT_CELLS (0x8000 / 2)	/* the 32 KB text window */
#define VGA_ATTR 0x0700			/* light grey on black */
#define VGA_BLANK (VGA_ATTR | ' ')

static volatile u16 *vga_text(void) { return (volatile u16 *)__va(VGA_TEXT_PHYS); }

static int max_xpos = 80;
static int max_ypos = 25;
static int current_ypos = 25;	/* the first character scrolls */
static int current_x;

static void early_vga_write(console *, const char *str, unsigned n)
{
	volatile u16 *vga = vga_text();
	for (; n > 0 && *str; n--) {
		char c = *str++;
		if (current_ypos >= max_ypos) {
			for (int k = 1; k < max_ypos; k++)
				for (int i = 0; i < max_xpos; i++)
					vga[max_xpos * (k - 1) + i] = vga[max_xpos * k + i];
			for (int i = 0; i < max_xpos; i++)
				vga[max_xpos * (max_ypos - 1) + i] = VGA_BLANK;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_x = 0;
			current_ypos++;
		} else if (c != '\r') {
			vga[max_xpos * current_ypos + current_x++] = (u16)(VGA_ATTR | (u8)c);
			if (current_x >= max_xpos) {
				current_x = 0;
				current_ypos++;
			}
		}
	}
}

// Only a geometry that fits the text window is taken; a bad report from
// the boot loader keeps 80x25 rather than write past the screen.
static void __init early_vga_geometry(int cols, int lines, int row)
{
	if (cols > 0 && lines > 0 && cols * lines <= VGA_TEXT_CELLS) {
		max_xpos = cols;
		max_ypos = lines;
	}
	current_ypos = row;
}

// 16550 registers.
#define TXR 0	/* transmit; divisor low with DLAB */
#define IER 1	/* interrupt enable; divisor high with DLAB */
#define FCR 2	/* FIFO control */
#define LCR 3	/* line control */
#define MCR 4	/* modem control */
#define LSR 5	/* line status */
#define DLL 0
#define DLH 1
#define XMTRDY 0x20	/* transmitter holding register empty */
#define DLAB 0x80	/* divisor latch access */
#define DEFAULT_BAUD 9600
#define SERIAL_POLLS 0xffff

static unsigned long early_serial_base = 0x3f8;

static void serial_out(unsigned reg, u8 v) { outb(v, (u16)(early_serial_base + reg)); }
static u8 serial_in(unsigned reg) { return inb((u16)(early_serial_base + reg)); }

// Gives up waiting rather than hang when no port answers, and sends the
// byte regardless.
static int early_serial_putc(u8 ch)
{
	unsigned timeout = SERIAL_POLLS;
	while ((serial_in(LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	serial_out(TXR, ch);
	return timeout ? 0 : -1;
}

static void early_serial_write(console *, const char *s, unsigned n)
{
	for (; n > 0 && *s; n--, s++) {
		if (*s == '\n')
			(void)early_serial_putc('\r');
		(void)early_serial_putc((u8)*s);
	}
}

// "[,]{0xPORT|[ttyS]N}[,BAUD]"
static void __init early_serial_init(const char *s)
{
	if (*s == ',')
		++s;
	if (*s) {
		char *e;
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			static const unsigned long bases[] = {0x3f8, 0x2f8};
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			unsigned long port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}

	serial_out(LCR, 0x3);	/* 8n1 */
	serial_out(IER, 0);	/* no interrupts */
	serial_out(FCR, 0);	/* no FIFO */
	serial_out(MCR, 0x3);	/* DTR and RTS */

	unsigned long baud = DEFAULT_BAUD;
	if (*s) {
		char *e;
		baud = simple_strtoul(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}
	// Above 115200 the fastest rate; a zero divisor leaves the port undefined.
	unsigned long divisor = 115200 / baud;
	if (divisor == 0)
		divisor = 1;
	u8 c = serial_in(LCR);
	serial_out(LCR, c | DLAB);
	serial_out(DLL, divisor & 0xff);
	serial_out(DLH, (divisor >> 8) & 0xff);
	serial_out(LCR, c & ~DLAB);
}

static console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CONSOLE_EARLY_HW | CONSOLE_REPLAY_LOG,
	.index = -1,
};

static console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CONSOLE_EARLY_HW | CONSOLE_REPLAY_LOG,
	.index = -1,
};

// Written to by early_printk, registered with the console layer or not.
static console *early_console = &early_vga_console;

extern "C" void early_printk(const char *fmt, ...)
{
	static char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, (unsigned)n);
}

// One early console at a time: the console layer sets the index of a
// registered one.
static void __init early_console_register(console *con, bool keep_early)
{
	if (early_console->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep_early)
		con->flags &= ~CONSOLE_EARLY;
	else
		con->flags |= CONSOLE_EARLY;
	register_console(con);
}

static bool early_console_initialized __initdata;

static int __init setup_early_printk(char *buf)
{
	if (!buf || early_console_initialized)
		return 0;
	early_console_initialized = true;

	bool keep = strstr(buf, "keep") != nullptr;
	while (*buf) {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		const screen_info &si = boot_params.screen_info;
		if (!strncmp(buf, "vga", 3) && si.orig_video_isVGA == 1) {
			early_vga_geometry(si.orig_video_cols, si.orig_video_lines, si.orig_y);
			early_console_register(&early_vga_console, keep);
		}
		// A skip above may have reached the end already.
		if (*buf)
			buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
