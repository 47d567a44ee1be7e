// Assertion sites: the UD2 at each BUG() and its record, which names the
// source position for the oops report.
#include "asm/kdebug.h"
#include "vorix/bug.h"
#include "vorix/list.h"
#include "vorix/panic.h"
#include "vorix/printk.h"

extern "C" {
// Newest first; walked without a lock, since the loader never unlinks a
// module whose code can still trap.
LIST_HEAD(module_bug_list);
}

static const bug_table_record *find_in(const bug_table_record *table, unsigned long n,
				       unsigned long bugaddr)
{
	for (unsigned long i = 0; i < n; i++)
		if (bug_site(&table[i]) == bugaddr)
			return &table[i];
	return nullptr;
}

extern "C" const bug_table_record *find_bug(unsigned long bugaddr)
{
	const bug_table_record *first = __start___bug_table;
	unsigned long n = ((unsigned long)__stop___bug_table - (unsigned long)first) / sizeof(*first);
	const bug_table_record *b = find_in(first, n, bugaddr);
	if (b)
		return b;

	for (list_head *p = module_bug_list.next; p != &module_bug_list; p = p->next) {
		const module_bug_table *m = container_of(p, module_bug_table, bug_list);
		b = find_in(m->bug_table, m->num_bugs, bugaddr);
		if (b)
			return b;
	}
	return nullptr;
}

extern "C" enum bug_trap_type report_bug(unsigned long bugaddr, regs_frame *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	const bug_table_record *bug = find_bug(bugaddr);

	printk(KERN_EMERG "------------[ cut here ]------------\n");
	if (!bug) {
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bugaddr);
		return BUG_TRAP_TYPE_BUG;
	}
	if (bug->flags & BUG_WARNING_SITE) {
		printk(KERN_ERR "Badness at %s:%u\n", bug_file(bug), (unsigned)bug->line);
		show_regs(regs);
		add_taint(TAINT_WARN);
		return BUG_TRAP_TYPE_WARN;
	}
	printk(KERN_CRIT "kernel BUG at %s:%u!\n", bug_file(bug), (unsigned)bug->line);
	return BUG_TRAP_TYPE_BUG;
}
