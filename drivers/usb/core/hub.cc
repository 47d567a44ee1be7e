// The hub driver and "khubd": one thread handles every port event of every
// hub, enumerating what is plugged in and disconnecting what went away.
#define MODULE_PARAM_PREFIX "usbcore."
#include "drivers/usb/core/hub.h"
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/kref.h"
#include "vorix/freezer.h"
#include "vorix/kthread.h"
#include "vorix/moduleparam.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

// Queues the hubs that have events for the hub thread.
static DEFINE_SPINLOCK(hub_event_lock);

// State for one bound hub, made in hub_probe and kept as the interface's driver data until
// hub_disconnect. hub_irq fills event_bits from the status transfer, kick_khubd queues the
// structure on event_list, and hub_events then works through its ports under the hub device's
// lock. The memory goes in hub_release, when the last of the references counted by refs is
// dropped.
struct usb_hub {
	kref refs;			/* the interface's, and the hub thread's while it works */
	device *intfdev;
	usb_device *hdev;
	urb *u;				/* the status URB */
	u8 *buffer;			/* its data, a bit per port and one for the hub */
	// Zero while the status transfers work. hub_irq stores the status of the tenth failure in a
	// row here, and hub_events answers it with a reset of the hub. While it is nonzero,
	// hub_port_disable sends no request to the hub.
	int error;
	int nerrors;
	list_head event_list __guarded_by(hub_event_lock);	/* on hub_event_list */
	// Bit 0 stands for the hub itself and bit N for port N, numbered from 1 as the status transfer
	// reports them. hub_irq sets bits and hub_events clears them, in different contexts, so both
	// use atomic bit operations.
	unsigned long event_bits[1];
	// Ports that need a look though the hub reported nothing, set by hub_port_logical_disconnect
	// and hub_activate. They are numbered by port like event_bits, but hub_port_connect_change
	// clears them, once it has found the old device intact or disconnected it.
	unsigned long change_bits[1];
	unsigned long busy_bits[1];	/* ports a reset owns */
	usb_hub_descriptor *descriptor;
	void **port_owners;		/* user-space claims, maxchild of them */
	usb_tt tt;
	unsigned int mA_per_port;
	delayed_work init_work;		/* the staged start-up after probe */
	delayed_work leds;		/* blinks the port indicators */
	// Indexed by port number minus one, unlike the three bit masks above, which use the port
	// number itself.
	u8 indicator[31];		/* each port's hub_led_mode */
	int init_stage;			/* the activation step init_work runs */
	// Not a bit beside the others: the disconnect sets it while init_work
	// may write quiescing.
	bool disconnected __guarded_by(hub_event_lock);
	// Set while the hub is to be left alone: hub_irq then stops resubmitting the status URB,
	// hub_events skips the hub, and led_work returns without arming itself again. hub_quiesce and
	// the HUB_INIT stage set it, and the last part of hub_activate clears it.
	unsigned int quiescing : 1;
	unsigned int limited_power : 1;
	unsigned int has_indicators : 1;
};

static list_head hub_event_list __guarded_by(hub_event_lock) = LIST_HEAD_INIT(hub_event_list);
static DECLARE_WAIT_QUEUE_HEAD(khubd_wait);
static task_struct *khubd_task;
// Bound high-speed hubs, root hubs included: while there is one, a
// full-speed device that could run faster is told so.
static atomic_t highspeed_hubs = ATOMIC_INIT(0);
// Every device that has just been reset answers at address 0, so two of them there at once could
// not be told apart. hub_port_init holds this from the reset until the device has its own address
// and its descriptor has been read.
static DEFINE_MUTEX(usb_address0_mutex);
extern "C" {
DECLARE_RWSEM(ehci_cf_port_reset_rwsem);
EXPORT_SYMBOL_GPL(ehci_cf_port_reset_rwsem);
}

// Two ways to learn a new device's descriptor: the new one reads 64 bytes at
// address 0 before the address is given; the old one gives the address and
// reads 8 bytes. Some devices only survive one of them.
static bool old_scheme_first;
module_param(old_scheme_first, bool, 0644);
static bool use_both_schemes = true;
module_param(use_both_schemes, bool, 0644);
static int initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param(initial_descriptor_timeout, int, 0644);

// Cycle a green light over the ports of hubs with indicators.
static bool blinkenlights;
module_param(blinkenlights, bool, 0444);

// Two attempts for each scheme in use: 4 with use_both_schemes set, 2 without. Both
// hub_port_connect_change and usb_reset_and_verify_device take their loop bound from here.
static int enumeration_attempts() { return 2 * (1 + (use_both_schemes ? 1 : 0)); }
// Attempts come in pairs, and one pair uses the new scheme. With the defaults, attempts 0 and 1
// give 0 == 0 and use the new scheme, while 2 and 3 give 1 and fall back to the old one. With
// old_scheme_first set the comparison is with 1, so the pairs swap.
static bool use_new_scheme(int attempt) { return attempt / 2 == (old_scheme_first ? 1 : 0); }

// The hub structure is the driver data of the active configuration's first interface. The result
// is null for a device with no configuration, and also once hub_disconnect has cleared that data,
// so callers test it before use.
static usb_hub *hdev_to_hub(usb_device *hdev)
{
	if (!hdev || !hdev->actconfig || !hdev->actconfig->interface[0])
		return nullptr;
	return (usb_hub *)usb_get_intfdata(hdev->actconfig->interface[0]);
}

// The hub thread asks under the hub device's lock, which the disconnect
// holds while it sets the flag.
static bool hub_gone(usb_hub *hub) __no_lock_analysis { return hub->disconnected; }

// A peek for the hub thread's wait: a hub queued after it wakes the wait.
static bool hub_events_pending(void) __no_lock_analysis { return !list_empty(&hub_event_list); }

// Queues the hub for khubd. An entry already on the list is left where it is, so several kicks
// before khubd gets there cost one pass. Since hub_events takes the entry off before it starts
// work, a kick during that work queues the hub again and the new event is not lost. The
// disconnected test, under the same lock as the flag's writer, keeps a departing hub off the list.
static void kick_khubd(usb_hub *hub)
{
	unsigned long flags;
	atomic_set(&to_usb_interface(hub->intfdev)->pm_usage_cnt, 1);
	spin_lock_irqsave(&hub_event_lock, flags);
	if (!hub->disconnected && list_empty(&hub->event_list)) {
		list_add_tail(&hub->event_list, &hub_event_list);
		wake_up(&khubd_wait);
	}
	spin_unlock_irqrestore(&hub_event_lock, flags);
}

extern "C" void usb_kick_khubd(usb_device *hdev)
{
	usb_hub *hub = hdev_to_hub(hdev);
	if (hub)
		kick_khubd(hub);
}


// Tries up to three times and returns the length of the first reply of at least 9 bytes. Shorter
// replies and errors are both retried, and after the third the caller gets -EINVAL whatever the
// last error was.
static int get_hub_descriptor(usb_device *hdev, void *data, int size)
{
	int ret = -EINVAL;
	for (int i = 0; i < 3; i++) {
		ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
				      USB_DT_HUB << 8, 0, data, (u16)size, 5000);
		if (ret >= 9)
			return ret;
	}
	return -EINVAL;
}

static int set_port_feature(usb_device *hdev, int port1, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, (u16)feature,
			       (u16)port1, nullptr, 0, 1000);
}

// The selector travels in the high byte of the index and the port in the low one: selector 2,
// green, on port 3 is sent as 0x0203. A failure is logged and nothing more, as the light has no
// effect on the port's work.
static void set_port_led(usb_hub *hub, int port1, u8 selector)
{
	static const char *const names[] = {"auto", "amber", "green", "off"};
	int status = set_port_feature(hub->hdev, (selector << 8) | port1, USB_PORT_FEAT_INDICATOR);
	if (status < 0)
		printk(KERN_DEBUG "hub %s: port %d indicator %s status %d\n", dev_name(hub->intfdev), port1,
		       selector < 4 ? names[selector] : "??", status);
}

// hub_led_step works out one selector for each port and says whether another step is due. Ports
// marked HUB_LED_KEEP get no request, which saves a control transfer for lights that do not
// change. The work arms itself again only while there is something to animate, and a quiescing or
// unconfigured hub ends the chain.
static void led_work(work_struct *work)
{
	usb_hub *hub = container_of(work, usb_hub, leds.work);
	if (usb_state_hint(hub->hdev) != USB_STATE_CONFIGURED || hub->quiescing)
		return;
	u8 selectors[31];
	unsigned int nports = hub->descriptor->bNbrPorts;
	bool again = hub_led_step(hub->indicator, nports, blinkenlights, selectors);
	for (unsigned int i = 0; i < nports; i++)
		if (selectors[i] != HUB_LED_KEEP)
			set_port_led(hub, (int)i + 1, selectors[i]);
	if (again)
		(void)schedule_delayed_work(&hub->leds, HUB_LED_CYCLE_PERIOD);
}

static int clear_port_feature(usb_device *hdev, int port1, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT, (u16)feature,
			       (u16)port1, nullptr, 0, 1000);
}

// Status reads retry on time-outs and stalls only; the first always runs.
static int get_status_retrying(usb_device *hdev, u8 requesttype, int index, u16 *st)
{
	int ret = -ETIMEDOUT;
	for (int i = 0; i < 5 && (ret == -ETIMEDOUT || ret == -EPIPE); i++)
		ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, requesttype, 0, (u16)index,
				      st, 4, 1000);
	return ret;
}

// The power-on-to-good delay in ms, slept when do_delay.
static unsigned int hub_power_on(usb_hub *hub, bool do_delay)
{
	u16 wHubCharacteristics = hub->descriptor->wHubCharacteristics;
	if ((wHubCharacteristics & HUB_CHAR_LPSM) < 2)
		printk(KERN_DEBUG "hub %s: enabling power on all ports\n", dev_name(hub->intfdev));
	else
		printk(KERN_DEBUG "hub %s: trying to enable port power on non-switchable hub\n",
		       dev_name(hub->intfdev));
	for (int port1 = 1; port1 <= hub->descriptor->bNbrPorts; port1++)
		(void)set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
	// The descriptor counts in units of 2 ms, and the result is held to at least 100 ms. A value
	// of 10 means 20 ms and becomes 100, while a value of 75 gives 150.
	unsigned int pgood_delay = hub->descriptor->bPwrOn2PwrGood * 2u;
	if (pgood_delay < 100)
		pgood_delay = 100;
	if (do_delay)
		msleep(pgood_delay);
	return pgood_delay;
}

// set_state also marks the child as gone, for callers that give up on it. hub_port_init passes 0,
// because usb_reset_and_verify_device may try the same device again, and a device marked
// NOTATTACHED would be lost to it. After a hub error the request is left out and 0 is returned.
static int hub_port_disable(usb_hub *hub, int port1, int set_state)
{
	usb_device *hdev = hub->hdev;
	int ret = 0;
	if (hdev->children[port1 - 1] && set_state)
		usb_set_device_state(hdev->children[port1 - 1], USB_STATE_NOTATTACHED);
	if (!hub->error)
		ret = clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
	if (ret)
		printk(KERN_ERR "hub %s: cannot disable port %d (err = %d)\n", dev_name(hub->intfdev), port1, ret);
	return ret;
}

// khubd then disconnects what was on the port and enumerates it anew.
static void hub_port_logical_disconnect(usb_hub *hub, int port1)
{
	printk(KERN_DEBUG "hub %s: logical disconnect on port %d\n", dev_name(hub->intfdev), port1);
	(void)hub_port_disable(hub, port1, 1);
	// The child was marked NOTATTACHED by the disable above. That matters as much as this bit:
	// hub_port_connect_change keeps a child whose port looks connected and enabled unless its
	// state says it has gone.
	set_bit(port1, hub->change_bits);
	kick_khubd(hub);
}

// ---- Transaction translator buffers ----

struct usb_tt_clear {
	// Links the entry into the clear_list of a usb_tt, under that usb_tt's lock.
	list_head clear_list;
	unsigned int tt;
	u16 devinfo;
	usb_hcd *hcd;
	usb_host_endpoint *ep;
};

static void hub_tt_work(work_item *work)
{
	usb_hub *hub = container_of(work, usb_hub, tt.clear_work);
	unsigned long flags;
	// The limit is decremented before it is tested, so one run sends at most 99 clears and then
	// gives the shared work queue back.
	int limit = 100;
	spin_lock_irqsave(&hub->tt.lock, flags);
	while (--limit && !list_empty(&hub->tt.clear_list)) {
		auto *clear = list_entry(hub->tt.clear_list.next, usb_tt_clear, clear_list);
		list_del(&clear->clear_list);
		// The control transfer sleeps, so the lock cannot be held across it. The entry is already
		// off the list and belongs to this function alone, and the loop reads the list head afresh
		// after taking the lock again, since entries may have been added meanwhile.
		spin_unlock_irqrestore(&hub->tt.lock, flags);
		usb_device *hdev = hub->hdev;
		int status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT,
					     clear->devinfo, (u16)clear->tt, nullptr, 0, 1000);
		if (status)
			printk(KERN_ERR "hub %s: clear tt %d (%04x) error %d\n", dev_name(hub->intfdev), clear->tt,
			       clear->devinfo, status);
		// The controller driver is told whether the request worked or not, so that an endpoint
		// held back for this clear is not held for good.
		const hc_driver *drv = clear->hcd->driver;
		if (drv->clear_tt_buffer_complete)
			drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
		kfree(clear);
		spin_lock_irqsave(&hub->tt.lock, flags);
	}
	spin_unlock_irqrestore(&hub->tt.lock, flags);
}

// Any context (the controller's completion path).
extern "C" int usb_hub_clear_tt_buffer(urb *u)
{
	usb_device *udev = u->dev;
	int pipe = (int)u->pipe;
	usb_tt *tt = udev->tt;
	auto *clear = (usb_tt_clear *)kmalloc(sizeof(usb_tt_clear), GFP_ATOMIC);
	if (!clear) {
		udev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
		return -ENOMEM;
	}
	// A hub with one translator for each port is told which by port number. A hub with a single
	// translator is addressed as number 1.
	clear->tt = tt->multi ? (unsigned int)udev->ttport : 1;
	// Packs endpoint number, device address, transfer type and direction into 16 bits. A bulk IN
	// transfer on endpoint 2 of device 5 gives 0x0002 | 0x0050 | 0x1000 | 0x8000 = 0x9052. For a
	// control transfer the type bits stay zero.
	clear->devinfo = (u16)(usb_pipeendpoint(pipe) | (udev->devnum << 4) |
			       (usb_pipecontrol(pipe) ? 0 : (USB_ENDPOINT_XFER_BULK << 11)) |
			       (usb_pipein(pipe) ? 1u << 15 : 0));
	clear->hcd = bus_to_hcd(udev->bus);
	clear->ep = u->ep;
	unsigned long flags;
	spin_lock_irqsave(&tt->lock, flags);
	// The entry is added and the work scheduled under one hold of the lock, so hub_tt_work cannot
	// see the list between the two steps.
	list_add_tail(&clear->clear_list, &tt->clear_list);
	(void)schedule_work(&tt->clear_work);
	spin_unlock_irqrestore(&tt->lock, flags);
	return 0;
}

// ---- Port claims by user space (the hub device's lock held) ----

static int find_port_owner(usb_device *hdev, unsigned int port1, void ***ppowner)
{
	if (usb_state_hint(hdev) == USB_STATE_NOTATTACHED)
		return -ENODEV;
	if (port1 == 0 || port1 > (unsigned int)hdev->maxchild)
		return -EINVAL;
	usb_hub *hub = hdev_to_hub(hdev);
	if (!hub || !hub->port_owners)
		return -ENODEV;
	*ppowner = &hub->port_owners[port1 - 1];
	return 0;
}

// A port has one owner at a time: a second claim gets -EBUSY, even from the owner that already
// holds it.
extern "C" int usb_hub_claim_port(usb_device *hdev, unsigned int port1, void *owner)
{
	void **powner;
	int rc = find_port_owner(hdev, port1, &powner);
	if (rc)
		return rc;
	if (*powner)
		return -EBUSY;
	*powner = owner;
	return 0;
}

// The owner pointer acts as the key. Releasing a port that is free or held by someone else gives
// -ENOENT and changes nothing, unless a null owner is passed for a free port.
extern "C" int usb_hub_release_port(usb_device *hdev, unsigned int port1, void *owner)
{
	void **powner;
	int rc = find_port_owner(hdev, port1, &powner);
	if (rc)
		return rc;
	if (*powner != owner)
		return -ENOENT;
	*powner = nullptr;
	return 0;
}

extern "C" void usb_hub_release_all_ports(usb_device *hdev, void *owner)
{
	usb_hub *hub = hdev_to_hub(hdev);
	if (!hub || !hub->port_owners)
		return;
	for (int n = 0; n < hdev->maxchild; n++)
		if (hub->port_owners[n] == owner)
			hub->port_owners[n] = nullptr;
}

// Looks up the claim on the parent's port the device sits on. A root hub has no parent and is
// never owned, and the portnum >= 1 test keeps the index from going below zero.
extern "C" bool usb_device_is_owned(usb_device *udev)
{
	if (usb_state_hint(udev) == USB_STATE_NOTATTACHED || !udev->parent)
		return false;
	usb_hub *hub = hdev_to_hub(udev->parent);
	return hub && hub->port_owners && udev->portnum >= 1 && hub->port_owners[udev->portnum - 1];
}

// Writes the two results only on success, so callers must not read them after an error. A reply
// shorter than the 4 bytes of status and change is turned into -EIO.
static int usb_hub_port_status(usb_device *hdev, int port1, u16 *status, u16 *change)
{
	u16 st[2] = {0, 0};
	int ret = get_status_retrying(hdev, USB_DIR_IN | USB_RT_PORT, port1, st);
	if (ret < 4) {
		printk(KERN_ERR "%s %s: %s failed (err = %d)\n", "hub", dev_name(&hdev->dev), "hub_port_status", ret);
		return ret < 0 ? ret : -EIO;
	}
	*status = st[0];
	*change = st[1];
	return 0;
}

static int hub_port_status(usb_hub *hub, int port1, u16 *status, u16 *change)
{
	return usb_hub_port_status(hub->hdev, port1, status, change);
}

// A short reply counts as success here, unlike a port's.
static int hub_hub_status(usb_hub *hub, u16 *status, u16 *change)
{
	u16 st[2] = {0, 0};
	int ret = get_status_retrying(hub->hdev, USB_DIR_IN | USB_RT_HUB, 0, st);
	if (ret < 0) {
		printk(KERN_ERR "hub %s: %s failed (err = %d)\n", dev_name(hub->intfdev), "hub_hub_status", ret);
		return ret;
	}
	*status = st[0];
	*change = st[1];
	return 0;
}

static int clear_hub_feature(usb_device *hdev, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_HUB, (u16)feature, 0,
			       nullptr, 0, 1000);
}

// Completion handler of the status URB. Good data is merged into event_bits and the hub is queued
// for khubd, and then the URB is submitted again, which keeps the reports coming. It must not
// sleep: the port requests are left to hub_events and the resubmission allocates atomically.
static void hub_irq(urb *u)
{
	auto *hub = (usb_hub *)u->context;
	int status = u->status;
	switch (status) {
	// These three statuses mean that the URB was unlinked or the device or controller went away,
	// so the chain of resubmissions ends here.
	case -ENOENT:
	case -ECONNRESET:
	case -ESHUTDOWN:
		return;
	default:
		printk(KERN_DEBUG "hub %s: transfer --> %d\n", dev_name(hub->intfdev), status);
		// Failures one to nine just try again, and so do later ones while an earlier error still
		// waits for khubd. The tenth is recorded and falls through, so that the hub is queued and
		// hub_events sees hub->error. Any successful transfer resets the count, so ten scattered
		// failures do not add up.
		if (++hub->nerrors < 10 || hub->error)
			goto resubmit;
		hub->error = status;
		[[fallthrough]];
	case 0: {
		// The hub thread clears these bits as it goes: set them atomically.
		unsigned long bits = hub_status_bits(hub->buffer, u->actual_length);
		// Bit numbers carry over unchanged: a value of 0x05 sets event bits 0 and 2, meaning the
		// hub itself and port 2.
		for (long i = 0; bits; i++, bits >>= 1)
			if (bits & 1)
				set_bit(i, hub->event_bits);
		break;
	}
	}
	hub->nerrors = 0;
	kick_khubd(hub);
resubmit:
	// hub_quiesce sets the flag before it kills the URB, so a completion that runs in between does
	// not start the URB again.
	if (hub->quiescing)
		return;
	// -ENODEV and -EPERM are expected while the hub is being removed or its URB killed, and are
	// not worth a message.
	if (int ret = usb_submit_urb(hub->u, GFP_ATOMIC); ret && ret != -ENODEV && ret != -EPERM)
		printk(KERN_ERR "hub %s: resubmit --> %d\n", dev_name(hub->intfdev), ret);
}

static int config_failed(usb_hub *hub, const char *why, int err)
{
	printk(KERN_ERR "hub %s: config failed, %s (err %d)\n", dev_name(hub->intfdev), why, err);
	return err;
}

// What the descriptor says of the hub's build, for the debug log.
static void describe_hub(usb_hub *hub)
{
	const char *name = dev_name(hub->intfdev);
	u16 chars = hub->descriptor->wHubCharacteristics;
	if (chars & HUB_CHAR_COMPOUND) {
		// One letter for each port and the terminator. hub_configure has already refused more than
		// USB_MAXCHILDREN ports, which is what keeps the writes within the array.
		char portstr[USB_MAXCHILDREN + 1];
		int n = hub->hdev->maxchild;
		// Bit 0 of the removable map is not a port, so port N is bit N: port 7 is bit 7 of byte 0
		// and port 8 is bit 0 of byte 1. A set bit marks a device that is fixed in place, shown as
		// F.
		for (int i = 0; i < n; i++)
			portstr[i] = (hub->descriptor->DeviceRemovable[(i + 1) / 8] & (1 << ((i + 1) % 8))) ? 'F' : 'R';
		portstr[n] = 0;
		printk(KERN_DEBUG "hub %s: compound device; port removable status: %s\n", name, portstr);
	} else {
		printk(KERN_DEBUG "hub %s: standalone hub\n", name);
	}
	switch (chars & HUB_CHAR_LPSM) {
	case 0:
		printk(KERN_DEBUG "hub %s: ganged power switching\n", name);
		break;
	case 1:
		printk(KERN_DEBUG "hub %s: individual port power switching\n", name);
		break;
	default:
		printk(KERN_DEBUG "hub %s: no power switching (usb 1.0)\n", name);
		break;
	}
	switch (chars & HUB_CHAR_OCPM) {
	case 0:
		printk(KERN_DEBUG "hub %s: global over-current protection\n", name);
		break;
	case 8:
		printk(KERN_DEBUG "hub %s: individual port over-current protection\n", name);
		break;
	default:
		printk(KERN_DEBUG "hub %s: no over-current protection\n", name);
		break;
	}
}

// The reason hub_activate runs. The first three are the successive stages after probe, and the
// others follow a reset, a resume that kept the hub's state, and a resume that lost it.
enum hub_activation_type { HUB_INIT, HUB_INIT2, HUB_INIT3, HUB_POST_RESET, HUB_RESUME, HUB_RESET_RESUME };
static void hub_activate(usb_hub *hub, hub_activation_type type);
// The reason hub_quiesce runs. HUB_SUSPEND keeps the children and their pending TT clears, while
// the other two disconnect and drop them.
enum hub_quiescing_type { HUB_DISCONNECT, HUB_PRE_RESET, HUB_SUSPEND };
static void hub_quiesce(usb_hub *hub, hub_quiescing_type type);
static void hub_disconnect(usb_interface *intf);
static void hub_init_func(work_struct *work);

// Reads what the hub is and prepares everything the running hub needs, ending with the first
// activation stage. On any failure it simply returns, leaving what it has allocated in the
// structure: hub_probe then calls hub_disconnect, and hub_release frees the lot.
static int hub_configure(usb_hub *hub, usb_endpoint_descriptor *endpoint)
{
	usb_device *hdev = hub->hdev;
	int ret;
	// hub_irq reads its status bits from here. The transfer length is capped at these 8 bytes
	// further down, so a larger packet size from the endpoint cannot run past the buffer.
	hub->buffer = (u8 *)kzalloc(8, GFP_KERNEL);
	hub->descriptor = (usb_hub_descriptor *)kzalloc(sizeof(usb_hub_descriptor), GFP_KERNEL);
	if (!hub->buffer || !hub->descriptor)
		return config_failed(hub, "out of memory", -ENOMEM);
	ret = get_hub_descriptor(hdev, hub->descriptor, sizeof(usb_hub_descriptor));
	if (ret < 0)
		return config_failed(hub, "can't read hub descriptor", ret);
	if (hub->descriptor->bNbrPorts > USB_MAXCHILDREN)
		return config_failed(hub, "hub has too many ports!", -ENODEV);
	// From here on the device shows ports. Every per-port loop and the children table rely on
	// maxchild, so it is set only after the check against USB_MAXCHILDREN.
	hdev->maxchild = hub->descriptor->bNbrPorts;
	printk(KERN_INFO "hub %s: %d port%s detected\n", dev_name(hub->intfdev), hdev->maxchild,
	       plural(hdev->maxchild));
	// At least one slot is asked for, so a hub that reports no ports still gets a real allocation
	// and passes the null test below.
	hub->port_owners = (void **)kzalloc((size_t)(hdev->maxchild ? hdev->maxchild : 1) * sizeof(void *), GFP_KERNEL);
	if (!hub->port_owners)
		return config_failed(hub, "out of memory", -ENOMEM);
	describe_hub(hub);
	switch (hdev->descriptor.bDeviceProtocol) {
	case 0:
		break;
	case 1:
		printk(KERN_DEBUG "hub %s: Single TT\n", dev_name(hub->intfdev));
		// Setting tt.hub is what declares that this hub has a translator. hub_port_init refuses a
		// slower device below a high-speed hub without it, and hub_quiesce and hub_activate look
		// after the TT work only when it is set.
		hub->tt.hub = hdev;
		break;
	case 2:
		// Alternate setting 1 switches the hub to one translator for each port. If the hub
		// refuses, multi stays 0 and the hub is used with a single shared translator, so this is
		// no reason to fail.
		ret = usb_set_interface(hdev, 0, 1);
		if (ret == 0) {
			printk(KERN_DEBUG "hub %s: TT per port\n", dev_name(hub->intfdev));
			hub->tt.multi = 1;
		} else {
			printk(KERN_ERR "hub %s: Using single TT (err %d)\n", dev_name(hub->intfdev), ret);
		}
		hub->tt.hub = hdev;
		break;
	case 3:
		break;
	default:
		printk(KERN_DEBUG "hub %s: Unrecognized hub protocol %d\n", dev_name(hub->intfdev),
		       hdev->descriptor.bDeviceProtocol);
		break;
	}
	{
		static constexpr unsigned int think_ns[4] = {666, 1332, 1998, 2664};
		// The field is two bits wide, which keeps the index within the four entries. A field value
		// of 2 selects 1998 ns and is logged as 8 * 3 = 24 bit times.
		unsigned int tt_bits = (hub->descriptor->wHubCharacteristics & HUB_CHAR_TTTT) >> 5;
		if (tt_bits || hdev->descriptor.bDeviceProtocol) {
			hub->tt.think_time = think_ns[tt_bits];
			printk(KERN_DEBUG "hub %s: TT requires at most %d FS bit times (%d ns)\n", dev_name(hub->intfdev),
			       8 * (tt_bits + 1), think_ns[tt_bits]);
		}
	}
	if (hub->descriptor->wHubCharacteristics & HUB_CHAR_PORTIND) {
		hub->has_indicators = 1;
		printk(KERN_DEBUG "hub %s: Port indicators are supported\n", dev_name(hub->intfdev));
	}
	printk(KERN_DEBUG "hub %s: power on to power good time: %dms\n", dev_name(hub->intfdev),
	       hub->descriptor->bPwrOn2PwrGood * 2);
	u16 devstat = 0;
	ret = usb_get_status(hdev, USB_RECIP_DEVICE, 0, &devstat);
	// The status is two bytes long, so a shorter reply is no answer. It becomes -EIO, since a
	// length of 0 or 1 would otherwise not look like an error to hub_probe.
	if (ret < 2) {
		(void)config_failed(hub, "can't get hub status", ret);
		return ret < 0 ? ret : -EIO;
	}
	if (hdev->parent && !(devstat & 1))
		printk(KERN_DEBUG "hub %s: hub controller current requirement: %dmA\n", dev_name(hub->intfdev),
		       hub->descriptor->bHubContrCurrent);
	// Bit 0 of the device status says that the hub is self-powered. The result feeds two things:
	// mA_per_port becomes bus_mA of each child, and limited_power turns on the accounting in
	// hub_power_remaining.
	hub_power_budget budget = hub_power_budget_of(!hdev->parent, hdev->bus_mA, devstat & 1,
						      hub->descriptor->bHubContrCurrent, hdev->maxchild);
	if (budget.insufficient)
		printk(KERN_WARNING "hub %s: insufficient power available to use all downstream ports\n",
		       dev_name(hub->intfdev));
	hub->mA_per_port = budget.mA_per_port;
	hub->limited_power = budget.limited_power;
	if (hub->mA_per_port < 500)
		printk(KERN_DEBUG "hub %s: %umA bus power budget for each child\n", dev_name(hub->intfdev),
		       hub->mA_per_port);
	// The controller driver hears of the translator before any child exists, so it knows the hub's
	// TT settings when transfers to slower devices have to be scheduled through it.
	if (usb_hcd *hcd = bus_to_hcd(hdev->bus); hcd->driver->update_hub_device) {
		ret = hcd->driver->update_hub_device(hcd, hdev, &hub->tt, GFP_KERNEL);
		if (ret < 0)
			return config_failed(hub, "can't update HCD hub info", ret);
	}
	u16 hubstatus, hubchange;
	ret = hub_hub_status(hub, &hubstatus, &hubchange);
	if (ret < 0)
		return config_failed(hub, "can't get hub status", ret);
	if (hdev->actconfig && (hdev->actconfig->desc.bmAttributes & USB_CONFIG_ATT_SELFPOWER))
		printk(KERN_DEBUG "hub %s: local power source is %s\n", dev_name(hub->intfdev),
		       (hubstatus & HUB_STATUS_LOCAL_POWER) ? "lost (inactive)" : "good");
	if ((hub->descriptor->wHubCharacteristics & HUB_CHAR_OCPM) == 0)
		printk(KERN_DEBUG "hub %s: %sover-current condition exists\n", dev_name(hub->intfdev),
		       (hubstatus & HUB_STATUS_OVERCURRENT) ? "" : "no ");

	unsigned int pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	int maxp = usb_maxpacket(hdev, pipe, 0);
	if (maxp > 8)
		maxp = 8;
	hub->u = usb_alloc_urb(0, GFP_KERNEL);
	if (!hub->u)
		return config_failed(hub, "out of memory", -ENOMEM);
	// A high-speed hub's bInterval is an exponent of microframes.
	int interval = endpoint->bInterval;
	if (hdev->speed == USB_SPEED_HIGH && interval >= 1 && interval <= 16)
		interval = 1 << (interval - 1);
	usb_fill_int_urb(hub->u, hdev, pipe, hub->buffer, maxp, hub_irq, hub, interval);

	// The ports are powered now; the rest of the start-up runs from
	// init_work once power is good, so probing does not wait for it.
	if (hub->has_indicators && blinkenlights)
		hub->indicator[0] = HUB_LED_MODE_CYCLE;
	hub_activate(hub, HUB_INIT);
	return 0;
}

// Runs when the last reference goes, which may be in hub_disconnect or later in hub_events. The
// interface reference taken in hub_probe is what kept hub->intfdev usable for messages until now.
static void hub_release(kref *k)
{
	usb_hub *hub = container_of(k, usb_hub, refs);
	usb_put_intf(to_usb_interface(hub->intfdev));
	usb_free_urb(hub->u);
	kfree(hub->port_owners);
	kfree(hub->descriptor);
	kfree(hub->buffer);
	kfree(hub);
}

static void hub_put(usb_hub *hub) { (void)kref_put(&hub->refs, hub_release); }

// Accepts an interface that looks like a hub, builds its structure and hands over to
// hub_configure. The order matters: lists, works and locks are set up and the driver data stored
// before anything that can fail, because the failure path is the ordinary hub_disconnect, which
// uses all of them.
static int hub_probe(usb_interface *intf, const usb_device_id *)
{
	usb_host_interface *desc = intf->cur_altsetting;
	usb_device *hdev = interface_to_usbdev(intf);
	// Each child is one level deeper than its hub, so this bounds how far hubs can be chained, and
	// with it how deep usb_disconnect recurses.
	if (hdev->level == 6) {
		printk(KERN_ERR "hub %s: Unsupported bus topology: hub nested too deep\n", dev_name(&intf->dev));
		return -E2BIG;
	}
	if (desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) {
		printk(KERN_ERR "hub %s: bad descriptor, ignoring hub\n", dev_name(&intf->dev));
		return -EIO;
	}
	// The driver relies on exactly one endpoint, an interrupt IN one, since hub_configure builds
	// the status URB from endpoint 0 of this setting without looking further.
	if (desc->desc.bNumEndpoints != 1 || !usb_endpoint_dir_in(&desc->endpoint[0].desc) ||
	    !usb_endpoint_xfer_int(&desc->endpoint[0].desc)) {
		printk(KERN_ERR "hub %s: bad descriptor, ignoring hub\n", dev_name(&intf->dev));
		return -EIO;
	}
	printk(KERN_INFO "hub %s: USB hub found\n", dev_name(&intf->dev));
	auto *hub = (usb_hub *)kzalloc(sizeof(usb_hub), GFP_KERNEL);
	if (!hub) {
		printk(KERN_DEBUG "hub %s: couldn't kmalloc hub struct\n", dev_name(&intf->dev));
		return -ENOMEM;
	}
	kref_init(&hub->refs);
	INIT_LIST_HEAD(&hub->event_list);
	INIT_DELAYED_WORK(&hub->init_work, hub_init_func);
	INIT_DELAYED_WORK(&hub->leds, led_work);
	// Here, not in the configuration: the disconnect that undoes a
	// configuration failed early empties the list too.
	spin_lock_init(&hub->tt.lock);
	INIT_LIST_HEAD(&hub->tt.clear_list);
	INIT_WORK(&hub->tt.clear_work, hub_tt_work);
	// The reference keeps the interface alive as long as the hub structure, which can outlast the
	// disconnect while khubd holds it. hub_release gives it back.
	hub->intfdev = &usb_get_intf(intf)->dev;
	hub->hdev = hdev;
	usb_set_intfdata(intf, hub);
	intf->needs_remote_wakeup = 1;
	if (hdev->speed == USB_SPEED_HIGH)
		atomic_inc(&highspeed_hubs);
	// A failed configuration is undone as a disconnect is, so that the
	// hub device shows no ports for a hub nothing drives.
	if (hub_configure(hub, &desc->endpoint[0].desc)) {
		hub_disconnect(intf);
		return -ENODEV;
	}
	return 0;
}

// Also the undo path of a failed probe, so any part of the configuration may be absent here. It
// runs under the hub device's lock, takes the hub off khubd's list for good, removes the children,
// and drops the interface's reference last.
static void hub_disconnect(usb_interface *intf)
{
	auto *hub = (usb_hub *)usb_get_intfdata(intf);
	usb_device *hdev = hub->hdev;
	// Flag and list change under one hold of the lock. After this kick_khubd cannot queue the hub
	// again, and hub_events cannot find it on the list and take a reference on a structure about
	// to be freed.
	spin_lock_irq(&hub_event_lock);
	hub->disconnected = true;
	list_del_init(&hub->event_list);
	spin_unlock_irq(&hub_event_lock);
	hub->error = 0;
	// The children go before the TT work is cancelled: unlinking their
	// transfers may queue TT clears, which disabling their endpoints
	// waits for, and whose work must not outlive the hub.
	hub_quiesce(hub, HUB_DISCONNECT);
	// khubd may have taken the hub off the list and wait for the device
	// lock our caller holds: its reference keeps the hub until it sees
	// the disconnect.
	usb_set_intfdata(intf, nullptr);
	// Cleared only after hub_quiesce, which uses maxchild to find the children to disconnect.
	hdev->maxchild = 0;
	if (hdev->speed == USB_SPEED_HIGH)
		atomic_dec(&highspeed_hubs);
	hub_put(hub);
}

// ---- Enumeration ----

// Waits out one reset: 0 with the speed learnt, -ENOTCONN when the device
// went, -EBUSY when the reset never ended with the port enabled, or the
// status read's error.
static int hub_port_wait_reset(usb_hub *hub, int port1, usb_device *udev, unsigned int delay)
{
	usb_device *hdev = hub->hdev;
	// A reset over but the port not yet enabled is waited for too: the
	// enable may follow.
	for (unsigned int waited = 0; waited < 500; waited += delay) {
		msleep(delay);
		u16 portstatus, portchange;
		int r = usb_hub_port_status(hdev, port1, &portstatus, &portchange);
		if (r < 0)
			return r;
		switch (hub_port_reset_step(portstatus, portchange)) {
		case HUB_RESET_DONE:
			udev->speed = hub_portstatus_speed(portstatus, hdev->speed == USB_SPEED_HIGH);
			return 0;
		case HUB_RESET_GONE:
			return -ENOTCONN;
		case HUB_RESET_WAIT:
		case HUB_RESET_NOT_ENABLED:
			break;
		}
		if (waited >= 20)
			delay = 200;
		printk(KERN_DEBUG "hub %s: port %d not reset yet, waiting %dms\n", dev_name(hub->intfdev), port1, delay);
	}
	return -EBUSY;
}

// Makes up to five tries at a reset and, when it knows the outcome, settles the device's state to
// match: DEFAULT after success, NOTATTACHED when the device or hub went. Other errors are retried
// with a 200 ms delay, and after the fifth the last one is returned with the state untouched.
static int hub_port_reset_tries(usb_hub *hub, int port1, usb_device *udev, unsigned int delay)
{
	usb_device *hdev = hub->hdev;
	int status = -ENODEV;
	for (int i = 0; i < 5; i++) {
		status = set_port_feature(hdev, port1, USB_PORT_FEAT_RESET);
		if (status) {
			printk(KERN_ERR "hub %s: cannot reset port %d (err = %d)\n", dev_name(hub->intfdev), port1, status);
		} else {
			status = hub_port_wait_reset(hub, port1, udev, delay);
			if (status && status != -ENOTCONN)
				printk(KERN_DEBUG "hub %s: port_wait_reset: err = %d\n", dev_name(hub->intfdev), status);
		}
		// A hub that cannot be asked (gone) ends the tries as a device
		// that went does, whichever request found it.
		switch (status) {
		case 0:
			msleep(50);	/* reset recovery */
			udev->devnum = 0;	/* it answers at the default address now */
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
			usb_set_device_state(udev, USB_STATE_DEFAULT);
			return 0;
		case -ENOTCONN:
		case -ENODEV:
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
			usb_set_device_state(udev, USB_STATE_NOTATTACHED);
			return status;
		}
		printk(KERN_DEBUG "hub %s: port %d not enabled, trying reset again...\n", dev_name(hub->intfdev), port1);
		delay = 200;
	}
	printk(KERN_ERR "hub %s: Cannot enable port %i.  Maybe the USB cable is bad?\n", dev_name(hub->intfdev),
	       port1);
	return status;
}

// The semaphore is held for reading across all the tries, so whoever takes it for writing finds no
// port reset in progress and lets none begin.
static int hub_port_reset(usb_hub *hub, int port1, usb_device *udev, unsigned int delay)
{
	down_read(&ehci_cf_port_reset_rwsem);
	int status = hub_port_reset_tries(hub, port1, udev, delay);
	up_read(&ehci_cf_port_reset_rwsem);
	return status;
}

// Picks the next free address from 1 to 127, starting at devnum_next and wrapping, so that a freed
// address is not reused at once. With devnum_next at 126, the search tries 126, then 127, then 127
// % 127 + 1 = 1. The address is marked taken here, and usb_release_address must give it back.
// Returns -ENOSPC when all are in use.
static int usb_choose_address(usb_device *udev)
{
	usb_bus *bus = udev->bus;
	int devnum = -1;
	for (int i = 0; i < 127 && devnum < 0; i++) {
		int d = (bus->devnum_next + i - 1) % 127 + 1;
		if (!test_bit(d, bus->devmap.devicemap))
			devnum = d;
	}
	if (devnum < 0) {
		// A full bus searches from 1 next time, for the lowest freed.
		bus->devnum_next = 1;
		return -ENOSPC;
	}
	set_bit(devnum, bus->devmap.devicemap);
	bus->devnum_next = devnum % 127 + 1;
	udev->devnum = devnum;
	return devnum;
}

// The -1 left behind makes a second call do nothing. hub_port_init therefore puts the chosen
// address back after a failure: with the 0 a reset leaves, the address would stay marked as taken.
static void usb_release_address(usb_device *udev)
{
	if (udev->devnum > 0) {
		clear_bit(udev->devnum, udev->bus->devmap.devicemap);
		udev->devnum = -1;
	}
}

// Needed whenever the packet size of endpoint 0 or the device's address has changed, so that the
// controller drops what it set up for the old values. Endpoint 0 works in both directions, hence
// two disables for one enable.
static void usb_ep0_reinit(usb_device *udev)
{
	usb_disable_endpoint(udev, 0 + USB_DIR_IN, true);
	usb_disable_endpoint(udev, 0 + USB_DIR_OUT, true);
	usb_enable_endpoint(udev, &udev->ep0, true);
}

// Counts as done if the device already has its address, so a retry after a success is harmless.
// From any state but DEFAULT, or with an address of 1 or less, it returns -EINVAL without sending
// anything.
static int hub_set_address(usb_device *udev, int devnum)
{
	if (devnum <= 1)
		return -EINVAL;
	if (usb_state_hint(udev) == USB_STATE_ADDRESS)
		return 0;
	if (usb_state_hint(udev) != USB_STATE_DEFAULT)
		return -EINVAL;
	// The device still listens at address 0, so the pipe is built with neither device address nor
	// endpoint number. udev->devnum changes only once the device has accepted the new address.
	int retval = usb_control_msg(udev, PIPE_CONTROL << 30, USB_REQ_SET_ADDRESS, 0, (u16)devnum, 0, nullptr,
				     0, USB_CTRL_SET_TIMEOUT);
	if (retval == 0) {
		udev->devnum = devnum;
		usb_set_device_state(udev, USB_STATE_ADDRESS);
		usb_ep0_reinit(udev);
	}
	return retval;
}

static const char *speed_name(usb_device_speed s)
{
	switch (s) {
	case USB_SPEED_LOW:
		return "low";
	case USB_SPEED_FULL:
		return "full";
	case USB_SPEED_HIGH:
		return "high";
	default:
		return "?";
	}
}

// Reset, learn the speed and ep0's packet size, give the address, and read
// the device descriptor (the 64-byte first read that Windows does).
static int hub_port_init(usb_hub *hub, usb_device *udev, int port1, int retry_counter)
{
	usb_device *hdev = hub->hdev;
	// Kept aside because hub_port_reset sets udev->devnum to 0. The address chosen by the caller,
	// or held before a reset, is the one given to the device again.
	int devnum = udev->devnum;
	int retval = -ENODEV, i, j;
	usb_device_speed oldspeed = udev->speed;
	unsigned int delay = hdev->parent ? 10 : 50;
	if (oldspeed == USB_SPEED_LOW)
		delay = 200;
	mutex_lock(&usb_address0_mutex);
	retval = hub_port_reset(hub, port1, udev, delay);
	if (retval < 0)
		goto fail;
	// A new device comes in with an unknown speed and takes whatever the reset finds. A device
	// being reset must come back at the speed it had, because its endpoints and configuration were
	// set up for that.
	if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed) {
		udev_dbg(&udev->dev, "device reset changed speed!\n");
		retval = -ENODEV;
		goto fail;
	}
	oldspeed = udev->speed;
	// A starting guess for endpoint 0, good enough to read the first 8 bytes of the descriptor,
	// where the true size is given. Low speed allows 8 alone, and high speed requires 64. Full
	// speed may turn out smaller and is corrected below.
	switch (udev->speed) {
	case USB_SPEED_HIGH:
		udev->ep0.desc.wMaxPacketSize = 64;
		break;
	case USB_SPEED_FULL:
		udev->ep0.desc.wMaxPacketSize = 64;
		break;
	case USB_SPEED_LOW:
		udev->ep0.desc.wMaxPacketSize = 8;
		break;
	default:
		retval = -ENODEV;
		goto fail;
	}
	udev_info(&udev->dev, "%s %s speed %sUSB device using %s and address %d\n", udev->config ? "reset" : "new",
		  speed_name(udev->speed), "", bus_to_hcd(udev->bus)->driver->description, devnum);
	// Full- and low-speed devices below a high-speed hub go through its TT.
	if (hdev->tt) {
		// The hub itself sits behind a translator, so its children use that same one, with the
		// hub's own port number on it.
		udev->tt = hdev->tt;
		udev->ttport = hdev->ttport;
	} else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
		if (!hub->tt.hub) {
			udev_err(&udev->dev, "parent hub has no TT\n");
			retval = -EINVAL;
			goto fail;
		}
		udev->tt = &hub->tt;
		udev->ttport = port1;
	}
	// Two passes at most, 100 ms apart. A `continue` carries its error in retval, so if the second
	// pass ends that way too, the test after the loop sees the failure.
	for (i = 0; i < 2; i++, msleep(100)) {
		if (!use_new_scheme(retry_counter))
			goto give_address;
		{
		retval = -ENOMEM;
		auto *buf = (usb_device_descriptor *)kmalloc(64, GFP_NOIO);
		if (!buf)
			continue;
		// 0 once a reply is a device descriptor; a reply that is not
		// one keeps its length, which is no success.
		int r = -EPROTO;
		for (j = 0; j < 3; j++) {
			// Cleared before each read, so that a transfer that brings nothing cannot pass on a
			// size left by the previous one.
			buf->bMaxPacketSize0 = 0;
			// Still at the default address: address 0's pipe, not devnum's.
			r = usb_control_msg(udev, (PIPE_CONTROL << 30) | USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
					    USB_DT_DEVICE << 8, 0, buf, 64, initial_descriptor_timeout);
			switch (buf->bMaxPacketSize0) {
			case 8:
			case 16:
			case 32:
			case 64:
			case 255:
				if (buf->bDescriptorType == USB_DT_DEVICE) {
					r = 0;
					// Leaves the switch with r at 0, and the test after the switch then ends the
					// retries. A valid size is accepted even if the transfer itself reported an
					// error, since a device may stop after its first packet when asked for 64
					// bytes.
					break;
				}
				[[fallthrough]];
			default:
				if (r == 0)
					r = -EPROTO;
				break;
			}
			if (r == 0)
				break;
		}
		udev->descriptor.bMaxPacketSize0 = buf->bMaxPacketSize0;
		kfree(buf);
		// The device is reset after the reads whatever they gave, so
		// that a failed pass leaves it ready for the next one.
		retval = hub_port_reset(hub, port1, udev, delay);
		if (retval < 0)
			goto fail;
		if (oldspeed != udev->speed) {
			udev_dbg(&udev->dev, "device reset changed speed!\n");
			retval = -ENODEV;
			goto fail;
		}
		if (r) {
			udev_err(&udev->dev, "device descriptor read/64, error %d\n", r);
			retval = -EMSGSIZE;
			continue;
		}
		}
	give_address:
		// A device may need time after the reset, so a refused address is offered once more after
		// 200 ms. A second refusal ends this attempt, and the caller decides about another.
		for (j = 0; j < 2; j++) {
			retval = hub_set_address(udev, devnum);
			if (retval >= 0)
				break;
			msleep(200);
		}
		if (retval < 0) {
			udev_err(&udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
			goto fail;
		}
		msleep(10);
		// The new scheme learnt the packet size before the address was given. The old one has yet
		// to read it, and 8 bytes are enough since bMaxPacketSize0 is the last of them.
		if (use_new_scheme(retry_counter))
			break;
		retval = usb_get_device_descriptor(udev, 8);
		if (retval == 8) {
			retval = 0;
			break;
		}
		udev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
		if (retval >= 0)
			retval = -EMSGSIZE;
	}
	if (retval)
		goto fail;
	i = udev->descriptor.bMaxPacketSize0 == 0xff ? 512 : udev->descriptor.bMaxPacketSize0;
	// A full-speed device that reports 8 starts here with 64, so the value is corrected and
	// endpoint 0 set up again before the whole descriptor is read. Low speed has no choice but 8,
	// so any other value there is an error.
	if (udev->ep0.desc.wMaxPacketSize != i) {
		if (udev->speed == USB_SPEED_LOW || !(i == 8 || i == 16 || i == 32 || i == 64)) {
			udev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", i);
			retval = -EMSGSIZE;
			goto fail;
		}
		if (udev->speed == USB_SPEED_FULL)
			udev_dbg(&udev->dev, "ep0 maxpacket = %d\n", i);
		else
			udev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", i);
		udev->ep0.desc.wMaxPacketSize = (u16)i;
		usb_ep0_reinit(udev);
	}
	retval = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
	// A short reply is not an error code, so it is turned into -ENOMSG. Callers treat any result
	// that is not negative as success.
	if (retval < (int)sizeof(udev->descriptor)) {
		udev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
		if (retval >= 0)
			retval = -ENOMSG;
		goto fail;
	}
	retval = 0;
// Success comes through here as well, with retval 0, so that the mutex is released in one place.
fail:
	if (retval) {
		(void)hub_port_disable(hub, port1, 0);
		udev->devnum = devnum;
	}
	mutex_unlock(&usb_address0_mutex);
	return retval;
}

// What the callbacks below need to find the port, passed through hub_port_debounce_core as an
// opaque pointer.
struct debounce_ctx {
	usb_hub *hub;
	int port1;
};
static int db_status(void *c, u16 *st, u16 *ch)
{
	auto *d = (debounce_ctx *)c;
	return usb_hub_port_status(d->hub->hdev, d->port1, st, ch);
}
static void db_clear(void *c)
{
	auto *d = (debounce_ctx *)c;
	(void)clear_port_feature(d->hub->hdev, d->port1, USB_PORT_FEAT_C_CONNECTION);
}
static void db_sleep(void *, int ms) { msleep((unsigned int)ms); }
static void db_report(void *c, int total, int stable, u16 status)
{
	auto *d = (debounce_ctx *)c;
	printk(KERN_DEBUG "hub %s: debounce: port %d: total %dms stable %dms status 0x%x\n", dev_name(d->hub->intfdev),
	       d->port1, total, stable, status);
}
// The debounce loop is kept apart from the hardware: it reads, clears, sleeps and logs through
// these four functions, each of which gets the debounce_ctx of the port.
static constexpr hub_port_ops hub_debounce_ops = {
	.get_status = db_status,
	.clear_connect_change = db_clear,
	.sleep = db_sleep,
	.report = db_report,
};

// The power a hub with limited power has left after its children's needs:
// a configured child draws its configuration's maximum, an unconfigured
// one 100 mA (8 mA on a root hub's OTG port).
static int hub_power_remaining(usb_hub *hub)
{
	usb_device *hdev = hub->hdev;
	if (!hub->limited_power)
		return 0;
	int need[USB_MAXCHILDREN];
	for (int port1 = 1; port1 <= hdev->maxchild; port1++) {
		usb_device *udev = hdev->children[port1 - 1];
		if (!udev)
			need[port1 - 1] = -1;
		else if (udev->actconfig)
			need[port1 - 1] = udev->actconfig->desc.bMaxPower * 2;
		else if (hdev->parent || port1 != udev->bus->otg_port)
			need[port1 - 1] = 100;
		else
			need[port1 - 1] = 8;
	}
	unsigned long over;
	int remaining = hub_power_remaining_of(hdev->bus_mA, hub->descriptor->bHubContrCurrent, need,
					       (unsigned int)hdev->maxchild, hub->mA_per_port, &over);
	// The mask is numbered by port, starting at bit 1, while need[] starts at index 0 for port 1.
	for (int port1 = 1; port1 <= hdev->maxchild; port1++)
		if (over & (1ul << port1))
			printk(KERN_WARNING "hub %s: %dmA is over %umA budget for port %d!\n", dev_name(hub->intfdev),
			       need[port1 - 1], hub->mA_per_port, port1);
	if (remaining < 0) {
		printk(KERN_WARNING "hub %s: %dmA over power budget!\n", dev_name(hub->intfdev), -remaining);
		remaining = 0;
	}
	return remaining;
}

// Brings a port's child into line with what is plugged in. A child that is still there is kept;
// otherwise the old one is disconnected, the connection debounced, and a new device enumerated in
// up to enumeration_attempts() tries. It runs in khubd with the hub device's lock held, and it may
// sleep for seconds.
static void hub_port_connect_change(usb_hub *hub, int port1, u16 portstatus, u16 portchange)
{
	usb_device *hdev = hub->hdev;
	printk(KERN_DEBUG "hub %s: port %d, status %04x, change %04x, %s\n", dev_name(hub->intfdev), port1, portstatus,
	       portchange, hub_portspeed_text(portstatus));
	if (hub->has_indicators) {
		set_port_led(hub, port1, HUB_LED_AUTO);
		hub->indicator[port1 - 1] = HUB_LED_MODE_AUTO;
	}
	usb_device *udev = hdev->children[port1 - 1];
	// The device never left: it is connected, enabled, not marked gone, and the connection did not
	// change. All four matter, since a device swapped quickly for another also shows as connected,
	// and the change bit is what tells them apart.
	if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && usb_state_hint(udev) != USB_STATE_NOTATTACHED &&
	    (portstatus & USB_PORT_STAT_ENABLE) && !(portchange & USB_PORT_STAT_C_CONNECTION)) {
		clear_bit(port1, hub->change_bits);
		return;
	}
	if (udev)
		usb_disconnect(&hdev->children[port1 - 1]);
	clear_bit(port1, hub->change_bits);

	if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
		debounce_ctx ctx = {hub, port1};
		// A plug makes and breaks contact for a while. The result is negative if the connection
		// never settled, which is then treated as an empty port, and otherwise the port status
		// once stable, which replaces the older one read by hub_events.
		int status = hub_port_debounce_core(&hub_debounce_ops, &ctx);
		if (status < 0) {
			printk(KERN_ERR "hub %s: connect-debounce failed, port %d disabled\n", dev_name(hub->intfdev),
			       port1);
			portstatus &= ~USB_PORT_STAT_CONNECTION;
		} else {
			portstatus = (u16)status;
		}
	}
	if (!(portstatus & USB_PORT_STAT_CONNECTION)) {
		// A switching hub may have cut the port's power (over-current):
		// give it back, so that the next device plugged in is seen.
		if ((hub->descriptor->wHubCharacteristics & HUB_CHAR_LPSM) < 2 &&
		    !(portstatus & USB_PORT_STAT_POWER))
			(void)set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
		if (portstatus & USB_PORT_STAT_ENABLE)
			goto done;
		return;
	}
	// Every try starts with a new usb_device, because a failed one may already be marked
	// NOTATTACHED and hold half-read data. The try number goes to hub_port_init, where it selects
	// the enumeration scheme.
	for (int i = 0; i < enumeration_attempts(); i++) {
		udev = usb_alloc_dev(hdev, hdev->bus, (unsigned int)port1);
		if (!udev) {
			printk(KERN_ERR "hub %s: couldn't allocate port %d usb_device\n", dev_name(hub->intfdev), port1);
			goto done;
		}
		usb_set_device_state(udev, USB_STATE_POWERED);
		udev->bus_mA = (unsigned short)hub->mA_per_port;
		udev->level = (u8)(hdev->level + 1);
		udev->speed = USB_SPEED_UNKNOWN;
		int status = usb_choose_address(udev);
		// With no free address another try would end the same way, so the status is set to the one
		// that stops the loop.
		if (status <= 0) {
			status = -ENOTCONN;
			goto loop;
		}
		status = hub_port_init(hub, udev, port1, i);
		if (status < 0)
			goto loop;
		usb_detect_quirks(udev);
		if (udev->quirks & USB_QUIRK_DELAY_INIT)
			msleep(1000);
		// A port that supplies 100 mA at most cannot feed a hub of its own.
		if (udev->descriptor.bDeviceClass == USB_CLASS_HUB && udev->bus_mA <= 100) {
			u16 devstat = 0;
			status = usb_get_status(udev, USB_RECIP_DEVICE, 0, &devstat);
			if (status < 2) {
				udev_dbg(&udev->dev, "get status %d ?\n", status);
				goto loop_disable;
			}
			if (!(devstat & (1 << USB_DEVICE_SELF_POWERED))) {
				udev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
				if (hub->has_indicators) {
					hub->indicator[port1 - 1] = HUB_LED_MODE_AMBER_BLINK;
					(void)schedule_delayed_work(&hub->leds, 0);
				}
				status = -ENOTCONN;
				goto loop_disable;
			}
		}
		// A high-speed device on a full-speed port: its qualifier
		// descriptor says how it would run at high speed.
		if (udev->descriptor.bcdUSB >= 0x0200 && udev->speed == USB_SPEED_FULL &&
		    atomic_read(&highspeed_hubs) != 0) {
			auto *qual = (u8 *)kmalloc(10, GFP_KERNEL);
			if (qual && usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, 10) == 10) {
				udev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
				if (hub->has_indicators) {
					hub->indicator[port1 - 1] = HUB_LED_MODE_GREEN_BLINK;
					(void)schedule_delayed_work(&hub->leds, 0);
				}
			}
			kfree(qual);
		}
		// khubd is the only writer, but the port list ioctl and a
		// disconnect's marking walk the slots under the state lock. A
		// hub marked gone meanwhile has had its subtree marked already:
		// a child put in now would be registered under a dead hub.
		spin_lock_irq(&device_state_lock);
		status = 0;
		if (hdev->state == USB_STATE_NOTATTACHED)
			status = -ENOTCONN;
		else
			hdev->children[port1 - 1] = udev;
		spin_unlock_irq(&device_state_lock);
		if (status)
			goto loop_disable;
		status = usb_new_device(udev);
		if (status) {
			// usb_new_device failed, so the child must leave the table before its reference is
			// dropped below, or readers of the slot would find a freed device.
			spin_lock_irq(&device_state_lock);
			hdev->children[port1 - 1] = nullptr;
			spin_unlock_irq(&device_state_lock);
			goto loop_disable;
		}
		if (hub->limited_power) {
			int left = hub_power_remaining(hub);
			if (left)
				printk(KERN_DEBUG "hub %s: %dmA power budget left\n", dev_name(hub->intfdev), left);
		}
		return;
	loop_disable:
		(void)hub_port_disable(hub, port1, 1);
	loop:
		// Undoes usb_choose_address and usb_alloc_dev for this try. Failures up to hub_port_init
		// enter here, as it has disabled the port itself; later ones enter one label up.
		usb_ep0_reinit(udev);
		usb_release_address(udev);
		usb_put_dev(udev);
		// The device has gone or is not supported, so further tries are pointless. Other errors go
		// round again until the attempts run out.
		if (status == -ENOTCONN || status == -ENOTSUPP)
			break;
	}
	// On a root hub the controller driver can say that the port now belongs to another controller.
	// The device will then be enumerated there, and the error message would mislead.
	if (hub->hdev->parent || !bus_to_hcd(hdev->bus)->driver->port_handed_over ||
	    !bus_to_hcd(hdev->bus)->driver->port_handed_over(bus_to_hcd(hdev->bus), port1))
		printk(KERN_ERR "hub %s: unable to enumerate USB device on port %d\n", dev_name(hub->intfdev), port1);
done:
	(void)hub_port_disable(hub, port1, 1);
	if (bus_to_hcd(hdev->bus)->driver->relinquish_port && !hub->hdev->parent)
		bus_to_hcd(hdev->bus)->driver->relinquish_port(bus_to_hcd(hdev->bus), port1);
}

// Empties the list of queued hubs, one at a time. For each it takes references, locks the hub
// device, resets the hub if its status transfers failed, handles every marked port, and last the
// hub's own bit. Hubs queued meanwhile are picked up before it returns.
static void hub_events(void)
{
	for (;;) {
		spin_lock_irq(&hub_event_lock);
		if (list_empty(&hub_event_list)) {
			spin_unlock_irq(&hub_event_lock);
			break;
		}
		list_head *tmp = hub_event_list.next;
		// Taken off before the work starts, so that an event arriving during the work can queue
		// the hub again.
		list_del_init(tmp);
		usb_hub *hub = list_entry(tmp, usb_hub, event_list);
		usb_device *hdev = hub->hdev;
		// Both references are taken before the list lock is released. Until then hub_disconnect
		// cannot get past its own use of the lock, so the structure is known to exist; afterwards
		// the references alone keep it while this thread waits for the device lock.
		usb_get_dev(hdev);
		kref_get(&hub->refs);
		spin_unlock_irq(&hub_event_lock);

		printk(KERN_DEBUG "hub %s: state %d ports %d chg %04x evt %04x\n", dev_name(hub->intfdev),
		       usb_state_hint(hdev), hub->descriptor ? hub->descriptor->bNbrPorts : 0, (u16)hub->change_bits[0],
		       (u16)hub->event_bits[0]);
		mutex_lock(&hdev->dev.mutex);
		if (hub_gone(hub))
			goto loop;
		if (usb_state_hint(hdev) == USB_STATE_NOTATTACHED) {
			// A dead controller: everything below it goes.
			hub->error = -ENODEV;
			// hub->error was set first so that hub_port_disable does not send requests to a hub
			// that can no longer answer.
			hub_quiesce(hub, HUB_DISCONNECT);
			goto loop;
		}
		// The event bits stay set. hub_activate kicks the hub when it wakes it up, and they are
		// handled then.
		if (hub->quiescing)
			goto loop;
		// Ten failed status transfers in a row: start the hub afresh.
		if (hub->error) {
			printk(KERN_DEBUG "hub %s: resetting for error %d\n", dev_name(hub->intfdev), hub->error);
			int ret = usb_reset_device(hdev);
			if (ret) {
				printk(KERN_DEBUG "hub %s: error resetting hub: %d\n", dev_name(hub->intfdev), ret);
				goto loop;
			}
			hub->nerrors = 0;
			hub->error = 0;
		}
		for (int i = 1; i <= hub->descriptor->bNbrPorts; i++) {
			// usb_reset_and_verify_device is resetting this port, and the changes it causes must
			// not look like an unplugging. The test comes before the event bit is cleared, so the
			// event stays recorded for a later pass.
			if (test_bit(i, hub->busy_bits))
				continue;
			bool connect_pending = test_bit(i, hub->change_bits);
			if (!test_and_clear_bit(i, hub->event_bits) && !connect_pending)
				continue;
			u16 portstatus, portchange;
			if (hub_port_status(hub, i, &portstatus, &portchange) < 0)
				continue;
			usb_device *child = hdev->children[i - 1];
			// The decision is taken in one step from a single reading of the port. The change bits
			// are then cleared on the hub before the connect change is handled, so that something
			// that happens during the enumeration raises a new event.
			unsigned int act = hub_port_event_actions(portstatus, portchange, connect_pending, child != nullptr);
			if (act & HUB_PORT_CLEAR_C_CONNECTION)
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_CONNECTION);
			if (act & HUB_PORT_CLEAR_C_ENABLE) {
				if (!connect_pending && !(portchange & USB_PORT_STAT_C_CONNECTION))
					printk(KERN_DEBUG "hub %s: port %d enable change, status %08x\n",
					       dev_name(hub->intfdev), i, portstatus);
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_ENABLE);
			}
			if (act & HUB_PORT_EMI)
				printk(KERN_ERR "hub %s: port %i disabled by hub (EMI?), re-enabling...\n",
				       dev_name(hub->intfdev), i);
			if (act & HUB_PORT_CLEAR_C_SUSPEND) {
				int ret;
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_SUSPEND);
				if (child) {
					msleep(10);
					usb_lock_device(child);
					usb_unlock_device(child);
					ret = 0;
				} else {
					ret = -ENODEV;
					(void)hub_port_disable(hub, i, 1);
				}
				printk(KERN_DEBUG "hub %s: resume on port %d, status %d\n", dev_name(hub->intfdev), i, ret);
			}
			// An over-current condition may have cut the power of ports, so all of them are
			// powered again, and the power-good delay is slept before the port is examined
			// further.
			if (act & HUB_PORT_CLEAR_C_OVERCURRENT) {
				printk(KERN_ERR "hub %s: over-current change on port %d\n", dev_name(hub->intfdev), i);
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_OVER_CURRENT);
				(void)hub_power_on(hub, true);
			}
			if (act & HUB_PORT_CLEAR_C_RESET) {
				printk(KERN_DEBUG "hub %s: reset change on port %d\n", dev_name(hub->intfdev), i);
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_RESET);
			}
			if (act & HUB_PORT_CONNECT_CHANGE)
				hub_port_connect_change(hub, i, portstatus, portchange);
		}
		// Bit 0 is the hub's own event: a change of its local power supply or an over-current
		// condition of the hub as a whole. If the status cannot be read, the event is logged and
		// dropped.
		if (test_and_clear_bit(0, hub->event_bits)) {
			u16 hubstatus, hubchange;
			if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
				printk(KERN_ERR "hub %s: get_hub_status failed\n", dev_name(hub->intfdev));
			} else {
				if (hubchange & HUB_CHANGE_LOCAL_POWER) {
					printk(KERN_DEBUG "hub %s: power change\n", dev_name(hub->intfdev));
					(void)clear_hub_feature(hdev, C_HUB_LOCAL_POWER);
					// The status bit is set when local power is lost. The hub then lives on bus
					// power, and its children's needs have to be counted.
					hub->limited_power = !!(hubstatus & HUB_STATUS_LOCAL_POWER);
				}
				if (hubchange & HUB_CHANGE_OVERCURRENT) {
					printk(KERN_DEBUG "hub %s: overcurrent change\n", dev_name(hub->intfdev));
					// Gives the hub half a second to cool down before the change is acknowledged
					// and the ports are powered again.
					msleep(500);
					(void)clear_hub_feature(hdev, C_HUB_OVER_CURRENT);
					(void)hub_power_on(hub, true);
				}
			}
		}
	loop:
		// Reached by every path that took the lock and the references above. The hub is put before
		// its device, since hub_release still uses the interface.
		mutex_unlock(&hdev->dev.mutex);
		hub_put(hub);
		usb_put_dev(hdev);
	}
}

// The body of khubd. It stops only when asked to and when no hub is queued, so events that came in
// before kthread_stop are still handled.
static int hub_thread(void *)
{
	set_freezable();
	do {
		hub_events();
		// A freeze request wakes the thread without a signal: it must end the wait.
		(void)wait_event_interruptible(khubd_wait,
					       hub_events_pending() || kthread_should_stop() || freezing(current));
		try_to_freeze();
	} while (!kthread_should_stop() || hub_events_pending());
	printk(KERN_DEBUG "%s: khubd exiting\n", usbcore_name);
	return 0;
}

// ---- Resets ----

// Whether the device answers as it did before: same device descriptor,
// same configuration bytes, same serial number.
static bool descriptors_changed(usb_device *udev, const usb_device_descriptor *old_desc)
{
	if (memcmp(&udev->descriptor, old_desc, sizeof(*old_desc)) != 0)
		return true;
	// One buffer serves all the reads, so it is sized for the longest configuration or the serial
	// number with its terminator, whichever is larger.
	unsigned int len = 0;
	for (int i = 0; i < udev->descriptor.bNumConfigurations; i++)
		if (udev->config[i].desc.wTotalLength > len)
			len = udev->config[i].desc.wTotalLength;
	unsigned int serial_len = udev->serial ? (unsigned int)strlen(udev->serial) + 1 : 0;
	if (serial_len > len)
		len = serial_len;
	auto *buf = (char *)kmalloc(len ? len : 1, GFP_NOIO);
	if (!buf) {
		udev_err(&udev->dev, "no mem to re-read configs after reset\n");
		return true;
	}
	bool changed = false;
	for (int index = 0; index < udev->descriptor.bNumConfigurations && !changed; index++) {
		int old_length = udev->config[index].desc.wTotalLength;
		int length = usb_get_descriptor(udev, USB_DT_CONFIG, (u8)index, buf, old_length);
		if (length != old_length) {
			udev_dbg(&udev->dev, "config index %d, error %d\n", index, length);
			changed = true;
		} else if (memcmp(buf, udev->rawdescriptors[index], (size_t)old_length) != 0) {
			udev_dbg(&udev->dev, "config index %d changed (#%d)\n", index,
				 ((usb_config_descriptor *)buf)->bConfigurationValue);
			changed = true;
		}
	}
	if (!changed && udev->serial) {
		int length = usb_string(udev, udev->descriptor.iSerialNumber, buf, serial_len);
		// usb_string returns the length without the terminator, which serial_len includes. For the
		// serial "ABC" serial_len is 4, so a reply of 3 matches. A negative error fails the
		// comparison as well.
		if (length + 1 != (int)serial_len) {
			udev_dbg(&udev->dev, "serial string error %d\n", length);
			changed = true;
		} else if (memcmp(buf, udev->serial, (size_t)length) != 0) {
			udev_dbg(&udev->dev, "serial string changed\n");
			changed = true;
		}
	}
	kfree(buf);
	return changed;
}

// Resets the device in place and restores its configuration and alternate settings, so that
// drivers can go on with the same usb_device. If it does not come back as it was, the port is
// logically disconnected, khubd enumerates it anew, and -ENODEV is returned. Root hubs have no
// port to reset and give -EISDIR.
extern "C" int usb_reset_and_verify_device(usb_device *udev)
{
	usb_device *parent_hdev = udev->parent;
	usb_hub *parent_hub;
	// hub_port_init reads the new descriptor over udev->descriptor, so this copy is the only
	// record of the old one, for the comparison and for putting it back on failure.
	usb_device_descriptor descriptor = udev->descriptor;
	int i, ret = 0;
	int port1 = udev->portnum;
	usb_device_state state = usb_state_hint(udev);
	if (state == USB_STATE_NOTATTACHED || state == USB_STATE_SUSPENDED) {
		udev_dbg(&udev->dev, "device reset not allowed in state %d\n", state);
		return -EINVAL;
	}
	if (!parent_hdev) {
		udev_dbg(&udev->dev, "%s for root hub!\n", "usb_reset_and_verify_device");
		return -EISDIR;
	}
	parent_hub = hdev_to_hub(parent_hdev);
	if (!parent_hub)
		return -ENODEV;
	// Set before the port is touched and cleared after the last try. Without it khubd could take
	// the reset's changes for an unplugging and disconnect the device being reset.
	set_bit(port1, parent_hub->busy_bits);
	for (i = 0; i < enumeration_attempts(); ++i) {
		usb_ep0_reinit(udev);
		ret = hub_port_init(parent_hub, udev, port1, i);
		if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV)
			break;
	}
	clear_bit(port1, parent_hub->busy_bits);
	if (ret < 0)
		goto re_enumerate;
	if (descriptors_changed(udev, &descriptor)) {
		udev_info(&udev->dev, "device firmware changed\n");
		goto re_enumerate;
	}
	if (!udev->actconfig)
		return 0;
	ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0,
			      udev->actconfig->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	if (ret < 0) {
		udev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n",
			 udev->actconfig->desc.bConfigurationValue, ret);
		goto re_enumerate;
	}
	usb_set_device_state(udev, USB_STATE_CONFIGURED);
	for (i = 0; i < udev->actconfig->desc.bNumInterfaces; i++) {
		usb_interface *intf = udev->actconfig->interface[i];
		usb_interface_descriptor *desc = &intf->cur_altsetting->desc;
		if (desc->bAlternateSetting == 0) {
			// Setting the configuration already put the device's interfaces at alternate setting
			// 0, so only the host's endpoints are set up again. Any other setting has to be
			// requested from the device.
			usb_disable_interface(udev, intf, true);
			usb_enable_interface(udev, intf, true);
			ret = 0;
		} else {
			ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
		}
		if (ret < 0) {
			udev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n",
				 desc->bInterfaceNumber, desc->bAlternateSetting, ret);
			goto re_enumerate;
		}
	}
	return 0;
re_enumerate:
	// The reads of a failed reset may have written parts of the
	// descriptor; the disconnect that follows frees the configurations
	// the saved one counts.
	udev->descriptor = descriptor;
	hub_port_logical_disconnect(parent_hub, port1);
	return -ENODEV;
}

// Wraps the reset with a notice to the drivers. One with both pre_reset and post_reset stays bound
// through it, unless pre_reset asks to be unbound; one without the pair is unbound before and
// bound again after a successful reset.
extern "C" int usb_reset_device(usb_device *udev)
{
	usb_device_state state = usb_state_hint(udev);
	if (state == USB_STATE_NOTATTACHED || state == USB_STATE_SUSPENDED) {
		udev_dbg(&udev->dev, "device reset not allowed in state %d\n", state);
		return -EINVAL;
	}
	usb_host_config *config = udev->actconfig;
	if (config) {
		for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
			usb_interface *cintf = config->interface[i];
			if (!cintf->dev.driver)
				continue;
			usb_driver *drv = to_usb_driver(cintf->dev.driver);
			int unbind = 0;
			if (drv->pre_reset && drv->post_reset)
				unbind = drv->pre_reset(cintf);
			else if (cintf->condition == USB_INTERFACE_BOUND)
				unbind = 1;
			if (unbind)
				usb_forced_unbind_intf(cintf);
		}
	}
	int ret = usb_reset_and_verify_device(udev);
	if (config) {
		// Goes through the interfaces in the reverse order of the first loop. post_reset is called
		// even if the reset failed, so that each pre_reset has its counterpart, but rebinding
		// needs a device that works.
		for (int i = config->desc.bNumInterfaces - 1; i >= 0; --i) {
			usb_interface *cintf = config->interface[i];
			int rebind = cintf->needs_binding;
			if (!rebind && cintf->dev.driver) {
				usb_driver *drv = to_usb_driver(cintf->dev.driver);
				if (drv->post_reset)
					rebind = drv->post_reset(cintf);
				else if (cintf->condition == USB_INTERFACE_BOUND)
					rebind = 1;
			}
			if (ret == 0 && rebind)
				usb_rebind_intf(cintf);
		}
	}
	return ret;
}

// From a driver's own context: the reset runs on the shared queue.
extern "C" void usb_queue_reset_device(usb_interface *iface)
{
	(void)schedule_work(&iface->reset_ws);
}

// Runtime and port suspend are not built in: nothing is suspended here.
extern "C" int usb_port_suspend(usb_device *, pm_message_t) { return 0; }

// Checks that the port still holds a connected, powered device that is not suspended. A port that
// lost its enable, as after a power loss, can be saved by a reset if the device is marked
// persistent. Otherwise the port is logically disconnected and khubd takes it from there.
extern "C" int usb_port_resume(usb_device *udev, pm_message_t)
{
	usb_hub *hub = hdev_to_hub(udev->parent);
	int port1 = udev->portnum;
	u16 portstatus = 0, portchange = 0;
	if (!hub)
		return -ENODEV;
	int status = hub_port_status(hub, port1, &portstatus, &portchange);
	if (status == 0) {
		bool present = (portstatus & USB_PORT_STAT_CONNECTION) && (portstatus & USB_PORT_STAT_POWER) &&
			       !(portstatus & USB_PORT_STAT_SUSPEND);
		if (!present)
			status = -ENODEV;
		else if (!(portstatus & USB_PORT_STAT_ENABLE) && !udev->reset_resume) {
			if (usb_persist_hint(udev))
				udev->reset_resume = 1;
			else
				status = -ENODEV;
		}
	}
	if (status) {
		udev_dbg(&udev->dev, "port %d status %04x.%04x after resume, %d\n", port1, portchange, portstatus,
			 status);
		udev_dbg(&udev->dev, "can't resume, status %d\n", status);
		hub_port_logical_disconnect(hub, port1);
		return status;
	}
	// The change bits are cleared first, since the reset restores the device and khubd should not
	// take the old changes for a new plug event.
	if (udev->reset_resume) {
		if (portchange & USB_PORT_STAT_C_CONNECTION)
			(void)clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
		if (portchange & USB_PORT_STAT_C_ENABLE)
			(void)clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_ENABLE);
		udev_dbg(&udev->dev, "reset-resume\n");
		status = usb_reset_and_verify_device(udev);
	}
	return status;
}

// The port information request: the address on each port.
static int hub_ioctl(usb_interface *intf, unsigned int code, void *user_data)
{
	usb_device *hdev = interface_to_usbdev(intf);
	if (code != USBDEVFS_HUB_PORTINFO)
		return -ENOSYS;
	auto *info = (usbdevfs_hub_portinfo *)user_data;
	memset(info, 0, sizeof(*info));
	// Under this lock a slot is either null or holds a device not yet freed, because
	// usb_disconnect empties the slot under it before dropping the reference.
	spin_lock_irq(&device_state_lock);
	if (hdev->devnum > 0) {
		info->nports = (char)hdev->maxchild;
		for (int i = 0; i < info->nports; i++)
			info->port[i] = hdev->children[i] ? (char)hdev->children[i]->devnum : 0;
	}
	spin_unlock_irq(&device_state_lock);
	// The number of bytes filled in: the count itself and one for each port, so 5 for a hub with
	// four ports. A hub without an address reports no ports and gives 1.
	return info->nports + 1;
}

// ---- Quiesce and activation around resets, suspend and resume ----

static void hub_drop_tt_clears(usb_hub *hub)
{
	list_head left;
	INIT_LIST_HEAD(&left);
	spin_lock_irq(&hub->tt.lock);
	list_splice_init(&hub->tt.clear_list, &left);
	spin_unlock_irq(&hub->tt.lock);
	while (!list_empty(&left)) {
		auto *clear = list_entry(left.next, usb_tt_clear, clear_list);
		list_del(&clear->clear_list);
		kfree(clear);
	}
}

// Stops everything the hub does by itself: the staged start-up, the status URB, the lights and the
// TT work. Unless it is a suspend, the children are disconnected too. hub_activate is the way
// back.
static void hub_quiesce(usb_hub *hub, hub_quiescing_type type)
{
	usb_device *hdev = hub->hdev;
	(void)cancel_delayed_work_sync(&hub->init_work);
	// Set after init_work has been cancelled, and not before: the last start-up stage clears the
	// flag and submits the URB, and would undo this if it ran later.
	hub->quiescing = 1;
	if (type != HUB_SUSPEND)
		for (int i = 0; i < hdev->maxchild; ++i)
			if (hdev->children[i])
				usb_disconnect(&hdev->children[i]);
	usb_kill_urb(hub->u);
	if (hub->has_indicators)
		(void)cancel_delayed_work_sync(&hub->leds);
	if (hub->tt.hub) {
		(void)cancel_work_sync(&hub->tt.clear_work);
		// The clears the work had yet to send name endpoints of the
		// children just disconnected, which go with them; a suspended
		// hub's children stay, and their clears wait for the resume.
		if (type != HUB_SUSPEND)
			hub_drop_tt_clears(hub);
	}
}

// Every port is looked at again: what is still there stays, what went
// away or came while the hub was quiet goes to the hub thread.
static void hub_init_func(work_struct *work)
{
	usb_hub *hub = container_of(work, usb_hub, init_work.work);
	hub_activate(hub, (hub_activation_type)hub->init_stage);
}

// After probe the start-up is staged: the ports are powered and the hub
// returns; after the power-good delay the ports are looked at, and after
// the debounce delay (when a port changed) the status URB starts.
static void hub_schedule_stage(usb_hub *hub, hub_activation_type stage, unsigned int ms)
{
	// Stored before the work is queued, since hub_init_func reads it as soon as it runs.
	hub->init_stage = stage;
	(void)schedule_delayed_work(&hub->init_work, msecs_to_jiffies(ms));
}

// Starts the hub after probe, reset or resume. It looks at every port, marks in change_bits those
// khubd must handle, waits out the debounce when a connection changed, then clears quiescing,
// submits the status URB and kicks khubd. After probe the waits are replaced by a return and a
// later stage of init_work.
static void hub_activate(usb_hub *hub, hub_activation_type type)
{
	usb_device *hdev = hub->hdev;
	bool need_debounce_delay = false;
	if (type == HUB_INIT3)
		goto init3;
	if (type == HUB_INIT) {
		hub->quiescing = 1;	/* the hub thread leaves it alone until then */
		hub_schedule_stage(hub, HUB_INIT2, hub_power_on(hub, false));
		atomic_set(&to_usb_interface(hub->intfdev)->pm_usage_cnt, 1);
		return;
	}
	if (type == HUB_RESET_RESUME) {
		usb_hcd *hcd = bus_to_hcd(hdev->bus);
		if (hcd->driver->update_hub_device &&
		    hcd->driver->update_hub_device(hcd, hdev, &hub->tt, GFP_NOIO) < 0) {
			printk(KERN_ERR "hub %s: Host not accepting hub info update.\n", dev_name(hub->intfdev));
			printk(KERN_ERR "hub %s: LS/FS devices and hubs may not work under this hub\n.",
			       dev_name(hub->intfdev));
		}
	}
	// A resumed hub kept its port power, and stage HUB_INIT2 follows a stage that switched it on.
	// After a reset or a lost-power resume the ports have to be powered again.
	if (type != HUB_RESUME && type != HUB_INIT2)
		(void)hub_power_on(hub, true);
	for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
		usb_device *udev = hdev->children[port1 - 1];
		u16 portstatus = 0, portchange = 0;
		if (hub_port_status(hub, port1, &portstatus, &portchange) < 0)
			portstatus = portchange = 0;
		if (udev || (portstatus & USB_PORT_STAT_CONNECTION))
			printk(KERN_DEBUG "hub %s: port %d: status %04x change %04x\n", dev_name(hub->intfdev), port1,
			       portstatus, portchange);
		// An enabled port is left enabled only on a plain resume with a live child on it. In the
		// other cases whatever is attached must go through a reset before use, so the port is
		// disabled to match.
		if ((portstatus & USB_PORT_STAT_ENABLE) &&
		    (type != HUB_RESUME || !(portstatus & USB_PORT_STAT_CONNECTION) || !udev ||
		     usb_state_hint(udev) == USB_STATE_NOTATTACHED)) {
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
			portstatus &= ~USB_PORT_STAT_ENABLE;
		}
		if (portchange & USB_PORT_STAT_C_CONNECTION) {
			need_debounce_delay = true;
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
		}
		if (portchange & USB_PORT_STAT_C_ENABLE) {
			need_debounce_delay = true;
			(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
		}
		// Four outcomes follow. With no usable child, the port is marked if something is plugged
		// in or a dead child needs removing. A child on an enabled port is marked only if the port
		// changed. On a disabled port a persistent child is kept for a reset at its resume, and
		// any other is marked gone.
		if (!udev || usb_state_hint(udev) == USB_STATE_NOTATTACHED) {
			if (udev || (portstatus & USB_PORT_STAT_CONNECTION))
				set_bit(port1, hub->change_bits);
		} else if (portstatus & USB_PORT_STAT_ENABLE) {
			if (portchange)
				set_bit(port1, hub->change_bits);
		} else if (usb_persist_hint(udev)) {
			udev->reset_resume = 1;
			set_bit(port1, hub->change_bits);
		} else {
			usb_set_device_state(udev, USB_STATE_NOTATTACHED);
			set_bit(port1, hub->change_bits);
		}
	}
	// Stage HUB_INIT2 runs on a shared work queue, so it hands the wait to the next stage instead
	// of sleeping. The other callers wait here.
	if (need_debounce_delay) {
		if (type == HUB_INIT2) {
			hub_schedule_stage(hub, HUB_INIT3, HUB_DEBOUNCE_STABLE);
			return;
		}
		msleep(HUB_DEBOUNCE_STABLE);
	}
init3:
	// Cleared before the URB is submitted: hub_irq would otherwise see the flag at the first
	// completion and not submit it again.
	hub->quiescing = 0;
	if (int status = usb_submit_urb(hub->u, GFP_NOIO); status < 0)
		printk(KERN_ERR "hub %s: activate --> %d\n", dev_name(hub->intfdev), status);
	if (hub->has_indicators && blinkenlights)
		(void)schedule_delayed_work(&hub->leds, HUB_LED_CYCLE_PERIOD);
	// Clears a suspend left queued: their endpoints wait for them.
	if (hub->tt.hub) {
		unsigned long flags;
		spin_lock_irqsave(&hub->tt.lock, flags);
		if (!list_empty(&hub->tt.clear_list))
			(void)schedule_work(&hub->tt.clear_work);
		spin_unlock_irqrestore(&hub->tt.lock, flags);
	}
	kick_khubd(hub);
}

static int hub_pre_reset(usb_interface *intf)
{
	hub_quiesce((usb_hub *)usb_get_intfdata(intf), HUB_PRE_RESET);
	return 0;
}

static int hub_post_reset(usb_interface *intf)
{
	hub_activate((usb_hub *)usb_get_intfdata(intf), HUB_POST_RESET);
	return 0;
}

// Refuses an automatic suspend with -EBUSY while a child can still take transfers. A suspend of
// the whole system cannot be put off, so there the child is only logged and the hub is quiesced
// all the same.
static int hub_suspend(usb_interface *intf, pm_message_t msg)
{
	auto *hub = (usb_hub *)usb_get_intfdata(intf);
	usb_device *hdev = hub->hdev;
	for (int port1 = 1; port1 <= hdev->maxchild; port1++) {
		usb_device *udev = hdev->children[port1 - 1];
		if (udev && udev->can_submit) {
			printk(KERN_WARNING "hub %s: port %d nyet suspended\n", dev_name(hub->intfdev), port1);
			if (msg.event & PM_EVENT_AUTO)
				return -EBUSY;
		}
	}
	printk(KERN_DEBUG "hub %s: %s\n", dev_name(hub->intfdev), "hub_suspend");
	hub_quiesce(hub, HUB_SUSPEND);
	return 0;
}

static int hub_resume(usb_interface *intf)
{
	auto *hub = (usb_hub *)usb_get_intfdata(intf);
	printk(KERN_DEBUG "hub %s: %s\n", dev_name(hub->intfdev), "hub_resume");
	hub_activate(hub, HUB_RESUME);
	return 0;
}

static int hub_reset_resume(usb_interface *intf)
{
	auto *hub = (usb_hub *)usb_get_intfdata(intf);
	printk(KERN_DEBUG "hub %s: %s\n", dev_name(hub->intfdev), "hub_reset_resume");
	hub_activate(hub, HUB_RESET_RESUME);
	return 0;
}

// From a controller driver's resume, when the controller lost power.
extern "C" void usb_root_hub_lost_power(usb_device *rhdev)
{
	udev_warn(&rhdev->dev, "root hub lost power or was reset\n");
	rhdev->reset_resume = 1;
}

// Matches a hub by the class of the device or of one of its interfaces. The empty entry ends the
// table.
static const usb_device_id hub_id_table[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = USB_CLASS_HUB},
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HUB},
	{},
};

// Having both pre_reset and post_reset matters here: usb_reset_device then keeps the driver bound
// when hub_events resets a hub, and the same usb_hub serves on afterwards.
static usb_driver hub_driver = {
	.name = "hub",
	.probe = hub_probe,
	.disconnect = hub_disconnect,
	.ioctl = hub_ioctl,
	.suspend = hub_suspend,
	.resume = hub_resume,
	.reset_resume = hub_reset_resume,
	.pre_reset = hub_pre_reset,
	.post_reset = hub_post_reset,
	.id_table = hub_id_table,
	.driver = {},
	.dynids = {},
	.no_dynamic_id = 0,
	.supports_autosuspend = 1,
};

// The driver is registered first, so hubs may be queued before khubd exists; they wait on the list
// until it starts. If the thread cannot be started, the registration is undone.
extern "C" int usb_hub_init(void)
{
	if (usb_register(&hub_driver) < 0) {
		printk(KERN_ERR "%s: can't register hub driver\n", usbcore_name);
		return -1;
	}
	khubd_task = kthread_run(hub_thread, nullptr, "khubd");
	if (!IS_ERR(khubd_task))
		return 0;
	usb_deregister(&hub_driver);
	printk(KERN_ERR "%s: can't start khubd\n", usbcore_name);
	return -1;
}

extern "C" void usb_hub_cleanup(void)
{
	kthread_stop(khubd_task);
	usb_deregister(&hub_driver);
}

// ---- Registering and disconnecting devices ----

static void announce_device(usb_device *udev)
{
	udev_info(&udev->dev, "New USB device found, idVendor=%04x, idProduct=%04x\n", udev->descriptor.idVendor,
		  udev->descriptor.idProduct);
	udev_info(&udev->dev, "New USB device strings: Mfr=%d, Product=%d, SerialNumber=%d\n",
		  udev->descriptor.iManufacturer, udev->descriptor.iProduct, udev->descriptor.iSerialNumber);
	if (udev->product)
		udev_info(&udev->dev, "Product: %s\n", udev->product);
	if (udev->manufacturer)
		udev_info(&udev->dev, "Manufacturer: %s\n", udev->manufacturer);
	if (udev->serial)
		udev_info(&udev->dev, "SerialNumber: %s\n", udev->serial);
}

static const char unauthorized_text[] = "n/a (unauthorized)";

// The configurations unless already read, and the three standard strings.
extern "C" int usb_enumerate_device(usb_device *udev)
{
	if (!udev->config) {
		int err = usb_get_configuration(udev);
		if (err < 0) {
			udev_err(&udev->dev, "can't read configurations, error %d\n", err);
			return err;
		}
	}
	udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
	udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
	udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
	return 0;
}

// Reads the configurations and strings and registers the device with the driver core. On failure
// the device is marked NOTATTACHED and the error returned; the caller still owns the reference and
// has to clean up. Missing sysfs files are logged but do not fail the device.
extern "C" int usb_new_device(usb_device *udev)
{
	int err = usb_enumerate_device(udev);
	if (err < 0)
		goto fail;
	// Each bus has 128 minors, one for each address. Device 5 on bus 2 gets (2 - 1) * 128 + (5 -
	// 1) = 132.
	udev->dev.devt = MKDEV(USB_DEVICE_MAJOR, ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));
	udev_dbg(&udev->dev, "udev %d, busnum %d, minor = %d\n", udev->devnum, udev->bus->busnum,
		 ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));
	announce_device(udev);
	err = device_add(&udev->dev);
	if (err) {
		udev_err(&udev->dev, "can't device_add, error %d\n", err);
		goto fail;
	}
	err = usb_create_sysfs_dev_files(udev);
	if (err)
		udev_err(&udev->dev, "can't create its sysfs files, error %d\n", err);
	(void)usb_create_ep_devs(&udev->dev, &udev->ep0, udev);
	return 0;
fail:
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	return err;
}

// A fresh copy for each field, because the strings are given to kfree later and the constant text
// cannot be. Null when memory is short.
static char *unauthorized_string(void)
{
	size_t n = sizeof(unauthorized_text);
	auto *s = (char *)kmalloc(n, GFP_KERNEL);
	if (s)
		memcpy(s, unauthorized_text, n);
	return s;
}

// The device loses its configuration and what it told of itself; only the
// device descriptor stays, for the authorization that may follow.
extern "C" int usb_deauthorize_device(usb_device *udev)
{
	usb_lock_device(udev);
	if (udev->authorized) {
		udev->authorized = 0;
		(void)usb_set_configuration(udev, -1);
		kfree(udev->product);
		kfree(udev->manufacturer);
		kfree(udev->serial);
		udev->product = unauthorized_string();
		udev->manufacturer = unauthorized_string();
		udev->serial = unauthorized_string();
		usb_destroy_configuration(udev);
		// The configurations have just been freed, so the count goes to 0 with them; loops over
		// udev->config are bounded by it.
		udev->descriptor.bNumConfigurations = 0;
	}
	usb_unlock_device(udev);
	return 0;
}

// Reads the descriptor again, since deauthorization zeroed the configuration count, then the
// configurations and strings, and selects a configuration. A device already authorized returns 0
// at once, and a failed descriptor read leaves it unauthorized.
extern "C" int usb_authorize_device(usb_device *udev)
{
	int result = 0;
	usb_lock_device(udev);
	if (udev->authorized)
		goto out;
	{
		// A short reply fills the rest of the descriptor with what the
		// device never sent: the one it had stays.
		usb_device_descriptor before = udev->descriptor;
		result = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
		if (result < (int)USB_DT_DEVICE_SIZE) {
			if (result >= 0)
				result = -EIO;
			udev->descriptor = before;
			udev_err(&udev->dev, "can't re-read device descriptor for authorization: %d\n", result);
			goto out;
		}
	}
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
	// The old strings are freed, and usb_enumerate_device may fail before it stores new ones. Null
	// pointers keep the freed strings from being used or freed again.
	udev->product = udev->manufacturer = udev->serial = nullptr;
	udev->authorized = 1;
	result = usb_enumerate_device(udev);
	if (result < 0)
		goto out;
	{
		int c = usb_choose_configuration(udev);
		// Finding no suitable configuration is not an error: the device is authorized and stays
		// unconfigured.
		result = 0;
		if (c >= 0) {
			result = usb_set_configuration(udev, c);
			if (result)
				udev_err(&udev->dev, "can't set config #%d, error %d\n", c, result);
		}
	}
	udev_info(&udev->dev, "authorized to connect\n");
out:
	usb_unlock_device(udev);
	return result;
}

// Removes a device and everything below it, the deepest first. pdev is the slot in the parent's
// children table, and it is emptied here. Marking the device NOTATTACHED comes before its lock is
// taken, so code that checks the state sees it gone while the teardown still waits.
extern "C" void usb_disconnect(usb_device **pdev)
{
	usb_device *udev = *pdev;
	if (!udev) {
		printk(KERN_DEBUG "%s nodev\n", "usb_disconnect");
		return;
	}
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	usb_dev_printk(KERN_NOTICE, &udev->dev, "USB disconnect, address %d\n", udev->devnum);
	mutex_lock(&udev->dev.mutex);
	for (int i = 0; i < USB_MAXCHILDREN; i++)
		if (udev->children[i])
			usb_disconnect(&udev->children[i]);
	udev_dbg(&udev->dev, "unregistering device\n");
	// The children are gone by now, so the transfers left are the device's own. They are stopped
	// and waited for before the endpoint and the device are taken away under them.
	usb_disable_device(udev, 0);
	usb_hcd_synchronize_unlinks(udev);
	usb_remove_ep_devs(&udev->ep0);
	mutex_unlock(&udev->dev.mutex);
	usb_remove_sysfs_dev_files(udev);
	device_del(&udev->dev);
	// Given back after device_del, so that a new device cannot be registered under the same
	// address and minor while this one is still there.
	usb_release_address(udev);
	// Emptied under the state lock before the last put: a reader of the
	// slots under it (the port list ioctl) never sees the freed device.
	spin_lock_irq(&device_state_lock);
	*pdev = nullptr;
	spin_unlock_irq(&device_state_lock);
	put_device(&udev->dev);
}
