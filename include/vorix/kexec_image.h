#pragma once
// Loaded kexec images (kernel/kexec/kexec.cc): the segments user space hands
// over and the entry list the relocation code walks.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/kexec_abi.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct page;

static_assert(sizeof(kexec_segment) == 32);
static_assert(__builtin_offsetof(kexec_segment, mem) == 16);

// Destinations end below 1 TiB; source and list pages lie below it.
#define KEXEC_DESTINATION_MEMORY_LIMIT 0xffffffffffUL
#define KEXEC_SOURCE_MEMORY_LIMIT_PFN 0xfffffffUL
#define KEXEC_CONTROL_MEMORY_LIMIT 0xffffffffffUL
#define KEXEC_CONTROL_MEMORY_LIMIT_PFN 0xfffffffUL
#define KEXEC_CONTROL_PAGE_ORDER 1

typedef unsigned long kimage_entry_t;
#define IND_DESTINATION 0x1
#define IND_INDIRECTION 0x2
#define IND_DONE 0x4
#define IND_SOURCE 0x8
#define KIMAGE_NO_DEST (-1UL)

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH 1

struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;		/* where the next entry goes */
	kimage_entry_t *last_entry;	/* the current list page's link word */
	unsigned long destination;
	unsigned long start;
	page *control_code_page;
	page *swap_page;
	unsigned long nr_segments;
	kexec_segment segment[KEXEC_SEGMENT_MAX];
	list_head control_pages;
	list_head dest_pages;		/* spare pages inside some destination */
	list_head unuseable_pages;	/* above the source limit, kept off the allocator */
	unsigned long control_page;	/* crash images: where the next search starts */
	unsigned int type : 1;
	// The transition mapping's pages (the architecture's).
	void *pud, *pmd, *pte;
};

__BEGIN_C
extern kimage *kexec_image;
extern kimage *kexec_crash_image;

[[nodiscard]] long sys_kexec_load(unsigned long entry, unsigned long nr_segments, kexec_segment *segments,
		    unsigned long flags);
// Page-aligned destinations below the limit, no two overlapping, no
// buffer longer than its destination: 0, -EADDRNOTAVAIL or -EINVAL.
[[nodiscard]] int kexec_check_segments(const kexec_segment *segments, unsigned long nr_segments);
page *kimage_alloc_control_pages(kimage *image, unsigned int order);
page *kimage_alloc_page(kimage *image, gfp_t gfp_mask, unsigned long destination);
void kimage_free(kimage *image);

// The architecture's half.
[[nodiscard]] int machine_kexec_prepare(kimage *image);
void machine_kexec_cleanup(kimage *image);
void machine_kexec(kimage *image);
// Stops the other processors and the interrupt controllers and timers.
void machine_shutdown(void);
struct regs_frame;
// The same on the crash path: interrupts off, the others stopped.
void machine_crash_shutdown(regs_frame *regs);
__END_C
