/*
 * Fixes the byte layout and numbering of what crosses between the kernel and user programs: a
 * tcmsg header, the attribute numbers that follow it, and the structures carried as attribute
 * payloads. Only built-in C types are used, so the same text compiles as C and as C++. The size
 * assertions stop the build when a field change would shift the layout under existing programs.
 */
#pragma once
// Traffic-control messages as user programs see them. Plain C: shared
// with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

// A handle keeps its major in the upper 16 bits, and TC_H_MAJ does not shift it down: 0x00010002
// has major 0x00010000 and minor 2. TC_H_MAKE wants the major already in place; TC_H_MAKE(1, 2)
// masks the 1 away and gives 2.
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
// Root and ingress share the major 0xFFFF0000, so tell them apart by comparing the whole value.
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

struct tcmsg {
	unsigned char tcm_family;
	unsigned char tcm__pad1;
	unsigned short tcm__pad2;
	int tcm_ifindex;
	unsigned int tcm_handle;
	unsigned int tcm_parent;
	unsigned int tcm_info;
};
static_assert(sizeof(struct tcmsg) == 20, "tcmsg");

// The position of an entry is its number on the wire: add new ones just before __TCA_MAX and never
// reorder. TCA_MAX then follows by itself, here 8.
enum {
	TCA_UNSPEC,
	TCA_KIND,
	TCA_OPTIONS,
	TCA_STATS,
	TCA_XSTATS,
	TCA_RATE,
	TCA_FCNT,
	TCA_STATS2,
	TCA_STAB,
	__TCA_MAX
};
#define TCA_MAX (__TCA_MAX - 1)

enum {
	TCA_STATS_UNSPEC,
	TCA_STATS_BASIC,
	TCA_STATS_RATE_EST,
	TCA_STATS_QUEUE,
	TCA_STATS_APP,
};

// The fields add up to 36 bytes; the alignment of the 8-byte counter rounds the size up to 40,
// leaving four tail bytes that belong to no field.
struct tc_stats {
	unsigned long long bytes;
	unsigned int packets;
	unsigned int drops;
	unsigned int overlimits;
	unsigned int bps;
	unsigned int pps;
	unsigned int qlen;
	unsigned int backlog;
};
static_assert(sizeof(struct tc_stats) == 40, "tc_stats");

// Packed to stay at 12 bytes; natural alignment would make it 16.
struct gnet_stats_basic {
	unsigned long long bytes;
	unsigned int packets;
} __attribute__((packed));
static_assert(sizeof(struct gnet_stats_basic) == 12, "gnet_stats_basic");

struct gnet_stats_queue {
	unsigned int qlen;
	unsigned int backlog;
	unsigned int drops;
	unsigned int requeues;
	unsigned int overlimits;
};
static_assert(sizeof(struct gnet_stats_queue) == 20, "gnet_stats_queue");

struct gnet_stats_rate_est {
	unsigned int bps;
	unsigned int pps;
};

struct tc_fifo_qopt {
	unsigned int limit;
};

#define TC_PRIO_MAX 15
struct tc_prio_qopt {
	int bands;
	unsigned char priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20, "tc_prio_qopt");

// Size tables: how a packet's length is counted by the disciplines.
enum {
	TCA_STAB_UNSPEC,
	TCA_STAB_BASE,
	TCA_STAB_DATA,
	__TCA_STAB_MAX
};
#define TCA_STAB_MAX (__TCA_STAB_MAX - 1)

struct tc_sizespec {
	unsigned char cell_log;
	unsigned char size_log;
	short cell_align;
	int overhead;
	unsigned int linklayer;
	unsigned int mpu;
	unsigned int mtu;
	unsigned int tsize;
};
static_assert(sizeof(struct tc_sizespec) == 24, "tc_sizespec");

struct tc_ratespec {
	unsigned char cell_log;
	unsigned char __reserved;
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	unsigned int rate;
};
static_assert(sizeof(struct tc_ratespec) == 12, "tc_ratespec");
// Bytes, not entries: 256 four-byte values, the size of qdisc_rate_table's data.
#define TC_RTAB_SIZE 1024

struct gnet_estimator {
	signed char interval;
	unsigned char ewma_log;
};
static_assert(sizeof(struct gnet_estimator) == 2, "gnet_estimator");

// The basic counters as a dump carries them: 16 bytes, the tail zero.
struct gnet_stats_basic_wire {
	unsigned long long bytes;
	unsigned int packets;
	unsigned int pad;
};
static_assert(sizeof(struct gnet_stats_basic_wire) == 16, "gnet_stats_basic_wire");

enum {
	TCA_CGROUP_UNSPEC,
	TCA_CGROUP_ACT,
	TCA_CGROUP_POLICE,
	TCA_CGROUP_EMATCHES,
	__TCA_CGROUP_MAX
};
#define TCA_CGROUP_MAX (__TCA_CGROUP_MAX - 1)
