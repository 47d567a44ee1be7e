/* The 32-bit vDSO: one page linked at 0, its entry points at the fixed
 * offsets the kernel and the signal frames rely on. */
ENTRY(__kernel_vsyscall)
SECTIONS
{
	. = SIZEOF_HEADERS;
	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.note : { *(.note.*) } :text :note
	.dynamic : { *(.dynamic) } :text :dynamic
	. = 0x400;
	.text.sigreturn : { *(.text.sigreturn) } :text
	. = 0x410;
	.text.rt_sigreturn : { *(.text.rt_sigreturn) } :text
	. = 0x420;
	.text.vsyscall : { *(.text.vsyscall) } :text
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
	VORIX_2.5 {
	global:
		__kernel_vsyscall;
		__kernel_sigreturn;
		__kernel_rt_sigreturn;
	local: *;
	};
}
