// GSI registration in IO-APIC mode over two fake IO-APICs (GSIs 0-23 and
// 24-47): what reaches the pin programming, the interrupt-source records
// kept for the MP-table rewrite, and the GSIs left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asm/acpi.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "host_support.h"
#include "vorix/acpi.h"
#include "vorix/pci.h"

extern "C" {
mpc_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
int enable_update_mptable;
int acpi_ioapic;
int acpi_irq_model;
acpi_table_fadt acpi_gbl_FADT;

int mp_find_ioapic(int gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= mp_gsi_routing[i].gsi_base && gsi <= mp_gsi_routing[i].gsi_end)
			return i;
	return -1;
}
}

namespace {
struct routed {
	int irq;
	io_apic_irq_attr attr;
};
std::vector<routed> routings;
std::vector<unsigned> extras;
}  // namespace

extern "C" int io_apic_set_pci_routing(pci_dev *, int irq, io_apic_irq_attr *attr)
{
	routings.push_back({irq, *attr});
	return 0;
}
extern "C" void setup_IO_APIC_irq_extra(u32 gsi) { extras.push_back(gsi); }

namespace {

class Gsi : public ::testing::Test {
protected:
	pci_bus bus = {};
	pci_dev dev = {};

	void SetUp() override
	{
		nr_ioapics = 2;
		mp_ioapics[0] = {MP_IOAPIC, 8, 0x20, MPC_APIC_USABLE, 0xfec00000};
		mp_ioapics[1] = {MP_IOAPIC, 9, 0x20, MPC_APIC_USABLE, 0xfec01000};
		mp_gsi_routing[0] = {0, 23};
		mp_gsi_routing[1] = {24, 47};
		memset(mp_irqs, 0, sizeof(mp_irqs));
		mp_irq_entries = 0;
		enable_update_mptable = 1;
		acpi_ioapic = 1;
		acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
		acpi_gbl_FADT.sci_interrupt = 9;
		routings.clear();
		extras.clear();
		bus.number = 3;
		dev.bus = &bus;
		dev.devfn = PCI_DEVFN(5, 0);
		dev.pin = 2;	/* INTB */
		host_log_take();
	}
};

TEST_F(Gsi, PciInterruptProgramsItsPinAndIsRecordedOnce)
{
	struct {
		int trigger, polarity;
		u16 flags;
		int io_trigger, io_polarity;
	} cases[] = {
		{0, 1, 12 | 3, 1, 1},	/* level, active low: the usual PCI line */
		{1, 0, 4 | 1, 0, 0},	/* edge, active high */
	};
	for (auto c : cases) {
		SetUp();
		EXPECT_EQ(acpi_register_gsi(&dev, 30, c.trigger, c.polarity), 30);
		EXPECT_EQ(acpi_register_gsi(&dev, 30, c.trigger, c.polarity), 30);
		ASSERT_EQ(mp_irq_entries, 1);
		const mpc_intsrc &m = mp_irqs[0];
		EXPECT_EQ(m.type, MP_INTSRC);
		EXPECT_EQ(m.irqtype, mp_INT);
		EXPECT_EQ(m.irqflag, c.flags);
		EXPECT_EQ(m.srcbus, 3);
		EXPECT_EQ(m.srcbusirq, (5 << 2) | 1);
		EXPECT_EQ(m.dstapic, 9);
		EXPECT_EQ(m.dstirq, 6);
		ASSERT_FALSE(routings.empty());
		const routed &r = routings[0];
		EXPECT_EQ(r.irq, 30);
		EXPECT_EQ(r.attr.ioapic, 1);
		EXPECT_EQ(r.attr.ioapic_pin, 6);
		EXPECT_EQ(r.attr.trigger, c.io_trigger);
		EXPECT_EQ(r.attr.polarity, c.io_polarity);
	}
	// Without the rewrite asked for, nothing is recorded.
	SetUp();
	enable_update_mptable = 0;
	EXPECT_EQ(acpi_register_gsi(&dev, 30, 0, 1), 30);
	EXPECT_EQ(mp_irq_entries, 0);
	EXPECT_EQ(routings.size(), 1u);
}

TEST_F(Gsi, SciUnknownGsiAndPicModeAreLeftAlone)
{
	EXPECT_EQ(acpi_register_gsi(&dev, 9, 0, 1), 9);	// the SCI, set up by the MADT pass
	EXPECT_TRUE(routings.empty());
	EXPECT_EQ(mp_irq_entries, 0);

	EXPECT_EQ(acpi_register_gsi(&dev, 60, 0, 1), 60);
	EXPECT_TRUE(routings.empty());
	EXPECT_NE(host_log_take().find("No IOAPIC for GSI 60\n"), std::string::npos);

	// A pin past the 128 an IO-APIC can have tracked.
	mp_gsi_routing[1].gsi_end = 24 + 200;
	EXPECT_EQ(acpi_register_gsi(&dev, 24 + 130, 0, 1), 24 + 130);
	EXPECT_TRUE(routings.empty());
	EXPECT_NE(host_log_take().find("Invalid reference to IOAPIC pin 9-130\n"), std::string::npos);

	acpi_irq_model = ACPI_IRQ_MODEL_PIC;
	EXPECT_EQ(acpi_register_gsi(&dev, 30, 1, 0), 30);	// edge: no chipset register either
	EXPECT_TRUE(routings.empty());
	unsigned irq = 0;
	EXPECT_EQ(acpi_gsi_to_irq(40, &irq), 0);
	EXPECT_EQ(irq, 40u);
	EXPECT_TRUE(extras.empty());
	acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
	EXPECT_EQ(acpi_gsi_to_irq(41, &irq), 0);
	EXPECT_EQ(irq, 41u);
	EXPECT_EQ(extras, std::vector<unsigned>{41});
}

TEST_F(Gsi, SourceTableKeepsOneOfEachAndStopsWhenFull)
{
	mpc_intsrc m = {MP_INTSRC, mp_INT, 0, 0, 4, 8, 4};
	save_mp_irq(&m);
	save_mp_irq(&m);
	m.dstirq = 5;
	save_mp_irq(&m);
	EXPECT_EQ(mp_irq_entries, 2);
	EXPECT_EXIT(
		{
			for (int i = 0; i < MAX_IRQ_SOURCES; i++) {
				m.srcbusirq = (u8)i;
				m.srcbus = (u8)(i >> 8);
				save_mp_irq(&m);
			}
		},
		::testing::ExitedWithCode(99), "Max # of irq sources exceeded!!");
}

// Bit 0 pending, bit 1 owned; other bits belong to the firmware.
TEST(GlobalLock, AcquireAndReleaseFollowTheBitProtocol)
{
	struct {
		unsigned before;
		bool acquire;
		int answer;
		unsigned after;
	} rows[] = {
		{0, true, -1, 2},	  /* free: taken */
		{2, true, 0, 3},	  /* owned: wait, pending set */
		{3, true, 0, 3},
		{3, false, 1, 0},	  /* a waiter is signalled */
		{2, false, 0, 0},
		{0x10, true, 0, 0x12},	  /* other bits set: the caller waits */
		{0x13, false, 1, 0x10},	  /* other bits survive the release */
	};
	for (auto r : rows) {
		unsigned word = r.before;
		int got = r.acquire ? __acpi_acquire_global_lock(&word) : __acpi_release_global_lock(&word);
		EXPECT_EQ(got, r.answer) << r.before << r.acquire;
		EXPECT_EQ(word, r.after) << r.before << r.acquire;
	}
}
}  // namespace
