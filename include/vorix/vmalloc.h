#pragma once
// Kernel virtual areas: the vmalloc window's reserved ranges (vmap areas),
// the named area descriptors on vmlist, the vmalloc family, vmap and the
// small per-processor mappings of vm_map_ram.
#include "asm/pgtable_types.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rbtree.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

#define VM_IOREMAP 0x00000001UL
#define VM_ALLOC 0x00000002UL
#define VM_MAP 0x00000004UL
#define VM_USERMAP 0x00000008UL
#define VM_VPAGES 0x00000010UL
#define VM_UNLIST 0x00000020UL

// vmap_area flags.
#define VM_LAZY_FREE 0x01UL
#define VM_LAZY_FREEING 0x02UL
#define VM_VM_AREA 0x04UL

// ioremap areas are aligned to their size, within these bounds.
#define IOREMAP_MAX_ORDER 19

struct page;

struct vm_struct {
	vm_struct *next;		/* address-ordered vmlist */
	void *addr;
	unsigned long size;		/* includes a trailing guard page */
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	void *caller;
};

// One reserved range [va_start, va_end) of the window.
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	unsigned long flags;
	rb_tree_node rb_node;		/* in vmap_area_root, by address */
	list_head list;			/* vmap_area_list, in address order */
	list_head purge_list;		/* only while purging */
	void *priv;			/* the vm_struct when VM_VM_AREA */
	struct rcu_head rcu_head;
};

__BEGIN_C
extern vm_struct *vmlist;
// Readers of vmlist hold it for reading.
extern rwlock_t vmlist_lock;
extern int vmap_initialized;

void vmalloc_init(void);

// Allocation. Each returns the address or null; sleeping callers only.
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_area(vm_struct *area, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot,
		     int node, void *caller);
void vfree(const void *addr);
void vunmap(const void *addr);

// Named areas.
vm_struct *get_vm_area(unsigned long size, unsigned long flags);
vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, void *caller);
vm_struct *get_vm_area_node(unsigned long size, unsigned long flags, int node, gfp_t gfp_mask);
vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
			 unsigned long end);
vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end, void *caller);
vm_struct *remove_vm_area(const void *addr);
vm_struct *alloc_vm_area(unsigned long size);
void free_vm_area(vm_struct *area);
[[nodiscard]] int map_vm_area(vm_struct *area, pgprot_t prot, struct page ***pages);

// Mappings without a descriptor.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);
// Returns the number of pages mapped or a negative errno.
[[nodiscard]] int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot,
					   struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);

// Lookup and access through the window.
struct page *vmalloc_to_page(const void *addr);
[[nodiscard]] int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
unsigned long vmalloc_to_pfn(const void *addr);
int is_vmalloc_or_module_addr(const void *addr);
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

// Congruent areas for the per-CPU allocator: count ranges at the given
// offsets from one common base.
vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
			      size_t align, gfp_t gfp_mask);
void pcpu_free_vm_areas(vm_struct **vms, int nr_vms);

void set_iounmap_nonlazy(void);
vmap_area *find_vmap_area(unsigned long addr);

// Makes the kernel's virtual mappings present in every page table.
void vmalloc_sync_all(void);
// Places an area in the vmalloc window before vmalloc works.
void vm_area_register_early(vm_struct *vm, size_t align);
__END_C
