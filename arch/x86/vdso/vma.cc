// The 64-bit vDSO in the kernel: the image built into the kernel is copied
// into a page at boot with its address slots pointed at the vsyscall
// page, and every new 64-bit program gets that page mapped near its stack.
#include "arch/x86/vdso/vdso_vars.h"
#include "asm/page.h"
#include "asm/vsyscall.h"
#include "vorix/elf.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/binfmts.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" {
extern const char vdso_image_start[], vdso_image_end[];
int vdso_enabled = 1;
unsigned long vdso_size;
page **vdso_pages;
}

namespace {

constexpr unsigned long VDSO_MAX_PAGES = 2;
page *vdso_page_list[VDSO_MAX_PAGES];

// The slot section of the image, or null when it has none.
u64 *find_vars(unsigned char *img, unsigned long size)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)img;
	if (eh->e_shoff + (u64)eh->e_shnum * sizeof(Elf64_Shdr) > size || eh->e_shstrndx >= eh->e_shnum)
		return nullptr;
	const Elf64_Shdr *sh = (const Elf64_Shdr *)(img + eh->e_shoff);
	const Elf64_Shdr &strs = sh[eh->e_shstrndx];
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		if (sh[i].sh_name >= strs.sh_size || strs.sh_offset + strs.sh_size > size)
			continue;
		const char *name = (const char *)img + strs.sh_offset + sh[i].sh_name;
		if (!strcmp(name, VDSO_VARS_SECTION) && sh[i].sh_size >= VDSO_NR_VARS * 8 &&
		    sh[i].sh_offset + sh[i].sh_size <= size)
			return (u64 *)(img + sh[i].sh_offset);
	}
	return nullptr;
}

} // namespace

extern "C" {

static int __init init_vdso_vars(void)
{
	unsigned long len = (unsigned long)(vdso_image_end - vdso_image_start);
	unsigned long npages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (npages > VDSO_MAX_PAGES || !npages) {
		printk("VDSO: I'm broken; not ELF\n");
		vdso_enabled = 0;
		return 0;
	}
	vdso_size = npages << PAGE_SHIFT;
	// The image is copied into one contiguous block so it reads as one
	// buffer here; the mapping takes it page by page.
	page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, npages > 1 ? 1 : 0);
	if (!pg) {
		printk("Cannot allocate vdso\n");
		vdso_enabled = 0;
		return -ENOMEM;
	}
	for (unsigned long i = 0; i < npages; i++)
		vdso_page_list[i] = pg + i;
	vdso_pages = vdso_page_list;
	unsigned char *img = (unsigned char *)page_address(pg);
	memcpy(img, vdso_image_start, len);

	if (memcmp(img, ELFMAG, SELFMAG)) {
		printk("VDSO: I'm broken; not ELF\n");
		vdso_enabled = 0;
		return 0;
	}
	static const struct {
		const char *name;
		unsigned long addr;
	} vars[VDSO_NR_VARS] = {
		{"jiffies", VSYSCALL_ADDR + VSYSCALL_JIFFIES_OFFSET},
		{"vgetcpu_mode", VSYSCALL_ADDR + VSYSCALL_VGETCPU_MODE_OFFSET},
		{"vsyscall_gtod_data", VSYSCALL_ADDR + VSYSCALL_GTOD_OFFSET},
	};
	u64 *slots = find_vars(img, len);
	for (unsigned i = 0; i < VDSO_NR_VARS; i++) {
		if (!slots || slots[i] != VDSO_VAR_MARKER) {
			printk("VDSO: variable %s broken\n", vars[i].name);
			vdso_enabled = 0;
		}
		if (slots)
			slots[i] = vars[i].addr;
	}
	return 0;
}
device_initcall(init_vdso_vars);

static int __init vdso_setup(char *s)
{
	vdso_enabled = (int)simple_strtoul(s, nullptr, 0);
	return 0;
}
__setup("vdso=", vdso_setup);

// Near the top of the stack, in the same 2 MB region when there is room.
static unsigned long vdso_addr(unsigned long start, unsigned long len)
{
	unsigned long end = (start + 0x200000 - 1) & ~(0x200000UL - 1);
	if (end > 0x7ffffffff000UL)
		end = 0x7ffffffff000UL;
	end -= len;
	unsigned long addr = start + ((unsigned long)random32() % 512) * PAGE_SIZE;
	if (addr > end)
		addr = end;
	return addr & PAGE_MASK;
}

int arch_setup_additional_pages(binprm *, int)
{
	if (!vdso_enabled)
		return 0;
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	unsigned long addr = vdso_addr(mm->start_stack, vdso_size);
	addr = get_unmapped_area(nullptr, addr, vdso_size, 0, 0);
	int ret;
	if (IS_ERR_VALUE(addr)) {
		ret = (int)addr;
		goto up;
	}
	mm->context.vdso = (void *)addr;
	ret = install_special_mapping(mm, addr, vdso_size,
				      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ALWAYSDUMP,
				      vdso_pages);
	if (ret)
		mm->context.vdso = nullptr;
up:
	up_write(&mm->mmap_sem);
	return ret;
}

} // extern "C"
