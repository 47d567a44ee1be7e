// Route lookups: an output lookup answered by the cache with one route
// and with 1000 routes in the main table, and the FIB lookup of a cache
// miss with one route and with 1000 (on the loopback device, which the
// first use brings up). Each sets up its own table: the cases run in the
// reverse of their order here.
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "vorix/bottom_half.h"
#include "vorix/inetdevice.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"

static bool route_bench_ready()
{
	net_device *lo = init_net.loopback_dev;
	if (!lo)
		return false;
	if (!(lo->flags & IFF_UP)) {
		rtnl_lock();
		int err = dev_open(lo);
		rtnl_unlock();
		if (err)
			return false;
	}
	return __in_dev_get_rtnl(lo) != nullptr;
}

// Routes 20.0.n.0/24 on lo, n from first to last - 1.
static void route_bench_add(unsigned first, unsigned last)
{
	rtnl_lock();
	fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	for (unsigned n = first; tb && n < last; n++) {
		fib_config cfg = {};
		cfg.fc_dst = __builtin_bswap32(0x14000000u | (n << 8));
		cfg.fc_dst_len = 24;
		cfg.fc_type = RTN_UNICAST;
		cfg.fc_scope = RT_SCOPE_LINK;
		cfg.fc_protocol = RTPROT_STATIC;
		cfg.fc_oif = init_net.loopback_dev->ifindex;
		cfg.fc_nlflags = NLM_F_CREATE;
		cfg.nl_net = &init_net;
		(void)tb->tb_insert(tb, &cfg);
	}
	rtnl_unlock();
}

static void route_bench_del(unsigned first, unsigned last)
{
	rtnl_lock();
	fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	for (unsigned n = first; tb && n < last; n++) {
		fib_config cfg = {};
		cfg.fc_dst = __builtin_bswap32(0x14000000u | (n << 8));
		cfg.fc_dst_len = 24;
		cfg.fc_scope = RT_SCOPE_NOWHERE;
		cfg.nl_net = &init_net;
		(void)tb->tb_delete(tb, &cfg);
	}
	rtnl_unlock();
}

// Routes 20.0.0.0/24 up to 20.0.(count - 1).0/24, and no more of them;
// set up in the warm-up call, so that the measured one only looks up.
static unsigned route_bench_routes;

static void route_bench_table(unsigned count)
{
	if (route_bench_routes == count)
		return;
	route_bench_add(0, count);
	route_bench_del(count, 1000);
	route_bench_routes = count;
}

static void route_bench_output(unsigned long iterations, u32 dst)
{
	flowi fl = {};
	fl.fl4_dst = dst;
	for (unsigned long i = 0; i < iterations; i++) {
		rtable *rt;
		if (ip_route_output_key(&init_net, &rt, &fl) == 0)
			ip_rt_put(rt);
	}
}

static void route_bench_fib(unsigned long iterations, u32 dst)
{
	flowi fl = {};
	fl.fl4_dst = dst;
	for (unsigned long i = 0; i < iterations; i++) {
		fib_result res = {};
		local_bh_disable();
		if (fib_lookup(&init_net, &fl, &res) == 0)
			fib_res_put(&res);
		local_bh_enable();
	}
}

KBENCH(route_output_cache_hit, 200000)
{
	if (!route_bench_ready())
		return;
	route_bench_table(1);
	route_bench_output(__iterations, __builtin_bswap32(0x7f000001u));
}

KBENCH(route_fib_lookup_1_route, 200000)
{
	if (!route_bench_ready())
		return;
	route_bench_table(1);
	route_bench_fib(__iterations, __builtin_bswap32(0x14000001u));
}

KBENCH(route_fib_lookup_1000_routes, 200000)
{
	if (!route_bench_ready())
		return;
	route_bench_table(1000);
	route_bench_fib(__iterations, __builtin_bswap32(0x140003e7u));
}

KBENCH(route_output_cache_hit_1000_routes, 200000)
{
	if (!route_bench_ready())
		return;
	route_bench_table(1000);
	route_bench_output(__iterations, __builtin_bswap32(0x140003e7u));
}
