// The simulated chipset of agp_intel_env.h and the kernel services the
// Intel AGP driver and the AGP core reach.
#include "agp_intel_env.h"
#include <cstdlib>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/ioport.h"

namespace agp_env {
std::vector<Device *> devices;
std::vector<Region> regions;
std::vector<CfgWrite> cfg_writes;
std::map<page *, u64> page_phys;
int cache_flushes, wbinvds, clflushes, live_mappings, device_refs;
bool has_clflush, wbinvd_fails, enable_fails, assign_fails, dma_mask_fails, insert_fails, bus_alloc_fails;
int max_table_order;
u64 table_phys, bus_alloc_addr;
u64 dma_mask_set;
int inserted_resources;
pci_driver *registered;
const char *registered_mod_name;
// Next bus address to give a page. It only moves up between resets, so a freed page's address is
// not handed out again until reset() rewinds it.
static u64 next_page_phys;

// Call this before the first use as well as between tests: the globals start as zero, which would
// mean no clflush and no table above order 0. It deletes the devices and regions, so pointers from
// add_device() and region() die here. page_phys and registered keep their contents.
void reset()
{
	for (Device *d : devices)
		delete d;
	devices.clear();
	regions.clear();
	cfg_writes.clear();
	cache_flushes = wbinvds = clflushes = live_mappings = device_refs = 0;
	has_clflush = true;
	wbinvd_fails = enable_fails = assign_fails = dma_mask_fails = insert_fails = bus_alloc_fails = false;
	max_table_order = 10;
	table_phys = 0x05000000;
	bus_alloc_addr = 0xfed00000;
	dma_mask_set = 0;
	inserted_resources = 0;
	next_page_phys = 0x1000000;
	host_log_take();
}

// The environment owns the device until reset(). Devices are found in the order they were added.
// The ids go into pdev only; the configuration bytes stay zero until set.
Device *add_device(u16 vendor, u16 device, unsigned devfn, const char *name)
{
	auto *d = new Device;
	d->name = name;
	d->pdev.vendor = vendor;
	d->pdev.device = device;
	d->pdev.devfn = devfn;
	// This borrows the string's buffer, so d->name must not change afterwards.
	d->pdev.dev.kobj.name = d->name.c_str();
	devices.push_back(d);
	return d;
}

// The returned pointer survives later region() calls: when the list grows, each byte vector is
// moved and keeps its heap buffer.
u8 *region(u64 base, size_t size)
{
	regions.push_back({base, std::vector<u8>(size, 0)});
	return regions.back().bytes.data();
}

static Device *dev_of(const pci_dev *p)
{
	for (Device *d : devices)
		if (&d->pdev == p)
			return d;
	return nullptr;
}

u32 cfg32(Device *d, int where) { u32 v; memcpy(&v, d->cfg + where, 4); return v; }
void set_cfg32(Device *d, int where, u32 v) { memcpy(d->cfg + where, &v, 4); }
// These setters bypass cfg_writes, which therefore records only writes made through the
// pci_write_config calls.
void set_cfg16(Device *d, int where, u16 v) { memcpy(d->cfg + where, &v, 2); }
void set_cfg8(Device *d, int where, u8 v) { d->cfg[where] = v; }

// The whole range must lie inside one region. With base 0x1000 and 0x100 bytes, 4 bytes at 0x10fc
// fit, ending exactly at 0x1100, but at 0x10fd they give null.
static u8 *bus_to_host(u64 bus, size_t size)
{
	for (Region &r : regions)
		if (bus >= r.base && bus + size <= r.base + r.bytes.size())
			return r.bytes.data() + (bus - r.base);
	return nullptr;
}

// The address must lie in a region already added, since the lookup result is used unchecked.
u32 mmio32(u64 bus) { u32 v; memcpy(&v, bus_to_host(bus, 4), 4); return v; }
void set_mmio32(u64 bus, u32 v) { memcpy(bus_to_host(bus, 4), &v, 4); }
}  // namespace agp_env

using namespace agp_env;

static int cfg_read(pci_dev *p, int where, int width, u32 *v)
{
	Device *d = dev_of(p);
	*v = 0;
	if (d)
		memcpy(v, d->cfg + where, (size_t)width);
	return 0;
}

// The write is logged even when the device is unknown and no bytes are stored.
static int cfg_write(pci_dev *p, int where, int width, u32 v)
{
	Device *d = dev_of(p);
	if (d)
		memcpy(d->cfg + where, &v, (size_t)width);
	cfg_writes.push_back({p, where, width, v});
	return 0;
}

extern "C" {
int pci_read_config_byte(pci_dev *d, int where, u8 *v) { u32 x; cfg_read(d, where, 1, &x); *v = (u8)x; return 0; }
int pci_read_config_word(pci_dev *d, int where, u16 *v) { u32 x; cfg_read(d, where, 2, &x); *v = (u16)x; return 0; }
int pci_read_config_dword(pci_dev *d, int where, u32 *v) { return cfg_read(d, where, 4, v); }
int pci_write_config_byte(pci_dev *d, int where, u8 v) { return cfg_write(d, where, 1, v); }
int pci_write_config_word(pci_dev *d, int where, u16 v) { return cfg_write(d, where, 2, v); }
int pci_write_config_dword(pci_dev *d, int where, u32 v) { return cfg_write(d, where, 4, v); }
int pci_find_capability(pci_dev *p, int cap)
{
	Device *d = dev_of(p);
	return d && cap == 2 ? d->agp_cap : 0;
}
// Drops the reference on from and takes one on the match, so a loop run until null leaves
// device_refs unchanged. With two matches the count goes 1, 1, 0.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	size_t i = 0;
	if (from) {
		// The increment leaves i one past from, where the search resumes. If from is not in the
		// list, i reaches the end and the result is null.
		while (i < devices.size() && &devices[i++]->pdev != from)
			;
		device_refs--;
	}
	for (; i < devices.size(); i++) {
		pci_dev *p = &devices[i]->pdev;
		if ((vendor == PCI_ANY_ID || p->vendor == vendor) && (device == PCI_ANY_ID || p->device == device)) {
			device_refs++;
			return p;
		}
	}
	return nullptr;
}
void pci_dev_put(pci_dev *p)
{
	if (p)
		device_refs--;
}
int pci_assign_resource(pci_dev *p, int bar)
{
	if (assign_fails)
		return -EBUSY;
	// Reduce end to size minus one before start is overwritten, then rebase it:
	// 0xe0000000-0xe0ffffff becomes 0xd0000000-0xd0ffffff.
	p->resource[bar].end -= p->resource[bar].start;
	p->resource[bar].start = 0xd0000000;
	p->resource[bar].end += 0xd0000000;
	return 0;
}
int pci_enable_device(pci_dev *) { return enable_fails ? -EIO : 0; }
int pci_set_dma_mask(pci_dev *, u64 mask)
{
	if (dma_mask_fails)
		return -EIO;
	dma_mask_set = mask;
	return 0;
}
int __pci_register_driver(pci_driver *drv, module *, const char *mod_name)
{
	registered = drv;
	registered_mod_name = mod_name;
	return 0;
}
void pci_unregister_driver(pci_driver *drv)
{
	if (registered == drv)
		registered = nullptr;
}
const char *dev_driver_string(const device *) { return "agpgart-intel"; }
void dev_set_drvdata(device *dev, void *data) { dev->platform_data = data; }
void *dev_get_drvdata(const device *dev) { return dev->platform_data; }
int try_module_get(module *) { return 1; }
void module_put(module *) {}
void *vzalloc(unsigned long size) { return calloc(size ? size : 1, 1); }
int agp_frontend_initialize(void) { return 0; }
void agp_frontend_cleanup(void) {}

// Returns the region's own bytes, so writes through the mapping show up in mmio32() at once. An
// address outside the regions gives null and is not counted.
void *ioremap_nocache(unsigned long bus, unsigned long size)
{
	u8 *p = bus_to_host(bus, size);
	if (p)
		live_mappings++;
	return p;
}
void iounmap(void *p)
{
	if (p)
		live_mappings--;
}

resource iomem_resource = {.start = 0, .end = ~0ULL};
unsigned long pci_mem_start = 0xc0000000;
// Shares its counter with pci_bus_alloc_resource(); release_resource() undoes either, so balanced
// use returns to zero.
int insert_resource(resource *, resource *)
{
	if (insert_fails)
		return -EBUSY;
	inserted_resources++;
	return 0;
}
int release_resource(resource *)
{
	inserted_resources--;
	return 0;
}
void pcibios_align_resource(void *, resource *, resource_size_t, resource_size_t) {}
int pci_bus_alloc_resource(pci_bus *, resource *res, resource_size_t size, resource_size_t align, resource_size_t min,
			   unsigned int, void (*)(void *, resource *, resource_size_t, resource_size_t), void *)
{
	// Any other alignment or lower bound is refused, which makes a wrong argument from the caller
	// show up as -EBUSY.
	if (bus_alloc_fails || align != 4096 || min != pci_mem_start)
		return -EBUSY;
	res->start = bus_alloc_addr;
	// The end is inclusive: 4096 bytes at 0xfed00000 end at 0xfed00fff.
	res->end = bus_alloc_addr + size - 1;
	inserted_resources++;
	return 0;
}

// Pages are page-sized host buffers; their bus addresses are made up.
page *agp_platform_alloc_page(void)
{
	// The page pointer is the page's memory itself, which is why agp_platform_page_address() can
	// return it unchanged.
	auto *p = (page *)aligned_alloc(4096, 4096);
	memset((void *)p, 0, 4096);
	page_phys[p] = next_page_phys;
	next_page_phys += 4096;
	return p;
}
void agp_platform_free_page(page *p)
{
	page_phys.erase(p);
	free((void *)p);
}
void agp_platform_get_page(page *) {}
void agp_platform_put_page(page *) {}
u64 agp_platform_page_phys(page *p) { return page_phys[p]; }
int agp_platform_set_pages_uc(page **, int) { return 0; }
int agp_platform_set_pages_wb(page **, int) { return 0; }
// Every table reports the same table_phys, whatever its host address. Order 2 gives 16384 zeroed
// bytes; on failure phys is left unset.
void *agp_platform_alloc_table(int order, u64 *phys)
{
	if (order > max_table_order)
		return nullptr;
	*phys = table_phys;
	return calloc((size_t)4096 << order, 1);
}
void agp_platform_free_table(void *t, int) { free(t); }
void agp_platform_flush_all_caches(void) { cache_flushes++; }
unsigned long agp_platform_ram_pages(void) { return 1024 * 256; }
const char *agp_platform_comm(void) { return "Xorg"; }
void *agp_platform_page_address(page *p) { return (void *)p; }
// One buffer is cut into count pages with consecutive bus addresses. Only the first page's pointer
// can be freed, so agp_platform_free_coherent() must get that one and the same count.
void *agp_platform_alloc_coherent(pci_dev *, int count, page **pages)
{
	auto *buf = (u8 *)aligned_alloc(4096, (size_t)count * 4096);
	for (int i = 0; i < count; i++) {
		pages[i] = (page *)(buf + 4096 * i);
		page_phys[pages[i]] = next_page_phys;
		next_page_phys += 4096;
	}
	return buf;
}
void agp_platform_free_coherent(pci_dev *, int count, page *first)
{
	for (int i = 0; i < count; i++)
		page_phys.erase((page *)((u8 *)first + 4096 * i));
	free((void *)first);
}
bool agp_platform_has_clflush(void) { return has_clflush; }
// Flushes of other sizes pass uncounted.
void agp_platform_clflush(void *, unsigned int size)
{
	if (size == 1024)
		clflushes++;
}
int agp_platform_wbinvd_all(void)
{
	// Counted before the outcome is decided, so failed attempts are included.
	wbinvds++;
	return wbinvd_fails ? -ETIMEDOUT : 0;
}
}
