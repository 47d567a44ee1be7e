#pragma once
// Console 10 opened from the kernel side, as a tty that never went through
// a file open: its count is 0 as after the last close, while the console
// holds it until shutdown.
#include "vorix/console.h"
#include "vorix/tty.h"
#include "vorix/vt_kern.h"

extern "C" int vc_cons_allocated(unsigned i);

// The tty, or null with *why saying what kept it from the test: console
// 10 in use, no memory, or an open that failed.
static inline tty_struct *ktest_open_console10(const char **why)
{
	acquire_console_mutex();
	bool busy = fg_console == 9 || vc_cons_allocated(9);
	release_console_mutex();
	if (busy) {
		*why = "console 10 in use";
		return nullptr;
	}
	tty_struct *tty = alloc_tty_struct();
	if (!tty) {
		*why = "no memory";
		return nullptr;
	}
	initialize_tty_struct(tty, console_driver, 9);
	if (tty_init_termios(tty) || tty->ops->open(tty, nullptr)) {
		free_tty_struct(tty);
		*why = "console 10 cannot be opened";
		return nullptr;
	}
	return tty;
}
