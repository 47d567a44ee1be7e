#pragma once
// Which commands a caller without raw-I/O rights may send to a device.
#include "vorix/types.h"

// 0 when allowed, -EPERM otherwise.
[[nodiscard]] int sg_verify_command(const u8 *cdb, bool has_write_perm, bool has_rawio);
