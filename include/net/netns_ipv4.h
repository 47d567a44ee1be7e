#pragma once
// The IPv4 state of one network namespace (routing side; the IP layer
// adds its counters and settings here).
#include "vorix/atomic.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct ipv4_devconf;
struct hlist_head;
struct fib_rules_ops;
struct sock;
struct sysctl_table_header;
struct sysctl_table;

struct netns_ipv4 {
	ipv4_devconf *devconf_all;
	ipv4_devconf *devconf_dflt;
	sysctl_table_header *forw_hdr;
	sysctl_table *forw_table;
	sysctl_table_header *route_hdr;
	hlist_head *fib_table_hash;
	fib_rules_ops *rules_ops;
	sock *fibnl;
	atomic_t rt_genid;
	int current_rt_cache_rebuild_count;
	timer_list rt_secret_timer;
};
