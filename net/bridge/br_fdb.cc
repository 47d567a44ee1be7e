// The forwarding table: addresses learned behind each port, the local
// entries of the bridge's own ports, ageing and the record dump.
#include "net/bridge/br_private.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/jhash.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"

namespace {

kmem_cache *br_fdb_cache;
// Mixed into each hash, so the spread over the buckets differs from one start to the next.
u32 fdb_salt;

// The mask reaches every bucket only if BR_HASH_SIZE is a power of two.
inline int br_mac_bucket(const u8 *mac) { return (int)(br_mac_hash(mac) & (BR_HASH_SIZE - 1)); }

inline bool same_addr(const u8 *a, const u8 *b) { return !memcmp(a, b, ETH_ALEN); }

fdb_entry *fdb_of(hlist_node *n) { return hlist_entry(n, fdb_entry, hlist); }

// Runs after a grace period, when no lockless reader can still hold the entry. br_deinit waits for
// these callbacks with rcu_barrier before the cache is destroyed.
void fdb_rcu_free(rcu_head *head)
{
	kmem_cache_free(br_fdb_cache, container_of(head, fdb_entry, rcu));
}

// Caller holds hash_lock.
void fdb_delete(fdb_entry *f)
{
	// The entry keeps its next pointer, so a reader standing on it can walk on to the rest of the
	// chain.
	hlist_del_rcu(&f->hlist);
	call_rcu(&f->rcu, fdb_rcu_free);
}

// Serves lockless readers inside an RCU read section as well as writers that hold hash_lock.
fdb_entry *fdb_find(hlist_head *head, const u8 *addr)
{
	for (hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next))
		if (same_addr(fdb_of(n)->addr, addr))
			return fdb_of(n);
	return nullptr;
}

// Caller holds hash_lock, hence the atomic allocation, and has made sure that the address is not
// in the chain. Local entries are also static, which exempts them from ageing and flushing.
fdb_entry *fdb_create(hlist_head *head, bridge_port *source, const u8 *addr, bool is_local)
{
	auto *f = (fdb_entry *)kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC);
	if (!f)
		return nullptr;
	memcpy(f->addr, addr, ETH_ALEN);
	f->dst = source;
	f->local_entry = is_local;
	f->static_entry = is_local;
	f->last_used = jiffies;
	// Linked last, so a lockless reader never meets a half-filled entry.
	hlist_add_head_rcu(&f->hlist, head);
	return f;
}

int fdb_insert(bridge *br, bridge_port *source, const u8 *addr)
{
	hlist_head *head = &br->hash[br_mac_bucket(addr)];
	if (!is_valid_ether(addr))
		return -EINVAL;
	if (fdb_entry *f = fdb_find(head, addr)) {
		// Two ports may share one address. The entry stays with the first of them, which is why
		// the removal paths look for another port before deleting it.
		if (f->local_entry)
			return 0;
		printk(KERN_WARNING "%s adding interface with same address as a received packet\n", source->dev->name);
		// A learnt entry would send frames for this address out of a port, so a local one takes
		// its place.
		fdb_delete(f);
	}
	return fdb_create(head, source, addr, true) ? 0 : -ENOMEM;
}

// Another port of the bridge with this address, if any.
bridge_port *other_port_with(bridge *br, const bridge_port *p, const u8 *addr)
{
	bridge_port *op;
	list_for_each_entry(op, &br->ports, list)
		if (op != p && same_addr(netdev_dev_addr_hint(op->dev), addr))
			return op;
	return nullptr;
}

// The state is read without the bridge lock and may be stale at once; br_fdb_update therefore asks
// again under hash_lock before it writes.
bool port_learns(const bridge_port *p)
{
	u8 state = br_port_state_hint(p);
	return state == BR_STATE_LEARNING || state == BR_STATE_FORWARDING;
}

} // namespace

extern "C" {

// The last four bytes of the address go in. For 52:54:00:12:34:56 these are 00:12:34:56, so
// addresses that differ only in the first two bytes share a bucket.
u32 br_mac_hash(const u8 *mac)
{
	u32 key;
	memcpy(&key, mac + 2, 4);
	u32 a = key + JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = fdb_salt;
	__jhash_mix(a, b, c);
	return c;
}

// Entries already in a table are not rehashed. After a change of salt, lookups would search other
// buckets and miss them.
void br_fdb_set_salt(u32 salt) { fdb_salt = salt; }

int br_fdb_init(void)
{
	br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(fdb_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!br_fdb_cache)
		return -ENOMEM;
	get_random_bytes(&fdb_salt, sizeof(fdb_salt));
	return 0;
}

void br_fdb_fini(void) { kmem_cache_destroy(br_fdb_cache); }

// Caller is in an RCU read section and may use the result only within it. An expired entry counts
// as missing although br_fdb_cleanup has not removed it yet.
fdb_entry *__br_fdb_get(bridge *br, const u8 *addr)
{
	fdb_entry *f = fdb_find(&br->hash[br_mac_bucket(addr)], addr);
	if (f && has_expired(br, f))
		return nullptr;
	return f;
}

void br_fdb_update(bridge *br, bridge_port *source, const u8 *addr)
{
	// With a hold time of zero an entry would expire at once, so nothing is learnt.
	if (hold_time(br) == 0)
		return;
	if (!port_learns(source))
		return;
	hlist_head *head = &br->hash[br_mac_bucket(addr)];
	fdb_entry *f = fdb_find(head, addr);
	if (f) {
		// The source is an address of the bridge's own ports, a sign of a loop or a duplicate
		// address. The local entry must not move to the port the frame came in on.
		if (f->local_entry) {
			if (net_ratelimit())
				printk(KERN_WARNING "%s: received packet with own address as source address\n",
				       source->dev->name);
			return;
		}
		// The usual case, a known station on its known port, costs one store and no lock.
		if (READ_ONCE(f->dst) == source) {
			WRITE_ONCE(f->last_used, jiffies);
			return;
		}
		// A move is checked as a creation is, below.
		spin_lock(&br->hash_lock);
		if (port_learns(source)) {
			WRITE_ONCE(f->dst, source);
			WRITE_ONCE(f->last_used, jiffies);
		}
		spin_unlock(&br->hash_lock);
		return;
	}
	// The search is repeated under the lock because another CPU may have learnt the same address
	// since the first one. A failed allocation is ignored: a later frame can teach the address
	// again.
	spin_lock(&br->hash_lock);
	// A port being removed is disabled before its entries are deleted
	// under this lock: one learnt onto it now would outlive the port.
	if (port_learns(source) && !fdb_find(head, addr))
		(void)fdb_create(head, source, addr, false);
	spin_unlock(&br->hash_lock);
}

int br_fdb_insert(bridge *br, bridge_port *source, const u8 *addr)
{
	spin_lock_bh(&br->hash_lock);
	int ret = fdb_insert(br, source, addr);
	spin_unlock_bh(&br->hash_lock);
	return ret;
}

// Finds the local entry this port owns, hands it to another port with the same address or deletes
// it, then adds the new address. If the old address is shared and its entry belongs to another
// port, nothing is found and only the insertion happens.
void br_fdb_changeaddr(bridge_port *p, const u8 *newaddr)
{
	bridge *br = p->br;
	spin_lock_bh(&br->hash_lock);
	for (int i = 0; i < BR_HASH_SIZE; i++) {
		for (hlist_node *n = br->hash[i].first; n; n = n->next) {
			fdb_entry *f = fdb_of(n);
			if (f->dst != p || !f->local_entry)
				continue;
			if (bridge_port *op = other_port_with(br, p, f->addr))
				f->dst = op;
			else
				fdb_delete(f);
			// Leaving both loops here also means that n is not followed after its entry was
			// deleted.
			goto insert;
		}
	}
insert:
	(void)fdb_insert(br, p, newaddr);
	spin_unlock_bh(&br->hash_lock);
}

// With do_all zero, static entries stay. A local entry passes to another port with the same
// address: if eth0 and eth1 share one, removing eth0 leaves the entry with eth1.
void br_fdb_delete_by_port(bridge *br, const bridge_port *p, int do_all)
{
	spin_lock_bh(&br->hash_lock);
	for (int i = 0; i < BR_HASH_SIZE; i++) {
		hlist_node *n = br->hash[i].first;
		while (n) {
			fdb_entry *f = fdb_of(n);
			// The next node is taken first, since the entry may be deleted below.
			n = n->next;
			if (f->dst != p)
				continue;
			if (f->static_entry && !do_all)
				continue;
			if (f->local_entry) {
				if (bridge_port *op = other_port_with(br, p, f->addr)) {
					f->dst = op;
					continue;
				}
			}
			fdb_delete(f);
		}
	}
	spin_unlock_bh(&br->hash_lock);
}

void br_fdb_flush(bridge *br)
{
	spin_lock_bh(&br->hash_lock);
	for (int i = 0; i < BR_HASH_SIZE; i++) {
		hlist_node *n = br->hash[i].first;
		while (n) {
			fdb_entry *f = fdb_of(n);
			n = n->next;
			if (!f->static_entry)
				fdb_delete(f);
		}
	}
	spin_unlock_bh(&br->hash_lock);
}

// Timer handler; data is the bridge pointer. It deletes what has expired and arms itself again for
// the earliest expiry left, or for one forward delay ahead if that is sooner.
void br_fdb_cleanup(unsigned long data)
{
	auto *br = (bridge *)data;
	unsigned long delay = hold_time(br);
	unsigned long now = jiffies;
	unsigned long next = now + br_forward_delay_hint(br);
	spin_lock(&br->hash_lock);
	for (int i = 0; i < BR_HASH_SIZE; i++) {
		hlist_node *n = br->hash[i].first;
		while (n) {
			fdb_entry *f = fdb_of(n);
			n = n->next;
			if (f->static_entry)
				continue;
			// With a hold time of 300 s, an entry last used 299 s ago expires in 1 s. Next becomes
			// now + 1 s, and the timer is set for 1.25 s, rounded to a whole second.
			unsigned long t = f->last_used + delay;
			if (time_before_eq(t, now))
				fdb_delete(f);
			else if (time_before(t, next))
				next = t;
		}
	}
	spin_unlock(&br->hash_lock);
	mod_timer(&br->gc_timer, round_jiffies(next + HZ / 4));
}

// Fills at most maxnum records and returns their number; buf must have room for all of them. The
// table can change between two calls, so a dump in pieces may miss or repeat entries.
int br_fdb_fillbuf(bridge *br, void *buf, unsigned long maxnum, unsigned long skip)
{
	auto *fe = (__fdb_entry *)buf;
	int num = 0;
	unsigned long now = jiffies;
	memset(buf, 0, maxnum * sizeof(__fdb_entry));
	rcu_read_lock();
	for (int i = 0; i < BR_HASH_SIZE; i++) {
		for (hlist_node *n = rcu_dereference(br->hash[i].first); n; n = rcu_dereference(n->next)) {
			if ((unsigned long)num >= maxnum)
				goto out;
			fdb_entry *f = fdb_of(n);
			if (has_expired(br, f))
				continue;
			// Expired entries were passed over above and do not count towards skip.
			if (skip) {
				--skip;
				continue;
			}
			// Read once, because br_fdb_update may move the entry meanwhile and both halves of the
			// number must come from one port. Port 300 is 0x12c: 0x2c goes to port_no, 0x01 to
			// port_hi.
			bridge_port *dst = READ_ONCE(f->dst);
			memcpy(fe->mac_addr, f->addr, ETH_ALEN);
			fe->port_no = (u8)dst->port_no;
			fe->port_hi = (u8)(dst->port_no >> 8);
			fe->is_local = f->local_entry;
			// A frame on another CPU may refresh the entry after the
			// clock was read: seen just now, not ages ago.
			unsigned long used = READ_ONCE(f->last_used);
			if (!f->static_entry && time_after(now, used))
				fe->ageing_timer_value = (u32)br_jiffies_to_ticks(now - used);
			++fe;
			++num;
		}
	}
out:
	rcu_read_unlock();
	return num;
}

} // extern "C"
