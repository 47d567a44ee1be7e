// Moving one SCSI command over USB: the Bulk-Only and Control/Bulk(/Interrupt)
// transports, the blocking transfers under them, automatic sense and the
// recovery after a broken transport.
#include "drivers/usb/storage/usb.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/scsi.h"
#include "vorix/scsi_eh.h"
#include "vorix/string.h"
#include "vorix/timer.h"

// Bulk-Only transport copies this into the command's sense buffer when the device sent more data
// than was asked for yet reported success. No REQUEST SENSE is sent in that case.
const unsigned char usb_stor_sense_invalidCDB[18] = {
	0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0,
};
EXPORT_SYMBOL(usb_stor_sense_invalidCDB);

static void usb_stor_blocking_completion(urb *u)
{
	// The context is a completion on the stack of usb_stor_msg_common, so that function must not
	// return while the URB can still complete.
	complete((completion *)u->context);
}

// The transfer that finds its busy bit already taken lost it to
// usb_stor_stop_transport, which may not have reached the URB or the sg
// request yet. Cancellers hold the host lock: once we get it they are done,
// and neither the URB nor the request can be filled for the next transfer
// under a cancel still on its way.
static void usb_stor_wait_for_canceller(us_data *us, int busy_bit)
{
	// Whoever clears the bit decides how the transfer ends. If it was still set here, no canceller
	// took it and none can now, so the lock is not needed.
	if (test_and_clear_bit(busy_bit, &us->state_flags))
		return;
	Scsi_Host *host = us_to_host(us);
	spin_lock_irq(host->host_lock);
	spin_unlock_irq(host->host_lock);
}

// The one URB is filled anew for each transfer, never re-initialised: the
// controller drops its reference only after the completion has woken us,
// so a reset count would let that late put free the URB under the next
// transfer.
static int usb_stor_msg_common(us_data *us, int timeout)
{
	// Refuses new transfers once an abort has begun. port_reset_recovery therefore has to clear
	// this flag before its own control messages can go out.
	if (test_bit(STATE_ABORTING, &us->state_flags))
		return -EIO;
	completion urb_done;
	init_completion(&urb_done);
	urb *u = us->current_urb;
	u->context = &urb_done;
	u->actual_length = 0;
	u->error_count = 0;
	u->status = 0;
	// Flags left by the previous transfer must go, or a buffer the USB core has to map could be
	// sent with a stale DMA address.
	u->transfer_flags = 0;
	if (usb_pipecontrol(u->pipe)) {
		u->setup_dma = us->ctrl_request_dma;
		u->transfer_flags = URB_NO_SETUP_DMA_MAP;
	}
	// io_buffer already has a DMA address, so the core is told not to map it. Other data buffers
	// keep the flag clear and are mapped on submission.
	if (u->transfer_buffer == us->io_buffer) {
		u->transfer_dma = us->io_buffer_dma;
		u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
	}
	int status = usb_submit_urb(u, GFP_NOIO);
	if (status)
		return status;
	set_bit(STATE_URB_BUSY, &us->state_flags);
	// An abort may have arrived after the first check but before the busy bit was set, and its
	// canceller would have found nothing to cancel. Looking again closes that gap, and
	// test_and_clear_bit lets just one side unlink the URB.
	if (test_bit(STATE_ABORTING, &us->state_flags) && test_and_clear_bit(STATE_URB_BUSY, &us->state_flags))
		(void)usb_unlink_urb(u);
	// A timeout of 0 waits without limit. Such transfers end early only when a canceller unlinks
	// the URB.
	unsigned long left = wait_for_completion_timeout(&urb_done, timeout ? msecs_to_jiffies((unsigned int)timeout)
									      : MAX_SCHEDULE_TIMEOUT);
	usb_stor_wait_for_canceller(us, STATE_URB_BUSY);
	// On timeout the URB is still queued. usb_kill_urb returns only after the completion handler
	// has finished, so urb_done can leave the stack and the URB can be filled again.
	if (!left)
		usb_kill_urb(u);
	return u->status;
}

extern "C" int usb_stor_control_msg(us_data *us, unsigned int pipe, u8 request, u8 requesttype, u16 value,
				    u16 index, void *data, u16 size, int timeout)
{
	us->ctrl_request->bRequestType = requesttype;
	us->ctrl_request->bRequest = request;
	us->ctrl_request->wValue = value;
	us->ctrl_request->wIndex = index;
	us->ctrl_request->wLength = size;
	usb_fill_control_urb(us->current_urb, us->device, pipe, (unsigned char *)us->ctrl_request, data, size,
			     usb_stor_blocking_completion, nullptr);
	int status = usb_stor_msg_common(us, timeout);
	// Success is turned into the number of bytes moved in the data stage, so 0 is a valid good
	// result for a request without data. Failures stay negative.
	if (status == 0)
		status = (int)us->current_urb->actual_length;
	return status;
}
EXPORT_SYMBOL(usb_stor_control_msg);

extern "C" int usb_stor_clear_halt(us_data *us, unsigned int pipe)
{
	int endp = usb_pipeendpoint(pipe);
	// The request names the endpoint by its address, which includes the direction bit: bulk-in
	// endpoint 2 becomes 0x82, while bulk-out 2 stays 0x02.
	if (usb_pipein(pipe))
		endp |= USB_DIR_IN;
	int result = usb_stor_control_msg(us, us->ctrl_out_pipe, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
					  USB_ENDPOINT_HALT, (u16)endp, nullptr, 0, 3000);
	// Clearing the halt resets the device's data toggle, so the host side has to restart too. If
	// the request failed, the device's toggle is unchanged and the host's must be left alone.
	if (result >= 0)
		usb_reset_endpoint(us->device, (unsigned int)endp);
	return result;
}
EXPORT_SYMBOL(usb_stor_clear_halt);

extern "C" int interpret_urb_result(us_data *us, unsigned int pipe, unsigned int length, int result,
				    unsigned int partial)
{
	switch (result) {
	case 0:
		// A zero status means only that no error occurred, so the count decides: 512 of 512 bytes
		// is good, 13 of 512 is short.
		return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
	case -EPIPE:
		// A stalled control endpoint recovers with the next SETUP packet, so nothing needs
		// clearing. Other pipes stay halted until told otherwise, hence the clear below; callers
		// that get STALLED back can use the pipe again at once.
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

extern "C" int usb_stor_ctrl_transfer(us_data *us, unsigned int pipe, u8 request, u8 requesttype, u16 value,
				      u16 index, void *data, u16 size)
{
	us->ctrl_request->bRequestType = requesttype;
	us->ctrl_request->bRequest = request;
	us->ctrl_request->wValue = value;
	us->ctrl_request->wIndex = index;
	us->ctrl_request->wLength = size;
	usb_fill_control_urb(us->current_urb, us->device, pipe, (unsigned char *)us->ctrl_request, data, size,
			     usb_stor_blocking_completion, nullptr);
	int result = usb_stor_msg_common(us, 0);
	return interpret_urb_result(us, pipe, size, result, us->current_urb->actual_length);
}
EXPORT_SYMBOL(usb_stor_ctrl_transfer);

// The 2-byte status of a Control/Bulk/Interrupt device.
static int usb_stor_intr_transfer(us_data *us, void *buf, unsigned int length)
{
	unsigned int pipe = us->intr_in_pipe;
	unsigned int maxp = usb_maxpacket(us->device, pipe, usb_pipeout(pipe));
	// Asks for no more than one packet. The result is still judged against the full length, so an
	// endpoint with packets smaller than that reports a short transfer.
	if (maxp > length)
		maxp = length;
	// A high-speed endpoint's bInterval is an exponent of microframes.
	int interval = us->intr_interval;
	if (us->device->speed == USB_SPEED_HIGH && interval >= 1 && interval <= 16)
		interval = 1 << (interval - 1);
	usb_fill_int_urb(us->current_urb, us->device, pipe, buf, (int)maxp, usb_stor_blocking_completion, nullptr,
			 interval);
	us->current_urb->start_frame = -1;
	int result = usb_stor_msg_common(us, 0);
	return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

extern "C" int usb_stor_bulk_transfer_buf(us_data *us, unsigned int pipe, void *buf, unsigned int length,
					  unsigned int *act_len)
{
	usb_fill_bulk_urb(us->current_urb, us->device, pipe, buf, (int)length, usb_stor_blocking_completion,
			  nullptr);
	int result = usb_stor_msg_common(us, 0);
	// Read the count before interpreting the result: after a stall, interpret_urb_result sends a
	// clear-halt through this same URB and overwrites actual_length.
	if (act_len)
		*act_len = us->current_urb->actual_length;
	return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}
EXPORT_SYMBOL(usb_stor_bulk_transfer_buf);

// A scatter list goes through the sg request, so that an abort can cancel it.
static int usb_stor_bulk_transfer_sglist(us_data *us, unsigned int pipe, sg_entry *sg, int num_sg,
					 unsigned int length, unsigned int *act_len)
{
	*act_len = 0;
	if (test_bit(STATE_ABORTING, &us->state_flags))
		return USB_STOR_XFER_ERROR;
	if (usb_sg_init(&us->sg_request, us->device, pipe, 0, sg, num_sg, length, GFP_NOIO))
		return USB_STOR_XFER_ERROR;
	set_bit(STATE_SG_BUSY, &us->state_flags);
	// The same second look as in usb_stor_msg_common: an abort that came before the busy bit was
	// set has to be acted on here.
	if (test_bit(STATE_ABORTING, &us->state_flags) && test_and_clear_bit(STATE_SG_BUSY, &us->state_flags))
		usb_sg_cancel(&us->sg_request);
	// Needed even after a cancel, because usb_sg_wait also releases what usb_sg_init set up.
	usb_sg_wait(&us->sg_request);
	usb_stor_wait_for_canceller(us, STATE_SG_BUSY);
	*act_len = (unsigned int)usb_sg_bytes(&us->sg_request);
	return interpret_urb_result(us, pipe, length, usb_sg_status(&us->sg_request), *act_len);
}

extern "C" int usb_stor_bulk_transfer_sg(us_data *us, unsigned int pipe, void *buf, unsigned int length,
					 int use_sg, int *residual)
{
	unsigned int partial = 0;
	int result;
	// use_sg is both the switch and the entry count: nonzero means buf is a scatter list of that
	// many entries, zero means a plain buffer.
	if (use_sg)
		result = usb_stor_bulk_transfer_sglist(us, pipe, (sg_entry *)buf, use_sg, length, &partial);
	else
		result = usb_stor_bulk_transfer_buf(us, pipe, buf, length, &partial);
	// Filled in on failure as well: 4096 bytes asked for and 4000 moved leaves 96.
	if (residual)
		*residual = (int)(length - partial);
	return result;
}
EXPORT_SYMBOL(usb_stor_bulk_transfer_sg);

extern "C" int usb_stor_bulk_srb(us_data *us, unsigned int pipe, scsi_cmnd *srb)
{
	int resid = 0;
	int result = usb_stor_bulk_transfer_sg(us, pipe, scsi_sglist(srb), scsi_bufflen(srb), (int)scsi_sg_count(srb),
					       &resid);
	scsi_set_resid(srb, resid);
	return result;
}
EXPORT_SYMBOL(usb_stor_bulk_srb);

extern "C" int usb_stor_Bulk_max_lun(us_data *us)
{
	us->io_buffer[0] = 0;
	int result = usb_stor_control_msg(us, us->ctrl_in_pipe, US_BULK_GET_MAX_LUN,
					  USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->interface_number,
					  us->io_buffer, 1, 10000);
	// The reply is the highest LUN number, not a count, so 0 means a single unit. Devices with one
	// unit may stall this request, and a failure or an empty reply is treated the same way.
	if (result > 0)
		return us->io_buffer[0];
	return 0;
}
EXPORT_SYMBOL(usb_stor_Bulk_max_lun);

extern "C" int usb_stor_Bulk_transport(scsi_cmnd *srb, us_data *us)
{
	// The command and status wrappers share io_buffer, so the status overwrites the command.
	// Anything needed later must be kept elsewhere, as the tag is in us->tag.
	auto *bcb = (bulk_cb_wrap *)us->io_buffer;
	auto *bcs = (bulk_cs_wrap *)us->io_buffer;
	unsigned int transfer_length = scsi_bufflen(srb);
	unsigned int residue, cswlen;
	bool fake_sense = false;
	int result;

	bcb->Signature = US_BULK_CB_SIGN;
	bcb->DataTransferLength = transfer_length;
	bcb->Flags = srb->sc_data_direction == DMA_FROM_DEVICE ? US_BULK_FLAG_IN : 0;
	bcb->Tag = ++us->tag;
	bcb->Lun = (u8)srb->device->lun;
	// Packs the target id into the upper four bits: id 1 with LUN 2 gives 0x12.
	if (us->quirk_flags & SCM_MULT_TARG)
		bcb->Lun = (u8)(bcb->Lun | srb->device->id << 4);
	bcb->Length = (u8)srb->cmd_len;
	memset(bcb->CDB, 0, sizeof(bcb->CDB));
	memcpy(bcb->CDB, srb->cmnd, srb->cmd_len > 16 ? 16 : srb->cmd_len);
	// Clears the byte just past the wrapper, which goes out only for BULK32 devices, so that they
	// don't receive leftovers from an earlier use of the buffer.
	us->io_buffer[US_BULK_CB_WRAP_LEN] = 0;
	result = usb_stor_bulk_transfer_buf(us, us->bulk_out_pipe, bcb,
					    (us->quirk_flags & BULK32) ? US_BULK_CB_WRAP_LEN + 1 : US_BULK_CB_WRAP_LEN,
					    nullptr);
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (us->quirk_flags & GO_SLOW)
		udelay(125);

	if (transfer_length) {
		unsigned int pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->bulk_in_pipe : us->bulk_out_pipe;
		result = usb_stor_bulk_srb(us, pipe, srb);
		// Only a hard error ends the command here. After a short or stalled data phase the device
		// still owes its status wrapper, and leaving it unread would put the next command out of
		// step. A stall has already been cleared by then.
		if (result == USB_STOR_XFER_ERROR)
			return USB_STOR_TRANSPORT_ERROR;
		if (result == USB_STOR_XFER_LONG)
			fake_sense = true;
	}

	result = usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
	// An empty packet may come ahead of the status, ending the data phase late. It is skipped by
	// reading once more.
	if (result == USB_STOR_XFER_SHORT && cswlen == 0)
		result = usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
	// The halt was cleared when the stall was interpreted, so one more read may succeed. A second
	// stall counts as a transport error.
	if (result == USB_STOR_XFER_STALLED)
		result = usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr);
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;

	residue = bcs->Residue;
	// The first signature seen is adopted rather than compared with the standard value, so a
	// device with an odd but constant one works. Later replies must match it.
	if (!us->csw_signature)
		us->csw_signature = bcs->Signature;
	else if (bcs->Signature != us->csw_signature)
		return USB_STOR_TRANSPORT_ERROR;
	// A wrong tag means the status belongs to another command, unless the device is known to
	// garble tags.
	if ((bcs->Tag != us->tag && !(us->quirk_flags & BULK_IGNORE_TAG)) || bcs->Status > US_BULK_STAT_PHASE)
		return USB_STOR_TRANSPORT_ERROR;

	if (residue && !(us->quirk_flags & IGNORE_RESIDUE)) {
		// All 36 INQUIRY or 8 READ CAPACITY bytes arrived, yet the device claims some are missing.
		// Its residue can't be believed, so it is ignored from now on.
		if (bcs->Status == US_BULK_STAT_OK && scsi_get_resid(srb) == 0 &&
		    ((srb->cmnd[0] == INQUIRY && transfer_length == 36) ||
		     (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
			us->quirk_flags |= IGNORE_RESIDUE;
		} else {
			// The residue is capped at the request size and can only raise the count already
			// recorded. With 512 bytes requested and none missing by our count, a residue of 100
			// gives 100; if 200 were already missing, 200 stays.
			unsigned int r = residue < transfer_length ? residue : transfer_length;
			if ((int)r > scsi_get_resid(srb))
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
	// A phase error means both sides disagree about the data stage. Reporting a transport error
	// makes usb_stor_invoke_transport start the reset recovery.
	default:
		return USB_STOR_TRANSPORT_ERROR;
	}
}
EXPORT_SYMBOL(usb_stor_Bulk_transport);

extern "C" int usb_stor_CB_transport(scsi_cmnd *srb, us_data *us)
{
	unsigned int transfer_length = scsi_bufflen(srb);
	unsigned int pipe = 0;
	int result = usb_stor_ctrl_transfer(us, us->ctrl_out_pipe, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
					    0, us->interface_number, srb->cmnd, srb->cmd_len);
	// The device refuses a command by stalling the control pipe. That is a failed command, not a
	// broken transport, so sense is fetched instead of resetting.
	if (result == USB_STOR_XFER_STALLED)
		return USB_STOR_TRANSPORT_FAILED;
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (transfer_length) {
		pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->bulk_in_pipe : us->bulk_out_pipe;
		result = usb_stor_bulk_srb(us, pipe, srb);
		if (result == USB_STOR_XFER_STALLED)
			return USB_STOR_TRANSPORT_FAILED;
		// Relies on the numeric order of the transfer codes. A short transfer passes on to the
		// status stage, so renumbering the codes would change what counts as fatal.
		if (result > USB_STOR_XFER_STALLED)
			return USB_STOR_TRANSPORT_ERROR;
	}
	// Without an interrupt endpoint there is no status to read. For commands that don't read data,
	// usb_stor_invoke_transport makes up for it by requesting sense even after this good result.
	if (us->protocol != USB_PR_CBI)
		return USB_STOR_TRANSPORT_GOOD;
	result = usb_stor_intr_transfer(us, us->io_buffer, 2);
	if (result != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	// UFI devices put the sense code and its qualifier in the two bytes. REQUEST SENSE and INQUIRY
	// leave the sense data untouched, so after them the bytes may describe an earlier command and
	// are ignored.
	if (us->subclass == USB_SC_UFI) {
		if (srb->cmnd[0] == REQUEST_SENSE || srb->cmnd[0] == INQUIRY)
			return USB_STOR_TRANSPORT_GOOD;
		if (us->io_buffer[0])
			goto failed;
		return USB_STOR_TRANSPORT_GOOD;
	}
	if (us->io_buffer[0])
		goto failed;
	// Only the low four bits carry the result: 0x00 passes, 0x01 is a failed command, and 0x02, a
	// phase error, falls to the default and leads to a reset.
	switch (us->io_buffer[1] & 0x0f) {
	case 0x00:
		return USB_STOR_TRANSPORT_GOOD;
	case 0x01:
		goto failed;
	default:
		return USB_STOR_TRANSPORT_ERROR;
	}
failed:
	// pipe stays 0 when the command had no data stage. Otherwise the bulk pipe is cleared after
	// the failure so that the sense request can use it.
	if (pipe)
		(void)usb_stor_clear_halt(us, pipe);
	return USB_STOR_TRANSPORT_FAILED;
}
EXPORT_SYMBOL(usb_stor_CB_transport);

static int usb_stor_reset_common(us_data *us, u8 request, u8 requesttype, u16 value, u16 index, void *data,
				 u16 size)
{
	if (test_bit(STATE_DISCONNECTING, &us->state_flags))
		return -EIO;
	int result = usb_stor_control_msg(us, us->ctrl_out_pipe, request, requesttype, value, index, data, size,
					  5000);
	if (result < 0)
		return result;
	// The device's own recovery time; a disconnect cuts it short.
	(void)wait_event_timeout(us->settle_wait, test_bit(STATE_DISCONNECTING, &us->state_flags),
				 (long)msecs_to_jiffies(6000));
	if (test_bit(STATE_DISCONNECTING, &us->state_flags))
		return -EIO;
	result = usb_stor_clear_halt(us, us->bulk_in_pipe);
	// Both pipes are cleared even if the first attempt fails, and the first error is the one
	// returned.
	int result2 = usb_stor_clear_halt(us, us->bulk_out_pipe);
	return result < 0 ? result : result2;
}

extern "C" int usb_stor_CB_reset(us_data *us)
{
	// The reset travels as an ordinary 12-byte command block through the same class request that
	// CB transport uses, with the unused bytes set to 0xff.
	memset(us->io_buffer, 0xff, 12);
	us->io_buffer[0] = SEND_DIAGNOSTIC;
	us->io_buffer[1] = 4;
	return usb_stor_reset_common(us, US_CBI_ADSC, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->interface_number,
				     us->io_buffer, 12);
}
EXPORT_SYMBOL(usb_stor_CB_reset);

extern "C" int usb_stor_Bulk_reset(us_data *us)
{
	return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
				     us->interface_number, nullptr, 0);
}
EXPORT_SYMBOL(usb_stor_Bulk_reset);

// The caller holds the host lock (see usb_stor_wait_for_canceller).
extern "C" void usb_stor_stop_transport(us_data *us)
{
	// Taking the bit first ensures a transfer is cancelled once and that an idle URB is never
	// unlinked.
	if (test_and_clear_bit(STATE_URB_BUSY, &us->state_flags))
		(void)usb_unlink_urb(us->current_urb);
	if (test_and_clear_bit(STATE_SG_BUSY, &us->state_flags))
		usb_sg_cancel(&us->sg_request);
}
EXPORT_SYMBOL(usb_stor_stop_transport);

extern "C" int usb_stor_port_reset(us_data *us)
{
	int result = usb_lock_device_for_reset(us->device, us->interface);
	if (result != 0)
		return result;
	// Checked with the device lock held, since a disconnect may have begun while waiting for it.
	if (test_bit(STATE_DISCONNECTING, &us->state_flags))
		result = -EIO;
	else
		result = usb_reset_device(us->device);
	usb_unlock_device(us->device);
	return result;
}
EXPORT_SYMBOL(usb_stor_port_reset);

static void port_reset_recovery(us_data *us) __requires(us->dev_mutex)
{
	Scsi_Host *host = us_to_host(us);
	// Both flags change under the host lock, so code holding that lock sees either the abort or
	// the reset, never a gap between them.
	spin_lock_irq(host->host_lock);
	set_bit(STATE_RESETTING, &us->state_flags);
	clear_bit(STATE_ABORTING, &us->state_flags);
	spin_unlock_irq(host->host_lock);
	// The USB pre-reset entry takes the device's mutex.
	mutex_unlock(&us->dev_mutex);
	int result = usb_stor_port_reset(us);
	mutex_lock(&us->dev_mutex);
	// The port reset is tried first; the transport's own reset is only the fallback. RESETTING
	// stays set until both are over.
	if (result < 0) {
		usb_stor_report_device_reset(us);
		(void)us->transport_reset(us);
	}
	clear_bit(STATE_RESETTING, &us->state_flags);
}

// The control thread holds dev_mutex; the recovery lets go of it around
// the port reset.
extern "C" void usb_stor_invoke_transport(scsi_cmnd *srb, us_data *us)
{
	int need_auto_sense = 0;
	scsi_set_resid(srb, 0);
	int result = us->transport(srb, us);
	// Tested before the result, because a cancelled transfer also comes back as a transport error
	// and would otherwise be reported as DID_ERROR instead of DID_ABORT.
	if (test_bit(STATE_TIMED_OUT, &us->state_flags)) {
		srb->result = DID_ABORT << 16;
		goto handle_errors;
	}
	if (result == USB_STOR_TRANSPORT_ERROR) {
		srb->result = DID_ERROR << 16;
		goto handle_errors;
	}
	// The transport has already filled in the sense buffer, so asking the device again would
	// overwrite it.
	if (result == USB_STOR_TRANSPORT_NO_SENSE) {
		srb->result = SAM_STAT_CHECK_CONDITION;
		last_sector_hacks(us, srb);
		return;
	}
	srb->result = SAM_STAT_GOOD;
	if (result == USB_STOR_TRANSPORT_FAILED)
		need_auto_sense = 1;
	if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_DPCM_USB) &&
	    srb->sc_data_direction != DMA_FROM_DEVICE)
		need_auto_sense = 1;
	// A successful ATA pass-through shows that the device translates ATA commands, which is taken
	// as a sign that it can return more than 18 bytes of sense.
	if (result == USB_STOR_TRANSPORT_GOOD && (srb->cmnd[0] == ATA_16 || srb->cmnd[0] == ATA_12) &&
	    !(srb->cmnd[2] & 0x20) && !(us->quirk_flags & (SANE_SENSE | BAD_SENSE)))
		us->quirk_flags |= SANE_SENSE;

	if (need_auto_sense) {
		eh_save_area ses;
		int sense_size = (us->quirk_flags & SANE_SENSE) ? SCSI_SENSE_BUFFERSIZE : 18;
		int temp_result;
		for (;;) {
			// Borrows the same command for REQUEST SENSE and saves its original fields in ses.
			// They must be restored before anything below looks at the command again.
			scsi_eh_prep_cmnd(srb, &ses, nullptr, 0, (unsigned int)sense_size);
			if (us->subclass != USB_SC_RBC && us->subclass != USB_SC_SCSI && us->subclass != USB_SC_ISD200)
				srb->cmd_len = 12;
			scsi_set_resid(srb, 0);
			temp_result = us->transport(srb, us);
			scsi_eh_restore_cmnd(srb, &ses);
			if (test_bit(STATE_TIMED_OUT, &us->state_flags)) {
				srb->result = DID_ABORT << 16;
				if (sense_size != 18) {
					us->quirk_flags &= ~SANE_SENSE;
					us->quirk_flags |= BAD_SENSE;
				}
				goto handle_errors;
			}
			// The device rejected the long sense request, so it is marked BAD_SENSE and asked
			// again for 18 bytes. The retry can't repeat, as sense_size is then 18.
			if (temp_result == USB_STOR_TRANSPORT_FAILED && sense_size != 18) {
				us->quirk_flags &= ~SANE_SENSE;
				us->quirk_flags |= BAD_SENSE;
				sense_size = 18;
				continue;
			}
			break;
		}
		if (temp_result != USB_STOR_TRANSPORT_GOOD) {
			srb->result = DID_ERROR << 16;
			// On a multi-target adapter a failed sense request is no reason to reset, since that
			// would disturb the other targets too.
			if (!(us->quirk_flags & SCM_MULT_TARG))
				goto handle_errors;
			return;
		}
		u8 *sb = srb->sense_buffer;
		// Byte 7 counts the bytes after the first 8, so 18 bytes hold 10 of them. A value of 24
		// means 32 were available: later requests may ask for more, and the length is cut to 10 to
		// match what was fetched.
		if (sb[7] > 10 && !(us->quirk_flags & (SANE_SENSE | BAD_SENSE)) && (sb[0] & 0x7c) == 0x70) {
			us->quirk_flags |= SANE_SENSE;
			sb[7] = 10;
		}
		scsi_sense_hdr sshdr;
		(void)scsi_normalize_sense(sb, SCSI_SENSE_BUFFERSIZE, &sshdr);
		srb->result = SAM_STAT_CHECK_CONDITION;
		const u8 *scdd = scsi_sense_desc_find(sb, SCSI_SENSE_BUFFERSIZE, 4);
		// The filemark and incorrect-length bits sit in a descriptor or in byte 2, depending on
		// the sense format. If either is set, the sense is not empty even when key and codes are
		// zero.
		u8 fm_ili = scdd ? (u8)(scdd[3] & 0xa0) : (u8)(sb[2] & 0xa0);
		if (sshdr.sense_key == 0 && sshdr.asc == 0 && sshdr.ascq == 0 && fm_ili == 0) {
			// Empty sense after a good transport means the unsolicited check found nothing, so its
			// traces are wiped. After a reported failure it explains nothing, and a hardware error
			// is put in its place.
			if (result == USB_STOR_TRANSPORT_GOOD) {
				srb->result = SAM_STAT_GOOD;
				sb[0] = 0;
			} else {
				srb->result = DID_ERROR << 16;
				if ((sshdr.response_code & 0x72) == 0x72)
					sb[1] = HARDWARE_ERROR;
				else
					sb[2] = HARDWARE_ERROR;
			}
		}
	}
	// A short transfer that the command's underflow cannot accept fails.
	if ((srb->result == SAM_STAT_GOOD || srb->sense_buffer[2] == 0) &&
	    scsi_bufflen(srb) - (unsigned int)scsi_get_resid(srb) < srb->underflow)
		srb->result = DID_ERROR << 16;
	last_sector_hacks(us, srb);
	return;

handle_errors:
	port_reset_recovery(us);
	last_sector_hacks(us, srb);
}
EXPORT_SYMBOL(usb_stor_invoke_transport);
