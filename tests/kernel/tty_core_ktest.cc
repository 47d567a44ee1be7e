// The terminal core's records: a driver registered without a major gets
// one; line names (decimal for the tty, a letter and a hex digit for a BSD
// pty's device node); a line number past the driver's refused; and the
// settings a line keeps across its last close unless the driver wants
// fresh ones; the pieces a long write reaches the line in; the device
// nodes a driver's end takes with it.
#include "vorix/device.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/uaccess_scope.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/string.h"
#include "vorix/tty.h"
#include "vorix/workqueue.h"

namespace {
int kt_open(tty_struct *, file *) { return 0; }
int kt_write(tty_struct *, const unsigned char *, int count) { return count; }
int kt_write_room(tty_struct *) { return 4096; }
const tty_operations kt_ops = {.open = kt_open, .write = kt_write, .write_room = kt_write_room};

tty_driver *kt_driver(const char *name, int lines, short type, short subtype, int flags)
{
	tty_driver *drv = alloc_tty_driver(lines);
	if (!drv)
		return nullptr;
	drv->driver_name = name;
	drv->name = name;
	drv->type = type;
	drv->subtype = subtype;
	drv->flags = flags | TTY_DRIVER_DYNAMIC_DEV;
	drv->init_termios = tty_std_termios;
	tty_set_operations(drv, &kt_ops);
	if (tty_register_driver(drv)) {
		put_tty_driver(drv);
		return nullptr;
	}
	return drv;
}

void kt_driver_done(tty_driver *drv)
{
	(void)tty_unregister_driver(drv);
	put_tty_driver(drv);
}

tty_struct *kt_line(tty_driver *drv, int idx)
{
	mutex_lock(&tty_mutex);
	tty_struct *tty = tty_init_dev(drv, idx, 0);
	mutex_unlock(&tty_mutex);
	return tty;
}

void kt_line_done(tty_struct *tty)
{
	tty_ldisc_release(tty, nullptr);
	release_tty(tty, tty->index);
	flush_scheduled_work();
}

// The sizes the driver was handed, in order.
struct {
	int n;
	int sizes[8];
} kt_writes;

int kt_record_write(tty_struct *, const unsigned char *, int count)
{
	if (kt_writes.n < 8)
		kt_writes.sizes[kt_writes.n++] = count;
	return count;
}

bool name_is(tty_struct *tty, const char *want) { return !IS_ERR(tty) && !strcmp(tty->name, want); }
} // namespace

KTEST_THREADED(tty_names_and_line_numbers)
{
	tty_driver *pty = kt_driver("ktpty", 0x20, TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, 0);
	tty_driver *ser = kt_driver("ktser", 3, TTY_DRIVER_TYPE_SERIAL, SERIAL_TYPE_NORMAL, 0);
	KEXPECT(pty && ser);
	if (!pty || !ser)
		return;
	KEXPECT(pty->major != 0 && ser->major != 0);

	device *dev = tty_register_device(pty, 0x1f, nullptr);
	KEXPECT(!IS_ERR(dev) && !strcmp(dev_name(dev), "ktptyqf"));
	if (!IS_ERR(dev))
		tty_unregister_device(pty, 0x1f);
	dev = tty_register_device(ser, 2, nullptr);
	KEXPECT(!IS_ERR(dev) && !strcmp(dev_name(dev), "ktser2"));
	if (!IS_ERR(dev))
		tty_unregister_device(ser, 2);
	KEXPECT(tty_register_device(ser, 3, nullptr) == ERR_PTR(-EINVAL));

	// The tty itself goes by the decimal number in messages.
	tty_struct *tty = kt_line(pty, 0x1f);
	KEXPECT(name_is(tty, "ktpty31"));
	if (!IS_ERR(tty))
		kt_line_done(tty);
	pty->name_base = 4;
	tty = kt_line(pty, 1);
	KEXPECT(name_is(tty, "ktpty5"));
	if (!IS_ERR(tty))
		kt_line_done(tty);

	char buf[64];
	KEXPECT(!strcmp(tty_name(nullptr, buf), "NULL tty"));
	kt_driver_done(pty);
	kt_driver_done(ser);
}

// A change of settings outlives the line's last close, unless the driver
// asks for the initial settings at every first open.
KTEST_THREADED(tty_line_settings_across_last_close)
{
	static const struct {
		const char *name;
		int flags;
		bool kept;
	} rows[] = {{"ktkeep", 0, true}, {"ktfresh", TTY_DRIVER_RESET_TERMIOS, false}};
	for (const auto &row : rows) {
		tty_driver *drv = kt_driver(row.name, 1, TTY_DRIVER_TYPE_SERIAL, SERIAL_TYPE_NORMAL, row.flags);
		KEXPECT(drv);
		if (!drv)
			continue;
		tty_struct *tty = kt_line(drv, 0);
		KEXPECT(!IS_ERR(tty));
		if (!IS_ERR(tty)) {
			tty->termios->c_lflag &= ~ECHO;
			kt_line_done(tty);
		}
		KEXPECT((drv->termios[0] != nullptr) == row.kept);
		tty = kt_line(drv, 0);
		KEXPECT(!IS_ERR(tty));
		if (!IS_ERR(tty)) {
			KEXPECT(!(tty->termios->c_lflag & ECHO) == row.kept);
			kt_line_done(tty);
		}
		kt_driver_done(drv);
	}
}

// A write is copied in and handed on in pieces of 2048 bytes, or of 65536
// for a line whose driver takes large writes.
KTEST_THREADED(tty_write_goes_in_pieces)
{
	static const struct {
		bool large;
		int n, sizes[3];
	} rows[] = {{false, 3, {2048, 2048, 904}}, {true, 1, {5000}}};
	static tty_operations recording = kt_ops;
	recording.write = kt_record_write;
	static file_operations fops;
	tty_default_fops(&fops);
	// The tty is released here, not through the file.
	fops.release = nullptr;
	static char data[5000];
	memset(data, 'a', sizeof(data));

	tty_driver *drv = kt_driver("ktwrite", 1, TTY_DRIVER_TYPE_SERIAL, SERIAL_TYPE_NORMAL, 0);
	KEXPECT(drv);
	if (!drv)
		return;
	tty_set_operations(drv, &recording);
	for (const auto &row : rows) {
		tty_struct *tty = kt_line(drv, 0);
		KEXPECT(!IS_ERR(tty));
		if (IS_ERR(tty))
			break;
		// Raw output: N_TTY hands the driver each piece whole.
		tty->termios->c_oflag &= ~OPOST;
		if (row.large)
			set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
		file *f = anon_inode_getfile("[kttty]", &fops, tty, O_RDWR);
		KEXPECT(!IS_ERR(f));
		if (!IS_ERR(f)) {
			kt_writes.n = 0;
			loff_t pos = 0;
			ssize_t r;
			{
				kernel_uaccess_scope kernel;
				r = fops.write(f, data, sizeof(data), &pos);
			}
			KEXPECT(r == (ssize_t)sizeof(data));
			KEXPECT(kt_writes.n == row.n);
			for (int i = 0; i < row.n && i < kt_writes.n; i++)
				KEXPECT(kt_writes.sizes[i] == row.sizes[i]);
			fput(f);
		}
		kt_line_done(tty);
	}
	kt_driver_done(drv);
}

// A driver without saved settings (devpts lines) that had its nodes made
// at registration loses them with its last reference: a later driver of
// the same name can make them again.
KTEST_THREADED(tty_driver_end_removes_its_nodes)
{
	tty_driver *drv = alloc_tty_driver(2);
	KEXPECT(drv);
	if (!drv)
		return;
	drv->driver_name = drv->name = "ktdevpts";
	drv->type = TTY_DRIVER_TYPE_SYSTEM;
	drv->flags = TTY_DRIVER_DEVPTS_MEM;
	drv->init_termios = tty_std_termios;
	tty_set_operations(drv, &kt_ops);
	KEXPECT(tty_register_driver(drv) == 0);
	KEXPECT(!drv->ttys && !drv->termios);
	kt_driver_done(drv);

	tty_driver *again = kt_driver("ktdevpts", 2, TTY_DRIVER_TYPE_SYSTEM, 0, 0);
	KEXPECT(again);
	if (!again)
		return;
	for (unsigned i = 0; i < 2; i++) {
		device *dev = tty_register_device(again, i, nullptr);
		KEXPECT(!IS_ERR(dev));
		if (!IS_ERR(dev))
			tty_unregister_device(again, i);
	}
	kt_driver_done(again);
}
