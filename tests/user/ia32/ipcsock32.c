// Freestanding i386 checks of System V IPC through the multiplexed ipc
// call and of local sockets through socketcall and recvmmsg: the 32-bit
// status records in both layouts, descriptor passing with 32-bit control
// messages, time-out options and the malformed cases; then the 32-bit
// device-control table on those descriptors.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/compat_abi.h"
#include "vorix/compat_net_abi.h"
#include "vorix/ipc_abi.h"
#include "vorix/socket_abi.h"

typedef unsigned int u32;

#define EFAULT 14
#define EINVAL 22
#define ENOSYS 38
#define BAD_PTR 0xfffff000u
#define ipc(call, a, b, c, p, f) sys(__NR_ipc, call, a, b, c, p, f)

static void shm_checks(void)
{
	int pid = (int)sys(__NR_getpid);
	int id = (int)ipc(COMPAT_SHMGET, IPC_PRIVATE, 8192, IPC_CREAT | 0600, 0, 0);
	result("shmget", id >= 0, id);
	u32 addr = 0;
	long r = ipc(COMPAT_SHMAT, id, 0, &addr, 0, 0);
	result("shmat_returns_address_through_third", r == 0 && addr != 0, r);
	if (r == 0 && addr) {
		*(volatile u32 *)addr = 0x5eed;
		result("shmat_memory_usable", *(volatile u32 *)addr == 0x5eed, *(volatile u32 *)addr);
	}
	r = ipc(COMPAT_SHMAT | (1 << 16), id, 0, &addr, 0, 0);
	result("shmat_version1_einval", r == -EINVAL, r);

	struct compat_shmid64_ds s64;
	fill(&s64, 0xa5, sizeof(s64));
	r = ipc(COMPAT_SHMCTL, id, IPC_STAT | IPC_64, 0, &s64, 0);
	result("shmctl_stat64", r == 0 && s64.shm_segsz == 8192 && s64.shm_nattch == 1 && s64.shm_cpid == (u32)pid &&
					(s64.shm_perm.mode & 0777) == 0600 && s64.__unused4 == 0xa5a5a5a5,
	       r ? r : (long)s64.shm_segsz);
	struct compat_shmid_ds s;
	fill(&s, 0xa5, sizeof(s));
	r = ipc(COMPAT_SHMCTL, id, IPC_STAT, 0, &s, 0);
	result("shmctl_stat_old", r == 0 && s.shm_segsz == 8192 && s.shm_nattch == 1 && s.shm_cpid == (pid & 0xffff) &&
					  s.__unused2 == 0xa5a5a5a5,
	       r ? r : s.shm_segsz);
	s.shm_perm.mode = 0640;
	r = ipc(COMPAT_SHMCTL, id, IPC_SET, 0, &s, 0);
	fill(&s64, 0, sizeof(s64));
	long r2 = ipc(COMPAT_SHMCTL, id, IPC_STAT | IPC_64, 0, &s64, 0);
	result("shmctl_set_old_mode", r == 0 && r2 == 0 && (s64.shm_perm.mode & 0777) == 0640, r ? r : r2);

	struct compat_shminfo info;
	r = ipc(COMPAT_SHMCTL, 0, IPC_INFO, 0, &info, 0);
	result("shmctl_info_max_limited", r >= 0 && info.shmmax > 0 && info.shmmax <= 2147483647 && info.shmmni > 0, r);
	struct compat_shm_info used;
	r = ipc(COMPAT_SHMCTL, 0, SHM_INFO, 0, &used, 0);
	result("shmctl_shm_info", r >= 0 && used.used_ids >= 1, r);
	r = ipc(COMPAT_SHMCTL, id, 7, 0, &s, 0);
	result("shmctl_bad_cmd_einval", r == -EINVAL, r);
	r = ipc(COMPAT_SHMCTL, id, IPC_STAT, 0, BAD_PTR, 0);
	result("shmctl_stat_bad_pointer_efault", r == -EFAULT, r);
	r = ipc(COMPAT_SHMDT, 0, 0, 0, addr, 0);
	long rm = ipc(COMPAT_SHMCTL, id, IPC_RMID, 0, 0, 0);
	result("shmdt_and_rmid", r == 0 && rm == 0, r ? r : rm);
}

static void sem_checks(void)
{
	int id = (int)ipc(COMPAT_SEMGET, IPC_PRIVATE, 1, IPC_CREAT | 0600, 0, 0);
	result("semget", id >= 0, id);
	u32 word = 3;
	long r = ipc(COMPAT_SEMCTL, id, 0, SETVAL, &word, 0);
	struct sembuf down = {0, -1, IPC_NOWAIT};
	long r2 = ipc(COMPAT_SEMOP, id, 1, 0, &down, 0);
	long v = ipc(COMPAT_SEMCTL, id, 0, GETVAL, &word, 0);
	result("semctl_setval_semop_getval", r == 0 && r2 == 0 && v == 2, r ? r : r2 ? r2 : v);

	struct compat_semid64_ds s64;
	word = (u32)&s64;
	r = ipc(COMPAT_SEMCTL, id, 0, IPC_STAT | IPC_64, &word, 0);
	result("semctl_stat64", r == 0 && s64.sem_nsems == 1 && s64.sem_otime != 0, r);
	struct compat_semid_ds s;
	fill(&s, 0x5a, sizeof(s));
	word = (u32)&s;
	r = ipc(COMPAT_SEMCTL, id, 0, IPC_STAT, &word, 0);
	result("semctl_stat_old", r == 0 && s.sem_nsems == 1 && s.sem_base == 0x5a5a5a5a, r);

	r = ipc(COMPAT_SEMCTL, id, 0, GETVAL, 0, 0);
	result("semctl_null_arg_einval", r == -EINVAL, r);
	struct {
		int sec, nsec;
	} bad_ts = {0, 2000000000};
	struct sembuf up = {0, 1, 0};
	r = ipc(COMPAT_SEMTIMEDOP, id, 1, 0, &up, &bad_ts);
	result("semtimedop_timeout_converted", r == -EINVAL, r);
	r = ipc(COMPAT_SEMTIMEDOP, id, 1, 0, &up, BAD_PTR);
	result("semtimedop_bad_timeout_efault", r == -EFAULT, r);
	r = ipc(COMPAT_SEMCTL, id, 0, IPC_RMID, &word, 0);
	result("semctl_rmid", r == 0, r);
}

static void msg_checks(void)
{
	int id = (int)ipc(COMPAT_MSGGET, IPC_PRIVATE, IPC_CREAT | 0600, 0, 0, 0);
	result("msgget", id >= 0, id);
	struct {
		int mtype;
		char text[16];
	} m = {7, "hello"}, in;
	long r = ipc(COMPAT_MSGSND, id, 5, 0, &m, 0);
	result("msgsnd", r == 0, r);
	struct compat_msqid64_ds q64;
	r = ipc(COMPAT_MSGCTL, id, IPC_STAT | IPC_64, 0, &q64, 0);
	result("msgctl_stat64", r == 0 && q64.msg_qnum == 1 && q64.msg_cbytes == 5 && q64.msg_lspid != 0, r);
	struct compat_msqid_ds q;
	fill(&q, 0x33, sizeof(q));
	r = ipc(COMPAT_MSGCTL, id, IPC_STAT, 0, &q, 0);
	result("msgctl_stat_old", r == 0 && q.msg_qnum == 1 && q.msg_cbytes == 5 && q.msg_first == 0x33333333, r);

	fill(&in, 0, sizeof(in));
	r = ipc(COMPAT_MSGRCV | (1 << 16), id, 16, 0, &in, 7);
	result("msgrcv_new_form", r == 5 && in.mtype == 7 && same(in.text, "hello", 5), r);

	m.mtype = 9;
	r = ipc(COMPAT_MSGSND, id, 3, 0, &m, 0);
	struct compat_ipc_kludge k = {(u32)&in, 9};
	fill(&in, 0, sizeof(in));
	r = ipc(COMPAT_MSGRCV, id, 16, 0, &k, 0);
	result("msgrcv_old_form", r == 3 && in.mtype == 9 && same(in.text, "hel", 3), r);
	r = ipc(COMPAT_MSGRCV, id, 16, 0, 0, 0);
	result("msgrcv_old_form_null_einval", r == -EINVAL, r);

	// A type word the receiver cannot write, its text on a writable page:
	// the message stays queued for the next receive.
	char *area = (char *)sys(__NR_mmap2, 0, 8192, 3, 0x22 /* private, anonymous */, -1, 0);
	sys(__NR_mprotect, area, 4096, 1 /* read */);
	m.mtype = 11;
	r = ipc(COMPAT_MSGSND, id, 4, 0, &m, 0);
	r = ipc(COMPAT_MSGRCV | (1 << 16), id, 16, 0, area + 4096 - 4, 11);
	fill(&in, 0, sizeof(in));
	long again = ipc(COMPAT_MSGRCV | (1 << 16), id, 16, IPC_NOWAIT, &in, 11);
	result("msgrcv_unwritable_type_keeps_message", r == -EFAULT && again == 4 && in.mtype == 11, r);
	sys(__NR_munmap, area, 8192);

	q.msg_qbytes = 1000;
	r = ipc(COMPAT_MSGCTL, id, IPC_SET, 0, &q, 0);
	long r2 = ipc(COMPAT_MSGCTL, id, IPC_STAT | IPC_64, 0, &q64, 0);
	result("msgctl_set_old_qbytes", r == 0 && r2 == 0 && q64.msg_qbytes == 1000, r ? r : r2);

	static const struct {
		const char *name;
		int call, first, second;
		u32 ptr;
		long want;
	} bad[] = {
		{"msgsnd_negative_size_einval", COMPAT_MSGSND, 0, -1, 0, -EINVAL},
		{"msgsnd_bad_buffer_efault", COMPAT_MSGSND, 0, 4, BAD_PTR, -EFAULT},
		{"msgctl_bad_cmd_einval", COMPAT_MSGCTL, 0, 99, 0, -EINVAL},
		{"ipc_unknown_call_enosys", 99, 0, 0, 0, -ENOSYS},
		{"ipc_call_0_enosys", 0, 0, 0, 0, -ENOSYS},
		{"ipc_call_5_enosys", 5, 0, 0, 0, -ENOSYS},
		{"ipc_call_25_enosys", 25, 0, 0, 0, -ENOSYS},
		{"ipc_version_1_call_5_enosys", 5 | 1 << 16, 0, 0, 0, -ENOSYS},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int first = bad[i].want == -ENOSYS ? 0 : id;
		r = ipc(bad[i].call, first, bad[i].second, 0, bad[i].ptr, 0);
		result(bad[i].name, r == bad[i].want, r);
	}
	// An owner above 65535 shows as the overflow id in the old layout.
	q64.msg_perm.uid = 70000;
	r = ipc(COMPAT_MSGCTL, id, IPC_SET | IPC_64, 0, &q64, 0);
	r2 = ipc(COMPAT_MSGCTL, id, IPC_STAT, 0, &q, 0);
	long r3 = ipc(COMPAT_MSGCTL, id, IPC_STAT | IPC_64, 0, &q64, 0);
	result("msgctl_owner_overflow_id", r == 0 && r2 == 0 && r3 == 0 && q.msg_perm.uid == 65534 &&
						   q64.msg_perm.uid == 70000 && q64.msg_qbytes == 1000,
	       r ? r : r2 ? r2 : q.msg_perm.uid);
	r = ipc(COMPAT_MSGCTL, id, IPC_RMID, 0, 0, 0);
	result("msgctl_rmid", r == 0, r);
}

static long sock(int call, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
{
	u32 args[6] = {a, b, c, d, e, f};
	return sys(__NR_socketcall, call, args);
}

struct rights2 {
	struct compat_cmsghdr h;
	int fd[2];
};

struct iov32 {
	u32 base, len;
};

// Three 32-bit entries of one 8-byte buffer each.
static void mm_init(struct compat_mmsghdr *mm, struct iov32 *v, char (*b)[8])
{
	for (int i = 0; i < 3; i++) {
		fill(&mm[i], 0, sizeof(mm[i]));
		v[i].base = (u32)b[i];
		v[i].len = 8;
		mm[i].msg_hdr.msg_iov = (u32)&v[i];
		mm[i].msg_hdr.msg_iovlen = 1;
	}
}

// A socket filter attached by a 32-bit program: its 8-byte program record
// points at the instructions with a 32-bit address.
static void filter_checks(const int *dv)
{
	struct {
		unsigned short code;
		unsigned char jt, jf;
		u32 k;
	} keep2 = {0x06 /* BPF_RET | BPF_K */, 0, 0, 2};
	struct {
		unsigned short len, pad;
		u32 filter;
	} prog = {1, 0, (u32)&keep2}, bad = {1, 0, BAD_PTR};
	long r = sock(COMPAT_SYS_SETSOCKOPT, dv[1], SOL_SOCKET, SO_ATTACH_FILTER, (u32)&prog, sizeof(prog), 0);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"abc", 3, 0, 0, 0);
	char got[8];
	long n = sock(COMPAT_SYS_RECV, dv[1], (u32)got, sizeof(got), MSG_DONTWAIT, 0, 0);
	result("filter_32bit_program", r == 0 && n == 2 && same(got, "ab", 2), r ? r : n);
	r = sock(COMPAT_SYS_SETSOCKOPT, dv[1], SOL_SOCKET, SO_ATTACH_FILTER, (u32)&bad, sizeof(bad), 0);
	long r2 = sock(COMPAT_SYS_SETSOCKOPT, dv[1], SOL_SOCKET, SO_ATTACH_FILTER, BAD_PTR, sizeof(bad), 0);
	int zero = 0;
	long d = sock(COMPAT_SYS_SETSOCKOPT, dv[1], SOL_SOCKET, SO_DETACH_FILTER, (u32)&zero, 4, 0);
	result("filter_32bit_faults", r == -EFAULT && r2 == -EFAULT && d == 0, r != -EFAULT ? r : r2 != -EFAULT ? r2 : d);
}

// The multi-message receive on a datagram pair: when it stops, what it
// writes back, and what it leaves for the next call.
static void recvmmsg_checks(const int *dv)
{
	char b[3][8];
	struct iov32 v[3];
	struct compat_mmsghdr mm[3];
	// A receive that should not wait gives up after a second instead of
	// hanging the run.
	int tv[2] = {1, 0};
	sock(COMPAT_SYS_SETSOCKOPT, dv[1], SOL_SOCKET, SO_RCVTIMEO, (u32)tv, 8, 0);

	mm_init(mm, v, b);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"a", 1, 0, 0, 0);
	long r = sys(__NR_recvmmsg, dv[1], mm, 3, MSG_WAITFORONE, 0);
	long r2 = sys(__NR_recvmmsg, dv[1], mm, 3, MSG_DONTWAIT, 0);
	result("recvmmsg_waitforone_after_first", r == 1 && mm[0].msg_len == 1 && r2 == -11, r == 1 ? r2 : r);

	// A count past the largest int is still a count.
	mm_init(mm, v, b);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"f", 1, 0, 0, 0);
	r = sys(__NR_recvmmsg, dv[1], mm, 0x80000000u, MSG_DONTWAIT, 0);
	result("recvmmsg_vlen_above_int_max", r == 1 && mm[0].msg_len == 1 && b[0][0] == 'f', r);

	// The time left is written back; once it has run out the call stops
	// and reports zero left.
	struct {
		int sec, nsec;
	} ts = {5, 0};
	mm_init(mm, v, b);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"b", 1, 0, 0, 0);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"cc", 2, 0, 0, 0);
	r = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, &ts);
	result("recvmmsg_timeout_left_written",
	       r == 2 && mm[1].msg_len == 2 && ts.sec >= 3 && ts.sec <= 4 && ts.nsec >= 0 && ts.nsec < 1000000000,
	       r == 2 ? ts.sec : r);
	ts.sec = 0;
	ts.nsec = 1;
	sock(COMPAT_SYS_SEND, dv[0], (u32)"d", 1, 0, 0, 0);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"e", 1, 0, 0, 0);
	r = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, &ts);
	r2 = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, 0);
	result("recvmmsg_timeout_passed_stops", r == 1 && ts.sec == 0 && ts.nsec == 0 && r2 == 1 && b[0][0] == 'e',
	       r == 1 ? r2 : r);
	ts.nsec = 1000000000;
	r = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, &ts);
	r2 = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, BAD_PTR);
	result("recvmmsg_bad_timeout", r == -EINVAL && r2 == -EFAULT, r == -EINVAL ? r2 : r);

	// An error after a datagram is the next call's answer; then the
	// queue is read on.
	mm_init(mm, v, b);
	mm[1].msg_hdr.msg_iov = BAD_PTR;
	sock(COMPAT_SYS_SEND, dv[0], (u32)"g", 1, 0, 0, 0);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"h", 1, 0, 0, 0);
	r = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, 0);
	r2 = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, 0);
	mm[1].msg_hdr.msg_iov = (u32)&v[1];
	long r3 = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, 0);
	result("recvmmsg_later_error_kept", r == 1 && r2 == -EFAULT && r3 == 1 && b[0][0] == 'h',
	       r == 1 ? (r2 == -EFAULT ? r3 : r2) : r);
}

// Credentials in 32-bit control messages: sent as 24 bytes, received
// whole, cut to a 20-byte area, or not at all in 8 bytes; both flagged.
static void creds_checks(void)
{
	int dv[2];
	sock(COMPAT_SYS_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (u32)dv, 0, 0);
	int one = 1;
	sock(COMPAT_SYS_SETSOCKOPT, dv[1], SOL_SOCKET, SO_PASSCRED, (u32)&one, 4, 0);
	struct {
		struct compat_cmsghdr h;
		u32 pid, uid, gid;
		u32 pad[3];
	} out = {{24, SOL_SOCKET, SCM_CREDENTIALS}, (u32)sys(__NR_getpid), 0, 0, {0, 0, 0}}, in;
	char byte = 'c';
	struct {
		u32 base, len;
	} iov = {(u32)&byte, 1};
	struct compat_msghdr mh = {0, 0, (u32)&iov, 1, (u32)&out, 24, 0};
	static const struct {
		const char *name;
		u32 room, len_back, cmsg_len;
		int cut;
	} rooms[] = {
		{"recvmsg_creds_32bit_whole", sizeof(in), 24, 24, 0},
		{"recvmsg_creds_32bit_cut_to_20", 20, 20, 20, 1},
		{"recvmsg_creds_32bit_no_room_in_8", 8, 0, 0xa5a5a5a5u, 1},
	};
	for (unsigned i = 0; i < sizeof(rooms) / sizeof(rooms[0]); i++) {
		long r = sock(COMPAT_SYS_SENDMSG, dv[0], (u32)&mh, 0, 0, 0, 0);
		fill(&in, 0xa5, sizeof(in));
		struct compat_msghdr rh = {0, 0, (u32)&iov, 1, (u32)&in, rooms[i].room, 0};
		long r2 = sock(COMPAT_SYS_RECVMSG, dv[1], (u32)&rh, 0, 0, 0, 0);
		int whole = in.h.cmsg_level == SOL_SOCKET && in.h.cmsg_type == SCM_CREDENTIALS && in.pid == out.pid;
		result(rooms[i].name,
		       r == 1 && r2 == 1 && in.h.cmsg_len == rooms[i].cmsg_len && rh.msg_controllen == rooms[i].len_back &&
			       !!(rh.msg_flags & MSG_CTRUNC) == rooms[i].cut && (rooms[i].room < 12 || whole) &&
			       in.pad[0] == 0xa5a5a5a5u,
		       r != 1 ? r : r2 != 1 ? r2 : (long)in.h.cmsg_len);
	}
	sys(__NR_close, dv[0]);
	sys(__NR_close, dv[1]);
}

static void socket_checks(void)
{
	long r = sys(__NR_socketcall, 0, BAD_PTR);
	long r2 = sys(__NR_socketcall, 20, BAD_PTR);
	result("socketcall_out_of_range_einval", r == -EINVAL && r2 == -EINVAL, r ? r : r2);
	r = sys(__NR_socketcall, COMPAT_SYS_SOCKET, BAD_PTR);
	result("socketcall_bad_args_efault", r == -EFAULT, r);

	int sv[2], pfd[2];
	r = sock(COMPAT_SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (u32)sv, 0, 0);
	long rp = sys(__NR_pipe, pfd);
	result("socketpair_and_pipe", r == 0 && rp == 0, r ? r : rp);

	char byte = 'x';
	struct compat_iovec {
		u32 base, len;
	} iov = {(u32)&byte, 1};
	struct rights2 out = {{20, SOL_SOCKET, SCM_RIGHTS}, {pfd[0], pfd[1]}};
	struct compat_msghdr mh = {0, 0, (u32)&iov, 1, (u32)&out, 20, 0};
	r = sock(COMPAT_SYS_SENDMSG, sv[0], (u32)&mh, 0, 0, 0, 0);
	result("sendmsg_rights_two_fds", r == 1, r);

	char got = 0;
	iov.base = (u32)&got;
	struct rights2 ctl;
	fill(&ctl, 0, sizeof(ctl));
	struct compat_msghdr rh = {0, 0, (u32)&iov, 1, (u32)&ctl, sizeof(ctl) + 4, 0};
	r = sock(COMPAT_SYS_RECVMSG, sv[1], (u32)&rh, 0, 0, 0, 0);
	int ok = r == 1 && got == 'x' && rh.msg_controllen == 20 && ctl.h.cmsg_len == 20 &&
		 ctl.h.cmsg_level == SOL_SOCKET && ctl.h.cmsg_type == SCM_RIGHTS && !(rh.msg_flags & MSG_CTRUNC);
	result("recvmsg_rights_32bit_header", ok, r);
	if (ok) {
		// The received write end reaches the original read end.
		long w = sys(__NR_write, ctl.fd[1], "p", 1);
		char c = 0;
		long rd = sys(__NR_read, pfd[0], &c, 1);
		result("received_fds_work", w == 1 && rd == 1 && c == 'p' && ctl.fd[0] != pfd[0], w);
	}

	// Room for one descriptor of two: the entry is cut and flagged.
	r = sock(COMPAT_SYS_SENDMSG, sv[0], (u32)&mh, 0, 0, 0, 0);
	fill(&ctl, 0, sizeof(ctl));
	struct compat_msghdr small = {0, 0, (u32)&iov, 1, (u32)&ctl, 16, 0};
	r = sock(COMPAT_SYS_RECVMSG, sv[1], (u32)&small, 0, 0, 0, 0);
	result("recvmsg_rights_truncated", r == 1 && ctl.h.cmsg_len == 16 && (small.msg_flags & MSG_CTRUNC) &&
						   small.msg_controllen == 16,
	       r);

	// MSG_CMSG_CLOEXEC marks every descriptor received.
	r = sock(COMPAT_SYS_SENDMSG, sv[0], (u32)&mh, 0, 0, 0, 0);
	fill(&ctl, 0, sizeof(ctl));
	struct compat_msghdr ch = {0, 0, (u32)&iov, 1, (u32)&ctl, sizeof(ctl), 0};
	r = sock(COMPAT_SYS_RECVMSG, sv[1], (u32)&ch, MSG_CMSG_CLOEXEC, 0, 0, 0);
	long fd0 = sys(__NR_fcntl, ctl.fd[0], 1 /* F_GETFD */), fd1 = sys(__NR_fcntl, ctl.fd[1], 1);
	result("recvmsg_rights_cloexec", r == 1 && ctl.h.cmsg_len == 20 && fd0 == 1 && fd1 == 1, r == 1 ? fd0 : r);
	sys(__NR_close, ctl.fd[0]);
	sys(__NR_close, ctl.fd[1]);

	static const struct {
		const char *name;
		u32 cmsg_len, controllen;
	} badc[] = {
		{"sendmsg_cmsg_len_11_einval", 11, 20},
		{"sendmsg_cmsg_past_area_einval", 24, 20},
	};
	for (unsigned i = 0; i < sizeof(badc) / sizeof(badc[0]); i++) {
		struct rights2 b = {{badc[i].cmsg_len, SOL_SOCKET, SCM_RIGHTS}, {pfd[0], pfd[1]}};
		struct compat_msghdr bm = {0, 0, (u32)&iov, 1, (u32)&b, badc[i].controllen, 0};
		r = sock(COMPAT_SYS_SENDMSG, sv[0], (u32)&bm, 0, 0, 0, 0);
		result(badc[i].name, r == -EINVAL, r);
	}
	r = sock(COMPAT_SYS_SENDMSG, sv[0], BAD_PTR, 0, 0, 0, 0);
	result("sendmsg_bad_header_efault", r == -EFAULT, r);
	// The header is read before the descriptor is looked at.
	r = sock(COMPAT_SYS_RECVMSG, 999, BAD_PTR, 0, 0, 0, 0);
	r2 = sock(COMPAT_SYS_RECVMSG, 999, (u32)&rh, 0, 0, 0, 0);
	result("recvmsg_bad_header_before_fd", r == -EFAULT && r2 == -9, r == -EFAULT ? r2 : r);

	// A TCP socket passes IP-level options on in their 32-bit records,
	// its own options unchanged. Leaving a group never joined, with no
	// device for it: the record was read (a native reading refuses its
	// 132 bytes with EINVAL), the group not found.
	long t = sock(COMPAT_SYS_SOCKET, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
	struct compat_group_req g;
	__builtin_memset(&g, 0, sizeof(g));
	g.gr_group.ss_family = AF_INET;
	g.gr_group.__data[2] = 224;
	g.gr_group.__data[5] = 3;
	r = sock(COMPAT_SYS_SETSOCKOPT, t, 0, COMPAT_MCAST_LEAVE_GROUP, (u32)&g, sizeof(g), 0);
	result("tcp_ip_option_compat_record", r == -19 || r == -99, r);
	int nodelay = 1, nd = 0, glen = 4;
	r = sock(COMPAT_SYS_SETSOCKOPT, t, 6, 1, (u32)&nodelay, 4, 0);
	r2 = sock(COMPAT_SYS_GETSOCKOPT, t, 6, 1, (u32)&nd, (u32)&glen, 0);
	result("tcp_nodelay_compat_round_trip", r == 0 && r2 == 0 && nd == 1 && glen == 4, r ? r : r2);
	sys(__NR_close, t);

	int tv[2] = {1, 0};
	r = sock(COMPAT_SYS_SETSOCKOPT, sv[1], SOL_SOCKET, SO_RCVTIMEO, (u32)tv, 4, 0);
	result("setsockopt_rcvtimeo_short_einval", r == -EINVAL, r);
	r = sock(COMPAT_SYS_SETSOCKOPT, sv[1], SOL_SOCKET, SO_RCVTIMEO, (u32)tv, 8, 0);
	int back[2] = {-1, -1};
	int blen = 8;
	r2 = sock(COMPAT_SYS_GETSOCKOPT, sv[1], SOL_SOCKET, SO_RCVTIMEO, (u32)back, (u32)&blen, 0);
	result("sockopt_rcvtimeo_round_trip", r == 0 && r2 == 0 && blen == 8 && back[0] == 1 && back[1] == 0,
	       r ? r : r2);

	int dv[2];
	r = sock(COMPAT_SYS_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (u32)dv, 0, 0);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"ab", 2, 0, 0, 0);
	sock(COMPAT_SYS_SEND, dv[0], (u32)"cde", 3, 0, 0, 0);
	char b1[8], b2[8];
	struct compat_iovec v1 = {(u32)b1, 8}, v2 = {(u32)b2, 8};
	struct compat_mmsghdr mm[2] = {{{0, 0, (u32)&v1, 1, 0, 0, 0}, 0}, {{0, 0, (u32)&v2, 1, 0, 0, 0}, 0}};
	r = sys(__NR_recvmmsg, dv[1], mm, 2, MSG_DONTWAIT, 0);
	result("recvmmsg_32bit_entries", r == 2 && mm[0].msg_len == 2 && mm[1].msg_len == 3 && same(b2, "cde", 3), r);
	r = sock(COMPAT_SYS_RECVMMSG, dv[1], (u32)mm, 2, MSG_DONTWAIT, 0, 0);
	result("recvmmsg_empty_eagain", r == -11, r);
	recvmmsg_checks(dv);
	creds_checks();
	filter_checks(dv);

	// recvfrom (call 12) stores the sender's name and its length at the
	// caller's 32-bit addresses.
	struct {
		unsigned short family;
		char path[6];
	} na = {AF_UNIX, "\0vt32a"}, nb = {AF_UNIX, "\0vt32b"}, from;
	long a = sock(COMPAT_SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0, 0, 0, 0);
	long b = sock(COMPAT_SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0, 0, 0, 0);
	r = sock(COMPAT_SYS_BIND, a, (u32)&na, sizeof(na), 0, 0, 0);
	r2 = sock(COMPAT_SYS_BIND, b, (u32)&nb, sizeof(nb), 0, 0, 0);
	sock(COMPAT_SYS_SENDTO, a, (u32)"xyz", 3, 0, (u32)&nb, sizeof(nb));
	char rb[8];
	int flen = sizeof(from);
	__builtin_memset(&from, 0, sizeof(from));
	long n = sock(COMPAT_SYS_RECVFROM, b, (u32)rb, sizeof(rb), MSG_DONTWAIT, (u32)&from, (u32)&flen);
	result("recvfrom_socketcall_sender",
	       r == 0 && r2 == 0 && n == 3 && same(rb, "xyz", 3) && flen == (int)sizeof(na) && same(from.path, na.path, 6),
	       r ? r : r2 ? r2 : n);
	sys(__NR_close, a);
	sys(__NR_close, b);
}

static void ioctl_checks(void)
{
	int sv[2];
	sock(COMPAT_SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (u32)sv, 0, 0);
	sock(COMPAT_SYS_SEND, sv[0], (u32)"abc", 3, 0, 0, 0);
	int fd = (int)sys(__NR_open, "/init", 0, 0);
	int avail = -1;
	u32 zero = 0, one = 1;
	char ifr[20] = "lo";
	// 44-byte preallocation record with a whence the native call refuses.
	struct {
		short type, whence;
		int start[2], len[2], sysid, pid, pad[4];
	} __attribute__((packed)) resv = {0, 9, {0, 0}, {4096, 0}, 0, 0, {0}};
	static struct {
		const char *name;
		int on_file;
		u32 cmd;
		void *arg;
		long want;
	} cases[] = {
		{"ioctl_fionread_socket_passes", 0, 0x541B, 0, 0},
		{"ioctl_890d_einval", 0, 0x890D, 0, -EINVAL},
		{"ioctl_old_bridge_version", 0, 0x8940, 0, 2},
		{"ioctl_old_bridge_other_einval", 0, 0x8941, 0, -EINVAL},
		{"ioctl_old_bridge_bad_pointer_efault", 0, 0x8940, (void *)BAD_PTR, -EFAULT},
		{"ioctl_private_on_terminal_unknown", 2, 0x89F5, 0, -EINVAL},
		{"ioctl_unknown_type_01", 2, 0x0101, 0, -EINVAL},
		{"ioctl_unknown_type_85", 2, 0x8501, 0, -EINVAL},
		{"ioctl_unknown_type_A", 2, 0x4101, 0, -EINVAL},
		{"ioctl_resvsp_record_converted", 1, 0x402C5828, 0, -EINVAL},
		{"ioctl_resvsp_bad_pointer_efault", 1, 0x402C582A, (void *)BAD_PTR, -EFAULT},
	};
	cases[0].arg = &avail;
	cases[2].arg = &zero;
	cases[3].arg = &one;
	cases[5].arg = ifr;
	cases[9].arg = &resv;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		// 0: the socket, 1: a regular file, 2: the console.
		int on = cases[i].on_file == 1 ? fd : cases[i].on_file == 2 ? 1 : sv[1];
		long r = sys(__NR_ioctl, on, cases[i].cmd, cases[i].arg);
		result(cases[i].name, r == cases[i].want, r);
	}
	result("ioctl_fionread_socket_value", avail == 3, avail);
	// A private request on a socket reaches the socket with a native record.
	long r = sys(__NR_ioctl, sv[1], 0x89F5, ifr);
	result("ioctl_private_on_socket_not_unknown", r != -EINVAL, r);
	// With kernel.compat-log at 0 an unknown request is refused unlogged.
	sys(__NR_mkdir, "/proc", 0755);
	sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	int log = (int)sys(__NR_open, "/proc/sys/kernel/compat-log", 1 /* O_WRONLY */, 0);
	long w = sys(__NR_write, log, "0\n", 2);
	r = sys(__NR_ioctl, 1, 0x4201, 0);
	sys(__NR_write, log, "1\n", 2);
	sys(__NR_close, log);
	result("ioctl_unknown_silent_without_log", w == 2 && r == -EINVAL, w == 2 ? r : w);

	// Past the fiftieth unknown request since boot nothing more is logged;
	// the silent one above used up a turn, so 49 lines are in the log. The
	// refusal stays the same.
	int refused = 0;
	for (int i = 0; i < 60; i++)
		refused += sys(__NR_ioctl, 1, 0x4202, 0) == -EINVAL;
	static char logbuf[131072];
	long n = sys(__NR_syslog, 3, logbuf, sizeof(logbuf));
	static const char line[] = "): Unknown cmd fd(";
	int logged = 0;
	for (long i = 0; i + (long)sizeof(line) - 1 <= n; i++) {
		int k = 0;
		while (line[k] && logbuf[i + k] == line[k])
			k++;
		logged += !line[k];
	}
	result("ioctl_unknown_logged_fifty_turns", refused == 60 && logged == 49, n < 0 ? n : refused == 60 ? logged : refused);
}

int main(void)
{
	shm_checks();
	sem_checks();
	msg_checks();
	socket_checks();
	ioctl_checks();
	vt32_finish();
	return 0;
}
