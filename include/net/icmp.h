#pragma once
// ICMP: errors and replies sent through the namespace's per-processor
// ICMP sockets, the receive handler, rate limiting and the counters.
#include "net/ip.h"
#include "net/protocol.h"
#include "vorix/icmp.h"

struct net;
struct seq_file;
struct dst_entry;

struct icmp_err {
	int errno_;
	unsigned fatal : 1;
};
extern const icmp_err icmp_err_convert[];

// One ICMP message to build: the offending or requesting packet and the
// header to send.
struct icmp_bxm {
	sk_buff *skb;
	int offset;
	int data_len;
	struct {
		icmphdr icmph;
		__be32 times[3];
	} data;
	int head_len;
	ip_options_buf replyopts;
};

__BEGIN_C
void icmp_send(sk_buff *skb_in, int type, int code, __be32 info);
int icmp_rcv(sk_buff *skb);
void icmp_reply(icmp_bxm *icmp_param, sk_buff *skb);
void icmp_out_count(struct net *net, unsigned char type);
void icmpmsg_put(seq_file *seq);
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, sk_buff *skb);
[[nodiscard]] int icmp_init(void);
// The token bucket of a route: 1 when a message may go now.
int xrlim_allow(dst_entry *dst, int timeout);
// Pure form of the bucket for a route's rate_tokens and rate_last.
int xrlim_allow_tokens(unsigned long *tokens, unsigned long *last, unsigned long now, int timeout);
extern const net_protocol icmp_protocol;
__END_C

#define ICMP_INC_STATS(net, field) snmp_add(&ipv4_core(net)->icmp_statistics, (field), 1)
#define ICMP_INC_STATS_BH(net, field) ICMP_INC_STATS(net, field)
#define ICMPMSGOUT_INC_STATS(net, type) snmp_add(&ipv4_core(net)->icmpmsg_statistics, (type) + 256, 1)
#define ICMPMSGIN_INC_STATS_BH(net, type) snmp_add(&ipv4_core(net)->icmpmsg_statistics, (type), 1)
