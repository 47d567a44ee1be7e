// Queueing failed commands for the error handler and waking it: refused
// without a thread or when the host cannot enter recovery, and the thread
// woken only once every outstanding command has failed.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "tests/host/scsi_sg_env.h"
#include "vorix/scsi_host.h"
#include "drivers/scsi/scsi_priv.h"

// Runs the error handler's functions in the test's own thread against fake drivers and checks
// return values, host counters, logs and call strings. Each test builds a host, queues failed
// commands with scsi_eh_scmd_add, moves them from eh_cmd_q to a local work list and passes that
// through the sense, abort and device-recovery steps, which move recovered commands to a done list
// for scsi_eh_flush_done_q. The fakes complete a command inside queuecommand, so no wait ever
// blocks. They talk to the tests through globals such as calls, issued, script, ready_mask and
// next_command, which a test must set or clear before the call it checks.
int scsi_logging_level;

extern "C" {
// The thread and the command paths are not run here.
int del_timer(timer_list *) { return 0; }
task_struct *kthread_create(int (*)(void *), void *, const char *, ...) { return nullptr; }
int kthread_stop(task_struct *) { return 0; }
int kthread_should_stop(void) { return 0; }
void msleep(unsigned int) {}
// The fake driver below completes inside queuecommand, or never.
u8 last_opcode;			/* of the command last queued */
std::vector<unsigned long> stu_waits;	/* the limit of each START STOP UNIT's wait */
// Never sleeps: the answer depends only on whether the driver has already called done. The 1 for a
// finished command is the time left that OwnCommandsAreLogged looks for as "timeleft: 1"; 0 reads
// as a timeout.
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	if (last_opcode == 0x1b)
		stu_waits.push_back(timeout);
	return x->done ? 1 : 0;
}
// This name and the driver string below make up the "sd 0:0:0:0: " prefix of the offline message
// RecoveryOrder searches for, so changing either breaks that test.
const char *dev_name(const device *) { return "0:0:0:0"; }
const char *dev_driver_string(const device *) { return "sd"; }
// The command the next scsi_get_command hands out, if any.
scsi_cmnd *next_command;
int commands_put;
// Hands next_command out once and then forgets it, so a second call without a new assignment gets
// null. A test has to set it before each scsi_reset_provider call that should find a command.
scsi_cmnd *scsi_get_command(scsi_device *sdev, gfp_t)
{
	scsi_cmnd *cmd = next_command;
	next_command = nullptr;
	if (cmd)
		cmd->device = sdev;
	return cmd;
}
void scsi_put_command(scsi_cmnd *) { commands_put++; }
// The host's devices in list order; the walk holds the one it is at.
int walk_refs;
void scsi_device_put(scsi_device *) { walk_refs--; }
// Takes the reference on the next device before dropping the one on prev. A walk that runs to the
// end of the list therefore finishes with walk_refs at 0, while a caller that stops early still
// holds one device and must put it itself.
scsi_device *__scsi_iterate_devices(Scsi_Host *shost, scsi_device *prev)
{
	list_head *pos = prev ? prev->siblings.next : shost->__devices.next;
	scsi_device *next = pos == &shost->__devices ? nullptr : list_entry(pos, scsi_device, siblings);
	if (next)
		walk_refs++;
	if (prev)
		scsi_device_put(prev);
	return next;
}
// Accepts any state without checking the move, unlike the host version below, so sdev_state shows
// exactly what the error handler last asked for.
int scsi_device_set_state(scsi_device *sdev, scsi_device_state state)
{
	sdev->sdev_state = state;
	return 0;
}
request *blk_get_request(blkdev_queue *, int, gfp_t) { return nullptr; }
void blk_execute_rq_nowait(blkdev_queue *, gendisk *, request *, int, rq_end_io_fn_t *) {}
void __blk_put_request(blkdev_queue *, request *) {}
void scsi_run_host_queues(Scsi_Host *) {}
}
// What the flush decided for each command: retried or finished.
std::string issued;
// Writes two characters per command, R or F and the unit's id as one digit, in the order the flush
// visits them: "R3R5R5" is three retries, on units 3, 5 and 5. Ids above 9 would not print as
// digits.
void scsi_eh_finish_for_issuer(scsi_cmnd *cmd, bool retry)
{
	issued += retry ? 'R' : 'F';
	issued += (char)('0' + cmd->device->id);
}
void scsi_run_host_pending_locked(Scsi_Host *) {}
void scsi_finish_timed_out(scsi_cmnd *cmd) { set_host_byte(cmd, DID_TIME_OUT); }

extern "C" {
// The moves the error handler's queueing asks for, as the host state machine allows them.
int scsi_host_set_state(Scsi_Host *shost, scsi_host_state state)
{
	scsi_host_state old = shost->shost_state;
	// Staying in the same state is allowed. A cancelled host is refused SHOST_RECOVERY but may
	// enter SHOST_CANCEL_RECOVERY, while SHOST_DEL and SHOST_CREATED can enter neither, which is
	// what makes ScmdAdd's last two cases fail to queue.
	bool ok = old == state || (state == SHOST_RECOVERY && old == SHOST_RUNNING) ||
		  (state == SHOST_CANCEL_RECOVERY && (old == SHOST_CANCEL || old == SHOST_RECOVERY));
	if (!ok)
		return -22;
	shost->shost_state = state;
	return 0;
}
}

namespace {
// One host with one device and one command, wired together but with nothing queued yet. busy is
// the number of outstanding commands the host claims, which may be more than the single command
// that exists here.
struct Fixture {
	scsi_device sdev = {};
	scsi_cmnd cmd = {};
	Scsi_Host shost = {};	/* last: its private data follows it */
	Fixture(scsi_host_state state, bool thread, unsigned int busy)
	{
		spin_lock_init(&shost.default_lock);
		shost.host_lock = &shost.default_lock;
		INIT_LIST_HEAD(&shost.eh_cmd_q);
		init_waitqueue_head(&shost.eh_wait);
		shost.shost_state = state;
		// The host's address serves merely as a non-null thread pointer, to tell a host with a
		// handler thread from one without. No task_struct lies there.
		shost.ehandler = thread ? (task_struct *)&shost : nullptr;
		shost.host_busy = busy;
		sdev.host = &shost;
		cmd.device = &sdev;
		INIT_LIST_HEAD(&cmd.eh_entry);
	}
};

TEST(ScsiEh, ScmdAdd)
{
	scsi_logging_level = 6;	/* error recovery above 5: the wake-up is logged */
	(void)host_log_take();
	struct Case {
		scsi_host_state state;
		bool thread;
		unsigned int busy;
		int queued;
		scsi_host_state after;
		bool woken;
	};
	// The thread is woken when host_failed reaches host_busy: one failed of one outstanding wakes
	// it, one of three does not. A refused command must leave the host state, the failed count,
	// the queue and its own flags as they were.
	static const Case cases[] = {
		{SHOST_RUNNING, true, 1, 1, SHOST_RECOVERY, true},
		{SHOST_RUNNING, true, 3, 1, SHOST_RECOVERY, false},
		{SHOST_RECOVERY, true, 1, 1, SHOST_RECOVERY, true},
		{SHOST_CANCEL, true, 1, 1, SHOST_CANCEL_RECOVERY, true},
		{SHOST_RUNNING, false, 1, 0, SHOST_RUNNING, false},
		{SHOST_DEL, true, 1, 0, SHOST_DEL, false},
		{SHOST_CREATED, true, 1, 0, SHOST_CREATED, false},
	};
	for (const Case &c : cases) {
		Fixture f(c.state, c.thread, c.busy);
		EXPECT_EQ(scsi_eh_scmd_add(&f.cmd, 0x1), c.queued) << c.state;
		EXPECT_EQ(f.shost.shost_state, c.after) << c.state;
		EXPECT_EQ(f.shost.host_failed, (unsigned int)c.queued) << c.state;
		EXPECT_EQ(f.cmd.eh_eflags, c.queued ? 0x1 : 0) << c.state;
		EXPECT_EQ(!list_empty(&f.shost.eh_cmd_q), c.queued == 1) << c.state;
		// Taking the log also empties it, so each case sees its own messages alone.
		EXPECT_EQ(host_log_take(), c.woken ? "Waking error handler thread\n" : "") << c.state;
	}
	scsi_logging_level = 0;
}

TEST(ScsiEh, WakeupWhenAllFailed)
{
	scsi_logging_level = 6;
	(void)host_log_take();
	Fixture f(SHOST_RECOVERY, true, 2);
	f.shost.host_failed = 1;
	scsi_eh_wakeup(&f.shost);
	EXPECT_EQ(host_log_take(), "");
	// Stands for the other outstanding command finishing normally: with one busy and one failed
	// the counts now match, and the same call that was silent before wakes the thread.
	f.shost.host_busy = 1;
	scsi_eh_wakeup(&f.shost);
	EXPECT_EQ(host_log_take(), "Waking error handler thread\n");
	// The message needs a level above 5, so at 5 the log stays empty although the counts still
	// match.
	scsi_logging_level = 5;
	scsi_eh_wakeup(&f.shost);
	EXPECT_EQ(host_log_take(), "");
	scsi_logging_level = 0;
}

TEST(ScsiEh, PrepAndRestoreCommand)
{
	static const u8 tur[6] = {0x00};
	static const u8 stu[6] = {0x1b, 0, 0, 0, 0x01, 0};
	struct Case {
		const char *name;
		char scsi_level;
		unsigned int lun;
		const u8 *cdb;
		unsigned int sense_bytes;
		u8 want[6];
		dma_data_direction dir;
		unsigned int length;	/* of the sense buffer read into */
	};
	// With sense_bytes set, a REQUEST SENSE is built whose byte 4 is the smaller of that count and
	// the 96-byte buffer, so 200 becomes 96. Otherwise the given cdb is copied. For the levels 2
	// and 3 the lun goes into the top three bits of byte 1: lun 2 gives 2 << 5 = 0x40, lun 1 gives
	// 0x20. Level 6 and the unknown level 0 leave that byte alone.
	static const Case cases[] = {
		{"request sense", 6, 2, nullptr, 96, {0x03, 0, 0, 0, 96, 0}, DMA_FROM_DEVICE, 96},
		{"sense cut to the buffer", 6, 0, nullptr, 200, {0x03, 0, 0, 0, 96, 0}, DMA_FROM_DEVICE, 96},
		{"sense with the lun", 3, 2, nullptr, 18, {0x03, 0x40, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18},
		{"tur with the lun", 2, 1, tur, 0, {0x00, 0x20, 0, 0, 0, 0}, DMA_NONE, 0},
		{"start unit", 6, 1, stu, 0, {0x1b, 0, 0, 0, 0x01, 0}, DMA_NONE, 0},
		{"unknown level", 0, 3, stu, 0, {0x1b, 0, 0, 0, 0x01, 0}, DMA_NONE, 0},
	};
	static const u8 read10[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 0x08, 0};
	for (const Case &c : cases) {
		Fixture f(SHOST_RECOVERY, true, 1);
		u8 data[4096];
		f.sdev.scsi_level = c.scsi_level;
		f.sdev.lun = c.lun;
		f.cmd.sense_buffer = f.cmd.sense_store;
		memcpy(f.cmd.cmnd, read10, sizeof(read10));
		f.cmd.cmd_len = 10;
		f.cmd.sc_data_direction = DMA_TO_DEVICE;
		sg_entry sgl[4];
		scsi_test_set_data(&f.cmd, sgl, 4, data, sizeof(data), 1024);
		scsi_set_resid(&f.cmd, 12);
		f.cmd.result = 0x08000002;
		f.cmd.underflow = 512;
		f.cmd.prot_op = 1;
		// Fills the buffer with a non-zero byte so that the check for zeroes after the preparation
		// proves it was really cleared, and old sense cannot pass for new.
		memset(f.cmd.sense_buffer, 0x70, SCSI_SENSE_BUFFERSIZE);

		eh_save_area ses;
		scsi_eh_prep_cmnd(&f.cmd, &ses, c.cdb, c.cdb ? 6 : 0, c.sense_bytes);
		EXPECT_EQ(memcmp(f.cmd.cmnd, c.want, 6), 0) << c.name;
		// The READ(10) before it had 0x08 in byte 8, so this fails if the preparation overwrites
		// just the six bytes of the new command and leaves the tail of the old one.
		for (size_t i = 6; i < sizeof(f.cmd.cmnd); i++)
			EXPECT_EQ(f.cmd.cmnd[i], 0) << c.name << " byte " << i;
		EXPECT_EQ(f.cmd.cmd_len, 6) << c.name;
		EXPECT_EQ(f.cmd.sc_data_direction, c.dir) << c.name;
		EXPECT_EQ(scsi_sg_count(&f.cmd), c.length ? 1u : 0u) << c.name;
		if (c.length) {
			EXPECT_EQ(sg_virt(scsi_sglist(&f.cmd)), (void *)f.cmd.sense_buffer) << c.name;
			EXPECT_EQ(scsi_sglist(&f.cmd)->length, c.length) << c.name;
		}
		EXPECT_EQ(scsi_bufflen(&f.cmd), c.length) << c.name;
		EXPECT_EQ(f.cmd.underflow, 0u) << c.name;
		EXPECT_EQ(f.cmd.prot_op, 0) << c.name;
		EXPECT_EQ(scsi_get_resid(&f.cmd), 0) << c.name;
		for (int i = 0; i < SCSI_SENSE_BUFFERSIZE; i++)
			EXPECT_EQ(f.cmd.sense_buffer[i], 0) << c.name << " sense " << i;

		// Plays the result of the handler's own command. The restore must throw it away and bring
		// back 0x08000002, or the issuer would be told the outcome of a command it never sent.
		f.cmd.result = 0x00000002;
		scsi_eh_restore_cmnd(&f.cmd, &ses);
		EXPECT_EQ(memcmp(f.cmd.cmnd, read10, sizeof(read10)), 0) << c.name;
		EXPECT_EQ(f.cmd.cmd_len, 10) << c.name;
		EXPECT_EQ(f.cmd.sc_data_direction, DMA_TO_DEVICE) << c.name;
		EXPECT_EQ(scsi_sglist(&f.cmd), sgl) << c.name;
		EXPECT_EQ(scsi_sg_count(&f.cmd), 4u) << c.name;
		EXPECT_EQ(scsi_bufflen(&f.cmd), sizeof(data)) << c.name;
		EXPECT_EQ(scsi_get_resid(&f.cmd), 12) << c.name;
		EXPECT_EQ(f.cmd.result, 0x08000002) << c.name;
		EXPECT_EQ(f.cmd.underflow, 512u) << c.name;
		EXPECT_EQ(f.cmd.prot_op, 1) << c.name;
	}
}

// A driver answering REQUEST SENSE with a scripted sense, or busy.
struct SenseScript {
	bool busy;
	u8 key, asc, ascq;
	// From here on the driver fills in what it was sent. GetSense clears the whole script before
	// each case, so these stay zero when no command reached the driver or it answered busy.
	u8 seen_cdb[6];
	dma_data_direction seen_dir;
	bool into_sense_buffer;
	unsigned int seen_length;
} script;
// A busy answer returns before done is called and before anything is recorded. Otherwise the sense
// is copied through the command's scatter list, not straight into sense_buffer, so it arrives
// there only if the error handler mapped that buffer as the data target.
int fake_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	if (script.busy)
		return SCSI_MLQUEUE_HOST_BUSY;
	memcpy(script.seen_cdb, cmd->cmnd, 6);
	script.seen_dir = cmd->sc_data_direction;
	script.into_sense_buffer = scsi_sg_count(cmd) == 1 && sg_virt(scsi_sglist(cmd)) == cmd->sense_buffer;
	script.seen_length = scsi_bufflen(cmd);
	if (scsi_sg_count(cmd)) {
		u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
		// The first argument 0 selects the fixed sense format, which has the key in byte 2 and the
		// additional code in byte 12. The checks in GetSense read those two offsets.
		scsi_build_sense_buffer(0, sense, script.key, script.asc, script.ascq);
		(void)scsi_sg_copy_from_buffer(cmd, sense, sizeof(sense));
	}
	cmd->result = SAM_STAT_GOOD;
	done(cmd);
	return 0;
}

TEST(ScsiEh, GetSense)
{
	const scsi_host_template t = {.queuecommand = fake_queuecommand};
	enum { LEFT, FINISHED, FINISHED_NO_RETRY };
	struct Case {
		const char *name;
		bool cancelled, has_sense, busy, allow_restart;
		u8 key, asc, ascq;
		int want;
		bool asked;
	};
	// Three outcomes are told apart by the retry count. A unit attention is final, so retries
	// jumps to the allowed 3 and the flush will not send the command again. A medium error is
	// worth another try and counts 1. A command left on the work list keeps 0, either because its
	// unit must be started first or because no new sense was fetched for it.
	static const Case cases[] = {
		{"unit attention", false, false, false, false, 0x6, 0x29, 0x00, FINISHED_NO_RETRY, true},
		{"medium error retried", false, false, false, false, 0x3, 0x02, 0x00, FINISHED, true},
		{"start needed", false, false, false, true, 0x2, 0x04, 0x02, LEFT, true},
		{"driver busy", false, false, true, false, 0x6, 0x29, 0x00, LEFT, false},
		{"timed out", true, false, false, false, 0x6, 0x29, 0x00, LEFT, false},
		{"sense already there", false, true, false, false, 0x6, 0x29, 0x00, LEFT, false},
	};
	static const u8 read10[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 0x08, 0};
	for (const Case &c : cases) {
		Fixture f(SHOST_RECOVERY, true, 1);
		f.shost.hostt = &t;
		f.sdev.scsi_level = 6;
		f.sdev.allow_restart = c.allow_restart;
		f.cmd.sense_buffer = f.cmd.sense_store;
		memcpy(f.cmd.cmnd, read10, sizeof(read10));
		f.cmd.cmd_len = 10;
		f.cmd.sc_data_direction = DMA_FROM_DEVICE;
		u8 data[512];
		sg_entry sgl[1];
		scsi_test_set_data(&f.cmd, sgl, 1, data, sizeof(data));
		f.cmd.result = SAM_STAT_CHECK_CONDITION;
		f.cmd.allowed = 3;
		if (c.has_sense)
			scsi_build_sense_buffer(0, f.cmd.sense_buffer, 0x3, 0x11, 0x00);
		(void)scsi_eh_scmd_add(&f.cmd, c.cancelled ? 0x1 : 0);
		script = {};
		script.busy = c.busy;
		script.key = c.key;
		script.asc = c.asc;
		script.ascq = c.ascq;
		LIST_HEAD(work);
		LIST_HEAD(done);
		list_splice_init(&f.shost.eh_cmd_q, &work);
		// The return value says whether the work list is now empty. With a single command queued
		// that is the same as the command having been finished.
		EXPECT_EQ(scsi_eh_get_sense(&work, &done), c.want != LEFT) << c.name;
		EXPECT_EQ(list_empty(&done), c.want == LEFT) << c.name;
		EXPECT_EQ(f.shost.host_failed, c.want == LEFT ? 1u : 0u) << c.name;
		EXPECT_EQ(f.cmd.retries, c.want == FINISHED_NO_RETRY ? 3 : c.want == FINISHED ? 1 : 0) << c.name;
		if (c.want != LEFT) {
			EXPECT_EQ(f.cmd.eh_eflags, 0) << c.name;
		}
		if (c.asked) {
			static const u8 rs[6] = {0x03, 0, 0, 0, SCSI_SENSE_BUFFERSIZE, 0};
			EXPECT_EQ(memcmp(script.seen_cdb, rs, 6), 0) << c.name;
			EXPECT_EQ(script.seen_dir, DMA_FROM_DEVICE) << c.name;
			EXPECT_TRUE(script.into_sense_buffer) << c.name;
			EXPECT_EQ(script.seen_length, (unsigned int)SCSI_SENSE_BUFFERSIZE) << c.name;
			EXPECT_EQ(f.cmd.sense_buffer[2], c.key) << c.name;
			EXPECT_EQ(f.cmd.sense_buffer[12], c.asc) << c.name;
		}
		// The command is its own again.
		EXPECT_EQ(memcmp(f.cmd.cmnd, read10, sizeof(read10)), 0) << c.name;
		EXPECT_EQ(scsi_sglist(&f.cmd), sgl) << c.name;
		EXPECT_EQ(scsi_bufflen(&f.cmd), sizeof(data)) << c.name;
		EXPECT_EQ(f.cmd.sc_data_direction, DMA_FROM_DEVICE) << c.name;
		EXPECT_EQ(f.cmd.result, SAM_STAT_CHECK_CONDITION) << c.name;
		EXPECT_EQ(f.shost.eh_completion, nullptr) << c.name;
	}
}

// A host of several units for the ladder: handlers answer from a script
// and every call is logged with the unit's id, "T" a TEST UNIT READY, "S"
// a START STOP UNIT.
std::string calls;
int handler_answer[5];		/* abort, device, target, bus, host */
unsigned int ready_mask;	/* ids whose TEST UNIT READY succeeds */
// rung is the index into handler_answer, so a test sets the outcome of each handler separately and
// reads the order of the calls from the string, such as "a1d1" for an abort and then a device
// reset of unit 1.
int log_call(char what, int rung, scsi_cmnd *cmd)
{
	calls += what;
	calls += (char)('0' + cmd->device->id);
	return handler_answer[rung];
}
int h_abort(scsi_cmnd *c) { return log_call('a', 0, c); }
int h_dev(scsi_cmnd *c) { return log_call('d', 1, c); }
int h_tgt(scsi_cmnd *c) { return log_call('t', 2, c); }
int h_bus(scsi_cmnd *c) { return log_call('b', 3, c); }
int h_host(scsi_cmnd *c) { return log_call('h', 4, c); }
// TEST UNIT READY succeeds only for ids in ready_mask, and START STOP UNIT always succeeds and
// adds its unit to the mask, so "S1T1" works from an empty mask. Any other opcode, REQUEST SENSE
// included, is logged as "?" and fails with DID_ERROR.
int ladder_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	calls += cmd->cmnd[0] == 0x00 ? 'T' : cmd->cmnd[0] == 0x1b ? 'S' : '?';
	// Must be stored before done and the return, because the fake wait that follows looks at it to
	// decide whether its limit is recorded.
	last_opcode = cmd->cmnd[0];
	if (cmd->cmnd[0] == 0x1b)
		ready_mask |= 1u << cmd->device->id;	/* started, the unit is ready */
	calls += (char)('0' + cmd->device->id);
	bool ok = cmd->cmnd[0] == 0x1b || (cmd->cmnd[0] == 0x00 && (ready_mask >> cmd->device->id & 1));
	cmd->result = ok ? SAM_STAT_GOOD : DID_ERROR << 16;
	done(cmd);
	return 0;
}

struct Unit {
	scsi_device sdev = {};
	scsi_cmnd cmd = {};
};
// Builds up to four units, one for each id given; more ids would run past the array. Ids must be
// single digits for the call strings. Two units may share an id, as in TargetResetsInIdOrder, and
// units not asked for keep a null host.
struct LadderHost {
	Unit units[4];
	Scsi_Host shost = {};
	LadderHost(const scsi_host_template *t, std::initializer_list<unsigned int> ids)
	{
		spin_lock_init(&shost.default_lock);
		shost.host_lock = &shost.default_lock;
		INIT_LIST_HEAD(&shost.eh_cmd_q);
		INIT_LIST_HEAD(&shost.__devices);
		init_waitqueue_head(&shost.eh_wait);
		shost.shost_state = SHOST_RECOVERY;
		shost.ehandler = (task_struct *)&shost;
		shost.hostt = t;
		int i = 0;
		for (unsigned int id : ids) {
			Unit &u = units[i++];
			u.sdev.host = &shost;
			u.sdev.id = id;
			u.sdev.sdev_state = SDEV_RUNNING;
			u.sdev.scsi_level = 6;
			list_add_tail(&u.sdev.siblings, &shost.__devices);
			u.cmd.device = &u.sdev;
			u.cmd.sense_buffer = u.cmd.sense_store;
			// Non-zero means the driver still owns the command. Tests set it to 0 after queueing
			// to play a command that completed late, which then needs no abort.
			u.cmd.serial_number = 1;
			u.cmd.allowed = 3;
			u.cmd.cmnd[0] = 0x28;
			u.cmd.cmd_len = 10;
			INIT_LIST_HEAD(&u.cmd.eh_entry);
			shost.host_busy++;
		}
	}
};

// The whole recovery order on the failed commands of a host: sense, the
// aborts, then one rung of the ladder for all of them at a time.
TEST(ScsiEh, RecoveryOrder)
{
	const scsi_host_template full = {.queuecommand = ladder_queuecommand, .eh_abort_handler = h_abort,
					 .eh_device_reset_handler = h_dev, .eh_target_reset_handler = h_tgt,
					 .eh_bus_reset_handler = h_bus, .eh_host_reset_handler = h_host,
					 .skip_settle_delay = 1};
	const scsi_host_template no_resets = {.queuecommand = ladder_queuecommand, .skip_settle_delay = 1};
	enum : int { S = SUCCESS, F = FAILED };
	struct Case {
		const char *name;
		const scsi_host_template *t;
		int answers[5];
		unsigned int ready;
		bool finished_late;	/* the driver completed the timed-out command */
		const char *want_calls;
		scsi_device_state want_state;
		bool reset_marked;
	};
	// After a handler succeeds the unit is tested, and a failed test or a failed handler sends the
	// command to the next rung. In the third case abort and device reset both succeed but T1 fails
	// after each, then target, bus and host resets fail, giving "a1T1d1T1t1b1h1" and an offline
	// unit. It still counts as marked, since its device reset did succeed.
	static const Case cases[] = {
		{"abort and ready", &full, {S, F, F, F, F}, 0x2, false, "a1T1", SDEV_RUNNING, false},
		{"finished late: no abort", &full, {S, F, F, F, F}, 0x2, true, "T1", SDEV_RUNNING, false},
		{"abort, then device reset", &full, {S, S, F, F, F}, 0x0, false, "a1T1d1T1t1b1h1", SDEV_OFFLINE, true},
		{"only the host reset", &full, {F, F, F, F, S}, 0x2, false, "a1d1t1b1h1T1", SDEV_RUNNING, true},
		{"no handlers: offline", &no_resets, {F, F, F, F, F}, 0x0, false, "", SDEV_OFFLINE, false},
	};
	for (const Case &c : cases) {
		LadderHost h(c.t, {1});
		Unit &u = h.units[0];
		memcpy(handler_answer, c.answers, sizeof(handler_answer));
		ready_mask = c.ready;
		(void)scsi_eh_scmd_add(&u.cmd, 0x1);
		if (c.finished_late)
			u.cmd.serial_number = 0;
		calls.clear();
		issued.clear();
		(void)host_log_take();
		LIST_HEAD(work);
		LIST_HEAD(done);
		list_splice_init(&h.shost.eh_cmd_q, &work);
		// Each step returns true once no command is left on the work list, so the next, harsher
		// one runs only for what the previous ones could not recover.
		if (!scsi_eh_get_sense(&work, &done) && !scsi_eh_abort_cmds(&work, &done))
			scsi_eh_ready_devs(&h.shost, &work, &done);
		std::string log = host_log_take();
		EXPECT_EQ(calls, c.want_calls) << c.name;
		EXPECT_TRUE(list_empty(&work)) << c.name;
		EXPECT_EQ(h.shost.host_failed, 0u) << c.name;
		EXPECT_EQ(u.sdev.sdev_state, c.want_state) << c.name;
		EXPECT_EQ(u.sdev.reset_seen != 0, c.reset_marked) << c.name;
		EXPECT_EQ(log.find("sd 0:0:0:0: Device offlined - not ready after error recovery\n") != std::string::npos,
			  c.want_state == SDEV_OFFLINE)
			<< c.name << ": " << log;
		scsi_eh_flush_done_q(&done);
		// A timed-out command without a result is given back marked as such.
		EXPECT_EQ(issued, c.want_state == SDEV_OFFLINE ? "F1" : "R1") << c.name;
		if (c.want_state == SDEV_OFFLINE) {
			EXPECT_EQ(u.cmd.result, DRIVER_TIMEOUT << 24) << c.name;
		}
		// The unit attention a reset brings is retried once, then reported.
		scsi_build_sense_buffer(0, u.cmd.sense_buffer, UNIT_ATTENTION, 0x29, 0);
		// The order of these two calls matters: the first uses up the mark the reset left on the
		// unit, so the same sense is reported by the second.
		EXPECT_EQ(scsi_check_sense(&u.cmd), c.reset_marked ? NEEDS_RETRY : SUCCESS) << c.name;
		EXPECT_EQ(scsi_check_sense(&u.cmd), SUCCESS) << c.name;
	}
}

// Each command the handler sends is traced as the midlayer's are, and
// its callback, its wait and its verdict are logged in that order.
TEST(ScsiEh, OwnCommandsAreLogged)
{
	const scsi_host_template t = {.queuecommand = ladder_queuecommand, .eh_abort_handler = h_abort};
	LadderHost h(&t, {1});
	Unit &u = h.units[0];
	handler_answer[0] = SUCCESS;
	ready_mask = 0x2;
	(void)scsi_eh_scmd_add(&u.cmd, 0x1);
	LIST_HEAD(work);
	LIST_HEAD(done);
	list_splice_init(&h.shost.eh_cmd_q, &work);
	(void)host_log_take();
	// Error recovery above 3, queueing and completion above 1.
	scsi_logging_level = 4 | 2 << 9 | 2 << 12;
	EXPECT_TRUE(scsi_eh_abort_cmds(&work, &done));
	scsi_logging_level = 0;
	std::string log = host_log_take();
	char verdict[64];
	snprintf(verdict, sizeof(verdict), "scsi_send_eh_cmnd: scsi_eh_completed_normally %x\n", SUCCESS);
	size_t at = 0;
	for (const char *want : {"Send: ", "scsi_eh_done scmd: ", " result: 0\n", "Done: <c>SUCCESS\n",
				 "scsi_send_eh_cmnd: scmd: ", ", timeleft: 1\n", (const char *)verdict}) {
		// Each search starts at the previous hit, so a string that occurs only earlier in the log
		// counts as missing. After a miss the position stays put and the remaining strings are
		// still checked.
		size_t next = log.find(want, at);
		EXPECT_NE(next, std::string::npos) << "missing or out of order: " << want << "\n" << log;
		if (next != std::string::npos)
			at = next;
	}
	scsi_eh_flush_done_q(&done);
}

// A rung that recovers every command before it has walked all the units
// lets go of the unit it stopped at.
TEST(ScsiEh, LadderWalkLeavesNoReference)
{
	const scsi_host_template t = {.queuecommand = ladder_queuecommand, .eh_device_reset_handler = h_dev,
				      .skip_settle_delay = 1};
	// Two different rungs are tried, starting a unit and resetting a device. Both recover the only
	// failed command at unit 1, the first of three, so both leave their walk early.
	for (bool start_unit : {true, false}) {
		LadderHost h(&t, {1, 2, 3});
		Unit &u = h.units[0];
		handler_answer[1] = SUCCESS;
		ready_mask = start_unit ? 0 : 1u << 1;
		u.sdev.allow_restart = 1;
		u.cmd.result = SAM_STAT_CHECK_CONDITION;
		if (start_unit)
			scsi_build_sense_buffer(0, u.cmd.sense_buffer, NOT_READY, 0x04, 0x02);
		(void)scsi_eh_scmd_add(&u.cmd, 0);
		calls.clear();
		LIST_HEAD(work);
		LIST_HEAD(done);
		list_splice_init(&h.shost.eh_cmd_q, &work);
		walk_refs = 0;
		scsi_eh_ready_devs(&h.shost, &work, &done);
		EXPECT_EQ(calls, start_unit ? "S1T1" : "d1T1");
		EXPECT_TRUE(list_empty(&work));
		// A walk that stopped at unit 1 without putting it would leave 1 here.
		EXPECT_EQ(walk_refs, 0) << start_unit;
		issued.clear();
		scsi_eh_flush_done_q(&done);
		(void)host_log_take();
	}
}

// Failed commands on targets 5 and 3: each target is reset once, lowest id first.
TEST(ScsiEh, TargetResetsInIdOrder)
{
	const scsi_host_template t = {.queuecommand = ladder_queuecommand, .eh_target_reset_handler = h_tgt,
				      .skip_settle_delay = 1};
	LadderHost h(&t, {5, 3, 5});
	handler_answer[2] = SUCCESS;
	ready_mask = 1u << 3 | 1u << 5;
	for (Unit *u : {&h.units[0], &h.units[1], &h.units[2]}) {
		u->cmd.result = DID_ERROR << 16;
		(void)scsi_eh_scmd_add(&u->cmd, 0);
	}
	calls.clear();
	LIST_HEAD(work);
	LIST_HEAD(done);
	list_splice_init(&h.shost.eh_cmd_q, &work);
	// Sense is asked for (the driver answers it with an error) before the ladder.
	EXPECT_FALSE(scsi_eh_get_sense(&work, &done));
	// Drops the "?" entries logged for the REQUEST SENSE commands, so that the string below holds
	// the ladder's calls alone.
	calls.clear();
	scsi_eh_ready_devs(&h.shost, &work, &done);
	// The commands were queued as 5, 3, 5. Target 3 goes first, and target 5 is reset once for
	// both of its commands, each of which is then tested by itself, hence one t5 and two T5.
	EXPECT_EQ(calls, "t3T3t5T5T5");
	EXPECT_TRUE(list_empty(&work));
	for (Unit &u : h.units)
		if (u.sdev.host) {
			EXPECT_TRUE(u.sdev.reset_seen) << u.sdev.id;
		}
	issued.clear();
	scsi_eh_flush_done_q(&done);
	// Online and with retries left: each goes again.
	EXPECT_EQ(issued, "R3R5R5");
	(void)host_log_take();
}
// A restartable unit is started after a host reset, waiting the queue's
// timeout, or 30 s when it has none or no queue.
TEST(ScsiEh, StartUnitWaitsTheQueueTimeout)
{
	const scsi_host_template t = {.queuecommand = ladder_queuecommand, .eh_host_reset_handler = h_host,
				      .skip_settle_delay = 1};
	struct Case {
		const char *name;
		bool queue;
		unsigned int rq_timeout;
		unsigned long want;
	};
	static const Case cases[] = {
		{"queue timeout", true, 7 * HZ, 7 * HZ},
		{"queue without one", true, 0, 30 * HZ},
		{"no queue", false, 0, 30 * HZ},
	};
	for (const Case &c : cases) {
		LadderHost h(&t, {1});
		Unit &u = h.units[0];
		static blkdev_queue q;
		q.rq_timeout = c.rq_timeout;
		u.sdev.request_queue = c.queue ? &q : nullptr;
		u.sdev.allow_restart = 1;
		handler_answer[4] = SUCCESS;
		ready_mask = 0;
		(void)scsi_eh_scmd_add(&u.cmd, 0x1);
		u.cmd.serial_number = 0;	/* finished late: no abort */
		calls.clear();
		stu_waits.clear();
		LIST_HEAD(work);
		LIST_HEAD(done);
		list_splice_init(&h.shost.eh_cmd_q, &work);
		if (!scsi_eh_get_sense(&work, &done) && !scsi_eh_abort_cmds(&work, &done))
			scsi_eh_ready_devs(&h.shost, &work, &done);
		// The first test fails because ready_mask is empty, and the host reset is the only reset
		// handler. The start then sets the unit's bit in the mask, so the second test passes.
		EXPECT_EQ(calls, "T1h1S1T1") << c.name;
		EXPECT_EQ(stu_waits, std::vector<unsigned long>{c.want}) << c.name;
		scsi_eh_flush_done_q(&done);
	}
	(void)host_log_take();
}

// A reset asked for from outside recovery: a kind that fails goes on to the
// next wider one, the units it reached are marked, and the host is let go.
TEST(ScsiEh, ResetProviderWidensOnFailure)
{
	const scsi_host_template t = {.queuecommand = ladder_queuecommand, .eh_device_reset_handler = h_dev,
				      .eh_target_reset_handler = h_tgt, .eh_bus_reset_handler = h_bus,
				      .eh_host_reset_handler = h_host, .skip_settle_delay = 1};
	enum : int { S = SUCCESS, F = FAILED };
	struct Case {
		const char *name;
		int kind;
		int answers[5];
		bool command;		/* one can be had for the unit */
		const char *want_calls;
		int want;
		bool marked[2];		/* units 1 and 2 saw a reset */
	};
	// The kind asked for sets where the climb begins, so narrower handlers are not called even
	// when they would succeed: "target, then bus" has a working device reset that stays unused.
	// Successful device and target resets mark unit 1 alone, bus and host resets mark both units,
	// and failed resets mark none.
	static const Case cases[] = {
		{"device", SCSI_TRY_RESET_DEVICE, {F, S, F, F, F}, true, "d1", S, {true, false}},
		{"device, then target", SCSI_TRY_RESET_DEVICE, {F, F, S, F, F}, true, "d1t1", S, {true, false}},
		{"device up to bus", SCSI_TRY_RESET_DEVICE, {F, F, F, S, F}, true, "d1t1b1", S, {true, true}},
		{"nothing works", SCSI_TRY_RESET_DEVICE, {F, F, F, F, F}, true, "d1t1b1h1", F, {false, false}},
		{"target, then bus", SCSI_TRY_RESET_TARGET, {F, S, F, S, F}, true, "t1b1", S, {true, true}},
		{"bus, then host", SCSI_TRY_RESET_BUS, {F, S, S, F, S}, true, "b1h1", S, {true, true}},
		{"host only", SCSI_TRY_RESET_HOST, {F, S, S, S, F}, true, "h1", F, {false, false}},
		{"unknown kind", 9, {S, S, S, S, S}, true, "", F, {false, false}},
		{"no command", SCSI_TRY_RESET_DEVICE, {S, S, S, S, S}, false, "", F, {false, false}},
	};
	for (const Case &c : cases) {
		LadderHost h(&t, {1, 2});
		init_waitqueue_head(&h.shost.host_wait);
		// Overrides the recovery state set by the constructor, since this kind of reset starts
		// from a running host.
		h.shost.shost_state = SHOST_RUNNING;
		memcpy(handler_answer, c.answers, sizeof(handler_answer));
		static scsi_cmnd reset_cmd;
		reset_cmd = scsi_cmnd{};
		next_command = c.command ? &reset_cmd : nullptr;
		commands_put = 0;
		calls.clear();
		EXPECT_EQ(scsi_reset_provider(&h.units[0].sdev, c.kind), c.want) << c.name;
		EXPECT_EQ(calls, c.want_calls) << c.name;
		// Must hold for the refused cases too: a count left above zero would keep the host held
		// after the call.
		EXPECT_EQ(h.shost.tmf_active, 0u) << c.name;
		EXPECT_EQ(commands_put, c.command ? 1 : 0) << c.name;
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(h.units[i].sdev.reset_seen != 0, c.marked[i]) << c.name << " unit " << i + 1;
			EXPECT_EQ(h.units[i].sdev.expect_unit_attention != 0, c.marked[i]) << c.name << " unit " << i + 1;
		}
	}
	next_command = nullptr;
	(void)host_log_take();
}

// Two users resetting at once: the host stays held while either runs.
scsi_device *nested_sdev;
bool held_after_nested;
// A device reset handler that starts a second reset of the same unit from within the first. The
// inner reset enters this handler again, so nested_sdev is cleared beforehand to stop at one
// level, and it gets a command of its own because the outer one is still in use.
int nested_dev_reset(scsi_cmnd *)
{
	if (scsi_device *sdev = nested_sdev) {
		nested_sdev = nullptr;
		static scsi_cmnd second;
		second = scsi_cmnd{};
		next_command = &second;
		EXPECT_EQ(scsi_reset_provider(sdev, SCSI_TRY_RESET_DEVICE), SUCCESS);
		// Read while the outer reset is still running. The inner one has already let go, so this
		// is true only if the holds are counted and not kept as a single flag: 1, 2, back to 1,
		// and 0 after the outer reset returns.
		held_after_nested = scsi_host_in_recovery(sdev->host);
	}
	return SUCCESS;
}

TEST(ScsiEh, OverlappingResetsHoldTheHost)
{
	const scsi_host_template t = {.queuecommand = ladder_queuecommand, .eh_device_reset_handler = nested_dev_reset,
				      .skip_settle_delay = 1};
	LadderHost h(&t, {1});
	init_waitqueue_head(&h.shost.host_wait);
	h.shost.shost_state = SHOST_RUNNING;
	static scsi_cmnd first;
	first = scsi_cmnd{};
	next_command = &first;
	nested_sdev = &h.units[0].sdev;
	held_after_nested = false;
	EXPECT_EQ(scsi_reset_provider(&h.units[0].sdev, SCSI_TRY_RESET_DEVICE), SUCCESS);
	EXPECT_TRUE(held_after_nested);
	EXPECT_EQ(h.shost.tmf_active, 0u);
	EXPECT_FALSE(scsi_host_in_recovery(&h.shost));
	next_command = nullptr;
	(void)host_log_take();
}
} // namespace
