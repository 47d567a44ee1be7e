// The early take-over of USB controllers from the firmware over a
// simulated PCI function: configuration space, a register window, and a
// firmware that gives the controller up after a while, or never.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/pci_regs.h"

extern "C" void quirk_usb_early_handoff(pci_dev *pdev);

namespace {
struct sim_function {
	u8 config[256] = {};
	alignas(4096) u8 mmio[4096] = {};
	int enables = 0, disables = 0;
	unsigned int slept_ms = 0, delayed_us = 0;
	int release_after_ms = -1;	/* the firmware lets go then; -1 never */
	unsigned int legsup = 0;	/* configuration offset of EHCI legacy support */
	u32 &reg(unsigned int off) { return *(u32 *)(mmio + off); }
};
sim_function *sim;

void firmware_step()
{
	if (sim->release_after_ms < 0 || (int)sim->slept_ms < sim->release_after_ms)
		return;
	if (sim->legsup && sim->config[sim->legsup + 3])
		sim->config[sim->legsup + 2] = 0;		/* EHCI: BIOS semaphore dropped */
	if (sim->reg(0x08) & (1u << 3))
		sim->reg(0x04) &= ~(1u << 8);			/* OHCI: IR cleared on OCR */
}
}  // namespace

extern "C" {
int pci_enable_device(pci_dev *) { return sim->enables++, 0; }
void pci_disable_device(pci_dev *) { sim->disables++; }
int pci_read_config_word(pci_dev *, int where, u16 *val) { return memcpy(val, sim->config + where, 2), 0; }
int pci_read_config_dword(pci_dev *, int where, u32 *val) { return memcpy(val, sim->config + where, 4), 0; }
int pci_write_config_byte(pci_dev *, int where, u8 val) { return sim->config[where] = val, 0; }
int pci_write_config_word(pci_dev *, int where, u16 val) { return memcpy(sim->config + where, &val, 2), 0; }
int pci_write_config_dword(pci_dev *, int where, u32 val) { return memcpy(sim->config + where, &val, 4), 0; }
void *ioremap_nocache(phys_addr_t, unsigned long) { return sim->mmio; }
void iounmap(void *) {}
void msleep(unsigned int ms)
{
	sim->slept_ms += ms;
	firmware_step();
}
void __udelay(unsigned long us) { sim->delayed_us += (unsigned int)us; }
}

namespace {
struct HandoffTest : ::testing::Test {
	sim_function f;
	pci_dev pdev{};
	void SetUp() override
	{
		sim = &f;
		pdev.vendor = 0x8086;
		pdev.resource[0].start = 0xfebd0000;
		pdev.resource[0].end = 0xfebd0fff;
		pdev.resource[0].flags = IORESOURCE_MEM;
		f.config[PCI_COMMAND] = PCI_COMMAND_MEMORY;
	}
	// An EHCI function: operational registers at 0x20, legacy support at 0x68.
	void ehci(bool firmware_owned, int release_after_ms)
	{
		pdev.class_ = 0x0c0320;
		f.mmio[0] = 0x20;
		f.reg(0x08) = 0x68u << 8;
		f.legsup = 0x68;
		u32 cap = 0x01 | (firmware_owned ? 1u << 16 : 0);
		memcpy(f.config + 0x68, &cap, 4);
		u32 smi = 0xe0000007;
		memcpy(f.config + 0x6c, &smi, 4);
		f.reg(0x20 + 0x40) = 1;			/* CONFIGFLAG */
		f.reg(0x20 + 0x04) = 1u << 12;		/* halted */
		f.reg(0x20 + 0x08) = 0x37;		/* USBINTR */
		f.release_after_ms = release_after_ms;
	}
	u32 config_dword(int off)
	{
		u32 v;
		memcpy(&v, f.config + off, 4);
		return v;
	}
};

TEST_F(HandoffTest, EhciFirmwareReleasesOrIsOverruled)
{
	struct {
		bool owned;
		int release_after;
		unsigned int want_slept;
		u32 want_configflag;
	} cases[] = {
		{false, -1, 0, 1},	/* not the firmware's: no wait, ports left routed */
		{true, 30, 30, 0},	/* waits for the firmware, then routes the ports away */
		{true, -1, 1000, 0},	/* never lets go: a second, then taken by force */
	};
	for (auto &c : cases) {
		f = sim_function{};
		SetUp();
		ehci(c.owned, c.release_after);
		quirk_usb_early_handoff(&pdev);
		EXPECT_EQ(f.slept_ms, c.want_slept) << c.release_after;
		EXPECT_EQ(f.config[0x68 + 2], 0) << "firmware semaphore";
		EXPECT_EQ(f.config[0x68 + 3], c.owned ? 1 : 0) << "OS semaphore";
		EXPECT_EQ(config_dword(0x6c), 0u) << "SMIs off";
		EXPECT_EQ(f.reg(0x20 + 0x40), c.want_configflag);
		EXPECT_EQ(f.reg(0x20 + 0x08), 0u) << "interrupts off";
		EXPECT_EQ(f.reg(0x20 + 0x04), 0x3fu);	/* status cleared */
		EXPECT_EQ(f.enables, 1);
		EXPECT_EQ(f.disables, 1);
	}
}

TEST_F(HandoffTest, EhciRunningControllerIsStoppedAndCapabilityLoopEnds)
{
	ehci(false, -1);
	f.reg(0x20 + 0x00) = 0x00080001;	/* RUN */
	f.reg(0x20 + 0x04) = 0;			/* not halted, and never will be */
	u32 loop = 0x01 | (0x68u << 8);		/* its own successor */
	memcpy(f.config + 0x68, &loop, 4);
	quirk_usb_early_handoff(&pdev);
	EXPECT_EQ(f.reg(0x20) & 1u, 0u);
	EXPECT_EQ(f.delayed_us, 20u * 100);	/* 20 polls of 100 µs */
	EXPECT_EQ(f.reg(0x20 + 0x08), 0u);
}

TEST_F(HandoffTest, OhciOwnershipChangeAndReset)
{
	struct {
		bool ir;
		int release_after;
		unsigned int want_slept;
	} cases[] = {
		{false, -1, 0},
		{true, 20, 20},
		{true, -1, 500},
	};
	for (auto &c : cases) {
		f = sim_function{};
		SetUp();
		pdev.class_ = 0x0c0310;
		f.reg(0x04) = 0x283 | (c.ir ? 1u << 8 : 0);	/* operational, RWC */
		f.reg(0x10) = 0x8000005a;
		f.release_after_ms = c.release_after;
		quirk_usb_early_handoff(&pdev);
		EXPECT_EQ(f.slept_ms, c.want_slept) << c.release_after;
		EXPECT_EQ(f.reg(0x08) & (1u << 3), c.ir ? 1u << 3 : 0u) << "ownership change requested";
		EXPECT_EQ(f.reg(0x04), 1u << 9) << "reset, RWC kept";
		EXPECT_EQ(f.reg(0x14), 0xffffffffu) << "every interrupt disabled";
		EXPECT_EQ(f.reg(0x0c), 0xffffffffu) << "every status cleared";
	}
}

TEST_F(HandoffTest, OtherFunctionsAreLeftAlone)
{
	struct {
		u16 vendor;
		unsigned int cls;
		u16 command;
	} cases[] = {
		{0x8086, 0x020000, PCI_COMMAND_MEMORY},	/* not USB */
		{0x184e, 0x0c0320, PCI_COMMAND_MEMORY},	/* a vendor whose parts are left be */
	};
	for (auto &c : cases) {
		f = sim_function{};
		SetUp();
		pdev.vendor = c.vendor;
		pdev.class_ = c.cls;
		f.reg(0x04) = 0x1234;
		quirk_usb_early_handoff(&pdev);
		EXPECT_EQ(f.enables, 0);
		EXPECT_EQ(f.reg(0x04), 0x1234u);
	}
	// Memory decoding off: enabled and disabled, but nothing touched.
	f = sim_function{};
	SetUp();
	pdev.class_ = 0x0c0310;
	f.config[PCI_COMMAND] = 0;
	f.reg(0x04) = 0x283;
	quirk_usb_early_handoff(&pdev);
	EXPECT_EQ(f.enables, 1);
	EXPECT_EQ(f.reg(0x04), 0x283u);
}
}  // namespace
