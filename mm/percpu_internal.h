#pragma once
// The first-chunk layout with the static size given, so that it can be
// computed for any image (mm/percpu_first_chunk.cc; host tests).
#include "vorix/percpu.h"

#define LOCAL_DISTANCE 10

__BEGIN_C
pcpu_alloc_info *pcpu_layout_first_chunk(size_t static_size, size_t reserved_size, ssize_t dyn_size,
					 size_t atom_size, pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
unsigned int pcpu_nr_possible_cpus(void);
__END_C
