#pragma once
// Policy routing rules: the family-independent engine. Each family
// registers its operations per namespace; the engine keeps the ordered
// rules, runs lookups (with goto and no-operation rules) and serves the
// rule messages.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/fib_rules_abi.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"

struct net;
struct sk_buff;
struct nlmsghdr;
struct nla_header;
struct nla_rule;
struct module;

struct fib_rule {
	list_head list;
	atomic_t refcnt;
	int ifindex;
	char ifname[16];
	u32 mark;
	u32 mark_mask;
	u32 pref;
	u32 flags;
	u32 table;
	u8 action;
	u32 target;
	fib_rule *ctarget;
	struct rcu_head rcu;
	struct net *fr_net;
};

// The flow a lookup matches against; the family reads its own part.
struct fib_flow {
	int iif;
	u32 mark;
	void *family_data;
};

struct fib_lookup_arg {
	void *lookup_ptr;
	void *result;
	fib_rule *rule;
};

struct fib_rules_ops {
	int family;
	list_head list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;
	int (*action)(fib_rule *, fib_flow *, int, fib_lookup_arg *);
	int (*match)(fib_rule *, fib_flow *, int);
	int (*configure)(fib_rule *, sk_buff *, fib_rule_hdr *, nla_header **);
	int (*compare)(fib_rule *, fib_rule_hdr *, nla_header **);
	int (*fill)(fib_rule *, sk_buff *, fib_rule_hdr *);
	u32 (*default_pref)(fib_rules_ops *ops);
	size_t (*nlmsg_payload)(fib_rule *);
	void (*flush_cache)(fib_rules_ops *ops);
	int nlgroup;
	const nla_rule *policy;
	list_head rules_list;
	module *owner;
	struct net *fro_net;
	struct rcu_head rcu;
};

static inline void fib_rule_get(fib_rule *rule) { atomic_inc(&rule->refcnt); }

__BEGIN_C
fib_rules_ops *fib_rules_register(const fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(fib_rules_ops *ops);
void fib_rules_cleanup_ops(fib_rules_ops *ops);
[[nodiscard]] int fib_default_rule_add(fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
[[nodiscard]] int fib_rules_lookup(fib_rules_ops *ops, fib_flow *fl, int flags, fib_lookup_arg *arg);
void fib_rule_put(fib_rule *rule);
[[nodiscard]] int fib_nl_newrule(sk_buff *skb, nlmsghdr *nlh, void *arg);
[[nodiscard]] int fib_nl_delrule(sk_buff *skb, nlmsghdr *nlh, void *arg);
int fib_rules_init(void);
__END_C
