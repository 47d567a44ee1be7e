#pragma once
// What the port driver's files share.
#include "vorix/pcieport_if.h"

#define PCIE_PORT_MAX_MSIX_ENTRIES 32

__BEGIN_C
__END_C
