#pragma once
// The UDP header on the wire, shared with the guest test programs.
// Multi-byte fields are big-endian. Plain C.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

struct udphdr {
	unsigned short source;
	unsigned short dest;
	unsigned short len;
	unsigned short check;
};
static_assert(sizeof(struct udphdr) == 8, "udphdr");

/* Socket option levels and the options of UDP and UDP-Lite. */
#define LEVEL_UDP 17
#define LEVEL_UDPLITE 136
#define UDP_OPT_CORK 1
#define UDP_OPT_ENCAP 100
#define UDPLITE_OPT_SEND_COVERAGE 10
#define UDPLITE_OPT_RECV_COVERAGE 11

/* Encapsulation types of UDP_OPT_ENCAP. */
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3
