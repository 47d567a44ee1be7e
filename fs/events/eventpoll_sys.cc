// The epoll system calls over the instances of fs/eventpoll.cc.
#include "vorix/errno.h"
#include "vorix/eventpoll.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

extern "C" {

long sys_epoll_create1(int flags)
{
	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	eventpoll *ep;
	int error = ep_alloc(&ep);
	if (error < 0)
		return error;
	int fd = anon_inode_getfd("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0)
		ep_free(ep);
	return fd;
}

long sys_epoll_create(int size)
{
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, epoll_event *event)
{
	epoll_event epds = {};
	bool has_event = op != EPOLL_CTL_DEL;

	if (has_event && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	file_ref f(fget((unsigned)epfd));
	if (!f)
		return -EBADF;
	file_ref tfile(fget((unsigned)fd));
	if (!tfile)
		return -EBADF;
	if (!tfile->f_op || !tfile->f_op->poll)
		return -EPERM;
	if (f.get() == tfile.get() || !is_file_epoll(f.get()))
		return -EINVAL;
	// An exclusive watch is made once, on a plain target, for reading or
	// writing; refusing the other forms keeps programs from believing they
	// hold an item they do not. Every watcher is still woken.
	if (has_event && (epds.events & EPOLLEXCLUSIVE) &&
	    (op == EPOLL_CTL_MOD || is_file_epoll(tfile.get()) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
		return -EINVAL;
	return ep_ctl((eventpoll *)f->private_data, f.get(), op, tfile.get(), fd, has_event ? &epds : nullptr);
}

long sys_epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, events, (unsigned long)maxevents * sizeof(epoll_event)))
		return -EFAULT;
	file_ref f(fget((unsigned)epfd));
	if (!f)
		return -EBADF;
	if (!is_file_epoll(f.get()))
		return -EINVAL;
	long jt = timeout < 0 ? -1 : ((long)timeout * HZ + 999) / 1000;
	return ep_poll((eventpoll *)f->private_data, events, maxevents, jt);
}

long sys_epoll_pwait(int epfd, epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
		     size_t sigsetsize)
{
	sigset_t ksigmask, sigsaved;

	if (sigmask) {
		if (sigsetsize != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask)))
			return -EFAULT;
		sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		(void)sigprocmask(SIG_SETMASK, &ksigmask, &sigsaved);
	}
	long error = sys_epoll_wait(epfd, events, maxevents, timeout);
	if (sigmask) {
		// Interrupted: the handler runs under the caller's mask, the old
		// one comes back after it.
		if (error == -EINTR) {
			current->saved_sigmask = sigsaved;
			current_thread_info()->status |= THS_RESTORE_SIGMASK;
			set_tsk_thread_flag(current, THR_SIGPENDING);
		} else {
			(void)sigprocmask(SIG_SETMASK, &sigsaved, nullptr);
		}
	}
	return error;
}

}  // extern "C"
