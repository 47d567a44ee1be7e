// The registry of protocol trackers: a layer-3 tracker per family and a
// layer-4 tracker per family and protocol, with generic ones wherever
// nothing is registered. Lookups run without locks.
#include "net/netfilter/nf_conntrack.h"
#include "net/net_namespace.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/rcupdate.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/sysctl.h"

extern "C" {

// Maps family and protocol numbers to the trackers that parse their packets. Writers hold a mutex
// and publish pointers with release stores, which lookups pair with acquire loads. The generic
// trackers stand in for empty slots, so a lookup never yields null. Removal puts the generic
// tracker back, waits for running lookups and then kills the remaining entries of the old one.
#define NF_CT_FAMILIES 37

const nf_ct_l3proto_ops *nf_ct_l3protos[NF_CT_FAMILIES];
EXPORT_SYMBOL(nf_ct_l3protos);
// Null until a first layer-4 tracker registers for the family; then an array of 256 pointers, one
// for each value of a u8 protocol number.
static const nf_ct_l4proto_ops **nf_ct_protos[NF_CT_FAMILIES];
static DEFINE_MUTEX(nf_ct_proto_mutex);

static const sysctl_path nf_ct_l4_path[] = {{"net"}, {"netfilter"}, {}};

// Trackers can share one table through common header and user-count pointers: the first registers
// it, later ones only raise the count. A tracker without a table succeeds at once.
int nf_ct_l4proto_register_sysctl(nf_ct_l4proto_ops *l4proto)
{
	if (!l4proto->ctl_table_header || !l4proto->ctl_table)
		return 0;
	if (*l4proto->ctl_table_header == nullptr) {
		*l4proto->ctl_table_header = register_sysctl_paths(nf_ct_l4_path, l4proto->ctl_table);
		if (!*l4proto->ctl_table_header)
			return -ENOMEM;
	}
	if (l4proto->ctl_table_users)
		(*l4proto->ctl_table_users)++;
	return 0;
}

void nf_ct_l4proto_unregister_sysctl(nf_ct_l4proto_ops *l4proto)
{
	if (!l4proto->ctl_table_header || !*l4proto->ctl_table_header)
		return;
	// With two users the first call lowers the count to 1 and keeps the table; the second removes
	// it. Without a counter the table goes at once.
	if (l4proto->ctl_table_users && --*l4proto->ctl_table_users > 0)
		return;
	unregister_sysctl_table(*l4proto->ctl_table_header);
	*l4proto->ctl_table_header = nullptr;
}

// Takes no use on the tracker's module, so the result holds only inside the caller's RCU section.
const nf_ct_l3proto_ops *__nf_ct_l3proto_find(u16 l3proto)
{
	if (l3proto >= NF_CT_FAMILIES)
		return &nf_conntrack_l3proto_generic;
	const nf_ct_l3proto_ops *p = __atomic_load_n(&nf_ct_l3protos[l3proto], __ATOMIC_ACQUIRE);
	return p ? p : &nf_conntrack_l3proto_generic;
}
EXPORT_SYMBOL(__nf_ct_l3proto_find);

const nf_ct_l4proto_ops *__nf_ct_l4proto_find(u16 l3proto, u8 l4proto)
{
	if (l3proto >= NF_CT_FAMILIES)
		return &nf_conntrack_l4proto_generic;
	const nf_ct_l4proto_ops **arr = __atomic_load_n(&nf_ct_protos[l3proto], __ATOMIC_ACQUIRE);
	if (!arr)
		return &nf_conntrack_l4proto_generic;
	// Any u8 is a valid index, and the array is filled with the generic tracker before it is
	// published.
	return __atomic_load_n(&arr[l4proto], __ATOMIC_ACQUIRE);
}
EXPORT_SYMBOL(__nf_ct_l4proto_find);

const nf_ct_l3proto_ops *nf_ct_l3proto_find_get(u16 l3proto)
{
	rcu_read_lock();
	const nf_ct_l3proto_ops *p = __nf_ct_l3proto_find(l3proto);
	// A module on its way out refuses new uses; its family is then handled as unknown.
	if (!try_module_get(p->me))
		p = &nf_conntrack_l3proto_generic;
	rcu_read_unlock();
	return p;
}
EXPORT_SYMBOL(nf_ct_l3proto_find_get);

void nf_ct_l3proto_put(const nf_ct_l3proto_ops *p) { module_put(p->me); }
EXPORT_SYMBOL(nf_ct_l3proto_put);

// Gives back the use taken by nf_ct_l3proto_try_module_get(), looking the tracker up again by
// family. That use keeps the same tracker registered in the meantime.
void nf_ct_l3proto_module_put(u16 l3proto)
{
	rcu_read_lock();
	module_put(__nf_ct_l3proto_find(l3proto)->me);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_ct_l3proto_module_put);

int nf_ct_l3proto_try_module_get(u16 l3proto)
{
	for (;;) {
		const nf_ct_l3proto_ops *p = nf_ct_l3proto_find_get(l3proto);
		// On success the module use is kept for the caller, who returns it with
		// nf_ct_l3proto_module_put().
		if (p != &nf_conntrack_l3proto_generic)
			return 0;
		if (request_module("nf_conntrack-%d", l3proto) < 0)
			return -EPROTOTYPE;
	}
}
EXPORT_SYMBOL(nf_ct_l3proto_try_module_get);

// Kills the entries of a tracker that goes away, in every namespace.
static void kill_in_all_namespaces(int (*iter)(nf_conn *, void *), void *data)
{
	// The namespace list must not change during the walk.
	rtnl_lock();
	for (list_head *i = net_namespace_list.next; i != &net_namespace_list; i = i->next) {
		net *n = (net *)((char *)i - __builtin_offsetof(net, list));
		nf_ct_iterate_cleanup(n, iter, data);
	}
	rtnl_unlock();
}

// A family out of range and one already taken both give -EBUSY. The tracker is published last, so
// a failed sysctl registration leaves the slot as it was.
int nf_conntrack_l3proto_register(nf_ct_l3proto_ops *proto)
{
	if (proto->l3proto >= NF_CT_FAMILIES)
		return -EBUSY;
	int ret = 0;
	mutex_lock(&nf_ct_proto_mutex);
	if (__nf_ct_l3proto_find(proto->l3proto) != &nf_conntrack_l3proto_generic) {
		ret = -EBUSY;
	} else if (proto->ctl_table) {
		proto->ctl_table_header =
			register_sysctl_paths((const sysctl_path *)proto->ctl_table_path, proto->ctl_table);
		if (!proto->ctl_table_header)
			ret = -ENOMEM;
	}
	if (ret == 0)
		__atomic_store_n(&nf_ct_l3protos[proto->l3proto], proto, __ATOMIC_RELEASE);
	mutex_unlock(&nf_ct_proto_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_conntrack_l3proto_register);

void nf_conntrack_l3proto_unregister(nf_ct_l3proto_ops *proto)
{
	BUG_ON(proto->l3proto >= NF_CT_FAMILIES);
	mutex_lock(&nf_ct_proto_mutex);
	BUG_ON(nf_ct_l3protos[proto->l3proto] != proto);
	// From here new packets get the generic tracker. Only after synchronize_rcu() can no packet
	// still create entries with the old one, so killing them earlier could miss some.
	__atomic_store_n(&nf_ct_l3protos[proto->l3proto], &nf_conntrack_l3proto_generic, __ATOMIC_RELEASE);
	if (proto->ctl_table_header) {
		unregister_sysctl_table(proto->ctl_table_header);
		proto->ctl_table_header = nullptr;
	}
	mutex_unlock(&nf_ct_proto_mutex);
	synchronize_rcu();
	kill_in_all_namespaces(kill_l3proto, proto);
}
EXPORT_SYMBOL(nf_conntrack_l3proto_unregister);

int nf_conntrack_l4proto_register(nf_ct_l4proto_ops *l4proto)
{
	if (l4proto->l3proto >= NF_CT_FAMILIES)
		return -EBUSY;
	int ret = 0;
	mutex_lock(&nf_ct_proto_mutex);
	if (!nf_ct_protos[l4proto->l3proto]) {
		auto **arr = (const nf_ct_l4proto_ops **)kmalloc(256 * sizeof(void *), GFP_KERNEL);
		if (!arr) {
			ret = -ENOMEM;
			goto out;
		}
		// Every slot must be valid before the array becomes visible, since lookups do not check
		// for null. The array stays until nf_conntrack_proto_fini(), even if this registration
		// fails further on.
		for (int i = 0; i < 256; i++)
			arr[i] = &nf_conntrack_l4proto_generic;
		__atomic_store_n(&nf_ct_protos[l4proto->l3proto], arr, __ATOMIC_RELEASE);
	}
	if (nf_ct_protos[l4proto->l3proto][l4proto->l4proto] != &nf_conntrack_l4proto_generic) {
		ret = -EBUSY;
		goto out;
	}
	// Done before the tracker is stored, so on failure the slot still holds the generic one.
	ret = nf_ct_l4proto_register_sysctl(l4proto);
	if (ret < 0)
		goto out;
	__atomic_store_n(&nf_ct_protos[l4proto->l3proto][l4proto->l4proto], l4proto, __ATOMIC_RELEASE);
out:
	mutex_unlock(&nf_ct_proto_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_conntrack_l4proto_register);

void nf_conntrack_l4proto_unregister(nf_ct_l4proto_ops *l4proto)
{
	BUG_ON(l4proto->l3proto >= NF_CT_FAMILIES);
	mutex_lock(&nf_ct_proto_mutex);
	// Only the tracker that holds the slot may be removed; anything else is a caller's mistake and
	// stops the kernel.
	BUG_ON(nf_ct_protos[l4proto->l3proto][l4proto->l4proto] != l4proto);
	__atomic_store_n(&nf_ct_protos[l4proto->l3proto][l4proto->l4proto], &nf_conntrack_l4proto_generic,
			 __ATOMIC_RELEASE);
	nf_ct_l4proto_unregister_sysctl(l4proto);
	mutex_unlock(&nf_ct_proto_mutex);
	synchronize_rcu();
	kill_in_all_namespaces(kill_l4proto, l4proto);
}
EXPORT_SYMBOL(nf_conntrack_l4proto_unregister);

int nf_conntrack_proto_init(void)
{
	int err = nf_ct_l4proto_register_sysctl(&nf_conntrack_l4proto_generic);
	if (err < 0)
		return err;
	// Fills empty slots only, so a tracker registered earlier keeps its place.
	for (int i = 0; i < NF_CT_FAMILIES; i++)
		if (!nf_ct_l3protos[i])
			nf_ct_l3protos[i] = &nf_conntrack_l3proto_generic;
	return 0;
}

void nf_conntrack_proto_fini(void)
{
	nf_ct_l4proto_unregister_sysctl(&nf_conntrack_l4proto_generic);
	// The arrays are freed without a grace period, so lookups must have ended by now. Families
	// that never had one hold null, which kfree() accepts.
	for (int i = 0; i < NF_CT_FAMILIES; i++) {
		kfree(nf_ct_protos[i]);
		nf_ct_protos[i] = nullptr;
	}
}

} // extern "C"
