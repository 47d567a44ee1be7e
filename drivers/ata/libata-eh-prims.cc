// The EH thread's small primitives: freezing, action bookkeeping and
// disabling a device.
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

extern "C" void ata_eh_freeze_port(ata_port *ap)
{
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags |= ATA_PFLAG_FROZEN;
	if (ap->ops->freeze)
		ap->ops->freeze(ap);
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_thaw_port(ata_port *ap)
{
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags &= ~ATA_PFLAG_FROZEN;
	if (ap->ops->thaw)
		ap->ops->thaw(ap);
	spin_unlock_irqrestore(ap->lock, flags);
}

// The request loses the action: an interrupt during it asks anew.
extern "C" void ata_eh_about_to_do(ata_port *ap, ata_device *dev, unsigned int action)
{
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	if (dev)
		ap->eh_request.dev_action[dev->devno] &= ~action;
	else
		ap->eh_request.action &= ~action;
	ap->state_flags |= ATA_PFLAG_RECOVERED;
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_done(ata_port *ap, ata_device *dev, unsigned int action)
{
	ata_eh_context *ehc = &ap->eh_ctx;
	if (dev) {
		ehc->info.dev_action[dev->devno] &= ~action;
	} else {
		ehc->info.action &= ~action;
		for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
			ehc->info.dev_action[i] &= ~action;
	}
}

extern "C" void ata_dev_disable(ata_device *dev)
{
	if (!ata_dev_enabled(dev))
		return;
	printk(KERN_WARNING "ata%u.%02u: disabled\n", dev->ap->print_id, dev->devno);
	ata_acpi_on_disable(dev);
	// The disabled form of a class is the next number.
	dev->class_++;
	ata_ering_clear(&dev->ering);
}
