// Attribute containers and transport classes over the device model and a
// sysfs stand-in: which devices get companions and in what order, what
// removal and destruction leave, the busy container, anonymous classes
// and the companions' attribute and statistics files.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "fake_sysfs.h"
#include "host_support.h"
#include "vorix/transport_class.h"

extern "C" {
int devices_init(void);
int buses_init(void);
int classes_init(void);
// Do-nothing definitions so that the device code links on the host. The DMA allocator answers
// null, which a caller would see as a failed allocation.
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, void *) { return 0; }
int param_get_int(char *, void *) { return 0; }
}

namespace {

// Hooks append here in call order. SetUp empties it, and tests clear it between phases so that a
// comparison covers one phase only.
std::vector<std::string> trail;

ssize_t show_speed(device *, device_attribute *, char *buf) { return sprintf(buf, "fast\n"); }
ssize_t show_errors(device *, device_attribute *, char *buf) { return sprintf(buf, "0\n"); }
device_attribute dev_attr_speed = {{.name = "speed", .mode = 0444}, show_speed, nullptr};
device_attribute dev_attr_errors = {{.name = "errors", .mode = 0444}, show_errors, nullptr};
device_attribute *speed_attrs[] = {&dev_attr_speed, nullptr};
// A group takes plain attribute pointers, hence the embedded .attr, while speed_attrs holds whole
// device_attribute pointers. Both lists end at the null entry.
attribute *stat_attrs[] = {&dev_attr_errors.attr, nullptr};
// The group's name becomes a directory under the companion, so this file shows up as
// statistics/errors.
const attribute_group stats_group = {.name = "statistics", .attrs = stat_attrs};

// Records one call as event, class, device and a mark: "setup a_transport host0 c" when a
// companion was passed, a final "-" when cdev is null. Returning 0 reports success to the
// transport code.
int hook(const char *what, transport_class *tc, device *dev, device *cdev)
{
	trail.push_back(std::string(what) + " " + tc->class_.name + " " + dev_name(dev) + (cdev ? " c" : " -"));
	return 0;
}
int setup_hook(transport_class *tc, device *d, device *c) { return hook("setup", tc, d, c); }
int configure_hook(transport_class *tc, device *d, device *c) { return hook("configure", tc, d, c); }
int remove_hook(transport_class *tc, device *d, device *c) { return hook("remove", tc, d, c); }

// Containers match devices whose name starts with their prefix.
struct test_transport {
	transport_class tclass;
	transport_container tcont;
	const char *prefix;
};
int prefix_match(attribute_container *cont, device *dev)
{
	// Steps outwards twice, from the attribute container to its transport container to the
	// test_transport around it. The result is valid only for containers embedded in a
	// test_transport.
	auto *tc = container_of(container_of(cont, transport_container, ac), test_transport, tcont);
	return strncmp(dev_name(dev), tc->prefix, strlen(tc->prefix)) == 0;
}

// The fixture's members have no initial values, so the whole structure is cleared first. That also
// leaves attrs and statistics null, which is why callers set them after this call.
void init_transport(test_transport *t, const char *name, const char *prefix)
{
	*t = {};
	t->tclass.class_.name = name;
	t->tclass.setup = setup_hook;
	t->tclass.configure = configure_hook;
	t->tclass.remove = remove_hook;
	// Ties the container to the class: a companion made for a matching device appears under this
	// class's directory.
	t->tcont.ac.class_ = &t->tclass.class_;
	t->tcont.ac.match = prefix_match;
	t->prefix = prefix;
}

// Nothing to free: the device is embedded in a Dev and its storage goes with that object.
void dev_release(device *) {}

// Registers a named device for the length of a scope. The name has to be set before device_add.
// Tests destroy the companions before the Dev goes out of scope, since a companion holds a
// reference to its parent.
struct Dev {
	device dev = {};
	explicit Dev(const char *name)
	{
		device_initialize(&dev);
		dev.release = dev_release;
		EXPECT_EQ(dev_set_name(&dev, "%s", name), 0);
		EXPECT_EQ(device_add(&dev), 0);
	}
	~Dev() { device_unregister(&dev); }
};

// The full life a midlayer gives a device.
void live(device *dev)
{
	// Setup creates the companions, add makes them and their files visible, and configure runs
	// last on the finished set. Adding leaves no entry in the trail, as no hook belongs to it.
	transport_setup_device(dev);
	transport_add_device(dev);
	transport_configure_device(dev);
}
void die(device *dev)
{
	// Removal runs the remove hooks and takes the files away while the companions still exist;
	// destruction then drops them and their hold on the parent.
	transport_remove_device(dev);
	transport_destroy_device(dev);
}

class Transport : public ::testing::Test {
protected:
	// The device model's global state is set up once for the whole suite, not once per test.
	static void SetUpTestSuite()
	{
		fake_sysfs_reset();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		uevent_helper[0] = '\0';
	}
	// Both containers match "host" devices, but only a has a plain attribute and only b a
	// statistics group, so a file under the wrong class would be noticed. Registering a before b
	// fixes the hook order the tests expect.
	void SetUp() override
	{
		trail.clear();
		init_transport(&a, "a_transport", "host");
		init_transport(&b, "b_transport", "host");
		a.tcont.ac.attrs = speed_attrs;
		b.tcont.statistics = &stats_group;
		ASSERT_EQ(transport_class_register(&a.tclass), 0);
		ASSERT_EQ(transport_class_register(&b.tclass), 0);
		ASSERT_EQ(transport_container_register(&a.tcont), 0);
		ASSERT_EQ(transport_container_register(&b.tcont), 0);
		host_log_take();
	}
	void TearDown() override
	{
		// Containers go before the classes they point to. A container that still has companions
		// refuses to go, so each test must have destroyed its own by now.
		transport_container_unregister(&b.tcont);
		transport_container_unregister(&a.tcont);
		transport_class_unregister(&b.tclass);
		transport_class_unregister(&a.tclass);
	}
	test_transport a, b;
};

int refs(device *dev) { return atomic_read(&dev->kobj.kref.refcount); }

TEST_F(Transport, CompanionsFollowTheDeviceLifeInRegistrationOrder)
{
	Dev host("host0"), other("target0");
	// Taken after registration, so any later difference comes from the companions alone.
	const int host_refs = refs(&host.dev);
	live(&host.dev);
	EXPECT_GE(refs(&host.dev), host_refs + 2) << "each companion holds its parent";
	live(&other.dev);
	// Both setups come before either configure, because each stage visits every container before
	// the next stage starts. The device target0 matches neither prefix and adds nothing.
	EXPECT_EQ(trail, (std::vector<std::string>{"setup a_transport host0 c", "setup b_transport host0 c",
						    "configure a_transport host0 c",
						    "configure b_transport host0 c"}));
	EXPECT_EQ(fake_sysfs_show("class/a_transport/host0/speed"), "fast\n");
	EXPECT_EQ(fake_sysfs_show("class/b_transport/host0/statistics/errors"), "0\n");
	EXPECT_FALSE(fake_sysfs_exists("class/b_transport/host0/speed"));
	EXPECT_FALSE(fake_sysfs_exists("class/a_transport/target0"));
	EXPECT_TRUE(fake_sysfs_exists("class/a_transport/host0"));
	EXPECT_NE(attribute_container_find_class_device(&a.tcont.ac, &host.dev), nullptr);
	EXPECT_EQ(attribute_container_find_class_device(&a.tcont.ac, &other.dev), nullptr);

	trail.clear();
	die(&host.dev);
	die(&other.dev);
	EXPECT_EQ(trail, (std::vector<std::string>{"remove a_transport host0 c", "remove b_transport host0 c"}));
	EXPECT_FALSE(fake_sysfs_exists("class/a_transport/host0/speed"));
	EXPECT_FALSE(fake_sysfs_exists("class/a_transport/host0"));
	EXPECT_EQ(attribute_container_find_class_device(&a.tcont.ac, &host.dev), nullptr);
	EXPECT_EQ(refs(&host.dev), host_refs) << "destroyed companions are released";
}

TEST_F(Transport, RemovingOneDeviceKeepsTheOthersCompanions)
{
	Dev h0("host0"), h1("host1");
	live(&h0.dev);
	live(&h1.dev);
	die(&h0.dev);
	EXPECT_EQ(attribute_container_find_class_device(&a.tcont.ac, &h0.dev), nullptr);
	device *c1 = attribute_container_find_class_device(&a.tcont.ac, &h1.dev);
	ASSERT_NE(c1, nullptr);
	// The way back from a companion to the container that made it.
	EXPECT_EQ(attribute_container_classdev_to_container(c1), &a.tcont.ac);
	EXPECT_EQ(fake_sysfs_show("class/a_transport/host1/speed"), "fast\n");
	die(&h1.dev);
}

TEST_F(Transport, ContainerWithCompanionsIsBusy)
{
	Dev h("host0");
	live(&h.dev);
	EXPECT_EQ(attribute_container_unregister(&a.tcont.ac), -EBUSY);
	// Still registered: configuring reaches it.
	trail.clear();
	// Two entries mean one configure from a and one from b; a single entry would show that the
	// refused call had dropped a after all.
	transport_configure_device(&h.dev);
	EXPECT_EQ(trail.size(), 2u);
	die(&h.dev);
	EXPECT_EQ(attribute_container_unregister(&a.tcont.ac), 0);
	// TearDown unregisters this container again, so it has to be back on the list.
	EXPECT_EQ(transport_container_register(&a.tcont), 0);
}

TEST_F(Transport, ContainerWithoutAttributesStillMakesCompanions)
{
	// The container is already registered, but no companion exists yet, so the change takes effect
	// for the one made below.
	a.tcont.ac.attrs = nullptr;
	Dev h("host0");
	live(&h.dev);
	EXPECT_TRUE(fake_sysfs_exists("class/a_transport/host0"));
	EXPECT_FALSE(fake_sysfs_exists("class/a_transport/host0/speed"));
	die(&h.dev);
}

TEST_F(Transport, AnonymousClassRunsOnlyItsHooks)
{
	anon_transport_class anon = {};
	anon.tclass.class_.name = "anon";
	anon.tclass.configure = configure_hook;
	// Accepts every device. prefix_match would not do here, because this container is not inside a
	// test_transport.
	anon.container.match = [](attribute_container *, device *) { return 1; };
	ASSERT_EQ(anon_transport_class_register(&anon), 0);
	// Registration fills the hooks left null with the dummy function and keeps the configure hook
	// that was set.
	EXPECT_EQ(anon.tclass.setup, anon_transport_dummy_function);
	EXPECT_EQ(anon.tclass.remove, anon_transport_dummy_function);
	// A name that a and b do not match, so the trail holds the anonymous class's calls alone.
	// Their "-" mark shows that the hook gets no companion.
	Dev t("target0");
	live(&t.dev);
	die(&t.dev);
	EXPECT_EQ(trail, (std::vector<std::string>{"configure anon target0 -"}));
	EXPECT_FALSE(fake_sysfs_exists("class/anon/target0"));
	anon_transport_class_unregister(&anon);
}

}  // namespace

// A refused attribute stops the rest: the files after it are not made, and
// the error reaches the caller.
TEST_F(Transport, AttributesStopAtTheFirstRefusal)
{
	// The repeated name "speed" provokes the refusal. The arrays are static because the container
	// keeps pointing at them after the test body ends.
	static device_attribute dev_attr_speed_again = {{.name = "speed", .mode = 0444}, show_speed, nullptr};
	static device_attribute *attrs[] = {&dev_attr_speed, &dev_attr_speed_again, &dev_attr_errors, nullptr};
	a.tcont.ac.attrs = attrs;
	Dev host("host0");
	// Only the setup stage runs, so that the test can add the companion itself and see the error
	// code.
	transport_setup_device(&host.dev);
	device *cdev = attribute_container_find_class_device(&a.tcont.ac, &host.dev);
	ASSERT_NE(cdev, nullptr);
	EXPECT_EQ(attribute_container_add_class_device(cdev), -EEXIST);
	EXPECT_TRUE(fake_sysfs_exists("class/a_transport/host0/speed"));
	EXPECT_FALSE(fake_sysfs_exists("class/a_transport/host0/errors"));
	// The companion and its first file outlive the refusal, so it is deleted by hand before being
	// destroyed.
	attribute_container_class_device_del(cdev);
	transport_destroy_device(&host.dev);
	host_log_take();
}
