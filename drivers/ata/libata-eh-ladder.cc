// The reset ladder: each try gets its own deadline; a failed try waits out
// what is left of it, and the link goes down a speed before the last one.
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/printk.h"

extern "C" int ata_eh_reset_ladder(unsigned int log_id, const ata_reset_ladder_ops *ops, void *arg)
{
	int err = -EOPNOTSUPP;
	for (int try_ = 0; try_ < ATA_EH_RESET_TRIES; try_++) {
		unsigned long deadline = ops->now(arg) + ata_eh_reset_timeouts[try_];
		if (try_)
			ops->freeze(arg);
		printk(KERN_INFO "ata%u: hard resetting link\n", log_id);
		err = ops->reset(arg, deadline);
		if (!err || try_ == ATA_EH_RESET_TRIES - 1)
			break;
		unsigned long now = ops->now(arg);
		if ((long)(deadline - now) > 0) {
			unsigned int left = (unsigned int)(deadline - now);
			printk(KERN_WARNING "ata%u: reset failed (errno=%d), retrying in %u secs\n", log_id, err,
			       (left + 999) / 1000);
			ops->sleep(arg, left);
		}
		if (try_ == ATA_EH_RESET_TRIES - 2)
			ops->lower_speed(arg);
	}
	return err;
}
