// Thread-local storage descriptors: the three per-thread slots copied
// into GDT entries 12-14 of the CPU that runs the thread.
#include "asm/desc.h"
#include "asm/ldt.h"
#include "vorix/errno.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n)
{
	u64 *desc = &p->thread.tls_desc[idx - GDT_ENTRY_TLS_MIN];

	preempt_disable();
	for (int i = 0; i < n; i++, info++)
		desc[i] = LDT_empty(info) ? 0 : user_desc_to_desc(info);
	if (p == current)
		memcpy(&per_cpu(gdt_page, smp_processor_id()).gdt[GDT_ENTRY_TLS_MIN], p->thread.tls_desc,
		       sizeof(p->thread.tls_desc));
	preempt_enable();
}

extern "C" int do_set_thread_area(task_struct *p, int idx, user_desc *u_info, int can_allocate)
{
	user_desc info;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (idx == -1)
		idx = (int)info.entry_number;
	// Pick the first free slot and tell the caller which one.
	if (idx == -1 && can_allocate) {
		for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
			if (current->thread.tls_desc[i] == 0) {
				idx = GDT_ENTRY_TLS_MIN + i;
				break;
			}
		if (idx == -1)
			return -ESRCH;
		if (__put_user_4((unsigned long)idx, &u_info->entry_number))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	set_tls_desc(p, idx, &info, 1);
	return 0;
}

extern "C" int do_get_thread_area(task_struct *p, int idx, user_desc *u_info)
{
	user_desc info;

	if (idx == -1) {
		unsigned long v;
		if (__get_user_4(&u_info->entry_number, &v))
			return -EFAULT;
		idx = (int)(u32)v;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	fill_user_desc(&info, idx, p->thread.tls_desc[idx - GDT_ENTRY_TLS_MIN]);
	return copy_to_user(u_info, &info, sizeof(info)) ? -EFAULT : 0;
}

extern "C" long sys_set_thread_area(user_desc *u_info) { return do_set_thread_area(current, -1, u_info, 1); }
extern "C" long sys_get_thread_area(user_desc *u_info) { return do_get_thread_area(current, -1, u_info); }
