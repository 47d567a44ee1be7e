// Vital product data through the PCI 2.2 capability over a fixture
// function that answers the address/flag protocol: reads that straddle
// words, the range and alignment rules, and a function that never answers.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "host_support.h"
#include "drivers/pci/pci.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/pci.h"

namespace {

constexpr int CAP = 0x50;
u8 cfg[256];
u8 rom[0x8000];		// the function's VPD
bool answers;		// the function flips the flag when asked
std::vector<u16> fetched;	// addresses of the word reads started

int fx_read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
	// Time passes while the function is polled.
	jiffies = jiffies + 1;
	u32 v = 0;
	std::memcpy(&v, &cfg[where], (size_t)size);
	*val = v;
	return 0;
}

int fx_write(pci_bus *, unsigned int, int where, int size, u32 val)
{
	std::memcpy(&cfg[where], &val, (size_t)size);
	if (where == CAP + PCI_VPD_ADDR && answers) {
		u16 addr = val & 0x7fff;
		if (val & PCI_VPD_ADDR_F) {
			std::memcpy(&rom[addr], &cfg[CAP + PCI_VPD_DATA], 4);
			val &= ~PCI_VPD_ADDR_F;
		} else {
			fetched.push_back(addr);
			std::memcpy(&cfg[CAP + PCI_VPD_DATA], &rom[addr], 4);
			val |= PCI_VPD_ADDR_F;
		}
		std::memcpy(&cfg[where], &val, 2);
	}
	return 0;
}

const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

struct PciVpd : ::testing::Test {
	pci_bus bus{};
	pci_dev dev{};
	void SetUp() override
	{
		std::memset(cfg, 0, sizeof(cfg));
		for (unsigned i = 0; i < sizeof(rom); i++)
			rom[i] = (u8)i;
		cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
		cfg[PCI_CAPABILITY_LIST] = CAP;
		cfg[CAP] = PCI_CAP_ID_VPD;
		answers = true;
		fetched.clear();
		bus.ops = &fx_ops;
		dev.bus = &bus;
		dev.cfg_size = 256;
		ASSERT_EQ(pci_vpd_pci22_init(&dev), 0);
	}
	void TearDown() override { pci_vpd_release(&dev); }
};

TEST_F(PciVpd, ReadsAndWritesByWholeWords)
{
	u8 buf[8] = {};
	// Five bytes at 3: the words at 0 and 4, from byte 3 of the first.
	EXPECT_EQ(pci_read_vpd(&dev, 3, 5, buf), 5);
	EXPECT_EQ(fetched, (std::vector<u16>{0, 4}));
	const u8 want[] = {3, 4, 5, 6, 7};
	EXPECT_EQ(std::memcmp(buf, want, 5), 0);

	struct {
		long pos;
		size_t count;
		long result;
	} reads[] = {{0x8000, 0, 0}, {0x7ffd, 4, -EINVAL}, {-1, 1, -EINVAL}, {0x7ffc, 4, 4}};
	for (auto &r : reads)
		EXPECT_EQ(pci_read_vpd(&dev, r.pos, r.count, buf), r.result) << r.pos;

	const u8 data[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3};
	struct {
		long pos;
		size_t count;
		long result;
	} writes[] = {{2, 4, -EINVAL}, {0, 6, -EINVAL}, {0x7ffc, 8, -EINVAL}, {16, 8, 8}};
	for (auto &w : writes)
		EXPECT_EQ(pci_write_vpd(&dev, w.pos, w.count, data), w.result) << w.pos;
	EXPECT_EQ(std::memcmp(&rom[16], data, 8), 0);
	EXPECT_EQ(rom[15], 15);

	// A shorter length is kept; a longer one is refused.
	EXPECT_EQ(pci_vpd_truncate(&dev, 128), 0);
	EXPECT_EQ(pci_read_vpd(&dev, 128, 1, buf), -EINVAL);
	EXPECT_EQ(pci_vpd_truncate(&dev, 256), -EINVAL);
}

TEST_F(PciVpd, AFunctionThatNeverAnswersTimesOut)
{
	answers = false;
	u8 buf[4];
	EXPECT_EQ(pci_read_vpd(&dev, 0, 4, buf), -ETIMEDOUT);
	// The next operation waits for the old one first.
	answers = true;
	EXPECT_EQ(pci_read_vpd(&dev, 0, 4, buf), -ETIMEDOUT);
	EXPECT_TRUE(fetched.empty());
}

} // namespace
