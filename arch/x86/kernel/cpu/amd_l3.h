#pragma once
// The L3 index-disable slots of an AMD cache leaf (arch/x86/kernel/cpu/amd_l3.cc).
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/types.h"

__BEGIN_C
// Whether the leaf's index-disable files apply, with the highest index.
bool amd_check_l3_disable(int index, u32 *l3_indices);
[[nodiscard]] ssize_t amd_l3_show_disable(const cpumask *shared, bool can_disable, unsigned slot, char *buf);
[[nodiscard]] ssize_t amd_l3_store_disable(const cpumask *shared, bool can_disable, u32 l3_indices, unsigned slot,
			     const char *buf, size_t count);
__END_C
