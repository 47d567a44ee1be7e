/*
 * Holds the state of a tracked flow and the small steps that work on it without a table lock. A
 * lookup takes the hash table and its size as one pair, walks a chain of tuple hashes and turns
 * the one it hits back into its nf_conn. The packet carries that entry and a direction code, which
 * nf_ct_get reads back together. Status bits change by atomic operations, while the protocol state
 * needs the entry's own lock. The inline wrappers at the end reach the shared refresh and kill
 * functions with the accounting flag already chosen.
 */
#pragma once
// Connection tracking: an entry per flow with both directions' tuples,
// found from every packet through a per-namespace hash, expired by a
// timer the protocol trackers refresh.
#include "net/netfilter/nf_conntrack_tuple.h"
#include "vorix/atomic.h"
#include "vorix/netfilter.h"
#include "vorix/seqlock.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct net;
struct seq_file;
struct kmem_cache;
struct sysctl_table;
struct sysctl_table_header;
struct module;

// Status bits.
enum {
	// These are bit numbers, which nf_ct_set_bit and nf_ct_test_and_set_bit shift 1 by; the CTS_
	// masks below are for testing status directly. A mask passed as a bit number hits the wrong
	// bit: CTS_CONFIRMED is 8, and bit 8 is CTS_DST_NAT_DONE_BIT.
	CTS_EXPECTED_BIT = 0,
	CTS_SEEN_REPLY_BIT = 1,
	CTS_ASSURED_BIT = 2,
	CTS_CONFIRMED_BIT = 3,
	CTS_SRC_NAT_BIT = 4,
	CTS_DST_NAT_BIT = 5,
	CTS_SEQ_ADJUST_BIT = 6,
	CTS_SRC_NAT_DONE_BIT = 7,
	CTS_DST_NAT_DONE_BIT = 8,
	CTS_DYING_BIT = 9,
	CTS_FIXED_TIMEOUT_BIT = 10,
};
#define CTS_EXPECTED (1UL << CTS_EXPECTED_BIT)
#define CTS_SEEN_REPLY (1UL << CTS_SEEN_REPLY_BIT)
#define CTS_ASSURED (1UL << CTS_ASSURED_BIT)
#define CTS_CONFIRMED (1UL << CTS_CONFIRMED_BIT)
#define CTS_SRC_NAT (1UL << CTS_SRC_NAT_BIT)
#define CTS_DST_NAT (1UL << CTS_DST_NAT_BIT)
// A nonzero result means at least one side; compare with the whole mask to ask for both.
#define CTS_NAT_MASK (CTS_SRC_NAT | CTS_DST_NAT)
#define CTS_SEQ_ADJUST (1UL << CTS_SEQ_ADJUST_BIT)
#define CTS_SRC_NAT_DONE (1UL << CTS_SRC_NAT_DONE_BIT)
#define CTS_DST_NAT_DONE (1UL << CTS_DST_NAT_DONE_BIT)
#define CTS_NAT_DONE_MASK (CTS_SRC_NAT_DONE | CTS_DST_NAT_DONE)
#define CTS_DYING (1UL << CTS_DYING_BIT)
#define CTS_FIXED_TIMEOUT (1UL << CTS_FIXED_TIMEOUT_BIT)

// Per-packet state kept with the packet's connection reference.
enum ip_conntrack_info {
	// A reply has CT_IS_REPLY added to its code: established gives 0 + 3 = 3 and related 1 + 3 =
	// 4, so CT_NUMBER is one past the largest.
	CT_ESTABLISHED = 0,
	CT_RELATED = 1,
	CT_NEW = 2,
	CT_IS_REPLY = 3,
	CT_NUMBER = 5,
};
// The result indexes tuplehash: CT_NEW (2) gives 0, the original direction, and a related reply
// (4) gives 1.
static inline unsigned int CTINFO2DIR(unsigned int ctinfo) { return ctinfo >= CT_IS_REPLY ? 1 : 0; }

// TCP window data of one direction.
struct tcp_dir_state {
	u32 td_end;
	u32 td_maxend;
	u32 td_maxwin;
	u32 td_maxack;
	u8 td_scale;
	u8 flags;
};
// Bits of the flags byte in tcp_dir_state; 0x40 and 0x80 are still free there.
#define CT_TCP_FLAG_WINDOW_SCALE 0x01
#define CT_TCP_FLAG_SACK_PERM 0x02
#define CT_TCP_FLAG_CLOSE_INIT 0x04
#define CT_TCP_FLAG_BE_LIBERAL 0x08
#define CT_TCP_FLAG_DATA_UNACKNOWLEDGED 0x10
#define CT_TCP_FLAG_MAXACK_SET 0x20
using ip_ct_tcp_state = tcp_dir_state;

struct tcp_ct_state {
	tcp_dir_state seen[2];
	u8 state;
	u8 last_dir;
	u8 retrans;
	u8 last_index;
	u32 last_seq;
	u32 last_ack;
	u32 last_end;
	u16 last_win;
};

// NONE is 0, so a zeroed entry starts in it. TCP_CONNTRACK_MAX is 10, the number of states before
// it, and sizes an array indexed by state; IGNORE is 11 and must not index such an array.
enum tcp_conntrack {
	TCP_CONNTRACK_NONE,
	TCP_CONNTRACK_SYN_SENT,
	TCP_CONNTRACK_SYN_RECV,
	TCP_CONNTRACK_ESTABLISHED,
	TCP_CONNTRACK_FIN_WAIT,
	TCP_CONNTRACK_CLOSE_WAIT,
	TCP_CONNTRACK_LAST_ACK,
	TCP_CONNTRACK_TIME_WAIT,
	TCP_CONNTRACK_CLOSE,
	TCP_CONNTRACK_SYN_SENT2,
	TCP_CONNTRACK_MAX,
	TCP_CONNTRACK_IGNORE,
};

struct nf_ct_ext_area;

// The hash links are under nf_conntrack_lock and walked under RCU;
// status takes atomic bit operations; master, mark, ext and ct_net are
// set before the entry is hashed (mark is then a word read whole).
struct nf_conn {
	// use, lock and tuplehash stand above the zeroed part, so clearing does not wipe them. A field
	// moved across that boundary gains or loses its reset.
	atomic_t use;
	spinlock_t lock;
	// One hash node per direction, so packets from either side find the entry. Each tuple's
	// dst.dir must equal its index here, since nf_ct_tuplehash_to_ctrack steps back by it.
	nf_ct_tuple_hash tuplehash[IP_CT_DIR_MAX];
	// Everything from here on is zeroed when an entry is (re)used.
	unsigned long status;
	nf_conn *master;
	timer_list timeout;
	u32 mark;
	union {
		tcp_ct_state tcp;
	} proto __guarded_by(lock); // the tracker fills it before the entry is hashed
	// Null while the entry has no extension; __nf_ct_ext_find tests for that before it reads an
	// offset.
	nf_ct_ext_area *ext;
	net *ct_net;
};

static inline nf_conn *nf_ct_tuplehash_to_ctrack(const nf_ct_tuple_hash *h)
{
	// Taking off the array's offset is enough for slot 0 only. The reply hash lies one element
	// further, so with dir 1 another 56 bytes go on 64-bit: a 16-byte node and a 40-byte tuple. A
	// wrong dir gives a pointer that is not the entry, although tuple comparison ignores that
	// byte.
	return (nf_conn *)((char *)h - __builtin_offsetof(nf_conn, tuplehash) -
			   h->tuple.dst.dir * sizeof(nf_ct_tuple_hash));
}
// Family and protocol are the same in both directions, so the original tuple answers for the whole
// entry.
static inline u16 nf_ct_l3num(const nf_conn *ct) { return ct->tuplehash[0].tuple.src.l3num; }
static inline u8 nf_ct_protonum(const nf_conn *ct) { return ct->tuplehash[0].tuple.dst.protonum; }
static inline net *nf_ct_net(const nf_conn *ct) { return ct->ct_net; }
// A plain read, which may be out of date once it returns. Where just one caller may act on a bit,
// use nf_ct_test_and_set_bit.
static inline bool nf_ct_is_confirmed(const nf_conn *ct) { return (ct->status & CTS_CONFIRMED) != 0; }
static inline bool nf_ct_is_dying(const nf_conn *ct) { return (ct->status & CTS_DYING) != 0; }
// The atomic or keeps both bits when two processors set different ones at once; a plain |= could
// lose one.
static inline void nf_ct_set_bit(nf_conn *ct, int bit) { __atomic_fetch_or(&ct->status, 1UL << bit, __ATOMIC_SEQ_CST); }
static inline bool nf_ct_test_and_set_bit(nf_conn *ct, int bit)
{
	// The fetch returns the word as it was, so false goes to the one caller that set the bit. With
	// status 0x8 and bit 9, the first call returns false and leaves 0x208; a second returns true.
	return (__atomic_fetch_or(&ct->status, 1UL << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}

static inline nf_conn *nf_ct_get(const sk_buff *skb, unsigned int *ctinfo)
{
	*ctinfo = skb->nfctinfo;
	// Null when the packet has no connection, though *ctinfo is written either way, so test the
	// pointer first. No reference is added: the entry is held by the packet's own.
	return (nf_conn *)skb->nfct;
}

// Layer-3 tracker: one per address family.
struct nf_ct_l3proto_ops {
	// The family a lookup asks for. nf_ct_l3protos has 37 slots, so a value used as its index must
	// be below 37.
	u16 l3proto;
	const char *name;
	bool (*pkt_to_tuple)(const sk_buff *skb, unsigned int nhoff, nf_ct_tuple *tuple);
	bool (*invert_tuple)(nf_ct_tuple *inverse, const nf_ct_tuple *orig);
	int (*print_tuple)(seq_file *s, const nf_ct_tuple *tuple);
	// Its two outputs lead on to layer 4: protonum selects the tracker and dataoff is the offset
	// that tracker's functions take.
	int (*get_l4proto)(const sk_buff *skb, unsigned int nhoff, unsigned int *dataoff, u8 *protonum);
	sysctl_table_header *ctl_table_header;
	const void *ctl_table_path;
	sysctl_table *ctl_table;
	module *me;
};
using nf_conntrack_l3proto = nf_ct_l3proto_ops;

// Layer-4 tracker: one per family and protocol number.
struct nf_ct_l4proto_ops {
	u16 l3proto;
	u8 l4proto;
	bool (*pkt_to_tuple)(const sk_buff *skb, unsigned int dataoff, nf_ct_tuple *tuple);
	bool (*invert_tuple)(nf_ct_tuple *inverse, const nf_ct_tuple *orig);
	int (*packet)(nf_conn *ct, const sk_buff *skb, unsigned int dataoff, unsigned int ctinfo, u8 pf,
		      unsigned int hooknum);
	bool (*new_conn)(nf_conn *ct, const sk_buff *skb, unsigned int dataoff);
	void (*destroy)(nf_conn *ct);
	// Gets no nf_conn, so it judges the packet without an entry; ctinfo is a pointer, so it can
	// set the packet's code.
	int (*error)(net *net, sk_buff *skb, unsigned int dataoff, unsigned int *ctinfo, u8 pf, unsigned int hooknum);
	int (*print_tuple)(seq_file *s, const nf_ct_tuple *tuple);
	int (*print_conntrack)(seq_file *s, nf_conn *ct);
	// Header and user count are reached through pointers, unlike the layer-3 header, so several
	// trackers can share one table.
	sysctl_table_header **ctl_table_header;
	sysctl_table *ctl_table;
	unsigned int *ctl_table_users;
	const char *name;
	module *me;
};
using nf_conntrack_l4proto = nf_ct_l4proto_ops;

// Per-processor counters, in the order the statistics file prints them.
struct ip_conntrack_stat {
	unsigned int searched;
	unsigned int found;
	// The underscore here and in delete_ avoids C++ keywords; NF_CT_STAT_INC needs the names
	// exactly so.
	unsigned int new_;
	unsigned int invalid;
	unsigned int ignore;
	unsigned int delete_;
	unsigned int delete_list;
	unsigned int insert;
	unsigned int insert_failed;
	unsigned int drop;
	unsigned int early_drop;
	unsigned int error;
	unsigned int expect_new;
	unsigned int expect_create;
	unsigned int expect_delete;
};

// The connection-tracking state of one namespace.
struct netns_ct {
	atomic_t count;
	unsigned int htable_size;
	nf_ct_nulls_head *hash;
	// Written around a resize's swap of the table and its size: lockless
	// readers take the pair through nf_ct_hash_table.
	seqlock_t hash_seq;
	// Belongs to the table in hash: nf_ct_free_hashtable needs it, so a resize must replace both
	// together.
	int hash_vmalloc;
	kmem_cache *nf_conntrack_cachep;
	char *slabname;
	// A tuple hash has one pair of links, so it can be on a bucket, this list or the dying list,
	// but on one at a time; unlink it before moving it.
	nf_ct_nulls_head unconfirmed;
	nf_ct_nulls_head dying;
	ip_conntrack_stat *stat;
	int sysctl_checksum;
	unsigned int sysctl_log_invalid;
	int sysctl_acct;
	unsigned int sysctl_events_retry_timeout;
	sysctl_table_header *sysctl_header;
	sysctl_table_header *acct_sysctl_header;
	sysctl_table_header *maxsysctl_header;
	sysctl_table *sysctl_table_copy;
	sysctl_table *acct_table_copy;
	unsigned int expect_count;
	struct hlist_head *expect_hash;
	int expect_vmalloc;
	struct net *net;
};

// The table and its bucket count as one resize left them. The table stays
// readable for as long as the caller's RCU read section lasts.
static inline nf_ct_nulls_head *nf_ct_hash_table(const netns_ct *ns, unsigned int *size)
{
	nf_ct_nulls_head *hash;
	unsigned seq;
	do {
		// A writer active during the reads makes the loop run again. Otherwise an old table of
		// 1024 buckets could be paired with a new size of 4096, and bucket 3000 would lie past its
		// end.
		seq = read_seqbegin(&ns->hash_seq);
		hash = READ_ONCE(ns->hash);
		*size = READ_ONCE(ns->htable_size);
	} while (read_seqretry(&ns->hash_seq, seq));
	return hash;
}

// count is a field name, not a value: NF_CT_STAT_INC(ns, found) adds one to this processor's
// found. The increment is not atomic, so nothing else may update that counter partway through.
#define NF_CT_STAT_INC(ns, count) (per_cpu_ptr((ns)->stat, raw_smp_processor_id())->count++)

__BEGIN_C
extern spinlock_t nf_conntrack_lock;
extern unsigned int nf_conntrack_htable_size;
extern unsigned int nf_conntrack_max;
extern unsigned int nf_conntrack_hash_rnd;
extern nf_conn nf_conntrack_untracked;

netns_ct *nf_ct_pernet(const net *net);

unsigned int nf_conntrack_in(net *net, u8 pf, unsigned int hooknum, sk_buff *skb);
int __nf_conntrack_confirm(sk_buff *skb);
nf_conn *nf_conntrack_alloc(net *net, const nf_ct_tuple *orig, const nf_ct_tuple *repl, gfp_t gfp);
void nf_conntrack_free(nf_conn *ct);
nf_ct_tuple_hash *__nf_conntrack_find(net *net, const nf_ct_tuple *tuple);
nf_ct_tuple_hash *nf_conntrack_find_get(net *net, const nf_ct_tuple *tuple);
int nf_conntrack_tuple_taken(const nf_ct_tuple *tuple, const nf_conn *ignored);
void nf_conntrack_hash_insert(nf_conn *ct);
void nf_conntrack_alter_reply(nf_conn *ct, const nf_ct_tuple *newreply);
bool nf_ct_get_tuple(const sk_buff *skb, unsigned int nhoff, unsigned int dataoff, u16 l3num, u8 protonum,
		     nf_ct_tuple *tuple, const nf_ct_l3proto_ops *l3proto, const nf_ct_l4proto_ops *l4proto);
bool nf_ct_get_tuplepr(const sk_buff *skb, unsigned int nhoff, u16 l3num, nf_ct_tuple *tuple);
bool nf_ct_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig, const nf_ct_l3proto_ops *l3proto,
			const nf_ct_l4proto_ops *l4proto);
bool nf_ct_invert_tuplepr(nf_ct_tuple *inverse, const nf_ct_tuple *orig);
void __nf_ct_refresh_acct(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb, unsigned long extra_jiffies,
			  int do_acct);
bool __nf_ct_kill_acct(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb, int do_acct);
void nf_ct_iterate_cleanup(net *net, int (*iter)(nf_conn *ct, void *data), void *data);
void nf_conntrack_flush_report(net *net, u32 pid, int report);
void nf_ct_insert_dying_list(nf_conn *ct);
int nf_conntrack_set_hashsize(const char *val, void *kp);
// sizep is a pointer, so the size can come back changed: index with the value left there, and give
// that and vmalloced to nf_ct_free_hashtable.
nf_ct_nulls_head *nf_ct_alloc_hashtable(unsigned int *sizep, int *vmalloced, bool nulls);
void nf_ct_free_hashtable(nf_ct_nulls_head *hash, int vmalloced, unsigned int size);
int nf_conntrack_init(net *net);
void nf_conntrack_cleanup(net *net);
void nf_conntrack_cleanup_init_net(void);
int nf_conntrack_net_init(net *net);
void nf_conntrack_net_exit(net *net);
int kill_report(nf_conn *ct, void *data);
int kill_l3proto(nf_conn *ct, void *data);
int kill_l4proto(nf_conn *ct, void *data);
void nf_conntrack_attach(sk_buff *nskb, sk_buff *skb);
unsigned long nf_ct_expires_in(const nf_conn *ct);

// Protocol registry.
extern const nf_ct_l3proto_ops *nf_ct_l3protos[37];
extern nf_ct_l3proto_ops nf_conntrack_l3proto_generic;
extern nf_ct_l4proto_ops nf_conntrack_l4proto_generic;
extern nf_ct_l4proto_ops nf_conntrack_l4proto_tcp4;
extern nf_ct_l4proto_ops nf_conntrack_l4proto_udp4;
extern nf_ct_l4proto_ops nf_conntrack_l4proto_icmp;
extern nf_ct_l3proto_ops nf_conntrack_l3proto_ipv4;
const nf_ct_l4proto_ops *__nf_ct_l4proto_find(u16 l3proto, u8 l4proto);
const nf_ct_l3proto_ops *__nf_ct_l3proto_find(u16 l3proto);
[[nodiscard]] int nf_conntrack_l3proto_register(nf_ct_l3proto_ops *proto);
void nf_conntrack_l3proto_unregister(nf_ct_l3proto_ops *proto);
[[nodiscard]] int nf_conntrack_l4proto_register(nf_ct_l4proto_ops *proto);
void nf_conntrack_l4proto_unregister(nf_ct_l4proto_ops *proto);
const nf_ct_l3proto_ops *nf_ct_l3proto_find_get(u16 l3proto);
void nf_ct_l3proto_put(const nf_ct_l3proto_ops *p);
void nf_ct_l3proto_module_put(u16 l3proto);
int nf_ct_l3proto_try_module_get(u16 l3proto);
int nf_ct_l4proto_register_sysctl(nf_ct_l4proto_ops *l4proto);
void nf_ct_l4proto_unregister_sysctl(nf_ct_l4proto_ops *l4proto);
int nf_conntrack_proto_init(void);
void nf_conntrack_proto_fini(void);
bool generic_pkt_to_tuple(const sk_buff *skb, unsigned int dataoff, nf_ct_tuple *tuple);

// Invalid packets are logged when the setting names their protocol.
bool nf_ct_log_invalid(const net *net, u8 proto);

// NAT hands the TCP tracker the sequence shift its payload rewriting made.
extern s16 (*nf_ct_nat_offset)(const nf_conn *ct, unsigned int dir, u32 seq);

// Proc views and sysctls of the namespace.
int nf_conntrack_standalone_init(void);
int nf_conntrack_l3proto_ipv4_init(void);
void nf_conntrack_standalone_fini_proc(net *net);
__END_C

static inline void __nf_ct_refresh(nf_conn *ct, const sk_buff *skb, unsigned long extra)
{
	// With accounting off, ctinfo 0 is a filler and says nothing about the packet's direction.
	__nf_ct_refresh_acct(ct, 0, skb, extra, 0);
}
static inline void nf_ct_refresh_acct(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb, unsigned long extra)
{
	// Counters are kept per direction, so ctinfo must be the packet's real code here.
	__nf_ct_refresh_acct(ct, ctinfo, skb, extra, 1);
}
static inline bool nf_ct_kill_acct(nf_conn *ct, unsigned int ctinfo, const sk_buff *skb)
{
	return __nf_ct_kill_acct(ct, ctinfo, skb, 1);
}
// Nothing is counted, so no packet is needed. Use nf_ct_kill_acct when the packet that ends the
// flow should still be accounted.
static inline bool nf_ct_kill(nf_conn *ct) { return __nf_ct_kill_acct(ct, 0, nullptr, 0); }
// Drops one reference, which may be the last, so the caller must not touch ct afterwards.
static inline void nf_ct_put(nf_conn *ct) { nf_conntrack_put(ct); }
