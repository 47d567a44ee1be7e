// The disk driver's arithmetic: names and device numbers by index, READ
// and WRITE commands at the 6/10/16-byte thresholds and the refusals, the
// good bytes before a reported bad block, READ CAPACITY and caching-page
// parsing with lying lengths, and the BIOS geometry from a table or made up.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "vorix/blkdev.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_ioctl.h"
#include "drivers/scsi/scsi_devinfo.h"
#include "drivers/scsi/sd.h"

namespace {

TEST(SdNames, IndexToNameAndNumbers)
{
	// The name counts in letters without a zero: 26 one-letter names, 676 of two and 17576 of
	// three, so 702 is the first of three letters and 18277 the last. The numbers follow the
	// index's bits: 701 is 0x2bd, where bits 4 to 7 (11) pick major 131, the low four (13) give 13
	// * 16 = 208 and the bits from 8 up add 512, making minor 720.
	struct {
		int index;
		const char *name;
		unsigned major, minor;
	} cases[] = {
		{0, "sda", 8, 0},	{15, "sdp", 8, 240},   {16, "sdq", 65, 0},	 {25, "sdz", 65, 144},
		{26, "sdaa", 65, 160}, {256, "sdiw", 8, 256}, {701, "sdzz", 131, 720}, {702, "sdaaa", 131, 736},
		{18277, "sdzzz", 0, 0},	/* the last name; its numbers are not looked at */
	};
	for (auto &c : cases) {
		char buf[32];
		ASSERT_EQ(sd_format_disk_name("sd", c.index, buf, sizeof(buf)), 0) << c.index;
		EXPECT_STREQ(buf, c.name) << c.index;
		unsigned major, minor;
		sd_index_devt(c.index, &major, &minor);
		if (c.index == 18277)
			continue;	/* only the name matters at the end of the space */
		EXPECT_EQ(major, c.major) << c.index;
		EXPECT_EQ(minor, c.minor) << c.index;
	}
	// Room for four characters and the terminator: "sdaa" just fits, while index 702 needs a sixth
	// byte and must be refused rather than cut.
	char small[5];
	EXPECT_EQ(sd_format_disk_name("sd", 26, small, sizeof(small)), 0);
	EXPECT_STREQ(small, "sdaa");
	EXPECT_EQ(sd_format_disk_name("sd", 702, small, sizeof(small)), -EINVAL);
	// Sixteen majors in three runs: 8 alone, then 65 to 71, then 128 to 135.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(sd_major(i), i == 0 ? 8u : i < 8 ? 64u + i : 120u + i) << i;
}

// A plain permitted read that the tests then vary. Block and sectors count 512-byte units whatever
// the device's block size, and the capacity of 2^40 sectors keeps the end-of-disk checks out of
// the way unless a test lowers it.
sd_rw_args base(u64 block, unsigned sectors)
{
	sd_rw_args a{};
	a.block = block;
	a.sectors = sectors;
	a.disk_capacity = 1ULL << 40;
	a.logical_block_size = 512;
	a.write_allowed = true;
	return a;
}

TEST(SdCommands, SizesAtTheThresholds)
{
	// Each row steps just over one limit of the shorter form. Six bytes carry a 21-bit block and
	// an 8-bit count, ten bytes a 32-bit block and a 16-bit count. A request too long for the
	// ten-byte count is shortened, not moved to the 16-byte form, so the expected blocks can be
	// fewer than the sectors asked for.
	struct {
		const char *name;
		sd_rw_args a;
		int ret;
		unsigned len;
		u8 op;
		u64 lba;
		unsigned blocks;
	} cases[] = {
		{"read(6) at its limits", base(0x1fffff, 255), SD_PREP_OK, 6, READ_6, 0x1fffff, 255},
		{"block past 21 bits", base(0x200000, 8), SD_PREP_OK, 10, READ_10, 0x200000, 8},
		{"256 blocks", base(0, 256), SD_PREP_OK, 10, READ_10, 0, 256},
		{"block past 32 bits", base(0x100000000ULL, 8), SD_PREP_OK, 16, READ_16, 0x100000000ULL, 8},
		{"70000 blocks cut to 65535", base(0x300000, 70000), SD_PREP_OK, 10, READ_10, 0x300000, 65535},
	};
	for (auto &c : cases) {
		sd_rw_cmd cmd;
		ASSERT_EQ(sd_build_rw(&c.a, &cmd), c.ret) << c.name;
		EXPECT_EQ(cmd.cdb_len, c.len) << c.name;
		EXPECT_EQ(cmd.cdb[0], c.op) << c.name;
		EXPECT_EQ(cmd.blocks, c.blocks) << c.name;
		EXPECT_EQ(cmd.data_len, c.blocks * 512) << c.name;
		u64 lba = 0;
		unsigned n = 0;
		// Reads the address and count back from where each form keeps them, most significant byte
		// first. In the 6-byte form the top five address bits share byte 1 with other bits, hence
		// the mask: 0x1fffff is stored as 1f ff ff.
		if (c.len == 6) {
			lba = (u64)(cmd.cdb[1] & 0x1f) << 16 | cmd.cdb[2] << 8 | cmd.cdb[3];
			n = cmd.cdb[4];
		} else if (c.len == 10) {
			lba = scsi_get_be32(cmd.cdb + 2);
			n = cmd.cdb[7] << 8 | cmd.cdb[8];
		} else {
			lba = scsi_get_be64(cmd.cdb + 2);
			n = scsi_get_be32(cmd.cdb + 10);
		}
		EXPECT_EQ(lba, c.lba) << c.name;
		EXPECT_EQ(n, c.blocks) << c.name;
	}
}

TEST(SdCommands, WritesFuaLargeSectorsAndRefusals)
{
	sd_rw_cmd cmd;
	// The same arguments are changed step by step from here on, so the order of the checks
	// matters. A forced write has no bit in the 6-byte form and is refused there; asking for
	// 10-byte commands gives it bit 3 of byte 1.
	sd_rw_args a = base(100, 8);
	a.write = true;
	ASSERT_EQ(sd_build_rw(&a, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb[0], WRITE_6);
	a.fua = true;
	EXPECT_EQ(sd_build_rw(&a, &cmd), SD_PREP_KILL);
	EXPECT_STREQ(cmd.why, "FUA write on READ/WRITE(6) drive");
	a.use_rw10 = true;
	ASSERT_EQ(sd_build_rw(&a, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb[0], WRITE_10);
	EXPECT_EQ(cmd.cdb[1], 0x08);
	a.write_allowed = false;
	EXPECT_EQ(sd_build_rw(&a, &cmd), SD_PREP_KILL);

	// 4096-byte sectors: starts and lengths must fall on a device block.
	sd_rw_args big = base(12, 16);
	big.logical_block_size = 4096;
	EXPECT_EQ(sd_build_rw(&big, &cmd), SD_PREP_KILL);
	EXPECT_STREQ(cmd.why, "Bad block number requested");
	big.block = 16;
	ASSERT_EQ(sd_build_rw(&big, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb_len, 6u);
	EXPECT_EQ(cmd.cdb[3], 2);
	EXPECT_EQ(cmd.cdb[4], 2);
	EXPECT_EQ(cmd.data_len, 8192u);
	// The least acceptable transfer counts 512 bytes for each device block, 2 * 512, and so stays
	// below the 8192 bytes really moved.
	EXPECT_EQ(cmd.underflow, 1024u);
	big.use_rw10 = true;
	ASSERT_EQ(sd_build_rw(&big, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb[0], READ_10);
	EXPECT_EQ(scsi_get_be32(cmd.cdb + 2), 2u);
	EXPECT_EQ(cmd.cdb[8], 2);
	// 256-byte sectors are addressed in their own units, not left at 512.
	sd_rw_args tiny = base(10, 4);
	// Sector 10 begins at byte 5120, which is device block 20, and four sectors make eight blocks.
	// Counting 512 bytes for each of those would ask for 4096, twice what the command moves.
	tiny.logical_block_size = 256;
	ASSERT_EQ(sd_build_rw(&tiny, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb[3], 20);
	EXPECT_EQ(cmd.cdb[4], 8);
	EXPECT_EQ(cmd.data_len, 2048u);
	// A host checking the underflow must accept the whole transfer.
	EXPECT_EQ(cmd.underflow, 2048u);
}

// Protection checked by the host: the protect field in the 10- and 16-byte
// forms, and the 32-byte variable-length form for type 2.
TEST(SdCommands, ProtectionForms)
{
	sd_rw_cmd cmd;
	// Block 0x1234 with 8 sectors would fit the 6-byte form, but that has no protect field. The
	// 10-byte form is expected instead, with the value 1 in the top three bits of byte 1, which is
	// 0x20.
	sd_rw_args a = base(0x1234, 8);
	a.host_dif = 1;
	a.reports_protection = true;
	ASSERT_EQ(sd_build_rw(&a, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb_len, 10u);
	EXPECT_EQ(cmd.cdb[1], 0x20);
	a.host_dif = 2;
	a.write = true;
	a.fua = true;
	a.block = 0x123456789ULL;
	ASSERT_EQ(sd_build_rw(&a, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb_len, 32u);
	EXPECT_EQ(cmd.cdb[0], 0x7f);
	// The additional length counts what follows the first eight bytes: 32 - 8 = 24.
	EXPECT_EQ(cmd.cdb[7], 0x18);
	EXPECT_EQ(cmd.cdb[9], 0x0b);
	// Protect value 1 (0x20) together with the forced-write bit (0x08); the read further down,
	// with the force off, keeps only 0x20.
	EXPECT_EQ(cmd.cdb[10], 0x28);
	EXPECT_EQ(scsi_get_be64(cmd.cdb + 12), 0x123456789ULL);
	// The expected reference tag is the low 32 bits of the block address, so the leading 1 of
	// 0x123456789 drops out here while the 64-bit address before it keeps it.
	EXPECT_EQ(scsi_get_be32(cmd.cdb + 20), 0x23456789u);
	EXPECT_EQ(scsi_get_be32(cmd.cdb + 24), 0u);	/* application tag and mask */
	EXPECT_EQ(scsi_get_be32(cmd.cdb + 28), 8u);
	a.write = false;
	a.fua = false;
	ASSERT_EQ(sd_build_rw(&a, &cmd), SD_PREP_OK);
	EXPECT_EQ(cmd.cdb[9], 0x09);
	EXPECT_EQ(cmd.cdb[10], 0x20);

	// The host's work on protection data by direction and by whose data
	// it is: the disk's (dif), the caller's (dix), or both.
	struct {
		// When both sides carry protection data it passes through. When only one does, the host
		// adds or drops it on the way: a read from a protected disk strips it for a caller without
		// it, and a write from such a caller inserts it.
		bool write;
		u8 dif;
		bool dix;
		u8 op;
	} ops[] = {
		{false, 1, true, SCSI_PROT_READ_PASS},	{false, 1, false, SCSI_PROT_READ_STRIP},
		{false, 0, true, SCSI_PROT_READ_INSERT}, {false, 0, false, SCSI_PROT_NORMAL},
		{true, 3, true, SCSI_PROT_WRITE_PASS},	{true, 3, false, SCSI_PROT_WRITE_INSERT},
		{true, 0, true, SCSI_PROT_WRITE_STRIP}, {true, 0, false, SCSI_PROT_NORMAL},
	};
	for (auto &o : ops) {
		sd_rw_args p = base(0x1234, 8);
		p.write = o.write;
		p.host_dif = o.dif;
		p.dix = o.dix;
		ASSERT_EQ(sd_build_rw(&p, &cmd), SD_PREP_OK);
		EXPECT_EQ(cmd.prot_op, o.op) << o.write << (int)o.dif << o.dix;
	}
}

TEST(SdCommands, LastSectorsAndTheEnd)
{
	// On a disk of 1000 sectors whose last ones need care, a read of 4 from 990 is cut to 2 so
	// that it stops at 992, and one that starts at 995 goes a single block at a time. A read
	// ending at 988 is left whole, and 990 + 16 runs past the end and is refused.
	struct {
		u64 block;
		unsigned sectors;
		int ret;
		unsigned blocks;
	} cases[] = {
		{990, 4, SD_PREP_OK, 2}, {995, 2, SD_PREP_OK, 1}, {990, 16, SD_PREP_KILL, 0}, {980, 8, SD_PREP_OK, 8},
	};
	for (auto &c : cases) {
		sd_rw_args a = base(c.block, c.sectors);
		a.disk_capacity = 1000;
		a.last_sectors_buggy = true;
		sd_rw_cmd cmd;
		ASSERT_EQ(sd_build_rw(&a, &cmd), c.ret) << c.block << "+" << c.sectors;
		if (c.ret == SD_PREP_OK) {
			EXPECT_EQ(cmd.blocks, c.blocks) << c.block << "+" << c.sectors;
		}
	}
}

TEST(SdCompletion, GoodBytesBeforeTheBadBlock)
{
	// The bad block is numbered in device blocks but the start in 512-byte sectors. In the last
	// row sector 0x100 is device block 0x100 / 8 = 0x20, so one whole 4096-byte block precedes
	// 0x21. A bad block outside the request, before its start or at its end, saves nothing.
	struct {
		u64 bad, start;
		unsigned len, resid, lbs, good;
	} cases[] = {
		{0x105, 0x100, 16 * 512, 0, 512, 5 * 512},
		{0xff, 0x100, 16 * 512, 0, 512, 0},
		{0x110, 0x100, 16 * 512, 0, 512, 0},
		{0x105, 0x100, 16 * 512, 14 * 512, 512, 2 * 512},	/* fewer bytes came than precede it */
		{0x100, 0x100, 512, 0, 512, 0},				/* one block: nothing to save */
		{0x21, 0x100, 16 * 512, 0, 4096, 4096},			/* 4096-byte blocks: start 0x20 */
	};
	for (auto &c : cases)
		EXPECT_EQ(sd_good_bytes_before(c.bad, c.start, c.len, c.resid, c.lbs), c.good) << std::hex << c.bad;
}

TEST(SdCapacity, ReadCapacityAnswers)
{
	u8 rc10[8] = {0x00, 0x00, 0x3f, 0xff, 0x00, 0x00, 0x02, 0x00};
	u64 last;
	EXPECT_EQ(sd_parse_rc10(rc10, &last), 512u);
	EXPECT_EQ(last, 0x3fffu);
	// The first eight bytes are the last block's number, 2^32, too large for the short answer; the
	// next four are the block size, 0x1000. The low bits of byte 13 hold the exponent, and bytes
	// 14 and 15 the alignment.
	u8 rc16[32] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x03, 0x00, 0x07};
	unsigned exp, align;
	EXPECT_EQ(sd_parse_rc16(rc16, &last, &exp, &align), 4096u);
	EXPECT_EQ(last, 1ULL << 32);
	EXPECT_EQ(exp, 3u);
	EXPECT_EQ(align, 7u);

	// Capacities are turned into 512-byte sectors. An odd count of 256-byte blocks loses its half
	// sector, 1001 giving 500. A size of 520 is refused, and so is 2^62 - 1 blocks of 4096, since
	// times 8 it no longer fits in 64 bits.
	struct {
		u64 blocks;
		unsigned size;
		bool ok;
		u64 sectors;
	} cases[] = {
		{1000, 4096, true, 8000}, {1000, 512, true, 1000}, {1000, 2048, true, 4000},
		{1001, 256, true, 500},	  {1000, 520, false, 0},   {~0ULL >> 2, 4096, false, 0},
	};
	for (auto &c : cases) {
		u64 s = 0;
		EXPECT_EQ(sd_rescale_capacity(c.blocks, c.size, &s), c.ok) << c.blocks << "x" << c.size;
		if (c.ok) {
			EXPECT_EQ(s, c.sectors) << c.blocks << "x" << c.size;
		}
	}
}

TEST(SdCapacity, CachingPageAndOrderedMode)
{
	// With a 4-byte header, byte 3 gives the descriptor length and so where the page starts; the
	// page number is compared without its top bit, so 0x88 is page 8. In page 8, bit 2 of the
	// third byte turns the write cache on, whereas in page 6 bit 0 turns it off. In the bare pages
	// byte 3 is 0x10, which read as a descriptor length would reach past the 13 bytes given.
	struct {
		const char *name;
		u8 buf[32];
		int len, hdr, page, ret;
		bool wce, rcd, dpofua;
	} cases[] = {
		{"write back, FUA", {0x13, 0, 0x10, 0, 0x08, 0x12, 0x04}, 24, 4, 8, 0, true, false, true},
		{"write through, no read cache", {0x13, 0, 0, 0, 0x08, 0x12, 0x01}, 24, 4, 8, 0, false, true, false},
		{"block descriptor skipped", {0x1b, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x12, 0x04}, 32, 4, 8, 0, true, false, false},
		{"wrong page", {0x13, 0, 0, 0, 0x0a, 0x0a, 0x04}, 24, 4, 8, -2, false, false, false},
		{"descriptor length past the answer", {0x13, 0, 0, 200, 0x08, 0x12, 0x04}, 24, 4, 8, -1, false, false, false},
		{"RBC page 6", {0x0f, 0, 0, 0, 0x06, 0x0b, 0x00}, 16, 4, 6, 0, true, false, false},
		// The bare page: its own bytes, no header's DPO/FUA bit.
		{"bare RBC page, write cache on", {0x86, 0x0b, 0x00, 0x10}, 13, 0, 6, 0, true, false, false},
		{"bare RBC page, write cache off", {0x86, 0x0b, 0x01, 0x10}, 13, 0, 6, 0, false, false, false},
	};
	for (auto &c : cases) {
		bool wce = false, rcd = false, dpofua = false;
		EXPECT_EQ(sd_parse_caching(c.buf, c.len, c.hdr, c.page, &wce, &rcd, &dpofua), c.ret) << c.name;
		// A refused answer is judged by its code alone; the flags are compared just for answers
		// that parse.
		if (c.ret)
			continue;
		EXPECT_EQ(wce, c.wce) << c.name;
		EXPECT_EQ(rcd, c.rcd) << c.name;
		EXPECT_EQ(dpofua, c.dpofua) << c.name;
	}
	EXPECT_EQ(sd_ordered_mode(false, true), 0x21u);
	EXPECT_EQ(sd_ordered_mode(true, true), 0xb1u);
	EXPECT_EQ(sd_ordered_mode(true, false), 0x71u);
	EXPECT_TRUE(sd_status_good(0));
	EXPECT_TRUE(sd_status_good(0x11));
	EXPECT_FALSE(sd_status_good(SAM_STAT_CHECK_CONDITION));
}

// One partition entry ending at (cyl, head, sector), starting at LBA start.
void entry(u8 *t, int i, unsigned start, unsigned count, unsigned ecyl, unsigned ehead, unsigned esec)
{
	// Only the fields the geometry code needs are filled; t must come in zeroed and points at the
	// first entry, not at the start of the sector.
	u8 *p = t + 16 * i;
	p[4] = 0x83;
	p[5] = (u8)ehead;
	// The cylinder has ten bits, and its upper two sit above the six sector bits. Cylinder 99 adds
	// nothing here, while 1023 would set both.
	p[6] = (u8)((esec & 0x3f) | ((ecyl >> 2) & 0xc0));
	p[7] = (u8)ecyl;
	for (int b = 0; b < 4; b++) {
		p[8 + b] = (u8)(start >> (8 * b));
		p[12 + b] = (u8)(count >> (8 * b));
	}
}

// A MODE SENSE(10) answer rewritten in the 6-byte layout the parsers read.
TEST(SdCapacity, ModeSense10Header)
{
	// Caching page after an 8-byte block descriptor; write protect on.
	u8 ms10[8 + 8 + 20] = {0, 34, 0x00, 0x80, 0, 0, 0, 8};
	// The page follows the 8-byte header and the 8-byte descriptor, hence offset 16. The length
	// field says 34 because it leaves out its own two bytes of the 36.
	ms10[16] = 0x08;
	ms10[17] = 0x12;
	ms10[18] = 0x04;	/* WCE */
	u8 out[64];
	ASSERT_EQ(sd_ms10_to_ms6(ms10, sizeof(ms10), out, sizeof(out)), 0);
	EXPECT_EQ(out[0], 31);	/* 28 bytes after the short header, plus 3 */
	EXPECT_EQ(out[2], 0x80);
	EXPECT_EQ(out[3], 8);
	// Starting rcd at true makes the later check show that the parser clears it.
	bool wce = false, rcd = true, dpofua = true;
	EXPECT_EQ(sd_parse_caching(out, 32, 4, 8, &wce, &rcd, &dpofua), 0);
	EXPECT_TRUE(wce);
	EXPECT_FALSE(rcd);
	// A short read keeps what came; the length still says what the device has.
	ASSERT_EQ(sd_ms10_to_ms6(ms10, 8, out, 4), 0);
	EXPECT_EQ(out[0], 31);
	// Bit 0 of byte 4 marks long descriptors, which the short header has no way to express, so the
	// rewrite refuses.
	u8 longlba[8] = {0, 22, 0, 0, 1, 0, 0, 16};
	EXPECT_EQ(sd_ms10_to_ms6(longlba, 8, out, sizeof(out)), -1);
	// A descriptor length of 256 does not fit the single byte of the short header.
	u8 big_bd[8] = {0x01, 0x10, 0, 0, 0, 0, 0x01, 0x00};
	EXPECT_EQ(sd_ms10_to_ms6(big_bd, 8, out, sizeof(out)), -1);
	// A length of 3 means 5 bytes in all, less than the 8-byte header itself.
	u8 short_hdr[8] = {0, 3, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(sd_ms10_to_ms6(short_hdr, 8, out, sizeof(out)), -1);
}

TEST(SdGeometry, FromTheTableOrMadeUp)
{
	u8 t[66] = {};
	t[64] = 0x55;
	t[65] = 0xaa;
	// 255 heads, 63 sectors: a partition ending at cylinder 99.
	entry(t, 0, 63, 100 * 255 * 63 - 63, 99, 254, 63);
	unsigned c, h, s;
	ASSERT_EQ(scsi_partsize(t, 2000000, &c, &h, &s), 0);
	EXPECT_EQ(h, 255u);
	EXPECT_EQ(s, 63u);
	EXPECT_EQ(c, 2000000u / (255 * 63));
	t[65] = 0;
	EXPECT_EQ(scsi_partsize(t, 2000000, &c, &h, &s), -1);

	// Every row starts from 64 heads and 32 sectors, 2048 sectors a cylinder, and expects that to
	// be replaced. 1000000 / (16 * 62) gives 1008 cylinders; the 2 TB disk would need 248988 and
	// is held at 65535.
	struct {
		u64 capacity;
		int h, s, c;
	} cases[] = {
		{1000000, 16, 62, 1008},
		{16384, 1, 16, 1024},
		{4000000000ULL, 255, 63, 65535},	/* 2 TB: the large form */
		{0x7fff800ULL, 255, 63, 0x7fff800 / (255 * 63)},
	};
	for (auto &k : cases) {
		int ip[3] = {64, 32, (int)(k.capacity >> 11)};
		scsicam_fallback(k.capacity, false, ip);
		EXPECT_EQ(ip[0], k.h) << k.capacity;
		EXPECT_EQ(ip[1], k.s) << k.capacity;
		EXPECT_EQ(ip[2], k.c) << k.capacity;
	}
}

TEST(BlockFilter, OpenersWithAndWithoutRights)
{
	// Three classes of opcode: open to a reader, such as INQUIRY and 0xa3; needing write
	// permission; and 0xc0, refused even to a writer and let through by rawio alone.
	struct {
		u8 op;
		bool write_perm, rawio;
		int ret;
	} cases[] = {
		{INQUIRY, false, false, 0},   {WRITE_10, false, false, -EPERM}, {WRITE_10, true, false, 0},
		{0xa3, false, false, 0},      {0xa3, true, false, 0},		{0xc0, true, false, -EPERM},
		{0xc0, false, true, 0},	      {FORMAT_UNIT, false, false, -EPERM},
		{START_STOP, false, false, -EPERM}, {START_STOP, true, false, 0},
		{0x42 /* UNMAP */, false, false, -EPERM}, {0x42, true, false, 0},
	};
	for (auto &c : cases) {
		u8 cdb[16] = {c.op};
		EXPECT_EQ(blk_verify_command(cdb, c.write_perm, c.rawio), c.ret) << std::hex << (int)c.op;
	}
}

TEST(ScsiLun, WireFormBothWays)
{
	// The wire form is pairs of bytes, each pair high byte first but the lowest pair first: 0x102
	// is 01 02, while 0x10000 puts its 1 in the second pair.
	struct {
		unsigned int lun;
		u8 wire[8];
	} cases[] = {
		{0, {0}}, {1, {0, 1}}, {0x102, {0x01, 0x02}}, {0x40a1, {0x40, 0xa1}}, {0x10000, {0, 0, 0, 1}},
		{0xc101, {0xc1, 0x01}},
	};
	for (auto &c : cases) {
		EXPECT_EQ(scsilun_to_int(c.wire), c.lun) << std::hex << c.lun;
		u8 out[8];
		// The fill makes trailing bytes that the conversion fails to clear show up in the full
		// 8-byte comparison.
		memset(out, 0xaa, sizeof(out));
		int_to_scsilun(c.lun, out);
		EXPECT_EQ(memcmp(out, c.wire, 8), 0) << std::hex << c.lun;
	}
}

TEST(DeviceList, PrefixAndExactMatching)
{
	// A compatible entry matches as a prefix after the device's leading blanks; an exact one must
	// equal the whole blank-padded field, so a leading blank or a longer model fails.
	struct {
		const char *ev, *em;
		int compatible;
		const char *vendor, *model;	/* the device's 8 and 16 bytes */
		bool match;
	} cases[] = {
		{"TEXEL", "CD-ROM", 1, "TEXEL   ", "CD-ROM DM-XX1024", true},
		{"TEXEL", "CD-ROM", 1, "  TEXEL ", "CD-ROM          ", true},	/* leading blanks skipped */
		{"TEXEL", "CD-ROM", 1, "TEXE    ", "CD-ROM          ", false},
		{"", "Scanner", 1, "ANYBODY ", "Scanner 9000    ", true},	/* empty vendor: any */
		{"Promise", "", 1, "Promise ", "whatever        ", true},
		{"TEAC", "CD-ROM", 0, "TEAC    ", "CD-ROM          ", true},	/* exact, blank-padded */
		{"TEAC", "CD-ROM", 0, "TEAC    ", "CD-ROM-X        ", false},
		{"TEAC", "CD-ROM", 0, " TEAC   ", "CD-ROM          ", false},
	};
	for (auto &c : cases) {
		scsi_devinfo_key k{};
		k.compatible = c.compatible;
		EXPECT_TRUE(scsi_strcpy_devinfo(k.vendor, 8, c.ev, c.compatible));
		EXPECT_TRUE(scsi_strcpy_devinfo(k.model, 16, c.em, c.compatible));
		EXPECT_EQ(scsi_devinfo_matches(&k, c.vendor, c.model), c.match) << c.ev << "/" << c.em << " vs " << c.vendor;
	}
	char field[8];
	// The name is cut to the field's eight bytes with no terminator, which is why memcmp does the
	// comparison, and the false result reports the cut.
	EXPECT_FALSE(scsi_strcpy_devinfo(field, 8, "TOOLONGVENDOR", false));
	EXPECT_EQ(memcmp(field, "TOOLONGV", 8), 0);
}

TEST(DeviceList, ParsingTexts)
{
	// bad: the texts the bad-entry message names, "-" for a missing one.
	struct {
		const char *text;
		int ret;
		const char *got;
		const char *bad;
	} cases[] = {
		{"TEAC:CD-ROM:0x1,SONY:CDU-561:0x240", 0, "TEAC/CD-ROM/0x1 SONY/CDU-561/0x240 ", ""},
		{"\"TEAC:CD-ROM:0x1\"SONY:CDU:0x2", 0, "TEAC/CD-ROM/0x1 SONY/CDU/0x2 ", ""},
		{"TEAC:CD-ROM", -EINVAL, "", "TEAC/CD-ROM/-"},			/* no flags */
		{"TEAC:CD-ROM:", -EINVAL, "", "TEAC/CD-ROM/"},			/* empty flags */
		{"TEAC:CD-ROM:0x1,SONY", 0, "TEAC/CD-ROM/0x1 ", ""},		/* a vendor alone ends the list */
		{"TEAC:CD-ROM:0x1,SONY:X", -EINVAL, "TEAC/CD-ROM/0x1 ", "SONY/X/-"},	/* added before the bad one stay */
		{"", 0, "", ""},
		{":X:0x1", 0, "", ""},					/* empty vendor: the end */
	};
	for (auto &c : cases) {
		std::string got;
		char buf[128];
		strcpy(buf, c.text);
		const char *bad[3] = {};
		// The callback gathers accepted entries in order, so the string also shows what was added
		// before a later entry failed.
		int r = scsi_devinfo_parse(buf, [](const char *v, const char *m, const char *f, void *d) {
			*(std::string *)d += std::string(v) + "/" + m + "/" + f + " ";
			return 0;
		}, &got, bad);
		EXPECT_EQ(r, c.ret) << c.text;
		EXPECT_EQ(got, c.got) << c.text;
		// Stays empty when no bad entry was reported. A missing part is a null pointer and prints
		// as "-", which keeps it apart from an empty one: absent flags end in "/-", empty flags in
		// "/".
		std::string named;
		if (bad[0])
			named = std::string(bad[0]) + "/" + (bad[1] ? bad[1] : "-") + "/" + (bad[2] ? bad[2] : "-");
		EXPECT_EQ(named, c.bad) << c.text;
	}
}

}
