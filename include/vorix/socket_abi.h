/*
 * Fixes the numbers and record layouts that user programs and the kernel must agree on, so a
 * changed value or field breaks programs already built against it. The control-message macros work
 * together: a buffer is a chain of headers, each followed by its data and padded so that the next
 * header is aligned. The assertions at the end stop the build when a record changes size.
 */
#pragma once
// Socket numbers and layouts as user programs see them: families, types,
// message and control-message records, the SOL_SOCKET options with this
// system's numbering. Plain C: shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL AF_UNIX
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17
#define NPROTO 37
#define PF_UNIX AF_UNIX

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
// The type sits in the low four bits and the two flags above lie outside them, so all can share
// one argument: 0x80802 & 0xf gives 2, SOCK_DGRAM.
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_ERRQUEUE 0x2000
#define MSG_WAITFORONE 0x10000
#define MSG_CMSG_CLOEXEC 0x40000000
#define MSG_CMSG_COMPAT 0x80000000

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

#define SOL_SOCKET 1
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO 20
#define SO_SNDTIMEO 21
#define SO_SECURITY_AUTHENTICATION 22
#define SO_SECURITY_ENCRYPTION_TRANSPORT 23
#define SO_SECURITY_ENCRYPTION_NETWORK 24
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SO_ACCEPTCONN 30
#define SO_PEERSEC 31
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
/* The platform's own two, and the common options after them moved up by three. */
#define SO_VRF 35
#define SO_TASK_VRF 36
#define SO_TIMESTAMPNS 38
#define SO_MARK 39
#define SO_TIMESTAMPING 40
#define SO_PROTOCOL 41
#define SO_DOMAIN 42
#define SO_RXQ_OVFL 43

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_SECURITY 3
// The timestamp messages carry the number of the option that asks for them, so renumbering an
// option renumbers its message too.
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define SCM_MAX_FD 253

#define MAX_SOCK_ADDR 128

typedef unsigned short sa_family_t;

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

struct linger {
	int l_onoff;
	int l_linger;
};

struct ucred {
	unsigned int pid;
	unsigned int uid;
	unsigned int gid;
};

// With 8-byte longs, four bytes of padding follow both msg_namelen and msg_flags, which makes 56
// bytes. The kernel's msghdr is asserted to match, so change both together.
struct msghdr_abi {
	void *msg_name;
	int msg_namelen;
	void *msg_iov;
	unsigned long msg_iovlen;
	void *msg_control;
	unsigned long msg_controllen;
	unsigned int msg_flags;
};

struct mmsghdr_abi {
	struct msghdr_abi msg_hdr;
	unsigned int msg_len;
};

struct cmsghdr {
	// Counts the header as well as the data, but not the padding after it.
	unsigned long cmsg_len;
	int cmsg_level;
	int cmsg_type;
};

// Rounds up to a multiple of sizeof(long), which must be a power of two for the mask to work: with
// 8-byte longs, 20 becomes 24.
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(c) ((unsigned char *)(c) + CMSG_ALIGN(sizeof(struct cmsghdr)))
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
// The value for cmsg_len, whereas CMSG_SPACE is the room to reserve: one 4-byte int gives 20 here
// and 24 there.
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))

static_assert(sizeof(struct sockaddr) == 16, "sockaddr layout");
static_assert(sizeof(struct linger) == 8, "linger layout");
static_assert(sizeof(struct ucred) == 12, "ucred layout");
/* The 64-bit records; 32-bit programs take theirs from vorix/compat_abi.h. */
#if __SIZEOF_LONG__ == 8
static_assert(sizeof(struct msghdr_abi) == 56, "msghdr layout");
static_assert(sizeof(struct mmsghdr_abi) == 64, "mmsghdr layout");
static_assert(sizeof(struct cmsghdr) == 16, "cmsghdr layout");
#endif
