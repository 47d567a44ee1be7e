/*
 * Declares requirements kept by class and name: the same pair adds, updates and removes one, while
 * targets and notifiers go by class alone.
 */
#pragma once
// Performance requirements that limit power saving, one target per class.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define PM_QOS_RESERVED 0
#define PM_QOS_CPU_DMA_LATENCY 1
#define PM_QOS_NETWORK_LATENCY 2
#define PM_QOS_NETWORK_THROUGHPUT 3
// Counts the reserved class 0 too, so valid class numbers are below 4.
#define PM_QOS_NUM_CLASSES 4
#define PM_QOS_DEFAULT_VALUE -1

struct notifier_block;

__BEGIN_C
[[nodiscard]] int pm_qos_add_requirement(int qos, const char *name, s32 value);
[[nodiscard]] int pm_qos_update_requirement(int qos, const char *name, s32 new_value);
void pm_qos_remove_requirement(int qos, const char *name);
int pm_qos_requirement(int qos);
[[nodiscard]] int pm_qos_add_notifier(int qos, notifier_block *notifier);
[[nodiscard]] int pm_qos_remove_notifier(int qos, notifier_block *notifier);
__END_C
