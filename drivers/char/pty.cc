// Pseudo-terminals: pairs of ttys whose drivers write into each other's
// flip buffers. The BSD pairs are fixed lines (ptyXY/ttyXY); the Unix98
// pairs are made on demand by opening /dev/ptmx, with slaves in devpts.
#define MODULE_PARAM_PREFIX "pty."
#include "drivers/char/tty_internal.h"
#include "vorix/err.h"
#include "vorix/module.h"
#include "vorix/file.h"
#include "vorix/signal.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/panic.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define PTY_BUFFER_LIMIT 8192
#define NR_UNIX98_PTY_MAX (1 << 20)

int pty_limit = 4096;
int pty_limit_min = 0;
int pty_limit_max = NR_UNIX98_PTY_MAX;
int pty_count;

namespace {
tty_driver *pty_driver, *pty_slave_driver;
tty_driver *ptm_driver, *pts_driver;
cdev ptmx_cdev;
file_operations ptmx_fops;
int legacy_count = 256;
// pty.legacy_count=N: how many BSD pairs exist (0: none); not in sysfs.
module_param(legacy_count, int, 0);

bool is_master(tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(tty_struct *tty, file *filp)
{
	// A slave carries one count for its master, taken in pty_install_pair. A count of 2 therefore
	// means its last opener is leaving, and a higher one returns early with the pair untouched.
	if (is_master(tty)) {
		if (tty->count > 1)
			printk(KERN_WARNING "master pty_close: count = %d!!\n", tty->count);
	} else if (tty->count > 2) {
		return;
	}
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	tty_set_packet(tty, false);
	if (!tty->link)
		return;
	tty_set_packet(tty->link, false);
	// The flag is set before the peer is woken, so that its sleepers find it when they look again.
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (is_master(tty)) {
		// Closing the master ends the pair: a Unix98 slave first loses its devpts entry, then the
		// slave is hung up. Later opens of that slave fail in pty_open, because its own
		// TTY_OTHER_CLOSED was set above.
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		if (tty->driver == ptm_driver)
			devpts_pty_kill(tty->link);
		tty_vhangup(tty->link);
	}
	(void)filp;
}

// Room on this side lets the writer at the other end go on, so the peer is woken. The bit is set
// again, as pty_open first sets it, to keep the tty marked as throttled.
void pty_unthrottle(tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

// The bytes go straight into the peer's flip buffer, and the result is the count it took, which
// may be less than c. With output stopped or no peer it is 0.
int pty_write(tty_struct *tty, const unsigned char *buf, int c)
{
	tty_struct *to = tty->link;
	if (tty_stopped_hint(tty) || !to)
		return 0;
	if (c > 0) {
		c = tty_insert_flip_string(to, buf, (size_t)c);
		if (c) {
			tty_flip_buffer_push(to);
			tty_wakeup(tty);
		}
	}
	return c;
}

int pty_write_room(tty_struct *tty)
{
	if (tty_stopped_hint(tty) || !tty->link)
		return 0;
	// The limit applies to memory in the peer's buffer: 8000 bytes held leave room for 192, and
	// 9000 give 0 rather than a negative number.
	int n = PTY_BUFFER_LIMIT - tty_buf_memory_hint(tty->link);
	return n < 0 ? 0 : n;
}

int pty_chars_in_buffer(tty_struct *) { return 0; }

// The lock bit lives on the master, where pty_open looks for it when the slave is opened. Only the
// master operation tables have an ioctl that leads here.
int pty_set_lock(tty_struct *tty, int *arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

int pty_bsd_ioctl(tty_struct *tty, file *, unsigned int cmd, unsigned long arg)
{
	if (cmd == TIOCSPTLCK)
		return pty_set_lock(tty, (int *)arg);
	return -ENOIOCTLCMD;
}

int pty_unix98_ioctl(tty_struct *tty, file *, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, (int *)arg);
	case TIOCGPTN:
		return put_user((unsigned)tty->index, (unsigned *)arg);
	}
	return -ENOIOCTLCMD;
}

void pty_set_termios(tty_struct *tty, ktermios *)
{
	// Whatever the caller asked for, a pty carries 8-bit characters without parity and with the
	// receiver on.
	tty->termios->c_cflag &= ~(CSIZE | PARENB);
	tty->termios->c_cflag |= (CS8 | CREAD);
}

void pty_flush_buffer(tty_struct *tty)
{
	tty_struct *to = tty->link;
	if (!to)
		return;
	// In packet mode the peer's reader learns of the flush from this side's ctrl_status, so the
	// bit is set under ctrl_lock before the wake.
	if (tty_packet_hint(to)) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&to->read_wait);
	}
}

int pty_open(tty_struct *tty, file *)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		return -EIO;
	if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
		return -EIO;
	// The other side must have a count of exactly one. For a master that is the count
	// pty_install_pair gave its slave; for a slave it is the open master. A slave opened first
	// gets a new master with count 0 and fails.
	if (tty->link->count != 1)
		return -EIO;
	// Opening a slave again removes the mark that its last close left on the master, which then no
	// longer sees its peer as closed.
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
}

int pty_resize(tty_struct *tty, winsize *ws)
{
	tty_struct *pty = tty->link;
	mutex_lock(&tty->termios_mutex);
	bool changed = memcmp(ws, &tty->winsize, sizeof(*ws)) != 0;
	if (changed) {
		// The process groups of both sides are told, but a group that holds both gets only one
		// signal. An unchanged size sends none.
		pid *pgrp = tty_get_pgrp(tty), *rpgrp = pty ? tty_get_pgrp(pty) : nullptr;
		if (pgrp)
			(void)kill_pgrp(pgrp, SIGWINCH, 1);
		if (rpgrp != pgrp && rpgrp)
			(void)kill_pgrp(rpgrp, SIGWINCH, 1);
		put_pid(pgrp);
		put_pid(rpgrp);
		tty->winsize = *ws;
	}
	mutex_unlock(&tty->termios_mutex);
	// The peer's copy is its own termios_mutex's: taken after this side's,
	// never nested.
	if (changed && pty) {
		mutex_lock(&pty->termios_mutex);
		pty->winsize = *ws;
		mutex_unlock(&pty->termios_mutex);
	}
	return 0;
}

// Both halves of a new pair; the opened side is tty, its partner comes
// from the paired driver.
int pty_install_pair(tty_driver *driver, tty_struct *tty, bool unix98)
{
	int idx = tty->index;
	tty_struct *o_tty = alloc_tty_struct();
	if (!o_tty)
		return -ENOMEM;
	// The partner's release puts this, as the own side's does its own.
	if (!try_module_get(driver->other->owner)) {
		free_tty_struct(o_tty);
		return -ENOMEM;
	}
	initialize_tty_struct(o_tty, driver->other, idx);

	if (unix98) {
		// One block holds termios and, right behind it, termios_locked, so pty_unix98_shutdown
		// frees both through the first pointer.
		ktermios *t = (ktermios *)kzalloc(2 * sizeof(ktermios), GFP_KERNEL);
		ktermios *o = (ktermios *)kzalloc(2 * sizeof(ktermios), GFP_KERNEL);
		if (!t || !o) {
			kfree(t);
			kfree(o);
			free_tty_struct(o_tty);
			module_put(driver->other->owner);
			return -ENOMEM;
		}
		*t = driver->init_termios;
		*o = driver->other->init_termios;
		tty->termios = t;
		tty->termios_locked = t + 1;
		o_tty->termios = o;
		o_tty->termios_locked = o + 1;
	} else {
		if (tty_init_termios(tty) || tty_init_termios(o_tty)) {
			free_tty_struct(o_tty);
			module_put(driver->other->owner);
			return -ENOMEM;
		}
		driver->other->ttys[idx] = o_tty;
	}
	atomic_inc(&driver->other->refcount);
	// The master holds one count on its slave; pty_open and pty_close rely on it.
	if (is_master(tty))
		o_tty->count++;
	tty->link = o_tty;
	o_tty->link = tty;
	atomic_inc(&driver->refcount);
	tty->count++;
	if (!unix98)
		driver->ttys[idx] = tty;
	else
		pty_count++;
	return 0;
}

int pty_install(tty_driver *driver, tty_struct *tty) { return pty_install_pair(driver, tty, false); }
int pty_unix98_install(tty_driver *driver, tty_struct *tty) { return pty_install_pair(driver, tty, true); }

// Unix98 ttys keep no saved settings.
void pty_unix98_shutdown(tty_struct *tty)
{
	kfree(tty->termios);
	tty->termios = tty->termios_locked = nullptr;
}

tty_struct *ptm_unix98_lookup(tty_driver *, inode *ino, int idx)
{
	// devpts hands out the slave, so the master is reached through its link.
	tty_struct *tty = devpts_get_tty(ino, idx);
	return tty ? tty->link : nullptr;
}

tty_struct *pts_unix98_lookup(tty_driver *, inode *pts_inode, int idx)
{
	tty_struct *tty = devpts_get_tty(pts_inode, idx);
	return tty ? tty : ERR_PTR(-EIO);
}

const tty_operations master_pty_ops_bsd = {
	.install = pty_install,
	.open = pty_open,
	.close = pty_close,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_bsd_ioctl,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

const tty_operations slave_pty_ops_bsd = {
	.install = pty_install,
	.open = pty_open,
	.close = pty_close,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

const tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.open = pty_open,
	.close = pty_close,
	.shutdown = pty_unix98_shutdown,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_unix98_ioctl,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

const tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.open = pty_open,
	.close = pty_close,
	.shutdown = pty_unix98_shutdown,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
};

int ptmx_open(inode *ino, file *filp)
{
	nonseekable_open(ino, filp);
	lock_kernel();
	int index = devpts_new_index(ino);
	if (index < 0) {
		unlock_kernel();
		return index;
	}
	mutex_lock(&tty_mutex);
	tty_struct *tty = tty_init_dev(ptm_driver, index, 1);
	mutex_unlock(&tty_mutex);
	if (IS_ERR(tty)) {
		// No tty was made to own the index, so it is given back here.
		devpts_kill_index(ino, index);
		unlock_kernel();
		return (int)PTR_ERR(tty);
	}
	// The lock is set before devpts_pty_new publishes the slave, so the slave can't be opened
	// until TIOCSPTLCK clears it.
	set_bit(TTY_PTY_LOCK, &tty->flags);
	// tty_release_dev gets only filp, so the file must be tied to the tty before the steps that
	// may fail.
	filp->private_data = tty;
	file_move(filp, &tty->tty_files);

	int retval = devpts_pty_new(ino, tty->link);
	if (!retval)
		retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		tty_release_dev(filp);
	unlock_kernel();
	return retval;
}

// A failed allocation panics, so callers needn't check for null. The master starts with no input,
// output or local processing, which leaves the line editing and echo to the slave's settings.
tty_driver *make_pty_driver(int lines, const char *driver_name, const char *name, int major, short subtype,
			   int flags, const char *fail)
{
	tty_driver *d = alloc_tty_driver(lines);
	if (!d)
		panic("%s", fail);
	d->driver_name = driver_name;
	d->name = name;
	d->major = major;
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_PTY;
	d->subtype = subtype;
	d->init_termios = tty_std_termios;
	if (subtype == PTY_TYPE_MASTER) {
		d->init_termios.c_iflag = 0;
		d->init_termios.c_oflag = 0;
		d->init_termios.c_lflag = 0;
	}
	d->init_termios.c_cflag = B38400 | CS8 | CREAD;
	d->init_termios.c_ispeed = d->init_termios.c_ospeed = 38400;
	d->flags = flags;
	return d;
}

void legacy_pty_init(void)
{
	if (legacy_count <= 0)
		return;
	const int flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW;
	pty_driver = make_pty_driver(legacy_count, "pty_master", "pty", 2, PTY_TYPE_MASTER, flags,
				     "Couldn't allocate pty driver");
	pty_slave_driver = make_pty_driver(legacy_count, "pty_slave", "ttyp", 3, PTY_TYPE_SLAVE, flags,
					   "Couldn't allocate pty slave driver");
	// The two drivers must be linked before they are registered, because pty_install_pair follows
	// other to build the partner of an opened tty.
	pty_driver->other = pty_slave_driver;
	pty_slave_driver->other = pty_driver;
	tty_set_operations(pty_driver, &master_pty_ops_bsd);
	tty_set_operations(pty_slave_driver, &slave_pty_ops_bsd);
	if (tty_register_driver(pty_driver))
		panic("Couldn't register pty driver");
	if (tty_register_driver(pty_slave_driver))
		panic("Couldn't register pty slave driver");
}

void unix98_pty_init(void)
{
	const int flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
			  TTY_DRIVER_DEVPTS_MEM;
	ptm_driver = make_pty_driver(NR_UNIX98_PTY_MAX, "pty_master", "ptm", 128, PTY_TYPE_MASTER, flags,
				     "Couldn't allocate Unix98 ptm driver");
	pts_driver = make_pty_driver(NR_UNIX98_PTY_MAX, "pty_slave", "pts", 136, PTY_TYPE_SLAVE, flags,
				     "Couldn't allocate Unix98 pts driver");
	ptm_driver->other = pts_driver;
	pts_driver->other = ptm_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);
	tty_set_operations(pts_driver, &pty_unix98_ops);
	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	// The open method is replaced only after tty_default_fops has filled the table, which would
	// otherwise overwrite it.
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver\n");
	(void)tty_device_create(MKDEV(TTYAUX_MAJOR, 2), "ptmx", nullptr);
}

int __init pty_init(void)
{
	legacy_pty_init();
	unix98_pty_init();
	return 0;
}
device_initcall(pty_init);
} // namespace

