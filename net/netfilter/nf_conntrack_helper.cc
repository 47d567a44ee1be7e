// The registry of connection helpers, found by the server side of a new
// connection, and the helper data of an entry.
#include "net/netfilter/nf_conntrack_helper.h"
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/net_namespace.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mutex.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"
#include "vorix/percpu.h"
#include "vorix/sched.h"

extern "C" {

// Finds a helper by family, protocol and server port and ties it to connections through their
// helper extension. Lookups walk the hash under RCU, while a mutex serialises registration and
// removal. Assignment stores the helper pointer in the entry, so unregistering must clear that
// pointer in every namespace as well as take the helper off the hash.
hlist_head *nf_ct_helper_hash;
EXPORT_SYMBOL(nf_ct_helper_hash);
unsigned int nf_ct_helper_hsize;
EXPORT_SYMBOL(nf_ct_helper_hsize);
unsigned int nf_ct_helper_count;
EXPORT_SYMBOL(nf_ct_helper_count);
static int nf_ct_helper_vmalloc;
static DEFINE_MUTEX(nf_ct_helper_mutex);

// The port is the tuple's source because lookups pass the reply tuple, which the server sends.
// Family 2, protocol 6 and a raw port value of 0x1500 give 0x206 ^ 0x1500 = 0x1706, which is
// bucket 262 of 512.
static unsigned int helper_hash(const nf_ct_tuple *tuple)
{
	return (((tuple->src.l3num << 8) | tuple->dst.protonum) ^ (unsigned int)tuple->src.u.all) % nf_ct_helper_hsize;
}

static nf_ct_helper_def *__nf_ct_helper_find(const nf_ct_tuple *tuple)
{
	// Spares the hash while no helper is registered, which also makes lookups cheap in that case.
	if (!nf_ct_helper_count)
		return nullptr;
	unsigned int h = helper_hash(tuple);
	for (hlist_node *n = rcu_dereference(nf_ct_helper_hash[h].first); n; n = rcu_dereference(n->next)) {
		auto *helper = hlist_entry(n, nf_ct_helper_def, hnode);
		if (helper->tuple.src.l3num == tuple->src.l3num && helper->tuple.dst.protonum == tuple->dst.protonum &&
		    helper->tuple.src.u.all == tuple->src.u.all)
			return helper;
	}
	return nullptr;
}

// The hash says nothing about names, so every bucket is searched. Call it under RCU and use the
// result only there, as nothing is pinned.
nf_ct_helper_def *__nf_conntrack_helper_find_byname(const char *name)
{
	for (unsigned int i = 0; i < nf_ct_helper_hsize; i++) {
		for (hlist_node *n = rcu_dereference(nf_ct_helper_hash[i].first); n; n = rcu_dereference(n->next)) {
			auto *h = hlist_entry(n, nf_ct_helper_def, hnode);
			if (!strcmp(h->name, name))
				return h;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(__nf_conntrack_helper_find_byname);

// Works only on an unconfirmed entry, as __nf_ct_ext_add() insists on that. The new area arrives
// zeroed, so the helper pointer starts out null.
nf_ct_help_ext *nf_ct_helper_ext_add(nf_conn *ct, gfp_t gfp)
{
	auto *help = (nf_ct_help_ext *)__nf_ct_ext_add(ct, NF_CT_EXT_HELPER, gfp);
	if (help)
		help->expectations.first = nullptr;
	return help;
}
EXPORT_SYMBOL(nf_ct_helper_ext_add);

// Looks the helper up afresh from the current reply tuple. Without a match any earlier helper is
// removed and 0 is returned, since having no helper is no error. Call it under RCU.
int __nf_ct_try_assign_helper(nf_conn *ct, gfp_t gfp)
{
	nf_ct_help_ext *help = nfct_help(ct);
	nf_ct_helper_def *helper = __nf_ct_helper_find(&ct->tuplehash[IP_CT_DIR_REPLY].tuple);
	if (!helper) {
		if (help)
			rcu_assign_pointer(help->helper, nullptr);
		return 0;
	}
	if (!help) {
		help = nf_ct_helper_ext_add(ct, gfp);
		if (!help)
			return -ENOMEM;
	} else {
		// The private area may hold the state of a previous helper, so it is cleared before the
		// new pointer is published. The list of expectations is kept.
		memset(&help->help, 0, sizeof(help->help));
	}
	rcu_assign_pointer(help->helper, helper);
	return 0;
}
EXPORT_SYMBOL(__nf_ct_try_assign_helper);

void nf_ct_helper_destroy(nf_conn *ct)
{
	nf_ct_help_ext *help = nfct_help(ct);
	if (!help)
		return;
	rcu_read_lock();
	nf_ct_helper_def *helper = rcu_dereference(help->helper);
	if (helper && helper->destroy)
		helper->destroy(ct);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_ct_helper_destroy);

// Checks what other code relies on: a policy to read, class numbers within the expecting[] array
// and a name that ends inside its buffer. Duplicates are not refused; the newest stands first in
// its bucket and is found first.
int nf_conntrack_helper_register(nf_ct_helper_def *me)
{
	BUG_ON(me->expect_policy == nullptr);
	BUG_ON(me->expect_class_max >= NF_CT_MAX_EXPECT_CLASSES);
	BUG_ON(strnlen(me->name, NF_CT_HELPER_NAME_LEN) >= NF_CT_HELPER_NAME_LEN);
	unsigned int h = helper_hash(&me->tuple);
	mutex_lock(&nf_ct_helper_mutex);
	hlist_add_head_rcu(&me->hnode, &nf_ct_helper_hash[h]);
	nf_ct_helper_count++;
	mutex_unlock(&nf_ct_helper_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_helper_register);

// Clears the pointer only if it still names this helper; the extension and its private data stay
// with the entry.
static void unhelp(nf_ct_tuple_hash *i, const nf_ct_helper_def *me)
{
	nf_conn *ct = nf_ct_tuplehash_to_ctrack(i);
	nf_ct_help_ext *help = nfct_help(ct);
	if (help && help->helper == me)
		rcu_assign_pointer(help->helper, nullptr);
}

// Caller holds nf_conntrack_lock.
static void helper_scrub_net(net *net, const nf_ct_helper_def *me)
{
	netns_ct *ns = nf_ct_pernet(net);
	// Expectations go first, because the test reads the master's helper pointer, which the loops
	// below clear. An expectation also goes when it only names this helper itself and its master
	// uses another.
	for (unsigned int i = 0; i < nf_ct_expect_hsize; i++) {
		hlist_node *next;
		for (hlist_node *n = ns->expect_hash[i].first; n; n = next) {
			next = n->next;
			auto *exp = hlist_entry(n, nf_conntrack_expect, hnode);
			nf_ct_help_ext *help = nfct_help(exp->master);
			if ((help && help->helper == me) || exp->helper == me) {
				if (del_timer(&exp->timeout)) {
					nf_ct_unlink_expect(exp);
					nf_ct_expect_put(exp);
				}
			}
		}
	}
	// Entries not yet confirmed are on this list and not in the hash, so both need a walk. These
	// lists end in a nulls marker instead of a null pointer.
	for (nf_ct_nulls_node *n = ns->unconfirmed.first; !nf_ct_is_a_nulls(n); n = n->next)
		unhelp((nf_ct_tuple_hash *)n, me);
	for (unsigned int i = 0; i < ns->htable_size; i++)
		for (nf_ct_nulls_node *n = ns->hash[i].first; !nf_ct_is_a_nulls(n); n = n->next)
			unhelp((nf_ct_tuple_hash *)n, me);
}

// Works in a fixed order: off the hash so that no new connection finds the helper, a grace period
// for lookups under way, then the scrub of existing users.
void nf_conntrack_helper_unregister(nf_ct_helper_def *me)
{
	mutex_lock(&nf_ct_helper_mutex);
	hlist_del_rcu(&me->hnode);
	nf_ct_helper_count--;
	mutex_unlock(&nf_ct_helper_mutex);
	// No packet may still be inside the helper when its users are scrubbed.
	synchronize_rcu();
	// Guards the list of namespaces. It may sleep, so it has to be taken before the spinlock.
	rtnl_lock();
	spin_lock_bh(&nf_conntrack_lock);
	for (list_head *i = net_namespace_list.next; i != &net_namespace_list; i = i->next)
		helper_scrub_net((net *)((char *)i - __builtin_offsetof(net, list)), me);
	spin_unlock_bh(&nf_conntrack_lock);
	rtnl_unlock();
}
EXPORT_SYMBOL(nf_conntrack_helper_unregister);

// Sets no preallocation flag, so connections without a helper do not reserve room for this.
static nf_ct_ext_type_def helper_extend = {
	.id = NF_CT_EXT_HELPER,
	.len = sizeof(nf_ct_help_ext),
	.align = 8,
};

int nf_conntrack_helper_init(void)
{
	// Asks for the smallest table; the allocator writes the real bucket count back, and
	// helper_hash() divides by it.
	nf_ct_helper_hsize = 1;
	nf_ct_helper_hash =
		(hlist_head *)nf_ct_alloc_hashtable(&nf_ct_helper_hsize, &nf_ct_helper_vmalloc, false);
	if (!nf_ct_helper_hash)
		return -ENOMEM;
	int ret = nf_ct_extend_register(&helper_extend);
	if (ret < 0) {
		nf_ct_free_hashtable((nf_ct_nulls_head *)nf_ct_helper_hash, nf_ct_helper_vmalloc, nf_ct_helper_hsize);
		nf_ct_helper_hash = nullptr;
		return ret;
	}
	return 0;
}

void nf_conntrack_helper_fini(void)
{
	nf_ct_extend_unregister(&helper_extend);
	nf_ct_free_hashtable((nf_ct_nulls_head *)nf_ct_helper_hash, nf_ct_helper_vmalloc, nf_ct_helper_hsize);
	nf_ct_helper_hash = nullptr;
}

} // extern "C"
