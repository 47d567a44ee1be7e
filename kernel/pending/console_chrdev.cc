// Stand-in for the console and serial terminal devices until the terminal
// layer is built: /dev/console (5,1), /dev/tty (5,0) and /dev/ttyS0 (4,64)
// talk straight to the first serial port by polling, so that the first
// program has descriptors 0-2 and a shell can be used. There is no line
// discipline: input is echoed and a carriage return becomes a newline;
// no terminal ioctl is answered.
#include "asm/io.h"
#include "vorix/cdev.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/timer.h"
#include "vorix/uaccess.h"

namespace {
constexpr u16 PORT = 0x3f8;
constexpr u16 LSR = 5;
constexpr u8 LSR_DATA_READY = 0x01, LSR_THR_EMPTY = 0x20;

void port_putc(char c)
{
	for (int i = 0; i < 0xffff && !(inb(PORT + LSR) & LSR_THR_EMPTY); i++)
		;
	outb((u8)c, PORT);
}

ssize_t stand_in_write(file *, const char *buf, size_t count, loff_t *)
{
	char chunk[64];
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		for (size_t i = 0; i < n; i++) {
			if (chunk[i] == '\n')
				port_putc('\r');
			port_putc(chunk[i]);
		}
		done += n;
	}
	return (ssize_t)done;
}

ssize_t stand_in_read(file *, char *buf, size_t count, loff_t *)
{
	size_t done = 0;
	while (done < count) {
		if (!(inb(PORT + LSR) & LSR_DATA_READY)) {
			if (done)
				break;
			if (signal_pending(current))
				return -ERESTARTSYS;
			msleep(10);
			continue;
		}
		char c = (char)inb(PORT);
		if (c == '\r')
			c = '\n';
		if (c == '\n')
			port_putc('\r');
		port_putc(c);
		if (put_user(c, buf + done))
			return done ? (ssize_t)done : -EFAULT;
		done++;
		if (c == '\n')
			break;
	}
	return (ssize_t)done;
}

int stand_in_open(inode *, file *) { return 0; }

const file_operations stand_in_console_fops = {
	.owner = nullptr,
	.llseek = nullptr,
	.read = stand_in_read,
	.write = stand_in_write,
	.open = stand_in_open,
};

int __init stand_in_console_init(void)
{
	if (__register_chrdev(5, 0, 2, "console", &stand_in_console_fops) < 0 ||
	    __register_chrdev(4, 64, 1, "ttyS", &stand_in_console_fops) < 0)
		printk(KERN_ERR "stand-in console: cannot register its devices\n");
	return 0;
}
} // namespace

device_initcall(stand_in_console_init);
