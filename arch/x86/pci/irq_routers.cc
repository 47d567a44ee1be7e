// The chipset interrupt routers: how each steers a PCI interrupt link to a
// legacy line, mostly one link per four bits of its configuration space.
#include "asm/io.h"
#include "vorix/bug.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "arch/x86/pci/pci_x86.h"

// Translates between firmware's link values and the routing registers of each supported chipset.
// pirq_router_probe matches ids and fills an irq_router with a name and a get/set pair, which the
// routing code then calls. A get returns the current line, or 0 for none, and a set returns 0 when
// it refuses the request. Both halves of a pair must map links to registers in the same way, or
// one would program a link that the other does not read. The meaning of a link differs by chip: it
// may be a register offset, a number counted from 1 or a nibble index.
#define IRQ_ROUTERS_FILE "arch/x86/pci/irq_routers"

// Two links share a byte, the even one in the low half. Offset 0x48 with nr 5 reads the high half
// of 0x4a.
static int read_config_nybble(pci_dev *router, int offset, int nr)
{
	u8 x;
	pci_read_config_byte(router, offset + (nr >> 1), &x);
	return (nr & 1) ? (x >> 4) : (x & 0xf);
}

// The byte is read first so that the neighbouring link's half survives. The value must be 0 to 15;
// in an even position anything larger would spill into the neighbour.
static void write_config_nybble(pci_dev *router, int offset, int nr, int val)
{
	u8 x;
	int reg = offset + (nr >> 1);
	pci_read_config_byte(router, reg, &x);
	x = (nr & 1) ? (u8)((x & 0x0f) | (val << 4)) : (u8)((x & 0xf0) | val);
	pci_write_config_byte(router, reg, x);
}

static int pirq_piix_get(pci_dev *router, pci_dev *, int pirq)
{
	u8 x;
	pci_read_config_byte(router, pirq, &x);
	// The link is itself the register offset, so link 0x60 reads register 0x60. A byte of 16 or
	// more, such as 0x80, counts as not routed.
	return (x < 16) ? x : 0;
}

static int pirq_piix_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	// Writes the whole byte, so a line below 16 also clears a top bit that marked the link as
	// unrouted.
	pci_write_config_byte(router, pirq, (u8)irq);
	return 1;
}

// Links beyond a router's map are warned about and left unrouted.
static int pirq_ali_get(pci_dev *router, pci_dev *, int pirq)
{
	// The chip stores its own codes, which this table turns into lines; codes without a line give
	// 0. Links 1 to 16 occupy registers 0x48 to 0x4f.
	static constexpr u8 irqmap[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
	if (WARN_ON_ONCE_AT(pirq > 16, IRQ_ROUTERS_FILE, __LINE__) || pirq < 1)
		return 0;
	return irqmap[read_config_nybble(router, 0x48, pirq - 1)];
}

static int pirq_ali_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	static constexpr u8 irqmap[16] = {0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15};
	if (WARN_ON_ONCE_AT(pirq > 16, IRQ_ROUTERS_FILE, __LINE__) || pirq < 1 || irq < 0 || irq > 15)
		return 0;
	int val = irqmap[irq];
	if (!val)
		return 0;
	write_config_nybble(router, 0x48, pirq - 1, val);
	return 1;
}

// Links 1 and 2 are swapped: link 1 is the high half of 0x43 and link 2 the low half. Links 3 and
// 4 follow in order in 0x44.
static constexpr u8 ite_pirqmap[4] = {1, 0, 2, 3};

static int pirq_ite_get(pci_dev *router, pci_dev *, int pirq)
{
	if (WARN_ON_ONCE_AT(pirq > 4, IRQ_ROUTERS_FILE, __LINE__) || pirq < 1)
		return 0;
	return read_config_nybble(router, 0x43, ite_pirqmap[pirq - 1]);
}

static int pirq_ite_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	if (WARN_ON_ONCE_AT(pirq > 4, IRQ_ROUTERS_FILE, __LINE__) || pirq < 1)
		return 0;
	write_config_nybble(router, 0x43, ite_pirqmap[pirq - 1], irq);
	return 1;
}

static int pirq_via_get(pci_dev *router, pci_dev *, int pirq)
{
	// The link serves as the nibble index without subtracting 1, except that link 4 lives in
	// nibble 5, the high half of 0x57. pirq_via_set repeats this rule.
	return read_config_nybble(router, 0x55, pirq == 4 ? 5 : pirq);
}

static int pirq_via_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x55, pirq == 4 ? 5 : pirq, irq);
	return 1;
}

// Links 4 and 5 share nibble 1, so routing either one moves both.
static constexpr u8 via586_pirqmap[5] = {3, 2, 5, 1, 1};

static int pirq_via586_get(pci_dev *router, pci_dev *, int pirq)
{
	if (WARN_ON_ONCE_AT(pirq > 5, IRQ_ROUTERS_FILE, __LINE__) || pirq < 1)
		return 0;
	return read_config_nybble(router, 0x55, via586_pirqmap[pirq - 1]);
}

static int pirq_via586_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	if (WARN_ON_ONCE_AT(pirq > 5, IRQ_ROUTERS_FILE, __LINE__) || pirq < 1)
		return 0;
	write_config_nybble(router, 0x55, via586_pirqmap[pirq - 1], irq);
	return 1;
}

// The link's upper four bits choose the nibble: 0x22 gives 2, the low half of 0xb9.
static int pirq_opti_get(pci_dev *router, pci_dev *, int pirq) { return read_config_nybble(router, 0xb8, pirq >> 4); }

static int pirq_opti_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0xb8, pirq >> 4, irq);
	return 1;
}

// Links come either as 1 to 4 or as a register offset: 1 becomes 0x41, while 0x62 is used as it
// is.
static int sis_link_reg(int pirq) { return (pirq >= 1 && pirq <= 4) ? pirq + 0x40 : pirq; }

static int pirq_sis_get(pci_dev *router, pci_dev *, int pirq)
{
	u8 x;
	pci_read_config_byte(router, sis_link_reg(pirq), &x);
	// Bit 7 means the link is disabled, whatever line the low bits still hold.
	return (x & 0x80) ? 0 : (x & 0x0f);
}

static int pirq_sis_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	u8 x;
	int reg = sis_link_reg(pirq);
	pci_read_config_byte(router, reg, &x);
	x = (u8)((x & 0x70) | (irq ? irq : 0x80));
	pci_write_config_byte(router, reg, x);
	return 1;
}

static int pirq_cyrix_get(pci_dev *router, pci_dev *, int pirq)
{
	// The XOR swaps the links within each byte: link 1 is the high half of 0x5c and link 2 the low
	// half.
	return read_config_nybble(router, 0x5c, (pirq - 1) ^ 1);
}

static int pirq_cyrix_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x5c, (pirq - 1) ^ 1, irq);
	return 1;
}

// Links above 8 are firmware escapes the router cannot serve.
static bool vlsi_escape(pci_dev *router, int pirq)
{
	if (pirq <= 8)
		return false;
	printk(KERN_INFO "pci %s: VLSI router PIRQ escape (%d)\n", pci_name(router), pirq);
	WARN_ON_ONCE_AT(true, IRQ_ROUTERS_FILE, __LINE__);
	return true;
}

static int pirq_vlsi_get(pci_dev *router, pci_dev *, int pirq)
{
	// Links above 8 are logged before being turned down, while those below 1 are turned down
	// quietly. Links 1 to 8 fill registers 0x74 to 0x77.
	if (vlsi_escape(router, pirq) || pirq < 1)
		return 0;
	return read_config_nybble(router, 0x74, pirq - 1);
}

static int pirq_vlsi_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	if (vlsi_escape(router, pirq) || pirq < 1)
		return 0;
	write_config_nybble(router, 0x74, pirq - 1, irq);
	return 1;
}

// The ServerWorks router is reached through an index and a data port.
static int pirq_serverworks_get(pci_dev *, pci_dev *, int pirq)
{
	// The data port shows whichever link was selected last, so the index must be written before
	// each access.
	outb((u8)pirq, 0xc00);
	return inb(0xc01) & 0xf;
}

static int pirq_serverworks_set(pci_dev *, pci_dev *, int pirq, int irq)
{
	outb((u8)pirq, 0xc00);
	outb((u8)irq, 0xc01);
	return 1;
}

static int pirq_amd756_get(pci_dev *router, pci_dev *, int pirq)
{
	int irq = 0;
	// The four links fill registers 0x56 and 0x57. Any other link reads as 0, and the call is
	// still logged.
	if (pirq >= 1 && pirq <= 4)
		irq = read_config_nybble(router, 0x56, pirq - 1);
	printk(KERN_INFO "pci %s: AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", pci_name(router),
	       router->vendor, router->device, pirq, irq);
	return irq;
}

static int pirq_amd756_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	printk(KERN_INFO "pci %s: AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", pci_name(router),
	       router->vendor, router->device, pirq, irq);
	if (pirq >= 1 && pirq <= 4)
		write_config_nybble(router, 0x56, pirq - 1, irq);
	return 1;
}

// PicoPower keeps two links per register behind index port 0x24.
static int pirq_pico_get(pci_dev *, pci_dev *, int pirq)
{
	// Link 4 gives index 0x10 + (3 >> 1) = 0x11, and as 3 is odd its line is in the high half.
	outb((u8)(0x10 + ((pirq - 1) >> 1)), 0x24);
	u8 x = inb(0x26);
	return ((pirq - 1) & 1) ? (x >> 4) : (x & 0xf);
}

static int pirq_pico_set(pci_dev *, pci_dev *, int pirq, int irq)
{
	outb((u8)(0x10 + ((pirq - 1) >> 1)), 0x24);
	u8 x = inb(0x26);
	x = ((pirq - 1) & 1) ? (u8)((x & 0x0f) | (irq << 4)) : (u8)((x & 0xf0) | irq);
	// The index chosen above is still selected, so this goes back to the register that was just
	// read.
	outb(x, 0x26);
	return 1;
}

// Accepts an id listed singly or inside an inclusive range: 0x2811 passes, while 0x2813, between
// two ranges, does not.
static bool piix_accepts(u16 device)
{
	static constexpr u16 single[] = {0x122e, 0x1234, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480, 0x248c,
					 0x24c0, 0x24d0, 0x25a1, 0x2670, 0x27b0, 0x2910, 0x2917, 0x2919, 0x3a14,
					 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x7000, 0x7110, 0x7198};
	static constexpr struct {
		u16 lo, hi;
	} ranges[] = {{0x1c42, 0x1c43}, {0x1d40, 0x1d41}, {0x2310, 0x231f}, {0x2640, 0x2641}, {0x27b8, 0x27b9},
		      {0x27bc, 0x27bd}, {0x2810, 0x2812}, {0x2814, 0x2815}, {0x2912, 0x2914}, {0x3b00, 0x3b1f}};
	for (u16 d : single)
		if (d == device)
			return true;
	for (auto r : ranges)
		if (device >= r.lo && device <= r.hi)
			return true;
	return false;
}

static void use(irq_router *r, const char *name, int (*get)(pci_dev *, pci_dev *, int),
		int (*set)(pci_dev *, pci_dev *, int, int))
{
	r->name = name;
	r->get = get;
	r->set = set;
}

static int intel_router_probe(irq_router *r, pci_dev *, u16 device)
{
	// 450NX host bridges route through their own chip, not the PIIX.
	pci_dev *nx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a0, nullptr);
	if (!nx)
		nx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a2, nullptr);
	// The presence of either device rules out the PIIX methods, even for a known router id. Only
	// its existence matters, so the reference is dropped at once.
	if (nx) {
		pci_dev_put(nx);
		return 0;
	}
	if (!piix_accepts(device))
		return 0;
	use(r, "PIIX/ICH", pirq_piix_get, pirq_piix_set);
	return 1;
}

static int via_router_probe(irq_router *r, pci_dev *router, u16 device)
{
	// A 586 named by the table behind a newer south bridge uses that
	// bridge's link map.
	if (device == 0x0586 && router->device != 0x0686 && router->device != 0x3177 && router->device != 0x3227) {
		// A router that really is a 0x0586 also lands here, since its own id is none of the three
		// excluded ones.
		use(r, "VIA", pirq_via586_get, pirq_via586_set);
		return 1;
	}
	// Here 0x0586 can match only when the router device is 0x0686, 0x3177 or 0x3227.
	if (device == 0x0586 || device == 0x0596 || device == 0x0686 || device == 0x8231 || device == 0x3147 ||
	    device == 0x3177 || device == 0x3227) {
		use(r, "VIA", pirq_via_get, pirq_via_set);
		return 1;
	}
	return 0;
}

// The chips a device id alone names, vendor by vendor.
struct pirq_chip {
	u16 vendor, device;
	const char *name;
	int (*get)(pci_dev *, pci_dev *, int);
	int (*set)(pci_dev *, pci_dev *, int, int);
};

// Intel and VIA have no rows because their choice depends on more than an exact id: the other
// devices present, or the router's own id.
static constexpr pirq_chip pirq_chips[] = {
	{0x10b9, 0x1533, "ALI", pirq_ali_get, pirq_ali_set},
	{0x10b9, 0x1563, "ALI", pirq_ali_get, pirq_ali_set},
	{0x1283, 0xe886, "ITE", pirq_ite_get, pirq_ite_set},
	{0x1045, 0xc700, "OPTI", pirq_opti_get, pirq_opti_set},
	{0x1039, 0x0008, "SIS", pirq_sis_get, pirq_sis_set},
	{0x1078, 0x0002, "NatSemi", pirq_cyrix_get, pirq_cyrix_set},
	{0x1004, 0x0102, "VLSI 82C534", pirq_vlsi_get, pirq_vlsi_set},
	{0x1166, 0x0200, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set},
	{0x1166, 0x0201, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set},
	{0x1022, 0x740b, "AMD756", pirq_amd756_get, pirq_amd756_set},
	{0x1022, 0x7413, "AMD766", pirq_amd756_get, pirq_amd756_set},
	{0x1022, 0x7443, "AMD768", pirq_amd756_get, pirq_amd756_set},
	{0x1066, 0x0002, "PicoPower PT86C523", pirq_pico_get, pirq_pico_set},
	{0x1066, 0x8002, "PicoPower PT86C523 rev. BB+", pirq_pico_get, pirq_pico_set},
};

static int chip_router_probe(irq_router *r, pci_dev *, u16 vendor, u16 device)
{
	for (const pirq_chip &c : pirq_chips)
		if (c.vendor == vendor && c.device == device) {
			use(r, c.name, c.get, c.set);
			return 1;
		}
	return 0;
}

// Vendors in the order they are tried; each is asked with the routing
// table's ids, then with the router device's own.
static constexpr u16 pirq_vendors[] = {PCI_VENDOR_ID_INTEL, 0x10b9, 0x1283, 0x1106, 0x1045, 0x1039,
				       0x1078, 0x1004, 0x1166, 0x1022, 0x1066};

static int vendor_router_probe(irq_router *r, pci_dev *router, u16 vendor, u16 device)
{
	if (vendor == PCI_VENDOR_ID_INTEL)
		return intel_router_probe(r, router, device);
	if (vendor == 0x1106)
		return via_router_probe(r, router, device);
	return chip_router_probe(r, router, vendor, device);
}

// The irq_router is written only on a match, so the caller's defaults survive a return of 0.
extern "C" int pirq_router_probe(irq_router *r, pci_dev *router, u16 table_vendor, u16 table_device)
{
	// Vendor order outranks the source of the ids. With a VIA id in the table and an Intel router
	// device, Intel's turn comes first, and the device's own id can win before the table's is
	// tried.
	for (u16 v : pirq_vendors) {
		if (table_vendor == v && vendor_router_probe(r, router, v, table_device))
			return 1;
		if (router->vendor == v && vendor_router_probe(r, router, v, router->device))
			return 1;
	}
	return 0;
}
