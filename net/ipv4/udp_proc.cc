// The "udp" and "udplite" listings of each namespace's proc network
// directory: one line per socket of the namespace, slot by slot. The
// iterator keeps the slot it stands in locked between its calls.
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/udp.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/socket.h"
#include "vorix/string.h"

static bool udp_iter_match(const udp_iter_state *state, const struct sock *sk)
{
	return net_eq(sock_net(sk), state->net) && sk->sk_family == state->family;
}

// The walk returns with the slot of the socket it found still locked and
// unlocks it when it moves on or stops, across calls (outside the
// analysis, which cannot follow a lock from one step to another).
struct sock *udp_get_first(seq_file *seq, int start) __no_lock_analysis
{
	auto *state = (udp_iter_state *)seq->private_;
	for (state->bucket = start; state->bucket < UDP_HTABLE_SIZE; ++state->bucket) {
		udp_hslot *hslot = &state->udp_table->hash[state->bucket];
		spin_lock_bh(&hslot->lock);
		for (hlist_node *n = hslot->head.first; n; n = n->next) {
			struct sock *sk = container_of(n, struct sock, sk_node);
			if (udp_iter_match(state, sk))
				return sk;
		}
		spin_unlock_bh(&hslot->lock);
	}
	return nullptr;
}

// Outside the analysis: drops the slot lock an earlier step took.
struct sock *udp_get_next(seq_file *seq, struct sock *sk) __no_lock_analysis
{
	auto *state = (udp_iter_state *)seq->private_;
	for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
		struct sock *s = container_of(n, struct sock, sk_node);
		if (udp_iter_match(state, s))
			return s;
	}
	if (state->bucket < UDP_HTABLE_SIZE)
		spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
	return udp_get_first(seq, state->bucket + 1);
}

struct sock *udp_get_idx(seq_file *seq, loff_t pos)
{
	struct sock *sk = udp_get_first(seq, 0);
	if (sk)
		while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
			--pos;
	return pos ? nullptr : sk;
}

static void *udp_seq_start(seq_file *seq, loff_t *pos)
{
	auto *state = (udp_iter_state *)seq->private_;
	state->bucket = UDP_HTABLE_SIZE;
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *udp_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, (struct sock *)v);
	++*pos;
	return sk;
}

// Outside the analysis: drops the slot lock the last step left, if any.
static void udp_seq_stop(seq_file *seq, void *) __no_lock_analysis
{
	auto *state = (udp_iter_state *)seq->private_;
	if (state->bucket < UDP_HTABLE_SIZE)
		spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
	state->bucket = UDP_HTABLE_SIZE;
}

static int udp4_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			   "inode ref pointer drops");
		return 0;
	}
	auto *state = (udp_iter_state *)seq->private_;
	auto *sp = (struct sock *)v;
	inet_sock *inet = inet_sk(sp);
	// Under sk_callback_lock, which a close's orphaning takes.
	const unsigned int uid = (unsigned int)sock_i_uid(sp);
	const unsigned long ino = sock_i_ino(sp);
	char line[192];
	int len = snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %d",
			   state->bucket, inet->rcv_saddr, ntohs(inet->sport), inet->daddr, ntohs(inet->dport), sp->sk_state,
			   sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0, uid, 0, ino,
			   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
	if (len < 0)
		len = 0;
	if (len > (int)sizeof(line) - 1)
		len = (int)sizeof(line) - 1;
	seq_printf(seq, "%s%*s\n", line, 127 - len > 0 ? 127 - len : 0, "");
	return 0;
}

static const seq_operations udp_seq_ops = {
	.start = udp_seq_start,
	.stop = udp_seq_stop,
	.next = udp_seq_next,
	.show = udp4_seq_show,
};

static int udp_seq_open_table(inode *inode, file *file, struct udp_table *table)
{
	int err = seq_open_net(inode, file, &udp_seq_ops, sizeof(udp_iter_state));
	if (err < 0)
		return err;
	auto *state = (udp_iter_state *)((seq_file *)file->private_data)->private_;
	state->family = AF_INET;
	state->udp_table = table;
	state->bucket = UDP_HTABLE_SIZE;
	return 0;
}

static int udp4_seq_open(inode *inode, file *file) { return udp_seq_open_table(inode, file, &udp_table); }
static int udplite4_seq_open(inode *inode, file *file) { return udp_seq_open_table(inode, file, &udplite_table); }

static constexpr file_operations udp4_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp4_seq_open,
	.release = seq_release_net,
};

static constexpr file_operations udplite4_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udplite4_seq_open,
	.release = seq_release_net,
};

// One listing of one namespace.
struct udp_seq_afinfo {
	const char *name;
	const file_operations *fops;
};

static const udp_seq_afinfo udp4_seq_afinfo = {"udp", &udp4_seq_fops};
static const udp_seq_afinfo udplite4_seq_afinfo = {"udplite", &udplite4_seq_fops};

static int udp_proc_register(struct net *net, const udp_seq_afinfo *afinfo)
{
	return proc_net_fops_create(net, afinfo->name, 0444, afinfo->fops) ? 0 : -ENOMEM;
}

static void udp_proc_unregister(struct net *net, const udp_seq_afinfo *afinfo) { proc_net_remove(net, afinfo->name); }

static int udp4_proc_init_net(struct net *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
static void udp4_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }
static int udplite4_proc_init_net(struct net *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
static void udplite4_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }

static pernet_operations udp4_net_ops = {
	.list = {},
	.init = udp4_proc_init_net,
	.exit = udp4_proc_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static pernet_operations udplite4_net_ops = {
	.list = {},
	.init = udplite4_proc_init_net,
	.exit = udplite4_proc_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int udp4_proc_init(void) { return register_pernet_subsys(&udp4_net_ops); }
void udp4_proc_exit(void) { unregister_pernet_subsys(&udp4_net_ops); }
int udplite4_proc_init(void) { return register_pernet_subsys(&udplite4_net_ops); }
