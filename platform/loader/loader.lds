/* The loader: one 32-bit image linked and loaded at 1 MB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
	. = 0x100000;
	_loader_start = .;
	.text : {
		KEEP(*(.multiboot))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		__bss_end = .;
	}
	_loader_end = .;

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.gnu.property)
		*(.init_array*) *(.ctors*)
	}
}

/* The image goes at 16 MB; the loader must stay below it. */
ASSERT(_loader_end <= 0x800000, "loader too large")
