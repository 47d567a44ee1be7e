// The USB core's decisions over simulated devices and hubs: the hub
// thread's per-port actions and power budget, configuration choice, id
// matching and quirks, the raw descriptors and endpoint intervals sysfs
// shows, and the minors lent to interface drivers.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>
#include "drivers/usb/core/hub.h"
#include "drivers/usb/core/usb.h"
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/slab.h"
#include "vorix/usb.h"

// Calls USB core functions directly on structures built in memory, with no bus, hub or thread
// behind them. The extern "C" block supplies the kernel services that code links against; most
// just return a fixed result, while some record their arguments or return a result that a case
// sets through a global. Table-driven cases feed rows of inputs to the pure decisions, such as
// port actions, power budgets and the choice of configuration. The stateful cases walk one device
// or interface through a sequence and check its fields after each step. Function-pointer hooks let
// a case step in at the moment another processor would act. The globals outlive a case, so a case
// that changes a result or hook puts it back, and counters are zeroed before they are compared.
extern "C" usb_device_driver usb_generic_driver;

// ---- What the files under test call and these cases do not exercise ----
namespace {
// The value -100 is neither a configuration number nor the -1 that unconfigures, so finding it
// unchanged proves that no call was made.
int g_set_configuration = -100;	/* the last value usb_set_configuration was given */
int g_class_creates, g_class_destroys, g_device_creates;
// Parallel with g_devs: index i in both describes the same node. device_create appends to both and
// device_destroy erases from both, so a change to one must be made to the other.
std::vector<dev_t> g_devts;
std::vector<device *> g_devs;
}

extern "C" {
const char usbcore_name[] = "usbcore";
const char *dev_driver_string(const device *) { return "usb"; }
const char *dev_name(const device *) { return "1-1"; }
// Records the request but leaves the device untouched. actconfig does not follow from it, so a
// case that needs an active configuration sets that pointer itself.
int usb_set_configuration(usb_device *, int configuration)
{
	g_set_configuration = configuration;
	return 0;
}
int g_added, g_removed;
void usb_notify_add_device(usb_device *) { g_added++; }
void usb_notify_remove_device(usb_device *) { g_removed++; }
bool usb_device_is_owned(usb_device *) { return false; }
int hcd_bus_suspend(usb_device *, pm_message_t) { return -ENOSYS; }
int hcd_bus_resume(usb_device *, pm_message_t) { return -ENOSYS; }
int usb_port_suspend(usb_device *, pm_message_t) { return -ENOSYS; }
int usb_port_resume(usb_device *, pm_message_t) { return -ENOSYS; }
int usb_authorize_device(usb_device *) { return -ENOSYS; }
int usb_deauthorize_device(usb_device *) { return -ENOSYS; }
char *usb_cache_string(usb_device *, int) { return nullptr; }
// A case sets the result to make the switch of alternate setting succeed or fail, then returns it
// to -ENOSYS for the cases after it.
int g_set_interface_result = -ENOSYS, g_set_interface_calls;
int usb_set_interface(usb_device *, int, int)
{
	g_set_interface_calls++;
	return g_set_interface_result;
}
void usb_enable_interface(usb_device *, usb_interface *, bool) {}
void usb_disable_interface(usb_device *, usb_interface *, bool) {}
int usb_disabled(void) { return 0; }
void usbfs_update_special(void) {}
const device_type usb_device_type = {};
const device_type usb_if_device_type = {};
bin_attribute *g_bin_attr;	/* the last binary file asked for */
// Keeps the attribute before failing, so a case can call its read method directly although no file
// was created.
int device_create_bin_file(device *, bin_attribute *attr)
{
	g_bin_attr = attr;
	return -ENOSYS;
}
void device_remove_bin_file(device *, bin_attribute *) {}
int device_create_file(device *, const device_attribute *) { return -ENOSYS; }
void device_remove_file(device *, const device_attribute *) {}
int sysfs_add_file_to_group(kobject *, const attribute *, const char *) { return -ENOSYS; }
void sysfs_remove_file_from_group(kobject *, const attribute *, const char *) {}
void device_initialize(device *) {}
int dev_set_name(device *, const char *, ...) { return -ENOSYS; }
int device_add(device *) { return -ENOSYS; }
void put_device(device *) {}
void device_unregister(device *) {}
int driver_register(device_driver *) { return -ENOSYS; }
// Runs in the middle of deregistration, which lets a case look at the driver's state at the moment
// the device model would unbind its interfaces. Null means no case is watching.
void (*g_on_unregister)(device_driver *);
void driver_unregister(device_driver *drv)
{
	if (g_on_unregister)
		g_on_unregister(drv);
}
int driver_attach(device_driver *) { return -ENOSYS; }
device_driver *get_driver(device_driver *) { return nullptr; }
void put_driver(device_driver *) {}
int driver_create_file(device_driver *, const driver_attribute *) { return -ENOSYS; }
void driver_remove_file(device_driver *, const driver_attribute *) {}
// This matters only where a claim really asks the device model to bind. An interface whose
// state_in_sysfs is 0 is claimed without it, whatever value is here.
int g_bind_result = -ENOSYS;
int device_bind_driver(device *) { return g_bind_result; }
void device_release_driver(device *) {}
int device_attach(device *) { return -ENOSYS; }
int add_uevent_var(kobj_uevent_env *, const char *, ...) { return -ENOSYS; }
int __register_chrdev(unsigned int, unsigned int, unsigned int, const char *, const file_operations *) { return 0; }
void __unregister_chrdev(unsigned int, unsigned int, unsigned int, const char *) {}
// Private data is keyed by the address of the device. The interfaces are locals of their cases, so
// a case erases its entry at the end; otherwise a later object at the same address would appear to
// have data already.
std::map<const device *, void *> g_drvdata;
void dev_set_drvdata(device *dev, void *data) { g_drvdata[dev] = data; }
void *dev_get_drvdata(const device *dev)
{
	auto it = g_drvdata.find(dev);
	return it == g_drvdata.end() ? nullptr : it->second;
}
// The interface's condition when its queued reset was cancelled: a reset
// waiting for the device lock gives up only on UNBINDING or UNBOUND.
int g_reset_cancels, g_condition_at_cancel = -1;
// The container_of holds only for a work item that is the reset_ws member of a usb_interface;
// cancelling any other work through here would read unrelated memory as the condition.
int cancel_work_sync(work_item *w)
{
	g_reset_cancels++;
	g_condition_at_cancel = container_of(w, usb_interface, reset_ws)->condition;
	return 0;
}
void usb_hcd_flush_endpoint(usb_device *, usb_host_endpoint *) {}
int try_module_get(module *) { return 1; }
void module_put(module *) {}
// A lock found taken: the holder, which here is the case itself, runs to
// its unlock first, as it would on another processor.
void (*g_on_contended)(mutex *);
// Cases run on one thread, so truly sleeping would hang the run. A taken lock is offered to the
// hook, which may finish the holder's work and unlock; the second trylock then gets it as a woken
// waiter would. With no hook, or a hook that leaves the lock held, the case fails and the caller
// sees -EINTR.
int mutex_lock_interruptible(mutex *lock)
{
	if (mutex_trylock(lock))
		return 0;
	if (g_on_contended) {
		g_on_contended(lock);
		if (mutex_trylock(lock))
			return 0;
	}
	ADD_FAILURE() << "mutex_lock_interruptible: would sleep";
	return -EINTR;
}
void lock_kernel(void) {}
void unlock_kernel(void) {}

// The device class and its devices, counted.
class_ *__class_create(module *, const char *name, void *)
{
	g_class_creates++;
	// Zeroed memory from calloc, released by free in class_destroy; the two have to stay a
	// matching pair.
	auto *c = (class_ *)calloc(1, sizeof(class_));
	c->name = name;
	return c;
}
void class_destroy(class_ *cls)
{
	g_class_destroys++;
	free(cls);
}
// Writers of a read-write lock, counted: what another processor's
// registration would have to wait for.
int g_rwsem_writers;
// Takes the lock only when its count is 0, that is with no reader or writer inside. Nobody else
// could release it on this single thread, so a contended lock ends the run with a message instead
// of hanging.
void anon_down_write(rw_semaphore *sem)
{
	long old = 0;
	if (!__atomic_compare_exchange_n(&sem->count, &old, RWSEM_ACTIVE_WRITE_BIAS, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST)) {
		fprintf(stderr, "anon_down_write: would sleep\n");
		abort();
	}
	// Counts writers over every semaphore that passes through here, not per lock. A hook reads a
	// non-zero value as a sign that another registration would have to wait.
	g_rwsem_writers++;
}
void anon_up_write(rw_semaphore *sem)
{
	g_rwsem_writers--;
	__atomic_sub_fetch(&sem->count, RWSEM_ACTIVE_WRITE_BIAS, __ATOMIC_SEQ_CST);
}
// Called before the node is taken off the lists, so a hook that registers the same number again
// still runs into the old node.
void (*g_on_device_destroy)(dev_t);

// Refuses a number that still has a node with an ERR_PTR of -EEXIST, which is how a case notices a
// minor handed out too early. Otherwise it builds a zeroed device with a formatted name, and the
// lists hold it until device_destroy.
device *device_create(class_ *, device *, dev_t devt, void *drvdata, const char *fmt, ...)
{
	// One node per number, as the class directory has one entry per name.
	for (dev_t d : g_devts)
		if (d == devt)
			return (device *)ERR_PTR(-EEXIST);
	g_device_creates++;
	auto *d = (device *)calloc(1, sizeof(device));
	va_list ap;
	va_start(ap, fmt);
	char name[64];
	// Names longer than 63 characters are cut here, since the buffer also holds the terminating
	// zero.
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	// The copy outlives the local buffer and belongs to the node; device_destroy frees it before
	// the node itself.
	d->init_name = strdup(name);
	d->devt = devt;
	(void)drvdata;
	g_devts.push_back(devt);
	g_devs.push_back(d);
	return d;
}
// Frees the name, then the node, then drops both list entries. A number with no node fails the
// running case, so destroying a node twice does not pass unnoticed.
void device_destroy(class_ *, dev_t devt)
{
	if (g_on_device_destroy)
		g_on_device_destroy(devt);
	for (size_t i = 0; i < g_devts.size(); i++)
		if (g_devts[i] == devt) {
			free((void *)g_devs[i]->init_name);
			free(g_devs[i]);
			// The same index is erased from both vectors to keep them in step, and the function
			// returns at once, so the shifted elements cannot upset the loop.
			g_devts.erase(g_devts.begin() + (long)i);
			g_devs.erase(g_devs.begin() + (long)i);
			return;
		}
	ADD_FAILURE() << "device_destroy of an unknown number " << devt;
}
}

namespace {

// ---- The hub thread's per-port actions ----

constexpr u16 CONN = USB_PORT_STAT_CONNECTION, EN = USB_PORT_STAT_ENABLE, PWR = USB_PORT_STAT_POWER;
constexpr u16 C_CONN = USB_PORT_STAT_C_CONNECTION, C_EN = USB_PORT_STAT_C_ENABLE, C_SUSP = USB_PORT_STAT_C_SUSPEND,
	      C_OC = USB_PORT_STAT_C_OVERCURRENT, C_RST = USB_PORT_STAT_C_RESET;

// One port as the hub thread finds it: the status and change words, whether a connect change is
// already pending for it, and whether a device is known there. The field want is the complete mask
// of actions.
struct port_case {
	const char *name;
	u16 status, change;
	bool pending, child;
	unsigned int want;
};

// In these rows a change bit brings its own clear action, whatever else happens. Row "emi" has
// C_EN set, EN clear and a child, which gives the clear, EMI and a connect change. Take the child
// away, set EN, or add C_CONN or a pending connect, and EMI is gone. Row "everything" shows that
// too: its C_CONN keeps EMI out of the mask.
const port_case port_cases[] = {
	{"nothing", CONN | EN | PWR, 0, false, true, 0},
	{"pending_connect", CONN | PWR, 0, true, false, HUB_PORT_CONNECT_CHANGE},
	{"plugged", CONN | PWR, C_CONN, false, false, HUB_PORT_CLEAR_C_CONNECTION | HUB_PORT_CONNECT_CHANGE},
	{"unplugged", PWR, C_CONN, false, true, HUB_PORT_CLEAR_C_CONNECTION | HUB_PORT_CONNECT_CHANGE},
	// The hub turned the port off under a live device: enumerate it again.
	{"emi", CONN | PWR, C_EN, false, true, HUB_PORT_CLEAR_C_ENABLE | HUB_PORT_EMI | HUB_PORT_CONNECT_CHANGE},
	{"enable_change_no_child", CONN | PWR, C_EN, false, false, HUB_PORT_CLEAR_C_ENABLE},
	{"enable_change_still_enabled", CONN | EN | PWR, C_EN, false, true, HUB_PORT_CLEAR_C_ENABLE},
	// A connect change already covers the lost enable: no EMI message.
	{"enable_and_connect", CONN | PWR, C_EN | C_CONN, false, true,
	 HUB_PORT_CLEAR_C_ENABLE | HUB_PORT_CLEAR_C_CONNECTION | HUB_PORT_CONNECT_CHANGE},
	{"enable_pending", CONN | PWR, C_EN, true, true, HUB_PORT_CLEAR_C_ENABLE | HUB_PORT_CONNECT_CHANGE},
	{"resume", CONN | EN | PWR, C_SUSP, false, true, HUB_PORT_CLEAR_C_SUSPEND | HUB_PORT_RESUME},
	{"overcurrent", CONN | EN | PWR, C_OC, false, true, HUB_PORT_CLEAR_C_OVERCURRENT | HUB_PORT_POWER_ON},
	{"reset_done", CONN | EN | PWR, C_RST, false, true, HUB_PORT_CLEAR_C_RESET},
	{"everything", PWR, C_CONN | C_EN | C_SUSP | C_OC | C_RST, false, true,
	 HUB_PORT_CLEAR_C_CONNECTION | HUB_PORT_CLEAR_C_ENABLE | HUB_PORT_CLEAR_C_SUSPEND | HUB_PORT_CLEAR_C_OVERCURRENT |
		 HUB_PORT_CLEAR_C_RESET | HUB_PORT_CONNECT_CHANGE | HUB_PORT_RESUME | HUB_PORT_POWER_ON},
};

class HubPortEvents : public ::testing::TestWithParam<port_case> {};
TEST_P(HubPortEvents, Actions)
{
	const port_case &c = GetParam();
	// Compared as a whole mask, so an extra action fails the case just as a missing one does.
	EXPECT_EQ(hub_port_event_actions(c.status, c.change, c.pending, c.child), c.want);
}
// The row name becomes part of the test's name, so it must be unique in its table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Usb, HubPortEvents, ::testing::ValuesIn(port_cases),
			 [](const ::testing::TestParamInfo<port_case> &i) { return std::string(i.param.name); });

// Bit b of byte n reports change number 8n + b, where 0 is the hub itself and the others are
// ports. The bytes 0x01, 0x02 therefore give bits 0 and 9.
TEST(HubStatusBits, LittleEndianBytes)
{
	const u8 port7[] = {0x80};
	EXPECT_EQ(hub_status_bits(port7, 1), 1ul << 7);
	const u8 hub_and_port9[] = {0x01, 0x02};
	EXPECT_EQ(hub_status_bits(hub_and_port9, 2), (1ul << 0) | (1ul << 9));
	// Only the bytes received count.
	EXPECT_EQ(hub_status_bits(hub_and_port9, 1), 1ul);
	EXPECT_EQ(hub_status_bits(hub_and_port9, 0), 0ul);
	// Twelve bytes are more than an unsigned long holds. The result must be full and the surplus
	// ignored, not shifted in beyond the width of the type.
	const u8 many[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(hub_status_bits(many, sizeof(many)), ~0ul);
}

// Inputs are what the hub may draw from its bus, what its controller uses itself (contr) and its
// number of ports. Outputs are the current per port, whether ports are limited, and whether the
// hub cannot feed all its ports at once.
struct budget_case {
	const char *name;
	bool root, self_powered;
	unsigned int bus_mA, contr, ports;
	unsigned int want_mA;
	bool want_limited, want_warning;
};
// A bus-powered hub with 500 mA and 100 mA for itself has 400 left. Four ports at 100 mA fit
// exactly, so there is no warning; five would need 500, so there is one. A root hub reporting 0 mA
// is taken as a full 500, while one reporting 100 passes on 100 and is limited. Being self-powered
// makes the 100 mA from the bus irrelevant to the ports.
const budget_case budget_cases[] = {
	{"root_full", true, true, 500, 0, 4, 500, false, false},
	{"root_unknown", true, true, 0, 0, 4, 500, false, false},
	{"root_100", true, true, 100, 0, 4, 100, true, false},
	{"self_powered", false, true, 100, 100, 7, 500, false, false},
	{"bus_powered_4", false, false, 500, 100, 4, 100, true, false},
	{"bus_powered_5", false, false, 500, 100, 5, 100, true, true},
	{"bus_powered_no_ports", false, false, 500, 100, 0, 500, true, false},
};
class HubBudget : public ::testing::TestWithParam<budget_case> {};
TEST_P(HubBudget, PerPort)
{
	const budget_case &c = GetParam();
	hub_power_budget b = hub_power_budget_of(c.root, c.bus_mA, c.self_powered, c.contr, c.ports);
	EXPECT_EQ(b.mA_per_port, c.want_mA);
	EXPECT_EQ(b.limited_power, c.want_limited);
	EXPECT_EQ(b.insufficient, c.want_warning);
}
INSTANTIATE_TEST_SUITE_P(Usb, HubBudget, ::testing::ValuesIn(budget_cases),
			 [](const ::testing::TestParamInfo<budget_case> &i) { return std::string(i.param.name); });

// The budget a bus-powered hub has left once its children draw theirs.
TEST(HubBudget, RemainingAfterTheChildren)
{
	// Empty ports cost nothing: 500 - 100 - 100 - 50 leaves 250. A child above the 100 mA port
	// limit sets the bit of its port number, counted from 1, so the second entry sets bit 2. The
	// remainder is signed and may go below zero: 400 - 5 * 100 gives -100, with no single port
	// over its limit.
	const struct {
		const char *name;
		unsigned int bus_mA, contr;
		std::vector<int> need;	/* per port, -1 empty */
		int want;
		unsigned long want_over;
	} rows[] = {
		{"empty", 500, 100, {-1, -1, -1, -1}, 400, 0},
		{"two_children", 500, 100, {100, -1, 50, -1}, 250, 0},
		{"over_a_port", 500, 100, {-1, 250, -1, -1}, 150, 1ul << 2},
		{"over_the_hub", 500, 100, {100, 100, 100, 100, 100}, -100, 0},
	};
	for (const auto &r : rows) {
		// Starts with all bits set, so the function has to write the whole mask; merely adding
		// bits for the offending ports would fail the rows that want 0.
		unsigned long over = ~0ul;
		int left = hub_power_remaining_of(r.bus_mA, r.contr, r.need.data(), (unsigned int)r.need.size(), 100, &over);
		EXPECT_EQ(left, r.want) << r.name;
		EXPECT_EQ(over, r.want_over) << r.name;
	}
}

// ---- Simulated devices with parsed configurations ----

struct sim_cfg {
	int value;
	// A value of 125 therefore asks for 250 mA, and 251 asks for 502, just over a full 500 mA
	// port.
	int max_power;		/* bMaxPower, 2 mA units */
	int cls, sub, proto;	/* first interface; cls < 0: no interfaces */
};

// A device whose configurations look already parsed. udev.config points into the configs vector
// and the interface caches are freed by the destructor, so an object has to stay where it was
// built: a copy would free the same caches a second time.
struct sim_device {
	usb_device udev = {};
	std::vector<usb_host_config> configs;
	std::vector<usb_interface_cache *> caches;
	sim_device(int dev_class, unsigned int bus_mA, std::vector<sim_cfg> cfgs)
	{
		udev.descriptor.bDeviceClass = (u8)dev_class;
		udev.descriptor.bNumConfigurations = (u8)cfgs.size();
		udev.bus_mA = (unsigned short)bus_mA;
		udev.authorized = 1;
		// Sized once before any address is taken; growing the vector later would leave udev.config
		// pointing at released storage.
		configs.resize(cfgs.size());
		for (size_t i = 0; i < cfgs.size(); i++) {
			usb_host_config &c = configs[i];
			memset(&c, 0, sizeof(c));
			c.desc.bConfigurationValue = (u8)cfgs[i].value;
			c.desc.bMaxPower = (u8)cfgs[i].max_power;
			// With a negative class the configuration keeps bNumInterfaces at 0 and a null cache
			// entry, which is the case of a configuration without interfaces.
			if (cfgs[i].cls >= 0) {
				// The alternate settings follow the cache structure in the same block, so the
				// allocation adds room for exactly the one that num_altsetting announces.
				auto *ic = (usb_interface_cache *)calloc(1, sizeof(usb_interface_cache) + sizeof(usb_host_interface));
				ic->num_altsetting = 1;
				ic->altsetting[0].desc.bInterfaceClass = (u8)cfgs[i].cls;
				ic->altsetting[0].desc.bInterfaceSubClass = (u8)cfgs[i].sub;
				ic->altsetting[0].desc.bInterfaceProtocol = (u8)cfgs[i].proto;
				c.desc.bNumInterfaces = 1;
				c.intf_cache[0] = ic;
				caches.push_back(ic);
			}
		}
		udev.config = configs.data();
	}
	~sim_device()
	{
		for (auto *c : caches)
			free(c);
	}
};

// want is the bConfigurationValue chosen, or -1 for none. want_log is a piece of text the log must
// contain; null means the message is not checked.
struct choose_case {
	const char *name;
	int dev_class;
	unsigned int bus_mA;
	std::vector<sim_cfg> cfgs;
	int want;
	const char *want_log;
};

// A need above bus_mA rules a configuration out: 125 units are 250 mA, too much for 100. On a
// device of class 0 a vendor-specific first interface is only a fallback, so value 2 wins over
// value 1, yet 7 is taken when it is alone. On a device of class 0xff the first one that fits
// wins: 3 needs 502 mA and is rejected, so 4 is chosen and 5 does not matter. One row checks one
// message, which is why the same hungry device appears twice.
const choose_case choose_cases[] = {
	{"storage", 0, 500, {{1, 50, 8, 6, 0x50}}, 1, "configuration #1 chosen from 1 choice"},
	{"too_hungry", 0, 100, {{1, 125, 8, 6, 0x50}}, -1,
	 "rejected 1 configuration due to insufficient available bus power"},
	{"too_hungry_none_chosen", 0, 100, {{1, 125, 8, 6, 0x50}}, -1, "no configuration chosen from 1 choice"},
	{"rndis_then_cdc", 0, 500, {{1, 50, 2, 2, 0xff}, {2, 50, 2, 6, 0}}, 2, "configuration #2 chosen from 2 choices"},
	{"rndis_only", 0, 500, {{1, 50, 2, 2, 0xff}}, -1, "no configuration chosen"},
	{"activesync_first", 0, 500, {{1, 50, 0xef, 1, 1}, {2, 50, 8, 6, 0x50}}, 2, nullptr},
	{"vendor_device_first_that_fits", 0xff, 500, {{3, 251, 0xff, 0, 0}, {4, 50, 0xff, 0, 0}, {5, 50, 8, 6, 0x50}}, 4,
	 "rejected 1 configuration due"},
	{"vendor_interface_falls_back", 0, 500, {{1, 50, 0xff, 0, 0}, {2, 50, 3, 1, 1}}, 2, nullptr},
	{"vendor_interface_only", 0, 500, {{7, 50, 0xff, 0, 0}}, 7, "configuration #7 chosen"},
	{"no_interfaces_is_fallback", 0, 500, {{1, 50, -1, 0, 0}}, 1, nullptr},
	{"no_interfaces_then_real", 0, 500, {{1, 50, -1, 0, 0}, {2, 50, 3, 1, 1}}, 2, nullptr},
};

class ChooseConfiguration : public ::testing::TestWithParam<choose_case> {};
TEST_P(ChooseConfiguration, Picks)
{
	const choose_case &c = GetParam();
	sim_device d(c.dev_class, c.bus_mA, c.cfgs);
	(void)host_log_take();
	EXPECT_EQ(usb_choose_configuration(&d.udev), c.want);
	// The log was drained just before the call, so text left by an earlier case cannot satisfy the
	// search.
	std::string log = host_log_take();
	if (c.want_log) {
		EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
	}
}
INSTANTIATE_TEST_SUITE_P(Usb, ChooseConfiguration, ::testing::ValuesIn(choose_cases),
			 [](const ::testing::TestParamInfo<choose_case> &i) { return std::string(i.param.name); });

// Probing without authorization succeeds and announces the device but picks no configuration. The
// same device probed again once authorized gets configuration 1, its sole choice.
TEST(GenericDriver, UnauthorizedDeviceStaysUnconfigured)
{
	sim_device d(0, 500, {{1, 50, 8, 6, 0x50}});
	d.udev.authorized = 0;
	g_set_configuration = -100;
	(void)host_log_take();
	g_added = g_removed = 0;
	EXPECT_EQ(usb_generic_driver.probe(&d.udev), 0);
	EXPECT_EQ(g_set_configuration, -100);
	EXPECT_EQ(g_added, 1);	/* announced even so */
	EXPECT_NE(host_log_take().find("Device is not authorized for usage"), std::string::npos);
	d.udev.authorized = 1;
	EXPECT_EQ(usb_generic_driver.probe(&d.udev), 0);
	EXPECT_EQ(g_set_configuration, 1);
	EXPECT_EQ(g_added, 2);
	// Unbinding from a device still configured unconfigures it, after the news.
	usb_host_config active = {};
	// A non-null actconfig is what makes disconnect unconfigure the device. After it is cleared,
	// the second disconnect still announces the removal but leaves the recorded value at -100.
	d.udev.actconfig = &active;
	usb_generic_driver.disconnect(&d.udev);
	EXPECT_EQ(g_removed, 1);
	EXPECT_EQ(g_set_configuration, -1);
	d.udev.actconfig = nullptr;
	g_set_configuration = -100;
	usb_generic_driver.disconnect(&d.udev);
	EXPECT_EQ(g_removed, 2);
	EXPECT_EQ(g_set_configuration, -100);
}

// ---- System sleep ----

TEST(UsbSleep, AlreadySuspendedIsLeftAlone)
{
	usb_device udev = {};
	mutex_init(&udev.pm_mutex);
	usb_device parent = {};
	// A parent is what sets this device apart from a root hub, which has none; the second device
	// in this case leaves the pointer null for that reason.
	udev.parent = &parent;
	udev.state = USB_STATE_SUSPENDED;
	udev.speed = USB_SPEED_FULL;
	EXPECT_EQ(usb_suspend(&udev.dev, {PM_EVENT_SUSPEND}), 0);
	// Suspend notes that the device was asleep beforehand, and resume honours the note by leaving
	// it asleep.
	EXPECT_TRUE(udev.skip_sys_resume);
	EXPECT_EQ(usb_resume(&udev.dev, {PM_EVENT_RESUME}), 0);
	EXPECT_EQ(udev.state, USB_STATE_SUSPENDED);

	// A high-speed root hub is resumed anyway: here it has no driver.
	usb_device root = {};
	mutex_init(&root.pm_mutex);
	root.state = USB_STATE_SUSPENDED;
	root.speed = USB_SPEED_HIGH;
	EXPECT_EQ(usb_suspend(&root.dev, {PM_EVENT_SUSPEND}), 0);
	EXPECT_FALSE(root.skip_sys_resume);
	EXPECT_EQ(usb_resume(&root.dev, {PM_EVENT_RESUME}), -ENOTCONN);
	// Submission is open again even though the resume itself failed for want of a driver.
	EXPECT_TRUE(root.can_submit);

	// One that left while asleep is the disconnect path's business.
	usb_device gone = {};
	mutex_init(&gone.pm_mutex);
	gone.state = USB_STATE_NOTATTACHED;
	EXPECT_EQ(usb_resume(&gone.dev, {PM_EVENT_RESUME}), 0);
}

// Interfaces in a sleep: an automatic request stops at the first driver
// that refuses and resumes, newest first, those suspended before it; a
// system request logs the refusal, goes on and suspends the device, whose
// resume brings back the interfaces that slept.
TEST(UsbSleep, InterfaceRefusalsByRequestKind)
{
	usb_device parent = {};
	usb_device udev = {};
	mutex_init(&udev.pm_mutex);
	udev.parent = &parent;
	usb_state_init_unshared(&udev, USB_STATE_CONFIGURED);
	udev.can_submit = true;
	udev.dev.driver = &usb_generic_driver.driver;
	// Static because the driver callbacks are lambdas converted to plain function pointers and so
	// cannot capture a local. It is cleared first in case the test is repeated in the same
	// process.
	static std::vector<std::string> calls;
	calls.clear();
	usb_driver drv = {.name = "sleepy",
			  .suspend = [](usb_interface *i, pm_message_t m) {
				  // The minor serves here just as a label for the interface. An entry such as
				  // "s1:1026" means that interface 1 was asked to suspend with event 1026, which
				  // is the automatic flag plus the 2 of a plain suspend.
				  calls.push_back("s" + std::to_string(i->minor) + ":" + std::to_string(m.event));
				  // Interface 1 refuses both kinds of request, so the two halves of the case
				  // differ only in what the core makes of the refusal.
				  return i->minor == 1 ? -EIO : 0;
			  },
			  .resume = [](usb_interface *i) {
				  calls.push_back("r" + std::to_string(i->minor));
				  return 0;
			  }};
	usb_interface intf[3] = {};
	usb_host_config config = {};
	config.desc.bNumInterfaces = 3;
	for (int i = 0; i < 3; i++) {
		intf[i].minor = i;
		intf[i].dev.parent = &udev.dev;
		intf[i].dev.driver = &drv.driver;
		// Bound and active is the state a successful probe or claim leaves an interface in.
		intf[i].condition = USB_INTERFACE_BOUND;
		intf[i].is_active = 1;
		config.interface[i] = &intf[i];
	}
	udev.actconfig = &config;

	EXPECT_EQ(usb_external_suspend_device(&udev, {PM_EVENT_AUTO | PM_EVENT_SUSPEND}), -EIO);
	// The walk ends at interface 1, so interface 2 is not asked at all, and interface 0, already
	// asleep, is woken again. The device is left exactly as it was, still accepting transfers.
	EXPECT_EQ(calls, (std::vector<std::string>{"s0:1026", "s1:1026", "r0"}));
	EXPECT_EQ(intf[0].is_active, 1u);
	EXPECT_EQ(intf[1].is_active, 1u);
	EXPECT_EQ(intf[2].is_active, 1u);
	EXPECT_TRUE(udev.can_submit);

	calls.clear();
	(void)host_log_take();
	EXPECT_EQ(usb_suspend(&udev.dev, {PM_EVENT_SUSPEND}), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"s0:2", "s1:2", "s2:2"}));
	EXPECT_NE(host_log_take().find("suspend error -5"), std::string::npos);
	EXPECT_EQ(intf[0].is_active, 0u);
	// The interface that refused keeps its active mark. The resume below relies on that mark to
	// wake 0 and 2 and pass over 1, which did not sleep.
	EXPECT_EQ(intf[1].is_active, 1u);
	EXPECT_EQ(intf[2].is_active, 0u);
	EXPECT_FALSE(udev.can_submit);

	calls.clear();
	EXPECT_EQ(usb_resume(&udev.dev, {PM_EVENT_RESUME}), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"r0", "r2"}));
	EXPECT_EQ(intf[0].is_active, 1u);
	EXPECT_EQ(intf[2].is_active, 1u);
	EXPECT_TRUE(udev.can_submit);
}

// ---- Matching and quirks ----

struct intf_fixture {
	usb_device udev = {};
	usb_host_interface alt = {};
	usb_interface intf = {};
	intf_fixture(int dev_class, u16 vendor, u16 bcd, int intf_class)
	{
		udev.descriptor.bDeviceClass = (u8)dev_class;
		udev.descriptor.idVendor = vendor;
		// Fixed for every fixture; the run-time id "0627 1234" matches because of it.
		udev.descriptor.idProduct = 0x1234;
		udev.descriptor.bcdDevice = bcd;
		alt.desc.bInterfaceClass = (u8)intf_class;
		intf.altsetting = intf.cur_altsetting = &alt;
		intf.num_altsetting = 1;
		intf.dev.parent = &udev.dev;
	}
};

TEST(UsbMatch, VendorClassNeedsTheVendor)
{
	intf_fixture f(0xff, 0x05e3, 0x0100, 8);
	// An id that names only an interface class must not match a device whose own class is vendor
	// specific, because interface classes mean nothing there without the vendor. Adding the right
	// vendor makes the same id match, and a vendor off by one does not.
	usb_device_id by_class = {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 8};
	EXPECT_EQ(usb_match_one_id(&f.intf, &by_class), 0);
	usb_device_id with_vendor = by_class;
	with_vendor.match_flags |= USB_DEVICE_ID_MATCH_VENDOR;
	with_vendor.idVendor = 0x05e3;
	EXPECT_EQ(usb_match_one_id(&f.intf, &with_vendor), 1);
	with_vendor.idVendor = 0x05e4;
	EXPECT_EQ(usb_match_one_id(&f.intf, &with_vendor), 0);
	// On a device of class 0 the interface class alone decides.
	intf_fixture g(0, 0x05e3, 0x0100, 8);
	EXPECT_EQ(usb_match_one_id(&g.intf, &by_class), 1);
	EXPECT_EQ(usb_match_one_id(&g.intf, nullptr), 0);
}

TEST(UsbMatch, ReleaseBoundsInclusive)
{
	usb_device_id id = {.match_flags = USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI,
			    .bcdDevice_lo = 0x0100, .bcdDevice_hi = 0x0200};
	// The outer values lie one step beyond each bound, so a strict comparison at either end, or a
	// bound left unchecked, fails a row.
	for (auto [bcd, want] : {std::pair{0x00ffu, 0}, {0x0100u, 1}, {0x0150u, 1}, {0x0200u, 1}, {0x0201u, 0}}) {
		intf_fixture f(0, 1, (u16)bcd, 3);
		EXPECT_EQ(usb_match_one_id(&f.intf, &id), want) << std::hex << bcd;
	}
}

TEST(UsbMatch, TableEndsAtZeroRow)
{
	intf_fixture f(0, 0x1111, 0x0100, 3);
	// The row after the empty one would match any interface of class 3. Device g is of that class
	// with a different vendor, so a null result for it shows that the search stopped at the empty
	// row.
	const usb_device_id table[] = {
		{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 8},
		{.match_flags = USB_DEVICE_ID_MATCH_VENDOR, .idVendor = 0x1111, .driver_info = 7},
		{},
		{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 3},
	};
	const usb_device_id *id = usb_match_id(&f.intf, table);
	ASSERT_NE(id, nullptr);
	EXPECT_EQ(id->driver_info, 7ul);
	intf_fixture g(0, 0x2222, 0x0100, 3);
	EXPECT_EQ(usb_match_id(&g.intf, table), nullptr);
	EXPECT_EQ(usb_match_id(&g.intf, nullptr), nullptr);
}

TEST(UsbMatch, DynamicIdsFromNewId)
{
	usb_driver drv = {};
	// This driver is not registered, so the lock and list that matching and storing ids depend on
	// are set up by hand.
	spin_lock_init(&drv.dynids.lock);
	INIT_LIST_HEAD(&drv.dynids.list);
	intf_fixture f(0, 0x0627, 0x0100, 3);
	EXPECT_EQ(usb_match_dynamic_id(&f.intf, &drv), nullptr);
	// An id needs both a vendor and a product in hexadecimal. One number alone, or text that is
	// not a number, is refused and adds nothing to the list.
	EXPECT_EQ(usb_store_new_id(&drv.dynids, &drv.driver, "0627", 4), -EINVAL);
	EXPECT_EQ(usb_store_new_id(&drv.dynids, &drv.driver, "zz 1", 4), -EINVAL);
	// Success returns the length of the whole write, newline included: 4 + 1 + 4 + 1 = 10.
	EXPECT_EQ(usb_store_new_id(&drv.dynids, &drv.driver, "0627 1234\n", 10), 10);
	const usb_device_id *id = usb_match_dynamic_id(&f.intf, &drv);
	ASSERT_NE(id, nullptr);
	// A run-time id compares vendor and product together, so changing the product by one below is
	// enough to lose the match.
	EXPECT_EQ(id->match_flags, USB_DEVICE_ID_MATCH_DEVICE);
	f.udev.descriptor.idProduct = 0x1235;
	EXPECT_EQ(usb_match_dynamic_id(&f.intf, &drv), nullptr);
	while (!list_empty(&drv.dynids.list)) {
		// The stored entries were allocated when the ids were written and drv is a local, so they
		// are unlinked and freed here, before the list head goes away.
		usb_dynid *d = list_first_entry(&drv.dynids.list, usb_dynid, node);
		list_del(&d->node);
		kfree(d);
	}
}

// Claiming by another driver: a claim the device model refuses leaves the
// interface free and its private data unset, so the claimer's later
// release has nothing dangling to undo and a retry can succeed.
TEST(UsbClaim, RefusedBindLeavesTheInterfaceFree)
{
	intf_fixture f(0, 0x1111, 0x0100, 8);
	mutex_init(&f.udev.pm_mutex);
	// Marks the interface as registered, which sends the claim through device_bind_driver, where
	// g_bind_result can refuse it.
	f.intf.dev.kobj.state_in_sysfs = 1;
	usb_driver drv = {.name = "claimer"}, other = {.name = "other"};
	int priv = 0;
	g_bind_result = -EEXIST;
	EXPECT_EQ(usb_driver_claim_interface(&drv, &f.intf, &priv), -EEXIST);
	EXPECT_EQ(f.intf.dev.driver, nullptr);
	EXPECT_EQ(usb_get_intfdata(&f.intf), nullptr);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_UNBOUND);
	EXPECT_EQ(f.intf.is_active, 0u);
	// The retry uses the same interface with nothing reset by hand, so it succeeds only if the
	// refused claim undid all it had set.
	g_bind_result = 0;
	EXPECT_EQ(usb_driver_claim_interface(&drv, &f.intf, &priv), 0);
	EXPECT_EQ(f.intf.dev.driver, &drv.driver);
	EXPECT_EQ(usb_get_intfdata(&f.intf), &priv);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_BOUND);
	EXPECT_EQ(f.intf.is_active, 1u);
	// A claimed interface counts as in use once, which holds off automatic suspend until the count
	// is dropped.
	EXPECT_EQ(atomic_read(&f.intf.pm_usage_cnt), 1);
	// Taken: another claimer changes nothing.
	EXPECT_EQ(usb_driver_claim_interface(&other, &f.intf, nullptr), -EBUSY);
	EXPECT_EQ(f.intf.dev.driver, &drv.driver);
	EXPECT_EQ(usb_get_intfdata(&f.intf), &priv);
	// Back to the default for later cases, and the entry keyed by this local interface goes with
	// it.
	g_bind_result = -ENOSYS;
	g_drvdata.erase(&f.intf.dev);
}

// Releasing: only by the driver that holds the interface, only once it is
// bound; an interface not yet registered is unbound in place.
TEST(UsbClaim, ReleaseByTheHolderOnceBound)
{
	intf_fixture f(0, 0x1111, 0x0100, 8);
	mutex_init(&f.udev.pm_mutex);
	mutex_init(&f.intf.dev.mutex);
	static int disconnects;
	disconnects = 0;
	usb_driver drv = {.name = "claimer", .disconnect = [](usb_interface *) { disconnects++; }};
	usb_driver other = {.name = "other"};
	int priv = 0;
	// The fixture leaves state_in_sysfs at 0, so this claim succeeds although binding through the
	// device model would return -ENOSYS.
	ASSERT_EQ(usb_driver_claim_interface(&drv, &f.intf, &priv), 0);
	usb_driver_release_interface(&other, &f.intf);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_BOUND);
	// Forced by hand to imitate a claim still in progress: even the rightful holder's release must
	// then leave the driver in place and call no disconnect.
	f.intf.condition = USB_INTERFACE_BINDING;
	usb_driver_release_interface(&drv, &f.intf);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_BINDING);
	EXPECT_EQ(f.intf.dev.driver, &drv.driver);
	EXPECT_EQ(disconnects, 0);
	f.intf.condition = USB_INTERFACE_BOUND;
	usb_driver_release_interface(&drv, &f.intf);
	EXPECT_EQ(disconnects, 1);
	EXPECT_EQ(f.intf.dev.driver, nullptr);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_UNBOUND);
	EXPECT_EQ(f.intf.is_active, 0u);
	EXPECT_EQ(usb_get_intfdata(&f.intf), nullptr);
	g_drvdata.erase(&f.intf.dev);
}

// Binding through the device model's probe and remove: a refusal, by the
// driver or by the pending switch to alternate setting 0, leaves the
// interface unbound with its queued reset cancelled, the condition already
// one that a reset waiting for the lock gives up on; an unbind from a
// non-zero setting that cannot switch back leaves the switch pending.
TEST(UsbBind, ProbeAndUnbindConditions)
{
	intf_fixture f(0, 0x1111, 0x0100, 8);
	usb_state_init_unshared(&f.udev, USB_STATE_CONFIGURED);
	f.udev.authorized = 1;
	f.intf.reset_ws.func = [](work_item *) {};
	static int probe_result, probes;
	// Counts entries into the driver's own probe, which separates a refusal by the driver from one
	// by the core before the driver was reached.
	probes = 0;
	static const usb_device_id ids[] = {{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 8}, {}};
	usb_driver drv = {.name = "bind",
			  .probe = [](usb_interface *, const usb_device_id *) { probes++; return probe_result; },
			  .disconnect = [](usb_interface *) {},
			  .id_table = ids};
	(void)usb_register_driver(&drv);	/* fills the device-model callbacks */
	// Registration itself fails, since driver_register returns -ENOSYS here, but the probe and
	// remove callbacks are filled in before that. The case calls them directly, so it stops if
	// they are missing.
	ASSERT_NE(drv.driver.probe, nullptr);
	f.intf.dev.driver = &drv.driver;

	probe_result = -EIO;
	g_reset_cancels = 0;
	EXPECT_EQ(drv.driver.probe(&f.intf.dev), -EIO);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_UNBOUND);
	EXPECT_EQ(f.intf.is_active, 0u);
	EXPECT_EQ(g_reset_cancels, 1);
	EXPECT_EQ(g_condition_at_cancel, USB_INTERFACE_UNBOUND);

	f.intf.needs_altsetting0 = 1;
	// The pending switch to setting 0 comes before the driver's probe. Its failure becomes the
	// result of the bind, the probe count stays at 1, and the flag stays set so that the next
	// attempt tries the switch again.
	g_set_interface_result = -EPIPE;
	EXPECT_EQ(drv.driver.probe(&f.intf.dev), -EPIPE);
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(f.intf.needs_altsetting0, 1u);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_UNBOUND);

	// With both steps succeeding, the pending switch is used up and the interface ends bound,
	// active and in use once.
	probe_result = 0;
	g_set_interface_result = 0;
	EXPECT_EQ(drv.driver.probe(&f.intf.dev), 0);
	EXPECT_EQ(f.intf.needs_altsetting0, 0u);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_BOUND);
	EXPECT_EQ(f.intf.is_active, 1u);
	EXPECT_EQ(atomic_read(&f.intf.pm_usage_cnt), 1);

	// Pretends the driver selected setting 1. The remove then has to go back to 0; when that fails
	// it still returns 0 and records the switch as owed, so the next probe has to make it first.
	f.alt.desc.bAlternateSetting = 1;
	g_set_interface_result = -EPIPE;
	g_reset_cancels = 0;
	EXPECT_EQ(drv.driver.remove(&f.intf.dev), 0);
	EXPECT_EQ(f.intf.condition, USB_INTERFACE_UNBOUND);
	EXPECT_EQ(f.intf.needs_altsetting0, 1u);
	EXPECT_EQ(g_reset_cancels, 1);
	EXPECT_NE(g_condition_at_cancel, USB_INTERFACE_BOUND);
	EXPECT_NE(g_condition_at_cancel, USB_INTERFACE_BINDING);

	// Not authorized: refused before any row is looked for.
	f.udev.authorized = 0;
	EXPECT_EQ(drv.driver.probe(&f.intf.dev), -ENODEV);
	// Two entries in total: the probe that returned -EIO and the one that succeeded. Neither the
	// failed switch nor the unauthorized attempt reached the driver.
	EXPECT_EQ(probes, 2);
	g_set_interface_result = -ENOSYS;
	g_drvdata.erase(&f.intf.dev);
}

// Deregistration: the device model unbinds the driver's interfaces while
// the run-time ids their probes matched are still there; only then are
// the ids freed.
TEST(UsbMatch, DeregisterFreesIdsAfterTheUnbind)
{
	usb_driver drv = {.name = "dyn"};
	spin_lock_init(&drv.dynids.lock);
	INIT_LIST_HEAD(&drv.dynids.list);
	ASSERT_EQ(usb_store_new_id(&drv.dynids, &drv.driver, "0627 0001", 9), 9);
	static bool ids_at_unregister;
	ids_at_unregister = false;
	// Looks at the list from inside driver_unregister. An interface unbound at that moment may
	// still use the id it matched, so an empty list here would mean the ids were freed too early.
	g_on_unregister = [](device_driver *d) { ids_at_unregister = !list_empty(&to_usb_driver(d)->dynids.list); };
	usb_deregister(&drv);
	g_on_unregister = nullptr;
	EXPECT_TRUE(ids_at_unregister);
	EXPECT_TRUE(list_empty(&drv.dynids.list));
}

TEST(UsbQuirks, TableAndPersist)
{
	usb_device udev = {};
	udev.descriptor.idVendor = 0x046d;
	udev.descriptor.idProduct = 0xc122;
	(void)host_log_take();
	usb_detect_quirks(&udev);
	// Equality means that the matching row contributes its own flag and nothing else is added.
	EXPECT_EQ(udev.quirks, (u32)USB_QUIRK_DELAY_INIT);
	EXPECT_NE(host_log_take().find("USB quirks for this device: 40"), std::string::npos);
	EXPECT_TRUE(udev.persist_enabled);
	// The last row of the table still counts.
	usb_device last = {};
	last.descriptor.idVendor = 0x8086;
	last.descriptor.idProduct = 0xf1a5;
	usb_detect_quirks(&last);
	EXPECT_EQ(last.quirks, (u32)USB_QUIRK_RESET_RESUME);
	usb_device plain = {};
	plain.descriptor.idVendor = 0x0627;
	plain.descriptor.idProduct = 0x0001;
	(void)host_log_take();
	usb_detect_quirks(&plain);
	EXPECT_EQ(plain.quirks, 0u);
	EXPECT_TRUE(plain.persist_enabled);
	// A device in no row gets no quirk and causes no message either; the log was drained before
	// the call so the earlier devices' lines do not count.
	EXPECT_EQ(host_log_take().find("quirks"), std::string::npos);
}

// ---- sysfs texts ----

TEST(UsbSysfs, DescriptorsConcatenated)
{
	usb_device udev = {};
	// Every byte holds its own offset, so a read shows by its values where it started.
	// bNumConfigurations, at offset 17, is the exception and is set to 2 next.
	for (unsigned int i = 0; i < sizeof(udev.descriptor); i++)
		((u8 *)&udev.descriptor)[i] = (u8)i;
	udev.descriptor.bNumConfigurations = 2;
	usb_host_config configs[2] = {};
	char c0[32], c1[20];
	memset(c0, 0xa0, sizeof(c0));
	memset(c1, 0xb0, sizeof(c1));
	char *raw[2] = {c0, c1};
	// The first configuration was cut to 25 bytes when parsed: only those count.
	configs[0].desc.wTotalLength = 25;
	configs[1].desc.wTotalLength = 20;
	udev.config = configs;
	udev.rawdescriptors = raw;
	char buf[128];
	// The file is the 18-byte device descriptor followed by each configuration at its
	// wTotalLength: 18 + 25 + 20 = 63. The first buffer has 32 bytes, but the last 7 must not
	// appear.
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 0, sizeof(buf)), 18 + 25 + 20);
	EXPECT_EQ((u8)buf[16], 16);
	EXPECT_EQ((u8)buf[17], 2);	/* bNumConfigurations */
	EXPECT_EQ((u8)buf[18], 0xa0);
	EXPECT_EQ((u8)buf[18 + 24], 0xa0);
	// Offset 43 is where the second configuration starts, straight after the 25 counted bytes of
	// the first.
	EXPECT_EQ((u8)buf[18 + 25], 0xb0);
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 10, 4), 4);
	EXPECT_EQ(memcmp(buf, "\x0a\x0b\x0c\x0d", 4), 0);
	// Across the boundary between the device and the first configuration.
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 16, 4), 4);
	EXPECT_EQ((u8)buf[0], 16);
	EXPECT_EQ((u8)buf[2], 0xa0);
	// Offset 62 is the last byte: a request for 8 returns the 1 that is there. From offset 63 on,
	// a read returns 0, the usual end of file, however far beyond it starts.
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 18 + 25 + 19, 8), 1);
	EXPECT_EQ((u8)buf[0], 0xb0);
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 18 + 25 + 20, 8), 0);
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 65553, 8), 0);
	// An unconfigurable device still shows its device descriptor.
	udev.descriptor.bNumConfigurations = 0;
	EXPECT_EQ(usb_read_descriptors(&udev, buf, 0, sizeof(buf)), 18);
}

// A deauthorization frees the configurations under the device lock: the
// readers of what it frees wait for it and then find the device bare.
TEST(UsbSysfs, ReadersWaitForTheDeauthorization)
{
	// Static so that the capture-free hook can reach them. They are assigned afresh below because
	// static storage keeps its contents if the test runs again.
	static usb_device udev;
	static usb_host_config config;
	static char raw[9], freed[8];
	udev = {};
	config = {};
	mutex_init(&udev.dev.mutex);
	udev.descriptor.bLength = 18;
	udev.descriptor.bNumConfigurations = 1;
	config.desc.wTotalLength = sizeof(raw);
	config.desc.bConfigurationValue = 1;
	udev.config = &config;
	static char *raws[1] = {raw};
	udev.rawdescriptors = raws;
	udev.actconfig = &config;
	// Cleared first so that the assertion after the call proves this call handed over an
	// attribute, not an earlier one.
	g_bin_attr = nullptr;
	(void)usb_create_sysfs_dev_files(&udev);
	ASSERT_NE(g_bin_attr, nullptr);
	const device_attribute *cfg_attrs[] = {nullptr, nullptr};
	// The attribute array ends with a null pointer. The two wanted here go through the active
	// configuration, one for its string and one for its number, which is why they have to wait for
	// the lock.
	for (attribute *const *a = usb_device_groups[0]->attrs; *a; a++) {
		if (strcmp((*a)->name, "configuration") == 0)
			cfg_attrs[0] = container_of(*a, device_attribute, attr);
		if (strcmp((*a)->name, "bConfigurationValue") == 0)
			cfg_attrs[1] = container_of(*a, device_attribute, attr);
	}
	ASSERT_NE(cfg_attrs[0], nullptr);
	ASSERT_NE(cfg_attrs[1], nullptr);

	// Halfway: the buffers are gone, the pointers not yet cleared.
	auto halfway = [] {
		// The case itself takes the lock on behalf of the deauthorization; the reader called next
		// finds it held and ends up in the contention hook.
		usb_lock_device(&udev);
		memset(raw, 0xdd, sizeof(raw));
		// The last byte keeps its zero, so a reader that wrongly looks at the string gets visible
		// rubbish that still ends.
		memset(freed, 0xdd, sizeof(freed) - 1);
		config.string = freed;
	};
	// Finishes the deauthorization when a reader meets the lock: clears the pointers and the
	// count, then unlocks. A reader that skipped the lock would not run this, so it would return
	// the 0xdd bytes and leave the lock held, and both are checked.
	g_on_contended = [](mutex *m) {
		EXPECT_EQ(m, &udev.dev.mutex);
		udev.actconfig = nullptr;
		udev.config = nullptr;
		udev.rawdescriptors = nullptr;
		udev.descriptor.bNumConfigurations = 0;
		usb_unlock_device(&udev);
	};
	char buf[PAGE_SIZE];
	halfway();
	// Only the device descriptor remains: with bNumConfigurations at 0 the read gives 18 bytes and
	// touches no configuration.
	EXPECT_EQ(g_bin_attr->read(&udev.dev.kobj, g_bin_attr, buf, 0, sizeof(buf)), 18);
	EXPECT_FALSE(mutex_is_locked(&udev.dev.mutex));
	for (const device_attribute *attr : cfg_attrs) {
		// The hook cleared this pointer in the previous round. Without restoring it the attribute
		// would find the device bare from the start and show nothing about waiting.
		udev.actconfig = &config;
		halfway();
		// A length of 0 is the empty text of a device with no active configuration.
		EXPECT_EQ(attr->show(&udev.dev, const_cast<device_attribute *>(attr), buf), 0) << attr->attr.name;
		EXPECT_FALSE(mutex_is_locked(&udev.dev.mutex)) << attr->attr.name;
	}
	g_on_contended = nullptr;
}

struct interval_case {
	u8 addr, attr, binterval;
	usb_device_speed speed;
	const char *want;
};
// At high speed, interrupt and isochronous intervals are 2^(bInterval-1) units of 125 us: 4 gives
// 8 * 125 us = 1ms and 3 gives 500us. At full speed interrupt values are plain milliseconds, while
// isochronous ones are powers of two of 1 ms. High-speed bulk OUT and control count 125 us units
// directly, so 8 is 1ms and 2 is 250us; bulk IN, and bulk or control at full speed, have no
// interval and show 0ms.
const interval_case interval_cases[] = {
	{0x81, USB_ENDPOINT_XFER_INT, 10, USB_SPEED_FULL, "10ms\n"},
	{0x81, USB_ENDPOINT_XFER_INT, 4, USB_SPEED_HIGH, "1ms\n"},
	{0x81, USB_ENDPOINT_XFER_INT, 1, USB_SPEED_HIGH, "125us\n"},
	{0x81, USB_ENDPOINT_XFER_INT, 255, USB_SPEED_FULL, "255ms\n"},
	{0x81, USB_ENDPOINT_XFER_ISOC, 1, USB_SPEED_FULL, "1ms\n"},
	{0x81, USB_ENDPOINT_XFER_ISOC, 3, USB_SPEED_HIGH, "500us\n"},
	{0x81, USB_ENDPOINT_XFER_BULK, 5, USB_SPEED_HIGH, "0ms\n"},
	{0x02, USB_ENDPOINT_XFER_BULK, 8, USB_SPEED_HIGH, "1ms\n"},
	{0x02, USB_ENDPOINT_XFER_BULK, 8, USB_SPEED_FULL, "0ms\n"},
	{0x00, USB_ENDPOINT_XFER_CONTROL, 2, USB_SPEED_HIGH, "250us\n"},
	{0x00, USB_ENDPOINT_XFER_CONTROL, 2, USB_SPEED_FULL, "0ms\n"},
};
TEST(UsbSysfs, EndpointInterval)
{
	for (const interval_case &c : interval_cases) {
		usb_endpoint_descriptor d = {};
		d.bEndpointAddress = c.addr;
		d.bmAttributes = c.attr;
		d.bInterval = c.binterval;
		char buf[32];
		usb_ep_interval_text(&d, c.speed, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.want) << "address " << (int)c.addr << " type " << (int)c.attr << " bInterval "
					  << (int)c.binterval << " speed " << c.speed;
	}
}

// An interface attribute by name, as sysfs would call it.
const device_attribute *intf_attr(const char *name)
{
	// Both the list of groups and each group's attributes end with a null pointer. The
	// container_of relies on the attributes being embedded in a device_attribute. An unknown name
	// gives null, which the caller has to check.
	for (const attribute_group *const *g = usb_interface_groups; *g; g++)
		for (attribute *const *a = (*g)->attrs; *a; a++)
			if (strcmp((*a)->name, name) == 0)
				return container_of(*a, device_attribute, attr);
	return nullptr;
}

// Removing an interface (a disconnect, a configuration change) holds the
// device lock and waits for the interface's readers: this one must not
// wait for the device lock in turn.
TEST(UsbSysfs, SupportsAutosuspendBesideTheDeviceLock)
{
	intf_fixture f(0, 0x1111, 0x0100, 3);
	mutex_init(&f.udev.dev.mutex);
	mutex_init(&f.intf.dev.mutex);
	const device_attribute *attr = intf_attr("supports_autosuspend");
	ASSERT_NE(attr, nullptr);
	usb_driver no_autosuspend = {.name = "plain"}, autosuspend = {.name = "sleepy"};
	autosuspend.supports_autosuspend = 1;
	const struct {
		device_driver *drv;
		const char *want;
	} rows[] = {{nullptr, "1\n"}, {&no_autosuspend.driver, "0\n"}, {&autosuspend.driver, "1\n"}};
	// Held through all the reads, as a disconnect would hold it. A show method that asked for it
	// with mutex_lock_interruptible would find it taken, and with no hook set that fails the case.
	usb_lock_device(&f.udev);
	for (const auto &r : rows) {
		f.intf.dev.driver = r.drv;
		char buf[PAGE_SIZE];
		// Two bytes are the digit and the newline. An interface without a driver counts as
		// supporting autosuspend, since there is no driver to object.
		ASSERT_EQ(attr->show(&f.intf.dev, const_cast<device_attribute *>(attr), buf), 2);
		EXPECT_STREQ(buf, r.want);
	}
	usb_unlock_device(&f.udev);
	// The interface's own lock is what keeps the driver in place.
	EXPECT_TRUE(mutex_trylock(&f.intf.dev.mutex));
	// Getting this lock also shows that the reads gave it back, one for each row.
	mutex_unlock(&f.intf.dev.mutex);
}

// ---- Minors of the shared major ----

int fake_open(inode *, file *) { return 0; }
const file_operations fake_fops = {.open = fake_open};

// An interface with no minor yet. The constructor stores -1 because a zeroed structure would look
// as if it already owned minor 0, and registering it would be refused as a duplicate.
struct minor_owner {
	usb_interface intf = {};
	minor_owner() { intf.minor = -1; }
};

TEST(UsbMinors, AllocatedFromTheBaseAndNamed)
{
	const usb_class_driver drv = {.name = "hiddev%d", .devnode = nullptr, .fops = &fake_fops, .minor_base = 96};
	g_class_creates = g_class_destroys = 0;
	minor_owner a, b;
	// The lowest free minor from minor_base up is taken, and the name uses the distance from that
	// base: 97 - 96 makes the second node "hiddev1".
	ASSERT_EQ(usb_register_dev(&a.intf, &drv), 0);
	ASSERT_EQ(usb_register_dev(&b.intf, &drv), 0);
	EXPECT_EQ(a.intf.minor, 96);
	EXPECT_EQ(b.intf.minor, 97);
	EXPECT_STREQ(a.intf.usb_dev->init_name, "hiddev0");
	EXPECT_STREQ(b.intf.usb_dev->init_name, "hiddev1");
	EXPECT_EQ(a.intf.usb_dev->devt, MKDEV(USB_MAJOR, 96));
	EXPECT_EQ(g_class_creates, 1);
	// An interface holds one minor at a time, so a second registration is refused and the first
	// stays as it was.
	EXPECT_EQ(usb_register_dev(&a.intf, &drv), -EADDRINUSE);

	usb_deregister_dev(&a.intf, &drv);
	EXPECT_EQ(a.intf.minor, -1);
	// The class is shared by all registered interfaces; b still holds a minor, so it stays. It
	// goes with the last one, and the repeated deregistration of b must not drop it a second time.
	EXPECT_EQ(g_class_destroys, 0);
	// The freed minor is the first one handed out again.
	ASSERT_EQ(usb_register_dev(&a.intf, &drv), 0);
	EXPECT_EQ(a.intf.minor, 96);
	usb_deregister_dev(&a.intf, &drv);
	usb_deregister_dev(&b.intf, &drv);
	usb_deregister_dev(&b.intf, &drv);	/* a second time: nothing */
	EXPECT_EQ(g_class_destroys, 1);
	EXPECT_TRUE(g_devts.empty());
	// The class comes back with the next registration.
	ASSERT_EQ(usb_register_dev(&a.intf, &drv), 0);
	EXPECT_EQ(g_class_creates, 2);
	usb_deregister_dev(&a.intf, &drv);
}

TEST(UsbMinors, FullAndRefused)
{
	const usb_class_driver no_fops = {.name = "x%d", .devnode = nullptr, .fops = nullptr, .minor_base = 0};
	minor_owner o;
	// Without file operations an open could not be passed on, so the driver is refused before a
	// minor is spent.
	EXPECT_EQ(usb_register_dev(&o.intf, &no_fops), -EINVAL);
	// From base 250 the minors up to 255 leave exactly six places. The seventh interface gets
	// -EXFULL and keeps its -1, so it holds nothing that would need giving back.
	const usb_class_driver drv = {.name = "hiddev%d", .devnode = nullptr, .fops = &fake_fops, .minor_base = 250};
	std::vector<minor_owner> owners(7);
	for (int i = 0; i < 6; i++)
		ASSERT_EQ(usb_register_dev(&owners[i].intf, &drv), 0) << i;
	EXPECT_EQ(owners[5].intf.minor, 255);
	EXPECT_EQ(usb_register_dev(&owners[6].intf, &drv), -EXFULL);
	EXPECT_EQ(owners[6].intf.minor, -1);
	g_class_destroys = 0;
	for (int i = 0; i < 6; i++)
		usb_deregister_dev(&owners[i].intf, &drv);
	EXPECT_EQ(g_class_destroys, 1);
	EXPECT_TRUE(g_devts.empty());
}

TEST(UsbMinors, OpenRoutesToTheOwner)
{
	const usb_class_driver drv = {.name = "hiddev%d", .devnode = nullptr, .fops = &fake_fops, .minor_base = 96};
	minor_owner o;
	ASSERT_EQ(usb_register_dev(&o.intf, &drv), 0);
	inode ino = {};
	file f = {};
	ino.i_rdev = MKDEV(USB_MAJOR, 96);
	EXPECT_EQ(usb_open(&ino, &f), 0);
	// The open replaces the file's operations with those of the minor's owner, so later calls on
	// the file go straight to that driver.
	EXPECT_EQ(f.f_op, &fake_fops);
	file g = {};
	ino.i_rdev = MKDEV(USB_MAJOR, 97);
	EXPECT_EQ(usb_open(&ino, &g), -ENODEV);
	usb_deregister_dev(&o.intf, &drv);
	// The same number that opened before must fail once its owner is gone, because the stale
	// operations may no longer be reached.
	ino.i_rdev = MKDEV(USB_MAJOR, 96);
	EXPECT_EQ(usb_open(&ino, &g), -ENODEV);
}

// A registration on another processor while a minor is given back: it
// waits for the old node to go, then gets the minor and its name.
TEST(UsbMinors, FreedMinorReusedOnlyOnceItsNodeIsGone)
{
	static const usb_class_driver drv = {.name = "hiddev%d", .devnode = nullptr, .fops = &fake_fops, .minor_base = 96};
	static minor_owner old_owner, new_owner;
	static int raced;
	// Set again here because the owners are static and a repeated run would otherwise start with
	// old minors.
	old_owner.intf.minor = new_owner.intf.minor = -1;
	raced = -1;
	// It takes 96, which puts the contested minor at 97 and keeps the class alive while the old
	// owner leaves.
	minor_owner keeper;	/* holds the class across the change */
	ASSERT_EQ(usb_register_dev(&keeper.intf, &drv), 0);
	ASSERT_EQ(usb_register_dev(&old_owner.intf, &drv), 0);
	ASSERT_EQ(old_owner.intf.minor, 97);
	// Plays the other processor while the old node still exists. With a writer inside, that
	// processor would be waiting, so nothing is tried. With none, it registers at once, and if
	// minor 97 is already free it meets the old node and gets -EEXIST.
	g_on_device_destroy = [](dev_t) {
		if (g_rwsem_writers == 0)
			raced = usb_register_dev(&new_owner.intf, &drv);
	};
	usb_deregister_dev(&old_owner.intf, &drv);
	g_on_device_destroy = nullptr;
	if (raced != -1)
		EXPECT_EQ(raced, 0) << "the minor came back while its old node was still there";
	else
		EXPECT_EQ(usb_register_dev(&new_owner.intf, &drv), 0);
	EXPECT_EQ(new_owner.intf.minor, 97);
	ASSERT_NE(new_owner.intf.usb_dev, nullptr);
	EXPECT_STREQ(new_owner.intf.usb_dev->init_name, "hiddev1");
	usb_deregister_dev(&new_owner.intf, &drv);
	usb_deregister_dev(&keeper.intf, &drv);
	EXPECT_TRUE(g_devts.empty());
}

TEST(UsbMinors, NodeNames)
{
	char name[20];
	usb_class_node_name("hiddev%d", 3, name, sizeof(name));
	EXPECT_STREQ(name, "hiddev3");
	// Directories up to the last slash are dropped from the formatted name. When nothing follows
	// the slash, as in "dir/", the whole name is kept, since an empty one would be useless.
	usb_class_node_name("usb/lp%d", 0, name, sizeof(name));
	EXPECT_STREQ(name, "lp0");
	usb_class_node_name("dir/", 0, name, sizeof(name));
	EXPECT_STREQ(name, "dir/");
	// The buffer of 20 holds 19 characters and the terminating zero, so a longer name is cut and
	// still properly ended.
	usb_class_node_name("averyveryverylongname%d", 12, name, sizeof(name));
	EXPECT_STREQ(name, "averyveryverylongna");
}

}  // namespace
