#pragma once
// System V IPC common layer (ipc/util.cc): the permission record at the
// head of every object, the per-kind identifier tables of a namespace,
// get-or-create, permission checks and the RCU-deferred free.
#include "vorix/compiler.h"
#include "vorix/err.h"
#include "vorix/idr.h"
#include "vorix/ipc_abi.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct ipc_namespace;
struct seq_file;

// An identifier is seq * IPCMNI + index.
#define IPCMNI 32768
#define SEQ_MULTIPLIER IPCMNI

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

// The lock covers the containing object too: each kind's fields name
// their record's lock. security is set before the record enters the
// table and freed after it has left.
struct kern_ipc_perm {
	spinlock_t lock;
	int deleted __guarded_by(lock);
	int id __guarded_by(lock);
	int key __guarded_by(lock);	/* changed with rw_mutex also held for writing */
	uid_t uid __guarded_by(lock);
	gid_t gid __guarded_by(lock);
	uid_t cuid __guarded_by(lock);
	gid_t cgid __guarded_by(lock);
	unsigned int mode __guarded_by(lock);
	unsigned long seq __guarded_by(lock);
	void *security;
};

struct ipc_ids {
	int in_use __guarded_by(rw_mutex);
	unsigned short seq __guarded_by(rw_mutex);
	unsigned short seq_max;
	rw_semaphore rw_mutex;	/* table changes; /proc and info readers */
	idr ipcs_idr;
};

struct ipc_params {
	int key;
	int flg;
	union {
		size_t size;	/* segments */
		int nsems;	/* semaphore arrays */
	} u;
};

struct ipc_ops {
	int (*getnew)(ipc_namespace *ns, ipc_params *params);
	int (*associate)(kern_ipc_perm *perm, int flg);
	int (*more_checks)(kern_ipc_perm *perm, ipc_params *params);
};

static inline int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
static inline int ipcid_to_seq(int id) { return id / SEQ_MULTIPLIER; }
static inline int ipc_buildid(int idx, unsigned long seq) { return (int)(SEQ_MULTIPLIER * seq + (unsigned)idx); }

__BEGIN_C
void ipc_init_ids(ipc_ids *ids);
// Key, mode and security of a record not yet in the table.
void ipc_perm_init(kern_ipc_perm *perm, const ipc_params *params);
// With rw_mutex held for writing: 0 with the record in the table and
// locked, or an errno with nothing held.
[[nodiscard]] int ipc_addid(ipc_ids *ids, kern_ipc_perm *n, int size) __requires(ids->rw_mutex)
	__try_acquires(0, n->lock);
[[nodiscard]] int ipcget(ipc_namespace *ns, ipc_ids *ids, const ipc_ops *ops, ipc_params *params);
[[nodiscard]] int ipcperms(kern_ipc_perm *perm, short flag) __requires(perm->lock);
// ipc_lock below: the record locked, or an error pointer with nothing held.
kern_ipc_perm *ipc_lock_returned(ipc_ids *ids, int id);
kern_ipc_perm *ipc_lock_check_returned(ipc_ids *ids, int id);
// ipc_lock_check below, with rw_mutex held for writing, that also wants the
// caller to own the record or be privileged (-EPERM).
[[nodiscard]] int ipcctl_pre_down(ipc_ids *ids, int id, kern_ipc_perm **out) __requires(ids->rw_mutex)
	__try_acquires(0, (*out)->lock);
void ipc_lock_by_ptr(kern_ipc_perm *perm) __acquires(perm->lock);
void ipc_unlock(kern_ipc_perm *perm) __releases(perm->lock);
void ipc_rmid(ipc_ids *ids, kern_ipc_perm *perm) __requires(ids->rw_mutex) __requires(perm->lock);
int ipc_get_maxid(ipc_ids *ids) __requires_shared(ids->rw_mutex);

void *ipc_rcu_alloc(int size);
void ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr);
void *ipc_alloc(int size);
void ipc_free(void *ptr, int size);

void kernel_to_ipc64_perm(kern_ipc_perm *in, ipc64_perm *out) __requires(in->lock);
void ipc_update_perm(ipc64_perm *in, kern_ipc_perm *out) __requires(out->lock);
// The kind's free callback gets the record locked and unlocks it.
void free_ipcs(ipc_namespace *ns, ipc_ids *ids, void (*free)(ipc_namespace *, kern_ipc_perm *));
void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(seq_file *, void *));

// The kinds' start-up, namespace set-up and tear-down.
void sem_init(void);
void msg_init(void);
void shm_init(void);
void sem_init_ns(ipc_namespace *ns);
void msg_init_ns(ipc_namespace *ns);
void shm_init_ns(ipc_namespace *ns);
void sem_exit_ns(ipc_namespace *ns);
void msg_exit_ns(ipc_namespace *ns);
void shm_exit_ns(ipc_namespace *ns);

// The caller's thread-group id in its own pid namespace.
int ipc_current_tgid(void);
long ipc_now(void);
__END_C

// Tells the analysis that a record just returned is locked. Generates no
// code.
static inline void ipc_perm_locked(kern_ipc_perm *perm) __asserts_held(perm->lock) { (void)perm; }

// 0 with the live record at the identifier's index locked (under RCU) in
// *out, or -EINVAL with nothing held (and *out not a record). The _check
// form also wants the identifier's sequence (-EIDRM).
[[nodiscard]] static __always_inline int ipc_lock(ipc_ids *ids, int id, kern_ipc_perm **out)
	__try_acquires(0, (*out)->lock)
{
	kern_ipc_perm *perm = ipc_lock_returned(ids, id);
	*out = perm;
	if (IS_ERR(perm))
		return (int)PTR_ERR(perm);
	ipc_perm_locked(*out);
	return 0;
}

[[nodiscard]] static __always_inline int ipc_lock_check(ipc_ids *ids, int id, kern_ipc_perm **out)
	__try_acquires(0, (*out)->lock)
{
	kern_ipc_perm *perm = ipc_lock_check_returned(ids, id);
	*out = perm;
	if (IS_ERR(perm))
		return (int)PTR_ERR(perm);
	ipc_perm_locked(*out);
	return 0;
}
