// The Intel host bridges: the PCI driver that finds them, picks the
// operation table of the chipset's family and registers the bridge with
// the AGP core, and the AGP bridges of the 440, 8xx and E75xx families,
// whose translation table is the generic one in main memory.
#include "drivers/char/agp/intel-gtt.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"

#define INTEL_AGPCTRL_TLB_ON 0x80
#define INTEL_ERRSTS 0x92	/* the 440 and 830MP */
#define INTEL_I8XX_ERRSTS 0xc8
#define INTEL_I820_RDCR 0x51
#define INTEL_I8XX_RDCR_ENABLE 0x2
#define INTEL_NBXCFG_AGP_ON 0x200
#define INTEL_NBXCFG_440_BITS 0x600
#define INTEL_815_ATTBASE_KEEP 0xe0000000
// This is used as a mask, not compared as a number: an address with one of its top three bits set
// is refused, so 0x20000000 fails and 0x1ffff000 passes.
#define INTEL_815_GATT_LIMIT 0xe0000000	/* the table must lie below 512 MiB */

#define bridge_printk(level, fmt, ...)                                                             \
	printk(level "%s %s: " fmt, dev_driver_string(&agp_bridge->dev->dev), pci_name(agp_bridge->dev), \
	       ##__VA_ARGS__)
#define pdev_printk(level, pdev, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(&(pdev)->dev), pci_name(pdev), ##__VA_ARGS__)

namespace {
// Each row holds the aperture in MiB, its number of 4 KiB pages, the page order of the table and
// the size register's value. For 256 MiB that is 65536 entries of four bytes, or 256 KiB, which is
// 64 pages and so order 6.
constexpr agp_aperture_size intel_generic_sizes[7] = {
	{256, 65536, 6, 0x00}, {128, 32768, 5, 0x20}, {64, 16384, 4, 0x30}, {32, 8192, 3, 0x38},
	{16, 4096, 2, 0x3c},   {8, 2048, 1, 0x3e},    {4, 1024, 0, 0x3f},
};
constexpr agp_aperture_size intel_8xx_sizes[7] = {
	{256, 65536, 6, 0x00}, {128, 32768, 5, 0x20}, {64, 16384, 4, 0x30}, {32, 8192, 3, 0x38},
	{16, 4096, 2, 0x3c},   {8, 2048, 1, 0x3e},    {4, 1024, 0, 0x3f},
};
constexpr agp_aperture_size intel_830mp_sizes[4] = {
	{256, 65536, 6, 0x00}, {128, 32768, 5, 0x20}, {64, 16384, 4, 0x30}, {32, 8192, 3, 0x38},
};
constexpr agp_aperture_size intel_815_sizes[2] = {{64, 16384, 4, 0x0}, {32, 8192, 3, 0x8}};
// Both register values are 0, so a search by register value could not tell the two sizes apart;
// the 810 table names its own fetch function instead.
constexpr agp_aperture_size intel_i810_sizes[2] = {{64, 16384, 4, 0}, {32, 8192, 4, 0}};
constexpr agp_mask_entry intel_generic_masks[1] = {{0x17, 0}};

// These accessors work on the global agp_bridge, not on a bridge handed in, so it must be set,
// with its dev filled in, before a fetch, configure, flush or clean-up function runs. Errors from
// the config access are dropped.
pci_dev *bdev() { return agp_bridge->dev; }
u8 rd8(int where) { u8 v = 0; (void)pci_read_config_byte(bdev(), where, &v); return v; }
u16 rd16(int where) { u16 v = 0; (void)pci_read_config_word(bdev(), where, &v); return v; }
u32 rd32(int where) { u32 v = 0; (void)pci_read_config_dword(bdev(), where, &v); return v; }
void wr8(int where, u8 v) { (void)pci_write_config_byte(bdev(), where, v); }
void wr16(int where, u16 v) { (void)pci_write_config_word(bdev(), where, v); }
void wr32(int where, u32 v) { (void)pci_write_config_dword(bdev(), where, v); }

// The size whose register value the bridge holds becomes current.
int fetch_size_value(u32 value)
{
	const agp_aperture_size *values = agp_bridge->driver->size_table;
	for (int i = 0; i < agp_bridge->driver->size_count; i++) {
		if (values[i].size_value == value) {
			// Keeping the found size as previous_size is what lets the clean-up functions write
			// the firmware's register value back later. Both pointers refer into the driver's own
			// table, so there is nothing to free.
			agp_bridge->previous_size = agp_bridge->current_size = &values[i];
			agp_bridge->aperture_size_idx = i;
			return values[i].size;
		}
	}
	// No row matched: the caller gets 0, and the current size stays as it was.
	return 0;
}

int intel_fetch_size(void) { return fetch_size_value(rd16(INTEL_APSIZE)); }
int intel_8xx_fetch_size(void) { return fetch_size_value(rd8(INTEL_APSIZE)); }
int intel_815_fetch_size(void) { return fetch_size_value(rd8(INTEL_APSIZE) & 8); }

// Aperture size, aperture base, table base and the control register, in
// the order the bridges want them.
void common_configure(bool wide, bool read_base)
{
	if (wide)
		wr16(INTEL_APSIZE, (u16)agp_bridge->current_size->size_value);
	else
		wr8(INTEL_APSIZE, (u8)agp_bridge->current_size->size_value);
	// The low four bits of a memory base register are flags, not address: 0xe0000008 gives a bus
	// address of 0xe0000000.
	if (read_base)
		agp_bridge->gart_bus_addr = rd32(INTEL_APBASE) & ~0xfu;
	wr32(INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
	// 0x2280 is the value intel_tlbflush ends on, so the 440 bridges start with the setting a
	// flush leaves. The 8xx bridges start from 0, and bit 7 comes on with the first
	// intel_8xx_tlbflush.
	wr32(INTEL_AGPCTRL, wide ? 0x2280 : 0);
}

int intel_configure(void)
{
	common_configure(true, true);
	// The port goes on only after the size and the table base are written, so the bridge does not
	// translate through a table that is not in place yet. Bits other than 9 and 10 keep their
	// setting.
	wr16(INTEL_NBXCFG, (u16)((rd16(INTEL_NBXCFG) & ~INTEL_NBXCFG_440_BITS) | INTEL_NBXCFG_AGP_ON));
	wr8(INTEL_ERRSTS, 7);
	return 0;
}

void agp_on(void) { wr16(INTEL_NBXCFG, rd16(INTEL_NBXCFG) | INTEL_NBXCFG_AGP_ON); }
void rdcr_on(void) { wr8(INTEL_I820_RDCR, rd8(INTEL_I820_RDCR) | INTEL_I8XX_RDCR_ENABLE); }

// The 8xx bridges differ in how the port is switched on and in which
// error bits are cleared after (none where errsts is 0).
template <void (*port_on)(), int errsts, u16 clear> int intel_8xx_configure(void)
{
	common_configure(false, true);
	port_on();
	// errsts is a template argument, so the test is settled at compile time and the 7505 version
	// has no error write at all.
	if (errsts)
		wr16(errsts, clear);
	return 0;
}

constexpr auto intel_850_configure = intel_8xx_configure<agp_on, INTEL_I8XX_ERRSTS, 0x1c>;
constexpr auto intel_830mp_configure = intel_8xx_configure<agp_on, INTEL_ERRSTS, 0x1c>;
constexpr auto intel_7505_configure = intel_8xx_configure<agp_on, 0, 0>;
constexpr auto intel_860_configure = intel_8xx_configure<agp_on, INTEL_I8XX_ERRSTS, 0xf700>;
constexpr auto intel_840_configure = intel_8xx_configure<agp_on, INTEL_I8XX_ERRSTS, 0xc000>;
constexpr auto intel_820_configure = intel_8xx_configure<rdcr_on, INTEL_I8XX_ERRSTS, 0x1c>;

int intel_815_configure(void)
{
	// The check comes before the first register write, so a refused table leaves the bridge as it
	// was.
	if (agp_bridge->gatt_bus_addr & INTEL_815_GATT_LIMIT) {
		bridge_printk(KERN_EMERG, "gatt bus addr too high");
		return -EINVAL;
	}
	wr8(INTEL_APSIZE, (u8)agp_bridge->current_size->size_value);
	agp_bridge->gart_bus_addr = rd32(INTEL_APBASE) & ~0xfu;
	// The top three bits of the register are carried over and the table base fills the rest. The
	// check above guarantees that the base has none of those bits, so the OR cannot mix the two.
	wr32(INTEL_ATTBASE, (rd32(INTEL_ATTBASE) & INTEL_815_ATTBASE_KEEP) | (u32)agp_bridge->gatt_bus_addr);
	wr32(INTEL_AGPCTRL, 0);
	rdcr_on();
	return 0;
}

// The firmware's aperture base is lost over a suspend: the first one
// read is written back on later configures.
int intel_845_configure(void)
{
	wr8(INTEL_APSIZE, (u8)agp_bridge->current_size->size_value);
	// Zero stands for nothing saved yet. The first configure takes the else branch; a later one,
	// such as the call from agp_intel_resume, restores the register and keeps the gart_bus_addr
	// worked out the first time.
	if (agp_bridge->saved_aperture_base) {
		wr32(INTEL_APBASE, agp_bridge->saved_aperture_base);
	} else {
		// The raw value is saved, flag bits included, because it goes back into the register as it
		// is; only the bus address has the flags removed.
		agp_bridge->saved_aperture_base = rd32(INTEL_APBASE);
		agp_bridge->gart_bus_addr = agp_bridge->saved_aperture_base & ~0xfu;
	}
	wr32(INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
	wr32(INTEL_AGPCTRL, 0);
	rdcr_on();
	wr16(INTEL_I8XX_ERRSTS, 0x1c);
	intel_i830_setup_flush();
	return 0;
}

void intel_tlbflush(agp_mem_block *)
{
	// The two values differ only in bit 7: it goes off and on again to empty the translation
	// cache. The rest of the register has a fixed value here, so no read is needed.
	wr32(INTEL_AGPCTRL, 0x2200);
	wr32(INTEL_AGPCTRL, 0x2280);
}

void intel_8xx_tlbflush(agp_mem_block *)
{
	// The same toggle of bit 7, but read first so that the other control bits survive.
	wr32(INTEL_AGPCTRL, rd32(INTEL_AGPCTRL) & ~INTEL_AGPCTRL_TLB_ON);
	wr32(INTEL_AGPCTRL, rd32(INTEL_AGPCTRL) | INTEL_AGPCTRL_TLB_ON);
}

// The 820 needs no flush of its translation cache.
void intel_820_tlbflush(agp_mem_block *) {}

void intel_cleanup(void)
{
	// The port goes off before the size register changes back, so the aperture is not resized
	// while the port is on.
	wr16(INTEL_NBXCFG, rd16(INTEL_NBXCFG) & ~INTEL_NBXCFG_AGP_ON);
	wr16(INTEL_APSIZE, (u16)agp_bridge->previous_size->size_value);
}

void intel_8xx_cleanup(void)
{
	wr16(INTEL_NBXCFG, rd16(INTEL_NBXCFG) & ~INTEL_NBXCFG_AGP_ON);
	wr8(INTEL_APSIZE, (u8)agp_bridge->previous_size->size_value);
}

void intel_820_cleanup(void)
{
	wr8(INTEL_I820_RDCR, rd8(INTEL_I820_RDCR) & ~INTEL_I8XX_RDCR_ENABLE);
	wr8(INTEL_APSIZE, (u8)agp_bridge->previous_size->size_value);
}
}  // namespace

// The AGP bridges: the generic table, insert and remove over their own
// size, configure, clean-up and flush operations.
#define INTEL_AGP_BRIDGE(sizes, kind, fetch, conf, clean, flush, chipflush)                            \
	{                                                                                               \
		.owner = THIS_MODULE, .size_table = sizes, .size_count = sizeof(sizes) / sizeof((sizes)[0]), \
		.size_kind = kind, .aperture_unmappable = false, .wants_scratch_page = false,              \
		.mask_table = intel_generic_masks, .fetch_size = fetch, .configure = conf,                 \
		.enable = agp_generic_enable, .cleanup = clean, .tlbflush = flush,                         \
		.mask_memory = agp_generic_mask_memory, .cache_flush = global_cache_flush,                 \
		.create_gatt_table = agp_generic_create_gatt_table,                                       \
		.free_gatt_table = agp_generic_free_gatt_table, .insert_memory = agp_generic_insert_memory, \
		.remove_memory = agp_generic_remove_memory, .alloc_by_type = agp_generic_alloc_by_type,    \
		.free_by_type = agp_generic_free_by_type, .alloc_page = agp_generic_alloc_page,            \
		.alloc_pages = agp_generic_alloc_pages, .destroy_page = agp_generic_destroy_page,          \
		.destroy_pages = agp_generic_destroy_pages,                                                \
		.type_to_mask_type = agp_generic_type_to_mask_type, .chipset_flush = chipflush,            \
	}

// Most 8xx bridges differ only in their configure and chipset flush.
#define INTEL_8XX_BRIDGE(conf, chipflush)                                                             \
	INTEL_AGP_BRIDGE(intel_8xx_sizes, AGP_SIZE_U8, intel_8xx_fetch_size, conf, intel_8xx_cleanup, \
			 intel_8xx_tlbflush, chipflush)

// The integrated graphics: the graphics device's own table.
#define INTEL_GTT(fetch, conf, clean, mask, create, insert, remove, chipflush)                        \
	{                                                                                               \
		.owner = THIS_MODULE, .size_table = intel_i830_sizes, .size_count = 4,                     \
		.size_kind = AGP_SIZE_FIXED, .aperture_unmappable = false, .wants_scratch_page = true,     \
		.mask_table = intel_i810_masks, .fetch_size = fetch, .configure = conf,                    \
		.enable = intel_i810_agp_enable, .cleanup = clean, .tlbflush = intel_i810_tlbflush,        \
		.mask_memory = mask, .cache_flush = global_cache_flush, .create_gatt_table = create,       \
		.free_gatt_table = intel_i830_free_gatt_table, .insert_memory = insert,                    \
		.remove_memory = remove, .alloc_by_type = intel_i830_alloc_by_type,                        \
		.free_by_type = intel_i810_free_by_type, .alloc_page = agp_generic_alloc_page,             \
		.alloc_pages = agp_generic_alloc_pages, .destroy_page = agp_generic_destroy_page,          \
		.destroy_pages = agp_generic_destroy_pages,                                                \
		.type_to_mask_type = intel_i830_type_to_mask_type, .chipset_flush = chipflush,             \
	}

// The 9xx graphics differ only in their mask and table set-up.
#define INTEL_I9XX_GTT(mask, create)                                                             \
	INTEL_GTT(intel_i9xx_fetch_size, intel_i915_configure, intel_i915_cleanup, mask, create, \
		  intel_i915_insert_entries, intel_i915_remove_entries, intel_i915_chipset_flush)

extern "C" {
// The mask functions index this array with the mask type, so a row's place counts and not just its
// second value. intel_i830_type_to_mask_type returns such indexes.
const agp_mask_entry intel_i810_masks[4] = {{0x1, 0}, {0x3, AGP_MEM_DCACHE}, {0x1, AGP_MEM_PHYSICAL},
					    {0x7, AGP_MEM_CACHED}};
// The order matters: intel_i830_fetch_size picks index 0 for 128 MiB and index 1 for 64 MiB, while
// intel_i9xx_fetch_size searches by size. The count of 4 is written out in INTEL_GTT and must
// follow a change here.
const agp_aperture_size intel_i830_sizes[4] = {
	{128, 32768, 5, 0}, {64, 16384, 5, 0}, {256, 65536, 6, 0}, {512, 131072, 7, 0},
};

const agp_chipset_ops intel_generic_driver = INTEL_AGP_BRIDGE(intel_generic_sizes, AGP_SIZE_U16, intel_fetch_size,
							      intel_configure, intel_cleanup, intel_tlbflush, nullptr);
const agp_chipset_ops intel_815_driver = INTEL_AGP_BRIDGE(intel_815_sizes, AGP_SIZE_U8, intel_815_fetch_size,
							  intel_815_configure, intel_8xx_cleanup, intel_8xx_tlbflush,
							  nullptr);
const agp_chipset_ops intel_820_driver = INTEL_AGP_BRIDGE(intel_8xx_sizes, AGP_SIZE_U8, intel_8xx_fetch_size,
							  intel_820_configure, intel_820_cleanup, intel_820_tlbflush,
							  nullptr);
const agp_chipset_ops intel_830mp_driver = INTEL_AGP_BRIDGE(intel_830mp_sizes, AGP_SIZE_U8, intel_8xx_fetch_size,
							    intel_830mp_configure, intel_8xx_cleanup,
							    intel_8xx_tlbflush, nullptr);
const agp_chipset_ops intel_840_driver = INTEL_8XX_BRIDGE(intel_840_configure, nullptr);
// The one AGP bridge table with a chipset flush, because intel_845_configure is the one AGP
// configure that sets up the page the flush writes to.
const agp_chipset_ops intel_845_driver = INTEL_8XX_BRIDGE(intel_845_configure, intel_i830_chipset_flush);
const agp_chipset_ops intel_850_driver = INTEL_8XX_BRIDGE(intel_850_configure, nullptr);
const agp_chipset_ops intel_860_driver = INTEL_8XX_BRIDGE(intel_860_configure, nullptr);
const agp_chipset_ops intel_7505_driver = INTEL_8XX_BRIDGE(intel_7505_configure, nullptr);

const agp_chipset_ops intel_810_driver = {
	.owner = THIS_MODULE,
	.size_table = intel_i810_sizes,
	.size_count = 2,
	.size_kind = AGP_SIZE_FIXED,
	.aperture_unmappable = false,
	.wants_scratch_page = true,
	.mask_table = intel_i810_masks,
	.fetch_size = intel_i810_fetch_size,
	.configure = intel_i810_configure,
	.enable = intel_i810_agp_enable,
	.cleanup = intel_i810_cleanup,
	.tlbflush = intel_i810_tlbflush,
	.mask_memory = intel_i810_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = intel_i810_insert_entries,
	.remove_memory = intel_i810_remove_entries,
	.alloc_by_type = intel_i810_alloc_by_type,
	.free_by_type = intel_i810_free_by_type,
	.alloc_page = agp_generic_alloc_page,
	.alloc_pages = agp_generic_alloc_pages,
	.destroy_page = agp_generic_destroy_page,
	.destroy_pages = agp_generic_destroy_pages,
	.type_to_mask_type = agp_generic_type_to_mask_type,
};

const agp_chipset_ops intel_830_driver =
	INTEL_GTT(intel_i830_fetch_size, intel_i830_configure, intel_i830_cleanup, intel_i810_mask_memory,
		  intel_i830_create_gatt_table, intel_i830_insert_entries, intel_i830_remove_entries,
		  intel_i830_chipset_flush);
const agp_chipset_ops intel_915_driver = INTEL_I9XX_GTT(intel_i810_mask_memory, intel_i915_create_gatt_table);
// The G33 pairs the wider entry format, which carries address bits 32 to 35, with the i915 way of
// finding the table.
const agp_chipset_ops intel_g33_driver = INTEL_I9XX_GTT(intel_i965_mask_memory, intel_i915_create_gatt_table);
const agp_chipset_ops intel_i965_driver = INTEL_I9XX_GTT(intel_i965_mask_memory, intel_i965_create_gatt_table);

// The address returned also identifies the family later: agp_intel_resume compares it with the
// tables to choose a configure function, so a copy of a table would not be recognised.
static const agp_chipset_ops *intel_agp_ops(intel_agp_table table)
{
	switch (table) {
	case INTEL_NONE: return nullptr;
	case INTEL_GENERIC: return &intel_generic_driver;
	case INTEL_810: return &intel_810_driver;
	case INTEL_815: return &intel_815_driver;
	case INTEL_820: return &intel_820_driver;
	case INTEL_830MP: return &intel_830mp_driver;
	case INTEL_830: return &intel_830_driver;
	case INTEL_840: return &intel_840_driver;
	case INTEL_845: return &intel_845_driver;
	case INTEL_850: return &intel_850_driver;
	case INTEL_860: return &intel_860_driver;
	case INTEL_7505: return &intel_7505_driver;
	case INTEL_915: return &intel_915_driver;
	case INTEL_G33: return &intel_g33_driver;
	case INTEL_I965: return &intel_i965_driver;
	}
	return nullptr;
}

/* The PCI driver. */

int agp_intel_probe(pci_dev *pdev, const pci_device_id *)
{
	// 0 means that the bridge has no AGP capability. That is not an error by itself, since
	// integrated graphics can be driven without one; it silences the warnings below and skips the
	// mode read.
	u8 cap_ptr = (u8)pci_find_capability(pdev, PCI_CAP_ID_AGP);
	agp_bridge_state *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	// A new bridge starts afresh; the i830 flush page outlives it.
	page *flush_page = intel_private.flush_page;
	intel_private = {};
	intel_private.flush_page = flush_page;

	const intel_agp_chipset *row;
	pci_dev *gfx;
	// A graphics device that is found comes back with a reference held, which the failure paths
	// below or agp_intel_remove have to drop.
	const agp_chipset_ops *ops = intel_agp_ops(intel_agp_choose(pdev, &row, &gfx));
	// ops is null with row set when a chipset has no AGP table and its graphics device is absent:
	// bridge 0x2580 without device 0x2582, for example. gfx is null on this path, since every row
	// with a graphics id also names a graphics table.
	if (!ops) {
		if (cap_ptr && !row)
			pdev_printk(KERN_WARNING, pdev, "unsupported Intel chipset [%04x/%04x]\n", pdev->vendor,
				    pdev->device);
		else if (cap_ptr)
			pdev_printk(KERN_WARNING, pdev, "can't find bridge device (chip_id: %04x)\n", row->gmch_chip_id);
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	intel_private.gfx_dev = gfx;
	bridge->driver = ops;
	bridge->dev = pdev;
	bridge->dev_private_data = &intel_private;
	bridge->capndx = cap_ptr;
	pdev_printk(KERN_INFO, pdev, "Intel %s Chipset\n", row->name);

	int err = -ENODEV;
	// A resource with a length but no start has not been given an address yet, and it needs one
	// before the device is enabled.
	if (pci_resource_len(pdev, 0) && !pci_resource_start(pdev, 0) && pci_assign_resource(pdev, 0)) {
		pdev_printk(KERN_ERR, pdev, "can't assign resource 0\n");
		goto fail;
	}
	if (pci_enable_device(pdev)) {
		pdev_printk(KERN_ERR, pdev, "can't enable PCI device\n");
		goto fail;
	}
	if (cap_ptr)
		(void)pci_read_config_dword(pdev, cap_ptr + AGPSTAT, &bridge->mode);
	// Comparing the mask function picks out the families whose entries hold 36-bit addresses;
	// those tables are chosen only with a graphics device present, so gfx is not null here. A
	// refusal is logged and the probe goes on.
	if (ops->mask_memory == intel_i965_mask_memory && pci_set_dma_mask(gfx, DMA_BIT_MASK(36)))
		pdev_printk(KERN_ERR, pdev, "set gfx device dma mask 36bit failed!\n");
	pci_set_drvdata(pdev, bridge);
	err = agp_add_bridge(bridge);
	if (err) {
		// The core has freed the record; what table set-up mapped is ours.
		pci_set_drvdata(pdev, nullptr);
		intel_gtt_release();
		pci_dev_put(intel_private.gfx_dev);
		intel_private.gfx_dev = nullptr;
	}
	return err;
fail:
	// This driver has mapped nothing at this point, so only the device reference and the bridge
	// record are given up. pci_dev_put accepts null, which gfx is for a plain AGP bridge.
	pci_dev_put(gfx);
	intel_private.gfx_dev = nullptr;
	agp_put_bridge(bridge);
	return err;
}

void agp_intel_remove(pci_dev *pdev)
{
	auto *bridge = (agp_bridge_state *)pci_get_drvdata(pdev);
	agp_remove_bridge(bridge);
	if (intel_private.gfx_dev)
		pci_dev_put(intel_private.gfx_dev);
	intel_private.gfx_dev = nullptr;
	agp_put_bridge(bridge);
}

int agp_intel_resume(pci_dev *pdev)
{
	auto *bridge = (agp_bridge_state *)pci_get_drvdata(pdev);
	const agp_chipset_ops *d = bridge->driver;
	if (d == &intel_generic_driver)
		(void)intel_configure();
	else if (d == &intel_850_driver)
		(void)intel_850_configure();
	else if (d == &intel_845_driver)
		(void)intel_845_configure();
	else if (d == &intel_830mp_driver)
		(void)intel_830mp_configure();
	else if (d == &intel_915_driver || d == &intel_i965_driver)
		(void)intel_i915_configure();
	else if (d == &intel_830_driver)
		(void)intel_i830_configure();
	else if (d == &intel_810_driver)
		(void)intel_i810_configure();
	// This has to come after the configure: the i830 and i915 versions fill the entries above the
	// stolen range with the scratch page, so blocks bound before the suspend must be written in
	// again.
	return agp_rebind_memory();
}
}

#define ID(d) AGP_HOST(PCI_VENDOR_ID_INTEL, d)
// The ids here and the rows of intel_agp_chipsets belong together: an id listed only here is
// probed and then turned down as unsupported, and a row whose id is missing here is not offered to
// the probe. The empty entry ends the list.
static const pci_device_id agp_intel_pci_table[] = {
	ID(0x7180), ID(0x7190), ID(0x71a0), ID(0x7120), ID(0x7122), ID(0x7124), ID(0x1130), ID(0x2500),
	ID(0x2501), ID(0x3575), ID(0x1a21), ID(0x1a30), ID(0x2560), ID(0x358c), ID(0x3340), ID(0x3580),
	ID(0x2530), ID(0x2531), ID(0x2570), ID(0x2578), ID(0x2550), ID(0x255d), ID(0x2588), ID(0x2580),
	ID(0x2590), ID(0x2770), ID(0x27a0), ID(0x27ac), ID(0x2970), ID(0x2980), ID(0x2990), ID(0x29a0),
	ID(0x2a00), ID(0x2a10), ID(0x29c0), ID(0x29b0), ID(0x29d0), ID(0xa010), ID(0xa000), ID(0x2a40),
	ID(0x2e00), ID(0x2e10), ID(0x2e20), ID(0x2e40), ID(0x2e30), ID(0x0040), ID(0x0044), ID(0x0062),
	ID(0x006a), {},
};
#undef ID

static pci_driver agp_intel_pci_driver = {
	.name = "agpgart-intel",
	.id_table = agp_intel_pci_table,
	.probe = agp_intel_probe,
	.remove = agp_intel_remove,
	.resume = agp_intel_resume,
};

extern "C" {
int agp_intel_init(void)
{
	if (agp_off)
		return -EINVAL;
	return __pci_register_driver(&agp_intel_pci_driver, THIS_MODULE, "intel_agp");
}

void agp_intel_cleanup(void) { pci_unregister_driver(&agp_intel_pci_driver); }
}

module_init(agp_intel_init);
module_exit(agp_intel_cleanup);
