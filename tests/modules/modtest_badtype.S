/* A relocation of a type the loader does not apply (GOT32). */
	.text
	.globl modtest_badtype_target
modtest_badtype_target:
	ret

	.data
	.reloc ., R_X86_64_GOT32, modtest_badtype_target
	.long 0
	.section .note.GNU-stack, "", @progbits
