#pragma once
// Control messages of the local family: passed files and credentials,
// kept for one send or receive call.
#include "vorix/list.h"
#include "vorix/socket.h"
#include "vorix/types.h"

struct cred;
struct file;
struct pid;
struct socket;

struct scm_fp_list {
	list_head list;
	unsigned short count;
	unsigned short max;
	struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
	struct pid *pid;
	scm_fp_list *fp;
	const struct cred *cred;
	ucred creds;
	// The sender's security identifier; delivered by the local family only.
	u32 secid;
};

__BEGIN_C
[[nodiscard]] int __scm_send(struct socket *sock, msghdr *msg, scm_cookie *scm);
void __scm_destroy(scm_cookie *scm);
scm_fp_list *scm_fp_dup(scm_fp_list *fpl);
void scm_detach_fds(msghdr *msg, scm_cookie *scm);
[[nodiscard]] int scm_send(struct socket *sock, msghdr *msg, scm_cookie *scm);
void scm_recv(struct socket *sock, msghdr *msg, scm_cookie *scm, int flags);
void scm_destroy(scm_cookie *scm);
__END_C
