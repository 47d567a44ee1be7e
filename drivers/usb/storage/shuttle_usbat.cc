// The Shuttle USBAT bridge: ATA and ATAPI devices behind USB. CD writers
// get each (padded) SCSI command as an ATAPI packet; flash readers get a
// SCSI disk emulated over ATA READ/WRITE SECTORS. Registers are reached
// through vendor requests; data moves with block commands, some of which
// the bridge runs only when the drive's status allows it.
#include "drivers/usb/storage/shuttle_usbat.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/scsi.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// SCSI commands are carried to an ATA or ATAPI device through a USB bridge, using control requests
// for registers and bulk transfers for data. init_usbat runs first: it allocates the shared
// usbat_info, wakes the bridge and picks the transport. The flash transport emulates a disk with
// ATA sector commands and keeps its own sense data, while the CD transport forwards the SCSI
// packet itself. Both build bridge commands in us->io_buffer, which the register reads also
// overwrite, so a command has to be built right before it is sent.
static usbat_info *info_of(us_data *us) { return (usbat_info *)us->subdriver_data; }

// The byte passes through io_buffer[0] and is copied out even when the transfer fails, so callers
// must look at the result before using it.
extern "C" int usbat_read_user_io(us_data *us, unsigned char *data)
{
	int result = usb_stor_ctrl_transfer(us, us->ctrl_in_pipe, 0x82, 0xC0, 0, 0, us->io_buffer, 1);
	*data = us->io_buffer[0];
	return result;
}

extern "C" int usbat_write_user_io(us_data *us, unsigned char value)
{
	return usb_stor_ctrl_transfer(us, us->ctrl_out_pipe, 0x82, 0x40, (u16)(0xA000 + value), 0, nullptr, 0);
}

extern "C" int usbat_read_register(us_data *us, unsigned char reg, unsigned char *content)
{
	int result = usb_stor_ctrl_transfer(us, us->ctrl_in_pipe, 0x40, 0xC0, reg, 0, us->io_buffer, 1);
	*content = us->io_buffer[0];
	return result;
}

// Register and value share the 16-bit request value, register in the low byte: writing 0x34 to
// register 0x12 sends 0x3412, and no data stage is needed.
extern "C" int usbat_write_register(us_data *us, unsigned char reg, unsigned char content)
{
	return usb_stor_ctrl_transfer(us, us->ctrl_out_pipe, 0x41, 0x40, (u16)(content << 8 | reg), 0, nullptr, 0);
}

extern "C" int usbat_execute_command(us_data *us, unsigned char *commands, unsigned int len)
{
	return usb_stor_ctrl_transfer(us, us->ctrl_out_pipe, 0x80, 0x40, 0, 0, commands, (u16)len);
}

// Builds the 8-byte command that goes ahead of a data transfer. The length is little-endian in the
// last two bytes: 2048 becomes 0x00, 0x08.
static void block_command(unsigned char *c, u8 b0, u8 b1, u8 b3, u8 b4, u8 q, unsigned int len)
{
	c[0] = b0;
	c[1] = b1;
	c[2] = USBAT_ATA_DATA;
	c[3] = b3;
	c[4] = b4;
	c[5] = q;
	c[6] = (u8)len;
	c[7] = (u8)(len >> 8);
}

// With use_sg at 0, buf is a plain buffer; otherwise buf is a scatterlist and use_sg its number of
// entries. usbat_bulk_read follows the same convention.
extern "C" int usbat_bulk_write(us_data *us, void *buf, unsigned int len, int use_sg)
{
	if (!len)
		return USB_STOR_XFER_GOOD;
	return usb_stor_bulk_transfer_sg(us, us->bulk_out_pipe, buf, len, use_sg, nullptr);
}

static int usbat_bulk_read(us_data *us, void *buf, unsigned int len, int use_sg)
{
	if (!len)
		return USB_STOR_XFER_GOOD;
	return usb_stor_bulk_transfer_sg(us, us->bulk_in_pipe, buf, len, use_sg, nullptr);
}

// An unconditional read: the bridge is told to move the data without a status register to test, so
// the caller must know that the drive has it ready. Bulk results are turned into transport results
// here.
extern "C" int usbat_read_block(us_data *us, void *buf, unsigned int len, int use_sg)
{
	if (!len)
		return USB_STOR_TRANSPORT_GOOD;
	unsigned char *c = us->io_buffer;
	block_command(c, 0xC0, 0x42, 0, 0, 0, len);
	if (usbat_execute_command(us, c, 8) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	return usbat_bulk_read(us, buf, len, use_sg) == USB_STOR_XFER_GOOD ? USB_STOR_TRANSPORT_GOOD
									   : USB_STOR_TRANSPORT_ERROR;
}

static int usbat_write_block(us_data *us, void *buf, unsigned int len)
{
	unsigned char *c = us->io_buffer;
	block_command(c, 0x40, 0x43, 0, 0, 0, len);
	if (usbat_execute_command(us, c, 8) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	return usbat_bulk_write(us, buf, len, 0) == USB_STOR_XFER_GOOD ? USB_STOR_TRANSPORT_GOOD
								       : USB_STOR_TRANSPORT_ERROR;
}

// Polls the drive's status until busy clears. A drive that reports an error or a fault, or stays
// busy past the last poll, gives FAILED; a register read that fails gives ERROR.
extern "C" int usbat_wait_not_busy(us_data *us, int minutes)
{
	unsigned char status;
	// The first 1200 polls take about 65 seconds of sleep: 500 of 10 ms, 200 of 50 ms and 500 of
	// 100 ms. After that each poll sleeps one second, so 60 more are added per minute.
	int polls = 1200 + 60 * minutes;
	for (int i = 0; i < polls; i++) {
		if (usbat_read_register(us, USBAT_ATA_STATUS, &status) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		// Tested ahead of the busy bit, so a failed command is reported at once and not waited
		// out.
		if (status & USBAT_ATA_STATUS_ERR) {
			unsigned char err;
			(void)usbat_read_register(us, USBAT_ATA_FEATURES - 1, &err);
			return USB_STOR_TRANSPORT_FAILED;
		}
		if (status & USBAT_ATA_STATUS_DF)
			return USB_STOR_TRANSPORT_FAILED;
		if (!(status & USBAT_ATA_STATUS_BSY))
			return USB_STOR_TRANSPORT_GOOD;
		if (i < 500)
			msleep(10);
		else if (i < 700)
			msleep(50);
		else if (i < 1200)
			msleep(100);
		else
			msleep(1000);
	}
	return USB_STOR_TRANSPORT_FAILED;
}

// Sends register and value pairs in one bulk transfer, in array order, which matters because the
// write to the command register starts the drive. CD writers are then waited for; for flash
// readers it returns as soon as the pairs are sent.
extern "C" int usbat_multiple_write(us_data *us, const unsigned char *registers, const unsigned char *values,
				    unsigned int n)
{
	// The pairs array below holds 64 bytes, or 32 pairs.
	if (n > 32)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char *c = us->io_buffer;
	c[0] = 0x40;
	c[1] = 0x47;
	c[2] = c[3] = c[4] = c[5] = 0;
	c[6] = (u8)(2 * n);
	c[7] = 0;
	if (usbat_execute_command(us, c, 8) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char pairs[64];
	for (unsigned int i = 0; i < n; i++) {
		pairs[2 * i] = registers[i];
		pairs[2 * i + 1] = values[i];
	}
	if (usbat_bulk_write(us, pairs, 2 * n, 0) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (info_of(us)->devicetype == USBAT_DEV_HP8200)
		return usbat_wait_not_busy(us, 0);
	return USB_STOR_TRANSPORT_GOOD;
}

// Sets the registers, sends the packet and moves the data in one exchange. Both arrays must have
// 19 entries, as cd_registers fills them. A short or stalled data phase is tried again, up to 20
// times in all, while the drive reports no error. After a good transfer it waits for the drive,
// allowing the given extra minutes.
extern "C" int usbat_rw_block_test(us_data *us, const unsigned char *registers, const unsigned char *values,
				   int direction, void *buf, unsigned int len, int use_sg, int minutes)
{
	bool read = direction == DMA_FROM_DEVICE;
	unsigned char *c = us->io_buffer;
	for (int i = 0; i < 20; i++) {
		unsigned int cmdlen;
		// The first attempt joins two commands in 16 bytes: a register write of 0x26 = 38 bytes,
		// which is 19 pairs, and the conditional block transfer. Later attempts send only the
		// second, as the drive already has its registers and packet, and repeating them would
		// start the command again.
		if (i == 0) {
			static const unsigned char head[8] = {0x40, 0x47, 0x07, 0x17, 0xFC, 0xE7, 0x26, 0x00};
			memcpy(c, head, 8);
			block_command(c + 8, read ? 0xC0 : 0x40, read ? 0x44 : 0x45, USBAT_ATA_STATUS, 0xFD, 0x30, len);
			cmdlen = 16;
		} else {
			block_command(c, read ? 0xC0 : 0x40, read ? 0x44 : 0x45, USBAT_ATA_STATUS, 0xFD, 0x30, len);
			cmdlen = 8;
		}
		if (usbat_execute_command(us, c, cmdlen) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		if (i == 0) {
			unsigned char pairs[38];
			for (int j = 0; j < 19; j++) {
				pairs[2 * j] = registers[j];
				pairs[2 * j + 1] = values[j];
			}
			if (usbat_bulk_write(us, pairs, 38, 0) != USB_STOR_XFER_GOOD)
				return USB_STOR_TRANSPORT_ERROR;
		}
		int result = usb_stor_bulk_transfer_sg(us, read ? us->bulk_in_pipe : us->bulk_out_pipe, buf, len,
						       use_sg, nullptr);
		if (result == USB_STOR_XFER_GOOD)
			return usbat_wait_not_busy(us, minutes);
		if (result != USB_STOR_XFER_SHORT && result != USB_STOR_XFER_STALLED)
			return USB_STOR_TRANSPORT_ERROR;
		// On a read, only the register pairs of the first attempt use the bulk-out pipe, so a halt
		// there needs clearing just once.
		if (i == 0 && read && usb_stor_clear_halt(us, us->bulk_out_pipe) < 0)
			return USB_STOR_TRANSPORT_ERROR;
		unsigned char status;
		// The two outcomes differ: an error or fault bit ends the command, while a clean status
		// means the drive was not ready yet and the loop goes round.
		if (usbat_read_register(us, read ? USBAT_ATA_ALTSTATUS : USBAT_ATA_STATUS, &status) !=
		    USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		if (status & (USBAT_ATA_STATUS_ERR | USBAT_ATA_STATUS_DF))
			return USB_STOR_TRANSPORT_FAILED;
	}
	return USB_STOR_TRANSPORT_FAILED;
}

static int usbat_device_reset(us_data *us)
{
	if (usbat_write_user_io(us, 0xB0) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (usbat_write_user_io(us, 0x30) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	return USB_STOR_TRANSPORT_GOOD;
}

// Goes through both device selections and exercises the address registers of each. The values read
// are not compared; what counts is that each transfer succeeds. It leaves the second device
// selected, so later commands write the device register themselves.
static int usbat_select_and_test_registers(us_data *us)
{
	unsigned char v;
	static const unsigned char selectors[2] = {0xA0, 0xB0};
	for (unsigned char sel : selectors) {
		if (usbat_write_register(us, USBAT_ATA_DEVICE, sel) != USB_STOR_XFER_GOOD ||
		    usbat_read_register(us, USBAT_ATA_STATUS, &v) != USB_STOR_XFER_GOOD ||
		    usbat_read_register(us, USBAT_ATA_DEVICE, &v) != USB_STOR_XFER_GOOD ||
		    usbat_read_register(us, USBAT_ATA_LBA_ME, &v) != USB_STOR_XFER_GOOD ||
		    usbat_read_register(us, USBAT_ATA_LBA_HI, &v) != USB_STOR_XFER_GOOD ||
		    usbat_write_register(us, USBAT_ATA_LBA_ME, 0x55) != USB_STOR_XFER_GOOD ||
		    usbat_write_register(us, USBAT_ATA_LBA_HI, 0xAA) != USB_STOR_XFER_GOOD ||
		    usbat_read_register(us, USBAT_ATA_LBA_ME, &v) != USB_STOR_XFER_GOOD ||
		    usbat_read_register(us, USBAT_ATA_LBA_ME, &v) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
	}
	return USB_STOR_TRANSPORT_GOOD;
}

// Brings up the bridge in a fixed order with long pauses, 3.4 seconds in total, and returns 0 on
// success or 1 on failure. The info is attached before the first request goes out.
static int init_usbat(us_data *us, int devicetype)
{
	auto *info = (usbat_info *)kzalloc(sizeof(usbat_info), GFP_NOIO);
	if (!info)
		return 1;
	us->subdriver_data = info;
	unsigned char status;
	if (usbat_write_user_io(us, 0x30) != USB_STOR_XFER_GOOD)
		return 1;
	msleep(2000);
	for (int i = 0; i < 3; i++)
		if (usbat_read_user_io(us, &status) != USB_STOR_XFER_GOOD)
			return 1;
	if (usbat_select_and_test_registers(us) != USB_STOR_TRANSPORT_GOOD)
		return 1;
	if (usbat_read_user_io(us, &status) != USB_STOR_XFER_GOOD ||
	    usbat_write_user_io(us, 0x70) != USB_STOR_XFER_GOOD || usbat_read_user_io(us, &status) != USB_STOR_XFER_GOOD)
		return 1;
	msleep(1400);
	if (usbat_read_user_io(us, &status) != USB_STOR_XFER_GOOD)
		return 1;
	if (usbat_select_and_test_registers(us) != USB_STOR_TRANSPORT_GOOD)
		return 1;
	// usbat_multiple_write looks at the type to decide whether to wait, so it has to be set before
	// the transport runs its first command.
	info->devicetype = devicetype;
	// Replaces the flash transport that usbat_setup names by default, so a CD writer depends on
	// this line to get its own.
	us->transport = devicetype == USBAT_DEV_HP8200 ? usbat_hp8200e_transport : usbat_flash_transport;
	unsigned char *c = us->io_buffer;
	static const unsigned char features[6] = {0x40, 0x81, 0x00, 0x83, 0x08, 0x88};
	memcpy(c, features, 6);
	c[6] = devicetype == USBAT_DEV_FLASH ? 0x00 : 0x14;
	c[7] = devicetype == USBAT_DEV_FLASH ? 0x02 : 0x15;
	if (usbat_execute_command(us, c, 8) != USB_STOR_XFER_GOOD)
		return 1;
	return 0;
}

extern "C" int init_usbat_cd(us_data *us)
{
	return init_usbat(us, USBAT_DEV_HP8200);
}

extern "C" int init_usbat_flash(us_data *us)
{
	return init_usbat(us, USBAT_DEV_FLASH);
}

static void set_sense(usbat_info *info, u8 key, unsigned long asc, unsigned long ascq)
{
	info->sense_key = key;
	info->sense_asc = asc;
	info->sense_ascq = ascq;
}

// Tells a missing card from a changed one. After a change the bridge is reset and powered through
// its steps again, yet the command still fails, with a medium-change sense, so that the upper
// layer learns of the new card before using it.
extern "C" int usbat_flash_check_media(us_data *us, usbat_info *info)
{
	unsigned char uio;
	if (usbat_read_user_io(us, &uio) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (uio & USBAT_UIO_NO_CARD) {
		set_sense(info, 0x02, 0x3A, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	if (uio & USBAT_UIO_CARD_CHANGED) {
		if (usbat_device_reset(us) != USB_STOR_TRANSPORT_GOOD ||
		    usbat_write_user_io(us, 0x70) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		msleep(50);
		if (usbat_read_user_io(us, &uio) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		set_sense(info, 0x06, 0x28, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	return USB_STOR_TRANSPORT_GOOD;
}

// Fills seven consecutive registers, with the command last because writing it starts the drive.
// The sector is a 28-bit address whose top four bits share the device register: 0x1234567 becomes
// 0x67, 0x45, 0x23 and 0xE1.
static void flash_registers(unsigned char *regs, unsigned char *vals, u32 sector, unsigned int count, u8 cmd)
{
	for (int i = 0; i < 7; i++)
		regs[i] = (u8)(USBAT_ATA_FEATURES + i);
	vals[0] = 0;
	vals[1] = (u8)count;
	vals[2] = (u8)sector;
	vals[3] = (u8)(sector >> 8);
	vals[4] = (u8)(sector >> 16);
	vals[5] = (u8)(0xE0 | ((sector >> 24) & 0x0F));
	vals[6] = cmd;
}

// Moves the data in pieces through a bounce buffer of at most 64 KB. 300 sectors of 512 bytes are
// 153600 bytes and go as 128, 128 and 44 sectors, which keeps each count within its 8-bit
// register. The card is checked once, before the first piece.
static int usbat_flash_rw(us_data *us, usbat_info *info, u32 sector, u32 sectors, bool write)
{
	int result = usbat_flash_check_media(us, info);
	if (result != USB_STOR_TRANSPORT_GOOD)
		return result;
	// The address registers carry 28 bits, so a higher sector would wrap to a different place on
	// the card.
	if (sector > 0x0FFFFFFF)
		return USB_STOR_TRANSPORT_ERROR;
	// Before the first READ CAPACITY the size is not known: the cards
	// are 512-byte ATA devices.
	if (!info->sector_size)
		info->sector_size = 512;
	// 64 bits: a READ(12) count of 2^23 sectors is 2^32 bytes.
	u64 totallen = (u64)sectors * info->sector_size;
	u32 alloclen = totallen < 65536 ? (u32)totallen : 65536;
	if (!totallen)
		return USB_STOR_TRANSPORT_GOOD;
	auto *buffer = (unsigned char *)kmalloc(alloclen, GFP_NOIO);
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	// Remembers the position in the command's buffer between pieces, so each piece carries on
	// where the last one ended.
	us_xfer_cursor cursor = {};
	unsigned char regs[7], vals[7];
	unsigned char *c = us->io_buffer;
	result = USB_STOR_TRANSPORT_GOOD;
	while (totallen) {
		u32 len = totallen < alloclen ? (u32)totallen : alloclen;
		u32 n = (u32)(len / info->sector_size);
		if (write)
			usb_stor_access_xfer_buf(buffer, len, us->srb, &cursor, FROM_XFER_BUF);
		flash_registers(regs, vals, sector, n, write ? 0x30 : 0x20);
		if (usbat_multiple_write(us, regs, vals, 7) != USB_STOR_TRANSPORT_GOOD) {
			result = USB_STOR_TRANSPORT_ERROR;
			break;
		}
		// Built only now because usbat_multiple_write has just used the same io_buffer for its own
		// command.
		block_command(c, write ? 0x40 : 0xC0, write ? 0x45 : 0x44, USBAT_ATA_STATUS, 0xFD, 0x20, len);
		if (usbat_execute_command(us, c, 8) != USB_STOR_XFER_GOOD ||
		    (write ? usbat_bulk_write(us, buffer, len, 0) : usbat_bulk_read(us, buffer, len, 0)) !=
			    USB_STOR_XFER_GOOD) {
			result = USB_STOR_TRANSPORT_ERROR;
			break;
		}
		if (!write)
			usb_stor_access_xfer_buf(buffer, len, us->srb, &cursor, TO_XFER_BUF);
		totallen -= len;
		sector += n;
	}
	kfree(buffer);
	return result;
}

extern "C" int usbat_flash_read_data(us_data *us, usbat_info *info, u32 sector, u32 sectors)
{
	return usbat_flash_rw(us, info, sector, sectors, false);
}

extern "C" int usbat_flash_write_data(us_data *us, usbat_info *info, u32 sector, u32 sectors)
{
	return usbat_flash_rw(us, info, sector, sectors, true);
}

// Asks the drive to identify itself and takes its sector count from the 512-byte reply. The count
// is a little-endian 32-bit value at byte 114, which is words 57 and 58 of the ATA identify data.
static int usbat_flash_get_sector_count(us_data *us, usbat_info *info)
{
	static const unsigned char regs[3] = {USBAT_ATA_SECCNT, USBAT_ATA_DEVICE, USBAT_ATA_CMD};
	static const unsigned char vals[3] = {0x01, 0xA0, 0xEC};
	if (usbat_multiple_write(us, regs, vals, 3) != USB_STOR_TRANSPORT_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char status;
	if (usbat_read_register(us, USBAT_ATA_STATUS, &status) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	msleep(100);
	auto *reply = (unsigned char *)kmalloc(512, GFP_NOIO);
	if (!reply)
		return USB_STOR_TRANSPORT_ERROR;
	int rc = usbat_read_block(us, reply, 512, 0);
	if (rc == USB_STOR_TRANSPORT_GOOD)
		info->sector_count = us_get_le32(reply + 114);
	kfree(reply);
	return rc == USB_STOR_TRANSPORT_GOOD ? rc : USB_STOR_TRANSPORT_ERROR;
}

extern "C" int usbat_flash_transport(scsi_cmnd *srb, us_data *us)
{
	usbat_info *info = info_of(us);
	unsigned char *ptr = us->io_buffer;
	int rc;
	u32 sector, count;
	switch (srb->cmnd[0]) {
	case INQUIRY: {
		unsigned char inq[36] = {0x00, 0x80, 0x00, 0x01, 0x1F, 0x00, 0x00, 0x00};
		fill_inquiry_response(us, inq, 36);
		return USB_STOR_TRANSPORT_GOOD;
	}
	case READ_CAPACITY:
		rc = usbat_flash_check_media(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
		rc = usbat_flash_get_sector_count(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
		info->sector_size = 512;
		// SCSI wants the address of the last sector, not the number of sectors.
		us_put_be32(ptr, (u32)(info->sector_count - 1));
		us_put_be32(ptr + 4, (u32)info->sector_size);
		usb_stor_set_xfer_buf(ptr, 8, srb);
		return USB_STOR_TRANSPORT_GOOD;
	case MODE_SELECT_10:
		return USB_STOR_TRANSPORT_ERROR;
	case READ_10:
	case WRITE_10:
		sector = us_get_be32(srb->cmnd + 2);
		count = us_get_be16(srb->cmnd + 7);
		return srb->cmnd[0] == READ_10 ? usbat_flash_read_data(us, info, sector, count)
					       : usbat_flash_write_data(us, info, sector, count);
	// READ(12) and WRITE(12) differ from the 10-byte forms in the count, which is 32 bits at byte
	// 6 instead of 16 bits at byte 7.
	case 0xA8:
	case 0xAA:
		sector = us_get_be32(srb->cmnd + 2);
		count = us_get_be32(srb->cmnd + 6);
		return srb->cmnd[0] == 0xA8 ? usbat_flash_read_data(us, info, sector, count)
					    : usbat_flash_write_data(us, info, sector, count);
	case TEST_UNIT_READY: {
		rc = usbat_flash_check_media(us, info);
		if (rc != USB_STOR_TRANSPORT_GOOD)
			return rc;
		unsigned char status;
		if (usbat_read_register(us, USBAT_ATA_STATUS, &status) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_FAILED;
		// Status 0x51 has the error bit set but still counts as ready here; other values with that
		// bit fail the command.
		if ((status & USBAT_ATA_STATUS_ERR) && status != 0x51)
			return USB_STOR_TRANSPORT_FAILED;
		if (status & USBAT_ATA_STATUS_DF)
			return USB_STOR_TRANSPORT_FAILED;
		return USB_STOR_TRANSPORT_GOOD;
	}
	// Returns what set_sense stored last. Reading it does not clear it.
	case REQUEST_SENSE:
		memset(ptr, 0, 18);
		ptr[0] = 0xF0;
		ptr[2] = info->sense_key;
		ptr[7] = 11;
		ptr[12] = (u8)info->sense_asc;
		ptr[13] = (u8)info->sense_ascq;
		usb_stor_set_xfer_buf(ptr, 18, srb);
		return USB_STOR_TRANSPORT_GOOD;
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	default:
		set_sense(info, 0x05, 0x20, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
}
EXPORT_SYMBOL(usbat_flash_transport);

// Prepares the 19 pairs for an ATAPI command: seven registers, then 12 packet bytes that all go to
// the data register. Commands shorter than 12 bytes are padded with zeros. Packet byte i sits in
// vals[7 + i], which usbat_hp8200e_handle_read10 relies on when it rewrites the address and count.
static void cd_registers(unsigned char *regs, unsigned char *vals, const scsi_cmnd *srb, unsigned int len)
{
	static const unsigned char first[7] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
	memcpy(regs, first, 7);
	vals[0] = vals[1] = vals[2] = 0;
	// The byte count of the exchange, low byte first. Only 16 bits fit, so the callers reject or
	// split longer transfers.
	vals[3] = (u8)len;
	vals[4] = (u8)(len >> 8);
	vals[5] = 0xB0;
	vals[6] = 0xA0;
	for (int i = 7; i < 19; i++) {
		regs[i] = USBAT_ATA_DATA;
		vals[i] = (u8)(i - 7 < srb->cmd_len ? srb->cmnd[i - 7] : 0);
	}
}

// A CD read longer than one exchange, in chunks of whole sectors.
static int usbat_hp8200e_handle_read10(us_data *us, unsigned char *regs, unsigned char *vals, scsi_cmnd *srb)
{
	unsigned int len = scsi_bufflen(srb);
	// The bytes per sector the disk or CD layer reads with.
	unsigned int sector_size = srb->device->logical_block_size;
	if (srb->cmnd[0] == 0xBE) {
		// Command 0xBE can ask for sectors of various sizes, so the size is worked out from the
		// buffer length and the 24-bit block count. A count of 0 gives size 0, which the fallback
		// below turns into 2048 before anything divides by it.
		u32 blocks = (u32)srb->cmnd[6] << 16 | (u32)srb->cmnd[7] << 8 | srb->cmnd[8];
		sector_size = blocks ? len / blocks : 0;
	}
	if (!sector_size)
		sector_size = 2048;
	// A sector that does not fit one exchange leaves no room for a chunk.
	if (sector_size > 65535)
		return USB_STOR_TRANSPORT_ERROR;
	// The largest whole number of sectors within 65535 bytes. Sectors of 2048 bytes give 31, or
	// 63488 bytes, so a 64-sector read goes as 31, 31 and 2. Sectors of 2352 bytes give 27, or
	// 63504.
	unsigned int chunk = (65535 / sector_size) * sector_size;
	if (chunk > len)
		chunk = len;
	auto *buffer = (unsigned char *)kmalloc(chunk, GFP_NOIO);
	if (!buffer)
		return USB_STOR_TRANSPORT_FAILED;
	u32 sector = us_get_be32(srb->cmnd + 2);
	us_xfer_cursor cursor = {};
	int result = USB_STOR_TRANSPORT_GOOD;
	for (unsigned int total = 0; total < len;) {
		unsigned int n = len - total < chunk ? len - total : chunk;
		unsigned int count = n / sector_size;
		// Each chunk is a complete command of its own, so the byte count, start address and sector
		// count in the pairs all have to be rewritten for it.
		vals[3] = (u8)n;
		vals[4] = (u8)(n >> 8);
		vals[7 + 2] = (u8)(sector >> 24);
		vals[7 + 3] = (u8)(sector >> 16);
		vals[7 + 4] = (u8)(sector >> 8);
		vals[7 + 5] = (u8)sector;
		// In 0xBE the block count starts at byte 6, and its top byte is always 0 for a chunk. In
		// READ(10) byte 6 is not part of the count, so it keeps its value.
		if (srb->cmnd[0] == 0xBE)
			vals[7 + 6] = 0;
		vals[7 + 7] = (u8)(count >> 8);
		vals[7 + 8] = (u8)count;
		result = usbat_rw_block_test(us, regs, vals, DMA_FROM_DEVICE, buffer, n, 0, 1);
		if (result != USB_STOR_TRANSPORT_GOOD)
			break;
		usb_stor_access_xfer_buf(buffer, n, srb, &cursor, TO_XFER_BUF);
		total += n;
		sector += count;
	}
	kfree(buffer);
	return result;
}

// Chooses one of three ways. Writes, and reads by READ(10) or 0xBE, use the combined exchange of
// usbat_rw_block_test. Reads too long for one exchange are split up. The remaining commands send
// registers, packet and data as separate steps, because the amount of data the drive returns is
// known only after it has run the packet.
extern "C" int usbat_hp8200e_transport(scsi_cmnd *srb, us_data *us)
{
	unsigned int len = scsi_bufflen(srb);
	unsigned char regs[19], vals[19];
	unsigned char status;
	cd_registers(regs, vals, srb, len);
	if (usbat_read_register(us, USBAT_ATA_STATUS, &status) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	if (srb->sc_data_direction == DMA_TO_DEVICE) {
		// The byte-count registers carry 16 bits.
		if (len > 65535)
			return USB_STOR_TRANSPORT_ERROR;
		return usbat_rw_block_test(us, regs, vals, DMA_TO_DEVICE, scsi_sglist(srb), len, (int)scsi_sg_count(srb), 10);
	}
	if ((srb->cmnd[0] == READ_10 || srb->cmnd[0] == 0xBE) && srb->sc_data_direction == DMA_FROM_DEVICE) {
		// Fits one exchange, so the data goes straight to the command's scatterlist without a
		// bounce buffer.
		if (len <= 65535)
			return usbat_rw_block_test(us, regs, vals, DMA_FROM_DEVICE, scsi_sglist(srb), len, (int)scsi_sg_count(srb), 1);
		return usbat_hp8200e_handle_read10(us, regs, vals, srb);
	}
	if (len > 65535)
		return USB_STOR_TRANSPORT_ERROR;
	// Only the seven registers go out here. The 12 packet bytes follow as a block of their own
	// once the drive is no longer busy.
	int result = usbat_multiple_write(us, regs, vals, 7);
	if (result != USB_STOR_TRANSPORT_GOOD)
		return result;
	unsigned char packet[12];
	memcpy(packet, vals + 7, 12);
	if (usbat_write_block(us, packet, 12) != USB_STOR_TRANSPORT_GOOD ||
	    usbat_wait_not_busy(us, srb->cmnd[0] == 0xA1 ? 75 : 10) != USB_STOR_TRANSPORT_GOOD)
		return USB_STOR_TRANSPORT_FAILED;
	if (len && srb->sc_data_direction == DMA_FROM_DEVICE) {
		// The drive leaves the number of bytes it has ready in two registers. Low 0x24 and high 0
		// mean 36 bytes. The high byte is read only when more than 255 bytes were asked for, and
		// the count is cut to the length of the buffer.
		unsigned char lo, hi = 0;
		if (usbat_read_register(us, USBAT_ATA_LBA_ME, &lo) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		if (len > 0xFF && usbat_read_register(us, USBAT_ATA_LBA_HI, &hi) != USB_STOR_XFER_GOOD)
			return USB_STOR_TRANSPORT_ERROR;
		unsigned int count = lo + 256u * hi;
		if (count > len)
			count = len;
		return usbat_read_block(us, scsi_sglist(srb), count, (int)scsi_sg_count(srb));
	}
	return USB_STOR_TRANSPORT_GOOD;
}
EXPORT_SYMBOL(usbat_hp8200e_transport);

#define USBAT_ROW(vid, pid, lo, hi, flags)                                                                  \
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, \
	 .idVendor = vid, .idProduct = pid, .bcdDevice_lo = lo, .bcdDevice_hi = hi, .driver_info = (flags)}

// Runs parallel to usbat_unusual_dev_list, row for row, and both are passed to
// usb_stor_subdriver_probe. The init routine in the matching entry decides between CD writer and
// flash reader.
static const usb_device_id usbat_usb_ids[] = {
	USBAT_ROW(0x03f0, 0x0207, 0x0001, 0x0001, 0),
	USBAT_ROW(0x03f0, 0x0307, 0x0001, 0x0001, 0),
	USBAT_ROW(0x04e6, 0x1010, 0x0000, 0x9999, SINGLE_LUN),
	USBAT_ROW(0x0781, 0x0005, 0x0005, 0x0005, SINGLE_LUN),
	{},
};

static const us_unusual_dev usbat_unusual_dev_list[] = {
	{"HP", "CD-Writer+ 8200e", USB_SC_8070, USB_PR_USBAT, init_usbat_cd},
	{"HP", "CD-Writer+ CD-4e", USB_SC_8070, USB_PR_USBAT, init_usbat_cd},
	{"Shuttle/SCM", "USBAT-02", USB_SC_SCSI, USB_PR_USBAT, init_usbat_flash},
	{"Sandisk", "ImageMate SDDR-05b", USB_SC_SCSI, USB_PR_USBAT, init_usbat_flash},
	{},
};

static const us_subdriver_setup usbat_setup = {
	.transport_name = "Shuttle USBAT",
	.transport = usbat_flash_transport,
	.transport_reset = usb_stor_CB_reset,
	.max_lun = 1,
};

static int usbat_probe(usb_interface *intf, const usb_device_id *id)
{
	return usb_stor_subdriver_probe(intf, id, usbat_usb_ids, usbat_unusual_dev_list, &usbat_setup);
}

static usb_driver usbat_driver = USB_STOR_DRIVER("ums-usbat", usbat_probe, usbat_usb_ids);

extern "C" int __init usbat_init(void)
{
	return usb_register(&usbat_driver);
}
device_initcall(usbat_init);

extern "C" void usbat_exit(void)
{
	usb_deregister(&usbat_driver);
}
