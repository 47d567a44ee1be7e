#pragma once
#include <gtest/gtest.h>
#include <mutex>
#include "mm/slub_internal.h"

struct notifier_block;

namespace fake {
// The page source (slub_frames.cc).
constexpr unsigned long nr_frames = 8192;
extern char *arena;
extern std::mutex frames_lock;	// held by every allocation and free
extern unsigned long free_frames;
extern long slab_stat;
extern int fail_orders_from;	// page requests of this order or above fail
void reset_frames();
// The hand-switched processors (slub_pages.cc).
extern int cpu, nr_cpus;
extern ::notifier_block *cpu_notifier;
void reset();
}  // namespace fake
