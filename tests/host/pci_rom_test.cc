// Expansion ROMs over one fixture function: which memory a mapping reads
// (the shadow copy of the boot video device, or the ROM's own window,
// assigned first when it has none), what the ROM decoder is left at, and
// the length measured from the chain of images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/pci/pci.h"
#include "host_support.h"
#include "pci_flat_config.h"
#include "vorix/pci.h"

namespace {

constexpr unsigned long SHADOW = 0xC0000, ROM_BAR = 0xfeb80000, ASSIGNED = 0xfeb40000;

using pci_flat::cfg;
std::vector<u8> shadow_mem(0x20000), bar_mem(0x10000), assigned_mem(0x10000);
std::vector<std::pair<unsigned long, unsigned long>> mappings;
bool refuse_mapping;
int assign_calls, assign_result, unmaps;


u32 rom_reg()
{
	u32 v;
	std::memcpy(&v, &cfg[PCI_ROM_ADDRESS], 4);
	return v;
}

// One image of `blocks` 512-byte blocks with its data structure at 0x1c.
void put_image(u8 *at, unsigned int blocks, bool last)
{
	at[0] = 0x55;
	at[1] = 0xAA;
	at[0x18] = 0x1c;
	std::memcpy(at + 0x1c, "PCIR", 4);
	at[0x1c + 0x10] = (u8)blocks;
	at[0x1c + 0x11] = (u8)(blocks >> 8);
	at[0x1c + 0x15] = last ? 0x80 : 0;
}

} // namespace

extern "C" {
void *ioremap_nocache(unsigned long phys, unsigned long size)
{
	if (refuse_mapping)
		return nullptr;
	mappings.push_back({phys, size});
	if (phys == SHADOW)
		return shadow_mem.data();
	if (phys == ROM_BAR)
		return bar_mem.data();
	if (phys == ASSIGNED)
		return assigned_mem.data();
	return nullptr;
}
void iounmap(void *) { unmaps++; }

resource dummy_parent;
int pci_assign_resource(pci_dev *dev, int resno)
{
	assign_calls++;
	if (assign_result)
		return assign_result;
	resource *r = &dev->resource[resno];
	resource_size_t len = r->end - r->start;
	r->start = ASSIGNED;
	r->end = ASSIGNED + len;
	r->parent = &dummy_parent;
	return 0;
}
}

namespace {

struct PciRom : ::testing::Test {
	pci_sysdata sysdata{};
	pci_bus bus{};
	pci_dev dev{};
	resource *rom = &dev.resource[PCI_ROM_RESOURCE];

	void SetUp() override
	{
		std::memset(cfg, 0, sizeof(cfg));
		std::fill(shadow_mem.begin(), shadow_mem.end(), 0);
		std::fill(bar_mem.begin(), bar_mem.end(), 0);
		std::fill(assigned_mem.begin(), assigned_mem.end(), 0);
		mappings.clear();
		refuse_mapping = false;
		assign_calls = assign_result = unmaps = 0;
		bus.ops = &pci_flat::ops;
		bus.sysdata = &sysdata;
		dev.bus = &bus;
		dev.dev.kobj.name = "0000:00:02.0";
		dev.rom_base_reg = PCI_ROM_ADDRESS;
		rom->start = ROM_BAR;
		rom->end = ROM_BAR + 0x10000 - 1;
		rom->flags = IORESOURCE_MEM | IORESOURCE_READONLY;
		rom->parent = &dummy_parent;
		u32 reg = (u32)ROM_BAR;
		std::memcpy(&cfg[PCI_ROM_ADDRESS], &reg, 4);
		put_image(shadow_mem.data(), 64, true);	/* 32 KiB */
		put_image(bar_mem.data(), 16, true);	/* 8 KiB */
		put_image(assigned_mem.data(), 4, true);
		host_log_take();
	}
};

// The boot video device's ROM comes from the legacy video area, and its
// decoder is neither switched on for it nor off after it.
TEST_F(PciRom, ShadowedRomReadsTheLegacyCopy)
{
	rom->flags |= IORESOURCE_ROM_SHADOW;
	size_t size = 0;
	void *m = pci_map_rom(&dev, &size);
	ASSERT_EQ(m, shadow_mem.data());
	ASSERT_EQ(mappings.size(), 1u);
	EXPECT_EQ(mappings[0].first, SHADOW);
	EXPECT_EQ(mappings[0].second, 0x20000ul);
	EXPECT_EQ(size, 64u * 512);
	EXPECT_EQ(rom_reg(), (u32)ROM_BAR);
	pci_unmap_rom(&dev, m);
	EXPECT_EQ(rom_reg(), (u32)ROM_BAR);
	EXPECT_EQ(assign_calls, 0);
}

// The decoder is on while mapped and off again afterwards, unless it was
// on before; a failed mapping leaves it as it found it.
TEST_F(PciRom, DecoderStateAroundAMapping)
{
	struct row {
		bool enabled_before, refuse;
	} rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "enabled " << r.enabled_before << " refuse " << r.refuse);
		SetUp();
		if (r.enabled_before) {
			rom->flags |= IORESOURCE_ROM_ENABLE;
			cfg[PCI_ROM_ADDRESS] |= PCI_ROM_ADDRESS_ENABLE;
		}
		refuse_mapping = r.refuse;
		size_t size = 1;
		void *m = pci_map_rom(&dev, &size);
		if (r.refuse) {
			EXPECT_EQ(m, nullptr);
			EXPECT_EQ(size, 0u);
			EXPECT_EQ(rom_reg() & PCI_ROM_ADDRESS_ENABLE, r.enabled_before ? 1u : 0u);
			continue;
		}
		ASSERT_EQ(m, bar_mem.data());
		EXPECT_EQ(size, 16u * 512);
		EXPECT_EQ(rom_reg(), (u32)ROM_BAR | PCI_ROM_ADDRESS_ENABLE);
		pci_unmap_rom(&dev, m);
		EXPECT_EQ(rom_reg() & PCI_ROM_ADDRESS_ENABLE, r.enabled_before ? 1u : 0u);
	}
}

// A ROM that is not in the resource tree gets an address before it is
// mapped; when none can be found nothing is mapped or switched on.
TEST_F(PciRom, UnplacedRomIsAssignedFirst)
{
	rom->parent = nullptr;
	rom->start = 0;
	rom->end = 0x10000 - 1;
	size_t size = 0;
	void *m = pci_map_rom(&dev, &size);
	ASSERT_EQ(m, assigned_mem.data());
	EXPECT_EQ(assign_calls, 1);
	EXPECT_EQ(size, 4u * 512);
	EXPECT_EQ(rom_reg(), (u32)ASSIGNED | PCI_ROM_ADDRESS_ENABLE);
	pci_unmap_rom(&dev, m);

	SetUp();
	rom->parent = nullptr;
	assign_result = -16;
	EXPECT_EQ(pci_map_rom(&dev, &size), nullptr);
	EXPECT_EQ(size, 0u);
	EXPECT_TRUE(mappings.empty());
	EXPECT_EQ(rom_reg(), (u32)ROM_BAR);
}

// The measured length: chained images, a chain that runs past the window,
// and a window whose contents are not a ROM.
TEST_F(PciRom, LengthFromTheImageChain)
{
	std::vector<u8> img(0x8000);
	put_image(img.data(), 8, false);
	put_image(img.data() + 8 * 512, 16, true);
	EXPECT_EQ(pci_get_rom_size(&dev, img.data(), img.size()), 24u * 512);

	// The second image claims 0x7e blocks: only the window is counted.
	put_image(img.data() + 8 * 512, 0x7e, true);
	EXPECT_EQ(pci_get_rom_size(&dev, img.data(), img.size()), img.size());
	EXPECT_EQ(host_log_take(), "");

	// A chain that goes on into empty space stops there with a report.
	put_image(img.data() + 8 * 512, 16, false);
	EXPECT_EQ(pci_get_rom_size(&dev, img.data(), img.size()), 24u * 512);
	EXPECT_NE(host_log_take().find("pci 0000:00:02.0: Invalid ROM contents"), std::string::npos);

	std::fill(img.begin(), img.end(), 0xff);
	EXPECT_EQ(pci_get_rom_size(&dev, img.data(), img.size()), 0u);
	EXPECT_NE(host_log_take().find("Invalid ROM contents"), std::string::npos);
}

} // namespace

// A copy of the image in memory is handed out as it is: nothing mapped,
// the decoder left alone; only a kernel copy is freed at removal.
TEST_F(PciRom, CopiesAreHandedOutUnmapped)
{
	struct row {
		unsigned long flag;
		bool freed;
	} rows[] = {{IORESOURCE_ROM_COPY, true}, {IORESOURCE_ROM_BIOS_COPY, false}};
	static u8 bios_copy[0x800];
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "flag " << r.flag);
		SetUp();
		u8 *copy = r.freed ? (u8 *)malloc(0x800) : bios_copy;
		rom->start = (unsigned long)copy;
		rom->end = rom->start + 0x800 - 1;
		rom->flags |= r.flag;
		rom->parent = nullptr;
		size_t size = 0;
		void *m = pci_map_rom(&dev, &size);
		EXPECT_EQ(m, copy);
		EXPECT_EQ(size, 0x800u);
		EXPECT_TRUE(mappings.empty());
		EXPECT_EQ(assign_calls, 0);
		EXPECT_EQ(rom_reg(), (u32)ROM_BAR);
		pci_unmap_rom(&dev, m);
		EXPECT_EQ(unmaps, 0);
		EXPECT_EQ(rom_reg(), (u32)ROM_BAR);
		pci_cleanup_rom(&dev);
		EXPECT_EQ(rom->start == 0 && rom->end == 0 && !(rom->flags & IORESOURCE_ROM_COPY), r.freed);
	}
}
