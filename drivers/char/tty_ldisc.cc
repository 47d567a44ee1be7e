// The line-discipline registry, per-terminal discipline instances with
// counted references, switching (TIOCSETD), hangup and release.
#include "drivers/char/tty_internal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/panic.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

namespace {
DEFINE_SPINLOCK(tty_ldisc_lock);
DECLARE_WAIT_QUEUE_HEAD(tty_ldisc_wait);
DECLARE_WAIT_QUEUE_HEAD(tty_ldisc_idle);
ldisc_ops *tty_ldiscs[NR_LDISCS];

ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	ldisc_ops *ldops = tty_ldiscs[disc];
	if (!ldops) {
		spin_unlock_irqrestore(&tty_ldisc_lock, flags);
		return ERR_PTR(-EINVAL);
	}
	// Every instance pins the discipline's code.
	if (!try_module_get(ldops->owner)) {
		spin_unlock_irqrestore(&tty_ldisc_lock, flags);
		return ERR_PTR(-EAGAIN);
	}
	ldops->refcount++;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return ldops;
}

void put_ldops(ldisc_ops *ldops)
{
	unsigned long flags;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	ldops->refcount--;
	module_put(ldops->owner);
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
}

tty_ldisc *tty_ldisc_get(int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return ERR_PTR(-EINVAL);
	ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		(void)request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return ERR_CAST(ldops);
	}
	tty_ldisc *ld = (tty_ldisc *)kmalloc(sizeof(tty_ldisc), GFP_KERNEL);
	if (!ld) {
		put_ldops(ldops);
		return ERR_PTR(-ENOMEM);
	}
	ld->ops = ldops;
	atomic_set(&ld->users, 1);
	return ld;
}

void tty_ldisc_put(tty_ldisc *ld)
{
	unsigned long flags;
	if (!ld) {
		static bool warned;
		if (!warned)
			printk(KERN_WARNING "tty_ldisc_put: no discipline\n");
		warned = true;
		return;
	}
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	if (atomic_dec_and_test(&ld->users)) {
		ld->ops->refcount--;
		module_put(ld->ops->owner);
		spin_unlock_irqrestore(&tty_ldisc_lock, flags);
		kfree(ld);
		return;
	}
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	wake_up(&tty_ldisc_idle);
}

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld)
{
	if (test_and_set_bit(TTY_LDISC_OPEN, &tty->flags))
		printk(KERN_WARNING "tty_ldisc_open: %s: discipline already open\n", tty->name);
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld)
{
	if (!test_bit(TTY_LDISC_OPEN, &tty->flags))
		printk(KERN_WARNING "tty_ldisc_close: %s: discipline not open\n", tty->name);
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

void tty_ldisc_assign(tty_struct *tty, tty_ldisc *ld) { tty->ldisc = ld; }

int tty_ldisc_halt(tty_struct *tty)
{
	clear_bit(TTY_LDISC, &tty->flags);
	return cancel_delayed_work_sync(&tty->buf.work);
}

void tty_set_termios_ldisc(tty_struct *tty, int num)
{
	mutex_lock(&tty->termios_mutex);
	tty->termios->c_line = (unsigned char)num;
	mutex_unlock(&tty->termios_mutex);
}

void tty_ldisc_restore(tty_struct *tty, tty_ldisc *old)
{
	char buf[64];
	tty_ldisc *ld = tty_ldisc_get(old->ops->num);
	if (IS_ERR(ld))
		printk(KERN_WARNING "tty_ldisc_restore: cannot get %d for %s\n", old->ops->num, tty->name);
	else {
		tty_ldisc_assign(tty, ld);
		tty_set_termios_ldisc(tty, old->ops->num);
		if (tty_ldisc_open(tty, ld) == 0)
			return;
		tty_ldisc_put(ld);
	}
	ld = tty_ldisc_get(N_TTY);
	if (IS_ERR(ld))
		panic("n_tty: get");
	tty_ldisc_assign(tty, ld);
	tty_set_termios_ldisc(tty, N_TTY);
	int r = tty_ldisc_open(tty, ld);
	if (r < 0)
		panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, buf), r);
}

// Replaces the instance with a fresh one of disc; -1 when none can be had.
int tty_ldisc_reinit(tty_struct *tty, int disc)
{
	tty_ldisc *ld = tty_ldisc_get(disc);
	if (IS_ERR(ld))
		return -1;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
	tty_ldisc_assign(tty, ld);
	tty_set_termios_ldisc(tty, disc);
	return 0;
}

// A flip pass for the tty and its partner, to feed what was pushed while
// their lines were halted.
static void tty_ldisc_schedule_flip(tty_struct *tty, tty_struct *o_tty)
{
	schedule_delayed_work(&tty->buf.work, 1);
	if (o_tty)
		schedule_delayed_work(&o_tty->buf.work, 1);
}

bool tty_ldisc_idle_wait(tty_struct *tty, long *timeout, int *ret)
{
	// The instance is idle when only the tty's own reference is left.
	long t = tty_wait_event_timeout(tty_ldisc_idle, atomic_read(&tty->ldisc->users) == 1, *timeout,
					TASK_INTERRUPTIBLE);
	if (t < 0) {
		*ret = -ERESTARTSYS;
		return false;
	}
	if (t == 0) {
		*ret = -EBUSY;
		return false;
	}
	*timeout = t;
	return true;
}
} // namespace

extern "C" {

int tty_register_ldisc(int disc, ldisc_ops *new_ldisc)
{
	unsigned long flags;
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	tty_ldiscs[disc] = new_ldisc;
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return 0;
}

int tty_unregister_ldisc(int disc)
{
	unsigned long flags;
	int ret = 0;
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		ret = -EBUSY;
	else
		tty_ldiscs[disc] = nullptr;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return ret;
}

tty_ldisc *tty_ldisc_ref(tty_struct *tty)
{
	unsigned long flags;
	tty_ldisc *ld = nullptr;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	if (test_bit(TTY_LDISC, &tty->flags) && tty->ldisc) {
		ld = tty->ldisc;
		atomic_inc(&ld->users);
	}
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return ld;
}

tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty)
{
	tty_ldisc *ld;
	wait_event(tty_ldisc_wait, (ld = tty_ldisc_ref(tty)) != nullptr);
	return ld;
}

void tty_ldisc_deref(tty_ldisc *ld) { tty_ldisc_put(ld); }

void tty_ldisc_enable(tty_struct *tty)
{
	set_bit(TTY_LDISC, &tty->flags);
	clear_bit(TTY_LDISC_CHANGING, &tty->flags);
	wake_up(&tty_ldisc_wait);
}

void tty_ldisc_flush(tty_struct *tty)
{
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	tty_buffer_flush(tty);
}

void tty_ldisc_init(tty_struct *tty)
{
	tty_ldisc *ld = tty_ldisc_get(N_TTY);
	if (IS_ERR(ld))
		panic("n_tty: init_tty");
	tty_ldisc_assign(tty, ld);
}

int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
		tty_ldisc_enable(o_tty);
	}
	tty_ldisc_enable(tty);
	return 0;
}

int tty_set_ldisc(tty_struct *tty, int ldisc)
{
	tty_struct *o_tty = tty->link;
	tty_ldisc *new_ldisc = tty_ldisc_get(ldisc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);
	bool same;
	{
		// A hangup may be replacing the instance: read it under its mutex.
		mutex_guard g(&tty->ldisc_mutex);
		same = tty->ldisc->ops->num == ldisc;
	}
	if (same) {
		tty_ldisc_put(new_ldisc);
		return 0;
	}
	tty_wait_until_sent(tty, 0);

	mutex_lock(&tty->ldisc_mutex);
	while (test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
		mutex_unlock(&tty->ldisc_mutex);
		wait_event(tty_ldisc_wait, test_bit(TTY_LDISC_CHANGING, &tty->flags) == 0);
		mutex_lock(&tty->ldisc_mutex);
	}
	set_bit(TTY_LDISC_CHANGING, &tty->flags);
	// Only a hangup during this switch refuses it; one from before is over.
	clear_bit(TTY_HUPPED, &tty->flags);
	{
		spin_guard_irqsave g(&tty->read_lock);
		tty->receive_room = 0;
	}
	tty_ldisc *o_ldisc = tty->ldisc;

	// Input pushed while the line is halted finds no discipline and waits
	// with no pass pending, so each way out schedules one, whether or not
	// work was pending here.
	(void)tty_ldisc_halt(tty);
	if (o_tty)
		(void)tty_ldisc_halt(o_tty);
	mutex_unlock(&tty->ldisc_mutex);
	flush_scheduled_work();

	int retval = 0;
	long timeout = 5 * HZ;
	if (atomic_read(&tty->ldisc->users) != 1)
		(void)tty_ldisc_idle_wait(tty, &timeout, &retval);
	mutex_lock(&tty->ldisc_mutex);
	if (retval) {
		tty_ldisc_put(new_ldisc);
		tty_ldisc_enable(tty);
		if (o_tty)
			tty_ldisc_enable(o_tty);
		tty_ldisc_schedule_flip(tty, o_tty);
		mutex_unlock(&tty->ldisc_mutex);
		return retval;
	}
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		// The hangup gave the tty its discipline back; the partner
		// halted above is this switch's to release.
		clear_bit(TTY_LDISC_CHANGING, &tty->flags);
		if (o_tty)
			tty_ldisc_enable(o_tty);
		tty_ldisc_schedule_flip(tty, o_tty);
		mutex_unlock(&tty->ldisc_mutex);
		tty_ldisc_put(new_ldisc);
		return -EIO;
	}

	tty_ldisc_close(tty, o_ldisc);
	tty_ldisc_assign(tty, new_ldisc);
	tty_set_termios_ldisc(tty, ldisc);
	retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		// The line gets its old discipline back before the new one is
		// freed, so tty->ldisc never names a freed instance.
		tty_ldisc_restore(tty, o_ldisc);
		tty_ldisc_put(new_ldisc);
	}
	if (tty->ldisc->ops->num != o_ldisc->ops->num && tty->ops->set_ldisc)
		tty->ops->set_ldisc(tty);
	tty_ldisc_put(o_ldisc);

	tty_ldisc_enable(tty);
	if (o_tty)
		tty_ldisc_enable(o_tty);
	tty_ldisc_schedule_flip(tty, o_tty);
	mutex_unlock(&tty->ldisc_mutex);
	return retval;
}

void tty_ldisc_hangup(tty_struct *tty)
{
	int reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	mutex_lock(&tty->ldisc_mutex);
	tty_ldisc_halt(tty);
	if (tty->ldisc) {
		// Readers and writers woken above leave on seeing the hangup; the
		// close frees what they still use, so it waits for them.
		if (!tty_wait_event_timeout(tty_ldisc_idle, atomic_read(&tty->ldisc->users) == 1, 5 * HZ,
					    TASK_UNINTERRUPTIBLE)) {
			printk(KERN_WARNING "tty_ldisc_hangup: %s: discipline still in use, kept\n", tty->name);
		} else if (reset || tty_ldisc_reinit(tty, tty->termios->c_line) < 0 ||
			   tty_ldisc_open(tty, tty->ldisc) < 0) {
			if (tty_ldisc_reinit(tty, N_TTY) < 0)
				panic("tty_ldisc_hangup: no N_TTY\n");
			if (tty_ldisc_open(tty, tty->ldisc) < 0)
				printk(KERN_WARNING "tty_ldisc_hangup: cannot open N_TTY on %s\n", tty->name);
		}
		tty_ldisc_enable(tty);
		// As after a switch: input pushed while halted, or whose pass the
		// halt cancelled, waits with no pass pending. Only a line still
		// attached gets one, and the release cancels it after detaching.
		schedule_delayed_work(&tty->buf.work, 1);
	}
	// Told before a switch waiting for idleness can take the mutex again:
	// the instance it remembered is gone.
	set_bit(TTY_HUPPED, &tty->flags);
	mutex_unlock(&tty->ldisc_mutex);
	if (reset) {
		mutex_lock(&tty->termios_mutex);
		*tty->termios = tty->driver->init_termios;
		tty->termios->c_ispeed = tty_termios_input_baud_rate(tty->termios);
		tty->termios->c_ospeed = tty_termios_baud_rate(tty->termios);
		mutex_unlock(&tty->termios_mutex);
	}
}

static void tty_ldisc_release_one(tty_struct *tty)
{
	tty_ldisc_halt(tty);
	flush_scheduled_work();
	mutex_lock(&tty->ldisc_mutex);
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
	tty->termios->c_line = N_TTY;
	mutex_unlock(&tty->ldisc_mutex);
	// A hangup that took the mutex after the halt above may have queued a
	// pass; none can be queued now that the line is detached.
	(void)cancel_delayed_work_sync(&tty->buf.work);
}

void tty_ldisc_release(tty_struct *tty, tty_struct *o_tty)
{
	tty_ldisc_release_one(tty);
	if (o_tty)
		tty_ldisc_release_one(o_tty);
}

const char *tty_ldisc_name(int disc)
{
	unsigned long flags;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	const char *name = tty_ldiscs[disc] ? (tty_ldiscs[disc]->name ? tty_ldiscs[disc]->name : "") : nullptr;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return name;
}

void tty_ldisc_begin(void) { (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }

} // extern "C"
