// The architecture's half of the module loader: where modules live, and
// the finishing step that patches their code for this processor.
#include "asm/page.h"
#include "vorix/memory_model.h"
#include "asm/pgtable_types.h"
#include "vorix/printk.h"
#include "asm/alternative.h"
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

// Patches the module's code for this processor and registers its LOCK
// prefixes, which then follow the number of online processors.
int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, module *mod)
{
	const Elf64_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr;
	const char *secstrings = (const char *)(unsigned long)sechdrs[hdr->e_shstrndx].sh_addr;

	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		const char *name = secstrings + sechdrs[i].sh_name;
		if (!strcmp(".text", name))
			text = &sechdrs[i];
		if (!strcmp(".altinstructions", name))
			alt = &sechdrs[i];
		if (!strcmp(".smp_locks", name))
			locks = &sechdrs[i];
	}
	if (alt) {
		auto *a = (alt_instr *)(unsigned long)alt->sh_addr;
		apply_alternatives(a, a + alt->sh_size / sizeof(alt_instr));
	}
	if (locks && text) {
		auto *l = (u8 **)(unsigned long)locks->sh_addr;
		void *t = (void *)(unsigned long)text->sh_addr;
		alternatives_smp_module_add(mod, mod->name, l, l + locks->sh_size / sizeof(*l), t,
					    (char *)t + text->sh_size);
	}
	return module_bug_finalize(hdr, sechdrs, mod);
}

void module_arch_cleanup(module *mod)
{
	alternatives_smp_module_del(mod);
	module_bug_cleanup(mod);
}
}
