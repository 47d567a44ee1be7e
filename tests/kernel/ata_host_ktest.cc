// ATA hosts as a driver builds them: one whose every port is a dummy
// starts (it has no operations table of its own) and gives its resources
// back with its device.
#include "vorix/device.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/libata.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

namespace {
void dummy_host_dev_release(device *) {}
}

KTEST_THREADED(ata_host_of_dummy_ports_starts)
{
	static device dev;
	dev = device{};
	device_initialize(&dev);
	dev.release = dummy_host_dev_release;
	KEXPECT(dev_set_name(&dev, "ktest-ata-dummy") == 0);
	static const ata_port_info *const ppi[] = {&ata_dummy_port_info, nullptr};
	ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 2);
	KEXPECT(host);
	if (host) {
		KEXPECT(!host->ops);
		KEXPECT(ata_host_start(host) == 0);
		KEXPECT(host->flags & ATA_HOST_STARTED);
		// Started once is started.
		KEXPECT(ata_host_start(host) == 0);
	}
	KEXPECT(devres_release_all(&dev) >= 0);
	put_device(&dev);
}

namespace {
int sense_issues;
u8 sense_issued_cdb;
unsigned int count_sense_issue(ata_queued_cmd *qc)
{
	sense_issues++;
	sense_issued_cdb = qc->cdb[0];
	return 0;
}
int sense_done_calls;
void sense_done(scsi_cmnd *) { sense_done_calls++; }
void sense_port_dev_release(device *) {}
}

// A packet command failed by its device on a port without EH: the slot
// goes out again as REQUEST SENSE, and the SCSI command finishes only when
// that does, with the device's sense and the slot given back.
KTEST(ata_packet_sense_requested_without_eh)
{
	static const ata_port_operations ops = {
		.qc_prep = ata_noop_qc_prep,
		.qc_issue = count_sense_issue,
	};
	static device dev;
	dev = device{};
	device_initialize(&dev);
	dev.release = sense_port_dev_release;
	// The sense buffer is mapped for the device like any command's data.
	static u64 dma_mask;
	dma_mask = ~0ULL;
	dev.dma_mask = &dma_mask;
	dev.coherent_dma_mask = ~0ULL;
	auto *ap = (ata_port *)kzalloc(sizeof(ata_port), GFP_KERNEL);
	auto *cmd = (scsi_cmnd *)kzalloc(sizeof(scsi_cmnd), GFP_KERNEL);
	KEXPECT(ap && cmd);
	if (!ap || !cmd) {
		kfree(ap);
		kfree(cmd);
		put_device(&dev);
		return;
	}
	static DEFINE_SPINLOCK(lock);
	ap->lock = &lock;
	ap->ops = &ops;
	ap->dev = &dev;
	ap->link.ap = ap;
	ata_device *adev = &ap->link.device[0];
	adev->ap = ap;
	adev->link = &ap->link;
	adev->class_ = ATA_DEV_ATAPI;
	adev->cdb_len = 12;
	cmd->sense_buffer = cmd->sense_store;
	cmd->cmnd[0] = TEST_UNIT_READY;
	cmd->cmd_len = 6;
	cmd->sc_data_direction = DMA_NONE;
	sense_issues = sense_done_calls = 0;
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	ata_queued_cmd *qc = ata_qc_new_init(adev);
	KEXPECT(qc);
	if (qc) {
		qc->scsicmd = cmd;
		qc->scsidone = sense_done;
		qc->complete_fn = atapi_qc_complete;
		qc->tf.protocol = ATAPI_PROT_NODATA;
		ata_qc_issue(qc);
		KEXPECT(sense_issues == 1);
		// The device says CHECK CONDITION: ERR, sense key 2 in the error register.
		qc->err_mask = AC_ERR_DEV;
		qc->result_tf.command = ATA_DRDY | ATA_ERR;
		qc->result_tf.feature = 0x24;
		ata_qc_complete(qc);
		KEXPECT(sense_issues == 2 && sense_issued_cdb == REQUEST_SENSE);
		KEXPECT(sense_done_calls == 0);
		KEXPECT(cmd->sense_buffer[0] == 0x70 && cmd->sense_buffer[2] == 0x02);
		KEXPECT(ap->qc_allocated == 1u << qc->tag);
		// The device's sense arrives in the buffer, and the command finishes.
		cmd->sense_buffer[12] = 0x3a;
		ata_qc_complete(qc);
		KEXPECT(sense_done_calls == 1);
		KEXPECT(cmd->result == SAM_STAT_CHECK_CONDITION);
		KEXPECT(cmd->sense_buffer[0] == 0x70 && cmd->sense_buffer[12] == 0x3a);
		KEXPECT(ap->qc_allocated == 0 && ap->qc_active == 0);
	}
	spin_unlock_irqrestore(&lock, flags);
	kfree(cmd);
	kfree(ap);
	put_device(&dev);
}
