// Walking a neighbour table for a /proc listing: the table's entries of
// the reader's namespace, then its proxy entries, with the table's read
// lock held from the listing's start to its stop.
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "vorix/netdevice.h"
#include "vorix/seq_file.h"

namespace {

neigh_seq_state *seq_state(seq_file *seq) { return (neigh_seq_state *)seq->private_; }

bool neigh_listed(const neigh_seq_state *state, struct net *net, const neighbour *n)
{
	if (!net_eq(dev_net(n->dev), net))
		return false;
	return !((state->flags & NEIGH_SEQ_SKIP_NOARP) && (neigh_nud_hint(n) & NUD_NOARP));
}

// The first listed entry from bucket state->bucket on, starting after n
// (or at the bucket's head when n is null).
neighbour *neigh_scan(seq_file *seq, neighbour *n) __requires_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_state *state = seq_state(seq);
	struct net *net = seq_state(seq)->net;
	n = n ? n->next : nullptr;
	for (;;) {
		for (; n; n = n->next)
			if (neigh_listed(state, net, n))
				return n;
		if (state->bucket >= neigh_seq_table(seq)->hash_mask)
			return nullptr;
		n = neigh_seq_table(seq)->hash_buckets[++state->bucket];
	}
}

neighbour *neigh_get_first(seq_file *seq) __requires_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_state *state = seq_state(seq);
	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	state->bucket = 0;
	neighbour *n = neigh_seq_table(seq)->hash_buckets[0];
	if (n && neigh_listed(state, seq_state(seq)->net, n))
		return n;
	return neigh_scan(seq, n);
}

pneigh_entry *pneigh_scan(seq_file *seq, pneigh_entry *pn) __requires_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_state *state = seq_state(seq);
	struct net *net = seq_state(seq)->net;
	pn = pn ? pn->next : nullptr;
	for (;;) {
		for (; pn; pn = pn->next)
			if (net_eq(pn->net, net))
				return pn;
		if (state->bucket >= PNEIGH_HASHMASK)
			return nullptr;
		pn = neigh_seq_table(seq)->phash_buckets[++state->bucket];
	}
}

pneigh_entry *pneigh_get_first(seq_file *seq) __requires_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_state *state = seq_state(seq);
	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	state->bucket = 0;
	pneigh_entry *pn = neigh_seq_table(seq)->phash_buckets[0];
	if (pn && net_eq(pn->net, seq_state(seq)->net))
		return pn;
	return pneigh_scan(seq, pn);
}

// The entry after v in listing order: table entries, then proxies.
void *neigh_advance(seq_file *seq, void *v) __requires_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_state *state = seq_state(seq);
	if (v == SEQ_START_TOKEN) {
		if (neighbour *n = neigh_get_first(seq))
			return n;
	} else if (state->flags & NEIGH_SEQ_IS_PNEIGH) {
		return pneigh_scan(seq, (pneigh_entry *)v);
	} else if (neighbour *n = neigh_scan(seq, (neighbour *)v)) {
		return n;
	}
	if (state->flags & NEIGH_SEQ_NEIGH_ONLY)
		return nullptr;
	return pneigh_get_first(seq);
}

} // namespace

extern "C" {

void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int neigh_seq_flags)
	__acquires_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_state *state = seq_state(seq);
	state->tbl = tbl;
	state->bucket = 0;
	state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
	read_lock_bh(&neigh_seq_table(seq)->lock);
	void *v = SEQ_START_TOKEN;
	for (loff_t i = 0; v && i < *pos; i++)
		v = neigh_advance(seq, v);
	return v;
}

void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos) __requires_shared(neigh_seq_table(seq)->lock)
{
	++*pos;
	return neigh_advance(seq, v);
}

neigh_table *neigh_seq_table(seq_file *seq) { return seq_state(seq)->tbl; }

void neigh_seq_stop(seq_file *seq, void *) __releases_shared(neigh_seq_table(seq)->lock)
{
	read_unlock_bh(&neigh_seq_table(seq)->lock);
}

} // extern "C"
