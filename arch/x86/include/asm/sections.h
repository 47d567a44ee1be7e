#pragma once
// Linker-script symbols of the image layout.
#include "vorix/compiler.h"

__BEGIN_C
extern char _text[], _etext[], _sdata[], _edata[], __bss_start[], __bss_stop[], _end[];
extern char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern char __start_rodata[], __end_rodata[];
extern char __brk_base[], __brk_limit[];
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern char __initramfs_start[], __initramfs_end[];
__END_C

// Physical address of a kernel-image symbol.
#define __pa_symbol(x) __phys_addr((unsigned long)(x))
