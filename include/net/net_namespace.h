#pragma once
// Network namespaces: each carries a VRF identifier, its proc network
// directory and the per-namespace state of the network subsystems.
#include "net/netns_ipv4.h"
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/sysctl.h"
#include "vorix/types.h"

struct file;
struct prot_inuse;
struct file_operations;
struct inode;
struct proc_dir_entry;
struct seq_file;
struct seq_operations;
struct sysctl_table_header;
struct task_struct;

#define VRFID_NONE 255

struct netns_unix {
	int sysctl_max_dgram_qlen;
	sysctl_table_header *ctl;
};

struct net_generic {
	unsigned int len;
	rcu_head rcu;
	void *ptr[0];
};

struct net {
	atomic_t count;
	list_head list;
	list_head cleanup_list;
	list_head exit_list;
	int vrfid;
	proc_dir_entry *proc_net;
	proc_dir_entry *proc_net_stat;
	sysctl_table_set sysctls;
	int sysctl_somaxconn;
	sysctl_table_header *core_ctl;
	netns_unix unx;
	net_generic *gen;
	// Devices: the list in registration order and the name and index hashes.
	list_head dev_base_head;
	hlist_head *dev_name_head;
	hlist_head *dev_index_head;
	struct net_device *loopback_dev;
	struct sock *rtnl;
	struct sock *genl_sock;
	netns_ipv4 ipv4;
	// Sockets in use of each registered protocol, per processor.
	struct prot_inuse *prot_inuse;
};

struct pernet_operations {
	list_head list;
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
	void (*exit_batch)(list_head *net_exit_list);
	int *id;
	size_t size;
};

__BEGIN_C
extern struct net init_net;
extern list_head net_namespace_list;
extern const struct ns_operations netns_operations;

struct net *copy_net_ns(unsigned long flags, struct net *old_net);
void __put_net(struct net *net);
struct net *get_net_ns_by_pid(int pid);
struct net *get_net_ns_by_vrfid(int vrfid);
[[nodiscard]] int net_assign_generic(struct net *net, int id, void *data);
[[nodiscard]] int register_pernet_subsys(pernet_operations *ops);
void unregister_pernet_subsys(pernet_operations *ops);
[[nodiscard]] int register_pernet_device(pernet_operations *ops);
void unregister_pernet_device(pernet_operations *ops);

// The namespace's proc network directory (fs/proc/proc_net.cc).
proc_dir_entry *proc_net_fops_create(struct net *net, const char *name, unsigned short mode,
				     const struct file_operations *fops);
void proc_net_remove(struct net *net, const char *name);
[[nodiscard]] int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
[[nodiscard]] int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *));
int seq_release_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
void proc_net_init(void);

// Sysctl tables of one namespace, and global ones every namespace sees but
// only the initial one may change (net/core/sysctl_net.cc).
sysctl_table_header *register_net_sysctl_table(struct net *net, const sysctl_path *path, sysctl_table *table);
sysctl_table_header *register_net_sysctl_rotable(const sysctl_path *path, sysctl_table *table);
void unregister_net_sysctl_table(sysctl_table_header *header);
__END_C

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}
static inline struct net *maybe_get_net(struct net *net)
{
	for (;;) {
		int c = atomic_read(&net->count);
		if (c == 0)
			return nullptr;
		if (atomic_cmpxchg(&net->count, c, c + 1) == c)
			return net;
	}
}
static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}
static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }
static inline void *net_generic_ptr(const struct net *net, int id) { return net->gen->ptr[id - 1]; }

// What seq_open_net leaves first in the private area.
struct seq_net_private {
	struct net *net;
};
