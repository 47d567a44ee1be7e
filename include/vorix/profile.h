#pragma once
// Kernel profiling: hits per bucket of kernel text, read through
// /proc/profile; and the hooks the event profiler follows.
#include "vorix/compiler.h"
#include "vorix/immediate.h"
#include "vorix/types.h"

#define PROFILE_KIND_CPU 1
#define PROFILE_KIND_SCHED 2
#define PROFILE_KIND_SLEEP 3
#define PROFILE_KIND_KVM 4

#define PROFILE_EVENT_TASK_EXIT 0
#define PROFILE_EVENT_MUNMAP 1

struct notifier_block;
struct task_struct;
struct regs_frame;

__BEGIN_C
// The active kind (0 off), an immediate value: hot paths read it with
// imv_read(prof_on), anything else may load prof_on__imv.
DECLARE_IMV(char, prof_on);

int profile_setup(char *str);
int profile_init(void);
int create_proc_profile(void);
void profile_hits(int type, void *ip, unsigned int nr_hits);
void profile_tick(int type);

int profile_event_register(int type, notifier_block *n);
int profile_event_unregister(int type, notifier_block *n);
int task_handoff_register(notifier_block *n);
int task_handoff_unregister(notifier_block *n);
void profile_task_exit(task_struct *task);
void profile_munmap(unsigned long addr);
int profile_handoff_task(task_struct *task);
int register_timer_hook(int (*hook)(regs_frame *));
void unregister_timer_hook(int (*hook)(regs_frame *));
__END_C

static inline void profile_hit(int type, void *ip) { profile_hits(type, ip, 1); }
