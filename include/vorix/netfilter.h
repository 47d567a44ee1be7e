// The hook core: functions attached at fixed points of a family's packet
// path, each answering a verdict; per-family operations; the socket-option
// ranges that netfilter users answer; queueing and logging front ends.
#pragma once
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct sk_buff;
struct net_device;
struct module;
struct sock;

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP
#define NF_VERDICT_MASK 0x0000ffff
#define NF_VERDICT_BITS 16
#define NF_VERDICT_QBITS 16
#define NF_QUEUE_NR(x) ((((x) << NF_VERDICT_BITS) & 0xffff0000) | NF_QUEUE)

#define VERDICT_DROP NF_DROP
#define VERDICT_ACCEPT NF_ACCEPT
#define VERDICT_STOLEN NF_STOLEN
#define VERDICT_QUEUE NF_QUEUE
#define VERDICT_REPEAT NF_REPEAT
#define VERDICT_STOP NF_STOP

#define NFPROTO_UNSPEC 0
#define NFPROTO_IPV4 2
#define NFPROTO_ARP 3
#define NFPROTO_BRIDGE 7
#define NFPROTO_IPV6 10
#define NFPROTO_DECNET 12
#define NFPROTO_NUMPROTO 13
#define NF_MAX_HOOKS 8

// The hook points of family 2, in path order.
#define NF_INET_PRE_ROUTING 0
#define NF_INET_LOCAL_IN 1
#define NF_INET_FORWARD 2
#define NF_INET_LOCAL_OUT 3
#define NF_INET_POST_ROUTING 4
#define NF_INET_NUMHOOKS 5

// The hook points of family 7, the bridge's frame path.
#define NF_BR_PRE_ROUTING 0
#define NF_BR_LOCAL_IN 1
#define NF_BR_FORWARD 2
#define NF_BR_LOCAL_OUT 3
#define NF_BR_POST_ROUTING 4
#define NF_BR_NUMHOOKS 5

// The hook points of family 3 (ARP).
#define NF_ARP_IN 0
#define NF_ARP_OUT 1
#define NF_ARP_FORWARD 2

enum nf_ip_hook_priorities {
	NF_IP_PRI_FIRST = (-2147483647 - 1),
	NF_IP_PRI_CONNTRACK_DEFRAG = -400,
	NF_IP_PRI_RAW = -300,
	NF_IP_PRI_CONNTRACK = -200,
	NF_IP_PRI_MANGLE = -150,
	NF_IP_PRI_NAT_DST = -100,
	NF_IP_PRI_FILTER = 0,
	NF_IP_PRI_NAT_SRC = 100,
	NF_IP_PRI_CONNTRACK_CONFIRM = 2147483647,
	NF_IP_PRI_LAST = 2147483647,
};

typedef int (*nf_okfn_t)(sk_buff *);
typedef unsigned int nf_hookfn(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out,
			       nf_okfn_t okfn);

// One registered hook function; lists stay sorted by ascending priority.
struct nf_hook_ops {
	list_head list;
	nf_hookfn *hook;
	module *owner;
	u8 pf;
	unsigned int hooknum;
	int priority;
};
using nf_hook_reg = nf_hook_ops;

struct flowi;
struct dst_entry;
struct nf_queue_entry;

// Per-family operations: checksums and rerouting of queued packets.
struct nf_afinfo {
	unsigned short family;
	u16 (*checksum)(sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
	u16 (*checksum_partial)(sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
				u8 protocol);
	int (*route)(dst_entry **dst, flowi *fl);
	void (*saveroute)(const sk_buff *skb, nf_queue_entry *entry);
	int (*reroute)(sk_buff *skb, const nf_queue_entry *entry);
	int route_key_size;
};
using nf_af_ops = nf_afinfo;

// A range of socket options answered by a netfilter user; the ends are
// exclusive.
struct nf_sockopt_ops {
	list_head list;
	u8 pf;
	int set_optmin;
	int set_optmax;
	int (*set)(sock *sk, int optval, void *user, unsigned int len);
	int (*compat_set)(sock *sk, int optval, void *user, unsigned int len);
	int get_optmin;
	int get_optmax;
	int (*get)(sock *sk, int optval, void *user, int *len);
	int (*compat_get)(sock *sk, int optval, void *user, int *len);
	module *owner;
};
using nf_sockopt_reg = nf_sockopt_ops;

// A packet held by a queue handler until its verdict comes back.
struct nf_queue_entry {
	list_head list;
	sk_buff *skb;
	unsigned int id;
	nf_hook_ops *elem;
	u8 pf;
	unsigned int hook;
	net_device *indev;
	net_device *outdev;
	nf_okfn_t okfn;
};
using nf_queue_entry_def = nf_queue_entry;
static inline void *nf_queue_entry_reroute(nf_queue_entry *entry) { return (void *)&entry[1]; }

struct nf_queue_handler {
	int (*outfn)(nf_queue_entry *entry, unsigned int queuenum);
	const char *name;
};
using nf_queue_handler_def = nf_queue_handler;

struct nf_loginfo;
typedef void nf_logfn(u8 pf, unsigned int hooknum, const sk_buff *skb, const net_device *in,
		      const net_device *out, const nf_loginfo *li, const char *prefix);
struct nf_logger {
	module *me;
	nf_logfn *logfn;
	const char *name;
	list_head list[NFPROTO_NUMPROTO];
};
using nf_logger_def = nf_logger;

#define NF_LOG_TYPE_LOG 0x01
struct nf_loginfo {
	u8 type;
	struct {
		u8 level;
		u8 logflags;
	} log;
};

__BEGIN_C
extern list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];
extern void (*ip_ct_attach)(sk_buff *, sk_buff *);
extern void (*nf_ct_destroy)(void *);

[[nodiscard]] int nf_register_hook(nf_hook_ops *reg);
void nf_unregister_hook(nf_hook_ops *reg);
[[nodiscard]] int nf_register_hooks(nf_hook_ops *reg, unsigned int n);
void nf_unregister_hooks(nf_hook_ops *reg, unsigned int n);
unsigned int nf_iterate(list_head *head, sk_buff *skb, unsigned int hook, const net_device *indev,
			const net_device *outdev, list_head **i, nf_okfn_t okfn, int hook_thresh);
int nf_hook_slow(u8 pf, unsigned int hook, sk_buff *skb, net_device *indev, net_device *outdev, nf_okfn_t okfn,
		 int thresh);

[[nodiscard]] int nf_register_afinfo(const struct nf_afinfo *afinfo);
void nf_unregister_afinfo(const struct nf_afinfo *afinfo);

[[nodiscard]] int nf_register_sockopt(nf_sockopt_ops *reg);
void nf_unregister_sockopt(nf_sockopt_ops *reg);
int nf_setsockopt(sock *sk, u8 pf, int optval, char *opt, unsigned int len);
int nf_getsockopt(sock *sk, u8 pf, int optval, char *opt, int *len);
int compat_nf_setsockopt(sock *sk, u8 pf, int optval, char *opt, unsigned int len);
int compat_nf_getsockopt(sock *sk, u8 pf, int optval, char *opt, int *len);

int skb_make_writable(sk_buff *skb, unsigned int writable_len);
int ip_route_me_harder(sk_buff *skb, unsigned addr_type);
void nf_ct_attach(sk_buff *nskb, sk_buff *skb);
void nf_conntrack_destroy(void *ct);

[[nodiscard]] int nf_register_queue_handler(u8 pf, const nf_queue_handler *qh);
int nf_unregister_queue_handler(u8 pf, const nf_queue_handler *qh);
void nf_unregister_queue_handlers(const nf_queue_handler *qh);
int nf_queue(sk_buff *skb, list_head *elem, u8 pf, unsigned int hook, net_device *indev, net_device *outdev,
	     nf_okfn_t okfn, unsigned int queuenum);
void nf_reinject(nf_queue_entry *entry, unsigned int verdict);
void nf_queue_entry_release_refs(nf_queue_entry *entry);

[[nodiscard]] int nf_log_register(u8 pf, nf_logger *logger);
void nf_log_unregister(nf_logger *logger);
int nf_log_bind_pf(u8 pf, const nf_logger *logger);
void nf_log_unbind_pf(u8 pf);
void nf_log_packet(u8 pf, unsigned int hooknum, const sk_buff *skb, const net_device *in, const net_device *out,
		   const nf_loginfo *li, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
const nf_logger *__find_logger(int pf, const char *str_logger);

int netfilter_init(void);
int netfilter_queue_init(void);
int netfilter_log_init(void);
__END_C

// A packet's connection reference: the entry begins with its count.
struct nf_conntrack {
	atomic_t use;
};
static inline void nf_conntrack_put(void *nfct)
{
	if (nfct && atomic_dec_and_test(&((nf_conntrack *)nfct)->use))
		nf_conntrack_destroy(nfct);
}
static inline void nf_conntrack_get(void *nfct)
{
	if (nfct)
		atomic_inc(&((nf_conntrack *)nfct)->use);
}

// The IPv4 paths call this at each hook point. An empty list costs one
// load and a compare; the walk itself is out of line.
static inline int nf_hook_thresh(u8 pf, unsigned int hook, sk_buff *skb, net_device *in, net_device *out,
				 nf_okfn_t okfn, int thresh)
{
	list_head *h = &nf_hooks[pf][hook];
	if (__builtin_expect(READ_ONCE(h->next) == h, 1))
		return okfn(skb);
	int ret = nf_hook_slow(pf, hook, skb, in, out, okfn, thresh);
	if (ret == 1)
		ret = okfn(skb);
	return ret;
}

#define NF_HOOK(pf, hook, skb, in, out, okfn) nf_hook_thresh((pf), (hook), (skb), (in), (out), (okfn), NF_IP_PRI_FIRST)
#define NF_HOOK_THRESH(pf, hook, skb, in, out, okfn, thresh) nf_hook_thresh((pf), (hook), (skb), (in), (out), (okfn), (thresh))

// Like NF_HOOK, but an accepted packet is left to the caller: 1 means
// "continue with okfn yourself".
static inline int nf_hook(u8 pf, unsigned int hook, sk_buff *skb, net_device *in, net_device *out, nf_okfn_t okfn)
{
	list_head *h = &nf_hooks[pf][hook];
	if (__builtin_expect(READ_ONCE(h->next) == h, 1))
		return 1;
	return nf_hook_slow(pf, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
}
