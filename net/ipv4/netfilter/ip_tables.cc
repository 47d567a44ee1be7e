// IPv4 rule tables: checking and linking a rule blob handed in by a user
// program, the walk of a table's rules for each packet, and the socket
// options that read and replace tables and their counters.
#include "net/netfilter/ip_tables.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/bottom_half.h"
#include "vorix/capability.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/icmp.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

extern "C" {

#define IPT_ENTRY_MIN (sizeof(ipt_entry) + sizeof(xt_entry_target))
#define IPT_STD_TARGET_SIZE XT_ALIGN(sizeof(xt_standard_target))

static inline ipt_entry *get_entry(void *base, unsigned int offset) { return (ipt_entry *)((char *)base + offset); }

static inline unsigned int this_cpu(void) { return (unsigned int)raw_smp_processor_id(); }

// Nested walks on one processor (a target that sends a packet) take the
// lock only once: a count decides, which the analysis cannot follow.
static inline void xt_info_rdlock_bh(void) __no_lock_analysis
{
	local_bh_disable();
	xt_info_lock *lock = &xt_info_locks[this_cpu()];
	if (lock->readers++ == 0)
		spin_lock(&lock->lock);
}

// Outside the analysis: drops the lock only when the count falls to none.
static inline void xt_info_rdunlock_bh(void) __no_lock_analysis
{
	xt_info_lock *lock = &xt_info_locks[this_cpu()];
	if (--lock->readers == 0)
		spin_unlock(&lock->lock);
	local_bh_enable();
}

static bool unconditional(const ipt_ip *ip)
{
	static const ipt_ip uncond = {};
	return memcmp(ip, &uncond, sizeof(uncond)) == 0;
}

static bool ifname_matches(const char *dev, const char *name, const unsigned char *mask)
{
	u64 d[2], n[2], m[2];
	memcpy(d, dev, 16);
	memcpy(n, name, 16);
	memcpy(m, mask, 16);
	return (((d[0] ^ n[0]) & m[0]) | ((d[1] ^ n[1]) & m[1])) == 0;
}

#define FWINV(bool_, invflg) ((bool_) ^ !!(ipinfo->invflags & (invflg)))

static bool ip_packet_match(const iphdr *ip, const char *indev, const char *outdev, const ipt_ip *ipinfo,
			    int isfrag)
{
	if (FWINV((ip->saddr & ipinfo->smsk) != ipinfo->src, IPT_INV_SRCIP) ||
	    FWINV((ip->daddr & ipinfo->dmsk) != ipinfo->dst, IPT_INV_DSTIP))
		return false;
	if (FWINV(!ifname_matches(indev, ipinfo->iniface, ipinfo->iniface_mask), IPT_INV_VIA_IN))
		return false;
	if (FWINV(!ifname_matches(outdev, ipinfo->outiface, ipinfo->outiface_mask), IPT_INV_VIA_OUT))
		return false;
	if (ipinfo->proto && FWINV(ip->protocol != ipinfo->proto, IPT_INV_PROTO))
		return false;
	if ((ipinfo->flags & IPT_F_FRAG) && FWINV(!isfrag, IPT_INV_FRAG))
		return false;
	return true;
}

static unsigned int ipt_error(sk_buff *, const xt_target_param *par)
{
	if (net_ratelimit())
		printk("ip_tables: error: `%s'\n", (const char *)par->targinfo);
	return NF_DROP;
}

static void log_acl(const char *what, const iphdr *ip)
{
	if (!net_ratelimit())
		return;
	const u8 *s = (const u8 *)&ip->saddr, *d = (const u8 *)&ip->daddr;
	printk("ACL %s  %u.%u.%u.%u --> %u.%u.%u.%u\n", what, s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
}

unsigned int ipt_do_table(sk_buff *skb, unsigned int hook, const net_device *in, const net_device *out,
			  xt_table *table)
{
	static const char nulldevname[IFNAMSIZ_XT] __attribute__((aligned(8))) = {};
	bool hotdrop = false;
	unsigned int verdict = NF_DROP;
	const iphdr *ip = ip_hdr(skb);
	const char *indev = in ? in->name : nulldevname;
	const char *outdev = out ? out->name : nulldevname;
	xt_match_param mtpar = {
		.in = in,
		.out = out,
		.fragoff = ntohs(ip->frag_off) & IP_OFFSET,
		.thoff = ip_hdrlen(skb),
		.hooknum = hook,
		.family = NFPROTO_IPV4,
		.hotdrop = &hotdrop,
	};
	xt_target_param tgpar = {.in = in, .out = out, .hooknum = hook, .family = NFPROTO_IPV4};

	xt_info_rdlock_bh();
	const xt_table_info *priv = __atomic_load_n(&table->priv, __ATOMIC_ACQUIRE);
	void *table_base = priv->entries[this_cpu()];
	ipt_entry *e = get_entry(table_base, priv->hook_entry[hook]);
	ipt_entry *back = get_entry(table_base, priv->underflow[hook]);

	do {
		if (!ip_packet_match(ip, indev, outdev, &e->ip, mtpar.fragoff)) {
		no_match:
			e = get_entry(e, e->next_offset);
			continue;
		}
		for (unsigned int off = sizeof(ipt_entry); off < e->target_offset;) {
			xt_entry_match *m = (xt_entry_match *)((char *)e + off);
			mtpar.match = m->u.kernel.match;
			mtpar.matchinfo = m->data;
			if (!m->u.kernel.match->match(skb, &mtpar))
				goto no_match;
			off += m->u.match_size;
		}
		// A match that dropped the packet has the rule neither count nor
		// act on it; looked at once here, off the per-match path.
		if (hotdrop)
			break;
		e->counters.pcnt++;
		e->counters.bcnt += ntohs(ip->tot_len);

		const xt_entry_target *t = ipt_get_target_c(e);
		if (!t->u.kernel.target->target) {
			int v = ((const xt_standard_target *)t)->verdict;
			if (v == -NF_DROP - 1) {
				if (e->log_flag)
					log_acl("DENIED", ip);
				verdict = NF_DROP;
				break;
			}
			if (e->log_flag)
				log_acl("PERMIT", ip);
			if (v < 0) {
				if (v != XT_RETURN) {
					verdict = (unsigned int)(-v) - 1;
					break;
				}
				e = back;
				back = get_entry(table_base, back->comefrom);
				continue;
			}
			ipt_entry *next = get_entry(e, e->next_offset);
			if ((char *)table_base + v != (char *)next && !(e->ip.flags & IPT_F_GOTO)) {
				// Remember where a return comes back to.
				next->comefrom = (u32)((char *)back - (char *)table_base);
				back = next;
			}
			e = get_entry(table_base, (unsigned int)v);
		} else {
			tgpar.target = t->u.kernel.target;
			tgpar.targinfo = t->data;
			verdict = t->u.kernel.target->target(skb, &tgpar);
			// The target may have rewritten the header.
			ip = ip_hdr(skb);
			if (verdict == XT_CONTINUE)
				e = get_entry(e, e->next_offset);
			else
				break;
		}
	} while (!hotdrop);
	xt_info_rdunlock_bh();
	return hotdrop ? NF_DROP : verdict;
}
EXPORT_SYMBOL(ipt_do_table);

static bool is_rule_start(const unsigned int *offsets, unsigned int n, unsigned int off)
{
	unsigned int lo = 0, hi = n;
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		if (offsets[mid] == off)
			return true;
		if (offsets[mid] < off)
			lo = mid + 1;
		else
			hi = mid;
	}
	return false;
}

// The rule offsets of the blob being checked, so that a jump must land on
// the start of a rule.
static const unsigned int *mark_offsets;
static unsigned int mark_noffsets;

static bool std_verdict_end(const ipt_entry *e, const xt_standard_target *t, bool is_std)
{
	return e->target_offset == sizeof(ipt_entry) && is_std && t->verdict < 0 && unconditional(&e->ip);
}

// Marks each rule with the hooks that reach it and refuses loops and
// standard verdicts below stop on any path. The
// packet counter of each rule serves as the walk's back pointer until the
// counters are cleared.
int mark_source_chains(xt_table_info *newinfo, unsigned int valid_hooks, void *entry0)
{
	for (unsigned int hook = 0; hook < NF_INET_NUMHOOKS; hook++) {
		if (!(valid_hooks & (1u << hook)))
			continue;
		unsigned int pos = newinfo->hook_entry[hook];
		ipt_entry *e = get_entry(entry0, pos);
		e->counters.pcnt = pos;
		for (;;) {
			const xt_standard_target *t = (const xt_standard_target *)ipt_get_target_c(e);
			unsigned int visited = e->comefrom & (1u << hook);
			if (e->comefrom & (1u << NF_INET_NUMHOOKS)) {
				printk(KERN_ERR "iptables: loop hook %u pos %u %08X.\n", hook, pos, e->comefrom);
				return 0;
			}
			e->comefrom |= (1u << hook) | (1u << NF_INET_NUMHOOKS);
			bool is_std = strcmp(t->target.u.user.name, XT_STANDARD_TARGET) == 0;
			if (std_verdict_end(e, t, is_std) || visited) {
				if (is_std && t->verdict < -NF_MAX_VERDICT - 1)
					return 0;
				// A return: go back through the last jump, clearing the marks.
				unsigned int oldpos;
				do {
					e->comefrom ^= (1u << NF_INET_NUMHOOKS);
					oldpos = pos;
					pos = (unsigned int)e->counters.pcnt;
					e->counters.pcnt = 0;
					if (pos == oldpos)
						goto next;
					e = get_entry(entry0, pos);
				} while (oldpos == pos + e->next_offset);
				unsigned int size = e->next_offset;
				if (pos + size >= newinfo->size)
					return 0;
				e = get_entry(entry0, pos + size);
				e->counters.pcnt = pos;
				pos += size;
			} else {
				// Only the standard target's record holds a verdict; any
				// other may end at the blob's end.
				int newpos = is_std ? t->verdict : -1;
				if (newpos < -NF_MAX_VERDICT - 1)
					return 0;
				if (is_std && newpos >= 0) {
					if ((unsigned int)newpos > newinfo->size - sizeof(ipt_entry) ||
					    !is_rule_start(mark_offsets, mark_noffsets, (unsigned int)newpos))
						return 0;
				} else {
					newpos = (int)(pos + e->next_offset);
					if ((unsigned int)newpos >= newinfo->size)
						return 0;
				}
				e = get_entry(entry0, (unsigned int)newpos);
				e->counters.pcnt = pos;
				pos = (unsigned int)newpos;
			}
		}
	next:;
	}
	return 1;
}

static void cleanup_match(xt_entry_match *m)
{
	xt_mtdtor_param par = {.match = m->u.kernel.match, .matchinfo = m->data, .family = NFPROTO_IPV4};
	if (par.match->destroy)
		par.match->destroy(&par);
	module_put(par.match->me);
}

// Releases the extensions of the first nmatch matches of e, and its
// target when with_target.
static void cleanup_entry_part(ipt_entry *e, unsigned int nmatch, bool with_target)
{
	unsigned int done = 0;
	for (unsigned int off = sizeof(ipt_entry); off < e->target_offset && done < nmatch; done++) {
		xt_entry_match *m = (xt_entry_match *)((char *)e + off);
		cleanup_match(m);
		off += m->u.match_size;
	}
	if (!with_target)
		return;
	xt_entry_target *t = ipt_get_target(e);
	xt_tgdtor_param par = {.target = t->u.kernel.target, .targinfo = t->data, .family = NFPROTO_IPV4};
	if (par.target->destroy)
		par.target->destroy(&par);
	module_put(par.target->me);
}

static void cleanup_entry(ipt_entry *e) { cleanup_entry_part(e, ~0u, true); }

static void cleanup_entries(void *entry0, unsigned int size, unsigned int count)
{
	for (unsigned int off = 0, i = 0; off < size && i < count; i++) {
		ipt_entry *e = get_entry(entry0, off);
		off += e->next_offset;
		cleanup_entry(e);
	}
}

// The offsets of one rule and of its records must stay inside it.
static int check_entry_offsets(const ipt_entry *e, unsigned int limit, unsigned int std_size = IPT_STD_TARGET_SIZE)
{
	if (e->next_offset < IPT_ENTRY_MIN || e->next_offset > limit)
		return -EINVAL;
	if (e->target_offset < sizeof(ipt_entry) || (unsigned int)e->target_offset + sizeof(xt_entry_target) > e->next_offset)
		return -EINVAL;
	for (unsigned int off = sizeof(ipt_entry); off < e->target_offset;) {
		const xt_entry_match *m = (const xt_entry_match *)((const char *)e + off);
		if (off + sizeof(xt_entry_match) > e->target_offset || m->u.match_size < sizeof(xt_entry_match) ||
		    off + m->u.match_size > e->target_offset)
			return -EINVAL;
		off += m->u.match_size;
	}
	const xt_entry_target *t = ipt_get_target_c(e);
	if (t->u.target_size < sizeof(xt_entry_target) ||
	    (unsigned int)e->target_offset + t->u.target_size > e->next_offset)
		return -EINVAL;
	if (t->u.user.name[0] == '\0' && t->u.target_size != std_size)
		return -EINVAL;
	return 0;
}

static bool check_underflow(const ipt_entry *e)
{
	if (!unconditional(&e->ip) || e->target_offset != sizeof(ipt_entry))
		return false;
	const xt_entry_target *t = ipt_get_target_c(e);
	if (strcmp(t->u.user.name, XT_STANDARD_TARGET) != 0)
		return false;
	int verdict = ((const xt_standard_target *)t)->verdict;
	verdict = -verdict - 1;
	return verdict == NF_DROP || verdict == NF_ACCEPT;
}

static int check_target(ipt_entry *e, const char *name)
{
	xt_entry_target *t = ipt_get_target(e);
	xt_tgchk_param par = {.table = name,
			      .entryinfo = e,
			      .target = t->u.kernel.target,
			      .targinfo = t->data,
			      .hook_mask = e->comefrom,
			      .family = NFPROTO_IPV4};
	return xt_check_target(&par, t->u.target_size - sizeof(*t), (u8)e->ip.proto,
			       (e->ip.invflags & IPT_INV_PROTO) != 0);
}

// The extension a record names, loading its module once when absent:
// held, or an error pointer.
static xt_match *find_match_load(xt_entry_match *m)
{
	m->u.user.name[XT_EXTENSION_MAXNAMELEN - 1] = '\0';
	xt_match *match = xt_find_match(NFPROTO_IPV4, m->u.user.name, m->u.user.revision);
	if (match == nullptr) {
		(void)request_module("ipt_%s", m->u.user.name);
		match = xt_find_match(NFPROTO_IPV4, m->u.user.name, m->u.user.revision);
	}
	return match ? match : (xt_match *)ERR_PTR(-ENOENT);
}

static xt_target *find_target_load(xt_entry_target *t)
{
	t->u.user.name[XT_EXTENSION_MAXNAMELEN - 1] = '\0';
	xt_target *target = xt_find_target(NFPROTO_IPV4, t->u.user.name, t->u.user.revision);
	if (target == nullptr) {
		(void)request_module("ipt_%s", t->u.user.name);
		target = xt_find_target(NFPROTO_IPV4, t->u.user.name, t->u.user.revision);
	}
	return target ? target : (xt_target *)ERR_PTR(-ENOENT);
}

static int find_check_entry(ipt_entry *e, const char *name)
{
	unsigned int nmatch = 0;
	int ret;
	xt_mtchk_param mtpar = {.table = name, .entryinfo = &e->ip, .hook_mask = e->comefrom, .family = NFPROTO_IPV4};
	if ((e->ip.flags & ~IPT_F_MASK) || (e->ip.invflags & ~IPT_INV_MASK))
		return -EINVAL;
	for (unsigned int off = sizeof(ipt_entry); off < e->target_offset; nmatch++) {
		xt_entry_match *m = (xt_entry_match *)((char *)e + off);
		off += m->u.match_size;
		xt_match *match = find_match_load(m);
		if (IS_ERR(match)) {
			ret = (int)PTR_ERR(match);
			goto cleanup_matches;
		}
		m->u.kernel.match = match;
		mtpar.match = match;
		mtpar.matchinfo = m->data;
		ret = xt_check_match(&mtpar, m->u.match_size - sizeof(*m), (u8)e->ip.proto,
				     (e->ip.invflags & IPT_INV_PROTO) != 0);
		if (ret < 0) {
			module_put(match->me);
			goto cleanup_matches;
		}
	}
	{
		xt_entry_target *t = ipt_get_target(e);
		xt_target *target = find_target_load(t);
		if (IS_ERR(target)) {
			ret = (int)PTR_ERR(target);
			goto cleanup_matches;
		}
		t->u.kernel.target = target;
		ret = check_target(e, name);
		if (ret < 0) {
			module_put(target->me);
			goto cleanup_matches;
		}
	}
	return 0;
cleanup_matches:
	cleanup_entry_part(e, nmatch, false);
	return ret;
}

static DEFINE_MUTEX(translate_mutex);

int translate_table(const char *name, unsigned int valid_hooks, xt_table_info *newinfo, void *entry0,
		    unsigned int size, unsigned int number, const unsigned int *hook_entries,
		    const unsigned int *underflows)
{
	newinfo->size = size;
	newinfo->number = number;
	for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
		newinfo->hook_entry[h] = 0xFFFFFFFF;
		newinfo->underflow[h] = 0xFFFFFFFF;
	}
	if (number == 0 || number > size / IPT_ENTRY_MIN)
		return -EINVAL;
	unsigned int *offsets = (unsigned int *)vmalloc((unsigned long)number * sizeof(unsigned int));
	if (!offsets)
		return -ENOMEM;
	int ret = -EINVAL;
	unsigned int i = 0, off = 0;
	while (off < size) {
		ipt_entry *e = get_entry(entry0, off);
		if ((off & 7) != 0 || size - off < sizeof(ipt_entry) || i >= number ||
		    check_entry_offsets(e, size - off) != 0)
			goto out;
		for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
			if (!(valid_hooks & (1u << h)))
				continue;
			if (off == hook_entries[h])
				newinfo->hook_entry[h] = off;
			if (off == underflows[h]) {
				if (!check_underflow(e)) {
					printk(KERN_ERR "ip_tables: Underflows must be unconditional and use the STANDARD "
							"target with ACCEPT/DROP\n");
					goto out;
				}
				newinfo->underflow[h] = off;
			}
		}
		e->comefrom = 0;
		memset(&e->counters, 0, sizeof(e->counters));
		offsets[i++] = off;
		off += e->next_offset;
	}
	if (i != number)
		goto out;
	for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
		if (!(valid_hooks & (1u << h)))
			continue;
		if (newinfo->hook_entry[h] == 0xFFFFFFFF || newinfo->underflow[h] == 0xFFFFFFFF)
			goto out;
	}
	mutex_lock(&translate_mutex);
	mark_offsets = offsets;
	mark_noffsets = number;
	ret = mark_source_chains(newinfo, valid_hooks, entry0) ? 0 : -ELOOP;
	mark_offsets = nullptr;
	mutex_unlock(&translate_mutex);
	if (ret)
		goto out;
	for (unsigned int j = 0; j < number; j++) {
		ret = find_check_entry(get_entry(entry0, offsets[j]), name);
		if (ret) {
			for (unsigned int k = 0; k < j; k++)
				cleanup_entry(get_entry(entry0, offsets[k]));
			goto out;
		}
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (newinfo->entries[cpu] && newinfo->entries[cpu] != entry0)
			memcpy(newinfo->entries[cpu], entry0, newinfo->size);
	ret = 0;
out:
	vfree(offsets);
	return ret;
}

static void walk_counters(const xt_table_info *t, const void *base, xt_counters counters[], bool set)
{
	unsigned int i = 0;
	for (unsigned int off = 0; off < t->size && i < t->number; i++) {
		const ipt_entry *e = (const ipt_entry *)((const char *)base + off);
		if (set) {
			counters[i].pcnt = e->counters.pcnt;
			counters[i].bcnt = e->counters.bcnt;
		} else {
			counters[i].pcnt += e->counters.pcnt;
			counters[i].bcnt += e->counters.bcnt;
		}
		counters[i].pcnt_last = counters[i].bcnt_last = 0;
		off += e->next_offset;
	}
}

void get_counters(const xt_table_info *t, xt_counters counters[])
{
	local_bh_disable();
	unsigned int curcpu = this_cpu();
	walk_counters(t, t->entries[curcpu], counters, true);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu == curcpu || !t->entries[cpu])
			continue;
		spin_lock(&xt_info_locks[cpu].lock);
		walk_counters(t, t->entries[cpu], counters, false);
		spin_unlock(&xt_info_locks[cpu].lock);
	}
	local_bh_enable();
}

static xt_counters *alloc_counters(const xt_table *table)
{
	const xt_table_info *priv = table->priv;
	xt_counters *counters = (xt_counters *)vmalloc((unsigned long)priv->number * sizeof(xt_counters) + 1);
	if (!counters)
		return (xt_counters *)ERR_PTR(-ENOMEM);
	get_counters(priv, counters);
	return counters;
}

static xt_table *find_table_load(net *net, const char *name)
{
	xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, name);
	if (t == nullptr) {
		(void)request_module("iptable_%s", name);
		t = xt_find_table_lock(net, NFPROTO_IPV4, name);
	}
	return t;
}

static void table_release(xt_table *t)
{
	xt_table_unlock(t);
	module_put(t->me);
}

static int compat_table_info(const xt_table_info *info, xt_table_info *newinfo);

static int get_info(net *net, void *user, int *len, bool compat)
{
	char name[XT_TABLE_MAXNAMELEN];
	if (*len != (int)sizeof(ipt_getinfo))
		return -EINVAL;
	if (copy_from_user(name, user, sizeof(name)) != 0)
		return -EFAULT;
	name[XT_TABLE_MAXNAMELEN - 1] = '\0';
	// The conversion lock is taken before the table's, as by the other
	// 32-bit paths, so that two 32-bit callers cannot deadlock.
	if (compat)
		xt_compat_lock(NFPROTO_IPV4);
	xt_table *t = find_table_load(net, name);
	if (t == nullptr || IS_ERR(t)) {
		if (compat)
			xt_compat_unlock(NFPROTO_IPV4);
		return t ? (int)PTR_ERR(t) : -ENOENT;
	}
	const xt_table_info *priv = t->priv;
	int ret = 0;
	// The 32-bit description, when asked for: no blobs, only the sums.
	xt_table_info cinfo;
	if (compat) {
		ret = compat_table_info(priv, &cinfo);
		xt_compat_flush_offsets(NFPROTO_IPV4);
		priv = &cinfo;
	}
	if (ret == 0) {
		ipt_getinfo info = {};
		info.valid_hooks = t->valid_hooks;
		memcpy(info.hook_entry, priv->hook_entry, sizeof(info.hook_entry));
		memcpy(info.underflow, priv->underflow, sizeof(info.underflow));
		info.num_entries = priv->number;
		info.size = priv->size;
		strlcpy(info.name, name, sizeof(info.name));
		ret = copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
	}
	table_release(t);
	if (compat)
		xt_compat_unlock(NFPROTO_IPV4);
	return ret;
}

static int copy_entries_to_user(unsigned int total_size, const xt_table *table, char *userptr)
{
	const xt_table_info *priv = table->priv;
	xt_counters *counters = alloc_counters(table);
	if (IS_ERR(counters))
		return (int)PTR_ERR(counters);
	const void *loc_cpu_entry = priv->entries[this_cpu()];
	int ret = 0;
	if (copy_to_user(userptr, loc_cpu_entry, total_size) != 0) {
		ret = -EFAULT;
		goto free;
	}
	for (unsigned int off = 0, num = 0; off < total_size && num < priv->number; num++) {
		const ipt_entry *e = (const ipt_entry *)((const char *)loc_cpu_entry + off);
		if (copy_to_user(userptr + off + __builtin_offsetof(ipt_entry, counters), &counters[num],
				 sizeof(counters[num])) != 0) {
			ret = -EFAULT;
			goto free;
		}
		// The whole name field is rewritten so no byte of the kernel's
		// reference reaches the user.
		char name[XT_EXTENSION_MAXNAMELEN];
		for (unsigned int i = sizeof(ipt_entry); i < e->target_offset;) {
			const xt_entry_match *m = (const xt_entry_match *)((const char *)e + i);
			memset(name, 0, sizeof(name));
			strlcpy(name, m->u.kernel.match->name, sizeof(name));
			if (copy_to_user(userptr + off + i + __builtin_offsetof(xt_entry_match, u.user.name), name,
					 sizeof(name)) != 0) {
				ret = -EFAULT;
				goto free;
			}
			i += m->u.match_size;
		}
		const xt_entry_target *t = ipt_get_target_c(e);
		memset(name, 0, sizeof(name));
		strlcpy(name, t->u.kernel.target->name, sizeof(name));
		if (copy_to_user(userptr + off + e->target_offset + __builtin_offsetof(xt_entry_target, u.user.name),
				 name, sizeof(name)) != 0) {
			ret = -EFAULT;
			goto free;
		}
		off += e->next_offset;
	}
free:
	vfree(counters);
	return ret;
}

static int get_entries(net *net, ipt_get_entries *uptr, const int *len)
{
	ipt_get_entries get;
	if (*len < (int)sizeof(get))
		return -EINVAL;
	if (copy_from_user(&get, uptr, sizeof(get)) != 0)
		return -EFAULT;
	if ((unsigned long)*len != sizeof(get) + (unsigned long)get.size)
		return -EINVAL;
	get.name[XT_TABLE_MAXNAMELEN - 1] = '\0';
	xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, get.name);
	if (t == nullptr || IS_ERR(t))
		return t ? (int)PTR_ERR(t) : -ENOENT;
	int ret = get.size == t->priv->size ? copy_entries_to_user(t->priv->size, t, (char *)uptr->entrytable) : -EAGAIN;
	table_release(t);
	return ret;
}

// *installed tells the caller whether newinfo went in: after the swap an
// error (the old counters not written back) leaves the new rules in place.
static int __do_replace(net *net, const char *name, unsigned int valid_hooks, xt_table_info *newinfo,
			unsigned int num_counters, void *counters_ptr, bool *installed)
{
	int ret;
	*installed = false;
	xt_counters *counters = (xt_counters *)vmalloc((unsigned long)num_counters * sizeof(xt_counters) + 1);
	if (!counters)
		return -ENOMEM;
	xt_table *t = find_table_load(net, name);
	if (t == nullptr || IS_ERR(t)) {
		ret = t ? (int)PTR_ERR(t) : -ENOENT;
		goto free_newinfo_counters_untrans;
	}
	if (valid_hooks != t->valid_hooks) {
		ret = -EINVAL;
		goto put_module;
	}
	{
		xt_table_info *oldinfo = xt_replace_table(t, num_counters, newinfo, &ret);
		if (!oldinfo)
			goto put_module;
		*installed = true;
		// The table's module stays held while it has rules beyond its
		// initial ones.
		if (oldinfo->number > oldinfo->initial_entries || newinfo->number <= oldinfo->initial_entries)
			module_put(t->me);
		if (oldinfo->number > oldinfo->initial_entries && newinfo->number <= oldinfo->initial_entries)
			module_put(t->me);
		get_counters(oldinfo, counters);
		cleanup_entries(oldinfo->entries[this_cpu()], oldinfo->size, oldinfo->number);
		xt_free_table_info(oldinfo);
		ret = t->activate ? t->activate(t) : 0;
		if (copy_to_user(counters_ptr, counters, sizeof(xt_counters) * (unsigned long)num_counters) != 0)
			ret = -EFAULT;
		vfree(counters);
		xt_table_unlock(t);
		return ret;
	}
put_module:
	module_put(t->me);
	xt_table_unlock(t);
free_newinfo_counters_untrans:
	vfree(counters);
	return ret;
}

static int translate_compat_table(const char *name, unsigned int valid_hooks, xt_table_info **pinfo,
				  void **pentry0, unsigned int total_size, unsigned int number,
				  const unsigned int *hook_entries, const unsigned int *underflows);

// A replace whose header was read (and its size checked against len):
// the blob is copied, checked and swapped in. A 32-bit blob is converted
// to the native layout on the way.
static int replace_from_user(net *net, ipt_replace *tmp, const void *blob, bool compat)
{
	if (tmp->size >= 0x7FFFFFFF / NR_CPUS || tmp->num_counters >= 0x7FFFFFFF / sizeof(xt_counters))
		return -ENOMEM;
	tmp->name[sizeof(tmp->name) - 1] = '\0';
	xt_table_info *newinfo = xt_alloc_table_info(tmp->size);
	if (!newinfo)
		return -ENOMEM;
	void *loc_cpu_entry = newinfo->entries[this_cpu()];
	int ret;
	if (copy_from_user(loc_cpu_entry, blob, tmp->size) != 0) {
		ret = -EFAULT;
		goto free_newinfo;
	}
	if (compat)
		ret = translate_compat_table(tmp->name, tmp->valid_hooks, &newinfo, &loc_cpu_entry, tmp->size,
					     tmp->num_entries, tmp->hook_entry, tmp->underflow);
	else
		ret = translate_table(tmp->name, tmp->valid_hooks, newinfo, loc_cpu_entry, tmp->size, tmp->num_entries,
				      tmp->hook_entry, tmp->underflow);
	if (ret != 0)
		goto free_newinfo;
	bool installed;
	ret = __do_replace(net, tmp->name, tmp->valid_hooks, newinfo, tmp->num_counters, tmp->counters, &installed);
	if (installed)
		return ret;
	cleanup_entries(loc_cpu_entry, newinfo->size, newinfo->number);
free_newinfo:
	xt_free_table_info(newinfo);
	return ret;
}

static int do_replace(net *net, const void *user, unsigned int len)
{
	ipt_replace tmp;
	if (len < sizeof(tmp))
		return -EINVAL;
	if (copy_from_user(&tmp, user, sizeof(tmp)) != 0)
		return -EFAULT;
	// Sizes are compared in 64 bits so a wrapped sum cannot pass.
	if ((unsigned long)tmp.size + sizeof(tmp) != len)
		return -EINVAL;
	return replace_from_user(net, &tmp, (const char *)user + sizeof(tmp), false);
}

// The 32-bit request: the counters follow the name and count directly.
static constexpr unsigned int COMPAT_COUNTERS_INFO_SIZE = XT_TABLE_MAXNAMELEN + 4;

static int do_add_counters(net *net, const void *user, unsigned int len, bool compat)
{
	xt_counters_info tmp = {};
	const unsigned int hdr = compat ? COMPAT_COUNTERS_INFO_SIZE : (unsigned int)sizeof(tmp);
	if (len < hdr)
		return -EINVAL;
	if (copy_from_user(&tmp, user, hdr) != 0)
		return -EFAULT;
	if ((unsigned long)len != hdr + (unsigned long)tmp.num_counters * sizeof(xt_counters))
		return -EINVAL;
	unsigned long size = (unsigned long)tmp.num_counters * sizeof(xt_counters);
	xt_counters *paddc = (xt_counters *)vmalloc(size + 1);
	if (!paddc)
		return -ENOMEM;
	int ret = 0;
	if (copy_from_user(paddc, (const char *)user + hdr, size) != 0) {
		ret = -EFAULT;
		goto free;
	}
	tmp.name[sizeof(tmp.name) - 1] = '\0';
	{
		xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, tmp.name);
		if (t == nullptr || IS_ERR(t)) {
			ret = t ? (int)PTR_ERR(t) : -ENOENT;
			goto free;
		}
		local_bh_disable();
		const xt_table_info *priv = t->priv;
		if (priv->number != tmp.num_counters) {
			ret = -EINVAL;
		} else {
			unsigned int cpu = this_cpu();
			void *base = priv->entries[cpu];
			spin_lock(&xt_info_locks[cpu].lock);
			for (unsigned int off = 0, i = 0; off < priv->size && i < tmp.num_counters; i++) {
				ipt_entry *e = get_entry(base, off);
				e->counters.pcnt += paddc[i].pcnt;
				e->counters.bcnt += paddc[i].bcnt;
				off += e->next_offset;
			}
			spin_unlock(&xt_info_locks[cpu].lock);
		}
		local_bh_enable();
		table_release(t);
	}
free:
	vfree(paddc);
	return ret;
}

// Adds one processor's counter changes of the rules [begin, end) that the
// report covers to recs and marks them reported; true when rules past the
// report's range remain.
static bool tamek_collect(const ipt_counter_deltas &hdr, void *base, unsigned int begin, unsigned int end,
			  ipt_counter_delta *recs)
{
	unsigned int j = 0;
	for (unsigned int off = begin; off < end; j++) {
		ipt_entry *e = get_entry(base, off);
		off += e->next_offset;
		if (j < hdr.start)
			continue;
		if (j >= hdr.start + hdr.num)
			return true;
		if (e->report_hook == hdr.hook && e->counters.pcnt != e->counters.pcnt_last) {
			ipt_counter_delta *r = &recs[j - hdr.start];
			r->rule_id = e->rule_id;
			r->rule_group = e->rule_group;
			r->pcnt += e->counters.pcnt - e->counters.pcnt_last;
			r->bcnt += e->counters.bcnt - e->counters.bcnt_last;
			e->counters.pcnt_last = e->counters.pcnt;
			e->counters.bcnt_last = e->counters.bcnt;
		}
	}
	return false;
}

// Per-rule counter changes since the last report, for one hook's rules.
static int get_tamek_counters(net *net, void *user, const int *len)
{
	ipt_counter_deltas hdr;
	if (*len < (int)sizeof(hdr))
		return -EINVAL;
	if (copy_from_user(&hdr, user, sizeof(hdr)) != 0)
		return -EFAULT;
	if ((unsigned long)*len != sizeof(hdr) + (unsigned long)hdr.num * sizeof(ipt_counter_delta) ||
	    (hdr.hook != NF_INET_LOCAL_IN && hdr.hook != NF_INET_LOCAL_OUT))
		return -EINVAL;
	unsigned long rsize = (unsigned long)hdr.num * sizeof(ipt_counter_delta);
	ipt_counter_delta *recs = (ipt_counter_delta *)vmalloc(rsize + 1);
	if (!recs)
		return -ENOMEM;
	memset(recs, 0, rsize);
	hdr.name[XT_TABLE_MAXNAMELEN - 1] = '\0';
	int ret = 0;
	bool more = false;
	unsigned int copied = 0;
	xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, hdr.name);
	if (t == nullptr || IS_ERR(t)) {
		ret = t ? (int)PTR_ERR(t) : -ENOENT;
		goto out_hdr;
	}
	local_bh_disable();
	{
		const xt_table_info *priv = t->priv;
		if (hdr.start > priv->number || !(t->valid_hooks & (1u << hdr.hook))) {
			ret = -EINVAL;
		} else {
			unsigned int begin = priv->hook_entry[hdr.hook], end = priv->size;
			for (unsigned int h = hdr.hook + 1; h < NF_INET_NUMHOOKS; h++) {
				if (t->valid_hooks & (1u << h)) {
					if (priv->hook_entry[h] != 0)
						end = priv->hook_entry[h];
					break;
				}
			}
			unsigned int curcpu = this_cpu();
			for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
				void *base = priv->entries[cpu];
				if (!base)
					continue;
				// The reader's own copy is safe with bottom halves off.
				if (cpu == curcpu) {
					more |= tamek_collect(hdr, base, begin, end, recs);
				} else {
					spin_lock(&xt_info_locks[cpu].lock);
					more |= tamek_collect(hdr, base, begin, end, recs);
					spin_unlock(&xt_info_locks[cpu].lock);
				}
			}
		}
	}
	local_bh_enable();
	table_release(t);
	if (ret)
		goto out_hdr;
	for (unsigned int i = 0; i < hdr.num; i++) {
		if (!recs[i].pcnt)
			continue;
		if (copy_to_user((char *)user + sizeof(hdr) + copied * sizeof(ipt_counter_delta), &recs[i],
				 sizeof(recs[i])) != 0) {
			ret = -EFAULT;
			goto out_hdr;
		}
		copied++;
	}
	hdr.count = more ? copied : 0xFFFFFFFF;
out_hdr:
	if (copy_to_user(user, &hdr, sizeof(hdr)) != 0 && !ret)
		ret = -EFAULT;
	vfree(recs);
	return ret;
}

int do_ipt_set_ctl(sock *sk, int cmd, void *user, unsigned int len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_SET_REPLACE:
		return do_replace(sock_net(sk), user, len);
	case IPT_SO_SET_ADD_COUNTERS:
		return do_add_counters(sock_net(sk), user, len, false);
	default:
		return -EINVAL;
	}
}

int do_ipt_get_ctl(sock *sk, int cmd, void *user, int *len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_GET_INFO:
		return get_info(sock_net(sk), user, len, false);
	case IPT_SO_GET_ENTRIES:
		return get_entries(sock_net(sk), (ipt_get_entries *)user, len);
	case IPT_SO_GET_REVISION_MATCH:
	case IPT_SO_GET_REVISION_TARGET: {
		xt_get_revision rev;
		int ret;
		if (*len != (int)sizeof(rev))
			return -EINVAL;
		if (copy_from_user(&rev, user, sizeof(rev)) != 0)
			return -EFAULT;
		rev.name[sizeof(rev.name) - 1] = '\0';
		int target = cmd == IPT_SO_GET_REVISION_TARGET;
		if (!xt_find_revision(NFPROTO_IPV4, rev.name, rev.revision, target, &ret)) {
			(void)request_module("ipt_%s", rev.name);
			(void)xt_find_revision(NFPROTO_IPV4, rev.name, rev.revision, target, &ret);
		}
		return ret;
	}
	case IPT_SO_GET_TAMEK_COUNTERS:
		return get_tamek_counters(sock_net(sk), user, len);
	default:
		return -EINVAL;
	}
}

// 32-bit callers: the same rules with match and target data rounded to 4
// bytes instead of 8, a 92-byte replace header and a 36-byte entries
// header. Rules are converted on the way in and on the way out; the
// native checks then run on the converted blob.
struct compat_ipt_replace {
	char name[XT_TABLE_MAXNAMELEN];
	u32 valid_hooks;
	u32 num_entries;
	u32 size;
	u32 hook_entry[NF_INET_NUMHOOKS];
	u32 underflow[NF_INET_NUMHOOKS];
	u32 num_counters;
	u32 counters;
};
static_assert(sizeof(compat_ipt_replace) == 92);
static constexpr unsigned int COMPAT_GET_ENTRIES_SIZE = XT_TABLE_MAXNAMELEN + 4;
#define COMPAT_IPT_STD_TARGET_SIZE COMPAT_XT_ALIGN(sizeof(xt_entry_target) + sizeof(int))

// How much smaller entry e is in the 32-bit layout.
static int compat_entry_delta(const ipt_entry *e)
{
	int off = 0;
	for (unsigned int i = sizeof(ipt_entry); i < e->target_offset;) {
		const xt_entry_match *m = (const xt_entry_match *)((const char *)e + i);
		off += xt_compat_match_offset(m->u.kernel.match);
		i += m->u.match_size;
	}
	return off + xt_compat_target_offset(ipt_get_target_c(e)->u.kernel.target);
}

// The table as a 32-bit caller sees it, with each entry's difference
// recorded by its native offset (under the 32-bit lock).
static int compat_table_info(const xt_table_info *info, xt_table_info *newinfo)
{
	if (!info || !newinfo)
		return -EINVAL;
	newinfo->size = info->size;
	newinfo->number = info->number;
	newinfo->initial_entries = 0;
	memcpy(newinfo->hook_entry, info->hook_entry, sizeof(info->hook_entry));
	memcpy(newinfo->underflow, info->underflow, sizeof(info->underflow));
	const void *base = info->entries[this_cpu()];
	for (unsigned int off = 0, i = 0; off < info->size && i < info->number; i++) {
		const ipt_entry *e = (const ipt_entry *)((const char *)base + off);
		const int delta = compat_entry_delta(e);
		newinfo->size -= (unsigned int)delta;
		int ret = xt_compat_add_offset(NFPROTO_IPV4, off, (short)delta);
		if (ret)
			return ret;
		for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
			if (info->hook_entry[h] != 0xFFFFFFFF && off < info->hook_entry[h])
				newinfo->hook_entry[h] -= (unsigned int)delta;
			if (info->underflow[h] != 0xFFFFFFFF && off < info->underflow[h])
				newinfo->underflow[h] -= (unsigned int)delta;
		}
		off += e->next_offset;
	}
	return 0;
}

static int compat_copy_entries_to_user(unsigned int total_size, const xt_table *table, char *userptr)
{
	const xt_table_info *priv = table->priv;
	xt_counters *counters = alloc_counters(table);
	if (IS_ERR(counters))
		return (int)PTR_ERR(counters);
	const char *base = (const char *)priv->entries[this_cpu()];
	void *pos = userptr;
	unsigned int size = total_size;
	int ret = 0;
	for (unsigned int off = 0, i = 0; off < priv->size && i < priv->number; i++) {
		const ipt_entry *e = (const ipt_entry *)(base + off);
		// A 32-bit caller's rules lie at multiples of 4 only: addressed
		// by bytes, never through a native pointer.
		char *ce = (char *)pos;
		const unsigned int origsize = size;
		if (copy_to_user(ce, e, sizeof(ipt_entry)) ||
		    copy_to_user(ce + __builtin_offsetof(ipt_entry, counters), &counters[i], sizeof(counters[i]))) {
			ret = -EFAULT;
			break;
		}
		pos = (char *)pos + sizeof(ipt_entry);
		for (unsigned int j = sizeof(ipt_entry); j < e->target_offset && !ret;) {
			const xt_entry_match *m = (const xt_entry_match *)((const char *)e + j);
			ret = xt_compat_match_to_user(m, &pos, &size);
			j += m->u.match_size;
		}
		if (ret)
			break;
		const u16 target_offset = (u16)(e->target_offset - (origsize - size));
		ret = xt_compat_target_to_user(ipt_get_target_c(e), &pos, &size);
		if (ret)
			break;
		const u16 next_offset = (u16)(e->next_offset - (origsize - size));
		if (copy_to_user(ce + __builtin_offsetof(ipt_entry, target_offset), &target_offset, sizeof(target_offset)) ||
		    copy_to_user(ce + __builtin_offsetof(ipt_entry, next_offset), &next_offset, sizeof(next_offset))) {
			ret = -EFAULT;
			break;
		}
		off += e->next_offset;
	}
	vfree(counters);
	return ret;
}

static int compat_get_entries(net *net, void *uptr, const int *len)
{
	ipt_get_entries get = {};
	if (*len < (int)COMPAT_GET_ENTRIES_SIZE)
		return -EINVAL;
	if (copy_from_user(&get, uptr, COMPAT_GET_ENTRIES_SIZE) != 0)
		return -EFAULT;
	if ((unsigned long)*len != COMPAT_GET_ENTRIES_SIZE + (unsigned long)get.size)
		return -EINVAL;
	get.name[XT_TABLE_MAXNAMELEN - 1] = '\0';
	xt_compat_lock(NFPROTO_IPV4);
	xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, get.name);
	int ret;
	if (t == nullptr || IS_ERR(t)) {
		ret = t ? (int)PTR_ERR(t) : -ENOENT;
	} else {
		xt_table_info info;
		ret = compat_table_info(t->priv, &info);
		if (ret == 0)
			ret = get.size == info.size ? compat_copy_entries_to_user(t->priv->size, t,
										  (char *)uptr + COMPAT_GET_ENTRIES_SIZE)
						    : -EAGAIN;
		xt_compat_flush_offsets(NFPROTO_IPV4);
		table_release(t);
	}
	xt_compat_unlock(NFPROTO_IPV4);
	return ret;
}

// Drops the extension references a checked 32-bit entry holds; with a
// countdown, only those of the first n entries.
static int compat_release_entry(ipt_entry *e, unsigned int *i)
{
	if (i && (*i)-- == 0)
		return 1;
	for (unsigned int off = sizeof(ipt_entry); off < e->target_offset;) {
		xt_entry_match *m = (xt_entry_match *)((char *)e + off);
		module_put(m->u.kernel.match->me);
		off += m->u.match_size;
	}
	module_put(ipt_get_target(e)->u.kernel.target->me);
	return 0;
}

static void compat_release_entries(void *entry0, unsigned int size, unsigned int count)
{
	for (unsigned int off = 0, i = 0; off < size && i < count; i++) {
		ipt_entry *e = get_entry(entry0, off);
		off += e->next_offset;
		(void)compat_release_entry(e, nullptr);
	}
}

// Checks one 32-bit entry's offsets and finds its extensions (holding
// them): its size difference, or a negative errno.
static int compat_find_entry(ipt_entry *e, unsigned int limit)
{
	if ((e->ip.flags & ~IPT_F_MASK) || (e->ip.invflags & ~IPT_INV_MASK))
		return -EINVAL;
	int ret = check_entry_offsets(e, limit, COMPAT_IPT_STD_TARGET_SIZE);
	if (ret)
		return ret;
	int delta = 0;
	unsigned int found = 0;
	for (unsigned int off = sizeof(ipt_entry); off < e->target_offset; found++) {
		xt_entry_match *m = (xt_entry_match *)((char *)e + off);
		off += m->u.match_size;
		xt_match *match = find_match_load(m);
		if (IS_ERR(match)) {
			ret = (int)PTR_ERR(match);
			goto release;
		}
		m->u.kernel.match = match;
		delta += xt_compat_match_offset(match);
	}
	{
		xt_entry_target *t = ipt_get_target(e);
		xt_target *target = find_target_load(t);
		if (IS_ERR(target)) {
			ret = (int)PTR_ERR(target);
			goto release;
		}
		t->u.kernel.target = target;
		delta += xt_compat_target_offset(target);
	}
	return delta;
release:
	for (unsigned int off = sizeof(ipt_entry), k = 0; k < found; k++) {
		xt_entry_match *m = (xt_entry_match *)((char *)e + off);
		module_put(m->u.kernel.match->me);
		off += m->u.match_size;
	}
	return ret;
}

// 32-bit blob -> native blob, then the native checks. On success *pinfo
// and *pentry0 are the native description and its blob, and the 32-bit
// description is freed.
static int translate_compat_table(const char *name, unsigned int valid_hooks, xt_table_info **pinfo,
				  void **pentry0, unsigned int total_size, unsigned int number,
				  const unsigned int *hook_entries, const unsigned int *underflows)
{
	xt_table_info *info = *pinfo;
	void *entry0 = *pentry0;
	unsigned int size = total_size, i = 0, hooks[NF_INET_NUMHOOKS], unders[NF_INET_NUMHOOKS];
	unsigned int nhooks[NF_INET_NUMHOOKS], nunders[NF_INET_NUMHOOKS];
	xt_table_info *newinfo = nullptr;
	int ret = -EINVAL;
	for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++)
		hooks[h] = unders[h] = nhooks[h] = nunders[h] = 0xFFFFFFFF;
	if (number == 0 || number > total_size / IPT_ENTRY_MIN)
		return -EINVAL;

	xt_compat_lock(NFPROTO_IPV4);
	for (unsigned int off = 0; off < total_size;) {
		ipt_entry *e = get_entry(entry0, off);
		if ((off & 3) != 0 || total_size - off < sizeof(ipt_entry) || i >= number) {
			ret = -EINVAL;
			goto release;
		}
		const int delta = compat_find_entry(e, total_size - off);
		if (delta < 0) {
			ret = delta;
			goto release;
		}
		i++;
		ret = xt_compat_add_offset(NFPROTO_IPV4, off, (short)delta);
		if (ret)
			goto release;
		size += (unsigned int)delta;
		for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
			if (!(valid_hooks & (1u << h)))
				continue;
			if (off == hook_entries[h])
				hooks[h] = off;
			if (off == underflows[h])
				unders[h] = off;
		}
		e->comefrom = 0;
		memset(&e->counters, 0, sizeof(e->counters));
		off += e->next_offset;
	}
	ret = -EINVAL;
	if (i != number)
		goto release;
	for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++)
		if ((valid_hooks & (1u << h)) && (hooks[h] == 0xFFFFFFFF || unders[h] == 0xFFFFFFFF))
			goto release;

	ret = -ENOMEM;
	newinfo = xt_alloc_table_info(size);
	if (!newinfo)
		goto release;
	{
		void *dst = newinfo->entries[this_cpu()];
		unsigned int grown = 0;
		for (unsigned int off = 0, k = 0; k < number; k++) {
			ipt_entry *e = get_entry(entry0, off);
			auto *de = (ipt_entry *)dst;
			const unsigned int before = grown;
			memcpy(de, e, sizeof(ipt_entry));
			dst = (char *)dst + sizeof(ipt_entry);
			for (unsigned int j = sizeof(ipt_entry); j < e->target_offset;) {
				xt_entry_match *m = (xt_entry_match *)((char *)e + j);
				j += m->u.match_size;
				xt_compat_match_from_user(m, &dst, &grown);
			}
			de->target_offset = (u16)(e->target_offset + (grown - before));
			xt_compat_target_from_user(ipt_get_target(e), &dst, &grown);
			de->next_offset = (u16)(e->next_offset + (grown - before));
			for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
				if (hooks[h] == off)
					nhooks[h] = off + before;
				if (unders[h] == off)
					nunders[h] = off + before;
			}
			off += e->next_offset;
		}
	}
	xt_compat_flush_offsets(NFPROTO_IPV4);
	xt_compat_unlock(NFPROTO_IPV4);
	// The native checks find the extensions again by name.
	compat_release_entries(entry0, total_size, number);
	ret = translate_table(name, valid_hooks, newinfo, newinfo->entries[this_cpu()], size, number, nhooks, nunders);
	if (ret) {
		xt_free_table_info(newinfo);
		return ret;
	}
	xt_free_table_info(info);
	*pinfo = newinfo;
	*pentry0 = newinfo->entries[this_cpu()];
	return 0;

release:
	xt_compat_flush_offsets(NFPROTO_IPV4);
	xt_compat_unlock(NFPROTO_IPV4);
	compat_release_entries(entry0, total_size, i);
	return ret;
}

static int compat_do_replace(net *net, const void *user, unsigned int len)
{
	compat_ipt_replace c;
	if (len < sizeof(c))
		return -EINVAL;
	if (copy_from_user(&c, user, sizeof(c)) != 0)
		return -EFAULT;
	if ((unsigned long)c.size + sizeof(c) != len)
		return -EINVAL;
	ipt_replace tmp;
	memcpy(tmp.name, c.name, sizeof(tmp.name));
	tmp.valid_hooks = c.valid_hooks;
	tmp.num_entries = c.num_entries;
	tmp.size = c.size;
	memcpy(tmp.hook_entry, c.hook_entry, sizeof(tmp.hook_entry));
	memcpy(tmp.underflow, c.underflow, sizeof(tmp.underflow));
	tmp.num_counters = c.num_counters;
	tmp.counters = (xt_counters *)(unsigned long)c.counters;
	return replace_from_user(net, &tmp, (const char *)user + sizeof(c), true);
}

static int compat_do_ipt_set_ctl(sock *sk, int cmd, void *user, unsigned int len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_SET_REPLACE:
		return compat_do_replace(sock_net(sk), user, len);
	case IPT_SO_SET_ADD_COUNTERS:
		return do_add_counters(sock_net(sk), user, len, true);
	default:
		return -EINVAL;
	}
}

static int compat_do_ipt_get_ctl(sock *sk, int cmd, void *user, int *len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_GET_INFO:
		return get_info(sock_net(sk), user, len, true);
	case IPT_SO_GET_ENTRIES:
		return compat_get_entries(sock_net(sk), user, len);
	default:
		return do_ipt_get_ctl(sk, cmd, user, len);
	}
}

ipt_replace *ipt_alloc_initial_table(const xt_table *info)
{
	unsigned int nhooks = (unsigned int)__builtin_popcount(info->valid_hooks);
	unsigned int size = (unsigned int)sizeof(ipt_standard) * nhooks + (unsigned int)sizeof(ipt_error_rule);
	static_assert(sizeof(ipt_standard) == 176 && sizeof(ipt_error_rule) == 200);
	ipt_replace *repl = (ipt_replace *)kzalloc(sizeof(*repl) + size, GFP_KERNEL);
	if (!repl)
		return nullptr;
	strlcpy(repl->name, info->name, sizeof(repl->name));
	repl->valid_hooks = info->valid_hooks;
	repl->num_entries = nhooks + 1;
	repl->size = size;
	char *p = (char *)repl->entries;
	unsigned int off = 0;
	for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
		if (!(info->valid_hooks & (1u << h)))
			continue;
		ipt_standard *s = (ipt_standard *)(p + off);
		s->entry.target_offset = sizeof(ipt_entry);
		s->entry.next_offset = sizeof(ipt_standard);
		s->target.target.u.user.target_size = IPT_STD_TARGET_SIZE;
		s->target.verdict = -NF_ACCEPT - 1;
		repl->hook_entry[h] = off;
		repl->underflow[h] = off;
		off += sizeof(ipt_standard);
	}
	ipt_error_rule *er = (ipt_error_rule *)(p + off);
	er->entry.target_offset = sizeof(ipt_entry);
	er->entry.next_offset = sizeof(ipt_error_rule);
	er->target.target.u.user.target_size = XT_ALIGN(sizeof(xt_error_target));
	strlcpy(er->target.target.u.user.name, XT_ERROR_TARGET, sizeof(er->target.target.u.user.name));
	strlcpy(er->target.errorname, "ERROR", sizeof(er->target.errorname));
	return repl;
}
EXPORT_SYMBOL_GPL(ipt_alloc_initial_table);

xt_table *ipt_register_table(net *net, const xt_table *table, const ipt_replace *repl)
{
	static xt_table_info bootstrap;
	xt_table_info *newinfo = xt_alloc_table_info(repl->size);
	if (!newinfo)
		return (xt_table *)ERR_PTR(-ENOMEM);
	void *loc_cpu_entry = newinfo->entries[this_cpu()];
	memcpy(loc_cpu_entry, repl->entries, repl->size);
	int ret = translate_table(table->name, table->valid_hooks, newinfo, loc_cpu_entry, repl->size,
				  repl->num_entries, repl->hook_entry, repl->underflow);
	if (ret != 0) {
		xt_free_table_info(newinfo);
		return (xt_table *)ERR_PTR(ret);
	}
	xt_table *new_table = xt_register_table(net, table, &bootstrap, newinfo);
	if (IS_ERR(new_table)) {
		cleanup_entries(loc_cpu_entry, newinfo->size, newinfo->number);
		xt_free_table_info(newinfo);
	}
	return new_table;
}
EXPORT_SYMBOL(ipt_register_table);

void ipt_unregister_table(xt_table *table)
{
	module *table_owner = table->me;
	xt_table_info *priv = (xt_table_info *)xt_unregister_table(table);
	cleanup_entries(priv->entries[this_cpu()], priv->size, priv->number);
	if (priv->number > priv->initial_entries)
		module_put(table_owner);
	xt_free_table_info(priv);
}
EXPORT_SYMBOL(ipt_unregister_table);

static bool icmp_type_code_match(u8 test_type, u8 min_code, u8 max_code, u8 type, u8 code, bool invert)
{
	return ((test_type == 0xFF) || (type == test_type && code >= min_code && code <= max_code)) ^ invert;
}

static bool icmp_match(const sk_buff *skb, const xt_match_param *par)
{
	const ipt_icmp *icmpinfo = (const ipt_icmp *)par->matchinfo;
	if (par->fragoff != 0)
		return false;
	u8 hdr[2];
	if (skb->len < par->thoff + 8u || skb_copy_bits(skb, (int)par->thoff, hdr, 2) < 0) {
		*par->hotdrop = true;
		return false;
	}
	return icmp_type_code_match(icmpinfo->type, icmpinfo->code[0], icmpinfo->code[1], hdr[0], hdr[1],
				    !!(icmpinfo->invflags & IPT_ICMP_INV));
}

static bool icmp_checkentry(const xt_mtchk_param *par)
{
	const ipt_icmp *icmpinfo = (const ipt_icmp *)par->matchinfo;
	return !(icmpinfo->invflags & ~IPT_ICMP_INV);
}

// A jump's offset moves by what the rules before its destination grew or
// shrank in the other layout.
static void compat_standard_from_user(void *dst, const void *src)
{
	int v;
	memcpy(&v, src, sizeof(v));
	if (v > 0)
		v += xt_compat_calc_jump(NFPROTO_IPV4, (unsigned int)v);
	memcpy(dst, &v, sizeof(v));
}

static int compat_standard_to_user(void *dst, const void *src)
{
	int v;
	memcpy(&v, src, sizeof(v));
	if (v > 0)
		v -= xt_compat_calc_jump(NFPROTO_IPV4, (unsigned int)v);
	return copy_to_user(dst, &v, sizeof(v)) ? -EFAULT : 0;
}

static xt_target ipt_standard_target = {
	.name = XT_STANDARD_TARGET,
	.targetsize = sizeof(int),
	.family = NFPROTO_IPV4,
	.compat_from_user = compat_standard_from_user,
	.compat_to_user = compat_standard_to_user,
};

static xt_target ipt_error_target = {
	.name = XT_ERROR_TARGET,
	.target = ipt_error,
	.targetsize = XT_FUNCTION_MAXNAMELEN,
	.family = NFPROTO_IPV4,
};

static xt_match icmp_matchstruct = {
	.name = "icmp",
	.match = icmp_match,
	.checkentry = icmp_checkentry,
	.matchsize = sizeof(ipt_icmp),
	.proto = IPPROTO_ICMP,
	.family = NFPROTO_IPV4,
};

static nf_sockopt_ops ipt_sockopts = {
	.pf = NFPROTO_IPV4,
	.set_optmin = IPT_BASE_CTL,
	.set_optmax = IPT_SO_SET_MAX + 1,
	.set = do_ipt_set_ctl,
	.compat_set = compat_do_ipt_set_ctl,
	.get_optmin = IPT_BASE_CTL,
	.get_optmax = IPT_SO_GET_MAX + 1,
	.get = do_ipt_get_ctl,
	.compat_get = compat_do_ipt_get_ctl,
};

static int ip_tables_net_init(net *net) { return xt_proto_init(net, NFPROTO_IPV4) < 0 ? -ENOMEM : 0; }
static void ip_tables_net_exit(net *net) { xt_proto_fini(net, NFPROTO_IPV4); }
static pernet_operations ip_tables_net_ops = {.init = ip_tables_net_init, .exit = ip_tables_net_exit};

int __init ip_tables_init(void)
{
	int ret = register_pernet_subsys(&ip_tables_net_ops);
	if (ret < 0)
		return ret;
	ret = xt_register_target(&ipt_standard_target);
	if (ret < 0)
		goto err0;
	ret = xt_register_target(&ipt_error_target);
	if (ret < 0)
		goto err1;
	ret = xt_register_match(&icmp_matchstruct);
	if (ret < 0)
		goto err2;
	ret = nf_register_sockopt(&ipt_sockopts);
	if (ret < 0)
		goto err3;
	printk(KERN_INFO "ip_tables: rule tables for IPv4 ready\n");
	return 0;
err3:
	xt_unregister_match(&icmp_matchstruct);
err2:
	xt_unregister_target(&ipt_error_target);
err1:
	xt_unregister_target(&ipt_standard_target);
err0:
	unregister_pernet_subsys(&ip_tables_net_ops);
	return ret;
}
device_initcall(ip_tables_init);

} // extern "C"
