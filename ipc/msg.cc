// System V message queues: typed messages in page-sized chunks, handed
// straight to a sleeping receiver when one matches, else queued.
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ipc_namespace.h"
#include "vorix/msg.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#include "asm/processor.h"
#include "ipc/ipc_rules.h"

namespace {

// On the sleeping receiver's stack. r_msg is written by wakers: NULL while
// a hand-over is in progress, then the message or an error pointer.
struct msg_receiver {
	list_head r_list;
	task_struct *r_tsk;
	// The mode and type as ipc_msg_mode left them, so that a sender can match a message on the
	// sleeper's behalf.
	int r_mode;
	long r_msgtype;
	// The longest message the receiver accepts. With MSG_NOERROR it is 2147483647, and the
	// receiver cuts the text itself.
	long r_maxsize;
	// Starts as ERR_PTR(-EAGAIN), which means that no result has arrived.
	msg_msg *r_msg;
};

// On the sleeping sender's stack, linked into q_senders. A null list.next tells the sender that
// the queue is going away and that it must not unlink itself.
struct msg_sender {
	list_head list;
	task_struct *tsk;
};

ipc_ids *msg_ids(ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }

// Tells the analysis that the queue of a record just locked, or handed
// over locked, is locked under the queue's name. Generates no code.
inline void msg_queue_locked(msg_queue *q) __asserts_held(q->q_perm.lock) { (void)q; }

// ipc_lock and ipc_lock_check with the queue in *out.
[[nodiscard]] __always_inline int msg_lock(ipc_namespace *ns, int id, msg_queue **out) __try_acquires(0, (*out)->q_perm.lock)
{
	kern_ipc_perm *p;
	int err = ipc_lock(msg_ids(ns), id, &p);
	*out = container_of(p, msg_queue, q_perm);
	// On failure *out was computed from no valid record and must not be used.
	if (err)
		return err;
	msg_queue_locked(*out);
	return 0;
}

// For identifiers that a program passes in: unlike msg_lock, it also refuses a stale identifier
// whose slot now belongs to a newer queue.
[[nodiscard]] __always_inline int msg_lock_check(ipc_namespace *ns, int id, msg_queue **out)
	__try_acquires(0, (*out)->q_perm.lock)
{
	kern_ipc_perm *p;
	int err = ipc_lock_check(msg_ids(ns), id, &p);
	*out = container_of(p, msg_queue, q_perm);
	if (err)
		return err;
	msg_queue_locked(*out);
	return 0;
}

void msg_unlock(msg_queue *q) __releases(q->q_perm.lock) { ipc_unlock(&q->q_perm); }

// Receivers poll r_msg without the queue lock, so the stores and loads are atomic and ordered.
void set_r_msg(msg_receiver *r, msg_msg *m) { __atomic_store_n(&r->r_msg, m, __ATOMIC_SEQ_CST); }
msg_msg *get_r_msg(msg_receiver *r) { return __atomic_load_n(&r->r_msg, __ATOMIC_SEQ_CST); }

int newque(ipc_namespace *ns, ipc_params *params) __requires(msg_ids(ns)->rw_mutex)
{
	msg_queue *msq = (msg_queue *)ipc_rcu_alloc(sizeof(msg_queue));
	int id, retval;

	if (!msq)
		return -ENOMEM;
	ipc_perm_init(&msq->q_perm, params);
	retval = security_msg_queue_alloc(msq);
	if (retval) {
		ipc_rcu_putref(msq);
		return retval;
	}
	// On success the new queue comes back locked. It can already be found by id, and the lock
	// keeps others out until the fields below are set.
	retval = ipc_addid(msg_ids(ns), &msq->q_perm, ns->msg_ctlmni);
	if (retval) {
		security_msg_queue_free(msq);
		ipc_rcu_putref(msq);
		return retval;
	}
	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = ipc_now();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = (unsigned long)ns->msg_ctlmnb;
	msq->q_lspid = msq->q_lrpid = 0;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);
	// Read before unlocking, because from then on another thread may remove the queue.
	id = msq->q_perm.id;
	msg_unlock(msq);
	return id;
}

// Wakes every waiting sender, not just one; each tests for room again under the queue lock and
// unlinks itself. With kill set the links are cleared instead, after the walk has already fetched
// the next entry.
void ss_wakeup(list_head *h, int kill)
{
	msg_sender *mss, *t;
	list_for_each_entry_safe(mss, t, h, list) {
		if (kill)
			mss->list.next = nullptr;
		wake_up_process(mss->tsk);
	}
}

void expunge_all(msg_queue *msq, int res) __requires(msq->q_perm.lock)
{
	msg_receiver *r, *t;
	list_for_each_entry_safe(r, t, &msq->q_receivers, r_list) {
		// The null makes a receiver that is already awake spin until the result is there. After
		// the last store its stack record may vanish, so r must not be touched again.
		set_r_msg(r, nullptr);
		wake_up_process(r->r_tsk);
		// Keeps the wake-up ahead of the final store. Once the receiver sees the result it may
		// return and even exit, and r_tsk could then no longer be used.
		smp_mb();
		set_r_msg(r, ERR_PTR(res));
	}
}

// Called with rw_mutex held for writing and the queue locked; unlocks it.
void freeque(ipc_namespace *ns, kern_ipc_perm *ipcp) __requires(msg_ids(ns)->rw_mutex) __releases(ipcp->lock)
{
	msg_queue *msq = container_of(ipcp, msg_queue, q_perm);
	msg_queue_locked(msq);
	LIST_HEAD(messages);
	msg_msg *m, *t;

	// Sleepers are told before the queue goes. Receivers get -EIDRM and leave without the lock;
	// senders find the queue marked deleted once they hold it again.
	expunge_all(msq, -EIDRM);
	ss_wakeup(&msq->q_senders, 1);
	ipc_rmid(msg_ids(ns), ipcp);
	// The messages move to a local list and the byte count is read under the lock, so that the
	// freeing can be done after it is dropped.
	list_splice_init(&msq->q_messages, &messages);
	unsigned long cbytes = msq->q_cbytes;
	ipc_unlock(ipcp);
	list_for_each_entry_safe(m, t, &messages, m_list) {
		atomic_dec(&ns->msg_hdrs);
		free_msg(m);
	}
	atomic_sub((int)cbytes, &ns->msg_bytes);
	security_msg_queue_free(msq);
	// Gives up the queue's own reference. The memory remains while a sender that slept on the
	// queue still holds one.
	ipc_rcu_putref(msq);
}

int msg_security(kern_ipc_perm *ipcp, int msgflg)
{
	return security_msg_queue_associate(container_of(ipcp, msg_queue, q_perm), msgflg);
}

constexpr ipc_ops msg_ops = {
	.getnew = newque,
	.associate = msg_security,
	.more_checks = nullptr,
};

// Hands msg to the oldest waiting receiver that accepts it; 1 if one took
// it. Receivers whose buffer is too small are woken with -E2BIG.
int pipelined_send(msg_queue *msq, msg_msg *msg) __requires(msq->q_perm.lock)
{
	msg_receiver *r, *t;

	list_for_each_entry_safe(r, t, &msq->q_receivers, r_list) {
		// A receiver that the security hook refuses is passed over like one whose type does not
		// match, and it sleeps on.
		if (!ipc_msg_matches(msg->m_type, r->r_msgtype, r->r_mode) ||
		    security_msg_queue_msgrcv(msq, msg, r->r_tsk, r->r_msgtype, r->r_mode))
			continue;
		// Unlinked here because a receiver that gets a final result returns without taking the
		// queue lock.
		list_del(&r->r_list);
		// The search continues after a receiver that is too small. With a 100-byte message and
		// receivers for 50 and then 200 bytes, the first is woken with -E2BIG and the second gets
		// the message.
		if (r->r_maxsize < msg->m_ts) {
			set_r_msg(r, nullptr);
			wake_up_process(r->r_tsk);
			smp_mb();
			set_r_msg(r, ERR_PTR(-E2BIG));
		} else {
			set_r_msg(r, nullptr);
			// The receiving thread itself, unlike a receive that finds the
			// message queued, which records its process.
			msq->q_lrpid = task_pid_vnr(r->r_tsk);
			msq->q_rtime = ipc_now();
			wake_up_process(r->r_tsk);
			smp_mb();
			// The receiver owns the message from this store on. It was not queued by this call, so
			// the byte and message counts stay untouched.
			set_r_msg(r, msg);
			return 1;
		}
	}
	return 0;
}

void queue_msg(ipc_namespace *ns, msg_queue *msq, msg_msg *msg, bool at_head) __requires(msq->q_perm.lock)
{
	if (at_head)
		list_add(&msg->m_list, &msq->q_messages);
	else
		list_add_tail(&msg->m_list, &msq->q_messages);
	// The queue's own totals are guarded by its lock; the namespace's are atomic because queues
	// with different locks share them. Taking a message in do_msgrcv undoes all four.
	msq->q_cbytes += (unsigned long)msg->m_ts;
	msq->q_qnum++;
	atomic_add(msg->m_ts, &ns->msg_bytes);
	atomic_inc(&ns->msg_hdrs);
}

// A receive whose copy-out faulted gives the message back rather than
// lose it: to a waiting receiver, else to the head of its queue. Only a
// queue removed meanwhile drops it.
void msg_putback(ipc_namespace *ns, int msqid, msg_msg *msg)
{
	msg_queue *msq;
	// do_msgrcv dropped the lock before copying, so the queue is looked up again by id instead of
	// through the old pointer.
	if (msg_lock_check(ns, msqid, &msq)) {
		free_msg(msg);
		return;
	}
	// There is no test for room, so a queue that filled up meanwhile may exceed q_qbytes until it
	// is read.
	if (!pipelined_send(msq, msg))
		queue_msg(ns, msq, msg, true);
	msg_unlock(msq);
}

}  // namespace

extern "C" {
void free_msg(msg_msg *msg)
{
	msg_msgseg *seg;

	security_msg_msg_free(msg);
	// The chain is read before its head is freed. It may be shorter than the message's full
	// length, as load_msg also comes here after a failure halfway.
	seg = msg->next;
	kfree(msg);
	while (seg) {
		msg_msgseg *tmp = seg->next;
		kfree(seg);
		seg = tmp;
	}
}

msg_msg *load_msg(const void *src, int len)
{
	msg_msg *msg;
	msg_msgseg **pseg;
	int err, alen;

	// The first chunk follows the header in the same allocation and the rest goes into linked
	// segments: a length of DATALEN_MSG + 10 gives a full first chunk and one segment of 10 bytes.
	// For length 0 the loop below does not run.
	alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	msg = (msg_msg *)kmalloc(sizeof(*msg) + (size_t)alen, GFP_KERNEL);
	if (!msg)
		return ERR_PTR(-ENOMEM);
	// Both pointers are cleared before the first step that can fail, since free_msg looks at them.
	msg->next = nullptr;
	msg->security = nullptr;
	if (copy_from_user(msg + 1, src, (unsigned long)alen)) {
		err = -EFAULT;
		goto out_err;
	}
	len -= alen;
	src = (const char *)src + alen;
	pseg = &msg->next;
	while (len > 0) {
		msg_msgseg *seg;
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		seg = (msg_msgseg *)kmalloc(sizeof(*seg) + (size_t)alen, GFP_KERNEL);
		if (!seg) {
			err = -ENOMEM;
			goto out_err;
		}
		*pseg = seg;
		// The segment is linked and ended before it is filled, so a fault in the copy still leaves
		// a chain that free_msg can release.
		seg->next = nullptr;
		if (copy_from_user(seg + 1, src, (unsigned long)alen)) {
			err = -EFAULT;
			goto out_err;
		}
		pseg = &seg->next;
		len -= alen;
		src = (const char *)src + alen;
	}
	err = security_msg_msg_alloc(msg);
	if (err)
		goto out_err;
	return msg;

out_err:
	free_msg(msg);
	return ERR_PTR(err);
}

int store_msg(void *dest, msg_msg *msg, int len)
{
	// len may be less than the message's length, which cuts the text, but must not be more: the
	// loop follows seg->next without testing for null.
	int alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	msg_msgseg *seg;

	if (copy_to_user(dest, msg + 1, (unsigned long)alen))
		return -1;
	len -= alen;
	dest = (char *)dest + alen;
	seg = msg->next;
	while (len > 0) {
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		if (copy_to_user(dest, seg + 1, (unsigned long)alen))
			return -1;
		len -= alen;
		dest = (char *)dest + alen;
		seg = seg->next;
	}
	return 0;
}

long sys_msgget(int key, int msgflg)
{
	ipc_namespace *ns = current_ipc_ns();
	ipc_params params = {.key = key, .flg = msgflg, .u = {}};
	return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}

long do_msgsnd(int msqid, long mtype, void *mtext, long msgsz, int msgflg)
{
	ipc_namespace *ns = current_ipc_ns();
	msg_queue *msq;
	msg_msg *msg;
	int err;

	// The upper bound also makes the casts of msgsz to int below lossless.
	if (msgsz > ns->msg_ctlmax || msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;
	// Loaded before the queue is locked, because allocating and reading user memory may sleep.
	msg = load_msg(mtext, (int)msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = (int)msgsz;

	err = msg_lock_check(ns, msqid, &msq);
	if (err)
		goto out_free;
	for (;;) {
		msg_sender s;

		// Permission, security and room are tested again after each sleep, as all of them may have
		// changed while the lock was released.
		err = -EACCES;
		if (ipcperms(&msq->q_perm, 0222))
			goto out_unlock_free;
		err = security_msg_queue_msgsnd(msq, msg, msgflg);
		if (err)
			goto out_unlock_free;
		// q_qbytes limits the number of messages as well as their bytes. Otherwise empty messages
		// could pile up without end; a limit of 16 admits at most 16 of them.
		if ((unsigned long)msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
			break;
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock_free;
		}
		s.tsk = current;
		list_add_tail(&s.list, &msq->q_senders);
		// Set while the queue is still locked: a wake-up that comes between the unlock and
		// schedule then makes the task runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		// The reference keeps the queue's memory in place during the sleep, so that its lock can
		// be taken and the deleted flag read even after a removal.
		ipc_rcu_getref(msq);
		msg_unlock(msq);
		schedule();

		ipc_lock_by_ptr(&msq->q_perm);
		ipc_rcu_putref(msq);
		if (msq->q_perm.deleted) {
			err = -EIDRM;
			goto out_unlock_free;
		}
		if (s.list.next)
			list_del(&s.list);
		// The message is freed on this path too; if the call is restarted, it loads the text
		// afresh.
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock_free;
		}
	}
	msq->q_lspid = ipc_current_tgid();
	msq->q_stime = ipc_now();
	// Either way the message now belongs to someone else, so the successful path must not free it.
	if (!pipelined_send(msq, msg))
		queue_msg(ns, msq, msg, false);
	msg_unlock(msq);
	return 0;

out_unlock_free:
	msg_unlock(msq);
out_free:
	free_msg(msg);
	return err;
}

long sys_msgsnd(int msqid, void *msgp, size_t msgsz, int msgflg)
{
	long mtype;
	if (get_user(mtype, (long *)msgp))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, (char *)msgp + sizeof(long), (long)msgsz, msgflg);
}

long do_msgrcv(int msqid, long *pmtype, void *mtext, long msgsz, long msgtyp, int msgflg)
{
	ipc_namespace *ns = current_ipc_ns();
	msg_queue *msq;
	msg_msg *msg;
	int mode;

	if (msqid < 0 || msgsz < 0)
		return -EINVAL;
	// A copy asks to leave the message queued, which a plain receive
	// would not: refuse it rather than take the message.
	if (msgflg & MSG_COPY)
		return (msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT) ? -EINVAL : -ENOSYS;
	// A selector of -3 becomes 3 with SEARCH_LESSEQUAL and accepts types 1 to 3.
	mode = ipc_msg_mode(&msgtyp, msgflg);
	int err = msg_lock_check(ns, msqid, &msq);
	if (err)
		return err;

	for (;;) {
		msg_receiver msr_d;
		msg_msg *walk;

		msg = ERR_PTR(-EACCES);
		if (ipcperms(&msq->q_perm, 0444))
			goto out_unlock;

		msg = ERR_PTR(-EAGAIN);
		list_for_each_entry(walk, &msq->q_messages, m_list) {
			if (!ipc_msg_matches(walk->m_type, msgtyp, mode) ||
			    security_msg_queue_msgrcv(msq, walk, current, msgtyp, mode))
				continue;
			msg = walk;
			// For a negative selector the lowest type wins, and the oldest message among equals.
			// With a bound of 5 and queued types 4, 2, 2, 3, the walk picks 4 and lowers the bound
			// to 3, then picks the first 2 and lowers it to 1; nothing later fits. Type 1 cannot
			// be beaten and ends the walk.
			if (mode == SEARCH_LESSEQUAL && walk->m_type != 1)
				msgtyp = walk->m_type - 1;
			else
				break;
		}
		if (!IS_ERR(msg)) {
			// Tested before the message is unlinked, so one that is too long stays queued for a
			// later receive.
			if (msgsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
				msg = ERR_PTR(-E2BIG);
				goto out_unlock;
			}
			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = ipc_now();
			msq->q_lrpid = ipc_current_tgid();
			msq->q_cbytes -= (unsigned long)msg->m_ts;
			atomic_sub(msg->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			// Comes after the totals have dropped, so that the woken senders find the room.
			ss_wakeup(&msq->q_senders, 0);
			// The message is off the queue and belongs to this thread alone, so it can be copied
			// out without the lock.
			msg_unlock(msq);
			break;
		}
		if (msgflg & IPC_NOWAIT) {
			msg = ERR_PTR(-ENOMSG);
			goto out_unlock;
		}
		list_add_tail(&msr_d.r_list, &msq->q_receivers);
		msr_d.r_tsk = current;
		msr_d.r_msgtype = msgtyp;
		msr_d.r_mode = mode;
		// The most a sender may hand over; do_msgrcv cuts a longer text to msgsz after waking.
		msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? 2147483647L : msgsz;
		set_r_msg(&msr_d, ERR_PTR(-EAGAIN));
		set_current_state(TASK_INTERRUPTIBLE);
		msg_unlock(msq);
		schedule();

		// A waker stores NULL first and the result last; wait for it.
		while (!(msg = get_r_msg(&msr_d)))
			cpu_relax();
		// Any other value is final, and the waker has already unlinked the record if it had to be.
		// The queue may be gone by now, so it is not touched.
		if (msg != ERR_PTR(-EAGAIN))
			goto out_nolock;

		ipc_lock_by_ptr(&msq->q_perm);
		// Looked at again because a sender may have delivered between the first look and the lock.
		// Wakers hold the lock from the null to the result, so null cannot appear here.
		msg = get_r_msg(&msr_d);
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock;
		// Still linked after a signal or a wake-up with -EAGAIN. The record must leave the list
		// before the loop reuses it or the function returns.
		list_del(&msr_d.r_list);
		if (signal_pending(current)) {
			msg = ERR_PTR(-ERESTARTNOHAND);
			goto out_unlock;
		}
	}
	goto out_nolock;
out_unlock:
	msg_unlock(msq);
out_nolock:
	if (IS_ERR(msg))
		return PTR_ERR(msg);

	// Returns the length actually copied: a 40-byte message gives 40 with room for 100, and 10
	// with room for 10 under MSG_NOERROR.
	msgsz = msgsz > msg->m_ts ? msg->m_ts : msgsz;
	*pmtype = msg->m_type;
	if (store_msg(mtext, msg, (int)msgsz)) {
		msg_putback(ns, msqid, msg);
		return -EFAULT;
	}
	free_msg(msg);
	return msgsz;
}

long sys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
	long *umtype = (long *)msgp;
	long mtype, err;

	// Probe the type word first, so that a bad buffer costs no message.
	if (get_user(mtype, umtype) || put_user(mtype, umtype))
		return -EFAULT;
	err = do_msgrcv(msqid, &mtype, (char *)msgp + sizeof(long), (long)msgsz, msgtyp, msgflg);
	if (err >= 0 && put_user(mtype, umtype))
		return -EFAULT;
	return err;
}
}

static long msgctl_down(ipc_namespace *ns, int msqid, int cmd, msqid64_ds *buf)
{
	msqid64_ds setbuf;
	kern_ipc_perm *ipcp;
	msg_queue *msq;
	long err;

	// Read before any lock is taken, since the copy may sleep. For IPC_RMID setbuf stays unset,
	// and that command leaves before it is used.
	if (cmd == IPC_SET && copy_from_user(&setbuf, buf, sizeof(setbuf)))
		return -EFAULT;
	down_write(&msg_ids(ns)->rw_mutex);
	// Success returns with the queue locked; after a failure only rw_mutex is left to release.
	err = ipcctl_pre_down(msg_ids(ns), msqid, &ipcp);
	if (err)
		goto out_up;
	msq = container_of(ipcp, msg_queue, q_perm);
	msg_queue_locked(msq);
	err = security_msg_queue_msgctl(msq, cmd);
	if (err)
		goto out_unlock;
	if (cmd == IPC_RMID) {
		// freeque unlocks the queue and drops its reference, so this path must skip out_unlock.
		freeque(ns, ipcp);
		goto out_up;
	}
	// Only a limit above the namespace's default needs the capability. One below the current
	// contents is accepted and holds senders back until enough has been read.
	if (setbuf.msg_qbytes > (unsigned long)ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
		err = -EPERM;
		goto out_unlock;
	}
	msq->q_qbytes = setbuf.msg_qbytes;
	ipc_update_perm(&setbuf.msg_perm, ipcp);
	msq->q_ctime = ipc_now();
	// Receivers re-check their permission; senders may now fit.
	expunge_all(msq, -EAGAIN);
	ss_wakeup(&msq->q_senders, 0);
out_unlock:
	ipc_unlock(ipcp);
out_up:
	up_write(&msg_ids(ns)->rw_mutex);
	return err;
}

extern "C" long sys_msgctl(int msqid, int cmd, msqid64_ds *buf)
{
	ipc_namespace *ns = current_ipc_ns();
	msg_queue *msq;
	long err;

	if (msqid < 0 || cmd < 0 || cmd > MSG_INFO)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO: {
		msginfo info;
		int max_id;
		if (!buf)
			return -EFAULT;
		err = security_msg_queue_msgctl(nullptr, cmd);
		if (err)
			return err;
		memset(&info, 0, sizeof(info));
		info.msgmni = ns->msg_ctlmni;
		info.msgmax = ns->msg_ctlmax;
		info.msgmnb = ns->msg_ctlmnb;
		info.msgssz = MSGSSZ;
		info.msgseg = MSGSEG;
		down_read(&msg_ids(ns)->rw_mutex);
		// MSG_INFO reuses three fields for current use: queues in msgpool, messages in msgmap and
		// bytes in msgtql.
		if (cmd == MSG_INFO) {
			info.msgpool = msg_ids(ns)->in_use;
			info.msgmap = atomic_read(&ns->msg_hdrs);
			info.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			info.msgmap = MSGMAP;
			info.msgpool = MSGPOOL;
			info.msgtql = MSGTQL;
		}
		max_id = ipc_get_maxid(msg_ids(ns));
		up_read(&msg_ids(ns)->rw_mutex);
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		// With no queues the highest index is negative; it is returned as 0 so that it does not
		// look like an error.
		return max_id < 0 ? 0 : max_id;
	}
	case MSG_STAT:
	case IPC_STAT: {
		msqid64_ds tbuf;
		int success_return;
		if (!buf)
			return -EFAULT;
		if (cmd == MSG_STAT) {
			// Here msqid is a slot index, not a full identifier, so its sequence part is not
			// checked. The real identifier is the return value, which lets a program list queues
			// by counting up to the index that MSG_INFO returned.
			err = msg_lock(ns, msqid, &msq);
			if (err)
				return err;
			success_return = msq->q_perm.id;
		} else {
			err = msg_lock_check(ns, msqid, &msq);
			if (err)
				return err;
			success_return = 0;
		}
		err = -EACCES;
		if (ipcperms(&msq->q_perm, 0444))
			goto out_unlock;
		err = security_msg_queue_msgctl(msq, cmd);
		if (err)
			goto out_unlock;
		// Clears padding and unset fields, which would otherwise carry kernel stack bytes to the
		// program.
		memset(&tbuf, 0, sizeof(tbuf));
		kernel_to_ipc64_perm(&msq->q_perm, &tbuf.msg_perm);
		tbuf.msg_stime = msq->q_stime;
		tbuf.msg_rtime = msq->q_rtime;
		tbuf.msg_ctime = msq->q_ctime;
		tbuf.msg_cbytes = msq->q_cbytes;
		tbuf.msg_qnum = msq->q_qnum;
		tbuf.msg_qbytes = msq->q_qbytes;
		tbuf.msg_lspid = msq->q_lspid;
		tbuf.msg_lrpid = msq->q_lrpid;
		// The copy in tbuf is complete, so the lock is dropped before copy_to_user, which may
		// sleep.
		msg_unlock(msq);
		if (copy_to_user(buf, &tbuf, sizeof(tbuf)))
			return -EFAULT;
		return success_return;
	}
	case IPC_SET:
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, buf);
	default:
		return -EINVAL;
	}
out_unlock:
	msg_unlock(msq);
	return err;
}

extern "C" {
void msg_init_ns(ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	recompute_msgmni(ns);
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_init_ids(msg_ids(ns));
}

void msg_exit_ns(ipc_namespace *ns)
{
	// Every remaining queue goes through freeque before the index that holds them is destroyed.
	free_ipcs(ns, msg_ids(ns), freeque);
	idr_destroy(&msg_ids(ns)->ipcs_idr);
}
}

static int sysvipc_msg_proc_show(seq_file *s, void *it)
{
	msg_queue *msq = (msg_queue *)it;
	// The /proc iterator hands each queue over locked.
	msg_queue_locked(msq);
	return seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
			  msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
			  (unsigned)msq->q_lspid, (unsigned)msq->q_lrpid, msq->q_perm.uid, msq->q_perm.gid,
			  msq->q_perm.cuid, msq->q_perm.cgid, (unsigned long)msq->q_stime,
			  (unsigned long)msq->q_rtime, (unsigned long)msq->q_ctime);
}

extern "C" void msg_init(void)
{
	// Has to come first: the line printed next shows the msg_ctlmni that this call sets up.
	msg_init_ns(&init_ipc_ns);
	printk(KERN_INFO "msgmni has been set to %d\n", init_ipc_ns.msg_ctlmni);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}
