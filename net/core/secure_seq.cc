// Keyed hashes that outsiders cannot predict: TCP initial sequence
// numbers, ephemeral-port offsets and IP identifiers. The key is drawn
// once at boot.
#include "vorix/cryptohash.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/random.h"
#include "vorix/timekeeping.h"
#include "vorix/types.h"

namespace {

// Hashes connection addresses and ports with this secret through MD5 and returns one 32-bit word.
// The IPv4 functions and secure_ipv6_id use the secret directly as the message block, while the
// other IPv6 ones mix the destination into a copy of it. Only the two TCP sequence functions add
// the clock, so the others give the same answer for the same input as long as the key stands.
u32 net_secret[16];

u32 transform(u32 h0, u32 h1, u32 h2, u32 h3, const u32 *m)
{
	u32 hash[4] = {h0, h1, h2, h3};
	md5_transform(hash, m);
	return hash[0];
}

// A 64-nanosecond clock, so that sequence numbers advance with time.
u32 seq_scale(u32 seq)
{
	timespec ts;
	getnstimeofday(&ts);
	u64 ns = (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
	// One second adds 1,000,000,000 / 64 = 15,625,000; the sum wraps modulo 2^32, roughly every
	// 275 seconds.
	return seq + (u32)(ns >> 6);
}

// The source address fills the four-word hash state, so the destination and ports go into the
// first five words of the block.
void ipv6_block(u32 *m, const u32 *daddr, u32 extra)
{
	for (int i = 0; i < 16; i++)
		m[i] = net_secret[i];
	for (int i = 0; i < 4; i++)
		m[i] += daddr[i];
	m[4] += extra;
}

} // namespace

extern "C" {

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	// Ports 1000 and 80 pack into 1000 * 65536 + 80 = 65536080.
	return seq_scale(transform(saddr, daddr, ((u32)sport << 16) + dport, net_secret[15], net_secret));
}
EXPORT_SYMBOL(secure_tcp_sequence_number);

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
	return transform(saddr, daddr, (u32)dport ^ net_secret[14], net_secret[15], net_secret);
}
EXPORT_SYMBOL(secure_ipv4_port_ephemeral);

u32 secure_ip_id(u32 daddr) { return transform(daddr, net_secret[13], net_secret[14], net_secret[15], net_secret); }
EXPORT_SYMBOL(secure_ip_id);

u32 secure_ipv6_id(const u32 *daddr) { return transform(daddr[0], daddr[1], daddr[2], daddr[3], net_secret); }
EXPORT_SYMBOL(secure_ipv6_id);

u32 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport)
{
	u32 m[16];
	ipv6_block(m, daddr, dport);
	return transform(saddr[0], saddr[1], saddr[2], saddr[3], m);
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);

u32 secure_tcpv6_sequence_number(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport)
{
	u32 m[16];
	ipv6_block(m, daddr, ((u32)sport << 16) + dport);
	return seq_scale(transform(saddr[0], saddr[1], saddr[2], saddr[3], m));
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

static int __init net_secret_init(void)
{
	get_random_bytes(net_secret, sizeof(net_secret));
	return 0;
}
late_initcall(net_secret_init);

} // extern "C"
