// The uevent sockets: one kernel netlink socket per namespace, on which
// each event goes out as one datagram to group 1.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

struct uevent_sock {
	list_head list;
	struct sock *sk;
};

LIST_HEAD(uevent_sock_list);
DEFINE_MUTEX(uevent_sock_mutex);

// Withholds an object's event from another namespace's listeners only
// when the object's namespace has not been given a VRF identifier.
int kobj_bcast_filter(struct sock *dsk, sk_buff *, void *data)
{
	auto *kobj = (kobject *)data;
	const kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (!ops)
		return 0;
	const void *sock_ns = kobj_ns_netlink(ops->type, dsk);
	const void *ns = kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
	if (sock_ns == ns || !ns)
		return 0;
	return ops->type == KOBJ_NS_TYPE_NET && ((const struct net *)ns)->vrfid == VRFID_NONE;
}

int uevent_net_init(struct net *net)
{
	auto *ue_sk = (uevent_sock *)kzalloc(sizeof(uevent_sock), GFP_KERNEL);
	if (!ue_sk)
		return -ENOMEM;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, 1, nullptr, nullptr, nullptr);
	if (!ue_sk->sk) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	mutex_lock(&uevent_sock_mutex);
	list_add_tail(&ue_sk->list, &uevent_sock_list);
	mutex_unlock(&uevent_sock_mutex);
	return 0;
}

void uevent_net_exit(struct net *net)
{
	uevent_sock *found = nullptr, *ue_sk;
	mutex_lock(&uevent_sock_mutex);
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		if (sock_net(ue_sk->sk) == net) {
			found = ue_sk;
			break;
		}
	}
	if (found)
		list_del(&found->list);
	mutex_unlock(&uevent_sock_mutex);
	if (found) {
		netlink_kernel_release(found->sk);
		kfree(found);
	}
}

pernet_operations uevent_net_ops = {
	.list = {},
	.init = uevent_net_init,
	.exit = uevent_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init kobject_uevent_init()
{
	netlink_set_nonroot(NETLINK_KOBJECT_UEVENT, NL_NONROOT_RECV);
	return register_pernet_subsys(&uevent_net_ops);
}

} // namespace

extern "C" int uevent_net_broadcast(kobject *kobj, kobj_uevent_env *env, const char *action_string,
				    const char *devpath)
{
	int retval = 0;
	uevent_sock *ue_sk;
	mutex_lock(&uevent_sock_mutex);
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		size_t len = strlen(action_string) + strlen(devpath) + 2;
		sk_buff *skb = alloc_skb((unsigned)(len + (size_t)env->buflen), GFP_KERNEL);
		if (!skb) {
			retval = -ENOMEM;
			continue;
		}
		char *scratch = (char *)skb_put(skb, (unsigned)len);
		sprintf(scratch, "%s@%s", action_string, devpath);
		for (int i = 0; i < env->envp_idx; i++) {
			size_t l = strlen(env->envp[i]) + 1;
			memcpy(skb_put(skb, (unsigned)l), env->envp[i], l);
		}
		memset(&NETLINK_CB(skb), 0, sizeof(netlink_skb_parms));
		NETLINK_CB(skb).dst_group = 1;
		retval = netlink_broadcast_filtered(ue_sk->sk, skb, 0, 1, GFP_KERNEL, kobj_bcast_filter, kobj);
		// Nobody listening, or a listener that cannot keep up, is not
		// the sender's failure.
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	mutex_unlock(&uevent_sock_mutex);
	return retval;
}

postcore_initcall(kobject_uevent_init);
