/*
 * Describes System V message queues and how message text is stored. A message is an msg_msg header
 * with the first text chunk behind it, continued through a linked chain of msg_msgseg pieces, and
 * queues hold messages on q_messages under the lock in q_perm.
 */
#pragma once
// System V message queues (ipc/msg.cc).
#include "vorix/compiler.h"
#include "vorix/ipc.h"
#include "vorix/list.h"

struct task_struct;

// Defaults and the fixed values the information commands report.
#define MSGMAX 8192
#define MSGMNB 16384
#define MSGMNI 16
#define MSGPOOL 256
#define MSGTQL 16384
#define MSGMAP 16384
#define MSGSSZ 16
#define MSGSEG 16384

struct msg_msgseg {
	msg_msgseg *next;
	/* the text follows */
};

struct msg_msg {
	list_head m_list;
	long m_type;
	int m_ts;
	msg_msgseg *next;
	void *security;
	/* the first chunk of text follows */
};
static_assert(sizeof(msg_msg) == 48 && sizeof(msg_msgseg) == 8);

// Text that fits beside each header in 4096 bytes: 4048 first, then 4088 per segment. A message of
// MSGMAX (8192) bytes thus takes 4048 + 4088 + 56, a header and two segments. The int casts keep
// comparisons with signed lengths signed.
#define DATALEN_MSG (4096 - (int)sizeof(msg_msg))
#define DATALEN_SEG (4096 - (int)sizeof(msg_msgseg))

struct msg_queue {
	// Its lock guards every field below, so hold it even to read the counters.
	kern_ipc_perm q_perm;
	long q_stime __guarded_by(q_perm.lock);
	long q_rtime __guarded_by(q_perm.lock);
	long q_ctime __guarded_by(q_perm.lock);
	unsigned long q_cbytes __guarded_by(q_perm.lock);
	unsigned long q_qnum __guarded_by(q_perm.lock);
	unsigned long q_qbytes __guarded_by(q_perm.lock);
	int q_lspid __guarded_by(q_perm.lock);
	int q_lrpid __guarded_by(q_perm.lock);
	list_head q_messages __guarded_by(q_perm.lock);
	list_head q_receivers __guarded_by(q_perm.lock);
	list_head q_senders __guarded_by(q_perm.lock);
};

__BEGIN_C
[[nodiscard]] long sys_msgget(int key, int msgflg);
[[nodiscard]] long sys_msgsnd(int msqid, void *msgp, size_t msgsz, int msgflg);
[[nodiscard]] long sys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg);
[[nodiscard]] long sys_msgctl(int msqid, int cmd, msqid64_ds *buf);
[[nodiscard]] long do_msgsnd(int msqid, long mtype, void *mtext, long msgsz, int msgflg);
[[nodiscard]] long do_msgrcv(int msqid, long *pmtype, void *mtext, long msgsz, long msgtyp, int msgflg);
msg_msg *load_msg(const void *src, int len);
int store_msg(void *dest, msg_msg *msg, int len);
void free_msg(msg_msg *msg);
__END_C
