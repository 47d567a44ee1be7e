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
	long error;

	if (has_event && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	file *f = fget((unsigned)epfd);
	if (!f)
		return -EBADF;
	file *tfile = fget((unsigned)fd);
	error = -EBADF;
	if (!tfile)
		goto out_fput;
	error = -EPERM;
	if (!tfile->f_op || !tfile->f_op->poll)
		goto out_tgt_fput;
	error = -EINVAL;
	if (f == tfile || !is_file_epoll(f))
		goto out_tgt_fput;
	// An exclusive watch is made once, on a plain target, for reading or
	// writing; refusing the other forms keeps programs from believing they
	// hold an item they do not. Every watcher is still woken.
	if (has_event && (epds.events & EPOLLEXCLUSIVE) &&
	    (op == EPOLL_CTL_MOD || is_file_epoll(tfile) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
		goto out_tgt_fput;
	error = ep_ctl((eventpoll *)f->private_data, f, op, tfile, fd, has_event ? &epds : nullptr);
out_tgt_fput:
	fput(tfile);
out_fput:
	fput(f);
	return error;
}

long sys_epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, events, (unsigned long)maxevents * sizeof(epoll_event)))
		return -EFAULT;
	file *f = fget((unsigned)epfd);
	if (!f)
		return -EBADF;
	long error = -EINVAL;
	if (is_file_epoll(f)) {
		long jt = timeout < 0 ? -1 : ((long)timeout * HZ + 999) / 1000;
		error = ep_poll((eventpoll *)f->private_data, events, maxevents, jt);
	}
	fput(f);
	return error;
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
