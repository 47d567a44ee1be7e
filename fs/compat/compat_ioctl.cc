// Device-control requests of 32-bit programs. A request number is looked
// up in a hashed table: most requests pass to the native call unchanged,
// the ones whose records differ are converted by a translator, and the
// rest are refused and logged.
#include "fs/compat/compat_ioctl.h"
#include "vorix/compat.h"
#include "vorix/compat_dev_ioctl_abi.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/serial_core.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/stat.h"
#include "vorix/syscalls.h"
#include "vorix/string.h"
#include "vorix/signal.h"
#include "vorix/termios.h"
#include "vorix/tty.h"
#include "vorix/vt_kern.h"
#include "vorix/capability.h"
#include "vorix/uaccess.h"
#include "vorix/usbdevfs_abi.h"

// Routes a 32-bit program's device-control call to the code that answers it. After the security
// hook, compat_sys_ioctl sends a few requests straight to the table or to preallocation, offers
// the rest to the file's own compat_ioctl, hands files without a native handler to do_vfs_ioctl,
// and leaves what remains to lookup_and_call. A translator copies the caller's record in, builds
// the native one, mostly in kernel memory with the address limit lifted, calls the native code and
// converts any answer back. The hash chains are built by init_sys32_ioctl at start-up and read
// without a lock of their own.
extern "C" int do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" int ioctl_preallocate(file *filp, void *argp);

namespace {
// compat_sys_ioctl takes these to the table before the file's own 32-bit handler is asked, so a
// driver cannot answer them differently.
constexpr unsigned int FIOCLEX = 0x5451, FIONCLEX = 0x5450, FIOASYNC = 0x5452, FIOQSIZE = 0x5460;
// Small numbers like these can mean something else to a device, so the early route to the table is
// taken for regular files alone.
constexpr unsigned int FIBMAP = 1, FIGETBSZ = 2;
// The size part of the number, 0x2C, is 44: the length of the packed 32-bit record, not of the
// 48-byte native one.
constexpr unsigned int FS_IOC_RESVSP_32 = 0x402C5828, FS_IOC_RESVSP64_32 = 0x402C582A;
// An inclusive range of sixteen requests, converted for sockets when the table has no entry for
// the number.
constexpr unsigned int SIOCDEVPRIVATE = 0x89F0, SIOCDEVPRIVATE_LAST = 0x89FF;
constexpr int UNKNOWN_LOG_LIMIT = 50;

// Counts every refused request since start-up, for all programs together, and is not reset.
int unknown_logged;

// Notes a refused request. The path is extra: when no page can be had or d_path fails, the line is
// still printed with "?" in its place.
void log_unknown(unsigned int fd, unsigned int cmd, unsigned int arg, file *f)
{
	// The count goes up before the test, so requests 1 to 50 are noted and the 51st is the first
	// to stay silent. Requests count even while compat_log is 0 and compat_printk prints nothing.
	if (++unknown_logged > UNKNOWN_LOG_LIMIT)
		return;
	char type[8];
	// Bits 8 to 15 hold the request's type letter. For 0x402C5899 that is 0x58, shown as 'X'; a
	// byte that is not printable, such as 0x03, is shown as hex 03.
	unsigned char t = (cmd >> 8) & 0xff;
	if ((t >= 0x20 && t <= 0x7e) || t >= 0xa0)
		snprintf(type, sizeof(type), "'%c'", t);
	else
		snprintf(type, sizeof(type), "%02x", t);
	// One page for the path, taken from the allocator rather than the kernel stack, which has no
	// room to spare for 4096 bytes.
	char *buf = (char *)__get_free_pages(GFP_KERNEL, 0);
	const char *path = "?";
	if (buf) {
		// d_path may return a pointer into the middle of buf, so path must not be used once the
		// page is freed; that is why the page is released after the print.
		char *p = d_path(&f->f_path, buf, 4096);
		if (!IS_ERR(p))
			path = p;
	}
	// The size printed is the 14-bit field from bit 16 up: 0x402C5899 gives 0x402C & 0x3fff =
	// 0x2C, or 44 bytes.
	compat_printk(KERN_WARNING "ioctl32(%s:%d): Unknown cmd fd(%d) cmd(%08x){t:%s;sz:%u} arg(%08x) on %s\n",
	       current->comm, current->pid, fd, cmd, type, (cmd >> 16) & 0x3fff, arg, path);
	if (buf)
		free_pages((unsigned long)buf, 0);
}

// The serial port record: 60 bytes for 32-bit programs, 72 natively. The
// first 44 bytes are alike; the memory base is a 32-bit word, and the
// fields after it move.
constexpr unsigned SERIAL32_SIZE = 60, SERIAL32_COMMON = 44;

// Handles both directions. Setting fills the native record from the caller's before the native
// call; getting starts from a zeroed native record and merges the answer into the caller's bytes
// afterwards.
long serial_struct_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	char rec[SERIAL32_SIZE];
	// Zeroed so that fields and padding the 32-bit record does not supply reach the native call as
	// zero rather than as stack contents.
	serial_struct ss = {};
	void *up = compat_ptr(arg);

	// Checked for both requests before the native call, so a bad address fails before the port is
	// touched.
	if (!access_ok(VERIFY_WRITE, up, SERIAL32_SIZE))
		return -EFAULT;
	if (cmd == TIOCSSERIAL) {
		u32 base;
		if (copy_from_user(rec, up, SERIAL32_SIZE))
			return -EFAULT;
		// Offsets in rec are those of the 32-bit layout: common part 0 to 43, memory base 44 to
		// 47, register shift 48 to 49, high port 52 to 55. The get path below must use the same
		// ones.
		memcpy(&ss, rec, SERIAL32_COMMON);
		memcpy(&base, rec + 44, 4);
		// Widened through unsigned long, so the upper half is zero: 0xF0000000 stays 0xF0000000
		// and is not sign-extended.
		ss.iomem_base = (unsigned char *)(unsigned long)base;
		memcpy(&ss.iomem_reg_shift, rec + 48, 2);
		memcpy(&ss.port_high, rec + 52, 4);
		// Bytes 56 to 59 of the caller's record are not read, so the native field is set to zero.
		ss.iomap_base = 0;
	}
	long err;
	{
		// The native call copies its record with the user-copy routines, which accept the kernel
		// address of ss just while this scope lasts. The scope closes before the answer is copied
		// out, so the caller's address is checked as a user one again.
		kernel_uaccess_scope kernel;
		// lookup_and_call already holds this lock around the handler, so the pair here relies on
		// the lock nesting.
		lock_kernel();
		err = sys_ioctl(fd, cmd, (unsigned long)&ss);
		unlock_kernel();
	}
	if (cmd == TIOCGSERIAL && err >= 0) {
		unsigned long b = (unsigned long)ss.iomem_base;
		// A base above 4 GiB is reported as all ones instead of being cut: 0x100000000 would
		// otherwise read as 0, which looks like no memory base at all.
		u32 base = b > 0xffffffffUL ? 0xffffffffU : (u32)b;
		// Only the port's fields are answered; the rest stays the caller's.
		if (copy_from_user(rec, up, SERIAL32_SIZE))
			return -EFAULT;
		// The caller's record was read again just above, so bytes 50 to 51 and 56 to 59, which
		// none of these copies cover, go back as they came.
		memcpy(rec, &ss, SERIAL32_COMMON);
		memcpy(rec + 44, &base, 4);
		memcpy(rec + 48, &ss.iomem_reg_shift, 2);
		memcpy(rec + 52, &ss.port_high, 4);
		if (copy_to_user(up, rec, SERIAL32_SIZE))
			return -EFAULT;
	}
	return err;
}

// For requests that are known but refused: an entry with this handler gives -EINVAL without the
// note that lookup_and_call logs for a number missing from the table.
long ret_einval(unsigned int, unsigned int, unsigned long, file *) { return -EINVAL; }

// The old bridge interface answers only its version query.
long old_bridge_ioctl(unsigned int, unsigned int, unsigned long arg, file *)
{
	u32 word;
	// The first word of the caller's argument block selects the query. Word 0 is answered with 2
	// as the return value; nothing is written back.
	if (get_user(word, (u32 *)compat_ptr((u32)arg)))
		return -EFAULT;
	return word == 0 ? 2 : -EINVAL;
}

// For requests whose argument is an address and whose record is the same in both layouts. The
// native call checks and reads the caller's memory itself, so the address limit is not lifted.
long do_ioctl32_pointer(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	return sys_ioctl(fd, cmd, (unsigned long)compat_ptr((u32)arg));
}
// For requests whose argument is a plain number. It must not go through compat_ptr, which is meant
// for addresses and may alter the value on some machines.
long do_ioctl32_value(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	return sys_ioctl(fd, cmd, arg);
}
long do_serial_struct(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	return serial_struct_ioctl(fd, cmd, (u32)arg);
}

// The clock's rate and epoch are longs natively: the reads go through a
// kernel word, the sets pass their value unchanged.
long rtc_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	// The size field is part of a request number: with a 4-byte long it reads 0x8004700B, with an
	// 8-byte one 0x8008700B. Passing cmd on unchanged would therefore ask the native driver for a
	// request it does not know.
	constexpr unsigned RTC_IRQP_READ32 = 0x8004700B, RTC_EPOCH_READ32 = 0x8004700D;
	constexpr unsigned RTC_IRQP_SET32 = 0x4004700C, RTC_EPOCH_SET32 = 0x4004700E;
	switch (cmd) {
	case RTC_IRQP_READ32:
	case RTC_EPOCH_READ32: {
		// A full native long is needed here: the driver writes eight bytes, which would run past a
		// u32.
		unsigned long val = 0;
		long err;
		{
			kernel_uaccess_scope kernel;
			err = sys_ioctl(fd, cmd == RTC_IRQP_READ32 ? 0x8008700B : 0x8008700D, (unsigned long)&val);
		}
		if (err)
			return err;
		// The scope has ended, so this write is checked against the user limit. The value is cut
		// to its low 32 bits.
		return put_user((u32)val, (u32 *)compat_ptr((u32)arg));
	}
	case RTC_IRQP_SET32:
		// The argument is the rate itself, not an address, so there is nothing to convert but the
		// request number.
		return sys_ioctl(fd, 0x4008700C, arg);
	case RTC_EPOCH_SET32:
		return sys_ioctl(fd, 0x4008700E, arg);
	}
	return -ENOIOCTLCMD;
}

// SG_IO of 32-bit programs: the 64-byte header is widened into the native
// one in kernel memory, its vector too; the pointers inside came from 32
// bits and so name user space.
struct sg_io_hdr32 {
	s32 interface_id;
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	// The four pointers, dxferp, cmdp, sbp and usr_ptr, are the fields that differ in width
	// between the two headers; the others keep their types.
	u32 dxferp;
	u32 cmdp;
	u32 sbp;
	u32 timeout;
	u32 flags;
	s32 pack_id;
	u32 usr_ptr;
	u8 status;
	u8 masked_status;
	u8 msg_status;
	u8 sb_len_wr;
	u16 host_status;
	u16 driver_status;
	s32 resid;
	u32 duration;
	u32 info;
};
static_assert(sizeof(sg_io_hdr32) == 64);
struct sg_io_hdr64 {
	s32 interface_id;
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u64 dxferp;
	u64 cmdp;
	u64 sbp;
	u32 timeout;
	u32 flags;
	s32 pack_id;
	// Fills offset 52 so that usr_ptr falls on an 8-byte boundary at 56. The fields end at 84 and
	// alignment rounds the size up to 88.
	u32 pad0;
	u64 usr_ptr;
	u8 status;
	u8 masked_status;
	u8 msg_status;
	u8 sb_len_wr;
	u16 host_status;
	u16 driver_status;
	s32 resid;
	u32 duration;
	u32 info;
};
static_assert(sizeof(sg_io_hdr64) == 88);
struct sg_iovec64 {
	u64 base;
	u64 len;
};
// The count is 16 bits wide and could ask for 65535 segments; this bound keeps the kernel copy to
// at most 1024 * 16 = 16384 bytes.
constexpr unsigned SG_IO_MAX_IOVS32 = 1024;

// Widens the header, and the vector when there is one, runs the native request on the kernel
// copies, then writes the result fields back into the 32-bit header.
long sg_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	auto *up = (sg_io_hdr32 *)compat_ptr((u32)arg);
	sg_io_hdr32 h32;
	// The interface id is the driver's to judge: the generic driver and the
	// block layer answer a foreign one differently.
	if (copy_from_user(&h32, up, sizeof(h32)))
		return -EFAULT;
	// Zeroed first, so pad0, the tail padding and the result fields carry no stack contents into
	// the native call.
	sg_io_hdr64 h = {};
	h.interface_id = h32.interface_id;
	h.dxfer_direction = h32.dxfer_direction;
	h.cmd_len = h32.cmd_len;
	h.mx_sb_len = h32.mx_sb_len;
	h.iovec_count = h32.iovec_count;
	h.dxfer_len = h32.dxfer_len;
	// Zero extension keeps each pointer below 4 GiB. That matters because the native call runs
	// with the address limit lifted and so would not refuse a kernel address here.
	h.dxferp = h32.dxferp;
	h.cmdp = h32.cmdp;
	h.sbp = h32.sbp;
	h.timeout = h32.timeout;
	h.flags = h32.flags;
	h.pack_id = h32.pack_id;
	h.usr_ptr = h32.usr_ptr;
	sg_iovec64 *iov = nullptr;
	// With a count of zero, dxferp is the data buffer itself and is passed on; otherwise it points
	// to an array of 32-bit segments that needs widening too.
	if (h32.iovec_count) {
		if (h32.iovec_count > SG_IO_MAX_IOVS32)
			return -EINVAL;
		iov = (sg_iovec64 *)kmalloc(h32.iovec_count * sizeof(*iov), GFP_KERNEL);
		if (!iov)
			return -ENOMEM;
		for (unsigned i = 0; i < h32.iovec_count; i++) {
			compat_iovec v;
			// The array index steps by the 8-byte 32-bit segment, while iov steps by 16: segment 3
			// is read from dxferp + 24 and stored at iov + 48.
			if (copy_from_user(&v, (compat_iovec *)compat_ptr(h32.dxferp) + i, sizeof(v))) {
				kfree(iov);
				return -EFAULT;
			}
			iov[i].base = v.iov_base;
			iov[i].len = v.iov_len;
		}
		// Now a kernel address, valid because of the lifted limit and just until iov is freed. It
		// must not be copied back to the caller.
		h.dxferp = (u64)(unsigned long)iov;
	}
	long err;
	{
		kernel_uaccess_scope kernel;
		err = sys_ioctl(fd, cmd, (unsigned long)&h);
	}
	// Done before the error test so that both outcomes release the vector; with no vector iov is
	// null, which kfree ignores.
	kfree(iov);
	// A refused request leaves the caller's header as it was.
	if (err < 0)
		return err;
	// Result fields alone are taken over. h32 still holds the caller's own dxferp, cmdp and sbp,
	// so the header goes back without the kernel vector's address.
	h32.pack_id = h.pack_id;
	// The value was widened from 32 bits on the way in, so cutting it returns the caller's own
	// pointer.
	h32.usr_ptr = (u32)h.usr_ptr;
	h32.status = h.status;
	h32.masked_status = h.masked_status;
	h32.msg_status = h.msg_status;
	h32.sb_len_wr = h.sb_len_wr;
	h32.host_status = h.host_status;
	h32.driver_status = h.driver_status;
	h32.resid = h.resid;
	h32.duration = h.duration;
	h32.info = h.info;
	if (copy_to_user(up, &h32, sizeof(h32)))
		return -EFAULT;
	return err;
}

// The request table: sixteen records whose user pointer is a long.
long sg_grt_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	constexpr unsigned TABLE = 16, NATIVE = 24, COMPAT = 20;
	char n[TABLE * NATIVE] = {};
	long err;
	{
		kernel_uaccess_scope kernel;
		err = sys_ioctl(fd, cmd, (unsigned long)n);
	}
	if (err < 0)
		return err;
	// Zeroed because the loop writes 16 of each record's 20 bytes; the last word goes out as zero.
	char c[TABLE * COMPAT] = {};
	for (unsigned i = 0; i < TABLE; i++) {
		const char *from = n + i * NATIVE;
		char *to = c + i * COMPAT;
		u64 usr;
		memcpy(to, from, 8);
		// Past the 8 common bytes the layouts part: the pointer takes 8 bytes natively and 4 here,
		// so the word after it moves from offset 16 to 12. For record 1 the pointer is read at
		// byte 32 and written at byte 28.
		memcpy(&usr, from + 8, 8);
		u32 usr32 = (u32)usr;
		memcpy(to + 8, &usr32, 4);
		memcpy(to + 12, from + 16, 4);
	}
	return copy_to_user(compat_ptr((u32)arg), c, sizeof(c)) ? -EFAULT : err;
}

// usbfs transfers: the native record is staged below the caller's stack,
// so the native call still checks the data pointer inside as a user one.
long usbdevfs_staged(unsigned int fd, unsigned int cmd, const void *rec, unsigned long size)
{
	// The area is not reserved or freed, so it holds good for this one call; a second staging in
	// the same call could overwrite the first.
	void *p = compat_alloc_user_space((long)size);
	if (!p || copy_to_user(p, rec, size))
		return -EFAULT;
	return sys_ioctl(fd, cmd, (unsigned long)p);
}

long do_usbdevfs_control(unsigned int fd, unsigned int, unsigned long arg, file *)
{
	usbdevfs_ctrltransfer32 c;
	if (copy_from_user(&c, compat_ptr((u32)arg), sizeof(c)))
		return -EFAULT;
	// Filled by position, so the order must follow the native record; the 0 stands between the
	// time-out and the widened data pointer.
	usbdevfs_ctrltransfer n = {c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength, c.timeout, 0,
				   compat_ptr(c.data)};
	return usbdevfs_staged(fd, USBDEVFS_CONTROL, &n, sizeof(n));
}

long do_usbdevfs_bulk(unsigned int fd, unsigned int, unsigned long arg, file *)
{
	usbdevfs_bulktransfer32 c;
	if (copy_from_user(&c, compat_ptr((u32)arg), sizeof(c)))
		return -EFAULT;
	// The native request number is used below, not the caller's: the record's size is part of it
	// and differs between the two layouts.
	usbdevfs_bulktransfer n = {c.ep, c.len, c.timeout, 0, compat_ptr(c.data)};
	return usbdevfs_staged(fd, USBDEVFS_BULK, &n, sizeof(n));
}

// The context is only handed back in the signal, never dereferenced.
long do_usbdevfs_discsignal(unsigned int fd, unsigned int, unsigned long arg, file *)
{
	usbdevfs_disconnectsignal32 c;
	if (copy_from_user(&c, compat_ptr((u32)arg), sizeof(c)))
		return -EFAULT;
	usbdevfs_disconnectsignal n = {(u32)c.signr, 0, compat_ptr(c.context)};
	// Unlike the two transfers, this record has no pointer that the native call must check, so it
	// can stay in kernel memory with the limit lifted until return.
	kernel_uaccess_scope kernel;
	return sys_ioctl(fd, USBDEVFS_DISCSIGNAL, (unsigned long)&n);
}

} // namespace

// Needed for comparison alone: vt_check recognises a terminal by the address of its request
// handler.
extern "C" const file_operations tty_fops;
extern "C" int vt_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
extern "C" long vt_compat_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
extern "C" int vc_cons_allocated(unsigned i);

namespace {

// The console requests reach the table only from a terminal whose own
// 32-bit handler let them pass: a virtual console's terminal still gets
// them converted, anything else is refused. 1 or 0 is whether the caller
// may change the console.
int vt_check(file *f)
{
	// The terminal core's request handler, as its operations name it.
	if (!f->f_op || f->f_op->unlocked_ioctl != tty_fops.unlocked_ioctl)
		return -EINVAL;
	// private_data is a terminal just because the handler matched above; reading it earlier would
	// treat some other file's data as a tty_struct.
	tty_struct *tty = (tty_struct *)f->private_data;
	// A terminal with another driver, a serial line for one, stops here: its driver_data is not a
	// vc_data, so the cast below must come after this test.
	if (tty_paranoia_check(tty, f->f_dentry->d_inode, "tty_ioctl") || !tty->ops || tty->ops->ioctl != vt_ioctl)
		return -EINVAL;
	vc_data *vc = (vc_data *)tty->driver_data;
	// The console may have been given up while its terminal is still open, so the number is
	// checked against the allocated ones before the console is used.
	if (!vc || !vc_cons_allocated(vc->num))
		return -ENOIOCTLCMD;
	// A process may change the console that is its own controlling terminal without any privilege;
	// others need the capability.
	if (current->signal->tty == tty)
		return 1;
	return capable(CAP_SYS_TTY_CONFIG) ? 1 : 0;
}

// Fonts and Unicode maps: the console's own conversion, which applies the
// same permission.
long console_trans(unsigned int, unsigned int cmd, unsigned long arg, file *f)
{
	// Only a negative answer refuses. Both 0 and 1 go on, since vt_compat_ioctl judges the
	// permission for itself.
	int perm = vt_check(f);
	if (perm < 0)
		return perm;
	return vt_compat_ioctl((tty_struct *)f->private_data, f, cmd, arg);
}
long do_kdfontop_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f)
{
	return console_trans(fd, cmd, arg, f);
}
long do_fontx_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f)
{
	return console_trans(fd, cmd, arg, f);
}
long do_unimap_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f)
{
	return console_trans(fd, cmd, arg, f);
}

// Handlers take the descriptor as well as the file, because most of them call sys_ioctl, which
// looks the descriptor up again. The argument arrives cut to 32 bits and zero-extended.
typedef long (*ioctl_trans_handler_t)(unsigned int, unsigned int, unsigned long, file *);
// A table record that is also its own chain link, so building the hash needs no allocation.
struct ioctl_trans {
	unsigned long cmd;
	ioctl_trans_handler_t handler;
	// Null in the initial table; init_sys32_ioctl sets it when a later record lands in the same
	// chain.
	ioctl_trans *next;
};

// P passes the argument as an address, V as a plain value, and T names a translator. Choosing P
// for a request whose record has longs or pointers in it would let the native call misread the
// caller's memory.
#define P(c) {c, do_ioctl32_pointer, nullptr}
#define V(c) {c, do_ioctl32_value, nullptr}
#define T(c, h) {c, h, nullptr}
// Linked into the hash chains once at start-up, never changed after.
ioctl_trans ioctl_start[] = {
	P(0x1), P(0x2), P(0x801C0204), P(0x601), P(0x602), P(0x605), P(0x608), P(0x609),
	P(0x60A), P(0x60B), P(0x60C), P(0x60E), P(0x701), P(0x702), P(0x703), P(0x704),
	P(0x706), P(0x708), P(0x913), P(0x914), P(0x920), V(0x922), P(0x924), P(0x925),
	P(0x926), P(0x927), V(0x928), V(0x929), P(0x932), P(0x933), P(0x934), V(0x4004092B),
	P(0x400C0930), P(0x40140921), P(0x40480923), P(0x800C0910), P(0x80140912), P(0x80480911), P(0x90000915), P(0x1260),
	P(0x1268), P(0x2201), P(0x2202), P(0x2203), V(0x2204), P(0x2205), P(0x2270), P(0x2271),
	P(0x2272), P(0x2275), P(0x2276), P(0x2279), P(0x227A), P(0x227B), P(0x227C), P(0x227D),
	P(0x227E), P(0x227F), P(0x2282), P(0x2283), P(0x2284), P(0x2287), P(0x2288), P(0x400442C8),
	P(0x400442C9), P(0x800442D2), P(0x800442D3), P(0x4300), P(0x400443C8), P(0x400443C9), P(0x400C4301), P(0x40144304),
	P(0x40144305), P(0x80024321), P(0x80024322), P(0x80044323), P(0x80044324), P(0x80044325), P(0x80044326), P(0x80044327),
	P(0x800443D2), P(0x800443D3), P(0x8FA44309), P(0xC0044306), P(0xC0044308), P(0xC0104307), P(0xC0104320), P(0xC0144302),
	P(0xC0144303), P(0xC0144306), P(0xC0144307), P(0xC0404309), P(0xCFA44308), P(0xCFB04301), P(0x40064702), P(0xC0044700),
	P(0xC0044701), P(0xC0104703), P(0x4802), P(0x4805), P(0x4004480F), P(0x400448C8), P(0x400448C9), P(0x400448CA),
	P(0x400448CB), P(0x400448CC), P(0x400448DC), P(0x400448DD), P(0x400448DE), P(0x400448DF), P(0x400448E0), P(0x400448E1),
	P(0x400448E2), P(0x400448E3), P(0x400448E4), P(0x400C4807), P(0x400C4808), P(0x4018480C), P(0x40184810), P(0x80044801),
	P(0x8004480E), P(0x800448D2), P(0x800448D3), P(0x800448D4), P(0x800448D5), P(0x800448D7), P(0x800448F0), P(0x801C4803),
	P(0x81044804), P(0xC00C4809), P(0xC0104811), P(0xC018480B), P(0xC018480D), P(0xC038480A), P(0x50434900), P(0x50434901),
	P(0x50434902), P(0x50434903), V(0x4B2F), V(0x4B30), P(0x4B31), V(0x4B32), P(0x4B33), V(0x4B3A),
	P(0x4B3B), P(0x4B40), P(0x4B41), P(0x4B44), V(0x4B45), P(0x4B46), P(0x4B47), P(0x4B48),
	P(0x4B49), P(0x4B4A), P(0x4B4B), P(0x4B4C), P(0x4B4D), V(0x4B4E), P(0x4B50), P(0x4B51),
	P(0x4B52), P(0x4B60), P(0x4B61), P(0x4B62), V(0x4B63), P(0x4B64), V(0x4B65), P(0x4B68),
	P(0x4B69), P(0x4B6A), P(0x4B6D), P(0x4B70), P(0x4B71), P(0x4C01), P(0x80044D00), P(0x80044D01),
	P(0x80044D02), P(0x80044D03), P(0x80044D04), P(0x80044D05), P(0x80044D06), P(0x80044D07), P(0x80044D08), P(0x80044D09),
	P(0x80044D0A), P(0x80044D0B), P(0x80044D0C), P(0x80044D0D), P(0x80044D0E), P(0x80044D0F), P(0x80044D10), P(0x80044D11),
	P(0x80044D12), P(0x80044D13), P(0x80044D14), P(0x80044D15), P(0x80044D16), P(0x80044D17), P(0x80044D18), P(0x80044D1F),
	P(0x80044D76), P(0x80044DFB), P(0x80044DFC), P(0x80044DFD), P(0x80044DFE), P(0x80044DFF), P(0x80304D65), P(0x805C4D65),
	P(0xC0044D00), P(0xC0044D01), P(0xC0044D02), P(0xC0044D03), P(0xC0044D04), P(0xC0044D05), P(0xC0044D06), P(0xC0044D07),
	P(0xC0044D08), P(0xC0044D09), P(0xC0044D0A), P(0xC0044D0B), P(0xC0044D0C), P(0xC0044D0D), P(0xC0044D0E), P(0xC0044D0F),
	P(0xC0044D10), P(0xC0044D11), P(0xC0044D12), P(0xC0044D13), P(0xC0044D14), P(0xC0044D15), P(0xC0044D16), P(0xC0044D17),
	P(0xC0044D18), P(0xC0044D1F), P(0xC0044D67), P(0xC0044D68), P(0xC0044D6F), P(0xC0044D70), P(0xC0044D71), P(0xC0044D72),
	P(0xC0044D73), P(0xC0044DFF), P(0xC0804D66), P(0xC0A44D74), P(0xC0A44D75), P(0x5000), P(0x5001), P(0x5008),
	P(0x500E), P(0x5015), P(0x5016), P(0x40045010), P(0x40045017), P(0x80045002), P(0x80045005), P(0x80045006),
	P(0x80045007), P(0x8004500B), P(0x8004500F), P(0x80045010), P(0x80045017), P(0x800C5011), P(0x800C5012), P(0x8010500C),
	P(0x8010500D), P(0xC0045002), P(0xC0045003), P(0xC0045004), P(0xC0045005), P(0xC0045006), P(0xC0045007), P(0xC0045009),
	P(0xC004500A), P(0x5100), P(0x5101), P(0x5111), P(0x40045106), P(0x40045108), P(0x40045109), P(0x4004510D),
	P(0x4004510F), P(0x40085112), P(0x40285107), P(0x80045104), P(0x80045105), P(0x8004510A), P(0x8004510B), P(0x80045113),
	P(0xC0045103), P(0xC004510E), P(0xC00C5116), P(0xC074510C), P(0xC08C5102), P(0xC08C5114), P(0xCFA45115), P(0x5204),
	P(0x5206), P(0x40045201), P(0x400452C8), P(0x400452C9), P(0x400452DC), P(0x40085203), P(0x80045200), P(0x800452D2),
	P(0x800452D3), P(0x80085202), P(0x5380), P(0x5381), P(0x5382), P(0x5385), P(0x5386), P(0x5387),
	P(0x5401), P(0x5402), P(0x5403), P(0x5404), P(0x5405), P(0x5406), P(0x5407), P(0x5408),
	P(0x5409), P(0x540A), P(0x540B), P(0x540C), P(0x540D), V(0x540E), P(0x540F), P(0x5410),
	P(0x5411), P(0x5412), P(0x5413), P(0x5414), P(0x5415), P(0x5416), P(0x5417), P(0x5418),
	P(0x5419), P(0x541A), P(0x541B), P(0x541C), P(0x541D), P(0x5420), P(0x5421), P(0x5422),
	P(0x5423), P(0x5424), V(0x5425), P(0x5427), P(0x5428), P(0x5450), P(0x5451), P(0x5452),
	P(0x5459), V(0x545C), P(0x545D), P(0x5460), P(0x40045407), P(0x40045408), P(0x40045431), P(0x400454C8),
	P(0x400454C9), P(0x400454CB), P(0x400454CC), P(0x400454CD), P(0x400454CE), P(0x400454D0), P(0x400454D1), P(0x400454D4),
	P(0x402C542B), P(0x402C542C), P(0x402C542D), P(0x80045430), P(0x800454CF), P(0x800454D3), P(0x802C542A), P(0xC0045401),
	P(0xC0045405), P(0xC0045406), P(0x550B), P(0x5514), P(0x4004550C), P(0x4004550D), P(0x400455C8), P(0x40085511),
	P(0x41045508), P(0x80045503), P(0x80045505), P(0x8004550F), P(0x80045510), P(0x80045515), P(0x800455C9), P(0x80085504),
	P(0x802C550A), P(0x80805513), P(0xC00C5512), P(0x5600), P(0x5601), P(0x5602), P(0x5603), V(0x5605),
	V(0x5606), V(0x5607), V(0x5608), P(0x5609), P(0x560A), P(0x560B), P(0x560C), P(0x560D),
	P(0x80045701), P(0x80045702), P(0x80045703), P(0x80045704), P(0x80045705), P(0x80045707), P(0x80285700), P(0xC0045706),
	P(0xC0045877), P(0xC0045878), P(0xC0185801), P(0x41545900), P(0x41545901), P(0x6180), P(0x618E), P(0x618F),
	P(0x61D0), P(0x61D1), P(0x61D2), P(0x61D8), P(0x61D9), P(0x61E0), P(0x61E1), P(0x61E2),
	P(0x61E3), P(0x61E5), P(0x61F0), P(0x400461F1), P(0xC020660B), P(0x80006A13), P(0x80016A11), P(0x80016A12),
	P(0x80046A01), P(0x40086D01), P(0xC0046D00), P(0xC0046D01), P(0xC0216D02), P(0x6F01), P(0x6F02), P(0x6F03),
	P(0x6F04), P(0x6F05), P(0x6F06), P(0x6F07), P(0x6F08), P(0x6F09), P(0x6F0C), P(0x6F0D),
	P(0x6F0F), P(0x6F10), P(0x6F15), P(0x6F16), P(0x6F17), P(0x6F18), P(0x6F19), P(0x6F1A),
	P(0x6F1D), P(0x6F1F), P(0x6F20), P(0x6F22), P(0x6F23), P(0x6F24), P(0x6F25), P(0x6F26),
	P(0x6F29), P(0x6F2A), P(0x6F2D), P(0x6F35), P(0x6F3E), P(0x6F41), P(0x6F42), P(0x6F43),
	P(0x6F44), P(0x6F50), P(0x40026F11), P(0x40046F31), P(0x40076F3F), P(0x40086F0E), P(0x40086F32), P(0x400C6F12),
	P(0x40106F27), P(0x40146F2C), P(0x40246F4C), P(0x403C6F2B), P(0x80026F47), P(0x80026F48), P(0x80046F0B), P(0x80046F21),
	P(0x80046F38), P(0x80046F45), P(0x80046F46), P(0x80046F49), P(0x80086F30), P(0x800A6F2F), P(0x800C6F37), P(0x800C6F40),
	P(0x80146F1B), P(0x80206F0A), P(0x80246F4D), P(0x80286F4E), P(0x80A86F3D), P(0x84046F34), P(0xC0106F32), P(0x7001),
	P(0x7002), P(0x7003), P(0x7004), P(0x7005), P(0x7006), P(0x700F), P(0x7010), P(0x708B),
	P(0x708C), P(0x708D), P(0x708F), P(0x40017084), P(0x40017086), P(0x40017092), P(0x4002708E), P(0x40047080),
	P(0x40047090), P(0x40047091), P(0x40047094), P(0x4004709B), P(0x401C7015), P(0x40247007), P(0x4024700A), P(0x4028700F),
	P(0x80017081), P(0x80017083), P(0x80017085), P(0x80047093), P(0x80047097), P(0x80047098), P(0x80047099), P(0x8004709A),
	P(0x801C7014), P(0x80247008), P(0x80247009), P(0x80287010), P(0x82187201), P(0x82187202), P(0x7439), P(0x744E),
	P(0x40047438), P(0x4004743A), P(0x4004743B), P(0x4004743C), P(0x4004743D), P(0x40047440), P(0x40047451), P(0x40047452),
	P(0x40047454), P(0x40047457), P(0x40047459), P(0x4008744B), P(0x4020744F), P(0x80047437), P(0x80047441), P(0x80047453),
	P(0x80047455), P(0x80047456), P(0x80047458), P(0x8004745A), P(0x80207450), P(0xC004743E), P(0xC008744C), P(0x402C7502),
	P(0x8901), P(0x8902), P(0x8903), P(0x8904), P(0x8905), P(0x8911), P(0x8923), P(0x8925),
	P(0x8926), P(0x8938), P(0x8947), P(0x8948), P(0x8949), P(0x8953), P(0x8954), P(0x8955),
	P(0x8960), P(0x8961), P(0x8962), P(0x8980), P(0x8981), P(0x8982), P(0x8983), P(0x89A0),
	P(0x89A1), V(0x9360), V(0x9361), P(0x9362), P(0x40049366), P(0x80049363), P(0x80049367), P(0x80049370),
	P(0x810C9365), V(0xAB00), V(0xAB01), V(0xAB02), P(0xAB03), P(0xAB04), P(0xAB05), P(0xAB06),
	V(0xAB07), P(0xAB08), P(0xB101), P(0x4008B100),
	// Terminal queries whose records are alike in both worlds.
	P(0x5429), P(0x5456), P(0x5457),
	T(0x541E, do_serial_struct), T(0x541F, do_serial_struct),
	T(0x890D, ret_einval), T(0x8940, old_bridge_ioctl), T(0x8941, old_bridge_ioctl),
	T(0x2285, sg_ioctl_trans), T(0x2286, sg_grt_trans),
	// Network interfaces, routes and time stamps.
	T(0x8910, compat_ioctl::dev_ifname32), T(0x8912, compat_ioctl::dev_ifconf),
	T(0x8946, compat_ioctl::ethtool_ioctl), T(0x892E, compat_ioctl::ethtool_ioctl),
	T(0x893E, compat_ioctl::ethtool_ioctl), T(0x890B, compat_ioctl::routing_ioctl),
	T(0x890C, compat_ioctl::routing_ioctl), T(0x8906, compat_ioctl::do_siocgstamp),
	T(0x8907, compat_ioctl::do_siocgstamp),
	T(0x8990, compat_ioctl::bond_ioctl), T(0x8991, compat_ioctl::bond_ioctl), T(0x8992, compat_ioctl::bond_ioctl),
	T(0x8993, compat_ioctl::bond_ioctl), T(0x8994, compat_ioctl::bond_ioctl), T(0x8995, compat_ioctl::bond_ioctl),
#define IFSIOC(c) T(c, compat_ioctl::dev_ifsioc)
	IFSIOC(0x8913), IFSIOC(0x8914), IFSIOC(0x8915), IFSIOC(0x8916), IFSIOC(0x8917), IFSIOC(0x8918),
	IFSIOC(0x8919), IFSIOC(0x891A), IFSIOC(0x891B), IFSIOC(0x891C), IFSIOC(0x891D), IFSIOC(0x891E),
	IFSIOC(0x891F), IFSIOC(0x8920), IFSIOC(0x8921), IFSIOC(0x8922), IFSIOC(0x8924), IFSIOC(0x8927),
	IFSIOC(0x892A), IFSIOC(0x892B), IFSIOC(0x892C), IFSIOC(0x892D), IFSIOC(0x892F), IFSIOC(0x8931),
	IFSIOC(0x8932), IFSIOC(0x8933), IFSIOC(0x8934), IFSIOC(0x8935), IFSIOC(0x8936), IFSIOC(0x8937),
	IFSIOC(0x8939), IFSIOC(0x893A), IFSIOC(0x893B), IFSIOC(0x893C), IFSIOC(0x893D), IFSIOC(0x893F),
	IFSIOC(0x8942), IFSIOC(0x8943), IFSIOC(0x8970), IFSIOC(0x8971), IFSIOC(0x89A2), IFSIOC(0x89A3),
	IFSIOC(0x89B0), IFSIOC(0x89E0), IFSIOC(0x400454CA), IFSIOC(0x800454D2),
#undef IFSIOC
	// The clock.
	T(0x8004700B, rtc_ioctl), T(0x8004700D, rtc_ioctl), T(0x4004700C, rtc_ioctl), T(0x4004700E, rtc_ioctl),
	// usbfs transfers and the disconnect signal.
	T(USBDEVFS_CONTROL32, do_usbdevfs_control), T(USBDEVFS_BULK32, do_usbdevfs_bulk),
	T(USBDEVFS_DISCSIGNAL32, do_usbdevfs_discsignal),
	// ATM interfaces and their SONET layer.
#define ATM(c) T(c, compat_ioctl::do_atm_ioctl)
	ATM(ATM_GETLINKRATE32), ATM(ATM_GETNAMES32), ATM(ATM_GETTYPE32), ATM(ATM_GETESI32), ATM(ATM_GETADDR32),
	ATM(ATM_RSTADDR32), ATM(ATM_ADDADDR32), ATM(ATM_DELADDR32), ATM(ATM_GETCIRANGE32), ATM(ATM_SETCIRANGE32),
	ATM(ATM_SETESI32), ATM(ATM_SETESIF32), ATM(ATM_GETSTAT32), ATM(ATM_GETSTATZ32), ATM(ATM_GETLOOP32),
	ATM(ATM_SETLOOP32), ATM(ATM_QUERYLOOP32), ATM(SONET_GETSTAT), ATM(SONET_GETSTATZ), ATM(SONET_SETDIAG),
	ATM(SONET_CLRDIAG), ATM(SONET_GETDIAG), ATM(SONET_SETFRAMING), ATM(SONET_GETFRAMING), ATM(SONET_GETFRSENSE),
#undef ATM
	// PPP, tape, raw binding, the I2C bus, SMB, the automounter, video
	// decoders and the printer.
	T(PPPIOCGIDLE32, compat_ioctl::ppp_ioctl_trans), T(PPPIOCSCOMPRESS32, compat_ioctl::ppp_ioctl_trans),
	T(PPPIOCSPASS32, compat_ioctl::ppp_sock_fprog_ioctl_trans),
	T(PPPIOCSACTIVE32, compat_ioctl::ppp_sock_fprog_ioctl_trans),
	T(MTIOCGET32, compat_ioctl::mt_ioctl_trans), T(MTIOCPOS32, compat_ioctl::mt_ioctl_trans),
	T(RAW_SETBIND, compat_ioctl::raw_ioctl), T(RAW_GETBIND, compat_ioctl::raw_ioctl),
	T(I2C_FUNCS, compat_ioctl::w_long), T(I2C_RDWR, compat_ioctl::do_i2c_rdwr_ioctl),
	T(I2C_SMBUS, compat_ioctl::do_i2c_smbus_ioctl), T(SMB_IOC_GETMOUNTUID32, compat_ioctl::do_smb_getmountuid),
	T(AUTOFS_IOC_SETTIMEOUT32, compat_ioctl::ioc_settimeout),
	T(VIDEO_GET_EVENT, compat_ioctl::do_video_get_event), T(VIDEO_STILLPICTURE, compat_ioctl::do_video_stillpicture),
	T(VIDEO_SET_SPU_PALETTE, compat_ioctl::do_video_set_spu_palette),
	T(LPSETTIMEOUT, compat_ioctl::lp_timeout_trans),
	// Console fonts and Unicode maps.
	T(0x4B72, do_kdfontop_ioctl), T(0x4B6B, do_fontx_ioctl), T(0x4B6C, do_fontx_ioctl),
	T(0x4B66, do_unimap_ioctl), T(0x4B67, do_unimap_ioctl),
};
#undef P
#undef V
#undef T

// Must stay a power of two, as ioctl32_hash masks with this size less one.
constexpr int IOCTL_HASHSIZE = 256;
ioctl_trans *ioctl32_hash_table[IOCTL_HASHSIZE];

// Folds higher bits into the low byte. For 0x5401 the three terms end in 0x50, 0x40 and 0x01,
// which gives slot 0x11. Building and looking up both use it, so they agree on the slot.
unsigned int ioctl32_hash(unsigned long cmd) { return ((cmd >> 6) ^ (cmd >> 4) ^ cmd) & (IOCTL_HASHSIZE - 1); }

// Compares the whole request number, since different numbers share a chain; the same type and
// number with another size field is another request. Null means not listed.
ioctl_trans *find_ioctl(unsigned int cmd)
{
	for (ioctl_trans *t = ioctl32_hash_table[ioctl32_hash(cmd)]; t; t = t->next)
		if (t->cmd == cmd)
			return t;
	return nullptr;
}

// The 32-bit preallocation record: packed, 44 bytes; the native one
// aligns its 64-bit fields.
struct __attribute__((packed)) space_resv_32 {
	s16 l_type, l_whence;
	// Packed, this pair starts at offset 4; in the native record it starts at 8, which accounts
	// for the 4 bytes between the two sizes.
	s64 l_start, l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};
static_assert(sizeof(space_resv_32) == 44);
struct space_resv_native {
	s16 l_type, l_whence;
	s64 l_start, l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};
static_assert(sizeof(space_resv_native) == 48 && __builtin_offsetof(space_resv_native, l_sysid) == 24);

// Goes to ioctl_preallocate with the file already held, without sys_ioctl or the table. The
// padding words are passed as zero, whatever the caller had there.
long compat_preallocate(file *f, u32 arg)
{
	space_resv_32 c;
	if (copy_from_user(&c, compat_ptr(arg), sizeof(c)))
		return -EFAULT;
	space_resv_native n = {c.l_type, c.l_whence, c.l_start, c.l_len, c.l_sysid, c.l_pid, {}};
	// Lasts until the return value is known, which is fine as nothing is copied to the caller
	// afterwards.
	kernel_uaccess_scope lifted;
	return ioctl_preallocate(f, &n);
}

// The private device requests of sockets: name, then a data pointer.
long dev_private_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	struct {
		char name[16];
		u32 data;
	} c;
	static_assert(sizeof(c) == 20);
	if (copy_from_user(&c, compat_ptr(arg), sizeof(c)))
		return -EFAULT;
	struct {
		char name[16];
		void *data;
		char pad[16];
	} n;
	static_assert(sizeof(n) == 40);
	// Clears the trailing 16 bytes, which would otherwise pass stack contents to the driver.
	memset(&n, 0, sizeof(n));
	memcpy(n.name, c.name, sizeof(n.name));
	// Comes from 32 bits and so names user space, even though the native call runs with the limit
	// lifted.
	n.data = compat_ptr(c.data);
	kernel_uaccess_scope lifted;
	return sys_ioctl(fd, cmd, (unsigned long)&n);
}

// Last stop for a request: table first, then the private socket range, then a logged -EINVAL. A
// table entry for a number in that range would therefore win.
long lookup_and_call(unsigned int fd, unsigned int cmd, unsigned long arg, file *f)
{
	ioctl_trans *t = find_ioctl(cmd);
	if (t) {
		// Handlers run under the big kernel lock and may count on it; the private socket path
		// below runs without it.
		lock_kernel();
		// The cast clears any upper bits, so handlers can rely on a 32-bit argument.
		long ret = t->handler(fd, cmd, (u32)arg, f);
		unlock_kernel();
		return ret;
	}
	// The dentry and inode are tested before the mode is read, as a file may lack them. On
	// anything but a socket these numbers are refused as unknown.
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST && f->f_dentry && f->f_dentry->d_inode &&
	    S_ISSOCK(f->f_dentry->d_inode->i_mode))
		return dev_private_ioctl(fd, cmd, (u32)arg);
	log_unknown(fd, cmd, (u32)arg, f);
	return -EINVAL;
}
} // namespace

// The order of the steps decides who answers: fixed requests, then the file's 32-bit handler, then
// the table. Once the file is found, every exit goes through out so that the reference is
// released.
extern "C" long compat_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned int arg)
{
	int fput_needed;
	// fput_needed records whether a reference was really taken and must be handed unchanged to
	// fput_light.
	file *f = fget_light(fd, &fput_needed);
	if (!f)
		return -EBADF;
	// Asked before any route is chosen, because preallocation and the file's own handler do not
	// pass through sys_ioctl.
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
	case FS_IOC_RESVSP_32:
	case FS_IOC_RESVSP64_32:
		ret = compat_preallocate(f, arg);
		goto out;
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		// For a device or socket the switch is left instead, so its own handler may give the
		// number its own meaning.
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
		// -ENOIOCTLCMD means the handler does not know the request, and the search goes on; any
		// other result, errors included, is final.
		if (ret != -ENOIOCTLCMD)
			goto out;
	}
	// With neither native handler there is no driver whose records could need converting, so the
	// generic code gets the request directly and the table is not consulted.
	if (!f->f_op || (!f->f_op->ioctl && !f->f_op->unlocked_ioctl)) {
		ret = do_vfs_ioctl(f, fd, cmd, arg);
		goto out;
	}
	ret = lookup_and_call(fd, cmd, arg, f);
out:
	fput_light(f, fput_needed);
	// Cut to 32 bits and sign-extended, so a negative error stays negative in the long: 0xFFFFFFEA
	// comes back as -22.
	return (s32)ret;
}

// Appends each record to the end of its chain, so if a number were listed twice, the earlier entry
// would be the one found.
static int __init init_sys32_ioctl(void)
{
	for (unsigned i = 0; i < sizeof(ioctl_start) / sizeof(ioctl_start[0]); i++) {
		ioctl_trans *t = &ioctl_start[i];
		// A record must not be linked yet: one with next already set would drag other records into
		// this chain. Stopping here leaves the earlier records linked and the later ones unknown.
		if (t->next) {
			printk("ioctl translation %d bad\n", i);
			return -1;
		}
		ioctl_trans **slot = &ioctl32_hash_table[ioctl32_hash(t->cmd)];
		// Walks to the null pointer that ends the chain, whether that is the slot itself or the
		// last record's next, so an empty chain needs no special case.
		while (*slot)
			slot = &(*slot)->next;
		*slot = t;
	}
	return 0;
}
core_initcall(init_sys32_ioctl);
