// Receive time stamps: switching stamping on per sock, the stamp ioctls,
// and the control messages a receiver asked for.
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/ktime.h"
#include "vorix/netdevice.h"
#include "vorix/socket.h"
#include "vorix/socket_abi.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

namespace {

// The receive-stamp flags share one switch of the network stamping.
bool other_rx_stamp(const struct sock *sk, int flag)
{
	return sock_flag(sk, flag == SOCK_TIMESTAMP ? SOCK_TIMESTAMPING_RX_SOFTWARE : SOCK_TIMESTAMP);
}

bool is_rx_stamp(int flag) { return flag == SOCK_TIMESTAMP || flag == SOCK_TIMESTAMPING_RX_SOFTWARE; }

struct timeval_abi {
	s64 tv_sec, tv_usec;
};
struct timespec_abi {
	s64 tv_sec, tv_nsec;
};
static_assert(sizeof(timeval_abi) == 16 && sizeof(timespec_abi) == 16);

} // namespace

extern "C" {

void sock_enable_timestamp(struct sock *sk, int flag)
{
	if (sock_flag(sk, (sock_flags)flag))
		return;
	sock_set_flag(sk, (sock_flags)flag);
	if (is_rx_stamp(flag) && !other_rx_stamp(sk, flag))
		net_enable_timestamp();
}

void sock_disable_timestamp(struct sock *sk, int flag)
{
	if (!sock_flag(sk, (sock_flags)flag))
		return;
	sock_reset_flag(sk, (sock_flags)flag);
	if (is_rx_stamp(flag) && !other_rx_stamp(sk, flag))
		net_disable_timestamp();
}

int sock_last_stamp(struct sock *sk, s64 *ns)
{
	sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	// Read once: a receive may store a newer stamp between the tests.
	s64 stamp = READ_ONCE(sk->sk_stamp);
	if (stamp == -1000000000LL)
		return -ENOENT;
	if (stamp == 0) {
		stamp = ktime_get_real();
		sk->sk_stamp = stamp;
	}
	*ns = stamp;
	return 0;
}

int sock_get_timestamp(struct sock *sk, void *userstamp)
{
	s64 ns;
	int err = sock_last_stamp(sk, &ns);
	if (err)
		return err;
	timeval tv = ns_to_timeval(ns);
	timeval_abi out = {tv.tv_sec, tv.tv_usec};
	return copy_to_user(userstamp, &out, sizeof(out)) ? -EFAULT : 0;
}

int sock_get_timestampns(struct sock *sk, void *userstamp)
{
	s64 ns;
	int err = sock_last_stamp(sk, &ns);
	if (err)
		return err;
	timespec ts = ns_to_timespec(ns);
	timespec_abi out = {ts.tv_sec, ts.tv_nsec};
	return copy_to_user(userstamp, &out, sizeof(out)) ? -EFAULT : 0;
}

void __sock_recv_timestamp(msghdr *msg, struct sock *sk, sk_buff *skb)
{
	if (sock_flag(sk, SOCK_RCVTSTAMP)) {
		if (!skb->tstamp)
			skb->tstamp = ktime_get_real();
		if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			timeval tv = ns_to_timeval(skb->tstamp);
			timeval_abi out = {tv.tv_sec, tv.tv_usec};
			(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(out), &out);
		} else {
			timespec ts = ns_to_timespec(skb->tstamp);
			timespec_abi out = {ts.tv_sec, ts.tv_nsec};
			(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(out), &out);
		}
	}
	timespec_abi three[3] = {};
	bool any = false;
	auto fill = [&](int i, s64 ns) {
		if (!ns)
			return;
		timespec ts = ns_to_timespec(ns);
		three[i] = {ts.tv_sec, ts.tv_nsec};
		any = true;
	};
	if (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE))
		fill(0, skb->tstamp);
	if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE))
		fill(1, skb_shinfo(skb)->hwtstamps.syststamp);
	if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE))
		fill(2, skb_shinfo(skb)->hwtstamps.hwtstamp);
	if (any)
		(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(three), three);
}

void sock_recv_ts_and_drops(msghdr *msg, struct sock *sk, sk_buff *skb)
{
	const skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;
	if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
	    (skb->tstamp && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) ||
	    (hw->hwtstamp && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
	    (hw->syststamp && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
	if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->dropcount) {
		u32 drops = skb->dropcount;
		(void)put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
	}
}

int sock_tx_timestamp(msghdr *, struct sock *sk, u8 *tx_flags)
{
	*tx_flags &= (u8)~(SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP);
	if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
		*tx_flags |= SKBTX_HW_TSTAMP;
	if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
		*tx_flags |= SKBTX_SW_TSTAMP;
	return 0;
}

} // extern "C"
