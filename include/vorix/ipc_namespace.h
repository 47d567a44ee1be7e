#pragma once
// IPC namespaces (ipc/namespace.cc): every System V object, limit and
// usage counter lives in one; tasks reach theirs through the nsproxy.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/ipc.h"
#include "vorix/notifier.h"

struct nsproxy;
struct ns_operations;
struct task_struct;

#define IPCNS_MEMCHANGED 1
#define IPCNS_CREATED 2
#define IPCNS_REMOVED 3
#define IPCNS_CALLBACK_PRI 0

struct ipc_namespace {
	atomic_t count;
	ipc_ids ids[3];
	int sem_ctls[4];	/* semmsl, semmns, semopm, semmni */
	int used_sems;
	int msg_ctlmax;
	int msg_ctlmnb;
	int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;
	int auto_msgmni;
	unsigned long shm_ctlmax;
	unsigned long shm_ctlall;
	int shm_ctlmni;
	int shm_tot;
	notifier_block ipcns_nb;
};

#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

__BEGIN_C
extern ipc_namespace init_ipc_ns;
extern atomic_t nr_ipc_ns;
extern const ns_operations ipcns_operations;

ipc_namespace *copy_ipcs(unsigned long flags, ipc_namespace *ns);
void put_ipc_ns(ipc_namespace *ns);
static inline ipc_namespace *get_ipc_ns(ipc_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
int ipcns_notify(unsigned long event);
int register_ipcns_notifier(ipc_namespace *ns);
int cond_register_ipcns_notifier(ipc_namespace *ns);
void unregister_ipcns_notifier(ipc_namespace *ns);
void recompute_msgmni(ipc_namespace *ns);
// The caller's namespace (the initial one before any nsproxy exists).
ipc_namespace *current_ipc_ns(void);
__END_C
