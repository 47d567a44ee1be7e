// Socket calls of 32-bit programs: the multiplexed socketcall entry, the
// 32-bit message header, iovec and control-message layouts, and the
// socket options whose values hold longs or pointers.
#include "net/iw_handler.h"
#include "vorix/compat.h"
#include "net/compat.h"
#include "net/scm.h"
#include "net/sock.h"
#include "net/socket_calls.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/filter.h"
#include "vorix/fs.h"
#include "vorix/net.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/ktime.h"
#include "vorix/time.h"
#include "vorix/time_abi.h"
#include "vorix/uaccess.h"

extern "C" {
// Translates socket calls between the 32-bit layouts of a caller's memory and the native
// structures the socket layer works on. Calls enter through compat_sys_socketcall or the
// compat_sys_* functions, which widen 32-bit addresses with compat_ptr and add MSG_CMSG_COMPAT to
// the flags of message calls. For a message, the header is converted first, then the address and
// iovec it points to, and control data is rewritten because its headers differ in size and
// alignment. Socket options are converted here only where their value holds a pointer or a time;
// the rest pass on with the caller's own buffer. The functions keep no state between calls.
struct socket *sockfd_lookup(int fd, int *err);
int move_addr_to_kernel(void *uaddr, int ulen, sockaddr *kaddr);

// Converts only the header: the pointers stored in kmsg still lead to the caller's memory, and
// msg_iov, despite its type, still points at 32-bit iovec entries until verify_compat_iovec
// replaces it. A failed copy leaves kmsg untouched.
int get_compat_msghdr(msghdr *kmsg, const compat_msghdr *umsg)
{
	compat_msghdr c;
	if (copy_from_user(&c, umsg, sizeof(c)))
		return -EFAULT;
	kmsg->msg_name = compat_ptr(c.msg_name);
	kmsg->msg_namelen = (int)c.msg_namelen;
	kmsg->msg_iov = (iovec *)compat_ptr(c.msg_iov);
	kmsg->msg_iovlen = c.msg_iovlen;
	kmsg->msg_control = compat_ptr(c.msg_control);
	kmsg->msg_controllen = c.msg_controllen;
	kmsg->msg_flags = c.msg_flags;
	return 0;
}

// Expects a kmsg filled by get_compat_msghdr, and a kiov with room for msg_iovlen entries. On
// success msg_name and msg_iov point at the kernel copies, so a caller that needs the user
// addresses later must save them beforehand. Returns the total byte count or a negative error.
int verify_compat_iovec(msghdr *kmsg, iovec *kiov, sockaddr *kaddr, int mode)
{
	if (kmsg->msg_namelen) {
		// Only VERIFY_READ, where data flows from the caller, has an address to fetch. In the
		// other direction kaddr is merely put in place to be filled.
		if (mode == VERIFY_READ) {
			int err = move_addr_to_kernel(kmsg->msg_name, kmsg->msg_namelen, kaddr);
			if (err < 0)
				return err;
		}
		kmsg->msg_name = kaddr;
	} else {
		kmsg->msg_name = nullptr;
	}
	const compat_iovec *uiov = (const compat_iovec *)kmsg->msg_iov;
	long total = 0;
	for (size_t i = 0; i < kmsg->msg_iovlen; i++) {
		compat_iovec c;
		if (copy_from_user(&c, uiov + i, sizeof(c)))
			return -EFAULT;
		size_t len = c.iov_len;
		// Clamps the running total to the largest int, since the sum is returned as one. With
		// 2147483000 bytes already counted, an entry of 4096 is cut to 647, and the entries after
		// it get length 0.
		if (len > (size_t)(2147483647 - total))
			len = (size_t)(2147483647 - total);
		kiov[i].iov_base = compat_ptr(c.iov_base);
		kiov[i].iov_len = len;
		total += (long)len;
	}
	kmsg->msg_iov = kiov;
	return (int)total;
}

// Rebuilds the control area in native layout, in stackbuf if it fits and otherwise in memory
// charged to sk. The first pass sizes the result, the second fills it. On success msg_control
// points at the new buffer, and a caller that finds it differs from stackbuf has to release it
// with msg_controllen as the size.
int cmsghdr_from_user_compat_to_kern(msghdr *kmsg, struct sock *sk, unsigned char *stackbuf, int stackbuf_len)
{
	const char *area = (const char *)kmsg->msg_control;
	size_t area_len = kmsg->msg_controllen;
	// Both passes walk the caller's entries; the area may change between
	// them, so the second one checks everything again.
	size_t need = 0;
	for (size_t off = 0; off + sizeof(compat_cmsghdr) <= area_len;) {
		compat_cmsghdr c;
		if (copy_from_user(&c, area + off, sizeof(c)))
			return -EFAULT;
		if (c.cmsg_len < sizeof(c) || c.cmsg_len > area_len - off)
			return -EINVAL;
		// Each entry grows by the larger native header and the wider alignment. An entry carrying
		// one int has cmsg_len 12 + 4 = 16; natively that is 4 + 16 = 20, rounded up to 24, while
		// the source offset moves on by 16.
		need += CMSG_ALIGN(c.cmsg_len - sizeof(c) + sizeof(cmsghdr));
		off += COMPAT_CMSG_ALIGN(c.cmsg_len);
	}
	// Nothing was counted, so the area is too short to hold even one header.
	if (!need)
		return -EINVAL;
	if (need > 2147483647)
		return -ENOBUFS;
	unsigned char *buf = stackbuf;
	if (need > (size_t)stackbuf_len) {
		buf = (unsigned char *)sock_kmalloc(sk, (int)need, GFP_KERNEL);
		if (!buf)
			return -ENOBUFS;
	}
	// Clears the alignment gaps between entries too, which the copies below do not write.
	memset(buf, 0, need);
	int err = 0;
	size_t out = 0;
	for (size_t off = 0; off + sizeof(compat_cmsghdr) <= area_len;) {
		compat_cmsghdr c;
		err = -EFAULT;
		if (copy_from_user(&c, area + off, sizeof(c)))
			goto fail;
		err = -EINVAL;
		if (c.cmsg_len < sizeof(c) || c.cmsg_len > area_len - off)
			goto fail;
		size_t data = c.cmsg_len - sizeof(c);
		size_t size = CMSG_ALIGN(data + sizeof(cmsghdr));
		// Entries may have grown since they were measured, so each must still fit in what is left
		// of the buffer. As out only advances by sizes that passed this test, need - out cannot
		// wrap.
		if (need - out < size)
			goto fail;
		cmsghdr *k = (cmsghdr *)(buf + out);
		k->cmsg_len = data + sizeof(cmsghdr);
		k->cmsg_level = c.cmsg_level;
		k->cmsg_type = c.cmsg_type;
		err = -EFAULT;
		if (copy_from_user(CMSG_DATA(k), area + off + sizeof(c), data))
			goto fail;
		out += size;
		off += COMPAT_CMSG_ALIGN(c.cmsg_len);
	}
	kmsg->msg_control = buf;
	kmsg->msg_controllen = need;
	return 0;
fail:
	// Until msg_control is set the buffer belongs to this function, so a heap copy is given back
	// here, with the same size that was charged.
	if (buf != stackbuf)
		sock_kfree_s(sk, buf, (int)need);
	return err;
}

// Appends one control message to the caller's area and moves msg_control and msg_controllen past
// it. Lack of room is not an error: the message is dropped or cut short, MSG_CTRUNC is set and 0
// is returned. Only a failed copy gives -EFAULT.
int put_cmsg_compat(msghdr *kmsg, int level, int type, int len, void *data)
{
	char *cm = (char *)kmsg->msg_control;
	if (!cm || kmsg->msg_controllen < sizeof(compat_cmsghdr)) {
		kmsg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	compat_timespec ts[3];
	// Time values hold native longs, so they are narrowed into pairs of 32-bit words, and len is
	// replaced by the narrowed size: 8 bytes for one stamp, 24 for the three of SCM_TIMESTAMPING.
	if (level == SOL_SOCKET && type == SCM_TIMESTAMP) {
		const timeval *tv = (const timeval *)data;
		ts[0] = {(compat_time_t)tv->tv_sec, (s32)tv->tv_usec};
		data = ts;
		len = 8;
	} else if (level == SOL_SOCKET && (type == SCM_TIMESTAMPNS || type == SCM_TIMESTAMPING)) {
		int n = type == SCM_TIMESTAMPNS ? 1 : 3;
		const timespec *t = (const timespec *)data;
		for (int i = 0; i < n; i++)
			ts[i] = {(compat_time_t)t[i].tv_sec, (s32)t[i].tv_nsec};
		data = ts;
		len = 8 * n;
	}
	size_t cmlen = COMPAT_CMSG_LEN((size_t)len);
	// The stored cmsg_len is the shortened one. A stamp needs 12 + 8 = 20 bytes; with 16 left, the
	// header and 4 data bytes are written. At least a header's worth is certain from the check at
	// the top, so cmlen - sizeof(h) cannot wrap.
	if (kmsg->msg_controllen < cmlen) {
		kmsg->msg_flags |= MSG_CTRUNC;
		cmlen = kmsg->msg_controllen;
	}
	compat_cmsghdr h = {(u32)cmlen, level, type};
	if (copy_to_user(cm, &h, sizeof(h)) || copy_to_user(cm + sizeof(h), data, cmlen - sizeof(h)))
		return -EFAULT;
	// The next message starts at an aligned offset, but the last one may end without room for its
	// padding, hence the clamp that keeps msg_controllen from wrapping.
	cmlen = COMPAT_CMSG_SPACE((size_t)len);
	if (cmlen > kmsg->msg_controllen)
		cmlen = kmsg->msg_controllen;
	kmsg->msg_control = cm + cmlen;
	kmsg->msg_controllen -= cmlen;
	return 0;
}

// Installs the passed files as new descriptors of the receiver and writes their numbers after a
// 32-bit SCM_RIGHTS header. The header goes last, because its length depends on how many
// descriptors succeeded. Files not delivered are reported only through MSG_CTRUNC, and the
// cookie's files are released in every case.
void scm_detach_fds_compat(msghdr *kmsg, scm_cookie *scm)
{
	char *cm = (char *)kmsg->msg_control;
	int fdmax = 0, fdnum = scm->fp->count, i, err = 0;
	struct file **fp = scm->fp->fp;
	unsigned o_flags = (kmsg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;

	// With 24 bytes of room, (24 - 12) / 4 gives 3 slots; of five files three are delivered and
	// MSG_CTRUNC is set.
	if (kmsg->msg_controllen > sizeof(compat_cmsghdr))
		fdmax = (int)((kmsg->msg_controllen - sizeof(compat_cmsghdr)) / sizeof(int));
	if (fdnum < fdmax)
		fdmax = fdnum;
	int *slot = (int *)(cm + sizeof(compat_cmsghdr));
	for (i = 0; i < fdmax; i++) {
		err = security_file_receive(fp[i]);
		if (err)
			break;
		int new_fd = get_unused_fd_flags(o_flags);
		if (new_fd < 0)
			break;
		// The number is written out before the file is installed: up to here the descriptor is
		// only reserved and can be returned, while after fd_install other threads may already use
		// it.
		if (put_user(new_fd, slot + i)) {
			put_unused_fd((unsigned)new_fd);
			break;
		}
		// The new descriptor needs a reference of its own, since __scm_destroy below drops the
		// cookie's.
		get_file(fp[i]);
		fd_install((unsigned)new_fd, fp[i]);
	}
	if (i > 0) {
		size_t cmlen = COMPAT_CMSG_LEN((size_t)i * sizeof(int));
		compat_cmsghdr h = {(u32)cmlen, SOL_SOCKET, SCM_RIGHTS};
		if (!copy_to_user(cm, &h, sizeof(h))) {
			cmlen = COMPAT_CMSG_SPACE((size_t)i * sizeof(int));
			if (cmlen > kmsg->msg_controllen)
				cmlen = kmsg->msg_controllen;
			kmsg->msg_control = cm + cmlen;
			kmsg->msg_controllen -= cmlen;
		}
	}
	if (i < fdnum || (fdnum && fdmax <= 0))
		kmsg->msg_flags |= MSG_CTRUNC;
	__scm_destroy(scm);
}

// The receive stamp of the last packet as 32-bit seconds and microseconds
// (nanoseconds); -ENOENT before the first packet.
int compat_sock_get_timestamp(struct sock *sk, void *userstamp)
{
	s64 ns;
	int err = sock_last_stamp(sk, &ns);
	if (err)
		return err;
	timeval tv = ns_to_timeval(ns);
	u32 out[2] = {(u32)tv.tv_sec, (u32)tv.tv_usec};
	return copy_to_user(userstamp, out, sizeof(out)) ? -EFAULT : 0;
}

int compat_sock_get_timestampns(struct sock *sk, void *userstamp)
{
	s64 ns;
	int err = sock_last_stamp(sk, &ns);
	if (err)
		return err;
	timespec ts = ns_to_timespec(ns);
	u32 out[2] = {(u32)ts.tv_sec, (u32)ts.tv_nsec};
	return copy_to_user(userstamp, out, sizeof(out)) ? -EFAULT : 0;
}

// The 32-bit requests of the families that stamp their packets (IP and
// packet sockets); the rest go native.
int compat_sock_stamp_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case 0x8906: /* SIOCGSTAMP */
		return compat_sock_get_timestamp(sock->sk, compat_ptr((u32)arg));
	case 0x8907: /* SIOCGSTAMPNS */
		return compat_sock_get_timestampns(sock->sk, compat_ptr((u32)arg));
	}
	return -ENOIOCTLCMD;
}

// Wireless requests carry pointers of 32 bits; the family's own 32-bit
// requests come next.
long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST)
		return compat_wext_handle_ioctl(sock_net(sock->sk), cmd, arg);
	if (sock->ops->compat_ioctl)
		return sock->ops->compat_ioctl(sock, cmd, arg);
	return -ENOIOCTLCMD;
}

long compat_sys_sendmsg(int fd, u32 msg, unsigned flags)
{
	// The cast only satisfies the parameter type; MSG_CMSG_COMPAT marks the header behind it as a
	// 32-bit one.
	return do_sendmsg(fd, (msghdr_abi *)compat_ptr(msg), flags | MSG_CMSG_COMPAT);
}
long compat_sys_recvmsg(int fd, u32 msg, unsigned flags)
{
	return do_recvmsg(fd, (msghdr_abi *)compat_ptr(msg), flags | MSG_CMSG_COMPAT);
}
long compat_sys_recv(int fd, u32 buf, u32 len, unsigned flags)
{
	return sys_recvfrom(fd, compat_ptr(buf), len, flags | MSG_CMSG_COMPAT, nullptr, nullptr);
}
long compat_sys_recvfrom(int fd, u32 buf, u32 len, unsigned flags, u32 addr, u32 addrlen)
{
	return sys_recvfrom(fd, compat_ptr(buf), len, flags | MSG_CMSG_COMPAT, (sockaddr *)compat_ptr(addr),
			    (int *)compat_ptr(addrlen));
}

long compat_sys_recvmmsg(int fd, u32 mmsg, unsigned vlen, unsigned flags, u32 timeout)
{
	if (!timeout)
		return __sys_recvmmsg(fd, (mmsghdr_abi *)compat_ptr(mmsg), vlen, flags | MSG_CMSG_COMPAT, nullptr);
	timespec ts;
	if (get_compat_timespec(&ts, (const compat_timespec *)compat_ptr(timeout)))
		return -EFAULT;
	long ret = __sys_recvmmsg(fd, (mmsghdr_abi *)compat_ptr(mmsg), vlen, flags | MSG_CMSG_COMPAT, &ts);
	// The time is written back only when messages were received. If that write fails, the caller
	// gets -EFAULT instead of the count.
	if (ret > 0 && put_compat_timespec(&ts, (compat_timespec *)compat_ptr(timeout)))
		return -EFAULT;
	return ret;
}

long compat_sys_setsockopt(int fd, int level, int optname, u32 optval, int optlen)
{
	int err;
	// Must come before the casts to unsigned below, which would turn a negative length into a huge
	// one.
	if (optlen < 0)
		return -EINVAL;
	struct socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	char *uval = (char *)compat_ptr(optval);
	err = security_socket_setsockopt(sock, level, optname);
	if (err)
		goto out;
	if (level == SOL_SOCKET && optname == SO_ATTACH_FILTER) {
		compat_sock_fprog c;
		err = -EFAULT;
		if (optlen < (int)sizeof(c) || copy_from_user(&c, uval, sizeof(c))) {
			err = optlen < (int)sizeof(c) ? -EINVAL : -EFAULT;
			goto out;
		}
		sock_fprog k = {c.len, (sock_filter *)compat_ptr(c.filter)};
		// sock_setsockopt fetches its value as if from user memory, but k lies on the kernel
		// stack; the scope lifts the address limit for this call and ends with the block.
		kernel_uaccess_scope lifted;
		err = sock_setsockopt(sock, level, optname, (char *)&k, sizeof(k));
	} else if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
		compat_timeval c;
		err = -EINVAL;
		if (optlen < (int)sizeof(c))
			goto out;
		err = -EFAULT;
		if (copy_from_user(&c, uval, sizeof(c)))
			goto out;
		timeval k = {c.tv_sec, c.tv_usec};
		kernel_uaccess_scope lifted;
		err = sock_setsockopt(sock, level, optname, (char *)&k, sizeof(k));
	} else if (level == SOL_SOCKET) {
		err = sock_setsockopt(sock, level, optname, uval, (unsigned)optlen);
	} else if (sock->ops->compat_setsockopt) {
		err = sock->ops->compat_setsockopt(sock, level, optname, uval, (unsigned)optlen);
	} else {
		err = sock->ops->setsockopt(sock, level, optname, uval, (unsigned)optlen);
	}
out:
	fput(sock->file);
	return err;
}

long compat_sys_getsockopt(int fd, int level, int optname, u32 optval, u32 optlen)
{
	int err;
	struct socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	char *uval = (char *)compat_ptr(optval);
	int *ulen = (int *)compat_ptr(optlen);
	err = security_socket_getsockopt(sock, level, optname);
	if (err)
		goto out;
	if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
		int len;
		err = -EFAULT;
		if (get_user(len, ulen))
			goto out;
		err = -EINVAL;
		// The cast to int keeps the comparison signed, so a negative length is refused as well.
		if (len < (int)sizeof(compat_timeval))
			goto out;
		timeval k;
		int klen = sizeof(k);
		{
			// The inner block ends the lifted limit before the result is copied out, so the
			// caller's own pointers are written under the normal address check.
			kernel_uaccess_scope lifted;
			err = sock_getsockopt(sock, level, optname, (char *)&k, &klen);
		}
		if (err)
			goto out;
		compat_timeval c = {(compat_time_t)k.tv_sec, (s32)k.tv_usec};
		err = put_user((int)sizeof(c), ulen) || copy_to_user(uval, &c, sizeof(c)) ? -EFAULT : 0;
	} else if (level == SOL_SOCKET) {
		err = sock_getsockopt(sock, level, optname, uval, ulen);
	} else if (sock->ops->compat_getsockopt) {
		err = sock->ops->compat_getsockopt(sock, level, optname, uval, ulen);
	} else {
		err = sock->ops->getsockopt(sock, level, optname, uval, ulen);
	}
out:
	fput(sock->file);
	return err;
}

long compat_sys_socketcall(int call, u32 args)
{
	// Argument words per call.
	static const unsigned char nargs[20] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3, 4, 5};
	// The bounds check also protects the index into nargs.
	if (call < COMPAT_SYS_SOCKET || call > COMPAT_SYS_RECVMMSG)
		return -EINVAL;
	u32 a[6];
	// Only the words the call takes are read, so the rest of a stays uninitialised: a case must
	// not use more words than its nargs entry, and a new call needs an entry no larger than the
	// six words of a.
	if (copy_from_user(a, compat_ptr(args), nargs[call] * sizeof(u32)))
		return -EFAULT;
	int a0 = (int)a[0];
	switch (call) {
	case COMPAT_SYS_SOCKET:
		return sys_socket(a0, (int)a[1], (int)a[2]);
	case COMPAT_SYS_BIND:
		return sys_bind(a0, (sockaddr *)compat_ptr(a[1]), (int)a[2]);
	case COMPAT_SYS_CONNECT:
		return sys_connect(a0, (sockaddr *)compat_ptr(a[1]), (int)a[2]);
	case COMPAT_SYS_LISTEN:
		return sys_listen(a0, (int)a[1]);
	case COMPAT_SYS_ACCEPT:
		return sys_accept4(a0, (sockaddr *)compat_ptr(a[1]), (int *)compat_ptr(a[2]), 0);
	case COMPAT_SYS_GETSOCKNAME:
		return sys_getsockname(a0, (sockaddr *)compat_ptr(a[1]), (int *)compat_ptr(a[2]));
	case COMPAT_SYS_GETPEERNAME:
		return sys_getpeername(a0, (sockaddr *)compat_ptr(a[1]), (int *)compat_ptr(a[2]));
	case COMPAT_SYS_SOCKETPAIR:
		return sys_socketpair(a0, (int)a[1], (int)a[2], (int *)compat_ptr(a[3]));
	case COMPAT_SYS_SEND:
		return sys_send(a0, compat_ptr(a[1]), a[2], a[3]);
	case COMPAT_SYS_SENDTO:
		return sys_sendto(a0, compat_ptr(a[1]), a[2], a[3], (sockaddr *)compat_ptr(a[4]), (int)a[5]);
	case COMPAT_SYS_RECV:
		// The compat_sys_* handlers take addresses as raw 32-bit words and widen them themselves,
		// unlike the native calls, whose pointers are widened here.
		return compat_sys_recv(a0, a[1], a[2], a[3]);
	case COMPAT_SYS_RECVFROM:
		return compat_sys_recvfrom(a0, a[1], a[2], a[3], a[4], a[5]);
	case COMPAT_SYS_SHUTDOWN:
		return sys_shutdown(a0, (int)a[1]);
	case COMPAT_SYS_SETSOCKOPT:
		return compat_sys_setsockopt(a0, (int)a[1], (int)a[2], a[3], (int)a[4]);
	case COMPAT_SYS_GETSOCKOPT:
		return compat_sys_getsockopt(a0, (int)a[1], (int)a[2], a[3], a[4]);
	case COMPAT_SYS_SENDMSG:
		return compat_sys_sendmsg(a0, a[1], a[2]);
	case COMPAT_SYS_RECVMSG:
		return compat_sys_recvmsg(a0, a[1], a[2]);
	case COMPAT_SYS_ACCEPT4:
		return sys_accept4(a0, (sockaddr *)compat_ptr(a[1]), (int *)compat_ptr(a[2]), (int)a[3]);
	case COMPAT_SYS_RECVMMSG:
		return compat_sys_recvmmsg(a0, a[1], a[2], a[3], a[4]);
	}
	return -EINVAL;
}
}
