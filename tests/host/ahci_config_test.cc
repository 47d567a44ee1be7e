// The capabilities saved at probe over a register file in memory: the
// board's known faults correct what the controller claims, and the port
// map is forced, masked or made up as the board and the port count need.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "host_support.h"
#include "vorix/device.h"
#include "drivers/ata/ahci.h"

namespace {
// A controller that never takes the AHCI-enable bit drops it from GHC.
void *refuses_ae;
int ghc_writes, warnings;
}

extern "C" {
unsigned int ioread32(void *addr) { return *(volatile u32 *)addr; }
void iowrite32(u32 val, void *addr)
{
	if (addr == refuses_ae) {
		ghc_writes++;
		val &= ~HOST_AHCI_EN;
	}
	*(volatile u32 *)addr = val;
}
void msleep(unsigned int) {}
void warn_slowpath_null(const char *, int) { warnings++; }
const char *dev_driver_string(const device *) { return "ahci"; }
const char *dev_name(const device *) { return "0000:00:1f.2"; }
}

namespace {
constexpr u32 S64A = 1u << 31, SNCQ = 1u << 30, SSNTF = 1u << 29, SPM = 1u << 17;

TEST(AhciConfig, QuirksAndPortMaps)
{
	const struct {
		const char *name;
		u32 cap, pi, flags;
		unsigned int force, mask;
		u32 want_cap, want_map;
		const char *log;
	} cases[] = {
		{"nothing to correct", S64A | SNCQ | 3, 0xf, 0, 0, 0, S64A | SNCQ | 3, 0xf, ""},
		{"32-bit only", S64A | 3, 0xf, AHCI_HF_32BIT_ONLY, 0, 0, 3, 0xf,
		 "can't do 64bit DMA, forcing 32bit\n"},
		{"no NCQ", SNCQ | 3, 0xf, AHCI_HF_NO_NCQ, 0, 0, 3, 0xf, "can't do NCQ, turning off CAP_NCQ\n"},
		{"forced NCQ", 3, 0xf, AHCI_HF_FORCE_NCQ, 0, 0, SNCQ | 3, 0xf, "can do NCQ, turning on CAP_NCQ\n"},
		{"no PMP", SPM | 3, 0xf, AHCI_HF_NO_PMP, 0, 0, 3, 0xf, "can't do PMP, turning off CAP_PMP\n"},
		{"no SNTF", SSNTF | 3, 0xf, AHCI_HF_NO_SNTF, 0, 0, 3, 0xf, "can't do SNTF, turning off CAP_SNTF\n"},
		{"a quirk with nothing to undo", 3, 0xf, AHCI_HF_NO_NCQ | AHCI_HF_32BIT_ONLY, 0, 0, 3, 0xf, ""},
		{"forced map", 3, 0xf, 0, 0x1, 0, 3, 0x1, "forcing port_map 0xf -> 0x1\n"},
		{"masked map", 3, 0x1f, 0, 0, 0x3, 3, 0x3, "masking port_map 0x1f -> 0x3\n"},
		{"more ports than the count", 1, 0x7, 0, 0, 0, 1, 0x3, "forcing PORTS_IMPL to 0x3\n"},
	};
	for (const auto &c : cases) {
		alignas(8) u32 regs[0x40] = {};
		regs[HOST_CAP / 4] = c.cap;
		regs[HOST_CTL / 4] = HOST_AHCI_EN;
		regs[HOST_PORTS_IMPL / 4] = c.pi;
		regs[HOST_VERSION / 4] = 0x10000;
		ahci_host_priv hpriv = {};
		hpriv.mmio = regs;
		hpriv.flags = c.flags;
		device dev = {};
		(void)host_log_take();
		ahci_save_initial_config(&dev, &hpriv, c.force, c.mask);
		EXPECT_EQ(hpriv.cap, c.want_cap) << c.name;
		EXPECT_EQ(hpriv.port_map, c.want_map) << c.name;
		// What the firmware left is kept for the resets.
		EXPECT_EQ(hpriv.saved_cap, c.cap) << c.name;
		std::string log = host_log_take();
		if (*c.log)
			EXPECT_NE(log.find(std::string("ahci 0000:00:1f.2: ") + (c.log[0] == 'f' || c.log[0] == 'm' ? "" : "controller ") + c.log),
				  std::string::npos)
				<< c.name << ": " << log;
		else
			EXPECT_EQ(log, "") << c.name;
	}
}

// AHCI mode is asked for five times at most, and a controller that never
// enters it raises a kernel warning; one already in it is left alone.
TEST(AhciConfig, AhciEnable)
{
	for (bool refuses : {false, true}) {
		alignas(8) u32 regs[0x40] = {};
		refuses_ae = refuses ? &regs[HOST_CTL / 4] : nullptr;
		ghc_writes = warnings = 0;
		ahci_enable_ahci(regs);
		EXPECT_EQ(ghc_writes, refuses ? 5 : 0) << refuses;
		EXPECT_EQ(warnings, refuses ? 1 : 0) << refuses;
		EXPECT_EQ(regs[HOST_CTL / 4] & HOST_AHCI_EN, refuses ? 0u : HOST_AHCI_EN) << refuses;
	}
	refuses_ae = nullptr;
	alignas(8) u32 regs[0x40] = {};
	regs[HOST_CTL / 4] = HOST_AHCI_EN;
	warnings = 0;
	ahci_enable_ahci(regs);
	EXPECT_EQ(warnings, 0);
}

// CAP2 exists from version 1.2 on; a port map made up from the port count
// is also what a controller reset writes back to PI.
TEST(AhciConfig, VersionAndSavedPortMap)
{
	const struct {
		u32 vs, cap, pi;
		u32 cap2, port_map, saved_map;
	} cases[] = {
		{0x00010100, 3, 0xf, 0, 0xf, 0xf},
		{0x00010200, 3, 0xf, 0x4, 0xf, 0xf},
		{0x00020000, 3, 0xf, 0x4, 0xf, 0xf},
		{0x00010000, 3, 0x3f, 0, 0xf, 0xf},
		{0x00010000, 3, 0, 0, 0xf, 0xf},
		{0x00010000, 3, 0x5, 0, 0x5, 0x5},
	};
	for (const auto &c : cases) {
		alignas(8) u32 regs[0x40] = {};
		regs[HOST_CTL / 4] = HOST_AHCI_EN;
		regs[HOST_CAP / 4] = c.cap;
		regs[HOST_PORTS_IMPL / 4] = c.pi;
		regs[HOST_VERSION / 4] = c.vs;
		regs[HOST_CAP2 / 4] = 0x4;
		ahci_host_priv hpriv = {};
		hpriv.mmio = regs;
		device dev = {};
		ahci_save_initial_config(&dev, &hpriv, 0, 0);
		(void)host_log_take();
		EXPECT_EQ(hpriv.cap2, c.cap2) << std::hex << c.vs;
		EXPECT_EQ(hpriv.saved_cap2, c.cap2) << std::hex << c.vs;
		EXPECT_EQ(hpriv.port_map, c.port_map) << std::hex << c.pi;
		EXPECT_EQ(hpriv.saved_port_map, c.saved_map) << std::hex << c.pi;
	}
}
} // namespace
