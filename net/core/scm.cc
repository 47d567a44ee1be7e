// Control messages at level SOL_SOCKET: passing open files and asserting
// credentials on send; writing control messages and installing passed
// files on receive.
#include "net/compat.h"
#include "net/scm.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

// Gathers file references, a pid and credentials from a sender's control messages into an
// scm_cookie, and on receive turns that cookie into control messages and new descriptors. scm_send
// first fills the cookie with the sender's own identity; __scm_send then replaces it with whatever
// the messages assert, provided this check accepts it. The cookie owns a reference on each file in
// its list. Every exit from scm_recv, and the error exit of __scm_send, goes through scm_destroy
// to drop what is held.
int scm_check_creds(const ucred *creds)
{
	const struct cred *c = current_cred();
	// The pid as the sender's own pid namespace numbers it.
	if (((pid_t)creds->pid == task_pid_vnr(current->group_leader) || capable(CAP_SYS_ADMIN)) &&
	    ((creds->uid == c->uid || creds->uid == c->euid || creds->uid == c->suid) || capable(CAP_SETUID)) &&
	    ((creds->gid == c->gid || creds->gid == c->egid || creds->gid == c->sgid) || capable(CAP_SETGID)))
		return 0;
	return -EPERM;
}

int scm_fp_copy(cmsghdr *cmsg, scm_fp_list **fplp)
{
	int *fdp = (int *)CMSG_DATA(cmsg);
	// Signed arithmetic makes a length shorter than the header come out as zero or negative
	// instead of wrapping. With a 16-byte header, a length of 28 gives (28 - 16) / 4 = 3
	// descriptors; trailing bytes short of a whole int are ignored.
	long num = ((long)cmsg->cmsg_len - (long)CMSG_ALIGN(sizeof(cmsghdr))) / (long)sizeof(int);
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	scm_fp_list *fpl = *fplp;
	// Several SCM_RIGHTS messages in one send share a single list, so the limit checked below
	// covers their total.
	if (!fpl) {
		fpl = (scm_fp_list *)kmalloc(sizeof(scm_fp_list), GFP_KERNEL);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
		fpl->max = SCM_MAX_FD;
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	for (long i = 0; i < num; i++) {
		int fd = fdp[i];
		struct file *f;
		if (fd < 0 || !(f = fget((unsigned)fd)))
			return -EBADF;
		// The count rises with each reference taken, so if a later descriptor is bad the caller's
		// cleanup releases exactly the files already held.
		fpl->fp[fpl->count++] = f;
	}
	return (int)num;
}

} // namespace

extern "C" {

// Releasing a file can lead back here for another list. A nested call finds scm_work_list set,
// queues its list there and returns, and the outermost call's loop frees it, so the stack does not
// grow with the depth of nesting.
void __scm_destroy(scm_cookie *scm)
{
	scm_fp_list *fpl = scm->fp;
	if (!fpl)
		return;
	scm->fp = nullptr;
	if (current->scm_work_list) {
		list_add_tail(&fpl->list, current->scm_work_list);
		return;
	}
	LIST_HEAD(work_list);
	current->scm_work_list = &work_list;
	list_add(&fpl->list, &work_list);
	while (!list_empty(&work_list)) {
		fpl = list_first_entry(&work_list, scm_fp_list, list);
		list_del(&fpl->list);
		for (int i = fpl->count - 1; i >= 0; i--)
			fput(fpl->fp[i]);
		kfree(fpl);
	}
	// The list head lives in this stack frame, so the task must stop pointing at it before the
	// function returns.
	current->scm_work_list = nullptr;
}

int __scm_send(struct socket *sock, msghdr *msg, scm_cookie *p)
{
	int err;
	for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = cmsg_nxthdr(msg, cmsg)) {
		// Set afresh for each message, so that the bare jumps to error below return -EINVAL.
		err = -EINVAL;
		if (!CMSG_OK(msg, cmsg))
			goto error;
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			if (!sock->ops || sock->ops->family != AF_UNIX)
				goto error;
			err = scm_fp_copy(cmsg, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS:
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred)))
				goto error;
			memcpy(&p->creds, CMSG_DATA(cmsg), sizeof(ucred));
			err = scm_check_creds(&p->creds);
			if (err)
				goto error;
			// The references taken in scm_send are kept when the asserted ids match them;
			// otherwise the new object is obtained first and only then is the old one dropped.
			if (!p->pid || pid_vnr(p->pid) != (int)p->creds.pid) {
				struct pid *pid = find_get_pid((int)p->creds.pid);
				err = -ESRCH;
				if (!pid)
					goto error;
				put_pid(p->pid);
				p->pid = pid;
			}
			if (!p->cred || p->cred->euid != p->creds.uid || p->cred->egid != p->creds.gid) {
				struct cred *c = prepare_creds();
				err = -ENOMEM;
				if (!c)
					goto error;
				c->uid = c->euid = p->creds.uid;
				c->gid = c->egid = p->creds.gid;
				if (p->cred)
					put_cred(p->cred);
				p->cred = c;
			}
			break;
		default:
			goto error;
		}
	}
	// A list that holds no files is freed here, so later code can take a non-null fp to mean there
	// are files to pass.
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
error:
	scm_destroy(p);
	return err;
}

// The copy takes its own reference on each file, so both lists must be destroyed separately. Its
// list links are reset because the copied ones belong to the original.
scm_fp_list *scm_fp_dup(scm_fp_list *fpl)
{
	scm_fp_list *n = (scm_fp_list *)kmalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return nullptr;
	memcpy(n, fpl, sizeof(*n));
	INIT_LIST_HEAD(&n->list);
	for (int i = 0; i < fpl->count; i++)
		get_file(fpl->fp[i]);
	return n;
}

// Writes one message and moves msg_control past it, so successive calls fill the area in order.
// Lack of room is not an error: it sets MSG_CTRUNC and returns 0. With a 16-byte header, a 12-byte
// payload needs 28 bytes; if 20 remain, the header and 4 payload bytes are written.
int put_cmsg(msghdr *msg, int level, int type, int len, void *data)
{
	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return put_cmsg_compat(msg, level, type, len, data);
	cmsghdr *cm = (cmsghdr *)msg->msg_control;
	if (!cm || msg->msg_controllen < sizeof(cmsghdr)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	size_t cmlen = CMSG_LEN((size_t)len);
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	cmsghdr cmhdr = {cmlen, level, type};
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		return -EFAULT;
	if (copy_to_user(CMSG_DATA(cm), data, cmlen - sizeof(cmsghdr)))
		return -EFAULT;
	// The next message starts at an aligned position, so the step includes padding, limited to
	// what remains so that msg_controllen cannot wrap below zero.
	cmlen = CMSG_SPACE((size_t)len);
	if (msg->msg_controllen < cmlen)
		cmlen = msg->msg_controllen;
	msg->msg_control = (char *)msg->msg_control + cmlen;
	msg->msg_controllen -= cmlen;
	return 0;
}

void scm_detach_fds(msghdr *msg, scm_cookie *scm)
{
	if (msg->msg_flags & MSG_CMSG_COMPAT) {
		scm_detach_fds_compat(msg, scm);
		return;
	}
	cmsghdr *cm = (cmsghdr *)msg->msg_control;
	int fdmax, fdnum = scm->fp->count, i, err = 0;
	struct file **fp = scm->fp->fp;
	int *cmfptr;
	unsigned o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;

	// The caller's length is 64 bits wide: bounded by the files held
	// before it is narrowed, or a huge area would take fewer of them.
	size_t room = msg->msg_controllen > sizeof(cmsghdr) ? (msg->msg_controllen - sizeof(cmsghdr)) / sizeof(int) : 0;
	// With 24 bytes of room and a 16-byte header, two descriptors fit; if three files are held,
	// two are installed and MSG_CTRUNC is set.
	fdmax = room < (size_t)fdnum ? (int)room : fdnum;
	for (i = 0, cmfptr = (int *)CMSG_DATA(cm); i < fdmax; i++, cmfptr++) {
		err = security_file_receive(fp[i]);
		if (err)
			break;
		int new_fd = get_unused_fd_flags(o_flags);
		if (new_fd < 0) {
			err = new_fd;
			break;
		}
		// The number is written to the user before the file is installed, because until fd_install
		// it can still be withdrawn.
		if (put_user(new_fd, cmfptr)) {
			put_unused_fd((unsigned)new_fd);
			err = -EFAULT;
			break;
		}
		// The descriptor table needs a reference of its own, as the cookie's is dropped at the
		// end.
		get_file(fp[i]);
		fd_install((unsigned)new_fd, fp[i]);
	}
	// The header is written last, since only now is the number of installed descriptors known.
	if (i > 0) {
		size_t cmlen = CMSG_LEN((size_t)i * sizeof(int));
		cmsghdr cmhdr = {cmlen, SOL_SOCKET, SCM_RIGHTS};
		if (!copy_to_user(cm, &cmhdr, sizeof(cmhdr))) {
			cmlen = CMSG_SPACE((size_t)i * sizeof(int));
			if (msg->msg_controllen < cmlen)
				cmlen = msg->msg_controllen;
			msg->msg_control = (char *)msg->msg_control + cmlen;
			msg->msg_controllen -= cmlen;
		}
	}
	if (i < fdnum || (fdnum && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	// The installed files keep the references taken above.
	__scm_destroy(scm);
}

void scm_destroy(scm_cookie *scm)
{
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->cred)
		put_cred(scm->cred);
	scm->cred = nullptr;
	if (scm->fp)
		__scm_destroy(scm);
}

// The cookie is cleared before anything can fail, and it carries the sender's pid and effective
// ids even when no control message is given.
int scm_send(struct socket *sock, msghdr *msg, scm_cookie *scm)
{
	memset(scm, 0, sizeof(*scm));
	scm->pid = get_pid(task_pid(current->group_leader));
	scm->cred = get_cred(current_cred());
	scm->creds.pid = (unsigned)task_pid_vnr(current->group_leader);
	scm->creds.uid = current_cred()->euid;
	scm->creds.gid = current_cred()->egid;
	u32 secid = 0;
	if (security_socket_getpeersec_dgram(sock, nullptr, &secid) == 0)
		scm->secid = secid;
	if (msg->msg_controllen <= 0)
		return 0;
	return __scm_send(sock, msg, scm);
}

// Without a security module there is no context, and so no message.
static void scm_passsec(msghdr *msg, u32 secid)
{
	char *secdata;
	u32 seclen;

	if (security_secid_to_secctx(secid, &secdata, &seclen))
		return;
	(void)put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, (int)seclen, secdata);
	security_release_secctx(secdata, seclen);
}

void scm_recv(struct socket *sock, msghdr *msg, scm_cookie *scm, int flags)
{
	// With nowhere to write, the receiver learns of dropped credentials or files only through
	// MSG_CTRUNC.
	if (!msg->msg_control) {
		if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags))
		(void)put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(scm->creds), &scm->creds);
	if (test_bit(SOCK_PASSSEC, &sock->flags) && sock->ops->family == PF_UNIX)
		scm_passsec(msg, scm->secid);
	if (!scm->fp) {
		scm_destroy(scm);
		return;
	}
	scm_detach_fds(msg, scm);
	scm_destroy(scm);
}

} // extern "C"
