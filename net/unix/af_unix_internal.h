/*
 * Declares what the send, receive, connect and release code of local sockets calls across source
 * files, together with the shared socket table and its lock. A send finds its target by name or
 * through its peer, then moves credentials and files into the buffer. A receive moves them out
 * again, and the buffer's destructor drops whatever is left. The lock annotations tell which state
 * locks a call takes or gives up.
 */
#pragma once
// What the parts of the local family share inside net/unix.
#include "net/af_unix.h"

__BEGIN_C
extern spinlock_t unix_table_lock;
extern hlist_head unix_socket_table[UNIX_HASH_SIZE + 1] __guarded_by(unix_table_lock);
extern const socket_ops unix_stream_ops;
extern const socket_ops unix_dgram_ops;
extern const socket_ops unix_seqpacket_ops;

struct sock *unix_peer_get(struct sock *s);
// Datagram connect passes a null sk2 to dissolve an association, so both functions of this pair
// must accept it.
void unix_state_double_lock(struct sock *sk1, struct sock *sk2) __acquires(&unix_sk(sk1)->lock, &unix_sk(sk2)->lock);
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2) __releases(&unix_sk(sk1)->lock, &unix_sk(sk2)->lock);
// A negative result is an error; otherwise it is the address length to use from then on, with the
// hash stored in *hashp.
[[nodiscard]] int unix_mkname(sockaddr_un *sunaddr, int len, unsigned *hashp);
[[nodiscard]] int unix_autobind(struct socket *sock);
struct sock *unix_find_other(struct net *net, sockaddr_un *sunname, int len, int type, unsigned hash, int *error);
// Returns with other's lock released, so a caller must lock again and repeat its checks.
long unix_wait_for_peer(struct sock *other, long timeo) __releases(&unix_sk(other)->lock);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned mode, int flags, void *key);
bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
bool unix_recvq_full(const struct sock *sk);
[[nodiscard]] int unix_scm_to_skb(scm_cookie *scm, sk_buff *skb, bool send_fds);
void unix_detach_fds(scm_cookie *scm, sk_buff *skb);
void unix_destruct_scm(sk_buff *skb);
struct sock *unix_create1(struct net *net, struct socket *sock);
void unix_release_sock(struct sock *sk, int embrion);

[[nodiscard]] int unix_stream_sendmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t len);
[[nodiscard]] int unix_stream_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags);
[[nodiscard]] int unix_dgram_sendmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t len);
[[nodiscard]] int unix_dgram_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags);
[[nodiscard]] int unix_seqpacket_sendmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t len);
[[nodiscard]] int unix_seqpacket_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags);
[[nodiscard]] int unix_register_pernet(void);
[[nodiscard]] int unix_dgram_connect(struct socket *sock, sockaddr *addr, int alen, int flags);
__END_C
