// User-space I/O devices: the node "uio%d" of a registered device counts
// its interrupts for readers and pollers, passes writes to the driver's
// interrupt control and maps the device's memory regions; sysfs shows
// the regions under "maps" and "portio".
#include "vorix/uio_driver.h"
#include "vorix/cdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/kobject.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"
#include "vorix/wait.h"
#include "asm/cpuinfo.h"

// Hands a driver's device to user space through a reference-counted uio_device. Registration sets
// up the shared class if needed, takes a minor, makes the device and its sysfs files and requests
// the interrupt. An interrupt raises the event counter and wakes waiters, and an open file
// compares that counter with the value it last read. File operations use the driver's record under
// info_lock; unregistering cuts off new opens and interrupts before it clears that record.
#define UIO_MAX_DEVICES 256

// The record outlives its registration while files are open on it: each
// open file and the registration hold a reference, and info is cleared
// (under info_lock) when the driver unregisters, so such files fail
// with -EIO instead of reaching the driver.
// owner, dev and minor are set before the minor publishes the device; the
// map and port directories belong to registration and unregistration,
// which the driver does not run at once.
struct uio_device {
	module *owner;
	device *dev;
	int minor;
	// Counts up and may wrap, so readers and pollers test it for inequality with their saved
	// value, not for greater.
	atomic_t event;
	fasync_struct *async_queue;	/* fasync_helper's own lock */
	wait_queue_head_t wait;
	uio_info *info __guarded_by(info_lock);
	kobject *map_dir;
	kobject *portio_dir;
	atomic_t refs;
	// Held across the driver's open, release, irqcontrol and mmap hooks, so the record cannot be
	// cleared under them. Such a hook must not call uio_unregister_device, which takes the same
	// mutex.
	mutex info_lock;
};

// The driver's record as the registration, the interrupt and the sysfs
// files see it: it is set before the minor publishes the device, and
// unregister clears it only after free_irq and device_destroy.
static uio_info *&uio_registered_info(uio_device *idev) __no_lock_analysis { return idev->info; }
// Whether unregister has cleared it, for a reader's wait: the clearing is
// followed by a wake-up.
static bool uio_info_gone(const uio_device *idev) __no_lock_analysis { return READ_ONCE(idev->info) == nullptr; }

// State of one open file. event_count is the last event number this file has read, so several
// files can follow one device independently.
struct uio_listener {
	uio_device *dev;
	s32 event_count;
};

// The sysfs object of one memory region. It is allocated apart from the driver's uio_mem, to which
// it only points.
struct uio_map {
	kobject kobj;
	uio_mem *mem;
};

struct uio_portio {
	kobject kobj;
	uio_port *port;
};

struct uio_class_rec {
	int count;
	struct class_ *class_;
};

static int uio_major;
static uio_class_rec *uio_class;
static DEFINE_IDR(uio_idr);
// Guards the minor map, and makes finding a device and taking a reference a single step in
// uio_open.
static DEFINE_MUTEX(minor_lock);
// First registration and last unregistration create and destroy the
// shared state; this keeps them from racing.
static DEFINE_MUTEX(uio_class_lock);

// The caller gives up its reference and must not touch idev afterwards. The driver's uio_info is
// not freed here.
static void uio_dev_put(uio_device *idev)
{
	if (atomic_dec_and_test(&idev->refs))
		kfree(idev);
}

/* Region objects in sysfs. */

struct map_sysfs_entry {
	attribute attr;
	ssize_t (*show)(uio_mem *, char *);
};

static ssize_t map_name_show(uio_mem *mem, char *buf)
{
	// A region without a name prints an empty line. The null pointer is replaced in the driver's
	// own record, so this happens once.
	if (unlikely(!mem->name))
		mem->name = "";
	return sprintf(buf, "%s\n", mem->name);
}
static ssize_t map_addr_show(uio_mem *mem, char *buf) { return sprintf(buf, "0x%lx\n", (unsigned long)mem->addr); }
static ssize_t map_size_show(uio_mem *mem, char *buf) { return sprintf(buf, "0x%lx\n", (unsigned long)mem->size); }
static ssize_t map_offset_show(uio_mem *mem, char *buf)
{
	// Mappings start on a page boundary, so user space has to add this offset to the mapped
	// address. With 4 KiB pages, a region at 0xfebf1200 gives 0x200.
	return sprintf(buf, "0x%lx\n", (unsigned long)(mem->addr & ~PAGE_MASK));
}

static map_sysfs_entry name_attribute = {{.name = "name", .mode = 0444}, map_name_show};
static map_sysfs_entry addr_attribute = {{.name = "addr", .mode = 0444}, map_addr_show};
static map_sysfs_entry size_attribute = {{.name = "size", .mode = 0444}, map_size_show};
static map_sysfs_entry offset_attribute = {{.name = "offset", .mode = 0444}, map_offset_show};
static attribute *attrs[] = {&name_attribute.attr, &addr_attribute.attr, &size_attribute.attr,
			     &offset_attribute.attr, nullptr};

// Runs on the last kobject_put. Once kobject_init has been called, a map is given up that way and
// not with kfree.
static void map_release(kobject *kobj) { kfree(container_of(kobj, uio_map, kobj)); }

// sysfs passes the bare kobject and attribute; container_of leads back to the region and to the
// entry whose show prints it. The portio files work the same way.
static ssize_t map_type_show(kobject *kobj, attribute *attr, char *buf)
{
	uio_map *map = container_of(kobj, uio_map, kobj);
	auto *entry = container_of(attr, map_sysfs_entry, attr);
	if (!entry->show)
		return -EIO;
	return entry->show(map->mem, buf);
}

static const sysfs_ops map_sysfs_ops = {.show = map_type_show};
static kobj_type map_attr_type = {.release = map_release, .sysfs_ops = &map_sysfs_ops, .default_attrs = attrs};

struct portio_sysfs_entry {
	attribute attr;
	ssize_t (*show)(uio_port *, char *);
};

static ssize_t portio_name_show(uio_port *port, char *buf)
{
	if (unlikely(!port->name))
		port->name = "";
	return sprintf(buf, "%s\n", port->name);
}
static ssize_t portio_start_show(uio_port *port, char *buf) { return sprintf(buf, "0x%lx\n", (unsigned long)port->start); }
static ssize_t portio_size_show(uio_port *port, char *buf) { return sprintf(buf, "0x%lx\n", (unsigned long)port->size); }
static ssize_t portio_porttype_show(uio_port *port, char *buf)
{
	static const char *const types[] = {"none", "x86", "gpio", "other"};
	// The type comes from the driver and indexes the table, so it is checked first: 1 prints
	// port_x86, 4 gives -EINVAL.
	if (port->porttype < 0 || port->porttype > 3)
		return -EINVAL;
	return sprintf(buf, "port_%s\n", types[port->porttype]);
}

static portio_sysfs_entry portio_name_attribute = {{.name = "name", .mode = 0444}, portio_name_show};
static portio_sysfs_entry portio_start_attribute = {{.name = "start", .mode = 0444}, portio_start_show};
static portio_sysfs_entry portio_size_attribute = {{.name = "size", .mode = 0444}, portio_size_show};
static portio_sysfs_entry portio_porttype_attribute = {{.name = "porttype", .mode = 0444}, portio_porttype_show};
static attribute *portio_attrs[] = {&portio_name_attribute.attr, &portio_start_attribute.attr,
				    &portio_size_attribute.attr, &portio_porttype_attribute.attr, nullptr};

static void portio_release(kobject *kobj) { kfree(container_of(kobj, uio_portio, kobj)); }

static ssize_t portio_type_show(kobject *kobj, attribute *attr, char *buf)
{
	uio_portio *portio = container_of(kobj, uio_portio, kobj);
	auto *entry = container_of(attr, portio_sysfs_entry, attr);
	if (!entry->show)
		return -EIO;
	return entry->show(portio->port, buf);
}

static const sysfs_ops portio_sysfs_ops = {.show = portio_type_show};
static kobj_type portio_attr_type = {.release = portio_release, .sysfs_ops = &portio_sysfs_ops,
				     .default_attrs = portio_attrs};

/* Device attributes. */

static uio_device *dev_uio(device *dev) { return (uio_device *)dev_get_drvdata(dev); }

// Unregistering clears the driver data before it destroys the device, so a read arriving after
// that gets -ENODEV.
static ssize_t show_name(device *dev, device_attribute *, char *buf)
{
	uio_device *idev = dev_uio(dev);
	return idev ? sprintf(buf, "%s\n", uio_registered_info(idev)->name) : -ENODEV;
}
static ssize_t show_version(device *dev, device_attribute *, char *buf)
{
	uio_device *idev = dev_uio(dev);
	return idev ? sprintf(buf, "%s\n", uio_registered_info(idev)->version) : -ENODEV;
}
static ssize_t show_event(device *dev, device_attribute *, char *buf)
{
	uio_device *idev = dev_uio(dev);
	return idev ? sprintf(buf, "%u\n", (unsigned)atomic_read(&idev->event)) : -ENODEV;
}

static device_attribute uio_name_attr = __ATTR(name, 0444, show_name, nullptr);
static device_attribute uio_version_attr = __ATTR(version, 0444, show_version, nullptr);
static device_attribute uio_event_attr = __ATTR(event, 0444, show_event, nullptr);
static attribute *uio_attrs[] = {&uio_name_attr.attr, &uio_version_attr.attr, &uio_event_attr.attr, nullptr};
static const attribute_group uio_attr_grp = {.attrs = uio_attrs};

static void uio_dev_del_attributes(uio_device *idev);

// Creates the attribute group and the region objects, or takes back what it made. mi and pi stand
// at the number of regions finished, which the error labels rely on.
static int uio_dev_add_attributes(uio_device *idev)
{
	int mi = 0, pi = 0;
	uio_map *map;
	uio_portio *portio;
	int ret = sysfs_create_group(&idev->dev->kobj, &uio_attr_grp);
	if (ret)
		goto err_group;

	for (mi = 0; mi < MAX_UIO_MAPS; mi++) {
		uio_mem *mem = &uio_registered_info(idev)->mem[mi];
		// The first region of size 0 ends the list, so regions must be packed from index 0: sizes
		// 0x1000, 0, 0x1000 show only map0.
		if (mem->size == 0)
			break;
		if (!idev->map_dir) {
			idev->map_dir = kobject_create_and_add("maps", &idev->dev->kobj);
			if (!idev->map_dir) {
				ret = -ENOMEM;
				goto err_map;
			}
		}
		map = (uio_map *)kzalloc(sizeof(*map), GFP_KERNEL);
		if (!map) {
			ret = -ENOMEM;
			goto err_map;
		}
		kobject_init(&map->kobj, &map_attr_type);
		map->mem = mem;
		mem->map = map;
		ret = kobject_add(&map->kobj, idev->map_dir, "map%d", mi);
		if (ret) {
			// mi still equals the failed index and the cleanup loop starts below it, so this map
			// has to be dropped here.
			mem->map = nullptr;
			kobject_put(&map->kobj);
			goto err_map;
		}
		ret = kobject_uevent(&map->kobj, KOBJ_ADD);
		if (ret) {
			// This map is already in sysfs and must be undone by the loop as well: a failure at
			// index 1 makes mi 2, and the loop drops 1 and 0.
			mi++;
			goto err_map;
		}
	}

	for (pi = 0; pi < MAX_UIO_PORT_REGIONS; pi++) {
		uio_port *port = &uio_registered_info(idev)->port[pi];
		if (port->size == 0)
			break;
		if (!idev->portio_dir) {
			idev->portio_dir = kobject_create_and_add("portio", &idev->dev->kobj);
			if (!idev->portio_dir) {
				ret = -ENOMEM;
				goto err_portio;
			}
		}
		portio = (uio_portio *)kzalloc(sizeof(*portio), GFP_KERNEL);
		if (!portio) {
			ret = -ENOMEM;
			goto err_portio;
		}
		kobject_init(&portio->kobj, &portio_attr_type);
		portio->port = port;
		port->portio = portio;
		ret = kobject_add(&portio->kobj, idev->portio_dir, "port%d", pi);
		if (ret) {
			port->portio = nullptr;
			kobject_put(&portio->kobj);
			goto err_portio;
		}
		ret = kobject_uevent(&portio->kobj, KOBJ_ADD);
		if (ret) {
			pi++;
			goto err_portio;
		}
	}
	return 0;

err_portio:
	// The labels fall through, so a failure among the ports also takes back the maps, whose number
	// is still in mi.
	for (pi--; pi >= 0; pi--) {
		uio_port *port = &uio_registered_info(idev)->port[pi];
		kobject_put(&port->portio->kobj);
		port->portio = nullptr;
	}
	kobject_put(idev->portio_dir);
	idev->portio_dir = nullptr;
err_map:
	for (mi--; mi >= 0; mi--) {
		uio_mem *mem = &uio_registered_info(idev)->mem[mi];
		kobject_put(&mem->map->kobj);
		mem->map = nullptr;
	}
	kobject_put(idev->map_dir);
	idev->map_dir = nullptr;
	sysfs_remove_group(&idev->dev->kobj, &uio_attr_grp);
err_group:
	printk(KERN_ERR "%s %s: error creating sysfs files (%d)\n", dev_driver_string(idev->dev),
	       dev_name(idev->dev), ret);
	return ret;
}

// Reads the regions through the driver's record, so it must run before that is cleared. Region
// sizes must be as they were at registration, since a size of 0 ends the walk here too.
static void uio_dev_del_attributes(uio_device *idev)
{
	for (int i = 0; i < MAX_UIO_MAPS; i++) {
		uio_mem *mem = &uio_registered_info(idev)->mem[i];
		if (mem->size == 0)
			break;
		if (mem->map)
			kobject_put(&mem->map->kobj);
		mem->map = nullptr;
	}
	kobject_put(idev->map_dir);
	idev->map_dir = nullptr;
	for (int i = 0; i < MAX_UIO_PORT_REGIONS; i++) {
		uio_port *port = &uio_registered_info(idev)->port[i];
		if (port->size == 0)
			break;
		if (port->portio)
			kobject_put(&port->portio->kobj);
		port->portio = nullptr;
	}
	kobject_put(idev->portio_dir);
	idev->portio_dir = nullptr;
	sysfs_remove_group(&idev->dev->kobj, &uio_attr_grp);
}

static int uio_get_minor(uio_device *idev)
{
	int id = -1;
	int retval;
	mutex_lock(&minor_lock);
	if (idr_pre_get(&uio_idr, GFP_KERNEL) == 0) {
		retval = -ENOMEM;
		goto out;
	}
	retval = idr_get_new(&uio_idr, idev, &id);
	if (retval < 0) {
		// minor_lock is held from the preallocation on and there is no retry, so running short of
		// prepared memory is reported as -ENOMEM.
		if (retval == -EAGAIN)
			retval = -ENOMEM;
		goto out;
	}
	// The character region holds 256 minors.
	if ((id & 0x7fffffff) >= UIO_MAX_DEVICES) {
		idr_remove(&uio_idr, id);
		retval = -ENOSPC;
		goto out;
	}
	idev->minor = id & 0x7fffffff;
out:
	mutex_unlock(&minor_lock);
	return retval;
}

// From here on uio_open cannot find the device; files already open carry on through their own
// references.
static void uio_free_minor(uio_device *idev)
{
	mutex_lock(&minor_lock);
	idr_remove(&uio_idr, idev->minor);
	mutex_unlock(&minor_lock);
}

/* The node. */

static int uio_interrupt(int irq, void *dev_id)
{
	auto *idev = (uio_device *)dev_id;
	// Read without info_lock, as an interrupt handler cannot sleep on a mutex.
	// uio_unregister_device calls free_irq before it clears the record, so it is still set here.
	uio_info *info = uio_registered_info(idev);
	int ret = info->handler(irq, info);
	if (ret == IRQ_HANDLED)
		uio_event_notify(info);
	return ret;
}

static int uio_open(inode *inode, file *filep)
{
	mutex_lock(&minor_lock);
	auto *idev = (uio_device *)idr_find(&uio_idr, iminor(inode));
	// Taken while minor_lock still holds off uio_free_minor; otherwise the device could be
	// unregistered and freed between the lookup and the increment.
	if (idev)
		atomic_inc(&idev->refs);
	mutex_unlock(&minor_lock);
	if (!idev)
		return -ENODEV;
	int ret = -ENODEV;
	// Keeps the driver's code loaded while the file is open, since the hooks called later live
	// there.
	if (!try_module_get(idev->owner))
		goto err_put;
	{
		auto *listener = (uio_listener *)kmalloc(sizeof(uio_listener), GFP_KERNEL);
		if (!listener) {
			ret = -ENOMEM;
			goto err_module;
		}
		listener->dev = idev;
		// Starting at the current count means that events from before the open are not reported.
		listener->event_count = atomic_read(&idev->event);
		filep->private_data = listener;
		mutex_lock(&idev->info_lock);
		ret = 0;
		if (!idev->info)
			ret = -ENODEV;
		else if (idev->info->open)
			ret = idev->info->open(idev->info, inode);
		mutex_unlock(&idev->info_lock);
		if (ret) {
			// A failed open gets no release call, so the listener, the module and the reference
			// are given back here. module_put reads idev and must come before the reference is
			// dropped.
			kfree(listener);
			goto err_module;
		}
	}
	return 0;
err_module:
	module_put(idev->owner);
err_put:
	uio_dev_put(idev);
	return ret;
}

static int uio_fasync(int fd, file *filep, int on)
{
	auto *listener = (uio_listener *)filep->private_data;
	return fasync_helper(fd, filep, on, &listener->dev->async_queue);
}

static int uio_release(inode *inode, file *filep)
{
	auto *listener = (uio_listener *)filep->private_data;
	uio_device *idev = listener->dev;
	int ret = 0;
	mutex_lock(&idev->info_lock);
	// After unregistering, the driver's hook is skipped, but the references are still dropped.
	if (idev->info && idev->info->release)
		ret = idev->info->release(idev->info, inode);
	mutex_unlock(&idev->info_lock);
	module_put(idev->owner);
	kfree(listener);
	// This may free idev, so it comes after its last use.
	uio_dev_put(idev);
	return ret;
}

// Gone, or without an interrupt to wait for. Under info_lock: unregister
// lets the driver free its record once it has cleared it.
static bool uio_no_irq(uio_device *idev)
{
	mutex_guard g(&idev->info_lock);
	return !idev->info || idev->info->irq == UIO_IRQ_NONE;
}

static unsigned int uio_poll(file *filep, poll_table *wait)
{
	auto *listener = (uio_listener *)filep->private_data;
	uio_device *idev = listener->dev;
	if (uio_no_irq(idev))
		return (unsigned int)-EIO;
	// Joining the queue before looking at the counter means that an event in between still wakes
	// the poller.
	poll_wait(filep, &idev->wait, wait);
	// Only a read moves listener->event_count, so the file stays readable until one succeeds.
	if (listener->event_count != atomic_read(&idev->event))
		return POLLIN | POLLRDNORM;
	return 0;
}

// Waits until the counter differs from this file's last value and returns the new count. With 5
// last read and 8 now, one read returns 8 and covers three events. The buffer size must be exactly
// 4 bytes.
static ssize_t uio_read(file *filep, char *buf, size_t count, loff_t *)
{
	auto *listener = (uio_listener *)filep->private_data;
	uio_device *idev = listener->dev;
	if (uio_no_irq(idev))
		return -EIO;
	if (count != sizeof(s32))
		return -EINVAL;

	DECLARE_WAITQUEUE(wait, current);
	ssize_t retval;
	add_wait_queue(&idev->wait, &wait);
	do {
		// Set before the counter is tested, so a wake-up arriving after the test makes the task
		// runnable again and schedule returns. In the other order that wake-up could be lost.
		set_current_state(TASK_INTERRUPTIBLE);
		s32 event_count = atomic_read(&idev->event);
		if (event_count != listener->event_count) {
			if (copy_to_user(buf, &event_count, count)) {
				retval = -EFAULT;
			} else {
				listener->event_count = event_count;
				retval = count;
			}
			break;
		}
		// Tested after the counter, so an event that came before the device went away is still
		// delivered.
		if (uio_info_gone(idev)) {
			retval = -EIO;
			break;
		}
		if (file_flags_hint(filep) & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		schedule();
	} while (1);
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&idev->wait, &wait);
	return retval;
}

static ssize_t uio_write(file *filep, const char *buf, size_t count, loff_t *)
{
	auto *listener = (uio_listener *)filep->private_data;
	uio_device *idev = listener->dev;
	s32 irq_on;
	// A device without an interrupt refuses any write, whatever its size.
	if (uio_no_irq(idev))
		return -EIO;
	if (count != sizeof(s32))
		return -EINVAL;
	// Copied before info_lock is taken: buf may lie in a mapping of this very device, and
	// uio_vma_fault takes the same lock.
	if (copy_from_user(&irq_on, buf, count))
		return -EFAULT;
	ssize_t retval;
	mutex_lock(&idev->info_lock);
	// Looked up again because uio_no_irq has released the lock, and the device may have gone
	// during the copy.
	uio_info *info = idev->info;
	if (!info || info->irq == UIO_IRQ_NONE)
		retval = -EIO;
	else if (!info->irqcontrol)
		retval = -ENOSYS;
	else
		retval = info->irqcontrol(info, irq_on);
	mutex_unlock(&idev->info_lock);
	// A 0 from irqcontrol becomes 4, the number of bytes written; other values are passed on as
	// they are.
	return retval ? retval : (ssize_t)sizeof(s32);
}

// The region a mapping's page offset selects, or -1.
static int uio_find_mem_index(uio_device *idev, vm_area_struct *vma) __requires(idev->info_lock)
{
	// The offset is a region number, not a position: with 4 KiB pages, file offset 0x2000 means
	// region 2. Regions 0 to 2 must then all have a size, in line with the packed order used for
	// sysfs.
	if (vma->vm_pgoff < MAX_UIO_MAPS) {
		for (unsigned long i = 0; i <= vma->vm_pgoff; i++)
			if (idev->info->mem[i].size == 0)
				return -1;
		return (int)vma->vm_pgoff;
	}
	return -1;
}

static void uio_vma_open(vm_area_struct *) {}
static void uio_vma_close(vm_area_struct *) {}

static int uio_vma_fault(vm_area_struct *vma, vm_fault *vmf)
{
	auto *idev = (uio_device *)vma->vm_private_data;
	// The mapping may outlive the registration: the record is read under
	// info_lock, which unregister clears it under.
	mutex_guard g(&idev->info_lock);
	if (!idev->info)
		return VM_FAULT_SIGBUS;
	int mi = uio_find_mem_index(idev, vma);
	if (mi < 0)
		return VM_FAULT_SIGBUS;
	uio_mem *mem = &idev->info->mem[mi];
	// The mapping starts at page mi, so subtracting it gives the distance into the region: with 4
	// KiB pages, page 3 in region 1 is offset 0x2000.
	unsigned long offset = (vmf->pgoff - mi) << PAGE_SHIFT;
	// The limit covers whole pages and counts the start offset: an address ending in 0x900 with
	// size 0x1800 gives 0x2100, rounded up to 0x3000, so offsets 0, 0x1000 and 0x2000 pass.
	if (offset >= PAGE_ALIGN(mem->size + (mem->addr & ~PAGE_MASK)))
		return VM_FAULT_SIGBUS;
	void *addr = (char *)(unsigned long)mem->addr + offset;
	// A logical address lies in the kernel's linear map, where the page follows from the address;
	// vmalloc memory needs a page table lookup.
	page *page = mem->memtype == UIO_MEM_LOGICAL ? virt_to_page(addr) : vmalloc_to_page(addr);
	// The mapping holds this reference until the page is unmapped.
	get_page(page);
	vmf->page = page;
	return 0;
}

static const vm_operations_struct uio_vm_ops = {
	.open = uio_vma_open,
	.close = uio_vma_close,
	.fault = uio_vma_fault,
};

static int uio_mmap_physical(uio_device *idev, vm_area_struct *vma) __requires(idev->info_lock)
{
	int mi = uio_find_mem_index(idev, vma);
	if (mi < 0)
		return -EINVAL;
	vma->vm_flags |= VM_IO | VM_RESERVED;
	// Device registers must not be cached. The 386 has no cache-disable bit in its page entries,
	// so it is set only above family 3.
	if (boot_cpu_data.family > 3)
		vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD);
	// The shift drops the part of addr within its page, which user space gets from the offset
	// file.
	return remap_pfn_range(vma, vma->vm_start, idev->info->mem[mi].addr >> PAGE_SHIFT,
			       vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

static int uio_mmap(file *filep, vm_area_struct *vma)
{
	auto *listener = (uio_listener *)filep->private_data;
	uio_device *idev = listener->dev;
	if (vma->vm_end < vma->vm_start)
		return -EINVAL;
	// No reference is taken: the mapping keeps its file open, and the file holds one on idev.
	vma->vm_private_data = idev;
	int ret;
	mutex_lock(&idev->info_lock);
	if (!idev->info) {
		ret = -ENODEV;
		goto out;
	}
	{
		int mi = uio_find_mem_index(idev, vma);
		if (mi < 0) {
			ret = -EINVAL;
			goto out;
		}
		uio_mem *mem = &idev->info->mem[mi];
		unsigned long requested_pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
		// For an address ending in 0x900 and size 0x1800, 0x900 + 0x1800 + 0xfff = 0x30ff, which
		// is 3 pages. A mapping may be shorter than that but not longer.
		unsigned long actual_pages = ((mem->addr & ~PAGE_MASK) + mem->size + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (requested_pages > actual_pages) {
			ret = -EINVAL;
			goto out;
		}
		// The driver's own mmap replaces the code below, but sees only an existing region and a
		// length that fits.
		if (idev->info->mmap) {
			ret = idev->info->mmap(idev->info, vma);
			goto out;
		}
		switch (mem->memtype) {
		case UIO_MEM_PHYS:
			ret = uio_mmap_physical(idev, vma);
			break;
		case UIO_MEM_LOGICAL:
		case UIO_MEM_VIRTUAL:
			// Nothing is mapped yet; uio_vma_fault supplies the pages as they are touched.
			vma->vm_flags |= VM_RESERVED;
			vma->vm_ops = &uio_vm_ops;
			ret = 0;
			break;
		default:
			ret = -EINVAL;
		}
	}
out:
	mutex_unlock(&idev->info_lock);
	return ret;
}

static const file_operations uio_fops = {
	.owner = nullptr,
	.read = uio_read,
	.write = uio_write,
	.poll = uio_poll,
	.mmap = uio_mmap,
	.open = uio_open,
	.release = uio_release,
	.fasync = uio_fasync,
};

/* Shared state. */

static int init_uio_class(void)
{
	mutex_lock(&uio_class_lock);
	int ret = 0;
	// Later registrations only add to the count. A successful call must be paired with
	// uio_class_destroy.
	if (uio_class) {
		uio_class->count++;
		goto out;
	}
	// Major 0 asks for a free one, and a positive result is that major, so ret is reset before it
	// serves as the error code again.
	ret = __register_chrdev(0, 0, UIO_MAX_DEVICES, "uio", &uio_fops);
	if (ret < 0)
		goto out;
	uio_major = ret;
	ret = 0;
	uio_class = (uio_class_rec *)kzalloc(sizeof(*uio_class), GFP_KERNEL);
	if (!uio_class) {
		ret = -ENOMEM;
		goto err_major;
	}
	uio_class->count = 1;
	uio_class->class_ = class_create(nullptr, "uio");
	if (IS_ERR(uio_class->class_)) {
		ret = PTR_ERR(uio_class->class_);
		printk(KERN_ERR "class_create failed for uio\n");
		kfree(uio_class);
		// Left set, the pointer would make the next registration count up in freed memory.
		uio_class = nullptr;
		goto err_major;
	}
	goto out;
err_major:
	__unregister_chrdev(uio_major, 0, UIO_MAX_DEVICES, "uio");
	uio_major = 0;
out:
	mutex_unlock(&uio_class_lock);
	return ret;
}

// The caller must have destroyed its own device first, since the class goes when the count reaches
// 0.
static void uio_class_destroy(void)
{
	mutex_lock(&uio_class_lock);
	if (uio_class && --uio_class->count == 0) {
		class_destroy(uio_class->class_);
		kfree(uio_class);
		__unregister_chrdev(uio_major, 0, UIO_MAX_DEVICES, "uio");
		uio_class = nullptr;
		uio_major = 0;
	}
	mutex_unlock(&uio_class_lock);
}

extern "C" {

// Takes no mutex, so an interrupt handler can call it. The count goes up before the wake-up, so a
// woken reader finds the change.
void uio_event_notify(uio_info *info)
{
	uio_device *idev = info->uio_dev;
	atomic_inc(&idev->event);
	wake_up_interruptible(&idev->wait);
	kill_fasync(&idev->async_queue, SIGIO, POLL_IN);
}
EXPORT_SYMBOL_GPL(uio_event_notify);

// On failure the steps done so far are undone in reverse. info is not copied and must stay valid
// until uio_unregister_device returns.
int __uio_register_device(module *owner, device *parent, uio_info *info)
{
	if (!parent || !info || !info->name || !info->version)
		return -EINVAL;
	info->uio_dev = nullptr;
	int ret = init_uio_class();
	if (ret)
		return ret;

	auto *idev = (uio_device *)kzalloc(sizeof(uio_device), GFP_KERNEL);
	if (!idev) {
		ret = -ENOMEM;
		goto err_kzalloc;
	}
	idev->owner = owner;
	uio_registered_info(idev) = info;
	init_waitqueue_head(&idev->wait);
	atomic_set(&idev->event, 0);
	// The registration's own reference, dropped near the end of uio_unregister_device.
	atomic_set(&idev->refs, 1);
	mutex_init(&idev->info_lock);

	ret = uio_get_minor(idev);
	if (ret)
		goto err_get_minor;

	idev->dev = device_create(uio_class->class_, parent, MKDEV(uio_major, idev->minor), idev, "uio%d",
				  idev->minor);
	if (IS_ERR(idev->dev)) {
		printk(KERN_ERR "UIO: device register failed\n");
		ret = PTR_ERR(idev->dev);
		goto err_device_create;
	}

	ret = uio_dev_add_attributes(idev);
	if (ret)
		goto err_uio_dev_add_attributes;

	// An interrupt can arrive as soon as it is requested, and uio_event_notify goes through this
	// pointer.
	info->uio_dev = idev;

	// A negative irq gets no handler here. Unless it is UIO_IRQ_NONE, reads still work and the
	// driver can report events by calling uio_event_notify itself.
	if (info->irq >= 0) {
		ret = request_threaded_irq(info->irq, uio_interrupt, nullptr, info->irq_flags, info->name, idev);
		if (ret)
			goto err_request_irq;
	}
	return 0;

err_request_irq:
	uio_dev_del_attributes(idev);
	info->uio_dev = nullptr;
err_uio_dev_add_attributes:
	device_destroy(uio_class->class_, MKDEV(uio_major, idev->minor));
err_device_create:
	uio_free_minor(idev);
err_get_minor:
	kfree(idev);
err_kzalloc:
	uio_class_destroy();
	return ret;
}
EXPORT_SYMBOL_GPL(__uio_register_device);

void uio_unregister_device(uio_info *info)
{
	if (!info || !info->uio_dev)
		return;
	uio_device *idev = info->uio_dev;
	uio_free_minor(idev);
	// free_irq waits for a running handler, so uio_interrupt is done with the record before it is
	// cleared below.
	if (info->irq >= 0)
		free_irq(info->irq, idev);
	uio_dev_del_attributes(idev);
	dev_set_drvdata(idev->dev, nullptr);
	device_destroy(uio_class->class_, MKDEV(uio_major, idev->minor));
	// Files still open fail from now on; readers asleep wake to see it.
	mutex_lock(&idev->info_lock);
	idev->info = nullptr;
	mutex_unlock(&idev->info_lock);
	// Follows the clearing, so that a woken reader finds the record gone; woken earlier, it could
	// go back to sleep.
	wake_up_interruptible(&idev->wait);
	uio_dev_put(idev);
	uio_class_destroy();
}
EXPORT_SYMBOL_GPL(uio_unregister_device);
}
