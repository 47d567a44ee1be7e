/*
 * Represents a capability set as 64 bits in two 32-bit words and works on it with plain bit
 * operations. A capability number is split into a word index and a bit mask, which the single-flag
 * helpers apply in place through a reference. The whole-set helpers take their operands by value
 * and return a new set, so the subset test and the file-system variants are built by composing
 * them. Nothing here locks; a set that others can change needs its caller's protection.
 */
#pragma once
// Capability numbers, two-word capability sets and the user-visible
// transfer records of capget/capset.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define _VORIX_CAPABILITY_VERSION_1 0x19980330
#define _VORIX_CAPABILITY_U32S_1 1
#define _VORIX_CAPABILITY_VERSION_2 0x20071026
#define _VORIX_CAPABILITY_U32S_2 2
#define _VORIX_CAPABILITY_VERSION_3 0x20080522
#define _VORIX_CAPABILITY_U32S_3 2
#define _KERNEL_CAPABILITY_VERSION _VORIX_CAPABILITY_VERSION_3
#define _KERNEL_CAPABILITY_U32S _VORIX_CAPABILITY_U32S_3

struct __user_cap_header_struct {
	u32 version;
	int pid;
};
typedef __user_cap_header_struct *cap_user_header_t;

struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
typedef __user_cap_data_struct *cap_user_data_t;
static_assert(sizeof(__user_cap_header_struct) == 8);
static_assert(sizeof(__user_cap_data_struct) == 12);

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_VORIX_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_LAST_CAP CAP_MAC_ADMIN
// Evaluates x twice, so the argument must have no side effects; accepts 0 to 33.
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

// Secure bits.
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define issecure_mask(x) (1U << (x))
#define SECURE_ALL_BITS (issecure_mask(SECURE_NOROOT) | issecure_mask(SECURE_NO_SETUID_FIXUP) | issecure_mask(SECURE_KEEP_CAPS))
// Each lock bit sits one above its setting, so shifting the settings 0x15 (bits 0, 2 and 4) gives
// the locks 0x2a (bits 1, 3 and 5).
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)

// Capability 33 gives index 1 and, with the mask below, bit 1 of that word (0x2).
#define CAP_TO_INDEX(x) ((x) >> 5)
#define CAP_TO_MASK(x) (1U << ((x) & 31))

struct kernel_cap_t {
	// The constants and set helpers below spell out two words by hand, so a different word count
	// means changing them too.
	u32 cap[_KERNEL_CAPABILITY_U32S];
};

// Capabilities 0-4, 9, 27 and 32: the ones a file-system id change moves.
#define CAP_FS_MASK_B0 0x0800021fU
#define CAP_FS_MASK_B1 0x00000001U

constexpr kernel_cap_t __cap_empty_set = {{0, 0}};
// Also sets bits 34 to 63, which name no capability here, so it differs from a set built by
// raising each valid one.
constexpr kernel_cap_t __cap_full_set = {{~0U, ~0U}};
constexpr kernel_cap_t __cap_fs_set = {{CAP_FS_MASK_B0, CAP_FS_MASK_B1}};
#define CAP_EMPTY_SET __cap_empty_set
#define CAP_FULL_SET __cap_full_set
// Everything but CAP_SETPCAP: the initial task's inheritable bound.
constexpr kernel_cap_t __cap_init_eff_set = {{~CAP_TO_MASK(CAP_SETPCAP), ~0U}};
#define CAP_INIT_EFF_SET __cap_init_eff_set

// The flag indexes the array unchecked: it must be 0 to 63, as cap_valid ensures.
static inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(const kernel_cap_t &c, int flag) { return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag); }

static inline kernel_cap_t cap_combine(const kernel_cap_t a, const kernel_cap_t b)
{
	return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
static inline kernel_cap_t cap_intersect(const kernel_cap_t a, const kernel_cap_t b)
{
	return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
static inline kernel_cap_t cap_drop(const kernel_cap_t a, const kernel_cap_t drop)
{
	return {{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
static inline bool cap_isclear(const kernel_cap_t a) { return !a.cap[0] && !a.cap[1]; }
// Every member of a is in set.
static inline bool cap_issubset(const kernel_cap_t a, const kernel_cap_t set)
{
	// Dropping set from a leaves just the members set lacks; an empty a is therefore a subset of
	// every set.
	return cap_isclear(cap_drop(a, set));
}
static inline kernel_cap_t cap_drop_fs_set(const kernel_cap_t a) { return cap_drop(a, __cap_fs_set); }
static inline kernel_cap_t cap_raise_fs_set(const kernel_cap_t a, const kernel_cap_t permitted)
{
	// Adds only file-system capabilities that permitted holds and keeps what a already has:
	// CAP_KILL in a, with CAP_CHOWN and CAP_NET_RAW permitted, gives CAP_KILL and CAP_CHOWN.
	return cap_combine(a, cap_intersect(permitted, __cap_fs_set));
}

struct task_struct;

__BEGIN_C
// 1 when the current task holds cap (and marks it PF_SUPERPRIV), else 0.
int capable(int cap);
[[nodiscard]] long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
[[nodiscard]] long sys_capset(cap_user_header_t header, const cap_user_data_t data);
extern int file_caps_enabled;
__END_C

#define has_capability(t, cap) (security_real_capable((t), (cap)) == 0)
#define has_capability_noaudit(t, cap) (security_real_capable_noaudit((t), (cap)) == 0)
