// Raw report nodes "hidraw%d": each read returns one input report as it
// arrived, a write sends an output report through the transport, and the
// ioctls give the report descriptor and the device's identity.
#include "vorix/cdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/hid.h"
#include "vorix/hidraw.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

static DEFINE_MUTEX(minors_lock);
// The producer runs in interrupt context: this keeps a device's readers,
// and the device's link from its HID device, steady under it.
static DEFINE_SPINLOCK(hidraw_list_lock);

struct hidraw {
	unsigned minor;
	int exist __guarded_by(minors_lock);
	int open_files __guarded_by(minors_lock);
	wait_queue_head_t wait;
	hid_device *hdev;
	device *dev;
	list_head readers __guarded_by(hidraw_list_lock);
};

struct hidraw_report {
	u8 *value;
	int len;
};

struct hidraw_list {
	hidraw_report buffer[HIDRAW_BUFFER_SIZE];
	int head __guarded_by(hidraw_list_lock);	/* moved by the producer */
	int tail __guarded_by(read_mutex);	/* moved by the reader */
	fasync_struct *fasync;
	struct hidraw *hidraw;
	list_head node;
	struct mutex read_mutex;
};

// Each side's look at the other's index: the producer moves head only past
// slots it has filled, the reader moves tail only past slots it has
// emptied, so a stale index makes the ring look emptier or fuller, no more.
static int hidraw_head_seen(const hidraw_list *list) __no_lock_analysis { return READ_ONCE(list->head); }
static int hidraw_tail_seen(const hidraw_list *list) __no_lock_analysis { return READ_ONCE(list->tail); }

static hidraw *hidraw_table[HIDRAW_MAX_DEVICES] __guarded_by(minors_lock);
static int hidraw_major;
static cdev hidraw_cdev;
static class_ *hidraw_class;

// Readers and pollers look without the lock: the disconnect wakes them
// after it cleared the flag, and the record stays while they have it open.
static bool hidraw_exists(hidraw *h) __no_lock_analysis { return READ_ONCE(h->exist); }

static ssize_t hidraw_read(file *filp, char *buffer, size_t count, loff_t *)
{
	hidraw_list *list = (hidraw_list *)filp->private_data;
	mutex_lock(&list->read_mutex);
	ssize_t ret = 0;
	// Only an empty report sends the reader back to wait: a zero-byte read
	// still takes the report at the tail.
	for (int taken = 0; taken == 0;) {
		while (hidraw_head_seen(list) == list->tail) {
			if (file_flags_hint(filp) & O_NONBLOCK) {
				ret = -EAGAIN;
				goto out;
			}
			if (signal_pending(current)) {
				ret = -ERESTARTSYS;
				goto out;
			}
			if (!hidraw_exists(list->hidraw)) {
				ret = -EIO;
				goto out;
			}
			mutex_unlock(&list->read_mutex);
			int w = wait_event_interruptible(list->hidraw->wait,
							 hidraw_head_seen(list) != hidraw_tail_seen(list) ||
							 !hidraw_exists(list->hidraw));
			mutex_lock(&list->read_mutex);
			if (w && hidraw_head_seen(list) == list->tail) {
				ret = -ERESTARTSYS;
				goto out;
			}
		}
		hidraw_report *r = &list->buffer[list->tail];
		size_t len = count < (size_t)r->len ? count : (size_t)r->len;
		if (copy_to_user(buffer, r->value, len)) {
			ret = -EFAULT;
			goto out;
		}
		ret = (ssize_t)len;
		taken = r->len;
		kfree(r->value);
		r->value = nullptr;
		list->tail = (list->tail + 1) & (HIDRAW_BUFFER_SIZE - 1);
	}
out:
	mutex_unlock(&list->read_mutex);
	return ret;
}

static ssize_t hidraw_write(file *filp, const char *buffer, size_t count, loff_t *)
{
	unsigned minor = iminor(filp->f_path.dentry->d_inode);
	mutex_lock(&minors_lock);
	hidraw *h = hidraw_table[minor];
	hid_device *hdev = h ? h->hdev : nullptr;
	ssize_t ret;
	if (!hdev || !hdev->output_raw_report) {
		ret = -ENODEV;
	} else if (count > HID_MAX_BUFFER_SIZE) {
		printk(KERN_WARNING "hidraw: pid %d passed too large report\n", current->pid);
		ret = -EINVAL;
	} else if (count < 2) {
		printk(KERN_WARNING "hidraw: pid %d passed too short report\n", current->pid);
		ret = -EINVAL;
	} else {
		u8 *buf = (u8 *)kmalloc(count, GFP_KERNEL);
		if (!buf)
			ret = -ENOMEM;
		else if (copy_from_user(buf, buffer, count))
			ret = -EFAULT;
		else
			ret = hdev->output_raw_report(hdev, buf, count);
		kfree(buf);
	}
	mutex_unlock(&minors_lock);
	return ret;
}

static unsigned int hidraw_poll(file *filp, poll_table *wait)
{
	hidraw_list *list = (hidraw_list *)filp->private_data;
	poll_wait(filp, &list->hidraw->wait, wait);
	if (hidraw_head_seen(list) != hidraw_tail_seen(list))
		return POLLIN | POLLRDNORM;
	if (!hidraw_exists(list->hidraw))
		return POLLERR | POLLHUP;
	return 0;
}

static int hidraw_open(inode *inode, file *filp)
{
	unsigned minor = iminor(inode);
	if (minor >= HIDRAW_MAX_DEVICES)
		return -ENODEV;
	hidraw_list *list = (hidraw_list *)kzalloc(sizeof(*list), GFP_KERNEL);
	if (!list)
		return -ENOMEM;
	mutex_lock(&minors_lock);
	hidraw *h = hidraw_table[minor];
	if (!h) {
		printk(KERN_EMERG "hidraw device with minor %d doesn't exist\n", minor);
		mutex_unlock(&minors_lock);
		kfree(list);
		return -ENODEV;
	}
	list->hidraw = h;
	mutex_init(&list->read_mutex);
	spin_lock_irq(&hidraw_list_lock);
	list_add_tail(&list->node, &h->readers);
	spin_unlock_irq(&hidraw_list_lock);
	filp->private_data = list;
	int err = 0;
	if (!h->open_files++) {
		hid_device *hdev = h->hdev;
		bool powered = false;
		if (hdev->transport->power) {
			err = hdev->transport->power(hdev, 0x20);
			powered = !err;
		}
		if (!err)
			err = hdev->transport->open(hdev);
		if (err) {
			if (powered)
				(void)hdev->transport->power(hdev, 0x2);
			h->open_files--;
			spin_lock_irq(&hidraw_list_lock);
			list_del(&list->node);
			spin_unlock_irq(&hidraw_list_lock);
			filp->private_data = nullptr;
			kfree(list);
		}
	}
	mutex_unlock(&minors_lock);
	return err;
}

static int hidraw_release(inode *, file *filp)
{
	hidraw_list *list = (hidraw_list *)filp->private_data;
	hidraw *h = list->hidraw;
	mutex_lock(&minors_lock);
	spin_lock_irq(&hidraw_list_lock);
	list_del(&list->node);
	spin_unlock_irq(&hidraw_list_lock);
	if (!--h->open_files) {
		if (h->exist) {
			if (h->hdev->transport->power)
				(void)h->hdev->transport->power(h->hdev, 0x2);
			h->hdev->transport->close(h->hdev);
		} else {
			kfree(h);
		}
	}
	mutex_unlock(&minors_lock);
	for (auto &r : list->buffer)
		kfree(r.value);
	kfree(list);
	return 0;
}

static long hidraw_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	unsigned minor = iminor(filp->f_path.dentry->d_inode);
	void *user = (void *)arg;
	mutex_lock(&minors_lock);
	hidraw *h = hidraw_table[minor];
	long ret = 0;
	if (!h) {
		ret = -ENODEV;
		goto out;
	}
	{
		hid_device *hdev = h->hdev;
		switch (cmd) {
		case HIDIOCGRDESCSIZE: {
			int len = (int)hdev->rdesc_size;
			if (copy_to_user(user, &len, sizeof(len)))
				ret = -EFAULT;
			goto out;
		}
		case HIDIOCGRDESC: {
			unsigned len;
			if (copy_from_user(&len, user, sizeof(len))) {
				ret = -EFAULT;
				goto out;
			}
			if (len > HID_MAX_DESCRIPTOR_SIZE - 1) {
				ret = -EINVAL;
				goto out;
			}
			if (len > hdev->rdesc_size)
				len = hdev->rdesc_size;
			if (copy_to_user((u8 *)user + 4, hdev->rdesc, len))
				ret = -EFAULT;
			goto out;
		}
		case HIDIOCGRAWINFO: {
			hidraw_devinfo info = {hdev->bus, (short)hdev->vendor, (short)hdev->product};
			if (copy_to_user(user, &info, sizeof(info)))
				ret = -EFAULT;
			goto out;
		}
		}
		if (((cmd >> 8) & 0xff) != 'H' || (cmd >> 30) != HID_IOC_READ) {
			ret = -EINVAL;
			goto out;
		}
		unsigned nr = cmd & 0xff, size = (cmd >> 16) & 0x3fff;
		const char *text = nr == 4 ? hdev->name : nr == 5 ? hdev->phys : nullptr;
		if (!text) {
			ret = -ENOTTY;
			goto out;
		}
		size_t len = strlen(text) + 1;
		if (len > size)
			len = size;
		ret = copy_to_user(user, text, len) ? -EFAULT : (long)len;
	}
out:
	mutex_unlock(&minors_lock);
	return ret;
}

static const file_operations hidraw_ops = {
	.owner = nullptr,
	.read = hidraw_read,
	.write = hidraw_write,
	.poll = hidraw_poll,
	.unlocked_ioctl = hidraw_ioctl,
	.open = hidraw_open,
	.release = hidraw_release,
};

void hidraw_report_event(hid_device *hdev, u8 *data, int len)
{
	unsigned long flags;
	spin_lock_irqsave(&hidraw_list_lock, flags);
	hidraw *h = (hidraw *)hdev->hidraw;
	if (!h) {
		spin_unlock_irqrestore(&hidraw_list_lock, flags);
		return;
	}
	hidraw_list *list;
	list_for_each_entry(list, &h->readers, node) {
		int next = (list->head + 1) & (HIDRAW_BUFFER_SIZE - 1);
		// A full ring keeps its reports and drops the newest one.
		if (next == hidraw_tail_seen(list))
			continue;
		u8 *copy = (u8 *)kmalloc(len ? len : 1, GFP_ATOMIC);
		if (!copy)
			continue;
		memcpy(copy, data, len);
		list->buffer[list->head].value = copy;
		list->buffer[list->head].len = len;
		list->head = next;
		kill_fasync(&list->fasync, SIGIO, POLL_IN);
	}
	wake_up_interruptible(&h->wait);
	spin_unlock_irqrestore(&hidraw_list_lock, flags);
}

int hidraw_connect(hid_device *hdev)
{
	if (!hidraw_class)
		return -ENODEV;
	hidraw *h = (hidraw *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	mutex_lock(&minors_lock);
	unsigned minor;
	for (minor = 0; minor < HIDRAW_MAX_DEVICES && hidraw_table[minor]; minor++)
		;
	if (minor == HIDRAW_MAX_DEVICES) {
		mutex_unlock(&minors_lock);
		kfree(h);
		return -EINVAL;
	}
	init_waitqueue_head(&h->wait);
	INIT_LIST_HEAD(&h->readers);
	h->hdev = hdev;
	h->minor = minor;
	h->exist = 1;
	hidraw_table[minor] = h;
	h->dev = device_create(hidraw_class, &hdev->dev, MKDEV(hidraw_major, minor), nullptr, "%s%d", "hidraw",
			       minor);
	if (IS_ERR(h->dev)) {
		int err = (int)PTR_ERR(h->dev);
		hidraw_table[minor] = nullptr;
		mutex_unlock(&minors_lock);
		kfree(h);
		return err;
	}
	spin_lock_irq(&hidraw_list_lock);
	hdev->hidraw = h;
	spin_unlock_irq(&hidraw_list_lock);
	mutex_unlock(&minors_lock);
	return 0;
}

void hidraw_disconnect(hid_device *hdev)
{
	hidraw *h = (hidraw *)hdev->hidraw;
	mutex_lock(&minors_lock);
	h->exist = 0;
	hidraw_table[h->minor] = nullptr;
	device_destroy(hidraw_class, MKDEV(hidraw_major, h->minor));
	// Cut off the producer before the record can go.
	spin_lock_irq(&hidraw_list_lock);
	hdev->hidraw = nullptr;
	spin_unlock_irq(&hidraw_list_lock);
	if (h->open_files) {
		hdev->transport->close(hdev);
		wake_up_interruptible(&h->wait);
	} else {
		kfree(h);
	}
	mutex_unlock(&minors_lock);
}

int __init hidraw_init(void)
{
	dev_t dev_id;
	if (alloc_chrdev_region(&dev_id, 0, HIDRAW_MAX_DEVICES, "hidraw")) {
		printk(KERN_WARNING "hidraw: can't get major number\n");
		return 0;
	}
	hidraw_major = (int)MAJOR(dev_id);
	class_ *cls = class_create(nullptr, "hidraw");
	if (IS_ERR(cls)) {
		unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
		return (int)PTR_ERR(cls);
	}
	cdev_init(&hidraw_cdev, &hidraw_ops);
	int err = cdev_add(&hidraw_cdev, dev_id, HIDRAW_MAX_DEVICES);
	if (err) {
		class_destroy(cls);
		unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
		return err;
	}
	hidraw_class = cls;
	return 0;
}
