// The 64-bit ELF program loader: maps the program and its interpreter,
// lays out bss, heap start and stack, and builds the initial stack with
// the arguments and the auxiliary vector.
#include "fs/exec/binfmt_elf_load.h"

#include "vorix/coredump.h"
#include "vorix/init.h"

extern "C" int elf_core_dump(coredump_params *cprm);

namespace {
struct elf64_exec {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using word = unsigned long;
	static constexpr char platform[] = "x86_64";
	static constexpr unsigned long stack_rnd_mask = ELF64_STACK_RND_MASK;
	static unsigned long task_size() { return ELF64_TASK_SIZE; }
	static unsigned long stack_top() { return ELF64_STACK_TOP; }
	static unsigned long et_dyn_base() { return ELF64_ET_DYN_BASE; }
	static int check_header(const Ehdr *eh) { return elf_check_header(eh); }
	static int check_interp_header(const Elf64_Ehdr *eh) { return elf_check_interp_header(eh); }
	static bool machine_ok(u16 m) { return m == EM_X86_64; }
	static void widen_ehdr(Elf64_Ehdr *w, const Ehdr *n) { *w = *n; }
	template <class F> static void vdso_aux(mm_struct *mm, F &new_aux)
	{
		if (mm->context.vdso)
			new_aux(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
	}
	static void set_personality() { set_personality_64bit(); }
	static int setup_additional_pages(binprm *bprm, int uses_interp)
	{
		return arch_setup_additional_pages(bprm, uses_interp);
	}
	// The old image's segment bases would come back at the next switch.
	static void start_thread(regs_frame *regs, unsigned long ip, unsigned long sp)
	{
		thread_state *t = &current->thread;
		t->ds_sel = t->es_sel = t->fs_sel = t->gs_sel = 0;
		t->fs_base = t->gs_base = 0;
		::start_thread(regs, ip, sp);
	}
	static binfmt *format();
};

binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary<elf64_exec>,
	.load_shlib = load_elf_library<elf64_exec>,
	.core_dump = elf_core_dump,
	.min_coredump = PAGE_SIZE,
	.hasvdso = 1,
};

binfmt *elf64_exec::format() { return &elf_format; }

int __init init_elf_binfmt(void)
{
	return register_binfmt(&elf_format);
}
} // namespace

core_initcall(init_elf_binfmt);
