#pragma once
// Raw system calls for guest test programs, with the numbers from the
// kernel's own table (asm/unistd_64.h, or asm/unistd_32.h for a 32-bit
// build). Works with and without a C library; a program that uses this
// header must not include the C library's <sys/syscall.h>, whose numbers
// are not ours.
#if defined(__i386__)
#include "asm/unistd_32.h"
#include "vorix/compat_abi.h"
#else
#include "asm/unistd_64.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__x86_64__)
static inline long vt_syscall6(long n, long a, long b, long c, long d, long e, long f)
{
	long ret;
	register long r10 __asm__("r10") = d;
	register long r8 __asm__("r8") = e;
	register long r9 __asm__("r9") = f;
	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
			 : "rcx", "r11", "memory");
	return ret;
}
#define vt_syscall0(n) vt_syscall6((n), 0, 0, 0, 0, 0, 0)
#define vt_syscall1(n, a) vt_syscall6((n), (long)(a), 0, 0, 0, 0, 0)
#define vt_syscall2(n, a, b) vt_syscall6((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define vt_syscall3(n, a, b, c) vt_syscall6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define vt_syscall4(n, a, b, c, d) \
	vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#elif defined(__i386__)
// The socket calls a 32-bit program makes go through the multiplexed
// socket call; these numbers stand for them.
#define VT_SOCKETCALL 0x10000
#define __NR_socket (VT_SOCKETCALL | COMPAT_SYS_SOCKET)
#define __NR_setsockopt (VT_SOCKETCALL | COMPAT_SYS_SETSOCKOPT)
#define __NR_getsockopt (VT_SOCKETCALL | COMPAT_SYS_GETSOCKOPT)
static inline long vt_syscall6(long n, long a, long b, long c, long d, long e, long f)
{
	long ret;
	if (n & VT_SOCKETCALL) {
		long args[6] = {a, b, c, d, e, f};
		__asm__ volatile("int $0x80" : "=a"(ret) : "a"((long)__NR_socketcall), "b"(n & 0xffff), "c"(args) : "memory");
		return ret;
	}
	// The sixth argument goes in ebp, which the compiler may not hand out.
	long nf[2] = {n, f};
	__asm__ volatile("push %%ebp\n\tmovl 4(%%eax), %%ebp\n\tmovl 0(%%eax), %%eax\n\tint $0x80\n\tpop %%ebp"
			 : "=a"(ret)
			 : "a"(nf), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
			 : "memory");
	return ret;
}
#define vt_syscall0(n) vt_syscall6((n), 0, 0, 0, 0, 0, 0)
#define vt_syscall1(n, a) vt_syscall6((n), (long)(a), 0, 0, 0, 0, 0)
#define vt_syscall2(n, a, b) vt_syscall6((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define vt_syscall3(n, a, b, c) vt_syscall6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define vt_syscall4(n, a, b, c, d) \
	vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#endif

// The restart call's magic numbers and commands (the kernel's values).
#define VT_REBOOT_MAGIC1 0xfee1deadL
#define VT_REBOOT_MAGIC2 0x28121969L
#define VT_REBOOT_CMD_POWER_OFF 0x4321fedcL
#define VT_REBOOT_CMD_RESTART 0x01234567L

#ifdef __cplusplus
}
#endif
