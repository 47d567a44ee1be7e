// Moving one SCSI command over USB: the Bulk-Only transport, the blocking
// transfers under it, and automatic sense.
#include "drivers/usb/storage/usb.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/scsi.h"
#include "vorix/string.h"
#include "vorix/timer.h"

const unsigned char usb_stor_sense_invalidCDB[18] = {
	0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0,
};

static void usb_stor_blocking_completion(urb *u)
{
	complete((completion *)u->context);
}

static int usb_stor_msg_common(us_data *us, int timeout)
{
	if (test_bit(US_FLIDX_ABORTING, &us->dflags))
		return -EIO;
	completion urb_done;
	init_completion(&urb_done);
	us->current_urb->context = &urb_done;
	us->current_urb->actual_length = 0;
	us->current_urb->error_count = 0;
	us->current_urb->status = 0;
	int status = usb_submit_urb(us->current_urb, GFP_NOIO);
	if (status)
		return status;
	set_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
	if (test_bit(US_FLIDX_ABORTING, &us->dflags) && test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
		(void)usb_unlink_urb(us->current_urb);
	unsigned long left = wait_for_completion_timeout(&urb_done, timeout ? msecs_to_jiffies((unsigned int)timeout)
									      : MAX_SCHEDULE_TIMEOUT);
	clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
	if (!left)
		usb_kill_urb(us->current_urb);
	return us->current_urb->status;
}

extern "C" int usb_stor_control_msg(us_data *us, unsigned int pipe, u8 request, u8 requesttype, u16 value,
				    u16 index, void *data, u16 size, int timeout)
{
	us->cr->bRequestType = requesttype;
	us->cr->bRequest = request;
	us->cr->wValue = value;
	us->cr->wIndex = index;
	us->cr->wLength = size;
	usb_init_urb(us->current_urb);
	usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, (unsigned char *)us->cr, data, size,
			     usb_stor_blocking_completion, nullptr);
	int status = usb_stor_msg_common(us, timeout);
	if (status == 0)
		status = (int)us->current_urb->actual_length;
	return status;
}

extern "C" int usb_stor_clear_halt(us_data *us, unsigned int pipe)
{
	int result = usb_clear_halt(us->pusb_dev, (int)pipe);
	return result;
}

extern "C" int interpret_urb_result(us_data *us, unsigned int pipe, unsigned int length, int result,
				    unsigned int partial)
{
	switch (result) {
	case 0:
		return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
	case -EPIPE:
		if (usb_pipecontrol(pipe))
			return USB_STOR_XFER_STALLED;
		if (us && usb_stor_clear_halt(us, pipe) < 0)
			return USB_STOR_XFER_ERROR;
		return USB_STOR_XFER_STALLED;
	case -EOVERFLOW:
		return USB_STOR_XFER_LONG;
	case -EREMOTEIO:
		return USB_STOR_XFER_SHORT;
	default:
		return USB_STOR_XFER_ERROR;
	}
}

extern "C" int usb_stor_bulk_transfer_buf(us_data *us, unsigned int pipe, void *buf, unsigned int length,
					  unsigned int *act_len)
{
	usb_init_urb(us->current_urb);
	usb_fill_bulk_urb(us->current_urb, us->pusb_dev, pipe, buf, (int)length, usb_stor_blocking_completion,
			  nullptr);
	int result = usb_stor_msg_common(us, 0);
	if (act_len)
		*act_len = us->current_urb->actual_length;
	return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

extern "C" int usb_stor_Bulk_max_lun(us_data *us)
{
	us->iobuf[0] = 0;
	int result = usb_stor_control_msg(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN,
					  USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 1,
					  10000);
	if (result > 0)
		return us->iobuf[0];
	return 0;
}

extern "C" int usb_stor_Bulk_transport(scsi_cmnd *srb, us_data *us)
{
	auto *bcb = (bulk_cb_wrap *)us->iobuf;
	auto *bcs = (bulk_cs_wrap *)us->iobuf;
	unsigned int transfer_length = scsi_bufflen(srb);
	unsigned int residue, cswlen;
	bool fake_sense = false;
	int result;

	bcb->Signature = US_BULK_CB_SIGN;
	bcb->DataTransferLength = transfer_length;
	bcb->Flags = srb->sc_data_direction == DMA_FROM_DEVICE ? US_BULK_FLAG_IN : 0;
	bcb->Tag = ++us->tag;
	bcb->Lun = (u8)srb->device->lun;
	bcb->Length = (u8)srb->cmd_len;
	memset(bcb->CDB, 0, sizeof(bcb->CDB));
	memcpy(bcb->CDB, srb->cmnd, srb->cmd_len > 16 ? 16 : srb->cmd_len);
	result = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, bcb, US_BULK_CB_WRAP_LEN, nullptr);
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (us->fflags & US_FL_GO_SLOW)
		udelay(125);

	if (transfer_length) {
		unsigned int pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
		unsigned int moved = 0;
		result = usb_stor_bulk_transfer_buf(us, pipe, srb->sdb_buf, transfer_length, &moved);
		scsi_set_resid(srb, (int)(transfer_length - moved));
		if (result == USB_STOR_XFER_ERROR)
			return USB_STOR_TRANSPORT_ERROR;
		if (result == USB_STOR_XFER_LONG)
			fake_sense = true;
	}

	result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
	if (result == USB_STOR_XFER_SHORT && cswlen == 0)
		result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
	if (result == USB_STOR_XFER_STALLED)
		result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr);
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;

	residue = bcs->Residue;
	if (!us->bcs_signature)
		us->bcs_signature = bcs->Signature;
	else if (bcs->Signature != us->bcs_signature)
		return USB_STOR_TRANSPORT_ERROR;
	if ((bcs->Tag != us->tag && !(us->fflags & US_FL_BULK_IGNORE_TAG)) || bcs->Status > US_BULK_STAT_PHASE)
		return USB_STOR_TRANSPORT_ERROR;

	if (residue && !(us->fflags & US_FL_IGNORE_RESIDUE)) {
		if (bcs->Status == US_BULK_STAT_OK && srb->resid == 0 &&
		    ((srb->cmnd[0] == INQUIRY && transfer_length == 36) ||
		     (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
			us->fflags |= US_FL_IGNORE_RESIDUE;
		} else {
			unsigned int r = residue < transfer_length ? residue : transfer_length;
			if ((int)r > srb->resid)
				scsi_set_resid(srb, (int)r);
		}
	}
	switch (bcs->Status) {
	case US_BULK_STAT_OK:
		if (fake_sense) {
			memcpy(srb->sense_buffer, usb_stor_sense_invalidCDB, sizeof(usb_stor_sense_invalidCDB));
			return USB_STOR_TRANSPORT_NO_SENSE;
		}
		return USB_STOR_TRANSPORT_GOOD;
	case US_BULK_STAT_FAIL:
		return USB_STOR_TRANSPORT_FAILED;
	default:
		return USB_STOR_TRANSPORT_ERROR;
	}
}

static int usb_stor_reset_common(us_data *us, u8 request, u8 requesttype, u16 value, u16 index, void *data,
				 u16 size)
{
	if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags))
		return -EIO;
	int result = usb_stor_control_msg(us, us->send_ctrl_pipe, request, requesttype, value, index, data, size,
					  5000);
	if (result < 0)
		return result;
	// The device's own recovery time; a disconnect cuts it short.
	for (int i = 0; i < 60 && !test_bit(US_FLIDX_DISCONNECTING, &us->dflags); i++)
		msleep(100);
	if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags))
		return -EIO;
	result = usb_stor_clear_halt(us, us->recv_bulk_pipe);
	int result2 = usb_stor_clear_halt(us, us->send_bulk_pipe);
	return result < 0 ? result : result2;
}

extern "C" int usb_stor_Bulk_reset(us_data *us)
{
	return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum,
				     nullptr, 0);
}

extern "C" void usb_stor_stop_transport(us_data *us)
{
	if (test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
		(void)usb_unlink_urb(us->current_urb);
}

// REQUEST SENSE for a failed command, into its sense buffer.
static int do_autosense(scsi_cmnd *srb, us_data *us)
{
	u8 saved_cmnd[SCSI_MAX_VARLEN_CDB_SIZE];
	memcpy(saved_cmnd, srb->cmnd, sizeof(saved_cmnd));
	unsigned short saved_len = srb->cmd_len;
	dma_data_direction saved_dir = srb->sc_data_direction;
	void *saved_buf = srb->sdb_buf;
	unsigned int saved_buflen = srb->sdb_length;
	int saved_resid = srb->resid;

	memset(srb->cmnd, 0, sizeof(srb->cmnd));
	srb->cmnd[0] = REQUEST_SENSE;
	srb->cmnd[4] = 18;
	srb->cmd_len = 6;
	srb->sc_data_direction = DMA_FROM_DEVICE;
	srb->sdb_buf = srb->sense_buffer;
	srb->sdb_length = 18;
	srb->resid = 0;
	int temp_result = us->transport(srb, us);

	memcpy(srb->cmnd, saved_cmnd, sizeof(saved_cmnd));
	srb->cmd_len = saved_len;
	srb->sc_data_direction = saved_dir;
	srb->sdb_buf = saved_buf;
	srb->sdb_length = saved_buflen;
	srb->resid = saved_resid;
	return temp_result;
}

extern "C" void usb_stor_invoke_transport(scsi_cmnd *srb, us_data *us)
{
	scsi_set_resid(srb, 0);
	int result = us->transport(srb, us);
	if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
		srb->result = DID_ABORT << 16;
		goto Handle_Errors;
	}
	if (result == USB_STOR_TRANSPORT_ERROR) {
		srb->result = DID_ERROR << 16;
		goto Handle_Errors;
	}
	if (result == USB_STOR_TRANSPORT_NO_SENSE) {
		srb->result = SAM_STAT_CHECK_CONDITION;
		return;
	}
	srb->result = SAM_STAT_GOOD;
	if (result == USB_STOR_TRANSPORT_FAILED) {
		memset(srb->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		int temp = do_autosense(srb, us);
		if (temp != USB_STOR_TRANSPORT_GOOD) {
			srb->result = DID_ERROR << 16;
			if (temp == USB_STOR_TRANSPORT_ERROR)
				goto Handle_Errors;
			return;
		}
		srb->result = SAM_STAT_CHECK_CONDITION;
	}
	// A short transfer that the command's underflow cannot accept fails.
	if (srb->result == SAM_STAT_GOOD && scsi_bufflen(srb) - (unsigned int)srb->resid < srb->underflow)
		srb->result = DID_ERROR << 16;
	return;

Handle_Errors:
	// The device may be confused: a class reset puts it back in order.
	if (!test_bit(US_FLIDX_DISCONNECTING, &us->dflags)) {
		set_bit(US_FLIDX_RESETTING, &us->dflags);
		clear_bit(US_FLIDX_ABORTING, &us->dflags);
		int r = us->transport_reset(us);
		clear_bit(US_FLIDX_RESETTING, &us->dflags);
		if (r < 0)
			printk(KERN_DEBUG "usb-storage: reset failed: %d\n", r);
	}
}

extern "C" void usb_stor_transparent_scsi_command(scsi_cmnd *srb, us_data *us)
{
	usb_stor_invoke_transport(srb, us);
}
