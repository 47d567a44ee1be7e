#pragma once
// The firmware's memory map as first read, kept for /sys/firmware/memmap
// (drivers/firmware/memmap.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
// Adds [start, end] (end inclusive) with its type name, in call order.
// start > end is a fatal error. -ENOMEM when no memory is left.
[[nodiscard]] int firmware_map_add(u64 start, u64 end, const char *type);
// The same before the page allocator runs, from boot memory.
[[nodiscard]] int firmware_map_add_early(u64 start, u64 end, const char *type);
// Formats file `file` ("start", "end" or "type") of entry `index` (the
// directory "%d" under memmap) into buf as sysfs shows it. The length, or
// -ENOENT when there is no such entry or file.
[[nodiscard]] ssize_t firmware_map_show(unsigned index, const char *file, char *buf, size_t size);
__END_C
