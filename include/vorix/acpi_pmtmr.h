#pragma once
// The ACPI power-management timer: 24 bits at 3,579,545 Hz.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct pci_dev;

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xffffffu

__BEGIN_C
// I/O port from the firmware's FADT; 0 when there is none.
extern u32 pmtmr_ioport;
// A reading taken three times until the three are in order, for chipsets
// whose counter is read while it changes.
u32 acpi_pm_read_verified(void);
// Early PCI fix-ups: the chipset's counter may be read mid-change, so the
// clock source reads it the slow, verified way.
void acpi_pm_check_blacklist(pci_dev *dev);
void acpi_pm_check_graylist(pci_dev *dev);
__END_C
