#pragma once
// SYN cookies: the keyed hash and the cookie's encoding, shared by the
// listener's SYN and final-ACK paths (net/ipv4/syncookies.cc).
#include "vorix/compiler.h"
#include "vorix/in.h"
#include "vorix/jiffies.h"
#include "vorix/types.h"

// Cookies stay valid for this many values of the minute counter.
#define COOKIE_MAX_AGE 4
// The listener must have overflowed within this long for a cookie to count.
#define TCP_TIMEOUT_COOKIE_CHECK (3 * HZ)
#define COOKIE_MSS_ENTRIES 8

__BEGIN_C
extern int sysctl_tcp_syncookies;
// The MSS each 3-bit index grants.
extern const u16 cookie_msstab[COOKIE_MSS_ENTRIES];

// The keyed SHA-1 of the 4-tuple and count under secret block c (0 or 1).
u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c);
// The cookie for a SYN with sequence sseq at minute count, carrying
// data (below 2^24).
u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 count, u32 data);
// The data a cookie carries if it was made within maxdiff minute counts
// before count; otherwise a value of 2^24 or more.
u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 count,
			 u32 maxdiff);
// The table index granted for a requested MSS.
int cookie_mss_index(u16 mss);
int init_syncookies(void);
__END_C
