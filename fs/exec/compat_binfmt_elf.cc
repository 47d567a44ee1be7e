// The 32-bit (i386) ELF program loader: the shared loader over the 32-bit
// headers, the personality's address-space limits, 4-byte stack words and
// the 32-bit vDSO.
#include "fs/exec/binfmt_elf_load.h"

#include "asm/ia32_exec.h"
#include "vorix/compat.h"
#include "vorix/init.h"

extern "C" int compat_elf_core_dump(coredump_params *cprm);

namespace {
constexpr unsigned int ELF32_PHNUM_MAX = 2048;
constexpr unsigned int PER_ADDR_LIMIT_3GB = 0x8000000;

// The limits depend on the personality of the task being loaded.
bool limit_3gb() { return current->personality & PER_ADDR_LIMIT_3GB; }

struct elf32_exec {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using word = u32;
	static constexpr char platform[] = "i686";
	static constexpr unsigned long stack_rnd_mask = 0x7ff;
	static unsigned long task_size() { return TASK_SIZE_32_OF(current->personality); }
	static unsigned long stack_top() { return limit_3gb() ? 0xbfffe000UL : 0xffffc000UL; }
	static unsigned long et_dyn_base() { return limit_3gb() ? 0x41000000UL : 0x56555000UL; }
	static bool machine_ok(u16 m) { return m == EM_386 || m == EM_486; }

	static int check_header(const Ehdr *eh)
	{
		if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0)
			return -ENOEXEC;
		if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN)
			return -ENOEXEC;
		if (!machine_ok(eh->e_machine))
			return -ENOEXEC;
		if (eh->e_phentsize != sizeof(Elf32_Phdr))
			return -ENOEXEC;
		if (eh->e_phnum < 1 || eh->e_phnum > ELF32_PHNUM_MAX)
			return -ENOEXEC;
		return 0;
	}

	// On the widened header; the caller has checked the magic and the type.
	static int check_interp_header(const Elf64_Ehdr *eh)
	{
		if (!machine_ok(eh->e_machine) || eh->e_phentsize != sizeof(Elf32_Phdr) || eh->e_phnum < 1 ||
		    eh->e_phnum * sizeof(Elf32_Phdr) > PAGE_SIZE)
			return -ENOEXEC;
		return 0;
	}

	// The 64-bit form of a 32-bit file header; e_phentsize keeps the
	// 32-bit size.
	static void widen_ehdr(Elf64_Ehdr *w, const Ehdr *n)
	{
		memset(w, 0, sizeof(*w));
		memcpy(w->e_ident, n->e_ident, EI_NIDENT);
		w->e_type = n->e_type;
		w->e_machine = n->e_machine;
		w->e_entry = n->e_entry;
		w->e_phoff = n->e_phoff;
		w->e_phentsize = n->e_phentsize;
		w->e_phnum = n->e_phnum;
	}

	template <class F> static void vdso_aux(mm_struct *mm, F &new_aux)
	{
		if (mm->context.vdso && sysctl_vsyscall32) {
			new_aux(AT_SYSINFO, (unsigned long)mm->context.vdso + VDSO32_ENTRY_OFFSET);
			new_aux(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
		}
	}
	static void set_personality() { set_personality_ia32(); }
	static int setup_additional_pages(binprm *bprm, int uses_interp)
	{
		return syscall32_setup_pages(bprm, uses_interp);
	}
	static void start_thread(regs_frame *regs, unsigned long ip, unsigned long sp)
	{
		start_thread_ia32(regs, ip, sp);
	}
	static binfmt *format();
};

binfmt compat_elf_format = {
	.lh = LIST_HEAD_INIT(compat_elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary<elf32_exec>,
	.load_shlib = load_elf_library<elf32_exec>,
	.core_dump = compat_elf_core_dump,
	.min_coredump = PAGE_SIZE,
	.hasvdso = 1,
};

binfmt *elf32_exec::format() { return &compat_elf_format; }

int __init init_compat_elf_binfmt(void)
{
	return register_binfmt(&compat_elf_format);
}
} // namespace

core_initcall(init_compat_elf_binfmt);
