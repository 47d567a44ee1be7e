// /dev/hpet: each open takes one free comparator of a registered HPET
// block, which the program sets to a rate and enables, then waits for its
// interrupts with read or poll, or maps the block to read the counter.
#include "asm/io.h"
#include "asm/acpi.h"
#include "asm/hpet.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/pgtable_types.h"
#include "acpi/acpi_bus.h"
#include "acpi/acpi_resource.h"
#include "acpi/acpi_types.h"
#include "vorix/acpi.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/hpet_abi.h"
#include "vorix/hpet_dev.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/miscdevice.h"
#include "vorix/mm.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

// Byte offsets from a block's mapped base. The registers of comparator i start at 0x100 + 0x20 *
// i, which hpet_alloc works out.
#define HPET_REG_ID 0x000
#define HPET_REG_CFG 0x010
#define HPET_REG_STATUS 0x020
#define HPET_REG_COUNTER 0x0f0
// The ID register holds the index of the last comparator in bits 8 to 12, hence the added one: a
// field of 2 means three comparators.
#define HPET_ID_NCOMP(v) ((((v) >> 8) & 0x1f) + 1)
#define HPET_ID_64BIT (1ULL << 13)
#define Tn_INT_TYPE_CNF (1ULL << 1)
#define Tn_INT_ENB_CNF (1ULL << 2)
#define Tn_TYPE_CNF (1ULL << 3)
#define Tn_PER_INT_CAP (1ULL << 4)
#define Tn_VAL_SET_CNF (1ULL << 6)
#define Tn_32MODE_CNF (1ULL << 8)
#define Tn_INT_ROUTE_CNF_SHIFT 9

// TAKEN reserves the comparator for one open file, or from the start for hpet_registration's state
// mask. IRQ_ON is set from a successful enable until disable or release, and PERIODIC records the
// mode wanted at the next enable. SHARED notes a level-triggered comparator, and release leaves it
// set along with the level bit in the hardware.
#define HPET_TIMER_TAKEN 0x1
#define HPET_TIMER_IRQ_ON 0x2
#define HPET_TIMER_PERIODIC 0x4
#define HPET_TIMER_SHARED 0x8

struct hpet_block;

// One comparator, stored inside its block's array. Blocks stay allocated once they are on the
// list, so an open file can keep a plain pointer here without a reference count.
struct hpet_timer_dev {
	hpet_block *block;
	char *regs;
	char *comparator_regs;	/* configuration at +0, value at +8 */
	// Counter ticks between interrupts. Zero means no rate has been set: read and enable then fail
	// with -EIO, and poll reports nothing.
	unsigned long period_ticks;
	// Interrupts since the last read or open, changed under hpet_lock.
	unsigned long pending_irqs;
	wait_queue_head_t readers;
	fasync_struct *sigio_list;
	unsigned int flags;
	// The line for which a handler is now installed, or 0. routed_irq is the line the comparator
	// is wired to and outlives an open, so the routing work is not repeated.
	unsigned int irq;
	unsigned int routed_irq;
	// Room for "hpet31" and its terminator, the longest name the 32 possible comparators need.
	char name[7];
};

// The block and its comparators are one allocation, and timer_index relies on the timers lying in
// this array.
struct hpet_block {
	hpet_block *next;
	char *regs;
	u64 phys;
	unsigned long counter_hz;
	// Ticks lost between reading the counter and writing a comparator, measured by hpet_calibrate
	// and added to the first deadline when a timer is enabled.
	unsigned long delta;
	unsigned int ncomparators;
	unsigned int which;
	hpet_timer_dev timers[];
};

// Blocks in order of registration; hpet_open searches from the head, so comparators of earlier
// blocks are handed out first.
static hpet_block *hpets;
static unsigned int hpet_nhpet;
// Guards the timers' flags and pending counts. Process context takes it with interrupts off, since
// hpet_interrupt takes it too and would otherwise spin forever on a CPU that already holds it.
static DEFINE_SPINLOCK(hpet_lock);
// Highest rate in Hz that HPET_SET_FREQ grants without CAP_SYS_RESOURCE; adjustable through the
// max-user-freq sysctl.
static int hpet_max_freq = 64;
static sysctl_table_header *sysctl_header;

static u64 cfg_read(const hpet_timer_dev *t) { return readq(t->comparator_regs); }
static void cfg_write(hpet_timer_dev *t, u64 v) { writeq(v, t->comparator_regs); }
static void cmp_write(hpet_timer_dev *t, u64 v) { writeq(v, t->comparator_regs + 8); }
static u64 cmp_read(const hpet_timer_dev *t) { return readq(t->comparator_regs + 8); }
static u64 counter_read(const hpet_timer_dev *t) { return readq(t->regs + HPET_REG_COUNTER); }
// Also gives the timer's bit in the status register: the third timer has index 2 and so bit 0x4.
// t->block must be set first.
static unsigned timer_index(const hpet_timer_dev *t) { return (unsigned)(t - t->block->timers); }

// Counts the interrupt, re-arms or acknowledges the comparator as its mode needs, then notifies
// sleepers in read or poll and the SIGIO receivers.
static int hpet_interrupt(int, void *data)
{
	hpet_timer_dev *t = (hpet_timer_dev *)data;
	u32 isr = 1u << timer_index(t);

	// Other devices may raise the same line, so the status bit decides whether this interrupt is
	// ours. A comparator that is not shared skips the check.
	if ((t->flags & HPET_TIMER_SHARED) && !(readl(t->regs + HPET_REG_STATUS) & isr))
		return IRQ_NONE;
	spin_lock(&hpet_lock);
	t->pending_irqs++;
	// A one-shot comparator is re-armed a period later.
	if ((t->flags & (HPET_TIMER_IRQ_ON | HPET_TIMER_PERIODIC)) == HPET_TIMER_IRQ_ON)
		cmp_write(t, cmp_read(t) + t->period_ticks);
	// Writing a one clears the status bit. A level-triggered line would stay asserted without
	// this, and the interrupt would come again at once.
	if (t->flags & HPET_TIMER_SHARED)
		writel(isr, t->regs + HPET_REG_STATUS);
	spin_unlock(&hpet_lock);
	wake_up_interruptible(&t->readers);
	kill_fasync(&t->sigio_list, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

// Makes the comparator level-triggered and looks for an interrupt line that both the hardware and
// ACPI accept. If none is found, routed_irq stays 0 and a later enable returns -EIO.
static void hpet_timer_set_irq(hpet_timer_dev *t)
{
	unsigned long flags;

	spin_lock_irqsave(&hpet_lock, flags);
	u64 v = cfg_read(t);
	if (!(v & Tn_INT_TYPE_CNF)) {
		v |= Tn_INT_TYPE_CNF;
		cfg_write(t, v);
	}
	spin_unlock_irqrestore(&hpet_lock, flags);
	// The upper half of the configuration register is a bitmap of the lines this comparator can
	// drive. With the PIC model, lines below 16 are narrowed to 5, 10 and 11; otherwise only 16
	// and up are considered.
	u32 routes = (u32)(v >> 32);
	routes &= acpi_irq_model == ACPI_IRQ_MODEL_PIC ? 0xffff0c20U : 0xffff0000U;
	for (int irq = 0; irq < 32 && irq < nr_irqs; irq++) {
		if (!(routes & (1u << irq)))
			continue;
		int gsi = acpi_register_gsi(nullptr, (u32)irq, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
		// 0 is not accepted, since routed_irq uses 0 for "no line yet".
		if (gsi > 0) {
			spin_lock_irqsave(&hpet_lock, flags);
			cfg_write(t, cfg_read(t) | ((u64)irq << Tn_INT_ROUTE_CNF_SHIFT));
			t->routed_irq = (unsigned)gsi;
			spin_unlock_irqrestore(&hpet_lock, flags);
			return;
		}
	}
}

// Claims the first comparator not marked taken. Finding and marking it happen under one hold of
// hpet_lock, so two opens cannot get the same one. -EBUSY means none is free.
static int hpet_open(inode *, file *file)
{
	hpet_timer_dev *found = nullptr;

	// The device accepts no writes, so a file opened for writing is refused before a comparator is
	// claimed.
	if (file_mode_hint(file) & FMODE_WRITE)
		return -EINVAL;
	lock_kernel();
	spin_lock_irq(&hpet_lock);
	for (hpet_block *b = hpets; b && !found; b = b->next)
		for (unsigned i = 0; i < b->ncomparators; i++)
			if (!(b->timers[i].flags & HPET_TIMER_TAKEN)) {
				found = &b->timers[i];
				break;
			}
	if (!found) {
		spin_unlock_irq(&hpet_lock);
		unlock_kernel();
		return -EBUSY;
	}
	file->private_data = found;
	// Interrupts counted for a previous user must not satisfy the new user's first read.
	found->pending_irqs = 0;
	found->flags |= HPET_TIMER_TAKEN;
	spin_unlock_irq(&hpet_lock);
	unlock_kernel();
	// Needed once per comparator unless registration already supplied a line; done after the lock
	// is dropped because hpet_timer_set_irq takes it itself.
	if (!found->routed_irq)
		hpet_timer_set_irq(found);
	return 0;
}

// Returns one unsigned long, the number of interrupts since the last read, and resets the count.
// Three interrupts between two reads yield a single value of 3. Sleeps while the count is zero
// unless O_NONBLOCK is set.
static ssize_t hpet_read(file *file, char *buf, size_t count, loff_t *)
{
	hpet_timer_dev *t = (hpet_timer_dev *)file->private_data;
	unsigned long data;

	if (!t->period_ticks)
		return -EIO;
	if (count < sizeof(unsigned long))
		return -EINVAL;
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&t->readers, &wait);
	ssize_t ret;
	for (;;) {
		// The state is set before the count is tested. An interrupt arriving between the test and
		// schedule() then makes the task runnable again, so its wakeup is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irq(&hpet_lock);
		// Fetched and cleared under one hold of the lock, so an interrupt is counted either in
		// this read or in the next.
		data = t->pending_irqs;
		t->pending_irqs = 0;
		spin_unlock_irq(&hpet_lock);
		if (data)
			break;
		if (file_flags_hint(file) & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
		schedule();
	}
	ret = put_user(data, (unsigned long *)buf) ? -EFAULT : (ssize_t)sizeof(unsigned long);
out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&t->readers, &wait);
	return ret;
}

// Looks at the count without clearing it, so the read that follows still gets it.
static unsigned int hpet_poll(file *file, poll_table *wait)
{
	hpet_timer_dev *t = (hpet_timer_dev *)file->private_data;

	// With no rate set the caller is not put on the wait queue either; set the frequency before
	// polling.
	if (!t->period_ticks)
		return 0;
	poll_wait(file, &t->readers, wait);
	spin_lock_irq(&hpet_lock);
	unsigned long v = t->pending_irqs;
	spin_unlock_irq(&hpet_lock);
	return v ? POLLIN | POLLRDNORM : 0;
}

static const vm_operations_struct hpet_mmap_ops = {};

// Maps the register page itself, so that a program can read the counter without a system call.
static int hpet_mmap(file *file, vm_area_struct *vma)
{
	hpet_timer_dev *t = (hpet_timer_dev *)file->private_data;

	// Exactly one page at offset zero is accepted.
	if (vma->vm_end - vma->vm_start != PAGE_SIZE || vma->vm_pgoff)
		return -EINVAL;
	u64 addr = t->block->phys;
	// Mappings work in whole pages. A block that starts inside a page could not appear at the
	// start of the mapping.
	if (addr & (PAGE_SIZE - 1))
		return -ENOSYS;
	vma->vm_flags |= VM_IO;
	// Turns caching off, because a cached counter value would go stale.
	vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD | _PAGE_PWT);
	vma->vm_ops = &hpet_mmap_ops;
	if (remap_pfn_range(vma, vma->vm_start, addr >> PAGE_SHIFT, PAGE_SIZE, vma->vm_page_prot)) {
		printk(KERN_ERR "%s: io_remap_pfn_range failed\n", "hpet_mmap");
		return -EAGAIN;
	}
	return 0;
}

static int hpet_fasync(int fd, file *file, int on)
{
	hpet_timer_dev *t = (hpet_timer_dev *)file->private_data;
	return fasync_helper(fd, file, on, &t->sigio_list) >= 0 ? 0 : -EIO;
}

// Stops the comparator, forgets its rate and mode, and makes it available to the next open.
static int hpet_release(inode *, file *file)
{
	hpet_timer_dev *t = (hpet_timer_dev *)file->private_data;

	spin_lock_irq(&hpet_lock);
	cfg_write(t, cfg_read(t) & ~Tn_INT_ENB_CNF);
	// Kept in a local because free_irq must run without the lock: it waits for a running handler,
	// and the handler takes hpet_lock.
	unsigned irq = t->irq;
	t->irq = 0;
	t->period_ticks = 0;
	if ((t->flags & HPET_TIMER_PERIODIC) && (cfg_read(t) & Tn_TYPE_CNF))
		cfg_write(t, cfg_read(t) & ~Tn_TYPE_CNF);
	t->flags &= ~(HPET_TIMER_TAKEN | HPET_TIMER_IRQ_ON | HPET_TIMER_PERIODIC);
	spin_unlock_irq(&hpet_lock);
	if (irq)
		free_irq(irq, t);
	(void)hpet_fasync(-1, file, 0);
	file->private_data = nullptr;
	return 0;
}

// Starts interrupts at the rate set earlier. It marks the timer on, installs the handler, programs
// the comparator and sets the enable bit last. A second enable without a disable between gets
// -EBUSY.
static int hpet_ioctl_ieon(hpet_timer_dev *t)
{
	unsigned long flags;

	if (!t->period_ticks)
		return -EIO;
	spin_lock_irq(&hpet_lock);
	if (t->flags & HPET_TIMER_IRQ_ON) {
		spin_unlock_irq(&hpet_lock);
		return -EBUSY;
	}
	t->flags |= HPET_TIMER_IRQ_ON;
	u64 g = cfg_read(t);
	// A level-triggered comparator may share its line, so it needs the status check in
	// hpet_interrupt.
	if (g & Tn_INT_TYPE_CNF)
		t->flags |= HPET_TIMER_SHARED;
	spin_unlock_irq(&hpet_lock);

	u32 isr = 1u << timer_index(t);
	unsigned irq = t->routed_irq;
	if (irq) {
		if (t->flags & HPET_TIMER_SHARED) {
			// Once the handler is installed, another device on the line can cause it to run.
			// One-shot mode with the comparator at the present count keeps a match far off, and
			// clearing the status bit removes an old one that would be counted as ours.
			cfg_write(t, cfg_read(t) & ~Tn_TYPE_CNF);
			cmp_write(t, counter_read(t));
			writel(isr, t->regs + HPET_REG_STATUS);
		}
		snprintf(t->name, sizeof(t->name), "hpet%d", (int)timer_index(t));
		unsigned long irqflags = (t->flags & HPET_TIMER_SHARED) ? IRQF_SHARED_LINE : IRQF_DISABLED;
		if (request_irq(irq, hpet_interrupt, irqflags, t->name, t)) {
			printk(KERN_ERR "hpet: IRQ %d is not free\n", irq);
			irq = 0;
		}
	}
	// Reached with no routed line or after request_irq failed. The on mark is taken back so that a
	// later enable is not refused as busy.
	if (!irq) {
		spin_lock_irq(&hpet_lock);
		t->flags &= ~HPET_TIMER_IRQ_ON;
		spin_unlock_irq(&hpet_lock);
		return -EIO;
	}
	t->irq = irq;
	u64 ticks = t->period_ticks;
	u64 v = cfg_read(t);
	// The final configuration: 32-bit mode and interrupts enabled. It is built here but written
	// last, when the comparator holds a valid deadline.
	g = v | Tn_32MODE_CNF | Tn_INT_ENB_CNF;
	unsigned long delta = t->block->delta;
	if (t->flags & HPET_TIMER_PERIODIC) {
		g |= Tn_TYPE_CNF;
		// With Tn_VAL_SET_CNF set, the next comparator write loads the first deadline and the one
		// after it loads the period.
		cfg_write(t, v | Tn_TYPE_CNF | Tn_VAL_SET_CNF);
		// An interrupt between reading the counter and writing the comparator could let the
		// deadline pass, and the match would not come until the counter wrapped.
		local_irq_save(flags);
		u64 m = counter_read(t);
		// With a period of 223722, a counter at 1000000 and a delta of 14, the first match comes
		// at 1223736.
		cmp_write(t, ticks + m + delta);
		cmp_write(t, ticks);
	} else {
		local_irq_save(flags);
		u64 m = counter_read(t);
		cmp_write(t, ticks + m + delta);
	}
	if (t->flags & HPET_TIMER_SHARED)
		writel(isr, t->regs + HPET_REG_STATUS);
	cfg_write(t, g);
	local_irq_restore(flags);
	return 0;
}

// The requests of an open comparator. Rate and mode are recorded here and take effect at the next
// enable, apart from PERIODIC_OFF, which also clears the hardware's periodic bit.
static int hpet_ioctl_common(hpet_timer_dev *t, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case HPET_IRQ_ENABLE:
		return hpet_ioctl_ieon(t);
	case HPET_IRQ_DISABLE: {
		// Disabling an idle timer succeeds and does nothing.
		if (!(t->flags & HPET_TIMER_IRQ_ON))
			return 0;
		cfg_write(t, cfg_read(t) & ~Tn_INT_ENB_CNF);
		if (t->irq) {
			free_irq(t->irq, t);
			t->irq = 0;
		}
		t->flags &= ~HPET_TIMER_IRQ_ON;
		return 0;
	}
	case HPET_GET_INFO: {
		hpet_timer_report info;
		memset(&info, 0, sizeof(info));
		// Rounds to the nearest Hz: at 14318180 Hz a period of 223722 ticks reports 64. Without a
		// rate the field stays 0.
		if (t->period_ticks)
			info.rep_freq_hz = (t->block->counter_hz + t->period_ticks / 2) / t->period_ticks;
		info.rep_flags = cfg_read(t) & Tn_PER_INT_CAP;
		info.rep_block = (unsigned short)t->block->which;
		info.rep_timer = (unsigned short)timer_index(t);
		return copy_to_user((void *)arg, &info, sizeof(info)) ? -EFAULT : 0;
	}
	// Not every comparator can reload itself; the capability bit tells, and -ENXIO reports one
	// that cannot.
	case HPET_PERIODIC_ON:
		if (!(cfg_read(t) & Tn_PER_INT_CAP))
			return -ENXIO;
		t->flags |= HPET_TIMER_PERIODIC;
		return 0;
	case HPET_PERIODIC_OFF:
		if (!(cfg_read(t) & Tn_PER_INT_CAP))
			return -ENXIO;
		if ((t->flags & HPET_TIMER_PERIODIC) && (cfg_read(t) & Tn_TYPE_CNF))
			cfg_write(t, cfg_read(t) & ~Tn_TYPE_CNF);
		t->flags &= ~HPET_TIMER_PERIODIC;
		return 0;
	case HPET_SET_FREQ: {
		if (arg > (unsigned long)hpet_max_freq && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		// A rate whose low half is zero cannot divide: refused like 0.
		if (!(u32)arg)
			return -EINVAL;
		// Rounds the period to the nearest tick: 14318180 Hz at a rate of 64 gives (14318180 + 32)
		// / 64 = 223722.
		t->period_ticks = (t->block->counter_hz + arg / 2) / (u32)arg;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

static int hpet_ioctl(inode *, file *file, unsigned int cmd, unsigned long arg)
{
	return hpet_ioctl_common((hpet_timer_dev *)file->private_data, cmd, arg);
}

static const file_operations hpet_fops = {
	.llseek = no_llseek,
	.read = hpet_read,
	.poll = hpet_poll,
	.ioctl = hpet_ioctl,
	.mmap = hpet_mmap,
	.open = hpet_open,
	.release = hpet_release,
	.fasync = hpet_fasync,
};

static misc_device hpet_misc = {
	.minor = HPET_MINOR,
	.name = "hpet",
	.fops = &hpet_fops,
};

// Ticks one step of reading the counter and writing a comparator takes.
static unsigned long hpet_calibrate(hpet_block *b)
{
	hpet_timer_dev *t = nullptr;
	unsigned long flags;

	// The test writes to the comparator, so one that is in use must be left alone. With none free
	// the result is 0 and no allowance is made.
	for (unsigned i = 0; i < b->ncomparators; i++)
		if (!(b->timers[i].flags & HPET_TIMER_TAKEN)) {
			t = &b->timers[i];
			break;
		}
	if (!t)
		return 0;
	u64 cmp = cmp_read(t);
	// One millisecond in ticks: 14318 for a 14318180 Hz counter. Interrupts stay off for about
	// that long.
	u64 count = (b->counter_hz + 500) / 1000;
	unsigned long steps = 0;
	local_irq_save(flags);
	u64 start = counter_read(t), m;
	// Repeats the same read and write that arming a timer does and returns the average cost: 14320
	// ticks over 1000 steps give 14.
	do {
		m = counter_read(t);
		cmp_write(t, cmp + m + b->delta);
		steps++;
	} while (m - start < count);
	local_irq_restore(flags);
	return (unsigned long)((m - start) / steps);
}

// Registers a block from its mapped address and interrupt list. Once the block is on the list it
// keeps the mapping; on an error the caller still owns it.
extern "C" int hpet_alloc(hpet_registration *hdp)
{
	for (hpet_block *b = hpets; b; b = b->next)
		if (b->phys == hdp->regs_phys) {
			printk(KERN_DEBUG "%s: duplicate HPET ignored\n", "hpet_alloc");
			return 0;
		}
	hpet_block *b = (hpet_block *)kzalloc(sizeof(*b) + hdp->nentries * sizeof(hpet_timer_dev), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->which = hpet_nhpet++;
	b->regs = (char *)hdp->address;
	b->phys = hdp->regs_phys;
	b->ncomparators = hdp->nentries;
	// Lines given by the firmware; a zero entry makes hpet_open look for one.
	for (unsigned i = 0; i < b->ncomparators && i < HPET_MAX_IRQ; i++)
		b->timers[i].routed_irq = hdp->irq[i];
	u64 cap = readq(b->regs + HPET_REG_ID);
	// The interrupt list must have one entry per comparator, since entry i serves timer i.
	if (b->ncomparators != HPET_ID_NCOMP(cap)) {
		printk(KERN_WARNING "hpet: number irqs doesn't agree with number of timers\n");
		kfree(b);
		return -ENODEV;
	}
	// Added at the tail, which keeps the search order in hpet_open equal to the numbering.
	hpet_block **tail = &hpets;
	while (*tail)
		tail = &(*tail)->next;
	*tail = b;
	// The upper half of the ID register is the tick length in femtoseconds, so the rate is 10^15
	// divided by it, rounded: 69841279 gives 14318180 Hz.
	u64 period = cap >> 32;
	b->counter_hz = period ? (unsigned long)((1000000000000000ULL + period / 2) / period) : 0;

	printk(KERN_INFO "hpet%d: at MMIO 0x%lx, IRQ%s", b->which, (unsigned long)b->phys,
	       b->ncomparators > 1 ? "s" : "");
	for (unsigned i = 0; i < b->ncomparators; i++)
		printk(KERN_CONT "%s %d", i > 0 ? "," : "", hdp->irq[i]);
	printk(KERN_CONT "\n");
	printk(KERN_INFO "hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", b->which, b->ncomparators,
	       (cap & HPET_ID_64BIT) ? 64 : 32, (unsigned)(b->counter_hz / 1000000),
	       (unsigned)(b->counter_hz % 1000000));

	u64 cfg = readq(b->regs + HPET_REG_CFG);
	// A counter that already runs is left alone, as others may be keeping time by it; a stopped
	// one starts from zero.
	if (!(cfg & HPET_CFG_ENABLE)) {
		writeq(0, b->regs + HPET_REG_COUNTER);
		writeq(cfg | HPET_CFG_ENABLE, b->regs + HPET_REG_CFG);
	}
	for (unsigned i = 0; i < b->ncomparators; i++) {
		hpet_timer_dev *t = &b->timers[i];
		t->block = b;
		t->regs = b->regs;
		t->comparator_regs = b->regs + 0x100 + 0x20 * i;
		init_waitqueue_head(&t->readers);
		// Bit i of state marks a comparator reserved elsewhere, which hpet_open then skips.
		if (hdp->state & (1u << i))
			t->flags = HPET_TIMER_TAKEN;
	}
	// Measures until a run is no faster than the best so far, which filters out slow first runs.
	// Results of 15, 14 and 14 stop after the third with a delta of 14.
	for (unsigned long best = ~0UL;;) {
		unsigned long d = hpet_calibrate(b);
		if (d >= best)
			break;
		best = d;
		b->delta = d;
	}
	return 0;
}

// Appears as /proc/sys/dev/hpet/max-user-freq, readable by everyone and writable by its owner.
static sysctl_table hpet_table[] = {
	{.number = 0, .name = "max-user-freq", .data = &hpet_max_freq, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};
static sysctl_table hpet_root[] = {
	{.number = 0, .name = "hpet", .mode = 0555, .child = hpet_table},
	{},
};
static sysctl_table dev_root[] = {
	{.number = 7, .name = "dev", .mode = 0555, .child = hpet_root},
	{},
};

static bool hpet_is_known(u64 phys)
{
	for (hpet_block *b = hpets; b; b = b->next)
		if (b->phys == phys)
			return true;
	return false;
}

// Maps a block the firmware describes; AE_ALREADY_EXISTS for one already
// registered, which ends the walk.
static acpi_status hpet_map_block(hpet_registration *hdp, u64 phys, unsigned long len)
{
	// A device may describe more than one range; the last one wins. The pointer is cleared after
	// unmapping so that the caller's cleanup does not unmap it twice.
	if (hdp->address)
		iounmap(hdp->address);
	hdp->address = nullptr;
	hdp->regs_phys = phys;
	if (hpet_is_known(phys))
		return AE_ALREADY_EXISTS;
	hdp->address = ioremap_nocache((phys_addr_t)phys, len);
	return hdp->address ? AE_OK : AE_NO_MEMORY;
}

// One _CRS record of an HPET device: its register block or its interrupts.
extern "C" acpi_status hpet_resources(acpi_resource *res, void *data)
{
	auto *hdp = (hpet_registration *)data;
	acpi_resource_address64 addr;

	if (!res)
		return AE_NO_MEMORY;
	if (res->type == ACPI_RESOURCE_TYPE_ADDRESS16 || res->type == ACPI_RESOURCE_TYPE_ADDRESS32 ||
	    res->type == ACPI_RESOURCE_TYPE_ADDRESS64) {
		// A range that cannot be converted is skipped, and the walk goes on to the next record.
		if (ACPI_SUCCESS(acpi_resource_to_address64(res, &addr)))
			return hpet_map_block(hdp, addr.minimum, (unsigned long)addr.address_length);
		return AE_OK;
	}
	if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32)
		return hpet_map_block(hdp, res->data.fixed_memory32.address, 1024);
	if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		const acpi_resource_extended_irq &e = res->data.extended_irq;
		for (unsigned i = 0; i < e.interrupt_count && i < ACPI_MAX_EXTENDED_IRQS; i++) {
			// A block has at most 32 comparators; further lines have no one to serve.
			if (hdp->nentries >= HPET_MAX_IRQ)
				break;
			// The returned number, not the firmware's, is stored, because request_irq needs it.
			int irq = acpi_register_gsi(nullptr, e.interrupts[i], e.triggering, e.polarity);
			if (irq < 0)
				return AE_ERROR;
			hdp->irq[hdp->nentries++] = (u32)irq;
		}
	}
	return AE_OK;
}

// Collects the resources of one firmware device into a temporary record and registers the block. A
// device needs both an address and at least one interrupt; each failure path releases the mapping
// if there is one.
extern "C" int hpet_acpi_add(acpi_device_record *device)
{
	hpet_registration data;

	memset(&data, 0, sizeof(data));
	acpi_status st = acpi_walk_resources(device->handle, "_CRS", hpet_resources, &data);
	if (ACPI_FAILURE(st)) {
		if (data.address)
			iounmap(data.address);
		return -ENODEV;
	}
	if (!data.address || !data.nentries) {
		if (data.address)
			iounmap(data.address);
		printk("%s: no address or irqs in _CRS\n", "hpet_acpi_add");
		return -ENODEV;
	}
	int ret = hpet_alloc(&data);
	if (ret)
		iounmap(data.address);
	return ret;
}

// Blocks are never unregistered.
extern "C" int hpet_acpi_remove(acpi_device_record *, int) { return -EINVAL; }

static const acpi_device_id hpet_device_ids[] = {{"PNP0103"}, {""}};

static acpi_driver_record hpet_acpi_driver = {
	.name = "hpet",
	.class_ = "",
	.ids = hpet_device_ids,
	.flags = 0,
	.ops = {.add = hpet_acpi_add, .remove = hpet_acpi_remove},
};

extern "C" int __init hpet_init(void)
{
	if (misc_register(&hpet_misc))
		return -ENODEV;
	// A failure here is tolerated: the device works with the default limit, and the later cleanup
	// tests the pointer.
	sysctl_header = register_sysctl_table(dev_root);
	// Without ACPI no firmware device describes a block; the kernel's own
	// (found through a chipset fix-up) still needs the device.
	if (acpi_disabled)
		return 0;
	// Undoes the earlier steps on failure, so no device node or sysctl entry is left behind.
	int ret = acpi_bus_register_driver(&hpet_acpi_driver);
	if (ret < 0) {
		if (sysctl_header)
			unregister_sysctl_table(sysctl_header);
		sysctl_header = nullptr;
		(void)misc_deregister(&hpet_misc);
		return ret;
	}
	return 0;
}
device_initcall(hpet_init);

extern "C" void __exit hpet_exit(void)
{
	// Must make the same test as hpet_init, since the driver was registered only with ACPI
	// enabled.
	if (!acpi_disabled)
		acpi_bus_unregister_driver(&hpet_acpi_driver);
	if (sysctl_header)
		unregister_sysctl_table(sysctl_header);
	sysctl_header = nullptr;
	(void)misc_deregister(&hpet_misc);
}
