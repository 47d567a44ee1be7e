// What a crash kernel needs to write a dump of this one: one ELF note per
// processor with its registers at the crash, and the "VMCOREINFO" note that
// describes where this kernel keeps its memory-management data.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kexec.h"
#include "vorix/memory_model.h"
#include "vorix/mm_types.h"
#include "vorix/mmzone.h"
#include "vorix/nodemask.h"
#include "vorix/page-flags.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/utsname.h"
#include "vorix/vmalloc.h"
#include "vorix/gfp.h"
#include "vorix/hardirq.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/ptrace.h"

#include <stdarg.h>

namespace {

// The x86-64 ELF core process-status record.
struct elf_prstatus64 {
	s32 si_signo, si_code, si_errno;
	s16 pr_cursig;
	u64 pr_sigpend __attribute__((aligned(8)));
	u64 pr_sighold;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	s64 pr_utime[2], pr_stime[2], pr_cutime[2], pr_cstime[2];
	u64 pr_reg[ELF_NGREG];
	s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus64) == 336 && __builtin_offsetof(elf_prstatus64, pr_pid) == 32 &&
	      __builtin_offsetof(elf_prstatus64, pr_reg) == 112);
static_assert(sizeof(regs_frame) == 21 * 8);

u8 *crash_notes;	// nr_cpu_ids buffers of CRASH_NOTE_BYTES

u32 vmcoreinfo_note[(VMCOREINFO_NOTE_BYTES + 3) / 4] __attribute__((aligned(8)));

unsigned short selector(int which)
{
	unsigned short v = 0;
	switch (which) {
	case 0:
		__asm__ volatile("mov %%ds, %0" : "=r"(v));
		break;
	case 1:
		__asm__ volatile("mov %%es, %0" : "=r"(v));
		break;
	case 2:
		__asm__ volatile("mov %%fs, %0" : "=r"(v));
		break;
	default:
		__asm__ volatile("mov %%gs, %0" : "=r"(v));
		break;
	}
	return v;
}
} // namespace

extern "C" {
char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
const size_t vmcoreinfo_max_size = VMCOREINFO_BYTES;

u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len)
{
	elf_note_header h = {(u32)strlen(name) + 1, (u32)data_len, type};
	memcpy(buf, &h, sizeof(h));
	buf += sizeof(h) / 4;
	memcpy(buf, name, h.n_namesz);
	buf += (h.n_namesz + 3) / 4;
	memcpy(buf, data, data_len);
	buf += (data_len + 3) / 4;
	return buf;
}

static void final_note(u32 *buf) { memset(buf, 0, sizeof(elf_note_header)); }

void crash_save_cpu(regs_frame *regs, int cpu)
{
	if (cpu < 0 || (unsigned)cpu >= nr_cpu_ids || !crash_notes)
		return;
	elf_prstatus64 st;
	memset(&st, 0, sizeof(st));
	st.pr_pid = current->pid;
	memcpy(st.pr_reg, regs, sizeof(*regs));
	st.pr_reg[21] = current->thread.fs_base;
	st.pr_reg[22] = current->thread.gs_base;
	for (int i = 0; i < 4; i++)
		st.pr_reg[23 + i] = selector(i);
	u32 *buf = (u32 *)(crash_notes + (size_t)cpu * CRASH_NOTE_BYTES);
	buf = append_elf_note(buf, "CORE", NT_PRSTATUS, &st, sizeof(st));
	final_note(buf);
}

phys_addr_t crash_notes_paddr(int cpu)
{
	if (!crash_notes || cpu < 0 || (unsigned)cpu >= nr_cpu_ids)
		return 0;
	return __pa(crash_notes + (size_t)cpu * CRASH_NOTE_BYTES);
}

void vmcoreinfo_append_str(const char *fmt, ...)
{
	char buf[80];
	va_list args;
	va_start(args, fmt);
	int r = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	size_t n = r < 0 ? 0 : (size_t)r >= sizeof(buf) ? sizeof(buf) - 1 : (size_t)r;
	if (n > vmcoreinfo_max_size - vmcoreinfo_size)
		n = vmcoreinfo_max_size - vmcoreinfo_size;
	memcpy(vmcoreinfo_data + vmcoreinfo_size, buf, n);
	vmcoreinfo_size += n;
}

static void update_vmcoreinfo_note(void)
{
	if (!vmcoreinfo_size)
		return;
	u32 *buf = append_elf_note(vmcoreinfo_note, "VMCOREINFO", 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}

void crash_save_vmcoreinfo(void)
{
	if (!vmcoreinfo_size)
		return;
	vmcoreinfo_append_str("CRASHTIME=%ld", (long)get_seconds());
	update_vmcoreinfo_note();
}

unsigned long paddr_vmcoreinfo_note(void) { return __pa(vmcoreinfo_note); }

// An oops in these contexts leaves nothing sound to go back to.
int kexec_should_crash(task_struct *p)
{
	if (in_interrupt() || in_nmi() || !p->pid || p->pid == 1 || panic_on_oops)
		return 1;
	return 0;
}

extern uts_namespace init_uts_ns;
// What a dump reader looks up by these names: node 0 is the only memory
// node, and there is no flat page array (pages are found through
// mem_section), so mem_map stays null.
const nodemask_t node_online_map = NODE_MASK_ALL;
page *mem_map;
extern vm_struct *vmlist;
extern pglist_data contig_page_data;
extern char _text[];
extern char *log_buf;
extern int log_buf_len;
extern unsigned log_end;
extern unsigned logged_chars;
void arch_crash_save_vmcoreinfo(void);
}

#define VMCOREINFO_SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define VMCOREINFO_SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define VMCOREINFO_OFFSET(name, field) \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)__builtin_offsetof(name, field))
#define VMCOREINFO_LENGTH(name, value) vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, (unsigned long)(value))
#define VMCOREINFO_NUMBER(name) vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, (long)(name))

static int __init crash_save_vmcoreinfo_init(void)
{
	vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
	vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)PAGE_SIZE);
	VMCOREINFO_SYMBOL(init_uts_ns);
	VMCOREINFO_SYMBOL(node_online_map);
	// The top page table is swapper_pg_dir's; the image starts at _text.
	VMCOREINFO_SYMBOL(swapper_pg_dir);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "_stext", (unsigned long)_text);
	VMCOREINFO_SYMBOL(vmlist);
	VMCOREINFO_SYMBOL(mem_map);
	VMCOREINFO_SYMBOL(contig_page_data);
	VMCOREINFO_SYMBOL(mem_section);
	VMCOREINFO_LENGTH(mem_section, NR_SECTION_ROOTS);
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "mem_section", (unsigned long)sizeof(struct mem_section));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "mem_section", "section_mem_map",
			      (unsigned long)__builtin_offsetof(struct mem_section, section_mem_map));
	VMCOREINFO_SIZE(page);
	VMCOREINFO_SIZE(pglist_data);
	VMCOREINFO_SIZE(zone);
	VMCOREINFO_SIZE(free_area);
	VMCOREINFO_SIZE(list_head);
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "nodemask_t", 8UL);
	VMCOREINFO_OFFSET(page, flags);
	VMCOREINFO_OFFSET(page, _count);
	VMCOREINFO_OFFSET(page, mapping);
	VMCOREINFO_OFFSET(page, lru);
	VMCOREINFO_OFFSET(pglist_data, node_zones);
	VMCOREINFO_OFFSET(pglist_data, nr_zones);
	VMCOREINFO_OFFSET(pglist_data, node_start_pfn);
	VMCOREINFO_OFFSET(pglist_data, node_spanned_pages);
	VMCOREINFO_OFFSET(pglist_data, node_id);
	VMCOREINFO_OFFSET(zone, free_area);
	VMCOREINFO_OFFSET(zone, vm_stat);
	VMCOREINFO_OFFSET(zone, spanned_pages);
	VMCOREINFO_OFFSET(free_area, free_list);
	VMCOREINFO_OFFSET(list_head, next);
	VMCOREINFO_OFFSET(list_head, prev);
	VMCOREINFO_OFFSET(vm_struct, addr);
	VMCOREINFO_LENGTH(zone.free_area, MAX_ORDER);
	// The kernel log, for a dump reader to show the last messages.
	VMCOREINFO_SYMBOL(log_buf);
	VMCOREINFO_SYMBOL(log_end);
	VMCOREINFO_SYMBOL(log_buf_len);
	VMCOREINFO_SYMBOL(logged_chars);
	VMCOREINFO_LENGTH(free_area.free_list, MIGRATE_TYPES);
	VMCOREINFO_NUMBER(NR_FREE_PAGES);
	VMCOREINFO_NUMBER(PG_lru);
	VMCOREINFO_NUMBER(PG_private);
	VMCOREINFO_NUMBER(PG_swapcache);
	arch_crash_save_vmcoreinfo();
	// Readable through /sys/kernel/vmcoreinfo before any crash.
	update_vmcoreinfo_note();
	return 0;
}
device_initcall(crash_save_vmcoreinfo_init);

static int __init crash_notes_memory_init(void)
{
	// Low memory: a crash kernel maps only what lies below the end of its
	// region (which is above the kernel image), and reads the notes there.
	size_t bytes = (size_t)nr_cpu_ids * CRASH_NOTE_BYTES;
	crash_notes = (u8 *)__get_free_pages(GFP_KERNEL | GFP_DMA, get_order(bytes));
	if (crash_notes)
		memset(crash_notes, 0, bytes);
	if (!crash_notes) {
		printk("Kexec: Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
device_initcall(crash_notes_memory_init);
