/*
 * Gives host tests the page lookups and page allocator that scatter tables rest on, and spreads a
 * flat buffer over a command's data table. A page pointer is simply the page's own address, so the
 * conversions are masks and shifts with no page array behind them.
 */
#include "tests/host/scsi_sg_env.h"
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "vorix/mm.h"

extern "C" {
page *virt_to_page(const void *p) { return (page *)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1)); }
void *page_address(const page *p) { return (void *)p; }
page *pfn_to_page(unsigned long pfn) { return (page *)(pfn << PAGE_SHIFT); }
unsigned long page_to_pfn(const page *p) { return (uintptr_t)p >> PAGE_SHIFT; }
// Long tables take whole pages; tests with a page allocator of their own keep it.
__attribute__((weak)) unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	return (unsigned long)aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
}
__attribute__((weak)) void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
}

void scsi_test_set_data(scsi_cmnd *cmd, sg_entry *sgl, unsigned int max_ents, void *buf, unsigned int len,
			unsigned int piece)
{
	memset(&cmd->sdb, 0, sizeof(cmd->sdb));
	cmd->sdb.length = len;
	if (!buf || !len)
		return;
	if (!piece)
		piece = len;
	// Rounds up so a short tail gets its own entry: 1000 bytes in pieces of 512 make two, the
	// second of 488.
	unsigned int n = (len + piece - 1) / piece;
	assert(n <= max_ents);
	sg_init_table(sgl, n);
	auto *p = (u8 *)buf;
	for (unsigned int i = 0; i < n; i++) {
		unsigned int k = len - i * piece < piece ? len - i * piece : piece;
		sg_set_buf(&sgl[i], p + i * piece, k);
	}
	cmd->sdb.table.sgl = sgl;
	cmd->sdb.table.entry_count = cmd->sdb.table.mapped_count = n;
}
