// Socket filters. Until the classic filter checker is built, attaching a
// program is refused and sockets run unfiltered.
#include "net/sock.h"
#include "vorix/errno.h"

extern "C" {
int sk_attach_filter(void *, struct sock *) { return -ENOPROTOOPT; }
int sk_detach_filter(struct sock *) { return -ENOENT; }
int sk_filter_run(struct sock *, sk_buff *) { return 0; }
}
