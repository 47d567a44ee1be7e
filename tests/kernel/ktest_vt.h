#pragma once
// Console 10 opened from the kernel side, as a tty that never went through
// a file open: its count is 0 as after the last close, while the console
// holds it until shutdown.
#include "asm/irqflags.h"
#include "vorix/console.h"
#include "vorix/ktest.h"
#include "vorix/tty.h"
#include "vorix/vt_kern.h"

extern "C" int vc_cons_allocated(unsigned i);

// The tty, or null with the test skipped: console 10 in use, no memory,
// or an open that failed.
static inline tty_struct *ktest_open_console10(ktest_state *t)
{
	acquire_console_mutex();
	bool busy = fg_console == 9 || vc_cons_allocated(9);
	release_console_mutex();
	if (busy) {
		t->skipped = "console 10 in use";
		return nullptr;
	}
	tty_struct *tty = alloc_tty_struct();
	if (!tty) {
		t->skipped = "no memory";
		return nullptr;
	}
	initialize_tty_struct(tty, console_driver, 9);
	if (tty_init_termios(tty) || tty->ops->open(tty, nullptr)) {
		free_tty_struct(tty);
		t->skipped = "console 10 cannot be opened";
		return nullptr;
	}
	return tty;
}

// "xy" written to tty with interrupts off while the caller holds the
// console mutex: the write cannot take the console and queues the bytes.
static inline int ktest_write_queued_xy(tty_struct *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	int queued = tty->ops->write(tty, (const unsigned char *)"xy", 2);
	local_irq_restore(flags);
	return queued;
}
