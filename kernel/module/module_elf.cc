// Structural checks of a module image: the ELF header, the section table,
// the string tables, the symbol table and every relocation entry.
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/module_elf.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// start + size within [0, len], without overflow.
static bool within(u64 start, u64 size, u64 len) { return start <= len && size <= len - start; }

static bool is_strtab(const Elf64_Shdr *s, const char *image)
{
	return s->sh_type == SHT_STRTAB && s->sh_size > 0 && image[s->sh_offset + s->sh_size - 1] == '\0';
}

// A symbol's section index names a section of the object or one of the
// reserved indices the loader knows.
static bool sym_shndx_ok(unsigned int shndx, unsigned int shnum)
{
	return shndx < shnum || shndx == SHN_ABS || shndx == SHN_COMMON;
}

extern "C" int module_reloc_width(unsigned int type)
{
	switch (type) {
	case R_X86_64_NONE:
		return 0;
	case R_X86_64_64:
	case R_X86_64_PC64:
		return 8;
	case R_X86_64_PC32:
	case R_X86_64_PLT32:
	case R_X86_64_32:
	case R_X86_64_32S:
		return 4;
	default:
		return -1;
	}
}

// A relocation patches a loaded section. Section 0 is no section (its
// header is not checked), and the symbol table and its strings are laid out
// and counted for the kept copy before relocations run: patching them would
// change what that copy holds after its room was sized.
static bool reloc_target_ok(const module_elf_info *info, unsigned int target)
{
	return target != 0 && target < info->hdr->e_shnum && target != info->symindex &&
	       target != info->strindex;
}

// The module record's fields are the loader's, set before relocations
// run (references, lists, sysfs objects), except the start and stop
// functions the object points at.
static bool record_reloc_ok(u64 offset, int width)
{
	return width == 0 || (width == 8 && (offset == __builtin_offsetof(module, init) ||
					     offset == __builtin_offsetof(module, exit)));
}

static int check_rela(char *image, const module_elf_info *info, unsigned int i)
{
	const Elf64_Shdr *sechdrs = info->sechdrs;
	const Elf64_Shdr *rs = &sechdrs[i];

	if (!reloc_target_ok(info, rs->sh_info) || rs->sh_link != info->symindex ||
	    rs->sh_size % sizeof(Elf64_Rela)) {
		printk(KERN_ERR "module: relocation section %u is malformed\n", i);
		return -ENOEXEC;
	}
	const Elf64_Shdr *target = &sechdrs[rs->sh_info];
	// Relocations of sections that are not loaded are never applied.
	if (!(target->sh_flags & SHF_ALLOC))
		return 0;
	bool record = strcmp(info->secstrings + target->sh_name, ".gnu.linkonce.this_module") == 0;
	const Elf64_Rela *rel = (const Elf64_Rela *)(image + rs->sh_offset);
	for (u64 n = 0; n < rs->sh_size / sizeof(*rel); n++) {
		int width = module_reloc_width((unsigned int)ELF64_R_TYPE(rel[n].r_info));
		if (ELF64_R_SYM(rel[n].r_info) >= info->num_syms ||
		    !within(rel[n].r_offset, width < 0 ? 0 : (u64)width, target->sh_size) ||
		    (record && !record_reloc_ok(rel[n].r_offset, width))) {
			printk(KERN_ERR "module: relocation %llu of section %u out of range\n",
			       (unsigned long long)n, i);
			return -ENOEXEC;
		}
	}
	return 0;
}

extern "C" int module_elf_check(void *image_v, unsigned long len, module_elf_info *info)
{
	char *image = (char *)image_v;
	Elf64_Ehdr *hdr = (Elf64_Ehdr *)image;

	if (len < sizeof(*hdr))
		return -ENOEXEC;
	if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_ident[EI_CLASS] != ELFCLASS64 ||
	    hdr->e_type != ET_REL || hdr->e_machine != EM_X86_64 ||
	    hdr->e_shentsize != sizeof(Elf64_Shdr))
		return -ENOEXEC;
	if (hdr->e_shnum == 0 || hdr->e_shstrndx >= hdr->e_shnum ||
	    !within(hdr->e_shoff, (u64)hdr->e_shnum * sizeof(Elf64_Shdr), len) ||
	    hdr->e_shoff % 8) {
		printk(KERN_ERR "Module len %lu truncated\n", len);
		return -ENOEXEC;
	}
	Elf64_Shdr *sechdrs = (Elf64_Shdr *)(image + hdr->e_shoff);
	unsigned int shnum = hdr->e_shnum;
	for (unsigned int i = 1; i < shnum; i++) {
		if (sechdrs[i].sh_type != SHT_NOBITS && !within(sechdrs[i].sh_offset, sechdrs[i].sh_size, len)) {
			printk(KERN_ERR "Module len %lu truncated\n", len);
			return -ENOEXEC;
		}
	}
	const Elf64_Shdr *shstr = &sechdrs[hdr->e_shstrndx];
	if (!is_strtab(shstr, image)) {
		printk(KERN_ERR "module: bad section name table\n");
		return -ENOEXEC;
	}
	info->hdr = hdr;
	info->sechdrs = sechdrs;
	info->secstrings = image + shstr->sh_offset;
	info->symindex = info->strindex = 0;
	info->num_syms = 0;

	for (unsigned int i = 1; i < shnum; i++) {
		if (sechdrs[i].sh_name >= shstr->sh_size) {
			printk(KERN_ERR "module: section %u has a bad name\n", i);
			return -ENOEXEC;
		}
		// Alignments the loader can honour: powers of two up to a page.
		// The per-processor section is not laid out with the others: the
		// loader caps its alignment when it allocates the area.
		u64 a = sechdrs[i].sh_addralign;
		bool percpu = (sechdrs[i].sh_flags & SHF_ALLOC) &&
			      strcmp(info->secstrings + sechdrs[i].sh_name, ".data..percpu") == 0;
		if ((a & (a - 1)) || (a > 4096 && !percpu) ||
		    ((sechdrs[i].sh_flags & SHF_ALLOC) && sechdrs[i].sh_size > MODULE_IMAGE_MAX)) {
			printk(KERN_ERR "module: section %u has a bad size or alignment\n", i);
			return -ENOEXEC;
		}
		if (sechdrs[i].sh_type == SHT_SYMTAB) {
			// One symbol table, with its own string table.
			const Elf64_Shdr *st = &sechdrs[i];
			if (info->symindex || st->sh_size % sizeof(Elf64_Sym) || st->sh_size == 0 ||
			    st->sh_offset % 8 || st->sh_link == 0 || st->sh_link >= shnum ||
			    !is_strtab(&sechdrs[st->sh_link], image)) {
				printk(KERN_ERR "module: bad symbol table\n");
				return -ENOEXEC;
			}
			info->symindex = i;
			info->strindex = st->sh_link;
			info->num_syms = (unsigned int)(st->sh_size / sizeof(Elf64_Sym));
			if (info->num_syms != st->sh_size / sizeof(Elf64_Sym)) {
				printk(KERN_ERR "module: bad symbol table\n");
				return -ENOEXEC;
			}
		}
	}

	if (info->symindex) {
		const Elf64_Sym *sym = (const Elf64_Sym *)(image + sechdrs[info->symindex].sh_offset);
		u64 strsize = sechdrs[info->strindex].sh_size;
		for (unsigned int n = 0; n < info->num_syms; n++) {
			if (sym[n].st_name >= strsize || !sym_shndx_ok(sym[n].st_shndx, shnum)) {
				printk(KERN_ERR "module: symbol %u out of range\n", n);
				return -ENOEXEC;
			}
		}
	}

	for (unsigned int i = 1; i < shnum; i++) {
		if (sechdrs[i].sh_type == SHT_RELA || sechdrs[i].sh_type == SHT_REL) {
			if (sechdrs[i].sh_type == SHT_REL) {
				// Refused later, by the architecture; only the indices matter here.
				if (!reloc_target_ok(info, sechdrs[i].sh_info)) {
					printk(KERN_ERR "module: relocation section %u is malformed\n", i);
					return -ENOEXEC;
				}
				continue;
			}
			if (!info->symindex || sechdrs[i].sh_offset % 8) {
				printk(KERN_ERR "module: relocation section %u is malformed\n", i);
				return -ENOEXEC;
			}
			int err = check_rela(image, info, i);
			if (err)
				return err;
		}
	}

	// Sections point into the image until the loader moves them.
	sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < shnum; i++)
		sechdrs[i].sh_addr = (u64)(unsigned long)(image + sechdrs[i].sh_offset);
	return 0;
}
