// The hash-zone table: one zone of hashed prefixes per prefix length,
// searched from the longest prefix down.
#include "net/ip_fib.h"
#include "net/ipv4/fib_lookup.h"
#include "net/netlink.h"
#include "net/route.h"
#include "vorix/errno.h"
#include "vorix/inetdevice.h"
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Stores routes by prefix length: a table has up to 33 zones, a zone hashes its prefixes to nodes,
// and a node lists the aliases that differ in tos, priority or route data. Lookup walks the zones
// from longest prefix to shortest and lets fib_semantic_match decide among a node's aliases.
// Changes prepare memory outside fib_hash_lock, link or unlink under its write side and raise
// fib_hash_genid, by which the route listing knows whether its saved position still holds.
// Insertion requires RTNL. fib_hash_table wires these functions into the fib_table that the front
// end calls.
struct fib_node {
	hlist_node fn_hash;
	list_head fn_alias;
	u32 fn_key;
	// Spares a separate allocation for the node's first alias. It is free exactly when its fa_info
	// is null, and it lives and dies with the node.
	fib_alias fn_embedded_alias;
};

// Holds the prefixes of one length. fz_order is that length and fz_nent counts nodes, not aliases.
// fz_divisor is a power of two and fz_hashmask is one less, so the two must change together with
// fz_hash.
struct fn_zone {
	fn_zone *fz_next;
	hlist_head *fz_hash;
	int fz_nent;
	int fz_divisor;
	u32 fz_hashmask;
	int fz_order;
	u32 fz_mask;
};
#define FZ_MAX_DIVISOR ((int)(PAGE_SIZE / sizeof(hlist_head)))

struct fn_hash {
	// Indexed by prefix length 0 to 32 for direct access, while fn_zone_list links the same zones
	// in search order. A zone that becomes empty stays in both until the table is freed.
	fn_zone *fn_zones[33];
	fn_zone *fn_zone_list;
};

DEFINE_RWLOCK(fib_hash_lock);
// Raised under the write lock with each change to zones, buckets or aliases. Readers that kept
// pointers between two locked sections compare it before using them.
unsigned int fib_hash_genid;

static kmem_cache *fn_hash_kmem;
static kmem_cache *fn_alias_kmem;

static inline u32 fn_hash_idx(u32 key, const fn_zone *fz)
{
	// The zone of the default route has one chain (and a shift by 32
	// would not be one).
	u32 h = fz->fz_order ? __builtin_bswap32(key) >> (32 - fz->fz_order) : 0;
	h ^= (h >> 20);
	h ^= (h >> 10);
	h ^= (h >> 5);
	h &= fz->fz_hashmask;
	return h;
}

static inline u32 fz_key(u32 dst, const fn_zone *fz) { return dst & fz->fz_mask; }

static hlist_head *fz_hash_alloc(int divisor)
{
	unsigned long size = (unsigned long)divisor * sizeof(hlist_head);
	// Up to a page comes from the slab, more from whole pages, zeroed either way so the chains
	// start empty. fz_hash_free repeats this test, so it must be given the divisor used here.
	if (size <= PAGE_SIZE)
		return (hlist_head *)kzalloc(size, GFP_KERNEL);
	return (hlist_head *)alloc_pages_exact(size, GFP_KERNEL | __GFP_ZERO);
}

static void fz_hash_free(hlist_head *hash, int divisor)
{
	unsigned long size = (unsigned long)divisor * sizeof(hlist_head);
	if (size <= PAGE_SIZE)
		kfree(hash);
	else
		free_pages_exact(hash, size);
}

// Relinks the existing nodes without allocating, so it cannot fail halfway. The new array and mask
// must already be in fz, because fn_hash_idx reads them.
static void fn_rebuild_zone(fn_zone *fz, hlist_head *old_ht, int old_divisor)
{
	for (int i = 0; i < old_divisor; i++) {
		hlist_node *n = old_ht[i].first;
		while (n) {
			// Saved first, since hlist_add_head overwrites the node's next pointer.
			hlist_node *next = n->next;
			fib_node *f = container_of(n, fib_node, fn_hash);
			hlist_del(&f->fn_hash);
			hlist_add_head(&f->fn_hash, &fz->fz_hash[fn_hash_idx(f->fn_key, fz)]);
			n = next;
		}
	}
}

static void fn_rehash_zone(fn_zone *fz)
{
	int old_divisor = fz->fz_divisor;
	int new_divisor;
	switch (old_divisor) {
	case 16:
		// Grows from 16 to 256 to 1024 buckets and doubles from there, up to 1 << 24.
		new_divisor = 256;
		break;
	case 256:
		new_divisor = 1024;
		break;
	default:
		if ((old_divisor << 1) > (1 << 24)) {
			printk("<2>route.c: bad divisor %d!\n", old_divisor);
			return;
		}
		new_divisor = old_divisor << 1;
		break;
	}
	hlist_head *ht = fz_hash_alloc(new_divisor);
	// Running out of memory is no error here: the zone keeps its old array, only with longer
	// chains.
	if (!ht)
		return;
	// The lock covers swapping and refilling, as a reader in between would miss prefixes.
	// Allocation stays outside because it may sleep, and the old array is freed once no reader can
	// be in it.
	write_lock_bh(&fib_hash_lock);
	hlist_head *old_ht = fz->fz_hash;
	fz->fz_hash = ht;
	fz->fz_hashmask = (u32)(new_divisor - 1);
	fz->fz_divisor = new_divisor;
	fn_rebuild_zone(fz, old_ht, old_divisor);
	fib_hash_genid++;
	write_unlock_bh(&fib_hash_lock);
	fz_hash_free(old_ht, old_divisor);
}

static void fn_free_node(fib_node *f) { kmem_cache_free(fn_hash_kmem, f); }

// The alias must already be off its list. This drops its route data and must run before
// fn_free_node, because an embedded alias is part of the node and is only marked free.
static void fn_free_alias(fib_alias *fa, fib_node *f)
{
	fib_release_info(fa->fa_info);
	if (fa == &f->fn_embedded_alias)
		fa->fa_info = nullptr;
	else
		kmem_cache_free(fn_alias_kmem, fa);
}

static fn_zone *fn_new_zone(fn_hash *table, int z)
{
	auto *fz = (fn_zone *)kzalloc(sizeof(fn_zone), GFP_KERNEL);
	if (!fz)
		return nullptr;
	// The default route has a single possible key, so its zone needs one bucket; the others start
	// with 16.
	fz->fz_divisor = z ? 16 : 1;
	fz->fz_hashmask = (u32)(fz->fz_divisor - 1);
	fz->fz_hash = fz_hash_alloc(fz->fz_divisor);
	if (!fz->fz_hash) {
		kfree(fz);
		return nullptr;
	}
	fz->fz_order = z;
	fz->fz_mask = inet_make_mask(z);

	// The zone list runs from the longest prefix to the shortest.
	int i;
	// Finds the nearest longer zone in use. With zones 32, 24 and 8 present, a new zone 16 stops
	// at 24 and is linked between 24 and 8. If there is none, the new zone becomes the head.
	for (i = z + 1; i <= 32; i++)
		if (table->fn_zones[i])
			break;
	write_lock_bh(&fib_hash_lock);
	if (i > 32) {
		fz->fz_next = table->fn_zone_list;
		table->fn_zone_list = fz;
	} else {
		fz->fz_next = table->fn_zones[i]->fz_next;
		table->fn_zones[i]->fz_next = fz;
	}
	table->fn_zones[z] = fz;
	fib_hash_genid++;
	write_unlock_bh(&fib_hash_lock);
	return fz;
}

// Returns 0 for a hit, a negative error if the matching route itself refuses, and 1 if nothing
// fits.
static int fn_hash_lookup(fib_table *tb, const flowi *flp, fib_result *res)
{
	auto *t = (fn_hash *)tb->tb_data;
	int err = 1;
	read_lock(&fib_hash_lock);
	for (fn_zone *fz = t->fn_zone_list; fz; fz = fz->fz_next) {
		u32 k = fz_key(flp->fl4_dst, fz);
		hlist_head *head = &fz->fz_hash[fn_hash_idx(k, fz)];
		for (hlist_node *n = head->first; n; n = n->next) {
			fib_node *f = container_of(n, fib_node, fn_hash);
			if (f->fn_key != k)
				continue;
			// A positive result means the prefix fits but none of its aliases does, so the search
			// goes on to shorter prefixes. Zero or a negative value ends it.
			err = fib_semantic_match(&f->fn_alias, flp, res, fz->fz_order);
			if (err <= 0)
				goto out;
		}
	}
	err = 1;
out:
	read_unlock(&fib_hash_lock);
	return err;
}

// Picks among the gateway default routes of equal standing, replacing res->fi by one whose gateway
// still seems usable. order numbers the candidates from 0, and tb_default remembers the chosen
// number for the next call, with -1 for none.
static void fn_hash_select_default(fib_table *tb, const flowi *flp, fib_result *res)
{
	int order = -1, last_idx = -1;
	fib_info *fi = nullptr, *last_resort = nullptr;
	auto *t = (fn_hash *)tb->tb_data;
	fn_zone *fz = t->fn_zones[0];
	if (!fz)
		return;
	read_lock(&fib_hash_lock);
	// Bucket 0 is the only one, since zone 0 never grows.
	for (hlist_node *n = fz->fz_hash[0].first; n; n = n->next) {
		fib_node *f = container_of(n, fib_node, fn_hash);
		fib_alias *fa;
		list_for_each_entry(fa, &f->fn_alias, fa_list)
		{
			fib_info *next_fi = fa->fa_info;
			// Candidates share the scope of the route found, are unicast, have no higher priority
			// value and use a gateway on the link.
			if (fa->fa_scope != res->scope || fa->fa_type != RTN_UNICAST)
				continue;
			if (next_fi->fib_priority > res->fi->fib_priority)
				break;
			if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
				continue;
			fib_alias_accessed(fa);
			// A candidate is tested when the next one turns up: with A, B and C, A is tested on
			// reaching B, B on reaching C, and C after the loop. If the first candidate is not the
			// route the lookup found, no choice is made.
			if (!fi) {
				if (next_fi != res->fi)
					break;
			} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
				// The result owns a reference, so a change of route drops the old one and takes
				// one on the new.
				fib_info_put(res->fi);
				res->fi = fi;
				atomic_inc(&fi->fib_clntref);
				tb->tb_default = order;
				goto out;
			}
			fi = next_fi;
			order++;
		}
	}
	// With one candidate or none there is nothing to choose, and res keeps the route it came with.
	if (order <= 0 || !fi) {
		tb->tb_default = -1;
		goto out;
	}
	if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
		fib_info_put(res->fi);
		res->fi = fi;
		atomic_inc(&fi->fib_clntref);
		tb->tb_default = order;
		goto out;
	}
	// No candidate passed, so the fallback recorded by fib_detect_death is used, if it named one.
	if (last_idx >= 0) {
		fib_info_put(res->fi);
		res->fi = last_resort;
		if (last_resort)
			atomic_inc(&last_resort->fib_clntref);
	}
	tb->tb_default = last_idx;
out:
	read_unlock(&fib_hash_lock);
}

static fib_node *fib_find_node(fn_zone *fz, u32 key)
{
	hlist_head *head = &fz->fz_hash[fn_hash_idx(key, fz)];
	for (hlist_node *n = head->first; n; n = n->next) {
		fib_node *f = container_of(n, fib_node, fn_hash);
		if (f->fn_key == key)
			return f;
	}
	return nullptr;
}

static int fn_hash_insert(fib_table *tb, fib_config *cfg)
{
	// Reached through tb_insert from the route changes, all under RTNL.
	ASSERT_RTNL();
	auto *table = (fn_hash *)tb->tb_data;
	fib_node *new_f = nullptr;
	fib_node *f;
	fib_alias *fa, *new_fa;
	fn_zone *fz;
	fib_info *fi;
	u8 tos = cfg->fc_tos;
	u32 key;
	int err;

	if (cfg->fc_dst_len > 32)
		return -EINVAL;
	fz = table->fn_zones[cfg->fc_dst_len];
	if (!fz && !(fz = fn_new_zone(table, cfg->fc_dst_len)))
		return -ENOBUFS;
	key = 0;
	if (cfg->fc_dst) {
		if (cfg->fc_dst & ~fz->fz_mask)
			return -EINVAL;
		key = fz_key(cfg->fc_dst, fz);
	}
	// From here on fi is a reference this function owns. It passes to the alias on success and is
	// released at out otherwise.
	fi = fib_create_info(cfg);
	if (IS_ERR(fi))
		return (int)PTR_ERR(fi);

	// Grows once there are more than two nodes per bucket, so with 16 buckets from the 33rd node
	// on. A zone that cannot have more prefixes than buckets is left alone, such as length 4 with
	// its 16. Length 32 is tested first because 1 << 32 is undefined for an int.
	if (fz->fz_nent > (fz->fz_divisor << 1) && fz->fz_divisor < (1 << 24) &&
	    (cfg->fc_dst_len == 32 || (1 << cfg->fc_dst_len) > fz->fz_divisor))
		fn_rehash_zone(fz);

	f = fib_find_node(fz, key);
	fa = f ? fib_find_alias(&f->fn_alias, tos, fi->fib_priority) : nullptr;

	// fib_find_alias may return merely the place where the new alias belongs, so equal tos and
	// priority are checked again here.
	if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
		fib_alias *fa_first, *fa_match = nullptr;
		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;
		fa_first = fa;
		// Steps back one entry so that the continuing loop begins with fa itself.
		fa = list_entry(fa->fa_list.prev, fib_alias, fa_list);
		list_for_each_entry_continue(fa, &f->fn_alias, fa_list)
		{
			if (fa->fa_tos != tos)
				break;
			if (fa->fa_info->fib_priority != fi->fib_priority)
				break;
			// Only this is a true duplicate: same type, same scope and the very same fib_info.
			if (fa->fa_type == cfg->fc_type && fa->fa_scope == cfg->fc_scope && fa->fa_info == fi) {
				fa_match = fa;
				break;
			}
		}
		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			fa = fa_first;
			// Replacing a route by itself succeeds if it is already first in its group; if it
			// stands further back, -EEXIST remains.
			if (fa_match) {
				if (fa == fa_match)
					err = 0;
				goto out;
			}
			write_lock_bh(&fib_hash_lock);
			// The first alias of the group is rewritten in place, so its position is kept. The old
			// route data is released only after the lock is dropped.
			fib_info *fi_drop = fa->fa_info;
			fa->fa_info = fi;
			fa->fa_type = cfg->fc_type;
			fa->fa_scope = cfg->fc_scope;
			u8 state = fa->fa_state;
			fa->fa_state &= ~FA_S_ACCESSED;
			fib_hash_genid++;
			write_unlock_bh(&fib_hash_lock);
			fib_release_info(fi_drop);
			if (state & FA_S_ACCESSED)
				rt_cache_flush(cfg->nl_net, -1);
			rtmsg_fib(RTM_NEWROUTE, key, fa, cfg->fc_dst_len, tb->tb_id, cfg, NLM_F_REPLACE);
			return 0;
		}
		// A duplicate leaves with the -EEXIST set above, even when appending was asked for.
		if (fa_match)
			goto out;
		// After the loop fa stands just behind the group, which is where an appended route goes.
		// Without the flag the new route goes in front of the group.
		if (!(cfg->fc_nlflags & NLM_F_APPEND))
			fa = fa_first;
	}

	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;

	err = -ENOBUFS;
	if (!f) {
		new_f = (fib_node *)kmem_cache_zalloc(fn_hash_kmem, GFP_KERNEL);
		if (!new_f)
			goto out;
		INIT_HLIST_NODE(&new_f->fn_hash);
		INIT_LIST_HEAD(&new_f->fn_alias);
		new_f->fn_key = key;
		f = new_f;
	}
	new_fa = &f->fn_embedded_alias;
	// A new node comes zeroed, so its embedded alias is free. That is why a failed alias
	// allocation can only happen on an existing node.
	if (new_fa->fa_info) {
		new_fa = (fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
		if (!new_fa)
			goto out;
	}
	new_fa->fa_info = fi;
	new_fa->fa_tos = tos;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_scope = cfg->fc_scope;
	new_fa->fa_state = 0;

	write_lock_bh(&fib_hash_lock);
	if (new_f)
		hlist_add_head(&new_f->fn_hash, &fz->fz_hash[fn_hash_idx(key, fz)]);
	// Adding at the tail of an entry places the new alias directly before it. With no fa it goes
	// to the end of the node's list.
	list_add_tail(&new_fa->fa_list, fa ? &fa->fa_list : &f->fn_alias);
	fib_hash_genid++;
	write_unlock_bh(&fib_hash_lock);

	if (new_f)
		fz->fz_nent++;
	rt_cache_flush(cfg->nl_net, -1);
	rtmsg_fib(RTM_NEWROUTE, key, new_fa, cfg->fc_dst_len, tb->tb_id, cfg, 0);
	return 0;

out:
	if (new_f)
		kmem_cache_free(fn_hash_kmem, new_f);
	fib_release_info(fi);
	return err;
}

// Removes the first alias that fits. Zero in fc_type or fc_protocol and RT_SCOPE_NOWHERE in
// fc_scope match anything, while tos must be equal. No fitting route gives -ESRCH.
static int fn_hash_delete(fib_table *tb, fib_config *cfg)
{
	auto *table = (fn_hash *)tb->tb_data;
	if (cfg->fc_dst_len > 32)
		return -EINVAL;
	fn_zone *fz = table->fn_zones[cfg->fc_dst_len];
	if (!fz)
		return -ESRCH;
	u32 key = 0;
	if (cfg->fc_dst) {
		if (cfg->fc_dst & ~fz->fz_mask)
			return -EINVAL;
		key = fz_key(cfg->fc_dst, fz);
	}
	fib_node *f = fib_find_node(fz, key);
	fib_alias *fa = f ? fib_find_alias(&f->fn_alias, cfg->fc_tos, 0) : nullptr;
	if (!fa)
		return -ESRCH;

	fib_alias *fa_to_delete = nullptr;
	fa = list_entry(fa->fa_list.prev, fib_alias, fa_list);
	list_for_each_entry_continue(fa, &f->fn_alias, fa_list)
	{
		fib_info *fi = fa->fa_info;
		if (fa->fa_tos != cfg->fc_tos)
			break;
		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_scope == cfg->fc_scope) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
			fa_to_delete = fa;
			break;
		}
	}
	if (!fa_to_delete)
		return -ESRCH;

	fa = fa_to_delete;
	// Announced while the alias is still intact, because it is freed below.
	rtmsg_fib(RTM_DELROUTE, key, fa, cfg->fc_dst_len, tb->tb_id, cfg, 0);
	int kill_fn = 0;
	write_lock_bh(&fib_hash_lock);
	list_del(&fa->fa_list);
	// A node without aliases must not stay in the chain, so both are unlinked under one lock.
	if (list_empty(&f->fn_alias)) {
		hlist_del(&f->fn_hash);
		kill_fn = 1;
	}
	fib_hash_genid++;
	write_unlock_bh(&fib_hash_lock);
	// An alias no lookup has used cannot be behind a cached route, so the flush is saved.
	if (fa->fa_state & FA_S_ACCESSED)
		rt_cache_flush(cfg->nl_net, -1);
	fn_free_alias(fa, f);
	if (kill_fn) {
		fn_free_node(f);
		fz->fz_nent--;
	}
	return 0;
}

// Removes the aliases of one bucket whose route data is marked dead and returns their number. The
// write lock is taken per alias, so readers get in between removals.
static int fn_flush_list(fn_zone *fz, int idx)
{
	hlist_head *head = &fz->fz_hash[idx];
	int found = 0;
	hlist_node *n = head->first;
	while (n) {
		hlist_node *next = n->next;
		fib_node *f = container_of(n, fib_node, fn_hash);
		fib_alias *fa, *fa_node;
		int kill_f = 0;
		list_for_each_entry_safe(fa, fa_node, &f->fn_alias, fa_list)
		{
			fib_info *fi = fa->fa_info;
			if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
				write_lock_bh(&fib_hash_lock);
				list_del(&fa->fa_list);
				if (list_empty(&f->fn_alias)) {
					hlist_del(&f->fn_hash);
					kill_f = 1;
				}
				fib_hash_genid++;
				write_unlock_bh(&fib_hash_lock);
				fn_free_alias(fa, f);
				found++;
			}
		}
		// Freed only after the loop, which still uses the list head inside the node to recognise
		// its end.
		if (kill_f) {
			fn_free_node(f);
			fz->fz_nent--;
		}
		n = next;
	}
	return found;
}

static int fn_hash_flush(fib_table *tb)
{
	auto *table = (fn_hash *)tb->tb_data;
	int found = 0;
	for (fn_zone *fz = table->fn_zone_list; fz; fz = fz->fz_next)
		for (int i = fz->fz_divisor - 1; i >= 0; i--)
			found += fn_flush_list(fz, i);
	return found;
}

static int fn_hash_dump(fib_table *tb, sk_buff *skb, netlink_callback *cb)
{
	auto *table = (fn_hash *)tb->tb_data;
	// args[2] zone, args[3] bucket, args[4] position in the bucket's aliases.
	int m = 0;
	int s_m = (int)cb->args[2];
	read_lock(&fib_hash_lock);
	for (fn_zone *fz = table->fn_zone_list; fz; fz = fz->fz_next, m++) {
		if (m < s_m)
			continue;
		// The saved bucket and alias apply only at the place where the last call stopped; later
		// zones and buckets start from 0.
		int s_h = (m == s_m) ? (int)cb->args[3] : 0;
		for (int h = s_h; h < fz->fz_divisor; h++) {
			int s_i = (m == s_m && h == s_h) ? (int)cb->args[4] : 0;
			int i = 0;
			for (hlist_node *n = fz->fz_hash[h].first; n; n = n->next) {
				fib_node *f = container_of(n, fib_node, fn_hash);
				fib_alias *fa;
				list_for_each_entry(fa, &f->fn_alias, fa_list)
				{
					if (i < s_i) {
						i++;
						continue;
					}
					// A negative result means this alias did not fit. Its own position is saved,
					// so the next call sends it first.
					if (fib_dump_info(skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
							  tb->tb_id, fa->fa_type, fa->fa_scope, f->fn_key, fz->fz_order,
							  fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
						cb->args[2] = m;
						cb->args[3] = h;
						cb->args[4] = i;
						read_unlock(&fib_hash_lock);
						return -1;
					}
					i++;
				}
			}
			s_i = 0;
		}
	}
	read_unlock(&fib_hash_lock);
	cb->args[2] = m;
	cb->args[3] = 0;
	cb->args[4] = 0;
	return (int)skb->len;
}

void fib_hash_init(void)
{
	// SLAB_PANIC stops the system if a cache cannot be made, so neither pointer is checked.
	fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(fib_node), 0, SLAB_PANIC, nullptr);
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
}

fib_table *fib_hash_table(u32 id)
{
	// One zeroed block holds the table and, at tb_data, its fn_hash, so the zones start out absent
	// and one kfree releases both.
	auto *tb = (fib_table *)kzalloc(sizeof(fib_table) + sizeof(fn_hash), GFP_KERNEL);
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_default = -1;
	tb->tb_lookup = fn_hash_lookup;
	tb->tb_insert = fn_hash_insert;
	tb->tb_delete = fn_hash_delete;
	tb->tb_flush = fn_hash_flush;
	tb->tb_select_default = fn_hash_select_default;
	tb->tb_dump = fn_hash_dump;
	return tb;
}

// Takes no lock, so the table must already be unreachable; ip_fib_net_exit unlinks it first.
// Zones, nodes and aliases go with it, and each alias gives up its route data.
void fib_hash_free(fib_table *tb)
{
	auto *table = (fn_hash *)tb->tb_data;
	fn_zone *fz = table->fn_zone_list;
	while (fz) {
		fn_zone *next = fz->fz_next;
		for (int h = 0; h < fz->fz_divisor; h++) {
			hlist_node *n = fz->fz_hash[h].first;
			while (n) {
				hlist_node *nn = n->next;
				fib_node *f = container_of(n, fib_node, fn_hash);
				fib_alias *fa, *tmp;
				list_for_each_entry_safe(fa, tmp, &f->fn_alias, fa_list)
				{
					list_del(&fa->fa_list);
					fn_free_alias(fa, f);
				}
				fn_free_node(f);
				n = nn;
			}
		}
		fz_hash_free(fz->fz_hash, fz->fz_divisor);
		kfree(fz);
		fz = next;
	}
	kfree(tb);
}

// The main table's routes for the "route" file, in zone, bucket and list
// order: calls show for each alias while it answers 0.
int fib_hash_walk(fib_table *tb, int (*show)(void *arg, u32 prefix, u32 mask, fib_alias *fa), void *arg)
{
	auto *table = (fn_hash *)tb->tb_data;
	int err = 0;
	read_lock(&fib_hash_lock);
	for (fn_zone *fz = table->fn_zone_list; fz && !err; fz = fz->fz_next)
		for (int h = 0; h < fz->fz_divisor && !err; h++)
			for (hlist_node *n = fz->fz_hash[h].first; n && !err; n = n->next) {
				fib_node *f = container_of(n, fib_node, fn_hash);
				fib_alias *fa;
				list_for_each_entry(fa, &f->fn_alias, fa_list)
				{
					// Called with the read lock held, so show must not change the tables. A
					// nonzero answer leaves this loop, stops the outer ones through err and is
					// returned.
					err = show(arg, f->fn_key, fz->fz_mask, fa);
					if (err)
						break;
				}
			}
	read_unlock(&fib_hash_lock);
	return err;
}

// The "route" listing's walk over a table, one alias at a time, from the
// first alias of node n of bucket h of zone fz (n null: the bucket's head).
static fib_alias *fib_iter_scan(fib_iter_state *iter, fn_zone *fz, int h, hlist_node *n)
{
	// Start values count only for the first round; moving on resets bucket and node.
	for (; fz; fz = fz->fz_next, h = 0, n = nullptr) {
		for (; h < fz->fz_divisor; h++, n = nullptr) {
			for (n = n ? n : fz->fz_hash[h].first; n; n = n->next) {
				fib_node *f = container_of(n, fib_node, fn_hash);
				if (list_empty(&f->fn_alias))
					continue;
				iter->zone = fz;
				iter->bucket = h;
				iter->fn = f;
				iter->fa = list_first_entry(&f->fn_alias, fib_alias, fa_list);
				iter->prefix = f->fn_key;
				iter->mask = fz->fz_mask;
				return iter->fa;
			}
		}
	}
	iter->fa = nullptr;
	return nullptr;
}

fib_alias *fib_get_first(fib_iter_state *iter)
{
	// Remembered under the lock held by the caller, so fib_get_idx can tell whether the saved
	// pointers are still usable.
	iter->genid = fib_hash_genid;
	iter->pos = 0;
	iter->fa = nullptr;
	if (!iter->table)
		return nullptr;
	return fib_iter_scan(iter, ((fn_hash *)iter->table->tb_data)->fn_zone_list, 0, nullptr);
}

fib_alias *fib_get_next(fib_iter_state *iter)
{
	if (!iter->fa)
		return nullptr;
	iter->pos++;
	// Stays within the node while aliases remain, then tries the rest of the chain, the next
	// bucket and finally the next zone. At the end iter->fa becomes null, and further calls return
	// null.
	if (iter->fa->fa_list.next != &iter->fn->fn_alias) {
		iter->fa = list_entry(iter->fa->fa_list.next, fib_alias, fa_list);
		return iter->fa;
	}
	fn_zone *fz = iter->zone;
	hlist_node *n = iter->fn->fn_hash.next;
	if (n)
		return fib_iter_scan(iter, fz, iter->bucket, n);
	if (iter->bucket + 1 < fz->fz_divisor)
		return fib_iter_scan(iter, fz, iter->bucket + 1, nullptr);
	return fib_iter_scan(iter, fz->fz_next, 0, nullptr);
}

// Alias number pos: onward from where the last read stopped while the
// tables are unchanged, else from the first.
fib_alias *fib_get_idx(fib_iter_state *iter, loff_t pos)
{
	fib_alias *fa;
	// The walk only goes forward, so an earlier position starts over. At saved position 40, asking
	// for 41 takes one step, but asking for 39 begins again at 0.
	if (iter->fa && iter->genid == fib_hash_genid && iter->pos <= pos)
		fa = iter->fa;
	else
		fa = fib_get_first(iter);
	while (fa && iter->pos < pos)
		fa = fib_get_next(iter);
	return fa;
}

// For tests: the bucket count of a table's zone of one prefix length.
int fib_hash_zone_divisor(fib_table *tb, int order)
{
	auto *table = (fn_hash *)tb->tb_data;
	// A length without a zone reports 0; order must lie between 0 and 32.
	return table->fn_zones[order] ? table->fn_zones[order]->fz_divisor : 0;
}
