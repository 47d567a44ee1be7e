// /proc/scsi: the device list and the directories of the drivers.
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/seq_file.h"
#include "vorix/sysctl.h"
#include "scsi_priv.h"

proc_dir_entry *proc_scsi;
// Bits 3-5 are the time-out field the drivers' traces look at.
int scsi_logging_level;

static int proc_print_scsidevice(scsi_device *sdev, void *data)
{
	auto *s = (seq_file *)data;
	seq_printf(s, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: ", sdev->host->host_no,
		   sdev->channel, sdev->id, sdev->lun);
	for (int i = 0; i < 8; i++)
		seq_printf(s, "%c", sdev->vendor[i] >= 0x20 ? sdev->vendor[i] : ' ');
	seq_printf(s, " Model: ");
	for (int i = 0; i < 16; i++)
		seq_printf(s, "%c", sdev->model[i] >= 0x20 ? sdev->model[i] : ' ');
	seq_printf(s, " Rev: ");
	for (int i = 0; i < 4; i++)
		seq_printf(s, "%c", sdev->rev[i] >= 0x20 ? sdev->rev[i] : ' ');
	seq_printf(s, "\n  Type:   %s ANSI  SCSI revision: %02x", scsi_device_type(sdev->type),
		   sdev->scsi_level - (sdev->scsi_level > 1));
	seq_printf(s, sdev->scsi_level == 2 ? " CCS\n" : "\n");
	return 0;
}

static int scsi_proc_show(seq_file *s, void *)
{
	seq_printf(s, "Attached devices:\n");
	scsi_for_each_device(s, proc_print_scsidevice);
	return 0;
}

static int scsi_proc_open(inode *, file *f)
{
	return single_open(f, scsi_proc_show, nullptr);
}

static const file_operations scsi_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = scsi_proc_open,
	.release = single_release,
};

static int __init scsi_proc_init(void)
{
	proc_scsi = proc_mkdir("scsi", nullptr);
	if (!proc_scsi) {
		printk(KERN_ERR "scsi: can't create /proc/scsi\n");
		return 0;
	}
	proc_create("scsi", 0444, proc_scsi, &scsi_proc_fops);
	return 0;
}
subsys_initcall(scsi_proc_init);

namespace {
sysctl_table scsi_table[] = {
	{.number = 1, .name = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};
const sysctl_path scsi_path[] = {{"dev", 7}, {"scsi", 6}, {}};
}

static int __init scsi_init_sysctl(void)
{
	if (!register_sysctl_paths(scsi_path, scsi_table))
		printk(KERN_ERR "scsi: cannot register dev.scsi.logging_level\n");
	return 0;
}
late_initcall(scsi_init_sysctl);
