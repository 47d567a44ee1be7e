#pragma once
// Evaluation helpers over the interpreter: an integer, a package of
// references, and a package flattened by a format string.
#include "acpi/acpixf.h"

#define ACPI_MAX_HANDLES 10

struct acpi_ref_list {
	u32 count;
	acpi_handle handles[ACPI_MAX_HANDLES];
};

__BEGIN_C
[[nodiscard]] acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname, acpi_object_list *args,
						unsigned long long *data);
[[nodiscard]] acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname, acpi_object_list *args,
						  acpi_ref_list *list);
[[nodiscard]] acpi_status acpi_extract_package(acpi_object *package, acpi_buffer *format, acpi_buffer *buffer);
__END_C
