// What a finished command's result means: done, retry, requeue or recovery.
#include "vorix/blkdev.h"
#include "vorix/device.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/spinlock.h"
#include "scsi_priv.h"

// The one retry a reset promised: taken under the host lock the reset's
// marking holds, so that one completion takes it, not each that races.
static bool scsi_take_expected_ua(scsi_device *sdev)
{
	spin_guard_irqsave g(sdev->host->host_lock);
	bool expected = sdev->expect_unit_attention;
	sdev->expect_unit_attention = false;
	return expected;
}

extern "C" int scsi_check_sense(scsi_cmnd *scmd)
{
	scsi_device *sdev = scmd->device;
	scsi_sense_hdr sshdr;
	if (!scsi_command_normalize_sense(scmd, &sshdr))
		return FAILED;
	if (scsi_sense_is_deferred(&sshdr))
		return NEEDS_RETRY;
	const u8 *sb = scmd->sense_buffer;
	if (sshdr.response_code == 0x70) {
		if (sb[2] & 0xe0)
			return SUCCESS;
	} else if (sshdr.additional_length > 3 && sb[8] == 0x4 && (sb[11] & 0xe0)) {
		return SUCCESS;
	}
	switch (sshdr.sense_key) {
	case NO_SENSE:
	case RECOVERED_ERROR:
		return SUCCESS;
	case NOT_READY:
	case UNIT_ATTENTION:
		if (scsi_take_expected_ua(sdev))
			return NEEDS_RETRY;
		if (sshdr.asc == 0x04 && sshdr.ascq == 0x01)
			return NEEDS_RETRY;
		if (sdev->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02)
			return FAILED;
		// A barrier that failed would break the order the writer relies on.
		if (scmd->request && blk_barrier_rq(scmd->request))
			return NEEDS_RETRY;
		return SUCCESS;
	case MEDIUM_ERROR:
		if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14)
			return SUCCESS;
		return NEEDS_RETRY;
	case HARDWARE_ERROR:
		return sdev->retry_hardware_error ? ADD_TO_MLQUEUE : SUCCESS;
	case ABORTED_COMMAND:
		return sshdr.asc == 0x10 ? SUCCESS : NEEDS_RETRY;
	default:
		return SUCCESS;
	}
}

extern "C" int scsi_noretry_cmd(scsi_cmnd *scmd)
{
	switch (host_byte(scmd->result)) {
	case DID_OK:
		break;
	case DID_BUS_BUSY:
		return scmd->fail_fast & REQ_FAILFAST_TRANSPORT;
	case DID_PARITY:
		return scmd->fail_fast & REQ_FAILFAST_DEV;
	case DID_ERROR:
		if (msg_byte(scmd->result) == 0 && (scmd->result & 0xff) == SAM_STAT_RESERVATION_CONFLICT)
			return 0;
		[[fallthrough]];
	case DID_SOFT_ERROR:
		return scmd->fail_fast & REQ_FAILFAST_DRIVER;
	}
	if ((scmd->result & 0xff) == SAM_STAT_CHECK_CONDITION)
		return scmd->fail_fast & REQ_FAILFAST_DEV;
	return 0;
}

static int maybe_retry(scsi_cmnd *scmd)
{
	if (++scmd->retries <= scmd->allowed && !scsi_noretry_cmd(scmd))
		return NEEDS_RETRY;
	return SUCCESS;
}

extern "C" int scsi_decide_disposition(scsi_cmnd *scmd)
{
	if (!scsi_device_online(scmd->device)) {
		if (scsi_log_level(SCSI_LOG_ERROR) > 5) {
			const device *dev = &scmd->device->sdev_gendev;
			printk(KERN_INFO "%s %s: %s: device offline - report as SUCCESS\n", dev_driver_string(dev),
			       dev_name(dev), "scsi_decide_disposition");
		}
		return SUCCESS;
	}
	switch (host_byte(scmd->result)) {
	case DID_PASSTHROUGH:
		set_host_byte(scmd, DID_OK);
		return SUCCESS;
	case DID_OK:
		break;
	case DID_NO_CONNECT:
	case DID_BAD_TARGET:
	case DID_ABORT:
	case DID_RESET:
	case DID_TRANSPORT_FAILFAST:
		return SUCCESS;
	case DID_BUS_BUSY:
	case DID_PARITY:
	case DID_SOFT_ERROR:
	case DID_TRANSPORT_DISRUPTED:
		return maybe_retry(scmd);
	case DID_ERROR:
		if (msg_byte(scmd->result) == 0 && (scmd->result & 0xff) == SAM_STAT_RESERVATION_CONFLICT)
			break;
		return maybe_retry(scmd);
	case DID_TIME_OUT:
		return scmd->cmnd[0] == TEST_UNIT_READY || scmd->cmnd[0] == INQUIRY ? SUCCESS : FAILED;
	case DID_IMM_RETRY:
		return NEEDS_RETRY;
	case DID_REQUEUE:
		return ADD_TO_MLQUEUE;
	default:
		return FAILED;
	}
	if (msg_byte(scmd->result))
		return FAILED;
	switch (scmd->result & 0xff) {
	case SAM_STAT_GOOD:
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
	case SAM_STAT_COMMAND_TERMINATED:
	case SAM_STAT_ACA_ACTIVE:
		return SUCCESS;
	case SAM_STAT_RESERVATION_CONFLICT:
		printk(KERN_INFO "%s %s: reservation conflict\n", dev_driver_string(&scmd->device->sdev_gendev),
		       dev_name(&scmd->device->sdev_gendev));
		return SUCCESS;
	case SAM_STAT_BUSY:
	case SAM_STAT_TASK_SET_FULL:
		return ADD_TO_MLQUEUE;
	case SAM_STAT_TASK_ABORTED:
		return maybe_retry(scmd);
	case SAM_STAT_CHECK_CONDITION: {
		int rtn = scsi_check_sense(scmd);
		return rtn == NEEDS_RETRY ? maybe_retry(scmd) : rtn;
	}
	default:
		return FAILED;
	}
}

// What to do with the part of a request that failed, by the sense the
// device gave: the action, and the text that describes a failure (or none).
extern "C" int scsi_io_completion_action(scsi_cmnd *cmd, const scsi_sense_hdr *sshdr, bool sense_valid,
					 bool sense_deferred, const char **description)
{
	scsi_device *sdev = cmd->device;
	*description = nullptr;
	if (host_byte(cmd->result) == DID_RESET)
		return SCSI_IO_ACTION_RETRY;
	if (!sense_valid || sense_deferred) {
		*description = "Unhandled error code";
		return SCSI_IO_ACTION_FAIL;
	}
	switch (sshdr->sense_key) {
	case NOT_READY:
		if (sshdr->asc == 0x04) {
			switch (sshdr->ascq) {
			case 0x01:	/* becoming ready */
			case 0x04:	/* format in progress */
			case 0x05:	/* rebuild in progress */
			case 0x06:	/* recalculation in progress */
			case 0x07:	/* operation in progress */
			case 0x08:	/* long write in progress */
			case 0x09:	/* self test in progress */
				return SCSI_IO_ACTION_DELAYED_RETRY;
			}
		}
		*description = "Device not ready";
		return SCSI_IO_ACTION_FAIL;
	case ILLEGAL_REQUEST:
		if (sdev->use_rw10 && sshdr->asc == 0x20 && sshdr->ascq == 0x00 &&
		    (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
			// The unit knows only the 6-byte forms.
			sdev->use_rw10 = 0;
			return SCSI_IO_ACTION_REPREP;
		}
		if (sshdr->asc == 0x10)
			*description = "Host Data Integrity Failure";
		return SCSI_IO_ACTION_FAIL;
	case UNIT_ATTENTION:
		if (sdev->removable) {
			sdev->changed = 1;
			*description = "Media Changed";
			return SCSI_IO_ACTION_FAIL;
		}
		return SCSI_IO_ACTION_RETRY;
	case ABORTED_COMMAND:
		if (sshdr->asc == 0x10)
			*description = "Target Data Integrity Failure";
		return SCSI_IO_ACTION_FAIL;
	case VOLUME_OVERFLOW:
		return SCSI_IO_ACTION_FAIL;
	default:
		*description = "Unhandled sense code";
		return SCSI_IO_ACTION_FAIL;
	}
}

// A command retried for longer than all its tries could take is finished
// as it stands, whatever its disposition.
extern "C" int scsi_disposition_in_time(scsi_cmnd *scmd, int disposition, unsigned long now)
{
	if (disposition == SUCCESS)
		return disposition;
	unsigned long wait_for = (unsigned long)(scmd->allowed + 1) * scmd->timeout_per_command;
	if ((long)(now - (scmd->jiffies_at_alloc + wait_for)) <= 0)
		return disposition;
	printk(KERN_ERR "%s %s: timing out command, waited %lus\n", dev_driver_string(&scmd->device->sdev_gendev),
	       dev_name(&scmd->device->sdev_gendev), wait_for / HZ);
	return SUCCESS;
}
