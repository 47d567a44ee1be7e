/*
 * Defines the control that stands for one PCI error source, and the calls that carry it through
 * its life. A driver allocates it, fills in the device and names, adds it, and later deletes and
 * then frees it, in that order. The list link, the poll work and the sysfs object are embedded in
 * the one structure, while the global switches and counters are shared by the scan and the sysfs
 * code.
 */
#pragma once
// EDAC PCI controls and what their sysfs files share with the core.
#include "drivers/edac/edac_core.h"

struct edac_pci_counter {
	atomic_t pe_count;
	atomic_t npe_count;
};

struct edac_pci_ctl_info {
	list_head link;
	module *owner;
	int pci_idx;
	sysdev_class *edac_class;
	int op_state;
	delayed_work work;
	// Null selects interrupt operation when the control is added.
	void (*poll_check)(edac_pci_ctl_info *edac_pci);
	device *dev;
	const char *driver_module;
	const char *controller_name;
	const char *bus_device_name;
	void *private_area;
	unsigned long reset_time;
	rcu_head rcu;
	completion complete;
	char name[EDAC_DEVICE_NAME_LEN + 1];
	edac_pci_counter counters;
	// Once this is initialised, its release callback frees the whole control.
	kobject kobj;
};

extern int check_pci_errors;
extern int edac_pci_panic_on_pe;
extern int edac_pci_log_pe;
extern int edac_pci_log_npe;
extern atomic_t pci_parity_count;
extern atomic_t pci_nonparity_count;

__BEGIN_C
edac_pci_ctl_info *edac_pci_alloc_ctl_info(unsigned int sz_pvt, const char *edac_pci_name);
void edac_pci_free_ctl_info(edac_pci_ctl_info *pci);
[[nodiscard]] int edac_pci_add_device(edac_pci_ctl_info *pci, int edac_idx);
edac_pci_ctl_info *edac_pci_del_device(device *dev);
edac_pci_ctl_info *edac_pci_create_generic_ctl(device *dev, const char *mod_name);
void edac_pci_release_generic_ctl(edac_pci_ctl_info *pci);
void edac_pci_handle_pe(edac_pci_ctl_info *pci, const char *msg);
void edac_pci_handle_npe(edac_pci_ctl_info *pci, const char *msg);
void edac_pci_do_parity_check(void);
int edac_pci_get_check_errors(void);
unsigned int edac_pci_get_poll_msec(void);
int edac_pci_alloc_index(void);
void edac_pci_reset_delay_period(edac_pci_ctl_info *pci, unsigned long value);
__END_C

[[nodiscard]] int edac_pci_create_sysfs(edac_pci_ctl_info *pci);
void edac_pci_remove_sysfs(edac_pci_ctl_info *pci);
