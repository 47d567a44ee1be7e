#pragma once
// The kernel's side of socket addresses and messages: the message header
// as the socket layer holds it once copied in, and the iovec and control
// message helpers.
#include "vorix/compiler.h"
#include "vorix/socket_abi.h"
#include "vorix/types.h"
#include "vorix/uio.h"

// Room for any family's address.
struct sockaddr_storage {
	sa_family_t ss_family;
	char __data[MAX_SOCK_ADDR - sizeof(sa_family_t)];
} __attribute__((aligned(8)));
static_assert(sizeof(sockaddr_storage) == MAX_SOCK_ADDR);

// Same layout as the user's record; once copied in, msg_name and msg_iov
// point to kernel copies while the iovec bases stay user pointers.
struct msghdr {
	void *msg_name;
	int msg_namelen;
	iovec *msg_iov;
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};
static_assert(sizeof(msghdr) == sizeof(msghdr_abi));
static_assert(__builtin_offsetof(msghdr, msg_namelen) == 8 && __builtin_offsetof(msghdr, msg_iov) == 16 &&
	      __builtin_offsetof(msghdr, msg_iovlen) == 24 && __builtin_offsetof(msghdr, msg_control) == 32 &&
	      __builtin_offsetof(msghdr, msg_controllen) == 40 && __builtin_offsetof(msghdr, msg_flags) == 48);

struct mmsghdr {
	msghdr msg_hdr;
	unsigned int msg_len;
};
static_assert(sizeof(mmsghdr) == 64);

#define __CMSG_FIRSTHDR(ctl, len) \
	((len) >= sizeof(struct cmsghdr) ? (struct cmsghdr *)(ctl) : (struct cmsghdr *)nullptr)
#define CMSG_FIRSTHDR(msg) __CMSG_FIRSTHDR((msg)->msg_control, (msg)->msg_controllen)
#define CMSG_OK(mhdr, cmsg) \
	((cmsg)->cmsg_len >= sizeof(struct cmsghdr) && \
	 (cmsg)->cmsg_len <= (unsigned long)((mhdr)->msg_controllen - ((char *)(cmsg) - (char *)(mhdr)->msg_control)))

static inline cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, cmsghdr *cmsg)
{
	cmsghdr *ptr = (cmsghdr *)((unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len));
	if ((unsigned long)((char *)(ptr + 1) - (char *)ctl) > size)
		return nullptr;
	return ptr;
}
static inline cmsghdr *cmsg_nxthdr(msghdr *msg, cmsghdr *cmsg)
{
	return __cmsg_nxthdr(msg->msg_control, msg->msg_controllen, cmsg);
}

__BEGIN_C
[[nodiscard]] int verify_iovec(msghdr *m, iovec *iov, sockaddr *address, int mode);
[[nodiscard]] int memcpy_fromiovec(unsigned char *kdata, iovec *iov, int len);
[[nodiscard]] int memcpy_toiovec(iovec *v, unsigned char *kdata, int len);
[[nodiscard]] int memcpy_toiovecend(const iovec *v, unsigned char *kdata, int offset, int len);
[[nodiscard]] int memcpy_fromiovecend(unsigned char *kdata, const iovec *iov, int offset, int len);
[[nodiscard]] int csum_partial_copy_fromiovecend(unsigned char *kdata, iovec *iov, int offset, unsigned int len,
						 unsigned int *csump);
[[nodiscard]] int move_addr_to_kernel(void *uaddr, int ulen, sockaddr *kaddr);
[[nodiscard]] int move_addr_to_user(sockaddr *kaddr, int klen, void *uaddr, int *ulen);
[[nodiscard]] int put_cmsg(msghdr *msg, int level, int type, int len, void *data);
__END_C
