// The machine-check event log: 32 fixed records filled without locks
// from any context (the exception included), emptied whole by readers of
// /dev/mcelog, with the notification of user space and the queue of
// memory frames for the memory-failure hook.
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/irq_vectors.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/capability.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/kallsyms.h"
#include "vorix/kmod.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

extern "C" {
void ack_APIC_irq(void);
void exit_idle(void);

mce_log_buf mcelog = {
	.signature = {'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K'},
	.len = MCE_LOG_LEN,
	.next = 0,
	.flags = 0,
	.record_len = sizeof(mce_record),
	.pad0 = 0,
	.entry = {},
};
ATOMIC_NOTIFIER_HEAD(x86_mce_decoder_chain);
EXPORT_SYMBOL(x86_mce_decoder_chain);
char mce_helper[128];
DEFINE_PER_CPU(mce_record, injectm);
EXPORT_PER_CPU_SYMBOL(injectm);
DEFINE_PER_CPU(mce_frame_ring, mce_ring);
DEFINE_PER_CPU(work_item, mce_work);
}

static unsigned long mce_need_notify;
static char *mce_helper_argv[2] = {mce_helper, nullptr};
static DECLARE_WAIT_QUEUE_HEAD(mce_wait);
static DEFINE_MUTEX(mce_read_mutex);
static DEFINE_SPINLOCK(mce_state_lock);
static int open_count;
static int open_exclu;

extern "C" void mce_setup(mce_record *m)
{
	unsigned cpu = smp_processor_id();
	x86_cpuinfo &c = per_cpu(cpu_info, cpu);

	memset(m, 0, sizeof(*m));
	m->cpu = (u8)cpu;
	m->ext_cpu = cpu;
	m->tsc = rdtsc();
	m->time = get_seconds();
	m->cpu_vendor = boot_cpu_data.vendor;
	m->cpuid = cpuid_eax(1);
	m->socket_id = c.phys_proc_id;
	m->apic_id = c.initial_apicid;
	m->mcg_cap = mce_read_cap();
}

extern "C" void mce_log(mce_record *m)
{
	if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) == NOTIFY_STOP)
		return;
	m->finished = 0;
	smp_wmb();
	unsigned entry;
	for (;;) {
		unsigned start = __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
		// Slots the reader has not reclaimed yet are skipped.
		for (entry = start; entry < MCE_LOG_LEN; entry++)
			if (!__atomic_load_n(&mcelog.entry[entry].finished, __ATOMIC_ACQUIRE))
				break;
		if (entry >= MCE_LOG_LEN) {
			__atomic_fetch_or(&mcelog.flags, 1U << MCE_OVERFLOW, __ATOMIC_SEQ_CST);
			return;
		}
		if (__atomic_compare_exchange_n(&mcelog.next, &start, entry + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			break;
	}
	memcpy(&mcelog.entry[entry], m, sizeof(*m));
	smp_wmb();
	__atomic_store_n(&mcelog.entry[entry].finished, 1, __ATOMIC_RELEASE);
	smp_wmb();
	m->finished = 1;
	set_bit(0, &mce_need_notify);
}

extern "C" void mce_log_therm_throt_event(u64 status)
{
	mce_record m;

	mce_setup(&m);
	m.bank = MCE_THERMAL_BANK;
	m.status = status;
	mce_log(&m);
}

static void mce_do_trigger(work_item *)
{
	subprocess_info *info = call_usermodehelper_setup(mce_helper, mce_helper_argv, nullptr, GFP_KERNEL);
	// A trigger program that cannot be started goes unreported.
	if (info)
		(void)call_usermodehelper_exec(info, UMH_NO_WAIT);
}
static work_item mce_trigger_work = {
	.data = {0},
	.link = LIST_HEAD_INIT(mce_trigger_work.link),
	.func = mce_do_trigger,
};

extern "C" int mce_notify_irq(void)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 60 * HZ, 2);

	clear_ti_thread_flag(current_thread_info(), THR_MCE_NOTIFY);
	if (!test_and_clear_bit(0, &mce_need_notify))
		return 0;
	wake_up_interruptible(&mce_wait);
	if (mce_helper[0] && !work_pending(&mce_trigger_work))
		schedule_work(&mce_trigger_work);
	if (__ratelimit(&ratelimit))
		printk(KERN_INFO "Machine check events logged\n");
	return 1;
}
EXPORT_SYMBOL(mce_notify_irq);

extern "C" void memory_failure(unsigned long pfn, int trapno)
{
	printk(KERN_ERR "Action optional memory failure at %lx ignored\n", pfn);
}

bool mce_ring_add(unsigned long pfn)
{
	mce_frame_ring &r = per_cpu(mce_ring, smp_processor_id());
	unsigned next = (r.end + 1) % MCE_RING_SIZE;
	if (next == r.start)
		return false;
	r.frames[r.end] = pfn;
	smp_wmb();
	r.end = next;
	return true;
}

static bool mce_ring_get(unsigned long *pfn)
{
	preempt_disable();
	mce_frame_ring &r = per_cpu(mce_ring, smp_processor_id());
	bool got = r.start != r.end;
	if (got) {
		*pfn = r.frames[r.start];
		r.start = (r.start + 1) % MCE_RING_SIZE;
	}
	preempt_enable();
	return got;
}

static bool mce_ring_empty(void)
{
	mce_frame_ring &r = per_cpu(mce_ring, smp_processor_id());
	return r.start == r.end;
}

extern "C" void mce_notify_process(void)
{
	unsigned long pfn;

	mce_notify_irq();
	while (mce_ring_get(&pfn))
		memory_failure(pfn, 18);
}

static void mce_process_work(work_item *) { mce_notify_process(); }

void mce_process_work_init(unsigned cpu) { INIT_WORK(&per_cpu(mce_work, cpu), mce_process_work); }

extern "C" void mce_schedule_work(void)
{
	work_item *w = &per_cpu(mce_work, smp_processor_id());
	if (!mce_ring_empty() && !work_pending(w))
		schedule_work(w);
}

extern "C" void smp_mce_self_interrupt(regs_frame *regs)
{
	ack_APIC_irq();
	exit_idle();
	irq_enter();
	mce_notify_irq();
	mce_schedule_work();
	irq_exit();
}

extern "C" void print_mce(mce_record *m)
{
	printk(KERN_EMERG "CPU %d: Machine Check Exception: %16Lx Bank %d: %016Lx\n", m->ext_cpu, m->mcg_status,
	       m->bank, m->status);
	if (m->ip) {
		printk(KERN_EMERG "RIP%s %02x:<%016Lx> ", !(m->mcg_status & MCG_STATUS_EIPV) ? " !INEXACT!" : "",
		       m->cs, m->ip);
		if (m->cs == 0x10)
			__print_symbol("{%s}", (unsigned long)m->ip);
		printk(KERN_CONT "\n");
	}
	printk(KERN_EMERG "TSC %llx ", m->tsc);
	if (m->addr)
		printk(KERN_CONT "ADDR %llx ", m->addr);
	if (m->misc)
		printk(KERN_CONT "MISC %llx ", m->misc);
	printk(KERN_CONT "\n");
	printk(KERN_EMERG "PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x\n", m->cpu_vendor, m->cpuid, m->time,
	       m->socket_id, m->apic_id);
	if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) != NOTIFY_STOP)
		printk(KERN_EMERG "Run the above through 'mcelog --ascii'\n");
}

static int mce_open(inode *, file *file)
{
	spin_lock(&mce_state_lock);
	if (open_exclu || (open_count && (file_flags_hint(file) & O_EXCL))) {
		spin_unlock(&mce_state_lock);
		return -EBUSY;
	}
	if (file_flags_hint(file) & O_EXCL)
		open_exclu = 1;
	open_count++;
	spin_unlock(&mce_state_lock);
	return nonseekable_open(nullptr, file);
}

static int mce_release(inode *, file *)
{
	spin_lock(&mce_state_lock);
	open_count--;
	open_exclu = 0;
	spin_unlock(&mce_state_lock);
	return 0;
}

static void collect_tscs(void *data)
{
	unsigned long *cpu_tsc = (unsigned long *)data;
	cpu_tsc[smp_processor_id()] = rdtsc();
}

static ssize_t mce_read(file *, char *ubuf, size_t usize, loff_t *off)
{
	char *buf = ubuf;
	int err = 0;

	unsigned long *cpu_tsc = (unsigned long *)kmalloc(nr_cpu_ids * sizeof(long), GFP_KERNEL);
	if (!cpu_tsc)
		return -ENOMEM;
	mutex_lock(&mce_read_mutex);
	unsigned next = __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
	// Only whole logs are read.
	if (*off != 0 || usize < MCE_LOG_LEN * sizeof(mce_record)) {
		mutex_unlock(&mce_read_mutex);
		kfree(cpu_tsc);
		return -EINVAL;
	}
	unsigned prev = 0;
	do {
		for (unsigned i = prev; i < next; i++) {
			unsigned long start = jiffies;
			mce_record *m = &mcelog.entry[i];
			while (!__atomic_load_n(&m->finished, __ATOMIC_ACQUIRE)) {
				if (time_after_eq(jiffies, start + 2)) {
					memset(m, 0, sizeof(*m));
					goto timeout;
				}
				cpu_relax();
			}
			smp_rmb();
			err |= copy_to_user(buf, m, sizeof(*m)) ? 1 : 0;
			buf += sizeof(*m);
		timeout:;
		}
		memset(mcelog.entry + prev, 0, (next - prev) * sizeof(mce_record));
		prev = next;
		unsigned expected = next;
		if (__atomic_compare_exchange_n(&mcelog.next, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			break;
		next = expected;
	} while (true);

	// Writers that reserved a slot before the reset finish within a grace
	// period; what they wrote is older than every processor's counter now.
	synchronize_sched();
	on_each_cpu(collect_tscs, cpu_tsc, 1);
	for (unsigned i = next; i < MCE_LOG_LEN; i++) {
		mce_record *m = &mcelog.entry[i];
		if (m->finished && m->tsc < cpu_tsc[m->cpu]) {
			err |= copy_to_user(buf, m, sizeof(*m)) ? 1 : 0;
			smp_rmb();
			buf += sizeof(*m);
			memset(m, 0, sizeof(*m));
		}
	}
	mutex_unlock(&mce_read_mutex);
	kfree(cpu_tsc);
	return err ? -EFAULT : buf - ubuf;
}

static unsigned int mce_poll(file *file, poll_table *wait)
{
	poll_wait(file, &mce_wait, wait);
	if (__atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE))
		return POLLIN | POLLRDNORM;
	return 0;
}

static long mce_ioctl(file *, unsigned int cmd, unsigned long arg)
{
	int *p = (int *)arg;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (cmd) {
	case MCE_GET_RECORD_LEN:
		return put_user((int)sizeof(mce_record), p);
	case MCE_GET_LOG_LEN:
		return put_user(MCE_LOG_LEN, p);
	case MCE_GETCLEAR_FLAGS: {
		unsigned flags = __atomic_exchange_n(&mcelog.flags, 0U, __ATOMIC_SEQ_CST);
		return put_user((int)flags, p);
	}
	default:
		return -ENOTTY;
	}
}

extern "C" const file_operations mce_chrdev_ops = {
	.llseek = no_llseek,
	.read = mce_read,
	.poll = mce_poll,
	.unlocked_ioctl = mce_ioctl,
	.open = mce_open,
	.release = mce_release,
};
EXPORT_SYMBOL(mce_chrdev_ops);
