// The iovec helpers of every send and receive path: copying a message's
// iovec array in, and consuming copies between kernel buffers and iovecs.
#include "asm/checksum.h"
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

// The "end" forms leave the iovec as it is and start offset bytes in.
int memcpy_toiovecend(const iovec *iov, unsigned char *kdata, int offset, int len)
{
	for (; len > 0; ++iov) {
		if ((size_t)offset >= iov->iov_len) {
			offset -= (int)iov->iov_len;
			continue;
		}
		int copy = (int)(iov->iov_len - (size_t)offset);
		if (copy > len)
			copy = len;
		if (copy_to_user((char *)iov->iov_base + offset, kdata, (unsigned long)copy))
			return -EFAULT;
		offset = 0;
		kdata += copy;
		len -= copy;
	}
	return 0;
}

int memcpy_fromiovecend(unsigned char *kdata, const iovec *iov, int offset, int len)
{
	for (; len > 0; ++iov) {
		if ((size_t)offset >= iov->iov_len) {
			offset -= (int)iov->iov_len;
			continue;
		}
		int copy = (int)(iov->iov_len - (size_t)offset);
		if (copy > len)
			copy = len;
		if (copy_from_user(kdata, (char *)iov->iov_base + offset, (unsigned long)copy))
			return -EFAULT;
		offset = 0;
		kdata += copy;
		len -= copy;
	}
	return 0;
}

// Copies while summing. A piece whose length is not a multiple of 4 keeps
// its last bytes back and joins them with the next piece's first ones, so
// the sum is that of one contiguous buffer.
int csum_partial_copy_fromiovecend(unsigned char *kdata, iovec *iov, int offset, unsigned int len, __wsum *csump)
{
	__wsum csum = *csump;
	int partial_cnt = 0, err = 0;

	while ((size_t)offset >= iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	while (len > 0) {
		u8 *base = (u8 *)iov->iov_base + offset;
		int copy = (int)(iov->iov_len - (size_t)offset);
		offset = 0;
		if (partial_cnt) {
			// Finish the 4-byte group left open by the previous piece.
			int par_len = 4 - partial_cnt;
			if (par_len > copy)
				par_len = copy;
			if (par_len > (int)len)
				par_len = (int)len;
			if (copy_from_user(kdata, base, (unsigned long)par_len))
				goto out_fault;
			copy -= par_len;
			len -= (unsigned)par_len;
			base += par_len;
			kdata += par_len;
			partial_cnt += par_len;
			if (partial_cnt == 4 || !len) {
				csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
				partial_cnt = 0;
			}
			if (!copy) {
				iov++;
				continue;
			}
		}
		if ((unsigned)copy > len)
			copy = (int)len;
		partial_cnt = copy % 4;
		if (partial_cnt) {
			copy -= partial_cnt;
			if (copy_from_user(kdata + copy, base + copy, (unsigned long)partial_cnt))
				goto out_fault;
		}
		if (copy) {
			csum = csum_partial_copy_from_user(base, kdata, copy, csum, &err);
			if (err)
				goto out;
		}
		len -= (unsigned)(copy + partial_cnt);
		kdata += copy + partial_cnt;
		iov++;
	}
	if (partial_cnt)
		csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
	*csump = csum;
out:
	return err;
out_fault:
	err = -EFAULT;
	goto out;
}

} // extern "C"
