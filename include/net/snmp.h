#pragma once
// The IPv4 statistics blocks of a namespace: each counter kept per
// processor in two copies (softirq and process context), summed by readers.
#include "vorix/compiler.h"
#include "vorix/hardirq.h"
#include "vorix/percpu.h"
#include "asm/current.h"
#include "vorix/types.h"

enum {
	IPSTATS_MIB_NUM = 0,
	IPSTATS_MIB_INRECEIVES,
	IPSTATS_MIB_INHDRERRORS,
	IPSTATS_MIB_INTOOBIGERRORS,
	IPSTATS_MIB_INNOROUTES,
	IPSTATS_MIB_INADDRERRORS,
	IPSTATS_MIB_INUNKNOWNPROTOS,
	IPSTATS_MIB_INTRUNCATEDPKTS,
	IPSTATS_MIB_INDISCARDS,
	IPSTATS_MIB_INDELIVERS,
	IPSTATS_MIB_OUTFORWDATAGRAMS,
	IPSTATS_MIB_OUTREQUESTS,
	IPSTATS_MIB_OUTDISCARDS,
	IPSTATS_MIB_OUTNOROUTES,
	IPSTATS_MIB_REASMTIMEOUT,
	IPSTATS_MIB_REASMREQDS,
	IPSTATS_MIB_REASMOKS,
	IPSTATS_MIB_REASMFAILS,
	IPSTATS_MIB_FRAGOKS,
	IPSTATS_MIB_FRAGFAILS,
	IPSTATS_MIB_FRAGCREATES,
	IPSTATS_MIB_INMCASTPKTS,
	IPSTATS_MIB_OUTMCASTPKTS,
	IPSTATS_MIB_INBCASTPKTS,
	IPSTATS_MIB_OUTBCASTPKTS,
	IPSTATS_MIB_INOCTETS,
	IPSTATS_MIB_OUTOCTETS,
	IPSTATS_MIB_INMCASTOCTETS,
	IPSTATS_MIB_OUTMCASTOCTETS,
	IPSTATS_MIB_INBCASTOCTETS,
	IPSTATS_MIB_OUTBCASTOCTETS,
	IPSTATS_MIB_MAX
};

enum {
	ICMP_MIB_NUM = 0,
	ICMP_MIB_INMSGS,
	ICMP_MIB_INERRORS,
	ICMP_MIB_INDESTUNREACHS,
	ICMP_MIB_INTIMEEXCDS,
	ICMP_MIB_INPARMPROBS,
	ICMP_MIB_INSRCQUENCHS,
	ICMP_MIB_INREDIRECTS,
	ICMP_MIB_INECHOS,
	ICMP_MIB_INECHOREPS,
	ICMP_MIB_INTIMESTAMPS,
	ICMP_MIB_INTIMESTAMPREPS,
	ICMP_MIB_INADDRMASKS,
	ICMP_MIB_INADDRMASKREPS,
	ICMP_MIB_OUTMSGS,
	ICMP_MIB_OUTERRORS,
	ICMP_MIB_OUTDESTUNREACHS,
	ICMP_MIB_OUTTIMEEXCDS,
	ICMP_MIB_OUTPARMPROBS,
	ICMP_MIB_OUTSRCQUENCHS,
	ICMP_MIB_OUTREDIRECTS,
	ICMP_MIB_OUTECHOS,
	ICMP_MIB_OUTECHOREPS,
	ICMP_MIB_OUTTIMESTAMPS,
	ICMP_MIB_OUTTIMESTAMPREPS,
	ICMP_MIB_OUTADDRMASKS,
	ICMP_MIB_OUTADDRMASKREPS,
	ICMP_MIB_MAX
};

#define ICMPMSG_MIB_MAX 512

// The namespace-wide extended counters ("netstat"); only those the IPv4
// core moves are listed, more are appended by their owners.
enum {
	NETSTAT_MIB_NUM = 0,
	NETSTAT_MIB_ARPFILTER,
	NETSTAT_MIB_MAX
};

// A counter block: two per-CPU arrays of n 64-bit counters.
struct snmp_pair {
	u64 *mibs[2];
};

__BEGIN_C
[[nodiscard]] int snmp_mib_init(snmp_pair *pair, size_t size);
void snmp_mib_free(snmp_pair *pair);
unsigned long snmp_fold_field(const snmp_pair *pair, int offt);
__END_C

static inline u64 *snmp_slot(const snmp_pair *pair, int copy)
{
	u64 *base = pair->mibs[copy];
	return per_cpu_ptr(base, raw_smp_processor_id());
}
static inline void snmp_add(const snmp_pair *pair, int field, u64 val)
{
	if (!pair->mibs[0])
		return;
	snmp_slot(pair, in_softirq() ? 0 : 1)[field] += val;
}
