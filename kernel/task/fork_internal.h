#pragma once
// What the task-creation, exit and address-space files share.
#include "vorix/compiler.h"
#include "vorix/mmu_context.h"
#include "vorix/sighand_cache.h"
#include "vorix/types.h"

struct task_struct;
struct mm_struct;
struct kmem_cache;

extern kmem_cache *mm_cachep;
__BEGIN_C
extern kmem_cache *signal_cachep;
__END_C

// The per-CPU lists of address spaces whose last reference went in a
// context switch (kernel/task/fork_mm.cc).
void init_delayed_drop_lists(void);
// unshare's context steps (kernel/task/fork.cc).
[[nodiscard]] long unshare_contexts(unsigned long unshare_flags);

__BEGIN_C
void __cleanup_signal(struct signal_struct *sig);
// Namespaces (the signal owner's kernel/task/nsproxy.cc).
[[nodiscard]] int copy_namespaces(unsigned long flags, task_struct *tsk);
void exit_task_namespaces(task_struct *tsk);
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
					     struct fs_struct *new_fs);
__END_C
