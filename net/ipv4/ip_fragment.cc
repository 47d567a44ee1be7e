// IPv4 fragment reassembly: a queue per (identification, source,
// destination, protocol, user), fragments kept sorted with overlaps cut,
// the datagram glued into one buffer with a fragment list.
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/inetpeer.h"
#include "net/dst.h"
#include "net/ip.h"
#include "net/checksum.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/jhash.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"

// Collects IPv4 fragments until a datagram is whole and returns it in the buffer that completed
// it. ip_defrag evicts old queues if memory is above the limit, gets the queue from ip_find and
// passes the fragment to ip_frag_queue under the queue lock. That method trims overlaps, links the
// fragment in and calls ip_frag_reasm once no hole is left. ip_expire ends queues whose time runs
// out. The hash table and the eviction list are guarded by ip4_frags.lock, and the memory held is
// counted per namespace in mem.
int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval = 10 * 60 * HZ;

struct ipfrag_skb_cb {
	// The IP control data keeps its place at the front, so IPCB stays valid while the offset is
	// stored behind it.
	inet_skb_parm h;
	int offset;
};
#define FRAG_CB(skb) ((ipfrag_skb_cb *)((skb)->cb))
static_assert(sizeof(ipfrag_skb_cb) <= sizeof(((sk_buff *)nullptr)->cb));

struct ipq {
	inet_frag_queue q;
	u32 user;
	__be32 saddr;
	__be32 daddr;
	__be16 id;
	u8 protocol;
	int iif;
	// Value of the peer's fragment counter when this queue last got a fragment. It has no meaning
	// while the queue is empty.
	unsigned int rid;
	inet_peer *peer; // of the source, for the reorder check
};

struct ip4_create_arg {
	const iphdr *iph;
	u32 user;
};

static inet_frags ip4_frags;

// The user is left out of the hash, so queues that differ only in it share a bucket and
// ip4_frag_match tells them apart. ip4_hashfn must feed in the same fields, or a rehashed queue
// would not be found.
static unsigned int ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot) __requires_shared(ip4_frags.lock)
{
	u32 a = ((u32)id << 16 | prot) + JHASH_GOLDEN_RATIO;
	u32 b = saddr + JHASH_GOLDEN_RATIO;
	u32 c = daddr + ip4_frags.rnd;
	__jhash_mix(a, b, c);
	return c & (INETFRAGS_HASHSZ - 1);
}

// Called through the table's hashfn with its lock held.
static unsigned int ip4_hashfn(inet_frag_queue *q) __requires_shared(ip4_frags.lock)
{
	auto *ipq_ = container_of(q, ipq, q);
	return ipqhashfn(ipq_->id, ipq_->saddr, ipq_->daddr, ipq_->protocol);
}

int ip4_frag_match(inet_frag_queue *q, void *a)
{
	auto *qp = container_of(q, ipq, q);
	auto *arg = (ip4_create_arg *)a;
	return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
	       qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

static void ip4_frag_init(inet_frag_queue *q, void *a)
{
	auto *qp = container_of(q, ipq, q);
	auto *arg = (ip4_create_arg *)a;
	qp->protocol = arg->iph->protocol;
	qp->id = arg->iph->id;
	qp->saddr = arg->iph->saddr;
	qp->daddr = arg->iph->daddr;
	qp->user = arg->user;
	// Holds a reference until ip4_frag_free. The pointer is also null if the peer could not be
	// allocated, and the distance check is then skipped.
	qp->peer = sysctl_ipfrag_max_dist ? inet_getpeer(arg->iph->saddr, 1) : nullptr;
}

static void ip4_frag_free(inet_frag_queue *q)
{
	auto *qp = container_of(q, ipq, q);
	if (qp->peer)
		inet_putpeer(qp->peer);
}

static struct net *frag_net(const inet_frag_queue *q)
{
	return container_of(q->net, netns_ipv4_core, frags)->net;
}

static void ipq_kill(ipq *qp) __requires(&qp->q.lock) { inet_frag_kill(&qp->q, &ip4_frags); }
static void ipq_put(ipq *qp) { inet_frag_put(&qp->q, &ip4_frags); }

static void ip_evictor(struct net *net)
{
	int evicted = inet_frag_evictor(&ipv4_core(net)->frags, &ip4_frags);
	if (evicted)
		IP_ADD_STATS_BH(net, IPSTATS_MIB_REASMFAILS, evicted);
}

static void ip_expire(unsigned long arg)
{
	auto *qp = (ipq *)arg;
	struct net *net = frag_net(&qp->q);

	spin_lock(&qp->q.lock);
	// A fragment may have completed the queue while the timer waited for the lock; then only the
	// timer's reference is dropped.
	if (!(qp->q.last_in & INET_FRAG_COMPLETE)) {
		ipq_kill(qp);
		IP_INC_STATS_BH(net, IPSTATS_MIB_REASMTIMEOUT);
		IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
		// The ICMP error quotes the start of the datagram, so it is sent only if the fragment at
		// offset 0 has arrived.
		if ((qp->q.last_in & INET_FRAG_FIRST_IN) && qp->q.fragments) {
			sk_buff *head = qp->q.fragments;
			// Queued buffers carry no device pointer, only the index kept in iif. The device may
			// have gone since, and then no error is sent.
			net_device *dev = dev_get_by_index(net, qp->iif);
			if (dev) {
				head->dev = dev;
				icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
				dev_put(dev);
			}
		}
	}
	spin_unlock(&qp->q.lock);
	ipq_put(qp);
}

static ipq *ip_find(struct net *net, const iphdr *iph, u32 user)
{
	ip4_create_arg arg{iph, user};
	// Taken before hashing, because the hash uses ip4_frags.rnd and has to fit the table as it
	// stands.
	read_lock(&ip4_frags.lock);
	unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
	inet_frag_queue *q = inet_frag_find(&ipv4_core(net)->frags, &ip4_frags, &arg, hash);
	if (!q) {
		if (net_msg_warn && net_ratelimit())
			printk("<3>ip_frag_create: no memory left !\n");
		return nullptr;
	}
	return container_of(q, ipq, q);
}

static int ip_frag_reasm(ipq *qp, sk_buff *prev, net_device *dev) __requires(&qp->q.lock);

// A queue whose source sent more than ipfrag_max_dist fragments since the
// queue's previous one has fallen too far behind: its missing pieces are
// most likely lost, and an identification that wrapped meanwhile must not
// be glued to the old data.
static bool ip_frag_too_far(ipq *qp) __requires(&qp->q.lock)
{
	inet_peer *peer = qp->peer;
	unsigned int max = (unsigned int)sysctl_ipfrag_max_dist;
	if (!peer || !max)
		return false;
	unsigned int start = qp->rid;
	unsigned int end = (unsigned int)atomic_inc_return(&peer->rid);
	qp->rid = end;
	// The unsigned difference stays right when the counter wraps. With a limit of 64, going from
	// 10 to 74 is accepted and going to 75 is too far. A queue without fragments has nothing to
	// mix up and passes.
	bool far = qp->q.fragments && end - start > max;
	if (far)
		IP_INC_STATS_BH(frag_net(&qp->q), IPSTATS_MIB_REASMFAILS);
	return far;
}

static int ip_frag_reinit(ipq *qp) __requires(&qp->q.lock)
{
	// The emptied queue starts over with a full timeout for the new datagram.
	if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.net->timeout)) {
		// The timer had run out already: it is armed again and holds a
		// reference, which the caller's kill drops.
		atomic_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}
	sk_buff *fp = qp->q.fragments;
	while (fp) {
		sk_buff *xp = fp->next;
		atomic_sub((int)fp->truesize, &qp->q.net->mem);
		kfree_skb(fp);
		fp = xp;
	}
	qp->q.last_in = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	qp->iif = 0;
	return 0;
}

static int ip_frag_queue(ipq *qp, sk_buff *skb) __requires(&qp->q.lock)
{
	int err = -ENOENT;
	if (qp->q.last_in & INET_FRAG_COMPLETE)
		goto err;

	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
		err = ip_frag_reinit(qp);
		if (err) {
			ipq_kill(qp);
			goto err;
		}
	}

	{
		const iphdr *iph = ip_hdr(skb);
		// The header counts in units of 8 bytes: a field of 185 means byte 1480.
		int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
		bool more = ntohs(iph->frag_off) & IP_MF;
		int ihl = iph->ihl * 4;
		int end = offset + (int)skb->len - ihl;
		err = -EINVAL;

		if (!more) {
			// A last fragment ending before data already seen, or a second
			// last fragment with another end, is corrupt.
			if (end < qp->q.len || ((qp->q.last_in & INET_FRAG_LAST_IN) && end != qp->q.len))
				goto err;
			qp->q.last_in |= INET_FRAG_LAST_IN;
			qp->q.len = end;
		} else {
			// Only the last fragment may end off an 8-byte boundary. Any other is cut back, from
			// 1003 to 1000 for example, and a checksum over the full data no longer fits.
			if (end & 7) {
				end &= ~7;
				if (skb->ip_summed != CHECKSUM_UNNECESSARY)
					skb->ip_summed = CHECKSUM_NONE;
			}
			if (end > qp->q.len) {
				// The true end is known once the last fragment is in, so data beyond it is
				// corrupt.
				if (qp->q.last_in & INET_FRAG_LAST_IN)
					goto err;
				qp->q.len = end;
			}
		}
		if (end == offset)
			goto err;

		err = -ENOMEM;
		if (!pskb_pull(skb, (unsigned)ihl))
			goto err;
		// The header sums to zero and may go; cut data leaves a device's
		// sum wrong.
		if ((unsigned)(end - offset) < skb->len && skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (pskb_trim(skb, (unsigned)(end - offset)))
			goto err;

		// The insertion point: after the last fragment starting below us.
		sk_buff *prev = qp->q.fragments_tail;
		sk_buff *next;
		// Fragments mostly arrive in order, so the tail is tried before the list is searched.
		if (!prev || FRAG_CB(prev)->offset < offset) {
			next = nullptr;
		} else {
			prev = nullptr;
			for (next = qp->q.fragments; next; next = next->next) {
				if (FRAG_CB(next)->offset >= offset)
					break;
				prev = next;
			}
		}

		if (prev) {
			// Bytes already held win over the front of the new fragment. If prev covers 0 to 1480
			// and the new one 1400 to 2000, i is 80 and the new one starts at 1480; if nothing
			// remains, it is dropped.
			int i = (FRAG_CB(prev)->offset + (int)prev->len) - offset;
			if (i > 0) {
				offset += i;
				err = -EINVAL;
				if (end <= offset)
					goto err;
				err = -ENOMEM;
				if (!pskb_pull(skb, (unsigned)i))
					goto err;
				if (skb->ip_summed != CHECKSUM_UNNECESSARY)
					skb->ip_summed = CHECKSUM_NONE;
			}
		}

		err = -ENOMEM;
		while (next && FRAG_CB(next)->offset < end) {
			// Towards the later fragments the new data wins. If it ends at 2000 and next starts at
			// 1960 with 500 bytes, next loses 40 and starts at 2000. The list is sorted without
			// overlaps, so the loop can stop there.
			int i = end - FRAG_CB(next)->offset;
			if (i < (int)next->len) {
				if (!pskb_pull(next, (unsigned)i))
					goto err;
				FRAG_CB(next)->offset += i;
				qp->q.meat -= i;
				if (next->ip_summed != CHECKSUM_UNNECESSARY)
					next->ip_summed = CHECKSUM_NONE;
				break;
			}
			// This fragment is covered completely, so it leaves the list, and its bytes leave both
			// meat and the memory count.
			sk_buff *free_it = next;
			next = next->next;
			if (prev)
				prev->next = next;
			else
				qp->q.fragments = next;
			qp->q.meat -= (int)free_it->len;
			atomic_sub((int)free_it->truesize, &qp->q.net->mem);
			kfree_skb(free_it);
		}

		FRAG_CB(skb)->offset = offset;
		skb->next = next;
		if (!next)
			qp->q.fragments_tail = skb;
		if (prev)
			prev->next = skb;
		else
			qp->q.fragments = skb;

		net_device *dev = skb->dev;
		if (dev) {
			qp->iif = dev->ifindex;
			// A queue can outlive the device, so the buffer keeps no pointer to it; the index is
			// enough for ip_expire.
			skb->dev = nullptr;
		}
		qp->q.stamp = skb->tstamp;
		qp->q.meat += (int)skb->len;
		atomic_add((int)skb->truesize, &qp->q.net->mem);
		if (offset == 0)
			qp->q.last_in |= INET_FRAG_FIRST_IN;

		// len is the highest end seen and meat the bytes held without overlap, so once both ends
		// are in, equal values mean there is no hole.
		if (qp->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len)
			return ip_frag_reasm(qp, prev, dev);

		// Moves the queue to the tail of the eviction list as the most recently used one. The
		// buffer now belongs to the queue.
		write_lock(&ip4_frags.lock);
		list_del(&qp->q.lru_list);
		list_add_tail(&qp->q.lru_list, &qp->q.net->lru_list);
		write_unlock(&ip4_frags.lock);
		return -EINPROGRESS;
	}
err:
	kfree_skb(skb);
	return err;
}

// Glues the queue into its first fragment; prev is the fragment before
// the one that completed the datagram, which the caller still holds.
static int ip_frag_reasm(ipq *qp, sk_buff *prev, net_device *dev) __requires(&qp->q.lock)
{
	struct net *net = frag_net(&qp->q);
	sk_buff *head = qp->q.fragments;
	int len, ihlen, err;

	// The queue is finished whether or not the gluing works. The caller's reference keeps qp valid
	// until ip_defrag puts it.
	ipq_kill(qp);

	// The caller's buffer must end up as the whole datagram.
	if (prev) {
		head = prev->next;
		// Say B arrives last between A and C. A clone of B takes its place in the list, B's own
		// buffer is turned into A and becomes the head, and the old A is freed.
		sk_buff *fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto out_nomem;
		fp->next = head->next;
		if (!fp->next)
			qp->q.fragments_tail = fp;
		prev->next = fp;

		skb_morph(head, qp->q.fragments);
		head->next = qp->q.fragments->next;
		kfree_skb(qp->q.fragments);
		qp->q.fragments = head;
	}

	BUG_ON(!head);
	BUG_ON(FRAG_CB(head)->offset != 0);

	ihlen = (int)ip_hdrlen(head);
	len = ihlen + qp->q.len;
	err = -E2BIG;
	// Offset and length together can exceed what the 16-bit total length can hold: byte 65528 plus
	// 100 bytes and a 20-byte header makes 65648.
	if (len > 65535)
		goto out_oversize;

	// The header and the fragment list are about to be written, and a clone would share both.
	if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
		goto out_nomem;

	// The head's fragment list is needed for the other fragments, so an existing one moves to an
	// empty buffer placed right behind it.
	if (skb_has_frags(head)) {
		sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
		if (!clone)
			goto out_nomem;
		clone->next = head->next;
		head->next = clone;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_shinfo(head)->frag_list = nullptr;
		int plen = 0;
		for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += (int)skb_shinfo(head)->frags[i].size;
		// What is left after the page fragments is the length of the moved list. With a data_len
		// of 2500 and 1000 bytes in pages, the new buffer takes over 1500.
		clone->len = clone->data_len = head->data_len - (unsigned)plen;
		head->data_len -= clone->len;
		head->len -= clone->len;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		atomic_add((int)clone->truesize, &qp->q.net->mem);
	}

	skb_shinfo(head)->frag_list = head->next;
	// Brings back the IP header that ip_frag_queue pulled off; the first fragment's header serves
	// the whole datagram.
	skb_push(head, (unsigned)(head->data - skb_network_header(head)));
	atomic_sub((int)head->truesize, &qp->q.net->mem);

	for (sk_buff *fp = head->next; fp; fp = fp->next) {
		head->data_len += fp->len;
		head->len += fp->len;
		// The sums can be added up only if all pieces carry the same kind; one mismatch drops the
		// sum for the whole datagram.
		if (head->ip_summed != fp->ip_summed)
			head->ip_summed = CHECKSUM_NONE;
		else if (head->ip_summed == CHECKSUM_COMPLETE)
			head->csum = csum_add(head->csum, fp->csum);
		head->truesize += fp->truesize;
		atomic_sub((int)fp->truesize, &qp->q.net->mem);
	}

	head->next = nullptr;
	head->dev = dev;
	head->tstamp = qp->q.stamp;

	{
		iphdr *iph = ip_hdr(head);
		iph->frag_off = 0;
		iph->tot_len = htons((u16)len);
	}
	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMOKS);
	// The buffers now hang off head, so the queue must forget them before it is released.
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	return 0;

out_nomem:
	if (net_msg_warn && net_ratelimit())
		printk("<3>IP: queue_glue: no memory for gluing queue %p\n", qp);
	err = -ENOMEM;
	goto out_fail;
out_oversize:
	if (net_ratelimit())
		printk("<6>Oversized IP packet from %pI4.\n", &qp->saddr);
out_fail:
	// The fragments stay linked to the queue, the caller's buffer among them, so the buffer is not
	// freed here.
	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
	return err;
}

// On 0 the caller's buffer holds the whole datagram. After any other result the caller must not
// touch it: it was queued or freed.
int ip_defrag(sk_buff *skb, u32 user)
{
	struct net *net = skb->dev ? dev_net(skb->dev) : dev_net(skb_dst(skb)->dev);
	netns_ipv4_core *core = ipv4_core(net);

	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMREQDS);
	if (atomic_read(&core->frags.mem) > core->frags.high_thresh)
		ip_evictor(net);

	ipq *qp = ip_find(net, ip_hdr(skb), user);
	if (qp) {
		spin_lock(&qp->q.lock);
		int ret = ip_frag_queue(qp, skb);
		spin_unlock(&qp->q.lock);
		ipq_put(qp);
		return ret;
	}
	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}
EXPORT_SYMBOL(ip_defrag);

int ip_frag_nqueues(struct net *net) { return ipv4_core(net)->frags.nqueues; }
int ip_frag_mem(struct net *net) { return atomic_read(&ipv4_core(net)->frags.mem); }

void ipfrag_init_net(netns_frags *nf)
{
	// Limits in bytes, 262144 and 196608. ip_defrag starts evicting once the memory in use exceeds
	// the upper one.
	nf->high_thresh = 256 * 1024;
	nf->low_thresh = 192 * 1024;
	nf->timeout = 30 * HZ;
	inet_frags_init_net(nf);
}

void ipfrag_exit_net(netns_frags *nf) { inet_frags_exit_net(nf, &ip4_frags); }

void ipfrag_init(void)
{
	ip4_frags.hashfn = ip4_hashfn;
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.skb_free = nullptr;
	// Queues are allocated at the size of ipq, which is what lets the callbacks get from the
	// embedded q back to the full record.
	ip4_frags.qsize = sizeof(ipq);
	ip4_frags.match = ip4_frag_match;
	ip4_frags.frag_expire = ip_expire;
	// Passed by address, so the table can see later changes of the setting.
	ip4_frags.secret_interval = &sysctl_ipfrag_secret_interval;
	inet_frags_init(&ip4_frags);
}
