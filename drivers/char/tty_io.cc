// Terminal drivers, open terminals and their life cycle, and the start-up of
// /dev/tty and /dev/console. The file operations live in tty_file.cc.
#include "drivers/char/tty_internal.h"
#include "vorix/console.h"
#include "vorix/vt_kern.h"
#include "vorix/err.h"
#include "vorix/module.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/config.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Keeps the list of terminal drivers, and builds and tears down the tty structures of their lines.
// A driver is allocated with one reference, filled in and then registered; each tty made from it
// holds another, so the driver's tables outlast its lines. Dropping the last reference to a tty
// runs the shutdown step at once and leaves the freeing to a work item, which also puts the driver
// and its module. Changes to the tty_drivers list are made under tty_mutex.
DEFINE_MUTEX(tty_mutex);
EXPORT_SYMBOL(tty_mutex);
LIST_HEAD(tty_drivers);

namespace {
cdev tty_cdev, console_cdev;

// Runs when the last reference goes. A driver whose registration failed or never happened lacks
// TTY_DRIVER_INSTALLED, so only its own structure is freed.
void destruct_tty_driver(tty_driver *driver)
{
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		// A devpts driver keeps no saved settings, but its lines still
		// got device nodes at registration unless it makes its own.
		for (int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, (unsigned)i);
		}
		tty_proc_driver_removed(driver);
		// Both tables share one allocation that starts at ttys, so this frees the two of them and
		// termios is merely cleared.
		kfree(driver->ttys);
		driver->ttys = nullptr;
		driver->termios = nullptr;
		cdev_del(&driver->cdev);
	}
	kfree(driver);
}

void release_one_tty(work_item *work)
{
	tty_struct *tty = container_of(work, tty_struct, hangup_work);
	tty_driver *driver = tty->driver;
	// Read now, because put_tty_driver below may free the driver. The module is put only after the
	// cleanup hook has run, since that code may live in it.
	module *owner = driver->owner;
	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty->magic = 0;
	put_tty_driver(driver);
	module_put(owner);
	spin_lock(&files_lock);
	list_del_init(&tty->tty_files);
	spin_unlock(&files_lock);
	{
		spin_guard_irqsave ctrl(&tty->ctrl_lock);
		put_pid(tty->pgrp);
		put_pid(tty->session);
	}
	free_tty_struct(tty);
}

void queue_release_one_tty(tty_struct *tty)
{
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	else
		tty_shutdown(tty);
	// The rest sleeps (cleanup, freeing buffers): always from the work item.
	INIT_WORK(&tty->hangup_work, release_one_tty);
	// The same work item served do_tty_hangup during the tty's life; with no references left it
	// can carry the release.
	schedule_work(&tty->hangup_work);
}

// BSD-style pty names take a letter for the upper four bits and a hex digit for the lower four.
// Number 18 is 0x12, so a slave becomes ttyq2; 176 is 0xb0 and gives ttya0. Only 0 to 255 give
// distinct names.
char *tty_line_name(tty_driver *driver, int index, char *p)
{
	int n = index + driver->name_base;
	if (driver->type == TTY_DRIVER_TYPE_PTY && !(driver->flags & TTY_DRIVER_DEVPTS_MEM))
		sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
			"pqrstuvwxyzabcde"[(n >> 4) & 15], n & 15);
	else
		sprintf(p, "%s%d", driver->name, n);
	return p;
}
} // namespace

extern "C" {

tty_driver *alloc_tty_driver(int lines)
{
	tty_driver *driver = (tty_driver *)kzalloc(sizeof(tty_driver), GFP_KERNEL);
	if (driver) {
		atomic_set(&driver->refcount, 1);
		driver->magic = TTY_DRIVER_MAGIC;
		driver->num = lines;
		INIT_LIST_HEAD(&driver->tty_drivers);
	}
	return driver;
}

void tty_driver_kref_put(tty_driver *driver)
{
	if (driver && atomic_dec_and_test(&driver->refcount))
		destruct_tty_driver(driver);
}

void put_tty_driver(tty_driver *driver) { tty_driver_kref_put(driver); }

void tty_set_operations(tty_driver *driver, const tty_operations *op) { driver->ops = op; }

int tty_register_driver(tty_driver *driver)
{
	void **p = nullptr;
	dev_t dev;
	int error;

	// One zeroed block holds both tables: with num 4 it has eight pointers, four for ttys and then
	// four for termios. A TTY_DRIVER_DEVPTS_MEM driver gets neither, so it needs an install hook
	// that does not index them.
	if (!(driver->flags & TTY_DRIVER_DEVPTS_MEM) && driver->num) {
		p = (void **)kzalloc((size_t)driver->num * 2 * sizeof(void *), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	}
	// A major of zero asks for a free one. The numbers obtained are written back because device
	// creation, tty_devnum and unregistration compute from them.
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, (unsigned)driver->minor_start, (unsigned)driver->num, driver->name);
		if (!error) {
			driver->major = (int)MAJOR(dev);
			driver->minor_start = (int)MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, (unsigned)driver->num, driver->name);
	}
	if (error < 0) {
		kfree(p);
		return error;
	}
	if (p) {
		driver->ttys = (tty_struct **)p;
		driver->termios = (ktermios **)(p + driver->num);
	} else {
		driver->ttys = nullptr;
		driver->termios = nullptr;
	}
	cdev_init(&driver->cdev, &tty_fops);
	driver->cdev.owner = driver->owner;
	error = cdev_add(&driver->cdev, dev, (unsigned)driver->num);
	// Undoes the number region and the tables. TTY_DRIVER_INSTALLED is still clear, so a later put
	// frees just the driver structure.
	if (error) {
		unregister_chrdev_region(dev, (unsigned)driver->num);
		driver->ttys = nullptr;
		driver->termios = nullptr;
		kfree(p);
		return error;
	}
	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
		for (int i = 0; i < driver->num; i++)
			(void)tty_register_device(driver, (unsigned)i, nullptr);
	tty_proc_driver_added(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;
}

// Gives back the numbers and leaves the list, but drops no reference. Device nodes, tables and the
// cdev stay until the caller's put and those of the remaining ttys bring the count to zero.
int tty_unregister_driver(tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), (unsigned)driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	return 0;
}

device *tty_register_device(tty_driver *driver, unsigned index, device *parent)
{
	char name[64];
	// The unsigned compare also catches a negative index, which arrives as a huge value.
	if (index >= (unsigned)driver->num) {
		printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", (int)index);
		return ERR_PTR(-EINVAL);
	}
	tty_line_name(driver, (int)index, name);
	return tty_device_create(MKDEV(driver->major, driver->minor_start) + index, name, parent);
}

void tty_unregister_device(tty_driver *driver, unsigned index)
{
	tty_device_destroy(MKDEV(driver->major, driver->minor_start) + index);
}

dev_t tty_devnum(tty_struct *tty) { return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index; }

char *tty_name(tty_struct *tty, char *buf)
{
	strcpy(buf, tty ? tty->name : "NULL tty");
	return buf;
}

int tty_paranoia_check(tty_struct *tty, inode *ino, const char *routine)
{
	if (!tty) {
		printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", (int)imajor(ino), (int)iminor(ino), routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", (int)imajor(ino),
		       (int)iminor(ino), routine);
		return 1;
	}
	return 0;
}

int check_tty_count(tty_struct *tty, const char *routine)
{
	int count = 0;
	spin_lock(&files_lock);
	for (list_head *p = tty->tty_files.next; p != &tty->tty_files; p = p->next)
		count++;
	spin_unlock(&files_lock);
	// An open pty master counts as one more user of its slave, so a slave with two files and an
	// open master is expected to have a count of 3.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->count != count) {
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count,
		       count, routine);
		return count;
	}
	return 0;
}

tty_struct *alloc_tty_struct(void) { return (tty_struct *)kzalloc(sizeof(tty_struct), GFP_KERNEL); }

// At free no file writes through the tty any more.
static unsigned char *tty_write_buf_unshared(tty_struct *tty) __no_lock_analysis { return tty->write_buf; }

void free_tty_struct(tty_struct *tty)
{
	// A tty that never reached its release still holds the N_TTY instance
	// its creation attached (a refused install, a failed discipline open).
	if (tty->ldisc) {
		tty_ldisc_deref(tty->ldisc);
		tty->ldisc = nullptr;
	}
	kfree(tty_write_buf_unshared(tty));
	tty_buffer_free_all(tty);
	kfree(tty);
}

void initialize_tty_struct(tty_struct *tty, tty_driver *driver, int idx)
{
	memset(tty, 0, sizeof(*tty));
	atomic_set(&tty->refcount, 1);
	tty->magic = TTY_MAGIC;
	// Attaches an N_TTY instance without opening it. TTY_LDISC stays clear until tty_ldisc_setup,
	// so tty_ldisc_ref returns null for this tty until then.
	tty_ldisc_init(tty);
	tty_buffer_init(tty);
	mutex_init(&tty->termios_mutex);
	mutex_init(&tty->throttle_mutex);
	mutex_init(&tty->ldisc_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_read_lock);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->output_lock);
	mutex_init(&tty->echo_lock);
	spin_lock_init(&tty->read_lock);
	spin_lock_init(&tty->ctrl_lock);
	{
		// Not yet shared: the lock is only for the analysis.
		spin_guard read(&tty->read_lock);
		tty->overrun_time = jiffies;
	}
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	// The line's own name is numbered in decimal for every driver; only
	// the BSD pty device nodes spell the number as a letter and a digit.
	snprintf(tty->name, sizeof(tty->name), "%s%d", driver->name, idx + driver->name_base);
}

// The settings sit in the driver's table and outlive the tty, so a reopened line gets its previous
// ones back unless TTY_DRIVER_RESET_TERMIOS had them freed. One block holds two ktermios: the
// settings, then the locked set, which starts zeroed.
int tty_init_termios(tty_struct *tty)
{
	int idx = tty->index;
	ktermios *tp = tty->driver->termios[idx];
	if (!tp) {
		tp = (ktermios *)kzalloc(2 * sizeof(ktermios), GFP_KERNEL);
		if (!tp)
			return -ENOMEM;
		memcpy(tp, &tty->driver->init_termios, sizeof(ktermios));
		tty->driver->termios[idx] = tp;
	}
	tty->termios = tp;
	tty->termios_locked = tp + 1;
	tty->termios->c_ispeed = tty_termios_input_baud_rate(tty->termios);
	tty->termios->c_ospeed = tty_termios_baud_rate(tty->termios);
	return 0;
}

void tty_free_termios(tty_struct *tty)
{
	if (!(tty->driver->flags & TTY_DRIVER_RESET_TERMIOS))
		return;
	ktermios *tp = tty->driver->termios[tty->index];
	tty->driver->termios[tty->index] = nullptr;
	kfree(tp);
}

void tty_shutdown(tty_struct *tty)
{
	if (tty->ops->remove)
		tty->ops->remove(tty->driver, tty);
	else
		tty->driver->ttys[tty->index] = nullptr;
	tty_free_termios(tty);
}

// Accepts null. The last put calls the driver's shutdown or remove hook right here, in the
// caller's context.
void tty_kref_put(tty_struct *tty)
{
	if (tty && atomic_dec_and_test(&tty->refcount))
		queue_release_one_tty(tty);
}

void release_tty(tty_struct *tty, int idx)
{
	if (tty->index != idx)
		printk(KERN_WARNING "release_tty: freeing line %d as %d\n", tty->index, idx);
	// The partner is put first, because tty->link can no longer be read once the tty's own
	// reference is gone.
	if (tty->link)
		tty_kref_put(tty->link);
	tty_kref_put(tty);
}

// Returns a tty with one reference and its discipline open, or an ERR_PTR. A failure up to the
// install step frees the structure directly and puts the module; after it release_tty has to be
// used, because the driver reference and the table slot must be undone too.
tty_struct *tty_init_dev(tty_driver *driver, int idx, int first_ok)
{
	if (driver->subtype == PTY_TYPE_MASTER && (driver->flags & TTY_DRIVER_DEVPTS_MEM) && !first_ok)
		return ERR_PTR(-EIO);
	// The driver's code stays while the line exists; the release puts it.
	if (!try_module_get(driver->owner))
		return ERR_PTR(-ENODEV);
	tty_struct *tty = alloc_tty_struct();
	if (!tty) {
		module_put(driver->owner);
		return ERR_PTR(-ENOMEM);
	}
	initialize_tty_struct(tty, driver, idx);

	int retval;
	if (driver->ops->install) {
		retval = driver->ops->install(driver, tty);
		if (retval < 0) {
			free_tty_struct(tty);
			module_put(driver->owner);
			return ERR_PTR(retval);
		}
	} else {
		if (tty_init_termios(tty)) {
			free_tty_struct(tty);
			module_put(driver->owner);
			return ERR_PTR(-ENOMEM);
		}
		// Paired with the put_tty_driver in release_one_tty, which also runs for drivers with an
		// install hook, so such a hook has to take its own driver reference.
		atomic_inc(&driver->refcount);
		tty->count++;
		driver->ttys[idx] = tty;
	}
	retval = tty_ldisc_setup(tty, tty->link);
	if (retval) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs))
			printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
		release_tty(tty, idx);
		return ERR_PTR(retval);
	}
	return tty;
}

tty_struct *tty_pair_get_tty(tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return tty->link;
	return tty;
}

tty_struct *tty_pair_get_pty(tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return tty;
	return tty->link;
}

// Start-up: the "tty" class, then /dev/tty and /dev/console.
static int __init tty_class_init(void)
{
	// Without the class the lines still work; only their device objects are missing.
	(void)tty_class_create();
	return 0;
}
// Postcore initcalls run before device initcalls, so the class has been set up by the time
// tty_init creates its device objects.
postcore_initcall(tty_class_init);

static int __init tty_init(void)
{
	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	(void)tty_device_create(MKDEV(TTYAUX_MAJOR, 0), "tty", nullptr);

	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	(void)tty_device_create(MKDEV(TTYAUX_MAJOR, 1), "console", nullptr);
	vty_init(&console_fops);
	return 0;
}
device_initcall(tty_init);

// From the console set-up of start_kernel: N_TTY, then the console drivers.
void console_init(void)
{
	// N_TTY comes first: a console driver that creates a tty reaches tty_ldisc_init, which panics
	// when N_TTY cannot be had.
	tty_ldisc_begin();
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

} // extern "C"
