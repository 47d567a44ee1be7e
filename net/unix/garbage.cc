// Files in flight inside local-socket messages, and the collector that
// frees sockets reachable only from messages queued on each other.
#include "net/unix/af_unix_internal.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/resource_abi.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/wait.h"

extern "C" const file_operations socket_file_ops;

DEFINE_SPINLOCK(unix_gc_lock);

namespace {

list_head gc_inflight_list __guarded_by(unix_gc_lock) = LIST_HEAD_INIT(gc_inflight_list);
list_head gc_candidates __guarded_by(unix_gc_lock) = LIST_HEAD_INIT(gc_candidates);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);
bool gc_in_progress;

unix_sock *unix_sk_of(struct sock *sk) { return unix_sk(sk); }

void scan_inflight(struct sock *x, void (*func)(unix_sock *), sk_buff_head *hitlist) __requires(unix_gc_lock)
{
	sk_buff *skb, *next;
	spin_lock(&x->sk_receive_queue.lock);
	skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
		scm_fp_list *fpl = UNIXCB(skb).fp;
		if (!fpl)
			continue;
		bool hit = false;
		for (int nfd = fpl->count, i = 0; i < nfd; i++) {
			struct sock *sk = unix_get_socket(fpl->fp[i]);
			if (sk) {
				unix_sock *u = unix_sk_of(sk);
				// Sockets that are no candidates may have been queued
				// after this collection started.
				if (u->gc_candidate) {
					hit = true;
					func(u);
				}
			}
		}
		if (hit && hitlist) {
			skb_queue_private(hitlist); // the collector's own
			__skb_unlink(skb, &x->sk_receive_queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
	spin_unlock(&x->sk_receive_queue.lock);
}

void scan_children(struct sock *x, void (*func)(unix_sock *), sk_buff_head *hitlist) __requires(unix_gc_lock)
{
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight(x, func, hitlist);
		return;
	}
	LIST_HEAD(embryos);
	sk_buff *skb, *next;
	spin_lock(&x->sk_receive_queue.lock);
	skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
		unix_sock *u = unix_sk_of(skb->sk);
		// An embryo is never in flight, so its link is free.
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &embryos);
	}
	spin_unlock(&x->sk_receive_queue.lock);
	while (!list_empty(&embryos)) {
		unix_sock *u = list_first_entry(&embryos, unix_sock, link);
		scan_inflight(&u->sk, func, hitlist);
		list_del_init(&u->link);
	}
}

void dec_inflight(unix_sock *usk) { atomic64_dec(&usk->inflight); }
void inc_inflight(unix_sock *usk) { atomic64_inc(&usk->inflight); }
void inc_inflight_move_tail(unix_sock *u) __requires(unix_gc_lock)
{
	atomic64_inc(&u->inflight);
	if (u->gc_maybe_cycle)
		list_move_tail(&u->link, &gc_candidates);
}

} // namespace

extern "C" {

unsigned int unix_tot_inflight __guarded_by(unix_gc_lock);

struct sock *unix_get_socket(struct file *filp)
{
	struct inode *ino = filp->f_path.dentry ? filp->f_path.dentry->d_inode : nullptr;
	if (!ino || !S_ISSOCK(ino->i_mode) || filp->f_op != &socket_file_ops)
		return nullptr;
	struct socket *sock = SOCKET_I(ino);
	struct sock *s = sock->sk;
	if (s && sock->ops && sock->ops->family == PF_UNIX)
		return s;
	return nullptr;
}
EXPORT_SYMBOL(unix_get_socket);

void unix_inflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	if (!s)
		return;
	unix_sock *u = unix_sk(s);
	spin_guard g(&unix_gc_lock);
	if (atomic64_add_return(1, &u->inflight) == 1) {
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &gc_inflight_list);
	} else {
		BUG_ON(list_empty(&u->link));
	}
	unix_tot_inflight++;
}

void unix_notinflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	if (!s)
		return;
	unix_sock *u = unix_sk(s);
	spin_guard g(&unix_gc_lock);
	BUG_ON(list_empty(&u->link));
	if ((atomic64_add_return(-1, &u->inflight) == 0))
		list_del_init(&u->link);
	unix_tot_inflight--;
}

// Charges count passed files to the sending user: 0, or -ETOOMANYREFS
// when that would put more in flight than the sender may have open,
// unless it holds CAP_SYS_RESOURCE or CAP_SYS_ADMIN. Files parked in
// messages are open files the file limit would not see otherwise.
int unix_charge_inflight(user_struct *user, unsigned int count)
{
	unsigned long limit = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
	spin_lock(&unix_gc_lock);
	bool within = user->unix_inflight + count <= limit;
	if (within)
		user->unix_inflight += count;
	spin_unlock(&unix_gc_lock);
	if (within)
		return 0;
	if (!capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
		return -ETOOMANYREFS;
	spin_lock(&unix_gc_lock);
	user->unix_inflight += count;
	spin_unlock(&unix_gc_lock);
	return 0;
}

void unix_uncharge_inflight(user_struct *user, unsigned int count)
{
	spin_guard g(&unix_gc_lock);
	BUG_ON(user->unix_inflight < count);
	user->unix_inflight -= count;
}

void wait_for_unix_gc(void)
{
	if (unix_tot_inflight_hint() > UNIX_GC_CANDIDATE_MAX && !gc_in_progress)
		unix_gc();
	wait_event(unix_gc_wait, gc_in_progress == false);
}

void unix_gc(void)
{
	unix_sock *u, *next;
	sk_buff_head hitlist;
	LIST_HEAD(not_cycle_list);
	list_head cursor;

	spin_lock(&unix_gc_lock);
	if (gc_in_progress)
		goto out;
	gc_in_progress = true;

	// Candidates: sockets whose every reference lives in queued messages.
	list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
		// Its messages in flight hold its file, so it is not released.
		long total_refs = atomic64_read(&sk_socket_owned(&u->sk)->file->f_count);
		long inflight_refs = atomic64_read(&u->inflight);
		BUG_ON(inflight_refs < 1);
		BUG_ON(total_refs < inflight_refs);
		if (total_refs == inflight_refs) {
			list_move_tail(&u->link, &gc_candidates);
			u->gc_candidate = 1;
			u->gc_maybe_cycle = 1;
			// A connect by name still reaches a listener that only
			// messages hold. Under the listener's state lock it gives
			// the embryo a peer, whose sends may queue files on it at
			// once, and only then queues the embryo here. Passing
			// through that lock keeps such an embryo from showing up
			// between the scans below, which must all see the same
			// children.
			if (u->sk.sk_state == TCP_LISTEN) {
				unix_state_lock(&u->sk);
				unix_state_unlock(&u->sk);
			}
		}
	}

	list_for_each_entry(u, &gc_candidates, link)
		scan_children(&u->sk, dec_inflight, nullptr);

	// What is still referenced from outside, and what it carries, lives.
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		u = list_entry(cursor.next, unix_sock, link);
		list_move(&cursor, &u->link);
		if (atomic64_read(&u->inflight) > 0) {
			list_move_tail(&u->link, &not_cycle_list);
			u->gc_maybe_cycle = 0;
			scan_children(&u->sk, inc_inflight_move_tail, nullptr);
		}
	}
	list_del(&cursor);

	while (!list_empty(&not_cycle_list)) {
		u = list_entry(not_cycle_list.next, unix_sock, link);
		u->gc_candidate = 0;
		list_move_tail(&u->link, &gc_inflight_list);
	}

	skb_queue_head_init(&hitlist);
	list_for_each_entry(u, &gc_candidates, link)
		scan_children(&u->sk, inc_inflight, &hitlist);

	spin_unlock(&unix_gc_lock);
	skb_queue_purge(&hitlist);
	spin_lock(&unix_gc_lock);

	BUG_ON(!list_empty(&gc_candidates));
	gc_in_progress = false;
	wake_up(&unix_gc_wait);
out:
	spin_unlock(&unix_gc_lock);
}

} // extern "C"
