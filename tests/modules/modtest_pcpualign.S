/* Per-processor data aligned above a page: the loader caps the alignment
 * of the per-processor area and loads the module. */
	.section .data..percpu, "aw", @progbits
	.balign 8192
	.globl modtest_pcpualign_word
modtest_pcpualign_word:
	.long 1
	.section .note.GNU-stack, "", @progbits
