// A device's request queue over a host driver the test plays: a request
// prepared before its device went offline is killed, not sent; a target
// that said it was busy holds its requests back for its back-off; a
// target at its command limit keeps its other units waiting on the host's
// starved list until one of its commands comes back; and a target that
// takes one unit at a time lets the next unit send once the first's
// command is back. The host's busy answer and limit work the same way;
// a unit's busy answer starts its back-off, and its completion ends it.
// A busy status from the unit waits out the same back-off, on a command
// sent past the queue too (and one the host refused with nothing else
// outstanding is sent again all the same), and a command that times out
// with no error handler to take it finishes as timed out. A command sent
// again, by its completion or by the error handler, goes back to its
// queue, which holds it while the unit is blocked.
#include "vorix/bitops.h"
#include "vorix/blkdev.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/sg_abi.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"
#include "drivers/scsi/scsi_devinfo.h"
#include "drivers/scsi/scsi_priv.h"
#include "ktest_scsi.h"

namespace {
// What the played driver does with a command that is not part of the scan.
struct fake_host {
	bool active;
	int refuse_target;		/* answer that many with SCSI_MLQUEUE_TARGET_BUSY */
	int refuse_host;		/* and with SCSI_MLQUEUE_HOST_BUSY */
	int refuse_device;		/* and with SCSI_MLQUEUE_DEVICE_BUSY */
	int busy_status;		/* complete that many with status BUSY */
	const u8 *sense;		/* complete with CHECK CONDITION and this sense */
	unsigned int sense_len;
	bool hold;			/* keep commands until the test finishes them */
	scsi_cmnd *held;
	void (*held_done)(scsi_cmnd *);
	int calls;			/* test commands offered */
	unsigned long refused_at, taken_at;
};
fake_host fh;

const u8 fake_inquiry[36] = {0x03, 0, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
			     'K', 'T', 'E', 'S', 'T', ' ', 'Q', 'U', 'E', 'U', 'E', ' ', ' ', ' ', ' ', ' ',
			     '0', '0', '0', '1'};
// Target 1 is a model the device list says takes one unit at a time.
const u8 fake_inquiry_one_lun[36] = {0x03, 0, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
				     'K', 'T', 'E', 'S', 'T', ' ', 'O', 'N', 'E', '-', 'L', 'U', 'N', ' ', ' ', ' ',
				     '0', '0', '0', '1'};

int fake_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	if (!fh.active || cmd->cmnd[0] != TEST_UNIT_READY) {
		unsigned int len = scsi_bufflen(cmd);
		if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
			const u8 *inq = cmd->device->id == 1 ? fake_inquiry_one_lun : fake_inquiry;
			size_t n = scsi_sg_copy_from_buffer(cmd, inq, sizeof(fake_inquiry));
			scsi_set_resid(cmd, (int)(len - n));
		} else {
			scsi_set_resid(cmd, (int)len);
		}
		done(cmd);
		return 0;
	}
	fh.calls++;
	if (fh.refuse_target > 0) {
		fh.refuse_target--;
		fh.refused_at = jiffies;
		return SCSI_MLQUEUE_TARGET_BUSY;
	}
	if (fh.refuse_host > 0) {
		fh.refuse_host--;
		fh.refused_at = jiffies;
		return SCSI_MLQUEUE_HOST_BUSY;
	}
	if (fh.refuse_device > 0) {
		fh.refuse_device--;
		return SCSI_MLQUEUE_DEVICE_BUSY;
	}
	if (fh.busy_status > 0) {
		fh.busy_status--;
		fh.refused_at = jiffies;
		cmd->result = SAM_STAT_BUSY;
		done(cmd);
		return 0;
	}
	if (fh.sense) {
		cmd->result = SAM_STAT_CHECK_CONDITION;
		memcpy(cmd->sense_buffer, fh.sense, fh.sense_len);
		done(cmd);
		return 0;
	}
	fh.taken_at = jiffies;
	if (fh.hold && !fh.held) {
		fh.held = cmd;
		fh.held_done = done;
		return 0;
	}
	done(cmd);
	return 0;
}

int asked_tag_type = -1, tag_type_answer;
int fake_change_queue_type(scsi_device *, int tag_type)
{
	asked_tag_type = tag_type;
	return tag_type_answer ? tag_type_answer : tag_type;
}

constexpr scsi_host_template fake_template = {
	.name = "ktest-queue",
	.proc_name = "ktest_queue",
	.queuecommand = fake_queuecommand,
	.change_queue_type = fake_change_queue_type,
	.can_queue = 8,
	.this_id = -1,
	.sg_tablesize = 32,
	.max_sectors = 128,
	.cmd_per_lun = 1,
};

// The error handler's abort: the driver lets go of the command it holds,
// and with block_on_abort set the unit is blocked while recovery runs.
bool block_on_abort;
int fake_abort(scsi_cmnd *cmd)
{
	fh.held = nullptr;
	fh.hold = false;
	if (block_on_abort)
		(void)scsi_internal_device_block(cmd->device);
	return SUCCESS;
}

// The same host with an abort for its error handler.
constexpr scsi_host_template with_abort(scsi_host_template t)
{
	t.name = "ktest-queue-eh";
	t.proc_name = "ktest_queue_eh";
	t.eh_abort_handler = fake_abort;
	return t;
}
constexpr scsi_host_template fake_eh_template = with_abort(fake_template);

struct issued {
	request *rq;
	volatile bool done;
	int errors;
};

void issued_end_io(request *rq, int)
{
	auto *is = (issued *)rq->end_io_data;
	is->errors = rq->errors;
	is->done = true;
}

// Also keeps the error the request was ended with.
int issued_error;
void issued_end_io_error(request *rq, int error)
{
	issued_error = error;
	issued_end_io(rq, error);
}

// Ends with the queue still there: the request is let go at once.
void issued_end_io_put(request *rq, int) __requires(rq->q->queue_lock)
{
	auto *is = (issued *)rq->end_io_data;
	is->errors = rq->errors;
	is->rq = nullptr;
	__blk_put_request(rq->q, rq);
	is->done = true;
}

// A TEST UNIT READY passed through the device's queue.
bool issue_tur(scsi_device *sdev, issued *is, rq_end_io_fn_t *end = issued_end_io, unsigned int timeout = 10 * HZ,
	       int retries = 0)
{
	memset(is, 0, sizeof(*is));
	is->rq = blk_get_request(sdev->request_queue, READ, GFP_KERNEL);
	if (!is->rq)
		return false;
	request *rq = is->rq;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->cmd = rq->cmd_inline;
	memset(rq->cmd, 0, sizeof(rq->cmd_inline));
	rq->cmd_len = 6;
	rq->timeout = timeout;
	rq->retries = retries;
	rq->end_io_data = is;
	blk_execute_rq_nowait(sdev->request_queue, nullptr, rq, 0, end);
	return true;
}

template <typename F> bool wait_until(F cond)
{
	for (int i = 0; i < 5000 && !cond(); i++)
		msleep(2);
	return cond();
}

// A TEST UNIT READY the driver holds: true once it has it.
bool issue_held_tur(scsi_device *sdev, issued *is)
{
	fh.hold = true;
	return issue_tur(sdev, is) && wait_until([] { return fh.held != nullptr; });
}

// A TEST UNIT READY sent past the queue, from its own thread.
struct direct_tur {
	scsi_device *sdev;
	volatile bool returned;
	int result;
};

int direct_tur_thread(void *data)
{
	static const u8 tur[6] = {TEST_UNIT_READY};
	auto *d = (direct_tur *)data;
	d->result = scsi_execute_req(d->sdev, tur, DMA_NONE, nullptr, 0, nullptr, 10 * HZ, 1, nullptr);
	d->returned = true;
	return 0;
}

void finish_held()
{
	scsi_cmnd *cmd = fh.held;
	fh.held = nullptr;
	if (cmd)
		fh.held_done(cmd);
}
} // namespace

// A host with one unit for the body to use; both go after it.
template <typename F>
static void with_one_unit(ktest_state *__t, F body, const scsi_host_template *tmpl = &fake_template)
{
	memset(&fh, 0, sizeof(fh));
	Scsi_Host *shost = ktest_scsi_add_host(tmpl, 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(!IS_ERR(sdev));
	if (!IS_ERR(sdev)) {
		body(shost, sdev);
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

KTEST_THREADED(scsi_queue_kill_and_target_backoff)
{
	memset(&fh, 0, sizeof(fh));
	Scsi_Host *shost = ktest_scsi_add_host(&fake_template, 2, 2);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	scsi_device *sdev1 = __scsi_add_device(shost, 0, 0, 1);
	KEXPECT(!scsi_dev_info_list_add_keyed(0, "VORIX", "KTEST ONE-LUN", nullptr, DEVINFO_SINGLE_LUN, 0));
	scsi_device *sdev2 = __scsi_add_device(shost, 0, 1, 0);
	KEXPECT(!IS_ERR(sdev) && !IS_ERR(sdev1) && !IS_ERR(sdev2));
	if (IS_ERR(sdev) || IS_ERR(sdev1) || IS_ERR(sdev2))
		goto out;
	KEXPECT(sdev2->sdev_target->single_lun && !sdev->sdev_target->single_lun);
	{
		scsi_adjust_queue_depth(sdev, 0, 1);
		scsi_adjust_queue_depth(sdev1, 0, 1);
		scsi_target *starget = sdev->sdev_target;
		KEXPECT(starget && sdev1->sdev_target == starget);
		fh.active = true;
		issued a, b;

		// Prepared while running, held back by the depth, then the device
		// goes offline: it is killed when its turn comes.
		KEXPECT(issue_held_tur(sdev, &a));
		KEXPECT(issue_tur(sdev, &b));
		msleep(20);
		KEXPECT(!b.done && (b.rq->cmd_flags & REQ_DONTPREP));
		KEXPECT(scsi_device_set_state(sdev, SDEV_OFFLINE) == 0);
		int calls = fh.calls;
		unsigned long ioreq = sdev->iorequest_cnt;
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done && b.done; }));
		KEXPECT(a.errors == 0);
		KEXPECT(b.errors == DID_NO_CONNECT << 16);
		KEXPECT(fh.calls == calls);
		KEXPECT(sdev->iorequest_cnt == ioreq + 1);
		KEXPECT(sdev->queue_inflight == 0 && sdev->device_busy == 0 && shost->host_busy == 0);
		blk_put_request(a.rq);
		blk_put_request(b.rq);

		// The target says it is busy once: the request waits for the
		// back-off's passes, then goes.
		KEXPECT(scsi_device_set_state(sdev, SDEV_RUNNING) == 0);
		int saved_level = scsi_logging_level;
		scsi_logging_level = (scsi_logging_level & ~(7 << 9)) | 4 << 9;
		fh.refuse_target = 1;
		calls = fh.calls;
		KEXPECT(issue_tur(sdev, &a));
		KEXPECT(wait_until([&] { return a.done; }));
		scsi_logging_level = saved_level;
		KEXPECT(a.errors == 0);
		KEXPECT(fh.calls == calls + 2);
		long delay = (long)sdev->request_queue->unplug_delay;
		// Each pass after the first waits for an unplug delay.
		KEXPECT((long)(fh.taken_at - fh.refused_at) >= 2 * delay);
		KEXPECT(starget->blocked_count == 0 && starget->target_busy == 0);
		blk_put_request(a.rq);

		// The host's busy answer: its own, longer back-off.
		scsi_logging_level = (scsi_logging_level & ~(7 << 9)) | 4 << 9;
		fh.refuse_host = 1;
		calls = fh.calls;
		KEXPECT(issue_tur(sdev, &a));
		KEXPECT(wait_until([&] { return a.done; }));
		scsi_logging_level = saved_level;
		KEXPECT(a.errors == 0);
		KEXPECT(fh.calls == calls + 2);
		KEXPECT((long)(fh.taken_at - fh.refused_at) >= 6 * delay);
		KEXPECT(shost->blocked_count == 0 && shost->host_busy == 0);
		blk_put_request(a.rq);

		// The unit completes the command with status BUSY: it is sent
		// again after the unit's back-off, not at once.
		fh.busy_status = 1;
		calls = fh.calls;
		KEXPECT(issue_tur(sdev, &a));
		KEXPECT(wait_until([&] { return a.done; }));
		KEXPECT(a.errors == 0 && fh.calls == calls + 2);
		KEXPECT((long)(fh.taken_at - fh.refused_at) >= 2 * delay);
		KEXPECT(scsi_device_blocked(sdev) == 0 && sdev->queue_inflight == 0 && shost->host_busy == 0);
		blk_put_request(a.rq);

		// Sent past the queue, a BUSY answer waits out the same back-off;
		// a unit that stays busy is asked a few times until the command's
		// time runs out, not over and over.
		{
			static const u8 tur[6] = {TEST_UNIT_READY};
			fh.busy_status = 2;
			calls = fh.calls;
			KEXPECT(scsi_execute_req(sdev, tur, DMA_NONE, nullptr, 0, nullptr, 10 * HZ, 1, nullptr) == 0);
			KEXPECT(fh.calls == calls + 3);
			KEXPECT((long)(fh.taken_at - fh.refused_at) >= 2 * delay);
			KEXPECT(scsi_device_blocked(sdev) == 0 && shost->host_busy == 0);

			const unsigned long timeout = HZ / 5;
			fh.busy_status = 1 << 30;
			calls = fh.calls;
			unsigned long start = jiffies;
			int result = scsi_execute_req(sdev, tur, DMA_NONE, nullptr, 0, nullptr, (int)timeout, 0, nullptr);
			fh.busy_status = 0;
			KEXPECT(result == SAM_STAT_BUSY);
			KEXPECT((long)(jiffies - start) >= (long)timeout);
			// Each resend waits at least two of the back-off's steps.
			KEXPECT(fh.calls - calls <= (int)(timeout / (2 * delay)) + 2);
			KEXPECT(scsi_device_blocked(sdev) == 0 && shost->host_busy == 0 && sdev->device_busy == 0);

			// Refused by a host with nothing else outstanding: no completion
			// will come to send it again, so its back-off does.
			fh.refuse_host = 1;
			calls = fh.calls;
			direct_tur dt = {sdev, false, -1};
			task_struct *t = kthread_run(direct_tur_thread, &dt, "kt-scsi-direct");
			KEXPECT(!IS_ERR(t));
			if (!IS_ERR(t)) {
				KEXPECT(wait_until([&] { return dt.returned; }));
				// Unstick it for the cases that follow.
				if (!dt.returned)
					scsi_run_host_queues(shost);
				KEXPECT(wait_until([&] { return dt.returned; }));
				KEXPECT(dt.result == 0 && fh.calls == calls + 2);
				KEXPECT((long)(fh.taken_at - fh.refused_at) >= 2 * delay);
			}
			fh.refuse_host = 0;
		}

		// The unit's busy answer: its back-off starts, the command waits
		// for the host's next completion, and its own completion ends it.
		KEXPECT(issue_held_tur(sdev1, &a));
		fh.refuse_device = 1;
		calls = fh.calls;
		KEXPECT(issue_tur(sdev, &b));
		KEXPECT(wait_until([&] { return fh.calls == calls + 1; }));
		KEXPECT(scsi_device_blocked(sdev) == sdev->blocked_reset_value && !b.done);
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done && b.done; }));
		KEXPECT(a.errors == 0 && b.errors == 0);
		KEXPECT(fh.calls == calls + 2);
		KEXPECT(scsi_device_blocked(sdev) == 0 && sdev->queue_inflight == 0);
		blk_put_request(a.rq);
		blk_put_request(b.rq);

		// A target at its limit: the other unit waits, starved, and gets
		// no command until the target's command comes back.
		starget->can_queue = 1;
		// Its own unplug delay would retry it late: the waiting unit must
		// be run when the target's command comes back.
		unsigned long saved_delay = sdev1->request_queue->unplug_delay;
		sdev1->request_queue->unplug_delay = 20 * HZ;
		KEXPECT(issue_held_tur(sdev, &a));
		calls = fh.calls;
		KEXPECT(issue_tur(sdev1, &b));
		msleep(30);
		KEXPECT(!b.done && fh.calls == calls);
		KEXPECT(!list_empty(&sdev1->starved_entry));
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done && b.done; }));
		KEXPECT(a.errors == 0 && b.errors == 0);
		KEXPECT(fh.calls == calls + 1);
		KEXPECT(list_empty(&sdev1->starved_entry));
		starget->can_queue = 0;
		blk_put_request(a.rq);
		blk_put_request(b.rq);

		// A target that takes one unit at a time: while unit 0 has a
		// command out, unit 1's waits; it goes when unit 0's comes back.
		starget->single_lun = 1;
		KEXPECT(issue_held_tur(sdev, &a));
		calls = fh.calls;
		KEXPECT(issue_tur(sdev1, &b));
		msleep(30);
		KEXPECT(!b.done && fh.calls == calls);
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done && b.done; }));
		KEXPECT(a.errors == 0 && b.errors == 0);
		KEXPECT(fh.calls == calls + 1);
		starget->single_lun = 0;
		sdev1->request_queue->unplug_delay = saved_delay;

		// A host at its limit: a unit of another target waits, starved.
		shost->can_queue = 1;
		saved_delay = sdev2->request_queue->unplug_delay;
		sdev2->request_queue->unplug_delay = 20 * HZ;
		fh.hold = true;
		blk_put_request(a.rq);
		blk_put_request(b.rq);
		KEXPECT(issue_tur(sdev, &a));
		KEXPECT(wait_until([] { return fh.held != nullptr; }));
		calls = fh.calls;
		KEXPECT(issue_tur(sdev2, &b));
		msleep(30);
		KEXPECT(!b.done && fh.calls == calls);
		KEXPECT(!list_empty(&sdev2->starved_entry));
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done && b.done; }));
		KEXPECT(a.errors == 0 && b.errors == 0);
		KEXPECT(fh.calls == calls + 1);
		KEXPECT(list_empty(&sdev2->starved_entry));
		shost->can_queue = fake_template.can_queue;
		sdev2->request_queue->unplug_delay = saved_delay;
		blk_put_request(a.rq);
		blk_put_request(b.rq);

		// The host's busy answer while a command is out: the back-off ends
		// when that command comes back, not after its passes.
		saved_delay = sdev2->request_queue->unplug_delay;
		sdev2->request_queue->unplug_delay = 20 * HZ;
		KEXPECT(issue_held_tur(sdev, &a));
		calls = fh.calls;
		fh.refuse_host = 1;
		KEXPECT(issue_tur(sdev2, &b));
		msleep(30);
		KEXPECT(!b.done && fh.calls == calls + 1);
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done && b.done; }));
		KEXPECT(a.errors == 0 && b.errors == 0);
		KEXPECT(fh.calls == calls + 2);
		sdev2->request_queue->unplug_delay = saved_delay;
		blk_put_request(a.rq);
		blk_put_request(b.rq);

		// The tag type written to sysfs: checked, then the host's to set.
		{
			static const struct {
				bool tagged;
				const char *text;
				int answer, ret, asked;
			} rows[] = {
				{false, "simple", 0, -EINVAL, -1},	{true, "tagged", 0, -EINVAL, -1},
				{true, "none\n", 0, 5, -1},		{true, "simplex", 0, 7, MSG_SIMPLE_TAG},
				{true, "ordered\n", 0, 8, MSG_ORDERED_TAG}, {true, "simple", -EIO, -EIO, MSG_SIMPLE_TAG},
			};
			unsigned saved_tagged = sdev->tagged_supported;
			for (auto &r : rows) {
				sdev->tagged_supported = r.tagged;
				asked_tag_type = -1;
				tag_type_answer = r.answer;
				ssize_t got = sdev_store_queue_type(&sdev->sdev_gendev, nullptr, r.text, strlen(r.text));
				KEXPECT(got == r.ret && asked_tag_type == r.asked);
			}
			sdev->tagged_supported = saved_tagged;
			tag_type_answer = 0;
		}

		// A quiesced unit holds a request back and then goes away: the
		// request is ended when the unit's queue is freed, not left waiting.
		// (Its unplug delay is long: only the queue's release may end it.)
		KEXPECT(scsi_device_set_state(sdev2, SDEV_QUIESCE) == 0);
		sdev2->request_queue->unplug_delay = 20 * HZ;
		calls = fh.calls;
		KEXPECT(issue_tur(sdev2, &b, issued_end_io_put));
		msleep(30);
		KEXPECT(!b.done && fh.calls == calls);
		scsi_remove_device(sdev2);
		scsi_device_put(sdev2);
		sdev2 = (scsi_device *)ERR_PTR(-ENODEV);
		KEXPECT(wait_until([&] { return b.done; }));
		KEXPECT(b.errors != 0 && fh.calls == calls);

		// A command times out on a host whose error handler cannot take
		// it: it finishes as timed out, and the host's count drops.
		task_struct *ehandler = shost->ehandler;
		shost->ehandler = nullptr;
		fh.hold = true;
		KEXPECT(issue_tur(sdev, &a, issued_end_io, HZ / 10));
		KEXPECT(wait_until([] { return fh.held != nullptr; }));
		KEXPECT(wait_until([&] { return a.done; }));
		fh.hold = false;
		fh.held = nullptr;	/* the midlayer gave it back: not the driver's to finish */
		shost->ehandler = ehandler;
		KEXPECT(a.done && host_byte(a.errors) == DID_TIME_OUT);
		KEXPECT(wait_until([&] { return shost->host_busy == 0 && sdev->queue_inflight == 0; }));
		if (a.done)
			blk_put_request(a.rq);
	}
out:
	fh.hold = false;
	finish_held();
	fh.active = false;
	if (!IS_ERR(sdev)) {
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
	scsi_device *others[] = {sdev1, sdev2};
	for (scsi_device *d : others)
		if (!IS_ERR(d)) {
			scsi_remove_device(d);
			scsi_device_put(d);
		}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A command of one unit that the target completes ends the target's
// back-off that another unit's busy answer began: the target is shown to
// take commands again.
KTEST_THREADED(scsi_queue_completion_ends_target_backoff)
{
	memset(&fh, 0, sizeof(fh));
	Scsi_Host *shost = ktest_scsi_add_host(&fake_template, 1, 2);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	scsi_device *sdev1 = __scsi_add_device(shost, 0, 0, 1);
	KEXPECT(!IS_ERR(sdev) && !IS_ERR(sdev1));
	if (!IS_ERR(sdev) && !IS_ERR(sdev1)) {
		scsi_target *starget = sdev->sdev_target;
		scsi_adjust_queue_depth(sdev, 0, 1);
		scsi_adjust_queue_depth(sdev1, 0, 1);
		fh.active = true;
		issued a, b;
		KEXPECT(issue_held_tur(sdev, &a));
		fh.refuse_target = 1;
		KEXPECT(issue_tur(sdev1, &b));
		KEXPECT(wait_until([] { return fh.refuse_target == 0; }));
		// The refused unit's queue stays still: only the completion below
		// may end the back-off.
		KEXPECT(scsi_internal_device_block(sdev1) == 0);
		{
			spin_guard_irqsave g(shost->host_lock);
			KEXPECT(scsi_target_blocked(shost, starget) != 0);
		}
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done; }));
		KEXPECT(a.errors == 0);
		{
			spin_guard_irqsave g(shost->host_lock);
			KEXPECT(scsi_target_blocked(shost, starget) == 0);
		}
		KEXPECT(scsi_internal_device_unblock(sdev1) == 0);
		KEXPECT(wait_until([&] { return b.done; }));
		KEXPECT(b.errors == 0);
		blk_put_request(a.rq);
		blk_put_request(b.rq);
		fh.active = false;
	}
	scsi_device *devs[] = {sdev, sdev1};
	for (scsi_device *d : devs)
		if (!IS_ERR(d)) {
			scsi_remove_device(d);
			scsi_device_put(d);
		}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

namespace {
// The forms of recovery a host can be in: the three recovery states, and a
// reset a user asked for on a running host.
struct recovery_form {
	scsi_host_state state;
	unsigned int tmf;
};
const recovery_form recovery_forms[] = {
	{SHOST_RECOVERY, 0}, {SHOST_CANCEL_RECOVERY, 0}, {SHOST_DEL_RECOVERY, 0}, {SHOST_RUNNING, 1}};

// Puts the host in the form; the state it had, for leave_recovery.
scsi_host_state enter_recovery(Scsi_Host *shost, const recovery_form &f)
{
	spin_guard_irqsave g(shost->host_lock);
	scsi_host_state saved = shost->shost_state;
	shost->shost_state = f.state;
	shost->tmf_active = f.tmf;
	return saved;
}

void leave_recovery(Scsi_Host *shost, scsi_host_state saved)
{
	spin_guard_irqsave g(shost->host_lock);
	shost->shost_state = saved;
	shost->tmf_active = 0;
}
} // namespace

// A non-blocking reset request is refused while the host is in recovery in
// any of its forms, before the argument is even read.
KTEST_THREADED(scsi_queue_nonblockable_reset_in_recovery)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		for (const auto &c : recovery_forms) {
			scsi_host_state saved = enter_recovery(shost, c);
			// Not a user address: a path that read it would not answer -ENODEV.
			KEXPECT(scsi_nonblockable_ioctl(sdev, SG_SCSI_RESET, nullptr, 1) == -ENODEV);
			leave_recovery(shost, saved);
		}
	});
}

// A host whose removal has begun still passes commands to its driver (a
// disk going away flushes its cache); once it is deleted they end with no
// connection without reaching the driver.
KTEST_THREADED(scsi_host_being_removed_still_takes_commands)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		static const struct {
			scsi_host_state state;
			bool reaches_driver;
		} cases[] = {{SHOST_RUNNING, true}, {SHOST_CANCEL, true}, {SHOST_DEL, false}};
		static const u8 tur[6] = {TEST_UNIT_READY};
		fh.active = true;
		for (const auto &c : cases) {
			scsi_host_state saved;
			{
				spin_guard_irqsave g(shost->host_lock);
				saved = shost->shost_state;
				shost->shost_state = c.state;
			}
			int calls = fh.calls;
			int result = scsi_execute_req(sdev, tur, DMA_NONE, nullptr, 0, nullptr, 10 * HZ, 1, nullptr);
			KEXPECT((fh.calls > calls) == c.reaches_driver);
			KEXPECT(c.reaches_driver ? result == 0 : host_byte(result) == DID_NO_CONNECT);
			spin_guard_irqsave g(shost->host_lock);
			shost->shost_state = saved;
		}
		fh.active = false;
	});
}

namespace {
struct recovery_waiter {
	scsi_device *sdev;
	volatile bool returned;
	int online;
};

int recovery_wait_thread(void *data)
{
	auto *w = (recovery_waiter *)data;
	w->online = scsi_block_when_processing_errors(w->sdev);
	w->returned = true;
	return 0;
}
} // namespace

// A caller that waits for recovery to end waits through every form of it,
// a reset a user asked for included, and goes on once it ends.
KTEST_THREADED(scsi_recovery_waiters_wait_for_every_recovery)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		for (const auto &c : recovery_forms) {
			scsi_host_state saved = enter_recovery(shost, c);
			recovery_waiter w = {sdev, false, -1};
			task_struct *t = kthread_run(recovery_wait_thread, &w, "kt-scsi-rwait");
			KEXPECT(!IS_ERR(t));
			if (IS_ERR(t))
				w.returned = true;
			msleep(50);
			KEXPECT(!w.returned);
			leave_recovery(shost, saved);
			wake_up_all(&shost->host_wait);
			KEXPECT(wait_until([&] { return w.returned; }));
			KEXPECT(IS_ERR(t) || w.online == 1);
		}
	});
}

namespace {
scsi_device *impossible_sdev;

// A started request that carries no command: the request function stops
// the kernel thread that runs it.
int impossible_thread(void *)
{
	blkdev_queue *q = impossible_sdev->request_queue;
	request *rq = blk_get_request(q, READ, GFP_KERNEL);
	if (rq) {
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		rq->cmd = rq->cmd_inline;
		memset(rq->cmd, 0, sizeof(rq->cmd_inline));
		rq->cmd_len = 6;
		rq->cmd_flags |= REQ_DONTPREP;
		rq->special = nullptr;
		blk_execute_rq_nowait(q, nullptr, rq, 0, issued_end_io);
	}
	ktest_sleep_until_stopped();
	return 0;
}
} // namespace

// Run alone: its thread ends in a fatal assertion.
KTEST_CASE_(scsi_queue_request_without_command, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	memset(&fh, 0, sizeof(fh));
	Scsi_Host *shost = scsi_host_alloc(&fake_template, 0);
	KEXPECT(shost);
	if (!shost)
		return;
	shost->max_id = 1;
	shost->max_lun = 1;
	if (scsi_add_host(shost, nullptr)) {
		KEXPECT(!"host added");
		return;
	}
	impossible_sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(!IS_ERR(impossible_sdev));
	if (IS_ERR(impossible_sdev))
		return;
	KEXPECT(!IS_ERR(kthread_run(impossible_thread, nullptr, "ktest-scsi-impossible")));
	msleep(100);
}

// A pass-through command that ends with a check condition hands its
// caller the status and the sense as long as the device said it was;
// only a current error fails the request, a deferred one does not.
KTEST_THREADED(scsi_queue_passthrough_sense_and_error)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		static const u8 current_sense[18] = {0x70, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24};
		static const u8 deferred_sense[14] = {0x71, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0x24};
		const struct {
			const u8 *sense;
			unsigned int len;
			int error;
		} cases[] = {{current_sense, sizeof(current_sense), -EIO}, {deferred_sense, sizeof(deferred_sense), 0}};
		fh.active = true;
		for (const auto &c : cases) {
			fh.sense = c.sense;
			fh.sense_len = c.len;
			u8 got[SCSI_SENSE_BUFFERSIZE];
			memset(got, 0xee, sizeof(got));
			issued is;
			issued_error = 1;
			memset(&is, 0, sizeof(is));
			is.rq = blk_get_request(sdev->request_queue, READ, GFP_KERNEL);
			KEXPECT(is.rq);
			if (!is.rq)
				break;
			request *rq = is.rq;
			rq->cmd_type = REQ_TYPE_BLOCK_PC;
			rq->cmd = rq->cmd_inline;
			memset(rq->cmd, 0, sizeof(rq->cmd_inline));
			rq->cmd_len = 6;
			rq->timeout = 10 * HZ;
			rq->sense = got;
			rq->sense_len = 0;
			rq->end_io_data = &is;
			blk_execute_rq_nowait(sdev->request_queue, nullptr, rq, 0, issued_end_io_error);
			KEXPECT(wait_until([&] { return is.done; }));
			KEXPECT(status_byte(is.errors) << 1 == SAM_STAT_CHECK_CONDITION);
			KEXPECT(issued_error == c.error);
			KEXPECT(rq->sense_len == c.len);
			KEXPECT(!memcmp(got, c.sense, c.len));
			KEXPECT(got[c.len] == 0xee);
			blk_put_request(rq);
		}
		fh.sense = nullptr;
		fh.active = false;
	});
}

// A command of a queue that is to be sent again goes back to its queue: a
// unit blocked meanwhile gets it only once it is unblocked.
KTEST_THREADED(scsi_queue_retry_waits_for_unblock)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		fh.active = true;
		issued a;
		KEXPECT(issue_held_tur(sdev, &a));
		fh.hold = false;
		KEXPECT(scsi_internal_device_block(sdev) == 0);
		int calls = fh.calls;
		fh.held->result = DID_IMM_RETRY << 16;
		finish_held();
		msleep(100);
		KEXPECT(fh.calls == calls);
		KEXPECT(!a.done);
		KEXPECT(scsi_internal_device_unblock(sdev) == 0);
		KEXPECT(wait_until([&] { return a.done; }));
		KEXPECT(a.errors == 0);
		KEXPECT(fh.calls == calls + 1);
		if (a.rq)
			blk_put_request(a.rq);
		fh.active = false;
	});
}

// A command sent past the queue to a blocked unit (in either of its
// blocked states) waits for the unblock and never reaches the driver
// before it; meanwhile another unit's refused command, queued behind it
// for the host's retry, is sent without waiting for it.
KTEST_THREADED(scsi_blocked_unit_gets_no_commands)
{
	memset(&fh, 0, sizeof(fh));
	Scsi_Host *shost = ktest_scsi_add_host(&fake_template, 1, 2);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	scsi_device *other = __scsi_add_device(shost, 0, 0, 1);
	KEXPECT(!IS_ERR(sdev) && !IS_ERR(other));
	if (!IS_ERR(sdev) && !IS_ERR(other)) {
		static const scsi_device_state from[] = {SDEV_RUNNING, SDEV_CREATED};
		fh.active = true;
		for (scsi_device_state st : from) {
			{
				spin_guard_irqsave g(shost->host_lock);
				sdev->sdev_state = st;
			}
			KEXPECT(scsi_internal_device_block(sdev) == 0);
			int calls = fh.calls;
			direct_tur dt = {sdev, false, -1};
			task_struct *t = kthread_run(direct_tur_thread, &dt, "kt-scsi-blocked");
			KEXPECT(!IS_ERR(t));
			if (IS_ERR(t))
				dt.returned = true;
			msleep(100);
			KEXPECT(fh.calls == calls);
			KEXPECT(!dt.returned);
			// The other unit's command, refused once with nothing
			// outstanding, goes on the retry list behind the waiting one.
			fh.refuse_host = 1;
			direct_tur ot = {other, false, -1};
			task_struct *t2 = kthread_run(direct_tur_thread, &ot, "kt-scsi-other");
			KEXPECT(!IS_ERR(t2));
			if (IS_ERR(t2))
				ot.returned = true;
			KEXPECT(wait_until([&] { return ot.returned; }));
			KEXPECT(ot.result == 0);
			KEXPECT(fh.calls == calls + 2);
			KEXPECT(!dt.returned);
			KEXPECT(scsi_internal_device_unblock(sdev) == 0);
			KEXPECT(wait_until([&] { return dt.returned; }));
			KEXPECT(dt.result == 0);
			KEXPECT(fh.calls == calls + 3);
			spin_guard_irqsave g(shost->host_lock);
			sdev->sdev_state = SDEV_RUNNING;
		}
		fh.active = false;
	}
	scsi_device *devs[] = {sdev, other};
	for (scsi_device *d : devs)
		if (!IS_ERR(d)) {
			scsi_remove_device(d);
			scsi_device_put(d);
		}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A request prepared while its unit ran and sent after the unit was
// blocked (before the block stopped its queue) goes back to the queue, not
// to the driver, and goes once the unit is unblocked.
KTEST_THREADED(scsi_queue_prepared_request_waits_for_unblock)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		int can_queue = shost->can_queue;
		shost->can_queue = 1;
		scsi_adjust_queue_depth(sdev, 0, 2);
		fh.active = true;
		issued a, b;
		KEXPECT(issue_held_tur(sdev, &a));
		int calls = fh.calls;
		// Prepared, then turned back for the busy host.
		KEXPECT(issue_tur(sdev, &b));
		msleep(50);
		KEXPECT(fh.calls == calls);
		{
			spin_guard_irqsave g(shost->host_lock);
			sdev->sdev_state = SDEV_BLOCK;
		}
		fh.hold = false;
		finish_held();
		KEXPECT(wait_until([&] { return a.done; }));
		msleep(100);
		KEXPECT(fh.calls == calls);
		KEXPECT(!b.done);
		KEXPECT(scsi_internal_device_unblock(sdev) == 0);
		KEXPECT(wait_until([&] { return b.done; }));
		KEXPECT(b.errors == 0);
		KEXPECT(fh.calls == calls + 1);
		blk_put_request(a.rq);
		if (b.done)
			blk_put_request(b.rq);
		fh.active = false;
		shost->can_queue = can_queue;
	});
}

// A timed-out command the error handler retries goes back to its queue
// too: a unit blocked during recovery gets it only once unblocked.
KTEST_THREADED(scsi_queue_eh_retry_waits_for_unblock)
{
	with_one_unit(
		__t,
		[&](Scsi_Host *shost, scsi_device *sdev) {
			fh.active = true;
			fh.hold = true;
			block_on_abort = true;
			issued a;
			KEXPECT(issue_tur(sdev, &a, issued_end_io, HZ / 10, 1));
			KEXPECT(wait_until([] { return fh.held != nullptr; }));
			// Aborted, then the handler's TEST UNIT READY answered.
			int calls = fh.calls;
			KEXPECT(wait_until([&] { return fh.calls == calls + 1 && !scsi_host_in_recovery(shost); }));
			msleep(100);
			KEXPECT(fh.calls == calls + 1);
			KEXPECT(!a.done);
			block_on_abort = false;
			KEXPECT(scsi_internal_device_unblock(sdev) == 0);
			KEXPECT(wait_until([&] { return a.done; }));
			KEXPECT(a.errors == 0);
			KEXPECT(fh.calls == calls + 2);
			if (a.rq)
				blk_put_request(a.rq);
			fh.active = false;
		},
		&fake_eh_template);
}

namespace {
// Holds the shared worker of each processor, so that completions queued
// meanwhile wait behind it.
struct worker_stall {
	work_item work;
	completion started, release;
};
worker_stall stalls[NR_CPUS];

void worker_stall_fn(work_item *w)
{
	auto *s = container_of(w, worker_stall, work);
	complete(&s->started);
	wait_for_completion(&s->release);
}
} // namespace

// A command that times out on a host whose error handler cannot take it,
// and that the driver then finishes before its completion is processed,
// still gives back its place in the host's and the unit's counts.
KTEST_THREADED(scsi_timed_out_command_finished_late_releases_its_place)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		fh.active = true;
		fh.hold = true;
		task_struct *eh;
		{
			spin_guard_irqsave g(shost->host_lock);
			eh = shost->ehandler;
			shost->ehandler = nullptr;
		}
		issued a;
		KEXPECT(issue_tur(sdev, &a, issued_end_io, HZ / 10));
		KEXPECT(wait_until([] { return fh.held != nullptr; }));
		bool stalled[NR_CPUS] = {};
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_online(cpu))
				continue;
			INIT_WORK(&stalls[cpu].work, worker_stall_fn);
			init_completion(&stalls[cpu].started);
			init_completion(&stalls[cpu].release);
			stalled[cpu] = schedule_work_on((int)cpu, &stalls[cpu].work);
			if (stalled[cpu])
				wait_for_completion(&stalls[cpu].started);
		}
		scsi_cmnd *cmd = fh.held;
		KEXPECT(wait_until([&] { return test_bit(0, &cmd->state); }));
		finish_held();
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (stalled[cpu])
				complete(&stalls[cpu].release);
		KEXPECT(wait_until([&] { return a.done; }));
		KEXPECT(host_byte(a.errors) == DID_TIME_OUT);
		unsigned int host_busy, device_busy;
		{
			spin_guard_irqsave g(shost->host_lock);
			host_busy = shost->host_busy;
			device_busy = sdev->device_busy;
			shost->ehandler = eh;
		}
		KEXPECT(host_busy == 0);
		KEXPECT(device_busy == 0);
		// Let the host go even when the place was kept.
		if (host_busy)
			scsi_device_unbusy(sdev);
		if (a.rq)
			blk_put_request(a.rq);
		fh.active = false;
	});
}

// A command taken from its driver for recovery on a host whose handler
// cannot take it finishes as timed out instead of never finishing.
KTEST_THREADED(scsi_aborted_command_without_handler_finishes_timed_out)
{
	with_one_unit(__t, [&](Scsi_Host *shost, scsi_device *sdev) {
		fh.active = true;
		issued a;
		KEXPECT(issue_held_tur(sdev, &a));
		{
			scsi_cmnd *cmd = fh.held;
			spin_guard_irqsave g(cmd->device->host->host_lock);
			task_struct *eh = shost->ehandler;
			shost->ehandler = nullptr;
			scsi_abort_cmd_locked(cmd);
			shost->ehandler = eh;
		}
		fh.held = nullptr;
		KEXPECT(wait_until([&] { return a.done; }));
		KEXPECT(host_byte(a.errors) == DID_TIME_OUT);
		unsigned int host_busy;
		{
			spin_guard_irqsave g(shost->host_lock);
			host_busy = shost->host_busy;
		}
		KEXPECT(host_busy == 0);
		if (a.rq)
			blk_put_request(a.rq);
		fh.active = false;
	});
}
