/*
 * Declares the kernel side of the socket system calls: making sockets, naming and connecting them,
 * moving data, and reading or setting options. Except for the two calls that create sockets from
 * nothing, every call names its socket by descriptor. The nodiscard mark makes the compiler warn
 * when a caller drops a result, which is where a failure would be told.
 */
#pragma once
// The socket system calls of the native table.
#include "vorix/compiler.h"
#include "vorix/socket.h"

__BEGIN_C
[[nodiscard]] long sys_socket(int family, int type, int protocol);
[[nodiscard]] long sys_socketpair(int family, int type, int protocol, int *usockvec);
[[nodiscard]] long sys_bind(int fd, sockaddr *umyaddr, int addrlen);
[[nodiscard]] long sys_listen(int fd, int backlog);
[[nodiscard]] long sys_accept(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen);
[[nodiscard]] long sys_accept4(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags);
[[nodiscard]] long sys_connect(int fd, sockaddr *uservaddr, int addrlen);
[[nodiscard]] long sys_getsockname(int fd, sockaddr *usockaddr, int *usockaddr_len);
[[nodiscard]] long sys_getpeername(int fd, sockaddr *usockaddr, int *usockaddr_len);
[[nodiscard]] long sys_sendto(int fd, void *buff, size_t len, unsigned flags, sockaddr *addr, int addr_len);
// addr_len is a pointer here but a plain int in sys_sendto(): on receive the length goes in as the
// buffer's size and comes back as the address's.
[[nodiscard]] long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned flags, sockaddr *addr, int *addr_len);
[[nodiscard]] long sys_send(int fd, void *buff, size_t len, unsigned flags);
[[nodiscard]] long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen);
[[nodiscard]] long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen);
[[nodiscard]] long sys_shutdown(int fd, int how);
[[nodiscard]] long sys_sendmsg(int fd, msghdr_abi *msg, unsigned flags);
[[nodiscard]] long sys_recvmsg(int fd, msghdr_abi *msg, unsigned flags);
[[nodiscard]] long __sys_recvmmsg(int fd, mmsghdr_abi *mmsg, unsigned int vlen, unsigned int flags, struct timespec *timeout);
__END_C
