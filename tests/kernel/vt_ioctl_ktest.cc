// Consoles freed and allocated again from the kernel side: a console whose
// tty is still attached (closed but not yet shut down) is not freed under
// it, and bytes queued for a console that went do not reach its successor.
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/tty.h"
#include "vorix/vt.h"
#include "vorix/vt_kern.h"
#include "vorix/workqueue.h"
#include "ktest_log.h"
#include "ktest_vt.h"

extern "C" int vc_cons_allocated(unsigned i);
extern "C" int vc_allocate(unsigned currcons);
extern "C" void vc_deallocate(unsigned currcons);
extern "C" int vc_resize(vc_data *vc, unsigned cols, unsigned rows);
extern "C" int vt_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);

// The tty below never went through a file open, so its count is 0 as
// after the last close, while the console still holds it until shutdown.
KTEST_THREADED(vt_disallocate_waits_for_the_tty_shutdown)
{
	tty_struct *tty = ktest_open_console10(__t);
	if (!tty)
		return;
	vc_data *vc = vc_cons_data[9];
	KEXPECT(tty->count == 0 && vc && vc->tty == tty);
	KEXPECT(vt_ioctl(tty, nullptr, VT_DISALLOCATE, 10) == -EBUSY);
	KEXPECT(vt_ioctl(tty, nullptr, VT_DISALLOCATE, 0) == 0);
	acquire_console_mutex();
	bool kept = vc_cons_data[9] == vc;
	KEXPECT(kept);
	// Shut down: now it goes.
	if (kept)
		vc->tty = nullptr;
	release_console_mutex();
	if (kept) {
		KEXPECT(vt_ioctl(tty, nullptr, VT_DISALLOCATE, 10) == 0);
		KEXPECT(!vc_cons_allocated(9));
	}
	acquire_console_mutex();
	if (vc_cons_allocated(9) && vc_cons_data[9] == vc) {
		vc->tty = nullptr;
		vc_deallocate(9);
	}
	release_console_mutex();
	free_tty_struct(tty);
}

// A write that finds the console mutex taken with interrupts off queues
// its bytes; the console goes (its tty shut down) before the queue is
// drained, and a new console 10 starts with a cleared screen.
KTEST_THREADED(vt_queued_bytes_die_with_their_console)
{
	tty_struct *tty = ktest_open_console10(__t);
	if (!tty)
		return;
	acquire_console_mutex();
	int queued = ktest_write_queued_xy(tty);
	vc_cons_data[9]->tty = nullptr;
	vc_deallocate(9);
	int ret = vc_allocate(9);
	release_console_mutex();
	flush_scheduled_work();
	KEXPECT(queued == 2);
	KEXPECT(ret == 0);
	acquire_console_mutex();
	if (!ret) {
		vc_data *vc = vc_cons_data[9];
		KEXPECT((((u16 *)vc->origin)[0] & 0xff) == ' ');
		KEXPECT((((u16 *)vc->origin)[1] & 0xff) == ' ');
		vc_deallocate(9);
	}
	release_console_mutex();
	free_tty_struct(tty);
}

// The largest size a user may ask for is more than memory can give: the
// console keeps its size and the request fails quietly.
KTEST_THREADED(vt_resize_beyond_memory_fails_quietly)
{
	acquire_console_mutex();
	vc_data *vc = vc_cons_data[fg_console];
	unsigned cols = vc->cols, rows = vc->rows;
	u16 *buffer = vc->screen_buffer;
	unsigned from = log_end;
	int ret = vc_resize(vc, 32767, 32767);
	release_console_mutex();
	KEXPECT(ret == -ENOMEM);
	KEXPECT(vc->cols == cols && vc->rows == rows && vc->screen_buffer == buffer);
	KEXPECT(!logged_since(from, "WARNING"));
}
