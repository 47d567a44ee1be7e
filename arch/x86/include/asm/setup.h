#pragma once
// Architecture start-up interfaces.
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
[[noreturn]] void x86_64_start_kernel(char *real_mode_data);
[[noreturn]] void x86_64_start_reservations(char *real_mode_data);
void reserve_ebda_region(void);
void setup_arch(char **cmdline_p);
void *extend_brk(size_t size, size_t align);
void reserve_standard_io_resources(void);

extern unsigned long max_pfn_mapped, max_low_pfn_mapped;
extern unsigned long max_pfn, max_low_pfn, num_physpages;
extern void *high_memory;
extern unsigned long bdinfo_start;
extern int bootloader_type, bootloader_version;
extern u16 saved_video_mode;
extern dev_t ROOT_DEV;
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern int rd_image_start, rd_prompt, rd_doload;
extern unsigned long root_mountflags;
extern unsigned long _brk_start, _brk_end;
__END_C
