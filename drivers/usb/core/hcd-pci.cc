// PCI glue for the controller drivers: the PCI ids' driver_data names the
// hc_driver.
#include "drivers/usb/core/usb.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/pci.h"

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
	if (!dev->irq) {
		printk(KERN_ERR "%s %s: Found HC with no IRQ.  Check BIOS/PCI %s setup!\n", dev_driver_string(&dev->dev),
		       dev_name(&dev->dev), pci_name(dev));
		pci_disable_device(dev);
		return -ENODEV;
	}
	(void)dma_set_mask(&dev->dev, DMA_BIT_MASK(32));
	usb_hcd *hcd = usb_create_hcd(driver, &dev->dev, pci_name(dev));
	int retval;
	if (!hcd) {
		retval = -ENOMEM;
		goto err1;
	}
	// Both ours are memory-mapped.
	hcd->rsrc_start = pci_resource_start(dev, 0);
	hcd->rsrc_len = pci_resource_len(dev, 0);
	if (pci_request_regions(dev, driver->description)) {
		printk(KERN_DEBUG "%s %s: controller already in use\n", dev_driver_string(&dev->dev), dev_name(&dev->dev));
		retval = -EBUSY;
		goto err2;
	}
	hcd->regs = pci_iomap(dev, 0, 0);
	if (!hcd->regs) {
		printk(KERN_DEBUG "%s %s: error mapping memory\n", dev_driver_string(&dev->dev), dev_name(&dev->dev));
		retval = -EFAULT;
		goto err3;
	}
	pci_set_master(dev);
	retval = usb_add_hcd(hcd, dev->irq, IRQF_SHARED_LINE);
	if (retval != 0)
		goto err4;
	return 0;
err4:
	pci_iounmap(dev, hcd->regs);
err3:
	pci_release_regions(dev);
err2:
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
	usb_remove_hcd(hcd);
	pci_iounmap(dev, hcd->regs);
	pci_release_regions(dev);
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
