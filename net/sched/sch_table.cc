// What the disciplines share: size tables and rate tables (one copy per
// distinct request), and the hash of a classful discipline's classes.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/netlink.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Keeps reference-counted lists of size tables and rate tables, so that disciplines can share
// them, and a growing hash from class id to class. A get adds a reference to a matching entry or
// lists a new one with a count of 1; the matching put frees the entry when its count reaches zero.
// The size-table list has its own spinlock. The rate-table list and the class hash rely on their
// callers for exclusion, except for the lock qdisc_class_hash_grow takes around its table swap.
LIST_HEAD(qdisc_stab_list);
DEFINE_SPINLOCK(qdisc_stab_lock);
qdisc_rate_table *qdisc_rtab_list;

const nla_rule stab_policy[TCA_STAB_MAX + 1] = {
	[TCA_STAB_UNSPEC] = {},
	[TCA_STAB_BASE] = {},
	[TCA_STAB_DATA] = {PT_BINARY, 0},
};

// kmalloc does not clear memory, so each bucket is emptied by hand before anyone follows it.
hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
	auto *h = (hlist_head *)kmalloc(n * sizeof(hlist_head), GFP_KERNEL);
	if (h)
		for (unsigned int i = 0; i < n; i++)
			h[i].first = nullptr;
	return h;
}

} // namespace

extern "C" {

// Returns a table holding one reference for the caller, or an ERR_PTR, but never null. The
// attributes are nested inside opt.
qdisc_size_table *qdisc_get_stab(const nla_header *opt)
{
	nla_header *tb[TCA_STAB_MAX + 1];
	int err = nla_parse(tb, TCA_STAB_MAX, (const nla_header *)nla_data(opt), nla_len(opt), stab_policy);
	if (err < 0)
		return ERR_PTR(err);
	if (!tb[TCA_STAB_BASE] || nla_len(tb[TCA_STAB_BASE]) < (int)sizeof(tc_sizespec))
		return ERR_PTR(-EINVAL);
	auto *s = (const tc_sizespec *)nla_data(tb[TCA_STAB_BASE]);
	const u16 *tab = nullptr;
	if (s->tsize > 0) {
		if (!tb[TCA_STAB_DATA])
			return ERR_PTR(-EINVAL);
		tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
		// The data must be exactly as long as tsize says, 1024 bytes for a tsize of 512, because
		// the compare and the copy below read datalen bytes from it.
		if ((unsigned)nla_len(tb[TCA_STAB_DATA]) != s->tsize * sizeof(u16))
			return ERR_PTR(-EINVAL);
	}
	size_t datalen = (size_t)s->tsize * sizeof(u16);

	spin_lock(&qdisc_stab_lock);
	qdisc_size_table *stab;
	list_for_each_entry(stab, &qdisc_stab_list, list) {
		if (memcmp(&stab->szopts, s, sizeof(*s)))
			continue;
		if (datalen && memcmp(stab->data, tab, datalen))
			continue;
		stab->refcnt++;
		spin_unlock(&qdisc_stab_lock);
		return stab;
	}
	// Unlocked before the allocation, since a GFP_KERNEL kmalloc may sleep and that is not allowed
	// under a spinlock.
	spin_unlock(&qdisc_stab_lock);

	stab = (qdisc_size_table *)kmalloc(sizeof(*stab) + datalen, GFP_KERNEL);
	if (!stab)
		return ERR_PTR(-ENOMEM);
	stab->refcnt = 1;
	stab->szopts = *s;
	if (datalen)
		memcpy(stab->data, tab, datalen);
	spin_lock(&qdisc_stab_lock);
	list_add_tail(&stab->list, &qdisc_stab_list);
	spin_unlock(&qdisc_stab_lock);
	return stab;
}

// Accepts null. The count drops and the entry leaves the list under the lock the search takes, so
// a search cannot pick up a table about to be freed.
void qdisc_put_stab(qdisc_size_table *tab)
{
	if (!tab)
		return;
	spin_lock(&qdisc_stab_lock);
	if (--tab->refcnt == 0) {
		list_del(&tab->list);
		kfree(tab);
	}
	spin_unlock(&qdisc_stab_lock);
}

// Translates a packet length through the table. With overhead 24, cell_align 0 and cell_log 3,
// 1000 bytes give slot 1024 >> 3 = 128, and data[128] is then shifted by size_log. A slot past the
// end is extrapolated: slot 600 of 512 gives data[511] * 1 + data[88]. The result is at least 1,
// even with a negative overhead.
unsigned int qdisc_stab_len(unsigned int pktlen, const qdisc_size_table *stab)
{
	int len = (int)pktlen + stab->szopts.overhead;
	const tc_sizespec &s = stab->szopts;
	if (s.tsize > 0) {
		int slot = len + s.cell_align;
		if (slot < 0)
			slot = 0;
		slot >>= s.cell_log;
		if ((unsigned)slot < s.tsize)
			len = stab->data[slot];
		else
			len = (int)(stab->data[s.tsize - 1] * ((unsigned)slot / s.tsize) +
				    stab->data[(unsigned)slot % s.tsize]);
		len <<= s.size_log;
	}
	return len < 1 ? 1 : (unsigned)len;
}

// The list is searched first, so a null tab still succeeds when an equal rate spec is listed. Null
// is returned for unusable parameters and for lack of memory alike. No lock is taken: callers must
// keep gets and puts apart.
qdisc_rate_table *qdisc_get_rtab(const tc_ratespec *r, const nla_header *tab)
{
	for (qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (memcmp(&rtab->rate, r, sizeof(*r)) == 0) {
			rtab->refcnt++;
			return rtab;
		}
	}
	if (!tab || r->rate == 0 || r->cell_log == 0 || nla_len(tab) != TC_RTAB_SIZE)
		return nullptr;
	auto *rtab = (qdisc_rate_table *)kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL);
	if (!rtab)
		return nullptr;
	rtab->rate = *r;
	rtab->refcnt = 1;
	memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
	rtab->next = qdisc_rtab_list;
	qdisc_rtab_list = rtab;
	return rtab;
}

void qdisc_put_rtab(qdisc_rate_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	for (qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
		if (*rtabp == tab) {
			*rtabp = tab->next;
			kfree(tab);
			return;
		}
	}
}

// The size starts as a power of two and only doubles, so hashsize - 1 always works as the bucket
// mask.
int qdisc_class_hash_init(Qdisc_class_hash *clhash)
{
	constexpr unsigned int size = 4;
	clhash->hash = qdisc_class_hash_alloc(size);
	if (!clhash->hash)
		return -ENOMEM;
	clhash->hashsize = size;
	clhash->hashmask = size - 1;
	clhash->hashelems = 0;
	return 0;
}

// Moves every class to the new table; the old one is returned to be freed.
static hlist_head *qdisc_class_rehash(Qdisc_class_hash *clhash, hlist_head *nhash, unsigned int nsize)
{
	unsigned int nmask = nsize - 1;
	for (unsigned int i = 0; i < clhash->hashsize; i++) {
		hlist_node *n = clhash->hash[i].first;
		while (n) {
			// Read before hlist_add_head overwrites n->next with the new chain.
			hlist_node *next = n->next;
			auto *cl = hlist_entry(n, Qdisc_class_common, hnode);
			hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash(cl->classid, nmask)]);
			n = next;
		}
	}
	hlist_head *ohash = clhash->hash;
	clhash->hash = nhash;
	clhash->hashsize = nsize;
	clhash->hashmask = nmask;
	return ohash;
}

// Under the qdisc's lock when there is one: a hash not yet published
// needs none.
void qdisc_class_hash_grow(Qdisc *sch, Qdisc_class_hash *clhash)
{
	// Grows above three quarters full: with 4 buckets, 3 classes stay (12 <= 12) and a fourth
	// doubles the table to 8.
	if (clhash->hashelems * 4 <= clhash->hashsize * 3)
		return;
	unsigned int nsize = clhash->hashsize * 2;
	hlist_head *nhash = qdisc_class_hash_alloc(nsize);
	// Growing is optional: without memory the old table stays in use and its chains get longer.
	if (!nhash)
		return;
	hlist_head *ohash;
	if (sch) {
		spin_lock_bh(qdisc_lock(sch));
		ohash = qdisc_class_rehash(clhash, nhash, nsize);
		spin_unlock_bh(qdisc_lock(sch));
	} else {
		ohash = qdisc_class_rehash(clhash, nhash, nsize);
	}
	kfree(ohash);
}

// Frees the buckets only; the classes remain their owner's.
void qdisc_class_hash_destroy(Qdisc_class_hash *clhash)
{
	kfree(clhash->hash);
	clhash->hash = nullptr;
}

// Ids are not checked for duplicates. New classes go to the head, so of two in the table with one
// id, qdisc_class_find meets the later insertion first, until a rehash reorders the chains.
void qdisc_class_hash_insert(Qdisc_class_hash *clhash, Qdisc_class_common *cl)
{
	INIT_HLIST_NODE(&cl->hnode);
	hlist_add_head(&cl->hnode, &clhash->hash[qdisc_class_hash(cl->classid, clhash->hashmask)]);
	clhash->hashelems++;
}

void qdisc_class_hash_remove(Qdisc_class_hash *clhash, Qdisc_class_common *cl)
{
	hlist_del(&cl->hnode);
	clhash->hashelems--;
}

Qdisc_class_common *qdisc_class_find(const Qdisc_class_hash *hash, u32 id)
{
	for (hlist_node *n = hash->hash[qdisc_class_hash(id, hash->hashmask)].first; n; n = n->next) {
		auto *cl = hlist_entry(n, Qdisc_class_common, hnode);
		if (cl->classid == id)
			return cl;
	}
	return nullptr;
}

// The flag limits the warning to one per discipline.
void qdisc_warn_nonwc(const char *txt, Qdisc *qdisc)
{
	if (!(qdisc->flags & TCQ_F_WARN_NONWC)) {
		printk(KERN_WARNING "%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id,
		       qdisc->handle >> 16);
		qdisc->flags |= TCQ_F_WARN_NONWC;
	}
}

} // extern "C"
