// The device model over a sysfs stand-in: which driver binds a device and
// in what order drivers are tried, what a failed probe leaves behind,
// managed resources and their groups, the bus and driver control files,
// class device placement, class interfaces and compatibility links.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "fake_sysfs.h"
#include "host_support.h"
#include "drivers/base/base.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/module.h"
#include "vorix/slab.h"

extern "C" {
int devices_init(void);
int buses_init(void);
int classes_init(void);
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
}

namespace {

std::vector<std::string> trail;	// probes, removes and releases, in order

void note_release(device *, void *res) { trail.push_back(std::string("rel ") + *(const char **)res); }

void add_res(device *dev, const char *name)
{
	auto *r = (const char **)devres_alloc(note_release, sizeof(char *), GFP_KERNEL);
	*r = name;
	devres_add(dev, r);
}

// Devices match drivers whose name is a prefix of the device name.
int fake_match(device *dev, device_driver *drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}
bus_type fake_bus = {.name = "fake", .match = fake_match};

struct test_driver {
	device_driver drv;
	int result;	// what probe returns
};
int test_probe(device *dev)
{
	test_driver *t = container_of(dev->driver, test_driver, drv);
	trail.push_back(std::string("probe ") + t->drv.name + " " + dev_name(dev));
	add_res(dev, "r1");
	add_res(dev, "r2");
	add_res(dev, "r3");
	return t->result;
}
int test_remove(device *dev)
{
	trail.push_back(std::string("remove ") + dev_name(dev));
	return 0;
}

void dev_release(device *dev)
{
	trail.push_back(std::string("free ") + dev_name(dev));
	kfree(dev);
}

device *new_dev(const char *name, device *parent = nullptr)
{
	auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	device_initialize(dev);
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	dev->bus = &fake_bus;
	dev->parent = parent;
	dev->release = dev_release;
	return dev;
}

class DeviceCore : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		fake_sysfs_reset();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		uevent_helper[0] = '\0';
	}
	void SetUp() override
	{
		trail.clear();
		ASSERT_EQ(bus_register(&fake_bus), 0);
		host_log_take();
	}
	void TearDown() override { bus_unregister(&fake_bus); }
	test_driver make(const char *name, int result)
	{
		return test_driver{{.name = name, .bus = &fake_bus, .probe = test_probe, .remove = test_remove}, result};
	}
};

TEST_F(DeviceCore, DriversAreTriedInRegistrationOrderUntilOneBinds)
{
	test_driver skip = make("ab", -ENODEV), fail = make("abc", -EIO), good = make("a", 0), late = make("a", 0);
	late.drv.name = "abcd";
	ASSERT_EQ(driver_register(&skip.drv), 0);
	ASSERT_EQ(driver_register(&fail.drv), 0);
	ASSERT_EQ(driver_register(&good.drv), 0);
	ASSERT_EQ(driver_register(&late.drv), 0);

	device *dev = new_dev("abcde");
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(trail, (std::vector<std::string>{"probe ab abcde", "rel r3", "rel r2", "rel r1",
						   "probe abc abcde", "rel r3", "rel r2", "rel r1", "probe a abcde"}));
	// -ENODEV is silent, anything else names the driver and the error.
	std::string log = host_log_take();
	EXPECT_EQ(log.find("probe of abcde failed with error -19"), std::string::npos);
	EXPECT_NE(log.find("abc: probe of abcde failed with error -5"), std::string::npos);
	EXPECT_EQ(dev->driver, &good.drv);
	EXPECT_EQ(fake_sysfs_link_target("devices/abcde/driver"), "bus/fake/drivers/a");
	EXPECT_EQ(fake_sysfs_link_target("bus/fake/drivers/a/abcde"), "devices/abcde");
	EXPECT_FALSE(fake_sysfs_exists("bus/fake/drivers/ab/abcde"));
	EXPECT_EQ(fake_sysfs_link_target("bus/fake/devices/abcde"), "devices/abcde");
	EXPECT_EQ(fake_sysfs_link_target("devices/abcde/subsystem"), "bus/fake");

	// Unbinding calls remove, then releases what the probe acquired.
	trail.clear();
	device_unregister(dev);
	EXPECT_EQ(trail, (std::vector<std::string>{"remove abcde", "rel r3", "rel r2", "rel r1", "free abcde"}));
	for (test_driver *t : {&skip, &fail, &good, &late})
		driver_unregister(&t->drv);
}

TEST_F(DeviceCore, ADuplicateDriverNameIsRefused)
{
	test_driver one = make("dup", 0), two = make("dup", 0);
	ASSERT_EQ(driver_register(&one.drv), 0);
	EXPECT_EQ(driver_register(&two.drv), -EBUSY);
	EXPECT_NE(host_log_take().find("Error: Driver 'dup' is already registered, aborting..."), std::string::npos);
	EXPECT_TRUE(fake_sysfs_exists("bus/fake/drivers/dup/bind"));
	driver_unregister(&one.drv);
	driver_unregister(&two.drv);	// never registered: warns only
	EXPECT_NE(host_log_take().find("Unexpected driver unregister!"), std::string::npos);
	driver_unregister(&one.drv);	// gone already: warns only
	EXPECT_NE(host_log_take().find("Unexpected driver unregister!"), std::string::npos);
	// The name is free again.
	ASSERT_EQ(driver_register(&two.drv), 0);
	driver_unregister(&two.drv);
}

TEST_F(DeviceCore, ControlFilesBindAndUnbindByName)
{
	EXPECT_EQ(fake_sysfs_show("bus/fake/drivers_autoprobe"), "1\n");
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers_autoprobe", "0\n"), 2);
	test_driver drv = make("x", 0), other = make("xy", 0);
	ASSERT_EQ(driver_register(&drv.drv), 0);
	ASSERT_EQ(driver_register(&other.drv), 0);
	device *a = new_dev("xa"), *b = new_dev("xyb");
	ASSERT_EQ(device_add(a), 0);
	ASSERT_EQ(device_add(b), 0);
	EXPECT_EQ(a->driver, nullptr);
	EXPECT_EQ(b->driver, nullptr);

	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers_probe", "xa\n"), 3);
	EXPECT_EQ(a->driver, &drv.drv);
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers_probe", "nobody"), -ENODEV);
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers/xy/bind", "xa"), -ENODEV);	// bound already
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers/xy/bind", "xyb\n"), 4);
	EXPECT_EQ(b->driver, &other.drv);
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers/x/unbind", "xyb"), -ENODEV);	// someone else's
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers/xy/unbind", "xyb"), 3);
	EXPECT_EQ(b->driver, nullptr);
	EXPECT_FALSE(fake_sysfs_exists("devices/xyb/driver"));

	// The device's uevent file reads its variables; a bad action is
	// reported and sent as "add", and either way the whole count is taken.
	EXPECT_EQ(fake_sysfs_show("devices/xa/uevent"), "DRIVER=x\nPHYSDEVBUS=fake\nPHYSDEVDRIVER=x\n");
	EXPECT_EQ(fake_sysfs_store("devices/xa/uevent", "bogus"), 5);
	EXPECT_NE(host_log_take().find("x xa: uevent: unsupported action-string"), std::string::npos);

	device_unregister(a);
	device_unregister(b);
	driver_unregister(&drv.drv);
	driver_unregister(&other.drv);
}

TEST_F(DeviceCore, WakeupFileFollowsTheDevicesAbility)
{
	device *dev = new_dev("w");
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(fake_sysfs_show("devices/w/power/wakeup"), "\n");
	EXPECT_EQ(fake_sysfs_store("devices/w/power/wakeup", "enabled"), -EINVAL);
	dev->power.can_wakeup = 1;
	EXPECT_EQ(fake_sysfs_show("devices/w/power/wakeup"), "disabled\n");
	struct {
		const char *text;
		long result;
		bool should;
	} cases[] = {{"enabled\n", 8, true}, {"disabled", 8, false}, {"enabled", 7, true},
		     {"enable", -EINVAL, true},	 {"enabledx", -EINVAL, true}, {"", -EINVAL, true}};
	for (auto &c : cases) {
		EXPECT_EQ(fake_sysfs_store("devices/w/power/wakeup", c.text), c.result) << c.text;
		EXPECT_EQ((bool)dev->power.should_wakeup, c.should) << c.text;
	}
	EXPECT_EQ(fake_sysfs_show("devices/w/power/wakeup"), "enabled\n");
	device_unregister(dev);
}

TEST_F(DeviceCore, NamelessDevicesAreRefused)
{
	auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	device_initialize(dev);
	dev->release = dev_release;
	EXPECT_EQ(device_add(dev), -EINVAL);
	EXPECT_EQ(dev->p, nullptr);
	put_device(dev);
	EXPECT_EQ(trail, (std::vector<std::string>{"free "}));

	// Without any release the device is kept, and the release rule warns.
	auto *leak = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	device_initialize(leak);
	ASSERT_EQ(dev_set_name(leak, "leak"), 0);
	put_device(leak);
	EXPECT_NE(host_log_take().find("Device 'leak' does not have a release() function"), std::string::npos);
	kfree(leak);
}

int same(const device *, const device *) { return 0; }

TEST_F(DeviceCore, BreadthFirstSortOfEqualsReversesTheList)
{
	std::vector<device *> devs;
	for (const char *n : {"s1", "s2", "s3"}) {
		devs.push_back(new_dev(n));
		ASSERT_EQ(device_add(devs.back()), 0);
	}
	ASSERT_EQ(bus_sort_breadthfirst(&fake_bus, same), 0);
	std::vector<std::string> order;
	(void)bus_for_each_dev(&fake_bus, nullptr, &order, [](device *d, void *data) {
		((std::vector<std::string> *)data)->push_back(dev_name(d));
		return 0;
	});
	EXPECT_EQ(order, (std::vector<std::string>{"s3", "s2", "s1"}));
	for (device *d : devs)
		device_unregister(d);
}

class Devres : public ::testing::Test {
protected:
	void SetUp() override
	{
		trail.clear();
		device_initialize(&dev);
		ASSERT_EQ(dev_set_name(&dev, "res"), 0);
	}
	void TearDown() override { kfree(dev.kobj.name); }
	device dev{};
};

TEST_F(Devres, GroupsReleaseWhatTheyEnclose)
{
	void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add_res(&dev, "R1");
	void *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add_res(&dev, "R2");
	devres_close_group(&dev, g2);
	add_res(&dev, "R3");
	EXPECT_EQ(devres_release_group(&dev, g2), 1);
	EXPECT_EQ(trail, (std::vector<std::string>{"rel R2"}));
	EXPECT_EQ(devres_release_group(&dev, g1), 2);
	EXPECT_EQ(trail, (std::vector<std::string>{"rel R2", "rel R3", "rel R1"}));
	EXPECT_EQ(devres_release_all(&dev), 0);

	// The outer group taken whole takes the inner one with it.
	trail.clear();
	g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add_res(&dev, "R1");
	g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add_res(&dev, "R2");
	devres_close_group(&dev, g2);
	add_res(&dev, "R3");
	EXPECT_EQ(devres_release_group(&dev, g1), 3);
	EXPECT_EQ(trail, (std::vector<std::string>{"rel R3", "rel R2", "rel R1"}));
	EXPECT_TRUE(list_empty(&dev.devres_list));

	// A removed group's resources stay until everything goes.
	trail.clear();
	g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add_res(&dev, "K");
	devres_remove_group(&dev, g1);
	EXPECT_EQ(devres_release_all(&dev), 1);
	EXPECT_EQ(trail, (std::vector<std::string>{"rel K"}));
}

int match_name(device *, void *res, void *data) { return !strcmp(*(const char **)res, (const char *)data); }

TEST_F(Devres, LookupsAndManagedMemory)
{
	add_res(&dev, "A");
	auto *again = (const char **)devres_alloc(note_release, sizeof(char *), GFP_KERNEL);
	*again = "A";
	// An equivalent record is there already: the new one is dropped.
	void *got = devres_get(&dev, again, match_name, (void *)"A");
	EXPECT_NE(got, (void *)again);
	EXPECT_EQ(devres_destroy(&dev, note_release, match_name, (void *)"B"), -ENOENT);
	EXPECT_EQ(devres_destroy(&dev, note_release, match_name, (void *)"A"), 0);
	EXPECT_TRUE(trail.empty());	// destroyed, not released

	void *p = devm_kzalloc(&dev, 100, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	int local;
	devm_kfree(&dev, &local);	// not a managed allocation: warns
	EXPECT_EQ(host_log_take(), "<warning>\n");
	devm_kfree(&dev, p);
	EXPECT_TRUE(list_empty(&dev.devres_list));
}

} // namespace

// A driver's "module" link and its entry in the module's drivers
// directory: through its owner, or for built-in code through mod_name;
// neither without both, and unregistering takes them away.
TEST_F(DeviceCore, DriversLinkToTheirModuleDirectory)
{
	static kobj_type mod_ktype = {};
	if (!module_kset)
		module_kset = kset_create_and_add("module", nullptr, nullptr);
	ASSERT_NE(module_kset, nullptr);
	static module owner;
	static module_kobject builtin;
	for (auto *mk : {&owner.mkobj, &builtin}) {
		if (mk->kobj.state_initialized)
			continue;
		mk->kobj.kset = module_kset;
		ASSERT_EQ(kobject_init_and_add(&mk->kobj, &mod_ktype, nullptr, "%s", mk == &builtin ? "bim" : "ownm"), 0);
	}
	struct {
		const char *drv, *mod_name;
		module *owner;
		const char *dir; // nullptr: no links
	} cases[] = {{"byowner", nullptr, &owner, "ownm"}, {"byname", "bim", nullptr, "bim"}, {"none", nullptr, nullptr, nullptr},
		     {"unknown", "nosuch", nullptr, nullptr}};
	for (auto &c : cases) {
		test_driver t = make(c.drv, -ENODEV);
		t.drv.owner = c.owner;
		t.drv.mod_name = c.mod_name;
		ASSERT_EQ(driver_register(&t.drv), 0) << c.drv;
		std::string link = std::string("bus/fake/drivers/") + c.drv + "/module";
		std::string entry = std::string("module/") + (c.dir ? c.dir : "bim") + "/drivers/fake:" + c.drv;
		if (c.dir) {
			EXPECT_EQ(fake_sysfs_link_target(link), std::string("module/") + c.dir) << c.drv;
			EXPECT_EQ(fake_sysfs_link_target(entry), std::string("bus/fake/drivers/") + c.drv) << c.drv;
		} else {
			EXPECT_FALSE(fake_sysfs_exists(link)) << c.drv;
		}
		// A reference still held keeps the driver's directory: the link in it
		// must go with the driver all the same.
		kobject *held = kobject_get(&t.drv.p->kobj);
		driver_unregister(&t.drv);
		EXPECT_FALSE(fake_sysfs_exists(link)) << c.drv;
		EXPECT_FALSE(fake_sysfs_exists(entry)) << c.drv;
		kobject_put(held);
	}
	EXPECT_TRUE(fake_sysfs_exists("module/ownm/drivers"));
}

// Where class devices go and what links and uevent variables they get: a
// table of devices added in order, each with its expected directory.
extern "C" const device_type part_type = {.name = "partition"};

namespace {

class_ tcls = {.name = "tcls"};
class_ ocls = {.name = "ocls"};

device *class_dev(const char *name, class_ *cls, device *parent, dev_t devt, const device_type *type = nullptr)
{
	auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	device_initialize(dev);
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	dev->class_ = cls;
	dev->parent = parent;
	dev->devt = devt;
	dev->type = type;
	dev->release = dev_release;
	return dev;
}

} // namespace

TEST_F(DeviceCore, ClassDevicesTheirPlaceLinksAndUeventVariables)
{
	ASSERT_EQ(class_register(&tcls), 0);
	ASSERT_EQ(class_register(&ocls), 0);
	device *bus_dev = new_dev("p0");
	ASSERT_EQ(device_add(bus_dev), 0);
	device *c0 = class_dev("c0", &tcls, bus_dev, MKDEV(5, 3));
	device *c1 = class_dev("c1", &tcls, c0, 0);
	device *o1 = class_dev("o1", &ocls, c1, MKDEV(6, 0));
	device *part = class_dev("c0p1", &tcls, c0, MKDEV(5, 4), &part_type);
	device *bang = class_dev("a!b", &ocls, nullptr, MKDEV(7, 1));
	struct {
		device *dev;
		const char *dir;	// the device's directory
		const char *device_link;	// "" for none
		const char *compat;	// the link in the parent's directory, "" for none
		const char *uevent;	// the "uevent" file
	} rows[] = {
		{c0, "class/tcls/c0", "devices/p0", "devices/p0/tcls:c0",
		 "MAJOR=5\nMINOR=3\nDEVNAME=c0\nPHYSDEVPATH=/devices/p0\nPHYSDEVBUS=fake\n"},
		// Inside its parent of the same class; "device" skips class
		// devices up to the one on a bus.
		{c1, "class/tcls/c0/c1", "devices/p0", "class/tcls/c0/tcls:c1",
		 "PHYSDEVPATH=/devices/p0\nPHYSDEVBUS=fake\n"},
		// A parent of another class: the class directory.
		{o1, "class/ocls/o1", "devices/p0", "class/tcls/c0/c1/ocls:o1",
		 "MAJOR=6\nMINOR=0\nDEVNAME=o1\nPHYSDEVPATH=/devices/p0\nPHYSDEVBUS=fake\n"},
		// A partition gets neither "device" nor the compatibility link.
		{part, "class/tcls/c0/c0p1", "", "",
		 "MAJOR=5\nMINOR=4\nDEVNAME=c0p1\nDEVTYPE=partition\nPHYSDEVPATH=/devices/p0\nPHYSDEVBUS=fake\n"},
		{bang, "class/ocls/a!b", "", "", "MAJOR=7\nMINOR=1\nDEVNAME=a/b\n"},
	};
	for (auto &r : rows) {
		std::string name = dev_name(r.dev);
		ASSERT_EQ(device_add(r.dev), 0) << name;
		std::string dir = r.dir;
		EXPECT_TRUE(fake_sysfs_exists(dir)) << name;
		EXPECT_EQ(fake_sysfs_link_target(dir + "/subsystem"), std::string("class/") + r.dev->class_->name) << name;
		EXPECT_EQ(fake_sysfs_link_target(dir + "/device"), r.device_link) << name;
		if (r.compat[0]) {
			EXPECT_EQ(fake_sysfs_link_target(r.compat), dir) << name;
		}
		// Not directly in the class directory: a link there names it.
		std::string in_class = std::string("class/") + r.dev->class_->name + "/" + name;
		if (in_class != dir && r.dev != part) {
			EXPECT_EQ(fake_sysfs_link_target(in_class), dir) << name;
		}
		if (r.dev == part) {
			EXPECT_FALSE(fake_sysfs_exists(in_class)) << name;
		}
		EXPECT_EQ(fake_sysfs_show(dir + "/uevent"), r.uevent) << name;
		char devt[16];
		snprintf(devt, sizeof(devt), "%u:%u", MAJOR(r.dev->devt), MINOR(r.dev->devt));
		if (MAJOR(r.dev->devt)) {
			EXPECT_EQ(fake_sysfs_show(dir + "/dev"), std::string(devt) + "\n") << name;
			EXPECT_EQ(fake_sysfs_link_target(std::string("dev/char/") + devt), dir) << name;
		} else {
			EXPECT_FALSE(fake_sysfs_exists(dir + "/dev")) << name;
		}
	}

	// Writing an action to "uevent" sends it; an unknown one is reported
	// and sent as "add"; both take the whole text.
	strcpy(uevent_helper, "/sbin/hotplug");
	struct {
		const char *text, *action;
		bool warns;
	} writes[] = {{"change\n", "ACTION=change", false}, {"bogus", "ACTION=add", true}};
	for (auto &w : writes) {
		fake_helper_calls.clear();
		host_log_take();
		EXPECT_EQ(fake_sysfs_store("class/tcls/c0/uevent", w.text), (long)strlen(w.text)) << w.text;
		ASSERT_FALSE(fake_helper_calls.empty()) << w.text;
		EXPECT_EQ(fake_helper_calls.back().envp[0], w.action) << w.text;
		EXPECT_EQ(host_log_take().find("tcls c0: uevent: unsupported action-string") != std::string::npos, w.warns)
			<< w.text;
	}
	uevent_helper[0] = '\0';

	for (device *d : {bang, part, o1, c1, c0, bus_dev})
		device_unregister(d);
	EXPECT_FALSE(fake_sysfs_exists("devices/p0/tcls:c0"));
	EXPECT_FALSE(fake_sysfs_exists("dev/char/5:3"));
	EXPECT_FALSE(fake_sysfs_exists("class/tcls/c0"));
	class_unregister(&ocls);
	class_unregister(&tcls);
}

// A class interface meets every device of its class once, whether it
// registers before or after the device; iterators filter by type in
// order; a compatibility link whose "device" link cannot be made leaves
// nothing behind.
namespace {
const device_type type_a = {.name = "a"}, type_b = {.name = "b"};
int note_add(device *dev, class_interface *) { return trail.push_back(std::string("add ") + dev_name(dev)), 0; }
void note_remove(device *dev, class_interface *) { trail.push_back(std::string("rem ") + dev_name(dev)); }
int named(device *dev, void *name) { return !strcmp(dev_name(dev), (const char *)name); }
} // namespace

TEST_F(DeviceCore, ClassInterfacesIteratorsAndCompatLinks)
{
	class_ icls = {.name = "icls"};
	ASSERT_EQ(class_register(&icls), 0);
	EXPECT_EQ(icls.dev_kobj, sysfs_dev_char_kobj);
	device *bus_dev = new_dev("q0");
	ASSERT_EQ(device_add(bus_dev), 0);
	device *i1 = class_dev("i1", &icls, bus_dev, 0, &type_a);
	device *i2 = class_dev("i2", &icls, nullptr, 0, &type_b);
	device *i3 = class_dev("i3", &icls, nullptr, 0, &type_a);
	ASSERT_EQ(device_add(i1), 0);
	class_interface intf = {.class_ = &icls, .add_dev = note_add, .remove_dev = note_remove};
	ASSERT_EQ(class_interface_register(&intf), 0);
	ASSERT_EQ(device_add(i2), 0);
	ASSERT_EQ(device_add(i3), 0);
	EXPECT_EQ(trail, (std::vector<std::string>{"add i1", "add i2", "add i3"}));

	std::vector<std::string> seen;
	class_dev_iter iter;
	class_dev_iter_init(&iter, &icls, nullptr, &type_a);
	while (device *d = class_dev_iter_next(&iter))
		seen.push_back(dev_name(d));
	class_dev_iter_exit(&iter);
	EXPECT_EQ(seen, (std::vector<std::string>{"i1", "i3"}));
	// From after the start device.
	EXPECT_EQ(class_find_device(&icls, i2, (void *)"i1", named), nullptr);
	device *found = class_find_device(&icls, i1, (void *)"i3", named);
	EXPECT_EQ(found, i3);
	put_device(found);

	class_compat *compat = class_compat_register("icompat");
	ASSERT_NE(compat, nullptr);
	EXPECT_EQ(class_compat_create_link(compat, i2, bus_dev), 0);
	EXPECT_EQ(fake_sysfs_link_target("class/icompat/i2"), "class/icls/i2");
	EXPECT_EQ(fake_sysfs_link_target("class/icls/i2/device"), "devices/q0");
	// i1 has its "device" link already.
	EXPECT_NE(class_compat_create_link(compat, i1, bus_dev), 0);
	EXPECT_FALSE(fake_sysfs_exists("class/icompat/i1"));
	class_compat_remove_link(compat, i2, bus_dev);
	EXPECT_FALSE(fake_sysfs_exists("class/icompat/i2"));
	EXPECT_FALSE(fake_sysfs_exists("class/icls/i2/device"));
	class_compat_unregister(compat);
	EXPECT_FALSE(fake_sysfs_exists("class/icompat"));

	trail.clear();
	device_unregister(i3);
	class_interface_unregister(&intf);
	device_unregister(i2);
	EXPECT_EQ(trail, (std::vector<std::string>{"rem i3", "free i3", "rem i1", "rem i2", "free i2"}));
	device_unregister(i1);
	device_unregister(bus_dev);
	class_unregister(&icls);
}

// Shutdown goes newest first, children before parents, and calls the
// driver's hook only on a bus without its own.
namespace {
void drv_shutdown(device *dev) { trail.push_back(std::string("drv ") + dev_name(dev)); }
void bus_shutdown(device *dev) { trail.push_back(std::string("bus ") + dev_name(dev)); }
} // namespace

TEST_F(DeviceCore, ShutdownPrefersTheBusHook)
{
	test_driver t = make("s", 0);
	t.drv.shutdown = drv_shutdown;
	ASSERT_EQ(driver_register(&t.drv), 0);
	device *parent = new_dev("s0");
	ASSERT_EQ(device_add(parent), 0);
	device *child = new_dev("s1", parent);
	ASSERT_EQ(device_add(child), 0);
	struct {
		void (*bus_hook)(device *);
		std::vector<std::string> calls;
	} rows[] = {{nullptr, {"drv s1", "drv s0"}}, {bus_shutdown, {"bus s1", "bus s0"}}};
	for (auto &r : rows) {
		fake_bus.shutdown = r.bus_hook;
		trail.clear();
		device_shutdown();
		EXPECT_EQ(trail, r.calls);
		// The walk takes devices off the list: put them back for the next row.
		spin_lock(&devices_kset->list_lock);
		list_add_tail(&parent->kobj.entry, &devices_kset->list);
		list_add_tail(&child->kobj.entry, &devices_kset->list);
		spin_unlock(&devices_kset->list_lock);
	}
	fake_bus.shutdown = nullptr;
	device_unregister(child);
	device_unregister(parent);
	driver_unregister(&t.drv);
}

// A class device renamed or moved keeps its compatibility links with its
// parent; a move that cannot link at the new parent leaves it where it was.
namespace {
int collect_child(device *d, void *data)
{
	((std::vector<std::string> *)data)->push_back(dev_name(d));
	return 0;
}
std::vector<std::string> children_of(device *parent)
{
	std::vector<std::string> names;
	(void)device_for_each_child(parent, &names, collect_child);
	return names;
}
device_attribute clash_attr = __ATTR(tcls:m1, 0444, nullptr, nullptr);
} // namespace

TEST_F(DeviceCore, RenameAndMoveCarryTheClassLinks)
{
	ASSERT_EQ(class_register(&tcls), 0);
	device *p0 = new_dev("q0"), *p1 = new_dev("q1"), *p2 = new_dev("q2");
	for (device *p : {p0, p1, p2})
		ASSERT_EQ(device_add(p), 0);
	device *m = class_dev("m0", &tcls, p0, 0);
	ASSERT_EQ(device_add(m), 0);
	EXPECT_EQ(fake_sysfs_link_target("devices/q0/tcls:m0"), "class/tcls/m0");

	ASSERT_EQ(device_rename(m, "m1"), 0);
	EXPECT_STREQ(dev_name(m), "m1");
	EXPECT_TRUE(fake_sysfs_exists("class/tcls/m1"));
	EXPECT_FALSE(fake_sysfs_exists("devices/q0/tcls:m0"));
	EXPECT_EQ(fake_sysfs_link_target("devices/q0/tcls:m1"), "class/tcls/m1");
	EXPECT_EQ(device_rename(nullptr, "x"), -EINVAL);

	ASSERT_EQ(device_move(m, p1), 0);
	EXPECT_EQ(m->parent, p1);
	EXPECT_FALSE(fake_sysfs_exists("devices/q0/tcls:m1"));
	EXPECT_EQ(fake_sysfs_link_target("devices/q1/tcls:m1"), "class/tcls/m1");
	EXPECT_EQ(fake_sysfs_link_target("class/tcls/m1/device"), "devices/q1");
	EXPECT_EQ(children_of(p0), std::vector<std::string>{});
	EXPECT_EQ(children_of(p1), std::vector<std::string>{"m1"});

	// The compatibility name is taken at q2: everything goes back to q1.
	ASSERT_EQ(device_create_file(p2, &clash_attr), 0);
	EXPECT_NE(device_move(m, p2), 0);
	EXPECT_EQ(m->parent, p1);
	EXPECT_EQ(fake_sysfs_link_target("devices/q1/tcls:m1"), "class/tcls/m1");
	EXPECT_EQ(fake_sysfs_link_target("class/tcls/m1/device"), "devices/q1");
	EXPECT_EQ(children_of(p1), std::vector<std::string>{"m1"});
	EXPECT_EQ(children_of(p2), std::vector<std::string>{});
	// The entry that was in the way is not the device's to remove.
	EXPECT_TRUE(fake_sysfs_exists("devices/q2/tcls:m1"));
	EXPECT_EQ(fake_sysfs_link_target("devices/q2/tcls:m1"), "");
	EXPECT_EQ(device_move(nullptr, p2), -EINVAL);
	device_remove_file(p2, &clash_attr);

	// A plain device moves its directory with it.
	device *c = new_dev("qc", p0);
	ASSERT_EQ(device_add(c), 0);
	ASSERT_EQ(device_move(c, p2), 0);
	EXPECT_TRUE(fake_sysfs_exists("devices/q2/qc"));
	EXPECT_FALSE(fake_sysfs_exists("devices/q0/qc"));
	EXPECT_EQ(children_of(p2), std::vector<std::string>{"qc"});

	trail.clear();
	for (device *d : {c, m, p2, p1, p0})
		device_unregister(d);
	EXPECT_EQ(trail, (std::vector<std::string>{"free qc", "free m1", "free q2", "free q1", "free q0"}));
	EXPECT_FALSE(fake_sysfs_exists("devices/q1/tcls:m1"));
	class_unregister(&tcls);
}

// The bus notifier sees each step of a device's life on the bus; a driver
// preset by the bus binds without a probe; a driver without remove still
// unbinds with its resources released, and a device that never had a
// driver has its resources released when it goes.
namespace {
std::vector<std::string> events;
int note_event(notifier_block *, unsigned long action, void *data)
{
	events.push_back(std::to_string(action) + " " + dev_name((device *)data));
	return NOTIFY_DONE;
}
} // namespace

TEST_F(DeviceCore, BusNotifierFollowsBindingAndUnbinding)
{
	notifier_block nb = {.notifier_call = note_event};
	ASSERT_EQ(bus_register_notifier(&fake_bus, &nb), 0);
	events.clear();
	test_driver t = make("n", 0);
	t.drv.remove = nullptr;
	ASSERT_EQ(driver_register(&t.drv), 0);

	device *dev = new_dev("n0");
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(dev->driver, &t.drv);
	trail.clear();
	device_release_driver(dev);
	EXPECT_EQ(dev->driver, nullptr);
	EXPECT_EQ(trail, (std::vector<std::string>{"rel r3", "rel r2", "rel r1"}));
	EXPECT_FALSE(fake_sysfs_exists("devices/n0/driver"));
	EXPECT_FALSE(fake_sysfs_exists("bus/fake/drivers/n/n0"));

	// Preset by the bus code: linked and bound, no probe.
	trail.clear();
	dev->driver = &t.drv;
	EXPECT_EQ(device_attach(dev), 1);
	EXPECT_TRUE(trail.empty());
	EXPECT_EQ(fake_sysfs_link_target("devices/n0/driver"), "bus/fake/drivers/n");
	device_release_driver(dev);

	add_res(dev, "unbound");
	trail.clear();
	device_unregister(dev);
	EXPECT_EQ(trail, (std::vector<std::string>{"rel unbound", "free n0"}));
	EXPECT_EQ(events, (std::vector<std::string>{"1 n0", "3 n0", "4 n0", "5 n0", "3 n0", "4 n0", "5 n0", "2 n0"}));
	ASSERT_EQ(bus_unregister_notifier(&fake_bus, &nb), 0);
	driver_unregister(&t.drv);
}

// A device_add that fails at any step takes back every step before it:
// no directory, links or lists, the private record and the parent's
// reference given back.
namespace {
attribute *no_attrs[] = {nullptr};
const attribute_group grp_ok = {.name = "extra", .attrs = no_attrs};
const attribute_group grp_subsystem = {.name = "subsystem", .attrs = no_attrs};	// clashes with the link
const attribute_group grp_power = {.name = "power", .attrs = no_attrs};	// clashes with the power group
const attribute_group *type_groups[] = {&grp_ok, nullptr};
const attribute_group *fail_attrs[] = {&grp_subsystem, nullptr};
const attribute_group *fail_power[] = {&grp_power, nullptr};
const device_type grouped = {.name = "grouped", .groups = type_groups};
} // namespace

TEST_F(DeviceCore, AFailedAddTakesBackEveryStep)
{
	ASSERT_EQ(class_register(&tcls), 0);
	// A class device fails before the bus part, a bus device after it.
	struct {
		const char *name;
		const attribute_group **groups;
		bool fail_dir, on_bus;
	} rows[] = {{"f-dir", nullptr, true, false},
		    {"f-attrs", fail_attrs, false, false},
		    {"f-power", fail_power, false, true}};
	for (auto &r : rows) {
		device *parent = new_dev("fp");
		ASSERT_EQ(device_add(parent), 0);
		device *dev = class_dev(r.name, r.on_bus ? nullptr : &tcls, parent, MKDEV(8, 1), &grouped);
		if (r.on_bus)
			dev->bus = &fake_bus;
		dev->groups = r.groups;
		if (r.fail_dir)
			fake_sysfs_fail_dir(r.name, -ENOMEM);
		EXPECT_EQ(device_add(dev), r.fail_dir ? -ENOMEM : -EEXIST) << r.name;
		EXPECT_EQ(dev->p, nullptr) << r.name;
		std::string n = r.name;
		for (std::string path : {"class/tcls/" + n, "devices/fp/tcls:" + n, std::string("dev/char/8:1"),
					 "bus/fake/devices/" + n, "devices/fp/" + n})
			EXPECT_FALSE(fake_sysfs_exists(path)) << r.name << " " << path;
		EXPECT_EQ(children_of(parent), std::vector<std::string>{}) << r.name;
		EXPECT_EQ(class_find_device(&tcls, nullptr, (void *)r.name, named), nullptr) << r.name;
		EXPECT_EQ(bus_find_device_by_name(&fake_bus, nullptr, r.name), nullptr) << r.name;
		trail.clear();
		put_device(dev);
		device_unregister(parent);
		EXPECT_EQ(trail, (std::vector<std::string>{"free " + n, "free fp"})) << r.name;
	}
	class_unregister(&tcls);
}

// The uevent variables a type, a class and a bus add, in that order after
// the core's; the node name comes from the type, else the class; the last
// hook's result decides, and an error leaves the uevent file empty.
namespace {
int type_hook_result;
int bus_hook(device *, kobj_uevent_env *env) { return add_uevent_var(env, "B=1") ?: -EIO; }
int class_hook(device *, kobj_uevent_env *env) { return add_uevent_var(env, "C=1"); }
int type_hook(device *, kobj_uevent_env *env) { return add_uevent_var(env, "T=1") ?: type_hook_result; }
char *type_node(device *dev, umode_t *mode)
{
	if (strcmp(dev_name(dev), "h1"))
		return nullptr;
	*mode = 01660;
	return kstrdup("tdir/h1", GFP_KERNEL);
}
char *class_node(device *, umode_t *) { return kstrdup("cdir/any", GFP_KERNEL); }
const device_type hooked = {.name = "ht", .uevent = type_hook, .devnode = type_node};
} // namespace

TEST_F(DeviceCore, UeventHooksAddTheirVariablesInOrder)
{
	class_ hcls = {.name = "hcls", .dev_uevent = class_hook, .devnode = class_node};
	ASSERT_EQ(class_register(&hcls), 0);
	fake_bus.uevent = bus_hook;
	test_driver t = make("u", 0);
	ASSERT_EQ(driver_register(&t.drv), 0);
	device *parent = new_dev("u");
	ASSERT_EQ(device_add(parent), 0);
	ASSERT_EQ(parent->driver, &t.drv);
	// Class devices take the class hook, a bus device the bus hook.
	struct {
		const char *name;
		bool on_bus;
		int result;
		const char *uevent;
	} rows[] = {
		{"h1", false, 0,
		 "MAJOR=9\nMINOR=1\nDEVNAME=tdir/h1\nDEVMODE=0660\nDEVTYPE=ht\nPHYSDEVPATH=/devices/u\nPHYSDEVBUS=fake\n"
		 "PHYSDEVDRIVER=u\nC=1\nT=1\n"},
		{"h2", false, 0,
		 "MAJOR=9\nMINOR=2\nDEVNAME=cdir/any\nDEVTYPE=ht\nPHYSDEVPATH=/devices/u\nPHYSDEVBUS=fake\n"
		 "PHYSDEVDRIVER=u\nC=1\nT=1\n"},
		{"h3", false, -ENOMEM, ""},
		// The bus hook's error is overridden by the type hook after it.
		{"h4", true, 0, "MAJOR=9\nMINOR=4\nDEVNAME=h4\nDEVTYPE=ht\nPHYSDEVBUS=fake\nB=1\nT=1\n"},
	};
	std::vector<device *> devs;
	for (auto &r : rows) {
		device *dev = class_dev(r.name, r.on_bus ? nullptr : &hcls, r.on_bus ? nullptr : parent,
					MKDEV(9, (unsigned)(&r - rows) + 1), &hooked);
		if (r.on_bus)
			dev->bus = &fake_bus;
		ASSERT_EQ(device_add(dev), 0) << r.name;
		devs.push_back(dev);
		type_hook_result = r.result;
		std::string dir = r.on_bus ? "devices/" : "class/hcls/";
		EXPECT_EQ(fake_sysfs_show(dir + r.name + "/uevent"), r.uevent) << r.name;
		type_hook_result = 0;
	}
	for (device *d : devs)
		device_unregister(d);
	device_unregister(parent);
	driver_unregister(&t.drv);
	fake_bus.uevent = nullptr;
	class_unregister(&hcls);
}

// The block class's directory lies at the sysfs root and its number links
// under /sys/dev/block; a created class is a plain class directory until
// it is destroyed; an unregistered class is warned about and left alone.
extern "C" {
class_ block_class = {.name = "block"};
}

TEST_F(DeviceCore, BlockClassAtTheRootAndCreatedClasses)
{
	block_class.dev_kobj = sysfs_dev_block_kobj;
	ASSERT_EQ(class_register(&block_class), 0);
	device *host = new_dev("bh");
	ASSERT_EQ(device_add(host), 0);
	device *disk = class_dev("sdz", &block_class, host, MKDEV(8, 0));
	ASSERT_EQ(device_add(disk), 0);
	EXPECT_TRUE(fake_sysfs_exists("block/sdz"));
	EXPECT_FALSE(fake_sysfs_exists("class/block"));
	EXPECT_EQ(fake_sysfs_link_target("dev/block/8:0"), "block/sdz");
	EXPECT_FALSE(fake_sysfs_exists("dev/char/8:0"));
	EXPECT_EQ(fake_sysfs_link_target("devices/bh/block:sdz"), "block/sdz");

	class_ *made = class_create(nullptr, "made");
	ASSERT_FALSE(IS_ERR(made));
	EXPECT_TRUE(fake_sysfs_exists("class/made"));
	EXPECT_EQ(made->dev_kobj, sysfs_dev_char_kobj);
	device *m = device_create(made, nullptr, MKDEV(10, 7), nullptr, "mk%d", 1);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(fake_sysfs_link_target("dev/char/10:7"), "class/made/mk1");
	device_destroy(made, MKDEV(10, 7));
	EXPECT_FALSE(fake_sysfs_exists("class/made/mk1"));
	class_destroy(made);
	EXPECT_FALSE(fake_sysfs_exists("class/made"));
	class_destroy(nullptr);
	class_destroy((class_ *)ERR_PTR(-ENOMEM));
	EXPECT_EQ(PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")), -ENODEV);

	class_ never = {.name = "never"};
	host_log_take();
	EXPECT_EQ(class_for_each_device(&never, nullptr, nullptr, [](device *, void *) { return 1; }), -EINVAL);
	EXPECT_EQ(class_find_device(&never, nullptr, nullptr, named), nullptr);
	std::string log = host_log_take();
	EXPECT_NE(log.find("class_for_each_device called for class 'never' before it was initialized"), std::string::npos);
	EXPECT_NE(log.find("class_find_device called for class 'never' before it was initialized"), std::string::npos);

	device_unregister(disk);
	device_unregister(host);
	EXPECT_FALSE(fake_sysfs_exists("dev/block/8:0"));
	class_unregister(&block_class);
	EXPECT_FALSE(fake_sysfs_exists("block"));
}

// Attribute routines: a missing one is -EIO; a show that fills a page or
// more is reported and its count passed on.
namespace {
ssize_t overlong_show(device *, device_attribute *, char *) { return 4096; }
device_attribute overlong_attr = __ATTR(overlong, 0644, overlong_show, nullptr);
device_attribute storeonly_attr = __ATTR(storeonly, 0200, nullptr, nullptr);
} // namespace

TEST_F(DeviceCore, AttributeRoutinesMissingOrOverlong)
{
	device *dev = new_dev("at");
	ASSERT_EQ(device_add(dev), 0);
	ASSERT_EQ(device_create_file(dev, &overlong_attr), 0);
	ASSERT_EQ(device_create_file(dev, &storeonly_attr), 0);
	EXPECT_EQ(device_create_file(nullptr, &overlong_attr), 0);
	EXPECT_EQ(device_create_bin_file(nullptr, nullptr), -EINVAL);
	host_log_take();
	EXPECT_EQ(fake_sysfs_show("devices/at/overlong").size(), 4096u);
	std::string log = host_log_take();
	EXPECT_NE(log.find("dev_attr_show: "), std::string::npos);
	EXPECT_NE(log.find(" returned bad count\n"), std::string::npos);
	EXPECT_EQ(fake_sysfs_show("devices/at/storeonly"), "<error -5>");
	EXPECT_EQ(fake_sysfs_store("devices/at/overlong", "x"), -EIO);
	device_remove_file(dev, &overlong_attr);
	device_remove_file(dev, &storeonly_attr);
	device_unregister(dev);
}

// A driver registered after its devices binds each of them in order, and
// unregistering unbinds the most recently bound first; a rescan binds
// what autoprobe left alone; a device not yet added cannot be probed.
TEST_F(DeviceCore, ALateDriverBindsWhatIsThereAndLeavesTailFirst)
{
	std::vector<device *> devs;
	for (const char *n : {"l1", "l2", "l3"}) {
		devs.push_back(new_dev(n));
		ASSERT_EQ(device_add(devs.back()), 0);
	}
	test_driver t = make("l", 0);
	ASSERT_EQ(driver_register(&t.drv), 0);
	EXPECT_EQ(trail, (std::vector<std::string>{"probe l l1", "probe l l2", "probe l l3"}));
	device *unadded = new_dev("l9");
	EXPECT_EQ(driver_probe_device(&t.drv, unadded), -ENODEV);
	EXPECT_EQ(unadded->driver, nullptr);
	put_device(unadded);

	trail.clear();
	driver_unregister(&t.drv);
	EXPECT_EQ(trail, (std::vector<std::string>{"remove l3", "rel r3", "rel r2", "rel r1", "remove l2", "rel r3",
						   "rel r2", "rel r1", "remove l1", "rel r3", "rel r2", "rel r1"}));

	// Not probed on registration with autoprobe off; a rescan binds them.
	EXPECT_EQ(fake_sysfs_store("bus/fake/drivers_autoprobe", "0"), 1);
	fake_bus.shutdown = bus_shutdown;
	t.drv.shutdown = drv_shutdown;
	host_log_take();
	trail.clear();
	ASSERT_EQ(driver_register(&t.drv), 0);
	EXPECT_NE(host_log_take().find("Driver 'l' needs updating - please use bus_type methods"), std::string::npos);
	EXPECT_TRUE(trail.empty());
	EXPECT_EQ(bus_rescan_devices(&fake_bus), 0);
	EXPECT_EQ(trail, (std::vector<std::string>{"probe l l1", "probe l l2", "probe l l3"}));
	fake_bus.shutdown = nullptr;
	for (device *d : devs)
		device_unregister(d);
	driver_unregister(&t.drv);
}

// Walks stop at the first non-zero answer and return it; searches start
// after the given device and return what they find with a reference.
TEST_F(DeviceCore, WalksStopAtTheFirstAnswerAndStartAfterTheGivenDevice)
{
	device *parent = new_dev("w0");
	ASSERT_EQ(device_add(parent), 0);
	std::vector<device *> kids;
	for (const char *n : {"w1", "w2", "w3"}) {
		kids.push_back(new_dev(n, parent));
		ASSERT_EQ(device_add(kids.back()), 0);
	}
	std::vector<std::string> seen;
	auto stop_at_w2 = [](device *d, void *data) {
		((std::vector<std::string> *)data)->push_back(dev_name(d));
		return strcmp(dev_name(d), "w2") ? 0 : 7;
	};
	EXPECT_EQ(device_for_each_child(parent, &seen, stop_at_w2), 7);
	EXPECT_EQ(seen, (std::vector<std::string>{"w1", "w2"}));
	seen.clear();
	EXPECT_EQ(bus_for_each_dev(&fake_bus, kids[0], &seen, stop_at_w2), 7);
	EXPECT_EQ(seen, (std::vector<std::string>{"w2"}));
	EXPECT_EQ(bus_for_each_dev(nullptr, nullptr, &seen, stop_at_w2), -EINVAL);

	int refs = atomic_read(&kids[2]->kobj.kref.refcount);
	device *found = device_find_child(parent, (void *)"w3", named);
	EXPECT_EQ(found, kids[2]);
	EXPECT_EQ(atomic_read(&kids[2]->kobj.kref.refcount), refs + 1);
	put_device(found);
	EXPECT_EQ(device_find_child(parent, (void *)"w0", named), nullptr);
	EXPECT_EQ(bus_find_device(&fake_bus, kids[1], (void *)"w1", named), nullptr);
	found = bus_find_device_by_name(&fake_bus, kids[1], "w3\n");
	EXPECT_EQ(found, kids[2]);
	EXPECT_EQ(atomic_read(&kids[2]->kobj.kref.refcount), refs + 1);
	put_device(found);

	// On no bus and in no class: no uevents, so the file reads empty.
	trail.clear();
	device *plain = new_dev("wp");
	plain->bus = nullptr;
	plain->type = &type_a;
	ASSERT_EQ(device_add(plain), 0);
	EXPECT_EQ(fake_sysfs_show("devices/wp/uevent"), "");
	device_unregister(plain);

	// The references the searches took were all given back.
	for (device *d : {kids[2], kids[1], kids[0], parent})
		device_unregister(d);
	EXPECT_EQ(trail, (std::vector<std::string>{"free wp", "free w3", "free w2", "free w1", "free w0"}));
}

// The bus's and a driver's "uevent" files send a valid action of their
// directory and ignore anything else; "drivers_autoprobe" is cleared only
// by text that begins with '0'.
TEST_F(DeviceCore, BusAndDriverUeventFilesAndTheAutoprobeText)
{
	test_driver t = make("ue", 0);
	ASSERT_EQ(driver_register(&t.drv), 0);
	strcpy(uevent_helper, "/sbin/hotplug");
	struct {
		const char *file, *text, *action;	// action nullptr: nothing sent
		const char *devpath;
	} writes[] = {{"bus/fake/uevent", "change\n", "ACTION=change", "DEVPATH=/bus/fake"},
		      {"bus/fake/uevent", "bogus", nullptr, nullptr},
		      {"bus/fake/drivers/ue/uevent", "remove", "ACTION=remove", "DEVPATH=/bus/fake/drivers/ue"},
		      {"bus/fake/drivers/ue/uevent", "", nullptr, nullptr}};
	for (auto &w : writes) {
		fake_helper_calls.clear();
		EXPECT_EQ(fake_sysfs_store(w.file, w.text), (long)strlen(w.text)) << w.file << " " << w.text;
		if (!w.action) {
			EXPECT_TRUE(fake_helper_calls.empty()) << w.file << " " << w.text;
			continue;
		}
		ASSERT_EQ(fake_helper_calls.size(), 1u) << w.file << " " << w.text;
		EXPECT_EQ(fake_helper_calls[0].envp[0], w.action) << w.file;
		EXPECT_EQ(fake_helper_calls[0].envp[1], w.devpath) << w.file;
	}
	uevent_helper[0] = '\0';

	struct {
		const char *text;
		const char *shown;
	} probes[] = {{"0x", "0\n"}, {"yes", "1\n"}, {"0", "0\n"}, {"2\n", "1\n"}};
	for (auto &p : probes) {
		EXPECT_EQ(fake_sysfs_store("bus/fake/drivers_autoprobe", p.text), (long)strlen(p.text)) << p.text;
		EXPECT_EQ(fake_sysfs_show("bus/fake/drivers_autoprobe"), p.shown) << p.text;
	}
	driver_unregister(&t.drv);
}

// A probe whose links cannot be made fails like any other and leaves the
// device unbound; the platform hooks hear of every device added and
// removed; driver data lives in a private record made on demand.
namespace {
int note_notify(device *dev) { return trail.push_back(std::string("notify ") + dev_name(dev)), 0; }
int note_notify_remove(device *dev) { return trail.push_back(std::string("unnotify ") + dev_name(dev)), 0; }
} // namespace

TEST_F(DeviceCore, LinkFailuresPlatformHooksAndDriverData)
{
	test_driver t = make("b", 0);
	ASSERT_EQ(driver_register(&t.drv), 0);
	// Named like the driver's own "bind" file: the link cannot be made.
	device *dev = new_dev("bind");
	platform_notify = note_notify;
	platform_notify_remove = note_notify_remove;
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(dev->driver, nullptr);
	EXPECT_FALSE(fake_sysfs_exists("devices/bind/driver"));
	std::string log = host_log_take();
	EXPECT_NE(log.find("really_probe: driver_sysfs_add(bind) failed"), std::string::npos);
	// The file in the way is the driver's own, not a link to take back.
	EXPECT_TRUE(fake_sysfs_exists("bus/fake/drivers/b/bind"));
	EXPECT_EQ(fake_sysfs_link_target("bus/fake/drivers/b/bind"), "");
	EXPECT_EQ(trail, std::vector<std::string>{"notify bind"});

	EXPECT_EQ(dev_get_drvdata(nullptr), nullptr);
	auto *fresh = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	EXPECT_EQ(dev_get_drvdata(fresh), nullptr);
	int data;
	dev_set_drvdata(fresh, &data);
	EXPECT_EQ(dev_get_drvdata(fresh), &data);
	kfree(fresh->p);
	kfree(fresh);

	trail.clear();
	device_unregister(dev);
	EXPECT_EQ(trail, (std::vector<std::string>{"unnotify bind", "free bind"}));
	platform_notify = nullptr;
	platform_notify_remove = nullptr;
	driver_unregister(&t.drv);
}

// A root device sits directly under /sys/devices; a created device or root
// device whose registration fails is dropped and the error returned; a
// rename onto a taken name leaves the device and its compatibility link as
// they were.
TEST_F(DeviceCore, RootDevicesRefusedCreationsAndRenames)
{
	device *root = __root_device_register("rootx", nullptr);
	ASSERT_FALSE(IS_ERR(root));
	EXPECT_EQ(root->parent, nullptr);
	EXPECT_TRUE(fake_sysfs_exists("devices/rootx/uevent"));
	host_log_take();
	EXPECT_EQ(PTR_ERR(__root_device_register("rootx", nullptr)), -EEXIST);
	EXPECT_NE(host_log_take().find("kobject_add_internal failed for rootx with -EEXIST"), std::string::npos);

	ASSERT_EQ(class_register(&tcls), 0);
	static int marker;
	device *k1 = device_create(&tcls, root, MKDEV(11, 1), &marker, "k%d", 1);
	ASSERT_FALSE(IS_ERR(k1));
	EXPECT_EQ(dev_get_drvdata(k1), &marker);
	EXPECT_EQ(k1->parent, root);
	EXPECT_EQ(fake_sysfs_link_target("class/tcls/k1/device"), "devices/rootx");
	EXPECT_EQ(PTR_ERR(device_create(&tcls, root, MKDEV(11, 2), nullptr, "k1")), -EEXIST);
	EXPECT_EQ(PTR_ERR(device_create((class_ *)ERR_PTR(-ENOMEM), root, MKDEV(11, 2), nullptr, "k3")), -ENODEV);
	EXPECT_NE(host_log_take().find("kobject_add_internal failed for k1 with -EEXIST"), std::string::npos);
	EXPECT_EQ(class_find_device(&tcls, nullptr, (void *)"k1", named), k1);
	put_device(k1);

	device *k2 = device_create(&tcls, root, MKDEV(11, 3), nullptr, "k2");
	ASSERT_FALSE(IS_ERR(k2));
	EXPECT_EQ(device_rename(k2, "k1"), -EEXIST);
	EXPECT_STREQ(dev_name(k2), "k2");
	EXPECT_EQ(fake_sysfs_link_target("devices/rootx/tcls:k2"), "class/tcls/k2");
	EXPECT_EQ(fake_sysfs_link_target("devices/rootx/tcls:k1"), "class/tcls/k1");

	device_destroy(&tcls, MKDEV(11, 9));	// none such
	device_destroy(&tcls, MKDEV(11, 3));
	device_destroy(&tcls, MKDEV(11, 1));
	EXPECT_EQ(children_of(root), std::vector<std::string>{});
	EXPECT_FALSE(fake_sysfs_exists("devices/rootx/tcls:k1"));
	EXPECT_FALSE(fake_sysfs_exists("dev/char/11:1"));
	root_device_unregister(root);
	EXPECT_FALSE(fake_sysfs_exists("devices/rootx"));
	class_unregister(&tcls);
}

// The device's own release comes before its type's, the type's before its
// class's. A class's network filter and namespace tag answer for its
// devices; without them every socket hears and there is no tag.
namespace {
void rel_own(device *dev) { trail.push_back("own"), kfree(dev); }
void rel_type(device *dev) { trail.push_back("type"), kfree(dev); }
void rel_class(device *dev) { trail.push_back("class"), kfree(dev); }
const device_type released_type = {.name = "rt", .release = rel_type};
int ns_tag;
const void *class_tag(device *) { return &ns_tag; }
int refuse_socket(sock *, void *, device *) { return 1; }
const kobj_ns_type_operations tag_ops = {};
} // namespace

TEST_F(DeviceCore, ReleaseRuleAndClassHooks)
{
	class_ rcls = {.name = "rcls", .dev_release = rel_class};
	ASSERT_EQ(class_register(&rcls), 0);
	struct {
		void (*own)(device *);
		const device_type *type;
		const char *who;
	} rows[] = {{rel_own, &released_type, "own"}, {nullptr, &released_type, "type"}, {nullptr, &type_a, "class"}};
	for (auto &r : rows) {
		device *dev = class_dev("r", &rcls, nullptr, 0, r.type);
		dev->release = r.own;
		ASSERT_EQ(device_add(dev), 0) << r.who;
		trail.clear();
		device_unregister(dev);
		EXPECT_EQ(trail, std::vector<std::string>{r.who});
	}
	class_unregister(&rcls);

	class_ hooked_cls = {.name = "nsc", .netlink_filter = refuse_socket, .ns_type = &tag_ops, .namespace_ = class_tag};
	class_ plain_cls = {.name = "plain"};
	// The driver string names the driver, else the bus, else the class.
	device_driver drv = {.name = "drvname"};
	struct {
		class_ *cls;
		bus_type *bus;
		device_driver *driver;
		int filtered;
		const void *tag;
		const char *driver_string;
	} hooks[] = {{&hooked_cls, nullptr, nullptr, 1, &ns_tag, "nsc"},
		     {&plain_cls, nullptr, nullptr, 0, nullptr, "plain"},
		     {&plain_cls, &fake_bus, nullptr, 0, nullptr, "fake"},
		     {&plain_cls, &fake_bus, &drv, 0, nullptr, "drvname"},
		     {nullptr, nullptr, nullptr, 0, nullptr, ""}};
	for (auto &h : hooks) {
		device *dev = class_dev("h", h.cls, nullptr, 0);
		dev->bus = h.bus;
		dev->driver = h.driver;
		EXPECT_EQ(devices_kset->uevent_ops->netlink_filter(nullptr, nullptr, &dev->kobj), h.filtered);
		EXPECT_EQ(get_ktype(&dev->kobj)->namespace_(&dev->kobj), h.tag);
		EXPECT_STREQ(dev_driver_string(dev), h.driver_string);
		dev->driver = nullptr;
		put_device(dev);
	}
}
