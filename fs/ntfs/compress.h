#pragma once
// Decoding of one compression block's stream into a flat buffer, the core
// of reading compressed attributes.
#include "fs/ntfs/ntfs.h"

__BEGIN_C
// The distance and length of a phrase token at output position pos (>= 1)
// of its sub-block.
void ntfs_lznt1_phrase_split(u32 pos, u32 token, u32 *distance, u32 *length);
// Decodes the block's sub-blocks into dst (a multiple of 4096 bytes): the
// bytes produced, or -EOVERFLOW for a corrupt stream. The stream ends at a
// zero header, at the end of the block or when dst is full.
[[nodiscard]] int ntfs_lznt1_decompress(u8 *dst, u32 dst_size, const u8 *cb, u32 cb_size);
// The decoding buffer shared by all volumes (inode.cc): allocated when
// the first volume whose clusters allow compression mounts, freed after
// the last. 0, -ENOMEM, or -EINVAL when it exists already.
enum : u32 { NTFS_MAX_CB_SIZE = 64 * 1024 };
[[nodiscard]] int allocate_compression_buffers(void);
void free_compression_buffers(void);
__END_C
