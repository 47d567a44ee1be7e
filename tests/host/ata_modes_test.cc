// Transfer modes, the quirk table, "libata.force" items and the firmware
// task-file filter, from small IDENTIFY fixtures.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/libata.h"

namespace {

// One "libata.force" item with the entry it starts from and the expected outcome. A port or device
// of -1 means no number was given. When rc is not 0 only the reason is compared, so the last three
// fields of such a row are never read.
struct ForceCase {
	const char *item;
	int prev_port, prev_device;	/* the entry before the item */
	int rc;
	const char *reason;
	int port, device;
	const char *name;
};

TEST(AtaForce, ItemsParseToTheirEntries)
{
	// An exact name wins; otherwise a prefix must fit a single name. "1.5G" is therefore enough
	// for "1.5Gbps", while "udma" and "no" fit several names and fail. Letter case and the spaces
	// around the ID and the value do not count.
	const ForceCase cases[] = {
		{"1:noncq", -1, -1, 0, nullptr, 1, -1, "noncq"},
		{"udma33", 1, -1, 0, nullptr, 1, -1, "udma33"},
		{"udma", -1, -1, -EINVAL, "ambigious value", -1, -1, nullptr},
		{"x:udma5", -1, -1, -EINVAL, "invalid port/link", -1, -1, nullptr},
		{"1.a:udma5", -1, -1, -EINVAL, "invalid device", -1, -1, nullptr},
		{"1x:udma5", -1, -1, -EINVAL, "invalid port/link", -1, -1, nullptr},
		{"1.2b:udma5", -1, -1, -EINVAL, "invalid device", -1, -1, nullptr},
		{"2.1:pio4", -1, -1, 0, nullptr, 2, 1, "pio4"},
		{"pio4", 2, 1, 0, nullptr, 2, 1, "pio4"},
		{" 3.15 : 1.5G", -1, -1, 0, nullptr, 3, 15, "1.5Gbps"},
		{"UDMA/133", -1, -1, 0, nullptr, -1, -1, "udma/133"},
		{"udma1", -1, -1, 0, nullptr, -1, -1, "udma1"},	/* exact beats prefix of udma16 */
		{"short", -1, -1, 0, nullptr, -1, -1, "short40c"},
		{"nor", -1, -1, 0, nullptr, -1, -1, "norst"},
		{"fast", -1, -1, -EINVAL, "unknown value", -1, -1, nullptr},
		{"4:", -1, -1, -EINVAL, "unknown value", -1, -1, nullptr},
		{"no", -1, -1, -EINVAL, "ambigious value", -1, -1, nullptr},
	};
	for (const ForceCase &c : cases) {
		SCOPED_TRACE(c.item);
		std::string buf = c.item;
		char *cur = buf.data();
		// The entry starts with the previous item's numbers, since an item without an ID inherits
		// them: "pio4" after port 2, device 1 stays at 2.1. An item with its own ID replaces both.
		ata_force_ent ent = {.port = c.prev_port, .device = c.prev_device, .param = {}};
		const char *reason = nullptr;
		int rc = ata_parse_force_one(&cur, &ent, &reason);
		EXPECT_EQ(rc, c.rc);
		if (rc) {
			EXPECT_STREQ(reason, c.reason);
			continue;
		}
		EXPECT_EQ(ent.port, c.port);
		EXPECT_EQ(ent.device, c.device);
		EXPECT_STREQ(ent.param.name, c.name);
	}
}

TEST(AtaForce, StringKeepsGoodItemsAndLaterOnesWin)
{
	// Taking the log also empties it, so the search below sees only what this parse prints.
	host_log_take();
	// Six items give five entries, because "x:pio2" gets none. The table becomes 0 noncq, 1 udma33
	// and 2 40c, all for port 1, then 3 pio4 and 4 mwdma2, both for 2.1. The indexes checked below
	// follow from this.
	EXPECT_EQ(ata_parse_force_param("1:noncq,udma33,x:pio2,40c,2.1:pio4,mwdma2"), 5);
	std::string log = host_log_take();
	EXPECT_NE(log.find("ata: failed to parse force parameter \"x\" (invalid port/link)"), std::string::npos);
	// A failed item does not change the ID the next items take.
	EXPECT_EQ(ata_force_tbl[2].port, 1);
	EXPECT_EQ(ata_force_tbl[4].port, 2);
	EXPECT_EQ(ata_force_tbl[4].device, 1);

	ata_port ap = {};
	ap.log_id = 1;
	ap.cable = ATA_CBL_SATA;
	ata_force_cbl(&ap);
	EXPECT_EQ(ap.cable, (unsigned int)ATA_CBL_PATA40);

	ata_device dev = {};
	dev.ap = &ap;
	dev.pio_mask = 0x1f;
	dev.mwdma_mask = 0x7;
	dev.udma_mask = 0x7f;
	// The port 1 entries carry no device number, so they apply to this device although its devno
	// is simply 0.
	ata_force_horkage(&dev);
	EXPECT_EQ(dev.horkage, (unsigned int)ATA_HORKAGE_NONCQ);
	ata_force_xfermask(&dev);
	EXPECT_EQ(dev.udma_mask, 1ul << 2);	/* udma33 only moves UDMA */
	EXPECT_EQ(dev.pio_mask, 0x1ful);

	// Port 2, device 1 now matches entries 3 and 4 instead. Forcing a multiword mode leaves its
	// single bit and empties the UDMA mask, which would otherwise be preferred.
	ap.log_id = 2;
	dev.devno = 1;
	dev.udma_mask = 0x7f;
	ata_force_xfermask(&dev);	/* mwdma2, the newer entry, wins over pio4 */
	EXPECT_EQ(dev.udma_mask, 0ul);
	EXPECT_EQ(dev.mwdma_mask, 1ul << 2);
	// The parsed table is global: the ata_force functions find it without being given it. Each
	// test that parses a string frees it at the end, so its entries do not reach the next test.
	ata_force_free();
}

// A device on the host link answers to its own number and to that + 15.
TEST(AtaForce, DeviceNumbers)
{
	// Device 0 answers to 0 and 15, device 1 to 1 and 16. So noncq reaches only device 0 and
	// udma33 only device 1. "1.2:nohrst" still counts as parsed, though neither device has that
	// number.
	EXPECT_EQ(ata_parse_force_param("1.15:noncq,1.16:udma33,1.2:nohrst"), 3);
	ata_port ap = {};
	ap.log_id = 1;
	for (unsigned int devno : {0u, 1u}) {
		ata_device dev = {};
		dev.ap = &ap;
		dev.devno = devno;
		dev.udma_mask = 0x7f;
		host_log_take();
		ata_force_horkage(&dev);
		ata_force_xfermask(&dev);
		EXPECT_EQ(dev.horkage, devno == 0 ? (unsigned int)ATA_HORKAGE_NONCQ : 0u) << devno;
		EXPECT_EQ(dev.udma_mask, devno == 1 ? 1ul << 2 : 0x7ful) << devno;
	}
	ata_force_free();
}

TEST(AtaForce, LinkSpeedOnlyForTheLinkNumber)
{
	// 15 also names the host link, so 1.15 sets its speed limit. The later 1.0 entry names a
	// device and must not override it with 3.0Gbps. "2:norst" has no device number, covers the
	// whole port and sets both the hard and the soft reset flag.
	EXPECT_EQ(ata_parse_force_param("1.15:1.5Gbps,1.0:3.0Gbps,2:norst"), 3);
	ata_port ap = {};
	ap.log_id = 1;
	ata_force_link_limits(&ap);
	EXPECT_EQ(ap.spd_limit, 1u);
	EXPECT_EQ(ap.link_flags, 0u);
	ap = {};
	ap.log_id = 2;
	ata_force_link_limits(&ap);
	EXPECT_EQ(ap.spd_limit, 0u);
	EXPECT_EQ(ap.link_flags, (unsigned int)(ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST));
	ata_force_free();
}

TEST(AtaQuirks, TableMatches)
{
	// Some entries depend on the firmware revision: 24.09P07 matches where 24.09P08 does not.
	// Others take any revision, even an empty one. The empty model must give 0, although a
	// comparison over its length of zero characters would fit any entry.
	const struct {
		const char *model, *fw;
		unsigned int horkage;
	} cases[] = {
		{"Maxtor 6Y080M0", "BANC1G10", ATA_HORKAGE_NONCQ},
		{"Maxtor 6Y080M0", "YAR41BW0", 0},
		{"CRD", "1.0", ATA_HORKAGE_NODMA},	/* compared over the name's length */
		{"CRD-8400B-X", "1.0", 0},
		{"WDC AC32100H", "24.09P07", ATA_HORKAGE_NODMA},
		{"WDC AC32100H", "24.09P08", 0},
		{"ST3320613AS", "SD17", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
		{"MTRON MSP-SATA7035", "", ATA_HORKAGE_BRIDGE_OK},
		{"WD My Book", "x", ATA_HORKAGE_1_5_GBPS},
		{"Config  Disk", "", ATA_HORKAGE_DISABLE},
		{"QEMU HARDDISK", "2.5+", 0},
		{"", "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.model);
		EXPECT_EQ(ata_quirks_lookup(c.model, c.fw), c.horkage);
	}
}

TEST(AtaModes, MasksAndNames)
{
	// The packed mask holds PIO from bit 0, multiword DMA from bit 7 and UDMA from bit 12.
	EXPECT_EQ(ata_pack_xfermask(0x1f, 0x7, 0x3f), 0x1ful | 0x7ul << 7 | 0x3ful << 12);
	// The highest bit set decides the mode: bit 5 of the UDMA part gives 0x40 + 5. Without UDMA,
	// bit 2 of the multiword part gives 0x20 + 2, and PIO alone gives 0x08 + 4. An empty mask
	// gives 0xff.
	EXPECT_EQ(ata_xfer_mask2mode(ata_pack_xfermask(0x1f, 0, 0x3f)), 0x45);
	EXPECT_EQ(ata_xfer_mask2mode(ata_pack_xfermask(0x1f, 0x7, 0)), 0x22);
	EXPECT_EQ(ata_xfer_mask2mode(0x1f), 0x0c);
	EXPECT_EQ(ata_xfer_mask2mode(0), 0xff);
	// The reverse direction includes every slower mode of the same class: UDMA2 becomes UDMA0-2,
	// or 0x7 at bit 12.
	EXPECT_EQ(ata_xfer_mode2mask(0x42), 0x7ul << 12);
	EXPECT_EQ(ata_xfer_mode2mask(0x0c), 0x1ful);
	EXPECT_EQ(ata_xfer_mode2mask(0x10), 0ul);	/* single-word DMA has no mask bits */
	EXPECT_EQ(ata_xfer_mode2shift(0x21), 7);
	EXPECT_EQ(ata_xfer_mode2shift(0x50), -1);
	EXPECT_STREQ(ata_mode_string(ata_pack_xfermask(0x1f, 0, 0x3f)), "UDMA/100");
	EXPECT_STREQ(ata_mode_string(1ul << 19), "UDMA7");
	EXPECT_STREQ(ata_mode_string(0), "<n/a>");
}

// Fills in a SATA disk with PIO0-4, MWDMA0-2 and UDMA0-5. The caller must pass all 256 words, as
// 512 bytes are cleared. Word 53 marks words 64-70 and 88 as valid, and word 93 stays 0, as SATA
// devices report it.
void sata_id(u16 *id)
{
	memset(id, 0, 512);
	id[49] = 0x0b00;	/* LBA, IORDY */
	id[53] = 0x0007;
	id[63] = 0x0007;
	id[64] = 0x0003;
	id[80] = 0x00f0;
	id[88] = 0x203f;	/* UDMA0-5, UDMA5 selected */
}

TEST(AtaModes, IdentifyMasks)
{
	u16 id[256];
	sata_id(id);
	EXPECT_EQ(ata_id_xfermask(id), ata_pack_xfermask(0x1f, 0x7, 0x3f));
	id[53] = 0;	/* old PIO field only, no UDMA word */
	// The old field is a mode number in the high byte: 2 means PIO0-2, mask 0x7. The 7 tried next
	// is no valid mode and falls back to PIO0 alone. Word 63 does not depend on word 53, so
	// multiword DMA stays at 0x7.
	id[51] = 2 << 8;
	EXPECT_EQ(ata_id_xfermask(id), ata_pack_xfermask(0x7, 0x7, 0));
	id[51] = 7 << 8;
	EXPECT_EQ(ata_id_xfermask(id), ata_pack_xfermask(0x1, 0x7, 0));
	// CompactFlash adds its advanced modes.
	sata_id(id);
	id[0] = 0x848a;
	// The low three bits hold the advanced PIO level and the next three the DMA level. PIO level 2
	// adds PIO5 and PIO6 (0x1f to 0x7f); DMA level 1 adds MWDMA3 (0x7 to 0xf).
	id[163] = 2 | 1 << 3;
	EXPECT_EQ(ata_id_xfermask(id), ata_pack_xfermask(0x7f, 0xf, 0x3f));
}

// Head unload is claimed by ATA-7 and later in word 84 (valid, bit 13);
// QEMU's disk, for one, does not claim it.
TEST(AtaModes, HeadUnloadFromIdentify)
{
	// The highest bit set in word 80 gives the version. Word 84 counts only when bit 15 is clear
	// and bit 14 set, so 0x6000 is valid with unload, while 0xe000 and 0x2000 are not valid at
	// all.
	const struct {
		u16 w80, w84;
		bool unload;
	} cases[] = {
		{1u << 7, 0x6000, true},
		{1u << 8 | 1u << 7, 0x7fff, true},
		{1u << 6, 0x6000, false},	/* ATA-6 */
		{1u << 7, 0x4000, false},	/* valid word, no unload */
		{1u << 7, 0xe000, false},	/* word not valid */
		{1u << 7, 0x2000, false},
		{0xffff, 0x6000, false},	/* no version */
		{0xf0, 0x4000, false},		/* QEMU's words */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.w80 << " " << c.w84);
		u16 id[256] = {};
		id[80] = c.w80;
		id[84] = c.w84;
		EXPECT_EQ(ata_head_unload_supported(id), c.unload);
	}
}

struct LimitCase {
	unsigned int cable;
	u16 w93;
	unsigned int horkage;
	unsigned long udma;
	bool warned;
};

TEST(AtaModes, CableAndBlacklistLimits)
{
	// Without a cable limit the result is 0x3f, the modes common to the port (0x7f), the device
	// (0xff) and its IDENTIFY data (0x3f). A 40-wire cable cuts that to UDMA0-2, 0x7, and logs it.
	// With the IVB quirk, bit 13 of word 93 is enough without the valid bit 14.
	const LimitCase cases[] = {
		{ATA_CBL_PATA40, 0, 0, 0x7, true},
		{ATA_CBL_SATA, 0, 0, 0x3f, false},
		{ATA_CBL_PATA80, 0, 0, 0x3f, false},
		{ATA_CBL_PATA_UNK, 0x6000, 0, 0x3f, false},	/* the device saw 80 wires */
		{ATA_CBL_PATA_UNK, 0x4000, 0, 0x7, true},
		{ATA_CBL_PATA_UNK, 0x2000, ATA_HORKAGE_IVB, 0x3f, false},
		{ATA_CBL_SATA, 0, ATA_HORKAGE_NODMA, 0, false},
	};
	for (const LimitCase &c : cases) {
		SCOPED_TRACE(c.cable * 100 + c.w93);
		ata_port ap = {};
		ap.pio_mask = 0x1f;
		ap.mwdma_mask = 0x7;
		ap.udma_mask = 0x7f;
		ap.cable = c.cable;
		ata_device dev = {};
		dev.ap = &ap;
		sata_id(dev.id);
		dev.id[93] = c.w93;
		if (c.w93)
			dev.id[80] = 0x007e;	/* parallel ATA */
		dev.horkage = c.horkage;
		dev.pio_mask = 0x7f;
		dev.mwdma_mask = 0x1f;
		dev.udma_mask = 0xff;
		host_log_take();
		ata_dev_xfermask(&dev);
		EXPECT_EQ(dev.udma_mask, c.udma);
		EXPECT_EQ(host_log_take().find("40-wire") != std::string::npos, c.warned);
		ASSERT_EQ(ata_dev_pick_mode(&dev), 0);
		// PIO4 is expected in every row, including the one with no DMA: a device left with PIO
		// only still gets a mode.
		EXPECT_EQ(dev.pio_mode, 0x0c);
	}
}

// A CompactFlash card alone on its cable keeps PIO5/6 and MWDMA3/4; with a
// second device enabled on the link it drops them.
TEST(AtaModes, PairedDeviceLimits)
{
	// Only a port that can have a slave, with the second device enabled, shares the cable. The
	// port masks are wide open, so any bit lost here is lost to the pairing.
	for (bool slave_possible : {false, true}) {
		for (bool pair_enabled : {false, true}) {
			ata_port ap = {};
			ap.flags = slave_possible ? ATA_FLAG_SLAVE_POSS : 0;
			ap.pio_mask = 0x7f;
			ap.mwdma_mask = 0x1f;
			ap.link.ap = &ap;
			ata_device &dev = ap.link.device[0];
			dev.ap = &ap;
			dev.link = &ap.link;
			dev.class_ = ATA_DEV_ATA;
			ap.link.device[1].class_ = pair_enabled ? ATA_DEV_ATA : ATA_DEV_NONE;
			sata_id(dev.id);
			dev.id[0] = 0x848a;
			dev.id[163] = 2 | 2 << 3;
			dev.pio_mask = 0x7f;
			dev.mwdma_mask = 0x1f;
			ata_dev_xfermask(&dev);
			bool limited = slave_possible && pair_enabled;
			EXPECT_EQ(dev.pio_mask, limited ? 0x1ful : 0x7ful) << slave_possible << pair_enabled;
			EXPECT_EQ(dev.mwdma_mask, limited ? 0x7ul : 0x1ful) << slave_possible << pair_enabled;
		}
	}
	// A cable of unknown kind: the other device saw 80 wires, so the cable has them.
	for (bool pair_saw_80 : {false, true}) {
		ata_port ap = {};
		ap.flags = ATA_FLAG_SLAVE_POSS;
		ap.cable = ATA_CBL_PATA_UNK;
		ap.pio_mask = 0x1f;
		ap.udma_mask = 0x7f;
		ap.link.ap = &ap;
		ata_device &dev = ap.link.device[0], &pair = ap.link.device[1];
		dev.ap = pair.ap = &ap;
		dev.link = pair.link = &ap.link;
		dev.class_ = pair.class_ = ATA_DEV_ATA;
		sata_id(dev.id);
		dev.id[80] = 0x007e;	/* parallel ATA */
		// This device itself reports no 80-wire cable, so only the other device's word 93 can lift
		// the UDMA2 limit.
		dev.id[93] = 0x4000;
		sata_id(pair.id);
		pair.id[80] = 0x007e;
		pair.id[93] = pair_saw_80 ? 0x6000 : 0x4000;
		dev.pio_mask = 0x1f;
		dev.udma_mask = 0xff;
		host_log_take();
		ata_dev_xfermask(&dev);
		EXPECT_EQ(dev.udma_mask, pair_saw_80 ? 0x3ful : 0x7ul) << pair_saw_80;
		EXPECT_EQ(host_log_take().find("40-wire") != std::string::npos, !pair_saw_80);
	}
}

// Each step starts from the masks the one before it left, so the order of the calls matters.
TEST(AtaModes, LoweringSteps)
{
	ata_port ap = {};
	ata_device dev = {};
	dev.ap = &ap;
	dev.pio_mask = 0x1f;
	dev.mwdma_mask = 0x7;
	dev.udma_mask = 0x3f;
	ASSERT_EQ(ata_down_xfermask_limit(&dev, ATA_DNXFER_DMA), 0);
	EXPECT_EQ(dev.udma_mask, 0x1ful);
	// Drops the first step's message, so the search below can only find the 40-wire step's.
	host_log_take();
	ASSERT_EQ(ata_down_xfermask_limit(&dev, ATA_DNXFER_40C), 0);
	EXPECT_EQ(dev.udma_mask, 0x7ul);
	EXPECT_NE(host_log_take().find("limiting speed to UDMA/33:PIO4"), std::string::npos);
	EXPECT_EQ(ata_down_xfermask_limit(&dev, ATA_DNXFER_40C), -ENOENT);	/* nothing changes */
	ASSERT_EQ(ata_down_xfermask_limit(&dev, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET), 0);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(dev.pio_mask, 1ul);
	EXPECT_EQ(dev.udma_mask | dev.mwdma_mask, 0ul);
	EXPECT_EQ(ata_down_xfermask_limit(&dev, ATA_DNXFER_PIO), -ENOENT);	/* would leave no PIO */
	// Only UDMA0: lowering DMA would empty the class.
	dev.pio_mask = 0x1f;
	// The failed call must also leave the mask as it was, not empty.
	dev.udma_mask = 0x1;
	EXPECT_EQ(ata_down_xfermask_limit(&dev, ATA_DNXFER_DMA), -ENOENT);
	EXPECT_EQ(dev.udma_mask, 0x1ul);
}

TEST(AtaModes, Timing)
{
	ata_device dev = {};
	ata_timing_rec t;
	// Times are in picoseconds per clock, here 30 ns, and are rounded up to whole clocks. PIO4's
	// 25 ns setup takes 1, its 70 ns active time 3 and its 120 ns cycle 4.
	ASSERT_EQ(ata_timing_compute(&dev, 0x0c, &t, 30000, 30000), 0);
	EXPECT_EQ(t.setup, 1);
	EXPECT_EQ(t.reg_active, 3);
	EXPECT_EQ(t.reg_recover, 1);
	EXPECT_EQ(t.reg_cycle, 4);
	EXPECT_EQ(t.active, 3);
	EXPECT_EQ(t.recover, 1);
	EXPECT_EQ(t.cycle, 4);
	EXPECT_EQ(ata_timing_compute(&dev, 0x30, &t, 30000, 30000), -EINVAL);
	// The device's own slower PIO cycle stretches the recovery.
	dev.id[53] = 0x2;
	// 240 ns at 30 ns a clock is 8 clocks. Active and recovery together took 4, so they must be
	// stretched to fill the longer cycle.
	dev.id[68] = 240;
	ASSERT_EQ(ata_timing_compute(&dev, 0x0c, &t, 30000, 30000), 0);
	EXPECT_EQ(t.cycle, 8);
	EXPECT_EQ(t.active + t.recover, 8);
	EXPECT_EQ(ata_timing_cycle2mode(ATA_SHIFT_PIO, 120), 0x0c);
	// The mode chosen is the fastest whose own cycle is no shorter than the one given. At 121 ns
	// PIO4 (120 ns) is out and PIO3 remains; 700 ns is slower than even PIO0, so nothing fits.
	EXPECT_EQ(ata_timing_cycle2mode(ATA_SHIFT_PIO, 121), 0x0b);
	EXPECT_EQ(ata_timing_cycle2mode(ATA_SHIFT_PIO, 700), 0xff);
	EXPECT_EQ(ata_timing_cycle2mode(ATA_SHIFT_UDMA, 20), 0x45);
	EXPECT_EQ(ata_timing_cycle2mode(ATA_SHIFT_MWDMA, 120), 0x22);
	EXPECT_EQ(ata_timing_cycle2mode(3, 120), 0xff);
}

// IORDY: never while the port is reset or on a port without it, nor for a
// flash card's PIO5 and PIO6; always above PIO2; else as the device has it.
TEST(AtaModes, NeedIordy)
{
	const struct {
		const char *name;
		unsigned int state_flags;
		unsigned long port_flags;
		bool cfa, iordy;
		u8 pio_mode;
		int need;
	} cases[] = {
		{"PIO4", 0, 0, false, true, 0x0c, 1},
		{"PIO4 without IORDY in the words", 0, 0, false, false, 0x0c, 1},
		{"PIO4 while the port is reset", ATA_PFLAG_RESETTING, 0, false, true, 0x0c, 0},
		{"PIO4 on a port without IORDY", 0, ATA_FLAG_NO_IORDY, false, true, 0x0c, 0},
		{"flash card PIO5", 0, 0, true, true, 0x0d, 0},
		{"flash card PIO4", 0, 0, true, true, 0x0c, 1},
		{"PIO2 with IORDY", 0, 0, false, true, 0x0a, 1},
		{"PIO2 without IORDY", 0, 0, false, false, 0x0a, 0},
		{"PIO2 with IORDY while the port is reset", ATA_PFLAG_RESETTING, 0, false, true, 0x0a, 0},
	};
	for (const auto &c : cases) {
		ata_port ap = {};
		ap.state_flags = c.state_flags;
		ap.flags = c.port_flags;
		ata_device dev = {};
		dev.ap = &ap;
		sata_id(dev.id);
		if (!c.iordy)
			dev.id[49] &= ~0x800;
		if (c.cfa)
			dev.id[0] = 0x848a;
		dev.pio_mode = c.pio_mode;
		EXPECT_EQ(ata_pio_need_iordy(&dev), c.need) << c.name;
	}
}

TEST(AtaModes, SetTransferModeCommand)
{
	ata_device dev = {};
	sata_id(dev.id);
	dev.pio_mode = 0x0c;
	dev.xfer_mode = 0x45;
	ata_taskfile tf;
	ASSERT_TRUE(ata_setxfer_tf(&dev, &tf));
	EXPECT_EQ(tf.command, 0xef);
	EXPECT_EQ(tf.feature, 0x03);
	EXPECT_EQ(tf.count, 0x45);
	dev.pio_mode = dev.xfer_mode = 0x0a;	/* PIO2 with IORDY: the device decides */
	ASSERT_TRUE(ata_setxfer_tf(&dev, &tf));
	EXPECT_EQ(tf.count, 0x0a);
	dev.id[49] = 0x0300;	/* no IORDY: PIO2 needs no command */
	EXPECT_FALSE(ata_setxfer_tf(&dev, &tf));
	// With PIO2 and no IORDY there was nothing to set, so a device that rejects the command does
	// no harm.
	dev.xfer_shift = ATA_SHIFT_PIO;
	EXPECT_TRUE(ata_setxfer_err_ignorable(&dev, dev.id));
	dev.id[49] = 0x0b00;
	dev.xfer_shift = ATA_SHIFT_UDMA;
	dev.xfer_mode = dev.dma_mode = 0x45;
	u16 new_id[256];
	sata_id(new_id);
	EXPECT_TRUE(ata_setxfer_err_ignorable(&dev, new_id));	/* UDMA5 is the device's best */
	// UDMA4 is not what the new IDENTIFY data gives as the best mode, so here the error counts.
	dev.xfer_mode = dev.dma_mode = 0x44;
	EXPECT_FALSE(ata_setxfer_err_ignorable(&dev, new_id));
}

TEST(AtaAcpi, GtfFilter)
{
	// The seven bytes are register values: the first is the feature, the second the count, the
	// sixth the device and the last the command. For SET FEATURES (0xef) with feature 0x10 the
	// count picks the SATA feature: 0x03 falls under the default filter, 0x02 and 0x04 only under
	// their own flags.
	const struct {
		u8 gtf[7];
		bool prev_native;
		unsigned int filter;
		int filtered;
	} cases[] = {
		{{0x03, 0x45, 0, 0, 0, 0xa0, 0xef}, false, ATA_ACPI_FILTER_DEFAULT, 1},
		{{0x03, 0x45, 0, 0, 0, 0xa0, 0xef}, false, 0, 0},
		{{0x02, 0, 0, 0, 0, 0xa0, 0xef}, false, ATA_ACPI_FILTER_DEFAULT, 0},	/* write cache on */
		{{0, 0, 0, 0, 0, 0xa0, 0xf5}, false, ATA_ACPI_FILTER_DEFAULT, 1},
		{{0xc1, 0, 0, 0, 0, 0xa0, 0xb1}, false, ATA_ACPI_FILTER_DEFAULT, 1},
		{{0x02, 0, 0, 0, 0, 0xa0, 0xf9}, false, ATA_ACPI_FILTER_DEFAULT, 1},
		{{0x02, 0, 0, 0, 0, 0xa0, 0xf9}, true, ATA_ACPI_FILTER_DEFAULT, 0},
		{{0x00, 0, 0, 0, 0, 0xa0, 0xf9}, false, ATA_ACPI_FILTER_DEFAULT, 0},	/* set max, not lock */
		{{0x10, 0x03, 0, 0, 0, 0xa0, 0xef}, false, ATA_ACPI_FILTER_DEFAULT, 1},
		{{0x10, 0x02, 0, 0, 0, 0xa0, 0xef}, false, ATA_ACPI_FILTER_DEFAULT, 0},
		{{0x10, 0x02, 0, 0, 0, 0xa0, 0xef}, false, ATA_ACPI_FILTER_FPDMA_AA, 1},
		{{0x10, 0x04, 0, 0, 0, 0xa0, 0xef}, false, ATA_ACPI_FILTER_FPDMA_OFFSET, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.gtf[6] * 256 + c.gtf[0]);
		ata_device dev = {};
		dev.gtf_filter = c.filter;
		ata_taskfile tf, ptf;
		ata_acpi_gtf_to_tf(&dev, c.gtf, &tf);
		EXPECT_EQ(tf.device, 0xa0);
		EXPECT_EQ(tf.protocol, ATA_PROT_NODATA);
		// READ NATIVE MAX ADDRESS. Directly after it, 0xf9 is a plain SET MAX ADDRESS whatever its
		// feature byte says, so the lock row passes when this is given as the previous command.
		const u8 native[7] = {0, 0, 0, 0, 0, 0xe0, 0xf8};
		ata_acpi_gtf_to_tf(&dev, native, &ptf);
		EXPECT_EQ(ata_acpi_filter_tf(&dev, &tf, c.prev_native ? &ptf : nullptr), c.filtered);
	}
	ata_device dev = {};
	host_log_take();
	// An entry is seven bytes, so 21 bytes hold three and 20 cannot be divided evenly.
	EXPECT_EQ(ata_acpi_gtf_count(&dev, 21), 3);
	EXPECT_EQ(ata_acpi_gtf_count(&dev, 20), -EINVAL);
	EXPECT_NE(host_log_take().find("unexpected _GTF length (20)"), std::string::npos);
}

TEST(AtaAcpi, SavedTimingToModes)
{
	ata_port ap = {};
	ap.link.ap = &ap;
	ata_device &dev = ap.link.device[0];
	dev.ap = &ap;
	dev.class_ = ATA_DEV_ATA;
	// Each pair is a PIO and a DMA cycle in nanoseconds. 120 gives PIO4 and 20, read as UDMA,
	// gives UDMA5. That is above UDMA2, which shows that the cable has 80 wires.
	ata_acpi_gtm_buf gtm = {{{120, 20}, {383, 120}}, 0x1};
	EXPECT_EQ(ata_acpi_gtm_xfermask(&dev, &gtm), ata_pack_xfermask(0x1f, 0, 0x3f));
	EXPECT_EQ(ata_acpi_cbl_80wire(&ap, &gtm), 1);
	gtm.flags = 0;	/* the DMA cycle is multiword DMA's */
	gtm.drive[0].dma = 120;
	EXPECT_EQ(ata_acpi_gtm_xfermask(&dev, &gtm), ata_pack_xfermask(0x1f, 0x7, 0));
	EXPECT_EQ(ata_acpi_cbl_80wire(&ap, &gtm), 0);
	gtm.flags = 0x10 | 0x4;	/* per drive: device 1 reads the second pair, as UDMA */
	// The device stays in slot 0 of the link; its devno alone selects the second pair. 383 ns
	// gives PIO1, mask 0x3, and 120 ns as UDMA gives UDMA0, too slow to prove an 80-wire cable.
	dev.devno = 1;
	EXPECT_EQ(ata_acpi_gtm_xfermask(&dev, &gtm), ata_pack_xfermask(0x3, 0, 0x1));
	EXPECT_EQ(ata_acpi_cbl_80wire(&ap, &gtm), 0);
}

} // namespace
