#pragma once
// epoll inside the kernel (fs/events/eventpoll.cc).
#include "vorix/compiler.h"
#include "vorix/eventpoll_abi.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rbtree.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"
#include "vorix/wait.h"

static_assert(sizeof(epoll_event) == 12, "the user record has no padding");

struct file;
struct user_struct;
struct file_operations;

#define EP_MAX_NESTS 4
#define EP_MAX_EVENTS (0x7fffffff / (int)sizeof(epoll_event))
#define EP_PRIVATE_BITS (EPOLLONESHOT | EPOLLET)
#define EPOLLEXCLUSIVE_OK_BITS                                                                                \
	(EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLRDBAND | EPOLLWRNORM | EPOLLWRBAND | EPOLLERR | EPOLLHUP | \
	 EPOLLET | EPOLLEXCLUSIVE)
#define EP_UNACTIVE_PTR ((epitem *)-1L)

struct epitem;

struct eventpoll {
	spinlock_t lock;		/* rdllist, ovflist; interrupts off */
	mutex mtx;			/* control operations and transfers */
	wait_queue_head_t wq;		/* tasks in epoll_wait */
	wait_queue_head_t poll_wait;	/* pollers of this instance's file */
	list_head rdllist __guarded_by(lock);
	rb_root rbr __guarded_by(mtx);	/* all items by (file, fd) */
	epitem *ovflist __guarded_by(lock);	/* ready during a transfer; EP_UNACTIVE_PTR when none runs */
	user_struct *user;
};

struct epoll_filefd {
	file *filp;
	int fd;
};

struct epitem {
	rb_tree_node rbn;
	list_head rdllink;
	epitem *next;			/* ovflist link */
	epoll_filefd ffd;
	int nwait;
	list_head pwqlist;
	eventpoll *ep;
	list_head fllink;		/* in the target's f_ep_links, under its f_lock */
	epoll_event event;
};

__BEGIN_C
extern const file_operations eventpoll_fops;
extern int max_user_watches;
static inline bool is_file_epoll(const file *f);
// The last release of a file registered with some instance.
void eventpoll_release_file(file *file);

// The instance-level operations the system calls are built on.
[[nodiscard]] int ep_alloc(eventpoll **pep);
void ep_free(eventpoll *ep);
[[nodiscard]] int ep_ctl(eventpoll *ep, file *epfile, int op, file *tfile, int fd, const epoll_event *ev);
// Waits up to timeout jiffies (negative: no limit) and transfers up to
// maxevents records to the user area.
[[nodiscard]] int ep_poll(eventpoll *ep, epoll_event *events, int maxevents, long timeout);
int eventpoll_init(void);
__END_C

#include "vorix/fs.h"
static inline bool is_file_epoll(const file *f) { return f->f_op == &eventpoll_fops; }
