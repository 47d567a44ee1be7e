// /dev/vcsN and /dev/vcsaN: a console's screen as text, or as a 4-byte
// header (rows, columns, cursor column, cursor row) followed by the 16-bit
// cells. Minor 0 and 128 follow the foreground console.
#include "vorix/vt_kern.h"
#include "vorix/cdev.h"
#include "vorix/console.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/panic.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"

// Exposes the cells of a virtual console as a seekable file, in a text form and a form with
// attributes, both chosen by the minor number. Reads and writes pass through one shared bounce
// buffer: con_buf_mtx is held for the whole transfer and is taken before the console mutex. The
// console mutex is let go around the copies to and from user space, so the console and its size
// are looked up again afterwards. vcs_init registers the major and the first nodes; the other
// consoles add and remove theirs as they come and go.
#define VCS_MAJOR 7
#define CON_BUF_SIZE 4096

extern "C" {

int vc_cons_allocated(unsigned i);
static DEFINE_MUTEX(con_buf_mtx);
static unsigned char con_buf[CON_BUF_SIZE];
static class_ *vc_class;

static vc_data *vcs_vc(inode *ino, bool *viewed)
{
	// The low seven bits pick the console: 0 is the foreground one, 1 is table slot 0, and 129 is
	// slot 0 again in the attribute form. Call with the console mutex held, or the entry may
	// vanish.
	unsigned currcons = iminor(ino) & 127;
	if (currcons == 0) {
		*viewed = true;
		return vc_cons_allocated((unsigned)fg_console) ? vc_cons_data[fg_console] : nullptr;
	}
	*viewed = false;
	return vc_cons_allocated(currcons - 1) ? vc_cons_data[currcons - 1] : nullptr;
}

static long vcs_size_of(vc_data *vc, bool attr)
{
	// An 80 by 25 console is 2000 bytes as text and 2 * 2000 + 4 = 4004 with attributes.
	long size = (long)vc->rows * vc->cols;
	return attr ? 2 * size + 4 : size;
}

static bool is_attr(inode *ino)
{
	return iminor(ino) & 128;
}

static loff_t vcs_lseek(file *f, loff_t offset, int orig)
{
	inode *ino = f->f_path.dentry->d_inode;
	mutex_lock(&con_buf_mtx);
	acquire_console_mutex();
	bool viewed;
	vc_data *vc = vcs_vc(ino, &viewed);
	// A missing console gives a negative size, which is returned as the error below.
	long size = vc ? vcs_size_of(vc, is_attr(ino)) : -ENXIO;
	release_console_mutex();
	loff_t ret;
	if (size < 0)
		ret = size;
	else {
		switch (orig) {
		case 1:
			offset += f->f_pos;
			break;
		case 2:
			offset += size;
			break;
		case 0:
			break;
		default:
			// An unknown origin becomes an offset that the range check rejects. An offset equal to
			// the size is accepted, as end of file.
			offset = -1;
		}
		if (offset < 0 || offset > size)
			ret = -EINVAL;
		else
			ret = f->f_pos = offset;
	}
	mutex_unlock(&con_buf_mtx);
	return ret;
}

static ssize_t vcs_read(file *f, char *buf, size_t count, loff_t *ppos)
{
	inode *ino = f->f_path.dentry->d_inode;
	bool attr = is_attr(ino);
	loff_t pos = *ppos;
	ssize_t read = 0;
	ssize_t ret = 0;
	mutex_lock(&con_buf_mtx);
	acquire_console_mutex();
	if (pos < 0) {
		ret = -EINVAL;
		goto unlock;
	}
	while (count) {
		bool viewed;
		// Looked up on each pass: while the mutex was free the console may have been resized or
		// freed, or the foreground may have changed.
		vc_data *vc = vcs_vc(ino, &viewed);
		if (!vc) {
			ret = read ? 0 : -ENXIO;
			break;
		}
		long size = vcs_size_of(vc, attr);
		if (pos >= size)
			break;
		size_t this_round = count;
		if ((long)this_round > size - pos)
			this_round = (size_t)(size - pos);
		if (this_round > CON_BUF_SIZE)
			this_round = CON_BUF_SIZE;
		for (size_t i = 0; i < this_round; i++) {
			long p = pos + (long)i;
			unsigned char b;
			if (!attr) {
				b = (unsigned char)vcs_scr_readw(vc, screen_pos(vc, (int)p, viewed));
			} else if (p < 4) {
				// Each header value is cut to its low byte, so 25 rows and 80 columns read as the
				// bytes 25 and 80.
				unsigned hdr[4] = {vc->rows, vc->cols, vc->x, vc->y};
				b = (unsigned char)hdr[p];
			} else {
				u16 w = vcs_scr_readw(vc, screen_pos(vc, (int)((p - 4) / 2), viewed));
				// The low byte of a cell comes first. Position 7 is (7 - 4) / 2 = cell 1 and odd,
				// so it yields the high byte.
				b = (unsigned char)((p - 4) & 1 ? w >> 8 : w);
			}
			con_buf[i] = b;
		}
		// The copy may fault and sleep, and must not hold up console output meanwhile. con_buf
		// stays protected by con_buf_mtx.
		release_console_mutex();
		unsigned long left = copy_to_user(buf, con_buf, this_round);
		acquire_console_mutex();
		// A partly failed copy still counts the bytes that arrived; -EFAULT is reported only if
		// nothing was read.
		size_t done = this_round - left;
		buf += done;
		pos += (loff_t)done;
		read += (ssize_t)done;
		count -= done;
		if (left) {
			if (!read)
				ret = -EFAULT;
			break;
		}
	}
	*ppos += read;
	if (read)
		ret = read;
unlock:
	release_console_mutex();
	mutex_unlock(&con_buf_mtx);
	return ret;
}

static ssize_t vcs_write(file *f, const char *buf, size_t count, loff_t *ppos)
{
	inode *ino = f->f_path.dentry->d_inode;
	bool attr = is_attr(ino);
	// The cursor is moved only through a numbered console, not through minor 0 or 128.
	bool specific = (iminor(ino) & 127) != 0;
	loff_t pos = *ppos;
	ssize_t written = 0;
	ssize_t ret = 0;
	mutex_lock(&con_buf_mtx);
	acquire_console_mutex();
	bool viewed;
	vc_data *vc = vcs_vc(ino, &viewed);
	if (!vc) {
		ret = -ENXIO;
		goto unlock;
	}
	{
		long size = vcs_size_of(vc, attr);
		if (pos < 0 || pos > size) {
			ret = -EINVAL;
			goto unlock;
		}
		// A write is shortened to what fits on the screen; at the very end it becomes empty and
		// returns 0.
		if ((long)count > size - pos)
			count = (size_t)(size - pos);
	}
	while (count) {
		size_t this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;
		release_console_mutex();
		unsigned long left = copy_from_user(con_buf, buf, this_round);
		acquire_console_mutex();
		this_round -= left;
		if (!this_round) {
			if (!written)
				ret = -EFAULT;
			break;
		}
		vc = vcs_vc(ino, &viewed);
		if (!vc) {
			if (!written)
				ret = -ENXIO;
			break;
		}
		long size = vcs_size_of(vc, attr);
		if (pos >= size)
			break;
		if ((long)this_round > size - pos)
			this_round = (size_t)(size - pos);
		long first_cell = -1, last_cell = -1;
		bool moved = false;
		// Starting from the present cursor lets a write that covers just one of the two bytes keep
		// the other.
		unsigned char xy[2] = {(unsigned char)vc->x, (unsigned char)vc->y};
		for (size_t i = 0; i < this_round; i++) {
			long p = pos + (long)i;
			long cell;
			unsigned char b = con_buf[i];
			if (!attr) {
				cell = p;
				u16 *org = screen_pos(vc, (int)cell, viewed);
				// A text write replaces the character and keeps the cell's attribute byte.
				vcs_scr_writew(vc, (u16)((vcs_scr_readw(vc, org) & 0xff00) | b), org);
			} else if (p < 4) {
				if (p >= 2 && specific) {
					xy[p - 2] = b;
					moved = true;
				}
				// Header bytes count as written but touch no cell; rows and columns cannot be
				// changed here.
				continue;
			} else {
				cell = (p - 4) / 2;
				u16 *org = screen_pos(vc, (int)cell, viewed);
				u16 w = vcs_scr_readw(vc, org);
				w = (p - 4) & 1 ? (u16)((w & 0x00ff) | (b << 8)) : (u16)((w & 0xff00) | b);
				vcs_scr_writew(vc, w, org);
			}
			if (first_cell < 0)
				first_cell = cell;
			last_cell = cell;
		}
		if (moved)
			putconsxy(vc, xy);
		// One redraw covers the round. Positions 5 to 8 touch cells 0, 1, 1 and 2, so three cells
		// are redrawn from cell 0.
		if (first_cell >= 0)
			update_region(vc, (unsigned long)screen_pos(vc, (int)first_cell, viewed),
				      (int)(last_cell - first_cell + 1));
		buf += this_round;
		pos += (loff_t)this_round;
		written += (ssize_t)this_round;
		count -= this_round;
	}
	*ppos += written;
	if (written)
		ret = written;
unlock:
	release_console_mutex();
	mutex_unlock(&con_buf_mtx);
	return ret;
}

static int vcs_open(inode *ino, file *)
{
	unsigned currcons = iminor(ino) & 127;
	int ret = 0;
	lock_kernel();
	if (currcons && !vc_cons_allocated(currcons - 1))
		ret = -ENXIO;
	unlock_kernel();
	return ret;
}

static const file_operations vcs_fops = {
	.llseek = vcs_lseek,
	.read = vcs_read,
	.write = vcs_write,
	.open = vcs_open,
};

void vcs_make_sysfs(int index)
{
	// The class is null until vcs_init has run and remains so if its creation failed. Index 0 gets
	// minors 1 and 129.
	if (!vc_class)
		return;
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1);
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1);
}

void vcs_remove_sysfs(int index)
{
	if (!vc_class)
		return;
	device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
	device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

void vcs_init(void)
{
	if (register_chrdev(VCS_MAJOR, "vcs", &vcs_fops))
		panic("unable to get major %d for vcs device", VCS_MAJOR);
	vc_class = class_create(nullptr, "vc");
	if (IS_ERR(vc_class)) {
		vc_class = nullptr;
		return;
	}
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
	// Console 0 is set up by con_init without vc_allocate, so its nodes have to be made here.
	vcs_make_sysfs(0);
}

} // extern "C"
