// The x_tables registry: per family the matches, targets and (per
// namespace) tables; per-processor rule blobs and the swap of a table's
// rule set; the checks every rule's extension data passes.
#include "net/netfilter/x_tables.h"
#include "net/net_namespace.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "vorix/bottom_half.h"
#include "vorix/fs.h"
#include "vorix/seq_file.h"
#include "vorix/uaccess.h"

extern "C" {

// One rule's size difference between the layouts, by its offset in the
// layout being converted from.
struct xt_compat_delta {
	xt_compat_delta *next;
	unsigned int offset;
	short delta;
};

// What one family owns. The conversion state has its own mutex, so a long conversion under
// compat_mutex does not hold up lookups and registrations, which take the other one.
struct xt_af {
	mutex mutex;
	list_head match __guarded_by(mutex);
	list_head target __guarded_by(mutex);
	// The family's tables of every namespace (xt_table_entry).
	list_head tables __guarded_by(mutex);
	struct mutex compat_mutex;
	// Belongs to whoever holds compat_mutex. xt_compat_unlock does not empty it, so a conversion
	// has to flush it first, or the next one would add up stale deltas.
	xt_compat_delta *compat_offsets __guarded_by(compat_mutex);
};

static xt_af xt[NFPROTO_NUMPROTO];
xt_info_lock xt_info_locks[NR_CPUS];
EXPORT_SYMBOL_GPL(xt_info_locks);

// A table on its family's list, tagged with its namespace.
struct xt_table_entry {
	list_head list;
	// Compared by address, which lets two namespaces each have a table of the same name.
	net *net;
	// Callers are given a pointer to this member, and xt_unregister_table gets back to the entry
	// from it, so a table from elsewhere must not be passed there.
	xt_table table;
};

// Indexed by family and used in messages and module names: "ip" gives "ip_tables" in a message and
// "ipt_" before a requested module's name. Users replace a null with an empty string.
static const char *const xt_prefix[NFPROTO_NUMPROTO] = {
	"x", nullptr, "ip", "arp", nullptr, nullptr, nullptr, "eb", nullptr, nullptr, "ip6", nullptr, nullptr,
};

static bool xt_ready;

static void xt_init_once(void)
{
	// Registrations and lookups call this too, so they work before this file's own initcall has
	// run. A second pass would empty lists already in use, hence the flag.
	if (xt_ready)
		return;
	for (int i = 0; i < NR_CPUS; i++) {
		spin_lock_init(&xt_info_locks[i].lock);
		xt_info_locks[i].readers = 0;
	}
	for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
		mutex_init(&xt[i].mutex);
		mutex_init(&xt[i].compat_mutex);
		INIT_LIST_HEAD(&xt[i].match);
		INIT_LIST_HEAD(&xt[i].target);
		INIT_LIST_HEAD(&xt[i].tables);
	}
	xt_ready = true;
}

// Held across a whole conversion, from the caller's side.
void xt_compat_lock(u8 af) __acquires(xt[af].compat_mutex)
{
	xt_init_once();
	mutex_lock(&xt[af].compat_mutex);
}
EXPORT_SYMBOL_GPL(xt_compat_lock);

void xt_compat_unlock(u8 af) __releases(xt[af].compat_mutex) { mutex_unlock(&xt[af].compat_mutex); }
EXPORT_SYMBOL_GPL(xt_compat_unlock);

int xt_compat_add_offset(u8 af, unsigned int offset, short delta) __requires(xt[af].compat_mutex)
{
	auto *tmp = (xt_compat_delta *)kmalloc(sizeof(xt_compat_delta), GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	tmp->offset = offset;
	tmp->delta = delta;
	// A new record goes in second, right behind the head, so adding A, B, C gives A, C, B. The
	// order is of no use to anyone, since xt_compat_calc_jump looks at the whole list.
	if (xt[af].compat_offsets) {
		tmp->next = xt[af].compat_offsets->next;
		xt[af].compat_offsets->next = tmp;
	} else {
		tmp->next = nullptr;
		xt[af].compat_offsets = tmp;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xt_compat_add_offset);

void xt_compat_flush_offsets(u8 af) __requires(xt[af].compat_mutex)
{
	for (xt_compat_delta *d = xt[af].compat_offsets; d;) {
		// Read before the record is freed.
		xt_compat_delta *next = d->next;
		kfree(d);
		d = next;
	}
	xt[af].compat_offsets = nullptr;
}
EXPORT_SYMBOL_GPL(xt_compat_flush_offsets);

// What the rules before offset add up to: a jump to offset in one layout
// lands at offset + this in the other.
short xt_compat_calc_jump(u8 af, unsigned int offset) __requires(xt[af].compat_mutex)
{
	short delta = 0;
	// The comparison is strict, as a rule does not shift its own start. With delta 8 at offset 0
	// and delta 4 at offset 200, a jump to 200 gets 8 and a jump to 300 gets 12.
	for (const xt_compat_delta *d = xt[af].compat_offsets; d; d = d->next)
		if (d->offset < offset)
			delta = (short)(delta + d->delta);
	return delta;
}
EXPORT_SYMBOL_GPL(xt_compat_calc_jump);

static unsigned int compat_data_size(unsigned int size, unsigned int compatsize)
{
	// A compatsize of 0 means that the data has the same size in both forms.
	return compatsize ? compatsize : size;
}

int xt_compat_match_offset(const xt_match *match)
{
	const unsigned int csize = compat_data_size(match->matchsize, match->compatsize);
	// Positive when the native form is larger. If XT_ALIGN rounds to 8 and COMPAT_XT_ALIGN to 4, a
	// matchsize of 12 without a compatsize gives 16 - 12 = 4.
	return (int)(XT_ALIGN(match->matchsize) - COMPAT_XT_ALIGN(csize));
}
EXPORT_SYMBOL_GPL(xt_compat_match_offset);

int xt_compat_target_offset(const xt_target *target)
{
	const unsigned int csize = compat_data_size(target->targetsize, target->compatsize);
	return (int)(XT_ALIGN(target->targetsize) - COMPAT_XT_ALIGN(csize));
}
EXPORT_SYMBOL_GPL(xt_compat_target_offset);

// One record from the 32-bit form (in kernel memory, with its extension
// already looked up) into the native form at *dstptr. The native copy
// keeps the name and revision, so that the native checks can find it.
static void compat_record_from_user(void *src, void **dstptr, unsigned int *size, unsigned int usize, int off,
				    unsigned int datasize, const char *name, u8 revision,
				    void (*conv)(void *, const void *))
{
	// Targets come through here as well, so this relies on xt_entry_target having the same header
	// layout.
	auto *dst = (xt_entry_match *)*dstptr;
	memcpy(dst, src, sizeof(xt_entry_match));
	// The lookup stored the extension's pointer in the union that also holds the name, so the
	// copied name field is cleared in full and written anew from the extension.
	memset(dst->u.user.name, 0, sizeof(dst->u.user.name));
	strlcpy(dst->u.user.name, name, sizeof(dst->u.user.name));
	dst->u.user.revision = revision;
	const unsigned int csize = usize - (unsigned int)sizeof(xt_entry_match);
	// With a 32-byte header, usize 44 and off 4, csize is 12 and nsize is 48, which leaves 16
	// bytes for the native data.
	const unsigned int nsize = usize + (unsigned int)off;
	if (conv)
		conv(dst->data, (const char *)src + sizeof(xt_entry_match));
	else
		memcpy(dst->data, (const char *)src + sizeof(xt_entry_match), csize);
	// Padding the 32-bit form did not have reaches the checks zeroed.
	const unsigned int have = conv ? datasize : csize;
	// In the example above without conv, 12 bytes are filled and the last 4 are zeroed. A conv is
	// taken to have filled datasize bytes, so only the padding behind those is cleared.
	if (have < nsize - sizeof(xt_entry_match))
		memset(dst->data + have, 0, nsize - sizeof(xt_entry_match) - have);
	// The copied header still had the 32-bit size. The native size replaces it, since it leads
	// from this record to the next.
	dst->u.match_size = (u16)nsize;
	*size += (unsigned int)off;
	*dstptr = (char *)*dstptr + nsize;
}

void xt_compat_match_from_user(xt_entry_match *m, void **dstptr, unsigned int *size)
{
	// The extension must have been looked up already, with its pointer stored in the record. The
	// size can still be read through u.user beside it.
	const xt_match *match = m->u.kernel.match;
	compat_record_from_user(m, dstptr, size, m->u.user.match_size, xt_compat_match_offset(match), match->matchsize,
				match->name, match->revision, match->compat_from_user);
}
EXPORT_SYMBOL_GPL(xt_compat_match_from_user);

void xt_compat_target_from_user(xt_entry_target *t, void **dstptr, unsigned int *size)
{
	const xt_target *target = t->u.kernel.target;
	compat_record_from_user(t, dstptr, size, t->u.user.target_size, xt_compat_target_offset(target),
				target->targetsize, target->name, target->revision, target->compat_from_user);
}
EXPORT_SYMBOL_GPL(xt_compat_target_from_user);

// One loaded record to the 32-bit form at the user's *dstptr.
static int compat_record_to_user(const void *src, void **dstptr, unsigned int *size, unsigned int ksize, int off,
				 const char *name, int (*conv)(void *, const void *))
{
	// The 32-bit records lie at multiples of 4 only: addressed by bytes.
	char *dst = (char *)*dstptr;
	char *dst_data = dst + sizeof(xt_entry_match);
	// The reverse of the way in: a native size of 48 with off 4 goes out as 44.
	const u16 usize = (u16)(ksize - (unsigned int)off);
	// Zeroed in full, because the whole array is copied out and not just the name.
	char uname[XT_EXTENSION_MAXNAMELEN] = {};
	strlcpy(uname, name, sizeof(uname));
	// The order matters: the 32-bit size and the name are written over parts of the header copied
	// first.
	if (copy_to_user(dst, src, sizeof(xt_entry_match)) ||
	    copy_to_user(dst + __builtin_offsetof(xt_entry_match, u.match_size), &usize, sizeof(usize)) ||
	    copy_to_user(dst + __builtin_offsetof(xt_entry_match, u.user.name), uname, sizeof(uname)))
		return -EFAULT;
	const void *data = (const char *)src + sizeof(xt_entry_match);
	if (conv) {
		// This conv writes straight to user memory and can fail, unlike the one used on the way
		// in, which returns nothing.
		if (conv(dst_data, data))
			return -EFAULT;
	} else if (copy_to_user(dst_data, data, usize - sizeof(xt_entry_match))) {
		return -EFAULT;
	}
	*size -= (unsigned int)off;
	*dstptr = (char *)*dstptr + usize;
	// Size and position have moved only after the copies succeeded, so on -EFAULT they still stand
	// at the failed record.
	return 0;
}

int xt_compat_match_to_user(const xt_entry_match *m, void **dstptr, unsigned int *size)
{
	const xt_match *match = m->u.kernel.match;
	return compat_record_to_user(m, dstptr, size, m->u.match_size, xt_compat_match_offset(match), match->name,
				     match->compat_to_user);
}
EXPORT_SYMBOL_GPL(xt_compat_match_to_user);

int xt_compat_target_to_user(const xt_entry_target *t, void **dstptr, unsigned int *size)
{
	const xt_target *target = t->u.kernel.target;
	return compat_record_to_user(t, dstptr, size, t->u.target_size, xt_compat_target_offset(target), target->name,
				     target->compat_to_user);
}
EXPORT_SYMBOL_GPL(xt_compat_target_to_user);

int xt_register_target(xt_target *target)
{
	xt_init_once();
	u8 af = (u8)target->family;
	int ret = mutex_lock_interruptible(&xt[af].mutex);
	if (ret)
		return ret;
	// The link is part of the target itself, so the target must stay in memory until it is
	// unregistered. New targets go to the front and are found before older ones.
	list_add(&target->list, &xt[af].target);
	mutex_unlock(&xt[af].mutex);
	return 0;
}
EXPORT_SYMBOL(xt_register_target);

void xt_unregister_target(xt_target *target)
{
	u8 af = (u8)target->family;
	// Waits without being interruptible: the caller gets no result and may free the target next,
	// so the removal has to happen.
	mutex_lock(&xt[af].mutex);
	list_del(&target->list);
	mutex_unlock(&xt[af].mutex);
}
EXPORT_SYMBOL(xt_unregister_target);

int xt_register_targets(xt_target *target, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = xt_register_target(&target[i]);
		if (err) {
			// Undoes only what succeeded: if target[2] fails, i goes to 1 and then 0, and
			// target[2] itself is left alone.
			while (i-- > 0)
				xt_unregister_target(&target[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(xt_register_targets);

void xt_unregister_targets(xt_target *target, unsigned int n)
{
	// Goes from the last to the first, and does nothing for n of 0.
	while (n-- > 0)
		xt_unregister_target(&target[n]);
}
EXPORT_SYMBOL(xt_unregister_targets);

int xt_register_match(xt_match *match)
{
	xt_init_once();
	u8 af = (u8)match->family;
	int ret = mutex_lock_interruptible(&xt[af].mutex);
	if (ret)
		return ret;
	list_add(&match->list, &xt[af].match);
	mutex_unlock(&xt[af].mutex);
	return 0;
}
EXPORT_SYMBOL(xt_register_match);

void xt_unregister_match(xt_match *match)
{
	u8 af = (u8)match->family;
	mutex_lock(&xt[af].mutex);
	list_del(&match->list);
	mutex_unlock(&xt[af].mutex);
}
EXPORT_SYMBOL(xt_unregister_match);

int xt_register_matches(xt_match *match, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = xt_register_match(&match[i]);
		if (err) {
			// The failed match is not on a list, so the removal starts with the one before it.
			while (i-- > 0)
				xt_unregister_match(&match[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(xt_register_matches);

void xt_unregister_matches(xt_match *match, unsigned int n)
{
	while (n-- > 0)
		xt_unregister_match(&match[n]);
}
EXPORT_SYMBOL(xt_unregister_matches);

// A record of that name and revision with its module held; -EPROTOTYPE
// when only other revisions exist; none when the name is unknown.
xt_match *xt_find_match(u8 af, const char *name, u8 revision)
{
	xt_init_once();
	int err = 0;
	if (mutex_lock_interruptible(&xt[af].mutex) != 0)
		return (xt_match *)ERR_PTR(-EINTR);
	for (list_head *i = xt[af].match.next; i != &xt[af].match; i = i->next) {
		xt_match *m = list_entry(i, xt_match, list);
		if (strcmp(m->name, name) == 0) {
			if (m->revision == revision) {
				// If the module is going away the search simply continues, and so it does after
				// another revision, because a usable record may come later in the list.
				if (try_module_get(m->me)) {
					mutex_unlock(&xt[af].mutex);
					return m;
				}
			} else {
				err = -EPROTOTYPE;
			}
		}
	}
	mutex_unlock(&xt[af].mutex);
	// The family's mutex is released before the list for every family is searched, so two family
	// mutexes are not held together. That second call has NFPROTO_UNSPEC and ends the recursion.
	if (af != NFPROTO_UNSPEC)
		return xt_find_match(NFPROTO_UNSPEC, name, revision);
	return err ? (xt_match *)ERR_PTR(err) : nullptr;
}
EXPORT_SYMBOL(xt_find_match);

// Searches targets the way xt_find_match searches matches. A target that is returned carries a
// module reference, which the caller has to put.
xt_target *xt_find_target(u8 af, const char *name, u8 revision)
{
	xt_init_once();
	int err = 0;
	if (mutex_lock_interruptible(&xt[af].mutex) != 0)
		return (xt_target *)ERR_PTR(-EINTR);
	for (list_head *i = xt[af].target.next; i != &xt[af].target; i = i->next) {
		xt_target *t = list_entry(i, xt_target, list);
		if (strcmp(t->name, name) == 0) {
			if (t->revision == revision) {
				if (try_module_get(t->me)) {
					mutex_unlock(&xt[af].mutex);
					return t;
				}
			} else {
				err = -EPROTOTYPE;
			}
		}
	}
	mutex_unlock(&xt[af].mutex);
	if (af != NFPROTO_UNSPEC)
		return xt_find_target(NFPROTO_UNSPEC, name, revision);
	return err ? (xt_target *)ERR_PTR(err) : nullptr;
}
EXPORT_SYMBOL(xt_find_target);

xt_target *xt_request_find_target(u8 af, const char *name, u8 revision)
{
	xt_target *target = xt_find_target(af, name, revision);
	// Only an unknown name leads to a module request: family "ip" and name "LOG" ask for
	// "ipt_LOG". The result of the request is ignored, since the second search shows whether the
	// target is there now.
	if (target == nullptr) {
		(void)request_module("%st_%s", xt_prefix[af] ? xt_prefix[af] : "", name);
		target = xt_find_target(af, name, revision);
	}
	// Callers need to test for null only; the reason for a failure is lost here.
	return IS_ERR(target) ? nullptr : target;
}
EXPORT_SYMBOL_GPL(xt_request_find_target);

static int match_revfn(u8 af, const char *name, u8 revision, int *bestp) __requires(xt[af].mutex)
{
	int have_rev = 0;
	for (list_head *i = xt[af].match.next; i != &xt[af].match; i = i->next) {
		const xt_match *m = list_entry(i, xt_match, list);
		if (strcmp(m->name, name) == 0) {
			// The best value is only ever raised, so the caller can pass the same variable through
			// several lists.
			if (m->revision > *bestp)
				*bestp = m->revision;
			if (m->revision == revision)
				have_rev = 1;
		}
	}
	return have_rev;
}

static int target_revfn(u8 af, const char *name, u8 revision, int *bestp) __requires(xt[af].mutex)
{
	int have_rev = 0;
	for (list_head *i = xt[af].target.next; i != &xt[af].target; i = i->next) {
		const xt_target *t = list_entry(i, xt_target, list);
		if (strcmp(t->name, name) == 0) {
			// As for matches, the highest revision is noted even when it is not the one asked for.
			if (t->revision > *bestp)
				*bestp = t->revision;
			if (t->revision == revision)
				have_rev = 1;
		}
	}
	return have_rev;
}

// The best revision of the family's extension and whether it has this one;
// false, with *err set, when interrupted.
static bool xt_family_revision(u8 af, const char *name, u8 revision, int target, int *bestp, int *have_rev,
			       int *err)
{
	if (mutex_lock_interruptible(&xt[af].mutex) != 0) {
		*err = -EINTR;
		return false;
	}
	*have_rev = target ? target_revfn(af, name, revision, bestp) : match_revfn(af, name, revision, bestp);
	mutex_unlock(&xt[af].mutex);
	return true;
}

// A family without the revision falls back to the extensions of every
// family, each list searched under its own mutex.
int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err)
{
	xt_init_once();
	// Starts below revision 0, so a final -1 means that no extension of this name was seen.
	int have_rev, best = -1;
	if (!xt_family_revision(af, name, revision, target, &best, &have_rev, err))
		return 1;
	// The second search sets have_rev anew but goes on raising best, so best covers both lists.
	if (!have_rev && af != NFPROTO_UNSPEC &&
	    !xt_family_revision(NFPROTO_UNSPEC, name, revision, target, &best, &have_rev, err))
		return 1;
	// The return value only tells an unknown name, 0, from the rest; the answer is in *err. With
	// revisions 0 and 1 present, asking for 1 gives *err 1, and asking for 2 gives
	// -EPROTONOSUPPORT.
	if (best == -1) {
		*err = -ENOENT;
		return 0;
	}
	*err = best;
	if (!have_rev)
		*err = -EPROTONOSUPPORT;
	return 1;
}
EXPORT_SYMBOL_GPL(xt_find_revision);

// The index is the bit number in a hook mask, and textify_hooks loops over exactly these six.
static const char *const xt_hook_names[] = {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING", "BROUTING"};

static char *textify_hooks(char *buf, size_t size, unsigned int mask)
{
	char *p = buf;
	bool first = true;
	*p = '\0';
	for (unsigned int i = 0; i < 6; i++) {
		if (!(mask & (1u << i)))
			continue;
		// snprintf returns the length it needed, so n >= size means the text was cut and the loop
		// ends. A mask of 10, bits 1 and 3, gives "INPUT/OUTPUT".
		int n = snprintf(p, size, "%s%s", first ? "" : "/", xt_hook_names[i]);
		if ((size_t)n >= size)
			break;
		p += n;
		size -= (size_t)n;
		first = false;
	}
	return buf;
}

int xt_check_match(xt_mtchk_param *par, unsigned int size, u8 proto, bool inv_proto)
{
	// The fixed limits are tested first, so checkentry runs only on a rule that passed them. A
	// null table, or hooks or proto of 0, sets no limit.
	const xt_match *m = par->match;
	const char *pfx = xt_prefix[par->family] ? xt_prefix[par->family] : "";
	// A matchsize of all ones accepts data of any size, which leaves the size to the match's own
	// checkentry.
	if (XT_ALIGN(m->matchsize) != size && m->matchsize != (unsigned int)-1) {
		printk(KERN_ERR "%s_tables: %s match: invalid size %Zu != %u\n", pfx, m->name,
		       (size_t)XT_ALIGN(m->matchsize), size);
		return -EINVAL;
	}
	if (m->table && strcmp(m->table, par->table)) {
		printk(KERN_ERR "%s_tables: %s match: only valid in %s table, not %s\n", pfx, m->name, m->table,
		       par->table);
		return -EINVAL;
	}
	// Each hook the rule is used from must be allowed: with hooks 2 and a mask of 10, bit 3 is
	// left over and the rule is refused.
	if (m->hooks && (par->hook_mask & ~m->hooks) != 0) {
		char used[64], allow[64];
		printk(KERN_ERR "%s_tables: %s match: used from hooks %s, but only valid from %s\n", pfx, m->name,
		       textify_hooks(used, sizeof(used), par->hook_mask), textify_hooks(allow, sizeof(allow), m->hooks));
		return -EINVAL;
	}
	// An inverted protocol is refused even when the number fits, since the rule would then see the
	// packets of all other protocols.
	if (m->proto && (m->proto != proto || inv_proto)) {
		printk(KERN_ERR "%s_tables: %s match: only valid for protocol %u\n", pfx, m->name, m->proto);
		return -EINVAL;
	}
	if (m->checkentry && !m->checkentry(par))
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(xt_check_match);

int xt_check_target(xt_tgchk_param *par, unsigned int size, u8 proto, bool inv_proto)
{
	const xt_target *t = par->target;
	const char *pfx = xt_prefix[par->family] ? xt_prefix[par->family] : "";
	// A target has no value that switches this test off, unlike a match.
	if (XT_ALIGN(t->targetsize) != size) {
		printk(KERN_ERR "%s_tables: %s target: invalid size %Zu != %u\n", pfx, t->name,
		       (size_t)XT_ALIGN(t->targetsize), size);
		return -EINVAL;
	}
	if (t->table && strcmp(t->table, par->table)) {
		printk(KERN_ERR "%s_tables: %s target: only valid in %s table, not %s\n", pfx, t->name, t->table,
		       par->table);
		return -EINVAL;
	}
	if (t->hooks && (par->hook_mask & ~t->hooks) != 0) {
		char used[64], allow[64];
		printk(KERN_ERR "%s_tables: %s target: used from hooks %s, but only usable from %s\n", pfx, t->name,
		       textify_hooks(used, sizeof(used), par->hook_mask), textify_hooks(allow, sizeof(allow), t->hooks));
		return -EINVAL;
	}
	if (t->proto && (t->proto != proto || inv_proto)) {
		printk(KERN_ERR "%s_tables: %s target: only valid for protocol %u\n", pfx, t->name, t->proto);
		return -EINVAL;
	}
	// Comes last, so that a refusal above leaves nothing behind that checkentry had set up.
	if (t->checkentry && !t->checkentry(par))
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(xt_check_target);

static void *xt_alloc_blob(unsigned int size)
{
	// Up to 4096 bytes come zeroed from kzalloc. Larger blobs come from vmalloc, which does not
	// clear them, so xt_alloc_table_info does that.
	return size <= 4096 ? kzalloc(size, GFP_KERNEL) : vmalloc(size);
}

static void xt_free_blob(void *p, unsigned int size)
{
	// The size alone decides which allocator gets the blob back, so it has to be the size used to
	// allocate it.
	if (size <= 4096)
		kfree(p);
	else
		vfree(p);
}

xt_table_info *xt_alloc_table_info(unsigned int size)
{
	// Far larger than memory: refuse before asking the allocators.
	if ((((unsigned long)size + 63) & ~63ul) / 4096 + 2 > totalram_pages)
		return nullptr;
	xt_table_info *info = (xt_table_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return nullptr;
	// Set before the loop, because a failure there frees through xt_free_table_info, which chooses
	// the allocator by it.
	info->size = size;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		// A size of 0 still gets one byte, so that a null entry can only mean that no blob was
		// allocated.
		info->entries[cpu] = xt_alloc_blob(size ? size : 1);
		if (!info->entries[cpu]) {
			xt_free_table_info(info);
			return nullptr;
		}
		if (size > 4096)
			memset(info->entries[cpu], 0, size);
	}
	return info;
}
EXPORT_SYMBOL(xt_alloc_table_info);

void xt_free_table_info(xt_table_info *info)
{
	if (!info)
		return;
	// Null entries are processors that are not possible or that a failed allocation did not reach;
	// the zeroed info makes both recognisable.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (info->entries[cpu])
			xt_free_blob(info->entries[cpu], info->size ? info->size : 1);
	kfree(info);
}
EXPORT_SYMBOL(xt_free_table_info);

// Returns with the family mutex held when it finds the table. Outside the
// analysis: held on one non-null return and not on another (-EINTR).
xt_table *xt_find_table_lock(net *net, u8 af, const char *name) __no_lock_analysis
{
	xt_init_once();
	if (mutex_lock_interruptible(&xt[af].mutex) != 0)
		return (xt_table *)ERR_PTR(-EINTR);
	for (list_head *i = xt[af].tables.next; i != &xt[af].tables; i = i->next) {
		xt_table_entry *e = list_entry(i, xt_table_entry, list);
		// The module reference is tried last, so it is taken only for the table that is returned.
		if (e->net == net && strcmp(e->table.name, name) == 0 && try_module_get(e->table.me))
			return &e->table;
	}
	mutex_unlock(&xt[af].mutex);
	return nullptr;
}
EXPORT_SYMBOL_GPL(xt_find_table_lock);

// Releases the mutex only. The module reference taken by xt_find_table_lock is separate and
// remains the caller's to put.
void xt_table_unlock(xt_table *table) __releases(xt[table->af].mutex) { mutex_unlock(&xt[table->af].mutex); }
EXPORT_SYMBOL_GPL(xt_table_unlock);

xt_table_info *xt_replace_table(xt_table *table, unsigned int num_counters, xt_table_info *newinfo, int *error)
{
	// Keeps packet work off this processor between the check and the swap. It does not hold off
	// other processors, so xt_register_table calls this with the family mutex held.
	local_bh_disable();
	xt_table_info *priv = table->priv;
	// The caller states how many rules it believes the table has. A different number means its
	// view is out of date, so nothing is swapped.
	if (num_counters != priv->number) {
		local_bh_enable();
		*error = -EAGAIN;
		return nullptr;
	}
	// This count goes with the table and not with one rule set, so each new set inherits it.
	newinfo->initial_entries = priv->initial_entries;
	// The release store makes the contents of newinfo visible before its pointer. Nothing here
	// waits for processors still walking the old set, so the caller must see to that before it
	// frees the returned one.
	__atomic_store_n(&table->priv, newinfo, __ATOMIC_RELEASE);
	local_bh_enable();
	return priv;
}
EXPORT_SYMBOL_GPL(xt_replace_table);

xt_table *xt_register_table(net *net, const xt_table *input_table, xt_table_info *bootstrap,
			    xt_table_info *newinfo)
{
	xt_init_once();
	xt_table_entry *e = (xt_table_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return (xt_table *)ERR_PTR(-ENOMEM);
	// The table is copied, so one input_table can serve several namespaces. Later calls need the
	// returned pointer, not the input.
	e->table = *input_table;
	e->net = net;
	xt_table *table = &e->table;
	int ret = mutex_lock_interruptible(&xt[table->af].mutex);
	if (ret != 0) {
		kfree(e);
		return (xt_table *)ERR_PTR(ret);
	}
	for (list_head *i = xt[table->af].tables.next; i != &xt[table->af].tables; i = i->next) {
		xt_table_entry *t = list_entry(i, xt_table_entry, list);
		if (t->net == net && strcmp(t->table.name, table->name) == 0) {
			mutex_unlock(&xt[table->af].mutex);
			kfree(e);
			return (xt_table *)ERR_PTR(-EEXIST);
		}
	}
	// Gives xt_replace_table an old rule set to read. Since 0 is passed as the count,
	// bootstrap->number has to be 0 or the registration fails with -EAGAIN.
	table->priv = bootstrap;
	if (!xt_replace_table(table, 0, newinfo, &ret)) {
		mutex_unlock(&xt[table->af].mutex);
		kfree(e);
		return (xt_table *)ERR_PTR(ret);
	}
	// The swap copied this field from bootstrap, so the real number of rules is put in afterwards.
	table->priv->initial_entries = table->priv->number;
	// Linked last: the error paths above can free the entry without taking it off a list.
	list_add(&e->list, &xt[table->af].tables);
	mutex_unlock(&xt[table->af].mutex);
	return table;
}
EXPORT_SYMBOL_GPL(xt_register_table);

void *xt_unregister_table(xt_table *table)
{
	xt_table_entry *e = container_of(table, xt_table_entry, table);
	mutex_lock(&xt[table->af].mutex);
	// Read before the entry is freed. The rule set passes to the caller, while the table pointer
	// is dead after this call.
	xt_table_info *priv = table->priv;
	list_del(&e->list);
	mutex_unlock(&xt[table->af].mutex);
	kfree(e);
	return priv;
}
EXPORT_SYMBOL_GPL(xt_unregister_table);

// The listing files: tables of the namespace, then matches and targets
// of every family and of this one. Only IPv4 has files here. They are
// walked record by record, so a reader holds one family's mutex at a
// time and only between a start step and its stop step.
struct xt_table_trav {
	// Must come first, because the seq_file namespace helpers take the start of the private area
	// for a seq_net_private.
	seq_net_private p;
	u8 nfproto;
};

static mutex *xt_table_trav_mutex(seq_file *seq) { return &xt[((xt_table_trav *)seq->private_)->nfproto].mutex; }

static void *xt_table_seq_start(seq_file *seq, loff_t *pos) __acquires(xt_table_trav_mutex(seq))
{
	xt_table_trav *trav = (xt_table_trav *)seq->private_;
	// Taken even when the position lies past the end, since the stop step follows in that case too
	// and unlocks.
	mutex_lock(xt_table_trav_mutex(seq));
	return seq_list_start(&xt[trav->nfproto].tables, *pos);
}

static void *xt_table_seq_next(seq_file *seq, void *v, loff_t *pos) __requires(xt_table_trav_mutex(seq))
{
	xt_table_trav *trav = (xt_table_trav *)seq->private_;
	return seq_list_next(v, &xt[trav->nfproto].tables, pos);
}

void xt_table_seq_stop(seq_file *seq, void *) __releases(xt_table_trav_mutex(seq))
{
	mutex_unlock(xt_table_trav_mutex(seq));
}

static int xt_table_seq_show(seq_file *seq, void *v)
{
	xt_table_trav *trav = (xt_table_trav *)seq->private_;
	xt_table_entry *e = list_entry((list_head *)v, xt_table_entry, list);
	// The list mixes all namespaces. Tables of others are skipped only here, so they still count
	// as positions in the walk.
	if (e->net == trav->p.net && e->table.name[0])
		seq_printf(seq, "%s\n", e->table.name);
	return 0;
}

static constexpr seq_operations xt_table_seq_ops = {
	.start = xt_table_seq_start,
	.stop = xt_table_seq_stop,
	.next = xt_table_seq_next,
	.show = xt_table_seq_show,
};

static int xt_table_open(inode *inode, file *file)
{
	int ret = seq_open_net(inode, file, &xt_table_seq_ops, sizeof(xt_table_trav));
	// The private area exists only after a successful open, so the family is filled in here,
	// before the first read.
	if (ret == 0)
		((xt_table_trav *)((seq_file *)file->private_data)->private_)->nfproto = NFPROTO_IPV4;
	return ret;
}

// Where a match or target walk stands: before its start, in the list of
// every family (family 0's mutex held), in its own family's list (that
// mutex held), or past the end. Outside the lock analysis: which mutex is
// held follows that state, from one step to another.
enum { MTTG_TRAV_INIT, MTTG_TRAV_NFP_UNSPEC, MTTG_TRAV_NFP_SPEC, MTTG_TRAV_DONE };

struct nf_mttg_trav {
	seq_net_private p;
	// Equal pointers mean that the walk stands on a list's head and has no entry to show.
	list_head *head, *curr;
	u8 cls, nfproto;
};

static list_head *xt_mttg_list(u8 af, bool is_target) { return is_target ? &xt[af].target : &xt[af].match; }

// Outside the analysis: moves the held mutex along as trav->cls says.
void *xt_mttg_seq_next(seq_file *seq, void *, loff_t *ppos, bool is_target) __no_lock_analysis
{
	nf_mttg_trav *trav = (nf_mttg_trav *)seq->private_;
	switch (trav->cls) {
	case MTTG_TRAV_INIT:
		trav->cls = MTTG_TRAV_NFP_UNSPEC;
		// The first step lands on the list's head, not on an entry. With one entry in each list
		// the positions are 0 for the start, 1 and 2 for the first head and entry, 3 and 4 for the
		// second, and then the end.
		mutex_lock(&xt[NFPROTO_UNSPEC].mutex);
		trav->head = trav->curr = xt_mttg_list(NFPROTO_UNSPEC, is_target);
		break;
	case MTTG_TRAV_NFP_UNSPEC:
		trav->curr = trav->curr->next;
		if (trav->curr != trav->head)
			break;
		// Back at the head, so this list is done. Its mutex is released before the next is taken,
		// and cls changes in the same step, because the stop step unlocks by it.
		mutex_unlock(&xt[NFPROTO_UNSPEC].mutex);
		mutex_lock(&xt[trav->nfproto].mutex);
		trav->head = trav->curr = xt_mttg_list(trav->nfproto, is_target);
		trav->cls = MTTG_TRAV_NFP_SPEC;
		break;
	case MTTG_TRAV_NFP_SPEC:
		trav->curr = trav->curr->next;
		if (trav->curr != trav->head)
			break;
		// The stop step releases this family's mutex.
		return nullptr;
	default:
		return nullptr;
	}
	// Null while the start step replays the walk, which must leave the reader's position alone.
	if (ppos)
		++*ppos;
	// The same pointer is returned at each step; the place in the walk is kept in trav.
	return trav;
}
EXPORT_SYMBOL_GPL(xt_mttg_seq_next);

// Outside the analysis: holds a mutex on a non-null return only.
static void *xt_mttg_seq_start(seq_file *seq, loff_t *pos, bool is_target) __no_lock_analysis
{
	nf_mttg_trav *trav = (nf_mttg_trav *)seq->private_;
	trav->cls = MTTG_TRAV_INIT;
	// Replays the walk from the beginning, since the mutex was dropped at the last stop and the
	// old curr may be gone. If the lists have become shorter, null is returned with the second
	// list's mutex still held, and the stop step releases it.
	for (loff_t j = 0; j < *pos; ++j)
		if (!xt_mttg_seq_next(seq, nullptr, nullptr, is_target))
			return nullptr;
	return trav;
}

// Outside the analysis: drops the mutex trav->cls says is held, if any.
void xt_mttg_seq_stop(seq_file *seq, void *) __no_lock_analysis
{
	nf_mttg_trav *trav = (nf_mttg_trav *)seq->private_;
	// In the initial state no mutex is held, so that case does nothing.
	switch (trav->cls) {
	case MTTG_TRAV_NFP_UNSPEC:
		mutex_unlock(&xt[NFPROTO_UNSPEC].mutex);
		break;
	case MTTG_TRAV_NFP_SPEC:
		mutex_unlock(&xt[trav->nfproto].mutex);
		break;
	}
}
EXPORT_SYMBOL_GPL(xt_mttg_seq_stop);

// The walk's first step and each list's head stand for no entry.
static int xt_mttg_seq_show(seq_file *seq, bool is_target)
{
	nf_mttg_trav *trav = (nf_mttg_trav *)seq->private_;
	if (trav->curr == trav->head)
		return 0;
	// curr is just a link; is_target tells which type it is embedded in and so which offset to
	// take off.
	const char *name = is_target ? list_entry(trav->curr, xt_target, list)->name
				     : list_entry(trav->curr, xt_match, list)->name;
	if (name[0])
		seq_printf(seq, "%s\n", name);
	return 0;
}

// The operations table has no room for another argument, so these wrappers fix is_target.
static void *xt_match_seq_start(seq_file *seq, loff_t *pos) { return xt_mttg_seq_start(seq, pos, false); }
static void *xt_match_seq_next(seq_file *seq, void *v, loff_t *pos) { return xt_mttg_seq_next(seq, v, pos, false); }
static int xt_match_seq_show(seq_file *seq, void *) { return xt_mttg_seq_show(seq, false); }
static void *xt_target_seq_start(seq_file *seq, loff_t *pos) { return xt_mttg_seq_start(seq, pos, true); }
static void *xt_target_seq_next(seq_file *seq, void *v, loff_t *pos) { return xt_mttg_seq_next(seq, v, pos, true); }
static int xt_target_seq_show(seq_file *seq, void *) { return xt_mttg_seq_show(seq, true); }

static constexpr seq_operations xt_match_seq_ops = {
	.start = xt_match_seq_start,
	.stop = xt_mttg_seq_stop,
	.next = xt_match_seq_next,
	.show = xt_match_seq_show,
};
static constexpr seq_operations xt_target_seq_ops = {
	.start = xt_target_seq_start,
	.stop = xt_mttg_seq_stop,
	.next = xt_target_seq_next,
	.show = xt_target_seq_show,
};

static int xt_mttg_open(inode *inode, file *file, const seq_operations *ops)
{
	int ret = seq_open_net(inode, file, ops, sizeof(nf_mttg_trav));
	if (ret == 0) {
		nf_mttg_trav *trav = (nf_mttg_trav *)((seq_file *)file->private_data)->private_;
		// A known state before the first read. The family chosen below decides which list follows
		// the one for every family.
		trav->cls = MTTG_TRAV_INIT;
		trav->nfproto = NFPROTO_IPV4;
	}
	return ret;
}
static int xt_match_open(inode *inode, file *file) { return xt_mttg_open(inode, file, &xt_match_seq_ops); }
static int xt_target_open(inode *inode, file *file) { return xt_mttg_open(inode, file, &xt_target_seq_ops); }

static constexpr file_operations xt_table_ops = {
	.llseek = seq_lseek, .read = seq_read, .open = xt_table_open, .release = seq_release_net};
static constexpr file_operations xt_match_ops = {
	.llseek = seq_lseek, .read = seq_read, .open = xt_match_open, .release = seq_release_net};
static constexpr file_operations xt_target_ops = {
	.llseek = seq_lseek, .read = seq_read, .open = xt_target_open, .release = seq_release_net};

int xt_proto_init(net *net, u8 af)
{
	// xt_proto_fini ignores the same families, so the two stay matched.
	if (af != NFPROTO_IPV4)
		return -1;
	if (!proc_net_fops_create(net, "ip_tables_names", 0440, &xt_table_ops))
		return -1;
	if (!proc_net_fops_create(net, "ip_tables_matches", 0440, &xt_match_ops))
		goto out_names;
	if (!proc_net_fops_create(net, "ip_tables_targets", 0440, &xt_target_ops))
		goto out_matches;
	return 0;
// Runs on into the next label: if the targets file fails, the matches file and then the names file
// are removed.
out_matches:
	proc_net_remove(net, "ip_tables_matches");
out_names:
	proc_net_remove(net, "ip_tables_names");
	return -1;
}
EXPORT_SYMBOL_GPL(xt_proto_init);

void xt_proto_fini(net *net, u8 af)
{
	if (af != NFPROTO_IPV4)
		return;
	proc_net_remove(net, "ip_tables_targets");
	proc_net_remove(net, "ip_tables_matches");
	proc_net_remove(net, "ip_tables_names");
}
EXPORT_SYMBOL_GPL(xt_proto_fini);

static int __init xt_init(void)
{
	// Does nothing if an earlier registration has already set up the registry.
	xt_init_once();
	return 0;
}
device_initcall(xt_init);

} // extern "C"
