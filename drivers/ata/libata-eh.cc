// The EH run of a port: scheduling, aborts, freezing, the run itself in the
// SCSI host's error-handler thread and the hand-back of failed commands.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

extern "C" void ata_eh_freeze_port(ata_port *ap)
{
	if (!ap->ops->error_handler)
		return;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	if (ap->ops->freeze)
		ap->ops->freeze(ap);
	ap->state_flags |= ATA_PFLAG_FROZEN;
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_thaw_port(ata_port *ap)
{
	if (!ap->ops->error_handler)
		return;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags &= ~ATA_PFLAG_FROZEN;
	if (ap->ops->thaw)
		ap->ops->thaw(ap);
	spin_unlock_irqrestore(ap->lock, flags);
}

// Per-device actions spread to every device before one of them is cleared.
static void ata_eh_clear_action(ata_link *link, ata_device *dev, ata_eh_info *ehi, unsigned int action)
{
	if (!dev) {
		ehi->action &= ~action;
		for (unsigned int &da : ehi->dev_action)
			da &= ~action;
		return;
	}
	if (action & ~ATA_EH_PERDEV_MASK)
		printk(KERN_WARNING "ata%u: per-device action 0x%x carries link bits\n", link->ap->print_id, action);
	if (ehi->action & action) {
		for (unsigned int &da : ehi->dev_action)
			da |= ehi->action & action;
		ehi->action &= ~action;
	}
	ehi->dev_action[dev->devno] &= ~action;
}

extern "C" void ata_eh_about_to_do(ata_link *link, ata_device *dev, unsigned int action)
{
	ata_port *ap = link->ap;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ata_eh_clear_action(link, dev, &link->eh_request, action);
	if (!(link->eh_ctx.info.flags & ATA_EHI_QUIET))
		ap->state_flags |= ATA_PFLAG_RECOVERED;
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_done(ata_link *link, ata_device *dev, unsigned int action)
{
	ata_eh_clear_action(link, dev, &link->eh_ctx.info, action);
}

extern "C" void ata_port_eh_init(ata_port *ap)
{
	ap->link.ap = ap;
	ap->link.pmp = 0;
	init_timer(&ap->fastdrain_timer);
	INIT_LIST_HEAD(&ap->eh_done_q);
	init_waitqueue_head(&ap->eh_waiters);
}
