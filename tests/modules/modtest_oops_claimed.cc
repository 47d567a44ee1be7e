// A module that claims every oops report on the die chain, then
// dereferences a null pointer in its start function: the report asks for
// no signal, and the crash kernel must still take over.
#include "asm/kdebug.h"
#include "vorix/module.h"

static int claim_oops(notifier_block *, unsigned long val, void *)
{
	return val == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
}

static notifier_block claim_nb = {.notifier_call = claim_oops};

static int modtest_oops_claimed_init(void)
{
	register_die_notifier(&claim_nb);
	volatile int *p = nullptr;
	return *p;
}

module_init(modtest_oops_claimed_init);
