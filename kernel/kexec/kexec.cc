// Loading a second kernel image: the segments handed over by user space
// become a list of source pages and destinations that the architecture's
// relocation code copies into place when the image is started. Pages are
// chosen so that copying never overwrites a source page before it is
// read. Crash images are copied straight into the region reserved at
// boot and started on panic.
#include "vorix/export.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/kexec.h"
#include "vorix/kexec_image.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/reboot.h"
#include "vorix/ioport.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "asm/page.h"

extern "C" {
extern resource crashk_res;
kimage *kexec_image;
kimage *kexec_crash_image;
}
static DEFINE_MUTEX(kexec_mutex);

static page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	page *pages = alloc_pages(gfp_mask, order);
	if (pages) {
		set_page_private(pages, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			SetPageReserved(pages + i);
	}
	return pages;
}

static void kimage_free_pages(page *pg)
{
	unsigned int order = (unsigned int)page_private(pg);
	for (unsigned int i = 0; i < (1U << order); i++)
		ClearPageReserved(pg + i);
	set_page_private(pg, 0);
	__free_pages(pg, order);
}

static void kimage_free_page_list(list_head *list)
{
	page *pg, *next;
	list_for_each_entry_safe(pg, next, list, lru) {
		list_del(&pg->lru);
		kimage_free_pages(pg);
	}
}

static phys_addr_t page_phys(page *pg) { return (phys_addr_t)page_to_pfn(pg) << PAGE_SHIFT; }

static bool overlaps_segment(const kimage *image, unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		if (end > mstart && start < mend)
			return true;
	}
	return false;
}

static page *kimage_alloc_normal_control_pages(kimage *image, unsigned int order)
{
	LIST_HEAD(extra_pages);
	page *pages = nullptr;
	unsigned long count = 1UL << order;

	for (;;) {
		pages = kimage_alloc_pages(GFP_KERNEL, order);
		if (!pages)
			break;
		unsigned long pfn = page_to_pfn(pages);
		unsigned long epfn = pfn + count;
		unsigned long addr = pfn << PAGE_SHIFT, eaddr = epfn << PAGE_SHIFT;
		if (epfn >= KEXEC_CONTROL_MEMORY_LIMIT_PFN || overlaps_segment(image, addr, eaddr)) {
			list_add(&pages->lru, &extra_pages);
			pages = nullptr;
			continue;
		}
		list_add(&pages->lru, &image->control_pages);
		break;
	}
	kimage_free_page_list(&extra_pages);
	return pages;
}

static page *kimage_alloc_crash_control_pages(kimage *image, unsigned int order)
{
	unsigned long size = (1UL << order) << PAGE_SHIFT;
	unsigned long hole_start = ALIGN(image->control_page, size);
	unsigned long hole_end = hole_start + size - 1;

	while (hole_end <= crashk_res.end) {
		if (hole_end > KEXEC_CONTROL_MEMORY_LIMIT)
			return nullptr;
		bool moved = false;
		for (unsigned long i = 0; i < image->nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;
			if (hole_end >= mstart && hole_start <= mend) {
				hole_start = ALIGN(mend, size);
				hole_end = hole_start + size - 1;
				moved = true;
				break;
			}
		}
		if (!moved) {
			image->control_page = hole_end;
			return pfn_to_page(hole_start >> PAGE_SHIFT);
		}
	}
	return nullptr;
}

extern "C" page *kimage_alloc_control_pages(kimage *image, unsigned int order)
{
	return image->type == KEXEC_TYPE_DEFAULT ? kimage_alloc_normal_control_pages(image, order)
						 : kimage_alloc_crash_control_pages(image, order);
}

static int kimage_add_entry(kimage *image, kimage_entry_t entry)
{
	if (*image->entry != 0)
		image->entry++;
	if (image->entry == image->last_entry) {
		page *pg = kimage_alloc_page(image, GFP_KERNEL, KIMAGE_NO_DEST);
		if (!pg)
			return -ENOMEM;
		auto *ind_page = (kimage_entry_t *)page_address(pg);
		*image->entry = page_phys(pg) | IND_INDIRECTION;
		image->entry = ind_page;
		image->last_entry = ind_page + (PAGE_SIZE / sizeof(kimage_entry_t)) - 1;
	}
	*image->entry = entry;
	image->entry++;
	*image->entry = 0;
	return 0;
}

static int kimage_set_destination(kimage *image, unsigned long destination)
{
	destination &= PAGE_MASK;
	int result = kimage_add_entry(image, destination | IND_DESTINATION);
	if (result == 0)
		image->destination = destination;
	return result;
}

static int kimage_add_page(kimage *image, unsigned long pg)
{
	pg &= PAGE_MASK;
	int result = kimage_add_entry(image, pg | IND_SOURCE);
	if (result == 0)
		image->destination += PAGE_SIZE;
	return result;
}

static void kimage_terminate(kimage *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = IND_DONE;
}

#define for_each_kimage_entry(image, ptr, entry)                                              \
	for (ptr = &image->head; (entry = *ptr) && !(entry & IND_DONE);                        \
	     ptr = (entry & IND_INDIRECTION) ? (kimage_entry_t *)__va(entry & PAGE_MASK) : ptr + 1)

static kimage_entry_t *kimage_dst_used(kimage *image, unsigned long pg)
{
	kimage_entry_t *ptr, entry;
	unsigned long destination = 0;
	for_each_kimage_entry(image, ptr, entry) {
		if (entry & IND_DESTINATION)
			destination = entry & PAGE_MASK;
		else if (entry & IND_SOURCE) {
			if (pg == destination)
				return ptr;
			destination += PAGE_SIZE;
		}
	}
	return nullptr;
}

extern "C" page *kimage_alloc_page(kimage *image, gfp_t gfp_mask, unsigned long destination)
{
	page *pg;
	list_for_each_entry(pg, &image->dest_pages, lru) {
		if (page_phys(pg) == destination) {
			list_del(&pg->lru);
			return pg;
		}
	}
	for (;;) {
		pg = kimage_alloc_pages(gfp_mask, 0);
		if (!pg)
			return nullptr;
		if (page_to_pfn(pg) > KEXEC_SOURCE_MEMORY_LIMIT_PFN) {
			list_add(&pg->lru, &image->unuseable_pages);
			continue;
		}
		unsigned long addr = page_phys(pg);
		if (addr == destination)
			break;
		if (!overlaps_segment(image, addr, addr + PAGE_SIZE))
			break;
		// Another destination's page: if a source is already waiting for
		// it, the source moves here and this page takes its data.
		kimage_entry_t *old = kimage_dst_used(image, addr);
		if (old) {
			unsigned long old_addr = *old & PAGE_MASK;
			page *old_page = pfn_to_page(old_addr >> PAGE_SHIFT);
			memcpy(page_address(pg), page_address(old_page), PAGE_SIZE);
			*old = addr | (*old & ~PAGE_MASK);
			pg = old_page;
			break;
		}
		list_add(&pg->lru, &image->dest_pages);
	}
	return pg;
}

static int kimage_load_normal_segment(kimage *image, kexec_segment *segment)
{
	unsigned long maddr = segment->mem;
	size_t ubytes = segment->bufsz, mbytes = segment->memsz;
	const unsigned char *buf = (const unsigned char *)segment->buf;

	int result = kimage_set_destination(image, maddr);
	if (result < 0)
		return result;
	while (mbytes) {
		page *pg = kimage_alloc_page(image, GFP_HIGHUSER, maddr);
		if (!pg)
			return -ENOMEM;
		result = kimage_add_page(image, page_phys(pg));
		if (result < 0)
			return result;
		char *ptr = (char *)page_address(pg);
		memset(ptr, 0, PAGE_SIZE);
		size_t mchunk = PAGE_SIZE - (maddr & ~PAGE_MASK);
		if (mchunk > mbytes)
			mchunk = mbytes;
		size_t uchunk = mchunk < ubytes ? mchunk : ubytes;
		if (uchunk && copy_from_user(ptr + (maddr & ~PAGE_MASK), buf, uchunk))
			return -EIO;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

static int kimage_load_crash_segment(kimage *image, kexec_segment *segment)
{
	unsigned long maddr = segment->mem;
	size_t ubytes = segment->bufsz, mbytes = segment->memsz;
	const unsigned char *buf = (const unsigned char *)segment->buf;

	while (mbytes) {
		char *ptr = (char *)__va(maddr);
		size_t mchunk = PAGE_SIZE - (maddr & ~PAGE_MASK);
		if (mchunk > mbytes)
			mchunk = mbytes;
		size_t uchunk = mchunk < ubytes ? mchunk : ubytes;
		if (uchunk < mchunk)
			memset(ptr + uchunk, 0, mchunk - uchunk);
		if (uchunk && copy_from_user(ptr, buf, uchunk))
			return -EIO;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

static void kimage_free_entry(kimage_entry_t entry)
{
	kimage_free_pages(pfn_to_page((entry & PAGE_MASK) >> PAGE_SHIFT));
}

extern "C" void kimage_free(kimage *image)
{
	if (!image)
		return;
	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unuseable_pages);

	kimage_entry_t *ptr, entry, ind = 0;
	for_each_kimage_entry(image, ptr, entry) {
		if (entry & IND_INDIRECTION) {
			if (ind & IND_INDIRECTION)
				kimage_free_entry(ind);
			ind = entry;
		} else if (entry & IND_SOURCE) {
			kimage_free_entry(entry);
		}
	}
	if (ind & IND_INDIRECTION)
		kimage_free_entry(ind);
	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	kfree(image);
}

static int do_kimage_alloc(kimage **rimage, unsigned long entry, unsigned long nr_segments,
			   const kexec_segment *segments)
{
	auto *image = (kimage *)kzalloc(sizeof(kimage), GFP_KERNEL);
	if (!image)
		return -ENOMEM;
	image->head = 0;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->control_page = ~0UL;
	image->start = entry;
	image->type = KEXEC_TYPE_DEFAULT;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unuseable_pages);
	image->nr_segments = nr_segments;
	if (copy_from_user(image->segment, segments, nr_segments * sizeof(*segments))) {
		kfree(image);
		return -EFAULT;
	}
	int result = kexec_check_segments(image->segment, nr_segments);
	if (result) {
		kfree(image);
		return result;
	}
	*rimage = image;
	return 0;
}

static int kimage_normal_alloc(kimage **rimage, unsigned long entry, unsigned long nr_segments,
			       const kexec_segment *segments)
{
	kimage *image;
	int result = do_kimage_alloc(&image, entry, nr_segments, segments);
	if (result)
		return result;
	image->control_code_page = kimage_alloc_control_pages(image, KEXEC_CONTROL_PAGE_ORDER);
	if (!image->control_code_page) {
		printk(KERN_ERR "Could not allocate control_code_buffer\n");
		kimage_free(image);
		return -ENOMEM;
	}
	image->swap_page = kimage_alloc_control_pages(image, 0);
	if (!image->swap_page) {
		printk(KERN_ERR "Could not allocate swap buffer\n");
		kimage_free(image);
		return -ENOMEM;
	}
	*rimage = image;
	return 0;
}

static int kimage_crash_alloc(kimage **rimage, unsigned long entry, unsigned long nr_segments,
			      const kexec_segment *segments)
{
	if (entry < crashk_res.start || entry > crashk_res.end)
		return -EADDRNOTAVAIL;
	kimage *image;
	int result = do_kimage_alloc(&image, entry, nr_segments, segments);
	if (result)
		return result;
	image->control_page = crashk_res.start;
	image->type = KEXEC_TYPE_CRASH;
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz - 1;
		if (mstart < crashk_res.start || mend > crashk_res.end) {
			kimage_free(image);
			return -EADDRNOTAVAIL;
		}
	}
	image->control_code_page = kimage_alloc_control_pages(image, KEXEC_CONTROL_PAGE_ORDER);
	if (!image->control_code_page) {
		printk(KERN_ERR "Could not allocate control_code_buffer\n");
		kimage_free(image);
		return -ENOMEM;
	}
	*rimage = image;
	return 0;
}

extern "C" long sys_kexec_load(unsigned long entry, unsigned long nr_segments, kexec_segment *segments,
			       unsigned long flags)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if ((flags & KEXEC_FLAGS) != (flags & ~KEXEC_ARCH_MASK))
		return -EINVAL;
	if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH && (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	if (!mutex_trylock(&kexec_mutex))
		return -EBUSY;

	kimage **dest_image = (flags & KEXEC_ON_CRASH) ? &kexec_crash_image : &kexec_image;
	kimage *image = nullptr;
	int result = 0;

	if (nr_segments > 0) {
		if (flags & KEXEC_ON_CRASH) {
			// A failed crash load leaves no crash image loaded.
			kimage_free(__atomic_exchange_n(&kexec_crash_image, (kimage *)nullptr, __ATOMIC_SEQ_CST));
			result = kimage_crash_alloc(&image, entry, nr_segments, segments);
		} else {
			result = kimage_normal_alloc(&image, entry, nr_segments, segments);
		}
		if (result)
			goto out;
		result = machine_kexec_prepare(image);
		if (result)
			goto out;
		for (unsigned long i = 0; i < nr_segments; i++) {
			result = image->type == KEXEC_TYPE_CRASH ? kimage_load_crash_segment(image, &image->segment[i])
								 : kimage_load_normal_segment(image, &image->segment[i]);
			if (result)
				goto out;
		}
		kimage_terminate(image);
	}
	image = __atomic_exchange_n(dest_image, image, __ATOMIC_SEQ_CST);
out:
	mutex_unlock(&kexec_mutex);
	kimage_free(image);
	return result;
}

namespace {
// The caller's registers at this point, for a crash with no trap frame.
noinline void crash_setup_regs(regs_frame *r)
{
	memset(r, 0, sizeof(*r));
	__asm__ volatile("movq %%rbx, %0\n\tmovq %%rbp, %1\n\tmovq %%r12, %2\n\tmovq %%r13, %3\n\t"
			 "movq %%r14, %4\n\tmovq %%r15, %5\n\tmovq %%rsp, %6"
			 : "=m"(r->bx), "=m"(r->bp), "=m"(r->r12), "=m"(r->r13), "=m"(r->r14), "=m"(r->r15),
			   "=m"(r->sp));
	__asm__ volatile("movl %%ss, %k0" : "=r"(r->ss));
	__asm__ volatile("movl %%cs, %k0" : "=r"(r->cs));
	__asm__ volatile("pushfq\n\tpopq %0" : "=m"(r->flags));
	__asm__ volatile("leaq 0(%%rip), %0" : "=r"(r->ip));
}
} // namespace

extern "C" {
bool kexec_image_loaded(void) { return __atomic_load_n(&kexec_image, __ATOMIC_ACQUIRE) != nullptr; }
bool kexec_crash_image_loaded(void) { return __atomic_load_n(&kexec_crash_image, __ATOMIC_ACQUIRE) != nullptr; }

// Never waits for the mutex: a crash during a load goes on with its own
// panic handling.
void crash_kexec(regs_frame *regs)
{
	if (!mutex_trylock(&kexec_mutex))
		return;
	if (kexec_crash_image) {
		regs_frame fixed;
		if (!regs) {
			crash_setup_regs(&fixed);
			regs = &fixed;
		}
		crash_save_vmcoreinfo();
		machine_crash_shutdown(regs);
		machine_kexec(kexec_crash_image);
	}
	mutex_unlock(&kexec_mutex);
}

long kernel_kexec(void)
{
	if (!mutex_trylock(&kexec_mutex))
		return -EBUSY;
	long error = 0;
	if (!kexec_image) {
		error = -EINVAL;
		goto unlock;
	}
	kernel_restart_prepare(nullptr);
	printk(KERN_EMERG "Starting new kernel\n");
	machine_shutdown();
	machine_kexec(kexec_image);
	error = -ENOSYS;
unlock:
	mutex_unlock(&kexec_mutex);
	return error;
}
}

// A module's fatal error hands over to the crash image too.
EXPORT_SYMBOL(crash_kexec);
