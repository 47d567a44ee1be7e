// Minors of the shared USB major for interface drivers with a character
// device of their own, and the opens routed to them.
#include "drivers/usb/core/usb.h"
#include "vorix/cdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/module.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"

#define MAX_USB_MINORS 256

static const file_operations *usb_minors[MAX_USB_MINORS];	/* under minor_rwsem */
static DECLARE_RWSEM(minor_rwsem);

// The "usb" class, made with the first minor and gone with the last.
struct usb_class_record {
	kref ref;
	class_ *cls;
};
static usb_class_record *usb_class;	/* under usb_class_lock */
static DEFINE_MUTEX(usb_class_lock);

extern "C" int usb_open(inode *ino, file *filp)
{
	int minor = (int)iminor(ino);
	int err = -ENODEV;
	lock_kernel();
	down_read(&minor_rwsem);
	const file_operations *c = minor < MAX_USB_MINORS ? usb_minors[minor] : nullptr;
	if (!c || !try_module_get(c->owner))
		goto done;
	{
		const file_operations *old_fops = filp->f_op;
		filp->f_op = c;
		if (!filp->f_op->open) {
			err = -ENODEV;
		} else {
			err = filp->f_op->open(ino, filp);
		}
		if (err) {
			module_put(c->owner);
			filp->f_op = old_fops;
		} else if (old_fops) {
			module_put(old_fops->owner);
		}
	}
done:
	up_read(&minor_rwsem);
	unlock_kernel();
	return err;
}

const file_operations usb_fops = {
	.owner = nullptr,
	.open = usb_open,
};

// The class driver stored with the class device names the node.
static char *usb_devnode(device *dev, umode_t *mode)
{
	auto *drv = (const usb_class_driver *)dev_get_drvdata(dev);
	if (!drv || !drv->devnode)
		return nullptr;
	return drv->devnode(dev, mode);
}

static int init_usb_class(void)
{
	int result = 0;
	mutex_lock(&usb_class_lock);
	if (usb_class) {
		kref_get(&usb_class->ref);
		goto exit;
	}
	usb_class = (usb_class_record *)kmalloc(sizeof(*usb_class), GFP_KERNEL);
	if (!usb_class) {
		result = -ENOMEM;
		goto exit;
	}
	kref_init(&usb_class->ref);
	usb_class->cls = class_create(nullptr, "usb");
	if (IS_ERR_OR_NULL(usb_class->cls)) {
		result = usb_class->cls ? (int)PTR_ERR(usb_class->cls) : -ENOMEM;
		printk(KERN_ERR "class_create failed for usb devices\n");
		kfree(usb_class);
		usb_class = nullptr;
		goto exit;
	}
	usb_class->cls->devnode = usb_devnode;
exit:
	mutex_unlock(&usb_class_lock);
	return result;
}

static void release_usb_class(kref *)
{
	class_destroy(usb_class->cls);
	kfree(usb_class);
	usb_class = nullptr;
}

static void destroy_usb_class(void)
{
	mutex_lock(&usb_class_lock);
	if (usb_class)
		kref_put(&usb_class->ref, release_usb_class);
	mutex_unlock(&usb_class_lock);
}

extern "C" int usb_major_init(void)
{
	int error = register_chrdev(USB_MAJOR, "usb", &usb_fops);
	if (error)
		printk(KERN_ERR "Unable to get major %d for usb devices\n", USB_MAJOR);
	return error;
}

extern "C" void usb_major_cleanup(void) { unregister_chrdev(USB_MAJOR, "usb"); }

// The node name: the format with the minor's offset, cut to 19
// characters, without any directory part.
// The format is the class driver's own, constant text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" void usb_class_node_name(const char *fmt, int n, char *name, size_t size)
{
	snprintf(name, size, fmt, n);
#pragma GCC diagnostic pop
	const char *temp = strrchr(name, '/');
	if (temp && temp[1] != '\0')
		memmove(name, temp + 1, strlen(temp + 1) + 1);
}

// Process context; takes a minor from class_driver->minor_base upwards.
extern "C" int usb_register_dev(usb_interface *intf, const usb_class_driver *class_driver)
{
	int retval;
	int minor;
	char name[20];
	if (!class_driver->fops)
		return -EINVAL;
	if (intf->minor >= 0)
		return -EADDRINUSE;
	retval = init_usb_class();
	if (retval)
		return retval;
	udev_dbg(&intf->dev, "looking for a minor, starting at %d", class_driver->minor_base);
	down_write(&minor_rwsem);
	for (minor = class_driver->minor_base; minor < MAX_USB_MINORS; ++minor) {
		if (minor < 0 || usb_minors[minor])
			continue;
		usb_minors[minor] = class_driver->fops;
		intf->minor = minor;
		break;
	}
	up_write(&minor_rwsem);
	if (intf->minor < 0) {
		destroy_usb_class();
		return -EXFULL;
	}
	usb_class_node_name(class_driver->name, minor - class_driver->minor_base, name, sizeof(name));
	intf->usb_dev = device_create(usb_class->cls, &intf->dev, MKDEV(USB_MAJOR, minor),
				      (void *)class_driver, "%s", name);
	if (IS_ERR_OR_NULL(intf->usb_dev)) {
		retval = intf->usb_dev ? (int)PTR_ERR(intf->usb_dev) : -ENOMEM;
		down_write(&minor_rwsem);
		usb_minors[minor] = nullptr;
		intf->minor = -1;
		up_write(&minor_rwsem);
		intf->usb_dev = nullptr;
		destroy_usb_class();
		return retval;
	}
	return 0;
}
EXPORT_SYMBOL(usb_register_dev);

extern "C" void usb_deregister_dev(usb_interface *intf, const usb_class_driver *)
{
	if (intf->minor == -1)
		return;
	printk(KERN_DEBUG "%s: removing %d minor\n", "file", intf->minor);
	down_write(&minor_rwsem);
	usb_minors[intf->minor] = nullptr;
	// Gone before the minor can be handed out again: a new node of the
	// same number and name would clash with it, and a destroy by number
	// after that could take the new one.
	device_destroy(usb_class->cls, MKDEV(USB_MAJOR, intf->minor));
	up_write(&minor_rwsem);
	intf->usb_dev = nullptr;
	intf->minor = -1;
	destroy_usb_class();
}
EXPORT_SYMBOL(usb_deregister_dev);
