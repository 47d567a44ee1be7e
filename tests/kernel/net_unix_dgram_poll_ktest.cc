// A datagram socket polled for room at a peer that is not connected back:
// the poller is woken when the peer's queue drains, and no entry of the
// poll stays on a queue of a peer the socket no longer holds.
#include "net/af_unix.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/poll.h"
#include "vorix/string.h"
#include "vorix/un.h"

namespace {

// What a poll registers: one counting entry per queue, as poll and epoll
// leave theirs until the call (or the epoll item) ends.
struct poll_record {
	poll_table pt;
	struct entry {
		wait_queue_t wait;
		wait_queue_head_t *head;
		int wakes;
	} e[4];
	int n;
};

int count_wake(wait_queue_t *w, unsigned, int, void *)
{
	container_of(w, poll_record::entry, wait)->wakes++;
	return 0;
}

void record_queue(struct file *, wait_queue_head_t *head, poll_table *pt)
{
	poll_record *r = container_of(pt, poll_record, pt);
	if (r->n == 4)
		return;
	poll_record::entry *e = &r->e[r->n++];
	e->head = head;
	e->wakes = 0;
	init_waitqueue_func_entry(&e->wait, count_wake);
	add_wait_queue(head, &e->wait);
}

unsigned poll_once(socket *s, poll_record *r)
{
	r->n = 0;
	init_poll_funcptr(&r->pt, record_queue);
	return s->ops->poll(nullptr, s, &r->pt);
}

void unrecord(poll_record *r)
{
	for (int i = 0; i < r->n; i++)
		remove_wait_queue(r->e[i].head, &r->e[i].wait);
	r->n = 0;
}

int wakes(const poll_record *r)
{
	int n = 0;
	for (int i = 0; i < r->n; i++)
		n += r->e[i].wakes;
	return n;
}

int send_one(socket *s)
{
	char c = 'd';
	kvec v = {&c, 1};
	msghdr m = {};
	m.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(s, &m, &v, 1, 1);
}

int recv_one(socket *s)
{
	char c;
	kvec v = {&c, 1};
	msghdr m = {};
	return kernel_recvmsg(s, &m, &v, 1, 1, MSG_DONTWAIT);
}

} // namespace

KTEST(net_unix_dgram_poll_peer_wait)
{
	socket *r = nullptr, *s = nullptr;
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &r) == 0);
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &s) == 0);
	if (!r || !s)
		return;
	sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path, "\0kt-peer-wake", 13);
	const int alen = (int)sizeof(short) + 13;
	KEXPECT(kernel_bind(r, (sockaddr *)&a, alen) == 0);
	KEXPECT(kernel_connect(s, (sockaddr *)&a, alen, 0) == 0);
	int queued = 0;
	while (queued < 64 && send_one(s) == 1)
		queued++;
	KEXPECT(queued == 11);

	static poll_record rec;
	KEXPECT((poll_once(s, &rec) & POLLOUT) == 0);
	// One receive makes room, and the poller hears of it.
	KEXPECT(recv_one(r) == 1);
	KEXPECT(wakes(&rec) > 0);
	unrecord(&rec);

	// Full again, polled again, then the association is dropped and the
	// peer released: with only our own reference left on it, nothing of
	// the poll may still hang on its queue.
	KEXPECT(send_one(s) == 1);
	KEXPECT((poll_once(s, &rec) & POLLOUT) == 0);
	sockaddr none = {};
	none.sa_family = AF_UNSPEC;
	KEXPECT(kernel_connect(s, &none, sizeof(none), 0) == 0);
	struct sock *rsk = r->sk;
	sock_hold(rsk);
	sock_release(r);
	KEXPECT(atomic_read(&rsk->sk_refcnt) == 1);
	KEXPECT(!waitqueue_active(&unix_sk(rsk)->peer_wait));
	// Unconnected now, the socket has room.
	unrecord(&rec);
	KEXPECT((poll_once(s, &rec) & POLLOUT) != 0);
	unrecord(&rec);
	sock_put(rsk);
	sock_release(s);
}
