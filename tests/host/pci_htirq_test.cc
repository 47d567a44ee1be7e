// HyperTransport interrupt lines over a fixture function whose interrupt
// capability has an index/data register pair: the index limit, messages
// written only where they changed, masking, and the failures on the way to
// a line.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "host_support.h"
#include "vorix/htirq.h"
#include "vorix/irqdesc.h"
#include "vorix/pci.h"

namespace {

u8 cfg[256];
u8 ht_index;
// Has an entry for each value the one-byte ht_index can hold, so whatever index the code under
// test selects stays inside the array.
u32 ht_regs[256];
std::vector<std::pair<u8, u32>> writes;	/* (index, value) of each data write */
irq_desc descs[64];
int next_irq, arch_result, destroyed;

// A dword read at 0x44 returns the register last selected through 0x42, so the index has to be
// written before the data is read. Other reads, the capability walk among them, come from cfg.
int fx_read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
	if (where == 0x44 && size == 4) {
		*val = ht_regs[ht_index];
		return 0;
	}
	u32 v = 0;
	std::memcpy(&v, &cfg[where], (size_t)size);
	*val = v;
	return 0;
}

// Just the index byte and the data dword take effect; another write reports success and is
// dropped, so cfg stays as the test laid it out. Data writes are logged even when the value is
// unchanged, which lets the tests see redundant ones.
int fx_write(pci_bus *, unsigned int, int where, int size, u32 val)
{
	if (where == 0x42 && size == 1)
		ht_index = (u8)val;
	else if (where == 0x44 && size == 4)
		writes.emplace_back(ht_index, val), ht_regs[ht_index] = val;
	return 0;
}

const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

}  // namespace

extern "C" {
irq_desc *irq_to_desc(unsigned int irq) { return &descs[irq]; }
unsigned int create_irq_nr(unsigned int, int, int) { return (unsigned int)next_irq; }
void destroy_irq(unsigned int) { destroyed++; }
int set_irq_data(unsigned int irq, void *data)
{
	descs[irq].flow_data = data;
	return 0;
}
int set_irq_chip(unsigned int, irq_chip *) { return 0; }
// Calls back into write_ht_irq_msg while ht_create_irq is still running, so the first message is
// already in writes when creation returns. A nonzero arch_result refuses before anything is
// composed.
int arch_setup_ht_irq(unsigned int irq, pci_dev *)
{
	if (arch_result)
		return arch_result;
	ht_irq_msg msg = ht_compose_msg(0x41, 3, false, false);
	write_ht_irq_msg(irq, &msg);
	return 0;
}
}

namespace {

struct HtIrq : ::testing::Test {
	pci_sysdata sysdata{};
	pci_bus bus{};
	pci_dev dev{};
	void SetUp() override
	{
		std::memset(cfg, 0, sizeof(cfg));
		std::memset(ht_regs, 0, sizeof(ht_regs));
		writes.clear();
		next_irq = 40;
		arch_result = 0;
		destroyed = 0;
		cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
		cfg[PCI_CAPABILITY_LIST] = 0x40;
		cfg[0x40] = PCI_CAP_ID_HT;
		cfg[0x43] = HT_CAPTYPE_IRQ;
		ht_regs[1] = 3 << 16;	/* interrupt indexes 0-3 */
		bus.ops = &fx_ops;
		bus.sysdata = &sysdata;
		dev.bus = &bus;
		dev.dev.kobj.name = "0000:00:05.0";
	}
};

TEST_F(HtIrq, IndexesUpToTheCapabilitysLastAreAccepted)
{
	EXPECT_EQ(ht_create_irq(&dev, 4), -EINVAL);
	EXPECT_EQ(ht_create_irq(&dev, -1), -EINVAL);
	EXPECT_TRUE(writes.empty());
	EXPECT_EQ(ht_create_irq(&dev, 3), 40);
	// The first message goes out whole to index 3's register pair.
	ASSERT_EQ(writes.size(), 2u);
	// The register pair starts at 0x10 + 2 * index: 0x10 + 6 = 0x16 for the low word and 0x17 for
	// the high one.
	EXPECT_EQ(writes[0], std::make_pair((u8)0x16, 0xf8410301u));
	EXPECT_EQ(writes[1], std::make_pair((u8)0x17, 0u));
	ht_destroy_irq(40);
	EXPECT_EQ(destroyed, 1);
	cfg[0x43] = 0x00;	/* a slave capability, not an interrupt one */
	EXPECT_EQ(ht_create_irq(&dev, 0), -EINVAL);
}

TEST_F(HtIrq, OnlyChangedWordsAreWritten)
{
	ASSERT_EQ(ht_create_irq(&dev, 0), 40);
	writes.clear();
	ht_irq_msg msg;
	fetch_ht_irq_msg(40, &msg);
	write_ht_irq_msg(40, &msg);
	EXPECT_TRUE(writes.empty());
	unmask_ht_irq(40);
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0], std::make_pair((u8)0x10, 0xf8410300u));
	mask_ht_irq(40);
	EXPECT_EQ(writes.back(), std::make_pair((u8)0x10, 0xf8410301u));
	writes.clear();
	// msg still holds the low word fetched before the unmask, 0xf8410301. The mask step put that
	// same value back, so just the high word differs and one write is expected.
	msg.address_hi = 0x12;
	write_ht_irq_msg(40, &msg);
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0], std::make_pair((u8)0x11, 0x12u));
	ht_destroy_irq(40);
}

TEST_F(HtIrq, NoLineOrArchitectureRefusalIsBusy)
{
	next_irq = 0;
	EXPECT_EQ(ht_create_irq(&dev, 0), -EBUSY);
	next_irq = 41;
	// The architecture's -ENXIO comes out as -EBUSY. One destroy over both halves shows that the
	// line obtained here is given back, while the first half, which got none, released nothing.
	arch_result = -ENXIO;
	EXPECT_EQ(ht_create_irq(&dev, 0), -EBUSY);
	EXPECT_EQ(destroyed, 1);
}

TEST(HtIrqMessage, ComposedFromVectorAndDestination)
{
	// Destination 0x1ff splits: its low eight bits go to bits 8-15 of the low word, and the
	// remaining 1 goes to the high word.
	struct {
		unsigned int vector, dest;
		bool logical, lowest;
		u32 lo, hi;
	} rows[] = {
		{0x41, 3, false, false, 0xf8410301, 0},
		{0x41, 0x0f, true, true, 0xf8410f45, 0},
		{0xef, 0x1ff, false, false, 0xf8efff01, 1},
	};
	for (auto &r : rows) {
		ht_irq_msg m = ht_compose_msg(r.vector, r.dest, r.logical, r.lowest);
		EXPECT_EQ(m.address_lo, r.lo) << std::hex << r.vector;
		EXPECT_EQ(m.address_hi, r.hi) << std::hex << r.vector;
	}
}

}  // namespace
