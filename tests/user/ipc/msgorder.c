// System V messages under load: one sender streams numbered messages of
// three types through a queue kept small enough that it blocks, while
// receivers take them by selector 0, by type, by a negative selector and
// with MSG_EXCEPT. Every receiver must see each type's messages exactly
// once and in the order sent, whether a message was queued or handed
// straight to a receiver asleep in msgrcv. Receivers also peek with
// MSG_COPY and make calls that must fail, as stress-ng's msg stressor
// does: neither may take a message. Numbers come from the kernel's headers.
#include <string.h>

#include "vorix/errno.h"
#include "vorix/ipc_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

#define NTYPES 3
#define COUNT 3000

struct value {
	unsigned type, seq, global;
};
struct msgbuf_t {
	long mtype;
	struct value v;
};

static long msgget_(int key, int flg) { return vt_syscall2(__NR_msgget, key, flg); }
static long msgsnd_(long id, void *p, long sz, int flg) { return vt_syscall4(__NR_msgsnd, id, p, sz, flg); }
static long msgrcv_(long id, void *p, long sz, long typ, int flg) { return vt_syscall5(__NR_msgrcv, id, p, sz, typ, flg); }
static long msgctl_(long id, int cmd, void *buf) { return vt_syscall3(__NR_msgctl, id, cmd, buf); }

static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long exit_code(long pid)
{
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return (status & 0x7f) ? 100 + (status & 0x7f) : (status >> 8) & 0xff;
}

static unsigned long qnum(long id)
{
	struct msqid64_ds ds;
	memset(&ds, 0, sizeof(ds));
	return msgctl_(id, IPC_STAT, &ds) == 0 ? ds.msg_qnum : ~0ul;
}

// Calls that must leave the queue as it is; a take shows as a gap.
static void side_calls(long id, long sel, unsigned n)
{
	struct msgbuf_t m;
	if ((n & 63) == 0)
		msgrcv_(id, &m, sizeof(m.v), n % 8, IPC_NOWAIT | MSG_COPY);
	if ((n & 127) == 0) {
		msgrcv_(id, &m, sizeof(m.v), sel, -1);
		msgrcv_(id, &m, sizeof(m.v), sel, MSG_COPY);
		msgrcv_(id, &m, -1, sel, 0);
		msgrcv_(-1, &m, sizeof(m.v), sel, 0);
	}
}

struct receiver {
	long sel;
	int flags;
	unsigned types;  // bit t-1 for each type this receiver is to get
	int global;      // also in the order of the whole stream
};

// Takes every message of its types; exit status 0, or what went wrong.
static int receive(long id, const struct receiver *r, unsigned expect)
{
	unsigned next[NTYPES] = {0, 0, 0}, got = 0, last_global = 0;
	struct msgbuf_t m;

	while (got < expect) {
		side_calls(id, r->sel, got);
		long n = msgrcv_(id, &m, sizeof(m.v), r->sel, r->flags);
		if (n != (long)sizeof(m.v))
			return 10;
		unsigned t = m.v.type;
		if (m.mtype != (long)t || t < 1 || t > NTYPES || !(r->types & (1u << (t - 1))))
			return 11;
		if (m.v.seq != next[t - 1]) {
			vt_printf("msgorder: selector %ld type %u: expected %u, got %u\n", r->sel, t, next[t - 1],
				  m.v.seq);
			return 12;
		}
		if (r->global && got && m.v.global <= last_global)
			return 13;
		next[t - 1]++;
		last_global = m.v.global;
		got++;
	}
	return 0;
}

struct stream_case {
	const char *name;
	int nrecv;
	struct receiver recv[NTYPES];
};

// Receivers start first, so the earliest messages find them asleep.
static void run_stream(const struct stream_case *c, int key)
{
	long id = msgget_(key, IPC_CREAT | 0600);
	struct msqid64_ds ds;
	long pids[NTYPES];
	int ok = id >= 0;

	// Room for four messages: the sender spends most of its time blocked.
	memset(&ds, 0, sizeof(ds));
	msgctl_(id, IPC_STAT, &ds);
	ds.msg_qbytes = 4 * sizeof(struct value);
	ok = ok && msgctl_(id, IPC_SET, &ds) == 0;

	for (int i = 0; i < c->nrecv; i++) {
		unsigned expect = 0;
		for (unsigned g = 0; g < COUNT; g++)
			if (c->recv[i].types & (1u << (g % NTYPES)))
				expect++;
		pids[i] = vt_syscall0(__NR_fork);
		if (!pids[i])
			sys_exit(receive(id, &c->recv[i], expect));
	}
	for (int i = 0; i < 200; i++)
		vt_syscall0(__NR_sched_yield);

	unsigned seq[NTYPES] = {0, 0, 0};
	long sent = 0;
	for (unsigned g = 0; g < COUNT; g++) {
		struct msgbuf_t m;
		unsigned t = g % NTYPES + 1;
		m.mtype = t;
		m.v.type = t;
		m.v.seq = seq[t - 1]++;
		m.v.global = g + 1;
		if (msgsnd_(id, &m, sizeof(m.v), 0) != 0)
			break;
		sent++;
	}
	long codes[NTYPES] = {0, 0, 0};
	for (int i = 0; i < c->nrecv; i++) {
		codes[i] = exit_code(pids[i]);
		ok = ok && codes[i] == 0;
	}
	unsigned long left = qnum(id);
	msgctl_(id, IPC_RMID, 0);
	vt_result(c->name, ok && sent == COUNT && left == 0, "sent %ld, receivers %ld %ld %ld, left %lu", sent, codes[0],
		  codes[1], codes[2], left);
}

static const struct stream_case streams[] = {
	{"msg_stream_any", 1, {{0, 0, 7, 1}}},
	{"msg_stream_by_type", 3, {{1, 0, 1, 0}, {2, 0, 2, 0}, {3, 0, 4, 0}}},
	{"msg_stream_except", 2, {{1, 0, 1, 0}, {1, MSG_EXCEPT, 6, 1}}},
	{"msg_stream_lessequal", 2, {{-2, 0, 3, 0}, {3, 0, 4, 0}}},
	{"msg_stream_lessequal_all", 1, {{-3, 0, 7, 0}}},
};

// A peek by MSG_COPY, and flags no call accepts, leave the queue whole.
static void copy_leaves_queue(void)
{
	long id = msgget_(IPC_PRIVATE, 0600);
	struct msgbuf_t m;
	for (unsigned i = 0; i < 3; i++) {
		m.mtype = 1;
		m.v.seq = i;
		msgsnd_(id, &m, sizeof(m.v), IPC_NOWAIT);
	}
	static const struct {
		const char *name;
		long sel;
		int flags;
	} calls[] = {
		{"msg_copy_nowait", 0, IPC_NOWAIT | MSG_COPY},
		{"msg_copy_index", 1, IPC_NOWAIT | MSG_COPY},
		{"msg_copy_blocking", 0, MSG_COPY},
		{"msg_copy_except", 1, IPC_NOWAIT | MSG_COPY | MSG_EXCEPT},
		{"msg_all_flags", 0, -1},
	};
	for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
		long r = msgrcv_(id, &m, sizeof(m.v), calls[i].sel, calls[i].flags);
		unsigned long n = qnum(id);
		vt_result(calls[i].name, r < 0 && n == 3, "returned %ld, %lu queued", r, n);
	}
	int order = 1;
	for (unsigned i = 0; i < 3; i++)
		order = order && msgrcv_(id, &m, sizeof(m.v), 0, IPC_NOWAIT) == (long)sizeof(m.v) && m.v.seq == i;
	vt_result("msg_copy_then_receive_in_order", order, "order broken");
	msgctl_(id, IPC_RMID, 0);
}

int main(void)
{
	copy_leaves_queue();
	for (unsigned i = 0; i < sizeof(streams) / sizeof(streams[0]); i++)
		run_stream(&streams[i], 0x2000 + (int)i);
	vt_end();
}
