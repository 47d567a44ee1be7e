// Device requests of 32-bit programs whose records hold pointers or longs:
// ATM interfaces, PPP, magnetic tape, raw binding, the I2C bus, the SMB
// mount owner, the automounter, video decoders and the printer. A record
// whose native form carries a pointer into user space is staged below the
// caller's stack, so the driver still checks that pointer as a user one
// (its padding cleared first, since it is copied out whole);
// one that only widens numbers is converted in kernel memory and the
// native request runs on it with the address limit lifted. Nothing is
// converted back unless the native request succeeded.
#include "fs/compat/compat_ioctl.h"
#include "vorix/compat.h"
#include "vorix/compat_dev_ioctl_abi.h"
#include "vorix/errno.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"

namespace compat_ioctl {
namespace {

void *user32(unsigned long arg) { return compat_ptr((u32)arg); }

// The native record placed in the scratch area and the native request run
// on it; *scratch tells the caller where it went.
long staged(unsigned int fd, unsigned int cmd, const void *rec, unsigned long size, void **scratch = nullptr)
{
	void *p = compat_alloc_user_space((long)size);
	if (!p || copy_to_user(p, rec, size))
		return -EFAULT;
	if (scratch)
		*scratch = p;
	return sys_ioctl(fd, cmd, (unsigned long)p);
}

struct nothing_back {};

// The native request on a user pointer record: the 32-bit form read, its
// fields widened by fill into a cleared native record, and that staged;
// back, when given, reads the answer from the staged record into the
// caller's 32-bit one.
template <typename C32, typename N, typename Fill, typename Back = nothing_back>
long widened(unsigned int fd, unsigned int cmd, unsigned long arg, Fill fill, Back back = {})
{
	auto *up = (C32 *)user32(arg);
	C32 c;
	if (copy_from_user(&c, up, sizeof(c)))
		return -EFAULT;
	N n;
	memset(&n, 0, sizeof(n));
	fill(c, n);
	void *p;
	long err = staged(fd, cmd, &n, sizeof(n), &p);
	if constexpr (__is_same(Back, nothing_back)) {
		return err;
	} else {
		if (err)
			return err;
		if (copy_from_user(&n, p, sizeof(n)))
			return -EFAULT;
		return back(n, up);
	}
}

// The native request on a record in kernel memory.
long on_kernel(unsigned int fd, unsigned int cmd, void *rec)
{
	kernel_uaccess_scope kernel;
	return sys_ioctl(fd, cmd, (unsigned long)rec);
}

struct atm_map_entry {
	u32 cmd32, cmd;
};
constexpr atm_map_entry atm_ioctl_map[] = {
	{ATM_GETLINKRATE32, ATM_GETLINKRATE}, {ATM_GETNAMES32, ATM_GETNAMES},   {ATM_GETTYPE32, ATM_GETTYPE},
	{ATM_GETESI32, ATM_GETESI},	      {ATM_GETADDR32, ATM_GETADDR},     {ATM_RSTADDR32, ATM_RSTADDR},
	{ATM_ADDADDR32, ATM_ADDADDR},	      {ATM_DELADDR32, ATM_DELADDR},     {ATM_GETCIRANGE32, ATM_GETCIRANGE},
	{ATM_SETCIRANGE32, ATM_SETCIRANGE},   {ATM_SETESI32, ATM_SETESI},       {ATM_SETESIF32, ATM_SETESIF},
	{ATM_GETSTAT32, ATM_GETSTAT},	      {ATM_GETSTATZ32, ATM_GETSTATZ},   {ATM_GETLOOP32, ATM_GETLOOP},
	{ATM_SETLOOP32, ATM_SETLOOP},	      {ATM_QUERYLOOP32, ATM_QUERYLOOP},
};
static_assert(sizeof(atm_ioctl_map) / sizeof(atm_ioctl_map[0]) == 17);

// Only the length the driver wrote comes back.
constexpr auto length_back = [](auto &n, auto *up) -> long { return put_user(n.length, &up->length) ? -EFAULT : 0; };

// The name list.
long do_atm_iobuf(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return widened<atm_iobuf32, atm_iobuf>(
		fd, cmd, arg,
		[](auto &c, auto &n) {
			n.length = c.length;
			n.buffer = c.buffer;
		},
		length_back);
}

} // namespace

long do_atmif_sioc(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return widened<atmif_sioc32, atmif_sioc>(
		fd, cmd, arg,
		[](auto &c, auto &n) {
			n.number = c.number;
			n.length = c.length;
			n.arg = c.arg;
		},
		length_back);
}

long do_atm_ioctl(unsigned int fd, unsigned int cmd32, unsigned long arg, file *)
{
	switch (cmd32) {
	case SONET_GETSTAT:
	case SONET_GETSTATZ:
	case SONET_SETDIAG:
	case SONET_CLRDIAG:
	case SONET_GETDIAG:
	case SONET_SETFRAMING:
	case SONET_GETFRAMING:
	case SONET_GETFRSENSE:
		return do_atmif_sioc(fd, cmd32, arg);
	}
	for (const atm_map_entry &m : atm_ioctl_map) {
		if (m.cmd32 != cmd32)
			continue;
		if (m.cmd == ATM_GETNAMES)
			return do_atm_iobuf(fd, m.cmd, arg);
		return do_atmif_sioc(fd, m.cmd, arg);
	}
	return -EINVAL;
}

long ppp_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	if (cmd == PPPIOCGIDLE32) {
		ppp_idle n = {};
		void *p;
		long err = staged(fd, PPPIOCGIDLE, &n, sizeof(n), &p);
		if (err)
			return err;
		if (copy_from_user(&n, p, sizeof(n)))
			return -EFAULT;
		ppp_idle32 c = {(s32)n.xmit_idle, (s32)n.recv_idle};
		return copy_to_user(user32(arg), &c, sizeof(c)) ? -EFAULT : 0;
	}
	if (cmd == PPPIOCSCOMPRESS32) {
		return widened<ppp_option_data32, ppp_option_data>(fd, PPPIOCSCOMPRESS, arg, [](auto &c, auto &n) {
			n.ptr = c.ptr;
			n.length = c.length;
			n.transmit = c.transmit;
		});
	}
	return -EINVAL;
}

long ppp_sock_fprog_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	unsigned int native = cmd == PPPIOCSPASS32 ? PPPIOCSPASS : PPPIOCSACTIVE;
	return widened<sock_fprog32, sock_fprog64>(fd, native, arg, [](auto &c, auto &n) {
		n.len = c.len;
		n.filter = c.filter;
	});
}

long mt_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	if (cmd == MTIOCGET32) {
		mtget n = {};
		long err = on_kernel(fd, MTIOCGET, &n);
		if (err)
			return err;
		mtget32 c = {(s32)n.mt_type,  (s32)n.mt_resid, (s32)n.mt_dsreg, (s32)n.mt_gstat,
			     (s32)n.mt_erreg, n.mt_fileno,     n.mt_blkno};
		return copy_to_user(user32(arg), &c, sizeof(c)) ? -EFAULT : 0;
	}
	if (cmd == MTIOCPOS32) {
		s64 pos = 0;
		long err = on_kernel(fd, MTIOCPOS, &pos);
		if (err)
			return err;
		return put_user((s32)pos, (s32 *)user32(arg));
	}
	return -EINVAL;
}

long raw_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	auto *up = (raw_config_request32 *)user32(arg);
	raw_config_request32 c;
	if (!access_ok(VERIFY_READ, up, sizeof(c)) || copy_from_user(&c, up, sizeof(c)))
		return -EFAULT;
	raw_config_request n;
	memset(&n, 0, sizeof(n));
	n.raw_minor = c.raw_minor;
	n.block_major = c.block_major;
	n.block_minor = c.block_minor;
	long err = on_kernel(fd, cmd, &n);
	if (err || cmd != RAW_GETBIND)
		return err;
	c = {n.raw_minor, n.block_major, n.block_minor};
	return copy_to_user(up, &c, sizeof(c)) ? -EFAULT : 0;
}

long w_long(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	unsigned long val = 0;
	long err = on_kernel(fd, cmd, &val);
	if (err)
		return err;
	return put_user((u32)val, (u32 *)user32(arg));
}

long do_i2c_rdwr_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	i2c_rdwr_ioctl_data32 c;
	if (copy_from_user(&c, user32(arg), sizeof(c)))
		return -EFAULT;
	if (c.nmsgs < 0 || c.nmsgs > I2C_RDRW_IOCTL_MAX_MSGS)
		return -EINVAL;
	unsigned long n = (unsigned long)c.nmsgs;
	auto *hdr = (i2c_rdwr_ioctl_data *)compat_alloc_user_space((long)((n + 1) * sizeof(i2c_msg)));
	if (!hdr)
		return -EFAULT;
	auto *msgs = (i2c_msg *)(hdr + 1);
	const auto *umsgs = (const i2c_msg32 *)compat_ptr(c.msgs);
	for (unsigned long i = 0; i < n; i++) {
		i2c_msg32 m32;
		if (copy_from_user(&m32, &umsgs[i], sizeof(m32)))
			return -EFAULT;
		i2c_msg m;
		memset(&m, 0, sizeof(m));
		m.addr = m32.addr;
		m.flags = m32.flags;
		m.len = m32.len;
		m.buf = m32.buf;
		if (copy_to_user(&msgs[i], &m, sizeof(m)))
			return -EFAULT;
	}
	i2c_rdwr_ioctl_data h;
	memset(&h, 0, sizeof(h));
	h.msgs = (u64)(unsigned long)msgs;
	h.nmsgs = (u32)n;
	if (copy_to_user(hdr, &h, sizeof(h)))
		return -EFAULT;
	return sys_ioctl(fd, cmd, (unsigned long)hdr);
}

long do_i2c_smbus_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	i2c_smbus_ioctl_data32 c;
	void *p = compat_alloc_user_space(sizeof(i2c_smbus_ioctl_data));
	if (!p)
		return -ENOMEM;
	if (copy_from_user(&c, user32(arg), sizeof(c)))
		return -EFAULT;
	i2c_smbus_ioctl_data n;
	memset(&n, 0, sizeof(n));
	n.read_write = c.read_write;
	n.command = c.command;
	n.size = c.size;
	n.data = c.data;
	if (copy_to_user(p, &n, sizeof(n)))
		return -EFAULT;
	return sys_ioctl(fd, cmd, (unsigned long)p);
}

long do_smb_getmountuid(unsigned int fd, unsigned int, unsigned long arg, file *)
{
	u16 uid = 0;
	long err = on_kernel(fd, SMB_IOC_GETMOUNTUID, &uid);
	if (err < 0)
		return err;
	if (put_user((u32)uid, (u32 *)user32(arg)))
		return -EFAULT;
	return err;
}

long ioc_settimeout(unsigned int fd, unsigned int, unsigned long arg, file *)
{
	u32 t32;
	if (get_user(t32, (u32 *)user32(arg)))
		return -EFAULT;
	unsigned long t = t32;
	long err = on_kernel(fd, AUTOFS_IOC_SETTIMEOUT, &t);
	if (err)
		return err;
	return put_user((u32)t, (u32 *)user32(arg));
}

long do_video_get_event(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	video_event n = {};
	long err = on_kernel(fd, cmd, &n);
	if (err)
		return err;
	video_event32 c = {n.type, (s32)n.timestamp, {n.u[0], n.u[1], n.u[2]}};
	return copy_to_user(user32(arg), &c, sizeof(c)) ? -EFAULT : 0;
}

long do_video_stillpicture(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	return widened<video_still_picture32, video_still_picture>(fd, cmd, arg, [](auto &c, auto &n) {
		n.iFrame = c.iFrame;
		n.size = c.size;
	});
}

long do_video_set_spu_palette(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	return widened<video_spu_palette32, video_spu_palette>(fd, cmd, arg, [](auto &c, auto &n) {
		n.length = c.length;
		n.palette = c.palette;
	});
}

long lp_timeout_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	return widened<lp_timeval32, lp_timeval>(fd, cmd, arg, [](auto &c, auto &n) {
		n.tv_sec = c.tv_sec;
		n.tv_usec = c.tv_usec;
	});
}

} // namespace compat_ioctl
