// Pinning a user iovec so that received data can be copied into it by a
// DMA channel, and the copies into it, by the channel or by the CPU.
#include "vorix/dmaengine.h"
#include "asm/thread_info.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/pagemap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"
#include "vorix/uio.h"

static int num_pages_spanned(const iovec *iov)
{
	unsigned long first = (unsigned long)iov->iov_base >> PAGE_SHIFT;
	unsigned long last = ((unsigned long)iov->iov_base + iov->iov_len - 1) >> PAGE_SHIFT;
	return iov->iov_len ? (int)(last - first + 1) : 0;
}

extern "C" dma_pinned_list *dma_pin_iovec_pages(iovec *iov, size_t len)
{
	dma_pinned_list *local_list;
	page **pages;
	int i, ret, nr_iovecs = 0;
	size_t iovec_len_used = 0;
	int iovec_pages_used = 0;

	// Kernel iovecs need no pinning.
	if (current_thread_info()->addr_limit.seg == KERNEL_DS)
		return nullptr;

	do {
		iovec_len_used += iov[nr_iovecs].iov_len;
		iovec_pages_used += num_pages_spanned(&iov[nr_iovecs]);
		nr_iovecs++;
	} while (iovec_len_used < len);

	local_list = (dma_pinned_list *)kmalloc(sizeof(*local_list) + nr_iovecs * sizeof(dma_page_list) +
							 iovec_pages_used * sizeof(page *),
						 GFP_KERNEL);
	if (!local_list)
		return nullptr;
	pages = (page **)&local_list->page_list[nr_iovecs];
	local_list->iovec_count = 0;

	for (i = 0; i < nr_iovecs; i++) {
		dma_page_list *page_list = &local_list->page_list[i];

		len -= iov[i].iov_len;
		if (!access_ok(VERIFY_WRITE, iov[i].iov_base, iov[i].iov_len))
			goto unpin;
		page_list->user_base = (char *)iov[i].iov_base;
		page_list->entry_pages = num_pages_spanned(&iov[i]);
		page_list->pages = pages;
		pages += page_list->entry_pages;

		down_read(&current_mm()->mmap_sem);
		ret = get_user_pages(current, current_mm(), (unsigned long)iov[i].iov_base, page_list->entry_pages, 1, 0,
				     page_list->pages, nullptr);
		up_read(&current_mm()->mmap_sem);
		if (ret != page_list->entry_pages) {
			// The pages that were pinned are released with the rest.
			if (ret > 0) {
				page_list->entry_pages = ret;
				local_list->iovec_count++;
			}
			goto unpin;
		}
		local_list->iovec_count++;
	}
	return local_list;

unpin:
	dma_unpin_iovec_pages(local_list);
	return nullptr;
}
EXPORT_SYMBOL(dma_pin_iovec_pages);

extern "C" void dma_unpin_iovec_pages(dma_pinned_list *pinned_list)
{
	if (!pinned_list)
		return;
	for (int i = 0; i < pinned_list->iovec_count; i++) {
		dma_page_list *page_list = &pinned_list->page_list[i];
		for (int j = 0; j < page_list->entry_pages; j++) {
			(void)set_page_dirty_lock(page_list->pages[j]);
			page_cache_release(page_list->pages[j]);
		}
	}
	kfree(pinned_list);
}
EXPORT_SYMBOL(dma_unpin_iovec_pages);

// Pieces stop at each page end of the destination; a full channel
// (negative cookie) is flushed and the same piece tried again.
template <typename Copy>
static dma_cookie_t copy_to_pinned(dma_chan *chan, iovec *iov, dma_pinned_list *pinned_list, size_t len, Copy copy)
{
	int iov_idx = 0;
	dma_cookie_t dma_cookie = 0;

	while (iov_idx < pinned_list->iovec_count) {
		dma_page_list *page_list = &pinned_list->page_list[iov_idx];
		if (!iov[iov_idx].iov_len) {
			iov_idx++;
			continue;
		}
		unsigned long iov_byte_offset = (unsigned long)iov[iov_idx].iov_base & ~PAGE_MASK;
		int page_idx = (int)(((unsigned long)iov[iov_idx].iov_base >> PAGE_SHIFT) -
				     ((unsigned long)page_list->user_base >> PAGE_SHIFT));
		size_t copy_len = len;
		if (copy_len > PAGE_SIZE - iov_byte_offset)
			copy_len = PAGE_SIZE - iov_byte_offset;
		if (copy_len > iov[iov_idx].iov_len)
			copy_len = iov[iov_idx].iov_len;

		dma_cookie = copy(page_list->pages[page_idx], (unsigned int)iov_byte_offset, copy_len);
		if (dma_cookie < 0) {
			chan->device->flush_pending(chan);
			continue;
		}
		len -= copy_len;
		iov[iov_idx].iov_len -= copy_len;
		iov[iov_idx].iov_base = (char *)iov[iov_idx].iov_base + copy_len;
		if (!len)
			return dma_cookie;
	}
	// The caller promised an iovec large enough for the whole copy.
	BUG();
}

extern "C" dma_cookie_t dma_memcpy_to_iovec(dma_chan *chan, iovec *iov, dma_pinned_list *pinned_list,
					    unsigned char *kdata, size_t len)
{
	if (!chan)
		return memcpy_toiovec(iov, kdata, (int)len);
	return copy_to_pinned(chan, iov, pinned_list, len, [&](page *pg, unsigned int off, size_t n) {
		dma_cookie_t c = dma_async_memcpy_buf_to_pg(chan, pg, off, kdata, n);
		if (c >= 0)
			kdata += n;
		return c;
	});
}
EXPORT_SYMBOL(dma_memcpy_to_iovec);

extern "C" dma_cookie_t dma_memcpy_pg_to_iovec(dma_chan *chan, iovec *iov, dma_pinned_list *pinned_list,
					       page *pg, unsigned int offset, size_t len)
{
	if (!chan || !pinned_list)
		return memcpy_toiovec(iov, (unsigned char *)page_address(pg) + offset, (int)len);
	return copy_to_pinned(chan, iov, pinned_list, len, [&](page *dst, unsigned int off, size_t n) {
		dma_cookie_t c = dma_async_memcpy_pg_to_pg(chan, dst, off, pg, offset, n);
		if (c >= 0)
			offset += (unsigned int)n;
		return c;
	});
}
EXPORT_SYMBOL(dma_memcpy_pg_to_iovec);
