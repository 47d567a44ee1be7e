// Host power management: suspend and resume requests carried out by each
// port's EH, the PCI glue around them, the port's deferred task and the
// PCI configuration-bit test of controller drivers.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/workqueue.h"

// Carries suspend and resume from the PCI device down to the ports, next to helpers for the
// deferred task and a configuration-bit test. ata_pci_device_suspend stops the host first and the
// PCI function second; ata_pci_device_resume goes the other way. Both reach ata_host_request_pm,
// which posts the event to a port under its lock and leaves the work to EH. Suspend waits for the
// outcome, resume does not. ata_pio_queue_task stores the argument before queueing, so that the
// task finds it.
extern "C" void ata_pio_queue_task(ata_port *ap, void *data, unsigned long delay_ms)
{
	ap->deferred_task_arg = data;
	(void)queue_delayed_work(ata_wq, &ap->deferred_task, msecs_to_jiffies((unsigned int)delay_ms));
}

// A task that has not started is cancelled, not run early; one already running is waited for, so
// the caller must hold no lock the task needs.
extern "C" void ata_port_flush_task(ata_port *ap)
{
	// A port allocated outside ata_port_alloc has no task to wait for.
	if (ap->deferred_task.work.func)
		(void)cancel_delayed_work_sync(&ap->deferred_task);
	if (ap->msg_mask & ATA_MSG_CTL)
		printk(KERN_DEBUG "ata%u: %s: EXIT\n", ap->log_id, "ata_port_flush_task");
}

// With wait set, the first port to report an error ends the loop and later ports get no request.
// Without it the return is 0 and says nothing of the outcome.
extern "C" int ata_host_request_pm(ata_host *host, unsigned int event, unsigned int action, unsigned int ehi_flags,
				   int wait)
{
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		// An earlier request is still on its way: let it finish first.
		if (ap->state_flags & ATA_PFLAG_PM_PENDING) {
			ata_port_wait_eh(ap);
			if (ap->state_flags & ATA_PFLAG_PM_PENDING)
				printk(KERN_WARNING "ata%u: PM request still pending\n", ap->log_id);
		}
		int rc = 0;
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		ap->pm_event = event;
		if (wait)
			ap->pm_result = &rc;
		ap->state_flags |= ATA_PFLAG_PM_PENDING;
		ata_link *link;
		ata_for_each_link(link, ap, HOST_FIRST) {
			link->eh_request.action |= action;
			link->eh_request.flags |= ehi_flags;
		}
		ata_port_schedule_eh(ap);
		spin_unlock_irqrestore(ap->lock, flags);
		if (wait) {
			ata_port_wait_eh(ap);
			if (ap->state_flags & ATA_PFLAG_PM_PENDING) {
				printk(KERN_WARNING "ata%u: PM request not carried out\n", ap->log_id);
				// pm_result points at rc in this stack frame. Clearing it under the lock keeps a
				// late EH from writing there once rc is gone.
				spin_lock_irqsave(ap->lock, flags);
				ap->pm_result = nullptr;
				spin_unlock_irqrestore(ap->lock, flags);
			}
			if (rc)
				return rc;
		}
	}
	return 0;
}

extern "C" int ata_host_suspend(ata_host *host, unsigned int event)
{
	for (unsigned int i = 0; i < host->port_count; i++) {
		ata_port *ap = host->ports[i];
		ata_link *link;
		ata_for_each_link(link, ap, PMP_FIRST) {
			for (ata_device &dev : ata_link_devices(link)) {
				(void)ata_dev_set_dipm(&dev, ATA_LPM_MAX_POWER);
				if (ap->ops->lpm_disable)
					ap->ops->lpm_disable(ap);
			}
		}
	}
	unsigned int ehi_flags = ATA_EHI_QUIET;
	// Suspend proper: nothing to look into or recover on the way down.
	if (event == PM_EVENT_SUSPEND)
		ehi_flags |= ATA_EHI_NO_AUTOPSY | ATA_EHI_NO_RECOVERY;
	return ata_host_request_pm(host, event, 0, ehi_flags, 1);
}

extern "C" void ata_host_resume(ata_host *host)
{
	(void)ata_host_request_pm(host, PM_EVENT_ON, ATA_EH_RESET, ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET, 0);
	for (unsigned int i = 0; i < host->port_count; i++)
		ata_lpm_schedule(host->ports[i], host->ports[i]->lpm_policy);
}

extern "C" void ata_pci_device_do_suspend(pci_dev *pdev, unsigned int event)
{
	(void)pci_save_state(pdev);
	// The state was saved first, while the device was still enabled and powered; D3hot can lose
	// it.
	pci_disable_device(pdev);
	if (event & (PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE))
		(void)pci_set_power_state(pdev, PCI_D3hot);
}

extern "C" int ata_pci_device_do_resume(pci_dev *pdev)
{
	(void)pci_set_power_state(pdev, PCI_D0);
	// Registers are restored once the device is back in D0, and bus mastering waits until enabling
	// has worked.
	pci_restore_state(pdev);
	int rc = pcim_enable_device(pdev);
	if (rc) {
		printk(KERN_ERR "%s %s: failed to enable device after resume (%d)\n", dev_driver_string(&pdev->dev),
		       dev_name(&pdev->dev), rc);
		return rc;
	}
	pci_set_master(pdev);
	return 0;
}

extern "C" int ata_pci_device_suspend(pci_dev *pdev, unsigned int event)
{
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	int rc = ata_host_suspend(host, event);
	if (rc)
		return rc;
	ata_pci_device_do_suspend(pdev, event);
	return 0;
}

extern "C" int ata_pci_device_resume(pci_dev *pdev)
{
	auto *host = (ata_host *)pci_get_drvdata(pdev);
	int rc = ata_pci_device_do_resume(pdev);
	if (!rc)
		ata_host_resume(host);
	return rc;
}

// Returns 1 on a match, 0 on none and -EINVAL for a width other than 1, 2 or 4 bytes, so a caller
// must compare with 1 and not just test for nonzero. With mask and val both 0x80, a byte of 0x8a
// gives 1.
extern "C" int pci_test_config_bits(pci_dev *pdev, const pci_bits *bits)
{
	unsigned long val = 0;
	switch (bits->width) {
	case 1: {
		u8 v;
		pci_read_config_byte(pdev, (int)bits->reg, &v);
		val = v;
		break;
	}
	case 2: {
		u16 v;
		pci_read_config_word(pdev, (int)bits->reg, &v);
		val = v;
		break;
	}
	case 4: {
		u32 v;
		pci_read_config_dword(pdev, (int)bits->reg, &v);
		val = v;
		break;
	}
	default:
		return -EINVAL;
	}
	return (val & bits->mask) == bits->val ? 1 : 0;
}
