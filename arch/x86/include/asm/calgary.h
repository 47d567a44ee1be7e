#pragma once
// PCI host bridges with a translation table per bus (TCE table), found
// through the firmware's table in the extended BIOS data area. Machines
// without that table find nothing and keep their DMA back end.
#include "vorix/compiler.h"
#include "vorix/spinlock_types.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct pci_dev;
struct device;
struct dma_map_ops;
struct iommu_table;

struct cal_chipset_ops {
	void (*handle_quirks)(iommu_table *tbl, pci_dev *dev);
	void (*tce_cache_blast)(iommu_table *tbl);
	void (*dump_error_regs)(iommu_table *tbl);
};

struct iommu_table {
	const cal_chipset_ops *chip_ops;
	unsigned long it_base;		/* the TCE table */
	unsigned long it_hint __guarded_by(it_lock);
	unsigned long *it_map __pt_guarded_by(it_lock);	/* set before the table is used */
	void *bbar;			/* the chip's register window */
	u64 tar_val;			/* big-endian, as last written */
	timer_list watchdog_timer;
	spinlock_t it_lock;
	unsigned int it_size;		/* entries */
	unsigned char it_busno;
};

#define TCE_TABLE_SIZE_UNSPECIFIED ~0
#define TCE_TABLE_SIZE_64K 0
#define TCE_TABLE_SIZE_8M 7
#define TCE_READ_SHIFT 0
#define TCE_WRITE_SHIFT 1
#define TCE_RPN_SHIFT 12
#define TCE_RPN_MASK 0x0000fffffffff000ULL
#define CALGARY_RESERVED_ENTRIES 32
#define MAX_PHB_BUS_NUM 256

#define PCI_DEVICE_ID_IBM_CALGARY 0x02a1
#define PCI_DEVICE_ID_IBM_CALIOC2 0x0308
#define PCI_VENDOR_ID_IBM 0x1014

// The firmware's table: its header and the descriptors behind it.
struct rio_table_hdr {
	u8 version;
	u8 num_scal_dev;
	u8 num_rio_dev;
} __packed;

struct rio_detail {
	u8 node_id;
	u32 bbar;
	u8 type;
	u8 owner_id;
	u8 port0node;
	u8 port0port;
	u8 port1node;
	u8 port1port;
	u8 first_slot;
	u8 status;
	u8 wp_index;
	u8 chassis_num;
} __packed;

#define CALGARY_TYPE 4
#define CALGARY_TYPE_ALT 5

__BEGIN_C
extern int use_calgary, calgary_detected, translate_empty_slots;
extern int specified_table_size;
extern const dma_map_ops calgary_dma_ops;

void detect_calgary(void);
[[nodiscard]] int calgary_iommu_init(void);
// Byte offset of the table header in the data area at ebda, or 0.
unsigned long calgary_find_rio_table(const u8 *ebda, unsigned long ebda_size);
// Checks the header and counts; 0 or -ENODEV / -EPROTO.
[[nodiscard]] int build_detail_arrays(const rio_table_hdr *hdr, const u8 *descs, int *nodes, int *devs);
unsigned int calgary_table_spec(unsigned long ram_pages);
void tce_build(iommu_table *tbl, unsigned long index, unsigned int npages, unsigned long uaddr, int direction);
void tce_free(iommu_table *tbl, long index, unsigned int npages);
unsigned long iommu_range_alloc(device *dev, iommu_table *tbl, unsigned int npages);
void iommu_range_reserve(iommu_table *tbl, unsigned long start_addr, unsigned int npages);
dma_addr_t iommu_alloc(device *dev, iommu_table *tbl, void *vaddr, unsigned int npages, int direction);
void iommu_free(iommu_table *tbl, dma_addr_t dma_addr, unsigned int npages);
// The table serving a device's bus, or null.
iommu_table *find_iommu_table(device *dev);
__END_C
