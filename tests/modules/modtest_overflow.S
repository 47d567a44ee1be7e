/* A 32-bit absolute relocation to module text, which lies above 4 GB:
 * the stored word cannot hold the address. */
	.text
	.globl modtest_overflow_target
modtest_overflow_target:
	ret

	.data
	.long modtest_overflow_target
	.section .note.GNU-stack, "", @progbits
