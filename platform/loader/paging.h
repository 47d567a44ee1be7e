#pragma once
#include "loader.h"

// Builds the identity mapping of the first 4 GB; returns the top-level
// table's physical address.
u32 paging_build_identity(void);
