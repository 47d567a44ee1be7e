#pragma once
// State of the kernel log that crash dumps and the log's tests look at.
// Everything here belongs to kernel/printk.cc and is guarded as noted.
#include "vorix/console.h"
#include "vorix/mutex.h"
#include "vorix/spinlock_types.h"

#define __LOG_BUF_LEN (1 << 17)
#define MAX_CMDLINECONSOLES 8

// One "console=" selection.
struct console_cmdline {
	char name[8];	/* empty: end of the list */
	int index;
	char *options;
};

__BEGIN_C
extern spinlock_t logbuf_lock;
// Under logbuf_lock. The indices run free; index i is at
// log_buf[i & (log_buf_len - 1)].
extern char __log_buf[__LOG_BUF_LEN];
extern char *log_buf;
extern int log_buf_len;
extern unsigned log_start;	/* next character for a syslog reader */
extern unsigned con_start;	/* next character for the consoles */
extern unsigned log_end;	/* one past the last character written */
extern unsigned logged_chars;	/* since the last clear, at most log_buf_len */
extern unsigned printk_cpu;	/* holder of logbuf_lock inside vprintk */
extern int new_text_line;	/* the next character starts a line */
// Under the console mutex: level of the line console output is in.
extern int msg_level;
// Owns every console (acquire_console_mutex and its kin).
extern mutex console_mutex;

// Under the console mutex.
extern console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int selected_console;
extern int preferred_console;

extern int ignore_loglevel;
// Under logbuf_lock, as the syslog call changes it with the level.
extern int saved_console_loglevel;
extern bool printk_time;
extern int boot_delay;
extern unsigned long long loops_per_msec;
__END_C
