// Small link services over scripted SCR registers: asynchronous
// notification (SNotification cleared by writing back what was read, an
// ATAPI medium change passed to SCSI), the online and offline tests of a
// link with a slave link, and the message rate limit.
#include <gtest/gtest.h>

#include "host_support.h"
#include "vorix/libata.h"
#include "vorix/scsi_device.h"

namespace {
u32 sntf;
int sntf_writes, events;
ata_link *slave_link_of_test;
u32 master_sstatus, slave_sstatus;
int scr_read(ata_link *link, unsigned int reg, u32 *val)
{
	if (reg == SCR_STATUS) {
		*val = link == slave_link_of_test ? slave_sstatus : master_sstatus;
		return 0;
	}
	if (reg != SCR_NOTIFICATION)
		return -EINVAL;
	*val = sntf;
	return 0;
}
int scr_write(ata_link *, unsigned int reg, u32 val)
{
	if (reg == SCR_NOTIFICATION) {
		sntf &= ~val;
		sntf_writes++;
	}
	return 0;
}
const ata_port_operations ops = {.scr_read = scr_read, .scr_write = scr_write};
} // namespace

// What the rest of the file's SCSI glue and the link code call.
extern "C" {
unsigned int ata_dev_set_feature(ata_device *, u8, u8) { return 0; }
unsigned int ioread32(void *) { return 0; }
void msleep(unsigned int) {}
void ata_force_link_limits(ata_port *) {}
int queue_work(workqueue *, work_item *) { return 0; }
void scsi_device_put(scsi_device *) {}
int scsi_device_set_state(scsi_device *, scsi_device_state) { return 0; }
void scsi_rescan_device(device *) {}
unsigned long volatile jiffies;
void sdev_evt_send_simple(scsi_device *, scsi_event_type type, gfp_t)
{
	if (type == SDEV_EVT_MEDIA_CHANGE)
		events++;
}
}

TEST(AsyncNotification, ClearsAndReportsMediaChange)
{
	static ata_port ap;
	static scsi_device sdev;
	ap.ops = &ops;
	ap.link.ap = &ap;
	ata_device *dev = &ap.link.device[0];
	dev->link = &ap.link;
	dev->sdev = &sdev;
	struct {
		unsigned long port_flags;
		unsigned int cls, dev_flags;
		int writes, events;
	} cases[] = {
		{0, ATA_DEV_ATAPI, ATA_DFLAG_AN, 0, 0},			// port without notification
		{ATA_FLAG_AN, ATA_DEV_ATAPI, ATA_DFLAG_AN, 1, 1},
		{ATA_FLAG_AN, ATA_DEV_ATAPI, 0, 1, 0},			// device did not ask
		{ATA_FLAG_AN, ATA_DEV_ATA, ATA_DFLAG_AN, 1, 0},		// a disk has no medium to change
	};
	for (auto &c : cases) {
		ap.flags = ATA_FLAG_SATA | c.port_flags;
		dev->class_ = c.cls;
		dev->flags = c.dev_flags;
		sntf = 0x1;
		sntf_writes = events = 0;
		EXPECT_EQ(sata_async_notification(&ap), 0);
		EXPECT_EQ(sntf_writes, c.writes);
		EXPECT_EQ(events, c.events);
		if (c.writes) {
			EXPECT_EQ(sntf, 0u);
		}
	}
}

TEST(LinkState, SlaveLinkCountsForTheHostLink)
{
	static ata_port ap;
	static ata_link slave;
	ap.ops = &ops;
	ap.flags = ATA_FLAG_SATA;
	ap.link.ap = &ap;
	slave.ap = &ap;
	struct {
		bool has_slave;
		u32 master, slave;
		bool online, offline;
	} cases[] = {
		{false, 0x113, 0, true, false},
		{false, 0x000, 0, false, true},
		{true, 0x000, 0x113, true, false},	// the slave alone keeps it online
		{true, 0x113, 0x000, true, false},
		{true, 0x000, 0x000, false, true},	// offline only when both are
		{true, 0x001, 0x113, true, false},	// a device present but no link
	};
	for (auto &c : cases) {
		ap.slave_link = c.has_slave ? &slave : nullptr;
		slave_link_of_test = &slave;
		master_sstatus = c.master;
		slave_sstatus = c.slave;
		EXPECT_EQ(ata_link_online(&ap.link), c.online) << std::hex << c.master << "/" << c.slave;
		EXPECT_EQ(ata_link_offline(&ap.link), c.offline) << std::hex << c.master << "/" << c.slave;
		// A device that shows no one for a while after a reset is waited
		// for while either link has something on it.
		static int not_yet;
		not_yet = 3;
		auto check_ready = [](ata_link *) {
			jiffies = jiffies + 1000; // past the no-device grace at once
			return --not_yet > 0 ? -ENODEV : 1;
		};
		jiffies = 1000000;
		EXPECT_EQ(ata_wait_ready(&ap.link, jiffies + 10000, check_ready), c.online ? 0 : -ENODEV)
			<< std::hex << c.master << "/" << c.slave;
	}
}

TEST(LinkState, RateLimitAllowsOneMessageEvery200ms)
{
	jiffies = 1000000;
	EXPECT_EQ(ata_ratelimit(), 1);
	EXPECT_EQ(ata_ratelimit(), 0);
	jiffies = jiffies + msecs_to_jiffies(199);
	EXPECT_EQ(ata_ratelimit(), 0);
	jiffies = jiffies + msecs_to_jiffies(1);
	EXPECT_EQ(ata_ratelimit(), 1);
	EXPECT_EQ(ata_ratelimit(), 0);
}
