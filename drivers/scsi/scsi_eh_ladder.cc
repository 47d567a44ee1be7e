// The recovery ladder for one command: abort, then ever wider resets, and
// the device goes offline when nothing brings it back.
#include "vorix/printk.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "scsi_priv.h"

static const char *const rung_names[6] = {"offline", "abort", "device reset", "target reset", "bus reset",
					 "host reset"};

int scsi_eh_ladder(scsi_cmnd *cmd, int (*tur)(scsi_cmnd *cmd))
{
	const scsi_host_template *t = cmd->device->host->hostt;
	scsi_device *sdev = cmd->device;
	int (*const rungs[])(scsi_cmnd *) = {
		t->eh_abort_handler, t->eh_device_reset_handler, t->eh_target_reset_handler,
		t->eh_bus_reset_handler, t->eh_host_reset_handler,
	};
	for (int i = 0; i < 5; i++) {
		if (!rungs[i] || rungs[i](cmd) != SUCCESS)
			continue;
		if (i > 0) {
			sdev->reset_seen = 1;
			sdev->expect_unit_attention = 1;
		}
		// An abort alone proves nothing about the device; it must answer.
		if (!scsi_device_online(sdev) || !tur || !tur(cmd))
			return i + 1;
	}
	printk(KERN_INFO "scsi %u:%u:%u:%u: Device offlined - not ready after error recovery\n",
	       sdev->host->host_no, sdev->channel, sdev->id, sdev->lun);
	sdev->sdev_state = SDEV_OFFLINE;
	return 0;
}

const char *scsi_eh_rung_name(int rung)
{
	return rung >= 0 && rung < 6 ? rung_names[rung] : "?";
}
