/*
 * Fixes the operation numbers and byte layouts used to decode 32-bit IPC and socket requests. An
 * operation number selects the call, and the records describe the memory its arguments refer to.
 * The queue, semaphore and shared-memory status records come in two forms, each beginning with the
 * permission record of its own form, so a size change there moves every later field. User
 * addresses are held as unsigned int and must be widened before use. Compile-time checks pin sizes
 * and selected offsets, in C and C++ alike.
 */
#pragma once
// The 32-bit (i386) records of System V IPC and of the socket calls, as
// 32-bit programs lay them out. Only fixed-size fields, so the layouts are
// the same when this is built for either word size. Plain C: shared with
// the 32-bit guest test programs.
#include <stddef.h>

#ifdef __cplusplus
#define VX_COMPAT_ASSERT(c, m) static_assert(c, m)
#else
#define VX_COMPAT_ASSERT(c, m) _Static_assert(c, m)
#endif

// Operations of the multiplexed ipc call (low 16 bits of its first word;
// the high 16 bits are the calling-form version).
#define COMPAT_SEMOP 1
#define COMPAT_SEMGET 2
#define COMPAT_SEMCTL 3
#define COMPAT_SEMTIMEDOP 4
#define COMPAT_MSGSND 11
#define COMPAT_MSGRCV 12
#define COMPAT_MSGGET 13
#define COMPAT_MSGCTL 14
#define COMPAT_SHMAT 21
#define COMPAT_SHMDT 22
#define COMPAT_SHMGET 23
#define COMPAT_SHMCTL 24

// Operations of the multiplexed socket call.
#define COMPAT_SYS_SOCKET 1
#define COMPAT_SYS_BIND 2
#define COMPAT_SYS_CONNECT 3
#define COMPAT_SYS_LISTEN 4
#define COMPAT_SYS_ACCEPT 5
#define COMPAT_SYS_GETSOCKNAME 6
#define COMPAT_SYS_GETPEERNAME 7
#define COMPAT_SYS_SOCKETPAIR 8
#define COMPAT_SYS_SEND 9
#define COMPAT_SYS_RECV 10
#define COMPAT_SYS_SENDTO 11
#define COMPAT_SYS_RECVFROM 12
#define COMPAT_SYS_SHUTDOWN 13
#define COMPAT_SYS_SETSOCKOPT 14
#define COMPAT_SYS_GETSOCKOPT 15
#define COMPAT_SYS_SENDMSG 16
#define COMPAT_SYS_RECVMSG 17
#define COMPAT_SYS_ACCEPT4 18
#define COMPAT_SYS_RECVMMSG 19

// Ids have 16 bits here, so a value above 65535 does not fit; compat_ipc64_perm carries them in 32
// bits.
struct compat_ipc_perm {
	int key;
	unsigned short uid, gid, cuid, cgid, mode, seq;
};
VX_COMPAT_ASSERT(sizeof(struct compat_ipc_perm) == 16, "compat_ipc_perm");

struct compat_ipc64_perm {
	int key;
	unsigned int uid, gid, cuid, cgid;
	// The named pads keep mode at 20 and seq at 24, each in a 4-byte slot.
	unsigned short mode, __pad1;
	unsigned short seq, __pad2;
	unsigned int __unused1, __unused2;
};
VX_COMPAT_ASSERT(sizeof(struct compat_ipc64_perm) == 36 && offsetof(struct compat_ipc64_perm, mode) == 20 &&
			 offsetof(struct compat_ipc64_perm, seq) == 24,
		 "compat_ipc64_perm");

struct compat_msqid_ds {
	struct compat_ipc_perm msg_perm;
	unsigned int msg_first, msg_last;
	int msg_stime, msg_rtime, msg_ctime;
	unsigned int msg_lcbytes, msg_lqbytes;
	// These five end at byte 54 and alignment rounds the record up to 56, so the last two bytes
	// belong to no field and need clearing before a whole-record copy to user memory.
	unsigned short msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid;
};
VX_COMPAT_ASSERT(sizeof(struct compat_msqid_ds) == 56 && offsetof(struct compat_msqid_ds, msg_stime) == 24 &&
			 offsetof(struct compat_msqid_ds, msg_cbytes) == 44 &&
			 offsetof(struct compat_msqid_ds, msg_qbytes) == 48 &&
			 offsetof(struct compat_msqid_ds, msg_lrpid) == 52,
		 "compat_msqid_ds");

struct compat_msqid64_ds {
	struct compat_ipc64_perm msg_perm;
	// Each time is followed by a spare word, which puts msg_cbytes at 36 + 6 * 4 = 60.
	unsigned int msg_stime, __unused1, msg_rtime, __unused2, msg_ctime, __unused3;
	unsigned int msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid, __unused4, __unused5;
};
VX_COMPAT_ASSERT(sizeof(struct compat_msqid64_ds) == 88 && offsetof(struct compat_msqid64_ds, msg_cbytes) == 60 &&
			 offsetof(struct compat_msqid64_ds, msg_lrpid) == 76,
		 "compat_msqid64_ds");

struct compat_semid_ds {
	struct compat_ipc_perm sem_perm;
	int sem_otime, sem_ctime;
	unsigned int sem_base, sem_pending, sem_pending_last, undo;
	// Ends at byte 42; two unnamed padding bytes bring the record to 44.
	unsigned short sem_nsems;
};
VX_COMPAT_ASSERT(sizeof(struct compat_semid_ds) == 44 && offsetof(struct compat_semid_ds, sem_nsems) == 40,
		 "compat_semid_ds");

struct compat_semid64_ds {
	struct compat_ipc64_perm sem_perm;
	unsigned int sem_otime, __unused1, sem_ctime, __unused2, sem_nsems, __unused3, __unused4;
};
VX_COMPAT_ASSERT(sizeof(struct compat_semid64_ds) == 64 && offsetof(struct compat_semid64_ds, sem_nsems) == 52,
		 "compat_semid64_ds");

struct compat_shmid_ds {
	struct compat_ipc_perm shm_perm;
	// The size is signed here, unlike in compat_shmid64_ds, so a segment above 2147483647 bytes
	// cannot be represented.
	int shm_segsz, shm_atime, shm_dtime, shm_ctime;
	unsigned short shm_cpid, shm_lpid, shm_nattch, __unused;
	unsigned int __unused2, __unused3;
};
VX_COMPAT_ASSERT(sizeof(struct compat_shmid_ds) == 48 && offsetof(struct compat_shmid_ds, shm_cpid) == 32 &&
			 offsetof(struct compat_shmid_ds, shm_nattch) == 36,
		 "compat_shmid_ds");

struct compat_shmid64_ds {
	struct compat_ipc64_perm shm_perm;
	unsigned int shm_segsz, shm_atime, __unused1, shm_dtime, __unused2, shm_ctime, __unused3;
	unsigned int shm_cpid, shm_lpid, shm_nattch, __unused4, __unused5;
};
VX_COMPAT_ASSERT(sizeof(struct compat_shmid64_ds) == 84 && offsetof(struct compat_shmid64_ds, shm_cpid) == 64 &&
			 offsetof(struct compat_shmid64_ds, shm_nattch) == 72,
		 "compat_shmid64_ds");

struct compat_shminfo {
	// Signed limits: a larger native value has to be capped at 2147483647 or it reads back as
	// negative.
	int shmmax, shmmin, shmmni, shmseg, shmall;
};
struct compat_shminfo64 {
	unsigned int shmmax, shmmin, shmmni, shmseg, shmall, __unused1, __unused2, __unused3, __unused4;
};
struct compat_shm_info {
	int used_ids;
	unsigned int shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
VX_COMPAT_ASSERT(sizeof(struct compat_shminfo) == 20 && sizeof(struct compat_shminfo64) == 36 &&
			 sizeof(struct compat_shm_info) == 24,
		 "compat shm information");

// The argument block of the old msgrcv calling form.
struct compat_ipc_kludge {
	unsigned int msgp;
	int msgtyp;
};
VX_COMPAT_ASSERT(sizeof(struct compat_ipc_kludge) == 8, "compat_ipc_kludge");

struct compat_msghdr {
	unsigned int msg_name, msg_namelen, msg_iov, msg_iovlen, msg_control, msg_controllen, msg_flags;
};
// Elements of an array lie 32 bytes apart: the 28-byte header, then the length word.
struct compat_mmsghdr {
	struct compat_msghdr msg_hdr;
	unsigned int msg_len;
};
struct compat_cmsghdr {
	unsigned int cmsg_len;
	int cmsg_level, cmsg_type;
};
VX_COMPAT_ASSERT(sizeof(struct compat_msghdr) == 28 && sizeof(struct compat_mmsghdr) == 32 &&
			 sizeof(struct compat_cmsghdr) == 12,
		 "compat message records");

// Rounds up to a multiple of 4, the 32-bit alignment: 5 gives 8, while 4 stays 4.
#define COMPAT_CMSG_ALIGN(len) (((len) + 3u) & ~3u)
// The value for cmsg_len, header included but trailing padding not: 5 data bytes give 12 + 5 = 17.
#define COMPAT_CMSG_LEN(len) (sizeof(struct compat_cmsghdr) + (len))
// The room one message occupies, padding included, and so the distance to the next header: 5 data
// bytes give 12 + 8 = 20.
#define COMPAT_CMSG_SPACE(len) (sizeof(struct compat_cmsghdr) + COMPAT_CMSG_ALIGN(len))

struct compat_sock_fprog {
	// The explicit pad names the gap that alignment would leave before filter at offset 4.
	unsigned short len, __pad;
	unsigned int filter;
};
VX_COMPAT_ASSERT(sizeof(struct compat_sock_fprog) == 8, "compat_sock_fprog");
