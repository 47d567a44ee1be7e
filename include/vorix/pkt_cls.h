#pragma once
// Packet classifiers: the kinds, the filter instances chained on a
// discipline or class, and the classification walk.
#include "vorix/pkt_sched.h"

struct tcf_proto_ops;

struct tcf_result {
	unsigned long class_;
	u32 classid;
};

struct tcf_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(tcf_proto *, unsigned long node, tcf_walker *);
};

struct tcf_proto {
	tcf_proto *next;
	void *root;
	int (*classify)(sk_buff *, tcf_proto *, tcf_result *);
	u16 protocol; // network order
	u32 prio;
	u32 classid;
	Qdisc *q;
	void *data;
	const tcf_proto_ops *ops;
};

struct tcf_proto_ops {
	tcf_proto_ops *next;
	char kind[16];
	int (*classify)(sk_buff *, tcf_proto *, tcf_result *);
	int (*init)(tcf_proto *);
	void (*destroy)(tcf_proto *);
	unsigned long (*get)(tcf_proto *, u32 handle);
	void (*put)(tcf_proto *, unsigned long);
	int (*change)(tcf_proto *, unsigned long, u32 handle, nla_header **, unsigned long *);
	int (*delete_)(tcf_proto *, unsigned long);
	void (*walk)(tcf_proto *, tcf_walker *arg);
	int (*dump)(tcf_proto *, unsigned long, sk_buff *skb, tcmsg *);
	module *owner;
};

// Extensions (actions, policing) are not built: the record stays empty.
struct tcf_exts {};
struct tcf_ext_map {
	int action;
	int police;
};

__BEGIN_C
[[nodiscard]] int register_tcf_proto_ops(tcf_proto_ops *ops);
[[nodiscard]] int unregister_tcf_proto_ops(tcf_proto_ops *ops);
const tcf_proto_ops *tcf_proto_lookup_ops(const nla_header *kind);
int tc_classify(sk_buff *skb, tcf_proto *tp, tcf_result *res);
int tc_classify_compat(sk_buff *skb, tcf_proto *tp, tcf_result *res);
void tcf_destroy(tcf_proto *tp);
void tcf_destroy_chain(tcf_proto **fl);
[[nodiscard]] int tcf_exts_validate(tcf_proto *tp, nla_header **tb, nla_header *rate_tlv, tcf_exts *exts,
				    const tcf_ext_map *map);
void tcf_exts_destroy(tcf_proto *tp, tcf_exts *exts);
void tcf_exts_change(tcf_proto *tp, tcf_exts *dst, tcf_exts *src);
int tcf_exts_dump(sk_buff *skb, tcf_exts *exts, const tcf_ext_map *map);
int tcf_exts_dump_stats(sk_buff *skb, tcf_exts *exts, const tcf_ext_map *map);
// The priority a new filter gets in a chain where next follows it.
u32 tcf_auto_prio(const tcf_proto *next);
__END_C
