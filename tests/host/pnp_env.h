#pragma once
// A machine for the PnP resource code: the busy I/O and memory ranges,
// interrupt lines and DMA channels, and the PCI devices it consults.
#include <set>
#include <utility>
#include <vector>
#include "vorix/pci.h"
#include "vorix/pnp.h"

struct pnp_env_pci {
	unsigned irq;
	unsigned class_rev;	/* configuration register 0x08 */
	std::vector<std::pair<u64, u64>> bars;	/* I/O BARs: start, end */
};

void pnp_env_reset();
void pnp_env_busy_io(u64 start, u64 end);
void pnp_env_busy_irq(unsigned irq);
void pnp_env_busy_dma(unsigned dma);
void pnp_env_add_pci(const pnp_env_pci &p);

// A device on no bus, with its lists ready; in pnp_global when listed.
pnp_dev *pnp_env_dev(const char *id, bool listed = true, int capabilities = PNP_CONFIGURABLE);
void pnp_env_free_all();
