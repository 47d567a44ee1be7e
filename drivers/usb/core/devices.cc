// The USB device list, "devices" at the root of usbfs and in debugfs's
// "usb": regenerated from the live device tree on every read.
#include "drivers/usb/core/devices_text.h"
#include "drivers/usb/core/usb.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/poll.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"

#define DUMP_BUFFER 8192
#define DUMP_LIMIT (DUMP_BUFFER - 256)
#define MAX_TOPO_LEVEL 6

static unsigned int conndiscevcnt;
static DECLARE_WAIT_QUEUE_HEAD(deviceconndiscwq);
dentry *usb_debug_root;
static dentry *usb_debug_devices;

struct usb_device_status {
	unsigned int lastev;
};

extern "C" void usbfs_conn_disc_event(void)
{
	conndiscevcnt++;
	wake_up(&deviceconndiscwq);
}

static char *usb_dump_interface(char *start, char *end, usb_device *dev, usb_host_config *config,
				usb_interface_cache *cache, int j, usb_host_interface *alt)
{
	usb_interface *iface = config->interface[j];
	const char *driver = "";
	bool active = false;
	if (iface) {
		active = iface->cur_altsetting == alt;
		driver = iface->dev.driver ? iface->dev.driver->name : "(none)";
	}
	(void)cache;
	if (start > end - 256)
		return start;
	start = usb_dump_interface_descriptor(start, end, &alt->desc, active, driver);
	for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
		if (start > end - 256)
			return start;
		start = usb_dump_endpoint_descriptor(start, end, dev->speed, &alt->endpoint[i].desc);
	}
	return start;
}

static char *usb_dump_config(char *start, char *end, usb_device *dev, usb_host_config *config, bool active)
{
	if (start > end - 256)
		return start;
	start = usb_dump_config_descriptor(start, end, &config->desc, active);
	for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; i++) {
		if (start > end - 256)
			return start;
		start = usb_dump_iad_descriptor(start, end, config->intf_assoc[i]);
	}
	for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
		usb_interface_cache *intfc = config->intf_cache[i];
		if (!intfc)
			continue;
		for (unsigned int j = 0; j < intfc->num_altsetting; j++) {
			if (start > end - 256)
				return start;
			start = usb_dump_interface(start, end, dev, config, intfc, i, &intfc->altsetting[j]);
		}
	}
	return start;
}

// The lines after T and B; end is the text limit, 256 bytes short of the
// buffer's end.
static char *usb_dump_desc(char *start, char *end, usb_device *dev)
{
	if (start > end)
		return start;
	start = usb_dump_device_descriptor(start, end + 256, &dev->descriptor);
	const char *strings[3] = {dev->manufacturer, dev->product, dev->serial};
	for (int i = 0; i < 3; i++) {
		if (!strings[i])
			continue;
		if (start > end)
			return start;
		start = usb_dump_string(start, end + 256, i, strings[i]);
	}
	for (int i = 0; i < dev->descriptor.bNumConfigurations; i++) {
		if (start > end)
			return start;
		if (!dev->config) {
			start += snprintf(start, (size_t)(end + 256 - start), "(null Cfg. desc.)\n");
			continue;
		}
		usb_host_config *config = &dev->config[i];
		start = usb_dump_config(start, end + 256, dev, config, config == dev->actconfig);
	}
	return start;
}

static ssize_t usb_device_dump(char **buffer, size_t *nbytes, loff_t *skip_bytes, loff_t *file_offset,
			       usb_device *usbdev, usb_bus *bus, int level, int index, int count)
{
	if (*nbytes <= 0)
		return 0;
	if (level > MAX_TOPO_LEVEL)
		return 0;
	auto *pages_start = (char *)kmalloc(DUMP_BUFFER, GFP_NOIO);
	if (!pages_start)
		return -ENOMEM;
	char *end = pages_start + DUMP_BUFFER;
	usb_topology_info t = {
		.bus = bus->busnum,
		.level = level,
		.parent_devnum = usbdev->parent && usbdev->parent->devnum != -1 ? usbdev->parent->devnum : 0,
		.port = index,
		.count = count,
		.devnum = usbdev->devnum,
		.speed = usbdev->speed,
		.maxchild = usbdev->maxchild,
	};
	char *data_end = usb_dump_topology_line(pages_start, end, &t);
	if (level == 0)
		data_end = usb_dump_bandwidth(data_end, end, bus->bandwidth_allocated,
					      usbdev->speed == USB_SPEED_HIGH || usbdev->speed == USB_SPEED_SUPER,
					      bus->bandwidth_int_reqs, bus->bandwidth_isoc_reqs);
	data_end = usb_dump_desc(data_end, pages_start + DUMP_LIMIT, usbdev);
	if (data_end > pages_start + DUMP_LIMIT)
		data_end += snprintf(data_end, (size_t)(end - data_end), "(truncated)\n");
	ssize_t total_written = 0;
	loff_t length = data_end - pages_start;
	if (length > *skip_bytes) {
		length -= *skip_bytes;
		if (length > (loff_t)*nbytes)
			length = (loff_t)*nbytes;
		if (copy_to_user(*buffer, pages_start + *skip_bytes, (unsigned long)length)) {
			kfree(pages_start);
			return -EFAULT;
		}
		*nbytes -= (size_t)length;
		*file_offset += length;
		total_written += length;
		*buffer += length;
		*skip_bytes = 0;
	} else {
		*skip_bytes -= length;
	}
	kfree(pages_start);
	int chix = 0, cnt = 0;
	for (chix = 0; chix < usbdev->maxchild; chix++) {
		usb_device *childdev = usbdev->children[chix];
		if (!childdev)
			continue;
		mutex_lock(&childdev->dev.mutex);
		ssize_t ret = usb_device_dump(buffer, nbytes, skip_bytes, file_offset, childdev, bus, level + 1, chix,
					      ++cnt);
		mutex_unlock(&childdev->dev.mutex);
		if (ret == -EFAULT)
			return total_written;
		// A child that ran out of memory is left out of the list.
		if (ret > 0)
			total_written += ret;
	}
	return total_written;
}

static ssize_t usb_device_read(file *, char *buf, size_t nbytes, loff_t *ppos)
{
	if (*ppos < 0)
		return -EINVAL;
	if (nbytes <= 0)
		return 0;
	if (!access_ok(VERIFY_WRITE, buf, nbytes))
		return -EFAULT;
	loff_t skip_bytes = *ppos;
	ssize_t total_written = 0;
	mutex_lock(&usb_bus_list_lock);
	usb_bus *bus;
	list_for_each_entry(bus, &usb_bus_list, bus_list) {
		if (!bus->root_hub)
			continue;
		mutex_lock(&bus->root_hub->dev.mutex);
		ssize_t ret = usb_device_dump(&buf, &nbytes, &skip_bytes, ppos, bus->root_hub, bus, 0, 0, 0);
		mutex_unlock(&bus->root_hub->dev.mutex);
		if (ret < 0) {
			mutex_unlock(&usb_bus_list_lock);
			return ret;
		}
		total_written += ret;
	}
	mutex_unlock(&usb_bus_list_lock);
	return total_written;
}

static unsigned int usb_device_poll(file *filp, poll_table_struct *wait)
{
	unsigned int mask = 0;
	lock_kernel();
	auto *st = (usb_device_status *)filp->private_data;
	if (!st) {
		st = (usb_device_status *)kmalloc(sizeof(usb_device_status), GFP_KERNEL);
		// Another poll may have installed one while this one slept.
		if (filp->private_data) {
			kfree(st);
			st = (usb_device_status *)filp->private_data;
			goto lost_race;
		}
		if (!st) {
			unlock_kernel();
			return POLLIN;
		}
		st->lastev = conndiscevcnt;
		filp->private_data = st;
		mask = POLLIN;
	}
lost_race:
	if (file_mode_hint(filp) & FMODE_READ)
		poll_wait(filp, &deviceconndiscwq, wait);
	if (st->lastev != conndiscevcnt)
		mask |= POLLIN;
	st->lastev = conndiscevcnt;
	unlock_kernel();
	return mask;
}

// From the start or from here; the text has no end to seek from.
static loff_t usb_device_lseek(file *filp, loff_t offset, int orig) { return usbfs_lseek(filp, offset, orig); }

static int usb_device_open(inode *, file *filp)
{
	filp->private_data = nullptr;
	return 0;
}

static int usb_device_release(inode *, file *filp)
{
	kfree(filp->private_data);
	filp->private_data = nullptr;
	return 0;
}

const file_operations usbfs_devices_fops = {
	.owner = nullptr,
	.llseek = usb_device_lseek,
	.read = usb_device_read,
	.poll = usb_device_poll,
	.open = usb_device_open,
	.release = usb_device_release,
};

extern "C" void usb_debugfs_init(void)
{
	usb_debug_root = debugfs_create_dir("usb", nullptr);
	if (!usb_debug_root)
		return;
	usb_debug_devices = debugfs_create_file("devices", 0444, usb_debug_root, nullptr, &usbfs_devices_fops);
	if (!usb_debug_devices) {
		debugfs_remove(usb_debug_root);
		usb_debug_root = nullptr;
	}
}

extern "C" void usb_debugfs_cleanup(void)
{
	debugfs_remove(usb_debug_devices);
	debugfs_remove(usb_debug_root);
}
