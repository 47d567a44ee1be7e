#pragma once
// What a Multiboot (v1) loader hands over.
#include "loader.h"

#define MULTIBOOT_HEADER_MAGIC 0x1badb002
#define MULTIBOOT_BOOT_MAGIC 0x2badb002

#define MB_INFO_MEMORY (1u << 0)
#define MB_INFO_CMDLINE (1u << 2)
#define MB_INFO_MODS (1u << 3)
#define MB_INFO_MMAP (1u << 6)

struct __attribute__((packed)) multiboot_info {
	u32 flags;
	u32 mem_lower;		/* KB below 1 MB */
	u32 mem_upper;		/* KB above 1 MB, up to the first hole */
	u32 boot_device;
	u32 cmdline;
	u32 mods_count;
	u32 mods_addr;
	u32 syms[4];
	u32 mmap_length;
	u32 mmap_addr;
};

struct __attribute__((packed)) multiboot_module {
	u32 mod_start;
	u32 mod_end;		/* exclusive */
	u32 string;
	u32 reserved;
};

// Each entry is preceded by its size, which does not count itself.
struct __attribute__((packed)) multiboot_mmap_entry {
	u32 size;
	u64 addr;
	u64 len;
	u32 type;
};
