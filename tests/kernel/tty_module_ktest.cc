// A tty line holds its driver's module from the line's creation until its
// release has run, and a driver whose module is going makes no new line; a
// discipline instance holds its discipline's module; N_TTY's reports of
// received flags and its unthrottling after a signal's flush; throttling
// by a flip-buffer pass while a settings change waits for it; a write
// through a driver that answers -EAGAIN; a hangup asked
// for twice; a switch after a hangup and one with a hangup under it; input
// that came during a switch or a hangup; a line whose creation fails gives back its
// discipline instance.
#include "vorix/err.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/percpu.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/tty.h"
#include "vorix/workqueue.h"

namespace {
int kt_tty_open(tty_struct *, file *) { return 0; }
void kt_tty_close(tty_struct *, file *) {}
int kt_tty_write(tty_struct *, const unsigned char *, int count) { return count; }
int kt_tty_write_room(tty_struct *) { return 4096; }
const tty_operations kt_tty_ops = {
	.open = kt_tty_open, .close = kt_tty_close, .write = kt_tty_write, .write_room = kt_tty_write_room,
};

tty_driver *kt_tty_driver(const char *driver_name, const char *name, module *owner)
{
	tty_driver *drv = alloc_tty_driver(1);
	if (!drv)
		return nullptr;
	drv->owner = owner;
	drv->driver_name = driver_name;
	drv->name = name;
	drv->type = TTY_DRIVER_TYPE_SYSTEM;
	drv->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
	drv->init_termios = tty_std_termios;
	tty_set_operations(drv, &kt_tty_ops);
	if (tty_register_driver(drv)) {
		put_tty_driver(drv);
		return nullptr;
	}
	return drv;
}

// Line 0 of drv opened as a first open does it, under tty_mutex.
static tty_struct *kt_tty_init(tty_driver *drv)
{
	mutex_lock(&tty_mutex);
	tty_struct *tty = tty_init_dev(drv, 0, 0);
	mutex_unlock(&tty_mutex);
	return tty;
}

void kt_tty_done(tty_driver *drv, tty_struct *tty)
{
	if (!IS_ERR_OR_NULL(tty)) {
		tty_ldisc_release(tty, nullptr);
		release_tty(tty, 0);
		flush_scheduled_work();
	}
	(void)tty_unregister_driver(drv);
	put_tty_driver(drv);
}

// Runs fn on line 0 of a driver of its own (with ops in place of the
// plain ones, when given), then takes both down.
template <typename Fn>
void with_kt_tty(ktest_state *__t, const char *driver_name, const char *name, const tty_operations *ops, Fn fn)
{
	tty_driver *drv = kt_tty_driver(driver_name, name, nullptr);
	KEXPECT(drv);
	if (!drv)
		return;
	if (ops)
		tty_set_operations(drv, ops);
	tty_struct *tty = kt_tty_init(drv);
	KEXPECT(!IS_ERR(tty));
	if (!IS_ERR(tty))
		fn(tty);
	kt_tty_done(drv, tty);
}
} // namespace

KTEST_THREADED(tty_line_holds_its_driver_module)
{
	static module mod;
	mod.refptr = alloc_percpu(unsigned long);
	tty_driver *drv = mod.refptr ? kt_tty_driver("ktest_tty", "ktesttty", &mod) : nullptr;
	KEXPECT(mod.refptr && drv);
	if (!mod.refptr || !drv)
		return;

	mod.state = MODULE_STATE_GOING;
	tty_struct *tty = kt_tty_init(drv);
	KEXPECT(tty == ERR_PTR(-ENODEV) && module_refcount(&mod) == 0);

	mod.state = MODULE_STATE_LIVE;
	tty = kt_tty_init(drv);
	KEXPECT(!IS_ERR(tty));
	KEXPECT(module_refcount(&mod) == 1);
	if (!IS_ERR(tty)) {
		tty_ldisc_release(tty, nullptr);
		release_tty(tty, 0);
		flush_scheduled_work();
	}
	KEXPECT(module_refcount(&mod) == 0);
	(void)tty_unregister_driver(drv);
	put_tty_driver(drv);
	free_percpu(mod.refptr);
}

// A line whose install is refused, or whose pair cannot be made, leaves
// N_TTY's instance count as it was.
KTEST_THREADED(tty_failed_creation_puts_its_discipline)
{
	static int (*const refuse)(tty_driver *, tty_struct *) = [](tty_driver *, tty_struct *) { return -EBUSY; };
	static tty_operations refusing = kt_tty_ops;
	refusing.install = refuse;
	tty_driver *drv = kt_tty_driver("ktest_tty_inst", "ktestinst", nullptr);
	KEXPECT(drv != nullptr);
	if (!drv)
		return;
	tty_set_operations(drv, &refusing);
	int before = tty_ldisc_N_TTY.refcount;
	for (int i = 0; i < 3; i++)
		KEXPECT(kt_tty_init(drv) == ERR_PTR(-EBUSY));
	KEXPECT(tty_ldisc_N_TTY.refcount == before);
	kt_tty_done(drv, nullptr);
}

// A discipline instance pins its module: a switch to a discipline whose
// module is going is refused, and the pin goes with the last instance.
KTEST_THREADED(tty_ldisc_instance_holds_its_module)
{
	static module mod, ld_mod;
	static ldisc_ops kt_ldisc = {.magic = TTY_LDISC_MAGIC, .name = "ktest_ld"};
	constexpr int disc = NR_LDISCS - 1;
	mod.refptr = alloc_percpu(unsigned long);
	ld_mod.refptr = alloc_percpu(unsigned long);
	tty_driver *drv = mod.refptr ? kt_tty_driver("ktest_tty_ld", "ktestld", &mod) : nullptr;
	KEXPECT(mod.refptr && ld_mod.refptr && drv);
	if (!mod.refptr || !ld_mod.refptr || !drv)
		return;
	kt_ldisc.owner = &ld_mod;
	KEXPECT(tty_register_ldisc(disc, &kt_ldisc) == 0);

	tty_struct *tty = kt_tty_init(drv);
	KEXPECT(!IS_ERR(tty));
	if (!IS_ERR(tty)) {
		ld_mod.state = MODULE_STATE_GOING;
		KEXPECT(tty_set_ldisc(tty, disc) == -EAGAIN);
		KEXPECT(tty->ldisc->ops->num == N_TTY && module_refcount(&ld_mod) == 0);
		ld_mod.state = MODULE_STATE_LIVE;
		KEXPECT(tty_set_ldisc(tty, disc) == 0);
		KEXPECT(tty->ldisc->ops->num == disc && module_refcount(&ld_mod) == 1);
		KEXPECT(tty_unregister_ldisc(disc) == -EBUSY);
		KEXPECT(tty_set_ldisc(tty, N_TTY) == 0);
		KEXPECT(module_refcount(&ld_mod) == 0);
	}
	kt_tty_done(drv, tty);
	KEXPECT(tty_unregister_ldisc(disc) == 0);
	free_percpu(mod.refptr);
	free_percpu(ld_mod.refptr);
}

// Overruns are logged with their count at most once a second; a flag byte
// N_TTY does not know is logged and its character skipped
// (tests/machine/tty.cmake checks the lines).
static void age_overrun_report(tty_struct *tty)
{
	spin_guard_irqsave g(&tty->read_lock);
	tty->overrun_time = jiffies - 2 * HZ;
}

KTEST_THREADED(n_tty_reports_overruns_and_unknown_flags)
{
	with_kt_tty(__t, "ktest_tty_nt", "ktestnt", nullptr, [&](tty_struct *tty) {
		age_overrun_report(tty);
		static const unsigned char chars[] = "abcd\n";
		char three[] = {TTY_OVERRUN, TTY_OVERRUN, TTY_NORMAL, TTY_OVERRUN, TTY_NORMAL};
		tty->ldisc->ops->receive_buf(tty, chars, three, 5);
		// Within the second: counted, not told.
		char one[] = {TTY_OVERRUN, TTY_NORMAL};
		tty->ldisc->ops->receive_buf(tty, chars, one, 2);
		age_overrun_report(tty);
		tty->ldisc->ops->receive_buf(tty, chars, one, 2);
		char unknown[] = {TTY_NORMAL, 9, TTY_NORMAL};
		tty->ldisc->ops->receive_buf(tty, (const unsigned char *)"x?\n", unknown, 3);
		// Only the normal characters are input: "c\n", then "bbx\n".
		KEXPECT(tty->ldisc->ops->chars_in_buffer(tty) == 6);
		// A line that fills the buffer leaves little room: the line is throttled.
		KEXPECT(!test_bit(TTY_THROTTLED, &tty->flags));
		static unsigned char fill[512];
		static char normal[512];
		memset(fill, 'a', sizeof(fill));
		for (int i = 0; i < 16 && !test_bit(TTY_THROTTLED, &tty->flags); i++)
			tty->ldisc->ops->receive_buf(tty, fill, normal, (int)sizeof(fill));
		KEXPECT(test_bit(TTY_THROTTLED, &tty->flags));
	});
}

// Input thrown away by a signal character, or by a break with BRKINT, is a
// flush: a line throttled by its full buffer is let go again, or a sender
// held back by it would wait for a read that has nothing left to drain.
KTEST_THREADED(n_tty_signal_flush_unthrottles)
{
	with_kt_tty(__t, "ktest_tty_nf", "ktestnf", nullptr, [&](tty_struct *tty) {
		static const struct {
			unsigned char c;
			char flag;
			unsigned iflag;
		} rows[] = {{3, TTY_NORMAL, ICRNL | IXON}, {0, TTY_BREAK, BRKINT}};
		static unsigned char fill[512];
		static char normal[512];
		memset(fill, 'a', sizeof(fill));
		for (auto &r : rows) {
			tty->termios->c_iflag = r.iflag;
			tty->ldisc->ops->set_termios(tty, nullptr);
			for (int i = 0; i < 16 && !test_bit(TTY_THROTTLED, &tty->flags); i++)
				tty->ldisc->ops->receive_buf(tty, fill, normal, (int)sizeof(fill));
			KEXPECT(test_bit(TTY_THROTTLED, &tty->flags));
			char flag = r.flag;
			tty->ldisc->ops->receive_buf(tty, &r.c, &flag, 1);
			KEXPECT(!test_bit(TTY_THROTTLED, &tty->flags));
		}
	});
}

// A settings change holds termios_mutex while it waits for the flip-buffer
// pass under way to end, and that pass throttles a line whose buffer it
// nearly fills: were throttling under termios_mutex too, neither would go on.
KTEST_THREADED(n_tty_flip_pass_throttles_during_a_settings_change)
{
	with_kt_tty(__t, "ktest_tty_nm", "ktestnm", nullptr, [&](tty_struct *tty) {
		static unsigned char fill[4000];
		memset(fill, 'a', sizeof(fill));
		KEXPECT(tty_insert_flip_string(tty, fill, sizeof(fill)) == (int)sizeof(fill));
		mutex_lock(&tty->termios_mutex);
		tty_flip_buffer_push(tty);
		bool done = false;
		for (int i = 0; i < 300 && !done; i++) {
			msleep(10);
			done = test_bit(TTY_THROTTLED, &tty->flags) && !test_bit(TTY_FLUSHING, &tty->flags);
		}
		mutex_unlock(&tty->termios_mutex);
		KEXPECT(done);
		tty_flush_to_ldisc(tty);
		KEXPECT(test_bit(TTY_THROTTLED, &tty->flags));
	});
}

// A post-processed write whose driver answers -EAGAIN waits for room, as it
// does for a full driver, and does not hand the error to a blocking writer.
static int kt_again_calls;
static int kt_again_write(tty_struct *tty, const unsigned char *, int count)
{
	if (kt_again_calls++ == 0) {
		wake_up_interruptible(&tty->write_wait);
		return -EAGAIN;
	}
	return count;
}
static const tty_operations kt_again_ops = {
	.open = kt_tty_open, .close = kt_tty_close, .write = kt_again_write, .write_room = kt_tty_write_room,
};

KTEST_THREADED(n_tty_write_waits_out_a_driver_eagain)
{
	with_kt_tty(__t, "ktest_tty_na", "ktestna", &kt_again_ops, [&](tty_struct *tty) {
		static const file_operations fops = {};
		static file f;
		f.f_op = &fops;
		f.f_flags = 0;
		kt_again_calls = 0;
		KEXPECT(tty->ldisc->ops->write(tty, &f, (const unsigned char *)"abc", 3) == 3);
		KEXPECT(kt_again_calls == 2);
	});
}

// A hangup asked for twice before the work queue gets to it runs once: the
// second request finds the work pending and must leave it queued as it is.
static atomic_t kt_hangups;
static void kt_tty_hangup(tty_struct *) { atomic_inc(&kt_hangups); }
static const tty_operations kt_hangup_ops = {
	.open = kt_tty_open, .close = kt_tty_close, .write = kt_tty_write, .write_room = kt_tty_write_room,
	.hangup = kt_tty_hangup,
};

KTEST_THREADED(tty_hangup_asked_twice_runs_once)
{
	with_kt_tty(__t, "ktest_tty_hup", "ktesthup", &kt_hangup_ops, [&](tty_struct *tty) {
		atomic_set(&kt_hangups, 0);
		// Both on this CPU's queue before its worker can run.
		preempt_disable();
		tty_hangup(tty);
		tty_hangup(tty);
		preempt_enable();
		flush_scheduled_work();
		KEXPECT(atomic_read(&kt_hangups) == 1);
		KEXPECT(!work_pending(&tty->hangup_work));
		tty_hangup(tty);
		flush_scheduled_work();
		KEXPECT(atomic_read(&kt_hangups) == 2);
	});
}

// A hangup that is over refuses no later discipline switch; the line stays
// usable for whoever opens it again.
KTEST_THREADED(tty_ldisc_switch_after_hangup)
{
	static ldisc_ops kt_ldisc = {.magic = TTY_LDISC_MAGIC, .name = "ktest_hup_ld"};
	constexpr int disc = NR_LDISCS - 2;
	tty_driver *drv = kt_tty_driver("ktest_tty_hupld", "ktesthupld", nullptr);
	KEXPECT(drv);
	if (!drv)
		return;
	KEXPECT(tty_register_ldisc(disc, &kt_ldisc) == 0);
	tty_struct *tty = kt_tty_init(drv);
	KEXPECT(!IS_ERR(tty));
	if (!IS_ERR(tty)) {
		tty_vhangup(tty);
		KEXPECT(tty_set_ldisc(tty, disc) == 0);
		KEXPECT(tty->ldisc->ops->num == disc && tty->termios->c_line == disc);
		tty_vhangup(tty);
		KEXPECT(tty_set_ldisc(tty, N_TTY) == 0);
		KEXPECT(tty->ldisc->ops->num == N_TTY);
	}
	kt_tty_done(drv, tty);
	KEXPECT(tty_unregister_ldisc(disc) == 0);
}

namespace {
atomic_t kt_fed;
unsigned char kt_fed_char;
int kt_feed_open(tty_struct *tty)
{
	spin_guard_irqsave g(&tty->read_lock);
	tty->receive_room = 4096;
	return 0;
}
void kt_feed_receive(tty_struct *, const unsigned char *cp, char *, int count)
{
	kt_fed_char = cp[count - 1];
	atomic_add(count, &kt_fed);
}
} // namespace

// Input pushed while a switch has the line halted finds no discipline and
// stays in the flip buffers, with no pass pending; the new discipline gets
// it once the switch is over.
KTEST_THREADED(tty_ldisc_switch_feeds_input_of_the_halt)
{
	static ldisc_ops kt_ldisc = {
		.magic = TTY_LDISC_MAGIC, .name = "ktest_feed_ld", .open = kt_feed_open, .receive_buf = kt_feed_receive,
	};
	constexpr int disc = NR_LDISCS - 3;
	tty_driver *drv = kt_tty_driver("ktest_tty_feed", "ktestfeed", nullptr);
	KEXPECT(drv);
	if (!drv)
		return;
	KEXPECT(tty_register_ldisc(disc, &kt_ldisc) == 0);
	tty_struct *tty = kt_tty_init(drv);
	KEXPECT(!IS_ERR(tty));
	if (!IS_ERR(tty)) {
		atomic_set(&kt_fed, 0);
		// The push's pass, run while the line is halted, as during a switch.
		clear_bit(TTY_LDISC, &tty->flags);
		KEXPECT(tty_insert_flip_string(tty, (const unsigned char *)"\r", 1) == 1);
		tty_flip_buffer_push(tty);
		tty_flush_to_ldisc(tty);
		KEXPECT(!delayed_work_pending(&tty->buf.work));
		set_bit(TTY_LDISC, &tty->flags);
		KEXPECT(tty_set_ldisc(tty, disc) == 0);
		tty_flush_to_ldisc(tty);
		KEXPECT(atomic_read(&kt_fed) == 1 && kt_fed_char == '\r');
	}
	kt_tty_done(drv, tty);
	KEXPECT(tty_unregister_ldisc(disc) == 0);
}

// The same for a hangup: input pushed while the line was halted reaches
// the discipline the hangup attaches again.
KTEST_THREADED(tty_hangup_feeds_input_of_the_halt)
{
	static ldisc_ops kt_ldisc = {
		.magic = TTY_LDISC_MAGIC, .name = "ktest_hupfeed_ld", .open = kt_feed_open, .receive_buf = kt_feed_receive,
	};
	constexpr int disc = NR_LDISCS - 5;
	tty_driver *drv = kt_tty_driver("ktest_tty_hupfeed", "ktesthupfeed", nullptr);
	KEXPECT(drv);
	if (!drv)
		return;
	KEXPECT(tty_register_ldisc(disc, &kt_ldisc) == 0);
	tty_struct *tty = kt_tty_init(drv);
	KEXPECT(!IS_ERR(tty));
	if (!IS_ERR(tty)) {
		KEXPECT(tty_set_ldisc(tty, disc) == 0);
		tty_flush_to_ldisc(tty);
		atomic_set(&kt_fed, 0);
		clear_bit(TTY_LDISC, &tty->flags);
		KEXPECT(tty_insert_flip_string(tty, (const unsigned char *)"h", 1) == 1);
		tty_flip_buffer_push(tty);
		tty_flush_to_ldisc(tty);
		KEXPECT(!delayed_work_pending(&tty->buf.work));
		set_bit(TTY_LDISC, &tty->flags);
		tty_vhangup(tty);
		KEXPECT(tty->ldisc->ops->num == disc);
		tty_flush_to_ldisc(tty);
		KEXPECT(atomic_read(&kt_fed) == 1 && kt_fed_char == 'h');
	}
	kt_tty_done(drv, tty);
	KEXPECT(tty_unregister_ldisc(disc) == 0);
}

namespace {
struct kt_switch {
	tty_struct *tty;
	int disc;
	int ret;
	completion done;
};
int kt_switch_fn(void *arg)
{
	kt_switch *s = (kt_switch *)arg;
	s->ret = tty_set_ldisc(s->tty, s->disc);
	complete(&s->done);
	return 0;
}
struct kt_hangup {
	tty_struct *tty;
	completion done;
};
int kt_hangup_fn(void *arg)
{
	kt_hangup *h = (kt_hangup *)arg;
	tty_vhangup(h->tty);
	complete(&h->done);
	return 0;
}
} // namespace

// A hangup while a switch waits for the old discipline to go idle refuses
// the switch; the hangup gave the line a discipline again, and the pty
// partner the switch had halted is usable again too.
KTEST_THREADED(tty_ldisc_switch_refused_by_hangup_frees_the_partner)
{
	static ldisc_ops kt_ldisc = {.magic = TTY_LDISC_MAGIC, .name = "ktest_hupsw_ld"};
	constexpr int disc = NR_LDISCS - 4;
	tty_driver *da = kt_tty_driver("ktest_tty_swa", "ktestswa", nullptr);
	tty_driver *db = kt_tty_driver("ktest_tty_swb", "ktestswb", nullptr);
	KEXPECT(da && db);
	KEXPECT(tty_register_ldisc(disc, &kt_ldisc) == 0);
	tty_struct *a = da ? kt_tty_init(da) : nullptr, *b = db ? kt_tty_init(db) : nullptr;
	KEXPECT(!IS_ERR_OR_NULL(a) && !IS_ERR_OR_NULL(b));
	if (!IS_ERR_OR_NULL(a) && !IS_ERR_OR_NULL(b)) {
		a->link = b;
		b->link = a;
		// A reader inside the discipline keeps the switch waiting.
		tty_ldisc *held = tty_ldisc_ref(a);
		KEXPECT(held);
		static kt_switch sw;
		sw = {.tty = a, .disc = disc, .ret = 1};
		init_completion(&sw.done);
		KEXPECT(!IS_ERR(kthread_run(kt_switch_fn, &sw, "kt-ldisc-sw")));
		for (int i = 0; i < 5000 && test_bit(TTY_LDISC, &b->flags); i++)
			msleep(1);
		KEXPECT(!test_bit(TTY_LDISC, &b->flags));
		// The hangup wakes the reader, which leaves while the hangup
		// waits for it with the line's mutex held.
		static kt_hangup hup;
		hup.tty = a;
		init_completion(&hup.done);
		KEXPECT(!IS_ERR(kthread_run(kt_hangup_fn, &hup, "kt-ldisc-hup")));
		for (int i = 0; i < 5000 && !mutex_is_locked(&a->ldisc_mutex); i++)
			msleep(1);
		msleep(10);
		if (held)
			tty_ldisc_deref(held);
		wait_for_completion(&hup.done);
		wait_for_completion(&sw.done);
		KEXPECT(sw.ret == -EIO);
		KEXPECT(a->ldisc->ops->num == N_TTY && test_bit(TTY_LDISC, &a->flags));
		KEXPECT(test_bit(TTY_LDISC, &b->flags) && !test_bit(TTY_LDISC_CHANGING, &b->flags));
		tty_ldisc *ld = tty_ldisc_ref(b);
		KEXPECT(ld);
		if (ld)
			tty_ldisc_deref(ld);
		a->link = b->link = nullptr;
	}
	if (db)
		kt_tty_done(db, b);
	if (da)
		kt_tty_done(da, a);
	KEXPECT(tty_unregister_ldisc(disc) == 0);
}
