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

// shm_file is set at creation, before the segment's lock is first let go,
// and dropped only when the segment is destroyed.
struct shmid_kernel {
	kern_ipc_perm shm_perm;
	struct file *shm_file;
	unsigned long shm_nattch __guarded_by(shm_perm.lock);
	unsigned long shm_segsz __guarded_by(shm_perm.lock);
	long shm_atim __guarded_by(shm_perm.lock);
	long shm_dtim __guarded_by(shm_perm.lock);
	long shm_ctim __guarded_by(shm_perm.lock);
	int shm_cprid __guarded_by(shm_perm.lock);
	int shm_lprid __guarded_by(shm_perm.lock);
	user_struct *mlock_user __guarded_by(shm_perm.lock);
};

__BEGIN_C
[[nodiscard]] long sys_shmget(int key, size_t size, int shmflg);
[[nodiscard]] long sys_shmat(int shmid, char *shmaddr, int shmflg);
[[nodiscard]] long sys_shmdt(char *shmaddr);
[[nodiscard]] long sys_shmctl(int shmid, int cmd, shmid64_ds *buf);
[[nodiscard]] long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr);
int is_file_shm_hugepages(struct file *file);
__END_C
