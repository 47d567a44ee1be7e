// /proc/irq: one directory per line with its affinity and spurious
// counters, one directory per named handler, and the default affinity of
// new lines; the affinity choice for a line's first handler.
#include "vorix/bitmap.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" {
// Limits only later choices: setup_affinity intersects it with the online processors, and a line
// already placed keeps its mask until that runs again.
cpumask_t irq_default_affinity = CPU_MASK_ALL;
// Nonzero makes writes to a line's smp_affinity fail with -EIO; reads, the default mask and kernel
// callers of irq_set_affinity do not consult it.
int no_irq_affinity;
int irq_can_set_affinity(unsigned int irq);
int irq_set_affinity(unsigned int irq, const cpumask *mask);
}

static proc_dir_entry *root_irq_dir;

// The caller holds desc->lock. The result is 0 on every path, even for a line that cannot be
// moved, and callers take 0 as the cue to mark the handler threads for a new affinity.
extern "C" int setup_affinity(unsigned int irq, irq_desc *desc)
{
	if (!irq_can_set_affinity(irq))
		return 0;
	cpumask online;
	// A choice of the user is kept while one of its processors is online.
	if (desc->status & (IRQ_AFFINITY_BY_USER | IRQ_NO_REBALANCE)) {
		// One shared processor is enough: with affinity 2-3 and only 3 online, the mask stays 2-3
		// and the chip gets it whole.
		if (cpumask_and(&online, &desc->affinity, cpu_online_mask)) {
			desc->chip->set_affinity(irq, &desc->affinity);
			return 0;
		}
		// With none of its processors online the user's choice is forgotten, so the default below
		// counts as the kernel's own. IRQ_NO_REBALANCE stays set.
		desc->status &= ~IRQ_AFFINITY_BY_USER;
	}
	cpumask_and(&desc->affinity, &irq_default_affinity, cpu_online_mask);
	desc->chip->set_affinity(irq, &desc->affinity);
	return 0;
}

static int irq_select_affinity_usr(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	int ret = setup_affinity(irq, desc);
	if (!ret)
		irq_set_thread_affinity(desc);
	spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

static int irq_affinity_proc_show(seq_file *m, void *v)
{
	irq_desc *desc = irq_to_desc((unsigned)(long)m->private_);
	const cpumask *mask = &desc->affinity;
	// A move still waiting for the line's next interrupt is shown as if done, so a reader sees the
	// mask last written.
	if (irq_desc_status_snapshot(desc) & IRQ_AFFINITY_PENDING)
		mask = &desc->pending_affinity;
	seq_bitmap(m, cpumask_bits(mask), NR_CPUS);
	seq_putc(m, '\n');
	return 0;
}

static bool mask_has_online(const cpumask *m)
{
	cpumask tmp;
	return cpumask_and(&tmp, m, cpu_online_mask);
}

static ssize_t irq_affinity_proc_write(file *file, const char *buffer, size_t count, loff_t *pos)
{
	unsigned int irq = (unsigned)(long)PDE(file->f_path.dentry->d_inode)->data;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc->chip->set_affinity || no_irq_affinity || (irq_desc_status_snapshot(desc) & IRQ_NO_REBALANCE))
		return -EIO;
	cpumask new_value = CPU_MASK_NONE;
	int err = bitmap_parse_user(buffer, (unsigned)count, cpumask_bits(&new_value), NR_CPUS);
	if (err)
		return err;
	// A mask with no online processor asks for the default choice.
	if (!mask_has_online(&new_value))
		return irq_select_affinity_usr(irq) ? -EINVAL : (ssize_t)count;
	// Takes desc->lock itself, so it must be called without it. Success may only mean that the
	// move is pending.
	if (irq_set_affinity(irq, &new_value))
		return -EINVAL;
	return (ssize_t)count;
}

static int irq_affinity_proc_open(inode *inode, file *file)
{
	return single_open(file, irq_affinity_proc_show, PDE(inode)->data);
}

static constinit const file_operations irq_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = irq_affinity_proc_write,
	.open = irq_affinity_proc_open,
	.release = single_release,
};

static int default_affinity_show(seq_file *m, void *v)
{
	seq_bitmap(m, cpumask_bits(&irq_default_affinity), NR_CPUS);
	seq_putc(m, '\n');
	return 0;
}

// An offline-only mask is refused here, while a line's own file takes it as a request for the
// default: there is no further default to fall back on.
static ssize_t default_affinity_write(file *file, const char *buffer, size_t count, loff_t *ppos)
{
	cpumask new_value = CPU_MASK_NONE;
	int err = bitmap_parse_user(buffer, (unsigned)count, cpumask_bits(&new_value), NR_CPUS);
	if (err)
		return err;
	if (!mask_has_online(&new_value))
		return -EINVAL;
	cpumask_copy(&irq_default_affinity, &new_value);
	return (ssize_t)count;
}

static int default_affinity_open(inode *inode, file *file) { return single_open(file, default_affinity_show, nullptr); }

static constinit const file_operations default_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = default_affinity_write,
	.open = default_affinity_open,
	.release = single_release,
};

static int irq_spurious_read(char *page, char **start, long off, int count, int *eof, void *data)
{
	irq_desc *desc = irq_to_desc((unsigned)(long)data);
	return sprintf(page, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->count, desc->unhandled,
		       jiffies_to_msecs(desc->last_unhandled));
}

#define MAX_NAMELEN 128

// The new action is already on the chain when __setup_irq registers it, so it must be skipped or
// it would match itself. Of two handlers named "eth" on one line, the second gets no directory.
static int name_unique(unsigned int irq, irq_action *new_action)
{
	irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	int ret = 1;
	spin_lock_irqsave(&desc->lock, flags);
	for (irq_action *action = desc->action; action; action = action->next) {
		if (action != new_action && action->name && !strcmp(new_action->name, action->name)) {
			ret = 0;
			break;
		}
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

extern "C" {
void register_handler_proc(unsigned int irq, irq_action *action)
{
	char name[MAX_NAMELEN];
	irq_desc *desc = irq_to_desc(irq);
	if (!desc->dir || action->dir || !action->name || !name_unique(irq, action))
		return;
	snprintf(name, MAX_NAMELEN, "%s", action->name);
	action->dir = proc_mkdir(name, (proc_dir_entry *)desc->dir);
}

void register_irq_proc(unsigned int irq, irq_desc *desc)
{
	char name[MAX_NAMELEN];
	// __setup_irq comes here for each handler added, so an existing directory ends the call.
	// Before init_irq_proc has run there is no root to put one in.
	if (!root_irq_dir || desc->chip == &no_irq_chip || desc->dir)
		return;
	snprintf(name, sizeof(name), "%u", irq);
	proc_dir_entry *dir = proc_mkdir(name, root_irq_dir);
	desc->dir = dir;
	if (!dir)
		return;
	// The line number itself travels in the data pointer; the open and write handlers cast it
	// back, and nothing has to be freed.
	proc_create_data("smp_affinity", 0600, dir, &irq_affinity_proc_fops, (void *)(long)irq);
	proc_dir_entry *entry = create_proc_entry("spurious", 0444, dir);
	if (entry) {
		entry->data = (void *)(long)irq;
		entry->read_proc = irq_spurious_read;
	}
}

void unregister_handler_proc(unsigned int irq, irq_action *action)
{
	if (action->dir) {
		irq_desc *desc = irq_to_desc(irq);
		// The entry's own name is used because action->name may have been cut to 127 characters
		// when the directory was made.
		remove_proc_entry(((proc_dir_entry *)action->dir)->name, (proc_dir_entry *)desc->dir);
		action->dir = nullptr;
	}
}

void init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	proc_create("irq/default_smp_affinity", 0600, nullptr, &default_affinity_proc_fops);
	// Catches up on lines that got their handlers before /proc/irq existed; lines still on
	// no_irq_chip are passed over and get a directory from __setup_irq later.
	for (int irq = 0; irq < nr_irqs; irq++) {
		irq_desc *desc = irq_to_desc((unsigned)irq);
		if (desc)
			register_irq_proc((unsigned)irq, desc);
	}
}
}
