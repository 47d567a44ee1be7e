// Datafab CompactFlash readers: a SCSI disk emulated over ATA register
// blocks on the bulk pipes; the card may sit in either of two slots.
#include "drivers/usb/storage/ata_emul.h"
#include "drivers/usb/storage/datafab.h"
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/slab.h"

// A zero length counts as success without touching the pipe. A null actual-length pointer is
// passed, so callers judge a transfer by its result code alone.
static int datafab_bulk(us_data *us, bool in, unsigned char *data, unsigned int len)
{
	if (!len)
		return USB_STOR_XFER_GOOD;
	return usb_stor_bulk_transfer_buf(us, in ? us->bulk_in_pipe : us->bulk_out_pipe, data, len, nullptr);
}

// Spreads a 28-bit sector number over four registers, with the slot in bit 4 of c[5]. Sector
// 0x1234567 in slot 1 gives 0x67, 0x45, 0x23 and 0xE0 | 0x10 | 0x01 = 0xF1. The slot must already
// be found, since -1 would set bits beyond its own. The count has to fit one byte; datafab_rw
// sends at most 128.
static void datafab_block(unsigned char *c, const datafab_info *info, unsigned long sector, unsigned int n, u8 op)
{
	c[0] = 0;
	c[1] = (u8)n;
	c[2] = (u8)sector;
	c[3] = (u8)(sector >> 8);
	c[4] = (u8)(sector >> 16);
	c[5] = (u8)(0xE0 | (info->slot << 4) | ((sector >> 24) & 0x0F));
	c[6] = op;
	c[7] = op == 0x30 ? 0x02 : 0x01;
}

// Finds the card by sending an identify block to each slot in turn and taking the first that
// returns 512 bytes. The bytes themselves are thrown away; only the fact that they came matters.
// info->slot is written on success alone, so after a failure it is still negative and the next
// command searches again.
extern "C" int datafab_determine_lun(us_data *us, datafab_info *info)
{
	unsigned char *c = us->io_buffer;
	auto *buf = (unsigned char *)kmalloc(512, GFP_NOIO);
	if (!buf)
		return USB_STOR_TRANSPORT_ERROR;
	int result = USB_STOR_TRANSPORT_ERROR;
	// Three rounds over both slots, with a 20 ms pause after each round that found nothing.
	for (int count = 0; count < 3; count++) {
		for (signed char slot = 0; slot < 2; slot++) {
			static const unsigned char identify[8] = {0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x01};
			// Copied afresh for every try because the next line adds the slot to c[5]: 0xA0 for
			// slot 0, 0xB0 for slot 1.
			memcpy(c, identify, 8);
			c[5] = (u8)(c[5] + slot * 16);
			// A block that cannot be sent ends the search at once, while a missing answer below
			// only moves on to the other slot.
			if (datafab_bulk(us, false, c, 8) != USB_STOR_XFER_GOOD)
				goto out;
			if (datafab_bulk(us, true, buf, 512) == USB_STOR_XFER_GOOD) {
				info->slot = slot;
				result = USB_STOR_TRANSPORT_GOOD;
				goto out;
			}
		}
		msleep(20);
	}
out:
	kfree(buf);
	return result;
}

// Reads the identify data of the card and takes its size from it. It looks for the slot first if
// none is known, so callers need not do so. On failure the old sector_count stays in place.
extern "C" int datafab_id_device(us_data *us, datafab_info *info)
{
	if (info->slot < 0) {
		int rc = datafab_determine_lun(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
	}
	auto *reply = (unsigned char *)kmalloc(512, GFP_NOIO);
	if (!reply)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char *c = us->io_buffer;
	static const unsigned char identify[8] = {0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x01};
	memcpy(c, identify, 8);
	c[5] = (u8)(c[5] + info->slot * 16);
	int result = USB_STOR_TRANSPORT_ERROR;
	if (datafab_bulk(us, false, c, 8) == USB_STOR_XFER_GOOD && datafab_bulk(us, true, reply, 512) == USB_STOR_XFER_GOOD) {
		// Byte 114 is the start of 16-bit word 57; words 57 and 58 together hold the sector count,
		// low word first.
		info->sector_count = us_get_le32(reply + 114);
		result = USB_STOR_TRANSPORT_GOOD;
	}
	kfree(reply);
	return result;
}

// Before the first READ CAPACITY the sector size is not known yet; the
// cards are all 512-byte ATA devices.
static unsigned long datafab_sector_size(datafab_info *info)
{
	if (!info->sector_size)
		info->sector_size = 512;
	return info->sector_size;
}

// Shared body of reads and writes. The request is cut into pieces of at most 64 KiB that pass
// through one bounce buffer, each with its own register block. The first failure stops the loop,
// and pieces already moved are not undone.
static int datafab_rw(us_data *us, datafab_info *info, unsigned long sector, unsigned long sectors, bool write)
{
	// The register block has room for 28 bits of sector number, so a larger start would silently
	// address another sector.
	if (sector > 0x0FFFFFFF)
		return USB_STOR_TRANSPORT_ERROR;
	if (info->slot < 0) {
		int rc = datafab_determine_lun(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
	}
	unsigned long ssize = datafab_sector_size(info);
	unsigned long totallen = sectors * ssize;
	// 64 KiB is 128 sectors of 512 bytes. A request for 300 sectors (153600 bytes) runs as 128,
	// 128 and 44. A smaller request allocates just what it needs.
	unsigned long alloclen = totallen < 65536 ? totallen : 65536;
	// Leaves before the allocation, so a command for zero sectors succeeds without reaching the
	// card.
	if (!totallen)
		return USB_STOR_TRANSPORT_GOOD;
	auto *buffer = (unsigned char *)kmalloc(alloclen, GFP_NOIO);
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char *c = us->io_buffer;
	// Remembers the place in the command's scatter list between passes; it must be set up once,
	// outside the loop.
	us_xfer_cursor cursor = {};
	int result = USB_STOR_TRANSPORT_GOOD;
	while (totallen > 0) {
		unsigned int len = (unsigned int)(totallen < alloclen ? totallen : alloclen);
		unsigned int n = (unsigned int)(len / ssize);
		if (write)
			usb_stor_access_xfer_buf(buffer, len, us->srb, &cursor, FROM_XFER_BUF);
		// The block is rebuilt on each pass: sector and count change, and after a write the status
		// reply has overwritten its first bytes in us->io_buffer.
		datafab_block(c, info, sector, n, write ? 0x30 : 0x20);
		if (datafab_bulk(us, false, c, 8) != USB_STOR_XFER_GOOD ||
		    datafab_bulk(us, !write, buffer, len) != USB_STOR_XFER_GOOD) {
			result = USB_STOR_TRANSPORT_ERROR;
			break;
		}
		if (write) {
			unsigned char *reply = us->io_buffer;
			if (datafab_bulk(us, true, reply, 2) != USB_STOR_XFER_GOOD ||
			    (reply[0] != 0x50 && reply[1] != 0)) {
				result = USB_STOR_TRANSPORT_ERROR;
				break;
			}
		} else {
			// Data reaches the command's buffer only after its transfer succeeded.
			usb_stor_access_xfer_buf(buffer, len, us->srb, &cursor, TO_XFER_BUF);
		}
		sector += n;
		totallen -= len;
	}
	kfree(buffer);
	return result;
}

extern "C" int datafab_read_data(us_data *us, datafab_info *info, unsigned long sector, unsigned long sectors)
{
	return datafab_rw(us, info, sector, sectors, false);
}

extern "C" int datafab_write_data(us_data *us, datafab_info *info, unsigned long sector, unsigned long sectors)
{
	return datafab_rw(us, info, sector, sectors, true);
}

// Entry point for every SCSI command to the reader. Device state is made on the first command and
// kept in us->subdriver_data, so later commands reuse the slot, the sizes and the sense.
extern "C" int datafab_transport(scsi_cmnd *srb, us_data *us)
{
	if (!us->subdriver_data) {
		auto *info = (datafab_info *)kzalloc(sizeof(datafab_info), GFP_NOIO);
		if (!info)
			return USB_STOR_TRANSPORT_ERROR;
		// kzalloc leaves 0 here, which is a valid slot number; -1 is what makes the first access
		// search for the card.
		info->slot = -1;
		us->subdriver_data = info;
	}
	auto *info = (datafab_info *)us->subdriver_data;
	unsigned long sector, count;
	int rc;
	switch (srb->cmnd[0]) {
	case INQUIRY:
		return cf_inquiry(us);
	case READ_CAPACITY:
		// Set before the answer is built, as the reply carries both the sector count and this
		// size.
		info->sector_size = 512;
		rc = datafab_id_device(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
		return cf_read_capacity_answer(us, srb, info->sector_count, info->sector_size);
	case MODE_SELECT_10:
		return USB_STOR_TRANSPORT_ERROR;
	case READ_10:
	case 0xA8:
		cf_rw_args(srb->cmnd, &sector, &count);
		return datafab_read_data(us, info, sector, count);
	case WRITE_10:
	case 0xAA:
		cf_rw_args(srb->cmnd, &sector, &count);
		return datafab_write_data(us, info, sector, count);
	// Readiness is tested by a full identify, which also refreshes sector_count.
	case TEST_UNIT_READY:
		return datafab_id_device(us, info);
	case REQUEST_SENSE:
		return cf_request_sense(us, srb, &info->sense);
	case MODE_SENSE:
		return cf_mode_sense(us, srb, &info->sense, 1);
	case MODE_SENSE_10:
		return cf_mode_sense(us, srb, &info->sense, 0);
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	case START_STOP:
		rc = datafab_id_device(us, info);
		// The outcome is kept as the sense key for a later REQUEST SENSE, besides being returned.
		info->sense.sense_key = rc == USB_STOR_TRANSPORT_GOOD ? 0x00 : 0x06;
		return rc;
	default:
		// Unknown commands fail with a stored sense, so that a following REQUEST SENSE can report
		// why.
		cf_set_sense(&info->sense, 0x05, 0x20, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
}
EXPORT_SYMBOL(datafab_transport);

// Each row matches on vendor, product and a range of device revisions; lo and hi are both part of
// the match.
#define DF_ROW(vid, pid, lo, hi, flags)                                                                     \
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, \
	 .idVendor = vid, .idProduct = pid, .bcdDevice_lo = lo, .bcdDevice_hi = hi, .driver_info = (flags)}

const usb_device_id datafab_usb_ids[] = {
	DF_ROW(0x07c4, 0xa000, 0x0000, 0x0015, 0), DF_ROW(0x07c4, 0xa001, 0x0000, 0xffff, 0),
	DF_ROW(0x07c4, 0xa002, 0x0000, 0xffff, SINGLE_LUN), DF_ROW(0x07c4, 0xa003, 0x0000, 0xffff, 0),
	DF_ROW(0x07c4, 0xa004, 0x0000, 0xffff, 0), DF_ROW(0x07c4, 0xa005, 0x0000, 0xffff, 0),
	DF_ROW(0x07c4, 0xa006, 0x0000, 0xffff, 0), DF_ROW(0x07c4, 0xa109, 0x0000, 0xffff, 0),
	DF_ROW(0x07c4, 0xa10b, 0x0000, 0xffff, 0), DF_ROW(0x0c0b, 0xa109, 0x0000, 0xffff, SINGLE_LUN),
	{},
};

#define DF_DEV(product) {"Datafab", product, USB_SC_SCSI, USB_PR_DATAFAB, nullptr}
// Ten entries and an empty end row, the same number as in datafab_usb_ids. Both tables go to the
// probe together, so add or remove rows in both.
const us_unusual_dev datafab_unusual_dev_list[] = {
	DF_DEV("MDCFE-B USB CF Reader"), DF_DEV("Datafab Unknown"), DF_DEV("Datafab Unknown"),
	DF_DEV("Datafab Unknown"), DF_DEV("Datafab Unknown"), DF_DEV("Datafab Unknown"),
	DF_DEV("Datafab Unknown"), DF_DEV("USB CF Reader"), DF_DEV("USB CF Reader"), DF_DEV("USB CF Reader"),
	{},
};

static const us_subdriver_setup datafab_setup = {
	.transport_name = "Datafab Bulk-Only",
	.transport = datafab_transport,
	.transport_reset = usb_stor_Bulk_reset,
	.max_lun = 1,
};

static int datafab_probe(usb_interface *intf, const usb_device_id *id)
{
	return usb_stor_subdriver_probe(intf, id, datafab_usb_ids, datafab_unusual_dev_list, &datafab_setup);
}

static usb_driver datafab_driver = USB_STOR_DRIVER("ums-datafab", datafab_probe, datafab_usb_ids);

static int __init datafab_init(void)
{
	return usb_register(&datafab_driver);
}
device_initcall(datafab_init);
