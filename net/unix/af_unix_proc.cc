// /proc/net/unix of each namespace and its "max_dgram_qlen" setting.
#include "net/net_namespace.h"
#include "net/unix/af_unix_internal.h"
#include "vorix/errno.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Prints one line per local socket of the reading namespace and gives each namespace its own
// queue-length setting. A read walks the global socket table, which all namespaces share, so the
// iterator filters by namespace and remembers the bucket it is in. The table lock is taken in
// start and dropped in stop, and next and show run between them. Namespace setup registers a
// private copy of the setting's table and then the proc entry, and undoes the first if the second
// fails.
struct unix_iter_state {
	seq_net_private p;
	int i;
};

#define SEQ_START_TOKEN ((void *)1)

// The next socket of the reader's namespace after s (or the first).
struct sock *unix_seq_next_sock(unix_iter_state *iter, struct sock *s) __requires(unix_table_lock)
{
	hlist_node *node = s ? s->sk_node.next : nullptr;
	for (;;) {
		while (!node) {
			if (++iter->i > UNIX_HASH_SIZE)
				return nullptr;
			node = unix_socket_table[iter->i].first;
		}
		struct sock *next = container_of(node, struct sock, sk_node);
		if (net_eq(sock_net(next), iter->p.net))
			return next;
		node = node->next;
	}
}

void *unix_seq_start(seq_file *seq, loff_t *pos) __acquires(unix_table_lock)
{
	unix_iter_state *iter = (unix_iter_state *)seq->private_;
	spin_lock(&unix_table_lock);
	// The lock stays held on this return and on the null one, because stop runs after every start
	// and unlocks.
	if (!*pos)
		return SEQ_START_TOKEN;
	// The walk increments before it looks, so -1 makes bucket 0 the first one searched.
	iter->i = -1;
	// Position 0 is the heading, so sockets count from 1: a read resuming at 3 passes two matching
	// sockets and returns the third.
	loff_t off = 1;
	for (struct sock *s = unix_seq_next_sock(iter, nullptr); s; s = unix_seq_next_sock(iter, s))
		if (off++ == *pos)
			return s;
	return nullptr;
}

// Between unix_seq_start and unix_seq_stop, which hold the table.
void *unix_seq_next(seq_file *seq, void *v, loff_t *pos) __requires(unix_table_lock)
{
	unix_iter_state *iter = (unix_iter_state *)seq->private_;
	++*pos;
	if (v == SEQ_START_TOKEN) {
		iter->i = -1;
		return unix_seq_next_sock(iter, nullptr);
	}
	return unix_seq_next_sock(iter, (struct sock *)v);
}

void unix_seq_stop(seq_file *, void *) __releases(unix_table_lock) { spin_unlock(&unix_table_lock); }

int unix_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	struct sock *s = (struct sock *)v;
	unix_sock *u = unix_sk(s);
	// Keeps the state, the attached socket and the address consistent with each other while the
	// line is printed.
	unix_state_lock(s);
	socket *sock = unix_socket_state_locked(s);
	int st = sock ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
			      : (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
	seq_printf(seq, "%p: %08X %08X %08X %04X %02X %5lu", s, atomic_read(&s->sk_refcnt), 0,
		   s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type, st,
		   sock ? SOCK_INODE(sock)->i_ino : 0UL);
	if (u->addr) {
		seq_putc(seq, ' ');
		// The stored length includes the family field. An abstract name "\0foo" has length 6,
		// which leaves 4, and prints as "@foo"; the path "/a" has length 5, which leaves 3, then 2
		// without its terminator.
		int len = u->addr->len - (int)sizeof(short);
		int i = 0;
		if (!u->addr->name->sun_path[0]) {
			seq_putc(seq, '@');
			i = 1;
		} else {
			len--;	// without the terminator
		}
		for (; i < len; i++)
			seq_putc(seq, u->addr->name->sun_path[i]);
	}
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

constexpr seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

int unix_seq_open(inode *inode, file *file) { return seq_open_net(inode, file, &unix_seq_ops, sizeof(unix_iter_state)); }

constexpr file_operations unix_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = seq_release_net,
};

sysctl_table unix_table[] = {
	{3, "max_dgram_qlen", &init_net.unx.sysctl_max_dgram_qlen, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

const sysctl_path unix_path[] = {{"net", 3}, {"unix", 4}, {}};

int unix_net_init(struct net *net)
{
	net->unx.sysctl_max_dgram_qlen = 10;
	auto *tbl = (sysctl_table *)kmalloc(sizeof(unix_table), GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	memcpy(tbl, unix_table, sizeof(unix_table));
	// The template points at the initial namespace's value, so each copy must be redirected to its
	// own.
	tbl[0].data = &net->unx.sysctl_max_dgram_qlen;
	net->unx.ctl = register_net_sysctl_table(net, unix_path, tbl);
	if (!net->unx.ctl) {
		kfree(tbl);
		return -ENOMEM;
	}
	if (!proc_net_fops_create(net, "unix", 0, &unix_seq_fops)) {
		unregister_net_sysctl_table(net->unx.ctl);
		kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void unix_net_exit(struct net *net)
{
	// Fetched first, since the header that leads to the table must not be used once it is
	// unregistered.
	sysctl_table *tbl = net->unx.ctl->registered_table;
	unregister_net_sysctl_table(net->unx.ctl);
	kfree(tbl);
	proc_net_remove(net, "unix");
}

pernet_operations unix_net_ops = {
	.list = LIST_HEAD_INIT(unix_net_ops.list),
	.init = unix_net_init,
	.exit = unix_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" int unix_register_pernet(void) { return register_pernet_subsys(&unix_net_ops); }
