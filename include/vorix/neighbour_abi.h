/*
 * Fixes the binary layout and numbering that a user program and the kernel share when they
 * exchange neighbour entries and neighbour table settings. A message type selects the fixed
 * header, ndmsg for entries or ndtmsg for tables, and attributes numbered by the enums follow it.
 * Sizes are asserted at compile time, since a changed layout would break programs already built.
 */
#pragma once
// Neighbour messages over routing netlink as user programs see them.
// Plain C: shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67

#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
// No bit is set, so compare for equality; an AND with it is zero for every state.
#define NUD_NONE 0x00

#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

struct ndmsg {
	unsigned char ndm_family;
	unsigned char ndm_pad1;
	unsigned short ndm_pad2;
	int ndm_ifindex;
	unsigned short ndm_state;
	unsigned char ndm_flags;
	unsigned char ndm_type;
};
// 1 + 1 + 2 + 4 + 2 + 1 + 1 bytes: the explicit pad fields put ndm_ifindex at offset 4 with no
// hidden padding.
static_assert(sizeof(struct ndmsg) == 12, "ndmsg");

enum {
	NDA_UNSPEC,
	NDA_DST,
	NDA_LLADDR,
	NDA_CACHEINFO,
	NDA_PROBES,
	__NDA_MAX
};
// The highest attribute number, here 4, so an array indexed by attribute needs NDA_MAX + 1 slots.
// Add new attributes just before __NDA_MAX to keep the existing numbers.
#define NDA_MAX (__NDA_MAX - 1)

struct nda_cacheinfo {
	unsigned int ndm_confirmed;
	unsigned int ndm_used;
	unsigned int ndm_updated;
	unsigned int ndm_refcnt;
};
static_assert(sizeof(struct nda_cacheinfo) == 16, "nda_cacheinfo");

struct ndtmsg {
	unsigned char ndtm_family;
	unsigned char ndtm_pad1;
	unsigned short ndtm_pad2;
};
static_assert(sizeof(struct ndtmsg) == 4, "ndtmsg");

struct ndt_config {
	unsigned short ndtc_key_len;
	unsigned short ndtc_entry_size;
	unsigned int ndtc_entries;
	unsigned int ndtc_last_flush;
	unsigned int ndtc_last_rand;
	unsigned int ndtc_hash_rnd;
	unsigned int ndtc_hash_mask;
	unsigned int ndtc_hash_chain_gc;
	unsigned int ndtc_proxy_qlen;
};
// Two shorts and seven ints: 4 + 28 bytes.
static_assert(sizeof(struct ndt_config) == 32, "ndt_config");

struct ndt_stats {
	unsigned long long ndts_allocs;
	unsigned long long ndts_destroys;
	unsigned long long ndts_hash_grows;
	unsigned long long ndts_res_failed;
	unsigned long long ndts_lookups;
	unsigned long long ndts_hits;
	unsigned long long ndts_rcv_probes_mcast;
	unsigned long long ndts_rcv_probes_ucast;
	unsigned long long ndts_periodic_gc_runs;
	unsigned long long ndts_forced_gc_runs;
};
static_assert(sizeof(struct ndt_stats) == 80, "ndt_stats");

enum {
	NDTPA_UNSPEC,
	NDTPA_IFINDEX,
	NDTPA_REFCNT,
	NDTPA_REACHABLE_TIME,
	NDTPA_BASE_REACHABLE_TIME,
	NDTPA_RETRANS_TIME,
	NDTPA_GC_STALETIME,
	NDTPA_DELAY_PROBE_TIME,
	NDTPA_QUEUE_LEN,
	NDTPA_APP_PROBES,
	NDTPA_UCAST_PROBES,
	NDTPA_MCAST_PROBES,
	NDTPA_ANYCAST_DELAY,
	NDTPA_PROXY_DELAY,
	NDTPA_PROXY_QLEN,
	NDTPA_LOCKTIME,
	__NDTPA_MAX
};
// Evaluates to 15, the number of NDTPA_LOCKTIME; it follows the enum by itself.
#define NDTPA_MAX (__NDTPA_MAX - 1)

enum {
	NDTA_UNSPEC,
	NDTA_NAME,
	NDTA_THRESH1,
	NDTA_THRESH2,
	NDTA_THRESH3,
	NDTA_CONFIG,
	NDTA_PARMS,
	NDTA_STATS,
	NDTA_GC_INTERVAL,
	__NDTA_MAX
};
#define NDTA_MAX (__NDTA_MAX - 1)
