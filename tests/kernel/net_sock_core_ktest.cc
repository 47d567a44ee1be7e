// The generic sock from inside: page charging against a protocol's
// thresholds and its give-back, option memory's bound, receive queueing
// and the owned sock's backlog, paged send buffers, the last receive
// stamp, and the registry's in-use slots running out.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/ktime.h"
#include "vorix/ktest.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" int sysctl_optmem_max;

namespace {

atomic_t kp_allocated;
int kp_mem[3] = {100, 200, 300};
int kp_rmem[3] = {8192, 87380, 174760};
int kp_wmem[3] = {4096, 16384, 131072};
int kp_backlogged;

int kp_backlog_rcv(struct sock *, sk_buff *skb)
{
	kp_backlogged++;
	kfree_skb(skb);
	return 0;
}

// Accounted, without a pressure flag.
proto kp_proto = {
	.name = "KTESTSK",
	.owner = nullptr,
	.obj_size = sizeof(struct sock),
	.backlog_rcv = kp_backlog_rcv,
	.memory_allocated = &kp_allocated,
	.sysctl_mem = kp_mem,
	.sysctl_wmem = kp_wmem,
	.sysctl_rmem = kp_rmem,
};

struct sock *kp_sock(void)
{
	struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &kp_proto);
	if (sk)
		sock_init_data(nullptr, sk);
	return sk;
}

} // namespace

KTEST(sock_memory_charges_pages_against_the_thresholds)
{
	struct sock *sk = kp_sock();
	KEXPECT(sk != nullptr);
	if (!sk)
		return;
	struct {
		int before;	 // pages the protocol holds already
		int rmem;	 // bytes the sock has charged for receiving
		bool accepted;
	} cases[] = {
		{99, 100000, true},  // 100 is at the low threshold
		{150, 0, true},	     // above it, the sock's guaranteed minimum
		{150, 8192, false},  // at the minimum, and no pressure flag to ask
		{300, 0, false},     // past the high threshold even below the minimum
	};
	for (auto &c : cases) {
		atomic_set(&kp_allocated, c.before);
		atomic_set(&sk->sk_rmem_alloc, c.rmem);
		sk->sk_forward_alloc = 0;
		int ok = __sk_mem_schedule(sk, 1, SK_MEM_RECV);
		KEXPECT(ok == (int)c.accepted);
		KEXPECT(atomic_read(&kp_allocated) == c.before + (c.accepted ? 1 : 0));
		KEXPECT(sk->sk_forward_alloc == (c.accepted ? SK_MEM_QUANTUM : 0));
	}
	atomic_set(&sk->sk_rmem_alloc, 0);

	// Past the high threshold a stream sock's send buffer shrinks to half
	// what it has queued, never below the minimum nor when the user set
	// its size; the charge is let through when the queue already fills
	// the trimmed buffer (the writer then waits on it).
	sk_unshared_covered(sk);
	sk->sk_type = SOCK_STREAM;
	struct {
		int sndbuf, queued;
		bool user_locked;
		int trimmed;
		bool accepted;
	} sends[] = {
		{16384, 10000, false, 5000, true},
		{16384, 2000, false, SOCK_MIN_SNDBUF, false},
		{3000, 10000, false, 3000, true},
		{16384, 2000, true, 16384, false},
	};
	for (auto &c : sends) {
		atomic_set(&kp_allocated, 300);
		sk->sk_sndbuf = c.sndbuf;
		sk->sk_wmem_queued = c.queued;
		sk->sk_userlocks = c.user_locked ? SOCK_SNDBUF_LOCK : 0;
		sk->sk_forward_alloc = 0;
		int ok = __sk_mem_schedule(sk, 1, SK_MEM_SEND);
		KEXPECT(ok == (int)c.accepted);
		KEXPECT(sk->sk_sndbuf == c.trimmed);
		KEXPECT(sk->sk_forward_alloc == (c.accepted ? SK_MEM_QUANTUM : 0));
	}
	sk->sk_wmem_queued = 0;
	sk->sk_userlocks = 0;

	// Whole pages go back; what is left of the last stays ahead.
	atomic_set(&kp_allocated, 10);
	sk->sk_forward_alloc = 5000;
	__sk_mem_reclaim(sk);
	KEXPECT(sk->sk_forward_alloc == 904 && atomic_read(&kp_allocated) == 9);
	sk->sk_forward_alloc = 0;

	// Option memory must stay below the limit, not reach it.
	KEXPECT(sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL) == nullptr);
	void *opt = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
	KEXPECT(opt != nullptr && atomic_read(&sk->sk_omem_alloc) == sysctl_optmem_max - 1);
	if (opt)
		sock_kfree_s(sk, opt, sysctl_optmem_max - 1);
	KEXPECT(atomic_read(&sk->sk_omem_alloc) == 0);
	sk_free(sk);
}

KTEST_THREADED(sock_receive_queueing_charges_and_diverts)
{
	struct sock *sk = kp_sock();
	KEXPECT(sk != nullptr);
	if (!sk)
		return;
	// A queued buffer takes its charge from the pages scheduled for it
	// and gives it back when freed.
	atomic_set(&kp_allocated, 0);
	sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (skb) {
		int ts = (int)skb->truesize;
		KEXPECT(sock_queue_rcv_skb(sk, skb) == 0);
		KEXPECT(atomic_read(&sk->sk_rmem_alloc) == ts);
		KEXPECT(sk->sk_forward_alloc == SK_MEM_QUANTUM - ts && atomic_read(&kp_allocated) == 1);
		skb_queue_purge(&sk->sk_receive_queue);
		KEXPECT(atomic_read(&sk->sk_rmem_alloc) == 0 && sk->sk_forward_alloc == SK_MEM_QUANTUM);
		__sk_mem_reclaim(sk);
		KEXPECT(atomic_read(&kp_allocated) == 0);
	}
	// Refused by the protocol: -ENOBUFS, and the caller counts the drop.
	atomic_set(&kp_allocated, 300);
	atomic_set(&sk->sk_rmem_alloc, 0);
	skb = alloc_skb(100, GFP_KERNEL);
	if (skb) {
		KEXPECT(sock_queue_rcv_skb(sk, skb) == -ENOBUFS);
		KEXPECT(atomic_read(&sk->sk_drops) == 0 && atomic_read(&kp_allocated) == 300);
		kfree_skb(skb);
	}
	atomic_set(&kp_allocated, 0);

	// An owned sock takes buffers on its backlog up to the receive limit,
	// drops the next and hands the rest to the protocol when released.
	skb = alloc_skb(100, GFP_KERNEL);
	int ts = skb ? (int)skb->truesize : 0;
	kfree_skb(skb);
	sk->sk_rcvbuf = 2 * ts;
	kp_backlogged = 0;
	lock_sock(sk);
	for (int i = 0; i < 3; i++) {
		skb = alloc_skb(100, GFP_KERNEL);
		if (!skb)
			break;
		sock_hold(sk);
		local_bh_disable();
		KEXPECT(sk_receive_skb(sk, skb, 0) == 0);
		local_bh_enable();
	}
	KEXPECT(sk->sk_backlog.len == 2 * ts && atomic_read(&sk->sk_drops) == 1);
	release_sock(sk);
	KEXPECT(kp_backlogged == 2 && sk->sk_backlog.len == 0);
	// Not owned: straight to the protocol.
	skb = alloc_skb(100, GFP_KERNEL);
	if (skb) {
		sock_hold(sk);
		local_bh_disable();
		KEXPECT(sk_receive_skb(sk, skb, 0) == 0);
		local_bh_enable();
		KEXPECT(kp_backlogged == 3);
	}
	KEXPECT(atomic_read(&sk->sk_refcnt) == 1);
	sk_free(sk);
}

KTEST_THREADED(sock_send_buffers_carry_their_pages)
{
	struct sock *sk = kp_sock();
	KEXPECT(sk != nullptr);
	if (!sk)
		return;
	int err = 0;
	sk_buff *skb = sock_alloc_send_pskb(sk, 128, 2 * PAGE_SIZE + 808, 1, &err);
	KEXPECT(skb != nullptr);
	if (skb) {
		skb_shared_info *sh = skb_shinfo(skb);
		KEXPECT(sh->nr_frags == 3);
		KEXPECT(sh->frags[0].size == PAGE_SIZE && sh->frags[1].size == PAGE_SIZE && sh->frags[2].size == 808);
		KEXPECT(atomic_read(&sk->sk_wmem_alloc) == (int)skb->truesize);
		KEXPECT(skb->truesize >= 2 * PAGE_SIZE + 808);
		kfree_skb(skb);
	}
	KEXPECT(atomic_read(&sk->sk_wmem_alloc) == 0);
	// Sending shut down: -EPIPE before anything is allocated.
	sk->sk_shutdown |= SEND_SHUTDOWN;
	KEXPECT(sock_alloc_send_skb(sk, 128, 1, &err) == nullptr && err == -EPIPE);
	sk_free(sk);
}

// The stamp SIOCGSTAMP reports: none before the first packet, the last
// packet's, and for a packet that came before stamps were asked for the
// time of the first ask, kept for the next.
KTEST(sock_last_stamp_reports_the_last_receive)
{
	struct sock *sk = kp_sock();
	KEXPECT(sk != nullptr);
	if (!sk)
		return;
	s64 ns = 7;
	KEXPECT(sock_last_stamp(sk, &ns) == -ENOENT && ns == 7);
	sk->sk_stamp = 123456789;
	KEXPECT(sock_last_stamp(sk, &ns) == 0 && ns == 123456789);
	sk->sk_stamp = 0;
	const s64 before = ktime_get_real();
	KEXPECT(sock_last_stamp(sk, &ns) == 0 && ns >= before && sk->sk_stamp == ns);
	s64 again = 0;
	KEXPECT(sock_last_stamp(sk, &again) == 0 && again == ns);
	sk_free(sk);
}

KTEST(proto_registry_shares_the_last_inuse_slot)
{
	enum { N = PROTO_INUSE_NR };
	proto *protos = (proto *)kzalloc(sizeof(proto) * N, GFP_KERNEL);
	KEXPECT(protos != nullptr);
	if (!protos)
		return;
	int registered = 0;
	for (; registered < N; registered++) {
		protos[registered].name = "KTESTREG";
		protos[registered].obj_size = sizeof(struct sock);
		if (proto_register(&protos[registered], 0))
			break;
	}
	KEXPECT(registered == N);
	// Slots run out before the 64 here do: the later ones share the last.
	KEXPECT(protos[N - 1].inuse_idx == PROTO_INUSE_NR - 1 && protos[N - 2].inuse_idx == PROTO_INUSE_NR - 1);
	int seen[PROTO_INUSE_NR] = {};
	bool distinct = true;
	for (int i = 0; i < N; i++) {
		int idx = protos[i].inuse_idx;
		if (idx != PROTO_INUSE_NR - 1 && seen[idx]++)
			distinct = false;
	}
	KEXPECT(distinct);
	sock_prot_inuse_add(&init_net, &protos[N - 1], 2);
	KEXPECT(sock_prot_inuse_get(&init_net, &protos[N - 2]) == 2);
	sock_prot_inuse_add(&init_net, &protos[N - 1], -3);
	KEXPECT(sock_prot_inuse_get(&init_net, &protos[N - 1]) == 0); // never negative
	sock_prot_inuse_add(&init_net, &protos[N - 1], 1);
	for (int i = registered - 1; i >= 0; i--)
		proto_unregister(&protos[i]);
	// Their slots are free again for the next one.
	proto again = {};
	again.name = "KTESTREG";
	again.obj_size = sizeof(struct sock);
	KEXPECT(proto_register(&again, 0) == 0);
	KEXPECT(again.inuse_idx < PROTO_INUSE_NR - 1);
	proto_unregister(&again);
	kfree(protos);
}
