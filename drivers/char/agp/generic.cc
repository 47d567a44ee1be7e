// The chipset-independent AGP operations chipset drivers put in their
// tables: the translation table, inserting and removing blocks, pages,
// masks, the AGP 3.0 registers and the mode negotiation.
#include "drivers/char/agp/agp.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/vmalloc.h"

extern "C" {

const agp_aperture_size agp3_generic_sizes[AGP_GENERIC_SIZES_ENTRIES] = {
	{4096, 1048576, 10, 0x000}, {2048, 524288, 9, 0x800}, {1024, 262144, 8, 0xc00}, {512, 131072, 7, 0xe00},
	{256, 65536, 6, 0xf00},	    {128, 32768, 5, 0xf20},   {64, 16384, 4, 0xf30},   {32, 8192, 3, 0xf38},
	{16, 4096, 2, 0xf3c},	    {8, 2048, 1, 0xf3e},      {4, 1024, 0, 0xf3f},
};

void global_cache_flush(void) { agp_platform_flush_all_caches(); }

u64 agp_generic_mask_memory(agp_bridge_state *bridge, u64 addr, int)
{
	if (bridge->driver->mask_table)
		return addr | bridge->driver->mask_table[0].mask;
	return addr;
}
EXPORT_SYMBOL(agp_generic_mask_memory);

int agp_generic_type_to_mask_type(agp_bridge_state *, int type)
{
	return type >= AGP_MEM_USER_TYPES ? 0 : type;
}
EXPORT_SYMBOL(agp_generic_type_to_mask_type);

/* The translation table. */

int agp_generic_create_gatt_table(agp_bridge_state *bridge)
{
	const agp_chipset_ops *drv = bridge->driver;
	if (drv->size_kind == AGP_SIZE_LVL2)
		return -EINVAL;
	void *table = nullptr;
	u64 phys = 0;
	int page_order = 0, num_entries = 0;
	if (drv->size_kind == AGP_SIZE_FIXED) {
		page_order = bridge->current_size->page_order;
		num_entries = bridge->current_size->num_entries;
		table = agp_platform_alloc_table(page_order, &phys);
		if (!table)
			return -ENOMEM;
	} else {
		// The size tables run from the largest aperture down: a
		// smaller one is tried when the table does not fit.
		int i = bridge->aperture_size_idx;
		for (; i < drv->size_count; i++) {
			const agp_aperture_size *size = &drv->size_table[i];
			page_order = size->page_order;
			num_entries = size->num_entries;
			table = agp_platform_alloc_table(page_order, &phys);
			if (table) {
				bridge->current_size = size;
				bridge->aperture_size_idx = i;
				break;
			}
		}
		if (!table)
			return -ENOMEM;
	}
	bridge->gatt_table_real = (u32 *)table;
	agp_gatt_table = (u32 *)table;
	drv->cache_flush();
	bridge->gatt_table = (u32 *)table;
	bridge->gatt_bus_addr = (unsigned long)phys;
	for (int i = 0; i < num_entries; i++) {
		bridge->gatt_table[i] = (u32)bridge->scratch_page;
		(void)*(volatile u32 *)&bridge->gatt_table[i];
	}
	return 0;
}
EXPORT_SYMBOL(agp_generic_create_gatt_table);

int agp_generic_free_gatt_table(agp_bridge_state *bridge)
{
	if (bridge->driver->size_kind == AGP_SIZE_LVL2)
		return -EINVAL;
	if (bridge->gatt_table_real)
		agp_platform_free_table(bridge->gatt_table_real, bridge->current_size->page_order);
	if (agp_gatt_table == bridge->gatt_table_real)
		agp_gatt_table = nullptr;
	bridge->gatt_table = nullptr;
	bridge->gatt_table_real = nullptr;
	return 0;
}
EXPORT_SYMBOL(agp_generic_free_gatt_table);

}

// The entries a block may use: the table less the reserved top.
static int usable_entries(agp_bridge_state *bridge, int *num_entries)
{
	if (bridge->driver->size_kind == AGP_SIZE_LVL2)
		return -EINVAL;
	int n = bridge->current_size->num_entries - (agp_memory_reserved >> 12);
	*num_entries = n < 0 ? 0 : n;
	return 0;
}

static int check_range(agp_mem_block *mem, long pg_start, int type, int *num_entries)
{
	agp_bridge_state *bridge = mem->bridge;
	if (usable_entries(bridge, num_entries))
		return -EINVAL;
	if ((u32)type != mem->type)
		return -EINVAL;
	if (bridge->driver->type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	if (pg_start < 0 || (size_t)pg_start + mem->page_count < (size_t)pg_start ||
	    (size_t)pg_start + mem->page_count > (size_t)*num_entries)
		return -EINVAL;
	return 0;
}

// An insert and a remove check the block and its range alike and flush
// alike after; write fills the entries, or refuses before writing any.
static int rewrite_entries(agp_mem_block *mem, long pg_start, int type,
			   int (*write)(agp_mem_block *, agp_bridge_state *, size_t))
{
	agp_bridge_state *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	if (mem->page_count == 0)
		return 0;
	int num_entries;
	if (check_range(mem, pg_start, type, &num_entries))
		return -EINVAL;
	int ret = write(mem, bridge, (size_t)pg_start);
	if (ret)
		return ret;
	(void)*(volatile u32 *)&bridge->gatt_table[pg_start + mem->page_count - 1];
	bridge->driver->tlbflush(mem);
	return 0;
}

extern "C" {

int agp_generic_insert_memory(agp_mem_block *mem, long pg_start, int type)
{
	return rewrite_entries(mem, pg_start, type, [](agp_mem_block *m, agp_bridge_state *bridge, size_t first) {
		for (size_t j = first; j < first + m->page_count; j++) {
			u32 e = bridge->gatt_table[j];
			if (e != 0 && e != (u32)bridge->scratch_page)
				return -EBUSY;
		}
		if (!m->is_flushed) {
			bridge->driver->cache_flush();
			m->is_flushed = true;
		}
		size_t j = first;
		for (size_t i = 0; i < m->page_count; i++, j++)
			bridge->gatt_table[j] =
				(u32)bridge->driver->mask_memory(bridge, agp_platform_page_phys(m->pages[i]), 0);
		return 0;
	});
}
EXPORT_SYMBOL(agp_generic_insert_memory);

int agp_generic_remove_memory(agp_mem_block *mem, long pg_start, int type)
{
	return rewrite_entries(mem, pg_start, type, [](agp_mem_block *m, agp_bridge_state *bridge, size_t first) {
		for (size_t i = first; i < m->page_count + first; i++)
			bridge->gatt_table[i] = (u32)bridge->scratch_page;
		return 0;
	});
}
EXPORT_SYMBOL(agp_generic_remove_memory);

agp_mem_block *agp_generic_alloc_by_type(size_t, int) { return nullptr; }
EXPORT_SYMBOL(agp_generic_alloc_by_type);

void agp_generic_free_by_type(agp_mem_block *curr)
{
	if (curr->vmalloc_flag)
		vfree(curr->pages);
	else
		kfree(curr->pages);
	agp_free_key(curr->key);
	kfree(curr);
}
EXPORT_SYMBOL(agp_generic_free_by_type);

agp_mem_block *agp_generic_alloc_user(size_t page_count, int type)
{
	if (page_count > 0x0fffffff)
		return nullptr;
	auto *new_mem = (agp_mem_block *)kzalloc(sizeof(agp_mem_block), GFP_KERNEL);
	if (!new_mem)
		return nullptr;
	new_mem->key = agp_get_key();
	if (new_mem->key < 0) {
		kfree(new_mem);
		return nullptr;
	}
	size_t bytes = page_count * sizeof(page *);
	new_mem->pages = bytes <= 2 * 4096 ? (page **)kzalloc(bytes ? bytes : 1, GFP_KERNEL | __GFP_NORETRY) : nullptr;
	if (!new_mem->pages) {
		new_mem->pages = (page **)vzalloc(bytes ? bytes : 1);
		new_mem->vmalloc_flag = true;
	}
	if (!new_mem->pages) {
		agp_free_key(new_mem->key);
		kfree(new_mem);
		return nullptr;
	}
	new_mem->num_scratch_pages = (int)((page_count + 511) >> 9);
	new_mem->page_count = 0;
	new_mem->type = type;
	return new_mem;
}
EXPORT_SYMBOL(agp_generic_alloc_user);

/* Pages. */

page *agp_generic_alloc_page(agp_bridge_state *bridge)
{
	page *page = agp_platform_alloc_page();
	if (!page)
		return nullptr;
	if (agp_platform_set_pages_uc(&page, 1)) {
		agp_platform_free_page(page);
		return nullptr;
	}
	agp_platform_get_page(page);
	atomic_inc(&bridge->current_memory_agp);
	return page;
}
EXPORT_SYMBOL(agp_generic_alloc_page);

int agp_generic_alloc_pages(agp_bridge_state *bridge, agp_mem_block *mem, size_t num_pages)
{
	for (size_t i = 0; i < num_pages; i++) {
		page *page = agp_platform_alloc_page();
		if (!page)
			return -ENOMEM;
		agp_platform_get_page(page);
		mem->pages[i] = page;
		mem->page_count++;
		atomic_inc(&bridge->current_memory_agp);
	}
	(void)agp_platform_set_pages_uc(mem->pages, (int)num_pages);
	return 0;
}
EXPORT_SYMBOL(agp_generic_alloc_pages);

void agp_generic_destroy_page(page *page, int flags)
{
	if (!page)
		return;
	if (flags & AGP_PAGE_UNMAP)
		(void)agp_platform_set_pages_wb(&page, 1);
	if (flags & AGP_PAGE_FREE) {
		agp_platform_put_page(page);
		agp_platform_free_page(page);
		if (agp_bridge)
			atomic_dec(&agp_bridge->current_memory_agp);
	}
}
EXPORT_SYMBOL(agp_generic_destroy_page);

void agp_generic_destroy_pages(agp_mem_block *mem)
{
	if (!mem)
		return;
	(void)agp_platform_set_pages_wb(mem->pages, (int)mem->page_count);
	for (size_t i = 0; i < mem->page_count; i++) {
		agp_platform_put_page(mem->pages[i]);
		agp_platform_free_page(mem->pages[i]);
		atomic_dec(&mem->bridge->current_memory_agp);
		mem->pages[i] = nullptr;
	}
}
EXPORT_SYMBOL(agp_generic_destroy_pages);

/* AGP 3.0 registers. */

int agp3_generic_fetch_size(void)
{
	u16 temp_size;
	(void)pci_read_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, &temp_size);
	const agp_aperture_size *values = agp_bridge->driver->size_table;
	for (int i = 0; i < agp_bridge->driver->size_count; i++) {
		if (temp_size == values[i].size_value) {
			agp_bridge->previous_size = agp_bridge->current_size = &values[i];
			agp_bridge->aperture_size_idx = i;
			return values[i].size;
		}
	}
	return 0;
}
EXPORT_SYMBOL(agp3_generic_fetch_size);

int agp3_generic_configure(void)
{
	u32 temp;
	(void)pci_read_config_dword(agp_bridge->dev, PCI_BASE_ADDRESS_0, &temp);
	agp_bridge->gart_bus_addr = temp & ~0xfu;
	(void)pci_write_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE,
				    (u16)agp_bridge->current_size->size_value);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPGARTLO, (u32)agp_bridge->gatt_bus_addr);
	(void)pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &temp);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL,
				     temp | AGPCTRL_APERENB | AGPCTRL_GTLBEN);
	return 0;
}
EXPORT_SYMBOL(agp3_generic_configure);

void agp3_generic_tlbflush(agp_mem_block *)
{
	u32 ctrl;
	(void)pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_GTLBEN);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl);
}
EXPORT_SYMBOL(agp3_generic_tlbflush);

void agp3_generic_cleanup(void)
{
	u32 ctrl;
	(void)pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_APERENB);
}
EXPORT_SYMBOL(agp3_generic_cleanup);

/* Mode negotiation. */

void get_agp_version(agp_bridge_state *bridge)
{
	if (bridge->major_version != 0)
		return;
	u32 ncapid;
	(void)pci_read_config_dword(bridge->dev, bridge->capndx, &ncapid);
	bridge->major_version = (ncapid >> 20) & 0xf;
	bridge->minor_version = (ncapid >> 16) & 0xf;
}
EXPORT_SYMBOL(get_agp_version);
}

static void agp_v2_parse_one(u32 *requested_mode, u32 *bridge_agpstat, u32 *vga_agpstat)
{
	if (*requested_mode & 0x00fffcc8) {
		printk(KERN_INFO "agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", *requested_mode & 0x00fffcc8,
		       *requested_mode);
		*requested_mode &= ~0x00fffcc8u;
	}
	u32 tmp = *bridge_agpstat & 7;
	if (tmp == 2) {
		*bridge_agpstat |= AGPSTAT2_1X;
		printk(KERN_INFO "agpgart: BIOS bug. AGP bridge claims to only support x2 rate"
				 "Fixing up support for x1\n");
	} else if (tmp == 4) {
		*bridge_agpstat |= AGPSTAT2_1X | AGPSTAT2_2X;
		printk(KERN_INFO "agpgart: BIOS bug. AGP bridge claims to only support x4 rate"
				 "Fixing up support for x2 & x1\n");
	}
	switch (*requested_mode & 7) {
	case 0:
		printk(KERN_INFO "agpgart: %s tried to set rate=x0. Setting to x1 mode.\n", agp_platform_comm());
		*requested_mode |= AGPSTAT2_1X;
		break;
	case 1:
	case 2:
		break;
	case 3:
		*requested_mode &= ~AGPSTAT2_1X;
		break;
	case 4:
		break;
	case 5:
	case 6:
	case 7:
		*requested_mode &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
		break;
	}
	static const u32 bits[] = {AGPSTAT_SBA, AGPSTAT2_4X, AGPSTAT2_2X, AGPSTAT2_1X};
	for (u32 bit : bits)
		if (!((*bridge_agpstat & bit) && (*vga_agpstat & bit) && (*requested_mode & bit)))
			*bridge_agpstat &= ~bit;
	if (*bridge_agpstat & AGPSTAT2_4X)
		*bridge_agpstat &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
	if (*bridge_agpstat & AGPSTAT2_2X)
		*bridge_agpstat &= ~(AGPSTAT2_1X | AGPSTAT2_4X);
	if (*bridge_agpstat & AGPSTAT2_1X)
		*bridge_agpstat &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
}

// False when the answer was settled early (x4 fallback): no errata then.
static bool agp_v3_parse_one(u32 *requested_mode, u32 *bridge_agpstat, u32 *vga_agpstat)
{
	const char *comm = agp_platform_comm();
	// The rate is judged as asked: a request of x20 (bits 0 and 2) must
	// still be read as a wish for the fastest rate.
	u32 rate = *requested_mode & 7;
	if (*requested_mode & 0x00ff00c4) {
		printk(KERN_INFO "agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", *requested_mode & 0x00ff00c4,
		       *requested_mode);
		*requested_mode &= ~0x00ff00c4u;
	}
	if (rate == 0) {
		printk(KERN_INFO "agpgart: %s tried to set rate=x0. Setting to AGP3 x4 mode.\n", comm);
		*requested_mode = (*requested_mode & ~7u) | AGPSTAT3_4X;
	}
	if (rate > 2) {
		printk(KERN_INFO "agpgart: %s tried to set rate=x%d. Setting to AGP3 x8 mode.\n", comm, rate * 4);
		*requested_mode = (*requested_mode & ~7u) | AGPSTAT3_8X;
	}
	u32 origbridge = *bridge_agpstat, origvga = *vga_agpstat;
	u32 tmp = (*bridge_agpstat & AGPSTAT_ARQSZ) > (*vga_agpstat & AGPSTAT_ARQSZ) ? (*bridge_agpstat & AGPSTAT_ARQSZ)
										    : (*vga_agpstat & AGPSTAT_ARQSZ);
	*bridge_agpstat = (*bridge_agpstat & ~AGPSTAT_ARQSZ) | tmp;
	tmp = (*bridge_agpstat & AGPSTAT_CAL_MASK) < (*vga_agpstat & AGPSTAT_CAL_MASK) ? (*bridge_agpstat & AGPSTAT_CAL_MASK)
										       : (*vga_agpstat & AGPSTAT_CAL_MASK);
	*bridge_agpstat = (*bridge_agpstat & ~AGPSTAT_CAL_MASK) | tmp;
	*bridge_agpstat |= AGPSTAT_SBA;

	if (!(*requested_mode & AGPSTAT_MODE_3_0)) {
		printk(KERN_INFO "agpgart: %s passes broken AGP2 flags (%x) in AGP3 mode. Fixed.\n", comm, *requested_mode);
		*requested_mode = (*requested_mode & ~7u) | AGPSTAT3_4X;
	}
	if (*requested_mode & AGPSTAT3_8X) {
		if (!(origbridge & AGPSTAT3_8X) || !(origvga & AGPSTAT3_8X)) {
			printk(KERN_INFO "agpgart: %s requested AGPx8 but %s not capable.\n", comm,
			       !(origbridge & AGPSTAT3_8X) ? "bridge" : "graphic card");
			*bridge_agpstat &= ~(AGPSTAT3_8X | AGPSTAT3_RSVD);
			*bridge_agpstat |= AGPSTAT3_4X;
			return false;
		}
		*bridge_agpstat &= ~(AGPSTAT3_4X | AGPSTAT3_RSVD);
	} else {
		*bridge_agpstat &= ~(AGPSTAT3_8X | AGPSTAT3_RSVD);
		*bridge_agpstat |= AGPSTAT3_4X;
	}
	return true;
}

extern "C" {

u32 agp_collect_device_status(agp_bridge_state *bridge, u32 requested_mode, u32 bridge_agpstat)
{
	pci_dev *device = nullptr;
	u8 cap_ptr = 0;
	while ((device = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, device)) != nullptr) {
		if (device->class_ != (PCI_CLASS_DISPLAY_VGA << 8))
			continue;
		cap_ptr = (u8)pci_find_capability(device, PCI_CAP_ID_AGP);
		if (cap_ptr)
			break;
	}
	if (!device) {
		printk(KERN_INFO "agpgart: Couldn't find an AGP VGA controller.\n");
		return 0;
	}
	u32 vga_agpstat;
	(void)pci_read_config_dword(device, cap_ptr + AGPSTAT, &vga_agpstat);
	pci_dev_put(device);

	u32 rq = (requested_mode & AGPSTAT_RQ_DEPTH) >> AGPSTAT_RQ_DEPTH_SHIFT;
	u32 brq = (bridge_agpstat & AGPSTAT_RQ_DEPTH) >> AGPSTAT_RQ_DEPTH_SHIFT;
	u32 vrq = (vga_agpstat & AGPSTAT_RQ_DEPTH) >> AGPSTAT_RQ_DEPTH_SHIFT;
	u32 minrq = rq < brq ? rq : brq;
	if (vrq < minrq)
		minrq = vrq;
	bridge_agpstat = (bridge_agpstat & ~AGPSTAT_RQ_DEPTH) | (minrq << AGPSTAT_RQ_DEPTH_SHIFT);

	if (!((bridge_agpstat & AGPSTAT_FW) && (vga_agpstat & AGPSTAT_FW) && (requested_mode & AGPSTAT_FW)))
		bridge_agpstat &= ~AGPSTAT_FW;

	if (bridge->mode & AGPSTAT_MODE_3_0) {
		if (!agp_v3_parse_one(&requested_mode, &bridge_agpstat, &vga_agpstat))
			return bridge_agpstat;
	} else {
		agp_v2_parse_one(&requested_mode, &bridge_agpstat, &vga_agpstat);
	}

	if (bridge->flags & AGP_ERRATA_NO_FW)
		bridge_agpstat &= ~AGPSTAT_FW;
	if (bridge->flags & AGP_ERRATA_NO_SBA)
		bridge_agpstat &= ~AGPSTAT_SBA;
	if (bridge->flags & AGP_ERRATA_FORCE_1X) {
		bridge_agpstat &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
		bridge_agpstat |= AGPSTAT2_1X;
	}
	if (!(bridge->mode & AGPSTAT_MODE_3_0) && (bridge_agpstat & AGPSTAT2_1X))
		bridge_agpstat &= ~AGPSTAT_FW;
	return bridge_agpstat;
}
EXPORT_SYMBOL(agp_collect_device_status);

void agp_device_command(u32 bridge_agpstat, bool agp_v3)
{
	pci_dev *device = nullptr;
	int mode = bridge_agpstat & 0x7;
	if (agp_v3)
		mode *= 4;
	while ((device = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, device)) != nullptr) {
		u8 agp = (u8)pci_find_capability(device, PCI_CAP_ID_AGP);
		if (!agp)
			continue;
		printk(KERN_INFO "%s %s: putting AGP V%d device into %dx mode\n", dev_driver_string(&device->dev),
		       pci_name(device), agp_v3 ? 3 : 2, mode);
		(void)pci_write_config_dword(device, agp + AGPCMD, bridge_agpstat);
	}
}
EXPORT_SYMBOL(agp_device_command);

void agp_generic_enable(agp_bridge_state *bridge, u32 requested_mode)
{
	u32 bridge_agpstat, temp;
	get_agp_version(bridge);
	printk(KERN_INFO "%s %s: AGP %d.%d bridge\n", dev_driver_string(&bridge->dev->dev), pci_name(bridge->dev),
	       bridge->major_version, bridge->minor_version);
	(void)pci_read_config_dword(bridge->dev, bridge->capndx + AGPSTAT, &bridge_agpstat);
	bridge_agpstat = agp_collect_device_status(bridge, requested_mode, bridge_agpstat);
	if (bridge_agpstat == 0)
		return;
	bridge_agpstat |= AGPSTAT_AGP_ENABLE;
	if (bridge->major_version >= 3) {
		if (bridge->mode & AGPSTAT_MODE_3_0) {
			if (bridge->minor_version >= 5)
				(void)agp_3_5_enable(bridge);
			agp_device_command(bridge_agpstat, true);
			return;
		}
		bridge_agpstat &= ~AGPSTAT_CAL_MASK;
		(void)pci_read_config_dword(bridge->dev, bridge->capndx + AGPCTRL, &temp);
		(void)pci_write_config_dword(bridge->dev, bridge->capndx + AGPCTRL, temp | AGPCTRL_CAL_DISABLE);
		printk(KERN_INFO "%s %s: bridge is in legacy mode, falling back to 2.x\n",
		       dev_driver_string(&bridge->dev->dev), pci_name(bridge->dev));
	}
	agp_device_command(bridge_agpstat, false);
}
EXPORT_SYMBOL(agp_generic_enable);
}
