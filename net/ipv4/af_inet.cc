// The AF_INET socket family: the protocol switch, socket creation and
// the shared socket operations, kernel control sockets, the statistics
// blocks of a namespace, and IPv4 start-up.
#include "net/compat.h"
#include "net/arp.h"
#include "net/icmp.h"
#include "net/inet_offload.h"
#include "net/inet_sock.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/udp.h"
#include "net/tcp.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cpumask.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/rculist.h"
#include "vorix/init.h"
#include "vorix/igmp.h"
#include "vorix/inetdevice.h"
#include "vorix/jiffies.h"
#include "vorix/kmod.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/panic.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Implements the operations behind AF_INET sockets and brings IPv4 up at boot. inet_create matches
// the requested type and protocol against the inetsw lists, then ties the socket to the ops table
// and protocol of the entry it finds. From then on a call arrives through that ops table, where
// the handlers here do the common checks, locking and state changes before calling the protocol
// through sk_prot. The lists are changed under inetsw_lock and walked under RCU, so entries may
// come and go while sockets are being created. inet_init has to build the lists, counters and
// protocol handlers before it registers the packet handler, its last step.
#define INET_WARN_ON(cond) WARN_ON_AT(cond, "net/ipv4/af_inet", 0)

#define SOCKREQ_GET_STAMP 0x8906
#define SOCKREQ_GET_STAMP_NS 0x8907
#define RTREQ_ROUTE_MSG 0x890d
#define IFREQ_SET_PRIV_FLAGS 0x8934
#define IFREQ_GET_PRIV_FLAGS 0x8935

int sysctl_ip_nonlocal_bind;
// Zero turns address reselection off in inet_sk_rebuild_header. Any other value allows it, and
// values above 1 also log each change of address.
int sysctl_ip_dynaddr;
int sysctl_ip_no_pmtu_disc;
// Zero means not chosen yet, so a real secret is never zero. Once set by build_ehash_secret it
// keeps its value.
u32 inet_ehash_secret;
// Filled in when ipv4_mib_ops is registered; ipv4_core() finds a namespace's block through it, so
// it has no meaning before that.
int ipv4_core_net_id;

// One list per socket type, indexed by the type itself. Permanent entries stay at the front and
// the rest follow, an order that inet_register_protosw keeps and relies on.
static list_head inetsw[SOCK_MAX_INET];
// Serialises writers of inetsw, and also the one-time store of inet_ehash_secret.
static DEFINE_SPINLOCK(inetsw_lock);

netns_ipv4_core *ipv4_core(const struct net *net) { return (netns_ipv4_core *)net_generic_ptr(net, ipv4_core_net_id); }

// Counter blocks.
int snmp_mib_init(snmp_pair *pair, size_t size)
{
	// A counter block is two per-CPU arrays of u64. Either both exist on return or neither does,
	// so a caller that sees an error has nothing to free.
	pair->mibs[0] = (u64 *)__alloc_percpu(size, 8);
	if (!pair->mibs[0])
		return -ENOMEM;
	pair->mibs[1] = (u64 *)__alloc_percpu(size, 8);
	if (!pair->mibs[1]) {
		free_percpu(pair->mibs[0]);
		pair->mibs[0] = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// Clearing the pointers makes a later snmp_fold_field return 0 instead of reading freed memory.
void snmp_mib_free(snmp_pair *pair)
{
	free_percpu(pair->mibs[0]);
	free_percpu(pair->mibs[1]);
	pair->mibs[0] = pair->mibs[1] = nullptr;
}

// offt is an index into the u64 array, not a byte offset. The total is the sum of both arrays over
// every possible CPU, so counts made on a CPU that has since gone offline are kept. With 3 and 4
// on one CPU and 5 and 0 on another the result is 12. Nothing stops the counters while they are
// read, so the sum is not an exact snapshot.
unsigned long snmp_fold_field(const snmp_pair *pair, int offt)
{
	unsigned long res = 0;
	if (!pair->mibs[0])
		return 0;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		u64 *a = pair->mibs[0], *b = pair->mibs[1];
		res += (unsigned long)(per_cpu_ptr(a, cpu)[offt] + per_cpu_ptr(b, cpu)[offt]);
	}
	return res;
}

// Runs for each namespace. The four counter blocks are the only steps here that can fail, so they
// come first, and each error label frees just the blocks allocated before the failing one. If the
// ICMP block fails, for example, control enters at err_icmp and frees net_statistics and then
// ip_statistics.
static int ipv4_mib_init_net(struct net *net)
{
	netns_ipv4_core *core = ipv4_core(net);
	core->net = net;
	if (snmp_mib_init(&core->ip_statistics, sizeof(u64) * IPSTATS_MIB_MAX))
		goto err_ip;
	if (snmp_mib_init(&core->net_statistics, sizeof(u64) * NETSTAT_MIB_MAX))
		goto err_net;
	if (snmp_mib_init(&core->icmp_statistics, sizeof(u64) * ICMP_MIB_MAX))
		goto err_icmp;
	if (snmp_mib_init(&core->icmpmsg_statistics, sizeof(u64) * ICMPMSG_MIB_MAX))
		goto err_icmpmsg;
	core->local_ports_lock.sequence = 0;
	// The lock is set up by hand and must be ready before set_local_port_range takes it just
	// below.
	spin_lock_init(&core->local_ports_lock.lock);
	{
		int ports[2] = {32768, 61000};
		set_local_port_range(net, ports);
	}
	core->sysctl_rt_cache_rebuild_count = 4;
	ipfrag_init_net(&core->frags);
	return 0;
err_icmpmsg:
	snmp_mib_free(&core->icmp_statistics);
err_icmp:
	snmp_mib_free(&core->net_statistics);
err_net:
	snmp_mib_free(&core->ip_statistics);
err_ip:
	return -ENOMEM;
}

// Undoes ipv4_mib_init_net in reverse order, fragments first and counters last.
static void ipv4_mib_exit_net(struct net *net)
{
	netns_ipv4_core *core = ipv4_core(net);
	ipfrag_exit_net(&core->frags);
	snmp_mib_free(&core->icmpmsg_statistics);
	snmp_mib_free(&core->icmp_statistics);
	snmp_mib_free(&core->net_statistics);
	snmp_mib_free(&core->ip_statistics);
}

static pernet_operations ipv4_mib_ops = {
	.init = ipv4_mib_init_net,
	.exit = ipv4_mib_exit_net,
	.id = &ipv4_core_net_id,
	.size = sizeof(netns_ipv4_core),
};

// Both bounds change inside one write section, so a reader that honours the sequence cannot mix
// old and new. Going from 32768-61000 to 10000-20000, an unprotected reader could pick up 32768 as
// the low end and 20000 as the high end.
void set_local_port_range(struct net *net, int range[2])
{
	netns_ipv4_core *core = ipv4_core(net);
	write_seqlock(&core->local_ports_lock);
	core->local_ports[0] = range[0];
	core->local_ports[1] = range[1];
	write_sequnlock(&core->local_ports_lock);
}

void inet_get_local_port_range(struct net *net, int *low, int *high)
{
	int range[2];
	local_ports_read(ipv4_core(net), range);
	*low = range[0];
	*high = range[1];
}
EXPORT_SYMBOL(inet_get_local_port_range);

void build_ehash_secret(void)
{
	u32 rnd;
	// Zero is the mark for "not set", so a zero draw is thrown away and drawn again.
	do {
		get_random_bytes(&rnd, sizeof(rnd));
	} while (rnd == 0);
	spin_lock_bh(&inetsw_lock);
	// Callers test the secret without the lock, so two may get here together. The first to take
	// the lock wins and the other's value is dropped; replacing a secret already in use would
	// change the hashes computed from it.
	if (!inet_ehash_secret)
		inet_ehash_secret = rnd;
	spin_unlock_bh(&inetsw_lock);
}
EXPORT_SYMBOL(build_ehash_secret);

// Last step in a socket's life, installed by inet_create as sk_destruct. The queues are purged and
// memory reclaimed first, since the checks further down expect the accounting to have reached
// zero.
void inet_sock_destruct(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	sk_mem_reclaim(sk);

	// A stream socket that is not closed, or below a socket not marked dead, may still be in use.
	// Both cases are logged and left with their options and cached route in place.
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		printk("<3>Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk("<3>Attempt to release alive inet socket %p\n", sk);
		return;
	}
	INET_WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	INET_WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	INET_WARN_ON(sk->sk_wmem_queued);
	INET_WARN_ON(sk->sk_forward_alloc);
	kfree(inet->opt);
	inet->opt = nullptr;
	__sk_dst_reset(sk);
}
EXPORT_SYMBOL(inet_sock_destruct);

// Gives an unbound socket a port chosen by the protocol. Takes the socket lock itself, so callers
// must not hold it.
int inet_autobind(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	lock_sock(sk);
	// Callers look at num without the lock. Testing it again here means that two threads sending
	// at once on a fresh socket end up sharing one port instead of asking for two.
	if (!inet->num) {
		if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, 0)) {
			release_sock(sk);
			return -EAGAIN;
		}
		// get_port records its choice in num in host order; sport is the same port in network
		// order.
		inet->sport = htons(inet->num);
	}
	release_sock(sk);
	return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	int err = -EINVAL;
	lock_sock(sk);
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto out;
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		goto out;
	// Calling listen on a socket that already listens skips the start and only changes the
	// backlog.
	if (sk->sk_state != TCP_LISTEN) {
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	// The cast keeps 16 bits, so a backlog of -1 becomes 65535.
	sk->sk_max_ack_backlog = (unsigned short)backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int inet_create(struct net *net, struct socket *sock, int protocol)
{
	inet_protosw *answer = nullptr;
	int try_loading_module = 0;
	int err;

	// Done before the socket exists, so that connection-type sockets find the secret ready.
	// Datagram and raw sockets do not trigger it.
	if (!inet_ehash_secret && sock->type != SOCK_DGRAM && sock->type != SOCK_RAW)
		build_ehash_secret();
	if (sock->type < 0 || sock->type >= SOCK_MAX_INET)
		return -ESOCKTNOSUPPORT;

	sock->state = SS_UNCONNECTED;
// Each retry starts again from the head of the list, as the RCU section was left in between. err
// tells the failures apart: an empty list leaves -ESOCKTNOSUPPORT, while a list with entries but
// no match leaves -EPROTONOSUPPORT.
lookup_protocol:
	err = -ESOCKTNOSUPPORT;
	rcu_read_lock();
	answer = nullptr;
	inet_protosw *a;
	list_for_each_entry(a, &inetsw[sock->type], list)
	{
		err = 0;
		// The first match in list order wins, and IPPROTO_IP (0) acts as a wildcard on either
		// side. A request for 0 takes the first entry with a real protocol and adopts its number;
		// an entry registered with 0 accepts any nonzero request. Two wildcards do not match, so a
		// SOCK_RAW request with protocol 0 gets nothing from the raw entry in inetsw_array.
		if (protocol == a->protocol) {
			if (protocol != IPPROTO_IP) {
				answer = a;
				break;
			}
		} else {
			if (protocol == IPPROTO_IP) {
				protocol = a->protocol;
				answer = a;
				break;
			}
			if (a->protocol == IPPROTO_IP) {
				answer = a;
				break;
			}
		}
		err = -EPROTONOSUPPORT;
	}
	if (!answer) {
		rcu_read_unlock();
		// Loading a module can sleep, hence the RCU unlock first. The first miss asks for a module
		// by protocol and type, the second by protocol alone, and the third gives up with err.
		if (try_loading_module < 2) {
			if (++try_loading_module == 1)
				__request_module(true, "net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type);
			else
				__request_module(true, "net-pf-%d-proto-%d", AF_INET, protocol);
			goto lookup_protocol;
		}
		return err;
	}

	// An entry whose capability is zero or negative is open to everyone.
	if (answer->capability > 0 && !capable(answer->capability)) {
		rcu_read_unlock();
		return -EPERM;
	}
	{
		const net_protocol *ipprot = rcu_dereference(inet_protos[protocol & (MAX_INET_PROTOS - 1)]);
		// Outside the initial namespace, a protocol whose handler does not declare netns_ok is
		// refused. A protocol with no handler registered passes this test.
		if (!net_eq(net, &init_net) && ipprot && !ipprot->netns_ok) {
			rcu_read_unlock();
			return -EAFNOSUPPORT;
		}
	}
	// Everything needed from the entry is copied before the RCU section ends. After that
	// inet_unregister_protosw may return and its caller may free the entry, so answer must not be
	// touched again.
	sock->ops = answer->ops;
	proto *answer_prot = answer->prot;
	char answer_no_check = answer->no_check;
	unsigned char answer_flags = answer->flags;
	rcu_read_unlock();
	INET_WARN_ON(!answer_prot->slab);

	struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, answer_prot);
	if (!sk)
		return -ENOBUFS;

	sk->sk_no_check = (unsigned char)answer_no_check;
	if (answer_flags & INET_PROTOSW_REUSE)
		sk->sk_reuse = 1;
	inet_sock *inet = inet_sk(sk);
	inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
	// A raw socket has no port, so num carries the protocol instead. For ICMP (1), num is 1 and
	// sport becomes htons(1). Being nonzero, it gets the socket hashed below at once and keeps
	// inet_sendmsg from binding it automatically.
	if (sock->type == SOCK_RAW) {
		inet->num = (u16)protocol;
		if (protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}
	inet->pmtudisc = sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->id = 0;

	sock_init_data(sock, sk);
	// Has to come after sock_init_data, which fills in the generic defaults.
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_protocol = (unsigned char)protocol;
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_all = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;

	// Only raw sockets have num set this early; the others are hashed later, once they have a port
	// or a peer.
	if (inet->num) {
		inet->sport = htons(inet->num);
		sk->sk_prot->hash(sk);
	}
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		// The socket may already be hashed here, so it goes through the full release instead of
		// simply being freed.
		if (err)
			sk_common_release(sk);
	}
	return err;
}

// Safe to call twice on one socket, as sk is cleared the first time and the second call does
// nothing. The close waits only if lingering was asked for, and an exiting task does not wait even
// then.
int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (sk) {
		long timeout = 0;
		if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
			timeout = (long)sock_lingertime_hint(sk);
		ip_mc_drop_socket(sk);
		// Cut the link before close, so that the socket no longer leads to a sock that close may
		// free.
		sock->sk = nullptr;
		sk->sk_prot->close(sk, timeout);
	}
	return 0;
}
EXPORT_SYMBOL(inet_release);

int inet_bind(struct socket *sock, sockaddr *uaddr, int addr_len)
{
	auto *addr = (sockaddr_in *)uaddr;
	struct sock *sk = sock->sk;
	inet_sock *inet = inet_sk(sk);

	// A protocol with its own bind takes over completely, and none of the checks below apply to
	// it.
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(sockaddr_in) || addr->sin_family != AF_INET)
		return -EINVAL;

	unsigned chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
	// Without the sysctl or a per-socket override, the address must be the wildcard, a local one,
	// a multicast group or a broadcast address.
	if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
	    addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
	    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;

	unsigned short snum = ntohs(addr->sin_port);
	// Port 0 means "choose one for me" and needs no privilege; 1 to 1023 need the capability.
	if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE))
		return -EACCES;

	int err = -EINVAL;
	lock_sock(sk);
	// A nonzero num means the socket is already bound, and a second bind is refused.
	if (sk->sk_state != TCP_CLOSE || inet->num)
		goto out;
	// The addresses are set before get_port, because whether a port is free can depend on the
	// address it is wanted for. If get_port fails, both go back to zero and the socket is unbound
	// again.
	inet->rcv_saddr = inet->saddr = addr->sin_addr.s_addr;
	// A group or broadcast address can filter what is received but cannot be the source of a
	// packet. saddr stays 0 so that routing picks the source.
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->saddr = 0;
	if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, snum)) {
		inet->saddr = inet->rcv_saddr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	// These flags record what the user chose, as opposed to what the kernel filled in. The address
	// flag stops inet_sk_rebuild_header from moving the socket to another address, and a bind to
	// port 0 does not set the port flag.
	if (inet->rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->sport = htons(inet->num);
	inet->daddr = 0;
	inet->dport = 0;
	// A route cached earlier may have been looked up with a different source address.
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_bind);

// Connects without sending anything: it finds a route and records the peer. The caller holds the
// socket lock. Until the route is found and broadcast is allowed, nothing but the cached route is
// touched, so a failed call keeps the previous peer.
int ip4_datagram_connect(struct sock *sk, sockaddr *uaddr, int addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *usin = (sockaddr_in *)uaddr;

	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	sk_dst_reset(sk);

	int oif = sk_bound_dev_if_hint(sk);
	__be32 saddr = inet->saddr;
	// For a group, the socket's multicast interface and source stand in for whatever was not fixed
	// by binding.
	if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
		if (!oif)
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}
	flowi fl{};
	fl.oif = oif;
	fl.mark = sk_mark_hint(sk);
	fl.fl4_dst = usin->sin_addr.s_addr;
	fl.fl4_src = saddr;
	fl.fl4_tos = (u8)(inet->tos & IPTOS_RT_MASK);
	fl.proto = sk->sk_protocol;
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = usin->sin_port;
	rtable *rt;
	int err = ip_route_fill_unset(sock_net(sk), &fl);
	if (!err)
		err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 1);
	if (err) {
		if (err == -ENETUNREACH)
			IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	// Sending to a broadcast address has to be enabled on the socket first. The route reference is
	// still ours here and must be dropped; on success it passes to the socket.
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	// Only unset addresses are filled in, so an explicit bind survives the connect. Setting
	// rcv_saddr also narrows reception to that one address.
	if (!inet->saddr)
		inet->saddr = rt->rt_src;
	if (!inet->rcv_saddr)
		inet->rcv_saddr = rt->rt_src;
	inet->daddr = rt->rt_dst;
	inet->dport = usin->sin_port;
	// For a datagram socket this state only means that a peer is set; inet_getname refuses a plain
	// peer query in TCP_CLOSE.
	sk->sk_state = TCP_ESTABLISHED;
	inet->id = (u16)jiffies;
	// Under the owner lock, but a send reads the route without it.
	sk_dst_set(sk, &rt->dst);
	return 0;
}
EXPORT_SYMBOL(ip4_datagram_connect);

// Under the owner lock: the peer, bound device and cached route it sets
// are what a corked send and setsockopt change under it.
int inet_dgram_connect(struct socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	int err;
	// Connecting to AF_UNSPEC dissolves the association. The length is tested first so that the
	// family is read only if the caller supplied it.
	if (addr_len >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC) {
		if (!sk->sk_prot->disconnect)
			return -EOPNOTSUPP;
		lock_sock(sk);
		err = sk->sk_prot->disconnect(sk, flags);
		release_sock(sk);
		return err;
	}
	// inet_autobind takes the socket lock itself, so this has to come before lock_sock.
	if (!inet_sk(sk)->num && inet_autobind(sk))
		return -EAGAIN;
	if (!sk->sk_prot->connect)
		return -EOPNOTSUPP;
	lock_sock(sk);
	err = sk->sk_prot->connect(sk, uaddr, addr_len);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_dgram_connect);

// Sleeps until the handshake leaves SYN_SENT or SYN_RECV, a signal arrives or the time runs out.
// Entered and left with the socket lock held, which is dropped only around the sleep so that
// incoming segments can move the state on. Returns the time left, 0 meaning that it ran out.
static long inet_wait_for_connect(struct sock *sk, long timeo) __requires(&sk->sk_lock)
{
	DEFINE_WAIT(wait);
	// Queue on the wait list before testing the state; the other way round, a wakeup between the
	// test and the sleep would be lost.
	prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
	while ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		release_sock(sk);
		timeo = schedule_timeout(timeo);
		lock_sock(sk);
		if (signal_pending(current) || !timeo)
			break;
		prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
	}
	finish_wait(sk_sleep_owned(sk), &wait);
	return timeo;
}

int inet_stream_connect(struct socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	int err;
	long timeo;

	// With a shorter address the family is whatever the caller's buffer
	// held before, and a stray 0 would drop the connection.
	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	lock_sock(sk);
	if (uaddr->sa_family == AF_UNSPEC) {
		err = sk->sk_prot->disconnect ? sk->sk_prot->disconnect(sk, flags) : -EOPNOTSUPP;
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		goto out;
	}
	// err is preset in each case to the answer for a handshake still in progress. On a
	// non-blocking socket the first call gives -EINPROGRESS, a repeat during the handshake
	// -EALREADY, the first call after it completes 0, and any later one -EISCONN.
	switch (sock->state) {
	default:
		err = -EINVAL;
		goto out;
	case SS_CONNECTED:
		err = -EISCONN;
		goto out;
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		err = -EISCONN;
		if (sk->sk_state != TCP_CLOSE)
			goto out;
		err = sk->sk_prot->connect ? sk->sk_prot->connect(sk, uaddr, addr_len) : -EOPNOTSUPP;
		if (err < 0)
			goto out;
		sock->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	}

	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		// With no time to wait, or none left, the preset err is returned and the handshake carries
		// on in the background.
		if (!timeo || !inet_wait_for_connect(sk, timeo))
			goto out;
		// Used only if a signal ended the wait; the errno depends on whether the timeout was
		// finite.
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
	}
	// The attempt failed, for instance because the peer refused it. The pending error is reported,
	// or -ECONNABORTED if there is none, and the socket is disconnected so that it can try again.
	if (sk->sk_state == TCP_CLOSE) {
		err = sock_error(sk) ?: -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		if (sk->sk_prot->disconnect && sk->sk_prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		goto out;
	}
	sock->state = SS_CONNECTED;
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_stream_connect);

// Picks a new source address for a socket whose old one no longer routes. inet_sk_rebuild_header
// calls it only in SYN_SENT and only if the user did not bind an address, since an established
// peer knows the connection by its old address.
int inet_sk_reselect_saddr(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	__be32 old_saddr = inet->saddr;
	__be32 daddr = inet->daddr;
	// With a source-route option the packet first goes to the option's first hop, so that is the
	// address to route to.
	if (inet->opt && inet->opt->srr)
		daddr = inet->opt->faddr;

	// The source is left at zero so that routing chooses it. A second lookup then uses the chosen
	// addresses, and only that route is kept, which is why the first is released.
	flowi fl{};
	fl.oif = sk_bound_dev_if_hint(sk);
	fl.fl4_dst = daddr;
	fl.fl4_tos = (u8)(inet->tos & IPTOS_RT_MASK);
	fl.proto = sk->sk_protocol;
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = inet->dport;
	rtable *rt;
	int err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
	if (err)
		return err;
	fl.fl4_dst = rt->rt_dst;
	fl.fl4_src = rt->rt_src;
	ip_rt_put(rt);
	security_sk_classify_flow(sk, &fl);
	err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
	if (err)
		return err;
	sk_setup_caps(sk, &rt->dst);

	__be32 new_saddr = rt->rt_src;
	// The same address came back: the new route is already installed and the hash keys are
	// unchanged.
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1)
		printk("<6>%s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
		       &new_saddr);
	inet->saddr = inet->rcv_saddr = new_saddr;
	// The socket's lookup keys changed: hash it again.
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	if (sk->sk_prot->hash)
		sk->sk_prot->hash(sk);
	return 0;
}
EXPORT_SYMBOL(inet_sk_reselect_saddr);

// Makes sure the socket has a usable route before it sends. A cached route that is not obsolete is
// enough; otherwise the lookup is repeated with the current source address, and only if that fails
// may the address itself change.
int inet_sk_rebuild_header(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	dst_entry *dst = __sk_dst_get(sk);
	if (dst && dst->obsolete <= 0)
		return 0;

	__be32 daddr = inet->daddr;
	if (inet->opt && inet->opt->srr)
		daddr = inet->opt->faddr;
	flowi fl{};
	fl.oif = sk_bound_dev_if_hint(sk);
	fl.mark = sk_mark_hint(sk);
	fl.fl4_dst = daddr;
	fl.fl4_src = inet->saddr;
	fl.fl4_tos = (u8)(inet->tos & IPTOS_RT_MASK);
	fl.proto = sk->sk_protocol;
	fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = inet->dport;
	security_sk_classify_flow(sk, &fl);
	rtable *rt;
	int err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
	if (!err) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	__sk_dst_reset(sk);
	// No route, so nothing the old device could do applies.
	sk->sk_route_caps = 0;
	// Reselection is the last resort, and each test guards it. If one rules it out, err is still
	// the routing error; if reselection runs and succeeds, err becomes 0 and the caller sees
	// success. A failure is also kept as a soft error, stored as a positive errno.
	if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT || (sk_userlocks_hint(sk) & SOCK_BINDADDR_LOCK) ||
	    (err = inet_sk_reselect_saddr(sk)) != 0)
		sk->sk_err_soft = -err;
	return err;
}
EXPORT_SYMBOL(inet_sk_rebuild_header);

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	if (!sk1->sk_prot->accept)
		return -EOPNOTSUPP;
	// The protocol waits for a connection and returns its sock, or returns null and puts the
	// reason in err.
	struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	lock_sock(sk2);
	// CLOSE_WAIT and CLOSE are expected as well, because the peer may have closed or reset the
	// connection while it sat in the queue.
	INET_WARN_ON(!((1 << sk2->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))));
	sock_graft(sk2, newsock);
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}
EXPORT_SYMBOL(inet_accept);

int inet_getname(struct socket *sock, sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	inet_sock *inet = inet_sk(sk);
	auto *sin = (sockaddr_in *)uaddr;

	sin->sin_family = AF_INET;
	if (peer) {
		// A peer value of 1 needs a live connection. Any other nonzero value is content with a
		// recorded port, so it also answers in CLOSE or SYN_SENT.
		if (!inet->dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
			return -ENOTCONN;
		sin->sin_port = inet->dport;
		sin->sin_addr.s_addr = inet->daddr;
	} else {
		// The bound address comes first: after a bind to a group, rcv_saddr holds the group and
		// saddr is 0.
		__be32 addr = inet->rcv_saddr;
		if (!addr)
			addr = inet->saddr;
		sin->sin_port = inet->sport;
		sin->sin_addr.s_addr = addr;
	}
	// The structure goes back to the caller, so its padding must not carry stale bytes.
	memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	*uaddr_len = sizeof(*sin);
	return 0;
}
EXPORT_SYMBOL(inet_getname);

int inet_sendmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	// A datagram needs a source port before it leaves. The unlocked test is only a shortcut, as
	// inet_autobind checks again under the lock.
	if (!inet_sk(sk)->num && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(iocb, sk, msg, size);
}
EXPORT_SYMBOL(inet_sendmsg);

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (!inet_sk(sk)->num && inet_autobind(sk))
		return -EAGAIN;
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(inet_sendpage);

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	// Turns the user's 0, 1, 2 into bits: 0 becomes 1 (receive), 1 becomes 2 (send), 2 becomes 3
	// (both). A how of -1 becomes 0 and 3 becomes 4, and both are rejected.
	how++;
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	// A non-blocking connect may have finished without a further call to connect, leaving the
	// socket state behind. Bring it in line with the protocol state first.
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}
	switch (sk->sk_state) {
	// Reports -ENOTCONN but still sets the shutdown bits, which matters for unconnected datagram
	// sockets, as they sit in TCP_CLOSE too.
	case TCP_CLOSE:
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		sk->sk_shutdown = (unsigned char)(sk->sk_shutdown | how);
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	// Shutting down the receive side of a listener stops it listening; send alone changes nothing.
	// A connect in progress is abandoned whichever side was named.
	case TCP_LISTEN:
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		if (sk->sk_prot->disconnect)
			err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Wakes sleepers and pollers so that they notice the new state.
	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_shutdown);

// Routes each request by number to the timestamp, routing, ARP or device code. Anything else goes
// to the protocol, and -ENOIOCTLCMD tells the caller that nobody here knew the request.
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);

	switch (cmd) {
	case SOCKREQ_GET_STAMP:
		return sock_get_timestamp(sk, (void *)arg);
	case SOCKREQ_GET_STAMP_NS:
		return sock_get_timestampns(sk, (void *)arg);
	case RTREQ_ADD_ROUTE:
	case RTREQ_DEL_ROUTE:
	case RTREQ_ROUTE_MSG:
		return ip_rt_ioctl(net, cmd, (void *)arg);
	case ARPREQ_DELETE:
	case ARPREQ_GET:
	case ARPREQ_SET:
		return arp_ioctl(net, cmd, (void *)arg);
	case IFREQ_SET_FLAGS:
	case IFREQ_GET_ADDR:
	case IFREQ_SET_ADDR:
	case IFREQ_GET_PEER:
	case IFREQ_SET_PEER:
	case IFREQ_GET_BROADCAST:
	case IFREQ_SET_BROADCAST:
	case IFREQ_GET_NETMASK:
	case IFREQ_SET_NETMASK:
	case IFREQ_FLUSH_ADDRS:
	case IFREQ_SET_PRIV_FLAGS:
	case IFREQ_GET_PRIV_FLAGS:
		return devinet_ioctl(net, cmd, (void *)arg);
	default:
		if (sk->sk_prot->ioctl)
			return sk->sk_prot->ioctl(sk, (int)cmd, arg);
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(inet_ioctl);

static int inet_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	return sk->sk_prot->setsockopt ? sk->sk_prot->setsockopt(sk, level, optname, optval, optlen) : -ENOPROTOOPT;
}

static int inet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	struct sock *sk = sock->sk;
	return sk->sk_prot->getsockopt ? sk->sk_prot->getsockopt(sk, level, optname, optval, optlen) : -ENOPROTOOPT;
}

// The compat pair prefers the protocol's own compat handler and otherwise treats the call as a
// native one.
static int inet_compat_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->compat_setsockopt)
		return sk->sk_prot->compat_setsockopt(sk, level, optname, optval, optlen);
	return inet_setsockopt(sock, level, optname, optval, optlen);
}

static int inet_compat_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->compat_getsockopt)
		return sk->sk_prot->compat_getsockopt(sk, level, optname, optval, optlen);
	return inet_getsockopt(sock, level, optname, optval, optlen);
}

static int inet_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	// The non-blocking bit is passed as its own argument and removed from the flags, so
	// MSG_DONTWAIT with MSG_PEEK arrives as a nonzero nonblock value and flags of MSG_PEEK.
	// addr_len starts at 0 for protocols that report no sender.
	int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

// No automatic bind: an unconnected stream socket has nothing to send,
// and a port taken here would make a later bind fail.
static int inet_stream_sendmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size)
{
	return tcp_sendmsg(iocb, sock->sk, msg, size);
}

const socket_ops inet_stream_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = compat_sock_stamp_ioctl,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = inet_setsockopt,
	.getsockopt = inet_getsockopt,
	.compat_setsockopt = inet_compat_setsockopt,
	.compat_getsockopt = inet_compat_getsockopt,
	.sendmsg = inet_stream_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = tcp_sendpage,
	.splice_read = tcp_splice_read,
};

// Unlike the stream table, this one refuses accept and listen, connects without a handshake, and
// binds a port on the first send.
const socket_ops inet_dgram_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = compat_sock_stamp_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = inet_setsockopt,
	.getsockopt = inet_getsockopt,
	.compat_setsockopt = inet_compat_setsockopt,
	.compat_getsockopt = inet_compat_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.splice_read = nullptr,
};

// As the datagram table, but a raw socket's queue holds no datagram that
// a read would throw away, so the plain datagram poll serves.
const socket_ops inet_sockraw_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = compat_sock_stamp_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = inet_setsockopt,
	.getsockopt = inet_getsockopt,
	.compat_setsockopt = inet_compat_setsockopt,
	.compat_getsockopt = inet_compat_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.splice_read = nullptr,
};

static const net_family_ops inet_family_ops = {
	.family = AF_INET,
	.create = inet_create,
	.owner = nullptr,
};

// The raw entry is a wildcard, so any nonzero protocol number can be opened by a holder of
// CAP_NET_RAW. It is not permanent, so entries registered later go ahead of it and are matched
// first.
static inet_protosw inetsw_array[] = {
	{
		.list = {},
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP,
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.capability = CAP_NET_RAW,
		.no_check = 0,
		.flags = INET_PROTOSW_REUSE,
	},
};

// Inserts p right after the last permanent entry. A newer entry is therefore found before older
// non-permanent ones and can override them, but it can never get ahead of a permanent one, and one
// with the same protocol is refused. The entry is linked in, not copied, so it must stay valid
// until unregistered.
void inet_register_protosw(inet_protosw *p)
{
	spin_lock_bh(&inetsw_lock);
	if (p->type >= SOCK_MAX_INET) {
		spin_unlock_bh(&inetsw_lock);
		printk("<3>Ignoring attempt to register invalid socket type %d.\n", p->type);
		return;
	}
	list_head *last_perm = &inetsw[p->type];
	inet_protosw *answer;
	list_for_each_entry(answer, &inetsw[p->type], list)
	{
		// Permanent entries are all at the front, so the first other entry ends the search.
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (p->protocol == answer->protocol) {
			spin_unlock_bh(&inetsw_lock);
			printk("<3>Attempt to override permanent protocol %d.\n", p->protocol);
			return;
		}
		last_perm = &answer->list;
	}
	list_add_rcu(&p->list, last_perm);
	spin_unlock_bh(&inetsw_lock);
}
EXPORT_SYMBOL(inet_register_protosw);

void inet_unregister_protosw(inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		printk("<3>Attempt to unregister permanent protocol %d.\n", p->protocol);
		return;
	}
	spin_lock_bh(&inetsw_lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(&inetsw_lock);
	// Waits for lookups that may still hold p, so the caller may free it afterwards. This sleeps,
	// so it must stay outside the spinlock.
	synchronize_net();
}
EXPORT_SYMBOL(inet_unregister_protosw);

int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net)
{
	struct socket *sock;
	int rc = sock_create_kern(family, type, protocol, &sock);
	if (rc == 0) {
		*sk = sock->sk;
		(*sk)->sk_allocation = GFP_ATOMIC;
		// Takes the socket out of the protocol's lookup tables, so that incoming packets are not
		// matched to it.
		if ((*sk)->sk_prot->unhash)
			(*sk)->sk_prot->unhash(*sk);
		// The namespace must be able to die with its control sockets in it.
		put_net((*sk)->sk_net);
		(*sk)->sk_net = net;
	}
	return rc;
}
EXPORT_SYMBOL(inet_ctl_sock_create);

void inet_ctl_sock_destroy(struct sock *sk)
{
	if (!sk)
		return;
	// Releasing the socket drops a namespace reference, but creation gave up the one it held.
	// Moving it to init_net with a fresh reference gives the release one to drop.
	sk->sk_net = get_net(&init_net);
	sock_release(sk_socket_owned(sk));
}

// The type is compared in network order, so the constant is swapped at build time: 0x0800 is
// stored as 0x0008. A null dev accepts packets from every device.
static packet_type ip_packet_type = {
	.type = __builtin_bswap16(ETH_P_IP),
	.dev = nullptr,
	.func = ip_rcv,
	.gso_send_check = inet_gso_send_check,
	.gso_segment = inet_gso_segment,
	.gro_receive = inet_gro_receive,
	.gro_complete = inet_gro_complete,
};

static int __init inet_init(void)
{
	ipv4_sysctl_dir_init();
	int rc = proto_register(&raw_prot, 1);
	if (rc)
		return rc;
	rc = proto_register(&udp_prot, 1);
	if (rc) {
		proto_unregister(&raw_prot);
		return rc;
	}

	(void)sock_register(&inet_family_ops);

	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		printk("<2>inet_init: Cannot add ICMP protocol\n");
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		printk("<2>inet_init: Cannot add IGMP protocol\n");

	// The list heads must be ready before the first registration walks them.
	for (int i = 0; i < SOCK_MAX_INET; i++)
		INIT_LIST_HEAD(&inetsw[i]);
	for (auto &q : inetsw_array)
		inet_register_protosw(&q);
	if (tcp_v4_register())
		printk("<2>inet_init: Cannot add TCP protocol\n");

	// Gives ipv4_core_net_id its value and sets up the existing namespaces, so it precedes the
	// subsystems started below.
	if (register_pernet_subsys(&ipv4_mib_ops))
		printk("<2>inet_init: Cannot init ipv4 mibs\n");

	arp_init();
	ip_init();
	udp_init();
	udplite4_register();
	if (icmp_init() < 0)
		panic("Failed to create the ICMP control socket.\n");

	// The proc listings are optional. If one of the first three fails, those made before it are
	// removed, and start-up still goes on at out; success jumps past the cleanup to the same
	// place.
	if (raw_proc_init())
		goto out;
	if (udp4_proc_init())
		goto out_raw;
	if (ip_misc_proc_init())
		goto out_udp;
	if (igmp_mc_proc_init())
		printk("<2>inet_init: Cannot create the group listings\n");
	goto out;
out_udp:
	udp4_proc_exit();
out_raw:
	raw_proc_exit();
out:
	ipfrag_init();
	// Packets reach ip_rcv from here on, so everything it depends on has to be in place already.
	dev_add_pack(&ip_packet_type);
	return 0;
}
fs_initcall(inet_init);

// Called by inet_init before ICMP starts and before the packet handler is added, so routing is
// ready for both.
void ip_init(void)
{
	ip_rt_init();
	inet_initpeers();
}
