// The first C code: runs on the boot page tables with only the kernel
// mapping and the first gigabyte of the direct mapping, before any
// allocator, console or exception handling exists.
#include "asm/bootparam.h"
#include "asm/desc.h"
#include "asm/e820.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/sections.h"
#include "asm/segment.h"
#include "asm/setup.h"
#include "asm/thread_info.h"
#include "vorix/signal.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
extern u64 init_level4_pgt[512];
extern char early_idt_handlers[32][16];
[[noreturn]] void start_kernel(void);
void cleanup_highmap(void);
void reserve_trampoline_memory(void);
void dump_stack(void);

// The initial task's stack; its thread record lives at the base.
__attribute__((section(".data..init_task"), aligned(THREAD_SIZE))) u8 init_thread_union[THREAD_SIZE];

struct boot_params boot_params;
unsigned long max_pfn_mapped;

gate_desc idt_table[NR_VECTORS] __aligned(4096);
desc_ptr idt_descr = {NR_VECTORS * 16 - 1, (unsigned long)idt_table};
}

static void __init clear_bss(void)
{
	memset(__bss_start, 0, (unsigned long)__bss_stop - (unsigned long)__bss_start);
}

static void __init copy_bootdata(const char *real_mode_data)
{
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	u32 cmd = boot_params.hdr.cmd_line_ptr;
	if (cmd) {
		memcpy(boot_command_line, __va(cmd), COMMAND_LINE_SIZE);
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

extern "C" [[noreturn]] void __init x86_64_start_kernel(char *real_mode_data)
{
	clear_bss();

	// The initial task runs kernel code only: its user-access limit is
	// the whole address space.
	((thread_info *)init_thread_union)->addr_limit.seg = ~0UL;
	// Every task is forked from this one: a restart_syscall with nothing
	// to restart must find the refusal, not a null function.
	((thread_info *)init_thread_union)->restart.fn = do_no_restart_syscall;
	// Forked stacks get theirs in fork; the first stack is not forked.
	*(unsigned long *)((thread_info *)init_thread_union + 1) = STACK_END_MAGIC;

	// Drop the identity mapping of low memory; from now on physical
	// memory is reached through the direct mapping only.
	init_level4_pgt[0] = 0;
	write_cr3(read_cr3());

	max_pfn_mapped = 0x20000;	/* 512 MB */
	cleanup_highmap();

	for (int i = 0; i < 32; i++)
		pack_gate(&idt_table[i], GATE_INTERRUPT, (unsigned long)early_idt_handlers[i], 0, 0,
			  __KERNEL_CS);
	native_load_idt(&idt_descr);

	if (console_loglevel == 10)
		early_printk("Kernel alive\n");

	x86_64_start_reservations(real_mode_data);
}

extern "C" [[noreturn]] void __init x86_64_start_reservations(char *real_mode_data)
{
	copy_bootdata((const char *)__va((unsigned long)real_mode_data));

	reserve_trampoline_memory();
	reserve_early(__pa_symbol(&_text), __pa_symbol(&__bss_stop), "TEXT DATA BSS");

	if (boot_params.hdr.type_of_loader && boot_params.hdr.ramdisk_image) {
		u64 start = boot_params.hdr.ramdisk_image;
		u64 size = boot_params.hdr.ramdisk_size;
		u64 end = ALIGN(start + size, (u64)PAGE_SIZE);
		reserve_early(start, end, "RAMDISK");
	}

	reserve_ebda_region();
	start_kernel();
}

#define BIOS_LOWMEM_KILOBYTES 0x413
#define BIOS_EBDA_SEGMENT 0x40e
#define BIOS_END 0x100000UL
#define LOWMEM_CAP 0x9f000UL

extern "C" void __init reserve_ebda_region(void)
{
	unsigned long lowmem = *(volatile u16 *)__va(BIOS_LOWMEM_KILOBYTES);
	unsigned long ebda = *(volatile u16 *)__va(BIOS_EBDA_SEGMENT);
	lowmem <<= 10;
	ebda <<= 4;

	// Trust the EBDA pointer when it lies within 64 KB below the reported
	// end of base memory.
	if (lowmem - ebda <= 0x10000)
		lowmem = ebda;
	if (ebda == 0 && lowmem >= LOWMEM_CAP)
		lowmem = LOWMEM_CAP;
	if (lowmem == 0 || lowmem >= BIOS_END)
		lowmem = LOWMEM_CAP;

	reserve_early_overlap_ok(lowmem, BIOS_END, "BIOS reserved");
}

// Vectors whose processor-pushed frame carries an error code.
static bool early_vector_has_error_code(unsigned long v)
{
	return v == 8 || (v >= 10 && v <= 14) || v == 17;
}

extern "C" void early_exception_report(unsigned long *frame, unsigned long vector, int depth)
{
	unsigned long error = 0;
	if (early_vector_has_error_code(vector))
		error = *frame++;
	unsigned long rip = frame[0], cs = frame[1];

	early_printk("PANIC: early exception %02lx rip %lx:%lx error %lx cr2 %lx\n", vector, cs, rip,
		     error, read_cr2());
	if (depth < 2) {
		char sym[KSYM_SYMBOL_LEN];
		dump_stack();
		sprint_symbol(sym, rip);
		early_printk("RIP %s\n", sym);
	}
	for (;;)
		native_halt();
}
