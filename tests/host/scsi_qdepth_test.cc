// Queue depth and tags of a SCSI device, and what repeated QUEUE FULL
// reports do to them.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "host_support.h"
#include "vorix/jiffies.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

extern "C" {
void scsi_device_put(scsi_device *) {}
bool scsi_is_host_device(const device *) { return true; }
const char *dev_name(const device *) { return "0:0:0:0"; }
const char *dev_driver_string(const device *) { return "sd"; }
}

namespace {
void tick() { jiffies = jiffies + 16; }

struct Fixture {
	scsi_device sdev = {};
	Scsi_Host shost = {};	/* last: its private data follows it */
	Fixture()
	{
		spin_lock_init(&shost.default_lock);
		shost.host_lock = &shost.default_lock;
		shost.cmd_per_lun = 3;
		INIT_LIST_HEAD(&shost.__devices);
		sdev.host = &shost;
	}
};

TEST(ScsiQueueDepth, AdjustSetsTags)
{
	struct Case {
		int tagged, tags;
		unsigned int depth;
		bool simple, ordered;
	};
	static const Case cases[] = {
		{MSG_ORDERED_TAG, 16, 16, true, true},
		{MSG_SIMPLE_TAG, 8, 8, true, false},
		{0, 1, 1, false, false},
		{0x21, 4, 4, false, false},	/* unknown: tags off */
		{MSG_SIMPLE_TAG, 0, 5, false, true},	/* no depth: unchanged */
	};
	for (const Case &c : cases) {
		Fixture f;
		f.sdev.queue_depth = 5;
		f.sdev.ordered_tags = 1;
		scsi_adjust_queue_depth(&f.sdev, c.tagged, c.tags);
		EXPECT_EQ(f.sdev.queue_depth, c.depth) << c.tagged << " " << c.tags;
		EXPECT_EQ((bool)f.sdev.simple_tags, c.simple) << c.tagged << " " << c.tags;
		EXPECT_EQ((bool)f.sdev.ordered_tags, c.ordered) << c.tagged << " " << c.tags;
	}
	std::string log = host_log_take();
	EXPECT_NE(log.find("scsi_adjust_queue_depth, bad queue type, disabled"), std::string::npos) << log;
}

TEST(ScsiQueueDepth, QueueFullBelowEightLosesTags)
{
	Fixture f;
	scsi_adjust_queue_depth(&f.sdev, MSG_SIMPLE_TAG, 31);
	for (int i = 0; i < 10; i++) {
		tick();
		EXPECT_EQ(scsi_track_queue_full(&f.sdev, 6), 0) << i;
		// A second report in the same 16-tick unit is not counted.
		EXPECT_EQ(scsi_track_queue_full(&f.sdev, 6), 0) << i;
	}
	EXPECT_EQ(f.sdev.queue_depth, 31u);
	tick();
	EXPECT_EQ(scsi_track_queue_full(&f.sdev, 6), -1);
	EXPECT_EQ(f.sdev.queue_depth, 3u);
	EXPECT_FALSE(f.sdev.simple_tags);
}

// The host-wide walk goes on past a unit removed while the walk held it
// (off the host's list, its links to itself) rather than turning on it.
TEST(ScsiDeviceWalk, GoesOnPastAUnitRemovedUnderIt)
{
	// Static: a walker left turning must not outlive what it walks.
	static Fixture f;
	static scsi_device more[2];
	scsi_device *all[] = {&f.sdev, &more[0], &more[1]};
	for (scsi_device *d : all) {
		d->host = &f.shost;
		list_add_tail(&d->siblings, &f.shost.__devices);
	}
	scsi_device *first = __scsi_iterate_devices(&f.shost, nullptr);
	ASSERT_EQ(first, &f.sdev);
	{
		spin_guard_irqsave g(f.shost.host_lock);
		f.sdev.sdev_state = SDEV_DEL;
		list_del_init(&f.sdev.siblings);
	}
	std::atomic<scsi_device *> next{nullptr};
	std::atomic<bool> returned{false};
	std::thread walker([&] {
		next = __scsi_iterate_devices(&f.shost, first);
		returned = true;
	});
	for (int i = 0; i < 200 && !returned; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	if (!returned) {
		ADD_FAILURE() << "the walk turns on the removed unit";
		walker.detach();
		return;
	}
	walker.join();
	EXPECT_EQ(next.load(), &more[0]);
	EXPECT_EQ(__scsi_iterate_devices(&f.shost, &more[0]), &more[1]);
	EXPECT_EQ(__scsi_iterate_devices(&f.shost, &more[1]), nullptr);
}

TEST(ScsiQueueDepth, QueueFullAtEightOrMoreKeepsTagKind)
{
	Fixture f;
	scsi_adjust_queue_depth(&f.sdev, MSG_ORDERED_TAG, 31);
	// A change of depth starts the count again.
	for (int i = 0; i < 9; i++) {
		tick();
		EXPECT_EQ(scsi_track_queue_full(&f.sdev, 12), 0);
	}
	for (int i = 0; i < 10; i++) {
		tick();
		EXPECT_EQ(scsi_track_queue_full(&f.sdev, 10), 0);
	}
	tick();
	EXPECT_EQ(scsi_track_queue_full(&f.sdev, 10), 10);
	EXPECT_EQ(f.sdev.queue_depth, 10u);
	EXPECT_TRUE(f.sdev.ordered_tags);
	EXPECT_TRUE(f.sdev.simple_tags);
}

// The device's flags have writers in contexts that share no lock: the queue
// lock's depth and tags, the door's ioctl and the disk driver's MODE SENSE
// choice on one side; a completion's media change and READ(6) fallback and
// a reset's marks (host lock) on the other. None may undo another's store.
TEST(ScsiDeviceFlags, WritersWithoutACommonLockKeepEachOthersStores)
{
	Fixture f;
	scsi_device &sdev = f.sdev;
	constexpr int rounds = 4000000;
	std::atomic<int> started{0};
	std::thread queue_side([&] {
		started++;
		while (started.load() < 2) {
		}
		for (int i = 0; i < rounds; i++) {
			scsi_adjust_queue_depth(&sdev, i & 1 ? MSG_SIMPLE_TAG : MSG_ORDERED_TAG, 8 + (i & 7));
			sdev.locked = i & 1;
			sdev.use_ms10 = i & 2;
			barrier();
		}
	});
	started++;
	while (started.load() < 2) {
	}
	int lost = 0;
	for (int i = 0; i < rounds; i++) {
		sdev.changed = true;
		sdev.use_rw10 = true;
		{
			spin_guard_irqsave g(f.shost.host_lock);
			sdev.expect_unit_attention = true;
			sdev.reset_seen = true;
		}
		barrier();
		lost += !sdev.changed + !sdev.use_rw10;
		{
			spin_guard_irqsave g(f.shost.host_lock);
			lost += !sdev.expect_unit_attention + !sdev.reset_seen;
			sdev.expect_unit_attention = sdev.reset_seen = false;
		}
		sdev.changed = sdev.use_rw10 = false;
		barrier();
	}
	queue_side.join();
	EXPECT_EQ(lost, 0);
}
} // namespace
