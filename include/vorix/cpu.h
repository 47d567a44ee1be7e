#pragma once
// Holding off processor hot-plug while walking the online processors.
#include "vorix/compiler.h"

__BEGIN_C
void get_online_cpus(void);
void put_online_cpus(void);
__END_C
