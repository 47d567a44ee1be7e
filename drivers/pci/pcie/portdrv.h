#pragma once
// What the port driver's files share.
#include "vorix/pcieport_if.h"

#define PCIE_PORT_MAX_MSIX_ENTRIES 32

__BEGIN_C
int pcie_port_assign_msix_vectors(pci_dev *dev, int *vectors, int mask);
__END_C
