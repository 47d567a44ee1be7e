// What start-up has set up by the time the in-kernel tests run.
#include "asm/e820.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/sections.h"
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vt_kern.h"

KTEST(command_line_saved)
{
	KEXPECT(saved_command_line != nullptr);
	KEXPECT(strstr(saved_command_line, "ktest") != nullptr);
	KEXPECT(strcmp(saved_command_line, boot_command_line) == 0);
}

KTEST(memory_map_sane)
{
	KEXPECT(e820.nr_map >= 2);
	unsigned long long ram = 0;
	for (unsigned i = 0; i < e820.nr_map; i++) {
		if (i)
			KEXPECT(e820.map[i].addr >= e820.map[i - 1].addr + e820.map[i - 1].size);
		if (e820.map[i].type == E820_RAM)
			ram += e820.map[i].size;
	}
	KEXPECT(ram >= (64ULL << 20));
	// The image itself lies in usable memory.
	KEXPECT(e820_all_mapped(__pa_symbol(_text), __pa_symbol(_end), E820_RAM));
}

KTEST(formatting_in_kernel)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%05d|%-4s|%#x|%llu", -42, "ab", 255, 18446744073709551615ULL);
	KEXPECT(strcmp(buf, "-0042|ab  |0xff|18446744073709551615") == 0);
	unsigned char ip[4] = {192, 168, 0, 1};
	snprintf(buf, sizeof(buf), "%pI4", ip);
	KEXPECT(strcmp(buf, "192.168.0.1") == 0);
}

KTEST(spinlock_round_trip)
{
	DEFINE_SPINLOCK(l);
	unsigned long flags;
	spin_lock_irqsave(&l, flags);
	KEXPECT(spin_is_locked(&l));
	KEXPECT(irqs_disabled());
	spin_unlock_irqrestore(&l, flags);
	KEXPECT(!spin_is_locked(&l));
	KEXPECT(debug_locks == 1);
}

extern "C" {
DECLARE_PER_CPU(int, cpu_number);
}
static DEFINE_PER_CPU(unsigned long, ktest_probe);

// %gs and the processor's offset reach one copy: a write through either
// is read back through the other, and the current task and processor
// number read inline are those of the offset's copy.
KTEST(per_cpu_through_gs)
{
	int cpu = percpu_read(cpu_number);
	KEXPECT(cpu == 0 && smp_processor_id() == cpu);
	KEXPECT(per_cpu(cpu_number, cpu) == cpu);
	KEXPECT(current == per_cpu(current_task, cpu));
	percpu_write(ktest_probe, 0x5a5a5a5a12345678UL);
	KEXPECT(per_cpu(ktest_probe, cpu) == 0x5a5a5a5a12345678UL);
	per_cpu(ktest_probe, cpu) = 7;
	KEXPECT(percpu_read(ktest_probe) == 7);
	int before = preempt_count();
	add_preempt_count(3);
	KEXPECT(preempt_count() == before + 3 &&
		current_thread_info()->preempt_count == before + 3);
	sub_preempt_count(3);
	KEXPECT(preempt_count() == before);
}

// The initial address space is owned by the first task and records the
// image's bounds; the VGA text console is the default console driver.
KTEST(initial_mm_and_console)
{
	KEXPECT(init_mm.owner == &init_task);
	KEXPECT(init_mm.start_code == (unsigned long)_text);
	KEXPECT(init_mm.end_code == (unsigned long)_etext);
	KEXPECT(init_mm.end_data == (unsigned long)_edata);
	KEXPECT(init_mm.brk >= (unsigned long)__brk_base && init_mm.brk <= (unsigned long)__brk_limit);
	KEXPECT(conswitchp == &vga_con || conswitchp == &dummy_con);
}

// The reserved shared-memory blocks: 8 MiB-aligned, their first 1613
// pages pinned, and their variables exported by name for the driver.
KTEST(reserved_shared_memory_regions_exported)
{
	static const struct {
		const char *name;
		unsigned long *var;
	} rows[] = {
		{"kesta_region_start", &kesta_region_start},
		{"kesta_region_start_stby", &kesta_region_start_stby},
		{"kesta_region_start_app", kesta_region_start_app},
	};
	for (const auto &r : rows) {
		preempt_disable();
		const kernel_symbol *s = find_symbol(r.name, nullptr, nullptr);
		preempt_enable();
		KEXPECT(s && s->value == (unsigned long)r.var);
	}
	unsigned long a = kesta_region_start;
	KEXPECT(a && !(a & ((8UL << 20) - 1)));
	if (a)
		KEXPECT(PageReserved(virt_to_page((void *)(a + 1612 * PAGE_SIZE))) &&
			!PageReserved(virt_to_page((void *)(a + 1613 * PAGE_SIZE))));
}
