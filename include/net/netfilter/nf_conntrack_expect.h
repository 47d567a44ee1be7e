#pragma once
// Expectations: a tuple and a mask that a coming connection must match,
// registered by a master connection's helper. The connection that uses
// one is related to the master.
#include "net/netfilter/nf_conntrack.h"
#include "net/netfilter/nf_conntrack_helper.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/timer.h"

struct nf_ct_expect_mask {
	nf_inet_addr src_u3;
	__be16 src_u_all;
};

struct nf_conntrack_expect {
	hlist_node lnode; // in the master's list
	hlist_node hnode; // in the namespace's hash chain
	nf_ct_tuple tuple;
	nf_ct_expect_mask mask;
	void (*expectfn)(nf_conn *new_ct, nf_conntrack_expect *exp);
	nf_ct_helper_def *helper;
	nf_conn *master;
	timer_list timeout;
	atomic_t use;
	unsigned int flags;
	unsigned int class_;
	__be32 saved_ip;
	nf_conntrack_man_proto saved_proto;
	enum ip_conntrack_dir dir;
	rcu_head rcu;
};

#define NF_CT_EXPECT_PERMANENT 0x1
#define NF_CT_EXPECT_INACTIVE 0x2
#define NF_CT_EXPECT_CLASS_DEFAULT 0

__BEGIN_C
extern unsigned int nf_ct_expect_hsize;
extern unsigned int nf_ct_expect_max;

unsigned int nf_ct_expect_dst_hash(const nf_ct_tuple *tuple);
nf_conntrack_expect *nf_ct_expect_alloc(nf_conn *me);
void nf_ct_expect_init(nf_conntrack_expect *exp, unsigned int class_, u8 family, const nf_inet_addr *saddr,
		       const nf_inet_addr *daddr, u8 proto, const __be16 *src, const __be16 *dst);
void nf_ct_expect_put(nf_conntrack_expect *exp);
[[nodiscard]] int nf_ct_expect_related_report(nf_conntrack_expect *expect, u32 pid, int report);
nf_conntrack_expect *__nf_ct_expect_find(net *net, const nf_ct_tuple *tuple);
nf_conntrack_expect *nf_ct_expect_find_get(net *net, const nf_ct_tuple *tuple);
nf_conntrack_expect *nf_ct_find_expectation(net *net, const nf_ct_tuple *tuple);
void nf_ct_unlink_expect(nf_conntrack_expect *exp);
// Whether a tuple falls under the expectation (its mask applied).
bool nf_ct_exp_tuple_match(const nf_ct_tuple *t, const nf_conntrack_expect *exp);
void nf_ct_unexpect_related(nf_conntrack_expect *exp);
void nf_ct_remove_expectations(nf_conn *ct);
void nf_ct_expectation_timed_out(unsigned long ul_expect);
int nf_conntrack_expect_init(net *net);
void nf_conntrack_expect_fini(net *net);
__END_C

[[nodiscard]] static inline int nf_ct_expect_related(nf_conntrack_expect *exp)
{
	return nf_ct_expect_related_report(exp, 0, 0);
}
