// /proc/scsi: the device list and the directories of the drivers.
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"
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
	seq_printf(s, "\n  Type:   %s                ANSI  SCSI revision: %02x", scsi_device_type(sdev->type),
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

// Four numbers (host, channel, id, lun), each after exactly one separator.
static bool parse_hcil(const char *p, unsigned long v[4])
{
	for (int i = 0; i < 4; i++) {
		if (!*p)
			return false;
		p++;
		char *end;
		v[i] = simple_strtoul(p, &end, 0);
		if (end == p)
			return false;
		p = end;
	}
	return true;
}

static int scsi_add_single_device(unsigned long host, unsigned long channel, unsigned long id, unsigned long lun)
{
	Scsi_Host *shost = scsi_host_lookup((unsigned short)host);
	if (!shost || shost->host_no != host) {
		if (shost)
			scsi_host_put(shost);
		return -ENXIO;
	}
	int err = shost->transportt && shost->transportt->user_scan
			  ? shost->transportt->user_scan(shost, (unsigned int)channel, (unsigned int)id, (unsigned int)lun)
			  : scsi_scan_host_selected(shost, (unsigned int)channel, (unsigned int)id, (unsigned int)lun, 1);
	scsi_host_put(shost);
	return err;
}

static int scsi_remove_single_device(unsigned long host, unsigned long channel, unsigned long id, unsigned long lun)
{
	Scsi_Host *shost = scsi_host_lookup((unsigned short)host);
	if (!shost || shost->host_no != host) {
		if (shost)
			scsi_host_put(shost);
		return -ENXIO;
	}
	int err = -ENXIO;
	if (scsi_device *sdev = scsi_device_lookup(shost, (unsigned int)channel, (unsigned int)id, (unsigned int)lun)) {
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
		err = 0;
	}
	scsi_host_put(shost);
	return err;
}

static ssize_t scsi_proc_write(file *, const char *ubuf, size_t length, loff_t *)
{
	if (!ubuf || length > PAGE_SIZE)
		return -EINVAL;
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ssize_t err = -EFAULT;
	unsigned long v[4];
	if (copy_from_user(buf, ubuf, length))
		goto out;
	err = -EINVAL;
	if (length < PAGE_SIZE)
		buf[length] = 0;
	else if (buf[PAGE_SIZE - 1])
		goto out;
	if (!strncmp("scsi add-single-device", buf, 22)) {
		if (parse_hcil(buf + 22, v))
			err = scsi_add_single_device(v[0], v[1], v[2], v[3]);
	} else if (!strncmp("scsi remove-single-device", buf, 25)) {
		if (parse_hcil(buf + 25, v))
			err = scsi_remove_single_device(v[0], v[1], v[2], v[3]);
	}
	if (!err)
		err = (ssize_t)length;
out:
	free_page((unsigned long)buf);
	return err;
}

static const file_operations scsi_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = scsi_proc_write,
	.open = scsi_proc_open,
	.release = single_release,
};

extern "C" int scsi_init_procfs(void)
{
	proc_scsi = proc_mkdir("scsi", nullptr);
	if (!proc_scsi)
		return -ENOMEM;
	if (!proc_create("scsi", 0644, proc_scsi, &scsi_proc_fops)) {
		remove_proc_entry("scsi", nullptr);
		proc_scsi = nullptr;
		return -ENOMEM;
	}
	return 0;
}

extern "C" void scsi_exit_procfs(void)
{
	remove_proc_entry("scsi", proc_scsi);
	remove_proc_entry("scsi", nullptr);
	proc_scsi = nullptr;
}

namespace {
sysctl_table scsi_table[] = {
	{.number = 1, .name = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
	{},
};
const sysctl_path scsi_path[] = {{"dev", 7}, {"scsi", 6}, {}};
}

static sysctl_table_header *scsi_table_header;

extern "C" int scsi_init_sysctl(void)
{
	scsi_table_header = register_sysctl_paths(scsi_path, scsi_table);
	return scsi_table_header ? 0 : -ENOMEM;
}

extern "C" void scsi_exit_sysctl(void)
{
	unregister_sysctl_table(scsi_table_header);
	scsi_table_header = nullptr;
}
