#pragma once
// A simulated Intel chipset for the AGP driver: configuration space per
// device, device memory that mappings reach, pages with bus addresses,
// and counts of what the driver flushed, mapped and referenced.
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "drivers/char/agp/intel-gtt.h"
#include "vorix/pci.h"

namespace agp_env {
struct Device {
	pci_dev pdev = {};
	u8 cfg[256] = {};
	int agp_cap = 0;
	std::string name;
};

// Device memory: a range of bus addresses backed by host memory.
struct Region {
	u64 base;
	std::vector<u8> bytes;
};

struct CfgWrite {
	pci_dev *dev;
	int where, width;
	u32 value;
};

extern std::vector<Device *> devices;
extern std::vector<Region> regions;
extern std::vector<CfgWrite> cfg_writes;
extern std::map<page *, u64> page_phys;
extern int cache_flushes, wbinvds, clflushes, live_mappings, device_refs;
extern bool has_clflush, wbinvd_fails, enable_fails, assign_fails, dma_mask_fails, insert_fails, bus_alloc_fails;
extern int max_table_order;	/* larger tables cannot be had */
extern u64 table_phys, bus_alloc_addr;
extern u64 dma_mask_set;
extern int inserted_resources;
extern pci_driver *registered;
extern const char *registered_mod_name;

void reset();
Device *add_device(u16 vendor, u16 device, unsigned devfn, const char *name);
u8 *region(u64 base, size_t size);	/* the host memory of a new region */
u32 cfg32(Device *d, int where);
void set_cfg32(Device *d, int where, u32 v);
void set_cfg16(Device *d, int where, u16 v);
void set_cfg8(Device *d, int where, u8 v);
u32 mmio32(u64 bus);
void set_mmio32(u64 bus, u32 v);
}  // namespace agp_env
