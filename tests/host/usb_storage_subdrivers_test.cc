// The card-reader sub-drivers against simulated readers (a fake transport
// that replays expected exchanges or models a card), and the device
// table, quirks text and command-set helpers of the storage core.
#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include <map>
#include <vector>
#include "host_support.h"
#include "usb_storage_env.h"
#include "drivers/usb/storage/datafab.h"
#include "drivers/usb/storage/jumpshot.h"
#include "drivers/usb/storage/sddr09.h"
#include "vorix/usb/hcd.h"
#include "drivers/usb/storage/sddr55.h"
#include "drivers/usb/storage/shuttle_usbat.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/scsi.h"
#include "vorix/slab.h"

// Both are declared by hand with C linkage, to match definitions that stand in extern "C" blocks
// elsewhere.
extern "C" int freecom_transport(scsi_cmnd *srb, us_data *us);
extern "C" scsi_cmnd g_invoked;

namespace {
using bytes = std::vector<unsigned char>;
// The tests use it on READ CAPACITY replies, where bytes 0 to 3 hold the number of the last block,
// not the block count, and bytes 4 to 7 the block size.
u32 be32(const unsigned char *p) { return us_get_be32(p); }

// ---- SDDR-09: ECC arithmetic and a simulated SmartMedia card ----

TEST(Sddr09, EccOfErasedDataAndSingleBitErrors)
{
	// Three ECC bytes cover 256 data bytes, so a 512-byte page needs two sets. Erased flash reads
	// as 0xff throughout, and its ECC has to come out as 0xff too, or a blank page would look
	// damaged.
	unsigned char data[256], ecc[3], ecc2[3];
	memset(data, 0xff, sizeof(data));
	nand_compute_ecc(data, ecc);
	EXPECT_EQ(ecc[0], 0xff);
	EXPECT_EQ(ecc[1], 0xff);
	EXPECT_EQ(ecc[2], 0xff);
	// One set bit in the first byte sits in every "bit clear" half; in the
	// last byte in none.
	struct {
		int pos;
		unsigned char ecc[3];
	} known[] = {{0, {0xaa, 0xaa, 0xab}}, {255, {0x55, 0x55, 0xab}}};
	// The first two ECC bytes follow the position of the set bit's byte, so going from byte 0 to
	// byte 255 turns 0xaa into 0x55. The third follows the bit number, which is 0 in both rows,
	// and stays 0xab.
	for (auto &k : known) {
		memset(data, 0, sizeof(data));
		data[k.pos] = 0x01;
		nand_compute_ecc(data, ecc);
		EXPECT_EQ(ecc[0], k.ecc[0]) << k.pos;
		EXPECT_EQ(ecc[1], k.ecc[1]) << k.pos;
		EXPECT_EQ(ecc[2], k.ecc[2]) << k.pos;
	}
	// A single flipped bit changes exactly one bit of each of the eleven
	// complementary parity pairs: that is what lets it be corrected.
	for (unsigned int i = 0; i < 256; i++)
		data[i] = (unsigned char)(i * 37 + 11);
	// The reference ECC is taken over varied data. Each round below flips one bit, computes again
	// and flips the bit back, so that errors do not pile up from one round to the next.
	nand_compute_ecc(data, ecc);
	for (int pos : {0, 1, 77, 128, 255}) {
		for (int bit : {0, 3, 7}) {
			data[pos] ^= (unsigned char)(1 << bit);
			nand_compute_ecc(data, ecc2);
			data[pos] ^= (unsigned char)(1 << bit);
			// The three XORed bytes are joined into 24 bits and counted. 22 of those are parity
			// bits in 11 pairs, and the two lowest bits of the third byte carry no parity, so they
			// must not change.
			int diff = __builtin_popcount((ecc[0] ^ ecc2[0]) | (ecc[1] ^ ecc2[1]) << 8 |
						      (ecc[2] ^ ecc2[2]) << 16);
			EXPECT_EQ(diff, 11) << "byte " << pos << " bit " << bit;
			EXPECT_EQ((ecc[2] ^ ecc2[2]) & 3, 0);
		}
	}
}

// The field holds the block number within its zone of 1000, in bits 1 to 10 below a fixed 1 in the
// top nibble. Block 999 is stored as 999, 1000 as 0 and 1500 as 500, so the list steps across the
// zone limit.
TEST(Sddr09, BlockAddressFieldHasEvenParity)
{
	for (unsigned int lba : {0u, 1u, 2u, 999u, 1000u, 1500u}) {
		unsigned int v = sddr09_lba_field(lba);
		EXPECT_EQ(__builtin_popcount(v) % 2, 0) << lba;
		EXPECT_EQ((v >> 12) & 0xf, 1u);
		EXPECT_EQ(((v & 0x7fe) >> 1), lba % 1000);
	}
}

// A 16 MB card (id 0x73): 1024 blocks of 32 pages of 512 bytes.
struct sm_card : fake_device {
	static constexpr unsigned int pages_per_block = 32, pagesize = 512;
	unsigned int blocks;
	std::vector<unsigned char> flash;	/* pagesize data then 64 control bytes, per page */
	// The latest 12-byte command block. It arrives in a control transfer and stays in force for
	// the bulk or control reads that follow it.
	unsigned char cmd[12] = {};
	bool present = true;
	bool write_protected = false;
	unsigned char id[4] = {0xec, 0x73, 0, 0};
	int writes = 0;
	unsigned long last_write = 0;
	// 16 MB (id 0x73) by default; 2048 blocks make the 32 MB id 0x75.
	explicit sm_card(unsigned int nblocks = 1024)
		: blocks(nblocks), flash((size_t)nblocks * pages_per_block * (pagesize + 64), 0xff)
	{
		// Tied to this object through the captured pointer, so a card must not be copied.
		handler = [this](const xfer &x, unsigned char *in, unsigned int *actual) { return on(x, in, actual); };
	}
	// Points at the data of a page counted over the whole card; the 64 control bytes begin
	// pagesize further on. Physical block b starts at page b * 32.
	unsigned char *page(unsigned long p) { return &flash[p * (pagesize + 64)]; }
	int on(const xfer &x, unsigned char *in, unsigned int *actual)
	{
		*actual = x.length;
		// An OUT control transfer only stores the command. The work is done when the matching IN
		// or bulk transfer arrives and finds the opcode in cmd[0].
		if (x.kind == xfer::CTRL_OUT) {
			EXPECT_EQ(x.requesttype, 0x41);
			memcpy(cmd, x.data.data(), 12);
			return USB_STOR_XFER_GOOD;
		}
		// The command addresses 16-bit words, hence the doubling: page 72 starts at byte 36864 and
		// is sent as 18432. The count is in pages or in blocks, depending on the command.
		unsigned long addr = (unsigned long)be32(cmd + 2) * 2;
		unsigned int count = (unsigned int)(cmd[10] << 8 | cmd[11]);
		switch (cmd[0]) {
		case 0xED:
			// With no card the request for the id stalls, and that is how the driver finds the
			// slot empty.
			if (!present)
				return USB_STOR_XFER_STALLED;
			memset(in, 0, x.length);
			memcpy(in, id, 4);
			return USB_STOR_XFER_GOOD;
		case 0xEC:
			memset(in, 0, x.length);
			// Bit 7 set means that writing is allowed, so a protected card answers 0.
			in[0] = write_protected ? 0x00 : 0x80;
			return USB_STOR_XFER_GOOD;
		case 0xE8: {
			unsigned long first = addr / pagesize;
			// The low two bits of the second byte choose what is read: 1 gives the control area of
			// the first page of each of count blocks, 2 gives data and control area together (576
			// bytes a page), and the rest give data alone.
			int area = cmd[1] & 3;
			unsigned char *out = in;
			if (area == 1) {
				for (unsigned int b = 0; b < count; b++, out += 64)
					memcpy(out, page(first + b * pages_per_block) + pagesize, 64);
			} else {
				for (unsigned int p = 0; p < count; p++) {
					unsigned int n = area == 2 ? pagesize + 64 : pagesize;
					memcpy(out, page(first + p), n);
					out += n;
				}
			}
			// The driver must have asked for exactly the bytes the command describes; a different
			// length means that its count and its transfer size disagree.
			EXPECT_EQ((unsigned int)(out - in), x.length);
			return USB_STOR_XFER_GOOD;
		}
		case 0xE9: {
			EXPECT_EQ(x.kind, xfer::BULK_OUT);
			EXPECT_EQ(be32(cmd + 2), be32(cmd + 6)) << "a block is written where it is erased";
			// The data arrives as count pages of 576 bytes, so a whole block of 32 pages is 18432
			// bytes. The number of writes and the last physical block let a test see how often and
			// where the driver wrote.
			unsigned long first = addr / pagesize;
			for (unsigned int p = 0; p < count; p++)
				memcpy(page(first + p), &x.data[p * (pagesize + 64)], pagesize + 64);
			writes++;
			last_write = first / pages_per_block;
			return USB_STOR_XFER_GOOD;
		}
		}
		ADD_FAILURE() << "unexpected command " << (int)cmd[0];
		return USB_STOR_XFER_ERROR;
	}
};

struct sddr09_fixture : ::testing::Test {
	sm_card card;
	fake_us f;
	usb_host_config config = {};
	void SetUp() override
	{
		// The card has to be in place before any transfer, and the configuration value has to be 1
		// because the init routine refuses others. Init also allocates the card state that the
		// tests read through subdriver_data.
		g_fake = &card;
		config.desc.bConfigurationValue = 1;
		f.udev.actconfig = &config;
		ASSERT_EQ(usb_stor_sddr09_init(&f.us), 0);
		f.us.transport = sddr09_transport;
	}
	// READ CAPACITY is what makes the driver identify the card and build its block map. Tests run
	// it before they look at the map and again after changing the card. ASSERT leaves only this
	// helper when it fails; the test itself goes on.
	void capacity(int expect)
	{
		f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
		ASSERT_EQ(f.run(), expect);
	}
	// Moves whole pages between the card and buf, which must hold pages * 512 bytes.
	void rw(u8 op, u32 page, u16 pages, unsigned char *buf)
	{
		unsigned char cdb[10] = {op, 0, 0, 0, 0, 0, 0, (u8)(pages >> 8), (u8)pages};
		us_put_be32(cdb + 2, page);
		f.command(bytes(cdb, cdb + 10), pages * 512u, op == READ_10 ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		// Copied in after command(), which zeroes the data buffer.
		if (op == WRITE_10)
			memcpy(f.data.data(), buf, pages * 512u);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
		if (op == READ_10)
			memcpy(buf, f.data.data(), pages * 512u);
	}
};

TEST_F(sddr09_fixture, BlankCardCapacityAndZoneSpares)
{
	// Every control area is still 0xff, so no block is mapped and the capacity comes from the id
	// alone. The reply names the last sector, 31999.
	capacity(USB_STOR_TRANSPORT_GOOD);
	// Blocks 0 and 1 are never used: 1022 usable, 1000 offered, 22 spare.
	EXPECT_EQ(be32(f.data.data()), 1000u * 32 - 1);
	EXPECT_EQ(be32(f.data.data() + 4), 512u);
	auto *info = (sddr09_card_info *)f.us.subdriver_data;
	int spares = 0;
	for (int i = 0; i < 1024; i++)
		spares += info->pba_to_lba[i] == SPARE;
	EXPECT_EQ(spares, 22);
}

TEST_F(sddr09_fixture, MappedBlocksAndDamagedControlAreas)
{
	// Gives a physical block its logical address the way the card stores it: twice, high byte
	// first, in bytes 6 and 7 and again in 11 and 12. Marking the first page is enough, because
	// the map is built from one control area per block.
	auto mark = [&](unsigned int pba, unsigned int lba) {
		unsigned int v = sddr09_lba_field(lba);
		unsigned char *c = card.page(pba * 32) + 512;
		c[6] = c[11] = (u8)(v >> 8);
		c[7] = c[12] = (u8)v;
	};
	mark(5, 0);
	mark(9, 3);
	mark(10, 3);		/* seen twice: the second is left out */
	memset(card.page(11 * 32) + 512, 0, 16);	/* no mapping at all */
	mark(12, 7);
	// Just the first copy of the address is damaged. The block must still be rejected although the
	// copy in bytes 11 and 12 is intact.
	card.page(12 * 32)[512 + 7] ^= 0x02;		/* parity broken */
	memset(card.page(5 * 32), 0x5a, 512);
	// The flash has to be prepared before this call, since the map is built from it here.
	capacity(USB_STOR_TRANSPORT_GOOD);
	auto *info = (sddr09_card_info *)f.us.subdriver_data;
	// Of two blocks claiming logical block 3, the lower physical one keeps it. Logical block 7
	// ends up unmapped because its one claimant was rejected, and the read further down relies on
	// that.
	EXPECT_EQ(info->lba_to_pba[0], 5);
	EXPECT_EQ(info->lba_to_pba[3], 9);
	EXPECT_EQ(info->pba_to_lba[10], UNUSABLE);
	EXPECT_EQ(info->pba_to_lba[11], UNUSABLE);
	EXPECT_EQ(info->pba_to_lba[12], UNUSABLE);
	EXPECT_EQ(info->lba_to_pba[7], UNDEF);
	// Mapped data reads back; an unmapped block reads as zeros.
	unsigned char buf[2 * 512];
	rw(READ_10, 0, 1, buf);
	EXPECT_EQ(buf[0], 0x5a);
	EXPECT_EQ(buf[511], 0x5a);
	memset(buf, 0x77, sizeof(buf));
	// Page 227 is page 3 of logical block 7, the one left without a physical block.
	rw(READ_10, 7 * 32 + 3, 2, buf);
	for (unsigned char c : buf)
		ASSERT_EQ(c, 0);
}

TEST_F(sddr09_fixture, OnePageWriteRewritesTheWholeBlock)
{
	// Loads the map first; a write needs it to find out that logical block 1 has no physical
	// block.
	capacity(USB_STOR_TRANSPORT_GOOD);
	unsigned char page[512];
	for (int i = 0; i < 512; i++)
		page[i] = (unsigned char)i;
	// Logical block 1, page 8: the block has no physical block yet and
	// takes the first free one after the last one used (1).
	rw(WRITE_10, 32 + 8, 1, page);
	// One page was changed, but flash is erased by the block, so the driver has to send all 32
	// pages in a single write.
	ASSERT_EQ(card.writes, 1);
	EXPECT_EQ(card.last_write, 2u);
	unsigned char *p = card.page(2 * 32 + 8);
	EXPECT_EQ(memcmp(p, page, 512), 0);
	unsigned char ecc[3];
	// Each half of the page has its own ECC: the first 256 bytes at control bytes 13 to 15, the
	// second half at 8 to 10.
	nand_compute_ecc(page, ecc);
	EXPECT_EQ(memcmp(p + 512 + 13, ecc, 3), 0);
	nand_compute_ecc(page + 256, ecc);
	EXPECT_EQ(memcmp(p + 512 + 8, ecc, 3), 0);
	// Every page of the block carries the block address; the others keep
	// their (erased) data.
	unsigned int v = sddr09_lba_field(1);
	for (int i = 0; i < 32; i++) {
		unsigned char *c = card.page(2 * 32 + i) + 512;
		EXPECT_EQ(c[6], v >> 8);
		EXPECT_EQ(c[7], v & 0xff);
		EXPECT_EQ(c[11], v >> 8);
		EXPECT_EQ(c[12], v & 0xff);
	}
	// Page 9 lies next to the written page and must still read as erased.
	EXPECT_EQ(card.page(2 * 32 + 9)[0], 0xff);
	unsigned char back[512];
	// This read finds the block through the map as the write left it, before any rescan of the
	// card.
	rw(READ_10, 32 + 8, 1, back);
	EXPECT_EQ(memcmp(back, page, 512), 0);
	// A new READ CAPACITY finds the block again from its control area.
	capacity(USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(((sddr09_card_info *)f.us.subdriver_data)->lba_to_pba[1], 2);
}

TEST_F(sddr09_fixture, NoCardThenRequestSenseAndOutOfRange)
{
	card.present = false;
	capacity(USB_STOR_TRANSPORT_FAILED);
	// The failed command left a sense to collect: key 2 with code 0x3a is NOT READY, medium not
	// present.
	f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[2], 0x02);
	EXPECT_EQ(f.data[12], 0x3a);
	card.present = true;
	capacity(USB_STOR_TRANSPORT_GOOD);
	// Together with the top byte set on the next line the address is 0x01008000, far above the
	// 32768 pages of the card. That is refused as a transport error.
	f.command({READ_10, 0, 0, 0, 0x80, 0, 0, 0, 1}, 512, DMA_FROM_DEVICE);
	f.srb.cmnd[2] = 0x01;	/* page 0x1000000: beyond the card */
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_ERROR);
	// A mode page the driver does not emulate gives FAILED, which leads the SCSI layer to the
	// sense, and not ERROR.
	f.command({0x5a, 0, 0x1c, 0, 0, 0, 0, 0, 64}, 64, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
}

TEST_F(sddr09_fixture, ReadsEndAtTheLastBlock)
{
	capacity(USB_STOR_TRANSPORT_GOOD);
	// The limit follows the 1024 physical blocks and not the 1000 logical ones that READ CAPACITY
	// offers, so pages 32000 to 32767 are accepted too.
	const u32 last = 1024 * 32 - 1;
	struct {
		u32 page;
		u16 pages;
		int want;
	} cases[] = {{last, 1, USB_STOR_TRANSPORT_GOOD}, {last - 31, 32, USB_STOR_TRANSPORT_GOOD},
		     {last, 2, USB_STOR_TRANSPORT_ERROR}, {last - 40, 64, USB_STOR_TRANSPORT_ERROR},
		     {last + 1, 1, USB_STOR_TRANSPORT_ERROR}};
	// The second row ends exactly on the last page (32736 + 32 = 32768). The fourth starts inside
	// the card and runs to page 32790, so the check has to cover the end of the transfer and not
	// just its start.
	for (auto &c : cases) {
		unsigned char cdb[10] = {READ_10, 0, 0, 0, 0, 0, 0, (u8)(c.pages >> 8), (u8)c.pages};
		us_put_be32(cdb + 2, c.page);
		f.command(bytes(cdb, cdb + 10), c.pages * 512u, DMA_FROM_DEVICE);
		EXPECT_EQ(f.run(), c.want) << c.page << " +" << c.pages;
	}
}

// The remembered sense waits for the REQUEST SENSE through the commands
// the reader answers itself, and goes with any other command.
TEST_F(sddr09_fixture, RememberedSenseSurvivesOnlyTheEmulatedCommands)
{
	capacity(USB_STOR_TRANSPORT_GOOD);
	struct {
		bytes cdb;
		unsigned int len;
		bool keeps;
	} between[] = {
		{{INQUIRY, 0, 0, 0, 36, 0}, 36, true},
		{{MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0, 19, 0}, 19, true},
		{{ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}, 0, true},
		{{READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, false},
	};
	for (auto &b : between) {
		// Mode page 0x05 is not supported, so this sets a fresh sense at the start of each round.
		f.command({MODE_SENSE_10, 0, 0x05, 0, 0, 0, 0, 0, 19, 0}, 19, DMA_FROM_DEVICE);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
		f.command(b.cdb, b.len, b.len ? DMA_FROM_DEVICE : DMA_NONE);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD) << (int)b.cdb[0];
		// READ(10) goes to the card and drops the sense. The flag is read straight from the card
		// state, and the round ends without a REQUEST SENSE.
		if (!b.keeps) {
			EXPECT_FALSE(((sddr09_card_info *)f.us.subdriver_data)->havefakesense) << (int)b.cdb[0];
			continue;
		}
		f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
		// Key 5 with code 0x24 is ILLEGAL REQUEST, invalid field in the command: the sense of the
		// failed mode page and not one left by the command in between.
		EXPECT_EQ(f.data[2], 0x05) << (int)b.cdb[0];
		EXPECT_EQ(f.data[12], 0x24) << (int)b.cdb[0];
	}
}

TEST_F(sddr09_fixture, CardInfoLineAndWriteProtection)
{
	struct row {
		unsigned char id[4];
		bool wp;
		int expect;
		const char *line;
	} rows[] = {
		{{0xec, 0x73, 0, 0}, false, USB_STOR_TRANSPORT_GOOD,
		 "sddr09: Found Flash card, ID = EC 73 00 00: Manuf. Samsung, 16 MB\n"},
		{{0x01, 0x73, 0xa5, 0}, false, USB_STOR_TRANSPORT_GOOD,
		 "sddr09: Found Flash card, ID = 01 73 A5 00: Manuf. AMD, 16 MB, 128-bit ID\n"},
		{{0x8f, 0x73, 0, 0xc0}, false, USB_STOR_TRANSPORT_GOOD,
		 "sddr09: Found Flash card, ID = 8F 73 00 C0: Manuf. NATSEMI, 16 MB, extra cmd\n"},
		{{0x42, 0x11, 0, 0}, false, USB_STOR_TRANSPORT_FAILED,
		 "sddr09: Found Flash card, ID = 42 11 00 00: Manuf. unknown, type unrecognized\n"},
		{{0x98, 0x73, 0, 0}, true, USB_STOR_TRANSPORT_GOOD,
		 "sddr09: Found Flash card, ID = 98 73 00 00: Manuf. Toshiba, 16 MB, WP\n"},
	};
	for (const row &r : rows) {
		memcpy(card.id, r.id, 4);
		card.write_protected = r.wp;
		// Empties the log, so the search below can match only the line printed for this card.
		host_log_take();
		capacity(r.expect);
		EXPECT_NE(host_log_take().find(r.line), std::string::npos) << r.line;
		f.command({MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0, 19, 0}, 19, DMA_FROM_DEVICE);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
		// The length field does not count its own two bytes, so a 19-byte reply says 17. Bit 7 of
		// byte 3 is the write-protect flag. The unrecognised card gets this answer too, although
		// its capacity failed.
		EXPECT_EQ(f.data[1], 17);
		EXPECT_EQ(f.data[3], r.wp ? 0x80 : 0x00) << r.line;
	}
	// A card of unknown type is not there for the SCSI layer.
	memcpy(card.id, rows[3].id, 4);
	// The loop ended with a card that works, so the unknown id is loaded again and the failure
	// repeated to leave its sense.
	capacity(USB_STOR_TRANSPORT_FAILED);
	f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[2], 0x02);
	EXPECT_EQ(f.data[12], 0x3a);
}

TEST(Sddr09, InitNeedsConfigurationOneAndAResetThatAtMostStalls)
{
	// A stall of the reset (-EPIPE) is accepted and a timeout is not. Configuration 2 is refused
	// even though the reset would succeed.
	struct {
		int config, reset, want;
	} cases[] = {{1, 0, 0}, {1, -EPIPE, 0}, {1, -ETIMEDOUT, -EINVAL}, {2, 0, -EINVAL}};
	// A new fake_us for each row starts without card state, so the pointer shows whether this init
	// allocated any. Its destructor frees it.
	for (auto &c : cases) {
		fake_us f;
		usb_host_config config = {};
		config.desc.bConfigurationValue = (u8)c.config;
		f.udev.actconfig = &config;
		g_reset_config_result = c.reset;
		EXPECT_EQ(usb_stor_sddr09_init(&f.us), c.want) << c.config << " " << c.reset;
		EXPECT_EQ(f.us.subdriver_data != nullptr, c.want == 0) << c.config << " " << c.reset;
	}
	// The result is a global and would otherwise leak into later tests.
	g_reset_config_result = 0;
}

TEST(Sddr09, DpcmInitAsksTwiceThenLogsANonzeroSense)
{
	// Sense key 6, UNIT ATTENTION: the nonzero sense that has to appear in the log.
	bytes sense(18, 0);
	sense[2] = 0x06;
	struct {
		int first, second;
		bytes sense;
		int want;
		bool logged;
	} cases[] = {{USB_STOR_XFER_GOOD, USB_STOR_XFER_GOOD, sense, 0, true},
		     {USB_STOR_XFER_GOOD, USB_STOR_XFER_GOOD, bytes(18, 0), 0, false},
		     {USB_STOR_XFER_GOOD, USB_STOR_XFER_ERROR, {}, -EPIPE, false},
		     {USB_STOR_XFER_ERROR, USB_STOR_XFER_GOOD, {}, -EPIPE, false}};
	for (auto &c : cases) {
		fake_us f;
		usb_host_config config = {};
		config.desc.bConfigurationValue = 1;
		f.udev.actconfig = &config;
		scripted_device s;
		// The steps stop where the driver has to stop. Request 0x08 follows only if 0x01
		// succeeded, and the sense is asked for only if both did. Since done() must hold at the
		// end, a request too few fails the test, and one too many runs past the script.
		s.steps = {{xfer::CTRL_IN, {0, 0}, c.first, 0x01}};
		if (c.first == USB_STOR_XFER_GOOD)
			s.steps.push_back({xfer::CTRL_IN, {0, 0}, c.second, 0x08});
		if (!c.sense.empty()) {
			s.steps.push_back({xfer::CTRL_OUT, {REQUEST_SENSE, 0x20, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}});
			s.steps.push_back({xfer::BULK_IN, c.sense});
		}
		g_fake = &s;
		host_log_take();
		EXPECT_EQ(usb_stor_sddr09_dpcm_init(&f.us), c.want);
		EXPECT_TRUE(s.done());
		// The script has no field for the request type, so type and length are checked in the log.
		EXPECT_EQ(s.log[0].requesttype, 0xC1);
		EXPECT_EQ(s.log[0].length, 2u);
		std::string log = host_log_take();
		// A run of zero bytes in hex shows that the sense was dumped; the full line is compared
		// only where one is expected.
		EXPECT_EQ(log.find(" 00 00 ") != std::string::npos, c.logged) << log;
		if (c.logged) {
			EXPECT_NE(log.find(" 00 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"), std::string::npos)
				<< log;
		}
	}
	// The scripted device was local to the loop, so the pointer to it is cleared.
	g_fake = nullptr;
}

// A 32 MB card has two zones of 1024 blocks: each offers 1000 logical
// blocks, its addresses count from its own first logical block, and a new
// block is found in the written block's own zone.
TEST(Sddr09, SecondZoneMapsAndWritesWithinItself)
{
	// The id has to match the size of the model, because the driver takes the number of blocks
	// from the id and then reads that many control areas.
	sm_card card(2048);
	card.id[1] = 0x75;
	// Marks a block as in the single-zone test and also fills its first page, so that a read shows
	// which physical block it came from.
	auto mark = [&](unsigned int pba, unsigned int lba, u8 fill) {
		unsigned int v = sddr09_lba_field(lba);
		unsigned char *c = card.page(pba * 32) + 512;
		c[6] = c[11] = (u8)(v >> 8);
		c[7] = c[12] = (u8)v;
		memset(card.page(pba * 32), fill, 512);
	};
	mark(7, 5, 0x11);
	// Physical block 1030 is in the second zone, which starts at 1024. The stored address 5
	// therefore means 1000 + 5.
	mark(1030, 5, 0x22);	/* logical block 1005 */
	g_fake = &card;
	fake_us f;
	usb_host_config config = {};
	config.desc.bConfigurationValue = 1;
	f.udev.actconfig = &config;
	ASSERT_EQ(usb_stor_sddr09_init(&f.us), 0);
	f.us.transport = sddr09_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// Two zones of 1000 blocks of 32 sectors: the last sector is 63999.
	EXPECT_EQ(be32(f.data.data()), 2000u * 32 - 1);
	auto *info = (sddr09_card_info *)f.us.subdriver_data;
	EXPECT_EQ(info->lba_to_pba[5], 7);
	EXPECT_EQ(info->lba_to_pba[1005], 1030);
	auto rw = [&](u8 op, u32 page) {
		unsigned char cdb[10] = {op, 0, 0, 0, 0, 0, 0, 0, 1};
		us_put_be32(cdb + 2, page);
		f.command(bytes(cdb, cdb + 10), 512, op == READ_10 ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		return f.run();
	};
	ASSERT_EQ(rw(READ_10, 5 * 32), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[0], 0x11);
	ASSERT_EQ(rw(READ_10, 1005 * 32), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[511], 0x22);
	// Logical block 1500 belongs to the second zone and has no block yet. It gets 1026, past the
	// two lowest blocks of that zone, although the first zone has free blocks as well.
	ASSERT_EQ(rw(WRITE_10, 1500 * 32), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(card.last_write, 1024u + 2);
	EXPECT_EQ(info->lba_to_pba[1500], 1026);
	g_fake = nullptr;
}

// The combined readers of two of the rows have no init routine: the
// SmartMedia side (LUN 1) starts without card state and must still work.
TEST(Sddr09, CombinedReaderWithoutInitServesItsSmartMediaLun)
{
	// No init routine is called here on purpose, so the first command finds subdriver_data null.
	sm_card card;
	g_fake = &card;
	fake_us f;
	f.us.transport = dpcm_transport;
	f.sdev.lun = 1;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(be32(f.data.data()), 1000u * 32 - 1);
	// The LUN has to read 1 again after the command, whatever the transport does with it in
	// between, because the command's device is shared with the caller.
	EXPECT_EQ(f.sdev.lun, 1u);
	// The map is built with working parity: a mapped block is found.
	unsigned int v = sddr09_lba_field(4);
	unsigned char *c = card.page(7 * 32) + 512;
	c[6] = c[11] = (u8)(v >> 8);
	c[7] = c[12] = (u8)v;
	// The control area was changed after the first scan, so a second READ CAPACITY is needed to
	// map block 7.
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(((sddr09_card_info *)f.us.subdriver_data)->lba_to_pba[4], 7);
	g_fake = nullptr;
}

// ---- USBAT ----

// A flash card behind the bridge: registers, user-io and block commands.
struct usbat_card : fake_device {
	// The defaults describe a card that is present and ready: 0x50 is the ATA status with the
	// ready bits set and neither busy nor error.
	unsigned char uio = 0x00, status = 0x50;
	unsigned long sectors = 1000000;
	unsigned char regs[0x20] = {};
	std::vector<unsigned int> chunks;	/* bytes of each data block */
	unsigned char last_cmd[16] = {};
	unsigned int last_cmd_len = 0;
	std::vector<std::vector<unsigned char>> cmds;
	// The default equals no block number, so no block stalls unless a test sets one.
	unsigned int fail_chunk = ~0u;	/* data block that stalls, counted from 0 */
	usbat_card()
	{
		// Requests are told apart by kind and request number, and whatever matches no branch is
		// accepted as GOOD. The model thus does not check the wire format; the tests do that from
		// cmds, chunks and the log.
		handler = [this](const xfer &x, unsigned char *in, unsigned int *actual) {
			*actual = x.length;
			if (x.kind == xfer::CTRL_IN && x.request == 0x82) {
				in[0] = uio;
				return USB_STOR_XFER_GOOD;
			}
			if (x.kind == xfer::CTRL_IN && x.request == 0x40) {
				// Register 0x17 answers from the status field, so a value the driver writes there
				// does not change what it reads back. Other registers return the last value
				// written.
				in[0] = (x.value & 0xff) == 0x17 ? status : regs[x.value & 0x1f];
				return USB_STOR_XFER_GOOD;
			}
			if (x.kind == xfer::CTRL_OUT && x.request == 0x41) {
				// A register write packs both parts into wValue, the data in the high byte: 0x5514
				// stores 0x55 in register 0x14.
				regs[x.value & 0x1f] = (unsigned char)(x.value >> 8);
				return USB_STOR_XFER_GOOD;
			}
			if (x.kind == xfer::CTRL_OUT && x.request == 0x82)
				return USB_STOR_XFER_GOOD;
			if (x.kind == xfer::CTRL_OUT && x.request == 0x80) {
				last_cmd_len = x.length;
				memcpy(last_cmd, x.data.data(), x.length);
				cmds.push_back(x.data);
				return USB_STOR_XFER_GOOD;
			}
			if (x.kind == xfer::BULK_IN) {
				// A 512-byte read after a command with 0x42 in its second byte is the ATA identify
				// data. The sector count sits in bytes 114 to 117, low byte first: 1000000 is
				// 0x0F4240 and is stored as 40 42 0F 00.
				if (x.length == 512 && last_cmd[1] == 0x42) {
					memset(in, 0, 512);
					in[114] = (u8)sectors;
					in[115] = (u8)(sectors >> 8);
					in[116] = (u8)(sectors >> 16);
					in[117] = (u8)(sectors >> 24);
				} else {
					// chunks holds the blocks already delivered, so fail_chunk = 2 stalls the
					// third one, which is then not recorded.
					if (chunks.size() == fail_chunk)
						return USB_STOR_XFER_STALLED;
					chunks.push_back(x.length);
					// Filled with the block's number counted from 1, so that a test can tell from
					// the data which block landed where.
					memset(in, (int)chunks.size(), x.length);
				}
				return USB_STOR_XFER_GOOD;
			}
			return USB_STOR_XFER_GOOD;	/* register pairs, written data */
		};
	}
};

struct usbat_fixture : ::testing::Test {
	usbat_card card;
	fake_us f;
	usbat_info *info;
	void SetUp() override
	{
		g_fake = &card;
		// Allocated with kzalloc because ~fake_us passes it to kfree. Setting the device type by
		// hand skips the detection that would normally find it.
		info = (usbat_info *)kzalloc(sizeof(usbat_info), GFP_KERNEL);
		info->devicetype = USBAT_DEV_FLASH;
		f.us.subdriver_data = info;
		f.us.transport = usbat_flash_transport;
	}
};

TEST_F(usbat_fixture, RegisterRequestsOnTheWire)
{
	// Pins the encoding of the three basic requests: a read has the register in wValue, a write
	// adds the data in the high byte (0x5514), and the user-io write carries 0x70 in the low byte.
	scripted_device s;
	s.steps = {{xfer::CTRL_IN, {0x51}, USB_STOR_XFER_GOOD, 0x40, 0x17},
		   {xfer::CTRL_OUT, {}, USB_STOR_XFER_GOOD, 0x41, 0x55 << 8 | 0x14},
		   {xfer::CTRL_OUT, {}, USB_STOR_XFER_GOOD, 0x82, 0xA070}};
	g_fake = &s;
	unsigned char v = 0;
	EXPECT_EQ(usbat_read_register(&f.us, 0x17, &v), USB_STOR_XFER_GOOD);
	EXPECT_EQ(v, 0x51);
	EXPECT_EQ(usbat_write_register(&f.us, 0x14, 0x55), USB_STOR_XFER_GOOD);
	EXPECT_EQ(usbat_write_user_io(&f.us, 0x70), USB_STOR_XFER_GOOD);
	EXPECT_TRUE(s.done());
	// Nothing to write moves nothing.
	EXPECT_EQ(usbat_bulk_write(&f.us, nullptr, 0, 0), USB_STOR_XFER_GOOD);
	// Still the three transfers from above, so the empty write did not reach the device.
	EXPECT_EQ(s.log.size(), 3u);
}

TEST_F(usbat_fixture, CapacityAndChunkedRead)
{
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(be32(f.data.data()), 999999u);
	EXPECT_EQ(be32(f.data.data() + 4), 512u);
	// 1 MB: 16 chunks of 128 sectors, each with its own register set.
	card.chunks.clear();
	card.cmds.clear();
	// The count is 0x0800, or 2048 sectors. At 128 sectors a chunk that makes 16 blocks of 65536
	// bytes.
	f.command({READ_10, 0, 0, 0, 0x10, 0, 0, 0x08, 0x00}, 1 << 20, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(card.chunks.size(), 16u);
	for (unsigned int c : card.chunks)
		EXPECT_EQ(c, 65536u);
	// The first byte comes from block 1 and the last from block 16, so the chunks were stored in
	// order.
	EXPECT_EQ(f.data[0], 1);
	EXPECT_EQ(f.data[(1 << 20) - 1], 16);
	int conditional = 0;
	// Picks the commands that announce a block read; 0x20 in them is the ATA read command.
	for (auto &c : card.cmds)
		if (c[1] == 0x44) {
			EXPECT_EQ(c[5], 0x20);
			EXPECT_EQ(c[6] | c[7] << 8, 0);	/* 65536 wraps to 0 in 16 bits */
			conditional++;
		}
	EXPECT_EQ(conditional, 16);
}

// READ(12) far into a card: each register set carries all 28 address
// bits; a start beyond them is refused before any register is written.
TEST_F(usbat_fixture, FlashAddressesUseTwentyEightBits)
{
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	card.log.clear();
	// 256 sectors from 0x0abcdef0, just enough for two register sets. The second has to start at
	// 0x0abcdf70, which also carries into the second address byte.
	f.command({0xA8, 0, 0x0a, 0xbc, 0xde, 0xf0, 0, 0, 0x01, 0x00, 0, 0}, 256 * 512, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	std::vector<bytes> sets;
	// A register set is one 14-byte bulk write of seven register and value pairs, so the values
	// stand at the odd offsets.
	for (const xfer &x : card.log)
		if (x.kind == xfer::BULK_OUT && x.length == 14)
			sets.push_back(x.data);
	ASSERT_EQ(sets.size(), 2u);
	for (unsigned int k = 0; k < 2; k++) {
		u32 lba = 0x0abcdef0 + 128 * k;
		const bytes &v = sets[k];
		EXPECT_EQ(v[3], 128) << k;
		EXPECT_EQ(v[5], (u8)lba) << k;
		EXPECT_EQ(v[7], (u8)(lba >> 8)) << k;
		EXPECT_EQ(v[9], (u8)(lba >> 16)) << k;
		// The top four address bits share a register with the fixed 0xE0 bits: 0x0a gives 0xEA.
		EXPECT_EQ(v[11], 0xE0 | (lba >> 24)) << k;
		EXPECT_EQ(v[13], 0x20) << k;
	}
	card.log.clear();
	// Sector 0x10000000 needs bit 28, one more than the registers can carry.
	f.command({READ_10, 0, 0x10, 0, 0, 0, 0, 0, 1, 0}, 512, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_ERROR);
	for (const xfer &x : card.log)
		EXPECT_NE(x.kind, xfer::BULK_OUT);
}

// A READ(12) of 2^23 + 1 sectors is 2^32 + 512 bytes: the transfer goes
// in whole chunks until the card stops it, and is no 512-byte read.
TEST_F(usbat_fixture, HugeFlashReadDoesNotWrapItsByteCount)
{
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	card.chunks.clear();
	card.fail_chunk = 2;
	// The count is 0x00800001. Multiplied by 512 in 32 bits it would wrap to 512 and look like a
	// single sector. The third block is made to stall, so the two that arrive, 128 KB, stay well
	// inside the 1 MB buffer.
	f.command({0xA8, 0, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x01, 0, 0}, 1 << 20, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_ERROR);
	ASSERT_EQ(card.chunks.size(), 2u);
	for (unsigned int c : card.chunks)
		EXPECT_EQ(c, 65536u);
}

TEST_F(usbat_fixture, TestUnitReadyAndMedia)
{
	// The first three rows vary the status register and the last two the user-io byte. Status 0x51
	// still counts as ready although its error bit is set; 0x41 and 0x70 do not.
	struct {
		unsigned char uio, status;
		int result;
	} cases[] = {{0x00, 0x51, USB_STOR_TRANSPORT_GOOD}, {0x00, 0x41, USB_STOR_TRANSPORT_FAILED},
		     {0x00, 0x70, USB_STOR_TRANSPORT_FAILED}, {0x02, 0x50, USB_STOR_TRANSPORT_FAILED},
		     {0x10, 0x50, USB_STOR_TRANSPORT_FAILED}};
	for (auto &c : cases) {
		card.uio = c.uio;
		card.status = c.status;
		f.command({TEST_UNIT_READY}, 0, DMA_NONE);
		EXPECT_EQ(f.run(), c.result) << (int)c.uio << " " << (int)c.status;
	}
	card.uio = 0x02;
	f.command({TEST_UNIT_READY}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
	// Asked twice, because the remembered sense must still be there after it has been read once.
	for (int twice = 0; twice < 2; twice++) {
		f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
		EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
		EXPECT_EQ(f.data[0], 0xf0);
		EXPECT_EQ(f.data[2], 0x02);
		EXPECT_EQ(f.data[12], 0x3a);
	}
	f.command({READ_10, 0, 0x10, 0, 0, 0, 0, 0, 1}, 512, DMA_FROM_DEVICE);
	// The card is put back before the command runs, so the refusal comes from the address and not
	// from a missing card.
	card.uio = 0;
	f.srb.cmnd[2] = 0x10;	/* sector 0x10000000: beyond 28 bits */
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_ERROR);
}

TEST_F(usbat_fixture, CdWriterLongReadGoesInWholeSectorChunks)
{
	info->devicetype = USBAT_DEV_HP8200;
	f.us.transport = usbat_hp8200e_transport;
	f.sdev.logical_block_size = 2048;
	f.command({READ_10, 0, 0, 0, 0, 100, 0, 0, 64, 0}, 131072, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// 32 sectors of 2048 bytes would be 65536, one more than a 16-bit byte count can hold. The
	// chunks are therefore 31 sectors (63488 bytes), 31 and the remaining 2.
	EXPECT_EQ(card.chunks, (std::vector<unsigned int>{63488, 63488, 4096}));
	// Each first try carries the packet: sector and count of its chunk.
	std::vector<std::pair<u32, unsigned int>> packets;
	// The packet travels in a 38-byte bulk write: 14 bytes of register pairs, then 12 pairs whose
	// second bytes are the packet. Rebuilding it shows that each chunk asks for its own part,
	// starting at 100, 131 and 162.
	for (size_t i = 0; i < g_fake->log.size(); i++) {
		const xfer &x = g_fake->log[i];
		if (x.kind == xfer::BULK_OUT && x.length == 38) {
			unsigned char pkt[12];
			for (int j = 0; j < 12; j++)
				pkt[j] = x.data[14 + 2 * j + 1];
			packets.push_back({be32(pkt + 2), (unsigned int)(pkt[7] << 8 | pkt[8])});
		}
	}
	EXPECT_EQ(packets, (std::vector<std::pair<u32, unsigned int>>{{100, 31}, {131, 31}, {162, 2}}));
}

// ---- Datafab ----

TEST(Datafab, SecondSlotIsFoundAndUsed)
{
	fake_us f;
	scripted_device s;
	bytes id(512, 0);
	// The ATA sector count again, low byte first: 40 42 0F is 0x0F4240.
	id[114] = 0x40;
	id[115] = 0x42;
	id[116] = 0x0f;	/* 1,000,000 sectors */
	// Byte 5 selects the slot. 0xA0 stalls, so the driver tries 0xB0, gets an answer, and
	// identifies again for the capacity. The later read goes out with 0xF0, which is 0xE0 plus the
	// second slot's bit 0x10.
	s.steps = {{xfer::BULK_OUT, {0, 1, 0, 0, 0, 0xA0, 0xEC, 1}}, {xfer::BULK_IN, {}, USB_STOR_XFER_STALLED},
		   {xfer::BULK_OUT, {0, 1, 0, 0, 0, 0xB0, 0xEC, 1}}, {xfer::BULK_IN, bytes(512, 0)},
		   {xfer::BULK_OUT, {0, 1, 0, 0, 0, 0xB0, 0xEC, 1}}, {xfer::BULK_IN, id},
		   {xfer::BULK_OUT, {0, 8, 0x34, 0x12, 0, 0xF0, 0x20, 1}}, {xfer::BULK_IN, bytes(4096, 0x99)}};
	g_fake = &s;
	f.us.transport = datafab_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(be32(f.data.data()), 999999u);
	EXPECT_EQ(be32(f.data.data() + 4), 512u);
	// The script has just the read itself here, so the slot found earlier must have been
	// remembered and not probed again.
	f.command({READ_10, 0, 0, 0, 0x12, 0x34, 0, 0, 8, 0}, 4096, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[4095], 0x99);
	EXPECT_TRUE(s.done());
}

TEST(Datafab, ModeSensePagesAndWriteStatus)
{
	fake_us f;
	scripted_device s;
	g_fake = &s;
	f.us.transport = datafab_transport;
	// The script is empty, so the driver has to build this reply itself: a transfer would fail the
	// test.
	f.command({MODE_SENSE, 0, 0x3f, 0, 0xff, 0}, 255, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// 48 bytes are sent: a 4-byte header and pages starting at 4, 12, 24 and 36. The first byte
	// says 47 because it does not count itself.
	EXPECT_EQ(scsi_get_resid(&f.srb), 255 - 48);
	EXPECT_EQ(f.data[0], 47);
	EXPECT_EQ(f.data[4], 0x1c);
	EXPECT_EQ(f.data[12], 0x1b);
	EXPECT_EQ(f.data[24], 0x08);
	EXPECT_EQ(f.data[36], 0x01);
	f.command({MODE_SENSE, 0, 0x05, 0, 0xff, 0}, 255, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
	f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[2], 0x05);
	EXPECT_EQ(f.data[12], 0x24);
	// A write: status 0x50 0x00 is good, anything else an error.
	auto *info = (datafab_info *)f.us.subdriver_data;
	// Naming the slot skips the probe, so the script can begin with the write.
	info->slot = 0;
	for (auto st : {bytes{0x50, 0x00}, bytes{0x51, 0x00}, bytes{0x51, 0x01}}) {
		// The write command ends in 2 where the reads end in 1. It is followed by the sector,
		// whose bytes the empty list leaves unchecked, and by a two-byte status.
		s.steps = {{xfer::BULK_OUT, {0, 1, 5, 0, 0, 0xE0, 0x30, 2}}, {xfer::BULK_OUT, {}}, {xfer::BULK_IN, st}};
		s.next = 0;
		f.command({WRITE_10, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 512, DMA_TO_DEVICE);
		// An error needs both bytes to be off: {0x51, 0x00} still counts as good and {0x51, 0x01}
		// does not.
		int expect = (st[0] != 0x50 && st[1] != 0) ? USB_STOR_TRANSPORT_ERROR : USB_STOR_TRANSPORT_GOOD;
		EXPECT_EQ(f.run(), expect) << (int)st[0] << " " << (int)st[1];
	}
}

// ---- Freecom ----

extern "C" int usb_stor_freecom_reset(us_data *us);

TEST(Freecom, InquiryMovesTheAnnouncedLength)
{
	fake_us f;
	scripted_device s;
	// The order the bridge expects: command packet, status, data packet, data, final status. Bytes
	// 2 and 3 of the first status announce 36 bytes, low byte first, and the data packet has to
	// repeat that number and not the 96 of the buffer.
	s.steps = {{xfer::BULK_OUT, {0x21, 0x00, INQUIRY}},
		   {xfer::BULK_IN, {0x08, 0x02, 36, 0}},
		   {xfer::BULK_OUT, {0x81, 0x00, 36, 0, 0, 0}},
		   {xfer::BULK_IN, bytes(36, 0x41)},
		   {xfer::BULK_IN, {0x00, 0x03, 0, 0}}};
	g_fake = &s;
	f.us.transport = freecom_transport;
	f.command({INQUIRY, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0, 0}, 96, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(scsi_get_resid(&f.srb), 96 - 36);
	EXPECT_EQ(f.data[35], 0x41);
	EXPECT_TRUE(s.done());
	// No data, not busy: one packet, one status.
	s.steps = {{xfer::BULK_OUT, {0x21}}, {xfer::BULK_IN, {0x00, 0x03, 0, 0}}};
	// A new script needs next back at 0; the log keeps growing and is not used after this.
	s.next = 0;
	f.command({TEST_UNIT_READY, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_TRUE(s.done());
	// Busy, then the error bit after a status request.
	s.steps = {{xfer::BULK_OUT, {0x21}}, {xfer::BULK_IN, {0x80, 0, 0, 0}}, {xfer::BULK_OUT, {0x20, 0, 0}},
		   {xfer::BULK_IN, {0x01, 0, 0, 0}}};
	s.next = 0;
	// Runs the TEST UNIT READY set up above once more, this time against the busy script.
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
	EXPECT_TRUE(s.done());
	// The bridge cannot be reset: the device reset must not look done.
	EXPECT_LT(usb_stor_freecom_reset(&f.us), 0);
}

// The data phase after the first status: announced, moved, then judged by
// the status that follows it.
TEST(Freecom, DataPhases)
{
	const int N = -1;	/* no such step */
	// The reads and writes carry a zero count in their first status and still announce the whole
	// buffer. The INQUIRY row carries 200 and must be held to the 96 bytes of the buffer.
	struct {
		const char *name;
		u8 op;
		dma_data_direction dir;
		unsigned int buflen;
		bytes status;		/* after the command packet */
		int announced;		/* byte count of the data packet, N: none sent */
		int data_result;
		bytes final_status;	/* empty: not read */
		int want;
	} cases[] = {
		{"read", READ_10, DMA_FROM_DEVICE, 1024, {0x08, 0x02, 0, 0}, 1024, USB_STOR_XFER_GOOD, {0x00, 0x03, 0, 0},
		 USB_STOR_TRANSPORT_GOOD},
		{"drive still wants data", READ_10, DMA_FROM_DEVICE, 1024, {0x08, 0x02, 0, 0}, 1024, USB_STOR_XFER_GOOD,
		 {0x00, 0x02, 0, 0}, USB_STOR_TRANSPORT_FAILED},
		{"error after the data", READ_10, DMA_FROM_DEVICE, 1024, {0x08, 0x02, 0, 0}, 1024, USB_STOR_XFER_GOOD,
		 {0x01, 0x03, 0, 0}, USB_STOR_TRANSPORT_FAILED},
		{"short final status", READ_10, DMA_FROM_DEVICE, 1024, {0x08, 0x02, 0, 0}, 1024, USB_STOR_XFER_GOOD,
		 {0x00, 0x03}, USB_STOR_TRANSPORT_ERROR},
		{"no data request", READ_10, DMA_FROM_DEVICE, 1024, {0x00, 0x02, 0, 0}, N, 0, {},
		 USB_STOR_TRANSPORT_FAILED},
		{"data not towards the host", READ_10, DMA_FROM_DEVICE, 1024, {0x08, 0x00, 0, 0}, N, 0, {},
		 USB_STOR_TRANSPORT_FAILED},
		{"announced beyond the buffer", INQUIRY, DMA_FROM_DEVICE, 96, {0x08, 0x02, 200, 0}, 96, USB_STOR_XFER_GOOD,
		 {0x00, 0x03, 0, 0}, USB_STOR_TRANSPORT_GOOD},
		{"data stalled", READ_10, DMA_FROM_DEVICE, 1024, {0x08, 0x02, 0, 0}, 1024, USB_STOR_XFER_STALLED, {},
		 USB_STOR_TRANSPORT_ERROR},
		{"write", WRITE_10, DMA_TO_DEVICE, 512, {0x08, 0x00, 0, 0}, 512, USB_STOR_XFER_GOOD, {0x00, 0x03, 0, 0},
		 USB_STOR_TRANSPORT_GOOD},
		{"bidirectional", WRITE_10, DMA_BIDIRECTIONAL, 512, {0x08, 0x00, 0, 0}, N, 0, {},
		 USB_STOR_TRANSPORT_FAILED},
	};
	for (auto &c : cases) {
		fake_us f;
		scripted_device s;
		s.steps = {{xfer::BULK_OUT, {0x21, 0x00, c.op}}, {xfer::BULK_IN, c.status}};
		// N marks the rows where the driver must give up after the first status. Their script ends
		// there, so a data packet would run past it and fail the test.
		if (c.announced != N) {
			bool in = c.dir == DMA_FROM_DEVICE;
			u32 n = (u32)c.announced;
			// 0x81 announces data to the host and 0x01 data from it, with the count low byte
			// first: 1024 is sent as 00 04.
			s.steps.push_back({xfer::BULK_OUT, {(u8)(in ? 0x81 : 0x01), 0x00, (u8)n, (u8)(n >> 8), 0, 0}});
			s.steps.push_back({in ? xfer::BULK_IN : xfer::BULK_OUT, in ? bytes(n, 0x41) : bytes{}, c.data_result});
			if (!c.final_status.empty())
				s.steps.push_back({xfer::BULK_IN, c.final_status});
		}
		g_fake = &s;
		f.us.transport = freecom_transport;
		f.command({c.op, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, c.buflen, c.dir);
		EXPECT_EQ(f.run(), c.want) << c.name;
		EXPECT_TRUE(s.done()) << c.name;
		// The log index is fixed by the sequence: 0 is the command, 1 the status, 2 the data
		// packet, and 3 the data whose length is compared. The scripted_device does not check
		// lengths of its own accord.
		if (c.announced != N) {
			ASSERT_GE(s.log.size(), 4u) << c.name;
			EXPECT_EQ(s.log[3].length, (unsigned int)c.announced) << c.name;
		}
	}
	g_fake = nullptr;
}

// ---- SDDR-55 ----

TEST(Sddr55, CapacityOfA32MiBCardAndItsMap)
{
	fake_us f;
	scripted_device s;
	bytes map(2 * 2048);
	// The map has two bytes for each physical block, low byte first. The first 1000 blocks hold
	// the logical block of the same number and the others 0x3ff, which means free.
	for (int i = 0; i < 2048; i++) {
		unsigned int v = i < 1000 ? (unsigned int)i : 0x3ff;
		map[2 * i] = (u8)v;
		map[2 * i + 1] = (u8)(v >> 8);
	}
	// Three exchanges, for status, id and map, each a command, a reply and two closing status
	// bytes. The 16 in the map command is its length in units of 256 bytes, 4096 / 256.
	s.steps = {{xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 0, 0x80}}, {xfer::BULK_IN, {0, 0, 0, 0}},
		   {xfer::BULK_IN, {0, 0}},
		   {xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 0, 0x84}}, {xfer::BULK_IN, {0xec, 0x75, 0, 0}},
		   {xfer::BULK_IN, {0, 0}},
		   {xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 16, 0x8a}}, {xfer::BULK_IN, map}, {xfer::BULK_IN, {0, 0}}};
	g_fake = &s;
	f.us.transport = sddr55_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(be32(f.data.data()), 63999u);
	auto *info = (sddr55_card_info *)f.us.subdriver_data;
	// 2048 physical blocks offer 2000 logical ones of 32 sectors, which gives the last sector
	// 63999 above. Logical block 1000 was not in the map and stays at -1.
	EXPECT_EQ(info->max_log_blocks, 2000);
	EXPECT_EQ(info->blocksize, 32);
	EXPECT_EQ(info->lba_to_pba[999], 999);
	EXPECT_EQ(info->lba_to_pba[1000], -1);
	EXPECT_TRUE(s.done());
	// Within 500 ms the card is not checked again.
	s.steps = {};
	s.next = 0;
	f.command({TEST_UNIT_READY}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// The same nine transfers as before, so the TEST UNIT READY was answered without asking the
	// reader.
	EXPECT_TRUE(s.log.size() == 9u);
}

// 256-byte pages: a 512-byte sector is two pages, and sector numbers
// double into page numbers.
TEST(Sddr55, SmallPageCardReadsTwoPagesASector)
{
	fake_us f;
	scripted_device s;
	bytes map(2 * 256);
	// One zone of 256 blocks, 250 of them mapped to themselves. Logical and physical numbers are
	// equal, so the page addresses in the script can be read off directly.
	for (int i = 0; i < 256; i++) {
		unsigned int v = i < 250 ? (unsigned int)i : 0x3ff;
		map[2 * i] = (u8)v;
		map[2 * i + 1] = (u8)(v >> 8);
	}
	// The id decides the page size. With 250 blocks of 8 sectors the last sector is 1999. Each
	// sector read asks for 2 units of 256 bytes, at the sector number doubled: sector 8 becomes
	// page 16.
	s.steps = {{xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 0, 0x80}}, {xfer::BULK_IN, {0, 0, 0, 0}},
		   {xfer::BULK_IN, {0, 0}},
		   {xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 0, 0x84}}, {xfer::BULK_IN, {0xec, 0xe8, 0, 0}},
		   {xfer::BULK_IN, {0, 0}},
		   {xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 2, 0x8a}}, {xfer::BULK_IN, map}, {xfer::BULK_IN, {0, 0}},
		   // sector 1: block 0, pages 2 and 3
		   {xfer::BULK_OUT, {0, 0, 0, 2, 0, 0xb0, 2, 0x85}}, {xfer::BULK_IN, bytes(512, 0x61)},
		   {xfer::BULK_IN, {0, 0}},
		   // sector 8: block 1, pages 0 and 1
		   {xfer::BULK_OUT, {0, 0, 0, 16, 0, 0xb0, 2, 0x85}}, {xfer::BULK_IN, bytes(512, 0x62)},
		   {xfer::BULK_IN, {0, 0}}};
	g_fake = &s;
	f.us.transport = sddr55_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(be32(f.data.data()), 1999u);
	auto *info = (sddr55_card_info *)f.us.subdriver_data;
	EXPECT_EQ(info->max_log_blocks, 250);
	// The shift for 256-byte pages, 2 to the power of 8.
	EXPECT_EQ(info->pageshift, 8);
	f.command({READ_10, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[511], 0x61);
	f.command({READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[0], 0x62);
	EXPECT_TRUE(s.done());
	g_fake = nullptr;
}

// A 32 MiB card behind an SDDR-55 reader: the reader keeps the map, puts a
// written block where it likes and reports where.
struct sm55_card : fake_device {
	static constexpr unsigned int blocks = 2048;
	std::vector<unsigned int> lba;	/* per physical block, as the map answers it */
	unsigned char cmd[8] = {};
	// 0 waits for a command, 1 owes the reply proper and 2 owes the closing status bytes. The
	// count tells the model which of the two bulk reads it is answering.
	int phase = 0;			/* bulk-in replies still due for cmd */
	bool present = true, read_error = false, write_error = false;
	bool blip = false;		/* the next status finds no card, once */
	int write_to = -1;		/* where the reader puts the next write, -1: where asked */
	sm55_card() : lba(blocks, 0x3ff)
	{
		handler = [this](const xfer &x, unsigned char *in, unsigned int *actual) { return on(x, in, actual); };
	}
	int on(const xfer &x, unsigned char *in, unsigned int *actual)
	{
		*actual = x.length;
		// Eight bytes are taken as a command only while nothing is pending, which keeps the data
		// of a write from being read as one.
		if (x.kind == xfer::BULK_OUT && x.length == 8 && phase == 0) {
			memcpy(cmd, x.data.data(), 8);
			phase = 1;
			return USB_STOR_XFER_GOOD;
		}
		memset(in, 0, x.length);
		unsigned int addr = (unsigned int)(cmd[1] << 16 | cmd[2] << 8 | cmd[3]);
		switch (cmd[7]) {
		case 0x80:
			// A missing card ends the exchange at once, without closing status, so the phase has
			// to go back to 0 or the next command would be taken for data. blip clears itself and
			// thus hides the card from a single status request.
			if (!present || blip) {
				blip = false;
				*actual = 0;
				phase = 0;
				return USB_STOR_XFER_SHORT;
			}
			break;
		case 0x84:
			in[0] = 0xec;
			in[1] = 0x75;
			break;
		case 0x8a:
			// The map goes out in the first reply only, and no further than the length asked for.
			if (phase == 1)
				for (unsigned int i = 0; i < blocks && 2 * i + 1 < x.length; i++) {
					in[2 * i] = (u8)lba[i];
					in[2 * i + 1] = (u8)(lba[i] >> 8);
				}
			break;
		case 0x85:
			// The data comes first; a failed read shows up in the closing status as 0xff 0x04.
			if (phase == 1) {
				EXPECT_EQ(cmd[6], x.length / 256) << "count in 256-byte units";
				memset(in, 0xa5, x.length);
			}
			else if (read_error)
				in[0] = 0xff, in[1] = 0x04;
			break;
		case 0x86: {
			// The written data leaves the phase unchanged, so the one reply of a write still
			// follows.
			if (x.kind == xfer::BULK_OUT)
				return USB_STOR_XFER_GOOD;
			// The reply names the place by page address, so a block number is shifted by 5: 1500
			// becomes 48000, or 0x00bb80, and is sent as 80 bb 00.
			unsigned int where = write_to >= 0 ? (unsigned int)write_to << 5 : addr;
			if (write_error)
				in[0] = 0xff, in[1] = 0x04;
			in[3] = (u8)where;
			in[4] = (u8)(where >> 8);
			in[5] = (u8)(where >> 16);
			break;
		}
		}
		// A write has a single reply, the other commands two. The model then waits for a new
		// command.
		bool last = cmd[7] == 0x86 || phase == 2 || (cmd[7] == 0x84 && in[0] == 0xff);
		phase = last ? 0 : phase + 1;
		return USB_STOR_XFER_GOOD;
	}
};

// 2000 logical blocks of 32 sectors: the first past them is refused.
TEST(Sddr55, TransfersBeyondTheLogicalBlocksAreRefused)
{
	sm55_card card;
	g_fake = &card;
	fake_us f;
	f.us.transport = sddr55_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	for (u8 op : {READ_10, WRITE_10}) {
		// The last valid sector, the first invalid one, and an address with only its top byte set.
		// If that byte were dropped, the third would pass as sector 0.
		for (u32 sector : {2000u * 32 - 1, 2000u * 32, 0x01000000u}) {
			f.command({op, 0, (u8)(sector >> 24), (u8)(sector >> 16), (u8)(sector >> 8), (u8)sector, 0, 0, 1, 0},
				  512, op == READ_10 ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
			bool inside = sector < 2000u * 32;
			EXPECT_EQ(f.run(), inside ? USB_STOR_TRANSPORT_GOOD : USB_STOR_TRANSPORT_FAILED) << op << " " << sector;
			// Collected after good commands as well, to show that they leave no sense and that an
			// earlier failure does not linger.
			f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
			ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
			EXPECT_EQ(f.data[2], inside ? 0 : 5) << op << " " << sector;
			EXPECT_EQ(f.data[12], inside ? 0 : 0x24) << op << " " << sector;
		}
	}
	g_fake = nullptr;
}

// Card changes, write protection from an inconsistent map, and the
// failures a read or write reports, each with the sense that follows.
TEST(Sddr55, CardChangesMapFaultsAndWriteResults)
{
	sm55_card card;
	// Logical block i lives in physical block i + 24, so physical block 30 holds logical block 6.
	// The write conflict below depends on that.
	for (unsigned int i = 0; i < 1000; i++)
		card.lba[i + 24] = i;
	g_fake = &card;
	fake_us f;
	f.us.transport = sddr55_transport;
	// Collects the sense and compares key and code. Each failure below is followed by it, so one
	// step's sense is not taken for the next one's.
	auto sense = [&](u8 key, u8 asc, const char *what) {
		f.command({REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, DMA_FROM_DEVICE);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
		EXPECT_EQ(f.data[2], key) << what;
		EXPECT_EQ(f.data[12], asc) << what;
	};
	auto rw = [&](u8 op, u32 sector) {
		f.command({op, 0, (u8)(sector >> 24), (u8)(sector >> 16), (u8)(sector >> 8), (u8)sector, 0, 0, 1, 0}, 512,
			  op == READ_10 ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
		return f.run();
	};
	auto capacity = [&]() {
		f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
		return f.run();
	};
	ASSERT_EQ(capacity(), USB_STOR_TRANSPORT_GOOD);
	auto *info = (sddr55_card_info *)f.us.subdriver_data;
	EXPECT_EQ(rw(READ_10, 0), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[0], 0xa5);
	// Set in the closing status only, so the data itself arrives before the read is reported as
	// failed.
	card.read_error = true;
	EXPECT_EQ(rw(READ_10, 0), USB_STOR_TRANSPORT_FAILED);
	sense(3, 0x11, "unrecoverable read");
	card.read_error = false;

	// The reader reports a failed write: the block it used is bad.
	card.write_to = 1500;
	// Logical block 1000 has no physical block yet. The reader reports 1500 as the block it used,
	// so 1500 is the one marked bad, whichever block the driver asked for.
	card.write_error = true;
	EXPECT_EQ(rw(WRITE_10, 1000 * 32), USB_STOR_TRANSPORT_FAILED);
	sense(3, 0x0c, "write error");
	EXPECT_EQ(info->pba_to_lba[1500], 0xffff);
	// A write that lands on a block in use stops all access.
	card.write_error = false;
	card.write_to = 30;
	// The reader claims to have put logical block 0 where logical block 6 is stored. The driver
	// can no longer trust its map, so even the read after it fails until the card goes away.
	EXPECT_EQ(rw(WRITE_10, 0), USB_STOR_TRANSPORT_FAILED);
	sense(3, 0x31, "block in use");
	EXPECT_EQ(rw(READ_10, 0), USB_STOR_TRANSPORT_FAILED);
	sense(3, 0x31, "after the fatal write");

	// The card goes away after a while: NOT READY and the fatal state is
	// gone; one found missing and then present is a new card.
	card.present = false;
	// Moves the clock past the interval in which the card is taken to be still there; without this
	// the driver would not look.
	jiffies = jiffies + 1000;
	f.command({TEST_UNIT_READY}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
	sense(2, 0x3a, "no card");
	card.present = true;
	// The first status finds no card and the next one does. The driver reports UNIT ATTENTION (6,
	// 0x28) once, and the following TEST UNIT READY succeeds.
	card.blip = true;
	card.write_to = -1;
	f.command({TEST_UNIT_READY}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
	sense(6, 0x28, "new card");
	f.command({TEST_UNIT_READY}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// Two physical blocks claim one logical block: the card is read-only.
	card.lba[40] = 5;
	// Physical block 29 already holds logical block 5, so block 40 is a second claim. READ
	// CAPACITY reads the map again and finds it.
	ASSERT_EQ(capacity(), USB_STOR_TRANSPORT_GOOD);
	// Reading goes on working; writes are refused as write-protected, and MODE SENSE shows the
	// same through bit 7 of byte 3.
	EXPECT_EQ(rw(READ_10, 0), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(rw(WRITE_10, 0), USB_STOR_TRANSPORT_FAILED);
	sense(7, 0x27, "forced read-only");
	f.command({MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0, 20, 0}, 20, DMA_FROM_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(f.data[3], 0x80);
	g_fake = nullptr;
}

// ---- The device table and the quirks text ----

TEST(StorageTable, RowsDoNotOverlapAndClassRowsComeLast)
{
	// A row with no match flags ends the table. The first 269 rows match single devices and the 18
	// after them match interface classes. A row added to the table changes these numbers here and
	// in the tests below.
	int n = 0;
	while (usb_storage_usb_ids[n].match_flags)
		n++;
	ASSERT_EQ(n, 287);
	for (int i = 0; i < 269; i++) {
		const usb_device_id &a = usb_storage_usb_ids[i];
		// 0x000f matches on vendor, product and both ends of the version range.
		ASSERT_EQ(a.match_flags, 0x000f) << i;
		EXPECT_LE(a.bcdDevice_lo, a.bcdDevice_hi) << i;
		EXPECT_EQ(a.driver_info >> 24, 1u) << i;
		for (int j = i + 1; j < 269; j++) {
			const usb_device_id &b = usb_storage_usb_ids[j];
			// The ranges include both ends, so two of them overlap when each starts no later than
			// the other ends. An overlap would make the result depend on the order of the rows.
			bool overlap = a.idVendor == b.idVendor && a.idProduct == b.idProduct &&
				       a.bcdDevice_lo <= b.bcdDevice_hi && b.bcdDevice_lo <= a.bcdDevice_hi;
			EXPECT_FALSE(overlap) << std::hex << a.idVendor << ":" << a.idProduct;
		}
	}
	for (int i = 269; i < 287; i++) {
		// 0x0380 matches on interface class, subclass and protocol. The id table and
		// us_unusual_dev_list run in parallel: entry i of one describes row i of the other.
		EXPECT_EQ(usb_storage_usb_ids[i].match_flags, 0x0380);
		EXPECT_EQ(us_unusual_dev_list[i].useProtocol, usb_storage_usb_ids[i].bInterfaceSubClass);
		EXPECT_EQ(us_unusual_dev_list[i].useTransport, usb_storage_usb_ids[i].bInterfaceProtocol);
	}
	EXPECT_EQ(usb_storage_usb_ids[287].driver_info, 0u);
}

// Looks through the device rows only. They do not overlap, so at most one can match. The result
// points into the table itself, so that the caller can work out the row's index from it.
const usb_device_id *find_row(u16 vid, u16 pid, u16 bcd)
{
	for (int i = 0; i < 269; i++) {
		const usb_device_id &a = usb_storage_usb_ids[i];
		if (a.idVendor == vid && a.idProduct == pid && a.bcdDevice_lo <= bcd && bcd <= a.bcdDevice_hi)
			return &a;
	}
	return nullptr;
}

TEST(StorageTable, RowsCarryTheirFlagsNamesAndRoutines)
{
	struct {
		u16 vid, pid, bcd;
		unsigned long flags;
		u8 sc, pr;
		const char *vendor;
		int (*init)(us_data *);
	} cases[] = {
		{0x12d1, 0x1420, 0, 0, USB_SC_DEVICE, USB_PR_DEVICE, "HUAWEI MOBILE", usb_stor_huawei_e220_init},
		{0x0411, 0x001c, 0x0113, FIX_INQUIRY, USB_SC_DEVICE, USB_PR_DEVICE, "Buffalo", nullptr},
		{0x04e6, 0x000b, 0x0100, SCM_MULT_TARG, USB_SC_SCSI, USB_PR_BULK, "Shuttle", usb_stor_euscsi_init},
		{0x1186, 0x3e04, 0, IGNORE_DEVICE, USB_SC_DEVICE, USB_PR_DEVICE, "D-Link", option_ms_init},
		{0x05e3, 0x0702, 0x1234, IGNORE_RESIDUE | GO_SLOW | MAX_SECTORS_64, USB_SC_DEVICE, USB_PR_DEVICE,
		 nullptr, nullptr},
		{0x054c, 0x0010, 0x0200, SINGLE_LUN | NOT_LOCKABLE | NO_WP_DETECT, USB_SC_SCSI, USB_PR_DEVICE, nullptr,
		 nullptr},
		{0x054c, 0x0010, 0x0600, SINGLE_LUN, USB_SC_8070, USB_PR_DEVICE, nullptr, nullptr},
	};
	for (auto &c : cases) {
		const usb_device_id *row = find_row(c.vid, c.pid, c.bcd);
		ASSERT_TRUE(row) << std::hex << c.vid << ":" << c.pid;
		// The distance from the start of the id table is the index into the parallel list.
		const us_unusual_dev &e = us_unusual_dev_list[row - usb_storage_usb_ids];
		// The flags are in the low 24 bits; the top byte, which is 1 in the device rows, is masked
		// off.
		EXPECT_EQ(row->driver_info & 0xffffff, c.flags) << std::hex << c.vid << ":" << c.pid;
		EXPECT_EQ(e.useProtocol, c.sc);
		EXPECT_EQ(e.useTransport, c.pr);
		EXPECT_EQ(e.initFunction, c.init);
		// A null vendor in the test row means that the name is not checked.
		if (c.vendor) {
			EXPECT_STREQ(e.vendorName, c.vendor);
		}
	}
	// Between the two Sony ranges: no device row, the class rows decide.
	EXPECT_EQ(find_row(0x054c, 0x0010, 0x0480), nullptr);
	int huawei = 0;
	for (int i = 0; i < 269; i++)
		huawei += usb_storage_usb_ids[i].idVendor == 0x12d1;
	EXPECT_EQ(huawei, 66);
}

TEST(StorageTable, IgnoreListBounds)
{
	// The rows come close to the limits of the version ranges: 0x0015 is ignored and 0x0016 is
	// not, while for product 0x0005 of vendor 0x04e6 the lower end counts, with 0x00ff outside it.
	// The last row is a device that is not on the list.
	struct {
		u16 vid, pid, bcd;
		int result;
	} cases[] = {{0x07c4, 0xa000, 0x0015, -ENXIO}, {0x07c4, 0xa000, 0x0016, 0}, {0x0781, 0x0005, 0x0005, -ENXIO},
		     {0x0781, 0x0005, 0x0006, 0}, {0x04e6, 0x0005, 0x0208, -ENXIO}, {0x04e6, 0x0005, 0x00ff, 0},
		     {0x0c0b, 0xa109, 0xffff, -ENXIO}, {0x1234, 0x5678, 0x0100, 0}};
	for (auto &c : cases) {
		usb_device udev = {};
		usb_interface intf = {};
		udev.descriptor.idVendor = c.vid;
		udev.descriptor.idProduct = c.pid;
		udev.descriptor.bcdDevice = c.bcd;
		// The routine is given just the interface and reaches the device descriptor through its
		// parent.
		intf.dev.parent = &udev.dev;
		EXPECT_EQ(usb_usual_ignore_device(&intf), c.result) << std::hex << c.vid << ":" << c.pid << "/" << c.bcd;
	}
}

TEST(StorageQuirks, ParameterItems)
{
	// Items are vendor:product:letters in hex, separated by commas. The results keep two cases
	// apart: 0 is a device that is listed without known flags, -1 one that is not listed or an
	// empty text. R and r both give IGNORE_RESIDUE.
	const char *q = "0781:5406:sR,0781:5407:i,abcd:0001:zq";
	EXPECT_EQ(usb_stor_parse_quirks(q, 0x0781, 0x5406), (long)(SINGLE_LUN | IGNORE_RESIDUE));
	EXPECT_EQ(usb_stor_parse_quirks(q, 0x0781, 0x5407), (long)IGNORE_DEVICE);
	EXPECT_EQ(usb_stor_parse_quirks(q, 0xabcd, 0x0001), 0);	/* unknown letters: no flags */
	EXPECT_EQ(usb_stor_parse_quirks(q, 0x0781, 0x5408), -1);
	EXPECT_EQ(usb_stor_parse_quirks("", 0x0781, 0x5406), -1);
	EXPECT_EQ(usb_stor_parse_quirks("0781:5406:abchilmorsw", 0x0781, 0x5406),
		  (long)(SANE_SENSE | BAD_SENSE | FIX_CAPACITY | CAPACITY_HEURISTICS | IGNORE_DEVICE | NOT_LOCKABLE |
			 MAX_SECTORS_64 | CAPACITY_OK | IGNORE_RESIDUE | SINGLE_LUN | NO_WP_DETECT));
	// The port is the number before the first dot, with all its digits: "2.3" gives 2 and "11"
	// gives 11.
	EXPECT_EQ(usb_stor_path_port("2.3"), 2);
	EXPECT_EQ(usb_stor_path_port("11"), 11);
}

// ---- Command sets and the copy helpers ----

TEST(StorageProtocol, UfiPaddingAndInquiryFill)
{
	fake_us f;
	// The command asks for 96 bytes and the buffer has 18. The length sent to the drive must be
	// cut to 18, and the 6-byte command padded to 12.
	f.command({REQUEST_SENSE, 0, 0, 0, 96, 0}, 18, DMA_FROM_DEVICE);
	usb_stor_ufi_command(&f.srb, &f.us);
	EXPECT_EQ(g_invoked.cmd_len, 12);
	EXPECT_EQ(g_invoked.cmnd[4], 18);
	// The length here is two bytes, 0x1000, and has to become 0x0008, so the high byte must be
	// cleared as well.
	f.command({0x5a, 0, 0x3f, 0, 0, 0, 0, 0x10, 0x00, 0}, 8, DMA_FROM_DEVICE);
	usb_stor_ufi_command(&f.srb, &f.us);
	EXPECT_EQ(g_invoked.cmnd[7], 0);
	EXPECT_EQ(g_invoked.cmnd[8], 8);
	f.command({INQUIRY, 0, 0, 0, 36, 0}, 36, DMA_FROM_DEVICE);
	// Both names are longer than their fields: the vendor is cut to 8 characters and the product
	// to 16. The 4 characters of the revision come from bcdDevice 0x0123, which makes the 28 bytes
	// compared below.
	us_unusual_dev e = {"Vendorname-too-long", "ProductNameLonger", USB_SC_DEVICE, USB_PR_DEVICE, nullptr};
	f.us.quirk_entry = &e;
	unsigned char inq[36] = {0x00, 0x80, 0x02, 0x02, 0x1f};
	fill_inquiry_response(&f.us, inq, 36);
	EXPECT_EQ(memcmp(f.data.data() + 8, "VendornaProductNameLonge0123", 28), 0);
	EXPECT_EQ(scsi_get_resid(&f.srb), 0);
	// No device at this LUN: only spaces.
	unsigned char none[36] = {0x7f};
	// Qualifier 1 with device type 0x1f.
	none[0] = 0x20 | 0x1f;
	fill_inquiry_response(&f.us, none, 36);
	EXPECT_EQ(f.data[8], ' ');
	EXPECT_EQ(f.data[35], ' ');
}

TEST(StorageProtocol, CursorCopiesPiecewise)
{
	fake_us f;
	f.piece = 3;	/* the copies cross entries */
	f.command({READ_10}, 10, DMA_FROM_DEVICE);
	// The cursor starts at zero and carries the position from one call to the next. The 10 bytes
	// lie in entries of 3, 3, 3 and 1, so the first copy of 4 stops inside the second entry and
	// the next one has to resume there.
	us_xfer_cursor c = {};
	unsigned char a[4] = {1, 2, 3, 4}, b[8] = {5, 6, 7, 8, 9, 10, 11, 12};
	EXPECT_EQ(usb_stor_access_xfer_buf(a, 4, &f.srb, &c, TO_XFER_BUF), 4u);
	// Just 6 of the 8 bytes fit after the first 4. The call reports what it copied and does not
	// run over, and once the buffer is full it reports 0.
	EXPECT_EQ(usb_stor_access_xfer_buf(b, 8, &f.srb, &c, TO_XFER_BUF), 6u);
	EXPECT_EQ(usb_stor_access_xfer_buf(b, 8, &f.srb, &c, TO_XFER_BUF), 0u);
	EXPECT_EQ(f.data, (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
	unsigned char big[20];
	// Filling 3 of 10 bytes leaves a residual of 7.
	usb_stor_set_xfer_buf(big, 3, &f.srb);
	EXPECT_EQ(scsi_get_resid(&f.srb), 7);
}

TEST(StorageProtocol, LastSectorFailuresEndAfterThree)
{
	fake_us f;
	gendisk disk = {};
	request rq = {};
	// With 100 sectors the last one is 99, which is the sector the calls below keep hitting.
	disk.part0.nr_sects = 100;
	rq.rq_disk = &disk;
	f.sdev.logical_block_size = 512;
	f.us.last_sector_check = 1;
	// The request and the result are set after command(), since the routine finds the disk size
	// through the request and judges the result as it stands. What it makes of the result is
	// returned.
	auto access = [&](u8 op, u32 lba, int result) {
		unsigned char cdb[10] = {op, 0, 0, 0, 0, 0, 0, 0, 1};
		us_put_be32(cdb + 2, lba);
		f.command(bytes(cdb, cdb + 10), 512, DMA_FROM_DEVICE);
		f.srb.request = &rq;
		f.srb.result = result;
		last_sector_hacks(&f.us, &f.srb);
		return f.srb.result;
	};
	// The host byte of a SCSI result is in bits 16 to 23.
	const int failed = DID_ERROR << 16;
	EXPECT_EQ(access(READ_10, 99, failed), failed);
	EXPECT_EQ(access(TEST_UNIT_READY, 0, SAM_STAT_GOOD), SAM_STAT_GOOD);	/* does not reset the count */
	EXPECT_EQ(access(READ_10, 99, failed), failed);
	// The third failure on the last sector turns into a CHECK CONDITION with MEDIUM ERROR and code
	// 0x14, which tells the layers above to stop retrying.
	EXPECT_EQ(access(READ_10, 99, failed), SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(f.srb.sense_buffer[2], MEDIUM_ERROR);
	EXPECT_EQ(f.srb.sense_buffer[12], 0x14);
	// Another sector resets the count; a success ends the watch.
	EXPECT_EQ(access(READ_10, 5, SAM_STAT_GOOD), SAM_STAT_GOOD);
	// One failure after the reset passes through unchanged. The successful access to the last
	// sector then switches the check off, so the four failures at the end are not converted
	// either.
	EXPECT_EQ(access(READ_10, 99, failed), failed);
	EXPECT_EQ(access(WRITE_10, 99, SAM_STAT_GOOD), SAM_STAT_GOOD);
	EXPECT_EQ(f.us.last_sector_check, 0);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(access(READ_10, 99, failed), failed);
}

TEST_F(usbat_fixture, CdWriterReadCdSizesItsSectorsFromTheCommand)
{
	info->devicetype = USBAT_DEV_HP8200;
	f.us.transport = usbat_hp8200e_transport;
	// Deliberately not the size of the sectors transferred: the driver has to work out 2352 from
	// the command, whose buffer of 94080 bytes is for 40 sectors. 27 sectors are 63504 bytes, and
	// a 28th would go beyond 65535.
	f.sdev.logical_block_size = 2048;
	// 40 sectors of 2352 bytes: 27 and 13 to an exchange.
	f.command({0xBE, 0, 0, 0, 0, 7, 0, 0, 40, 0, 0, 0}, 40 * 2352, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(card.chunks, (std::vector<unsigned int>{27 * 2352, 13 * 2352}));
	// 20 of them fit one exchange and go out unchanged.
	card.chunks.clear();
	f.command({0xBE, 0, 0, 0, 0, 7, 0, 0, 20, 0, 0, 0}, 20 * 2352, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(card.chunks, (std::vector<unsigned int>{20 * 2352}));
}

TEST(Sddr55, FirstWriteTakesTheEighteenthFreeBlockOfItsZone)
{
	fake_us f;
	scripted_device s;
	bytes map(2 * 2048);
	// The same map as in the capacity test: zone 0 is full and physical blocks from 1000 up are
	// free, those of the second zone starting at 1024.
	for (int i = 0; i < 2048; i++) {
		unsigned int v = i < 1000 ? (unsigned int)i : 0x3ff;
		map[2 * i] = (u8)v;
		map[2 * i + 1] = (u8)(v >> 8);
	}
	// In the write command bytes 1 to 3 are the page address, 0x008220 = 33312 = 1041 * 32, and
	// 1041 is 1024 + 17, the eighteenth block. Bytes 0 and 6 hold the logical block within its
	// zone, low part first. 0x41 in byte 4 asks for a new block, 0x01 rewrites one.
	s.steps = {{xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 0, 0x80}}, {xfer::BULK_IN, {0, 0, 0, 0}},
		   {xfer::BULK_IN, {0, 0}},
		   {xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 0, 0x84}}, {xfer::BULK_IN, {0xec, 0x75, 0, 0}},
		   {xfer::BULK_IN, {0, 0}},
		   {xfer::BULK_OUT, {0, 0, 0, 0, 0, 0xb0, 16, 0x8a}}, {xfer::BULK_IN, map}, {xfer::BULK_IN, {0, 0}},
		   // Logical block 1000 (zone 1, first in it): free blocks from 1024 on.
		   {xfer::BULK_OUT, {0x00, 0x00, 0x82, 0x20, 0x41, 0xb0, 0x00, 0x86}}, {xfer::BULK_OUT, {0x5a}},
		   {xfer::BULK_IN, {0, 0, 0, 0x20, 0x82, 0x00}}};
	g_fake = &s;
	f.us.transport = sddr55_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// Sector 0x7d00 is 32000, the first of logical block 1000.
	f.command({WRITE_10, 0, 0, 0, 0x7d, 0x00, 0, 0, 1, 0}, 512, DMA_TO_DEVICE);
	memset(f.data.data(), 0x5a, 512);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_TRUE(s.done());
	auto *info = (sddr55_card_info *)f.us.subdriver_data;
	EXPECT_EQ(info->lba_to_pba[1000], 1041);
	// The reverse map keeps the number within the zone, so logical block 1000 appears as 0.
	EXPECT_EQ(info->pba_to_lba[1041], 0);

	// Rewritten: no new block asked for; the reader's choice (1500) takes
	// over and the old block is free again.
	s.steps = {{xfer::BULK_OUT, {0x00, 0x00, 0x82, 0x20, 0x01, 0xb0, 0x00, 0x86}}, {xfer::BULK_OUT, {0x5a}},
		   {xfer::BULK_IN, {0, 0, 0, 0x80, 0xbb, 0x00}},
		   // Logical block 1300: 300 in its zone, both bytes of it sent.
		   {xfer::BULK_OUT, {0x2c, 0x00, 0x82, 0x20, 0x41, 0xb0, 0x01, 0x86}}, {xfer::BULK_OUT, {0x5a}},
		   {xfer::BULK_IN, {0, 0, 0, 0x20, 0x82, 0x00}}};
	s.next = 0;
	f.command({WRITE_10, 0, 0, 0, 0x7d, 0x00, 0, 0, 1, 0}, 512, DMA_TO_DEVICE);
	memset(f.data.data(), 0x5a, 512);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	// The reply 80 bb 00 is page 0xbb80, or 48000, which lies in block 1500. Both directions of
	// the map must follow the reply and not the address that was sent.
	EXPECT_EQ(info->lba_to_pba[1000], 1500);
	EXPECT_EQ(info->pba_to_lba[1500], 0);
	EXPECT_EQ(info->pba_to_lba[1041], 0x3ff);
	// Sector 0xa280 is 41600, in logical block 1300. It gets block 1041, which the rewrite has
	// just given back. The 300 within the zone is 0x012c and goes out as 2c in byte 0 and 01 in
	// byte 6.
	f.command({WRITE_10, 0, 0, 0, 0xa2, 0x80, 0, 0, 1, 0}, 512, DMA_TO_DEVICE);
	memset(f.data.data(), 0x5a, 512);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_TRUE(s.done());
	EXPECT_EQ(info->lba_to_pba[1300], 1041);
	EXPECT_EQ(info->pba_to_lba[1041], 300);
}

// Both CompactFlash readers: a 1 MB READ(12) goes out as 16 register
// blocks of 128 sectors carrying all 28 address bits; a start beyond 28
// bits is refused before anything moves.
TEST(CompactFlash, LargeReadsInChunksAndTheAddressLimit)
{
	struct reader {
		const char *name;
		int (*transport)(scsi_cmnd *, us_data *);
		bool datafab;
	} readers[] = {{"datafab", datafab_transport, true}, {"jumpshot", jumpshot_transport, false}};
	for (auto &r : readers) {
		fake_device d;
		std::vector<bytes> blocks;
		unsigned int moved = 0;
		// The lambda refers to locals of this loop round, so it must not be called after the round
		// ends.
		d.handler = [&](const xfer &x, unsigned char *in, unsigned int *actual) {
			*actual = x.length;
			// One reader sends its register block as bulk data, the other in a control transfer.
			// Everything after this line treats the two alike.
			bool block = r.datafab ? x.kind == xfer::BULK_OUT : x.kind == xfer::CTRL_OUT;
			if (block)
				blocks.push_back(x.data);
			else if (x.kind == xfer::BULK_IN) {
				memset(in, 0x3c, x.length);
				moved += x.length;
			} else if (x.kind == xfer::CTRL_IN && !r.datafab) {
				in[0] = 0x50;	/* status: ready */
			} else {
				ADD_FAILURE() << r.name << " kind " << x.kind;
			}
			return USB_STOR_XFER_GOOD;
		};
		g_fake = &d;
		fake_us f;
		f.us.transport = r.transport;
		// The state is installed by hand so that no probing mixes with the read. It comes from
		// kzalloc because ~fake_us frees it.
		if (r.datafab) {
			auto *info = (datafab_info *)kzalloc(sizeof(datafab_info), GFP_KERNEL);
			info->slot = 0;
			f.us.subdriver_data = info;
		} else {
			f.us.subdriver_data = kzalloc(sizeof(jumpshot_info), GFP_KERNEL);
		}
		const u32 start = 0x0abcdef0;
		f.command({0xA8, 0, 0x0a, 0xbc, 0xde, 0xf0, 0, 0, 0x08, 0, 0, 0}, 1 << 20, DMA_FROM_DEVICE);
		ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD) << r.name;
		EXPECT_EQ(moved, 1u << 20) << r.name;
		EXPECT_EQ(f.data[(1 << 20) - 1], 0x3c) << r.name;
		ASSERT_EQ(blocks.size(), 16u) << r.name;
		for (unsigned int k = 0; k < 16; k++) {
			const bytes &b = blocks[k];
			// Each chunk starts 128 sectors after the one before: chunk 1 is at 0x0abcdf70, sent
			// as 70 DF BC and 0xEA.
			u32 lba = start + 128 * k;
			ASSERT_GE(b.size(), 7u) << r.name;
			// The first seven bytes have the same layout in both readers; the bulk form has one
			// more byte at the end.
			EXPECT_EQ(b.size(), r.datafab ? 8u : 7u) << r.name;
			EXPECT_EQ(b[1], 128) << r.name << " block " << k;
			EXPECT_EQ(b[2], (u8)lba) << r.name << " block " << k;
			EXPECT_EQ(b[3], (u8)(lba >> 8)) << r.name << " block " << k;
			EXPECT_EQ(b[4], (u8)(lba >> 16)) << r.name << " block " << k;
			EXPECT_EQ(b[5], 0xE0 | (lba >> 24)) << r.name << " block " << k;
			EXPECT_EQ(b[6], 0x20) << r.name << " block " << k;
		}
		blocks.clear();
		moved = 0;
		// Sector 0x10000000 is the first that does not fit into 28 bits.
		for (u8 op : {READ_10, WRITE_10}) {
			f.command({op, 0, 0x10, 0, 0, 0, 0, 0, 1, 0}, 512, op == READ_10 ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
			EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_ERROR) << r.name << " " << (int)op;
		}
		EXPECT_TRUE(blocks.empty()) << r.name;
		// The 16 chunks took two transfers each, the register block and the data. The log was not
		// cleared, so this also shows that the refused commands sent nothing.
		EXPECT_EQ(d.log.size(), 16u * 2) << r.name;
	}
	g_fake = nullptr;
}

TEST(Jumpshot, CapacityAndAWriteThatWaitsForTheCard)
{
	fake_us f;
	scripted_device s;
	bytes id(512, 0);
	id[114] = 0x40;
	id[115] = 0x42;
	id[116] = 0x0f;
	// The card's status comes first, then identify and its data. The write sends count 1 and
	// sector 9, then the data. Status 0x51 makes the driver ask again, and 0x50 ends the wait.
	s.steps = {{xfer::CTRL_IN, {0x50}, USB_STOR_XFER_GOOD, 0},
		   {xfer::CTRL_OUT, {0xE0, 0xEC}, USB_STOR_XFER_GOOD, 0},
		   {xfer::BULK_IN, id},
		   {xfer::CTRL_OUT, {0, 1, 9, 0, 0, 0xE0, 0x30}},
		   {xfer::BULK_OUT, {}},
		   {xfer::CTRL_IN, {0x51}},
		   {xfer::CTRL_IN, {0x50}}};
	g_fake = &s;
	f.us.transport = jumpshot_transport;
	f.command({READ_CAPACITY}, 8, DMA_FROM_DEVICE);
	ASSERT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(be32(f.data.data()), 999999u);
	f.command({WRITE_10, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, DMA_TO_DEVICE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_GOOD);
	EXPECT_TRUE(s.done());
	// The script does not look at wIndex, so the register number each request starts at is checked
	// in the log.
	EXPECT_EQ(s.log[0].index, 7);
	EXPECT_EQ(s.log[1].index, 6);
	EXPECT_EQ(s.log[3].index, 1);
	// A card that is not ready.
	s.steps = {{xfer::CTRL_IN, {0x00}}};
	s.next = 0;
	f.command({TEST_UNIT_READY}, 0, DMA_NONE);
	EXPECT_EQ(f.run(), USB_STOR_TRANSPORT_FAILED);
}

// ---- What the SCSI glue tells the devices and shows of the host ----

struct glue_host {
	// The driver keeps its us_data right behind the Scsi_Host, so one aligned and zeroed buffer
	// has to hold both.
	alignas(Scsi_Host) unsigned char mem[sizeof(Scsi_Host) + sizeof(us_data)] = {};
	Scsi_Host *host = (Scsi_Host *)mem;
	// The initialisers run in the order of declaration, so mem and host have to stay above this
	// member.
	us_data *us = host_to_us(host);
	usb_device udev = {};
	scsi_device sdev = {};
	blkdev_queue queue = {};	/* made by the scan before configuration, with the host's limits */
	glue_host()
	{
		// The host, device and queue point at each other inside one object, which therefore must
		// not be copied.
		us->device = &udev;
		sdev.host = host;
		sdev.max_sectors = 240;
		// The queue starts with the same 240 as the device. A row that expects 240 means that the
		// limit was left alone.
		queue.limits.max_sectors = 240;
		queue.dma_alignment = 3;
		sdev.request_queue = &queue;
	}
	int configure() { return usb_stor_host_template.slave_configure(&sdev); }
};

TEST(StorageGlue, SlaveConfigureFlags)
{
	// The first two rows differ only in FIX_CAPACITY, which settles that the capacity is a count:
	// the guess and the last-sector check are then both dropped. CAPACITY_OK and the CB transport
	// drop the check as well.
	struct {
		u16 vid;
		unsigned long flags;
		u8 subclass, protocol;
		char level;
		bool ms10, may_be_count, is_count, last_check;
		unsigned int max_sectors;
	} cases[] = {
		{0x0421, 0, USB_SC_SCSI, USB_PR_BULK, 5, false, true, false, true, 240},
		{0x0421, FIX_CAPACITY, USB_SC_SCSI, USB_PR_BULK, 5, false, false, true, false, 240},
		{0x1234, MAX_SECTORS_64, USB_SC_8070, USB_PR_BULK, 5, true, false, false, true, 64},
		{0x1234, MAX_SECTORS_MIN, USB_SC_SCSI, USB_PR_CB, 5, false, false, false, false, 8},
		{0x1234, CAPACITY_OK, USB_SC_RBC, USB_PR_BULK, 5, true, false, false, false, 240},
		{0x1234, 0, USB_SC_ISD200, USB_PR_BULK, 5, false, false, false, true, 240},
	};
	for (auto &c : cases) {
		glue_host g;
		g.udev.descriptor.idVendor = c.vid;
		g.us->quirk_flags = c.flags;
		g.us->subclass = c.subclass;
		g.us->protocol = c.protocol;
		g.sdev.scsi_level = c.level;
		EXPECT_EQ(g.configure(), 0);
		EXPECT_EQ(!!g.sdev.use_ms10, c.ms10) << c.vid << " " << c.flags;
		EXPECT_EQ(!!g.sdev.capacity_may_be_count, c.may_be_count) << c.vid << " " << c.flags;
		EXPECT_EQ(!!g.sdev.capacity_is_count, c.is_count) << c.vid << " " << c.flags;
		EXPECT_EQ(g.us->last_sector_check == 1, c.last_check) << c.vid << " " << c.flags;
		EXPECT_EQ(g.sdev.max_sectors, c.max_sectors) << c.vid << " " << c.flags;
		// The limit has to reach the queue as well as the device, because the queue was made
		// before configuration with the host's value.
		EXPECT_EQ((unsigned int)queue_max_sectors(&g.queue), c.max_sectors) << c.vid << " " << c.flags;
		// Raised from 3, so buffers have to be aligned to 512 bytes.
		EXPECT_EQ(g.queue.dma_alignment, 511u);
		// The level 5 that the rows start with must be brought down to 3.
		EXPECT_EQ(g.sdev.scsi_level, 3);
		EXPECT_TRUE(g.sdev.allow_restart && g.sdev.retry_hardware_error && g.sdev.last_sectors_buggy);
	}
	// Beyond SPC-2 the device is taken to give the full sense.
	glue_host g;
	g.sdev.scsi_level = 7;
	g.configure();
	EXPECT_TRUE(g.us->quirk_flags & SANE_SENSE);
	// A tape drive's queue takes long records.
	glue_host tape;
	tape.sdev.type = 0x01;
	tape.configure();
	EXPECT_EQ(queue_max_sectors(&tape.queue), 0x7fffff);
	// Only a controller without DMA makes the queue bounce high pages.
	for (bool dma : {false, true}) {
		glue_host h;
		// Just the presence of a mask counts: the test controls it through the pointer, which is
		// null for a controller without DMA. A bounce limit of 0 means that the driver did not
		// touch it.
		u64 mask = ~0ULL;
		device controller = {};
		if (dma)
			controller.dma_mask = &mask;
		usb_bus bus = {};
		bus.controller = &controller;
		h.udev.bus = &bus;
		h.configure();
		EXPECT_EQ(h.queue.limits.bounce_pfn, dma ? 0UL : (unsigned long)(BLK_BOUNCE_HIGH >> 12)) << dma;
	}
}

// Every device gets a 36-byte INQUIRY; only a UFI drive's target takes a
// bare type 0x1f as no unit, whatever the qualifier says.
TEST(StorageGlue, SlaveAllocInquiryAndUfiNoLun)
{
	struct {
		u8 subclass;
		bool pdt_1f;
	} cases[] = {{USB_SC_UFI, true}, {USB_SC_SCSI, false}, {USB_SC_8070, false}};
	for (auto &c : cases) {
		glue_host g;
		scsi_target target = {};
		// The flag is stored in the target and not in the device, so a target has to be supplied.
		g.sdev.sdev_target = &target;
		g.us->subclass = c.subclass;
		EXPECT_EQ(usb_stor_host_template.slave_alloc(&g.sdev), 0);
		EXPECT_EQ(g.sdev.inquiry_len, 36u) << (int)c.subclass;
		EXPECT_EQ(!!target.pdt_1f_for_no_lun, c.pdt_1f) << (int)c.subclass;
	}
}

TEST(StorageGlue, ProcTextAndMaxSectors)
{
	glue_host g;
	g.host->host_no = 4;
	// The table row has a vendor and no product, so the text must mix both sources: vendor from
	// the table, product from the device, and "None" for the missing serial number.
	us_unusual_dev e = {"Tablevendor", nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr};
	g.us->quirk_entry = &e;
	char product[] = "Stick";
	g.udev.product = product;
	g.us->protocol_name = "Transparent SCSI";
	g.us->transport_name = "Bulk";
	g.us->quirk_flags = SINGLE_LUN | IGNORE_RESIDUE;
	char buf[PAGE_SIZE];	/* procfs hands in a page */
	char *start = nullptr;
	int n = proc_info(g.host, buf, &start, 0, sizeof(buf) - 1, 0);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, (size_t)n),
		  "   Host scsi4: usb-storage\n       Vendor: Tablevendor\n      Product: Stick\n"
		  "Serial Number: None\n     Protocol: Transparent SCSI\n    Transport: Bulk\n"
		  "       Quirks: SINGLE_LUN IGNORE_RESIDUE\n");
	// The start pointer is moved to the offset and the return value counts what is left from
	// there; an offset past the end gives 0.
	EXPECT_EQ(proc_info(g.host, buf, &start, 10, sizeof(buf) - 1, 0), n - 10);
	EXPECT_EQ(start, buf + 10);
	EXPECT_EQ(proc_info(g.host, buf, &start, n - 1, sizeof(buf) - 1, 0), 1);
	EXPECT_EQ(proc_info(g.host, buf, &start, n + 5, sizeof(buf) - 1, 0), 0);
	// With the last argument set the call is a write to the file: the whole length is accepted and
	// nothing is done with it.
	EXPECT_EQ(proc_info(g.host, buf, &start, 0, 5, 1), 5);
	// Read in small pieces, the line the first piece stopped in is still
	// there for the next; the lines after it are not written.
	EXPECT_EQ(proc_info(g.host, buf, &start, 0, 16, 0), 16);
	// The first line is 27 bytes long. Sixteen were read before, so 11 are left.
	ASSERT_EQ(proc_info(g.host, buf, &start, 16, 16, 0), 11);
	EXPECT_EQ(std::string(start, 11), "sb-storage\n");
	EXPECT_EQ(proc_info(g.host, buf, &start, 27, 16, 0), 0);
	// So is the quirks line, however many flags it names.
	const int before_quirks = n - (int)strlen("       Quirks: SINGLE_LUN IGNORE_RESIDUE\n");
	// The quirks line is 41 bytes long, and the read starts 16 bytes into it.
	EXPECT_EQ(proc_info(g.host, buf, &start, before_quirks + 16, before_quirks + 20, 0), 41 - 16);
	EXPECT_STREQ(host_info(g.host), "SCSI emulation for USB Mass Storage devices");
	// max_sectors: up to 1024.
	const device_attribute *attr = usb_stor_host_template.sdev_attrs[0];
	ASSERT_STREQ(attr->attr.name, "max_sectors");
	// One above the limit. A value that is accepted returns the number of bytes given, here 3 with
	// the newline.
	EXPECT_EQ(attr->store(&g.sdev.sdev_gendev, nullptr, "1025", 4), -EINVAL);
	EXPECT_EQ(attr->store(&g.sdev.sdev_gendev, nullptr, "64\n", 3), 3);
	EXPECT_EQ(g.sdev.max_sectors, 64u);
	char out[32] = {};
	EXPECT_EQ(attr->show(&g.sdev.sdev_gendev, nullptr, out), 3);
	EXPECT_STREQ(out, "64\n");
}
// ---- Device initialisers ----

TEST(StorageInit, FireAndForgetRequests)
{
	// Both requests are sent once and their result is ignored, so init has to return 0 for the
	// failed transfer too.
	for (int result : {USB_STOR_XFER_GOOD, USB_STOR_XFER_ERROR}) {
		fake_us f;
		scripted_device s;
		s.steps = {{xfer::CTRL_OUT, {0x01}, result, 0x0C, 0x0001}, {xfer::CTRL_OUT, {}, result, 0x03, 0x0001}};
		g_fake = &s;
		EXPECT_EQ(usb_stor_euscsi_init(&f.us), 0);
		EXPECT_EQ(usb_stor_huawei_e220_init(&f.us), 0);
		// ASSERT, because the lines below index the log and need both transfers to be there.
		ASSERT_TRUE(s.done());
		EXPECT_EQ(s.log[0].requesttype, 0x41);
		EXPECT_EQ(s.log[0].length, 1u);
		EXPECT_EQ(s.log[1].requesttype, 0x00);
		EXPECT_EQ(s.log[1].length, 0u);
	}
}

TEST(StorageInit, Ucr61s2bSendsItsWrapperAndNeedsBothTransfers)
{
	// A bulk-only command wrapper of 31 bytes: the signature "USBC", no data length, a command
	// length of 12, and then the command, which contains a fixed text.
	const bytes cbw = {0x55, 0x53, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0xec, 0x0a, 0x06, 0x00,
			   '$', 'P', 'C', 'C', 'H', 'I', 'P', 'S', 0, 0, 0, 0};
	struct {
		int out, in, want;
	} cases[] = {{USB_STOR_XFER_GOOD, USB_STOR_XFER_GOOD, 0},
		     {USB_STOR_XFER_GOOD, USB_STOR_XFER_STALLED, -EIO},
		     {USB_STOR_XFER_ERROR, USB_STOR_XFER_GOOD, -EIO}};
	for (auto &c : cases) {
		fake_us f;
		scripted_device s;
		s.steps = {{xfer::BULK_OUT, cbw, c.out}};
		// The 13-byte status is read only if the wrapper went out; an error in either transfer
		// gives -EIO.
		if (c.out == USB_STOR_XFER_GOOD)
			s.steps.push_back({xfer::BULK_IN, bytes(13, 0), c.in});
		g_fake = &s;
		EXPECT_EQ(usb_stor_ucr61s2b_init(&f.us), c.want) << c.out << " " << c.in;
		EXPECT_TRUE(s.done());
		EXPECT_EQ(s.log[0].length, 31u);
	}
}

// 60 bytes of device information with a SKU.
bytes swoc(u16 sku, u8 rev = 3, u16 ver = 0x0102)
{
	// The numbers are stored low byte first: SKU 0x2200 puts 0x00 at offset 9 and 0x22 at 10.
	bytes b(60, 0);
	b[0] = rev;
	b[9] = (u8)sku;
	b[10] = (u8)(sku >> 8);
	b[11] = (u8)ver;
	b[12] = (u8)(ver >> 8);
	return b;
}

struct sierra_fixture : ::testing::Test {
	fake_us f;
	usb_interface intf = {};
	scripted_device s;
	void SetUp() override
	{
		// The attribute's show routine is called with the interface's device and needs the parent
		// link to get to the USB device.
		intf.dev.parent = &f.udev.dev;
		f.us.interface = &intf;
		g_fake = &s;
		// A global that keeps the attribute of an earlier test, so it is cleared for the null
		// checks to mean something.
		g_created_attr = nullptr;
	}
	// The mode is a global too; 1 is the setting the tests other than ForcedModes run under.
	void TearDown() override { usb_storage_swi_tru_install = 1; }
	// Calls the show routine of the created attribute, so an init that created one must have run
	// before. A negative return is put in front of the text, because the driver writes a text on
	// failure as well.
	std::string truinst()
	{
		char buf[4096] = {};
		ssize_t n = g_created_attr->show(&intf.dev, nullptr, buf);
		return n < 0 ? "error " + std::to_string(n) + " " + buf : std::string(buf, (size_t)n);
	}
};

TEST_F(sierra_fixture, SkuDecidesBetweenStorageAndModem)
{
	const step set_modem = {xfer::CTRL_OUT, {}, USB_STOR_XFER_GOOD, 0x0B, 0x0001};
	// The rows test the edges of the storage ranges: 0x2100 and 0x2fff are in, 0x20ff and 0x3000
	// out, and likewise 0x7100 and 0x7fff against 0x8000.
	struct {
		u16 sku;
		int want;
	} cases[] = {{0x2200, 0}, {0x2100, 0}, {0x2fff, 0}, {0x7100, 0}, {0x7fff, 0},
		     {0x3000, -EIO}, {0x20ff, -EIO}, {0x8000, -EIO}};
	for (auto &c : cases) {
		s.steps = {{xfer::CTRL_IN, swoc(c.sku), USB_STOR_XFER_GOOD, 0x0A, 0}};
		// For a modem SKU the driver sends the mode switch and fails the probe with -EIO, because
		// the device is about to come back as something else. No attribute is created then.
		if (c.want)
			s.steps.push_back(set_modem);
		s.next = 0;
		// The log would otherwise pile up over the rows, and the checks below look at entries 0
		// and 1.
		s.log.clear();
		g_created_attr = nullptr;
		EXPECT_EQ(sierra_ms_init(&f.us), c.want) << std::hex << c.sku;
		EXPECT_TRUE(s.done()) << std::hex << c.sku;
		EXPECT_EQ(s.log[0].requesttype, 0xC0);
		EXPECT_EQ(s.log[0].length, 60u);
		if (c.want) {
			EXPECT_EQ(s.log[1].requesttype, 0x40);
		}
		EXPECT_EQ(g_created_attr != nullptr, c.want == 0) << std::hex << c.sku;
	}
	// The attribute reads the information again.
	s.steps = {{xfer::CTRL_IN, swoc(0x2200)}, {xfer::CTRL_IN, swoc(0x2200, 7, 0x0abc)}};
	s.next = 0;
	ASSERT_EQ(sierra_ms_init(&f.us), 0);
	ASSERT_TRUE(g_created_attr);
	EXPECT_STREQ(g_created_attr->attr.name, "truinst");
	EXPECT_EQ(g_created_attr->attr.mode, 0444);
	// Revision 7 and version 0x0ABC come from the second reply, so the values were not kept from
	// the probe.
	EXPECT_EQ(truinst(), "REV=07 SKU=2200 VER=0ABC\n");
	s.steps = {{xfer::CTRL_IN, {}, USB_STOR_XFER_ERROR}};
	s.next = 0;
	EXPECT_EQ(truinst(), "error " + std::to_string(-EIO) + " Error\n");
}

TEST_F(sierra_fixture, ThreeFailedReadsFailTheProbe)
{
	// Exactly three attempts: a fourth would run past the script, and a missing one would leave
	// done() false.
	s.steps = {{xfer::CTRL_IN, {}, USB_STOR_XFER_ERROR}, {xfer::CTRL_IN, {}, USB_STOR_XFER_ERROR},
		   {xfer::CTRL_IN, {}, USB_STOR_XFER_ERROR}};
	EXPECT_EQ(sierra_ms_init(&f.us), -EIO);
	EXPECT_TRUE(s.done());
	EXPECT_EQ(g_created_attr, nullptr);
	// The third attempt may still succeed.
	s.steps = {{xfer::CTRL_IN, {}, USB_STOR_XFER_ERROR}, {xfer::CTRL_IN, {}, USB_STOR_XFER_ERROR},
		   {xfer::CTRL_IN, swoc(0x2200)}};
	s.next = 0;
	EXPECT_EQ(sierra_ms_init(&f.us), 0);
	EXPECT_TRUE(s.done());
}

TEST_F(sierra_fixture, ForcedModes)
{
	// Mode 2 keeps the device as storage without asking it anything, so both init and the
	// attribute have to work with an empty script.
	usb_storage_swi_tru_install = 2;
	EXPECT_EQ(sierra_ms_init(&f.us), 0);
	EXPECT_TRUE(s.log.empty());
	ASSERT_TRUE(g_created_attr);
	EXPECT_EQ(truinst(), "Forced Mass Storage\n");
	EXPECT_TRUE(s.log.empty());

	// Mode 3 goes straight to the switch. The script has no step for reading the SKU, so asking
	// for it would fail the test.
	usb_storage_swi_tru_install = 3;
	g_created_attr = nullptr;
	s.steps = {{xfer::CTRL_OUT, {}, USB_STOR_XFER_GOOD, 0x0B, 0x0001}};
	EXPECT_EQ(sierra_ms_init(&f.us), -EIO);
	EXPECT_TRUE(s.done());
	EXPECT_EQ(g_created_attr, nullptr);
}

TEST(StorageInit, OptionSwitchesGenuineDevicesToModem)
{
	// The wrapper of a 6-byte INQUIRY (0x12) for 0x24 = 36 bytes; 0x80 marks data towards the
	// host. The second wrapper carries command 0x01 with a data length of 1.
	const bytes inquiry_cbw = {0x55, 0x53, 0x42, 0x43, 0x12, 0x34, 0x56, 0x78, 0x24, 0, 0, 0, 0x80, 0, 0x06,
				   0x12, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	const bytes rezero_cbw = {0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12, 0x01, 0, 0, 0, 0x80, 0, 0x06,
				  0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	// The vendor field is the 8 bytes from offset 8 on, so the names in the table are padded to 8
	// characters.
	auto inquiry = [](const char *vendor) {
		bytes b(36, ' ');
		memcpy(&b[8], vendor, strlen(vendor));
		return b;
	};
	struct {
		const char *name;
		const char *vendor;
		unsigned zero_cd;
		int inquiry_result;
		bool switched;
		int want;
	} cases[] = {
		{"Option, default", "Option  ", 1, USB_STOR_XFER_GOOD, true, -EIO},
		{"ZCOPTION, default", "ZCOPTION", 1, USB_STOR_XFER_GOOD, true, -EIO},
		{"ZCOPTION, storage allowed", "ZCOPTION", 2, USB_STOR_XFER_GOOD, false, 0},
		{"another vendor", "Optio   ", 1, USB_STOR_XFER_GOOD, false, 0},
		{"inquiry fails", "Option  ", 1, USB_STOR_XFER_ERROR, false, 0},
	};
	for (auto &c : cases) {
		fake_us f;
		scripted_device s;
		s.steps = {{xfer::BULK_OUT, inquiry_cbw}, {xfer::BULK_IN, inquiry(c.vendor), c.inquiry_result}};
		// The status after a good INQUIRY is made to stall, to show that only the INQUIRY data
		// decides.
		if (c.inquiry_result == USB_STOR_XFER_GOOD)
			s.steps.push_back({xfer::BULK_IN, bytes(13, 0), USB_STOR_XFER_STALLED});	/* ignored */
		// Both reads after the switch command fail here, and the device still counts as switched:
		// the -EIO wanted in these rows is the answer to a switch and not to the failed reads.
		if (c.switched) {
			s.steps.push_back({xfer::BULK_OUT, rezero_cbw});
			s.steps.push_back({xfer::BULK_IN, {}, USB_STOR_XFER_ERROR});
			s.steps.push_back({xfer::BULK_IN, bytes(13, 0), USB_STOR_XFER_ERROR});
		}
		g_fake = &s;
		usb_storage_option_zero_cd = c.zero_cd;
		EXPECT_EQ(option_ms_init(&f.us), c.want) << c.name;
		EXPECT_TRUE(s.done()) << c.name;
		EXPECT_EQ(s.log[0].length, 31u) << c.name;
		if (c.switched) {
			// Entry 4 is the read after the switch command. Entries 0 to 2 belong to the INQUIRY
			// and entry 3 is the command itself.
			EXPECT_EQ(s.log[4].length, 1024u) << c.name;
		}
	}
	// Puts the module parameter back, since it is a global that the loop changed.
	usb_storage_option_zero_cd = 1;
}
}  // namespace
