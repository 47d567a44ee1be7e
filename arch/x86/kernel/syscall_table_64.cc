// The 64-bit system-call table: slot N holds the routine of call N.
// Calls whose subsystem is not built yet answer through sys_ni_syscall.
#include "asm/unistd_64.h"
#include "vorix/aio.h"
#include "vorix/swapfile.h"
#include "vorix/ioprio.h"
#include "vorix/kallsyms.h"
#include "vorix/key.h"
#include "vorix/msg.h"
#include "vorix/kexec_image.h"
#include "vorix/module.h"
#include "vorix/personality.h"
#include "vorix/printk.h"
#include "vorix/ptrace.h"
#include "vorix/reboot.h"
#include "vorix/sem.h"
#include "vorix/shm.h"
#include "vorix/signal.h"
#include "vorix/syscalls.h"
#include "vorix/time_calls.h"
#include "vorix/perf_event.h"
#include "net/socket_calls.h"

static_assert(NR_syscalls == 303);
static_assert(__NR_read == 0 && __NR_rt_sigreturn == 15 && __NR_clone == 56 &&
	      __NR_fork == 57 && __NR_vfork == 58 && __NR_execve == 59 &&
	      __NR_sigaltstack == 131 && __NR_iopl == 172 && __NR_perf_event_open == 298);
static_assert(__NR_msa == 299 && __NR_setns == 300 && __NR_setvrf == 301 &&
	      __NR_getvrf == 302);

#define SLOT(fn) ((sys_call_ptr_t)(fn))

extern "C" const sys_call_ptr_t sys_call_table[NR_syscalls] = {
	[0] = SLOT(sys_read),	/* sys_read */
	[1] = SLOT(sys_write),	/* sys_write */
	[2] = SLOT(sys_open),	/* sys_open */
	[3] = SLOT(sys_close),	/* sys_close */
	[4] = SLOT(sys_newstat),	/* sys_newstat */
	[5] = SLOT(sys_newfstat),	/* sys_newfstat */
	[6] = SLOT(sys_newlstat),	/* sys_newlstat */
	[7] = SLOT(sys_poll),	/* sys_poll */
	[8] = SLOT(sys_lseek),	/* sys_lseek */
	[9] = SLOT(sys_mmap),	/* sys_mmap */
	[10] = SLOT(sys_mprotect),	/* sys_mprotect */
	[11] = SLOT(sys_munmap),	/* sys_munmap */
	[12] = SLOT(sys_brk),	/* sys_brk */
	[13] = SLOT(sys_rt_sigaction),
	[14] = SLOT(sys_rt_sigprocmask),
	[15] = SLOT(stub_rt_sigreturn),
	[16] = SLOT(sys_ioctl),	/* sys_ioctl */
	[17] = SLOT(sys_pread64),	/* sys_pread64 */
	[18] = SLOT(sys_pwrite64),	/* sys_pwrite64 */
	[19] = SLOT(sys_readv),	/* sys_readv */
	[20] = SLOT(sys_writev),	/* sys_writev */
	[21] = SLOT(sys_access),	/* sys_access */
	[22] = SLOT(sys_pipe),	/* sys_pipe */
	[23] = SLOT(sys_select),	/* sys_select */
	[24] = SLOT(sys_sched_yield),
	[25] = SLOT(sys_mremap),	/* sys_mremap */
	[26] = SLOT(sys_msync),	/* sys_msync */
	[27] = SLOT(sys_mincore),	/* sys_mincore */
	[28] = SLOT(sys_madvise),	/* sys_madvise */
	[29] = SLOT(sys_shmget),	/* sys_shmget */
	[30] = SLOT(sys_shmat),	/* sys_shmat */
	[31] = SLOT(sys_shmctl),	/* sys_shmctl */
	[32] = SLOT(sys_dup),	/* sys_dup */
	[33] = SLOT(sys_dup2),	/* sys_dup2 */
	[34] = SLOT(sys_pause),
	[35] = SLOT(sys_nanosleep),
	[36] = SLOT(sys_getitimer),
	[37] = SLOT(sys_alarm),
	[38] = SLOT(sys_setitimer),
	[39] = SLOT(sys_getpid),
	[40] = SLOT(sys_sendfile64),	/* sys_sendfile64 */
	[41] = SLOT(sys_socket),
	[42] = SLOT(sys_connect),
	[43] = SLOT(sys_accept),
	[44] = SLOT(sys_sendto),
	[45] = SLOT(sys_recvfrom),
	[46] = SLOT(sys_sendmsg),
	[47] = SLOT(sys_recvmsg),
	[48] = SLOT(sys_shutdown),
	[49] = SLOT(sys_bind),
	[50] = SLOT(sys_listen),
	[51] = SLOT(sys_getsockname),
	[52] = SLOT(sys_getpeername),
	[53] = SLOT(sys_socketpair),
	[54] = SLOT(sys_setsockopt),
	[55] = SLOT(sys_getsockopt),
	[56] = SLOT(stub_clone),
	[57] = SLOT(stub_fork),
	[58] = SLOT(stub_vfork),
	[59] = SLOT(stub_execve),
	[60] = SLOT(sys_exit),
	[61] = SLOT(sys_wait4),
	[62] = SLOT(sys_kill),
	[63] = SLOT(sys_uname),
	[64] = SLOT(sys_semget),	/* sys_semget */
	[65] = SLOT(sys_semop),	/* sys_semop */
	[66] = SLOT(sys_semctl),	/* sys_semctl */
	[67] = SLOT(sys_shmdt),	/* sys_shmdt */
	[68] = SLOT(sys_msgget),	/* sys_msgget */
	[69] = SLOT(sys_msgsnd),	/* sys_msgsnd */
	[70] = SLOT(sys_msgrcv),	/* sys_msgrcv */
	[71] = SLOT(sys_msgctl),	/* sys_msgctl */
	[72] = SLOT(sys_fcntl),	/* sys_fcntl */
	[73] = SLOT(sys_flock),	/* sys_flock */
	[74] = SLOT(sys_fsync),
	[75] = SLOT(sys_fdatasync),
	[76] = SLOT(sys_truncate),	/* sys_truncate */
	[77] = SLOT(sys_ftruncate),	/* sys_ftruncate */
	[78] = SLOT(sys_getdents),	/* sys_getdents */
	[79] = SLOT(sys_getcwd),	/* sys_getcwd */
	[80] = SLOT(sys_chdir),	/* sys_chdir */
	[81] = SLOT(sys_fchdir),	/* sys_fchdir */
	[82] = SLOT(sys_rename),	/* sys_rename */
	[83] = SLOT(sys_mkdir),	/* sys_mkdir */
	[84] = SLOT(sys_rmdir),	/* sys_rmdir */
	[85] = SLOT(sys_creat),	/* sys_creat */
	[86] = SLOT(sys_link),	/* sys_link */
	[87] = SLOT(sys_unlink),	/* sys_unlink */
	[88] = SLOT(sys_symlink),	/* sys_symlink */
	[89] = SLOT(sys_readlink),	/* sys_readlink */
	[90] = SLOT(sys_chmod),	/* sys_chmod */
	[91] = SLOT(sys_fchmod),	/* sys_fchmod */
	[92] = SLOT(sys_chown),	/* sys_chown */
	[93] = SLOT(sys_fchown),	/* sys_fchown */
	[94] = SLOT(sys_lchown),	/* sys_lchown */
	[95] = SLOT(sys_umask),
	[96] = SLOT(sys_gettimeofday),
	[97] = SLOT(sys_getrlimit),
	[98] = SLOT(sys_getrusage),
	[99] = SLOT(sys_sysinfo),
	[100] = SLOT(sys_times),
	[101] = SLOT(sys_ptrace),
	[102] = SLOT(sys_getuid),
	[103] = SLOT(sys_syslog),
	[104] = SLOT(sys_getgid),
	[105] = SLOT(sys_setuid),
	[106] = SLOT(sys_setgid),
	[107] = SLOT(sys_geteuid),
	[108] = SLOT(sys_getegid),
	[109] = SLOT(sys_setpgid),
	[110] = SLOT(sys_getppid),
	[111] = SLOT(sys_getpgrp),
	[112] = SLOT(sys_setsid),
	[113] = SLOT(sys_setreuid),
	[114] = SLOT(sys_setregid),
	[115] = SLOT(sys_getgroups),
	[116] = SLOT(sys_setgroups),
	[117] = SLOT(sys_setresuid),
	[118] = SLOT(sys_getresuid),
	[119] = SLOT(sys_setresgid),
	[120] = SLOT(sys_getresgid),
	[121] = SLOT(sys_getpgid),
	[122] = SLOT(sys_setfsuid),
	[123] = SLOT(sys_setfsgid),
	[124] = SLOT(sys_getsid),
	[125] = SLOT(sys_capget),
	[126] = SLOT(sys_capset),
	[127] = SLOT(sys_rt_sigpending),
	[128] = SLOT(sys_rt_sigtimedwait),
	[129] = SLOT(sys_rt_sigqueueinfo),
	[130] = SLOT(sys_rt_sigsuspend),
	[131] = SLOT(stub_sigaltstack),
	[132] = SLOT(sys_utime),	/* sys_utime */
	[133] = SLOT(sys_mknod),	/* sys_mknod */
	[134] = SLOT(sys_ni_syscall),
	[135] = SLOT(sys_personality),
	[136] = SLOT(sys_ustat),	/* sys_ustat */
	[137] = SLOT(sys_statfs),	/* sys_statfs */
	[138] = SLOT(sys_fstatfs),	/* sys_fstatfs */
	[139] = SLOT(sys_sysfs),	/* sys_sysfs */
	[140] = SLOT(sys_getpriority),
	[141] = SLOT(sys_setpriority),
	[142] = SLOT(sys_sched_setparam),
	[143] = SLOT(sys_sched_getparam),
	[144] = SLOT(sys_sched_setscheduler),
	[145] = SLOT(sys_sched_getscheduler),
	[146] = SLOT(sys_sched_get_priority_max),
	[147] = SLOT(sys_sched_get_priority_min),
	[148] = SLOT(sys_sched_rr_get_interval),
	[149] = SLOT(sys_mlock),	/* sys_mlock */
	[150] = SLOT(sys_munlock),	/* sys_munlock */
	[151] = SLOT(sys_mlockall),	/* sys_mlockall */
	[152] = SLOT(sys_munlockall),	/* sys_munlockall */
	[153] = SLOT(sys_vhangup),	/* sys_vhangup */
	[154] = SLOT(sys_modify_ldt),
	[155] = SLOT(sys_pivot_root),	/* sys_pivot_root */
	[156] = SLOT(sys_sysctl),
	[157] = SLOT(sys_prctl),
	[158] = SLOT(sys_arch_prctl),
	[159] = SLOT(sys_adjtimex),
	[160] = SLOT(sys_setrlimit),
	[161] = SLOT(sys_chroot),	/* sys_chroot */
	[162] = SLOT(sys_sync),
	[163] = SLOT(sys_ni_syscall),
	[164] = SLOT(sys_settimeofday),
	[165] = SLOT(sys_mount),	/* sys_mount */
	[166] = SLOT(sys_umount),	/* sys_umount */
	[167] = SLOT(sys_swapon),	/* sys_swapon */
	[168] = SLOT(sys_swapoff),	/* sys_swapoff */
	[169] = SLOT(sys_reboot),
	[170] = SLOT(sys_sethostname),
	[171] = SLOT(sys_setdomainname),
	[172] = SLOT(stub_iopl),
	[173] = SLOT(sys_ioperm),
	[174] = SLOT(sys_ni_syscall),
	[175] = SLOT(sys_init_module),
	[176] = SLOT(sys_delete_module),
	[177] = SLOT(sys_ni_syscall),
	[178] = SLOT(sys_ni_syscall),
	[179] = SLOT(sys_ni_syscall),
	[180] = SLOT(sys_nfsservctl),	/* sys_nfsservctl */
	[181] = SLOT(sys_ni_syscall),
	[182] = SLOT(sys_ni_syscall),
	[183] = SLOT(sys_ni_syscall),
	[184] = SLOT(sys_ni_syscall),
	[185] = SLOT(sys_ni_syscall),
	[186] = SLOT(sys_gettid),
	[187] = SLOT(sys_readahead),	/* sys_readahead */
	[188] = SLOT(sys_setxattr),	/* sys_setxattr */
	[189] = SLOT(sys_lsetxattr),	/* sys_lsetxattr */
	[190] = SLOT(sys_fsetxattr),	/* sys_fsetxattr */
	[191] = SLOT(sys_getxattr),	/* sys_getxattr */
	[192] = SLOT(sys_lgetxattr),	/* sys_lgetxattr */
	[193] = SLOT(sys_fgetxattr),	/* sys_fgetxattr */
	[194] = SLOT(sys_listxattr),	/* sys_listxattr */
	[195] = SLOT(sys_llistxattr),	/* sys_llistxattr */
	[196] = SLOT(sys_flistxattr),	/* sys_flistxattr */
	[197] = SLOT(sys_removexattr),	/* sys_removexattr */
	[198] = SLOT(sys_lremovexattr),	/* sys_lremovexattr */
	[199] = SLOT(sys_fremovexattr),	/* sys_fremovexattr */
	[200] = SLOT(sys_tkill),
	[201] = SLOT(sys_time),
	[202] = SLOT(sys_futex),	/* sys_futex */
	[203] = SLOT(sys_sched_setaffinity),
	[204] = SLOT(sys_sched_getaffinity),
	[205] = SLOT(sys_ni_syscall),
	[206] = SLOT(sys_io_setup),	/* sys_io_setup */
	[207] = SLOT(sys_io_destroy),	/* sys_io_destroy */
	[208] = SLOT(sys_io_getevents),	/* sys_io_getevents */
	[209] = SLOT(sys_io_submit),	/* sys_io_submit */
	[210] = SLOT(sys_io_cancel),	/* sys_io_cancel */
	[211] = SLOT(sys_ni_syscall),
	[212] = SLOT(sys_lookup_dcookie),	/* sys_lookup_dcookie */
	[213] = SLOT(sys_epoll_create),	/* sys_epoll_create */
	[214] = SLOT(sys_ni_syscall),
	[215] = SLOT(sys_ni_syscall),
	[216] = SLOT(sys_remap_file_pages),	/* sys_remap_file_pages */
	[217] = SLOT(sys_getdents64),	/* sys_getdents64 */
	[218] = SLOT(sys_set_tid_address),
	[219] = SLOT(sys_restart_syscall),
	[220] = SLOT(sys_semtimedop),	/* sys_semtimedop */
	[221] = SLOT(sys_fadvise64),	/* sys_fadvise64 */
	[222] = SLOT(sys_timer_create),
	[223] = SLOT(sys_timer_settime),
	[224] = SLOT(sys_timer_gettime),
	[225] = SLOT(sys_timer_getoverrun),
	[226] = SLOT(sys_timer_delete),
	[227] = SLOT(sys_clock_settime),
	[228] = SLOT(sys_clock_gettime),
	[229] = SLOT(sys_clock_getres),
	[230] = SLOT(sys_clock_nanosleep),
	[231] = SLOT(sys_exit_group),
	[232] = SLOT(sys_epoll_wait),	/* sys_epoll_wait */
	[233] = SLOT(sys_epoll_ctl),	/* sys_epoll_ctl */
	[234] = SLOT(sys_tgkill),
	[235] = SLOT(sys_utimes),	/* sys_utimes */
	[236] = SLOT(sys_ni_syscall),
	[237] = SLOT(sys_ni_syscall),
	[238] = SLOT(sys_ni_syscall),
	[239] = SLOT(sys_ni_syscall),
	[240] = SLOT(sys_ni_syscall),
	[241] = SLOT(sys_ni_syscall),
	[242] = SLOT(sys_ni_syscall),
	[243] = SLOT(sys_ni_syscall),
	[244] = SLOT(sys_ni_syscall),
	[245] = SLOT(sys_ni_syscall),
	[246] = SLOT(sys_kexec_load),
	[247] = SLOT(sys_waitid),
	[248] = SLOT(sys_add_key),	/* sys_add_key */
	[249] = SLOT(sys_request_key),	/* sys_request_key */
	[250] = SLOT(sys_keyctl),	/* sys_keyctl */
	[251] = SLOT(sys_ioprio_set),
	[252] = SLOT(sys_ioprio_get),
	[253] = SLOT(sys_inotify_init),	/* sys_inotify_init */
	[254] = SLOT(sys_inotify_add_watch),	/* sys_inotify_add_watch */
	[255] = SLOT(sys_inotify_rm_watch),	/* sys_inotify_rm_watch */
	[256] = SLOT(sys_ni_syscall),
	[257] = SLOT(sys_openat),	/* sys_openat */
	[258] = SLOT(sys_mkdirat),	/* sys_mkdirat */
	[259] = SLOT(sys_mknodat),	/* sys_mknodat */
	[260] = SLOT(sys_fchownat),	/* sys_fchownat */
	[261] = SLOT(sys_futimesat),	/* sys_futimesat */
	[262] = SLOT(sys_newfstatat),	/* sys_newfstatat */
	[263] = SLOT(sys_unlinkat),	/* sys_unlinkat */
	[264] = SLOT(sys_renameat),	/* sys_renameat */
	[265] = SLOT(sys_linkat),	/* sys_linkat */
	[266] = SLOT(sys_symlinkat),	/* sys_symlinkat */
	[267] = SLOT(sys_readlinkat),	/* sys_readlinkat */
	[268] = SLOT(sys_fchmodat),	/* sys_fchmodat */
	[269] = SLOT(sys_faccessat),	/* sys_faccessat */
	[270] = SLOT(sys_pselect6),	/* sys_pselect6 */
	[271] = SLOT(sys_ppoll),	/* sys_ppoll */
	[272] = SLOT(sys_unshare),
	[273] = SLOT(sys_set_robust_list),	/* sys_set_robust_list */
	[274] = SLOT(sys_get_robust_list),	/* sys_get_robust_list */
	[275] = SLOT(sys_splice),	/* sys_splice */
	[276] = SLOT(sys_tee),	/* sys_tee */
	[277] = SLOT(sys_sync_file_range),
	[278] = SLOT(sys_vmsplice),	/* sys_vmsplice */
	[279] = SLOT(sys_ni_syscall),
	[280] = SLOT(sys_utimensat),	/* sys_utimensat */
	[281] = SLOT(sys_epoll_pwait),	/* sys_epoll_pwait */
	[282] = SLOT(sys_signalfd),	/* sys_signalfd */
	[283] = SLOT(sys_timerfd_create),	/* sys_timerfd_create */
	[284] = SLOT(sys_eventfd),	/* sys_eventfd */
	[285] = SLOT(sys_fallocate),	/* sys_fallocate */
	[286] = SLOT(sys_timerfd_settime),	/* sys_timerfd_settime */
	[287] = SLOT(sys_timerfd_gettime),	/* sys_timerfd_gettime */
	[288] = SLOT(sys_accept4),
	[289] = SLOT(sys_signalfd4),	/* sys_signalfd4 */
	[290] = SLOT(sys_eventfd2),	/* sys_eventfd2 */
	[291] = SLOT(sys_epoll_create1),	/* sys_epoll_create1 */
	[292] = SLOT(sys_dup3),	/* sys_dup3 */
	[293] = SLOT(sys_pipe2),	/* sys_pipe2 */
	[294] = SLOT(sys_inotify_init1),	/* sys_inotify_init1 */
	[295] = SLOT(sys_preadv),	/* sys_preadv */
	[296] = SLOT(sys_pwritev),	/* sys_pwritev */
	[297] = SLOT(sys_rt_tgsigqueueinfo),
	[298] = SLOT(sys_perf_event_open),	/* sys_perf_event_open */
	[299] = SLOT(sys_msa),
	[300] = SLOT(sys_setns),
	[301] = SLOT(sys_setvrf),
	[302] = SLOT(sys_getvrf),
};

// Nothing consumes the names yet; formatting them keeps the walk honest
// for when a tracer does.
extern "C" void wkr_dump_sys_call_table(void *unused)
{
	char buf[KSYM_SYMBOL_LEN];

	for (int i = 0; i < NR_syscalls; i++)
		sprint_symbol(buf, (unsigned long)sys_call_table[i]);
}
EXPORT_SYMBOL(wkr_dump_sys_call_table);
