/*
 * Lays out the IPv4 and ICMP headers byte for byte, together with the constants that fill or test
 * their fields. The constants are in host order, so on a little-endian machine a multi-byte field
 * has to be swapped before it is compared with one.
 */
#pragma once
// The IPv4 and ICMP headers on the wire, shared with the guest test
// programs. Multi-byte fields are big-endian. Plain C.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define IPVERSION 4
#define IP_MAXPACKET 65535
#define IPDEFTTL 64

#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
// The offset counts units of eight bytes: a host-order frag_off of 0x2003 has IP_MF set and starts
// at byte 24.
#define IP_OFFSET 0x1FFF

#define IPTOS_TOS_MASK 0x1E
#define IPTOS_PREC_MASK 0xE0
#define IPTOS_PREC_INTERNETCONTROL 0xc0
// 0x1E & ~3 is 0x1C, which drops the two lowest bits of the TOS byte.
#define IPTOS_RT_MASK (IPTOS_TOS_MASK & ~3)

#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_SEC 130
#define IPOPT_LSRR 131
#define IPOPT_SID 136
#define IPOPT_SSRR 137
#define IPOPT_RR 7
#define IPOPT_TIMESTAMP 68
#define IPOPT_CIPSO 134
#define IPOPT_RA 148
// Set in options that are copied into every fragment: IPOPT_LSRR is 131, or 0x83, and has it;
// IPOPT_RR is 7 and does not.
#define IPOPT_COPY 0x80
#define IPOPT_OPTVAL 0
#define IPOPT_OLEN 1
#define IPOPT_OFFSET 2
// The pointer byte counts from 1, so 4 is the first byte after type, length and pointer.
#define IPOPT_MINOFF 4
// The longest header is 15 * 4 = 60 bytes, less the fixed 20.
#define MAX_IPOPTLEN 40
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

struct iphdr {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	// Little-endian bit-fields fill from the low bits, so a first byte of 0x45 reads as ihl 5 and
	// version 4.
	unsigned char ihl : 4, version : 4;
#else
	unsigned char version : 4, ihl : 4;
#endif
	unsigned char tos;
	unsigned short tot_len;
	unsigned short id;
	unsigned short frag_off;
	unsigned char ttl;
	unsigned char protocol;
	unsigned short check;
	unsigned int saddr;
	unsigned int daddr;
};
static_assert(sizeof(struct iphdr) == 20, "iphdr");

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
// This is the highest type, not a count: a table indexed by type needs 19 entries.
#define NR_ICMP_TYPES 18

#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define ICMP_NET_UNKNOWN 6
#define ICMP_HOST_UNKNOWN 7
#define ICMP_HOST_ISOLATED 8
#define ICMP_NET_ANO 9
#define ICMP_HOST_ANO 10
#define ICMP_NET_UNR_TOS 11
#define ICMP_HOST_UNR_TOS 12
#define ICMP_PKT_FILTERED 13
#define ICMP_PREC_VIOLATION 14
#define ICMP_PREC_CUTOFF 15
#define NR_ICMP_UNREACH 15

#define ICMP_REDIR_NET 0
#define ICMP_REDIR_HOST 1
#define ICMP_REDIR_NETTOS 2
#define ICMP_REDIR_HOSTTOS 3

#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

struct icmphdr {
	unsigned char type;
	unsigned char code;
	unsigned short checksum;
	// The type decides which view of these four bytes applies.
	union {
		struct {
			unsigned short id;
			unsigned short sequence;
		} echo;
		unsigned int gateway;
		struct {
			unsigned short __unused;
			unsigned short mtu;
		} frag;
	} un;
};
static_assert(sizeof(struct icmphdr) == 8, "icmphdr");
