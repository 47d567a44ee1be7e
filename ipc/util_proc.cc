// /proc/sysvipc/{sem,msg,shm}: one line per object in index order, read
// under the kind's rw_mutex with each object locked while it is printed.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/ipc.h"
#include "vorix/ipc_namespace.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"

namespace {

struct ipc_proc_iface {
	const char *path;
	const char *header;
	int ids;
	int (*show)(seq_file *, void *);
};

struct ipc_proc_iter {
	ipc_namespace *ns;
	ipc_proc_iface *iface;
};

// The iterator hands each object, locked, from one seq_file call to the
// next through a void pointer, which no contract can name.
void sysvipc_hold(kern_ipc_perm *ipc) __no_lock_analysis { ipc_lock_by_ptr(ipc); }
void sysvipc_drop(void *it) __no_lock_analysis
{
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((kern_ipc_perm *)it);
}

// The first live object at an index from pos on, locked; *new_pos is its
// index + 1. Null when every live object lies below pos.
kern_ipc_perm *sysvipc_find_ipc(ipc_ids *ids, loff_t pos, loff_t *new_pos) __requires_shared(ids->rw_mutex)
{
	int total = 0;
	for (int id = 0; id < pos && total < ids->in_use; id++)
		if (idr_find(&ids->ipcs_idr, id))
			total++;
	if (total >= ids->in_use)
		return nullptr;
	for (; pos < IPCMNI; pos++) {
		kern_ipc_perm *ipc = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, (int)pos);
		if (ipc) {
			*new_pos = pos + 1;
			sysvipc_hold(ipc);
			return ipc;
		}
	}
	return nullptr;
}

ipc_ids *iter_ids(seq_file *s)
{
	ipc_proc_iter *iter = (ipc_proc_iter *)s->private_;
	return &iter->ns->ids[iter->iface->ids];
}

void *sysvipc_proc_start(seq_file *s, loff_t *pos) __acquires_shared(&iter_ids(s)->rw_mutex)
{
	down_read(&iter_ids(s)->rw_mutex);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(iter_ids(s), *pos - 1, pos);
}

void *sysvipc_proc_next(seq_file *s, void *it, loff_t *pos) __requires_shared(&iter_ids(s)->rw_mutex)
{
	sysvipc_drop(it);
	return sysvipc_find_ipc(iter_ids(s), *pos, pos);
}

void sysvipc_proc_stop(seq_file *s, void *it) __releases_shared(&iter_ids(s)->rw_mutex)
{
	sysvipc_drop(it);
	up_read(&iter_ids(s)->rw_mutex);
}

int sysvipc_proc_show(seq_file *s, void *it)
{
	ipc_proc_iter *iter = (ipc_proc_iter *)s->private_;
	if (it == SEQ_START_TOKEN)
		return seq_puts(s, iter->iface->header);
	return iter->iface->show(s, it);
}

constexpr seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

int sysvipc_proc_open(inode *ino, file *f)
{
	ipc_proc_iter *iter = (ipc_proc_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		return -ENOMEM;
	int ret = seq_open(f, &sysvipc_proc_seqops);
	if (ret) {
		kfree(iter);
		return ret;
	}
	iter->iface = (ipc_proc_iface *)PDE(ino)->data;
	iter->ns = get_ipc_ns(current_ipc_ns());
	((seq_file *)f->private_data)->private_ = iter;
	return 0;
}

int sysvipc_proc_release(inode *ino, file *f)
{
	seq_file *seq = (seq_file *)f->private_data;
	ipc_proc_iter *iter = (ipc_proc_iter *)seq->private_;
	put_ipc_ns(iter->ns);
	kfree(iter);
	return seq_release(ino, f);
}

constexpr file_operations sysvipc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sysvipc_proc_open,
	.release = sysvipc_proc_release,
};

}  // namespace

extern "C" void ipc_init_proc_interface(const char *path, const char *header, int ids,
					int (*show)(seq_file *, void *))
{
	ipc_proc_iface *iface = (ipc_proc_iface *)kmalloc(sizeof(*iface), GFP_KERNEL);
	if (!iface)
		return;
	iface->path = path;
	iface->header = header;
	iface->ids = ids;
	iface->show = show;
	if (!proc_create_data(path, S_IRUGO, nullptr, &sysvipc_proc_fops, iface))
		kfree(iface);
}
