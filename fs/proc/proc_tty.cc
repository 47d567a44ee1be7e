// /proc/tty: the terminal-driver listing and one file per driver that
// brings its own proc operations.
#include "fs/proc/internal.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/seq_file.h"
#include "vorix/tty.h"

#ifndef SYSTEM_TYPE_TTY
// Lists the registered terminal drivers through a seq_file and keeps an optional proc file per
// driver. The iterator walks tty_drivers with tty_mutex held from t_start to t_stop. For each
// driver show_tty_driver splits the device numbers by major, and show_tty_range prints one line
// per part. proc_tty_init creates the directory that driver files are placed in, and
// driver->proc_entry records whether a driver has such a file.
#define SYSTEM_TYPE_TTY 1
#define SYSTEM_TYPE_CONSOLE 2
#define SYSTEM_TYPE_SYSCONS 3
#endif

extern "C" {
proc_dir_entry *proc_tty_ldisc, *proc_tty_driver;
}

static void show_tty_range(seq_file *m, tty_driver *p, dev_t from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	// Tests the size of the whole driver, not of this part, so a part with a single minor still
	// prints as a range such as 5-5. Four devices from minor 64 print as 64-67.
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_printf(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_printf(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_printf(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_printf(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_printf(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_printf(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_printf(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_printf(m, "pty:slave");
		else
			seq_printf(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(seq_file *m, void *v)
{
	tty_driver *p = list_entry((list_head *)v, tty_driver, tty_drivers);
	dev_t from = MKDEV(p->major, p->minor_start);
	// One past the last device, so the range is half open.
	dev_t to = from + (dev_t)p->num;
	// The fixed devices are printed just before the first driver, so they appear once per full
	// listing and not at all when the list is empty.
	if (&p->tty_drivers == tty_drivers.next) {
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/tty", "tty");
		seq_printf(m, "%3d %7d ", 5, 0);
		seq_printf(m, "system:/dev/tty\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/console", "console");
		seq_printf(m, "%3d %7d ", 5, 1);
		seq_printf(m, "system:console\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/ptmx", "ptmx");
		seq_printf(m, "%3d %7d ", 5, 2);
		seq_printf(m, "system\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/vc/0", "vc/0");
		seq_printf(m, "%3d %7d ", 4, 0);
		seq_printf(m, "system:vtmaster\n");
	}
	// Adding num can carry from the minor into the major. A range that starts 10 minors before the
	// end of major 4 and has 30 devices prints 10 under major 4 and 20 under major 5.
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	// Nothing is left when the range ended exactly on a major boundary.
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

// Locks even when the list has no element at *pos, because seq_file calls t_stop in that case too.
static void *t_start(seq_file *m, loff_t *pos) __acquires(tty_mutex)
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}
static void *t_next(seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }
static void t_stop(seq_file *m, void *v) __releases(tty_mutex) { mutex_unlock(&tty_mutex); }

static const seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

static int tty_drivers_open(inode *, file *file) { return seq_open(file, &tty_drivers_op); }

static constinit const file_operations proc_tty_drivers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_drivers_open,
	.release = seq_release,
};

extern "C" {
void proc_tty_register_driver(tty_driver *driver)
{
	// A driver needs a name and proc operations of its own; an existing entry makes a second call
	// do nothing.
	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops)
		return;
	driver->proc_entry =
		proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(tty_driver *driver)
{
	if (!driver->proc_entry)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	// Clearing the field makes a repeated unregister harmless and lets the driver be registered
	// again.
	driver->proc_entry = nullptr;
}

void proc_tty_init(void)
{
	// The later paths lie inside this directory, so nothing else is created when it fails.
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	// Only the owner may list or enter the directory of driver files.
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}
}
