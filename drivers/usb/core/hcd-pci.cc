// PCI glue for the controller drivers: the PCI ids' driver_data names the
// hc_driver.
#include "drivers/usb/core/usb.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/irq.h"
#include "vorix/pci.h"

// Gives back the controller's registers: the memory window (unmapped, if
// it was mapped) or the I/O ports the probe claimed.
static void usb_hcd_pci_release_regs(usb_hcd *hcd)
{
	if (hcd->driver->flags & HCD_MEMORY) {
		if (hcd->regs)
			iounmap(hcd->regs);
		release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
	} else {
		release_region(hcd->rsrc_start, hcd->rsrc_len);
	}
}

// Takes things in a fixed order: the device enabled, the hcd, its registers, then the running
// host. The err labels undo this in reverse, one falling into the next, so a new failure path must
// jump to the label for the last step that succeeded.
extern "C" int usb_hcd_pci_probe(pci_dev *dev, const pci_device_id *id)
{
	if (usb_disabled())
		return -ENODEV;
	if (!id)
		return -EINVAL;
	auto *driver = (const hc_driver *)id->driver_data;
	if (!driver)
		return -EINVAL;
	if (pci_enable_device(dev) < 0)
		return -ENODEV;
	dev->current_state = PCI_D0;
	int retval;
	usb_hcd *hcd;
	if (!dev->irq) {
		printk(KERN_ERR "%s %s: Found HC with no IRQ.  Check BIOS/PCI %s setup!\n", dev_driver_string(&dev->dev),
		       dev_name(&dev->dev), pci_name(dev));
		retval = -ENODEV;
		goto err1;
	}
	(void)dma_set_mask(&dev->dev, DMA_BIT_MASK(32));
	// This also stores the hcd as the device's driver data, which is where remove and shutdown
	// look for it.
	hcd = usb_create_hcd(driver, &dev->dev, pci_name(dev));
	if (!hcd) {
		retval = -ENOMEM;
		goto err1;
	}
	if (driver->flags & HCD_MEMORY) {
		hcd->rsrc_start = pci_resource_start(dev, 0);
		hcd->rsrc_len = pci_resource_len(dev, 0);
		if (!request_mem_region(hcd->rsrc_start, hcd->rsrc_len, driver->description)) {
			printk(KERN_DEBUG "%s %s: controller already in use\n", dev_driver_string(&dev->dev),
			       dev_name(&dev->dev));
			retval = -EBUSY;
			goto err2;
		}
		hcd->regs = ioremap_nocache(hcd->rsrc_start, (unsigned long)hcd->rsrc_len);
		// The region is held but regs is null here; err3 copes, as the release helper unmaps only
		// a non-null regs.
		if (!hcd->regs) {
			printk(KERN_DEBUG "%s %s: error mapping memory\n", dev_driver_string(&dev->dev),
			       dev_name(&dev->dev));
			retval = -EFAULT;
			goto err3;
		}
	} else {
		int region;
		// Takes the first I/O region that can be claimed. A busy one is passed over, so region
		// reaches PCI_ROM_RESOURCE only when none was claimed.
		for (region = 0; region < PCI_ROM_RESOURCE; region++) {
			if (!(pci_resource_flags(dev, region) & IORESOURCE_IO))
				continue;
			hcd->rsrc_start = pci_resource_start(dev, region);
			hcd->rsrc_len = pci_resource_len(dev, region);
			if (request_region(hcd->rsrc_start, hcd->rsrc_len, driver->description))
				break;
		}
		if (region == PCI_ROM_RESOURCE) {
			printk(KERN_DEBUG "%s %s: no i/o regions available\n", dev_driver_string(&dev->dev),
			       dev_name(&dev->dev));
			retval = -EBUSY;
			goto err2;
		}
	}
	// Must come before usb_add_hcd, which starts the controller and so may set off its first DMA.
	pci_set_master(dev);
	retval = usb_add_hcd(hcd, dev->irq, IRQF_SHARED_LINE);
	if (retval != 0)
		goto err3;
	return 0;
err3:
	usb_hcd_pci_release_regs(hcd);
err2:
	// Cleared before the reference goes, so that the device is not left pointing at a freed hcd.
	pci_set_drvdata(dev, nullptr);
	usb_put_hcd(hcd);
err1:
	pci_disable_device(dev);
	printk(KERN_ERR "%s %s: init %s fail, %d\n", dev_driver_string(&dev->dev), dev_name(&dev->dev), pci_name(dev),
	       retval);
	return retval;
}

extern "C" void usb_hcd_pci_remove(pci_dev *dev)
{
	auto *hcd = (usb_hcd *)pci_get_drvdata(dev);
	if (!hcd)
		return;
	// The controller must be stopped and its interrupt freed while the registers are still mapped,
	// since both the driver's stop and its interrupt handler may use them.
	usb_remove_hcd(hcd);
	usb_hcd_pci_release_regs(hcd);
	pci_set_drvdata(dev, nullptr);
	usb_put_hcd(hcd);
	pci_disable_device(dev);
}

extern "C" void usb_hcd_pci_shutdown(pci_dev *dev)
{
	auto *hcd = (usb_hcd *)pci_get_drvdata(dev);
	if (hcd && test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) && hcd->driver->shutdown) {
		hcd->driver->shutdown(hcd);
		// A quiesced controller must not master the bus into the next
		// kernel's memory.
		pci_disable_device(dev);
	}
}
