#pragma once
// What the EDAC files share: the poller work queue, the "edac" class and
// the sysfs side of memory controllers.
#include "asm/edac.h"
#include "vorix/edac.h"
#include "vorix/mutex.h"

struct workqueue;
struct sysdev_class;

extern workqueue *edac_workqueue;

[[nodiscard]] int edac_mc_register_sysfs_main_kobj(mem_ctl_info *mci);
void edac_mc_unregister_sysfs_main_kobj(mem_ctl_info *mci);
[[nodiscard]] int edac_create_sysfs_mci_device(mem_ctl_info *mci);
void edac_remove_sysfs_mci_device(mem_ctl_info *mci);
[[nodiscard]] int edac_sysfs_setup_mc_kset(void);
void edac_sysfs_teardown_mc_kset(void);

// True when a poll should run its check: always in poll mode, else once
// for each error the NMI handler asserted.
bool edac_mc_assert_error_check_and_clear(void);

void edac_pci_clear_parity_errors(void);
