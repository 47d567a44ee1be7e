#pragma once
// Optional per-connection data in one variable-size area: helper, NAT and
// flow accounting, each at its own offset.
#include "net/netfilter/nf_conntrack.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"

enum nf_ct_ext_id {
	NF_CT_EXT_HELPER,
	NF_CT_EXT_NAT,
	NF_CT_EXT_ACCT,
	NF_CT_EXT_ECACHE,
	NF_CT_EXT_NUM,
};

struct nf_ct_ext_area {
	rcu_head rcu;
	u8 offset[NF_CT_EXT_NUM];
	u8 len;
	char data[0] __attribute__((aligned(8)));
};

#define NF_CT_EXT_F_PREALLOC 0x0001

struct nf_ct_ext_type_def {
	void (*destroy)(nf_conn *ct);
	void (*move)(void *new_data, void *old_data);
	enum nf_ct_ext_id id;
	unsigned int flags;
	u8 len;
	u8 align;
	u8 alloc_size;
};
using nf_ct_ext_type = nf_ct_ext_type_def;

// Accounting: one record per direction.
struct nf_conn_counter {
	u64 packets;
	u64 bytes;
};

static inline bool nf_ct_ext_exist(const nf_conn *ct, u8 id) { return ct->ext && ct->ext->offset[id]; }
static inline void *__nf_ct_ext_find(const nf_conn *ct, u8 id)
{
	if (!nf_ct_ext_exist(ct, id))
		return nullptr;
	return (char *)ct->ext + ct->ext->offset[id];
}
static inline nf_conn_counter *nf_conn_acct_find(const nf_conn *ct)
{
	return (nf_conn_counter *)__nf_ct_ext_find(ct, NF_CT_EXT_ACCT);
}

__BEGIN_C
extern int nf_ct_acct;
[[nodiscard]] int nf_ct_extend_register(nf_ct_ext_type_def *type);
void nf_ct_extend_unregister(nf_ct_ext_type_def *type);
void *__nf_ct_ext_add(nf_conn *ct, enum nf_ct_ext_id id, gfp_t gfp);
void __nf_ct_ext_destroy(nf_conn *ct);
nf_conn_counter *nf_ct_acct_ext_add(nf_conn *ct, gfp_t gfp);
[[nodiscard]] int nf_conntrack_acct_init(struct net *net);
void nf_conntrack_acct_fini(struct net *net);
int seq_print_acct(seq_file *s, const nf_conn *ct, int dir);
__END_C

static inline void nf_ct_ext_destroy(nf_conn *ct)
{
	if (ct->ext)
		__nf_ct_ext_destroy(ct);
}
// The entry is going: its area goes at once, no reader can see it.
static inline void nf_ct_ext_free(nf_conn *ct)
{
	if (ct->ext)
		kfree(ct->ext);
}
