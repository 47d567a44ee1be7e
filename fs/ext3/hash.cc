// The three directory hashes (legacy, half-MD4, TEA), each over the name's
// bytes taken as signed or as unsigned characters.
#include "fs/ext3/hash.h"
#include "vorix/cryptohash.h"

// Turns a directory entry's name into a major and a minor hash, with the algorithm picked by the
// version in dx_hash_info. ext3fs_dirhash sets up four state words, then for half-MD4 and TEA
// packs the name into words chunk by chunk and mixes each chunk into that state, so later chunks
// depend on earlier ones. The legacy hash walks the bytes directly, ignores the seed and leaves
// the minor hash zero.
static void tea_transform(u32 buf[2], const u32 in[4])
{
	u32 sum = 0, b0 = buf[0], b1 = buf[1];
	u32 a = in[0], b = in[1], c = in[2], d = in[3];
	for (int n = 16; n; n--) {
		sum += 0x9E3779B9;
		b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
		b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
	}
	buf[0] += b0;
	buf[1] += b1;
}

template <typename Char> static u32 dx_hack_hash(const char *name, int len)
{
	u32 hash, hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
	const Char *p = (const Char *)name;
	while (len--) {
		hash = hash1 + (hash0 ^ ((u32)(s32)*p++ * 0x6D22F5u));
		if (hash & 0x80000000)
			hash -= 0x7FFFFFFF;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

template <typename Char> static void str2hashbuf(const char *msg, int len, u32 *buf, int num)
{
	const Char *p = (const Char *)msg;
	// The remaining length, taken before the cap below, fills the unused bytes: for "abc" pad is
	// 0x03030303 and the word becomes 0x03616263.
	u32 pad = (u32)len | ((u32)len << 8);
	pad |= pad << 16;
	u32 val = pad;
	if (len > num * 4)
		len = num * 4;
	for (int i = 0; i < len; i++) {
		if (i % 4 == 0)
			val = pad;
		// A signed byte of 0x80 or more is negative and borrows from the bytes above it, so the
		// two variants give different words: after pad 0x03030303, byte 0xE9 gives 0x030302E9
		// signed, 0x030303E9 unsigned.
		val = (u32)(s32)p[i] + (val << 8);
		if (i % 4 == 3) {
			*buf++ = val;
			val = pad;
			num--;
		}
	}
	// Stores the partial word, or one of plain padding when len is a multiple of 4; a full buffer
	// gets neither.
	if (--num >= 0)
		*buf++ = val;
	while (--num >= 0)
		*buf++ = pad;
}

extern "C" void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num)
{
	str2hashbuf<signed char>(msg, len, buf, num);
}

extern "C" void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num)
{
	str2hashbuf<unsigned char>(msg, len, buf, num);
}

extern "C" int ext3fs_dirhash(const char *name, int len, dx_hash_info *hinfo)
{
	u32 hash, minor_hash = 0, in[8];
	u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
	const char *p;

	// One nonzero word is enough for the whole seed to replace the defaults.
	if (hinfo->seed) {
		for (int i = 0; i < 4; i++)
			if (hinfo->seed[i]) {
				for (int j = 0; j < 4; j++)
					buf[j] = hinfo->seed[j];
				break;
			}
	}
	// Relies on the unsigned versions being numbered from DX_HASH_LEGACY_UNSIGNED upwards.
	bool unsigned_chars = hinfo->hash_version >= DX_HASH_LEGACY_UNSIGNED;
	switch (hinfo->hash_version) {
	case DX_HASH_LEGACY:
		hash = dx_hack_hash<signed char>(name, len);
		break;
	case DX_HASH_LEGACY_UNSIGNED:
		hash = dx_hack_hash<unsigned char>(name, len);
		break;
	case DX_HASH_HALF_MD4:
	case DX_HASH_HALF_MD4_UNSIGNED:
		// len ends at or below zero: 40 bytes take two rounds, 40 and 8.
		for (p = name; len > 0; len -= 32, p += 32) {
			if (unsigned_chars)
				str2hashbuf_unsigned(p, len, in, 8);
			else
				str2hashbuf_signed(p, len, in, 8);
			half_md4_transform(buf, in);
		}
		hash = buf[1];
		minor_hash = buf[2];
		break;
	case DX_HASH_TEA:
	case DX_HASH_TEA_UNSIGNED:
		for (p = name; len > 0; len -= 16, p += 16) {
			if (unsigned_chars)
				str2hashbuf_unsigned(p, len, in, 4);
			else
				str2hashbuf_signed(p, len, in, 4);
			tea_transform(buf, in);
		}
		hash = buf[0];
		minor_hash = buf[1];
		break;
	default:
		hinfo->hash = 0;
		return -1;
	}
	hash &= ~1u;
	// hash >> 1 must never reach the end-of-directory position.
	if (hash == (u32)EXT3_HTREE_EOF << 1)
		hash = (u32)(EXT3_HTREE_EOF - 1) << 1;
	hinfo->hash = hash;
	hinfo->minor_hash = minor_hash;
	return 0;
}
