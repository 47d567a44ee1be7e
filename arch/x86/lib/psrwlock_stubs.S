/* Entry stubs of the priority-sifting rwlock's slow paths: an inline
 * fast path leaves the state its failed compare-and-exchange saw in eax
 * and the lock in rsi; the routine wants the value first. */
#include "vorix/linkage.h"

.macro psrw_stub name
ENTRY(asm_\name)
	movl	%eax, %edi
	jmp	\name
.endm

	.text
	psrw_stub _psread_lock_slow
	psrw_stub _psread_lock_interruptible_slow
	psrw_stub _psread_trylock_slow
	psrw_stub _psread_lock_slow_inatomic
	psrw_stub _psread_trylock_slow_inatomic
	psrw_stub _psread_lock_slow_bh
	psrw_stub _psread_trylock_slow_bh
	psrw_stub _psread_lock_slow_irq
	psrw_stub _psread_trylock_slow_irq
	psrw_stub _pswrite_lock_slow
	psrw_stub _pswrite_lock_interruptible_slow
	psrw_stub _pswrite_trylock_slow
	psrw_stub _pswrite_unlock_slow
	psrw_stub _psrwlock_wakeup
