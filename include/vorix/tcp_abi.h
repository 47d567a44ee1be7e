#pragma once
// The TCP header on the wire and its options, shared with
// the guest test programs. Multi-byte fields are big-endian. Plain C.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

struct tcphdr {
	unsigned short source;
	unsigned short dest;
	unsigned int seq;
	unsigned int ack_seq;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	unsigned short res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
#else
	unsigned short doff : 4, res1 : 4, cwr : 1, ece : 1, urg : 1, ack : 1, psh : 1, rst : 1, syn : 1, fin : 1;
#endif
	unsigned short window;
	unsigned short check;
	unsigned short urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20, "tcphdr");

/* Header flag bits, as the 14th byte of the header holds them. */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_MD5SIG 19

#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_MD5SIG 18

/* The connection record of the TCP_INFO socket option (104 bytes). */
struct tcp_info {
	unsigned char tcpi_state;
	unsigned char tcpi_ca_state;
	unsigned char tcpi_retransmits;
	unsigned char tcpi_probes;
	unsigned char tcpi_backoff;
	unsigned char tcpi_options;
	unsigned char tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
	unsigned char tcpi_pad;
	unsigned int tcpi_rto;
	unsigned int tcpi_ato;
	unsigned int tcpi_snd_mss;
	unsigned int tcpi_rcv_mss;
	unsigned int tcpi_unacked;
	unsigned int tcpi_sacked;
	unsigned int tcpi_lost;
	unsigned int tcpi_retrans;
	unsigned int tcpi_fackets;
	unsigned int tcpi_last_data_sent;
	unsigned int tcpi_last_ack_sent;
	unsigned int tcpi_last_data_recv;
	unsigned int tcpi_last_ack_recv;
	unsigned int tcpi_pmtu;
	unsigned int tcpi_rcv_ssthresh;
	unsigned int tcpi_rtt;
	unsigned int tcpi_rttvar;
	unsigned int tcpi_snd_ssthresh;
	unsigned int tcpi_snd_cwnd;
	unsigned int tcpi_advmss;
	unsigned int tcpi_reordering;
	unsigned int tcpi_rcv_rtt;
	unsigned int tcpi_rcv_space;
	unsigned int tcpi_total_retrans;
};
static_assert(sizeof(struct tcp_info) == 104, "tcp_info");

#define TCPI_OPT_TIMESTAMPS 1
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8

/* Socket options at level SOL_TCP (6). */
// Socket ioctls of a TCP socket: bytes unread, bytes not yet acknowledged,
// and whether the next byte to read is the urgent mark.
#define TCPREQ_INQ 0x541B
#define TCPREQ_OUTQ 0x5411
#define TCPREQ_ATMARK 0x8905

#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
