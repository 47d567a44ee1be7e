// The layer the three System V kinds share: identifier tables, lookups,
// get-or-create, the permission check, the owner check before removal or
// change, and reference-counted objects freed one RCU grace period after
// their last reference.
#include "vorix/atomic.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ipc.h"
#include "vorix/ipc_namespace.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/vmalloc.h"
#include "vorix/workqueue.h"

#include "ipc/ipc_rules.h"

extern "C" {
// The group's number in the caller's own namespace, the one its pid was
// made in last (threads of a group share it). Done here rather than by the
// generic look-ups: every semaphore operation asks.
int ipc_current_tgid(void)
{
	task_struct *t = current;
	pid *own = t->pids[PIDTYPE_PID].pid;
	pid *leader = t->group_leader->pids[PIDTYPE_PID].pid;
	if (!own || !leader)
		return 0;
	unsigned int level = own->level;
	if (level > leader->level || leader->numbers[level].ns != own->numbers[level].ns)
		return 0;
	return leader->numbers[level].nr;
}
long ipc_now(void) { return (long)get_seconds(); }

// The table is not yet shared.
void ipc_init_ids(ipc_ids *ids) __no_lock_analysis
{
	init_rwsem(&ids->rw_mutex);
	ids->in_use = 0;
	ids->seq = 0;
	ids->seq_max = 65535;
	idr_init(&ids->ipcs_idr);
}

// No one else can reach the record yet.
void ipc_perm_init(kern_ipc_perm *perm, const ipc_params *params) __no_lock_analysis
{
	perm->key = params->key;
	perm->mode = (unsigned int)params->flg & 0777;
	perm->security = nullptr;
}

// The record, locked, goes into the table: 0, or an errno with the record
// not in it.
static int ipc_insert_locked(ipc_ids *ids, kern_ipc_perm *n) __requires(ids->rw_mutex) __requires(n->lock)
{
	int id;

	n->deleted = 0;
	int err = idr_get_new(&ids->ipcs_idr, n, &id);
	if (!err && id >= IPCMNI) {
		idr_remove(&ids->ipcs_idr, id);
		err = -ENOSPC;
	}
	if (err)
		return err;
	ids->in_use++;
	n->cuid = n->uid = current_euid();
	n->gid = n->cgid = current_egid();
	n->seq = ids->seq;
	ids->seq = ipc_next_seq(ids->seq, ids->seq_max);
	n->id = ipc_buildid(id, n->seq);
	return 0;
}

static bool ipc_table_full(ipc_ids *ids, int size) __requires(ids->rw_mutex)
{
	return ids->in_use >= (size > IPCMNI ? IPCMNI : size);
}

int ipc_addid(ipc_ids *ids, kern_ipc_perm *n, int size)
{
	if (ipc_table_full(ids, size))
		return -ENOSPC;
	spin_lock_init(&n->lock);
	rcu_read_lock();
	spin_lock(&n->lock);
	int err = ipc_insert_locked(ids, n);
	if (err) {
		spin_unlock(&n->lock);
		rcu_read_unlock();
	}
	return err;
}
}

// A record's key, read under the table's rw_mutex alone: the key changes
// only with rw_mutex held for writing too.
static int ipc_key_in_table(const kern_ipc_perm *ipc) __no_lock_analysis { return ipc->key; }

// The live object with this key at the lowest index, or null.
static kern_ipc_perm *ipc_findkey_unlocked(ipc_ids *ids, int key) __requires_shared(ids->rw_mutex)
{
	int total = 0;

	for (int next_id = 0; total < ids->in_use && next_id < IPCMNI; next_id++) {
		kern_ipc_perm *ipc = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, next_id);
		if (!ipc)
			continue;
		if (ipc_key_in_table(ipc) == key)
			return ipc;
		total++;
	}
	return nullptr;
}

// True with that object locked in *out; false if there is none.
static bool ipc_findkey(ipc_ids *ids, int key, kern_ipc_perm **out) __requires_shared(ids->rw_mutex)
	__try_acquires(true, (*out)->lock)
{
	kern_ipc_perm *ipc = ipc_findkey_unlocked(ids, key);
	if (!ipc)
		return false;
	ipc_lock_by_ptr(ipc);
	*out = ipc;
	return true;
}

static int ipcget_new(ipc_namespace *ns, ipc_ids *ids, const ipc_ops *ops, ipc_params *params)
{
	int err;
	do {
		if (!idr_pre_get(&ids->ipcs_idr, GFP_KERNEL))
			return -ENOMEM;
		down_write(&ids->rw_mutex);
		err = ops->getnew(ns, params);
		up_write(&ids->rw_mutex);
	} while (err == -EAGAIN);
	return err;
}

static int ipc_check_perms(kern_ipc_perm *ipcp, const ipc_ops *ops, ipc_params *params) __requires(ipcp->lock)
{
	if (ipcperms(ipcp, (short)params->flg))
		return -EACCES;
	int err = ops->associate(ipcp, params->flg);
	return err ? err : ipcp->id;
}

static int ipcget_public(ipc_namespace *ns, ipc_ids *ids, const ipc_ops *ops, ipc_params *params)
{
	kern_ipc_perm *ipcp;
	int flg = params->flg;
	int err;

	do {
		int preloaded = idr_pre_get(&ids->ipcs_idr, GFP_KERNEL);
		down_write(&ids->rw_mutex);
		if (!ipc_findkey(ids, params->key, &ipcp)) {
			if (!(flg & IPC_CREAT))
				err = -ENOENT;
			else if (!preloaded)
				err = -ENOMEM;
			else
				err = ops->getnew(ns, params);
		} else {
			if ((flg & IPC_CREAT) && (flg & IPC_EXCL)) {
				err = -EEXIST;
			} else {
				err = 0;
				if (ops->more_checks)
					err = ops->more_checks(ipcp, params);
				if (!err)
					err = ipc_check_perms(ipcp, ops, params);
			}
			ipc_unlock(ipcp);
		}
		up_write(&ids->rw_mutex);
	} while (err == -EAGAIN);
	return err;
}

extern "C" {
int ipcget(ipc_namespace *ns, ipc_ids *ids, const ipc_ops *ops, ipc_params *params)
{
	if (params->key == IPC_PRIVATE)
		return ipcget_new(ns, ids, ops, params);
	return ipcget_public(ns, ids, ops, params);
}

int ipcperms(kern_ipc_perm *perm, short flag)
{
	const cred *c = current_cred();
	int owner = c->euid == perm->cuid || c->euid == perm->uid;
	int group = !owner && (in_group_p(perm->cgid) || in_group_p(perm->gid));

	if (!ipc_mode_allows(perm->mode, (unsigned short)flag, owner, group) && !capable(CAP_IPC_OWNER))
		return -1;
	return security_ipc_permission(perm, flag);
}

void ipc_lock_by_ptr(kern_ipc_perm *perm)
{
	rcu_read_lock();
	spin_lock(&perm->lock);
}

void ipc_unlock(kern_ipc_perm *perm)
{
	spin_unlock(&perm->lock);
	rcu_read_unlock();
}

// The record locked, or an error pointer with nothing held: a lock held on
// one return and not on another, which no contract names. Callers use the
// inline ipc_lock and ipc_lock_check, whose out-parameter then costs
// nothing.
kern_ipc_perm *ipc_lock_returned(ipc_ids *ids, int id) __no_lock_analysis
{
	kern_ipc_perm *perm;

	rcu_read_lock();
	perm = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, ipcid_to_idx(id));
	if (!perm) {
		rcu_read_unlock();
		return ERR_PTR(-EINVAL);
	}
	spin_lock(&perm->lock);
	// The object may have been removed while we waited for its lock.
	if (perm->deleted) {
		spin_unlock(&perm->lock);
		rcu_read_unlock();
		return ERR_PTR(-EINVAL);
	}
	return perm;
}

// The same held-or-error return, with the sequence checked under the lock.
kern_ipc_perm *ipc_lock_check_returned(ipc_ids *ids, int id) __no_lock_analysis
{
	kern_ipc_perm *perm = ipc_lock_returned(ids, id);
	if (IS_ERR(perm))
		return perm;
	if ((unsigned long)ipcid_to_seq(id) != perm->seq) {
		ipc_unlock(perm);
		return ERR_PTR(-EIDRM);
	}
	return perm;
}

// The owner, the creator, or a privileged caller.
static bool ipc_may_take_down(kern_ipc_perm *perm) __requires(perm->lock)
{
	uid_t euid = current_euid();
	return euid == perm->cuid || euid == perm->uid || capable(CAP_SYS_ADMIN);
}

int ipcctl_pre_down(ipc_ids *ids, int id, kern_ipc_perm **out)
{
	kern_ipc_perm *perm;
	int err = ipc_lock_check(ids, id, &perm);
	if (err)
		return err;
	if (ipc_may_take_down(perm)) {
		*out = perm;
		return 0;
	}
	ipc_unlock(perm);
	return -EPERM;
}

void ipc_rmid(ipc_ids *ids, kern_ipc_perm *perm)
{
	idr_remove(&ids->ipcs_idr, ipcid_to_idx(perm->id));
	ids->in_use--;
	perm->deleted = 1;
}

int ipc_get_maxid(ipc_ids *ids) __requires_shared(ids->rw_mutex)
{
	int total = 0, max_id = -1;

	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
		if (idr_find(&ids->ipcs_idr, id)) {
			max_id = id;
			total++;
		}
	}
	return max_id;
}
}

// The header in front of every object: a kmalloc block has 16 bytes, a
// vmalloc block 32. The count and the vmalloc flag are the last 8 bytes
// before the object; once the count is zero the same bytes become the RCU
// record (and, for vmalloc blocks, the whole header the work item that
// frees the block, since vfree may sleep). The count is atomic: the
// free paths drop the table's reference after unlocking the object, while
// a woken sleeper drops its own under the object's lock.
struct ipc_rcu_tail {
	atomic_t refcount;
	int is_vmalloc;
};
static_assert(sizeof(ipc_rcu_tail) == 8);
#define HDRLEN_KMALLOC 16
#define HDRLEN_VMALLOC 32
static_assert(sizeof(rcu_head) == HDRLEN_KMALLOC && sizeof(work_item) <= HDRLEN_VMALLOC);

static ipc_rcu_tail *rcu_tail(void *ptr) { return (ipc_rcu_tail *)ptr - 1; }

static void ipc_immediate_free(rcu_head *head) { kfree(head); }

static void ipc_do_vfree(work_item *work) { vfree(work); }

static void ipc_schedule_free(rcu_head *head)
{
	// The work record starts the block; the RCU record is its last 16 bytes.
	work_item *work = (work_item *)((char *)head + HDRLEN_KMALLOC - HDRLEN_VMALLOC);
	INIT_WORK(work, ipc_do_vfree);
	schedule_work(work);
}

extern "C" {
void *ipc_rcu_alloc(int size)
{
	void *out;

	if (size < 0)
		return nullptr;
	if (size + HDRLEN_KMALLOC <= (int)PAGE_SIZE) {
		out = kmalloc(size + HDRLEN_KMALLOC, GFP_KERNEL);
		if (!out)
			return nullptr;
		out = (char *)out + HDRLEN_KMALLOC;
		rcu_tail(out)->is_vmalloc = 0;
	} else {
		out = vmalloc(size + HDRLEN_VMALLOC);
		if (!out)
			return nullptr;
		out = (char *)out + HDRLEN_VMALLOC;
		rcu_tail(out)->is_vmalloc = 1;
	}
	atomic_set(&rcu_tail(out)->refcount, 1);
	return out;
}

void ipc_rcu_getref(void *ptr) { atomic_inc(&rcu_tail(ptr)->refcount); }

void ipc_rcu_putref(void *ptr)
{
	if (!atomic_dec_and_test(&rcu_tail(ptr)->refcount))
		return;
	rcu_head *head = (rcu_head *)((char *)ptr - HDRLEN_KMALLOC);
	if (rcu_tail(ptr)->is_vmalloc)
		call_rcu(head, ipc_schedule_free);
	else
		call_rcu(head, ipc_immediate_free);
}

void *ipc_alloc(int size)
{
	if (size > (int)PAGE_SIZE)
		return vmalloc(size);
	return kmalloc(size, GFP_KERNEL);
}

void ipc_free(void *ptr, int size)
{
	if (size > (int)PAGE_SIZE)
		vfree(ptr);
	else
		kfree(ptr);
}

void kernel_to_ipc64_perm(kern_ipc_perm *in, ipc64_perm *out)
{
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

void ipc_update_perm(ipc64_perm *in, kern_ipc_perm *out)
{
	out->uid = in->uid;
	out->gid = in->gid;
	out->mode = (out->mode & ~0777u) | (in->mode & 0777u);
}

// The kind's free callback drops each lock ipc_lock_by_ptr takes here; a
// function pointer carries no contract.
void free_ipcs(ipc_namespace *ns, ipc_ids *ids, void (*free)(ipc_namespace *, kern_ipc_perm *)) __no_lock_analysis
{
	int next_id, total, in_use;

	down_write(&ids->rw_mutex);
	in_use = ids->in_use;
	for (total = 0, next_id = 0; total < in_use && next_id < IPCMNI; next_id++) {
		kern_ipc_perm *perm = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, next_id);
		if (!perm)
			continue;
		ipc_lock_by_ptr(perm);
		free(ns, perm);
		total++;
	}
	up_write(&ids->rw_mutex);
}
}
