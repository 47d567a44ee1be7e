// The i8042 keyboard controller: its keyboard port as a serio port, fed
// from IRQ 1. The controller keeps scan-code translation on, so the
// keyboard's bytes arrive in the first scan-code set.
#include "vorix/serio.h"
#include "vorix/libps2.h"
#include "vorix/mutex.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/irq.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "asm/io.h"

#define I8042_DATA_REG 0x60
#define I8042_STATUS_REG 0x64
#define I8042_COMMAND_REG 0x64
#define I8042_STR_OBF 0x01
#define I8042_STR_IBF 0x02
#define I8042_STR_AUXDATA 0x20
#define I8042_STR_TIMEOUT 0x40
#define I8042_STR_PARITY 0x80
#define I8042_CMD_CTL_RCTR 0x0020
#define I8042_CMD_CTL_WCTR 0x1060
#define I8042_CMD_CTL_TEST 0x01aa
#define I8042_CTR_KBDINT 0x01
#define I8042_CTR_AUXINT 0x02
#define I8042_CTR_KBDDIS 0x10
#define I8042_CTR_AUXDIS 0x20
#define I8042_CTR_XLATE 0x40
#define I8042_KBD_IRQ 1
#define I8042_CTL_TIMEOUT 10000
#define I8042_BUFFER_SIZE 16

extern "C" {

static DEFINE_SPINLOCK(i8042_lock);
// Serialises whole PS/2 conversations, which the controller would mix
// between its ports.
static DEFINE_MUTEX(i8042_mutex);
static unsigned char i8042_ctr;
static serio i8042_kbd_port;
static bool i8042_kbd_irq_registered;

static int i8042_wait_read(void)
{
	int i = 0;
	while (!(inb(I8042_STATUS_REG) & I8042_STR_OBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return -(i == I8042_CTL_TIMEOUT);
}

static int i8042_wait_write(void)
{
	int i = 0;
	while ((inb(I8042_STATUS_REG) & I8042_STR_IBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return -(i == I8042_CTL_TIMEOUT);
}

static int i8042_flush(void)
{
	int i = 0;
	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	while ((inb(I8042_STATUS_REG) & I8042_STR_OBF) && i < I8042_BUFFER_SIZE) {
		udelay(50);
		(void)inb(I8042_DATA_REG);
		i++;
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return i;
}

// A controller command: the low byte is the command, bits 8-11 the bytes
// sent after it, bits 12-15 the bytes read back.
static int __i8042_command(unsigned char *param, int command)
{
	if (i8042_wait_write())
		return -1;
	outb((u8)(command & 0xff), I8042_COMMAND_REG);
	for (int i = 0; i < ((command >> 12) & 0xf); i++) {
		if (i8042_wait_write())
			return -1;
		outb(param[i], I8042_DATA_REG);
	}
	for (int i = 0; i < ((command >> 8) & 0xf); i++) {
		if (i8042_wait_read())
			return -1;
		param[i] = inb(I8042_DATA_REG);
	}
	return 0;
}

static int i8042_command(unsigned char *param, int command)
{
	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	int ret = __i8042_command(param, command);
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}

void i8042_lock_chip(void) __acquires(i8042_mutex) { mutex_lock(&i8042_mutex); }
void i8042_unlock_chip(void) __releases(i8042_mutex) { mutex_unlock(&i8042_mutex); }
bool i8042_check_port_owner(const serio *port) { return port == &i8042_kbd_port; }

static int i8042_kbd_write(serio *, unsigned char c)
{
	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	int ret = i8042_wait_write();
	if (!ret)
		outb(c, I8042_DATA_REG);
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}

static int i8042_interrupt(int, void *)
{
	unsigned long flags;
	int handled = 0;
	for (;;) {
		spin_lock_irqsave(&i8042_lock, flags);
		unsigned char str = inb(I8042_STATUS_REG);
		if (!(str & I8042_STR_OBF)) {
			spin_unlock_irqrestore(&i8042_lock, flags);
			break;
		}
		unsigned char data = inb(I8042_DATA_REG);
		spin_unlock_irqrestore(&i8042_lock, flags);
		handled = 1;
		if (str & I8042_STR_AUXDATA)
			continue;
		unsigned dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) | ((str & I8042_STR_TIMEOUT) ? SERIO_TIMEOUT : 0);
		serio_interrupt(&i8042_kbd_port, data, dfl);
	}
	return handled;
}

static int __init i8042_init(void)
{
	// Nothing answers at the status port: no controller.
	if (inb(I8042_STATUS_REG) == 0xff) {
		printk(KERN_INFO "i8042: no controller found\n");
		return -ENODEV;
	}
	i8042_flush();
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_RCTR)) {
		printk(KERN_ERR "i8042.c: Can't read CTR while initializing i8042.\n");
		return -EIO;
	}
	i8042_ctr &= (unsigned char)~(I8042_CTR_KBDDIS | I8042_CTR_KBDINT | I8042_CTR_AUXINT);
	i8042_ctr |= I8042_CTR_XLATE | I8042_CTR_AUXDIS;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
		printk(KERN_ERR "i8042.c: Can't write CTR while initializing i8042.\n");
		return -EIO;
	}
	i8042_flush();
	if (request_irq(I8042_KBD_IRQ, i8042_interrupt, 0, "i8042", &i8042_kbd_port) == 0)
		i8042_kbd_irq_registered = true;
	else
		return -EBUSY;
	i8042_ctr |= I8042_CTR_KBDINT;
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
		printk(KERN_ERR "i8042.c: Can't write CTR while initializing i8042.\n");
		return -EIO;
	}
	printk(KERN_INFO "serio: i8042 KBD port at 0x60,0x64 irq 1\n");
	i8042_kbd_port.id.type = SERIO_8042_XL;
	i8042_kbd_port.write = i8042_kbd_write;
	__builtin_strcpy(i8042_kbd_port.name, "i8042 KBD port");
	__builtin_strcpy(i8042_kbd_port.phys, "isa0060/serio0");
	serio_register_port(&i8042_kbd_port);
	return 0;
}
device_initcall(i8042_init);

} // extern "C"
