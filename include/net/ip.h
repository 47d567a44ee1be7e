#pragma once
// The IPv4 layer: per-packet control block, options record, send
// parameters, the receive, delivery, forwarding and output entry points,
// and the namespace's IPv4 core state and counters.
#include "net/inet_frag.h"
#include "net/snmp.h"
#include "vorix/compiler.h"
#include "vorix/errno.h"
#include "vorix/ip.h"
#include "vorix/netfilter.h"
#include "vorix/seqlock.h"
#include "vorix/skbuff.h"

struct net;
struct net_device;
struct packet_type;
struct sock;
struct rtable;
struct msghdr;
struct dst_entry;

#ifndef MSG_PROBE
#define MSG_PROBE 0x10
#endif
#ifndef MSG_CONFIRM
#define MSG_CONFIRM 0x800
#endif

// A parsed option record. In a packet's control block it describes the
// header in place; in a socket or reply it is followed by the bytes.
struct ip_options {
	__be32 faddr;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
		ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
	unsigned char __data[0];
};

// An option record with room for the largest option area.
struct ip_options_buf {
	ip_options opt;
	unsigned char data[40];
};

#define optlength(opt) (sizeof(ip_options) + (opt)->optlen)

struct inet_skb_parm {
	ip_options opt;
	unsigned char flags;
};
#define IPCB(skb) ((inet_skb_parm *)((skb)->cb))
static_assert(sizeof(inet_skb_parm) <= sizeof(((sk_buff *)nullptr)->cb));

#define IPSKB_FORWARDED 1
#define IPSKB_XFRM_TUNNEL_SIZE 2
#define IPSKB_XFRM_TRANSFORMED 4
#define IPSKB_FRAG_COMPLETE 8
#define IPSKB_REROUTED 16

// Send parameters of one datagram.
struct ipcm_cookie {
	__be32 addr;
	int oif;
	ip_options *opt;
	u8 shtx;
};

#define IP_REPLY_ARG_NOSRCCHECK 1
struct iovec;
struct ip_reply_arg {
	iovec *iov;
	int iovlen; // number of vector elements
	u32 csum;
	int csumoffset; // in 16-bit words; negative: none
	int flags;
	int bound_dev_if;
};

// Defragmentation users.
enum ip_defrag_users {
	IP_DEFRAG_LOCAL_DELIVER = 0,
	IP_DEFRAG_CALL_RA_CHAIN = 1,
};

// The router-alert chain.
struct ip_ra_chain {
	ip_ra_chain *next;
	sock *sk;
	void (*destructor)(sock *);
};

// The namespace's IPv4 core state (routing keeps its own).
// The counters are per processor; the control socks, the sysctl tables
// and net are set up with the namespace; the sysctl words are read whole.
struct netns_ipv4_core {
	struct net *net;
	snmp_pair ip_statistics;
	snmp_pair icmp_statistics;
	snmp_pair icmpmsg_statistics;
	snmp_pair net_statistics;
	sock **icmp_sk; // one per possible processor
	netns_frags frags;
	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	int sysctl_icmp_ignore_bogus_error_responses;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	int sysctl_icmp_errors_use_inbound_ifaddr;
	int sysctl_rt_cache_rebuild_count;
	seqlock_t local_ports_lock;
	int local_ports[2] __guarded_by(local_ports_lock.lock);
	struct sysctl_table_header *ipv4_hdr;
	struct sysctl_table *ipv4_table;
};

// The local port range without the writers' lock: the read is retried
// until no writer ran during it.
static inline void local_ports_read(const netns_ipv4_core *core, int range[2]) __no_lock_analysis
{
	unsigned seq;
	do {
		seq = read_seqbegin(&core->local_ports_lock);
		range[0] = core->local_ports[0];
		range[1] = core->local_ports[1];
	} while (read_seqretry(&core->local_ports_lock, seq));
}

__BEGIN_C
extern int ipv4_core_net_id;
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_no_pmtu_disc;
extern int sysctl_ip_early_demux;
extern ip_ra_chain *ip_ra_chain_head;
extern rwlock_t ip_ra_lock;
extern const unsigned char ip_tos2prio[16];

// Receive road.
int ip_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int ip_rcv_finish(sk_buff *skb);
int ip_punt(sk_buff *skb);
int ip_local_deliver(sk_buff *skb);
int ip_local_deliver_finish(sk_buff *skb);
int ip_call_ra_chain(sk_buff *skb);
int ip_forward(sk_buff *skb);
int ip_forward_finish(sk_buff *skb);
int ip_defrag(sk_buff *skb, u32 user);
int ip_frag_mem(struct net *net);
int ip_frag_nqueues(struct net *net);
void ipfrag_init(void);
void ipfrag_init_net(netns_frags *nf);
void ipfrag_exit_net(netns_frags *nf);
int ip4_frag_match(inet_frag_queue *q, void *a);
extern int sysctl_ipfrag_max_dist;
extern int sysctl_ipfrag_secret_interval;

// Output.
int ip_output(sk_buff *skb);
int ip_mc_output(sk_buff *skb);
int ip_finish_output(sk_buff *skb);
int ip_finish_output2(sk_buff *skb);
int __ip_local_out(sk_buff *skb);
int ip_local_out(sk_buff *skb);
int dst_output(sk_buff *skb);
int ip_queue_xmit(sk_buff *skb, int ipfragok);
int ip_build_and_send_pkt(sk_buff *skb, sock *sk, __be32 saddr, __be32 daddr, ip_options *opt);
int ip_fragment(sk_buff *skb, int (*output)(sk_buff *));
int ip_dev_loopback_xmit(sk_buff *newskb);
void ip_send_check(iphdr *iph);
void ip_copy_metadata(sk_buff *to, sk_buff *from);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, sk_buff *skb);
int ip_append_data(sock *sk, int (*getfrag)(void *from, char *to, int offset, int len, int odd, sk_buff *skb),
		   void *from, int len, int protolen, ipcm_cookie *ipc, rtable **rt, unsigned int flags);
ssize_t ip_append_page(sock *sk, struct page *page, int offset, size_t size, int flags);
int ip_push_pending_frames(sock *sk);
void ip_flush_pending_frames(sock *sk);
void ip_send_reply(sock *sk, sk_buff *skb, ip_reply_arg *arg, unsigned int len);
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, sk_buff *skb);
void __ip_select_ident(iphdr *iph, dst_entry *dst, int more);
void ip_init(void);
[[nodiscard]] int ip_misc_proc_init(void);
void ipv4_sysctl_dir_init(void);
void inet_ctl_sock_destroy(struct sock *sk);

// Options.
[[nodiscard]] int ip_options_compile(struct net *net, ip_options *opt, sk_buff *skb);
void ip_options_build(sk_buff *skb, ip_options *opt, __be32 daddr, rtable *rt, int is_frag);
[[nodiscard]] int ip_options_echo(ip_options *dopt, sk_buff *skb);
void ip_options_fragment(sk_buff *skb);
void ip_options_undo(ip_options *opt);
void ip_forward_options(sk_buff *skb);
[[nodiscard]] int ip_options_rcv_srr(sk_buff *skb);
[[nodiscard]] int ip_options_get(struct net *net, ip_options **optp, unsigned char *data, int optlen);
[[nodiscard]] int ip_options_get_from_user(struct net *net, ip_options **optp, unsigned char *data, int optlen);

// Socket options and control messages.
int ip_setsockopt(sock *sk, int level, int optname, char *optval, unsigned int optlen);
int ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
int compat_ip_setsockopt(sock *sk, int level, int optname, char *optval, unsigned int optlen);
int compat_ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
int do_ip_setsockopt(sock *sk, int level, int optname, char *optval, unsigned int optlen);
int do_ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
[[nodiscard]] int ip_cmsg_send(struct net *net, msghdr *msg, ipcm_cookie *ipc);
void ip_cmsg_recv(msghdr *msg, sk_buff *skb);
[[nodiscard]] int ip_ra_control(sock *sk, unsigned char on, void (*destructor)(sock *));
[[nodiscard]] int ip_recv_error(sock *sk, msghdr *msg, int len);
void ip_icmp_error(sock *sk, sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
void ip_local_error(sock *sk, int err, __be32 daddr, __be16 dport, u32 info);

// The ephemeral port range of a namespace.
void inet_get_local_port_range(struct net *net, int *low, int *high);
void set_local_port_range(struct net *net, int range[2]);
__END_C

netns_ipv4_core *ipv4_core(const struct net *net);

#define IP_INC_STATS(net, field) snmp_add(&ipv4_core(net)->ip_statistics, (field), 1)
#define IP_INC_STATS_BH(net, field) IP_INC_STATS(net, field)
#define IP_ADD_STATS(net, field, val) snmp_add(&ipv4_core(net)->ip_statistics, (field), (val))
#define IP_ADD_STATS_BH(net, field, val) IP_ADD_STATS(net, field, val)
#define NET_INC_STATS(net, field) snmp_add(&ipv4_core(net)->net_statistics, (field), 1)
#define NET_INC_STATS_BH(net, field) NET_INC_STATS(net, field)

// The header checksum over ihl words. Ones' complement sums of 32-bit
// words fold to the sum of their 16-bit halves, so a word is added at a
// time.
static inline u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const u8 *p = (const u8 *)iph;
	u64 sum = 0;
	unsigned int i = 0;
	// The option-less 20 bytes every packet has, without the loop.
	if (ihl >= 5) {
		u32 w[5];
		__builtin_memcpy(w, p, sizeof(w));
		sum = (u64)w[0] + w[1] + w[2] + w[3] + w[4];
		i = 5;
	}
	for (; i < ihl; i++) {
		u32 w;
		__builtin_memcpy(&w, p + 4 * i, 4);
		sum += w;
	}
	sum = (sum & 0xffffffff) + (sum >> 32);
	sum = (sum & 0xffffffff) + (sum >> 32);
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

// A datagram may be fragmented locally unless DF is set and the socket
// forbids it.
static inline bool ip_is_fragment(const iphdr *iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }

// Checksum adjustment after decrementing the TTL.
static inline void ip_decrease_ttl(iphdr *iph)
{
	u32 check = iph->check;
	check += htons(0x0100);
	iph->check = (u16)(check + (check >= 0xFFFF));
	iph->ttl--;
}

// The IPv4 paths offer each packet to the hooks of family 2 here.
static inline int nf_hook_ipv4(int hook, sk_buff *skb, net_device *in, net_device *out, int (*okfn)(sk_buff *))
{
	return NF_HOOK(NFPROTO_IPV4, (unsigned int)hook, skb, in, out, okfn);
}
