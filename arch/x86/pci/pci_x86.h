#pragma once
// What the x86 PCI files share: the selection word, the raw access tables
// and the MMCONFIG window table.
#include "vorix/compiler.h"
#include "vorix/ioport.h"
#include "vorix/types.h"

#define PCI_PROBE_BIOS 0x0001
#define PCI_PROBE_CONF1 0x0002
#define PCI_PROBE_CONF2 0x0004
#define PCI_PROBE_MMCONF 0x0008
#define PCI_PROBE_MASK 0x000f
#define PCI_PROBE_NOEARLY 0x0010
#define PCI_NO_CHECKS 0x0400
#define PCI_USE_PIRQ_MASK 0x0800
#define PCI_ASSIGN_ROMS 0x1000
#define PCI_BIOS_IRQ_SCAN 0x2000
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_CAN_SKIP_ISA_ALIGN 0x8000
#define PCI_USE__CRS 0x10000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000
#define PCI_NOASSIGN_ROMS 0x80000

struct raw_cfg_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

// One MMCONFIG allocation, the layout of the firmware table's entries.
struct acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
} __attribute__((packed));
static_assert(sizeof(acpi_mcfg_allocation) == 16);

// One link of an AMD northbridge: the root buses it leads to and the
// address windows it decodes for them.
#define PCI_ROOT_NR 4
#define PCI_ROOT_RES_NUM 16
struct pci_root_bus_info {
	char name[12];
	unsigned int res_num;
	resource res[PCI_ROOT_RES_NUM];
	int bus_min;
	int bus_max;
	int node;
	int link;
};

struct acpi_table_header;
struct pci_dev;
struct pci_bus;

__BEGIN_C
extern unsigned int pci_probe;
extern const raw_cfg_ops *raw_pci_ops;
extern const raw_cfg_ops *raw_pci_ext_ops;
extern const raw_cfg_ops pci_direct_conf1;
extern const raw_cfg_ops pci_direct_conf2;
extern const raw_cfg_ops pci_mmcfg;
int pci_sanity_check(const raw_cfg_ops *o);
extern const struct pci_ops pci_root_ops;
extern int pcibios_last_bus;
extern int pci_routeirq;
extern int pcibios_scanned;
// The start-up DMI lists: breadth-first sorting, ISA alignment.
extern "C" void pci_dmi_probe_lists(void);
extern acpi_mcfg_allocation *pci_mmcfg_config;
extern int pci_mmcfg_config_num;
extern int (*pcibios_enable_irq)(pci_dev *dev);
extern void (*pcibios_disable_irq)(pci_dev *dev);
extern int pci_root_num;
extern pci_root_bus_info pci_root_info[PCI_ROOT_NR];

[[nodiscard]] int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
[[nodiscard]] int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
int pci_direct_probe(void);
void pci_direct_init(int type);
int pci_mmcfg_arch_init(void);
void pci_mmcfg_arch_free(void);
void pci_mmcfg_early_init(void);
[[nodiscard]] int pci_parse_mcfg(acpi_table_header *header);
// Checks and trims the table against the firmware's reservations: the
// ACPI motherboard resources first when that check is given (the late
// run), else or failing that the memory map; the table is emptied when it
// cannot be trusted.
void pci_mmcfg_reject_broken(int early, int (*e820_reserved)(u64 start, u64 end),
			     int (*acpi_reserved)(u64 start, u64 end));
// Whether [start, end) lies in one resource of a PNP0C01 device, else of
// a PNP0C02 one.
int pci_mmcfg_acpi_reserved(u64 start, u64 end);
void pci_mmcfg_tidy_end_buses(void);
// Fills the table from the chipset registers of a known host bridge.
bool pci_mmcfg_check_hostbridge(void);
void pcibios_irq_init(void);
// A chipset's interrupt router: get answers a link's line (0: none), set
// programs one (1 on success).
struct irq_router {
	const char *name;
	u16 vendor, device;
	int (*get)(pci_dev *router, pci_dev *dev, int pirq);
	int (*set)(pci_dev *router, pci_dev *dev, int pirq, int irq);
};
// Fills r from the first router driver that accepts the routing table's
// compatible router or the router device itself; 0 when none does.
int pirq_router_probe(irq_router *r, pci_dev *router, u16 table_vendor, u16 table_device);
int pirq_enable_irq(pci_dev *dev);
pci_bus *pcibios_scan_root(int busnum);
void eisa_set_level_irq(unsigned int irq);
void pcibios_resource_survey(void);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
int early_pci_allowed(void);
int early_fill_mp_bus_info(void);
void x86_pci_root_bus_res_quirks(pci_bus *b);
__END_C
