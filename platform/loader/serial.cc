// Output on the first serial port (115200 8N1), the loader's only console.
#include <stdarg.h>

#include "loader.h"

#define COM1 0x3f8

void serial_init(void)
{
	outb(COM1 + 1, 0x00);		/* no interrupts */
	outb(COM1 + 3, 0x80);		/* divisor latch */
	outb(COM1 + 0, 0x01);		/* 115200 baud */
	outb(COM1 + 1, 0x00);
	outb(COM1 + 3, 0x03);		/* 8N1 */
	outb(COM1 + 2, 0xc7);		/* FIFO on, cleared */
	outb(COM1 + 4, 0x03);		/* DTR, RTS */
}

static void serial_putc(char c)
{
	for (unsigned spin = 0; spin < 100000 && !(inb(COM1 + 5) & 0x20); spin++)
		;
	outb(COM1, (u8)c);
}

static void put(char c)
{
	if (c == '\n')
		serial_putc('\r');
	serial_putc(c);
}

static void put_number(u64 v, unsigned base, int width, bool zero, bool neg)
{
	char buf[24];
	int n = 0;
	do {
		unsigned d = (unsigned)(v % base);
		buf[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
		v /= base;
	} while (v);
	if (neg)
		buf[n++] = '-';
	for (int pad = width - n; pad > 0; pad--)
		put(zero ? '0' : ' ');
	while (n)
		put(buf[--n]);
}

// A small printf: %c %s %d %u %x %p, with a field width, '0' padding and
// the l/ll size prefixes.
static void vlprintf(const char *fmt, va_list ap)
{
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(*fmt);
			continue;
		}
		fmt++;
		bool zero = false;
		int width = 0, longs = 0;
		if (*fmt == '0') {
			zero = true;
			fmt++;
		}
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		while (*fmt == 'l') {
			longs++;
			fmt++;
		}
		switch (*fmt) {
		case 'c':
			put((char)va_arg(ap, int));
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			for (s = s ? s : "(null)"; *s; s++)
				put(*s);
			break;
		}
		case 'd': {
			long long v = longs >= 2 ? va_arg(ap, long long)
				    : longs ? va_arg(ap, long) : va_arg(ap, int);
			put_number(v < 0 ? -(u64)v : (u64)v, 10, width, zero, v < 0);
			break;
		}
		case 'u':
		case 'x': {
			u64 v = longs >= 2 ? va_arg(ap, unsigned long long)
			      : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
			put_number(v, *fmt == 'x' ? 16 : 10, width, zero, false);
			break;
		}
		case 'p':
			put('0');
			put('x');
			put_number((uintptr_t)va_arg(ap, void *), 16, 2 * sizeof(void *), true, false);
			break;
		case '%':
			put('%');
			break;
		default:
			put('%');
			if (!*fmt)
				return;
			put(*fmt);
		}
	}
}

void lprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vlprintf(fmt, ap);
	va_end(ap);
}

// A hand-over that cannot be made safely stops here: the message goes out
// on the serial port, the test-exit port (if present) ends the machine,
// otherwise the processor halts.
void fatal(const char *fmt, ...)
{
	va_list ap;
	lprintf("loader: error: ");
	va_start(ap, fmt);
	vlprintf(fmt, ap);
	va_end(ap);
	lprintf("\n");
	asm volatile("outl %0, %1" : : "a"(0x7fu), "Nd"((u16)0xf4));
	for (;;)
		asm volatile("cli; hlt");
}
