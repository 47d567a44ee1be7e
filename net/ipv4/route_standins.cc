// The one entry point the routing side calls that has no owner yet: group
// membership. It is weak, so the membership layer's own takes its place.
#include "net/ipv4/route_internal.h"

// No group-membership layer: this host listens to no group.
__attribute__((weak)) int ip_check_mc(in_device *, u32, u32, u16) { return 0; }
