/*
 * Declares a bounded table of typed physical address ranges and the calls that edit, query and
 * search it. e820 and e820_saved share one layout but are separate objects, so a change to one
 * leaves the other as it was. Searches return u64 addresses, while the end-of-RAM calls return
 * page frame numbers.
 */
#pragma once
// The firmware memory map in E820 form and the early reservation table.
#include "asm/bootparam.h"

#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4
#define E820_UNUSABLE 5
#define E820_RESERVED_KERN 128

#define MAX_EARLY_RES 20
// 2^34 frames of 4096 bytes: 64 TiB.
#define MAXMEM_PFN 0x400000000UL	/* end-of-RAM clip, in page frames */

struct e820map {
	u32 nr_map;
	e820entry map[E820MAX];
} __attribute__((packed));
// 4 bytes of count and 2560 of entries, with no padding between them.
static_assert(sizeof(e820map) == 2564);

__BEGIN_C
extern e820map e820;
extern e820map e820_saved;
extern int userdef;
extern u64 e820_kernel_end;
// Lowest address for PCI memory, set from the largest gap below 4 GB.
extern unsigned long pci_mem_start;

const char *default_machine_specific_memory_setup(void);
void setup_memory_map(void);
void e820_add_region(u64 start, u64 size, int type);
void e820_print_map(const char *who);
int sanitize_e820_map(e820entry *biosmap, int max_nr_map, u32 *pnr_map);
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 e820_update_range_saved(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype);
void update_e820(void);
void parse_e820_ext(setup_data *data, unsigned long pa_data);
void finish_e820_parsing(void);
int e820_any_mapped(u64 start, u64 end, unsigned type);
int e820_all_mapped(u64 start, u64 end, unsigned type);
u64 find_e820_area(u64 start, u64 end, u64 size, u64 align);
u64 find_e820_area_size(u64 start, u64 *sizep, u64 align);
u64 early_reserve_e820(u64 startt, u64 sizet, u64 align);
unsigned long e820_end_of_ram_pfn(void);
unsigned long e820_end_of_low_ram_pfn(void);
void e820_register_active_regions(int nid, unsigned long start_pfn, unsigned long end_pfn);
void e820_reserve_resources(void);
void e820_reserve_resources_late(void);
void e820_setup_gap(void);

// The second argument is an end address here, but a size in e820_add_region and e820_update_range.
// Both are u64, so the compiler does not notice a mix-up.
void reserve_early(u64 start, u64 end, const char *name);
void reserve_early_overlap_ok(u64 start, u64 end, const char *name);
void free_early(u64 start, u64 end);
void early_res_to_bootmem(u64 start, u64 end);
__END_C
