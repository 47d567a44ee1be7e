#pragma once
#include <gtest/gtest.h>
#include "mm/slub_internal.h"

struct notifier_block;

namespace fake {
extern unsigned long free_frames;
extern long slab_stat;
extern int cpu, nr_cpus;
extern int fail_orders_from;	// page requests of this order or above fail
extern ::notifier_block *cpu_notifier;
void reset();
}  // namespace fake
