/*
 * Declares the table that leads from a system-call number to its routine, and the prototypes of
 * those routines grouped by subsystem. The entry picks a slot of sys_call_table and calls it with
 * the argument registers. Calls that work on the caller's whole register frame take it as a last
 * regs_frame argument and are reached through a stub. Most prototypes are nodiscard, so a kernel
 * caller that drops an error result gets a compiler warning. Structures are declared by name
 * alone, which is enough to pass pointers to them.
 */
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

// Takes no arguments, so it can stand in any slot whatever the caller passed. By Linux convention
// it answers -ENOSYS.
[[nodiscard]] long sys_ni_syscall(void);
// Readahead and access hints (mm/readahead.cc).
[[nodiscard]] long sys_readahead(int fd, loff_t offset, size_t count);
// The two forms differ in the type of len: size_t is unsigned, loff_t signed. A len of 0 means up
// to the end of the file.
[[nodiscard]] long sys_fadvise64(int fd, loff_t offset, size_t len, int advice);
[[nodiscard]] long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
[[nodiscard]] long sys_msa(void);
[[nodiscard]] long sys_setvrf(void);
[[nodiscard]] long sys_getvrf(void);
// The namespace type comes first and the descriptor second. Both are int, so swapped arguments
// compile without a warning.
[[nodiscard]] long sys_setns(int nstype, int fd);
long sys_sched_yield(void);

// Calls that read or change the whole frame; the table holds the entry
// stubs, which pass the frame as the last argument.
[[nodiscard]] long sys_clone(unsigned long flags, unsigned long newsp, void *parent_tid, void *child_tid,
	       regs_frame *regs);
// Returns the child's pid in the parent and 0 in the child, which resumes from a copy of this
// frame.
[[nodiscard]] long sys_fork(regs_frame *regs);
// The child borrows the parent's memory, and the parent sleeps until the child execs or exits.
[[nodiscard]] long sys_vfork(regs_frame *regs);
// On success the frame is rewritten to start the new program, so the old user code is not returned
// to.
[[nodiscard]] long sys_execve(const char *name, const char *const *argv, const char *const *envp,
		regs_frame *regs);
// Restores the registers saved when a signal was delivered. The result is the interrupted code's
// own rax value and not a status, so it must reach user space unchanged.
long sys_rt_sigreturn(regs_frame *regs);
// The frame supplies the user stack pointer, which shows whether the caller is running on the
// alternate stack; that stack can't be replaced while in use.
[[nodiscard]] long sys_sigaltstack(const void *uss, void *uoss, regs_frame *regs);
// The I/O privilege level, 0 to 3, lives in the flags register, so the change is made in the saved
// flags and takes effect on return to user space.
[[nodiscard]] long sys_iopl(unsigned int level, regs_frame *regs);
// Works on a per-thread port bitmap and needs no frame. The range is from up to from + num - 1:
// from 0x378 with num 3 covers ports 0x378 to 0x37a.
[[nodiscard]] long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
// The stubs have the type sys_call_ptr_t points to, so they fit the table without a cast. They
// expect the registers as the system-call entry leaves them and can't be called as ordinary C
// functions.
void stub_clone(void);
void stub_fork(void);
void stub_vfork(void);
void stub_execve(void);
void stub_rt_sigreturn(void);
void stub_sigaltstack(void);
void stub_iopl(void);

// Processes, identities, limits and names (kernel/task/fork.cc exit.cc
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
// Ends the calling thread alone, while sys_exit_group ends every thread of the process. A parent
// sees the low 8 bits of the code: 259 is reported as 3.
long sys_exit(int error_code);
long sys_exit_group(int error_code);
// A positive upid names one child, -1 any child, 0 the caller's process group, and a lower value a
// group: -42 waits for group 42.
[[nodiscard]] long sys_wait4(int upid, int *stat_addr, int options, void *ru);
[[nodiscard]] long sys_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru);
// Returns the caller's thread id. The word at tidptr is cleared and its futex woken when the
// thread exits, which is how a thread library learns that a stack can be reused.
long sys_set_tid_address(int *tidptr);
[[nodiscard]] long sys_unshare(unsigned long unshare_flags);
// Gives the thread group's id, the same in each thread of a process; sys_gettid gives the thread's
// own.
long sys_getpid(void);
long sys_getppid(void);
long sys_gettid(void);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);
// For a privileged caller this sets the real, effective and saved ids together, so the change
// can't be undone later. It acts on the calling thread; the C library repeats it for the others.
[[nodiscard]] long sys_setuid(uid_t uid);
[[nodiscard]] long sys_setgid(gid_t gid);
// An id of -1 leaves that id as it is, here and in the three-id forms. uid_t is unsigned, so the
// test must be against (uid_t)-1.
[[nodiscard]] long sys_setreuid(uid_t ruid, uid_t euid);
[[nodiscard]] long sys_setregid(gid_t rgid, gid_t egid);
[[nodiscard]] long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid);
[[nodiscard]] long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid);
// Returns the previous filesystem uid whether or not the change was made, so the result can't
// reveal a failure. sys_setfsgid works the same way.
long sys_setfsuid(uid_t uid);
long sys_setfsgid(gid_t gid);
// With gidsetsize 0 it returns the number of groups and writes nothing, so a caller can size its
// array first.
[[nodiscard]] long sys_getgroups(int gidsetsize, gid_t *grouplist);
[[nodiscard]] long sys_setgroups(int gidsetsize, gid_t *grouplist);
[[nodiscard]] long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
[[nodiscard]] long sys_capset(struct __user_cap_header_struct *header, struct __user_cap_data_struct *data);
// A pid of 0 means the caller, and a pgid of 0 means use pid as the group id.
[[nodiscard]] long sys_setpgid(pid_t pid, pid_t pgid);
[[nodiscard]] long sys_getpgid(pid_t pid);
[[nodiscard]] long sys_getpgrp(void);
// Fails for a process group leader, which is why daemons fork first.
[[nodiscard]] long sys_setsid(void);
[[nodiscard]] long sys_getsid(pid_t pid);
// Returns 20 minus the nice value, so results run from 1 to 40 and can't be confused with negative
// errors: nice -5 gives 25.
[[nodiscard]] long sys_getpriority(int which, int who);
[[nodiscard]] long sys_setpriority(int which, int who, int niceval);
[[nodiscard]] long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
[[nodiscard]] long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
[[nodiscard]] long sys_getrusage(int who, struct rusage *ru);
[[nodiscard]] long sys_times(struct tms *tbuf);
void do_sys_times(struct tms *t);
[[nodiscard]] long sys_sysinfo(struct sysinfo *info);
[[nodiscard]] long sys_sysctl(struct __sysctl_args *args);
// Returns the previous mask. A mask of 022 turns a requested mode of 0666 into 0644.
[[nodiscard]] long sys_umask(int mask);
[[nodiscard]] long sys_uname(struct new_utsname *name);
[[nodiscard]] long sys_sethostname(char *name, int len);
[[nodiscard]] long sys_setdomainname(char *name, int len);
[[nodiscard]] long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// For the set codes addr is the base to load; for the get codes it is a user pointer to store
// through.
[[nodiscard]] long sys_arch_prctl(int code, unsigned long addr);
// An entry number of -1 asks for a free TLS slot, and the chosen number is written back to u_info.
[[nodiscard]] long sys_set_thread_area(struct user_desc *u_info);
[[nodiscard]] long sys_get_thread_area(struct user_desc *u_info);
[[nodiscard]] long sys_modify_ldt(int func, void *ptr, unsigned long bytecount);
[[nodiscard]] long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused);
struct sched_param;
struct timespec;
[[nodiscard]] long sys_sched_setparam(pid_t pid, struct sched_param *param);
[[nodiscard]] long sys_sched_getparam(pid_t pid, struct sched_param *param);
[[nodiscard]] long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
[[nodiscard]] long sys_sched_getscheduler(pid_t pid);
[[nodiscard]] long sys_sched_get_priority_max(int policy);
[[nodiscard]] long sys_sched_get_priority_min(int policy);
[[nodiscard]] long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval);
[[nodiscard]] long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
// len is in bytes. Success returns the number of bytes copied, not 0.
[[nodiscard]] long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
// The sum is clamped to the range -20 to 19: nice 15 plus 10 gives 19.
[[nodiscard]] long sys_nice(int increment);

long syscall_trace_enter(regs_frame *regs);
void syscall_trace_leave(regs_frame *regs);

// Open files, descriptors, reads and writes, attributes (fs/).
struct iovec;
struct kstatfs;
// Same as sys_openat relative to the current directory. mode matters just when the flags can
// create a file.
[[nodiscard]] long sys_open(const char *filename, int flags, int mode);
[[nodiscard]] long sys_openat(int dfd, const char *filename, int flags, int mode);
[[nodiscard]] long sys_creat(const char *pathname, int mode);
// On Linux the descriptor is released even when an error is returned. Retrying could close a file
// another thread has just opened under that number.
[[nodiscard]] long sys_close(unsigned int fd);
[[nodiscard]] long sys_vhangup(void);
[[nodiscard]] long sys_dup(unsigned int fildes);
// With equal descriptors this returns newfd and changes nothing, while sys_dup3 fails with
// -EINVAL.
[[nodiscard]] long sys_dup2(unsigned int oldfd, unsigned int newfd);
[[nodiscard]] long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
[[nodiscard]] long sys_read(unsigned int fd, char *buf, size_t count);
[[nodiscard]] long sys_write(unsigned int fd, const char *buf, size_t count);
// Reads at pos and leaves the file position alone, so threads can share a descriptor without
// racing over it.
[[nodiscard]] long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
[[nodiscard]] long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
[[nodiscard]] long sys_readv(unsigned long fd, const iovec *vec, unsigned long vlen);
[[nodiscard]] long sys_writev(unsigned long fd, const iovec *vec, unsigned long vlen);
// The offset comes in two halves for the sake of 32-bit callers; on a 64-bit machine pos_l already
// holds all of it.
[[nodiscard]] long sys_preadv(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h);
[[nodiscard]] long sys_pwritev(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h);
[[nodiscard]] long sys_lseek(unsigned int fd, long offset, unsigned int origin);
// A null offset reads from the file position of in_fd and advances it. Otherwise *offset is used
// and updated, and the file position stays put.
[[nodiscard]] long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count);
[[nodiscard]] long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);
// At least one end must be a pipe, and the offset pointer for a pipe end must be null.
[[nodiscard]] long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
// Both ends are pipes, and the data stays readable in the source.
[[nodiscard]] long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
[[nodiscard]] long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);
[[nodiscard]] long sys_truncate(const char *pathname, long length);
[[nodiscard]] long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_sync(void);
[[nodiscard]] long sys_fsync(unsigned int fd);
[[nodiscard]] long sys_fdatasync(unsigned int fd);
// Writes back data pages but no metadata, so it doesn't replace sys_fsync for durability. An
// nbytes of 0 means to the end of the file.
[[nodiscard]] long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
[[nodiscard]] long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
// Checks against the real ids, not the effective ones, so a set-uid program can ask what its
// invoker may do.
[[nodiscard]] long sys_access(const char *filename, int mode);
[[nodiscard]] long sys_faccessat(int dfd, const char *filename, int mode);
[[nodiscard]] long sys_chdir(const char *filename);
[[nodiscard]] long sys_fchdir(unsigned int fd);
[[nodiscard]] long sys_chroot(const char *filename);
[[nodiscard]] long sys_chmod(const char *filename, unsigned mode);
[[nodiscard]] long sys_fchmod(unsigned int fd, unsigned mode);
[[nodiscard]] long sys_fchmodat(int dfd, const char *filename, unsigned mode);
// Passing -1 for user or group leaves it unchanged. This form follows a final symbolic link;
// sys_lchown changes the link itself.
[[nodiscard]] long sys_chown(const char *filename, unsigned user, unsigned group);
[[nodiscard]] long sys_lchown(const char *filename, unsigned user, unsigned group);
[[nodiscard]] long sys_fchown(unsigned int fd, unsigned user, unsigned group);
[[nodiscard]] long sys_fchownat(int dfd, const char *filename, unsigned user, unsigned group, int flag);
[[nodiscard]] long sys_statfs(const char *pathname, kstatfs *buf);
[[nodiscard]] long sys_fstatfs(unsigned int fd, kstatfs *buf);
[[nodiscard]] long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
[[nodiscard]] long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
[[nodiscard]] long sys_flock(unsigned int fd, unsigned int cmd);
// Returns the bytes filled in, and 0 at the end of the directory. Records vary in length, so a
// reader steps by each record's own length field.
long sys_getdents(unsigned int fd, void *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
// fildes[0] receives the read end and fildes[1] the write end.
[[nodiscard]] long sys_pipe(int *fildes);
[[nodiscard]] long sys_pipe2(int *fildes, int flags);
struct robust_list_head;
// A wait sleeps just if *uaddr still equals val, checked atomically against wakers, so a wake
// between the user's test and the call isn't lost. For requeue operations the utime slot carries a
// count instead of a pointer.
[[nodiscard]] long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3);
[[nodiscard]] long sys_set_robust_list(struct robust_list_head *head, size_t len);
[[nodiscard]] long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr);
struct epoll_event;
// size is a leftover hint that must be positive but sets no limit.
[[nodiscard]] long sys_epoll_create(int size);
[[nodiscard]] long sys_epoll_create1(int flags);
[[nodiscard]] long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
[[nodiscard]] long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
// Installs sigmask and waits as one step, so a signal can't slip in between unblocking and
// sleeping.
[[nodiscard]] long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
		     size_t sigsetsize);
[[nodiscard]] long sys_eventfd(unsigned int count);
[[nodiscard]] long sys_eventfd2(unsigned int count, int flags);
// A ufd of -1 creates a new descriptor; otherwise the mask of the existing one is replaced.
[[nodiscard]] long sys_signalfd(int ufd, const sigset_t *user_mask, size_t sizemask);
[[nodiscard]] long sys_signalfd4(int ufd, const sigset_t *user_mask, size_t sizemask, int flags);
[[nodiscard]] long sys_inotify_init(void);
[[nodiscard]] long sys_inotify_init1(int flags);
[[nodiscard]] long sys_inotify_add_watch(int fd, const char *pathname, u32 mask);
[[nodiscard]] long sys_inotify_rm_watch(int fd, int wd);
struct itimerspec;
[[nodiscard]] long sys_timerfd_create(int clockid, int flags);
// A zero initial expiry disarms the timer.
[[nodiscard]] long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr);
[[nodiscard]] long sys_timerfd_gettime(int ufd, struct itimerspec *otmr);
struct pollfd;
struct timeval;
struct timespec;
// n is the highest descriptor plus one. The sets are arrays of 64-bit words: descriptor 70 is bit
// 6 of word 1. They are overwritten with the results, so a caller must refill them before each
// call.
[[nodiscard]] long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timeval *tvp);
// Six argument registers are the limit, so sig points to a pair holding the mask pointer and its
// size.
[[nodiscard]] long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, timespec *tsp, void *sig);
[[nodiscard]] long sys_poll(pollfd *ufds, unsigned int nfds, long timeout_msecs);
[[nodiscard]] long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
// A size of 0 asks for the value's length without copying. The value may grow before the second
// call, which then fails with -ERANGE.
[[nodiscard]] long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
[[nodiscard]] long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size);
[[nodiscard]] long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
[[nodiscard]] long sys_listxattr(const char *pathname, char *list, size_t size);
[[nodiscard]] long sys_llistxattr(const char *pathname, char *list, size_t size);
[[nodiscard]] long sys_flistxattr(int fd, char *list, size_t size);
[[nodiscard]] long sys_removexattr(const char *pathname, const char *name);
[[nodiscard]] long sys_lremovexattr(const char *pathname, const char *name);
[[nodiscard]] long sys_fremovexattr(int fd, const char *name);
[[nodiscard]] long sys_utime(const char *filename, long *times);
[[nodiscard]] long sys_utimes(const char *filename, timeval *utimes);
[[nodiscard]] long sys_futimesat(int dfd, const char *filename, timeval *utimes);
[[nodiscard]] long sys_utimensat(int dfd, const char *filename, timespec *utimes, int flags);
[[nodiscard]] long do_utimes(int dfd, const char *filename, timespec *times, int flags);
[[nodiscard]] long sys_ppoll(pollfd *ufds, unsigned int nfds, timespec *tsp, const void *sigmask, size_t sigsetsize);

// Names, directories, attributes and mounts (fs/vfs/namei_dir.cc, fs/vfs/stat.cc,
// fs/vfs/dcache.cc, fs/vfs/namespace.cc, fs/vfs/super.cc, fs/vfs/filesystems.cc,
// fs/vfs/dcookies.cc).
struct stat;
struct __old_kernel_stat;
[[nodiscard]] long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev);
[[nodiscard]] long sys_mknod(const char *filename, int mode, unsigned dev);
[[nodiscard]] long sys_mkdirat(int dfd, const char *pathname, int mode);
[[nodiscard]] long sys_mkdir(const char *pathname, int mode);
[[nodiscard]] long sys_rmdir(const char *pathname);
// With AT_REMOVEDIR in flag this acts as sys_rmdir.
[[nodiscard]] long sys_unlinkat(int dfd, const char *pathname, int flag);
[[nodiscard]] long sys_unlink(const char *pathname);
// oldname is stored as text and not looked up, so it has no directory descriptor and may name
// nothing.
[[nodiscard]] long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
[[nodiscard]] long sys_symlink(const char *oldname, const char *newname);
[[nodiscard]] long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
[[nodiscard]] long sys_link(const char *oldname, const char *newname);
[[nodiscard]] long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
[[nodiscard]] long sys_rename(const char *oldname, const char *newname);
[[nodiscard]] long sys_newstat(const char *filename, struct stat *statbuf);
[[nodiscard]] long sys_newlstat(const char *filename, struct stat *statbuf);
[[nodiscard]] long sys_newfstat(unsigned int fd, struct stat *statbuf);
[[nodiscard]] long sys_newfstatat(int dfd, const char *filename, struct stat *statbuf, int flag);
[[nodiscard]] long sys_stat(const char *filename, struct __old_kernel_stat *statbuf);
[[nodiscard]] long sys_lstat(const char *filename, struct __old_kernel_stat *statbuf);
[[nodiscard]] long sys_fstat(unsigned int fd, struct __old_kernel_stat *statbuf);
// The result is a byte count with no terminating NUL, and a longer target is cut at bufsiz.
[[nodiscard]] long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
[[nodiscard]] long sys_readlink(const char *path, char *buf, int bufsiz);
// Returns the length including the NUL: "/tmp" gives 5.
[[nodiscard]] long sys_getcwd(char *buf, unsigned long size);
[[nodiscard]] long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data);
[[nodiscard]] long sys_umount(char *name, int flags);
[[nodiscard]] long sys_oldumount(char *name);
[[nodiscard]] long sys_pivot_root(const char *new_root, const char *put_old);
[[nodiscard]] long sys_ustat(unsigned dev, void *ubuf);
// Unrelated to the sysfs filesystem: it translates between filesystem type names and indexes, or
// counts the types.
[[nodiscard]] long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
[[nodiscard]] long sys_lookup_dcookie(u64 cookie64, char *buf, size_t len);
[[nodiscard]] long sys_nfsservctl(int cmd, void *arg, void *res);

// The memory-mapping calls (mm/).
[[nodiscard]] long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long off);
// The offset is in pages, where sys_mmap takes bytes: byte offset 0x3000 is pgoff 3 with 4096-byte
// pages.
[[nodiscard]] long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
[[nodiscard]] long sys_munmap(unsigned long addr, size_t len);
// Returns the resulting break, and the old one on failure, so a caller must compare it with the
// request. A brk of 0 is a query.
unsigned long sys_brk(unsigned long brk);
[[nodiscard]] long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
// An error comes back as a small negative number cast to unsigned long, at the very top of the
// address range. new_addr counts just with MREMAP_FIXED.
unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			 unsigned long flags, unsigned long new_addr);
[[nodiscard]] long sys_msync(unsigned long start, size_t len, int flags);
// vec needs one byte per page, with len rounded up: 10000 bytes take 3 entries.
[[nodiscard]] long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
[[nodiscard]] long sys_madvise(unsigned long start, size_t len, int behavior);
[[nodiscard]] long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
			  unsigned long pgoff, unsigned long flags);
// Whole pages are locked: start 0x1ff0 with len 0x20 locks the pages at 0x1000 and 0x2000.
[[nodiscard]] long sys_mlock(unsigned long start, size_t len);
[[nodiscard]] long sys_munlock(unsigned long start, size_t len);
[[nodiscard]] long sys_mlockall(int flags);
long sys_munlockall(void);

// Formats every slot's routine as a symbol text for the tracer.
void wkr_dump_sys_call_table(void *unused);
__END_C
