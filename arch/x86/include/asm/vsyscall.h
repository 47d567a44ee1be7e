#pragma once
// The vsyscall page's fixed user interface: entry offsets and the time
// record that user readers poll under its sequence counter (the page's
// code is in arch/x86/kernel/vsyscall_page.S; the vDSO reads the same
// record through the page's fixed address).
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

#define VSYSCALL_ADDR 0xffffffffff600000UL
#define VSYSCALL_ENTRY_OFFSET(n) (1024 * (n))
#define VSYSCALL_GTOD_OFFSET 0x180
#define VSYSCALL_VGETCPU_MODE_OFFSET 0x870
#define VSYSCALL_JIFFIES_OFFSET 0x880
// Present, user, accessed, dirty, global; read-only and executable.
#define __PAGE_KERNEL_VSYSCALL 0x165UL
#define MSR_TSC_AUX 0xc0000103

// The kernel writes it under lock inside a seq bump; user space reads it
// by seq alone. vsys_mode is the sysctl's, read by the writer as a hint.
struct vsyscall_gtod_data {
	u32 seq __guarded_by(lock);	/* odd while the writer is inside */
	u32 pad0;
	spinlock_t lock;	/* writers */
	s64 wall_sec __guarded_by(lock);
	u32 wall_nsec __guarded_by(lock);
	s32 vsys_mode;		/* the vsyscall64 setting: 0, 1 or 2 (coarse) */
	s32 tz_minuteswest __guarded_by(lock);
	s32 tz_dsttime __guarded_by(lock);
	u64 (*clock_read)(void) __guarded_by(lock);	/* user-mode counter reader, or none */
	u64 cycle_base __guarded_by(lock);
	u64 cycle_mask __guarded_by(lock);
	u32 cycle_mult __guarded_by(lock);
	u32 cycle_shift __guarded_by(lock);
	s64 wall_to_mono_sec __guarded_by(lock);
	s64 wall_to_mono_nsec __guarded_by(lock);
	s64 wall_coarse_sec __guarded_by(lock);
	s64 wall_coarse_nsec __guarded_by(lock);
};
static_assert(sizeof(spinlock_t) == 24);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_sec) == 32);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_nsec) == 40);
static_assert(__builtin_offsetof(vsyscall_gtod_data, vsys_mode) == 44);
static_assert(__builtin_offsetof(vsyscall_gtod_data, tz_minuteswest) == 48);
static_assert(__builtin_offsetof(vsyscall_gtod_data, clock_read) == 56);
static_assert(__builtin_offsetof(vsyscall_gtod_data, cycle_base) == 64);
static_assert(__builtin_offsetof(vsyscall_gtod_data, cycle_mult) == 80);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_to_mono_sec) == 88);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_coarse_sec) == 104);
static_assert(sizeof(vsyscall_gtod_data) == 120);

#ifdef __cplusplus
extern "C" {
#endif
void update_vsyscall_tz(void);
#ifdef __cplusplus
}
#endif
