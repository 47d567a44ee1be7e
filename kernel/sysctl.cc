// The sysctl core: registration of tables under paths, the set of
// registered tables and their order, use counts that let unregistration
// wait for running handlers, the permission test and the binary call.
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/nsproxy.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

// Keeps registered sysctl tables on per-set lists and carries out the binary call against them.
// Registration wraps a table in directories for its path, attaches it to the deepest matching tree
// and links its header into the set its root selects. A call walks the headers, matches numbers in
// parse_table, checks permission at each directory and at the leaf, then runs the strategy or the
// default copy. sysctl_lock guards the lists and both counts: used holds off unregistration, count
// keeps the header's memory.
#define MAY_EXEC_ 1
#define MAY_WRITE_ 2
#define MAY_READ_ 4
#define CTL_MAXNAME 10

extern "C" {
extern sysctl_table root_table[];
}

static DEFINE_SPINLOCK(sysctl_lock);

extern "C" {
// The list head and this entry point at each other from the start, so the root table is listed
// without being registered. Its initial count of 1 stays in place while attached headers add and
// drop theirs.
constinit sysctl_table_header root_table_header = {
	.table = root_table,
	.entry_link = {&sysctl_table_root_default.default_set.list, &sysctl_table_root_default.default_set.list},
	.used = 0,
	.count = 1,
	.root = &sysctl_table_root_default,
	.set = &sysctl_table_root_default.default_set,
};

constinit sysctl_table_root sysctl_table_root_default = {
	.root_list = {&sysctl_table_root_default.root_list, &sysctl_table_root_default.root_list},
	.default_set = {.list = {&root_table_header.entry_link, &root_table_header.entry_link}},
};
}

// Call with sysctl_lock held. The last user wakes the waiting unregistration, which must take the
// lock again before it unlinks the header.
static void unuse_table(sysctl_table_header *p)
{
	if (!--p->used && p->unregistering)
		complete(p->unregistering);
}

static bool header_unregistering(sysctl_table_header *p) { return p->unregistering != nullptr; }

static sysctl_table_set *lookup_header_set(sysctl_table_root *root, nsproxy *namespaces)
{
	sysctl_table_set *set = &root->default_set;
	if (root->lookup)
		set = root->lookup(root, namespaces);
	return set;
}

extern "C" {
// This holds only the memory: the header can still be unregistered, and sysctl_head_grab then
// fails with -ENOENT.
void sysctl_head_get(sysctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	head->count++;
	spin_unlock(&sysctl_lock);
}

void sysctl_head_put(sysctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	if (!--head->count)
		kfree(head);
	spin_unlock(&sysctl_lock);
}

sysctl_table_header *sysctl_head_grab(sysctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	if (header_unregistering(head))
		head = ERR_PTR(-ENOENT);
	else
		head->used++;
	spin_unlock(&sysctl_lock);
	return head;
}

void sysctl_head_finish(sysctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

// Headers in lookup order: the kernel's root table first, then every set
// of every root; each returned with a use taken.
sysctl_table_header *__sysctl_head_next(nsproxy *namespaces, sysctl_table_header *prev)
{
	sysctl_table_header *head;
	list_head *tmp;
	spin_lock(&sysctl_lock);
	if (prev) {
		head = prev;
		tmp = &prev->entry_link;
		// Once its use is gone prev may be unlinked, but not before the lock is released, so its
		// entry_link still leads to the next header.
		unuse_table(prev);
		goto next;
	}
	tmp = &root_table_header.entry_link;
	head = &root_table_header;
	for (;;) {
		if (header_unregistering(head))
			goto next;
		head->used++;
		spin_unlock(&sysctl_lock);
		return head;
	next: {
		sysctl_table_root *root = head->root;
		tmp = tmp->next;
		list_head *header_list = &lookup_header_set(root, namespaces)->list;
		if (tmp != header_list) {
			head = list_entry(tmp, sysctl_table_header, entry_link);
			continue;
		}
		// The end of one set leads to the first header of the next root whose set is not empty.
		// The roots form a ring, and coming back to the default root ends the walk.
		do {
			root = list_entry(root->root_list.next, sysctl_table_root, root_list);
			if (root == &sysctl_table_root_default)
				goto out;
			header_list = &lookup_header_set(root, namespaces)->list;
		} while (list_empty(header_list));
		tmp = header_list->next;
		head = list_entry(tmp, sysctl_table_header, entry_link);
	}
	}
out:
	spin_unlock(&sysctl_lock);
	return nullptr;
}

sysctl_table_header *sysctl_head_next(sysctl_table_header *prev)
{
	return __sysctl_head_next(current->nsproxy, prev);
}

void register_sysctl_root(sysctl_table_root *root)
{
	spin_lock(&sysctl_lock);
	list_add_tail(&root->root_list, &sysctl_table_root_default.root_list);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(sysctl_table_set *p, sysctl_table_set *parent, int (*is_seen)(sysctl_table_set *))
{
	INIT_LIST_HEAD(&p->list);
	p->parent = parent ? parent : &sysctl_table_root_default.default_set;
	p->is_seen = is_seen;
}

int sysctl_is_seen(sysctl_table_header *p)
{
	sysctl_table_set *set = p->set;
	int res;
	spin_lock(&sysctl_lock);
	if (header_unregistering(p))
		res = 0;
	else if (!set->is_seen)
		res = 1;
	else
		res = set->is_seen(set);
	spin_unlock(&sysctl_lock);
	return res;
}

int sysctl_perm(sysctl_table_root *root, sysctl_table *table, int op)
{
	int error = security_sysctl((struct ctl_table *)table, op & (MAY_EXEC_ | MAY_WRITE_ | MAY_READ_));
	if (error)
		return error;
	int mode = root && root->permissions ? root->permissions(root, current->nsproxy, table) : table->mode;
	// The caller's class is shifted into the low three bits. With mode 0644, user 0 gets 6 (read
	// and write); group 0 gets 4, so a write (2) leaves 2 & ~4 = 2 and is refused.
	if (!current_euid())
		mode >>= 6;
	else if (in_egroup_p(0))
		mode >>= 3;
	if ((op & ~mode & (MAY_READ_ | MAY_WRITE_ | MAY_EXEC_)) == 0)
		return 0;
	return -EACCES;
}
}

static void sysctl_set_parent(sysctl_table *parent, sysctl_table *table)
{
	for (; table->number || table->name; table++) {
		table->parent = parent;
		if (table->child)
			sysctl_set_parent(table, table->child);
	}
}

// The entry of table that continues branch (a one-entry directory) by
// name, or null. A lone file named like a directory is no branch: the walk
// would step into its missing child.
static sysctl_table *is_branch_in(sysctl_table *branch, sysctl_table *table)
{
	if (!branch->name || !branch->child || branch[1].number || branch[1].name)
		return nullptr;
	for (; table->number || table->name; table++) {
		if (!table->name)
			continue;
		if (strcmp(branch->name, table->name) == 0 && table->child)
			return table;
	}
	return nullptr;
}

// Hangs q under p when p's tree holds a deeper part of q's path than q's
// current attachment point.
static void try_attach(sysctl_table_header *p, sysctl_table_header *q)
{
	sysctl_table *to = p->table, *by = q->table;
	sysctl_table *next;
	bool is_better = false;
	// Starts true only for a header that is itself unattached, such as the root one. For others
	// the match must pass p's own attachment point, as a shorter one covers only directories p
	// shares with its parent.
	bool not_in_parent = !p->attached_by;
	while ((next = is_branch_in(by, to)) != nullptr) {
		if (by == q->attached_by)
			is_better = true;
		if (to == p->attached_by)
			not_in_parent = true;
		by = by->child;
		to = next->child;
	}
	// Say q is net/ipv4/conf, attached at net, and p holds net/ipv4, also attached at net. Two
	// steps match, the first sets both flags, and q ends up attached by conf to the children of
	// p's ipv4.
	if (is_better && not_in_parent) {
		q->attached_by = by;
		q->attached_to = to;
		q->parent = p;
	}
}

extern "C" {
sysctl_table_header *__register_sysctl_paths(sysctl_table_root *root, nsproxy *namespaces,
					     const sysctl_path *path, sysctl_table *table)
{
	int npath = 0;
	while (path[npath].name || path[npath].number)
		npath++;
	// Each component takes two entries, the second left zero as the end mark: for kernel/foo,
	// entries 0 and 2 are the directories and entry 2's child is the caller's table. Sharing one
	// allocation, they are freed with the header.
	auto *header = (sysctl_table_header *)kzalloc(
		sizeof(sysctl_table_header) + 2 * (size_t)npath * sizeof(sysctl_table), GFP_KERNEL);
	if (!header)
		return nullptr;
	auto *new_tbl = (sysctl_table *)(header + 1);
	sysctl_table *top = table;
	if (npath) {
		// Each component is a one-entry directory table followed by its end.
		for (int n = 0; n < npath; n++) {
			sysctl_table *t = &new_tbl[2 * n];
			t->name = path[n].name;
			t->number = path[n].number;
			t->mode = 0555;
			t->child = n + 1 < npath ? &new_tbl[2 * (n + 1)] : table;
		}
		top = new_tbl;
	}
	header->table = top;
	header->registered_table = table;
	sysctl_set_parent(nullptr, top);

	header->used = 0;
	header->unregistering = nullptr;
	header->root = root;
	header->count = 1;
	spin_lock(&sysctl_lock);
	sysctl_table_set *set = lookup_header_set(root, namespaces);
	header->set = set;
	header->attached_by = header->table;
	header->attached_to = root_table;
	header->parent = &root_table_header;
	for (sysctl_table_set *p = set; p; p = p->parent) {
		sysctl_table_header *h;
		list_for_each_entry(h, &p->list, entry_link) {
			if (header_unregistering(h))
				continue;
			try_attach(h, header);
		}
	}
	// Counted before the lock drops, so the parent's memory outlasts this registration even if the
	// parent is unregistered first.
	header->parent->count++;
	list_add_tail(&header->entry_link, &set->list);
	spin_unlock(&sysctl_lock);
	return header;
}

sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root_default, current->nsproxy, path, table);
}

sysctl_table_header *register_sysctl_table(sysctl_table *table)
{
	static const sysctl_path null_path[] = {{}};
	return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(sysctl_table_header *header)
{
	might_sleep();
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	// Setting unregistering under the lock stops new uses, and the last unuse_table then completes
	// wait. A handler must not unregister the table it runs from: its own use would never drain.
	if (header->used) {
		DECLARE_COMPLETION_ONSTACK(wait);
		header->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
		spin_lock(&sysctl_lock);
	} else {
		// Any non-null mark will do: with no use left and none granted from now on, nothing calls
		// complete on it.
		header->unregistering = ERR_PTR(-EINVAL);
	}
	list_del_init(&header->entry_link);
	// Zero here means the parent was unregistered earlier and this was the last count on it, so it
	// is freed now.
	if (!--header->parent->count) {
		WARN_ON_AT(1, "kernel/sysctl", 1566);
		kfree(header->parent);
	}
	if (!--header->count)
		kfree(header);
	spin_unlock(&sysctl_lock);
}
}

// The binary call on one leaf.
static int do_sysctl_strategy(sysctl_table_root *root, sysctl_table *table, void *oldval, size_t *oldlenp,
			      void *newval, size_t newlen)
{
	int op = 0;
	if (oldval)
		op |= MAY_READ_;
	if (newval)
		op |= MAY_WRITE_;
	if (sysctl_perm(root, table, op))
		return -EPERM;
	// A negative result is an error, a positive one means the strategy did the whole job, and zero
	// goes on to the default copy in sysctl_data.
	if (table->strategy) {
		int rc = table->strategy(table, oldval, oldlenp, newval, newlen);
		if (rc < 0)
			return rc;
		if (rc > 0)
			return 0;
	}
	if (table->data && table->maxlen) {
		int rc = sysctl_data(table, oldval, oldlenp, newval, newlen);
		if (rc < 0)
			return rc;
	}
	return 0;
}

static int parse_table(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen,
		       sysctl_table_root *root, sysctl_table *table)
{
	for (;;) {
		// A name that runs out at a directory has no leaf to act on.
		if (!nlen)
			return -ENOTDIR;
		int n;
		if (copy_from_user(&n, name, sizeof(n)))
			return -EFAULT;
		for (; table->number || table->name; table++) {
			if (!table->number || table->number != n)
				continue;
			if (table->child) {
				if (sysctl_perm(root, table, MAY_EXEC_))
					return -EPERM;
				name++;
				nlen--;
				table = table->child;
				goto repeat;
			}
			return do_sysctl_strategy(root, table, oldval, oldlenp, newval, newlen);
		}
		return -ENOTDIR;
	repeat:;
	}
}

extern "C" {
int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (nlen <= 0 || nlen >= CTL_MAXNAME)
		return -ENOTDIR;
	if (oldval) {
		size_t old_len;
		if (!oldlenp || copy_from_user(&old_len, oldlenp, sizeof(old_len)))
			return -EFAULT;
	}
	int error = -ENOTDIR;
	for (sysctl_table_header *head = sysctl_head_next(nullptr); head; head = sysctl_head_next(head)) {
		error = parse_table(name, nlen, oldval, oldlenp, newval, newlen, head->root, head->table);
		// -ENOTDIR makes the walk try the next header. Any other result stops it early, so the use
		// that sysctl_head_next would have dropped is dropped here.
		if (error != -ENOTDIR) {
			sysctl_head_finish(head);
			break;
		}
	}
	return error;
}

long sys_sysctl(__sysctl_args *args)
{
	__sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	lock_kernel();
	int error = do_sysctl(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, tmp.newval, tmp.newlen);
	unlock_kernel();
	return error;
}

int __init sysctl_init(void)
{
	// root_table does not pass through registration, which sets the parent links of other tables.
	sysctl_set_parent(nullptr, root_table);
	return 0;
}
}
core_initcall(sysctl_init);
