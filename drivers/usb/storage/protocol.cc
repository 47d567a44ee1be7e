// The command sets: what a command becomes before it goes to the transport,
// the copies between driver-made data and a command's buffer, and the
// watch on accesses of the last sector.
#include "drivers/usb/storage/usb.h"
#include "vorix/export.h"
#include "vorix/blkdev.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/string.h"

extern "C" void usb_stor_transparent_scsi_command(scsi_cmnd *srb, us_data *us)
{
	usb_stor_invoke_transport(srb, us);
}
EXPORT_SYMBOL(usb_stor_transparent_scsi_command);

static void pad_to_12(scsi_cmnd *srb)
{
	for (; srb->cmd_len < 12; srb->cmd_len++)
		srb->cmnd[srb->cmd_len] = 0;
}

extern "C" void usb_stor_pad12_command(scsi_cmnd *srb, us_data *us)
{
	pad_to_12(srb);
	usb_stor_invoke_transport(srb, us);
}
EXPORT_SYMBOL(usb_stor_pad12_command);

extern "C" void usb_stor_ufi_command(scsi_cmnd *srb, us_data *us)
{
	pad_to_12(srb);
	switch (srb->cmnd[0]) {
	case INQUIRY:
		srb->cmnd[4] = 36;
		break;
	case MODE_SENSE_10:
		srb->cmnd[7] = 0;
		srb->cmnd[8] = 8;
		break;
	case REQUEST_SENSE:
		srb->cmnd[4] = 18;
		break;
	default:
		break;
	}
	usb_stor_invoke_transport(srb, us);
}
EXPORT_SYMBOL(usb_stor_ufi_command);

// Copies between a flat buffer and the command's scatterlist, carrying on
// from where the cursor stopped: its entry and the offset into it.
extern "C" unsigned int usb_stor_access_xfer_buf(unsigned char *buffer, unsigned int buflen, scsi_cmnd *srb,
						 us_xfer_cursor *cursor, enum xfer_buf_dir dir)
{
	if (!cursor->entry) {
		cursor->entry = scsi_sglist(srb);
		cursor->offset = 0;
		cursor->done = 0;
	}
	unsigned int total = scsi_bufflen(srb);
	unsigned int cnt = 0;
	auto *sg = (sg_entry *)cursor->entry;
	while (cnt < buflen && sg && cursor->done < total) {
		if (cursor->offset >= sg->length) {
			sg = sg_is_last(sg) ? nullptr : sg_next(sg);
			cursor->entry = sg;
			cursor->offset = 0;
			continue;
		}
		unsigned int n = sg->length - cursor->offset;
		if (n > buflen - cnt)
			n = buflen - cnt;
		if (n > total - cursor->done)
			n = total - cursor->done;
		// Entry offsets may run past the first page; the direct map keeps
		// the pages of one entry contiguous.
		u8 *mem = (u8 *)page_address(sg_page(sg)) + sg->offset + cursor->offset;
		if (dir == TO_XFER_BUF)
			memcpy(mem, buffer + cnt, n);
		else
			memcpy(buffer + cnt, mem, n);
		cursor->offset += n;
		cursor->done += n;
		cnt += n;
	}
	return cnt;
}
EXPORT_SYMBOL(usb_stor_access_xfer_buf);

extern "C" void usb_stor_set_xfer_buf(unsigned char *buffer, unsigned int buflen, scsi_cmnd *srb)
{
	us_xfer_cursor cursor = {};
	if (buflen > scsi_bufflen(srb))
		buflen = scsi_bufflen(srb);
	buflen = usb_stor_access_xfer_buf(buffer, buflen, srb, &cursor, TO_XFER_BUF);
	scsi_set_resid(srb, (int)(scsi_bufflen(srb) - buflen));
}
EXPORT_SYMBOL(usb_stor_set_xfer_buf);

extern "C" void fill_inquiry_response(us_data *us, unsigned char *data, unsigned int data_len)
{
	if (data_len < 36)
		return;
	memset(data + 8, ' ', 28);
	if (!(data[0] & 0x20)) {
		const us_unusual_dev *e = us->quirk_entry;
		if (e && e->vendorName) {
			size_t n = strlen(e->vendorName);
			memcpy(data + 8, e->vendorName, n > 8 ? 8 : n);
		}
		if (e && e->productName) {
			size_t n = strlen(e->productName);
			memcpy(data + 16, e->productName, n > 16 ? 16 : n);
		}
		u16 bcd = us->device ? us->device->descriptor.bcdDevice : 0;
		data[32] = (u8)('0' + (bcd >> 12));
		data[33] = (u8)('0' + ((bcd >> 8) & 0xf));
		data[34] = (u8)('0' + ((bcd >> 4) & 0xf));
		data[35] = (u8)('0' + (bcd & 0xf));
	}
	usb_stor_set_xfer_buf(data, data_len, us->srb);
}
EXPORT_SYMBOL(fill_inquiry_response);

static const unsigned char record_not_found[18] = {
	0x70, 0, MEDIUM_ERROR, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0,
};

extern "C" void last_sector_hacks(us_data *us, scsi_cmnd *srb)
{
	if (!us->last_sector_check)
		return;
	if ((srb->cmnd[0] == READ_10 || srb->cmnd[0] == WRITE_10) && srb->request && srb->request->rq_disk) {
		u32 sector = us_get_be32(srb->cmnd + 2);
		u64 blocks = (u64)get_capacity(srb->request->rq_disk);
		unsigned int bs = srb->device->logical_block_size;
		if (bs > 512)
			blocks /= bs / 512;
		if ((u64)sector + 1 == blocks) {
			if (srb->result == SAM_STAT_GOOD && scsi_get_resid(srb) == 0) {
				us->last_sector_check = 0;
				return;
			}
			// Retries are allowed, but a device that keeps failing
			// there must not loop for ever.
			if (++us->last_sector_failures < 3)
				return;
			srb->result = SAM_STAT_CHECK_CONDITION;
			memcpy(srb->sense_buffer, record_not_found, sizeof(record_not_found));
			return;
		}
	}
	if (srb->cmnd[0] != TEST_UNIT_READY)
		us->last_sector_failures = 0;
}
