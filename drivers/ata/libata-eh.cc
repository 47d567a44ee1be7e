// The EH run of a port: scheduling, aborts, freezing, the run itself in the
// SCSI host's error-handler thread and the hand-back of failed commands.
// Interrupt handlers only record and schedule; everything that repairs runs
// here, in one thread per host.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/ioport.h"
#include "vorix/libata.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

static void ata_eh_warn(const ata_port *ap, const char *what)
{
	printk(KERN_WARNING "ata%u: %s\n", ap->log_id, what);
}

// The timer gets no function here; ata_eh_set_pending fills it in before arming it.
extern "C" void ata_port_eh_init(ata_port *ap)
{
	ap->link.ap = ap;
	ap->link.pmp = 0;
	init_timer(&ap->fastdrain_timer);
	INIT_LIST_HEAD(&ap->eh_done_q);
	init_waitqueue_head(&ap->eh_waiters);
}

// ---- descriptions ----

static void ata_ehi_vpush(ata_eh_info *ehi, const char *fmt, va_list args)
{
	// desc_len leaves out the terminator, so a full buffer holds ATA_EH_DESC_LEN - 1 characters
	// and further text is dropped silently.
	if (ehi->desc_len >= ATA_EH_DESC_LEN - 1)
		return;
	// vsnprintf returns the length the text wanted, not what was stored, so desc_len grows by the
	// smaller of that and the room. With room for 10 characters and a text of 25, n is 25 but
	// desc_len rises by 10.
	int n = vsnprintf(ehi->desc + ehi->desc_len, ATA_EH_DESC_LEN - ehi->desc_len, fmt, args);
	int room = ATA_EH_DESC_LEN - 1 - ehi->desc_len;
	if (n > 0)
		ehi->desc_len += n < room ? n : room;
}

extern "C" void __ata_ehi_push_desc(ata_eh_info *ehi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ata_ehi_vpush(ehi, fmt, args);
	va_end(args);
}

static void ata_ehi_push_raw(ata_eh_info *ehi, const char *fmt, ...) __printf(2, 3);
static void ata_ehi_push_raw(ata_eh_info *ehi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ata_ehi_vpush(ehi, fmt, args);
	va_end(args);
}

extern "C" void ata_ehi_push_desc(ata_eh_info *ehi, const char *fmt, ...)
{
	if (ehi->desc_len)
		ata_ehi_push_raw(ehi, ", ");
	va_list args;
	va_start(args, fmt);
	ata_ehi_vpush(ehi, fmt, args);
	va_end(args);
}

extern "C" void ata_ehi_clear_desc(ata_eh_info *ehi)
{
	ehi->desc[0] = '\0';
	ehi->desc_len = 0;
}

// Borrows the description in eh_request while the port is being set up. ata_host_register prints
// it for real ports and then clears it, so it does not turn up in a later error report.
extern "C" void ata_port_desc(ata_port *ap, const char *fmt, ...)
{
	if (!(ap->state_flags & ATA_PFLAG_INITIALIZING))
		ata_eh_warn(ap, "port description outside initialisation");
	ata_eh_info *ehi = &ap->link.eh_request;
	if (ehi->desc_len)
		ata_ehi_push_raw(ehi, " ");
	va_list args;
	va_start(args, fmt);
	ata_ehi_vpush(ehi, fmt, args);
	va_end(args);
}

// A negative offset describes the whole BAR, another value a place inside it. For 8192 bytes of
// memory at 0xfe000000 and the name abar, offset -1 gives "abar m8192@0xfe000000" and offset 0x100
// gives "abar 0xfe000100".
extern "C" void ata_port_pbar_desc(ata_port *ap, int bar, ssize_t offset, const char *name)
{
	pci_dev *pdev = to_pci_dev(ap->dev);
	unsigned long long start = pci_resource_start(pdev, bar);
	unsigned long long len = pci_resource_len(pdev, bar);
	unsigned long flags = pci_resource_flags(pdev, bar);
	const char *type = flags & IORESOURCE_MEM ? "m" : flags & IORESOURCE_IO ? "i" : "";
	if (offset < 0)
		ata_port_desc(ap, "%s %s%llu@0x%llx", name, type, len, start);
	else
		ata_port_desc(ap, "%s 0x%llx", name, start + (unsigned long long)offset);
}

// ---- internal-command time-outs ----

namespace {
constexpr unsigned long ATA_EH_TMO_END = ~0UL;
constexpr unsigned long tmo_identify[] = {5000, 10000, 30000, ATA_EH_TMO_END};
constexpr unsigned long tmo_other[] = {5000, 10000, ATA_EH_TMO_END};
// The row number doubles as the index into eh_ctx.timeout_idx, so both commands of a row move to
// longer time-outs together. A command without a partner fills both slots with its own opcode.
struct cmd_timeout_ent {
	u8 commands[2];
	const unsigned long *timeouts;
};
constexpr cmd_timeout_ent cmd_timeout_table[ATA_EH_CMD_TIMEOUT_TABLE_SIZE] = {
	{{ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, tmo_identify},
	{{0xf8, 0x27}, tmo_other},	/* READ NATIVE MAX ADDRESS (EXT) */
	{{0xf9, 0x37}, tmo_other},	/* SET MAX ADDRESS (EXT) */
	{{ATA_CMD_SET_FEATURES, ATA_CMD_SET_FEATURES}, tmo_other},
	{{0x91, 0x91}, tmo_other},	/* INITIALIZE DEVICE PARAMETERS */
};

int ata_lookup_timeout_table(u8 cmd)
{
	for (int i = 0; i < ATA_EH_CMD_TIMEOUT_TABLE_SIZE; i++)
		if (cmd_timeout_table[i].commands[0] == cmd || cmd_timeout_table[i].commands[1] == cmd)
			return i;
	return -1;
}
}

// The index lives in eh_ctx, which is zeroed for each EH round, so a command starts from its first
// value again in a new round. Opcodes outside the table get a flat 5000.
extern "C" unsigned long ata_internal_cmd_timeout(ata_device *dev, u8 cmd)
{
	int ent = ata_lookup_timeout_table(cmd);
	if (ent < 0)
		return 5000;
	int idx = dev->ap->link.eh_ctx.timeout_idx[dev->devno][ent];
	return cmd_timeout_table[ent].timeouts[idx];
}

extern "C" void ata_internal_cmd_timed_out(ata_device *dev, u8 cmd)
{
	int ent = ata_lookup_timeout_table(cmd);
	if (ent < 0)
		return;
	int *idx = &dev->ap->link.eh_ctx.timeout_idx[dev->devno][ent];
	// Looks one entry ahead, so the last real value repeats: in tmo_other the index goes from 0 to
	// 1 and stays there, because entry 2 is the end marker.
	if (cmd_timeout_table[ent].timeouts[*idx + 1] != ATA_EH_TMO_END)
		(*idx)++;
}

// ---- scheduling, aborting, freezing (port lock held) ----

static int ata_eh_nr_in_flight(ata_port *ap)
{
	// Counts commands that are active and not yet given to EH. The scan ends before
	// ATA_TAG_INTERNAL, so that slot is left out.
	int n = 0;
	for (unsigned int tag = 0; tag < ATA_TAG_INTERNAL; tag++) {
		const ata_queued_cmd *qc = &ap->qcmd[tag];
		if ((qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED))
			n++;
	}
	return n;
}

// Commands that make no progress over a whole interval are timed out
// instead of waiting for each one's own SCSI timer.
static void ata_eh_fastdrain_timerfn(unsigned long arg)
{
	auto *ap = (ata_port *)arg;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	int cnt = ata_eh_nr_in_flight(ap);
	if (cnt) {
		// An unchanged count is taken as no progress. With 4 commands at arming and 2 now,
		// drain_count becomes 2 and another interval starts; if 2 are left again, both are timed
		// out.
		if (cnt == ap->drain_count) {
			for (unsigned int tag = 0; tag < ATA_TAG_INTERNAL; tag++) {
				ata_queued_cmd *qc = &ap->qcmd[tag];
				if ((qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED))
					qc->err_mask |= AC_ERR_TIMEOUT;
			}
			// The freeze also aborts these commands, so their time-out has to be in err_mask
			// beforehand.
			ata_port_freeze(ap);
		} else {
			ap->drain_count = cnt;
			mod_timer(&ap->fastdrain_timer, jiffies + msecs_to_jiffies(ATA_EH_FASTDRAIN_INTERVAL));
		}
	}
	spin_unlock_irqrestore(ap->lock, flags);
}

static void ata_eh_set_pending(ata_port *ap, bool fastdrain)
{
	// A request on top of a pending one leaves the timer and drain_count alone, so repeated errors
	// cannot push the drain deadline back.
	if (ap->state_flags & ATA_PFLAG_EH_PENDING)
		return;
	ap->state_flags |= ATA_PFLAG_EH_PENDING;
	if (!fastdrain)
		return;
	int cnt = ata_eh_nr_in_flight(ap);
	if (!cnt)
		return;
	ap->drain_count = cnt;
	ap->fastdrain_timer.function = ata_eh_fastdrain_timerfn;
	ap->fastdrain_timer.data = (unsigned long)ap;
	mod_timer(&ap->fastdrain_timer, jiffies + msecs_to_jiffies(ATA_EH_FASTDRAIN_INTERVAL));
}

// The callers hold the port's lock, which is its SCSI host's (ata_scsi_add_host).
static void ata_host_lock_held(Scsi_Host *shost) __asserts_held(shost->host_lock) { (void)shost; }

extern "C" void ata_qc_schedule_eh(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	if (!ap->ops->error_handler)
		ata_eh_warn(ap, "EH scheduled without an error handler");
	// Set before ata_eh_set_pending, which counts the commands still to drain and must not include
	// this one. The other commands keep running.
	qc->flags |= ATA_QCFLAG_FAILED;
	ata_eh_set_pending(ap, true);
	// The SCSI command goes to the host's error handler now, not at its time-out.
	if (qc->scsicmd) {
		ata_host_lock_held(qc->scsicmd->device->host);
		scsi_abort_cmd_locked(qc->scsicmd);
	}
}

extern "C" void ata_port_schedule_eh(ata_port *ap)
{
	if (!ap->ops->error_handler)
		ata_eh_warn(ap, "EH scheduled without an error handler");
	// A request during initialisation is dropped, though what the caller put into eh_request
	// stays. async_port_probe clears the flag just before its own call.
	if (ap->state_flags & ATA_PFLAG_INITIALIZING)
		return;
	ata_eh_set_pending(ap, true);
	if (ap->scsi_host) {
		ata_host_lock_held(ap->scsi_host);
		scsi_schedule_eh_locked(ap->scsi_host);
	}
}

// Returns the number of commands it failed; a null link stands for the whole port. Commands
// already marked FAILED are skipped, so a second abort does not complete them twice.
static int ata_do_link_abort(ata_port *ap, ata_link *link)
{
	if (!ap->ops->error_handler)
		ata_eh_warn(ap, "abort without an error handler");
	ata_eh_set_pending(ap, false);
	int nr_aborted = 0;
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		ata_queued_cmd *qc = &ap->qcmd[tag];
		// One link per port: every command belongs to it.
		if ((qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED) && (!link || link == &ap->link)) {
			qc->flags |= ATA_QCFLAG_FAILED;
			ata_qc_complete(qc);
			nr_aborted++;
		}
	}
	// With nothing aborted there is no failed command to bring the handler thread in, so EH is
	// scheduled for the port itself.
	if (!nr_aborted)
		ata_port_schedule_eh(ap);
	return nr_aborted;
}

extern "C" int ata_link_abort(ata_link *link) { return ata_do_link_abort(link->ap, link); }
extern "C" int ata_port_abort(ata_port *ap) { return ata_do_link_abort(ap, nullptr); }

static void __ata_port_freeze(ata_port *ap)
{
	if (ap->ops->freeze)
		ap->ops->freeze(ap);
	ap->state_flags |= ATA_PFLAG_FROZEN;
}

// The caller holds the port lock, unlike with ata_eh_freeze_port, which takes it itself and aborts
// nothing. The freeze hook runs before the commands are completed.
extern "C" int ata_port_freeze(ata_port *ap)
{
	if (!ap->ops->error_handler)
		ata_eh_warn(ap, "freeze without an error handler");
	__ata_port_freeze(ap);
	return ata_port_abort(ap);
}

extern "C" void ata_eh_freeze_port(ata_port *ap)
{
	if (!ap->ops->error_handler)
		return;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	__ata_port_freeze(ap);
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_thaw_port(ata_port *ap)
{
	if (!ap->ops->error_handler)
		return;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags &= ~ATA_PFLAG_FROZEN;
	if (ap->ops->thaw)
		ap->ops->thaw(ap);
	spin_unlock_irqrestore(ap->lock, flags);
}

// ---- action bookkeeping (EH context) ----

// Per-device actions spread to every device before one of them is cleared.
static void ata_eh_clear_action(ata_link *link, ata_device *dev, ata_eh_info *ehi, unsigned int action)
{
	if (!dev) {
		ehi->action &= ~action;
		for (unsigned int &da : ehi->dev_action)
			da &= ~action;
		return;
	}
	if (action & ~ATA_EH_PERDEV_MASK)
		ata_eh_warn(link->ap, "per-device action carries link bits");
	// An action on the link stands for each of its devices. If the link and no device has bit b,
	// clearing b for device 0 takes it off the link and leaves it set in the other devices' slots.
	if (ehi->action & action) {
		for (unsigned int &da : ehi->dev_action)
			da |= ehi->action & action;
		ehi->action &= ~action;
	}
	ehi->dev_action[dev->devno] &= ~action;
}

// Pairs with ata_eh_done. The action leaves eh_request before the work starts, so a request for
// the same action arriving during the work is not wiped with the one being served; ata_eh_done
// later removes it from eh_ctx.
extern "C" void ata_eh_about_to_do(ata_link *link, ata_device *dev, unsigned int action)
{
	ata_port *ap = link->ap;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ata_eh_clear_action(link, dev, &link->eh_request, action);
	// The slave link's work is the host link's; it alone does not make a recovery.
	if (!(link->eh_ctx.info.flags & ATA_EHI_QUIET) && link != ap->slave_link)
		ap->state_flags |= ATA_PFLAG_RECOVERED;
	spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_done(ata_link *link, ata_device *dev, unsigned int action)
{
	ata_eh_clear_action(link, dev, &link->eh_ctx.info, action);
}

extern "C" void ata_dev_disable(ata_device *dev)
{
	// Keeps a second call from raising class_ again, which would land on an unrelated class.
	if (!ata_dev_enabled(dev))
		return;
	if (dev->ap->msg_mask & ATA_MSG_DRV)
		printk(KERN_WARNING "ata%u.%02u: disabled\n", dev->ap->log_id, dev->devno);
	ata_acpi_on_disable(dev);
	(void)ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET);
	dev->class_++;	/* the unsupported class of its kind */
	ata_ering_clear(&dev->error_ring);
}

// ---- handing failed commands back to SCSI ----

static void ata_eh_scsidone(scsi_cmnd *) {}

static void __ata_eh_qc_complete(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	// Read in advance, because after __ata_qc_complete the tag is free and qc no longer stands for
	// this command.
	scsi_cmnd *scmd = qc->scsicmd;
	unsigned int tag = qc->tag;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	// With an empty callback, completing qc releases the tag without finishing the SCSI command.
	// That is left to scsi_eh_finish_cmd, which puts it on eh_done_q.
	qc->scsidone = ata_eh_scsidone;
	__ata_qc_complete(qc);
	if (ap->qc_allocated & (1u << tag))
		ata_eh_warn(ap, "tag still allocated after EH completion");
	spin_unlock_irqrestore(ap->lock, flags);
	if (scmd)
		scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
}

extern "C" void ata_eh_qc_complete(ata_queued_cmd *qc)
{
	// With retries raised to allowed, the midlayer has no retry left and finishes the command
	// instead of sending it again.
	if (qc->scsicmd)
		qc->scsicmd->retries = qc->scsicmd->allowed;
	__ata_eh_qc_complete(qc);
}

extern "C" void ata_eh_qc_retry(ata_queued_cmd *qc)
{
	scsi_cmnd *scmd = qc->scsicmd;
	// A command that saw no error of its own does not spend a retry.
	if (scmd && !qc->err_mask && scmd->retries > 0)
		scmd->retries--;
	__ata_eh_qc_complete(qc);
}

// Hands back the commands that are both active and FAILED. One with an error is retried or
// completed by its RETRY flag, one with valid sense data is completed, and one with neither was a
// bystander and is retried.
extern "C" void ata_eh_finish(ata_port *ap)
{
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		ata_queued_cmd *qc = &ap->qcmd[tag];
		if (!(qc->flags & ATA_QCFLAG_FAILED) || !(qc->flags & ATA_QCFLAG_ACTIVE))
			continue;
		if (qc->err_mask) {
			if (qc->flags & ATA_QCFLAG_RETRY)
				ata_eh_qc_retry(qc);
			else
				ata_eh_qc_complete(qc);
		} else if (qc->flags & ATA_QCFLAG_SENSE_VALID) {
			ata_eh_qc_complete(qc);
		} else {
			memset(&qc->result_tf, 0, sizeof(qc->result_tf));
			ata_eh_qc_retry(qc);
		}
	}
}

// ---- the standard handler ----

extern "C" void ata_do_eh(ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
			  ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
	// The order carries meaning: recovery works from what the autopsy found, and ata_eh_finish
	// comes last because it gives the commands away. It runs after a failed recovery too, with the
	// devices disabled first.
	ata_eh_autopsy(ap);
	ata_eh_report(ap);
	int rc = ata_eh_recover(ap, prereset, softreset, hardreset, postreset, nullptr);
	if (rc)
		for (ata_device &dev : ata_link_devices(&ap->link))
			ata_dev_disable(&dev);
	ata_eh_finish(ap);
}

extern "C" void ata_std_error_handler(ata_port *ap)
{
	const ata_port_operations *ops = ap->ops;
	// A local copy, since the operation table may serve several ports while the choice below
	// depends on this link.
	ata_reset_fn_t hardreset = ops->hardreset;
	// The standard hardreset works through SControl; without it there is none.
	if (hardreset == sata_std_hardreset && !sata_scr_valid(&ap->link))
		hardreset = nullptr;
	ata_do_eh(ap, ops->prereset, ops->softreset, hardreset, ops->postreset);
}

// ---- the EH run ----

static ata_port *shost_port(Scsi_Host *shost) { return *(ata_port **)shost_priv(shost); }

// Needs the port lock, or a completion could change the slots during the scan. Null means no
// active command carries scmd any more.
static ata_queued_cmd *ata_eh_qc_of(ata_port *ap, scsi_cmnd *scmd)
{
	for (unsigned int tag = 0; tag < ATA_TAG_INTERNAL; tag++) {
		ata_queued_cmd *qc = &ap->qcmd[tag];
		if ((qc->flags & ATA_QCFLAG_ACTIVE) && qc->scsicmd == scmd)
			return qc;
	}
	return nullptr;
}

// The failed commands the midlayer holds: time-outs become failed commands
// of a frozen port; a command whose completion raced its time-out is done.
static void ata_eh_take_failed(Scsi_Host *shost, ata_port *ap)
{
	unsigned long flags;
	// One lock hold covers the hook, the matching and the freeze, so a late interrupt cannot
	// complete a command between its being found and its being marked FAILED.
	spin_lock_irqsave(ap->lock, flags);
	if (ap->ops->eh_entry)
		ap->ops->eh_entry(ap);
	int nr_timedout = 0;
	scsi_cmnd *scmd, *tmp;
	LIST_HEAD(finished);
	list_for_each_entry_safe(scmd, tmp, &shost->eh_cmd_q, eh_entry) {
		ata_queued_cmd *qc = ata_eh_qc_of(ap, scmd);
		if (qc) {
			if (!(qc->flags & ATA_QCFLAG_FAILED)) {
				qc->err_mask |= AC_ERR_TIMEOUT;
				qc->flags |= ATA_QCFLAG_FAILED;
				nr_timedout++;
			}
		} else {
			// Moved to a local list because scsi_eh_finish_cmd is called below, after the lock is
			// dropped. Moving entries during the walk is why the safe iterator is needed.
			scmd->retries = scmd->allowed;
			list_move_tail(&scmd->eh_entry, &finished);
		}
	}
	if (nr_timedout)
		__ata_port_freeze(ap);
	spin_unlock_irqrestore(ap->lock, flags);
	while (!list_empty(&finished)) {
		scmd = list_first_entry(&finished, scsi_cmnd, eh_entry);
		scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
	}
	// Set once per entry into EH, not per round; ata_eh_run_rounds counts it down.
	ap->eh_runs_left = ATA_EH_MAX_TRIES;
}

// The host is going: each link gets the firmware's SControl back (without
// a reset request), its devices are given up and the port stays frozen.
static void ata_eh_unload(ata_port *ap)
{
	ata_link *link;
	ata_for_each_link(link, ap, PMP_FIRST) {
		(void)sata_scr_write(link, SCR_CONTROL, link->boot_scontrol & 0xff0);
		for (ata_device &dev : ata_link_devices(link))
			if (ata_dev_enabled(&dev))
				ata_dev_disable(&dev);
	}
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	__ata_port_freeze(ap);
	ap->state_flags &= ~ATA_PFLAG_EH_PENDING;
	// Tells ata_port_detach that the unload took place and keeps a later round from repeating it.
	ap->state_flags |= ATA_PFLAG_UNLOADED;
	spin_unlock_irqrestore(ap->lock, flags);
}

// A resume request, before the run: the port's error history goes, the
// firmware and the driver bring it back; the reset the request asked for
// is the run's.
static void ata_eh_handle_port_resume(ata_port *ap)
{
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	bool wanted = ap->state_flags & ATA_PFLAG_PM_PENDING && ap->pm_event == PM_EVENT_ON;
	spin_unlock_irqrestore(ap->lock, flags);
	if (!wanted)
		return;
	if (!(ap->state_flags & ATA_PFLAG_SUSPENDED))
		ata_eh_warn(ap, "resume of a port that is not suspended");
	ata_link *link;
	ata_for_each_link(link, ap, HOST_FIRST)
		for (ata_device &dev : ata_link_devices(link))
			ata_ering_clear(&dev.error_ring);
	ata_acpi_set_state(ap, PM_EVENT_ON);
	// A missing hook counts as success. A failure does not stop the sequence: the port leaves the
	// suspended state either way, and the requester learns the result through pm_result.
	int rc = ap->ops->port_resume ? ap->ops->port_resume(ap) : 0;
	ata_acpi_on_resume(ap);
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags &= ~(ATA_PFLAG_PM_PENDING | ATA_PFLAG_SUSPENDED);
	if (ap->pm_result) {
		*ap->pm_result = rc;
		// Dropped after one write, so a later run cannot write through the requester's pointer
		// again.
		ap->pm_result = nullptr;
	}
	spin_unlock_irqrestore(ap->lock, flags);
}

// A suspend request, after the run: the port is frozen and handed to the
// driver; a port that cannot suspend gets another run.
static void ata_eh_handle_port_suspend(ata_port *ap)
{
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	bool wanted = ap->state_flags & ATA_PFLAG_PM_PENDING && ap->pm_event != PM_EVENT_ON;
	spin_unlock_irqrestore(ap->lock, flags);
	if (!wanted)
		return;
	if (ap->state_flags & ATA_PFLAG_SUSPENDED)
		ata_eh_warn(ap, "suspend of a port already suspended");
	int rc = ata_acpi_on_suspend(ap);
	if (!rc) {
		ata_eh_freeze_port(ap);
		if (ap->ops->port_suspend)
			rc = ap->ops->port_suspend(ap, ap->pm_event);
		ata_acpi_set_state(ap, ap->pm_event);
	}
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags &= ~ATA_PFLAG_PM_PENDING;
	// A suspend that failed after the freeze needs another round to bring the port back.
	// Scheduling sets the pending flag, which ata_eh_run_rounds tests right after this call.
	if (!rc)
		ap->state_flags |= ATA_PFLAG_SUSPENDED;
	else if (ata_port_is_frozen(ap))
		ata_port_schedule_eh(ap);
	if (ap->pm_result) {
		*ap->pm_result = rc;
		ap->pm_result = nullptr;
	}
	spin_unlock_irqrestore(ap->lock, flags);
}

// One round of the run: the requests become the context, the handler runs;
// again while new requests came in, a bounded number of times.
static void ata_eh_run_rounds(ata_port *ap)
{
	unsigned long flags;
	for (;;) {
		// Must come before the lock is taken: it waits for a running timer function, and that
		// function takes the same lock.
		del_timer_sync(&ap->fastdrain_timer);
		// Done ahead of the SUSPENDED test below, so a resumed port gets its error handler in this
		// same round.
		ata_eh_handle_port_resume(ap);
		spin_lock_irqsave(ap->lock, flags);
		ata_link *link;
		ata_for_each_link(link, ap, HOST_FIRST) {
			// Requests are copied and cleared in one lock hold, so whatever arrives afterwards
			// belongs to the next round.
			memset(&link->eh_ctx, 0, sizeof(link->eh_ctx));
			link->eh_ctx.info = link->eh_request;
			memset(&link->eh_request, 0, sizeof(link->eh_request));
			for (ata_device &dev : ata_link_devices(link)) {
				if (!ata_dev_enabled(&dev))
					continue;
				link->eh_ctx.transfer_mode_before[dev.devno] = dev.xfer_mode;
				if (ata_ncq_enabled(&dev))
					link->eh_ctx.ncq_was_on |= 1u << dev.devno;
			}
		}
		// Set before the pending flag goes, so ata_port_wait_eh, which reads the flags without the
		// lock, does not find both clear in between.
		ap->state_flags |= ATA_PFLAG_EH_IN_PROGRESS;
		ap->state_flags &= ~ATA_PFLAG_EH_PENDING;
		ap->exclusive_link = nullptr;
		spin_unlock_irqrestore(ap->lock, flags);

		if (!(ap->state_flags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED))) {
			ap->ops->error_handler(ap);
		} else {
			if (ap->state_flags & ATA_PFLAG_UNLOADING && !(ap->state_flags & ATA_PFLAG_UNLOADED))
				ata_eh_unload(ap);
			ata_eh_finish(ap);
		}
		ata_eh_handle_port_suspend(ap);

		spin_lock_irqsave(ap->lock, flags);
		if (ap->state_flags & ATA_PFLAG_EH_PENDING) {
			// The counter starts at ATA_EH_MAX_TRIES, which is therefore the number of rounds: a
			// value of 3 would allow two repeats and give up after the third round.
			if (--ap->eh_runs_left) {
				spin_unlock_irqrestore(ap->lock, flags);
				continue;
			}
			printk(KERN_ERR "ata%u: EH pending after %d tries, giving up\n", ap->log_id, ATA_EH_MAX_TRIES);
			ap->state_flags &= ~ATA_PFLAG_EH_PENDING;
		}
		ata_for_each_link(link, ap, HOST_FIRST)
			memset(&link->eh_request, 0, sizeof(link->eh_request));
		// Reset in the same lock hold that found nothing pending. A new request comes either
		// before it and causes another round, or after it and schedules the host anew.
		if (ap->scsi_host) {
			scsi_host_lock_held_as(ap->scsi_host);	/* ap->lock is its host lock */
			ap->scsi_host->host_eh_scheduled = 0;
		}
		spin_unlock_irqrestore(ap->lock, flags);
		return;
	}
}

extern "C" void ata_scsi_error(Scsi_Host *shost)
{
	ata_port *ap = shost_port(shost);
	unsigned long flags;
	if (!ap->ops->error_handler) {
		ata_eh_warn(ap, "no error handler");
		return;
	}
	ata_port_flush_task(ap);
	ata_eh_take_failed(shost, ap);
	ata_eh_run_rounds(ap);
	spin_lock_irqsave(ap->lock, flags);
	scsi_host_lock_held_as(shost);	/* ap->lock is its host lock */
	bool left = shost->host_failed || !list_empty(&shost->eh_cmd_q);
	spin_unlock_irqrestore(ap->lock, flags);
	if (left)
		ata_eh_warn(ap, "failed commands left after EH");
	// Called without the port lock, and before EH_IN_PROGRESS is cleared, so waiters wake after
	// the commands have gone back.
	scsi_eh_flush_done_q(&ap->eh_done_q);

	spin_lock_irqsave(ap->lock, flags);
	// The first probe scans for itself; later finds and losses go to the hot-plug work.
	if (ap->state_flags & ATA_PFLAG_LOADING)
		ap->state_flags &= ~ATA_PFLAG_LOADING;
	else if (ap->state_flags & ATA_PFLAG_SCSI_HOTPLUG && ata_aux_wq && ap->hotplug_task.work.func)
		(void)queue_delayed_work(ata_aux_wq, &ap->hotplug_task, 0);
	if (ap->state_flags & ATA_PFLAG_RECOVERED)
		printk(KERN_INFO "ata%u: EH complete\n", ap->log_id);
	ap->state_flags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED | ATA_PFLAG_EH_IN_PROGRESS);
	wake_up_all(&ap->eh_waiters);
	spin_unlock_irqrestore(ap->lock, flags);
}

// Sleeps, so the port lock must not be held. The port's flags clear while the SCSI host is still
// leaving recovery, hence the second test; after the pause both are checked again, as new EH may
// have begun.
extern "C" void ata_port_wait_eh(ata_port *ap)
{
	for (;;) {
		wait_event(ap->eh_waiters, !(READ_ONCE(ap->state_flags) & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
		Scsi_Host *shost = ap->scsi_host;
		if (!shost || (scsi_host_state_hint(shost) != SHOST_RECOVERY && scsi_host_state_hint(shost) != SHOST_CANCEL_RECOVERY))
			return;
		msleep(10);
	}
}
