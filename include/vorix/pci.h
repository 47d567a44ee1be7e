#pragma once
// The PCI core (drivers/pci/): functions and buses found by the scan,
// configuration access through each bus's operation table, resources,
// capabilities, drivers bound by id tables, MSI.
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/ioport.h"
#include "vorix/list.h"
#include "vorix/mod_devicetable_pci.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

// Resource slots of a function: six BARs, the ROM, four bridge windows.
#define PCI_STD_RESOURCES 0
#define PCI_STD_RESOURCE_END 5
#define PCI_ROM_RESOURCE 6
#define PCI_BRIDGE_RESOURCES 7
#define PCI_BRIDGE_RESOURCE_END 10
#define PCI_NUM_RESOURCES 11
#define DEVICE_COUNT_RESOURCE 12
#define PCI_BUS_NUM_RESOURCES 16

// Resource flags of the PCI layer on top of the generic ones.
#define IORESOURCE_FIXED 0x00000010UL
#define IORESOURCE_PREFETCH 0x00001000UL
#define IORESOURCE_CACHEABLE 0x00002000UL
#define IORESOURCE_READONLY 0x00004000UL
#define IORESOURCE_MEM_64 0x00100000UL
#define IORESOURCE_ROM_ENABLE 0x00000001UL
#define IORESOURCE_ROM_SHADOW 0x00000002UL
#define IORESOURCE_ROM_COPY 0x00000004UL	/* start is a kernel copy */
#define IORESOURCE_ROM_BIOS_COPY 0x00000008UL	/* start is a firmware copy */
#define IORESOURCE_UNSET 0x20000000UL
#define IORESOURCE_DISABLED 0x10000000UL

// Configuration accessor results (never negative errno values).
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

typedef int pci_power_t;
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
#define PCI_POWER_ERROR (-1)

struct pci_bus;
struct pci_dev;
struct pci_driver;
struct proc_dir_entry;
struct msi_desc;
struct bin_attribute;

struct pci_ops {
	int (*read)(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_vpd;

// Events of a power change, as a driver's suspend is told them.
#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE 0x0008

// The platform's part in a function's power changes and wake-up; every
// member is required.
struct pci_platform_pm_ops {
	bool (*is_manageable)(pci_dev *dev);
	int (*set_state)(pci_dev *dev, pci_power_t state);
	pci_power_t (*choose_state)(pci_dev *dev);
	bool (*can_wakeup)(pci_dev *dev);
	int (*sleep_wake)(pci_dev *dev, bool enable);
};

// Control registers of a capability kept across a reset or power cycle.
struct pci_cap_saved_state {
	hlist_node next;
	u8 cap_nr;
	u32 data[];
};

#define PCI_EXP_SAVE_REGS 7

// What a BAR register holds; "unknown" is decided when it is read.
enum pci_bar_type { pci_bar_unknown, pci_bar_io, pci_bar_mem32, pci_bar_mem64 };

enum pcie_reset_state { pcie_deassert_reset = 1, pcie_warm_reset = 2, pcie_hot_reset = 3 };

// Error recovery: the state of a function's channel and the votes its
// driver's recovery hooks give.
typedef int pci_channel_state_t;
#define CHANNEL_NORMAL 1
#define CHANNEL_FROZEN 2
#define CHANNEL_PERM_FAILURE 3

typedef int pci_ers_result_t;
#define ERS_RESULT_NONE 1
#define ERS_RESULT_CAN_RECOVER 2
#define ERS_RESULT_NEED_RESET 3
#define ERS_RESULT_DISCONNECT 4
#define ERS_RESULT_RECOVERED 5

struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(pci_dev *dev, pci_channel_state_t state);
	pci_ers_result_t (*mmio_enabled)(pci_dev *dev);
	pci_ers_result_t (*link_reset)(pci_dev *dev);
	pci_ers_result_t (*slot_reset)(pci_dev *dev);
	void (*resume)(pci_dev *dev);
};

struct pci_slot;

struct pci_dev {
	list_head bus_list;		/* on bus->devices */
	list_head global_list;		/* on pci_devices, scan order */
	pci_bus *bus;
	pci_bus *subordinate;		/* the bus behind a bridge */
	void *sysdata;
	proc_dir_entry *procent;
	unsigned int devfn;
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
	unsigned int class_;		/* base class, sub-class, programming interface */
	u8 revision;
	u8 hdr_type;
	u8 pcie_type;
	u8 rom_base_reg;
	u8 pin;
	u8 pm_cap;
	u8 msi_cap;
	u8 msix_cap;
	u8 pcie_cap;
	u8 pme_support;
	unsigned int d1_support : 1;
	unsigned int d2_support : 1;
	unsigned int no_d1d2 : 1;
	unsigned int transparent : 1;
	unsigned int multifunction : 1;
	unsigned int is_added : 1;
	unsigned int is_busmaster : 1;
	unsigned int no_msi : 1;
	unsigned int block_ucfg_access : 1;
	unsigned int broken_parity_status : 1;
	unsigned int msi_enabled : 1;
	unsigned int msix_enabled : 1;
	unsigned int state_saved : 1;
	unsigned int is_pcie : 1;
	unsigned int is_hotplug_bridge : 1;
	unsigned int is_managed : 1;	/* enabled through pcim_enable_device */
	unsigned int ari_enabled : 1;	/* a bridge forwarding ARI: slots are 0 below it */
	unsigned int wakeup_prepared : 1;
	unsigned int dev_flags;		/* PCI_DEV_FLAGS_* */
	unsigned int broken : 1;	/* config space lied: left unconfigured */
	unsigned int reset_fn : 1;
	unsigned int irq_reroute_variant : 2;	/* interrupts rerouted to the boot line */
	pci_driver *driver;
	u64 dma_mask;
	device_dma_parameters dma_parms;
	pci_power_t current_state;
	int cfg_size;
	unsigned int irq;
	struct resource resource[DEVICE_COUNT_RESOURCE];
	int enable_cnt;			/* under the device's mutex */
	u32 saved_config_space[16];
	hlist_head saved_cap_space;	/* pci_cap_saved_state, newest first */
	list_head msi_list;
	pci_vpd *vpd;
	bin_attribute *rom_attr;
	bin_attribute *res_attr[DEVICE_COUNT_RESOURCE];
	bin_attribute *res_attr_wc[DEVICE_COUNT_RESOURCE];
	int rom_attr_enabled;
	pci_channel_state_t error_state;	/* during error recovery */
	pci_slot *slot;			/* the physical slot it sits in, under pci_bus_sem */
	struct device dev;
};

#define to_pci_dev(n) container_of(n, pci_dev, dev)
#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)

struct pci_bus {
	list_head node;			/* on the parent's children, or pci_root_buses */
	pci_bus *parent;
	list_head children;
	list_head devices;
	pci_dev *self;			/* the bridge above, null for a root bus */
	struct resource *resource[PCI_BUS_NUM_RESOURCES];
	const pci_ops *ops;
	void *sysdata;
	proc_dir_entry *procdir;
	unsigned char number;
	unsigned char primary;
	unsigned char secondary;
	unsigned char subordinate;
	char name[48];
	unsigned short bridge_ctl;
	unsigned short bus_flags;	/* PCI_BUS_FLAGS_* */
	device *bridge;			/* the host bridge or the bridge's device */
	device dev;			/* the bus's own device of the "pci_bus" class */
	unsigned int is_added : 1;
	list_head slots;		/* pci_slot, newest first, under pci_bus_sem */
};

#define to_pci_bus(n) container_of(n, pci_bus, dev)

// The x86 root-bus system data: every bus of a tree shares its root's.
struct pci_sysdata {
	int domain;
	int node;
	void *iommu;
};

struct pci_dynids {
	spinlock_t lock;
	list_head list __guarded_by(lock);
};

struct pci_driver {
	list_head node;
	const char *name;
	const pci_device_id *id_table;	/* ends with an all-zero entry */
	int (*probe)(pci_dev *dev, const pci_device_id *id);
	void (*remove)(pci_dev *dev);
	// Carried for drivers; the bus type calls none of the power slots.
	int (*suspend)(pci_dev *dev, int state);
	int (*suspend_late)(pci_dev *dev, int state);
	int (*resume_early)(pci_dev *dev);
	int (*resume)(pci_dev *dev);
	void (*shutdown)(pci_dev *dev);
	const pci_error_handlers *err_handler;
	device_driver driver;
	pci_dynids dynids;
};

#define to_pci_driver(drv) container_of(drv, pci_driver, driver)

#define PCI_DEVICE(vend, dev)                                                        \
	.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
	.class_ = 0, .class_mask = 0, .driver_data = 0

// One entry of an MSI-X request: the driver names the table entry, the
// core fills in the line.
struct msix_entry {
	u32 vector;
	u16 entry;
};

// A bus made without architecture data lies in domain 0.
static inline int pci_domain_nr(const pci_bus *bus)
{
	const pci_sysdata *sd = (const pci_sysdata *)bus->sysdata;
	return sd ? sd->domain : 0;
}
static inline int pci_proc_domain(const pci_bus *bus) { return pci_domain_nr(bus); }
static inline const char *pci_name(const pci_dev *pdev) { return pdev->dev.kobj.name ? pdev->dev.kobj.name : ""; }
// A message about a function, after its driver's name and its address.
#define pci_printk(level, pdev, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(&(pdev)->dev), pci_name(pdev), ##__VA_ARGS__)
static inline int pci_pcie_cap(const pci_dev *dev) { return dev->pcie_cap; }
static inline bool pci_is_root_bus(const pci_bus *bus) { return !bus->parent; }
static inline void *pci_get_drvdata(pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline resource_size_t pci_resource_start(const pci_dev *d, int bar) { return d->resource[bar].start; }
static inline resource_size_t pci_resource_end(const pci_dev *d, int bar) { return d->resource[bar].end; }
static inline unsigned long pci_resource_flags(const pci_dev *d, int bar) { return d->resource[bar].flags; }
static inline resource_size_t pci_resource_len(const pci_dev *d, int bar)
{
	return d->resource[bar].start == 0 && d->resource[bar].end == d->resource[bar].start
		       ? 0
		       : d->resource[bar].end - d->resource[bar].start + 1;
}

__BEGIN_C
extern bus_type pci_bus_type;
extern list_head pci_root_buses;
extern list_head pci_devices;
extern spinlock_t pci_lock;
extern unsigned int pci_pm_d3_delay;
extern u8 pci_cache_line_size;
extern int pci_bf_sort;
extern int pcibios_last_bus;
extern unsigned int pcibios_max_latency;

// Configuration access (PCIBIOS_* results).
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);
int pci_read_config_byte(pci_dev *dev, int where, u8 *val);
int pci_read_config_word(pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(pci_dev *dev, int where, u8 val);
int pci_write_config_word(pci_dev *dev, int where, u16 val);
int pci_write_config_dword(pci_dev *dev, int where, u32 val);
int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val);
void pci_block_user_cfg_access(pci_dev *dev);
void pci_unblock_user_cfg_access(pci_dev *dev);
const pci_ops *pci_bus_set_ops(pci_bus *bus, const pci_ops *ops);
// Vital product data: bytes read or written, or a negative errno.
[[nodiscard]] ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf);
[[nodiscard]] ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_vpd_pci22_init(pci_dev *dev);
unsigned int pci_vpd_len(pci_dev *dev);
[[nodiscard]] int pci_vpd_truncate(pci_dev *dev, size_t size);

// Enumeration.
pci_bus *pci_create_bus(device *parent, int bus, const pci_ops *ops, void *sysdata);
pci_bus *pci_scan_bus_parented(device *parent, int bus, const pci_ops *ops, void *sysdata);
unsigned int pci_scan_child_bus(pci_bus *bus);
int pci_scan_slot(pci_bus *bus, int devfn);
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn);
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass);
void pci_device_add(pci_dev *dev, pci_bus *bus);
void pci_bus_add_devices(pci_bus *bus);
[[nodiscard]] int pci_bus_add_device(pci_dev *dev);
pci_dev *alloc_pci_dev(void);
pci_bus *pci_find_bus(int domain, int busnr);
pci_bus *pci_find_next_bus(const pci_bus *from);
[[nodiscard]] int pci_setup_device(pci_dev *dev);
void pci_read_bridge_bases(pci_bus *child);
int __pci_read_base(pci_dev *dev, int type, resource *res, unsigned int reg);
u8 pci_swizzle_interrupt_pin(pci_dev *dev, u8 pin);
int pci_get_interrupt_pin(pci_dev *dev, pci_dev **bridge);
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp);
[[nodiscard]] int pci_set_mwi(pci_dev *dev);
[[nodiscard]] int pci_try_set_mwi(pci_dev *dev);
void pci_clear_mwi(pci_dev *dev);
int pcie_get_readrq(pci_dev *dev);
[[nodiscard]] int pcie_set_readrq(pci_dev *dev, int rq);
int pcix_get_max_mmrbc(pci_dev *dev);
int pcix_get_mmrbc(pci_dev *dev);
[[nodiscard]] int pcix_set_mmrbc(pci_dev *dev, int mmrbc);
void pci_enable_ari(pci_dev *dev);
int pci_set_vga_state(pci_dev *dev, bool decode, unsigned int command_bits, bool change_bridge);
void pci_register_set_vga_state(int (*func)(pci_dev *, bool, unsigned int, bool));
void pci_sort_breadthfirst(void);
unsigned int pci_rescan_bus(pci_bus *bus);
void pci_remove_bus_device(pci_dev *dev);
void pci_remove_behind_bridge(pci_dev *dev);
unsigned char pci_bus_max_busnr(pci_bus *bus);
int no_pci_devices(void);
pci_dev *pci_find_device(unsigned int vendor, unsigned int device, pci_dev *from);
int pcibios_assign_all_busses(void);
void pcibios_fixup_bus(pci_bus *bus);

// Lookup; each result carries a reference the caller drops.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			unsigned int ss_device, pci_dev *from);
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn);
pci_dev *pci_get_bus_and_slot(unsigned int bus, unsigned int devfn);
pci_dev *pci_get_class(unsigned int class_, pci_dev *from);
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);
int pci_dev_present(const pci_device_id *ids);

// Capabilities and power states.
int pci_find_capability(pci_dev *dev, int cap);
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ext_capability(pci_dev *dev, int cap);
int pci_find_ht_capability(pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap);
void pci_pm_init(pci_dev *dev);
[[nodiscard]] int pci_set_power_state(pci_dev *dev, pci_power_t state);
pci_power_t pci_choose_state(pci_dev *dev, int event);
[[nodiscard]] int pci_set_platform_pm(const pci_platform_pm_ops *ops);
void platform_pci_wakeup_init(pci_dev *dev);
void pci_update_current_state(pci_dev *dev, pci_power_t state);
int __pci_complete_power_transition(pci_dev *dev, pci_power_t state);
bool pci_pme_capable(pci_dev *dev, pci_power_t state);
void pci_pme_active(pci_dev *dev, bool enable);
int pci_enable_wake(pci_dev *dev, pci_power_t state, bool enable);
int pci_wake_from_d3(pci_dev *dev, bool enable);
pci_power_t pci_target_state(pci_dev *dev);
int pci_prepare_to_sleep(pci_dev *dev);
int pci_back_from_sleep(pci_dev *dev);
void pci_allocate_cap_save_buffers(pci_dev *dev);
[[nodiscard]] int pci_add_cap_save_buffer(pci_dev *dev, char cap, unsigned int size);
extern const pci_platform_pm_ops *pci_platform_pm;
[[nodiscard]] int pci_save_state(pci_dev *dev);
int pci_restore_state(pci_dev *dev);
// Rewrites every region's base address from the device's resources.
void pci_restore_bars(pci_dev *dev);

// Enabling, regions, resets.
[[nodiscard]] int pci_enable_device(pci_dev *dev);
[[nodiscard]] int pci_enable_device_io(pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(pci_dev *dev);
[[nodiscard]] int pcim_enable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
int pci_is_enabled(pci_dev *dev);
void pci_set_master(pci_dev *dev);
void pci_clear_master(pci_dev *dev);
void pci_intx(pci_dev *dev, int enable);
void pci_msi_off(pci_dev *dev);
[[nodiscard]] int pci_reenable_device(pci_dev *dev);
void pci_disable_enabled_device(pci_dev *dev);
void pcim_pin_device(pci_dev *pdev);
[[nodiscard]] int pci_request_region_exclusive(pci_dev *dev, int bar, const char *res_name);
[[nodiscard]] int pci_request_selected_regions(pci_dev *dev, int bars, const char *res_name);
[[nodiscard]] int pci_request_selected_regions_exclusive(pci_dev *dev, int bars, const char *res_name);
void pci_release_selected_regions(pci_dev *dev, int bars);
[[nodiscard]] int pci_request_regions_exclusive(pci_dev *dev, const char *res_name);
int pci_resource_bar(pci_dev *dev, int resno, enum pci_bar_type *type);
void *pci_ioremap_bar(pci_dev *pdev, int bar);
[[nodiscard]] int pci_set_dma_max_seg_size(pci_dev *dev, unsigned int size);
[[nodiscard]] int pci_set_dma_seg_boundary(pci_dev *dev, unsigned long mask);
[[nodiscard]] int __pci_reset_function(pci_dev *dev);
int pci_set_pcie_reset_state(pci_dev *dev, enum pcie_reset_state state);
int pcibios_set_pcie_reset_state(pci_dev *dev, enum pcie_reset_state state);
[[nodiscard]] int pci_request_region(pci_dev *dev, int bar, const char *name);
void pci_release_region(pci_dev *dev, int bar);
[[nodiscard]] int pci_request_regions(pci_dev *dev, const char *name);
void pci_release_regions(pci_dev *dev);
[[nodiscard]] int pci_set_dma_mask(pci_dev *dev, u64 mask);
[[nodiscard]] int pci_set_consistent_dma_mask(pci_dev *dev, u64 mask);
[[nodiscard]] int pci_reset_function(pci_dev *dev);
int pci_select_bars(pci_dev *dev, unsigned long flags);
[[nodiscard]] int pci_enable_resources(pci_dev *dev, int mask);
[[nodiscard]] int pcibios_enable_device(pci_dev *dev, int mask);
void pcibios_disable_device(pci_dev *dev);
void pcibios_set_master(pci_dev *dev);
void pcibios_align_resource(void *data, resource *res, resource_size_t size, resource_size_t align);
void pci_update_resource(pci_dev *dev, int resno);
[[nodiscard]] int pci_claim_resource(pci_dev *dev, int resource);
[[nodiscard]] int pci_assign_resource(pci_dev *dev, int resno);
void pci_assign_unassigned_resources(void);
[[nodiscard]] int pci_bus_alloc_resource(pci_bus *bus, resource *res, resource_size_t size, resource_size_t align,
					 resource_size_t min, unsigned int type_mask,
					 void (*alignf)(void *, resource *, resource_size_t, resource_size_t),
					 void *alignf_data);
void pci_bus_size_bridges(pci_bus *bus);
void pci_bus_assign_resources(pci_bus *bus);
void pci_bus_dump_resources(pci_bus *bus);
void pci_enable_bridges(pci_bus *bus);
void pci_setup_cardbus(pci_bus *bus);
void pci_disable_bridge_window(pci_dev *dev);
void pci_fixup_cardbus(pci_bus *bus);
extern int pci_domains_supported;
extern unsigned long pci_cardbus_io_size, pci_cardbus_mem_size, pci_hotplug_io_size, pci_hotplug_mem_size;
resource *pci_find_parent_resource(const pci_dev *dev, resource *res);
void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev *dev, void *addr);
// What pci_lost_interrupt suspects of a device whose interrupt never came;
// it logs the suspicion with a warning.
enum pci_lost_interrupt_reason {
	PCI_LOST_IRQ_NO_INFORMATION = 0,
	PCI_LOST_IRQ_DISABLE_MSI,
	PCI_LOST_IRQ_DISABLE_MSIX,
	PCI_LOST_IRQ_DISABLE_ACPI,
};
int pci_lost_interrupt(pci_dev *pdev);
// The ROM decoder on at the resource's bus address: 0, or -1 for a device
// without a ROM resource.
int pci_enable_rom(pci_dev *pdev);
void pci_disable_rom(pci_dev *pdev);
void *pci_map_rom(pci_dev *pdev, size_t *size);
void pci_unmap_rom(pci_dev *pdev, void *rom);
void pci_cleanup_rom(pci_dev *pdev);
char *pcibios_setup(char *str);

// MSI and MSI-X: 0, a negative errno, or a positive count to retry with.
[[nodiscard]] int pci_enable_msi_block(pci_dev *dev, unsigned int nvec);
#define pci_enable_msi(pdev) pci_enable_msi_block((pdev), 1)
void pci_disable_msi(pci_dev *dev);
[[nodiscard]] int pci_enable_msix(pci_dev *dev, msix_entry *entries, int nvec);
void pci_disable_msix(pci_dev *dev);
int pci_msix_table_size(pci_dev *dev);
void pci_no_msi(void);
// "pci=noaer": the error-reporting service stays away.
void pci_no_aer(void);
int pci_msi_enabled(void);
void pci_msi_init_pci_dev(pci_dev *dev);
void msi_remove_pci_irq_vectors(pci_dev *dev);
void pci_restore_msi_state(pci_dev *dev);

// Drivers.
[[nodiscard]] int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name);
#define pci_register_driver(drv) __pci_register_driver(drv, nullptr, nullptr)
void pci_unregister_driver(pci_driver *drv);
const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev);
[[nodiscard]] int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device,
				unsigned int subvendor, unsigned int subdevice, unsigned int class_,
				unsigned int class_mask, unsigned long driver_data);
pci_driver *pci_dev_driver(const pci_dev *dev);

// Files.
enum pci_mmap_state { pci_mmap_io = 0, pci_mmap_mem = 1 };
enum pci_mmap_api { PCI_MMAP_SYSFS = 0, PCI_MMAP_PROCFS = 1 };
struct vm_area_struct;
int pci_mmap_fits(pci_dev *pdev, int resno, vm_area_struct *vma, int mmap_api);
[[nodiscard]] int pci_mmap_page_range(pci_dev *dev, vm_area_struct *vma, int mmap_state, int write_combine);
[[nodiscard]] int pci_create_sysfs_dev_files(pci_dev *pdev);
// The architecture's own files in a device's directory: 0 or -errno.
[[nodiscard]] int pcibios_add_platform_entries(pci_dev *pdev);
// Extended (PCI Express) configuration space reachable.
bool pci_ext_cfg_avail(pci_dev *dev);
// A root bus scanned with the root operations, on no particular node.
pci_bus *pci_scan_bus_with_sysdata(int busno);
void pci_remove_sysfs_dev_files(pci_dev *pdev);
[[nodiscard]] int pci_proc_attach_device(pci_dev *dev);
[[nodiscard]] int pci_proc_detach_device(pci_dev *dev);
__END_C

#define PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG 0x1
#define PCI_DEV_FLAGS_NO_D3 0x2
#define PCI_BUS_FLAGS_NO_MSI 0x1
#define PCI_BUS_FLAGS_NO_MMRBC 0x2
#define INTEL_IRQ_REROUTE_VARIANT 1

// What chip quirks found, for the drivers that must work around it.
#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40
__BEGIN_C
extern int pci_pci_problems;
extern int isa_dma_bridge_buggy;
__END_C

// Fix-up phases: per-chip corrections run at fixed points of a device's life.
enum pci_fixup_pass {
	pci_fixup_early,
	pci_fixup_header,
	pci_fixup_final,
	pci_fixup_enable,
	pci_fixup_resume,
	pci_fixup_suspend,
	pci_fixup_resume_early,
};

struct pci_fixup {
	u16 vendor, device;	/* 0xffff matches any */
	void (*hook)(pci_dev *dev);
};

__BEGIN_C
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev);
int pci_cfg_space_size(pci_dev *dev);
[[nodiscard]] int pci_decode_header(pci_dev *dev);
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr);
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata);
extern rw_semaphore pci_bus_sem;
__END_C
