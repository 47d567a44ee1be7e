// Console requests on a console tty: display mode, keyboard mode,
// allocation and switching (automatic or acknowledged by a controlling
// process), resizing and waiting for console events.
#include "vorix/vt_kern.h"
#include "vorix/consolemap.h"
#include "vorix/selection.h"
#include "vorix/capability.h"
#include "vorix/compat.h"
#include "vorix/syscalls.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/tty.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

extern "C" {

// Answers the ioctl calls made on a console tty. vt_ioctl and vt_compat_ioctl hold the kernel lock
// around a body that finds the console in tty->driver_data, works out the caller's right once as
// perm, and switches on the command. The compat body converts the records that differ and passes
// other commands to the native one, which leaves those it does not know to kbd_ioctl. Allocation,
// size and switch mode change under the console mutex. Callers that wait queue a vt_waiter, which
// vt_event_post fills in before waking them.
extern int vt_dont_switch;
extern int kmsg_redirect;
int vc_allocate(unsigned currcons);
void vc_deallocate(unsigned currcons);
int vc_cons_allocated(unsigned i);
void vt_complete_change(vc_data *vc);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void vt_blank_now_ignoring_pokes(void);
void vt_set_vesa_blank_mode(int mode);
void scrollback(vc_data *vc, int lines);
void scrollfront(vc_data *vc, int lines);
int kbd_ioctl(vc_data *vc, tty_struct *tty, unsigned cmd, unsigned long arg, bool perm);
int kbd_shift_state(void);

struct vt_waiter {
	// Waiters live on the sleeper's stack, so each must be off the list before its function
	// returns.
	list_head list;
	// Holds the mask of wanted events while queued; vt_event_post replaces it with the event that
	// came and its two consoles.
	vt_event event;
	int done;
};

static LIST_HEAD(vt_events);
// Guards the list and the fields of the waiters on it.
static DEFINE_SPINLOCK(vt_event_lock);
static DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

void vt_event_post(unsigned event, unsigned old, unsigned new_console)
{
	unsigned long flags;
	int wake = 0;
	spin_lock_irqsave(&vt_event_lock, flags);
	list_head *pos;
	list_for_each(pos, &vt_events) {
		vt_waiter *ve = list_entry(pos, vt_waiter, list);
		// Every waiter whose mask matches is filled in, not just the first.
		if (!(ve->event.event & event))
			continue;
		ve->event.event = event;
		// Callers count consoles from 1: a switch from 0 to 2 is reported as 1 and 3.
		ve->event.oldev = old + 1;
		ve->event.newev = new_console + 1;
		ve->done = 1;
		wake = 1;
	}
	spin_unlock_irqrestore(&vt_event_lock, flags);
	// done is already set by now, so a woken sleeper finds its condition true.
	if (wake)
		wake_up_interruptible(&vt_event_waitqueue);
}

static void vt_event_queue(vt_waiter *vw)
{
	unsigned long flags;
	// Cleared before the waiter is linked, or it could wipe out an event posted straight
	// afterwards.
	vw->done = 0;
	spin_lock_irqsave(&vt_event_lock, flags);
	list_add(&vw->list, &vt_events);
	spin_unlock_irqrestore(&vt_event_lock, flags);
}

static void vt_event_dequeue(vt_waiter *vw)
{
	unsigned long flags;
	spin_lock_irqsave(&vt_event_lock, flags);
	list_del(&vw->list);
	spin_unlock_irqrestore(&vt_event_lock, flags);
}

// An event posted between the wake-up by a signal and the dequeue is
// still this waiter's: done decides, not the way the sleep ended.
static int vt_event_sleep(vt_waiter *vw)
{
	(void)wait_event_interruptible(vt_event_waitqueue, vw->done);
	// Once off the list the waiter can no longer be written to, so done and the event are settled
	// when read below.
	vt_event_dequeue(vw);
	return vw->done ? 0 : -EINTR;
}

static int vt_event_wait(vt_waiter *vw)
{
	vt_event_queue(vw);
	return vt_event_sleep(vw);
}

int vt_waitactive(int n)
{
	vt_waiter vw;
	do {
		// Queued before the test, so a switch that lands in between
		// is seen rather than slept through.
		vw.event.event = VT_EVENT_SWITCH;
		vt_event_queue(&vw);
		// n counts from 1, fg_console from 0.
		if (n == fg_console + 1) {
			vt_event_dequeue(&vw);
			break;
		}
		// A switch to some other console also ends the sleep; the loop then queues and tests
		// again.
		if (vt_event_sleep(&vw) < 0)
			return -EINTR;
	} while (vw.event.newev != (unsigned)n);
	return 0;
}

// A tty stays attached from its open to its shutdown, which comes after
// the last close (later still while a reference keeps the tty): freeing
// the console before then would leave the tty's driver data and the
// shutdown's store pointing into freed memory.
static bool vt_busy(int i)
{
	vc_data *vc = vc_cons_data[i];
	// A console that was never allocated has no vc, and only being in the foreground can make it
	// busy.
	return (vc && vc->tty) || i == fg_console || (vc && vt_holds_selection(vc));
}

// The console's private requests: the subcode is the first byte at up.
int tiocvorix(tty_struct *tty, void *up)
{
	// The tty must be the caller's controlling terminal unless it has the capability; subcode 11
	// asks for the capability in either case.
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned char type;
	if (get_user(type, (unsigned char *)up))
		return -EFAULT;
	switch (type) {
	case 4:
		acquire_console_mutex();
		do_unblank_screen(0);
		release_console_mutex();
		return 0;
	case 6: {
		unsigned char s = (unsigned char)kbd_shift_state();
		// The answer overwrites the subcode byte.
		return put_user(s, (unsigned char *)up) ? -EFAULT : 0;
	}
	case 7: {
		vc_data *f = vc_cons_data[fg_console];
		unsigned char m = f ? (unsigned char)f->mouse_report_mode : 0;
		return put_user(m, (unsigned char *)up) ? -EFAULT : 0;
	}
	case 11: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		unsigned char v;
		// A one-byte argument follows the subcode directly; the line count of TIOCL_SCROLLCONSOLE
		// sits at offset 4 instead.
		if (get_user(v, (unsigned char *)up + 1))
			return -EFAULT;
		kmsg_redirect = v;
		return 0;
	}
	case 12:
		// Given as the call's result and counted from 0, unlike the numbers in the VT_ commands.
		return fg_console;
	case TIOCL_BLANKSCREEN:
		vt_blank_now_ignoring_pokes();
		return 0;
	case 15:
		return console_blanked;
	case 17:
		return put_user((unsigned char)kmsg_redirect, (unsigned char *)up) ? -EFAULT : 0;
	case TIOCL_SETSEL: {
		acquire_console_mutex();
		int ret = set_selection((const tiocl_selection *)((char *)up + 1), tty);
		release_console_mutex();
		return ret;
	}
	case TIOCL_PASTESEL:
		return paste_selection(tty);
	case TIOCL_SELLOADLUT:
		return sel_loadlut((const char *)up);
	case TIOCL_SETVESABLANK: {
		unsigned char v;
		if (get_user(v, (unsigned char *)up + 1))
			return -EFAULT;
		vt_set_vesa_blank_mode(v < 4 ? v : 0);
		return 0;
	}
	case TIOCL_SCROLLCONSOLE: {
		int lines;
		if (get_user(lines, (int *)((char *)up + 4)))
			return -EFAULT;
		vc_data *f = vc_cons_data[fg_console];
		// The sign picks the direction, and 0 scrolls nothing.
		if (f && lines > 0)
			scrollfront(f, lines);
		else if (f && lines < 0)
			scrollback(f, -lines);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

} // extern "C"

// PIO_FONTX / GIO_FONTX on the foreground console, for both layouts of
// the record cfd, read from up: a get gives back the font's height and
// count there.
template <class Desc> static int fontx_op(unsigned cmd, bool perm, void *up, Desc *cfd, unsigned char *data)
{
	// Templates cannot have C linkage, which is why this one and fetch_arg stand between the two
	// extern "C" blocks.
	if (cmd == PIO_FONTX && !perm)
		return -EPERM;
	vc_data *fg = vc_cons_data[fg_console];
	if (!fg)
		return -ENOIOCTLCMD;
	// The glyph pointer comes separately from cfd because a 32-bit caller's has to be widened
	// first.
	console_font_op op = {cmd == PIO_FONTX ? (unsigned)KD_FONT_OP_SET : (unsigned)KD_FONT_OP_GET,
			      KD_FONT_FLAG_OLD, 8, cfd->charheight, cfd->charcount, data};
	int ret = con_font_op(fg, &op);
	// Only a get that succeeded goes on to write the record back.
	if (ret || cmd == PIO_FONTX)
		return ret;
	cfd->charheight = (unsigned short)op.height;
	cfd->charcount = (unsigned short)op.charcount;
	return copy_to_user(up, cfd, sizeof(*cfd)) ? -EFAULT : 0;
}

// KDFONTOP in either layout: anyone may read the font, only the
// console's owner change it.
static int font_op(vc_data *vc, bool perm, console_font_op *op)
{
	if (!perm && op->op != KD_FONT_OP_GET)
		return -EPERM;
	return con_font_op(vc, op);
}

// A command that changes the consoles: the caller's right, then its record.
template <class T> static int fetch_arg(bool perm, void *up, T *arg)
{
	// Tested before the copy, so a caller without the right gets EPERM even with a bad pointer.
	if (!perm)
		return -EPERM;
	return copy_from_user(arg, up, sizeof(*arg)) ? -EFAULT : 0;
}

// Every allocated console takes the size; a scan-line count or font
// height of 0 leaves each console's own. The first failure stops it.
static int resize_all(unsigned cols, unsigned rows, unsigned scan_lines, unsigned font_height)
{
	int ret = 0;
	acquire_console_mutex();
	// Consoles resized before a failure keep their new size. With none allocated the result is 0.
	for (int i = 0; i < MAX_NR_CONSOLES && !ret; i++) {
		vc_data *v = vc_cons_data[i];
		if (!v)
			continue;
		// Stored before vc_resize, so that the resize already finds the new values.
		if (scan_lines)
			v->scan_lines = scan_lines;
		if (font_height)
			v->font.height = font_height;
		v->resize_from_user = 1;
		ret = vc_resize(v, cols, rows);
	}
	release_console_mutex();
	return ret;
}

// The caller takes the console's switching over, in the given mode.
static void take_switch(vc_data *v, const vt_mode &mode)
{
	// Called with the console mutex held.
	v->switch_mode = mode;
	v->switch_mode.frsig = 0;
	// The old owner's reference is dropped and one taken on the caller's pid, so switch_owner
	// stays valid after that process exits.
	put_pid(v->switch_owner);
	v->switch_owner = get_pid(task_pid(current));
}

// Console n (from 0) is allocated, given a switch mode where one is
// asked for, and switched to.
static int activate(unsigned n, const vt_mode *mode)
{
	// Allocation and mode share one hold of the mutex, so the console cannot be freed by
	// VT_DISALLOCATE in between. The switch itself is asked for after the release.
	acquire_console_mutex();
	int ret = vc_allocate(n);
	if (!ret && mode)
		take_switch(vc_cons_data[n], *mode);
	release_console_mutex();
	if (ret)
		return ret;
	(void)set_console((int)n);
	return 0;
}

extern "C" {

static int vt_ioctl_locked(tty_struct *tty, file *, unsigned cmd, unsigned long arg)
{
	vc_data *vc = (vc_data *)tty->driver_data;
	void *up = (void *)arg;
	// Tested before anything uses vc.
	if (!vc || !vc_cons_allocated(vc->num))
		return -ENOIOCTLCMD;
	// Computed here but tested by each command, since many of the reads need no right.
	bool perm = current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);

	switch (cmd) {
	case KDGKBTYPE:
		return put_user((unsigned char)KB_101, (unsigned char *)up) ? -EFAULT : 0;
	case KDSETMODE: {
		if (!perm)
			return -EPERM;
		unsigned mode;
		// The values 2 and 3 are taken as text mode too.
		switch (arg) {
		case KD_GRAPHICS:
			mode = KD_GRAPHICS;
			break;
		case 2:
		case 3:
		case KD_TEXT:
			mode = KD_TEXT;
			break;
		default:
			return -EINVAL;
		}
		// Setting the mode it already has neither blanks nor unblanks the screen.
		if (vc->mode == mode)
			return 0;
		vc->mode = (unsigned char)mode;
		// A console in the background only records its mode; the screen belongs to another.
		if (vc->num != fg_console)
			return 0;
		acquire_console_mutex();
		if (mode == KD_TEXT)
			do_unblank_screen(1);
		else
			do_blank_screen(1);
		release_console_mutex();
		return 0;
	}
	case KDGETMODE:
		return put_user((int)vc->mode, (int *)up) ? -EFAULT : 0;
	case KDMAPDISP:
	case KDUNMAPDISP:
		return -EINVAL;
	case TIOCVORIX:
		return tiocvorix(tty, up);
	case KDADDIO:
	case KDDELIO:
		// One port, which has to lie in the same range that KDENABIO opens as a whole.
		if (arg < GPFIRST || arg > GPLAST)
			return -EINVAL;
		return sys_ioperm(arg, 1, cmd == KDADDIO) ? -ENXIO : 0;
	case KDENABIO:
	case KDDISABIO:
		return sys_ioperm(GPFIRST, GPNUM, cmd == KDENABIO) ? -ENXIO : 0;
	case PIO_FONT:
	case GIO_FONT: {
		if (cmd == PIO_FONT && !perm)
			return -EPERM;
		vc_data *fg = vc_cons_data[fg_console];
		if (!fg)
			return -ENOIOCTLCMD;
		// This command carries nothing but the glyph data at up, so width, height and count are
		// supplied here.
		console_font_op op = cmd == PIO_FONT
					     ? console_font_op{KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0,
							       256, (unsigned char *)up}
					     : console_font_op{KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, (unsigned char *)up};
		return con_font_op(fg, &op);
	}
	case PIO_FONTX:
	case GIO_FONTX: {
		consolefontdesc cfd;
		if (copy_from_user(&cfd, up, sizeof(cfd)))
			return -EFAULT;
		return fontx_op(cmd, perm, up, &cfd, (unsigned char *)cfd.chardata);
	}
	case VT_RESIZEX: {
		vt_consize vc_sz;
		if (int ret = fetch_arg(perm, up, &vc_sz))
			return ret;
		unsigned ll = vc_sz.v_rows, cc = vc_sz.v_cols, vlin = vc_sz.v_vlin, clin = vc_sz.v_clin;
		// A missing scan-line count is borrowed from this console for the division below only.
		if (!vlin)
			vlin = vc->scan_lines;
		// Rows follow from scan lines and font height: 400 / 16 gives 25. Rows that were given
		// must match the quotient exactly; 0 is filled in from it.
		if (clin) {
			if (ll) {
				if (ll != vlin / clin)
					return -EINVAL;
			} else
				ll = vlin / clin;
		}
		// Columns work the same way: 640 / 8 gives 80. A zero in either field skips the check.
		if (vc_sz.v_vcol && vc_sz.v_ccol) {
			if (cc) {
				if (cc != vc_sz.v_vcol / vc_sz.v_ccol)
					return -EINVAL;
			} else
				cc = vc_sz.v_vcol / vc_sz.v_ccol;
		}
		if (clin > 32)
			return -EINVAL;
		// The record's own values are passed on, not vlin, so a 0 still leaves each console its
		// own setting.
		return resize_all(cc, ll, vc_sz.v_vlin, vc_sz.v_clin);
	}
	case KDFONTOP: {
		console_font_op op;
		if (copy_from_user(&op, up, sizeof(op)))
			return -EFAULT;
		if (int ret = font_op(vc, perm, &op))
			return ret;
		// The whole record goes back, as a get reports its result in the fields.
		return copy_to_user(up, &op, sizeof(op)) ? -EFAULT : 0;
	}
	case PIO_FONTRESET:
		if (!perm)
			return -EPERM;
		return -ENOSYS;
	case GIO_CMAP:
		return con_get_cmap((unsigned char *)up);
	case PIO_CMAP:
		if (!perm)
			return -EPERM;
		return con_set_cmap((const unsigned char *)up);
	case GIO_SCRNMAP:
		return con_get_trans_old((unsigned char *)up);
	case PIO_SCRNMAP:
		if (!perm)
			return -EPERM;
		return con_set_trans_old((const unsigned char *)up);
	case GIO_UNISCRNMAP:
		return con_get_trans_new((u16 *)up);
	case PIO_UNISCRNMAP:
		if (!perm)
			return -EPERM;
		return con_set_trans_new((const u16 *)up);
	case PIO_UNIMAPCLR: {
		unimapinit ui;
		if (int ret = fetch_arg(perm, up, &ui))
			return ret;
		acquire_console_mutex();
		int ret = con_clear_unimap(vc, &ui);
		release_console_mutex();
		return ret;
	}
	case PIO_UNIMAP:
	case GIO_UNIMAP: {
		unimapdesc ud;
		if (copy_from_user(&ud, up, sizeof(ud)))
			return -EFAULT;
		int ret;
		if (cmd == PIO_UNIMAP) {
			if (!perm)
				return -EPERM;
			acquire_console_mutex();
			ret = con_set_unimap(vc, ud.entry_ct, ud.entries);
			release_console_mutex();
			return ret;
		}
		if (!access_ok(VERIFY_WRITE, ud.entries, ud.entry_ct * sizeof(unipair)))
			return -EFAULT;
		// Without the right, only the map of the console now on screen can be read.
		if (!perm && fg_console != vc->num)
			return -EPERM;
		acquire_console_mutex();
		// The count goes straight to the caller's record, whose entry_ct is passed by address.
		ret = con_get_unimap(vc, ud.entry_ct, &((unimapdesc *)up)->entry_ct, ud.entries);
		release_console_mutex();
		return ret;
	}
	case VT_OPENQRY: {
		int i;
		for (i = 0; i < MAX_NR_CONSOLES; ++i) {
			vc_data *v = vc_cons_data[i];
			// Free means not allocated, without a tty, or with a tty nobody has open.
			if (!v || !v->tty || !v->tty->count)
				break;
		}
		// Reported from 1, or -1 when all are in use.
		int ival = i < MAX_NR_CONSOLES ? i + 1 : -1;
		return put_user(ival, (int *)up) ? -EFAULT : 0;
	}
	case VT_GETMODE: {
		acquire_console_mutex();
		// Copied under the mutex so that its fields belong to one setting; the copy to the caller
		// needs no lock.
		vt_mode tmp = vc->switch_mode;
		release_console_mutex();
		return copy_to_user(up, &tmp, sizeof(tmp)) ? -EFAULT : 0;
	}
	case VT_SETMODE: {
		vt_mode tmp;
		if (int ret = fetch_arg(perm, up, &tmp))
			return ret;
		if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
			return -EINVAL;
		acquire_console_mutex();
		take_switch(vc, tmp);
		// A switch still awaiting the previous owner's answer is dropped, so the new owner starts
		// with none pending.
		vc->switch_target = -1;
		release_console_mutex();
		return 0;
	}
	case VT_GETSTATE: {
		vt_stat *vtstat = (vt_stat *)up;
		// Bit 0 is always set and console i has bit i + 1: with consoles 0 and 2 open the result
		// is 1 + 2 + 8 = 11.
		unsigned state = 1;
		if (put_user((unsigned short)(fg_console + 1), &vtstat->v_active))
			return -EFAULT;
		// Sixteen bits hold consoles 0..14 only.
		for (int i = 0; i < 15; ++i) {
			vc_data *v = vc_cons_data[i];
			if (v && v->tty && v->tty->count)
				state |= 2u << i;
		}
		return put_user((unsigned short)state, &vtstat->v_state) ? -EFAULT : 0;
	}
	case VT_ACTIVATE: {
		if (!perm)
			return -EPERM;
		// Numbers run from 1, so 0 must be refused before the subtraction below.
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return activate((unsigned)arg - 1, nullptr);
	}
	case VT_SETACTIVATE: {
		struct {
			unsigned console;
			vt_mode mode;
		} vsa;
		if (int ret = fetch_arg(perm, up, &vsa))
			return ret;
		if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
			return -ENXIO;
		// Checked before activate, so a bad mode neither allocates nor switches anything.
		if (vsa.mode.mode != VT_AUTO && vsa.mode.mode != VT_PROCESS)
			return -EINVAL;
		return activate(vsa.console - 1, &vsa.mode);
	}
	case VT_WAITACTIVE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return vt_waitactive((int)arg);
	case VT_RELDISP: {
		if (!perm)
			return -EPERM;
		// Only a console under process control has a switch to acknowledge.
		if (vc->switch_mode.mode != VT_PROCESS)
			return -EINVAL;
		int ret = 0;
		acquire_console_mutex();
		// With a switch pending, 0 refuses it and any other value lets it go ahead. With none
		// pending, only VT_ACKACQ is accepted.
		if (vc->switch_target >= 0) {
			if (arg == 0)
				vc->switch_target = -1;
			else {
				int newvt = vc->switch_target;
				// Cleared before the allocation, so the request is answered once and does not stay
				// pending if that fails.
				vc->switch_target = -1;
				ret = vc_allocate((unsigned)newvt);
				if (!ret)
					vt_complete_change(vc_cons_data[newvt]);
			}
		} else if (arg != VT_ACKACQ)
			ret = -EINVAL;
		release_console_mutex();
		return ret;
	}
	case VT_DISALLOCATE:
		if (arg > MAX_NR_CONSOLES)
			return -ENXIO;
		acquire_console_mutex();
		// 0 frees every console that is not busy. Console 0 is kept on both paths: the loop starts
		// at 1, and asking for it alone gives EBUSY or 0 without freeing it.
		if (arg == 0) {
			for (int i = 1; i < MAX_NR_CONSOLES; i++)
				if (!vt_busy(i))
					vc_deallocate((unsigned)i);
		} else {
			int n = (int)arg - 1;
			if (vt_busy(n)) {
				// This return leaves early and has to drop the mutex itself.
				release_console_mutex();
				return -EBUSY;
			}
			if (n)
				vc_deallocate((unsigned)n);
		}
		release_console_mutex();
		return 0;
	case VT_RESIZE: {
		vt_sizes sz;
		if (int ret = fetch_arg(perm, up, &sz))
			return ret;
		return resize_all(sz.v_cols, sz.v_rows, 0, 0);
	}
	case VT_LOCKSWITCH:
		// Owning the tty is not enough here, as the lock holds for all consoles.
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_dont_switch = 1;
		return 0;
	case VT_UNLOCKSWITCH:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_dont_switch = 0;
		return 0;
	case VT_GETHIFONTMASK:
		return put_user(vc->glyph_bit8_mask, (unsigned short *)up) ? -EFAULT : 0;
	case VT_WAITEVENT: {
		vt_waiter vw;
		if (copy_from_user(&vw.event, up, sizeof(vt_event)))
			return -EFAULT;
		// Event bits outside the known set are refused rather than waited for.
		if (vw.event.event & ~VT_MAX_EVENT)
			return -EINVAL;
		// The waiter is taken off the list on both outcomes, so vw can go out of scope after
		// either return.
		if (vt_event_wait(&vw) < 0)
			return -EINTR;
		return copy_to_user(up, &vw.event, sizeof(vt_event)) ? -EFAULT : 0;
	}
	}
	// Commands without a case above go to the keyboard code, along with the right already worked
	// out.
	return kbd_ioctl(vc, tty, cmd, arg, perm);
}

int vt_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg)
{
	// The body returns from many places; wrapping it keeps lock and unlock paired on all of them.
	lock_kernel();
	int ret = vt_ioctl_locked(tty, file, cmd, arg);
	unlock_kernel();
	return ret;
}

// The three records whose layout differs for 32-bit callers.
struct compat_consolefontdesc {
	unsigned short charcount;
	unsigned short charheight;
	// A 32-bit address, to be widened with compat_ptr before use.
	compat_uptr_t chardata;
};
struct compat_console_font_op {
	unsigned int op, flags, width, height, charcount;
	compat_uptr_t data;
};
struct compat_unimapdesc {
	unsigned short entry_ct;
	compat_uptr_t entries;
};
// The sizes are 2 + 2 + 4, six times 4, and 2 + 2 of padding + 4. If a layout drifted, the copies
// from the caller would put fields in the wrong places, so the build stops instead.
static_assert(sizeof(compat_consolefontdesc) == 8);
static_assert(sizeof(compat_console_font_op) == 24);
static_assert(sizeof(compat_unimapdesc) == 8);

static long vt_compat_locked(tty_struct *tty, file *file, unsigned cmd, unsigned long arg)
{
	vc_data *vc = (vc_data *)tty->driver_data;
	void *up = compat_ptr((compat_uptr_t)arg);
	if (!vc || !vc_cons_allocated(vc->num))
		return -ENOIOCTLCMD;
	bool perm = current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
	switch (cmd) {
	case PIO_FONTX:
	case GIO_FONTX: {
		compat_consolefontdesc cfd;
		if (copy_from_user(&cfd, up, sizeof(cfd)))
			return -EFAULT;
		// Nowhere to put the glyphs: nothing asked of the console.
		if (cmd == GIO_FONTX && !cfd.chardata)
			return 0;
		return fontx_op(cmd, perm, up, &cfd, (unsigned char *)compat_ptr(cfd.chardata));
	}
	case KDFONTOP: {
		compat_console_font_op cop;
		if (copy_from_user(&cop, up, sizeof(cop)))
			return -EFAULT;
		// The old-layout flag is always added for these callers, and shows in the flags written
		// back to them.
		console_font_op op = {cop.op, cop.flags | KD_FONT_FLAG_OLD, cop.width, cop.height, cop.charcount,
				      (unsigned char *)compat_ptr(cop.data)};
		if (int ret = font_op(vc, perm, &op))
			return ret;
		// data is left out, so the caller gets its own pointer back unchanged.
		cop.op = op.op;
		cop.flags = op.flags;
		cop.width = op.width;
		cop.height = op.height;
		cop.charcount = op.charcount;
		return copy_to_user(up, &cop, sizeof(cop)) ? -EFAULT : 0;
	}
	case PIO_UNIMAP:
	case GIO_UNIMAP: {
		compat_unimapdesc cud;
		if (copy_from_user(&cud, up, sizeof(cud)))
			return -EFAULT;
		unipair *entries = (unipair *)compat_ptr(cud.entries);
		// Checked for both commands, before the mutex is taken.
		if (!access_ok(VERIFY_WRITE, entries, cud.entry_ct * sizeof(unipair)))
			return -EFAULT;
		int ret;
		acquire_console_mutex();
		// A refusal sets ret instead of returning, so all paths leave through the one release
		// below.
		if (cmd == PIO_UNIMAP)
			ret = perm ? con_set_unimap(vc, cud.entry_ct, entries) : -EPERM;
		else if (!perm && fg_console != vc->num)
			ret = -EPERM;
		else
			ret = con_get_unimap(vc, cud.entry_ct, &((compat_unimapdesc *)up)->entry_ct, entries);
		release_console_mutex();
		return ret;
	}
	}
	// The other records have one layout for both kinds of caller, so only the argument had to be
	// converted.
	return vt_ioctl_locked(tty, file, cmd, (unsigned long)up);
}

long vt_compat_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg)
{
	lock_kernel();
	long ret = vt_compat_locked(tty, file, cmd, arg);
	unlock_kernel();
	return ret;
}

} // extern "C"
