// SCSI hosts over a driver the test plays: the template's limits or the
// defaults in their place, a removal asked for twice that undoes the host
// once, and host numbers that a freed host does not give back. A whole-host
// scan waits for the host's scan_mutex; with scanning turned off no device
// can be added; a SCSI-3 target without a unit at LUN 0 is asked for its
// LUNs all the same. Upper drivers bind only to connected units, and a
// unit that fails its sysfs attributes leaves nothing on the bus. A unit
// the host driver refuses is reported unless it has no unit there (-ENXIO).
#include "vorix/atomic.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/kthread.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "drivers/scsi/scsi_devinfo.h"
#include "drivers/scsi/scsi_priv.h"
#include "ktest_log.h"
#include "ktest_scsi.h"

namespace {
// A processor device (no upper driver to wait for) at 0:0:0; nothing
// answers anywhere else.
const u8 unit_inquiry[36] = {0x03, 0, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
			     'K', 'T', 'E', 'S', 'T', ' ', 'H', 'O', 'S', 'T', ' ', ' ', ' ', ' ', ' ', ' ',
			     '0', '0', '0', '1'};
int scan_commands;

int scan_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	__atomic_fetch_add(&scan_commands, 1, __ATOMIC_RELAXED);
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	if (cmd->device->id || cmd->device->lun) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		size_t n = scsi_sg_copy_from_buffer(cmd, unit_inquiry, sizeof(unit_inquiry));
		scsi_set_resid(cmd, (int)(len - n));
	} else {
		scsi_set_resid(cmd, (int)len);
	}
	done(cmd);
	return 0;
}

const scsi_host_template scan_template = {
	.name = "ktest-scan",
	.proc_name = "ktest_scan",
	.queuecommand = scan_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

bool mutex_has_waiter(mutex *m)
{
	spin_guard_irqsave g(&m->wait_lock);
	return !list_empty(&m->wait_list);
}

template <typename F> bool wait_until(F cond)
{
	for (int i = 0; i < 5000 && !cond(); i++)
		msleep(2);
	return cond();
}

Scsi_Host *added_host(const scsi_host_template *t)
{
	Scsi_Host *shost = scsi_host_alloc(t, 0);
	if (!shost)
		return nullptr;
	shost->max_id = 1;
	shost->max_lun = 1;
	if (scsi_add_host(shost, nullptr)) {
		scsi_host_put(shost);
		return nullptr;
	}
	return shost;
}

// Target 0 of a SPC-3 array: LUN 0 answers for the target but is no unit
// (qualifier 3), REPORT LUNS lists LUN 2 only; LUN 1 is not there either.
const u8 array_no_lun_inquiry[36] = {0x7f, 0, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
				     'K', 'T', 'E', 'S', 'T', ' ', 'A', 'R', 'R', 'A', 'Y', ' ', ' ', ' ', ' ', ' ',
				     '0', '0', '0', '1'};
const u8 array_unit_inquiry[36] = {0x03, 0, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
				   'K', 'T', 'E', 'S', 'T', ' ', 'A', 'R', 'R', 'A', 'Y', ' ', ' ', ' ', ' ', ' ',
				   '0', '0', '0', '1'};
const u8 array_report_luns[16] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
int report_luns_asked;

int array_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	const u8 *reply = nullptr;
	size_t reply_len = 0;
	if (cmd->device->id) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		reply = cmd->device->lun == 2 ? array_unit_inquiry : array_no_lun_inquiry;
		reply_len = 36;
	} else if (cmd->cmnd[0] == REPORT_LUNS) {
		__atomic_fetch_add(&report_luns_asked, 1, __ATOMIC_RELAXED);
		reply = array_report_luns;
		reply_len = sizeof(array_report_luns);
	}
	size_t n = reply ? scsi_sg_copy_from_buffer(cmd, reply, reply_len) : 0;
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

const scsi_host_template array_template = {
	.name = "ktest-array",
	.proc_name = "ktest_array",
	.queuecommand = array_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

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

// LUN 0 a connected processor, LUN 1 the same type but not connected
// (qualifier 1); nothing else answers.
int qual_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	if (cmd->device->id || cmd->device->lun > 1) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		u8 inq[36];
		memcpy(inq, unit_inquiry, sizeof(inq));
		if (cmd->device->lun)
			inq[0] = 0x23;
		size_t n = scsi_sg_copy_from_buffer(cmd, inq, sizeof(inq));
		scsi_set_resid(cmd, (int)(len - n));
	} else {
		scsi_set_resid(cmd, (int)len);
	}
	done(cmd);
	return 0;
}

// LUN n of target 0 answers with the type and removable bit of row n of
// medium_rows; nothing else answers.
const struct {
	u8 type, rmb;
} medium_rows[] = {{5, 0}, {5, 0x80}, {3, 0x80}, {3, 0}};

int medium_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	if (cmd->device->id || cmd->device->lun >= ARRAY_SIZE(medium_rows)) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		u8 inq[36];
		memcpy(inq, unit_inquiry, sizeof(inq));
		inq[0] = medium_rows[cmd->device->lun].type;
		inq[1] = medium_rows[cmd->device->lun].rmb;
		size_t n = scsi_sg_copy_from_buffer(cmd, inq, sizeof(inq));
		scsi_set_resid(cmd, (int)(len - n));
	} else {
		scsi_set_resid(cmd, (int)len);
	}
	done(cmd);
	return 0;
}

const scsi_host_template medium_template = {
	.name = "ktest-medium",
	.proc_name = "ktest_medium",
	.queuecommand = medium_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

const scsi_host_template qual_template = {
	.name = "ktest-qual",
	.proc_name = "ktest_qual",
	.queuecommand = qual_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

// An extra unit attribute whose name is already taken: adding the unit to
// sysfs fails at the host's own attributes.
ssize_t clash_show(device *, device_attribute *, char *buf) { return snprintf(buf, 8, "x\n"); }
device_attribute clash_attr = __ATTR(vendor, 0444, clash_show, nullptr);
const device_attribute *const clash_sdev_attrs[] = {&clash_attr, nullptr};

const scsi_host_template clash_template = {
	.name = "ktest-clash",
	.proc_name = "ktest_clash",
	.queuecommand = scan_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
	.sdev_attrs = clash_sdev_attrs,
};

// An extra host attribute whose name is already taken.
device_attribute host_clash_attr = __ATTR(unique_id, 0444, clash_show, nullptr);
const device_attribute *const host_clash_attrs[] = {&host_clash_attr, nullptr};

const scsi_host_template host_clash_template = {
	.name = "ktest-host-clash",
	.proc_name = "ktest_host_clash",
	.queuecommand = scan_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
	.shost_attrs = host_clash_attrs,
};

// Every id answers as the processor at 0:0:0 does; the host driver turns
// units down by id: 1 and 2 when allocated, 3 and 4 when configured, with
// -ENXIO (no unit for it, no failure) or another error.
int refuse_by_id(const scsi_device *sdev, unsigned int nxio_id, unsigned int error_id)
{
	return sdev->id == nxio_id ? -ENXIO : sdev->id == error_id ? -ENOMEM : 0;
}
int refusing_slave_alloc(scsi_device *sdev) { return refuse_by_id(sdev, 1, 2); }
int refusing_slave_configure(scsi_device *sdev) { return refuse_by_id(sdev, 3, 4); }

// The ids asked for INQUIRY at LUN 0, in order.
unsigned int inquired_ids[8], inquired;

int all_ids_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	size_t n = 0;
	if (cmd->device->lun) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		if (inquired < ARRAY_SIZE(inquired_ids))
			inquired_ids[inquired++] = cmd->device->id;
		n = scsi_sg_copy_from_buffer(cmd, unit_inquiry, sizeof(unit_inquiry));
	}
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

const scsi_host_template all_ids_template = {
	.name = "ktest-all-ids",
	.proc_name = "ktest_all_ids",
	.queuecommand = all_ids_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

const scsi_host_template refusing_template = {
	.name = "ktest-refusing",
	.proc_name = "ktest_refusing",
	.queuecommand = all_ids_queuecommand,
	.slave_alloc = refusing_slave_alloc,
	.slave_configure = refusing_slave_configure,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

// A SCSI-3 target that lists 600 LUNs (all 0, so none is probed again)
// and, while answering, has the LUN limit raised past them: the scan holds
// to the buffer it sized with the limit it started from.
char report_limit_raised[] = "scsi_mod.max_report_luns=1023";
char report_limit_back[] = "scsi_mod.max_report_luns=511";
u8 many_luns[8 + 600 * 8] = {0, 0, 0x12, 0xc0};

int raising_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	size_t n = 0;
	if (cmd->device->id || cmd->device->lun) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		n = scsi_sg_copy_from_buffer(cmd, unit_inquiry, sizeof(unit_inquiry));
	} else if (cmd->cmnd[0] == REPORT_LUNS) {
		// Parsing cuts the text in place: a copy each time.
		char raise[sizeof(report_limit_raised)];
		memcpy(raise, report_limit_raised, sizeof(raise));
		(void)parse_args("ktest", raise, __start___param, (unsigned)(__stop___param - __start___param), nullptr);
		n = scsi_sg_copy_from_buffer(cmd, many_luns, sizeof(many_luns));
	}
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

const scsi_host_template raising_template = {
	.name = "ktest-raising",
	.proc_name = "ktest_raising",
	.queuecommand = raising_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

// A host driver that scans by itself (the unit at 0:0:0 answers as
// scan_template's does). In "add" mode scan_start hands the scan to a
// thread of the driver that adds the unit the way a driver that found it
// would, and the scan is finished once that add has returned; in "twice"
// mode it is finished once a second scan has started; in "hold" mode once
// the test lets it go. After ten seconds the driver gives up.
enum class driver_scan_mode { add, twice, hold };
struct {
	driver_scan_mode mode;
	Scsi_Host *shost;
	int starts;
	bool added, released, gave_up;
	scsi_device *sdev;	/* what the add handed back */
	bool visible_at_add;
} driver_scan;

int driver_scan_adder(void *)
{
	scsi_device *sdev = __scsi_add_device(driver_scan.shost, 0, 0, 0);
	driver_scan.visible_at_add = !IS_ERR(sdev) && READ_ONCE(sdev->is_visible);
	driver_scan.sdev = sdev;
	WRITE_ONCE(driver_scan.added, true);
	return 0;
}

void driver_scan_start(Scsi_Host *)
{
	int starts = __atomic_add_fetch(&driver_scan.starts, 1, __ATOMIC_SEQ_CST);
	if (driver_scan.mode == driver_scan_mode::add && starts == 1 &&
	    IS_ERR(kthread_run(driver_scan_adder, nullptr, "ktest_scsi_adder")))
		WRITE_ONCE(driver_scan.added, true);
}

int driver_scan_finished(Scsi_Host *, unsigned long elapsed)
{
	if (elapsed > 10 * HZ) {
		WRITE_ONCE(driver_scan.gave_up, true);
		return 1;
	}
	switch (driver_scan.mode) {
	case driver_scan_mode::add:
		return READ_ONCE(driver_scan.added);
	case driver_scan_mode::twice:
		return __atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) >= 2;
	case driver_scan_mode::hold:
		return READ_ONCE(driver_scan.released);
	}
	return 1;
}

const scsi_host_template driver_scan_template = {
	.name = "ktest-driver-scan",
	.proc_name = "ktest_driver_scan",
	.queuecommand = scan_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
	.scan_finished = driver_scan_finished,
	.scan_start = driver_scan_start,
};

// The same, with a unit attribute that makes announcing a unit fail.
const scsi_host_template driver_scan_clash_template = {
	.name = "ktest-driver-scan-clash",
	.proc_name = "ktest_driver_scan_clash",
	.queuecommand = scan_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
	.sdev_attrs = clash_sdev_attrs,
	.scan_finished = driver_scan_finished,
	.scan_start = driver_scan_start,
};

Scsi_Host *driver_scan_host(driver_scan_mode mode)
{
	memset(&driver_scan, 0, sizeof(driver_scan));
	driver_scan.mode = mode;
	driver_scan.shost = added_host(&driver_scan_template);
	return driver_scan.shost;
}

// scsi_scan_host run in a thread of its own, for a test that holds the
// host's scan_mutex meanwhile.
bool scan_host_returned;
int scan_host_thread(void *data)
{
	scsi_scan_host((Scsi_Host *)data);
	WRITE_ONCE(scan_host_returned, true);
	return 0;
}

// A unit at 0:0 whose INQUIRY answer depends on the length asked: 36
// bytes name a product nothing lists and claim 96 bytes in all; the
// 96-byte answer names one the device list scans at LUN 0 only. Other
// LUNs are not there, and asking them is counted. slave_alloc notes what
// a new unit at LUN 0 looks like before its INQUIRY.
u8 ident_lengths[4];
unsigned int ident_asked, ident_other_luns;
char ident_new_type;
char ident_new_vendor[9];

int ident_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	size_t n = 0;
	if (cmd->device->id || cmd->device->lun) {
		if (cmd->device->lun)
			ident_other_luns++;
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		u8 inq[96] = {0x03, 0, 2, 2, 91};
		const char *text = cmd->cmnd[4] < sizeof(inq) ? "VORIX   KTEST SHORT ID  0001" : "SONY    CD-ROM CDU-541  0001";
		memcpy(inq + 8, text, 28);
		if (ident_asked < ARRAY_SIZE(ident_lengths))
			ident_lengths[ident_asked++] = cmd->cmnd[4];
		n = scsi_sg_copy_from_buffer(cmd, inq, cmd->cmnd[4] < sizeof(inq) ? cmd->cmnd[4] : sizeof(inq));
	}
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

int ident_slave_alloc(scsi_device *sdev)
{
	if (!sdev->lun) {
		ident_new_type = sdev->type;
		if (sdev->vendor)
			memcpy(ident_new_vendor, sdev->vendor, 8);
	}
	return 0;
}

const scsi_host_template ident_template = {
	.name = "ktest-ident",
	.proc_name = "ktest_ident",
	.queuecommand = ident_queuecommand,
	.slave_alloc = ident_slave_alloc,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

bool parent_released;
void parent_release(device *) { parent_released = true; }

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

KTEST_THREADED(scsi_host_removed_twice_and_numbers_not_reused)
{
	static device parent;
	parent_released = false;
	device_initialize(&parent);
	parent.release = parent_release;
	KEXPECT(dev_set_name(&parent, "ktest-scsi-parent") == 0);
	KEXPECT(device_add(&parent) == 0);

	Scsi_Host *shost = scsi_host_alloc(&bare_template, 0);
	KEXPECT(shost);
	if (!shost)
		return;
	unsigned int number = shost->host_no;
	KEXPECT(scsi_add_host(shost, &parent) == 0);
	KEXPECT(host_state(shost) == SHOST_RUNNING);
	Scsi_Host *found = scsi_host_lookup((unsigned short)number);
	KEXPECT(found == shost);
	if (found)
		scsi_host_put(found);

	scsi_remove_host(shost);
	KEXPECT(host_state(shost) == SHOST_DEL);
	int parent_refs = atomic_read(&parent.kobj.kref.refcount);
	// The second call finds the host gone and leaves it and its parent alone.
	scsi_remove_host(shost);
	KEXPECT(host_state(shost) == SHOST_DEL);
	KEXPECT(atomic_read(&parent.kobj.kref.refcount) == parent_refs);
	KEXPECT(!scsi_host_get(shost));
	scsi_host_put(shost);
	// The host kept its parent until the record went.
	KEXPECT(atomic_read(&parent.kobj.kref.refcount) == parent_refs - 1);

	KEXPECT(!scsi_host_lookup((unsigned short)number));
	Scsi_Host *next = scsi_host_alloc(&bare_template, 0);
	KEXPECT(next);
	if (next) {
		KEXPECT(next->host_no > number);
		scsi_host_put(next);
	}
	device_unregister(&parent);
	KEXPECT(parent_released);
}

// The class device sits inside the host record: while something (an open
// sysfs file) holds it, the record stays, and its last reference frees it.
KTEST_THREADED(scsi_host_class_device_keeps_the_record)
{
	Scsi_Host *shost = scsi_host_alloc(&bare_template, 0);
	KEXPECT(shost);
	if (!shost)
		return;
	KEXPECT(scsi_add_host(shost, nullptr) == 0);
	get_device(&shost->shost_dev);
	scsi_remove_host(shost);
	KEXPECT(!device_is_registered(&shost->shost_dev));
	KEXPECT(atomic_read(&shost->shost_dev.kobj.kref.refcount) == 1);
	// The driver's reference and the class device's.
	int refs = atomic_read(&shost->shost_gendev.kobj.kref.refcount);
	KEXPECT(refs == 2);
	scsi_host_put(shost);
	if (refs == 2)
		KEXPECT(atomic_read(&shost->shost_gendev.kobj.kref.refcount) == 1);
	put_device(&shost->shost_dev);
}

// A host removed before it was ever added moves to "deleted" and releases.
KTEST_THREADED(scsi_host_removed_before_it_was_added)
{
	Scsi_Host *shost = scsi_host_alloc(&bare_template, 0);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_remove_host(shost);
	KEXPECT(host_state(shost) == SHOST_DEL);
	KEXPECT(!scsi_host_get(shost));
	scsi_host_put(shost);
}

// The default (asynchronous) scan mode: the scan runs in its own thread.
KTEST_THREADED(scsi_scan_host_waits_for_the_scan_mutex)
{
	Scsi_Host *shost = added_host(&scan_template);
	KEXPECT(shost);
	if (!shost)
		return;
	scan_commands = 0;
	scan_host_returned = false;
	mutex_lock(&shost->scan_mutex);
	bool started = !IS_ERR(kthread_run(scan_host_thread, shost, "ktest_scan_host"));
	KEXPECT(started);
	// A removal holding the mutex would find no unit appearing behind it.
	KEXPECT(!started || wait_until([&] { return mutex_has_waiter(&shost->scan_mutex); }));
	KEXPECT(READ_ONCE(scan_commands) == 0);
	mutex_unlock(&shost->scan_mutex);
	KEXPECT(!started || wait_until([] { return READ_ONCE(scan_host_returned); }));
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(READ_ONCE(scan_commands) > 0);
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
	KEXPECT(sdev);
	if (sdev)
		scsi_device_put(sdev);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A host removed and let go while its asynchronous scan still waits for
// an earlier host's turn must stay until that scan has finished with it:
// the scan holds a reference of its own, dropped when it is done. The test
// keeps one too, so that the host's count can be read throughout.
KTEST_THREADED(scsi_async_scan_holds_its_host)
{
	Scsi_Host *first = driver_scan_host(driver_scan_mode::hold);
	Scsi_Host *gone = added_host(&bare_template);
	KEXPECT(first && gone);
	if (!first || !gone) {
		Scsi_Host *hosts[] = {first, gone};
		for (Scsi_Host *h : hosts)
			if (h) {
				scsi_remove_host(h);
				scsi_host_put(h);
			}
		return;
	}
	device *held = get_device(&gone->shost_gendev);
	// The first host's scan is held by its driver, first in line.
	scsi_scan_host(first);
	KEXPECT(wait_until([] { return __atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) == 1; }));
	scsi_scan_host(gone);
	scsi_remove_host(gone);
	scsi_host_put(gone);
	int waiting_refs = atomic_read(&held->kobj.kref.refcount);
	WRITE_ONCE(driver_scan.released, true);
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(!READ_ONCE(driver_scan.gave_up));
	// Dropped just after the next in line is let go.
	KEXPECT(wait_until([&] { return atomic_read(&held->kobj.kref.refcount) == waiting_refs - 1; }));
	put_device(held);
	scsi_remove_host(first);
	scsi_host_put(first);
}

// A host driver that scans by itself: the whole-host scan starts it once,
// asks it until it has finished, and does not scan the targets itself. A
// unit the driver adds meanwhile is probed at once, not after the scans in
// threads (its own among them), and is announced when the scan ends.
KTEST_THREADED(scsi_driver_scan_adds_units_during_its_own_scan)
{
	Scsi_Host *shost = driver_scan_host(driver_scan_mode::add);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_scan_host(shost);
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(!READ_ONCE(driver_scan.gave_up));
	// Even when it did, the add must have returned before the host goes.
	KEXPECT(wait_until([] { return READ_ONCE(driver_scan.added); }));
	KEXPECT(__atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) == 1);
	scsi_device *sdev = driver_scan.sdev;
	KEXPECT(sdev && !IS_ERR(sdev));
	KEXPECT(!driver_scan.visible_at_add);
	if (sdev && !IS_ERR(sdev)) {
		KEXPECT(READ_ONCE(sdev->is_visible));
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A unit the driver added during its own scan whose announcement fails
// at the scan's end is deleted: the driver still holds it from the add,
// and its later removal of the unit must find nothing left to undo.
KTEST_THREADED(scsi_driver_scan_unit_failing_sysfs_is_deleted)
{
	memset(&driver_scan, 0, sizeof(driver_scan));
	driver_scan.mode = driver_scan_mode::add;
	Scsi_Host *shost = driver_scan.shost = added_host(&driver_scan_clash_template);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_scan_host(shost);
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(wait_until([] { return READ_ONCE(driver_scan.added); }));
	scsi_device *sdev = driver_scan.sdev;
	KEXPECT(sdev && !IS_ERR(sdev));
	if (sdev && !IS_ERR(sdev)) {
		scsi_device_state state;
		{
			spin_guard_irqsave g(shost->host_lock);
			state = sdev->sdev_state;
		}
		KEXPECT(state == SDEV_DEL && !READ_ONCE(sdev->is_visible));
		if (state == SDEV_DEL)
			scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
	scsi_device *left = scsi_device_lookup(shost, 0, 0, 0);
	KEXPECT(!left);
	if (left)
		scsi_device_put(left);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A unit added while its host's scan is held, and taken offline before
// the scan ends, is announced all the same (as a scan in the caller would
// have done before it went offline), not left on the host unseen.
KTEST_THREADED(scsi_driver_scan_announces_a_unit_gone_offline)
{
	Scsi_Host *shost = driver_scan_host(driver_scan_mode::hold);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_scan_host(shost);
	KEXPECT(wait_until([] { return __atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) == 1; }));
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(!IS_ERR(sdev));
	if (!IS_ERR(sdev)) {
		KEXPECT(!READ_ONCE(sdev->is_visible));
		spin_guard_irqsave g(shost->host_lock);
		KEXPECT(scsi_device_set_state(sdev, SDEV_OFFLINE) == 0);
	}
	WRITE_ONCE(driver_scan.released, true);
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(!READ_ONCE(driver_scan.gave_up));
	if (!IS_ERR(sdev)) {
		KEXPECT(READ_ONCE(sdev->is_visible));
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A second whole-host scan while the first one's thread has not yet
// announced its units is refused as a thread and runs in the caller.
KTEST_THREADED(scsi_scan_host_twice_scans_in_the_caller)
{
	Scsi_Host *shost = driver_scan_host(driver_scan_mode::twice);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_scan_host(shost);
	KEXPECT(wait_until([] { return __atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) == 1; }));
	unsigned from = log_end;
	scsi_scan_host(shost);
	// The driver's scan ran here: it had started twice when the call returned.
	KEXPECT(__atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) == 2);
	char line[64];
	snprintf(line, sizeof(line), "scsi_prep_async_scan called twice for host %u", shost->host_no);
	KEXPECT(logged_since(from, line));
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(!READ_ONCE(driver_scan.gave_up));
	// A later scan, once the first has ended, goes to a thread again.
	from = log_end;
	WRITE_ONCE(driver_scan.starts, 0);
	scsi_scan_host(shost);
	KEXPECT(wait_until([] { return __atomic_load_n(&driver_scan.starts, __ATOMIC_SEQ_CST) == 1; }));
	scsi_scan_host(shost);
	KEXPECT(scsi_complete_async_scans() == 0);
	KEXPECT(times_logged_since(from, "called twice for host") == 1);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

KTEST_THREADED(scsi_report_luns_without_a_unit_at_lun_0)
{
	Scsi_Host *shost = scsi_host_alloc(&array_template, 0);
	KEXPECT(shost);
	if (!shost)
		return;
	shost->max_id = 1;
	shost->max_lun = 8;
	KEXPECT(scsi_add_host(shost, nullptr) == 0);
	report_luns_asked = 0;
	KEXPECT(scsi_scan_host_selected(shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0) == 0);
	KEXPECT(READ_ONCE(report_luns_asked) > 0);
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 2);
	KEXPECT(sdev);
	if (sdev) {
		KEXPECT(sdev->scsi_level == 6 && sdev->sdev_target->scsi_level == 6);
		scsi_device_put(sdev);
	}
	// Neither the stand-in that asked nor LUN 1 is left behind.
	static const unsigned int absent[] = {0, 1};
	for (unsigned int lun : absent) {
		sdev = scsi_device_lookup(shost, 0, 0, lun);
		KEXPECT(!sdev);
		if (sdev)
			scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

KTEST_THREADED(scsi_scan_reports_refused_units_but_not_absent_ones)
{
	Scsi_Host *shost = ktest_scsi_add_host(&refusing_template, 5, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	static const struct {
		unsigned int id;
		bool added, alloc_failure, configure_failure;
	} rows[] = {
		{0, true, false, false},
		{1, false, false, false},
		{2, false, true, false},
		{3, false, false, false},
		{4, false, false, true},
	};
	for (const auto &row : rows) {
		unsigned from = log_end;
		KEXPECT(scsi_scan_host_selected(shost, 0, row.id, SCAN_WILD_CARD, 0) == 0);
		scsi_device *sdev = scsi_device_lookup(shost, 0, row.id, 0);
		KEXPECT(!!sdev == row.added);
		if (sdev)
			scsi_device_put(sdev);
		KEXPECT(logged_since(from, "scsi_alloc_sdev: Allocation failure during SCSI scanning, some SCSI devices "
					   "might not be configured\n") == row.alloc_failure);
		KEXPECT(logged_since(from, ": failed to configure device\n") == row.configure_failure);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// The scan's own trace at its highest level: the request, named by the
// host, and each INQUIRY.
KTEST_THREADED(scsi_scan_trace_names_the_host_and_each_inquiry)
{
	Scsi_Host *shost = added_host(&scan_template);
	KEXPECT(shost);
	if (!shost)
		return;
	int saved = scsi_logging_level;
	scsi_logging_level = 7 << SCSI_LOG_SCAN;
	unsigned from = log_end;
	KEXPECT(scsi_scan_host_selected(shost, 0, 0, SCAN_WILD_CARD, 0) == 0);
	scsi_logging_level = saved;
	char host_line[64];
	snprintf(host_line, sizeof(host_line), " host%u: scsi_scan_host_selected: <0:0:4294967295>\n", shost->host_no);
	KEXPECT(logged_since(from, host_line));
	KEXPECT(logged_since(from, ": scsi scan: INQUIRY pass 1 length 36\n"));
	KEXPECT(logged_since(from, "scsi scan: INQUIRY successful with code 0x0\n"));
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// The device list is asked again with the longer answer's names, and a
// unit is of no type and no name until its INQUIRY answers.
KTEST_THREADED(scsi_inquiry_flags_follow_the_last_answer)
{
	Scsi_Host *shost = ktest_scsi_add_host(&ident_template, 1, 8);
	KEXPECT(shost);
	if (!shost)
		return;
	ident_asked = ident_other_luns = 0;
	ident_new_type = 0;
	memset(ident_new_vendor, 0, sizeof(ident_new_vendor));
	KEXPECT(scsi_scan_host_selected(shost, 0, 0, SCAN_WILD_CARD, 0) == 0);
	KEXPECT(ident_asked == 2 && ident_lengths[0] == 36 && ident_lengths[1] == 96);
	KEXPECT(ident_new_type == (char)0xff);
	KEXPECT(!strcmp(ident_new_vendor, "nullnull"));
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
	KEXPECT(sdev);
	if (sdev) {
		KEXPECT(sdev->sdev_bflags == DEVINFO_LUN0_ONLY);
		KEXPECT(sdev->type == 3 && sdev->inquiry_len == 96 && !memcmp(sdev->model, "CD-ROM CDU-541", 14));
		scsi_device_put(sdev);
	}
	// LUN 0 only: the sequential scan a SCSI-2 target gets asks nothing more.
	KEXPECT(ident_other_luns == 0);
	sdev = scsi_get_host_dev(shost);
	KEXPECT(sdev);
	if (sdev) {
		KEXPECT(sdev->type == (char)0xff && !memcmp(sdev->vendor, "nullnull", 8) &&
			!memcmp(sdev->model, "nullnullnullnull", 16) && !memcmp(sdev->rev, "null", 4));
		scsi_free_host_dev(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

KTEST_THREADED(scsi_report_luns_keeps_the_limit_it_started_with)
{
	Scsi_Host *shost = ktest_scsi_add_host(&raising_template, 1, 8);
	KEXPECT(shost);
	if (!shost)
		return;
	unsigned from = log_end;
	KEXPECT(scsi_scan_host_selected(shost, 0, 0, SCAN_WILD_CARD, 0) == 0);
	char warning[128];
	snprintf(warning, sizeof(warning), "scsi: On host %u channel 0 id 0 only 511 (max_scsi_report_luns) of 600 luns "
		 "reported, try increasing max_scsi_report_luns.\n", shost->host_no);
	KEXPECT(logged_since(from, warning));
	KEXPECT(parse_args("ktest", report_limit_back, __start___param, (unsigned)(__stop___param - __start___param),
			   nullptr) == 0);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A LUN limit whose buffer size passes 32 bits is an allocation the scan
// cannot make, not a small buffer it reads the listed entries past.
KTEST_THREADED(scsi_report_luns_limit_too_large_for_a_buffer)
{
	static char limits[][40] = {"scsi_mod.max_report_luns=536870912", "scsi_mod.max_report_luns=4294967295"};
	for (char *limit : limits) {
		Scsi_Host *shost = ktest_scsi_add_host(&array_template, 1, 8);
		KEXPECT(shost);
		if (!shost)
			continue;
		char text[40];
		memcpy(text, limit, sizeof(text));
		KEXPECT(parse_args("ktest", text, __start___param, (unsigned)(__stop___param - __start___param), nullptr) ==
			0);
		report_luns_asked = 0;
		unsigned from = log_end;
		KEXPECT(scsi_scan_host_selected(shost, 0, 0, SCAN_WILD_CARD, 0) == 0);
		char back[sizeof(report_limit_back)];
		memcpy(back, report_limit_back, sizeof(back));
		KEXPECT(parse_args("ktest", back, __start___param, (unsigned)(__stop___param - __start___param), nullptr) ==
			0);
		KEXPECT(logged_since(from, "scsi_report_lun_scan: Allocation failure during SCSI scanning, some SCSI "
					   "devices might not be configured\n"));
		KEXPECT(READ_ONCE(report_luns_asked) == 0);
		scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 2);
		KEXPECT(!sdev);
		if (sdev)
			scsi_device_put(sdev);
		scsi_remove_host(shost);
		scsi_host_put(shost);
	}
}

// A unit's medium is removable when its INQUIRY says so, whatever its
// type: a CD-ROM drive with a fixed disc is neither removable nor lockable.
KTEST_THREADED(scsi_scan_takes_the_removable_bit_from_the_inquiry)
{
	Scsi_Host *shost = ktest_scsi_add_host(&medium_template, 1, ARRAY_SIZE(medium_rows));
	KEXPECT(shost);
	if (!shost)
		return;
	for (unsigned int lun = 0; lun < ARRAY_SIZE(medium_rows); lun++) {
		KEXPECT(scsi_scan_host_selected(shost, 0, 0, lun, 0) == 0);
		scsi_device *sdev = scsi_device_lookup(shost, 0, 0, lun);
		KEXPECT(sdev);
		if (!sdev)
			continue;
		bool removable = medium_rows[lun].rmb;
		KEXPECT(sdev->type == (char)medium_rows[lun].type);
		KEXPECT(sdev->removable == removable && sdev->lockable == removable);
		KEXPECT(sdev->write_allowed == (medium_rows[lun].type != 5));
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// Every id is asked in increasing order, or decreasing on a host that
// wants it so.
KTEST_THREADED(scsi_scan_goes_through_the_ids_in_the_hosts_order)
{
	static const struct {
		bool reverse;
		unsigned int order[3];
	} rows[] = {
		{false, {0, 1, 2}},
		{true, {2, 1, 0}},
	};
	for (const auto &row : rows) {
		Scsi_Host *shost = ktest_scsi_add_host(&all_ids_template, 3, 1);
		KEXPECT(shost);
		if (!shost)
			continue;
		shost->reverse_ordering = row.reverse;
		inquired = 0;
		KEXPECT(scsi_scan_host_selected(shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0) == 0);
		KEXPECT(inquired == 3);
		for (unsigned int k = 0; k < 3 && k < inquired; k++)
			KEXPECT(inquired_ids[k] == row.order[k]);
		scsi_remove_host(shost);
		scsi_host_put(shost);
	}
}

// The adapter's own id holds no unit to probe, asked for alone or by LUN.
KTEST_THREADED(scsi_scan_target_skips_the_adapters_own_id)
{
	Scsi_Host *shost = added_host(&scan_template);
	KEXPECT(shost);
	if (!shost)
		return;
	shost->this_id = 0;
	static const unsigned int luns[] = {SCAN_WILD_CARD, 0};
	for (unsigned int lun : luns) {
		scan_commands = 0;
		scsi_scan_target(&shost->shost_gendev, 0, 0, lun, 0);
		KEXPECT(READ_ONCE(scan_commands) == 0);
		scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
		KEXPECT(!sdev);
		if (sdev)
			scsi_device_put(sdev);
	}
	shost->this_id = -1;
	scsi_scan_target(&shost->shost_gendev, 0, 0, SCAN_WILD_CARD, 0);
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
	KEXPECT(sdev);
	if (sdev)
		scsi_device_put(sdev);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// Booted with scsi_mod.scan=none.
KTEST_CASE_(scsi_add_device_refused_without_scanning, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	Scsi_Host *shost = added_host(&scan_template);
	KEXPECT(shost);
	if (!shost)
		return;
	scan_commands = 0;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(IS_ERR(sdev) && PTR_ERR(sdev) == -ENODEV);
	if (!IS_ERR(sdev))
		scsi_device_put(sdev);
	KEXPECT(scsi_add_device(shost, 0, 0, 0) == -ENODEV);
	KEXPECT(READ_ONCE(scan_commands) == 0);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// Upper drivers bind only to connected units; every unit names its type
// in its uevent.
KTEST_THREADED(scsi_bus_binds_connected_units_and_names_their_type)
{
	Scsi_Host *shost = ktest_scsi_add_host(&qual_template, 1, 2);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev[2];
	for (unsigned int lun = 0; lun < 2; lun++) {
		sdev[lun] = __scsi_add_device(shost, 0, 0, lun);
		KEXPECT(!IS_ERR(sdev[lun]));
		if (IS_ERR(sdev[lun]))
			sdev[lun] = nullptr;
	}
	if (sdev[0])
		KEXPECT(scsi_bus_type.match(&sdev[0]->sdev_gendev, nullptr));
	if (sdev[1])
		KEXPECT(!scsi_bus_type.match(&sdev[1]->sdev_gendev, nullptr));
	auto *env = (kobj_uevent_env *)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
	KEXPECT(env && scsi_bus_type.uevent);
	if (env && scsi_bus_type.uevent && sdev[1]) {
		KEXPECT(scsi_bus_type.uevent(&sdev[1]->sdev_gendev, env) == 0);
		bool found = false;
		for (int i = 0; i < env->envp_idx; i++)
			found |= !strcmp(env->envp[i], "MODALIAS=scsi:t-0x03");
		KEXPECT(found);
	}
	kfree(env);
	for (scsi_device *d : sdev)
		if (d)
			scsi_device_put(d);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A unit whose sysfs attributes cannot all be made leaves no entry on the
// bus behind when the scan drops it.
KTEST_THREADED(scsi_unit_failing_sysfs_leaves_the_bus)
{
	Scsi_Host *shost = ktest_scsi_add_host(&clash_template, 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(IS_ERR(sdev));
	if (!IS_ERR(sdev))
		scsi_device_put(sdev);
	char name[32];
	snprintf(name, sizeof(name), "%u:0:0:0", shost->host_no);
	device *stale = bus_find_device_by_name(&scsi_bus_type, nullptr, name);
	KEXPECT(!stale);
	if (stale)
		put_device(stale);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A host whose sysfs attributes cannot all be made is refused, and neither
// its class device nor its own device stays registered for the freed host.
KTEST_THREADED(scsi_host_failing_sysfs_leaves_nothing)
{
	Scsi_Host *shost = scsi_host_alloc(&host_clash_template, 0);
	KEXPECT(shost);
	if (!shost)
		return;
	KEXPECT(scsi_add_host(shost, nullptr) != 0);
	KEXPECT(!device_is_registered(&shost->shost_dev));
	KEXPECT(!device_is_registered(&shost->shost_gendev));
	// Nor is the class device's own reference left behind.
	KEXPECT(atomic_read(&shost->shost_dev.kobj.kref.refcount) == 0);
	KEXPECT(atomic_read(&shost->shost_gendev.kobj.kref.refcount) == 1);
	// Leave no stale entry for the tests after this one.
	if (device_is_registered(&shost->shost_dev))
		device_del(&shost->shost_dev);
	scsi_host_put(shost);
}

// A recovery run asked for without a failed command: the handler wakes,
// finds nothing to recover, gives the host back and sleeps again, saying
// so at error-recovery logging level 2.
KTEST_THREADED(scsi_scheduled_recovery_gives_the_host_back)
{
	Scsi_Host *shost = ktest_scsi_add_host(&bare_template, 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	int saved = scsi_logging_level;
	scsi_logging_level = 2;
	scsi_schedule_eh(shost);
	bool back = false;
	for (int i = 0; i < 1000 && !back; i++) {
		msleep(2);
		spin_guard_irqsave g(shost->host_lock);
		back = shost->shost_state == SHOST_RUNNING && !shost->host_eh_scheduled;
	}
	KEXPECT(back);
	msleep(100);	/* the handler's next sleep */
	scsi_logging_level = saved;
	scsi_remove_host(shost);
	scsi_host_put(shost);
}
