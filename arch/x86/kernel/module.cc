// The architecture's half of the module loader: where modules live, and
// the finishing step that patches their code for this processor.
#include "asm/page.h"
#include "vorix/memory_model.h"
#include "asm/pgtable_types.h"
#include "vorix/printk.h"
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

extern "C" {
// Modules are reached by the 32-bit displacements of -mcmodel=kernel code,
// so they sit in the top 2 GB, after the kernel image's mapping.
void *module_alloc(unsigned long size)
{
	if (size == 0 || size > MODULES_LEN)
		return nullptr;
	size = PAGE_ALIGN(size);
	vm_struct *area = __get_vm_area(size, VM_ALLOC, MODULES_VADDR, MODULES_END);
	if (!area)
		return nullptr;
	return __vmalloc_area(area, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL_EXEC);
}

void module_free(module *mod, void *module_region) { vfree(module_region); }

int module_frob_arch_sections(Elf64_Ehdr *hdr, Elf64_Shdr *sechdrs, char *secstrings, module *mod)
{
	return 0;
}

// Nothing in this tree emits alternative or lock-prefix records yet; an
// object that carries them was not built for this kernel.
int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, module *mod)
{
	const char *secstrings = (const char *)(unsigned long)sechdrs[hdr->e_shstrndx].sh_addr;

	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		const char *name = secstrings + sechdrs[i].sh_name;
		if (!strcmp(".altinstructions", name) || !strcmp(".smp_locks", name)) {
			printk(KERN_ERR "module %s: %s is not supported\n", mod->name, name);
			return -ENOEXEC;
		}
	}
	return 0;
}

void module_arch_cleanup(module *mod) {}
}
