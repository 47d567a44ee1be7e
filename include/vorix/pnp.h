#pragma once
// Plug-and-play devices as a PnP driver sees them: the device's name and
// its card's, its assigned resources, and the I/O ranges it could be
// configured at. The bus itself is a stand-in (kernel/pending/pnp.cc).
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/types.h"

#define PNP_MAX_RES 4

struct pnp_device_id {
	char id[8];	/* e.g. "PNP0501"; X matches any hex digit */
	unsigned long driver_data;
};

struct pnp_res {
	u64 start, len;
	bool valid;
	bool shareable;	/* interrupts only */
};

// One possible placement of an I/O window.
struct pnp_port_option {
	u64 min, max, align, size;
};

struct pnp_dev {
	device dev;
	const char *name;
	const char *card_name;	/* nullptr without a card */
	pnp_res port[PNP_MAX_RES], mem[PNP_MAX_RES], irq[PNP_MAX_RES];
	const pnp_port_option *port_options;
	unsigned int n_port_options;
	void *driver_data;
};

struct pnp_driver {
	const char *name;
	const pnp_device_id *id_table;
	int (*probe)(pnp_dev *dev, const pnp_device_id *id);
	void (*remove)(pnp_dev *dev);
};

__BEGIN_C
[[nodiscard]] int pnp_register_driver(pnp_driver *drv);
void pnp_unregister_driver(pnp_driver *drv);
__END_C
