/* Slow paths of the reader/writer spinlock's inline fast paths: the lock
 * word is in %rdi; each returns with the lock taken. */
#include "vorix/linkage.h"

#define RW_LOCK_BIAS 0x01000000

	.text
ENTRY(__write_lock_failed)
	lock addl $RW_LOCK_BIAS, (%rdi)
1:	pause
	cmpl	$RW_LOCK_BIAS, (%rdi)
	jne	1b
	lock subl $RW_LOCK_BIAS, (%rdi)
	jnz	__write_lock_failed
	ret
END(__write_lock_failed)

ENTRY(__read_lock_failed)
	lock incl (%rdi)
1:	pause
	cmpl	$1, (%rdi)
	js	1b
	lock decl (%rdi)
	js	__read_lock_failed
	ret
END(__read_lock_failed)
