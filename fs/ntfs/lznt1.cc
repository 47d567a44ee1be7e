// The compressed stream of one compression block: sub-blocks of at most
// 4096 output bytes, each stored or a sequence of tagged groups of literals
// and back references whose split between distance and length bits widens
// with the position in the sub-block.
#include "fs/ntfs/compress.h"
#include "vorix/errno.h"
#include "vorix/string.h"

namespace {

constexpr u32 sb_size = 4096;
constexpr u16 sb_compressed = 0x8000;
constexpr u16 sb_size_mask = 0x0fff;

inline u16 le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

} // namespace

extern "C" {

void ntfs_lznt1_phrase_split(u32 pos, u32 token, u32 *distance, u32 *length)
{
	u32 k = 0;
	for (u32 v = pos - 1; v >= 0x10; v >>= 1)
		k++;
	*distance = (token >> (12 - k)) + 1;
	*length = (token & (0xfffu >> k)) + 3;
}

int ntfs_lznt1_subblock(u8 *out, const u8 *sb, const u8 *sb_end)
{
	u16 hdr = le16(sb);
	const u8 *cb = sb + 2;
	if (!(hdr & sb_compressed)) {
		if (sb_end - cb != (long)sb_size)
			return -EOVERFLOW;
		memcpy(out, cb, sb_size);
		return 0;
	}
	u32 p = 0;
	while (cb < sb_end && p < sb_size) {
		u8 tag = *cb++;
		for (int t = 0; t < 8 && cb < sb_end && p < sb_size; t++, tag >>= 1) {
			if (!(tag & 1)) {
				out[p++] = *cb++;
				continue;
			}
			if (!p || cb + 2 > sb_end)
				return -EOVERFLOW;
			u32 distance, length;
			ntfs_lznt1_phrase_split(p, le16(cb), &distance, &length);
			cb += 2;
			if (distance > p || p + length > sb_size)
				return -EOVERFLOW;
			// Source and destination may overlap: copy forwards.
			for (u32 i = 0; i < length; i++, p++)
				out[p] = out[p - distance];
		}
	}
	// A short sub-block stands for zeros up to its full size.
	memset(out + p, 0, sb_size - p);
	return 0;
}

int ntfs_lznt1_decompress(u8 *dst, u32 dst_size, const u8 *cb, u32 cb_size)
{
	const u8 *cb_end = cb + cb_size;
	u32 out = 0;
	while (cb + 2 <= cb_end && out < dst_size) {
		u16 hdr = le16(cb);
		if (!hdr)
			break;
		if (out + sb_size > dst_size || cb_end - cb < 6)
			return -EOVERFLOW;
		const u8 *sb_end = cb + (hdr & sb_size_mask) + 3;
		if (sb_end > cb_end)
			return -EOVERFLOW;
		int err = ntfs_lznt1_subblock(dst + out, cb, sb_end);
		if (err)
			return err;
		cb = sb_end;
		out += sb_size;
	}
	return (int)out;
}

} // extern "C"
