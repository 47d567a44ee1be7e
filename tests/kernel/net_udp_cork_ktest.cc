// A corked UDP datagram on the loopback device, which gathers: data past
// the first buffer's linear part is filled into page fragments through the
// sock's send page (grown in place while the page lasts), a datagram past
// the MTU is cut into fragment-sized buffers, the bytes are charged to the
// sock, and the peer receives every byte in order. On a device that
// fragments UDP itself the datagram stays one buffer. A transmit stamp
// request rides on the first buffer only.
#include "net/inet_sock.h"
#include "net/sock.h"
#include "vorix/byteorder.h"
#include "vorix/errno.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "ktest_net.h"
#include "vorix/net.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {

struct cork_row {
	int pieces[3];	     // sent with MSG_MORE, 0 ends the list
	u32 buffers;	     // pending before the push
	int first_frags;     // page fragments of the first buffer
	u32 first_data_len;  // bytes in them
	bool ufo;	     // the device offered to fragment UDP itself
	u16 gso_size;	     // then the size of the pieces it cuts
	bool stamp;	     // the sock asks for software transmit stamps
};

// Loopback MTU 16436: the first buffer holds 16436 bytes with its headers.
const cork_row cork_rows[] = {
	{{100, 6000, 0}, 1, 2, 6000},	      // one page filled, a second started
	{{100, 1000, 1000}, 1, 1, 2000},      // the send page's fragment grows
	{{100, 20000, 0}, 2, 4, 16436 - 128}, // past the MTU: a second buffer
	// One send cut in two linear buffers: only the first asks for a stamp.
	{{20100, 0, 0}, 2, 0, 0, false, 0, true},
	// Offloaded: one buffer, every data byte in its pages, cut by the device.
	{{20000, 0, 0}, 1, 5, 20000, true, 16436 - 20},
};

constexpr int CORK_MAX = 20100;

} // namespace

KTEST_THREADED(net_udp_cork_fills_pages_on_a_gathering_device)
{
	const bool up = ktest_loopback_up(__t);
	socket *r = nullptr, *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &r) == 0);
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
	auto *out = (u8 *)kmalloc(CORK_MAX, GFP_KERNEL);
	auto *in = (u8 *)kmalloc(CORK_MAX + 64, GFP_KERNEL);
	KEXPECT(out && in);
	if (!up || !r || !s || !out || !in)
		goto done;
	{
		for (int i = 0; i < CORK_MAX; i++)
			out[i] = (u8)(i * 7 + (i >> 8));
		sockaddr_in at = {};
		at.sin_family = AF_INET;
		at.sin_port = htons(40420);
		at.sin_addr.s_addr = htonl(0x7f000001);
		KEXPECT(kernel_bind(r, (sockaddr *)&at, sizeof(at)) == 0);
		KEXPECT(kernel_connect(s, (sockaddr *)&at, sizeof(at), 0) == 0);
		struct sock *sk = s->sk;
		for (const cork_row &row : cork_rows) {
			net_device *lo = init_net.loopback_dev;
			const unsigned long features = lo->features;
			if (row.ufo)
				lo->features |= NETIF_F_UFO;
			if (row.stamp)
				sock_set_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE);
			const int wmem0 = atomic_read(&sk->sk_wmem_alloc);
			int total = 0;
			for (int p : row.pieces) {
				if (!p)
					break;
				msghdr msg = {};
				msg.msg_flags = MSG_MORE;
				kvec v = {out + total, (size_t)p};
				KEXPECT(kernel_sendmsg(s, &msg, &v, 1, (size_t)p) == p);
				total += p;
			}
			lock_sock(sk);
			KEXPECT(skb_queue_len(&sk->sk_write_queue) == row.buffers);
			sk_buff *first = skb_peek(&sk->sk_write_queue);
			KEXPECT(first != nullptr);
			if (first) {
				KEXPECT(skb_shinfo(first)->nr_frags == row.first_frags);
				KEXPECT(first->data_len == row.first_data_len);
				u32 in_frags = 0;
				for (int i = 0; i < skb_shinfo(first)->nr_frags; i++)
					in_frags += skb_shinfo(first)->frags[i].size;
				KEXPECT(in_frags == first->data_len);
				KEXPECT(skb_shinfo(first)->gso_size == row.gso_size);
			}
			// Every byte pending is charged to the sock.
			int charged = 0;
			sk_buff *skb;
			skb_queue_walk(&sk->sk_write_queue, skb) {
				charged += (int)skb->truesize;
				KEXPECT(skb_shinfo(skb)->tx_flags == (row.stamp && skb == first ? SKBTX_SW_TSTAMP : 0));
			}
			sock_reset_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE);
			KEXPECT(atomic_read(&sk->sk_wmem_alloc) - wmem0 == charged);
			release_sock(sk);

			// An empty send without MSG_MORE pushes the datagram.
			msghdr end = {};
			kvec ev = {out, 0};
			KEXPECT(kernel_sendmsg(s, &end, &ev, 1, 0) == 0);
			lo->features = features;
			int n = -EAGAIN;
			for (int i = 0; i < 100 && n == -EAGAIN; i++) {
				msghdr rmsg = {};
				kvec rv = {in, CORK_MAX + 64};
				n = kernel_recvmsg(r, &rmsg, &rv, 1, CORK_MAX + 64, MSG_DONTWAIT);
				if (n == -EAGAIN)
					msleep(5);
			}
			KEXPECT(n == total);
			KEXPECT(n == total && memcmp(in, out, (size_t)total) == 0);
		}
	}
done:
	kfree(in);
	kfree(out);
	if (s)
		sock_release(s);
	if (r)
		sock_release(r);
}
