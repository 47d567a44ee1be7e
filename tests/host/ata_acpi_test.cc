// The firmware's part in ATA power changes over a scripted namespace: the
// channel timing read and written back (_GTM/_STM), the device power
// states of an IDE-style port (_PS0/_PS3, in the order the port and its
// devices need) and the task files fetched again on resume.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "acpi/acpi_bus.h"
#include "acpi/acpi_dock.h"
#include "vorix/ata_acpi.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/pci.h"
#include "vorix/scsi_device.h"
#include "vorix/slab.h"

namespace {
// Objects are small integers; a call is "object:method" with its arguments' lengths.
struct Call {
	uintptr_t obj;
	std::string method;
	std::vector<u32> arg_lens;
};
std::vector<Call> calls;
bool have_gtm = true;
u32 gtm_len = 20;
std::vector<u8> gtf_answer(14, 0);
bool sdd_fails;
std::vector<u8> executed;	/* commands of the task files run */
int rereads;
// The dock service: objects registered, with their callbacks.
struct Dock {
	const dock_hotplug_ops *ops;
	void *context;
};
std::vector<std::pair<uintptr_t, Dock>> docked;
std::vector<uintptr_t> undocked;
// What the port's EH was asked for, and the uevents sent.
int freezes, schedules, waits;
std::vector<std::pair<kobject *, std::string>> uevents;
}

extern "C" {
void *acpi_device_handle(device *) { return (void *)1; }
void *acpi_get_child(void *parent, u64 address) { return (void *)((uintptr_t)parent * 16 + (uintptr_t)address + 1); }
acpi_status acpi_evaluate_object(void *handle, const char *method, acpi_object_list *args, acpi_buffer *ret)
{
	Call c{(uintptr_t)handle, method, {}};
	for (u32 i = 0; args && i < args->count; i++)
		c.arg_lens.push_back(args->pointer[i].buffer.length);
	calls.push_back(c);
	std::string m = method;
	if (m == "_GTM" || m == "_GTF") {
		if (m == "_GTM" && !have_gtm)
			return AE_NOT_FOUND;
		u32 len = m == "_GTM" ? gtm_len : (u32)gtf_answer.size();
		auto *obj = (acpi_object *)kzalloc(sizeof(acpi_object) + len, GFP_KERNEL);
		obj->buffer.type = ACPI_TYPE_BUFFER;
		obj->buffer.length = len;
		obj->buffer.pointer = (u8 *)(obj + 1);
		if (m == "_GTF")
			memcpy(obj->buffer.pointer, gtf_answer.data(), len);
		ret->pointer = obj;
		ret->length = sizeof(*obj) + len;
		return AE_OK;
	}
	if (m == "_SDD" && sdd_fails)
		return AE_ERROR;
	if (m == "_STM" || m == "_PS0" || m == "_PS3" || m == "_SDD")
		return AE_OK;
	return AE_NOT_FOUND;
}
// The drive accepts every task file but DEVICE CONFIGURATION OVERLAY, which
// it rejects, and INITIALIZE DEVICE PARAMETERS, which times out.
unsigned int ata_exec_internal(ata_device *, ata_taskfile *tf, const u8 *, int, void *, unsigned int, unsigned long)
{
	executed.push_back(tf->command);
	if (tf->command == 0xb1) {
		tf->command = 0x51;
		tf->feature = 0x04;
		return AC_ERR_DEV;
	}
	return tf->command == 0x91 ? AC_ERR_TIMEOUT : 0;
}
int ata_dev_read_id(ata_device *, unsigned int *, unsigned int, u16 *) { return 0; }
int ata_dev_reread_id(ata_device *, unsigned int)
{
	rereads++;
	return 0;
}
int register_hotplug_dock_device(acpi_handle handle, const dock_hotplug_ops *ops, void *context)
{
	docked.push_back({(uintptr_t)handle, {ops, context}});
	return 0;
}
void unregister_hotplug_dock_device(acpi_handle handle) { undocked.push_back((uintptr_t)handle); }
int ata_port_freeze(ata_port *ap)
{
	ap->state_flags |= ATA_PFLAG_FROZEN;
	freezes++;
	return 0;
}
void ata_port_schedule_eh(ata_port *) { schedules++; }
// The host link, then the slave link when there is one.
ata_link *ata_link_next(ata_link *link, ata_port *ap, int)
{
	return !link ? &ap->link : link == &ap->link ? ap->slave_link : nullptr;
}
void ata_port_wait_eh(ata_port *) { waits++; }
void ata_ehi_push_desc(ata_eh_info *ehi, const char *fmt, ...)
{
	ehi->desc_len = snprintf(ehi->desc, sizeof(ehi->desc), "%s", fmt);
}
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[])
{
	EXPECT_EQ(action, KOBJ_CHANGE);
	uevents.push_back({kobj, envp[0]});
	return 0;
}
const char *ata_get_cmd_descript(u8 command) { return command == 0xef ? "SET FEATURES" : nullptr; }
void ata_force_xfermask(ata_device *) {}
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
}

namespace {
struct Port {
	spinlock_t lock;
	ata_port ap = {};
	device dev = {};
	Port(unsigned long flags)
	{
		calls.clear();
		docked.clear();
		undocked.clear();
		spin_lock_init(&lock);
		ap.lock = &lock;
		ap.flags = flags;
		ap.dev = &dev;
		ap.port_index = 1;
		ap.log_id = 3;
		ap.link.ap = &ap;
		for (unsigned int i = 0; i < 2; i++) {
			ap.link.device[i].ap = &ap;
			ap.link.device[i].link = &ap.link;
			ap.link.device[i].devno = i;
		}
	}
	// A device keeps its fetched task files until it is configured or disabled.
	~Port()
	{
		for (ata_device &dev : ap.link.device)
			ata_acpi_on_disable(&dev);
	}
	std::vector<std::string> trace() const
	{
		std::vector<std::string> t;
		for (const Call &c : calls)
			t.push_back(std::to_string(c.obj) + ":" + c.method);
		return t;
	}
};

// IDE style: the channel is child 1 + 1 of the host (2 * 16 + ... below),
// its drives the channel's children 0 and 1.
TEST(AtaAcpi, IdePortTimingAndPowerStates)
{
	have_gtm = true;
	gtm_len = 20;
	Port p(ATA_FLAG_SLAVE_POSS);
	ata_acpi_associate(&p.ap);
	uintptr_t port_obj = 1 * 16 + 1 + 1;
	ASSERT_EQ((uintptr_t)p.ap.acpi_handle, port_obj);
	EXPECT_EQ((uintptr_t)p.ap.link.device[1].acpi_handle, port_obj * 16 + 1 + 1);
	EXPECT_TRUE(p.ap.state_flags & ATA_PFLAG_INIT_GTM_VALID);

	// Power: on is the channel first, then its enabled drives; off the other way round.
	p.ap.link.device[0].class_ = ATA_DEV_ATA;
	p.ap.link.device[1].class_ = ATA_DEV_NONE;
	uintptr_t d0 = (uintptr_t)p.ap.link.device[0].acpi_handle;
	calls.clear();
	ata_acpi_set_state(&p.ap, PM_EVENT_ON);
	EXPECT_EQ(p.trace(), (std::vector<std::string>{std::to_string(port_obj) + ":_PS0", std::to_string(d0) + ":_PS0"}));
	calls.clear();
	ata_acpi_set_state(&p.ap, PM_EVENT_SUSPEND);
	EXPECT_EQ(p.trace(), (std::vector<std::string>{std::to_string(d0) + ":_PS3", std::to_string(port_obj) + ":_PS3"}));

	// Resume: the saved timing goes back with both drives' IDENTIFY data,
	// and the enabled drive's task files are fetched and marked to run.
	calls.clear();
	ata_acpi_on_resume(&p.ap);
	ASSERT_GE(calls.size(), 2u);
	EXPECT_EQ(calls[0].method, "_STM");
	EXPECT_EQ(calls[0].arg_lens, (std::vector<u32>{20, 512, 512}));
	EXPECT_EQ(calls[1].method, "_GTF");
	EXPECT_EQ(calls[1].obj, d0);
	EXPECT_EQ(calls.size(), 2u);
	EXPECT_TRUE(p.ap.link.device[0].flags & ATA_DFLAG_ACPI_PENDING);
	EXPECT_FALSE(p.ap.link.device[1].flags & ATA_DFLAG_ACPI_PENDING);

	// Detach hands the saved timing back.
	ata_port *ports[2] = {&p.ap, nullptr};
	auto *h = (ata_host *)malloc(sizeof(ata_host) + sizeof(ports));
	memset(h, 0, sizeof(ata_host));
	h->port_count = 1;
	memcpy(h->ports, ports, sizeof(ports));
	calls.clear();
	ata_acpi_dissociate(h);
	EXPECT_EQ(p.trace(), std::vector<std::string>{std::to_string(port_obj) + ":_STM"});
	p.ap.state_flags &= ~ATA_PFLAG_INIT_GTM_VALID;
	calls.clear();
	ata_acpi_dissociate(h);
	EXPECT_TRUE(calls.empty());
	free(h);
}

TEST(AtaAcpi, TimingReadChecks)
{
	Port p(0);
	p.ap.acpi_handle = (void *)5;
	ata_acpi_gtm_buf gtm;
	have_gtm = false;
	EXPECT_EQ(ata_acpi_gtm(&p.ap, &gtm), -ENOENT);
	have_gtm = true;
	gtm_len = 24;
	host_log_take();
	EXPECT_EQ(ata_acpi_gtm(&p.ap, &gtm), -EINVAL);
	EXPECT_NE(host_log_take().find("ata3: _GTM returned invalid length 24"), std::string::npos);
	gtm_len = 20;
	EXPECT_EQ(ata_acpi_gtm(&p.ap, &gtm), 0);
	// Without the saved timing a resume only marks the enabled devices.
	p.ap.link.device[0].class_ = ATA_DEV_ATA;
	calls.clear();
	ata_acpi_on_resume(&p.ap);
	EXPECT_TRUE(calls.empty());
	EXPECT_TRUE(p.ap.link.device[0].flags & ATA_DFLAG_ACPI_PENDING);
}

// A SATA port's firmware has no channel object: no power states to set.
TEST(AtaAcpi, SataPortHasNoChannelStates)
{
	Port p(ATA_FLAG_ACPI_SATA);
	ata_acpi_associate(&p.ap);
	EXPECT_EQ(p.ap.acpi_handle, nullptr);
	EXPECT_NE(p.ap.link.device[0].acpi_handle, nullptr);
	p.ap.link.device[0].class_ = ATA_DEV_ATA;
	calls.clear();
	ata_acpi_set_state(&p.ap, PM_EVENT_SUSPEND);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(ata_acpi_on_suspend(&p.ap), 0);
}

// When the firmware's task files run at configuration: on request, or for
// a SATA drive after a hardreset of its link (not at every revalidation).
TEST(AtaAcpi, DeviceConfigurationRunsTaskFilesWhenDue)
{
	const struct {
		const char *name;
		unsigned long port_flags;
		bool pending, hardreset;
		std::vector<std::string> trace;
	} cases[] = {
		{"SATA, revalidation", ATA_FLAG_ACPI_SATA, false, false, {}},
		{"SATA, after a hardreset", ATA_FLAG_ACPI_SATA, false, true, {"131088:_SDD", "131088:_GTF"}},
		{"IDE, after a hardreset", 0, false, true, {}},
		{"IDE, requested", 0, true, false, {"289:_GTF"}},
	};
	gtf_answer.assign(7, 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p(c.port_flags);
		ata_acpi_associate(&p.ap);
		ata_device *dev = &p.ap.link.device[0];
		dev->class_ = ATA_DEV_ATA;
		if (c.pending)
			dev->flags |= ATA_DFLAG_ACPI_PENDING;
		if (c.hardreset)
			p.ap.link.eh_ctx.info.flags |= ATA_EHI_DID_HARDRESET;
		calls.clear();
		EXPECT_EQ(ata_acpi_on_devcfg(dev), 0);
		EXPECT_EQ(p.trace(), c.trace);
		EXPECT_FALSE(dev->flags & ATA_DFLAG_ACPI_PENDING);
	}
}

// Each entry is filtered, skipped, run, rejected or failed, and said so;
// IDENTIFY is read again once when anything ran.
TEST(AtaAcpi, TaskFilesFilteredRunAndReported)
{
	const u8 gtf[][7] = {
		{0x02, 0, 0, 0, 0, 0xa0, 0xef},	/* write cache on: runs */
		{0x03, 0x45, 0, 0, 0, 0xa0, 0xef},	/* transfer mode: filtered */
		{0, 0, 0, 0, 0, 0, 0},		/* empty: skipped silently */
		{0, 0, 0, 0, 0, 0xe0, 0xf8},	/* READ NATIVE MAX: runs */
		{0x02, 0, 0, 0, 0, 0xe0, 0xf9},	/* SET MAX lock right after it: runs */
		{0xc1, 0, 0, 0, 0, 0xa0, 0xb1},	/* overlay freeze lock: filtered */
		{0x02, 0, 0, 0, 0, 0xa0, 0xf9},	/* SET MAX lock, previous not READ NATIVE MAX: filtered */
	};
	gtf_answer.assign(&gtf[0][0], &gtf[0][0] + sizeof(gtf));
	Port p(0);
	ata_acpi_associate(&p.ap);
	ata_device *dev = &p.ap.link.device[0];
	dev->class_ = ATA_DEV_ATA;
	dev->gtf_filter = ATA_ACPI_FILTER_DEFAULT;
	dev->flags |= ATA_DFLAG_ACPI_PENDING;
	executed.clear();
	rereads = 0;
	host_log_take();
	EXPECT_EQ(ata_acpi_on_devcfg(dev), 0);
	std::string log = host_log_take();
	EXPECT_EQ(executed, (std::vector<u8>{0xef, 0xf8, 0xf9}));
	EXPECT_EQ(rereads, 1);
	for (const char *line : {"ata3.00: ACPI cmd ef/02:00:00:00:00:a0 (SET FEATURES) succeeded\n",
				 "ata3.00: ACPI cmd ef/03:45:00:00:00:a0 (SET FEATURES) filtered out\n",
				 "ata3.00: ACPI cmd f8/00:00:00:00:00:e0 (unknown) succeeded\n",
				 "ata3.00: ACPI cmd f9/02:00:00:00:00:e0 (unknown) succeeded\n",
				 "ata3.00: ACPI cmd b1/c1:00:00:00:00:a0 (unknown) filtered out\n",
				 "ata3.00: ACPI cmd f9/02:00:00:00:00:a0 (unknown) filtered out\n"})
		EXPECT_NE(log.find(line), std::string::npos) << line << log;
	EXPECT_EQ(log.find("ACPI cmd 00/"), std::string::npos) << log;

	// Unfiltered, a rejection only counts as not run; a failure stops the list.
	const u8 bad[][7] = {{0xc1, 0, 0, 0, 0, 0xa0, 0xb1}, {0, 0, 0, 0, 0, 0xa0, 0x91}, {0x02, 0, 0, 0, 0, 0xa0, 0xef}};
	gtf_answer.assign(&bad[0][0], &bad[0][0] + sizeof(bad));
	dev->gtf_filter = 0;
	dev->flags |= ATA_DFLAG_ACPI_PENDING;
	executed.clear();
	rereads = 0;
	EXPECT_EQ(ata_acpi_on_devcfg(dev), -EIO);
	log = host_log_take();
	EXPECT_EQ(executed, (std::vector<u8>{0xb1, 0x91}));
	EXPECT_EQ(rereads, 0);
	EXPECT_NE(log.find("b1/c1:00:00:00:00:a0 (unknown) rejected by device (Stat=0x51 Err=0x04)\n"),
		  std::string::npos) << log;
	EXPECT_NE(log.find("91/00:00:00:00:00:a0 (unknown) failed (Emask=0x4 "), std::string::npos) << log;
}

// Firmware failures: the first fails the configuration so that EH tries
// again, the second gives ACPI up for the drive; a bad answer with nothing
// run is harmless unless the port is frozen.
TEST(AtaAcpi, FirmwareFailuresOnceThenGivenUp)
{
	const struct {
		const char *name;
		bool sdd_fails;
		u32 gtf_len;
		bool frozen;
		int first, second;
		const char *message;
	} cases[] = {
		{"_SDD fails", true, 7, false, -EIO, 0, "ata3.00: ACPI _SDD failed (AE 0x"},
		{"_SDD fails, frozen", true, 7, true, -EIO, -EIO, "ata3.00: ACPI _SDD failed (AE 0x"},
		{"_GTF of 20 bytes", false, 20, false, 0, 0, "ata3.00: unexpected _GTF length (20)\n"},
		{"_GTF of 20 bytes, frozen", false, 20, true, -EINVAL, -EINVAL, "ata3.00: unexpected _GTF length (20)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sdd_fails = c.sdd_fails;
		gtf_answer.assign(c.gtf_len, 0);
		Port p(ATA_FLAG_ACPI_SATA);
		ata_acpi_associate(&p.ap);
		ata_device *dev = &p.ap.link.device[0];
		dev->class_ = ATA_DEV_ATA;
		p.ap.link.eh_ctx.info.flags |= ATA_EHI_DID_HARDRESET;
		if (c.frozen)
			p.ap.state_flags |= ATA_PFLAG_FROZEN;
		host_log_take();
		EXPECT_EQ(ata_acpi_on_devcfg(dev), c.first);
		std::string log = host_log_take();
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		bool given_up = c.first != 0;
		EXPECT_EQ(ata_acpi_on_devcfg(dev), given_up ? c.second : 0);
		log = host_log_take();
		EXPECT_EQ(log.find("ata3.00: ACPI: failed the second time, disabled\n") != std::string::npos, given_up)
			<< log;
		EXPECT_EQ(dev->acpi_handle == nullptr, given_up);
		// A drive given up is no longer told of its bay's events.
		EXPECT_EQ(undocked, given_up ? std::vector<uintptr_t>{docked.at(0).first} : std::vector<uintptr_t>{});
	}
	sdd_fails = false;
}

// A port or drive in a dock bay hears of the bay's events: checks probe
// the link again, an eject detaches and waits for EH; detaching the host
// stops the events.
TEST(AtaAcpi, DockBayEventsBecomeHotplugRequests)
{
	Port p(ATA_FLAG_SLAVE_POSS);
	ata_acpi_associate(&p.ap);
	ASSERT_EQ(docked.size(), 3u);	/* the channel and its two drives */
	EXPECT_EQ(docked[0].first, (uintptr_t)p.ap.acpi_handle);
	EXPECT_EQ(docked[1].first, (uintptr_t)p.ap.link.device[0].acpi_handle);
	EXPECT_EQ(docked[2].first, (uintptr_t)p.ap.link.device[1].acpi_handle);
	const Dock port = docked[0].second, drive1 = docked[2].second;

	const struct {
		const char *name;
		const Dock *who;
		u32 event;
		bool hotplug;
		unsigned int detached;	/* bit per device */
	} cases[] = {
		{"bus check", &port, ACPI_NOTIFY_BUS_CHECK, true, 0},
		{"device check on a drive", &drive1, ACPI_NOTIFY_DEVICE_CHECK, true, 0},
		{"eject the drive", &drive1, ACPI_NOTIFY_EJECT_REQUEST, false, 0x2},
		{"eject the bay", &port, ACPI_NOTIFY_EJECT_REQUEST, false, 0x3},
		{"other event", &port, 0x80, false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		p.ap.link.eh_request = {};
		p.ap.state_flags = 0;
		for (ata_device &d : p.ap.link.device)
			d.flags = 0;
		freezes = schedules = waits = 0;
		c.who->ops->handler(nullptr, c.event, c.who->context);
		const ata_eh_info &ehi = p.ap.link.eh_request;
		bool any = c.hotplug || c.detached;
		EXPECT_EQ(std::string(ehi.desc), any ? "ACPI event" : "");
		EXPECT_EQ(freezes, c.hotplug ? 1 : 0);
		EXPECT_EQ((ehi.flags & ATA_EHI_HOTPLUGGED) != 0, c.hotplug);
		EXPECT_EQ(ehi.probe_devs, c.hotplug ? 0x3u : 0u);
		EXPECT_EQ(ehi.action & ATA_EH_RESET, c.hotplug ? (unsigned int)ATA_EH_RESET : 0u);
		for (unsigned int i = 0; i < 2; i++)
			EXPECT_EQ((p.ap.link.device[i].flags & ATA_DFLAG_DETACH) != 0, (c.detached >> i & 1) != 0) << i;
		EXPECT_EQ(schedules, c.detached ? 1 : 0);
		EXPECT_EQ(waits, c.detached ? 1 : 0);
	}

	// The bay's uevent: the port's device, a drive's SCSI unit (none yet: nothing).
	uevents.clear();
	port.ops->uevent(nullptr, 3, port.context);
	drive1.ops->uevent(nullptr, 3, drive1.context);
	scsi_device sdev = {};
	p.ap.link.device[1].sdev = &sdev;
	drive1.ops->uevent(nullptr, 1, drive1.context);
	ASSERT_EQ(uevents.size(), 2u);
	EXPECT_EQ(uevents[0], std::make_pair(&p.dev.kobj, std::string("BAY_EVENT=3")));
	EXPECT_EQ(uevents[1], std::make_pair(&sdev.sdev_gendev.kobj, std::string("BAY_EVENT=1")));

	ata_port *ports[2] = {&p.ap, nullptr};
	auto *h = (ata_host *)malloc(sizeof(ata_host) + sizeof(ports));
	memset(h, 0, sizeof(ata_host));
	h->port_count = 1;
	memcpy(h->ports, ports, sizeof(ports));
	ata_acpi_dissociate(h);
	free(h);
	std::vector<uintptr_t> registered;
	for (const auto &d : docked)
		registered.push_back(d.first);
	EXPECT_EQ(undocked, registered);
}
} // namespace
