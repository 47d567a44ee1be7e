/*
 * Fixes the layout and numbering of rule messages: a 12-byte header whose action takes an FR_ACT_
 * value, and FRA_ numbers for the attributes.
 */
#pragma once
// Policy routing rule messages as user programs see them. Plain C: shared
// with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34

#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004
#define FIB_RULE_DEV_DETACHED 0x00000008

struct fib_rule_hdr {
	unsigned char family;
	unsigned char dst_len;
	unsigned char src_len;
	unsigned char tos;
	// One byte, so a table number above 255 does not fit here.
	unsigned char table;
	unsigned char res1;
	unsigned char res2;
	unsigned char action;
	unsigned int flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12, "fib_rule_hdr");

// Values follow position, so the unused names hold places: without FRA_UNUSED2, FRA_PRIORITY would
// drop from 6 to 5 and break existing programs.
enum {
	FRA_UNSPEC,
	FRA_DST,
	FRA_SRC,
	FRA_IFNAME,
	FRA_GOTO,
	FRA_UNUSED2,
	FRA_PRIORITY,
	FRA_UNUSED3,
	FRA_UNUSED4,
	FRA_UNUSED5,
	FRA_FWMARK,
	FRA_FLOW,
	FRA_UNUSED6,
	FRA_UNUSED7,
	FRA_UNUSED8,
	FRA_TABLE,
	FRA_FWMASK,
	FRA_FAMILY1,
	FRA_FAMILY2,
	__FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)

enum {
	FR_ACT_UNSPEC,
	FR_ACT_TO_TBL,
	FR_ACT_GOTO,
	FR_ACT_NOP,
	FR_ACT_RES3,
	FR_ACT_RES4,
	FR_ACT_BLACKHOLE,
	FR_ACT_UNREACHABLE,
	FR_ACT_PROHIBIT,
	__FR_ACT_MAX,
};
#define FR_ACT_MAX (__FR_ACT_MAX - 1)
