// Block-device requests of 32-bit programs: the ones whose records or
// result widths differ are converted here, the rest go to the native
// handler or the disk driver unchanged.
#include "block/compat_floppy.h"
#include "vorix/compat.h"
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {
// Takes a block-device request from a 32-bit program and answers it with native code.
// compat_blkdev_ioctl is the way in: it settles the generic disk requests itself or through
// blkdev_ioctl, then offers the rest to the driver's own compat_ioctl, and falls back to
// compat_driver_ioctl when the answer is -ENOIOCTLCMD. Records whose layout depends on the width
// of a pointer or a long are rebuilt on the stack in native form and passed on by
// native_kernel_arg. Results are narrowed to the widths the program has room for.
constexpr unsigned BLKBSZGET_32 = 0x80041270, BLKBSZSET_32 = 0x40041271, BLKGETSIZE64_32 = 0x80041272;
constexpr unsigned BLKTRACESETUP_32 = 0xC0401273;
constexpr unsigned CDROMREADAUDIO = 0x530E, CDROM_SEND_PACKET = 0x5393;

struct compat_hd_geometry {
	u8 heads;
	u8 sectors;
	u16 cylinders;
	u32 start;
};
static_assert(sizeof(compat_hd_geometry) == 8);

// The pointer takes four bytes here and eight in the native record, where it must also start on an
// eight-byte boundary: 12 bytes of ints, 4 of padding and 8 of pointer make 24, against 16 here.
struct compat_blkpg_ioctl_arg {
	s32 op;
	s32 flags;
	s32 datalen;
	compat_uptr_t data;
};
static_assert(sizeof(compat_blkpg_ioctl_arg) == 16);
struct native_blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};
static_assert(sizeof(native_blkpg_ioctl_arg) == 24);

// Three pointers shift the layout: buffer is at offset 12 here but at 16 in the native record,
// data_direction at 28 against 40. The asserts pin both sizes, so a field of another width stops
// the build.
struct compat_cdrom_generic_command {
	u8 cmd[12];
	compat_uptr_t buffer;
	u32 buflen;
	s32 stat;
	compat_uptr_t sense;
	u8 data_direction;
	u8 pad[3];
	s32 quiet;
	s32 timeout;
	compat_uptr_t reserved;
};
static_assert(sizeof(compat_cdrom_generic_command) == 44);
struct native_cdrom_generic_command {
	u8 cmd[12];
	u64 buffer;
	u32 buflen;
	s32 stat;
	u64 sense;
	u8 data_direction;
	s32 quiet;
	s32 timeout;
	u64 reserved;
};
static_assert(sizeof(native_cdrom_generic_command) == 64 &&
	      __builtin_offsetof(native_cdrom_generic_command, data_direction) == 40);

// With the padding, nframes sits at offset 8 in both forms; buf is what moves, from 12 to 16.
struct compat_cdrom_read_audio {
	u8 addr[4];
	u8 addr_format;
	u8 pad[3];
	s32 nframes;
	compat_uptr_t buf;
};
static_assert(sizeof(compat_cdrom_read_audio) == 16);
struct native_cdrom_read_audio {
	u8 addr[4];
	u8 addr_format;
	s32 nframes;
	u64 buf;
};
static_assert(sizeof(native_cdrom_read_audio) == 24);

// T decides how many bytes are written to the program, so callers name it outright instead of
// letting the type of a kernel field choose it.
template <typename T> int put_val(u32 arg, T v) { return copy_to_user(compat_ptr(arg), &v, sizeof(v)) ? -EFAULT : 0; }

// The native call with a record in kernel memory; the pointers inside it
// came from 32 bits and so lie in user space.
int native_kernel_arg(bdev *bd, unsigned mode, unsigned cmd, void *karg, bool driver)
{
	// The scope object lives until the function returns, so it covers the whole native call, in
	// which karg is treated like a user address.
	kernel_uaccess_scope kernel;
	return driver ? __blkdev_driver_ioctl(bd, mode, cmd, (unsigned long)karg)
		      : blkdev_ioctl(bd, mode, cmd, (unsigned long)karg);
}

int compat_blkpg(bdev *bd, unsigned mode, u32 arg)
{
	compat_blkpg_ioctl_arg a32;
	if (copy_from_user(&a32, compat_ptr(arg), sizeof(a32)))
		return -EFAULT;
	native_blkpg_ioctl_arg a = {a32.op, a32.flags, a32.datalen, compat_ptr(a32.data)};
	return native_kernel_arg(bd, mode, BLKPG, &a, false);
}

int compat_cdrom_packet(bdev *bd, unsigned mode, u32 arg)
{
	compat_cdrom_generic_command c32;
	if (copy_from_user(&c32, compat_ptr(arg), sizeof(c32)))
		return -EFAULT;
	// Zeroed first and then filled by name: the offsets differ, so the record cannot be copied as
	// a block, and the padding gets a defined value.
	native_cdrom_generic_command c = {};
	memcpy(c.cmd, c32.cmd, sizeof(c.cmd));
	c.buffer = c32.buffer;
	c.buflen = c32.buflen;
	c.stat = c32.stat;
	c.sense = c32.sense;
	c.data_direction = c32.data_direction;
	c.quiet = c32.quiet;
	c.timeout = c32.timeout;
	c.reserved = c32.reserved;
	int err = native_kernel_arg(bd, mode, CDROM_SEND_PACKET, &c, true);
	// The status and the residual length go back as the native call left them.
	c32.stat = c.stat;
	// The record is written back even when the native call failed, because stat describes the
	// failure. A fault in this copy replaces the driver's own error.
	c32.buflen = c.buflen;
	if (copy_to_user(compat_ptr(arg), &c32, sizeof(c32)))
		return -EFAULT;
	return err;
}

int compat_cdrom_read_audio_req(bdev *bd, unsigned mode, u32 arg)
{
	compat_cdrom_read_audio r32;
	if (copy_from_user(&r32, compat_ptr(arg), sizeof(r32)))
		return -EFAULT;
	native_cdrom_read_audio r = {};
	memcpy(r.addr, r32.addr, sizeof(r.addr));
	r.addr_format = r32.addr_format;
	r.nframes = r32.nframes;
	r.buf = r32.buf;
	return native_kernel_arg(bd, mode, CDROMREADAUDIO, &r, true);
}

} // namespace

// A floppy parameter request: the driver sees the native record in kernel
// memory; its pointers came from 32 bits and so lie in user space.
int compat_fd_ioctl(bdev *bd, unsigned mode, unsigned cmd, u32 arg)
{
	// r gives the native request number, the direction and both record sizes; the sizes must not
	// exceed COMPAT_FLOPPY_RECORD_MAX, which bounds the two buffers below.
	const compat_floppy_req *r = compat_floppy_lookup(cmd);
	if (!r)
		return -EINVAL;
	// Zeroed because compat_floppy_widen leaves the bytes between fields alone, and aligned to 8
	// because the driver reads longs and pointers from it.
	alignas(8) u8 native[COMPAT_FLOPPY_RECORD_MAX] = {};
	u8 rec32[COMPAT_FLOPPY_RECORD_MAX];
	int err = 0;
	if (r->in) {
		if (copy_from_user(rec32, compat_ptr(arg), r->size32))
			err = -EFAULT;
		else
			compat_floppy_widen(r, rec32, native);
	}
	if (!err)
		err = native_kernel_arg(bd, mode, r->cmd, native, true);
	if (!err && !r->in) {
		// The narrowing fills fields only; clearing first makes the gaps between them reach the
		// program as zeros and not as old stack bytes.
		memset(rec32, 0, r->size32);
		compat_floppy_narrow(r, native, rec32);
		if (copy_to_user(compat_ptr(arg), rec32, r->size32))
			err = -EFAULT;
	}
	return err;
}

namespace {

// Both ends belong to the range: in(cmd, 0x0245, 0x0247) holds for 0x0245, 0x0246 and 0x0247.
bool in(unsigned cmd, unsigned lo, unsigned hi) { return cmd >= lo && cmd <= hi; }

// Requests only the disk driver knows, for drivers without 32-bit forms.
int compat_driver_ioctl(bdev *bd, unsigned mode, unsigned cmd, u32 arg)
{
	switch (cmd) {
	case 0x0302: case 0x0304: case 0x0308: case 0x0309: case 0x030A: case 0x030B: case 0x030C:
	case 0x030E: case 0x030F: case 0x0310: case 0x031A: {
		// HDIO "get" requests answer a long; the caller has room for 32 bits.
		unsigned long kval = 0;
		// The driver stores a full long, so it gets kval and not the program's four bytes, which
		// the upper half would overrun. On error nothing is written back.
		int err = native_kernel_arg(bd, mode, cmd, &kval, true);
		if (!err && put_val<u32>(arg, (u32)kval))
			err = -EFAULT;
		return err;
	}
	case CDROMREADAUDIO:
		return compat_cdrom_read_audio_req(bd, mode, arg);
	case CDROM_SEND_PACKET:
		return compat_cdrom_packet(bd, mode, arg);
	}
	// These requests have the same record in both widths, so converting the pointer is enough. The
	// ranges step around 0x530E and 0x5393, which the switch above has already converted.
	bool pointer = cmd == 0x0241 || in(cmd, 0x0245, 0x0247) || in(cmd, 0x0249, 0x024B) || cmd == 0x0254 ||
		       cmd == 0x0256 || in(cmd, 0x0258, 0x025A) || cmd == 0x400C0248 || cmd == 0x4014024C ||
		       cmd == 0x8014020E || cmd == 0x8010020F || cmd == 0x030D || cmd == 0x031E || cmd == 0x031F ||
		       cmd == 0x0330 || cmd == 0x1266 || in(cmd, 0x5301, 0x530D) || in(cmd, 0x5310, 0x5319) ||
		       cmd == 0x5327 || cmd == 0x5328 || cmd == 0x5331 || in(cmd, 0x5390, 0x5392);
	if (pointer)
		return __blkdev_driver_ioctl(bd, mode, cmd, (unsigned long)compat_ptr(arg));
	// Here the argument is a plain number, not an address, and must not pass through compat_ptr.
	bool value = in(cmd, 0x0321, 0x0327) || cmd == 0x0329 || in(cmd, 0x032B, 0x032D) || cmd == 0x032F ||
		     cmd == 0x530F || in(cmd, 0x5320, 0x5323) || cmd == 0x5325 || cmd == 0x5326 || cmd == 0x5329 ||
		     cmd == 0x5330;
	if (value)
		return __blkdev_driver_ioctl(bd, mode, cmd, arg);
	// The table is asked first because compat_fd_ioctl answers -EINVAL for a request it lacks,
	// while an unknown one must leave here as -ENOIOCTLCMD.
	if (compat_floppy_lookup(cmd))
		return compat_fd_ioctl(bd, mode, cmd, arg);
	return -ENOIOCTLCMD;
}
} // namespace

extern "C" long compat_blkdev_ioctl(file *f, unsigned cmd, unsigned long arg_)
{
	u32 arg = (u32)arg_;
	bdev *bd = I_BDEV(f->f_mapping->host);
	gendisk *disk = bd->bd_disk;
	unsigned mode = file_mode_hint(f);
	// The non-blocking flag can change after the open, so mode takes its present state for this
	// call.
	if (file_flags_hint(f) & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	switch (cmd) {
	case HDIO_GETGEO: {
		if (!arg)
			return -EINVAL;
		if (!disk->fops->getgeo)
			return -ENOTTY;
		hd_geometry geo = {};
		// The partition's start is filled in before the driver's getgeo runs, which is left to
		// supply the disk's shape.
		geo.start = bd->bd_part->start_sect;
		int ret = disk->fops->getgeo(bd, &geo);
		if (ret)
			return ret;
		compat_hd_geometry g32 = {geo.heads, geo.sectors, geo.cylinders, (u32)geo.start};
		return copy_to_user(compat_ptr(arg), &g32, sizeof(g32)) ? -EFAULT : 0;
	}
	case BLKPBSZGET:
		return put_val<u32>(arg, disk->queue->limits.physical_block_size);
	case BLKIOMIN:
		return put_val<u32>(arg, disk->queue->limits.io_min);
	case BLKIOOPT:
		return put_val<u32>(arg, disk->queue->limits.io_opt);
	// For this group and the next, the number and the data are the same in both widths; the
	// pointer alone is converted.
	case BLKALIGNOFF:
	case BLKROGET:
	case BLKSSZGET:
	case BLKSECTGET:
		return blkdev_ioctl(bd, mode, cmd, (unsigned long)compat_ptr(arg));
	case BLKFLSBUF:
	case BLKROSET:
	case BLKDISCARD:
	case BLKRRPART:
		return blkdev_ioctl(bd, mode, cmd, (unsigned long)compat_ptr(arg));
	case BLKBSZSET_32:
		return blkdev_ioctl(bd, mode, BLKBSZSET, (unsigned long)compat_ptr(arg));
	case BLKPG:
		return compat_blkpg(bd, mode, arg);
	case BLKRAGET:
	case BLKFRAGET: {
		if (!arg)
			return -EINVAL;
		backing_dev_info *bdi = blk_get_backing_dev_info(bd);
		if (!bdi)
			return -ENOTTY;
		// Read-ahead is kept in pages and reported in 512-byte sectors: 32 pages of 4096 bytes
		// give 256.
		return put_val<u32>(arg, (u32)((bdi->ra_pages * PAGE_SIZE) / 512));
	}
	case BLKBSZGET_32:
		return put_val<s32>(arg, (s32)bd->bd_block_size);
	case BLKRASET:
	case BLKFRASET:
		return blkdev_ioctl(bd, mode, cmd, arg);
	case BLKGETSIZE:
		// A 32-bit long holds only the low half of a disk's sector count.
		return put_val<u32>(arg, (u32)((u64)i_size_read(bd->bd_inode) >> 9));
	// The size is 64 bits wide in both forms, so nothing is cut off here, unlike in BLKGETSIZE,
	// where a disk of 6442450944 sectors reads as 2147483648.
	case BLKGETSIZE64_32:
		return put_val<u64>(arg, (u64)i_size_read(bd->bd_inode));
	case BLKTRACESETUP_32: {
		lock_kernel();
		int ret = -ENOTTY;
		u8 setup[64];
		if (!disk->queue)
			ret = -ENXIO;
		else if (copy_from_user(setup, compat_ptr(arg), sizeof(setup)))
			ret = -EFAULT;
		unlock_kernel();
		return ret;
	}
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		lock_kernel();
		unlock_kernel();
		return -ENOTTY;
	}
	// Starting from -ENOIOCTLCMD sends a driver without compat_ioctl straight to the table. Any
	// other answer from the driver, errors included, is final.
	int ret = -ENOIOCTLCMD;
	if (disk->fops->compat_ioctl)
		ret = disk->fops->compat_ioctl(bd, mode, cmd, arg);
	if (ret == -ENOIOCTLCMD)
		ret = compat_driver_ioctl(bd, mode, cmd, arg);
	return ret;
}
