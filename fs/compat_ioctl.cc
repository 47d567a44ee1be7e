// Device-control requests of 32-bit programs. Requests whose records are
// the same for both (the terminal family among them) pass through to the
// native call; those with no translation here are refused and logged.
// The block-device, socket and IPC translations join this table as their
// subsystems land.
#include "arch/x86/ia32/ia32.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/serial_core.h"
#include "vorix/smp_lock.h"
#include "vorix/stat.h"
#include "vorix/syscalls.h"
#include "vorix/string.h"
#include "vorix/termios.h"
#include "vorix/uaccess.h"

extern "C" int do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {
constexpr unsigned int FIOCLEX = 0x5451, FIONCLEX = 0x5450, FIOASYNC = 0x5452, FIOQSIZE = 0x5460;
constexpr unsigned int FIBMAP = 1, FIGETBSZ = 2;
constexpr unsigned int VT_OPENQRY = 0x5600, VT_GETSTATE = 0x5603;
constexpr int UNKNOWN_LOG_LIMIT = 50;

// Requests that need no translation: their argument is an integer, or
// points at a record laid out alike for 32-bit and 64-bit programs.
constexpr unsigned int compatible_ioctls[] = {
	FIBMAP, FIGETBSZ,
	TCGETS, TCSETS, TCSETSW, TCSETSF, TCGETA, TCSETA, TCSETAW, TCSETAF, TCSBRK, TCXONC, TCFLSH,
	TIOCEXCL, TIOCNXCL, TIOCSCTTY, TIOCGPGRP, TIOCSPGRP, TIOCOUTQ, TIOCSTI, TIOCGWINSZ,
	TIOCSWINSZ, TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET, TIOCGSOFTCAR, TIOCSSOFTCAR, FIONREAD,
	TIOCCONS, TIOCPKT, FIONBIO, TIOCNOTTY, TIOCSETD, TIOCGETD, TCSBRKP, TIOCSBRK, TIOCCBRK,
	TIOCGSID, TCGETS2, TCSETS2, TCSETSW2, TCSETSF2, TIOCGPTN, TIOCSPTLCK, TIOCGLCKTRMIOS,
	TIOCSLCKTRMIOS, FIONCLEX, FIOCLEX, FIOASYNC, FIOQSIZE, VT_OPENQRY, VT_GETSTATE,
};

bool is_compatible(unsigned int cmd)
{
	for (unsigned int c : compatible_ioctls)
		if (c == cmd)
			return true;
	return false;
}

int unknown_logged;

void log_unknown(unsigned int fd, unsigned int cmd, unsigned int arg, file *f)
{
	if (++unknown_logged > UNKNOWN_LOG_LIMIT)
		return;
	char type[8];
	unsigned char t = (cmd >> 8) & 0xff;
	if ((t >= 0x20 && t <= 0x7e) || t >= 0xa0)
		snprintf(type, sizeof(type), "'%c'", t);
	else
		snprintf(type, sizeof(type), "%02x", t);
	char *buf = (char *)__get_free_pages(GFP_KERNEL, 0);
	const char *path = "?";
	if (buf) {
		char *p = d_path(&f->f_path, buf, 4096);
		if (!IS_ERR(p))
			path = p;
	}
	printk(KERN_WARNING "ioctl32(%s:%d): Unknown cmd fd(%d) cmd(%08x){t:%s;sz:%u} arg(%08x) on %s\n",
	       current->comm, current->pid, fd, cmd, type, (cmd >> 16) & 0x3fff, arg, path);
	if (buf)
		free_pages((unsigned long)buf, 0);
}

// The serial port record: 60 bytes for 32-bit programs, 72 natively. The
// first 44 bytes are alike; the memory base is a 32-bit word, and the
// fields after it move.
constexpr unsigned SERIAL32_SIZE = 60, SERIAL32_COMMON = 44;

long serial_struct_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	char rec[SERIAL32_SIZE];
	serial_struct ss = {};
	void *up = compat_ptr(arg);

	if (!access_ok(VERIFY_WRITE, up, SERIAL32_SIZE))
		return -EFAULT;
	if (cmd == TIOCSSERIAL) {
		u32 base;
		if (copy_from_user(rec, up, SERIAL32_SIZE))
			return -EFAULT;
		memcpy(&ss, rec, SERIAL32_COMMON);
		memcpy(&base, rec + 44, 4);
		ss.iomem_base = (unsigned char *)(unsigned long)base;
		memcpy(&ss.iomem_reg_shift, rec + 48, 2);
		memcpy(&ss.port_high, rec + 52, 4);
		ss.iomap_base = 0;
	}
	long err;
	{
		kernel_uaccess_scope kernel;
		lock_kernel();
		err = sys_ioctl(fd, cmd, (unsigned long)&ss);
		unlock_kernel();
	}
	if (cmd == TIOCGSERIAL && err >= 0) {
		unsigned long b = (unsigned long)ss.iomem_base;
		u32 base = b > 0xffffffffUL ? 0xffffffffU : (u32)b;
		memset(rec, 0, sizeof(rec));
		memcpy(rec, &ss, SERIAL32_COMMON);
		memcpy(rec + 44, &base, 4);
		memcpy(rec + 48, &ss.iomem_reg_shift, 2);
		memcpy(rec + 52, &ss.port_high, 4);
		if (copy_to_user(up, rec, SERIAL32_SIZE))
			return -EFAULT;
	}
	return err;
}

long lookup_and_call(unsigned int fd, unsigned int cmd, unsigned long arg, file *f)
{
	if (cmd == TIOCGSERIAL || cmd == TIOCSSERIAL)
		return serial_struct_ioctl(fd, cmd, (u32)arg);
	if (is_compatible(cmd)) {
		lock_kernel();
		long ret = sys_ioctl(fd, cmd, (u32)arg);
		unlock_kernel();
		return ret;
	}
	log_unknown(fd, cmd, (u32)arg, f);
	return -EINVAL;
}
} // namespace

extern "C" long compat_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned int arg)
{
	int fput_needed;
	file *f = fget_light(fd, &fput_needed);
	if (!f)
		return -EBADF;
	long ret = security_file_ioctl(f, cmd, arg);
	if (ret)
		goto out;
	switch (cmd) {
	case FIOCLEX:
	case FIONCLEX:
	case FIOASYNC:
	case FIONBIO:
	case FIOQSIZE:
		ret = lookup_and_call(fd, cmd, arg, f);
		goto out;
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		if (f->f_dentry && f->f_dentry->d_inode && S_ISREG(f->f_dentry->d_inode->i_mode)) {
			ret = lookup_and_call(fd, cmd, arg, f);
			goto out;
		}
		break;
	default:
		break;
	}
	if (f->f_op && f->f_op->compat_ioctl) {
		ret = f->f_op->compat_ioctl(f, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			goto out;
	}
	if (!f->f_op || (!f->f_op->ioctl && !f->f_op->unlocked_ioctl)) {
		ret = do_vfs_ioctl(f, fd, cmd, arg);
		goto out;
	}
	ret = lookup_and_call(fd, cmd, arg, f);
out:
	fput_light(f, fput_needed);
	return (s32)ret;
}
