// An ATA host's life over a fake controller device: allocation from port
// templates, start with its unwinding, registration with the first probes
// (run at once here) and the release of everything with the device.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/async.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/libata.h"
#include "vorix/list.h"
#include "vorix/moduleparam.h"
#include "vorix/timer.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

namespace {
struct Env {
	std::vector<std::string> calls;
	int live_allocs = 0;
	int allocs = 0, fail_alloc = -1;	/* the allocation that fails, counting from 0 */
	int add_hosts_rc = 0;
	int request_irq_rc = 0;
	void *irq_cookie = nullptr;
	bool eh_unloads = true;
	int start_rc[4] = {};
	std::vector<int> read_id_rcs;	/* IDENTIFY's answers in turn, then 0 */
	int read_ids = 0, downs = 0, disables = 0;
};
Env *env;
std::map<const device *, void *> drvdata;
} // namespace

extern "C" {
void *__kmalloc(size_t size, unsigned flags)
{
	if (env && env->allocs++ == env->fail_alloc)
		return nullptr;
	void *p = calloc(1, size ? size : 1);
	if (env && p)
		env->live_allocs++;
	return p;
}
void kfree(const void *p)
{
	if (env && p)
		env->live_allocs--;
	free(const_cast<void *>(p));
}
void *pci_get_drvdata(pci_dev *) { return nullptr; }
}

// What the host code calls around it, recorded.
extern "C" {
unsigned int ata_print_id = 1;
int ata_acpi_gtf_filter;
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
void init_timer_key(timer_list *timer, const char *, void *) { memset(timer, 0, sizeof(*timer)); }
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
void ata_dev_init(ata_device *) {}
void ata_scsi_dev_rescan(work_item *) {}
void ata_scsi_hotplug(work_item *) {}
void ata_port_eh_init(ata_port *ap) { init_waitqueue_head(&ap->eh_waiters); }
void ata_eh_freeze_port(ata_port *ap) { env->calls.push_back("freeze " + std::to_string(ap->port_index)); }
void ata_std_error_handler(ata_port *) {}
int ata_std_prereset(ata_link *, unsigned long) { return 0; }
void ata_std_postreset(ata_link *, unsigned int *) {}
int sata_std_hardreset(ata_link *, unsigned int *, unsigned long) { return 0; }
async_cookie_t async_schedule(async_func_ptr *fn, void *data)
{
	static async_cookie_t next = 1;
	fn(data, next);
	return next++;
}
void async_synchronize_cookie(async_cookie_t) {}
void ata_port_schedule_eh(ata_port *ap) { env->calls.push_back("schedule_eh " + std::to_string(ap->port_index)); }
void ata_port_wait_eh(ata_port *ap)
{
	env->calls.push_back("wait_eh " + std::to_string(ap->port_index));
	if (ap->state_flags & ATA_PFLAG_UNLOADING && env->eh_unloads)
		ap->state_flags |= ATA_PFLAG_UNLOADED;
}
int cancel_delayed_work_sync(delayed_work *work)
{
	env->calls.push_back("cancel_hotplug");
	return 0;
}
void ata_scsi_scan_host(ata_port *ap, int) { env->calls.push_back("scan " + std::to_string(ap->port_index)); }
int ata_scsi_add_hosts(ata_host *, const scsi_host_template *) { return env->add_hosts_rc; }
void scsi_remove_host(Scsi_Host *) { env->calls.push_back("remove_host"); }
void scsi_host_put(Scsi_Host *) {}
void ata_acpi_associate(ata_port *) {}
void ata_acpi_dissociate(ata_host *) {}
void ata_force_cbl(ata_port *) {}
int sata_link_init_spd(ata_link *) { return 0; }
unsigned long ata_pack_xfermask(unsigned long, unsigned long, unsigned long) { return 0; }
const char *ata_mode_string(unsigned long) { return "<n/a>"; }
void ata_ehi_clear_desc(ata_eh_info *ehi) { ehi->desc[0] = 0; }
void ata_port_desc(ata_port *ap, const char *fmt, ...)
{
	char buf[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	env->calls.push_back("desc " + std::to_string(ap->port_index) + " " + buf);
}
int devm_request_threaded_irq(device *, unsigned int irq, irq_handler_t, irq_handler_t, unsigned long,
			      const char *name, void *cookie)
{
	env->calls.push_back("request_irq " + std::to_string(irq) + " " + name);
	env->irq_cookie = cookie;
	return env->request_irq_rc;
}
void devm_free_irq(device *, unsigned int irq, void *cookie)
{
	EXPECT_EQ(cookie, env->irq_cookie);
	env->calls.push_back("free_irq " + std::to_string(irq));
}
int ata_dev_read_id(ata_device *, unsigned int *, unsigned int flags, u16 *)
{
	EXPECT_EQ(flags, (unsigned)ATA_READID_POSTRESET);
	unsigned int n = env->read_ids++;
	return n < env->read_id_rcs.size() ? env->read_id_rcs[n] : 0;
}
int ata_dev_configure(ata_device *) { return 0; }
int ata_set_mode(ata_link *, ata_device **r_failed_dev)
{
	*r_failed_dev = nullptr;
	return 0;
}
int sata_down_spd_limit(ata_link *, u32) { return 0; }
int ata_down_xfermask_limit(ata_device *, unsigned int sel)
{
	EXPECT_EQ(sel, (unsigned)ATA_DNXFER_PIO);
	env->downs++;
	return 0;
}
void ata_dev_disable(ata_device *dev)
{
	env->disables++;
	dev->class_++;
}
const char *dev_name(const device *) { return "0000:00:1f.2"; }
const char *dev_driver_string(const device *) { return "ahci"; }
void dev_set_drvdata(device *dev, void *data) { drvdata[dev] = data; }
void *dev_get_drvdata(const device *dev) { return drvdata[dev]; }
}

namespace {
int fake_port_start(ata_port *ap)
{
	env->calls.push_back("start " + std::to_string(ap->port_index));
	return env->start_rc[ap->port_index];
}
void fake_port_stop(ata_port *ap) { env->calls.push_back("stop " + std::to_string(ap->port_index)); }
void fake_probe_reset(ata_port *ap)
{
	env->calls.push_back("probe_reset " + std::to_string(ap->port_index));
	for (ata_device &dev : ap->link.device)
		dev.class_ = ATA_DEV_NONE;
}
// A disk answers in slot 0 of every reset, which finds the port usable.
void fake_probe_reset_disk(ata_port *ap)
{
	ata_port_probe(ap);
	ap->link.device[0].class_ = ATA_DEV_ATA;
}
void fake_error_handler(ata_port *) {}

class AtaHost : public ::testing::Test {
protected:
	Env e;
	device dev{};
	ata_port_operations ops{};
	ata_port_info pi{};
	const ata_port_info *ppi[2] = {&pi, nullptr};
	scsi_host_template sht{};
	void SetUp() override
	{
		env = &e;
		spin_lock_init(&dev.devres_lock);
		INIT_LIST_HEAD(&dev.devres_list);
		pi.port_ops = &ops;
		pi.flags = ATA_FLAG_SATA;
		(void)host_log_take();
	}
	void TearDown() override
	{
		(void)devres_release_all(&dev);
		EXPECT_EQ(e.live_allocs, 0) << "memory left behind by the host";
		env = nullptr;
	}
	ata_host *alloc(int ports)
	{
		ata_host *host = ata_host_alloc_pinfo(&dev, ppi, ports);
		EXPECT_TRUE(host);
		return host;
	}
	std::string calls() const
	{
		std::string s;
		for (const std::string &c : e.calls)
			s += (s.empty() ? "" : ", ") + c;
		return s;
	}
};
} // namespace

// The first probe goes through EH where the port has an error handler and
// through the old-style bus probe where it has none; either way the SCSI
// scan follows.
TEST_F(AtaHost, RegistrationProbesEveryPortTheWayItsTableSays)
{
	ops.probe_reset = fake_probe_reset;
	ata_host *host = alloc(1);
	ASSERT_EQ(ata_host_start(host), 0);
	e.calls.clear();
	ASSERT_EQ(ata_host_register(host, &sht), 0);
	EXPECT_EQ(calls(), "probe_reset 0, scan 0");
	EXPECT_TRUE(host->ports[0]->flags & ATA_FLAG_DISABLED) << "nothing answered";

	(void)devres_release_all(&dev);

	ops.probe_reset = nullptr;
	ops.error_handler = fake_error_handler;
	host = alloc(1);
	ASSERT_EQ(ata_host_start(host), 0);
	e.calls.clear();
	ASSERT_EQ(ata_host_register(host, &sht), 0);
	EXPECT_EQ(calls(), "schedule_eh 0, wait_eh 0, scan 0");
	ata_port *ap = host->ports[0];
	EXPECT_FALSE(ap->flags & ATA_FLAG_DISABLED);
	EXPECT_EQ(ap->link.eh_request.probe_devs, 0x3u);
	EXPECT_EQ(ap->link.eh_request.action, 0x16u);
	EXPECT_EQ(ap->link.eh_request.flags, 0xcu);
	EXPECT_EQ(ap->state_flags & (ATA_PFLAG_INITIALIZING | ATA_PFLAG_LOADING), (unsigned)ATA_PFLAG_LOADING);
}

// A port that fails to start stops the ports started before it, last
// first, and not itself; -ENODEV is a quiet failure.
TEST_F(AtaHost, FailedPortStartUnwindsTheEarlierPorts)
{
	ops.port_start = fake_port_start;
	ops.port_stop = fake_port_stop;
	struct {
		int rc;
		const char *log;
	} cases[] = {
		{-ENOMEM, "<3>ahci 0000:00:1f.2: failed to start port 2 (errno=-12)\n"},
		{-ENODEV, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rc);
		ata_host *host = alloc(3);
		e.start_rc[2] = c.rc;
		e.calls.clear();
		(void)host_log_take();
		EXPECT_EQ(ata_host_start(host), c.rc);
		EXPECT_EQ(calls(), "start 0, freeze 0, start 1, freeze 1, start 2, stop 1, stop 0");
		EXPECT_EQ(host_log_take(), c.log);
		EXPECT_FALSE(host->flags & ATA_HOST_STARTED);
		// No stop record was left behind: the release stops nothing.
		e.calls.clear();
		(void)devres_release_all(&dev);
		EXPECT_EQ(calls(), "");
		EXPECT_EQ(e.live_allocs, 0);
	}
}

TEST_F(AtaHost, StartedHostStopsItsPortsWithTheDevice)
{
	ops.port_start = fake_port_start;
	ops.port_stop = fake_port_stop;
	ata_host *host = alloc(2);
	ASSERT_EQ(ata_host_start(host), 0);
	EXPECT_TRUE(host->flags & ATA_HOST_STARTED);
	e.calls.clear();
	(void)devres_release_all(&dev);
	EXPECT_EQ(calls(), "stop 0, stop 1");
}

TEST_F(AtaHost, UnstartedHostIsRefused)
{
	ata_host *host = alloc(1);
	EXPECT_EQ(ata_host_register(host, &sht), -EINVAL);
	EXPECT_EQ(host_log_take(), "<3>ahci 0000:00:1f.2: BUG: trying to register unstarted host\n<warning>\n");
	EXPECT_EQ(host->ports[0]->log_id, -1u);
}

// A driver may use fewer ports than it allocated: registration frees the
// rest, and print ids run on over the ports of every host.
TEST_F(AtaHost, RegistrationFreesUnusedPortsAndNumbersThePortsInUse)
{
	ops.error_handler = fake_error_handler;
	ata_host *host = alloc(4);
	host->port_count = 2;
	ASSERT_EQ(ata_host_start(host), 0);
	unsigned int first = ata_print_id;
	ASSERT_EQ(ata_host_register(host, &sht), 0);
	EXPECT_FALSE(host->ports[2]);
	EXPECT_FALSE(host->ports[3]);
	EXPECT_EQ(host->ports[0]->log_id, first);
	EXPECT_EQ(host->ports[1]->log_id, first + 1);
	EXPECT_EQ(ata_print_id, first + 2);
	EXPECT_NE(host_log_take().find("ata" + std::to_string(first + 1) + ": SATA max <n/a>"), std::string::npos);

	// The SCSI hosts failing: registration stops there, nothing probed.
	device dev2{};
	spin_lock_init(&dev2.devres_lock);
	INIT_LIST_HEAD(&dev2.devres_list);
	ata_host *host2 = ata_host_alloc_pinfo(&dev2, ppi, 1);
	ASSERT_TRUE(host2);
	ASSERT_EQ(ata_host_start(host2), 0);
	e.add_hosts_rc = -ENOMEM;
	e.calls.clear();
	EXPECT_EQ(ata_host_register(host2, &sht), -ENOMEM);
	EXPECT_EQ(host2->ports[0]->log_id, first + 2);
	EXPECT_EQ(calls(), "");
	(void)devres_release_all(&dev2);
}

// The ports a driver dropped from port_count go with the host even when
// it never got as far as registering.
TEST_F(AtaHost, UnregisteredHostReleasesTheUnusedPortsToo)
{
	ops.port_start = fake_port_start;
	ata_host *host = alloc(4);
	host->port_count = 2;
	e.start_rc[1] = -EIO;
	EXPECT_EQ(ata_host_start(host), -EIO);
}

// The old-style probe gives a device three tries from the reset on: a
// missing device two, a refused one one; the last try runs at lowered
// limits, and a device out of tries is disabled.
TEST_F(AtaHost, BusProbeTriesEachDeviceAndLowersItsLimitsForTheLastTry)
{
	struct {
		std::vector<int> rcs;
		int rc, read_ids, downs, disables;
	} cases[] = {
		{{}, 0, 1, 0, 0},
		{{-EIO}, 0, 2, 0, 0},
		{{-EIO, -EIO}, 0, 3, 1, 0},
		{{-EIO, -EIO, -EIO}, -ENODEV, 3, 1, 1},
		{{-ENODEV}, 0, 2, 1, 0},
		{{-ENODEV, -ENODEV}, -ENODEV, 2, 1, 1},
		{{-EINVAL}, -ENODEV, 1, 0, 1},
		{{-ENOMEM, -ENOMEM, -ENOMEM}, -ENODEV, 3, 0, 1},
	};
	ops.probe_reset = fake_probe_reset_disk;
	ata_host *host = alloc(1);
	ata_port *ap = host->ports[0];
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.rcs));
		e.read_id_rcs = c.rcs;
		e.read_ids = e.downs = e.disables = 0;
		EXPECT_EQ(ata_bus_probe(ap), c.rc);
		EXPECT_EQ(e.read_ids, c.read_ids);
		EXPECT_EQ(e.downs, c.downs);
		EXPECT_EQ(e.disables, c.disables);
		EXPECT_EQ(!!(ap->flags & ATA_FLAG_DISABLED), c.rc != 0);
	}
}

// Ports take their template in turn until an empty entry, which repeats
// the last one; the host's table is the first that is not the dummy's.
TEST_F(AtaHost, PortsTakeTheirTemplates)
{
	ata_port_operations ops_b{};
	ata_port_info pi_b{};
	pi_b.port_ops = &ops_b;
	pi_b.pio_mask = 0x1f;
	pi_b.udma_mask = 0x7f;
	pi_b.link_flags = ATA_LFLAG_NO_SRST;
	struct {
		const ata_port_info *ppi[3];
		const ata_port_operations *port_ops[4];
		const ata_port_operations *host_ops;
	} cases[] = {
		{{&pi, nullptr}, {&ops, &ops, &ops, &ops}, &ops},
		{{&pi, &pi_b, nullptr}, {&ops, &ops_b, &ops_b, &ops_b}, &ops},
		{{&ata_dummy_port_info, &pi_b, nullptr}, {&ata_dummy_port_ops, &ops_b, &ops_b, &ops_b}, &ops_b},
	};
	for (const auto &c : cases) {
		ata_host *host = ata_host_alloc_pinfo(&dev, c.ppi, 4);
		ASSERT_TRUE(host);
		EXPECT_EQ(host->ops, c.host_ops);
		for (unsigned int i = 0; i < 4; i++) {
			ata_port *ap = host->ports[i];
			SCOPED_TRACE(i);
			EXPECT_EQ(ap->ops, c.port_ops[i]);
			EXPECT_EQ(ap->port_index, i);
			EXPECT_TRUE(ap->flags & ATA_FLAG_DISABLED);
			if (ap->ops == &ops_b) {
				EXPECT_EQ(ap->pio_mask, 0x1fu);
				EXPECT_EQ(ap->udma_mask, 0x7fu);
				EXPECT_EQ(ap->link_flags & ATA_LFLAG_NO_SRST, (unsigned)ATA_LFLAG_NO_SRST);
			}
		}
		EXPECT_FALSE(host->ports[4]);
		EXPECT_EQ(dev_get_drvdata(&dev), host);
		(void)devres_release_all(&dev);
		EXPECT_FALSE(dev_get_drvdata(&dev));
	}
}

// Whichever allocation fails, the host comes back as none and leaves
// nothing behind on the device.
TEST_F(AtaHost, FailedAllocationLeavesNothing)
{
	for (int n = 0;; n++) {
		SCOPED_TRACE(n);
		e.allocs = 0;
		e.fail_alloc = n;
		ata_host *host = ata_host_alloc(&dev, 3);
		if (host) {
			EXPECT_GT(n, 3) << "the host and its ports are more allocations than that";
			break;
		}
		EXPECT_EQ(e.live_allocs, 0);
		EXPECT_FALSE(dev_get_drvdata(&dev));
		EXPECT_TRUE(list_empty(&dev.devres_list));
	}
	e.fail_alloc = -1;
}

int fake_irq_handler(int, void *) { return 0; }

// Activation: the interrupt is the host's, named after the driver, and
// goes again when registration fails; without one the driver polls.
TEST_F(AtaHost, ActivationTiesTheInterruptToRegistration)
{
	ops.error_handler = fake_error_handler;
	ata_host *host = alloc(2);
	e.add_hosts_rc = -ENOMEM;
	EXPECT_EQ(ata_host_activate(host, 19, fake_irq_handler, 0, &sht), -ENOMEM);
	EXPECT_EQ(calls(), "freeze 0, freeze 1, request_irq 19 ahci, desc 0 irq 19, desc 1 irq 19, free_irq 19");
	EXPECT_EQ(e.irq_cookie, host);
	(void)devres_release_all(&dev);

	e.calls.clear();
	e.request_irq_rc = -EBUSY;
	host = alloc(1);
	EXPECT_EQ(ata_host_activate(host, 19, fake_irq_handler, 0, &sht), -EBUSY);
	EXPECT_EQ(calls(), "freeze 0, request_irq 19 ahci");
	EXPECT_EQ(host->ports[0]->log_id, -1u) << "not registered";
	(void)devres_release_all(&dev);

	e.calls.clear();
	e.add_hosts_rc = 0;
	host = alloc(1);
	(void)host_log_take();
	EXPECT_EQ(ata_host_activate(host, 0, fake_irq_handler, 0, &sht), 0);
	EXPECT_EQ(calls(), "freeze 0, schedule_eh 0, wait_eh 0, scan 0");
	EXPECT_NE(host_log_take().find("<4>ahci 0000:00:1f.2: "), std::string::npos) << "a handler without an interrupt";
}

// Detach unloads every port through its EH, then removes the SCSI hosts;
// a port EH did not unload is reported.
TEST_F(AtaHost, DetachUnloadsThePortsThroughEh)
{
	ops.error_handler = fake_error_handler;
	ata_host *host = alloc(2);
	ASSERT_EQ(ata_host_start(host), 0);
	ASSERT_EQ(ata_host_register(host, &sht), 0);
	Scsi_Host fake_shost[2];
	for (unsigned int i = 0; i < 2; i++)
		host->ports[i]->scsi_host = &fake_shost[i];
	e.eh_unloads = false;
	e.calls.clear();
	(void)host_log_take();
	ata_host_detach(host);
	EXPECT_EQ(calls(), "schedule_eh 0, wait_eh 0, cancel_hotplug, schedule_eh 1, wait_eh 1, cancel_hotplug, "
			   "remove_host, remove_host");
	for (unsigned int i = 0; i < 2; i++)
		EXPECT_TRUE(host->ports[i]->state_flags & ATA_PFLAG_UNLOADING);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<4>ata" + std::to_string(host->ports[1]->log_id)), std::string::npos) << log;

	e.eh_unloads = true;
	ata_host_detach(host);
	EXPECT_EQ(host_log_take(), "");
}
