// The SCSI device state machine and blocking, over a device without a
// request queue.
#include <gtest/gtest.h>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

int scsi_logging_level;

namespace {
// The host lock of the unit under test, and whether a refused move's
// report (printed between the test and the move) found it held.
spinlock_t *tested_host_lock;
int reports_locked, reports_unlocked;
}

extern "C" {
// The target-wide walks are not run here.
void starget_for_each_device(scsi_target *, void *, void (*)(scsi_device *, void *)) {}
const char *dev_name(const device *) { return "0:0:0:0"; }
const char *dev_driver_string(const device *)
{
	if (tested_host_lock)
		++(spin_is_locked(tested_host_lock) ? reports_locked : reports_unlocked);
	return "sd";
}
const char *scsi_device_state_name(scsi_device_state s) { return s == SDEV_DEL ? "deleted" : "running"; }
const char *scsi_host_state_name(scsi_host_state s) { return s == SHOST_DEL ? "deleted" : "recovery"; }
bool scsi_is_target_device(const device *) { return true; }
bool scsi_is_host_device(const device *) { return true; }
int device_for_each_child(device *, void *, int (*)(device *, void *)) { return 0; }
scsi_device *__scsi_iterate_devices(Scsi_Host *, scsi_device *) { return nullptr; }
unsigned long msleep_interruptible(unsigned int) { return 0; }
void blk_stop_queue(blkdev_queue *) {}
void blk_start_queue(blkdev_queue *) {}
void blk_run_queue(blkdev_queue *) {}
}
// No host here has commands waiting for an unblock.
void scsi_kick_host_pending(Scsi_Host *) {}

namespace {
// A unit on a host whose lock is watched.
struct Unit {
	scsi_device sdev = {};
	Scsi_Host shost = {};	/* last: its driver data runs on */
	explicit Unit(scsi_device_state state)
	{
		spin_lock_init(&shost.default_lock);
		shost.host_lock = &shost.default_lock;
		sdev.host = &shost;
		sdev.sdev_state = state;
		tested_host_lock = shost.host_lock;
	}
	~Unit() { tested_host_lock = nullptr; }
};

TEST(ScsiState, Transitions)
{
	constexpr scsi_device_state all[] = {SDEV_CREATED, SDEV_RUNNING, SDEV_CANCEL,  SDEV_DEL,
					     SDEV_QUIESCE, SDEV_OFFLINE, SDEV_BLOCK, SDEV_CREATED_BLOCK};
	// allowed[new] lists the old states, as bits of the state values.
	auto b = [](scsi_device_state s) { return 1u << s; };
	unsigned int allowed[SDEV_CREATED_BLOCK + 1] = {};
	const struct {
		scsi_device_state to;
		unsigned int from;
	} table[] = {
		{SDEV_CREATED, b(SDEV_CREATED_BLOCK)},
		{SDEV_RUNNING, b(SDEV_CREATED) | b(SDEV_QUIESCE) | b(SDEV_OFFLINE) | b(SDEV_BLOCK)},
		{SDEV_CANCEL, b(SDEV_CREATED) | b(SDEV_RUNNING) | b(SDEV_QUIESCE) | b(SDEV_OFFLINE) | b(SDEV_BLOCK)},
		{SDEV_DEL, b(SDEV_CREATED) | b(SDEV_RUNNING) | b(SDEV_CANCEL) | b(SDEV_OFFLINE)},
		{SDEV_QUIESCE, b(SDEV_RUNNING) | b(SDEV_OFFLINE)},
		{SDEV_OFFLINE, b(SDEV_CREATED) | b(SDEV_RUNNING) | b(SDEV_QUIESCE) | b(SDEV_BLOCK)},
		{SDEV_BLOCK, b(SDEV_RUNNING) | b(SDEV_CREATED_BLOCK)},
		{SDEV_CREATED_BLOCK, b(SDEV_CREATED)},
	};
	for (const auto &t : table)
		allowed[t.to] = t.from;
	for (scsi_device_state from : all)
		for (scsi_device_state to : all) {
			scsi_device sdev = {};
			sdev.sdev_state = from;
			bool ok = from == to || allowed[to] & b(from);
			EXPECT_EQ(scsi_device_set_state(&sdev, to), ok ? 0 : -EINVAL) << from << "->" << to;
			EXPECT_EQ(sdev.sdev_state, ok ? to : from) << from << "->" << to;
		}
	EXPECT_EQ(host_log_take(), "");
	scsi_logging_level = 2;
	scsi_device sdev = {};
	sdev.sdev_state = SDEV_DEL;
	EXPECT_EQ(scsi_device_set_state(&sdev, SDEV_RUNNING), -EINVAL);
	scsi_logging_level = 0;
	EXPECT_NE(host_log_take().find("Illegal state transition deleted->running"), std::string::npos);
}

TEST(ScsiState, HostTransitions)
{
	constexpr scsi_host_state all[] = {SHOST_CREATED,  SHOST_RUNNING,	  SHOST_CANCEL,	    SHOST_DEL,
					   SHOST_RECOVERY, SHOST_CANCEL_RECOVERY, SHOST_DEL_RECOVERY};
	auto b = [](scsi_host_state s) { return 1u << s; };
	const struct {
		scsi_host_state to;
		unsigned int from;
	} table[] = {
		{SHOST_CREATED, 0},
		{SHOST_RUNNING, b(SHOST_CREATED) | b(SHOST_RECOVERY)},
		{SHOST_CANCEL, b(SHOST_CREATED) | b(SHOST_RUNNING) | b(SHOST_CANCEL_RECOVERY)},
		{SHOST_DEL, b(SHOST_CANCEL) | b(SHOST_DEL_RECOVERY)},
		{SHOST_RECOVERY, b(SHOST_RUNNING)},
		{SHOST_CANCEL_RECOVERY, b(SHOST_CANCEL) | b(SHOST_RECOVERY)},
		{SHOST_DEL_RECOVERY, b(SHOST_CANCEL_RECOVERY)},
	};
	for (const auto &row : table)
		for (scsi_host_state from : all) {
			Scsi_Host shost = {};
			shost.shost_state = from;
			bool ok = from == row.to || (row.from & b(from));
			EXPECT_EQ(scsi_host_set_state(&shost, row.to), ok ? 0 : -EINVAL) << from << "->" << row.to;
			EXPECT_EQ(shost.shost_state, ok ? row.to : from) << from << "->" << row.to;
		}
	EXPECT_EQ(host_log_take(), "");
	// Only a recovery logging level above 1 reports a refused move.
	scsi_logging_level = 2;
	Scsi_Host shost = {};
	shost.shost_state = SHOST_DEL;
	EXPECT_EQ(scsi_host_set_state(&shost, SHOST_RECOVERY), -EINVAL);
	scsi_logging_level = 0;
	EXPECT_NE(host_log_take().find(": Illegal host state transitiondeleted->recovery\n"), std::string::npos);
}

TEST(ScsiState, BlockAndUnblock)
{
	struct Case {
		scsi_device_state before, blocked, after;
		int block_rc;
	};
	static const Case cases[] = {
		{SDEV_RUNNING, SDEV_BLOCK, SDEV_RUNNING, 0},
		{SDEV_CREATED, SDEV_CREATED_BLOCK, SDEV_CREATED, 0},
		{SDEV_OFFLINE, SDEV_OFFLINE, SDEV_OFFLINE, -EINVAL},
	};
	for (const Case &c : cases) {
		Unit u(c.before);
		scsi_device &sdev = u.sdev;
		EXPECT_EQ(scsi_internal_device_block(&sdev), c.block_rc) << c.before;
		EXPECT_EQ(sdev.sdev_state, c.blocked) << c.before;
		EXPECT_EQ(scsi_internal_device_unblock(&sdev), 0) << c.before;
		EXPECT_EQ(sdev.sdev_state, c.after) << c.before;
	}
	Unit u(SDEV_QUIESCE);
	scsi_device &sdev = u.sdev;
	EXPECT_EQ(scsi_internal_device_unblock(&sdev), -EINVAL);
	// Quiescing waits for nothing on an idle device; resuming runs it again.
	sdev.sdev_state = SDEV_RUNNING;
	EXPECT_EQ(scsi_device_quiesce(&sdev), 0);
	EXPECT_EQ(sdev.sdev_state, SDEV_QUIESCE);
	scsi_device_resume(&sdev);
	EXPECT_EQ(sdev.sdev_state, SDEV_RUNNING);
	Scsi_Host shost = {};
	scsi_block_requests(&shost);
	EXPECT_TRUE(shost.host_self_blocked);
	scsi_unblock_requests(&shost);
	EXPECT_FALSE(shost.host_self_blocked);
}

// Each mover tests and sets the state under the host lock, so two movers
// cannot both pass the test; a refused move's report shows it held there.
TEST(ScsiState, MovesTestUnderTheHostLock)
{
	const struct {
		const char *name;
		scsi_device_state before;
		void (*move)(scsi_device *);
		int reports;
	} cases[] = {
		{"block", SDEV_OFFLINE, [](scsi_device *s) { (void)scsi_internal_device_block(s); }, 2},
		{"quiesce", SDEV_DEL, [](scsi_device *s) { (void)scsi_device_quiesce(s); }, 1},
		{"resume", SDEV_DEL, scsi_device_resume, 1},
	};
	scsi_logging_level = 2;
	for (const auto &c : cases) {
		Unit u(c.before);
		reports_locked = reports_unlocked = 0;
		c.move(&u.sdev);
		EXPECT_EQ(reports_locked, c.reports) << c.name;
		EXPECT_EQ(reports_unlocked, 0) << c.name;
		EXPECT_FALSE(spin_is_locked(u.shost.host_lock)) << c.name;
		EXPECT_EQ(u.sdev.sdev_state, c.before) << c.name;
	}
	scsi_logging_level = 0;
	(void)host_log_take();
}
} // namespace
