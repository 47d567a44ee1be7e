/*
 * Callers name the pages in one of three ways: a kernel virtual address with a page count, an
 * array of addresses, or struct page pointers. The set_ calls that take pages return an int that
 * the compiler warns about when it is dropped, since a caller that ignores a failure would go on
 * as if the attribute had changed.
 */
#pragma once
// Changing the attributes of kernel mappings, a page range at a time.
#include "vorix/compiler.h"

__BEGIN_C
[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
// Cache types of direct-mapping pages: the _ forms for ioremap, which
// reserved the range's type itself.
[[nodiscard]] int _set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wb(unsigned long addr, int numpages);
// addrinarray is the number of array elements, so the pages need not be contiguous, unlike the
// addr and numpages forms.
[[nodiscard]] int set_memory_array_uc(unsigned long *addr, int addrinarray);
[[nodiscard]] int set_memory_array_wb(unsigned long *addr, int addrinarray);
[[nodiscard]] int _set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int _set_memory_wb(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_np(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_4k(unsigned long addr, int numpages);
struct page;
[[nodiscard]] int set_pages_x(struct page *page, int numpages);
[[nodiscard]] int set_pages_nx(struct page *page, int numpages);
[[nodiscard]] int set_pages_ro(struct page *page, int numpages);
[[nodiscard]] int set_pages_rw(struct page *page, int numpages);
[[nodiscard]] int set_pages_uc(struct page *page, int numpages);
[[nodiscard]] int set_pages_wb(struct page *page, int numpages);
[[nodiscard]] int set_pages_array_uc(struct page **pages, int addrinarray);
[[nodiscard]] int set_pages_array_wb(struct page **pages, int addrinarray);
// size is in bytes here, not pages.
void clflush_cache_range(void *vaddr, unsigned int size);

// The kernel image's protection (arch/x86/mm/init_64.cc).
void mark_rodata_ro(void);
// Unlike the range calls, this pair returns nothing, so a caller cannot learn of a failure from
// it.
void set_kernel_text_rw(void);
void set_kernel_text_ro(void);
__END_C
