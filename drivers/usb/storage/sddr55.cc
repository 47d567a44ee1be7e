// SDDR-55 SmartMedia readers: the reader does the ECC and the block
// rewrite; the driver keeps the logical to physical map, picks a free block
// for a first write and learns from each write where the data went.
#include "drivers/usb/storage/sddr55.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/scsi.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// SCSI commands for a SmartMedia reader become 8-byte reader commands sent over the bulk pipes.
// Control enters at sddr55_transport, which answers some commands from memory, polls a card not
// heard from lately, and passes sector reads and writes on. READ CAPACITY has to come before them
// on a new card: it sets the geometry and max_log_blocks and loads the two block maps. Writes then
// update both maps from the address the reader reports. Everything shares one sddr55_card_info,
// and a status poll that finds no card drops the maps.
#define SDDR55_UNUSED 0x3ff
// Neither marker can pass for a logical block, since a zone numbers its blocks 0 to 999 and 0x3ff
// is 1023.
#define SDDR55_BAD 0xffff

static sddr55_card_info *card(us_data *us) { return (sddr55_card_info *)us->subdriver_data; }

// Fills only the three bytes that vary in fixed-format sense data. sddr55_transport zeroes the
// whole array before a command runs, so what REQUEST SENSE returns belongs to the last command.
static void set_sense_info(sddr55_card_info *info, u8 key, u8 code, u8 qualifier)
{
	info->sense_data[2] = key;
	info->sense_data[12] = code;
	info->sense_data[13] = qualifier;
}

// Stamps last_access before the transfer, so even a failed one puts off the next status poll in
// sddr55_transport. A zero length succeeds without traffic and without the stamp. The card info
// must already be allocated, as it is written here.
extern "C" int sddr55_bulk_transport(us_data *us, int direction, unsigned char *data, unsigned int len)
{
	if (!len)
		return USB_STOR_XFER_GOOD;
	card(us)->last_access = jiffies;
	unsigned int pipe = direction == DMA_FROM_DEVICE ? us->bulk_in_pipe : us->bulk_out_pipe;
	return usb_stor_bulk_transfer_buf(us, pipe, data, len, nullptr);
}

// Overwrites the first 8 bytes of io_buffer, so a reply still held there has to be used before the
// next command goes out.
static int sddr55_command(us_data *us, const unsigned char *cmd)
{
	memcpy(us->io_buffer, cmd, 8);
	return sddr55_bulk_transport(us, DMA_TO_DEVICE, us->io_buffer, 8);
}

// Clearing the pointers matters as much as the freeing: a null lba_to_pba means "no map"
// elsewhere, and a second call then does nothing.
static void free_maps(sddr55_card_info *info)
{
	kfree(info->lba_to_pba);
	kfree(info->pba_to_lba);
	info->lba_to_pba = nullptr;
	info->pba_to_lba = nullptr;
}

static void sddr55_card_info_destructor(void *data)
{
	free_maps((sddr55_card_info *)data);
}

// One poll is a command, a 4-byte status and a 2-byte trailer, and both replies must be read. A
// short or stalled status means there is no card; other transfer trouble is reported as a hardware
// error and keeps the maps.
extern "C" int sddr55_status(us_data *us)
{
	sddr55_card_info *info = card(us);
	static const unsigned char command[8] = {0, 0, 0, 0, 0, 0xb0, 0, 0x80};
	if (sddr55_command(us, command) != USB_STOR_XFER_GOOD) {
		set_sense_info(info, 4, 0, 0);
		return USB_STOR_TRANSPORT_ERROR;
	}
	unsigned char *status = us->io_buffer;
	int result = sddr55_bulk_transport(us, DMA_FROM_DEVICE, status, 4);
	if (result == USB_STOR_XFER_SHORT || result == USB_STOR_XFER_STALLED) {
		// No card: what was known of it goes.
		free_maps(info);
		// With the capacity at 0, sddr55_read_map refuses to run until READ CAPACITY has
		// identified the next card. The read-only and fatal marks belonged to the old card and go
		// with it.
		info->capacity = 0;
		info->forced_read_only = 0;
		info->fatal_error = 0;
		set_sense_info(info, 2, 0x3a, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	if (result != USB_STOR_XFER_GOOD) {
		set_sense_info(info, 4, 0, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	info->read_only = status[0] & 0x20;
	if (sddr55_bulk_transport(us, DMA_FROM_DEVICE, status, 2) != USB_STOR_XFER_GOOD) {
		set_sense_info(info, 4, 0, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	return USB_STOR_TRANSPORT_GOOD;
}

static int sddr55_read_deviceID(us_data *us, unsigned char *manufacturerID, unsigned char *deviceID)
{
	static const unsigned char command[8] = {0, 0, 0, 0, 0, 0xb0, 0, 0x84};
	if (sddr55_command(us, command) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	unsigned char *content = us->io_buffer;
	if (sddr55_bulk_transport(us, DMA_FROM_DEVICE, content, 4) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	*manufacturerID = content[0];
	*deviceID = content[1];
	// The 2-byte trailer is fetched only when the first ID byte is not 0xff.
	if (content[0] != 0xff && sddr55_bulk_transport(us, DMA_FROM_DEVICE, content, 2) != USB_STOR_XFER_GOOD)
		return USB_STOR_TRANSPORT_ERROR;
	return USB_STOR_TRANSPORT_GOOD;
}

// The card size for a device id (0: not a medium this reader takes).
static unsigned long sddr55_get_capacity(us_data *us)
{
	sddr55_card_info *info = card(us);
	unsigned char manufacturerID, deviceID;
	if (sddr55_read_deviceID(us, &manufacturerID, &deviceID) != USB_STOR_TRANSPORT_GOOD)
		return 0;
	// The common case is 512-byte pages, 16 to a block, or 8 KB blocks. The device ids below
	// change only what differs: small cards have 256-byte pages (4 KB blocks), and cards from 16
	// MB up have 32 pages (16 KB blocks).
	info->pageshift = 9;
	info->small_pageshift = 0;
	info->blocksize = 16;
	info->blockshift = 4;
	info->blockmask = 15;
	switch (deviceID) {
	case 0x6e: case 0xe8: case 0xec:
		info->pageshift = 8;
		info->small_pageshift = 1;
		return 0x00100000;
	case 0xea: case 0x64:
		info->pageshift = 8;
		info->small_pageshift = 1;
		return 0x00200000;
	// Also 2 MB like the case above, but with 512-byte pages, so the size alone does not give the
	// geometry.
	case 0x5d:
		return 0x00200000;
	case 0xe3: case 0xe5: case 0x6b: case 0xd5:
		return 0x00400000;
	case 0xe6: case 0xd6:
		return 0x00800000;
	case 0x73:
		info->blocksize = 32;
		info->blockshift = 5;
		info->blockmask = 31;
		return 0x01000000;
	case 0x75:
		info->blocksize = 32;
		info->blockshift = 5;
		info->blockmask = 31;
		return 0x02000000;
	case 0x76:
		info->blocksize = 32;
		info->blockshift = 5;
		info->blockmask = 31;
		return 0x04000000;
	case 0x79:
		info->blocksize = 32;
		info->blockshift = 5;
		info->blockmask = 31;
		return 0x08000000;
	default:
		return 0;
	}
}

// Reads two bytes per physical block, low byte first, and builds both maps from them. The table is
// fetched completely before the old maps are freed, so a failed transfer leaves those in place.
// Needs the capacity, shifts and max_log_blocks that READ CAPACITY sets.
static int sddr55_read_map(us_data *us)
{
	sddr55_card_info *info = card(us);
	if (!info->capacity)
		return -1;
	unsigned int numblocks = (unsigned int)(info->capacity >> (info->blockshift + info->pageshift));
	auto *buffer = (unsigned char *)kmalloc(numblocks * 2 + 1, GFP_NOIO);
	if (!buffer)
		return -1;
	// The table length goes out in units of 256 bytes: a 16 MB card has 1024 blocks, so 2048
	// bytes, sent as 8.
	unsigned char command[8] = {0, 0, 0, 0, 0, 0xb0, (u8)(numblocks * 2 / 256), 0x8a};
	if (sddr55_command(us, command) != USB_STOR_XFER_GOOD ||
	    sddr55_bulk_transport(us, DMA_FROM_DEVICE, buffer, numblocks * 2) != USB_STOR_XFER_GOOD ||
	    sddr55_bulk_transport(us, DMA_FROM_DEVICE, us->io_buffer, 2) != USB_STOR_XFER_GOOD) {
		kfree(buffer);
		return -1;
	}
	free_maps(info);
	info->lba_to_pba = (int *)kmalloc(numblocks * sizeof(int) + 1, GFP_NOIO);
	info->pba_to_lba = (int *)kmalloc(numblocks * sizeof(int) + 1, GFP_NOIO);
	if (!info->lba_to_pba || !info->pba_to_lba) {
		free_maps(info);
		kfree(buffer);
		return -1;
	}
	for (unsigned int i = 0; i < numblocks; i++)
		info->lba_to_pba[i] = info->pba_to_lba[i] = -1;
	// A card with fewer than 1000 logical blocks has a lower limit: with 256 physical blocks it is
	// 250. Larger values are markers, kept in pba_to_lba but given no logical block.
	unsigned int max = info->max_log_blocks < 1000 ? (unsigned int)info->max_log_blocks : 1000;
	for (unsigned int i = 0; i < numblocks; i++) {
		unsigned int zone = i / 1024;
		unsigned int lba = (unsigned int)(buffer[i * 2] | buffer[i * 2 + 1] << 8);
		info->pba_to_lba[i] = (int)lba;
		if (lba < max) {
			// The card stores block numbers relative to the zone. Physical block 1030 is in zone
			// 1, so a stored 5 there means logical block 1005.
			unsigned int l = lba + zone * 1000;
			if (l >= numblocks)
				continue;
			// Two physical blocks claim the same logical one. The later one wins for reading, and
			// the card is treated as read-only from here until a poll finds it gone.
			if (info->lba_to_pba[l] != -1 && !info->forced_read_only) {
				printk(KERN_WARNING "sddr55: map inconsistency at LBA %04X\n", l);
				info->forced_read_only = 1;
			}
			info->lba_to_pba[l] = (int)i;
		}
	}
	kfree(buffer);
	return 0;
}

// Works one block at a time, since consecutive logical blocks can lie anywhere on the card. Here
// lba is a logical block, page the starting page within it, and sectors counts 512-byte units
// whatever the page size.
static int sddr55_read_data(us_data *us, unsigned int lba, unsigned int page, unsigned short sectors)
{
	sddr55_card_info *info = card(us);
	// Sectors per block, which bounds the buffer: 16 pages of 256 bytes make 8 sectors, or 4096
	// bytes.
	unsigned int max = (unsigned int)info->blocksize >> info->small_pageshift;
	unsigned int len = (sectors < max ? sectors : max) * 512;
	auto *buffer = (unsigned char *)kmalloc(len, GFP_NOIO);
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	us_xfer_cursor cursor = {};
	int result = USB_STOR_TRANSPORT_GOOD;
	while (sectors > 0 && lba < (unsigned int)info->max_log_blocks) {
		unsigned int pages = (unsigned int)sectors << info->small_pageshift;
		// The first piece may start inside a block and must stop at its end. With 32 pages per
		// block and page 30, only 2 pages are taken before moving on.
		if (pages > (unsigned int)info->blocksize - page)
			pages = (unsigned int)info->blocksize - page;
		unsigned int bytes = pages << info->pageshift;
		int pba = info->lba_to_pba ? info->lba_to_pba[lba] : -1;
		// A logical block that was never written has no physical block, so it reads as zeros
		// without asking the reader.
		if (pba == -1) {
			memset(buffer, 0, bytes);
		} else {
			unsigned long address = ((unsigned long)pba << info->blockshift) + page;
			// Byte 6 counts 256-byte units for both page sizes: one sector is two small pages sent
			// as 2, or one large page shifted left to 2.
			unsigned char command[8] = {0, (u8)(address >> 16), (u8)(address >> 8), (u8)address, 0, 0xb0,
						    (u8)(pages << (1 - info->small_pageshift)), 0x85};
			if (sddr55_command(us, command) != USB_STOR_XFER_GOOD ||
			    sddr55_bulk_transport(us, DMA_FROM_DEVICE, buffer, bytes) != USB_STOR_XFER_GOOD ||
			    sddr55_bulk_transport(us, DMA_FROM_DEVICE, us->io_buffer, 2) != USB_STOR_XFER_GOOD) {
				result = USB_STOR_TRANSPORT_ERROR;
				break;
			}
			// The transfers themselves worked, but the reader reports that it could not read the
			// data. This is a failed command with sense, unlike the transport error above.
			if (us->io_buffer[0] == 0xff && us->io_buffer[1] == 0x4) {
				set_sense_info(info, 3, 0x11, 0);
				result = USB_STOR_TRANSPORT_FAILED;
				break;
			}
		}
		usb_stor_access_xfer_buf(buffer, bytes, us->srb, &cursor, TO_XFER_BUF);
		page = 0;
		lba++;
		unsigned int done = pages >> info->small_pageshift;
		sectors = (unsigned short)(sectors > done ? sectors - done : 0);
	}
	kfree(buffer);
	return result;
}

// The reader chooses the final location. The driver names the current block, or a free one on a
// first write, and then records the address that comes back. Maps are changed only after the
// reply, one block at a time, so blocks finished before an error stay mapped.
static int sddr55_write_data(us_data *us, unsigned int lba, unsigned int page, unsigned short sectors)
{
	sddr55_card_info *info = card(us);
	if (info->read_only || info->forced_read_only) {
		set_sense_info(info, 7, 0x27, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	unsigned int max = (unsigned int)info->blocksize >> info->small_pageshift;
	unsigned int len = (sectors < max ? sectors : max) * 512;
	auto *buffer = (unsigned char *)kmalloc(len, GFP_NOIO);
	if (!buffer)
		return USB_STOR_TRANSPORT_ERROR;
	us_xfer_cursor cursor = {};
	int result = USB_STOR_TRANSPORT_GOOD;
	while (sectors > 0 && lba < (unsigned int)info->max_log_blocks) {
		unsigned int pages = (unsigned int)sectors << info->small_pageshift;
		if (pages > (unsigned int)info->blocksize - page)
			pages = (unsigned int)info->blocksize - page;
		unsigned int bytes = pages << info->pageshift;
		usb_stor_access_xfer_buf(buffer, bytes, us->srb, &cursor, FROM_XFER_BUF);
		int pba = info->lba_to_pba ? info->lba_to_pba[lba] : -1;
		unsigned char command[8] = {};
		if (pba == -1) {
			// The first free blocks of the zone, taking the 18th (or
			// the last one when there are fewer).
			unsigned int zone = lba / 1000;
			unsigned int start = zone * 1024;
			// Physical blocks to search in the zone: 250 logical blocks give 256, 500 give 512,
			// and from 1000 up the limit is one full zone of 1024.
			unsigned int span = (unsigned int)(info->max_log_blocks / 250) * 256;
			if (span > 1024)
				span = 1024;
			unsigned int found = 0;
			for (unsigned int i = 0; i < span && info->pba_to_lba; i++) {
				if (info->pba_to_lba[start + i] == SDDR55_UNUSED) {
					pba = (int)(start + i);
					if (++found > 17)
						break;
				}
			}
			if (pba == -1) {
				set_sense_info(info, 3, 0x31, 0);
				result = USB_STOR_TRANSPORT_FAILED;
				break;
			}
			// Marks a first write. The sector count added below is at most 32, so it never reaches
			// this bit: a full 32-sector block sends 0x60.
			command[4] = 0x40;
		}
		unsigned long address = ((unsigned long)pba << info->blockshift) + page;
		command[1] = (u8)(address >> 16);
		command[2] = (u8)(address >> 8);
		command[3] = (u8)address;
		command[4] = (u8)(command[4] + (pages >> info->small_pageshift));
		// The block number within its zone, split over bytes 0 and 6. Logical block 2300 is 300 in
		// zone 2, sent as 0x2c and 0x01.
		command[0] = (u8)(lba % 1000);
		command[6] = (u8)((lba % 1000) >> 8);
		command[5] = 0xb0;
		command[7] = 0x86;
		unsigned char *status = us->io_buffer;
		if (sddr55_command(us, command) != USB_STOR_XFER_GOOD ||
		    sddr55_bulk_transport(us, DMA_TO_DEVICE, buffer, bytes) != USB_STOR_XFER_GOOD ||
		    sddr55_bulk_transport(us, DMA_FROM_DEVICE, status, 6) != USB_STOR_XFER_GOOD) {
			set_sense_info(info, 3, 0x03, 0);
			result = USB_STOR_TRANSPORT_FAILED;
			break;
		}
		// The reply holds a page address, low byte first. Bytes 0x40, 0x02, 0x00 are page 576,
		// which is block 18 with 32 pages per block. It comes from the device, so it is checked
		// against numblocks before it indexes a map.
		unsigned int new_pba = (unsigned int)(status[3] | status[4] << 8 | status[5] << 16) >> info->blockshift;
		unsigned int numblocks = (unsigned int)(info->capacity >> (info->blockshift + info->pageshift));
		if (status[0] == 0xff && status[1] == 0x4) {
			// Marking the block bad keeps the free-block search from picking it again.
			if (new_pba < numblocks)
				info->pba_to_lba[new_pba] = SDDR55_BAD;
			set_sense_info(info, 3, 0x0c, 0);
			result = USB_STOR_TRANSPORT_FAILED;
			break;
		}
		if (new_pba >= numblocks) {
			set_sense_info(info, 3, 0x31, 0);
			result = USB_STOR_TRANSPORT_FAILED;
			break;
		}
		info->lba_to_pba[lba] = (int)new_pba;
		// Freeing the old block must come before the test below, because the reader may report the
		// same block again, and that has to count as free.
		info->pba_to_lba[pba] = SDDR55_UNUSED;
		if (info->pba_to_lba[new_pba] != SDDR55_UNUSED) {
			printk(KERN_ERR "sddr55 error: new PBA %04X already in use for LBA %04X\n", new_pba,
			       info->pba_to_lba[new_pba]);
			info->fatal_error = 1;
			set_sense_info(info, 3, 0x31, 0);
			result = USB_STOR_TRANSPORT_FAILED;
			break;
		}
		// Stored relative to the zone, as sddr55_read_map fills this array; lba_to_pba uses the
		// full number.
		info->pba_to_lba[new_pba] = (int)(lba % 1000);
		page = 0;
		lba++;
		unsigned int done = pages >> info->small_pageshift;
		sectors = (unsigned short)(sectors > done ? sectors - done : 0);
	}
	kfree(buffer);
	return result;
}

extern "C" int sddr55_reset(us_data *)
{
	return 0;
}
EXPORT_SYMBOL(sddr55_reset);

extern "C" int sddr55_transport(scsi_cmnd *srb, us_data *us)
{
	if (!us->subdriver_data) {
		us->subdriver_data = kzalloc(sizeof(sddr55_card_info), GFP_NOIO);
		if (!us->subdriver_data)
			return USB_STOR_TRANSPORT_ERROR;
		us->subdriver_data_free = sddr55_card_info_destructor;
	}
	sddr55_card_info *info = card(us);
	unsigned char *ptr = us->io_buffer;
	// Answered before anything else touches the saved sense, which is cleared once it has been
	// handed over.
	if (srb->cmnd[0] == REQUEST_SENSE) {
		memcpy(ptr, info->sense_data, 18);
		ptr[0] = 0x70;
		ptr[7] = 11;
		usb_stor_set_xfer_buf(ptr, 18, srb);
		memset(info->sense_data, 0, sizeof(info->sense_data));
		return USB_STOR_TRANSPORT_GOOD;
	}
	memset(info->sense_data, 0, sizeof(info->sense_data));
	// Needs no card, so it is answered ahead of the status poll.
	if (srb->cmnd[0] == INQUIRY) {
		unsigned char inq[36] = {0x00, 0x80, 0x00, 0x02, 0x1F, 0, 0, 0};
		fill_inquiry_response(us, inq, 36);
		return USB_STOR_TRANSPORT_GOOD;
	}
	// A card unseen for a while may have been swapped.
	if (!info->lba_to_pba || time_after(jiffies, info->last_access + 500)) {
		// The first poll drops the old card's maps if it finds none. If the second succeeds, a
		// card is present but may be a different one, so the command fails with a medium-change
		// sense. If both fail, the sense set by sddr55_status stands.
		if (sddr55_status(us) != USB_STOR_TRANSPORT_GOOD) {
			if (sddr55_status(us) != USB_STOR_TRANSPORT_GOOD)
				return USB_STOR_TRANSPORT_FAILED;
			set_sense_info(info, 6, 0x28, 0);
			return USB_STOR_TRANSPORT_FAILED;
		}
	}
	if (info->fatal_error) {
		set_sense_info(info, 3, 0x31, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	switch (srb->cmnd[0]) {
	case READ_CAPACITY: {
		unsigned long capacity = sddr55_get_capacity(us);
		if (!capacity) {
			set_sense_info(info, 3, 0x30, 0);
			return USB_STOR_TRANSPORT_FAILED;
		}
		info->capacity = capacity;
		// Of every 256 physical blocks 250 are offered: 1024 blocks give 1000. For a 16 MB card
		// the last sector reported is therefore 31999.
		info->max_log_blocks = (int)(((capacity >> (info->pageshift + info->blockshift)) / 256) * 250);
		us_put_be32(ptr, (u32)((capacity / 256 * 250) / 512 - 1));
		us_put_be32(ptr + 4, 512);
		usb_stor_set_xfer_buf(ptr, 8, srb);
		(void)sddr55_read_map(us);
		return USB_STOR_TRANSPORT_GOOD;
	}
	case MODE_SENSE_10: {
		// An 8-byte header followed by page 0x01 with its 10 bytes of data, 20 bytes in all. The
		// length at the front is 18 because it leaves out its own two bytes.
		unsigned char mode[20] = {0x00, 0x12, 0x00, 0x00, 0, 0, 0, 0, 0x01, 0x0A};
		mode[3] = (info->read_only || info->forced_read_only) ? 0x80 : 0;
		usb_stor_set_xfer_buf(mode, sizeof(mode), srb);
		if ((srb->cmnd[2] & 0x3F) == 0x01 || (srb->cmnd[2] & 0x3F) == 0x3F)
			return USB_STOR_TRANSPORT_GOOD;
		set_sense_info(info, 5, 0x24, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
	case READ_10:
	case WRITE_10: {
		// Sectors become pages before the split. Sector 37 on a card with 256-byte pages is page
		// 74, which is page 10 of logical block 4. Before the first READ CAPACITY max_log_blocks
		// is 0, so all addresses are refused.
		unsigned int page = us_get_be32(srb->cmnd + 2) << info->small_pageshift;
		unsigned short pages = us_get_be16(srb->cmnd + 7);
		unsigned int lba = page >> info->blockshift;
		page &= (unsigned int)info->blockmask;
		if (lba >= (unsigned int)info->max_log_blocks) {
			set_sense_info(info, 5, 0x24, 0);
			return USB_STOR_TRANSPORT_FAILED;
		}
		return srb->cmnd[0] == WRITE_10 ? sddr55_write_data(us, lba, page, pages)
						: sddr55_read_data(us, lba, page, pages);
	}
	case TEST_UNIT_READY:
	case START_STOP:
	case ALLOW_MEDIUM_REMOVAL:
		return USB_STOR_TRANSPORT_GOOD;
	default:
		set_sense_info(info, 5, 0x20, 0);
		return USB_STOR_TRANSPORT_FAILED;
	}
}
EXPORT_SYMBOL(sddr55_transport);

#define SDDR55_ROW(vid, pid, lo, hi, flags)                                                                 \
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, \
	 .idVendor = vid, .idProduct = pid, .bcdDevice_lo = lo, .bcdDevice_hi = hi, .driver_info = (flags)}

// Runs parallel to sddr55_unusual_dev_list, row for row with an empty terminator in each. Both go
// to usb_stor_subdriver_probe together, so a device is added to both at the same position.
static const usb_device_id sddr55_usb_ids[] = {
	SDDR55_ROW(0x07c4, 0xa103, 0x0000, 0x9999, FIX_INQUIRY),
	SDDR55_ROW(0x07c4, 0xa109, 0x0000, 0xffff, 0),
	SDDR55_ROW(0x0c0b, 0xa109, 0x0000, 0xffff, 0),
	SDDR55_ROW(0x55aa, 0xa103, 0x0000, 0x9999, 0),
	{},
};

static const us_unusual_dev sddr55_unusual_dev_list[] = {
	{"Datafab", "MDSM-B reader", USB_SC_SCSI, USB_PR_SDDR55, nullptr},
	{"Datafab Systems, Inc.", "USB to CF + SM Combo (LC1)", USB_SC_SCSI, USB_PR_SDDR55, nullptr},
	{"Acomdata", "SM", USB_SC_SCSI, USB_PR_SDDR55, nullptr},
	{"Sandisk", "ImageMate SDDR55", USB_SC_SCSI, USB_PR_SDDR55, nullptr},
	{},
};

static const us_subdriver_setup sddr55_setup = {
	.transport_name = "SDDR55",
	.transport = sddr55_transport,
	.transport_reset = sddr55_reset,
	.max_lun = 0,
};

static int sddr55_probe(usb_interface *intf, const usb_device_id *id)
{
	return usb_stor_subdriver_probe(intf, id, sddr55_usb_ids, sddr55_unusual_dev_list, &sddr55_setup);
}

static usb_driver sddr55_driver = USB_STOR_DRIVER("ums-sddr55", sddr55_probe, sddr55_usb_ids);

static int __init sddr55_init(void)
{
	return usb_register(&sddr55_driver);
}
device_initcall(sddr55_init);
