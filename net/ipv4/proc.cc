// The "snmp" and "netstat" statistics files of each namespace.
#include "net/icmp.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/snmp.h"
#include "net/udp.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/inetdevice.h"
#include "vorix/seq_file.h"

// Prints the IPv4, ICMP, TCP and UDP counters of one namespace as text, in pairs of lines: a line
// of names, then a line of values under the same prefix. Both lines of a pair are driven by the
// same list, so the columns stay aligned as long as they share it. snmp_seq_show and
// netstat_seq_show read the namespace from seq->private_, fold the counters and format them. Most
// sections begin with a newline that ends the line before, and each show function writes the last
// newline itself. Two proc entries per namespace are created and removed through ip_proc_ops.
struct snmp_mib_name {
	const char *name;
	// The index handed to snmp_fold_field, except in icmpmibmap, where it is an ICMP type that
	// becomes an index once the direction is added.
	int entry;
};

// The order here is the order of the columns, and readers that go by position depend on it.
static const snmp_mib_name snmp4_ipstats_list[] = {
	{"InReceives", IPSTATS_MIB_INRECEIVES},	    {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
	{"InAddrErrors", IPSTATS_MIB_INADDRERRORS},	    {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
	{"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS}, {"InDiscards", IPSTATS_MIB_INDISCARDS},
	{"InDelivers", IPSTATS_MIB_INDELIVERS},	    {"OutRequests", IPSTATS_MIB_OUTREQUESTS},
	{"OutDiscards", IPSTATS_MIB_OUTDISCARDS},	    {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
	{"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},	    {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
	{"ReasmOKs", IPSTATS_MIB_REASMOKS},		    {"ReasmFails", IPSTATS_MIB_REASMFAILS},
	{"FragOKs", IPSTATS_MIB_FRAGOKS},		    {"FragFails", IPSTATS_MIB_FRAGFAILS},
	{"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

static const snmp_mib_name snmp4_ipextstats_list[] = {
	{"InNoRoutes", IPSTATS_MIB_INNOROUTES},	     {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
	{"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},	     {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
	{"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},	     {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
	{"InOctets", IPSTATS_MIB_INOCTETS},		     {"OutOctets", IPSTATS_MIB_OUTOCTETS},
	{"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},   {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
	{"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},   {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
};

// The numbers are ICMP message types. Incoming messages are counted at the type itself and
// outgoing ones at the type plus 0x100, so one table serves both halves of the "Icmp:" line.
static const snmp_mib_name icmpmibmap[] = {
	{"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12}, {"SrcQuenchs", 4},
	{"Redirects", 5},    {"Echos", 8},	    {"EchoReps", 0},   {"Timestamps", 13},
	{"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

// The transport's counters by name, when the transport is linked in.
extern "C" __attribute__((weak)) unsigned long tcp_mib_value(const char *name);
// A weak function that nobody defines has a null address, so callers must test the name before
// calling it.
extern "C" __attribute__((weak)) unsigned long tcp_ext_mib_value(const char *name);

// The first four entries are recognised by position in snmp_seq_show and print constants, so they
// must stay in front and in this order.
static const char *const snmp4_tcp_list[] = {
	"RtoAlgorithm", "RtoMin", "RtoMax", "MaxConn", "ActiveOpens", "PassiveOpens", "AttemptFails",
	"EstabResets", "CurrEstab", "InSegs", "OutSegs", "RetransSegs", "InErrs", "OutRsts",
};

// Position matters: entry i prints counter i + 1, so "InDatagrams" reads counter 1 and
// "SndbufErrors" counter 6. Inserting a name in the middle would shift every later value.
static const char *const snmp4_udp_list[] = {
	"InDatagrams", "NoPorts", "InErrors", "OutDatagrams", "RcvbufErrors", "SndbufErrors",
};

// "ArpFilter" must stay at index 9, because netstat_seq_show picks it out by that position and
// reads it from a different source than the rest.
static const char *const snmp4_net_list[] = {
	"SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
	"OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
	"PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost",
	"ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue",
	"TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
	"TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder",
	"TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLoss", "TCPLostRetransmit",
	"TCPRenoFailures", "TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans",
	"TCPSlowStartRetrans", "TCPTimeouts", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPSchedulerFailed",
	"TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPDSACKOfoRecv", "TCPAbortOnSyn",
	"TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger",
	"TCPAbortFailed", "TCPMemoryPressures", "TCPSACKDiscard", "TCPDSACKIgnoredOld", "TCPDSACKIgnoredNoUndo",
	"TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPSackShifted", "TCPSackMerged",
	"TCPSackShiftFallback",
};

// Both the number of columns on an "IcmpMsg:" line and the size of the buffers in icmpmsg_put.
#define PERLINE 16

static void icmpmsg_put_line(seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
	// Without this test an idle namespace, or a count that is an exact multiple of PERLINE, would
	// end in a pair of bare prefixes.
	if (!count)
		return;
	seq_puts(seq, "\nIcmpMsg:");
	// Bit 0x100 holds the direction and the low byte the ICMP type: index 3 prints as "InType3"
	// and 0x103 as "OutType3".
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %lu", vals[j]);
}

// Prints only the nonzero counters, so the columns vary from one read to the next and must be
// matched by name. With 20 nonzero counters the output is a pair of lines with 16 columns and
// another with 4.
void icmpmsg_put(seq_file *seq)
{
	auto *net = (struct net *)seq->private_;
	const snmp_pair *mib = &ipv4_core(net)->icmpmsg_statistics;
	unsigned long vals[PERLINE];
	unsigned short type[PERLINE];
	int count = 0;
	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		unsigned long val = snmp_fold_field(mib, i);
		if (val) {
			type[count] = (unsigned short)i;
			vals[count++] = val;
		}
		// Flushing as soon as the buffers are full keeps count below PERLINE at the next store.
		if (count == PERLINE) {
			icmpmsg_put_line(seq, vals, type, count);
			count = 0;
		}
	}
	// Writes what is left over, which may be nothing.
	icmpmsg_put_line(seq, vals, type, count);
}

static void icmp_put(seq_file *seq)
{
	auto *net = (struct net *)seq->private_;
	const snmp_pair *icmp = &ipv4_core(net)->icmp_statistics;
	const snmp_pair *msg = &ipv4_core(net)->icmpmsg_statistics;

	seq_puts(seq, "\nIcmp: InMsgs InErrors");
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " In%s", m.name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " Out%s", m.name);
	seq_printf(seq, "\nIcmp: %lu %lu", snmp_fold_field(icmp, ICMP_MIB_INMSGS), snmp_fold_field(icmp, ICMP_MIB_INERRORS));
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(msg, m.entry));
	seq_printf(seq, " %lu %lu", snmp_fold_field(icmp, ICMP_MIB_OUTMSGS), snmp_fold_field(icmp, ICMP_MIB_OUTERRORS));
	// For "Echos", type 8, the incoming value comes from index 8 and the outgoing one from 0x108.
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(msg, m.entry | 0x100));
}

static int snmp_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	const snmp_pair *ip = &ipv4_core(net)->ip_statistics;

	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (const auto &m : snmp4_ipstats_list)
		seq_printf(seq, " %s", m.name);
	// The MIB's own values: 1 means forwarding, 2 means not forwarding. A namespace without
	// devconf_all reports 2.
	int forwarding = net->ipv4.devconf_all && IPV4_DEVCONF_ALL(net, FORWARDING) ? 1 : 2;
	seq_printf(seq, "\nIp: %d %d", forwarding, sysctl_ip_default_ttl);
	for (const auto &m : snmp4_ipstats_list)
		seq_printf(seq, " %lu", snmp_fold_field(ip, m.entry));

	icmp_put(seq);
	icmpmsg_put(seq);

	seq_puts(seq, "\nTcp:");
	for (const char *name : snmp4_tcp_list)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nTcp:");
	for (const char *name : snmp4_tcp_list) {
		// Comparing pointers is enough, since name was taken from this very array. The last
		// constant is negative and needs the signed format.
		if (name == snmp4_tcp_list[0])
			seq_printf(seq, " %lu", 1UL);
		else if (name == snmp4_tcp_list[1])
			seq_printf(seq, " %lu", 200UL);
		else if (name == snmp4_tcp_list[2])
			seq_printf(seq, " %lu", 120000UL);
		else if (name == snmp4_tcp_list[3])
			seq_printf(seq, " %ld", -1L);
		else
			seq_printf(seq, " %lu", tcp_mib_value ? tcp_mib_value(name) : 0UL);
	}
	seq_puts(seq, "\nUdp:");
	for (const char *name : snmp4_udp_list)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nUdp:");
	// Counter 0 is skipped, which is why the index runs one ahead of the list.
	for (size_t i = 0; i < sizeof(snmp4_udp_list) / sizeof(snmp4_udp_list[0]); i++)
		seq_printf(seq, " %lu", snmp_fold_field(udp_mib(net, false), (int)i + 1));
	seq_puts(seq, "\nUdpLite:");
	for (const char *name : snmp4_udp_list)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nUdpLite:");
	// The same names and numbering are used for UDP-Lite; only the set of counters chosen by
	// udp_mib differs.
	for (size_t i = 0; i < sizeof(snmp4_udp_list) / sizeof(snmp4_udp_list[0]); i++)
		seq_printf(seq, " %lu", snmp_fold_field(udp_mib(net, true), (int)i + 1));
	seq_putc(seq, '\n');
	return 0;
}

static int netstat_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	const snmp_pair *ns = &ipv4_core(net)->net_statistics;
	const snmp_pair *ip = &ipv4_core(net)->ip_statistics;

	seq_puts(seq, "TcpExt:");
	for (const char *name : snmp4_net_list)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nTcpExt:");
	// The IP side keeps the ARP filter count itself; the others are asked of the transport by name
	// and read 0 when it is not linked in.
	for (const char *name : snmp4_net_list)
		seq_printf(seq, " %lu", name == snmp4_net_list[9] ? snmp_fold_field(ns, NETSTAT_MIB_ARPFILTER)
				       : tcp_ext_mib_value			? tcp_ext_mib_value(name)
									: 0UL);
	seq_puts(seq, "\nIpExt:");
	for (const auto &m : snmp4_ipextstats_list)
		seq_printf(seq, " %s", m.name);
	seq_puts(seq, "\nIpExt:");
	// These come from the same ip_statistics as the "Ip:" line in the other file, under different
	// indexes.
	for (const auto &m : snmp4_ipextstats_list)
		seq_printf(seq, " %lu", snmp_fold_field(ip, m.entry));
	seq_putc(seq, '\n');
	return 0;
}

static int snmp_seq_open(inode *inode, file *file) { return single_open_net(inode, file, snmp_seq_show); }
static int netstat_seq_open(inode *inode, file *file) { return single_open_net(inode, file, netstat_seq_show); }

// single_release_net is the counterpart of single_open_net, so the two have to be used together.
static constexpr file_operations snmp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp_seq_open,
	.release = single_release_net,
};

static constexpr file_operations netstat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netstat_seq_open,
	.release = single_release_net,
};

static int ip_proc_init_net(struct net *net)
{
	if (!proc_net_fops_create(net, "netstat", 0444, &netstat_seq_fops))
		return -ENOMEM;
	// If the second entry fails the first is taken back, so a namespace ends up with both files or
	// neither.
	if (!proc_net_fops_create(net, "snmp", 0444, &snmp_seq_fops)) {
		proc_net_remove(net, "netstat");
		return -ENOMEM;
	}
	return 0;
}

static void ip_proc_exit_net(struct net *net)
{
	proc_net_remove(net, "snmp");
	proc_net_remove(net, "netstat");
}

static pernet_operations ip_proc_ops = {
	.init = ip_proc_init_net,
	.exit = ip_proc_exit_net,
};

// Registration runs ip_proc_init_net for the namespaces that exist and for each one created later.
int ip_misc_proc_init(void) { return register_pernet_subsys(&ip_proc_ops); }
