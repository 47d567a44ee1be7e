// /proc/keys and /proc/key-users, and the kernel.keys sysctls.
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/key.h"
#include "vorix/printk.h"
#include "vorix/panic.h"
#include "vorix/proc_fs.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"

#include "security/keys/internal.h"
#include "security/keys/key_rules.h"

namespace {

bool key_visible_ns(const key *k) { return k->user->user_ns == current_cred()->user->user_ns; }

// The first key of the reader's namespace with a serial of at least id.
rb_tree_node *key_at_or_after(key_serial_t id)
{
	rb_tree_node *n = key_serial_root()->rb_node, *best = nullptr;
	while (n) {
		key *k = rb_entry(n, key, serial_node);
		if (id <= k->serial) {
			best = n;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	while (best && !key_visible_ns(rb_entry(best, key, serial_node)))
		best = rb_next(best);
	return best;
}

void *proc_keys_start(seq_file *p, loff_t *_pos) __acquires(key_serial_lock)
{
	spin_lock(&key_serial_lock);
	if (*_pos > 0x7fffffff)
		return nullptr;
	rb_tree_node *n = key_at_or_after((key_serial_t)*_pos);
	if (!n)
		return nullptr;
	*_pos = rb_entry(n, key, serial_node)->serial;
	return n;
}

void *proc_keys_next(seq_file *p, void *v, loff_t *_pos)
{
	rb_tree_node *n = rb_next((rb_tree_node *)v);
	while (n && !key_visible_ns(rb_entry(n, key, serial_node)))
		n = rb_next(n);
	if (n)
		*_pos = rb_entry(n, key, serial_node)->serial;
	else
		*_pos = 0x80000000LL;
	return n;
}

void proc_keys_stop(seq_file *p, void *v) __releases(key_serial_lock) { spin_unlock(&key_serial_lock); }

int proc_keys_show(seq_file *m, void *v)
{
	key *k = rb_entry((rb_tree_node *)v, key, serial_node);
	char xbuf[12];
	long now, expiry;

	if (key_task_permission(make_key_ref(k, 0), current_cred(), KEY_VIEW) < 0)
		return 0;
	now = key_now();
	expiry = key_expiry_snapshot(k);
	key_time_left_text(expiry, now, xbuf);
#define showflag(k, letter, bit) (key_test_flag((k), (bit)) ? (letter) : '-')
	seq_printf(m, "%08x %c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", k->serial,
		   showflag(k, 'I', KEY_FLAG_INSTANTIATED), showflag(k, 'R', KEY_FLAG_REVOKED),
		   showflag(k, 'D', KEY_FLAG_DEAD), showflag(k, 'Q', KEY_FLAG_IN_QUOTA),
		   showflag(k, 'U', KEY_FLAG_USER_CONSTRUCT), showflag(k, 'N', KEY_FLAG_NEGATIVE),
		   atomic_read(&k->usage), xbuf, key_perm_snapshot(k), key_uid_snapshot(k),
		   key_gid_snapshot(k), k->type->name);
#undef showflag
	if (k->type->describe)
		k->type->describe(k, m);
	seq_putc(m, '\n');
	return 0;
}

constexpr seq_operations proc_keys_ops = {
	.start = proc_keys_start,
	.stop = proc_keys_stop,
	.next = proc_keys_next,
	.show = proc_keys_show,
};

int proc_keys_open(inode *ino, file *f) { return seq_open(f, &proc_keys_ops); }

constexpr file_operations proc_keys_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_keys_open,
	.release = seq_release,
};

rb_tree_node *key_user_next(rb_tree_node *n)
{
	while (n && rb_entry(n, key_user, node)->user_ns != current_cred()->user->user_ns)
		n = rb_next(n);
	return n;
}

void *proc_key_users_start(seq_file *p, loff_t *_pos) __acquires(key_user_lock)
{
	loff_t pos = *_pos;
	spin_lock(&key_user_lock);
	rb_tree_node *n = key_user_next(rb_first(key_user_root()));
	while (pos > 0 && n) {
		pos--;
		n = key_user_next(rb_next(n));
	}
	return n;
}

void *proc_key_users_next(seq_file *p, void *v, loff_t *_pos)
{
	(*_pos)++;
	return key_user_next(rb_next((rb_tree_node *)v));
}

void proc_key_users_stop(seq_file *p, void *v) __releases(key_user_lock) { spin_unlock(&key_user_lock); }

// The owner's quota counts for display: a count a moment stale is fine.
static int key_user_qnkeys_snapshot(const key_user *u) __no_lock_analysis { return READ_ONCE(u->qnkeys); }
static int key_user_qnbytes_snapshot(const key_user *u) __no_lock_analysis { return READ_ONCE(u->qnbytes); }

int proc_key_users_show(seq_file *m, void *v)
{
	key_user *user = rb_entry((rb_tree_node *)v, key_user, node);
	int maxkeys = user->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
	int maxbytes = user->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", user->uid, atomic_read(&user->usage), atomic_read(&user->nkeys),
		   atomic_read(&user->nikeys), key_user_qnkeys_snapshot(user), maxkeys, key_user_qnbytes_snapshot(user),
		   maxbytes);
	return 0;
}

constexpr seq_operations proc_key_users_ops = {
	.start = proc_key_users_start,
	.stop = proc_key_users_stop,
	.next = proc_key_users_next,
	.show = proc_key_users_show,
};

int proc_key_users_open(inode *ino, file *f) { return seq_open(f, &proc_key_users_ops); }

constexpr file_operations proc_key_users_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_key_users_open,
	.release = seq_release,
};

int one = 1;
int zero = 0;
int int_max = 0x7fffffff;

sysctl_table key_sysctls[] = {
	{.name = "maxkeys", .data = &key_quota_maxkeys, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
	{.name = "maxbytes", .data = &key_quota_maxbytes, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
	{.name = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
	{.name = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
	{.name = "gc_delay", .data = &key_gc_delay, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
	{},
};

sysctl_table key_kern_table[] = {
	{.name = "keys", .mode = 0555, .child = key_sysctls},
	{},
};

sysctl_table key_root_table[] = {
	{.number = 1, .name = "kernel", .mode = 0555, .child = key_kern_table},
	{},
};

}  // namespace

static int __init key_proc_init(void)
{
	if (!proc_create_data("keys", S_IRUGO, nullptr, &proc_keys_fops, nullptr))
		panic("Cannot create /proc/keys\n");
	if (!proc_create_data("key-users", S_IRUGO, nullptr, &proc_key_users_fops, nullptr))
		panic("Cannot create /proc/key-users\n");
	(void)register_sysctl_table(key_root_table);
	return 0;
}
__initcall(key_proc_init);
