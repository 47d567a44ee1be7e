// Local sockets: sending and receiving on streams, datagrams and
// sequenced packets, with credentials and passed files carried in each
// buffer's control block.
#include "net/filter.h"
#include "net/net_namespace.h"
#include "net/unix/af_unix_internal.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/string.h"

namespace {

// Upper bound on the payload of one stream buffer. With a large send buffer, a write of 20000
// bytes is split into 15872 and 4128.
constexpr int SKB_MAX_ALLOC_UNIX = 15872;

// An unconnected osk accepts any sender, a connected one just its own peer. The lock keeps osk's
// peer from changing between this answer and the queueing.
bool unix_may_send(struct sock *sk, struct sock *osk) __requires(&unix_sk(osk)->lock)
{
	return unix_peer(osk) == nullptr || unix_peer(osk) == sk;
}

struct unix_addr_buf {
	sockaddr_un sun;
	char pad[MAX_SOCK_ADDR + 2 - sizeof(sockaddr_un)];
};

// Gives the buffer its own list of the files and returns the highest recursion level among the
// sockets in it, or 0 if there are none. Passing sockets of levels 0 and 2 returns 2; the sender
// adds one, and the receiver rises to at least 3.
int unix_attach_files(scm_cookie *scm, sk_buff *skb)
{
	unsigned char max_level = 0;
	int unix_sock_count = 0;
	for (int i = scm->fp->count - 1; i >= 0; i--) {
		struct sock *sk = unix_get_socket(scm->fp->fp[i]);
		if (sk) {
			unix_sock_count++;
			if (unix_sk(sk)->recursion_level > max_level)
				max_level = unix_sk(sk)->recursion_level;
		}
	}
	// Tested before anything is charged or duplicated, so this exit has nothing to undo.
	if (unlikely(max_level > UNIX_MAX_RECURSION))
		return -ETOOMANYREFS;
	user_struct *user = current_user();
	int err = unix_charge_inflight(user, scm->fp->count);
	if (err)
		return err;
	UNIXCB(skb).fp = scm_fp_dup(scm->fp);
	if (!UNIXCB(skb).fp) {
		unix_uncharge_inflight(user, scm->fp->count);
		return -ENOMEM;
	}
	// The charged user is kept with the buffer because the files may be detached by another
	// process, whose current user would be the wrong one to uncharge.
	UNIXCB(skb).fp_user = get_uid(user);
	if (unix_sock_count)
		for (int i = scm->fp->count - 1; i >= 0; i--)
			unix_inflight(scm->fp->fp[i]);
	return max_level;
}

// Takes references of its own on pid and credentials, so the cookie stays usable after the buffer
// is freed. Without credentials, uid and gid become (unsigned)-1.
void unix_peer_creds(scm_cookie *scm, sk_buff *skb)
{
	scm->pid = get_pid(UNIXCB(skb).pid);
	scm->cred = UNIXCB(skb).cred ? get_cred(UNIXCB(skb).cred) : nullptr;
	scm->creds.pid = (unsigned)pid_vnr(scm->pid);
	scm->creds.uid = scm->cred ? scm->cred->euid : (unsigned)-1;
	scm->creds.gid = scm->cred ? scm->cred->egid : (unsigned)-1;
	scm->secid = UNIXCB(skb).secid;
}

// A peek hands out new references to files that stay in flight, without
// the collector's lock that every other change of an in-flight socket's
// references takes. Passing through that lock after taking them makes a
// collection either see them or run wholly before: one whose candidates
// were chosen before the peek cannot go on to free the queue of a socket
// the peeker can now reach.
void unix_peek_fds(scm_cookie *scm, sk_buff *skb)
{
	// The buffer keeps its own list, so a later read can still receive the same files.
	scm->fp = scm_fp_dup(UNIXCB(skb).fp);
	spin_lock(&unix_gc_lock);
	spin_unlock(&unix_gc_lock);
}

// A sender without an address leaves the length at 0. Otherwise msg_name must have room for the
// sender's whole address.
void unix_copy_addr(msghdr *msg, struct sock *sk)
{
	unix_sock *u = unix_sk(sk);
	msg->msg_namelen = 0;
	if (u->addr) {
		msg->msg_namelen = u->addr->len;
		memcpy(msg->msg_name, u->addr->name, (size_t)u->addr->len);
	}
}

} // namespace

extern "C" {

// Moves the list from buffer to cookie, ends the in-flight state of its files and returns the
// charge. The buffer must hold a list, as the count is read unchecked.
void unix_detach_fds(scm_cookie *scm, sk_buff *skb)
{
	scm->fp = UNIXCB(skb).fp;
	// Cleared so that the destructor does not detach the same list a second time.
	UNIXCB(skb).fp = nullptr;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_notinflight(scm->fp->fp[i]);
	unix_uncharge_inflight(UNIXCB(skb).fp_user, scm->fp->count);
	free_uid(UNIXCB(skb).fp_user);
}

// Buffer destructor. The local cookie takes over the buffer's references without new ones, so
// scm_destroy drops exactly those taken in unix_scm_to_skb.
void unix_destruct_scm(sk_buff *skb)
{
	scm_cookie scm = {};
	scm.pid = UNIXCB(skb).pid;
	scm.cred = UNIXCB(skb).cred;
	if (UNIXCB(skb).fp)
		unix_detach_fds(&scm, skb);
	scm_destroy(&scm);
	sock_wfree(skb);
}

int unix_scm_to_skb(scm_cookie *scm, sk_buff *skb, bool send_fds)
{
	int err = 0;
	UNIXCB(skb).pid = get_pid(scm->pid);
	UNIXCB(skb).cred = scm->cred ? get_cred(scm->cred) : nullptr;
	// Must be null before attaching: if that fails early, the destructor sees no list to detach.
	UNIXCB(skb).fp = nullptr;
	UNIXCB(skb).secid = scm->secid;
	if (scm->fp && send_fds)
		err = unix_attach_files(scm, skb);
	// Set on failure too, since the pid and credential references are already taken and the
	// caller's kfree_skb has to release them.
	skb->destructor = unix_destruct_scm;
	return err;
}


// Sets, replaces or, for AF_UNSPEC, dissolves the default peer. On success the reference from
// unix_find_other passes to unix_peer(sk); the error path drops it.
int unix_dgram_connect(struct socket *sock, sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	unix_addr_buf buf;
	sockaddr_un *sunaddr = &buf.sun;
	struct sock *other;
	unsigned hash = 0;
	int err;

	if (alen < (int)sizeof(short) || alen > (int)sizeof(sockaddr_un))
		return -EINVAL;
	memcpy(&buf, addr, (size_t)alen);
	if (addr->sa_family != AF_UNSPEC) {
		err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			goto out;
		alen = err;
		if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->addr) {
			err = unix_autobind(sock);
			if (err)
				goto out;
		}
restart:
		other = unix_find_other(net, sunaddr, alen, sock->type, hash, &err);
		if (!other)
			goto out;
		unix_state_double_lock(sk, other);
		// The target can die between lookup and locking. The name is then looked up afresh, which
		// may find a new owner or fail.
		if (sock_flag(other, SOCK_DEAD)) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			goto restart;
		}
		err = -EPERM;
		if (unix_peer(other) && unix_peer(other) != sk)
			goto out_unlock;
		err = security_unix_may_send(sk_socket_owned(sk), unix_socket_state_locked(other));
		if (err)
			goto out_unlock;
	} else {
		other = nullptr;
		unix_state_double_lock(sk, other);
	}

	{
		// The old peer is remembered under the locks but told after they are released.
		// Reconnecting to the same socket skips the notification.
		sock_ref old_peer(unix_peer(sk));
		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);
		if (old_peer && other != old_peer.get()) {
			unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer.get());
			unix_dgram_disconnected(sk, old_peer.get());
		}
	}
	return 0;

out_unlock:
	unix_state_double_unlock(sk, other);
	sock_put(other);
out:
	return err;
}

// Sends one datagram to the named target or, without a name, to the peer. The buffer is built
// before any lock is taken, since allocation and the copy from the user may sleep. From the
// restart label on, each pass checks the target anew under its lock.
int unix_dgram_sendmsg(kiocb *, struct socket *sock, msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	unix_sock *u = unix_sk(sk);
	unix_addr_buf buf;
	sockaddr_un *sunaddr = nullptr;
	struct sock *other = nullptr;
	int namelen = 0;
	int err;
	unsigned hash = 0;
	sk_buff *skb;
	long timeo;
	scm_cookie tmp_scm;
	int max_level;

	wait_for_unix_gc();
	err = scm_send(sock, msg, &tmp_scm);
	if (err < 0)
		return err;

	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(short) || msg->msg_namelen > (int)sizeof(sockaddr_un))
			goto out;
		memcpy(&buf, msg->msg_name, (size_t)msg->msg_namelen);
		sunaddr = &buf.sun;
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		err = -ENOTCONN;
		// Takes a reference, so both ways of finding the target end with one sock_put.
		other = unix_peer_get(sk);
		if (!other)
			goto out;
	}

	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}

	err = -EMSGSIZE;
	// A datagram is not split, so it must fit the send buffer whole: with a hint of 16384, at most
	// 16352 bytes pass.
	if (len > (size_t)sk_sndbuf_hint(sk) - 32)
		goto out;

	skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	err = unix_scm_to_skb(&tmp_scm, skb, true);
	if (err < 0)
		goto out_free;
	// The message sits one level above the deepest socket it carries; without files this gives 1.
	max_level = err + 1;
	err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
	if (err)
		goto out_free;

	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
	// Null on the first pass for a named target, and again after a dead one was dropped. Without a
	// name there is nothing to look up, hence -ECONNRESET.
	if (!other) {
		err = -ECONNRESET;
		if (!sunaddr)
			goto out_free;
		other = unix_find_other(net, sunaddr, namelen, sk->sk_type, hash, &err);
		if (!other)
			goto out_free;
	}

	unix_state_lock(other);
	err = -EPERM;
	if (!unix_may_send(sk, other))
		goto out_unlock;

	if (sock_flag(other, SOCK_DEAD)) {
		// The target was released: drop it and, if it was our peer,
		// the association.
		unix_state_unlock(other);
		// Drops this call's reference. If other is still our peer, the association's reference
		// keeps it alive until the second sock_put below.
		sock_put(other);
		err = 0;
		unix_state_lock(sk);
		if (unix_peer(sk) == other) {
			unix_peer(sk) = nullptr;
			unix_state_unlock(sk);
			unix_dgram_peer_wake_disconnect_wakeup(sk, other);
			unix_dgram_disconnected(sk, other);
			sock_put(other);
			err = -ECONNREFUSED;
		} else {
			unix_state_unlock(sk);
		}
		other = nullptr;
		if (err)
			goto out_free;
		// Reached when the dead target was not our current peer: a named target is looked up
		// again.
		goto restart;
	}

	err = -EPIPE;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;

	// A datagram the receiver's filter refuses is dropped; the sender is
	// not told.
	if (sk_filter(other, skb) < 0) {
		err = (int)len;
		goto out_unlock;
	}

	if (sk->sk_type != SOCK_SEQPACKET) {
		err = security_unix_may_send(sk_socket_owned(sk), unix_socket_state_locked(other));
		if (err)
			goto out_unlock;
	}

	// The queue limit does not apply when the receiver's peer is this sender.
	if (unix_peer(other) != sk && unix_recvq_full(other)) {
		if (!timeo) {
			err = -EAGAIN;
			goto out_unlock;
		}
		// Gives up other's lock, but our reference remains, so the next pass can lock the same
		// socket and repeat the checks.
		timeo = unix_wait_for_peer(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out_free;
		goto restart;
	}

	skb_queue_tail(&other->sk_receive_queue, skb);
	// Raised under the receiver's lock, so a later attempt to pass that socket on sees the new
	// depth.
	if (max_level > unix_sk(other)->recursion_level)
		unix_sk(other)->recursion_level = (unsigned char)max_level;
	unix_state_unlock(other);
	// Called without the lock; our reference keeps other alive until the sock_put that follows.
	other->sk_data_ready(other, (int)len);
	sock_put(other);
	scm_destroy(&tmp_scm);
	return (int)len;

// The labels fall through, undoing in reverse order: lock, buffer, target reference, cookie.
out_unlock:
	unix_state_unlock(other);
out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	scm_destroy(&tmp_scm);
	return err;
}

// Cuts the data into buffers and queues each on the peer. An error after some bytes were queued is
// hidden by returning their count, so the caller sees a short write.
int unix_stream_sendmsg(kiocb *, struct socket *sock, msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sock *other = nullptr;
	int err, size;
	sk_buff *skb = nullptr;
	int sent = 0;
	scm_cookie tmp_scm;
	bool fds_sent = false;
	int max_level;

	wait_for_unix_gc();
	err = scm_send(sock, msg, &tmp_scm);
	if (err < 0)
		return err;

	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out_err;

	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	err = -ENOTCONN;
	other = unix_peer_settled(sk);
	if (!other)
		goto out_err;

	if (sk->sk_shutdown & SEND_SHUTDOWN)
		goto pipe_err;

	while (sent < (int)len) {
		size = (int)len - sent;
		// Half the send buffer at most, so that a reader can drain while
		// the writer fills.
		const int most = (sk_sndbuf_hint(sk) >> 1) - 64;
		// With a hint of 16384 this allows 8128 bytes, so 20000 bytes go out as 8128, 8128 and
		// 3744 if the buffers have the tailroom.
		if (size > most)
			size = most;
		if (size > SKB_MAX_ALLOC_UNIX)
			size = SKB_MAX_ALLOC_UNIX;

		skb = sock_alloc_send_skb(sk, (unsigned long)size, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_err;
		if (size > skb_tailroom(skb))
			size = skb_tailroom(skb);

		// Each buffer carries the credentials, because the reader compares them; the files travel
		// with the first one alone, or they would arrive several times.
		err = unix_scm_to_skb(&tmp_scm, skb, !fds_sent);
		if (err < 0) {
			kfree_skb(skb);
			goto out_err;
		}
		max_level = err + 1;
		fds_sent = true;

		// The same msg_iov is passed on each turn, so the copy has to advance it past the bytes
		// taken.
		err = memcpy_fromiovec(skb_put(skb, (unsigned)size), msg->msg_iov, size);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}

		unix_state_lock(other);
		// Checked for each buffer under the peer's lock, as the peer may close between two of
		// them.
		if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN))
			goto pipe_err_free;

		skb_queue_tail(&other->sk_receive_queue, skb);
		if (max_level > unix_sk(other)->recursion_level)
			unix_sk(other)->recursion_level = (unsigned char)max_level;
		unix_state_unlock(other);
		other->sk_data_ready(other, size);
		sent += size;
	}
	scm_destroy(&tmp_scm);
	return sent;

pipe_err_free:
	unix_state_unlock(other);
	kfree_skb(skb);
pipe_err:
	// The signal is raised when nothing was sent; after a partial write the count is returned
	// without it.
	if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	scm_destroy(&tmp_scm);
	return sent ? sent : err;
}

// Reports a pending socket error first, then uses the datagram path. Clearing the name length
// makes that path send to the connected peer whatever address was given.
int unix_seqpacket_sendmsg(kiocb *kiocb, struct socket *sock, msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	int err = sock_error(sk);
	if (err)
		return err;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (msg->msg_namelen)
		msg->msg_namelen = 0;
	return unix_dgram_sendmsg(kiocb, sock, msg, len);
}

// Takes one datagram per call. What does not fit is cut off and flagged with MSG_TRUNC: reading
// 100 queued bytes with size 60 returns 60.
int unix_dgram_recvmsg(kiocb *, struct socket *sock, msghdr *msg, size_t size, int flags)
{
	scm_cookie tmp_scm;
	struct sock *sk = sock->sk;
	unix_sock *u = unix_sk(sk);
	int noblock = flags & MSG_DONTWAIT;
	sk_buff *skb;
	int err;

	err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		goto out;
	msg->msg_namelen = 0;

	// Held until the buffer is freed, so readers of the same socket take turns.
	mutex_lock(&u->readlock);
	skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb) {
		unix_state_lock(sk);
		// A sequenced-packet peer that shut down means end of file.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
			err = 0;
		unix_state_unlock(sk);
		goto out_unlock;
	}

	// Senders blocked on a full queue wait on peer_wait.
	wake_up_interruptible_sync_poll(&u->peer_wait, POLLOUT | POLLWRNORM | POLLWRBAND);

	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	if (size > skb->len)
		size = skb->len;
	else if (size < skb->len)
		msg->msg_flags |= MSG_TRUNC;

	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)size);
	if (err)
		goto out_free;

	// The cookie is first set up here, which is why the earlier exits do not destroy it.
	memset(&tmp_scm, 0, sizeof(tmp_scm));
	unix_peer_creds(&tmp_scm, skb);

	if (!(flags & MSG_PEEK)) {
		if (UNIXCB(skb).fp)
			unix_detach_fds(&tmp_scm, skb);
	} else if (UNIXCB(skb).fp) {
		unix_peek_fds(&tmp_scm, skb);
	}
	err = (int)size;
	scm_recv(sock, msg, &tmp_scm, flags);

out_free:
	skb_free_datagram(sk, skb);
out_unlock:
	mutex_unlock(&u->readlock);
out:
	return err;
}

int unix_seqpacket_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags)
{
	if (sock->sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(iocb, sock, msg, size, flags);
}

} // extern "C"

namespace {

// Sleeps until data, an error, a shut receive side, a signal or the time
// runs out.
long unix_stream_data_wait(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);
	unix_state_lock(sk);
	for (;;) {
		// Joining the wait queue before testing the conditions keeps a wakeup that arrives between
		// test and sleep from being lost.
		prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
		if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current) || !timeo)
			break;
		set_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
		// Senders need this lock to queue data, so it must not be held while sleeping.
		unix_state_unlock(sk);
		timeo = schedule_timeout(timeo);
		unix_state_lock(sk);
		clear_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
	}
	finish_wait(sk_sleep_owned(sk), &wait);
	unix_state_unlock(sk);
	return timeo;
}

} // namespace

extern "C" {

// Joins queued buffers until the size is filled, the queue runs dry with enough copied, the sender
// changes or files arrive. A buffer read in part goes back to the head of the queue.
int unix_stream_recvmsg(kiocb *, struct socket *sock, msghdr *msg, size_t size, int flags)
{
	scm_cookie tmp_scm;
	struct sock *sk = sock->sk;
	unix_sock *u = unix_sk(sk);
	sockaddr_un *sunaddr = (sockaddr_un *)msg->msg_name;
	int copied = 0;
	int check_creds = 0;
	int target;
	int err = 0;
	long timeo;

	err = -EINVAL;
	if (sk->sk_state != TCP_ESTABLISHED)
		goto out;
	err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		goto out;

	// The least number of bytes worth returning before waiting; MSG_WAITALL raises it to the full
	// size.
	target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)size);
	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	msg->msg_namelen = 0;

	memset(&tmp_scm, 0, sizeof(tmp_scm));
	mutex_lock(&u->readlock);

	// After a wait the queue is looked at again whatever the size, so a
	// zero-byte read that waited ends as one that did not.
	for (;;) {
		int chunk;
		sk_buff *skb;

		unix_state_lock(sk);
		skb = skb_dequeue(&sk->sk_receive_queue);
		if (skb == nullptr) {
			// With the queue empty no passed sockets wait here, so the nesting depth starts over.
			u->recursion_level = 0;
			if (copied >= target)
				goto unlock;
			err = sock_error(sk);
			if (err)
				goto unlock;
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				goto unlock;
			unix_state_unlock(sk);
			if (!timeo) {
				// Shows just when nothing was copied: a non-blocking MSG_WAITALL read of 100 that
				// found 40 bytes returns 40.
				err = -EAGAIN;
				break;
			}
			// Released while waiting, so another reader may empty the queue first; the loop
			// therefore looks again.
			mutex_unlock(&u->readlock);
			timeo = unix_stream_data_wait(sk, timeo);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				// This exit bypasses scm_recv, so the references gathered in the cookie are
				// dropped here.
				scm_destroy(&tmp_scm);
				goto out;
			}
			mutex_lock(&u->readlock);
			continue;
unlock:
			unix_state_unlock(sk);
			break;
		}
		unix_state_unlock(sk);

		if (check_creds) {
			// One call never merges the bytes of different senders.
			if (tmp_scm.pid != UNIXCB(skb).pid || tmp_scm.cred != UNIXCB(skb).cred) {
				// Returned to the head so that the next call begins with this sender's bytes in
				// order.
				skb_queue_head(&sk->sk_receive_queue, skb);
				break;
			}
		} else {
			// The first buffer: tmp_scm is still the empty one of the start.
			unix_peer_creds(&tmp_scm, skb);
			check_creds = 1;
		}

		if (sunaddr) {
			unix_copy_addr(msg, skb->sk);
			sunaddr = nullptr;
		}

		chunk = (int)skb->len < (int)size ? (int)skb->len : (int)size;
		if (memcpy_toiovec(msg->msg_iov, skb->data, chunk)) {
			skb_queue_head(&sk->sk_receive_queue, skb);
			// Bytes copied from earlier buffers still count; the fault is reported when there are
			// none.
			if (copied == 0)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= (size_t)chunk;

		if (!(flags & MSG_PEEK)) {
			skb_pull(skb, (unsigned)chunk);
			// Files go with the first byte read from their buffer. Reading 30 of 100 bytes
			// delivers them now and requeues 70 bytes without files.
			if (UNIXCB(skb).fp)
				unix_detach_fds(&tmp_scm, skb);
			if (skb->len) {
				skb_queue_head(&sk->sk_receive_queue, skb);
				break;
			}
			consume_skb(skb);
			// Stops so that a later buffer's list cannot overwrite this one in the cookie.
			if (tmp_scm.fp)
				break;
		} else {
			if (UNIXCB(skb).fp)
				unix_peek_fds(&tmp_scm, skb);
			// The buffer goes back whole, so a peek sees at most one buffer; going on would
			// dequeue the same one again.
			skb_queue_head(&sk->sk_receive_queue, skb);
			break;
		}
		if (!size)
			break;
	}

	mutex_unlock(&u->readlock);
	scm_recv(sock, msg, &tmp_scm, flags);
out:
	return copied ? copied : err;
}

} // extern "C"
