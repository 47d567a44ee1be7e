// A listener's open requests: which segments answering the SYN-ACK make a
// child, and which requests the keepalive pruner keeps, retries or drops.
#include "net/filter.h"
#include "net/inet_connection_sock.h"
#include "net/net_namespace.h"
#include "net/request_sock.h"
#include "net/tcp.h"
#include "vorix/gfp.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
constexpr u32 kPeerIsn = 7000, kOurIsn = 9000;

int resets, acks, rtx_calls, children;
int rtx_result;

int count_rtx(struct sock *, request_sock *)
{
	rtx_calls++;
	return rtx_result;
}
void count_ack(struct sock *, sk_buff *, request_sock *) { acks++; }
void count_reset(struct sock *, sk_buff *) { resets++; }
request_sock_ops counting_ops;

// The child cannot be made: the accept queue is taken as full.
struct sock *no_child(struct sock *, sk_buff *, request_sock *, dst_entry *)
{
	children++;
	return nullptr;
}
inet_connection_sock_af_ops no_child_ops;

void no_timer(unsigned long) {}

alignas(64) unsigned char listener_mem[sizeof(tcp_sock)];

// A listener of its own with an empty table of open requests; null (the
// failure recorded) when the table cannot be had.
struct sock *fresh_listener(ktest_state *__t, u8 defer_accept)
{
	counting_ops = tcp_request_sock_ops;
	counting_ops.rtx_syn_ack = count_rtx;
	counting_ops.send_ack = count_ack;
	counting_ops.send_reset = count_reset;
	counting_ops.destructor = nullptr;
	no_child_ops = ipv4_specific;
	memset(listener_mem, 0, sizeof(listener_mem));
	struct sock *sk = (struct sock *)listener_mem;
	sk->sk_state = TCP_LISTEN;
	sk->sk_net = &init_net;
	atomic_set(&sk->sk_refcnt, 1);
	inet_connection_sock *icsk = inet_csk(sk);
	no_child_ops.syn_recv_sock = no_child;
	icsk->icsk_af_ops = &no_child_ops;
	setup_timer(&icsk->icsk_keepalive_timer, no_timer, 0);
	rwlock_init(&icsk->icsk_accept_queue.syn_wait_lock);
	const int err = reqsk_queue_alloc(&icsk->icsk_accept_queue, 8);
	KEXPECT(err == 0);
	icsk->icsk_accept_queue.rskq_defer_accept = defer_accept;
	resets = acks = rtx_calls = children = 0;
	return err ? nullptr : sk;
}

void drop_listener(struct sock *sk)
{
	inet_csk_delete_keepalive_timer(sk);
	reqsk_queue_destroy(&inet_csk(sk)->icsk_accept_queue);
}

// A request in the first chain of the table, as the SYN left it.
request_sock *add_request(struct sock *sk, u8 retrans, bool acked, unsigned long expires)
{
	auto *req = (request_sock *)kmem_cache_zalloc(counting_ops.slab, GFP_KERNEL);
	if (!req)
		return nullptr;
	req->rsk_ops = &counting_ops;
	req->retrans = retrans;
	req->expires = expires;
	req->rcv_wnd = 65535;
	inet_rsk(req)->acked = acked;
	tcp_rsk(req)->rcv_isn = kPeerIsn;
	tcp_rsk(req)->snt_isn = kOurIsn;
	listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	req->dl_next = lopt->syn_table[0];
	lopt->syn_table[0] = req;
	lopt->qlen++;
	if (!retrans)
		lopt->qlen_young++;
	return req;
}

bool in_table(struct sock *sk, const request_sock *want)
{
	const listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	for (u32 i = 0; i < lopt->nr_table_entries; i++)
		for (const request_sock *r = lopt->syn_table[i]; r; r = r->dl_next)
			if (r == want)
				return true;
	return false;
}
} // namespace

// A segment that starts at the peer's initial sequence has its SYN ignored
// once it is found in the window: without ACK it is dropped and the request
// stays, with the right ACK it makes the child. Neither resets the peer.
KTEST(net_tcp_request_ignores_the_old_syn)
{
	static const struct {
		const char *what;
		bool ack;
		int children;
	} rows[] = {
		{"syn-data-no-ack", false, 0},
		{"syn-ack-data", true, 1},
	};
	for (const auto &r : rows) {
		struct sock *sk = fresh_listener(__t, 0);
		if (!sk)
			return;
		request_sock *req = add_request(sk, 0, false, jiffies + HZ);
		KEXPECT(req != nullptr);
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KEXPECT(skb != nullptr);
		if (!req || !skb) {
			kfree_skb(skb);
			drop_listener(sk);
			return;
		}
		u8 *p = (u8 *)skb_put(skb, sizeof(tcphdr) + 10);
		memset(p, 0, sizeof(tcphdr) + 10);
		skb_reset_transport_header(skb);
		tcphdr *th = (tcphdr *)p;
		th->doff = sizeof(tcphdr) / 4;
		th->syn = 1;
		th->psh = 1;
		th->ack = r.ack;
		TCP_SKB_CB(skb)->seq = kPeerIsn;
		TCP_SKB_CB(skb)->end_seq = kPeerIsn + 1 + 10;
		TCP_SKB_CB(skb)->ack_seq = kOurIsn + 1;
		const long fails0 = (long)atomic64_read(&tcp_mib[TCP_MIB_ATTEMPTFAILS]);
		request_sock **prev = &inet_csk(sk)->icsk_accept_queue.listen_opt->syn_table[0];
		struct sock *got = tcp_check_req(sk, skb, req, prev);
		const bool kept = in_table(sk, req);
		const long fails = (long)atomic64_read(&tcp_mib[TCP_MIB_ATTEMPTFAILS]) - fails0;
		if (got || resets || !kept || fails || children != r.children)
			printk(KERN_ERR "ktest: %s: got %p, %d resets, kept %d, %ld attempt fails, %d children\n", r.what,
			       (void *)got, resets, kept, fails, children);
		KEXPECT(got == nullptr && resets == 0 && kept && fails == 0 && children == r.children);
		// A child that could not be made leaves the request marked.
		KEXPECT(!kept || inet_rsk(req)->acked == (r.children != 0));
		kfree_skb(skb);
		drop_listener(sk);
	}
}

// A reset for an open request ends it; the listener's keepalive timer,
// which serves only the table of open requests, stops with the last one.
KTEST(net_tcp_last_request_stops_the_listener_timer)
{
	for (int others = 0; others < 2; others++) {
		struct sock *sk = fresh_listener(__t, 0);
		if (!sk)
			return;
		for (int i = 0; i < others; i++)
			add_request(sk, 0, false, jiffies + 100 * HZ);
		request_sock *req = add_request(sk, 0, false, jiffies + HZ);
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KEXPECT(req != nullptr && skb != nullptr);
		if (!req || !skb) {
			kfree_skb(skb);
			drop_listener(sk);
			return;
		}
		inet_csk_reset_keepalive_timer(sk, 100 * HZ);
		tcphdr *th = (tcphdr *)skb_put(skb, sizeof(tcphdr));
		memset(th, 0, sizeof(*th));
		skb_reset_transport_header(skb);
		th->doff = sizeof(tcphdr) / 4;
		th->rst = 1;
		TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = kPeerIsn + 1;
		request_sock **prev = &inet_csk(sk)->icsk_accept_queue.listen_opt->syn_table[0];
		KEXPECT(tcp_check_req(sk, skb, req, prev) == nullptr);
		const bool pending = timer_pending(&inet_csk(sk)->icsk_keepalive_timer);
		if (pending != (others != 0))
			printk(KERN_ERR "ktest: %d other requests: timer pending %d\n", others, pending);
		KEXPECT(pending == (others != 0));
		KEXPECT(inet_csk(sk)->icsk_accept_queue.listen_opt->qlen == others);
		kfree_skb(skb);
		drop_listener(sk);
	}
}

// The search for the request of a segment finds only IPv4 requests of its
// addresses and ports.
KTEST(net_tcp_search_req_matches_family_and_addresses)
{
	static const struct {
		const char *what;
		int family;
		__be16 rport;
		bool found;
	} rows[] = {
		{"ipv4", AF_INET, htons(4000), true},
		{"other-port", AF_INET, htons(4001), false},
		{"ipv6", AF_INET6, htons(4000), false},
	};
	const __be32 raddr = htonl(0x0a000002), laddr = htonl(0x0a000001);
	for (const auto &r : rows) {
		struct sock *sk = fresh_listener(__t, 0);
		if (!sk)
			return;
		counting_ops.family = r.family;
		auto *req = (request_sock *)kmem_cache_zalloc(counting_ops.slab, GFP_KERNEL);
		KEXPECT(req != nullptr);
		if (!req) {
			drop_listener(sk);
			return;
		}
		req->rsk_ops = &counting_ops;
		inet_rsk(req)->rmt_addr = raddr;
		inet_rsk(req)->loc_addr = laddr;
		inet_rsk(req)->rmt_port = r.rport;
		inet_csk_reqsk_queue_hash_add(sk, req, HZ);
		request_sock **prev = nullptr;
		const request_sock *got = inet_csk_search_req(sk, &prev, htons(4000), raddr, laddr);
		if ((got == req) != r.found)
			printk(KERN_ERR "ktest: %s: found %d\n", r.what, got == req);
		KEXPECT((got == req) == r.found);
		drop_listener(sk);
	}
}

// The pruner's verdict on one expired request. Without defer-accept a
// request past the retry threshold goes even when it was acked, and one
// under it stays when it was acked though its SYN-ACK could not be sent;
// with defer-accept an acked request waits quietly until its count nears
// the defer-accept value. A queue at least half full of old requests
// lowers the threshold to 2.
KTEST(net_tcp_prune_requests)
{
	static const struct {
		const char *what;
		u8 defer;
		bool acked;
		u8 retrans;
		bool crowded;
		int rtx_result;
		bool kept;
		int rtx_calls;
	} rows[] = {
		{"retried", 0, false, 0, false, 0, true, 1},
		{"synack-unsent", 0, false, 0, false, -1, false, 1},
		{"acked-synack-unsent", 0, true, 0, false, -1, true, 1},
		{"acked-past-threshold", 0, true, 3, true, 0, false, 0},
		{"at-max-retries", 0, false, 5, false, 0, false, 0},
		{"crowded-under-threshold", 0, false, 1, true, 0, true, 1},
		{"defer-acked-quiet", 3, true, 0, false, 0, true, 0},
		{"defer-acked-resends", 3, true, 2, false, 0, true, 1},
		{"defer-acked-at-defer", 3, true, 3, true, 0, false, 0},
	};
	for (const auto &r : rows) {
		struct sock *sk = fresh_listener(__t, r.defer);
		if (!sk)
			return;
		const listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
		if (r.crowded)
			for (int i = 0; i < 1 << (lopt->max_qlen_log - 1); i++)
				add_request(sk, 1, false, jiffies + 100 * HZ);
		request_sock *req = add_request(sk, r.retrans, r.acked, jiffies - 1);
		KEXPECT(req != nullptr);
		if (!req) {
			drop_listener(sk);
			return;
		}
		rtx_result = r.rtx_result;
		inet_csk_reqsk_queue_prune(sk, HZ, HZ, 120 * HZ);
		const bool kept = in_table(sk, req);
		if (kept != r.kept || rtx_calls != r.rtx_calls)
			printk(KERN_ERR "ktest: %s: kept %d, %d SYN-ACKs\n", r.what, kept, rtx_calls);
		KEXPECT(kept == r.kept && rtx_calls == r.rtx_calls);
		KEXPECT(!kept || req->retrans == r.retrans + 1);
		drop_listener(sk);
	}
}

// A child is hashed before its first segment is processed; one that is
// not locked from its cloning lets a segment found through the hash
// complete the handshake first, unseen by the listener, whose accept then
// waits for good.
KTEST(net_tcp_child_is_born_locked)
{
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
	if (!s)
		return;
	auto *req = (request_sock *)kmem_cache_zalloc(tcp_request_sock_ops.slab, GFP_KERNEL);
	KEXPECT(req != nullptr);
	if (req) {
		req->rsk_ops = &tcp_request_sock_ops;
		inet_rsk(req)->rmt_port = htons(40000);
		struct sock *child = inet_csk_clone(s->sk, req, GFP_KERNEL);
		KEXPECT(child != nullptr);
		if (child) {
			KEXPECT(spin_is_locked(&child->sk_lock.slock));
			KEXPECT(child->sk_state == TCP_SYN_RECV);
			if (spin_is_locked(&child->sk_lock.slock))
				bh_unlock_sock(child);
			child->sk_state = TCP_CLOSE;
			sock_set_flag(child, SOCK_DEAD);
			sk_free(child);
		}
		kmem_cache_free(tcp_request_sock_ops.slab, req);
	}
	sock_release(s);
}

// A child starts from its listener's options but not its port lock nor an
// end of data the listener met, and holds its own references on what it
// shares: the namespace, the filter and the network's receive stamping,
// each given back when it is freed.
KTEST(net_tcp_child_takes_the_listener_options)
{
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
	if (!s)
		return;
	struct sock *sk = s->sk;
	const unsigned flen = sizeof(struct sk_filter) + sizeof(struct sock_filter);
	auto *fp = (struct sk_filter *)sock_kmalloc(sk, (int)flen, GFP_KERNEL);
	auto *req = (request_sock *)kmem_cache_zalloc(tcp_request_sock_ops.slab, GFP_KERNEL);
	KEXPECT(fp != nullptr && req != nullptr);
	if (fp && req) {
		atomic_set(&fp->refcnt, 1);
		fp->len = 1;
		fp->insns[0] = {BPF_RET | BPF_K, 0, 0, 0xffff};
		lock_sock(sk);
		sk->sk_filter = fp;
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK;
		release_sock(sk);
		sock_enable_timestamp(sk, SOCK_TIMESTAMP);
		sock_set_flag(sk, SOCK_DONE);
		const int net_refs = atomic_read(&init_net.count);
		const int stamping = atomic_read(&netstamp_needed);
		req->rsk_ops = &tcp_request_sock_ops;
		inet_rsk(req)->rmt_port = htons(40001);
		struct sock *child = inet_csk_clone(sk, req, GFP_KERNEL);
		KEXPECT(child != nullptr);
		if (child) {
			bh_unlock_sock(child);
			sk_unshared_covered(child);
			KEXPECT(atomic_read(&child->sk_refcnt) == 2);
			KEXPECT(child->sk_userlocks == SOCK_BINDADDR_LOCK);
			KEXPECT(atomic_read(&init_net.count) == net_refs + 1);
			KEXPECT(sock_flag(child, SOCK_TIMESTAMP) && atomic_read(&netstamp_needed) == stamping + 1);
			KEXPECT(!sock_flag(child, SOCK_DONE));
			KEXPECT(child->sk_filter == fp && atomic_read(&fp->refcnt) == 2);
			KEXPECT(atomic_read(&child->sk_omem_alloc) == (int)flen);
			child->sk_state = TCP_CLOSE;
			sock_set_flag(child, SOCK_DEAD);
			sk_free(child);
			KEXPECT(atomic_read(&init_net.count) == net_refs);
			KEXPECT(atomic_read(&netstamp_needed) == stamping);
			KEXPECT(atomic_read(&fp->refcnt) == 1);
		}
	} else if (fp) {
		sock_kfree_s(sk, fp, (int)flen);
	}
	if (req)
		kmem_cache_free(tcp_request_sock_ops.slab, req);
	sock_release(s);
}
