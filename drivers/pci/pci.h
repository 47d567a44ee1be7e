#pragma once
// What the PCI core's files share among themselves.
#include "vorix/pci.h"

#define dev_info_pci(p, fmt, ...) pci_printk(KERN_INFO, p, fmt, ##__VA_ARGS__)
#define dev_warn_pci(p, fmt, ...) pci_printk(KERN_WARNING, p, fmt, ##__VA_ARGS__)

__BEGIN_C
void pci_vpd_release(pci_dev *dev);
extern const attribute_group *pci_dev_attr_groups[];
extern device_attribute pci_dev_attrs[];
extern int pci_proc_ready;
__END_C
__BEGIN_C
extern bus_attribute pci_bus_attrs[];
void pci_msi_shutdown(pci_dev *dev);
void pci_msix_shutdown(pci_dev *dev);
__END_C
__BEGIN_C
int pci_proc_detach_bus(pci_bus *bus);
void pci_remove_bus_affinity_files(pci_bus *bus);
size_t pci_get_rom_size(pci_dev *pdev, const volatile u8 *rom, size_t size);
__END_C
__BEGIN_C
[[nodiscard]] int pci_probe_reset_function(pci_dev *dev);
bin_attribute *pci_vpd_attr(pci_dev *dev);
void pci_vpd_set_attr(pci_dev *dev, bin_attribute *attr);
__END_C

// A function's vital product data: its size may be cut by a quirk for
// chips that hang when read past it.
struct pci_vpd_ops {
	ssize_t (*read)(pci_dev *dev, loff_t pos, size_t count, void *buf);
	ssize_t (*write)(pci_dev *dev, loff_t pos, size_t count, const void *buf);
	void (*release)(pci_dev *dev);
};

struct pci_vpd {
	unsigned int len;
	const pci_vpd_ops *ops;
	bin_attribute *attr;
};

// Forced alignment (drivers/pci/resource_alignment.cc).
__BEGIN_C
resource_size_t pci_specified_resource_alignment(pci_dev *dev);
int pci_is_reassigndev(pci_dev *dev);
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count);
ssize_t pci_get_resource_alignment_param(char *buf, size_t size);
void quirk_resource_alignment(pci_dev *dev);
__END_C

// Quirks that are start-up code: they must not run for a device added
// once start-up is over (hot-plug, rescan).
#include "vorix/init.h"
static inline bool pci_quirk_after_startup(void)
{
	return system_state != SYSTEM_BOOTING && system_state != SYSTEM_SCHEDULING;
}

// Slots (drivers/pci/slot.cc): a new function learns the slot it sits in;
// called with pci_bus_sem held for writing.
__BEGIN_C
void pci_slot_attach_device(pci_dev *dev);
__END_C
