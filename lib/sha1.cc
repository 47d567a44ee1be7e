// The SHA-1 compression function: message expansion into the caller's
// workspace, eighty rounds, the result added into the state.
#include "vorix/cryptohash.h"

// s must be 1 to 31; 0 would shift a 32-bit value by 32, which is undefined.
static inline u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

extern "C" {
void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}

// Handles one 64-byte block; padding and length are the caller's work. W must have room for 80
// words.
void sha_transform(u32 *digest, const char *data, u32 *W)
{
	for (int i = 0; i < 16; i++) {
		u32 w;
		// The copy allows data at any alignment; the swap turns big-endian message words into
		// little-endian host order.
		__builtin_memcpy(&w, data + 4 * i, 4);
		W[i] = __builtin_bswap32(w);
	}
	for (int i = 16; i < 80; i++)
		W[i] = rol32(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);

	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	for (int i = 0; i < 80; i++) {
		u32 f, k;
		if (i < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (i < 60) {
			// The two terms never share a set bit, so the addition carries nothing and equals an
			// OR.
			f = (b & c) + (d & (b ^ c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		u32 t = rol32(a, 5) + f + e + k + W[i];
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = t;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
}
