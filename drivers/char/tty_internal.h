#pragma once
// Shared between the terminal core's files; not for drivers.
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/tty.h"
#include "vorix/tty_major.h"

struct device;

__BEGIN_C
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;
void do_tty_hangup(work_item *work);
void do_SAK_work(work_item *work);
void session_clear_tty(pid *session);
void __proc_set_tty(task_struct *tsk, tty_struct *tty);

// Device registration with the device model (tty_device.cc).
[[nodiscard]] int tty_class_create(void);
device *tty_device_create(dev_t devt, const char *name, device *parent);
void tty_device_destroy(dev_t devt);

// The /proc/tty side (tty_proc.cc): a registered discipline's name ("" for
// none given) or null, and the driver files.
const char *tty_ldisc_name(int disc);
void tty_proc_driver_added(tty_driver *driver);
void tty_proc_driver_removed(tty_driver *driver);
__END_C

static inline pid *tty_task_pgrp(task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
static inline pid *tty_task_session(task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }

// Every task attached to pid through type; caller holds the task-list lock.
#define for_each_pid_task(p, pidp, type)                                                          \
	for (hlist_node *__n = (pidp) ? (pidp)->tasks[type].first : nullptr;                        \
	     __n && ((p) = hlist_entry(__n, task_struct, pids[type].node), true); __n = __n->next)

// Sleeps on wq until cond holds, a signal arrives (interruptible state only)
// or timeout jiffies pass: the jiffies left (at least 1) when cond holds, 0
// on time-out, -ERESTARTSYS on a signal.
#define tty_wait_event_timeout(wq, cond, timeout, state)                    \
	({                                                                  \
		long __t = (timeout), __r;                                  \
		DEFINE_WAIT(__w);                                           \
		for (;;) {                                                  \
			prepare_to_wait(&(wq), &__w, (state));              \
			if (cond) {                                         \
				__r = __t ? __t : 1;                        \
				break;                                      \
			}                                                   \
			if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) { \
				__r = -ERESTARTSYS;                         \
				break;                                      \
			}                                                   \
			if (!__t) {                                         \
				__r = 0;                                    \
				break;                                      \
			}                                                   \
			__t = schedule_timeout(__t);                        \
		}                                                           \
		finish_wait(&(wq), &__w);                                   \
		__r;                                                        \
	})
