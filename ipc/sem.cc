// System V semaphore arrays: vectors of operations applied all or none,
// sleepers retried after every change, and per-process undo records
// applied when the process exits.
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ipc_namespace.h"
#include "vorix/nsproxy.h"
#include "vorix/pid.h"
#include "vorix/proc_fs.h"
#include "vorix/rculist.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/sem.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

#include "asm/processor.h"
#include "ipc/ipc_rules.h"

// Creates, operates on, controls and removes semaphore arrays. A semop call tries its whole vector
// under the array lock; if it must wait, it queues a record on its own stack and sleeps, and
// update_queue, run by whoever next changes the array, performs the operations for it and reports
// through the record's status. Undo records hang on two lists, the array's and the process's, and
// the array lock is taken before the undo list's lock. Creation and removal also need the ids'
// rw_mutex. IN_WAKEUP marks the moment between waking a sleeper and publishing its result; being
// positive, it cannot be confused with 0 or a negative errno.
#define IN_WAKEUP 1

namespace {

// On the sleeping task's stack; status is written by wakers.
struct sem_queue {
	list_head list;
	task_struct *sleeper;
	// Null when no operation in the vector carries SEM_UNDO.
	sem_undo *undo;
	// Kept here because the task that completes the operations is usually not the one that asked
	// for them.
	int pid;
	// Goes from -EINTR while queued, through IN_WAKEUP, to the final 0 or negative errno.
	int status;
	// Points at the sleeper's own buffer, which has to stay in place until the record is off the
	// queue.
	sembuf *sops;
	int nsops;
	// Set when some sem_op is nonzero; it decides the end of the queue the record joins and
	// whether update_queue restarts after it.
	int alter;
};

ipc_ids *sem_ids(ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }

// Tells the analysis that the array of a record just locked, or handed
// over locked, is locked under the array's name. Generates no code.
inline void sem_array_locked(sem_array *sma) __asserts_held(sma->sem_perm.lock) { (void)sma; }

// ipc_lock and ipc_lock_check with the array in *out.
[[nodiscard]] __always_inline int sem_lock(ipc_namespace *ns, int id, sem_array **out) __try_acquires(0, (*out)->sem_perm.lock)
{
	kern_ipc_perm *p;
	int err = ipc_lock(sem_ids(ns), id, &p);
	*out = container_of(p, sem_array, sem_perm);
	// On failure no record is locked and *out must not be used, so callers test the result first.
	if (err)
		return err;
	sem_array_locked(*out);
	return 0;
}

[[nodiscard]] __always_inline int sem_lock_check(ipc_namespace *ns, int id, sem_array **out)
	__try_acquires(0, (*out)->sem_perm.lock)
{
	kern_ipc_perm *p;
	int err = ipc_lock_check(sem_ids(ns), id, &p);
	*out = container_of(p, sem_array, sem_perm);
	if (err)
		return err;
	sem_array_locked(*out);
	return 0;
}

void sem_unlock(sem_array *sma) __releases(sma->sem_perm.lock) { ipc_unlock(&sma->sem_perm); }

// Status goes through atomic accesses because the sleeper polls it without the array lock.
void set_status(sem_queue *q, int v) { __atomic_store_n(&q->status, v, __ATOMIC_SEQ_CST); }
int get_status(sem_queue *q) { return __atomic_load_n(&q->status, __ATOMIC_SEQ_CST); }

int newary(ipc_namespace *ns, ipc_params *params) __requires(sem_ids(ns)->rw_mutex)
{
	int nsems = params->u.nsems;
	sem_array *sma;
	int id, retval;
	int size;

	// A count of 0 gets past sys_semget, since it is fine when looking up an existing array; it is
	// refused here, where an array has to be made.
	if (!nsems)
		return -EINVAL;
	// Widened to long so that the sum is not computed in int. The caller's rw_mutex keeps
	// used_sems steady between this test and the addition below.
	if ((long)ns->used_sems + nsems > ns->sc_semmns)
		return -ENOSPC;
	// The limits are the administrator's to raise: a count whose block
	// would pass the int size wrapped to a small one the values overran.
	if ((size_t)nsems > ((size_t)__INT_MAX__ - sizeof(*sma)) / sizeof(sem))
		return -ENOMEM;
	size = (int)sizeof(*sma) + nsems * (int)sizeof(sem);
	sma = (sem_array *)ipc_rcu_alloc(size);
	if (!sma)
		return -ENOMEM;
	// Clears header and values together, so each semaphore starts at 0 and sem_otime stays 0 until
	// the first successful semop.
	memset(sma, 0, (size_t)size);
	ipc_perm_init(&sma->sem_perm, params);
	retval = security_sem_alloc(sma);
	if (retval) {
		ipc_rcu_putref(sma);
		return retval;
	}
	// Success leaves the array locked, which lets the remaining fields be filled in before anyone
	// else can lock it. On failure it has no identifier, and the two allocations are undone in
	// reverse order.
	retval = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sc_semmni);
	if (retval) {
		security_sem_free(sma);
		ipc_rcu_putref(sma);
		return retval;
	}
	ns->used_sems += nsems;
	sma->sem_base = (sem *)(sma + 1);
	INIT_LIST_HEAD(&sma->sem_pending);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = (unsigned long)nsems;
	sma->sem_ctime = ipc_now();
	id = sma->sem_perm.id;
	sem_unlock(sma);
	return id;
}

int sem_security(kern_ipc_perm *ipcp, int semflg)
{
	return security_sem_associate(container_of(ipcp, sem_array, sem_perm), semflg);
}

// Runs when a key matches an existing array. With 3 semaphores there, asking for 5 gives -EINVAL,
// while 3, 2 or 0 are accepted.
int sem_more_checks(kern_ipc_perm *ipcp, ipc_params *params) __requires(ipcp->lock)
{
	sem_array *sma = container_of(ipcp, sem_array, sem_perm);
	sem_array_locked(sma);
	return params->u.nsems > (int)sma->sem_nsems ? -EINVAL : 0;
}

constexpr ipc_ops sem_ops = {
	.getnew = newary,
	.associate = sem_security,
	.more_checks = sem_more_checks,
};

// 0 done, 1 must sleep, or a negative errno; on anything but 0 the array
// is as it was.
int try_atomic_semop(sem_array *sma, sembuf *sops, int nsops, sem_undo *un, int pid) __requires(sma->sem_perm.lock)
{
	int result = ipc_try_semops(sma->sem_base, sops, nsops, un ? un->semadj : nullptr, pid, EAGAIN, ERANGE);
	if (!result)
		sma->sem_otime = ipc_now();
	return result;
}

// Retries the sleepers after a change. Callers hold the array lock throughout, so the queue
// changes here through this loop alone.
void update_queue(sem_array *sma) __requires(sma->sem_perm.lock)
{
	// With an empty queue this is the list head seen as a record; the loop test fails before any
	// other field of it is read.
	sem_queue *q = list_entry(sma->sem_pending.next, sem_queue, list);

	while (&q->list != &sma->sem_pending) {
		int error = try_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid);
		// Success and a hard error both end the wait; a result of 1 leaves the record queued.
		if (error <= 0) {
			sem_queue *n;
			// An altering operation may satisfy earlier waiters: restart.
			if (q->alter) {
				list_del(&q->list);
				// Say the value is 1, A waits for zero and B behind it wants to subtract 1. A is
				// tried and stays, B succeeds and makes the value 0, and the restart from the head
				// then completes A.
				n = list_entry(sma->sem_pending.next, sem_queue, list);
			} else {
				// A wait for zero changes no value, so earlier sleepers need no second try. The
				// successor is read before the record is unlinked.
				n = list_entry(q->list.next, sem_queue, list);
				list_del(&q->list);
			}
			// IN_WAKEUP is stored first so that a sleeper that runs at once spins instead of
			// taking -EINTR for its result. The final status must be the last access to q: once it
			// is visible, the sleeper may return and its stack frame, which holds q, is gone.
			set_status(q, IN_WAKEUP);
			wake_up_process(q->sleeper);
			smp_wmb();
			set_status(q, error);
			q = n;
		} else {
			q = list_entry(q->list.next, sem_queue, list);
		}
	}
}

// Counts waiting operations, not tasks: one queued vector with two subtractions on the same
// semaphore adds 2.
int count_semncnt(sem_array *sma, int semnum) __requires(sma->sem_perm.lock)
{
	int semncnt = 0;
	sem_queue *q;
	list_for_each_entry(q, &sma->sem_pending, list) {
		for (int i = 0; i < q->nsops; i++)
			if (q->sops[i].sem_num == semnum && q->sops[i].sem_op < 0 &&
			    !(q->sops[i].sem_flg & IPC_NOWAIT))
				semncnt++;
	}
	return semncnt;
}

int count_semzcnt(sem_array *sma, int semnum) __requires(sma->sem_perm.lock)
{
	int semzcnt = 0;
	sem_queue *q;
	list_for_each_entry(q, &sma->sem_pending, list) {
		for (int i = 0; i < q->nsops; i++)
			if (q->sops[i].sem_num == semnum && q->sops[i].sem_op == 0 &&
			    !(q->sops[i].sem_flg & IPC_NOWAIT))
				semzcnt++;
	}
	return semzcnt;
}

// Runs after an RCU grace period, so a task still reading the record from find_alloc_undo is not
// left with freed memory.
void free_un(rcu_head *head) { kfree(container_of(head, sem_undo, rcu)); }

// Called with rw_mutex held for writing and the array locked; unlocks it.
void freeary(ipc_namespace *ns, kern_ipc_perm *ipcp) __requires(sem_ids(ns)->rw_mutex) __releases(ipcp->lock)
{
	sem_array *sma = container_of(ipcp, sem_array, sem_perm);
	sem_array_locked(sma);
	sem_undo *un, *tu;
	sem_queue *q, *tq;

	list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
		list_del(&un->list_id);
		spin_lock(&un->ulp->lock);
		// A semop that found this record but does not yet hold the array lock sees -1 later and
		// fails with -EIDRM.
		un->semid = -1;
		list_del_rcu(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		call_rcu(&un->rcu, free_un);
	}
	// Same handshake as in update_queue, with -EIDRM as the result for each sleeper.
	list_for_each_entry_safe(q, tq, &sma->sem_pending, list) {
		list_del(&q->list);
		set_status(q, IN_WAKEUP);
		wake_up_process(q->sleeper);
		smp_wmb();
		set_status(q, -EIDRM);
	}
	ipc_rmid(sem_ids(ns), ipcp);
	int nsems = (int)sma->sem_nsems;
	ipc_unlock(ipcp);
	// Guarded by rw_mutex rather than the array lock, so it can follow the unlock.
	ns->used_sems -= nsems;
	security_sem_free(sma);
	ipc_rcu_putref(sma);
}

// Makes the current task's undo list on first use, with one reference for that task. Null means no
// memory, and *ulpp is then left unset.
sem_undo_list *get_undo_list(sem_undo_list **ulpp)
{
	sem_undo_list *ulp = current->sysvsem.undo_list;
	if (!ulp) {
		ulp = (sem_undo_list *)kzalloc(sizeof(*ulp), GFP_KERNEL);
		if (!ulp)
			return nullptr;
		spin_lock_init(&ulp->lock);
		atomic_set(&ulp->refcnt, 1);
		INIT_LIST_HEAD(&ulp->list_proc);
		current->sysvsem.undo_list = ulp;
	}
	*ulpp = ulp;
	return ulp;
}

sem_undo *lookup_undo(sem_undo_list *ulp, int semid) __requires(ulp->lock)
{
	sem_undo *un;
	list_for_each_entry(un, &ulp->list_proc, list_proc) {
		if (un->semid == semid)
			return un;
	}
	return nullptr;
}

// Finds the undo record of the current list for this array, or adds one. On success it returns
// inside an RCU read section that the caller must end; an ERR_PTR comes back with none open.
sem_undo *find_alloc_undo(ipc_namespace *ns, int semid)
{
	sem_undo_list *ulp;
	sem_undo *un, *n;
	sem_array *sma;
	int nsems;

	if (!get_undo_list(&ulp))
		return ERR_PTR(-ENOMEM);
	// A record found is returned under the RCU read side, which keeps it
	// from being freed until the caller has the array locked.
	rcu_read_lock();
	spin_lock(&ulp->lock);
	un = lookup_undo(ulp, semid);
	spin_unlock(&ulp->lock);
	if (un)
		return un;
	rcu_read_unlock();

	int err = sem_lock_check(ns, semid, &sma);
	if (err)
		return ERR_PTR(err);
	nsems = (int)sma->sem_nsems;
	// The allocation below may sleep, so the array lock is dropped; the reference keeps the
	// array's memory, though not the array's existence.
	ipc_rcu_getref(sma);
	sem_unlock(sma);

	n = (sem_undo *)kzalloc(sizeof(*n) + sizeof(short) * (size_t)nsems, GFP_KERNEL);
	if (!n) {
		ipc_lock_by_ptr(&sma->sem_perm);
		ipc_rcu_putref(sma);
		sem_unlock(sma);
		return ERR_PTR(-ENOMEM);
	}
	ipc_lock_by_ptr(&sma->sem_perm);
	ipc_rcu_putref(sma);
	// The array may have been removed during the allocation. Linking a record to it now would
	// leave that record behind, as freeary has already walked the list.
	if (sma->sem_perm.deleted) {
		sem_unlock(sma);
		kfree(n);
		return ERR_PTR(-EIDRM);
	}
	spin_lock(&ulp->lock);
	// Another task sharing this undo list may have added the record while the locks were dropped.
	// Looking again keeps it to one record per array.
	un = lookup_undo(ulp, semid);
	if (un) {
		kfree(n);
		goto success;
	}
	// The adjustments sit right behind the struct, one short per semaphore, and start at 0 through
	// kzalloc.
	n->semadj = (short *)(n + 1);
	n->ulp = ulp;
	n->semid = semid;
	list_add_rcu(&n->list_proc, &ulp->list_proc);
	list_add(&n->list_id, &sma->list_id);
	un = n;
success:
	// Entered before the locks are dropped, so there is no gap in which the record could be
	// removed and freed.
	rcu_read_lock();
	spin_unlock(&ulp->lock);
	sem_unlock(sma);
	return un;
}

}  // namespace

extern "C" {
long sys_semget(int key, int nsems, int semflg)
{
	ipc_namespace *ns = current_ipc_ns();
	ipc_params params = {.key = key, .flg = semflg, .u = {}};

	if (nsems < 0 || nsems > ns->sc_semmsl)
		return -EINVAL;
	params.u.nsems = nsems;
	return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

// Copies and checks the arguments, finds the undo record, tries the vector under the array lock,
// and if that must wait, queues and sleeps. Whoever wakes it has already carried out the
// operations or failed them, so nothing is retried here after the sleep.
long sys_semtimedop(int semid, sembuf *tsops, unsigned nsops, const timespec *timeout)
{
	ipc_namespace *ns = current_ipc_ns();
	sembuf fast_sops[SEMOPM_FAST];
	sembuf *sops = fast_sops;
	long jiffies_left = 0;
	int error = -EINVAL, max = 0, undos = 0, alter = 0;
	sem_undo *un = nullptr;
	sem_array *sma;
	sem_queue queue;

	if (nsops < 1 || semid < 0)
		return -EINVAL;
	// The count is unsigned: one with the top bit set is too many, not none.
	if ((long)nsops > ns->sc_semopm)
		return -E2BIG;
	if (nsops > SEMOPM_FAST) {
		sops = (sembuf *)kmalloc(sizeof(*sops) * nsops, GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}
	if (copy_from_user(sops, tsops, nsops * sizeof(*tsops))) {
		error = -EFAULT;
		goto out_free;
	}
	if (timeout) {
		timespec t;
		if (copy_from_user(&t, timeout, sizeof(t))) {
			error = -EFAULT;
			goto out_free;
		}
		if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000L) {
			error = -EINVAL;
			goto out_free;
		}
		jiffies_left = (long)timespec_to_jiffies(&t);
	}
	// One pass gathers what the checks need. For semaphore 0 with -1 and semaphore 3 with 0 and
	// SEM_UNDO, max is 3 and both undos and alter are 1.
	for (sembuf *sop = sops; sop < sops + nsops; sop++) {
		if (sop->sem_num >= max)
			max = sop->sem_num;
		if (sop->sem_flg & SEM_UNDO)
			undos = 1;
		if (sop->sem_op != 0)
			alter = 1;
	}
	if (undos) {
		un = find_alloc_undo(ns, semid);
		if (IS_ERR(un)) {
			error = (int)PTR_ERR(un);
			goto out_free;
		}
	}

	// The array lock is taken before the RCU section ends: from then on freeary, which needs the
	// same lock, cannot retire the undo record.
	error = sem_lock_check(ns, semid, &sma);
	if (un)
		rcu_read_unlock();
	if (unlikely(error))
		goto out_free;
	// The array was removed and another made under the same identifier.
	error = -EIDRM;
	if (un && un->semid == -1)
		goto out_unlock_free;
	error = -EFBIG;
	// An array of 3 has semaphores 0 to 2, so a max of 3 is refused with -EFBIG.
	if (max >= (int)sma->sem_nsems)
		goto out_unlock_free;
	error = -EACCES;
	if (ipcperms(&sma->sem_perm, alter ? 0222 : 0444))
		goto out_unlock_free;
	error = security_sem_semop(sma, sops, nsops, alter);
	if (error)
		goto out_unlock_free;

	error = try_atomic_semop(sma, sops, (int)nsops, un, ipc_current_tgid());
	if (error <= 0) {
		// A vector of pure waits for zero changes nothing, so there is no one to retry.
		if (alter && !error && !list_empty(&sma->sem_pending))
			update_queue(sma);
		goto out_unlock_free;
	}

	queue.sops = sops;
	queue.nsops = (int)nsops;
	queue.undo = un;
	queue.pid = ipc_current_tgid();
	queue.alter = alter;
	// Waits for zero go to the front and are tried before altering operations, which could move
	// the value away from zero again.
	if (alter)
		list_add_tail(&queue.list, &sma->sem_pending);
	else
		list_add(&queue.list, &sma->sem_pending);
	// What the sleeper finds if no waker touched the record, that is, after a signal or a timeout.
	queue.status = -EINTR;
	queue.sleeper = current;
	// Set before the unlock. A waker needs the array lock, so its wake-up comes after this and
	// puts the task back to running; the other order could overwrite that and lose the wake-up.
	set_current_state(TASK_INTERRUPTIBLE);
	sem_unlock(sma);

	if (timeout)
		jiffies_left = schedule_timeout(jiffies_left);
	else
		schedule();

	error = get_status(&queue);
	// The waker is between its two stores and still uses the record, so this frame must not be
	// left yet.
	while (error == IN_WAKEUP) {
		cpu_relax();
		error = get_status(&queue);
	}
	if (error != -EINTR)
		goto out_free;

	// Still -EINTR, so the record may be queued and has to be unlinked under the lock. Failing to
	// lock means the array is gone.
	if (sem_lock(ns, semid, &sma)) {
		error = -EIDRM;
		goto out_free;
	}
	// A waker may have finished between the unlocked read and the lock. Its result stands, and it
	// has already unlinked the record.
	error = get_status(&queue);
	if (error != -EINTR)
		goto out_unlock_free;
	list_del(&queue.list);
	if (timeout && jiffies_left == 0)
		error = -EAGAIN;
	else
		error = -EINTR;

out_unlock_free:
	sem_unlock(sma);
out_free:
	if (sops != fast_sops)
		kfree(sops);
	return error;
}

long sys_semop(int semid, sembuf *tsops, unsigned nsops) { return sys_semtimedop(semid, tsops, nsops, nullptr); }
}

static long semctl_nolock(ipc_namespace *ns, int semid, int cmd, void *arg)
{
	if (cmd == IPC_INFO || cmd == SEM_INFO) {
		seminfo info;
		int max_id;
		int err = security_sem_semctl(nullptr, cmd);
		if (err)
			return err;
		memset(&info, 0, sizeof(info));
		info.semmni = ns->sc_semmni;
		info.semmns = ns->sc_semmns;
		info.semmsl = ns->sc_semmsl;
		info.semopm = ns->sc_semopm;
		info.semvmx = SEMVMX;
		info.semmnu = SEMMNU;
		info.semmap = SEMMAP;
		info.semume = SEMUME;
		down_read(&sem_ids(ns)->rw_mutex);
		if (cmd == SEM_INFO) {
			// SEM_INFO reuses two limit fields for usage: the arrays in use and the semaphores in
			// them.
			info.semusz = sem_ids(ns)->in_use;
			info.semaem = ns->used_sems;
		} else {
			info.semusz = SEMUSZ;
			info.semaem = SEMAEM;
		}
		max_id = ipc_get_maxid(sem_ids(ns));
		up_read(&sem_ids(ns)->rw_mutex);
		if (copy_to_user(arg, &info, sizeof(info)))
			return -EFAULT;
		// A negative maximum, as with no arrays, is reported as 0.
		return max_id < 0 ? 0 : max_id;
	}
	// IPC_STAT, SEM_STAT
	semid64_ds tbuf;
	sem_array *sma;
	int id;
	long err;
	// SEM_STAT returns the identifier of the array it found, which lets a caller walk the table;
	// IPC_STAT returns 0.
	if (cmd == SEM_STAT) {
		err = sem_lock(ns, semid, &sma);
		if (err)
			return err;
		id = sma->sem_perm.id;
	} else {
		err = sem_lock_check(ns, semid, &sma);
		if (err)
			return err;
		id = 0;
	}
	err = -EACCES;
	if (ipcperms(&sma->sem_perm, 0444))
		goto out_unlock;
	err = security_sem_semctl(sma, cmd);
	if (err)
		goto out_unlock;
	memset(&tbuf, 0, sizeof(tbuf));
	kernel_to_ipc64_perm(&sma->sem_perm, &tbuf.sem_perm);
	tbuf.sem_otime = sma->sem_otime;
	tbuf.sem_ctime = sma->sem_ctime;
	tbuf.sem_nsems = sma->sem_nsems;
	sem_unlock(sma);
	// Copying to user memory may sleep, so it works from the local copy after the unlock.
	if (copy_to_user(arg, &tbuf, sizeof(tbuf)))
		return -EFAULT;
	return id;
out_unlock:
	sem_unlock(sma);
	return err;
}

// Relocks an array after a sleeping allocation; -EIDRM, unlocked, if it
// went away.
static int sem_relocked(sem_array *sma) __requires(sma->sem_perm.lock)
{
	ipc_rcu_putref(sma);
	return sma->sem_perm.deleted ? -EIDRM : 0;
}

// On success the array is locked and the extra reference is gone; on failure neither lock nor
// reference is left.
[[nodiscard]] static int sem_relock(sem_array *sma) __try_acquires(0, sma->sem_perm.lock)
{
	ipc_lock_by_ptr(&sma->sem_perm);
	int err = sem_relocked(sma);
	if (err)
		sem_unlock(sma);
	return err;
}

// Gives back the reference taken before an unlock when the command fails on the way. The lock is
// held around the put, as in sem_relock.
static void sem_drop(sem_array *sma)
{
	ipc_lock_by_ptr(&sma->sem_perm);
	ipc_rcu_putref(sma);
	sem_unlock(sma);
}

static long semctl_main(ipc_namespace *ns, int semid, int semnum, int cmd, unsigned long arg)
{
	unsigned short fast_sem_io[SEMMSL_FAST];
	unsigned short *sem_io = fast_sem_io;
	sem_array *sma;
	sem *curr;
	long err;
	int nsems;

	err = sem_lock_check(ns, semid, &sma);
	if (err)
		return err;
	nsems = (int)sma->sem_nsems;
	err = -EACCES;
	if (ipcperms(&sma->sem_perm, (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444))
		goto out_unlock;
	err = security_sem_semctl(sma, cmd);
	if (err)
		goto out_unlock;

	switch (cmd) {
	case GETALL: {
		unsigned short *array = (unsigned short *)arg;
		// A small array fits the stack buffer and is read under one hold of the lock. A larger one
		// needs an allocation that may sleep; nsems stays right across it because an array never
		// changes size.
		if (nsems > SEMMSL_FAST) {
			ipc_rcu_getref(sma);
			sem_unlock(sma);
			sem_io = (unsigned short *)ipc_alloc((int)sizeof(unsigned short) * nsems);
			if (!sem_io) {
				sem_drop(sma);
				return -ENOMEM;
			}
			err = sem_relock(sma);
			if (err)
				goto out_free;
		}
		for (int i = 0; i < nsems; i++)
			sem_io[i] = (unsigned short)sma->sem_base[i].semval;
		sem_unlock(sma);
		err = 0;
		if (copy_to_user(array, sem_io, (unsigned long)nsems * sizeof(unsigned short)))
			err = -EFAULT;
		goto out_free;
	}
	case SETALL: {
		// Taken whatever the size, since the copy from user memory may sleep even when the stack
		// buffer is used.
		ipc_rcu_getref(sma);
		sem_unlock(sma);
		if (nsems > SEMMSL_FAST) {
			sem_io = (unsigned short *)ipc_alloc((int)sizeof(unsigned short) * nsems);
			if (!sem_io) {
				sem_drop(sma);
				return -ENOMEM;
			}
		}
		if (copy_from_user(sem_io, (void *)arg, (unsigned long)nsems * sizeof(unsigned short))) {
			sem_drop(sma);
			err = -EFAULT;
			goto out_free;
		}
		// Checked in full before the array is relocked, so one value out of range leaves the whole
		// array unchanged.
		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				sem_drop(sma);
				err = -ERANGE;
				goto out_free;
			}
		}
		err = sem_relock(sma);
		if (err)
			goto out_free;
		for (int i = 0; i < nsems; i++)
			sma->sem_base[i].semval = sem_io[i];
		sem_undo *un;
		// Old adjustments refer to the values just replaced; left in place, they would be applied
		// to the new ones when a process exits.
		list_for_each_entry(un, &sma->list_id, list_id)
			for (int i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		sma->sem_ctime = ipc_now();
		update_queue(sma);
		err = 0;
		goto out_unlock;
	}
	}
	// The single-semaphore commands.
	err = -EINVAL;
	if (semnum < 0 || semnum >= nsems)
		goto out_unlock;
	curr = &sma->sem_base[semnum];
	switch (cmd) {
	case GETVAL:
		err = curr->semval;
		break;
	case GETPID:
		err = curr->sempid;
		break;
	// An operation names at most semaphore 65535; a larger array's
	// higher numbers have no waiters rather than those of number % 65536.
	case GETNCNT:
		err = count_semncnt(sma, semnum);
		break;
	case GETZCNT:
		err = count_semzcnt(sma, semnum);
		break;
	case SETVAL: {
		int val = (int)arg;
		sem_undo *un;
		err = -ERANGE;
		if (val > SEMVMX || val < 0)
			break;
		// Drops this semaphore's pending adjustments in each undo record, for the same reason as
		// in SETALL.
		list_for_each_entry(un, &sma->list_id, list_id)
			un->semadj[semnum] = 0;
		curr->semval = val;
		curr->sempid = ipc_current_tgid();
		sma->sem_ctime = ipc_now();
		update_queue(sma);
		err = 0;
		break;
	}
	}
out_unlock:
	sem_unlock(sma);
out_free:
	if (sem_io != fast_sem_io)
		ipc_free(sem_io, (int)sizeof(unsigned short) * nsems);
	return err;
}

static long semctl_down(ipc_namespace *ns, int semid, int cmd, void *arg)
{
	semid64_ds setbuf;
	kern_ipc_perm *ipcp;
	sem_array *sma;
	long err;

	// Read before any lock is taken, because the copy may sleep or fail.
	if (cmd == IPC_SET && copy_from_user(&setbuf, arg, sizeof(setbuf)))
		return -EFAULT;
	down_write(&sem_ids(ns)->rw_mutex);
	// Success leaves the array locked. Each path below gives that lock up, freeary doing so itself
	// for IPC_RMID.
	err = ipcctl_pre_down(sem_ids(ns), semid, &ipcp);
	if (err)
		goto out_up;
	sma = container_of(ipcp, sem_array, sem_perm);
	sem_array_locked(sma);
	err = security_sem_semctl(sma, cmd);
	if (err) {
		ipc_unlock(ipcp);
		goto out_up;
	}
	if (cmd == IPC_RMID) {
		freeary(ns, ipcp);
	} else {
		ipc_update_perm(&setbuf.sem_perm, ipcp);
		sma->sem_ctime = ipc_now();
		ipc_unlock(ipcp);
	}
out_up:
	up_write(&sem_ids(ns)->rw_mutex);
	return err;
}

extern "C" {
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	ipc_namespace *ns = current_ipc_ns();

	if (semid < 0 || cmd < 0 || cmd > SEM_INFO)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
	case IPC_STAT:
	case SEM_STAT:
		return semctl_nolock(ns, semid, cmd, (void *)arg);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETVAL:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_down(ns, semid, cmd, (void *)arg);
	default:
		return -EINVAL;
	}
}

// With CLONE_SYSVSEM parent and child share one list, created here if the parent has none so that
// later undo records of either land in it. Otherwise the child starts without one.
int copy_semundo(unsigned long clone_flags, task_struct *tsk)
{
	sem_undo_list *undo_list;

	if (clone_flags & CLONE_SYSVSEM) {
		if (!get_undo_list(&undo_list))
			return -ENOMEM;
		atomic_inc(&undo_list->refcnt);
		tsk->sysvsem.undo_list = undo_list;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

// Drops the task's hold on its undo list; the last holder applies the adjustments, array by array,
// and frees the list.
void exit_sem(task_struct *tsk)
{
	sem_undo_list *ulp = tsk->sysvsem.undo_list;
	ipc_namespace *ns;

	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;
	ns = tsk->nsproxy ? tsk->nsproxy->ipc_ns : &init_ipc_ns;
	for (;;) {
		sem_array *sma;
		sem_undo *un;
		int semid;

		rcu_read_lock();
		spin_lock(&ulp->lock);
		if (list_empty(&ulp->list_proc)) {
			spin_unlock(&ulp->lock);
			rcu_read_unlock();
			break;
		}
		// Takes the first record each round, as the list may change while no lock is held. The
		// identifier is copied because the record may be freed after the unlock.
		un = list_entry(ulp->list_proc.next, sem_undo, list_proc);
		semid = un->semid;
		spin_unlock(&ulp->lock);
		rcu_read_unlock();

		if (semid == -1)
			continue;
		// The array is being removed, which unlinks the record.
		if (sem_lock_check(ns, semid, &sma))
			continue;
		// The array lock comes first in the lock order, so the list lock had to be dropped to take
		// it, and the record must be looked up again.
		spin_lock(&ulp->lock);
		un = lookup_undo(ulp, semid);
		if (!un) {
			spin_unlock(&ulp->lock);
			sem_unlock(sma);
			continue;
		}
		list_del_rcu(&un->list_proc);
		spin_unlock(&ulp->lock);
		list_del(&un->list_id);
		for (int i = 0; i < (int)sma->sem_nsems; i++) {
			sem *semaphore = &sma->sem_base[i];
			if (un->semadj[i]) {
				// The result is held within 0 to SEMVMX: a value of 1 with an adjustment of -3
				// gives -2 and is stored as 0.
				semaphore->semval += un->semadj[i];
				if (semaphore->semval < 0)
					semaphore->semval = 0;
				if (semaphore->semval > SEMVMX)
					semaphore->semval = SEMVMX;
				semaphore->sempid = task_tgid_nr_ns(tsk, task_active_pid_ns(tsk));
			}
		}
		sma->sem_otime = ipc_now();
		// The adjustments may have made room for sleepers.
		update_queue(sma);
		sem_unlock(sma);
		call_rcu(&un->rcu, free_un);
	}
	kfree(ulp);
}

void sem_init_ns(ipc_namespace *ns)
{
	ns->sc_semmsl = SEMMSL;
	ns->sc_semmns = SEMMNS;
	ns->sc_semopm = SEMOPM;
	ns->sc_semmni = SEMMNI;
	ns->used_sems = 0;
	ipc_init_ids(sem_ids(ns));
}

void sem_exit_ns(ipc_namespace *ns)
{
	free_ipcs(ns, sem_ids(ns), freeary);
	idr_destroy(&sem_ids(ns)->ipcs_idr);
}
}

static int sysvipc_sem_proc_show(seq_file *s, void *it)
{
	sem_array *sma = (sem_array *)it;
	// The /proc iterator hands each array over locked.
	sem_array_locked(sma);
	return seq_printf(s, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key,
			  sma->sem_perm.id, sma->sem_perm.mode, sma->sem_nsems, sma->sem_perm.uid,
			  sma->sem_perm.gid, sma->sem_perm.cuid, sma->sem_perm.cgid,
			  (unsigned long)sma->sem_otime, (unsigned long)sma->sem_ctime);
}

extern "C" void sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}
