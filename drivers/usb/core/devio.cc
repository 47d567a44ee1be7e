// usbfs device files: a program opens a USB device's node, reads its
// descriptors, claims interfaces and drives the device with synchronous
// transfers and queued URBs.
#define MODULE_PARAM_PREFIX "usbcore."
#include "drivers/usb/core/devio.h"
#include "vorix/cdev.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/moduleparam.h"
#include "vorix/notifier.h"
#include "vorix/poll.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define USB_DEVICE_DEV MKDEV(USB_DEVICE_MAJOR, 0)
#define USB_DEVICE_MAX 8192
#define MAX_USBFS_BUFFER_SIZE 16384

DEFINE_MUTEX(usbfs_mutex);
static bool usbfs_snoop;
module_param(usbfs_snoop, bool, 0644);

static cdev usb_device_cdev;

bool usbfs_snoop_on(void) { return usbfs_snoop; }

#define snoop(dev, fmt, ...)                                            \
	do {                                                            \
		if (usbfs_snoop)                                        \
			usb_dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__); \
	} while (0)

static const char *const types[] = {"isoc", "int", "ctrl", "bulk"};
static const char *const dirs[] = {"out", "in"};

static void snoop_urb(usb_device *udev, unsigned int pipe, unsigned int len, int timeout_or_status, bool complete)
{
	if (!usbfs_snoop)
		return;
	int ep = usb_pipeendpoint(pipe);
	const char *t = types[usb_pipetype(pipe)];
	const char *d = dirs[!!usb_pipein(pipe)];
	if (!complete)
		udev_info(&udev->dev, "ep%d %s-%s, length %u, timeout %d\n", ep, t, d, len, timeout_or_status);
	else
		udev_info(&udev->dev, "ep%d %s-%s, actual_length %u, status %d\n", ep, t, d, len, timeout_or_status);
}

static bool connected(dev_state *ps)
{
	return !list_empty(&ps->list) && usb_state_hint(ps->dev) != USB_STATE_NOTATTACHED;
}

// ---- Reading the descriptors ----

// The device files and the device list seek from the start or from here, never from the end.
extern "C" loff_t usbfs_lseek(file *filp, loff_t offset, int orig)
{
	loff_t ret;
	lock_kernel();
	switch (orig) {
	case 0:
		filp->f_pos = offset;
		ret = filp->f_pos;
		break;
	case 1:
		filp->f_pos += offset;
		ret = filp->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	unlock_kernel();
	return ret;
}

static ssize_t usbdev_read(file *filp, char *buf, size_t nbytes, loff_t *ppos)
{
	auto *ps = (dev_state *)filp->private_data;
	usb_device *udev = ps->dev;
	ssize_t ret = 0;
	loff_t pos = *ppos;
	mutex_lock(&udev->dev.mutex);
	if (!connected(ps)) {
		ret = -ENODEV;
		goto err;
	}
	if (pos < 0) {
		ret = -EINVAL;
		goto err;
	}
	if (pos < (loff_t)sizeof(usb_device_descriptor)) {
		usb_device_descriptor temp_desc = udev->descriptor;
		size_t len = min_t(size_t, sizeof(temp_desc) - (size_t)pos, nbytes);
		if (copy_to_user(buf, (char *)&temp_desc + pos, len)) {
			ret = -EFAULT;
			goto err;
		}
		*ppos += len;
		buf += len;
		nbytes -= len;
		ret += len;
	}
	pos = sizeof(usb_device_descriptor);
	for (unsigned int i = 0; nbytes && i < udev->descriptor.bNumConfigurations && udev->rawdescriptors; i++) {
		auto *config = (usb_config_descriptor *)udev->rawdescriptors[i];
		unsigned int length = config->wTotalLength;
		if (*ppos < pos + length) {
			// The parsed length bounds what is held; the rest of what
			// the device declared reads as a gap.
			unsigned int alloclen = udev->config[i].desc.wTotalLength;
			size_t len = min_t(size_t, length - (size_t)(*ppos - pos), nbytes);
			if (alloclen > (size_t)(*ppos - pos)) {
				alloclen -= (unsigned int)(*ppos - pos);
				if (copy_to_user(buf, udev->rawdescriptors[i] + (*ppos - pos), min_t(size_t, len, alloclen))) {
					ret = -EFAULT;
					goto err;
				}
			}
			*ppos += len;
			buf += len;
			nbytes -= len;
			ret += len;
		}
		pos += length;
	}
err:
	mutex_unlock(&udev->dev.mutex);
	return ret;
}

// ---- Interfaces and endpoints ----

static int findintfep(usb_device *dev, unsigned int ep)
{
	if (ep & ~(USB_DIR_IN | 0xf))
		return -EINVAL;
	if (!dev->actconfig)
		return -ESRCH;
	for (unsigned int i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
		usb_interface *intf = dev->actconfig->interface[i];
		if (!intf)
			continue;
		for (unsigned int j = 0; j < intf->num_altsetting; j++) {
			usb_host_interface *alts = &intf->altsetting[j];
			for (unsigned int k = 0; k < alts->desc.bNumEndpoints; k++)
				if (alts->endpoint[k].desc.bEndpointAddress == ep)
					return alts->desc.bInterfaceNumber;
		}
	}
	return -ENOENT;
}

static int claimintf(dev_state *ps, unsigned int ifnum)
{
	if (ifnum >= 8 * sizeof(ps->ifclaimed))
		return -EINVAL;
	if (test_bit(ifnum, &ps->ifclaimed))
		return 0;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, ifnum);
	if (!intf)
		return -ENOENT;
	int err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
	if (err == 0)
		set_bit(ifnum, &ps->ifclaimed);
	return err;
}

static int releaseintf(dev_state *ps, unsigned int ifnum)
{
	if (ifnum >= 8 * sizeof(ps->ifclaimed))
		return -EINVAL;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, ifnum);
	if (!intf)
		return -ENOENT;
	if (!test_and_clear_bit(ifnum, &ps->ifclaimed))
		return -EINVAL;
	usb_driver_release_interface(&usbfs_driver, intf);
	return 0;
}

static int checkintf(dev_state *ps, unsigned int ifnum)
{
	if (usb_state_hint(ps->dev) != USB_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	if (ifnum >= 8 * sizeof(ps->ifclaimed))
		return -EINVAL;
	if (test_bit(ifnum, &ps->ifclaimed))
		return 0;
	udev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
		  task_pid_nr(current), current->comm, ifnum);
	return claimintf(ps, ifnum);
}

int check_ctrlrecip(dev_state *ps, unsigned int requesttype, unsigned int index)
{
	usb_device_state state = usb_state_hint(ps->dev);
	if (state != USB_STATE_UNAUTHENTICATED && state != USB_STATE_ADDRESS && state != USB_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	if ((requesttype & USB_TYPE_MASK) == USB_TYPE_VENDOR)
		return 0;
	index &= 0xff;
	switch (requesttype & USB_RECIP_MASK) {
	case USB_RECIP_ENDPOINT: {
		int ret = findintfep(ps->dev, index);
		if (ret >= 0)
			ret = checkintf(ps, (unsigned int)ret);
		return ret;
	}
	case USB_RECIP_INTERFACE:
		return checkintf(ps, index);
	}
	return 0;
}

int usbfs_endpoint_interface(dev_state *ps, unsigned int ep)
{
	int ret = findintfep(ps->dev, ep);
	if (ret < 0)
		return ret;
	int err = checkintf(ps, (unsigned int)ret);
	return err ? err : ret;
}

// ---- Open and release ----

static int match_devt(device *dev, void *data)
{
	return dev->devt == (dev_t)(unsigned long)data;
}

static usb_device *usbdev_lookup_by_devt(dev_t devt)
{
	device *dev = bus_find_device(&usb_bus_type, nullptr, (void *)(unsigned long)devt, match_devt);
	if (!dev)
		return nullptr;
	// Interfaces have no number of their own; only devices match.
	return to_usb_device(dev);
}

static int usbdev_open(inode *ino, file *filp)
{
	usb_device *dev = nullptr;
	int ret = -ENOMEM;
	lock_kernel();
	mutex_lock(&usbfs_mutex);
	auto *ps = (dev_state *)kzalloc(sizeof(dev_state), GFP_KERNEL);
	if (!ps)
		goto out;
	ret = -ENODEV;
	if (MAJOR(ino->i_rdev) == USB_DEVICE_MAJOR && S_ISCHR(ino->i_mode)) {
		dev = usbdev_lookup_by_devt(ino->i_rdev);
	} else if (ino->i_private) {
		dev = (usb_device *)ino->i_private;
		if (dev->usbfs_dentry && dev->usbfs_dentry->d_inode == ino)
			dev = usb_get_dev(dev);
		else
			dev = nullptr;
	}
	if (!dev) {
		kfree(ps);
		goto out;
	}
	if (usb_state_hint(dev) == USB_STATE_NOTATTACHED) {
		usb_put_dev(dev);
		kfree(ps);
		goto out;
	}
	ret = 0;
	ps->dev = dev;
	ps->file = filp;
	spin_lock_init(&ps->lock);
	INIT_LIST_HEAD(&ps->list);
	INIT_LIST_HEAD(&ps->async_pending);
	INIT_LIST_HEAD(&ps->async_completed);
	init_waitqueue_head(&ps->wait);
	ps->discsignr = 0;
	ps->disc_pid = get_pid(task_pid(current));
	ps->disc_uid = current_uid();
	ps->disc_euid = current_euid();
	ps->disccontext = nullptr;
	ps->ifclaimed = 0;
	security_task_getsecid(current, &ps->secid);
	smp_wmb();
	list_add_tail(&ps->list, &dev->filelist);
	filp->private_data = ps;
	snoop(&dev->dev, "opened by process %d: %s\n", task_pid_nr(current), current->comm);
out:
	mutex_unlock(&usbfs_mutex);
	unlock_kernel();
	return ret;
}

static int usbdev_release(inode *, file *filp)
{
	auto *ps = (dev_state *)filp->private_data;
	usb_device *dev = ps->dev;
	mutex_lock(&dev->dev.mutex);
	usb_hub_release_all_ports(dev, ps);
	mutex_lock(&usbfs_mutex);
	list_del_init(&ps->list);
	mutex_unlock(&usbfs_mutex);
	for (unsigned int ifnum = 0; ps->ifclaimed && ifnum < 8 * sizeof(ps->ifclaimed); ifnum++)
		if (test_bit(ifnum, &ps->ifclaimed))
			(void)releaseintf(ps, ifnum);
	destroy_async(ps, &ps->async_pending);
	mutex_unlock(&dev->dev.mutex);
	usb_put_dev(dev);
	put_pid(ps->disc_pid);
	free_completed(ps);
	kfree(ps);
	return 0;
}

// ---- Synchronous requests ----

static int proc_control(dev_state *ps, void *arg) __requires(ps->dev->dev.mutex)
{
	usb_device *dev = ps->dev;
	usbdevfs_ctrltransfer ctrl;
	if (copy_from_user(&ctrl, arg, sizeof(ctrl)))
		return -EFAULT;
	int ret = check_ctrlrecip(ps, ctrl.bRequestType, ctrl.wIndex);
	if (ret)
		return ret;
	unsigned int wLength = ctrl.wLength;
	if (wLength > PAGE_SIZE)
		return -EINVAL;
	auto *tbuf = (unsigned char *)__get_free_page(GFP_KERNEL);
	if (!tbuf)
		return -ENOMEM;
	unsigned int tmo = ctrl.timeout;
	if (ctrl.bRequestType & 0x80) {
		if (wLength && !access_ok(VERIFY_WRITE, ctrl.data, wLength)) {
			free_page((unsigned long)tbuf);
			return -EINVAL;
		}
		unsigned int pipe = usb_rcvctrlpipe(dev, 0);
		snoop_urb(dev, pipe, wLength, (int)tmo, false);
		mutex_unlock(&ps->dev->dev.mutex);
		ret = usb_control_msg(dev, pipe, ctrl.bRequest, ctrl.bRequestType, ctrl.wValue, ctrl.wIndex, tbuf,
				      ctrl.wLength, (int)tmo);
		mutex_lock(&ps->dev->dev.mutex);
		snoop_urb(dev, pipe, ret > 0 ? (unsigned int)ret : 0, ret > 0 ? 0 : ret, true);
		if (ret > 0 && wLength && copy_to_user(ctrl.data, tbuf, (unsigned long)ret)) {
			free_page((unsigned long)tbuf);
			return -EFAULT;
		}
	} else {
		if (wLength && copy_from_user(tbuf, ctrl.data, wLength)) {
			free_page((unsigned long)tbuf);
			return -EFAULT;
		}
		unsigned int pipe = usb_sndctrlpipe(dev, 0);
		snoop_urb(dev, pipe, wLength, (int)tmo, false);
		mutex_unlock(&ps->dev->dev.mutex);
		ret = usb_control_msg(dev, pipe, ctrl.bRequest, ctrl.bRequestType, ctrl.wValue, ctrl.wIndex, tbuf,
				      ctrl.wLength, (int)tmo);
		mutex_lock(&ps->dev->dev.mutex);
		snoop_urb(dev, pipe, ret > 0 ? (unsigned int)ret : 0, ret > 0 ? 0 : ret, true);
	}
	free_page((unsigned long)tbuf);
	if (ret < 0 && ret != -EPIPE)
		udev_dbg(&dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
			 current->comm, ctrl.bRequestType, ctrl.bRequest, ctrl.wLength, ret);
	return ret;
}

// The pipe of an existing endpoint in the direction of bit 7, or 0.
static unsigned int ep_bulk_pipe(usb_device *dev, unsigned int ep)
{
	unsigned int n = ep & 0x7f;
	if (n >= 16)
		return 0;
	if (ep & USB_DIR_IN)
		return dev->ep_in[n] ? usb_rcvbulkpipe(dev, n) : 0;
	return dev->ep_out[n] ? usb_sndbulkpipe(dev, n) : 0;
}

static int proc_bulk(dev_state *ps, void *arg) __requires(ps->dev->dev.mutex)
{
	usb_device *dev = ps->dev;
	usbdevfs_bulktransfer bulk;
	if (copy_from_user(&bulk, arg, sizeof(bulk)))
		return -EFAULT;
	int ret = usbfs_endpoint_interface(ps, bulk.ep);
	if (ret < 0)
		return ret;
	unsigned int pipe = ep_bulk_pipe(dev, bulk.ep);
	if (!pipe || !usb_maxpacket(dev, pipe, !(bulk.ep & USB_DIR_IN)))
		return -EINVAL;
	unsigned int len1 = bulk.len;
	if (len1 > MAX_USBFS_BUFFER_SIZE)
		return -EINVAL;
	auto *tbuf = (unsigned char *)kmalloc(len1 ? len1 : 1, GFP_KERNEL);
	if (!tbuf)
		return -ENOMEM;
	int len2 = 0;
	unsigned int tmo = bulk.timeout;
	if (bulk.ep & 0x80) {
		if (len1 && !access_ok(VERIFY_WRITE, bulk.data, len1)) {
			kfree(tbuf);
			return -EINVAL;
		}
		snoop_urb(dev, pipe, len1, (int)tmo, false);
		mutex_unlock(&ps->dev->dev.mutex);
		ret = usb_bulk_msg(dev, pipe, tbuf, (int)len1, &len2, (int)tmo);
		mutex_lock(&ps->dev->dev.mutex);
		snoop_urb(dev, pipe, (unsigned int)len2, ret, true);
		if (!ret && len2 && copy_to_user(bulk.data, tbuf, (unsigned long)len2)) {
			kfree(tbuf);
			return -EFAULT;
		}
	} else {
		if (len1 && copy_from_user(tbuf, bulk.data, len1)) {
			kfree(tbuf);
			return -EFAULT;
		}
		snoop_urb(dev, pipe, len1, (int)tmo, false);
		mutex_unlock(&ps->dev->dev.mutex);
		ret = usb_bulk_msg(dev, pipe, tbuf, (int)len1, &len2, (int)tmo);
		mutex_lock(&ps->dev->dev.mutex);
		snoop_urb(dev, pipe, (unsigned int)len2, ret, true);
	}
	kfree(tbuf);
	return ret < 0 ? ret : len2;
}

static int proc_resetep(dev_state *ps, void *arg)
{
	unsigned int ep;
	if (get_user(ep, (unsigned int *)arg))
		return -EFAULT;
	int ret = usbfs_endpoint_interface(ps, ep);
	if (ret < 0)
		return ret;
	// The controller's own copy of the toggle, where it keeps one, too.
	usb_reset_endpoint(ps->dev, ep);
	return 0;
}

static int proc_clearhalt(dev_state *ps, void *arg)
{
	unsigned int ep;
	if (get_user(ep, (unsigned int *)arg))
		return -EFAULT;
	int ret = usbfs_endpoint_interface(ps, ep);
	if (ret < 0)
		return ret;
	unsigned int pipe = (ep & USB_DIR_IN) ? usb_rcvbulkpipe(ps->dev, ep & 0x7f) : usb_sndbulkpipe(ps->dev, ep & 0x7f);
	return usb_clear_halt(ps->dev, (int)pipe);
}

static int proc_getdriver(dev_state *ps, void *arg)
{
	usbdevfs_getdriver gd;
	if (copy_from_user(&gd, arg, sizeof(gd)))
		return -EFAULT;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, gd.interface);
	if (!intf || !intf->dev.driver)
		return -ENODATA;
	memset(gd.driver, 0, sizeof(gd.driver));
	strncpy(gd.driver, intf->dev.driver->name, sizeof(gd.driver));
	return copy_to_user(arg, &gd, sizeof(gd)) ? -EFAULT : 0;
}

static int proc_connectinfo(dev_state *ps, void *arg)
{
	usbdevfs_connectinfo ci = {};
	ci.devnum = (u32)ps->dev->devnum;
	ci.slow = ps->dev->speed == USB_SPEED_LOW;
	return copy_to_user(arg, &ci, sizeof(ci)) ? -EFAULT : 0;
}

static int proc_setconfig(dev_state *ps, void *arg)
{
	usb_device *dev = ps->dev;
	int u;
	if (get_user(u, (int *)arg))
		return -EFAULT;
	usb_host_config *actconfig = dev->actconfig;
	if (actconfig) {
		for (int i = 0; i < actconfig->desc.bNumInterfaces; ++i) {
			usb_interface *intf = actconfig->interface[i];
			if (intf && intf->dev.driver) {
				udev_warn(&dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
					  intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name,
					  current->comm, u);
				return -EBUSY;
			}
		}
	}
	// The current value again resets the configuration in place: the
	// interfaces stay, back on their first altsetting.
	if (actconfig && actconfig->desc.bConfigurationValue == u)
		return usb_reset_configuration(dev);
	return usb_set_configuration(dev, u);
}

static int proc_setintf(dev_state *ps, void *arg)
{
	usbdevfs_setinterface setintf;
	if (copy_from_user(&setintf, arg, sizeof(setintf)))
		return -EFAULT;
	int ret = checkintf(ps, setintf.interface);
	if (ret)
		return ret;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, setintf.interface);
	if (!intf)
		return -EINVAL;
	return usb_set_interface(ps->dev, (int)setintf.interface, (int)setintf.altsetting);
}

static int proc_claim_port(dev_state *ps, void *arg)
{
	unsigned int portnum;
	if (get_user(portnum, (unsigned int *)arg))
		return -EFAULT;
	int rc = usb_hub_claim_port(ps->dev, portnum, ps);
	if (rc == 0)
		snoop(&ps->dev->dev, "port %d claimed by process %d: %s\n", portnum, task_pid_nr(current),
		      current->comm);
	return rc;
}

static int proc_release_port(dev_state *ps, void *arg)
{
	unsigned int portnum;
	if (get_user(portnum, (unsigned int *)arg))
		return -EFAULT;
	return usb_hub_release_port(ps->dev, portnum, ps);
}

static int proc_disconnectsignal(dev_state *ps, void *arg)
{
	usbdevfs_disconnectsignal ds;
	if (copy_from_user(&ds, arg, sizeof(ds)))
		return -EFAULT;
	ps->discsignr = ds.signr;
	ps->disccontext = ds.context;
	return 0;
}

static int proc_claiminterface(dev_state *ps, void *arg)
{
	unsigned int ifnum;
	if (get_user(ifnum, (unsigned int *)arg))
		return -EFAULT;
	return claimintf(ps, ifnum);
}

static int proc_releaseinterface(dev_state *ps, void *arg)
{
	unsigned int ifnum;
	if (get_user(ifnum, (unsigned int *)arg))
		return -EFAULT;
	int ret = releaseintf(ps, ifnum);
	if (ret < 0)
		return ret;
	destroy_async_on_interface(ps, ifnum);
	return 0;
}

static int proc_ioctl(dev_state *ps, usbdevfs_ioctl *ctl)
{
	int retval = 0;
	void *buf = nullptr;
	unsigned int code = (unsigned int)ctl->ioctl_code;
	unsigned int size = USBDEVFS_IOC_SIZE(code);
	if (size > 0) {
		buf = kmalloc(size, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		if (USBDEVFS_IOC_TO_DEVICE(code)) {
			if (copy_from_user(buf, ctl->data, size)) {
				kfree(buf);
				return -EFAULT;
			}
		} else {
			memset(buf, 0, size);
		}
	}
	usb_interface *intf;
	if (!connected(ps)) {
		kfree(buf);
		return -ENODEV;
	}
	if (usb_state_hint(ps->dev) != USB_STATE_CONFIGURED)
		retval = -EHOSTUNREACH;
	else if (ctl->ifno < 0 || !(intf = usb_ifnum_to_if(ps->dev, (unsigned int)ctl->ifno)))
		retval = -EINVAL;
	else
		switch (code) {
		case USBDEVFS_DISCONNECT:
			if (intf->dev.driver) {
				usb_driver *driver = to_usb_driver(intf->dev.driver);
				usb_dev_printk(KERN_DEBUG, &intf->dev, "disconnect by usbfs\n");
				usb_driver_release_interface(driver, intf);
			} else {
				retval = -ENODATA;
			}
			break;
		case USBDEVFS_CONNECT:
			if (!intf->dev.driver)
				retval = device_attach(&intf->dev);
			else
				retval = -EBUSY;
			break;
		default: {
			usb_driver *driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
			if (!driver || !driver->ioctl)
				retval = -ENOTTY;
			else {
				retval = driver->ioctl(intf, code, buf);
				if (retval == -ENOIOCTLCMD)
					retval = -ENOTTY;
			}
		}
		}
	if (retval >= 0 && size > 0 && USBDEVFS_IOC_FROM_DEVICE(code) && copy_to_user(ctl->data, buf, size))
		retval = -EFAULT;
	kfree(buf);
	return retval;
}

static int proc_ioctl_default(dev_state *ps, void *arg)
{
	usbdevfs_ioctl ctrl;
	if (copy_from_user(&ctrl, arg, sizeof(ctrl)))
		return -EFAULT;
	return proc_ioctl(ps, &ctrl);
}

static int proc_ioctl_compat(dev_state *ps, void *arg)
{
	usbdevfs_ioctl32 c32;
	if (copy_from_user(&c32, arg, sizeof(c32)))
		return -EFAULT;
	usbdevfs_ioctl ctrl = {.ifno = c32.ifno, .ioctl_code = c32.ioctl_code, .data = (void *)(unsigned long)c32.data};
	return proc_ioctl(ps, &ctrl);
}

static int usbdev_ioctl(inode *ino, file *filp, unsigned int cmd, unsigned long arg)
{
	auto *ps = (dev_state *)filp->private_data;
	usb_device *dev = ps->dev;
	void *p = (void *)arg;
	int ret = -ENOTTY;
	if (!(file_mode_hint(filp) & FMODE_WRITE))
		return -EPERM;
	mutex_lock(&ps->dev->dev.mutex);
	if (!connected(ps)) {
		mutex_unlock(&ps->dev->dev.mutex);
		return -ENODEV;
	}
	bool modify = false;
#define CASE(name) case USBDEVFS_##name: snoop(&dev->dev, "%s: %s\n", "usbdev_ioctl", #name);
	switch (cmd) {
	CASE(CONTROL) ret = proc_control(ps, p); modify = true; break;
	CASE(BULK) ret = proc_bulk(ps, p); modify = true; break;
	CASE(RESETEP) ret = proc_resetep(ps, p); modify = true; break;
	CASE(RESET) ret = usb_reset_device(dev); break;	/* with the device lock held, as it needs */
	CASE(CLEAR_HALT) ret = proc_clearhalt(ps, p); modify = true; break;
	CASE(GETDRIVER) ret = proc_getdriver(ps, p); break;
	CASE(CONNECTINFO) ret = proc_connectinfo(ps, p); break;
	CASE(SETINTERFACE) ret = proc_setintf(ps, p); break;
	CASE(SETCONFIGURATION) ret = proc_setconfig(ps, p); break;
	CASE(SUBMITURB) ret = proc_submiturb(ps, p); modify = true; break;
	CASE(SUBMITURB32) ret = proc_submiturb_compat(ps, p); modify = true; break;
	CASE(REAPURB32) ret = proc_reapurb(ps, p, true); break;
	CASE(REAPURBNDELAY32) ret = proc_reapurbnonblock(ps, p, true); break;
	case USBDEVFS_IOCTL32:
		snoop(&dev->dev, "%s: %s\n", "usbdev_ioctl", "IOCTL");
		ret = proc_ioctl_compat(ps, p);
		break;
	CASE(DISCARDURB) ret = proc_unlinkurb(ps, p); break;
	CASE(REAPURB) ret = proc_reapurb(ps, p, false); break;
	CASE(REAPURBNDELAY) ret = proc_reapurbnonblock(ps, p, false); break;
	CASE(DISCSIGNAL) ret = proc_disconnectsignal(ps, p); break;
	CASE(CLAIMINTERFACE) ret = proc_claiminterface(ps, p); break;
	CASE(RELEASEINTERFACE) ret = proc_releaseinterface(ps, p); break;
	CASE(IOCTL) ret = proc_ioctl_default(ps, p); break;
	CASE(CLAIM_PORT) ret = proc_claim_port(ps, p); break;
	CASE(RELEASE_PORT) ret = proc_release_port(ps, p); break;
	}
#undef CASE
	mutex_unlock(&ps->dev->dev.mutex);
	if (ret >= 0) {
		ino->i_atime = current_fs_time(ino->i_sb);
		if (modify)
			ino->i_mtime = ino->i_atime;
	}
	return ret;
}

const file_operations usbdev_file_operations = {
	.owner = nullptr,
	.llseek = usbfs_lseek,
	.read = usbdev_read,
	.poll = usbdev_poll,
	.ioctl = usbdev_ioctl,
	.open = usbdev_open,
	.release = usbdev_release,
};

// ---- The device going away ----

static void usbdev_remove(usb_device *udev) __requires(usbfs_mutex)
{
	while (!list_empty(&udev->filelist)) {
		dev_state *ps = list_entry(udev->filelist.next, dev_state, list);
		destroy_async(ps, &ps->async_pending);
		wake_up_all(&ps->wait);
		list_del_init(&ps->list);
		if (ps->discsignr) {
			siginfo sinfo = {};
			sinfo.si_signo = (int)ps->discsignr;
			sinfo.si_errno = EPIPE;
			sinfo.si_code = SI_ASYNCIO;
			sinfo.si_addr = ps->disccontext;
			(void)kill_pid_info_as_uid((int)ps->discsignr, &sinfo, ps->disc_pid, ps->disc_uid, ps->disc_euid,
						   ps->secid);
		}
	}
}

// usb_notify_remove_device runs the chain with usbfs_mutex held.
static void usbfs_remove_chain_held() __asserts_held(usbfs_mutex) {}

static int usbdev_notify(notifier_block *, unsigned long action, void *dev)
{
	if (action == USB_DEVICE_REMOVE) {
		usbfs_remove_chain_held();
		usbdev_remove((usb_device *)dev);
	}
	return NOTIFY_OK;
}

static notifier_block usbdev_nb = {.notifier_call = usbdev_notify, .next = nullptr, .priority = 0};

// The usbfs driver binds only through claims.
static int driver_probe(usb_interface *, const usb_device_id *) { return -ENODEV; }

static void driver_disconnect(usb_interface *intf)
{
	auto *ps = (dev_state *)usb_get_intfdata(intf);
	if (!ps)
		return;
	unsigned int ifnum = intf->altsetting->desc.bInterfaceNumber;
	if (ifnum < 8 * sizeof(ps->ifclaimed))
		clear_bit(ifnum, &ps->ifclaimed);
	else
		udev_warn(&intf->dev, "interface number %u out of range\n", ifnum);
	usb_set_intfdata(intf, nullptr);
	destroy_async_on_interface(ps, ifnum);
}

// The program holding the claim sees the sleep in its transfers' results;
// the claim itself stays, so the interface is not unbound for the sleep
// and handed to a kernel driver after it.
static int driver_suspend(usb_interface *, pm_message_t) { return 0; }
static int driver_resume(usb_interface *) { return 0; }

usb_driver usbfs_driver = {
	.name = "usbfs",
	.probe = driver_probe,
	.disconnect = driver_disconnect,
	.ioctl = nullptr,
	.suspend = driver_suspend,
	.resume = driver_resume,
	.id_table = nullptr,
	.driver = {},
};

extern "C" int usb_devio_init(void)
{
	int retval = register_chrdev_region(USB_DEVICE_DEV, USB_DEVICE_MAX, "usb_device");
	if (retval) {
		printk(KERN_ERR "Unable to register minors for usb_device\n");
		return retval;
	}
	cdev_init(&usb_device_cdev, &usbdev_file_operations);
	retval = cdev_add(&usb_device_cdev, USB_DEVICE_DEV, USB_DEVICE_MAX);
	if (retval) {
		printk(KERN_ERR "Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
		unregister_chrdev_region(USB_DEVICE_DEV, USB_DEVICE_MAX);
		return retval;
	}
	usb_register_notify(&usbdev_nb);
	return 0;
}

extern "C" void usb_devio_cleanup(void)
{
	usb_unregister_notify(&usbdev_nb);
	cdev_del(&usb_device_cdev);
	unregister_chrdev_region(USB_DEVICE_DEV, USB_DEVICE_MAX);
}
