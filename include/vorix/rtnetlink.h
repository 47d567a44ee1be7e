#pragma once
// Routing netlink, kernel side: the configuration lock (RTNL), the
// per-family handler table and the helpers families use to answer and
// notify.
#include "vorix/compiler.h"
#include "vorix/mutex.h"
#include "vorix/netlink.h"
#include "vorix/rtnetlink_abi.h"

struct net;
struct net_device;

typedef int (*rtnl_doit_func)(sk_buff *, nlmsghdr *, void *);
typedef int (*rtnl_dumpit_func)(sk_buff *, netlink_callback *);

__BEGIN_C
// The configuration lock: devices, their addresses, the link kinds and
// the routing families' tables change under it.
extern mutex rtnl_mutex;
void rtnl_lock(void) __acquires(rtnl_mutex);
// Also runs the pending unregistrations, after letting go.
void rtnl_unlock(void) __releases(rtnl_mutex);
void __rtnl_unlock(void) __releases(rtnl_mutex);
int rtnl_trylock(void) __try_acquires(1, rtnl_mutex);
int rtnl_is_locked(void);
void __rtnl_assert(const char *file, int line);
__END_C

// Complains when RTNL is not held, and tells the analysis it is: for the
// handlers called through a function pointer (netlink, ioctl, notifiers),
// where no contract at the call can say so.
static inline void rtnl_assert_held(const char *file, int line) __asserts_held(rtnl_mutex)
{
	if (unlikely(!rtnl_is_locked()))
		__rtnl_assert(file, line);
}
#define ASSERT_RTNL() rtnl_assert_held(__FILE__, __LINE__)

__BEGIN_C
[[nodiscard]] int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
[[nodiscard]] int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

[[nodiscard]] int rtnl_unicast(sk_buff *skb, struct net *net, u32 pid);
void rtnl_notify(sk_buff *skb, struct net *net, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
void rtmsg_ifinfo(int type, net_device *dev, unsigned change) __requires(rtnl_mutex);
__END_C
