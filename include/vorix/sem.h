/*
 * Lays out the records behind semaphore arrays and their undo adjustments, and declares the system
 * calls that work on them. A sem_undo sits on two lists at once, one headed in its process's
 * sem_undo_list and one in the sem_array it adjusts. Those heads are guarded by different locks,
 * so changing both links involves both locks.
 */
#pragma once
// System V semaphore arrays (ipc/sem.cc).
#include "vorix/compiler.h"
#include "vorix/ipc.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"

struct task_struct;
struct timespec;

#define SEMMNI 128
#define SEMMSL 250
// Equals SEMMNI * SEMMSL (128 * 250), but as a literal it does not follow a change to either.
#define SEMMNS 32000
#define SEMOPM 32
#define SEMVMX 32767
#define SEMAEM SEMVMX
#define SEMMNU SEMMNS
#define SEMMAP SEMMNS
#define SEMUME SEMOPM
#define SEMUSZ 20
#define SEMOPM_FAST 64
#define SEMMSL_FAST 256

struct sem {
	int semval;
	int sempid;
};

struct sem_array {
	kern_ipc_perm sem_perm;
	long sem_otime __guarded_by(sem_perm.lock);
	long sem_ctime __guarded_by(sem_perm.lock);
	// The lock covers the semaphores pointed to, not the pointer itself.
	sem *sem_base __pt_guarded_by(sem_perm.lock);
	list_head sem_pending __guarded_by(sem_perm.lock);	/* sleeping operations (sem_queue) */
	list_head list_id __guarded_by(sem_perm.lock);	/* undo records of this array */
	unsigned long sem_nsems __guarded_by(sem_perm.lock);
};

struct sem_undo_list;

struct sem_undo {
	list_head list_proc;	/* in the process's list, read under RCU */
	rcu_head rcu;
	sem_undo_list *ulp;
	list_head list_id;	/* in the array's list */
	int semid;		/* -1 once the array is gone */
	short *semadj;
};

struct sem_undo_list {
	atomic_t refcnt;
	spinlock_t lock;
	list_head list_proc __guarded_by(lock);
};

__BEGIN_C
[[nodiscard]] long sys_semget(int key, int nsems, int semflg);
[[nodiscard]] long sys_semop(int semid, sembuf *tsops, unsigned nsops);
[[nodiscard]] long sys_semtimedop(int semid, sembuf *tsops, unsigned nsops, const timespec *timeout);
[[nodiscard]] long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
[[nodiscard]] int copy_semundo(unsigned long clone_flags, task_struct *tsk);
void exit_sem(task_struct *tsk);
__END_C
