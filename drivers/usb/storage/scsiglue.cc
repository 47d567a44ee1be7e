// The SCSI host template of a mass-storage interface: one command at a
// time, handed to the control thread.
#include "drivers/usb/storage/usb.h"
#include "vorix/errno.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/spinlock.h"

static int queuecommand(scsi_cmnd *srb, void (*done)(scsi_cmnd *))
{
	us_data *us = host_to_us(srb->device->host);
	if (us->srb != nullptr) {
		printk(KERN_ERR "usb-storage: Error in %s: us->srb = %p\n", "queuecommand", (void *)us->srb);
		return SCSI_MLQUEUE_HOST_BUSY;
	}
	if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags)) {
		srb->result = DID_NO_CONNECT << 16;
		done(srb);
		return 0;
	}
	srb->scsi_done = done;
	us->srb = srb;
	complete(&us->cmnd_ready);
	return 0;
}

static int command_abort(scsi_cmnd *srb)
{
	Scsi_Host *host = srb->device->host;
	us_data *us = host_to_us(host);
	spin_lock_irq(host->host_lock);
	if (us->srb != srb) {
		spin_unlock_irq(host->host_lock);
		return FAILED;
	}
	set_bit(US_FLIDX_TIMED_OUT, &us->dflags);
	if (!test_bit(US_FLIDX_RESETTING, &us->dflags)) {
		set_bit(US_FLIDX_ABORTING, &us->dflags);
		usb_stor_stop_transport(us);
	}
	spin_unlock_irq(host->host_lock);
	wait_for_completion(&us->notify);
	return SUCCESS;
}

static int device_reset(scsi_cmnd *srb)
{
	us_data *us = host_to_us(srb->device->host);
	mutex_lock(&us->dev_mutex);
	int result = us->transport_reset(us);
	mutex_unlock(&us->dev_mutex);
	return result < 0 ? FAILED : SUCCESS;
}

static int slave_configure(scsi_device *sdev)
{
	// Many bridges take no more than 240 sectors a command.
	if (sdev->max_sectors == 0 || sdev->max_sectors > 240)
		sdev->max_sectors = 240;
	return 0;
}

const scsi_host_template usb_stor_host_template = {
	.name = "usb-storage",
	.proc_name = "usb-storage",
	.queuecommand = queuecommand,
	.eh_abort_handler = command_abort,
	.eh_device_reset_handler = device_reset,
	.eh_target_reset_handler = nullptr,
	.eh_bus_reset_handler = device_reset,
	.eh_host_reset_handler = nullptr,
	.slave_alloc = nullptr,
	.slave_configure = slave_configure,
	.slave_destroy = nullptr,
	.change_queue_depth = nullptr,
	.ioctl = nullptr,
	.bios_param = nullptr,
	.eh_strategy_handler = nullptr,
	.can_queue = 1,
	.this_id = -1,
	.sg_tablesize = 1,
	.max_sectors = 240,
	.cmd_per_lun = 1,
	.skip_settle_delay = 1,
	.unchecked_isa_dma = 0,
	.emulated = 1,
};
