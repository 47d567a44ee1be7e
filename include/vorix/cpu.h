#pragma once
// Holding off processor hot-plug while walking the online processors.
#include "vorix/compiler.h"

__BEGIN_C
void get_online_cpus(void);
void put_online_cpus(void);
// Serialises changes of the processor maps (hot-plug against users that
// set up per-processor state).
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
__END_C
