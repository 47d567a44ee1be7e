// What a process sees of a terminal: the file operations, /dev/tty and
// /dev/console, controlling terminals, background-job checks, hangup and
// the secure attention key.
#include "drivers/char/tty_internal.h"
#include "vorix/capability.h"
#include "vorix/console.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/n_tty_core.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/tty_major.h"
#include "vorix/vt_kern.h"
#include "vorix/poll.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {
DEFINE_SPINLOCK(redirect_lock);
file *redirect;

inode *file_inode(file *f) { return f->f_path.dentry->d_inode; }

ssize_t hung_up_tty_read(file *, char *, size_t, loff_t *) { return 0; }
ssize_t hung_up_tty_write(file *, const char *, size_t, loff_t *) { return -EIO; }
unsigned int hung_up_tty_poll(file *, poll_table_struct *)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
long hung_up_tty_ioctl(file *, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }

ssize_t tty_read(file *filp, char *buf, size_t count, loff_t *)
{
	inode *ino = file_inode(filp);
	tty_struct *tty = (tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, ino, "tty_read"))
		return -EIO;
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ssize_t i = ld->ops->read ? ld->ops->read(tty, filp, (unsigned char *)buf, count) : -EIO;
	tty_ldisc_deref(ld);
	// The node's times tell who/w how long a terminal has been idle.
	if (i > 0)
		ino->i_atime = current_fs_time(ino->i_sb);
	return i;
}

ssize_t do_tty_write(tty_struct *tty, file *filp, tty_ldisc *ld, const char *buf, size_t count)
{
	ssize_t ret = 0, written = 0;
	int err = tty_write_lock(tty, file_flags_hint(filp) & O_NDELAY);
	if (err)
		return err;
	size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? 65536 : TTY_WRITE_CHUNK;
	if (count < chunk)
		chunk = count;
	if ((size_t)tty->write_cnt < chunk) {
		size_t size = chunk < 1024 ? 1024 : chunk;
		unsigned char *b = (unsigned char *)kmalloc(size, GFP_KERNEL);
		if (!b) {
			tty_write_unlock(tty);
			return -ENOMEM;
		}
		kfree(tty->write_buf);
		tty->write_cnt = (int)size;
		tty->write_buf = b;
	}
	for (;;) {
		size_t size = count < chunk ? count : chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		ret = ld->ops->write(tty, filp, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		buf += ret;
		count -= (size_t)ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	tty_write_unlock(tty);
	if (written) {
		inode *ino = file_inode(filp);
		ino->i_mtime = current_fs_time(ino->i_sb);
	}
	return written ? written : ret;
}

ssize_t tty_write(file *filp, const char *buf, size_t count, loff_t *)
{
	tty_struct *tty = (tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, file_inode(filp), "tty_write"))
		return -EIO;
	if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	if (!tty->ops->write_room)
		printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ssize_t ret = ld->ops->write ? do_tty_write(tty, filp, ld, buf, count) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t redirected_tty_write(file *filp, const char *buf, size_t count, loff_t *ppos)
{
	file *p = nullptr;
	spin_lock(&redirect_lock);
	if (redirect) {
		get_file(redirect);
		p = redirect;
	}
	spin_unlock(&redirect_lock);
	if (p) {
		ssize_t res = p->f_op->write ? p->f_op->write(p, buf, count, &p->f_pos) : -EINVAL;
		fput(p);
		return res;
	}
	return tty_write(filp, buf, count, ppos);
}

unsigned int tty_poll(file *filp, poll_table_struct *wait)
{
	tty_struct *tty = (tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
	tty_ldisc_deref(ld);
	return ret;
}

int tty_fasync(int fd, file *filp, int on)
{
	tty_struct *tty = (tty_struct *)filp->private_data;
	lock_kernel();
	int retval = 0;
	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		goto out;
	retval = fasync_helper(fd, filp, on, &tty->fasync);
	if (retval <= 0)
		goto out;
	if (on) {
		unsigned long flags;
		if (!waitqueue_active(&tty->read_wait))
			tty->minimum_to_wake = 1;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		pid *p = tty->pgrp ? get_pid(tty->pgrp) : get_pid(task_pid(current));
		int type = tty->pgrp ? PIDTYPE_PGID : PIDTYPE_PID;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		retval = __f_setown(filp, p, (pid_type)type, 0);
		put_pid(p);
		if (retval)
			goto out;
	} else if (!tty->fasync && !waitqueue_active(&tty->read_wait)) {
		tty->minimum_to_wake = N_TTY_BUF_SIZE;
	}
	retval = 0;
out:
	unlock_kernel();
	return retval;
}

// Which driver and line a device number names; a driver reference on success.
tty_driver *get_tty_driver(dev_t device, int *index)
{
	for (list_head *l = tty_drivers.next; l != &tty_drivers; l = l->next) {
		tty_driver *p = list_entry(l, tty_driver, tty_drivers);
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + (dev_t)p->num)
			continue;
		*index = (int)(device - base);
		atomic_inc(&p->refcount);
		return p;
	}
	return nullptr;
}

tty_struct *tty_driver_lookup_tty(tty_driver *driver, inode *ino, int idx)
{
	if (driver->ops->lookup)
		return driver->ops->lookup(driver, ino, idx);
	return driver->ttys[idx];
}

int tty_reopen(tty_struct *tty)
{
	tty_driver *driver = tty->driver;
	if (test_bit(TTY_CLOSING, &tty->flags))
		return -EIO;
	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) {
		if (tty->count)
			return -EIO;
		tty->link->count++;
	}
	tty->count++;
	if (!test_bit(TTY_LDISC, &tty->flags))
		printk(KERN_WARNING "tty_reopen: %s: discipline not ready\n", tty->name);
	return 0;
}

int tty_open(inode *ino, file *filp)
{
	tty_struct *tty = nullptr;
	tty_driver *driver;
	int noctty, retval, index;
	dev_t device = ino->i_rdev;
	unsigned saved_flags = file_flags_hint(filp);

	nonseekable_open(ino, filp);
retry_open:
	noctty = file_flags_hint(filp) & O_NOCTTY;
	index = -1;
	retval = 0;
	lock_kernel();
	mutex_lock(&tty_mutex);

	if (device == MKDEV(TTYAUX_MAJOR, 0)) {
		tty = get_current_tty();
		if (!tty) {
			mutex_unlock(&tty_mutex);
			unlock_kernel();
			return -ENXIO;
		}
		driver = tty->driver;
		atomic_inc(&driver->refcount);
		index = tty->index;
		file_flags_unshared(filp) |= O_NONBLOCK;
		tty_kref_put(tty);
		goto got_driver;
	}
	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		tty_driver *console_driver = console_device(&index);
		if (console_driver) {
			driver = console_driver;
			atomic_inc(&driver->refcount);
			file_flags_unshared(filp) |= O_NONBLOCK;
			goto got_driver;
		}
		mutex_unlock(&tty_mutex);
		unlock_kernel();
		return -ENODEV;
	}
	if (device == MKDEV(TTY_MAJOR, 0) && console_driver) {
		// /dev/tty0 is whichever console is in the foreground.
		driver = console_driver;
		atomic_inc(&driver->refcount);
		index = fg_console;
		noctty = 1;
		goto got_driver;
	}
	driver = get_tty_driver(device, &index);
	if (!driver) {
		mutex_unlock(&tty_mutex);
		unlock_kernel();
		return -ENODEV;
	}
got_driver:
	if (!tty) {
		tty = tty_driver_lookup_tty(driver, ino, index);
		if (IS_ERR(tty)) {
			mutex_unlock(&tty_mutex);
			tty_driver_kref_put(driver);
			unlock_kernel();
			return (int)PTR_ERR(tty);
		}
	}
	if (tty) {
		retval = tty_reopen(tty);
		if (retval)
			tty = ERR_PTR(retval);
	} else {
		tty = tty_init_dev(driver, index, 0);
	}
	mutex_unlock(&tty_mutex);
	tty_driver_kref_put(driver);
	if (IS_ERR(tty)) {
		unlock_kernel();
		return (int)PTR_ERR(tty);
	}

	filp->private_data = tty;
	file_move(filp, &tty->tty_files);
	check_tty_count(tty, "tty_open");
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		noctty = 1;
	if (!retval) {
		retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	}
	file_flags_unshared(filp) = saved_flags;
	if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		retval = -EBUSY;

	if (retval) {
		tty_release_dev(filp);
		if (retval != -ERESTARTSYS || signal_pending(current)) {
			unlock_kernel();
			return retval;
		}
		unlock_kernel();
		schedule();
		if (filp->f_op == &hung_up_tty_fops)
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	unlock_kernel();

	mutex_lock(&tty_mutex);
	lock_kernel();
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	if (!noctty && current->signal->leader && !current->signal->tty && !tty_session_hint(tty))
		__proc_set_tty(current, tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	unlock_kernel();
	mutex_unlock(&tty_mutex);
	return 0;
}

int tty_release(inode *, file *filp)
{
	lock_kernel();
	tty_release_dev(filp);
	unlock_kernel();
	return 0;
}

// A session leader takes tty as its controlling terminal; caller holds
// tty_mutex and may block nothing beyond the spinlocks.
int tiocsctty(tty_struct *tty, int arg)
{
	if (current->signal->leader && tty_task_session(current) == tty_session_hint(tty))
		return 0;
	mutex_lock(&tty_mutex);
	if (!current->signal->leader || current->signal->tty) {
		mutex_unlock(&tty_mutex);
		return -EPERM;
	}
	if (pid *session = tty_get_session(tty)) {
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			read_lock(&tasklist_lock);
			session_clear_tty(session);
			read_unlock(&tasklist_lock);
			put_pid(session);
		} else {
			put_pid(session);
			mutex_unlock(&tty_mutex);
			return -EPERM;
		}
	}
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	__proc_set_tty(current, tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	mutex_unlock(&tty_mutex);
	return 0;
}

int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, int *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid *pg = tty_get_pgrp(real_tty);
	int ret = put_user(pid_vnr(pg), p);
	put_pid(pg);
	return ret;
}

int tiocspgrp(tty_struct *tty, tty_struct *real_tty, int *p)
{
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (!current->signal->tty || current->signal->tty != real_tty ||
	    tty_session_hint(real_tty) != tty_task_session(current))
		return -ENOTTY;
	int pgrp_nr;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	rcu_read_lock();
	pid *pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (!pgrp)
		goto out;
	retval = -EPERM;
	if (session_of_pgrp(pgrp) != tty_task_session(current))
		goto out;
	retval = 0;
	unsigned long flags;
	spin_lock_irqsave(&real_tty->ctrl_lock, flags);
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
	spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
out:
	rcu_read_unlock();
	(void)tty;
	return retval;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, int *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid *session = tty_get_session(real_tty);
	if (!session)
		return -ENOTTY;
	int sid = pid_vnr(session);
	put_pid(session);
	return put_user(sid, p);
}

int tioccons(file *filp)
{
	tty_struct *tty = (tty_struct *)filp->private_data;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (filp->f_op->write == redirected_tty_write) {
		spin_lock(&redirect_lock);
		file *f = redirect;
		redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	spin_lock(&redirect_lock);
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	get_file(filp);
	redirect = filp;
	spin_unlock(&redirect_lock);
	return 0;
}

int tiocsti(tty_struct *tty, char *p)
{
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	char ch;
	if (get_user(ch, p))
		return -EFAULT;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	char mbz = 0;
	ld->ops->receive_buf(tty, (const unsigned char *)&ch, &mbz, 1);
	tty_ldisc_deref(ld);
	return 0;
}

int tiocgwinsz(tty_struct *tty, winsize *arg)
{
	mutex_lock(&tty->termios_mutex);
	int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
	mutex_unlock(&tty->termios_mutex);
	return err;
}

int tiocswinsz(tty_struct *real_tty, winsize *arg)
{
	winsize ws;
	if (copy_from_user(&ws, arg, sizeof(ws)))
		return -EFAULT;
	if (real_tty->ops->resize)
		return real_tty->ops->resize(real_tty, &ws);
	return tty_do_resize(real_tty, &ws);
}

int tty_tiocmget(tty_struct *tty, file *file, int *p)
{
	if (!tty->ops->tiocmget)
		return -EINVAL;
	int retval = tty->ops->tiocmget(tty, file);
	if (retval >= 0)
		retval = put_user(retval, p);
	return retval;
}

int tty_tiocmset(tty_struct *tty, file *file, unsigned int cmd, unsigned *p)
{
	if (!tty->ops->tiocmset)
		return -EINVAL;
	unsigned val, set = 0, clear = 0;
	if (get_user(val, p))
		return -EFAULT;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	const unsigned mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	return tty->ops->tiocmset(tty, file, set & mask, clear & mask);
}

long tty_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	tty_struct *tty = (tty_struct *)filp->private_data;
	void *p = (void *)arg;
	int retval;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_ioctl"))
		return -EINVAL;
	tty_struct *real_tty = tty_pair_get_tty(tty);

	switch (cmd) {
	case TIOCSETD:
	case TCSBRK:
	case TCSBRKP:
	case TIOCSBRK:
	case TIOCCBRK:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, (char *)p);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, (winsize *)p);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, (winsize *)p);
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(filp);
	case FIONBIO: {
		int nonblock;
		if (get_user(nonblock, (int *)p))
			return -EFAULT;
		spin_lock(&filp->f_lock);
		if (nonblock)
			filp->f_flags |= O_NONBLOCK;
		else
			filp->f_flags &= ~O_NONBLOCK;
		spin_unlock(&filp->f_lock);
		return 0;
	}
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(tty, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, (int *)p);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, (int *)p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, (int *)p);
	case TIOCGETD: {
		// Through a reference: a switch or a hangup frees the instance
		// the tty pointed at.
		tty_ldisc *ld = tty_ldisc_ref_wait(tty);
		int num = ld->ops->num;
		tty_ldisc_deref(ld);
		return put_user(num, (int *)p);
	}
	case TIOCSETD: {
		int ldisc;
		if (get_user(ldisc, (int *)p))
			return -EFAULT;
		lock_kernel();
		retval = tty_set_ldisc(tty, ldisc);
		unlock_kernel();
		return retval;
	}
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		return arg ? 0 : send_break(tty, 250);
	case TCSBRKP:
		return send_break(tty, arg ? (unsigned)arg * 100 : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, filp, (int *)p);
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, filp, cmd, (unsigned *)p);
	case TIOCGICOUNT:
		if (tty->ops->get_icount) {
			serial_icounter_struct ic;
			memset(&ic, 0, sizeof(ic));
			retval = tty->ops->get_icount(tty, &ic);
			if (retval == 0)
				return copy_to_user(p, &ic, sizeof(ic)) ? -EFAULT : 0;
			if (retval != -EINVAL)
				return retval;
		}
		break;
	case TCFLSH:
		if (arg == TCIFLUSH || arg == TCIOFLUSH)
			tty_buffer_flush(tty);
		break;
	}
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, filp, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, filp, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -EINVAL;
	}
	tty_ldisc_deref(ld);
	return retval;
}

long tty_compat_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	tty_struct *tty = (tty_struct *)filp->private_data;
	if (tty_paranoia_check(tty, file_inode(filp), "tty_ioctl"))
		return -EINVAL;
	if (tty->ops->compat_ioctl) {
		long retval = tty->ops->compat_ioctl(tty, filp, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	long retval = ld->ops->compat_ioctl ? ld->ops->compat_ioctl(tty, filp, cmd, arg) : -ENOIOCTLCMD;
	tty_ldisc_deref(ld);
	return retval;
}

void release_wake(tty_struct *t, bool *woken)
{
	if (waitqueue_active(&t->read_wait)) {
		wake_up_poll(&t->read_wait, POLLIN);
		*woken = true;
	}
	if (waitqueue_active(&t->write_wait)) {
		wake_up_poll(&t->write_wait, POLLOUT);
		*woken = true;
	}
}
} // namespace

const file_operations tty_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const file_operations console_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const file_operations hung_up_tty_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
};

extern "C" {

void tty_default_fops(file_operations *fops) { *fops = tty_fops; }

int tty_hung_up_p(file *filp) { return filp->f_op == &hung_up_tty_fops; }

int tty_release_dev(file *filp)
{
	tty_struct *tty = (tty_struct *)filp->private_data, *o_tty;
	inode *ino = file_inode(filp);
	if (tty_paranoia_check(tty, ino, "tty_release_dev"))
		return 0;
	check_tty_count(tty, "tty_release_dev");
	(void)tty_fasync(-1, filp, 0);

	int idx = tty->index;
	bool pty_master = tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
	bool devpts = tty->driver->flags & TTY_DRIVER_DEVPTS_MEM;
	o_tty = tty->link;

	if (idx < 0 || idx >= tty->driver->num) {
		printk(KERN_DEBUG "tty_release_dev: bad idx when trying to free (%s)\n", tty->name);
		return 0;
	}
	if (!devpts) {
		if (tty != tty->driver->ttys[idx]) {
			printk(KERN_DEBUG "tty_release_dev: driver.table[%d] not tty for (%s)\n", idx, tty->name);
			return 0;
		}
		if (tty->termios != tty->driver->termios[idx]) {
			printk(KERN_DEBUG "tty_release_dev: driver.termios[%d] not termios for (%s)\n", idx,
			       tty->name);
			return 0;
		}
		if (tty->driver->other) {
			if (o_tty != tty->driver->other->ttys[idx]) {
				printk(KERN_DEBUG "tty_release_dev: other->table[%d] not o_tty for (%s)\n", idx,
				       tty->name);
				return 0;
			}
			if (o_tty->termios != tty->driver->other->termios[idx]) {
				printk(KERN_DEBUG "tty_release_dev: other->termios[%d] not o_termios for (%s)\n",
				       idx, tty->name);
				return 0;
			}
			if (o_tty->link != tty) {
				printk(KERN_DEBUG "tty_release_dev: bad pty pointers\n");
				return 0;
			}
		}
	}
	if (tty->ops->close)
		tty->ops->close(tty, filp);

	bool tty_closing, o_tty_closing;
	for (;;) {
		mutex_lock(&tty_mutex);
		tty_closing = tty->count <= 1;
		o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
		bool woken = false;
		if (tty_closing)
			release_wake(tty, &woken);
		if (o_tty_closing)
			release_wake(o_tty, &woken);
		if (!woken)
			break;
		printk(KERN_WARNING "tty_release_dev: %s: read/write wait queue active!\n", tty->name);
		mutex_unlock(&tty_mutex);
		schedule();
	}
	if (pty_master) {
		if (--o_tty->count < 0) {
			printk(KERN_WARNING "tty_release_dev: bad pty slave count (%d) for %s\n", o_tty->count,
			       o_tty->name);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		printk(KERN_WARNING "tty_release_dev: bad tty->count (%d) for %s\n", tty->count, tty->name);
		tty->count = 0;
	}
	file_kill(filp);
	filp->private_data = nullptr;

	if (tty_closing)
		set_bit(TTY_CLOSING, &tty->flags);
	if (o_tty_closing)
		set_bit(TTY_CLOSING, &o_tty->flags);
	if (tty_closing || o_tty_closing) {
		pid *session = tty_get_session(tty), *o_session = o_tty ? tty_get_session(o_tty) : nullptr;
		read_lock(&tasklist_lock);
		session_clear_tty(session);
		if (o_tty)
			session_clear_tty(o_session);
		read_unlock(&tasklist_lock);
		put_pid(session);
		put_pid(o_session);
	}
	mutex_unlock(&tty_mutex);

	if (!tty_closing || (o_tty && !o_tty_closing))
		return 0;
	tty_ldisc_release(tty, o_tty);
	release_tty(tty, idx);
	if (devpts)
		devpts_kill_index(ino, idx);
	return 0;
}

// Held only when 0 is returned.
int tty_write_lock(tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_write_unlock(tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void tty_write_message(tty_struct *tty, char *msg)
{
	if (!tty)
		return;
	mutex_lock(&tty->atomic_write_lock);
	lock_kernel();
	if (tty->ops->write && !test_bit(TTY_CLOSING, &tty->flags)) {
		unlock_kernel();
		tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
	} else {
		unlock_kernel();
	}
	tty_write_unlock(tty);
}

int tty_put_char(tty_struct *tty, unsigned char ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}

// Controlling terminals.
tty_struct *get_current_tty(void)
{
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	tty_struct *tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

pid *tty_get_pgrp(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid *pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

pid *tty_get_session(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid *session = get_pid(tty->session);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return session;
}

void __proc_set_tty(task_struct *tsk, tty_struct *tty)
{
	if (tty) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->pgrp = get_pid(tty_task_pgrp(tsk));
		tty->session = get_pid(tty_task_session(tsk));
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		if (tsk->signal->tty) {
			printk(KERN_DEBUG "tty not NULL!!\n");
			tty_kref_put(tsk->signal->tty);
		}
	}
	put_pid(tsk->signal->tty_old_pgrp);
	tsk->signal->tty = tty_kref_get(tty);
	tsk->signal->tty_old_pgrp = nullptr;
}

void proc_clear_tty(task_struct *p)
{
	unsigned long flags;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

void session_clear_tty(pid *session)
{
	task_struct *p;
	for_each_pid_task(p, session, PIDTYPE_SID)
		proc_clear_tty(p);
}

void disassociate_ctty(int on_exit)
{
	if (!current->signal->leader)
		return;
	tty_struct *tty = get_current_tty();
	if (tty) {
		pid *tty_pgrp = tty_get_pgrp(tty);
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			lock_kernel();
			tty_vhangup(tty);
			unlock_kernel();
		}
		tty_kref_put(tty);
		if (tty_pgrp) {
			(void)kill_pgrp(tty_pgrp, SIGHUP, on_exit);
			if (!on_exit)
				(void)kill_pgrp(tty_pgrp, SIGCONT, on_exit);
			put_pid(tty_pgrp);
		}
	} else if (on_exit) {
		unsigned long flags;
		spin_lock_irqsave(&current->sighand->siglock, flags);
		pid *old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = nullptr;
		spin_unlock_irqrestore(&current->sighand->siglock, flags);
		if (old_pgrp) {
			(void)kill_pgrp(old_pgrp, SIGHUP, on_exit);
			(void)kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);

	tty = get_current_tty();
	if (tty) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		tty_kref_put(tty);
	}
	read_lock(&tasklist_lock);
	session_clear_tty(tty_task_session(current));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	task_struct *tsk = current;
	lock_kernel();
	if (tsk->signal->leader)
		disassociate_ctty(0);
	unlock_kernel();
	proc_clear_tty(tsk);
}

int is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) ||
	       sig_handler_hint(current->sighand, sig) == SIG_IGN;
}

int tty_check_change(tty_struct *tty)
{
	unsigned long flags;
	int ret = 0;
	if (current->signal->tty != tty)
		return 0;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	if (!tty->pgrp) {
		printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
		goto out_unlock;
	}
	if (tty_task_pgrp(current) == tty->pgrp)
		goto out_unlock;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	if (is_ignored(SIGTTOU))
		goto out;
	if (is_current_pgrp_orphaned()) {
		ret = -EIO;
		goto out;
	}
	(void)kill_pgrp(tty_task_pgrp(current), SIGTTOU, 1);
	set_tsk_thread_flag(current, THR_SIGPENDING);
	ret = -ERESTARTSYS;
out:
	return ret;
out_unlock:
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return ret;
}

int tty_do_resize(tty_struct *tty, winsize *ws)
{
	mutex_lock(&tty->termios_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		goto done;
	{
		pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			(void)kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
	}
	tty->winsize = *ws;
done:
	mutex_unlock(&tty->termios_mutex);
	return 0;
}

// Output flow control.
bool tty_set_flow_stopped(tty_struct *tty, bool on)
{
	spin_guard_irqsave ctrl(&tty->ctrl_lock);
	if (tty->flow_stopped == on)
		return false;
	tty->flow_stopped = on;
	return true;
}

void tty_set_packet(tty_struct *tty, bool on)
{
	spin_guard_irqsave ctrl(&tty->ctrl_lock);
	tty->packet = on;
}

void stop_tty(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	if (tty->stopped) {
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		return;
	}
	tty->stopped = 1;
	if (tty->link && tty_packet_hint(tty->link)) {
		tty->ctrl_status &= ~TIOCPKT_START;
		tty->ctrl_status |= TIOCPKT_STOP;
		wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
	}
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	n_tty_sync_stopped(tty);
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void start_tty(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	if (!tty->stopped || tty->flow_stopped) {
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		return;
	}
	tty->stopped = 0;
	if (tty->link && tty_packet_hint(tty->link)) {
		tty->ctrl_status &= ~TIOCPKT_STOP;
		tty->ctrl_status |= TIOCPKT_START;
		wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
	}
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	n_tty_sync_stopped(tty);
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void tty_wakeup(tty_struct *tty)
{
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// Hangup.
void do_tty_hangup(work_item *work)
{
	tty_struct *tty = container_of(work, tty_struct, hangup_work);
	file *cons_filp = nullptr, *f = nullptr;
	int closecount = 0, refs = 0;

	lock_kernel();
	spin_lock(&redirect_lock);
	if (redirect && redirect->private_data == tty) {
		f = redirect;
		redirect = nullptr;
	}
	spin_unlock(&redirect_lock);

	check_tty_count(tty, "do_tty_hangup");
	spin_lock(&files_lock);
	for (list_head *l = tty->tty_files.next; l != &tty->tty_files; l = l->next) {
		file *filp = list_entry(l, file, f_list);
		if (filp->f_op->write == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		(void)tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&files_lock);

	tty_ldisc_hangup(tty);

	pid *session = tty_get_session(tty);
	read_lock(&tasklist_lock);
	if (session) {
		task_struct *p;
		for_each_pid_task(p, session, PIDTYPE_SID) {
			unsigned long flags;
			spin_lock_irqsave(&p->sighand->siglock, flags);
			if (p->signal->tty == tty) {
				p->signal->tty = nullptr;
				refs++;
			}
			if (!p->signal->leader) {
				spin_unlock_irqrestore(&p->sighand->siglock, flags);
				continue;
			}
			(void)__group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
			(void)__group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
			put_pid(p->signal->tty_old_pgrp);
			spin_lock(&tty->ctrl_lock);
			p->signal->tty_old_pgrp = get_pid(tty->pgrp);
			spin_unlock(&tty->ctrl_lock);
			spin_unlock_irqrestore(&p->sighand->siglock, flags);
		}
	}
	read_unlock(&tasklist_lock);
	put_pid(session);

	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_PUSH, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->ctrl_status = 0;
	set_bit(TTY_HUPPED, &tty->flags);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	while (refs--)
		tty_kref_put(tty);

	if (cons_filp) {
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTY_HUPPED, &tty->flags);
	tty_ldisc_enable(tty);
	unlock_kernel();
	if (f)
		fput(f);
}

// The item is set up with the tty; setting it up again here would unlink
// a hangup still queued from an earlier call.
void tty_hangup(tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(tty_struct *tty) { do_tty_hangup(&tty->hangup_work); }

int tty_vhangup_self(void)
{
	tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	return 0;
}

// The secure attention key: everything using the terminal dies.
void __do_SAK(tty_struct *tty)
{
	if (!tty)
		return;
	pid *session = tty_get_session(tty);
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);
	read_lock(&tasklist_lock);
	task_struct *p;
	for_each_pid_task(p, session, PIDTYPE_SID) {
		printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
		       task_pid_nr(p), p->comm);
		send_sig(SIGKILL, p, 1);
	}
	task_struct *g;
	do_each_thread(g, p) {
		if (p->signal->tty == tty) {
			printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
			       task_pid_nr(p), p->comm);
			send_sig(SIGKILL, p, 1);
			continue;
		}
		task_lock(p);
		if (p->files) {
			spin_lock(&p->files->file_lock);
			fdtable *fdt = files_fdtable(p->files);
			for (unsigned i = 0; i < fdt->max_fds; i++) {
				file *filp = fdt->fd[i];
				if (filp && filp->f_op->read == tty_read && filp->private_data == tty) {
					printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
					       task_pid_nr(p), p->comm, (int)i);
					force_sig(SIGKILL, p);
					break;
				}
			}
			spin_unlock(&p->files->file_lock);
		}
		task_unlock(p);
	} while_each_thread(g, p);
	read_unlock(&tasklist_lock);
	put_pid(session);
}

void do_SAK_work(work_item *work) { __do_SAK(container_of(work, tty_struct, SAK_work)); }

void do_SAK(tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->SAK_work);
}

} // extern "C"
