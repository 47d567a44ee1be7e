#pragma once
// Process identifiers: reference-counted pid objects carrying one number
// per nested pid namespace, found through one global hash (kernel/task/pid.cc).
#include "vorix/atomic.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

struct pid_namespace;
struct kmem_cache;
struct task_struct;

struct upid {
	int nr;
	pid_namespace *ns;
	hlist_node pid_chain;
};

struct pid {
	atomic_t count;
	unsigned int level;
	hlist_head tasks[PIDTYPE_MAX];	/* under the task-list lock */
	rcu_head rcu;
	upid numbers[1];		/* level + 1 entries */
};

// A task's link to the pid object it uses for one type.
struct pid_link {
	hlist_node node;
	struct pid *pid;
};

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT (4 * 1024 * 1024)
#define RESERVED_PIDS 300
#define BITS_PER_PAGE 32768
#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)

struct pidmap {
	atomic_t nr_free;
	void *page;	/* a zeroed 4096-byte bitmap, allocated on first use */
};

struct pid_namespace {
	atomic_t kref;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	int last_pid;
	int zapped;
	task_struct *child_reaper;
	kmem_cache *pid_cachep;
	unsigned int level;
	pid_namespace *parent;
	void *proc_mnt;
};

__BEGIN_C
extern pid_namespace init_pid_ns;
extern pid init_struct_pid;
extern int pid_max;
extern int pid_max_min, pid_max_max;

// A new pid object with one reference, or null (no number or no memory).
pid *alloc_pid(pid_namespace *ns);
void free_pid(pid *pid);
void put_pid(pid *pid);

// Under the task-list lock held for writing.
void attach_pid(task_struct *task, enum pid_type type, pid *pid);
void detach_pid(task_struct *task, enum pid_type type);
void change_pid(task_struct *task, enum pid_type type, pid *pid);
void __set_special_pids(pid *pid);
void transfer_pid(task_struct *old, task_struct *n, enum pid_type type);

// Lookups, under the RCU read side or the task-list lock.
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_get_pid(int nr);
pid *find_ge_pid(int nr, pid_namespace *ns);
int next_pidmap(pid_namespace *ns, int last);
task_struct *pid_task(pid *pid, enum pid_type type);
task_struct *get_pid_task(pid *pid, enum pid_type type);
pid *get_task_pid(task_struct *task, enum pid_type type);
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
// The initial namespace's lookup that start-up uses.
task_struct *find_task_by_pid(long nr);

int pid_nr_ns(pid *pid, pid_namespace *ns);
int pid_vnr(pid *pid);
int __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns);
int task_tgid_nr_ns(task_struct *task, pid_namespace *ns);
pid_namespace *task_active_pid_ns(task_struct *task);
int is_container_init(task_struct *task);
int task_pid_nr(task_struct *task);

void pidhash_init(void);
void pidmap_init(void);

// Pid namespaces (kernel/task/pid_namespace.cc). The initial one is never
// counted or freed.
void get_pid_ns(pid_namespace *ns);
void put_pid_ns(pid_namespace *ns);
// old_ns with one more reference, or a new child of parent_ns for
// CLONE_NEWPID; an error pointer on failure.
pid_namespace *copy_pid_ns(unsigned long flags, pid_namespace *old_ns, pid_namespace *parent_ns);
// Called by an exiting child reaper: kill every task of the namespace and
// reap them; the namespace takes no new pids afterwards.
void zap_pid_ns_processes(pid_namespace *ns);
__END_C

static inline pid *get_pid(pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

// The number in the initial namespace, 0 for none.
static inline int pid_nr(const pid *pid) { return pid ? pid->numbers[0].nr : 0; }
