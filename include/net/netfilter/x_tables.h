// The registry of matches, targets and tables under the rule tables, the
// per-processor rule blobs and their swap.
#pragma once
#include "vorix/list.h"
#include "vorix/netfilter.h"
#include "vorix/netfilter_ipv4_abi.h"
#include "vorix/spinlock.h"
#include "vorix/config.h"

struct net;
struct sk_buff;
struct net_device;
struct module;
struct seq_file;

struct xt_match_param {
	const net_device *in, *out;
	const xt_match *match;
	const void *matchinfo;
	int fragoff;
	unsigned int thoff;
	unsigned int hooknum;
	u8 family;
	bool *hotdrop;
};

struct xt_mtchk_param {
	const char *table;
	const void *entryinfo;
	const xt_match *match;
	void *matchinfo;
	unsigned int hook_mask;
	u8 family;
};

struct xt_mtdtor_param {
	const xt_match *match;
	void *matchinfo;
	u8 family;
};

struct xt_target_param {
	const net_device *in, *out;
	unsigned int hooknum;
	const xt_target *target;
	const void *targinfo;
	u8 family;
};

struct xt_tgchk_param {
	const char *table;
	const void *entryinfo;
	const xt_target *target;
	void *targinfo;
	unsigned int hook_mask;
	u8 family;
};

struct xt_tgdtor_param {
	const xt_target *target;
	void *targinfo;
	u8 family;
};

struct xt_match {
	list_head list;
	char name[XT_EXTENSION_MAXNAMELEN];
	u8 revision;
	bool (*match)(const sk_buff *skb, const xt_match_param *par);
	bool (*checkentry)(const xt_mtchk_param *par);
	void (*destroy)(const xt_mtdtor_param *par);
	module *me;
	const char *table;
	unsigned int matchsize;
	unsigned int compatsize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
	// Data whose 32-bit form differs from the native one (none: copied).
	void (*compat_from_user)(void *dst, const void *src);
	int (*compat_to_user)(void *dst, const void *src);
};
using xt_match_def = xt_match;

struct xt_target {
	list_head list;
	char name[XT_EXTENSION_MAXNAMELEN];
	unsigned int (*target)(sk_buff *skb, const xt_target_param *par);
	bool (*checkentry)(const xt_tgchk_param *par);
	void (*destroy)(const xt_tgdtor_param *par);
	module *me;
	const char *table;
	unsigned int targetsize;
	unsigned int compatsize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
	u8 revision;
	void (*compat_from_user)(void *dst, const void *src);
	int (*compat_to_user)(void *dst, const void *src);
};
using xt_target_def = xt_target;

struct xt_table_info {
	unsigned int size;
	unsigned int number;
	unsigned int initial_entries;
	unsigned int hook_entry[NF_INET_NUMHOOKS];
	unsigned int underflow[NF_INET_NUMHOOKS];
	void *entries[NR_CPUS];
};
using xt_rule_area = xt_table_info;

struct xt_table {
	list_head list;
	unsigned int valid_hooks;
	xt_table_info *priv;
	module *me;
	u8 af;
	char name[XT_TABLE_MAXNAMELEN];
	// Called after a rule set is installed by a user: a table whose
	// initial rules accept everything attaches its hooks only then, so
	// the packet path of a system without rules stays hook-free.
	int (*activate)(xt_table *table);
};
using xt_table_def = xt_table;

// The rule walk's lock of each processor: taken by the outermost walk
// only, so a walk nested through a target (a reply sent from a hook) does
// not deadlock. It covers that processor's copy of the rules and their
// counters (xt_table_info.entries[cpu]), an index no contract can name;
// its own processor's counter reader needs only bottom halves off.
struct xt_info_lock {
	spinlock_t lock;
	unsigned char readers;	/* the nesting depth: its processor's alone, bottom halves off */
};

__BEGIN_C
extern xt_info_lock xt_info_locks[NR_CPUS];

[[nodiscard]] int xt_register_match(xt_match *match);
void xt_unregister_match(xt_match *match);
[[nodiscard]] int xt_register_matches(xt_match *match, unsigned int n);
void xt_unregister_matches(xt_match *match, unsigned int n);
[[nodiscard]] int xt_register_target(xt_target *target);
void xt_unregister_target(xt_target *target);
[[nodiscard]] int xt_register_targets(xt_target *target, unsigned int n);
void xt_unregister_targets(xt_target *target, unsigned int n);

xt_match *xt_find_match(u8 af, const char *name, u8 revision);
xt_target *xt_find_target(u8 af, const char *name, u8 revision);
xt_target *xt_request_find_target(u8 af, const char *name, u8 revision);
int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err);

[[nodiscard]] int xt_check_match(xt_mtchk_param *par, unsigned int size, u8 proto, bool inv_proto);
[[nodiscard]] int xt_check_target(xt_tgchk_param *par, unsigned int size, u8 proto, bool inv_proto);

xt_table_info *xt_alloc_table_info(unsigned int size);
void xt_free_table_info(xt_table_info *info);
xt_table *xt_register_table(net *net, const xt_table *table, xt_table_info *bootstrap, xt_table_info *newinfo);
void *xt_unregister_table(xt_table *table);
xt_table_info *xt_replace_table(xt_table *table, unsigned int num_counters, xt_table_info *newinfo, int *error);
xt_table *xt_find_table_lock(net *net, u8 af, const char *name);
void xt_table_unlock(xt_table *t);
int xt_proto_init(net *net, u8 af);
void xt_proto_fini(net *net, u8 af);
// Steps of the listing files' walks (the match and target lists of every
// family then of one; the table names of one family).
void *xt_mttg_seq_next(seq_file *seq, void *v, loff_t *ppos, bool is_target);
void xt_mttg_seq_stop(seq_file *seq, void *v);
void xt_table_seq_stop(seq_file *seq, void *v);

// The 32-bit rule layout: data rounded to 4 bytes, not 8. While a blob is
// converted, each rule's size difference is kept under the family's
// 32-bit lock so that jump offsets can be moved across the layouts.
#define COMPAT_XT_ALIGN(s) (((s) + 3u) & ~3u)
void xt_compat_lock(u8 af);
void xt_compat_unlock(u8 af);
[[nodiscard]] int xt_compat_add_offset(u8 af, unsigned int offset, short delta);
void xt_compat_flush_offsets(u8 af);
short xt_compat_calc_jump(u8 af, unsigned int offset);
int xt_compat_match_offset(const xt_match *match);
int xt_compat_target_offset(const xt_target *target);
void xt_compat_match_from_user(xt_entry_match *m, void **dstptr, unsigned int *size);
void xt_compat_target_from_user(xt_entry_target *t, void **dstptr, unsigned int *size);
[[nodiscard]] int xt_compat_match_to_user(const xt_entry_match *m, void **dstptr, unsigned int *size);
[[nodiscard]] int xt_compat_target_to_user(const xt_entry_target *t, void **dstptr, unsigned int *size);
__END_C

