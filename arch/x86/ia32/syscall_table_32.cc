// The 32-bit system-call table: slot N holds the routine of i386 call N.
// Routines are declared here by name only (the table takes addresses); a
// routine whose subsystem is not built yet answers through sys_ni_syscall.
#include "arch/x86/ia32/ia32.h"
#include "asm/unistd_32.h"
#include "vorix/ptrace.h"
#include "vorix/perf_event.h"

// Maps i386 call numbers to kernel routines through one constant array, indexed by the call
// number. A slot names a native routine where the 32-bit arguments already fit, a compat_sys_ or
// sys32_ wrapper where they need converting, and a stub32_ entry where the routine needs the
// register frame. The declarations exist to give the array addresses, and SLOT brings them to one
// pointer type. The order of the slots is the i386 ABI: a routine can be replaced, but its number
// cannot move. The assertions tie the table's size and selected numbers to asm/unistd_32.h.
static_assert(IA32_NR_syscalls == 342 && __NR_getvrf == 341);
// Covers the eight slots filled with stub32_ entries and three of the late additions. A wrong
// number for one of the stubs would run a routine that expects a register frame without one, or
// the reverse.
static_assert(__NR_fork == 2 && __NR_execve == 11 && __NR_iopl == 110 && __NR_sigreturn == 119 &&
	      __NR_clone == 120 && __NR_rt_sigreturn == 173 && __NR_sigaltstack == 186 &&
	      __NR_vfork == 190 && __NR_msa == 337 && __NR_recvmmsg == 338 && __NR_setns == 339);

extern "C" {
// The empty parameter lists are not the real signatures. With C linkage the linker matches by name
// alone, so the addresses are right, but calling through these declarations would pass no
// arguments. A header that declares one of these routines with its true parameters would conflict
// with this list if included here.
long compat_sys_adjtimex(void);
long compat_sys_getdents(void);
long compat_sys_io_getevents(void);
long compat_sys_io_setup(void);
long compat_sys_io_submit(void);
// Slot 89, the oldest of three directory calls. Slots 141 and 220 take compat_sys_getdents and
// compat_sys_getdents64, whose records differ, so the routines are not interchangeable.
long compat_sys_old_readdir(void);
long compat_sys_stime(void);
long compat_sys_ustat(void);
long compat_sys_vmsplice(void);
// Defined in sys_ia32.cc with one pointer to a 40-byte argument block; this declaration serves
// slot 149 with the name alone.
long sys32_sysctl(void);
long sys_add_key(void);
long sys_delete_module(void);
long sys_init_module(void);
long sys_io_cancel(void);
long sys_io_destroy(void);
long sys_ioprio_get(void);
long sys_ioprio_set(void);
long sys_keyctl(void);
long sys_request_key(void);
long sys_swapoff(void);
long sys_swapon(void);
long sys_uselib(void);
long compat_sys_clock_getres(void);
long compat_sys_clock_gettime(void);
long compat_sys_clock_nanosleep(void);
long compat_sys_clock_settime(void);
// Fills both slot 55 and slot 221, so the old fcntl number and the 64-bit one share a single
// routine.
long compat_sys_fcntl64(void);
long compat_sys_fstatfs(void);
long compat_sys_fstatfs64(void);
long compat_sys_futex(void);
long compat_sys_futimesat(void);
long compat_sys_get_robust_list(void);
long compat_sys_getdents64(void);
long compat_sys_getitimer(void);
// Slot 191. The older number 76 goes to compat_sys_old_getrlimit and must stay there, because
// programs using it expect the older form of the limits.
long compat_sys_getrlimit(void);
long compat_sys_getrusage(void);
long compat_sys_gettimeofday(void);
long compat_sys_ioctl(void);
long compat_sys_kexec_load(void);
long compat_sys_mount(void);
long compat_sys_nfsservctl(void);
long compat_sys_nanosleep(void);
// Slot 108, the middle of three generations of fstat: 28 is sys_fstat, 108 this one and 197
// sys32_fstat64. The stat calls at 18, 106 and 195 and the lstat calls at 84, 107 and 196 follow
// the same pattern.
long compat_sys_newfstat(void);
long compat_sys_newlstat(void);
long compat_sys_newstat(void);
long compat_sys_old_getrlimit(void);
long compat_sys_open(void);
long compat_sys_openat(void);
long compat_sys_ppoll(void);
long compat_sys_preadv(void);
long compat_sys_pselect6(void);
long compat_sys_pwritev(void);
// Slot 145. The vector holds 32-bit pointers and lengths, so it needs converting, while plain
// sys_read in slot 3 takes its buffer address directly.
long compat_sys_readv(void);
long compat_sys_recvmmsg(void);
long compat_sys_rt_sigtimedwait(void);
long compat_sys_rt_tgsigqueueinfo(void);
long compat_sys_sched_getaffinity(void);
long compat_sys_sched_setaffinity(void);
// Slot 142, with five separate arguments. Slot 82 holds sys32_old_select, which unpacks a block of
// five words and then calls this same routine.
long compat_sys_select(void);
long compat_sys_set_robust_list(void);
long compat_sys_setitimer(void);
long compat_sys_setrlimit(void);
long compat_sys_settimeofday(void);
long compat_sys_signalfd(void);
long compat_sys_signalfd4(void);
// Slot 73 reports a one-word set. The 64-bit set of slot 176 goes through sys32_rt_sigpending.
long compat_sys_sigpending(void);
long compat_sys_sigprocmask(void);
// Slot 102 carries the classic socket operations behind one number, which is why the table has no
// separate slots for bind or connect. The later recvmmsg has its own slot, 338.
long compat_sys_socketcall(void);
long compat_sys_statfs(void);
long compat_sys_statfs64(void);
long compat_sys_sysinfo(void);
long compat_sys_time(void);
long compat_sys_timer_create(void);
long compat_sys_timer_gettime(void);
long compat_sys_timer_settime(void);
long compat_sys_timerfd_gettime(void);
long compat_sys_timerfd_settime(void);
long compat_sys_times(void);
long compat_sys_utime(void);
long compat_sys_utimensat(void);
long compat_sys_utimes(void);
// Slot 114, and also the routine behind slot 7: sys32_waitpid calls it with a null usage record.
long compat_sys_wait4(void);
long compat_sys_waitid(void);
long compat_sys_writev(void);
// Fills 22 slots between 17 and 285 for i386 numbers that are not offered. It returns -ENOSYS, so
// a program sees an ordinary error and the slot never holds a null pointer.
long quiet_ni_syscall(void);
// Slot 120. sys32_clone takes a regs_frame pointer, which is not among the arguments an i386
// program passes, so the table names the stub and not the C routine. The same holds for execve,
// sigaltstack and the two sigreturn calls.
long stub32_clone(void);
long stub32_execve(void);
long stub32_fork(void);
long stub32_iopl(void);
// Slot 173 must match the number loaded by the return code in a signal frame. If the slot moved,
// handlers returning through that code would reach another routine.
long stub32_rt_sigreturn(void);
long stub32_sigaltstack(void);
// Slot 119, tied in the same way to the return code of the plain signal frame.
long stub32_sigreturn(void);
long stub32_vfork(void);
// Slot 250, with a 32-bit length. Slot 272 takes sys32_fadvise64_64, where the length is split in
// two words like the offset.
long sys32_fadvise64(void);
long sys32_fadvise64_64(void);
// Slot 324 uses all six i386 argument registers: the descriptor, the mode, and two halves each for
// offset and length.
long sys32_fallocate(void);
long sys32_fstat64(void);
// Slot 300 writes the same 96-byte record as the stat64 calls in slots 195 to 197.
long sys32_fstatat(void);
// Slot 194 joins a length from two words. Slot 93 goes to the native sys_ftruncate, since its
// length is a single word.
long sys32_ftruncate64(void);
// Slot 117 gathers the System V semaphore, message and shared memory calls behind one number.
long sys32_ipc(void);
// Slot 37 needs a wrapper because a negative pid names a process group and arrives zero-extended;
// sys32_kill restores the sign.
long sys32_kill(void);
long sys32_lookup_dcookie(void);
// Slot 19 extends a signed 32-bit offset. Larger seeks use sys_llseek in slot 140, which takes
// both halves itself.
long sys32_lseek(void);
long sys32_lstat64(void);
// Slot 90 takes a pointer to six words with a byte offset. Slot 192 goes straight to
// sys_mmap_pgoff, as its arguments come in registers and the offset is already in pages.
long sys32_mmap(void);
long sys32_mprotect(void);
long sys32_msa(void);
long sys32_old_select(void);
// Slot 59 returns fields of 9 bytes, slot 109 takes sys32_uname with five fields of 65 bytes, and
// slot 122 the native sys_uname. Exchanging them could write past the end of a program's smaller
// record.
long sys32_olduname(void);
long sys32_pread(void);
long sys32_pwrite(void);
long sys32_readahead(void);
// Slot 174 demands an 8-byte set size. The older sigaction in slot 67 has a one-word mask and a
// different field order, so it has its own routine.
long sys32_rt_sigaction(void);
long sys32_rt_sigpending(void);
long sys32_rt_sigprocmask(void);
long sys32_rt_sigqueueinfo(void);
long sys32_sched_rr_get_interval(void);
// Slot 187 converts a 32-bit file offset in both directions. In slot 239 the offset is already 64
// bits wide, so sys_sendfile64 is used directly.
long sys32_sendfile(void);
long sys32_sigaction(void);
// Slot 72 takes a one-word mask by value. Slot 179 passes a pointer to an 8-byte set, whose two
// words already form the native value on this little-endian machine, so sys_rt_sigsuspend needs no
// wrapper.
long sys32_sigsuspend(void);
long sys32_stat64(void);
long sys32_sync_file_range(void);
long sys32_truncate64(void);
long sys32_uname(void);
// Fills both vm86 numbers, 113 and 166. The call logs a message for the program and returns
// -ENOSYS.
long sys32_vm86_warning(void);
long sys32_waitpid(void);
long sys_access(void);
long sys_alarm(void);
long sys_brk(void);
long sys_capget(void);
long sys_capset(void);
long sys_chdir(void);
long sys_chmod(void);
long sys_chown(void);
// Slot 182. Nineteen routines ending in 16 serve the old numbers with 16-bit user and group ids;
// their counterparts without the suffix fill slots 198 to 216. Putting one kind in the other's
// slot would cut off large ids or misread id arrays.
long sys_chown16(void);
long sys_chroot(void);
long sys_close(void);
long sys_creat(void);
long sys_dup(void);
long sys_dup2(void);
// Slot 330. Like pipe2, epoll_create1, eventfd2 and inotify_init1, it adds a flags argument to an
// older call that keeps its own slot.
long sys_dup3(void);
long sys_epoll_create(void);
long sys_epoll_create1(void);
long sys_epoll_ctl(void);
long sys_epoll_pwait(void);
long sys_epoll_wait(void);
long sys_eventfd(void);
long sys_eventfd2(void);
long sys_exit(void);
// Slot 252 ends the whole thread group, while sys_exit in slot 1 ends the calling thread.
long sys_exit_group(void);
long sys_faccessat(void);
long sys_fchdir(void);
long sys_fchmod(void);
long sys_fchmodat(void);
long sys_fchown(void);
long sys_fchown16(void);
long sys_fchownat(void);
long sys_fdatasync(void);
long sys_fgetxattr(void);
long sys_flistxattr(void);
long sys_flock(void);
long sys_fremovexattr(void);
long sys_fsetxattr(void);
long sys_fstat(void);
long sys_fsync(void);
long sys_ftruncate(void);
long sys_get_thread_area(void);
long sys_getcpu(void);
long sys_getcwd(void);
long sys_getegid(void);
long sys_getegid16(void);
long sys_geteuid(void);
long sys_geteuid16(void);
long sys_getgid(void);
long sys_getgid16(void);
long sys_getgroups(void);
long sys_getgroups16(void);
long sys_getpgid(void);
long sys_getpgrp(void);
long sys_getpid(void);
long sys_getppid(void);
long sys_getpriority(void);
long sys_getresgid(void);
long sys_getresgid16(void);
long sys_getresuid(void);
long sys_getresuid16(void);
long sys_getsid(void);
long sys_gettid(void);
long sys_getuid(void);
long sys_getuid16(void);
// The last slot, 341, and so the number the size assertion is built on: IA32_NR_syscalls must be
// one more than this call's number.
long sys_getvrf(void);
long sys_getxattr(void);
long sys_inotify_add_watch(void);
long sys_inotify_init(void);
long sys_inotify_init1(void);
long sys_inotify_rm_watch(void);
long sys_lchown(void);
long sys_lchown16(void);
long sys_lgetxattr(void);
long sys_link(void);
long sys_linkat(void);
long sys_listxattr(void);
long sys_llistxattr(void);
long sys_llseek(void);
long sys_lremovexattr(void);
long sys_lsetxattr(void);
long sys_lstat(void);
long sys_madvise(void);
long sys_mincore(void);
long sys_mkdir(void);
long sys_mkdirat(void);
long sys_mknod(void);
long sys_mknodat(void);
long sys_mlock(void);
long sys_mlockall(void);
long sys_mmap_pgoff(void);
long sys_modify_ldt(void);
long sys_ioperm(void);
long sys_mremap(void);
long sys_msync(void);
long sys_munlock(void);
long sys_munlockall(void);
long sys_munmap(void);
// Fills 13 slots: 51, 131, 274 to 282, 294 and 317. To bring one of these calls into use, declare
// its routine here and change the slot.
long sys_ni_syscall(void);
long sys_nice(void);
// Slot 22, the umount without a flags argument; slot 52 goes to sys_umount, which takes one.
long sys_oldumount(void);
long sys_pause(void);
long sys_personality(void);
long sys_pipe(void);
long sys_pipe2(void);
long sys_pivot_root(void);
// Slot 168 needs no wrapper, because a pollfd has the same layout for 32-bit and 64-bit programs.
// ppoll in slot 309 does, since it also carries a timespec.
long sys_poll(void);
long sys_prctl(void);
long sys_read(void);
long sys_readlink(void);
long sys_readlinkat(void);
long sys_reboot(void);
long sys_remap_file_pages(void);
long sys_removexattr(void);
long sys_rename(void);
long sys_renameat(void);
// Slot 0 resumes an interrupted call through the task's restart function. This is why
// ia32_restore_sigcontext resets that function: a program returning from a handler could otherwise
// continue a stale call.
long sys_restart_syscall(void);
long sys_rmdir(void);
long sys_rt_sigsuspend(void);
long sys_sched_get_priority_max(void);
long sys_sched_get_priority_min(void);
long sys_sched_getparam(void);
long sys_sched_getscheduler(void);
long sys_sched_setparam(void);
long sys_sched_setscheduler(void);
long sys_sched_yield(void);
long sys_sendfile64(void);
long sys_set_thread_area(void);
long sys_set_tid_address(void);
long sys_setdomainname(void);
long sys_setfsgid(void);
long sys_setfsgid16(void);
long sys_setfsuid(void);
long sys_setfsuid16(void);
long sys_setgid(void);
long sys_setgid16(void);
long sys_setgroups(void);
long sys_setgroups16(void);
long sys_sethostname(void);
long sys_setns(void);
long sys_setpgid(void);
long sys_setpriority(void);
long sys_setregid(void);
long sys_setregid16(void);
long sys_setresgid(void);
long sys_setresgid16(void);
long sys_setresuid(void);
long sys_setresuid16(void);
long sys_setreuid(void);
long sys_setreuid16(void);
long sys_setsid(void);
long sys_setuid(void);
long sys_setuid16(void);
long sys_setvrf(void);
long sys_setxattr(void);
long sys_sgetmask(void);
long sys_signal(void);
long sys_splice(void);
long sys_ssetmask(void);
long sys_stat(void);
long sys_symlink(void);
long sys_symlinkat(void);
long sys_sync(void);
long sys_sysfs(void);
long sys_syslog(void);
long sys_tee(void);
long sys_tgkill(void);
long sys_timer_delete(void);
long sys_timer_getoverrun(void);
long sys_timerfd_create(void);
long sys_tkill(void);
long sys_truncate(void);
long sys_umask(void);
long sys_umount(void);
long sys_uname(void);
long sys_unlink(void);
long sys_unlinkat(void);
long sys_unshare(void);
long sys_vhangup(void);
long sys_write(void);
}

// Converts a routine that returns long to the table's plain function pointer type. The cast
// accepts any function, so the compiler cannot notice a routine whose arguments do not suit its
// slot.
#define SLOT(fn) ((ia32_sys_call_ptr_t)(fn))

// The extern matters because a const object in C++ is otherwise local to its file. Slots 0 to 341
// are all given, in ascending order; an entry left out would be a null pointer at best, so an
// unused number needs one of the two ni routines. Adding call 342 means raising IA32_NR_syscalls
// to 343, updating the size assertion, and adding the declaration and the slot together.
extern "C" const ia32_sys_call_ptr_t ia32_sys_call_table[IA32_NR_syscalls] = {
	[0] = SLOT(sys_restart_syscall),
	[1] = SLOT(sys_exit),
	[2] = SLOT(stub32_fork),
	[3] = SLOT(sys_read),
	[4] = SLOT(sys_write),
	[5] = SLOT(compat_sys_open),
	[6] = SLOT(sys_close),
	[7] = SLOT(sys32_waitpid),
	[8] = SLOT(sys_creat),
	[9] = SLOT(sys_link),
	[10] = SLOT(sys_unlink),
	[11] = SLOT(stub32_execve),
	[12] = SLOT(sys_chdir),
	[13] = SLOT(compat_sys_time),
	[14] = SLOT(sys_mknod),
	[15] = SLOT(sys_chmod),
	[16] = SLOT(sys_lchown16),
	[17] = SLOT(quiet_ni_syscall),
	[18] = SLOT(sys_stat),
	[19] = SLOT(sys32_lseek),
	[20] = SLOT(sys_getpid),
	[21] = SLOT(compat_sys_mount),
	[22] = SLOT(sys_oldumount),
	[23] = SLOT(sys_setuid16),
	[24] = SLOT(sys_getuid16),
	[25] = SLOT(compat_sys_stime),
	[26] = SLOT(compat_sys_ptrace),
	[27] = SLOT(sys_alarm),
	[28] = SLOT(sys_fstat),
	[29] = SLOT(sys_pause),
	[30] = SLOT(compat_sys_utime),
	[31] = SLOT(quiet_ni_syscall),
	[32] = SLOT(quiet_ni_syscall),
	[33] = SLOT(sys_access),
	[34] = SLOT(sys_nice),
	[35] = SLOT(quiet_ni_syscall),
	[36] = SLOT(sys_sync),
	[37] = SLOT(sys32_kill),
	[38] = SLOT(sys_rename),
	[39] = SLOT(sys_mkdir),
	[40] = SLOT(sys_rmdir),
	[41] = SLOT(sys_dup),
	[42] = SLOT(sys_pipe),
	[43] = SLOT(compat_sys_times),
	[44] = SLOT(quiet_ni_syscall),
	[45] = SLOT(sys_brk),
	[46] = SLOT(sys_setgid16),
	[47] = SLOT(sys_getgid16),
	[48] = SLOT(sys_signal),
	[49] = SLOT(sys_geteuid16),
	[50] = SLOT(sys_getegid16),
	[51] = SLOT(sys_ni_syscall),
	[52] = SLOT(sys_umount),
	[53] = SLOT(quiet_ni_syscall),
	[54] = SLOT(compat_sys_ioctl),
	[55] = SLOT(compat_sys_fcntl64),
	[56] = SLOT(quiet_ni_syscall),
	[57] = SLOT(sys_setpgid),
	[58] = SLOT(quiet_ni_syscall),
	[59] = SLOT(sys32_olduname),
	[60] = SLOT(sys_umask),
	[61] = SLOT(sys_chroot),
	[62] = SLOT(compat_sys_ustat),
	[63] = SLOT(sys_dup2),
	[64] = SLOT(sys_getppid),
	[65] = SLOT(sys_getpgrp),
	[66] = SLOT(sys_setsid),
	[67] = SLOT(sys32_sigaction),
	[68] = SLOT(sys_sgetmask),
	[69] = SLOT(sys_ssetmask),
	[70] = SLOT(sys_setreuid16),
	[71] = SLOT(sys_setregid16),
	[72] = SLOT(sys32_sigsuspend),
	[73] = SLOT(compat_sys_sigpending),
	[74] = SLOT(sys_sethostname),
	[75] = SLOT(compat_sys_setrlimit),
	[76] = SLOT(compat_sys_old_getrlimit),
	[77] = SLOT(compat_sys_getrusage),
	[78] = SLOT(compat_sys_gettimeofday),
	[79] = SLOT(compat_sys_settimeofday),
	[80] = SLOT(sys_getgroups16),
	[81] = SLOT(sys_setgroups16),
	[82] = SLOT(sys32_old_select),
	[83] = SLOT(sys_symlink),
	[84] = SLOT(sys_lstat),
	[85] = SLOT(sys_readlink),
	[86] = SLOT(sys_uselib),
	[87] = SLOT(sys_swapon),
	[88] = SLOT(sys_reboot),
	[89] = SLOT(compat_sys_old_readdir),
	[90] = SLOT(sys32_mmap),
	[91] = SLOT(sys_munmap),
	[92] = SLOT(sys_truncate),
	[93] = SLOT(sys_ftruncate),
	[94] = SLOT(sys_fchmod),
	[95] = SLOT(sys_fchown16),
	[96] = SLOT(sys_getpriority),
	[97] = SLOT(sys_setpriority),
	[98] = SLOT(quiet_ni_syscall),
	[99] = SLOT(compat_sys_statfs),
	[100] = SLOT(compat_sys_fstatfs),
	[101] = SLOT(sys_ioperm),
	[102] = SLOT(compat_sys_socketcall),
	[103] = SLOT(sys_syslog),
	[104] = SLOT(compat_sys_setitimer),
	[105] = SLOT(compat_sys_getitimer),
	[106] = SLOT(compat_sys_newstat),
	[107] = SLOT(compat_sys_newlstat),
	[108] = SLOT(compat_sys_newfstat),
	[109] = SLOT(sys32_uname),
	[110] = SLOT(stub32_iopl),
	[111] = SLOT(sys_vhangup),
	[112] = SLOT(quiet_ni_syscall),
	[113] = SLOT(sys32_vm86_warning),
	[114] = SLOT(compat_sys_wait4),
	[115] = SLOT(sys_swapoff),
	[116] = SLOT(compat_sys_sysinfo),
	[117] = SLOT(sys32_ipc),
	[118] = SLOT(sys_fsync),
	[119] = SLOT(stub32_sigreturn),
	[120] = SLOT(stub32_clone),
	[121] = SLOT(sys_setdomainname),
	[122] = SLOT(sys_uname),
	[123] = SLOT(sys_modify_ldt),
	[124] = SLOT(compat_sys_adjtimex),
	[125] = SLOT(sys32_mprotect),
	[126] = SLOT(compat_sys_sigprocmask),
	[127] = SLOT(quiet_ni_syscall),
	[128] = SLOT(sys_init_module),
	[129] = SLOT(sys_delete_module),
	[130] = SLOT(quiet_ni_syscall),
	[131] = SLOT(sys_ni_syscall),
	[132] = SLOT(sys_getpgid),
	[133] = SLOT(sys_fchdir),
	[134] = SLOT(quiet_ni_syscall),
	[135] = SLOT(sys_sysfs),
	[136] = SLOT(sys_personality),
	[137] = SLOT(quiet_ni_syscall),
	[138] = SLOT(sys_setfsuid16),
	[139] = SLOT(sys_setfsgid16),
	[140] = SLOT(sys_llseek),
	[141] = SLOT(compat_sys_getdents),
	[142] = SLOT(compat_sys_select),
	[143] = SLOT(sys_flock),
	[144] = SLOT(sys_msync),
	[145] = SLOT(compat_sys_readv),
	[146] = SLOT(compat_sys_writev),
	[147] = SLOT(sys_getsid),
	[148] = SLOT(sys_fdatasync),
	[149] = SLOT(sys32_sysctl),
	[150] = SLOT(sys_mlock),
	[151] = SLOT(sys_munlock),
	[152] = SLOT(sys_mlockall),
	[153] = SLOT(sys_munlockall),
	[154] = SLOT(sys_sched_setparam),
	[155] = SLOT(sys_sched_getparam),
	[156] = SLOT(sys_sched_setscheduler),
	[157] = SLOT(sys_sched_getscheduler),
	[158] = SLOT(sys_sched_yield),
	[159] = SLOT(sys_sched_get_priority_max),
	[160] = SLOT(sys_sched_get_priority_min),
	[161] = SLOT(sys32_sched_rr_get_interval),
	[162] = SLOT(compat_sys_nanosleep),
	[163] = SLOT(sys_mremap),
	[164] = SLOT(sys_setresuid16),
	[165] = SLOT(sys_getresuid16),
	[166] = SLOT(sys32_vm86_warning),
	[167] = SLOT(quiet_ni_syscall),
	[168] = SLOT(sys_poll),
	[169] = SLOT(compat_sys_nfsservctl),
	[170] = SLOT(sys_setresgid16),
	[171] = SLOT(sys_getresgid16),
	[172] = SLOT(sys_prctl),
	[173] = SLOT(stub32_rt_sigreturn),
	[174] = SLOT(sys32_rt_sigaction),
	[175] = SLOT(sys32_rt_sigprocmask),
	[176] = SLOT(sys32_rt_sigpending),
	[177] = SLOT(compat_sys_rt_sigtimedwait),
	[178] = SLOT(sys32_rt_sigqueueinfo),
	[179] = SLOT(sys_rt_sigsuspend),
	[180] = SLOT(sys32_pread),
	[181] = SLOT(sys32_pwrite),
	[182] = SLOT(sys_chown16),
	[183] = SLOT(sys_getcwd),
	[184] = SLOT(sys_capget),
	[185] = SLOT(sys_capset),
	[186] = SLOT(stub32_sigaltstack),
	[187] = SLOT(sys32_sendfile),
	[188] = SLOT(quiet_ni_syscall),
	[189] = SLOT(quiet_ni_syscall),
	[190] = SLOT(stub32_vfork),
	[191] = SLOT(compat_sys_getrlimit),
	[192] = SLOT(sys_mmap_pgoff),
	[193] = SLOT(sys32_truncate64),
	[194] = SLOT(sys32_ftruncate64),
	[195] = SLOT(sys32_stat64),
	[196] = SLOT(sys32_lstat64),
	[197] = SLOT(sys32_fstat64),
	[198] = SLOT(sys_lchown),
	[199] = SLOT(sys_getuid),
	[200] = SLOT(sys_getgid),
	[201] = SLOT(sys_geteuid),
	[202] = SLOT(sys_getegid),
	[203] = SLOT(sys_setreuid),
	[204] = SLOT(sys_setregid),
	[205] = SLOT(sys_getgroups),
	[206] = SLOT(sys_setgroups),
	[207] = SLOT(sys_fchown),
	[208] = SLOT(sys_setresuid),
	[209] = SLOT(sys_getresuid),
	[210] = SLOT(sys_setresgid),
	[211] = SLOT(sys_getresgid),
	[212] = SLOT(sys_chown),
	[213] = SLOT(sys_setuid),
	[214] = SLOT(sys_setgid),
	[215] = SLOT(sys_setfsuid),
	[216] = SLOT(sys_setfsgid),
	[217] = SLOT(sys_pivot_root),
	[218] = SLOT(sys_mincore),
	[219] = SLOT(sys_madvise),
	[220] = SLOT(compat_sys_getdents64),
	[221] = SLOT(compat_sys_fcntl64),
	[222] = SLOT(quiet_ni_syscall),
	[223] = SLOT(quiet_ni_syscall),
	[224] = SLOT(sys_gettid),
	[225] = SLOT(sys32_readahead),
	[226] = SLOT(sys_setxattr),
	[227] = SLOT(sys_lsetxattr),
	[228] = SLOT(sys_fsetxattr),
	[229] = SLOT(sys_getxattr),
	[230] = SLOT(sys_lgetxattr),
	[231] = SLOT(sys_fgetxattr),
	[232] = SLOT(sys_listxattr),
	[233] = SLOT(sys_llistxattr),
	[234] = SLOT(sys_flistxattr),
	[235] = SLOT(sys_removexattr),
	[236] = SLOT(sys_lremovexattr),
	[237] = SLOT(sys_fremovexattr),
	[238] = SLOT(sys_tkill),
	[239] = SLOT(sys_sendfile64),
	[240] = SLOT(compat_sys_futex),
	[241] = SLOT(compat_sys_sched_setaffinity),
	[242] = SLOT(compat_sys_sched_getaffinity),
	[243] = SLOT(sys_set_thread_area),
	[244] = SLOT(sys_get_thread_area),
	[245] = SLOT(compat_sys_io_setup),
	[246] = SLOT(sys_io_destroy),
	[247] = SLOT(compat_sys_io_getevents),
	[248] = SLOT(compat_sys_io_submit),
	[249] = SLOT(sys_io_cancel),
	[250] = SLOT(sys32_fadvise64),
	[251] = SLOT(quiet_ni_syscall),
	[252] = SLOT(sys_exit_group),
	[253] = SLOT(sys32_lookup_dcookie),
	[254] = SLOT(sys_epoll_create),
	[255] = SLOT(sys_epoll_ctl),
	[256] = SLOT(sys_epoll_wait),
	[257] = SLOT(sys_remap_file_pages),
	[258] = SLOT(sys_set_tid_address),
	[259] = SLOT(compat_sys_timer_create),
	[260] = SLOT(compat_sys_timer_settime),
	[261] = SLOT(compat_sys_timer_gettime),
	[262] = SLOT(sys_timer_getoverrun),
	[263] = SLOT(sys_timer_delete),
	[264] = SLOT(compat_sys_clock_settime),
	[265] = SLOT(compat_sys_clock_gettime),
	[266] = SLOT(compat_sys_clock_getres),
	[267] = SLOT(compat_sys_clock_nanosleep),
	[268] = SLOT(compat_sys_statfs64),
	[269] = SLOT(compat_sys_fstatfs64),
	[270] = SLOT(sys_tgkill),
	[271] = SLOT(compat_sys_utimes),
	[272] = SLOT(sys32_fadvise64_64),
	[273] = SLOT(quiet_ni_syscall),
	[274] = SLOT(sys_ni_syscall),
	[275] = SLOT(sys_ni_syscall),
	[276] = SLOT(sys_ni_syscall),
	[277] = SLOT(sys_ni_syscall),
	[278] = SLOT(sys_ni_syscall),
	[279] = SLOT(sys_ni_syscall),
	[280] = SLOT(sys_ni_syscall),
	[281] = SLOT(sys_ni_syscall),
	[282] = SLOT(sys_ni_syscall),
	[283] = SLOT(compat_sys_kexec_load),
	[284] = SLOT(compat_sys_waitid),
	[285] = SLOT(quiet_ni_syscall),
	[286] = SLOT(sys_add_key),
	[287] = SLOT(sys_request_key),
	[288] = SLOT(sys_keyctl),
	[289] = SLOT(sys_ioprio_set),
	[290] = SLOT(sys_ioprio_get),
	[291] = SLOT(sys_inotify_init),
	[292] = SLOT(sys_inotify_add_watch),
	[293] = SLOT(sys_inotify_rm_watch),
	[294] = SLOT(sys_ni_syscall),
	[295] = SLOT(compat_sys_openat),
	[296] = SLOT(sys_mkdirat),
	[297] = SLOT(sys_mknodat),
	[298] = SLOT(sys_fchownat),
	[299] = SLOT(compat_sys_futimesat),
	[300] = SLOT(sys32_fstatat),
	[301] = SLOT(sys_unlinkat),
	[302] = SLOT(sys_renameat),
	[303] = SLOT(sys_linkat),
	[304] = SLOT(sys_symlinkat),
	[305] = SLOT(sys_readlinkat),
	[306] = SLOT(sys_fchmodat),
	[307] = SLOT(sys_faccessat),
	[308] = SLOT(compat_sys_pselect6),
	[309] = SLOT(compat_sys_ppoll),
	[310] = SLOT(sys_unshare),
	[311] = SLOT(compat_sys_set_robust_list),
	[312] = SLOT(compat_sys_get_robust_list),
	[313] = SLOT(sys_splice),
	[314] = SLOT(sys32_sync_file_range),
	[315] = SLOT(sys_tee),
	[316] = SLOT(compat_sys_vmsplice),
	[317] = SLOT(sys_ni_syscall),
	[318] = SLOT(sys_getcpu),
	[319] = SLOT(sys_epoll_pwait),
	[320] = SLOT(compat_sys_utimensat),
	[321] = SLOT(compat_sys_signalfd),
	[322] = SLOT(sys_timerfd_create),
	[323] = SLOT(sys_eventfd),
	[324] = SLOT(sys32_fallocate),
	[325] = SLOT(compat_sys_timerfd_settime),
	[326] = SLOT(compat_sys_timerfd_gettime),
	[327] = SLOT(compat_sys_signalfd4),
	[328] = SLOT(sys_eventfd2),
	[329] = SLOT(sys_epoll_create1),
	[330] = SLOT(sys_dup3),
	[331] = SLOT(sys_pipe2),
	[332] = SLOT(sys_inotify_init1),
	[333] = SLOT(compat_sys_preadv),
	[334] = SLOT(compat_sys_pwritev),
	[335] = SLOT(compat_sys_rt_tgsigqueueinfo),
	[336] = SLOT(sys_perf_event_open),	/* sys_perf_event_open */
	[337] = SLOT(sys32_msa),
	[338] = SLOT(compat_sys_recvmmsg),
	[339] = SLOT(sys_setns),
	[340] = SLOT(sys_setvrf),
	[341] = SLOT(sys_getvrf),
};
