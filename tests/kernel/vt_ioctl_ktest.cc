// Console requests from the kernel side: a console whose tty is still
// attached (closed but not yet shut down) is not freed under it.
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/tty.h"
#include "vorix/vt.h"
#include "vorix/vt_kern.h"

extern "C" int vc_cons_allocated(unsigned i);
extern "C" void vc_deallocate(unsigned currcons);
extern "C" int vt_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);

// The tty below never went through a file open, so its count is 0 as
// after the last close, while the console still holds it until shutdown.
KTEST_THREADED(vt_disallocate_waits_for_the_tty_shutdown)
{
	acquire_console_mutex();
	bool busy = fg_console == 9 || vc_cons_allocated(9);
	release_console_mutex();
	if (busy)
		KTEST_SKIP("console 10 in use");
	tty_struct *tty = alloc_tty_struct();
	if (!tty)
		KTEST_SKIP("no memory");
	initialize_tty_struct(tty, console_driver, 9);
	if (tty_init_termios(tty) || tty->ops->open(tty, nullptr)) {
		free_tty_struct(tty);
		KTEST_SKIP("console 10 cannot be opened");
	}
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
