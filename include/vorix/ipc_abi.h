/*
 * Fixes the numbers and record layouts that the three System V IPC mechanisms exchange with user
 * programs. Each mechanism has its own control commands and a status record that begins with the
 * common ipc64_perm. Assertions pin sizes and selected offsets where long has eight bytes and
 * expand to nothing elsewhere. A field that is added, widened or moved therefore breaks the binary
 * interface, and usually the build as well.
 */
#pragma once
// System V IPC as user programs see it: flags, commands and the 64-bit
// structures of message queues, semaphore arrays and shared memory. Plain
// C: shared with the guest test programs.
#include <stddef.h>

// The records below are the 64-bit ones; 32-bit programs take theirs from
// vorix/compat_abi.h and only the numbers from here.
#if __SIZEOF_LONG__ != 8
#define VX_IPC_ASSERT(c, m)
#elif defined(__cplusplus)
// C++ and C spell the compile-time check differently, and this header has to build as both.
#define VX_IPC_ASSERT(c, m) static_assert(c, m)
#else
#define VX_IPC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800

#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
// Lies outside the small command numbers, so it can be combined with one: IPC_STAT | IPC_64 is
// 0x102.
#define IPC_64 0x100

// Message queues.
#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define MSG_COPY 0x4000
// Command numbers have meaning only within their own mechanism: 11 is MSG_STAT here, GETPID for
// semaphores and SHM_LOCK for shared memory.
#define MSG_STAT 11
#define MSG_INFO 12

// Semaphores.
#define SEM_UNDO 0x1000
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19

// Shared memory.
#define SHM_HUGETLB 0x800
#define SHM_NORESERVE 0x1000
// Shares its value with SHM_NORESERVE. That one is a flag for creating a segment and this one for
// attaching it, so the two never meet in one argument.
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_EXEC 0x8000
// SHM_DEST and SHM_LOCKED are reported in the mode of a segment; they reuse the values of
// IPC_CREAT and IPC_EXCL, which are creation flags.
#define SHM_DEST 0x200
#define SHM_LOCKED 0x400
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14

struct ipc64_perm {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned short seq;
	unsigned short __pad2;
	// __pad2 ends at byte 28, and eight-byte alignment moves this field to 32, leaving four bytes
	// of implicit padding.
	unsigned long __unused1;
	unsigned long __unused2;
};
VX_IPC_ASSERT(sizeof(struct ipc64_perm) == 48, "ipc64_perm");
VX_IPC_ASSERT(offsetof(struct ipc64_perm, seq) == 24 && offsetof(struct ipc64_perm, __unused1) == 32,
	      "ipc64_perm fields");

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	long msg_stime;
	long msg_rtime;
	long msg_ctime;
	unsigned long msg_cbytes;
	unsigned long msg_qnum;
	unsigned long msg_qbytes;
	int msg_lspid;
	int msg_lrpid;
	unsigned long __unused4;
	unsigned long __unused5;
};
VX_IPC_ASSERT(sizeof(struct msqid64_ds) == 120, "msqid64_ds");
VX_IPC_ASSERT(offsetof(struct msqid64_ds, msg_qbytes) == 88 && offsetof(struct msqid64_ds, msg_lspid) == 96,
	      "msqid64_ds fields");

struct msginfo {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	// Starts at byte 28 and is followed by two bytes of tail padding, which bring the record to
	// 32.
	unsigned short msgseg;
};
VX_IPC_ASSERT(sizeof(struct msginfo) == 32 && offsetof(struct msginfo, msgseg) == 28, "msginfo");

struct sembuf {
	unsigned short sem_num;
	// A positive value is added to the semaphore, a negative one waits until it can be subtracted,
	// and zero waits for the semaphore to reach zero.
	short sem_op;
	short sem_flg;
};
VX_IPC_ASSERT(sizeof(struct sembuf) == 6, "sembuf");

struct semid64_ds {
	struct ipc64_perm sem_perm;
	long sem_otime;
	unsigned long __unused1;
	long sem_ctime;
	unsigned long __unused2;
	unsigned long sem_nsems;
	unsigned long __unused3;
	unsigned long __unused4;
};
VX_IPC_ASSERT(sizeof(struct semid64_ds) == 104 && offsetof(struct semid64_ds, sem_nsems) == 80, "semid64_ds");

struct seminfo {
	int semmap;
	int semmni;
	int semmns;
	int semmnu;
	int semmsl;
	int semopm;
	int semume;
	int semusz;
	int semvmx;
	int semaem;
};
VX_IPC_ASSERT(sizeof(struct seminfo) == 40, "seminfo");

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	unsigned long shm_segsz;
	long shm_atime;
	long shm_dtime;
	long shm_ctime;
	// The two four-byte ids fill one eight-byte slot, so shm_nattch lands on 88 without padding.
	int shm_cpid;
	int shm_lpid;
	unsigned long shm_nattch;
	unsigned long __unused4;
	unsigned long __unused5;
};
VX_IPC_ASSERT(sizeof(struct shmid64_ds) == 112 && offsetof(struct shmid64_ds, shm_cpid) == 80 &&
		      offsetof(struct shmid64_ds, shm_nattch) == 88,
	      "shmid64_ds");

struct shminfo64 {
	unsigned long shmmax;
	unsigned long shmmin;
	unsigned long shmmni;
	unsigned long shmseg;
	unsigned long shmall;
	unsigned long __unused1;
	unsigned long __unused2;
	unsigned long __unused3;
	unsigned long __unused4;
};
VX_IPC_ASSERT(sizeof(struct shminfo64) == 72, "shminfo64");

struct shm_info {
	// Four bytes of padding follow, because shm_tot needs eight-byte alignment.
	int used_ids;
	unsigned long shm_tot;
	unsigned long shm_rss;
	unsigned long shm_swp;
	unsigned long swap_attempts;
	unsigned long swap_successes;
};
VX_IPC_ASSERT(sizeof(struct shm_info) == 48 && offsetof(struct shm_info, shm_tot) == 8, "shm_info");
