/*
 * Answers the SCSI commands that need no card data, so each reader driver codes only its own
 * transfers. A driver keeps one cf_sense in its device state; a refused command leaves its reason
 * there and cf_request_sense reports it when the host asks. Replies are built in a buffer and
 * passed on together with the command. Two helpers build theirs in us->io_buffer, which overwrites
 * any register block or reply still standing there.
 */
#pragma once
// What the CompactFlash readers (Datafab, Jumpshot) share: the remembered
// sense, the canned mode pages and the ATA register block of a transfer.
#include "drivers/usb/storage/usb.h"
#include "vorix/scsi.h"
#include "vorix/string.h"

struct cf_sense {
	u8 sense_key;
	unsigned long sense_asc;
	unsigned long sense_ascq;
};

static inline void cf_set_sense(cf_sense *s, u8 key, unsigned long asc, unsigned long ascq)
{
	s->sense_key = key;
	s->sense_asc = asc;
	s->sense_ascq = ascq;
}

// The record is const here and is not cleared by reporting it, so the same sense is given again
// until a later command stores another one.
static inline int cf_request_sense(us_data *us, scsi_cmnd *srb, const cf_sense *s)
{
	unsigned char *ptr = us->io_buffer;
	memset(ptr, 0, 18);
	ptr[0] = 0xF0;
	ptr[2] = s->sense_key;
	ptr[7] = 11;
	ptr[12] = (u8)s->sense_asc;
	ptr[13] = (u8)s->sense_ascq;
	usb_stor_set_xfer_buf(ptr, 18, srb);
	return USB_STOR_TRANSPORT_GOOD;
}

static inline int cf_inquiry(us_data *us)
{
	// Eight bytes are given; the language sets the other 28 to zero before the buffer goes on.
	unsigned char inq[36] = {0x00, 0x80, 0x00, 0x01, 0x1F, 0x00, 0x00, 0x00};
	fill_inquiry_response(us, inq, sizeof(inq));
	return USB_STOR_TRANSPORT_GOOD;
}

// MODE SENSE(6) and (10) with the four pages these readers know; write
// protection is never shown.
static inline int cf_mode_sense(us_data *us, scsi_cmnd *srb, cf_sense *s, int sense_6)
{
	static const unsigned char rw_err_page[12] = {0x01, 0x0A, 0x21, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0};
	static const unsigned char cache_page[12] = {0x08, 0x0A, 0x01};
	static const unsigned char rbac_page[12] = {0x1B, 0x0A, 0x00, 0x81};
	static const unsigned char timer_page[8] = {0x1C, 0x06};
	// Room for the larger header (8) and all four pages together: 12 + 12 + 12 + 8 = 44. A new
	// page must also be added to this sum, because case 0x3F copies every page.
	unsigned char buf[8 + 44];
	unsigned int i = sense_6 ? 4 : 8;
	memset(buf, 0, sizeof(buf));
	// The mask drops the top two bits of the byte, so only the page number selects the case.
	switch (srb->cmnd[2] & 0x3F) {
	case 0x01:
		memcpy(buf + i, rw_err_page, sizeof(rw_err_page));
		i += sizeof(rw_err_page);
		break;
	case 0x08:
		memcpy(buf + i, cache_page, sizeof(cache_page));
		i += sizeof(cache_page);
		break;
	case 0x1B:
		memcpy(buf + i, rbac_page, sizeof(rbac_page));
		i += sizeof(rbac_page);
		break;
	case 0x1C:
		memcpy(buf + i, timer_page, sizeof(timer_page));
		i += sizeof(timer_page);
		break;
	case 0x3F:
		memcpy(buf + i, timer_page, sizeof(timer_page));
		i += sizeof(timer_page);
		memcpy(buf + i, rbac_page, sizeof(rbac_page));
		i += sizeof(rbac_page);
		memcpy(buf + i, cache_page, sizeof(cache_page));
		i += sizeof(cache_page);
		memcpy(buf + i, rw_err_page, sizeof(rw_err_page));
		i += sizeof(rw_err_page);
		break;
	default:
		cf_set_sense(s, 0x05, 0x24, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	// The length field does not count itself: one byte in the short header, two in the long one.
	// Page 0x08 in the short form gives i = 4 + 12 = 16 and stores 15; page 0x3F in the long form
	// gives i = 8 + 44 = 52 and stores 0, 50.
	if (sense_6) {
		buf[0] = (u8)(i - 1);
	} else {
		buf[0] = (u8)((i - 2) >> 8);
		buf[1] = (u8)(i - 2);
	}
	usb_stor_set_xfer_buf(buf, i, srb);
	return USB_STOR_TRANSPORT_GOOD;
}

// The sector and count of a READ/WRITE(10) or (12).
static inline void cf_rw_args(const unsigned char *cmnd, unsigned long *sector, unsigned long *count)
{
	*sector = us_get_be32(cmnd + 2);
	// The 10-byte commands hold a 16-bit count at byte 7, the 12-byte ones a 32-bit count at byte
	// 6. Bytes 7 and 8 of 0x01, 0x00 mean 256 sectors.
	if (cmnd[0] == 0x28 || cmnd[0] == 0x2A)
		*count = us_get_be16(cmnd + 7);
	else
		*count = us_get_be32(cmnd + 6);
}

static inline int cf_read_capacity_answer(us_data *us, scsi_cmnd *srb, unsigned long sector_count,
					  unsigned long sector_size)
{
	unsigned char *ptr = us->io_buffer;
	// The answer names the last sector, not the number of sectors: a count of 1000 is sent as 999.
	us_put_be32(ptr, (u32)(sector_count - 1));
	us_put_be32(ptr + 4, (u32)sector_size);
	usb_stor_set_xfer_buf(ptr, 8, srb);
	return USB_STOR_TRANSPORT_GOOD;
}
