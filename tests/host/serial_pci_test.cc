// The 8250 PCI driver over fake devices: the board guessed from the class
// and the BARs, the soft modem left alone, ports placed and registered
// for a class match and for a listed board, and the ID table's rows all
// naming a board.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "drivers/serial/8250_pci.h"
#include "vorix/err.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/serial_core.h"

struct serial_private;
extern "C" {
int serial_pci_guess_board(pci_dev *dev, pciserial_board *board);
serial_private *pciserial_init_ports(pci_dev *dev, const pciserial_board *board);
void pciserial_remove_ports(serial_private *priv);
}

namespace {
std::vector<uart_port> registered;
std::vector<int> unregistered;
} // namespace

extern "C" {
int serial8250_register_port(uart_port *port)
{
	registered.push_back(*port);
	return (int)registered.size() + 1;
}
void serial8250_unregister_port(int line) { unregistered.push_back(line); }
void *ioremap_nocache(phys_addr_t, unsigned long) { return nullptr; }
void iounmap(void *) {}
int __pci_register_driver(pci_driver *, module *, const char *) { return 0; }
int pci_enable_device(pci_dev *) { return 0; }
void pci_disable_device(pci_dev *) {}
void msleep(unsigned int) {}
void __udelay(unsigned long) {}
void *dev_get_drvdata(const device *) { return nullptr; }
void dev_set_drvdata(device *, void *) {}
}

class SerialPci : public ::testing::Test {
protected:
	pci_dev dev;
	void SetUp() override
	{
		memset(&dev, 0, sizeof(dev));
		registered.clear();
		unregistered.clear();
	}
	void io_bar(int i, unsigned long start, unsigned long len)
	{
		dev.resource[i].start = start;
		dev.resource[i].end = start + len - 1;
		dev.resource[i].flags = IORESOURCE_IO;
	}
};

TEST_F(SerialPci, GuessOneIoBar)
{
	dev.class_ = 0x070002;
	io_bar(0, 0xc080, 8);
	pciserial_board b = pci_boards[0];
	ASSERT_EQ(serial_pci_guess_board(&dev, &b), 0);
	EXPECT_EQ(b.flags, 0u);
	EXPECT_EQ(b.num_ports, 1u);
	EXPECT_EQ(b.base_baud, 115200u);
}

TEST_F(SerialPci, GuessConsecutiveBarsOnePortEach)
{
	dev.class_ = 0x070002;
	io_bar(1, 0xc000, 8);
	io_bar(2, 0xc008, 8);
	io_bar(3, 0xc010, 8);
	pciserial_board b = pci_boards[0];
	ASSERT_EQ(serial_pci_guess_board(&dev, &b), 0);
	EXPECT_EQ(b.flags, 1u | FL_BASE_BARS);
	EXPECT_EQ(b.num_ports, 3u);
	serial_private *priv = pciserial_init_ports(&dev, &b);
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(registered.size(), 3u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(registered[i].io_base, 0xc000u + 8u * i);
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
	EXPECT_EQ(registered[3].io_base, 0xd018u);
	EXPECT_EQ(registered[3].uart_clock, 921600u * 16);
	pciserial_remove_ports(priv);
	EXPECT_EQ(unregistered, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(SerialPci, NetmosCountFromSubsystem)
{
	dev.vendor = 0x9710;
	dev.device = 0x9835;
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
	for (const pci_device_id *id = serial_pci_tbl; id->vendor || id->class_mask; id++, rows++)
		EXPECT_LT(id->driver_data, (kernel_ulong_t)PCI_BOARD_COUNT) << rows;
	EXPECT_EQ(rows, 266);
	EXPECT_EQ(pci_boards[84].base_baud, 8333333u);
	EXPECT_EQ(pci_boards[75].flags, (u32)FL_NOIRQ);
}
