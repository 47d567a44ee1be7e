// The generic socket options at level SOL_SOCKET, with this system's
// numbering.
#include "net/net_namespace.h"
#include "net/filter.h"
#include "net/sock.h"
#include "net/dst.h"
#include "vorix/netdevice.h"
#include "vorix/rcupdate.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/nsproxy.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// The transport arms or stops its keepalive timer, when it is linked in.
extern "C" __attribute__((weak)) void tcp_set_keepalive(struct sock *sk, int val);

extern "C" {
extern u32 sysctl_wmem_max;
extern u32 sysctl_rmem_max;
int net_ratelimit(void);
void cred_to_ucred(struct pid *pid, const struct cred *cred, ucred *ucred);
}

namespace {

// Timeouts are kept in ticks of one millisecond, hence the factor of 1000 between microseconds and
// ticks in the conversions below.
constexpr long TICKS_PER_SEC = 1000;

// The layout that user space passes for the timeout options; the assertion pins it to 16 bytes, as
// optlen is compared with that size.
struct timeval_abi {
	s64 tv_sec;
	s64 tv_usec;
};
static_assert(sizeof(timeval_abi) == 16);

int sock_set_timeout(long *timeo_p, char *optval, unsigned int optlen)
{
	static int warned;
	timeval_abi tv;
	if (optlen < sizeof(tv))
		return -EINVAL;
	if (copy_from_user(&tv, optval, sizeof(tv)))
		return -EFAULT;
	// A microsecond part outside 0 to 999999 is refused before the stored timeout is touched.
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		return -EDOM;
	// Negative seconds are accepted and mean not to wait at all. The counter ends the logging
	// after ten reports.
	if (tv.tv_sec < 0) {
		*timeo_p = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			printk(KERN_INFO "sock_set_timeout: `%s' (pid %d) tries to set negative timeout\n",
			       current->comm, task_pid_vnr(current));
		}
		return 0;
	}
	*timeo_p = MAX_SCHEDULE_TIMEOUT;
	// Zero means to wait without limit, the value stored just above.
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	// Rounds up to whole ticks: 1 s and 500000 us give 1500, and a lone microsecond gives 1, not
	// 0, which would mean no waiting. Seconds too many to multiply without overflow keep the
	// unlimited value.
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / TICKS_PER_SEC - 1))
		*timeo_p = (long)(tv.tv_sec * TICKS_PER_SEC + (tv.tv_usec + 999) / 1000);
	return 0;
}

// Logs when the process name differs from the last one logged, five times at most. The option has
// no other effect, and both callers report success.
void sock_warn_obsolete_bsdism(const char *name)
{
	static int warned;
	static char warncomm[16];
	if (strcmp(warncomm, current->comm) && warned < 5) {
		strcpy(warncomm, current->comm);
		printk(KERN_WARNING "process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

// Stores twice the value asked for, since the charge of a buffer covers its overhead as well as
// its data: 50000 becomes 100000, which getsockopt then reports. Small values are raised to the
// minimum.
void set_sndbuf(struct sock *sk, int val) __requires(&sk->sk_lock)
{
	sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
	sk->sk_sndbuf = (val * 2 < SOCK_MIN_SNDBUF) ? SOCK_MIN_SNDBUF : val * 2;
	// A larger limit may have made room, so waiting writers are told at once.
	sk->sk_write_space(sk);
}

void set_rcvbuf(struct sock *sk, int val) __requires(&sk->sk_lock)
{
	sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	sk->sk_rcvbuf = (val * 2 < SOCK_MIN_RCVBUF) ? SOCK_MIN_RCVBUF : val * 2;
}

// Moves an unbound, unconnected socket into the namespace of a VRF. A
// bound or connected one would keep lookup-table entries of the old
// namespace, so it is refused; so is a caller without CAP_NET_ADMIN.
int sock_set_vrf(struct socket *sock, int val)
{
	struct sock *sk = sock->sk;
	if (val == sock_net(sk)->vrfid)
		return 0;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	sockaddr_storage addr;
	int len = 0;
	// The argument 1 asks for the peer's name, and success means that there is a peer. An error,
	// including the one from sock_no_getname, counts as not connected.
	if (sk->sk_state != TCP_CLOSE || !sock->ops->getname(sock, (sockaddr *)&addr, &len, 1))
		return -EISCONN;
	if (sock->ops->getname(sock, (sockaddr *)&addr, &len, 0) == 0 && sk->sk_family == AF_UNIX &&
	    len > (int)sizeof(short))
		return -EINVAL;
	struct net *n = get_net_ns_by_vrfid(val);
	if (!n)
		return -EINVAL;
	struct net *old = sk->sk_net;
	// The reference gained by the lookup passes to the sock, where sk_free will drop it. The old
	// one is released after the pointer has moved on.
	sk->sk_net = n;
	put_net(old);
	return 0;
}

// Moves the calling task into the namespace of a VRF; as joining any
// namespace, this needs CAP_SYS_ADMIN.
int task_set_vrf(int val)
{
	if (val == current->nsproxy->net_ns->vrfid)
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct net *n = get_net_ns_by_vrfid(val);
	if (!n)
		return -EINVAL;
	nsproxy *new_nsp;
	// With no flags the copy shares all the current namespaces. A copy is needed because other
	// tasks may use the present nsproxy, and they must stay where they are.
	int err = clone_nsproxy_namespaces(0, &new_nsp, nullptr);
	if (err) {
		put_net(n);
		return err;
	}
	// The copy's reference to the old namespace is exchanged for the one gained by the lookup, and
	// switch_task_namespaces then takes over the copy. Sockets already open keep their own
	// namespace.
	put_net(new_nsp->net_ns);
	new_nsp->net_ns = n;
	switch_task_namespaces(current, new_nsp);
	return 0;
}

int sock_bind_to_device(struct sock *sk, char *optval, unsigned int optlen)
{
	// Takes the owner lock itself further down, so the caller must not hold it.
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if ((int)optlen < 0)
		return -EINVAL;
	char devname[16] = {};
	// Reads at most 15 characters, so the zeroed last byte ends the name; an optlen of 20 is cut,
	// not refused.
	unsigned n = optlen < 15 ? optlen : 15;
	if (n && copy_from_user(devname, optval, n))
		return -EFAULT;
	// Index 0 means no binding, so an empty name or a zero optlen removes the present one.
	int index = 0;
	if (devname[0]) {
		// The device is used only inside the RCU section and just its index is kept, so it needs
		// no reference.
		rcu_read_lock();
		net_device *dev = dev_get_by_name_rcu(sock_net(sk), devname);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!index)
			return -ENODEV;
	}
	lock_sock(sk);
	sk->sk_bound_dev_if = index;
	// A route cached for the old binding may leave by another device.
	write_lock_bh(&sk->sk_dst_lock);
	dst_entry *old = sk->sk_dst_cache;
	sk->sk_dst_cache = nullptr;
	write_unlock_bh(&sk->sk_dst_lock);
	dst_release(old);
	release_sock(sk);
	return 0;
}

// The buffer sizes: the plain options are capped by the sysctl maximum,
// the forced ones need CAP_NET_ADMIN instead.
int sock_set_buffer(struct sock *sk, int optname, int val) __requires(&sk->sk_lock)
{
	switch (optname) {
	case SO_SNDBUF:
		// Too large a value is cut silently, not refused: with a maximum of 122880, asking for
		// 500000 stores 245760 after doubling. The unsigned comparison also catches negative
		// values, since -1 becomes 4294967295.
		if ((u32)val > sysctl_wmem_max)
			val = (int)sysctl_wmem_max;
		set_sndbuf(sk, val);
		return 0;
	case SO_SNDBUFFORCE:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		set_sndbuf(sk, val);
		return 0;
	case SO_RCVBUF:
		if ((u32)val > sysctl_rmem_max)
			val = (int)sysctl_rmem_max;
		set_rcvbuf(sk, val);
		return 0;
	default:	// SO_RCVBUFFORCE
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		set_rcvbuf(sk, val);
		return 0;
	}
}

int sock_set_linger(struct sock *sk, char *optval, unsigned int optlen) __requires(&sk->sk_lock)
{
	linger ling;
	if (optlen < sizeof(ling))
		return -EINVAL;
	if (copy_from_user(&ling, optval, sizeof(ling)))
		return -EFAULT;
	if (!ling.l_onoff) {
		sock_reset_flag(sk, SOCK_LINGER);
	} else {
		// Kept in ticks, so 5 seconds become 5000; getsockopt divides again.
		sk->sk_lingertime = (u32)((u32)ling.l_linger * (u32)TICKS_PER_SEC);
		sock_set_flag(sk, SOCK_LINGER);
	}
	return 0;
}

// SOCK_RCVTSTAMP asks for stamps and SOCK_RCVTSTAMPNS selects the nanosecond form, so of the two
// options the last one set wins, and clearing either clears both. SOCK_TIMESTAMP stays enabled
// after that; sk_free ends it.
void sock_set_rcv_timestamp(struct sock *sk, int optname, int valbool)
{
	if (valbool) {
		if (optname == SO_TIMESTAMP)
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		else
			sock_set_flag(sk, SOCK_RCVTSTAMPNS);
		sock_set_flag(sk, SOCK_RCVTSTAMP);
		sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	} else {
		sock_reset_flag(sk, SOCK_RCVTSTAMP);
		sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
	}
}

int sock_set_timestamping(struct sock *sk, int val)
{
	// Unknown bits are refused before any flag changes. A value of 24, which is 8 + 16, turns on
	// RX_SOFTWARE and SOFTWARE and turns the other five off.
	if (val & ~0x7f)
		return -EINVAL;
	sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE, val & 1);
	sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE, val & 2);
	sock_valbool_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE, val & 4);
	// This one goes through the enable and disable helpers because it also keeps the network's
	// stamping switched on, which a plain flag would not.
	if (val & 8)
		sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	else
		sock_disable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	sock_valbool_flag(sk, SOCK_TIMESTAMPING_SOFTWARE, val & 16);
	sock_valbool_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE, val & 32);
	sock_valbool_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE, val & 64);
	return 0;
}

// The inverse of sock_set_timestamping; the bit values in the two must agree.
int sock_timestamping(struct sock *sk)
{
	return (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE) ? 1 : 0) |
	       (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE) ? 2 : 0) |
	       (sock_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE) ? 4 : 0) |
	       (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ? 8 : 0) |
	       (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE) ? 16 : 0) |
	       (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE) ? 32 : 0) |
	       (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) ? 64 : 0);
}

int sock_attach_filter_user(struct sock *sk, char *optval, unsigned int optlen) __requires(&sk->sk_lock)
{
	// The size must match exactly. Only the descriptor is copied here; the filter program it
	// points to is still in user memory.
	if (optlen != sizeof(struct sock_fprog))
		return -EINVAL;
	struct sock_fprog fprog;
	if (copy_from_user(&fprog, optval, sizeof(fprog)))
		return -EFAULT;
	return sk_attach_filter(&fprog, sk);
}

// Uses atomic bit operations because the wait paths, such as sock_wait_for_wmem, change other bits
// of the same word.
void sock_set_bit(struct socket *sock, int bit, int valbool)
{
	if (valbool)
		set_bit(bit, &sock->flags);
	else
		clear_bit(bit, &sock->flags);
}

// The peer's credentials or name, cut to the caller's length; the name
// must fit whole.
int sock_get_peer(struct socket *sock, int optname, char *optval, int len, int *optlen)
{
	if (optname == SO_PEERCRED) {
		ucred peercred;
		if (len > (int)sizeof(peercred))
			len = sizeof(peercred);
		{
			// The lock keeps the pid and the credentials from being replaced while they are read.
			// It is dropped before the copy to user space, which may fault and sleep.
			spin_guard g(&sock->sk->sk_peer_lock);
			cred_to_ucred(sock->sk->sk_peer_pid, sock->sk->sk_peer_cred, &peercred);
		}
		if (copy_to_user(optval, &peercred, (unsigned long)len))
			return -EFAULT;
	} else {
		sockaddr_storage address;
		int lv = 0;
		if (sock->ops->getname(sock, (sockaddr *)&address, &lv, 2))
			return -ENOTCONN;
		// A length beyond that of the name is refused, while a shorter one receives the first
		// part: for a 16-byte name, 20 gives -EINVAL and 8 copies 8 bytes.
		if (lv < len)
			return -EINVAL;
		if (copy_to_user(optval, &address, (unsigned long)len))
			return -EFAULT;
	}
	return put_user(len, optlen) ? -EFAULT : 0;
}

} // namespace

extern "C" {

// A peer in another user namespace is reported as the caller's namespace
// sees it: the user that created the peer's namespace (or one above it),
// when that user lives in the caller's namespace; else the overflow ids.
void cred_to_ucred(struct pid *pid, const struct cred *cred, ucred *ucred)
{
	ucred->pid = (unsigned)pid_vnr(pid);
	// Without credentials both ids stay at -1, which sets this case apart from the overflow ids
	// below.
	ucred->uid = ucred->gid = (unsigned)-1;
	if (!cred)
		return;
	user_namespace *mine = current_cred()->user->user_ns, *theirs = cred->user->user_ns;
	if (theirs == mine) {
		ucred->uid = cred->euid;
		ucred->gid = cred->egid;
		return;
	}
	ucred->uid = (unsigned)overflowuid;
	ucred->gid = (unsigned)overflowgid;
	// Climbs from the peer's namespace through the creators. If user 1000 of the caller's
	// namespace created the peer's, the uid reported is 1000. The group stays at the overflow id,
	// as only the creating user is looked at.
	for (user_namespace *ns = theirs; ns && ns != &init_user_ns && ns->creator; ns = ns->creator->user_ns) {
		if (ns->creator->user_ns == mine) {
			ucred->uid = ns->creator->uid;
			break;
		}
	}
}

int sock_setsockopt(struct socket *sock, int, int optname, char *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	int val, valbool, ret = 0;

	// Handled ahead of the rest: its value is a name that may be shorter than an int, and the
	// function takes the owner lock on its own.
	if (optname == SO_BINDTODEVICE)
		return sock_bind_to_device(sk, optval, optlen);
	if (optlen < sizeof(int))
		return -EINVAL;
	// Every other option needs at least an int. Those with a larger structure, such as SO_LINGER,
	// ignore this value and copy the whole from optval again.
	if (get_user(val, (int *)optval))
		return -EFAULT;
	valbool = val ? 1 : 0;

	lock_sock(sk);
	switch (optname) {
	case SO_DEBUG:
		// Privilege is needed to turn debugging on, not to turn it off.
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = (unsigned char)valbool;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	case SO_SNDBUF:
	case SO_SNDBUFFORCE:
	case SO_RCVBUF:
	case SO_RCVBUFFORCE:
		ret = sock_set_buffer(sk, optname, val);
		break;
	case SO_KEEPALIVE:
		if (sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6 && tcp_set_keepalive)
			tcp_set_keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_NO_CHECK:
		sk->sk_no_check = (unsigned char)valbool;
		break;
	case SO_PRIORITY:
		// Priorities 0 to 6 are open to everyone; negative ones and those from 7 up need
		// CAP_NET_ADMIN.
		if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN))
			sk->sk_priority = (u32)val;
		else
			ret = -EPERM;
		break;
	case SO_LINGER:
		ret = sock_set_linger(sk, optval, optlen);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		break;
	case SO_PASSCRED:
		sock_set_bit(sock, SOCK_PASSCRED, valbool);
		break;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
		sock_set_rcv_timestamp(sk, optname, valbool);
		break;
	case SO_TIMESTAMPING:
		ret = sock_set_timestamping(sk, val);
		break;
	case SO_RCVLOWAT:
		// A negative mark becomes the largest int, and zero becomes 1, so that the stored mark is
		// always positive.
		if (val < 0)
			val = 2147483647;
		sk->sk_rcvlowat = val ? val : 1;
		break;
	case SO_RCVTIMEO:
		ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
		break;
	case SO_SNDTIMEO:
		ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
		break;
	case SO_ATTACH_FILTER:
		ret = sock_attach_filter_user(sk, optval, optlen);
		break;
	case SO_DETACH_FILTER:
		ret = sk_detach_filter(sk);
		break;
	case SO_PASSSEC:
		sock_set_bit(sock, SOCK_PASSSEC, valbool);
		break;
	case SO_MARK:
		if (!capable(CAP_NET_ADMIN))
			ret = -EPERM;
		else
			sk->sk_mark = (u32)val;
		break;
	case SO_RXQ_OVFL:
		sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
		break;
	case SO_VRF:
		ret = sock_set_vrf(sock, val);
		break;
	case SO_TASK_VRF:
		ret = task_set_vrf(val);
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return ret;
}

int sock_getsockopt(struct socket *sock, int, int optname, char *optval, int *optlen)
{
	struct sock *sk = sock->sk;
	union {
		int val;
		linger ling;
		timeval_abi tm;
		ucred cred;
		char raw[16];
	} v;
	int lv = sizeof(int), len;

	if (get_user(len, optlen))
		return -EFAULT;
	// The owner lock is not taken here, so the values are snapshots that may change at once.
	if (len < 0)
		return -EINVAL;
	// Options that store nothing, such as SO_BSDCOMPAT or an unlimited timeout, thus read as zero,
	// and no old stack bytes reach the caller.
	memset(&v, 0, sizeof(v));

	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		v.val = sk_sndbuf_hint(sk);
		break;
	case SO_RCVBUF:
		v.val = sk_rcvbuf_hint(sk);
		break;
	case SO_REUSEADDR:
		v.val = sk->sk_reuse;
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = sk->sk_type;
		break;
	case SO_PROTOCOL:
		v.val = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v.val = sk->sk_family;
		break;
	case SO_ERROR:
		// Reading clears the error. sock_error returns it negated, hence the sign. The soft error
		// is fetched and cleared only when there is no hard one.
		v.val = -sock_error(sk);
		if (v.val == 0)
			v.val = xchg(&sk->sk_err_soft, 0);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_NO_CHECK:
		v.val = sk->sk_no_check;
		break;
	case SO_PRIORITY:
		v.val = (int)sk_priority_hint(sk);
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = (int)(sock_lingertime_hint(sk) / TICKS_PER_SEC);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		break;
	case SO_TIMESTAMP:
		// The two stamp options share SOCK_RCVTSTAMP, so this one reads 0 while the nanosecond
		// form is selected.
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPING:
		v.val = sock_timestamping(sk);
		break;
	case SO_RCVTIMEO:
	case SO_SNDTIMEO: {
		long t = optname == SO_RCVTIMEO ? sock_rcvtimeo(sk, 0) : sock_sndtimeo(sk, 0);
		lv = sizeof(v.tm);
		// An unlimited timeout is left as zero, the same value that sets it. 1500 ticks read back
		// as 1 s and 500000 us.
		if (t != MAX_SCHEDULE_TIMEOUT) {
			v.tm.tv_sec = t / TICKS_PER_SEC;
			v.tm.tv_usec = (t % TICKS_PER_SEC) * 1000;
		}
		break;
	}
	case SO_RCVLOWAT:
		v.val = sock_rcvlowat_hint(sk);
		break;
	case SO_SNDLOWAT:
		// A constant; sock_setsockopt has no case for it and answers -ENOPROTOOPT.
		v.val = 1;
		break;
	case SO_PASSCRED:
		v.val = test_bit(SOCK_PASSCRED, &sock->flags) ? 1 : 0;
		break;
	case SO_PEERCRED:
	case SO_PEERNAME:
		// Returns directly, as the helper limits the length and writes it back itself.
		return sock_get_peer(sock, optname, optval, len, optlen);
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == TCP_LISTEN;
		break;
	case SO_PASSSEC:
		v.val = test_bit(SOCK_PASSSEC, &sock->flags) ? 1 : 0;
		break;
	case SO_PEERSEC:
		return security_socket_getpeersec_stream(sock, optval, optlen, (unsigned)len);
	case SO_MARK:
		v.val = (int)sk_mark_hint(sk);
		break;
	case SO_RXQ_OVFL:
		v.val = sock_flag(sk, SOCK_RXQ_OVFL);
		break;
	case SO_VRF:
		v.val = sock_net(sk)->vrfid;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// A short buffer receives the first part of the value, and a long one learns the true size:
	// for an int, a length of 100 comes back as 4.
	if (len > lv)
		len = lv;
	if (copy_to_user(optval, &v, (unsigned long)len))
		return -EFAULT;
	if (put_user(len, optlen))
		return -EFAULT;
	return 0;
}

} // extern "C"
