// /proc/scsi: the device list and the directories of the drivers.
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/slab.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"
#include "scsi_priv.h"

// Builds the /proc/scsi tree and the sysctl file of the logging level. A read of /proc/scsi/scsi
// prints the attached devices, and a write there adds or removes one device by host, channel, id
// and lun. A driver whose template has proc_info also gets a directory, counted by its hosts, with
// one file per host whose reads and writes go to that hook. scsi_init_procfs has to come first,
// since the directories hang under proc_scsi. For a host the order is scsi_proc_hostdir_add,
// scsi_proc_host_add, and the two removals in reverse.
proc_dir_entry *proc_scsi;
// Bits 3-5 are the time-out field the drivers' traces look at.
int scsi_logging_level;

static int proc_print_scsidevice(scsi_device *sdev, void *data)
{
	auto *s = (seq_file *)data;
	seq_printf(s, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: ", sdev->host->host_no,
		   sdev->channel, sdev->id, sdev->lun);
	// Vendor, model and revision are read by fixed width (8, 16 and 4 bytes) with no terminator
	// looked for. A byte below 0x20 prints as a space, so the columns keep their places.
	for (int i = 0; i < 8; i++)
		seq_printf(s, "%c", sdev->vendor[i] >= 0x20 ? sdev->vendor[i] : ' ');
	seq_printf(s, " Model: ");
	for (int i = 0; i < 16; i++)
		seq_printf(s, "%c", sdev->model[i] >= 0x20 ? sdev->model[i] : ' ');
	seq_printf(s, " Rev: ");
	for (int i = 0; i < 4; i++)
		seq_printf(s, "%c", sdev->rev[i] >= 0x20 ? sdev->rev[i] : ' ');
	// Levels above 1 print one lower: 3 shows as 02, while 1 and 2 both show as 01. The CCS suffix
	// below is what tells level 2 from level 1.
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
		// Whatever character stands here is skipped as the separator. Base 0 below lets a number
		// be decimal, 0x hex or 0-led octal, and text after the fourth number, such as a newline,
		// is ignored.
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
	// The lookup takes only 16 bits, so the full number is compared afterwards: 65536 would look
	// up host 0, and the mismatch turns it into -ENXIO.
	shost_ref shost(scsi_host_lookup((unsigned short)host));
	if (!shost || shost->host_no != host)
		return -ENXIO;
	auto ch = (unsigned int)channel, i = (unsigned int)id, l = (unsigned int)lun;
	return shost->transportt && shost->transportt->user_scan ? shost->transportt->user_scan(shost.get(), ch, i, l)
								 : scsi_scan_host_selected(shost.get(), ch, i, l, 1);
}

static int scsi_remove_single_device(unsigned long host, unsigned long channel, unsigned long id, unsigned long lun)
{
	shost_ref shost(scsi_host_lookup((unsigned short)host));
	if (!shost || shost->host_no != host)
		return -ENXIO;
	sdev_ref sdev(scsi_device_lookup(shost.get(), (unsigned int)channel, (unsigned int)id, (unsigned int)lun));
	if (!sdev)
		return -ENXIO;
	scsi_remove_device(sdev.get());
	return 0;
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
	// The parsing below needs a terminated string. A shorter write has room for the zero; one of
	// exactly PAGE_SIZE must bring its own as the last byte, or it is refused with -EINVAL.
	if (length < PAGE_SIZE)
		buf[length] = 0;
	else if (buf[PAGE_SIZE - 1])
		goto out;
	// The 22 characters end just before the separator, where parse_hcil starts: "scsi
	// add-single-device 0 0 3 0" gives host 0, channel 0, id 3, lun 0. Text matching neither
	// request keeps the -EINVAL set above.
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

// single_release pairs with single_open: it frees what that call allocated for the open file.
static const file_operations scsi_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = scsi_proc_write,
	.open = scsi_proc_open,
	.release = single_release,
};

// A host file's writes: the text the drivers' parsers were written for.
#define SCSI_PROC_WRITE_MAX 3072

// The per-driver directories. Templates are read-only, so each directory
// and the count of the template's hosts live in a record of their own.
namespace {
struct scsi_proc_hostdir {
	list_head link;
	const scsi_host_template *sht;
	proc_dir_entry *dir;
	// Raised by scsi_proc_hostdir_add and lowered by scsi_proc_hostdir_rm under the mutex; at zero
	// the record and its directory go.
	unsigned int present;
};
LIST_HEAD(scsi_proc_hostdirs);
DEFINE_MUTEX(global_host_template_mutex);
}

static scsi_proc_hostdir *scsi_proc_find_hostdir(const scsi_host_template *sht) __requires(global_host_template_mutex)
{
	scsi_proc_hostdir *d;
	list_for_each_entry(d, &scsi_proc_hostdirs, link)
		if (d->sht == sht)
			return d;
	return nullptr;
}

static int proc_scsi_read(char *buffer, char **start, long offset, int length, int *eof, void *data)
{
	auto *shost = (Scsi_Host *)data;
	// The last argument gives the direction: 0 asks the hook for text, 1 in proc_scsi_write_proc
	// hands it text. A result shorter than length marks the end of the file.
	int n = shost->hostt->proc_info(shost, buffer, start, offset, length, 0);
	*eof = n < length;
	return n;
}

static int proc_scsi_write_proc(file *, const char *buf, unsigned long count, void *data)
{
	auto *shost = (Scsi_Host *)data;
	if (count > SCSI_PROC_WRITE_MAX)
		return -EOVERFLOW;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	int ret = -EFAULT;
	if (!copy_from_user(page, buf, count)) {
		char *start = nullptr;
		ret = shost->hostt->proc_info(shost, page, &start, 0, (int)count, 1);
	}
	free_page((unsigned long)page);
	return ret;
}

extern "C" void scsi_proc_hostdir_add(const scsi_host_template *sht)
{
	if (!sht->proc_info)
		return;
	mutex_lock(&global_host_template_mutex);
	scsi_proc_hostdir *d = scsi_proc_find_hostdir(sht);
	if (!d) {
		d = (scsi_proc_hostdir *)kzalloc(sizeof(*d), GFP_KERNEL);
		if (d) {
			d->sht = sht;
			d->dir = proc_mkdir(sht->proc_name, proc_scsi);
			if (!d->dir)
				printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", sht->proc_name);
			// The record is kept even when proc_mkdir failed: its hosts are still counted, but dir
			// stays null and they get no files.
			list_add_tail(&d->link, &scsi_proc_hostdirs);
		} else {
			printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", sht->proc_name);
		}
	}
	if (d)
		d->present++;
	mutex_unlock(&global_host_template_mutex);
}

extern "C" void scsi_proc_hostdir_rm(const scsi_host_template *sht)
{
	if (!sht->proc_info)
		return;
	mutex_lock(&global_host_template_mutex);
	scsi_proc_hostdir *d = scsi_proc_find_hostdir(sht);
	if (d && !--d->present) {
		if (d->dir)
			remove_proc_entry(sht->proc_name, proc_scsi);
		list_del(&d->link);
		kfree(d);
	}
	mutex_unlock(&global_host_template_mutex);
}

// The driver's /proc/scsi directory of a host whose template has a text
// hook, or null; name takes the host's file name.
static proc_dir_entry *scsi_proc_host_dir(Scsi_Host *shost, char (&name)[16])
{
	const scsi_host_template *sht = shost->hostt;
	if (!sht->proc_info)
		return nullptr;
	// The mutex covers only the lookup. The returned directory stays valid while a host of the
	// template is still counted, so a host's file must go before its count is dropped.
	mutex_lock(&global_host_template_mutex);
	scsi_proc_hostdir *d = scsi_proc_find_hostdir(sht);
	proc_dir_entry *dir = d ? d->dir : nullptr;
	mutex_unlock(&global_host_template_mutex);
	snprintf(name, sizeof(name), "%d", shost->host_no);
	return dir;
}

extern "C" void scsi_proc_host_add(Scsi_Host *shost)
{
	const scsi_host_template *sht = shost->hostt;
	char name[16];
	proc_dir_entry *dir = scsi_proc_host_dir(shost, name);
	if (!dir)
		return;
	proc_dir_entry *p = create_proc_entry(name, S_IFREG | 0644, dir);
	if (!p) {
		printk(KERN_ERR "%s: Failed to register host %d in%s\n", "scsi_proc_host_add", shost->host_no,
		       sht->proc_name);
		return;
	}
	// A bare pointer, with no reference taken here: the host must outlive this file, so
	// scsi_proc_host_rm has to run before the host is freed.
	p->data = shost;
	p->write_proc = proc_scsi_write_proc;
	p->read_proc = proc_scsi_read;
}

extern "C" void scsi_proc_host_rm(Scsi_Host *shost)
{
	char name[16];
	proc_dir_entry *dir = scsi_proc_host_dir(shost, name);
	if (dir)
		remove_proc_entry(name, dir);
}

extern "C" int scsi_init_procfs(void)
{
	proc_scsi = proc_mkdir("scsi", nullptr);
	if (!proc_scsi)
		return -ENOMEM;
	// The default mode, read-only to all: only the superuser, who passes
	// over it, sends the add and remove requests.
	if (!proc_create("scsi", 0, proc_scsi, &scsi_proc_fops)) {
		// Without its file the directory is taken back, so a failed start leaves neither an entry
		// nor a stale proc_scsi.
		remove_proc_entry("scsi", nullptr);
		proc_scsi = nullptr;
		return -ENOMEM;
	}
	return 0;
}

extern "C" void scsi_exit_procfs(void)
{
	// The file inside goes first, then the directory of the same name at the top of /proc.
	remove_proc_entry("scsi", proc_scsi);
	remove_proc_entry("scsi", nullptr);
	proc_scsi = nullptr;
}

namespace {
// One integer carries all ten level fields. Writing 1024 sets the SCSI_LOG_MLQUEUE field to 2
// (1024 >> 9), enough for messages of level 1 there. The empty entry ends the table.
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
