#pragma once
// PCI Express port services: each service of a port (error reporting,
// power-management events, hot-plug, virtual channels) is a device of its
// own on the "pci_express" bus, where the service drivers bind.
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/pci.h"

#define PCIE_PORT_SERVICE_PME 0x1
#define PCIE_PORT_SERVICE_AER 0x2
#define PCIE_PORT_SERVICE_HP 0x4
#define PCIE_PORT_SERVICE_VC 0x8
#define PCIE_PORT_DEVICE_MAXSERVICES 4

#define PCIE_RC_PORT 4
#define PCIE_SW_UPSTREAM_PORT 5
#define PCIE_SW_DOWNSTREAM_PORT 6
#define PCIE_ANY_PORT 7

// Interrupt mode of a whole port.
#define PCIE_PORT_NO_IRQ (-1)
#define PCIE_PORT_INTx_MODE 0
#define PCIE_PORT_MSI_MODE 1
#define PCIE_PORT_MSIX_MODE 2

struct pcie_port_data {
	int port_type;
	int port_irq_mode;
};

struct pcie_device {
	int irq;
	pci_dev *port;
	u32 service;
	void *priv_data;
	struct device device;
};

#define to_pcie_device(d) container_of(d, pcie_device, device)

static inline void set_service_data(pcie_device *dev, void *data) { dev->priv_data = data; }
static inline void *get_service_data(pcie_device *dev) { return dev->priv_data; }

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(pcie_device *dev);
	void (*remove)(pcie_device *dev);
	int (*suspend)(pcie_device *dev);
	int (*resume)(pcie_device *dev);
	const pci_error_handlers *err_handler;
	pci_ers_result_t (*reset_link)(pci_dev *dev);
	int port_type;
	u32 service;
	device_driver driver;
};

#define to_service_driver(d) container_of(d, pcie_port_service_driver, driver)

__BEGIN_C
extern bus_type pcie_port_bus_type;
[[nodiscard]] int pcie_port_service_register(pcie_port_service_driver *sdrv);
void pcie_port_service_unregister(pcie_port_service_driver *sdrv);
[[nodiscard]] int pcie_port_bus_register(void);
void pcie_port_bus_unregister(void);
[[nodiscard]] int pcie_port_device_probe(pci_dev *dev);
[[nodiscard]] int pcie_port_device_register(pci_dev *dev);
void pcie_port_device_remove(pci_dev *dev);
int pcie_port_device_suspend(pci_dev *dev);
int pcie_port_device_resume(pci_dev *dev);
// The vote merge of the recovery protocol.
pci_ers_result_t merge_recovery_vote(pci_ers_result_t orig, pci_ers_result_t new_);
__END_C
