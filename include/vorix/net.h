/*
 * Ties the file side of a socket to the protocol family behind it. A family registers a
 * net_family_ops whose create hook receives a socket record, and later requests go through the
 * socket_ops table that the record points to. Kernel callers use the sock_ and kernel_ functions,
 * which work on the same struct socket without a file descriptor. Families can fill table entries
 * they don't support with the sock_no_ functions.
 */
#pragma once
// The socket record (the file side of a socket), the families' operation
// tables and the family registry.
#include "vorix/compiler.h"
#include "vorix/socket.h"
#include "vorix/types.h"
#include "vorix/uio.h"
#include "vorix/wait.h"

struct file;
struct kiocb;
struct module;
struct net;
struct page;
struct poll_table_struct;
struct sock;
struct vm_area_struct;
struct fasync_struct;
struct pipe_inode_info;

// SS_FREE is 0, so a zeroed record reads as free and not as unconnected.
enum socket_state { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };

// Bit numbers for the flags word, not masks: SOCK_PASSCRED is bit 3, mask 0x8. The first one is 0
// and could never be tested with a plain AND.
#define SOCK_ASYNC_NOSPACE 0
#define SOCK_ASYNC_WAITDATA 1
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4

// Reasons for a wakeup, given to sock_wake_async as how. They are numbered apart from the flag
// bits above, so equal values don't mean the same thing: SOCK_NOSPACE and SOCK_WAKE_SPACE are both
// 2.
#define SOCK_WAKE_IO 0
#define SOCK_WAKE_WAITD 1
#define SOCK_WAKE_SPACE 2
#define SOCK_WAKE_URG 3

struct socket_ops;
struct inode;

struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	fasync_struct *fasync_list;
	wait_queue_head_t wait;
	struct file *file;
	// The protocol's own state. The type is only declared here, so code that sees just this header
	// can pass the pointer on but not look inside.
	struct sock *sk;
	const socket_ops *ops;
};

// Reached through a const pointer in each socket, so one table can serve many sockets and must
// hold nothing that belongs to a single one. The socket being worked on is therefore passed to
// each hook.
struct socket_ops {
	int family;
	module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	// newsock is supplied by the caller and the hook attaches the new connection to it, whereas
	// kernel_accept hands a socket back through a double pointer.
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	// One hook serves both address queries: a nonzero peer asks for the remote end's address, zero
	// for the socket's own. The length goes by pointer so that the hook can report it.
	int (*getname)(struct socket *sock, sockaddr *addr, int *sockaddr_len, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock, poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	int (*setsockopt)(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char *optval, int *optlen);
	int (*compat_setsockopt)(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
	int (*compat_getsockopt)(struct socket *sock, int level, int optname, char *optval, int *optlen);
	// total_len is the byte count over all segments of the message. The hook also takes a kiocb,
	// which callers of sock_sendmsg don't supply.
	int (*sendmsg)(kiocb *iocb, struct socket *sock, msghdr *m, size_t total_len);
	int (*recvmsg)(kiocb *iocb, struct socket *sock, msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, vm_area_struct *vma);
	ssize_t (*sendpage)(struct socket *sock, page *page, int offset, size_t size, int flags);
	ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
};

// family is the key: sock_unregister is given only this number, not the table.
struct net_family_ops {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol);
	module *owner;
};

// A segment of kernel memory, laid out as a user iovec so that the
// socket paths can take it with the address limit raised.
struct kvec {
	void *iov_base;
	size_t iov_len;
};
// With equal sizes and the length at the same offset, an array of kvec can be read as an array of
// iovec. With 8-byte pointers and lengths the size is 16 and the offset 8. If either differed, the
// socket paths would take wrong bases or lengths from the second segment on, or even from the
// first.
static_assert(sizeof(kvec) == sizeof(iovec) && __builtin_offsetof(kvec, iov_len) == __builtin_offsetof(iovec, iov_len));

__BEGIN_C
[[nodiscard]] int sock_register(const net_family_ops *fam);
void sock_unregister(int family);
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
// The general form: it names the namespace and says through kern whether the kernel itself is
// asking. The shorter variants below leave out one or both of these. The new socket comes back
// through res, and the int tells whether that worked.
[[nodiscard]] int __sock_create(struct net *net, int family, int type, int proto, struct socket **res, int kern);
[[nodiscard]] int sock_create(int family, int type, int proto, struct socket **res);
[[nodiscard]] int sock_create_kern(int family, int type, int proto, struct socket **res);
[[nodiscard]] int sock_create_lite(int family, int type, int proto, struct socket **res);
[[nodiscard]] int sock_map_fd(struct socket *sock, int flags);
// The return value is the socket, so the error code travels through err; the same holds for
// sock_from_file.
struct socket *sockfd_lookup(int fd, int *err);
struct socket *sock_from_file(struct file *file, int *err);
[[nodiscard]] int sock_sendmsg(struct socket *sock, msghdr *msg, size_t len);
[[nodiscard]] int sock_recvmsg(struct socket *sock, msghdr *msg, size_t size, int flags);
int sock_wake_async(struct socket *sock, int how, int band);
[[nodiscard]] int kernel_bind(struct socket *sock, sockaddr *addr, int addrlen);
[[nodiscard]] int kernel_listen(struct socket *sock, int backlog);
[[nodiscard]] int kernel_connect(struct socket *sock, sockaddr *addr, int addrlen, int flags);
[[nodiscard]] int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
[[nodiscard]] int kernel_sock_shutdown(struct socket *sock, int how);
[[nodiscard]] int net_sock_create_kern(struct net *net, int family, int type, int proto, struct socket **res);
[[nodiscard]] int kernel_getsockname(struct socket *sock, sockaddr *addr, int *addrlen);
[[nodiscard]] int kernel_getpeername(struct socket *sock, sockaddr *addr, int *addrlen);
// Options and requests on kernel buffers: 0 (or the request's result) or
// a negative error.
[[nodiscard]] int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
// optlen goes by value here but by pointer in kernel_getsockopt, where the length can also be
// reported back.
[[nodiscard]] int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
[[nodiscard]] int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
// The frame-relay module's socket requests (null: none).
void dlci_ioctl_set(int (*hook)(unsigned int, void *));
// Sends or receives over kernel segments: bytes moved or an error.
[[nodiscard]] int kernel_sendmsg(struct socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size);
// num counts segments and size counts bytes: two segments of 100 and 50 bytes are passed as num 2
// and size 150.
[[nodiscard]] int kernel_recvmsg(struct socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size, int flags);
// One page's bytes through the family's sendpage, or as a message.
[[nodiscard]] ssize_t kernel_sendpage(struct socket *sock, page *page, int offset, size_t size, int flags);
// This and SOCKET_I convert between a socket and its inode, one in each direction.
struct inode *SOCK_INODE(struct socket *sock);
struct socket *SOCKET_I(struct inode *inode);

// Operations a family does not support.
[[nodiscard]] int sock_no_bind(struct socket *, sockaddr *, int);
// Each of these has the exact signature of its socket_ops hook, so it can be put in a table
// without a cast. A change to a hook's parameters must be repeated here.
[[nodiscard]] int sock_no_connect(struct socket *, sockaddr *, int, int);
[[nodiscard]] int sock_no_socketpair(struct socket *, struct socket *);
[[nodiscard]] int sock_no_accept(struct socket *, struct socket *, int);
[[nodiscard]] int sock_no_getname(struct socket *, sockaddr *, int *, int);
// The result is an unsigned event mask, so unlike its neighbours this one has no negative error to
// return.
unsigned int sock_no_poll(struct file *, struct socket *, poll_table_struct *);
[[nodiscard]] int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
[[nodiscard]] int sock_no_listen(struct socket *, int);
[[nodiscard]] int sock_no_shutdown(struct socket *, int);
[[nodiscard]] int sock_no_setsockopt(struct socket *, int, int, char *, unsigned int);
[[nodiscard]] int sock_no_getsockopt(struct socket *, int, int, char *, int *);
[[nodiscard]] int sock_no_sendmsg(kiocb *, struct socket *, msghdr *, size_t);
[[nodiscard]] int sock_no_recvmsg(kiocb *, struct socket *, msghdr *, size_t, int);
[[nodiscard]] int sock_no_mmap(struct file *, struct socket *, vm_area_struct *);
[[nodiscard]] ssize_t sock_no_sendpage(struct socket *, page *, int, size_t, int);
__END_C
