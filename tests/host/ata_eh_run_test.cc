// The EH run over a fake port and a fake SCSI host: the run's repeat and
// give-up, failed and timed-out commands taken over from SCSI, abort and
// freeze bookkeeping, the fast drain, how failed commands go back to SCSI,
// the link autopsy over scripted internal commands and the speed-down
// step's effects on the device.
#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/completion.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/pci.h"
#include "vorix/libata.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"

namespace {
struct Flushed {
	scsi_cmnd *cmd;
	int retries;
};
struct Env {
	std::vector<scsi_cmnd *> aborted;
	std::vector<Flushed> flushed;
	int port_schedules = 0;
	int mod_timers = 0;
	unsigned long timer_expires = 0;
	int freezes = 0, thaws = 0;
	// Internal commands: the answer for a command, with the data it moves.
	std::function<unsigned int(ata_queued_cmd *qc)> internal;
	std::vector<u8> internal_cmds;
	// Recovery: the actions it was asked for, and its answer.
	std::vector<unsigned int> recover_actions;
	int recover_rc = 0;
	ata_reset_fn_t recover_hardreset = nullptr;
	// Work queued on ata_aux_wq, with its delay.
	std::vector<std::pair<delayed_work *, unsigned long>> queued;
	std::vector<unsigned int> acpi_states;
	int acpi_resumes = 0;
	unsigned long wait_timeout = 0;	/* of the last internal command */
	std::vector<scsi_cmnd *> printed;	/* by SCSI's command printer */
};
Env *env;
}

extern "C" {
unsigned int ioread32(void *) { return 0; }
void scsi_abort_cmd_locked(scsi_cmnd *cmd)
{
	env->aborted.push_back(cmd);
	Scsi_Host *shost = cmd->device->host;
	list_add_tail(&cmd->eh_entry, &shost->eh_cmd_q);
	shost->host_failed++;
}
void scsi_schedule_eh_locked(Scsi_Host *shost)
{
	env->port_schedules++;
	shost->host_eh_scheduled++;
}
void scsi_eh_finish_cmd(scsi_cmnd *cmd, list_head *done_q)
{
	cmd->device->host->host_failed--;
	list_move_tail(&cmd->eh_entry, done_q);
}
void scsi_eh_flush_done_q(list_head *done_q)
{
	while (!list_empty(done_q)) {
		auto *cmd = list_first_entry(done_q, scsi_cmnd, eh_entry);
		list_del_init(&cmd->eh_entry);
		env->flushed.push_back({cmd, cmd->retries});
	}
}
void init_timer_key(timer_list *timer, const char *, void *) { memset(timer, 0, sizeof(*timer)); }
int mod_timer(timer_list *timer, unsigned long expires)
{
	env->mod_timers++;
	env->timer_expires = expires;
	timer->expires = expires;
	return 0;
}
int del_timer_sync(timer_list *) { return 0; }
void msleep(unsigned int ms) { jiffies = jiffies + ms; }
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	env->wait_timeout = timeout;
	return try_wait_for_completion(x) ? 1 : 0;
}
// What the core's parameters and DMA mappings reach for.
const dma_map_ops *dma_ops;
// Pages stand for their own addresses.
page *virt_to_page(const void *p) { return (page *)((uintptr_t)p & ~(uintptr_t)(PAGE_SIZE - 1)); }
void *page_address(const page *p) { return (void *)p; }
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
int param_set_copystring(const char *, param_entry *) { return 0; }
int param_get_string(char *, param_entry *) { return 0; }
void ata_acpi_on_disable(ata_device *) {}
// The firmware's part in power changes: recorded, nothing more.
void ata_acpi_set_state(ata_port *, unsigned int event) { env->acpi_states.push_back(event); }
int ata_acpi_on_suspend(ata_port *) { return 0; }
void ata_acpi_on_resume(ata_port *) { env->acpi_resumes++; }
void ata_port_flush_task(ata_port *) {}
void scsi_print_command(scsi_cmnd *cmd) { env->printed.push_back(cmd); }
void warn_slowpath_null(const char *, int) {}
// Recovery is the reset's business: here it reports what it was asked,
// thaws the port as a reset would, and answers as scripted.
int ata_eh_recover(ata_port *ap, ata_prereset_fn_t, ata_reset_fn_t, ata_reset_fn_t hardreset, ata_postreset_fn_t,
		   ata_link **)
{
	env->recover_hardreset = hardreset;
	ata_eh_context *ehc = &ap->link.eh_ctx;
	env->recover_actions.push_back(ehc->info.action | ehc->info.dev_action[0]);
	if (ehc->info.action & ATA_EH_RESET) {
		ata_eh_about_to_do(&ap->link, nullptr, ATA_EH_RESET);
		ata_eh_thaw_port(ap);
		ata_eh_done(&ap->link, nullptr, ATA_EH_RESET);
	}
	return env->recover_rc;
}
int ata_acpi_on_devcfg(ata_device *) { return 0; }
// The protected area and the work queue the core's set-up reaches for.
int libata_ignore_hpa;
int ata_hpa_resize(ata_device *, bool) { return 0; }
workqueue *ata_aux_wq;
workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *) { return nullptr; }
void destroy_workqueue(workqueue *) {}
int queue_delayed_work(workqueue *wq, delayed_work *work, unsigned long delay)
{
	EXPECT_EQ(wq, ata_aux_wq);
	env->queued.push_back({work, delay});
	return 1;
}
}

namespace {
dma_addr_t fake_map_page(device *, page *, unsigned long, size_t, dma_data_direction, dma_attrs *) { return 0x1000; }
int fake_map_sg(device *, sg_entry *sg, int nents, dma_data_direction, dma_attrs *)
{
	for (int i = 0; i < nents; i++) {
		sg[i].dma_addr = 0x1000;
		sg[i].dma_len = sg[i].length;
	}
	return nents;
}
const dma_map_ops fake_dma = {.map_page = fake_map_page, .map_sg = fake_map_sg};

void fake_freeze(ata_port *) { env->freezes++; }
void fake_thaw(ata_port *) { env->thaws++; }
void fake_prep(ata_queued_cmd *) {}
// Internal commands finish at once, as a fast device would.
unsigned int fake_issue(ata_queued_cmd *qc)
{
	if (qc->tag != ATA_TAG_INTERNAL)
		return 0;
	env->internal_cmds.push_back(qc->tf.command);
	qc->err_mask = env->internal ? env->internal(qc) : AC_ERR_DEV;
	ata_qc_complete(qc);
	return 0;
}
void done_fn(ata_queued_cmd *qc) { ata_qc_free(qc); }

int handler_reschedules;	/* -1: always */
int handler_runs;
void counting_handler(ata_port *ap)
{
	handler_runs++;
	if (handler_reschedules < 0 || handler_runs <= handler_reschedules) {
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		ata_port_schedule_eh(ap);
		spin_unlock_irqrestore(ap->lock, flags);
	}
}

struct Port {
	spinlock_t lock;
	ata_port_operations ops = {};
	ata_port ap = {};
	alignas(Scsi_Host) unsigned char shost_mem[sizeof(Scsi_Host) + sizeof(void *)] = {};
	Scsi_Host *shost = reinterpret_cast<Scsi_Host *>(shost_mem);
	scsi_device sdev = {};
	scsi_cmnd cmds[8] = {};
	device dev = {};
	Env e;

	Port()
	{
		env = &e;
		host_log_take();
		spin_lock_init(&lock);
		ops.qc_prep = fake_prep;
		ops.qc_issue = fake_issue;
		ops.freeze = fake_freeze;
		ops.thaw = fake_thaw;
		ops.error_handler = ata_std_error_handler;
		dev.archdata.dma_ops = &fake_dma;
		ap.ops = &ops;
		ap.lock = &lock;
		ap.log_id = 1;
		ap.dev = &dev;
		ap.sata_spd = 2;
		ap.cable = ATA_CBL_SATA;
		ap.link.device[0].ap = &ap;
		ap.link.device[0].class_ = ATA_DEV_ATA;
		ap.link.device[0].pio_mask = 0x1f;
		ap.link.device[0].udma_mask = 0x3f;
		ap.link.device[0].xfer_shift = ATA_SHIFT_UDMA;
		ata_port_eh_init(&ap);
		INIT_LIST_HEAD(&shost->eh_cmd_q);
		shost->host_lock = &lock;
		ata_port *self = &ap;
		memcpy(shost_priv(shost), &self, sizeof(self));
		ap.scsi_host = shost;
		sdev.host = shost;
		for (scsi_cmnd &c : cmds) {
			c.device = &sdev;
			c.allowed = 5;
			c.sense_buffer = c.sense_store;
			INIT_LIST_HEAD(&c.eh_entry);
		}
	}
	// An I/O command in flight on a tag.
	ata_queued_cmd *issue(unsigned int tag, bool ncq = false)
	{
		ata_queued_cmd *qc = &ap.qcmd[tag];
		memset(qc, 0, sizeof(*qc));
		qc->ap = &ap;
		qc->dev = &ap.link.device[0];
		qc->tag = tag;
		qc->scsicmd = &cmds[tag % 8];
		qc->complete_fn = done_fn;
		qc->flags = ATA_QCFLAG_ACTIVE | ATA_QCFLAG_IO;
		qc->tf.command = ncq ? ATA_CMD_FPDMA_READ : ATA_CMD_READ_EXT;
		qc->tf.protocol = ncq ? ATA_PROT_NCQ : ATA_PROT_DMA;
		qc->result_tf.command = ATA_DRDY;
		ap.qc_allocated |= 1u << tag;
		ap.qc_active |= 1u << tag;
		if (ncq)
			ap.sactive |= 1u << tag;
		return qc;
	}
	int retries_flushed(const scsi_cmnd *c) const
	{
		for (const Flushed &f : e.flushed)
			if (f.cmd == c)
				return f.retries;
		return -100;
	}
	void locked(const std::function<void()> &fn)
	{
		unsigned long flags;
		spin_lock_irqsave(&lock, flags);
		fn();
		spin_unlock_irqrestore(&lock, flags);
	}
};

TEST(AtaEhRun, RepeatsWhileRequestsComeInAndGivesUpAfterFiveRuns)
{
	const struct {
		int reschedules, runs;
		bool gives_up;
	} cases[] = {{0, 1, false}, {2, 3, false}, {4, 5, false}, {-1, 5, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reschedules);
		Port p;
		p.ops.error_handler = counting_handler;
		handler_reschedules = c.reschedules;
		handler_runs = 0;
		p.locked([&] { ata_port_schedule_eh(&p.ap); });
		ata_scsi_error(p.shost);
		EXPECT_EQ(handler_runs, c.runs);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("ata1: EH pending after 5 tries, giving up") != std::string::npos, c.gives_up) << log;
		EXPECT_EQ(p.ap.state_flags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS), 0u);
		EXPECT_EQ(p.shost->host_eh_scheduled, 0u);
	}
}

std::vector<unsigned int> actions_seen;
void recording_handler(ata_port *ap)
{
	actions_seen.push_back(ap->link.eh_ctx.info.action);
	counting_handler(ap);
}

// Each round takes over only what was asked since the last one.
TEST(AtaEhRun, EachRoundTakesOverOnlyTheNewRequest)
{
	Port p;
	p.ops.error_handler = recording_handler;
	handler_reschedules = 1;
	handler_runs = 0;
	actions_seen.clear();
	p.locked([&] {
		p.ap.link.eh_request.action = ATA_EH_REVALIDATE;
		ata_port_schedule_eh(&p.ap);
	});
	ata_scsi_error(p.shost);
	EXPECT_EQ(actions_seen, (std::vector<unsigned int>{ATA_EH_REVALIDATE, 0}));
}

void no_work(work_item *) {}

// Devices EH found or lost go to the hot-plug work at the end of the run;
// the first probe's run leaves them to the probe's own scan.
TEST(AtaEhRun, HotplugWorkAfterTheRunButNotAfterTheFirstProbe)
{
	alignas(workqueue *) static unsigned char fake_wq;
	ata_aux_wq = reinterpret_cast<workqueue *>(&fake_wq);
	const struct {
		unsigned int state;
		bool queued;
	} cases[] = {{ATA_PFLAG_SCSI_HOTPLUG, true},
		     {ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_LOADING, false},
		     {ATA_PFLAG_LOADING, false},
		     {0, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.state);
		Port p;
		p.ops.error_handler = counting_handler;
		p.ap.hotplug_task.work.func = no_work;
		handler_reschedules = 0;
		handler_runs = 0;
		p.ap.state_flags = c.state;
		p.locked([&] { ata_port_schedule_eh(&p.ap); });
		ata_scsi_error(p.shost);
		ASSERT_EQ(p.e.queued.size(), c.queued ? 1u : 0u);
		if (c.queued) {
			EXPECT_EQ(p.e.queued[0].first, &p.ap.hotplug_task);
			EXPECT_EQ(p.e.queued[0].second, 0ul);
		}
		EXPECT_EQ(p.ap.state_flags & (ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_LOADING | ATA_PFLAG_EH_IN_PROGRESS), 0u);
	}
	ata_aux_wq = nullptr;
}

TEST(AtaEhRun, TimedOutFailedAndRacedCommandsGoBackToScsi)
{
	Port p;
	// 0: timed out with the device; 1: failed by the device; 2: its
	// completion raced the time-out (no command slot serves it).
	ata_queued_cmd *tmo = p.issue(0);
	ata_queued_cmd *dev_err = p.issue(1);
	dev_err->result_tf.command = ATA_DRDY | ATA_ERR;
	dev_err->result_tf.feature = ATA_UNC;
	p.cmds[1].retries = 1;
	p.locked([&] {
		dev_err->err_mask = AC_ERR_DEV;
		ata_qc_complete(dev_err);
		list_add_tail(&p.cmds[0].eh_entry, &p.shost->eh_cmd_q);
		list_add_tail(&p.cmds[2].eh_entry, &p.shost->eh_cmd_q);
		p.shost->host_failed += 2;
	});
	EXPECT_TRUE(dev_err->flags & ATA_QCFLAG_FAILED);
	EXPECT_TRUE(p.ap.qc_active & 2u) << "a failed command stays with the port until EH";
	ata_scsi_error(p.shost);
	std::string log = host_log_take();

	EXPECT_EQ(p.retries_flushed(&p.cmds[2]), 5) << "raced: no retries left";
	EXPECT_EQ(p.retries_flushed(&p.cmds[0]), 0) << "timed out: retried";
	EXPECT_EQ(p.retries_flushed(&p.cmds[1]), 1) << "media error on a read: retried";
	EXPECT_EQ(p.shost->host_failed, 0u);
	EXPECT_EQ(tmo->flags & ATA_QCFLAG_ACTIVE, 0ul);
	EXPECT_EQ(p.ap.qc_active, 0u);
	EXPECT_EQ(p.ap.qc_allocated, 0u);
	EXPECT_FALSE(ata_port_is_frozen(&p.ap));
	EXPECT_NE(log.find("ata1.00: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x6 frozen\n"), std::string::npos) << log;
	EXPECT_NE(log.find("Emask 0x4 (timeout)"), std::string::npos);
	EXPECT_NE(log.find("Emask 0x9 (media error)"), std::string::npos);
	EXPECT_NE(log.find("ata1: EH complete\n"), std::string::npos);
	EXPECT_EQ(p.e.recover_actions, std::vector<unsigned int>{ATA_EH_RESET}) << "a frozen port is reset, not revalidated";
	EXPECT_EQ(p.e.freezes, 1);
	EXPECT_EQ(p.e.thaws, 1);
}

// The message is a driver-class one: a port that prints none of those
// disables its device quietly.
TEST(AtaEhRun, FailedRecoveryDisablesTheDevice)
{
	for (unsigned int msg_mask : {(unsigned int)ATA_MSG_DRV, 0u}) {
		SCOPED_TRACE(msg_mask);
		Port p;
		p.ap.msg_mask = msg_mask;
		p.e.recover_rc = -EIO;
		ata_queued_cmd *qc = p.issue(0);
		qc->result_tf.command = ATA_BUSY;
		p.locked([&] {
			qc->err_mask = AC_ERR_HSM;
			ata_qc_complete(qc);
		});
		ata_scsi_error(p.shost);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("ata1.00: disabled\n") != std::string::npos, msg_mask != 0) << log;
		EXPECT_EQ(p.ap.link.device[0].class_, (unsigned int)ATA_DEV_ATA_UNSUP);
		EXPECT_EQ(p.ap.link.device[0].udma_mask, 0ul);
		EXPECT_EQ(p.retries_flushed(&p.cmds[0]), 0) << "handed back to SCSI all the same";
		EXPECT_EQ(p.ap.qc_allocated, 0u);
	}
}

TEST(AtaEhRun, AbortFreezeAndThawBookkeeping)
{
	Port p;
	p.issue(0, true);
	p.issue(1, true);
	ata_queued_cmd *failed = p.issue(2, true);
	failed->flags |= ATA_QCFLAG_FAILED;
	int n = -1;
	p.locked([&] { n = ata_port_abort(&p.ap); });
	EXPECT_EQ(n, 2);
	EXPECT_EQ(p.e.aborted.size(), 2u);
	for (unsigned int tag = 0; tag < 3; tag++)
		EXPECT_TRUE(p.ap.qcmd[tag].flags & ATA_QCFLAG_FAILED);
	EXPECT_TRUE(p.ap.state_flags & ATA_PFLAG_EH_PENDING);
	EXPECT_EQ(p.e.port_schedules, 0);
	EXPECT_EQ(p.e.mod_timers, 0) << "aborts do not drain";
	// Nothing left to abort: the port itself is scheduled.
	p.locked([&] { n = ata_port_freeze(&p.ap); });
	EXPECT_EQ(n, 0);
	EXPECT_EQ(p.e.port_schedules, 1);
	EXPECT_EQ(p.e.freezes, 1);
	EXPECT_TRUE(ata_port_is_frozen(&p.ap));
	ata_eh_thaw_port(&p.ap);
	EXPECT_EQ(p.e.thaws, 1);
	EXPECT_FALSE(ata_port_is_frozen(&p.ap));

	// A port still initialising takes no EH request.
	Port q;
	q.ap.state_flags = ATA_PFLAG_INITIALIZING;
	q.locked([&] { ata_port_schedule_eh(&q.ap); });
	EXPECT_EQ(q.ap.state_flags, (unsigned int)ATA_PFLAG_INITIALIZING);
	EXPECT_EQ(q.e.port_schedules, 0);
}

TEST(AtaEhRun, FastDrainTimesOutStalledCommands)
{
	for (bool one_finishes : {false, true}) {
		SCOPED_TRACE(one_finishes);
		Port p;
		jiffies = 1000;
		for (unsigned int tag = 0; tag < 3; tag++)
			p.issue(tag, true);
		ata_queued_cmd *bad = p.issue(3, true);
		p.locked([&] {
			bad->err_mask = AC_ERR_DEV;
			ata_qc_complete(bad);
		});
		EXPECT_EQ(p.ap.drain_count, 3);
		EXPECT_EQ(p.e.mod_timers, 1);
		EXPECT_EQ(p.e.timer_expires, 1000ul + msecs_to_jiffies(3000));
		if (one_finishes)
			p.locked([&] { ata_qc_complete(&p.ap.qcmd[1]); });
		p.ap.fastdrain_timer.function(p.ap.fastdrain_timer.data);
		if (one_finishes) {
			EXPECT_EQ(p.ap.drain_count, 2);
			EXPECT_EQ(p.e.mod_timers, 2);
			EXPECT_FALSE(ata_port_is_frozen(&p.ap));
			EXPECT_EQ(p.ap.qcmd[0].err_mask, 0u);
		} else {
			EXPECT_TRUE(ata_port_is_frozen(&p.ap));
			for (unsigned int tag = 0; tag < 3; tag++) {
				EXPECT_EQ(p.ap.qcmd[tag].err_mask, (unsigned int)AC_ERR_TIMEOUT);
				EXPECT_TRUE(p.ap.qcmd[tag].flags & ATA_QCFLAG_FAILED);
			}
			EXPECT_EQ(p.e.aborted.size(), 4u);
		}
	}
}

TEST(AtaEhRun, FinishRetriesOrCompletes)
{
	const struct {
		const char *name;
		unsigned int err_mask;
		unsigned long flags;
		int retries;
		bool tf_zeroed;
	} cases[] = {
		{"error worth retrying", AC_ERR_DEV, ATA_QCFLAG_RETRY, 2, false},
		{"error not worth retrying", AC_ERR_DEV, 0, 5, false},
		{"no error, sense fetched", 0, ATA_QCFLAG_SENSE_VALID, 5, false},
		{"no error, no sense", 0, 0, 1, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		ata_queued_cmd *qc = p.issue(4);
		qc->flags |= ATA_QCFLAG_FAILED | c.flags;
		qc->err_mask = c.err_mask;
		qc->result_tf.feature = 0x40;
		p.cmds[4].retries = 2;
		p.locked([&] { ata_qc_schedule_eh(qc); });
		ata_eh_finish(&p.ap);
		scsi_eh_flush_done_q(&p.ap.eh_done_q);
		EXPECT_EQ(p.retries_flushed(&p.cmds[4]), c.retries);
		EXPECT_EQ(qc->result_tf.feature == 0, c.tf_zeroed);
		EXPECT_EQ(p.ap.qc_allocated, 0u);
	}
}

// Clearing an action: a device's share spreads the link-wide request to
// every device first; an action taken makes a recovery, unless the run is
// quiet or the action is the slave link's.
TEST(AtaEhRun, ActionBookkeeping)
{
	Port p;
	ata_link slave = {};
	slave.ap = &p.ap;
	p.ap.slave_link = &slave;
	ata_eh_info *ehi = &p.ap.link.eh_request;
	ehi->action = ATA_EH_REVALIDATE | ATA_EH_RESET;
	ata_eh_about_to_do(&p.ap.link, &p.ap.link.device[0], ATA_EH_REVALIDATE);
	EXPECT_EQ(ehi->action, (unsigned int)ATA_EH_RESET);
	EXPECT_EQ(ehi->dev_action[0], 0u);
	EXPECT_EQ(ehi->dev_action[1], (unsigned int)ATA_EH_REVALIDATE);
	EXPECT_TRUE(p.ap.state_flags & ATA_PFLAG_RECOVERED);

	const struct {
		const char *name;
		bool on_slave, quiet, recovered;
	} cases[] = {
		{"host link", false, false, true},
		{"quiet run", false, true, false},
		{"slave link", true, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ata_link *link = c.on_slave ? &slave : &p.ap.link;
		p.ap.state_flags = 0;
		link->eh_ctx.info.flags = c.quiet ? ATA_EHI_QUIET : 0;
		link->eh_request.action = ATA_EH_RESET;
		ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
		EXPECT_EQ(link->eh_request.action, 0u);
		EXPECT_EQ((p.ap.state_flags & ATA_PFLAG_RECOVERED) != 0, c.recovered);
	}
}

// A frozen port takes no new command until EH thaws it, and a data
// protocol with nothing to move fails at issue instead of reaching a device
// that would wait for the data.
TEST(AtaQc, FrozenPortAllocatesNothingAndDatalessDataCommandsFail)
{
	Port p;
	ata_device *dev = &p.ap.link.device[0];
	p.ap.state_flags |= ATA_PFLAG_FROZEN;
	p.locked([&] { EXPECT_EQ(ata_qc_new_init(dev), nullptr); });
	p.ap.state_flags &= ~ATA_PFLAG_FROZEN;
	p.locked([&] {
		for (unsigned int tag = 0; tag < ATA_TAG_INTERNAL; tag++) {
			ata_queued_cmd *qc = ata_qc_new_init(dev);
			ASSERT_NE(qc, nullptr);
			EXPECT_EQ(qc->tag, tag);
			EXPECT_EQ(qc->result_tf.command, ATA_DRDY);
		}
		EXPECT_EQ(ata_qc_new_init(dev), nullptr) << "tag 31 stays for internal commands";
	});

	for (u8 prot : {(u8)ATA_PROT_PIO, (u8)ATA_PROT_DMA, (u8)ATA_PROT_NCQ, (u8)ATAPI_PROT_PIO, (u8)ATAPI_PROT_DMA}) {
		SCOPED_TRACE(prot);
		Port q;
		ata_queued_cmd *qc = nullptr;
		q.locked([&] {
			qc = ata_qc_new_init(&q.ap.link.device[0]);
			ASSERT_NE(qc, nullptr);
			qc->tf.protocol = prot;
			qc->complete_fn = done_fn;
			ata_qc_issue(qc);
		});
		EXPECT_EQ(qc->err_mask, (unsigned int)AC_ERR_SYSTEM);
		EXPECT_TRUE(qc->flags & ATA_QCFLAG_FAILED) << "handed to EH";
		EXPECT_TRUE(q.ap.state_flags & ATA_PFLAG_EH_PENDING);
		host_log_take();
	}
}

// An internal command EH aborts carries no error bits of its own: it is
// still a failure, a device error when the status says so.
TEST(AtaQc, AbortedInternalCommandReportsAFailure)
{
	const struct {
		u8 status;
		unsigned int mask, want;
	} cases[] = {
		{ATA_DRDY | 0x10 | ATA_ERR, 0, AC_ERR_DEV},
		{ATA_DRDY | 0x10, 0, AC_ERR_OTHER},
		{ATA_DRDY | ATA_DF, 0, AC_ERR_DEV},
		{ATA_DRDY | ATA_ERR, AC_ERR_TIMEOUT, AC_ERR_TIMEOUT | AC_ERR_DEV},
		{ATA_DRDY, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		SCOPED_TRACE(c.mask);
		Port p;
		p.e.internal = [&](ata_queued_cmd *qc) {
			qc->result_tf.command = c.status;
			qc->err_mask = c.mask;
			EXPECT_EQ(ata_port_abort(qc->ap), 1);
			return c.mask;
		};
		ata_device *dev = &p.ap.link.device[0];
		ata_taskfile tf;
		ata_tf_reset(dev, &tf);
		tf.command = ATA_CMD_SET_FEATURES;
		tf.protocol = ATA_PROT_NODATA;
		EXPECT_EQ(ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0), c.want);
		EXPECT_EQ(tf.command, c.status);
		EXPECT_EQ(p.ap.qc_allocated, 0u);
		host_log_take();
	}
}

// An internal command waits as long as its caller says, else as long as
// "libata.ata_probe_timeout" says, else as its command's ladder says.
TEST(AtaQc, InternalCommandTimeouts)
{
	const struct {
		int probe_timeout;
		unsigned long given, waited;
	} cases[] = {
		{0, 0, msecs_to_jiffies(5000)},
		{7, 0, msecs_to_jiffies(7000)},
		{7, 123, 123},
		{0, 123, 123},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.probe_timeout);
		SCOPED_TRACE(c.given);
		Port p;
		p.e.internal = [](ata_queued_cmd *) { return 0u; };
		ata_probe_timeout = c.probe_timeout;
		ata_device *dev = &p.ap.link.device[0];
		ata_taskfile tf;
		ata_tf_reset(dev, &tf);
		tf.command = ATA_CMD_ID_ATA;
		tf.protocol = ATA_PROT_NODATA;
		EXPECT_EQ(ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, c.given), 0u);
		EXPECT_EQ(p.e.wait_timeout, c.waited);
	}
	ata_probe_timeout = 0;
}

unsigned int silent_issue(ata_queued_cmd *) { return 0; }

// An internal command the device never answers: the time-out class, the
// next try's longer wait, the commands EH holds as they were, and the
// message when the port prints warnings.
TEST(AtaQc, InternalCommandTimesOut)
{
	for (unsigned int msg_mask : {0u, (unsigned int)ATA_MSG_WARN}) {
		SCOPED_TRACE(msg_mask);
		Port p;
		p.ops.qc_issue = silent_issue;
		p.ap.msg_mask = msg_mask;
		p.issue(3);
		p.ap.qcmd[3].flags |= ATA_QCFLAG_FAILED;
		ata_device *dev = &p.ap.link.device[0];
		ata_taskfile tf;
		ata_tf_reset(dev, &tf);
		tf.command = ATA_CMD_ID_ATA;
		tf.protocol = ATA_PROT_NODATA;
		host_log_take();
		EXPECT_EQ(ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0), (unsigned int)AC_ERR_TIMEOUT);
		EXPECT_EQ(p.e.wait_timeout, msecs_to_jiffies(5000));
		EXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 10000ul);
		EXPECT_EQ(p.ap.qc_active, 1u << 3);
		EXPECT_EQ(p.ap.qc_allocated, 1u << 3);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("ata1.00: qc timeout (cmd 0xec)") != std::string::npos, msg_mask != 0) << log;
	}
}

u32 sctl_reg;
int sctl_read(ata_link *, unsigned int reg, u32 *val)
{
	*val = reg == SCR_CONTROL ? sctl_reg : 0;
	return 0;
}
int sctl_write(ata_link *, unsigned int reg, u32 val)
{
	if (reg == SCR_CONTROL)
		sctl_reg = val;
	return 0;
}
int own_hardreset(ata_link *, unsigned int *, unsigned long) { return 0; }

// The standard hardreset needs SControl: a port without status registers
// recovers without it; a driver's own hardreset is always passed on.
TEST(AtaEhRun, StandardHandlerDropsTheStandardHardresetWithoutRegisters)
{
	const struct {
		const char *name;
		ata_reset_fn_t hardreset;
		bool registers;
		ata_reset_fn_t passed;
	} cases[] = {
		{"standard, registers", sata_std_hardreset, true, sata_std_hardreset},
		{"standard, no registers", sata_std_hardreset, false, nullptr},
		{"own, no registers", own_hardreset, false, own_hardreset},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		p.ops.hardreset = c.hardreset;
		if (c.registers) {
			p.ap.flags |= ATA_FLAG_SATA;
			p.ops.scr_read = sctl_read;
		}
		p.e.recover_hardreset = own_hardreset == c.passed ? nullptr : own_hardreset;
		p.locked([&] { ata_port_schedule_eh(&p.ap); });
		ata_scsi_error(p.shost);
		EXPECT_EQ(p.e.recover_hardreset, c.passed);
	}
}

// Unloading gives the link the SControl the firmware left (no reset
// request in it) and the devices up; the port stays frozen and the
// handler is not called.
TEST(AtaEhRun, UnloadRestoresSControlAndGivesTheDevicesUp)
{
	Port p;
	p.ap.flags |= ATA_FLAG_SATA;
	p.ops.scr_read = sctl_read;
	p.ops.scr_write = sctl_write;
	p.ops.error_handler = counting_handler;
	handler_reschedules = 0;
	handler_runs = 0;
	sctl_reg = 0x321;
	(void)sata_link_init_spd(&p.ap.link);
	// The firmware's 3.0 Gbps is the limit every new device starts from.
	EXPECT_EQ(p.ap.hw_spd_limit, 2u);
	sctl_reg = 0x304;	/* what recovery left */
	p.locked([&] {
		p.ap.state_flags |= ATA_PFLAG_UNLOADING;
		ata_port_schedule_eh(&p.ap);
	});
	ata_scsi_error(p.shost);
	EXPECT_EQ(sctl_reg, 0x320u);
	EXPECT_EQ(handler_runs, 0);
	EXPECT_EQ(p.ap.link.device[0].class_, (unsigned int)ATA_DEV_ATA_UNSUP);
	EXPECT_TRUE(ata_port_is_frozen(&p.ap));
	EXPECT_TRUE(p.ap.state_flags & ATA_PFLAG_UNLOADED);
	EXPECT_FALSE(p.ap.state_flags & ATA_PFLAG_EH_PENDING);
}

u8 ncq_log_byte0 = 5;	/* NQ and the tag */

// READ LOG EXT of the queued-error page naming tag 5 with an unrecoverable read.
unsigned int ncq_log_tag5(ata_queued_cmd *qc)
{
	if (qc->tf.command != ATA_CMD_READ_LOG_EXT)
		return AC_ERR_DEV;
	u8 *log = (u8 *)sg_virt(qc->sg);
	memset(log, 0, ATA_SECT_SIZE);
	log[0] = ncq_log_byte0;
	log[2] = ATA_DRDY | ATA_ERR;
	log[3] = ATA_UNC;
	log[4] = 0x10;
	u8 sum = 0;
	for (int i = 0; i < 511; i++)
		sum += log[i];
	log[511] = (u8)-sum;
	return 0;
}

TEST(AtaEhAutopsy, QueuedErrorLogNamesTheFailedCommand)
{
	Port p;
	u8 log[ATA_SECT_SIZE];
	p.ap.ncq_log = log;
	p.e.internal = ncq_log_tag5;
	ata_queued_cmd *q3 = p.issue(3, true), *q5 = p.issue(5, true);
	p.cmds[3].retries = 2;
	p.cmds[5].retries = 2;
	p.locked([&] {
		p.ap.link.eh_request.err_mask |= AC_ERR_DEV;
		ata_port_abort(&p.ap);
	});
	ata_scsi_error(p.shost);
	std::string log_text = host_log_take();
	EXPECT_EQ(p.e.internal_cmds, std::vector<u8>{ATA_CMD_READ_LOG_EXT});
	EXPECT_EQ(q5->err_mask, (unsigned int)(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_NCQ));
	EXPECT_EQ(q3->err_mask, 0u);
	EXPECT_NE(log_text.find("Emask 0x409 (media error) <F>"), std::string::npos) << log_text;
	EXPECT_EQ(p.retries_flushed(&p.cmds[3]), 1) << "an innocent command is retried without spending a retry";
	EXPECT_EQ(p.retries_flushed(&p.cmds[5]), 2);
	EXPECT_EQ(p.e.recover_actions, std::vector<unsigned int>{ATA_EH_REVALIDATE});
}

// A log that names no outstanding command leaves the link's device error
// on every failed command, none of them marked as the failing one.
TEST(AtaEhAutopsy, QueuedErrorLogNamingNoActiveCommand)
{
	const struct {
		u8 byte0;
		const char *message;
	} cases[] = {
		{7, "ata1: log page 10h reported inactive tag 7\n"},
		{0x85, "ata1: failed to read log page 10h (errno=-2)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		Port p;
		u8 log[ATA_SECT_SIZE];
		p.ap.ncq_log = log;
		p.e.internal = ncq_log_tag5;
		ncq_log_byte0 = c.byte0;
		ata_queued_cmd *q0 = p.issue(0, true), *q5 = p.issue(5, true);
		q0->flags |= ATA_QCFLAG_FAILED;
		q5->flags |= ATA_QCFLAG_FAILED;
		p.ap.link.eh_ctx.info.err_mask = AC_ERR_DEV;
		ata_eh_link_autopsy(&p.ap.link);
		ncq_log_byte0 = 5;
		std::string text = host_log_take();
		EXPECT_NE(text.find(c.message), std::string::npos) << text;
		EXPECT_EQ(q0->err_mask, (unsigned int)AC_ERR_DEV);
		EXPECT_EQ(q5->err_mask, (unsigned int)AC_ERR_DEV);
	}
}

// The log is read only for a device error of queued commands on a live
// port that no driver analysed already.
TEST(AtaEhAutopsy, QueuedErrorLogReadOnlyWhenItCanHelp)
{
	const struct {
		const char *name;
		bool ncq, analysed, frozen;
		unsigned int link_err;
		bool read;
	} cases[] = {
		{"queued device error", true, false, false, AC_ERR_DEV, true},
		{"not queued", false, false, false, AC_ERR_DEV, false},
		{"driver analysed it", true, true, false, AC_ERR_DEV, false},
		{"port frozen", true, false, true, AC_ERR_DEV, false},
		{"no device error", true, false, false, AC_ERR_HSM, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		u8 log[ATA_SECT_SIZE];
		p.ap.ncq_log = log;
		p.e.internal = ncq_log_tag5;
		ata_queued_cmd *qc = p.issue(5, c.ncq);
		qc->flags |= ATA_QCFLAG_FAILED;
		if (c.analysed)
			qc->err_mask = AC_ERR_DEV;
		if (c.frozen)
			p.ap.state_flags |= ATA_PFLAG_FROZEN;
		p.ap.link.eh_ctx.info.err_mask = c.link_err;
		ata_eh_analyze_ncq_error(&p.ap.link);
		EXPECT_EQ(p.e.internal_cmds, c.read ? std::vector<u8>{ATA_CMD_READ_LOG_EXT} : std::vector<u8>{});
	}
}

TEST(AtaEhAutopsy, FailedCommandVerdicts)
{
	struct Case {
		const char *name;
		unsigned int dev_class;
		bool io;
		u8 status, error;
		std::function<unsigned int(ata_queued_cmd *)> internal;
		unsigned int err_mask;
		bool retry, sense_valid;
		unsigned int action, dev_action;
		bool frozen = false;
	};
	auto sense_ok = [](ata_queued_cmd *qc) -> unsigned int {
		if (qc->tf.command != ATA_CMD_PACKET || qc->cdb[0] != 0x03)
			return AC_ERR_DEV;
		return 0;
	};
	const Case cases[] = {
		{"SET FEATURES rejected", ATA_DEV_ATA, false, ATA_DRDY | ATA_ERR, ATA_ABORTED, nullptr, AC_ERR_DEV, false,
		 false, 0, 0},
		{"read with a bad CRC", ATA_DEV_ATA, true, ATA_DRDY | ATA_ERR, ATA_ICRC | ATA_ABORTED, nullptr,
		 AC_ERR_ATA_BUS, true, false, ATA_EH_RESET, ATA_EH_REVALIDATE},
		{"device stuck busy", ATA_DEV_ATA, true, ATA_BUSY, 0, nullptr, AC_ERR_HSM, true, false, ATA_EH_RESET, 0},
		{"media error on a read", ATA_DEV_ATA, true, ATA_DRDY | ATA_ERR, ATA_UNC, nullptr, AC_ERR_DEV | AC_ERR_MEDIA,
		 true, false, 0, ATA_EH_REVALIDATE},
		{"packet command with sense", ATA_DEV_ATAPI, false, ATA_DRDY | ATA_ERR, 0x20, sense_ok, 0, true, true, 0,
		 0},
		{"SET FEATURES with a bad CRC", ATA_DEV_ATA, false, ATA_DRDY | ATA_ERR, ATA_ICRC | ATA_ABORTED, nullptr,
		 AC_ERR_ATA_BUS, true, false, ATA_EH_RESET, ATA_EH_REVALIDATE},
		{"packet command on a frozen port: no sense fetched", ATA_DEV_ATAPI, false, ATA_DRDY | ATA_ERR, 0x20,
		 sense_ok, AC_ERR_DEV, false, false, ATA_EH_RESET, 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		p.ap.link.device[0].class_ = c.dev_class;
		p.e.internal = c.internal;
		ata_queued_cmd *qc = p.issue(0);
		if (!c.io)
			qc->flags &= ~ATA_QCFLAG_IO;
		qc->result_tf.command = c.status;
		qc->result_tf.feature = c.error;
		qc->flags |= ATA_QCFLAG_FAILED;
		if (c.frozen)
			p.ap.state_flags |= ATA_PFLAG_FROZEN;
		ata_eh_context *ehc = &p.ap.link.eh_ctx;
		ata_eh_link_autopsy(&p.ap.link);
		EXPECT_EQ(qc->err_mask, c.err_mask);
		EXPECT_EQ((qc->flags & ATA_QCFLAG_RETRY) != 0, c.retry);
		EXPECT_EQ((qc->flags & ATA_QCFLAG_SENSE_VALID) != 0, c.sense_valid);
		EXPECT_EQ(ehc->info.action & ATA_EH_RESET, c.action);
		EXPECT_EQ(ehc->info.dev_action[0], c.dev_action);
		if (c.sense_valid) {
			EXPECT_EQ(p.cmds[0].sense_buffer[0], 0x70);
			EXPECT_EQ(p.cmds[0].sense_buffer[2], 2) << "the error register's sense key pre-fills the buffer";
		}
	}
}

// A failure while the device's transfer mode is unverified is recorded as
// a dubious transfer.
TEST(AtaEhAutopsy, UnverifiedModeMakesTheTransferDubious)
{
	for (bool unverified : {false, true}) {
		SCOPED_TRACE(unverified);
		Port p;
		ata_device *dev = &p.ap.link.device[0];
		dev->flags = unverified ? ATA_DFLAG_DUBIOUS_XFER : 0;
		ata_queued_cmd *qc = p.issue(0);
		qc->flags |= ATA_QCFLAG_FAILED;
		qc->err_mask = AC_ERR_TIMEOUT;
		ata_eh_link_autopsy(&p.ap.link);
		ata_ering_entry *top = ata_ering_top(&dev->error_ring);
		ASSERT_NE(top, nullptr);
		EXPECT_EQ(top->eflags, unverified ? ATA_EFLAG_IS_IO | ATA_EFLAG_DUBIOUS_XFER : ATA_EFLAG_IS_IO);
	}
}

// REQUEST SENSE goes by DMA where the port moves PIO through DMA, else by
// PIO with a byte-count limit; a device that cannot answer still leaves a
// fixed-format sense with the default key. It is addressed to the device
// asked for, the second one too.
TEST(AtaEhAutopsy, PacketSenseFetch)
{
	for (unsigned int devno : {0u, 1u})
	for (bool pio_dma : {false, true}) {
		SCOPED_TRACE(pio_dma);
		SCOPED_TRACE(devno);
		Port p;
		ata_device *dev = &p.ap.link.device[devno];
		dev->ap = &p.ap;
		dev->devno = devno;
		dev->class_ = ATA_DEV_ATAPI;
		if (pio_dma)
			p.ap.flags |= ATA_FLAG_PIO_DMA;
		ata_taskfile sent = {};
		u8 cdb0 = 0xff, cdb4 = 0;
		p.e.internal = [&](ata_queued_cmd *qc) -> unsigned int {
			sent = qc->tf;
			cdb0 = qc->cdb[0];
			cdb4 = qc->cdb[4];
			return AC_ERR_DEV;
		};
		u8 sense[96];
		memset(sense, 0xee, sizeof(sense));
		EXPECT_EQ(atapi_eh_request_sense(dev, sense, 5), (unsigned int)AC_ERR_DEV);
		EXPECT_EQ(sent.command, ATA_CMD_PACKET);
		EXPECT_EQ(sent.device, devno ? 0xb0 : 0xa0);
		EXPECT_EQ(cdb0, 0x03);
		EXPECT_EQ(cdb4, 96);
		EXPECT_EQ(sent.protocol, pio_dma ? ATAPI_PROT_DMA : ATAPI_PROT_PIO);
		EXPECT_EQ(sent.feature & 1, pio_dma ? 1 : 0);
		EXPECT_EQ(sent.lba_mid | sent.lba_high << 8, pio_dma ? 0 : 96);
		EXPECT_EQ(sense[0], 0x70);
		EXPECT_EQ(sense[2], 5);
		EXPECT_EQ(sense[95], 0);
	}
}

TEST(AtaEhAutopsy, ReportSkipsQuietDeviceErrors)
{
	const struct {
		const char *name;
		unsigned long flags;
		unsigned int err_mask;
		bool quiet;
	} cases[] = {
		{"quiet pass-through with a device error", ATA_QCFLAG_QUIET, AC_ERR_DEV, true},
		{"answered with its sense", ATA_QCFLAG_SENSE_VALID, 0, true},
		{"device error", 0, AC_ERR_DEV, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool quiet = c.quiet;
		Port p;
		ata_queued_cmd *qc = p.issue(0);
		qc->flags |= ATA_QCFLAG_FAILED | c.flags;
		qc->err_mask = c.err_mask;
		p.ap.eh_runs_left = ATA_EH_MAX_TRIES;
		ata_eh_report(&p.ap);
		std::string log = host_log_take();
		EXPECT_EQ(log.empty(), quiet) << log;
		if (!quiet) {
			EXPECT_NE(log.find("ata1: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x0\n"), std::string::npos);
		}
	}
}

// The header names a frozen port and, in a repeated run, the runs left.
TEST(AtaEhAutopsy, ReportHeaderExtras)
{
	const struct {
		int runs_left;
		bool frozen;
		const char *header;
	} cases[] = {
		{ATA_EH_MAX_TRIES, false, "action 0x6\n"},
		{3, false, "action 0x6 t3\n"},
		{1, true, "action 0x6 frozen t1\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.header);
		Port p;
		p.ap.eh_runs_left = c.runs_left;
		if (c.frozen)
			p.ap.state_flags |= ATA_PFLAG_FROZEN;
		p.ap.link.eh_ctx.info.err_mask = AC_ERR_ATA_BUS;
		p.ap.link.eh_ctx.info.action = ATA_EH_RESET;
		ata_eh_report(&p.ap);
		std::string log = host_log_take();
		EXPECT_NE(log.find(std::string("ata1: exception Emask 0x10 SAct 0x0 SErr 0x0 ") + c.header),
			  std::string::npos)
			<< log;
	}
	// The description follows, as an error of the link or news of the device.
	for (bool of_dev : {false, true}) {
		SCOPED_TRACE(of_dev);
		Port p;
		p.ap.eh_runs_left = ATA_EH_MAX_TRIES;
		p.ap.link.eh_ctx.info.err_mask = AC_ERR_HSM;
		p.ap.link.eh_ctx.info.dev = of_dev ? &p.ap.link.device[0] : nullptr;
		ata_ehi_push_desc(&p.ap.link.eh_ctx.info, "irq_stat 0x%08x", 0x10u);
		ata_eh_report(&p.ap);
		std::string log = host_log_take();
		EXPECT_NE(log.find(of_dev ? "<6>ata1.00: irq_stat 0x00000010\n" : "<3>ata1: irq_stat 0x00000010\n"),
			  std::string::npos)
			<< log;
	}
}

// A failed packet command SCSI sent is named by SCSI's printer; one of
// EH's own shows its CDB in the command line.
TEST(AtaEhAutopsy, ReportNamesPacketCommands)
{
	for (bool from_scsi : {true, false}) {
		SCOPED_TRACE(from_scsi);
		Port p;
		p.ap.link.device[0].class_ = ATA_DEV_ATAPI;
		ata_queued_cmd *qc = p.issue(0);
		if (!from_scsi)
			qc->scsicmd = nullptr;
		qc->tf.command = ATA_CMD_PACKET;
		qc->tf.protocol = ATAPI_PROT_NODATA;
		qc->dma_dir = DMA_NONE;
		qc->cdb[0] = 0x1b;
		qc->flags |= ATA_QCFLAG_FAILED;
		qc->err_mask = AC_ERR_TIMEOUT;
		p.ap.eh_runs_left = ATA_EH_MAX_TRIES;
		ata_eh_report(&p.ap);
		std::string log = host_log_take();
		EXPECT_EQ(p.e.printed, from_scsi ? std::vector<scsi_cmnd *>{&p.cmds[0]} : std::vector<scsi_cmnd *>{});
		EXPECT_EQ(log.find("cdb 1b 00") != std::string::npos, !from_scsi) << log;
		EXPECT_EQ(log.find("failed command"), std::string::npos) << log;
		EXPECT_NE(log.find("Emask 0x4 (timeout)"), std::string::npos) << log;
	}
}

int scr_unsupported(ata_link *, unsigned int, u32 *) { return -EOPNOTSUPP; }
int scr_broken(ata_link *, unsigned int, u32 *) { return -EIO; }
int scr_phy_changed(ata_link *, unsigned int reg, u32 *val)
{
	*val = reg == SCR_ERROR ? SERR_PHYRDY_CHG : 0;
	return 0;
}

int scr_cleared(ata_link *, unsigned int, u32 *val)
{
	*val = 0;
	return 0;
}

TEST(AtaEhAutopsy, SErrorRead)
{
	const struct {
		const char *name;
		int (*scr)(ata_link *, unsigned int, u32 *);
		u32 collected;	/* by the interrupt handler, which cleared the register */
		unsigned int err_mask, action, probe, flags;
	} cases[] = {
		{"not supported", scr_unsupported, 0, 0, 0, 0, 0},
		{"read fails", scr_broken, 0, AC_ERR_OTHER, ATA_EH_RESET, 3, 0},
		{"PHY ready changed", scr_phy_changed, 0, AC_ERR_ATA_BUS, ATA_EH_RESET | ATA_EH_ENABLE_LINK, 3,
		 ATA_EHI_HOTPLUGGED},
		{"data error collected", scr_cleared, SERR_DATA, AC_ERR_ATA_BUS, ATA_EH_RESET, 0, 0},
		{"protocol and internal errors collected", scr_cleared, SERR_PROTOCOL | SERR_INTERNAL,
		 AC_ERR_HSM | AC_ERR_SYSTEM, ATA_EH_RESET, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		p.ops.scr_read = c.scr;
		p.ap.link.device[0].class_ = ATA_DEV_NONE;
		p.ap.link.eh_ctx.info.serror = c.collected;
		ata_eh_link_autopsy(&p.ap.link);
		const ata_eh_info &i = p.ap.link.eh_ctx.info;
		EXPECT_EQ(i.err_mask, c.err_mask);
		EXPECT_EQ(i.action, c.action);
		EXPECT_EQ(i.probe_devs, c.probe);
		EXPECT_EQ(i.flags, c.flags);
	}
}

// SStatus of a link that runs at the port's recorded speed.
int link_at_its_speed(ata_link *link, unsigned int reg, u32 *val)
{
	*val = reg == SCR_STATUS ? 0x3 | link->ap->sata_spd << 4 : 0;
	return 0;
}

int link_offline(ata_link *, unsigned int reg, u32 *val)
{
	*val = reg == SCR_STATUS ? 0x20 : 0;
	return 0;
}

int scr_slave_phy_changed(ata_link *link, unsigned int reg, u32 *val)
{
	*val = reg == SCR_ERROR && link->pmp == 1 ? SERR_PHYRDY_CHG : 0;
	return 0;
}

// The slave link's findings go to the host link, which recovers both; the
// slave's own context is left with nothing to do.
TEST(AtaEhAutopsy, SlaveLinkFindingsMoveToTheHostLink)
{
	Port p;
	ata_link slave = {};
	slave.ap = &p.ap;
	slave.pmp = 1;
	p.ap.slave_link = &slave;
	p.ops.scr_read = scr_slave_phy_changed;
	p.ap.link.device[0].class_ = ATA_DEV_ATA;
	p.ap.link.device[1].class_ = ATA_DEV_NONE;
	// A media error of device 0: the host link's, not touched by the
	// slave link's bus error.
	ata_queued_cmd *qc = p.issue(0);
	qc->result_tf.command = ATA_DRDY | ATA_ERR;
	qc->result_tf.feature = ATA_UNC;
	qc->flags |= ATA_QCFLAG_FAILED;
	// What the slave link's device was to get goes with the rest.
	slave.eh_ctx.info.dev_action[1] = ATA_EH_REVALIDATE;
	ata_eh_autopsy(&p.ap);
	EXPECT_EQ(qc->err_mask, (unsigned)(AC_ERR_DEV | AC_ERR_MEDIA));
	const ata_eh_info &m = p.ap.link.eh_ctx.info, &s = slave.eh_ctx.info;
	EXPECT_EQ(m.dev_action[1], (unsigned)ATA_EH_REVALIDATE);
	EXPECT_EQ(s.dev_action[1], 0u);
	EXPECT_EQ(m.action & (ATA_EH_RESET | ATA_EH_ENABLE_LINK), (unsigned)(ATA_EH_RESET | ATA_EH_ENABLE_LINK));
	EXPECT_TRUE(m.flags & ATA_EHI_HOTPLUGGED);
	EXPECT_EQ(s.action, 0u);
	EXPECT_EQ(m.serror, 0u);
	EXPECT_EQ(s.serror, (u32)SERR_PHYRDY_CHG);
	// Each link reports its own: the host link its command, the slave
	// link what its registers showed.
	host_log_take();
	ata_eh_report(&p.ap);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<3>ata1.00: failed command: READ DMA EXT"), std::string::npos) << log;
	EXPECT_NE(log.find("<6>ata1.01: exception Emask 0x10 SAct 0x0 SErr 0x10000 action 0x0"), std::string::npos) << log;
	EXPECT_NE(log.find("<6>ata1.01: SError: { PHYRdyChg }"), std::string::npos) << log;
	// The run takes the slave link's request over like the host link's,
	// and leaves neither behind.
	Port r;
	ata_link slave3 = {};
	slave3.ap = &r.ap;
	slave3.pmp = 1;
	r.ap.slave_link = &slave3;
	r.ops.error_handler = counting_handler;
	handler_reschedules = 0;
	handler_runs = 0;
	r.locked([&] {
		slave3.eh_request.action = ATA_EH_RESET;
		slave3.eh_ctx.tries[0] = 7;
		ata_port_schedule_eh(&r.ap);
	});
	ata_scsi_error(r.shost);
	EXPECT_EQ(slave3.eh_ctx.info.action, (unsigned int)ATA_EH_RESET);
	EXPECT_EQ(slave3.eh_ctx.tries[0], 0);
	EXPECT_EQ(slave3.eh_request.action, 0u);
	// A request still coming in when EH gives up is dropped on both links.
	r.ops.error_handler = [](ata_port *ap) {
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		ap->slave_link->eh_request.action |= ATA_EH_RESET;
		ata_port_schedule_eh(ap);
		spin_unlock_irqrestore(ap->lock, flags);
	};
	r.locked([&] { ata_port_schedule_eh(&r.ap); });
	ata_scsi_error(r.shost);
	EXPECT_NE(host_log_take().find("giving up"), std::string::npos);
	EXPECT_EQ(slave3.eh_request.action, 0u);
	// A quiet run stays quiet on the slave link too.
	Port q;
	ata_link slave2 = {};
	slave2.ap = &q.ap;
	slave2.pmp = 1;
	q.ap.slave_link = &slave2;
	q.ops.scr_read = scr_slave_phy_changed;
	q.ap.link.eh_ctx.info.flags = ATA_EHI_NO_AUTOPSY;
	ata_eh_autopsy(&q.ap);
	EXPECT_EQ(q.ap.link.eh_ctx.info.action, 0u);
	EXPECT_EQ(slave2.eh_ctx.info.serror, 0u);
}

TEST(AtaEhSpeedDown, LinkSpeedLimitSteps)
{
	using scr_fn = int (*)(ata_link *, unsigned int, u32 *);
	const struct {
		const char *name;
		scr_fn scr;
		unsigned int sata_spd, limit_before, spd_limit_arg;
		int rc;
		unsigned int limit_after;
		const char *msg;
	} cases[] = {
		{"no status registers", nullptr, 2, 0, 0, -EOPNOTSUPP, 0, ""},
		{"3.0 Gbps allowed and running: 1.5", link_at_its_speed, 2, 2, 0, 0, 1,
		 "<4>ata1: limiting SATA link speed to 1.5 Gbps\n"},
		{"only 1.5 allowed: nothing lower", link_at_its_speed, 1, 1, 0, -EINVAL, 1, ""},
		{"no limit at 6.0 Gbps: 3.0", link_at_its_speed, 3, 0, 0, 0, 2,
		 "<4>ata1: limiting SATA link speed to 3.0 Gbps\n"},
		{"no limit, asked for 1.5", link_at_its_speed, 3, 0, 1, 0, 1,
		 "<4>ata1: limiting SATA link speed to 1.5 Gbps\n"},
		{"offline: below the speed last seen", link_offline, 3, 0, 0, 0, 2,
		 "<4>ata1: limiting SATA link speed to 3.0 Gbps\n"},
		{"no limit at 1.5 Gbps: held at 1.5", link_at_its_speed, 1, 0, 0, 0, 1,
		 "<4>ata1: limiting SATA link speed to 1.5 Gbps\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		p.ap.flags |= ATA_FLAG_SATA;
		p.ops.scr_read = c.scr;
		p.ap.sata_spd = c.sata_spd;
		p.ap.spd_limit = c.limit_before;
		host_log_take();
		EXPECT_EQ(sata_down_spd_limit(&p.ap.link, c.spd_limit_arg), c.rc);
		EXPECT_EQ(p.ap.spd_limit, c.limit_after);
		EXPECT_EQ(host_log_take(), c.msg);
	}
	// Twice from 3.0 Gbps with 3.0 allowed: the second has nowhere to go.
	Port p;
	p.ap.flags |= ATA_FLAG_SATA;
	p.ops.scr_read = link_at_its_speed;
	p.ap.sata_spd = 2;
	p.ap.spd_limit = 2;
	EXPECT_EQ(sata_down_spd_limit(&p.ap.link, 0), 0);
	EXPECT_EQ(sata_down_spd_limit(&p.ap.link, 0), -EINVAL);
}

TEST(AtaEhSpeedDown, StepActsOnTheVerdict)
{
	const unsigned int DUB = ATA_EFLAG_DUBIOUS_XFER, IO = ATA_EFLAG_IS_IO;
	struct Case {
		const char *name;
		unsigned int dev_class, sata_spd, dev_flags, spdn_cnt;
		std::vector<unsigned int> earlier;	/* err_mask of each earlier failure */
		unsigned int eflags, err_mask;
		unsigned int action, flags_after, spd_limit, udma_after, spdn_after;
		bool ring_kept;
		const char *msg;
		unsigned int limit_before = 0;
	};
	const Case cases[] = {
		{"two dubious time-outs: NCQ off", ATA_DEV_ATA, 2, ATA_DFLAG_NCQ, 0, {AC_ERR_TIMEOUT}, DUB | IO,
		 AC_ERR_TIMEOUT, 0, ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF, 0, 0x3f, 0, true,
		 "<4>ata1.00: NCQ disabled due to excessive errors\n"},
		{"two dubious time-outs, NCQ already off: link slower", ATA_DEV_ATA, 2, ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF, 0,
		 {AC_ERR_TIMEOUT}, DUB | IO, AC_ERR_TIMEOUT, ATA_EH_RESET, ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF, 1, 0x3f, 0, true,
		 "<4>ata1: limiting SATA link speed to 1.5 Gbps\n"},
		{"four bus errors: link slower, history cleared", ATA_DEV_ATA, 2, 0, 0,
		 {AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS}, IO, AC_ERR_ATA_BUS, ATA_EH_RESET, 0, 1, 0x3f, 0, false,
		 "<4>ata1: limiting SATA link speed to 1.5 Gbps\n"},
		{"four bus errors at 1.5 Gbps, no limit yet: the link held there", ATA_DEV_ATA, 1, 0, 0,
		 {AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS}, IO, AC_ERR_ATA_BUS, ATA_EH_RESET, 0, 1, 0x3f, 0, false,
		 "<4>ata1: limiting SATA link speed to 1.5 Gbps\n"},
		{"four bus errors held at the lowest speed: a slower DMA mode", ATA_DEV_ATA, 1, 0, 0,
		 {AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS}, IO, AC_ERR_ATA_BUS, ATA_EH_RESET, 0, 1, 0x1f, 1, false,
		 "<4>ata1.00: limiting speed to UDMA/66:PIO4\n", 1},
		{"seven errors of a packet device after two steps: PIO", ATA_DEV_ATAPI, 1, 0, 2,
		 {AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS, AC_ERR_ATA_BUS}, IO,
		 AC_ERR_ATA_BUS, ATA_EH_RESET, 0, 1, 0, 0, false, "<4>ata1.00: limiting speed to PIO4\n", 1},
		{"a media error is no category", ATA_DEV_ATA, 2, ATA_DFLAG_NCQ, 0, {}, IO, AC_ERR_DEV | AC_ERR_MEDIA, 0,
		 ATA_DFLAG_NCQ, 0, 0x3f, 0, false, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Port p;
		ata_device *dev = &p.ap.link.device[0];
		dev->class_ = c.dev_class;
		dev->flags = c.dev_flags;
		dev->spdn_cnt = c.spdn_cnt;
		p.ap.sata_spd = c.sata_spd;
		p.ap.spd_limit = c.limit_before;
		p.ap.flags |= ATA_FLAG_SATA;
		p.ops.scr_read = link_at_its_speed;
		jiffies = 10 * 60 * 1000;
		for (unsigned int em : c.earlier)
			ata_ering_record(&dev->error_ring, c.eflags, em, jiffies_to_msecs(jiffies) - 1000);
		host_log_take();
		EXPECT_EQ(ata_eh_speed_down(dev, c.eflags, c.err_mask), c.action);
		EXPECT_EQ(dev->flags, (unsigned long)c.flags_after);
		EXPECT_EQ(p.ap.spd_limit, c.spd_limit);
		EXPECT_EQ(dev->udma_mask, (unsigned long)c.udma_after);
		EXPECT_EQ(dev->spdn_cnt, c.spdn_after);
		EXPECT_EQ(ata_ering_top(&dev->error_ring) != nullptr, c.ring_kept);
		// Reads are queued only while queuing stays on.
		ata_taskfile tf = {};
		dev->flags |= ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
		ASSERT_EQ(ata_build_rw_tf(&tf, dev, 100, 8, 0, 3), 0);
		EXPECT_EQ(tf.protocol == ATA_PROT_NCQ, (c.flags_after & (ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF)) == ATA_DFLAG_NCQ);
		if (c.msg) {
			EXPECT_EQ(host_log_take(), c.msg);
		}
	}
}

// Errors older than the verdict's windows stop counting, also when the
// tick count's low 32 bits wrapped in between (five minutes after boot).
TEST(AtaEhSpeedDown, OldErrorsAcrossTheWrap)
{
	for (unsigned long start : {10UL * 60 * 1000, 0xffffffffUL - 1000}) {
		SCOPED_TRACE(start);
		Port p;
		ata_device *dev = &p.ap.link.device[0];
		p.ap.flags |= ATA_FLAG_SATA;
		p.ops.scr_read = link_at_its_speed;
		jiffies = start;
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(ata_eh_speed_down(dev, ATA_EFLAG_IS_IO, AC_ERR_ATA_BUS), 0u);
		// A fourth bus error eleven minutes later is alone in the window.
		jiffies = jiffies + 11 * 60 * 1000;
		EXPECT_EQ(ata_eh_speed_down(dev, ATA_EFLAG_IS_IO, AC_ERR_ATA_BUS), 0u);
		EXPECT_EQ(p.ap.spd_limit, 0u);
	}
}

TEST(AtaEh, DescriptionsAndInternalTimeouts)
{
	ata_eh_info ehi = {};
	ata_ehi_push_desc(&ehi, "irq_stat 0x%08x", 0x40000000u);
	ata_ehi_push_desc(&ehi, "%s", "host bus error");
	EXPECT_STREQ(ehi.desc, "irq_stat 0x40000000, host bus error");
	for (int i = 0; i < 10; i++)
		ata_ehi_push_desc(&ehi, "%s", "interface fatal error");
	EXPECT_EQ(strlen(ehi.desc), 79u);
	EXPECT_EQ(ehi.desc_len, 79);
	ata_ehi_push_desc(&ehi, "more");
	EXPECT_EQ(strlen(ehi.desc), 79u);
	ata_ehi_clear_desc(&ehi);
	EXPECT_STREQ(ehi.desc, "");

	// The port's own description, while it is set up: blank-separated.
	Port d;
	pci_dev pdev = {};
	pdev.resource[5] = {.start = 0xfebf1000, .end = 0xfebf1fff, .flags = IORESOURCE_MEM};
	d.ap.dev = &pdev.dev;
	d.ap.state_flags = ATA_PFLAG_INITIALIZING;
	ata_port_pbar_desc(&d.ap, 5, -1, "abar");
	ata_port_pbar_desc(&d.ap, 5, 0x100, "port");
	EXPECT_STREQ(d.ap.link.eh_request.desc, "abar m4096@0xfebf1000 port 0xfebf1100");
	EXPECT_EQ(host_log_take(), "");

	Port p;
	ata_device *dev = &p.ap.link.device[0];
	std::vector<unsigned long> identify, setf;
	for (int i = 0; i < 4; i++) {
		identify.push_back(ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA));
		ata_internal_cmd_timed_out(dev, ATA_CMD_ID_ATA);
		setf.push_back(ata_internal_cmd_timeout(dev, ATA_CMD_SET_FEATURES));
		ata_internal_cmd_timed_out(dev, ATA_CMD_SET_FEATURES);
	}
	EXPECT_EQ(identify, (std::vector<unsigned long>{5000, 10000, 30000, 30000}));
	EXPECT_EQ(setf, (std::vector<unsigned long>{5000, 10000, 10000, 10000}));
	EXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATAPI), 30000ul) << "both IDENTIFYs share a ladder";
	EXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_READ_LOG_EXT), 5000ul);
}

} // namespace

namespace {
int port_suspends, port_resumes, suspend_rc;
unsigned int suspend_event;
int fake_port_suspend(ata_port *, unsigned int event)
{
	port_suspends++;
	suspend_event = event;
	return suspend_rc;
}
int fake_port_resume(ata_port *)
{
	port_resumes++;
	return 0;
}

// A PM request as the host's suspend and resume leave it: EH suspends the
// port after its run (frozen, the driver told, the result handed back) and
// a resume request brings it back before the run, which then resets.
TEST(AtaEhRun, SuspendAndResumeRequests)
{
	for (int rc : {0, -EIO}) {
		SCOPED_TRACE(rc);
		Port p;
		p.ops.port_suspend = fake_port_suspend;
		p.ops.port_resume = fake_port_resume;
		p.ops.error_handler = counting_handler;
		handler_reschedules = 0;
		handler_runs = 0;
		port_suspends = port_resumes = 0;
		suspend_rc = rc;
		int result = 1;
		p.locked([&] {
			p.ap.pm_event = PM_EVENT_SUSPEND;
			p.ap.pm_result = &result;
			p.ap.state_flags |= ATA_PFLAG_PM_PENDING;
			ata_port_schedule_eh(&p.ap);
		});
		ata_scsi_error(p.shost);
		EXPECT_EQ(port_suspends, 1);
		EXPECT_EQ(suspend_event, (unsigned int)PM_EVENT_SUSPEND);
		EXPECT_EQ(result, rc);
		EXPECT_EQ(p.ap.pm_result, nullptr);
		EXPECT_FALSE(p.ap.state_flags & ATA_PFLAG_PM_PENDING);
		EXPECT_TRUE(ata_port_is_frozen(&p.ap));
		EXPECT_EQ((p.ap.state_flags & ATA_PFLAG_SUSPENDED) != 0, rc == 0);
		ASSERT_FALSE(p.e.acpi_states.empty());
		EXPECT_EQ(p.e.acpi_states.back(), (unsigned int)PM_EVENT_SUSPEND);
		// A frozen port that failed to suspend gets another round.
		EXPECT_EQ(handler_runs, rc ? 2 : 1);
		if (rc)
			continue;
		// Suspended: a run that is not a resume leaves the handler out.
		int runs = handler_runs;
		p.locked([&] { ata_port_schedule_eh(&p.ap); });
		ata_scsi_error(p.shost);
		EXPECT_EQ(handler_runs, runs);
		// The resume request: the error history goes, the driver resumes,
		// then the run's handler sees the reset asked for.
		ata_ering_record(&p.ap.link.device[0].error_ring, 0, AC_ERR_DEV, 1);
		p.locked([&] {
			p.ap.pm_event = PM_EVENT_ON;
			p.ap.state_flags |= ATA_PFLAG_PM_PENDING;
			p.ap.link.eh_request.action |= ATA_EH_RESET;
			ata_port_schedule_eh(&p.ap);
		});
		ata_scsi_error(p.shost);
		EXPECT_EQ(port_resumes, 1);
		EXPECT_EQ(p.e.acpi_resumes, 1);
		EXPECT_EQ(p.e.acpi_states.back(), (unsigned int)PM_EVENT_ON);
		EXPECT_FALSE(p.ap.state_flags & (ATA_PFLAG_SUSPENDED | ATA_PFLAG_PM_PENDING));
		EXPECT_EQ(handler_runs, runs + 1);
		EXPECT_EQ(ata_ering_top(&p.ap.link.device[0].error_ring), nullptr);
		EXPECT_EQ(port_suspends, 1);
	}
}
}
