// Placing the kernel's ELF64 image.
#include "elf_load.h"

#include "elf64.h"

// Validates an ELF64 kernel file and puts its segments at their physical addresses plus a load
// offset. elf_inspect must run first: it checks the headers and works out the target range, which
// lets the caller move the file out of that range before elf_load writes there. Both walk the
// program headers through this helper, whose 32-bit arithmetic relies on those checks.
static const elf64_phdr *phdr(u32 file, unsigned i)
{
	const elf64_ehdr *eh = (const elf64_ehdr *)file;
	return (const elf64_phdr *)(file + (u32)eh->e_phoff + i * sizeof(elf64_phdr));
}

void elf_inspect(u32 file, u32 size, u64 offset, kernel_image *img)
{
	const elf64_ehdr *eh = (const elf64_ehdr *)file;
	if (size < sizeof(*eh) || memcmp(eh->e_ident, "\177ELF", 4))
		fatal("kernel module is not an ELF file");
	if (eh->e_ident[4] != ELFCLASS64 || eh->e_ident[5] != ELFDATA2LSB ||
	    eh->e_machine != EM_X86_64 || eh->e_type != ET_EXEC)
		fatal("kernel module is not an x86-64 ELF executable");
	// e_phoff is compared with size first, so the subtraction cannot wrap.
	if (eh->e_phentsize != sizeof(elf64_phdr) || !eh->e_phnum || eh->e_phoff > size ||
	    (u64)eh->e_phnum * sizeof(elf64_phdr) > size - eh->e_phoff)
		fatal("kernel module has a bad program header table");

	img->offset = offset;
	// These starting values let the first segment set both bounds; an end still zero after the
	// loop means that nothing was loadable.
	img->start = ~0ull;
	img->end = 0;
	img->entry = 0;
	// The header table counts as used because elf_load reads it again, possibly from a moved copy.
	img->file_used = (u32)(eh->e_phoff + eh->e_phnum * sizeof(elf64_phdr));
	bool have_entry = false;
	for (unsigned i = 0; i < eh->e_phnum; i++) {
		const elf64_phdr *ph = phdr(file, i);
		if (ph->p_type != PT_LOAD || !ph->p_memsz)
			continue;
		if (ph->p_filesz > ph->p_memsz || ph->p_offset > size ||
		    ph->p_filesz > size - ph->p_offset)
			fatal("kernel segment %u lies outside the file", i);
		if (ph->p_offset + ph->p_filesz > img->file_used)
			img->file_used = (u32)(ph->p_offset + ph->p_filesz);
		u64 start = ph->p_paddr + offset;
		// The first test catches 64-bit wrap-around of the sum. A segment may end exactly at 4 GB.
		if (start < ph->p_paddr || start > GB(4) || ph->p_memsz > GB(4) - start)
			fatal("kernel segment %u does not fit below 4 GB", i);
		if (start < img->start)
			img->start = start;
		if (start + ph->p_memsz > img->end)
			img->end = start + ph->p_memsz;
		// e_entry is a virtual address, so its distance into the segment is added to the physical
		// start: p_vaddr 0x400000, e_entry 0x400100 and start 0x1200000 give 0x1200100.
		if (!have_entry && eh->e_entry >= ph->p_vaddr &&
		    eh->e_entry - ph->p_vaddr < ph->p_memsz) {
			img->entry = start + (eh->e_entry - ph->p_vaddr);
			have_entry = true;
		}
	}
	if (!img->end)
		fatal("kernel module has no loadable segment");
	if (!have_entry)
		fatal("kernel entry point %016llx lies in no loadable segment", eh->e_entry);
	img->start = align_down(img->start, PAGE_SIZE);
	img->end = align_up(img->end, PAGE_SIZE);
}

void elf_load(u32 file, const kernel_image *img)
{
	const elf64_ehdr *eh = (const elf64_ehdr *)file;
	// Clear first, copy second: should segments share a page, file
	// contents win over another segment's cleared tail.
	for (unsigned i = 0; i < eh->e_phnum; i++) {
		const elf64_phdr *ph = phdr(file, i);
		// With p_filesz 0x3000 and p_memsz 0x5000, the last 0x2000 bytes are cleared.
		if (ph->p_type == PT_LOAD && ph->p_memsz > ph->p_filesz)
			memset((void *)(u32)(ph->p_paddr + img->offset + ph->p_filesz), 0,
			       (size_t)(ph->p_memsz - ph->p_filesz));
	}
	for (unsigned i = 0; i < eh->e_phnum; i++) {
		const elf64_phdr *ph = phdr(file, i);
		if (ph->p_type == PT_LOAD && ph->p_filesz)
			memmove((void *)(u32)(ph->p_paddr + img->offset),
				(const void *)(file + (u32)ph->p_offset), (size_t)ph->p_filesz);
	}
}
