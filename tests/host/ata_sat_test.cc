// The SCSI-to-ATA tables over an IDENTIFY fixture: what the words say of
// the device, read/write translation at the LBA28/LBA48 thresholds with
// and without queuing, the simulated answers (INQUIRY, capacity, mode
// pages) and the sense an ATA status and error turn into.
#include <gtest/gtest.h>
#include "host_support.h"
#include <string.h>
#include "vorix/libata.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "tests/host/scsi_sg_env.h"
#include "vorix/moduleparam.h"

// The translation's parameters are registered; nothing here sets them.
extern "C" int param_set_int(const char *, param_entry *) { return 0; }
extern "C" int param_get_int(char *, param_entry *) { return 0; }

namespace {

// Words as a QEMU disk of `sectors` sectors answers IDENTIFY, strings swapped per word.
void put_string(u16 *id, int word, const char *s, int len)
{
	// The buffer is blanked before the copy, so a string shorter than its field ends in spaces, as
	// IDENTIFY strings do. The text must fit the 64 bytes, and len, counted in characters, must be
	// even and at most 64.
	char buf[64];
	memset(buf, ' ', sizeof(buf));
	memcpy(buf, s, strlen(s));
	// The first character of a pair goes into the high byte: "QM" becomes 0x514d, from 0x51 for Q
	// and 0x4d for M. ata_id_string has to undo this order.
	for (int i = 0; i < len / 2; i++)
		id[word + i] = (u16)((u8)buf[2 * i] << 8 | (u8)buf[2 * i + 1]);
}

// Devices from make_dev point here until a test gives them a port of its own, as
// CommandChoiceTable does. A field set in this object would show up in the tests that run later.
ata_port test_port;
// xlat_cdb keeps its slot on the stack, so the flags the translator left are saved here for
// PassThroughTranslation. The value is stale after a call that returned 2, because no translator
// ran.
unsigned long last_qc_flags;

// Fills the IDENTIFY words first and lets ata_dev_configure_id derive flags, size, strings and
// queue depth from them. A test that edits dev.id afterwards changes what code reading the words
// sees, but not the derived fields; one that edits dev.flags does the reverse.
ata_device make_dev(u64 sectors, bool ncq, bool lba48 = true)
{
	ata_device dev = {};
	dev.ap = &test_port;
	u16 *id = dev.id;
	put_string(id, 10, "QM00001", 20);
	put_string(id, 23, "2.5+", 8);
	put_string(id, 27, "QEMU HARDDISK", 40);
	id[47] = 0x8010;
	id[49] = 0x0300;	/* LBA and DMA */
	id[59] = 0x0110;
	// The 28-bit count is clamped to 0x0fffffff when the disk is larger. 1000000 sectors (0xf4240)
	// give 0x4240 here and 0x000f in word 61; 1 << 30 sectors give 0xffff and 0x0fff.
	id[60] = (u16)(sectors > 0x0fffffff ? 0xffff : sectors);
	id[61] = (u16)(sectors > 0x0fffffff ? 0x0fff : sectors >> 16);
	// Word 75 holds the queue depth minus one, so 31 reports 32 tags.
	id[75] = 31;
	id[76] = 0x0106;	/* NCQ */
	id[80] = 0x00f0;	/* ATA-4..7 */
	// The 0x0400 bit follows the lba48 argument, while the 0x3000 flush bits are set for either
	// kind of disk. VerifyAndFlushEdges clears those flush bits to get a disk that has no flush
	// command.
	id[83] = (u16)(0x4000 | (lba48 ? 0x0400 : 0) | 0x3000);
	id[84] = 0x4000;
	id[85] = 0x0020 | 0x0040;	/* write cache and look-ahead on */
	id[86] = (u16)((lba48 ? 0x0400 : 0) | 0x3000);
	id[87] = 0x4000;
	// The 48-bit count is written low word first and regardless of lba48, so a disk made without
	// LBA48 also shows that these words are ignored. For 1 << 33 sectors words 100 and 101 are 0
	// and word 102 is 2.
	id[100] = (u16)sectors;
	id[101] = (u16)(sectors >> 16);
	id[102] = (u16)(sectors >> 32);
	// This has to come after the last word is written, since the fields the tests look at are
	// worked out from dev.id here.
	ata_dev_configure_id(&dev, ncq);
	return dev;
}

TEST(AtaIdentify, GeometryFlagsAndStrings)
{
	ata_device d = make_dev(16384, true);
	EXPECT_EQ(d.n_sectors, 16384u);
	EXPECT_TRUE(d.flags & ATA_DFLAG_LBA48);
	EXPECT_TRUE(d.flags & ATA_DFLAG_NCQ);
	EXPECT_TRUE(d.flags & ATA_DFLAG_FLUSH_EXT);
	EXPECT_EQ(d.ncq_depth, 31u);	/* 32 reported, one tag kept for internal commands */
	EXPECT_STREQ(d.model, "QEMU HARDDISK");
	EXPECT_STREQ(d.serial, "QM00001");
	EXPECT_STREQ(d.fw, "2.5+");
	EXPECT_EQ(d.multi_count, 16u);
	// A host without queuing leaves the device unqueued.
	EXPECT_EQ(make_dev(16384, false).ncq_depth, 0u);
	// Without LBA48 the 28-bit count is the size.
	ata_device old = make_dev(1000000, false, false);
	EXPECT_FALSE(old.flags & ATA_DFLAG_LBA48);
	EXPECT_EQ(old.n_sectors, 1000000u);
	// LBA48 claimed with its capacity words empty: the 28-bit count is the size.
	ata_device empty48 = make_dev(1000000, false);
	// make_dev has already stored n_sectors, so clearing the words cannot change that field. The
	// check below therefore calls ata_id_n_sectors on the edited words directly.
	for (int w = 100; w < 104; w++)
		empty48.id[w] = 0;
	EXPECT_EQ(ata_id_n_sectors(empty48.id), 1000000u);
	// Strings are two characters a word, the first in the high byte; an odd
	// length is a fatal mistake of the caller.
	unsigned char buf[8] = {};
	ata_id_string(d.id, buf, 27, 4);
	EXPECT_EQ(memcmp(buf, "QEMU", 4), 0);
	// gtest runs the statement in a child process, so the test itself goes on. The empty pattern
	// matches whatever is printed; the check is that the process dies.
	EXPECT_DEATH(ata_id_string(d.id, buf, 27, 3), "");
}

// The translators and the simulation work on a SCSI command and a command
// slot; these give them one over plain buffers.
struct fake_cmd {
	scsi_cmnd cmd = {};
	// The command is set up over this list and over sdev below, both inside the same object, so a
	// fake_cmd must stay where it is once setup_cmd has run.
	sg_entry sgl[64] = {};
	unsigned int piece = 0;		/* data entries of at most this size */
	scsi_device sdev = {};
	int done_calls = 0;
};
// The completion callback gets nothing but the command, so the counter is reached through this
// pointer. setup_cmd moves it to the latest fake, which means one command can be followed at a
// time.
fake_cmd *done_target;
void count_done(scsi_cmnd *) { done_target->done_calls++; }

// Can be run again on the same fake_cmd, as PacketAndPassThroughCarryThePadAndDrain does. It does
// not reset done_calls, nor the CDB bytes past cdb_len, so a shorter second CDB leaves the tail of
// the first. A null buf with len 0 makes a command without data.
void setup_cmd(fake_cmd &f, const u8 *cdb, unsigned cdb_len, u8 *sense, void *buf, unsigned len,
	       dma_data_direction dir)
{
	f.cmd.device = &f.sdev;
	memcpy(f.cmd.cmnd, cdb, cdb_len);
	f.cmd.cmd_len = (unsigned short)cdb_len;
	f.cmd.sense_buffer = sense;
	scsi_test_set_data(&f.cmd, f.sgl, 64, buf, len, f.piece);
	f.cmd.sc_data_direction = dir;
	// No real result is -1, so it marks a command nobody has answered. xlat_cdb turns it into 0
	// for its caller, but simulate returns it as it is, so a simulated command that sets no result
	// fails its test.
	f.cmd.result = -1;
	done_target = &f;
}

// 2 when the opcode is simulated, else what the translator says, with the
// slot's taskfile and byte count.
int xlat_cdb(ata_device *dev, const u8 *cdb, unsigned cdb_len, unsigned tag, ata_taskfile *tf, unsigned *nbytes,
	     int *result, u8 *sense, dma_data_direction dir = DMA_NONE, unsigned buflen = 0)
{
	// A null function means the opcode is not turned into an ATA command. The early return leaves
	// tf, nbytes and result as the caller passed them, so they must not be read after a 2.
	ata_xlat_func_t fn = ata_get_xlat_func(dev, cdb[0]);
	if (!fn)
		return 2;
	// Static to keep 64 KiB off the stack. buflen must not exceed this size.
	static u8 data[1 << 16];
	fake_cmd f;
	// With the default buflen of 0 the command has no buffer at all. The read and write cases use
	// that, so the byte count they check must come from the block count in the CDB and not from
	// the size of the data.
	setup_cmd(f, cdb, cdb_len, sense, buflen ? data : nullptr, buflen, dir);
	ata_queued_cmd qc = {};
	qc.ap = dev->ap;
	qc.dev = dev;
	qc.tag = tag;
	qc.scsicmd = &f.cmd;
	// The reset comes before the translator because it puts the device-select bits into the device
	// register, and the translators add their LBA or head bits to what they find there.
	ata_tf_reset(dev, &qc.tf);
	// Zero means the taskfile is ready to be issued. Nonzero means the command has been answered
	// already, with its result and, on an error, the sense buffer filled in.
	int r = (int)fn(&qc);
	*tf = qc.tf;
	*nbytes = qc.nbytes;
	*result = f.cmd.result == -1 ? 0 : f.cmd.result;
	last_qc_flags = qc.flags;
	return r;
}

// Runs one command through ata_scsi_simulate and returns its SCSI result. The direction is from
// the device even for MODE SELECT and SEND DIAGNOSTIC. The answer must have arrived by the time
// the call returns, with the callback run exactly once.
int simulate(ata_device *dev, const u8 *cdb, unsigned cdb_len, u8 *buf, unsigned len, u8 *sense)
{
	fake_cmd f;
	setup_cmd(f, cdb, cdb_len, sense, buf, len, DMA_FROM_DEVICE);
	ata_scsi_simulate(dev, &f.cmd, count_done);
	// The cast makes the opcode print as a number; a u8 would go to the stream as a character.
	EXPECT_EQ(f.done_calls, 1) << "opcode " << int(cdb[0]);
	return f.cmd.result;
}

struct rw_case {
	const char *name;
	u8 cdb[16];
	unsigned cdb_len;
	bool ncq;
	u64 sectors;
	int want;		/* 0 translated, 1 answered */
	// For an answered row a value of 0 means success with nothing to do, so no sense is looked at.
	u8 command;		/* or the ASC of the answer */
	u64 lba;
	u32 count;
};

// Joins the six address registers into a 48-bit block number; 0x10000000, for example, comes back
// from a prev_lba_low of 0x10. Bits 24 to 27 of an LBA28 address sit in the device register and
// are not read here, so this suits LBA28 commands below block 0x1000000, as in these tables.
u64 tf_lba(const ata_taskfile &tf)
{
	return (u64)tf.prev_lba_high << 40 | (u64)tf.prev_lba_mid << 32 | (u64)tf.prev_lba_low << 24 |
	       (u64)tf.lba_high << 16 | (u64)tf.lba_mid << 8 | tf.lba_low;
}

TEST(AtaSat, ReadWriteTranslation)
{
	// Large enough that block 0x10000000, the first one 28 bits cannot express, lies on the disk.
	const u64 big = (u64)1 << 30;
	// Sizes and counts sit on the edges. On 16384 blocks, a read of one block at 0x3fff ends
	// exactly at the end and passes, while two blocks from there would reach 16385 and get ASC
	// 0x21. A count of 0 means 256 blocks in READ(6) but no blocks at all in READ(10), which
	// succeeds without reaching the device.
	rw_case cases[] = {
		{"read6 count 0 is 256", {READ_6, 0, 0, 5, 0}, 6, false, 16384, 0, ATA_CMD_READ, 5, 256},
		{"read10 lba28", {READ_10, 0, 0, 0, 0x10, 0, 0, 0, 8}, 10, false, 16384, 0, ATA_CMD_READ, 0x1000, 8},
		{"read10 ncq", {READ_10, 0, 0, 0, 0x10, 0, 0, 0x01, 0x00}, 10, true, 16384, 0, ATA_CMD_FPDMA_READ, 0x1000, 256},
		{"write10 lba28", {WRITE_10, 0, 0, 0, 0, 1, 0, 0, 1}, 10, false, 16384, 0, ATA_CMD_WRITE, 1, 1},
		{"write10 fua uses lba48", {WRITE_10, 0x08, 0, 0, 0, 1, 0, 0, 1}, 10, false, 16384, 0, 0x3d, 1, 1},
		{"read10 257 blocks needs lba48", {READ_10, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 10, false, 16384, 0, ATA_CMD_READ_EXT, 0, 257},
		{"read16 above 28 bits", {READ_16, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 1}, 16, false, big, 0, ATA_CMD_READ_EXT, 0x10000000, 1},
		{"read16 last block", {READ_16, 0, 0, 0, 0, 0, 0, 0, 0x3f, 0xff, 0, 0, 0, 1}, 16, false, 16384, 0, ATA_CMD_READ, 16383, 1},
		{"read past the end", {READ_10, 0, 0, 0, 0x3f, 0xff, 0, 0, 2}, 10, false, 16384, 1, 0x21, 0, 0},
		{"read10 zero blocks", {READ_10, 0, 0, 0, 0, 0, 0, 0, 0}, 10, false, 16384, 1, 0, 0, 0},
		{"read10 cdb too short", {READ_10}, 6, false, 16384, 1, 0x24, 0, 0},
		{"verify lba28", {VERIFY, 0, 0, 0, 0, 9, 0, 0, 4}, 10, false, 16384, 0, ATA_CMD_VERIFY, 9, 4},
		{"verify past the end", {VERIFY, 0, 0, 0, 0x40, 0, 0, 0, 1}, 10, false, 16384, 1, 0x21, 0, 0},
		{"start stop with eject", {START_STOP, 0, 0, 0, 0x02}, 6, false, 16384, 1, 0x24, 0, 0},
		{"stop", {START_STOP, 0, 0, 0, 0x00}, 6, false, 16384, 0, ATA_CMD_STANDBYNOW1, 0, 0},
		{"synchronize cache", {SYNCHRONIZE_CACHE}, 10, false, 16384, 0, ATA_CMD_FLUSH_EXT, 0, 0},
	};
	for (auto &c : cases) {
		ata_device dev = make_dev(c.sectors, c.ncq);
		ata_taskfile tf;
		unsigned nbytes = 0;
		int result = -1;
		u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
		// Tag 7 is arbitrary but not zero, so a queued command that lost its tag would show in the
		// count register.
		int r = xlat_cdb(&dev, c.cdb, c.cdb_len, 7, &tf, &nbytes, &result, sense);
		ASSERT_EQ(r, c.want) << c.name;
		if (r == 1) {
			if (c.command) {
				// The result carries the driver byte in its top eight bits and the SCSI status in
				// the lowest. This sense is in fixed format, with the key in byte 2 and the ASC in
				// byte 12.
				EXPECT_EQ(result, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION) << c.name;
				EXPECT_EQ(sense[2], ILLEGAL_REQUEST) << c.name;
				EXPECT_EQ(sense[12], c.command) << c.name;
			} else {
				EXPECT_EQ(result, 0) << c.name;
			}
			continue;
		}
		EXPECT_EQ(tf.command, c.command) << c.name;
		// VERIFY has a count but moves no data, so it has no byte count to compare. Stop and the
		// cache flush have neither blocks nor data.
		if (c.count && c.command != ATA_CMD_VERIFY) {
			EXPECT_EQ(nbytes, c.count * 512) << c.name;
			EXPECT_EQ(tf_lba(tf), c.lba) << c.name;
			EXPECT_EQ((tf.flags & ATA_TFLAG_WRITE) != 0, c.cdb[0] == WRITE_10 || c.cdb[0] == WRITE_16) << c.name;
		}
		// A queued command carries its tag in the upper five bits of the count register, here 7 <<
		// 3 = 0x38. The sector count moves to the feature pair: 256 blocks give prev_feature 1 and
		// feature 0.
		if (tf.protocol == ATA_PROT_NCQ) {
			EXPECT_EQ(tf.count, 7 << 3) << c.name;	/* the tag */
			EXPECT_EQ((u32)tf.prev_feature << 8 | tf.feature, c.count) << c.name;
		} else if (c.command == ATA_CMD_READ || c.command == ATA_CMD_WRITE) {
			// The cast is the LBA28 encoding itself: the register has eight bits and 256 sectors
			// are written as 0.
			EXPECT_EQ(tf.count, (u8)c.count) << c.name;
			EXPECT_FALSE(tf.flags & ATA_TFLAG_LBA48) << c.name;
		} else if (c.command == ATA_CMD_READ_EXT) {
			// The count is split over two registers, so 257 blocks give prev_count 1 and count 1.
			EXPECT_EQ((u32)tf.prev_count << 8 | tf.count, c.count) << c.name;
			EXPECT_TRUE(tf.flags & ATA_TFLAG_LBA48) << c.name;
		}
	}
	// Everything else is answered without the device.
	ata_device dev = make_dev(16384, true);
	ata_taskfile tf;
	unsigned nbytes;
	int result;
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	u8 inq[6] = {INQUIRY};
	EXPECT_EQ(xlat_cdb(&dev, inq, 6, 0, &tf, &nbytes, &result, sense), 2);
}

TEST(AtaSat, SimulatedAnswers)
{
	ata_device dev = make_dev(16384, true);
	u8 buf[600];
	u8 sense[SCSI_SENSE_BUFFERSIZE];

	u8 inq[6] = {INQUIRY, 0, 0, 0, 96};
	// The 0xee fill tells bytes the answer wrote from bytes it left alone.
	memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(simulate(&dev, inq, 6, buf, 96, sense), 0);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[2], 5);
	// The additional length does not count the first five bytes: 0x5b is 91, for an answer of 96.
	EXPECT_EQ(buf[4], 0x5b);
	// Eight characters of vendor, sixteen of product and four of revision, with blanks filling the
	// short ones. A disk has no SCSI vendor, so "ATA" takes that place and the model starts the
	// product field.
	EXPECT_EQ(memcmp(buf + 8, "ATA     QEMU HARDDISK   2.5+", 28), 0);
	EXPECT_EQ(buf[59], 0x60);
	// The answer is cut at the room the caller has.
	memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(simulate(&dev, inq, 6, buf, 10, sense), 0);
	EXPECT_EQ(buf[10], 0xee);

	u8 vpd0[6] = {INQUIRY, 1, 0x00};
	ASSERT_EQ(simulate(&dev, vpd0, 6, buf, 64, sense), 0);
	EXPECT_EQ(buf[3], 5);
	// The page list starts with a zero byte, so it is compared by length and not as a string.
	// Adding a served page changes both this list and the count in byte 3.
	EXPECT_EQ(memcmp(buf + 4, "\x00\x80\x83\x89\xb1", 5), 0);
	u8 vpd89[6] = {INQUIRY, 1, 0x89};
	ASSERT_EQ(simulate(&dev, vpd89, 6, buf, sizeof(buf), sense), 0);
	// Page 0x89 embeds a device-to-host register frame at byte 36, whose type byte is 0x34, then
	// the identify command code at 56 and the 512 IDENTIFY bytes from 60. That makes 572 bytes,
	// which is why buf is larger than for the other answers.
	EXPECT_EQ(buf[36], 0x34);
	EXPECT_EQ(buf[56], ATA_CMD_ID_ATA);
	EXPECT_EQ(memcmp(buf + 60, dev.id, 512), 0);

	u8 rc[10] = {READ_CAPACITY};
	ASSERT_EQ(simulate(&dev, rc, 10, buf, 8, sense), 0);
	// READ CAPACITY gives the address of the last block and not the number of blocks, hence 16383
	// for 16384.
	EXPECT_EQ(scsi_get_be32(buf), 16383u);
	EXPECT_EQ(scsi_get_be32(buf + 4), 512u);
	// Past 32 bits READ CAPACITY(10) says "use the 16-byte form".
	ata_device huge = make_dev((u64)1 << 33, true);
	ASSERT_EQ(simulate(&huge, rc, 10, buf, 8, sense), 0);
	EXPECT_EQ(scsi_get_be32(buf), 0xffffffffu);
	u8 rc16[16] = {SERVICE_ACTION_IN, SAI_READ_CAPACITY_16};
	ASSERT_EQ(simulate(&huge, rc16, 16, buf, 32, sense), 0);
	EXPECT_EQ(scsi_get_be64(buf), ((u64)1 << 33) - 1);

	// Caching page with the write cache on and look-ahead enabled.
	u8 ms[6] = {MODE_SENSE, 0x08, 0x08, 0, 64};
	ASSERT_EQ(simulate(&dev, ms, 6, buf, 64, sense), 0);
	// The mode data length leaves out its own byte: a 4-byte header and a 20-byte page make 24, so
	// 23 is reported. The 0x08 in CDB byte 1 asks for no block descriptor, which puts the page
	// right after the header at byte 4.
	EXPECT_EQ(buf[0], 3 + 20);
	EXPECT_EQ(buf[3], 0);	/* no block descriptor */
	EXPECT_EQ(buf[4], 0x08);
	// Byte 2 of the page has the write cache bit. Byte 12, checked next, has the bit that disables
	// read-ahead, so look-ahead being enabled shows as a zero there. Both come from word 85.
	EXPECT_EQ(buf[6] & 0x04, 0x04);
	EXPECT_EQ(buf[16] & 0x20, 0);

	struct {
		const char *name;
		u8 cdb[16];
		int result;
		u8 key, asc;
	} errs[] = {
		{"unknown opcode", {0xc8}, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION, ILLEGAL_REQUEST, 0x20},
		{"mode sense saved values", {MODE_SENSE, 0, 0xc8}, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION, ILLEGAL_REQUEST, 0x39},
		{"mode sense unknown page", {MODE_SENSE, 0, 0x1c}, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION, ILLEGAL_REQUEST, 0x24},
		{"vpd page not served", {INQUIRY, 1, 0x42}, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION, ILLEGAL_REQUEST, 0x24},
		{"service action not read capacity", {SERVICE_ACTION_IN, 0x11}, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION, ILLEGAL_REQUEST, 0x24},
		{"request sense", {REQUEST_SENSE, 0, 0, 0, 18}, DRIVER_SENSE << 24, 0, 0},
		{"test unit ready", {TEST_UNIT_READY}, 0, 0, 0},
	};
	for (auto &e : errs) {
		// Cleared for each row, so that a key or ASC left by the row before cannot satisfy this
		// one.
		memset(sense, 0, sizeof(sense));
		EXPECT_EQ(simulate(&dev, e.cdb, 16, buf, 64, sense), e.result) << e.name;
		// REQUEST SENSE and TEST UNIT READY have no key to check. The first still sets the driver
		// byte, with a good status below it, so the result alone is not zero there.
		if (e.key) {
			EXPECT_EQ(sense[2], e.key) << e.name;
			EXPECT_EQ(sense[12], e.asc) << e.name;
		}
	}
}

TEST(AtaSat, SenseFromStatusAndError)
{
	struct {
		u8 status, error;
		u8 key, asc, ascq;
	} cases[] = {
		{0x51, 0x40, MEDIUM_ERROR, 0x11, 0x04},		/* UNC */
		{0x51, 0x10, ABORTED_COMMAND, 0x14, 0x00},	/* IDNF */
		{0x51, 0x04, ABORTED_COMMAND, 0x00, 0x00},	/* ABRT */
		{0x51, 0x84, ABORTED_COMMAND, 0x47, 0x00},	/* ICRC with ABRT: first full match */
		{0x51, 0xd1, ABORTED_COMMAND, 0x00, 0x00},
		{0xd0, 0x40, ABORTED_COMMAND, 0x47, 0x00},	/* busy: the error register is ignored */
		{0x71, 0x00, HARDWARE_ERROR, 0x00, 0x00},	/* device fault by status */
		{0x55, 0x00, RECOVERED_ERROR, 0x11, 0x00},	/* corrected */
		{0x41, 0x00, ABORTED_COMMAND, 0x00, 0x00},	/* nothing matches */
	};
	for (auto &c : cases) {
		// 0xff is not an expected value in the table, so an output the function fails to set is
		// noticed.
		u8 k = 0xff, a = 0xff, q = 0xff;
		// The last argument is 0 here, which keeps the translation quiet; the calls below pass 1
		// and get log lines.
		ata_to_sense_error(1, c.status, c.error, &k, &a, &q, 0);
		EXPECT_EQ(k, c.key) << std::hex << int(c.status) << "/" << int(c.error);
		EXPECT_EQ(a, c.asc) << std::hex << int(c.status) << "/" << int(c.error);
		EXPECT_EQ(q, c.ascq) << std::hex << int(c.status) << "/" << int(c.error);
	}
	// Ports without an error handler say what they translated.
	(void)host_log_take();
	// host_log_take returns the text gathered so far and empties it, so each comparison below sees
	// the lines of one call. An unmatched status logs a warning of its own first and then still
	// reports the fallback, ABORTED COMMAND (0xb) with no further code.
	u8 k, a, q;
	ata_to_sense_error(1, 0x51, 0x40, &k, &a, &q, 1);
	EXPECT_EQ(host_log_take(), "<3>ata1: translated ATA stat/err 0x51/40 to SCSI SK/ASC/ASCQ 0x3/11/04\n");
	ata_to_sense_error(2, 0x41, 0x00, &k, &a, &q, 1);
	EXPECT_EQ(host_log_take(), "<4>ata2: no sense translation for status: 0x41\n"
				   "<3>ata2: translated ATA stat/err 0x41/00 to SCSI SK/ASC/ASCQ 0xb/00/00\n");
}

// Ports without an error handler name the bits of a failed command's
// registers; a busy status names nothing else.
TEST(AtaSat, StatusDump)
{
	// The row 0x7f/0x00 has the error bit set but an empty error register, so it gets no second
	// line. In 0xd0 the bits 0x40 and 0x10 are set next to the busy bit, and they are not named.
	struct {
		u8 status, error;
		const char *log;
	} cases[] = {
		{0x51, 0x40, "<4>ata3: status=0x51 { DriveReady SeekComplete Error }\n"
			     "<4>ata3: error=0x40 { UncorrectableError }\n"},
		{0x7f, 0x00, "<4>ata3: status=0x7f { DriveReady DeviceFault SeekComplete DataRequest CorrectedError Index "
			     "Error }\n"},
		{0xd0, 0x00, "<4>ata3: status=0xd0 { Busy }\n"},
		{0x41, 0x84, "<4>ata3: status=0x41 { DriveReady Error }\n"
			     "<4>ata3: error=0x84 { DriveStatusError BadCRC }\n"},
		{0x41, 0x93, "<4>ata3: status=0x41 { DriveReady Error }\n"
			     "<4>ata3: error=0x93 { Sector SectorIdNotFound TrackZeroNotFound AddrMarkNotFound }\n"},
	};
	for (auto &c : cases) {
		ata_taskfile tf = {};
		// When a command has ended, the command field holds the status register and the feature
		// field the error register.
		tf.command = c.status;
		tf.feature = c.error;
		(void)host_log_take();
		ata_dump_status(3, &tf);
		EXPECT_EQ(host_log_take(), c.log);
	}
}

// ata_rwcmd_protocol first settles PIO or DMA from the device and port flags, then looks for a
// command that fits the multiple count and the write, LBA48 and FUA flags. Some combinations have
// no command, such as FUA reads or FUA without LBA48, and these give -1.
TEST(AtaTaskfile, CommandChoiceTable)
{
	struct Case {
		const char *name;
		unsigned long dflags;	/* added to an LBA48 disk's */
		unsigned int multi;
		unsigned long pflags;
		unsigned long tflags;
		int rc;
		u8 protocol, command;
	} cases[] = {
		{"dma read", 0, 16, 0, 0, 0, ATA_PROT_DMA, 0xc8},
		{"dma write ext", 0, 16, 0, ATA_TFLAG_WRITE | ATA_TFLAG_LBA48, 0, ATA_PROT_DMA, 0x35},
		{"dma fua write ext", 0, 16, 0, ATA_TFLAG_WRITE | ATA_TFLAG_LBA48 | ATA_TFLAG_FUA, 0, ATA_PROT_DMA, 0x3d},
		{"dma fua read ext has none", 0, 16, 0, ATA_TFLAG_LBA48 | ATA_TFLAG_FUA, -1, ATA_PROT_DMA, 0},
		{"dma fua without lba48", 0, 16, 0, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, -1, ATA_PROT_DMA, 0},
		{"pio multiple read", ATA_DFLAG_PIO, 16, 0, 0, 0, ATA_PROT_PIO, 0xc4},
		{"pio multiple fua write ext", ATA_DFLAG_PIO, 16, 0, ATA_TFLAG_WRITE | ATA_TFLAG_LBA48 | ATA_TFLAG_FUA, 0,
		 ATA_PROT_PIO, 0xce},
		{"pio single write ext", ATA_DFLAG_PIO, 0, 0, ATA_TFLAG_WRITE | ATA_TFLAG_LBA48, 0, ATA_PROT_PIO, 0x34},
		{"pio single fua write ext has none", ATA_DFLAG_PIO, 0, 0,
		 ATA_TFLAG_WRITE | ATA_TFLAG_LBA48 | ATA_TFLAG_FUA, -1, ATA_PROT_PIO, 0},
		{"port pio for lba48", 0, 0, ATA_FLAG_PIO_LBA48, ATA_TFLAG_LBA48, 0, ATA_PROT_PIO, 0x24},
		{"port pio for lba48 leaves lba28 on dma", 0, 0, ATA_FLAG_PIO_LBA48, 0, 0, ATA_PROT_DMA, 0xc8},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The port flags are part of the choice, so every row has a port of its own and test_port
		// stays unchanged.
		ata_port port = {};
		port.flags = c.pflags;
		ata_device d = make_dev(1ull << 30, false);
		d.ap = &port;
		d.flags |= c.dflags;
		// Under PIO a nonzero count selects the multiple-sector commands and 0 the single-sector
		// ones: 0xce against 0x34 in the extended write rows, where only the multiple form comes
		// with FUA.
		d.multi_count = c.multi;
		ata_taskfile tf = {};
		tf.flags = c.tflags;
		EXPECT_EQ(ata_rwcmd_protocol(&tf, &d), c.rc);
		// Checked on failing rows too: the protocol is already stored when the search for a
		// command comes up empty. The command field is compared on success alone.
		EXPECT_EQ(tf.protocol, c.protocol);
		if (!c.rc) {
			EXPECT_EQ(tf.command, c.command);
		}
	}
}

// ata_build_rw_tf gives -ERANGE when no addressing the device has can reach the blocks or hold the
// count, and -EINVAL when the address fits but no command matches the flags. The limit looks at
// the last block: 0x0ffffff0 with 0x0f blocks ends at 0x0ffffffe, one too far for LBA28. Short
// transfers below that limit stay on LBA28 even when the disk has LBA48.
TEST(AtaTaskfile, BuildRwEdges)
{
	struct Case {
		const char *name;
		bool lba48, ncq, pio;
		u64 block;
		u32 n_block;
		unsigned int tf_flags, tag;
		int rc;
		u8 protocol, command, count;
	} cases[] = {
		{"256 sectors lba28 count 0", false, false, false, 0, 256, 0, 0, 0, ATA_PROT_DMA, 0xc8, 0},
		{"257 sectors without lba48", false, false, false, 8, 257, 0, 0, -ERANGE, 0, 0, 0},
		{"fua on pio single sector", false, false, true, 8, 1, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0, -EINVAL, 0, 0, 0},
		{"ncq 65537 sectors", true, true, false, 0, 65537, 0, 0, -ERANGE, 0, 0, 0},
		{"ncq tag 3", true, true, false, 0, 8, 0, 3, 0, ATA_PROT_NCQ, 0x60, 3 << 3},
		{"internal tag never ncq", true, true, false, 0, 8, ATA_TFLAG_WRITE, ATA_TAG_INTERNAL, 0, ATA_PROT_DMA,
		 0xca, 8},
		{"pio lba48 write", true, false, true, 0x10000000, 2, ATA_TFLAG_WRITE, 0, 0, ATA_PROT_PIO, 0x34, 2},
		{"lba28 ends below 0x0ffffffe", true, false, false, 0x0ffffffd, 1, 0, 0, 0, ATA_PROT_DMA, 0xc8, 1},
		{"ending at 0x0ffffffe takes lba48", true, false, false, 0x0ffffffe, 1, 0, 0, 0, ATA_PROT_DMA, 0x25, 1},
		{"ending at 0x0ffffffe without lba48", false, false, false, 0x0ffffff0, 0x0f, 0, 0, -ERANGE, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ata_device d = make_dev(1ull << 30, c.ncq, c.lba48);
		// make_dev leaves a multiple count of 16, which would select the multiple-sector commands.
		// Setting it to 0 forces the single-sector ones, where FUA has no form.
		if (c.pio) {
			d.flags |= ATA_DFLAG_PIO;
			d.multi_count = 0;
		}
		ata_taskfile tf = {};
		EXPECT_EQ(ata_build_rw_tf(&tf, &d, c.block, c.n_block, c.tf_flags, c.tag), c.rc);
		if (c.rc)
			continue;
		EXPECT_EQ(tf.protocol, c.protocol);
		EXPECT_EQ(tf.command, c.command);
		EXPECT_EQ(tf.count, c.count);
		if (c.protocol != ATA_PROT_NCQ) {
			// Reads the address back with the helper for the form that was chosen. For LBA28 that
			// includes the top four bits in the device register, which tf_lba would miss.
			EXPECT_EQ(tf.flags & ATA_TFLAG_LBA48 ? ata_tf_to_lba48(&tf) : ata_tf_to_lba(&tf), c.block);
		}
	}
}

// A disk without LBA is addressed by cylinder, head and sector in its
// current geometry (16 heads, 63 sectors here); reads, writes and VERIFY
// reach it the same way.
TEST(AtaTaskfile, ChsAddressing)
{
	ata_device d = make_dev(16384, false, false);
	// Both flags have to go, since LBA48 left set would still describe a disk with block
	// addresses. Words 3 and 6 then give the heads and the sectors per track.
	d.flags &= ~(ATA_DFLAG_LBA | ATA_DFLAG_LBA48);
	d.id[3] = 16;
	d.id[6] = 63;
	struct Case {
		const char *name;
		// A block is (cylinder * 16 + head) * 63 + sector - 1, as sectors count from 1. Block 2209
		// is 35 * 63 + 4: track 35 is cylinder 2, head 3, and the remainder 4 is sector 5. The
		// cylinder has 16 bits, so 65536 is the first one out of range.
		u64 block;
		u32 n_block;
		unsigned int tf_flags;
		int rc;
		u8 command;
		unsigned int cyl, head, sect;
	} cases[] = {
		{"first block", 0, 1, 0, 0, 0xc8, 0, 0, 1},
		{"cylinder 2 head 3 sector 5", (2 * 16 + 3) * 63 + 4, 8, ATA_TFLAG_WRITE, 0, 0xca, 2, 3, 5},
		{"256 sectors", 63, 256, 0, 0, 0xc8, 0, 1, 1},
		{"cylinder 65536", 65536ull * 16 * 63, 1, 0, -ERANGE},
		{"257 sectors", 0, 257, 0, -ERANGE},
		{"fua has no command", 0, 1, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ata_taskfile tf = {};
		ata_tf_reset(&d, &tf);
		ASSERT_EQ(ata_build_rw_tf(&tf, &d, c.block, c.n_block, c.tf_flags, 0), c.rc);
		if (c.rc)
			continue;
		EXPECT_EQ(tf.command, c.command);
		EXPECT_FALSE(tf.flags & (ATA_TFLAG_LBA | ATA_TFLAG_LBA48));
		EXPECT_EQ(tf.count, (u8)c.n_block);
		EXPECT_EQ((unsigned)(tf.lba_high << 8 | tf.lba_mid), c.cyl);
		// The 0xa0 comes from ata_tf_reset above and the head is added in the low four bits.
		// Without the reset the register would hold the head alone.
		EXPECT_EQ(tf.device, 0xa0 | c.head);
		EXPECT_EQ(tf.lba_low, c.sect);
		// Turning the registers back into a block must give the number that went in, so the two
		// conversions are held to the same geometry.
		EXPECT_EQ(ata_tf_read_block(&tf, &d), c.block);
	}
	ata_taskfile tf;
	unsigned nbytes;
	int result;
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	// The CDB address is big-endian: 35 * 63 = 2205 splits into 8 and 157, and adding 4 to the low
	// byte gives 161 without a carry. That is block 2209 again, cylinder 2, head 3, sector 5.
	u8 verify[10] = {VERIFY, 0, 0, 0, (2 * 16 + 3) * 63 / 256, (2 * 16 + 3) * 63 % 256 + 4, 0, 0, 4};
	ASSERT_EQ(xlat_cdb(&d, verify, 10, 0, &tf, &nbytes, &result, sense), 0);
	EXPECT_EQ(tf.command, ATA_CMD_VERIFY);
	EXPECT_EQ(tf.count, 4);
	EXPECT_EQ(tf.lba_low, 5);
	EXPECT_EQ(tf.lba_mid, 2);
	EXPECT_EQ(tf.device, 0xa3);
	u8 read[10] = {READ_10, 0, 0, 0, 0, 63, 0, 0, 1};
	ASSERT_EQ(xlat_cdb(&d, read, 10, 0, &tf, &nbytes, &result, sense), 0);
	EXPECT_EQ(tf.command, ATA_CMD_READ);
	EXPECT_EQ(tf.device, 0xa1);
}

// The device register keeps what ata_tf_reset put there: device 1's bit
// in every addressing, so a second device's commands never go to the first.
TEST(AtaTaskfile, BuildRwKeepsTheDeviceBit)
{
	struct Case {
		const char *name;
		bool lba48;
		u64 block;
		u32 n_block;
		// LBA28 puts address bits 24 to 27 into the low nibble, the 1 of 0x1234567. LBA48 keeps
		// its whole address in the other registers, so that nibble stays 0. The 0x40 bit marks
		// block addressing in both.
		u8 device;
	} cases[] = {
		{"lba28", false, 0x1234567, 8, 0xb0 | 0x40 | 0x1},
		{"lba48", true, 0x10000000, 8, 0xb0 | 0x40},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ata_device d = make_dev(1ull << 30, false, c.lba48);
		// devno is read by ata_tf_reset, so it has to be set before the reset; device 1 gives 0xb0
		// where device 0 gives 0xa0.
		d.devno = 1;
		ata_taskfile tf;
		ata_tf_reset(&d, &tf);
		ASSERT_EQ(ata_build_rw_tf(&tf, &d, c.block, c.n_block, 0, 0), 0);
		EXPECT_EQ(tf.device, c.device);
	}
}

TEST(AtaTaskfile, AddressesAndReset)
{
	ata_taskfile tf = {};
	// A different value in each register makes a swapped pair visible in the joined number.
	tf.lba_low = 0x11;
	tf.lba_mid = 0x22;
	tf.lba_high = 0x33;
	tf.prev_lba_low = 0x44;
	tf.prev_lba_mid = 0x55;
	tf.prev_lba_high = 0x66;
	tf.device = 0xe7;	/* LBA mode, head bits 7 */
	EXPECT_EQ(ata_tf_to_lba48(&tf), 0x665544332211ull);
	// The 28-bit form takes the low nibble of the device register as bits 24 to 27, so 0xe7 gives
	// the leading 7. The mode bits in its upper nibble and the prev_ registers do not enter.
	EXPECT_EQ(ata_tf_to_lba(&tf), 0x7332211ull);

	ata_port port = {};
	port.ctl = ATA_DEVCTL_OBS;
	for (unsigned int devno : {0u, 1u}) {
		ata_device d = {};
		d.ap = &port;
		d.devno = devno;
		// tf still holds the address bytes from above on the first pass, which shows that the
		// reset clears the fields and does not rely on a zeroed taskfile. Only the device bits and
		// ctl come out nonzero, the latter copied from the port.
		ata_tf_reset(&d, &tf);
		EXPECT_EQ(tf.device, devno ? 0xb0 : 0xa0);
		EXPECT_EQ(tf.ctl, ATA_DEVCTL_OBS);
		EXPECT_EQ(tf.flags, 0u);
		EXPECT_EQ(tf.command, 0);
		EXPECT_EQ(tf.lba_low | tf.prev_lba_high, 0);
	}
}

// The register frames: a command goes out as a 20-byte host-to-device
// frame; a device-to-host frame fills the result registers and leaves the
// rest of the taskfile alone.
TEST(AtaTaskfile, RegisterFrames)
{
	ata_taskfile tf = {};
	tf.command = 0x25;
	tf.feature = 0x01;
	tf.lba_low = 0x11;
	tf.lba_mid = 0x22;
	tf.lba_high = 0x33;
	tf.device = 0x40;
	tf.prev_lba_low = 0x44;
	tf.prev_lba_mid = 0x55;
	tf.prev_lba_high = 0x66;
	tf.prev_feature = 0x02;
	tf.count = 0x77;
	tf.prev_count = 0x88;
	tf.ctl = 0x08;
	u8 fis[20];
	// With the frame prefilled, the zeros expected at byte 14 and from 16 on must really be
	// written by ata_tf_to_fis.
	memset(fis, 0xee, sizeof(fis));
	ata_tf_to_fis(&tf, 5, 1, fis);
	// Byte 1 is the multiplier port, 5, with 0x80 added because the third argument says this frame
	// carries a command. The low halves of the address come first, then the device, then the prev_
	// halves.
	const u8 want[20] = {0x27, 0x85, 0x25, 0x01, 0x11, 0x22, 0x33, 0x40, 0x44, 0x55,
			     0x66, 0x02, 0x77, 0x88, 0,	   0x08, 0,    0,    0,	   0};
	EXPECT_EQ(memcmp(fis, want, sizeof(want)), 0);
	// The port number is masked to four bits, so 0x13 becomes 3.
	ata_tf_to_fis(&tf, 0x13, 0, fis);
	EXPECT_EQ(fis[1], 0x03);	/* only the multiplier port, no command bit */

	// The bytes 0xcc and 0xdd lie at places that have no result register. None of them may turn up
	// in the taskfile.
	const u8 d2h[20] = {0x34, 0x40, 0x51, 0x04, 0xa1, 0xa2, 0xa3, 0xe0, 0xb1, 0xb2,
			    0xb3, 0xcc, 0xc1, 0xc2, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd};
	ata_taskfile rtf = {};
	rtf.flags = ATA_TFLAG_LBA48;
	rtf.protocol = ATA_PROT_DMA;
	// Set beforehand because the frame does not supply it, as with flags, protocol and ctl. After
	// the conversion these must still have the same values.
	rtf.prev_feature = 0x99;
	rtf.ctl = 0x08;
	ata_tf_from_fis(d2h, &rtf);
	EXPECT_EQ(rtf.command, 0x51);
	EXPECT_EQ(rtf.feature, 0x04);
	EXPECT_EQ(ata_tf_to_lba48(&rtf), 0xb3b2b1a3a2a1ull);
	EXPECT_EQ(rtf.device, 0xe0);
	EXPECT_EQ(rtf.count, 0xc1);
	EXPECT_EQ(rtf.prev_count, 0xc2);
	EXPECT_EQ(rtf.prev_feature, 0x99);
	EXPECT_EQ(rtf.ctl, 0x08);
	EXPECT_EQ(rtf.flags, (unsigned long)ATA_TFLAG_LBA48);
	EXPECT_EQ(rtf.protocol, ATA_PROT_DMA);
}

TEST(AtaTaskfile, AtapiCommandClasses)
{
	struct Case {
		u8 opcode;
		int passthru16;
		int type;
	} cases[] = {
		{0x28, 1, ATAPI_READ},	    {0xa8, 1, ATAPI_READ},	{0x2a, 1, ATAPI_WRITE},
		{0x2e, 1, ATAPI_WRITE},	    {0xaa, 1, ATAPI_WRITE},	{0xb9, 1, ATAPI_READ_CD},
		{0xbe, 1, ATAPI_READ_CD},   {0x85, 1, ATAPI_PASS_THRU}, {0xa1, 1, ATAPI_PASS_THRU},
		{0x85, 0, ATAPI_MISC},	    {0xa1, 0, ATAPI_MISC},	{0x12, 1, ATAPI_MISC},
		{0x00, 1, ATAPI_MISC},	    {0x08, 1, ATAPI_MISC},
	};
	// atapi_passthru16 is a global parameter, so it is put back at the end or later tests would
	// classify 0x85 and 0xa1 by the last row's value. EXPECT checks do not leave the function, so
	// the restore is reached after a failed row too.
	int saved = atapi_passthru16;
	for (const Case &c : cases) {
		atapi_passthru16 = c.passthru16;
		EXPECT_EQ(atapi_cmd_type(c.opcode), c.type) << std::hex << int(c.opcode) << " pt16 " << c.passthru16;
	}
	atapi_passthru16 = saved;
}

TEST(AtaTaskfile, SwapBufKeepsLittleEndianWords)
{
	// The words are little-endian already, so on a little-endian host nothing may change. The
	// halves of each word differ, so a stray swap would show: 0x1234 would come out as 0x3412.
	u16 buf[3] = {0x1234, 0xabcd, 0x0001};
	swap_buf_le16(buf, 3);
	EXPECT_EQ(buf[0], 0x1234);
	EXPECT_EQ(buf[1], 0xabcd);
	EXPECT_EQ(buf[2], 0x0001);
}

// Does nothing when called. What counts is that the pointer in the port's operations is not null,
// which is how the sense code tells a port with an error handler from one without.
void eh_stub(ata_port *) {}

TEST(AtaSat, PassThroughSenseCarriesTheRegisters)
{
	struct Case {
		const char *name;
		// The mask and the registers are independent here. The third-key row, status 0x70 with no
		// mask, still gives HARDWARE ERROR, and a command that succeeded still gets a sense block
		// with key 0, because the caller asked for the registers.
		unsigned int err_mask;
		u8 status, error;
		bool lba48;
		u8 key, asc, ascq;
		bool eh;
	} cases[] = {
		{"good with ck_cond", 0, 0x50, 0, false, 0, 0, 0, true},
		{"unc read error", AC_ERR_DEV, 0x51, 0x40, false, 0x03, 0x11, 0x04, true},
		{"aborted lba48", AC_ERR_DEV, 0x51, 0x04, true, 0x0b, 0x00, 0x00, true},
		{"device fault without mask", 0, 0x70, 0, false, 0x04, 0x00, 0x00, true},
		{"unc without eh", AC_ERR_DEV, 0x51, 0x40, false, 0x03, 0x11, 0x04, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ata_port_operations ops = {};
		ops.error_handler = c.eh ? eh_stub : nullptr;
		ata_port port = {};
		port.ops = &ops;
		port.log_id = 2;
		u8 sense[SCSI_SENSE_BUFFERSIZE];
		memset(sense, 0xee, sizeof(sense));
		scsi_cmnd cmd = {};
		cmd.sense_buffer = sense;
		ata_queued_cmd qc = {};
		qc.ap = &port;
		qc.scsicmd = &cmd;
		qc.err_mask = c.err_mask;
		// The sense is built from the result registers and not from the taskfile that was sent, so
		// these are the ones to fill. The values all differ from one another so that a misplaced
		// byte is seen.
		ata_taskfile &tf = qc.result_tf;
		tf.command = c.status;
		tf.feature = c.error;
		tf.count = 0x11;
		tf.lba_low = 0x22;
		tf.lba_mid = 0x33;
		tf.lba_high = 0x44;
		tf.device = 0xe0;
		tf.prev_count = 0x55;
		tf.prev_lba_low = 0x66;
		tf.prev_lba_mid = 0x77;
		tf.prev_lba_high = 0x88;
		// The prev_ registers are filled in every row but belong in the sense when the command was
		// LBA48. Otherwise their places must read 0.
		if (c.lba48)
			tf.flags = ATA_TFLAG_LBA48;
		host_log_take();
		ata_gen_passthru_sense(&qc);
		EXPECT_EQ(cmd.result, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
		// 0x72 is the descriptor format, where key, ASC and ASCQ are in bytes 1 to 3 and not in
		// bytes 2, 12 and 13 as in the fixed format. Byte 7 counts what follows the eight-byte
		// header: one descriptor of 14 bytes.
		EXPECT_EQ(sense[0], 0x72);
		EXPECT_EQ(sense[1], c.key);
		EXPECT_EQ(sense[2], c.asc);
		EXPECT_EQ(sense[3], c.ascq);
		EXPECT_EQ(sense[7], 14);
		// The descriptor has type 0x09 and length 12, then the extend bit and the error. From
		// there each register follows its prev_ half, and the device and status come last.
		const u8 want[14] = {0x09, 12, (u8)(c.lba48 ? 1 : 0), c.error, (u8)(c.lba48 ? 0x55 : 0), 0x11,
				     (u8)(c.lba48 ? 0x66 : 0), 0x22, (u8)(c.lba48 ? 0x77 : 0), 0x33,
				     (u8)(c.lba48 ? 0x88 : 0), 0x44, 0xe0, c.status};
		EXPECT_EQ(memcmp(sense + 8, want, sizeof(want)), 0);
		EXPECT_EQ(sense[22], 0);	/* the rest was cleared */
		// Only a port without EH says what it translated.
		EXPECT_EQ(host_log_take().find("ata2: translated ATA stat/err") != std::string::npos, !c.eh);
	}
}

// A failed read or write: descriptor sense with the key from the registers
// and an information descriptor naming, in all 48 bits, the block the result
// taskfile gives in the addressing the command used.
TEST(AtaSat, FailedCommandSenseNamesTheBlock)
{
	// The first row gives block 0x1234567 from the device's low nibble 1 and the three low bytes
	// 0x234567; the 0x99, 0x88 and 0x77 must not enter. The CHS rows use the 16 heads and 63
	// sectors set below, so cylinder 2, head 3, sector 5 is block 2209.
	struct Case {
		const char *name;
		unsigned long flags;
		u8 device, lba_low, lba_mid, lba_high, prev_low, prev_mid, prev_high;
		u64 block;
	} cases[] = {
		{"lba28 ignores stale high bytes", ATA_TFLAG_LBA, 0xe1, 0x67, 0x45, 0x23, 0x99, 0x88, 0x77, 0x1234567},
		{"lba48 within 32 bits", ATA_TFLAG_LBA | ATA_TFLAG_LBA48, 0x40, 0x78, 0x56, 0x34, 0x12, 0, 0, 0x12345678},
		{"lba48 past 32 bits", ATA_TFLAG_LBA | ATA_TFLAG_LBA48, 0x40, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01,
		 0x0123456789abull},
		{"chs", 0, 0xa3, 5, 2, 0, 0, 0, 0, (2 * 16 + 3) * 63 + 5 - 1},
		{"chs sector 0 counts as 1", 0, 0xa0, 0, 0, 0, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ata_port_operations ops = {};
		ata_port port = {};
		port.ops = &ops;
		port.log_id = 1;
		ata_device dev = {};
		dev.ap = &port;
		// CHS results can be turned into a block number only with the geometry, so the device
		// needs these two words even though nothing else in it is filled.
		dev.id[3] = 16;
		dev.id[6] = 63;
		u8 sense[SCSI_SENSE_BUFFERSIZE];
		memset(sense, 0xee, sizeof(sense));
		scsi_cmnd cmd = {};
		cmd.sense_buffer = sense;
		ata_queued_cmd qc = {};
		qc.ap = &port;
		qc.dev = &dev;
		qc.scsicmd = &cmd;
		qc.err_mask = AC_ERR_DEV;
		ata_taskfile &tf = qc.result_tf;
		tf.flags = c.flags;
		tf.command = ATA_DRDY | ATA_ERR;
		tf.feature = ATA_UNC;
		tf.device = c.device;
		tf.lba_low = c.lba_low;
		tf.lba_mid = c.lba_mid;
		tf.lba_high = c.lba_high;
		tf.prev_lba_low = c.prev_low;
		tf.prev_lba_mid = c.prev_mid;
		tf.prev_lba_high = c.prev_high;
		host_log_take();
		ata_gen_ata_sense(&qc);
		EXPECT_EQ(ata_tf_read_block(&tf, &dev), c.block);
		EXPECT_EQ(cmd.result, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
		// After the eight-byte header comes an information descriptor of type 0 and length 10,
		// with 0x80 to mark it valid. Its block number is eight bytes, big-endian; the upper two
		// are 0 because an ATA address has at most 48 bits.
		const u8 want[20] = {0x72, MEDIUM_ERROR, 0x11, 0x04, 0, 0, 0, 12, 0x00, 10, 0x80, 0, 0, 0,
				     (u8)(c.block >> 40), (u8)(c.block >> 32), (u8)(c.block >> 24),
				     (u8)(c.block >> 16), (u8)(c.block >> 8), (u8)c.block};
		EXPECT_EQ(memcmp(sense, want, sizeof(want)), 0);
		u64 info = 0;
		// The SCSI layer's own parser must find the same number, which checks the layout from the
		// reader's side as well.
		EXPECT_EQ(scsi_get_sense_info_fld(sense, SCSI_SENSE_BUFFERSIZE, &info), 1);
		EXPECT_EQ(info, c.block);
		EXPECT_EQ(sense[20], 0);	/* the rest was cleared */
		EXPECT_EQ(host_log_take().find("ata1.00: device reported invalid CHS sector 0") != std::string::npos,
			  c.lba_low == 0);
	}
}
}

namespace {

TEST(AtaSat, PassThroughTranslation)
{
	struct pt_case {
		const char *name;
		// Byte 1 holds the protocol shifted left by one, with the extend bit below it and a power
		// of two for the multiple count in its top three bits. In the 16-byte form each register
		// has a high byte ahead of its low byte from byte 3 on; the 12-byte form has the low bytes
		// alone.
		u8 cdb[16];
		unsigned cdb_len;
		dma_data_direction dir;
		unsigned buflen;
		int want;	/* 0 issued, 1 refused with invalid field */
		u8 protocol, command, feature, count, lba_low, lba_mid, lba_high, device;
		bool lba48;
	};
	// The multiple count is accepted with READ MULTIPLE and refused on a plain read; 4 << 5 stands
	// for 2 to the 4th, 16 sectors, the count make_dev gives the disk. Refused rows stop after
	// want and leave the register fields 0, as they are not compared.
	pt_case cases[] = {
		{"16 identify pio in", {ATA_16, 4 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_ID_ATA}, 16, DMA_FROM_DEVICE, 512,
		 0, ATA_PROT_PIO, ATA_CMD_ID_ATA, 0, 1, 0, 0, 0, 0xa0, false},
		{"16 smart with extend", {ATA_16, 3 << 1 | 1, 0x20, 0x11, 0xd0, 0x22, 1, 0x33, 2, 0x44, 0x4f, 0x55, 0xc2, 0xb0, ATA_CMD_SMART}, 16, DMA_NONE, 0,
		 0, ATA_PROT_NODATA, ATA_CMD_SMART, 0xd0, 1, 2, 0x4f, 0xc2, 0xa0, true},
		{"16 device bit follows the slot", {ATA_16, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, ATA_CMD_CHK_POWER}, 16, DMA_NONE, 0,
		 0, ATA_PROT_NODATA, ATA_CMD_CHK_POWER, 0, 0, 0, 0, 0, 0xe0, false},
		{"16 pio out", {ATA_16, 5 << 1, 0x06, 0, 0, 0, 1, 0, 9, 0, 0, 0, 0, 0x40, 0x30}, 16, DMA_TO_DEVICE, 512,
		 0, ATA_PROT_PIO, 0x30, 0, 1, 9, 0, 0, 0x40, false},
		{"16 udma out", {ATA_16, 11 << 1, 0x06, 0, 0, 0, 1, 0, 9, 0, 0, 0, 0, 0x40, 0xca}, 16, DMA_TO_DEVICE, 512,
		 0, ATA_PROT_DMA, 0xca, 0, 1, 9, 0, 0, 0x40, false},
		{"12 no data", {ATA_12, 3 << 1, 0x20, 0x02, 0x05, 0x06, 0x07, 0x08, 0xa0, ATA_CMD_SET_FEATURES}, 12, DMA_NONE, 0,
		 0, ATA_PROT_NODATA, ATA_CMD_SET_FEATURES, 0x02, 0x05, 0x06, 0x07, 0x08, 0xa0, false},
		{"12 dma read", {ATA_12, 6 << 1, 0x0e, 0, 8, 0, 0, 0, 0x40, ATA_CMD_READ}, 12, DMA_FROM_DEVICE, 4096,
		 0, ATA_PROT_DMA, ATA_CMD_READ, 0, 8, 0, 0, 0, 0x40, false},
		{"protocol 0 (hard reset)", {ATA_16, 0 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ATA_CMD_CHK_POWER}, 16, DMA_NONE, 0, 1},
		{"protocol 12 (fpdma)", {ATA_16, 12 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ATA_CMD_CHK_POWER}, 16, DMA_NONE, 0, 1},
		{"set transfer mode refused", {ATA_16, 3 << 1, 0, 0, SETFEATURES_XFER, 0, 0x45, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_SET_FEATURES}, 16, DMA_NONE, 0, 1},
		{"trusted send refused", {ATA_16, 3 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0x5e}, 16, DMA_NONE, 0, 1},
		{"multiple count on a plain read", {ATA_16, 2 << 5 | 4 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_READ}, 16, DMA_FROM_DEVICE, 512, 1},
		{"multiple count on read multiple", {ATA_16, 4 << 5 | 4 << 1, 0x0e, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_READ_MULTI}, 16, DMA_FROM_DEVICE, 8192,
		 0, ATA_PROT_PIO, ATA_CMD_READ_MULTI, 0, 16, 0, 0, 0, 0xa0, false},
		{"read long needs one pio sector", {ATA_16, 3 << 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_READ_LONG}, 16, DMA_NONE, 0, 1},
		{"12 too short", {ATA_12, 3 << 1}, 10, DMA_NONE, 0, 1},
	};
	for (auto &c : cases) {
		ata_device dev = make_dev(16384, false);
		// make_dev sets no transfer mode. The DMA rows need one, since the same command is refused
		// below on a device whose mode is 0xff.
		dev.dma_mode = XFER_UDMA_0 + 5;
		ata_taskfile tf;
		unsigned nbytes = 0;
		int result = -1;
		u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
		int r = xlat_cdb(&dev, c.cdb, c.cdb_len, 3, &tf, &nbytes, &result, sense, c.dir, c.buflen);
		ASSERT_EQ(r, c.want) << c.name;
		if (r) {
			EXPECT_EQ(result, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION) << c.name;
			EXPECT_EQ(sense[2], ILLEGAL_REQUEST) << c.name;
			EXPECT_EQ(sense[12], 0x24) << c.name;
			continue;
		}
		EXPECT_EQ(tf.protocol, c.protocol) << c.name;
		EXPECT_EQ(tf.command, c.command) << c.name;
		EXPECT_EQ(tf.feature, c.feature) << c.name;
		EXPECT_EQ(tf.count, c.count) << c.name;
		EXPECT_EQ(tf.lba_low, c.lba_low) << c.name;
		EXPECT_EQ(tf.lba_mid, c.lba_mid) << c.name;
		EXPECT_EQ(tf.lba_high, c.lba_high) << c.name;
		// The bit that selects device 0 or 1 is replaced by the slot's own: 0xb0 in the CDB
		// becomes 0xa0 and 0xf0 becomes 0xe0 on device 0. A caller cannot address the other device
		// on the port this way.
		EXPECT_EQ(tf.device, c.device) << c.name;
		EXPECT_EQ((tf.flags & ATA_TFLAG_LBA48) != 0, c.lba48) << c.name;
		EXPECT_EQ((tf.flags & ATA_TFLAG_WRITE) != 0, c.dir == DMA_TO_DEVICE) << c.name;
		// Here the byte count is the size of the SCSI command's buffer, unlike the reads and
		// writes above, whose count comes from the CDB.
		EXPECT_EQ(nbytes, c.buflen) << c.name;
		// The sense for a pass-through command is built from the result registers, so the slot has
		// to ask for them to be kept.
		EXPECT_TRUE(last_qc_flags & ATA_QCFLAG_RESULT_TF) << c.name;
		// A single row sets the extend bit, so the high bytes of its CDB, 0x11 to 0x55, are
		// compared as constants.
		if (c.lba48) {
			EXPECT_EQ(tf.prev_feature, 0x11) << c.name;
			EXPECT_EQ(tf.prev_count, 0x22) << c.name;
			EXPECT_EQ(tf.prev_lba_low, 0x33) << c.name;
			EXPECT_EQ(tf.prev_lba_mid, 0x44) << c.name;
			EXPECT_EQ(tf.prev_lba_high, 0x55) << c.name;
		}
	}
	// DMA on a device without a DMA mode is refused; the slot's device bit is set for device 1.
	ata_device pio = make_dev(16384, false);
	pio.dma_mode = 0xff;
	ata_taskfile tf;
	unsigned nbytes;
	int result;
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	u8 dma[12] = {ATA_12, 6 << 1, 0x0e, 0, 8, 0, 0, 0, 0x40, ATA_CMD_READ};
	EXPECT_EQ(xlat_cdb(&pio, dma, 12, 0, &tf, &nbytes, &result, sense, DMA_FROM_DEVICE, 4096), 1);
	ata_device slave = make_dev(16384, false);
	slave.devno = 1;
	u8 chk[16] = {ATA_16, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_CHK_POWER};
	ASSERT_EQ(xlat_cdb(&slave, chk, 16, 0, &tf, &nbytes, &result, sense), 0);
	EXPECT_EQ(tf.device, 0xb0);
}

TEST(AtaSat, VerifyAndFlushEdges)
{
	ata_device dev = make_dev(16384, false);
	ata_taskfile tf;
	unsigned nbytes;
	int result;
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	// VERIFY(16) at the end is out of range; one block before it is issued.
	u8 v16_end[16] = {VERIFY_16, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0, 0, 0, 1};
	EXPECT_EQ(xlat_cdb(&dev, v16_end, 16, 0, &tf, &nbytes, &result, sense), 1);
	EXPECT_EQ(sense[12], 0x21);
	u8 v16_last[16] = {VERIFY_16, 0, 0, 0, 0, 0, 0, 0, 0x3f, 0xff, 0, 0, 0, 1};
	ASSERT_EQ(xlat_cdb(&dev, v16_last, 16, 0, &tf, &nbytes, &result, sense), 0);
	EXPECT_EQ(tf.command, ATA_CMD_VERIFY);
	// The LBA bit must be set, or the drive would take the three address registers for a cylinder
	// and sector.
	EXPECT_EQ(tf.device & 0x40, 0x40);
	EXPECT_EQ(tf_lba(tf), 16383u);
	// More than 256 blocks needs the EXT form.
	ata_device big = make_dev((u64)1 << 30, false);
	u8 v10_big[10] = {VERIFY, 0, 0, 0, 0, 0, 0, 0x10, 0x00};
	ASSERT_EQ(xlat_cdb(&big, v10_big, 10, 0, &tf, &nbytes, &result, sense), 0);
	// 0x1000 is 4096 blocks, more than the eight-bit count of the LBA28 command can express. The
	// size of the disk does not matter here; the address is 0.
	EXPECT_EQ(tf.command, ATA_CMD_VERIFY_EXT);
	EXPECT_EQ((u32)tf.prev_count << 8 | tf.count, 0x1000u);
	// Without LBA48 the same is out of range.
	ata_device old = make_dev(1000000, false, false);
	EXPECT_EQ(xlat_cdb(&old, v10_big, 10, 0, &tf, &nbytes, &result, sense), 1);
	EXPECT_EQ(sense[12], 0x21);
	// SYNCHRONIZE CACHE: FLUSH CACHE without the EXT feature, simulated without any flush.
	ata_device noext = make_dev(16384, false);
	// The translator picks between the two flush commands by this flag, so clearing it is enough;
	// the IDENTIFY words are left as they were.
	noext.flags &= ~ATA_DFLAG_FLUSH_EXT;
	u8 sync[10] = {SYNCHRONIZE_CACHE};
	ASSERT_EQ(xlat_cdb(&noext, sync, 10, 0, &tf, &nbytes, &result, sense), 0);
	EXPECT_EQ(tf.command, ATA_CMD_FLUSH);
	EXPECT_EQ(tf.protocol, ATA_PROT_NODATA);
	ata_device noflush = make_dev(16384, false);
	// Whether SYNCHRONIZE CACHE is translated at all is read from the IDENTIFY words, so here the
	// words change and not the flags. The flush bits and the enabled write cache are both cleared,
	// and the lookup then gives no translator.
	noflush.id[83] &= (u16)~0x3000;
	noflush.id[85] &= (u16)~0x20;
	EXPECT_EQ(xlat_cdb(&noflush, sync, 10, 0, &tf, &nbytes, &result, sense), 2);
	// START STOP UNIT: start reads the first sector; a power condition is refused.
	u8 start[6] = {START_STOP, 0, 0, 0, 0x01};
	ASSERT_EQ(xlat_cdb(&dev, start, 6, 0, &tf, &nbytes, &result, sense), 0);
	EXPECT_EQ(tf.command, ATA_CMD_VERIFY);
	EXPECT_EQ(tf.count, 1);
	u8 power[6] = {START_STOP, 0, 0, 0, 0x20};
	EXPECT_EQ(xlat_cdb(&dev, power, 6, 0, &tf, &nbytes, &result, sense), 1);
	EXPECT_EQ(sense[12], 0x24);
}

TEST(AtaSat, SimulatedPagesAndLengths)
{
	ata_device dev = make_dev(16384, true);
	// The 64 bytes past the response buffer's size give the last length check room to see whether
	// a copy runs over.
	static u8 buf[ATA_SCSI_RBUF_SIZE + 64];
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	// All pages with a block descriptor: 4 + 8 + 12 + 20 + 12 bytes.
	u8 all6[6] = {MODE_SENSE, 0, 0x3f, 0, 255};
	memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(simulate(&dev, all6, 6, buf, 255, sense), 0);
	// 56 bytes in all, less the length byte itself. The header and descriptor take 12, so the
	// pages start at 12, 24 and 44, which is where their codes are checked.
	EXPECT_EQ(buf[0], 55);
	EXPECT_EQ(buf[3], 8);
	EXPECT_EQ(scsi_get_be32(buf + 8), 512u);	/* block length in the descriptor */
	EXPECT_EQ(buf[12], 0x01);
	EXPECT_EQ(buf[24], 0x08);
	EXPECT_EQ(buf[44], 0x0a);
	EXPECT_EQ(buf[56], 0);		/* zeroed buffer past the answer */
	u8 all10[10] = {MODE_SENSE_10, 0x08, 0x3f, 0, 0, 0, 0, 0, 255};
	ASSERT_EQ(simulate(&dev, all10, 10, buf, 255, sense), 0);
	// The 10-byte form has an eight-byte header and a two-byte length that does not count itself:
	// 8 + 44 - 2 = 50. Its 0x08 bit leaves out the descriptor, so byte 7 is 0.
	EXPECT_EQ(buf[0] << 8 | buf[1], 8 + 44 - 2);
	EXPECT_EQ(buf[7], 0);
	// Byte 3 asks for subpage 1, which is refused even though page 0x08 itself is served.
	u8 sub[6] = {MODE_SENSE, 0, 0x08, 0x01, 255};
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(simulate(&dev, sub, 6, buf, 255, sense), DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(sense[12], 0x24);
	EXPECT_EQ(buf[0], 0xee);	/* a refused command leaves the caller's data alone */
	// Page 0x83: the serial twice, the model once.
	u8 vpd83[6] = {INQUIRY, 1, 0x83, 0, 255};
	ASSERT_EQ(simulate(&dev, vpd83, 6, buf, 255, sense), 0);
	// 0x60 is 96: a four-byte descriptor header with the 20-character serial, then another header
	// with 8 characters of vendor, 40 of model and the 20 of the serial again. Counting from the
	// four-byte page header, the texts begin at 8, 32 and 80.
	EXPECT_EQ(buf[3], 0x60);
	EXPECT_EQ(memcmp(buf + 8, "QM00001", 7), 0);
	EXPECT_EQ(memcmp(buf + 32, "ATA     QEMU HARDDISK", 21), 0);
	EXPECT_EQ(memcmp(buf + 80, "QM00001", 7), 0);
	u8 vpd80[6] = {INQUIRY, 1, 0x80, 0, 255};
	ASSERT_EQ(simulate(&dev, vpd80, 6, buf, 255, sense), 0);
	EXPECT_EQ(memcmp(buf, "\x00\x80\x00\x14QM00001", 11), 0);
	u8 cmddt[6] = {INQUIRY, 2, 0, 0, 255};
	EXPECT_EQ(simulate(&dev, cmddt, 6, buf, 255, sense), DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
	// READ CAPACITY(16) with 4 KiB physical sectors aligned at 1.
	ata_device adv = make_dev(16384, true);
	adv.id[106] = 0x6003;
	adv.id[209] = 0x4001;
	u8 rc16[16] = {SERVICE_ACTION_IN, SAI_READ_CAPACITY_16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
	ASSERT_EQ(simulate(&adv, rc16, 16, buf, 32, sense), 0);
	// The exponent 3 means 8 logical blocks of 512 bytes in a physical one. With logical block 0
	// lying one block into its physical block, the first aligned address is 8 - 1 = 7.
	EXPECT_EQ(buf[13], 3);
	EXPECT_EQ(buf[14] << 8 | buf[15], 7);
	// REPORT LUNS names LUN 0 only; the copy stops at the caller's room.
	u8 luns[12] = {REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16};
	memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(simulate(&dev, luns, 12, buf, 16, sense), 0);
	// The list length counts one eight-byte entry and leaves out the eight-byte header, so the
	// whole answer is 16 bytes.
	EXPECT_EQ(buf[3], 8);
	EXPECT_EQ(buf[8], 0);
	EXPECT_EQ(buf[16], 0xee);
	// A buffer larger than the response buffer gets at most its 4096 bytes.
	memset(buf, 0xee, sizeof(buf));
	u8 tur[6] = {TEST_UNIT_READY};
	ASSERT_EQ(simulate(&dev, tur, 6, buf, sizeof(buf), sense), 0);
	// TEST UNIT READY has no data of its own, yet the zeroed response buffer is copied out up to
	// its full size.
	EXPECT_EQ(buf[ATA_SCSI_RBUF_SIZE - 1], 0);
	EXPECT_EQ(buf[ATA_SCSI_RBUF_SIZE], 0xee);
	// SEND DIAGNOSTIC: only the default self-test.
	u8 diag_ok[6] = {SEND_DIAGNOSTIC, 0x04};
	EXPECT_EQ(simulate(&dev, diag_ok, 6, buf, 0, sense), 0);
	// The same self-test bit with a parameter list length of 1 is refused.
	u8 diag_bad[6] = {SEND_DIAGNOSTIC, 0x04, 0, 0, 1};
	EXPECT_EQ(simulate(&dev, diag_bad, 6, buf, 0, sense), DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
	u8 msel[6] = {MODE_SELECT, 0x10, 0, 0, 12};
	EXPECT_EQ(simulate(&dev, msel, 6, buf, 12, sense), DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(sense[12], 0x24);
}

// Block device characteristics: rotation rate and form factor, only from
// ATA-7 or later devices and only for values the words can hold.
TEST(AtaSat, BlockCharacteristicsPage)
{
	struct {
		const char *name;
		// The highest bit set in word 80 gives the ATA version: 0x01f0 is version 8, 0x00f0
		// version 7 and 0x0070 version 6. 0xffff counts as no version, not as a very high one.
		u16 w80, w168, w217;
		// The rate is split into two bytes: 7200 is 0x1c20, so 0x1c and 0x20. The value 1 means a
		// disk that does not rotate and passes, although it lies below the smallest real rate of
		// 0x0401.
		u8 rate_hi, rate_lo, form;
	} cases[] = {
		{"solid state, 2.5 inch", 0x01f0, 0x0003, 0x0001, 0x00, 0x01, 3},
		{"7200 rpm", 0x00f0, 0x0002, 7200, 7200 >> 8, 7200 & 0xff, 2},
		{"rate below 0x0401 is reserved", 0x00f0, 0x0002, 0x0400, 0, 0, 2},
		{"form factor above 5 is reserved", 0x00f0, 0x0006, 0x0001, 0, 1, 0},
		{"ATA-6 says nothing", 0x0070, 0x0003, 0x0001, 0, 0, 0},
		{"no version word", 0xffff, 0x0003, 0x0001, 0, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ata_device dev = make_dev(16384, false);
		// The page is built from the words when INQUIRY arrives, so setting them after make_dev is
		// enough.
		dev.id[80] = c.w80;
		dev.id[168] = c.w168;
		dev.id[217] = c.w217;
		u8 buf[64], sense[SCSI_SENSE_BUFFERSIZE] = {};
		u8 cdb[6] = {INQUIRY, 1, 0xb1, 0, 64};
		ASSERT_EQ(simulate(&dev, cdb, 6, buf, sizeof(buf), sense), 0);
		EXPECT_EQ(buf[1], 0xb1);
		// 0x3c is 60 bytes after the four-byte header, which fills the 64-byte buffer exactly.
		EXPECT_EQ(buf[3], 0x3c);
		EXPECT_EQ(buf[4], c.rate_hi);
		EXPECT_EQ(buf[5], c.rate_lo);
		EXPECT_EQ(buf[7], c.form);
	}
}

// The opcode table: which commands become ATA commands and which are answered.
TEST(AtaSat, OpcodeDispatch)
{
	ata_device dev = make_dev(16384, true);
	struct {
		// A null function sends the opcode to the simulation, where 0xa8, READ(12), ends up with
		// the other untranslated ones. SYNCHRONIZE CACHE gets its translator here because make_dev
		// reports the flush commands.
		u8 op;
		ata_xlat_func_t fn;
	} rows[] = {
		{READ_6, ata_scsi_rw_xlat},	{READ_10, ata_scsi_rw_xlat},	  {READ_16, ata_scsi_rw_xlat},
		{WRITE_6, ata_scsi_rw_xlat},	{WRITE_10, ata_scsi_rw_xlat},	  {WRITE_16, ata_scsi_rw_xlat},
		{VERIFY, ata_scsi_verify_xlat}, {VERIFY_16, ata_scsi_verify_xlat}, {SYNCHRONIZE_CACHE, ata_scsi_flush_xlat},
		{ATA_12, ata_scsi_pass_thru},	{ATA_16, ata_scsi_pass_thru},	  {START_STOP, ata_scsi_start_stop_xlat},
		{INQUIRY, nullptr},		{MODE_SENSE, nullptr},		  {READ_CAPACITY, nullptr},
		{TEST_UNIT_READY, nullptr},	{0xa8, nullptr},
	};
	for (auto &r : rows)
		EXPECT_EQ(ata_get_xlat_func(&dev, r.op), r.fn) << std::hex << int(r.op);
}

}

// Its address is what PacketTranslation compares against complete_fn; the body is never needed
// there.
extern "C" void atapi_qc_complete(ata_queued_cmd *) {}

// The slot a port without EH sends again, and the slots given back.
namespace {
ata_queued_cmd *issued_qc;
// A copy taken at the moment of issue, so the checks see what was sent even if the slot changes
// later.
ata_taskfile issued_tf;
int freed_slots;
}
extern "C" void ata_sg_init(ata_queued_cmd *qc, sg_entry *sg, unsigned int n_elem)
{
	qc->sg = sg;
	qc->n_elem = n_elem;
}
// Records the slot and returns without completing it. The test decides when the command ends, by
// calling complete_fn itself.
extern "C" void ata_qc_issue(ata_queued_cmd *qc)
{
	issued_qc = qc;
	issued_tf = qc->tf;
}
// Counting the calls shows a slot that is leaked or given back twice.
extern "C" void ata_qc_free(ata_queued_cmd *qc)
{
	freed_slots++;
	qc->flags = 0;
}

namespace {
// A nonzero return from check_atapi_dma refuses DMA, and the command then goes by PIO.
int port_forbids_dma(ata_queued_cmd *) { return 1; }

// Packet commands: the CDB as it stands, PIO where the length or the port
// rules out DMA, the byte-count limit rounded up to even and capped.
TEST(AtaSat, PacketTranslation)
{
	struct {
		const char *name;
		u8 op;
		dma_data_direction dir;
		unsigned len;
		unsigned long dflags;
		unsigned int horkage;
		bool port_forbids;
		u8 protocol, feature;
		// The limit is a 16-bit byte count spread over lba_mid and lba_high and has to be even: 37
		// becomes 38. 65536 would not fit in 16 bits, so it is capped at 0xfc00, while nbytes
		// keeps the full length.
		unsigned limit;
		bool write;
	} rows[] = {
		{"no data", TEST_UNIT_READY, DMA_NONE, 0, 0, 0, false, ATAPI_PROT_NODATA, 0, 0, false},
		{"odd inquiry by pio", INQUIRY, DMA_FROM_DEVICE, 37, 0, 0, false, ATAPI_PROT_PIO, 0, 38, false},
		{"multiple of 16 by dma", READ_10, DMA_FROM_DEVICE, 2048, 0, 0, false, ATAPI_PROT_DMA, ATAPI_PKT_DMA, 2048, false},
		{"dmadir device reading", READ_10, DMA_FROM_DEVICE, 2048, ATA_DFLAG_DMADIR, 0, false, ATAPI_PROT_DMA,
		 ATAPI_PKT_DMA | ATAPI_DMADIR, 2048, false},
		{"dmadir device writing", WRITE_10, DMA_TO_DEVICE, 2048, ATA_DFLAG_DMADIR, 0, false, ATAPI_PROT_DMA, ATAPI_PKT_DMA,
		 2048, true},
		{"quirk allows odd dma", INQUIRY, DMA_FROM_DEVICE, 36, 0, ATA_HORKAGE_ATAPI_MOD16_DMA, false, ATAPI_PROT_DMA,
		 ATAPI_PKT_DMA, 36, false},
		{"port refuses dma", READ_10, DMA_FROM_DEVICE, 2048, 0, 0, true, ATAPI_PROT_PIO, 0, 2048, false},
		{"pio-only device", READ_10, DMA_FROM_DEVICE, 2048, ATA_DFLAG_PIO, 0, false, ATAPI_PROT_PIO, 0, 2048, false},
		{"limit capped", READ_10, DMA_FROM_DEVICE, 65536, 0, 0, false, ATAPI_PROT_DMA, ATAPI_PKT_DMA, 0xfc00, false},
	};
	static u8 data[65536];
	for (auto &r : rows) {
		ata_port_operations ops = {};
		if (r.port_forbids)
			ops.check_atapi_dma = port_forbids_dma;
		ata_port ap = {};
		ap.ops = &ops;
		ata_device dev = {};
		dev.ap = &ap;
		dev.class_ = ATA_DEV_ATAPI;
		dev.cdb_len = 12;
		dev.flags = r.dflags;
		dev.horkage = r.horkage;
		u8 cdb[12] = {r.op, 0, 0, 0, 5, 0, 0, 0, 1};
		u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
		fake_cmd f;
		setup_cmd(f, cdb, 10, sense, r.len ? data : nullptr, r.len, r.dir);
		ata_queued_cmd qc = {};
		qc.ap = &ap;
		qc.dev = &dev;
		qc.scsicmd = &f.cmd;
		// The fill shows how far the packet is written: ten CDB bytes, then zeros up to the
		// device's cdb_len of 12, and nothing beyond.
		memset(qc.cdb, 0xaa, sizeof(qc.cdb));
		ASSERT_EQ(atapi_xlat(&qc), 0u) << r.name;
		EXPECT_EQ(qc.tf.command, ATA_CMD_PACKET) << r.name;
		EXPECT_EQ(qc.tf.protocol, r.protocol) << r.name;
		EXPECT_EQ(qc.tf.feature, r.feature) << r.name;
		EXPECT_EQ((unsigned)(qc.tf.lba_high << 8 | qc.tf.lba_mid), r.limit) << r.name;
		EXPECT_EQ((qc.tf.flags & ATA_TFLAG_WRITE) != 0, r.write) << r.name;
		EXPECT_EQ(qc.nbytes, r.len) << r.name;
		EXPECT_EQ(memcmp(qc.cdb, cdb, 10), 0) << r.name;
		EXPECT_EQ(qc.cdb[10], 0) << r.name;	/* zeroed up to the packet length */
		EXPECT_EQ(qc.cdb[12], 0xaa) << r.name;
		EXPECT_EQ(qc.complete_fn, atapi_qc_complete) << r.name;
	}
}
}

// A packet or pass-through request whose list the block layer ran on past
// the data (a pad to whole words, the drain buffer for a reply longer than
// asked for): the command moves the whole list, and the device is told of
// the transfer alone.
TEST(AtaSat, PacketAndPassThroughCarryThePadAndDrain)
{
	static u8 data[4096];
	const struct {
		const char *name;
		// For the odd reply, 3 bytes of pad take 37 to 40 and the drain adds 16384. nbytes covers
		// the sum, but the limit told to the device comes from 37 alone and is 38.
		unsigned len, extra;
		unsigned limit;
	} rows[] = {
		{"drain after an even reply", 36, 16384, 36},
		{"pad and drain after an odd reply", 37, 3 + 16384, 38},
		{"nothing added", 36, 0, 36},
	};
	for (const auto &r : rows) {
		ata_port_operations ops = {};
		ata_port ap = {};
		ap.ops = &ops;
		ata_device dev = {};
		dev.ap = &ap;
		dev.class_ = ATA_DEV_ATAPI;
		dev.cdb_len = 12;
		u8 cdb[12] = {INQUIRY, 0, 0, 0, 96};
		u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
		fake_cmd f;
		setup_cmd(f, cdb, 6, sense, data, r.len, DMA_FROM_DEVICE);
		request rq = {};
		rq.extra_len = r.extra;
		f.cmd.request = &rq;
		ata_queued_cmd qc = {};
		qc.ap = &ap;
		qc.dev = &dev;
		qc.scsicmd = &f.cmd;
		ASSERT_EQ(atapi_xlat(&qc), 0u) << r.name;
		EXPECT_EQ(qc.nbytes, r.len + r.extra) << r.name;
		EXPECT_EQ(qc.pad_bytes, r.extra) << r.name;
		EXPECT_EQ((unsigned)(qc.tf.lba_high << 8 | qc.tf.lba_mid), r.limit) << r.name;
		// Nothing to move: nothing added.
		setup_cmd(f, cdb, 6, sense, nullptr, 0, DMA_NONE);
		// The request still carries its extra_len, so the zeros below show that an empty transfer
		// leaves it out.
		f.cmd.request = &rq;
		qc = {};
		qc.ap = &ap;
		qc.dev = &dev;
		qc.scsicmd = &f.cmd;
		ASSERT_EQ(atapi_xlat(&qc), 0u) << r.name;
		EXPECT_EQ(qc.nbytes, 0u) << r.name;
		EXPECT_EQ(qc.pad_bytes, 0u) << r.name;
	}
	ata_device disk = make_dev(16384, false);
	u8 id_cdb[16] = {ATA_16, 4 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xa0, ATA_CMD_ID_ATA};
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
	fake_cmd f;
	// xlat_cdb has no way to attach a request, so the slot is put together by hand and the
	// translator called directly.
	setup_cmd(f, id_cdb, 16, sense, data, 512, DMA_FROM_DEVICE);
	request rq = {};
	rq.extra_len = 16384;
	f.cmd.request = &rq;
	ata_queued_cmd qc = {};
	qc.ap = disk.ap;
	qc.dev = &disk;
	qc.scsicmd = &f.cmd;
	ata_tf_reset(&disk, &qc.tf);
	ASSERT_EQ(ata_scsi_pass_thru(&qc), 0u);
	EXPECT_EQ(qc.nbytes, 512u + 16384);
	EXPECT_EQ(qc.pad_bytes, 16384u);
}

// A packet command the device failed on a port without EH: the same slot
// asks the device for its sense into the command's sense buffer, which
// holds the error register's key meanwhile, and the command finishes when
// the sense comes; a REQUEST SENSE that fails on the way gives the
// registers' sense instead.
TEST(AtaSat, PacketSenseRequestedWithoutEH)
{
	const struct {
		const char *name;
		unsigned long port_flags;
		// The PIO row tells the device how many bytes to expect; with DMA the byte-count limit
		// stays 0.
		u8 protocol, feature, limit;
	} rows[] = {
		{"by pio", 0, ATAPI_PROT_PIO, 0, SCSI_SENSE_BUFFERSIZE},
		{"pio through dma", ATA_FLAG_PIO_DMA, ATAPI_PROT_DMA, ATAPI_PKT_DMA, 0},
	};
	for (const auto &r : rows) {
		ata_port_operations ops = {};
		ata_port ap = {};
		ap.ops = &ops;
		ap.flags = r.port_flags;
		ata_device dev = {};
		dev.ap = &ap;
		dev.class_ = ATA_DEV_ATAPI;
		dev.cdb_len = 12;
		static u8 data[2048];
		u8 cdb[12] = {READ_10, 0, 0, 0, 0, 9, 0, 0, 1};
		u8 sense[SCSI_SENSE_BUFFERSIZE];
		memset(sense, 0xcc, sizeof(sense));
		fake_cmd f;
		setup_cmd(f, cdb, 10, sense, data, 2048, DMA_FROM_DEVICE);
		ata_queued_cmd qc = {};
		qc.ap = &ap;
		qc.dev = &dev;
		qc.tag = 5;
		qc.scsicmd = &f.cmd;
		qc.scsidone = count_done;
		qc.flags = ATA_QCFLAG_ACTIVE | ATA_QCFLAG_IO;
		qc.err_mask = AC_ERR_DEV;
		qc.nbytes = 2048;
		qc.result_tf.command = ATA_DRDY | ATA_ERR;
		// The upper four bits of a packet device's error register are the sense key, so 0x54 gives
		// key 5; the 4 below is the aborted bit.
		qc.result_tf.feature = 0x54;	/* key 5 in the error register */
		issued_qc = nullptr;
		freed_slots = 0;
		// Reuses the failed command's slot. Until the device answers, the command must not be
		// finished nor the slot freed, or its tag and sense buffer could go to another command
		// while the transfer is still running.
		atapi_request_sense(&qc);
		ASSERT_EQ(issued_qc, &qc) << r.name;
		EXPECT_EQ(f.done_calls, 0) << r.name;
		EXPECT_EQ(freed_slots, 0) << r.name;
		// Until the device's own sense arrives, the buffer holds a fixed-format block with the key
		// alone. The 0xcc fill must be gone, hence the zero ASC.
		EXPECT_EQ(sense[0], 0x70) << r.name;
		EXPECT_EQ(sense[2], 0x05) << r.name;
		EXPECT_EQ(sense[12], 0) << r.name;
		EXPECT_EQ(issued_tf.command, ATA_CMD_PACKET) << r.name;
		EXPECT_EQ(issued_tf.protocol, r.protocol) << r.name;
		EXPECT_EQ(issued_tf.feature, r.feature) << r.name;
		EXPECT_EQ(issued_tf.lba_mid, r.limit) << r.name;
		EXPECT_EQ(issued_tf.flags & (ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_WRITE),
			  (unsigned long)(ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE)) << r.name;
		EXPECT_EQ(qc.cdb[0], REQUEST_SENSE) << r.name;
		EXPECT_EQ(qc.cdb[4], SCSI_SENSE_BUFFERSIZE) << r.name;
		EXPECT_EQ(qc.cdb[2], 0) << r.name;
		EXPECT_EQ(qc.nbytes, (unsigned)SCSI_SENSE_BUFFERSIZE) << r.name;
		EXPECT_EQ(qc.dma_dir, DMA_FROM_DEVICE) << r.name;
		ASSERT_EQ(qc.n_elem, 1u) << r.name;
		// The transfer uses the slot's own one-entry list, pointing at the sense buffer, so the
		// original command's data list is not touched.
		EXPECT_EQ(qc.sg, &qc.sgent) << r.name;
		EXPECT_EQ(qc.sgent.length, (unsigned)SCSI_SENSE_BUFFERSIZE) << r.name;
		// The first failure must be wiped here, because atapi_sense_complete reads err_mask to
		// tell whether the REQUEST SENSE itself worked.
		EXPECT_EQ(qc.err_mask, 0u) << r.name;
		// The slot was not freed, as freed_slots is still 0, so these flags were cleared by
		// atapi_request_sense and not by ata_qc_free.
		EXPECT_EQ(qc.flags, 0ul) << r.name;
		EXPECT_EQ(qc.tag, 5u) << r.name;
		EXPECT_EQ(qc.scsicmd, &f.cmd) << r.name;
		EXPECT_EQ(qc.complete_fn, atapi_sense_complete) << r.name;

		// The device answered: its sense stands.
		sense[2] = ILLEGAL_REQUEST;
		sense[12] = 0x21;
		f.cmd.result = SAM_STAT_CHECK_CONDITION;
		// Plays the device's completion. With err_mask at 0 the sense and the result just stored
		// must be left as they are, and the slot freed after one call to scsidone.
		qc.complete_fn(&qc);
		EXPECT_EQ(f.done_calls, 1) << r.name;
		EXPECT_EQ(freed_slots, 1) << r.name;
		EXPECT_EQ(f.cmd.result, SAM_STAT_CHECK_CONDITION) << r.name;
		EXPECT_EQ(sense[0], 0x70) << r.name;
		EXPECT_EQ(sense[12], 0x21) << r.name;
	}
	// The REQUEST SENSE failed on the bus: the registers' sense.
	ata_port_operations ops = {};
	ata_port ap = {};
	ap.ops = &ops;
	ata_device dev = {};
	dev.ap = &ap;
	dev.class_ = ATA_DEV_ATAPI;
	// Starts as fixed format so that the 0x72 expected below proves the block was rebuilt.
	u8 sense[SCSI_SENSE_BUFFERSIZE] = {0x70};
	fake_cmd f;
	u8 cdb[6] = {TEST_UNIT_READY};
	setup_cmd(f, cdb, 6, sense, nullptr, 0, DMA_NONE);
	ata_queued_cmd qc = {};
	qc.ap = &ap;
	qc.dev = &dev;
	qc.scsicmd = &f.cmd;
	qc.scsidone = count_done;
	// An error in the mask at this point means the sense never came, so what the device would have
	// said is unknown and the registers are the best that is left.
	qc.err_mask = AC_ERR_ATA_BUS;
	qc.result_tf.command = ATA_DRDY | ATA_ERR;
	qc.result_tf.feature = ATA_ABORTED;
	freed_slots = 0;
	atapi_sense_complete(&qc);
	EXPECT_EQ(f.done_calls, 1);
	EXPECT_EQ(freed_slots, 1);
	EXPECT_EQ(f.cmd.result, DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(sense[0], 0x72);
	// The first descriptor is the one with the ATA registers, as in
	// PassThroughSenseCarriesTheRegisters.
	EXPECT_EQ(sense[8], 0x09);
}
