#pragma once
// The socket layer's 32-bit records: conversions the native message paths
// call when MSG_CMSG_COMPAT is set, and the native cores the 32-bit entries
// reuse.
#include "vorix/compat_abi.h"
#include "vorix/compiler.h"
#include "vorix/socket.h"

struct scm_cookie;
struct sock;

__BEGIN_C
[[nodiscard]] int get_compat_msghdr(msghdr *kmsg, const compat_msghdr *umsg);
[[nodiscard]] int verify_compat_iovec(msghdr *kmsg, iovec *kiov, sockaddr *kaddr, int mode);
[[nodiscard]] int cmsghdr_from_user_compat_to_kern(msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
						   int stackbuf_len);
[[nodiscard]] int put_cmsg_compat(msghdr *kmsg, int level, int type, int len, void *data);
void scm_detach_fds_compat(msghdr *kmsg, scm_cookie *scm);

// The native cores; with MSG_CMSG_COMPAT in flags they take 32-bit records.
[[nodiscard]] long do_sendmsg(int fd, msghdr_abi *umsg, unsigned flags);
[[nodiscard]] long do_recvmsg(int fd, msghdr_abi *umsg, unsigned flags);
struct file;
[[nodiscard]] long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct sock;
struct socket;
// A socket's last receive stamp in the 32-bit layouts (two 32-bit words).
[[nodiscard]] int compat_sock_get_timestamp(struct sock *sk, void *userstamp);
[[nodiscard]] int compat_sock_get_timestampns(struct sock *sk, void *userstamp);
// The stamp requests for a family's compat_ioctl; -ENOIOCTLCMD for others.
[[nodiscard]] int compat_sock_stamp_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);

// The multicast-filter options of the IP families for 32-bit callers:
// converted, then handed to the family's native handler.
typedef int (*compat_mc_set_fn)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
typedef int (*compat_mc_get_fn)(struct sock *sk, int level, int optname, char *optval, int *optlen);
[[nodiscard]] int compat_mc_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen,
				       compat_mc_set_fn setsockopt);
[[nodiscard]] int compat_mc_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen,
				       compat_mc_get_fn getsockopt);
__END_C
