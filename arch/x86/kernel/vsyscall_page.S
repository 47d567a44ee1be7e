/* The vsyscall page: code and the time record that every 64-bit process
 * reaches at 0xffffffffff600000 without entering the kernel. The kernel
 * links the page into its data and writes the record through that
 * mapping; user space sees the same frame read-only through the fixed
 * map. Everything inside refers to the page RIP-relatively, so the code
 * runs at either address. The entry offsets are a fixed user interface. */

#define NSEC_PER_SEC 1000000000
#define NR_gettimeofday 96
#define NR_time 201
#define PER_CPU_SEG 0x7b
/* The counter register of the HPET's user mapping, the page below. */
#define HPET_USER_COUNTER 0xffffffffff5ff0f0

/* Record fields (offsets from __vsyscall_gtod_data). */
#define G_SEQ 0
#define G_WALL_SEC 32
#define G_WALL_NSEC 40
#define G_MODE 44
#define G_TZ 48
#define G_CLOCK_READ 56
#define G_CYCLE_BASE 64
#define G_CYCLE_MASK 72
#define G_CYCLE_MULT 80
#define G_CYCLE_SHIFT 84

#define G(f) (__vsyscall_gtod_data + G_##f)(%rip)

	.section .data..page_aligned, "aw"
	.balign 4096
	.globl vsyscall_page
vsyscall_page:

/* vgettimeofday(tv, tz) -> 0 */
	.org 0x000
	.globl vgettimeofday
vgettimeofday:
	push	%rbx
	push	%r12
	push	%r13
	mov	%rdi, %r12
	mov	%rsi, %r13
	test	%r12, %r12
	jz	.Ltz
	cmpl	$2, G(MODE)
	jne	.Lprecise
	/* Coarse mode: tick-granular, millisecond resolution, no counter. */
.Lcoarse:
	mov	G(WALL_SEC), %rax
	mov	G(WALL_NSEC), %ecx
	mov	G(WALL_SEC), %rdx
	mov	G(WALL_NSEC), %esi
	cmp	%rax, %rdx
	jne	.Lcoarse
	cmp	%ecx, %esi
	jne	.Lcoarse
	mov	%rax, (%r12)
	mov	%ecx, %eax
	xor	%edx, %edx
	mov	$1000000, %ecx
	div	%ecx
	imul	$1000, %eax, %eax
	mov	%rax, 8(%r12)
	jmp	.Ltz
.Lprecise:
	mov	G(SEQ), %ebx
	test	$1, %ebx
	jz	1f
	pause
	jmp	.Lprecise
1:	mov	G(CLOCK_READ), %rax
	test	%rax, %rax
	jz	.Lsyscall
	cmpl	$0, G(MODE)
	je	.Lsyscall
	call	*%rax
	sub	G(CYCLE_BASE), %rax
	and	G(CYCLE_MASK), %rax
	mov	G(CYCLE_MULT), %ecx
	mul	%rcx
	mov	G(CYCLE_SHIFT), %ecx
	shrd	%cl, %rdx, %rax
	mov	G(WALL_NSEC), %edx
	add	%rdx, %rax
	mov	G(WALL_SEC), %rsi
	cmp	G(SEQ), %ebx
	jne	.Lprecise
2:	cmp	$NSEC_PER_SEC, %rax
	jb	3f
	sub	$NSEC_PER_SEC, %rax
	inc	%rsi
	jmp	2b
3:	mov	%rsi, (%r12)
	xor	%edx, %edx
	mov	$1000, %ecx
	div	%rcx
	mov	%rax, 8(%r12)
	jmp	.Ltz
.Lsyscall:
	mov	%r12, %rdi
	xor	%esi, %esi
	mov	$NR_gettimeofday, %eax
	syscall
.Ltz:
	test	%r13, %r13
	jz	4f
	mov	G(TZ), %rax
	mov	%rax, (%r13)
4:	xor	%eax, %eax
	pop	%r13
	pop	%r12
	pop	%rbx
	ret

/* Counter readers, reached through the record's clock_read. */
	.org 0x140
	.globl vread_tsc_user
vread_tsc_user:
	mfence
	lfence
	rdtsc
	mfence
	lfence
	shl	$32, %rdx
	or	%rdx, %rax
	/* Never earlier than the last accumulation: time does not go back
	 * when this CPU's counter lags another's. */
	mov	G(CYCLE_BASE), %rdx
	cmp	%rdx, %rax
	cmovb	%rdx, %rax
	ret

	.org 0x16b
	.globl vread_hpet_user
vread_hpet_user:
	movl	HPET_USER_COUNTER, %eax
	ret

	.org 0x180
	.globl __vsyscall_gtod_data
__vsyscall_gtod_data:
	.fill	120, 1, 0

/* vtime(t) -> seconds */
	.org 0x400
	.globl vtime
vtime:
	cmpl	$0, G(MODE)
	jne	1f
	mov	$NR_time, %eax
	syscall
	ret
1:	push	%rbx
	mov	%rdi, %rbx
	sub	$16, %rsp
	mov	%rsp, %rdi
	xor	%esi, %esi
	call	vgettimeofday
	mov	(%rsp), %rax
	add	$16, %rsp
	test	%rbx, %rbx
	jz	2f
	mov	%rax, (%rbx)
2:	pop	%rbx
	ret

/* vgetcpu(cpu, node, cache) -> 0 */
	.org 0x800
	.globl vgetcpu
vgetcpu:
	mov	%rdx, %r8
	test	%r8, %r8
	jz	1f
	mov	__jiffies(%rip), %r9
	cmp	(%r8), %r9
	jne	1f
	mov	8(%r8), %rax
	jmp	4f
1:	cmpl	$1, vgetcpu_mode(%rip)
	jne	2f
	rdtscp
	mov	%ecx, %eax
	jmp	3f
2:	mov	$PER_CPU_SEG, %eax
	lsl	%ax, %eax
3:	mov	%eax, %eax
	test	%r8, %r8
	jz	4f
	/* The tick read before the CPU was: a tick since may have moved us. */
	mov	%r9, (%r8)
	mov	%rax, 8(%r8)
4:	test	%rdi, %rdi
	jz	5f
	mov	%eax, %ecx
	and	$0xfff, %ecx
	mov	%ecx, (%rdi)
5:	test	%rsi, %rsi
	jz	6f
	shr	$12, %eax
	mov	%eax, (%rsi)
6:	xor	%eax, %eax
	ret

	.org 0x870
	.globl vgetcpu_mode
vgetcpu_mode:
	.long	0
	.org 0x880
	.globl __jiffies
__jiffies:
	.quad	0

	.org 0x1000
	.globl vsyscall_page_end
vsyscall_page_end:

	.section .note.GNU-stack, "", @progbits
