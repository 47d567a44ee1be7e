#pragma once
// Build-time configuration of this system.
#define NR_CPUS 8
#define HZ 1000
