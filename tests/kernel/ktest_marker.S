/* Marks the in-kernel test objects, so the test image is never empty of them. */
	.section .rodata
	.globl vorix_ktest_image
vorix_ktest_image:
	.byte 1
