#pragma once
// The 32-bit (i386) program interface as the compatibility calls of every
// subsystem see it: the types, the user records whose 32-bit layout
// differs from the 64-bit one, and the helpers the 32-bit wrappers share.
#include "asm/thread_info.h"
#include "vorix/compiler.h"
#include "vorix/signal_types.h"
#include "vorix/types.h"
#include "vorix/uaccess_scope.h"

typedef u32 compat_uptr_t;
typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef s32 compat_time_t;
typedef s32 compat_off_t;
typedef s32 compat_clock_t;

// The 32-bit personality (its low byte), which reports the machine as i686.
#define PER_32BIT 0x0008

static inline void *compat_ptr(compat_uptr_t p) { return (void *)(unsigned long)p; }
static inline u64 join64(u32 lo, u32 hi) { return ((u64)hi << 32) | lo; }

struct compat_timespec {
	compat_time_t tv_sec;
	s32 tv_nsec;
};
struct compat_timeval {
	compat_time_t tv_sec;
	s32 tv_usec;
};
struct compat_iovec {
	compat_uptr_t iov_base;
	u32 iov_len;
};
struct compat_tms {
	compat_clock_t tms_utime, tms_stime, tms_cutime, tms_cstime;
};
struct compat_rlimit {
	u32 rlim_cur, rlim_max;
};
struct compat_itimerval {
	compat_timeval it_interval, it_value;
};
struct compat_itimerspec {
	compat_timespec it_interval, it_value;
};
static_assert(sizeof(compat_itimerspec) == 16);
struct compat_rusage {
	compat_timeval ru_utime, ru_stime;
	s32 ru_other[14];
};
static_assert(sizeof(compat_timespec) == 8 && sizeof(compat_timeval) == 8);
static_assert(sizeof(compat_iovec) == 8 && sizeof(compat_tms) == 16);
static_assert(sizeof(compat_rusage) == 72);

// The 96-byte record of the 32-bit stat64 calls.
struct __attribute__((packed)) stat64_ia32 {
	u64 st_dev;
	u32 __pad0;
	u32 __st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	u32 __pad3;
	s64 st_size;
	u32 st_blksize;
	u64 st_blocks;
	u32 st_atime, st_atime_nsec;
	u32 st_mtime, st_mtime_nsec;
	u32 st_ctime, st_ctime_nsec;
	u64 st_ino;
};
static_assert(sizeof(stat64_ia32) == 96);
static_assert(__builtin_offsetof(stat64_ia32, __st_ino) == 12);
static_assert(__builtin_offsetof(stat64_ia32, st_rdev) == 32);
static_assert(__builtin_offsetof(stat64_ia32, st_size) == 44);
static_assert(__builtin_offsetof(stat64_ia32, st_blocks) == 56);
static_assert(__builtin_offsetof(stat64_ia32, st_atime) == 64);
static_assert(__builtin_offsetof(stat64_ia32, st_ino) == 88);

// The 64-byte record of the 32-bit newstat calls.
struct compat_stat {
	u16 st_dev, __pad1;
	u32 st_ino;
	u16 st_mode, st_nlink, st_uid, st_gid;
	u16 st_rdev, __pad2;
	u32 st_size, st_blksize, st_blocks;
	u32 st_atime, st_atime_nsec;
	u32 st_mtime, st_mtime_nsec;
	u32 st_ctime, st_ctime_nsec;
	u32 __unused4, __unused5;
};
static_assert(sizeof(compat_stat) == 64);

// The old (16-byte) and new (20-byte) 32-bit signal actions.
struct old_sigaction32 {
	u32 sa_handler;
	u32 sa_mask;
	u32 sa_flags;
	u32 sa_restorer;
};
struct sigaction32 {
	u32 sa_handler;
	u32 sa_flags;
	u32 sa_restorer;
	u32 sa_mask[2];
};
static_assert(sizeof(old_sigaction32) == 16 && sizeof(sigaction32) == 20);

struct compat_sigaltstack {
	compat_uptr_t ss_sp;
	s32 ss_flags;
	u32 ss_size;
};
static_assert(sizeof(compat_sigaltstack) == 12);

// Device numbers in the 32-bit records: (minor & 0xff) | (major << 8) |
// ((minor & ~0xff) << 12).
static inline u32 new_encode_dev32(u32 dev)
{
	u32 major = dev >> 20, minor = dev & 0xfffff;
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// 32-bit translations call the native paths on records they build in
// kernel memory under kernel_uaccess_scope; every pointer inside such a
// record comes from 32 bits and so is a user address.

[[nodiscard]] int get_compat_timespec(struct timespec *ts, const compat_timespec *cts);
[[nodiscard]] int put_compat_timespec(const struct timespec *ts, compat_timespec *cts);
[[nodiscard]] int get_compat_timeval(struct timeval *tv, const compat_timeval *ctv);
[[nodiscard]] int put_compat_timeval(const struct timeval *tv, compat_timeval *ctv);
// The timer records, from and to 32-bit user memory.
struct itimerspec;
struct itimerval;
[[nodiscard]] int get_compat_itimerspec(struct itimerspec *its, const compat_itimerspec *u);
[[nodiscard]] int put_compat_itimerspec(const struct itimerspec *its, compat_itimerspec *u);

// The real-time signal set as 32-bit words: word 0 holds signals 1 to 32.
typedef struct {
	u32 sig[2];
} compat_sigset_t;
static_assert(sizeof(compat_sigset_t) == 8);

struct sigevent;
__BEGIN_C
void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat);
// Masks as runs of 32-bit user words, bits rounded up to whole words; 0
// or -EFAULT. A native word's missing high half reads as zero.
[[nodiscard]] long compat_get_bitmap(unsigned long *mask, const compat_ulong_t *umask, unsigned long bitmap_size);
[[nodiscard]] long compat_put_bitmap(compat_ulong_t *umask, const unsigned long *mask, unsigned long bitmap_size);
// The 64-byte 32-bit notification record into a zeroed native one.
[[nodiscard]] int get_compat_sigevent(struct sigevent *event, const void *u_event);
compat_clock_t clock_t_to_compat_clock_t(long x);
// Scratch space of len bytes below the 32-bit caller's stack, or null.
void *compat_alloc_user_space(long len);
// printk while kernel.compat-log is on.
extern int compat_log;
int compat_printk(const char *fmt, ...) __printf(1, 2);
__END_C
