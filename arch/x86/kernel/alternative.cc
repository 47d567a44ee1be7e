// Run-time code patching: alternative instructions chosen for the boot
// processor's features, LOCK prefixes that follow the number of online
// processors, and writes into live, write-protected text.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/alternative.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/fixmap.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "asm/traps.h"
#include "vorix/smp.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/extable.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

#define VSYSCALL_START_ADDR 0xffffffffff600000UL
#define VSYSCALL_END_ADDR 0xffffffffffe00000UL

extern "C" {
int smp_alt_once;
int noreplace_smp;
int debug_alternative;
extern char _text[], _etext[];
extern char vsyscall_page[];
DEFINE_MUTEX(text_mutex);
}

static int smp_mode = 1;

boot_flag("smp-alt-boot", smp_alt_once, 1);

boot_flag("debug-alternative", debug_alternative, 1);

boot_flag("noreplace-smp", noreplace_smp, 1);

#define DPRINTK(fmt, ...)                                             \
	do {                                                          \
		if (debug_alternative)                                \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);        \
	} while (0)

static const u8 p6_nops[ASM_NOP_MAX][ASM_NOP_MAX] = {
	{0x90},
	{0x66, 0x90},
	{0x0f, 0x1f, 0x00},
	{0x0f, 0x1f, 0x40, 0x00},
	{0x0f, 0x1f, 0x44, 0x00, 0x00},
	{0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
	{0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
	{0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
};

static const u8 k8_nops[ASM_NOP_MAX][ASM_NOP_MAX] = {
	{0x90},
	{0x66, 0x90},
	{0x66, 0x66, 0x90},
	{0x66, 0x66, 0x66, 0x90},
	{0x66, 0x66, 0x90, 0x66, 0x90},
	{0x66, 0x66, 0x90, 0x66, 0x66, 0x90},
	{0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90},
	{0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90},
};

extern "C" {
void add_nops(void *insns, unsigned int len)
{
	const u8 (*nops)[ASM_NOP_MAX] = boot_cpu_data.vendor == X86_VENDOR_INTEL ? p6_nops : k8_nops;
	u8 *p = (u8 *)insns;
	while (len > 0) {
		unsigned int noplen = len < ASM_NOP_MAX ? len : ASM_NOP_MAX;
		memcpy(p, nops[noplen - 1], noplen);
		p += noplen;
		len -= noplen;
	}
}

static void sync_core(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid(1, &eax, &ebx, &ecx, &edx);
}

// Text that is still writable: at boot, or a module before it runs.
void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	memcpy(addr, opcode, len);
	sync_core();
	local_irq_restore(flags);
	return addr;
}

void apply_alternatives(alt_instr *start, alt_instr *end)
{
	u8 insnbuf[254];

	DPRINTK("%s: alt table %p -> %p\n", "apply_alternatives", start, end);
	for (alt_instr *a = start; a < end; a++) {
		BUG_ON(a->replacementlen > a->instrlen);
		BUG_ON(a->instrlen == 255);
		if (!boot_cpu_has(a->cpuid))
			continue;
		u8 *instr = a->instr;
		unsigned long ia = (unsigned long)instr;
		if (ia >= VSYSCALL_START_ADDR && ia < VSYSCALL_END_ADDR) {
			// Not mapped yet at boot: write the page's image instead.
			instr = (u8 *)__va(__pa(vsyscall_page) + (ia - VSYSCALL_START_ADDR));
			DPRINTK("%s: vsyscall fixup: %p => %p\n", "apply_alternatives", a->instr, instr);
		}
		memcpy(insnbuf, a->replacement, a->replacementlen);
		add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
		text_poke_early(instr, insnbuf, a->instrlen);
	}
}

// The two mapping slots are shared by every processor. text_mutex keeps
// ordinary patchers apart, but a probe hit from a post-handler is disarmed
// in exception context without it, and must not map its page into a slot
// another processor is writing through.
static raw_spinlock_t text_poke_lock = __RAW_SPIN_LOCK_UNLOCKED;

// Through a temporary mapping of the page(s), so that write-protected
// text can be changed; the caller holds text_mutex for shared text.
void *text_poke(void *addr, const void *opcode, size_t len)
{
	unsigned long a = (unsigned long)addr;
	page *pages[2];

	if (!core_kernel_text(a)) {
		pages[0] = vmalloc_to_page(addr);
		pages[1] = vmalloc_to_page((char *)addr + PAGE_SIZE);
	} else {
		pages[0] = virt_to_page(addr);
		// The image's text pages are reserved; another page here is not
		// kernel text.
		WARN_ON_AT(!PageReserved(pages[0]), "arch/x86/kernel/alternative.cc", __LINE__);
		pages[1] = virt_to_page((char *)addr + PAGE_SIZE);
	}
	BUG_ON(!pages[0]);

	unsigned long flags;
	local_irq_save(flags);
	do_raw_spin_lock(&text_poke_lock);
	set_fixmap(FIX_TEXT_POKE0, (phys_addr_t)page_to_pfn(pages[0]) << PAGE_SHIFT);
	if (pages[1])
		set_fixmap(FIX_TEXT_POKE1, (phys_addr_t)page_to_pfn(pages[1]) << PAGE_SHIFT);
	char *vaddr = (char *)fix_to_virt(FIX_TEXT_POKE0);
	memcpy(&vaddr[a & ~PAGE_MASK], opcode, len);
	clear_fixmap(FIX_TEXT_POKE0);
	if (pages[1])
		clear_fixmap(FIX_TEXT_POKE1);
	__flush_tlb_one(fix_to_virt(FIX_TEXT_POKE0));
	__flush_tlb_one(fix_to_virt(FIX_TEXT_POKE1));
	sync_core();
	for (size_t i = 0; i < len; i++)
		BUG_ON(((u8 *)addr)[i] != ((const u8 *)opcode)[i]);
	do_raw_spin_unlock(&text_poke_lock);
	local_irq_restore(flags);
	return addr;
}
}

static void text_poke_sync_one(void *) { sync_core(); }

// Cross-modifying code: a processor may go on running bytes it fetched
// before the write until it executes a serialising instruction, so each
// one runs CPUID before the patcher goes on. The bytes are then written a
// second time and every processor serialises again: a processor whose
// fetch of the old bytes overlapped the first write (an emulator that was
// translating the page then keeps its translation) has that copy of the
// old bytes retired by the second. Writing the same bytes again is
// harmless to a processor already running them.
void *text_poke_smp(void *addr, const void *opcode, size_t len)
{
	for (int pass = 0; pass < 2; pass++) {
		text_poke(addr, opcode, len);
		BUG_ON(on_each_cpu(text_poke_sync_one, nullptr, 1) < 0);
	}
	return addr;
}
// One registered text range with its lock sites.
struct smp_alt_module {
	module *mod;
	char *name;
	u8 **locks;
	u8 **locks_end;
	u8 *text;
	u8 *text_end;
	list_head next;
};
static LIST_HEAD(smp_alt_modules);
static DEFINE_MUTEX(smp_alt);

static void alternatives_smp_lock(u8 **start, u8 **end, u8 *text, u8 *text_end)
{
	static const u8 lock = 0xf0;
	mutex_lock(&text_mutex);
	for (u8 **ptr = start; ptr < end; ptr++) {
		if (*ptr < text || *ptr > text_end)
			continue;
		text_poke(*ptr, &lock, 1);
	}
	mutex_unlock(&text_mutex);
}

extern "C" {
void alternatives_smp_unlock(u8 **start, u8 **end, u8 *text, u8 *text_end)
{
	// The CS segment prefix: the instruction means the same without LOCK.
	// Not DS, which may still hold a user selector in the kernel: an
	// emulator that adds an override's base in 64-bit mode would move the
	// access by the user's segment base. CS is always the kernel's own.
	static const u8 cs = 0x2e;
	if (noreplace_smp)
		return;
	mutex_lock(&text_mutex);
	for (u8 **ptr = start; ptr < end; ptr++) {
		if (*ptr < text || *ptr > text_end)
			continue;
		text_poke(*ptr, &cs, 1);
	}
	mutex_unlock(&text_mutex);
}

void alternatives_smp_module_add(module *mod, char *name, void *locks, void *locks_end, void *text,
				 void *text_end)
{
	if (noreplace_smp)
		return;
	if (smp_alt_once) {
		if (boot_cpu_has(X86_FEATURE_UP))
			alternatives_smp_unlock((u8 **)locks, (u8 **)locks_end, (u8 *)text, (u8 *)text_end);
		return;
	}
	auto *smp = (smp_alt_module *)kzalloc(sizeof(smp_alt_module), GFP_KERNEL);
	if (!smp)
		return;	/* the range keeps its LOCK prefixes */
	smp->mod = mod;
	smp->name = name;
	smp->locks = (u8 **)locks;
	smp->locks_end = (u8 **)locks_end;
	smp->text = (u8 *)text;
	smp->text_end = (u8 *)text_end;
	DPRINTK("%s: locks %p -> %p, text %p -> %p, name %s\n", "alternatives_smp_module_add", smp->locks,
		smp->locks_end, smp->text, smp->text_end, smp->name);
	mutex_lock(&smp_alt);
	list_add_tail(&smp->next, &smp_alt_modules);
	if (boot_cpu_has(X86_FEATURE_UP))
		alternatives_smp_unlock(smp->locks, smp->locks_end, smp->text, smp->text_end);
	mutex_unlock(&smp_alt);
}

void alternatives_smp_module_del(module *mod)
{
	if (smp_alt_once || noreplace_smp)
		return;
	mutex_lock(&smp_alt);
	smp_alt_module *item;
	list_for_each_entry(item, &smp_alt_modules, next) {
		if (mod != item->mod)
			continue;
		list_del(&item->next);
		mutex_unlock(&smp_alt);
		DPRINTK("%s: %s\n", "alternatives_smp_module_del", item->name);
		kfree(item);
		return;
	}
	mutex_unlock(&smp_alt);
}

void alternatives_smp_switch(int smp)
{
	if (noreplace_smp || smp_alt_once)
		return;
	BUG_ON(!smp && num_online_cpus() > 1);

	mutex_lock(&smp_alt);
	if (smp == smp_mode) {
		mutex_unlock(&smp_alt);
		return;
	}
	smp_alt_module *mod;
	if (smp) {
		printk(KERN_INFO "SMP alternatives: switching to SMP code\n");
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		clear_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
		list_for_each_entry(mod, &smp_alt_modules, next)
			alternatives_smp_lock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	} else {
		printk(KERN_INFO "SMP alternatives: switching to UP code\n");
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		set_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
		list_for_each_entry(mod, &smp_alt_modules, next)
			alternatives_smp_unlock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	}
	smp_mode = smp;
	mutex_unlock(&smp_alt);
}

int alternatives_smp_mode(void) { return smp_mode; }

void __init alternative_instructions(void)
{
	stop_nmi();
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	unsigned int possible = (unsigned int)cpumask_weight(cpu_possible_mask);
	if (possible <= 1)
		smp_alt_once = 1;
	if (smp_alt_once) {
		if (possible == 1) {
			printk(KERN_INFO "SMP alternatives: switching to UP code\n");
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
			set_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
			alternatives_smp_unlock(__smp_locks, __smp_locks_end, (u8 *)_text, (u8 *)_etext);
			smp_mode = 0;
		}
	} else {
		alternatives_smp_module_add(nullptr, (char *)"core kernel", __smp_locks, __smp_locks_end, _text,
					    _etext);
		if (cpumask_weight(cpu_present_mask) == 1 || setup_max_cpus <= 1)
			alternatives_smp_switch(0);
	}
	// The table is never needed again once the form is frozen.
	if (smp_alt_once)
		free_init_pages("SMP alternatives", (unsigned long)__smp_locks,
				PAGE_ALIGN((unsigned long)__smp_locks_end));
	restart_nmi();
}
}
