// The port driver's core: which services a port has, one interrupt mode
// for all of them, the service devices and the service drivers' wrappers.
#include "vorix/aer.h"
#include "vorix/pcieport_if.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "drivers/pci/pcie/portdrv.h"

// Splits one PCI Express port into a child device per service and routes driver calls to whichever
// service driver is bound to it. Registration reads the port's type and services, settles the
// interrupts, enables the port and then creates the children; removal takes the same things down,
// children first. The per-port record sits in the port's driver data and holds the port type and
// interrupt mode, so it has to exist before the first child and outlive the last one. Service
// drivers register through a wrapper that puts this code's probe and remove in front of their own.
static int pcie_port_probe_service(device *dev)
{
	if (!dev || !dev->driver)
		return -ENODEV;
	pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (!driver->probe)
		return -ENODEV;
	pcie_device *pciedev = to_pcie_device(dev);
	int status = driver->probe(pciedev);
	if (!status) {
		printk(KERN_DEBUG "%s %s: service driver %s loaded\n", dev_driver_string(dev), dev_name(dev),
		       driver->name);
		get_device(dev);
	}
	return status;
}

static int pcie_port_remove_service(device *dev)
{
	if (!dev || !dev->driver)
		return 0;
	pcie_device *pciedev = to_pcie_device(dev);
	pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (driver->remove) {
		printk(KERN_DEBUG "%s %s: unloading service driver %s\n", dev_driver_string(dev), dev_name(dev),
		       driver->name);
		driver->remove(pciedev);
		put_device(dev);
	}
	return 0;
}

static void pcie_port_shutdown_service(device *) {}

// Fills in the embedded generic driver, overwriting what the caller had there. The service and
// port type must be set before the call, because the bus match reads them as soon as the driver is
// registered.
extern "C" int pcie_port_service_register(pcie_port_service_driver *sdrv)
{
	sdrv->driver.name = sdrv->name;
	sdrv->driver.bus = &pcie_port_bus_type;
	sdrv->driver.probe = pcie_port_probe_service;
	sdrv->driver.remove = pcie_port_remove_service;
	sdrv->driver.shutdown = pcie_port_shutdown_service;
	return driver_register(&sdrv->driver);
}

extern "C" void pcie_port_service_unregister(pcie_port_service_driver *sdrv) { driver_unregister(&sdrv->driver); }

// Where a service's table entry is kept among the first nvec slots.
static int msix_slot(msix_entry *entries, int *nvec, u16 entry)
{
	// Services that signal the same entry share a slot. If the first asks for entry 2 it gets slot
	// 0 and nvec becomes 1; a second request for entry 2 gets slot 0 again and nvec stays 1. The
	// array needs room for one more entry on each new number.
	for (int j = 0; j < *nvec; j++)
		if (entries[j].entry == entry)
			return j;
	entries[*nvec].entry = entry;
	return (*nvec)++;
}

// Returns 0 with vectors[] filled for each service, -1 where a service has none. On any other
// result MSI-X is off and vectors[] is untouched, so the caller can try another mode.
static int pcie_port_assign_msix_vectors(pci_dev *dev, int *vectors, int mask)
{
	int nr_entries = pci_msix_table_size(dev);
	if (!nr_entries)
		return -EINVAL;
	if (nr_entries > PCIE_PORT_MAX_MSIX_ENTRIES)
		nr_entries = PCIE_PORT_MAX_MSIX_ENTRIES;
	auto *msix_entries = (msix_entry *)kzalloc(sizeof(msix_entry) * nr_entries, GFP_KERNEL);
	if (!msix_entries)
		return -ENOMEM;
	// The whole table, up to the limit, is enabled first. Which entry a service signals is read
	// only afterwards, since a port may report a different message number depending on the
	// interrupt mode in force.
	for (int i = 0; i < nr_entries; i++)
		msix_entries[i].entry = (u16)i;
	int status = pci_enable_msix(dev, msix_entries, nr_entries);
	if (status)
		goto exit;

	{
		int idx[PCIE_PORT_DEVICE_MAXSERVICES];
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
			idx[i] = -1;
		// The table entries the services use, in the order they claim
		// them; a port that uses fewer than its table holds is enabled
		// again with only those.
		msix_entry used[PCIE_PORT_MAX_MSIX_ENTRIES] = {};
		int nvec = 0;
		int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
		// Power management and hot-plug share one message number, held in bits 13 to 9 of the
		// capability's flags word, so both get the same slot.
		if (mask & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP)) {
			u16 reg16 = 0;
			(void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg16);
			int entry = (reg16 >> 9) & 0x1f;
			// An entry beyond those enabled could never be delivered here, so the port is refused
			// MSI-X altogether.
			if (entry >= nr_entries)
				goto error;
			int j = msix_slot(used, &nvec, (u16)entry);
			idx[0] = j;	/* power-management events */
			idx[2] = j;	/* hot-plug */
		}
		if (mask & PCIE_PORT_SERVICE_AER) {
			int aer = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
			u32 reg32 = 0;
			(void)pci_read_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, &reg32);
			// The message number is the top five bits of the root error status: 0x10000000 gives
			// entry 2.
			int entry = (int)(reg32 >> 27);
			if (entry >= nr_entries)
				goto error;
			idx[1] = msix_slot(used, &nvec, (u16)entry);
		}
		// With a table of 8 and two entries in use, MSI-X is switched off and on again with just
		// those two. The second enable fills in the vectors afresh, so they must not be read
		// before this point. If it fails, MSI-X is already off and nothing more needs undoing.
		if (nvec != nr_entries) {
			pci_disable_msix(dev);
			for (int j = 0; j < nvec; j++)
				msix_entries[j].entry = used[j].entry;
			status = pci_enable_msix(dev, msix_entries, nvec);
			if (status)
				goto exit;
		}
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
			vectors[i] = -1;
			if (idx[i] < 0)
				continue;
			// Matched by table entry and not by position, which works both for the full list and
			// for the shortened one.
			for (int j = 0; j < nvec; j++)
				if (msix_entries[j].entry == used[idx[i]].entry)
					vectors[i] = (int)msix_entries[j].vector;
		}
	}
exit:
	kfree(msix_entries);
	return status;
error:
	pci_disable_msix(dev);
	status = -EIO;
	goto exit;
}

// One interrupt mode for all services: MSI-X, else MSI, else the pin.
static int init_service_irqs(pci_dev *dev, int *irqs, int mask)
{
	int irq = -1;
	int mode = PCIE_PORT_NO_IRQ;
	// Any nonzero status, positive or negative, counts as no MSI-X and leads to the next mode.
	if (!pcie_port_assign_msix_vectors(dev, irqs, mask)) {
		mode = PCIE_PORT_MSIX_MODE;
		goto out;
	}
	if (!pci_enable_msi(dev)) {
		mode = PCIE_PORT_MSI_MODE;
		irq = (int)dev->irq;
	} else if (dev->pin) {
		mode = PCIE_PORT_INTx_MODE;
		irq = (int)dev->irq;
	}
	// In the MSI and pin modes all services share the one interrupt; without either, each slot
	// gets -1.
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		irqs[i] = irq;
out:
	irqs[3] = -1;	/* virtual channels need no interrupt */
	return mode;
}

static int get_port_device_capability(pci_dev *dev)
{
	int services = 0;
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg16);
	// The slot capabilities are read only if the port says it has a slot; hot-plug also needs the
	// slot's own hot-plug bit.
	if (reg16 & PCI_EXP_FLAGS_SLOT) {
		u32 reg32 = 0;
		(void)pci_read_config_dword(dev, pos + PCI_EXP_SLTCAP, &reg32);
		if (reg32 & PCI_EXP_SLTCAP_HPC)
			services |= PCIE_PORT_SERVICE_HP;
	}
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
		services |= PCIE_PORT_SERVICE_AER;
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC))
		services |= PCIE_PORT_SERVICE_VC;
	// Only a root port gets the power-management service.
	if (((reg16 & PCI_EXP_FLAGS_TYPE) >> 4) == PCIE_RC_PORT)
		services |= PCIE_PORT_SERVICE_PME;
	return services;
}

// Runs when the last reference to the service device goes, which is what ends the life of the
// whole record around it.
static void release_pcie_device(device *dev) { kfree(to_pcie_device(dev)); }

static int pcie_device_init(pci_dev *parent, int service_type, int irq)
{
	auto *port_data = (pcie_port_data *)pci_get_drvdata(parent);
	auto *pcie = (pcie_device *)kzalloc(sizeof(pcie_device), GFP_KERNEL);
	if (!pcie)
		return -ENOMEM;
	pcie->port = parent;
	pcie->irq = irq;
	pcie->service = (u32)service_type;
	device *dev = &pcie->device;
	dev->bus = &pcie_port_bus_type;
	dev->release = release_pcie_device;
	dev->parent = &parent->dev;
	// Port type in the high digit, counted from the root port, service bit in the low one: service
	// 2 on a root port gives "pcie02".
	int number = (port_data->port_type - PCIE_RC_PORT) << 4 | service_type;
	int retval = dev_set_name(dev, "%s:pcie%02x", pci_name(parent), number);
	// The device is not registered yet and holds no references, so the record is freed directly;
	// after device_register only put_device may do it.
	if (retval) {
		kfree(pcie);
		return retval;
	}
	retval = device_register(dev);
	if (retval) {
		// The record was never seen by anyone: drop the name with it.
		put_device(dev);
		return retval;
	}
	// A reference of our own on top of the registration's; remove_iter gives it back.
	get_device(dev);
	return 0;
}

extern "C" int pcie_port_device_probe(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return -ENODEV;
	u16 reg = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg);
	// Bits 7 to 4 of the flags word hold the port type. Endpoints and other types are turned away.
	int type = (reg >> 4) & 0xf;
	if (type == PCIE_RC_PORT || type == PCIE_SW_UPSTREAM_PORT || type == PCIE_SW_DOWNSTREAM_PORT)
		return 0;
	return -ENODEV;
}

extern "C" int pcie_port_device_register(pci_dev *dev)
{
	auto *port_data = (pcie_port_data *)kzalloc(sizeof(pcie_port_data), GFP_KERNEL);
	if (!port_data)
		return -ENOMEM;
	// Set before any child is created: pcie_device_init and the bus match both read the port type
	// through it.
	pci_set_drvdata(dev, port_data);

	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg16);
	port_data->port_type = (reg16 >> 4) & 0xf;

	int capabilities = get_port_device_capability(dev);
	int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
	int irq_mode = init_service_irqs(dev, irqs, capabilities);
	// Virtual channels are the one service that works without an interrupt. A port that has them
	// goes on with that service alone, any other is given up.
	if (irq_mode == PCIE_PORT_NO_IRQ) {
		if (!(capabilities & PCIE_PORT_SERVICE_VC)) {
			pci_set_drvdata(dev, nullptr);
			kfree(port_data);
			return -ENODEV;
		}
		capabilities = PCIE_PORT_SERVICE_VC;
	}
	port_data->port_irq_mode = irq_mode;

	int status = pci_enable_device(dev);
	if (status)
		goto error_disable_irq;
	pci_set_master(dev);
	{
		int nr_serv = 0;
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
			int service = 1 << i;
			if (!(capabilities & service))
				continue;
			// One service that fails does not stop the others; the port fails only if not a single
			// child could be made.
			if (!pcie_device_init(dev, service, irqs[i]))
				nr_serv++;
		}
		if (!nr_serv) {
			pci_disable_device(dev);
			status = -ENODEV;
			goto error_disable_irq;
		}
	}
	return 0;

error_disable_irq:
	// The vectors of a port that did not come up are given back.
	if (irq_mode == PCIE_PORT_MSIX_MODE)
		pci_disable_msix(dev);
	else if (irq_mode == PCIE_PORT_MSI_MODE)
		pci_disable_msi(dev);
	pci_set_drvdata(dev, nullptr);
	kfree(port_data);
	return status;
}

static int suspend_iter(device *dev, void *)
{
	// The cast to a service driver holds only for a bound device on the service bus, so other
	// children are passed over.
	if (dev->bus == &pcie_port_bus_type && dev->driver) {
		pcie_port_service_driver *service_driver = to_service_driver(dev->driver);
		if (service_driver->suspend)
			service_driver->suspend(to_pcie_device(dev));
	}
	return 0;
}

extern "C" int pcie_port_device_suspend(pci_dev *dev)
{
	(void)device_for_each_child(&dev->dev, nullptr, suspend_iter);
	return 0;
}

static int resume_iter(device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type && dev->driver) {
		pcie_port_service_driver *service_driver = to_service_driver(dev->driver);
		if (service_driver->resume)
			service_driver->resume(to_pcie_device(dev));
	}
	return 0;
}

extern "C" int pcie_port_device_resume(pci_dev *dev)
{
	(void)device_for_each_child(&dev->dev, nullptr, resume_iter);
	return 0;
}

static int remove_iter(device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type) {
		// Drops the reference from pcie_device_init. The registration still holds one, so the
		// device stays valid for the unregister call that follows.
		put_device(dev);
		device_unregister(dev);
	}
	return 0;
}

extern "C" void pcie_port_device_remove(pci_dev *dev)
{
	// The children go first, so the service drivers' remove functions run while the port is still
	// enabled and its vectors still exist.
	auto *port_data = (pcie_port_data *)pci_get_drvdata(dev);
	(void)device_for_each_child(&dev->dev, nullptr, remove_iter);
	pci_disable_device(dev);
	if (port_data) {
		if (port_data->port_irq_mode == PCIE_PORT_MSIX_MODE)
			pci_disable_msix(dev);
		else if (port_data->port_irq_mode == PCIE_PORT_MSI_MODE)
			pci_disable_msi(dev);
	}
	pci_set_drvdata(dev, nullptr);
	kfree(port_data);
}
