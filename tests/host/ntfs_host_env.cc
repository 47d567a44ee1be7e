// What the NTFS sources take from the memory manager, on the host: big
// tables come from malloc like small ones, and the machine has memory.
#include <cstdlib>
#include "vorix/vmalloc.h"

extern "C" {
unsigned long totalram_pages = 1 << 18;
void *__vmalloc(unsigned long size, gfp_t, pgprot_t) { return std::malloc(size); }
int is_vmalloc_or_module_addr(const void *) { return 0; }
}

// Records and runs come from whatever volume a test has loaded; without
// one every read fails.
#include "tests/host/ntfs_host_env.h"
#include "vorix/errno.h"
ntfs_host_reader ntfs_host_read_record = nullptr;
ntfs_host_runs_reader ntfs_host_read_runs = nullptr;
extern "C" {
int ntfs_read_mft_record(ntfs_volume *vol, unsigned long mft_no, u8 *rec)
{
	return ntfs_host_read_record ? ntfs_host_read_record(vol, mft_no, rec) : -EIO;
}
int ntfs_read_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, u8 *dst)
{
	return ntfs_host_read_runs ? ntfs_host_read_runs(vol, rl, offset, len, dst) : -EIO;
}
}

// Bitmap pages from the bitmap a test installed: its bytes, with reads
// or writes failing from a chosen page on.
#include <cstring>
#include "vorix/err.h"
std::vector<u8> *ntfs_host_bitmap = nullptr;
long ntfs_host_bitmap_fail_from = -1;
int ntfs_host_bitmap_writes = 0;
extern "C" {
u8 *ntfs_map_bitmap_page(ntfs_volume *vol, ntfs_bitmap *bmp, unsigned long index)
{
	s64 pos = (s64)index << 12;
	if (!ntfs_host_bitmap && ntfs_host_read_runs && pos < bmp->size) {
		u8 *p = (u8 *)calloc(1, 4096);
		size_t n = bmp->size - pos < 4096 ? bmp->size - pos : 4096;
		if (ntfs_host_read_runs(vol, bmp->rl, pos, n, p)) {
			free(p);
			return (u8 *)ERR_PTR(-EIO);
		}
		return p;
	}
	if (!ntfs_host_bitmap || pos >= bmp->size || (ntfs_host_bitmap_fail_from >= 0 && (long)index >= ntfs_host_bitmap_fail_from))
		return (u8 *)ERR_PTR(-EIO);
	u8 *p = (u8 *)calloc(1, 4096);
	size_t n = bmp->size - pos < 4096 ? bmp->size - pos : 4096;
	memcpy(p, ntfs_host_bitmap->data() + pos, n);
	return p;
}
int ntfs_unmap_bitmap_page(ntfs_volume *vol, ntfs_bitmap *bmp, unsigned long index, u8 *kaddr, bool dirty)
{
	if (dirty && !ntfs_host_bitmap) {
		s64 pos = (s64)index << 12;
		size_t n = bmp->size - pos < 4096 ? bmp->size - pos : 4096;
		int err = ntfs_host_write_runs ? ntfs_host_write_runs(vol, bmp->rl, pos, n, kaddr) : -EIO;
		free(kaddr);
		return err;
	}
	if (dirty) {
		s64 pos = (s64)index << 12;
		size_t n = bmp->size - pos < 4096 ? bmp->size - pos : 4096;
		memcpy(ntfs_host_bitmap->data() + pos, kaddr, n);
		ntfs_host_bitmap_writes++;
	}
	free(kaddr);
	return 0;
}
}

ntfs_host_record_writer ntfs_host_write_record = nullptr;
ntfs_host_runs_writer ntfs_host_write_runs = nullptr;
extern "C" {
int ntfs_write_mft_record(ntfs_volume *vol, unsigned long mft_no, const u8 *rec)
{
	return ntfs_host_write_record ? ntfs_host_write_record(vol, mft_no, rec) : -EIO;
}
int ntfs_write_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, const u8 *src)
{
	return ntfs_host_write_runs ? ntfs_host_write_runs(vol, rl, offset, len, src) : -EIO;
}
}

// The driver's object caches, which its start-up makes in the kernel.
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/index.h"
#include "vorix/slab.h"
kmem_cache *ntfs_attr_ctx_cache = kmem_cache_create("ntfs_attr_ctx_cache", sizeof(ntfs_attr_search_ctx), 0, 0, nullptr);
kmem_cache *ntfs_index_ctx_cache =
	kmem_cache_create("ntfs_index_ctx_cache", sizeof(ntfs_index_context), 0, 0, nullptr);
