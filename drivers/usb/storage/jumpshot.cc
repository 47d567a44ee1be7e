// The Lexar Jumpshot CompactFlash reader: a SCSI disk emulated over ATA
// register blocks sent with class requests on endpoint 0.
#include "drivers/usb/storage/ata_emul.h"
#include "drivers/usb/storage/jumpshot.h"
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/slab.h"

// A zero length succeeds without a transfer; otherwise the result code is all the caller learns.
static int jumpshot_bulk(us_data *us, bool in, unsigned char *data, unsigned int len)
{
	if (!len)
		return USB_STOR_XFER_GOOD;
	return usb_stor_bulk_transfer_buf(us, in ? us->bulk_in_pipe : us->bulk_out_pipe, data, len, nullptr);
}

// Sends a register block over the control pipe. index goes with the form of the block: 6 with the
// two bytes of an identify, 1 with the seven of a read or write.
static int jumpshot_command(us_data *us, unsigned char *block, u16 len, u16 index)
{
	return usb_stor_ctrl_transfer(us, us->ctrl_out_pipe, 0, USB_TYPE_CLASS | USB_RECIP_DEVICE, 0, index, block,
				      len);
}

// Reads one status byte into us->io_buffer, over the start of any register block there. The three
// results matter to callers: GOOD for 0x50, FAILED for any other value, ERROR when the request
// itself did not get through. The write loop repeats on FAILED alone.
extern "C" int jumpshot_get_status(us_data *us)
{
	unsigned char *reply = us->io_buffer;
	if (usb_stor_ctrl_transfer(us, us->ctrl_in_pipe, 0, USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_DEVICE, 0, 7,
				   reply, 1) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	return reply[0] == 0x50 ? USB_STOR_TRANSPORT_GOOD : USB_STOR_TRANSPORT_FAILED;
}

// Asks for the identify data with a two-byte block and then reads 512 bytes from the bulk pipe.
// sector_count changes only when the whole read succeeded.
extern "C" int jumpshot_id_device(us_data *us, jumpshot_info *info)
{
	unsigned char *c = us->io_buffer;
	c[0] = 0xE0;
	c[1] = 0xEC;
	if (jumpshot_command(us, c, 2, 6) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	auto *reply = (unsigned char *)kmalloc(512, GFP_NOIO);
	if (!reply)
		return USB_STOR_TRANSPORT_ERROR;
	int result = USB_STOR_TRANSPORT_ERROR;
	if (jumpshot_bulk(us, true, reply, 512) == USB_STOR_XFER_GOOD) {
		// A 32-bit little-endian value at byte 114, that is, words 57 and 58 of the identify data.
		info->sector_count = us_get_le32(reply + 114);
		result = USB_STOR_TRANSPORT_GOOD;
	}
	kfree(reply);
	return result;
}

// Does reads and writes in pieces of up to 64 KiB through one heap buffer, moving data between it
// and the command's scatter list. It stops at the first error and leaves finished pieces as they
// are.
static int jumpshot_rw(us_data *us, jumpshot_info *info, unsigned long sector, unsigned long sectors, bool write)
{
	// Registers c[2] to c[5] carry 28 bits of the sector; higher bits would be lost.
	if (sector > 0x0FFFFFFF)
		return USB_STOR_TRANSPORT_ERROR;
	// The cards are 512-byte ATA devices, also before READ CAPACITY.
	if (!info->sector_size)
		info->sector_size = 512;
	unsigned long totallen = sectors * info->sector_size;
	// At 512 bytes a sector this allows 128 per piece, which fits the one-byte count in c[1]. A
	// request for 200 sectors runs as 128 and then 72.
	unsigned long alloclen = totallen < 65536 ? totallen : 65536;
	// A zero count ends here, before an empty buffer would be allocated.
	if (!totallen)
		return USB_STOR_TRANSPORT_GOOD;
	auto *buffer = (unsigned char *)kmalloc(alloclen, GFP_NOIO);
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char *c = us->io_buffer;
	// Carries the position in the scatter list from one piece to the next, so it must not be reset
	// inside the loop.
	us_xfer_cursor cursor = {};
	int result = USB_STOR_TRANSPORT_GOOD;
	while (totallen > 0) {
		unsigned int len = (unsigned int)(totallen < alloclen ? totallen : alloclen);
		unsigned int n = (unsigned int)(len / info->sector_size);
		if (write)
			usb_stor_access_xfer_buf(buffer, len, us->srb, &cursor, FROM_XFER_BUF);
		// Filled in again for each piece, since the status byte of a write lands on c[0]. Sector
		// 0x0ABCDEF1 becomes 0xF1, 0xDE, 0xBC and 0xE0 | 0x0A = 0xEA.
		c[0] = 0;
		c[1] = (u8)n;
		c[2] = (u8)sector;
		c[3] = (u8)(sector >> 8);
		c[4] = (u8)(sector >> 16);
		c[5] = (u8)(0xE0 | ((sector >> 24) & 0x0F));
		c[6] = write ? 0x30 : 0x20;
		// The block goes first and the data second; if the block fails, the bulk transfer is not
		// started.
		if (jumpshot_command(us, c, 7, 1) != USB_STOR_XFER_GOOD ||
		    jumpshot_bulk(us, !write, buffer, len) != USB_STOR_XFER_GOOD) {
			result = USB_STOR_TRANSPORT_ERROR;
			break;
		}
		if (write) {
			// The card is busy until the data is written; a gone or
			// aborted device makes the status request fail.
			for (;;) {
				// Reuses result, so that when the loop ends on GOOD the next piece starts from a
				// good value, and an ERROR is what the caller gets back.
				result = jumpshot_get_status(us);
				if (result != USB_STOR_TRANSPORT_FAILED)
					break;
				msleep(50);
			}
			if (result != USB_STOR_TRANSPORT_GOOD)
				break;
		} else {
			usb_stor_access_xfer_buf(buffer, len, us->srb, &cursor, TO_XFER_BUF);
		}
		// Advanced only after the piece is complete; for a write that means after the card
		// reported ready.
		sector += n;
		totallen -= len;
	}
	kfree(buffer);
	return result;
}

extern "C" int jumpshot_read_data(us_data *us, jumpshot_info *info, unsigned long sector, unsigned long sectors)
{
	return jumpshot_rw(us, info, sector, sectors, false);
}

extern "C" int jumpshot_write_data(us_data *us, jumpshot_info *info, unsigned long sector, unsigned long sectors)
{
	return jumpshot_rw(us, info, sector, sectors, true);
}

// Entry point for each SCSI command. Replies about the emulated disk come from the shared helpers,
// the rest goes to the card. The state is allocated on the first command and found again through
// us->subdriver_data.
extern "C" int jumpshot_transport(scsi_cmnd *srb, us_data *us)
{
	if (!us->subdriver_data) {
		// Zeroed memory is a usable start: the sense is empty, and a sector_size of 0 makes
		// jumpshot_rw fill in 512.
		us->subdriver_data = kzalloc(sizeof(jumpshot_info), GFP_NOIO);
		if (!us->subdriver_data)
			return USB_STOR_TRANSPORT_ERROR;
	}
	auto *info = (jumpshot_info *)us->subdriver_data;
	unsigned long sector, count;
	int rc;
	switch (srb->cmnd[0]) {
	case INQUIRY:
		return cf_inquiry(us);
	case READ_CAPACITY:
		info->sector_size = 512;
		// The card must report ready before it is identified; a busy card returns FAILED and an
		// unreachable one ERROR, both without a capacity answer.
		rc = jumpshot_get_status(us);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
		rc = jumpshot_id_device(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
		return cf_read_capacity_answer(us, srb, info->sector_count, info->sector_size);
	case MODE_SELECT_10:
		return USB_STOR_TRANSPORT_ERROR;
	case READ_10:
	case 0xA8:
		cf_rw_args(srb->cmnd, &sector, &count);
		return jumpshot_read_data(us, info, sector, count);
	case WRITE_10:
	case 0xAA:
		cf_rw_args(srb->cmnd, &sector, &count);
		return jumpshot_write_data(us, info, sector, count);
	// One status request is enough here; the card is not identified and sector_count stays as it
	// was.
	case TEST_UNIT_READY:
		return jumpshot_get_status(us);
	case REQUEST_SENSE:
		return cf_request_sense(us, srb, &info->sense);
	case MODE_SENSE:
		return cf_mode_sense(us, srb, &info->sense, 1);
	case MODE_SENSE_10:
		return cf_mode_sense(us, srb, &info->sense, 0);
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	case START_STOP:
		// Identifies the card and turns the outcome into the sense key: 0x00 if it answered, 0x06
		// if not. The result is returned as well.
		rc = jumpshot_id_device(us, info);
		info->sense.sense_key = rc == USB_STOR_TRANSPORT_GOOD ? 0x00 : 0x06;
		return rc;
	default:
		// The stored sense lets the host learn through REQUEST SENSE why the command was refused.
		cf_set_sense(&info->sense, 0x05, 0x20, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
}
EXPORT_SYMBOL(jumpshot_transport);

// Matches one vendor and product, and only device revisions 0x0000 to 0x0001.
const usb_device_id jumpshot_usb_ids[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI,
	 .idVendor = 0x05dc, .idProduct = 0x0001, .bcdDevice_lo = 0x0000, .bcdDevice_hi = 0x0001,
	 .driver_info = NEED_OVERRIDE},
	{},
};

// One entry and an empty end row, like jumpshot_usb_ids; jumpshot_probe passes both tables on
// together.
const us_unusual_dev jumpshot_unusual_dev_list[] = {
	{"Lexar", "Jumpshot USB CF Reader", USB_SC_SCSI, USB_PR_JUMPSHOT, nullptr},
	{},
};

static const us_subdriver_setup jumpshot_setup = {
	.transport_name = "Lexar Jumpshot Control/Bulk",
	.transport = jumpshot_transport,
	.transport_reset = usb_stor_Bulk_reset,
	.max_lun = 1,
};

static int jumpshot_probe(usb_interface *intf, const usb_device_id *id)
{
	return usb_stor_subdriver_probe(intf, id, jumpshot_usb_ids, jumpshot_unusual_dev_list, &jumpshot_setup);
}

static usb_driver jumpshot_driver = USB_STOR_DRIVER("ums-jumpshot", jumpshot_probe, jumpshot_usb_ids);

static int __init jumpshot_init(void)
{
	return usb_register(&jumpshot_driver);
}
device_initcall(jumpshot_init);
