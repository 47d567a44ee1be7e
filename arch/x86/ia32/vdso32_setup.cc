// The 32-bit vDSO: one of three images (by how the boot processor can
// enter the kernel from 32-bit code) is copied into a page at boot and
// mapped into every new 32-bit program, whose SYSENTER return address
// then points into it.
#include "arch/x86/ia32/ia32.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/page.h"
#include "vorix/binfmts.h"
#include "vorix/bug.h"
#include "vorix/elf.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"

extern "C" {
extern const char vdso32_int80_start[], vdso32_int80_end[];
extern const char vdso32_syscall_start[], vdso32_syscall_end[];
extern const char vdso32_sysenter_start[], vdso32_sysenter_end[];

// 0: no 32-bit vDSO; 1: anywhere free; 2: at the fixed address.
int sysctl_vsyscall32 = 1;
page *vdso32_pages[1];
}

namespace {
constexpr unsigned long VDSO32_FIXED_ADDR = 0xffffe000UL;

// The parts of the ELF32 layout the relocation touches.
struct Elf32_Shdr {
	u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
struct Elf32_Sym {
	u32 st_name, st_value, st_size;
	u8 st_info, st_other;
	u16 st_shndx;
};
struct Elf32_Dyn {
	s32 d_tag;
	u32 d_val;
};
static_assert(sizeof(Elf32_Shdr) == 40 && sizeof(Elf32_Sym) == 16 && sizeof(Elf32_Dyn) == 8);
constexpr u32 SHT_SYMTAB_ = 2, SHT_DYNAMIC_ = 6, SHT_DYNSYM_ = 11, SHF_ALLOC_ = 2;
constexpr u16 SHN_UNDEF_ = 0, SHN_LORESERVE_ = 0xff00, SHN_ABS_ = 0xfff1;
constexpr s32 DT_ENCODING = 32, DT_LOOS = 0x6000000d;

bool dyn_is_pointer(s32 tag)
{
	switch (tag) {
	case 3:		 /* PLTGOT */
	case 4:		 /* HASH */
	case 5:		 /* STRTAB */
	case 6:		 /* SYMTAB */
	case 7:		 /* RELA */
	case 12:	 /* INIT */
	case 13:	 /* FINI */
	case 17:	 /* REL */
	case 21:	 /* DEBUG */
	case 23:	 /* JMPREL */
	case 0x6ffffff0: /* VERSYM */
	case 0x6ffffffc: /* VERDEF */
	case 0x6ffffffe: /* VERNEED */
		return true;
	}
	if (tag >= 0x6ffffe00 && tag <= 0x6ffffeff)	// the address range
		return true;
	return tag > DT_ENCODING && tag < DT_LOOS && !(tag & 1);
}
bool dyn_is_value(s32 tag)
{
	if (tag <= DT_ENCODING)
		return true;
	if (tag >= 0x6ffffd00 && tag <= 0x6ffffdff)	// the value range
		return true;
	switch (tag) {
	case 0x6ffffff9: /* RELACOUNT */
	case 0x6ffffffa: /* RELCOUNT */
	case 0x6ffffffb: /* FLAGS_1 */
	case 0x6ffffffd: /* VERDEFNUM */
	case 0x6fffffff: /* VERNEEDNUM */
		return true;
	}
	return tag > DT_ENCODING && tag < DT_LOOS;	// odd ones there are values
}

// The image is linked at 0; once moved to the fixed address, a program
// that maps it there needs no load bias, and one that maps it elsewhere
// takes the usual bias from the program headers.
void __init reloc_vdso32(char *img, u32 base)
{
	Elf32_Ehdr *eh = (Elf32_Ehdr *)img;
	eh->e_entry += base;
	Elf32_Phdr *ph = (Elf32_Phdr *)(img + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++)
		ph[i].p_vaddr += base;
	Elf32_Shdr *sh = (Elf32_Shdr *)(img + eh->e_shoff);
	for (int i = 0; i < eh->e_shnum; i++) {
		if (sh[i].sh_flags & SHF_ALLOC_)
			sh[i].sh_addr += base;
		if (sh[i].sh_type == SHT_DYNAMIC_) {
			Elf32_Dyn *d = (Elf32_Dyn *)(img + sh[i].sh_offset);
			for (u32 j = 0; j < sh[i].sh_size / sizeof(*d) && d[j].d_tag; j++) {
				if (dyn_is_pointer(d[j].d_tag))
					d[j].d_val += base;
				else if (!dyn_is_value(d[j].d_tag))
					printk(KERN_INFO "VDSO: unexpected DT_tag %x\n", d[j].d_tag);
			}
		}
		if (sh[i].sh_type == SHT_SYMTAB_ || sh[i].sh_type == SHT_DYNSYM_) {
			Elf32_Sym *sym = (Elf32_Sym *)(img + sh[i].sh_offset);
			for (u32 j = 0; j < sh[i].sh_size / sizeof(*sym); j++) {
				u8 type = sym[j].st_info & 0xf;
				if (sym[j].st_shndx == SHN_UNDEF_ || sym[j].st_shndx == SHN_ABS_)
					continue;
				if (sym[j].st_shndx > SHN_LORESERVE_) {
					printk(KERN_INFO "VDSO: unexpected st_shndx %x\n", sym[j].st_shndx);
					continue;
				}
				if (type >= 1 && type <= 4)	// object, function, section, file
					sym[j].st_value += base;
			}
		}
	}
}

int __init sysenter_setup(void)
{
	unsigned long pg = get_zeroed_page(GFP_ATOMIC);
	BUG_ON(!pg);
	const char *start = vdso32_int80_start, *end = vdso32_int80_end;
	if (boot_cpu_has(X86_FEATURE_SYSCALL32)) {
		start = vdso32_syscall_start;
		end = vdso32_syscall_end;
	} else if (boot_cpu_has(X86_FEATURE_SYSENTER32)) {
		start = vdso32_sysenter_start;
		end = vdso32_sysenter_end;
	}
	BUG_ON(end - start > (long)PAGE_SIZE);
	memcpy((void *)pg, start, end - start);
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)pg;
	BUG_ON(memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_type != ET_DYN ||
	       (eh->e_machine != EM_386 && eh->e_machine != EM_486));
	BUG_ON(eh->e_shoff + (unsigned long)eh->e_shnum * sizeof(Elf32_Shdr) > PAGE_SIZE ||
	       eh->e_phoff + (unsigned long)eh->e_phnum * sizeof(Elf32_Phdr) > PAGE_SIZE);
	reloc_vdso32((char *)pg, (u32)VDSO32_FIXED_ADDR);
	vdso32_pages[0] = virt_to_page((void *)pg);
	return 0;
}
device_initcall(sysenter_setup);

sysctl_table abi_table[] = {
	{.name = "vsyscall32", .data = &sysctl_vsyscall32, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};
const sysctl_path abi_path[] = {{.name = "abi"}, {}};

int __init ia32_binfmt_init(void)
{
	(void)register_sysctl_paths(abi_path, abi_table);
	return 0;
}
device_initcall(ia32_binfmt_init);

int __init vdso32_setup(char *s)
{
	sysctl_vsyscall32 = (int)simple_strtoul(s, nullptr, 0);
	return 1;
}
__setup("vdso32=", vdso32_setup);
} // namespace

extern "C" int syscall32_setup_pages(binprm *, int)
{
	if (!sysctl_vsyscall32 || !vdso32_pages[0])
		return 0;
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	unsigned long addr = VDSO32_FIXED_ADDR;
	int ret = 0;
	if (sysctl_vsyscall32 != 2) {
		addr = get_unmapped_area(nullptr, 0, PAGE_SIZE, 0, 0);
		if (IS_ERR_VALUE(addr)) {
			ret = (int)addr;
			goto up;
		}
	}
	mm->context.vdso = (void *)addr;
	ret = install_special_mapping(mm, addr, PAGE_SIZE,
				      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ALWAYSDUMP,
				      vdso32_pages);
	if (ret)
		mm->context.vdso = nullptr;
	else
		current_thread_info()->sysenter_return = (void *)(addr + VDSO32_SYSEXIT_OFFSET);
up:
	up_write(&mm->mmap_sem);
	return ret;
}
