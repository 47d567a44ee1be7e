#pragma once
// The emergency command keys.
#include "vorix/compiler.h"

struct tty_struct;

// Action groups an enable mask may allow.
#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100

struct sysrq_key_op {
	void (*handler)(int key, tty_struct *tty);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

__BEGIN_C
extern int __sysrq_enabled;
void handle_sysrq(int key, tty_struct *tty);
void __handle_sysrq(int key, tty_struct *tty, int check_mask);
const sysrq_key_op *__sysrq_get_key_op(int key);
int register_sysrq_key(int key, const sysrq_key_op *op);
int unregister_sysrq_key(int key, const sysrq_key_op *op);

void sysrq_timer_list_show(void);
// Actions whose subsystems are not all built (kernel/pending).
void emergency_remount(void);
void emergency_thaw_all(void);
void normalize_rt_tasks(void);
void sysrq_unraw_console(void);
void sysrq_sak_console(void);
__END_C
