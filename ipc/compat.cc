// System V IPC of 32-bit programs: the multiplexed ipc call and the
// status records with 32-bit (or, in the old layout, 16-bit) fields. The
// native calls run on native records in kernel memory with the address
// limit lifted; every 32-bit record is read and written here.
#include "vorix/compat.h"
#include "vorix/compat_abi.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vorix/msg.h"
#include "vorix/sem.h"
#include "vorix/shm.h"
#include "vorix/string.h"
#include "vorix/time_abi.h"
#include "vorix/uaccess.h"

namespace {

// An id above 65535 does not fit the 16-bit field and becomes the overflow id. A plain cast would
// turn 65536 into 0, the superuser's id; 65535 itself still passes unchanged.
u16 low2uid(unsigned int id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
u16 low2gid(unsigned int id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }

// The type of the target record picks the overload: the old layout narrows its four ids here,
// while the compat_ipc64_perm one below copies them whole.
void to_compat(compat_ipc_perm *c, const ipc64_perm *p)
{
	c->key = p->key;
	c->uid = low2uid(p->uid);
	c->gid = low2gid(p->gid);
	c->cuid = low2uid(p->cuid);
	c->cgid = low2gid(p->cgid);
	c->mode = (u16)p->mode;
	c->seq = p->seq;
}
void to_compat(compat_ipc64_perm *c, const ipc64_perm *p)
{
	c->key = p->key;
	c->uid = p->uid;
	c->gid = p->gid;
	c->cuid = p->cuid;
	c->cgid = p->cgid;
	c->mode = (u16)p->mode;
	c->seq = p->seq;
}

// The ids and mode IPC_SET takes from either 32-bit layout.
[[nodiscard]] int get_set_perm(ipc64_perm *p, bool ipc64, const void *u)
{
	// The two layouts place and size these fields differently, so each is read through its own
	// type. Nothing but uid, gid and mode is stored in *p; the caller has to have set the rest.
	if (ipc64) {
		compat_ipc64_perm c;
		if (copy_from_user(&c, u, sizeof(c)))
			return -EFAULT;
		p->uid = c.uid;
		p->gid = c.gid;
		p->mode = c.mode;
	} else {
		compat_ipc_perm c;
		if (copy_from_user(&c, u, sizeof(c)))
			return -EFAULT;
		p->uid = c.uid;
		p->gid = c.gid;
		p->mode = c.mode;
	}
	return 0;
}

// Fills only the listed fields: the caller's other bytes stay as they were.
template <typename T, typename Fill>
[[nodiscard]] int rewrite_user(void *u, Fill fill)
{
	T c;
	// The old record has to be read before fill runs: copy_to_user writes all of T, and bytes that
	// fill leaves alone would otherwise be whatever the kernel stack held.
	if (!access_ok(VERIFY_WRITE, u, sizeof(T)) || copy_from_user(&c, u, sizeof(T)))
		return -EFAULT;
	fill(&c);
	return copy_to_user(u, &c, sizeof(T)) ? -EFAULT : 0;
}

long compat_sys_semtimedop(int semid, u32 ops, int nsops, u32 timeout)
{
	timespec ts;
	// A zero timeout word means no time limit and becomes a null pointer for the native call. Any
	// other value is the address of a 32-bit timespec, widened into ts first.
	if (timeout && get_compat_timespec(&ts, (const compat_timespec *)compat_ptr(timeout)))
		return -EFAULT;
	kernel_uaccess_scope lifted;
	return sys_semtimedop(semid, (sembuf *)compat_ptr(ops), (unsigned)nsops, timeout ? &ts : nullptr);
}

long compat_sys_semctl(int semid, int semnum, int cmd, u32 uptr)
{
	// uptr is not the semctl argument itself but the address of the 32-bit word that holds it. The
	// word is fetched for every command, even one like GETPID that has no use for it.
	if (!uptr)
		return -EINVAL;
	u32 word;
	if (get_user(word, (u32 *)compat_ptr(uptr)))
		return -EFAULT;
	// The flag only selects the record layout. It is stripped from cmd so that the switch and the
	// native call see the bare command.
	bool ipc64 = cmd & IPC_64;
	cmd &= ~IPC_64;
	void *arg = compat_ptr(word);
	switch (cmd) {
	case SETVAL:
		// The cast through int keeps the sign: a word of 0xffffffff is passed on as -1, not as
		// 4294967295.
		return sys_semctl(semid, semnum, cmd, (unsigned long)(int)word);
	case IPC_RMID:
	case IPC_INFO:
	case SEM_INFO:
	case GETPID:
	case GETVAL:
	case GETALL:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		// Where the word is an address it is the program's own, so the address limit stays in
		// force here. It is widened without a sign, which keeps an address above 2 GB intact.
		return sys_semctl(semid, semnum, cmd, (unsigned long)word);
	case IPC_STAT:
	case SEM_STAT: {
		semid64_ds s;
		long ret;
		{
			// The native call can fill s, which is on the kernel stack, only with the limit
			// lifted. The inner block ends the scope before rewrite_user, whose check of the
			// program's address means something only with the limit back in force.
			kernel_uaccess_scope lifted;
			ret = sys_semctl(semid, semnum, cmd, (unsigned long)&s);
		}
		if (ret < 0)
			return ret;
		int err = ipc64 ? rewrite_user<compat_semid64_ds>(arg,
								   [&](compat_semid64_ds *c) {
									   to_compat(&c->sem_perm, &s.sem_perm);
									   c->sem_otime = (u32)s.sem_otime;
									   c->sem_ctime = (u32)s.sem_ctime;
									   c->sem_nsems = (u32)s.sem_nsems;
								   })
				: rewrite_user<compat_semid_ds>(arg, [&](compat_semid_ds *c) {
					  to_compat(&c->sem_perm, &s.sem_perm);
					  c->sem_otime = (int)s.sem_otime;
					  c->sem_ctime = (int)s.sem_ctime;
					  c->sem_nsems = (u16)s.sem_nsems;
				  });
		// ret can be more than 0, since SEM_STAT returns an identifier, so it is passed on once
		// the record has been written.
		return err ? err : ret;
	}
	case IPC_SET: {
		semid64_ds s;
		// get_set_perm fills three fields of the permissions; zeroing first keeps the native call
		// from copying stray stack bytes in the others.
		memset(&s, 0, sizeof(s));
		if (get_set_perm(&s.sem_perm, ipc64, arg))
			return -EFAULT;
		kernel_uaccess_scope lifted;
		return sys_semctl(semid, semnum, cmd, (unsigned long)&s);
	}
	default:
		return -EINVAL;
	}
}

long compat_sys_msgsnd(int msqid, int msgsz, int msgflg, u32 uptr)
{
	if (msqid < 0 || msgsz < 0)
		return -EINVAL;
	// A 32-bit message begins with a 4-byte type, so its text starts at uptr + 4 instead of after
	// an 8-byte long. do_msgsnd takes type and text separately and so serves both layouts. The
	// signed type lets a negative value reach its mtype < 1 test.
	s32 mtype;
	if (get_user(mtype, (s32 *)compat_ptr(uptr)))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, compat_ptr(uptr + 4), msgsz, msgflg);
}

long compat_sys_msgrcv(int msqid, int msgsz, int msgtyp, int msgflg, int version, u32 uptr)
{
	if (msqid < 0 || msgsz < 0)
		return -EINVAL;
	// In version 0 uptr points to a small record with the real buffer address and the type
	// selector, and both replace the arguments. Other versions pass the two directly.
	if (!version) {
		compat_ipc_kludge k;
		if (!uptr)
			return -EINVAL;
		if (copy_from_user(&k, compat_ptr(uptr), sizeof(k)))
			return -EFAULT;
		uptr = k.msgp;
		msgtyp = k.msgtyp;
	}
	// Probe the type word first, so that a bad buffer costs no message.
	s32 word;
	if (get_user(word, (s32 *)compat_ptr(uptr)) || put_user(word, (s32 *)compat_ptr(uptr)))
		return -EFAULT;
	long type;
	long ret = do_msgrcv(msqid, &type, compat_ptr(uptr + 4), msgsz, msgtyp, msgflg);
	// type is set only when a message was taken, so it must not be read after an error.
	if (ret < 0)
		return ret;
	if (put_user((s32)type, (s32 *)compat_ptr(uptr)))
		return -EFAULT;
	return ret;
}

long compat_sys_msgctl(int msqid, int cmd, u32 uptr)
{
	bool ipc64 = cmd & IPC_64;
	cmd &= ~IPC_64;
	void *arg = compat_ptr(uptr);
	switch (cmd) {
	case IPC_RMID:
	case IPC_INFO:
	case MSG_INFO:
		// msginfo is all 32-bit words in both worlds.
		return sys_msgctl(msqid, cmd, (msqid64_ds *)arg);
	case IPC_SET: {
		msqid64_ds m;
		memset(&m, 0, sizeof(m));
		if (get_set_perm(&m.msg_perm, ipc64, arg))
			return -EFAULT;
		// The queue limit lies outside the permission part that get_set_perm reads, so it is
		// fetched on its own from its offset in the chosen layout: 32 bits in the new one, 16 in
		// the old, which therefore cannot ask for more than 65535.
		if (ipc64) {
			u32 q;
			if (get_user(q, (u32 *)((char *)arg + offsetof(compat_msqid64_ds, msg_qbytes))))
				return -EFAULT;
			m.msg_qbytes = q;
		} else {
			u16 q;
			if (get_user(q, (u16 *)((char *)arg + offsetof(compat_msqid_ds, msg_qbytes))))
				return -EFAULT;
			m.msg_qbytes = q;
		}
		// The native call copies its argument as if from a program; with the limit lifted it
		// accepts the address of m.
		kernel_uaccess_scope lifted;
		return sys_msgctl(msqid, cmd, &m);
	}
	case IPC_STAT:
	case MSG_STAT: {
		msqid64_ds m;
		long ret;
		{
			kernel_uaccess_scope lifted;
			ret = sys_msgctl(msqid, cmd, &m);
		}
		if (ret < 0)
			return ret;
		int err = ipc64 ? rewrite_user<compat_msqid64_ds>(arg,
								   [&](compat_msqid64_ds *c) {
									   to_compat(&c->msg_perm, &m.msg_perm);
									   c->msg_stime = (u32)m.msg_stime;
									   c->msg_rtime = (u32)m.msg_rtime;
									   c->msg_ctime = (u32)m.msg_ctime;
									   c->msg_cbytes = (u32)m.msg_cbytes;
									   c->msg_qnum = (u32)m.msg_qnum;
									   c->msg_qbytes = (u32)m.msg_qbytes;
									   c->msg_lspid = (u32)m.msg_lspid;
									   c->msg_lrpid = (u32)m.msg_lrpid;
								   })
				: rewrite_user<compat_msqid_ds>(arg, [&](compat_msqid_ds *c) {
					  to_compat(&c->msg_perm, &m.msg_perm);
					  c->msg_stime = (int)m.msg_stime;
					  c->msg_rtime = (int)m.msg_rtime;
					  c->msg_ctime = (int)m.msg_ctime;
					  c->msg_cbytes = (u16)m.msg_cbytes;
					  c->msg_qnum = (u16)m.msg_qnum;
					  c->msg_qbytes = (u16)m.msg_qbytes;
					  c->msg_lspid = (u16)m.msg_lspid;
					  c->msg_lrpid = (u16)m.msg_lrpid;
				  });
		return err ? err : ret;
	}
	default:
		return -EINVAL;
	}
}

long compat_sys_shmat(int shmid, int shmflg, u32 result, int version, u32 shmaddr)
{
	if (version == 1)
		return -EINVAL;
	unsigned long addr;
	// The address comes back through addr, apart from the error code, and is valid only when err
	// is 0. The program finds it in *result, while the call itself returns 0.
	long err = do_shmat(shmid, (char *)compat_ptr(shmaddr), shmflg, &addr);
	if (err)
		return err;
	return put_user((u32)addr, (u32 *)compat_ptr(result)) ? -EFAULT : 0;
}

long compat_sys_shmctl(int shmid, int cmd, u32 uptr)
{
	bool ipc64 = cmd & IPC_64;
	cmd &= ~IPC_64;
	void *arg = compat_ptr(uptr);
	switch (cmd) {
	case IPC_RMID:
	case SHM_LOCK:
	case SHM_UNLOCK:
		return sys_shmctl(shmid, cmd, (shmid64_ds *)arg);
	case IPC_INFO: {
		shminfo64 i;
		long ret;
		{
			kernel_uaccess_scope lifted;
			// For this command the native call writes a shminfo64, not a shmid64_ds, through the
			// buffer pointer, hence the cast.
			ret = sys_shmctl(shmid, cmd, (shmid64_ds *)&i);
		}
		if (ret < 0)
			return ret;
		// The old layout keeps shmmax in a signed int, so the value is capped for both layouts. A
		// limit of 4294967296 would be cut to 0 by a cast; it is reported as 2147483647.
		unsigned long max = i.shmmax > 2147483647UL ? 2147483647UL : i.shmmax;
		if (ipc64) {
			// This record is built whole, zeros included, so unlike the status records it needs no
			// earlier read of the program's buffer.
			compat_shminfo64 c = {(u32)max, (u32)i.shmmin, (u32)i.shmmni, (u32)i.shmseg, (u32)i.shmall, 0, 0, 0, 0};
			return copy_to_user(arg, &c, sizeof(c)) ? -EFAULT : ret;
		}
		compat_shminfo c = {(int)max, (int)i.shmmin, (int)i.shmmni, (int)i.shmseg, (int)i.shmall};
		return copy_to_user(arg, &c, sizeof(c)) ? -EFAULT : ret;
	}
	case SHM_INFO: {
		shm_info i;
		long ret;
		{
			kernel_uaccess_scope lifted;
			ret = sys_shmctl(shmid, cmd, (shmid64_ds *)&i);
		}
		if (ret < 0)
			return ret;
		compat_shm_info c = {i.used_ids, (u32)i.shm_tot, (u32)i.shm_rss, (u32)i.shm_swp, (u32)i.swap_attempts,
				     (u32)i.swap_successes};
		return copy_to_user(arg, &c, sizeof(c)) ? -EFAULT : ret;
	}
	case IPC_STAT:
	case SHM_STAT: {
		shmid64_ds s;
		long ret;
		{
			kernel_uaccess_scope lifted;
			ret = sys_shmctl(shmid, cmd, &s);
		}
		if (ret < 0)
			return ret;
		int err = ipc64 ? rewrite_user<compat_shmid64_ds>(arg,
								   [&](compat_shmid64_ds *c) {
									   to_compat(&c->shm_perm, &s.shm_perm);
									   c->shm_segsz = (u32)s.shm_segsz;
									   c->shm_atime = (u32)s.shm_atime;
									   c->shm_dtime = (u32)s.shm_dtime;
									   c->shm_ctime = (u32)s.shm_ctime;
									   c->shm_cpid = (u32)s.shm_cpid;
									   c->shm_lpid = (u32)s.shm_lpid;
									   c->shm_nattch = (u32)s.shm_nattch;
								   })
				: rewrite_user<compat_shmid_ds>(arg, [&](compat_shmid_ds *c) {
					  to_compat(&c->shm_perm, &s.shm_perm);
					  c->shm_segsz = (int)s.shm_segsz;
					  c->shm_atime = (int)s.shm_atime;
					  c->shm_dtime = (int)s.shm_dtime;
					  c->shm_ctime = (int)s.shm_ctime;
					  c->shm_cpid = (u16)s.shm_cpid;
					  c->shm_lpid = (u16)s.shm_lpid;
					  c->shm_nattch = (u16)s.shm_nattch;
				  });
		return err ? err : ret;
	}
	case IPC_SET: {
		shmid64_ds s;
		memset(&s, 0, sizeof(s));
		if (get_set_perm(&s.shm_perm, ipc64, arg))
			return -EFAULT;
		kernel_uaccess_scope lifted;
		return sys_shmctl(shmid, cmd, &s);
	}
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" long sys32_ipc(u32 call, int first, int second, int third, u32 ptr, u32 fifth)
{
	// The upper half of call is a version and the lower half the operation: 0x00010002 is
	// operation 2 in version 1. Only the msgrcv and shmat cases use the version.
	int version = (int)(call >> 16);
	switch (call & 0xffff) {
	case COMPAT_SEMOP:
		return compat_sys_semtimedop(first, ptr, second, 0);
	case COMPAT_SEMTIMEDOP:
		return compat_sys_semtimedop(first, ptr, second, fifth);
	case COMPAT_SEMGET:
		return sys_semget(first, second, third);
	case COMPAT_SEMCTL:
		return compat_sys_semctl(first, second, third, ptr);
	case COMPAT_MSGSND:
		return compat_sys_msgsnd(first, second, third, ptr);
	case COMPAT_MSGRCV:
		// The selector arrives in fifth and the flags in third, the reverse of the order the
		// handler takes them in. For version 0 the handler replaces the selector.
		return compat_sys_msgrcv(first, second, (int)fifth, third, version, ptr);
	case COMPAT_MSGGET:
		return sys_msgget(first, second);
	case COMPAT_MSGCTL:
		return compat_sys_msgctl(first, second, ptr);
	case COMPAT_SHMAT:
		// third carries the address at which the result is stored; as a u32 it is not taken for a
		// negative number when it lies above 2 GB.
		return compat_sys_shmat(first, second, (u32)third, version, ptr);
	case COMPAT_SHMDT:
		return sys_shmdt((char *)compat_ptr(ptr));
	case COMPAT_SHMGET:
		return sys_shmget(first, (unsigned)second, third);
	case COMPAT_SHMCTL:
		return compat_sys_shmctl(first, second, ptr);
	default:
		return -ENOSYS;
	}
}
