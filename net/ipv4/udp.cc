// UDP over IPv4, shared by UDP-Lite: the port tables and port choice, the
// receive path from the IP layer, ICMP errors, sending with and without a
// cork, receiving from the socket queue, options, ioctls and poll.
#include "net/udp.h"
#include "net/checksum.h"
#include "net/dualstack.h"
#include "net/filter.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

static int udp_encap_discard(struct sock *sk, sk_buff *skb);

#define SOCKREQ_OUTQ 0x5411
#define SOCKREQ_INQ 0x541b

// Checksum switches of SO_NO_CHECK.
#define UDP_CSUM_NOXMIT 1
// A computed checksum of 0 is sent as 0xffff, because 0 in the field means that no checksum was
// made. Both values are zero in one's complement, so the receiver's sum still comes out right.
#define CSUM_MANGLED_0 ((u16)0xffff)

struct udp_table udp_table;
struct udp_table udplite_table;
// Limits counted in pages, set in udp_init. udp_sock_queue tests entry [2] as the hard limit.
int sysctl_udp_mem[3];
// In bytes: a socket holding less than this in its receive queue may still queue when UDP as a
// whole is past the hard limit.
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;
// Pages charged for queued datagrams of all UDP sockets. udp_sock_queue adds and udp_rfree
// subtracts, both rounding truesize up to whole pages.
atomic_t udp_memory_allocated;
int udp_net_id;

// The switch is tested first, so silenced messages do not use up the rate limit.
static bool udp_warn_allowed(void) { return net_msg_warn && net_ratelimit(); }

void udp_table_init(struct udp_table *table)
{
	for (auto &slot : table->hash)
		udp_hslot_init_unseen(&slot);
}

static struct udp_table *udp_table_of(const struct sock *sk)
{
	return IS_UDPLITE(sk) ? &udplite_table : &udp_table;
}

// The namespace goes into the hash with the port. Sockets of other ports and other namespaces can
// still share a slot, so every walk of a slot compares both.
static udp_hslot *udp_slot(struct udp_table *table, const struct net *net, unsigned int port)
{
	return &table->hash[udp_hashfn((unsigned long)net, port)];
}

// Counters are kept per namespace in the area that udp_net_id selects, which exists once
// udp_mib_ops is registered.
snmp_pair *udp_mib(const struct net *net, bool is_udplite)
{
	auto *n = (netns_udp *)net_generic_ptr(net, udp_net_id);
	return is_udplite ? &n->udplite_statistics : &n->udp_statistics;
}

// Checksum helpers. The pseudo-header is summed as the 16-bit words it
// has in memory, so that the sum has the data's byte order.
static __wsum udp_pseudo_sum(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	// The sum is gathered in 64 bits so that no carry is lost, then the carries are folded back
	// into 32 bits, as one's complement addition requires.
	u64 s = sum;
	s += (saddr & 0xffff) + (saddr >> 16) + (daddr & 0xffff) + (daddr >> 16);
	// The pseudo-header has a zero byte followed by the protocol byte. Read from memory as a
	// little-endian 16-bit word, protocol 17 is 0x1100.
	s += (u32)proto << 8;
	s += htons((u16)len);
	while (s >> 32)
		s = (s & 0xffffffffu) + (s >> 32);
	return (__wsum)s;
}

// csum_fold complements the result. For sending, the value goes straight into the header field.
// For receiving, where the sum already includes the field, 0 means the datagram is intact.
static __sum16 udp_csum_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(udp_pseudo_sum(saddr, daddr, len, proto, sum));
}

// CHECKSUM_PARTIAL counts as verified here: such a buffer still waits for its checksum to be
// filled in, so there is nothing to compare yet.
static bool udp_csum_unnecessary(const sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL;
}

// Full check over the coverage, skb->csum holding the pseudo-header sum:
// nonzero when the checksum is wrong.
static int __udp_lib_checksum_complete(sk_buff *skb)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, UDP_SKB_CB(skb)->cscov, skb->csum));
	if (sum)
		return 1;
	// Remembers the success, so later callers such as udp_recvmsg after udp_poll do not sum the
	// data again.
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return 0;
}

static int udp_lib_checksum_complete(sk_buff *skb)
{
	return !udp_csum_unnecessary(skb) && __udp_lib_checksum_complete(skb);
}

// Port binding.

int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2)
{
	// A socket kept off IPv4 leaves the port free for IPv4.
	if (ipv6_only_sock(sk2))
		return 0;
	__be32 a1 = inet_sk(sk1)->rcv_saddr, a2 = inet_sk(sk2)->rcv_saddr;
	return !a1 || !a2 || a1 == a2;
}
EXPORT_SYMBOL(ipv4_rcv_saddr_equal);

// 1 when a socket of the slot conflicts with sk on port num; with a map,
// every conflicting socket's port is marked instead, whatever its port.
static int udp_lib_lport_inuse(struct net *net, unsigned int num, udp_hslot *hslot, unsigned long *bitmap,
			       struct sock *sk, int (*saddr_comp)(const struct sock *, const struct sock *))
	__requires(hslot->lock)
{
	// Two sockets conflict when they are in one namespace, at least one lacks sk_reuse, their
	// device bindings can overlap and saddr_comp finds their addresses overlapping. The socket
	// itself is skipped, so binding again does not conflict with its own entry.
	for (hlist_node *n = hslot->head.first; n; n = n->next) {
		struct sock *sk2 = container_of(n, struct sock, sk_node);
		if (net_eq(sock_net(sk2), net) && sk2 != sk && (bitmap || udp_sk(sk2)->udp_port_hash == num) &&
		    (!sk2->sk_reuse || !sk->sk_reuse) &&
		    !sk_bound_devs_apart(sk, sk2) &&
		    saddr_comp(sk, sk2)) {
			if (!bitmap)
				return 1;
			udp_port_map_set(bitmap, udp_sk(sk2)->udp_port_hash);
		}
	}
	return 0;
}

// The ephemeral search locks one slot at a time and keeps the winning one
// locked for the insertion.

// A free ephemeral port in *snum with its slot locked in *slotp; false
// (nothing held) when every slot is full.
static bool udp_lock_ephemeral(struct sock *sk, struct udp_table *table, struct net *net,
			       int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2), unsigned short *snum,
			       udp_hslot **slotp) __try_acquires(true, (*slotp)->lock)
{
	int low, high;
	inet_get_local_port_range(net, &low, &high);
	unsigned int tried;
	udp_hslot *hslot = nullptr;
	*snum = (unsigned short)udp_pick_ephemeral(
		low, high, random32(),
		[&](u16 first, unsigned long *bitmap) __acquires(hslot->lock) {
			// Both callbacks share hslot: this one records the slot it locks, the other unlocks
			// that same slot. After a successful search hslot is therefore the slot still held.
			hslot = udp_slot(table, net, first);
			spin_lock_bh(&hslot->lock);
			(void)udp_lib_lport_inuse(net, 0, hslot, bitmap, sk, saddr_comp);
		},
		[&](u16) __releases(hslot->lock) { spin_unlock_bh(&hslot->lock); }, &tried);
	*slotp = hslot;
	// Port 0 stands for failure, which works because 0 is not a port that can be bound.
	return *snum != 0;
}

// Binds sk to snum, or to a free ephemeral port when snum is 0, and puts it in the table. Returns
// 0 on success and 1 when the port is taken or none is free. The slot lock is held from the
// conflict check to the insertion, so two sockets cannot both find the same port free.
int udp_lib_get_port(struct sock *sk, unsigned short snum,
		     int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2))
{
	struct udp_table *table = udp_table_of(sk);
	struct net *net = sock_net(sk);
	udp_hslot *hslot;

	if (!snum) {
		if (!udp_lock_ephemeral(sk, table, net, saddr_comp, &snum, &hslot))
			return 1;
	} else {
		hslot = udp_slot(table, net, snum);
		spin_lock_bh(&hslot->lock);
		if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, saddr_comp)) {
			spin_unlock_bh(&hslot->lock);
			return 1;
		}
	}
	// The port fields are set before the socket is linked and under the slot lock, because lookups
	// compare udp_port_hash while walking the slot.
	inet_sk(sk)->num = snum;
	udp_sk(sk)->udp_port_hash = snum;
	sk->sk_hash = snum;
	// A socket that is already in the table gets no second reference and is not counted twice.
	if (sk_unhashed(sk)) {
		// This reference belongs to the table, and udp_lib_unhash drops it.
		sock_hold(sk);
		hlist_add_head(&sk->sk_node, &hslot->head);
		sock_prot_inuse_add(net, sk->sk_prot, 1);
	}
	spin_unlock_bh(&hslot->lock);
	return 0;
}
EXPORT_SYMBOL(udp_lib_get_port);

int udp_v4_get_port(struct sock *sk, unsigned short snum) { return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal); }

void udp_lib_hash(struct sock *)
{
	// Sockets enter the table through get_port only.
	BUG_AT("net/ipv4/udp", 0);
}

void udp_lib_unhash(struct sock *sk)
{
	if (sk_unhashed(sk))
		return;
	// The slot is found from udp_port_hash and not from num, since num is cleared on removal while
	// udp_port_hash keeps its value.
	udp_hslot *hslot = udp_slot(udp_table_of(sk), sock_net(sk), udp_sk(sk)->udp_port_hash);
	spin_lock_bh(&hslot->lock);
	// The first test ran without the lock, so another caller may have removed the socket in
	// between. Testing again keeps the reference and the in-use count from being dropped twice.
	if (sk_hashed(sk)) {
		hlist_del_init(&sk->sk_node);
		inet_sk(sk)->num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		// __sock_put lowers the count without freeing at zero, so the caller must hold a reference
		// of its own. A count of 1 here means that it does not.
		if (atomic_read(&sk->sk_refcnt) == 1)
			WARN_ON_AT(1, "net/ipv4/udp", 0);
		__sock_put(sk);
	}
	spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_unhash);

// Lookup.

static int compute_score(struct sock *sk, struct net *net, __be32 saddr, unsigned short hnum, __be16 sport,
			 __be32 daddr, int dif)
{
	if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum || ipv6_only_sock(sk))
		return -1;
	inet_sock *inet = inet_sk(sk);
	// An IPv6 socket that also accepts IPv4 starts at 0. It still beats the initial -1 of the
	// lookup, but loses to an equally specific IPv4 socket.
	int score = sk->sk_family == AF_INET ? 1 : 0;
	if (inet->rcv_saddr) {
		if (inet->rcv_saddr != daddr)
			return -1;
		score += 2;
	}
	if (inet->daddr) {
		if (inet->daddr != saddr)
			return -1;
		score += 2;
	}
	if (inet->dport) {
		if (inet->dport != sport)
			return -1;
		score += 2;
	}
	if (const int bound = sk_bound_dev_if_hint(sk)) {
		if (bound != dif)
			return -1;
		score += 2;
	}
	return score;
}

// The slot is walked under its lock and the winner pinned before the lock
// goes, so a socket being closed is never returned without a reference.
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       struct udp_table *table)
{
	// Ports are stored in the table in host byte order, while the caller passes the header's
	// network order.
	unsigned short hnum = ntohs(dport);
	udp_hslot *hslot = udp_slot(table, net, hnum);
	struct sock *result = nullptr;
	int badness = -1;

	spin_lock_bh(&hslot->lock);
	for (hlist_node *n = hslot->head.first; n; n = n->next) {
		struct sock *sk = container_of(n, struct sock, sk_node);
		int score = compute_score(sk, net, saddr, hnum, sport, daddr, dif);
		// The strict comparison keeps the first of several equal sockets. New sockets are added at
		// the head of the slot, so that is the one bound last.
		if (score > badness) {
			result = sk;
			badness = score;
		}
	}
	// A socket whose count has already reached zero is being freed and must not be revived. The
	// lookup then reports no match.
	if (result && !atomic_inc_not_zero(&result->sk_refcnt))
		result = nullptr;
	spin_unlock_bh(&hslot->lock);
	return result;
}
EXPORT_SYMBOL(__udp4_lib_lookup);

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
	return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL(udp4_lib_lookup);

// Finds the next socket, starting with n itself, that should receive a multicast or broadcast
// datagram. Unlike the scored lookup, it accepts every socket whose set fields match. The caller
// must hold the slot lock, as the chain is walked and the result returned without a reference.
static struct sock *udp_v4_mcast_next(struct net *net, hlist_node *n, unsigned short hnum, __be16 rmt_port,
				      __be32 rmt_addr, __be32 loc_addr, int dif)
{
	for (; n; n = n->next) {
		struct sock *s = container_of(n, struct sock, sk_node);
		inet_sock *inet = inet_sk(s);
		if (!net_eq(sock_net(s), net) || udp_sk(s)->udp_port_hash != hnum ||
		    (inet->daddr && inet->daddr != rmt_addr) || (inet->dport != rmt_port && inet->dport) ||
		    (inet->rcv_saddr && inet->rcv_saddr != loc_addr) || ipv6_only_sock(s) ||
		    !sk_bound_dev_matches(s, dif))
			continue;
		// A socket may have joined the group while filtering by source, so the membership is asked
		// even when addresses and ports fit.
		if (!ip_mc_sf_allow(s, loc_addr, rmt_addr, dif))
			continue;
		return s;
	}
	return nullptr;
}

// Receive.

static void udp_nf_reset(sk_buff *skb)
{
	nf_reset(skb);
}

// A received buffer's free refunds its charge to sk_forward_alloc
// (sock_rfree), which the receive path changes under slock even while a
// task owns the sock: the frees of queued buffers take slock, not the
// owner lock.
static void udp_rfree(sk_buff *skb)
{
	// Must give back exactly the pages udp_sock_queue charged. With 4096-byte pages, a truesize of
	// 5000 is two pages both times, so truesize must not change while the buffer is queued.
	atomic_sub((int)((skb->truesize + PAGE_SIZE - 1) >> PAGE_SHIFT), &udp_memory_allocated);
	sock_rfree(skb);
}

// Queues on the receive queue as sock_queue_rcv_skb does, charging UDP's
// memory: past the hard limit only a socket below its minimum may queue.
static int udp_sock_queue(struct sock *sk, sk_buff *skb)
{
	// UDP-Lite buffers are not charged to udp_memory_allocated and keep the generic destructor.
	if (IS_UDPLITE(sk)) {
		int rc = sock_queue_rcv_skb(sk, skb);
		// The generic queueing leaves the drop to be counted here.
		if (rc == -ENOMEM || rc == -ENOBUFS)
			atomic_inc(&sk->sk_drops);
		return rc;
	}
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk_rcvbuf_hint(sk)) {
		atomic_inc(&sk->sk_drops);
		return -ENOMEM;
	}
	int pages = (int)((skb->truesize + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (atomic_read(&udp_memory_allocated) + pages > sysctl_udp_mem[2] &&
	    atomic_read(&sk->sk_rmem_alloc) >= sysctl_udp_rmem_min) {
		atomic_inc(&sk->sk_drops);
		return -ENOMEM;
	}
	// The filter runs after the memory limits, so no filter work is spent on a datagram that would
	// not fit. A refusal by the filter does not raise sk_drops here.
	int err = sk_filter(sk, skb);
	if (err)
		return err;
	skb_orphan(skb);
	skb_set_owner_r(skb, sk);
	atomic_add(pages, &udp_memory_allocated);
	// Replaces the destructor that skb_set_owner_r installed. udp_rfree calls sock_rfree itself,
	// so both charges are returned. This must precede the queueing, since a reader can take the
	// buffer as soon as it is on the queue.
	skb->destructor = udp_rfree;
	// Stores the number of drops so far with the datagram, for the reader that asks for it on
	// receive.
	skb->dropcount = (u32)atomic_read(&sk->sk_drops);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, (int)skb->len);
	return 0;
}

// Queues one datagram with slock held by the caller. On failure it counts the error, frees the
// buffer and returns -1, so the buffer is gone for the caller either way.
int __udp_queue_rcv_skb(struct sock *sk, sk_buff *skb)
{
	int is_udplite = IS_UDPLITE(sk);
	int rc = udp_sock_queue(sk, skb);
	if (rc < 0) {
		if (rc == -ENOMEM)
			UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

// Takes one datagram for sk. A positive result means an encapsulation handler wants it processed
// as another protocol, and the buffer is still the caller's. With 0 or a negative result the
// buffer has been consumed.
int udp_queue_rcv_skb(struct sock *sk, sk_buff *skb)
{
	udp_sock *up = udp_sk(sk);
	int is_udplite = IS_UDPLITE(sk);
	int rc;

	udp_nf_reset(skb);
	if (up->encap_type) {
		// Encapsulation needs at least one byte behind the UDP header. A handler that returns a
		// positive value declines the datagram, which then goes on as ordinary UDP.
		if (skb->len > sizeof(udphdr) && up->encap_rcv) {
			int ret = up->encap_rcv(sk, skb);
			if (ret <= 0) {
				UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
				return -ret;
			}
		}
	}
	// Applies once the socket has set a receive coverage. A minimum of 0 demands full coverage and
	// refuses any partly covered datagram. With a minimum of 20, a coverage of 12 is dropped and
	// 20 is accepted.
	if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0) {
			if (udp_warn_allowed())
				printk("<4>UDPLITE: partial coverage %d while full coverage %d requested\n",
				       UDP_SKB_CB(skb)->cscov, (int)skb->len);
			goto drop;
		}
		if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
			if (udp_warn_allowed())
				printk("<4>UDPLITE: coverage %d too small, need min %d\n", UDP_SKB_CB(skb)->cscov,
				       up->pcrlen);
			goto drop;
		}
	}
	// A filter must not judge corrupt data, so the checksum is verified before it runs. Without a
	// filter the check is left until the data is read, when it can be combined with the copy.
	if (sk_has_filter_hint(sk) && udp_lib_checksum_complete(skb))
		goto drop;
	// An early test before slock is taken. udp_sock_queue tests the limit again under the lock,
	// where the result counts.
	if (sk_rmem_alloc_get(sk) + (int)skb->truesize > sk_rcvbuf_hint(sk))
		goto drop;

	// The receive queue has its own lock, so a datagram is queued at once
	// even while a task owns the socket: the owner lock only guards the
	// cork, which receiving never touches.
	spin_lock(&sk->sk_lock.slock);
	rc = __udp_queue_rcv_skb(sk, skb);
	spin_unlock(&sk->sk_lock.slock);
	return rc;

drop:
	UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
	kfree_skb(skb);
	return -1;
}
EXPORT_SYMBOL(udp_queue_rcv_skb);

// Delivers to every matching socket of the slot. The slot lock is held throughout, which keeps the
// sockets in the chain, so no references are taken.
static int __udp4_lib_mcast_deliver(struct net *net, sk_buff *skb, udphdr *uh, __be32 saddr, __be32 daddr,
				    struct udp_table *table)
{
	unsigned short hnum = ntohs(uh->dest);
	udp_hslot *hslot = udp_slot(table, net, hnum);
	int dif = skb->dev->ifindex;

	spin_lock(&hslot->lock);
	struct sock *sk = udp_v4_mcast_next(net, hslot->head.first, hnum, uh->source, saddr, daddr, dif);
	if (sk) {
		struct sock *sknext;
		do {
			sk_buff *skb1 = skb;
			// The next match is looked up before this one is served, to know whether a copy is
			// needed. Each socket but the last gets a clone and the last gets the buffer itself:
			// three receivers cost two clones.
			sknext = udp_v4_mcast_next(net, sk->sk_node.next, hnum, uh->source, saddr, daddr, dif);
			if (sknext)
				skb1 = skb_clone(skb, GFP_ATOMIC);
			// When cloning fails, this socket misses the datagram and delivery goes on with the
			// next.
			if (skb1) {
				int ret = udp_queue_rcv_skb(sk, skb1);
				// The result of a positive return, processing as another protocol, is not offered
				// for multicast, so the buffer is freed.
				if (ret > 0)
					kfree_skb(skb1);
			}
			sk = sknext;
		} while (sknext);
	} else {
		(void)inet_dualstack_handler(IPPROTO_UDP, skb);
		consume_skb(skb);
	}
	spin_unlock(&hslot->lock);
	return 0;
}

// Sets up the checksum state of an arriving datagram: 0, or nonzero for a
// UDP-Lite header that is an error by itself.
static int udp4_csum_init(sk_buff *skb, udphdr *uh, int proto)
{
	const iphdr *iph = ip_hdr(skb);
	// Start from full coverage. UDP-Lite may narrow it below, and udp_recvmsg reads both fields
	// later.
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = (u16)skb->len;

	if (proto == IPPROTO_UDPLITE) {
		if (uh->check == 0) {
			if (udp_warn_allowed())
				printk("<7>UDPLITE: zeroed checksum field\n");
			return 1;
		}
		// UDP-Lite uses the length field for the checksum coverage, and 0 means the whole
		// datagram. In a datagram of 100 bytes, 20 sets partial_cov with cscov 20, while 5 is an
		// error as it does not cover the header, and so is 120.
		int cscov = ntohs(uh->len);
		if (cscov == 0) {
			cscov = (int)skb->len;
		} else if (cscov < (int)sizeof(udphdr) || cscov > (int)skb->len) {
			if (udp_warn_allowed())
				printk("<7>UDPLITE: bad csum coverage %d/%d\n", cscov, (int)skb->len);
			return 1;
		} else if (cscov < (int)skb->len) {
			UDP_SKB_CB(skb)->partial_cov = 1;
			UDP_SKB_CB(skb)->cscov = (u16)cscov;
			// The device summed the whole packet, which says nothing about a sum over a part of
			// it.
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
		}
	}

	// In UDP a zero field means the sender made no checksum. UDP-Lite with a zero field has
	// already been refused above.
	if (uh->check == 0) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	} else if (skb->ip_summed == CHECKSUM_COMPLETE) {
		// A mismatch is not a drop yet: the state stays as it is, and the data is summed in
		// software later.
		if (!udp_csum_magic(iph->saddr, iph->daddr, skb->len, (u8)proto, skb->csum))
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	// From here skb->csum holds the pseudo-header sum, the starting value that
	// __udp_lib_checksum_complete adds the data to.
	if (!udp_csum_unnecessary(skb))
		skb->csum = udp_pseudo_sum(iph->saddr, iph->daddr, skb->len, (u8)proto, 0);
	return 0;
}

// Receives from the IP layer for both protocols, consuming the buffer except when the result is
// negative. A negative result is the negated protocol number under which the packet is to be
// processed again.
int __udp4_lib_rcv(sk_buff *skb, struct udp_table *table, int proto)
{
	rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(skb->dev);
	bool lite = proto == IPPROTO_UDPLITE;
	udphdr *uh;
	unsigned short ulen;
	__be32 saddr, daddr;

	if (!pskb_may_pull(skb, sizeof(udphdr)))
		goto drop;
	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;

	// For UDP-Lite this field is the coverage, which may not exceed the datagram either.
	if (ulen > skb->len)
		goto short_packet;
	if (proto == IPPROTO_UDP) {
		if (ulen < sizeof(udphdr))
			goto short_packet;
		// Bytes past the UDP length are padding from lower layers. They are cut off, and a device
		// sum that included them no longer applies.
		if (ulen < skb->len) {
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			if (pskb_trim(skb, ulen))
				goto short_packet;
		}
		// Trimming may move the header to new memory, so the pointer is fetched again.
		uh = udp_hdr(skb);
	}
	if (udp4_csum_init(skb, uh, proto))
		goto csum_error;

	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, table);

	{
		// A hook may have chosen the socket already: the buffer's reference
		// becomes the one a lookup would have taken.
		struct sock *sk = skb->sk;
		if (sk) {
			// Owner and destructor are cleared together: otherwise freeing the buffer would drop
			// the reference that sock_put below drops.
			skb->sk = nullptr;
			skb->destructor = nullptr;
		} else {
			// With a route, the arrival interface comes from it. Without one, the buffer's device
			// is used.
			sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, rt ? rt->rt_iif : skb->dev->ifindex,
					       table);
		}
		if (sk) {
			int ret = udp_queue_rcv_skb(sk, skb);
			sock_put(sk);
			if (ret > 0)
				return -ret;
			return 0;
		}
	}

	if (inet_dualstack_handler(IPPROTO_UDP, skb) == 0) {
		kfree_skb(skb);
		return 0;
	}
	udp_nf_reset(skb);
	// Without this check, a corrupt port number could draw a port-unreachable reply for a port the
	// sender never addressed.
	if (udp_lib_checksum_complete(skb))
		goto csum_error;
	UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, lite);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	if (udp_warn_allowed())
		printk("<7>UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", lite ? "-Lite" : "", &saddr,
		       ntohs(uh->source), ulen, (int)skb->len, &daddr, ntohs(uh->dest));
	goto drop;
csum_error:
	if (udp_warn_allowed())
		printk("<7>UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n", lite ? "-Lite" : "", &saddr,
		       ntohs(uh->source), &daddr, ntohs(uh->dest), ulen);
drop:
	UDP_INC_STATS_BH(net, UDP_MIB_INERRORS, lite);
	kfree_skb(skb);
	return 0;
}

int udp_rcv(sk_buff *skb) { return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

// Length of the first intact datagram in the receive queue, its UDP header included, or 0 when
// there is none. A datagram without payload thus yields 8 and not 0. Corrupt ones found on the way
// are removed and counted.
unsigned int first_packet_length(struct sock *sk)
{
	sk_buff_head list_kill, *rcvq = &sk->sk_receive_queue;
	sk_buff *skb;
	unsigned int res;

	skb_queue_head_init(&list_kill);
	skb_queue_private(&list_kill);
	spin_lock_bh(&rcvq->lock);
	while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb)) {
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, IS_UDPLITE(sk));
		atomic_inc(&sk->sk_drops);
		__skb_unlink(skb, rcvq);
		__skb_queue_tail(&list_kill, skb);
	}
	res = skb ? skb->len : 0;
	spin_unlock_bh(&rcvq->lock);

	// The bad buffers are freed after the queue lock is released: their destructor needs slock,
	// and the receive path takes slock before the queue lock. Taking the two the other way round
	// could deadlock.
	if (!skb_queue_empty(&list_kill)) {
		spin_lock_bh(&sk->sk_lock.slock);
		skb_queue_purge(&list_kill);
		spin_unlock_bh(&sk->sk_lock.slock);
	}
	return res;
}

// ICMP errors.

void __udp4_lib_err(sk_buff *skb, u32 info, struct udp_table *table)
{
	const iphdr *iph = (const iphdr *)skb->data;
	// skb->data is the quoted IP header. Its length field counts 32-bit words, so 5 means the UDP
	// header starts 20 bytes further on.
	auto *uh = (udphdr *)(skb->data + (iph->ihl << 2));
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	int harderr = 0, err = 0;

	// The quoted packet is one this host sent, so source and destination change places: its
	// destination is the remote side for the lookup.
	struct sock *sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, table);
	if (!sk) {
		if (inet_dualstack_handler(IPPROTO_RAW, skb) != 0)
			ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	inet_sock *inet = inet_sk(sk);

	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			// With path MTU discovery off, the socket has not asked to hear about packet sizes,
			// and the message is ignored.
			if (inet->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = 1;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		// The bound keeps the code inside the conversion table. Larger codes stay EHOSTUNREACH and
		// not fatal.
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_;
		}
		break;
	}

	// Without recverr, only a fatal error on a connected socket is reported, as an unconnected one
	// could not tell which destination failed. With recverr every error that gets here is queued
	// with its details and also set in sk_err.
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

void udp_err(sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udp_table); }

// Sending.

static __wsum udp_csum_outgoing(struct sock *sk, sk_buff *skb)
{
	__wsum csum = csum_partial(skb_transport_header(skb), sizeof(udphdr), 0);
	sk_queue_covered(sk, &sk->sk_write_queue);
	skb_queue_walk(&sk->sk_write_queue, skb) csum = csum_add(csum, skb->csum);
	return csum;
}

// Sums just the covered part and writes the coverage into the length field. With 108 bytes in all
// and pcslen 20, the field becomes 20 and 20 bytes are summed. The pseudo-header still uses the
// full length, which the caller supplies.
static __wsum udplite_csum_outgoing(struct sock *sk, sk_buff *skb)
{
	udp_sock *up = udp_sk(sk);
	int cscov = up->len;
	__wsum csum = 0;

	if (up->pcflag & UDPLITE_SEND_CC) {
		if (up->pcslen < up->len) {
			// A pcslen of 0 means full coverage: the field is sent as 0 and cscov stays at the
			// whole length.
			if (up->pcslen > 0)
				cscov = up->pcslen;
			udp_hdr(skb)->len = htons(up->pcslen);
		}
	}
	skb->ip_summed = CHECKSUM_NONE;
	sk_queue_covered(sk, &sk->sk_write_queue);
	skb_queue_walk(&sk->sk_write_queue, skb)
	{
		int off = skb_transport_offset(skb);
		int len = (int)skb->len - off;
		csum = skb_checksum(skb, off, cscov > len ? len : cscov, csum);
		// Coverage left over after one buffer continues in the next. The walk ends as soon as none
		// is left.
		if ((cscov -= len) <= 0)
			break;
	}
	return csum;
}

// A datagram left for the device: one buffer gets the pseudo-header sum
// and the place of the field; several are summed here after all.
static void udp4_hwcsum_outgoing(struct sock *sk, sk_buff *skb, __be32 src, __be32 dst, int len)
{
	udphdr *uh = udp_hdr(skb);
	int offset = skb_transport_offset(skb);
	sk_queue_covered(sk, &sk->sk_write_queue);
	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(udphdr, check);
		// The complement undoes that of csum_fold, leaving the plain pseudo-header sum in the
		// field. The device adds the data from csum_start on and stores the final value at
		// csum_offset.
		uh->check = (u16)~udp_csum_magic(src, dst, (u32)len, IPPROTO_UDP, 0);
		return;
	}
	__wsum csum = 0;
	// The first buffer is summed with its header, whose check field is still zero. The others
	// contribute the sums they already carry.
	skb->csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
	skb->ip_summed = CHECKSUM_NONE;
	skb_queue_walk(&sk->sk_write_queue, skb) csum = csum_add(csum, skb->csum);
	uh->check = udp_csum_magic(src, dst, (u32)len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
}

// Completes the UDP header of the corked datagram and hands it to the IP layer. The caller must
// hold the socket lock. An empty queue just resets the cork and returns 0.
int udp_push_pending_frames(struct sock *sk)
{
	udp_sock *up = udp_sk(sk);
	inet_sock *inet = inet_sk(sk);
	bool lite = IS_UDPLITE(sk);
	int err = 0;
	__wsum csum = 0;

	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		goto out;
	{
		udphdr *uh = udp_hdr(skb);
		uh->source = up->cork_sport;
		uh->dest = up->cork_dport;
		uh->len = htons(up->len);
		uh->check = 0;

		if (lite) {
			csum = udplite_csum_outgoing(sk, skb);
		} else if (sk->sk_no_check == UDP_CSUM_NOXMIT) {
			// The check field stays 0, which tells the receiver that there is no checksum.
			skb->ip_summed = CHECKSUM_NONE;
			goto send;
		} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
			udp4_hwcsum_outgoing(sk, skb, up->cork_saddr, up->cork_daddr, up->len);
			goto send;
		} else {
			csum = udp_csum_outgoing(sk, skb);
		}
		uh->check = udp_csum_magic(up->cork_saddr, up->cork_daddr, up->len, sk->sk_protocol, csum);
		if (uh->check == 0)
			uh->check = CSUM_MANGLED_0;
	}
send:
	err = ip_push_pending_frames(sk);
	if (err) {
		// A full device queue is an ordinary loss for a datagram socket. It is counted, but the
		// application sees it only if it asked for extended errors.
		if (err == -ENOBUFS && !inet->recverr) {
			UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_SNDBUFERRORS, lite);
			err = 0;
		}
	} else {
		UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_OUTDATAGRAMS, lite);
	}
out:
	// Reset after a failed send as well, so the next send starts a new datagram.
	up->len = 0;
	up->pending = 0;
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

// Throws away a datagram under construction, and does nothing when there is none. The caller must
// hold the socket lock.
void udp_flush_pending_frames(struct sock *sk)
{
	udp_sock *up = udp_sk(sk);
	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

// Copies without summing, as the covered length is known only once the datagram is complete.
// udplite_csum_outgoing does the sum then.
int udplite_getfrag(void *from, char *to, int offset, int len, int, sk_buff *)
{
	return memcpy_fromiovecend((unsigned char *)to, (iovec *)from, offset, len);
}

// The connected socket's route while it is still valid, with a reference.
// A send does not own the sock: a connect, a disconnect or another send
// may replace the route meanwhile, so it is read and dropped under
// sk_dst_lock.
static rtable *udp_cached_route(struct sock *sk) { return (rtable *)sk_dst_check(sk, 0); }

// Sends a datagram or adds to a corked one. Address, options and route are worked out without the
// socket lock, which is taken just to set up the cork and append. Returns the payload length or a
// negative error.
int udp_sendmsg(kiocb *, struct sock *sk, msghdr *msg, size_t len)
{
	inet_sock *inet = inet_sk(sk);
	udp_sock *up = udp_sk(sk);
	struct net *net = sock_net(sk);
	int ulen = (int)len;
	ipcm_cookie ipc{};
	rtable *rt = nullptr;
	int free = 0, connected = 0;
	__be32 daddr, faddr, saddr;
	__be16 dport;
	u8 tos;
	int err;
	bool lite = IS_UDPLITE(sk);
	int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (up->pending) {
		// A datagram is being built: append to it.
		lock_sock(sk);
		// The first test of pending ran without the lock, so it is repeated. If the cork has gone
		// meanwhile, this send starts a datagram of its own.
		if (up->pending) {
			if (up->pending != AF_INET) {
				release_sock(sk);
				return -EINVAL;
			}
			// Joins an existing cork: address, route and ports stay as the first send set them,
			// and ulen has no header added. Sending 100 bytes and then 50 makes up->len 108 and
			// then 158.
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += sizeof(udphdr);

	if (msg->msg_name) {
		auto *usin = (sockaddr_in *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->daddr;
		dport = inet->dport;
		// connected means that the route cached in the socket may be used. Each later step that
		// changes how the packet is routed clears it.
		connected = 1;
	}
	ipc.addr = inet->saddr;
	ipc.oif = sk_bound_dev_if_hint(sk);
	// Most socks ask for no transmit stamps: spare them the call.
	if (sk->sk_flags & (1UL << SOCK_TIMESTAMPING_TX_HARDWARE | 1UL << SOCK_TIMESTAMPING_TX_SOFTWARE)) {
		err = sock_tx_timestamp(msg, sk, &ipc.shtx);
		if (err)
			return err;
	}
	if (msg->msg_controllen) {
		err = ip_cmsg_send(net, msg, &ipc);
		if (err)
			return err;
		// Options parsed from the control message were allocated for this call and are freed at
		// the end. The fallback to inet->opt below belongs to the socket and is not.
		if (ipc.opt)
			free = 1;
		connected = 0;
	}
	if (!ipc.opt)
		ipc.opt = inet->opt;

	saddr = ipc.addr;
	// Until here ipc.addr held the wanted source address. It is saved in saddr, and the field then
	// carries the destination.
	ipc.addr = faddr = daddr;
	if (ipc.opt && ipc.opt->srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out;
		}
		// With a source route, the packet is routed to the first hop, while daddr remains the
		// final destination.
		faddr = ipc.opt->faddr;
		connected = 0;
	}
	tos = (u8)(inet->tos & IPTOS_RT_MASK);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->is_strictroute)) {
		tos |= RTO_ONLINK;
		connected = 0;
	}
	// Multicast uses the socket's own default interface and source address, unless the caller or
	// the binding has given others.
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
		connected = 0;
	}

	if (connected)
		rt = udp_cached_route(sk);
	if (!rt) {
		flowi fl{};
		fl.oif = ipc.oif;
		fl.mark = sk_mark_hint(sk);
		fl.fl4_dst = faddr;
		fl.fl4_src = saddr;
		fl.fl4_tos = tos;
		fl.proto = sk->sk_protocol;
		fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
		fl.fl_ip_sport = inet->sport;
		fl.fl_ip_dport = dport;
		security_sk_classify_flow(sk, &fl);
		err = ip_route_output_flow(net, &rt, &fl, sk, 1);
		if (err) {
			rt = nullptr;
			if (err == -ENETUNREACH)
				IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
			goto out;
		}
		err = -EACCES;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
			goto out;
		// The socket's cache gets a reference of its own. The local one is dropped at out.
		if (connected) {
			dst_hold(&rt->dst);
			sk_dst_set(sk, &rt->dst);
		}
	}

	if (msg->msg_flags & MSG_CONFIRM) {
		dst_confirm(&rt->dst);
		// A probe without data just confirms that the neighbour is reachable. Nothing is sent and
		// the result is 0.
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto out;
		}
	}

	// Routing may have chosen the source address, so the checksum uses the route's. A destination
	// of 0 is likewise replaced by the one routing settled on.
	saddr = rt->rt_src;
	if (!ipc.addr)
		daddr = ipc.addr = rt->rt_dst;

	lock_sock(sk);
	// No lock was held while routing, so another thread may have started a datagram, and its cork
	// fields must not be overwritten.
	if (up->pending) {
		// Another send started a cork meanwhile.
		release_sock(sk);
		if (net_ratelimit())
			printk("<7>udp cork app bug 2\n");
		err = -EINVAL;
		goto out;
	}
	up->cork_daddr = daddr;
	up->cork_dport = dport;
	up->cork_saddr = saddr;
	up->cork_sport = inet->sport;
	up->pending = AF_INET;

do_append_data:
	// Both paths arrive here with the socket locked. The length includes the UDP header once, from
	// the first send.
	up->len = (u16)(up->len + ulen);
	err = ip_append_data(sk, lite ? udplite_getfrag : ip_generic_getfrag, msg->msg_iov, ulen, sizeof(udphdr), &ipc,
			     &rt, corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	// A failed append discards the whole datagram, earlier pieces included. Otherwise it is sent
	// at once unless corked. A cork that left nothing in the queue is cancelled.
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (skb_queue_empty(&sk->sk_write_queue))
		up->pending = 0;
	release_sock(sk);

out:
	ip_rt_put(rt);
	if (free)
		kfree(ipc.opt);
	if (!err)
		return (int)len;
	if (err == -ENOBUFS || (sk_socket_owned(sk) && test_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags)))
		UDP_INC_STATS_USER(net, UDP_MIB_SNDBUFERRORS, lite);
	return err;
}
EXPORT_SYMBOL(udp_sendmsg);

// Appends a page to a datagram. When none is under way, an empty udp_sendmsg with MSG_MORE first
// sets up the route, addresses and header.
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	udp_sock *up = udp_sk(sk);
	int ret;

	if (!up->pending) {
		msghdr msg{};
		msg.msg_flags = flags | MSG_MORE;
		// Only a connected socket has a destination without a name.
		ret = udp_sendmsg(nullptr, sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	lock_sock(sk);
	// The lock was not held since the cork was set up, so another thread may have sent or flushed
	// it.
	if (!up->pending) {
		release_sock(sk);
		if (net_ratelimit())
			printk("<7>udp cork app bug 3\n");
		return -EINVAL;
	}
	ret = (int)ip_append_page(sk, page, offset, size, flags);
	if (ret == -EOPNOTSUPP) {
		// The fallback goes through the ordinary send path, which takes the socket lock itself, so
		// it must be released first.
		release_sock(sk);
		return (int)sock_no_sendpage(sk_socket_owned(sk), page, offset, size, flags);
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		goto out;
	}
	up->len = (u16)(up->len + size);
	if (!(up->corkflag || (flags & MSG_MORE)))
		ret = udp_push_pending_frames(sk);
	if (!ret)
		ret = (int)size;
out:
	release_sock(sk);
	return ret;
}

// Receiving.

int udp_recvmsg(kiocb *, struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *sin = (sockaddr_in *)msg->msg_name;
	bool lite = IS_UDPLITE(sk);
	sk_buff *skb;
	unsigned int ulen, copied;
	int peeked, err;

	if (addr_len)
		*addr_len = sizeof(*sin);
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len);

try_again:
	skb = __skb_recv_datagram(sk, (unsigned)flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &err);
	if (!skb)
		return err;

	ulen = skb->len - sizeof(udphdr);
	copied = (unsigned int)len;
	if (copied > ulen)
		copied = ulen;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	// A partial copy, or partial coverage, cannot check as it copies:
	// check over the coverage first. A whole datagram is checked while
	// it is copied.
	if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
		if (udp_lib_checksum_complete(skb))
			goto csum_copy_err;
	}
	if (udp_csum_unnecessary(skb)) {
		err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, (int)copied);
	} else {
		// Copies and sums in one pass. -EINVAL means a wrong checksum, which discards the
		// datagram. Other errors concern the user's buffer.
		err = skb_copy_and_csum_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (err)
		goto out_free;

	// A datagram that was peeked at before has been counted already.
	if (!peeked)
		UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INDATAGRAMS, lite);
	sock_recv_ts_and_drops(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	err = (int)copied;
	// MSG_TRUNC asks for the real size: with 100 bytes of payload and a buffer of 10, the result
	// is 100 and not 10.
	if (flags & MSG_TRUNC)
		err = (int)ulen;
out_free:
	skb_free_datagram_locked(sk, skb);
	return err;

csum_copy_err:
	// Removing the buffer may free it, and its destructor needs slock.
	spin_lock_bh(&sk->sk_lock.slock);
	const int killed = skb_kill_datagram(sk, skb, (unsigned)flags);
	spin_unlock_bh(&sk->sk_lock.slock);
	// A nonzero result means that another reader removed the datagram first, so it is not counted
	// a second time.
	if (!killed)
		UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, lite);
	if (noblock)
		return -EAGAIN;
	// The flag may have been set for the discarded datagram and must not carry over to the next.
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}

// Socket calls.

int udp_disconnect(struct sock *sk, int)
{
	inet_sock *inet = inet_sk(sk);
	sk->sk_state = TCP_CLOSE;
	inet->daddr = 0;
	inet->dport = 0;
	sk->sk_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		inet->rcv_saddr = inet->saddr = 0;
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		// Leaves the port table, which frees a port that was chosen automatically.
		sk->sk_prot->unhash(sk);
		inet->sport = 0;
	}
	// The cached route leads to the old peer.
	sk_dst_reset(sk);
	return 0;
}
EXPORT_SYMBOL(udp_disconnect);

void udp_lib_close(struct sock *sk, long) { sk_common_release(sk); }

// A datagram still corked when the socket goes away is discarded, not sent.
void udp_destroy_sock(struct sock *sk)
{
	lock_sock(sk);
	udp_flush_pending_frames(sk);
	release_sock(sk);
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case SOCKREQ_OUTQ: {
		// Each buffer in flight holds the sock itself, so the count has no base unit to take off.
		int amount = sk_wmem_alloc_get(sk);
		return put_user(amount, (int *)arg);
	}
	case SOCKREQ_INQ: {
		unsigned int amount = first_packet_length(sk);
		// The header is no payload; an empty queue stays 0.
		if (amount)
			amount -= sizeof(udphdr);
		return put_user((int)amount, (int *)arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(udp_ioctl);

unsigned int udp_poll(struct file *file, struct socket *sock, poll_table_struct *wait)
{
	unsigned int mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;
	// A blocking reader must not be woken for a datagram it will throw away.
	if ((mask & POLLRDNORM) && !(file_flags_hint(file) & O_NONBLOCK) && !(sk_shutdown_hint(sk) & RCV_SHUTDOWN) &&
	    !first_packet_length(sk))
		mask &= ~(POLLIN | POLLRDNORM);
	return mask;
}
EXPORT_SYMBOL(udp_poll);

// Options.

int udp_lib_setsockopt(struct sock *sk, int, int optname, char *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *))
{
	udp_sock *up = udp_sk(sk);
	int val;
	bool lite = IS_UDPLITE(sk);

	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, (int *)optval))
		return -EFAULT;

	switch (optname) {
	case UDP_OPT_CORK:
		if (val != 0) {
			up->corkflag = 1;
		} else {
			// Clearing the cork sends what has gathered, under the socket lock that
			// push_pending_frames needs. The result of that send is not returned to the caller.
			up->corkflag = 0;
			lock_sock(sk);
			(void)push_pending_frames(sk);
			release_sock(sk);
		}
		return 0;
	case UDP_OPT_ENCAP:
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
			// Installed for type 0 too, but udp_queue_rcv_skb tests encap_type first, so with type
			// 0 the handler is not called.
			up->encap_rcv = udp_encap_discard;
			up->encap_type = (u16)val;
			return 0;
		case UDP_ENCAP_L2TPINUDP:
			up->encap_type = (u16)val;
			return 0;
		default:
			return -ENOPROTOOPT;
		}
	case UDPLITE_OPT_SEND_COVERAGE:
	case UDPLITE_OPT_RECV_COVERAGE:
		if (!lite)
			return -ENOPROTOOPT;
		// Coverage must include the 8 header bytes, so 5 becomes 8, and 70000 becomes 65535 to fit
		// the field. 0 is kept and means full coverage.
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 0xffff)
			val = 0xffff;
		if (optname == UDPLITE_OPT_SEND_COVERAGE) {
			up->pcslen = (u16)val;
			up->pcflag |= UDPLITE_SEND_CC;
		} else {
			up->pcrlen = (u16)val;
			up->pcflag |= UDPLITE_RECV_CC;
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_lib_getsockopt(struct sock *sk, int, int optname, char *optval, int *optlen)
{
	udp_sock *up = udp_sk(sk);
	int val, len;

	if (get_user(len, optlen))
		return -EFAULT;
	if ((unsigned int)len > sizeof(int))
		len = sizeof(int);
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case UDP_OPT_CORK:
		val = (int)up->corkflag;
		break;
	case UDP_OPT_ENCAP:
		val = up->encap_type;
		break;
	case UDPLITE_OPT_SEND_COVERAGE:
		val = up->pcslen;
		break;
	case UDPLITE_OPT_RECV_COVERAGE:
		val = up->pcrlen;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// Reports how many bytes are written. A buffer shorter than an int gets just the first len
	// bytes of the value.
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level == LEVEL_UDP || level == LEVEL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level == LEVEL_UDP || level == LEVEL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

// The UDP options are plain ints with the same layout for 32-bit callers, so they share the native
// path. Only the IP level needs a conversion.
int compat_udp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level == LEVEL_UDP || level == LEVEL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return compat_ip_setsockopt(sk, level, optname, optval, optlen);
}

int compat_udp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level == LEVEL_UDP || level == LEVEL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return compat_ip_getsockopt(sk, level, optname, optval, optlen);
}

// There is no IPsec here: an encapsulation socket's datagrams are
// consumed and dropped.
static int udp_encap_discard(struct sock *, sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

// The operations behind a UDP socket. obj_size makes each sock large enough for the udp_sock that
// udp_sk returns. get_port does the insertion into the table, which is why hash is a trap.
proto udp_prot = {
	.name = "UDP",
	.owner = nullptr,
	.obj_size = sizeof(udp_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = {},
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.accept = nullptr,
	.ioctl = udp_ioctl,
	.init = nullptr,
	.destroy = udp_destroy_sock,
	.shutdown = nullptr,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.compat_setsockopt = compat_udp_setsockopt,
	.compat_getsockopt = compat_udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.bind = nullptr,
	.backlog_rcv = __udp_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.h_hashinfo = nullptr,
	.rsk_prot = nullptr,
	.twsk_slab = nullptr,
	.twsk_obj_size = 0,
	.twsk_unique = nullptr,
	.twsk_destructor = nullptr,
	.orphan_count = nullptr,
	.enter_memory_pressure = nullptr,
	.memory_pressure = nullptr,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.sockets_allocated = nullptr,
	.max_header = 0,
};
EXPORT_SYMBOL(udp_prot);

// Segmentation offload.

// The offload type bits of a buffer and the device feature that says the
// device checks them itself.
#define UDP_GSO_DODGY 1
#define UDP_GSO_UDP 2
#define UDP_NETIF_F_GSO_ROBUST (UDP_GSO_DODGY << 16)

// Prepares a large datagram for segmentation: the check field gets the plain pseudo-header sum,
// and the csum fields tell where the rest is to be added.
int udp4_ufo_send_check(sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(udphdr)))
		return -EINVAL;
	const iphdr *iph = ip_hdr(skb);
	udphdr *uh = udp_hdr(skb);
	uh->check = 0;
	uh->check = (u16)~udp_csum_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0);
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(udphdr, check);
	skb->ip_summed = CHECKSUM_PARTIAL;
	return 0;
}

// Splits a large datagram into IP fragments of gso_size. A null result means that the device will
// do the splitting itself, and an error pointer that the buffer cannot be split.
sk_buff *udp4_ufo_fragment(sk_buff *skb, int features)
{
	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss)
		return ERR_PTR(-EINVAL);
	if (features & UDP_NETIF_F_GSO_ROBUST) {
		int type = skb_shinfo(skb)->gso_type;
		// The type must include UDP and may otherwise have just the dodgy bit.
		if (type & ~(UDP_GSO_UDP | UDP_GSO_DODGY) || !(type & UDP_GSO_UDP))
			return ERR_PTR(-EINVAL);
		// The segment count is worked out again by rounding up: 4000 bytes with an mss of 1480
		// give 3.
		skb_shinfo(skb)->gso_segs = (unsigned short)((skb->len + mss - 1) / mss);
		return nullptr;
	}
	// The header of every fragment but the first is plain data: sum the
	// whole datagram here.
	int offset = skb_transport_offset(skb);
	// The check field already holds the pseudo-header sum from udp4_ufo_send_check, so summing the
	// datagram includes it.
	__wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
	offset += skb->csum_offset;
	*(__sum16 *)(skb->data + offset) = csum_fold(csum);
	skb->ip_summed = CHECKSUM_NONE;
	return skb_segment(skb, features);
}

static const net_protocol udp_protocol = {
	.handler = udp_rcv,
	.err_handler = udp_err,
	.gso_send_check = udp4_ufo_send_check,
	.gso_segment = udp4_ufo_fragment,
	.gro_receive = nullptr,
	.gro_complete = nullptr,
	.no_policy = 1,
	.netns_ok = 1,
};

// Makes udp_prot the implementation of IPv4 datagram sockets. A capability of -1 means that no
// privilege is needed to open one.
static inet_protosw udp4_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udp_prot,
	.ops = &inet_dgram_ops,
	.capability = -1,
	.no_check = 0,
	.flags = INET_PROTOSW_PERMANENT,
};

// Counters.

static int udp_mib_init_net(struct net *net)
{
	auto *n = (netns_udp *)net_generic_ptr(net, udp_net_id);
	if (snmp_mib_init(&n->udp_statistics, sizeof(u64) * UDP_MIB_MAX))
		return -ENOMEM;
	if (snmp_mib_init(&n->udplite_statistics, sizeof(u64) * UDP_MIB_MAX)) {
		// A failed init must leave nothing behind, so the first set is freed again.
		snmp_mib_free(&n->udp_statistics);
		return -ENOMEM;
	}
	return 0;
}

static void udp_mib_exit_net(struct net *net)
{
	auto *n = (netns_udp *)net_generic_ptr(net, udp_net_id);
	snmp_mib_free(&n->udplite_statistics);
	snmp_mib_free(&n->udp_statistics);
}

// With id and size set, each namespace gets a netns_udp area, and udp_net_id is filled in for
// udp_mib to find it.
static pernet_operations udp_mib_ops = {
	.list = {},
	.init = udp_mib_init_net,
	.exit = udp_mib_exit_net,
	.exit_batch = nullptr,
	.id = &udp_net_id,
	.size = sizeof(netns_udp),
};

static int udp_stats_init(void) { return register_pernet_subsys(&udp_mib_ops); }

static int udp_sysctl_zero;

// The lower bound of 0 makes writes of negative values fail. There is no upper bound, and the
// empty entry ends the table.
static sysctl_table udp_sysctl_table[] = {
	{0, "udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
	 &udp_sysctl_zero, nullptr},
	{0, "udp_rmem_min", &sysctl_udp_rmem_min, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
	 &udp_sysctl_zero, nullptr},
	{0, "udp_wmem_min", &sysctl_udp_wmem_min, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
	 &udp_sysctl_zero, nullptr},
	{},
};

static const sysctl_path udp_ctl_path[] = {{"net", 3}, {"ipv4", 5}, {}};

// Start-up: the table, the memory limits, and the protocol's entries in
// the IPv4 tables.
void udp_init(void)
{
	// The slots must be ready before inet_add_protocol, since datagrams can arrive as soon as the
	// handler is registered.
	udp_table_init(&udp_table);
	unsigned long pages = totalram_pages;
	// The share of memory grows with its size, up to 65536 pages. With 262144 pages this is 256 *
	// 1024 / 2 = 131072, giving the limits 98304, 131072 and 196608.
	unsigned long limit = ((pages < 65536 ? pages : 65536) / 256) * (pages / 256) / 2;
	if (limit < 128)
		limit = 128;
	// Keeps the largest limit within an int: 0x55555554 / 4 * 3 * 2 is 2147483646, one below the
	// maximum.
	if (limit > 0x55555554UL)
		limit = 0x55555554UL;
	sysctl_udp_mem[0] = (int)(limit / 4 * 3);
	sysctl_udp_mem[1] = (int)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = 4096;
	sysctl_udp_wmem_min = 4096;

	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		printk("<2>inet_init: Cannot add UDP protocol\n");
	inet_register_protosw(&udp4_protosw);
	if (udp_stats_init())
		printk("<2>inet_init: Cannot init ipv4 mibs\n");
	if (!register_sysctl_paths(udp_ctl_path, udp_sysctl_table))
		printk("<3>udp_init: Cannot register the memory settings\n");
}
