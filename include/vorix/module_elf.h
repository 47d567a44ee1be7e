#pragma once
// The checks a module image passes before the loader reads any of it
// (kernel/module/module_elf.cc). Images are untrusted even from a privileged
// caller: every header field, section index, symbol index and relocation
// offset is range-checked here, so that the loader and the relocation
// code may index with them freely.
#include "vorix/compiler.h"
#include "vorix/elf_rel.h"

// Images above this length are refused before they are copied.
#define MODULE_IMAGE_MAX (64UL << 20)

struct module_elf_info {
	Elf64_Ehdr *hdr;
	Elf64_Shdr *sechdrs;
	const char *secstrings;
	unsigned int symindex, strindex;
	unsigned int num_syms;
};

__BEGIN_C
// Checks the image of len bytes and points every section's address at
// its bytes in the image (section 0 at 0). 0, or -ENOEXEC with the
// reason printed.
[[nodiscard]] int module_elf_check(void *image, unsigned long len, module_elf_info *info);
// Bytes a relocation of this type writes; 0 for none, -1 for a type the
// architecture does not know (its relocation code reports it).
int module_reloc_width(unsigned int type);
__END_C
