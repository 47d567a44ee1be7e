// Name (UTS) namespaces, and the setns operations of the name and pid
// types.
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mount.h"
#include "vorix/nsproxy.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/utsname.h"

#include "vorix/bug.h"

// Reference-counted name namespaces, and the get, put and install callbacks through which name and
// pid namespaces are switched. A new namespace starts with one reference and a copy of the old
// name; the last put frees it. Both operation tables pass namespaces as untyped pointers, and what
// a get callback returns carries a reference that the matching put gives back. Install replaces
// the pointer in the nsproxy and moves the references with it.
static void get_uts_ns(uts_namespace *ns) { kref_get(&ns->kref); }

extern "C" {
void free_uts_ns(struct kref *kref) { kfree(container_of(kref, uts_namespace, kref)); }

void put_uts_ns(uts_namespace *ns) { (void)kref_put(&ns->kref, free_uts_ns); }

uts_namespace *copy_utsname(unsigned long flags, uts_namespace *old_ns)
{
	uts_namespace *new_ns;

	// The reference taken here keeps the old namespace alive during the allocation and the copy.
	// Without CLONE_NEWUTS it becomes the caller's own reference; otherwise it is dropped on both
	// the failure and the success path.
	BUG_ON(!old_ns);
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;

	new_ns = (uts_namespace *)kmalloc(sizeof(*new_ns), GFP_KERNEL);
	if (!new_ns) {
		put_uts_ns(old_ns);
		return ERR_PTR(-ENOMEM);
	}
	kref_init(&new_ns->kref);
	// Writers of the name take uts_sem, so the read side prevents copying a half-changed name.
	down_read(&uts_sem);
	memcpy(&new_ns->name, &old_ns->name, sizeof(new_ns->name));
	up_read(&uts_sem);
	put_uts_ns(old_ns);
	return new_ns;
}
}

static void *utsns_get(task_struct *task)
{
	// Stays null for a task that has no nsproxy.
	uts_namespace *ns = nullptr;

	rcu_read_lock();
	if (task->nsproxy) {
		ns = task->nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	rcu_read_unlock();
	return ns;
}

static void utsns_put(void *ns) { put_uts_ns((uts_namespace *)ns); }

static int utsns_install(nsproxy *nsproxy, void *ns)
{
	// Take the new reference before dropping the old. If both are the same namespace with a count
	// of 1, it goes 1, 2, 1 rather than reaching 0 and being freed.
	get_uts_ns((uts_namespace *)ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = (uts_namespace *)ns;
	return 0;
}

// The namespace of the task's own pid (the initial one is never counted).
static void *pidns_get(task_struct *task)
{
	rcu_read_lock();
	pid_namespace *ns = task_active_pid_ns(task);
	if (ns)
		get_pid_ns(ns);
	rcu_read_unlock();
	return ns;
}

static void pidns_put(void *ns) { put_pid_ns((pid_namespace *)ns); }

// Only the caller's future children get their pids there.
static int pidns_install(nsproxy *nsproxy, void *ns)
{
	// As in utsns_install, getting before putting keeps reinstalling the same namespace from
	// freeing it.
	get_pid_ns((pid_namespace *)ns);
	put_pid_ns(nsproxy->pid_ns);
	nsproxy->pid_ns = (pid_namespace *)ns;
	return 0;
}

extern "C" {
const ns_operations utsns_operations = {
	.word_0 = 3,
	.name = "uts",
	.word_2 = 0,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
};

const ns_operations pidns_operations = {
	.word_0 = 3,
	.name = "pid",
	.word_2 = 0,
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
};

// In the proc "ns" directory's order (net, pid, uts, ipc, mnt).
const ns_operations *const ns_entries[] = {
	&netns_operations,
	&pidns_operations,
	&utsns_operations,
	&ipcns_operations,
	&mntns_operations,
	nullptr,
};
}
