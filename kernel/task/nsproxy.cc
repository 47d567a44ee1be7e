// Namespace sets: shared by reference between tasks, replaced (never
// edited) by clone, unshare and setns. Each type's constructor belongs to
// its subsystem; the network one refuses a new namespace until built.
#include "vorix/export.h"
#include "vorix/capability.h"
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/ipc_namespace.h"
#include "vorix/mount.h"
#include "vorix/nsproxy.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/utsname.h"
#include "net/net_namespace.h"

#include "vorix/bug.h"

extern "C" {
// The starting set, and the fallback create_new_namespaces copies from when a task has none. Its
// mnt_ns begins null, so code that follows or releases that pointer tests it first.
nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,
	.pid_ns = &init_pid_ns,
	.net_ns = &init_net,
};
}

static kmem_cache *nsproxy_cachep;

// The new set has a count of 1, owned by the caller. Zeroing gives the namespace pointers a null
// start, since the cache hands out uninitialised memory.
static nsproxy *create_nsproxy(void)
{
	nsproxy *nsproxy = (struct nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
	if (nsproxy) {
		memset(nsproxy, 0, sizeof(*nsproxy));
		atomic_set(&nsproxy->count, 1);
	}
	return nsproxy;
}

static inline void get_nsproxy(nsproxy *ns) { atomic_inc(&ns->count); }

// The last put frees at once, with no RCU grace period; switch_task_namespaces does its own
// counting because its old set was visible to readers.
static inline void put_nsproxy(nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}

// Every namespace type has its constructor.
#define CLONE_NEW_SET (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET)
// Flags placed here are refused with -EINVAL before anything is allocated; at 0 the test refuses
// none.
#define CLONE_NEW_UNBUILT 0UL

extern "C" {
// Builds a complete set or returns an error pointer, never null. Each step that fails releases
// what the earlier steps obtained, in reverse order, so a new namespace type needs its release
// added to every later failure branch and to free_nsproxy.
nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, fs_struct *new_fs)
{
	nsproxy *old = tsk->nsproxy ? tsk->nsproxy : &init_nsproxy;
	nsproxy *new_nsp;

	if (flags & CLONE_NEW_UNBUILT)
		return ERR_PTR(-EINVAL);
	new_nsp = create_nsproxy();
	if (!new_nsp)
		return ERR_PTR(-ENOMEM);

	new_nsp->mnt_ns = old->mnt_ns;
	if (old->mnt_ns) {
		// A null new_fs means the task keeps its own fs_struct, so that one is passed instead.
		new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, new_fs ? new_fs : tsk->fs);
		if (IS_ERR(new_nsp->mnt_ns)) {
			// The error must be read out before the set holding it is freed.
			long err = PTR_ERR(new_nsp->mnt_ns);
			kmem_cache_free(nsproxy_cachep, new_nsp);
			return ERR_PTR(err);
		}
	} else if (flags & CLONE_NEWNS) {
		// With no mount namespace to copy from, a request for a new one cannot be met; without
		// CLONE_NEWNS the null is simply carried over.
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR(-EINVAL);
	}
	new_nsp->uts_ns = copy_utsname(flags, old->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		long err = PTR_ERR(new_nsp->uts_ns);
		if (new_nsp->mnt_ns)
			put_mnt_ns(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR(err);
	}
	new_nsp->ipc_ns = copy_ipcs(flags, old->ipc_ns);
	if (IS_ERR(new_nsp->ipc_ns)) {
		long err = PTR_ERR(new_nsp->ipc_ns);
		if (new_nsp->uts_ns)
			put_uts_ns(new_nsp->uts_ns);
		if (new_nsp->mnt_ns)
			put_mnt_ns(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR(err);
	}
	new_nsp->pid_ns = copy_pid_ns(flags, old->pid_ns, task_active_pid_ns(tsk));
	if (IS_ERR(new_nsp->pid_ns)) {
		long err = PTR_ERR(new_nsp->pid_ns);
		put_ipc_ns(new_nsp->ipc_ns);
		if (new_nsp->uts_ns)
			put_uts_ns(new_nsp->uts_ns);
		if (new_nsp->mnt_ns)
			put_mnt_ns(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR(err);
	}
	new_nsp->net_ns = copy_net_ns(flags, old->net_ns);
	if (IS_ERR(new_nsp->net_ns)) {
		long err = PTR_ERR(new_nsp->net_ns);
		put_pid_ns(new_nsp->pid_ns);
		put_ipc_ns(new_nsp->ipc_ns);
		if (new_nsp->uts_ns)
			put_uts_ns(new_nsp->uts_ns);
		if (new_nsp->mnt_ns)
			put_mnt_ns(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR(err);
	}
	return new_nsp;
}

// Expects tsk->nsproxy to hold a pointer not yet counted for tsk. With no namespace flags, a set
// at count 1 goes to 2 and is shared. With CLONE_NEWUTS it goes to 2, tsk gets a new set, and the
// old one returns to 1. On failure tsk still points at the old set but holds no count on it, so
// the caller must not release it through tsk.
int copy_namespaces(unsigned long flags, task_struct *tsk)
{
	nsproxy *old_ns = tsk->nsproxy;
	nsproxy *new_ns;
	int err = 0;

	if (!old_ns)
		return 0;
	get_nsproxy(old_ns);
	if (!(flags & (CLONE_NEW_SET)))
		return 0;
	if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out;
	}
	// Semaphore undo lists cannot be shared across IPC namespaces.
	if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM)) {
		err = -EINVAL;
		goto out;
	}
	new_ns = create_new_namespaces(flags, tsk, nullptr);
	if (IS_ERR(new_ns)) {
		err = (int)PTR_ERR(new_ns);
		goto out;
	}
	tsk->nsproxy = new_ns;
out:
	put_nsproxy(old_ns);
	return err;
}

void free_nsproxy(nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns)
		put_pid_ns(ns->pid_ns);
	if (ns->net_ns)
		put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

// A new set moves the caller into a group of its own in the namespace
// hierarchy (when that is mounted), however the set came about. On error
// nothing is stored.
int clone_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, fs_struct *new_fs)
{
	nsproxy *n = create_new_namespaces(flags, current, new_fs);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	int err = ns_cgroup_clone(current, task_pid(current));
	if (err) {
		// Nobody else has seen this set, so its count of 1 drops to 0 and everything built above
		// is released.
		put_nsproxy(n);
		return err;
	}
	*new_nsp = n;
	return 0;
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy **new_nsp, fs_struct *new_fs)
{
	*new_nsp = nullptr;
	// Success with *new_nsp left null tells the caller there is no set to switch to.
	if (!(unshare_flags & CLONE_NEW_SET))
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return clone_nsproxy_namespaces(unshare_flags, new_nsp, new_fs);
}

// Takes over the caller's reference on new_ns, which may be null. The pointer is replaced before
// the old count is dropped, so later readers cannot pick up a set about to be freed.
void switch_task_namespaces(task_struct *p, nsproxy *new_ns)
{
	nsproxy *ns;

	// Checked on every call, although only dropping the last reference waits for a grace period.
	might_sleep();
	ns = p->nsproxy;
	rcu_assign_pointer(p->nsproxy, new_ns);
	if (ns && atomic_dec_and_test(&ns->count)) {
		// Readers under RCU may still look at the old set.
		synchronize_rcu();
		free_nsproxy(ns);
	}
}

void exit_task_namespaces(task_struct *p)
{
	switch_task_namespaces(p, nullptr);
}

long sys_setns(int nstype, int fd)
{
	file *file;
	proc_ns *ei;
	nsproxy *new_nsproxy;
	long err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);

	err = -EINVAL;
	ei = get_proc_ns(file->f_dentry->d_inode);
	if (!ei || !ns_type_matches(ei->ns_ops, nstype))
		goto out;

	// Flags of 0 request no new namespace; install then changes this private set, so a failure
	// leaves the caller's current set untouched.
	new_nsproxy = create_new_namespaces(0, current, nullptr);
	if (IS_ERR(new_nsproxy)) {
		err = PTR_ERR(new_nsproxy);
		goto out;
	}
	err = ei->ns_ops->install(new_nsproxy, ei->ns);
	if (err) {
		// Freed directly, as this function holds the sole reference.
		free_nsproxy(new_nsproxy);
		goto out;
	}
	switch_task_namespaces(current, new_nsproxy);
// Success arrives here too, with err at 0 from install; the file stays held until the namespace
// found through it has been used.
out:
	fput(file);
	return err;
}

void nsproxy_cache_init(void)
{
	// SLAB_PANIC stops the boot on failure, so the cache pointer needs no check.
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 8, SLAB_PANIC, nullptr);
}
}

static int nsproxy_cache_initcall(void)
{
	nsproxy_cache_init();
	return 0;
}
core_initcall(nsproxy_cache_initcall);

// The socket layer's VRF switch may be a module.
EXPORT_SYMBOL(clone_nsproxy_namespaces);
