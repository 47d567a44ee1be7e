// The iovec helpers of every send and receive path: copying a message's
// iovec array in, and consuming copies between kernel buffers and iovecs.
#include "vorix/errno.h"
#include "vorix/socket.h"
#include "vorix/uaccess.h"

extern "C" {

int verify_iovec(msghdr *m, iovec *iov, sockaddr *address, int mode)
{
	if (m->msg_namelen) {
		if (mode == VERIFY_READ) {
			int err = move_addr_to_kernel(m->msg_name, m->msg_namelen, address);
			if (err < 0)
				return err;
		}
		m->msg_name = address;
	} else {
		m->msg_name = nullptr;
	}
	size_t size = m->msg_iovlen * sizeof(iovec);
	if (size && copy_from_user(iov, m->msg_iov, size))
		return -EFAULT;
	m->msg_iov = iov;
	// The total never passes 2^31 - 1: lengths past it are cut.
	long total = 0;
	for (size_t ct = 0; ct < m->msg_iovlen; ct++) {
		size_t len = iov[ct].iov_len;
		if (len > (size_t)(2147483647 - total)) {
			len = (size_t)(2147483647 - total);
			iov[ct].iov_len = len;
		}
		total += (long)len;
	}
	return (int)total;
}

int memcpy_toiovec(iovec *iov, unsigned char *kdata, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			int copy = (int)(iov->iov_len < (size_t)len ? iov->iov_len : (size_t)len);
			if (copy_to_user(iov->iov_base, kdata, (unsigned long)copy))
				return -EFAULT;
			kdata += copy;
			len -= copy;
			iov->iov_len -= (size_t)copy;
			iov->iov_base = (char *)iov->iov_base + copy;
		}
		iov++;
	}
	return 0;
}

int memcpy_fromiovec(unsigned char *kdata, iovec *iov, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			int copy = (int)(iov->iov_len < (size_t)len ? iov->iov_len : (size_t)len);
			if (copy_from_user(kdata, iov->iov_base, (unsigned long)copy))
				return -EFAULT;
			len -= copy;
			kdata += copy;
			iov->iov_base = (char *)iov->iov_base + copy;
			iov->iov_len -= (size_t)copy;
		}
		iov++;
	}
	return 0;
}

} // extern "C"
