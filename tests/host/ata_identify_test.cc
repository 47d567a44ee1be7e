// IDENTIFY as the core sends it: the fall-back to the other command, a
// drive that powers up in standby and must be spun up, and the old
// drives that need their geometry set after a reset. Then what
// configuration makes of the words, the DMA rule of simplex hosts, and
// completion: by bitmap, and of commands that change the device.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/spinlock.h"

namespace {
// One scripted reply. The words are delivered only when err_mask is zero and the command carries a
// buffer, so {0} is a plain success for a command without data and {AC_ERR_DEV, ATA_ABORTED} a
// refusal with no words.
struct Answer {
	unsigned int err_mask;
	u8 error;	/* error register */
	u16 word0, word2, word49, word80;
};
// Replies and commands are matched by position: the n-th command pushed to sent gets answers[n -
// 1]. A test therefore has to clear sent whenever it writes a new script, or the new replies are
// skipped.
std::vector<Answer> answers;
std::vector<ata_taskfile> sent;
// Run once, before the first SET FEATURES is answered.
void (*on_setxfer)();

// The port answers each command at once from the script.
void fake_qc_prep(ata_queued_cmd *) {}
// Plays the drive and the controller in one call: by the time it returns, the command has either
// been completed or been reported as failed through the return value. Nothing completes later,
// which is why the fake wait below need not wait.
unsigned int fake_qc_issue(ata_queued_cmd *qc)
{
	if (on_setxfer && qc->tf.command == ATA_CMD_SET_FEATURES) {
		// The hook is disarmed before it is called because it sends SET FEATURES through this same
		// function; left armed, it would call itself without end. It also runs before the push
		// below, so the commands it sends come ahead of the interrupted one in sent and use up the
		// earlier answers.
		void (*hook)() = on_setxfer;
		on_setxfer = nullptr;
		hook();
	}
	sent.push_back(qc->tf);
	Answer a = {};
	// A command past the end of the script keeps the zeroed answer: it succeeds, and its buffer,
	// if it has one, gets zeros apart from words 3 and 6.
	if (sent.size() <= answers.size())
		a = answers[sent.size() - 1];
	// A successful command with a buffer gets one full sector written, whatever its opcode, so a
	// test that attaches a buffer must make it at least ATA_SECT_SIZE bytes long.
	if (qc->sg && !a.err_mask) {
		u16 *id = (u16 *)sg_virt(qc->sg);
		memset(id, 0, ATA_SECT_SIZE);
		id[0] = a.word0;
		id[2] = a.word2;
		id[49] = a.word49;
		id[80] = a.word80;
		// The same default geometry for every scripted drive, 16 heads and 63 sectors a track.
		// ReadId looks for these numbers in the command that sets the geometry.
		id[3] = 16;
		id[6] = 63;
	}
	// The error register travels in the feature field of the result. It has to be filled in before
	// the command ends either way, since the core tells an aborted IDENTIFY from other failures by
	// it.
	qc->result_tf = qc->tf;
	qc->result_tf.feature = a.error;
	// A failure is passed back as the issue result and the command is not completed here; ending
	// it is then up to the core.
	if (a.err_mask)
		return a.err_mask;
	ata_qc_complete(qc);
	return 0;
}
int post_calls;
// Only a command that failed may get here; a call with a clean err_mask fails the test that caused
// it.
void fake_post_internal_cmd(ata_queued_cmd *qc)
{
	EXPECT_NE(qc->err_mask, 0u);
	post_calls++;
}
const ata_port_operations fake_ops = {
	.qc_prep = fake_qc_prep, .qc_issue = fake_qc_issue, .post_internal_cmd = fake_post_internal_cmd};
dma_addr_t fake_map_page(device *, page *, unsigned long, size_t, dma_data_direction, dma_attrs *) { return 0x1000; }

// A cleared port with the given operations and its first device.
ata_device *fresh_port(ata_port &ap, spinlock_t &lock, const ata_port_operations *ops)
{
	// The tests keep their ports static and reuse them for each case, so flags, allocated tags, EH
	// requests and the device's words from the case before have to be wiped here.
	memset(&ap, 0, sizeof(ap));
	spin_lock_init(&lock);
	// The port holds only a pointer to the lock: the caller's lock must live as long as the port
	// is used.
	ap.lock = &lock;
	ap.ops = ops;
	ap.log_id = 1;
	ap.link.ap = &ap;
	ata_device *dev = &ap.link.device[0];
	dev->ap = &ap;
	return dev;
}
} // namespace

// What the core needs of the rest of the kernel, none of it used here.
extern "C" {
workqueue *ata_aux_wq;
workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *) { return nullptr; }
void destroy_workqueue(workqueue *) {}
// Lets a test step into ata_dev_configure at the point where the firmware's commands run and
// change the device. Null means the firmware does nothing.
void (*on_devcfg)(ata_device *);
int ata_acpi_on_devcfg(ata_device *dev)
{
	if (on_devcfg)
		on_devcfg(dev);
	return 0;
}
// The fake only counts and leaves the device's class alone, so a test learns of a disabled device
// from this number and not from the device.
int disable_calls;
void ata_dev_disable(ata_device *) { disable_calls++; }
unsigned long ata_internal_cmd_timeout(ata_device *, u8) { return 5000; }
void ata_internal_cmd_timed_out(ata_device *, u8) {}
// How often the core turned to error handling, and by which of its three ways. The fakes do no
// recovery, so whatever the core requested is still in the port for the test to read. A test that
// checks a counter sets it to zero first.
int qc_eh_calls, port_eh_calls, link_abort_calls;
std::string ehi_desc;
void ata_qc_schedule_eh(ata_queued_cmd *) { qc_eh_calls++; }
void ata_port_schedule_eh(ata_port *) { port_eh_calls++; }
int ata_link_abort(ata_link *)
{
	link_abort_calls++;
	return 1;
}
void ata_ehi_push_desc(ata_eh_info *, const char *fmt, ...)
{
	// Text is appended to ehi_desc and not replaced, so several pushes run together and a test
	// must clear the string before it compares the whole of it.
	char buf[ATA_EH_DESC_LEN];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	ehi_desc += buf;
}
// When set, the wait reports that no time was left (0), which is a time-out; otherwise it reports
// 1, a command finished in time. It returns at once in both cases. The flag is global, so whoever
// sets it must reset it.
bool internal_times_out;
unsigned long wait_for_completion_timeout(completion *, unsigned long) { return internal_times_out ? 0 : 1; }
void warn_slowpath_null(const char *, int) {}
int ata_dev_reread_id(ata_device *, unsigned int) { return -EIO; }
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
int param_set_copystring(const char *, param_entry *) { return 0; }
int param_get_string(char *, param_entry *) { return 0; }
int fake_map_sg(device *, sg_entry *sg, int nents, dma_data_direction, dma_attrs *)
{
	// Maps entry by entry without merging and returns the full count, since a return of 0 would
	// mean that the mapping failed. The bus address is the same for each entry; the fake port
	// reads the buffer through sg_virt and not through this address.
	for (int i = 0; i < nents; i++) {
		sg[i].dma_addr = 0x1000;
		sg[i].dma_len = sg[i].length;
	}
	return nents;
}
const dma_map_ops fake_dma_ops = {.map_page = fake_map_page, .map_sg = fake_map_sg};
const dma_map_ops *dma_ops = &fake_dma_ops;
// Pages stand for their own addresses.
page *virt_to_page(const void *p) { return (page *)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1)); }
// The inverse of virt_to_page, which lets sg_virt find the caller's buffer again. With 4 KiB pages
// a buffer at 0x12340 is stored as page 0x12000 and offset 0x340, and the two add up to 0x12340.
void *page_address(const page *p) { return (void *)p; }
}

namespace {
// One call of ata_dev_read_id: the class and flags that go in, the drive's script, and then the
// return code, the class and the exact sequence of commands that must come out.
struct IdCase {
	const char *name;
	unsigned int cls;
	unsigned int flags;
	std::vector<Answer> answers;
	int rc;
	unsigned int cls_after;
	std::vector<u8> commands;
	// A piece of text the log must contain, with null for no check. The field absent is its
	// opposite, text that must not appear.
	const char *message;
	unsigned int msg_mask = ATA_MSG_WARN;
	const char *absent = nullptr;
};

TEST(AtaIdentify, ReadId)
{
	// Values for words 49, 80 and 0. ATA6 is bit 6 of word 80, where bit n stands for version n,
	// so the 0x8 of the old drives below means ATA-3. The two top bits of ATAPI, binary 10, mark a
	// packet device, while the 0x40 used for disks has bit 15 clear.
	const u16 LBA = 0x200, ATA6 = 0x40, ATAPI = 0x8580;
	// Word 2 decides the standby rows. With 0x37c8 the drive is spun up and IDENTIFY is sent
	// again, because the first words were incomplete; a failed spin-up is then fatal. With 0x738c
	// the words are already good, so there is no second IDENTIFY and a failed spin-up is let pass.
	// The old drive has its geometry set only with ATA_READID_POSTRESET, and is then read once
	// more, as the command may change its words.
	const IdCase cases[] = {
		{"plain disk", ATA_DEV_ATA, 0, {{0, 0, 0x40, 0, LBA, ATA6}}, 0, ATA_DEV_ATA, {ATA_CMD_ID_ATA}, nullptr},
		{"packet device asked as a disk", ATA_DEV_ATA, 0,
		 {{AC_ERR_DEV, ATA_ABORTED}, {0, 0, ATAPI, 0, 0, ATA6}}, 0, ATA_DEV_ATAPI,
		 {ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, nullptr},
		{"both refused", ATA_DEV_ATA, 0, {{AC_ERR_DEV, ATA_ABORTED}, {AC_ERR_DEV, ATA_ABORTED}}, -ENOENT,
		 ATA_DEV_ATA, {ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, "both IDENTIFYs aborted, assuming NODEV"},
		{"standby, words incomplete", ATA_DEV_ATA, 0,
		 {{0, 0, 0x40, 0x37c8, LBA, ATA6}, {0}, {0, 0, 0x40, 0xc837, LBA, ATA6}}, 0, ATA_DEV_ATA,
		 {ATA_CMD_ID_ATA, ATA_CMD_SET_FEATURES, ATA_CMD_ID_ATA}, nullptr},
		{"standby, words complete", ATA_DEV_ATA, 0, {{0, 0, 0x40, 0x738c, LBA, ATA6}, {0}}, 0, ATA_DEV_ATA,
		 {ATA_CMD_ID_ATA, ATA_CMD_SET_FEATURES}, nullptr},
		{"spin-up fails, words incomplete", ATA_DEV_ATA, 0, {{0, 0, 0x40, 0x37c8, LBA, ATA6}, {AC_ERR_DEV, ATA_ABORTED}},
		 -EIO, ATA_DEV_ATA, {ATA_CMD_ID_ATA, ATA_CMD_SET_FEATURES}, "failed to IDENTIFY (SPINUP failed"},
		{"spin-up fails, words complete", ATA_DEV_ATA, 0,
		 {{0, 0, 0x40, 0x738c, LBA, ATA6}, {AC_ERR_DEV, ATA_ABORTED}}, 0, ATA_DEV_ATA,
		 {ATA_CMD_ID_ATA, ATA_CMD_SET_FEATURES}, nullptr},
		{"old drive after reset", ATA_DEV_ATA, ATA_READID_POSTRESET, {{0, 0, 0x40, 0, 0, 0x8}, {0}, {0, 0, 0x40, 0, 0, 0x8}},
		 0, ATA_DEV_ATA, {ATA_CMD_ID_ATA, ATA_CMD_INIT_DEV_PARAMS, ATA_CMD_ID_ATA}, nullptr},
		{"old drive, no reset", ATA_DEV_ATA, 0, {{0, 0, 0x40, 0, 0, 0x8}}, 0, ATA_DEV_ATA, {ATA_CMD_ID_ATA}, nullptr},
		{"disk reports packet type", ATA_DEV_ATA, 0, {{0, 0, ATAPI, 0, LBA, ATA6}}, -EINVAL, ATA_DEV_ATA,
		 {ATA_CMD_ID_ATA}, "device reports invalid type"},
		{"bus error", ATA_DEV_ATA, 0, {{AC_ERR_ATA_BUS}}, -EIO, ATA_DEV_ATA, {ATA_CMD_ID_ATA}, "I/O error"},
		{"bus error, warnings off", ATA_DEV_ATA, 0, {{AC_ERR_ATA_BUS}}, -EIO, ATA_DEV_ATA, {ATA_CMD_ID_ATA}, nullptr,
		 0, "failed to IDENTIFY"},
		{"both refused: no failure message", ATA_DEV_ATA, 0, {{AC_ERR_DEV, ATA_ABORTED}, {AC_ERR_DEV, ATA_ABORTED}},
		 -ENOENT, ATA_DEV_ATA, {ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, nullptr, ATA_MSG_WARN, "failed to IDENTIFY"},
		{"control messages", ATA_DEV_ATA, 0, {{0, 0, 0x40, 0, LBA, ATA6}}, 0, ATA_DEV_ATA, {ATA_CMD_ID_ATA},
		 "ata1.00: ata_dev_read_id: ENTER\n", ATA_MSG_CTL},
		{"no control messages", ATA_DEV_ATA, 0, {{0, 0, 0x40, 0, LBA, ATA6}}, 0, ATA_DEV_ATA, {ATA_CMD_ID_ATA},
		 nullptr, ATA_MSG_WARN, "ENTER"},
	};
	for (const IdCase &c : cases) {
		SCOPED_TRACE(c.name);
		answers = c.answers;
		sent.clear();
		post_calls = 0;
		// Takes the log and drops it, so that messages of an earlier case cannot satisfy or spoil
		// the searches below.
		host_log_take();
		static ata_port ap;
		spinlock_t lock;
		ata_device *dev = fresh_port(ap, lock, &fake_ops);
		ap.msg_mask = c.msg_mask;
		// A copy, because ata_dev_read_id writes the class it found back through the pointer: the
		// packet device asked as a disk goes in as ATA_DEV_ATA and comes out as ATA_DEV_ATAPI.
		unsigned int cls = c.cls;
		u16 id[ATA_ID_WORDS];
		EXPECT_EQ(ata_dev_read_id(dev, &cls, c.flags, id), c.rc);
		EXPECT_EQ(cls, c.cls_after);
		// This has to stop the test on a mismatch, as the loop below uses the same index for both
		// vectors.
		ASSERT_EQ(sent.size(), c.commands.size());
		for (size_t i = 0; i < sent.size(); i++)
			EXPECT_EQ(sent[i].command, c.commands[i]) << i;
		for (const ata_taskfile &t : sent) {
			if (t.command == ATA_CMD_SET_FEATURES) {
				EXPECT_EQ(t.feature, SETFEATURES_SPINUP);
			}
			if (t.command == ATA_CMD_INIT_DEV_PARAMS) {
				// Follows from the geometry the fake port reports: 63 sectors go into the count as
				// they are, and 16 heads become the highest head number, 16 - 1 = 15, in the low
				// four bits of the device register.
				EXPECT_EQ(t.count, 63);
				EXPECT_EQ(t.device & 0xf, 15);
			}
		}
		// The controller hears of every failed command, and only of those.
		int failed = 0;
		// Bounded by both lengths: a script may be longer than what was sent, and a command past
		// the script succeeded. For "both refused" this gives 2, one for each IDENTIFY.
		for (size_t i = 0; i < sent.size() && i < c.answers.size(); i++)
			failed += c.answers[i].err_mask != 0;
		EXPECT_EQ(post_calls, failed);
		std::string log = host_log_take();
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		}
		if (c.absent) {
			EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
		}
	}
}

// IDENTIFY strings: two characters a word, the first in the high byte.
void put_id_string(u16 *id, unsigned int word, unsigned int len, const char *text)
{
	// len counts characters and is even, so len / 2 words are written; shorter text is padded with
	// spaces and longer text is cut.
	for (unsigned int i = 0; i < len; i += 2) {
		size_t n = strlen(text);
		// The casts to u8 keep a character above 0x7f from being sign-extended into the high byte.
		// "D" gives 0x4420 and then 0x2020 to the end of the field; "SD15" gives 0x5344, 0x3135.
		u8 hi = i < n ? (u8)text[i] : ' ', lo = i + 1 < n ? (u8)text[i + 1] : ' ';
		id[word + i / 2] = (u16)(hi << 8 | lo);
	}
}

struct Word {
	unsigned int n;
	u16 v;
};
// One run of ata_dev_configure. The words, strings, port flags, horkage, flags_before, cable and
// message masks are set up beforehand; the rest is what must be found afterwards, except for
// answers, the script for commands sent on the way. The rows are filled in by position, so a new
// field belongs at the end, with a default.
struct CfgCase {
	const char *name;
	unsigned int cls;
	std::vector<Word> words;
	const char *model, *fw;
	unsigned long port_flags;
	unsigned int horkage;
	int rc;
	bool disabled;
	// Bits that must be on and bits that must be off afterwards. A bit in neither is not checked.
	unsigned int flags_set, flags_clear;
	unsigned int multi, cdb_len;
	// Compared only when configuration succeeds and the device is not disabled.
	u64 sectors;
	std::vector<const char *> messages;
	const char *absent;
	std::vector<Answer> answers;	/* of the commands configuration sends */
	// The expected state of ATA_HORKAGE_BROKEN_FPDMA_AA alone, checked in both directions;
	// horkage_set only asks that its bits are present.
	unsigned int horkage_after;
	// All ones means that the limit is not checked, the same value as NONE in the test.
	unsigned int max_sectors = ~0u;
	unsigned int horkage_set = 0;
	unsigned int extra_msg = 0;	/* msg_mask bits beyond driver and warnings */
	unsigned int flags_before = 0;	/* left by an earlier configuration */
	unsigned int cable = 0;
	unsigned int msg_mask = ATA_MSG_DRV | ATA_MSG_WARN;
};

TEST(AtaIdentify, Configure)
{
	// LBA is for word 49, ATA7 for word 80, LBA48 for word 83 and NCQ for word 76. In LBA48 bit 10
	// is the feature itself and bit 14, with bit 15 clear, marks the word as valid.
	const u16 LBA = 0x200, ATA7 = 0x80, LBA48 = 0x4400, NCQ = 0x100;
	// An ATA-7 disk of 0x1000 = 4096 sectors, by both the 28-bit count (word 60) and the 48-bit
	// one (word 100). Word 53 says that words 64 and 88 are valid; without it the timing words
	// would not count. The 0x3f in word 88 is UDMA modes 0 to 5, hence the "max UDMA/100" in the
	// messages.
	const std::vector<Word> disk = {{49, LBA}, {80, ATA7}, {83, LBA48}, {60, 0x1000}, {100, 0x1000}, {53, 6},
					{88, 0x3f}, {64, 3}, {63, 7}};
	// Adds the changes after the disk's own words. They are stored in order, so a later entry for
	// the same word wins: with({{83, 0}}) turns the disk into one without LBA48.
	auto with = [&](std::vector<Word> w) {
		std::vector<Word> r = disk;
		r.insert(r.end(), w.begin(), w.end());
		return r;
	};
	const unsigned int NONE = ~0u;
	// Word 75 holds the queue depth less one: 31 means 32 commands, and as the host takes 31 the
	// log says "31/32"; 15 means 16, which the host can fill, and only "16" is printed. A drive
	// with NCQ on a port without it shows "0/32". For auto-activate a plain refusal by the drive
	// only loses the feature, while a time-out fails the configuration and marks the device as
	// broken in this respect.
	const CfgCase cases[] = {
		{"NCQ disk, drive deeper than the host", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}}), "QEMU HARDDISK", "2.5+",
		 ATA_FLAG_SATA | ATA_FLAG_NCQ, 0, 0, false, ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ, 0, NONE, 16,
		 0x1000,
		 {"ata1.00: ATA-7: QEMU HARDDISK, 2.5+, max UDMA/100\n", "4096 sectors, multi 0: LBA48 NCQ (depth 31/32)\n"},
		 nullptr},
		{"NCQ disk, host deeper than the drive", ATA_DEV_ATA, with({{76, NCQ}, {75, 15}}), "D", "1", ATA_FLAG_NCQ, 0, 0,
		 false, ATA_DFLAG_NCQ, 0, NONE, 16, 0x1000, {": LBA48 NCQ (depth 16)\n"}, nullptr},
		{"NCQ drive on a port without", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}}), "D", "1", 0, 0, 0, false, 0,
		 ATA_DFLAG_NCQ, NONE, 16, 0x1000, {": LBA48 NCQ (depth 0/32)\n"}, nullptr},
		{"multiple count 16 of 16", ATA_DEV_ATA, with({{47, 0x8010}, {59, 0x110}}), "D", "1", 0, 0, 0, false, 0, 0,
		 16, 16, 0x1000, {"multi 16: LBA48 \n"}, nullptr},
		{"multiple count not a power of two", ATA_DEV_ATA, with({{47, 0x8020}, {59, 0x118}}), "D", "1", 0, 0, 0,
		 false, 0, 0, 0, 16, 0x1000, {"multi 0: "}, nullptr},
		{"multiple count above the maximum", ATA_DEV_ATA, with({{47, 0x8008}, {59, 0x110}}), "D", "1", 0, 0, 0,
		 false, 0, 0, 0, 16, 0x1000, {"multi 0: "}, nullptr},
		{"CHS drive, current geometry valid", ATA_DEV_ATA,
		 {{80, 0x10}, {1, 1000}, {3, 16}, {6, 63}, {53, 1}, {54, 500}, {55, 8}, {56, 63}}, "OLD", "1", 0, 0, 0, false,
		 0, ATA_DFLAG_LBA, NONE, 16, 500 * 8 * 63, {"ATA-4: OLD, 1, max PIO", "multi 0, CHS 500/8/63\n"}, nullptr},
		{"CHS drive, 17 current heads", ATA_DEV_ATA,
		 {{80, 0x10}, {1, 1000}, {3, 16}, {6, 63}, {53, 1}, {54, 500}, {55, 17}, {56, 63}}, "OLD", "1", 0, 0, 0,
		 false, 0, 0, NONE, 16, 1000 * 16 * 63, {"CHS 1000/16/63\n"}, nullptr},
		{"CHS drive, no current sectors", ATA_DEV_ATA,
		 {{80, 0x10}, {1, 1000}, {3, 16}, {6, 63}, {53, 1}, {54, 500}, {55, 8}, {56, 0}}, "OLD", "1", 0, 0, 0, false,
		 0, 0, NONE, 16, 1000 * 16 * 63, {"CHS 1000/16/63\n"}, nullptr},
		{"flash card with keys", ATA_DEV_ATA, with({{0, 0x848a}, {162, 1}}), "CARD", "1", 0, 0, 0, false, 0, 0, NONE,
		 16, 0x1000, {"ata1.00: supports DRM functions and may not be fully accessable.\n", "ata1.00: CFA: CARD, 1"},
		 nullptr},
		{"ATA-8 disk with trusted computing", ATA_DEV_ATA, with({{80, 0x100}, {48, 0x4001}}), "D", "1", 0, 0, 0,
		 false, 0, 0, NONE, 16, 0x1000, {"supports DRM functions", "ATA-8: D, 1"}, nullptr},
		{"ATA-7 disk: no key warning", ATA_DEV_ATA, with({{48, 0x4001}}), "D", "1", 0, 0, 0, false, 0, 0, NONE, 16,
		 0x1000, {"ATA-7: D"}, "DRM"},
		{"drive that needs new firmware", ATA_DEV_ATA, with({{76, NCQ}}), "ST31500341AS", "SD15", ATA_FLAG_NCQ, 0, 0,
		 false, 0, ATA_DFLAG_NCQ, NONE, 16, 0x1000,
		 {"NCQ (not used)\n", "ata1.00: WARNING: device requires firmware update to be fully functional.\n",
		  "ata1.00:          contact the vendor or visit "},
		 nullptr},
		{"drive with a failed self-test", ATA_DEV_ATA, disk, "D", "1", 0, ATA_HORKAGE_DIAGNOSTIC, 0, false, 0, 0,
		 NONE, 16, 0x1000,
		 {"ata1.00: Drive reports diagnostics failure. This may indicate a drive\n",
		  "ata1.00: fault or invalid emulation. Contact drive vendor for information.\n"},
		 nullptr},
		{"packet device", ATA_DEV_ATAPI, {{0, 0x8580}, {80, 0x10}, {53, 6}, {88, 0x1f}, {64, 3}}, "QEMU DVD-ROM",
		 "2.5+", 0, 0, 0, false, 0, ATA_DFLAG_CDB_INTR | ATA_DFLAG_DMADIR | ATA_DFLAG_LBA, NONE, 12, 0,
		 {"ata1.00: ATAPI: QEMU DVD-ROM, 2.5+, max UDMA/66\n"}, nullptr},
		{"packet device raising a CDB interrupt, needing DMADIR", ATA_DEV_ATAPI,
		 {{0, 0x85a1}, {80, 0x80}, {62, 0x8000}}, "CD", "1", 0, 0, 0, false, ATA_DFLAG_CDB_INTR | ATA_DFLAG_DMADIR, 0,
		 NONE, 16, 0, {"ATAPI: CD, 1, max PIO0, CDB intr, DMADIR\n"}, nullptr},
		{"DMADIR bit of a pre-ATA-7 device", ATA_DEV_ATAPI, {{0, 0x8580}, {80, 0x40}, {62, 0x8000}}, "CD", "1", 0, 0,
		 0, false, 0, ATA_DFLAG_DMADIR, NONE, 12, 0, {"ATAPI: CD, 1, max PIO0\n"}, nullptr},
		{"packet length of neither 12 nor 16", ATA_DEV_ATAPI, {{0, 0x8582}}, "CD", "1", 0, 0, -EINVAL, false, 0, 0,
		 NONE, NONE, 0, {"ata1.00: unsupported CDB len\n"}, "ATAPI: "},
		{"packet device on a port without", ATA_DEV_ATAPI, {{0, 0x8580}}, "CD", "1", ATA_FLAG_NO_ATAPI, 0, 0, true,
		 0, 0, NONE, NONE, 0, {"ata1.00: WARNING: ATAPI is not supported with this driver, device ignored.\n"},
		 "ATAPI: "},
		{"auto-activate turned on", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}, {78, 0x4}}), "D", "1",
		 ATA_FLAG_NCQ | ATA_FLAG_FPDMA_AA, 0, 0, false, ATA_DFLAG_NCQ, 0, NONE, 16, 0x1000,
		 {": LBA48 NCQ (depth 31/32), AA\n"}, "failed", {{0}}, 0},
		{"auto-activate refused by the drive", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}, {78, 0x4}}), "D", "1",
		 ATA_FLAG_NCQ | ATA_FLAG_FPDMA_AA, 0, 0, false, ATA_DFLAG_NCQ, 0, NONE, 16, 0x1000,
		 {"ata1.00: failed to enable AA(error_mask=0x1)\n", ": LBA48 NCQ (depth 31/32)\n"}, nullptr,
		 {{AC_ERR_DEV, ATA_ABORTED}}, 0},
		{"auto-activate times out", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}, {78, 0x4}}), "D", "1",
		 ATA_FLAG_NCQ | ATA_FLAG_FPDMA_AA, 0, -EIO, false, 0, 0, NONE, NONE, 0,
		 {"ata1.00: failed to enable AA(error_mask=0x4)\n"}, "LBA48", {{AC_ERR_TIMEOUT}},
		 ATA_HORKAGE_BROKEN_FPDMA_AA},
		{"auto-activate on a port without", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}, {78, 0x4}}), "D", "1",
		 ATA_FLAG_NCQ, 0, 0, false, ATA_DFLAG_NCQ, 0, NONE, 16, 0x1000, {": LBA48 NCQ (depth 31/32)\n"}, "AA", {},
		 0},
		{"auto-activate known broken", ATA_DEV_ATA, with({{76, NCQ}, {75, 31}, {78, 0x4}}), "D", "1",
		 ATA_FLAG_NCQ | ATA_FLAG_FPDMA_AA, ATA_HORKAGE_BROKEN_FPDMA_AA, 0, false, 0, 0, NONE, 16, 0x1000,
		 {": LBA48 NCQ (depth 31/32)\n"}, "AA", {}, ATA_HORKAGE_BROKEN_FPDMA_AA},
		{"tape drive", ATA_DEV_ATAPI, {{0, 0x8180}}, "TAPE", "1", 0, 0, 0, false, 0, 0, NONE, 12, 0,
		 {"ATAPI: TAPE, 1, max PIO0\n"}, nullptr, {}, 0, 65535, ATA_HORKAGE_STUCK_ERR},
		{"LBA48 disk: 65535 sectors a command", ATA_DEV_ATA, disk, "D", "1", 0, 0, 0, false, ATA_DFLAG_LBA48, 0, NONE,
		 16, 0x1000, {"multi 0: LBA48 \n"}, nullptr, {}, 0, 65535, 0},
		{"LBA28 disk: 256 sectors a command", ATA_DEV_ATA, with({{83, 0}}), "D", "1", 0, 0, 0, false, ATA_DFLAG_LBA,
		 ATA_DFLAG_LBA48, NONE, 16, 0x1000, {"multi 0: LBA \n"}, nullptr, {}, 0, 256, 0},
		{"CD-ROM drive: no tape limits", ATA_DEV_ATAPI, {{0, 0x8580}}, "CD", "1", 0, 0, 0, false, 0, 0, NONE, 12, 0,
		 {"ATAPI: CD, 1, max PIO0\n"}, nullptr, {}, 0, 256, 0},
		{"DVD-ROM drive known to take 128 sectors at most", ATA_DEV_ATAPI, {{0, 0x8580}},
		 "TORiSAN DVD-ROM DRD-N216", "1", 0, 0, 0, false, 0, 0, NONE, 12, 0, {"ATAPI: TORiSAN"}, nullptr, {}, 0, 128,
		 ATA_HORKAGE_MAX_SEC_128},
		{"packet device configured again without its features", ATA_DEV_ATAPI, {{0, 0x8580}}, "CD", "1", 0, 0, 0,
		 false, 0, ATA_DFLAG_AN | ATA_DFLAG_CDB_INTR | ATA_DFLAG_DMADIR | ATA_DFLAG_HIPM | ATA_DFLAG_DIPM, NONE, 12,
		 0, {"ATAPI: CD, 1, max PIO0\n"}, nullptr, {}, 0, NONE, 0, 0,
		 ATA_DFLAG_AN | ATA_DFLAG_CDB_INTR | ATA_DFLAG_DMADIR | ATA_DFLAG_HIPM | ATA_DFLAG_DIPM},
		{"disk configured again without power management", ATA_DEV_ATA, disk, "D", "1", 0, 0, 0, false,
		 ATA_DFLAG_LBA, ATA_DFLAG_HIPM | ATA_DFLAG_DIPM, NONE, 16, 0x1000, {"ATA-7: D"}, nullptr, {}, 0, NONE, 0, 0,
		 ATA_DFLAG_HIPM | ATA_DFLAG_DIPM | ATA_DFLAG_ACPI_FAILED},
		{"parallel disk behind a SATA bridge", ATA_DEV_ATA, with({{93, 0x4000}}), "D", "1", 0, 0, 0, false, ATA_DFLAG_LBA48, 0, NONE,
		 16, 0x1000, {"ata1.00: applying bridge limits\n"}, nullptr, {}, 0, 256, 0, 0, 0, ATA_CBL_SATA},
		{"the same with driver messages off", ATA_DEV_ATA, with({{93, 0x4000}}), "D", "1", 0, 0, 0, false, ATA_DFLAG_LBA48, 0, NONE,
		 16, 0x1000, {}, "bridge", {}, 0, 256, 0, 0, 0, ATA_CBL_SATA, ATA_MSG_WARN},
		{"a bridge known to pass every mode", ATA_DEV_ATA, with({{93, 0x4000}}), "MTRON MSP-SATA7035", "1", 0, 0, 0, false,
		 ATA_DFLAG_LBA48, 0, NONE, 16, 0x1000, {}, "bridge", {}, 0, 65535, ATA_HORKAGE_BRIDGE_OK, 0, 0,
		 ATA_CBL_SATA},
		{"disk with power management", ATA_DEV_ATA, with({{76, 0x200}, {78, 0x8}}), "D", "1", 0, 0, 0, false,
		 ATA_DFLAG_HIPM | ATA_DFLAG_DIPM, 0, NONE, 16, 0x1000, {"ATA-7: D"}, nullptr},
		{"probe messages", ATA_DEV_ATA, with({{82, 0x4000}, {85, 0x20}}), "D", "1", 0, 0, 0, false, 0, 0, NONE, 16,
		 0x1000,
		 {"ata1.00: ata_dev_configure: ENTER\n",
		  "ata1.00: ata_dev_configure: cfg 49:0200 82:4000 83:4400 84:0000 85:0020 86:0000 87:0000 88:003f\n"},
		 nullptr, {}, 0, NONE, 0, ATA_MSG_PROBE},
		{"packet length refused, with probe messages", ATA_DEV_ATAPI, {{0, 0x8582}}, "CD", "1", 0, 0, -EINVAL, false,
		 0, 0, NONE, NONE, 0, {"ata1.00: ata_dev_configure: EXIT, err\n"}, "ATAPI: ", {}, 0, NONE, 0,
		 ATA_MSG_PROBE},
		{"unsupported device", ATA_DEV_ATA, disk, "Config  Disk", "1", 0, 0, 0, true, 0, 0, NONE, NONE, 0,
		 {"ata1.00: unsupported device, disabling\n"}, "ATA-"},
	};
	for (const CfgCase &c : cases) {
		SCOPED_TRACE(c.name);
		answers = c.answers;
		sent.clear();
		disable_calls = 0;
		host_log_take();
		static ata_port ap;
		spinlock_t lock;
		ata_device *dev = fresh_port(ap, lock, &fake_ops);
		ap.flags = c.port_flags;
		ap.msg_mask = c.msg_mask | c.extra_msg;
		ap.cable = c.cable;
		// Asks for the lines that describe the device; most rows look for their results in these.
		ap.link.eh_ctx.info.flags = ATA_EHI_PRINTINFO;
		dev->class_ = c.cls;
		dev->horkage = c.horkage;
		dev->flags = c.flags_before;
		memset(dev->id, 0, sizeof(dev->id));
		// The model fills words 27 to 46 and the firmware revision words 23 to 26. The row's own
		// words go in after them and start no lower than word 47 or end at word 6, so they do not
		// overwrite the strings.
		put_id_string(dev->id, 27, 40, c.model);
		put_id_string(dev->id, 23, 8, c.fw);
		for (const Word &w : c.words)
			dev->id[w.n] = w.v;
		EXPECT_EQ(ata_dev_configure(dev), c.rc);
		EXPECT_EQ(disable_calls, c.disabled ? 1 : 0);
		EXPECT_EQ(dev->flags & c.flags_set, c.flags_set);
		EXPECT_EQ(dev->flags & c.flags_clear, 0u);
		// The current count is the low byte of word 59, valid with bit 8, and the maximum the low
		// byte of word 47. 0x110 under 0x8010 is 16 of 16 and is taken; 0x118 is 24, no power of
		// two, and 0x110 under 0x8008 is 16 of 8, so both of these end as 0.
		if (c.multi != NONE) {
			EXPECT_EQ(dev->multi_count, c.multi);
		}
		// Disks get 16. For packet devices the two low bits of word 0 choose: 0x8580 has 0 and
		// gives 12, 0x85a1 has 1 and gives 16, and the 2 in 0x8582 is refused with -EINVAL.
		if (c.cdb_len != NONE) {
			EXPECT_EQ(dev->cdb_len, c.cdb_len);
		}
		// For the CHS rows the current geometry counts only if it is plausible: 500 * 8 * 63 =
		// 252000 sectors. With 17 heads or no sectors a track the default geometry is used
		// instead, 1000 * 16 * 63 = 1008000.
		if (!c.disabled && !c.rc) {
			EXPECT_EQ(dev->n_sectors, c.sectors);
		}
		std::string log = host_log_take();
		for (const char *m : c.messages)
			EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
		if (c.absent) {
			EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
		}
		// Only auto-activate is asked for here, with the feature code it has.
		EXPECT_EQ(sent.size(), c.answers.size());
		// With the count compared above, a row without answers also proves that no command was
		// sent, as for a port without auto-activate or a device on which it is known to be broken.
		for (const ata_taskfile &t : sent)
			EXPECT_TRUE(t.command == ATA_CMD_SET_FEATURES && t.feature == SETFEATURES_SATA_ENABLE &&
				    t.count == SATA_FPDMA_AA);
		EXPECT_EQ(dev->horkage & ATA_HORKAGE_BROKEN_FPDMA_AA, c.horkage_after);
		EXPECT_EQ(dev->horkage & c.horkage_set, c.horkage_set);
		// The limit follows the addressing: 65535 sectors with LBA48, 256 without. A bridge brings
		// an LBA48 disk down to 256 unless it is known to pass every mode, and a tape drive is
		// raised to 65535.
		if (c.max_sectors != NONE) {
			EXPECT_EQ(dev->max_sectors, c.max_sectors);
		}
		// The firmware commands' state is not configuration's to drop.
		EXPECT_EQ(dev->flags & c.flags_before & ATA_DFLAG_ACPI_FAILED, c.flags_before & ATA_DFLAG_ACPI_FAILED);
		// Probe messages only when asked for.
		if (!(c.extra_msg & ATA_MSG_PROBE)) {
			EXPECT_EQ(log.find("ENTER"), std::string::npos) << log;
		}
	}
}

// The firmware's commands may change the words (here SET MULTIPLE, as a
// _GTF often sends): the device is configured by the words they leave.
TEST(AtaIdentify, ConfigureAfterFirmwareCommands)
{
	// No script is needed, since this device has nothing that makes configuration send a command.
	answers.clear();
	sent.clear();
	static ata_port ap;
	spinlock_t lock;
	ata_device *dev = fresh_port(ap, lock, &fake_ops);
	ap.msg_mask = ATA_MSG_DRV | ATA_MSG_WARN;
	dev->class_ = ATA_DEV_ATA;
	memset(dev->id, 0, sizeof(dev->id));
	put_id_string(dev->id, 27, 40, "D");
	put_id_string(dev->id, 23, 8, "1");
	dev->id[49] = 0x200;
	dev->id[80] = 0x80;
	dev->id[60] = 0x1000;
	// Up to 16 sectors are allowed, so both 16 and the 8 set by the hook are valid counts. The
	// result then shows only which of the two was read.
	dev->id[47] = 0x8010;
	dev->id[59] = 0x110;	/* 16 before the firmware's commands */
	// Keeps the valid bit 0x100 and changes the count to 8. It writes to the device's own words,
	// as a new IDENTIFY after the firmware's commands would.
	on_devcfg = [](ata_device *d) { d->id[59] = 0x108; };
	EXPECT_EQ(ata_dev_configure(dev), 0);
	// The hook is global: left set, it would rewrite word 59 in any later test that configures a
	// device.
	on_devcfg = nullptr;
	EXPECT_EQ(dev->multi_count, 8u);
	host_log_take();
}

// A simplex controller: the port that first set a DMA mode owns DMA, the
// other port's device falls back to PIO.
TEST(AtaIdentify, SimplexDma)
{
	const u16 LBA = 0x200, ATA6 = 0x40;
	struct {
		const char *name;
		bool other_owns;
		bool dma;
	} cases[] = {{"first port takes DMA", false, true}, {"DMA held by the other port", true, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Setting a mode sends SET FEATURES, DMA or not, and then reads the device again, so one
		// script serves both rows.
		answers = {{0}, {0, 0, 0x40, 0, LBA, ATA6}};
		sent.clear();
		host_log_take();
		// Raw storage, because the host is followed in memory by its port pointers; there is room
		// for three of them.
		alignas(ata_host) static unsigned char host_mem[sizeof(ata_host) + 3 * sizeof(ata_port *)];
		memset(host_mem, 0, sizeof(host_mem));
		ata_host *host = (ata_host *)host_mem;
		spin_lock_init(&host->lock);
		host->flags = ATA_HOST_SIMPLEX;
		static ata_port ap, other;
		spinlock_t lock;
		ata_device *dev = fresh_port(ap, lock, &fake_ops);
		ap.host = host;
		ap.pio_mask = 0x1f;
		ap.mwdma_mask = 0x7;
		ap.udma_mask = 0x3f;
		// Ownership is known by the port's address alone. The other port is never set up and only
		// has to be different from ap.
		host->dma_owner = c.other_owns ? &other : nullptr;
		dev->class_ = ATA_DEV_ATA;
		memset(dev->id, 0, sizeof(dev->id));
		dev->id[49] = LBA | 0x800;
		dev->id[53] = 6;
		dev->id[64] = 3;
		dev->id[88] = 0x3f;
		dev->id[80] = ATA6;
		dev->pio_mask = 0x7f;
		dev->mwdma_mask = 0x1f;
		dev->udma_mask = 0xff;
		ata_device *failed = nullptr;
		EXPECT_EQ(ata_do_set_mode(&ap.link, &failed), 0);
		// 0xff stands for no DMA mode. Both rows return 0: being refused DMA is no error, the
		// device just runs in PIO.
		EXPECT_EQ(dev->dma_mode != 0xff, c.dma);
		// A port that finds DMA taken must leave the owner as it was.
		EXPECT_EQ(host->dma_owner, c.other_owns ? &other : &ap);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("simplex DMA is claimed by other device, disabling DMA") != std::string::npos,
			  c.other_owns)
			<< log;
	}
}

// A DMA-capable disk on its own port of a simplex host.
ata_device *simplex_port(ata_port &ap, spinlock_t &lock, ata_host *host)
{
	ata_device *dev = fresh_port(ap, lock, &fake_ops);
	ap.host = host;
	ap.pio_mask = 0x1f;
	ap.mwdma_mask = 0x7;
	ap.udma_mask = 0x3f;
	dev->class_ = ATA_DEV_ATA;
	memset(dev->id, 0, sizeof(dev->id));
	dev->id[49] = 0x200 | 0x800;
	dev->id[53] = 6;
	dev->id[64] = 3;
	dev->id[88] = 0x3f;
	dev->id[80] = 0x40;
	// The device's masks are wider than the port's, so the mode comes from what both allow: 0xff
	// and 0x3f leave UDMA modes 0 to 5.
	dev->pio_mask = 0x7f;
	dev->mwdma_mask = 0x1f;
	dev->udma_mask = 0xff;
	return dev;
}

// Both ports' EH set modes at once: the second picks its mode while the
// first is still sending SET FEATURES for DMA. Only one may get DMA, and a
// port whose mode setting fails keeps no claim.
alignas(ata_host) unsigned char race_host_mem[sizeof(ata_host) + 3 * sizeof(ata_port *)];
// Global because the hook takes no arguments: race_second_port has to find its port and leave its
// result here.
ata_port race_a, race_b;
spinlock_t race_lock_a, race_lock_b;
ata_device *race_dev_b;
int race_b_rc;
void race_second_port()
{
	// Runs from within the first port's SET FEATURES, so the two mode settings overlap on a single
	// thread and always at the same point.
	ata_device *failed = nullptr;
	race_b_rc = ata_do_set_mode(&race_b.link, &failed);
}
TEST(AtaIdentify, SimplexDmaRace)
{
	const Answer idn = {0, 0, 0x40, 0, 0x200, 0x40};
	struct {
		const char *name;
		bool first_fails;
	} cases[] = {{"both succeed", false}, {"first port fails", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		memset(race_host_mem, 0, sizeof(race_host_mem));
		ata_host *host = (ata_host *)race_host_mem;
		spin_lock_init(&host->lock);
		host->flags = ATA_HOST_SIMPLEX;
		ata_device *dev_a = simplex_port(race_a, race_lock_a, host);
		race_dev_b = simplex_port(race_b, race_lock_b, host);
		// Gives the second port its own name in the log, so that the message looked for below can
		// only be about ata2.00.
		race_b.log_id = 2;
		// The second port's SET FEATURES and IDENTIFY, then the first's.
		answers = {{0}, idn, {c.first_fails ? AC_ERR_TIMEOUT : 0u}, idn};
		sent.clear();
		host_log_take();
		// No result yet: if the hook never runs, this stays and the check for 0 fails.
		race_b_rc = -1;
		on_setxfer = race_second_port;
		ata_device *failed = nullptr;
		int rc = ata_do_set_mode(&race_a.link, &failed);
		EXPECT_EQ(race_b_rc, 0);
		EXPECT_EQ(rc != 0, c.first_fails);
		// The first device picked DMA before its command was sent, so the mode is there even when
		// that command then times out. What failure takes back is the port's claim on the host,
		// checked below.
		EXPECT_NE(dev_a->dma_mode, 0xff);
		EXPECT_EQ(race_dev_b->dma_mode, 0xff);
		ata_host *h = host;
		// After a failure the host must be free again, or neither port could use DMA from then on.
		EXPECT_EQ(h->dma_owner, c.first_fails ? nullptr : &race_a);
		std::string log = host_log_take();
		EXPECT_NE(log.find("ata2.00: simplex DMA is claimed by other device"), std::string::npos) << log;
	}
	// Normally already cleared by the first SET FEATURES; this covers a run in which none was
	// sent.
	on_setxfer = nullptr;
}

// In order of completion, so that comparing the whole vector checks the order too.
std::vector<unsigned int> completed_tags;
void record_completion(ata_queued_cmd *qc) { completed_tags.push_back(qc->tag); }
// Does nothing, but its presence matters: with an error handler the core leaves failed commands to
// EH instead of calling their completion function.
void fake_error_handler(ata_port *) {}
const ata_port_operations fake_eh_ops = {.qc_prep = fake_qc_prep,
					 .qc_issue = fake_qc_issue,
					 .error_handler = fake_error_handler,
					 .post_internal_cmd = fake_post_internal_cmd};

// The controller reports the tags still active; a tag it never got means
// its state is not to be trusted. Failed commands are EH's.
TEST(AtaIdentify, CompletionByBitmap)
{
	// before and after are the active tags, one bit each, and a tag has finished when its bit went
	// from 1 to 0. From 0x3 to 0x1 that is tag 1. From 0x3 to 0x7 bit 2 appears from nowhere, and
	// the whole update is refused with -EINVAL, with no command completed. rc otherwise counts the
	// completed commands, leaving out the failed one.
	struct {
		const char *name;
		u32 before, after, failed;
		int rc;
		std::vector<unsigned int> done;
	} cases[] = {
		{"one of two finished", 0x3, 0x1, 0, 1, {1}},
		{"all finished, lowest tag first", 0x7, 0x0, 0, 3, {0, 1, 2}},
		{"a tag that was never issued", 0x3, 0x7, 0, -EINVAL, {}},
		{"a failed command stays with EH", 0x7, 0x0, 0x2, 2, {0, 2}},
		{"nothing changed", 0x5, 0x5, 0, 0, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host_log_take();
		completed_tags.clear();
		static ata_port ap;
		memset(&ap, 0, sizeof(ap));
		ap.ops = &fake_ops;
		ap.log_id = 3;
		ap.link.ap = &ap;
		for (unsigned int tag = 0; tag < 32; tag++)
			if (c.before & (1u << tag)) {
				// Builds an issued command by hand. The ACTIVE flag and the bit in qc_active must
				// agree, as they do for a command that went through the normal issue path.
				ata_queued_cmd *qc = &ap.qcmd[tag];
				qc->ap = &ap;
				qc->tag = tag;
				qc->flags = ATA_QCFLAG_ACTIVE | (c.failed & (1u << tag) ? ATA_QCFLAG_FAILED : 0);
				qc->complete_fn = record_completion;
				ap.qc_active |= 1u << tag;
			}
		EXPECT_EQ(ata_qc_complete_multiple(&ap, c.after), c.rc);
		EXPECT_EQ(completed_tags, c.done);
		std::string log = host_log_take();
		// The numbers in the text are those of the one illegal row, before and after in eight hex
		// digits; the other rows must not print it.
		EXPECT_EQ(log.find("ata3: illegal qc_active transition (00000003->00000007)\n") != std::string::npos,
			  c.rc == -EINVAL)
			<< log;
	}
}

// What a finished command does to the device: a changed cache setting,
// multiple count or geometry has EH read IDENTIFY again; SLEEP leaves the
// drive asleep, and the next command wakes it by a reset instead of going
// to a drive that does not answer.
TEST(AtaIdentify, CommandsThatChangeTheDevice)
{
	// asleep is the state before the command and sleeping the one expected after it. The member
	// sent says whether the command reaches the port and is not the global vector of that name,
	// which the checks below use beside it.
	struct {
		const char *name;
		u8 command, feature;
		bool asleep;
		unsigned int err_mask;
		bool revalidate, sleeping, sent;
	} cases[] = {
		{"write cache on", ATA_CMD_SET_FEATURES, SETFEATURES_WC_ON, false, 0, true, false, true},
		{"write cache off", ATA_CMD_SET_FEATURES, SETFEATURES_WC_OFF, false, 0, true, false, true},
		{"transfer mode", ATA_CMD_SET_FEATURES, SETFEATURES_XFER, false, 0, false, false, true},
		{"multiple count", ATA_CMD_SET_MULTI, 0, false, 0, true, false, true},
		{"geometry", ATA_CMD_INIT_DEV_PARAMS, 0, false, 0, true, false, true},
		{"check power mode", ATA_CMD_CHK_POWER, 0, false, 0, false, false, true},
		{"sleep", ATA_CMD_SLEEP, 0, false, 0, false, true, true},
		{"write cache on, refused", ATA_CMD_SET_FEATURES, SETFEATURES_WC_ON, false, AC_ERR_DEV, false, false, true},
		{"a command to a sleeping drive", ATA_CMD_READ_EXT, 0, true, 0, false, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A single reply is enough: at most one command goes out, and with EH faked nothing
		// follows it.
		answers = {{c.err_mask}};
		sent.clear();
		completed_tags.clear();
		qc_eh_calls = port_eh_calls = link_abort_calls = 0;
		ehi_desc.clear();
		static ata_port ap;
		spinlock_t lock;
		ata_device *dev = fresh_port(ap, lock, &fake_eh_ops);
		dev->class_ = ATA_DEV_ATA;
		if (c.asleep)
			dev->flags |= ATA_DFLAG_SLEEPING;
		ata_queued_cmd *qc = ata_qc_new_init(dev);
		ASSERT_NE(qc, nullptr);
		qc->tf.command = c.command;
		qc->tf.feature = c.feature;
		qc->tf.protocol = ATA_PROT_NODATA;
		qc->complete_fn = record_completion;
		ata_qc_issue(qc);
		EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
		// The request is made for this one device and not for the whole link, and a refused
		// command makes none, as it changed nothing.
		EXPECT_EQ((ap.link.eh_request.dev_action[0] & ATA_EH_REVALIDATE) != 0, c.revalidate);
		EXPECT_EQ(port_eh_calls, c.revalidate ? 1 : 0);
		EXPECT_EQ((dev->flags & ATA_DFLAG_SLEEPING) != 0, c.sleeping);
		EXPECT_EQ(qc_eh_calls, c.err_mask ? 1 : 0);
		// The completion function runs only for a command that was sent and succeeded; a failed
		// one belongs to EH.
		EXPECT_EQ(completed_tags.size(), c.sent && !c.err_mask ? 1u : 0u);
		// The command to the sleeping drive never went out and is still active. The link is
		// aborted with a reset requested, so that EH has the command in hand when the drive is
		// awake.
		if (c.asleep) {
			EXPECT_EQ(link_abort_calls, 1);
			EXPECT_EQ(ap.link.eh_request.action & ATA_EH_RESET, (unsigned int)ATA_EH_RESET);
			EXPECT_EQ(ehi_desc, "waking up from sleep");
			EXPECT_TRUE(qc->flags & ATA_QCFLAG_ACTIVE);
		} else {
			EXPECT_EQ(link_abort_calls, 0);
		}
	}
}

// After a mode change the first data transfer that goes through verifies
// the mode; a command without data, a failed one, or PIO on a device with
// DMA modes does not.
TEST(AtaIdentify, TransferModeVerified)
{
	struct {
		const char *name;
		u8 protocol;
		unsigned int udma_mask, err_mask;
		bool still_dubious;
	} cases[] = {
		{"DMA read", ATA_PROT_DMA, 0x3f, 0, false},
		{"queued read", ATA_PROT_NCQ, 0x3f, 0, false},
		{"packet DMA", ATAPI_PROT_DMA, 0x3f, 0, false},
		{"no data", ATA_PROT_NODATA, 0x3f, 0, true},
		{"PIO on a DMA device", ATA_PROT_PIO, 0x3f, 0, true},
		{"PIO on a PIO-only device", ATA_PROT_PIO, 0, 0, false},
		{"failed DMA read", ATA_PROT_DMA, 0x3f, AC_ERR_DEV, true},
	};
	// One full sector, because the fake port writes that much into the buffer of a successful
	// command, even though these are reads and not IDENTIFY.
	static u8 buf[512];
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		answers = {{c.err_mask}};
		sent.clear();
		qc_eh_calls = 0;
		static ata_port ap;
		spinlock_t lock;
		ata_device *dev = fresh_port(ap, lock, &fake_eh_ops);
		dev->class_ = ATA_DEV_ATA;
		// Set by hand to stand for a mode change that no transfer has confirmed yet.
		dev->flags = ATA_DFLAG_DUBIOUS_XFER;
		// The other DMA mask is zero from fresh_port, so a zero here makes the device PIO-only.
		// For such a device a PIO transfer is the only proof there can be.
		dev->udma_mask = c.udma_mask;
		ata_queued_cmd *qc = ata_qc_new_init(dev);
		ASSERT_NE(qc, nullptr);
		qc->tf.command = ATA_CMD_READ_EXT;
		qc->tf.protocol = c.protocol;
		qc->complete_fn = record_completion;
		sg_entry sg = {};
		// Commands with data need a terminated list before they are issued, and the byte count and
		// direction must match it. The command without data must have none, or the fake port would
		// write to it.
		if (c.protocol != ATA_PROT_NODATA) {
			sg_set_buf(&sg, buf, sizeof(buf));
			sg_mark_end(&sg);
			ata_sg_init(qc, &sg, 1);
			qc->nbytes = sizeof(buf);
			qc->dma_dir = DMA_FROM_DEVICE;
		}
		ata_qc_issue(qc);
		EXPECT_EQ(sent.size(), 1u);
		EXPECT_EQ((dev->flags & ATA_DFLAG_DUBIOUS_XFER) != 0, c.still_dubious);
	}
}
// An internal command the device never answers: the wait runs out, the
// command fails with a time-out, and what was in flight before it is as
// it was, with the slot free again.
unsigned int hang_issue(ata_queued_cmd *qc)
{
	// Accepts the command and never completes it. The return value 0 says that issuing worked, so
	// the only way out is the wait running out.
	sent.push_back(qc->tf);
	return 0;
}
int freeze_calls;
void count_freeze(ata_port *) { freeze_calls++; }
const ata_port_operations hang_ops = {.qc_prep = fake_qc_prep,
				      .qc_issue = hang_issue,
				      .error_handler = fake_error_handler,
				      .freeze = count_freeze,
				      .post_internal_cmd = fake_post_internal_cmd};

TEST(AtaIdentify, InternalCommandTimesOut)
{
	static ata_port ap;
	spinlock_t lock;
	ata_device *dev = fresh_port(ap, lock, &hang_ops);
	ap.msg_mask = ATA_MSG_WARN;
	// Pretends that tags 0 and 2 are in flight, tag 2 as a queued command. An internal command
	// needs the port to itself, so the core must set these aside and put them back, after a
	// time-out as well.
	ap.qc_active = 0x5;
	ap.sactive = 0x4;
	sent.clear();
	freeze_calls = post_calls = 0;
	host_log_take();
	ata_taskfile tf;
	ata_tf_reset(dev, &tf);
	tf.command = ATA_CMD_CHK_POWER;
	tf.protocol = ATA_PROT_NODATA;
	tf.flags |= ATA_TFLAG_DEVICE;
	// Set only around the one call, so that no other test sees its internal commands time out.
	internal_times_out = true;
	unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	internal_times_out = false;
	EXPECT_EQ(sent.size(), 1u);
	EXPECT_EQ(err_mask, (unsigned int)AC_ERR_TIMEOUT);
	// The port is frozen, since a late answer from the device must not be taken for that of a
	// later command.
	EXPECT_EQ(freeze_calls, 1);
	EXPECT_EQ(post_calls, 1);
	EXPECT_EQ(ap.qc_active, 0x5u);
	EXPECT_EQ(ap.sactive, 0x4u);
	EXPECT_FALSE(ap.qc_allocated & (1u << ATA_TAG_INTERNAL));
	std::string log = host_log_take();
	// 0xe5 is ATA_CMD_CHK_POWER, the command sent above. The line depends on ATA_MSG_WARN in the
	// port's message mask.
	EXPECT_NE(log.find("<4>ata1.00: qc timeout (cmd 0xe5)\n"), std::string::npos) << log;
}
// Ordinary commands get the lowest free tag of 0..30; tag 31 stays for
// internal commands, and a frozen port gives out none.
TEST(AtaIdentify, CommandSlots)
{
	static ata_port ap;
	spinlock_t lock;
	ata_device *dev = fresh_port(ap, lock, &fake_eh_ops);
	// Nothing is freed in this loop, so the lowest free tag goes up by one each time: 31 commands
	// with tags 0 to 30.
	for (unsigned int tag = 0; tag < ATA_TAG_INTERNAL; tag++) {
		ata_queued_cmd *qc = ata_qc_new_init(dev);
		ASSERT_NE(qc, nullptr);
		EXPECT_EQ(qc->tag, tag);
		EXPECT_EQ(qc->dev, dev);
		// A new command starts out with a result that says ready, and not with one left by the
		// slot's last user.
		EXPECT_EQ(qc->result_tf.command, ATA_DRDY);
	}
	// The 32nd request fails although tag 31 is still free; the next check makes sure that the bit
	// was not taken either.
	EXPECT_EQ(ata_qc_new_init(dev), nullptr);
	EXPECT_FALSE(ap.qc_allocated & (1u << ATA_TAG_INTERNAL));
	// Tag 7 is freed first, yet 3 must be handed out next: the choice goes by number and not by
	// which slot was free the longest.
	ata_qc_free(&ap.qcmd[7]);
	ata_qc_free(&ap.qcmd[3]);
	ata_queued_cmd *qc = ata_qc_new_init(dev);
	ASSERT_NE(qc, nullptr);
	EXPECT_EQ(qc->tag, 3u);
	// Tags 3 and 7 are both free again, so the null below can only come from the frozen flag and
	// not from a lack of slots.
	ata_qc_free(qc);
	ap.state_flags |= ATA_PFLAG_FROZEN;
	EXPECT_EQ(ata_qc_new_init(dev), nullptr);
}
} // namespace
