// /proc/tty/ldiscs, and the per-driver files under /proc/tty/driver.
#include "drivers/char/tty_internal.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"

namespace {
// Publishes the registered line disciplines as a small seq_file, produced in one go by the show
// routine, and passes the arrival and removal of tty drivers on to the proc code.
int tty_ldiscs_show(seq_file *m, void *)
{
	for (int i = 0; i < NR_LDISCS; i++) {
		const char *name = tty_ldisc_name(i);
		if (name)
			seq_printf(m, "%-10s %2d\n", *name ? name : "???", i);
	}
	return 0;
}

int tty_ldiscs_open(inode *, file *file) { return single_open(file, tty_ldiscs_show, nullptr); }

const file_operations tty_ldiscs_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_ldiscs_open,
	.release = single_release,
};

int __init tty_proc_init(void)
{
	proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
	return 0;
}
device_initcall(tty_proc_init);
} // namespace

extern "C" {
void tty_proc_driver_added(tty_driver *driver) { proc_tty_register_driver(driver); }
void tty_proc_driver_removed(tty_driver *driver) { proc_tty_unregister_driver(driver); }
}
