#pragma once
// One direction of a tracked flow, and the hash chains that hold both
// directions of every connection. Tuples are hashed and compared as raw
// 32-bit words, so the fields lie packed with no gaps.
#include "vorix/compiler.h"
#include "vorix/in.h"
#include "vorix/types.h"

union nf_inet_addr {
	u32 all[4];
	__be32 ip;
};

union nf_conntrack_man_proto {
	__be16 all;
	struct {
		__be16 port;
	} tcp;
	struct {
		__be16 port;
	} udp;
	struct {
		__be16 id;
	} icmp;
};

struct nf_ct_tuple_src {
	nf_inet_addr u3;
	nf_conntrack_man_proto u;
	u16 l3num;
};

struct nf_ct_tuple {
	nf_ct_tuple_src src;
	struct {
		nf_inet_addr u3;
		union {
			__be16 all;
			struct {
				__be16 port;
			} tcp;
			struct {
				__be16 port;
			} udp;
			struct {
				u8 type, code;
			} icmp;
		} u;
		u8 protonum;
		u8 dir;
	} dst;
};
using nf_conntrack_tuple = nf_ct_tuple;
using nf_conntrack_man = nf_ct_tuple_src;
static_assert(sizeof(nf_ct_tuple) == 40);
static_assert(__builtin_offsetof(nf_ct_tuple, dst.u3) == 20);
static_assert(__builtin_offsetof(nf_ct_tuple, dst.protonum) == 38);

enum ip_conntrack_dir { IP_CT_DIR_ORIGINAL = 0, IP_CT_DIR_REPLY = 1, IP_CT_DIR_MAX = 2 };

// Chains whose end carries the bucket number, so a lockless walker that
// followed a moved entry into another chain can tell and start over.
struct nf_ct_nulls_node {
	nf_ct_nulls_node *next;
	nf_ct_nulls_node **pprev;
};
struct nf_ct_nulls_head {
	nf_ct_nulls_node *first;
};

static inline nf_ct_nulls_node *nf_ct_nulls_marker(unsigned long v)
{
	return (nf_ct_nulls_node *)(1UL | (v << 1));
}
static inline bool nf_ct_is_a_nulls(const nf_ct_nulls_node *p) { return ((unsigned long)p & 1) != 0; }
static inline unsigned long nf_ct_nulls_value(const nf_ct_nulls_node *p) { return (unsigned long)p >> 1; }
static inline bool nf_ct_nulls_unhashed(const nf_ct_nulls_node *n) { return n->pprev == nullptr; }

static inline void nf_ct_nulls_add_head(nf_ct_nulls_node *n, nf_ct_nulls_head *h)
{
	nf_ct_nulls_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (!nf_ct_is_a_nulls(first))
		first->pprev = &n->next;
}

// The forward link stays, since a lockless reader may stand on the node.
static inline void nf_ct_nulls_del(nf_ct_nulls_node *n)
{
	if (!n->pprev)
		return;
	nf_ct_nulls_node *next = n->next;
	__atomic_store_n(n->pprev, next, __ATOMIC_RELEASE);
	if (!nf_ct_is_a_nulls(next))
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

struct nf_ct_tuple_hash {
	nf_ct_nulls_node hnnode;
	nf_ct_tuple tuple;
};

static inline bool __nf_ct_tuple_src_equal(const nf_ct_tuple *a, const nf_ct_tuple *b)
{
	return a->src.u3.all[0] == b->src.u3.all[0] && a->src.u3.all[1] == b->src.u3.all[1] &&
	       a->src.u3.all[2] == b->src.u3.all[2] && a->src.u3.all[3] == b->src.u3.all[3] &&
	       a->src.u.all == b->src.u.all && a->src.l3num == b->src.l3num;
}
static inline bool __nf_ct_tuple_dst_equal(const nf_ct_tuple *a, const nf_ct_tuple *b)
{
	return a->dst.u3.all[0] == b->dst.u3.all[0] && a->dst.u3.all[1] == b->dst.u3.all[1] &&
	       a->dst.u3.all[2] == b->dst.u3.all[2] && a->dst.u3.all[3] == b->dst.u3.all[3] &&
	       a->dst.u.all == b->dst.u.all && a->dst.protonum == b->dst.protonum;
}
// The direction byte is not part of a tuple's identity.
static inline bool nf_ct_tuple_equal(const nf_ct_tuple *a, const nf_ct_tuple *b)
{
	return __nf_ct_tuple_src_equal(a, b) && __nf_ct_tuple_dst_equal(a, b);
}

__BEGIN_C
u32 __hash_conntrack(const nf_ct_tuple *tuple, unsigned int size, unsigned int rnd);
__END_C
