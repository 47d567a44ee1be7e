// The host world of the IPv4 routing tests: stand-ins for the device
// layer, routing netlink, namespaces, procfs, sysctl and the IP layer.
#include "ipv4_route_env.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include "net/arp.h"
#include "net/dst.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/netevent.h"
#include "net/rtnetlink.h"
#include "net/ipv4/route_internal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/proc_fs.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/sysctl.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

namespace ipv4env {
// Messages the routing code sent through rtnl_notify or rtnl_unicast, in order of sending. Each
// holds its own copy of the bytes, so it outlives the freed buffer.
std::vector<notice> notices;
// Handlers indexed directly by message type, with no base subtracted; call and dump look them up
// here. A null slot means nothing registered for that type.
rtnl_doit_func doit[RTM_MAX + 1];
rtnl_dumpit_func dumpit[RTM_MAX + 1];
std::vector<std::string> hook_calls;
neighbour *bind_neighbour;
// Results for the coming arp_bind_neighbour calls, consumed from the front, one per call. A zero
// lets that call succeed.
std::vector<int> bind_errors;
gifconf_func_t *gifconf;
cacheinfo last_cacheinfo;
// The clock behind get_seconds. It does not advance by itself, so a test moves time by assigning
// to it.
unsigned long seconds_now = 100000;
void (*nl_input[32])(sk_buff *);
std::vector<nl_reply> nl_replies;
// Neighbour state by address, in the byte order that ip() produces. An address missing here has no
// neighbour at all.
std::map<u32, u8> arp_states;
}
using namespace ipv4env;

namespace {
std::vector<notifier_block *> netdev_nbs;
std::vector<pernet_operations *> pernets;
int next_ifindex = 1;
struct sock user_sk;
// One object serves as the IPv4 state of whatever namespace is asked for, since ipv4_core ignores
// its argument.
netns_ipv4_core core;
}

netns_ipv4_core *ipv4_core(const struct net *) { return &core; }

extern "C" {
struct net init_net;
list_head net_namespace_list = LIST_HEAD_INIT(net_namespace_list);
rwlock_t dev_base_lock = __RAW_RW_LOCK_UNLOCKED;
neigh_table arp_tbl;
int sysctl_ip_default_ttl = 64;
int sysctl_ip_no_pmtu_disc;
inet_peer *inet_getpeer(u32, int) { return nullptr; }
int __neigh_event_send(neighbour *, sk_buff *) { return 0; }
unsigned long totalram_pages = 65536;

void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
// The extra 64 bytes leave room for the netlink header, which the payload size does not include.
sk_buff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb((unsigned)(NLMSG_ALIGN(payload) + 64), flags); }
void rtnl_notify(sk_buff *skb, struct net *, u32, u32 group, nlmsghdr *, gfp_t)
{
	auto *h = (nlmsghdr *)skb->data;
	// The bytes must be copied before kfree_skb, because this function consumes the buffer.
	notices.push_back({h->nlmsg_type, (int)group, std::vector<unsigned char>(skb->data, skb->data + skb->len)});
	kfree_skb(skb);
}
// Reaching this means the code under test could not build or send a notification, so the test
// fails rather than losing the error.
void rtnl_set_sk_err(struct net *, u32, int err) { ADD_FAILURE() << "notification failed " << err; }
int rtnl_unicast(sk_buff *skb, struct net *, u32)
{
	auto *h = (nlmsghdr *)skb->data;
	// Group -1 marks a direct reply, so a test can tell it from a notification sent to a group.
	notices.push_back({h->nlmsg_type, -1, std::vector<unsigned char>(skb->data, skb->data + skb->len)});
	kfree_skb(skb);
	return 0;
}
void rtnl_register(int, int msgtype, rtnl_doit_func d, rtnl_dumpit_func du)
{
	// A null handler leaves the slot as it was, so doit and dumpit for one type can be registered
	// by separate calls.
	if (d)
		doit[msgtype] = d;
	if (du)
		dumpit[msgtype] = du;
}
int rtnl_unregister(int, int) { return 0; }
void rtnl_lock(void) {}
void rtnl_unlock(void) {}
// Single-threaded: no lookup can be in flight.
void synchronize_net(void) {}
int rtnl_trylock(void) { return 1; }
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) { ADD_FAILURE() << "RTNL not held"; }
int register_netdevice_notifier(notifier_block *nb)
{
	// Devices that already exist are not replayed to nb, so a notifier must be registered before
	// the devices it should hear about are added.
	netdev_nbs.push_back(nb);
	return 0;
}
int call_netdevice_notifiers(unsigned long val, net_device *dev)
{
	// Results are dropped, so a notifier cannot veto an event. A callback must not register
	// another notifier, as growing the vector would invalidate this loop.
	for (auto *nb : netdev_nbs)
		nb->notifier_call(nb, val, dev);
	return 0;
}
int register_gifconf(unsigned int family, gifconf_func_t *fn)
{
	if (family == 2)
		gifconf = fn;
	return 0;
}
int register_pernet_subsys(pernet_operations *ops)
{
	pernets.push_back(ops);
	// The init hook runs at once on init_net, which therefore has to be usable before any
	// subsystem registers. Its error goes straight back to the caller.
	return ops->init ? ops->init(&init_net) : 0;
}
proc_dir_entry *proc_net_fops_create(struct net *, const char *, unsigned short, const file_operations *)
{
	// The address is just a non-null token meaning success; it does not point to a real proc entry
	// and must not be dereferenced as one.
	return (proc_dir_entry *)&init_net;
}
void proc_net_remove(struct net *, const char *) {}
proc_dir_entry *proc_create_data(const char *, umode_t, proc_dir_entry *, const file_operations *, void *)
{
	return (proc_dir_entry *)&init_net;
}
void remove_proc_entry(const char *, proc_dir_entry *) {}
int single_open_net(inode *, file *, int (*)(seq_file *, void *)) { return -ENOSYS; }
int single_release_net(inode *, file *) { return 0; }
int seq_open_net(inode *, file *, const seq_operations *, int) { return -ENOSYS; }
int seq_release_net(inode *, file *) { return 0; }
ssize_t seq_read(file *, char *, size_t, loff_t *) { return -ENOSYS; }
loff_t seq_lseek(file *, loff_t, int) { return -ENOSYS; }
int seq_printf(seq_file *, const char *, ...) { return 0; }
struct sock *netlink_kernel_create(struct net *, int unit, unsigned int, void (*input)(sk_buff *), struct mutex *,
				   module *)
{
	// Keeping the input function by unit lets a test hand a buffer to it directly, in place of a
	// socket. All units share user_sk.
	if (unit >= 0 && unit < 32)
		nl_input[unit] = input;
	return &user_sk;
}
void netlink_kernel_release(struct sock *) {}
int netlink_unicast(struct sock *, sk_buff *skb, u32 pid, int)
{
	// Copy first, then free: like a real send, this takes ownership of the buffer.
	nl_replies.push_back({pid, std::vector<unsigned char>(skb->data, skb->data + skb->len)});
	kfree_skb(skb);
	return 0;
}
// Each registration keeps its table, as the real one does, until the
// program ends.
sysctl_table_header *register_net_sysctl_table(struct net *, const sysctl_path *, sysctl_table *table)
{
	static sysctl_table_header h[256];
	static unsigned n;
	sysctl_table_header *hdr = &h[n < 255 ? n++ : 255];
	hdr->registered_table = table;
	return hdr;
}
void unregister_net_sysctl_table(sysctl_table_header *) {}
sysctl_table_header *register_sysctl_paths(const sysctl_path *, sysctl_table *)
{
	static sysctl_table_header h;
	return &h;
}
int proc_dointvec(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_jiffies(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_ms_jiffies(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int sysctl_jiffies(sysctl_table *, void *, size_t *, void *, size_t) { return 0; }
int sysctl_ms_jiffies(sysctl_table *, void *, size_t *, void *, size_t) { return 0; }
int neigh_sysctl_register(net_device *, neigh_parms *, int, int, const char *,
			  int (*)(sysctl_table *, int, void *, size_t *, loff_t *),
			  int (*)(sysctl_table *, void *, size_t *, void *, size_t))
{
	return 0;
}
void neigh_sysctl_unregister(neigh_parms *) {}
neigh_parms *neigh_parms_alloc(net_device *, neigh_table *) { return (neigh_parms *)calloc(1, 64); }
void neigh_parms_release(neigh_table *, neigh_parms *parms) { free(parms); }
// One entry per address, kept for the program's life; a test sets its state.
neighbour *neigh_lookup(neigh_table *, const void *key, net_device *dev) __no_lock_analysis
{
	u32 a;
	// memcpy reads the address without assuming that key is aligned for a u32.
	memcpy(&a, key, 4);
	auto it = arp_states.find(a);
	if (it == arp_states.end())
		return nullptr;
	static u32 keys[16];
	static neighbour *entries[16];
	unsigned i = 0;
	// Finds the slot already holding this address or else the first unused one, so repeated
	// lookups of an address return the same object.
	while (i < 15 && entries[i] && keys[i] != a)
		i++;
	if (!entries[i]) {
		keys[i] = a;
		entries[i] = (neighbour *)calloc(1, sizeof(neighbour));
	}
	neighbour *n = entries[i];
	n->dev = dev;
	// The state is refreshed from arp_states at each lookup, so a change made by a test shows up
	// at the next one.
	n->nud_state = it->second;
	// One reference is for the caller and one stays behind: a release takes the count from 2 to 1,
	// so the static entry is not destroyed. Resetting it here also keeps the count from drifting.
	atomic_set(&n->refcnt, 2);
	return n;
}
void neigh_destroy(neighbour *) {}
void arp_ifdown(net_device *) {}
int arp_bind_neighbour(dst_entry *dst)
{
	// With bind_errors set to {-ENOBUFS, 0}, the first call fails and leaves dst alone, the second
	// binds, and later calls succeed because the list is empty.
	if (!bind_errors.empty()) {
		int err = bind_errors.front();
		bind_errors.erase(bind_errors.begin());
		if (err)
			return err;
	}
	// An entry that already has a neighbour keeps it.
	if (!dst->neighbour)
		dst->neighbour = bind_neighbour;
	return 0;
}
void arp_send(int, int, __be32, net_device *, __be32, const unsigned char *, const unsigned char *,
	      const unsigned char *)
{
}
void icmp_send(sk_buff *, int type, int code, __be32)
{
	hook_calls.push_back("icmp " + std::to_string(type) + "/" + std::to_string(code));
}
int ip_local_deliver(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int ip_forward(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int ip_output(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int ip_mc_output(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int __ip_local_out(sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
// Group membership: none, unless a test links the membership layer itself.
__attribute__((weak)) int ip_check_mc(in_device *, u32, u32, u16) { return 0; }
__attribute__((weak)) void ip_mc_init_dev(in_device *) {}
__attribute__((weak)) void ip_mc_up(in_device *) {}
__attribute__((weak)) void ip_mc_down(in_device *) {}
__attribute__((weak)) void ip_mc_unmap(in_device *) {}
__attribute__((weak)) void ip_mc_remap(in_device *) {}
__attribute__((weak)) void ip_mc_destroy_dev(in_device *) {}
void inet_putpeer(inet_peer *) {}
int call_netevent_notifiers(unsigned long, void *) { return 0; }
void dev_disable_lro(net_device *) {}
void dev_load(struct net *, const char *) {}
int dev_change_flags(net_device *, unsigned int) { return 0; }
int capable(int) { return 1; }

net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	net_device *d;
	for_each_netdev(net, d) if (d->ifindex == ifindex) return d;
	return nullptr;
}
// Unlike __dev_get_by_index, this takes a reference that the caller must give back with dev_put.
net_device *dev_get_by_index(struct net *net, int ifindex)
{
	net_device *d = __dev_get_by_index(net, ifindex);
	if (d)
		dev_hold(d);
	return d;
}
net_device *__dev_get_by_name(struct net *net, const char *name)
{
	net_device *d;
	for_each_netdev(net, d) if (!strcmp(d->name, name)) return d;
	return nullptr;
}

// Destination entries: allocated and freed plainly, counted by the family.
void *dst_alloc(dst_ops *ops)
{
	// Collection is tried only above the threshold: with gc_thresh 8, the call made while 9
	// entries exist runs gc. A nonzero result from gc refuses the allocation, so callers must
	// handle null.
	if (ops->gc && (unsigned)atomic_read(&ops->entries) > ops->gc_thresh && ops->gc(ops))
		return nullptr;
	// Room for a whole rtable is needed, because the routing code uses the returned dst_entry as
	// the start of one. Zeroing leaves the reference count at 0, so the caller takes the first
	// reference.
	auto *dst = (dst_entry *)calloc(1, sizeof(rtable));
	dst->ops = ops;
	dst->path = dst;
	dst->lastuse = jiffies;
	atomic_inc(&ops->entries);
	return dst;
}
dst_entry *dst_destroy(dst_entry *dst)
{
	atomic_dec(&dst->ops->entries);
	// The family's destroy hook runs while dst and its device are still valid; the device
	// reference and the memory go afterwards.
	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	if (dst->dev)
		dev_put(dst->dev);
	free(dst);
	return nullptr;
}
// A held entry leaves the table; it is destroyed at its last release here.
static std::vector<dst_entry *> dst_garbage;
void dst_release(dst_entry *dst)
{
	if (!dst)
		return;
	// A count of zero alone does not free an entry, since a cached route may sit unused in the
	// table. Going from 1 to 0 destroys it only if __dst_free has already put it on dst_garbage.
	int left = atomic_dec_return(&dst->__refcnt);
	if (left < 0)
		ADD_FAILURE() << "dst_release below zero";
	auto it = std::find(dst_garbage.begin(), dst_garbage.end(), dst);
	if (left == 0 && it != dst_garbage.end()) {
		// Taken off the list before it is destroyed, so no dangling pointer stays behind to match
		// a later allocation at the same address.
		dst_garbage.erase(it);
		dst_destroy(dst);
	}
}
void __dst_free(dst_entry *dst)
{
	// A nonzero obsolete value tells holders that the entry is out of the table. Destruction is
	// left to the dst_release that drops the last reference.
	dst->obsolete = 2;
	dst_garbage.push_back(dst);
}
void call_rcu_bh(rcu_head *head, void (*func)(rcu_head *)) { call_rcu(head, func); }

void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long numentries, int, int,
			      unsigned int *hash_shift, unsigned int *hash_mask, unsigned long)
{
	// The size is rounded up to a power of two so that the mask can select a bucket: 300 entries
	// give shift 9, 512 buckets and mask 511, while a request for 0 gives 256 buckets and mask
	// 255. The buckets start zeroed.
	unsigned long n = numentries ? numentries : 256;
	unsigned shift = 0;
	while ((1ul << shift) < n)
		shift++;
	*hash_shift = shift;
	*hash_mask = (1u << shift) - 1;
	return calloc(1ul << shift, bucketsize);
}
void setup_timer_stub() {}
// Timers never fire here; a test that needs them brings its own.
__attribute__((weak)) int mod_timer(timer_list *t, unsigned long expires)
{
	// Records the deadline so that a test can inspect it; 0 reports that the timer was not pending
	// before.
	t->expires = expires;
	return 0;
}
__attribute__((weak)) void add_timer(timer_list *) {}
__attribute__((weak)) int del_timer_sync(timer_list *) { return 0; }
__attribute__((weak)) void init_timer_key(timer_list *, const char *, void *) {}
int schedule_delayed_work(delayed_work *, unsigned long) { return 1; }
void *alloc_pages_exact(size_t size, gfp_t) { return calloc(1, size); }
void free_pages_exact(void *p, size_t) { free(p); }
// A constant keeps anything derived from random numbers the same from run to run.
u32 random32(void) { return 12345; }
bool cpu_possible(unsigned cpu) { return cpu == 0; }
unsigned long __per_cpu_offset[NR_CPUS];
void srandom32(u32) {}
void synchronize_rcu(void) {}
int rtnetlink_put_metrics(sk_buff *skb, u32 *metrics)
{
	// Metrics are nested inside one attribute. The array counts from 0 but attribute types from 1,
	// so metrics[1] goes out as type 2. Zero means unset and is left out.
	nla_header *mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;
	for (int i = 0; i < RTAX_MAX; i++)
		if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i]) < 0)
			return -EMSGSIZE;
	return nla_nest_end(skb, mx);
}
unsigned long get_seconds(void) { return seconds_now; }
int rtnl_put_cacheinfo(sk_buff *skb, dst_entry *, u32 id, u32 ts, u32 tsage, long, u32 error)
{
	// The values are kept for tests to check directly; the message itself carries just the error,
	// as a plain u32 rather than a full cacheinfo structure.
	last_cacheinfo = {id, ts, tsage};
	return nla_put_u32(skb, RTA_CACHEINFO, error);
}
// One blocking chain, called in order of registration.
int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *nb)
{
	// Walking a pointer to the link, not to the block, lets an empty chain and a longer one be
	// extended by the same assignment. Priorities play no part in the order.
	notifier_block **p = &nh->head;
	while (*p)
		p = &(*p)->next;
	nb->next = nullptr;
	*p = nb;
	return 0;
}
int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *nb)
{
	for (notifier_block **p = &nh->head; *p; p = &(*p)->next)
		if (*p == nb) {
			*p = nb->next;
			return 0;
		}
	return -ENOENT;
}
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v)
{
	// An empty chain yields NOTIFY_DONE, otherwise the last block's result wins. No result stops
	// the walk, and next is read after the call, so a callback must not free its own block.
	int ret = NOTIFY_DONE;
	for (notifier_block *nb = nh->head; nb; nb = nb->next)
		ret = nb->notifier_call(nb, val, v);
	return ret;
}
}

namespace ipv4env {

void boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	// The device list and namespace must be ready before the init calls below, because
	// register_pernet_subsys runs hooks on init_net immediately.
	INIT_LIST_HEAD(&init_net.dev_base_head);
	list_add(&init_net.list, &net_namespace_list);
	atomic_set(&init_net.count, 1);
	core.sysctl_rt_cache_rebuild_count = 4;
	ASSERT_EQ(fib_rules_init(), 0);
	ip_rt_init();
	// The loopback device comes last so that the notifiers registered during initialisation
	// receive its NETDEV_REGISTER event.
	init_net.loopback_dev = add_dev("lo", IFF_LOOPBACK, 16436);
}

// Unregistered devices may still be named by routes and addresses the
// code frees later, so every device lives as long as the program.
// (A plain array: it outlasts the leak check at exit.)
static void *all_devices[1024];
static unsigned nr_devices;

net_device *add_dev(const char *name, unsigned flags, unsigned mtu)
{
	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
	// bytes would become 128.
	void *mem = aligned_alloc(32, (sizeof(net_device) + 31) & ~31ul);
	if (nr_devices < sizeof(all_devices) / sizeof(all_devices[0]))
		all_devices[nr_devices++] = mem;
	memset(mem, 0, sizeof(net_device));
	auto *dev = (net_device *)mem;
	// The last byte of the name is never written and was zeroed above, so a name that is too long
	// is cut but still terminated.
	strncpy(dev->name, name, IFNAMSIZ - 1);
	dev->ifindex = next_ifindex++;
	dev->flags = flags;
	dev->mtu = mtu;
	dev->nd_net = &init_net;
	atomic_set(&dev->refcnt, 1);
	// The device joins the list before the event is sent, so a notifier can already find it by
	// index or name. It starts without IFF_UP unless flags includes it; dev_up is a separate step.
	list_add_tail(&dev->dev_list, &init_net.dev_base_head);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	return dev;
}

void dev_up(net_device *dev)
{
	// The flag changes before the event, so handlers that check it see the new state; dev_down
	// keeps the same order.
	dev->flags |= IFF_UP;
	call_netdevice_notifiers(NETDEV_UP, dev);
}

void dev_down(net_device *dev)
{
	dev->flags &= ~IFF_UP;
	call_netdevice_notifiers(NETDEV_DOWN, dev);
}

void dev_unregister(net_device *dev)
{
	// A running device goes down first, so handlers see NETDEV_DOWN before NETDEV_UNREGISTER. It
	// leaves the list after both events, and its memory stays allocated.
	if (dev->flags & IFF_UP)
		dev_down(dev);
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	list_del(&dev->dev_list);
}

void clear_devices()
{
	net_device *d, *n;
	// The safe form of the loop is required because dev_unregister unlinks the current device.
	list_for_each_entry_safe(d, n, &init_net.dev_base_head, dev_list)
	{
		if (d == init_net.loopback_dev)
			continue;
		dev_unregister(d);
	}
	// Everything that only these devices held is gone now.
	rt_cache_flush(&init_net, 0);
	// Cleared last, since taking the devices down and flushing may itself add records. Other test
	// state, such as nl_replies, bind_errors, arp_states and seconds_now, is left for the test to
	// reset.
	notices.clear();
	hook_calls.clear();
}

u32 ip(const char *dotted)
{
	unsigned q[4];
	EXPECT_EQ(sscanf(dotted, "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]), 4) << dotted;
	return q[0] | q[1] << 8 | q[2] << 16 | q[3] << 24;
}

std::string ipstr(u32 a)
{
	char b[32];
	snprintf(b, sizeof(b), "%u.%u.%u.%u", a & 255, a >> 8 & 255, a >> 16 & 255, a >> 24);
	return b;
}

req::req(int type, unsigned flags, const void *fixed, unsigned fixed_len)
{
	memset(buf, 0, sizeof(buf));
	auto *h = (nlmsghdr *)buf;
	h->nlmsg_type = (u16)type;
	h->nlmsg_flags = (u16)(flags | NLM_F_REQUEST);
	h->nlmsg_seq = 5;
	memcpy(buf + NLMSG_HDRLEN, fixed, fixed_len);
	// off marks where the next attribute goes. With a 16-byte header and an 8-byte fixed part it
	// starts at 24.
	off = NLMSG_HDRLEN + NLMSG_ALIGN(fixed_len);
}

req &req::raw(int type, const void *p, unsigned len)
{
	auto *a = (nla_header *)(buf + off);
	a->type = (u16)type;
	// The stored length excludes padding while off advances by the padded size. For the string
	// "lo", 4 header bytes and 3 data bytes give length 7, and off moves by 8.
	a->len = (u16)(NLA_HDRLEN + len);
	memcpy(nla_data(a), p, len);
	off += NLA_ALIGN(a->len);
	return *this;
}
req &req::u32a(int type, u32 v) { return raw(type, &v, 4); }
req &req::str(int type, const char *s) { return raw(type, s, (unsigned)strlen(s) + 1); }

// The total length is filled in here, so call this after the last attribute has been added. The
// result points into this object and is valid only as long as it lives.
nlmsghdr *req::msg()
{
	((nlmsghdr *)buf)->nlmsg_len = off;
	return (nlmsghdr *)buf;
}

int call(req &r)
{
	user_sk.sk_net = &init_net;
	sk_buff *skb = alloc_skb(16, GFP_KERNEL);
	skb->sk = &user_sk;
	NETLINK_CB(skb).pid = 77;
	nlmsghdr *h = r.msg();
	// The handler gets the message through h; the skb just carries the sender's socket and pid.
	// The null third argument means no attributes were parsed beforehand.
	int err = doit[h->nlmsg_type] ? doit[h->nlmsg_type](skb, h, nullptr) : -EOPNOTSUPP;
	skb->sk = nullptr;
	kfree_skb(skb);
	return err;
}

std::vector<std::vector<unsigned char>> dump(int type, const void *fixed, unsigned fixed_len)
{
	std::vector<std::vector<unsigned char>> out;
	req r(type, NLM_F_DUMP, fixed, fixed_len);
	// The same callback state is passed in each round, because that is where a dump handler
	// remembers how far it got.
	netlink_callback cb{};
	user_sk.sk_net = &init_net;
	sk_buff *in = alloc_skb(16, GFP_KERNEL);
	NETLINK_CB(in).pid = 77;
	cb.skb = in;
	cb.nlh = r.msg();
	for (int round = 0; round < 100; round++) {
		// A small buffer makes longer dumps span several rounds, which exercises the handlers'
		// resume logic.
		sk_buff *skb = alloc_skb(400, GFP_KERNEL);
		skb->sk = &user_sk;
		int n = dumpit[type](skb, &cb);
		unsigned char *p = skb->data;
		int len = (int)skb->len;
		while (len >= (int)NLMSG_HDRLEN) {
			auto *h = (nlmsghdr *)p;
			// Each message is copied without its padding, while the step to the next uses the
			// aligned length.
			out.emplace_back(p, p + h->nlmsg_len);
			len -= (int)NLMSG_ALIGN(h->nlmsg_len);
			p += NLMSG_ALIGN(h->nlmsg_len);
		}
		skb->sk = nullptr;
		kfree_skb(skb);
		// A positive result means there may be more to fetch; zero or an error ends the dump. The
		// limit of 100 rounds stops a handler that never finishes.
		if (n <= 0)
			break;
	}
	kfree_skb(in);
	return out;
}

req addr_req(int type, net_device *dev, const char *local, int plen, unsigned nlflags, int scope)
{
	ifaddrmsg ifm{};
	ifm.ifa_family = 2;
	ifm.ifa_prefixlen = (unsigned char)plen;
	ifm.ifa_scope = (unsigned char)scope;
	ifm.ifa_index = (unsigned)dev->ifindex;
	req r(type, nlflags, &ifm, sizeof(ifm));
	// A null local address produces a request with no IFA_LOCAL attribute.
	if (local)
		r.u32a(IFA_LOCAL, ip(local));
	return r;
}

req route_req(int type, const char *dst, int plen, unsigned nlflags, u32 table, int rtype, int scope)
{
	rtmsg rtm{};
	rtm.rtm_family = 2;
	rtm.rtm_dst_len = (unsigned char)plen;
	// The header field holds one byte, so larger table numbers travel in RTA_TABLE: 254 is stored
	// here alone, while 300 leaves RT_TABLE_UNSPEC here and adds the attribute below.
	rtm.rtm_table = (unsigned char)(table < 256 ? table : RT_TABLE_UNSPEC);
	rtm.rtm_protocol = RTPROT_STATIC;
	rtm.rtm_scope = (unsigned char)scope;
	rtm.rtm_type = (unsigned char)rtype;
	req r(type, nlflags, &rtm, sizeof(rtm));
	if (table >= 256)
		r.u32a(RTA_TABLE, table);
	// Without a destination no RTA_DST is added; with plen 0 that describes the default route.
	if (dst)
		r.u32a(RTA_DST, ip(dst));
	return r;
}

std::string addr_list(net_device *dev)
{
	std::string s;
	in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return "(no in_device)";
	for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!s.empty())
			s += " ";
		s += ipstr(ifa->ifa_local) + "/" + std::to_string(ifa->ifa_prefixlen);
		if (ifa->ifa_flags & IFA_F_SECONDARY)
			s += "*";
	}
	return s;
}

static std::string describe(int err, fib_result &res)
{
	if (err)
		return std::to_string(err);
	std::string s = std::to_string(res.type) + "/" + std::to_string(res.prefixlen);
	if (res.fi && FIB_RES_DEV(res))
		s += std::string(" ") + FIB_RES_DEV(res)->name;
	if (res.fi && FIB_RES_GW(res))
		s += " via " + ipstr(FIB_RES_GW(res));
	// Drops the reference the successful lookup took. It must follow the last use of res, since
	// the device and gateway are read through res.fi.
	fib_res_put(&res);
	return s;
}

std::string lookup(u32 table, const char *dst, const char *src, u8 tos, int oif)
{
	// Queries one table directly, bypassing the policy rules; rule_lookup goes through fib_lookup
	// to include them.
	fib_table *tb = fib_get_table(&init_net, table);
	if (!tb)
		return "no table";
	flowi fl{};
	fl.fl4_dst = ip(dst);
	fl.fl4_src = ip(src);
	fl.fl4_tos = tos;
	fl.oif = oif;
	fib_result res{};
	int err = tb->tb_lookup(tb, &fl, &res);
	return describe(err, res);
}

std::string rule_lookup(const char *dst, const char *src, u8 tos)
{
	flowi fl{};
	fl.fl4_dst = ip(dst);
	fl.fl4_src = ip(src);
	fl.fl4_tos = tos;
	fib_result res{};
	int err = fib_lookup(&init_net, &fl, &res);
	return describe(err, res);
}

} // namespace ipv4env
