#pragma once
// Console drivers as the kernel log sees them (kernel/printk.cc). A driver
// owns its record and registers it; the log links it into
// console_drivers, whose head is the preferred console.
#include "vorix/types.h"
#include "vorix/compiler.h"

#define CONSOLE_REPLAY_LOG 0x1	/* write the whole buffered log when enabled */
#define CONSOLE_PREFERRED 0x2	/* backs /dev/console */
#define CONSOLE_ENABLED 0x4
#define CONSOLE_EARLY 0x8	/* boot console, replaced by the first real one */
#define CONSOLE_ANY_CPU 0x10	/* may write from a processor not yet online */
#define CONSOLE_EARLY_HW 0x40	/* an early console driving its hardware itself */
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
	short index;	/* negative: any, chosen at registration */
	int cflag;
	void *data;
	console *next;
};

// Drivers in loadable modules fill this record.
static_assert(sizeof(console) == 88);
static_assert(__builtin_offsetof(console, write) == 16);
static_assert(__builtin_offsetof(console, early_setup) == 56);
static_assert(__builtin_offsetof(console, flags) == 64);
static_assert(__builtin_offsetof(console, index) == 66);
static_assert(__builtin_offsetof(console, cflag) == 68);
static_assert(__builtin_offsetof(console, data) == 72);
static_assert(__builtin_offsetof(console, next) == 80);

#define for_each_console(con) for (con = console_drivers; con != nullptr; con = con->next)

__BEGIN_C
// console_drivers and the flags of registered consoles change only under
// the console mutex.
extern console *console_drivers;
// Receives all output while an oops or a stack dump is printed (the serial
// driver sets it when its first port registers).
extern console *cri_msg_con_driver;
extern int console_set_on_cmdline;
extern int console_suspend_enabled;
extern int oops_in_progress;
extern int dump_stack_in_progress;

void register_console(console *con);
// 0, or 1 if the console was not registered.
int unregister_console(console *con);
void console_stop(console *con);
void console_start(console *con);
tty_driver *console_device(int *index);
void console_unblank(void);
void suspend_console(void);
void resume_console(void);

// The console mutex: whoever holds it owns every console. Acquiring may
// sleep (never from interrupt context); the try variant returns 0 when
// taken and -1 when held elsewhere or the consoles are suspended; release
// writes the pending log text to the consoles before unlocking.
void acquire_console_mutex(void);
int try_acquire_console_mutex(void);
void release_console_mutex(void);
int is_console_locked(void);
void console_conditional_schedule(void);

// A "console=" selection made by platform code; -E2BIG when all slots are
// in use.
int add_preferred_console(char *name, int idx, char *options);
// Renames the first selection of name/idx; the slot number, or -1.
int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options);
void console_init(void);
__END_C
