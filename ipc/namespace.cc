// IPC namespaces: creation on clone/unshare, the reference count and
// tear-down, the message-queue count tuning shared over all namespaces,
// start-up of the IPC layer, and the setns operations.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ipc_namespace.h"
#include "vorix/mm.h"
#include "vorix/nsproxy.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/sem.h"
#include "vorix/slab.h"

#include "ipc/ipc_rules.h"

extern "C" {
ipc_namespace init_ipc_ns = {
	.count = ATOMIC_INIT(1),
};
atomic_t nr_ipc_ns = ATOMIC_INIT(1);
}

static BLOCKING_NOTIFIER_HEAD(ipcns_chain);

extern "C" {
ipc_namespace *current_ipc_ns(void)
{
	nsproxy *nsp = current->nsproxy;
	return nsp && nsp->ipc_ns ? nsp->ipc_ns : &init_ipc_ns;
}

void recompute_msgmni(ipc_namespace *ns)
{
	// No high memory on this architecture.
	ns->msg_ctlmni = ipc_msgmni_for(totalram_pages, 0, PAGE_SIZE, (unsigned long)atomic_read(&nr_ipc_ns));
}
}

static int ipcns_callback(notifier_block *self, unsigned long action, void *arg)
{
	ipc_namespace *ns = container_of(self, ipc_namespace, ipcns_nb);
	switch (action) {
	case IPCNS_MEMCHANGED:
	case IPCNS_CREATED:
	case IPCNS_REMOVED:
		recompute_msgmni(ns);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

extern "C" {
int ipcns_notify(unsigned long event) { return blocking_notifier_call_chain(&ipcns_chain, event, nullptr); }

int register_ipcns_notifier(ipc_namespace *ns)
{
	memset(&ns->ipcns_nb, 0, sizeof(ns->ipcns_nb));
	ns->ipcns_nb.notifier_call = ipcns_callback;
	ns->ipcns_nb.priority = IPCNS_CALLBACK_PRI;
	int rc = blocking_notifier_chain_register(&ipcns_chain, &ns->ipcns_nb);
	if (!rc)
		ns->auto_msgmni = 1;
	return rc;
}

int cond_register_ipcns_notifier(ipc_namespace *ns)
{
	// The block may still be on the chain (a racing write of 0 has not
	// unregistered it yet): clearing it would cut the namespaces after it
	// off the chain. Its callback and priority were set at creation.
	int rc = blocking_notifier_chain_cond_register(&ipcns_chain, &ns->ipcns_nb);
	if (!rc)
		ns->auto_msgmni = 1;
	return rc;
}

void unregister_ipcns_notifier(ipc_namespace *ns)
{
	(void)blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb);
	ns->auto_msgmni = 0;
}

ipc_namespace *copy_ipcs(unsigned long flags, ipc_namespace *ns)
{
	if (!(flags & CLONE_NEWIPC))
		return get_ipc_ns(ns);
	ipc_namespace *n = (ipc_namespace *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return ERR_PTR(-ENOMEM);
	atomic_set(&n->count, 1);
	atomic_inc(&nr_ipc_ns);
	sem_init_ns(n);
	msg_init_ns(n);
	shm_init_ns(n);
	// Every namespace's queue count depends on how many there are.
	(void)ipcns_notify(IPCNS_CREATED);
	(void)register_ipcns_notifier(n);
	return n;
}

void put_ipc_ns(ipc_namespace *ns)
{
	if (!ns || !atomic_dec_and_test(&ns->count))
		return;
	// The initial namespace is never freed; it keeps its last reference.
	if (ns == &init_ipc_ns) {
		atomic_inc(&ns->count);
		return;
	}
	unregister_ipcns_notifier(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	kfree(ns);
	atomic_dec(&nr_ipc_ns);
	(void)ipcns_notify(IPCNS_REMOVED);
}
}

static void *ipcns_get(task_struct *task)
{
	ipc_namespace *ns = nullptr;
	rcu_read_lock();
	nsproxy *nsp = rcu_dereference(task->nsproxy);
	if (nsp)
		ns = get_ipc_ns(nsp->ipc_ns);
	rcu_read_unlock();
	return ns;
}

static void ipcns_put(void *ns) { put_ipc_ns((ipc_namespace *)ns); }

static int ipcns_install(nsproxy *nsp, void *ns)
{
	// Undo adjustments belong to the old namespace's arrays: apply them there.
	exit_sem(current);
	put_ipc_ns(nsp->ipc_ns);
	nsp->ipc_ns = get_ipc_ns((ipc_namespace *)ns);
	return 0;
}

extern "C" const ns_operations ipcns_operations = {
	.word_0 = 3,
	.name = "ipc",
	.word_2 = 0,
	.get = ipcns_get,
	.put = ipcns_put,
	.install = ipcns_install,
};

static int __init ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	(void)register_ipcns_notifier(&init_ipc_ns);
	return 0;
}
__initcall(ipc_init);
