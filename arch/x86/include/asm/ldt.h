#pragma once
// The user-side segment descriptor record of the thread-area and LDT
// calls, and its conversion to and from hardware descriptors.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define LDT_ENTRIES 8192
#define LDT_ENTRY_SIZE 8
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MIN 12
#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)

struct user_desc {
	u32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 seg_32bit : 1;
	u32 contents : 2;
	u32 read_exec_only : 1;
	u32 limit_in_pages : 1;
	u32 seg_not_present : 1;
	u32 useable : 1;
	u32 lm : 1;
};
static_assert(sizeof(user_desc) == 16);

#define MODIFY_LDT_CONTENTS_DATA 0
#define MODIFY_LDT_CONTENTS_STACK 1
#define MODIFY_LDT_CONTENTS_CODE 2

// Base 0, limit 0, flags exactly read/execute-only and not present.
static inline bool LDT_empty(const user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 && info->read_exec_only == 1 &&
	       info->seg_32bit == 0 && info->limit_in_pages == 0 && info->seg_not_present == 1 &&
	       info->useable == 0;
}

// The hardware descriptor of a record (the 64-bit bit is never honoured).
static inline u64 user_desc_to_desc(const user_desc *info)
{
	u64 d = info->limit & 0xffff;
	d |= (u64)(info->base_addr & 0xffffff) << 16;
	u64 type = ((u64)(info->read_exec_only ^ 1) << 1) | ((u64)info->contents << 2);
	d |= type << 40;
	d |= 1ULL << 44;			/* S: code or data */
	d |= 3ULL << 45;			/* DPL 3 */
	d |= (u64)(info->seg_not_present ^ 1) << 47;
	d |= (u64)((info->limit >> 16) & 0xf) << 48;
	d |= (u64)info->useable << 52;
	d |= (u64)info->seg_32bit << 54;
	d |= (u64)info->limit_in_pages << 55;
	d |= (u64)(info->base_addr >> 24) << 56;
	return d;
}

static inline void fill_user_desc(user_desc *info, int idx, u64 d)
{
	*info = {};
	info->entry_number = (u32)idx;
	info->base_addr = (u32)(((d >> 16) & 0xffffff) | (((d >> 56) & 0xff) << 24));
	info->limit = (u32)((d & 0xffff) | (((d >> 48) & 0xf) << 16));
	info->seg_32bit = (d >> 54) & 1;
	info->contents = (d >> 42) & 3;
	info->read_exec_only = !((d >> 41) & 1);
	info->limit_in_pages = (d >> 55) & 1;
	info->seg_not_present = !((d >> 47) & 1);
	info->useable = (d >> 52) & 1;
	info->lm = (d >> 53) & 1;
}

struct task_struct;
struct mm_struct;
struct mm_context_t;

__BEGIN_C
void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n);
[[nodiscard]] int do_get_thread_area(task_struct *p, int idx, user_desc *u_info);
[[nodiscard]] int do_set_thread_area(task_struct *p, int idx, user_desc *u_info, int can_allocate);
[[nodiscard]] long sys_set_thread_area(user_desc *u_info);
[[nodiscard]] long sys_get_thread_area(user_desc *u_info);
[[nodiscard]] long sys_modify_ldt(int func, void *ptr, unsigned long bytecount);
[[nodiscard]] int alloc_ldt(mm_context_t *pc, int mincount, int reload);	/* pc->lock held */
// Loads the space's LDT on this CPU (the scheduler's switch uses it too).
void load_mm_ldt(mm_struct *mm);
[[nodiscard]] long do_arch_prctl(task_struct *task, int code, unsigned long addr);
__END_C
