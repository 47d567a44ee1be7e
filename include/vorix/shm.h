#pragma once
// System V shared memory (ipc/shm.cc): segments are unlinked tmpfs files
// mapped through small per-attach files.
#include "vorix/compiler.h"
#include "vorix/ipc.h"

struct file;
struct user_struct;

#define SHMMAX 0x2000000UL
#define SHMMIN 1
#define SHMMNI 4096
#define SHMALL 0x200000UL

struct shmid_kernel {
	kern_ipc_perm shm_perm;
	struct file *shm_file;
	unsigned long shm_nattch;
	unsigned long shm_segsz;
	long shm_atim;
	long shm_dtim;
	long shm_ctim;
	int shm_cprid;
	int shm_lprid;
	user_struct *mlock_user;
};

__BEGIN_C
[[nodiscard]] long sys_shmget(int key, size_t size, int shmflg);
[[nodiscard]] long sys_shmat(int shmid, char *shmaddr, int shmflg);
[[nodiscard]] long sys_shmdt(char *shmaddr);
[[nodiscard]] long sys_shmctl(int shmid, int cmd, shmid64_ds *buf);
[[nodiscard]] long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr);
int is_file_shm_hugepages(struct file *file);
__END_C
