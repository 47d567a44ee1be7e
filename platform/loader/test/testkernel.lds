/* Laid out like the kernel image: linked at 0xffffffff81000000, physical
 * 0x1000000, entered at its first byte, with a segment linked at 0 (as the
 * per-CPU data is) and a large BSS. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

KERNEL_MAP = 0xffffffff80000000;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	percpu PT_LOAD FLAGS(6);
	bss PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0xffffffff81000000;
	_text = .;
	.text : AT(ADDR(.text) - KERNEL_MAP) {
		KEEP(*(.head.text))
		*(.text .text.*)
		*(.rodata .rodata.*)
	} :text

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - KERNEL_MAP) {
		*(.data .data.[!.]*)
	} :data

	. = ALIGN(4096);
	__per_cpu_load = .;
	.data..percpu 0 : AT(__per_cpu_load - KERNEL_MAP) {
		KEEP(*(.data..percpu))
	} :percpu
	. = __per_cpu_load + SIZEOF(.data..percpu);

	. = ALIGN(4096);
	.bss : AT(ADDR(.bss) - KERNEL_MAP) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		__bss_stop = .;
	} :bss
	_end = .;

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.gnu.property)
		*(.dynsym) *(.dynstr) *(.gnu.hash) *(.hash) *(.interp) *(.dynamic)
	}
}
