// The socket-side device requests of 32-bit programs: interface requests,
// the interface list, routes, time stamps and the driver-data requests
// whose records carry a pointer. Each converted record is built in kernel
// memory and the native request runs on it with the address limit lifted;
// pointers inside it came from 32 bits, so they still name user space.
#include "fs/compat/compat_ioctl.h"
#include "net/sock.h"
#include "vorix/compat.h"
#include "vorix/compat_net_abi.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/net.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"

namespace compat_ioctl {
namespace {

// Rebuilds 32-bit socket requests as native records and passes each one to sys_ioctl by way of
// native_on_kernel. Apart from the time stamp, which takes no input, the handlers copy the user's
// record in, widen it into a zeroed native record and run the request. Where the answer lies in
// the record itself, it is narrowed back to the same user address. A native error is returned
// before anything is copied out. bond_ioctl hands its pointer-carrying requests on to
// ethtool_ioctl.
struct native_ifmap {
	unsigned long mem_start, mem_end;
	unsigned short base_addr;
	unsigned char irq, dma, port;
};
// The union needs 24 bytes because the map holds two 8-byte addresses; raw spans all of it, so
// simpler requests can be moved as plain bytes.
struct native_ifreq {
	char ifr_name[16];
	union {
		unsigned char raw[24];
		unsigned long data;
		native_ifmap map;
	};
};
static_assert(sizeof(native_ifreq) == 40 && __builtin_offsetof(native_ifreq, map.irq) == 34);

// The 8-byte address forces four bytes of padding after ifc_len, so the 32-bit form cannot be
// copied in as a block.
struct native_ifconf {
	int ifc_len;
	unsigned long ifc_buf;
};
static_assert(sizeof(native_ifconf) == 16);

struct native_rtentry {
	unsigned long rt_pad1;
	unsigned char rt_dst[16], rt_gateway[16], rt_genmask[16];
	unsigned short rt_flags;
	short rt_pad2;
	unsigned long rt_pad3;
	unsigned char rt_tos, rt_class;
	short rt_pad4[3];
	short rt_metric;
	char *rt_dev;
	unsigned long rt_mtu, rt_window;
	unsigned short rt_irtt;
};
// A field that changes size or order stops the build here instead of silently shifting the route
// the native call reads.
static_assert(sizeof(native_rtentry) == 120 && __builtin_offsetof(native_rtentry, rt_flags) == 56 &&
	      __builtin_offsetof(native_rtentry, rt_metric) == 80 && __builtin_offsetof(native_rtentry, rt_dev) == 88 &&
	      __builtin_offsetof(native_rtentry, rt_irtt) == 112);

struct native_in6_rtmsg {
	unsigned char rtmsg_dst[16], rtmsg_src[16], rtmsg_gateway[16];
	unsigned int rtmsg_type;
	unsigned short rtmsg_dst_len, rtmsg_src_len;
	unsigned int rtmsg_metric;
	unsigned long rtmsg_info;
	unsigned int rtmsg_flags;
	int rtmsg_ifindex;
};
static_assert(sizeof(native_in6_rtmsg) == 80 && __builtin_offsetof(native_in6_rtmsg, rtmsg_flags) == 72);

constexpr unsigned SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971, SIOCWANDEV = 0x89B0;

long native_on_kernel(unsigned int fd, unsigned int cmd, void *rec)
{
	// The scope object lives until the return, so the lifted limit covers this one call and none
	// of the callers' own user copies.
	kernel_uaccess_scope lifted;
	return sys_ioctl(fd, cmd, (unsigned long)rec);
}

// The requests whose answer is the record itself.
bool ifsioc_copies_back(unsigned int cmd)
{
	// A request that answers in its record must be listed here, or dev_ifsioc returns 0 and the
	// answer never reaches the program. SIOCGIFMAP is absent because dev_ifsioc converts its map
	// before asking.
	switch (cmd) {
	case 0x8913: case 0x8915: case 0x8917: case 0x8919: case 0x891B: case 0x891D: case 0x891F:
	case 0x8921: case 0x8927: case 0x892A: case 0x8933: case 0x893C: case 0x893D: case 0x8942:
	case 0x400454CA: case 0x800454D2:
		return true;
	default:
		return false;
	}
}

} // namespace

long dev_ifname32(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	native_ifreq n = {};
	void *up = compat_ptr((u32)arg);
	// The shorter 32-bit record fills the front of the native one; the bytes behind it stay zero
	// from the initializer.
	if (copy_from_user(&n, up, sizeof(compat_ifreq)))
		return -EFAULT;
	long err = native_on_kernel(fd, cmd, &n);
	if (err)
		return err;
	return copy_to_user(up, &n, sizeof(compat_ifreq)) ? -EFAULT : 0;
}

long dev_ifsioc(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	compat_ifreq c;
	native_ifreq n = {};
	void *up = compat_ptr((u32)arg);
	if (copy_from_user(&c, up, sizeof(c)))
		return -EFAULT;
	memcpy(n.ifr_name, c.ifr_name, sizeof(n.ifr_name));
	// The map's addresses double in width and push the later fields along, so it is moved field by
	// field.
	if (cmd == SIOCSIFMAP) {
		n.map.mem_start = c.ifr_map.mem_start;
		n.map.mem_end = c.ifr_map.mem_end;
		n.map.base_addr = c.ifr_map.base_addr;
		n.map.irq = c.ifr_map.irq;
		n.map.dma = c.ifr_map.dma;
		n.map.port = c.ifr_map.port;
	} else {
		// For the pointer request this also puts the four bytes after the 32-bit pointer into the
		// upper half of n.data, which is why n.data is then assigned whole.
		memcpy(n.raw, &c.ifr_hwaddr, 16);
		if (cmd == SIOCWANDEV)
			n.data = (unsigned long)compat_ptr(c.ifr_data);
	}
	long err = native_on_kernel(fd, cmd, &n);
	if (err)
		return err;
	if (cmd == SIOCGIFMAP) {
		memcpy(c.ifr_name, n.ifr_name, sizeof(c.ifr_name));
		// Clears the padding and the bytes the program passed in before the native values are
		// filled in.
		memset(&c.ifr_map, 0, sizeof(c.ifr_map));
		c.ifr_map.mem_start = (u32)n.map.mem_start;
		c.ifr_map.mem_end = (u32)n.map.mem_end;
		c.ifr_map.base_addr = n.map.base_addr;
		c.ifr_map.irq = n.map.irq;
		c.ifr_map.dma = n.map.dma;
		c.ifr_map.port = n.map.port;
	} else if (ifsioc_copies_back(cmd)) {
		memcpy(c.ifr_name, n.ifr_name, sizeof(c.ifr_name));
		memcpy(&c.ifr_hwaddr, n.raw, 16);
	} else {
		return 0;
	}
	return copy_to_user(up, &c, sizeof(c)) ? -EFAULT : 0;
}

long dev_ifconf(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	compat_ifconf c;
	void *up = compat_ptr((u32)arg);
	if (copy_from_user(&c, up, sizeof(c)))
		return -EFAULT;

	native_ifconf n = {};
	char *ents = nullptr;
	// Enough for thousands of interfaces; the length written back says how
	// much was used, so a larger buffer loses nothing.
	constexpr u32 CLEN_MAX = 4096 * sizeof(compat_ifreq);
	// A negative length counts as zero. The cap also keeps the native length within an int: with
	// 32-byte records, 0x7fffffff bytes would otherwise become 2684354560.
	u32 clen = c.ifc_len > 0 ? (u32)c.ifc_len : 0;
	if (clen > CLEN_MAX)
		clen = CLEN_MAX;
	if (c.ifc_buf) {
		// The extra record makes room for a partial last one. With 32-byte records, clen 70 gives
		// 2 + 1 records, or 120 bytes, and the loop below copies at i = 0, 32 and 64.
		n.ifc_len = (int)((clen / sizeof(compat_ifreq) + 1) * sizeof(native_ifreq));
		ents = (char *)kzalloc(n.ifc_len, GFP_KERNEL);
		if (!ents)
			return -ENOMEM;
		char *u = (char *)compat_ptr(c.ifc_buf);
		for (u32 i = 0, j = 0; i < clen; i += sizeof(compat_ifreq), j += sizeof(native_ifreq))
			if (copy_from_user(ents + j, u + i, sizeof(compat_ifreq))) {
				kfree(ents);
				return -EFAULT;
			}
		n.ifc_buf = (unsigned long)ents;
	}
	long err = native_on_kernel(fd, cmd, &n);
	if (!err) {
		if (!c.ifc_buf) {
			// With no buffer the program only asks how much space it needs, so the native length
			// is rescaled: 120 bytes are 3 records, or 96 bytes for a 32-byte record.
			c.ifc_len = (int)(n.ifc_len / sizeof(native_ifreq) * sizeof(compat_ifreq));
		} else {
			char *u = (char *)compat_ptr(c.ifc_buf);
			u32 i = 0, j = 0;
			// Stops at the last whole record that fits the program's buffer, so whatever the
			// native call put in the extra slot is dropped.
			for (; i + sizeof(compat_ifreq) <= clen && j < (u32)n.ifc_len;
			     i += sizeof(compat_ifreq), j += sizeof(native_ifreq))
				if (copy_to_user(u + i, ents + j, sizeof(compat_ifreq))) {
					err = -EFAULT;
					break;
				}
			// The length reported is what was really copied, not what the native call produced.
			c.ifc_len = (int)i;
		}
		if (!err && copy_to_user(up, &c, sizeof(c)))
			err = -EFAULT;
	}
	// Reached with ents still null when only the length was asked for.
	kfree(ents);
	return err;
}

// A 16-byte name and a data pointer at 16, widened.
long ethtool_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	compat_ifreq c;
	if (copy_from_user(&c, compat_ptr((u32)arg), sizeof(c)))
		return -EFAULT;
	native_ifreq n = {};
	memcpy(n.ifr_name, c.ifr_name, sizeof(n.ifr_name));
	n.data = (unsigned long)compat_ptr(c.ifr_data);
	// Nothing is copied back here: the data pointer still names the program's own buffer, and the
	// native request works on that directly.
	return native_on_kernel(fd, cmd, &n);
}

long bond_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f)
{
	// These two carry a data pointer that must be widened; the others go through as a plain byte
	// copy.
	if (cmd == 0x8993 || cmd == 0x8994)
		return ethtool_ioctl(fd, cmd, arg, f);
	native_ifreq n = {};
	if (copy_from_user(&n, compat_ptr((u32)arg), sizeof(compat_ifreq)))
		return -EFAULT;
	return native_on_kernel(fd, cmd, &n);
}

long routing_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	int err;
	struct socket *sock = sockfd_lookup((int)fd, &err);
	void *up = compat_ptr((u32)arg);
	long ret;
	// The socket's family decides which route record the program passed. A failed lookup falls
	// into the other branch, where the native call gets the same descriptor.
	if (sock && sock->sk && sock->sk->sk_family == AF_INET6) {
		compat_in6_rtmsg c;
		if (copy_from_user(&c, up, sizeof(c))) {
			ret = -EFAULT;
		} else {
			native_in6_rtmsg n = {};
			// One copy covers three adjacent 16-byte addresses, so their order must stay the same
			// in both records.
			memcpy(n.rtmsg_dst, c.rtmsg_dst, 48);
			n.rtmsg_type = c.rtmsg_type;
			n.rtmsg_dst_len = c.rtmsg_dst_len;
			n.rtmsg_src_len = c.rtmsg_src_len;
			n.rtmsg_metric = c.rtmsg_metric;
			n.rtmsg_info = c.rtmsg_info;
			n.rtmsg_flags = c.rtmsg_flags;
			n.rtmsg_ifindex = c.rtmsg_ifindex;
			ret = native_on_kernel(fd, cmd, &n);
		}
	} else {
		compat_rtentry c;
		char devname[16];
		native_rtentry n = {};
		if (copy_from_user(&c, up, sizeof(c))) {
			ret = -EFAULT;
		} else {
			memcpy(n.rt_dst, c.rt_dst, 48);
			n.rt_flags = c.rt_flags;
			n.rt_metric = c.rt_metric;
			n.rt_mtu = c.rt_mtu;
			n.rt_window = c.rt_window;
			n.rt_irtt = c.rt_irtt;
			ret = 0;
			if (c.rt_dev) {
				// At most 15 bytes are taken, so the terminator at devname[len] stays inside the
				// 16-byte array. The name has to be a kernel copy that outlives the native call,
				// since rt_dev points straight at it.
				long len = strncpy_from_user(devname, (const char *)compat_ptr(c.rt_dev), 15);
				if (len < 0) {
					ret = -EFAULT;
				} else {
					devname[len] = 0;
					n.rt_dev = devname;
				}
			}
			if (!ret)
				ret = native_on_kernel(fd, cmd, &n);
		}
	}
	// Drops the file reference taken by the lookup, on the failing paths too.
	if (sock)
		fput(sock->file);
	return ret;
}

long do_siocgstamp(unsigned int fd, unsigned int cmd, unsigned long arg, file *)
{
	s64 t[2] = {};
	long err = native_on_kernel(fd, cmd, t);
	if (err)
		return err;
	// Each 64-bit half is cut to its low 32 bits, so -1 arrives as 0xffffffff.
	u32 c[2] = {(u32)t[0], (u32)t[1]};
	return copy_to_user(compat_ptr((u32)arg), c, sizeof(c)) ? -EFAULT : 0;
}

} // namespace compat_ioctl
