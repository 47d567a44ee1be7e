// TEST UNIT READY and MODE SENSE/SELECT over a scripted device: the
// fall-back from the 10-byte to the 6-byte form, the decoded headers and
// what a removable device's unit attention does.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"

namespace {
struct Answer {
	int result;
	u8 key, asc;		/* sense when key is set */
	std::vector<u8> data;
};
struct Sent {
	std::vector<u8> cdb;
	std::vector<u8> data;
	unsigned int len;
};
std::vector<Answer> answers;
std::vector<Sent> sent;
} // namespace

extern "C" int scsi_normalize_sense(const u8 *, int, scsi_sense_hdr *) { return 0; }
extern "C" int scsi_execute_req(scsi_device *, const u8 *cmd, dma_data_direction dir, void *buffer,
				unsigned int bufflen, scsi_sense_hdr *sshdr, int, int, int *)
{
	Sent s;
	s.cdb.assign(cmd, cmd + COMMAND_SIZE(cmd[0]));
	s.len = bufflen;
	if (dir == DMA_TO_DEVICE)
		s.data.assign((const u8 *)buffer, (const u8 *)buffer + bufflen);
	sent.push_back(s);
	EXPECT_FALSE(answers.empty());
	Answer a = answers.front();
	answers.erase(answers.begin());
	if (sshdr) {
		memset(sshdr, 0, sizeof(*sshdr));
		if (a.key) {
			sshdr->response_code = 0x70;
			sshdr->sense_key = a.key;
			sshdr->asc = a.asc;
		}
	}
	if (dir == DMA_FROM_DEVICE && !a.data.empty())
		memcpy(buffer, a.data.data(), a.data.size() < bufflen ? a.data.size() : bufflen);
	return a.result;
}

namespace {
constexpr int CHECK = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;

TEST(ScsiMode, SenseTenFallsBackToSix)
{
	scsi_device sdev = {};
	sdev.use_ms10 = 1;
	answers = {{CHECK, ILLEGAL_REQUEST, 0x20, {}}, {0, 0, 0, {0x17, 0x05, 0x80, 0x08}}};
	sent.clear();
	u8 buf[64];
	scsi_mode_data data;
	EXPECT_EQ(scsi_mode_sense(&sdev, 0x08, 0x3f, buf, 2, 30, 3, &data, nullptr), 0);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].cdb[0], MODE_SENSE_10);
	EXPECT_EQ(sent[0].cdb[1], 0x08);
	EXPECT_EQ(sent[0].cdb[8], 8);	/* at least the header */
	EXPECT_EQ(sent[1].cdb[0], MODE_SENSE);
	EXPECT_EQ(sent[1].cdb[4], 8);	/* the length the first try raised */
	EXPECT_FALSE(sdev.use_ms10);
	EXPECT_EQ(data.length, 0x18u);
	EXPECT_EQ(data.medium_type, 0x05);
	EXPECT_EQ(data.device_specific, 0x80);
	EXPECT_EQ(data.block_descriptor_length, 8);
	EXPECT_EQ(data.header_length, 4);
}

TEST(ScsiMode, SenseHeaders)
{
	struct Case {
		bool ms10;
		int page;
		std::vector<u8> reply;
		u32 length;
		u16 bdl;
		u8 header, longlba;
	};
	const Case cases[] = {
		{true, 8, {0x00, 0x1e, 0x00, 0x10, 0x01, 0x00, 0x00, 0x10}, 0x20, 0x10, 8, 1},
		{false, 8, {0x86, 0x0b, 0x00, 0x00}, 13, 0, 0, 0},	/* a bare page */
		{false, 0x3f, {0x86, 0x0b, 0x00, 0x00}, 0x87, 0, 4, 0},	/* only for pages 6 and 8 */
	};
	for (const Case &c : cases) {
		scsi_device sdev = {};
		sdev.use_ms10 = c.ms10;
		answers = {{0, 0, 0, c.reply}};
		sent.clear();
		u8 buf[64];
		scsi_mode_data data;
		EXPECT_EQ(scsi_mode_sense(&sdev, 0, c.page, buf, 64, 30, 3, &data, nullptr), 0);
		EXPECT_EQ(data.length, c.length) << c.page;
		EXPECT_EQ(data.block_descriptor_length, c.bdl) << c.page;
		EXPECT_EQ(data.header_length, c.header) << c.page;
		EXPECT_EQ(data.longlba, c.longlba) << c.page;
	}
}

TEST(ScsiMode, Select)
{
	scsi_device sdev = {};
	scsi_mode_data data = {};
	data.medium_type = 0x12;
	data.device_specific = 0x34;
	data.block_descriptor_length = 8;
	const u8 page[4] = {0x08, 0x02, 0x04, 0x00};
	answers = {{0, 0, 0, {}}};
	sent.clear();
	EXPECT_EQ(scsi_mode_select(&sdev, 1, 0, 8, page, 4, 30, 3, &data, nullptr), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].cdb[0], MODE_SELECT);
	EXPECT_EQ(sent[0].cdb[1], 0x10);
	EXPECT_EQ(sent[0].cdb[4], 8);
	EXPECT_EQ(sent[0].data, (std::vector<u8>{0, 0x12, 0x34, 8, 0x08, 0x02, 0x04, 0x00}));
	data.longlba = 1;
	EXPECT_EQ(scsi_mode_select(&sdev, 1, 0, 8, page, 4, 30, 3, &data, nullptr), -EINVAL);
	sdev.use_ms10 = 1;
	answers = {{0, 0, 0, {}}};
	EXPECT_EQ(scsi_mode_select(&sdev, 0, 1, 8, page, 4, 30, 3, &data, nullptr), 0);
	EXPECT_EQ(sent[1].cdb[0], MODE_SELECT_10);
	EXPECT_EQ(sent[1].cdb[1], 0x01);
	EXPECT_EQ(sent[1].cdb[8], 12);
	EXPECT_EQ(sent[1].data, (std::vector<u8>{0, 0, 0x12, 0x34, 0x01, 0, 0, 8, 0x08, 0x02, 0x04, 0x00}));
}

// The parameter list carries the header too: a list whose whole length
// does not fit the CDB's length field is refused, never sent with the
// length wrapped; the longest that fits goes out with its exact length.
TEST(ScsiMode, SelectLengthFitsTheCdb)
{
	static const struct {
		bool ms10;
		int len;
		int ret;
		unsigned int total;
	} cases[] = {
		{false, 251, 0, 255}, {false, 252, -EINVAL, 0}, {false, 255, -EINVAL, 0}, {false, -1, -EINVAL, 0},
		{true, 65527, 0, 65535}, {true, 65528, -EINVAL, 0}, {true, 65535, -EINVAL, 0}, {true, -1, -EINVAL, 0},
	};
	std::vector<u8> page(65535);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.ms10 ? "MODE SELECT(10) " : "MODE SELECT(6) ") << c.len);
		scsi_device sdev = {};
		sdev.use_ms10 = c.ms10;
		scsi_mode_data data = {};
		answers = {{0, 0, 0, {}}};
		sent.clear();
		EXPECT_EQ(scsi_mode_select(&sdev, 1, 0, 8, page.data(), c.len, 30, 3, &data, nullptr), c.ret);
		if (c.ret) {
			EXPECT_TRUE(sent.empty()) << "a list too long for the CDB was sent";
			continue;
		}
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].len, c.total);
		unsigned int field = c.ms10 ? (unsigned int)sent[0].cdb[7] << 8 | sent[0].cdb[8] : sent[0].cdb[4];
		EXPECT_EQ(field, c.total);
	}
}

TEST(ScsiMode, TestUnitReady)
{
	// A removable device: unit attentions are retried and mark the medium changed.
	scsi_device sdev = {};
	sdev.removable = 1;
	answers = {{CHECK, UNIT_ATTENTION, 0x28, {}}, {CHECK, NOT_READY, 0x3a, {}}};
	sent.clear();
	EXPECT_EQ(scsi_test_unit_ready(&sdev, 30, 3, nullptr), 0);
	EXPECT_EQ(sent.size(), 2u);
	EXPECT_TRUE(sdev.changed);
	// A fixed disk's answer is the caller's to judge, retries used up.
	scsi_device disk = {};
	answers = {{CHECK, UNIT_ATTENTION, 0x29, {}}, {CHECK, UNIT_ATTENTION, 0x29, {}}};
	sent.clear();
	scsi_sense_hdr sshdr;
	EXPECT_EQ(scsi_test_unit_ready(&disk, 30, 2, &sshdr), CHECK);
	EXPECT_EQ(sent.size(), 2u);
	EXPECT_EQ(sshdr.sense_key, UNIT_ATTENTION);
	EXPECT_FALSE(disk.changed);
	EXPECT_EQ(host_log_take(), "");
}
} // namespace
