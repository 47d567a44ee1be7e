// The 8250/16550 UART driver: the two legacy ports, type probing,
// registration with the serial core, start-up, interrupts shared along an
// IRQ chain, receive/transmit, line settings and the polled operations of
// the console.
#include "asm/io.h"
#include "vorix/console.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/nmi.h"
#include "vorix/platform_device.h"
#include "vorix/printk.h"
#include "vorix/serial_8250.h"
#include "vorix/serial_core.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysrq.h"
#include "vorix/timer.h"

#undef MODULE_PARAM_PREFIX
// The module parameters further down take this prefix, so nr_uarts is known as 8250.nr_uarts.
#define MODULE_PARAM_PREFIX "8250."

extern platform_driver serial8250_isa_driver;

namespace {
// Registers (offsets before the shift).
enum : int { UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
	     // One offset serves several registers. Offset 0 reads RX and writes TX, but with DLAB set
	     // in LCR it is the divisor's low byte; offset 2 reads IIR and writes FCR, but is EFR
	     // under the LCR values the probing code sets. Code that changes LCR must put it back
	     // before ordinary traffic resumes.
	     UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7 };
constexpr unsigned UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
		   UART_IER_UUE = 0x40;
// The NO_INT bit is inverted: set means nothing is pending. The busy-detect code 0x07 contains
// that bit too, so it looks idle to a plain NO_INT test and has to be compared in full, as the
// interrupt handler does.
constexpr unsigned UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x06, UART_IIR_THRI = 0x02, UART_IIR_BUSY = 0x07;
// The 16C950's indexed registers: index through SCR, value through ICR.
constexpr int UART_ICR = 5;
constexpr unsigned UART_ACR = 0x00, UART_CSR = 0x0c, UART_ACR_TXDIS = 0x02;
constexpr unsigned UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04;
constexpr unsigned UART_LCR_DLAB = 0x80, UART_LCR_SBC = 0x40, UART_LCR_WLEN8 = 0x03;
constexpr unsigned UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
		   UART_MCR_LOOP = 0x10;
constexpr unsigned UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
		   UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_BRK_ERROR_BITS = 0x1e;
// The low four bits say that a line changed and are cleared by reading MSR; the high four give the
// present levels. Code that reads MSR for another purpose therefore keeps the low bits in
// saved_msr.
constexpr unsigned UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
		   UART_MSR_ANY_DELTA = 0x0f, UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40,
		   UART_MSR_DCD = 0x80;

// Capabilities come from uart_config by port type, while the quirks below are found by testing the
// chip at hand.
constexpr unsigned UCAP_NATSEMI = 0x0008, UCAP_FIFO = 0x0100, UCAP_EFR = 0x0200, UCAP_SLEEP = 0x0400,
		   UCAP_AFE = 0x0800, UCAP_UUE = 0x1000;
constexpr unsigned UQUIRK_QUOT = 0x0001, UQUIRK_TXEN = 0x0002, UQUIRK_NOMSR = 0x0004, UQUIRK_THRE = 0x0008;

constexpr unsigned PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4,
		   PORT_16650 = 6, PORT_16650V2 = 7, PORT_16750 = 8, PORT_16C950 = 10, PORT_16654 = 11,
		   PORT_16850 = 12, PORT_RSA = 13, PORT_NS16550A = 14, PORT_XSCALE = 15, PORT_RM9000 = 16,
		   PORT_MAX = 18;
// Size of the fixed port table; nr_uarts is cut down to it during initialisation.
constexpr int UART_NR = 2;
// 1843200 / 16 is 115200, the speed at divisor 1; divisor 12 gives 9600.
constexpr int BASE_BAUD = 1843200 / 16;

struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	// transmit_chars writes up to this many bytes without looking at LSR again, so it must not
	// exceed the room that one THRE event promises. The ST16650V2 has a 32-byte FIFO but is loaded
	// with 16 at a time.
	unsigned short tx_loadsz;
	// Trigger and enable bits for speeds from 2400 baud up; set_termios adds the two clear bits,
	// so a 16550A gets 0x81 | 0x06 = 0x87.
	unsigned char fcr;
	unsigned int flags;
};

// Indexed directly by port->type, so the order of the rows has to follow the PORT_ constants,
// including rows 5, 9 and 17, which have no constant here. A new type needs both a row and a
// larger PORT_MAX.
constexpr serial8250_config uart_config[PORT_MAX + 1] = {
	{"unknown", 1, 1, 0x00, 0},
	{"8250", 1, 1, 0x00, 0},
	{"16450", 1, 1, 0x00, 0},
	{"16550", 1, 1, 0x00, 0},
	{"16550A", 16, 16, 0x81, UCAP_FIFO},
	{"Cirrus", 1, 1, 0x00, 0},
	{"ST16650", 1, 1, 0x00, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"ST16650V2", 32, 16, 0x41, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"TI16750", 64, 64, 0xA1, UCAP_FIFO | UCAP_SLEEP | UCAP_AFE},
	{"Startech", 1, 1, 0x00, 0},
	{"16C950/954", 128, 128, 0x81, UCAP_FIFO},
	{"ST16654", 64, 32, 0x61, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"XR16850", 128, 128, 0x81, UCAP_FIFO | UCAP_SLEEP},
	{"RSA", 2048, 2048, 0xC1, UCAP_FIFO},
	{"NS16550A", 16, 16, 0x81, UCAP_FIFO | UCAP_NATSEMI},
	{"XScale", 32, 32, 0x81, UCAP_FIFO | UCAP_UUE},
	{"RM9000", 16, 16, 0x81, UCAP_FIFO},
	{"OCTEON", 64, 64, 0x81, UCAP_FIFO},
	{"AR7", 16, 16, 0x01, UCAP_FIFO | UCAP_AFE},
};

struct irq_chain_entry;

// The core and the port operations pass around the embedded uart_port; up_of gets back from it to
// this structure.
struct uart_8250_port {
	uart_port port;
	// Runs serial8250_timeout for a port without an interrupt, or serial8250_backup_timeout behind
	// an interrupt that loses THRE events. Shutdown sets the function back to the first.
	timer_list poll_timer;
	// Links the ports of one interrupt in a ring without a separate head node: irq_chain_entry's
	// head points at one of these links.
	list_head chain_link;
	unsigned short caps;
	unsigned short quirks;
	unsigned int tx_burst;
	// The shadows hold what was last meant for registers that are changed bit by bit. mcr_and and
	// mcr_or are applied last to each MCR value that set_mctrl writes; 0xff and 0 leave it as it
	// is.
	unsigned char acr_shadow, ier_shadow, lcr_shadow, mcr_shadow, mcr_and, mcr_or;
	// accessor_type is the io type the register accessors were chosen for; a difference from
	// port.io_type means they must be chosen again. saved_lsr and saved_msr hold bits that a read
	// has cleared in the chip but that nobody has handled yet.
	unsigned char accessor_type, saved_lsr, saved_msr;
	void (*pm_hook)(uart_port *port, unsigned int state, unsigned int old);
	// A non-null parent in this resource marks a claim that is held; the release path relies on it
	// before unmapping.
	resource region;	/* the standard register window */
	resource rsa_region;
};

// One per interrupt line in use. It is the dev_id given to request_irq, so it must outlive the
// registration.
struct irq_chain_entry {
	irq_chain_entry *next_hash;	/* under hash_mutex */
	spinlock_t lock;
	list_head *head __guarded_by(lock);	/* and hash_mutex */
	int irq;	/* set before the entry is hashed */
};

uart_8250_port serial8250_ports[UART_NR];
uart_port *serial8250_pollable_ports[UART_NR];
// Number of table entries in use; loops over the ports run to this and not to UART_NR where unused
// entries must stay untouched.
unsigned int nr_uarts = UART_NR;
unsigned int share_irqs;
// Set, it skips the start-up test that detects UQUIRK_TXEN, for all ports; UARTF_NO_TXEN_TEST does
// the same for one.
unsigned int skip_txen_test;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);
// Covers irq_lists and the whole of linking and unlinking, including request_irq and free_irq,
// which may sleep and so cannot run under a chain's spinlock.
DEFINE_MUTEX(hash_mutex);
irq_chain_entry *irq_lists[32];

// A chain's first port as link and unlink see it: head changes only with
// hash_mutex held, and with the chain's lock too while its interrupt is
// registered.
static list_head *&chain_head(irq_chain_entry *i) __requires(hash_mutex) __no_lock_analysis { return i->head; }

struct old_serial_port {
	unsigned long port;
	unsigned int irq;
	u32 flags;
};
constexpr old_serial_port old_serial_ports[] = {
	{0x3F8, 4, UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST},
	{0x2F8, 3, UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST},
	{0x3E8, 4, UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST},
	{0x2E8, 3, UARTF_BOOT_AUTOCONF},
};

// Valid only for a uart_port that sits inside a uart_8250_port, not for a free-standing
// description such as the one probe builds on its stack.
uart_8250_port *up_of(uart_port *port) { return container_of(port, uart_8250_port, port); }

// The shift spreads the registers: with reg_shift 2, LSR at offset 5 is found 20 bytes above the
// base.
unsigned int io_serial_in(uart_port *p, int offset) { return inb((u16)(p->io_base + (offset << p->reg_shift))); }
void io_serial_out(uart_port *p, int offset, int value)
{
	outb((u8)value, (u16)(p->io_base + (offset << p->reg_shift)));
}
unsigned int mem_serial_in(uart_port *p, int offset) { return *(volatile u8 *)(p->mem_base + (offset << p->reg_shift)); }
void mem_serial_out(uart_port *p, int offset, int value)
{
	*(volatile u8 *)(p->mem_base + (offset << p->reg_shift)) = (u8)value;
}
// For buses that accept only whole-word access to the registers; the spacing still comes from
// reg_shift.
unsigned int mem32_serial_in(uart_port *p, int offset)
{
	return *(volatile u32 *)(p->mem_base + (offset << p->reg_shift));
}
void mem32_serial_out(uart_port *p, int offset, int value)
{
	*(volatile u32 *)(p->mem_base + (offset << p->reg_shift)) = (u32)value;
}

// A HUB6 board multiplexes its UARTs behind one address: the register is
// selected through the first port, then read or written through the next.
unsigned int hub6_serial_in(uart_port *p, int offset)
{
	// hub6_index counts from 1: index 1 with shift 0 selects LSR by writing 5.
	outb((u8)(p->hub6_index - 1 + (offset << p->reg_shift)), (u16)p->io_base);
	return inb((u16)(p->io_base + 1));
}
void hub6_serial_out(uart_port *p, int offset, int value)
{
	outb((u8)(p->hub6_index - 1 + (offset << p->reg_shift)), (u16)p->io_base);
	outb((u8)value, (u16)(p->io_base + 1));
}

// This UART keeps its IIR in the third byte of its first word, and an IER
// write with the UUE bit would switch it off.
unsigned int tsi_serial_in(uart_port *p, int offset)
{
	if (offset == UART_IIR)
		return (readl(p->mem_base) >> 16) & 0xff;
	return mem_serial_in(p, offset);
}
void tsi_serial_out(uart_port *p, int offset, int value)
{
	// The whole write is dropped, not just the bit. The XScale test in autoconfig_16550a then
	// reads back no UUE bit and leaves the type alone.
	if (offset == UART_IER && (value & UART_IER_UUE))
		return;
	mem_serial_out(p, offset, value);
}

void dwapb_serial_out(uart_port *p, int offset, int value);

// Overwrites both accessors, so a caller with its own has to install them after this call, as
// serial8250_register_port does.
void set_io_from_upio(uart_port *p)
{
	uart_8250_port *up = up_of(p);
	switch (p->io_type) {
	case UPIO_HUB6:
		p->read_reg = hub6_serial_in;
		p->write_reg = hub6_serial_out;
		break;
	case UPIO_TSI:
		p->read_reg = tsi_serial_in;
		p->write_reg = tsi_serial_out;
		break;
	case UPIO_DWAPB:
		p->read_reg = mem_serial_in;
		p->write_reg = dwapb_serial_out;
		break;
	case UPIO_MEM:
		p->read_reg = mem_serial_in;
		p->write_reg = mem_serial_out;
		break;
	case UPIO_MEM32:
	case UPIO_RM9000:
		p->read_reg = mem32_serial_in;
		p->write_reg = mem32_serial_out;
		break;
	default:
		p->read_reg = io_serial_in;
		p->write_reg = io_serial_out;
		break;
	}
	// Recorded last for config_port and startup, which compare it with io_type and call this again
	// when the two differ.
	up->accessor_type = p->io_type;
}

unsigned int serial_in(uart_8250_port *up, int offset) { return up->port.read_reg(&up->port, offset); }
void serial_out(uart_8250_port *up, int offset, unsigned int value) { up->port.write_reg(&up->port, offset, (int)value); }

// This UART ignores an LCR write while busy and raises busy-detect
// instead; the handler rewrites LCR from the copy kept here.
void dwapb_serial_out(uart_port *p, int offset, int value)
{
	uart_8250_port *up = up_of(p);
	// The copy is made before the write, because the busy-detect interrupt that write may cause
	// reads it.
	if (offset == UART_LCR)
		up->lcr_shadow = (unsigned char)value;
	mem_serial_out(p, offset, value);
	// Reading IER back pushes the write out to the device, so that the interrupt state it changes
	// has settled before the handler returns.
	if (offset == UART_TX || offset == UART_IER)
		(void)mem_serial_in(p, UART_IER);
}

// A register write that has reached the device before the next step.
void serial_out_sync(uart_8250_port *up, int offset, unsigned int value)
{
	serial_out(up, offset, value);
	// Memory writes may be posted on the way; a read from the same device forces them through. LCR
	// serves because reading it has no side effect.
	if (up->port.io_type == UPIO_MEM || up->port.io_type == UPIO_MEM32 || up->port.io_type == UPIO_DWAPB)
		(void)serial_in(up, UART_LCR);
}

void serial_icr_write(uart_8250_port *up, unsigned int offset, unsigned int value)
{
	// The index must be in SCR before the value goes to ICR, and LCR must not be at 0xBF, where
	// these offsets reach other registers.
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

// Index 0 of the indexed registers opens the rest for reading.
unsigned int serial_icr_read(uart_8250_port *up, unsigned int offset)
{
	constexpr unsigned UART_ACR_ICRRD = 0x40;
	// While this bit is set, offset 5 returns the indexed register instead of LSR. ACR is
	// therefore written back from its shadow before returning, or the next LSR read would yield
	// the wrong register.
	serial_icr_write(up, UART_ACR, up->acr_shadow | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	unsigned int value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr_shadow);
	return value;
}

// The divisor latch, with DLAB already set by the caller.
unsigned int serial_dl_read(uart_8250_port *up) { return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8; }
void serial_dl_write(uart_8250_port *up, unsigned int value)
{
	// Without DLAB these two bytes would go to TX and IER instead. A divisor of 0x180 is written
	// as 0x80 and then 0x01.
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// The last address of the 32-byte block the port lies in: for ports at 0x1a0 and 0x1a8 alike the
// result is 0x1bf.
unsigned long fourport_control(const uart_port *port) { return (port->io_base & 0xfe0) | 0x1f; }

// Jiffies between polls of a port: about half a character time.
unsigned long poll_timeout(unsigned int timeout) { return timeout <= 6 ? 1 : timeout / 2 - 2; }

void serial8250_clear_fifos(uart_8250_port *p)
{
	// Enabled first, then cleared, then switched off: the FIFOs are left empty and disabled, and
	// set_termios enables them again with the proper trigger level.
	if (p->caps & UCAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

extern "C" rwlock_t resource_lock;

// Claims [start, start+n) below the I/O or memory root, descending into a
// bus range that contains it. The tree changes under other processors: it
// is walked under the resource lock.
int claim_region(resource *r, resource *root, u64 start, unsigned long n, const char *name)
{
	r->start = start;
	// The end is inclusive: eight registers at 0x3F8 end at 0x3FF.
	r->end = start + n - 1;
	r->name = name;
	// BUSY marks the range as a driver's claim, which a later search refuses to descend into.
	r->flags = (root == &ioport_resource ? IORESOURCE_IO : IORESOURCE_MEM) | IORESOURCE_BUSY;
	r->parent = r->sibling = r->child = nullptr;
	for (;;) {
		if (request_resource(root, r) == 0)
			return 0;
		read_lock(&resource_lock);
		resource *c = root->child;
		// Looks for a child that holds the whole range. A partial overlap finds none and ends as
		// busy; a bus window without the BUSY flag becomes the next root. Each round goes one
		// level deeper.
		while (c && !(c->start <= r->start && c->end >= r->end))
			c = c->sibling;
		bool busy = !c || (c->flags & IORESOURCE_BUSY);
		read_unlock(&resource_lock);
		if (busy)
			return -EBUSY;
		root = c;
	}
}

int claim_io(resource *r, unsigned long start, unsigned long n, const char *name)
{
	return claim_region(r, &ioport_resource, start, n, name);
}

// Only a claim this port holds: one that failed leaves another owner's alone.
void release_io(resource *r) { (void)release_resource(r); }

// A register window: eight registers, spread by the shift, or the AU
// UART's fixed megabyte.
unsigned long serial8250_port_size(const uart_port *port)
{
	// A shift of 2 gives 32 bytes.
	return port->io_type == UPIO_AU ? 0x100000ul : 8ul << port->reg_shift;
}

bool serial8250_mem_type(const uart_port *port)
{
	// Relies on the numeric order of the UPIO constants: whatever lies between UPIO_MEM and
	// UPIO_DWAPB counts as memory-mapped.
	return port->io_type >= UPIO_MEM && port->io_type <= UPIO_DWAPB;
}

// On success a memory port has a usable mem_base. Failure leaves neither a claim nor a mapping
// behind, so the caller has nothing to undo.
int serial8250_request_std_resource(uart_8250_port *up)
{
	uart_port *port = &up->port;
	unsigned long size = serial8250_port_size(port);
	if (serial8250_mem_type(port)) {
		// TIOCSSERIAL can turn a port into a memory one by its physical
		// address alone: with nothing to map, its registers are nowhere.
		bool remap = port->map_base && (port->flags & UARTF_IOREMAP);
		if (!remap && !port->mem_base)
			return -EINVAL;
		// The caller supplied a mapping without a physical address: there is no range to claim,
		// and the mapping remains the caller's.
		if (!port->map_base)
			return 0;
		if (claim_region(&up->region, &iomem_resource, port->map_base, size, "serial"))
			return -EBUSY;
		if (remap) {
			port->mem_base = (unsigned char *)ioremap_nocache(port->map_base, size);
			if (!port->mem_base) {
				release_io(&up->region);
				return -ENOMEM;
			}
		}
		return 0;
	}
	if (port->io_type == UPIO_PORT || port->io_type == UPIO_HUB6)
		return claim_io(&up->region, port->io_base, size, "serial");
	return 0;
}

void serial8250_release_std_resource(uart_8250_port *up)
{
	// Undoes only what request_std_resource did: a mapping supplied by the caller, without
	// UARTF_IOREMAP, is left in place. The test looks at region.parent and so has to come before
	// the claim is released.
	uart_port *port = &up->port;
	// The mapping goes with the claim it was made under.
	if (serial8250_mem_type(port) && port->map_base && (port->flags & UARTF_IOREMAP) && up->region.parent) {
		iounmap(port->mem_base);
		port->mem_base = nullptr;
	}
	release_io(&up->region);
}

// The RSA board's extra registers sit just below the UART's.
int serial8250_request_rsa_resource(uart_8250_port *up)
{
	uart_port *port = &up->port;
	unsigned long size = serial8250_port_size(port);
	if (port->io_type != UPIO_PORT && port->io_type != UPIO_HUB6)
		return -EINVAL;
	// The arithmetic is unsigned, so a base below the window size would wrap round to a huge
	// address. A base of 0x3F8 gives the window 0x3F0 to 0x3F7.
	if (port->io_base < size)
		return -EBUSY;
	return claim_io(&up->rsa_region, port->io_base - size, size, "serial-rsa");
}

void serial8250_release_rsa_resource(uart_8250_port *up) { release_io(&up->rsa_region); }

// All or nothing: if the RSA window cannot be had, the standard one is given back.
int serial8250_request_port(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	int ret = serial8250_request_std_resource(up);
	if (ret == 0 && port->type == PORT_RSA) {
		ret = serial8250_request_rsa_resource(up);
		if (ret < 0)
			serial8250_release_std_resource(up);
	}
	return ret;
}

void serial8250_release_port(uart_port *port)
{
	// The type must still be the one the port was claimed under, since it decides whether the RSA
	// window is given back too.
	uart_8250_port *up = up_of(port);
	serial8250_release_std_resource(up);
	if (port->type == PORT_RSA)
		serial8250_release_rsa_resource(up);
}

// Some chips answer a zeroed divisor latch with their identification.
unsigned int autoconfig_read_divisor_id(uart_8250_port *up)
{
	unsigned int old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	// The running divisor and LCR are saved and put back, so the probe does not change the line's
	// speed. The identification sits in the high byte: 0x1000 means 0x10.
	unsigned int old_dl = serial_dl_read(up);
	serial_dl_write(up, 0);
	unsigned int id = serial_dl_read(up);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return id;
}

// The transmit FIFO's depth: as many bytes as come back round the
// loop-back at the highest speed.
int size_fifo(uart_8250_port *up)
{
	unsigned int old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	unsigned int old_fcr = serial_in(up, UART_IIR), old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// Loop-back keeps the test bytes off the wire. Divisor 1 makes the test short: from a 1.8432
	// MHz clock a ten-bit character takes about 87 microseconds, so the 20 ms wait covers some 230
	// of them. Whatever exceeds the receive FIFO is lost, which leaves its depth to be counted.
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	unsigned int old_dl = serial_dl_read(up);
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	for (unsigned int i = 0; i < 256; i++)
		serial_out(up, UART_TX, i);
	// A busy wait, because autoconfig calls down to here with the port lock held and interrupts
	// off.
	mdelay(20);
	int count = 0;
	// The limit of 256 ends the loop even if the data-ready bit stays set for good.
	while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
		(void)serial_in(up, UART_RX);
		count++;
	}
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

// A chip with an EFR at LCR 0xBF: the 16C950 names itself through its
// indexed registers, the XR16850 through its divisor latch; the ST parts
// differ in FIFO depth.
void autoconfig_has_efr(uart_8250_port *up)
{
	up->caps |= UCAP_EFR | UCAP_SLEEP;
	// serial_icr_read writes the shadow back to ACR, so it has to hold a known value before the
	// first indexed read.
	up->acr_shadow = 0;
	serial_out(up, UART_LCR, 0xBF);
	serial_out(up, UART_EFR, 0x10);
	serial_out(up, UART_LCR, 0);
	unsigned int id1 = serial_icr_read(up, 8), id2 = serial_icr_read(up, 9), id3 = serial_icr_read(up, 10),
		     rev = serial_icr_read(up, 11);
	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// This revision miscounts a divisor whose low byte is 0.
		if (id3 == 0x52 && rev == 0x01)
			up->quirks |= UQUIRK_QUOT;
		return;
	}
	// Only the high byte, which was DLM, carries the chip's identification.
	unsigned int id = autoconfig_read_divisor_id(up) >> 8;
	if (id == 0x10 || id == 0x12 || id == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// The relatives of the 16550A, each told by a register only it has; the
// first test that decides ends the search.
void autoconfig_16550a(uart_8250_port *up, unsigned int save_lcr)
{
	uart_port *port = &up->port;
	// The type to fall back on: it stays unless one of the tests below proves a relative.
	port->type = PORT_16550A;
	up->caps |= UCAP_FIFO;

	serial_out(up, UART_LCR, UART_LCR_DLAB);
	// Zero here may be a real EFR at rest or a register that ignores writes. Writing 0xA8 and
	// finding something other than 0 tells the two apart, and the register is set back to 0 either
	// way.
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			port->type = PORT_16650;
			up->caps |= UCAP_EFR | UCAP_SLEEP;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}
	serial_out(up, UART_LCR, 0xBF);
	// An Exar part with a 16-byte FIFO shows an EFR it does not have.
	if (serial_in(up, UART_EFR) == 0 && !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
		autoconfig_has_efr(up);
		return;
	}

	// A National Semiconductor SuperIO mirrors MCR's loop bit in its EXCR1.
	serial_out(up, UART_LCR, 0);
	unsigned int mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, 0xE0);
	unsigned int excr1 = serial_in(up, UART_IIR);
	// Two steps rule out a chance match. First the loop bits must agree; then MCR's is flipped and
	// EXCR1 must follow. With MCR 0x08 both bits are 0; after writing 0x18 a mirroring chip shows
	// 0x10 in EXCR1, which differs from the old MCR.
	if (!((excr1 ^ mcr) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, mcr ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, 0xE0);
		excr1 = serial_in(up, UART_IIR);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, mcr);
		if ((excr1 ^ mcr) & UART_MCR_LOOP) {
			// Into its high-speed mode, keeping the speed it had.
			serial_out(up, UART_LCR, 0xE0);
			// The clock becomes eight times as fast, 14745600 instead of 1843200, so the divisor
			// grows by the same factor: 12 becomes 96 and the line stays at 9600.
			unsigned int quot = serial_dl_read(up) << 3;
			serial_out(up, 0x04, (serial_in(up, 0x04) & 0x4f) | 0x10);
			serial_dl_write(up, quot);
			serial_out(up, UART_LCR, 0);
			// Later divisors are computed from this field, so it has to change together with the
			// chip's mode.
			port->uart_clock = 921600 * 16;
			port->type = PORT_NS16550A;
			up->caps |= UCAP_NATSEMI;
			return;
		}
	}

	// The TI16750's 64-byte FIFO bit.
	serial_out(up, UART_LCR, save_lcr | UART_LCR_DLAB);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	unsigned int status1 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, save_lcr);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	unsigned int status2 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (status1 == 6 && status2 == 7) {
		port->type = PORT_16750;
		up->caps |= UCAP_SLEEP | UCAP_AFE;
		return;
	}

	// The XScale's unit-enable bit in IER, which no 16550A keeps.
	unsigned int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, ier & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, ier | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			port->type = PORT_XSCALE;
			up->caps |= UCAP_UUE;
		}
	}
	// The original IER goes back whichever way the test ended; for an XScale, autoconfig sets the
	// unit-enable bit again once probing is over.
	serial_out(up, UART_IER, ier);
}

// Works out what UART sits at the port; leaves type 0 when none answers.
void autoconfig(uart_8250_port *up)
{
	uart_port *port = &up->port;
	if (!port->io_base && !port->mem_base)
		return;
	unsigned long flags;
	// Stays -1 when a test gives up early, which suppresses the capability warning at the end.
	int found_caps = -1;
	spin_lock_irqsave(&port->lock, flags);
	up->caps = 0;
	up->quirks = 0;
	if (!(port->flags & UARTF_BUGGY_UART)) {
		// The four low IER bits must hold both 0 and 0x0f. An empty bus that reads 0xff gives 0x0f
		// after the write of 0 and is turned away. Ports flagged as buggy skip this test.
		unsigned scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		unsigned scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		unsigned scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0f)
			goto out;
	}
	{
		unsigned save_mcr = serial_in(up, UART_MCR), save_lcr = serial_in(up, UART_LCR);
		if (!(port->flags & UARTF_SKIP_TEST)) {
			// In loop-back the modem outputs feed the inputs: 0x0A raises RTS and OUT2, which come
			// back as CTS (0x10) and DCD (0x80), so a real UART answers 0x90.
			serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
			unsigned status1 = serial_in(up, UART_MSR) & 0xF0;
			serial_out(up, UART_MCR, save_mcr);
			if (status1 != 0x90)
				goto out;
		}
		// Clears EFR on chips that have one, so that the FCR and IIR exchange below behaves as on
		// a plain 16550.
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, 0);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		// With the FIFO enabled the top two IIR bits tell the family: 0xC1 gives 3, a working
		// FIFO, while 0x01 gives 0, none at all.
		unsigned scratch = serial_in(up, UART_IIR) >> 6;
		switch (scratch) {
		case 0: {
			port->type = PORT_8250;
			// The scratch register separates the 16450 from the 8250. Two complementary patterns
			// are used so that a fixed bus value cannot pass, and the old content is put back.
			unsigned s = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, 0xa5);
			unsigned a = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, 0x5a);
			unsigned b = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, s);
			if (a == 0xa5 && b == 0x5a)
				port->type = PORT_16450;
			break;
		}
		case 1:
			port->type = PORT_UNKNOWN;
			break;
		case 2:
			port->type = PORT_16550;
			break;
		case 3:
			autoconfig_16550a(up, save_lcr);
			break;
		}
		serial_out(up, UART_LCR, save_lcr);
		found_caps = up->caps;
		port->fifo_size = uart_config[port->type].fifo_size;
		// From here on the table decides, not the probe: the detected bits are kept only for the
		// warning after the unlock.
		up->caps = (unsigned short)uart_config[port->type].flags;
		up->tx_burst = uart_config[port->type].tx_loadsz;
		if (port->type != PORT_UNKNOWN) {
			serial_out(up, UART_MCR, save_mcr);
			serial8250_clear_fifos(up);
			(void)serial_in(up, UART_RX);
			// Leaves all interrupt sources off; the unit-enable bit has to stay set or an XScale
			// UART would be switched off.
			serial_out(up, UART_IER, (up->caps & UCAP_UUE) ? UART_IER_UUE : 0);
		}
	}
out:
	spin_unlock_irqrestore(&port->lock, flags);
	// Printed after the unlock: the console may be this very port.
	if (found_caps >= 0 && (unsigned)found_caps != uart_config[port->type].flags)
		printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", (int)port->line,
		       (unsigned)found_caps, uart_config[port->type].flags);
}

// Finds the port's interrupt line by making the UART raise it while every
// unused line is watched.
void autoconfig_irq(uart_8250_port *up)
{
	uart_port *port = &up->port;
	u16 icp = (u16)fourport_control(port);
	unsigned char save_icp = 0;
	// FourPort's interrupt control port is an old ISA part: it gets the
	// bus's recovery time after each access.
	if (port->flags & UARTF_FOURPORT) {
		save_icp = inb_p(icp);
		outb_p(0x80, icp);
		(void)inb_p(icp);
	}
	// Whatever was left pending from before is forgotten first.
	(void)probe_irq_off(probe_irq_on());
	// MCR and IER are saved here because the port has to be driven through states that would
	// disturb normal use.
	unsigned save_mcr = serial_in(up, UART_MCR), save_ier = serial_in(up, UART_IER);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
	unsigned long irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	// On ordinary boards OUT2 connects the UART to the interrupt line. A FourPort has its own
	// control port for that, opened above with 0x80.
	if (port->flags & UARTF_FOURPORT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	// All four sources are enabled, and the four reads that follow clear what is already pending,
	// so that the byte sent next causes a fresh interrupt for the probe to see.
	serial_out(up, UART_IER, 0x0f);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xff);
	udelay(20);
	int irq = probe_irq_off(irqs);
	serial_out(up, UART_MCR, save_mcr);
	serial_out(up, UART_IER, save_ier);
	if (port->flags & UARTF_FOURPORT)
		outb_p(save_icp, icp);
	// probe_irq_off returns a negative number when several lines fired and 0 when none did. Both
	// end as irq 0, which makes startup poll the port.
	port->irq = irq > 0 ? (unsigned)irq : 0;
}

void serial8250_config_port(uart_port *port, int flags)
{
	uart_8250_port *up = up_of(port);
	// Without the register window nothing may be probed, so the port stays as it was.
	if (serial8250_request_std_resource(up) < 0)
		return;
	// The RSA window is claimed before the type is known and given back below unless the port
	// turns out to be an RSA. Failing to get it is no error.
	bool rsa = serial8250_request_rsa_resource(up) == 0;
	// The accessors must fit the io type before autoconfig touches the first register.
	if (port->io_type != up->accessor_type)
		set_io_from_upio(port);
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		autoconfig_irq(up);
	if (rsa && port->type != PORT_RSA)
		serial8250_release_rsa_resource(up);
	// Nothing was found, so the range is freed for whoever owns it.
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
}

// The handlers take the port, whose lock they need.
unsigned int check_modem_status(uart_port *port) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	// Adds change bits that start-up or the console took out of the chip earlier, so each is acted
	// on once. The returned value also carries the levels, which get_mctrl uses.
	unsigned int status = serial_in(up, UART_MSR) | up->saved_msr;
	up->saved_msr = 0;
	// Changes are counted and passed on only while modem interrupts are wanted and the port has a
	// state; otherwise they are dropped here.
	if ((status & UART_MSR_ANY_DELTA) && (up->ier_shadow & UART_IER_MSI) && port->state) {
		uart_state *st = port->state;
		if (status & UART_MSR_TERI)
			port->event_counts.rng++;
		if (status & UART_MSR_DDSR)
			port->event_counts.dsr++;
		if (status & UART_MSR_DDCD) {
			// Once receive hooks are installed the core's own handling is off, even if this
			// particular hook is null. The CTS case below follows the same rule.
			if (st->rx_hooks && st->rx_hooks->on_dcd)
				st->rx_hooks->on_dcd(port);
			else if (!st->rx_hooks)
				uart_handle_dcd_change(port, status & UART_MSR_DCD);
		}
		if (status & UART_MSR_DCTS) {
			if (st->rx_hooks && st->rx_hooks->on_cts)
				st->rx_hooks->on_cts(port);
			else if (!st->rx_hooks)
				uart_handle_cts_change(port, status & UART_MSR_CTS);
		}
		// Wakes those who sleep until a modem line changes, after the counters they compare have
		// been updated.
		wake_up_interruptible(&st->port.delta_msr_wait);
	}
	return status;
}

unsigned int receive_chars(uart_port *port, unsigned int lsr) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	uart_state *st = port->state;
	tty_struct *tty = st ? uart_tty(st) : nullptr;
	// At most 257 characters per call, so a status register stuck at data-ready cannot hold the
	// port lock for ever.
	int max_count = 257;
	do {
		unsigned char ch = 0;
		// A break can be reported without data; it then counts as a character of value 0. LSR has
		// to be read before RX, because its error bits describe the character that RX returns
		// next.
		if (lsr & UART_LSR_DR)
			ch = (unsigned char)serial_in(up, UART_RX);
		char flag = TTY_NORMAL;
		port->event_counts.rx++;
		lsr |= up->saved_lsr;
		up->saved_lsr = 0;
		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				// A break also looks like a framing or parity error. Dropping those bits here
				// makes it count as a break only.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				port->event_counts.brk++;
				if (st && st->rx_hooks) {
					if (st->rx_hooks->on_break)
						st->rx_hooks->on_break(port);
				} else {
					// On the console a break opens a window in
					// which the next character is a SysRq key.
					if (port->cons && port->cons->index == (int)port->line) {
						// The first break opens the window and is swallowed. A second one while
						// the deadline is still set closes the window and is passed on as an
						// ordinary break.
						if (!port->sysrq_deadline) {
							port->sysrq_deadline = jiffies + 5000;
							goto ignore_char;
						}
						port->sysrq_deadline = 0;
					}
					if ((port->flags & UARTF_SAK) && tty)
						do_SAK(tty);
				}
			} else if (lsr & UART_LSR_PE) {
				port->event_counts.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->event_counts.frame++;
			}
			if (lsr & UART_LSR_OE)
				port->event_counts.overrun++;
			// Counters above see every error, but the flag for the reader is taken only from the
			// kinds set_termios asked for; an unreported parity error arrives as a normal
			// character.
			lsr &= port->lsr_report_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		if (port->sysrq_deadline) {
			// A zero character or one after the deadline is no key: the window closes and the
			// character goes on as data.
			if (ch && time_before(jiffies, port->sysrq_deadline)) {
				// The window stays open while the key runs: the
				// console write it prints through sees it and only
				// tries the port lock held here.
				handle_sysrq(ch, tty);
				port->sysrq_deadline = 0;
				goto ignore_char;
			}
			port->sysrq_deadline = 0;
		}
		// Hooks take the character instead of the tty, not in addition to it.
		if (st && st->rx_hooks) {
			if (st->rx_hooks->insert_char)
				st->rx_hooks->insert_char(port, lsr, UART_LSR_OE, ch, (unsigned)flag);
		} else if (tty) {
			if (!(lsr & port->lsr_ignore_mask & ~UART_LSR_OE))
				tty_insert_flip_char(tty, ch, flag);
			// An overrun is reported after the character that came with
			// it, even when that character itself is ignored: bytes were
			// lost either way.
			if ((lsr & UART_LSR_OE) && (port->lsr_ignore_mask & UART_LSR_OE) == 0)
				tty_insert_flip_char(tty, 0, TTY_OVERRUN);
		}
	ignore_char:
		// Read at the end of each round and returned, so that handle_port can test THRE without
		// another read that would clear error bits.
		lsr = serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);
	return lsr;
}

void transmit_chars(uart_port *port) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	circ_buf *xmit = &port->state->xmit;
	// The priority character goes out even while transmission is stopped, and alone, so flow
	// control is not held up behind queued data.
	if (port->priority_char) {
		serial_out(up, UART_TX, port->priority_char);
		port->event_counts.tx++;
		port->priority_char = 0;
		return;
	}
	// Stopped or empty, the port has no use for transmit interrupts; serial8250_start_tx turns
	// them on again.
	if (uart_tx_stopped(port)) {
		up->ier_shadow &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier_shadow);
		return;
	}
	if (uart_circ_empty(xmit)) {
		up->ier_shadow &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier_shadow);
		return;
	}
	// The status is not read between bytes: THRE promised room for tx_burst of them. The ring was
	// found non-empty above, so sending before testing is correct.
	unsigned count = up->tx_burst;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		// The mask wraps the index, which works only while UART_XMIT_SIZE is a power of two.
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->event_counts.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	if (uart_circ_empty(xmit)) {
		up->ier_shadow &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier_shadow);
	}
}

void serial8250_handle_port(uart_8250_port *up, unsigned int iir)
{
	unsigned long flags;
	int timeout_char = -1;
	spin_lock_irqsave(&up->port.lock, flags);
	unsigned int status = serial_in(up, UART_LSR);
	if (!(status & (UART_LSR_DR | UART_LSR_BI)) && (iir & 0x0C)) {
		// The identification was read before the lock: what raised it may
		// have been served since, and a byte that came in after the status
		// read would be swallowed by the read below. Only a time-out the
		// chip still reports, with still no data behind it, is cleared.
		iir = serial_in(up, UART_IIR);
		// ORed and not assigned, since the first read already cleared error bits in the chip.
		status |= serial_in(up, UART_LSR);
		if (!(status & (UART_LSR_DR | UART_LSR_BI)) && !(iir & UART_IIR_NO_INT) && (iir & 0x0C))
			timeout_char = (int)serial_in(up, UART_RX);
	}
	if (status & (UART_LSR_DR | UART_LSR_BI)) {
		status = receive_chars(&up->port, status);
		uart_state *st = up->port.state;
		// The push may run the line discipline, which can come back into the driver and take the
		// port lock, for example to echo. The state pointer was fetched while the lock was still
		// held.
		spin_unlock_irqrestore(&up->port.lock, flags);
		if (st && st->rx_hooks) {
			if (st->rx_hooks->push)
				st->rx_hooks->push(&up->port);
		} else if (tty_struct *tty = st ? uart_tty(st) : nullptr) {
			tty_flip_buffer_push(tty);
		}
		spin_lock_irqsave(&up->port.lock, flags);
	}
	check_modem_status(&up->port);
	if (status & UART_LSR_THRE)
		transmit_chars(&up->port);
	spin_unlock_irqrestore(&up->port.lock, flags);
	// Printed after the unlock, since the console may be this port and would need the same lock.
	if (timeout_char >= 0)
		printk(KERN_DEBUG "serial8250 clear char-timeout iir=0x%x read-char=0x%x\n", iir, (unsigned)timeout_char);
}

// A port without an interrupt line is polled.
void serial8250_timeout(unsigned long data)
{
	uart_8250_port *up = (uart_8250_port *)data;
	unsigned int iir = serial_in(up, UART_IIR);
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up, iir);
	// Re-armed from its own handler, so only del_timer_sync stops it for good. A hint of 20
	// jiffies gives 8 between polls; 6 or less gives 1.
	mod_timer(&up->poll_timer, jiffies + poll_timeout(uart_timeout_hint(&up->port)));
}

// Behind the interrupt of a UART that may not raise THRE again: a waiting
// transmitter with THRE up is served as if it had.
void serial8250_backup_timeout(unsigned long data)
{
	uart_8250_port *up = (uart_8250_port *)data;
	uart_port *port = &up->port;
	unsigned int ier = 0;
	unsigned long flags;
	// The chip's interrupts are off meanwhile, so the real handler and this one do not serve the
	// same event.
	if (port->irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	unsigned int iir = serial_in(up, UART_IIR);
	spin_lock_irqsave(&port->lock, flags);
	unsigned int lsr = serial_in(up, UART_LSR);
	// Reading LSR cleared these error bits in the chip; receive_chars picks them up from here.
	up->saved_lsr |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	bool waiting = port->priority_char || (port->state && !uart_circ_empty(&port->state->xmit));
	spin_unlock_irqrestore(&port->lock, flags);
	// Builds the identification the chip failed to give: an idle 0xC1 becomes 0xC2, a THRE
	// interrupt, which the test below then lets through.
	if ((iir & UART_IIR_NO_INT) && (up->ier_shadow & UART_IER_THRI) && waiting && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up, iir);
	if (port->irq)
		serial_out(up, UART_IER, ier);
	// The extra 200 jiffies keep this rare, as the interrupt does most of the work.
	mod_timer(&up->poll_timer, jiffies + poll_timeout(uart_timeout_hint(port)) + 200);
}

int serial8250_interrupt(int irq, void *dev_id)
{
	irq_chain_entry *i = (irq_chain_entry *)dev_id;
	int pass_counter = 0, handled = 0;
	spin_lock(&i->lock);
	// The walk ends after a full round in which no port had work. end marks the first idle port
	// since the last active one, and each port served resets it, because an edge-triggered line
	// gives no new edge unless all its ports were idle at once.
	list_head *l = i->head, *end = nullptr;
	do {
		uart_8250_port *up = list_entry(l, uart_8250_port, chain_link);
		unsigned int iir = serial_in(up, UART_IIR);
		if (!(iir & UART_IIR_NO_INT)) {
			serial8250_handle_port(up, iir);
			handled = 1;
			end = nullptr;
		} else if (up->port.io_type == UPIO_DWAPB && (iir & UART_IIR_BUSY) == UART_IIR_BUSY) {
			// Reading the status register ends the busy condition.
			(void)readl(up->port.private_data);
			// The LCR write that was refused is repeated from the shadow; without it the line
			// would keep its old format.
			serial_out(up, UART_LCR, up->lcr_shadow);
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		// Gives up after more than 256 rounds, so a port that keeps reporting work cannot lock the
		// processor in here.
		if (l == i->head && pass_counter++ > 256) {
			printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			break;
		}
	} while (l != end);
	spin_unlock(&i->lock);
	// IRQ_NONE tells the kernel that the interrupt came from another device on a shared line.
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

int serial_link_irq_chain(uart_8250_port *up)
{
	mutex_lock(&hash_mutex);
	irq_chain_entry *i = irq_lists[up->port.irq % 32];
	while (i && i->irq != (int)up->port.irq)
		i = i->next_hash;
	if (!i) {
		i = (irq_chain_entry *)kzalloc(sizeof(*i), GFP_KERNEL);
		if (!i) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = (int)up->port.irq;
		i->next_hash = irq_lists[up->port.irq % 32];
		irq_lists[up->port.irq % 32] = i;
	}
	int ret = 0;
	unsigned long flags;
	// A chain with a first port already has its interrupt registered, so the new port is only
	// linked in. The spinlock keeps the running handler from seeing a half-made link.
	if (chain_head(i)) {
		spin_lock_irqsave(&i->lock, flags);
		list_add(&up->chain_link, i->head);
		spin_unlock_irqrestore(&i->lock, flags);
	} else {
		// The ring and head must be ready before request_irq, as the handler may run before that
		// call returns.
		INIT_LIST_HEAD(&up->chain_link);
		chain_head(i) = &up->chain_link;
		unsigned long irq_flags = up->port.irq_flags | ((up->port.flags & UARTF_SHARE_IRQ) ? IRQF_SHARED_LINE : 0);
		ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
		if (ret < 0)
			chain_head(i) = nullptr;
	}
	// An entry whose interrupt was refused is taken out again, so outside hash_mutex each entry in
	// the table has a registered interrupt and at least one port.
	if (ret < 0 && !chain_head(i)) {
		irq_chain_entry **pp = &irq_lists[up->port.irq % 32];
		while (*pp != i)
			pp = &(*pp)->next_hash;
		*pp = i->next_hash;
		kfree(i);
	}
	mutex_unlock(&hash_mutex);
	return ret;
}

void serial_unlink_irq_chain(uart_8250_port *up)
{
	mutex_lock(&hash_mutex);
	irq_chain_entry **pp = &irq_lists[up->port.irq % 32], *i;
	// Keeps the address of the pointer that leads to the entry, so it can be removed without a
	// second search. The port's irq must not have changed since it was linked.
	while ((i = *pp) && i->irq != (int)up->port.irq)
		pp = &i->next_hash;
	if (!i) {
		printk(KERN_ERR "serial8250: no IRQ chain for irq %d\n", (int)up->port.irq);
		mutex_unlock(&hash_mutex);
		return;
	}
	// The last port takes the chain with it. free_irq comes first: it waits for a running handler,
	// which still uses the entry freed below.
	if (chain_head(i) == &up->chain_link && list_empty(&up->chain_link)) {
		free_irq(up->port.irq, i);
		*pp = i->next_hash;
		kfree(i);
	} else {
		unsigned long flags;
		spin_lock_irqsave(&i->lock, flags);
		// head must move on before the link is taken out, since list_del_init makes the link point
		// at itself.
		if (i->head == &up->chain_link)
			i->head = up->chain_link.next;
		list_del_init(&up->chain_link);
		spin_unlock_irqrestore(&i->lock, flags);
	}
	mutex_unlock(&hash_mutex);
}

// Port operations.
unsigned int serial8250_tx_empty(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned lsr = serial_in(up, UART_LSR);
	// Error bits seen here belong to a received character and are kept for receive_chars.
	up->saved_lsr |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	spin_unlock_irqrestore(&port->lock, flags);
	// THRE alone only means the FIFO or holding register is empty; TEMT adds that the last bit has
	// left the shift register. Both are needed before the speed may change or the port may close.
	return (lsr & (UART_LSR_THRE | UART_LSR_TEMT)) == (UART_LSR_THRE | UART_LSR_TEMT) ? TIOCSER_TEMT : 0;
}

unsigned int serial8250_get_mctrl(uart_port *port) __requires(port->lock)
{
	// Besides reading the levels this handles any changes found, so the caller must hold the port
	// lock.
	unsigned int status = check_modem_status(port), ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_set_mctrl(uart_port *port, unsigned int mctrl)
{
	uart_8250_port *up = up_of(port);
	unsigned mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	// With RTS, DTR and OUT2 requested and automatic flow control in the shadow, 0x0B | 0x20 =
	// 0x2B is written, given the default masks.
	mcr = ((mcr | up->mcr_shadow) & up->mcr_and) | up->mcr_or;
	serial_out(up, UART_MCR, mcr);
}

void serial8250_stop_tx(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	if (up->ier_shadow & UART_IER_THRI) {
		up->ier_shadow &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier_shadow);
	}
	// Turning off the interrupt stops only the refilling; on this chip the transmitter is disabled
	// as well, so characters already in the FIFO wait too. start_tx reverses it.
	if (port->type == PORT_16C950) {
		up->acr_shadow |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr_shadow);
	}
}

void serial8250_start_tx(uart_port *port) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	if (!(up->ier_shadow & UART_IER_THRI)) {
		up->ier_shadow |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier_shadow);
		// This UART raises no interrupt when THRI is enabled on an empty transmitter. The first
		// burst is sent from here; after that, interrupts follow from the sending itself.
		if (up->quirks & UQUIRK_TXEN) {
			unsigned lsr = serial_in(up, UART_LSR);
			up->saved_lsr |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
			if (lsr & (port->type == PORT_RM9000 ? UART_LSR_THRE : UART_LSR_TEMT))
				transmit_chars(port);
		}
	}
	if (port->type == PORT_16C950 && (up->acr_shadow & UART_ACR_TXDIS)) {
		up->acr_shadow &= ~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr_shadow);
	}
}

void serial8250_stop_rx(uart_port *port) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	up->ier_shadow &= ~UART_IER_RLSI;
	port->lsr_report_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier_shadow);
}

void serial8250_enable_ms(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	if (up->quirks & UQUIRK_NOMSR)
		return;
	up->ier_shadow |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier_shadow);
}

// A break_state of -1 starts the break, anything else ends it. The bit lives in lcr_shadow, so a
// rewrite of LCR after busy-detect keeps it.
void serial8250_break_ctl(uart_port *port, int break_state)
{
	uart_8250_port *up = up_of(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (break_state == -1)
		up->lcr_shadow |= UART_LCR_SBC;
	else
		up->lcr_shadow &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr_shadow);
	spin_unlock_irqrestore(&port->lock, flags);
}

int serial8250_startup(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	unsigned long flags;
	// The type may have been changed since the probe, so the capabilities are taken from the table
	// afresh.
	up->caps = (unsigned short)uart_config[port->type].flags;
	up->mcr_shadow = 0;
	if (port->io_type != up->accessor_type)
		set_io_from_upio(port);
	if (port->type == PORT_16C950) {
		// Enhanced mode on, clock select back to its default.
		up->acr_shadow = 0;
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, 0x10);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		serial_icr_write(up, UART_CSR, 0);
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, 0x10);
		serial_out(up, UART_LCR, 0);
	}
	serial8250_clear_fifos(up);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	// An address where nothing answers reads as all ones, and a working UART does not show every
	// LSR bit at once. Stopping here avoids a flood of imaginary characters.
	if (!(port->flags & UARTF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", (int)port->line);
		return -ENODEV;
	}
	if (port->type == PORT_16850) {
		// Receive and transmit FIFO triggers at 96 bytes.
		serial_out(up, UART_LCR, 0xBF);
		unsigned fctr = serial_in(up, UART_IER) & 0x7f;
		// The two writes to this register differ only in bit 7, which chooses the trigger that the
		// following write of 0x60 sets.
		serial_out(up, UART_IER, fctr | 0x30);
		serial_out(up, UART_TX, 0x60);
		serial_out(up, UART_IER, fctr | 0xB0);
		serial_out(up, UART_TX, 0x60);
		serial_out(up, UART_LCR, 0);
	}
	if (port->irq) {
		// Some UARTs raise THRE only when it is newly enabled, not again
		// while it stays set: those get a timer behind the interrupt.
		if (port->flags & UARTF_SHARE_IRQ)
			disable_irq_nosync(port->irq);
		// The tests raise interrupts on purpose and read the results directly, so the port lock is
		// held throughout and a shared line is disabled around them.
		spin_lock_irqsave(&port->lock, flags);
		// Waits up to about 10 ms for room in the transmitter, because the THRE test below means
		// nothing while it is still sending.
		for (int tmout = 10000; tmout > 0; tmout--) {
			unsigned lsr = serial_in(up, UART_LSR);
			up->saved_lsr |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
			if (lsr & UART_LSR_THRE)
				break;
			udelay(1);
		}
		// Up to about a second with interrupts off, long enough for the watchdog to suspect a
		// hang, hence the touch in each round.
		if (port->flags & UARTF_CONS_FLOW) {
			for (int tmout = 1000000; tmout > 0; tmout--) {
				unsigned msr = serial_in(up, UART_MSR);
				up->saved_msr |= (unsigned char)(msr & UART_MSR_ANY_DELTA);
				if (msr & UART_MSR_CTS)
					break;
				udelay(1);
				touch_nmi_watchdog();
			}
		}
		// THRI is enabled twice with the transmitter empty. A sound UART reports it both times;
		// iir1 = 0x02 followed by iir2 = 0x01 marks one that needs the backup timer.
		serial_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		unsigned iir1 = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		unsigned iir2 = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->flags & UARTF_SHARE_IRQ)
			enable_irq(port->irq);
		if (!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT))
			up->quirks |= UQUIRK_THRE;
	}
	if (up->quirks & UQUIRK_THRE) {
		up->poll_timer.function = serial8250_backup_timeout;
		up->poll_timer.data = (unsigned long)up;
		mod_timer(&up->poll_timer, jiffies + poll_timeout(uart_timeout_hint(port)) + 200);
	}
	// Comes after the quirk test so that a port without an interrupt ends up with the polling
	// handler, even if an earlier start found the THRE quirk.
	if (!port->irq) {
		up->poll_timer.function = serial8250_timeout;
		up->poll_timer.data = (unsigned long)up;
		mod_timer(&up->poll_timer, jiffies + poll_timeout(uart_timeout_hint(port)));
	} else {
		// The handler has to be in place before IER is opened at the end of this function.
		int retval = serial_link_irq_chain(up);
		if (retval) {
			// The backup timer may already be running and would otherwise go on touching a port
			// that failed to start.
			del_timer_sync(&up->poll_timer);
			up->poll_timer.function = serial8250_timeout;
			return retval;
		}
	}
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UARTF_FOURPORT) {
		if (!port->irq)
			port->modem_outputs |= TIOCM_OUT1;
	} else if (port->irq) {
		// OUT2 gates the interrupt line on PC boards.
		port->modem_outputs |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->modem_outputs);
	if (!skip_txen_test && !(port->flags & UARTF_NO_TXEN_TEST)) {
		serial_out(up, UART_IER, UART_IER_THRI);
		unsigned lsr = serial_in(up, UART_LSR), iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		// Empty transmitter, interrupt enabled, yet none pending: start_tx will have to send the
		// first burst itself.
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->quirks |= UQUIRK_TXEN;
		else
			up->quirks &= ~UQUIRK_TXEN;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	// Errors and line changes from before the port was opened do not concern its new user.
	up->saved_lsr = up->saved_msr = 0;
	// Receive interrupts are enabled last; transmit is left to start_tx, and modem status to
	// set_termios and enable_ms.
	up->ier_shadow = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier_shadow);
	if (port->flags & UARTF_FOURPORT) {
		// The board's own control port gates its interrupts.
		outb(0x80, (u16)fourport_control(port));
		(void)inb((u16)fourport_control(port));
	}
	return 0;
}

void serial8250_shutdown(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	unsigned long flags;
	// Interrupts go off first, then the outputs, then the timer, and the handler is unlinked last,
	// so nothing is still pending when nobody is left to serve it.
	up->ier_shadow = 0;
	serial_out(up, UART_IER, 0);
	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UARTF_FOURPORT) {
		(void)inb((u16)fourport_control(port));
		port->modem_outputs |= TIOCM_OUT1;
	} else
		port->modem_outputs &= ~TIOCM_OUT2;
	serial8250_set_mctrl(port, port->modem_outputs);
	spin_unlock_irqrestore(&port->lock, flags);
	// A break left on would hold the line down after the close.
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	(void)serial_in(up, UART_RX);
	// Waits for a handler in progress, which takes the port lock; this must therefore not be
	// called with that lock held.
	del_timer_sync(&up->poll_timer);
	up->poll_timer.function = serial8250_timeout;
	if (port->irq)
		serial_unlink_irq_chain(up);
}

void serial8250_set_termios(uart_port *port, ktermios *termios, ktermios *old)
{
	uart_8250_port *up = up_of(port);
	unsigned char cval;
	switch (termios->c_cflag & CSIZE) {
	case CS5:
		cval = 0x00;
		break;
	case CS6:
		cval = 0x01;
		break;
	case CS7:
		cval = 0x02;
		break;
	default:
		cval = 0x03;
		break;
	}
	// LCR is put together bit by bit: eight data bits with even parity and one stop bit give 0x03
	// | 0x08 | 0x10 = 0x1B, without parity just 0x03.
	if (termios->c_cflag & CSTOPB)
		cval |= 0x04;
	if (termios->c_cflag & PARENB)
		cval |= 0x08;
	if (!(termios->c_cflag & PARODD))
		cval |= (termios->c_cflag & PARENB) ? 0x10 : 0;
	if (termios->c_cflag & 0x40000000u)	/* CMSPAR */
		cval |= 0x20;

	// The limits are what a 16-bit divisor can reach: a 1843200 Hz clock allows 1 to 115200 baud.
	unsigned baud = uart_get_baud_rate(port, termios, old, port->uart_clock / 16 / 0xffff, port->uart_clock / 16);
	unsigned quot;
	if ((port->flags & UARTF_MAGIC_MULTIPLIER) && baud == port->uart_clock / 4)
		quot = 0x8001;
	else if ((port->flags & UARTF_MAGIC_MULTIPLIER) && baud == port->uart_clock / 8)
		quot = 0x8002;
	else
		quot = uart_get_divisor(port, baud);
	// 0x100 becomes 0x101, which changes the speed by less than half a percent.
	if ((up->quirks & UQUIRK_QUOT) && (quot & 0xff) == 0)
		quot++;

	unsigned char fcr = 0;
	// Below 2400 baud the trigger is one byte, as waiting for a fuller FIFO would delay slow input
	// noticeably.
	if ((up->caps & UCAP_FIFO) && port->fifo_size > 1)
		fcr = (unsigned char)((baud < 2400 ? UART_FCR_ENABLE_FIFO : uart_config[port->type].fcr) |
				      UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// Bit 0x20 of MCR switches on the chip's own flow control. It goes into the shadow only;
	// set_mctrl at the end carries it to the register.
	if ((up->caps & UCAP_AFE) && port->fifo_size >= 32) {
		up->mcr_shadow &= ~0x20;
		if (termios->c_cflag & CRTSCTS)
			up->mcr_shadow |= 0x20;
	}

	unsigned long flags;
	// The masks, divisor and line format change under the port lock, so the interrupt handler does
	// not work with half of the new settings or hit RX while DLAB is set.
	spin_lock_irqsave(&port->lock, flags);
	uart_update_timeout(port, termios->c_cflag, baud);
	port->lsr_report_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->lsr_report_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (BRKINT | PARMRK))
		port->lsr_report_mask |= UART_LSR_BI;
	port->lsr_ignore_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->lsr_ignore_mask |= UART_LSR_PE | UART_LSR_FE;
	// Overruns are ignored only when both breaks and parity errors are, that is, when the reader
	// wants raw data.
	if (termios->c_iflag & IGNBRK) {
		port->lsr_ignore_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			port->lsr_ignore_mask |= UART_LSR_OE;
	}
	// With the receiver off, each character that arrives with data-ready matches the ignore mask
	// and is dropped in receive_chars, though it is still read and counted.
	if (!(termios->c_cflag & CREAD))
		port->lsr_ignore_mask |= UART_LSR_DR;

	up->ier_shadow &= ~UART_IER_MSI;
	if (!(up->quirks & UQUIRK_NOMSR) &&
	    ((port->flags & UARTF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
		up->ier_shadow |= UART_IER_MSI;
	// Put into the shadow, so that later IER writes made from it do not switch the unit off.
	if (up->caps & UCAP_UUE)
		up->ier_shadow |= UART_IER_UUE | 0x10;
	serial_out(up, UART_IER, up->ier_shadow);
	if (up->caps & UCAP_EFR) {
		serial_out(up, UART_LCR, 0xBF);
		serial_out(up, UART_EFR, (termios->c_cflag & CRTSCTS) ? 0x80 : 0);
	}
	// A National chip in its high-speed mode reaches the divisor through bank 0xE0 instead of
	// DLAB.
	serial_out(up, UART_LCR, (up->caps & UCAP_NATSEMI) ? 0xe0 : (cval | UART_LCR_DLAB));
	serial_out(up, UART_DLL, quot & 0xff);
	serial_out(up, UART_DLM, quot >> 8 & 0xff);
	// The 16750 accepts its 64-byte FIFO bit only while DLAB is set, so FCR is written before LCR
	// goes back to the line format. Other chips get it afterwards.
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, fcr);
	serial_out(up, UART_LCR, cval);
	up->lcr_shadow = cval;
	if (port->type != PORT_16750) {
		// The enable bit goes first on its own, because the other FCR bits take effect only when
		// the FIFO is already enabled.
		if (fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, fcr);
	}
	serial8250_set_mctrl(port, port->modem_outputs);
	spin_unlock_irqrestore(&port->lock, flags);
	// Tells the user the speed really set. B0 is left alone because it asks for a hang-up and is
	// not a speed.
	if ((termios->c_cflag & CBAUD) != B0 && tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_pm(uart_port *port, unsigned int state, unsigned int oldstate)
{
	uart_8250_port *up = up_of(port);
	if (up->caps & UCAP_SLEEP) {
		// The sleep bit of IER exists only in enhanced mode.
		if (up->caps & UCAP_EFR) {
			serial_out(up, UART_LCR, 0xBF);
			serial_out(up, UART_EFR, 0x10);
			serial_out(up, UART_LCR, 0);
		}
		// A nonzero state sets the sleep bit. For chips with an EFR, enhanced mode is opened
		// before and closed after, or the write would have no effect.
		serial_out(up, UART_IER, state ? 0x10 : 0);
		if (up->caps & UCAP_EFR) {
			serial_out(up, UART_LCR, 0xBF);
			serial_out(up, UART_EFR, 0);
			serial_out(up, UART_LCR, 0);
		}
	}
	if (up->pm_hook)
		up->pm_hook(port, state, oldstate);
}

const char *serial8250_type(uart_port *port)
{
	unsigned type = port->type;
	// An index outside the table is reported as "unknown" instead of reading past its end.
	if (type >= sizeof(uart_config) / sizeof(uart_config[0]))
		type = 0;
	return uart_config[type].name;
}

int serial8250_verify_port(uart_port *, serial_struct *ser)
{
	// The upper bound on the type matters most: it later indexes uart_config.
	if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < (int)PORT_UNKNOWN ||
	    ser->type > (int)PORT_MAX || ser->type == 5 /* Cirrus */ || ser->type == 9 /* Startech */)
		return -EINVAL;
	return 0;
}

int serial8250_poll_startup(uart_port *port, unsigned long *cookie)
{
	uart_8250_port *up = up_of(port);
	*cookie = serial_in(up, UART_IER);
	// Polled output must not raise interrupts. The old IER goes into the cookie for poll_shutdown,
	// and the unit-enable bit stays on.
	serial_out(up, UART_IER, (up->caps & UCAP_UUE) ? UART_IER_UUE : 0);
	return 0;
}

void serial8250_poll_shutdown(uart_port *port, unsigned long cookie) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	serial_out(up, UART_IER, (unsigned)cookie);
	// in_flow_control may have taken change bits out of MSR meanwhile; they are handled now
	// instead of waiting for the next interrupt.
	if (up->saved_msr & UART_MSR_ANY_DELTA)
		check_modem_status(port);
}

// Bit 1 of the mask asks for input, 2 for output, 4 for modem status. Output sends a single
// character from the ring per call, so the caller has to repeat it.
void serial8250_poll(uart_port *port, unsigned int mask) __requires(port->lock)
{
	uart_8250_port *up = up_of(port);
	unsigned lsr = serial_in(up, UART_LSR);
	if ((mask & 1) && (lsr & UART_LSR_DR))
		lsr = receive_chars(port, lsr);
	else
		up->saved_lsr |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	if (mask & 4)
		check_modem_status(port);
	if ((mask & 2) && (lsr & UART_LSR_THRE)) {
		circ_buf *xmit = &port->state->xmit;
		if (!uart_circ_empty(xmit)) {
			serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
			xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
			port->event_counts.tx++;
		}
	}
}

int serial8250_in_flow_control(uart_port *port)
{
	uart_8250_port *up = up_of(port);
	unsigned msr = serial_in(up, UART_MSR);
	// Polling CTS clears the change bits in the chip, so they are kept for check_modem_status.
	up->saved_msr |= (unsigned char)(msr & UART_MSR_ANY_DELTA);
	return !(msr & UART_MSR_CTS);
}

const uart_port_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = nullptr,
	.set_termios = serial8250_set_termios,
	.set_ldisc = nullptr,
	.pm = serial8250_pm,
	.set_wake = nullptr,
	.poll_startup = serial8250_poll_startup,
	.poll_shutdown = serial8250_poll_shutdown,
	.poll = serial8250_poll,
	.in_flow_control = serial8250_in_flow_control,
	.console_options = nullptr,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};

// The early console's port, when it is one of ours, becomes this one.
extern "C" int serial8250_find_port_for_earlycon(void);
static int serial8250_console_early_setup(void) { return serial8250_find_port_for_earlycon(); }

console serial8250_console = {
	.name = "ttyS",
	.early_setup = serial8250_console_early_setup,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &serial8250_console,
};

void serial8250_isa_init_ports(void)
{
	// Only the first call has an effect. Later ones leave alone what early_serial_setup or a
	// registered board has put into the table.
	static bool first = true;
	if (!first)
		return;
	first = false;
	for (int i = 0; i < (int)nr_uarts; i++) {
		uart_8250_port *up = &serial8250_ports[i];
		up->port.line = (unsigned)i;
		spin_lock_init(&up->port.lock);
		INIT_LIST_HEAD(&up->chain_link);
		init_timer(&up->poll_timer);
		up->poll_timer.function = serial8250_timeout;
		up->poll_timer.data = (unsigned long)up;
		up->mcr_and = 0xff;
		up->mcr_or = 0;
		up->port.ops = &serial8250_pops;
	}
	for (int i = 0; i < (int)nr_uarts; i++) {
		uart_8250_port *up = &serial8250_ports[i];
		up->port.io_base = old_serial_ports[i].port;
		up->port.irq = old_serial_ports[i].irq == 2 ? 9 : old_serial_ports[i].irq;
		up->port.irq_flags = 0;
		up->port.uart_clock = BASE_BAUD * 16;
		up->port.flags = old_serial_ports[i].flags;
		up->port.io_type = UPIO_PORT;
		up->port.reg_shift = 0;
		set_io_from_upio(&up->port);
		if (share_irqs)
			up->port.irq_flags |= IRQF_SHARED_LINE;
	}
}

bool polled_started;

int __init serial8250_polled_init(void)
{
	// Runs as a console initcall and is called again from serial8250_init; the flag makes the
	// second call harmless.
	if (polled_started)
		return 0;
	polled_started = true;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	serial8250_isa_init_ports();
	for (int i = 0; i < (int)nr_uarts; i++) {
		serial8250_ports[i].port.ops = &serial8250_pops;
		serial8250_pollable_ports[i] = &serial8250_ports[i].port;
	}
	serial8250_reg.polled_ports = serial8250_pollable_ports;
	serial8250_reg.polled_count = (int)nr_uarts;
	uart_register_polled(&serial8250_reg);
	return 0;
}
console_initcall(serial8250_polled_init);

// The legacy ports' parent, and where a later line goes back to.
platform_device *serial8250_isa_devs;

int __init serial8250_init(void)
{
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", (int)nr_uarts,
	       share_irqs ? "en" : "dis");
	// The steps build on each other: polled ports, core driver, parent device, ports, then the
	// platform driver. Each failure below undoes the steps before it in reverse order.
	serial8250_polled_init();
	serial8250_reg.nr = UART_NR;
	int ret = uart_register_driver(&serial8250_reg);
	if (ret) {
		uart_unregister_polled(&serial8250_reg);
		return ret;
	}
	serial8250_isa_devs = platform_device_alloc("serial8250", -1);
	ret = serial8250_isa_devs ? platform_device_add(serial8250_isa_devs) : -ENOMEM;
	if (ret) {
		if (serial8250_isa_devs)
			platform_device_put(serial8250_isa_devs);
		serial8250_isa_devs = nullptr;
		uart_unregister_driver(&serial8250_reg);
		uart_unregister_polled(&serial8250_reg);
		return ret;
	}
	// 0xff stands for no io type chosen yet, so configuring a port picks its accessors afresh.
	for (int i = 0; i < UART_NR; i++)
		serial8250_ports[i].accessor_type = 0xff;
	serial8250_isa_init_ports();
	// A port that cannot be added does not keep the others from being used, so the result is
	// dropped.
	for (int i = 0; i < (int)nr_uarts; i++) {
		serial8250_ports[i].port.dev = &serial8250_isa_devs->dev;
		(void)uart_add_one_port(&serial8250_reg, &serial8250_ports[i].port);
	}
	// Registered last, because its probe may run at once and replace entries of the table filled
	// above.
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret) {
		for (int i = 0; i < (int)nr_uarts; i++)
			(void)uart_remove_one_port(&serial8250_reg, &serial8250_ports[i].port);
		platform_device_unregister(serial8250_isa_devs);
		serial8250_isa_devs = nullptr;
		uart_unregister_driver(&serial8250_reg);
		uart_unregister_polled(&serial8250_reg);
	}
	return ret;
}
device_initcall(serial8250_init);
} // namespace

// Ports found later (PCI boards, PnP, platform devices) take an entry of
// the fixed table: the one describing the same port, else one never used,
// else one whose probe found nothing.
namespace {
// Keeps two callers from choosing the same table entry, and an entry from being replaced while it
// is being removed.
DEFINE_MUTEX(serial_mutex);

// Oops and stack-dump output goes through line 0 once a driver owns it.
console serial8250_cri_con = {
	.name = "ttyS",
	.device = uart_console_device,
	.flags = CON_PRINTBUFFER,
	.index = 0,
	.data = &serial8250_reg,
};

uart_8250_port *serial8250_find_match_or_unused(uart_port *port)
{
	// A match comes first so that a board describing a legacy port takes over that line instead of
	// appearing twice. A null result becomes -ENOSPC in the caller.
	for (int i = 0; i < (int)nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	for (int i = 0; i < (int)nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.io_base == 0)
			return &serial8250_ports[i];
	for (int i = 0; i < (int)nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	return nullptr;
}
} // namespace

extern "C" {

int serial8250_register_port(uart_port *port)
{
	int ret = -ENOSPC;

	// Divisors are computed from the clock, so a port without one could not be given a speed.
	if (port->uart_clock == 0)
		return -EINVAL;
	mutex_lock(&serial_mutex);
	uart_8250_port *uart = serial8250_find_match_or_unused(port);
	// The old port is withdrawn from the core before its fields change. The caller's structure is
	// only copied from and may live on its stack, as it does in serial8250_probe.
	if (uart) {
		(void)uart_remove_one_port(&serial8250_reg, &uart->port);
		uart->port.io_base = port->io_base;
		uart->port.map_base = port->map_base;
		uart->port.irq = port->irq;
		uart->port.irq_flags = port->irq_flags;
		uart->port.uart_clock = port->uart_clock;
		uart->port.fifo_size = port->fifo_size;
		uart->port.reg_shift = port->reg_shift;
		uart->port.io_type = port->io_type;
		// Asks the core to configure the port as it is added, which leads to config_port and its
		// probing.
		uart->port.flags = port->flags | UARTF_BOOT_AUTOCONF;
		uart->port.mem_base = port->mem_base;
		uart->port.private_data = port->private_data;
		if (port->dev)
			uart->port.dev = port->dev;
		// A fixed type is taken on trust, so the fields autoconfig would have filled are taken
		// from the table here. The bound keeps the index inside it.
		if ((port->flags & UARTF_FIXED_TYPE) && port->type <= PORT_MAX) {
			uart->port.type = port->type;
			uart->port.fifo_size = uart_config[port->type].fifo_size;
			uart->caps = (unsigned short)uart_config[port->type].flags;
			uart->tx_burst = uart_config[port->type].tx_loadsz;
		}
		set_io_from_upio(&uart->port);
		// The caller's own accessors win over those of the io type.
		if (port->read_reg)
			uart->port.read_reg = port->read_reg;
		if (port->write_reg)
			uart->port.write_reg = port->write_reg;
		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		// Success returns the line number, so 0 is a valid result and only negative values are
		// errors.
		if (ret == 0)
			ret = (int)uart->port.line;
		if (ret == 0) {
			serial8250_cri_con.write = serial8250_console.write;
			cri_msg_con_driver = &serial8250_cri_con;
		}
	}
	mutex_unlock(&serial_mutex);
	return ret;
}

// The line goes back to the fixed table with no type; TIOCSSERIAL can
// describe it again.
void serial8250_unregister_port(int line)
{
	if (line < 0 || line >= (int)nr_uarts)
		return;
	uart_8250_port *uart = &serial8250_ports[line];

	mutex_lock(&serial_mutex);
	console *co = uart->port.cons;
	// The console must stop writing to the port before it is taken from the core.
	if (co && co->index == line && (co->flags & CON_ENABLED))
		unregister_console(co);
	(void)uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		// Without this flag the core does not probe the address again, where the hardware may be
		// gone.
		uart->port.flags &= ~UARTF_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		(void)uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial_mutex);
}

int serial8250_get_port_def(uart_port *port, int line)
{
	if (line < 0 || line >= (int)nr_uarts)
		return -ENODEV;
	uart_port *p = &serial8250_ports[line].port;
	// No address of either kind means the entry has not been described yet.
	if (!p->io_base && !p->mem_base)
		return -ENODEV;
	port->io_base = p->io_base;
	port->mem_base = p->mem_base;
	port->irq = p->irq;
	port->uart_clock = p->uart_clock;
	port->fifo_size = p->fifo_size;
	port->reg_shift = p->reg_shift;
	port->io_type = p->io_type;
	port->flags = p->flags;
	port->map_base = p->map_base;
	port->dev = p->dev;
	return 0;
}

// Platform code describes line 0 or 1 before the driver runs, so the
// console finds the port where the board put it.
int early_serial_setup(uart_port *port)
{
	if (port->line >= 2)
		return -ENODEV;
	// The defaults must go in first: the table is filled only once, so the later initialisation
	// keeps the values copied below.
	serial8250_isa_init_ports();
	uart_port *p = &serial8250_ports[port->line].port;
	p->io_base = port->io_base;
	p->mem_base = port->mem_base;
	p->irq = port->irq;
	p->irq_flags = port->irq_flags;
	p->uart_clock = port->uart_clock;
	p->fifo_size = port->fifo_size;
	p->reg_shift = port->reg_shift;
	p->io_type = port->io_type;
	p->flags = port->flags;
	p->map_base = port->map_base;
	p->private_data = port->private_data;
	p->type = port->type;
	set_io_from_upio(p);
	if (port->read_reg)
		p->read_reg = port->read_reg;
	if (port->write_reg)
		p->write_reg = port->write_reg;
	return 0;
}

void serial8250_suspend_port(int line)
{
	(void)uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port);
}

void serial8250_resume_port(int line)
{
	uart_8250_port *up = &serial8250_ports[line];
	// A UART with the high-speed divisor mode comes back in its slow mode.
	if (up->caps & UCAP_NATSEMI) {
		serial_out(up, UART_LCR, 0xe0);
		serial_out(up, 0x04, (serial_in(up, 0x04) & 0x4f) | 0x10);
		serial_out(up, UART_LCR, 0);
	}
	(void)uart_resume_port(&serial8250_reg, &up->port);
}

int serial8250_find_port(uart_port *p)
{
	for (int line = 0; line < (int)nr_uarts; line++)
		if (uart_match_port(p, &serial8250_ports[line].port))
			return line;
	return -ENODEV;
}
}

// Boards describe their UARTs as "serial8250" platform devices.
namespace {
int serial8250_probe(platform_device *dev)
{
	auto *p = (const plat_serial8250_port *)dev->dev.platform_data;
	// The table ends at the first entry whose flags are 0. Without platform data, as for the
	// legacy ports' own device, the loop does not run at all.
	for (int i = 0; p && p->flags; p++, i++) {
		uart_port port = {};
		port.io_base = p->io_base;
		port.mem_base = p->mem_base;
		port.map_base = p->map_base;
		port.irq = p->irq;
		port.irq_flags = p->irq_flags | (share_irqs ? IRQF_SHARED_LINE : 0);
		port.uart_clock = p->uart_clock;
		port.reg_shift = p->reg_shift;
		port.io_type = p->io_type;
		port.hub6_index = p->hub6_index;
		port.flags = p->flags;
		port.type = p->type;
		port.private_data = p->private_data;
		port.read_reg = p->read_reg;
		port.write_reg = p->write_reg;
		port.dev = &dev->dev;
		// A port that fails is reported and the rest still get their turn; the probe as a whole
		// succeeds.
		int ret = serial8250_register_port(&port);
		if (ret < 0)
			printk(KERN_ERR "%s %s: unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n",
			       dev_driver_string(&dev->dev), dev_name(&dev->dev), i, p->io_base,
			       (unsigned long long)p->map_base, (int)p->irq, ret);
	}
	return 0;
}

int serial8250_remove(platform_device *dev)
{
	for (int i = 0; i < (int)nr_uarts; i++)
		if (serial8250_ports[i].port.dev == &dev->dev)
			serial8250_unregister_port(i);
	return 0;
}

int serial8250_suspend(platform_device *dev, int)
{
	for (int i = 0; i < UART_NR; i++) {
		uart_8250_port *up = &serial8250_ports[i];
		// Entries without a detected UART have no state to save, and those of other devices are
		// left to their own suspend call.
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			(void)uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

int serial8250_resume(platform_device *dev)
{
	for (int i = 0; i < UART_NR; i++) {
		uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port(i);
	}
	return 0;
}
} // namespace

// Bound by name: the legacy parent device made in serial8250_init and the boards' devices are both
// called "serial8250", and the operations tell them apart by port.dev.
platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.shutdown = nullptr,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = {.name = "serial8250"},
	.id_table = nullptr,
};
