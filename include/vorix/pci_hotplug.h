#pragma once
// Physical slots and the hot-plug core: a slot is a connector on a bus;
// a hot-plug controller driver registers the slots it controls with a
// table of operations, and the core shows them under /sys/bus/pci/slots.
#include "vorix/compiler.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct pci_bus;
struct pci_dev;
struct module;
struct hotplug_slot;

struct pci_slot {
	pci_bus *bus;
	list_head list;			/* on bus->slots, under pci_bus_sem */
	hotplug_slot *hotplug;
	unsigned char number;		/* device number; 0xff for a placeholder */
	kobject kobj;
};

#define to_pci_slot(k) container_of(k, pci_slot, kobj)

struct pci_slot_attribute {
	attribute attr;
	ssize_t (*show)(pci_slot *slot, char *buf);
	ssize_t (*store)(pci_slot *slot, const char *buf, size_t count);
};

// Bus speeds as the slot files show them.
enum pci_bus_speed {
	PCI_SPEED_33MHz = 0x00,
	PCI_SPEED_66MHz = 0x01,
	PCI_SPEED_66MHz_PCIX = 0x02,
	PCI_SPEED_100MHz_PCIX = 0x03,
	PCI_SPEED_133MHz_PCIX = 0x04,
	PCI_SPEED_66MHz_PCIX_266 = 0x09,
	PCI_SPEED_100MHz_PCIX_266 = 0x0a,
	PCI_SPEED_133MHz_PCIX_266 = 0x0b,
	PCI_SPEED_66MHz_PCIX_533 = 0x11,
	PCI_SPEED_100MHz_PCIX_533 = 0x12,
	PCI_SPEED_133MHz_PCIX_533 = 0x13,
	PCIE_SPEED_2_5GT = 0x14,
	PCIE_SPEED_5_0GT = 0x15,
	PCI_SPEED_UNKNOWN = 0xff,
};

// A controller driver's slot operations; each may be absent. Every one
// returns 0 or a negative errno.
struct hotplug_slot_ops {
	module *owner;
	const char *mod_name;
	int (*enable_slot)(hotplug_slot *slot);
	int (*disable_slot)(hotplug_slot *slot);
	int (*set_attention_status)(hotplug_slot *slot, u8 value);
	int (*hardware_test)(hotplug_slot *slot, u32 value);
	int (*get_power_status)(hotplug_slot *slot, u8 *value);
	int (*get_attention_status)(hotplug_slot *slot, u8 *value);
	int (*get_latch_status)(hotplug_slot *slot, u8 *value);
	int (*get_adapter_status)(hotplug_slot *slot, u8 *value);
	int (*get_max_bus_speed)(hotplug_slot *slot, pci_bus_speed *value);
	int (*get_cur_bus_speed)(hotplug_slot *slot, pci_bus_speed *value);
};

// The status a driver keeps for the files without a get operation.
struct hotplug_slot_info {
	u8 power_status;
	u8 attention_status;
	u8 latch_status;
	u8 adapter_status;
	pci_bus_speed max_bus_speed;
	pci_bus_speed cur_bus_speed;
};

struct hotplug_slot {
	hotplug_slot_ops *ops;
	hotplug_slot_info *info;
	void (*release)(hotplug_slot *slot);
	void *private_;
	list_head slot_list;		/* on pci_hotplug_slot_list, under pci_hp_mutex */
	struct pci_slot *pci_slot;
};

// Settings the firmware recommends for an added function.
struct hpp_type0 {
	u32 revision;
	u8 cache_line_size;
	u8 latency_timer;
	u8 enable_serr;
	u8 enable_perr;
};

struct hpp_type1 {
	u32 revision;
	u8 max_mem_read;
	u8 avg_max_split;
	u16 tot_max_split;
};

struct hpp_type2 {
	u32 revision;
	u32 unc_err_mask_and, unc_err_mask_or;
	u32 unc_err_sever_and, unc_err_sever_or;
	u32 cor_err_mask_and, cor_err_mask_or;
	u32 adv_err_cap_and, adv_err_cap_or;
	u16 pci_exp_devctl_and, pci_exp_devctl_or;
	u16 pci_exp_lnkctl_and, pci_exp_lnkctl_or;
	u32 sec_unc_err_sever_and, sec_unc_err_sever_or;
	u32 sec_unc_err_mask_and, sec_unc_err_mask_or;
};

struct hotplug_params {
	hpp_type0 *t0;
	hpp_type1 *t1;
	hpp_type2 *t2;
	hpp_type0 type0_data;
	hpp_type1 type1_data;
	hpp_type2 type2_data;
};

// Control of the hot-plug hardware that may be asked of the firmware.
#define OSC_PCI_EXPRESS_NATIVE_HP_CONTROL 0x01
#define OSC_SHPC_NATIVE_HP_CONTROL 0x02
#define OSC_PCI_EXPRESS_CAP_STRUCTURE_CONTROL 0x10

__BEGIN_C
// Slots (drivers/pci/slot.cc). pci_create_slot: a slot or an error
// pointer (-EBUSY, -ENOMEM, kobject errors); process context.
pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, hotplug_slot *hotplug);
void pci_destroy_slot(pci_slot *slot);
void pci_renumber_slot(pci_slot *slot, int slot_nr);
void pci_hp_create_module_link(pci_slot *slot);
void pci_hp_remove_module_link(pci_slot *slot);
extern kset *pci_slots_kset;

// The hot-plug core (drivers/pci/hotplug/pci_hotplug_core.cc); process
// context. 0, -ENODEV or -EINVAL, or the slot layer's errors.
[[nodiscard]] int __pci_hp_register(hotplug_slot *slot, pci_bus *pbus, int devnr, const char *name,
				    module *owner, const char *mod_name);
#define pci_hp_register(slot, pbus, devnr, name) __pci_hp_register(slot, pbus, devnr, name, nullptr, nullptr)
int pci_hp_deregister(hotplug_slot *slot);
[[nodiscard]] int pci_hp_change_slot_info(hotplug_slot *slot, hotplug_slot_info *info);
extern bool pci_hotplug_debug;
extern bool pci_hotplug_debug_acpi;

// Firmware settings and slot configuration (drivers/pci/hotplug/).
[[nodiscard]] int acpi_get_hp_hw_control_from_firmware(pci_dev *dev, u32 flags);
[[nodiscard]] int pci_get_hp_params(pci_dev *dev, hotplug_params *hpp);
int acpi_pci_detect_ejectable(void *handle);
int acpi_pci_check_ejectable(pci_bus *pbus, void *handle);
void pci_configure_slot(pci_dev *dev);
unsigned int pci_do_scan_bus(pci_bus *bus);
__END_C
