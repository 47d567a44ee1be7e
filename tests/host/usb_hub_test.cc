// The hub driver and enumeration over a simulated external hub and the
// devices on its ports: the hub's class requests and each device's
// standard ones are answered by the simulation, so the hub thread's port
// handling and the enumeration's steps can be followed request by request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "host_support.h"
#include "drivers/usb/core/hub.h"
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/moduleparam.h"
#include "vorix/timer.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"
#include "vorix/workqueue.h"
#include "vx_libc.h"

[[gnu::used]] static auto *const keep_vsnprintf = &vx_vsnprintf;

namespace {
constexpr int NPORTS = 4;

struct sim_port {
	u16 status = USB_PORT_STAT_POWER;
	u16 change = 0;
	int power_sets = 0;		/* SET_FEATURE(POWER) seen */
	bool enable_late = false;	/* a reset ends first, the port is enabled a poll later */
	bool enabling = false;
	bool full_speed = false;	/* the device is not high-speed: it goes through the TT */
	int reset_error = 0;		/* what SET_FEATURE(RESET) answers */
};

// How the device on a port departs from a good one.
struct sim_dev {
	bool garbage_64 = false;	/* the 64-byte read gets a reply that is no device descriptor */
	int address_error = 0;		/* what SET_ADDRESS answers */
	int full_read_len = USB_DT_DEVICE_SIZE;	/* bytes the 18-byte read gets */
	std::function<void()> on_full_read;	/* run at the 18-byte read */
	std::function<void(usb_device *)> on_disable;	/* run as the device is disabled */
};

struct sim_hub {
	usb_hcd *hcd = (usb_hcd *)calloc(1, sizeof(usb_hcd));	/* ends in a flexible array */
	hc_driver drv = {};
	device ctrl = {};
	usb_device root = {};		/* the hub's parent */
	usb_device hdev = {};
	usb_host_config config = {};
	usb_interface intf = {};
	usb_host_interface alt = {};
	usb_host_endpoint ep = {};
	usb_hub_descriptor desc = {};
	sim_port ports[NPORTS + 1];
	sim_dev devs[NPORTS + 1];
	std::string trace;		/* requests to the devices, in order */
	std::vector<usb_device *> added;	/* device_add */
	std::vector<usb_device *> allocated;
	urb *status_urb = nullptr;
	delayed_work *pending_work = nullptr;
	std::set<work_item *> queued;	/* schedule_work'ed, not yet run or cancelled */
	std::vector<usb_host_endpoint *> tt_cleared;	/* clear_tt_buffer_complete */
	int hub_status_reply = 2;	/* what the hub's GET_STATUS(device) answers */
	const usb_driver *driver = nullptr;
	int (*thread_fn)(void *) = nullptr;
} *g;

void note(const char *what)
{
	if (!g->trace.empty())
		g->trace += ' ';
	g->trace += what;
}

int hub_request(u8 request, u8 type, u16 value, u16 index, void *data, u16 size)
{
	if (request == USB_REQ_GET_DESCRIPTOR && type == (USB_DIR_IN | USB_RT_HUB)) {
		memcpy(data, &g->desc, std::min<size_t>(size, sizeof(g->desc)));
		return std::min<int>(size, (int)sizeof(g->desc));
	}
	if (request == USB_REQ_GET_STATUS && type == (USB_DIR_IN | USB_RT_HUB)) {
		memset(data, 0, 4);
		return 4;
	}
	if (type == (USB_DIR_IN | USB_RT_PORT) || type == USB_RT_PORT) {
		if (index < 1 || index > NPORTS)
			return -EPIPE;
		sim_port &p = g->ports[index];
		if (request == USB_REQ_GET_STATUS) {
			u16 st[2] = {p.status, p.change};
			memcpy(data, st, 4);
			if (p.enabling) {
				p.enabling = false;
				p.status |= USB_PORT_STAT_ENABLE;
			}
			return 4;
		}
		if (request == USB_REQ_SET_FEATURE && value == USB_PORT_FEAT_POWER) {
			p.power_sets++;
			p.status |= USB_PORT_STAT_POWER;
			return 0;
		}
		if (request == USB_REQ_SET_FEATURE && value == USB_PORT_FEAT_RESET) {
			note("reset");
			if (p.reset_error)
				return p.reset_error;
			if (p.status & USB_PORT_STAT_CONNECTION) {
				if (!p.full_speed)
					p.status |= USB_PORT_STAT_HIGH_SPEED;
				if (p.enable_late)
					p.enabling = true;
				else
					p.status |= USB_PORT_STAT_ENABLE;
				p.change |= USB_PORT_STAT_C_RESET;
			}
			return 0;
		}
		if (request == USB_REQ_CLEAR_FEATURE) {
			switch (value) {
			case USB_PORT_FEAT_ENABLE:
				p.status &= (u16)~USB_PORT_STAT_ENABLE;
				break;
			case USB_PORT_FEAT_C_CONNECTION:
				p.change &= (u16)~USB_PORT_STAT_C_CONNECTION;
				break;
			case USB_PORT_FEAT_C_ENABLE:
				p.change &= (u16)~USB_PORT_STAT_C_ENABLE;
				break;
			case USB_PORT_FEAT_C_RESET:
				p.change &= (u16)~USB_PORT_STAT_C_RESET;
				break;
			}
			return 0;
		}
		return 0;
	}
	return -EPIPE;
}

const usb_device_descriptor good_desc = {
	USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x0200, 0, 0, 0, 64, 0x46f4, 0x0001, 0, 0, 0, 0, 1,
};

int device_request(usb_device *udev, u8 request, u8 type, u16 value, void *data, u16 size)
{
	sim_dev &d = g->devs[udev->portnum];
	if (request == USB_REQ_SET_ADDRESS) {
		note("address");
		return d.address_error;
	}
	if (request == USB_REQ_GET_DESCRIPTOR && (value >> 8) == USB_DT_DEVICE && size == 64) {
		note("read64");
		u8 reply[18];
		memcpy(reply, &good_desc, sizeof(reply));
		if (d.garbage_64)
			reply[1] = 0;	/* not a device descriptor */
		memcpy(data, reply, sizeof(reply));
		return (int)sizeof(reply);
	}
	(void)type;
	return -EPIPE;
}
}  // namespace

// What the code under test has from kmalloc and not freed yet.
static std::set<const void *> live;

extern "C" {
void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	live.insert(p);
	return p;
}
void kfree(const void *p)
{
	live.erase(p);
	free(const_cast<void *>(p));
}
DEFINE_SPINLOCK(device_state_lock);
const char usbcore_name[] = "usbcore";
const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : "1-1"; }
const char *dev_driver_string(const device *) { return "usb"; }
static std::map<const device *, void *> drvdata;
void *dev_get_drvdata(const device *dev) { return drvdata[dev]; }
void dev_set_drvdata(device *dev, void *data) { drvdata[dev] = data; }

int usb_control_msg(usb_device *dev, unsigned int, u8 request, u8 requesttype, u16 value, u16 index, void *data,
		    u16 size, int)
{
	if (dev == &g->hdev)
		return hub_request(request, requesttype, value, index, data, size);
	return device_request(dev, request, requesttype, value, data, size);
}
int usb_get_status(usb_device *udev, int, int, void *data)
{
	u16 st = 1;	/* self-powered */
	memcpy(data, &st, 2);
	return udev == &g->hdev ? g->hub_status_reply : 2;
}
int usb_get_device_descriptor(usb_device *udev, unsigned int size)
{
	char what[16];
	snprintf(what, sizeof(what), "read%u", size);
	note(what);
	sim_dev &d = g->devs[udev->portnum];
	if (size == USB_DT_DEVICE_SIZE && d.on_full_read)
		d.on_full_read();
	// A short reply still fills the size asked, the rest from a buffer
	// the device never wrote.
	int got = size == USB_DT_DEVICE_SIZE ? d.full_read_len : (int)size;
	memset(&udev->descriptor, 0xa5, size);
	memcpy(&udev->descriptor, &good_desc, (size_t)got);
	return got;
}
int usb_get_descriptor(usb_device *, unsigned char, unsigned char, void *, int) { return -EPIPE; }
int usb_string(usb_device *, int, char *, size_t) { return -EPIPE; }
char *usb_cache_string(usb_device *, int) { return nullptr; }
int usb_get_configuration(usb_device *udev)
{
	udev->config = (usb_host_config *)calloc(1, sizeof(usb_host_config));
	return 0;
}
void usb_destroy_configuration(usb_device *) {}
int usb_choose_configuration(usb_device *) { return -1; }
int usb_set_configuration(usb_device *, int) { return 0; }
int usb_set_interface(usb_device *, int, int) { return 0; }
void usb_detect_quirks(usb_device *) {}

usb_device *usb_alloc_dev(usb_device *parent, usb_bus *bus, unsigned int port1)
{
	auto *udev = (usb_device *)calloc(1, sizeof(usb_device));
	udev->parent = parent;
	udev->bus = bus;
	udev->portnum = (u8)port1;
	udev->state = USB_STATE_ATTACHED;
	udev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
	udev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
	mutex_init(&udev->dev.mutex);
	g->allocated.push_back(udev);
	return udev;
}
usb_device *usb_get_dev(usb_device *udev) { return udev; }
void usb_put_dev(usb_device *) {}
usb_interface *usb_get_intf(usb_interface *intf) { return intf; }
void usb_put_intf(usb_interface *) {}
void put_device(device *) {}
int device_add(device *dev)
{
	g->added.push_back(to_usb_device(dev));
	return 0;
}
void device_del(device *) {}
int usb_create_sysfs_dev_files(usb_device *) { return 0; }
void usb_remove_sysfs_dev_files(usb_device *) {}
int usb_create_ep_devs(device *, usb_host_endpoint *, usb_device *) { return 0; }
void usb_remove_ep_devs(usb_host_endpoint *) {}
void usb_disable_device(usb_device *udev, int)
{
	if (udev->portnum >= 1 && udev->portnum <= NPORTS && g->devs[udev->portnum].on_disable)
		g->devs[udev->portnum].on_disable(udev);
}
void usb_hcd_synchronize_unlinks(usb_device *) {}
void usb_disable_endpoint(usb_device *, unsigned int, bool) {}
void usb_enable_endpoint(usb_device *, usb_host_endpoint *, bool) {}
void usb_disable_interface(usb_device *, usb_interface *, bool) {}
void usb_enable_interface(usb_device *, usb_interface *, bool) {}
void usb_forced_unbind_intf(usb_interface *) {}
void usb_rebind_intf(usb_interface *) {}

static void mark_gone(usb_device *udev)
{
	udev->state = USB_STATE_NOTATTACHED;
	for (int i = 0; i < USB_MAXCHILDREN; i++)
		if (udev->children[i])
			mark_gone(udev->children[i]);
}
void usb_set_device_state(usb_device *udev, usb_device_state state)
{
	if (state == USB_STATE_NOTATTACHED)
		mark_gone(udev);
	else if (udev->state != USB_STATE_NOTATTACHED)
		udev->state = state;
}

urb *usb_alloc_urb(int, gfp_t)
{
	auto *u = (urb *)calloc(1, sizeof(urb));
	atomic_set(&u->kref.refcount, 1);
	g->status_urb = u;
	return u;
}
void usb_free_urb(urb *u) { free(u); }
int usb_submit_urb(urb *, gfp_t) { return 0; }
void usb_kill_urb(urb *) {}

int usb_register_driver(usb_driver *drv)
{
	g->driver = drv;
	return 0;
}
void usb_deregister(usb_driver *) {}

// The hub thread is run by hand, one pass of its loop at a time.
task_struct *kthread_create(int (*fn)(void *), void *, const char *, ...)
{
	g->thread_fn = fn;
	static task_struct task;
	return &task;
}
int wake_up_process(task_struct *) { return 1; }
int kthread_should_stop(void) { return 1; }
int kthread_stop(task_struct *) { return 0; }
void set_freezable(void) {}
bool freezing(task_struct *) { return false; }
bool try_to_freeze(void) { return false; }

int schedule_delayed_work(delayed_work *dw, unsigned long)
{
	g->pending_work = dw;
	return 1;
}
int cancel_delayed_work_sync(delayed_work *) { return 0; }
int schedule_work(work_item *w)
{
	return g->queued.insert(w).second;
}
int cancel_work_sync(work_item *w) { return (int)g->queued.erase(w); }
void msleep(unsigned int) {}
void init_timer_key(timer_list *, const char *, void *) {}
int param_set_bool(const char *, param_entry *) { return 0; }
int param_get_bool(char *, param_entry *) { return 0; }
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
}

namespace {
class Hub : public ::testing::Test {
protected:
	sim_hub hub;
	bool unbound = false;

	void SetUp() override
	{
		g = &hub;
		live.clear();
		hub.drv.description = "sim_hcd";
		hub.drv.clear_tt_buffer_complete = [](usb_hcd *, usb_host_endpoint *ep) { g->tt_cleared.push_back(ep); };
		hub.hcd->driver = &hub.drv;
		hub.hcd->self.controller = &hub.ctrl;
		hub.hcd->self.busnum = 1;
		hub.hcd->self.devnum_next = 1;
		hub.root.bus = &hub.hcd->self;
		hub.root.speed = USB_SPEED_HIGH;
		hub.root.state = USB_STATE_CONFIGURED;
		hub.hdev.parent = &hub.root;
		hub.hdev.bus = &hub.hcd->self;
		hub.hdev.devnum = 2;
		hub.hdev.portnum = 1;
		hub.hdev.level = 1;
		hub.hdev.speed = USB_SPEED_HIGH;
		hub.hdev.state = USB_STATE_CONFIGURED;
		hub.hdev.descriptor.bDeviceClass = USB_CLASS_HUB;
		hub.hdev.descriptor.bDeviceProtocol = 1;	/* single TT */
		mutex_init(&hub.hdev.dev.mutex);
		hub.root.devnum = 1;
		set_bit(1, hub.hcd->self.devmap.devicemap);
		set_bit(2, hub.hcd->self.devmap.devicemap);
		hub.desc.bDescLength = 9;
		hub.desc.bDescriptorType = USB_DT_HUB;
		hub.desc.bNbrPorts = NPORTS;
		hub.desc.wHubCharacteristics = 1;	/* individual port power switching */
		hub.desc.bPwrOn2PwrGood = 50;
		hub.ep.desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 1, 12};
		hub.hdev.ep_in[1] = &hub.ep;
		hub.alt.desc.bNumEndpoints = 1;
		hub.alt.desc.bInterfaceClass = USB_CLASS_HUB;
		hub.alt.endpoint = &hub.ep;
		hub.intf.altsetting = hub.intf.cur_altsetting = &hub.alt;
		hub.intf.dev.parent = &hub.hdev.dev;
		hub.intf.dev.init_name = "1-1:1.0";
		hub.config.interface[0] = &hub.intf;
		hub.hdev.actconfig = &hub.config;
		ASSERT_EQ(usb_hub_init(), 0);
		ASSERT_NE(hub.driver, nullptr);
		ASSERT_EQ(hub.driver->probe(&hub.intf, nullptr), 0);
		finish_start();
	}
	void TearDown() override
	{
		if (!unbound)
			hub.driver->disconnect(&hub.intf);
		free(hub.hcd);
		for (usb_device *udev : hub.allocated) {
			free(udev->config);
			free(udev);
		}
		(void)host_log_take();
	}
	// The staged start-up's work items, each run as its delay ends.
	void finish_start()
	{
		for (int i = 0; i < 4 && hub.pending_work; i++) {
			delayed_work *dw = hub.pending_work;
			hub.pending_work = nullptr;
			dw->work.func(&dw->work);
		}
	}
	// The status URB reports the ports; then one pass of the hub thread.
	void port_event(unsigned int ports)
	{
		urb *u = hub.status_urb;
		ASSERT_NE(u, nullptr);
		auto *buf = (u8 *)u->transfer_buffer;
		buf[0] = (u8)ports;
		u->actual_length = 1;
		u->status = 0;
		u->complete(u);
		(void)hub.thread_fn(nullptr);
	}
	void unbind()
	{
		hub.driver->disconnect(&hub.intf);
		unbound = true;
	}
	void plug(int port)
	{
		hub.ports[port].status |= USB_PORT_STAT_CONNECTION;
		hub.ports[port].change |= USB_PORT_STAT_C_CONNECTION;
		port_event(1u << port);
	}
};

TEST_F(Hub, ADeviceIsEnumeratedWithTheNewSchemeFirst)
{
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u);
	EXPECT_EQ(hub.hdev.children[0], hub.added[0]);
	EXPECT_EQ(hub.added[0]->devnum, 3);
	EXPECT_EQ(hub.trace, "reset read64 reset address read18") << host_log_take();
}

// A port whose reset is over before it shows enabled is polled on until it
// does, rather than reset again.
TEST_F(Hub, AResetIsWaitedForUntilThePortIsEnabled)
{
	hub.ports[1].enable_late = true;
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u) << host_log_take();
	EXPECT_EQ(hub.trace, "reset read64 reset address read18");
}

// A reply to the 64-byte read that is no device descriptor fails the pass,
// after the port is reset again; the new scheme's two attempts go that
// way, and the old scheme, which reads 8 bytes after the address, takes
// the device.
TEST_F(Hub, A64ByteReplyThatIsNoDescriptorFailsThePass)
{
	hub.devs[1].garbage_64 = true;
	plug(1);
	std::string log = host_log_take();
	const std::string pass = "read64 read64 read64 reset";
	const std::string attempt_new = "reset " + pass + " " + pass;
	EXPECT_EQ(hub.trace, attempt_new + " " + attempt_new + " reset address read8 read18") << log;
	EXPECT_NE(log.find("device descriptor read/64, error 18"), std::string::npos) << log;
	ASSERT_EQ(hub.added.size(), 1u);
}

// A port left without power by a power-switching hub is powered again when
// its connection goes.
TEST_F(Hub, AnUnpoweredEmptyPortIsPoweredAgain)
{
	hub.ports[2].status = 0;
	hub.ports[2].change = USB_PORT_STAT_C_CONNECTION;
	int before = hub.ports[2].power_sets;
	port_event(1u << 2);
	EXPECT_EQ(hub.ports[2].power_sets, before + 1);
	EXPECT_TRUE(hub.ports[2].status & USB_PORT_STAT_POWER);
	EXPECT_TRUE(hub.added.empty());
}

// The hub unplugged while a device below it was being enumerated: the
// device is not registered under a hub that is gone, and no other attempt
// is made.
TEST_F(Hub, ADeviceFoundWhileItsHubWentAwayIsNotRegistered)
{
	hub.devs[1].on_full_read = [&] { usb_set_device_state(&hub.hdev, USB_STATE_NOTATTACHED); };
	plug(1);
	EXPECT_TRUE(hub.added.empty());
	EXPECT_EQ(hub.hdev.children[0], nullptr);
	EXPECT_EQ(hub.allocated.size(), 1u);
}
}  // namespace

namespace {
// A full-speed device below the hub goes through its TT. Unplugging the
// hub unlinks the device's transfers, which may queue a TT clear: the
// clear's work must not stay queued on the freed hub, and the clear not
// leak.
TEST_F(Hub, AnUnpluggedHubLeavesNoTtClearBehind)
{
	hub.ports[1].full_speed = true;
	urb u = {};
	usb_host_endpoint ep = {};
	int clears = 0;
	hub.devs[1].on_disable = [&](usb_device *udev) {
		u.dev = udev;
		u.pipe = usb_sndbulkpipe(udev, 2);
		u.ep = &ep;
		EXPECT_EQ(usb_hub_clear_tt_buffer(&u), 0);
		clears++;
	};
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u) << host_log_take();
	ASSERT_NE(hub.added[0]->tt, nullptr);
	(void)host_log_take();
	unbind();
	EXPECT_EQ(clears, 1);
	EXPECT_TRUE(hub.queued.empty()) << "TT clear work left queued on the freed hub";
	EXPECT_TRUE(live.empty()) << live.size() << " blocks left";
	EXPECT_NE(host_log_take().find("<5>usb 1-1: USB disconnect, address 3\n"), std::string::npos);
}

// A hub whose configuration fails is undone as an unplugged one is: the
// hub device shows no ports, and nothing is left allocated.
TEST_F(Hub, AHubWhoseConfigurationFailsShowsNoPorts)
{
	unbind();
	hub.hub_status_reply = 0;
	(void)host_log_take();
	EXPECT_EQ(hub.driver->probe(&hub.intf, nullptr), -ENODEV);
	std::string log = host_log_take();
	EXPECT_NE(log.find("config failed, can't get hub status (err 0)"), std::string::npos) << log;
	EXPECT_EQ(hub.hdev.maxchild, 0);
	EXPECT_EQ(usb_get_intfdata(&hub.intf), nullptr);
	EXPECT_TRUE(live.empty()) << live.size() << " blocks left";

	// usbfs may claim the interface then, its own data in the slot the
	// hub's was in: a port claim from user space must not take that for
	// a hub's port table and write into it.
	void *scratch[USB_MAXCHILDREN] = {};
	void *other[64];
	for (void *&p : other)
		p = scratch;
	usb_set_intfdata(&hub.intf, other);
	int owner;
	EXPECT_EQ(usb_hub_claim_port(&hub.hdev, 1, &owner), -EINVAL);
	EXPECT_EQ(scratch[0], nullptr);
	usb_set_intfdata(&hub.intf, nullptr);
}

// Errors that end a port's resets or its enumeration attempts at once,
// and one that does not.
TEST_F(Hub, ErrorsThatEndTheTries)
{
	struct row {
		const char *what;
		std::function<void(sim_hub &)> setup;
		std::string trace;
		std::vector<std::string> log;
		bool gone;	/* each attempt's device is marked gone */
	};
	std::string twenty_resets;
	for (int i = 0; i < 20; i++)
		twenty_resets += i ? " reset" : "reset";
	const row rows[] = {
		// A hub that cannot be asked: each attempt's reset ends at its
		// first request, the device marked gone.
		{"reset -ENODEV", [](sim_hub &h) { h.ports[1].reset_error = -ENODEV; }, "reset reset reset reset",
		 {"cannot reset port 1 (err = -19)", "unable to enumerate USB device on port 1"}, true},
		// Any other refusal is tried five times in each attempt.
		{"reset -EPIPE", [](sim_hub &h) { h.ports[1].reset_error = -EPIPE; }, twenty_resets,
		 {"port 1 not enabled, trying reset again...", "Cannot enable port 1.  Maybe the USB cable is bad?"}, false},
		// Not supported: no other attempt.
		{"address -ENOTSUPP", [](sim_hub &h) { h.devs[1].address_error = -ENOTSUPP; },
		 "reset read64 reset address address",
		 {", error -524", "unable to enumerate USB device on port 1"}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		hub.ports[1] = sim_port{};
		hub.devs[1] = sim_dev{};
		hub.trace.clear();
		size_t first = hub.allocated.size();
		r.setup(hub);
		plug(1);
		std::string log = host_log_take();
		EXPECT_EQ(hub.trace, r.trace);
		for (const std::string &line : r.log)
			EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
		EXPECT_TRUE(hub.added.empty());
		for (size_t i = first; i < hub.allocated.size(); i++)
			EXPECT_EQ(hub.allocated[i]->state == USB_STATE_NOTATTACHED, r.gone);
	}
}
}  // namespace

namespace {
// A bus with every address in use refuses the device, and then searches
// from 1: the lowest address freed meanwhile is the next one given, not
// the first above where the last search started.
TEST_F(Hub, AFullBusGivesTheLowestFreedAddressNext)
{
	usb_bus *bus = &hub.hcd->self;
	for (int a = 1; a <= 127; a++)
		set_bit(a, bus->devmap.devicemap);
	bus->devnum_next = 50;
	plug(1);
	EXPECT_TRUE(hub.added.empty());
	EXPECT_EQ(hub.trace, "") << "no address, no attempt";
	clear_bit(10, bus->devmap.devicemap);
	clear_bit(60, bus->devmap.devicemap);
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u) << host_log_take();
	EXPECT_EQ(hub.added[0]->devnum, 10);
	EXPECT_EQ(bus->devnum_next, 11);
}

// A reset whose descriptor read comes back short fails, and the device is
// re-enumerated: its descriptor is the one it had, since the disconnect
// that follows frees the configurations that descriptor counts. The hub
// thread then takes the port as a connect change, and enumerates anew.
TEST_F(Hub, AFailedResetLeavesTheDescriptorItFound)
{
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u);
	usb_device *udev = hub.added[0];
	hub.devs[1].full_read_len = 10;
	(void)host_log_take();
	EXPECT_EQ(usb_reset_and_verify_device(udev), -ENODEV);
	std::string log = host_log_take();
	EXPECT_NE(log.find("device descriptor read/all, error 10"), std::string::npos) << log;
	EXPECT_EQ(memcmp(&udev->descriptor, &good_desc, sizeof(good_desc)), 0);
	EXPECT_EQ(udev->state, USB_STATE_NOTATTACHED);
	EXPECT_EQ(udev->devnum, 3);

	// The logical disconnect left the port disabled; the enable change
	// is part of the connect change already marked.
	hub.devs[1].full_read_len = USB_DT_DEVICE_SIZE;
	hub.ports[1].change |= USB_PORT_STAT_C_ENABLE;
	(void)hub.thread_fn(nullptr);
	log = host_log_take();
	EXPECT_EQ(log.find("enable change"), std::string::npos) << log;
	EXPECT_NE(log.find("USB disconnect, address 3"), std::string::npos) << log;
	ASSERT_EQ(hub.added.size(), 2u) << log;
	EXPECT_EQ(hub.hdev.children[0], hub.added[1]);
}
}  // namespace

namespace {
// A TT clear still queued when the hub is quiesced: a suspend keeps it
// for the resume, which sends it; a reset disconnects the device it is
// for, and drops it, so that no later run of the work completes an
// endpoint that went with the device.
TEST_F(Hub, TtClearsQueuedAtAQuiesce)
{
	hub.ports[1].full_speed = true;
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u) << host_log_take();
	usb_device *udev = hub.added[0];
	ASSERT_NE(udev->tt, nullptr);
	work_item *work = &udev->tt->clear_work;
	usb_host_endpoint ep1 = {}, ep2 = {};
	urb u = {};
	u.dev = udev;
	u.pipe = usb_sndbulkpipe(udev, 2);

	u.ep = &ep1;
	ASSERT_EQ(usb_hub_clear_tt_buffer(&u), 0);
	ASSERT_TRUE(hub.queued.count(work));
	pm_message_t msg = {PM_EVENT_SUSPEND};
	EXPECT_EQ(hub.driver->suspend(&hub.intf, msg), 0);
	EXPECT_FALSE(hub.queued.count(work));
	EXPECT_EQ(hub.driver->resume(&hub.intf), 0);
	ASSERT_TRUE(hub.queued.count(work)) << "the clear a suspend held back is not sent";
	hub.queued.erase(work);
	work->func(work);
	EXPECT_EQ(hub.tt_cleared, std::vector<usb_host_endpoint *>{&ep1});

	u.ep = &ep2;
	ASSERT_EQ(usb_hub_clear_tt_buffer(&u), 0);
	EXPECT_EQ(hub.driver->pre_reset(&hub.intf), 0);
	EXPECT_EQ(hub.hdev.children[0], nullptr);
	EXPECT_EQ(hub.driver->post_reset(&hub.intf), 0);
	work->func(work);
	EXPECT_EQ(hub.tt_cleared, std::vector<usb_host_endpoint *>{&ep1}) << "a gone device's endpoint completed";
}
}  // namespace

namespace {
// An authorization whose descriptor re-read comes back short fails with
// the descriptor the device had, not one filled past the reply.
TEST_F(Hub, AShortReReadForAuthorizationKeepsTheDescriptor)
{
	plug(1);
	ASSERT_EQ(hub.added.size(), 1u);
	usb_device *udev = hub.added[0];
	EXPECT_EQ(usb_deauthorize_device(udev), 0);
	usb_device_descriptor before = udev->descriptor;
	hub.devs[1].full_read_len = 10;
	(void)host_log_take();
	EXPECT_EQ(usb_authorize_device(udev), -EIO);
	EXPECT_NE(host_log_take().find("can't re-read device descriptor for authorization: -5"), std::string::npos);
	EXPECT_EQ(memcmp(&udev->descriptor, &before, sizeof(before)), 0);
	EXPECT_FALSE(udev->authorized);
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
}
}  // namespace
