/*
 * Links usage counters into a hierarchy through parent; every counter guards its own five values
 * with its own spinlock, so holding one counter's lock gives no right to touch its parent's
 * values.
 */
#pragma once
// Hierarchical usage counters with a hard and a soft limit
// (kernel/cgroup/res_counter.cc).
#include "vorix/compiler.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

#define RESOURCE_MAX 0x7fffffffffffffffULL

// Selectors for the member argument of res_counter_read_u64. They do not follow the field order:
// RES_FAILCNT is 3 and RES_SOFT_LIMIT 4, while soft_limit precedes failcnt in the struct.
enum { RES_USAGE, RES_MAX_USAGE, RES_LIMIT, RES_FAILCNT, RES_SOFT_LIMIT };

struct res_counter {
	spinlock_t lock;
	u64 usage __guarded_by(lock);
	u64 max_usage __guarded_by(lock);
	u64 limit __guarded_by(lock);
	u64 soft_limit __guarded_by(lock);
	u64 failcnt __guarded_by(lock);
	res_counter *parent;
};

__BEGIN_C
void res_counter_init(res_counter *counter, res_counter *parent);
[[nodiscard]] int res_counter_charge(res_counter *counter, unsigned long val, res_counter **limit_fail_at);
void res_counter_uncharge(res_counter *counter, unsigned long val);
u64 res_counter_read_u64(res_counter *counter, int member);
[[nodiscard]] int res_counter_memparse_write_strategy(const char *buf, unsigned long long *res);
[[nodiscard]] int res_counter_set_limit(res_counter *counter, unsigned long long limit);
void res_counter_reset_max(res_counter *counter);
void res_counter_reset_failcnt(res_counter *counter);
void res_counter_set_soft_limit(res_counter *counter, unsigned long long soft_limit);
u64 res_counter_soft_limit_excess(res_counter *counter);
bool res_counter_check_under_limit(res_counter *counter);
bool res_counter_check_under_soft_limit(res_counter *counter);
__END_C
