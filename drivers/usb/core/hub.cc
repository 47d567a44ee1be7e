// The hub driver and "khubd": one thread handles every port event of every
// hub, enumerating what is plugged in and disconnecting what went away.
#include "drivers/usb/core/hub.h"
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/freezer.h"
#include "vorix/kthread.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

struct usb_hub {
	device *intfdev;
	usb_device *hdev;
	urb *u;				/* the status URB */
	u8 *buffer;			/* its data, a bit per port and one for the hub */
	int error;
	int nerrors;
	list_head event_list;		/* on hub_event_list, under hub_event_lock */
	unsigned long event_bits[1];
	unsigned long change_bits[1];
	usb_hub_descriptor *descriptor;
	unsigned int mA_per_port;
	unsigned int disconnected : 1;
	unsigned int quiescing : 1;
};

static DEFINE_SPINLOCK(hub_event_lock);
static LIST_HEAD(hub_event_list);
static DECLARE_WAIT_QUEUE_HEAD(khubd_wait);
static task_struct *khubd_task;
static DEFINE_MUTEX(usb_address0_mutex);

static usb_hub *hdev_to_hub(usb_device *hdev)
{
	if (!hdev || !hdev->actconfig || !hdev->actconfig->interface[0])
		return nullptr;
	return (usb_hub *)usb_get_intfdata(hdev->actconfig->interface[0]);
}

static void kick_khubd(usb_hub *hub)
{
	unsigned long flags;
	spin_lock_irqsave(&hub_event_lock, flags);
	if (!hub->disconnected && list_empty(&hub->event_list)) {
		list_add_tail(&hub->event_list, &hub_event_list);
		wake_up(&khubd_wait);
	}
	spin_unlock_irqrestore(&hub_event_lock, flags);
}

extern "C" void usb_hub_kick(usb_device *hdev)
{
	usb_hub *hub = hdev_to_hub(hdev);
	if (hub)
		kick_khubd(hub);
}

static int get_hub_descriptor(usb_device *hdev, void *data, int size)
{
	int ret = -EINVAL;
	for (int i = 0; i < 3; i++) {
		ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
				      USB_DT_HUB << 8, 0, data, (u16)size, 1000);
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

static int clear_port_feature(usb_device *hdev, int port1, int feature)
{
	return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT, (u16)feature,
			       (u16)port1, nullptr, 0, 1000);
}

extern "C" int usb_hub_port_status(usb_device *hdev, int port1, u16 *status, u16 *change)
{
	u16 st[2] = {0, 0};
	int ret = -EIO;
	for (int i = 0; i < 5 && ret < 0; i++)
		ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_PORT, 0,
				      (u16)port1, st, 4, 1000);
	if (ret < 4) {
		printk(KERN_ERR "%s %s: %s failed (err = %d)\n", "hub", dev_name(&hdev->dev), "get_port_status", ret);
		return ret < 0 ? ret : -EIO;
	}
	*status = st[0];
	*change = st[1];
	return 0;
}

static void hub_irq(urb *u)
{
	auto *hub = (usb_hub *)u->context;
	int status = u->status;
	switch (status) {
	case -ENOENT:
	case -ECONNRESET:
	case -ESHUTDOWN:
		return;
	default:
		if (++hub->nerrors < 10 || hub->error)
			goto resubmit;
		hub->error = status;
		[[fallthrough]];
	case 0: {
		unsigned long bits = 0;
		for (unsigned int i = 0; i < u->actual_length && i < sizeof(bits); ++i)
			bits |= (unsigned long)hub->buffer[i] << (i * 8);
		hub->event_bits[0] |= bits;
		break;
	}
	}
	hub->nerrors = 0;
	kick_khubd(hub);
resubmit:
	if (hub->quiescing)
		return;
	if (int ret = usb_submit_urb(hub->u, GFP_ATOMIC); ret && ret != -ENODEV && ret != -EPERM)
		printk(KERN_ERR "hub %s: resubmit --> %d\n", dev_name(hub->intfdev), ret);
}

static int hub_configure(usb_hub *hub, usb_endpoint_descriptor *endpoint)
{
	usb_device *hdev = hub->hdev;
	int ret;
	hub->buffer = (u8 *)kzalloc(8, GFP_KERNEL);
	hub->descriptor = (usb_hub_descriptor *)kzalloc(sizeof(usb_hub_descriptor), GFP_KERNEL);
	if (!hub->buffer || !hub->descriptor)
		return -ENOMEM;
	ret = get_hub_descriptor(hdev, hub->descriptor, sizeof(usb_hub_descriptor));
	if (ret < 0) {
		printk(KERN_ERR "hub %s: %s\n", dev_name(hub->intfdev), "can't read hub descriptor");
		return ret;
	}
	if (hub->descriptor->bNbrPorts > USB_MAXCHILDREN) {
		printk(KERN_ERR "hub %s: %s\n", dev_name(hub->intfdev), "bogus hub descriptor");
		return -E2BIG;
	}
	hdev->maxchild = hub->descriptor->bNbrPorts;
	printk(KERN_INFO "hub %s: %d port%s detected\n", dev_name(hub->intfdev), hdev->maxchild,
	       plural(hdev->maxchild));
	hub->mA_per_port = hdev->bus_mA ? hdev->bus_mA : 500;
	if (!hdev->parent)
		hub->mA_per_port = 500;
	else if (hub->mA_per_port > 100)
		hub->mA_per_port = 100;

	unsigned int pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
	int maxp = usb_maxpacket(hdev, pipe, 0);
	if (maxp > 8)
		maxp = 8;
	hub->u = usb_alloc_urb(0, GFP_KERNEL);
	if (!hub->u)
		return -ENOMEM;
	usb_fill_int_urb(hub->u, hdev, pipe, hub->buffer, maxp, hub_irq, hub, endpoint->bInterval);

	// Power every port, wait for power to settle, then look at every port.
	for (int port1 = 1; port1 <= hdev->maxchild; port1++)
		(void)set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
	msleep(hub->descriptor->bPwrOn2PwrGood * 2u > 100 ? hub->descriptor->bPwrOn2PwrGood * 2u : 100);
	for (int port1 = 1; port1 <= hdev->maxchild; port1++)
		set_bit(port1, hub->change_bits);
	ret = usb_submit_urb(hub->u, GFP_KERNEL);
	if (ret < 0) {
		printk(KERN_ERR "hub %s: %s\n", dev_name(hub->intfdev), "couldn't submit status urb");
		return ret;
	}
	kick_khubd(hub);
	return 0;
}

static void hub_free(usb_hub *hub)
{
	usb_free_urb(hub->u);
	kfree(hub->descriptor);
	kfree(hub->buffer);
	kfree(hub);
}

static int hub_probe(usb_interface *intf, const usb_device_id *)
{
	usb_host_interface *desc = intf->cur_altsetting;
	usb_device *hdev = interface_to_usbdev(intf);
	if (desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) {
		printk(KERN_ERR "hub %s: bad descriptor, ignoring hub\n", dev_name(&intf->dev));
		return -EIO;
	}
	if (desc->desc.bNumEndpoints != 1 || !usb_endpoint_dir_in(&desc->endpoint[0].desc) ||
	    !usb_endpoint_xfer_int(&desc->endpoint[0].desc)) {
		printk(KERN_ERR "hub %s: bad descriptor, ignoring hub\n", dev_name(&intf->dev));
		return -EIO;
	}
	printk(KERN_INFO "hub %s: USB hub found\n", dev_name(&intf->dev));
	auto *hub = (usb_hub *)kzalloc(sizeof(usb_hub), GFP_KERNEL);
	if (!hub)
		return -ENOMEM;
	INIT_LIST_HEAD(&hub->event_list);
	hub->intfdev = &intf->dev;
	hub->hdev = hdev;
	usb_set_intfdata(intf, hub);
	int ret = hub_configure(hub, &desc->endpoint[0].desc);
	if (ret) {
		usb_set_intfdata(intf, nullptr);
		if (hub->u)
			usb_kill_urb(hub->u);
		hub_free(hub);
		return -ENODEV;
	}
	return 0;
}

static void hub_disconnect(usb_interface *intf)
{
	auto *hub = (usb_hub *)usb_get_intfdata(intf);
	usb_device *hdev = hub->hdev;
	spin_lock_irq(&hub_event_lock);
	hub->disconnected = 1;
	list_del_init(&hub->event_list);
	spin_unlock_irq(&hub_event_lock);
	hub->quiescing = 1;
	usb_kill_urb(hub->u);
	for (int i = 0; i < hdev->maxchild; i++)
		if (hdev->children[i])
			usb_disconnect(&hdev->children[i]);
	// khubd may be inside this hub's events: it holds the device lock,
	// as does our caller, so it is done by now.
	usb_set_intfdata(intf, nullptr);
	hdev->maxchild = 0;
	hub_free(hub);
}

// ---- Enumeration ----

static int hub_port_reset(usb_hub *hub, int port1, usb_device *udev, unsigned int delay)
{
	usb_device *hdev = hub->hdev;
	int status = -ENODEV;
	for (int i = 0; i < 5; i++) {
		status = set_port_feature(hdev, port1, USB_PORT_FEAT_RESET);
		if (status) {
			printk(KERN_ERR "hub %s: cannot reset port %d (err = %d)\n", dev_name(hub->intfdev), port1, status);
			goto next;
		}
		for (unsigned int waited = 0; waited < 500; waited += delay) {
			msleep(delay);
			u16 portstatus, portchange;
			if (usb_hub_port_status(hdev, port1, &portstatus, &portchange) < 0)
				break;
			switch (hub_port_reset_step(portstatus, portchange)) {
			case HUB_RESET_WAIT:
				if (waited >= 20)
					delay = 200;
				continue;
			case HUB_RESET_DONE:
				udev->speed = hub_portstatus_speed(portstatus, hdev->speed == USB_SPEED_HIGH);
				(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
				msleep(50);	/* reset recovery */
				usb_set_device_state(udev, USB_STATE_DEFAULT);
				return 0;
			case HUB_RESET_GONE:
				(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
				return -ENOTCONN;
			case HUB_RESET_NOT_ENABLED:
				status = -EBUSY;
				break;
			}
			break;
		}
		printk(KERN_DEBUG "hub %s: port %d not enabled, trying reset again...\n", dev_name(hub->intfdev), port1);
	next:
		delay = 200;
	}
	printk(KERN_ERR "hub %s: Cannot enable port %i.  Maybe the USB cable is bad?\n", dev_name(hub->intfdev),
	       port1);
	return status;
}

extern "C" int usb_choose_address(usb_device *udev)
{
	usb_bus *bus = udev->bus;
	int devnum = -1;
	for (int i = 0; i < 127 && devnum < 0; i++) {
		int d = (bus->devnum_next + i - 1) % 127 + 1;
		if (!test_bit(d, bus->devmap.devicemap))
			devnum = d;
	}
	if (devnum < 0)
		return -ENOSPC;
	set_bit(devnum, bus->devmap.devicemap);
	bus->devnum_next = devnum % 127 + 1;
	udev->devnum = devnum;
	return devnum;
}

extern "C" void usb_release_address(usb_device *udev)
{
	if (udev->devnum > 0) {
		clear_bit(udev->devnum, udev->bus->devmap.devicemap);
		udev->devnum = -1;
	}
}

static void usb_ep0_reinit(usb_device *udev)
{
	usb_disable_endpoint(udev, 0 + USB_DIR_IN, true);
	usb_disable_endpoint(udev, 0 + USB_DIR_OUT, true);
	usb_enable_endpoint(udev, &udev->ep0, true);
}

static int hub_set_address(usb_device *udev, int devnum)
{
	if (devnum <= 1)
		return -EINVAL;
	if (udev->state == USB_STATE_ADDRESS)
		return 0;
	if (udev->state != USB_STATE_DEFAULT)
		return -EINVAL;
	int retval = usb_control_msg(udev, PIPE_CONTROL << 30, USB_REQ_SET_ADDRESS, 0, (u16)devnum, 0, nullptr,
				     0, USB_CTRL_SET_TIMEOUT);
	if (retval == 0) {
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
	int devnum = udev->devnum;
	int retval = -ENODEV, i, j;
	unsigned int delay = hdev->parent ? 10 : 50;
	mutex_lock(&usb_address0_mutex);
	retval = hub_port_reset(hub, port1, udev, delay);
	if (retval < 0)
		goto fail;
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
		goto fail;
	}
	udev_info(&udev->dev, "%s %s speed %sUSB device using %s and address %d\n", retry_counter ? "reset" : "new",
		  speed_name(udev->speed), "", bus_to_hcd(udev->bus)->driver->description, devnum);
	for (i = 0; i < 2; i++) {
		retval = -ENOMEM;
		auto *buf = (usb_device_descriptor *)kmalloc(64, GFP_NOIO);
		if (!buf)
			break;
		for (j = 0; j < 3; j++) {
			buf->bMaxPacketSize0 = 0;
			// Still at the default address: address 0's pipe, not devnum's.
			int r = usb_control_msg(udev, (PIPE_CONTROL << 30) | USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
						USB_DT_DEVICE << 8, 0, buf, 64, 5000);
			switch (buf->bMaxPacketSize0) {
			case 8:
			case 16:
			case 32:
			case 64:
				if (buf->bDescriptorType == USB_DT_DEVICE) {
					r = 0;
					break;
				}
				[[fallthrough]];
			default:
				if (r == 0)
					r = -EPROTO;
				break;
			}
			retval = r;
			if (r == 0)
				break;
		}
		udev->descriptor.bMaxPacketSize0 = buf->bMaxPacketSize0;
		kfree(buf);
		if (retval == 0)
			retval = hub_port_reset(hub, port1, udev, delay);
		if (retval < 0) {
			if (retval != -ENODEV)
				udev_err(&udev->dev, "device descriptor read/64, error %d\n", retval);
			continue;
		}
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
		break;
	}
	if (retval)
		goto fail;
	i = udev->descriptor.bMaxPacketSize0;
	if (udev->ep0.desc.wMaxPacketSize != i) {
		if (udev->speed == USB_SPEED_LOW || !(i == 8 || i == 16 || i == 32 || i == 64)) {
			udev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", i);
			retval = -EMSGSIZE;
			goto fail;
		}
		udev_dbg(&udev->dev, "ep0 maxpacket = %d\n", i);
		udev->ep0.desc.wMaxPacketSize = (u16)i;
		usb_ep0_reinit(udev);
	}
	retval = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
	if (retval < (int)sizeof(udev->descriptor)) {
		udev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
		if (retval >= 0)
			retval = -ENOMSG;
		goto fail;
	}
	retval = 0;
fail:
	if (retval)
		(void)set_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE) ;
	mutex_unlock(&usb_address0_mutex);
	return retval;
}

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
static constexpr hub_port_ops hub_debounce_ops = {
	.get_status = db_status,
	.clear_connect_change = db_clear,
	.sleep = db_sleep,
	.report = db_report,
};

static void hub_port_connect_change(usb_hub *hub, int port1, u16 portstatus, u16 portchange)
{
	usb_device *hdev = hub->hdev;
	printk(KERN_DEBUG "hub %s: port %d, status %04x, change %04x, %s\n", dev_name(hub->intfdev), port1, portstatus,
	       portchange, hub_portspeed_text(portstatus));
	usb_device *udev = hdev->children[port1 - 1];
	if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED &&
	    (portstatus & USB_PORT_STAT_ENABLE) && !(portchange & USB_PORT_STAT_C_CONNECTION)) {
		clear_bit(port1, hub->change_bits);
		return;
	}
	if (udev)
		usb_disconnect(&hdev->children[port1 - 1]);
	clear_bit(port1, hub->change_bits);

	if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
		debounce_ctx ctx = {hub, port1};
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
		if (portstatus & USB_PORT_STAT_ENABLE)
			goto done;
		return;
	}
	for (int i = 0; i < 4; i++) {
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
		if (status <= 0) {
			status = -ENOTCONN;
			goto loop;
		}
		status = hub_port_init(hub, udev, port1, i);
		if (status < 0)
			goto loop;
		if (udev->speed == USB_SPEED_FULL && hdev->speed == USB_SPEED_HIGH && hdev->parent)
			udev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
		// The slot is filled under the state lock's rules: khubd is the only writer.
		hdev->children[port1 - 1] = udev;
		status = usb_new_device(udev);
		if (status) {
			hdev->children[port1 - 1] = nullptr;
			goto loop_disable;
		}
		return;
	loop_disable:
		(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
	loop:
		usb_ep0_reinit(udev);
		usb_release_address(udev);
		usb_put_dev(udev);
		if (status == -ENOTCONN)
			break;
	}
	if (hub->hdev->parent || !bus_to_hcd(hdev->bus)->driver->port_handed_over ||
	    !bus_to_hcd(hdev->bus)->driver->port_handed_over(bus_to_hcd(hdev->bus), port1))
		printk(KERN_ERR "hub %s: unable to enumerate USB device on port %d\n", dev_name(hub->intfdev), port1);
done:
	(void)clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
	if (bus_to_hcd(hdev->bus)->driver->relinquish_port && !hub->hdev->parent)
		bus_to_hcd(hdev->bus)->driver->relinquish_port(bus_to_hcd(hdev->bus), port1);
}

static void hub_events(void)
{
	for (;;) {
		spin_lock_irq(&hub_event_lock);
		if (list_empty(&hub_event_list)) {
			spin_unlock_irq(&hub_event_lock);
			break;
		}
		list_head *tmp = hub_event_list.next;
		list_del_init(tmp);
		usb_hub *hub = list_entry(tmp, usb_hub, event_list);
		usb_device *hdev = hub->hdev;
		usb_get_dev(hdev);
		spin_unlock_irq(&hub_event_lock);

		mutex_lock(&hdev->dev.mutex);
		if (hub->disconnected || hdev->state == USB_STATE_NOTATTACHED) {
			// A dead controller: everything below it goes.
			if (!hub->disconnected)
				for (int i = 0; i < hdev->maxchild; i++)
					if (hdev->children[i])
						usb_disconnect(&hdev->children[i]);
			goto loop;
		}
		for (int i = 1; i <= hdev->maxchild; i++) {
			if (!test_bit(i, hub->change_bits) && !test_and_clear_bit(i, hub->event_bits))
				continue;
			u16 portstatus, portchange;
			if (usb_hub_port_status(hdev, i, &portstatus, &portchange) < 0)
				continue;
			bool connect_change = test_bit(i, hub->change_bits);
			if (portchange & USB_PORT_STAT_C_CONNECTION) {
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_CONNECTION);
				connect_change = true;
			}
			if (portchange & USB_PORT_STAT_C_ENABLE) {
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_ENABLE);
				if (!(portstatus & USB_PORT_STAT_ENABLE) && (portstatus & USB_PORT_STAT_CONNECTION) &&
				    hdev->children[i - 1]) {
					printk(KERN_ERR "hub %s: port %i disabled by hub (EMI?), re-enabling...\n",
					       dev_name(hub->intfdev), i);
					connect_change = true;
				}
			}
			if (portchange & USB_PORT_STAT_C_SUSPEND)
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_SUSPEND);
			if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
				printk(KERN_ERR "hub %s: over-current change on port %d\n", dev_name(hub->intfdev), i);
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_OVER_CURRENT);
			}
			if (portchange & USB_PORT_STAT_C_RESET)
				(void)clear_port_feature(hdev, i, USB_PORT_FEAT_C_RESET);
			if (connect_change)
				hub_port_connect_change(hub, i, portstatus, portchange);
		}
		clear_bit(0, hub->event_bits);
	loop:
		mutex_unlock(&hdev->dev.mutex);
		usb_put_dev(hdev);
	}
}

static int hub_thread(void *)
{
	set_freezable();
	do {
		hub_events();
		(void)wait_event_interruptible(khubd_wait, !list_empty(&hub_event_list) || kthread_should_stop());
		try_to_freeze();
	} while (!kthread_should_stop() || !list_empty(&hub_event_list));
	return 0;
}

static const usb_device_id hub_id_table[] = {
	{.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = USB_CLASS_HUB},
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HUB},
	{},
};

static usb_driver hub_driver = {
	.name = "hub",
	.probe = hub_probe,
	.disconnect = hub_disconnect,
	.id_table = hub_id_table,
	.driver = {},
};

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

extern "C" int usb_new_device(usb_device *udev)
{
	int err;
	if (!udev->config) {
		err = usb_get_configuration(udev);
		if (err < 0) {
			udev_err(&udev->dev, "can't read configurations, error %d\n", err);
			goto fail;
		}
	}
	udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
	udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
	udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
	udev->dev.devt = MKDEV(189, ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));
	announce_device(udev);
	err = device_add(&udev->dev);
	if (err) {
		udev_err(&udev->dev, "can't device_add, error %d\n", err);
		goto fail;
	}
	return 0;
fail:
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	return err;
}

extern "C" void usb_disconnect(usb_device **pdev)
{
	usb_device *udev = *pdev;
	if (!udev) {
		printk(KERN_DEBUG "%s nodev\n", "usb_disconnect");
		return;
	}
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	udev_info(&udev->dev, "USB disconnect, address %d\n", udev->devnum);
	mutex_lock(&udev->dev.mutex);
	for (int i = 0; i < USB_MAXCHILDREN; i++)
		if (udev->children[i])
			usb_disconnect(&udev->children[i]);
	udev_dbg(&udev->dev, "unregistering device\n");
	usb_disable_device(udev, 0);
	mutex_unlock(&udev->dev.mutex);
	device_del(&udev->dev);
	usb_release_address(udev);
	*pdev = nullptr;
	put_device(&udev->dev);
}
