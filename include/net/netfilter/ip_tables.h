// The IPv4 rule tables: registration, the rule walk and the blob checks.
#pragma once
#include "net/netfilter/x_tables.h"

struct net;

static inline xt_entry_target *ipt_get_target(ipt_entry *e) { return (xt_entry_target *)((char *)e + e->target_offset); }
static inline const xt_entry_target *ipt_get_target_c(const ipt_entry *e)
{
	return (const xt_entry_target *)((const char *)e + e->target_offset);
}

// The initial rule set of a table: one accepting rule per valid hook and
// the closing error rule.
struct ipt_standard {
	ipt_entry entry;
	xt_standard_target target;
};
struct ipt_error_rule {
	ipt_entry entry;
	xt_error_target target;
};

__BEGIN_C
unsigned int ipt_do_table(sk_buff *skb, unsigned int hook, const net_device *in, const net_device *out,
			  xt_table *table);
xt_table *ipt_register_table(net *net, const xt_table *table, const ipt_replace *repl);
void ipt_unregister_table(xt_table *table);
ipt_replace *ipt_alloc_initial_table(const xt_table *info);
[[nodiscard]] int translate_table(const char *name, unsigned int valid_hooks, xt_table_info *newinfo,
				  void *entry0, unsigned int size, unsigned int number,
				  const unsigned int *hook_entries, const unsigned int *underflows);
int mark_source_chains(xt_table_info *newinfo, unsigned int valid_hooks, void *entry0);
void get_counters(const xt_table_info *t, xt_counters counters[]);
int do_ipt_set_ctl(sock *sk, int cmd, void *user, unsigned int len);
int do_ipt_get_ctl(sock *sk, int cmd, void *user, int *len);
int ip_tables_init(void);
int tcpudp_mt_init(void);
int reject_tg_init(void);
int log_tg_init(void);
__END_C
