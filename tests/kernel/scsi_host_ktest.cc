// SCSI hosts over a driver the test plays: the template's limits or the
// defaults in their place.
#include "vorix/ktest.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

namespace {
int host_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = DID_NO_CONNECT << 16;
	done(cmd);
	return 0;
}

const scsi_host_template bare_template = {
	.name = "ktest-host",
	.proc_name = "ktest_host",
	.queuecommand = host_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
};

const scsi_host_template limits_template = {
	.name = "ktest-host-limits",
	.proc_name = "ktest_host_limits",
	.queuecommand = host_queuecommand,
	.can_queue = 4,
	.this_id = 7,
	.sg_tablesize = 8,
	.max_sectors = 256,
	.dma_boundary_mask = 0xffff,
	.cmd_per_lun = 2,
	.supported_mode = 2,
	.blocked_reset_value = 2,
};

scsi_host_state host_state(Scsi_Host *shost)
{
	spin_guard_irqsave g(shost->host_lock);
	return shost->shost_state;
}
} // namespace

KTEST_THREADED(scsi_host_template_limits_or_defaults)
{
	static const struct {
		const scsi_host_template *t;
		unsigned short max_sectors;
		unsigned long boundary;
		unsigned int blocked_reset, mode;
		int id;
	} rows[] = {
		{&bare_template, 1024, 0xffffffff, 7, 1, -1},
		{&limits_template, 256, 0xffff, 2, 2, 7},
	};
	for (const auto &row : rows) {
		Scsi_Host *shost = scsi_host_alloc(row.t, 0);
		KEXPECT(shost);
		if (!shost)
			continue;
		KEXPECT(shost->max_sectors == row.max_sectors);
		KEXPECT(shost->dma_boundary_mask == row.boundary);
		KEXPECT(shost->blocked_reset_value == row.blocked_reset);
		KEXPECT(shost->active_mode == row.mode);
		KEXPECT(shost->this_id == row.id);
		KEXPECT(host_state(shost) == SHOST_CREATED);
		scsi_host_put(shost);
	}
}

