// SCSI hosts: allocation, numbering, states, registration and lookup.
#include "asm/stacktrace.h"
#include "vorix/bug.h"
#include "vorix/transport_class.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/platform_device.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"
#include "scsi_priv.h"

// Creates SCSI host records, publishes them, finds them by number and tears them down. A host goes
// through scsi_host_alloc, scsi_add_host_with_dma, scsi_remove_host and a final scsi_host_put, and
// its memory is freed only when the last reference to shost_gendev goes, in scsi_host_dev_release.
// The embedded class device holds one of those references while it lives. scsi_host_list_mutex
// guards both the list of added hosts and the number counter, while state changes after allocation
// are made under the host's own host_lock.
static DEFINE_MUTEX(scsi_host_list_mutex);
static LIST_HEAD(scsi_host_list);
static unsigned int scsi_host_next_hn;

static void scsi_host_dev_release(device *dev)
{
	Scsi_Host *shost = container_of(dev, Scsi_Host, shost_gendev);
	scsi_proc_hostdir_rm(shost->hostt);
	// The thread started by scsi_host_alloc ends first, before the queue, the commands and the
	// record are freed under it.
	scsi_eh_stop_thread(shost);
	if (shost->work_q)
		destroy_workqueue(shost->work_q);
	// Returns at once when cmd_pool is null, as for a host never added or one whose failed add
	// already emptied the freelist.
	scsi_destroy_command_freelist(shost);
	// Set only after device_add succeeded, so a host that got no further does not drop a parent
	// reference it never took.
	if (shost->parent_held)
		put_device(shost->shost_gendev.parent);
	kfree(shost);
}

// The class device lives inside the host record: it keeps the record
// (through bus_device) until its own last reference, held by an open
// sysfs file perhaps, is gone.
static void scsi_host_cls_release(device *dev)
{
	put_device(&container_of(dev, Scsi_Host, shost_dev)->shost_gendev);
}

static const device_type scsi_host_type = {.name = "scsi_host"};

extern "C" bool scsi_is_host_device(const device *dev)
{
	// The address of scsi_host_type serves as the tag; its contents are not compared.
	return dev->type == &scsi_host_type;
}

// A host being allocated is seen by no one yet: its state needs no lock.
static scsi_host_state &new_host_state(Scsi_Host *shost) __no_lock_analysis { return shost->shost_state; }

extern "C" Scsi_Host *scsi_host_alloc(const scsi_host_template *sht, int privsize)
{
	// The driver's privsize bytes follow the record in the same block. Zeroing matters: the
	// release reads work_q, cmd_pool and parent_held even if the host was never added.
	auto *shost = (Scsi_Host *)kzalloc(sizeof(Scsi_Host) + privsize, GFP_KERNEL);
	if (!shost)
		return nullptr;
	spin_lock_init(&shost->default_lock);
	shost->host_lock = &shost->default_lock;
	new_host_state(shost) = SHOST_CREATED;
	INIT_LIST_HEAD(&shost->__devices);
	INIT_LIST_HEAD(&shost->__targets);
	INIT_LIST_HEAD(&shost->eh_cmd_q);
	INIT_LIST_HEAD(&shost->pending);
	INIT_DELAYED_WORK(&shost->pending_work, scsi_host_pending_work_fn);
	INIT_LIST_HEAD(&shost->node);
	INIT_LIST_HEAD(&shost->starved_devices);
	INIT_LIST_HEAD(&shost->legacy_link);
	INIT_LIST_HEAD(&shost->free_list);
	spin_lock_init(&shost->free_list_lock);
	mutex_init(&shost->scan_mutex);
	__init_waitqueue_head(&shost->host_wait);
	__init_waitqueue_head(&shost->eh_wait);
	mutex_lock(&scsi_host_list_mutex);
	// Numbers are not handed back: if host3 fails further down, the next host is still host4.
	shost->host_no = scsi_host_next_hn++;
	mutex_unlock(&scsi_host_list_mutex);
	shost->hostt = sht;
	shost->max_channel = 0;
	shost->max_id = 8;
	shost->max_lun = 8;
	shost->max_cmd_len = 12;
	shost->this_id = sht->this_id;
	shost->can_queue = sht->can_queue;
	shost->sg_tablesize = sht->sg_tablesize;
	shost->cmd_per_lun = sht->cmd_per_lun;
	// Here and in the next three fields a zero in the template means the default: max_sectors 0
	// becomes 1024, while 128 stays 128.
	shost->active_mode = sht->supported_mode ? sht->supported_mode : 1;
	shost->max_sectors = sht->max_sectors ? sht->max_sectors : 1024;
	shost->blocked_reset_value = sht->blocked_reset_value ? sht->blocked_reset_value : 7;
	shost->dma_boundary_mask = sht->dma_boundary_mask ? sht->dma_boundary_mask : 0xffffffff;
	device_initialize(&shost->shost_gendev);
	if (dev_set_name(&shost->shost_gendev, "host%u", shost->host_no)) {
		kfree(shost);
		return nullptr;
	}
	// From here on the record must go through put_device, not kfree, so that the release undoes
	// the steps below.
	shost->shost_gendev.release = scsi_host_dev_release;
	shost->shost_gendev.type = &scsi_host_type;
	// Counted before anything can fail: the release uncounts it.
	scsi_proc_hostdir_add(sht);
	if (scsi_eh_start_thread(shost)) {
		printk(KERN_WARNING "scsi%u: error handler thread failed to spawn\n", shost->host_no);
		put_device(&shost->shost_gendev);
		return nullptr;
	}
	return shost;
}

extern "C" int scsi_add_host_with_dma(Scsi_Host *shost, device *dev, device *dma_dev)
{
	const scsi_host_template *sht = shost->hostt;
	printk(KERN_INFO "scsi%u : %s\n", shost->host_no, sht->name ? sht->name : "");
	if (!shost->can_queue) {
		printk(KERN_ERR "%s: can_queue = 0 no longer supported\n", sht->name);
		return -EINVAL;
	}
	int err = scsi_setup_command_freelist(shost);
	if (err)
		return err;
	// A parent set beforehand wins over dev; the platform bus is the last resort.
	if (!shost->shost_gendev.parent)
		shost->shost_gendev.parent = dev ? dev : &platform_bus;
	shost->dma_dev = dma_dev;
	err = device_add(&shost->shost_gendev);
	if (err)
		goto out_freelist;
	// Kept past the removal: ioctls and bounce limits still name the parent
	// of a host someone holds.
	get_device(shost->shost_gendev.parent);
	shost->parent_held = true;
	{
		spin_guard_irqsave g(shost->host_lock);
		(void)scsi_host_set_state(shost, SHOST_RUNNING);
	}
	// Other hosts keep work_q null, and scsi_queue_work refuses them.
	if (shost->transportt && shost->transportt->create_work_queue) {
		snprintf(shost->work_q_name, sizeof(shost->work_q_name), "scsi_wq_%u", shost->host_no);
		shost->work_q = create_singlethread_workqueue(shost->work_q_name);
		if (!shost->work_q) {
			err = -EINVAL;
			goto out_del;
		}
	}
	// Dropped by the class device's release, reached however far the add got.
	get_device(&shost->shost_gendev);
	// Must be set before the class device is added, since the error path below already relies on
	// it to return the reference just taken.
	shost->shost_dev.release = scsi_host_cls_release;
	err = scsi_sysfs_add_host(shost);
	if (err)
		goto out_destroy_wq;
	// Listed last, so scsi_host_lookup and scsi_for_each_host do not meet a host whose add may
	// still fail.
	mutex_lock(&scsi_host_list_mutex);
	list_add_tail(&shost->node, &scsi_host_list);
	mutex_unlock(&scsi_host_list_mutex);
	scsi_proc_host_add(shost);
	return 0;
out_destroy_wq:
	// The class device may be in before one of its attributes failed.
	if (device_is_registered(&shost->shost_dev))
		device_del(&shost->shost_dev);
	put_device(&shost->shost_dev);
	if (shost->work_q) {
		destroy_workqueue(shost->work_q);
		// Cleared because scsi_host_dev_release would otherwise destroy the same queue again.
		shost->work_q = nullptr;
	}
out_del:
	device_del(&shost->shost_gendev);
out_freelist:
	// The caller still owns its reference after a failure and must drop it with scsi_host_put.
	scsi_destroy_command_freelist(shost);
	return err;
}

extern "C" void scsi_remove_host(Scsi_Host *shost)
{
	unsigned long flags;
	mutex_lock(&shost->scan_mutex);
	spin_lock_irqsave(shost->host_lock, flags);
	// A host already in "cancel" or beyond is being removed by someone else.
	if (scsi_host_set_state(shost, SHOST_CANCEL) && scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY)) {
		spin_unlock_irqrestore(shost->host_lock, flags);
		mutex_unlock(&shost->scan_mutex);
		return;
	}
	spin_unlock_irqrestore(shost->host_lock, flags);
	// Called with host_lock released but scan_mutex still held, so nothing else that takes the
	// mutex runs in between.
	scsi_forget_host(shost);
	mutex_unlock(&shost->scan_mutex);
	scsi_proc_host_rm(shost);
	mutex_lock(&scsi_host_list_mutex);
	// Harmless for a host never added: its node has pointed at itself since scsi_host_alloc.
	list_del_init(&shost->node);
	mutex_unlock(&scsi_host_list_mutex);
	spin_lock_irqsave(shost->host_lock, flags);
	// SHOST_DEL_RECOVERY is tried when the plain move is refused; a host that can make neither is
	// a bug.
	if (scsi_host_set_state(shost, SHOST_DEL))
		BUG_ON(scsi_host_set_state(shost, SHOST_DEL_RECOVERY));
	spin_unlock_irqrestore(shost->host_lock, flags);
	transport_remove_device(&shost->shost_gendev);
	transport_destroy_device(&shost->shost_gendev);
	// A host never added, or whose add failed, has neither device in sysfs.
	if (device_is_registered(&shost->shost_dev))
		device_unregister(&shost->shost_dev);
	// Only device_del: the reference from scsi_host_alloc stays with the caller until
	// scsi_host_put.
	if (device_is_registered(&shost->shost_gendev))
		device_del(&shost->shost_gendev);
}

extern "C" Scsi_Host *scsi_host_get(Scsi_Host *shost)
{
	// No lock is taken, so the host may be removed right after the test. The reference keeps the
	// record in memory, not the host in service.
	if (scsi_host_state_hint(shost) == SHOST_DEL || !get_device(&shost->shost_gendev))
		return nullptr;
	return shost;
}

extern "C" int scsi_queue_work(Scsi_Host *shost, work_item *work)
{
	if (unlikely(!shost->work_q)) {
		printk(KERN_ERR "ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n",
		       shost->hostt->name);
		dump_stack();
		return -EINVAL;
	}
	// Zero means the item was already pending, not an error; failure is negative.
	return queue_work(shost->work_q, work);
}

extern "C" void scsi_flush_work(Scsi_Host *shost)
{
	if (!shost->work_q) {
		printk(KERN_ERR "ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n",
		       shost->hostt->name);
		dump_stack();
		return;
	}
	flush_workqueue(shost->work_q);
}

extern "C" void scsi_host_put(Scsi_Host *shost)
{
	put_device(&shost->shost_gendev);
}

extern "C" Scsi_Host *scsi_host_lookup(unsigned short hostnum)
{
	Scsi_Host *found = nullptr;
	mutex_lock(&scsi_host_list_mutex);
	Scsi_Host *shost;
	list_for_each_entry(shost, &scsi_host_list, node) {
		if (shost->host_no == hostnum) {
			// Taken before the mutex is dropped, because scsi_remove_host needs that mutex to
			// unlink the host. The caller gives the reference back with scsi_host_put.
			get_device(&shost->shost_gendev);
			found = shost;
			break;
		}
	}
	mutex_unlock(&scsi_host_list_mutex);
	return found;
}

extern "C" int scsi_for_each_host(void *data, int (*fn)(Scsi_Host *shost, void *data))
{
	int r = 0;
	mutex_lock(&scsi_host_list_mutex);
	Scsi_Host *shost;
	list_for_each_entry(shost, &scsi_host_list, node) {
		// Runs with the list mutex held: fn must not allocate, add, remove or look up a host, or
		// it deadlocks. A nonzero result ends the walk and is returned; an empty list gives 0.
		r = fn(shost, data);
		if (r)
			break;
	}
	mutex_unlock(&scsi_host_list_mutex);
	return r;
}

extern "C" Scsi_Host *scsi_register(const scsi_host_template *sht, int privsize)
{
	if (!sht->legacy_detect) {
		// Only a warning: the host is still allocated.
		printk(KERN_WARNING "scsi_register() called on new-style template for driver %s\n", sht->name);
		dump_stack();
	}
	Scsi_Host *shost = scsi_host_alloc(sht, privsize);
	if (shost && sht->legacy_hosts)
		list_add_tail(&shost->legacy_link, sht->legacy_hosts);
	return shost;
}

extern "C" void scsi_unregister(Scsi_Host *shost)
{
	// Unlinked before the put, which may free the record.
	list_del_init(&shost->legacy_link);
	scsi_host_put(shost);
}

extern "C" int scsi_init_hosts(void)
{
	return scsi_host_class_register();
}

extern "C" void scsi_exit_hosts(void)
{
	scsi_host_class_unregister();
}
