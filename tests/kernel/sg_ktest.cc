// The generic driver over a host driver the test plays, opened through a
// node like a program would: a unit attention in the sense of a finished
// command marks a removable unit's medium as changed, whichever format the
// sense has, while deferred sense and other keys leave it alone. A detach
// ends reads with -ENODEV, and a command it left in flight is noted as it
// completes. A file's scatter-gather table size is the tighter of the
// queue's two segment limits. The driver's parameters given at boot set
// the reserve size of new opens and allow direct I/O. An open file holds
// its unit, and a unit being removed is opened no more.
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_status_abi.h"
#include "vorix/spinlock.h"
#include "vorix/sg_abi.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"
#include "ktest_files.h"
#include "ktest_log.h"
#include "ktest_scsi.h"

namespace {
// A removable processor device: no upper driver but sg.
const u8 removable_inquiry[36] = {0x03, 0x80, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
				  'K', 'T', 'E', 'S', 'T', ' ', 'S', 'G', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
				  '0', '0', '0', '1'};
// TEST UNIT READY ends with CHECK CONDITION and this sense, or is held
// until the test ends it when hold_tur is set.
u8 tur_sense[SCSI_SENSE_BUFFERSIZE];
bool hold_tur;
scsi_cmnd *held;
void (*held_done)(scsi_cmnd *);

int sg_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	size_t n = 0;
	if (cmd->device->id || cmd->device->lun) {
		cmd->result = DID_NO_CONNECT << 16;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		n = scsi_sg_copy_from_buffer(cmd, removable_inquiry, sizeof(removable_inquiry));
	} else if (cmd->cmnd[0] == TEST_UNIT_READY && hold_tur) {
		held_done = done;
		__atomic_store_n(&held, cmd, __ATOMIC_RELEASE);
		return 0;
	} else if (cmd->cmnd[0] == TEST_UNIT_READY) {
		cmd->result = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;
		memcpy(cmd->sense_buffer, tur_sense, sizeof(tur_sense));
	}
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

const scsi_host_template sg_template = {
	.name = "ktest-sg",
	.proc_name = "ktest_sg",
	.queuecommand = sg_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 8,
	.cmd_per_lun = 1,
};

// A host that takes more pieces per command than the midlayer's queues do.
const scsi_host_template wide_sg_template = {
	.name = "ktest-sg-wide",
	.proc_name = "ktest_sg_wide",
	.queuecommand = sg_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 4096,
	.cmd_per_lun = 1,
};

const char sg_node[] = "/ktest-sg";

// The open node of the host's unit, or a negative error.
long open_unit_node(Scsi_Host *shost)
{
	for (unsigned int minor = 0; minor < 64; minor++) {
		(void)sys_unlink(sg_node);
		long made = sys_mknod(sg_node, S_IFCHR | 0600, new_encode_dev(MKDEV(SCSI_GENERIC_MAJOR, minor)));
		if (made)
			return made;
		long fd = sys_open(sg_node, O_RDWR | O_NONBLOCK, 0);
		if (fd < 0)
			continue;
		sg_scsi_id id = {};
		if (sys_ioctl((unsigned)fd, SG_GET_SCSI_ID, (unsigned long)&id) == 0 && id.host_no == (int)shost->host_no)
			return fd;
		(void)sys_close((unsigned)fd);
	}
	return -ENODEV;
}

// A host of the template with its one unit scanned in; null if either fails.
Scsi_Host *scanned_host(const scsi_host_template *t)
{
	Scsi_Host *shost = ktest_scsi_add_host(t, 1, 1);
	if (shost && scsi_scan_host_selected(shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0)) {
		scsi_remove_host(shost);
		scsi_host_put(shost);
		return nullptr;
	}
	return shost;
}

// Closes the unit's node (fd may be an error) and takes the host away.
void drop_unit(Scsi_Host *shost, long fd)
{
	if (fd >= 0)
		(void)sys_close((unsigned)fd);
	(void)sys_unlink(sg_node);
	scsi_remove_host(shost);
	scsi_host_put(shost);
}
} // namespace

KTEST_THREADED(sg_unit_attention_marks_the_medium_changed)
{
	if (!current->files || !current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	Scsi_Host *shost = scanned_host(&sg_template);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
	long fd = open_unit_node(shost);
	KEXPECT(sdev && sdev->removable && fd >= 0);
	static const struct {
		u8 response_code, key, asc;
		bool changed;
	} rows[] = {
		{0x70, UNIT_ATTENTION, 0x28, true},
		// The key is in byte 1 here, the ASC in byte 2.
		{0x72, UNIT_ATTENTION, 0x28, true},
		{0x72, ILLEGAL_REQUEST, 0x26, false},
		// Deferred: about an earlier command, not this medium.
		{0x71, UNIT_ATTENTION, 0x28, false},
		{0x73, UNIT_ATTENTION, 0x28, false},
		{0x70, NOT_READY, 0x3a, false},
	};
	for (const auto &row : rows) {
		if (!sdev || fd < 0)
			break;
		memset(tur_sense, 0, sizeof(tur_sense));
		scsi_build_sense_buffer(row.response_code >= 0x72, tur_sense, row.key, row.asc, 0);
		tur_sense[0] = row.response_code;
		sdev->changed = 0;
		u8 cdb[6] = {TEST_UNIT_READY};
		u8 sense[32] = {};
		sg_io_hdr io = {};
		io.interface_id = 'S';
		io.dxfer_direction = SG_DXFER_NONE;
		io.cmd_len = sizeof(cdb);
		io.cmdp = (u64)(uintptr_t)cdb;
		io.mx_sb_len = sizeof(sense);
		io.sbp = (u64)(uintptr_t)sense;
		io.timeout = 5000;
		KEXPECT(sys_ioctl((unsigned)fd, SG_IO, (unsigned long)&io) == 0);
		KEXPECT(io.masked_status == 0x01 && io.sb_len_wr >= 8 && sense[0] == row.response_code);
		KEXPECT(sdev->changed == row.changed);
		if (sdev->changed != row.changed)
			printk(KERN_ERR "ktest: sense 0x%x key 0x%x asc 0x%x: changed %d\n", row.response_code, row.key,
			       row.asc, sdev->changed);
	}
	if (sdev)
		scsi_device_put(sdev);
	drop_unit(shost, fd);
}

// Booted with sg.def_reserved_size=65536 sg.allow_dio=1.
KTEST_CASE_(sg_parameters_given_at_boot, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	if (!current->files || !current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	Scsi_Host *shost = scanned_host(&sg_template);
	KEXPECT(shost);
	if (!shost)
		return;
	long fd = open_unit_node(shost);
	KEXPECT(fd >= 0);
	int reserved = 0;
	KEXPECT(fd >= 0 && sys_ioctl((unsigned)fd, SG_GET_RESERVED_SIZE, (unsigned long)&reserved) == 0);
	KEXPECT(reserved == 65536);
	static const char proc_dir[] = "/ktest-sg-proc";
	KEXPECT(sys_mkdir(proc_dir, 0755) == 0);
	KEXPECT(sys_mount((char *)"proc", (char *)proc_dir, (char *)"proc", 0, nullptr) == 0);
	static const struct {
		const char *file, *text;
	} files[] = {
		{"/ktest-sg-proc/scsi/sg/allow_dio", "1\n"},
		{"/ktest-sg-proc/scsi/sg/def_reserved_size", "65536\n"},
	};
	for (const auto &f : files) {
		char buf[32];
		KEXPECT(read_text(f.file, buf, sizeof(buf)) > 0 && !strcmp(buf, f.text));
	}
	KEXPECT(sys_umount((char *)proc_dir, 0) == 0);
	KEXPECT(sys_rmdir(proc_dir) == 0);
	drop_unit(shost, fd);
}

KTEST_THREADED(sg_detach_with_a_command_in_flight)
{
	if (!current->files || !current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	Scsi_Host *shost = scanned_host(&sg_template);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
	long fd = open_unit_node(shost);
	KEXPECT(sdev && fd >= 0);
	if (!sdev || fd < 0) {
		if (sdev)
			scsi_device_put(sdev);
		drop_unit(shost, fd);
		return;
	}
	held = nullptr;
	hold_tur = true;
	u8 cdb[6] = {TEST_UNIT_READY};
	sg_io_hdr io = {};
	io.interface_id = 'S';
	io.dxfer_direction = SG_DXFER_NONE;
	io.cmd_len = sizeof(cdb);
	io.cmdp = (u64)(uintptr_t)cdb;
	io.timeout = 5000;
	KEXPECT(sys_write((unsigned)fd, (const char *)&io, sizeof(io)) == (long)sizeof(io));
	for (int i = 0; i < 1000 && !__atomic_load_n(&held, __ATOMIC_ACQUIRE); i++)
		msleep(2);
	KEXPECT(held);
	KEXPECT(sys_read((unsigned)fd, (char *)&io, sizeof(io)) == -EAGAIN);
	scsi_remove_device(sdev);
	KEXPECT(sys_read((unsigned)fd, (char *)&io, sizeof(io)) == -ENODEV);
	unsigned from = log_end;
	if (held) {
		held->result = 0;
		held_done(held);
	}
	hold_tur = false;
	bool noted = false;
	for (int i = 0; i < 1000 && !noted; i++) {
		noted = logged_since(from, "sg_rq_end_io: device detached\n");
		if (!noted)
			msleep(2);
	}
	KEXPECT(noted);
	scsi_device_put(sdev);
	drop_unit(shost, fd);
}

namespace {
int unit_refs(scsi_device *sdev)
{
	spin_guard_irqsave g(sdev->host->host_lock);
	return sdev->refs;
}
} // namespace

// Every open file holds its unit, and a unit already being removed is
// opened no more.
KTEST_THREADED(sg_open_holds_the_unit_and_refuses_one_going)
{
	if (!current->files || !current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	Scsi_Host *shost = scanned_host(&sg_template);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0);
	long fd = open_unit_node(shost);
	KEXPECT(sdev && fd >= 0);
	if (!sdev || fd < 0) {
		if (sdev)
			scsi_device_put(sdev);
		drop_unit(shost, fd);
		return;
	}
	int refs = unit_refs(sdev);
	long second = sys_open(sg_node, O_RDWR | O_NONBLOCK, 0);
	KEXPECT(second >= 0);
	KEXPECT(unit_refs(sdev) == refs + 1);
	if (second >= 0)
		(void)sys_close((unsigned)second);
	KEXPECT(unit_refs(sdev) == refs);
	scsi_device_state state;
	{
		spin_guard_irqsave g(shost->host_lock);
		state = sdev->sdev_state;
		KEXPECT(scsi_device_set_state(sdev, SDEV_CANCEL) == 0);
	}
	second = sys_open(sg_node, O_RDWR | O_NONBLOCK, 0);
	KEXPECT(second == -ENXIO);
	if (second >= 0)
		(void)sys_close((unsigned)second);
	KEXPECT(unit_refs(sdev) == refs);
	{
		spin_guard_irqsave g(shost->host_lock);
		sdev->sdev_state = state;
	}
	scsi_device_put(sdev);
	drop_unit(shost, fd);
}

KTEST_THREADED(sg_table_size_is_the_queues_tighter_limit)
{
	if (!current->files || !current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	static const struct {
		const scsi_host_template *t;
		int tablesize;
	} rows[] = {
		{&sg_template, 8},
		{&wide_sg_template, 2048},
	};
	for (const auto &row : rows) {
		Scsi_Host *shost = scanned_host(row.t);
		KEXPECT(shost);
		if (!shost)
			continue;
		long fd = open_unit_node(shost);
		int size = -1;
		KEXPECT(fd >= 0 && sys_ioctl((unsigned)fd, SG_GET_SG_TABLESIZE, (unsigned long)&size) == 0);
		KEXPECT(size == row.tablesize);
		drop_unit(shost, fd);
	}
}
