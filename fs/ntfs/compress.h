#pragma once
// Reading compressed attributes: a compression block's stream decoded
// into the pages it covers, and the decoder of its sub-blocks.
#include "fs/ntfs/ntfs.h"

struct page;
__BEGIN_C
// The locked page of a compressed unnamed $DATA, and every other page of
// the page cache its compression blocks cover, read and decoded: 0 when
// the page was filled, else a negative error. Every page it took is
// unlocked, the given one included.
[[nodiscard]] int ntfs_read_compressed_block(struct page *pg);
// One compression block's stream (cb_start, cb_size) decoded into the
// pages from (*dest_index, *dest_ofs) up to (dest_max_index,
// dest_max_ofs); completed pages are made up to date, unlocked, given
// back unless they are page xpage (then *xpage_done is set) and cleared
// from dest_pages. Entered with ntfs_cb_lock held, left with it
// released: 0 or -EOVERFLOW.
[[nodiscard]] int ntfs_decompress(struct page *dest_pages[], int *dest_index, int *dest_ofs, const int dest_max_index,
				  const int dest_max_ofs, const int xpage, char *xpage_done, u8 *const cb_start,
				  const u32 cb_size, const loff_t i_size, const s64 initialized_size);
// The distance and length of a phrase token at output position pos (>= 1)
// of its sub-block.
void ntfs_lznt1_phrase_split(u32 pos, u32 token, u32 *distance, u32 *length);
// Decodes the block's sub-blocks into dst (a multiple of 4096 bytes): the
// bytes produced, or -EOVERFLOW for a corrupt stream. The stream ends at a
// zero header, at the end of the block or when dst is full.
[[nodiscard]] int ntfs_lznt1_decompress(u8 *dst, u32 dst_size, const u8 *cb, u32 cb_size);
// One sub-block, its header at sb and its source ending at sb_end (both
// checked against the block by the caller), decoded into all 4096 bytes
// of out: 0 or -EOVERFLOW.
[[nodiscard]] int ntfs_lznt1_subblock(u8 *out, const u8 *sb, const u8 *sb_end);
// The decoding buffer shared by all volumes (compress.cc): allocated when
// the first volume whose clusters allow compression mounts, freed after
// the last. 0, -ENOMEM, or -EINVAL when it exists already.
enum : u32 { NTFS_MAX_CB_SIZE = 64 * 1024 };
[[nodiscard]] int allocate_compression_buffers(void);
void free_compression_buffers(void);
__END_C
