#pragma once
// General-purpose events: handlers, types, enabling and status.
#include "acpi/acpixf.h"

#define ACPI_GPE_LEVEL_TRIGGERED 1
#define ACPI_GPE_EDGE_TRIGGERED 0
#define ACPI_GPE_TYPE_WAKE 2
#define ACPI_GPE_TYPE_RUNTIME 4
#define ACPI_GPE_TYPE_WAKE_RUN 6
#define ACPI_NOT_ISR 1
#define ACPI_ISR 0
#define ACPI_INTERRUPT_NOT_HANDLED 0
#define ACPI_INTERRUPT_HANDLED 1

__BEGIN_C
extern u32 acpi_current_gpe_count;
[[nodiscard]] acpi_status acpi_install_gpe_handler(acpi_handle device, u32 number, u32 type,
						   acpi_event_handler handler, void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle device, u32 number, acpi_event_handler handler);
acpi_status acpi_set_gpe_type(acpi_handle device, u32 number, u8 type);
acpi_status acpi_enable_gpe(acpi_handle device, u32 number);
acpi_status acpi_disable_gpe(acpi_handle device, u32 number);
acpi_status acpi_clear_gpe(acpi_handle device, u32 number, u32 flags);
acpi_status acpi_get_gpe_status(acpi_handle device, u32 number, u32 flags, u32 *status);
[[nodiscard]] acpi_status acpi_get_gpe_device(u32 index, acpi_handle *device);
acpi_status acpi_disable_all_gpes(void);
// Set-up from the FADT's blocks and the \_GPE methods, and the SCI's scan.
acpi_status acpi_ev_gpe_initialize(void);
u32 acpi_ev_gpe_detect(void);
// Counters of the events seen, kept by the glue.
void acpi_os_gpe_count(u32 gpe_number);
void acpi_os_fixed_event_count(u32 event_number);
__END_C
