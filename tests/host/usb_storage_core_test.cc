// The storage driver's core over a fake interface: what the first probe
// stage makes of the quirks parameter and the table entry, and what the
// control thread does with the commands handed to it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "drivers/usb/storage/usb.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/scsi.h"
#include "vorix/usb/hcd.h"
#include "vorix/utsname.h"

namespace {
// The control thread the probe started, run here by hand.
int (*g_thread_fn)(void *);
// Argument of the stored thread function; run() passes it back unchanged. A new probe overwrites
// both, so they belong to the fixture probed last.
void *g_thread_arg;
int g_protocol_calls;
// One entry per hook call, in the order {start, port, bus}: {1, 2, 1} is a start call for port 2
// on bus 1, {0, 2, 1} the matching end call.
std::vector<std::vector<int>> g_hook_calls;
// Handed out for each thread start that is not refused. Nothing executes it; callers just need a
// pointer that is neither null nor an error value.
task_struct g_fake_task;

void record_hook(int start, int port, int bus) { g_hook_calls.push_back({start, port, bus}); }

// Succeeds at once without touching a transport. The counter lets a test tell whether the control
// thread passed a command on or answered it itself.
void fake_protocol(scsi_cmnd *srb, us_data *)
{
	g_protocol_calls++;
	srb->result = SAM_STAT_GOOD;
}
// What a command the SCSI layer aborted while it ran comes back as.
void aborting_protocol(scsi_cmnd *srb, us_data *us)
{
	g_protocol_calls++;
	// Both bits are raised from inside the handler, so the control thread finds them on return
	// just as if another thread had aborted the command meanwhile. No second thread is needed.
	set_bit(STATE_TIMED_OUT, &us->state_flags);
	set_bit(STATE_ABORTING, &us->state_flags);
	// The host byte of a SCSI result sits in bits 16 to 23, hence the shift; the low status byte
	// stays 0.
	srb->result = DID_ABORT << 16;
}
int fake_transport(scsi_cmnd *, us_data *) { return USB_STOR_TRANSPORT_GOOD; }
int fake_reset(us_data *) { return 0; }

// Keeps pointers rather than a count, so a test can check both that a command completed exactly
// once and that it was the one handed over.
std::vector<scsi_cmnd *> g_done;
void done_fn(scsi_cmnd *srb) { g_done.push_back(srb); }

// Goes through the parameter's own setter, as a write by the user would, so length checks and
// parsing take part. The fatal assertions need a void function and leave just this helper: the
// calling test carries on after a failure.
void set_param(const char *name, const char *text)
{
	// The two bounds delimit an array of param_entry records; the names follow the linker's
	// convention for the start and end of a section called __param.
	for (param_entry *p = __start___param; p < __stop___param; p++) {
		if (strcmp(p->name, name) == 0) {
			ASSERT_EQ(0, p->set(text, p));
			return;
		}
	}
	FAIL() << "no parameter " << name;
}
void set_quirks(const char *text) { set_param("usb_storage.quirks", text); }
}  // namespace

extern "C" {
const scsi_host_template usb_stor_host_template = {};
// The tables hold a single zeroed element because the tests pass their own id and entry straight
// to usb_stor_probe1.
const usb_device_id usb_storage_usb_ids[1] = {};
const us_unusual_dev us_unusual_dev_list[1] = {};
// What the next allocations and thread starts refuse.
bool g_fail_host, g_fail_buffer, g_fail_urb;
// Name of the thread whose creation is to fail, compared with the name given to kthread_create;
// null lets all of them start.
const char *g_fail_thread;
int g_hosts_added, g_hosts_removed;
Scsi_Host *scsi_host_alloc(const scsi_host_template *t, int privsize)
{
	if (g_fail_host)
		return nullptr;
	// Host and driver-private area share one zeroed block, so the single free in scsi_host_put
	// releases both, and a later use of either is a use after free that a sanitiser can report.
	auto *h = (Scsi_Host *)calloc(1, sizeof(Scsi_Host) + (size_t)privsize);
	h->hostt = t;
	spin_lock_init(&h->default_lock);
	// The lock pointer must be valid before the driver sees the host: usb_stor_stop_transport
	// below inspects the lock through it.
	h->host_lock = &h->default_lock;
	h->max_id = 1;
	return h;
}
void scsi_host_put(Scsi_Host *h) { free(h); }
int scsi_add_host_with_dma(Scsi_Host *, device *, device *)
{
	g_hosts_added++;
	return 0;
}
void scsi_remove_host(Scsi_Host *) { g_hosts_removed++; }
int g_scans, g_lun_queries, g_max_lun_answer;
void scsi_scan_host(Scsi_Host *) { g_scans++; }
// A timed sleep lets its time pass; the test may pull the device out at the nth.
int g_sleeps, g_unplug_at;
// Device whose STATE_NO_SCAN bit schedule_timeout sets; it has to be assigned before a test gives
// g_unplug_at a value that can be reached.
us_data *g_sleeper;
long schedule_timeout(long timeout)
{
	// Moves the clock by the whole timeout without waiting, so a delay of several seconds costs
	// the test no real time and can still be measured in jiffies.
	jiffies = jiffies + (unsigned long)timeout;
	// The count is raised before the comparison, so the first sleep is number 1 and a g_unplug_at
	// of 0 never matches. With 3, the bit appears as the third sleep ends, after its time has been
	// added.
	if (++g_sleeps == g_unplug_at)
		set_bit(STATE_NO_SCAN, &g_sleeper->state_flags);
	return 0;
}
// The control thread is kept to be run by hand; the scan runs at once
// unless a test keeps it too.
bool g_keep_scan;
// Set just when g_keep_scan is on; the test then supplies the argument itself.
int (*g_scan_fn)(void *);
task_struct *kthread_create(int (*fn)(void *), void *data, const char *name, ...)
{
	// Refusal comes before anything is stored or run, so a failed start has no side effect here.
	// The error travels inside the pointer, as kthread_create reports it.
	if (g_fail_thread && strcmp(name, g_fail_thread) == 0)
		return (task_struct *)ERR_PTR(-EAGAIN);
	// Without g_keep_scan the scan has already finished when this returns, before wake_up_process
	// is called, so stage two comes back with scanning done.
	if (strcmp(name, "usb-stor-scan") == 0) {
		if (g_keep_scan)
			g_scan_fn = fn;
		else
			(void)fn(data);
	} else {
		g_thread_fn = fn;
		g_thread_arg = data;
	}
	return &g_fake_task;
}
int wake_up_process(task_struct *) { return 1; }
int kthread_stop(task_struct *) { return 0; }
// Answers true at once, so a thread function that waits to be stopped before it returns does not
// loop for ever when run by hand.
bool kthread_should_stop(void) { return true; }
// A wait with nothing to take ends as interrupted: the thread then leaves.
int wait_for_completion_interruptible(completion *x)
{
	// This makes each hand-run of the control thread finite. One complete() sets done to 1; the
	// first wait takes it down to 0 and the command is handled; the second wait finds 0 and
	// returns -ERESTARTSYS, which ends the thread's loop.
	if (!x->done)
		return -ERESTARTSYS;
	x->done--;
	return 0;
}
void *usb_buffer_alloc(usb_device *, size_t size, gfp_t, dma_addr_t *dma)
{
	*dma = 0;
	return g_fail_buffer ? nullptr : calloc(1, size);
}
void usb_buffer_free(usb_device *, size_t, void *addr, dma_addr_t) { free(addr); }
urb *usb_alloc_urb(int, gfp_t) { return g_fail_urb ? nullptr : (urb *)calloc(1, sizeof(urb)); }
void usb_free_urb(urb *u) { free(u); }
int usb_register_driver(usb_driver *) { return 0; }
void usb_deregister(usb_driver *) {}
int usb_usual_ignore_device(usb_interface *) { return 0; }
int usb_stor_CB_transport(scsi_cmnd *, us_data *) { return USB_STOR_TRANSPORT_GOOD; }
int usb_stor_CB_reset(us_data *) { return 0; }
int usb_stor_Bulk_transport(scsi_cmnd *, us_data *) { return USB_STOR_TRANSPORT_GOOD; }
int usb_stor_Bulk_reset(us_data *) { return 0; }
int usb_stor_Bulk_max_lun(us_data *)
{
	// Counted so the scan test can tell a device that was asked from one whose LUN count was taken
	// as known. The answer is the highest LUN number, not the number of LUNs.
	g_lun_queries++;
	return g_max_lun_answer;
}
void usb_stor_transparent_scsi_command(scsi_cmnd *, us_data *) {}
void usb_stor_pad12_command(scsi_cmnd *, us_data *) {}
void usb_stor_ufi_command(scsi_cmnd *, us_data *) {}
// Cancellers hold the host lock: a transfer that lost its busy bit waits
// for them on it.
int g_stops, g_stops_locked;
void usb_stor_stop_transport(us_data *us)
{
	g_stops++;
	// Shows that somebody holds the lock, not who. That is enough here because the thread
	// functions are run in the test's own thread, leaving the canceller as the one possible
	// holder.
	if (spin_is_locked(us_to_host(us)->host_lock))
		g_stops_locked++;
}
void usb_stor_report_bus_reset(us_data *) {}
// The driver data lives in a map: the interface's device has no private part here.
std::vector<std::pair<const device *, void *>> g_drvdata;
void dev_set_drvdata(device *dev, void *data)
{
	// One slot per device address, overwritten on a second call. Storing null keeps the slot, and
	// the getter then answers null just as for a device it has never seen.
	for (auto &e : g_drvdata)
		if (e.first == dev) {
			e.second = data;
			return;
		}
	g_drvdata.push_back({dev, data});
}
void *dev_get_drvdata(const device *dev)
{
	for (auto &e : g_drvdata)
		if (e.first == dev)
			return e.second;
	return nullptr;
}
const char *dev_name(const device *dev) { return dev->init_name; }
const char *dev_driver_string(const device *dev) { return dev->driver ? dev->driver->name : ""; }
new_utsname *init_utsname(void)
{
	// The release field turns up in the driver's log: UnneededTableEntryNotice expects "kernel
	// 1.0-test".
	static new_utsname uts = {"Vorix", "host", "1.0-test", "", "x86_64", ""};
	return &uts;
}
void set_freezable(void) {}
bool try_to_freeze(void) { return false; }
int param_set_copystring(const char *val, param_entry *kp)
{
	auto *kps = (const kparam_string *)kp->arg;
	// The terminator counts towards the limit: "0781:5407:s" has 11 characters and needs a maxlen
	// of at least 12. A refused text leaves the old value in place.
	if (strlen(val) + 1 > kps->maxlen)
		return -ENOSPC;
	strcpy(kps->string, val);
	return 0;
}
int param_get_string(char *, param_entry *) { return 0; }
int param_set_uint(const char *val, param_entry *kp)
{
	*(unsigned int *)kp->arg = (unsigned int)strtoul(val, nullptr, 0);
	return 0;
}
int param_get_uint(char *, param_entry *) { return 0; }
unsigned char g_inquiry[36];
void fill_inquiry_response(us_data *, unsigned char *data, unsigned int len)
{
	// Captures the start of the reply instead of filling the command's buffer. A reply shorter
	// than 36 bytes leaves the tail from an earlier call, so compare no more than was sent.
	memcpy(g_inquiry, data, len < 36 ? len : 36);
}
}

namespace {
// A complete USB device and interface held by value. The members point at one another and the
// driver data is keyed by the address of a device, so an object must stay where it was built.
// Tests adjust the descriptors between construction and probe1().
struct fake_interface {
	usb_bus bus = {};
	usb_device udev = {};
	usb_interface intf = {};
	usb_host_interface alt = {};
	usb_host_endpoint eps[4] = {};
	device_driver drv = {};
	usb_device_id id = {};
	// The two DEVICE values force nothing: subclass and protocol are then taken from the interface
	// descriptor. Tests that need an override replace them.
	us_unusual_dev entry = {"Vendor", "Product", USB_SC_DEVICE, USB_PR_DEVICE, nullptr};
	us_data *us = nullptr;
	fake_interface(const char *driver_name = "usb-storage")
	{
		// The same ids stand in the quirks strings as hexadecimal "0781:5406", and all three
		// numbers appear in the table entry notice.
		udev.descriptor.idVendor = 0x0781;
		udev.descriptor.idProduct = 0x5406;
		udev.descriptor.bcdDevice = 0x0100;
		udev.speed = USB_SPEED_HIGH;
		udev.devnum = 2;
		bus.busnum = 1;
		udev.bus = &bus;
		strcpy(udev.devpath, "2.3");
		udev.dev.init_name = "1-2.3";
		intf.dev.parent = &udev.dev;
		intf.dev.init_name = "1-2.3:1.0";
		drv.name = driver_name;
		intf.dev.driver = &drv;
		alt.desc.bInterfaceSubClass = USB_SC_SCSI;
		alt.desc.bInterfaceProtocol = USB_PR_BULK;
		alt.desc.bNumEndpoints = 2;
		alt.endpoint = eps;
		// Bit 7 of an endpoint address gives the direction and the low four bits the number: 0x81
		// is endpoint 1 in, 0x02 is endpoint 2 out. Only the first bNumEndpoints of the four slots
		// count.
		eps[0].desc.bEndpointAddress = 0x81;
		eps[0].desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
		eps[1].desc.bEndpointAddress = 0x02;
		eps[1].desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
		intf.cur_altsetting = &alt;
		intf.altsetting = &alt;
		// The match id repeats the descriptor's ids, which marks the match as one on a named
		// device; the notice test clears them to imitate a match by class.
		id.idVendor = 0x0781;
		id.idProduct = 0x5406;
		(void)host_log_take();
	}
	int probe1() { return usb_stor_probe1(&us, &intf, &id, &entry); }
	// Stage two with no transport fails and lets go of everything.
	void release()
	{
		// Call this only after a successful probe1(). The us_data is gone afterwards and must not
		// be read again.
		us->transport = nullptr;
		EXPECT_EQ(-ENXIO, usb_stor_probe2(us));
		EXPECT_EQ(nullptr, usb_get_intfdata(&intf));
	}
};
}  // namespace

TEST(UsbStorageProbe, QuirksItemReplacesTheParameterFlagsAndNamesTheBindingDriver)
{
	// The rows cover a match in the first item, an item that overrides table flags, a match in the
	// second item that makes the driver decline the device, and a list naming just another
	// product.
	struct row {
		const char *quirks;
		unsigned long table;
		const char *driver;
		int result;
		unsigned long flags;
		const char *log;
	} rows[] = {
		{"0781:5406:sR,0781:5407:i", 0, "usb-storage", 0, SINGLE_LUN | IGNORE_RESIDUE,
		 "usb-storage 1-2.3:1.0: Quirks match for vid 0781 pid 5406: 21\n"},
		// The table's SINGLE_LUN goes when the item does not name it; a
		// flag the parameter cannot give stays.
		{"0781:5406:w", SINGLE_LUN | BULK32, "ums-datafab", 0, NO_WP_DETECT | BULK32,
		 "ums-datafab 1-2.3:1.0: Quirks match for vid 0781 pid 5406: 200\n"},
		{"0781:5407:s,0781:5406:I", 0, "usb-storage", -ENODEV, 0,
		 "usb-storage 1-2.3:1.0: Quirks match for vid 0781 pid 5406: 800\n<6>usb-storage: device ignored\n"},
		{"0781:5407:s", SINGLE_LUN, "usb-storage", 0, SINGLE_LUN, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.quirks);
		// Set before the fixture exists: the constructor empties the log, so what is read later
		// comes from this probe alone.
		set_quirks(r.quirks);
		fake_interface f(r.driver);
		f.id.driver_info = r.table;
		int result = f.probe1();
		EXPECT_EQ(r.result, result);
		std::string log = host_log_take();
		EXPECT_NE(std::string::npos, log.find(r.log)) << log;
		// A declined device has already been cleaned up by the probe, so there is neither a
		// us_data to inspect nor anything to release.
		if (result == 0) {
			EXPECT_EQ(r.flags, f.us->quirk_flags);
			f.release();
		}
	}
	// The parameter is global and outlives the test; an item for 0781:5406 left in it would match
	// the ids that each fixture starts with.
	set_quirks("");
}

TEST(UsbStorageProbe, TransportAndCommandSetFromTheInterface)
{
	// These are max_lun values after stage one. Bulk-Only starts at 0 because the scan asks the
	// device later; the Control/Bulk kinds start at 7. The 8020i row has the same transport as the
	// RBC row yet expects 0, so the command set can narrow what the transport chose.
	struct row {
		u8 subclass, protocol;
		const char *transport, *proto;
		u8 max_lun;
	} rows[] = {
		{USB_SC_SCSI, USB_PR_BULK, "Bulk", "Transparent SCSI", 0},
		{USB_SC_RBC, USB_PR_CB, "Control/Bulk", "Reduced Block Commands (RBC)", 7},
		{USB_SC_8020, USB_PR_CB, "Control/Bulk", "8020i", 0},
		{USB_SC_UFI, USB_PR_CBI, "Control/Bulk/Interrupt", "Uniform Floppy Interface (UFI)", 7},
	};
	for (const row &r : rows) {
		fake_interface f;
		f.alt.desc.bInterfaceSubClass = r.subclass;
		f.alt.desc.bInterfaceProtocol = r.protocol;
		ASSERT_EQ(0, f.probe1());
		EXPECT_STREQ(r.transport, f.us->transport_name);
		EXPECT_STREQ(r.proto, f.us->protocol_name);
		EXPECT_EQ(r.max_lun, f.us->max_lun);
		f.release();
	}
}

namespace {
// A probed device with its control thread ready to be run by hand.
struct probed : fake_interface {
	scsi_device sdev = {};
	scsi_cmnd srb = {};
	probed()
	{
		// The scan runs inside usb_stor_probe2 here, so without a zero delay each fixture would go
		// through the settling sleeps and move jiffies.
		set_param("usb_storage.delay_use", "0");
		EXPECT_EQ(0, probe1());
		// The replacements go in between the stages: stage one has chosen its own handlers by now,
		// and stage two refuses a device without a transport.
		us->transport = fake_transport;
		us->transport_reset = fake_reset;
		us->protocol_handler = fake_protocol;
		EXPECT_EQ(0, usb_stor_probe2(us));
		sdev.host = us_to_host(us);
		srb.device = &sdev;
		srb.scsi_done = done_fn;
		srb.sc_data_direction = DMA_FROM_DEVICE;
		// These globals still hold what earlier fixtures recorded, so they are emptied once the
		// probe is over.
		g_done.clear();
		g_hook_calls.clear();
		g_protocol_calls = 0;
	}
	// Hands the command over as the glue does and lets the thread run it.
	void run(const std::vector<u8> &cdb)
	{
		// Clearing first keeps bytes of a longer earlier command from trailing a shorter one. The
		// cdb must fit into srb.cmnd.
		memset(srb.cmnd, 0, sizeof(srb.cmnd));
		memcpy(srb.cmnd, cdb.data(), cdb.size());
		srb.cmd_len = (unsigned short)cdb.size();
		// No row expects -1, so a result that passes was written during this run.
		srb.result = -1;
		// The command must be in place before the completion is signalled, since the thread picks
		// it up from here once its wait succeeds.
		us->srb = &srb;
		complete(&us->command_ready);
		EXPECT_EQ(0, g_thread_fn(g_thread_arg));
	}
	// Runs before the base class members are destroyed, so the interface and device are still
	// valid while the driver lets go of them.
	~probed() { usb_stor_disconnect(&intf); }
};
}  // namespace

TEST(UsbStorageControlThread, RejectedAndLocalCommandsNeverReachTheDevice)
{
	const std::vector<u8> read10 = {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	// The hook column pairs with protocol_calls: a start call appears when the command goes to the
	// protocol handler, while an end call also follows a command answered locally. In the LUN row
	// the stub's answer of 0 makes max_lun 0, so LUN 1 is refused with DID_BAD_TARGET.
	struct row {
		const char *what;
		dma_data_direction dir;
		unsigned int id, lun;
		unsigned long quirks;
		std::vector<u8> cdb;
		int result;
		int protocol_calls;
		std::vector<std::vector<int>> hook;
	} rows[] = {
		{"read", DMA_FROM_DEVICE, 0, 0, 0, read10, SAM_STAT_GOOD, 1, {{1, 2, 1}, {0, 2, 1}}},
		{"bidirectional", DMA_BIDIRECTIONAL, 0, 0, 0, read10, DID_ERROR << 16, 0, {{0, 2, 1}}},
		{"target 1", DMA_FROM_DEVICE, 1, 0, 0, read10, DID_BAD_TARGET << 16, 0, {{0, 2, 1}}},
		{"target 1, several targets", DMA_FROM_DEVICE, 1, 0, SCM_MULT_TARG, read10, SAM_STAT_GOOD, 1,
		 {{1, 2, 1}, {0, 2, 1}}},
		{"LUN above max_lun", DMA_FROM_DEVICE, 0, 1, 0, read10, DID_BAD_TARGET << 16, 0, {{0, 2, 1}}},
		{"fixed INQUIRY", DMA_FROM_DEVICE, 0, 0, FIX_INQUIRY, {INQUIRY, 0, 0, 0, 36, 0}, SAM_STAT_GOOD, 0,
		 {{0, 2, 1}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		probed p;
		// Added after the probe, so the flags act on the control thread's decisions and not on the
		// choices made while probing.
		p.us->quirk_flags |= r.quirks;
		p.srb.sc_data_direction = r.dir;
		p.sdev.id = r.id;
		p.sdev.lun = r.lun;
		ASSERT_EQ(0, vqx_usb_callback_register(1, record_hook));
		p.run(r.cdb);
		// Unregistered before the checks: a fatal assertion below would otherwise leave the hook
		// in place and make the next registration fail with -EBUSY.
		EXPECT_EQ(0, vqx_usb_callback_unregister(1));
		EXPECT_EQ(r.result, p.srb.result);
		EXPECT_EQ(r.protocol_calls, g_protocol_calls);
		ASSERT_EQ(1u, g_done.size());
		EXPECT_EQ(&p.srb, g_done[0]);
		EXPECT_EQ(r.hook, g_hook_calls);
		// An empty slot is what tells the driver that the next command may be queued.
		EXPECT_EQ(nullptr, p.us->srb);
		if (r.quirks & FIX_INQUIRY) {
			const u8 head[5] = {0x00, 0x80, 0x02, 0x02, 0x1f};
			EXPECT_EQ(0, memcmp(head, g_inquiry, 5));
		}
	}
}

// A command the SCSI layer aborts while it runs gets a start call and no end
// call; the abort is told the thread let go of it.
TEST(UsbStorageControlThread, AbortedCommandIsDroppedAndTheAbortReleased)
{
	probed p;
	p.us->protocol_handler = aborting_protocol;
	ASSERT_EQ(0, vqx_usb_callback_register(1, record_hook));
	p.run({READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0});
	EXPECT_EQ(0, vqx_usb_callback_unregister(1));
	// The thread must not call scsi_done for an aborted command, since the SCSI layer's error
	// handling has taken it over.
	EXPECT_TRUE(g_done.empty());
	EXPECT_EQ((std::vector<std::vector<int>>{{1, 2, 1}}), g_hook_calls);
	// Exactly one completion is left for the aborting side to consume; none would leave it
	// waiting, and a second would satisfy a later abort too early.
	EXPECT_EQ(1u, p.us->abort_done.done);
	// A bit left set would make the next command look aborted as well.
	EXPECT_FALSE(test_bit(STATE_TIMED_OUT, &p.us->state_flags));
	EXPECT_FALSE(test_bit(STATE_ABORTING, &p.us->state_flags));
	EXPECT_EQ(nullptr, p.us->srb);
}

TEST(UsbStorageHook, RegistrationRules)
{
	// Id 0 is not accepted. While id 1 is registered a further attempt gives -EBUSY, and
	// unregistering with the wrong id 2 fails without freeing the slot, which the repeated -EBUSY
	// proves. The last call leaves the slot free for other tests.
	EXPECT_EQ(-EINVAL, vqx_usb_callback_register(0, record_hook));
	EXPECT_EQ(0, vqx_usb_callback_register(1, record_hook));
	EXPECT_EQ(-EBUSY, vqx_usb_callback_register(1, record_hook));
	EXPECT_EQ(-EINVAL, vqx_usb_callback_unregister(2));
	EXPECT_EQ(-EBUSY, vqx_usb_callback_register(1, record_hook));
	EXPECT_EQ(0, vqx_usb_callback_unregister(1));
	EXPECT_EQ(0, vqx_usb_callback_register(1, record_hook));
	EXPECT_EQ(0, vqx_usb_callback_unregister(1));
}

// Stage two needs a bulk pipe each way, and an interrupt pipe for a
// Control/Bulk/Interrupt device; a failure leaves nothing behind.
TEST(UsbStorageProbe, EndpointsOfTheCurrentSetting)
{
	// In "no bulk in" both addresses, 0x01 and 0x02, lack the direction bit and are outputs. In
	// "the first of each" four bulk endpoints are offered and the pipes must use 1 and 2, not 4
	// and 5. Rows that leave out the last members get no quirks and a max_lun of 0.
	struct row {
		const char *what;
		u8 protocol;
		std::vector<std::pair<u8, u8>> eps;	/* address, attributes */
		int result;
		unsigned long quirks = 0;
		u8 max_lun = 0;
	} rows[] = {
		{"bulk in and out", USB_PR_BULK, {{0x81, USB_ENDPOINT_XFER_BULK}, {0x02, USB_ENDPOINT_XFER_BULK}}, 0},
		{"the first of each", USB_PR_CB,
		 {{0x81, USB_ENDPOINT_XFER_BULK}, {0x02, USB_ENDPOINT_XFER_BULK}, {0x84, USB_ENDPOINT_XFER_BULK},
		  {0x05, USB_ENDPOINT_XFER_BULK}},
		 0, 0, 7},
		{"single LUN", USB_PR_CB, {{0x81, USB_ENDPOINT_XFER_BULK}, {0x02, USB_ENDPOINT_XFER_BULK}}, 0, SINGLE_LUN, 0},
		{"no bulk in", USB_PR_BULK, {{0x01, USB_ENDPOINT_XFER_BULK}, {0x02, USB_ENDPOINT_XFER_BULK}}, -EIO},
		{"no bulk out", USB_PR_BULK, {{0x81, USB_ENDPOINT_XFER_BULK}, {0x83, USB_ENDPOINT_XFER_INT}}, -EIO},
		{"CBI without interrupt in", USB_PR_CBI, {{0x81, USB_ENDPOINT_XFER_BULK}, {0x02, USB_ENDPOINT_XFER_BULK}},
		 -EIO},
		{"CBI", USB_PR_CBI,
		 {{0x81, USB_ENDPOINT_XFER_BULK}, {0x02, USB_ENDPOINT_XFER_BULK}, {0x83, USB_ENDPOINT_XFER_INT}}, 0, 0, 7},
	};
	set_param("usb_storage.delay_use", "0");
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fake_interface f;
		f.alt.desc.bInterfaceProtocol = r.protocol;
		f.id.driver_info = r.quirks;
		f.alt.desc.bNumEndpoints = (u8)r.eps.size();
		for (size_t i = 0; i < r.eps.size(); i++) {
			f.eps[i].desc.bEndpointAddress = r.eps[i].first;
			f.eps[i].desc.bmAttributes = r.eps[i].second;
			f.eps[i].desc.bInterval = 4;
		}
		ASSERT_EQ(0, f.probe1());
		f.us->protocol_handler = fake_protocol;
		us_data *us = f.us;
		EXPECT_EQ(r.result, usb_stor_probe2(us));
		if (r.result) {
			EXPECT_EQ(nullptr, usb_get_intfdata(&f.intf));
			// A failed stage two has already released the device and cleared the driver data, so
			// usb_stor_disconnect must not follow.
			continue;
		}
		// Pipes are built from the bare endpoint number, 0x81 becoming 1; the direction lies in
		// the choice of macro.
		EXPECT_EQ(usb_rcvbulkpipe(&f.udev, 1), us->bulk_in_pipe);
		EXPECT_EQ(usb_sndbulkpipe(&f.udev, 2), us->bulk_out_pipe);
		EXPECT_EQ(r.max_lun, us->max_lun);
		if (r.protocol == USB_PR_CBI) {
			EXPECT_EQ(usb_rcvintpipe(&f.udev, 3), us->intr_in_pipe);
			EXPECT_EQ(4, us->intr_interval);
		}
		usb_stor_disconnect(&f.intf);
	}
}

// The scan waits delay_use seconds, then asks for the LUN count of a
// Bulk-Only device and scans; a removal during the wait ends it at once and
// nothing is scanned. Either way the removal's wait is released.
TEST(UsbStorageScan, WaitsForTheDeviceToSettleAndStopsWhenItGoes)
{
	// Waits are in jiffies, 1000 to the second here, so "2" gives exactly 2000. With "5" and a
	// removal at the third sleep, at most 1000 of the 5000 may pass, which holds only if the
	// driver sleeps in short slices and checks for removal between them.
	struct row {
		const char *what;
		const char *delay;
		int unplug_at;
		int scans;
		unsigned long min_wait, max_wait;
		unsigned long quirks = 0;
	} rows[] = {
		{"no delay", "0", 0, 1, 0, 0},
		{"two seconds", "2", 0, 1, 2000, 2000},
		{"pulled out during the wait", "5", 3, 0, 1, 1000},
		{"single LUN: no query", "0", 0, 1, 0, 0, SINGLE_LUN},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		set_param("usb_storage.delay_use", r.delay);
		// Holding the scan back lets the test reset the counters and name the device to unplug
		// after the probe but before the first sleep.
		g_keep_scan = true;
		g_scan_fn = nullptr;
		fake_interface f;
		f.id.driver_info = r.quirks;
		ASSERT_EQ(0, f.probe1());
		f.us->protocol_handler = fake_protocol;
		ASSERT_EQ(0, usb_stor_probe2(f.us));
		ASSERT_NE(nullptr, g_scan_fn);
		g_scans = g_lun_queries = g_sleeps = 0;
		g_unplug_at = r.unplug_at;
		g_sleeper = f.us;
		g_max_lun_answer = 1;
		unsigned long start = jiffies;
		(void)host_log_take();
		EXPECT_EQ(0, g_scan_fn(f.us));
		unsigned long waited = jiffies - start;
		EXPECT_GE(waited, r.min_wait);
		EXPECT_LE(waited, r.max_wait);
		EXPECT_EQ(r.scans, g_scans);
		// The query needs a scan that goes ahead and a device not limited to a single LUN. In that
		// case max_lun takes the stub's answer of 1; otherwise it keeps 0.
		bool query = r.scans && !(r.quirks & SINGLE_LUN);
		EXPECT_EQ(query, g_lun_queries == 1);
		EXPECT_EQ(query ? 1 : 0, f.us->max_lun);
		// Checked before the disconnect, which waits for this completion and would use it up.
		EXPECT_EQ(1u, f.us->scan_done.done);
		std::string log = host_log_take();
		EXPECT_NE(std::string::npos, log.find("<7>usb-storage: device found at 2\n")) << log;
		EXPECT_EQ(r.delay[0] != '0', log.find("waiting for device to settle before scanning") != std::string::npos);
		EXPECT_EQ(r.scans == 1, log.find("<7>usb-storage: device scan complete\n") != std::string::npos);
		usb_stor_disconnect(&f.intf);
		// Later fixtures rely on both defaults: the scan finishing within the probe, and a LUN
		// answer of 0 that puts LUN 1 out of range.
		g_keep_scan = false;
		g_max_lun_answer = 0;
	}
}

// An unplugged device's transfer in flight is cut short at once, by a
// canceller holding the host lock like an abort's; a device still there
// (an unbind) keeps its transfers.
TEST(UsbStorageRemoval, UnpluggedDeviceStopsItsTransferUnderTheHostLock)
{
	for (bool unplugged : {false, true}) {
		fake_interface f;
		ASSERT_EQ(0, f.probe1());
		f.us->protocol_handler = fake_protocol;
		ASSERT_EQ(0, usb_stor_probe2(f.us));
		g_stops = g_stops_locked = 0;
		// Changed after both stages have succeeded, so the state affects the removal alone.
		f.udev.state = unplugged ? USB_STATE_NOTATTACHED : USB_STATE_CONFIGURED;
		usb_stor_disconnect(&f.intf);
		EXPECT_EQ(unplugged ? 1 : 0, g_stops) << unplugged;
		// Equal counts mean that no stop happened without the lock; the unbind case compares 0
		// with 0.
		EXPECT_EQ(g_stops, g_stops_locked) << unplugged;
	}
}

// A table entry forcing what the interface says anyway is reported, unless
// the entry says the override is needed or the id names no device.
TEST(UsbStorageProbe, UnneededTableEntryNotice)
{
	// The first three rows force a value the interface already reports, one field at a time and
	// then both. The remaining rows each remove one condition for the notice: the values differ,
	// the entry is flagged NEED_OVERRIDE, or the match id is zero.
	struct row {
		const char *what;
		u8 use_protocol, use_transport;
		unsigned long quirks;
		bool id_names_device;
		const char *notice;	/* null: none */
	} rows[] = {
		{"subclass", USB_SC_SCSI, USB_PR_DEVICE, 0, true, "an unneeded SubClass entry"},
		{"protocol", USB_SC_DEVICE, USB_PR_BULK, 0, true, "an unneeded Protocol entry"},
		{"both", USB_SC_SCSI, USB_PR_BULK, 0, true, "unneeded SubClass and Protocol entries"},
		{"a real override", USB_SC_8070, USB_PR_CB, 0, true, nullptr},
		{"needed", USB_SC_SCSI, USB_PR_BULK, NEED_OVERRIDE, true, nullptr},
		{"class match", USB_SC_SCSI, USB_PR_BULK, 0, false, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fake_interface f;
		f.entry.useProtocol = r.use_protocol;
		f.entry.useTransport = r.use_transport;
		f.id.driver_info = r.quirks;
		if (!r.id_names_device)
			f.id.idVendor = f.id.idProduct = 0;
		ASSERT_EQ(0, f.probe1());
		std::string log = host_log_take();
		if (r.notice) {
			// The S and P figures come from the interface, not the entry: the "subclass" row
			// forces no protocol, yet P 50 is still expected.
			std::string want = std::string("<5>usb-storage: This device (0781,5406,0100 S 06 P 50) has ") +
					   r.notice + " in unusual_devs (kernel 1.0-test)\n";
			EXPECT_NE(std::string::npos, log.find(want)) << log;
		} else {
			// Looks for the table's name rather than a full message, so any wording of the notice
			// would fail the row.
			EXPECT_EQ(std::string::npos, log.find("unusual_devs")) << log;
		}
		f.release();
	}
}

TEST(UsbStorageProbe, GoSlowKeptOnlyAtHighSpeed)
{
	// Both speeds start from the same two flags; at full speed GO_SLOW is dropped and BULK32 must
	// survive, showing that just the one bit is cleared.
	for (usb_device_speed speed : {USB_SPEED_HIGH, USB_SPEED_FULL}) {
		fake_interface f;
		f.udev.speed = speed;
		f.id.driver_info = GO_SLOW | BULK32;
		ASSERT_EQ(0, f.probe1());
		EXPECT_EQ(speed == USB_SPEED_HIGH ? GO_SLOW | BULK32 : BULK32, f.us->quirk_flags);
		f.release();
	}
}

// Hooked into the table entry, whose init routine is called in stage two; its error must come out
// of usb_stor_probe2 unchanged.
int failing_init(us_data *) { return -EPERM; }

// Each failure of either stage gives its errno and leaves nothing behind
// (the sanitiser build finds what would be left).
TEST(UsbStorageProbe, FailuresReleaseEverything)
{
	// flag points at one of the global failure switches and thread names a thread to refuse; the
	// init row uses neither. removed is 1 in the last row alone, because the host has been added
	// by the time the scan thread is started and must be taken out again.
	struct row {
		const char *what;
		bool *flag;
		const char *thread;
		bool bad_init;
		int stage, result;
		const char *log;
		int removed;
	} rows[] = {
		{"no host", &g_fail_host, nullptr, false, 1, -ENOMEM, "<4>usb-storage: Unable to allocate the scsi host\n", 0},
		{"no buffers", &g_fail_buffer, nullptr, false, 1, -ENOMEM, "", 0},
		{"no URB", &g_fail_urb, nullptr, false, 2, -ENOMEM, "", 0},
		{"init routine", nullptr, nullptr, true, 2, -EPERM, "", 0},
		{"control thread", nullptr, "usb-storage", false, 2, -EAGAIN,
		 "<4>usb-storage: Unable to start control thread\n", 0},
		{"scan thread", nullptr, "usb-stor-scan", false, 2, -EAGAIN,
		 "<4>usb-storage: Unable to start the device-scanning thread\n", 1},
	};
	set_param("usb_storage.delay_use", "0");
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fake_interface f;
		if (r.bad_init)
			f.entry.initFunction = failing_init;
		g_hosts_added = g_hosts_removed = 0;
		if (r.flag)
			*r.flag = true;
		g_fail_thread = r.thread;
		int result = f.probe1();
		if (result == 0) {
			// A row meant to fail in stage one is caught here if that stage lets it through.
			EXPECT_EQ(2, r.stage);
			f.us->protocol_handler = fake_protocol;
			result = usb_stor_probe2(f.us);
		}
		if (r.flag)
			*r.flag = false;
		// The switches are reset before the checks so that the next row's probe meets just its own
		// failure.
		g_fail_thread = nullptr;
		EXPECT_EQ(r.result, result);
		EXPECT_EQ(nullptr, usb_get_intfdata(&f.intf));
		EXPECT_EQ(r.removed, g_hosts_removed);
		std::string log = host_log_take();
		EXPECT_NE(std::string::npos, log.find(r.log)) << log;
	}
}
