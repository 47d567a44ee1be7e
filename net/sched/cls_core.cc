// The classifier kinds' registry, the classification walk over a chain,
// and the extension hooks (actions and policing are refused).
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/netlink.h"
#include "vorix/pkt_cls.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

namespace {

// Keeps the list of classifier kinds and runs packets through a chain of instances. Kinds are
// linked through their own next fields under cls_mod_lock. A lookup returns a kind with its module
// reference held, and tcf_destroy gives that reference back when the instance built on it ends.
// Validation refuses actions and policing, so the other extension hooks have no state to handle.
tcf_proto_ops *tcf_proto_base;
DEFINE_RWLOCK(cls_mod_lock);

} // namespace

extern "C" {

const tcf_proto_ops *tcf_proto_lookup_ops(const nla_header *kind)
{
	const tcf_proto_ops *t = nullptr;
	if (!kind)
		return nullptr;
	read_lock(&cls_mod_lock);
	for (t = tcf_proto_base; t; t = t->next) {
		if (nla_strcmp(kind, t->kind) == 0) {
			// A kind whose module is going is not found.
			if (!try_module_get(t->owner))
				t = nullptr;
			break;
		}
	}
	read_unlock(&cls_mod_lock);
	return t;
}

int register_tcf_proto_ops(tcf_proto_ops *ops)
{
	write_lock(&cls_mod_lock);
	tcf_proto_ops **tp;
	// The walk ends on the null link at the tail, so a new kind goes last; a duplicate name leaves
	// the list untouched.
	for (tp = &tcf_proto_base; *tp; tp = &(*tp)->next) {
		if (!strcmp(ops->kind, (*tp)->kind)) {
			write_unlock(&cls_mod_lock);
			return -EEXIST;
		}
	}
	ops->next = nullptr;
	*tp = ops;
	write_unlock(&cls_mod_lock);
	return 0;
}

int unregister_tcf_proto_ops(tcf_proto_ops *ops)
{
	write_lock(&cls_mod_lock);
	for (tcf_proto_ops **tp = &tcf_proto_base; *tp; tp = &(*tp)->next) {
		if (*tp == ops) {
			*tp = ops->next;
			write_unlock(&cls_mod_lock);
			return 0;
		}
	}
	write_unlock(&cls_mod_lock);
	return -ENOENT;
}

int tc_classify_compat(sk_buff *skb, tcf_proto *tp, tcf_result *res)
{
	u16 protocol = skb->protocol;
	for (; tp; tp = tp->next) {
		// The packet's protocol is in network byte order, so ETH_P_ALL, 0x0003, is swapped to
		// 0x0300 before the comparison.
		if ((tp->protocol == protocol || tp->protocol == __builtin_bswap16(ETH_P_ALL))) {
			int err = tp->classify(skb, tp, res);
			// The first non-negative answer wins; a negative one passes the packet to the next
			// instance.
			if (err >= 0)
				return err;
		}
	}
	return -1;
}

int tc_classify(sk_buff *skb, tcf_proto *tp, tcf_result *res) { return tc_classify_compat(skb, tp, res); }

void tcf_destroy(tcf_proto *tp)
{
	// The kind's hook needs both its module and tp, so it runs first; tp is freed last because the
	// owner is read through it.
	tp->ops->destroy(tp);
	module_put(tp->ops->owner);
	kfree(tp);
}

void tcf_destroy_chain(tcf_proto **fl)
{
	while (tcf_proto *tp = *fl) {
		*fl = tp->next;
		tcf_destroy(tp);
	}
}

u32 tcf_auto_prio(const tcf_proto *next)
{
	// An empty tail starts at 0xC0000000. With a neighbour at 0xC0000000, one less is 0xBFFFFFFF,
	// and its upper half gives 0xBFFF0000, just ahead of the neighbour.
	u32 first = TC_H_MAKE(0xC0000000U, 0U);
	if (next)
		first = next->prio - 1;
	return TC_H_MAJ(first);
}

int tcf_exts_validate(tcf_proto *, nla_header **tb, nla_header *, tcf_exts *, const tcf_ext_map *map)
{
	// A zero in the map means the kind has no such attribute, so tb is not indexed with it.
	if ((map->action && tb[map->action]) || (map->police && tb[map->police]))
		return -EOPNOTSUPP;
	return 0;
}

void tcf_exts_destroy(tcf_proto *, tcf_exts *) {}
void tcf_exts_change(tcf_proto *, tcf_exts *, tcf_exts *) {}
int tcf_exts_dump(sk_buff *, tcf_exts *, const tcf_ext_map *) { return 0; }
int tcf_exts_dump_stats(sk_buff *, tcf_exts *, const tcf_ext_map *) { return 0; }

} // extern "C"
