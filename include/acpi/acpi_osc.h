#pragma once
// _OSC: capabilities offered and control asked for.
#include "acpi/acpixf.h"

struct acpi_osc_context {
	const char *uuid_str;	/* 36 characters */
	int rev;
	acpi_buffer cap;	/* 32-bit words: query, support, control */
	acpi_buffer ret;	/* allocated on success, the caller frees it */
};

#define OSC_QUERY_TYPE 0
#define OSC_SUPPORT_TYPE 1
#define OSC_CONTROL_TYPE 2

#define OSC_QUERY_ENABLE 1
#define OSC_REQUEST_ERROR 2
#define OSC_INVALID_UUID_ERROR 4
#define OSC_INVALID_REVISION_ERROR 8
#define OSC_CAPABILITIES_MASK_ERROR 16

// Host bridge support and control bits.
#define OSC_EXT_PCI_CONFIG_SUPPORT 1
#define OSC_ACTIVE_STATE_PWR_SUPPORT 2
#define OSC_CLOCK_PWR_CAPABILITY_SUPPORT 4
#define OSC_PCI_SEGMENT_GROUPS_SUPPORT 8
#define OSC_MSI_SUPPORT 16
#define OSC_PCI_SUPPORT_MASKS 0x1f
#define OSC_PCI_EXPRESS_NATIVE_HP_CONTROL 0x01
#define OSC_SHPC_NATIVE_HP_CONTROL 0x02
#define OSC_PCI_EXPRESS_PME_CONTROL 4
#define OSC_PCI_EXPRESS_AER_CONTROL 8
#define OSC_PCI_EXPRESS_CAP_STRUCTURE_CONTROL 0x10
#define OSC_PCI_CONTROL_MASKS 0x1f

__BEGIN_C
acpi_status acpi_str_to_uuid(const char *str, u8 *uuid);
[[nodiscard]] acpi_status acpi_run_osc(acpi_handle handle, acpi_osc_context *context);
void acpi_print_osc_error(acpi_handle handle, acpi_osc_context *context, const char *error);
__END_C
