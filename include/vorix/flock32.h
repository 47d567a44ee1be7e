#pragma once
// The lock records of 32-bit programs, and the commands that take the
// 64-bit one; shared with the 32-bit test programs, hence plain C types.
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14

struct compat_flock {
	short l_type, l_whence;
	int l_start, l_len, l_pid;
};

struct __attribute__((packed)) compat_flock64 {
	short l_type, l_whence;
	long long l_start, l_len;
	int l_pid;
};

#ifdef __cplusplus
static_assert(sizeof(compat_flock) == 16);
static_assert(sizeof(compat_flock64) == 24);
#endif
