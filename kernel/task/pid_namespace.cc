// Nested pid namespaces: each level has its own number space; a pid object
// made in a namespace carries a number for it and for every ancestor, so
// objects of one depth share a cache ("pid_%d", by number count).
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

struct pid_cache {
	int nr_ids;
	char name[16];
	kmem_cache *cachep;
	list_head list;
};

static LIST_HEAD(pid_caches_lh);
static DEFINE_MUTEX(pid_caches_mutex);
static kmem_cache *pid_ns_cachep;

// The cache for pids with nr_ids numbers, made on first use.
static kmem_cache *create_pid_cachep(int nr_ids)
{
	mutex_lock(&pid_caches_mutex);
	pid_cache *pcache;
	list_for_each_entry(pcache, &pid_caches_lh, list) {
		if (pcache->nr_ids == nr_ids) {
			mutex_unlock(&pid_caches_mutex);
			return pcache->cachep;
		}
	}
	kmem_cache *cachep = nullptr;
	pcache = (pid_cache *)kmalloc(sizeof(*pcache), GFP_KERNEL);
	if (pcache) {
		snprintf(pcache->name, sizeof(pcache->name), "pid_%d", nr_ids);
		cachep = kmem_cache_create(pcache->name, sizeof(pid) + (nr_ids - 1) * sizeof(upid), 0,
					   SLAB_HWCACHE_ALIGN, nullptr);
		if (cachep) {
			pcache->nr_ids = nr_ids;
			pcache->cachep = cachep;
			list_add(&pcache->list, &pid_caches_lh);
		} else {
			kfree(pcache);
		}
	}
	mutex_unlock(&pid_caches_mutex);
	return cachep;
}

static pid_namespace *create_pid_namespace(pid_namespace *parent_ns)
{
	pid_namespace *ns = pid_ns_cachep ? (pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL)
					  : (pid_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return ERR_PTR(-ENOMEM);
	unsigned int level = parent_ns->level + 1;
	ns->pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!ns->pidmap[0].page)
		goto out_free;
	ns->pid_cachep = create_pid_cachep((int)level + 1);
	if (!ns->pid_cachep)
		goto out_free_map;

	atomic_set(&ns->kref, 1);
	ns->level = level;
	get_pid_ns(parent_ns);
	ns->parent = parent_ns;
	ns->zapped = 0;
	// Number 0 is never handed out here either.
	set_bit(0, (unsigned long *)ns->pidmap[0].page);
	atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
	for (int i = 1; i < PIDMAP_ENTRIES; i++)
		atomic_set(&ns->pidmap[i].nr_free, BITS_PER_PAGE);

	if (pid_ns_prepare_proc(ns)) {
		// The parent reference goes with the namespace; the cache
		// stays for the next namespace of this depth.
		put_pid_ns(parent_ns);
		goto out_free_map;
	}
	return ns;

out_free_map:
	kfree(ns->pidmap[0].page);
out_free:
	if (pid_ns_cachep)
		kmem_cache_free(pid_ns_cachep, ns);
	else
		kfree(ns);
	return ERR_PTR(-ENOMEM);
}

static void free_pid_ns(pid_namespace *ns)
{
	pid_namespace *parent = ns->parent;
	for (int i = 0; i < PIDMAP_ENTRIES; i++)
		kfree(ns->pidmap[i].page);
	if (pid_ns_cachep)
		kmem_cache_free(pid_ns_cachep, ns);
	else
		kfree(ns);
	if (parent)
		put_pid_ns(parent);
}

extern "C" {
void get_pid_ns(pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		atomic_inc(&ns->kref);
}

void put_pid_ns(pid_namespace *ns)
{
	if (ns != &init_pid_ns && atomic_dec_and_test(&ns->kref))
		free_pid_ns(ns);
}

pid_namespace *copy_pid_ns(unsigned long flags, pid_namespace *old_ns, pid_namespace *parent_ns)
{
	if (!(flags & CLONE_NEWPID)) {
		get_pid_ns(old_ns);
		return old_ns;
	}
	// The new namespace's first task must be its reaper: no thread of
	// another process, no sibling of the caller.
	if (flags & (CLONE_THREAD | CLONE_PARENT))
		return ERR_PTR(-EINVAL);
	return create_pid_namespace(parent_ns);
}
}

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(pid_namespace), 8, SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(pid_namespaces_init);
