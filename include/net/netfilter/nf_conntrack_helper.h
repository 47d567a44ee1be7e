#pragma once
// Connection helpers: code that watches a master connection's packets and
// registers expectations for the connections its payload announces.
#include "net/netfilter/nf_conntrack.h"
#include "net/netfilter/nf_conntrack_extend.h"
#include "vorix/list.h"

struct module;

#define NF_CT_MAX_EXPECT_CLASSES 3
#define NF_CT_HELPER_NAME_LEN 16

// Limits of one expectation class: 0 = no limit on live expectations.
struct nf_conntrack_expect_policy {
	unsigned int max_expected;
	unsigned int timeout; // seconds
};

struct nf_ct_helper_def {
	hlist_node hnode;
	char name[NF_CT_HELPER_NAME_LEN];
	module *me;
	const nf_conntrack_expect_policy *expect_policy;
	// Only the reply tuple's family, source value and protocol count.
	nf_ct_tuple tuple;
	int (*help)(sk_buff *skb, unsigned int protoff, nf_conn *ct, unsigned int ctinfo);
	void (*destroy)(nf_conn *ct);
	unsigned int expect_class_max;
};
using nf_conntrack_helper = nf_ct_helper_def;

// The helper extension of an entry.
struct nf_ct_help_ext {
	nf_ct_helper_def *helper;
	union {
		u8 data[32];
		u64 align_;
	} help;
	hlist_head expectations;
	u8 expecting[NF_CT_MAX_EXPECT_CLASSES];
};
static_assert(sizeof(nf_ct_help_ext) == 56);
using nf_conn_help = nf_ct_help_ext;

static inline nf_ct_help_ext *nfct_help(const nf_conn *ct)
{
	return (nf_ct_help_ext *)__nf_ct_ext_find(ct, NF_CT_EXT_HELPER);
}

__BEGIN_C
extern hlist_head *nf_ct_helper_hash;
extern unsigned int nf_ct_helper_hsize;
extern unsigned int nf_ct_helper_count;

[[nodiscard]] int nf_conntrack_helper_register(nf_ct_helper_def *me);
void nf_conntrack_helper_unregister(nf_ct_helper_def *me);
nf_ct_helper_def *__nf_conntrack_helper_find_byname(const char *name);
nf_ct_help_ext *nf_ct_helper_ext_add(nf_conn *ct, gfp_t gfp);
[[nodiscard]] int __nf_ct_try_assign_helper(nf_conn *ct, gfp_t gfp);
void nf_ct_helper_destroy(nf_conn *ct);
int nf_conntrack_helper_init(void);
void nf_conntrack_helper_fini(void);
__END_C
