// The misc registry: drivers that need one node register a minor under
// major 10; opens of major 10 are routed to the registered operations.
#include "vorix/cdev.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/miscdevice.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"

namespace {
LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx);
constexpr int DYNAMIC_MINORS = 64;
unsigned long misc_minors[DYNAMIC_MINORS / 64];
class_ *misc_class;

bool minor_used(int m) { return misc_minors[m / 64] >> (m % 64) & 1; }

// The device's operations with their owner pinned; a device whose module is
// being removed counts as absent.
const file_operations *find_misc_fops(int minor)
{
	for (list_head *l = misc_list.next; l != &misc_list; l = l->next) {
		misc_device *c = list_entry(l, misc_device, list);
		if (c->minor == minor && c->fops)
			return fops_get(c->fops);
	}
	return nullptr;
}

int misc_open(inode *ino, file *filp)
{
	int minor = (int)iminor(ino);
	lock_kernel();
	mutex_lock(&misc_mtx);
	const file_operations *fops = find_misc_fops(minor);
	if (!fops) {
		mutex_unlock(&misc_mtx);
		(void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		fops = find_misc_fops(minor);
	}
	int err = -ENODEV;
	if (fops) {
		const file_operations *old = filp->f_op;
		filp->f_op = fops;
		err = 0;
		if (filp->f_op->open) {
			err = filp->f_op->open(ino, filp);
			if (err) {
				fops_put(filp->f_op);
				filp->f_op = fops_get(old);
			}
		}
		fops_put(old);
	}
	mutex_unlock(&misc_mtx);
	unlock_kernel();
	return err;
}

const file_operations misc_fops = {
	.open = misc_open,
};

// /proc/misc, under misc_mtx for the whole read.
void *misc_seq_start(seq_file *, loff_t *pos) __acquires(misc_mtx)
{
	mutex_lock(&misc_mtx);
	loff_t n = *pos;
	for (list_head *l = misc_list.next; l != &misc_list; l = l->next)
		if (n-- == 0)
			return l;
	return nullptr;
}

void *misc_seq_next(seq_file *, void *v, loff_t *pos)
{
	++*pos;
	list_head *l = ((list_head *)v)->next;
	return l == &misc_list ? nullptr : l;
}

void misc_seq_stop(seq_file *, void *) __releases(misc_mtx) { mutex_unlock(&misc_mtx); }

int misc_seq_show(seq_file *seq, void *v)
{
	misc_device *p = list_entry((list_head *)v, misc_device, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

const seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

int misc_seq_open(inode *, file *file) { return seq_open(file, &misc_seq_ops); }

const file_operations misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = seq_release,
};

char *misc_devnode(device *dev, umode_t *mode)
{
	misc_device *c = (misc_device *)dev_get_drvdata(dev);
	if (!c)
		return nullptr;
	if (mode && c->node_mode)
		*mode = c->node_mode;
	return c->nodename ? kstrdup(c->nodename, GFP_KERNEL) : nullptr;
}

int __init misc_init(void)
{
	proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
	misc_class = class_create(nullptr, "misc");
	if (IS_ERR(misc_class)) {
		int err = (int)PTR_ERR(misc_class);
		misc_class = nullptr;
		if (ret)
			remove_proc_entry("misc", nullptr);
		return err;
	}
	if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(misc_class);
		misc_class = nullptr;
		if (ret)
			remove_proc_entry("misc", nullptr);
		return -EIO;
	}
	misc_class->devnode = misc_devnode;
	return 0;
}
subsys_initcall(misc_init);
} // namespace

extern "C" {

int misc_register(misc_device *misc)
{
	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_mtx);
	for (list_head *l = misc_list.next; l != &misc_list; l = l->next) {
		if (list_entry(l, misc_device, list)->minor == misc->minor) {
			mutex_unlock(&misc_mtx);
			return -EBUSY;
		}
	}
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		int i = DYNAMIC_MINORS - 1;
		while (i >= 0 && minor_used(i))
			i--;
		if (i < 0) {
			mutex_unlock(&misc_mtx);
			return -EBUSY;
		}
		misc->minor = i;
	}
	if (misc->minor < DYNAMIC_MINORS)
		misc_minors[misc->minor / 64] |= 1ul << (misc->minor % 64);
	device *d = misc_class ? device_create(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor), misc, "%s",
					       misc->name)
			       : ERR_PTR(-ENODEV);
	if (IS_ERR(d)) {
		if (misc->minor < DYNAMIC_MINORS)
			misc_minors[misc->minor / 64] &= ~(1ul << (misc->minor % 64));
		mutex_unlock(&misc_mtx);
		return (int)PTR_ERR(d);
	}
	misc->this_device = d;
	list_add(&misc->list, &misc_list);
	mutex_unlock(&misc_mtx);
	return 0;
}

int misc_deregister(misc_device *misc)
{
	if (list_empty(&misc->list))
		return -EINVAL;
	mutex_lock(&misc_mtx);
	list_del_init(&misc->list);
	if (misc_class)
		device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	if (misc->minor < DYNAMIC_MINORS)
		misc_minors[misc->minor / 64] &= ~(1ul << (misc->minor % 64));
	mutex_unlock(&misc_mtx);
	return 0;
}

} // extern "C"
