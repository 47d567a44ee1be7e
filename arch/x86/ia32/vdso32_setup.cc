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
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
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
