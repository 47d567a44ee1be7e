// SCSI units of ATA devices over a fake port and a scripted midlayer: the
// synchronous scan's retries and its fall-back to the hot-plug work, the
// removal of detached devices' units, and the hot-plug work that does
// both (QEMU's AHCI ports cannot be hot-plugged, so this is where a disk
// that comes and goes is seen).
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/workqueue.h"

namespace {
struct Env {
	int add_failures = 0;		/* the next adds that fail */
	int adds = 0;
	std::vector<unsigned int> sleeps;
	std::vector<unsigned long> queued;	/* delays */
	std::vector<scsi_device *> removed;
	std::vector<scsi_device *> units;	/* made by the fake add */
	bool scan_locked = false;
	Scsi_Host *shost;
};
Env *env;
} // namespace

extern "C" {
scsi_device *__scsi_add_device(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	EXPECT_EQ(shost, env->shost);
	EXPECT_EQ(channel, 0u);
	EXPECT_EQ(lun, 0u);
	env->adds++;
	if (env->add_failures) {
		env->add_failures--;
		return ERR_PTR(-ENODEV);
	}
	auto *sdev = new scsi_device{};
	sdev->host = shost;
	sdev->id = id;
	sdev->sdev_state = SDEV_RUNNING;
	sdev->refs = 2;	/* the unit's own, and the one handed back */
	env->units.push_back(sdev);
	return sdev;
}
void scsi_device_put(scsi_device *sdev) { sdev->refs--; }
int scsi_device_set_state(scsi_device *sdev, scsi_device_state state)
{
	EXPECT_TRUE(env->scan_locked);
	sdev->sdev_state = state;
	return 0;
}
void scsi_remove_device(scsi_device *sdev)
{
	// Removal takes the scan mutex itself: the caller must have let it go.
	EXPECT_FALSE(env->scan_locked);
	env->removed.push_back(sdev);
	sdev->sdev_state = SDEV_DEL;
	sdev->refs--;
}
mutex scsi_scan_mutex;
void mutex_lock(mutex *) { env->scan_locked = true; }
void mutex_unlock(mutex *) { env->scan_locked = false; }
const char *dev_name(const device *) { return "0:0:0:0"; }
void init_timer_key(timer_list *timer, const char *, void *) { memset(timer, 0, sizeof(*timer)); }
void msleep(unsigned int ms) { env->sleeps.push_back(ms); }
unsigned long round_jiffies_up_relative(unsigned long j) { return j + 7; }
workqueue *ata_aux_wq;
int queue_delayed_work(workqueue *wq, delayed_work *, unsigned long delay)
{
	EXPECT_EQ(wq, ata_aux_wq);
	env->queued.push_back(delay);
	return 1;
}
}

namespace {
struct Port {
	spinlock_t lock;
	ata_port ap = {};
	alignas(Scsi_Host) unsigned char shost_mem[sizeof(Scsi_Host) + sizeof(void *)] = {};
	Scsi_Host *shost = reinterpret_cast<Scsi_Host *>(shost_mem);
	Env e;

	Port()
	{
		env = &e;
		e.shost = shost;
		host_log_take();
		spin_lock_init(&lock);
		ap.lock = &lock;
		ap.log_id = 1;
		ap.scsi_host = shost;
		ap.link.ap = &ap;
		ap.link.device[0].ap = &ap;
		ap.link.device[0].class_ = ATA_DEV_ATA;
		INIT_DELAYED_WORK(&ap.hotplug_task, ata_scsi_hotplug);
	}
	~Port()
	{
		for (scsi_device *s : e.units)
			delete s;
	}
	ata_device &dev() { return ap.link.device[0]; }
	// A unit the device had before.
	scsi_device *attached()
	{
		e.add_failures = 0;
		ata_scsi_scan_host(&ap, 0);
		e = Env{.units = e.units, .shost = shost};
		host_log_take();
		return dev().sdev;
	}
};

TEST(AtaScsiScan, SynchronousScanRetriesThenLeavesItToTheHotplugWork)
{
	const char *warning = "<3>ata1: WARNING: synchronous SCSI scan failed without making any progress,\n"
			      "                  switching to async\n";
	const struct {
		int failures;
		int sync;
		int adds;
		size_t sleeps;
		bool attached, queued, warned;
	} cases[] = {
		{0, 1, 1, 0, true, false, false},
		{1, 1, 2, 1, true, false, false},
		{5, 1, 6, 5, true, false, false},
		// Five passes without progress after the first retry: given up.
		{6, 1, 6, 5, false, true, true},
		{1, 0, 1, 0, false, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.failures << " failures, sync " << c.sync);
		Port p;
		p.e.add_failures = c.failures;
		ata_scsi_scan_host(&p.ap, c.sync);
		EXPECT_EQ(p.e.adds, c.adds);
		ASSERT_EQ(p.e.sleeps.size(), c.sleeps);
		for (unsigned int ms : p.e.sleeps)
			EXPECT_EQ(ms, 100u);
		EXPECT_EQ(p.dev().sdev != nullptr, c.attached);
		if (c.attached) {
			EXPECT_EQ(p.dev().sdev->refs, 1);	/* the add's reference dropped */
		}
		ASSERT_EQ(p.e.queued.size(), c.queued ? 1u : 0u);
		if (c.queued) {
			EXPECT_EQ(p.e.queued[0], (unsigned long)HZ + 7);
		}
		EXPECT_EQ(host_log_take().find(warning) != std::string::npos, c.warned);
	}
}

TEST(AtaScsiScan, OnlyEnabledDevicesWithoutUnitsOfAnEnabledPort)
{
	const struct {
		const char *name;
		unsigned int cls;
		bool has_unit, disabled_port;
	} cases[] = {
		{"no device", ATA_DEV_NONE, false, false},
		{"unit already there", ATA_DEV_ATA, true, false},
		{"port not probed", ATA_DEV_ATA, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		scsi_device *old = c.has_unit ? p.attached() : nullptr;
		p.dev().class_ = c.cls;
		if (c.disabled_port)
			p.ap.flags |= ATA_FLAG_DISABLED;
		ata_scsi_scan_host(&p.ap, 1);
		EXPECT_EQ(p.e.adds, 0);
		EXPECT_EQ(p.dev().sdev, old);
		EXPECT_TRUE(p.e.queued.empty());
		EXPECT_TRUE(p.e.sleeps.empty());
	}
}

TEST(AtaScsiScan, DetachedDevicesLoseTheirUnits)
{
	const struct {
		const char *name;
		bool detached, unit;
		scsi_device_state state;
		bool removed;
		const char *log;
	} cases[] = {
		{"detached", true, true, SDEV_RUNNING, true, "<6>ata1.00: detaching (SCSI 0:0:0:0)\n"},
		{"not detached", false, true, SDEV_RUNNING, false, ""},
		{"detached without a unit", true, false, SDEV_RUNNING, false, ""},
		{"unit already going", true, true, SDEV_CANCEL, false, "<4>ata1.00: SCSI unit already going\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		scsi_device *unit = c.unit ? p.attached() : nullptr;
		if (unit)
			unit->sdev_state = c.state;
		if (c.detached)
			p.dev().flags |= ATA_DFLAG_DETACHED;
		ata_scsi_handle_link_detach(&p.ap.link);
		EXPECT_FALSE(p.dev().flags & ATA_DFLAG_DETACHED);
		EXPECT_FALSE(p.e.scan_locked);
		EXPECT_EQ(host_log_take(), c.log);
		ASSERT_EQ(p.e.removed.size(), c.removed ? 1u : 0u);
		if (c.removed) {
			EXPECT_EQ(p.e.removed[0], unit);
			EXPECT_EQ(p.dev().sdev, nullptr);
			EXPECT_EQ(unit->refs, 0);	/* ours and the unit's own, both gone */
		} else if (unit) {
			EXPECT_EQ(unit->sdev_state, c.state);
		}
		if (!c.detached) {
			EXPECT_EQ(p.dev().sdev, unit);
		}
	}
}

// A disk pulled and another put in before the work runs: the old unit
// goes first, then the new device gets its own.
TEST(AtaScsiScan, HotplugWorkRemovesThenAdds)
{
	Port p;
	scsi_device *old = p.attached();
	ASSERT_NE(old, nullptr);
	p.dev().flags |= ATA_DFLAG_DETACHED;
	p.ap.hotplug_task.work.func(&p.ap.hotplug_task.work);
	ASSERT_EQ(p.e.removed.size(), 1u);
	EXPECT_EQ(p.e.removed[0], old);
	EXPECT_EQ(p.e.adds, 1);
	ASSERT_NE(p.dev().sdev, nullptr);
	EXPECT_NE(p.dev().sdev, old);
	EXPECT_EQ(p.dev().sdev->sdev_state, SDEV_RUNNING);
	EXPECT_EQ(host_log_take(), "<6>ata1.00: detaching (SCSI 0:0:0:0)\n");

	// A port being unloaded is left alone.
	Port q;
	scsi_device *kept = q.attached();
	q.dev().flags |= ATA_DFLAG_DETACHED;
	q.ap.state_flags |= ATA_PFLAG_UNLOADING;
	q.ap.hotplug_task.work.func(&q.ap.hotplug_task.work);
	EXPECT_TRUE(q.e.removed.empty());
	EXPECT_EQ(q.e.adds, 0);
	EXPECT_EQ(q.dev().sdev, kept);
}
} // namespace
