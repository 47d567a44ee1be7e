// Process events over the connector: fork, exec, id changes, new
// sessions and exits of every task, multicast on group 1 while someone
// listens.
#include "asm/percpu.h"
#include "vorix/capability.h"
#include "vorix/connector.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// Turns task life-cycle calls into fixed-size connector messages. Each hook checks the listener
// count, has proc_msg_start fill the header in a stack buffer, adds the fields of its event and
// passes the message to cn_netlink_send, whose result is dropped. The count is changed by
// cn_proc_mcast_ctl, the callback registered under the same identifier, which answers through
// cn_proc_ack. Registration needs the connector to be up, since cn_add_callback returns -EAGAIN
// before that.
#define CN_PROC_MSG_SIZE (sizeof(cn_message) + sizeof(proc_event_record))

// Counts LISTEN requests, not sockets: two of them need two IGNOREs before nobody_listens is true
// again.
static atomic_t proc_event_num_listeners;
static cn_id cn_proc_event_id = {CN_IDX_PROC, CN_VAL_PROC};
static DEFINE_PER_CPU(u32, proc_event_counts);

static u64 monotonic_ns(void)
{
	timespec ts;
	ktime_get_ts(&ts);
	return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}

// The record on the caller's stack, its header filled, the sequence
// number of this processor taken.
struct proc_msg {
	alignas(8) unsigned char buffer[CN_PROC_MSG_SIZE];
	cn_message *msg() { return (cn_message *)buffer; }
	proc_event_record *ev() { return (proc_event_record *)msg()->data; }
};

static void proc_msg_start(proc_msg &pm, u32 what)
{
	// The buffer is uninitialised stack memory and the whole record is sent, so clearing it keeps
	// old stack bytes out of the fields an event doesn't set.
	memset(pm.buffer, 0, sizeof(pm.buffer));
	unsigned cpu = raw_smp_processor_id();
	cn_message *msg = pm.msg();
	// The first event on a processor carries 0. Listeners need ev->cpu to know which processor's
	// sequence a number belongs to.
	msg->seq = per_cpu(proc_event_counts, cpu)++;
	msg->id = cn_proc_event_id;
	msg->ack = 0;
	msg->len = sizeof(proc_event_record);
	proc_event_record *ev = pm.ev();
	ev->what = what;
	ev->cpu = cpu;
	ev->time_ns = monotonic_ns();
}

static bool nobody_listens(void) { return atomic_read(&proc_event_num_listeners) < 1; }

extern "C" {
void proc_fork_connector(task_struct *task)
{
	proc_msg pm;
	if (nobody_listens())
		return;
	proc_msg_start(pm, PROC_EVENT_FORK);
	proc_event_record *ev = pm.ev();
	// The parent may change or exit, so both its ids are copied inside the read section that keeps
	// its task structure in place.
	rcu_read_lock();
	task_struct *parent = task_real_parent_rcu(task);
	ev->event_data.fork.parent_pid = parent->pid;
	ev->event_data.fork.parent_tgid = parent->tgid;
	rcu_read_unlock();
	ev->event_data.fork.child_pid = task->pid;
	ev->event_data.fork.child_tgid = task->tgid;
	(void)cn_netlink_send(pm.msg(), CN_IDX_PROC, GFP_KERNEL);
}

void proc_exec_connector(task_struct *task)
{
	proc_msg pm;
	if (nobody_listens())
		return;
	proc_msg_start(pm, PROC_EVENT_EXEC);
	pm.ev()->event_data.exec.process_pid = task->pid;
	pm.ev()->event_data.exec.process_tgid = task->tgid;
	(void)cn_netlink_send(pm.msg(), CN_IDX_PROC, GFP_KERNEL);
}

void proc_id_connector(task_struct *task, int which_id)
{
	proc_msg pm;
	if (nobody_listens())
		return;
	if (which_id != (int)PROC_EVENT_UID && which_id != (int)PROC_EVENT_GID)
		return;
	// which_id doubles as the event code, which is why other values were turned away above.
	proc_msg_start(pm, (u32)which_id);
	proc_event_record *ev = pm.ev();
	ev->event_data.id.process_pid = task->pid;
	ev->event_data.id.process_tgid = task->tgid;
	const cred *c = task->real_cred;
	if (which_id == (int)PROC_EVENT_UID) {
		ev->event_data.id.r = c->uid;
		ev->event_data.id.e = c->euid;
	} else {
		ev->event_data.id.r = c->gid;
		ev->event_data.id.e = c->egid;
	}
	(void)cn_netlink_send(pm.msg(), CN_IDX_PROC, GFP_KERNEL);
}

void proc_sid_connector(task_struct *task)
{
	proc_msg pm;
	if (nobody_listens())
		return;
	proc_msg_start(pm, PROC_EVENT_SID);
	pm.ev()->event_data.sid.process_pid = task->pid;
	pm.ev()->event_data.sid.process_tgid = task->tgid;
	(void)cn_netlink_send(pm.msg(), CN_IDX_PROC, GFP_KERNEL);
}

void proc_exit_connector(task_struct *task)
{
	proc_msg pm;
	if (nobody_listens())
		return;
	proc_msg_start(pm, PROC_EVENT_EXIT);
	proc_event_record *ev = pm.ev();
	ev->event_data.exit.process_pid = task->pid;
	ev->event_data.exit.process_tgid = task->tgid;
	ev->event_data.exit.exit_code = (unsigned)task->exit_code;
	ev->event_data.exit.exit_signal = (unsigned)task_exit_signal_hint(task);
	(void)cn_netlink_send(pm.msg(), CN_IDX_PROC, GFP_KERNEL);
}
}

// Answers one control request with its sequence number echoed and its acknowledgement number plus
// one: seq 7 and ack 0 come back as seq 7 and ack 1. With the count at 0 nothing goes out, so the
// IGNORE that takes the last count away gets no reply.
static void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
	proc_msg pm;
	if (nobody_listens())
		return;
	memset(pm.buffer, 0, sizeof(pm.buffer));
	cn_message *msg = pm.msg();
	msg->id = cn_proc_event_id;
	msg->seq = rcvd_seq;
	msg->ack = rcvd_ack + 1;
	msg->len = sizeof(proc_event_record);
	proc_event_record *ev = pm.ev();
	ev->what = PROC_EVENT_NONE;
	ev->cpu = ~0U;
	ev->time_ns = monotonic_ns();
	ev->event_data.ack.err = (unsigned)err;
	(void)cn_netlink_send(msg, CN_IDX_PROC, GFP_KERNEL);
}

// Turning the events on or off affects every listener, so it takes the
// network administration capability; the count never drops below zero.
static void cn_proc_mcast_ctl(cn_message *msg, netlink_skb_parms *nsp)
{
	int err = 0;

	if (msg->len != sizeof(u32))
		return;
	u32 op;
	memcpy(&op, msg->data, sizeof(op));
	if (!cap_raised(nsp->eff_cap, CAP_NET_ADMIN)) {
		err = EPERM;
	} else if (op == PROC_CN_MCAST_LISTEN) {
		atomic_inc(&proc_event_num_listeners);
	} else if (op == PROC_CN_MCAST_IGNORE) {
		int c = atomic_read(&proc_event_num_listeners);
		// The exchange succeeds only if the count is still c. With c at 2 and another IGNORE
		// getting in first, old comes back as 1 and the next try swaps 1 for 0. At 0 the loop ends
		// without a change.
		while (c > 0) {
			int old = atomic_cmpxchg(&proc_event_num_listeners, c, c - 1);
			if (old == c)
				break;
			c = old;
		}
	} else {
		err = EINVAL;
	}
	cn_proc_ack(err, msg->seq, msg->ack);
}

extern "C" int __init cn_proc_init(void)
{
	int err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl);
	if (err)
		printk(KERN_WARNING "cn_proc failed to register\n");
	return err;
}
device_initcall(cn_proc_init);
