#pragma once
// The AGP backend as graphics drivers see it: acquiring the bridge,
// memory blocks bound into the aperture, mode set-up and the summary.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct pci_dev;
struct page;
struct vm_operations_struct;
struct agp_bridge_state;

#define AGP_MEM_NORMAL 0
#define AGP_MEM_DCACHE 1
#define AGP_MEM_PHYSICAL 2
#define AGP_MEM_CACHED 3
#define AGP_MEM_USER_TYPES 0x10000
#define AGP_MEM_USER AGP_MEM_USER_TYPES
#define AGP_MEM_USER_CACHED (AGP_MEM_USER_TYPES + 1)

enum chipset_type { AGP_CHIPSET_NONE = 0, AGP_CHIPSET_PRESENT = 1 };

struct agp_version {
	u16 major;
	u16 minor;
};

struct agp_bridge_summary {
	agp_version version;
	pci_dev *device;
	enum chipset_type chipset;
	unsigned long mode;
	unsigned long aper_base;
	size_t aper_size;
	int max_memory;
	int current_memory;
	bool cant_use_aperture;
	unsigned long page_mask;
	const vm_operations_struct *vm_ops;
};

struct agp_mem_block {
	agp_mem_block *next;
	agp_mem_block *prev;
	agp_bridge_state *bridge;
	page **pages;
	size_t page_count;
	int key;
	int num_scratch_pages;	/* the page array's capacity in 512-entry blocks */
	long pg_start;
	u32 type;
	u32 physical;
	bool is_bound;
	bool is_flushed;
	bool vmalloc_flag;
	list_head mapped_list;
};

__BEGIN_C
extern agp_bridge_state *agp_bridge;
agp_bridge_state *agp_backend_acquire(pci_dev *pdev);
void agp_backend_release(agp_bridge_state *bridge);
agp_mem_block *agp_allocate_memory(agp_bridge_state *bridge, size_t page_count, u32 type);
void agp_free_memory(agp_mem_block *curr);
[[nodiscard]] int agp_bind_memory(agp_mem_block *curr, long pg_start);
[[nodiscard]] int agp_unbind_memory(agp_mem_block *curr);
[[nodiscard]] int agp_rebind_memory(void);
[[nodiscard]] int agp_copy_info(agp_bridge_state *bridge, agp_bridge_summary *info);
void agp_enable(agp_bridge_state *bridge, u32 mode);
// The K8 AGP driver, started by the GART IOMMU's set-up rather than by an
// initcall of its own; the table it points the northbridges at.
int agp_amd64_init(void);
extern u32 *agp_gatt_table;
__END_C
