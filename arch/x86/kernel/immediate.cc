// Patching one immediate-value site on x86-64 while other processors may
// be running it. A breakpoint first covers the instruction; a processor
// that hits it runs a copy of the old instruction in a bypass area and
// comes back after the site. Once every processor has serialised, the
// immediate is rewritten, every processor serialises again and the
// breakpoint goes. No processor ever runs a half-written immediate.
#include "vorix/immediate.h"

#include "asm/alternative.h"
#include "asm/cpuid.h"
#include "asm/kdebug.h"
#include "asm/ptrace.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/smp.h"
#include "vorix/string.h"

#define BREAKPOINT_INSTRUCTION 0xcc
#define MAX_INSN_SIZE 10

// Ten bytes that take the old instruction and no-ops, then a breakpoint.
asm(".pushsection .text\n"
    ".globl imv_bypass_area\n"
    "imv_bypass_area:\n\t"
    ".fill 10, 1, 0x90\n\t"
    "int3\n"
    ".popsection\n");

extern "C" {
extern u8 imv_bypass_area[];
}

namespace {

unsigned long bypass_eip, bypass_after_int3, target_after_int3, after_imv;

}  // namespace

extern "C" int imv_notifier(notifier_block *, unsigned long val, void *data)
{
	die_args *args = (die_args *)data;
	if (!args->regs || user_mode(args->regs) || val != DIE_INT3)
		return 0;
	regs_frame *regs = args->regs;
	if (regs->ip == READ_ONCE(target_after_int3)) {
		regs->ip = READ_ONCE(bypass_eip);
		return NOTIFY_STOP;
	}
	if (regs->ip == READ_ONCE(bypass_after_int3)) {
		regs->ip = READ_ONCE(after_imv);
		return NOTIFY_STOP;
	}
	return 0;
}

namespace {

notifier_block imv_notify = {
	.notifier_call = imv_notifier,
	.next = nullptr,
	.priority = 0x7fffffff,
};

}  // namespace

extern "C" void imv_synchronize_core(void *)
{
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
}

namespace {

// The write, then every processor serialises (a failure is fatal); twice,
// as text_poke_smp does and for the same reason.
void poke_everywhere(void *addr, const void *bytes, size_t len)
{
	for (int pass = 0; pass < 2; pass++) {
		text_poke(addr, bytes, len);
		BUG_ON(on_each_cpu(imv_synchronize_core, nullptr, 1) < 0);
	}
}

}  // namespace

// Context: imv_mutex and text_mutex held, CPU hotplug held off.
extern "C" int arch_imv_update(const imv_site *site, int early)
{
	u8 *imm = (u8 *)site->imm_addr;
	u8 *insn = imm - (site->insn_size - site->imm_size);
	if (!early && *insn == BREAKPOINT_INSTRUCTION) {
		printk(KERN_WARNING "Immediate value in conflict with kprobe. Variable at %p, instruction at %p, "
				    "size %hu\n",
		       (void *)site->var_addr, (void *)site->imm_addr, (unsigned short)site->imm_size);
		return -EBUSY;
	}
	switch (site->imm_size) {
	case 1:
	case 2:
	case 4:
	case 8:
		break;
	default:
		return -EINVAL;
	}
	if (!memcmp(imm, (const void *)site->var_addr, site->imm_size))
		return 0;
	if (early) {
		text_poke_early(imm, (const void *)site->var_addr, site->imm_size);
		return 0;
	}
	// The bypass copy holds ten bytes: a longer instruction cannot be
	// patched safely, and the build never emits one.
	if (site->insn_size > MAX_INSN_SIZE || site->insn_size < site->imm_size) {
		WARN_ON_AT(1, "arch/x86/kernel/immediate.cc", __LINE__);
		return -EINVAL;
	}
	WRITE_ONCE(bypass_eip, (unsigned long)imv_bypass_area);
	WRITE_ONCE(bypass_after_int3, (unsigned long)imv_bypass_area + MAX_INSN_SIZE + 1);
	WRITE_ONCE(after_imv, site->imm_addr + site->imm_size);

	u8 copy[MAX_INSN_SIZE];
	memcpy(copy, insn, site->insn_size);
	add_nops(copy + site->insn_size, MAX_INSN_SIZE - site->insn_size);
	// Every processor must run this copy, not the last update's.
	poke_everywhere(imv_bypass_area, copy, MAX_INSN_SIZE);

	WRITE_ONCE(target_after_int3, (unsigned long)insn + 1);
	(void)register_die_notifier(&imv_notify);

	// After each write every processor has serialised: none still runs
	// the bytes before it, in particular none meets the breakpoint after
	// the die notifier has gone.
	static const u8 int3 = BREAKPOINT_INSTRUCTION;
	poke_everywhere(insn, &int3, 1);
	poke_everywhere(imm, (const void *)site->var_addr, site->imm_size);
	poke_everywhere(insn, copy, 1);
	// No processor can still be between the breakpoint and the bypass.
	synchronize_sched();
	(void)unregister_die_notifier(&imv_notify);
	return 0;
}
