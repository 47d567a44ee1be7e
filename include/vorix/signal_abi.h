/*
 * Pins down the numeric values and byte layouts that both sides of the signal interface must agree
 * on, and compiles in three settings: kernel, host test and plain guest program. The setting
 * decides whether the code constants carry a class and which type the handler mask has; sizes and
 * offsets stay the same in all of them. A record is read by its signal number and code first,
 * since these tell which member of the union is meaningful. The static assertions stop the build
 * if a field moves.
 */
#pragma once
// Signal numbers, flags, codes and the records exchanged with user space.
// Self-contained: guest test programs include it as well as the kernel.
// The kernel keeps a code's class in its upper 16 bits (signal.h turns
// that on); user space sees the 16-bit code only.

#ifdef VORIX_HOST_TEST
// Host test programs see the C library's signal names too: take its header
// first and let these definitions replace its macros and types.
#include <signal.h>
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGIOT
#undef SIGBUS
#undef SIGFPE
#undef SIGKILL
#undef SIGUSR1
#undef SIGSEGV
#undef SIGUSR2
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGSTKFLT
#undef SIGCHLD
#undef SIGCONT
#undef SIGSTOP
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGIO
#undef SIGPOLL
#undef SIGPWR
#undef SIGSYS
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_KTHREAD
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_RESTORER
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SIGSTKSZ
#undef __SI_MASK
#undef __SI_KILL
#undef __SI_TIMER
#undef __SI_POLL
#undef __SI_FAULT
#undef __SI_CHLD
#undef __SI_RT
#undef __SI_MESGQ
#undef __SI_CODE
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef SI_DETHREAD
#undef ILL_ILLOPC
#undef ILL_ILLOPN
#undef ILL_ILLADR
#undef ILL_ILLTRP
#undef ILL_PRVOPC
#undef ILL_PRVREG
#undef ILL_COPROC
#undef ILL_BADSTK
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef FPE_FLTSUB
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_OBJERR
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_BRANCH
#undef TRAP_HWBKPT
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef POLL_IN
#undef POLL_OUT
#undef POLL_MSG
#undef POLL_ERR
#undef POLL_PRI
#undef POLL_HUP
#undef SI_MAX_SIZE
#undef SI_KNOWN_SIZE
#undef si_pid
#undef si_uid
#undef si_tid
#undef si_overrun
#undef si_sys_private
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_band
#undef si_fd
#undef sa_handler
#undef sa_sigaction
#undef _NSIG
#define _NSIG 64	/* the kernel's count, not the C library's */
#undef sigmask
// From here on these names expand to the vx_ forms, so the typedefs and the union further down
// declare new types instead of clashing with those the C library header has already declared. The
// renaming has to come after that include and before the declarations.
#define siginfo_t vx_siginfo_t
#define stack_t vx_stack_t
#define sigval vx_sigval
#define sigval_t vx_sigval_t
#endif

#ifndef __cplusplus
// C11 spells the keyword _Static_assert, while C++ has static_assert built in; the mapping lets
// the same layout checks compile in both languages.
#define static_assert _Static_assert
#endif

// The kernel (and its host tests) keep a code's class in its upper bits
// and the handler mask as a signal set.
#if defined(__KERNEL__) || defined(VORIX_HOST_TEST)
#define VORIX_SIGINFO_CLASSES 1
#include "vorix/signal_types.h"
#endif

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPOLL SIGIO
#define SIGPWR 30
#define SIGSYS 31
// With signal n at bit n-1, signal 64 takes bit 63, the last one in a 64-bit mask word, so the
// range cannot grow without widening the mask.
#define SIGRTMIN 32
#define SIGRTMAX 64

// Handler values and action flags.
#define SIG_DFL ((void (*)(int))0)
// Like its neighbours, a small integer cast to a handler pointer. There is no function at that
// address, so a handler must be compared with these values before it is called.
#define SIG_IGN ((void (*)(int))1)
#define SIG_KTHREAD ((void (*)(int))2)
#define SA_NOCLDSTOP 0x00000001UL
#define SA_NOCLDWAIT 0x00000002UL
#define SA_SIGINFO 0x00000004UL
#define SA_RESTORER 0x04000000UL
#define SA_ONSTACK 0x08000000UL
#define SA_RESTART 0x10000000UL
#define SA_NODEFER 0x40000000UL
// The UL suffix matters for clearing: ~SA_RESETHAND is then computed in the full width of
// sa_flags, whereas a 32-bit unsigned constant would complement to 0x7fffffff and wipe the upper
// half as well.
#define SA_RESETHAND 0x80000000UL

// These three are alternatives to compare for equality, not bits to test: SIG_BLOCK is 0.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048
#define SIGSTKSZ 8192

// Code classes (upper 16 bits of the kernel's code).
#ifdef VORIX_SIGINFO_CLASSES
#define __SI_MASK 0xffff0000
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
// Cutting the code to 16 bits keeps a negative code's sign bits from overwriting the class. For
// SI_TIMER, -2 becomes 0xfffe and the result is 0x1fffe; taking the low 16 bits as a signed short
// gives -2 back.
#define __SI_CODE(cls, code) ((cls) | ((code) & 0xffff))
#else
// Zero classes let the shared definitions below collapse to the bare code, so SEGV_MAPERR is 1
// here and 0x30001 with classes on.
#define __SI_KILL 0
#define __SI_TIMER 0
#define __SI_POLL 0
#define __SI_FAULT 0
#define __SI_CHLD 0
#define __SI_RT 0
#define __SI_MESGQ 0
#define __SI_CODE(cls, code) (code)
#endif

#define SI_USER 0
#define SI_KERNEL 0x80
// Written without a class, so all upper bits are set: masked with __SI_MASK it gives 0xffff0000,
// which equals none of the __SI_ classes. Code that switches on the class has to handle such
// negative codes separately.
#define SI_QUEUE (-1)
#define SI_TIMER __SI_CODE(__SI_TIMER, -2)
#define SI_MESGQ __SI_CODE(__SI_MESGQ, -3)
#define SI_ASYNCIO (-4)
#define SI_SIGIO (-5)
#define SI_TKILL (-6)
#define SI_DETHREAD (-7)

// Codes are unique only within one signal: ILL_ILLOPC, FPE_INTDIV, SEGV_MAPERR, BUS_ADRALN and
// TRAP_BRKPT share one value, so si_signo must be checked along with the code.
#define ILL_ILLOPC (__SI_FAULT | 1)
#define ILL_ILLOPN (__SI_FAULT | 2)
#define ILL_ILLADR (__SI_FAULT | 3)
#define ILL_ILLTRP (__SI_FAULT | 4)
#define ILL_PRVOPC (__SI_FAULT | 5)
#define ILL_PRVREG (__SI_FAULT | 6)
#define ILL_COPROC (__SI_FAULT | 7)
#define ILL_BADSTK (__SI_FAULT | 8)
#define FPE_INTDIV (__SI_FAULT | 1)
#define FPE_INTOVF (__SI_FAULT | 2)
#define FPE_FLTDIV (__SI_FAULT | 3)
#define FPE_FLTOVF (__SI_FAULT | 4)
#define FPE_FLTUND (__SI_FAULT | 5)
#define FPE_FLTRES (__SI_FAULT | 6)
#define FPE_FLTINV (__SI_FAULT | 7)
#define FPE_FLTSUB (__SI_FAULT | 8)
#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define BUS_OBJERR (__SI_FAULT | 3)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_TRACE (__SI_FAULT | 2)
#define TRAP_BRANCH (__SI_FAULT | 3)
#define TRAP_HWBKPT (__SI_FAULT | 4)
#define CLD_EXITED (__SI_CHLD | 1)
#define CLD_KILLED (__SI_CHLD | 2)
#define CLD_DUMPED (__SI_CHLD | 3)
#define CLD_TRAPPED (__SI_CHLD | 4)
#define CLD_STOPPED (__SI_CHLD | 5)
#define CLD_CONTINUED (__SI_CHLD | 6)
#define POLL_IN (__SI_POLL | 1)
#define POLL_OUT (__SI_POLL | 2)
#define POLL_MSG (__SI_POLL | 3)
#define POLL_ERR (__SI_POLL | 4)
#define POLL_PRI (__SI_POLL | 5)
#define POLL_HUP (__SI_POLL | 6)

#define SI_MAX_SIZE 128
// Bytes of a record that carries no user payload past the class fields.
#define SI_KNOWN_SIZE 48

typedef union sigval {
	// Shares storage with the pointer but covers just four of its eight bytes. Copying a value on
	// through sival_ptr carries both forms.
	int sival_int;
	void *sival_ptr;
} sigval_t;

// The 128-byte signal-information record.
struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		// Sets the record's size: the pointers and longs align the union to 8, so it starts at 16,
		// after four padding bytes behind si_code, and 16 + 28 * 4 = 128. Assigning the named
		// fields leaves that padding and the unused tail unset.
		int _pad[28];
		struct {
			int _pid;
			unsigned int _uid;
		} _kill;
		// _tid and _overrun overlay _pid and _uid of the other members, so si_pid on a timer
		// record reads the timer id. _sigval falls at offset 24, as in _rt, which lets si_value,
		// si_int and si_ptr serve both.
		struct {
			int _tid;
			int _overrun;
			sigval_t _sigval;
			int _sys_private;
		} _timer;
		struct {
			int _pid;
			unsigned int _uid;
			sigval_t _sigval;
		} _rt;
		// The longest of the named members: _status at 24 is followed by padding, _utime is at 32
		// and _stime at 40, ending at byte 48, which is the SI_KNOWN_SIZE bound. A longer member
		// would need that bound raised.
		struct {
			int _pid;
			unsigned int _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct {
			void *_addr;
		} _sigfault;
		struct {
			long _band;
			int _fd;
		} _sigpoll;
	} _sifields;
};
typedef struct siginfo siginfo_t;

// Goes through _kill, yet also serves _rt and _sigchld, because all three begin with the same pid
// and uid pair. Being macros, these names are replaced wherever they appear, so no other field or
// variable can use them independently.
#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd

static_assert(sizeof(struct siginfo) == SI_MAX_SIZE, "siginfo size");
static_assert(__builtin_offsetof(struct siginfo, si_code) == 8, "si_code");
static_assert(__builtin_offsetof(struct siginfo, si_pid) == 16, "si_pid");
static_assert(__builtin_offsetof(struct siginfo, si_uid) == 20, "si_uid");
static_assert(__builtin_offsetof(struct siginfo, si_overrun) == 20, "si_overrun");
static_assert(__builtin_offsetof(struct siginfo, si_ptr) == 24, "si_ptr");
static_assert(__builtin_offsetof(struct siginfo, si_status) == 24, "si_status");
static_assert(__builtin_offsetof(struct siginfo, si_utime) == 32, "si_utime");
static_assert(__builtin_offsetof(struct siginfo, si_stime) == 40, "si_stime");
static_assert(__builtin_offsetof(struct siginfo, si_addr) == 16, "si_addr");
static_assert(__builtin_offsetof(struct siginfo, si_band) == 16, "si_band");
static_assert(__builtin_offsetof(struct siginfo, si_fd) == 24, "si_fd");

// The handler record of rt_sigaction (mask: bit n-1 for signal n).
struct k_sigaction {
	void (*sa_handler)(int);
	unsigned long sa_flags;
	void (*sa_restorer)(void);
#ifdef VORIX_SIGINFO_CLASSES
	sigset_t sa_mask;
#else
	// Same eight bytes as the one-word sigset_t of the other branch, so both sides see one layout.
	// SIGCHLD (17), for instance, is bit 16, or 0x10000.
	unsigned long sa_mask;
#endif
};
// Four 8-byte fields; this holds only where pointers and unsigned long are 64 bits wide.
static_assert(sizeof(struct k_sigaction) == 32, "k_sigaction size");
static_assert(__builtin_offsetof(struct k_sigaction, sa_flags) == 8, "sa_flags");
static_assert(__builtin_offsetof(struct k_sigaction, sa_restorer) == 16, "sa_restorer");
static_assert(__builtin_offsetof(struct k_sigaction, sa_mask) == 24, "sa_mask");

// The alternate signal stack record.
typedef struct sigaltstack {
	void *ss_sp;
	// Four bytes of padding follow, since ss_size needs 8-byte alignment; that puts it at 16 and
	// makes the record 24 bytes.
	int ss_flags;
	unsigned long ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 24, "stack_t size");
static_assert(__builtin_offsetof(stack_t, ss_flags) == 8, "ss_flags");
static_assert(__builtin_offsetof(stack_t, ss_size) == 16, "ss_size");

