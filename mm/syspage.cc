// The syspage: one kernel page mapped read-only into every program at a
// fixed address, holding a format stamp, the processor clock, the ticks
// since boot, a few platform bytes, a time-zone text and 127 slots that
// publish the user and system times of the processes that asked for one.
// Values updated at run time are stored big-endian.
#include "asm/thread_info.h"
#include "asm/tsc.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "mm/vm_internal.h"

#define SYSPAGE_MAGIC 0x14020820U
#define SYSPAGE_SLOTS 128		/* slot 0 is never used */
#define SYSPAGE_SLOT_BASE 24
#define SYSPAGE_TZ_OFFSET 1560
#define SYSPAGE_TICK_BASE 0xfffb6c20ULL
static_assert(SYSPAGE_SLOT_BASE + 12 * SYSPAGE_SLOTS == SYSPAGE_TZ_OFFSET);

extern "C" {
void *syspage_kaddr;
page *syspage_pagelist[2];
}
static DEFINE_MUTEX(syspage_mutex);
static DEFINE_MUTEX(syspage_exiting_bays_mutex);

static void put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

static void put_be64(u8 *p, u64 v)
{
	put_be32(p, (u32)(v >> 32));
	put_be32(p + 4, (u32)v);
}

static u8 *slot(int i) { return (u8 *)syspage_kaddr + SYSPAGE_SLOT_BASE + 12 * i; }

extern "C" void __init syspage_init(void)
{
	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	if (!addr) {
		printk(KERN_ERR "syspage init failed\n");
		return;
	}
	u8 *p = (u8 *)addr;
	u32 magic = SYSPAGE_MAGIC;
	memcpy(p, &magic, 4);		/* native order, unlike the run-time fields */
	page *pg = virt_to_page(p);
	SetPageReserved(pg);
	get_page(pg);
	syspage_pagelist[0] = pg;
	syspage_pagelist[1] = nullptr;
	put_be32(p + 16, cpu_khz);
	u32 one = 1;
	memcpy(p + 20, &one, 4);
	WRITE_ONCE(syspage_kaddr, (void *)p);
}

static unsigned long syspage_uaddr(task_struct *task)
{
	if (test_ti_thread_flag(task_thread_info(task), THR_IA32))
		return (task->personality & ADDR_LIMIT_3GB) ? SYSPAGE_UADDR_32_3GB : SYSPAGE_UADDR_32;
	return SYSPAGE_UADDR_64;
}

extern "C" void map_syspage(task_struct *task)
{
	// Exec maps it for the task itself.
	mm_struct *mm = current_mm();
	if (!mm || !syspage_kaddr)
		return;
	down_write(&mm->mmap_sem);
	(void)install_special_mapping(mm, syspage_uaddr(task), PAGE_SIZE,
				      VM_READ | VM_MAYREAD | VM_ALWAYSDUMP, syspage_pagelist);
	up_write(&mm->mmap_sem);
}

static u32 ticks_to_ms(unsigned long t) { return (u32)jiffies_to_msecs(t); }

extern "C" long start_export_task_ustime(void)
{
	task_struct *tsk = current;
	int index = tsk->syspage_slot;

	if (index >= 1 && index < SYSPAGE_SLOTS) {
		printk(KERN_INFO "Process %d, %s: duplicate task ustime index %d\n", tsk->pid, tsk->comm, index);
		return index;
	}
	if (!syspage_kaddr)
		return -1;
	int ret = mutex_lock_interruptible(&syspage_mutex);
	if (ret) {
		printk(KERN_ERR "Process %d, %s: couldn't lock syspage mutex %s, ret %d\n", tsk->pid,
		       tsk->comm, "start_export_task_ustime", ret);
		return index;
	}
	long result = -1;
	for (int i = 1; i < SYSPAGE_SLOTS; i++) {
		u8 *s = slot(i);
		if (s[0] | s[1] | s[2] | s[3])
			continue;
		put_be32(s, (u32)tsk->pid);
		put_be32(s + 4, ticks_to_ms(tsk->utime));
		put_be32(s + 8, ticks_to_ms(tsk->stime));
		tsk->syspage_slot = (u16)i;
		result = i;
		break;
	}
	if (result < 0)
		printk(KERN_ERR "Process %d, %s: export task ustime failed\n", tsk->pid, tsk->comm);
	mutex_unlock(&syspage_mutex);
	return result;
}

extern "C" void stop_export_task_ustime(task_struct *task)
{
	int index = task->syspage_slot;
	if (index < 1 || index >= SYSPAGE_SLOTS || !syspage_kaddr)
		return;
	mutex_lock(&syspage_mutex);
	task->syspage_slot = 0;
	memset(slot(index), 0, 12);
	mutex_unlock(&syspage_mutex);
}

// Called on every tick for the running task (the times are plain stores).
extern "C" void syspage_update_task_times(task_struct *task, unsigned long utime, unsigned long stime)
{
	int index = task->syspage_slot;
	if (index < 1 || index >= SYSPAGE_SLOTS || !syspage_kaddr)
		return;
	u8 *s = slot(index);
	put_be32(s + 4, ticks_to_ms(utime));
	put_be32(s + 8, ticks_to_ms(stime));
}

// Called by the tick after the 64-bit counter advanced.
extern "C" void syspage_update_ticks(u64 jiffies_64_now)
{
	if (syspage_kaddr)
		put_be64((u8 *)syspage_kaddr + 8, jiffies_64_now - SYSPAGE_TICK_BASE);
}

extern "C" void set_syspage_exiting_bays(unsigned int value)
{
	if (!syspage_kaddr)
		return;
	int ret = mutex_lock_interruptible(&syspage_exiting_bays_mutex);
	if (ret) {
		printk(KERN_ERR "Process %d, %s: couldn't lock syspage mutex %s, ret %d\n", current->pid,
		       current->comm, "set_syspage_exiting_bays", ret);
		return;
	}
	u8 *b = (u8 *)syspage_kaddr + 7;
	if (value & 0x80)
		*b |= (u8)(value & 3);
	else
		*b &= (u8)~(value & 3);
	mutex_unlock(&syspage_exiting_bays_mutex);
}
