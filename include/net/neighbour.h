#pragma once
// The neighbour cache: protocol address on a device to link-layer
// address, each entry running its reachability state machine, with the
// output functions destination entries send through, per-device
// parameter sets, garbage collection and proxy entries.
#include "net/dst.h"
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/neighbour_abi.h"
#include "vorix/rcupdate.h"
#include "vorix/seqlock.h"
#include "vorix/jiffies.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

struct net;
struct net_device;
struct neighbour;
struct neigh_table;
struct proc_dir_entry;

#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER 0x40000000
#define NEIGH_UPDATE_F_ADMIN 0x80000000

#define MAX_ADDR_LEN 32

struct neigh_parms {
	struct net *net;
	net_device *dev;
	neigh_parms *next;
	int (*neigh_setup)(neighbour *);
	void (*neigh_cleanup)(neighbour *);
	neigh_table *tbl;
	void *sysctl_table;
	int dead;
	atomic_t refcnt;
	struct rcu_head rcu_head;
	int base_reachable_time;
	int retrans_time;
	int gc_staletime;
	int reachable_time;
	int delay_probe_time;
	int queue_len;
	int ucast_probes;
	int app_probes;
	int mcast_probes;
	int anycast_delay;
	int proxy_delay;
	int proxy_qlen;
	int locktime;
};

struct neigh_statistics {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards;
};

#define HH_DATA_LEN 64
// A cached header sits at the end of a 16-byte-aligned area, so that the
// aligned copy in front of a packet ends exactly at its network header.
#define HH_DATA_MOD 16
#define HH_DATA_OFF(len) (HH_DATA_MOD - ((((len) - 1) & (HH_DATA_MOD - 1)) + 1))

struct hh_cache {
	hh_cache *hh_next;
	atomic_t hh_refcnt;
	u16 hh_type;  // network order
	u16 hh_len;
	int (*hh_output)(sk_buff *skb);
	seqlock_t hh_lock;
	unsigned char hh_data[HH_DATA_LEN] __guarded_by(hh_lock.lock);
};

struct neigh_ops {
	int family;
	void (*solicit)(neighbour *, sk_buff *);
	void (*error_report)(neighbour *, sk_buff *);
	int (*output)(sk_buff *);
	int (*connected_output)(sk_buff *);
	int (*hh_output)(sk_buff *);
	int (*queue_xmit)(sk_buff *);
};

// tbl, parms, dev, type, ops and the key are set by the constructor
// before the table lists the entry.
struct neighbour {
	neighbour *next; // under tbl->lock (a record the analysis sees only later)
	neigh_table *tbl;
	neigh_parms *parms;
	net_device *dev;
	// Stamps of the last send and the last confirmation, stored without
	// the lock by the paths that see them; read as ages.
	unsigned long used;
	unsigned long confirmed;
	unsigned long updated __guarded_by(lock);
	u8 flags __guarded_by(lock);
	u8 nud_state __guarded_by(lock);
	u8 type;
	u8 dead __guarded_by(lock);
	atomic_t probes;
	rwlock_t lock;
	unsigned char ha[MAX_ADDR_LEN] __guarded_by(lock);
	hh_cache *hh __guarded_by(lock);
	atomic_t refcnt;
	int (*output)(sk_buff *skb) __guarded_by(lock);
	sk_buff_head arp_queue; // under lock, in place of its own (skb_queue_covered)
	timer_list timer;
	const neigh_ops *ops;
	u8 primary_key[];
};

struct pneigh_entry {
	pneigh_entry *next;
	struct net *net;
	net_device *dev;
	u8 flags;
	u8 key[];
};

#define PNEIGH_HASHMASK 0xF

__BEGIN_C
extern rwlock_t neigh_tbl_lock;
__END_C
// The family's callbacks, sizes, id and slab are set before the table is
// registered; the collection limits are set by netlink under lock.
struct neigh_table {
	neigh_table *next __guarded_by(neigh_tbl_lock);
	int family;
	int entry_size;
	int key_len;
	u32 (*hash)(const void *pkey, const net_device *, u32 hash_rnd);
	int (*constructor)(neighbour *);
	int (*pconstructor)(pneigh_entry *);
	void (*pdestructor)(pneigh_entry *);
	void (*proxy_redo)(sk_buff *skb);
	const char *id;
	neigh_parms parms;
	int gc_interval __guarded_by(lock);
	int gc_thresh1 __guarded_by(lock);
	int gc_thresh2 __guarded_by(lock);
	int gc_thresh3 __guarded_by(lock);
	unsigned long last_flush __guarded_by(lock);
	delayed_work gc_work;
	timer_list proxy_timer;
	sk_buff_head proxy_queue;
	atomic_t entries;
	rwlock_t lock;
	unsigned long last_rand __guarded_by(lock);
	kmem_cache *kmem_cachep;
	neigh_statistics *stats;  // one per processor
	neighbour **hash_buckets __guarded_by(lock);
	unsigned int hash_mask __guarded_by(lock);
	u32 hash_rnd __guarded_by(lock);
	pneigh_entry **phash_buckets __guarded_by(lock);
	proc_dir_entry *pde;
};

// A proxied request's due time, kept in the packet's control buffer.
struct neighbour_cb {
	unsigned long sched_next;
	unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((neighbour_cb *)(skb)->cb)

#define NEIGH_CACHE_STAT_INC(tbl, field) ((tbl)->stats[raw_smp_processor_id()].field++)

struct sysctl_table;

__BEGIN_C
void neigh_table_init(neigh_table *tbl);
void neigh_table_init_no_netlink(neigh_table *tbl);
int neigh_table_clear(neigh_table *tbl);
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *neigh_lookup_nodev(neigh_table *tbl, struct net *net, const void *pkey);
neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev);
void neigh_destroy(neighbour *neigh);
int __neigh_event_send(neighbour *neigh, sk_buff *skb);
[[nodiscard]] int neigh_update(neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags);
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
int neigh_ifdown(neigh_table *tbl, net_device *dev);
[[nodiscard]] int neigh_resolve_output(sk_buff *skb);
[[nodiscard]] int neigh_connected_output(sk_buff *skb);
[[nodiscard]] int neigh_compat_output(sk_buff *skb);
neighbour *neigh_event_ns(neigh_table *tbl, const u8 *lladdr, void *saddr, net_device *dev);
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, sk_buff *skb);
pneigh_entry *pneigh_lookup(neigh_table *tbl, struct net *net, const void *key, net_device *dev, int creat);
pneigh_entry *__pneigh_lookup(neigh_table *tbl, struct net *net, const void *key, net_device *dev)
	__requires_shared(tbl->lock);
[[nodiscard]] int pneigh_delete(neigh_table *tbl, struct net *net, const void *key, net_device *dev);
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie);

// A /proc listing of a table (seq_open_net with this as the private area).
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004
struct neigh_seq_state {
	struct net *net;	/* as seq_net_private */
	neigh_table *tbl;
	unsigned int bucket;
	unsigned int flags;
};
struct seq_file;
// A listing holds its table's read lock from its start to its stop; the
// start records the table that neigh_seq_table then names.
neigh_table *neigh_seq_table(seq_file *seq);
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int neigh_seq_flags)
	__acquires_shared(neigh_seq_table(seq)->lock);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos) __requires_shared(neigh_seq_table(seq)->lock);
void neigh_seq_stop(seq_file *seq, void *v) __releases_shared(neigh_seq_table(seq)->lock);
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *)) __requires(tbl->lock);
void hh_cache_put(hh_cache *hh);

// The configuration side: notifications and the table registry walk.
void neigh_update_notify(neighbour *neigh);
void neigh_delete_notify(neighbour *neigh);
void neigh_stat_create(neigh_table *tbl);
void neigh_stat_remove(neigh_table *tbl);
// The parameter set's directory net/<p_name>/neigh/<device or "default">;
// handler and strategy, when given, serve the four timing files.
[[nodiscard]] int neigh_sysctl_register(net_device *dev, neigh_parms *p, int p_id, int pdev_id, const char *p_name,
			  int (*handler)(sysctl_table *, int, void *, size_t *, loff_t *),
			  int (*strategy)(sysctl_table *, void *, size_t *, void *, size_t));
void neigh_sysctl_unregister(neigh_parms *p);
extern neigh_table *neigh_tables __guarded_by(neigh_tbl_lock);
__END_C

static inline void neigh_release(neighbour *neigh)
{
	if (atomic_dec_and_test(&neigh->refcnt))
		neigh_destroy(neigh);
}

static inline neighbour *neigh_clone(neighbour *neigh)
{
	if (neigh)
		atomic_inc(&neigh->refcnt);
	return neigh;
}

static inline void neigh_hold(neighbour *neigh) { atomic_inc(&neigh->refcnt); }

static inline void neigh_confirm(neighbour *neigh)
{
	if (neigh)
		neigh->confirmed = jiffies;
}

// The state without the entry's lock, for a test that a stale answer only
// sends down the slower path (which looks again under the lock) or makes
// a report or a choice that a change just after would have made stale too.
static inline u8 neigh_nud_hint(const neighbour *n) __no_lock_analysis { return READ_ONCE(n->nud_state); }
// When the entry last changed, for the same kind of test.
static inline unsigned long neigh_updated_hint(const neighbour *n) __no_lock_analysis { return READ_ONCE(n->updated); }
// The state of an entry its constructor is filling in: its table does not
// list it yet, so no other path reaches it.
static inline u8 &neigh_nud_unseen(neighbour *n) __no_lock_analysis { return n->nud_state; }
// The entry's send function without its lock, for a send: it is swapped
// whole, and a packet that takes the one just replaced is still resolved
// or sent for a state the entry was in a moment ago.
static inline int (*neigh_output_snapshot(const neighbour *n))(sk_buff *) __no_lock_analysis
{
	return READ_ONCE(n->output);
}
// The send function of an entry its constructor is filling in.
static inline void neigh_output_set_unseen(neighbour *n, int (*output)(sk_buff *)) __no_lock_analysis
{
	n->output = output;
}

static inline int neigh_event_send(neighbour *neigh, sk_buff *skb)
{
	neigh->used = jiffies;
	if (!(neigh_nud_hint(neigh) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(neigh, skb);
	return 0;
}

static inline void neigh_parms_put(neigh_parms *parms)
{
	if (atomic_dec_and_test(&parms->refcnt))
		kfree(parms);
}

// A sender that knows its peer answered (MSG_CONFIRM) keeps the next
// hop's entry reachable without a probe.
static inline void dst_confirm(dst_entry *dst)
{
	if (dst && dst->neighbour)
		dst->neighbour->confirmed = jiffies;
}
