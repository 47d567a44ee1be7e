// The i8042 keyboard controller: a keyboard port and an auxiliary port
// (or, behind an active multiplexer, four), each a serio port, fed from
// the controller's two interrupt lines. The controller is tested and
// configured once at probe, put back as the firmware left it on
// shutdown and suspend, and rebuilt on resume.
#define MODULE_PARAM_PREFIX "i8042."
#include "drivers/input/serio/i8042.h"
#include "vorix/export.h"
#include "vorix/serio.h"
#include "vorix/libps2.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/panic.h"
#include "vorix/platform_device.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "asm/io.h"

#define I8042_STR_OBF 0x01
#define I8042_STR_IBF 0x02
#define I8042_STR_MUXERR 0x04
#define I8042_STR_KEYLOCK 0x10
#define I8042_STR_AUXDATA 0x20
#define I8042_STR_TIMEOUT 0x40
#define I8042_STR_PARITY 0x80

#define I8042_CMD_CTL_RCTR 0x0120
#define I8042_CMD_CTL_WCTR 0x1060
#define I8042_CMD_CTL_TEST 0x01aa
#define I8042_CMD_AUX_DISABLE 0x00a7
#define I8042_CMD_AUX_ENABLE 0x00a8
#define I8042_CMD_AUX_TEST 0x01a9
#define I8042_CMD_AUX_LOOP 0x11d3
#define I8042_CMD_AUX_LOOP_IRQ 0x10d3
#define I8042_CMD_AUX_SEND 0x10d4
#define I8042_CMD_MUX_PFX 0x0090
#define I8042_CMD_MUX_SEND 0x1090
#define I8042_CMD_DRITEK 0x1059

#define I8042_CTR_KBDINT 0x01
#define I8042_CTR_AUXINT 0x02
#define I8042_CTR_IGNKEYLOCK 0x08
#define I8042_CTR_KBDDIS 0x10
#define I8042_CTR_AUXDIS 0x20
#define I8042_CTR_XLATE 0x40

#define I8042_RET_CTL_TEST 0x55
#define I8042_CTL_TIMEOUT 10000
#define I8042_BUFFER_SIZE 16
#define I8042_KBD_PORT_NO 0
#define I8042_AUX_PORT_NO 1
#define I8042_MUX_PORT_NO 2
#define I8042_NUM_MUX_PORTS 4
#define I8042_NUM_PORTS (I8042_MUX_PORT_NO + I8042_NUM_MUX_PORTS)

extern "C" {

bool i8042_nokbd;
module_param_named(nokbd, i8042_nokbd, bool, 0);
bool i8042_noaux;
module_param_named(noaux, i8042_noaux, bool, 0);
bool i8042_nomux;
module_param_named(nomux, i8042_nomux, bool, 0);
static bool i8042_unlock;
module_param_named(unlock, i8042_unlock, bool, 0);
bool i8042_reset;
module_param_named(reset, i8042_reset, bool, 0);
static bool i8042_direct;
module_param_named(direct, i8042_direct, bool, 0);
static bool i8042_dumbkbd;
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
bool i8042_noloop;
module_param_named(noloop, i8042_noloop, bool, 0);
bool i8042_notimeout;
module_param_named(notimeout, i8042_notimeout, bool, 0);
bool i8042_dritek;
module_param_named(dritek, i8042_dritek, bool, 0);
bool i8042_nopnp;
module_param_named(nopnp, i8042_nopnp, bool, 0);
static bool i8042_debug;
module_param_named(debug, i8042_debug, bool, 0600);
static unsigned int i8042_blink_frequency = 500;
module_param_named(panicblink, i8042_blink_frequency, uint, 0600);

static unsigned long i8042_start_time;

#define dbg(format, ...)                                                                      \
	do {                                                                                  \
		if (i8042_debug)                                                              \
			printk(KERN_DEBUG "drivers/input/serio/i8042.cc: " format " [%d]\n",   \
			       ##__VA_ARGS__, (int)(jiffies - i8042_start_time));             \
	} while (0)

struct i8042_port {
	serio *serio;
	int irq;
	bool exists;
	signed char mux;
};

unsigned long i8042_data_reg = I8042_DATA_REG_DEFAULT;
unsigned long i8042_command_reg = I8042_COMMAND_REG_DEFAULT;
int i8042_kbd_irq = I8042_KBD_IRQ_DEFAULT;
int i8042_aux_irq = I8042_AUX_IRQ_DEFAULT;

static DEFINE_SPINLOCK(i8042_lock);	/* every register access */
// Serialises whole PS/2 conversations, which the controller would mix
// between its ports.
static DEFINE_MUTEX(i8042_mutex);
static i8042_port i8042_ports[I8042_NUM_PORTS];
static unsigned char i8042_ctr;
static unsigned char i8042_initial_ctr;
static bool i8042_mux_present;
static bool i8042_kbd_irq_registered;
static bool i8042_aux_irq_registered;
static unsigned char i8042_suppress_kbd_ack;
static platform_device *i8042_platform_device;
static bool i8042_irq_being_tested;
static completion i8042_aux_irq_delivered;

static inline unsigned char i8042_read_status(void) { return inb((u16)i8042_command_reg); }
static inline unsigned char i8042_read_data(void) { return inb((u16)i8042_data_reg); }
static inline void i8042_write_data(unsigned char v) { outb(v, (u16)i8042_data_reg); }
static inline void i8042_write_command(unsigned char v) { outb(v, (u16)i8042_command_reg); }

void i8042_lock_chip(void) __acquires(i8042_mutex) { mutex_lock(&i8042_mutex); }
EXPORT_SYMBOL(i8042_lock_chip);
void i8042_unlock_chip(void) __releases(i8042_mutex) { mutex_unlock(&i8042_mutex); }
EXPORT_SYMBOL(i8042_unlock_chip);

bool i8042_check_port_owner(const serio *port)
{
	for (auto &p : i8042_ports)
		if (p.serio && p.serio == port)
			return true;
	return false;
}
EXPORT_SYMBOL(i8042_check_port_owner);

static int i8042_wait_read(void)
{
	int i = 0;
	while (!(i8042_read_status() & I8042_STR_OBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return -(i == I8042_CTL_TIMEOUT);
}

static int i8042_wait_write(void)
{
	int i = 0;
	while ((i8042_read_status() & I8042_STR_IBF) && i < I8042_CTL_TIMEOUT) {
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
	unsigned char str;
	while (((str = i8042_read_status()) & I8042_STR_OBF) && i < I8042_BUFFER_SIZE) {
		udelay(50);
		unsigned char data = i8042_read_data();
		i++;
		dbg("%02x <- i8042 (flush, %s)", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return i;
}

// The low byte is the command, bits 8-11 the result bytes read back and
// bits 12-15 the parameter bytes written after it.
static int __i8042_command(unsigned char *param, int command)
{
	if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
		return -1;
	if (i8042_wait_write())
		return -1;
	dbg("%02x -> i8042 (command)", command & 0xff);
	i8042_write_command((unsigned char)(command & 0xff));
	for (int i = 0; i < ((command >> 12) & 0xf); i++) {
		if (i8042_wait_write())
			return -1;
		dbg("%02x -> i8042 (parameter)", param[i]);
		i8042_write_data(param[i]);
	}
	for (int i = 0; i < ((command >> 8) & 0xf); i++) {
		if (i8042_wait_read()) {
			dbg("     -- i8042 (timeout)");
			return -1;
		}
		// The loopback's byte must come back from the auxiliary side.
		if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
			dbg("     -- i8042 (auxerr)");
			return -1;
		}
		param[i] = i8042_read_data();
		dbg("%02x <- i8042 (return)", param[i]);
	}
	return 0;
}

int i8042_command(unsigned char *param, int command)
{
	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	int ret = __i8042_command(param, command);
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}
EXPORT_SYMBOL(i8042_command);

static int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version);

static int i8042_write_ctr(void)
{
	return i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR);
}

static int i8042_kbd_write(serio *, unsigned char c)
{
	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	int ret = i8042_wait_write();
	if (!ret) {
		dbg("%02x -> i8042 (kbd-data)", c);
		i8042_write_data(c);
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}

static int i8042_aux_write(serio *serio, unsigned char c)
{
	i8042_port *port = (i8042_port *)serio->port_data;
	return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + port->mux);
}

// Where a multiplexed byte came from and how it arrived. A byte the
// controller flagged as an error names its port only when the last good
// byte is recent enough to lend it its status; error codes become a
// resend with the reason.
static unsigned long i8042_mux_last_transmit;
static unsigned char i8042_mux_last_str;

static unsigned i8042_mux_decode(unsigned char *str, unsigned char *data, unsigned long now)
{
	unsigned dfl = 0;
	if (*str & I8042_STR_MUXERR) {
		dbg("MUX error, status is %02x, data is %02x", *str, *data);
		switch (*data) {
		default:
			if (time_before(now, i8042_mux_last_transmit + HZ / 10)) {
				*str = i8042_mux_last_str;
				break;
			}
			[[fallthrough]];
		case 0xfc:
		case 0xfd:
		case 0xfe:
			dfl = SERIO_TIMEOUT;
			*data = 0xfe;
			break;
		case 0xff:
			dfl = SERIO_PARITY;
			*data = 0xfe;
			break;
		}
	}
	i8042_mux_last_str = *str;
	i8042_mux_last_transmit = now;
	return dfl;
}

static int i8042_interrupt(int irq, void *)
{
	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	unsigned char str = i8042_read_status();
	if (!(str & I8042_STR_OBF)) {
		spin_unlock_irqrestore(&i8042_lock, flags);
		if (irq)
			dbg("Interrupt %d, without any data", irq);
		return IRQ_NONE;
	}
	unsigned char data = i8042_read_data();
	spin_unlock_irqrestore(&i8042_lock, flags);

	unsigned dfl;
	unsigned port_no;
	if (i8042_mux_present && (str & I8042_STR_AUXDATA)) {
		dfl = i8042_mux_decode(&str, &data, jiffies);
		port_no = I8042_MUX_PORT_NO + ((str >> 6) & 3);
	} else {
		dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) |
		      ((str & I8042_STR_TIMEOUT) && !i8042_notimeout ? SERIO_TIMEOUT : 0);
		port_no = (str & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
	}
	dbg("%02x <- i8042 (interrupt, %d, %d%s%s)", data, port_no, irq, dfl & SERIO_PARITY ? ", bad parity" : "",
	    dfl & SERIO_TIMEOUT ? ", timeout" : "");

	if (i8042_suppress_kbd_ack && port_no == I8042_KBD_PORT_NO && (data == 0xfa || data == 0xfe)) {
		i8042_suppress_kbd_ack--;
		return IRQ_HANDLED;
	}

	i8042_port *port = &i8042_ports[port_no];
	if (port->exists)
		(void)serio_interrupt(port->serio, data, dfl);
	return IRQ_HANDLED;
}

static int i8042_start(serio *serio)
{
	i8042_port *port = (i8042_port *)serio->port_data;
	port->exists = true;
	__sync_synchronize();
	return 0;
}

// Either line may carry a byte of either side: both must be idle before
// the port's serio may go.
static void i8042_stop(serio *serio)
{
	i8042_port *port = (i8042_port *)serio->port_data;
	port->exists = false;
	synchronize_irq((unsigned)i8042_aux_irq);
	synchronize_irq((unsigned)i8042_kbd_irq);
	port->serio = nullptr;
}

// Leaves the port enabled with its state cleared.
static void i8042_port_close(serio *serio)
{
	bool aux = serio == i8042_ports[I8042_AUX_PORT_NO].serio;
	unsigned char irq_bit = aux ? I8042_CTR_AUXINT : I8042_CTR_KBDINT;
	unsigned char disable_bit = aux ? I8042_CTR_AUXDIS : I8042_CTR_KBDDIS;
	const char *port_name = aux ? "AUX" : "KBD";

	i8042_ctr &= (unsigned char)~irq_bit;
	if (i8042_write_ctr())
		printk(KERN_WARNING "i8042: Can't write CTR while closing %s port.\n", port_name);
	udelay(50);
	i8042_ctr &= (unsigned char)~disable_bit;
	i8042_ctr |= irq_bit;
	if (i8042_write_ctr())
		printk(KERN_ERR "i8042: Can't reactivate %s port.\n", port_name);
	(void)i8042_interrupt(0, nullptr);
}

static int i8042_controller_check(void)
{
	if (i8042_flush() == I8042_BUFFER_SIZE) {
		printk(KERN_ERR "i8042: No controller found.\n");
		return -ENODEV;
	}
	return 0;
}

static int i8042_controller_selftest(void)
{
	if (!i8042_reset)
		return 0;
	for (int i = 0; i < 6; i++) {
		unsigned char param;
		if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
			printk(KERN_ERR "i8042: i8042 controller self test timeout.\n");
			return -ENODEV;
		}
		if (param == I8042_RET_CTL_TEST)
			return 0;
		printk(KERN_ERR "i8042: i8042 controller selftest failed. (%#x != %#x)\n", param, I8042_RET_CTL_TEST);
		msleep(50);
	}
	printk(KERN_INFO "i8042: giving up on controller selftest, continuing anyway...\n");
	return 0;
}

static int i8042_controller_init(void)
{
	unsigned char ctr[2] = {0, 0};
	int n = 0;
	do {
		if (n >= 10) {
			printk(KERN_ERR "i8042: Unable to get stable CTR read.\n");
			return -EIO;
		}
		if (n != 0)
			udelay(50);
		if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
			printk(KERN_ERR "i8042: Can't read CTR while initializing i8042.\n");
			return -EIO;
		}
	} while (n < 2 || ctr[0] != ctr[1]);

	i8042_initial_ctr = i8042_ctr = ctr[0];
	i8042_ctr |= I8042_CTR_KBDDIS;
	i8042_ctr &= (unsigned char)~I8042_CTR_KBDINT;

	unsigned long flags;
	spin_lock_irqsave(&i8042_lock, flags);
	if (~i8042_read_status() & I8042_STR_KEYLOCK) {
		if (i8042_unlock)
			i8042_ctr |= I8042_CTR_IGNKEYLOCK;
		else
			printk(KERN_WARNING "i8042: Warning: Keylock active.\n");
	}
	spin_unlock_irqrestore(&i8042_lock, flags);

	if (~i8042_ctr & I8042_CTR_XLATE)
		i8042_direct = true;
	if (i8042_direct)
		i8042_ctr &= (unsigned char)~I8042_CTR_XLATE;

	if (i8042_write_ctr()) {
		printk(KERN_ERR "i8042: Can't write CTR while initializing i8042.\n");
		return -EIO;
	}
	(void)i8042_flush();
	return 0;
}

static void i8042_controller_reset(void)
{
	(void)i8042_flush();
	i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
	i8042_ctr &= (unsigned char)~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
	if (i8042_write_ctr())
		printk(KERN_WARNING "i8042: Can't write CTR while resetting.\n");
	if (i8042_mux_present)
		(void)i8042_set_mux_mode(false, nullptr);
	(void)i8042_controller_selftest();
	if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
		printk(KERN_WARNING "i8042: Can't restore CTR.\n");
}

static int i8042_enable_kbd_port(void)
{
	i8042_ctr &= (unsigned char)~I8042_CTR_KBDDIS;
	i8042_ctr |= I8042_CTR_KBDINT;
	if (i8042_write_ctr()) {
		i8042_ctr &= (unsigned char)~I8042_CTR_KBDINT;
		i8042_ctr |= I8042_CTR_KBDDIS;
		printk(KERN_ERR "i8042: Failed to enable KBD port.\n");
		return -EIO;
	}
	return 0;
}

static int i8042_enable_aux_port(void)
{
	i8042_ctr &= (unsigned char)~I8042_CTR_AUXDIS;
	i8042_ctr |= I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
		i8042_ctr |= I8042_CTR_AUXDIS;
		printk(KERN_ERR "i8042: Failed to enable AUX port.\n");
		return -EIO;
	}
	return 0;
}

// Multiplexed ports are enabled one by one through the port prefix, then
// the auxiliary side as a whole.
static int i8042_enable_mux_ports(void)
{
	unsigned char param;
	for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
		(void)i8042_command(&param, I8042_CMD_MUX_PFX + i);
		(void)i8042_command(&param, I8042_CMD_AUX_ENABLE);
	}
	return i8042_enable_aux_port();
}

// The controller answers a fixed loopback sequence: the last byte comes
// back changed into the multiplexer's version when the mode switched.
static int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
	unsigned char param, val;

	(void)i8042_flush();
	param = val = 0xf0;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
		return -1;
	param = val = multiplex ? 0x56 : 0xf6;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
		return -1;
	param = val = multiplex ? 0xa4 : 0xa5;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val)
		return -1;
	// 0xac is what a plain controller's broken loopback answers.
	if (param == 0xac)
		return -1;
	if (mux_version)
		*mux_version = param;
	return 0;
}

static int i8042_check_mux(void)
{
	unsigned char mux_version;
	if (i8042_set_mux_mode(true, &mux_version))
		return -1;
	printk(KERN_INFO "i8042: Detected active multiplexing controller, rev %d.%d.\n", (mux_version >> 4) & 0xf,
	       mux_version & 0xf);
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		printk(KERN_ERR "i8042: Failed to disable AUX port, can't use MUX.\n");
		return -EIO;
	}
	i8042_mux_present = true;
	return 0;
}

static void i8042_dritek_enable(void)
{
	unsigned char param = 0x90;
	int error = i8042_command(&param, I8042_CMD_DRITEK);
	if (error)
		printk(KERN_WARNING "Failed to enable DRITEK extension: %d\n", error);
}

static int i8042_toggle_aux(bool on)
{
	unsigned char param;
	if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
		return -1;
	for (int i = 0; i < 100; i++) {
		udelay(50);
		if (i8042_command(&param, I8042_CMD_CTL_RCTR))
			return -1;
		if (!(param & I8042_CTR_AUXDIS) == on)
			return 0;
	}
	return -1;
}

static int i8042_aux_test_irq(int, void *)
{
	unsigned long flags;
	int ret = IRQ_NONE;
	spin_lock_irqsave(&i8042_lock, flags);
	unsigned char str = i8042_read_status();
	if (str & I8042_STR_OBF) {
		unsigned char data = i8042_read_data();
		dbg("%02x <- i8042 (aux_test_irq, %s)", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
		if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
			complete(&i8042_aux_irq_delivered);
		ret = IRQ_HANDLED;
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}

// 0 when the auxiliary port is there and its interrupt arrives.
static int i8042_check_aux(void)
{
	int retval = -1;
	bool irq_registered = false;
	bool aux_loop_broken = false;
	unsigned long flags;
	unsigned char param;

	(void)i8042_flush();
	param = 0x5a;
	retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
	if (retval || param != 0x5a) {
		if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff))
			return -1;
		if (!retval)
			aux_loop_broken = true;
	}

	if (i8042_toggle_aux(false)) {
		printk(KERN_WARNING "Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
		printk(KERN_WARNING "If AUX port is really absent please use the 'i8042.noaux' option.\n");
	}
	if (i8042_toggle_aux(true))
		return -1;

	if (i8042_noloop || i8042_bypass_aux_irq_test || aux_loop_broken) {
		retval = 0;
		goto out;
	}

	// Without the test interrupt the check ends with the first loopback's
	// answer.
	if (request_irq((unsigned)i8042_aux_irq, i8042_aux_test_irq, IRQF_SHARED_LINE, "i8042",
			i8042_platform_device))
		goto out;
	irq_registered = true;
	if (i8042_enable_aux_port())
		goto out;

	spin_lock_irqsave(&i8042_lock, flags);
	init_completion(&i8042_aux_irq_delivered);
	i8042_irq_being_tested = true;
	param = 0xa5;
	retval = __i8042_command(&param, I8042_CMD_AUX_LOOP_IRQ);
	spin_unlock_irqrestore(&i8042_lock, flags);
	if (retval)
		goto out;

	if (wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250)) == 0) {
		dbg("     -- i8042 (aux irq test timeout)");
		(void)i8042_flush();
		retval = -1;
	}

out:
	i8042_irq_being_tested = false;
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
	if (i8042_write_ctr())
		retval = -1;
	if (irq_registered)
		free_irq((unsigned)i8042_aux_irq, i8042_platform_device);
	return retval;
}

static serio *i8042_create_port(unsigned port_no)
{
	serio *serio = (struct serio *)kzalloc(sizeof(struct serio), GFP_KERNEL);
	if (!serio)
		return nullptr;
	i8042_port *port = &i8042_ports[port_no];
	serio->id.type = SERIO_8042;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->close = i8042_port_close;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device->dev;
	port->mux = -1;
	if (port_no == I8042_KBD_PORT_NO) {
		serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
		serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
		strlcpy(serio->name, "i8042 KBD port", sizeof(serio->name));
		strlcpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
		port->irq = i8042_kbd_irq;
	} else if (port_no == I8042_AUX_PORT_NO) {
		serio->write = i8042_aux_write;
		strlcpy(serio->name, "i8042 AUX port", sizeof(serio->name));
		strlcpy(serio->phys, "isa0060/serio1", sizeof(serio->phys));
		port->irq = i8042_aux_irq;
	} else {
		int idx = (int)port_no - I8042_MUX_PORT_NO;
		serio->write = i8042_aux_write;
		serio->close = nullptr;
		snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", idx);
		snprintf(serio->phys, sizeof(serio->phys), "isa0060/serio%d", idx + 1);
		port->mux = (signed char)idx;
		port->irq = i8042_aux_irq;
	}
	port->serio = serio;
	return serio;
}

static void i8042_free_port(unsigned port_no)
{
	kfree(i8042_ports[port_no].serio);
	i8042_ports[port_no].serio = nullptr;
}

static void i8042_free_aux_ports(void)
{
	for (unsigned i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++)
		i8042_free_port(i);
}

static int i8042_setup_aux(void)
{
	if (i8042_check_aux())
		return -ENODEV;

	int (*enable)(void);
	if (!i8042_nomux && !i8042_check_mux()) {
		for (unsigned i = 0; i < I8042_NUM_MUX_PORTS; i++)
			if (!i8042_create_port(I8042_MUX_PORT_NO + i)) {
				i8042_free_aux_ports();
				return -ENOMEM;
			}
		enable = i8042_enable_mux_ports;
	} else {
		if (!i8042_create_port(I8042_AUX_PORT_NO))
			return -ENOMEM;
		enable = i8042_enable_aux_port;
	}

	int error = request_irq((unsigned)i8042_aux_irq, i8042_interrupt, IRQF_SHARED_LINE, "i8042",
				i8042_platform_device);
	if (error) {
		i8042_free_aux_ports();
		return error;
	}
	// A side that cannot be enabled is simply absent.
	if (enable()) {
		free_irq((unsigned)i8042_aux_irq, i8042_platform_device);
		i8042_free_aux_ports();
		return 0;
	}
	i8042_aux_irq_registered = true;
	return 0;
}

static int i8042_setup_kbd(void)
{
	if (!i8042_create_port(I8042_KBD_PORT_NO))
		return -ENOMEM;
	int error = request_irq((unsigned)i8042_kbd_irq, i8042_interrupt, IRQF_SHARED_LINE, "i8042",
				i8042_platform_device);
	if (error)
		goto err_free_port;
	error = i8042_enable_kbd_port();
	if (error)
		goto err_free_irq;
	i8042_kbd_irq_registered = true;
	return 0;
err_free_irq:
	free_irq((unsigned)i8042_kbd_irq, i8042_platform_device);
err_free_port:
	i8042_free_port(I8042_KBD_PORT_NO);
	return error;
}

static void i8042_free_irqs(void)
{
	if (i8042_aux_irq_registered)
		free_irq((unsigned)i8042_aux_irq, i8042_platform_device);
	if (i8042_kbd_irq_registered)
		free_irq((unsigned)i8042_kbd_irq, i8042_platform_device);
	i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

static int __init i8042_probe(platform_device *)
{
	int error = i8042_controller_selftest();
	if (error)
		return error;
	error = i8042_controller_init();
	if (error)
		return error;
	if (i8042_dritek)
		i8042_dritek_enable();

	if (!i8042_noaux) {
		error = i8042_setup_aux();
		if (error && error != -ENODEV && error != -EBUSY)
			goto out_fail;
	}
	if (!i8042_nokbd) {
		error = i8042_setup_kbd();
		if (error)
			goto out_fail;
	}

	for (auto &port : i8042_ports) {
		if (!port.serio)
			continue;
		printk(KERN_INFO "serio: %s at %#lx,%#lx irq %d\n", port.serio->name, i8042_data_reg,
		       i8042_command_reg, port.irq);
		serio_register_port(port.serio);
	}
	return 0;

out_fail:
	i8042_free_aux_ports();
	i8042_free_irqs();
	i8042_controller_reset();
	return error;
}

static int i8042_remove(platform_device *)
{
	for (auto &port : i8042_ports)
		if (port.serio)
			serio_unregister_port(port.serio);
	i8042_free_irqs();
	i8042_controller_reset();
	return 0;
}

static void i8042_shutdown(platform_device *)
{
	i8042_controller_reset();
}

// Suspend and power-off hand the controller back as the firmware had it.
static int i8042_pm_reset(device *)
{
	i8042_controller_reset();
	return 0;
}

// The firmware may have touched the controller while we were away: it is
// rebuilt from the CTR found at start-up, and every side that had ports
// is enabled again.
static int i8042_pm_restore(device *)
{
	int error = i8042_controller_check();
	if (error)
		return error;
	error = i8042_controller_selftest();
	if (error)
		return error;

	i8042_ctr = i8042_initial_ctr;
	if (i8042_direct)
		i8042_ctr &= (unsigned char)~I8042_CTR_XLATE;
	i8042_ctr |= I8042_CTR_AUXDIS | I8042_CTR_KBDDIS;
	i8042_ctr &= (unsigned char)~(I8042_CTR_AUXINT | I8042_CTR_KBDINT);
	if (i8042_write_ctr()) {
		printk(KERN_WARNING "i8042: Can't write CTR to resume, retrying...\n");
		msleep(50);
		if (i8042_write_ctr()) {
			printk(KERN_ERR "i8042: CTR write retry failed\n");
			return -EIO;
		}
	}

	if (i8042_dritek)
		i8042_dritek_enable();

	if (i8042_mux_present) {
		if (i8042_set_mux_mode(true, nullptr) || i8042_enable_mux_ports())
			printk(KERN_WARNING "i8042: failed to resume active multiplexor, mouse won't work.\n");
	} else if (i8042_ports[I8042_AUX_PORT_NO].serio) {
		(void)i8042_enable_aux_port();
	}
	if (i8042_ports[I8042_KBD_PORT_NO].serio)
		(void)i8042_enable_kbd_port();

	(void)i8042_interrupt(0, nullptr);
	return 0;
}

static const dev_pm_ops i8042_pm_ops = {
	.suspend = i8042_pm_reset,
	.resume = i8042_pm_restore,
	.poweroff = i8042_pm_reset,
	.restore = i8042_pm_restore,
};

static platform_driver i8042_driver = {
	.remove = i8042_remove,
	.shutdown = i8042_shutdown,
	.driver = {.name = "i8042", .pm = &i8042_pm_ops},
};

// During a panic nothing else talks to the controller: the LED command
// goes straight to the data port, and the keyboard's two acknowledges are
// swallowed by the interrupt routine.
static long i8042_panic_blink_last;
static unsigned char i8042_panic_led;

#define I8042_BLINK_DELAY(d)                         \
	do {                                         \
		mdelay(1);                           \
		if (++(d) > 10)                      \
			return (d);                  \
	} while (0)

static long i8042_panic_blink(long count)
{
	long delay = 0;
	if (!i8042_blink_frequency)
		return 0;
	if (count - i8042_panic_blink_last < (long)i8042_blink_frequency)
		return 0;

	i8042_panic_led ^= 0x01 | 0x04;
	while (i8042_read_status() & I8042_STR_IBF)
		I8042_BLINK_DELAY(delay);
	dbg("%02x -> i8042 (panic blink)", 0xed);
	i8042_suppress_kbd_ack = 2;
	i8042_write_data(0xed);
	I8042_BLINK_DELAY(delay);
	while (i8042_read_status() & I8042_STR_IBF)
		I8042_BLINK_DELAY(delay);
	I8042_BLINK_DELAY(delay);
	dbg("%02x -> i8042 (panic blink)", i8042_panic_led);
	i8042_write_data(i8042_panic_led);
	I8042_BLINK_DELAY(delay);
	i8042_panic_blink_last = count;
	return delay;
}

#undef I8042_BLINK_DELAY

int __init i8042_init(void)
{
	i8042_kbd_irq = I8042_KBD_IRQ_DEFAULT;
	i8042_aux_irq = I8042_AUX_IRQ_DEFAULT;
	i8042_start_time = jiffies;

	int error = i8042_platform_init();
	if (error)
		return error;
	error = i8042_controller_check();
	if (error)
		goto err_platform_exit;
	i8042_platform_device = platform_device_alloc("i8042", -1);
	if (!i8042_platform_device) {
		error = -ENOMEM;
		goto err_platform_exit;
	}
	error = platform_device_add(i8042_platform_device);
	if (error)
		goto err_free_device;
	error = platform_driver_probe(&i8042_driver, i8042_probe);
	if (error)
		goto err_del_device;
	panic_blink = i8042_panic_blink;
	return 0;
err_del_device:
	platform_device_unregister(i8042_platform_device);
	i8042_platform_device = nullptr;
	goto err_platform_exit;
err_free_device:
	platform_device_put(i8042_platform_device);
	i8042_platform_device = nullptr;
err_platform_exit:
	i8042_platform_exit();
	return error;
}
device_initcall(i8042_init);

} // extern "C"
