// The AGP backend: bridges registered by chipset drivers, the page
// limit, memory blocks by key, binding them into the translation table,
// and the summary clients read.
#include "drivers/char/agp/agp.h"
#include "vorix/bitmap.h"
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

extern "C" {
const agp_version agp_current_version = {.major = 0, .minor = 103};
// The default bridge, which the key functions, agp_num_entries, agp_rebind_memory and /dev/agpgart
// all work on. agp_alloc_bridge sets it while no bridge is listed, and agp_put_bridge clears it
// once the list is empty.
agp_bridge_state *agp_bridge;
LIST_HEAD(agp_bridges);
u32 *agp_gatt_table;
// Counted in bytes: agp_num_entries shifts it by 12 to get table entries, agp_copy_info by 20 to
// get megabytes.
int agp_memory_reserved;
bool agp_off;
bool agp_try_unsupported_boot;
agp_bridge_state *(*agp_find_bridge)(pci_dev *) = agp_generic_find_bridge;
}

#define agp_info(bridge, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(&(bridge)->dev->dev), pci_name((bridge)->dev), ##__VA_ARGS__)
#define agp_err(bridge, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(&(bridge)->dev->dev), pci_name((bridge)->dev), ##__VA_ARGS__)

// RAM megabytes to AGP megabytes, interpolated.
static const int maxes_table[9][2] = {{0, 0},	  {32, 4},     {64, 28},     {128, 96},   {256, 204},
				      {512, 440}, {1024, 942}, {2048, 1920}, {4096, 3932}};

extern "C" {

// Takes and returns 4 KB pages but interpolates in megabytes. For 98304 pages, memory is 384,
// between the 256 and 512 rows: 128 * 236 / 256 + 204 = 322 MB, returned as 82432 pages.
int agp_max_pages(unsigned long ram_pages)
{
	long memory = (long)(ram_pages / 256);
	// Starts at 1 because row index - 1 is read below. The search stops at row 8, so RAM above
	// 4096 MB is extrapolated along the slope of the last two rows: 8192 MB gives 7956 MB.
	int index = 1;
	while (index < 8 && memory > maxes_table[index][0])
		index++;
	// The multiplication comes before the division, as dividing first would truncate the slope,
	// which is below 1 in every interval, to zero.
	long result = (memory - maxes_table[index - 1][0]) * (maxes_table[index][1] - maxes_table[index - 1][1]) /
			      (maxes_table[index][0] - maxes_table[index - 1][0]) +
		      maxes_table[index - 1][1];
	return (int)(result * 256);
}

// Ignores the device and offers the default bridge, but only once some bridge is on the list; a
// bridge that is allocated and not yet added is not handed out.
agp_bridge_state *agp_generic_find_bridge(pci_dev *)
{
	return list_empty(&agp_bridges) ? nullptr : agp_bridge;
}
EXPORT_SYMBOL(agp_generic_find_bridge);

// Gives the bridge to one user at a time: null means there is no bridge or it is already in use.
// agp_in_use is the same count that /dev/agpgart takes when a controller acquires the bridge, so
// kernel users and the device exclude each other. Pair each success with agp_backend_release.
agp_bridge_state *agp_backend_acquire(pci_dev *pdev)
{
	agp_bridge_state *bridge = agp_find_bridge(pdev);
	if (!bridge)
		return nullptr;
	if (atomic_read(&bridge->agp_in_use))
		return nullptr;
	atomic_inc(&bridge->agp_in_use);
	return bridge;
}
EXPORT_SYMBOL(agp_backend_acquire);

void agp_backend_release(agp_bridge_state *bridge)
{
	if (bridge)
		atomic_dec(&bridge->agp_in_use);
}
EXPORT_SYMBOL(agp_backend_release);

// The block comes back zeroed, so driver, dev and the other fields agp_add_bridge reads have to be
// filled in by the caller first.
agp_bridge_state *agp_alloc_bridge(void)
{
	auto *bridge = (agp_bridge_state *)kzalloc(sizeof(agp_bridge_state), GFP_KERNEL);
	if (!bridge)
		return nullptr;
	atomic_set(&bridge->agp_in_use, 0);
	atomic_set(&bridge->current_memory_agp, 0);
	INIT_LIST_HEAD(&bridge->list);
	if (list_empty(&agp_bridges))
		agp_bridge = bridge;
	return bridge;
}
EXPORT_SYMBOL(agp_alloc_bridge);

// Only the list is consulted after the free, not the bridge itself. While other bridges are
// listed, agp_bridge keeps its value.
void agp_put_bridge(agp_bridge_state *bridge)
{
	kfree(bridge);
	if (list_empty(&agp_bridges))
		agp_bridge = nullptr;
}
EXPORT_SYMBOL(agp_put_bridge);

// Entries left once the reserved bytes are taken off, never below zero. With 65536 entries and 1
// MB reserved, 256 entries go and 65280 remain. agp_bridge and its current_size must be set.
int agp_num_entries(void)
{
	int num_entries = agp_bridge->current_size->num_entries;
	num_entries -= agp_memory_reserved >> 12;
	return num_entries < 0 ? 0 : num_entries;
}

void agp_flush_chipset(agp_bridge_state *bridge)
{
	if (bridge->driver->chipset_flush)
		bridge->driver->chipset_flush(bridge);
}
EXPORT_SYMBOL(agp_flush_chipset);

/* Keys. */

int agp_get_key(void)
{
	// The key list exists only between agp_backend_initialize and agp_backend_cleanup; outside
	// that span no key can be had, and so no block created.
	if (!agp_bridge || !agp_bridge->key_list)
		return -1;
	for (;;) {
		int bit = (int)find_first_zero_bit(agp_bridge->key_list, MAXKEY);
		if (bit >= MAXKEY)
			return -1;
		// Finding a zero bit does not claim it. If another caller sets the bit in between,
		// test_and_set_bit reports it as taken and the search starts again, so no two live blocks
		// share a key.
		if (!test_and_set_bit(bit, agp_bridge->key_list))
			return bit;
	}
}

void agp_free_key(int key)
{
	// Out-of-range keys, including the -1 of a failed agp_get_key, are ignored rather than
	// clearing a bit outside the list.
	if (key < 0 || key >= MAXKEY || !agp_bridge || !agp_bridge->key_list)
		return;
	clear_bit(key, agp_bridge->key_list);
}
}

/* Blocks. */

static void agp_alloc_page_array(size_t size, agp_mem_block *mem)
{
	mem->pages = nullptr;
	mem->vmalloc_flag = false;
	// Arrays of up to two pages are tried with kmalloc, told not to retry hard because vmalloc
	// stands behind it. Larger arrays go straight to vmalloc.
	if (size <= 2 * 4096)
		mem->pages = (page **)kmalloc(size, GFP_KERNEL | __GFP_NORETRY);
	if (!mem->pages) {
		mem->pages = (page **)vmalloc(size);
		// Records which allocator was used, since agp_free_page_array must release the array with
		// the matching call. It is set even when vmalloc fails, where the caller sees null pages.
		mem->vmalloc_flag = true;
	}
}

static void agp_free_page_array(agp_mem_block *mem)
{
	if (mem->vmalloc_flag)
		vfree(mem->pages);
	else
		kfree(mem->pages);
}

extern "C" {

// Makes an empty block: a key and room for scratch_pages pages of page pointers, but no memory
// pages yet, so page_count is 0. Each failure gives back what was taken before it.
agp_mem_block *agp_create_memory(int scratch_pages)
{
	auto *new_mem = (agp_mem_block *)kzalloc(sizeof(agp_mem_block), GFP_KERNEL);
	if (!new_mem)
		return nullptr;
	new_mem->key = agp_get_key();
	if (new_mem->key < 0) {
		kfree(new_mem);
		return nullptr;
	}
	agp_alloc_page_array(4096 * (size_t)scratch_pages, new_mem);
	if (!new_mem->pages) {
		agp_free_key(new_mem->key);
		kfree(new_mem);
		return nullptr;
	}
	new_mem->num_scratch_pages = scratch_pages;
	new_mem->type = AGP_MEM_NORMAL;
	return new_mem;
}

// Accepts null, and unbinds a bound block first so that the translation table does not keep
// entries for freed pages. Blocks of a nonzero type are passed whole to their by-type routine, and
// nothing after that call touches them.
void agp_free_memory(agp_mem_block *curr)
{
	if (!curr)
		return;
	if (curr->is_bound)
		(void)agp_unbind_memory(curr);
	if (curr->type >= AGP_MEM_USER_TYPES) {
		agp_generic_free_by_type(curr);
		return;
	}
	if (curr->type != 0) {
		curr->bridge->driver->free_by_type(curr);
		return;
	}
	if (curr->page_count != 0) {
		const agp_chipset_ops *drv = curr->bridge->driver;
		if (drv->destroy_pages) {
			drv->destroy_pages(curr);
		} else {
			// Every page is unmapped before the first one is freed, in two passes. page_count
			// covers only the pages actually stored, so a block whose allocation stopped halfway
			// is freed correctly here too.
			for (size_t i = 0; i < curr->page_count; i++)
				drv->destroy_page(curr->pages[i], AGP_PAGE_UNMAP);
			for (size_t i = 0; i < curr->page_count; i++)
				drv->destroy_page(curr->pages[i], AGP_PAGE_FREE);
		}
	}
	agp_free_key(curr->key);
	agp_free_page_array(curr);
	kfree(curr);
}
EXPORT_SYMBOL(agp_free_memory);

#define ENTRIES_PER_PAGE (4096 / sizeof(page *))

// Returns a block with its pages but not bound; agp_bind_memory does that. Null stands for every
// failure: no bridge, the page limit, or no memory.
agp_mem_block *agp_allocate_memory(agp_bridge_state *bridge, size_t page_count, u32 type)
{
	if (!bridge)
		return nullptr;
	size_t in_use = (size_t)atomic_read(&bridge->current_memory_agp);
	// The first test catches a sum that wraps: with 100 pages in use and the largest size_t asked
	// for, the sum is 99, below 100, and is refused. The second holds the total to max_memory_agp.
	if (in_use + page_count < in_use || in_use + page_count > (size_t)bridge->max_memory_agp)
		return nullptr;
	if (type >= AGP_MEM_USER_TYPES) {
		agp_mem_block *new_mem = agp_generic_alloc_user(page_count, type);
		if (new_mem)
			new_mem->bridge = bridge;
		return new_mem;
	}
	if (type != 0) {
		agp_mem_block *new_mem = bridge->driver->alloc_by_type(page_count, type);
		if (new_mem)
			new_mem->bridge = bridge;
		return new_mem;
	}
	// Rounds up to whole pages of pointers. With 8-byte pointers a page holds 512, so 600 pages
	// need (600 + 511) / 512 = 2.
	int scratch_pages = (int)((page_count + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE);
	agp_mem_block *new_mem = agp_create_memory(scratch_pages);
	if (!new_mem)
		return nullptr;
	// Must be set before any failure below, because agp_free_memory reaches the driver through it.
	new_mem->bridge = bridge;
	if (bridge->driver->alloc_pages) {
		if (bridge->driver->alloc_pages(bridge, new_mem, page_count)) {
			agp_free_memory(new_mem);
			return nullptr;
		}
		return new_mem;
	}
	for (size_t i = 0; i < page_count; i++) {
		page *page = (bridge->driver->alloc_page)(bridge);
		if (!page) {
			agp_free_memory(new_mem);
			return nullptr;
		}
		new_mem->pages[i] = page;
		// Counted one by one so that agp_free_memory, called when a later page fails, releases
		// exactly the pages obtained so far.
		new_mem->page_count++;
	}
	return new_mem;
}
EXPORT_SYMBOL(agp_allocate_memory);

// Puts the block into the translation table from entry pg_start. The block is marked bound and
// listed only after the driver accepts it, so a refused insertion leaves it unbound and it may be
// tried elsewhere.
int agp_bind_memory(agp_mem_block *curr, long pg_start)
{
	if (!curr)
		return -EINVAL;
	agp_bridge_state *bridge = curr->bridge;
	if (curr->is_bound) {
		printk(KERN_INFO "agpgart: memory %p is already bound!\n", (void *)curr);
		return -EINVAL;
	}
	// While the flag stays set, later binds of the block skip the cache flush.
	if (!curr->is_flushed) {
		bridge->driver->cache_flush();
		curr->is_flushed = true;
	}
	if (bridge->driver->map_block_bus) {
		int ret = bridge->driver->map_block_bus(curr);
		if (ret)
			return ret;
	}
	int ret = bridge->driver->insert_memory(curr, pg_start, curr->type);
	if (ret)
		return ret;
	curr->is_bound = true;
	// Remembered because agp_unbind_memory and agp_rebind_memory must address the same entries
	// again.
	curr->pg_start = pg_start;
	spin_lock(&bridge->mapped_lock);
	list_add(&curr->mapped_list, &bridge->mapped_list);
	spin_unlock(&bridge->mapped_lock);
	return 0;
}
EXPORT_SYMBOL(agp_bind_memory);

int agp_unbind_memory(agp_mem_block *curr)
{
	if (!curr)
		return -EINVAL;
	agp_bridge_state *bridge = curr->bridge;
	if (!curr->is_bound) {
		printk(KERN_INFO "agpgart: memory %p was not bound!\n", (void *)curr);
		return -EINVAL;
	}
	// If the driver refuses, the block stays bound and listed. The bus mapping is undone only
	// after the entries that use it are gone.
	int ret = bridge->driver->remove_memory(curr, curr->pg_start, curr->type);
	if (ret)
		return ret;
	if (bridge->driver->unmap_block_bus)
		bridge->driver->unmap_block_bus(curr);
	curr->is_bound = false;
	curr->pg_start = 0;
	spin_lock(&bridge->mapped_lock);
	list_del(&curr->mapped_list);
	spin_unlock(&bridge->mapped_lock);
	return 0;
}
EXPORT_SYMBOL(agp_unbind_memory);

// Writes the entries of all bound blocks of the default bridge again, at their recorded positions.
// It stops at the first error and returns it, leaving the blocks after that one unwritten. The
// lock is held throughout, so insert_memory must not sleep here.
int agp_rebind_memory(void)
{
	agp_bridge_state *bridge = agp_bridge;
	if (!bridge)
		return 0;
	int ret = 0;
	spin_lock(&bridge->mapped_lock);
	agp_mem_block *curr;
	list_for_each_entry(curr, &bridge->mapped_list, mapped_list) {
		ret = bridge->driver->insert_memory(curr, curr->pg_start, curr->type);
		if (ret)
			break;
	}
	spin_unlock(&bridge->mapped_lock);
	return ret;
}
EXPORT_SYMBOL(agp_rebind_memory);

int agp_copy_info(agp_bridge_state *bridge, agp_bridge_summary *info)
{
	memset(info, 0, sizeof(*info));
	// The summary is cleared first, so even a caller that ignores -EIO reads zeros and
	// AGP_CHIPSET_NONE, not stack contents.
	if (!bridge) {
		info->chipset = AGP_CHIPSET_NONE;
		return -EIO;
	}
	info->version = *bridge->version;
	info->device = bridge->dev;
	info->chipset = AGP_CHIPSET_PRESENT;
	info->mode = bridge->mode & ((bridge->mode & AGPSTAT_MODE_3_0) ? 0xff00ff3bu : 0xff000337u);
	info->aper_base = bridge->gart_bus_addr;
	// Both terms are megabytes; a reservation larger than the aperture yields 0 instead of a huge
	// unsigned size.
	long mb = bridge->current_size->size - (agp_memory_reserved >> 20);
	info->aper_size = mb < 0 ? 0 : (size_t)mb;
	info->max_memory = bridge->max_memory_agp;
	info->current_memory = atomic_read(&bridge->current_memory_agp);
	info->cant_use_aperture = bridge->driver->aperture_unmappable;
	info->vm_ops = bridge->vm_ops;
	info->page_mask = ~0UL;
	return 0;
}
EXPORT_SYMBOL(agp_copy_info);

void agp_enable(agp_bridge_state *bridge, u32 mode)
{
	if (!bridge)
		return;
	bridge->driver->enable(bridge, mode);
}
EXPORT_SYMBOL(agp_enable);
}

/* Registration. */

static void agp_release_scratch(agp_bridge_state *bridge)
{
	const agp_chipset_ops *drv = bridge->driver;
	// Clearing the pointer at the end makes a second call do nothing.
	if (!bridge->scratch_page_page || !drv->destroy_page)
		return;
	if (drv->unmap_page_bus)
		drv->unmap_page_bus(bridge->scratch_page_page, bridge->scratch_page_dma);
	drv->destroy_page(bridge->scratch_page_page, AGP_PAGE_UNMAP);
	drv->destroy_page(bridge->scratch_page_page, AGP_PAGE_FREE);
	bridge->scratch_page_page = nullptr;
}

// Prepares everything a bridge needs before it can be listed: page limit, scratch page, aperture
// size, translation table, key list and chipset set-up. It returns 0, or a negative error with the
// scratch page, table and key list released again.
static int agp_backend_initialize(agp_bridge_state *bridge)
{
	const agp_chipset_ops *drv = bridge->driver;
	int rc;
	bridge->max_memory_agp = agp_max_pages(agp_platform_ram_pages());
	bridge->version = &agp_current_version;
	if (drv->wants_scratch_page) {
		page *page = (drv->alloc_page)(bridge);
		if (!page) {
			agp_err(bridge, "can't get memory for scratch page\n");
			return -ENOMEM;
		}
		bridge->scratch_page_page = page;
		if (drv->map_page_bus) {
			if (drv->map_page_bus(page, &bridge->scratch_page_dma)) {
				agp_err(bridge, "unable to dma-map scratch page\n");
				rc = -ENOMEM;
				// The page has no bus address yet, so the unmapping step has to be skipped.
				goto err_out_nounmap;
			}
		} else {
			// Without a mapping hook the device is given the physical address directly.
			bridge->scratch_page_dma = agp_platform_page_phys(page);
		}
		bridge->scratch_page = drv->mask_memory(bridge, bridge->scratch_page_dma, 0);
	}
	if (drv->fetch_size() == 0) {
		agp_err(bridge, "can't determine aperture size\n");
		rc = -EINVAL;
		goto err_out;
	}
	if (drv->create_gatt_table(bridge)) {
		agp_err(bridge, "can't get memory for graphics translation table\n");
		rc = -ENOMEM;
		goto err_out;
	}
	bridge->key_list = (unsigned long *)vzalloc(MAXKEY / 8);
	if (!bridge->key_list) {
		agp_err(bridge, "can't allocate memory for key lists\n");
		rc = -ENOMEM;
		goto err_out;
	}
	if (drv->configure()) {
		agp_err(bridge, "error configuring host chipset\n");
		rc = -EINVAL;
		goto err_out;
	}
	INIT_LIST_HEAD(&bridge->mapped_list);
	spin_lock_init(&bridge->mapped_lock);
	return 0;

// Falls through into the next label: the scratch page is unmapped from the bus, then destroyed.
// The remaining checks let each failure point share this path, and vfree accepts a null key list.
err_out:
	if (drv->unmap_page_bus && bridge->scratch_page_page)
		drv->unmap_page_bus(bridge->scratch_page_page, bridge->scratch_page_dma);
err_out_nounmap:
	if (bridge->scratch_page_page) {
		drv->destroy_page(bridge->scratch_page_page, AGP_PAGE_UNMAP);
		drv->destroy_page(bridge->scratch_page_page, AGP_PAGE_FREE);
		bridge->scratch_page_page = nullptr;
	}
	if (bridge->gatt_table_real)
		drv->free_gatt_table(bridge);
	vfree(bridge->key_list);
	bridge->key_list = nullptr;
	return rc;
}

// Undoes agp_backend_initialize. With key_list null afterwards, agp_get_key returns -1.
static void agp_backend_cleanup(agp_bridge_state *bridge)
{
	if (bridge->driver->cleanup)
		bridge->driver->cleanup();
	if (bridge->driver->free_gatt_table)
		bridge->driver->free_gatt_table(bridge);
	vfree(bridge->key_list);
	bridge->key_list = nullptr;
	agp_release_scratch(bridge);
}

extern "C" {

int agp_frontend_initialize(void);
void agp_frontend_cleanup(void);

// Takes a bridge whose driver and dev are set, pins the driver's module, initialises the bridge
// and lists it. The first bridge listed also brings up /dev/agpgart, and agp_remove_bridge takes
// the device down with the last one.
int agp_add_bridge(agp_bridge_state *bridge)
{
	int error;
	if (agp_off)
		return -ENODEV;
	if (!bridge->dev) {
		printk(KERN_DEBUG "agpgart: Erk, registering with no pci_dev!\n");
		return -EINVAL;
	}
	if (!try_module_get(bridge->driver->owner)) {
		agp_info(bridge, "can't lock chipset driver\n");
		return -EINVAL;
	}
	error = agp_backend_initialize(bridge);
	if (error) {
		agp_info(bridge, "agp_backend_initialize() failed\n");
		goto err_out;
	}
	if (list_empty(&agp_bridges)) {
		error = agp_frontend_initialize();
		if (error) {
			agp_info(bridge, "agp_frontend_initialize() failed\n");
			agp_backend_cleanup(bridge);
			goto err_out;
		}
		// Reading the size again must not lose the firmware's, which
		// clean-up restores.
		const agp_aperture_size *found = bridge->previous_size;
		agp_info(bridge, "AGP aperture is %dM @ 0x%lx\n", bridge->driver->fetch_size(), bridge->gart_bus_addr);
		bridge->previous_size = found;
	}
	list_add(&bridge->list, &agp_bridges);
	return 0;
err_out:
	// The module reference is dropped first because agp_put_bridge frees the bridge that holds the
	// driver pointer. The caller must not use the bridge after this path.
	module_put(bridge->driver->owner);
	agp_put_bridge(bridge);
	return error;
}
EXPORT_SYMBOL_GPL(agp_add_bridge);

// Leaves the structure itself allocated; agp_put_bridge frees it and resets agp_bridge.
void agp_remove_bridge(agp_bridge_state *bridge)
{
	agp_backend_cleanup(bridge);
	list_del(&bridge->list);
	if (list_empty(&agp_bridges))
		agp_frontend_cleanup();
	module_put(bridge->driver->owner);
}
EXPORT_SYMBOL_GPL(agp_remove_bridge);
}

// Handles agp=off, which makes agp_add_bridge refuse every bridge, and agp=try_unsupported, which
// only sets a flag.
static int __init agp_setup(char *s)
{
	if (!strcmp(s, "off"))
		agp_off = true;
	if (!strcmp(s, "try_unsupported"))
		agp_try_unsupported_boot = true;
	return 1;
}
__setup("agp=", agp_setup);

// Only announces the interface; the real work starts when a chipset driver calls agp_add_bridge.
static int __init agp_init(void)
{
	if (!agp_off)
		printk(KERN_INFO "Vorix agpgart interface v%d.%d\n", agp_current_version.major, agp_current_version.minor);
	return 0;
}
module_init(agp_init);
