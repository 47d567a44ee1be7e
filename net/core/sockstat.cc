// /proc/net/sockstat of every namespace: the sockets in use, then the
// IPv4 protocols' lines.
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/raw.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "vorix/atomic.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/seq_file.h"

extern "C" atomic_t sockets_in_use;

namespace {

int socket_seq_show(seq_file *seq, void *)
{
	seq_printf(seq, "sockets: used %d\n", atomic_read(&sockets_in_use));
	auto *net = (struct net *)seq->private_;
	int orphans = atomic_read(&tcp_orphan_count);
	int socks = atomic_read(&tcp_sockets_allocated);
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", sock_prot_inuse_get(net, &tcp_prot),
		   orphans > 0 ? orphans : 0, inet_twdr_count_hint(&tcp_death_row), socks > 0 ? socks : 0,
		   atomic_read(&tcp_memory_allocated));
	seq_printf(seq, "UDP: inuse %d mem %d\n", sock_prot_inuse_get(net, &udp_prot), atomic_read(&udp_memory_allocated));
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
	seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(net), ip_frag_mem(net));
	return 0;
}

int sockstat_seq_open(inode *inode, file *file) { return single_open_net(inode, file, socket_seq_show); }

constexpr file_operations sockstat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sockstat_seq_open,
	.release = single_release_net,
};

int sockstat_net_init(struct net *net)
{
	return proc_net_fops_create(net, "sockstat", 0444, &sockstat_seq_fops) ? 0 : -ENOMEM;
}

void sockstat_net_exit(struct net *net) { proc_net_remove(net, "sockstat"); }

pernet_operations sockstat_net_ops = {
	.list = LIST_HEAD_INIT(sockstat_net_ops.list),
	.init = sockstat_net_init,
	.exit = sockstat_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init sockstat_init() { return register_pernet_subsys(&sockstat_net_ops); }

} // namespace

fs_initcall(sockstat_init);
