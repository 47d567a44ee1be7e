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
