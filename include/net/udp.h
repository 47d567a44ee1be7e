#pragma once
// UDP and UDP-Lite over IPv4: the port tables, the per-socket state, the
// receive control block and the counters.
#include "net/inet_sock.h"
#include "net/snmp.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"
#include "vorix/udp_abi.h"

struct net;
struct proto;
struct seq_file;
struct file;
struct socket;
struct poll_table_struct;
struct page;

#define UDP_HTABLE_SIZE 128

// One slot of a port table. Writers take the lock with bottom halves off;
// the receive path takes it from softirq context to look up.
struct udp_hslot {
	hlist_head head __guarded_by(lock);
	spinlock_t lock;
};

struct udp_table {
	udp_hslot hash[UDP_HTABLE_SIZE];
};

// A slot of a table not in use yet: empty, its lock free.
static inline void udp_hslot_init_unseen(udp_hslot *slot) __no_lock_analysis
{
	slot->head.first = nullptr;
	spin_lock_init(&slot->lock);
}

// The slot of a port in a namespace: the namespace's address spreads the
// same port over different slots in different namespaces.
static inline unsigned int udp_hashfn(unsigned long net_addr, unsigned int port)
{
	return (unsigned int)((port + (net_addr >> 6)) & (UDP_HTABLE_SIZE - 1));
}

#define UDPLITE_BIT 0x1
#define UDPLITE_SEND_CC 0x2
#define UDPLITE_RECV_CC 0x4

struct udp_sock {
	inet_sock inet; // first: a sock pointer is a udp_sock pointer
	int pending; // 0, or AF_INET while a corked datagram is built
	unsigned int corkflag;
	u16 encap_type;
	u16 len; // of the pending datagram, header included
	u16 pcslen;
	u16 pcrlen;
	u8 pcflag;
	u16 udp_port_hash; // the bound local port, host order
	int (*encap_rcv)(struct sock *sk, sk_buff *skb);
	// The addressing of the pending datagram, recorded when its cork starts.
	__be32 cork_daddr;
	__be32 cork_saddr;
	__be16 cork_dport;
	__be16 cork_sport;
};

static inline udp_sock *udp_sk(const struct sock *sk) { return (udp_sock *)sk; }
static inline bool IS_UDPLITE(const struct sock *sk) { return (udp_sk(sk)->pcflag & UDPLITE_BIT) != 0; }

// The receive control block, after the IP layer's part.
struct udp_skb_cb {
	inet_skb_parm h4;
	u16 cscov;
	u8 partial_cov;
};
#define UDP_SKB_CB(skb) ((udp_skb_cb *)((skb)->cb))
static_assert(sizeof(udp_skb_cb) <= sizeof(((sk_buff *)nullptr)->cb));

static inline udphdr *udp_hdr(const sk_buff *skb) { return (udphdr *)skb_transport_header(skb); }

// The counters of one protocol, in the order the statistics file lists them.
enum {
	UDP_MIB_NUM = 0,
	UDP_MIB_INDATAGRAMS,
	UDP_MIB_NOPORTS,
	UDP_MIB_INERRORS,
	UDP_MIB_OUTDATAGRAMS,
	UDP_MIB_RCVBUFERRORS,
	UDP_MIB_SNDBUFERRORS,
	UDP_MIB_MAX
};

// The per-namespace counter blocks of UDP and UDP-Lite.
struct netns_udp {
	snmp_pair udp_statistics;
	snmp_pair udplite_statistics;
};

__BEGIN_C
extern struct udp_table udp_table;
extern struct udp_table udplite_table;
extern proto udp_prot;
extern proto udplite_prot;
extern int sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;
extern atomic_t udp_memory_allocated;
extern int udp_net_id;

void udp_table_init(struct udp_table *table);
void udp_init(void);
void udplite4_register(void);
[[nodiscard]] int udp4_proc_init(void);
void udp4_proc_exit(void);
[[nodiscard]] int udplite4_proc_init(void);

int udp_rcv(sk_buff *skb);
int udplite_rcv(sk_buff *skb);
void udp_err(sk_buff *skb, u32 info);
void udplite_err(sk_buff *skb, u32 info);
int __udp4_lib_rcv(sk_buff *skb, struct udp_table *table, int proto);
void __udp4_lib_err(sk_buff *skb, u32 info, struct udp_table *table);
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       struct udp_table *table);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);
int udp_queue_rcv_skb(struct sock *sk, sk_buff *skb);
int __udp_queue_rcv_skb(struct sock *sk, sk_buff *skb);
unsigned int first_packet_length(struct sock *sk);

int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2);
int udp_lib_get_port(struct sock *sk, unsigned short snum,
		     int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2));
int udp_v4_get_port(struct sock *sk, unsigned short snum);
void udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);
void udp_destroy_sock(struct sock *sk);
int udp_disconnect(struct sock *sk, int flags) __requires(&sk->sk_lock);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
unsigned int udp_poll(struct file *file, struct socket *sock, poll_table_struct *wait);
int udp_sendmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len);
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_recvmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int compat_udp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int compat_udp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, sk_buff *skb);
int udp4_ufo_send_check(sk_buff *skb);
sk_buff *udp4_ufo_fragment(sk_buff *skb, int features);

// The socket walk behind the listing files.
struct udp_iter_state {
	struct net *net; // first, as the namespace's seq files expect
	unsigned short family;
	int bucket; // UDP_HTABLE_SIZE: no slot held
	struct udp_table *udp_table;
};
struct sock *udp_get_first(seq_file *seq, int start);
struct sock *udp_get_next(seq_file *seq, struct sock *sk);
struct sock *udp_get_idx(seq_file *seq, loff_t pos);
// The multicast source filter: nonzero when the socket takes a datagram
// for the group from the source.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
__END_C

snmp_pair *udp_mib(const struct net *net, bool is_udplite);
#define UDP_INC_STATS_BH(net, field, is_udplite) snmp_add(udp_mib(net, is_udplite), (field), 1)
#define UDP_INC_STATS_USER(net, field, is_udplite) UDP_INC_STATS_BH(net, field, is_udplite)

// The ephemeral port search over a port table, apart from the table
// itself so that it can be run over any set of bound ports. For each of
// 128 consecutive first ports (one per slot), fill_map marks in a 512-bit
// map, for every conflicting socket of that port's slot, bit (port >> 7);
// the walk then tries the ports of that slot in steps of `step` and takes
// the first inside [low, high] whose bit is clear. fill_map may take the
// slot's lock: a slot without a free port is handed to release_slot, the
// winning one is left as it is. Result: the port, or 0 when every slot was
// full; *slots_tried counts the slots looked at.
// Outside the lock analysis: a lock fill_map takes is held on a nonzero
// return only.
template <typename FillMap, typename ReleaseSlot>
static inline unsigned int udp_pick_ephemeral(int low, int high, u32 rand, FillMap fill_map,
					      ReleaseSlot release_slot, unsigned int *slots_tried) __no_lock_analysis
{
	unsigned int remaining = (unsigned int)(high - low) + 1;
	u16 first = (u16)(low + (int)(((u64)rand * remaining) >> 32));
	u16 step = (u16)((rand | 1) * UDP_HTABLE_SIZE);
	unsigned long bitmap[512 / (8 * sizeof(unsigned long))];
	*slots_tried = 0;
	for (unsigned int i = 0; i < UDP_HTABLE_SIZE; i++, first++) {
		for (auto &w : bitmap)
			w = 0;
		(*slots_tried)++;
		fill_map(first, bitmap);
		u16 snum = first;
		do {
			unsigned int bit = (unsigned int)snum >> 7;
			bool taken = (bitmap[bit / (8 * sizeof(unsigned long))] >> (bit % (8 * sizeof(unsigned long)))) & 1;
			if (low <= snum && snum <= high && !taken)
				return snum;
			snum = (u16)(snum + step);
		} while (snum != first);
		release_slot(first);
	}
	return 0;
}

static inline void udp_port_map_set(unsigned long *bitmap, unsigned int port)
{
	unsigned int bit = port >> 7;
	bitmap[bit / (8 * sizeof(unsigned long))] |= 1UL << (bit % (8 * sizeof(unsigned long)));
}
