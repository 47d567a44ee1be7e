// The HPET force-enable fix-ups over a fake bridge: a configuration space
// and root-complex registers whose enable bits stick or not, the
// "hpet=force" rule, the ATI revision gate, and resume redoing the change.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>

#include "host_support.h"
#include "asm/io.h"
#include "vorix/pci.h"

extern "C" {
unsigned long hpet_address;
unsigned long force_hpet_address;
int hpet_force_user;
u8 hpet_msi_disable;
// Stays 0 when nothing had to be forced; each bridge forced below leaves its own value, from 1 to
// 5.
extern int force_hpet_resume_type;
void hpet_force_quirks(pci_dev *dev);
void force_hpet_resume(void);
}

namespace {
std::map<int, u32> cfg;
u32 sticky_mask = ~0u;	// config bits a write may set
unsigned char rcba[0x4000];
u8 pm72;
u8 pm_index;

// Looks the offset up with count() first, so a read never inserts an entry and cfg.empty() can
// later prove that no write happened.
u32 cfg_get(int where) { return cfg.count(where & ~3) ? cfg[where & ~3] : 0; }
} // namespace

extern "C" {
int pci_read_config_dword(pci_dev *, int where, u32 *val)
{
	*val = cfg_get(where);
	return 0;
}
int pci_write_config_dword(pci_dev *, int where, u32 val)
{
	// Bits outside sticky_mask keep their old value: with a mask of 0 the write changes nothing,
	// yet still reports success, so only a read back shows the refusal.
	cfg[where] = (cfg_get(where) & ~sticky_mask) | (val & sticky_mask);
	return 0;
}
int pci_read_config_byte(pci_dev *, int where, u8 *val)
{
	*val = (u8)(cfg_get(where) >> (8 * (where & 3)));
	return 0;
}
int pci_write_config_byte(pci_dev *, int where, u8 val)
{
	u32 v = cfg_get(where);
	// The map holds whole dwords, so a byte is merged into its lane: offset 0x72 gives a shift of
	// 16 and replaces bits 16-23 of the entry at 0x70. sticky_mask does not apply here.
	int s = 8 * (where & 3);
	cfg[where & ~3] = (v & ~(0xffu << s)) | ((u32)val << s);
	return 0;
}
const char *dev_driver_string(const device *) { return "pci"; }
// Only the exact base and size of the root-complex window map to rcba; any other request fails
// with null.
void *ioremap_nocache(phys_addr_t phys, unsigned long size) { return phys == 0xfed1c000 && size == 0x4000 ? rcba : nullptr; }
void iounmap(void *) {}
}

// An index and data pair: port 0xcd6 selects the register, port 0xcd7 reaches it. Only index 0x72
// is backed, and other reads give 0xff.
static u8 pm_inb(u16 port) { return port == 0xcd7 && pm_index == 0x72 ? pm72 : 0xff; }
static void pm_outb(u8 v, u16 port)
{
	if (port == 0xcd6)
		pm_index = v;
	else if (port == 0xcd7 && pm_index == 0x72)
		pm72 = v;
}

class HpetQuirks : public ::testing::Test {
protected:
	pci_dev dev;
	// Tests also call this midway to start another case, so it must reset whatever a run changes.
	// It clears hpet_force_user too, so that option has to be set again after each call.
	void SetUp() override
	{
		memset(&dev, 0, sizeof(dev));
		cfg.clear();
		sticky_mask = ~0u;
		memset(rcba, 0, sizeof(rcba));
		hpet_address = force_hpet_address = 0;
		hpet_force_user = 0;
		hpet_msi_disable = 0;
		force_hpet_resume_type = 0;
		pm72 = 0;
		host_inb = pm_inb;
		host_outb = pm_outb;
		host_log_take();
	}
	void run(u16 vendor, u16 device)
	{
		dev.vendor = vendor;
		dev.device = device;
		hpet_force_quirks(&dev);
	}
	u32 rcba_reg() { u32 v; memcpy(&v, rcba + 0x3404, 4); return v; }
	void set_rcba_reg(u32 v) { memcpy(rcba + 0x3404, &v, 4); }
};

TEST_F(HpetQuirks, IchAlreadyEnabledGivesItsAddress)
{
	cfg[0xf0] = 0xfed1c001;
	// The low two bits select one of four addresses 0x1000 apart, so 3 gives 0xfed03000. Bit 0x80
	// is already set, so nothing is forced and the resume type stays 0.
	for (u32 sel = 0; sel < 4; sel++) {
		force_hpet_address = 0;
		set_rcba_reg(0x80 | sel);
		run(0x8086, 0x27b8);
		EXPECT_EQ(force_hpet_address, 0xfed00000UL + 0x1000UL * sel);
		EXPECT_EQ(force_hpet_resume_type, 0);
	}
}

TEST_F(HpetQuirks, IchForcedOnAndRedoneAtResume)
{
	cfg[0xf0] = 0xfed1c000;
	set_rcba_reg(0x2);
	run(0x8086, 0x2916);
	EXPECT_EQ(force_hpet_address, 0xfed02000UL);
	EXPECT_EQ(force_hpet_resume_type, 2);
	EXPECT_NE(host_log_take().find("Force enabled HPET at 0xfed02000"), std::string::npos);
	set_rcba_reg(0x2);	// lost over suspend
	// Takes no device, so it depends on state kept from the run above.
	force_hpet_resume();
	EXPECT_EQ(rcba_reg() & 0x80, 0x80u);
	EXPECT_NE(host_log_take().find("Force enabled HPET at resume"), std::string::npos);
}

TEST_F(HpetQuirks, IchWithoutRootComplexOrAlreadyKnown)
{
	run(0x8086, 0x2640);
	EXPECT_EQ(force_hpet_address, 0UL);
	EXPECT_NE(host_log_take().find("RCBA disabled; cannot force enable HPET"), std::string::npos);
	hpet_address = 0xfed00000;
	cfg[0xf0] = 0xfed1c000;
	run(0x8086, 0x2640);
	EXPECT_EQ(force_hpet_address, 0UL);
	// A known hpet_address ends the work early: the register is still zero although the window is
	// now configured.
	EXPECT_EQ(rcba_reg(), 0u);
}

TEST_F(HpetQuirks, UserForcedOnlyWithTheOption)
{
	struct row {
		u16 vendor, device;
		bool hint;	// the hint line without the option
	} rows[] = {
		{0x8086, 0x2480, false}, {0x1106, 0x3227, true}, {0x10de, 0x0360, true}, {0x1002, 0x4372, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.device);
		SetUp();
		run(r.vendor, r.device);
		EXPECT_EQ(force_hpet_address, 0UL);
		EXPECT_TRUE(cfg.empty());
		EXPECT_EQ(host_log_take().find("You might try hpet=force") != std::string::npos, r.hint);
	}
}

TEST_F(HpetQuirks, ForcedBridges)
{
	hpet_force_user = 1;
	run(0x10de, 0x0051);
	EXPECT_EQ(force_hpet_address, 0xfed00000UL);
	EXPECT_EQ(force_hpet_resume_type, 4);

	SetUp();
	hpet_force_user = 1;
	run(0x1106, 0x3177);
	EXPECT_EQ(force_hpet_address, 0xfed00000UL);
	EXPECT_EQ(force_hpet_resume_type, 3);

	SetUp();
	hpet_force_user = 1;
	run(0x8086, 0x24cc);
	EXPECT_EQ(force_hpet_address, 0xfed00000UL);
	// Bits 15-17 read as 4 when bit 17 is set and bits 15 and 16 are clear.
	EXPECT_EQ(cfg[0xd0] >> 15 & 7, 4u);
	EXPECT_EQ(force_hpet_resume_type, 1);
}

TEST_F(HpetQuirks, BridgeThatRefuses)
{
	sticky_mask = 0;
	// No option is set here, so this bridge is tried without hpet=force.
	run(0x8086, 0x24d0);
	EXPECT_EQ(force_hpet_address, 0UL);
	EXPECT_NE(host_log_take().find("Failed to force enable HPET"), std::string::npos);
}

TEST_F(HpetQuirks, AtiRevisionGate)
{
	hpet_force_user = 1;
	// The revision is the low byte of this dword; 0x81 is the last value refused and 0x82, below,
	// is accepted.
	cfg[0x08] = 0x81;
	run(0x1002, 0x4372);
	EXPECT_EQ(force_hpet_address, 0UL);
	EXPECT_NE(host_log_take().find("SB4X0 revision 0x81"), std::string::npos);
	EXPECT_EQ(cfg[0x70] & (1u << 8), 1u << 8);	// the probe's writes stay

	SetUp();
	hpet_force_user = 1;
	cfg[0x08] = 0x82;
	run(0x1002, 0x4372);
	EXPECT_EQ(force_hpet_address, 0xfed00000UL);
	EXPECT_EQ(pm72 & 1, 1);
	EXPECT_EQ(force_hpet_resume_type, 5);
}

TEST_F(HpetQuirks, MsiOffOnOneChipsetOnly)
{
	run(0x1002, 0x4385);
	EXPECT_EQ(hpet_msi_disable, 1);
	// Clears the flag, so the second device is seen not to set it.
	SetUp();
	run(0x8086, 0x2918);
	EXPECT_EQ(hpet_msi_disable, 0);
	EXPECT_TRUE(cfg.empty());
}
