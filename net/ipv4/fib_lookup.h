#pragma once
// Inside the FIB: aliases of a prefix and the record services the table
// implementation uses.
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"

struct neigh_table;

#define FA_S_ACCESSED 0x01

#ifndef list_for_each_entry_continue
#define list_for_each_entry_continue(pos, head, member) \
	for (pos = list_entry(pos->member.next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))
#endif

struct fib_alias {
	list_head fa_list;
	fib_info *fa_info;
	u8 fa_tos;
	u8 fa_type;
	u8 fa_scope;
	u8 fa_state;
};

__BEGIN_C
extern rwlock_t fib_hash_lock;
extern unsigned int fib_hash_genid;
// The IPv4 neighbour table (the ARP side).
extern neigh_table arp_tbl;

[[nodiscard]] int fib_semantic_match(list_head *head, const flowi *flp, fib_result *res, int prefixlen);
void fib_release_info(fib_info *fi);
void free_fib_info(fib_info *fi);
fib_info *fib_create_info(fib_config *cfg) __requires(rtnl_mutex);
int fib_nh_match(fib_config *cfg, fib_info *fi);
int fib_dump_info(sk_buff *skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope, u32 dst, int dst_len,
		  u8 tos, fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, u32 key, fib_alias *fa, int dst_len, u32 tb_id, fib_config *cfg,
	       unsigned int nlm_flags);
fib_alias *fib_find_alias(list_head *fah, u8 tos, u32 prio);
int fib_detect_death(fib_info *fi, int order, fib_info **last_resort, int *last_idx, int dflt);
// Number of fib_info records alive (for tests and the index growth).
extern unsigned int fib_info_cnt;
__END_C

static inline void fib_alias_accessed(fib_alias *fa)
{
	if (!(fa->fa_state & FA_S_ACCESSED))
		fa->fa_state |= FA_S_ACCESSED;
}

__BEGIN_C
void fib_hash_init(void);
void fib_hash_free(fib_table *tb);
int fib_hash_walk(fib_table *tb, int (*show)(void *arg, u32 prefix, u32 mask, fib_alias *fa), void *arg);
int fib_hash_zone_divisor(fib_table *tb, int order);
__END_C

struct fn_zone;
struct fib_node;

// A position in a table's aliases for the "route" listing; read under
// fib_hash_lock. table is set by the reader before the first call.
struct fib_iter_state {
	seq_net_private p;
	fib_table *table;
	fn_zone *zone;
	int bucket;
	fib_node *fn;
	fib_alias *fa;
	u32 prefix;
	u32 mask;
	loff_t pos;
	unsigned int genid;
};

__BEGIN_C
fib_alias *fib_get_first(fib_iter_state *iter);
fib_alias *fib_get_next(fib_iter_state *iter);
fib_alias *fib_get_idx(fib_iter_state *iter, loff_t pos);
__END_C
