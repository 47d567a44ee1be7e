/* The 64-bit vDSO: one read-only, executable load segment holding the
 * headers, the dynamic tables, the address slots and the code, linked at
 * the top of the address space and usable wherever it is mapped. */
SECTIONS
{
	. = 0xffffffffff700000 + SIZEOF_HEADERS;
	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.note : { *(.note.*) } :text :note
	.dynamic : { *(.dynamic) } :text :dynamic
	.rodata : { *(.rodata*) } :text
	.vdso_vars : { *(.vdso_vars) } :text
	.text : { *(.text*) } :text
	/DISCARD/ : { *(.data*) *(.bss*) *(.eh_frame*) *(.comment) *(.got*) *(.plt*) }
}

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
}

VERSION
{
	VORIX_2.6 {
	global:
		clock_gettime;
		__vdso_clock_gettime;
		gettimeofday;
		__vdso_gettimeofday;
		getcpu;
		__vdso_getcpu;
	local: *;
	};
}
