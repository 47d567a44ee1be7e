#pragma once
// The system-call table and the routines it dispatches to that have no
// subsystem header of their own.
#include "asm/unistd_64.h"
#include "vorix/compiler.h"
#include "vorix/signal_types.h"
#include "vorix/types.h"

struct regs_frame;

// Slots hold routines of differing signatures; the entry calls each with
// the six argument registers and takes the 64-bit result.
typedef void (*sys_call_ptr_t)(void);

__BEGIN_C
extern const sys_call_ptr_t sys_call_table[NR_syscalls];

long sys_ni_syscall(void);
// Readahead and access hints (mm/readahead.cc).
long sys_readahead(int fd, loff_t offset, size_t count);
long sys_fadvise64(int fd, loff_t offset, size_t len, int advice);
long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
long sys_msa(void);
long sys_setvrf(void);
long sys_getvrf(void);
long sys_setns(int nstype, int fd);
long sys_sched_yield(void);

// Calls that read or change the whole frame; the table holds the entry
// stubs, which pass the frame as the last argument.
long sys_clone(unsigned long flags, unsigned long newsp, void *parent_tid, void *child_tid,
	       regs_frame *regs);
long sys_fork(regs_frame *regs);
long sys_vfork(regs_frame *regs);
long sys_execve(const char *name, const char *const *argv, const char *const *envp,
		regs_frame *regs);
long sys_rt_sigreturn(regs_frame *regs);
long sys_sigaltstack(const void *uss, void *uoss, regs_frame *regs);
long sys_iopl(unsigned int level, regs_frame *regs);
long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
void stub_clone(void);
void stub_fork(void);
void stub_vfork(void);
void stub_execve(void);
void stub_rt_sigreturn(void);
void stub_sigaltstack(void);
void stub_iopl(void);

// Processes, identities, limits and names (kernel/fork.cc exit.cc
// exit_wait.cc sys.cc sys_resource.cc capability.cc, arch/x86 thread
// state, TLS and LDT).
struct rusage;
struct rlimit;
struct sysinfo;
struct tms;
struct new_utsname;
struct user_desc;
struct siginfo;
struct __user_cap_header_struct;
struct __user_cap_data_struct;
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(int upid, int *stat_addr, int options, void *ru);
long sys_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru);
long sys_set_tid_address(int *tidptr);
long sys_unshare(unsigned long unshare_flags);
long sys_getpid(void);
long sys_getppid(void);
long sys_gettid(void);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);
long sys_setuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid);
long sys_setfsuid(uid_t uid);
long sys_setfsgid(gid_t gid);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_setgroups(int gidsetsize, gid_t *grouplist);
long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
long sys_capset(struct __user_cap_header_struct *header, struct __user_cap_data_struct *data);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getpgrp(void);
long sys_setsid(void);
long sys_getsid(pid_t pid);
long sys_getpriority(int which, int who);
long sys_setpriority(int which, int who, int niceval);
long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long sys_getrusage(int who, struct rusage *ru);
long sys_times(struct tms *tbuf);
void do_sys_times(struct tms *t);
long sys_sysinfo(struct sysinfo *info);
long sys_sysctl(struct __sysctl_args *args);
long sys_umask(int mask);
long sys_uname(struct new_utsname *name);
long sys_sethostname(char *name, int len);
long sys_setdomainname(char *name, int len);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
long sys_arch_prctl(int code, unsigned long addr);
long sys_set_thread_area(struct user_desc *u_info);
long sys_get_thread_area(struct user_desc *u_info);
long sys_modify_ldt(int func, void *ptr, unsigned long bytecount);
long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused);
struct sched_param;
struct timespec;
long sys_sched_setparam(pid_t pid, struct sched_param *param);
long sys_sched_getparam(pid_t pid, struct sched_param *param);
long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long sys_nice(int increment);

long syscall_trace_enter(regs_frame *regs);
void syscall_trace_leave(regs_frame *regs);

// Open files, descriptors, reads and writes, attributes (fs/).
struct iovec;
struct kstatfs;
long sys_open(const char *filename, int flags, int mode);
long sys_openat(int dfd, const char *filename, int flags, int mode);
long sys_creat(const char *pathname, int mode);
long sys_close(unsigned int fd);
long sys_vhangup(void);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_readv(unsigned long fd, const iovec *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const iovec *vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h);
long sys_pwritev(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h);
long sys_lseek(unsigned int fd, long offset, unsigned int origin);
long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);
long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);
long sys_truncate(const char *pathname, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_sync(void);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_access(const char *filename, int mode);
long sys_faccessat(int dfd, const char *filename, int mode);
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
long sys_chmod(const char *filename, unsigned mode);
long sys_fchmod(unsigned int fd, unsigned mode);
long sys_fchmodat(int dfd, const char *filename, unsigned mode);
long sys_chown(const char *filename, unsigned user, unsigned group);
long sys_lchown(const char *filename, unsigned user, unsigned group);
long sys_fchown(unsigned int fd, unsigned user, unsigned group);
long sys_fchownat(int dfd, const char *filename, unsigned user, unsigned group, int flag);
long sys_statfs(const char *pathname, kstatfs *buf);
long sys_fstatfs(unsigned int fd, kstatfs *buf);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_flock(unsigned int fd, unsigned int cmd);
long sys_getdents(unsigned int fd, void *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
long sys_pipe(int *fildes);
long sys_pipe2(int *fildes, int flags);
struct robust_list_head;
long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3);
long sys_set_robust_list(struct robust_list_head *head, size_t len);
long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr);
struct epoll_event;
long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
		     size_t sigsetsize);
long sys_eventfd(unsigned int count);
long sys_eventfd2(unsigned int count, int flags);
long sys_signalfd(int ufd, const sigset_t *user_mask, size_t sizemask);
long sys_signalfd4(int ufd, const sigset_t *user_mask, size_t sizemask, int flags);
long sys_inotify_init(void);
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char *pathname, u32 mask);
long sys_inotify_rm_watch(int fd, int wd);
struct itimerspec;
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr);
long sys_timerfd_gettime(int ufd, struct itimerspec *otmr);
struct pollfd;
struct timeval;
struct timespec;
long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timeval *tvp);
long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timespec *tsp, void *sig);
long sys_poll(pollfd *ufds, unsigned int nfds, long timeout_msecs);
long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
long sys_listxattr(const char *pathname, char *list, size_t size);
long sys_llistxattr(const char *pathname, char *list, size_t size);
long sys_flistxattr(int fd, char *list, size_t size);
long sys_removexattr(const char *pathname, const char *name);
long sys_lremovexattr(const char *pathname, const char *name);
long sys_fremovexattr(int fd, const char *name);
long sys_utime(const char *filename, long *times);
long sys_utimes(const char *filename, timeval *utimes);
long sys_futimesat(int dfd, const char *filename, timeval *utimes);
long sys_utimensat(int dfd, const char *filename, timespec *utimes, int flags);
long do_utimes(int dfd, const char *filename, timespec *times, int flags);
long sys_ppoll(pollfd *ufds, unsigned int nfds, timespec *tsp, const void *sigmask, size_t sigsetsize);

// Names, directories, attributes and mounts (fs/namei_dir.cc, fs/stat.cc,
// fs/dcache.cc, fs/namespace.cc, fs/super.cc, fs/filesystems.cc,
// fs/dcookies.cc).
struct stat;
struct __old_kernel_stat;
long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev);
long sys_mknod(const char *filename, int mode, unsigned dev);
long sys_mkdirat(int dfd, const char *pathname, int mode);
long sys_mkdir(const char *pathname, int mode);
long sys_rmdir(const char *pathname);
long sys_unlinkat(int dfd, const char *pathname, int flag);
long sys_unlink(const char *pathname);
long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
long sys_symlink(const char *oldname, const char *newname);
long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long sys_link(const char *oldname, const char *newname);
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
long sys_rename(const char *oldname, const char *newname);
long sys_newstat(const char *filename, struct stat *statbuf);
long sys_newlstat(const char *filename, struct stat *statbuf);
long sys_newfstat(unsigned int fd, struct stat *statbuf);
long sys_newfstatat(int dfd, const char *filename, struct stat *statbuf, int flag);
long sys_stat(const char *filename, struct __old_kernel_stat *statbuf);
long sys_lstat(const char *filename, struct __old_kernel_stat *statbuf);
long sys_fstat(unsigned int fd, struct __old_kernel_stat *statbuf);
long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
long sys_readlink(const char *path, char *buf, int bufsiz);
long sys_getcwd(char *buf, unsigned long size);
long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data);
long sys_umount(char *name, int flags);
long sys_oldumount(char *name);
long sys_pivot_root(const char *new_root, const char *put_old);
long sys_ustat(unsigned dev, void *ubuf);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
long sys_lookup_dcookie(u64 cookie64, char *buf, size_t len);

// The memory-mapping calls (mm/).
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long off);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
long sys_munmap(unsigned long addr, size_t len);
unsigned long sys_brk(unsigned long brk);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			 unsigned long flags, unsigned long new_addr);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long sys_madvise(unsigned long start, size_t len, int behavior);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
			  unsigned long pgoff, unsigned long flags);
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall(void);

// Formats every slot's routine as a symbol text for the tracer.
void wkr_dump_sys_call_table(void *unused);
__END_C
