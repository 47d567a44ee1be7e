// Connection-oriented inet sockets: local ports, listening and accepting,
// the queue of open requests, the send timers and the child's birth.
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/filter.h"
#include "net/inet_timewait_sock.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/bottom_half.h"
#include "vorix/export.h"
#include "vorix/jhash.h"
#include "vorix/printk.h"
#include "vorix/netdevice.h"
#include "vorix/random.h"
#include "vorix/security.h"
#include "vorix/fcntl.h"
#include "vorix/wait.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

// A port's owners are full sockets and time-wait records; the shared head
// gives both their state, reuse flag and device, the address is their own.
static __be32 owner_rcv_saddr(const struct sock *sk)
{
	return sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_rcv_saddr : inet_sk(sk)->rcv_saddr;
}

// An IPv6 owner that takes no IPv4 traffic shares no address with one.
static bool owner_ipv6only(const struct sock *sk)
{
	return sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_ipv6only : ipv6_only_sock(sk);
}

// Returns 1 if sk cannot share the port tb with one of its present owners, 0 if it can. It walks
// the owners list without taking a lock; inet_csk_get_port calls it with the chain lock of that
// port held, which keeps the list still.
int inet_csk_bind_conflict(const struct sock *sk, const bound_port *tb)
{
	const __be32 sk_rcv_saddr = inet_sk(sk)->rcv_saddr;
	for (const hlist_node *n = tb->owners.first; n; n = n->next) {
		// The list may hold time-wait records as well as full sockets, so an owner's address goes
		// through owner_rcv_saddr, not straight through inet_sk.
		const struct sock *sk2 = hlist_entry(n, struct sock, sk_bind_node);
		// A socket that already owns the port, as when inet_csk_listen_start takes it a second
		// time, does not conflict with itself.
		if (sk2 == sk || owner_ipv6only(sk2))
			continue;
		if (sk_bound_devs_apart(sk, sk2))
			continue;
		// Reuse must be set on both sides, and even then an owner that listens still counts. The
		// state of sk itself is not looked at here.
		if (sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN)
			continue;
		const __be32 sk2_rcv_saddr = owner_rcv_saddr(sk2);
		if (!sk2_rcv_saddr || !sk_rcv_saddr || sk2_rcv_saddr == sk_rcv_saddr)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(inet_csk_bind_conflict);

// The bind chain lock is taken per candidate port and held to the end on
// the found one, which the analysis cannot follow through the gotos.
int inet_csk_get_port(struct sock *sk, unsigned short snum) __no_lock_analysis
{
	// Returns 0 with sk an owner of port snum, or of a port chosen from the local range when snum
	// is 0, and 1 on failure. Ports are guarded by the lock of their hash chain: have_rover,
	// have_snum's later steps, tb_not_found, success and fail_unlock run with it held, while fail
	// is for paths that have already let it go.
	auto *hashinfo = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	struct net *net = sock_net(sk);
	port_bucket_head *head;
	bound_port *tb = nullptr;
	int ret, attempts = 5;
	int smallest_size = -1, smallest_rover = 0;

	// Bottom halves stay off until the single exit at fail, as the chain locks below are taken
	// with plain spin_lock.
	local_bh_disable();
	if (!snum) {
	again:
		// A repeated search must forget the last candidate and its tb, because tb_not_found
		// creates a new record only when tb is null.
		smallest_size = -1;
		tb = nullptr;
		int low, high;
		inet_get_local_port_range(net, &low, &high);
		int remaining = high - low + 1;
		// The start is random within the range and rover wraps from high to low, so each port is
		// tried at most once. With low 100 and high 102, remaining is 3 and a start at 102 gives
		// 102, 100, 101.
		int rover = low + (int)(random32() % (u32)remaining);
		do {
			head = &hashinfo->bhash[inet_bhashfn(net, (u16)rover, hashinfo->bhash_size)];
			spin_lock(&head->lock);
			bound_port *found = nullptr;
			for (hlist_node *n = head->chain.first; n; n = n->next) {
				bound_port *b = hlist_entry(n, bound_port, node);
				if (b->ib_net == net && b->port == rover) {
					found = b;
					break;
				}
			}
			// No record means that nobody owns the port. The chain lock stays held through the
			// jump, so no one else can create the record first.
			if (!found)
				goto have_rover;
			if (found->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN &&
			    (found->num_owners < smallest_size || smallest_size == -1)) {
				// A port whose owners all allow reuse is kept as second choice, the one with the
				// fewest owners winning. It is used only if no unowned port turns up.
				smallest_size = found->num_owners;
				smallest_rover = rover;
				// With more sockets bound than the range has ports, looking on for an unowned one
				// is hardly worth it, so this candidate is taken at once. For a range of 32768 to
				// 61000 that is above 28233 sockets.
				if (atomic_read(&hashinfo->bound_socket_count) > (high - low) + 1) {
					spin_unlock(&head->lock);
					snum = (unsigned short)smallest_rover;
					goto have_snum;
				}
			}
			spin_unlock(&head->lock);
			if (++rover > high)
				rover = low;
		} while (--remaining > 0);
		ret = 1;
		if (remaining <= 0) {
			// Every port was visited and has a record. Either the best shareable one goes through
			// the full check at have_snum, or the call fails with no lock held.
			if (smallest_size != -1) {
				snum = (unsigned short)smallest_rover;
				goto have_snum;
			}
			goto fail;
		}
	have_rover:
		snum = (unsigned short)rover;
		goto tb_not_found;
	}
have_snum:
	// The search released the lock of its candidate, so the chain is locked and walked again here;
	// the record may have changed or gone in between.
	head = &hashinfo->bhash[inet_bhashfn(net, snum, hashinfo->bhash_size)];
	spin_lock(&head->lock);
	for (hlist_node *n = head->chain.first; n; n = n->next) {
		bound_port *b = hlist_entry(n, bound_port, node);
		if (b->ib_net == net && b->port == snum) {
			tb = b;
			break;
		}
	}
	if (tb && tb->owners.first) {
		// The shortcut is only for a port the caller named. One picked by the search has
		// smallest_size set and goes through inet_csk_bind_conflict instead.
		if (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN && smallest_size == -1)
			goto success;
		ret = 1;
		if (inet_csk_bind_conflict(sk, tb)) {
			// The fewest-owners port of a search turned out taken: search
			// again from another random start, a few times.
			if (sk->sk_reuse && sk->sk_state != TCP_LISTEN && smallest_size != -1 && --attempts >= 0) {
				// The chain lock must go before the jump, since the search takes chain locks
				// itself. Starting from 5, attempts allows five more searches after the first.
				spin_unlock(&head->lock);
				snum = 0;
				goto again;
			}
			goto fail_unlock;
		}
	}
tb_not_found:
	ret = 1;
	if (!tb) {
		tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head, snum);
		if (!tb)
			goto fail_unlock;
	}
	// The first owner decides fastreuse and later ones can only clear it, so a positive value
	// means that each owner allowed reuse and was not listening when it took the port. The
	// shortcut above relies on this.
	if (!tb->owners.first)
		tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
	else if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
		tb->fastreuse = 0;
success:
	// A socket that already has its port, as on the second call from inet_csk_listen_start, must
	// not be entered among the owners twice.
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_hash(sk, tb, snum);
	ret = 0;
fail_unlock:
	spin_unlock(&head->lock);
fail:
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL(inet_csk_get_port);

// Sleeps until the accept queue has an entry and returns 0, or a negative error. The socket lock
// is held on entry and on return but dropped while sleeping, so the caller can rely on nothing it
// read before the call.
static int inet_csk_wait_for_connect(struct sock *sk, long timeo) __requires(&sk->sk_lock)
{
	inet_connection_sock *icsk = inet_csk(sk);
	int err = 0;
	for (;;) {
		DEFINE_WAIT(wait);
		// The task goes on the wait queue before the lock is dropped and the accept queue tested,
		// so a connection arriving in between still wakes it. Waiting exclusively lets one arrival
		// wake one waiter, not all of them.
		prepare_to_wait_exclusive(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (inet_csk_reqsk_queue_empty(sk))
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		finish_wait(sk_sleep_owned(sk), &wait);
		// The order of the tests sets which result wins: a queued connection beats everything,
		// then a socket that stopped listening, then a signal, then a timeout used up. A wake-up
		// that fits none of them goes round again with the time left.
		err = 0;
		if (!inet_csk_reqsk_queue_empty(sk))
			break;
		err = -EINVAL;
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	(void)icsk;
	return err;
}

// Takes the oldest finished connection off the accept queue, waiting for one if the flags and the
// receive timeout allow it. On failure it returns null with the reason in *err; on success *err is
// left untouched.
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	inet_connection_sock *icsk = inet_csk(sk);
	struct sock *newsk = nullptr;
	int error;
	lock_sock(sk);
	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out_err;
	if (inet_csk_reqsk_queue_empty(sk)) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
		error = -EAGAIN;
		if (!timeo)
			goto out_err;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
	{
		// The queue cannot be empty here: either it was found filled or the wait returned 0, and
		// the socket lock has been held since.
		request_sock_queue *q = &icsk->icsk_accept_queue;
		request_sock *req = q->rskq_accept_head;
		q->rskq_accept_head = req->dl_next;
		if (!q->rskq_accept_head)
			q->rskq_accept_tail = nullptr;
		sk_acceptq_removed(sk);
		// The child is read out before the request that carried it is freed; from here on it
		// belongs to the caller.
		newsk = req->sk;
		reqsk_free(req);
	}
out:
	release_sock(sk);
	return newsk;
out_err:
	newsk = nullptr;
	*err = error;
	goto out;
}
EXPORT_SYMBOL(inet_csk_accept);

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	inet_connection_sock *icsk = inet_csk(sk);
	// The timers are only set up, not armed, so no reference is taken yet. Each handler gets the
	// sock as its argument.
	setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, (unsigned long)sk);
	setup_timer(&icsk->icsk_delack_timer, delack_handler, (unsigned long)sk);
	setup_timer(&icsk->icsk_keepalive_timer, keepalive_handler, (unsigned long)sk);
	icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}
EXPORT_SYMBOL(inet_csk_init_xmit_timers);

// An armed timer holds a reference on its sock.
static void sk_stop_timer(struct sock *sk, timer_list *t)
{
	// The reference is dropped only if del_timer really took the timer off. If the handler has
	// already started, del_timer returns 0 and the reference is left to it.
	if (timer_pending(t) && del_timer(t))
		__sock_put(sk);
}
static void sk_reset_timer(struct sock *sk, timer_list *t, unsigned long expires)
{
	// mod_timer returns 0 when the timer was not pending, and only then is a reference taken.
	// Moving a pending timer keeps the one it has.
	if (!mod_timer(t, expires))
		sock_hold(sk);
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	// The event marks are cleared along with the timers because del_timer does not wait for a
	// handler that is already running.
	icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &icsk->icsk_keepalive_timer);
}
EXPORT_SYMBOL(inet_csk_clear_xmit_timers);

// Protocols whose timer dispatch meets an event they do not know print this.
const char inet_csk_timer_bug_msg[] = "inet_csk BUG: unknown timer value\n";
EXPORT_SYMBOL(inet_csk_timer_bug_msg);

// Out of line: the timer calls stay as short as they were.
static noinline __cold void inet_csk_timer_bug(void) { printk(KERN_DEBUG "%s", inet_csk_timer_bug_msg); }

void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
	inet_connection_sock *icsk = inet_csk(sk);
	// Retransmission and zero-window probing share one timer, with icsk_pending telling which of
	// them it is armed for. Clearing either one therefore cancels whatever that timer was set to
	// do.
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->icsk_pending = 0;
		sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
		sk_stop_timer(sk, &icsk->icsk_delack_timer);
	} else {
		inet_csk_timer_bug();
	}
}

void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when, const unsigned long max_when)
{
	inet_connection_sock *icsk = inet_csk(sk);
	// The delay is relative, in jiffies, and is cut to max_when before it is added to the clock.
	if (when > max_when)
		when = max_when;
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->icsk_pending = (u8)what;
		icsk->icsk_timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_TIME_DACK) {
		// The bit is added to the delayed-ACK state, leaving its other bits alone, whereas
		// icsk_pending above holds one event and is overwritten.
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	} else {
		inet_csk_timer_bug();
	}
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &inet_csk(sk)->icsk_keepalive_timer, jiffies + len);
}
EXPORT_SYMBOL(inet_csk_reset_keepalive_timer);

void inet_csk_delete_keepalive_timer(struct sock *sk)
{
	sk_stop_timer(sk, &inet_csk(sk)->icsk_keepalive_timer);
}
EXPORT_SYMBOL(inet_csk_delete_keepalive_timer);

// Finds the route for answering an open request, from the addresses and port in the request and
// the settings of the listener. The caller gets a reference on the route and must release it; null
// means there is no usable route, and the failure has been counted.
dst_entry *inet_csk_route_req(struct sock *sk, const request_sock *req)
{
	const inet_request_sock *ireq = inet_rsk(req);
	const ip_options *opt = ireq->opt;
	flowi fl{};
	fl.oif = sk_bound_dev_if_hint(sk);
	fl.mark = 0;
	// With source routing the packet goes first to the first hop in the options, not to the peer
	// itself.
	fl.fl4_dst = (opt && opt->srr) ? opt->faddr : ireq->rmt_addr;
	fl.fl4_src = ireq->loc_addr;
	fl.fl4_tos = (u8)((inet_sk(sk)->tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	fl.proto = sk->sk_protocol;
	fl.flags = inet_sk(sk)->transparent ? FLOWI_FLAG_ANYSRC : 0;
	fl.fl_ip_sport = inet_sk(sk)->sport;
	fl.fl_ip_dport = ireq->rmt_port;
	security_req_classify_flow(req, &fl);
	rtable *rt;
	if (ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0)) {
		IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return nullptr;
	}
	// A strict source route allows no router that is not listed, so a route that needs a gateway
	// is refused. The reference got from the look-up has to be given back on this path.
	if (opt && opt->is_strictroute && rt->rt_dst != rt->rt_gateway) {
		ip_rt_put(rt);
		IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return nullptr;
	}
	return &rt->dst;
}
EXPORT_SYMBOL(inet_csk_route_req);

// A copy of a listening sock for a new connection: shares nothing mutable
// with its parent. Returned with its spin lock held.
static struct sock *sk_clone(const struct sock *sk, const gfp_t priority) __no_lock_analysis
{
	proto *prot = sk->sk_prot;
	struct sock *newsk = sk_alloc(sock_net(sk), sk->sk_family, priority, prot);
	if (!newsk)
		return nullptr;
	// The copy below overwrites the security pointer that sk_alloc set up. It is kept and put
	// back, or parent and child would share one security blob.
	void *sec = newsk->sk_security;
	// The copy keeps the namespace reference sk_alloc took.
	__builtin_memcpy((char *)newsk, (const char *)sk, prot->obj_size);
	newsk->sk_security = sec;
	security_sk_clone(sk, newsk);
	// The copied links point into the hash chain of the parent, and the child is on no chain yet.
	newsk->sk_node.next = nullptr;
	newsk->sk_node.pprev = nullptr;
	// The copy brought along the parent's count, so it is set afresh. One of the two references is
	// the one inet_csk_destroy_sock drops at the end.
	atomic_set(&newsk->sk_refcnt, 2);
	sock_lock_init_unseen(newsk);
	// Born locked: the child is hashed before its first segment is
	// processed, and a segment that finds it there meanwhile must wait
	// for that, or it would complete the handshake unseen by the listener.
	bh_lock_sock(newsk);
	sk_backlog_init_unseen(newsk);
	// The buffers and the memory charged for them belong to the parent, so the child starts with
	// zero counts and empty queues.
	atomic_set(&newsk->sk_rmem_alloc, 0);
	atomic_set(&newsk->sk_wmem_alloc, 0);
	atomic_set(&newsk->sk_omem_alloc, 0);
	atomic_set(&newsk->sk_drops, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	skb_queue_head_init(&newsk->sk_error_queue);
	rwlock_init(&newsk->sk_callback_lock);
	newsk->sk_send_head = nullptr;
	newsk->sk_sndmsg_page = nullptr;
	newsk->sk_sndmsg_off = 0;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	newsk->sk_err = 0;
	newsk->sk_err_soft = 0;
	sk_unshared_covered(newsk);
	// The listener's priority was its own choice, not the connection's.
	newsk->sk_priority = 0;
	// The port the user bound is the listener's to keep; the connection
	// gives it up when it closes.
	newsk->sk_userlocks &= ~SOCK_BINDPORT_LOCK;
	// The listener's filter goes on screening the connection's packets.
	if (newsk->sk_filter) {
		// The filter is shared, so it gets one more reference and its size is charged to the
		// child. This has to follow the reset of sk_omem_alloc above, which would wipe out the
		// charge.
		atomic_inc(&newsk->sk_filter->refcnt);
		atomic_add((int)sk_filter_len(newsk->sk_filter), &newsk->sk_omem_alloc);
	}
	sk_peer_init_unseen(newsk);
	sk_socket_set_unseen(newsk, nullptr, nullptr);
	// Async listeners belong to the listener's file, which has none yet;
	// an end of data seen by the listener is not the connection's.
	newsk->sk_flags &= ~((1UL << SOCK_FASYNC) | (1UL << SOCK_DONE));
	// Receive stamping goes on for the child, which switches it off again
	// when freed.
	if (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE))
		net_enable_timestamp();
	sk_dst_forget_unseen(newsk);
	rwlock_init(&newsk->sk_dst_lock);
	if (prot->sockets_allocated)
		atomic_inc(prot->sockets_allocated);
	// The copied pointers still lead to the parent's IP options and multicast list, which the
	// child must not use or free as its own.
	inet_sk(newsk)->opt = nullptr;
	inet_sk(newsk)->mc_list = nullptr;
	return newsk;
}

// Makes the child for a request in state TCP_SYN_RECV, with the peer's port from the request and
// the local port from the listener. It comes back locked, as sk_clone leaves it, or null if the
// allocation failed.
struct sock *inet_csk_clone(struct sock *sk, const request_sock *req, const gfp_t priority)
{
	struct sock *newsk = sk_clone(sk, priority);
	if (newsk) {
		inet_connection_sock *newicsk = inet_csk(newsk);
		newsk->sk_state = TCP_SYN_RECV;
		// The child has the port number but is not yet among the owners of the port. It must be
		// entered there before it is destroyed, as inet_csk_destroy_sock warns of a number without
		// a bind record.
		newicsk->icsk_bind_hash = nullptr;
		INIT_HLIST_NODE(&newsk->sk_bind_node);
		inet_sk(newsk)->dport = inet_rsk(req)->rmt_port;
		inet_sk(newsk)->num = inet_sk(sk)->num;
		inet_sk(newsk)->sport = inet_sk(sk)->sport;
		newsk->sk_write_space = sk_stream_write_space;
		newicsk->icsk_retransmits = 0;
		newicsk->icsk_backoff = 0;
		newicsk->icsk_probes_out = 0;
		// The copied queue still points at the listener's requests and table, which are not the
		// child's to walk or free.
		__builtin_memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
		security_inet_csk_clone(newsk, req);
	}
	return newsk;
}
EXPORT_SYMBOL(inet_csk_clone);

// Last step for a sock that is closed, orphaned and out of the hash tables. It drops one
// reference, so a caller that touches the sock afterwards needs its own, as inet_csk_listen_stop
// takes.
void inet_csk_destroy_sock(struct sock *sk)
{
	TCP_WARN_ON(sk->sk_state != TCP_CLOSE);
	TCP_WARN_ON(!sock_flag(sk, SOCK_DEAD));
	TCP_WARN_ON(!sk_unhashed(sk));
	TCP_WARN_ON(inet_sk(sk)->num && !inet_csk(sk)->icsk_bind_hash);
	sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	if (sk->sk_prot->orphan_count)
		atomic_dec(sk->sk_prot->orphan_count);
	sock_put(sk);
}
EXPORT_SYMBOL(inet_csk_destroy_sock);

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries)
{
	inet_sock *inet = inet_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue, (unsigned)nr_table_entries);
	if (rc != 0)
		return rc;
	sk->sk_max_ack_backlog = 0;
	sk->sk_ack_backlog = 0;
	inet_csk_delack_init(sk);
	// The port must be ours alone for listening: take it again with the
	// state that says so, and a conflict ends the attempt.
	sk->sk_state = TCP_LISTEN;
	// The owner check skips sk itself, so only other owners can refuse. The call also clears
	// fastreuse on a port that had it, as a listener no longer fits the shortcut. The socket is
	// hashed only after this succeeds, so a failure has just the state and the request table to
	// undo.
	if (!sk->sk_prot->get_port(sk, inet->num)) {
		inet->sport = htons(inet->num);
		sk_dst_reset(sk);
		sk->sk_prot->hash(sk);
		return 0;
	}
	sk->sk_state = TCP_CLOSE;
	__reqsk_queue_destroy(&icsk->icsk_accept_queue);
	return -EADDRINUSE;
}
EXPORT_SYMBOL(inet_csk_listen_start);

void inet_csk_listen_stop(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	request_sock_queue *q = &icsk->icsk_accept_queue;
	request_sock *acc_req = q->rskq_accept_head;
	// The finished connections are taken off the queue first and closed one by one below;
	// reqsk_queue_destroy deals with the half-open requests.
	q->rskq_accept_head = q->rskq_accept_tail = nullptr;
	// The timer works on the table of half-open requests, so it is stopped before that table goes.
	inet_csk_delete_keepalive_timer(sk);
	reqsk_queue_destroy(q);

	while (acc_req) {
		request_sock *req = acc_req;
		struct sock *child = req->sk;
		acc_req = req->dl_next;
		local_bh_disable();
		spin_lock(&child->sk_lock.slock);
		TCP_WARN_ON(sock_owned_by_user(child));
		// inet_csk_destroy_sock drops a reference while the child is still locked. This extra one
		// keeps the memory valid for the unlock and is given up after it.
		sock_hold(child);
		sk->sk_prot->disconnect(child, O_NONBLOCK);
		sock_orphan(child);
		// The child counts as an orphan before it is destroyed, because inet_csk_destroy_sock
		// takes one off the same counter.
		if (sk->sk_prot->orphan_count)
			atomic_inc(sk->sk_prot->orphan_count);
		inet_csk_destroy_sock(child);
		spin_unlock(&child->sk_lock.slock);
		local_bh_enable();
		sock_put(child);
		sk_acceptq_removed(sk);
		reqsk_free(req);
	}
	TCP_WARN_ON(sk->sk_ack_backlog);
}
EXPORT_SYMBOL(inet_csk_listen_stop);

static u32 inet_synq_hash(__be32 raddr, __be16 rport, u32 rnd, u32 synq_hsize)
{
	// The mask works as a remainder only if synq_hsize is a power of two: with 256 buckets the
	// hash is masked with 255. The per-table random value makes the bucket unpredictable from
	// address and port alone.
	return [&] { const u32 k[2] = {(u32)raddr, (u32)rport}; return jhash2(k, 2, rnd); }() & (synq_hsize - 1);
}

// Finds the half-open IPv4 request for a peer and local address. On a match *prevp is the link
// that points at the request, either the bucket head or the dl_next before it, which is what the
// unlinking functions need. Without a match *prevp is not written.
request_sock *inet_csk_search_req(const struct sock *sk, request_sock ***prevp, const __be16 rport,
				  const __be32 raddr, const __be32 laddr)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	listen_sock *lopt = reqsk_listen_opt(&icsk->icsk_accept_queue);
	request_sock *req, **prev;
	for (prev = &lopt->syn_table[inet_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries)];
	     (req = *prev) != nullptr; prev = &req->dl_next) {
		const inet_request_sock *ireq = inet_rsk(req);
		// A dual-stack listener's table may hold IPv6 requests too.
		if (ireq->rmt_port == rport && ireq->rmt_addr == raddr && ireq->loc_addr == laddr &&
		    req->rsk_ops->family == AF_INET) {
			TCP_WARN_ON(req->sk);
			*prevp = prev;
			return req;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(inet_csk_search_req);

void inet_csk_reqsk_queue_hash_add(struct sock *sk, request_sock *req, unsigned long timeout)
{
	inet_connection_sock *icsk = inet_csk(sk);
	listen_sock *lopt = reqsk_listen_opt(&icsk->icsk_accept_queue);
	const u32 h = inet_synq_hash(inet_rsk(req)->rmt_addr, inet_rsk(req)->rmt_port, lopt->hash_rnd,
				     lopt->nr_table_entries);
	// The request is filled in completely before it is linked, since a reader of the chain can see
	// it from then on. A retrans of 0 marks it as young.
	req->expires = jiffies + timeout;
	req->retrans = 0;
	req->sk = nullptr;
	write_lock(&icsk->icsk_accept_queue.syn_wait_lock);
	req->dl_next = lopt->syn_table[h];
	lopt->syn_table[h] = req;
	write_unlock(&icsk->icsk_accept_queue.syn_wait_lock);
	// The first request starts the keepalive timer that drives the pruning. The counters change
	// outside syn_wait_lock and are not atomic, so callers have to be serialised by other means.
	if (lopt->qlen++ == 0)
		inet_csk_reset_keepalive_timer(sk, timeout);
	lopt->qlen_young++;
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_hash_add);

static void reqsk_queue_unlink(request_sock_queue *queue, request_sock *req, request_sock **prev)
{
	write_lock(&queue->syn_wait_lock);
	*prev = req->dl_next;
	write_unlock(&queue->syn_wait_lock);
}

// The listener's keepalive timer serves only its open requests: it stops
// with the last one.
static void reqsk_queue_removed(struct sock *sk, request_sock *req)
{
	listen_sock *lopt = reqsk_listen_opt(&inet_csk(sk)->icsk_accept_queue);
	// Only a request never retried is still in qlen_young; the pruning took the others out at
	// their first retry.
	if (req->retrans == 0)
		lopt->qlen_young--;
	if (--lopt->qlen == 0)
		inet_csk_delete_keepalive_timer(sk);
}

void inet_csk_reqsk_queue_drop(struct sock *sk, request_sock *req, request_sock **prev)
{
	request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	// The order matters: the request leaves the chain first, then the counters are settled, which
	// reads its retrans, and only then may it be freed.
	reqsk_queue_unlink(q, req, prev);
	reqsk_queue_removed(sk, req);
	reqsk_free(req);
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_drop);

void inet_csk_reqsk_queue_add(struct sock *sk, request_sock *req, struct sock *child)
{
	request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	req->sk = child;
	sk_acceptq_added(sk);
	req->dl_next = nullptr;
	// The tail is read only when the head is set, so an empty queue needs nothing more than a null
	// head.
	if (!q->rskq_accept_head)
		q->rskq_accept_head = req;
	else
		q->rskq_accept_tail->dl_next = req;
	q->rskq_accept_tail = req;
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_add);

// Moves a request that completed its handshake from the table of half-open
// requests to the accept queue.
void inet_csk_reqsk_queue_move(struct sock *sk, request_sock *req, request_sock **prev, struct sock *child)
{
	request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	// Table and accept queue are linked through the same dl_next, so the request must be off its
	// chain before the add overwrites that field. Otherwise the rest of the bucket would be lost.
	reqsk_queue_unlink(q, req, prev);
	reqsk_queue_removed(sk, req);
	inet_csk_reqsk_queue_add(sk, req, child);
}

// Run at intervals to retry or drop half-open requests that have expired. Each run covers a part
// of the table, going on where the last one stopped, and arms the keepalive timer again while
// requests remain.
void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval, const unsigned long timeout,
				const unsigned long max_rto)
{
	inet_connection_sock *icsk = inet_csk(parent);
	request_sock_queue *queue = &icsk->icsk_accept_queue;
	listen_sock *lopt = reqsk_listen_opt(queue);
	int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
	int thresh = max_retries;
	const unsigned long now = jiffies;

	if (!lopt || lopt->qlen == 0)
		return;
	// Under pressure of young requests the old ones get fewer retries.
	if (lopt->qlen >> (lopt->max_qlen_log - 1)) {
		// Reached when the table is at least half full: with max_qlen_log 8, from 128 requests.
		// The fewer of them are young, the lower thresh falls, though never below 2 through this
		// loop. With 5 retries, 200 requests and 30 young, young goes 60, 120, 240 and thresh ends
		// at 3.
		int young = lopt->qlen_young << 1;
		while (thresh > 2) {
			if (lopt->qlen < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	if (queue->rskq_defer_accept)
		max_retries = queue->rskq_defer_accept;

	// Enough buckets per run to pass the whole table about twice in one timeout: 512 entries and a
	// timeout of 5 intervals give 2 * 102 = 204. The timeout must not be shorter than the
	// interval, as their quotient is a divisor.
	int budget = 2 * (int)(lopt->nr_table_entries / (timeout / interval));
	u32 i = (u32)lopt->clock_hand;
	do {
		request_sock **reqp = &lopt->syn_table[i];
		request_sock *req;
		while ((req = *reqp) != nullptr) {
			if (time_after_eq(now, req->expires)) {
				const bool acked = inet_rsk(req)->acked;
				bool expire = req->retrans >= thresh, resend = true;
				// Under defer-accept an acked request waits for its data
				// up to the defer-accept count, without SYN-ACKs until
				// the count nears it.
				if (queue->rskq_defer_accept) {
					expire = expire && (!acked || req->retrans >= max_retries);
					resend = !acked || req->retrans >= queue->rskq_defer_accept - 1;
				}
				// An acked request needs no SYN-ACK to reach its peer.
				if (!expire && (!resend || !req->rsk_ops->rtx_syn_ack(parent, req) || acked)) {
					// The count goes up before the shift, so the first retry already doubles the
					// wait: a timeout of 3 seconds gives 6, then 12, up to max_rto.
					if (req->retrans++ == 0)
						lopt->qlen_young--;
					unsigned long timeo = timeout << req->retrans;
					if (timeo > max_rto)
						timeo = max_rto;
					req->expires = now + timeo;
					reqp = &req->dl_next;
					continue;
				}
				// Dropping makes *reqp point at the next request, so the loop goes on without
				// moving reqp. This path also takes requests whose SYN-ACK could not be sent,
				// unless they were acked.
				inet_csk_reqsk_queue_drop(parent, req, reqp);
				continue;
			}
			reqp = &req->dl_next;
		}
		i = (i + 1) & (lopt->nr_table_entries - 1);
	} while (--budget > 0);
	lopt->clock_hand = (int)i;
	// If the last request was dropped above, the timer was stopped with it and stays off until
	// inet_csk_reqsk_queue_hash_add starts it again.
	if (lopt->qlen)
		inet_csk_reset_keepalive_timer(parent, interval);
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_prune);

// Options of the layers below the transport for a 32-bit caller.
int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	// The address family's own 32-bit handler is optional; without one the ordinary handler gets
	// the same arguments.
	const inet_connection_sock_af_ops *ops = inet_csk(sk)->icsk_af_ops;
	if (ops->compat_setsockopt)
		return ops->compat_setsockopt(sk, level, optname, optval, optlen);
	return ops->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(inet_csk_compat_setsockopt);

int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	const inet_connection_sock_af_ops *ops = inet_csk(sk)->icsk_af_ops;
	if (ops->compat_getsockopt)
		return ops->compat_getsockopt(sk, level, optname, optval, optlen);
	return ops->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(inet_csk_compat_getsockopt);

// Writes the peer's address and port, both already in network byte order. The caller's buffer must
// have room for a sockaddr_in.
void inet_csk_addr2sockaddr(struct sock *sk, sockaddr *uaddr)
{
	auto *sin = (sockaddr_in *)uaddr;
	const inet_sock *inet = inet_sk(sk);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = inet->daddr;
	sin->sin_port = inet->dport;
}
EXPORT_SYMBOL(inet_csk_addr2sockaddr);
