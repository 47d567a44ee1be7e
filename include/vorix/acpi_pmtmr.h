#pragma once
// The ACPI power-management timer: 24 bits at 3,579,545 Hz.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xffffffu

__BEGIN_C
// I/O port from the firmware's FADT; 0 when there is none.
extern u32 pmtmr_ioport;
// A reading taken three times until the three are in order, for chipsets
// whose counter is read while it changes.
u32 acpi_pm_read_verified(void);
__END_C
