// Stand-in cpusets until control groups are built: there is only the
// top cpuset, which allows every node.
#include "vorix/cpuset.h"

extern "C" {
int number_of_cpusets = 1;
int cpuset_memory_pressure_enabled;
int __cpuset_node_allowed_softwall(int, gfp_t) { return 1; }
void __cpuset_memory_pressure_bump(void) {}
void cpuset_init_current_mems_allowed(void) {}
}
