#pragma once
// The AGP core's records and the operations chipset drivers fill.
#include "vorix/agp_backend.h"
#include "vorix/atomic.h"
#include "vorix/spinlock.h"

struct module;
struct page;

#define AGP_ERRATA_NO_FW (1 << 0)
#define AGP_ERRATA_NO_SBA (1 << 1)
#define AGP_ERRATA_FORCE_1X (1 << 2)

#define AGP_PAGE_UNMAP 1
#define AGP_PAGE_FREE 2

#define MAXKEY (4096 * 32)
#define AGP_GENERIC_SIZES_ENTRIES 11

// AGP capability registers, relative to the capability.
#define AGPSTAT 0x4
#define AGPCMD 0x8
#define AGPCTRL 0x10
#define AGPAPSIZE 0x14
#define AGPGARTLO 0x18
#define AGPCTRL_APERENB (1 << 8)
#define AGPCTRL_GTLBEN (1 << 7)
#define AGPCTRL_CAL_DISABLE (1 << 9)

#define AGPSTAT_RQ_DEPTH 0xff000000
#define AGPSTAT_RQ_DEPTH_SHIFT 24
#define AGPSTAT_CAL_MASK (1 << 12 | 1 << 11 | 1 << 10)
#define AGPSTAT_ARQSZ (1 << 15 | 1 << 14 | 1 << 13)
#define AGPSTAT_ARQSZ_SHIFT 13
#define AGPSTAT_SBA (1 << 9)
#define AGPSTAT_AGP_ENABLE (1 << 8)
#define AGPSTAT_FW (1 << 4)
#define AGPSTAT_MODE_3_0 (1 << 3)
#define AGPSTAT2_1X (1 << 0)
#define AGPSTAT2_2X (1 << 1)
#define AGPSTAT2_4X (1 << 2)
#define AGPSTAT3_RSVD (1 << 2)
#define AGPSTAT3_8X (1 << 1)
#define AGPSTAT3_4X 1

// The PCI match of a host bridge, by maker and device.
#define AGP_HOST(v, d)                                                                   \
	{.vendor = (v), .device = (d), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
	 .class_ = 0x060000, .class_mask = ~0u, .driver_data = 0}

enum agp_size_kind { AGP_SIZE_U8 = 0, AGP_SIZE_U16 = 1, AGP_SIZE_U32 = 2, AGP_SIZE_LVL2 = 3, AGP_SIZE_FIXED = 4 };

struct agp_aperture_size {
	int size;
	int num_entries;
	int page_order;
	u32 size_value;	/* 8, 16 or 32 bits by kind; unused for FIXED */
};

struct agp_mask_entry {
	u64 mask;
	int type;
};

struct agp_bridge_state;

struct agp_chipset_ops {
	module *owner;
	const agp_aperture_size *size_table;
	int size_count;
	enum agp_size_kind size_kind;
	bool aperture_unmappable;
	bool wants_scratch_page;
	const agp_mask_entry *mask_table;
	int (*fetch_size)(void);
	int (*configure)(void);
	void (*enable)(agp_bridge_state *bridge, u32 mode);
	void (*cleanup)(void);
	void (*tlbflush)(agp_mem_block *mem);
	u64 (*mask_memory)(agp_bridge_state *bridge, u64 addr, int type);
	void (*cache_flush)(void);
	int (*create_gatt_table)(agp_bridge_state *bridge);
	int (*free_gatt_table)(agp_bridge_state *bridge);
	int (*insert_memory)(agp_mem_block *mem, long pg_start, int type);
	int (*remove_memory)(agp_mem_block *mem, long pg_start, int type);
	agp_mem_block *(*alloc_by_type)(size_t page_count, int type);
	void (*free_by_type)(agp_mem_block *mem);
	page *(*alloc_page)(agp_bridge_state *bridge);
	int (*alloc_pages)(agp_bridge_state *bridge, agp_mem_block *mem, size_t count);
	void (*destroy_page)(page *page, int flags);
	void (*destroy_pages)(agp_mem_block *mem);
	int (*type_to_mask_type)(agp_bridge_state *bridge, int type);
	void (*chipset_flush)(agp_bridge_state *bridge);
	int (*map_page_bus)(page *page, u64 *ret);
	void (*unmap_page_bus)(page *page, u64 bus);
	int (*map_block_bus)(agp_mem_block *mem);
	void (*unmap_block_bus)(agp_mem_block *mem);
};

// mapped_lock covers only the bound memory list. The rest is set by the
// probe and agp_backend_initialize before the bridge is listed, and again
// by the chipset's configure on resume, when no user runs; the key bitmap
// changes by atomic bit operations, the memory count is atomic, and the
// frontend's requests are serialised by its agp_mutex.
struct agp_bridge_state {
	const agp_version *version;
	const agp_chipset_ops *driver;
	const vm_operations_struct *vm_ops;
	const agp_aperture_size *previous_size;
	const agp_aperture_size *current_size;
	void *dev_private_data;
	pci_dev *dev;
	u32 *gatt_table;
	u32 *gatt_table_real;
	u64 scratch_page;
	page *scratch_page_page;
	u64 scratch_page_dma;
	unsigned long gart_bus_addr;
	unsigned long gatt_bus_addr;
	u32 mode;
	unsigned long *key_list;
	atomic_t current_memory_agp;
	atomic_t agp_in_use;
	int max_memory_agp;
	int aperture_size_idx;
	int capndx;
	int flags;
	signed char major_version;
	signed char minor_version;
	list_head list;
	u32 saved_aperture_base;	/* the aperture base register, for resume */
	list_head mapped_list __guarded_by(mapped_lock);	/* the bound memory, for resume */
	spinlock_t mapped_lock;
};

// Platform services the core needs of the machine (drivers/char/agp/
// platform.cc), kept apart so the core can be tested over simulated
// memory and configuration space.
__BEGIN_C
page *agp_platform_alloc_page(void);	/* zeroed, below 4 GiB */
void agp_platform_free_page(page *page);
void agp_platform_get_page(page *page);
void agp_platform_put_page(page *page);
u64 agp_platform_page_phys(page *page);
int agp_platform_set_pages_uc(page **pages, int count);
int agp_platform_set_pages_wb(page **pages, int count);
void *agp_platform_alloc_table(int order, u64 *phys);	/* reserved, uncached */
void agp_platform_free_table(void *table, int order);
void agp_platform_flush_all_caches(void);
unsigned long agp_platform_ram_pages(void);
const char *agp_platform_comm(void);
void *agp_platform_page_address(page *page);
// count physically contiguous pages of coherent DMA memory for dev, their
// page records in pages[]; null when there is none.
void *agp_platform_alloc_coherent(pci_dev *dev, int count, page **pages);
void agp_platform_free_coherent(pci_dev *dev, int count, page *first);
bool agp_platform_has_clflush(void);
void agp_platform_clflush(void *addr, unsigned int size);
// Write back and invalidate every processor's caches; nonzero when one
// did not answer.
int agp_platform_wbinvd_all(void);

extern list_head agp_bridges;
extern const agp_version agp_current_version;
extern const agp_aperture_size agp3_generic_sizes[AGP_GENERIC_SIZES_ENTRIES];
extern int agp_memory_reserved;
extern bool agp_off;
extern bool agp_try_unsupported_boot;
extern agp_bridge_state *(*agp_find_bridge)(pci_dev *pdev);

agp_bridge_state *agp_alloc_bridge(void);
void agp_put_bridge(agp_bridge_state *bridge);
[[nodiscard]] int agp_add_bridge(agp_bridge_state *bridge);
void agp_remove_bridge(agp_bridge_state *bridge);
agp_bridge_state *agp_generic_find_bridge(pci_dev *pdev);
int agp_num_entries(void);
void agp_flush_chipset(agp_bridge_state *bridge);
int agp_get_key(void);
void agp_free_key(int key);
agp_mem_block *agp_create_memory(int scratch_pages);
int agp_max_pages(unsigned long ram_pages);

void agp_generic_enable(agp_bridge_state *bridge, u32 requested_mode);
int agp_generic_create_gatt_table(agp_bridge_state *bridge);
int agp_generic_free_gatt_table(agp_bridge_state *bridge);
int agp_generic_insert_memory(agp_mem_block *mem, long pg_start, int type);
int agp_generic_remove_memory(agp_mem_block *mem, long pg_start, int type);
agp_mem_block *agp_generic_alloc_by_type(size_t page_count, int type);
void agp_generic_free_by_type(agp_mem_block *curr);
agp_mem_block *agp_generic_alloc_user(size_t page_count, int type);
page *agp_generic_alloc_page(agp_bridge_state *bridge);
int agp_generic_alloc_pages(agp_bridge_state *bridge, agp_mem_block *mem, size_t num_pages);
void agp_generic_destroy_page(page *page, int flags);
void agp_generic_destroy_pages(agp_mem_block *mem);
u64 agp_generic_mask_memory(agp_bridge_state *bridge, u64 addr, int type);
int agp_generic_type_to_mask_type(agp_bridge_state *bridge, int type);
void global_cache_flush(void);
int agp3_generic_fetch_size(void);
int agp3_generic_configure(void);
void agp3_generic_tlbflush(agp_mem_block *mem);
void agp3_generic_cleanup(void);
void get_agp_version(agp_bridge_state *bridge);
u32 agp_collect_device_status(agp_bridge_state *bridge, u32 requested_mode, u32 bridge_agpstat);
void agp_device_command(u32 bridge_agpstat, bool agp_v3);
int agp_3_5_enable(agp_bridge_state *bridge);
__END_C

static inline const agp_aperture_size *agp_current_size(agp_bridge_state *b) { return b->current_size; }
