// The PCI driver "serial": multi-port boards and modems recognised by ID
// or by class, their UARTs placed by board description and per-board
// quirk, each registered with the 8250 driver.
#include "drivers/serial/8250_pci.h"
#include "asm/io.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/serial_core.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

// Binds PCI serial boards to the 8250 driver. Probe takes a board description from the ID table or
// guesses one from the BARs, then the first matching quirk prepares the card, may override the
// port count, and places each UART before it is registered. The resulting private structure holds
// the line numbers and BAR mappings, and is kept as driver data for suspend, resume and removal.
// Quirk init runs before any port is used, at probe and again at resume; quirk exit runs after the
// ports are suspended or unregistered.
struct serial_private;

// A negative result from init aborts the probe, zero keeps the board's port count, and a positive
// result replaces it. A nonzero result from setup ends port registration at that index. Since exit
// also runs at suspend and init at resume, the pair must bear being repeated.
struct pci_serial_quirk {
	u32 vendor, device, subvendor, subdevice;
	int (*init)(pci_dev *dev);
	int (*setup)(serial_private *priv, const pciserial_board *board, uart_port *port, int idx);
	void (*exit)(pci_dev *dev);
};

// Allocated with room for as many line entries as ports are expected. nr counts the ports that
// were really registered, so entries from nr onwards hold no usable line number.
struct serial_private {
	pci_dev *dev;
	unsigned int nr;
	// Filled by setup_port on first use of a BAR and shared by the ports in it; unmapped only in
	// pciserial_remove_ports.
	void *remapped_bar[6];
	const pci_serial_quirk *quirk;
	int line[];
};

static void board_warning(pci_dev *dev, const char *text)
{
	printk(KERN_WARNING "%s: %s\nPlease send the output of lspci -vv, this\nmessage (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
			    "manufacturer and name of serial board or\nmodem board to the kernel's maintainers.\n",
	       pci_name(dev), text, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

// Every setup hook ends here. It rewrites all the location fields, because the caller reuses one
// uart_port for each port in turn. Nonzero means that the port can't be placed.
static int setup_port(serial_private *priv, uart_port *port, int bar, int offset, int regshift)
{
	pci_dev *dev = priv->dev;
	// Hooks that derive the BAR from the port index can run past the six standard BARs, and this
	// stops them.
	if (bar >= 6)
		return -EINVAL;
	if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
		unsigned long base = (unsigned long)pci_resource_start(dev, bar);
		unsigned long len = (unsigned long)pci_resource_len(dev, bar);
		// Later ports in the same BAR find the mapping already made, so the whole BAR is mapped
		// once.
		if (!priv->remapped_bar[bar])
			priv->remapped_bar[bar] = ioremap_nocache(base, len);
		if (!priv->remapped_bar[bar])
			return -ENOMEM;
		port->io_type = UPIO_MEM;
		port->io_base = 0;
		port->map_base = base + (unsigned)offset;
		port->mem_base = (unsigned char *)priv->remapped_bar[bar] + offset;
		port->reg_shift = (unsigned char)regshift;
	} else {
		port->io_type = UPIO_PORT;
		port->io_base = (unsigned long)pci_resource_start(dev, bar) + (unsigned)offset;
		port->map_base = 0;
		port->mem_base = nullptr;
		// Port I/O registers are taken as adjacent bytes, whatever shift the board gives.
		port->reg_shift = 0;
	}
	return 0;
}

static int pci_default_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	int bar = (int)(board->flags & FL_BASE_MASK), offset = (int)board->first_offset;
	// Either each port has its own BAR at the same offset, or all ports share one BAR and step
	// through it by uart_offset.
	if (board->flags & FL_BASE_BARS)
		bar += idx;
	else
		offset += idx * (int)board->uart_offset;
	if (board->flags & FL_REGION_SZ_CAP) {
		// A port takes eight registers of 1 << reg_shift bytes. A 32-byte BAR with no first offset
		// and no shift holds 32 >> 3 = 4 ports, so index 4 returns 1 and ends registration.
		unsigned long maxnr = ((unsigned long)pci_resource_len(priv->dev, bar) - board->first_offset) >>
				      (board->reg_shift + 3);
		if ((unsigned long)idx >= maxnr)
			return 1;
	}
	return setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

static int addidata_apci7800_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	// Two ports per BAR, the fourth BAR taking the rest.
	int step = idx < 6 ? idx / 2 : 3;
	// Port 5 has step 2 and is slot 1 of the third BAR; port 8 has step 3 and is slot 2 of the
	// fourth.
	int slot = idx - 2 * step;
	int bar = (int)(board->flags & FL_BASE_MASK) + step;
	return setup_port(priv, port, bar, (int)board->first_offset + slot * (int)board->uart_offset,
			  (int)board->reg_shift);
}

static int afavlab_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	int bar = (int)(board->flags & FL_BASE_MASK), offset = (int)board->first_offset;
	// Ports 0 to 3 have a BAR each, counted from the board's base. From port 4 on they share BAR
	// 4, so port 5 lies one uart_offset into it.
	if (idx < 4)
		bar += idx;
	else {
		bar = 4;
		offset += (idx - 4) * (int)board->uart_offset;
	}
	return setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

static int titan_400l_800l_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	int bar, offset = (int)board->first_offset;
	// Ports 0 and 1 sit in BARs 1 and 2 and the rest share BAR 4, starting with port 2 at
	// first_offset. The BAR number in the board's flags is not used.
	if (idx < 2)
		bar = 1 + idx;
	else {
		bar = 4;
		offset += (idx - 2) * (int)board->uart_offset;
	}
	return setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

static int skip_tx_en_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	// The flag is set in the shared uart_port before registration and carries over to the later
	// ports of the card.
	port->flags |= UARTF_NO_TXEN_TEST;
	printk(KERN_DEBUG "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
	       priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor, priv->dev->subsystem_device);
	return pci_default_setup(priv, board, port, idx);
}

// The subsystem ID tells the models apart. An unlisted one returns 0, which leaves the board
// description's count in force.
static int pci_hp_diva_init(pci_dev *dev)
{
	switch (dev->subsystem_device) {
	case 0x1049: case 0x1223: case 0x1226: case 0x1282:
		return 3;
	case 0x104a:
		return 2;
	case 0x104b:
		return 4;
	case 0x1227: case 0x132a:
		return 1;
	default:
		return 0;
	}
}

static int pci_hp_diva_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	int offset = (int)board->first_offset, bar = (int)(board->flags & FL_BASE_MASK);
	// Some models have gaps in their register layout, so the port index is turned into a slot
	// number. On 0x104b port 3 uses slot 4; on 0x1282 ports 0, 1 and 2 use slots 0, 2 and 4.
	switch (priv->dev->subsystem_device) {
	case 0x104b:
		if (idx == 3)
			idx++;
		break;
	case 0x1282:
		if (idx > 0)
			idx++;
		if (idx > 2)
			idx++;
		break;
	}
	// Slots above 2 start from 0x18 instead of first_offset: slot 4 with a uart_offset of 8 lands
	// at 0x18 + 32 = 0x38.
	if (idx > 2)
		offset = 0x18;
	offset += idx * (int)board->uart_offset;
	return setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

static int pci_timedia_init(pci_dev *dev)
{
	// The table ends at an entry whose num is 0, so a real entry can't have that count. A card
	// that isn't found keeps the board's count.
	for (const timedia_ports *t = timedia_data; t->num; t++)
		if (t->subdevice == dev->subsystem_device)
			return (int)t->num;
	return 0;
}

static int pci_timedia_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	int bar = 0, offset = (int)board->first_offset;
	// Ports 0 and 1 share BAR 0 and ports 2 and 3 share BAR 1, the second of each pair at
	// uart_offset alone. From port 4 on each has its own BAR: port 4 uses BAR 2 and port 7 BAR 5,
	// while port 8 would need BAR 6 and is refused by setup_port.
	switch (idx) {
	case 0: bar = 0; break;
	case 1: bar = 0; offset = (int)board->uart_offset; break;
	case 2: bar = 1; break;
	case 3: bar = 1; offset = (int)board->uart_offset; break;
	default: bar = idx - 2; break;
	}
	return setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

static int pci_xircom_init(pci_dev *)
{
	msleep(100);
	return 0;
}

static int pci_netmos_init(pci_dev *dev)
{
	if (dev->device == 0x9901 || (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299))
		return 0;
	// The low four bits of the subsystem ID give the port count, so 0x0022 means two. A count of
	// zero fails the probe rather than falling back to the board's count.
	int num_serial = dev->subsystem_device & 0xf;
	return num_serial ? num_serial : -ENODEV;
}

static int pci_oxsemi_tornado_init(pci_dev *dev)
{
	// The quirk table matches this vendor with any device ID, so devices outside 0xc000 to 0xcfff
	// leave here with the board's own count.
	if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
		return 0;
	// Five bytes cover what is read: a 32-bit word at 0 and the port count byte at 4.
	void *p = ioremap_nocache(pci_resource_start(dev, 0), 5);
	if (!p)
		return -ENOMEM;
	int number_uarts = 0;
	// Any other value leaves the count at 0, which the caller takes as no override.
	if (readl(p) == 0x07000200) {
		number_uarts = readb((char *)p + 4);
		printk(KERN_DEBUG "%d ports detected on Oxford PCI Express device\n", number_uarts);
	}
	iounmap(p);
	return number_uarts;
}

static int pci_sbs_init(pci_dev *dev)
{
	void *p = ioremap_nocache(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
	if (!p)
		return -ENOMEM;
	// 0x10 is held in the control register for 50 microseconds and dropped again before 0x04 is
	// left there. pci_sbs_exit puts the register back to 0.
	writeb(0x10, (char *)p + 0x500);
	udelay(50);
	writeb(0x00, (char *)p + 0x500);
	writeb(0x04, (char *)p + 0x500);
	iounmap(p);
	return 0;
}

static int pci_sbs_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	// Ports come in two groups of four, the second 0xc00 further on: port 5 lies at first_offset +
	// uart_offset + 0xc00. Index 8 ends registration.
	if (idx >= 8)
		return 1;
	int offset = (int)board->first_offset + (idx % 4) * (int)board->uart_offset;
	if (idx >= 4)
		offset += 0xc00;
	return setup_port(priv, port, 0, offset, (int)board->reg_shift);
}

static void pci_sbs_exit(pci_dev *dev)
{
	void *p = ioremap_nocache(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
	if (p) {
		writeb(0, (char *)p + 0x500);
		iounmap(p);
	}
}

// A memory BAR 0 mapped for a bridge's own registers; nullptr when the
// BAR is not memory (the board warning names what is missing).
static void *map_bar0_regs(pci_dev *dev, unsigned long len, const char *missing, int *err)
{
	*err = 0;
	// A BAR that isn't memory gives nullptr with *err still 0, so an init hook that returns err
	// reports success and the ports are set up without the bridge writes. Exit hooks pass no text
	// and so stay silent.
	if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
		if (missing)
			board_warning(dev, missing);
		return nullptr;
	}
	// A len of 0 maps the whole BAR. The caller owns the mapping and has to unmap it.
	void *p = ioremap_nocache(pci_resource_start(dev, 0), len ? len : pci_resource_len(dev, 0));
	if (!p)
		*err = -ENOMEM;
	return p;
}

// Interrupt-controller boards without their local firmware have no UARTs
// behind the bridge.
static int pci_inteli960ni_init(pci_dev *dev)
{
	if (!(dev->subsystem_device & 0x1000))
		return -ENODEV;
	u32 oldval = 0;
	pci_read_config_dword(dev, 0x44, &oldval);
	// The whole word is compared, not one bit. Failing here stops the probe before a port is
	// registered.
	if (oldval == 0x00001000) {
		printk(KERN_DEBUG "Local i960 firmware missing");
		return -ENODEV;
	}
	return 0;
}

// The PLX 9050 bridge must be told to pass its local interrupts on.
#define PLX_INTCSR 0x4c
static int pci_plx9050_init(pci_dev *dev)
{
	int err;
	void *p = map_bar0_regs(dev, 0x80, "no memory in bar 0", &err);
	if (!p)
		return err;
	// The value depends on the card: 0x41 by default, 0x43 for the two IDs tested next, and 0x5b
	// for device 0x106a of vendor 0x10b5, which is tested last and so wins.
	u32 irq_config = 0x41;
	if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
		irq_config = 0x43;
	if (dev->vendor == 0x10b5 && dev->device == 0x106a)
		irq_config = 0x5b;
	// PCI memory writes can be posted; reading the register back makes this one reach the bridge
	// before the mapping is dropped.
	writel(irq_config, (char *)p + PLX_INTCSR);
	(void)readl((char *)p + PLX_INTCSR);
	iounmap(p);
	return 0;
}

static void pci_plx9050_exit(pci_dev *dev)
{
	int err;
	void *p = map_bar0_regs(dev, 0x80, nullptr, &err);
	if (!p)
		return;
	// Zero clears everything init wrote, and the read back again forces the write out.
	writel(0, (char *)p + PLX_INTCSR);
	(void)readl((char *)p + PLX_INTCSR);
	iounmap(p);
}

// The NI boards' bridges gate their UARTs' interrupts and transceivers.
#define NI8420_INT_ENABLE_REG 0x38
#define NI8420_INT_ENABLE_BIT 0x2000
#define NI8430_MITE_IOWBSR1 0xc4
#define NI8430_MITE_IOWCR1 0xf4
#define NI8430_MITE_LCIMR1 0x08
#define NI8430_MITE_LCIMR2 0x10
#define NI8430_PORTCON 0x0f
#define NI8430_PORTCON_TXVR_ENABLE 0x08

static int pci_ni8420_init(pci_dev *dev)
{
	int err;
	void *p = map_bar0_regs(dev, 0, "no memory in bar", &err);
	if (!p)
		return err;
	// Only the one enable bit changes; the other bits are kept, and exit clears the same bit in
	// the same way.
	u32 v = readl((char *)p + NI8420_INT_ENABLE_REG);
	writel(v | NI8420_INT_ENABLE_BIT, (char *)p + NI8420_INT_ENABLE_REG);
	iounmap(p);
	return 0;
}

static void pci_ni8420_exit(pci_dev *dev)
{
	int err;
	void *p = map_bar0_regs(dev, 0, nullptr, &err);
	if (!p)
		return;
	u32 v = readl((char *)p + NI8420_INT_ENABLE_REG);
	writel(v & ~(u32)NI8420_INT_ENABLE_BIT, (char *)p + NI8420_INT_ENABLE_REG);
	iounmap(p);
}

static int pci_ni8430_init(pci_dev *dev)
{
	int err;
	void *p = map_bar0_regs(dev, 0, "no memory in bar", &err);
	if (!p)
		return err;
	// The UART window sits 0x800 into the BAR.
	u32 window = ((u32)(pci_resource_start(dev, 0) + 0x800) & ~0xffu) | 0x8a;
	// The bridge gets the window's bus address with the low byte replaced by 0x8a: a BAR at
	// 0xfebf0000 gives 0xfebf0800 and then 0xfebf088a.
	writel(window, (char *)p + NI8430_MITE_IOWBSR1);
	// Bit 0 alone is cleared here, while the two writes after it replace their registers outright
	// without reading them.
	writel(readl((char *)p + NI8430_MITE_IOWCR1) & ~1u, (char *)p + NI8430_MITE_IOWCR1);
	writel(0x01000000, (char *)p + NI8430_MITE_LCIMR1);
	writel(0x80000000, (char *)p + NI8430_MITE_LCIMR2);
	iounmap(p);
	return 0;
}

static int pci_ni8430_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	// Stops at the board's own port count, so a larger count could not place ports beyond it.
	if ((u32)idx >= board->num_ports)
		return 1;
	int bar = (int)(board->flags & FL_BASE_MASK);
	int offset = idx * (int)board->uart_offset + (int)board->first_offset;
	// Has to come first: it fills remapped_bar[bar], which the port control access below relies
	// on.
	int rc = setup_port(priv, port, bar, offset, (int)board->reg_shift);
	if (rc)
		return rc;
	if (port->io_type == UPIO_MEM) {
		// The control byte is the last of the port's sixteen, at 0x0f from its base. It is reached
		// through the mapping, so this applies to memory BARs only.
		char *portcon = (char *)priv->remapped_bar[bar] + offset + NI8430_PORTCON;
		writeb(readb(portcon) | NI8430_PORTCON_TXVR_ENABLE, portcon);
	}
	return 0;
}

static void pci_ni8430_exit(pci_dev *dev)
{
	int err;
	void *p = map_bar0_regs(dev, 0, nullptr, &err);
	if (!p)
		return;
	// Init wrote 0x80000000 to this register and exit writes 0x40000000; neither reads the old
	// value.
	writel(0x40000000, (char *)p + NI8430_MITE_LCIMR2);
	iounmap(p);
}

// SIIG cards: the bridge's UART clock and enable bits, by card series.
static int sci_init_10x(pci_dev *dev)
{
	// Each mask clears a single bit of the word at 0x28: bit 2 by default, bit 5 for devices
	// 0x1000 to 0x1007, and bit 11 for 0x1030 to 0x1037.
	u16 mask = 0xfffb;
	if ((dev->device & 0xfff8) == 0x1000)
		mask = 0xffdf;
	else if ((dev->device & 0xfff8) == 0x1030)
		mask = 0xf7ff;
	int err;
	void *p = map_bar0_regs(dev, 0x80, nullptr, &err);
	// Unlike the other users of map_bar0_regs, a BAR that isn't memory is an error here, since err
	// would be 0 and look like success.
	if (!p)
		return err ? err : -ENOMEM;
	writew(readw((char *)p + 0x28) & mask, (char *)p + 0x28);
	(void)readw((char *)p + 0x28);
	iounmap(p);
	return 0;
}

static int sci_init_20x(pci_dev *dev)
{
	u8 data = 0;
	pci_read_config_byte(dev, 0x6f, &data);
	// 0xef clears bit 4 and keeps the rest of the configuration byte.
	pci_write_config_byte(dev, 0x6f, data & 0xef);
	// The two-port-plus-parallel cards have a second function byte.
	if ((dev->device >= 0x2030 && dev->device <= 0x2033) || (dev->device >= 0x2060 && dev->device <= 0x2063)) {
		pci_read_config_byte(dev, 0x73, &data);
		pci_write_config_byte(dev, 0x73, data & 0xef);
	}
	return 0;
}

static int pci_siig_init(pci_dev *dev)
{
	// The quirk entry covers every device of this vendor, so the high byte of the device ID picks
	// the series and an unknown series fails the probe.
	switch (dev->device & 0xff00) {
	case 0x1000:
		return sci_init_10x(dev);
	case 0x2000:
		return sci_init_20x(dev);
	}
	board_warning(dev, "Unknown SIIG card");
	return -ENODEV;
}

static int pci_siig_setup(serial_private *priv, const pciserial_board *board, uart_port *port, int idx)
{
	int bar = (int)(board->flags & FL_BASE_MASK), offset = 0;
	// Ports 0 to 3 have a BAR each. Later ones share BAR 4 in steps of 8 bytes, so port 5 is at
	// offset 8. The board's offsets and register shift are not used.
	if (idx > 3) {
		bar = 4;
		offset = (idx - 4) * 8;
	} else {
		bar += idx;
	}
	return setup_port(priv, port, bar, offset, 0);
}

// ITE887x: the chip's UARTs are decoded only once a 32-port window is
// programmed into it, and each port's base and routing set up.
static const u16 ite887x_windows[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};
#define ITE887x_POSIO_ENABLE (1u << 31)
#define ITE887x_POSIO_SPEED (3u << 29)
#define ITE887x_POSIO_IOSIZE_32 (1u << 25)
#define ITE887x_POSIO0 0x60
#define ITE887x_POSIO1 0x64
#define ITE887x_INTCBAR 0x78
#define ITE887x_UARTBAR 0x7c
#define ITE887x_MISCR 0x9c
#define ITE887x_IOSIZE 32

static int pci_ite887x_init(pci_dev *dev)
{
	resource *iobase = nullptr;
	u16 base = 0;
	for (u16 w : ite887x_windows) {
		// The window must be reserved before the card is told to decode it; a range that is
		// already taken is passed over.
		iobase = request_region(w, ITE887x_IOSIZE, "ite887x");
		if (!iobase)
			continue;
		pci_write_config_dword(dev, ITE887x_POSIO0, 0xe5000000u | w);
		pci_write_config_dword(dev, ITE887x_INTCBAR, w);
		// All ones: the window reaches nothing on this card.
		if (inb(w) != 0xff) {
			base = w;
			break;
		}
		// Rejected windows are given back at once, so at most the chosen one stays reserved when
		// the loop ends.
		release_region(w, ITE887x_IOSIZE);
		iobase = nullptr;
	}
	if (!iobase) {
		printk(KERN_ERR "ite887x: could not find iobase\n");
		return -ENODEV;
	}

	int ret;
	// The low four bits at offset 0x18 of the window identify the variant and with it the number
	// of UARTs: none, one or two.
	switch (inb(base + 0x18) & 0x0f) {
	case 0x2: case 0xa:
		ret = 0;
		break;
	case 0x6:
		ret = 1;
		break;
	case 0x8: case 0xe:
		ret = 2;
		break;
	default:
		board_warning(dev, "Unknown ITE887x");
		release_region(base, ITE887x_IOSIZE);
		return -ENODEV;
	}

	for (int i = 0; i < ret; i++) {
		u32 ioport = 0, miscr = 0, uartbar = 0;
		pci_read_config_dword(dev, PCI_BASE_ADDRESS_1 + 4 * i, &ioport);
		// Drops the low byte of the BAR value, flag bits included: 0xd101 becomes 0xd100.
		ioport &= 0xff00;
		pci_write_config_dword(dev, ITE887x_POSIO1 + 4 * i, 0xe3000000u | ioport);
		pci_read_config_dword(dev, ITE887x_UARTBAR, &uartbar);
		// UARTBAR packs both port bases, the first in the low half and the second in the high
		// half. With i = 1 a base of 0xd100 is merged in as 0xd1000000 and the first port's half
		// is kept.
		uartbar &= ~(0xffffu << (16 * i));
		uartbar |= ioport << (16 * i);
		pci_write_config_dword(dev, ITE887x_UARTBAR, uartbar);
		pci_read_config_dword(dev, ITE887x_MISCR, &miscr);
		// Port 0 clears bits 12 to 15 and sets bit 23; port 1 clears bits 8 to 11 and sets bit 22.
		miscr &= ~(0xfu << (12 - 4 * i));
		miscr |= 1u << (23 - i);
		pci_write_config_dword(dev, ITE887x_MISCR, miscr);
	}
	if (ret <= 0)
		release_region(base, ITE887x_IOSIZE);
	return ret;
}

static void pci_ite887x_exit(pci_dev *dev)
{
	u32 ioport = 0;
	// Init wrote the window's base into the low 16 bits of this register, so 0xe50002a0 leads back
	// to the region at 0x2a0 without storing it anywhere.
	pci_read_config_dword(dev, ITE887x_POSIO0, &ioport);
	release_region(ioport & 0xffff, ITE887x_IOSIZE);
}

#define ANY PCI_ANY_ID
// Searched from the top, first match wins, so exact device entries must stay above the entry that
// takes any device of the same vendor. The last entry matches everything and must remain last.
static const pci_serial_quirk pci_serial_quirks[] = {
	{0x10e8, 0x818e, ANY, ANY, nullptr, addidata_apci7800_setup, nullptr},
	{0x14db, ANY, ANY, ANY, nullptr, afavlab_setup, nullptr},
	{0x103c, 0x1048, ANY, ANY, pci_hp_diva_init, pci_hp_diva_setup, nullptr},
	{0x8086, 0x1960, 0xe4bf, ANY, pci_inteli960ni_init, pci_default_setup, nullptr},
	{0x8086, 0x1062, ANY, ANY, nullptr, skip_tx_en_setup, nullptr},
	{0x8086, 0x108f, ANY, ANY, nullptr, skip_tx_en_setup, nullptr},
	{0x8086, 0x1085, ANY, ANY, nullptr, skip_tx_en_setup, nullptr},
	{0x1283, 0x8872, ANY, ANY, pci_ite887x_init, pci_default_setup, pci_ite887x_exit},
	{0x1093, 0xd2b0, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd150, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd140, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd130, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd270, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd250, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd1f1, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd1f0, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd1e0, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd1d0, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd1a0, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, 0xd190, ANY, ANY, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
	{0x1093, ANY, ANY, ANY, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit},
	{0x14d4, 0x0400, ANY, ANY, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x14d4, 0x0402, ANY, ANY, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9050, 0xd84d, 0x4055, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9050, 0x11a9, 0x5334, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9050, 0x10b5, 0x1584, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x106a, 0x10b5, 0x106a, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9030, 0x155f, ANY, nullptr, pci_default_setup, nullptr},
	{0x124b, 0x0001, 0x124b, 0x0108, pci_sbs_init, pci_sbs_setup, pci_sbs_exit},
	{0x124b, 0x0001, 0x124b, 0x0208, pci_sbs_init, pci_sbs_setup, pci_sbs_exit},
	{0x124b, 0x0001, 0x124b, 0x0308, pci_sbs_init, pci_sbs_setup, pci_sbs_exit},
	{0x124b, 0x0001, 0x124b, 0x0408, pci_sbs_init, pci_sbs_setup, pci_sbs_exit},
	{0x131f, ANY, ANY, ANY, pci_siig_init, pci_siig_setup, nullptr},
	{0x14d2, 0x8040, ANY, ANY, nullptr, titan_400l_800l_setup, nullptr},
	{0x14d2, 0x8080, ANY, ANY, nullptr, titan_400l_800l_setup, nullptr},
	{0x1409, 0x7168, 0x1409, ANY, pci_timedia_init, pci_timedia_setup, nullptr},
	{0x1409, ANY, ANY, ANY, nullptr, pci_timedia_setup, nullptr},
	{0x115d, 0x0103, ANY, ANY, pci_xircom_init, pci_default_setup, nullptr},
	{0x9710, ANY, ANY, ANY, pci_netmos_init, pci_default_setup, nullptr},
	{0x1415, ANY, ANY, ANY, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
	{0x1522, ANY, ANY, ANY, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
	{ANY, ANY, ANY, ANY, nullptr, pci_default_setup, nullptr},
};

static bool quirk_id_matches(u32 quirk_id, u32 dev_id) { return quirk_id == PCI_ANY_ID || quirk_id == dev_id; }

// Never returns nullptr: the loop has no bound of its own and relies on the all-ANY entry at the
// end of the table.
static const pci_serial_quirk *find_quirk(pci_dev *dev)
{
	const pci_serial_quirk *q = pci_serial_quirks;
	for (;; q++)
		if (quirk_id_matches(q->vendor, dev->vendor) && quirk_id_matches(q->device, dev->device) &&
		    quirk_id_matches(q->subvendor, dev->subsystem_vendor) &&
		    quirk_id_matches(q->subdevice, dev->subsystem_device))
			return q;
}

// Writes only flags and num_ports, and only when it succeeds, so the caller must have filled in
// the other fields beforehand.
extern "C" int serial_pci_guess_board(pci_dev *dev, pciserial_board *board)
{
	int num_iomem = 0, num_port = 0, first_port = -1;

	// Accepts base class 0x07 with subclass 0x00 or 0x03 and a programming interface of at most 6.
	if ((dev->class_ >> 16) != 0x07 || (((dev->class_ >> 8) & 0xff) != 0x00 && ((dev->class_ >> 8) & 0xff) != 0x03) ||
	    (dev->class_ & 0xff) > 6)
		return -ENODEV;
	// Soft modems that only look like serial ones.
	if (dev->vendor == 0x10b9 && dev->device == 0x5457)
		return -ENODEV;
	for (int i = 0; i < 6; i++) {
		if (pci_resource_flags(dev, i) & IORESOURCE_IO) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
		if (pci_resource_flags(dev, i) & IORESOURCE_MEM)
			num_iomem++;
	}
	// One I/O BAR and at most one memory BAR: the ports are taken to lie in the I/O BAR, eight
	// bytes each, so 32 bytes mean four ports.
	if (num_iomem <= 1 && num_port == 1) {
		board->flags = (u32)first_port;
		board->num_ports = (u32)(pci_resource_len(dev, first_port) / 8);
		return 0;
	}
	// Consecutive 8-byte I/O BARs: one port each.
	first_port = -1;
	num_port = 0;
	for (int i = 0; i < 6; i++) {
		// Only an unbroken run counts. With BARs 0, 1 and 3 fitting, BAR 3 fails 0 + 2 == 3 and
		// the result is two ports.
		if ((pci_resource_flags(dev, i) & IORESOURCE_IO) && pci_resource_len(dev, i) == 8 &&
		    (first_port == -1 || first_port + num_port == i)) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
	}
	if (num_port > 1) {
		// FL_BASE_BARS makes pci_default_setup move to the next BAR for each port instead of
		// stepping within one.
		board->flags = (u32)first_port | FL_BASE_BARS;
		board->num_ports = (u32)num_port;
		return 0;
	}
	return -ENODEV;
}

// Flags are left out of the comparison, so two boards can match while their ports start in
// different BARs.
static bool serial_pci_matches(const pciserial_board *a, const pciserial_board *b)
{
	return a->num_ports == b->num_ports && a->base_baud == b->base_baud && a->uart_offset == b->uart_offset &&
	       a->reg_shift == b->reg_shift && a->first_offset == b->first_offset;
}

// Ports are unregistered first, as they may still use the mappings; the quirk's exit follows, and
// priv is freed last and must not be used afterwards.
extern "C" void pciserial_remove_ports(serial_private *priv)
{
	for (unsigned i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_unregister_port(priv->line[i]);
	for (void *&bar : priv->remapped_bar)
		if (bar) {
			iounmap(bar);
			bar = nullptr;
		}
	const pci_serial_quirk *q = find_quirk(priv->dev);
	if (q->exit)
		q->exit(priv->dev);
	kfree(priv);
}
EXPORT_SYMBOL(pciserial_remove_ports);

extern "C" void pciserial_suspend_ports(serial_private *priv)
{
	for (unsigned i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_suspend_port(priv->line[i]);
	// Whatever the quirk's init switched on is undone before power goes.
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
}
EXPORT_SYMBOL(pciserial_suspend_ports);

// The quirk's init runs before the ports wake, to switch on again what exit switched off at
// suspend.
extern "C" void pciserial_resume_ports(serial_private *priv)
{
	if (priv->quirk->init)
		(void)priv->quirk->init(priv->dev);
	for (unsigned i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_resume_port(priv->line[i]);
}
EXPORT_SYMBOL(pciserial_resume_ports);

// Returns an ERR_PTR on failure, never nullptr. A port that can't be placed or registered isn't a
// failure: the ports before it stay, even if there are none. The board is only read during the
// call and priv keeps no pointer to it.
extern "C" serial_private *pciserial_init_ports(pci_dev *dev, const pciserial_board *board)
{
	uart_port serial_port;
	int nr_ports = (int)board->num_ports;

	const pci_serial_quirk *quirk = find_quirk(dev);
	if (quirk->init) {
		int rc = quirk->init(dev);
		if (rc < 0)
			return ERR_PTR(rc);
		if (rc)
			nr_ports = rc;
	}
	serial_private *priv = (serial_private *)kzalloc(sizeof(serial_private) + sizeof(int) * (unsigned)nr_ports,
						       GFP_KERNEL);
	if (!priv) {
		// Init has already changed the card, so it is undone before giving up.
		if (quirk->exit)
			quirk->exit(dev);
		return ERR_PTR(-ENOMEM);
	}
	priv->dev = dev;
	priv->quirk = quirk;

	memset(&serial_port, 0, sizeof(serial_port));
	serial_port.flags = UARTF_SKIP_TEST | UARTF_BOOT_AUTOCONF | UARTF_SHARE_IRQ;
	// The UART divides its clock by 16, so a base baud of 115200 stands for 1843200 Hz.
	serial_port.uart_clock = board->base_baud * 16;
	serial_port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
	serial_port.dev = &dev->dev;
	int i;
	for (i = 0; i < nr_ports; i++) {
		if (quirk->setup(priv, board, &serial_port, i))
			break;
		priv->line[i] = serial8250_register_port(&serial_port);
		if (priv->line[i] < 0) {
			printk(KERN_WARNING "Couldn't register serial port %s: %d\n", pci_name(dev), priv->line[i]);
			break;
		}
	}
	priv->nr = (unsigned)i;
	return priv;
}
EXPORT_SYMBOL(pciserial_init_ports);

static int pciserial_init_one(pci_dev *dev, const pci_device_id *ent)
{
	pciserial_board tmp;

	// driver_data is used as an index into pci_boards, so it is checked before anything is
	// enabled.
	if (ent->driver_data >= PCI_BOARD_COUNT) {
		printk(KERN_ERR "pci_init_one: invalid driver_data: %ld\n", (long)ent->driver_data);
		return -EINVAL;
	}
	const pciserial_board *board = &pci_boards[ent->driver_data];
	int rc = pci_enable_device(dev);
	if (rc)
		return rc;
	// Entry 0 stands for cards matched without a known layout. Its description supplies the
	// defaults, and the guess fills in the BAR and the port count.
	if (ent->driver_data == 0) {
		tmp = pci_boards[0];
		if (serial_pci_guess_board(dev, &tmp)) {
			pci_disable_device(dev);
			return -ENODEV;
		}
		// Pointing at a local is enough, since pciserial_init_ports needs the board only until it
		// returns.
		board = &tmp;
	} else {
		// For a listed board the guess serves only as a check: if it yields the same geometry, the
		// table entry adds nothing and a warning says so. The listed description is used either
		// way.
		tmp = pci_boards[0];
		if (!serial_pci_guess_board(dev, &tmp) && serial_pci_matches(board, &tmp))
			board_warning(dev, "Redundant entry in serial pci_table.");
	}
	serial_private *priv = pciserial_init_ports(dev, board);
	if (IS_ERR(priv)) {
		// Balances the enable above, as every failure after it must.
		pci_disable_device(dev);
		return (int)PTR_ERR(priv);
	}
	pci_set_drvdata(dev, priv);
	return 0;
}

static void pciserial_remove_one(pci_dev *dev)
{
	// Driver data is cleared before priv is freed, so no stale pointer stays on the device, and
	// the device is disabled only once the quirk's exit is done with it.
	serial_private *priv = (serial_private *)pci_get_drvdata(dev);
	pci_set_drvdata(dev, nullptr);
	if (priv)
		pciserial_remove_ports(priv);
	pci_disable_device(dev);
}

static int pciserial_suspend_one(pci_dev *dev, int event)
{
	// Ports and quirk are shut down while the card still has power; configuration space is saved
	// next and the power state lowered last.
	serial_private *priv = (serial_private *)pci_get_drvdata(dev);
	if (priv)
		pciserial_suspend_ports(priv);
	(void)pci_save_state(dev);
	(void)pci_set_power_state(dev, pci_choose_state(dev, event));
	return 0;
}

static int pciserial_resume_one(pci_dev *dev)
{
	// Runs in the reverse order of suspend: full power, then configuration space, then the ports,
	// whose registers can't be reached until the BARs are restored.
	serial_private *priv = (serial_private *)pci_get_drvdata(dev);
	(void)pci_set_power_state(dev, PCI_D0);
	pci_restore_state(dev);
	if (priv) {
		// The function lost its set-up with its power; it is enabled once
		// already, so this does not count a second user.
		if (pci_reenable_device(dev))
			printk(KERN_ERR "pciserial: Unable to re-enable ports, trying to continue.\n");
		pciserial_resume_ports(priv);
	}
	return 0;
}

static pci_driver serial_pci_driver = {
	.name = "serial",
	.id_table = serial_pci_tbl,
	.probe = pciserial_init_one,
	.remove = pciserial_remove_one,
	.suspend = pciserial_suspend_one,
	.resume = pciserial_resume_one,
};

extern "C" int __init serial8250_pci_init(void) { return pci_register_driver(&serial_pci_driver); }
device_initcall(serial8250_pci_init);
