#pragma once
// A host world for the IPv4 routing side: a namespace with devices, the
// routing-netlink handlers the code registers, request builders and the
// notifications it sends.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/inetdevice.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/rtnetlink.h"

namespace ipv4env {

struct notice {
	int type;
	int group;
	std::vector<unsigned char> msg;
};

extern std::vector<notice> notices;
extern rtnl_doit_func doit[RTM_MAX + 1];
extern rtnl_dumpit_func dumpit[RTM_MAX + 1];
extern std::vector<std::string> hook_calls;
// The peer figures of the last route message's cache information, and the
// clock in seconds that the code reads.
struct cacheinfo {
	u32 id, ts, tsage;
};
extern cacheinfo last_cacheinfo;
extern unsigned long seconds_now;
// The neighbour arp_bind_neighbour gives an entry that has none (none when null).
extern neighbour *bind_neighbour;
// The answers of the next arp_bind_neighbour calls, first first (0 when empty).
extern std::vector<int> bind_errors;
// The address lister IPv4 registered for the interface list request.
extern gifconf_func_t *gifconf;
// The receive functions of the kernel netlink sockets, by protocol, and
// what those sockets sent back.
extern void (*nl_input[32])(sk_buff *);
struct nl_reply {
	u32 pid;
	std::vector<unsigned char> msg;
};
extern std::vector<nl_reply> nl_replies;
// The states of the ARP entries neigh_lookup finds, by address (no key: no
// entry); looked at only while arp_tbl.hash is set.
extern std::map<u32, u8> arp_states;

// Boots the routing side once per process.
void boot();
net_device *add_dev(const char *name, unsigned flags, unsigned mtu = 1500);
void dev_up(net_device *dev);
void dev_down(net_device *dev);
void dev_unregister(net_device *dev);
void clear_devices();

u32 ip(const char *dotted);
std::string ipstr(u32 a);

// One netlink request, header + fixed part + attributes.
struct req {
	alignas(8) unsigned char buf[512];
	unsigned off;
	req(int type, unsigned flags, const void *fixed, unsigned fixed_len);
	req &u32a(int type, u32 v);
	req &str(int type, const char *s);
	req &raw(int type, const void *p, unsigned len);
	nlmsghdr *msg();
};

// Runs a handler as a request from user space (pid 77).
int call(req &r);
// Runs a dump of the given type and returns each message.
std::vector<std::vector<unsigned char>> dump(int type, const void *fixed, unsigned fixed_len);

req addr_req(int type, net_device *dev, const char *local, int plen, unsigned nlflags = 0, int scope = 0);
req route_req(int type, const char *dst, int plen, unsigned nlflags = NLM_F_CREATE, u32 table = RT_TABLE_MAIN,
	      int rtype = RTN_UNICAST, int scope = RT_SCOPE_UNIVERSE);

// The labels of dev's addresses, in list order, with "*" for secondaries.
std::string addr_list(net_device *dev);
// A table lookup: "type/prefixlen dev" or an error number.
std::string lookup(u32 table, const char *dst, const char *src = "0.0.0.0", u8 tos = 0, int oif = 0);
// fib_lookup through the rules.
std::string rule_lookup(const char *dst, const char *src = "0.0.0.0", u8 tos = 0);

} // namespace ipv4env
