// A module's assertion records: registered once its sections are final,
// so that the invalid-opcode trap can name the source line of a BUG in
// module code, and dropped when the module goes.
#include "vorix/bug.h"
#include "vorix/module.h"
#include "vorix/string.h"

extern "C" int module_bug_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, module *mod)
{
	const char *secstrings = (const char *)(unsigned long)sechdrs[hdr->e_shstrndx].sh_addr;
	mod->bug.bug_table = nullptr;
	mod->bug.num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug.bug_table = (const bug_table_record *)(unsigned long)sechdrs[i].sh_addr;
		mod->bug.num_bugs = (unsigned int)(sechdrs[i].sh_size / sizeof(bug_table_record));
		break;
	}
	// Readers walk the list unlocked: the record is complete before it is linked.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	list_add(&mod->bug.bug_list, &module_bug_list);
	return 0;
}

extern "C" void module_bug_cleanup(module *mod) { list_del(&mod->bug.bug_list); }
