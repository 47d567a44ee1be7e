// AGP on AMD64 systems: the translation is done by the GART in each
// processor's northbridge; this driver makes every northbridge's
// aperture agree with a usable one, points their GARTs at the table and
// writes entries in the northbridge's format.
#define MODULE_PARAM_PREFIX "amd64_agp."
#include "drivers/char/agp/agp.h"
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/moduleparam.h"
#include "vorix/pci.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "asm/e820.h"
#include "asm/gart.h"

#define AMD64_GARTAPERTURECTL 0x90
#define AMD64_GARTAPERTUREBASE 0x94
#define AMD64_GARTTABLEBASE 0x98
#define AMD64_GARTEN (1 << 0)
#define AMD64_DISGARTCPU (1 << 4)
#define AMD64_DISGARTIO (1 << 5)
// Bits 1-3 of the control register hold the aperture order, so the size is 32 MB << order and the
// masked value equals order << 1.
#define AGP_APERTURE_ORDER_BITS 0xe

#define NVIDIA_X86_64_1_APBASE 0x50
#define NVIDIA_X86_64_1_APLIMIT 0x54
#define NVIDIA_X86_64_0_APSIZE 0xa8
#define NVIDIA_X86_64_1_APBASE1 0xd8
#define NVIDIA_X86_64_1_APLIMIT1 0xdc
#define ULI_X86_64_ENU_SCR_REG 0x54
#define ULI_X86_64_BASE_ADDR 0x10

// Counts bridges this driver has bound. The probe refuses a second one while this is nonzero, and
// init reads it to learn whether registration found a bridge.
static int agp_bridges_found;
// The claim on the aperture's address range in iomem_resource. The first successful validity check
// makes it, later checks reuse it, and agp_amd64_cleanup gives it back.
static resource *aperture_resource;
static bool agp_try_unsupported;
module_param(agp_try_unsupported, bool, 0);

// size_value is the order already shifted into bits 1-3, so 128 MB is order 2 and reads as 0x4. An
// entry maps one 4 KiB page: 128 MB / 4 KiB = 32768 entries.
static const agp_aperture_size amd64_aperture_sizes[7] = {
	{32, 8192, 4, 0x0},	  {64, 16384, 5, 0x2},	 {128, 32768, 6, 0x4},	 {256, 65536, 7, 0x6},
	{512, 131072, 8, 0x8}, {1024, 262144, 9, 0xa}, {2048, 524288, 10, 0xc},
};

static const agp_aperture_size amd_8151_sizes[7] = {
	{2048, 524288, 9, 0x000}, {1024, 262144, 8, 0x400}, {512, 131072, 7, 0x600}, {256, 65536, 6, 0x700},
	{128, 32768, 5, 0x720},	  {64, 16384, 4, 0x730},    {32, 8192, 3, 0x738},
};

// size_value goes into the low four bits of the secondary device's size register. Sizes outside
// this table make nforce3_agp_init fail.
static const agp_aperture_size nforce3_sizes[5] = {
	{512, 131072, 7, 0x0}, {256, 65536, 6, 0x8}, {128, 32768, 5, 0xc}, {64, 16384, 4, 0xe}, {32, 8192, 3, 0xf},
};

static const agp_aperture_size uli_sizes[7] = {
	{256, 65536, 6, 10}, {128, 32768, 5, 9}, {64, 16384, 4, 8}, {32, 8192, 3, 7},
	{16, 4096, 2, 6},    {8, 2048, 1, 4},	 {4, 1024, 0, 3},
};

#define dev_info_(pdev, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(&(pdev)->dev), pci_name(pdev), ##__VA_ARGS__)
#define dev_err_(pdev, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(&(pdev)->dev), pci_name(pdev), ##__VA_ARGS__)

extern "C" {

// The northbridge's 32-bit GART entry: address bits 12-31 in place, bits
// 32-39 in bits 4-11, valid and coherent.
u32 amd64_gart_entry(u64 addr)
{
	// The shift by 28 moves address bit 32 to bit 4. For example 0x123456000 gives 0x23456000 |
	// 0x10 | 3 = 0x23456013. Address bits above 39 have no place in the entry and are dropped.
	return (u32)((addr & 0xfffff000ULL) | ((addr & 0xff00000000ULL) >> 28) | 3);
}

// Takes the aperture size in MB from the first northbridge rather than from the AGP bridge, and
// records the matching table entry as the current size. Returns 0, leaving the recorded size
// alone, when there is no northbridge or the order has no entry.
static int amd64_fetch_size(void)
{
	if (!num_k8_northbridges)
		return 0;
	u32 temp;
	(void)pci_read_config_dword(k8_northbridges[0], AMD64_GARTAPERTURECTL, &temp);
	temp &= AGP_APERTURE_ORDER_BITS;
	// The count comes from the driver's size_table while the entries come from
	// amd64_aperture_sizes, so the two tables must keep the same length. The order value 0xe is
	// not in the table and ends in the return of 0.
	for (int i = 0; i < agp_bridge->driver->size_count; i++) {
		if (temp == amd64_aperture_sizes[i].size_value) {
			agp_bridge->previous_size = agp_bridge->current_size = &amd64_aperture_sizes[i];
			agp_bridge->aperture_size_idx = i;
			return amd64_aperture_sizes[i].size;
		}
	}
	return 0;
}

// The flush covers the northbridges' GARTs as a whole, so the memory block passed in does not
// matter.
static void amd64_tlbflush(agp_mem_block *) { k8_flush_garts(); }

// Binds a memory block at entry pg_start of the table. The checks all come before the first store,
// so a refused request leaves the table as it was.
static int amd64_insert_memory(agp_mem_block *mem, long pg_start, int type)
{
	agp_bridge_state *bridge = mem->bridge;
	int num_entries = agp_num_entries();
	if ((u32)type != mem->type)
		return -EINVAL;
	// Only mask type 0 is accepted, which is why the store loop can pass a constant 0 to
	// agp_generic_mask_memory.
	if (bridge->driver->type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	// The middle test catches a sum that wraps around. With 8192 entries, a start of 8190 and 3
	// pages reaches 8193 and is refused, while 2 pages just fit.
	if (pg_start < 0 || (size_t)pg_start + mem->page_count < (size_t)pg_start ||
	    (size_t)pg_start + mem->page_count > (size_t)num_entries)
		return -EINVAL;
	for (size_t j = pg_start; j < pg_start + mem->page_count; j++) {
		u32 e = bridge->gatt_table[j];
		// An entry counts as free when it is zero or still holds the scratch page; anything else
		// belongs to another binding.
		if (e != 0 && e != (u32)bridge->scratch_page)
			return -EBUSY;
	}
	// Dirty cache lines for these pages must reach memory before the device reads them through the
	// aperture. The flag spares a block that has already been flushed from a second costly flush.
	if (!mem->is_flushed) {
		global_cache_flush();
		mem->is_flushed = true;
	}
	size_t j = pg_start;
	for (size_t i = 0; i < mem->page_count; i++, j++) {
		u64 addr = agp_generic_mask_memory(bridge, agp_platform_page_phys(mem->pages[i]), 0);
		// The volatile read after the store makes the compiler emit both accesses, entry by entry,
		// before the GART flush below.
		bridge->gatt_table[j] = amd64_gart_entry(addr);
		(void)*(volatile u32 *)&bridge->gatt_table[j];
	}
	amd64_tlbflush(mem);
	return 0;
}

// Points every northbridge's GART at the table and turns translation on. It serves both as the
// driver's configure operation and as the last step of resume, so it must rely on nothing but the
// bridge state and the northbridges' aperture registers.
static int amd_8151_configure(void)
{
	// The register takes the table's address bits 12 and up starting at bit 4: a table at
	// 0x12345000 is written as 0x123450.
	u32 gatt_bus = (u32)((agp_bridge->gatt_bus_addr >> 12) << 4);
	for (int i = 0; i < num_k8_northbridges; i++) {
		pci_dev *nb = k8_northbridges[i];
		u32 tmp;
		(void)pci_read_config_dword(nb, AMD64_GARTAPERTUREBASE, &tmp);
		// The base register counts in units of 32 MB, so 0x70 means 0xe0000000. Each pass
		// overwrites the field, so the last northbridge's base is the one kept.
		agp_bridge->gart_bus_addr = (tmp << 25) & 0xfe000000u;
		(void)pci_write_config_dword(nb, AMD64_GARTTABLEBASE, gatt_bus);
		(void)pci_read_config_dword(nb, AMD64_GARTAPERTURECTL, &tmp);
		// Enabling comes after the table base is written; otherwise the GART could translate
		// through a stale table address. Clearing the two disable bits lets both processor and I/O
		// accesses be translated.
		tmp |= AMD64_GARTEN;
		tmp &= ~(AMD64_DISGARTCPU | AMD64_DISGARTIO);
		(void)pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, tmp);
	}
	k8_flush_garts();
	return 0;
}

// Clears just the enable bit and leaves the aperture order, base and table address in place.
static void amd64_cleanup(void)
{
	for (int i = 0; i < num_k8_northbridges; i++) {
		pci_dev *nb = k8_northbridges[i];
		u32 tmp;
		(void)pci_read_config_dword(nb, AMD64_GARTAPERTURECTL, &tmp);
		(void)pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, tmp & ~AMD64_GARTEN);
	}
}

// Mostly the generic operations. Insertion is the driver's own because entries need the
// northbridge's format, and the size, configure, flush and cleanup operations go to the
// northbridges instead of the AGP bridge.
const agp_chipset_ops amd_8151_driver = {
	.size_table = amd_8151_sizes,
	.size_count = 7,
	.size_kind = AGP_SIZE_U32,
	.fetch_size = amd64_fetch_size,
	.configure = amd_8151_configure,
	.enable = agp_generic_enable,
	.cleanup = amd64_cleanup,
	.tlbflush = amd64_tlbflush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = amd64_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.alloc_page = agp_generic_alloc_page,
	.alloc_pages = agp_generic_alloc_pages,
	.destroy_page = agp_generic_destroy_page,
	.destroy_pages = agp_generic_destroy_pages,
	.type_to_mask_type = agp_generic_type_to_mask_type,
};

// Tells whether size bytes at aper can serve as the aperture, and on the first success also claims
// the range. It therefore has a side effect that agp_amd64_cleanup must undo.
bool agp_aperture_valid(u64 aper, u32 size)
{
	if (!aper)
		return false;
	// An aperture ending exactly at 4 GB is accepted: 0xe0000000 plus 512 MB is 0x100000000, which
	// is not beyond the limit.
	if (aper + size > 0x100000000ULL) {
		printk(KERN_INFO "Aperture beyond 4GB. Ignoring.\n");
		return false;
	}
	if (e820_any_mapped(aper, aper + size, E820_RAM)) {
		printk(KERN_INFO "Aperture pointing to e820 RAM. Ignoring.\n");
		return false;
	}
	if (size < 32 * 1024 * 1024) {
		printk(KERN_INFO "Aperture too small (%d MB) than (%d MB)\n", size >> 20, 32);
		return false;
	}
	// Once a range is claimed, checks for further northbridges stop here, since a second request
	// for the same range would conflict with the first.
	if (aperture_resource)
		return true;
	aperture_resource = __request_region(&iomem_resource, aper, size, "aperture", 0);
	if (!aperture_resource) {
		printk(KERN_ERR "agpgart: Aperture conflicts with PCI mapping.\n");
		return false;
	}
	return true;
}
}

// Makes one northbridge's aperture usable, from the AGP bridge's when the
// northbridge's own is too small or invalid.
static int fix_northbridge(pci_dev *nb, pci_dev *agp, u16 cap)
{
	u32 nb_order, nb_base;
	(void)pci_read_config_dword(nb, AMD64_GARTAPERTURECTL, &nb_order);
	nb_order = (nb_order >> 1) & 7;
	(void)pci_read_config_dword(nb, AMD64_GARTAPERTUREBASE, &nb_base);
	nb_base = nb_base << 25;

	u16 apsize;
	(void)pci_read_config_word(agp, cap + 0x14, &apsize);
	// All ones means the bridge gives no usable size register, leaving the northbridge's own
	// aperture as the sole candidate.
	if (apsize == 0xffff) {
		if (agp_aperture_valid(nb_base, (32 * 1024 * 1024) << nb_order))
			return 0;
		return -1;
	}
	apsize &= 0xfff;
	// The order is 7 minus the number of set size bits, with bits 8-11 counted as set once a lower
	// bit is. For example 0x720 becomes 0xf20, five bits, so order 2 and 128 MB.
	if (apsize & 0xff)
		apsize |= 0xf00;
	int order = 7 - hweight16(apsize);
	u32 lo, hi;
	(void)pci_read_config_dword(agp, 0x10, &lo);
	(void)pci_read_config_dword(agp, 0x14, &hi);
	u64 aper = ((u64)hi << 32) | (lo & 0xffc00000u);
	// A bridge aperture running past 4 GB has a wrong size. At 0xf0000000, order 3 (256 MB) just
	// fits, but order 4 does not and is replaced by the northbridge's order, so the northbridge's
	// own aperture is tried first below.
	if (order >= 0 && aper + ((u64)32 << 20 << order) > 0x100000000ULL) {
		dev_info_(agp, "aperture size %u MB is not right, using settings from NB\n", 32u << order);
		order = nb_order;
	}
	// A size register with more than seven bits set gives a negative
	// order: no aperture of the bridge's own, so a good northbridge one stays.
	if ((int)nb_order >= order && agp_aperture_valid(nb_base, (32 * 1024 * 1024) << nb_order))
		return 0;
	dev_info_(agp, "aperture from AGP @ %Lx size %u MB\n", (unsigned long long)aper, order >= 0 ? 32u << order : 0u);
	// Past this check the bridge's aperture is copied to the northbridge. The control write sets
	// the order and zeroes the other bits, enable included, so the GART stays off until
	// amd_8151_configure runs.
	if (order < 0 || !agp_aperture_valid(aper, (32 * 1024 * 1024) << order))
		return -1;
	(void)pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, order << 1);
	(void)pci_write_config_dword(nb, AMD64_GARTAPERTUREBASE, (u32)(aper >> 25));
	return 0;
}

static int cache_nbs(pci_dev *pdev, u32 cap_ptr)
{
	if (cache_k8_northbridges() < 0)
		return -ENODEV;
	for (int i = 0; i < num_k8_northbridges; i++) {
		pci_dev *dev = k8_northbridges[i];
		if (fix_northbridge(dev, pdev, (u16)cap_ptr) < 0) {
			dev_err_(dev, "no usable aperture found\n");
			dev_err_(dev, "consider rebooting with iommu=memaper=2 to get a good aperture\n");
			return -1;
		}
	}
	return 0;
}

// Copies the northbridge's aperture size and base into the bridge and its secondary device, so
// fix_northbridge must have settled them first. Resume calls it again to reprogram the same
// registers.
static int nforce3_agp_init(pci_dev *pdev)
{
	int current_size = amd64_fetch_size();
	dev_info_(pdev, "setting up Nforce3 AGP\n");
	pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(11, 0));
	if (!dev1) {
		dev_info_(pdev, "can't find Nforce3 secondary device\n");
		return -ENODEV;
	}
	int i;
	for (i = 0; i < 5; i++)
		if (nforce3_sizes[i].size == current_size)
			break;
	// With no northbridge the size is 0, which matches no entry, so this return also protects the
	// use of k8_northbridges[0] below.
	if (i == 5) {
		dev_info_(pdev, "no NForce3 size found for %d\n", current_size);
		pci_dev_put(dev1);
		return -ENODEV;
	}
	u32 tmp;
	(void)pci_read_config_dword(dev1, NVIDIA_X86_64_0_APSIZE, &tmp);
	(void)pci_write_config_dword(dev1, NVIDIA_X86_64_0_APSIZE, (tmp & ~0xfu) | nforce3_sizes[i].size_value);
	u32 apbase;
	(void)pci_read_config_dword(k8_northbridges[0], AMD64_GARTAPERTUREBASE, &apbase);
	// Bit 7 of a base counted in 32 MB units is worth 4 GB, so a set bit among 7-14 means an
	// address that the 32-bit registers cannot hold.
	if (apbase & 0x7f80) {
		dev_info_(pdev, "aperture base > 4G\n");
		pci_dev_put(dev1);
		return -ENODEV;
	}
	apbase <<= 25;
	(void)pci_read_config_dword(pdev, PCI_BASE_ADDRESS_0, &tmp);
	(void)pci_write_config_dword(pdev, PCI_BASE_ADDRESS_0, (tmp & 0xf) | apbase);
	// The limit is the last byte inside the aperture: base 0xe0000000 with 128 MB gives
	// 0xe7ffffff.
	u32 aplimit = apbase + (current_size * 1024 * 1024) - 1;
	(void)pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE, apbase);
	(void)pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT, aplimit);
	(void)pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE1, apbase);
	(void)pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT1, aplimit);
	pci_dev_put(dev1);
	return 0;
}

// Does for ULi bridges what nforce3_agp_init does for theirs, with base and limit in adjacent
// registers of the secondary device. Once that device is found, success and failure both leave
// through put, which drops its reference.
static int uli_agp_init(pci_dev *pdev)
{
	int size = amd64_fetch_size();
	dev_info_(pdev, "setting up ULi AGP\n");
	pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 0));
	if (!dev1) {
		dev_info_(pdev, "can't find ULi secondary device\n");
		return -ENODEV;
	}
	int ret = -ENODEV;
	int i;
	for (i = 0; i < 7; i++)
		if (uli_sizes[i].size == size)
			break;
	if (i == 7) {
		dev_info_(pdev, "no ULi size found for %d\n", size);
		goto put;
	}
	{
		u32 httfea;
		(void)pci_read_config_dword(k8_northbridges[0], AMD64_GARTAPERTUREBASE, &httfea);
		// As for Nforce3, a base at or above 4 GB is refused, here before anything has been
		// written.
		if (httfea & 0x7f80)
			goto put;
		httfea <<= 25;
		u32 baseaddr;
		(void)pci_read_config_dword(pdev, ULI_X86_64_BASE_ADDR, &baseaddr);
		(void)pci_write_config_dword(pdev, ULI_X86_64_BASE_ADDR, (baseaddr & 0xf) | httfea);
		(void)pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG - 4, httfea);
		(void)pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG, httfea + (size * 1024 * 1024) - 1);
		ret = 0;
	}
put:
	pci_dev_put(dev1);
	return ret;
}

static const char *amd8151_revision(u8 rev)
{
	switch (rev) {
	case 0x01:
		return "A0";
	case 0x02:
		return "A1";
	case 0x11:
		return "B0";
	case 0x12:
		return "B1";
	case 0x13:
		return "B2";
	case 0x14:
		return "B3";
	}
	return "??";
}

static const agp_version agp_3_0_version = {.major = 3, .minor = 0};

// Sets up the one bridge this driver handles. The northbridges' apertures are settled before the
// vendor steps, which copy them, and the bridge is registered last, when its fields are filled in.
extern "C" int agp_amd64_probe(pci_dev *pdev, const pci_device_id *)
{
	if (agp_bridges_found)
		return -ENODEV;
	u8 cap_ptr = (u8)pci_find_capability(pdev, PCI_CAP_ID_AGP);
	// With the catch-all ID table any PCI device can arrive here, and the missing AGP capability
	// is what turns the others away.
	if (!cap_ptr)
		return -ENODEV;
	agp_bridge_state *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	if (pdev->vendor == 0x1022 && pdev->device == 0x7454) {
		dev_info_(pdev, "AMD 8151 AGP Bridge rev %s\n", amd8151_revision(pdev->revision));
		// Revisions up to B1 (0x12) get the version override; B2 (0x13) and later keep what
		// agp_alloc_bridge set up.
		if (pdev->revision <= 0x12) {
			dev_info_(pdev, "correcting AGP revision (reports 3.5, is really 3.0)\n");
			bridge->major_version = 3;
			bridge->minor_version = 0;
			bridge->version = &agp_3_0_version;
		}
	} else {
		dev_info_(pdev, "AGP bridge [%04x/%04x]\n", pdev->vendor, pdev->device);
	}
	bridge->driver = &amd_8151_driver;
	bridge->dev = pdev;
	bridge->capndx = cap_ptr;
	(void)pci_read_config_dword(pdev, cap_ptr + AGPSTAT, &bridge->mode);
	if (cache_nbs(pdev, cap_ptr) == -1) {
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	if (pdev->vendor == 0x10de) {
		int ret = nforce3_agp_init(pdev);
		if (ret) {
			agp_put_bridge(bridge);
			return ret;
		}
	}
	if (pdev->vendor == 0x10b9) {
		int ret = uli_agp_init(pdev);
		if (ret) {
			agp_put_bridge(bridge);
			return ret;
		}
	}
	pci_set_drvdata(pdev, bridge);
	int err = agp_add_bridge(bridge);
	if (err < 0)
		return err;
	agp_bridges_found++;
	return 0;
}

// Unregisters the bridge before releasing it, then lowers the count so that a later probe can
// succeed.
static void agp_amd64_remove(pci_dev *pdev)
{
	auto *bridge = (agp_bridge_state *)pci_get_drvdata(pdev);
	agp_remove_bridge(bridge);
	agp_put_bridge(bridge);
	agp_bridges_found--;
}

static int agp_amd64_suspend(pci_dev *pdev, int state)
{
	(void)pci_save_state(pdev);
	(void)pci_set_power_state(pdev, pci_choose_state(pdev, state));
	return 0;
}

// The device must be back in D0 before its configuration space is restored. The GARTs are enabled
// last, after the bridge's aperture registers are in place.
static int agp_amd64_resume(pci_dev *pdev)
{
	(void)pci_set_power_state(pdev, PCI_D0);
	(void)pci_restore_state(pdev);
	if (pdev->vendor == 0x10de)
		(void)nforce3_agp_init(pdev);
	return amd_8151_configure();
}

static const pci_device_id agp_amd64_pci_table[] = {
	AGP_HOST(0x1022, 0x7454), AGP_HOST(0x10b9, 0x1689), AGP_HOST(0x10b9, 0x1695), AGP_HOST(0x1106, 0x0282),
	AGP_HOST(0x1106, 0x3188), AGP_HOST(0x1106, 0x0204), AGP_HOST(0x1106, 0x0336), AGP_HOST(0x1106, 0x0238),
	AGP_HOST(0x1106, 0xb188), AGP_HOST(0x10de, 0x00d1), AGP_HOST(0x10de, 0x00e1), AGP_HOST(0x1039, 0x0755),
	AGP_HOST(0x1039, 0x0760), {},
};

// Matches every PCI device, as the zero class mask leaves the class unchecked. Init switches to it
// when unsupported bridges may be tried.
static const pci_device_id agp_amd64_pci_promisc_table[] = {
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID},
	{},
};

static pci_driver agp_amd64_pci_driver = {
	.name = "agpgart-amd64",
	.id_table = agp_amd64_pci_table,
	.probe = agp_amd64_probe,
	.remove = agp_amd64_remove,
	.suspend = agp_amd64_suspend,
	.resume = agp_amd64_resume,
};

extern "C" {

// Registers with the table of known bridges first, and widens the match only if none was bound and
// the module parameter or boot option allows it.
int agp_amd64_init(void)
{
	if (agp_off)
		return -EINVAL;
	int err = pci_register_driver(&agp_amd64_pci_driver);
	if (err < 0)
		return err;
	if (agp_bridges_found)
		return 0;
	if (!agp_try_unsupported && !agp_try_unsupported_boot) {
		printk(KERN_INFO "agpgart: No supported AGP bridge found.\n");
		printk(KERN_INFO "agpgart: You can boot with agp=try_unsupported\n");
		return -ENODEV;
	}
	// The lookup just proves that a northbridge of one of these two kinds exists, so the reference
	// is dropped at once.
	pci_dev *nb = pci_get_device(0x1022, 0x1103, nullptr);
	if (!nb)
		nb = pci_get_device(0x1022, 0x1203, nullptr);
	if (!nb)
		return -ENODEV;
	pci_dev_put(nb);
	agp_amd64_pci_driver.id_table = agp_amd64_pci_promisc_table;
	err = driver_attach(&agp_amd64_pci_driver.driver);
	// driver_attach can succeed without binding a device, so the count decides whether a bridge
	// was really found.
	if (err == 0 && agp_bridges_found == 0)
		err = -ENODEV;
	return err;
}

void agp_amd64_cleanup(void)
{
	if (aperture_resource) {
		(void)release_resource(aperture_resource);
		// release_resource only unlinks the range; the record that __request_region allocated
		// still has to be freed. Clearing the pointer lets a later validity check claim a range
		// afresh.
		kfree(aperture_resource);
		aperture_resource = nullptr;
	}
	pci_unregister_driver(&agp_amd64_pci_driver);
}
}
