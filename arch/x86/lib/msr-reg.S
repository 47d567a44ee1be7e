/* MSR access through a register image: eax, ecx, edx, ebx, esp (not
 * used), ebp, esi, edi, loaded before and stored after the instruction.
 * A fault leaves the image as it was and gives -EIO. */
#include "asm/asm.h"
#include "vorix/linkage.h"

#define EIO 5

.macro op_safe_regs op
ENTRY(native_\op\()_safe_regs)
	pushq	%rbx
	pushq	%rbp
	movq	%rdi, %r10		/* the image */
	movl	0(%r10), %eax
	movl	4(%r10), %ecx
	movl	8(%r10), %edx
	movl	12(%r10), %ebx
	movl	20(%r10), %ebp
	movl	24(%r10), %esi
	movl	28(%r10), %edi
1:	\op
2:	movl	%eax, 0(%r10)
	movl	%ecx, 4(%r10)
	movl	%edx, 8(%r10)
	movl	%ebx, 12(%r10)
	movl	%ebp, 20(%r10)
	movl	%esi, 24(%r10)
	movl	%edi, 28(%r10)
	xorl	%eax, %eax
3:	popq	%rbp
	popq	%rbx
	ret
	.pushsection .fixup, "ax"
4:	movl	$-EIO, %eax
	jmp	3b
	.popsection
	_ASM_EXTABLE(1b, 4b)
END(native_\op\()_safe_regs)
.endm

	.text
	op_safe_regs rdmsr
	op_safe_regs wrmsr
