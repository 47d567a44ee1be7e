// The "pcieport" PCI driver: binds every PCI Express port, creates its
// service devices and hands the error-recovery calls the port receives
// on to the service drivers below it.
#include "vorix/aer.h"
#include "vorix/init.h"
#include "vorix/pcieport_if.h"
#include "vorix/printk.h"
#include "drivers/pci/pcie/portdrv.h"

// Connects the PCI core to the port services. Init registers the service bus and then the driver;
// probe accepts only PCI Express ports, has the core create the service devices and saves the
// port's config space. Each error-recovery callback of the port walks the child devices, calls the
// matching hook of their bound drivers and merges the answers into one vote. The power-management
// callbacks go the same way to the core's suspend and resume.
static int pcie_portdrv_probe(pci_dev *dev, const pci_device_id *)
{
	int status = pcie_port_device_probe(dev);
	if (status)
		return status;
	if (!dev->irq && dev->pin)
		pci_printk(KERN_WARNING, dev, "device [%04x:%04x] has invalid IRQ; check vendor BIOS\n", dev->vendor,
		           dev->device);
	// On failure the registration has already undone its own steps, so the status is simply passed
	// on.
	status = pcie_port_device_register(dev);
	if (status)
		return status;
	(void)pci_save_state(dev);
	return 0;
}

static void pcie_portdrv_remove(pci_dev *dev) { pcie_port_device_remove(dev); }

// The bound service driver's error hooks of a child on the service bus.
static const pci_error_handlers *service_err_handler(device *dev)
{
	// Without a bound driver from the service bus there is nothing to cast. The result may also be
	// null because the driver has no hooks, so callers test both the table and the hook they want.
	if (dev->bus != &pcie_port_bus_type || !dev->driver)
		return nullptr;
	return to_service_driver(dev->driver)->err_handler;
}

// Carries the arguments and the running vote through the void pointer of device_for_each_child.
// The hooks are given the port, not their service device.
struct port_vote {
	pci_dev *port;
	pci_channel_state_t state;
	pci_ers_result_t result;
};

static int error_detected_iter(device *dev, void *data)
{
	auto *v = (port_vote *)data;
	const pci_error_handlers *err = service_err_handler(dev);
	if (err && err->error_detected)
		v->result = merge_recovery_vote(v->result, err->error_detected(v->port, v->state));
	// Returning 0 keeps the walk going, so each child is heard whatever the earlier ones voted.
	return 0;
}

static pci_ers_result_t pcie_portdrv_error_detected(pci_dev *dev, pci_channel_state_t error)
{
	// Starts from the vote that gives way to any other except "none". Answers of disconnect and
	// then need-reset end as need-reset, and a later disconnect no longer changes that.
	port_vote v = {dev, error, ERS_RESULT_CAN_RECOVER};
	(void)device_for_each_child(&dev->dev, &v, error_detected_iter);
	return v.result;
}

static int mmio_enabled_iter(device *dev, void *data)
{
	auto *v = (port_vote *)data;
	const pci_error_handlers *err = service_err_handler(dev);
	if (err && err->mmio_enabled)
		v->result = merge_recovery_vote(v->result, err->mmio_enabled(v->port));
	return 0;
}

static pci_ers_result_t pcie_portdrv_mmio_enabled(pci_dev *dev)
{
	// The channel state is only a filler here, as mmio_enabled_iter does not use it. With no hooks
	// below, the port reports recovered.
	port_vote v = {dev, CHANNEL_NORMAL, ERS_RESULT_RECOVERED};
	(void)device_for_each_child(&dev->dev, &v, mmio_enabled_iter);
	return v.result;
}

static int slot_reset_iter(device *dev, void *data)
{
	auto *v = (port_vote *)data;
	const pci_error_handlers *err = service_err_handler(dev);
	if (err && err->slot_reset)
		v->result = merge_recovery_vote(v->result, err->slot_reset(v->port));
	return 0;
}

static pci_ers_result_t pcie_portdrv_slot_reset(pci_dev *dev)
{
	// A frozen port has been through a reset and lost its settings. The config space saved at
	// probe is put back, with state_saved set first so that it counts as present, and the port is
	// enabled before the service drivers' hooks run and touch it.
	if (dev->error_state == CHANNEL_FROZEN) {
		dev->state_saved = 1;
		(void)pci_restore_state(dev);
		if (!pci_enable_device(dev))
			pci_set_master(dev);
		(void)pci_enable_pcie_error_reporting(dev);
	}
	port_vote v = {dev, CHANNEL_NORMAL, ERS_RESULT_RECOVERED};
	(void)device_for_each_child(&dev->dev, &v, slot_reset_iter);
	return v.result;
}

// The data pointer is the port itself here, not a port_vote: resume has no result to merge.
static int resume_iter(device *dev, void *data)
{
	const pci_error_handlers *err = service_err_handler(dev);
	if (err && err->resume)
		err->resume((pci_dev *)data);
	return 0;
}

static void pcie_portdrv_err_resume(pci_dev *dev) { (void)device_for_each_child(&dev->dev, dev, resume_iter); }

static const pci_error_handlers pcie_portdrv_err_handler = {
	.error_detected = pcie_portdrv_error_detected,
	.mmio_enabled = pcie_portdrv_mmio_enabled,
	.link_reset = nullptr,
	.slot_reset = pcie_portdrv_slot_reset,
	.resume = pcie_portdrv_err_resume,
};

static int pcie_port_pm_suspend(device *dev) { return pcie_port_device_suspend(to_pci_dev(dev)); }
static int pcie_port_pm_resume(device *dev) { return pcie_port_device_resume(to_pci_dev(dev)); }

// Suspend, freeze and power-off all take the one path down, and their counterparts the one path
// up.
static const dev_pm_ops pcie_portdrv_pm_ops = {
	.suspend = pcie_port_pm_suspend,
	.resume = pcie_port_pm_resume,
	.freeze = pcie_port_pm_suspend,
	.thaw = pcie_port_pm_resume,
	.poweroff = pcie_port_pm_suspend,
	.restore = pcie_port_pm_resume,
};

// Any vendor, with the full 24-bit class compared: PCI-to-PCI bridges and host bridges whose
// programming interface is 0. Class 0x060401 would not match. Bridges that are not PCI Express
// ports match as well and are turned away in probe. The empty entry ends the table.
static const pci_device_id port_pci_ids[] = {
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = 0x060400, .class_mask = 0xffffff, .driver_data = 0},
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = 0x060000, .class_mask = 0xffffff, .driver_data = 0},
	{},
};

static pci_driver pcie_portdriver = {
	.node = {nullptr, nullptr},
	.name = "pcieport",
	.id_table = port_pci_ids,
	.probe = pcie_portdrv_probe,
	.remove = pcie_portdrv_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = nullptr,
	.err_handler = &pcie_portdrv_err_handler,
	.driver = {.name = nullptr, .bus = nullptr, .owner = nullptr, .mod_name = nullptr,
		   .suppress_bind_attrs = false, .probe = nullptr, .remove = nullptr, .shutdown = nullptr,
		   .suspend = nullptr, .resume = nullptr, .groups = nullptr, .pm = &pcie_portdrv_pm_ops,
		   .p = nullptr},
	.dynids = {},
};

static int __init pcie_portdrv_init(void)
{
	// The bus must exist first, because registering the driver can probe ports at once, and each
	// probe puts devices on that bus.
	int retval = pcie_port_bus_register();
	if (retval) {
		printk(KERN_WARNING "PCIE: bus_register error: %d\n", retval);
		return retval;
	}
	retval = __pci_register_driver(&pcie_portdriver, nullptr, "pcieportdrv");
	// Without the driver nothing would ever use the bus, so it is taken out again.
	if (retval)
		pcie_port_bus_unregister();
	return retval;
}
device_initcall(pcie_portdrv_init);
