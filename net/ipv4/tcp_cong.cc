// TCP congestion control: the registry of algorithms, the default and the
// per-socket choice, the allowed list, the sysctls that show and set them,
// and the Reno building blocks every algorithm uses.
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"

static DEFINE_SPINLOCK(tcp_cong_list_lock);
// The registered algorithms in order of preference: the head is the default.
static LIST_HEAD(tcp_cong_list);

// Under tcp_cong_list_lock or RCU.
extern "C" tcp_congestion_ops *tcp_ca_find(const char *name)
{
	tcp_congestion_ops *e;
	list_for_each_entry(e, &tcp_cong_list, list) {
		if (strcmp(e->name, name) == 0)
			return e;
	}
	return nullptr;
}

// Process context. 0, -EINVAL when a required operation is missing, or
// -EEXIST when the name is taken.
extern "C" int tcp_register_congestion_control(tcp_congestion_ops *ca)
{
	if (!ca->ssthresh || !ca->cong_avoid) {
		printk(KERN_ERR "TCP %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	int ret = 0;
	spin_lock(&tcp_cong_list_lock);
	if (tcp_ca_find(ca->name)) {
		printk(KERN_NOTICE "TCP %s already registered\n", ca->name);
		ret = -EEXIST;
	} else {
		list_add_tail_rcu(&ca->list, &tcp_cong_list);
		printk(KERN_INFO "TCP %s registered\n", ca->name);
	}
	spin_unlock(&tcp_cong_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_register_congestion_control);

// Process context. Sockets still bound to the algorithm hold its module,
// so the caller's module cannot go before they do.
extern "C" void tcp_unregister_congestion_control(tcp_congestion_ops *ca)
{
	spin_lock(&tcp_cong_list_lock);
	list_del_rcu(&ca->list);
	spin_unlock(&tcp_cong_list_lock);
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(tcp_unregister_congestion_control);

// Binds the default algorithm to a socket that still has the placeholder,
// then starts the bound one. Socket locked.
extern "C" void tcp_init_congestion_control(sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops == &tcp_init_congestion_ops) {
		rcu_read_lock();
		tcp_congestion_ops *ca;
		list_for_each_entry(ca, &tcp_cong_list, list) {
			if (try_module_get(ca->owner)) {
				icsk->icsk_ca_ops = ca;
				break;
			}
			// A module on its way out: take the next one.
		}
		rcu_read_unlock();
	}
	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
}

// Releases the socket's algorithm. Socket locked.
extern "C" void tcp_cleanup_congestion_control(sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	module_put(icsk->icsk_ca_ops->owner);
}

// The looked-up algorithm, loading "tcp_<name>" first when absent and the
// caller may; called and returns with tcp_cong_list_lock held.
static tcp_congestion_ops *tcp_ca_find_or_load(const char *name) __requires(tcp_cong_list_lock)
{
	tcp_congestion_ops *ca = tcp_ca_find(name);
	if (!ca && capable(CAP_NET_ADMIN)) {
		spin_unlock(&tcp_cong_list_lock);
		(void)request_module("tcp_%s", name);
		spin_lock(&tcp_cong_list_lock);
		ca = tcp_ca_find(name);
	}
	return ca;
}

// Process context. 0 or -ENOENT.
extern "C" int tcp_set_default_congestion_control(const char *name)
{
	int ret = -ENOENT;
	spin_lock(&tcp_cong_list_lock);
	tcp_congestion_ops *ca = tcp_ca_find_or_load(name);
	if (ca) {
		// The default is always allowed.
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		list_move(&ca->list, &tcp_cong_list);
		ret = 0;
	}
	spin_unlock(&tcp_cong_list_lock);
	return ret;
}

static int __init tcp_congestion_default(void) { return tcp_set_default_congestion_control("cubic"); }
late_initcall(tcp_congestion_default);

// The names, space-separated, into buf of maxlen bytes; only the allowed
// ones when allowed_only.
static void tcp_ca_names(char *buf, size_t maxlen, bool allowed_only)
{
	size_t offs = 0;
	*buf = '\0';
	rcu_read_lock();
	tcp_congestion_ops *ca;
	list_for_each_entry(ca, &tcp_cong_list, list) {
		if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		if (offs >= maxlen)
			break;
		int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
		offs += (size_t)n;
	}
	rcu_read_unlock();
}

extern "C" void tcp_get_available_congestion_control(char *buf, size_t maxlen) { tcp_ca_names(buf, maxlen, false); }

extern "C" void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) { tcp_ca_names(buf, maxlen, true); }

// The default's name, in TCP_CA_NAME_MAX bytes.
extern "C" void tcp_get_default_congestion_control(char *name)
{
	rcu_read_lock();
	// "reno" is built in and never leaves, so the list is never empty.
	auto *ca = list_entry(tcp_cong_list.next, tcp_congestion_ops, list);
	strncpy(name, ca->name, TCP_CA_NAME_MAX);
	name[TCP_CA_NAME_MAX - 1] = '\0';
	rcu_read_unlock();
}

// Makes exactly the space-separated names in val selectable by everyone.
// 0, -ENOMEM, or -ENOENT with nothing changed when a name is unknown.
extern "C" int tcp_set_allowed_congestion_control(char *val)
{
	char *saved = kstrdup(val, GFP_USER);
	if (!saved)
		return -ENOMEM;
	int ret = 0;
	spin_lock(&tcp_cong_list_lock);
	char *clone = saved, *name;
	while ((name = strsep(&clone, " ")) != nullptr) {
		if (*name && !tcp_ca_find(name)) {
			ret = -ENOENT;
			goto out;
		}
	}
	{
		tcp_congestion_ops *ca;
		list_for_each_entry(ca, &tcp_cong_list, list) ca->flags &= ~TCP_CONG_NON_RESTRICTED;
	}
	strcpy(saved, val);
	clone = saved;
	while ((name = strsep(&clone, " ")) != nullptr) {
		if (!*name)
			continue;
		tcp_congestion_ops *ca = tcp_ca_find(name);
		if (ca)
			ca->flags |= TCP_CONG_NON_RESTRICTED;
	}
out:
	spin_unlock(&tcp_cong_list_lock);
	kfree(saved);
	return ret;
}

// The TCP_CONGESTION option. Socket locked. 0, -ENOENT, -EPERM or -EBUSY;
// on an error the socket keeps its algorithm.
extern "C" int tcp_set_congestion_control(sock *sk, const char *name)
{
	inet_connection_sock *icsk = inet_csk(sk);
	int err = 0;
	rcu_read_lock();
	tcp_congestion_ops *ca = tcp_ca_find(name);
	if (ca == icsk->icsk_ca_ops)
		goto out;
	if (!ca && capable(CAP_NET_ADMIN)) {
		rcu_read_unlock();
		(void)request_module("tcp_%s", name);
		rcu_read_lock();
		ca = tcp_ca_find(name);
	}
	if (!ca)
		err = -ENOENT;
	else if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !capable(CAP_NET_ADMIN))
		err = -EPERM;
	else if (!try_module_get(ca->owner))
		err = -EBUSY;
	else {
		tcp_cleanup_congestion_control(sk);
		icsk->icsk_ca_ops = ca;
		if (sk->sk_state != TCP_CLOSE && icsk->icsk_ca_ops->init)
			icsk->icsk_ca_ops->init(sk);
	}
out:
	rcu_read_unlock();
	return err;
}

// Whether the sender is using its window, so that growing it means
// something.
extern "C" int tcp_is_cwnd_limited(const sock *sk, u32 in_flight)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (in_flight >= tp->snd_cwnd)
		return 1;
	u32 left = tp->snd_cwnd - in_flight;
	// A sender that offloads segmentation holds back small remainders of
	// the window to send larger buffers: that still counts as using it.
	if (sk_can_gso(sk) && left * (u32)sysctl_tcp_tso_win_divisor < tp->snd_cwnd &&
	    left * tp->mss_cache < sk->sk_gso_max_size && left < sk->sk_gso_max_segs)
		return 1;
	return left <= tp->reordering;
}

// Slow start: the window doubles per round trip, or grows by at most
// tcp_max_ssthresh / 2 per round trip once past it.
extern "C" void tcp_slow_start(tcp_sock *tp)
{
	if (sysctl_tcp_abc && tp->bytes_acked < tp->mss_cache)
		return;
	int cnt;
	if (sysctl_tcp_max_ssthresh > 0 && tp->snd_cwnd > (u32)sysctl_tcp_max_ssthresh)
		cnt = sysctl_tcp_max_ssthresh >> 1;
	else
		cnt = (int)tp->snd_cwnd;
	// Appropriate byte counting may take two segments per ACK.
	if (sysctl_tcp_abc > 1 && tp->bytes_acked >= 2 * tp->mss_cache)
		cnt <<= 1;
	tp->bytes_acked = 0;
	tp->snd_cwnd_cnt += (u32)cnt;
	while (tp->snd_cwnd_cnt >= tp->snd_cwnd) {
		tp->snd_cwnd_cnt -= tp->snd_cwnd;
		if (tp->snd_cwnd < tp->snd_cwnd_clamp)
			tp->snd_cwnd++;
	}
}
EXPORT_SYMBOL_GPL(tcp_slow_start);

// One more segment of window for every w segments acknowledged.
extern "C" void tcp_cong_avoid_ai(tcp_sock *tp, u32 w)
{
	if (tp->snd_cwnd_cnt >= w) {
		if (tp->snd_cwnd < tp->snd_cwnd_clamp)
			tp->snd_cwnd++;
		tp->snd_cwnd_cnt = 0;
	} else {
		tp->snd_cwnd_cnt++;
	}
}
EXPORT_SYMBOL_GPL(tcp_cong_avoid_ai);

extern "C" void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 in_flight)
{
	(void)ack;
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->snd_cwnd <= tp->snd_ssthresh) {
		tcp_slow_start(tp);
	} else if (sysctl_tcp_abc) {
		// One segment per window of bytes acknowledged.
		if (tp->bytes_acked >= tp->snd_cwnd * tp->mss_cache) {
			tp->bytes_acked -= tp->snd_cwnd * tp->mss_cache;
			if (tp->snd_cwnd < tp->snd_cwnd_clamp)
				tp->snd_cwnd++;
		}
	} else {
		tcp_cong_avoid_ai(tp, tp->snd_cwnd);
	}
}
EXPORT_SYMBOL_GPL(tcp_reno_cong_avoid);

// Half the window, never below two segments.
extern "C" u32 tcp_reno_ssthresh(sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	return max(tp->snd_cwnd >> 1U, 2U);
}
EXPORT_SYMBOL_GPL(tcp_reno_ssthresh);

// The lower bound of rate halving.
extern "C" u32 tcp_reno_min_cwnd(const sock *sk) { return tcp_sk(sk)->snd_ssthresh / 2; }
EXPORT_SYMBOL_GPL(tcp_reno_min_cwnd);

tcp_congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.ssthresh = tcp_reno_ssthresh,
	.min_cwnd = tcp_reno_min_cwnd,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
	.owner = THIS_MODULE,
};

// Every socket starts with this nameless stand-in until a real algorithm
// is bound when it connects; it behaves as Reno meanwhile.
tcp_congestion_ops tcp_init_congestion_ops = {
	.ssthresh = tcp_reno_ssthresh,
	.min_cwnd = tcp_reno_min_cwnd,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "",
	.owner = THIS_MODULE,
};

// The sysctls. Strings go through a copy so that a handler never reads
// the registry unlocked.
static int proc_tcp_congestion_control(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char val[TCP_CA_NAME_MAX];
	sysctl_table tbl = *table;
	tbl.data = val;
	tbl.maxlen = TCP_CA_NAME_MAX;
	tcp_get_default_congestion_control(val);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(val);
	return ret;
}

static int sysctl_tcp_congestion_control(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
					 size_t newlen)
{
	char val[TCP_CA_NAME_MAX];
	sysctl_table tbl = *table;
	tbl.data = val;
	tbl.maxlen = TCP_CA_NAME_MAX;
	tcp_get_default_congestion_control(val);
	int ret = sysctl_string(&tbl, oldval, oldlenp, newval, newlen);
	if (ret == 1 && newval && newlen)
		ret = tcp_set_default_congestion_control(val);
	return ret;
}

static int proc_tcp_available_congestion_control(sysctl_table *table, int write, void *buffer, size_t *lenp,
						 loff_t *ppos)
{
	sysctl_table tbl = *table;
	tbl.maxlen = TCP_CA_BUF_MAX;
	tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	tcp_get_available_congestion_control((char *)tbl.data, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	kfree(tbl.data);
	return ret;
}

static int proc_allowed_congestion_control(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table tbl = *table;
	tbl.maxlen = TCP_CA_BUF_MAX;
	tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	tcp_get_allowed_congestion_control((char *)tbl.data, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_set_allowed_congestion_control((char *)tbl.data);
	kfree(tbl.data);
	return ret;
}

static int strategy_allowed_congestion_control(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
					       size_t newlen)
{
	sysctl_table tbl = *table;
	tbl.maxlen = TCP_CA_BUF_MAX;
	tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	tcp_get_allowed_congestion_control((char *)tbl.data, TCP_CA_BUF_MAX);
	int ret = sysctl_string(&tbl, oldval, oldlenp, newval, newlen);
	if (ret == 1 && newval && newlen)
		ret = tcp_set_allowed_congestion_control((char *)tbl.data);
	kfree(tbl.data);
	return ret;
}

static sysctl_table tcp_cong_table[] = {
	{110, "tcp_congestion_control", nullptr, TCP_CA_NAME_MAX, 0644, nullptr, nullptr, proc_tcp_congestion_control,
	 sysctl_tcp_congestion_control, nullptr, nullptr},
	{0, "tcp_available_congestion_control", nullptr, TCP_CA_BUF_MAX, 0444, nullptr, nullptr,
	 proc_tcp_available_congestion_control, nullptr, nullptr, nullptr},
	{123, "tcp_allowed_congestion_control", nullptr, TCP_CA_BUF_MAX, 0644, nullptr, nullptr,
	 proc_allowed_congestion_control, strategy_allowed_congestion_control, nullptr, nullptr},
	{},
};

static const sysctl_path tcp_cong_ctl_path[] = {{"net", 3}, {"ipv4", 5}, {}};

static int __init tcp_cong_init(void) { return tcp_register_congestion_control(&tcp_reno); }
// Reno is there before CUBIC registers (the next level) and before the
// first socket.
fs_initcall_sync(tcp_cong_init);

static int __init tcp_cong_sysctl_init(void)
{
	return register_net_sysctl_rotable(tcp_cong_ctl_path, tcp_cong_table) ? 0 : -ENOMEM;
}
device_initcall(tcp_cong_sysctl_init);
