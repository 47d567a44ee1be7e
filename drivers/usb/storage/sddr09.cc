// SmartMedia readers of the SDDR-09 family: the driver does the flash
// translation itself (logical to physical block map, page ECC, whole-block
// rewrite) and emulates a SCSI disk over the reader's 12-byte commands.
// The combined CompactFlash and SmartMedia reader serves CompactFlash as
// LUN 0 over Control/Bulk and SmartMedia as LUN 1.
#include "drivers/usb/storage/sddr09.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/scsi.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Emulates a SCSI disk on raw SmartMedia flash. sddr09_transport answers some commands itself,
// passes a few to the reader and turns READ_10 and WRITE_10 into per-block work through a
// logical-to-physical map. READ_CAPACITY has to come first: it identifies the chip, sets the
// geometry and builds the maps, and until then reads and writes fail with -EIO. A write reads the
// whole physical block, renews ECC and address fields, merges the new pages and writes the block
// back in place. Geometry, maps and pending sense data live in the sddr09_card_info behind
// us->subdriver_data, and the command bytes are built in the shared us->io_buffer.
static constexpr nand_flash_dev nand_flash_ids[] = {
	{0x6e, 20, 8, 4, 8, 2}, {0xe8, 20, 8, 4, 8, 2}, {0xec, 20, 8, 4, 8, 2},
	{0x64, 21, 8, 4, 9, 2}, {0xea, 21, 8, 4, 9, 2},
	{0x6b, 22, 9, 4, 9, 2}, {0xe3, 22, 9, 4, 9, 2}, {0xe5, 22, 9, 4, 9, 2},
	{0xe6, 23, 9, 4, 10, 2},
	{0x73, 24, 9, 5, 10, 2},
	{0x75, 25, 9, 5, 10, 2},
	{0x76, 26, 9, 5, 10, 3},
	{0x79, 27, 9, 5, 10, 3},
	{0x5d, 21, 9, 4, 8, 2},
	{0xd5, 22, 9, 4, 9, 2},
	{0xd6, 23, 9, 4, 10, 2},
	{0x57, 24, 9, 4, 11, 2},
	{0x58, 25, 9, 4, 12, 2},
};
static_assert(sizeof(nand_flash_ids) / sizeof(nand_flash_ids[0]) == 18);

// The shifts of the matching row give the geometry. Id 0x73 has chipshift 24 (16 MB), pageshift 9
// (512-byte pages) and blockshift 5 (32 pages), hence 1 << (24 - 14) = 1024 blocks. An unknown id
// gives null, which READ_CAPACITY reports as no medium.
static const nand_flash_dev *nand_find_id(u8 id)
{
	for (const nand_flash_dev &d : nand_flash_ids)
		if (d.model_id == id)
			return &d;
	return nullptr;
}

// Shared by every reader; rewritten with the same values at each init.
static u8 parity[256];
static u8 ecc2[256];

static void nand_init_ecc(void)
{
	parity[0] = 0;
	// i & (i - 1) drops the lowest set bit, so each entry builds on a smaller one already filled:
	// parity[6] is parity[4] ^ 1 = 0.
	for (int i = 1; i < 256; i++)
		parity[i] = (u8)(parity[i & (i - 1)] ^ 1);
	for (int i = 0; i < 256; i++) {
		int a = 0;
		for (int j = 0; j < 8; j++) {
			if (i & (1 << j)) {
				if ((j & 1) == 0)
					a ^= 0x04;
				if ((j & 2) == 0)
					a ^= 0x10;
				if ((j & 4) == 0)
					a ^= 0x40;
			}
		}
		// Bits 2, 4 and 6 of a hold the parity over the bit positions with one index bit clear;
		// the shifted copy and the constant derive the complementary halves and invert the result.
		// ecc2[0] is 0xff, and for 1 a is 0x54, giving 0xfc ^ 0x57 = 0xab.
		ecc2[i] = (u8)(a ^ (a << 1) ^ (parity[i] ? 0x57 : 0xff));
	}
}

// Computes three ECC bytes over exactly 256 data bytes: two for the position of a byte, one for
// the position of a bit. An erased run of 0xff gives ff ff ff, the same as erased ECC bytes, while
// data that is zero except for a 1 in byte 0 gives aa aa ab.
extern "C" void nand_compute_ecc(const unsigned char *data, unsigned char *ecc)
{
	// parity[1] is 1 once the tables are filled and 0 before, so it serves as the "initialised"
	// mark.
	if (!parity[1])
		nand_init_ecc();
	int bits[8] = {};
	unsigned char x = 0;
	for (int i = 0; i < 256; i++) {
		x ^= data[i];
		int p = parity[data[i]];
		// bits[j] gathers the parity of those bytes whose index has bit j clear. The other half
		// follows from the total parity, so it needs no sum of its own.
		for (int j = 0; j < 8; j++)
			if ((i & (1 << j)) == 0)
				bits[j] ^= p;
	}
	int a = bits[0] + 4 * bits[1] + 16 * bits[2] + 64 * bits[3];
	ecc[0] = (u8)(a ^ (a << 1) ^ (parity[x] ? 0x55 : 0xff));
	a = bits[4] + 4 * bits[5] + 16 * bits[6] + 64 * bits[7];
	ecc[1] = (u8)(a ^ (a << 1) ^ (parity[x] ? 0x55 : 0xff));
	ecc[2] = ecc2[x];
}
EXPORT_SYMBOL(nand_compute_ecc);

static void nand_fix_ecc(unsigned char *stored, const unsigned char *ecc)
{
	for (int i = 0; i < 3; i++)
		if (stored[i] != ecc[i])
			stored[i] = ecc[i];
}

// The block-address field of logical block lba, with even parity over 16 bits.
extern "C" unsigned int sddr09_lba_field(unsigned int lba)
{
	if (!parity[1])
		nand_init_ecc();
	// The number within the zone sits above the parity bit. For lba 1005 the value is 0x1000 + 2 *
	// 5 = 0x100a, which has three set bits, so bit 0 is set and the field becomes 0x100b. The
	// largest addend, 1998, fits in the low 11 bits and leaves the leading 1 intact.
	unsigned int v = 0x1000 + 2 * (lba % 1000);
	if (parity[(v >> 8) ^ (v & 0xff)])
		v |= 1;
	return v;
}

static sddr09_card_info *card(us_data *us) { return (sddr09_card_info *)us->subdriver_data; }

static int sddr09_send_command(us_data *us, unsigned char *command, unsigned int len)
{
	int result = usb_stor_ctrl_transfer(us, us->ctrl_out_pipe, 0, 0x41, 0, 0, command, (u16)len);
	if (result == USB_STOR_XFER_GOOD)
		return 0;
	// A stall is kept apart as -EPIPE; other failures become -EIO.
	return result == USB_STOR_XFER_STALLED ? -EPIPE : -EIO;
}

static int sddr09_bulk(us_data *us, bool in, unsigned char *buf, unsigned int len)
{
	// A zero length succeeds without starting a transfer.
	if (!len)
		return 0;
	int result = usb_stor_bulk_transfer_sg(us, in ? us->bulk_in_pipe : us->bulk_out_pipe, buf, len, 0, nullptr);
	return result == USB_STOR_XFER_GOOD ? 0 : -EIO;
}

// Reads count units of area (0 data, 1 control, 2 both) at a byte address.
static int sddr09_readX(us_data *us, int area, unsigned long address, unsigned int count, unsigned int bulklen,
			unsigned char *buf)
{
	// The command is built in us->io_buffer, so whatever a caller had there is lost.
	unsigned char *c = us->io_buffer;
	memset(c, 0, 12);
	c[0] = 0xE8;
	c[1] = (u8)(0x20 | area);
	// The command takes the address in units of two bytes: byte address 0x4000 is sent as 0x2000.
	us_put_be32(c + 2, (u32)(address >> 1));
	c[10] = (u8)(count >> 8);
	c[11] = (u8)count;
	int result = sddr09_send_command(us, c, 12);
	if (result)
		return result;
	return sddr09_bulk(us, true, buf, bulklen);
}

static int sddr09_write_block(us_data *us, unsigned long address, unsigned int pages, unsigned char *buf,
			      unsigned int bulklen)
{
	unsigned char *c = us->io_buffer;
	memset(c, 0, 12);
	c[0] = 0xE9;
	c[1] = 0x20;
	us_put_be32(c + 2, (u32)(address >> 1));
	// The same halved address goes into both address fields, so the block is written back to where
	// it was read.
	us_put_be32(c + 6, (u32)(address >> 1));
	c[10] = (u8)(pages >> 8);
	c[11] = (u8)pages;
	int result = sddr09_send_command(us, c, 12);
	if (result)
		return result;
	return sddr09_bulk(us, false, buf, bulklen);
}

// Sends a command without address or count and reads a fixed 64-byte reply, so reply must have
// room for 64 bytes.
static int sddr09_simple(us_data *us, u8 op, unsigned char *reply)
{
	unsigned char *c = us->io_buffer;
	memset(c, 0, 12);
	c[0] = op;
	c[1] = 0x20;
	int result = sddr09_send_command(us, c, 12);
	if (result)
		return result;
	return sddr09_bulk(us, true, reply, 64);
}

// Logs what was found and returns the geometry row for the second id byte. A failed read and an
// unknown chip both give null; the remaining id bytes affect only the log line.
static const nand_flash_dev *sddr09_get_cardinfo(us_data *us, int flags)
{
	unsigned char id[64];
	if (sddr09_simple(us, 0xED, id)) {
		printk(KERN_WARNING "sddr09: could not read card info\n");
		return nullptr;
	}
	char line[160];
	int n = snprintf(line, sizeof(line), "sddr09: Found Flash card, ID = %02X %02X %02X %02X", id[0], id[1], id[2],
			 id[3]);
	const char *manuf = id[0] == 0x01 ? "AMD" : id[0] == 0x8f ? "NATSEMI" : id[0] == 0x98 ? "Toshiba"
			   : id[0] == 0xec ? "Samsung" : "unknown";
	n += snprintf(line + n, sizeof(line) - (size_t)n, ": Manuf. %s", manuf);
	const nand_flash_dev *cardinfo = nand_find_id(id[1]);
	if (cardinfo)
		n += snprintf(line + n, sizeof(line) - (size_t)n, ", %d MB", 1 << (cardinfo->chipshift - 20));
	else
		n += snprintf(line + n, sizeof(line) - (size_t)n, ", type unrecognized");
	if (id[2] == 0xa5)
		n += snprintf(line + n, sizeof(line) - (size_t)n, ", 128-bit ID");
	if (id[3] == 0xc0)
		n += snprintf(line + n, sizeof(line) - (size_t)n, ", extra cmd");
	if (flags & SDDR09_WP)
		snprintf(line + n, sizeof(line) - (size_t)n, ", WP");
	printk(KERN_WARNING "%s\n", line);
	return cardinfo;
}

// Clearing the pointers lets this run again on the same struct, as happens when sddr09_read_map
// rebuilds the maps and the destructor follows later. Null maps also make reads and writes return
// -EIO.
static void free_maps(sddr09_card_info *info)
{
	kfree(info->lba_to_pba);
	kfree(info->pba_to_lba);
	info->lba_to_pba = nullptr;
	info->pba_to_lba = nullptr;
}

static void sddr09_card_info_destructor(void *data)
{
	free_maps((sddr09_card_info *)data);
}

static bool all_bytes(const unsigned char *p, int n, u8 v)
{
	for (int i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

// Builds both maps from the control data of each physical block. In pba_to_lba, UNDEF marks an
// erased block free for use, UNUSABLE one to keep away from, and SPARE one beyond the zone's
// quota. On failure both maps are freed, so no half-built map is left behind.
extern "C" int sddr09_read_map(us_data *us)
{
	sddr09_card_info *info = card(us);
	unsigned int numblocks = (unsigned int)(info->capacity >> (info->pageshift + info->blockshift));
	// Control data is fetched for up to 1024 blocks at a time, which bounds the buffer at about 64
	// KiB. A card of 2048 blocks refills it at i = 0 and i = 1024.
	unsigned int alloc_blocks = numblocks < 1024 ? numblocks : 1024;
	auto *buffer = (unsigned char *)kmalloc(alloc_blocks * 64 + 1, GFP_NOIO);
	// READ_CAPACITY can come more than once, so the maps of the previous call are released before
	// new ones are made.
	free_maps(info);
	info->lba_to_pba = (int *)kmalloc(numblocks * sizeof(int) + 1, GFP_NOIO);
	info->pba_to_lba = (int *)kmalloc(numblocks * sizeof(int) + 1, GFP_NOIO);
	if (!buffer || !info->lba_to_pba || !info->pba_to_lba) {
		printk(KERN_WARNING "sddr09_read_map: out of memory\n");
		kfree(buffer);
		free_maps(info);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < numblocks; i++)
		info->lba_to_pba[i] = info->pba_to_lba[i] = UNDEF;
	unsigned char *ptr = buffer;
	for (unsigned int i = 0; i < numblocks; i++, ptr += 64) {
		if (i % alloc_blocks == 0) {
			unsigned int n = numblocks - i < alloc_blocks ? numblocks - i : alloc_blocks;
			if (sddr09_readX(us, 1, (unsigned long)i << (info->pageshift + info->blockshift), n, n * 64,
					 buffer)) {
				kfree(buffer);
				free_maps(info);
				return -EIO;
			}
			ptr = buffer;
		}
		// The first two blocks of the card are kept out of use whatever they contain, so
		// sddr09_find_unused_pba cannot hand them out.
		if (i == 0 || i == 1) {
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		if (all_bytes(ptr, 16, 0)) {
			printk(KERN_WARNING "sddr09: PBA %d has no logical mapping\n", i);
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		// Fully erased control data leaves the entry at UNDEF, which is what makes the block
		// available for new logical blocks.
		if (all_bytes(ptr, 16, 0xff))
			continue;
		int j = 0;
		while (j < 6 && ptr[j] == 0xff)
			j++;
		if (j < 6) {
			printk(KERN_WARNING "sddr09: PBA %d has no logical mapping: reserved area = %02X%02X%02X%02X "
					    "data status %02X block status %02X\n",
			       i, ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], ptr[5]);
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		// The upper four bits must be the 1 that sddr09_lba_field puts there.
		if ((ptr[6] >> 4) != 0x01) {
			printk(KERN_WARNING "sddr09: PBA %d has invalid address field %02X%02X/%02X%02X\n", i, ptr[6],
			       ptr[7], ptr[11], ptr[12]);
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		if (parity[ptr[6] ^ ptr[7]]) {
			printk(KERN_WARNING "sddr09: Bad parity in LBA for block %d (%02X %02X)\n", i, ptr[6], ptr[7]);
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		// Undoes sddr09_lba_field: bytes 0x10 and 0x0b give 0 << 7 | 5 = 5. In the second zone,
		// physical blocks 1024 to 2047, the 1000 added below makes that 1005. Ten bits can hold up
		// to 1023, hence the range check that follows.
		unsigned int lba = ((ptr[6] & 0x07) << 7) | (ptr[7] >> 1);
		if (lba >= 1000) {
			printk(KERN_WARNING "sddr09: Bad low LBA %d for block %d\n", lba, i);
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		lba += 1000 * (i / 0x400);
		if (info->lba_to_pba[lba] != UNDEF) {
			printk(KERN_WARNING "sddr09: LBA %d seen for PBA %d and %d\n", lba, info->lba_to_pba[lba], i);
			// The block seen first keeps the logical number. The later one is marked UNUSABLE, so
			// it is not taken for a free block either.
			info->pba_to_lba[i] = UNUSABLE;
			continue;
		}
		info->pba_to_lba[i] = (int)lba;
		info->lba_to_pba[lba] = (int)i;
	}
	// At most 1000 logical blocks a zone; usable blocks beyond are spares.
	info->lbact = 0;
	for (unsigned int i = 0; i < numblocks; i += 1024) {
		int ct = 0;
		for (unsigned int j = 0; j < 1024 && i + j < numblocks; j++) {
			// In a 1024-block zone where only blocks 0 and 1 are unusable, 1000 of the 1022 others
			// are counted and 22 become SPARE. sddr09_find_unused_pba accepts only UNDEF, so
			// spares are not given out.
			if (info->pba_to_lba[i + j] != UNUSABLE) {
				if (ct >= 1000)
					info->pba_to_lba[i + j] = SPARE;
				else
					ct++;
			}
		}
		info->lbact += ct;
	}
	kfree(buffer);
	return 0;
}

// The address is a page number, not a byte offset. The request is cut at block boundaries: with 32
// pages a block, address 70 and 100 sectors start at lba 2, page 6, and run as 26, 32, 32 and 10
// pages.
extern "C" int sddr09_read_data(us_data *us, unsigned long address, unsigned int sectors)
{
	sddr09_card_info *info = card(us);
	unsigned int lba = (unsigned int)(address >> info->blockshift);
	unsigned int page = (unsigned int)(address & info->blockmask);
	unsigned int maxlba = (unsigned int)(info->capacity >> (info->pageshift + info->blockshift));
	// Before a card has been identified the capacity is 0, so maxlba is 0 and every address is
	// refused here.
	if (lba >= maxlba || !info->lba_to_pba)
		return -EIO;
	// One block is the most a round moves, so the buffer need not be larger however long the
	// request is.
	unsigned int len = (sectors < (unsigned int)info->blocksize ? sectors : (unsigned int)info->blocksize)
			   << info->pageshift;
	auto *buffer = (unsigned char *)kmalloc(len, GFP_NOIO);
	if (!buffer) {
		printk(KERN_WARNING "sddr09_read_data: Out of memory\n");
		return -ENOMEM;
	}
	// The cursor has to outlive the rounds: it remembers where in the scatterlist the previous
	// copy stopped.
	us_xfer_cursor cursor = {};
	int result = 0;
	while (sectors > 0) {
		if (lba >= maxlba) {
			result = -EIO;
			break;
		}
		unsigned int pages = (unsigned int)info->blocksize - page;
		if (pages > sectors)
			pages = sectors;
		int pba = info->lba_to_pba[lba];
		// A logical block that was never written has no physical block; it reads as zeros without
		// touching the card.
		if (pba < 0) {
			memset(buffer, 0, pages << info->pageshift);
		} else {
			// Byte address of the first page wanted: for pba 10, page 6, 32 pages a block and
			// 512-byte pages it is (320 + 6) * 512 = 166912.
			unsigned long addr = (((unsigned long)pba << info->blockshift) + page) << info->pageshift;
			result = sddr09_readX(us, 0, addr, pages, pages << info->pageshift, buffer);
			if (result)
				break;
		}
		usb_stor_access_xfer_buf(buffer, pages << info->pageshift, us->srb, &cursor, TO_XFER_BUF);
		// Only the first block can start in the middle; later ones start at page 0.
		page = 0;
		lba++;
		sectors -= pages;
	}
	kfree(buffer);
	return result;
}

// Looks for an erased block in the zone that belongs to lba, since 1000 logical blocks map into
// 1024 physical ones: lba 2500 is in zone 2, which starts at block 2048. The search goes on after
// the last block handed out and then wraps, so allocations move through the zone. lastpba is an
// offset within a zone and is shared by all zones.
static int sddr09_find_unused_pba(sddr09_card_info *info, unsigned int lba)
{
	unsigned int numblocks = (unsigned int)(info->capacity >> (info->pageshift + info->blockshift));
	unsigned int zonestart = (lba / 1000) << 10;
	// On a 1024-block card lba 1000 gives zonestart 1024, so end is 0, neither loop runs and the
	// result is -1.
	unsigned int end = numblocks - zonestart;
	if (end > 1024)
		end = 1024;
	unsigned int i;
	for (i = (unsigned int)info->lastpba + 1; i < end; i++)
		if (info->pba_to_lba[zonestart + i] == UNDEF)
			goto found;
	for (i = 0; i <= (unsigned int)info->lastpba && i < end; i++)
		if (info->pba_to_lba[zonestart + i] == UNDEF)
			goto found;
	return -1;
found:
	info->lastpba = (int)i;
	return (int)(zonestart + i);
}

// Stores pages of one logical block by reading, changing and rewriting its whole physical block.
// An already mapped block keeps its place; a new one gets an erased block from the same zone. The
// caller's blockbuffer must hold a full block including control data.
static int sddr09_write_lba(us_data *us, unsigned int lba, unsigned int page, unsigned int pages,
			    unsigned char *ptr, unsigned char *blockbuffer)
{
	sddr09_card_info *info = card(us);
	int pba = info->lba_to_pba[lba];
	if (pba < 0) {
		pba = sddr09_find_unused_pba(info, lba);
		if (pba < 0) {
			printk(KERN_WARNING "sddr09_write_lba: Out of unused blocks\n");
			return -ENOSPC;
		}
		// Both maps are updated together, so the search no longer sees the block as free and later
		// accesses find it.
		info->pba_to_lba[pba] = (int)lba;
		info->lba_to_pba[lba] = pba;
	}
	if (pba == 1) {
		printk(KERN_WARNING "sddr09: avoid writing to pba 1\n");
		return 0;
	}
	// In the buffer each page is followed by 64 bytes of control data. With 512-byte pages the
	// stride is 576, and a block of 32 pages takes 18432 bytes.
	unsigned int pagelen = (unsigned int)info->pagesize + 64;
	unsigned int blocklen = pagelen * (unsigned int)info->blocksize;
	unsigned long address = (unsigned long)pba << (info->pageshift + info->blockshift);
	// The block goes back whole, so the pages outside the request must be fetched first or they
	// would be lost.
	int result = sddr09_readX(us, 2, address, (unsigned int)info->blocksize, blocklen, blockbuffer);
	if (result)
		return result;
	unsigned int field = sddr09_lba_field(lba);
	unsigned char ecc[3];
	// Every page gets matching ECC and address fields, including those the request does not touch,
	// because a freshly claimed block has only erased control data. The first half's ECC goes to
	// control bytes 13 to 15, the second half's to 8 to 10, and the address field is stored twice.
	for (int i = 0; i < info->blocksize; i++) {
		unsigned char *bptr = blockbuffer + i * pagelen;
		unsigned char *cptr = bptr + info->pagesize;
		nand_compute_ecc(bptr, ecc);
		nand_fix_ecc(cptr + 13, ecc);
		nand_compute_ecc(bptr + info->pagesize / 2, ecc);
		nand_fix_ecc(cptr + 8, ecc);
		cptr[6] = cptr[11] = (u8)(field >> 8);
		cptr[7] = cptr[12] = (u8)field;
	}
	// Runs after the loop above, whose address fields it keeps; only data and ECC change for the
	// new pages.
	for (unsigned int i = page; i < page + pages; i++) {
		unsigned char *bptr = blockbuffer + i * pagelen;
		unsigned char *cptr = bptr + info->pagesize;
		memcpy(bptr, ptr, (size_t)info->pagesize);
		ptr += info->pagesize;
		nand_compute_ecc(bptr, cptr + 13);
		nand_compute_ecc(bptr + info->pagesize / 2, cptr + 8);
	}
	return sddr09_write_block(us, address, (unsigned int)info->blocksize, blockbuffer, blocklen);
}

// Splits the request like sddr09_read_data, but fills the buffer from the command before each
// block is written. A failure stops the loop, and blocks already written stay written.
extern "C" int sddr09_write_data(us_data *us, unsigned long address, unsigned int sectors)
{
	sddr09_card_info *info = card(us);
	unsigned int lba = (unsigned int)(address >> info->blockshift);
	unsigned int page = (unsigned int)(address & info->blockmask);
	unsigned int maxlba = (unsigned int)(info->capacity >> (info->pageshift + info->blockshift));
	if (lba >= maxlba || !info->lba_to_pba)
		return -EIO;
	unsigned int blocklen = ((unsigned int)info->pagesize + 64) * (unsigned int)info->blocksize;
	unsigned int len = (sectors < (unsigned int)info->blocksize ? sectors : (unsigned int)info->blocksize)
			   << info->pageshift;
	auto *blockbuffer = (unsigned char *)kmalloc(blocklen, GFP_NOIO);
	auto *buffer = (unsigned char *)kmalloc(len, GFP_NOIO);
	if (!blockbuffer || !buffer) {
		printk(KERN_WARNING "sddr09_write_data: Out of memory\n");
		kfree(blockbuffer);
		kfree(buffer);
		return -ENOMEM;
	}
	us_xfer_cursor cursor = {};
	int result = 0;
	while (sectors > 0) {
		if (lba >= maxlba) {
			result = -EIO;
			break;
		}
		unsigned int pages = (unsigned int)info->blocksize - page;
		if (pages > sectors)
			pages = sectors;
		usb_stor_access_xfer_buf(buffer, pages << info->pageshift, us->srb, &cursor, FROM_XFER_BUF);
		result = sddr09_write_lba(us, lba, page, pages, buffer, blockbuffer);
		if (result)
			break;
		page = 0;
		lba++;
		sectors -= pages;
	}
	kfree(blockbuffer);
	kfree(buffer);
	return result;
}

static int sddr09_alloc_card(us_data *us)
{
	auto *info = (sddr09_card_info *)kzalloc(sizeof(sddr09_card_info), GFP_NOIO);
	if (!info)
		return -ENOMEM;
	// The search for a free block starts at lastpba + 1, so the first candidate is block 2, just
	// after the two reserved ones. The other fields start at zero, so the geometry is empty and
	// the maps are null.
	info->lastpba = 1;
	us->subdriver_data = info;
	us->subdriver_data_free = sddr09_card_info_destructor;
	nand_init_ecc();
	return 0;
}

static int sddr09_common_init(us_data *us)
{
	if (!us->device->actconfig || us->device->actconfig->desc.bConfigurationValue != 1)
		return -EINVAL;
	int result = usb_reset_configuration(us->device);
	// A stall during the configuration reset is taken as success; other errors end the
	// initialisation.
	if (result == -EPIPE)
		result = 0;
	if (result)
		return -EINVAL;
	return sddr09_alloc_card(us);
}

extern "C" int usb_stor_sddr09_init(us_data *us)
{
	return sddr09_common_init(us);
}
EXPORT_SYMBOL(usb_stor_sddr09_init);

extern "C" int usb_stor_sddr09_dpcm_init(us_data *us)
{
	int result = sddr09_common_init(us);
	if (result)
		return result;
	unsigned char *data = us->io_buffer;
	result = usb_stor_control_msg(us, us->ctrl_in_pipe, 0x01, 0xC1, 0, 0, data, 2, 0);
	if (result < 0)
		return result;
	result = usb_stor_control_msg(us, us->ctrl_in_pipe, 0x08, 0xC1, 0, 0, data, 2, 0);
	if (result < 0)
		return result;
	unsigned char sense[18];
	unsigned char *c = us->io_buffer;
	memset(c, 0, 12);
	c[0] = REQUEST_SENSE;
	c[1] = 0x20;
	c[4] = 18;
	// The sense data is only logged, and only when its third byte is nonzero. A failure of this
	// command does not fail the initialisation.
	if (!sddr09_send_command(us, c, 12) && !sddr09_bulk(us, true, sense, 18) && sense[2]) {
		// Each byte prints as a space and two digits, and the next one overwrites the terminator:
		// 18 * 3 + 1 = 55 bytes.
		char line[18 * 3 + 1];
		for (int i = 0; i < 18; i++)
			snprintf(line + 3 * i, 4, " %02X", sense[i]);
		printk("%s\n", line);
	}
	return 0;
}
EXPORT_SYMBOL(usb_stor_sddr09_dpcm_init);

extern "C" int sddr09_transport(scsi_cmnd *srb, us_data *us)
{
	// The combined readers without an init routine reach the SmartMedia
	// side with no card state yet.
	if (!us->subdriver_data && sddr09_alloc_card(us))
		return USB_STOR_TRANSPORT_ERROR;
	sddr09_card_info *info = card(us);
	unsigned char *cmnd = srb->cmnd;
	unsigned char *ptr = us->io_buffer;
	// Sense data recorded for a command answered here must also be returned from here, as the
	// reader knows nothing of it. It is cleared once delivered.
	if (cmnd[0] == REQUEST_SENSE && info->havefakesense) {
		memset(ptr, 0, 18);
		ptr[0] = 0x70;
		ptr[2] = info->sensekey;
		ptr[7] = 11;
		ptr[12] = info->sensecode;
		usb_stor_set_xfer_buf(ptr, 18, srb);
		info->sensekey = info->sensecode = 0;
		info->havefakesense = 0;
		return USB_STOR_TRANSPORT_GOOD;
	}
	// Set for the commands emulated below, so a following REQUEST_SENSE is answered by the driver;
	// with zero key and code it reports no error. It is cleared again further down for commands
	// that involve the reader.
	info->havefakesense = 1;
	if (cmnd[0] == INQUIRY) {
		unsigned char inq[36] = {0x00, 0x80, 0x00, 0x02, 0x1F, 0, 0, 0};
		fill_inquiry_response(us, inq, 36);
		return USB_STOR_TRANSPORT_GOOD;
	}
	if (cmnd[0] == READ_CAPACITY) {
		unsigned char status[64];
		const nand_flash_dev *cardinfo = nullptr;
		if (!sddr09_simple(us, 0xEC, status)) {
			if (!(status[0] & 0x80))
				info->flags |= SDDR09_WP;
			cardinfo = sddr09_get_cardinfo(us, info->flags);
		}
		if (cardinfo) {
			// sddr09_read_map derives the block count from these fields, so they must be set
			// before it is called.
			info->capacity = 1UL << cardinfo->chipshift;
			info->pageshift = cardinfo->pageshift;
			info->pagesize = 1 << info->pageshift;
			info->blockshift = cardinfo->blockshift;
			info->blocksize = 1 << info->blockshift;
			info->blockmask = info->blocksize - 1;
			if (sddr09_read_map(us))
				cardinfo = nullptr;
		}
		// An unreadable status, an unknown chip and a failed map all end up as sense key 2, code
		// 0x3a: not ready, medium not present.
		if (!cardinfo) {
			info->sensekey = 0x02;
			info->sensecode = 0x3a;
			return USB_STOR_TRANSPORT_FAILED;
		}
		// The reply holds the last page number, not the count: 1000 usable blocks of 32 pages give
		// 31999. It is written only now because the commands sent for the map used the same
		// io_buffer.
		us_put_be32(ptr, (u32)((info->lbact << info->blockshift) - 1));
		us_put_be32(ptr + 4, (u32)info->pagesize);
		usb_stor_set_xfer_buf(ptr, 8, srb);
		return USB_STOR_TRANSPORT_GOOD;
	}
	if (cmnd[0] == MODE_SENSE_10) {
		int modepage = cmnd[2] & 0x3f;
		if (modepage == 0x01 || modepage == 0x3f) {
			unsigned char mode[19] = {0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0A};
			mode[0] = 0;
			// The length field of a MODE SENSE(10) reply does not count its own two bytes: 19 - 2
			// = 17. Byte 3 carries the write-protect bit, 0x80.
			mode[1] = 17;
			mode[3] = (info->flags & SDDR09_WP) ? 0x80 : 0;
			usb_stor_set_xfer_buf(mode, sizeof(mode), srb);
			return USB_STOR_TRANSPORT_GOOD;
		}
		info->sensekey = 0x05;
		info->sensecode = 0x24;
		return USB_STOR_TRANSPORT_FAILED;
	}
	if (cmnd[0] == ALLOW_MEDIUM_REMOVAL)
		return USB_STOR_TRANSPORT_GOOD;
	info->havefakesense = 0;
	if (cmnd[0] == READ_10 || cmnd[0] == WRITE_10) {
		// READ_CAPACITY reported the page size as the sector size, so the command's address and
		// count are already in pages.
		unsigned long page = us_get_be32(cmnd + 2);
		unsigned int pages = us_get_be16(cmnd + 7);
		int result = cmnd[0] == READ_10 ? sddr09_read_data(us, page, pages) : sddr09_write_data(us, page, pages);
		return result == 0 ? USB_STOR_TRANSPORT_GOOD : USB_STOR_TRANSPORT_ERROR;
	}
	// Only TEST_UNIT_READY and REQUEST_SENSE are passed on to the reader. Anything else fails with
	// an illegal-request key and the invalid-opcode code, kept for the next REQUEST_SENSE.
	if (cmnd[0] != TEST_UNIT_READY && cmnd[0] != REQUEST_SENSE) {
		info->sensekey = 0x05;
		info->sensecode = 0x20;
		info->havefakesense = 1;
		return USB_STOR_TRANSPORT_FAILED;
	}
	for (; srb->cmd_len < 12; srb->cmd_len++)
		cmnd[srb->cmd_len] = 0;
	cmnd[1] = 0x20;
	if (sddr09_send_command(us, cmnd, 12))
		return USB_STOR_TRANSPORT_ERROR;
	if (!scsi_bufflen(srb))
		return USB_STOR_TRANSPORT_GOOD;
	unsigned int pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->bulk_in_pipe : us->bulk_out_pipe;
	return usb_stor_bulk_srb(us, pipe, srb) == USB_STOR_XFER_GOOD ? USB_STOR_TRANSPORT_GOOD
								       : USB_STOR_TRANSPORT_ERROR;
}
EXPORT_SYMBOL(sddr09_transport);

extern "C" int dpcm_transport(scsi_cmnd *srb, us_data *us)
{
	switch (srb->device->lun) {
	case 0:
		return usb_stor_CB_transport(srb, us);
	case 1: {
		// The SmartMedia code sees its card as LUN 0. The real number must be put back whatever
		// the result, because the scsi_device is reused and the next command is routed by it.
		srb->device->lun = 0;
		int ret = sddr09_transport(srb, us);
		srb->device->lun = 1;
		return ret;
	}
	default:
		return USB_STOR_TRANSPORT_ERROR;
	}
}
EXPORT_SYMBOL(dpcm_transport);

#define SDDR09_ROW(vid, pid, lo, hi, flags)                                                                 \
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, \
	 .idVendor = vid, .idProduct = pid, .bcdDevice_lo = lo, .bcdDevice_hi = hi, .driver_info = (flags)}

// Row i belongs to row i of sddr09_unusual_dev_list: sddr09_probe uses the position of the matched
// id as the index there. Rows have to be added, removed or moved in both tables together.
const usb_device_id sddr09_usb_ids[] = {
	SDDR09_ROW(0x0436, 0x0005, 0x0100, 0x0100, 0),
	SDDR09_ROW(0x04e6, 0x0003, 0x0000, 0x9999, 0),
	SDDR09_ROW(0x04e6, 0x0005, 0x0100, 0x0208, 0),
	SDDR09_ROW(0x066b, 0x0105, 0x0100, 0x0100, 0),
	SDDR09_ROW(0x0781, 0x0200, 0x0000, 0x9999, 0),
	SDDR09_ROW(0x07af, 0x0006, 0x0100, 0x0100, 0),
	{},
};

const us_unusual_dev sddr09_unusual_dev_list[] = {
	{"Microtech", "CameraMate (DPCM_USB)", USB_SC_SCSI, USB_PR_DPCM_USB, nullptr},
	{"Sandisk", "ImageMate SDDR09", USB_SC_SCSI, USB_PR_EUSB_SDDR09, usb_stor_sddr09_init},
	{"SCM Microsystems", "eUSB SmartMedia / CompactFlash Adapter", USB_SC_SCSI, USB_PR_DPCM_USB,
	 usb_stor_sddr09_dpcm_init},
	{"Olympus", "Camedia MAUSB-2", USB_SC_SCSI, USB_PR_EUSB_SDDR09, usb_stor_sddr09_init},
	{"Sandisk", "ImageMate SDDR-09", USB_SC_SCSI, USB_PR_EUSB_SDDR09, usb_stor_sddr09_init},
	{"Microtech", "CameraMate (DPCM_USB)", USB_SC_SCSI, USB_PR_DPCM_USB, nullptr},
	{},
};

static int sddr09_probe(usb_interface *intf, const usb_device_id *id)
{
	us_data *us;
	// The first step sets up us, including the protocol tested below. The transport, its reset
	// routine and max_lun are filled in before usb_stor_probe2 carries on with them.
	int result = usb_stor_probe1(&us, intf, id, &sddr09_unusual_dev_list[id - sddr09_usb_ids]);
	if (result)
		return result;
	if (us->protocol == USB_PR_DPCM_USB) {
		us->transport_name = "Control/Bulk-EUSB/SDDR09";
		us->transport = dpcm_transport;
		// The combined reader has two units, CompactFlash at LUN 0 and SmartMedia at LUN 1, so the
		// highest LUN is 1.
		us->max_lun = 1;
	} else {
		us->transport_name = "EUSB/SDDR09";
		us->transport = sddr09_transport;
		us->max_lun = 0;
	}
	us->transport_reset = usb_stor_CB_reset;
	return usb_stor_probe2(us);
}

static usb_driver sddr09_driver = USB_STOR_DRIVER("ums-sddr09", sddr09_probe, sddr09_usb_ids);

static int __init sddr09_init(void)
{
	return usb_register(&sddr09_driver);
}
device_initcall(sddr09_init);
