// The reset through the FADT's reset register: which registers qualify,
// where each address space's write goes, and the wait after it.
#include <gtest/gtest.h>

#include <vector>

#include "asm/io.h"
#include "host_support.h"
#include "vorix/acpi.h"
#include "vorix/delay.h"
#include "vorix/io.h"
#include "vorix/pci.h"

// Calls acpi_reboot() with a made-up FADT and checks where the reset value lands and how long the
// code waits. Stubs for PCI configuration, port output and memory mapping each record into their
// own variable, and __udelay() adds up the time without spending it. SetUp() restores a register
// that qualifies and empties the records, so the tests call it again between cases.
extern "C" void acpi_reboot(void);

namespace {
struct config_write {
	unsigned int devfn;
	int where;
	u8 val;
};
std::vector<config_write> config_writes;
std::vector<std::pair<u16, u8>> port_writes;
u8 reset_byte;
long waited_us;
pci_bus bus0;
bool have_bus0 = true;

void record_outb(u8 v, u16 port) { port_writes.push_back({port, v}); }
} // namespace

extern "C" {
acpi_table_fadt acpi_gbl_FADT;
int acpi_disabled;
// Sums the delays, so the wait may be split into pieces of any size.
void __udelay(unsigned long usecs) { waited_us += (long)usecs; }
pci_bus *pci_find_bus(int domain, int busnr) { return have_bus0 && !domain && !busnr ? &bus0 : nullptr; }
int pci_bus_write_config_byte(pci_bus *, unsigned int devfn, int where, u8 val)
{
	config_writes.push_back({devfn, where, val});
	return 0;
}
// Whatever address is asked for, the mapping is this single byte, so just a byte-wide write fits.
void *ioremap_nocache(phys_addr_t, unsigned long) { return &reset_byte; }
}

namespace {
class AcpiReboot : public ::testing::Test {
protected:
	void SetUp() override
	{
		acpi_gbl_FADT = {};
		// Flag bit 10, a width of 8 and the zeroed bit offset together make the register usable;
		// each failing case below spoils one condition.
		acpi_gbl_FADT.flags = 1u << 10;
		acpi_gbl_FADT.reset_value = 0x06;
		acpi_gbl_FADT.reset_register.bit_width = 8;
		acpi_disabled = 0;
		have_bus0 = true;
		config_writes.clear();
		port_writes.clear();
		reset_byte = 0;
		waited_us = 0;
		host_outb = record_outb;
	}
	void TearDown() override { host_outb = nullptr; }
	void reg(u8 space, u64 address)
	{
		acpi_gbl_FADT.reset_register.space_id = space;
		acpi_gbl_FADT.reset_register.address = address;
	}
};

constexpr long ten_seconds = 10'000'000;

TEST_F(AcpiReboot, RegistersThatDoNotQualifyReturnAtOnce)
{
	const struct {
		const char *what;
		void (*set)();
	} cases[] = {
		{"ACPI off", [] { acpi_disabled = 1; }},
		{"no reset register flag", [] { acpi_gbl_FADT.flags = 0; }},
		{"16 bits wide", [] { acpi_gbl_FADT.reset_register.bit_width = 16; }},
		{"not at bit 0", [] { acpi_gbl_FADT.reset_register.bit_offset = 1; }},
		{"PCI without bus 0", [] { have_bus0 = false; }},
	};
	for (const auto &c : cases) {
		SetUp();
		// Space 2 is PCI configuration, which the last case needs to fail on the missing bus.
		reg(2, 0);
		c.set();
		acpi_reboot();
		EXPECT_EQ(waited_us, 0) << c.what;
		EXPECT_TRUE(config_writes.empty() && port_writes.empty()) << c.what;
	}
}

TEST_F(AcpiReboot, EachSpaceWritesTheResetValueThenWaitsTenSeconds)
{
	// Device in bits 32..47, function in 16..31, register in 0..15.
	reg(2, (3ull << 32) | (1ull << 16) | 0xCF9);
	acpi_reboot();
	ASSERT_EQ(config_writes.size(), 1u);
	EXPECT_EQ(config_writes[0].devfn, (3u << 3) | 1u);
	EXPECT_EQ(config_writes[0].where, 0xCF9);
	EXPECT_EQ(config_writes[0].val, 0x06);
	EXPECT_EQ(waited_us, ten_seconds);

	// Without this reset the waits would add up to twenty seconds.
	SetUp();
	reg(1, 0xCF9);
	acpi_reboot();
	ASSERT_EQ(port_writes.size(), 1u);
	EXPECT_EQ(port_writes[0], std::make_pair((u16)0xCF9, (u8)0x06));
	EXPECT_EQ(waited_us, ten_seconds);

	SetUp();
	reg(0, 0xFED00000);
	acpi_reboot();
	EXPECT_EQ(reset_byte, 0x06);
	EXPECT_EQ(waited_us, ten_seconds);

	// A space this code cannot write: nothing written, the same wait.
	SetUp();
	reg(0x7F, 0xCF9);
	acpi_reboot();
	EXPECT_TRUE(config_writes.empty() && port_writes.empty() && !reset_byte);
	EXPECT_EQ(waited_us, ten_seconds);
}
} // namespace
