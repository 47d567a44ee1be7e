/*
 * Fixes the layout of netlink headers and addresses, whose sizes are checked at compile time, and
 * gives the macros for walking a buffer of messages. A reader tests each message with NLMSG_OK
 * before touching it, then steps on with NLMSG_NEXT, which also reduces the remaining length.
 */
#pragma once
// Netlink messages and addresses as user programs see them. Plain C:
// shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define NETLINK_ROUTE 0
#define NETLINK_CONNECTOR 11
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define NETLINK_SCSITRANSPORT 18
#define MAX_LINKS 32

#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5

struct sockaddr_nl {
	unsigned short nl_family;
	unsigned short nl_pad;
	unsigned int nl_pid;
	unsigned int nl_groups;
};
static_assert(sizeof(struct sockaddr_nl) == 12, "sockaddr_nl");

struct nlmsghdr {
	unsigned int nlmsg_len;
	unsigned short nlmsg_type;
	unsigned short nlmsg_flags;
	unsigned int nlmsg_seq;
	unsigned int nlmsg_pid;
};
static_assert(sizeof(struct nlmsghdr) == 16, "nlmsghdr");

struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};
static_assert(sizeof(struct nlmsgerr) == 20, "nlmsgerr");

struct nl_pktinfo {
	unsigned int group;
};

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
// These reuse the bits of NLM_F_ROOT, NLM_F_MATCH and NLM_F_ATOMIC, so a flag's meaning depends on
// the kind of request.
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)nlh) + NLMSG_LENGTH(0)))
// Changes len in place and evaluates nlh several times: with len 40 and nlmsg_len 21, len becomes
// 16 and the pointer moves 24 bytes.
#define NLMSG_NEXT(nlh, len) \
	((len) -= NLMSG_ALIGN((nlh)->nlmsg_len), (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
// len is tested first, so a header is read only if it fits. Keep len a signed int: an unpadded
// last message of 21 bytes leaves -3, which ends the walk.
#define NLMSG_OK(nlh, len) \
	((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
	 (nlh)->nlmsg_len <= (unsigned)(len))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

#define NETLINK_URELEASE 1
