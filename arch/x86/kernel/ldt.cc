// The per-process Local Descriptor Table: storage, growth, copying at
// fork, the modify_ldt call and the reload on the other CPUs that run the
// same address space.
#include "asm/desc.h"
#include "asm/ldt.h"
#include "vorix/mmu_context.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/mutex.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

// A selector is the descriptor index times 8; the zero low bits mean GDT and privilege level 0.
#define LDT_SELECTOR (GDT_ENTRY_LDT * 8)

static void free_table(void *ldt, int count)
{
	// The size alone tells which allocator new_table used, so count must be the rounded one it
	// returned. 512 entries of 8 bytes fill one page exactly; 1024 came from vmalloc.
	if ((size_t)count * LDT_ENTRY_SIZE > PAGE_SIZE)
		vfree(ldt);
	else
		free_page((unsigned long)ldt);
}

// Installs the table on the current CPU only, so the caller must not migrate meanwhile. A null mm
// or an empty table loads the null selector, which leaves no LDT usable.
extern "C" void load_mm_ldt(mm_struct *mm)
{
	int count = mm ? ldt_count_seen(&mm->context) : 0;
	if (!count) {
		__asm__ __volatile__("lldt %w0" ::"q"(0));
		return;
	}
	// The count is read before the pointer, the reverse of the order in which alloc_ldt stores
	// them. An old count with a new table is harmless, since the new one is larger and starts with
	// the old entries.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	unsigned long base = (unsigned long)ldt_seen(&mm->context);
	// The limit is the offset of the last valid byte: 512 entries give 4095.
	unsigned long limit = (unsigned long)count * LDT_ENTRY_SIZE - 1;
	ldttss_desc64 d = {};
	// The descriptor scatters the base. For 0xffff880012345000 the pieces are 0x5000, 0x34, 0x12
	// and 0xffff8800.
	d.limit0 = (u16)limit;
	d.base0 = (u16)base;
	d.base1 = (u8)(base >> 16);
	d.type = DESC_LDT;
	d.limit1 = (u8)((limit >> 16) & 0xf);
	d.base2 = (u8)(base >> 24);
	d.base3 = (u32)(base >> 32);
	memcpy(&per_cpu(gdt_page, smp_processor_id()).gdt[GDT_ENTRY_LDT], &d, sizeof(d));
	// lldt copies the descriptor into a hidden register, so it must follow the GDT write and be
	// repeated whenever base or limit change.
	__asm__ __volatile__("lldt %w0" ::"q"(LDT_SELECTOR));
}

static void flush_ldt(void *info)
{
	// By the time the call arrives this CPU may have switched to another address space, whose LDT
	// must stay loaded.
	if (current->active_mm == (mm_struct *)info)
		load_mm_ldt(current->active_mm);
}

// A zeroed table for at least count entries, rounded up as alloc_ldt
// grows them; *count is set to the rounded size.
static void *new_table(int *count)
{
	*count = (*count + 511) & ~511;
	// The count is now a multiple of 512: 1 becomes 512, 513 becomes 1024. The size test must stay
	// the same as in free_table.
	size_t bytes = (size_t)*count * LDT_ENTRY_SIZE;
	void *ldt = bytes > PAGE_SIZE ? vmalloc(bytes) : (void *)__get_free_page(GFP_KERNEL);
	if (ldt)
		memset(ldt, 0, bytes);
	return ldt;
}

// Grows the table to at least mincount entries and never shrinks it. On -ENOMEM the old table
// stays in use.
extern "C" int alloc_ldt(mm_context_t *pc, int mincount, int reload) __requires(pc->lock)
{
	int oldsize = pc->size;
	if (mincount <= oldsize)
		return 0;
	// mincount comes back rounded, and it is this value that is stored as the size and later picks
	// the way to free.
	void *newldt = new_table(&mincount);
	if (!newldt)
		return -ENOMEM;
	void *oldldt = pc->ldt;
	if (oldsize)
		memcpy(newldt, oldldt, (size_t)oldsize * LDT_ENTRY_SIZE);

	// A reader that sees the new count also sees the new table.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	pc->ldt = newldt;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	pc->size = mincount;

	if (reload) {
		mm_struct *mm = container_of(pc, mm_struct, context);
		// The CPU that loads the table must be the one removed from the mask.
		preempt_disable();
		load_mm_ldt(mm);
		cpumask_t others = mm->cpu_vm_mask;
		cpumask_clear_cpu((unsigned)smp_processor_id(), &others);
		// The last argument waits until the other CPUs have run flush_ldt; otherwise one could
		// still use the old table when it is freed below.
		if (!cpumask_empty(&others))
			smp_call_function(flush_ldt, mm, 1);
		preempt_enable();
	}
	if (oldsize)
		free_table(oldldt, oldsize);
	return 0;
}

extern "C" void init_empty_context(mm_struct *mm)
{
	__mutex_init(&mm->context.lock, "context.lock", nullptr);
	unshared_ldt_count(&mm->context) = 0;
	unshared_ldt(&mm->context) = nullptr;
}

// Fork's copy of old's table into pc, which nobody else uses yet.
static int copy_ldt(mm_context_t *pc, const mm_context_t *old) __requires(old->lock)
{
	int count = old->size;
	if (!count)
		return 0;
	void *ldt = new_table(&count);
	if (!ldt)
		return -ENOMEM;
	// Only old->size entries exist in the source; count is the size of the new allocation.
	memcpy(ldt, old->ldt, (size_t)old->size * LDT_ENTRY_SIZE);
	unshared_ldt(pc) = ldt;
	unshared_ldt_count(pc) = count;
	return 0;
}

extern "C" int init_new_context(task_struct *tsk, mm_struct *mm)
{
	init_empty_context(mm);
	mm_struct *old_mm = current_mm();
	int retval = 0;
	// An unlocked look avoids the mutex for the usual process without an LDT; copy_ldt reads the
	// size again under the lock.
	if (old_mm && ldt_count_seen(&old_mm->context) > 0) {
		mutex_lock(&old_mm->context.lock);
		retval = copy_ldt(&mm->context, &old_mm->context);
		mutex_unlock(&old_mm->context.lock);
	}
	return retval;
}

extern "C" void destroy_context(mm_struct *mm)
{
	// Takes no lock, so nobody may be using the mm any more. Clearing both fields makes a second
	// call do nothing.
	if (int count = unshared_ldt_count(&mm->context)) {
		free_table(unshared_ldt(&mm->context), count);
		unshared_ldt(&mm->context) = nullptr;
		unshared_ldt_count(&mm->context) = 0;
	}
}

// Returns the capped request, not the table size. With 512 entries, a request for 6000 bytes
// copies 4096, zeroes the other 1904 and returns 6000.
static long read_ldt(void *ptr, unsigned long bytecount)
{
	mm_struct *mm = current_mm();
	if (!mm || !ldt_count_seen(&mm->context))
		return 0;
	if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES)
		bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;

	mutex_lock(&mm->context.lock);
	unsigned long size = (unsigned long)mm->context.size * LDT_ENTRY_SIZE;
	if (size > bytecount)
		size = bytecount;
	long err = 0;
	if (copy_to_user(ptr, mm->context.ldt, size))
		err = -EFAULT;
	mutex_unlock(&mm->context.lock);
	if (err < 0)
		return err;
	if (size != bytecount && clear_user((char *)ptr + size, bytecount - size))
		return -EFAULT;
	return (long)bytecount;
}

static long read_default_ldt(void *ptr, unsigned long bytecount)
{
	if (bytecount > 128)
		bytecount = 128;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return (long)bytecount;
}

static long write_ldt(void *ptr, unsigned long bytecount, int oldmode)
{
	mm_struct *mm = current_mm();
	user_desc info;

	if (bytecount != sizeof(info))
		return -EINVAL;
	if (copy_from_user(&info, ptr, sizeof(info)))
		return -EFAULT;
	// entry_number is unsigned, so this one test bounds the index, and adding 1 for alloc_ldt
	// cannot overflow.
	if (info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	// Contents 3 is accepted only in the new form, and there only for a segment marked not
	// present.
	if (info.contents == 3) {
		if (oldmode)
			return -EINVAL;
		if (info.seg_not_present == 0)
			return -EINVAL;
	}
	if (!mm)
		return -EINVAL;

	mutex_lock(&mm->context.lock);
	long error = 0;
	// Entry 600 in a table of 512 asks for 601 and gets 1024. Entries inside the table are
	// replaced in place without a reload, as base and limit do not change.
	if (info.entry_number >= (u32)mm->context.size) {
		error = alloc_ldt(&mm->context, (int)info.entry_number + 1, 1);
		if (error < 0)
			goto out_unlock;
	}
	{
		// Zero clears the entry. The old form clears on zero base and limit alone; the new form
		// also needs LDT_empty to hold.
		u64 d = 0;
		if (!(info.base_addr == 0 && info.limit == 0 && (oldmode || LDT_empty(&info)))) {
			d = user_desc_to_desc(&info);
			if (oldmode)
				d &= ~(1ULL << 52);	/* no AVL in the old form */
		}
		((u64 *)mm->context.ldt)[info.entry_number] = d;
	}
out_unlock:
	mutex_unlock(&mm->context.lock);
	return error;
}

extern "C" long sys_modify_ldt(int func, void *ptr, unsigned long bytecount)
{
	// Functions 1 and 0x11 differ only in the oldmode argument.
	switch (func) {
	case 0:
		return read_ldt(ptr, bytecount);
	case 1:
		return write_ldt(ptr, bytecount, 1);
	case 2:
		return read_default_ldt(ptr, bytecount);
	case 0x11:
		return write_ldt(ptr, bytecount, 0);
	}
	return -ENOSYS;
}
