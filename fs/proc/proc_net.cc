// Per-namespace network directories: every network namespace owns a
// "net" directory (with "stat" inside); /proc/PID/net shows the one of
// that process's namespace and /proc/net links to /proc/self/net.
#include "fs/proc/internal.h"
#include "vorix/bug.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/nsproxy.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
// Gives each network namespace its own proc_dir_entry tree and picks, at each access, the tree a
// process directory shows. The pernet hooks build and free the trees. Directory operations take a
// namespace reference with get_proc_task_net, pass net->proc_net to the generic proc code and drop
// the reference. The open helpers find the namespace through the parent entry instead and hold
// their reference in the seq_file until the matching release helper runs.
extern const file_operations proc_dir_operations;
extern const inode_operations proc_dir_inode_operations;
}

namespace {

struct net *pde_net(proc_dir_entry *de)
{
	// Files sit in the namespace's directory or in one made with
	// proc_net_mkdir; both carry the namespace.
	return (struct net *)de->parent->data;
}

// Returns a counted namespace that the caller must put, or null when the task is gone or has no
// nsproxy. The RCU read lock keeps the task and its nsproxy from being freed before get_net has
// taken the reference.
struct net *get_proc_task_net(inode *dir)
{
	struct net *net = nullptr;
	rcu_read_lock();
	task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
	if (task) {
		nsproxy *ns = task->nsproxy;
		if (ns)
			net = get_net(ns->net_ns);
	}
	rcu_read_unlock();
	return net;
}

dentry *proc_tgid_net_lookup(inode *dir, dentry *dentry, nameidata *)
{
	struct net *net = get_proc_task_net(dir);
	struct dentry *de = ERR_PTR(-ENOENT);
	if (net) {
		// The reference keeps the namespace, and with it proc_net, alive during the lookup.
		de = proc_lookup_de(net->proc_net, dir, dentry);
		put_net(net);
	}
	return de;
}

int proc_tgid_net_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	struct net *net = get_proc_task_net(inode);
	if (net) {
		// Without a namespace the link count from generic_fillattr stays and the call still
		// succeeds.
		stat->nlink = (unsigned)pde_nlink_snapshot(net->proc_net);
		put_net(net);
	}
	return 0;
}

int proc_tgid_net_readdir(file *filp, void *dirent, filldir_t filldir)
{
	struct net *net = get_proc_task_net(filp->f_path.dentry->d_inode);
	int ret = -EINVAL;
	if (net) {
		ret = proc_readdir_de(net->proc_net, filp, dirent, filldir);
		put_net(net);
	}
	return ret;
}

int proc_net_ns_init(struct net *net)
{
	// This entry is filled in by hand and gets a parent pointer, but is not linked among the
	// children of proc_root; it is reached through net->proc_net.
	auto *netd = (proc_dir_entry *)kzalloc(sizeof(proc_dir_entry), GFP_KERNEL);
	if (!netd)
		return -ENOMEM;
	// pde_net reads this field from the parent of an opened file.
	netd->data = net;
	pde_nlink_unshared(netd) = 2;
	netd->name = "net";
	netd->name_len = 3;
	netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	netd->parent = &proc_root;
	netd->proc_iops = &proc_dir_inode_operations;
	netd->proc_fops = &proc_dir_operations;
	atomic_set(&netd->count, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);
	// Takes netd as an argument because net->proc_net is set only once both directories exist.
	proc_dir_entry *net_statd = proc_net_mkdir(net, "stat", netd);
	if (!net_statd) {
		kfree(netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = net_statd;
	return 0;
}

void proc_net_ns_exit(struct net *net)
{
	// The child has to go first, since its parent is freed next.
	remove_proc_entry("stat", net->proc_net);
	kfree(net->proc_net);
}

pernet_operations proc_net_ns_ops = {
	.list = LIST_HEAD_INIT(proc_net_ns_ops.list),
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_net_operations;

constinit const inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

constinit const file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = proc_tgid_net_readdir,
};

// No data is attached to the file itself; the namespace is found through its parent directory.
proc_dir_entry *proc_net_fops_create(struct net *net, const char *name, unsigned short mode,
				     const file_operations *fops)
{
	return proc_create_data(name, mode, net->proc_net, fops, nullptr);
}

void proc_net_remove(struct net *net, const char *name) { remove_proc_entry(name, net->proc_net); }

int seq_open_net(inode *ino, file *f, const seq_operations *ops, int size)
{
	// The private area must have room for the net pointer stored below.
	BUG_ON(size < (int)sizeof(seq_net_private));
	// Fails once the namespace's count has dropped to zero, so a file cannot be opened on a
	// namespace that is being torn down.
	struct net *net = maybe_get_net(pde_net(PDE(ino)));
	if (!net)
		return -ENXIO;
	auto *p = (seq_net_private *)__seq_open_private(f, ops, size);
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

int single_open_net(inode *ino, file *f, int (*show)(seq_file *, void *))
{
	struct net *net = maybe_get_net(pde_net(PDE(ino)));
	if (!net)
		return -ENXIO;
	// The namespace becomes the private pointer of the seq_file, where single_release_net finds
	// it.
	int err = single_open(f, show, net);
	if (err < 0)
		put_net(net);
	return err;
}

int seq_release_net(inode *ino, file *f)
{
	seq_file *seq = (seq_file *)f->private_data;
	// Must come before seq_release_private, which frees the memory that holds the net pointer.
	put_net(((seq_net_private *)seq->private_)->net);
	return seq_release_private(ino, f);
}

int single_release_net(inode *ino, file *f)
{
	seq_file *seq = (seq_file *)f->private_data;
	// The pointer is read before single_release frees the seq_file.
	put_net((struct net *)seq->private_);
	return single_release(ino, f);
}

void proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	if (register_pernet_subsys(&proc_net_ns_ops))
		printk(KERN_ERR "proc: no network namespace directories\n");
}

} // extern "C"
