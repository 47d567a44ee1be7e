#pragma once
// epoll's operations, flags and event record as user programs see them.
// Plain C: shared with the guest test programs.

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

#define EPOLL_CLOEXEC 02000000

#define EPOLLIN 0x001
#define EPOLLPRI 0x002
#define EPOLLOUT 0x004
#define EPOLLERR 0x008
#define EPOLLHUP 0x010
#define EPOLLRDNORM 0x040
#define EPOLLRDBAND 0x080
#define EPOLLWRNORM 0x100
#define EPOLLWRBAND 0x200
// Asks that one event wake one of the instances watching the target; only
// with ADD, on a target that is not itself an instance.
#define EPOLLEXCLUSIVE (1u << 28)
#define EPOLLONESHOT (1u << 30)
#define EPOLLET (1u << 31)

// 12 bytes, no padding: events then the caller's 64-bit data.
struct epoll_event {
	unsigned int events;
	unsigned long long data;
} __attribute__((packed));
