#pragma once
// The ELF loader's checks of headers and segments, kept apart from the
// mapping so that malformed files can be tried on the host.
#include "vorix/elf.h"
#include "vorix/types.h"

// The 64-bit format's constants.
#define ELF64_PHNUM_MAX 1170
#define ELF64_TASK_SIZE 0x7ffffffff000UL
#define ELF64_STACK_TOP 0x7fffffffd000UL
#define ELF64_STACK_RND_MASK 0x3fffffUL
#define ELF64_ET_DYN_BASE 0x555555554aaaUL

// -ENOEXEC unless: ELF magic, ET_EXEC or ET_DYN, x86-64, 56-byte program
// headers, 1 to 1170 of them.
[[nodiscard]] int elf_check_header(const Elf64_Ehdr *eh);
// -ENOEXEC unless the interpreter's header passes the same test
// (the caller turns that into -ELIBBAD).
[[nodiscard]] int elf_check_interp_header(const Elf64_Ehdr *eh);
// The program-header table as a whole, before anything is mapped: each
// PT_LOAD must be a sane range below task_size (file size within memory
// size, no wrap-around, file offset and address congruent modulo the
// page), and no two may overlap in memory; -EINVAL otherwise. An
// interpreter name must be 2 to 4096 bytes; -ENOEXEC otherwise.
[[nodiscard]] int elf_check_phdrs(const Elf64_Phdr *ph, unsigned int n, unsigned long task_size);
// The stack mode: EXSTACK_* of the first PT_GNU_STACK.
int elf_stack_mode(const Elf64_Phdr *ph, unsigned int n);
// The first PT_INTERP, or null.
const Elf64_Phdr *elf_find_interp(const Elf64_Phdr *ph, unsigned int n);
