#pragma once
// ELF relocatable objects (System V ABI, x86-64 supplement): what the
// module loader reads besides the headers of vorix/elf.h.
#include "vorix/elf.h"

#define ET_REL 1
#define EV_CURRENT 1
#define EI_CLASS 4
#define ELFCLASS64 2

#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
#define SHT_NOBITS 8
#define SHT_REL 9

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4

#define SHN_UNDEF 0
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_NOTYPE 0
#define STT_OBJECT 1
#define STT_FUNC 2
#define STT_SECTION 3

struct Elf64_Sym {
	Elf64_Word st_name;
	unsigned char st_info;
	unsigned char st_other;
	Elf64_Half st_shndx;
	Elf64_Addr st_value;
	Elf64_Xword st_size;
};
static_assert(sizeof(Elf64_Sym) == 24 && __builtin_offsetof(Elf64_Sym, st_value) == 8);

struct Elf64_Rela {
	Elf64_Addr r_offset;
	Elf64_Xword r_info;
	s64 r_addend;
};
static_assert(sizeof(Elf64_Rela) == 24);

struct Elf64_Rel {
	Elf64_Addr r_offset;
	Elf64_Xword r_info;
};

#define ELF64_ST_BIND(i) ((i) >> 4)
#define ELF64_ST_TYPE(i) ((i) & 0xf)
#define ELF64_R_SYM(i) ((i) >> 32)
#define ELF64_R_TYPE(i) ((i) & 0xffffffff)

#define R_X86_64_NONE 0
#define R_X86_64_64 1
#define R_X86_64_PC32 2
#define R_X86_64_PLT32 4
#define R_X86_64_32 10
#define R_X86_64_32S 11
#define R_X86_64_PC64 24
