// A generic UIO driver for PCI devices that can mask their own INTx line
// (the interrupt-disable bit and interrupt status of PCI 2.3). It has no
// ID table: an administrator binds a device by writing its IDs to the
// driver's new_id. The handler masks the line when the device is the
// source; user space unmasks it by writing 1 to the node.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/uio_driver.h"

// info and pdev are set by probe before the interrupt is requested.
struct uio_pci_generic_dev {
	uio_info info;
	pci_dev *pdev;
	spinlock_t lock;	/* the device's command register: its INTx bit, no field */
};

static uio_pci_generic_dev *to_uio_pci_generic_dev(uio_info *info)
{
	return container_of(info, uio_pci_generic_dev, info);
}

// Sets the interrupt-disable bit to mask and reports whether the device
// had an interrupt pending (true: it was the source).
static bool set_intx_masked(uio_pci_generic_dev *gdev, bool mask, bool only_if_pending)
{
	pci_dev *pdev = gdev->pdev;
	unsigned long flags;
	u16 status, command;
	bool pending;
	spin_lock_irqsave(&gdev->lock, flags);
	(void)pci_read_config_word(pdev, PCI_STATUS, &status);
	(void)pci_read_config_word(pdev, PCI_COMMAND, &command);
	pending = status & PCI_STATUS_INTERRUPT;
	if (!only_if_pending || pending) {
		u16 want = mask ? (command | PCI_COMMAND_INTX_DISABLE) : (command & ~PCI_COMMAND_INTX_DISABLE);
		if (want != command)
			(void)pci_write_config_word(pdev, PCI_COMMAND, want);
	}
	spin_unlock_irqrestore(&gdev->lock, flags);
	return pending;
}

static int irqhandler(int, uio_info *info)
{
	return set_intx_masked(to_uio_pci_generic_dev(info), true, true) ? IRQ_HANDLED : IRQ_NONE;
}

static int irqcontrol(uio_info *info, s32 irq_on)
{
	set_intx_masked(to_uio_pci_generic_dev(info), !irq_on, false);
	return 0;
}

// The interrupt-disable bit must stick and read back, or the line could
// not be masked from the handler.
static bool verify_pci_2_3(pci_dev *pdev)
{
	u16 orig, probe;
	(void)pci_read_config_word(pdev, PCI_COMMAND, &orig);
	(void)pci_write_config_word(pdev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
	(void)pci_read_config_word(pdev, PCI_COMMAND, &probe);
	(void)pci_write_config_word(pdev, PCI_COMMAND, orig);
	return ((probe ^ orig) & PCI_COMMAND_INTX_DISABLE) != 0;
}

static int probe(pci_dev *pdev, const pci_device_id *)
{
	int err = pci_enable_device(pdev);
	if (err) {
		printk(KERN_ERR "%s: pci_enable_device failed: %d\n", "probe", err);
		return err;
	}
	if (!pdev->irq) {
		printk(KERN_WARNING "%s %s: No IRQ assigned to device: no support for interrupts?\n",
		       dev_driver_string(&pdev->dev), dev_name(&pdev->dev));
		err = -ENODEV;
		goto err_verify;
	}
	if (!verify_pci_2_3(pdev)) {
		printk(KERN_WARNING "%s %s: Device does not support masking interrupts.\n",
		       dev_driver_string(&pdev->dev), dev_name(&pdev->dev));
		err = -ENODEV;
		goto err_verify;
	}
	{
		auto *gdev = (uio_pci_generic_dev *)kzalloc(sizeof(uio_pci_generic_dev), GFP_KERNEL);
		if (!gdev) {
			err = -ENOMEM;
			goto err_verify;
		}
		gdev->pdev = pdev;
		spin_lock_init(&gdev->lock);
		gdev->info.name = "uio_pci_generic";
		gdev->info.version = "0.01.0";
		gdev->info.irq = pdev->irq;
		gdev->info.irq_flags = IRQF_SHARED_LINE;
		gdev->info.handler = irqhandler;
		gdev->info.irqcontrol = irqcontrol;
		// The memory BARs, in order, as physical regions a program maps.
		int m = 0;
		for (int bar = 0; bar < 6 && m < MAX_UIO_MAPS; bar++) {
			if (!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM) || !pci_resource_len(pdev, bar))
				continue;
			gdev->info.mem[m].name = "bar";
			gdev->info.mem[m].addr = pci_resource_start(pdev, bar);
			gdev->info.mem[m].size = pci_resource_len(pdev, bar);
			gdev->info.mem[m].memtype = UIO_MEM_PHYS;
			m++;
		}
		err = uio_register_device(&pdev->dev, &gdev->info);
		if (err) {
			kfree(gdev);
			goto err_verify;
		}
		pci_set_drvdata(pdev, gdev);
	}
	return 0;
err_verify:
	pci_disable_device(pdev);
	return err;
}

static void remove(pci_dev *pdev)
{
	auto *gdev = (uio_pci_generic_dev *)pci_get_drvdata(pdev);
	uio_unregister_device(&gdev->info);
	pci_disable_device(pdev);
	kfree(gdev);
}

static pci_driver uio_pci_driver = {
	.name = "uio_pci_generic",
	.id_table = nullptr,
	.probe = probe,
	.remove = remove,
};

static int __init uio_pci_init(void)
{
	return pci_register_driver(&uio_pci_driver);
}
module_init(uio_pci_init);
