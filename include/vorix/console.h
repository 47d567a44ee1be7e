#pragma once
// Console drivers as the kernel log sees them.
#include "vorix/types.h"

#define CONSOLE_REPLAY_LOG 0x1
#define CONSOLE_PREFERRED 0x2
#define CONSOLE_ENABLED 0x4
#define CONSOLE_EARLY 0x8
#define CONSOLE_ANY_CPU 0x10
// Historical names used by drivers.
#define CON_PRINTBUFFER CONSOLE_REPLAY_LOG
#define CON_CONSDEV CONSOLE_PREFERRED
#define CON_ENABLED CONSOLE_ENABLED
#define CON_BOOT CONSOLE_EARLY
#define CON_ANYTIME CONSOLE_ANY_CPU

struct tty_driver;

struct console {
	char name[16];
	void (*write)(console *, const char *, unsigned);
	int (*read)(console *, char *, unsigned);
	tty_driver *(*device)(console *, int *);
	void (*unblank)(void);
	int (*setup)(console *, char *);
	int (*early_setup)(void);
	short flags;
	short index;
	int cflag;
	void *data;
	console *next;
};

__BEGIN_C
extern console *console_drivers;
extern int console_set_on_cmdline;
extern int oops_in_progress;
extern int dump_stack_in_progress;

void register_console(console *con);
int unregister_console(console *con);
void console_stop(console *con);
void console_start(console *con);
tty_driver *console_device(int *index);
void console_unblank(void);
void suspend_console(void);
void resume_console(void);
void acquire_console_mutex(void);
int try_acquire_console_mutex(void);
void release_console_mutex(void);
int is_console_locked(void);
void console_conditional_schedule(void);
int add_preferred_console(char *name, int idx, char *options);
int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options);
void console_init(void);
__END_C
