// The rubin coders: a binary arithmetic coder with one fixed probability
// per bit position of a byte. "rubinmips" uses a built-in table and is
// only ever decoded; "dynrubin" stores its table in the first 8 bytes of
// the node. Both are registered disabled: nodes written elsewhere are read,
// none are written with them.
#include "fs/jffs2/nodelist.h"
#include "vorix/errno.h"

namespace {

constexpr u32 RUBIN_HALF = 0x8000;
constexpr u32 RUBIN_FULL = 0x10000;
constexpr u32 RUBINMIPS_DIVIDER = 1043;
constexpr u32 DYNRUBIN_DIVIDER = 256;
constexpr u32 rubinmips_bits[8] = {277, 249, 290, 267, 229, 341, 212, 241};

// The low end q and the width p of the current interval, in a 16-bit
// window of the code; the window slides one bit whenever the interval
// lies wholly in one half of it.
struct rubin_state {
	u32 p = RUBIN_FULL;
	u32 q = 0;
};

inline bool needs_renorm(const rubin_state &s) { return s.q >= RUBIN_HALF || s.p + s.q <= RUBIN_HALF; }

inline u32 rubin_split(const rubin_state &s, u32 divider, u32 bit_prob)
{
	u32 a = divider - bit_prob;
	u64 split = (u64)a * s.p / (a + bit_prob);
	if (split < 1)
		split = 1;
	if (split > s.p - 1)
		split = s.p - 1;
	return (u32)split;
}

// Bits past the end of the stream read as zeros: the encoder ends the
// stream with the low end of its interval, which zeros extend exactly.
struct bit_reader {
	const unsigned char *data;
	u32 len;
	u32 pos = 0; /* in bits */
	u32 next()
	{
		if (pos / 8 >= len) {
			pos++;
			return 0;
		}
		u32 bit = (data[pos / 8] >> (7 - pos % 8)) & 1;
		pos++;
		return bit;
	}
};

// Writes bits most significant first; bits past the room are dropped so
// that an oversized byte can be undone by moving pos back.
struct bit_writer {
	unsigned char *data;
	u32 room; /* in bits */
	u32 pos = 0;
	void put(u32 bit)
	{
		if (pos < room) {
			unsigned char mask = (unsigned char)(0x80 >> (pos % 8));
			if (bit)
				data[pos / 8] |= mask;
			else
				data[pos / 8] &= (unsigned char)~mask;
		}
		pos++;
	}
};

void rubin_decode(u32 divider, const u32 bits[8], const unsigned char *in, u32 inlen, unsigned char *out,
		  u32 outlen)
{
	bit_reader br{in, inlen};
	rubin_state s;
	u32 r = 0;
	for (int i = 0; i < 16; i++)
		r = (r << 1) | br.next();
	for (u32 n = 0; n < outlen; n++) {
		unsigned char byte = 0;
		for (int i = 0; i < 8; i++) {
			while (needs_renorm(s)) {
				s.q = (s.q & 0x7fff) << 1;
				s.p <<= 1;
				r = ((r & 0x7fff) << 1) + br.next();
			}
			u32 split = rubin_split(s, divider, bits[i]);
			if (r >= s.q + split) {
				byte |= (unsigned char)(1 << i);
				s.q += split;
				s.p -= split;
			} else {
				s.p = split;
			}
		}
		out[n] = byte;
	}
}

} // namespace

extern "C" int jffs2_rubinmips_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 sourcelen,
					  u32 dstlen)
{
	rubin_decode(RUBINMIPS_DIVIDER, rubinmips_bits, data_in, sourcelen, cpage_out, dstlen);
	return 0;
}

extern "C" int jffs2_dynrubin_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 sourcelen,
					 u32 dstlen)
{
	if (sourcelen < 8)
		return -EIO;
	u32 bits[8];
	for (int i = 0; i < 8; i++)
		bits[i] = data_in[i];
	rubin_decode(DYNRUBIN_DIVIDER, bits, data_in + 8, sourcelen - 8, cpage_out, dstlen);
	return 0;
}

extern "C" int jffs2_dynrubin_compress(const unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen,
				       u32 *dstlen)
{
	u32 srclen = *sourcelen, room = *dstlen;
	if (room <= 12 || !srclen)
		return -1;
	// The counters are 8 bits wide on purpose: the table is only a hint.
	u8 counts[256] = {};
	for (u32 i = 0; i < srclen; i++)
		counts[data_in[i]]++;
	u32 bits[8];
	for (int i = 0; i < 8; i++) {
		u32 sum = 0;
		for (int v = 0; v < 256; v++)
			if (v & (1 << i))
				sum += counts[v];
		u32 b = (u32)((u64)sum * 256 / srclen);
		bits[i] = b < 1 ? 1 : b > 255 ? 255 : b;
		cpage_out[i] = (unsigned char)bits[i];
	}

	bit_writer bw{cpage_out + 8, (room - 8) * 8};
	rubin_state s;
	u32 consumed = 0;
	while (consumed < srclen) {
		rubin_state saved = s;
		u32 saved_pos = bw.pos;
		unsigned char byte = data_in[consumed];
		for (int i = 0; i < 8; i++) {
			while (needs_renorm(s)) {
				bw.put(s.q & RUBIN_HALF);
				s.q = (s.q & 0x7fff) << 1;
				s.p <<= 1;
			}
			u32 split = rubin_split(s, DYNRUBIN_DIVIDER, bits[i]);
			if (byte & (1 << i)) {
				s.q += split;
				s.p -= split;
			} else {
				s.p = split;
			}
		}
		// 32 bits stay free for the end of the stream.
		if (bw.pos + 32 > bw.room) {
			s = saved;
			bw.pos = saved_pos;
			break;
		}
		consumed++;
	}
	for (int i = 15; i >= 0; i--)
		bw.put((s.q >> i) & 1);
	while (bw.pos % 8)
		bw.put(0);
	u32 coded = bw.pos / 8;
	if (coded >= consumed || consumed <= coded + 8)
		return -1;
	*sourcelen = consumed;
	*dstlen = coded + 8;
	return 0;
}
