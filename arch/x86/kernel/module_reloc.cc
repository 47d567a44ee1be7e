// x86-64 module relocations: RELA only, with every stored value checked
// against the width of the field it goes into.
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/module_elf.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static int overflow(module *me, unsigned int type, u64 val)
{
	printk(KERN_ERR "overflow in relocation type %d val %Lx\n", (int)type, (unsigned long long)val);
	printk(KERN_ERR "`%s' likely not compiled with -mcmodel=kernel\n", me->name);
	return -ENOEXEC;
}

extern "C" {
int apply_relocate(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex,
		   unsigned int relsec, module *me)
{
	printk(KERN_ERR "non add relocation not supported\n");
	return -ENOSYS;
}

// The image passed module_elf_check: symbol indices and offsets are in
// range of their tables and target sections. They are checked again here
// because a failed check costs a wrong store into kernel memory.
int apply_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex,
		       unsigned int relsec, module *me)
{
	const Elf64_Shdr *rs = &sechdrs[relsec];
	const Elf64_Shdr *target = &sechdrs[rs->sh_info];
	const Elf64_Shdr *symsec = &sechdrs[symindex];
	const Elf64_Rela *rel = (const Elf64_Rela *)(unsigned long)rs->sh_addr;
	const Elf64_Sym *syms = (const Elf64_Sym *)(unsigned long)symsec->sh_addr;
	u64 nsyms = symsec->sh_size / sizeof(Elf64_Sym);

	for (u64 i = 0; i < rs->sh_size / sizeof(*rel); i++) {
		unsigned int type = (unsigned int)ELF64_R_TYPE(rel[i].r_info);
		u64 symidx = ELF64_R_SYM(rel[i].r_info);
		int width = module_reloc_width(type);
		if (width < 0) {
			printk(KERN_ERR "module %s: Unknown rela relocation: %llu\n", me->name,
			       (unsigned long long)type);
			return -ENOEXEC;
		}
		if (symidx >= nsyms || rel[i].r_offset > target->sh_size ||
		    (u64)width > target->sh_size - rel[i].r_offset) {
			printk(KERN_ERR "module %s: relocation %llu out of range\n", me->name,
			       (unsigned long long)i);
			return -ENOEXEC;
		}
		u64 loc = target->sh_addr + rel[i].r_offset;
		u64 val = syms[symidx].st_value + (u64)rel[i].r_addend;
		void *p = (void *)(unsigned long)loc;

		switch (type) {
		case R_X86_64_NONE:
			break;
		case R_X86_64_64:
			memcpy(p, &val, 8);
			break;
		case R_X86_64_PC64: {
			u64 d = val - loc;
			memcpy(p, &d, 8);
			break;
		}
		case R_X86_64_32: {
			u32 v = (u32)val;
			if (v != val)
				return overflow(me, type, val);
			memcpy(p, &v, 4);
			break;
		}
		case R_X86_64_32S: {
			s32 v = (s32)val;
			if ((s64)v != (s64)val)
				return overflow(me, type, val);
			memcpy(p, &v, 4);
			break;
		}
		case R_X86_64_PC32:
		case R_X86_64_PLT32: {
			// A call through the procedure linkage table is a direct call here.
			u64 d = val - loc;
			s32 v = (s32)d;
			if ((s64)v != (s64)d)
				return overflow(me, type, val);
			memcpy(p, &v, 4);
			break;
		}
		}
	}
	return 0;
}
}
