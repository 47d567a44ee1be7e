// IDENTIFY as the core sends it: the fall-back to the other command, a
// drive that powers up in standby and must be spun up, and the old
// drives that need their geometry set after a reset.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/spinlock.h"

namespace {
struct Answer {
	unsigned int err_mask;
	u8 error;	/* error register */
	u16 word0, word2, word49, word80;
};
std::vector<Answer> answers;
std::vector<ata_taskfile> sent;

// The port answers each command at once from the script.
void fake_qc_prep(ata_queued_cmd *) {}
unsigned int fake_qc_issue(ata_queued_cmd *qc)
{
	sent.push_back(qc->tf);
	Answer a = {};
	if (sent.size() <= answers.size())
		a = answers[sent.size() - 1];
	if (qc->sg && !a.err_mask) {
		u16 *id = (u16 *)sg_virt(qc->sg);
		memset(id, 0, ATA_SECT_SIZE);
		id[0] = a.word0;
		id[2] = a.word2;
		id[49] = a.word49;
		id[80] = a.word80;
		id[3] = 16;
		id[6] = 63;
	}
	qc->result_tf = qc->tf;
	qc->result_tf.feature = a.error;
	if (a.err_mask)
		return a.err_mask;
	ata_qc_complete(qc);
	return 0;
}
int post_calls;
void fake_post_internal_cmd(ata_queued_cmd *qc)
{
	EXPECT_NE(qc->err_mask, 0u);
	post_calls++;
}
const ata_port_operations fake_ops = {
	.qc_prep = fake_qc_prep, .qc_issue = fake_qc_issue, .post_internal_cmd = fake_post_internal_cmd};
dma_addr_t fake_map_page(device *, page *, unsigned long, size_t, dma_data_direction, dma_attrs *) { return 0x1000; }
} // namespace

// What the core needs of the rest of the kernel, none of it used here.
extern "C" {
workqueue *ata_aux_wq;
workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *) { return nullptr; }
void destroy_workqueue(workqueue *) {}
int ata_acpi_on_devcfg(ata_device *) { return 0; }
void ata_dev_disable(ata_device *) {}
unsigned long ata_internal_cmd_timeout(ata_device *, u8) { return 5000; }
void ata_internal_cmd_timed_out(ata_device *, u8) {}
void ata_qc_schedule_eh(ata_queued_cmd *) {}
unsigned long wait_for_completion_timeout(completion *, unsigned long) { return 1; }
int ata_dev_reread_id(ata_device *, unsigned int) { return -EIO; }
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
int param_set_copystring(const char *, param_entry *) { return 0; }
int param_get_string(char *, param_entry *) { return 0; }
int fake_map_sg(device *, sg_entry *sg, int nents, dma_data_direction, dma_attrs *)
{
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
void *page_address(const page *p) { return (void *)p; }
}

namespace {
struct IdCase {
	const char *name;
	unsigned int cls;
	unsigned int flags;
	std::vector<Answer> answers;
	int rc;
	unsigned int cls_after;
	std::vector<u8> commands;
	const char *message;
};

TEST(AtaIdentify, ReadId)
{
	const u16 LBA = 0x200, ATA6 = 0x40, ATAPI = 0x8580;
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
	};
	for (const IdCase &c : cases) {
		SCOPED_TRACE(c.name);
		answers = c.answers;
		sent.clear();
		post_calls = 0;
		host_log_take();
		static ata_port ap;
		memset(&ap, 0, sizeof(ap));
		spinlock_t lock;
		spin_lock_init(&lock);
		ap.lock = &lock;
		ap.ops = &fake_ops;
		ap.log_id = 1;
		ata_device *dev = &ap.link.device[0];
		dev->ap = &ap;
		unsigned int cls = c.cls;
		u16 id[ATA_ID_WORDS];
		EXPECT_EQ(ata_dev_read_id(dev, &cls, c.flags, id), c.rc);
		EXPECT_EQ(cls, c.cls_after);
		ASSERT_EQ(sent.size(), c.commands.size());
		for (size_t i = 0; i < sent.size(); i++)
			EXPECT_EQ(sent[i].command, c.commands[i]) << i;
		for (const ata_taskfile &t : sent) {
			if (t.command == ATA_CMD_SET_FEATURES) {
				EXPECT_EQ(t.feature, SETFEATURES_SPINUP);
			}
			if (t.command == ATA_CMD_INIT_DEV_PARAMS) {
				EXPECT_EQ(t.count, 63);
				EXPECT_EQ(t.device & 0xf, 15);
			}
		}
		// The controller hears of every failed command, and only of those.
		int failed = 0;
		for (size_t i = 0; i < sent.size() && i < c.answers.size(); i++)
			failed += c.answers[i].err_mask != 0;
		EXPECT_EQ(post_calls, failed);
		std::string log = host_log_take();
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		}
	}
}
} // namespace
