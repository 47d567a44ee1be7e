// Validation of ELF headers and program headers for the program loader.
#include "fs/exec/binfmt_elf.h"

#include "asm/page.h"
#include "vorix/binfmts.h"
#include "vorix/errno.h"
#include "vorix/string.h"

int elf_check_header(const Elf64_Ehdr *eh)
{
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0)
		return -ENOEXEC;
	if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN)
		return -ENOEXEC;
	if (eh->e_machine != EM_X86_64)
		return -ENOEXEC;
	if (eh->e_phentsize != sizeof(Elf64_Phdr))
		return -ENOEXEC;
	if (eh->e_phnum < 1 || eh->e_phnum > ELF64_PHNUM_MAX)
		return -ENOEXEC;
	return 0;
}

int elf_check_interp_header(const Elf64_Ehdr *eh)
{
	if (elf_check_header(eh))
		return -ENOEXEC;
	if (eh->e_phnum * sizeof(Elf64_Phdr) > PAGE_SIZE)
		return -ENOEXEC;
	return 0;
}

int elf_check_phdrs(const Elf64_Phdr *ph, unsigned int n, unsigned long task_size)
{
	bool seen_interp = false;
	for (unsigned int i = 0; i < n; i++) {
		const Elf64_Phdr *p = &ph[i];
		if (p->p_type == PT_INTERP && !seen_interp) {
			seen_interp = true;
			if (p->p_filesz < 2 || p->p_filesz > 4096)
				return -ENOEXEC;
			continue;
		}
		if (p->p_type != PT_LOAD)
			continue;
		if (p->p_filesz > p->p_memsz)
			return -EINVAL;
		if (p->p_vaddr >= task_size || p->p_memsz > task_size ||
		    task_size - p->p_memsz < p->p_vaddr)
			return -EINVAL;
		if (p->p_offset + p->p_filesz < p->p_offset)
			return -EINVAL;
		if ((p->p_vaddr - p->p_offset) & ~PAGE_MASK)
			return -EINVAL;
		for (unsigned int j = 0; j < i; j++) {
			const Elf64_Phdr *q = &ph[j];
			if (q->p_type != PT_LOAD || !q->p_memsz || !p->p_memsz)
				continue;
			if (p->p_vaddr < q->p_vaddr + q->p_memsz && q->p_vaddr < p->p_vaddr + p->p_memsz)
				return -EINVAL;
		}
	}
	return 0;
}

int elf_stack_mode(const Elf64_Phdr *ph, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (ph[i].p_type == PT_GNU_STACK)
			return (ph[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
	return EXSTACK_DEFAULT;
}

const Elf64_Phdr *elf_find_interp(const Elf64_Phdr *ph, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (ph[i].p_type == PT_INTERP)
			return &ph[i];
	return nullptr;
}
