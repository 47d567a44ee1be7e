#pragma once
// Generic-address registers pre-mapped for access from atomic and NMI
// context.
#include "vorix/acpi.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
[[nodiscard]] int acpi_check_gar(const acpi_generic_address *reg, u64 *paddr, int silent);
[[nodiscard]] int acpi_pre_map_gar(const acpi_generic_address *reg);
int acpi_post_unmap_gar(const acpi_generic_address *reg);
[[nodiscard]] int acpi_atomic_read(u64 *val, const acpi_generic_address *reg);
[[nodiscard]] int acpi_atomic_write(const acpi_generic_address *reg, u64 val);
__END_C
