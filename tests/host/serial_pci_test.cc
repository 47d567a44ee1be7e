// The 8250 PCI driver over fake devices: the board guessed from the class
// and the BARs, the soft modem left alone, ports placed and registered
// for a class match and for a listed board, and the ID table's rows all
// naming a board.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "asm/io.h"
#include "host_support.h"

#include "drivers/serial/8250_pci.h"
#include "vorix/err.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/serial_core.h"

// Runs the 8250 PCI driver's set-up, suspend, resume and removal on a fabricated device, with the
// kernel calls beneath it replaced by fakes that record into globals. A test describes BARs, IDs
// and configuration dwords, calls pciserial_init_ports, then compares the recorded ports, bridge
// registers and I/O claims with literal values. The fixture's SetUp resets most of that shared
// state and is called again between table rows. The handle returned by init goes to the suspend,
// resume and remove calls, with removal last.
struct serial_private;
extern "C" {
// Returns 0 with the guess written into board, or -ENODEV. The tests pass a copy so that the
// shared pci_boards row keeps its values.
int serial_pci_guess_board(pci_dev *dev, pciserial_board *board);
// Failure comes back as an encoded error pointer, which the tests decode with IS_ERR and PTR_ERR.
serial_private *pciserial_init_ports(pci_dev *dev, const pciserial_board *board);
void pciserial_remove_ports(serial_private *priv);
void pciserial_suspend_ports(serial_private *priv);
void pciserial_resume_ports(serial_private *priv);
}

namespace {
// Ports are stored by value, so they can be inspected whatever the driver does later with its own
// uart_port.
std::vector<uart_port> registered;
std::vector<int> unregistered;
// One memory BAR's registers, mapped when a quirk or port asks for them.
std::vector<u8> bar_mem;
phys_addr_t bar_mem_start;
// Configuration space as dwords, and the I/O windows already taken.
std::map<int, u32> config;
// Keyed by start address alone: a busy start refuses the claim, a claimed one is held by the
// driver, and a released one stays on record so that a window tried and given up can still be
// seen.
std::set<resource_size_t> busy_ports, claimed_ports, released_ports;
std::map<u16, u8> port_values;
// A port without an entry reads 0xff, as an address with nothing behind it does on a PC.
u8 fake_inb(u16 port)
{
	auto it = port_values.find(port);
	return it == port_values.end() ? 0xff : it->second;
}
} // namespace

extern "C" {
// Lines are numbered from 2: the first port makes the size 1 and gets 2, the fourth gets 5. A line
// therefore differs from its port's index, and mixing up the two would show.
int serial8250_register_port(uart_port *port)
{
	registered.push_back(*port);
	return (int)registered.size() + 1;
}
void serial8250_unregister_port(int line) { unregistered.push_back(line); }
std::vector<int> suspended_lines, resumed_lines;
void serial8250_suspend_port(int line) { suspended_lines.push_back(line); }
void serial8250_resume_port(int line) { resumed_lines.push_back(line); }
int pci_save_state(pci_dev *) { return 0; }
int pci_restore_state(pci_dev *) { return 0; }
int pci_set_power_state(pci_dev *, pci_power_t) { return 0; }
pci_power_t pci_choose_state(pci_dev *, int) { return PCI_D3hot; }
int pci_reenable_device(pci_dev *) { return 0; }
// Hands out a pointer into bar_mem, so what the driver writes is what reg32 and reg16 read back. A
// range that leaves the BAR by even one byte yields null, as does any range when no memory BAR was
// set.
void *ioremap_nocache(phys_addr_t phys, unsigned long len)
{
	if (bar_mem.empty() || phys < bar_mem_start || phys + len > bar_mem_start + bar_mem.size())
		return nullptr;
	return bar_mem.data() + (phys - bar_mem_start);
}
void iounmap(void *) {}
resource ioport_resource, iomem_resource;
// The length is ignored, and the returned resource serves merely as a non-null answer.
resource *__request_region(resource *, resource_size_t start, resource_size_t, const char *, int)
{
	if (busy_ports.count(start) || claimed_ports.count(start))
		return nullptr;
	claimed_ports.insert(start);
	return &ioport_resource;
}
void __release_region(resource *, resource_size_t start, resource_size_t)
{
	claimed_ports.erase(start);
	released_ports.insert(start);
}
// Reading through operator[] creates a zero entry for an offset not yet present, so config.count()
// tells whether the driver read or wrote a dword at all.
int pci_read_config_dword(pci_dev *, int where, u32 *val)
{
	*val = config[where];
	return 0;
}
int pci_write_config_dword(pci_dev *, int where, u32 val)
{
	config[where] = val;
	return 0;
}
// Bytes sit in their dword in little-endian order: offset 0x9e reads dword 0x9c shifted right by
// 16.
int pci_read_config_byte(pci_dev *, int where, u8 *val)
{
	*val = (u8)(config[where & ~3] >> (8 * (where & 3)));
	return 0;
}
int pci_write_config_byte(pci_dev *, int where, u8 val)
{
	u32 &w = config[where & ~3];
	// Replaces one byte and keeps the other three. Writing 0xc0 at 0x9e turns 0x0000ffff at 0x9c
	// into 0x00c0ffff. The cast to u32 keeps a top byte of 0x80 or more from being shifted into a
	// signed int's sign bit.
	w = (w & ~(0xffu << (8 * (where & 3)))) | (u32)val << (8 * (where & 3));
	return 0;
}
int __pci_register_driver(pci_driver *, module *, const char *) { return 0; }
int pci_enable_device(pci_dev *) { return 0; }
void pci_disable_device(pci_dev *) {}
void msleep(unsigned int) {}
void __udelay(unsigned long) {}
// No driver data is kept; the tests hold the serial_private pointer themselves.
void *dev_get_drvdata(const device *) { return nullptr; }
void dev_set_drvdata(device *, void *) {}
}

class SerialPci : public ::testing::Test {
protected:
	pci_dev dev;
	// Table-driven tests call this by hand before each row, after the previous row's ports are
	// removed. The suspended and resumed line lists are not reset here, so a test that reads them
	// must clear them first.
	void SetUp() override
	{
		memset(&dev, 0, sizeof(dev));
		registered.clear();
		unregistered.clear();
		bar_mem.clear();
		config.clear();
		busy_ports.clear();
		claimed_ports.clear();
		released_ports.clear();
		port_values.clear();
		host_inb = fake_inb;
		// The text is thrown away so that the log comparisons that follow see just their own
		// case's messages.
		host_log_take();
	}
	void TearDown() override { host_inb = nullptr; }
	void id(u16 vendor, u16 device, u16 subvendor = 0, u16 subdevice = 0)
	{
		dev.vendor = vendor;
		dev.device = device;
		dev.subsystem_vendor = subvendor;
		dev.subsystem_device = subdevice;
	}
	// Also replaces the bytes behind the BAR with zeros. There is one such buffer, so only the
	// latest memory BAR can be mapped, and pointers into the earlier one are no longer valid.
	void mem_bar(int i, phys_addr_t start, unsigned long len)
	{
		dev.resource[i].start = start;
		// The end is inclusive: 0x80 bytes at 0xfe000000 end at 0xfe00007f.
		dev.resource[i].end = start + len - 1;
		dev.resource[i].flags = IORESOURCE_MEM;
		bar_mem.assign(len, 0);
		bar_mem_start = start;
	}
	// The whole dword must lie inside the BAR, and the reference lasts until the next mem_bar or
	// SetUp.
	u32 &reg32(unsigned off) { return *(u32 *)&bar_mem[off]; }
	u16 &reg16(unsigned off) { return *(u16 *)&bar_mem[off]; }
	void io_bar(int i, unsigned long start, unsigned long len)
	{
		dev.resource[i].start = start;
		dev.resource[i].end = start + len - 1;
		dev.resource[i].flags = IORESOURCE_IO;
	}
};

TEST_F(SerialPci, GuessOneIoBar)
{
	// Class 07 is a communication controller, subclass 00 serial, and interface 02 a
	// 16550-compatible UART.
	dev.class_ = 0x070002;
	io_bar(0, 0xc080, 8);
	pciserial_board b = pci_boards[0];
	ASSERT_EQ(serial_pci_guess_board(&dev, &b), 0);
	// The low flag bits name the first BAR, so 0 stands for BAR 0 with no further BARs in use.
	EXPECT_EQ(b.flags, 0u);
	EXPECT_EQ(b.num_ports, 1u);
	EXPECT_EQ(b.base_baud, 115200u);
}

TEST_F(SerialPci, GuessConsecutiveBarsOnePortEach)
{
	dev.class_ = 0x070002;
	// BAR 0 is left empty, so the guess has to find where the run of 8-port BARs begins.
	io_bar(1, 0xc000, 8);
	io_bar(2, 0xc008, 8);
	io_bar(3, 0xc010, 8);
	pciserial_board b = pci_boards[0];
	ASSERT_EQ(serial_pci_guess_board(&dev, &b), 0);
	// First BAR 1, and one BAR per port: port i uses BAR 1 + i.
	EXPECT_EQ(b.flags, 1u | FL_BASE_BARS);
	EXPECT_EQ(b.num_ports, 3u);
	serial_private *priv = pciserial_init_ports(&dev, &b);
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(registered.size(), 3u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(registered[i].io_base, 0xc000u + 8u * i);
		// The UART clock is sixteen times the base baud, here 1843200.
		EXPECT_EQ(registered[i].uart_clock, 115200u * 16);
		EXPECT_EQ(registered[i].flags, UARTF_SKIP_TEST | UARTF_BOOT_AUTOCONF | UARTF_SHARE_IRQ);
	}
	pciserial_remove_ports(priv);
}

TEST_F(SerialPci, GuessRefusals)
{
	struct row {
		u32 class_;
		u16 vendor, device;
	} rows[] = {
		{0x070007, 0x1234, 0x0001},	// programming interface above 6
		{0x070100, 0x1234, 0x0001},	// parallel, not serial
		{0x070300, 0x10b9, 0x5457},	// the soft modem
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.class_);
		SetUp();
		dev.class_ = r.class_;
		dev.vendor = r.vendor;
		dev.device = r.device;
		// Each row gets the BAR that GuessOneIoBar accepts, so the refusal must come from the
		// class or the IDs and not from a lack of ports.
		io_bar(0, 0xc080, 8);
		pciserial_board b = pci_boards[0];
		EXPECT_EQ(serial_pci_guess_board(&dev, &b), -ENODEV);
	}
}

TEST_F(SerialPci, ListedBoardPlacesPortsByStride)
{
	// A Titan-style four-port board: BAR 0, stride 8.
	dev.vendor = 0x14d2;
	dev.device = 0xa003;
	io_bar(0, 0xd000, 32);
	serial_private *priv = pciserial_init_ports(&dev, &pci_boards[8]);
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(registered.size(), 4u);
	// Port 3 lies three strides into the BAR: 0xd000 + 3 * 8 = 0xd018.
	EXPECT_EQ(registered[3].io_base, 0xd018u);
	EXPECT_EQ(registered[3].uart_clock, 921600u * 16);
	pciserial_remove_ports(priv);
	// Removal hands back the line numbers that registration returned, not the indexes 0 to 3.
	EXPECT_EQ(unregistered, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(SerialPci, NetmosCountFromSubsystem)
{
	dev.vendor = 0x9710;
	dev.device = 0x9835;
	// The low nibble of the subsystem device gives the number of serial ports, here 2.
	dev.subsystem_device = 0x0002;
	io_bar(0, 0xe000, 8);
	io_bar(1, 0xe008, 8);
	pciserial_board b = pci_boards[18];
	serial_private *priv = pciserial_init_ports(&dev, &b);
	ASSERT_NE(priv, nullptr);
	EXPECT_EQ(registered.size(), 2u);
	pciserial_remove_ports(priv);
	SetUp();
	dev.vendor = 0x9710;
	dev.device = 0x9835;
	dev.subsystem_device = 0x0010;	// low nibble 0: no ports
	EXPECT_TRUE(IS_ERR(pciserial_init_ports(&dev, &b)));
}

TEST(SerialPciTable, EveryRowNamesABoard)
{
	int rows = 0;
	// The table ends at a row with neither a vendor nor a class mask. Checking both keeps the walk
	// going over a row that matches by class alone. driver_data indexes pci_boards, hence the
	// bound.
	for (const pci_device_id *id = serial_pci_tbl; id->vendor || id->class_mask; id++, rows++)
		EXPECT_LT(id->driver_data, (kernel_ulong_t)PCI_BOARD_COUNT) << rows;
	EXPECT_EQ(rows, 266);
	EXPECT_EQ(pci_boards[84].base_baud, 8333333u);
	EXPECT_EQ(pci_boards[75].flags, (u32)FL_NOIRQ);
}

TEST_F(SerialPci, Ite887xWindowChipTypeAndPortRouting)
{
	// chip goes into the low nibble of the type register, ports is the number registered, and
	// keeps_window says whether the claimed I/O window is still held after init.
	struct Case {
		const char *what;
		u8 chip;
		size_t ports;
		bool keeps_window;
	} cases[] = {
		{"two UARTs", 0x8, 2, true},
		{"one UART", 0x6, 1, true},
		// No UART of its own to route: the window goes, the board's count stays.
		{"parallel-only chip", 0x2, 2, false},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		SetUp();
		id(0x1283, 0x8872);
		io_bar(1, 0xd000, 8);
		io_bar(2, 0xd100, 8);
		// Bit 0 marks an I/O BAR. It is absent from the routing values expected below, so the
		// driver must mask it off before using the address.
		config[PCI_BASE_ADDRESS_1] = 0xd001;
		config[PCI_BASE_ADDRESS_2] = 0xd101;
		config[0x9c] = 0x0000ffff;
		// Three candidate windows take three paths: 0x2a0 cannot be claimed, 0x2c0 is claimed but
		// reads 0xff and is released, and 0x220 answers and is used.
		busy_ports = {0x2a0};
		port_values[0x2c0] = 0xff;	// a window that reaches nothing
		port_values[0x220] = 0x00;
		// The type is read 0x18 above the window, at 0x238. The 0x30 in the upper bits checks that
		// they are ignored: chip 8 reads as 0x38.
		port_values[0x220 + 0x18] = (u8)(0x30 | k.chip);
		serial_private *priv = pciserial_init_ports(&dev, &pci_boards[38]);
		ASSERT_FALSE(IS_ERR(priv));
		EXPECT_EQ(registered.size(), k.ports);
		EXPECT_TRUE(released_ports.count(0x2c0));
		// The chosen window's address appears in the low half of 0x60 and again in 0x78.
		EXPECT_EQ(config[0x60], 0xe5000220u);
		EXPECT_EQ(config[0x78], 0x220u);
		EXPECT_EQ(claimed_ports.count(0x220), k.keeps_window ? 1u : 0u);
		if (k.chip == 0x8) {
			EXPECT_EQ(config[0x64], 0xe300d000u);
			EXPECT_EQ(config[0x68], 0xe300d100u);
			// Both UART addresses share this dword, the first in the low half and the second in
			// the high half.
			EXPECT_EQ(config[0x7c], 0xd100d000u);
			// From 0x0000ffff, the first UART clears bits 12 to 15 and sets bit 23, and the second
			// clears bits 8 to 11 and sets bit 22. With one UART the result is 0x00800fff.
			EXPECT_EQ(config[0x9c], 0x00c000ffu);
			EXPECT_EQ(registered[1].io_base, 0xd100u);
		} else if (k.chip == 0x6) {
			EXPECT_EQ(config[0x7c], 0xd000u);
			EXPECT_EQ(config[0x9c], 0x00800fffu);
			// No entry means that the second UART's routing dword was not touched, not even read.
			EXPECT_EQ(config.count(0x68), 0u);
		}
		pciserial_remove_ports(priv);
		EXPECT_TRUE(claimed_ports.empty()) << "the exit gives the window back";
	}
}

TEST_F(SerialPci, Ite887xRefusals)
{
	id(0x1283, 0x8872);
	// Every candidate window is taken, so the search runs out before a chip type can be read.
	busy_ports = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};
	EXPECT_EQ(PTR_ERR(pciserial_init_ports(&dev, &pci_boards[38])), -ENODEV);
	EXPECT_EQ(host_log_take(), "<3>ite887x: could not find iobase\n");

	SetUp();
	id(0x1283, 0x8872);
	port_values[0x2a0] = 0;
	// Type 3 is none of the known chips. The window was already claimed by then, so this failure
	// path has to release it.
	port_values[0x2a0 + 0x18] = 0x3;
	EXPECT_EQ(PTR_ERR(pciserial_init_ports(&dev, &pci_boards[38])), -ENODEV);
	EXPECT_NE(host_log_take().find(": Unknown ITE887x\n"), std::string::npos);
	EXPECT_TRUE(claimed_ports.empty());
	EXPECT_TRUE(registered.empty());
}

// The value written to the bridge's register at 0x4c depends on the IDs. Three rows share
// 10b5:9050 and yet expect 0x43 or 0x41, so the subsystem IDs have to take part in the choice.
TEST_F(SerialPci, Plx9050InterruptControlByBoard)
{
	struct Case {
		u16 vendor, device, subvendor, subdevice;
		unsigned board;
		u32 intcsr;
	} cases[] = {
		{0x14d4, 0x0400, 0, 0, 66, 0x43},
		{0x10b5, 0x9050, 0xd84d, 0x4055, 67, 0x43},
		{0x10b5, 0x9050, 0x11a9, 0x5334, 64, 0x41},
		{0x10b5, 0x9050, 0x10b5, 0x1584, 3, 0x41},
		{0x10b5, 0x106a, 0x10b5, 0x106a, 68, 0x5b},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.board);
		SetUp();
		id(k.vendor, k.device, k.subvendor, k.subdevice);
		mem_bar(0, 0xfe000000, 0x80);
		// BARs 1 to 5 are all filled in, at 0xd100 to 0xd500, so that each board finds its ports
		// whichever of them it uses.
		for (int b = 1; b < 6; b++)
			io_bar(b, 0xd000 + 0x100 * b, 0x20);
		serial_private *priv = pciserial_init_ports(&dev, &pci_boards[k.board]);
		ASSERT_FALSE(IS_ERR(priv));
		EXPECT_EQ(reg32(0x4c), k.intcsr);
		EXPECT_EQ(registered.size(), pci_boards[k.board].num_ports);
		pciserial_remove_ports(priv);
		// Zero is also what mem_bar puts there, but the check above has already seen the register
		// set, so this proves that removal cleared it.
		EXPECT_EQ(reg32(0x4c), 0u) << "interrupts are passed no more";
	}
	// Without a memory BAR the bridge cannot be reached; the ports still are.
	SetUp();
	id(0x14d4, 0x0400);
	io_bar(0, 0xd000, 0x20);
	io_bar(2, 0xd100, 0x20);
	serial_private *priv = pciserial_init_ports(&dev, &pci_boards[66]);
	ASSERT_FALSE(IS_ERR(priv));
	EXPECT_NE(host_log_take().find(": no memory in bar 0\n"), std::string::npos);
	pciserial_remove_ports(priv);
}

// Suspend quiets every line and undoes the bridge's interrupt set-up;
// resume sets the bridge up again before the lines come back.
TEST_F(SerialPci, SuspendAndResumeKeepTheQuirkAroundTheLines)
{
	id(0x14d4, 0x0400);
	mem_bar(0, 0xfe000000, 0x80);
	for (int b = 1; b < 6; b++)
		io_bar(b, 0xd000 + 0x100 * b, 0x20);
	serial_private *priv = pciserial_init_ports(&dev, &pci_boards[66]);
	ASSERT_FALSE(IS_ERR(priv));
	// Expected lines follow the fake's numbering from 2. Comparing whole vectors checks the order
	// and the absence of repeats as well.
	std::vector<int> lines;
	for (size_t i = 0; i < registered.size(); i++)
		lines.push_back((int)i + 2);
	// SetUp does not empty these two lists.
	suspended_lines.clear();
	resumed_lines.clear();
	pciserial_suspend_ports(priv);
	EXPECT_EQ(suspended_lines, lines);
	EXPECT_EQ(reg32(0x4c), 0u) << "the bridge passes no interrupt while asleep";
	EXPECT_TRUE(resumed_lines.empty());
	pciserial_resume_ports(priv);
	EXPECT_EQ(resumed_lines, lines);
	EXPECT_EQ(reg32(0x4c), 0x43u);
	pciserial_remove_ports(priv);
}

TEST_F(SerialPci, NationalInstrumentsBridges)
{
	// The 8420 family: one interrupt-enable bit, set and cleared again.
	id(0x1093, 0xd130);
	mem_bar(0, 0xfe000000, 0x100);
	io_bar(1, 0xd000, 0x40);
	// Bit 0 is set beforehand to show that other bits survive: init adds 0x2000 to give 0x2001,
	// and removal takes away just that bit.
	reg32(0x38) = 0x1;
	serial_private *priv = pciserial_init_ports(&dev, &pci_boards[38]);
	ASSERT_FALSE(IS_ERR(priv));
	EXPECT_EQ(reg32(0x38), 0x2001u);
	pciserial_remove_ports(priv);
	EXPECT_EQ(reg32(0x38), 0x1u);

	// The 8430 family: the UART window, interrupts and each transceiver.
	SetUp();
	id(0x1093, 0x7080);
	mem_bar(0, 0xfe000000, 0x1000);
	reg32(0xf4) = 0x3;
	priv = pciserial_init_ports(&dev, &pci_boards[85]);
	ASSERT_FALSE(IS_ERR(priv));
	// The window starts 0x800 into the BAR, at 0xfe000800, and the low bits 0x8a are combined with
	// that address.
	EXPECT_EQ(reg32(0xc4), 0xfe00088au);
	// Bit 0 is cleared and bit 1 kept, which shows a read-modify-write.
	EXPECT_EQ(reg32(0xf4), 0x2u);
	EXPECT_EQ(reg32(0x08), 0x01000000u);
	EXPECT_EQ(reg32(0x10), 0x80000000u);
	ASSERT_EQ(registered.size(), 2u);
	// Ports are 0x10 apart inside the window: 0xfe000000 + 0x800 + 0x10.
	EXPECT_EQ(registered[1].map_base, 0xfe000810u);
	EXPECT_EQ(registered[1].io_type, UPIO_MEM);
	// The transceiver byte is at offset 0xf of each port, hence 0x80f and 0x81f; 0x82f would
	// belong to a third port.
	EXPECT_EQ(bar_mem[0x80f], 0x08);
	EXPECT_EQ(bar_mem[0x81f], 0x08);
	EXPECT_EQ(bar_mem[0x82f], 0x00) << "only the board's ports";
	pciserial_remove_ports(priv);
	// Switching off writes a different bit from switching on, so the register ends at 0x40000000
	// and not at zero.
	EXPECT_EQ(reg32(0x10), 0x40000000u);

	// An I/O BAR 0 is not the bridge.
	SetUp();
	id(0x1093, 0x7080);
	io_bar(0, 0xd000, 0x40);
	priv = pciserial_init_ports(&dev, &pci_boards[85]);
	ASSERT_FALSE(IS_ERR(priv));
	EXPECT_NE(host_log_take().find(": no memory in bar\n"), std::string::npos);
	pciserial_remove_ports(priv);
}

// Devices 0x10xx clear one bit in the 16-bit register at 0x28, and which bit depends on the
// device: 0xffdf lacks bit 5, 0xf7ff bit 11, 0xfffb bit 2. Devices 0x20xx leave it alone and clear
// bit 28 of configuration dword 0x6c, and for 0x2031 and 0x2062 that of 0x70 too.
TEST_F(SerialPci, SiigClockAndEnableBitsBySeries)
{
	struct Case {
		u16 device;
		u16 reg28;
		u32 cfg6c, cfg70;
	} cases[] = {
		{0x1000, 0xffdf, 0xffffffff, 0xffffffff},
		{0x1031, 0xf7ff, 0xffffffff, 0xffffffff},
		{0x1050, 0xfffb, 0xffffffff, 0xffffffff},
		{0x2000, 0xffff, 0xefffffff, 0xffffffff},
		{0x2031, 0xffff, 0xefffffff, 0xefffffff},
		{0x2062, 0xffff, 0xefffffff, 0xefffffff},
		{0x2050, 0xffff, 0xefffffff, 0xffffffff},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.device);
		SetUp();
		id(0x131f, k.device);
		mem_bar(0, 0xfe000000, 0x80);
		// Starting from all ones makes every cleared bit visible, along with any cleared by
		// mistake.
		reg16(0x28) = 0xffff;
		config[0x6c] = config[0x70] = 0xffffffff;
		for (int b = 1; b < 6; b++)
			io_bar(b, 0xd000 + 0x100 * b, 0x20);
		serial_private *priv = pciserial_init_ports(&dev, &pci_boards[26]);
		ASSERT_FALSE(IS_ERR(priv));
		EXPECT_EQ(reg16(0x28), k.reg28);
		EXPECT_EQ(config[0x6c], k.cfg6c);
		EXPECT_EQ(config[0x70], k.cfg70);
		pciserial_remove_ports(priv);
	}
	SetUp();
	// 0x3000 belongs to neither series, so init refuses the card.
	id(0x131f, 0x3000);
	EXPECT_EQ(PTR_ERR(pciserial_init_ports(&dev, &pci_boards[26])), -ENODEV);
	EXPECT_NE(host_log_take().find(": Unknown SIIG card\n"), std::string::npos);
}

TEST_F(SerialPci, SiigPortsPastFourShareBarFour)
{
	id(0x131f, 0x2080);
	for (int b = 0; b < 5; b++)
		io_bar(b, 0xd000 + 0x100 * b, 0x40);
	serial_private *priv = pciserial_init_ports(&dev, &pci_boards[26]);
	ASSERT_FALSE(IS_ERR(priv));
	ASSERT_EQ(registered.size(), 8u);
	// Ports 0 to 3 each start a BAR of their own. From port 4 on they sit 8 apart in BAR 4, so
	// port 7 is at 0xd400 + 3 * 8 = 0xd418.
	const unsigned long want[] = {0xd000, 0xd100, 0xd200, 0xd300, 0xd400, 0xd408, 0xd410, 0xd418};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(registered[i].io_base, want[i]) << i;
	pciserial_remove_ports(priv);
}

// The first row is refused without a message, so the subsystem ID is judged before the firmware.
// The other two differ in bit 0x2000 of configuration dword 0x44, which decides whether the
// firmware counts as present.
TEST_F(SerialPci, I960NeedsItsLocalFirmware)
{
	struct Case {
		u16 subdevice;
		u32 cfg44;
		bool ok;
		const char *log;
	} cases[] = {
		{0x0001, 0, false, ""},
		{0x1001, 0x00001000, false, "<7>Local i960 firmware missing"},
		{0x1001, 0x00003000, true, ""},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.subdevice);
		SetUp();
		id(0x8086, 0x1960, 0xe4bf, k.subdevice);
		io_bar(0, 0xd000, 0x100);
		config[0x44] = k.cfg44;
		pciserial_board b = pci_boards[0];
		// The port count is set on the copy, leaving pci_boards[0] unchanged for the other tests.
		b.num_ports = 2;
		serial_private *priv = pciserial_init_ports(&dev, &b);
		EXPECT_EQ(!IS_ERR(priv), k.ok);
		// Compares the entire log, so an unexpected extra message fails the row too.
		EXPECT_EQ(host_log_take(), k.log);
		if (!IS_ERR(priv))
			pciserial_remove_ports(priv);
	}
}
