#pragma once
// Host builds: per-CPU variables in a section the host linker bounds
// (__start_vx_percpu, __stop_vx_percpu), so that a test can give each
// processor a copy (tests/host/host_mt.cc), and the running processor's
// own copy for percpu_read/percpu_write. Without copies every offset is
// 0 and all processors share the linked one.
#include "arch/x86/include/asm/percpu.h"

#undef DEFINE_PER_CPU
#undef DEFINE_PER_CPU_FIRST
#define DEFINE_PER_CPU(type, name) __section("vx_percpu") __typeof__(type) per_cpu__##name
#define DEFINE_PER_CPU_FIRST(type, name) __section("vx_percpu") __typeof__(type) per_cpu__##name

extern "C" int raw_smp_processor_id(void);
#undef percpu_read
#undef percpu_write
#define percpu_read(var) per_cpu(var, raw_smp_processor_id())
#define percpu_write(var, val) (per_cpu(var, raw_smp_processor_id()) = (val))
