// Docking stations and bays over a scripted namespace: what the firmware
// is asked in which order on dock, undock and eject, the one-second window
// after a dock, the callbacks and uevents, and the station's sysfs files.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "acpi/acpi_bus.h"
#include "acpi/acpi_dock.h"
#include "acpi/acpi_utils.h"
#include "vorix/acpi.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/kobject.h"
#include "vorix/moduleparam.h"
#include "vorix/notifier.h"
#include "vorix/platform_device.h"
#include "vorix/slab.h"

namespace {
// A namespace device: its methods, the station it names by _EJD, and
// what _STA reads (changed by _DCK and _EJ0 as scripted).
struct Node {
	// Without the leading backslash, which find and acpi_get_name add.
	std::string name;
	Node *parent;
	std::vector<std::string> methods;
	// ejd is a full path such as "\KDCK". Left empty it matches no node, so the device depends on
	// no station.
	std::string hid, ejd, fails;	/* fails: a method that answers AE_ERROR */
	// In ACPI, a _STA of 0x0F means present, enabled, shown and working; 0 means not there.
	u64 sta = 0, uid = 0;
	// By default _DCK(1) makes the station appear and _EJ0 makes it vanish. Tests change these to
	// script a station that fails to come or refuses to go.
	u64 sta_after_dck1 = 0x0F, sta_after_ej0 = 0;
	bool has(const std::string &m) const
	{
		for (auto &x : methods)
			if (x == m)
				return true;
		return false;
	}
};
// The walk visits the nodes in this order. The pointers are borrowed from the fixture or the test
// body.
std::vector<Node *> nodes;
std::vector<std::string> log;	/* "KDCK:_DCK(1)", "uevent EVENT=dock", "handler 3", ... */
// Devices that currently exist on the bus. The map owns the records: acpi_bus_trim frees one,
// TearDown the rest.
std::map<Node *, acpi_device_record *> devices;
// Caught at registration so that tests can deliver firmware notifications themselves.
notifier_block *bus_notifier;
// One entry for each file of each station; the stations share the attribute objects, so the same
// pointer can appear several times.
std::vector<const device_attribute *> attrs;
std::vector<platform_device *> pdevs;
const char *failing_file;	/* device_create_file of this name fails */

// A handle is simply the address of its Node.
Node *node(acpi_handle h) { return (Node *)h; }
Node *find(const std::string &path)
{
	for (Node *n : nodes)
		if ("\\" + n->name == path)
			return n;
	return nullptr;
}
} // namespace

extern "C" {
int acpi_disabled;
// Moves only when a test changes it, which makes the one-second window exact.
volatile unsigned long jiffies;
int param_set_bool(const char *, param_entry *) { return 0; }
int param_get_bool(char *, param_entry *) { return 0; }
// From the root the path names a device. From a device it names a method, and since methods have
// no node of their own, success returns the device's handle.
acpi_status acpi_get_handle(acpi_handle parent, const char *path, acpi_handle *ret)
{
	if (parent == ACPI_ROOT_OBJECT) {
		Node *n = find(path);
		*ret = n;
		return n ? AE_OK : AE_NOT_FOUND;
	}
	if (!node(parent)->has(path))
		return AE_NOT_FOUND;
	*ret = parent;
	return AE_OK;
}
acpi_status acpi_get_parent(acpi_handle h, acpi_handle *parent)
{
	if (!node(h)->parent)
		return AE_NULL_ENTRY;
	*parent = node(h)->parent;
	return AE_OK;
}
acpi_status acpi_get_name(acpi_handle h, u32, acpi_buffer *ret)
{
	std::string p = "\\" + node(h)->name;
	// The extra zeroed byte is the terminator: "\KDCK" has 5 characters and reports a length of 6.
	ret->pointer = kzalloc(p.size() + 1, GFP_KERNEL);
	memcpy(ret->pointer, p.c_str(), p.size());
	ret->length = p.size() + 1;
	return AE_OK;
}
acpi_status acpi_walk_namespace(u32, acpi_handle, u32, acpi_walk_callback cb, void *ctx, void **)
{
	// The callback's status is ignored, so the walk does not stop early, and each node is reported
	// at depth 1 whatever its parent.
	for (Node *n : nodes)
		(void)cb(n, 1, ctx, nullptr);
	return AE_OK;
}
acpi_status acpi_get_object_info(acpi_handle h, acpi_device_info **info)
{
	auto *i = (acpi_device_info *)kzalloc(sizeof(acpi_device_info), GFP_KERNEL);
	if (!node(h)->hid.empty()) {
		i->valid |= ACPI_VALID_HID;
		strcpy(i->hardware_id, node(h)->hid.c_str());
	}
	*info = i;
	return AE_OK;
}
// Only a method that exists and succeeds reaches the log; a missing or failing one returns before
// it is recorded and leaves sta alone.
acpi_status acpi_evaluate_object(acpi_handle h, const char *method, acpi_object_list *args, acpi_buffer *)
{
	Node *n = node(h);
	std::string m = method;
	if (!n->has(m))
		return AE_NOT_FOUND;
	if (n->fails == m)
		return AE_ERROR;
	// The first integer argument, or 0 when the call has none.
	u64 a = args && args->count ? args->pointer[0].integer.value : 0;
	log.push_back(n->name + ":" + m + "(" + std::to_string(a) + ")");
	// _DCK(0) changes nothing here, so the station stays present until _EJ0.
	if (m == "_DCK" && a == 1)
		n->sta = n->sta_after_dck1;
	if (m == "_EJ0")
		n->sta = n->sta_after_ej0;
	return AE_OK;
}
acpi_status acpi_evaluate_integer(acpi_handle h, const char *method, acpi_object_list *, unsigned long long *v)
{
	Node *n = node(h);
	// Every method other than _STA reads as the uid.
	if (!n->has(method))
		return AE_NOT_FOUND;
	*v = std::string(method) == "_STA" ? n->sta : n->uid;
	return AE_OK;
}
acpi_status acpi_bus_get_ejd(acpi_handle h, acpi_handle *ejd)
{
	Node *n = find(node(h)->ejd);
	*ejd = n;
	return n ? AE_OK : AE_NOT_FOUND;
}
// The text is dropped; tests just count the entries.
void acpi_exception(const char *, u32, acpi_status, const char *, ...) { log.push_back("exception"); }
acpi_status acpi_os_hotplug_execute(void (*fn)(void *), void *ctx)
{
	// Run at once and not queued, so the log is complete when notify returns.
	fn(ctx);
	return AE_OK;
}
int register_acpi_bus_notifier(notifier_block *nb)
{
	bus_notifier = nb;
	return 0;
}
void unregister_acpi_bus_notifier(notifier_block *) { bus_notifier = nullptr; }
int acpi_bus_get_device(acpi_handle h, acpi_device_record **d)
{
	auto it = devices.find(node(h));
	if (it == devices.end())
		return -ENODEV;
	*d = it->second;
	return 0;
}
int acpi_bus_add(acpi_device_record **child, acpi_device_record *, acpi_handle h, int)
{
	auto *d = (acpi_device_record *)kzalloc(sizeof(acpi_device_record), GFP_KERNEL);
	d->handle = h;
	devices[node(h)] = d;
	log.push_back("add " + node(h)->name);
	*child = d;
	return 0;
}
int acpi_bus_start(acpi_device_record *) { return 0; }
int acpi_bus_trim(acpi_device_record *d, int rm)
{
	log.push_back("trim " + node(d->handle)->name + " " + std::to_string(rm));
	// Taken out of the map before the record is freed, since the key comes from d->handle.
	devices.erase(node(d->handle));
	kfree(d);
	return 0;
}
platform_device *platform_device_alloc(const char *name, int id)
{
	auto *p = (platform_device *)kzalloc(sizeof(platform_device), GFP_KERNEL);
	p->name = name;
	p->id = id;
	return p;
}
int platform_device_add_data(platform_device *p, const void *data, size_t size)
{
	// The device gets its own copy of the data, freed with it in platform_device_put.
	p->dev.platform_data = kmalloc(size, GFP_KERNEL);
	memcpy(p->dev.platform_data, data, size);
	return 0;
}
int platform_device_add(platform_device *p)
{
	pdevs.push_back(p);
	return 0;
}
void platform_device_put(platform_device *p)
{
	kfree(p->dev.platform_data);
	kfree(p);
}
void platform_device_unregister(platform_device *p)
{
	for (auto it = pdevs.begin(); it != pdevs.end(); ++it)
		if (*it == p) {
			pdevs.erase(it);
			// Erasing makes the iterator invalid, so the loop must end here.
			break;
		}
	platform_device_put(p);
}
int device_create_file(device *, const device_attribute *a)
{
	// Fails before the attribute is listed, so attrs holds only files that were really made.
	if (failing_file && !strcmp(a->attr.name, failing_file))
		return -ENOMEM;
	attrs.push_back(a);
	return 0;
}
void device_remove_file(device *, const device_attribute *a)
{
	// Removes a single entry, because another station may still have the same attribute listed.
	for (auto it = attrs.begin(); it != attrs.end(); ++it)
		if (*it == a) {
			attrs.erase(it);
			break;
		}
}
int kobject_uevent_env(kobject *, kobject_action action, char *envp[])
{
	EXPECT_EQ(action, KOBJ_CHANGE);
	// Only the first environment string is kept; it carries the event name.
	log.push_back(std::string("uevent ") + envp[0]);
	return 0;
}
}

namespace {
void on_handler(acpi_handle h, u32 event, void *) { log.push_back("handler " + node(h)->name + " " + std::to_string(event)); }
void on_uevent(acpi_handle h, u32 event, void *) { log.push_back("cb-uevent " + node(h)->name + " " + std::to_string(event)); }
// The first slot logs as "handler" and the second as "cb-uevent", which lets the order tests tell
// them apart.
const dock_hotplug_ops ops = {on_handler, on_uevent};

int on_dock_notifier(notifier_block *, unsigned long event, void *)
{
	log.push_back("notifier " + std::to_string(event));
	return 0;
}
notifier_block dock_nb = {.notifier_call = on_dock_notifier};

// Bounds of the section that collects module parameters. Walking it reaches a variable that the
// dock code does not expose by name.
extern "C" param_entry __start___param[], __stop___param[];
bool &immediate_undock()
{
	for (param_entry *p = __start___param; p < __stop___param; p++)
		if (!strcmp(p->name, "dock.immediate_undock"))
			return *(bool *)p->arg;
	// Gives the reference something valid to bind to once the failure is recorded, so the test can
	// go on.
	static bool none;
	ADD_FAILURE() << "no dock.immediate_undock";
	return none;
}

struct Dock : ::testing::Test {
	// The station: _DCK makes it a dock, and _LCK gives it a lock step in both directions.
	Node dck{"KDCK", nullptr, {"_DCK", "_STA", "_UID", "_EJ0", "_LCK"}};
	// Depends on the station through the _EJD path set in SetUp.
	Node dep{"KDEP", nullptr, {"_STA"}};
	Node other{"KOTH", nullptr, {}};
	void SetUp() override
	{
		dep.ejd = "\\KDCK";
		dck.uid = 0x2a;
		nodes = {&dck, &dep, &other};
		// The parameter outlives a test, so it is set both here and in TearDown.
		immediate_undock() = true;
		(void)host_log_take();
	}
	// Separate from SetUp so that a test can first change the nodes or methods dock_init will
	// find. The log is cleared last, leaving only what the test itself causes.
	void start()
	{
		jiffies = 100000;
		ASSERT_EQ(dock_init(), 0);
		ASSERT_TRUE(bus_notifier);
		log.clear();
	}
	void TearDown() override
	{
		// Runs first because it still uses the lists that are emptied below.
		dock_exit();
		for (auto &[n, d] : devices)
			kfree(d);
		devices.clear();
		nodes.clear();
		log.clear();
		attrs.clear();
		immediate_undock() = true;
		failing_file = nullptr;
	}
	void notify(Node &n, unsigned long code) { bus_notifier->notifier_call(bus_notifier, code, &n); }
	const device_attribute *attr(const char *name)
	{
		// Finds the attribute by name alone. show and store use the result directly, so the file
		// must exist.
		for (auto *a : attrs)
			if (!strcmp(a->attr.name, name))
				return a;
		return nullptr;
	}
	std::string show(const char *name)
	{
		char buf[64] = {};
		// Reads the first station registered. The returned length is used, so an empty read gives
		// "" and an error gives "err".
		ssize_t n = attr(name)->show(&pdevs.at(0)->dev, (device_attribute *)attr(name), buf);
		return n < 0 ? "err" : std::string(buf, n);
	}
	long store(const char *name, const char *text)
	{
		return attr(name)->store(&pdevs.at(0)->dev, (device_attribute *)attr(name), text, strlen(text));
	}
	// Docks through a bus check and clears the log, so a test starts from a docked station.
	// jiffies stays put, so the one-second window is still open afterwards.
	void dock()
	{
		notify(dck, ACPI_NOTIFY_BUS_CHECK);
		ASSERT_TRUE(devices.count(&dck));
		log.clear();
	}
};
} // namespace

TEST_F(Dock, NothingWithoutStations)
{
	// Neither node has _DCK or _EJ0, so neither is a station or a bay.
	nodes = {&dep, &other};
	ASSERT_EQ(dock_init(), 0);
	EXPECT_NE(host_log_take().find("ACPI: No dock devices found."), std::string::npos);
	EXPECT_FALSE(bus_notifier);
	// With no station at all the answer is -ENODEV; with stations present, a device that depends
	// on none of them gets -EINVAL, as the next test shows.
	EXPECT_EQ(register_dock_notifier(&dock_nb), -ENODEV);
	EXPECT_EQ(register_hotplug_dock_device(&dep, &ops, nullptr), -ENODEV);
	EXPECT_EQ(is_dock_device(&dck), 0);
}

TEST_F(Dock, StationsFilesAndDependents)
{
	Node bat{"KBAT", nullptr, {"_EJ0"}};
	bat.hid = "PNP0C0A";
	Node ide{"KIDE", nullptr, {"_GTM"}};
	Node drv{"KDRV", &ide, {"_EJ0"}};	/* ejectable, its parent ATA-like */
	Node plain{"KPLN", nullptr, {"_EJ0"}};	/* ejectable but no bay */
	Node kid{"KKID", &dep, {}};	/* dependent through its parent's _EJD */
	nodes = {&dck, &dep, &other, &bat, &ide, &drv, &plain, &kid};
	start();
	ASSERT_EQ(pdevs.size(), 3u);
	EXPECT_NE(host_log_take().find("ACPI: ACPI Dock Station Driver: 3 docks/bays found"), std::string::npos);
	// Stations are listed newest first; ids count up in the order found.
	struct {
		Node *n;
		// The flags show the type as a bit: 16 for a dock, 64 for a battery bay, none for a bay of
		// unknown kind.
		const char *type, *flags;
	} cases[] = {{&dck, "dock_station\n", "16\n"}, {&bat, "battery_bay\n", "64\n"}, {&drv, "unknown\n", "0\n"}};
	for (auto &c : cases) {
		platform_device *p = nullptr;
		// The device's data points at the station, whose handle comes first.
		for (auto *q : pdevs)
			if ((*(void ***)q->dev.platform_data)[0] == c.n)
				p = q;
		ASSERT_TRUE(p) << c.n->name;
		EXPECT_STREQ(p->name, "dock");
		char buf[64] = {};
		ssize_t len = attr("type")->show(&p->dev, (device_attribute *)attr("type"), buf);
		EXPECT_EQ(std::string(buf, len), c.type) << c.n->name;
		len = attr("flags")->show(&p->dev, (device_attribute *)attr("flags"), buf);
		EXPECT_EQ(std::string(buf, len), c.flags) << c.n->name;
	}
	EXPECT_EQ(pdevs[0]->id, 0);
	EXPECT_EQ(pdevs[2]->id, 2);
	EXPECT_TRUE(is_dock_device(&dep) && is_dock_device(&kid) && is_dock_device(&dck) && is_dock_device(&bat));
	// An _EJ0 alone does not make a bay: KPLN has neither a battery id nor an ATA-like parent.
	EXPECT_FALSE(is_dock_device(&other) || is_dock_device(&plain));
	EXPECT_EQ(register_hotplug_dock_device(&other, &ops, nullptr), -EINVAL);
	EXPECT_EQ(register_hotplug_dock_device(&dep, &ops, nullptr), 0);
	unregister_hotplug_dock_device(&dep);
}

TEST_F(Dock, SysfsReadsUidAndDocked)
{
	start();
	// The station has no device on the bus until it docks, so this reads 0 first and 1 after
	// dock().
	EXPECT_EQ(show("docked"), "0\n");
	EXPECT_EQ(show("uid"), "2a\n");
	EXPECT_EQ(show("flags"), "16\n");
	dock();
	EXPECT_EQ(show("docked"), "1\n");
	dck.methods = {"_DCK", "_STA"};	/* _UID gone: an empty read */
	EXPECT_EQ(show("uid"), "");
}

// Dock: _DCK(1), the notifier, handlers, devices made, then the uevent
// before the callbacks' uevents, then _LCK(1).
TEST_F(Dock, DockRunsItsStepsInOrder)
{
	start();
	ASSERT_EQ(register_dock_notifier(&dock_nb), 0);
	ASSERT_EQ(register_hotplug_dock_device(&dep, &ops, nullptr), 0);
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	// The dependent's device is added before the station's own. Events show as their codes, and 0
	// is the bus check.
	std::vector<std::string> want = {"KDCK:_DCK(1)", "notifier 0", "handler KDEP 0", "add KDEP", "add KDCK",
					 "uevent EVENT=dock", "cb-uevent KDEP 0", "KDCK:_LCK(1)"};
	EXPECT_EQ(log, want);
	EXPECT_NE(host_log_take().find("ACPI: \\KDCK - docking"), std::string::npos);
	// ops and dock_nb are shared by the tests, so each test that registers them takes them out
	// again.
	unregister_hotplug_dock_device(&dep);
	unregister_dock_notifier(&dock_nb);
}

TEST_F(Dock, FailedDockSaysSoAndMakesNothing)
{
	start();
	// _DCK itself succeeds, but _STA then reads 0, and it is the status that decides whether the
	// dock worked.
	dck.sta_after_dck1 = 0;
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	EXPECT_EQ(log, std::vector<std::string>{"KDCK:_DCK(1)"});
	EXPECT_NE(host_log_take().find("ACPI: Unable to dock!"), std::string::npos);
	// Back to the type bit alone: the failed attempt leaves no state behind.
	EXPECT_EQ(show("flags"), "16\n");
	EXPECT_TRUE(devices.empty());
}

// Within a second of a dock a check is ignored, after it acted on.
TEST_F(Dock, OneSecondWindowAfterDock)
{
	start();
	dock();
	// Without its devices the station looks undocked, so a check would dock it again if the window
	// did not hold it back.
	for (auto &[n, d] : devices)
		kfree(d);
	devices.clear();
	// The last tick inside the window. One more makes exactly HZ since the dock, and the check is
	// acted on.
	jiffies = jiffies + HZ - 1;
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	EXPECT_TRUE(log.empty());
	notify(dck, ACPI_NOTIFY_EJECT_REQUEST);	/* eject refused: a dock in progress */
	EXPECT_EQ(log, std::vector<std::string>{});
	// 18 is the dock's type bit 16 plus 2, the bit that stays set while an undock has begun but
	// not finished.
	EXPECT_EQ(show("flags"), "18\n");
	jiffies = jiffies + 1;
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	EXPECT_EQ(log.at(0), "KDCK:_DCK(1)");
}

// Undock: the undock uevent after the callbacks', while the dependents
// are there; handlers; devices trimmed; _DCK(0), _LCK(0), _EJ0(1).
TEST_F(Dock, EjectRequestUndocksInOrder)
{
	start();
	ASSERT_EQ(register_hotplug_dock_device(&dep, &ops, nullptr), 0);
	dock();
	// Moves past the window, in which the eject would be refused.
	jiffies = jiffies + HZ;
	// A dock's device check is an eject request too.
	for (unsigned long code : {ACPI_NOTIFY_EJECT_REQUEST, ACPI_NOTIFY_DEVICE_CHECK}) {
		// The first round left the station undocked, so it has to dock again.
		if (code == ACPI_NOTIFY_DEVICE_CHECK) {
			dock();
			jiffies = jiffies + HZ;
		}
		notify(dck, code);
		// The dependent goes before the station, and _EJ0 comes last, after the station has been
		// told to undock and is unlocked. Event 3 is the eject request, and a device check is
		// reported to the callbacks as 3 too.
		std::vector<std::string> want = {"cb-uevent KDEP 3", "uevent EVENT=undock", "handler KDEP 3", "trim KDEP 1",
						 "trim KDCK 1",	     "KDCK:_DCK(0)",	    "KDCK:_LCK(0)",   "KDCK:_EJ0(1)"};
		EXPECT_EQ(log, want) << code;
		EXPECT_EQ(show("flags"), "16\n");
		EXPECT_NE(host_log_take().find("ACPI: \\KDCK - undocking"), std::string::npos);
	}
	unregister_hotplug_dock_device(&dep);
}

// Without immediate undock user space hears of the request and decides by
// writing "undock".
TEST_F(Dock, DeferredUndockWaitsForTheUndockFile)
{
	start();
	dock();
	jiffies = jiffies + HZ;
	immediate_undock() = false;
	notify(dck, ACPI_NOTIFY_EJECT_REQUEST);
	EXPECT_EQ(log, std::vector<std::string>{"uevent EVENT=undock"});
	// The request is pending (16 + 2), yet the station is still docked.
	EXPECT_EQ(show("flags"), "18\n");
	EXPECT_EQ(show("docked"), "1\n");
	log.clear();
	// A successful write returns the number of bytes taken, here the one in "1". It undocks
	// although immediate_undock is off.
	EXPECT_EQ(store("undock", "1"), 1);
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log.back(), "KDCK:_EJ0(1)");
	EXPECT_EQ(show("flags"), "16\n");
	EXPECT_EQ(show("docked"), "0\n");
}

TEST_F(Dock, AtaBayIsNeverUndockedAtOnce)
{
	// _SDD beside _EJ0 is what marks the bay as ATA.
	Node bay{"KBAY", nullptr, {"_EJ0", "_STA", "_SDD"}};
	nodes = {&bay};
	start();
	EXPECT_EQ(show("type"), "ata_bay\n");
	// A bay has no _DCK to make it appear, so its status and its bus device are set by hand to
	// have it count as docked.
	bay.sta = 0x0F;
	devices[&bay] = (acpi_device_record *)kzalloc(sizeof(acpi_device_record), GFP_KERNEL);
	devices[&bay]->handle = &bay;
	notify(bay, ACPI_NOTIFY_EJECT_REQUEST);
	// immediate_undock is on, yet user space is only told. The flags are 32 for an ATA bay plus 2
	// for the pending undock.
	EXPECT_EQ(log, std::vector<std::string>{"uevent EVENT=undock"});
	EXPECT_EQ(show("flags"), "34\n");
}

// A station that does not go after _EJ0 fails the write and stays undocking.
TEST_F(Dock, StationStillPresentFailsTheUndock)
{
	start();
	dock();
	jiffies = jiffies + HZ;
	// _EJ0 runs but the status still says present, and that is what turns the write into -EBUSY.
	dck.sta_after_ej0 = 0x0F;
	EXPECT_EQ(store("undock", "1"), -EBUSY);
	EXPECT_NE(host_log_take().find("ACPI: Unable to undock!"), std::string::npos);
	EXPECT_EQ(show("flags"), "18\n");
}

// A check on a docked station that is gone is a surprise removal, carried
// out even when undocking waits for user space.
TEST_F(Dock, SurpriseRemovalUndocks)
{
	start();
	dock();
	jiffies = jiffies + HZ;
	immediate_undock() = false;
	notify(dck, ACPI_NOTIFY_BUS_CHECK);	/* still there: nothing to do */
	EXPECT_TRUE(log.empty());
	// The station vanishes without any eject request, while its devices are still on the bus.
	dck.sta = 0;
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	ASSERT_FALSE(log.empty());
	// The full undock runs up to _EJ0, although the station has already gone.
	EXPECT_EQ(log.back(), "KDCK:_EJ0(1)");
	EXPECT_TRUE(devices.empty());
	// Other codes and other objects are not the dock's business.
	log.clear();
	notify(dck, 2);
	notify(other, ACPI_NOTIFY_BUS_CHECK);
	EXPECT_TRUE(log.empty());
}

// A missing _LCK is no fault; a failing one is reported, as is a failing _DCK.
TEST_F(Dock, LockFailuresAreReported)
{
	// Set before start, so the station has no _LCK from the beginning.
	dck.methods = {"_DCK", "_STA", "_EJ0"};
	start();
	dock();
	jiffies = jiffies + HZ;
	notify(dck, ACPI_NOTIFY_EJECT_REQUEST);
	std::string said = host_log_take();
	EXPECT_EQ(said.find("device failed"), std::string::npos) << said;
	dck.methods.push_back("_LCK");
	// The method now exists but answers AE_ERROR, which is reported, unlike a method that is
	// missing.
	dck.fails = "_LCK";
	dock();
	EXPECT_NE(host_log_take().find("ACPI: Locking device failed"), std::string::npos);
	jiffies = jiffies + HZ;
	notify(dck, ACPI_NOTIFY_EJECT_REQUEST);
	EXPECT_NE(host_log_take().find("ACPI: Unlocking device failed"), std::string::npos);
	dck.fails = "_DCK";
	// A failing method returns before the fake updates sta, so the status is set by hand. The dock
	// goes by it and carries on.
	dck.sta = 0x0F;	/* docks although _DCK failed */
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	// dock() last cleared the log, so it covers the failed unlock too. A count of one shows that
	// just the _DCK failure goes through acpi_exception.
	EXPECT_EQ(std::count(log.begin(), log.end(), "exception"), 1);
	EXPECT_TRUE(devices.count(&dck));
}

// A file that cannot be made undoes the station: its files and its device.
TEST_F(Dock, SysfsFailureUndoesTheStation)
{
	failing_file = "uid";
	// Losing the only station is not an error for dock_init, which reports that it found none.
	ASSERT_EQ(dock_init(), 0);
	std::string said = host_log_take();
	// -12 is the -ENOMEM that device_create_file returns for the failing name.
	EXPECT_NE(said.find("Error -12 adding sysfs file"), std::string::npos) << said;
	EXPECT_NE(said.find("ACPI: No dock devices found."), std::string::npos) << said;
	// Files created before the failing one have been removed again, and the platform device with
	// them.
	EXPECT_TRUE(attrs.empty());
	EXPECT_TRUE(pdevs.empty());
	EXPECT_EQ(is_dock_device(&dck), 0);
}
