// The Freecom USB-IDE bridge with an ATAPI drive: each command goes to the
// drive in a 64-byte packet; data moves in separately announced phases.
#include "drivers/usb/storage/usb.h"
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/scsi.h"
#include "vorix/string.h"

#define FCM_PACKET_ATAPI 0x21
#define FCM_PACKET_STATUS 0x20
#define FCM_PACKET_INPUT 0x81
#define FCM_PACKET_OUTPUT 0x01
#define FCM_PACKET_LENGTH 64
#define FCM_STATUS_PACKET_LENGTH 4

#define ATA_STATUS_BUSY 0x80
#define ATA_STATUS_DRQ 0x08
#define ATA_STATUS_ERR 0x01
#define FCM_INT_STATUS 0x02	/* interrupt reason bit 1: data to the host */

// Builds a whole packet in us->io_buffer, which wipes the last status read there. With cmnd set,
// its 12 bytes follow the two-byte head and count is ignored; otherwise count goes in low byte
// first, so 0x1200 becomes 0x00, 0x12, 0x00, 0x00. The packet is always 64 bytes, padded with
// zeros.
static int freecom_send(us_data *us, u8 type, const unsigned char *cmnd, u32 count)
{
	unsigned char *p = us->io_buffer;
	memset(p, 0, FCM_PACKET_LENGTH);
	p[0] = type;
	p[1] = 0;
	if (cmnd) {
		memcpy(p + 2, cmnd, 12);
	} else {
		p[2] = (u8)count;
		p[3] = (u8)(count >> 8);
		p[4] = (u8)(count >> 16);
		p[5] = (u8)(count >> 24);
	}
	return usb_stor_bulk_transfer_buf(us, us->bulk_out_pipe, p, FCM_PACKET_LENGTH, nullptr);
}

// Reads up to room bytes over the start of us->io_buffer and reports through got how many came. A
// short read is left for the caller to judge.
static int freecom_status(us_data *us, unsigned int room, unsigned int *got)
{
	return usb_stor_bulk_transfer_buf(us, us->bulk_in_pipe, us->io_buffer, room, got);
}

// Runs one command in phases: send it, poll until the drive is not busy, announce and move the
// data, then read a closing status. fst points at us->io_buffer, so it shows the newest status
// only until the next packet is built. ERROR is returned for a broken exchange, FAILED when the
// drive itself reports trouble.
extern "C" int freecom_transport(scsi_cmnd *srb, us_data *us)
{
	unsigned char *fst = us->io_buffer;
	unsigned int partial = 0;
	if (freecom_send(us, FCM_PACKET_ATAPI, srb->cmnd, 0) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	int result = freecom_status(us, FCM_STATUS_PACKET_LENGTH, &partial);
	if (result != USB_STOR_XFER_GOOD && result != USB_STOR_XFER_SHORT)
		return USB_STOR_TRANSPORT_ERROR;
	// Each pass sends a status request and reads the answer; it ends when the busy bit clears or a
	// transfer fails.
	while (fst[0] & ATA_STATUS_BUSY) {
		if (freecom_send(us, FCM_PACKET_STATUS, nullptr, 0) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		result = freecom_status(us, FCM_STATUS_PACKET_LENGTH, &partial);
		if (result != USB_STOR_XFER_GOOD && result != USB_STOR_XFER_SHORT)
			return USB_STOR_TRANSPORT_ERROR;
	}
	// Checked after the loop so that it applies to the last status read, whichever request
	// produced it.
	if (partial != FCM_STATUS_PACKET_LENGTH)
		return USB_STOR_TRANSPORT_ERROR;
	if (fst[0] & ATA_STATUS_ERR)
		return USB_STOR_TRANSPORT_FAILED;

	unsigned int length = scsi_bufflen(srb);
	switch (srb->cmnd[0]) {
	case INQUIRY:
	case REQUEST_SENSE:
	case MODE_SENSE:
	case MODE_SENSE_10:
		// For these commands the drive says how much it will send, low byte first: 0x24, 0x00
		// means 36 bytes. Other commands use the full buffer length.
		length = (unsigned int)(fst[2] | fst[3] << 8);
		break;
	default:
		break;
	}
	// The drive's figure may exceed the host's buffer, so it is cut down to what fits.
	if (length > scsi_bufflen(srb))
		length = scsi_bufflen(srb);

	switch (srb->sc_data_direction) {
	case DMA_FROM_DEVICE:
		if (!length)
			return USB_STOR_TRANSPORT_GOOD;
		// The drive must be asking for data, and in the direction of the host. This has to be
		// tested before the input packet is built, because building it erases fst.
		if (!(fst[0] & ATA_STATUS_DRQ) || (fst[1] & 3) != FCM_INT_STATUS)
			return USB_STOR_TRANSPORT_FAILED;
		if (freecom_send(us, FCM_PACKET_INPUT, nullptr, length) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		break;
	case DMA_TO_DEVICE:
		if (!length)
			return USB_STOR_TRANSPORT_GOOD;
		if (freecom_send(us, FCM_PACKET_OUTPUT, nullptr, length) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		break;
	// Without data there is no closing status to fetch; the first one already decided the result.
	case DMA_NONE:
		return USB_STOR_TRANSPORT_GOOD;
	default:
		return USB_STOR_TRANSPORT_FAILED;
	}
	int resid = 0;
	unsigned int pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->bulk_in_pipe : us->bulk_out_pipe;
	result = usb_stor_bulk_transfer_sg(us, pipe, scsi_sglist(srb), length, (int)scsi_sg_count(srb), &resid);
	// Counts what the host did not get of its whole buffer, including the part never asked for.
	// With a 96-byte buffer, length 36 and 4 bytes missing, the residue is 96 - 32 = 64.
	scsi_set_resid(srb, (int)(scsi_bufflen(srb) - (length - (unsigned int)resid)));
	// Relies on the order of the result codes: good and short pass, anything above short is an
	// error. A short data phase still has its closing status read.
	if (result > USB_STOR_XFER_SHORT)
		return USB_STOR_TRANSPORT_ERROR;
	// A full packet of room is offered, yet exactly four bytes must arrive.
	result = freecom_status(us, FCM_PACKET_LENGTH, &partial);
	if (result > USB_STOR_XFER_SHORT || partial != FCM_STATUS_PACKET_LENGTH)
		return USB_STOR_TRANSPORT_ERROR;
	if (fst[0] & ATA_STATUS_ERR)
		return USB_STOR_TRANSPORT_FAILED;
	// At the end of a command both low reason bits must be set; any other value means the drive is
	// still in some other phase.
	if ((fst[1] & 3) != 3)
		return USB_STOR_TRANSPORT_FAILED;
	return USB_STOR_TRANSPORT_GOOD;
}
EXPORT_SYMBOL(freecom_transport);

// Sends three control requests in a fixed order with pauses between and after the last two, about
// 3.25 s in all. The results are dropped and 0 is returned, so a failed request does not keep the
// device from being used.
extern "C" int init_freecom(us_data *us)
{
	unsigned char *buffer = us->io_buffer;
	(void)usb_stor_control_msg(us, us->ctrl_in_pipe, 0x4c, 0xc0, 0x4346, 0x0, buffer, 0x20, 3000);
	// The request asks for 0x20 bytes, so index 32 is the first byte behind the answer.
	buffer[32] = '\0';
	(void)usb_stor_control_msg(us, us->ctrl_out_pipe, 0x4d, 0x40, 0x24d8, 0x0, nullptr, 0x0, 3000);
	mdelay(250);
	(void)usb_stor_control_msg(us, us->ctrl_out_pipe, 0x4d, 0x40, 0x24f8, 0x0, nullptr, 0x0, 3000);
	mdelay(3 * 1000);
	return 0;
}

// The bridge has no reset of its own: saying so lets the SCSI layer go on
// to a port reset instead of taking a reset that never happened.
extern "C" int usb_stor_freecom_reset(us_data *)
{
	printk(KERN_CRIT "freecom reset called\n");
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(usb_stor_freecom_reset);

const usb_device_id freecom_usb_ids[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI,
	 .idVendor = 0x07ab, .idProduct = 0xfc01, .bcdDevice_lo = 0x0000, .bcdDevice_hi = 0x9999, .driver_info = 0},
	{},
};

// This row is what ties init_freecom to the device.
static const us_unusual_dev freecom_unusual_dev_list[] = {
	{"Freecom", "USB-IDE", USB_SC_QIC, USB_PR_FREECOM, init_freecom},
	{},
};

static const us_subdriver_setup freecom_setup = {
	.transport_name = "Freecom",
	.transport = freecom_transport,
	.transport_reset = usb_stor_freecom_reset,
	.max_lun = 0,
};

static int freecom_probe(usb_interface *intf, const usb_device_id *id)
{
	return usb_stor_subdriver_probe(intf, id, freecom_usb_ids, freecom_unusual_dev_list, &freecom_setup);
}

static usb_driver freecom_driver = USB_STOR_DRIVER("ums-freecom", freecom_probe, freecom_usb_ids);

static int __init freecom_init(void)
{
	return usb_register(&freecom_driver);
}
device_initcall(freecom_init);
