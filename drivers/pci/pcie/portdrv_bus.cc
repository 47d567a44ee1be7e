// The "pci_express" bus: one device per service of a port, matched to
// the service drivers by service and port type.
#include "vorix/pcieport_if.h"

static int pcie_port_bus_match(device *dev, device_driver *drv)
{
	if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
		return 0;
	pcie_device *pciedev = to_pcie_device(dev);
	pcie_port_service_driver *driver = to_service_driver(drv);
	if (driver->service != pciedev->service)
		return 0;
	if (driver->port_type != PCIE_ANY_PORT) {
		auto *port_data = (pcie_port_data *)pci_get_drvdata(pciedev->port);
		if (!port_data || driver->port_type != port_data->port_type)
			return 0;
	}
	return 1;
}

bus_type pcie_port_bus_type = {
	.name = "pci_express",
	.bus_attrs = nullptr,
	.dev_attrs = nullptr,
	.drv_attrs = nullptr,
	.match = pcie_port_bus_match,
};

extern "C" int pcie_port_bus_register(void) { return bus_register(&pcie_port_bus_type); }
extern "C" void pcie_port_bus_unregister(void) { bus_unregister(&pcie_port_bus_type); }
