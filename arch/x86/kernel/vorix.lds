/* The kernel image: linked at 0xffffffff81000000, loaded at physical
 * 0x1000000 (or that plus a multiple of 2 MB), entered at its first byte. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

KERNEL_MAP = 0xffffffff80000000;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	percpu PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(7);
	bss PT_LOAD FLAGS(6);
	note PT_NOTE FLAGS(0);
}

SECTIONS
{
	. = 0xffffffff81000000;
	_text = .;
	_stext = .;
	.text : AT(ADDR(.text) - KERNEL_MAP) {
		KEEP(*(.head.text))
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		*(.text.unlikely .text.unlikely.*)
		__kprobes_text_start = .;
		*(.kprobes.text)
		__kprobes_text_end = .;
		*(.fixup)
	} :text
	_etext = .;

	. = ALIGN(4096);
	__start_rodata = .;
	.rodata : AT(ADDR(.rodata) - KERNEL_MAP) {
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* Exported symbols (include/vorix/export.h). */
		. = ALIGN(8);
		__start___ksymtab = .;
		KEEP(*(SORT(__ksymtab)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(__ksymtab_gpl)))
		__stop___ksymtab_gpl = .;
		__start___ksymtab_gpl_future = .;
		KEEP(*(SORT(__ksymtab_gpl_future)))
		__stop___ksymtab_gpl_future = .;
		KEEP(*(__ksymtab_strings))
	} :text
	. = ALIGN(16);
	__ex_table : AT(ADDR(__ex_table) - KERNEL_MAP) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	} :text
	. = ALIGN(4);
	__bug_table : AT(ADDR(__bug_table) - KERNEL_MAP) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	} :text
	/* The build identifier, shown in /sys/kernel/notes. */
	. = ALIGN(4);
	.notes : AT(ADDR(.notes) - KERNEL_MAP) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	} :text :note
	__end_rodata = .;

	. = ALIGN(8192);
	_sdata = .;
	.data : AT(ADDR(.data) - KERNEL_MAP) {
		KEEP(*(.data..init_task))
		. = ALIGN(4096);
		*(.data..page_aligned)
		*(.data .data.[!.]*)
		. = ALIGN(64);
		*(.data..read_mostly)
		/* Immediate-value sites: written when their code is freed. */
		. = ALIGN(8);
		__start___imv = .;
		KEEP(*(__imv))
		__stop___imv = .;
	} :data
	_edata = .;

	/* Per-CPU data is linked at 0, so %gs-relative accesses use the
	 * variable's address as the offset; each processor's copy is made
	 * from the image copy at __per_cpu_load. */
	. = ALIGN(4096);
	__per_cpu_load = .;
	.data..percpu 0 : AT(__per_cpu_load - KERNEL_MAP) {
		__per_cpu_start = .;
		KEEP(*(.data..percpu..first))
		. = ALIGN(4096);
		*(.data..percpu..page_aligned)
		*(.data..percpu)
		*(.data..percpu..shared_aligned)
		__per_cpu_end = .;
	} :percpu
	. = __per_cpu_load + SIZEOF(.data..percpu);

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - KERNEL_MAP) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	} :init
	.init.data : AT(ADDR(.init.data) - KERNEL_MAP) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(16);
		__start___setup = .;
		KEEP(*(__setup))
		__stop___setup = .;
		. = ALIGN(8);
		/* The levels in order, each in the order initcalls.lds gives. */
		INCLUDE initcalls.lds
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(8);
		__x86_cpu_dev_start = .;
		KEEP(*(SORT_BY_NAME(.x86_cpu_dev.init.*)))
		__x86_cpu_dev_end = .;
		. = ALIGN(8);
		__start_ktests = .;
		KEEP(*(.ktests))
		__stop_ktests = .;
		. = ALIGN(8);
		__start_kbench = .;
		KEEP(*(.kbench))
		__stop_kbench = .;
		. = ALIGN(8);
		__initramfs_start = .;
		KEEP(*(.init.ramfs))
		__initramfs_end = .;
	} :init
	.altinstructions : AT(ADDR(.altinstructions) - KERNEL_MAP) {
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		KEEP(*(.altinstr_replacement))
	} :init
	/* Static constructors are not allowed: the table must stay empty. */
	.init_array : AT(ADDR(.init_array) - KERNEL_MAP) {
		*(.init_array .init_array.* .ctors .ctors.*)
	} :init
	. = ALIGN(4096);
	__init_end = .;

	/* The LOCK prefix sites: kept while processors may come and go,
	 * freed (whole pages) when the form is fixed at boot. */
	.smp_locks : AT(ADDR(.smp_locks) - KERNEL_MAP) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
		. = ALIGN(4096);
	} :init

	.bss : AT(ADDR(.bss) - KERNEL_MAP) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
	} :bss
	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - KERNEL_MAP) {
		__brk_base = .;
		. += 128 * 1024;
		__brk_limit = .;
	} :bss
	_end = .;

	/DISCARD/ : {
		*(.exit.text) *(.exit.data) *(.discard) *(.eh_frame) *(.eh_frame_hdr) *(.comment)
		*(.note.GNU-stack) *(.note.gnu.property) *(.gnu.hash) *(.dynsym) *(.dynstr)
	}
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed in the kernel")
ASSERT(_text == 0xffffffff81000000, "kernel must be linked at 0xffffffff81000000")
ASSERT(_end - KERNEL_MAP <= 512 * 1024 * 1024, "kernel image exceeds the 512 MB kernel mapping")
