/*
 * Classifies IPv4 addresses by masking them in network order against constants put through htonl,
 * so callers pass the address word unswapped.
 */
#pragma once
// IPv4 addresses inside the kernel: byte order and address classes.
#include "vorix/in_abi.h"
#include "vorix/byteorder.h"
#include "vorix/types.h"

typedef u32 __be32;
typedef u16 __be16;


static inline bool ipv4_is_loopback(__be32 addr) { return (addr & htonl(0xff000000)) == htonl(0x7f000000); }
static inline bool ipv4_is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_local_multicast(__be32 addr) { return (addr & htonl(0xffffff00)) == htonl(0xe0000000); }
static inline bool ipv4_is_lbcast(__be32 addr) { return addr == htonl(INADDR_BROADCAST); }
static inline bool ipv4_is_zeronet(__be32 addr) { return (addr & htonl(0xff000000)) == htonl(0x00000000); }
static inline bool ipv4_is_badclass(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xf0000000); }
static inline bool ipv4_is_private_10(__be32 addr) { return (addr & htonl(0xff000000)) == htonl(0x0a000000); }
