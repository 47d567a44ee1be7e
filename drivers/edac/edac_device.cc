// Generic EDAC devices: one allocation of control, instances, blocks and
// block attributes, registration in index order, error reports and
// polling on the "edac-poller" queue.
#include "drivers/edac/edac_device.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

static DEFINE_MUTEX(device_ctls_mutex);
static LIST_HEAD(edac_device_list);
static atomic_t device_indexes = ATOMIC_INIT(0);

extern "C" edac_device_ctl_info *edac_device_alloc_ctl_info(unsigned sz_private, const char *edac_device_name,
							    unsigned nr_instances, const char *edac_block_name,
							    unsigned nr_blocks, unsigned offset_value,
							    edac_dev_sysfs_block_attribute *attrib_template,
							    unsigned nr_attrib, int device_index)
{
	edac_device_ctl_info *dev_ctl;
	edac_device_instance *dev_inst;
	edac_device_block *dev_blk;
	edac_dev_sysfs_block_attribute *dev_attrib = nullptr;
	void *pvt;
	unsigned total_size, count;

	// Offsets first, as if the block started at 0.
	dev_ctl = (edac_device_ctl_info *)nullptr;
	dev_inst = (edac_device_instance *)edac_align_ptr(&dev_ctl[1], sizeof(*dev_inst));
	dev_blk = (edac_device_block *)edac_align_ptr(&dev_inst[nr_instances], sizeof(*dev_blk));
	count = nr_instances * nr_blocks;
	void *end = &dev_blk[count];
	if (nr_attrib > 0 && attrib_template) {
		dev_attrib = (edac_dev_sysfs_block_attribute *)edac_align_ptr(&dev_blk[count], sizeof(*dev_attrib));
		end = &dev_attrib[count * nr_attrib];
	}
	pvt = edac_align_ptr(end, sz_private);
	total_size = (unsigned)((unsigned long)pvt) + sz_private;

	dev_ctl = (edac_device_ctl_info *)kzalloc(total_size, GFP_KERNEL);
	if (!dev_ctl)
		return nullptr;
	dev_inst = (edac_device_instance *)((char *)dev_ctl + (unsigned long)dev_inst);
	dev_blk = (edac_device_block *)((char *)dev_ctl + (unsigned long)dev_blk);
	if (dev_attrib)
		dev_attrib = (edac_dev_sysfs_block_attribute *)((char *)dev_ctl + (unsigned long)dev_attrib);
	pvt = sz_private ? (char *)dev_ctl + (unsigned long)pvt : nullptr;

	dev_ctl->dev_idx = device_index;
	dev_ctl->instance_count = nr_instances;
	dev_ctl->instances = dev_inst;
	dev_ctl->private_area = pvt;
	dev_ctl->log_ce = 1;
	dev_ctl->log_ue = 1;
	snprintf(dev_ctl->name, sizeof(dev_ctl->name), "%s", edac_device_name);

	for (unsigned instance = 0; instance < nr_instances; instance++) {
		edac_device_instance *inst = &dev_inst[instance];
		inst->ctl = dev_ctl;
		inst->nr_blocks = nr_blocks;
		edac_device_block *blk_p = &dev_blk[instance * nr_blocks];
		inst->blocks = blk_p;
		snprintf(inst->name, sizeof(inst->name), "%s%u", edac_device_name, instance);
		for (unsigned block = 0; block < nr_blocks; block++) {
			edac_device_block *blk = &blk_p[block];
			blk->instance = inst;
			snprintf(blk->name, sizeof(blk->name), "%s%d", edac_block_name, (int)(block + offset_value));
			if (!dev_attrib)
				continue;
			blk->attr_count = (int)nr_attrib;
			edac_dev_sysfs_block_attribute *attrib_p = &dev_attrib[(instance * nr_blocks + block) * nr_attrib];
			blk->block_attrs = attrib_p;
			for (unsigned attr = 0; attr < nr_attrib; attr++) {
				attrib_p[attr].attr = attrib_template[attr].attr;
				attrib_p[attr].show = attrib_template[attr].show;
				attrib_p[attr].store = attrib_template[attr].store;
				attrib_p[attr].block = blk;
			}
		}
	}
	dev_ctl->op_state = OP_ALLOC;

	if (edac_device_register_sysfs_main_kobj(dev_ctl)) {
		kfree(dev_ctl);
		return nullptr;
	}
	return dev_ctl;
}
EXPORT_SYMBOL_GPL(edac_device_alloc_ctl_info);

extern "C" void edac_device_free_ctl_info(edac_device_ctl_info *ctl_info)
{
	edac_device_unregister_sysfs_main_kobj(ctl_info);
}
EXPORT_SYMBOL_GPL(edac_device_free_ctl_info);

extern "C" int edac_device_alloc_index(void)
{
	return __atomic_fetch_add(&device_indexes.counter, 1, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL_GPL(edac_device_alloc_index);

static edac_device_ctl_info *find_edac_device_by_dev(device *dev)
{
	edac_device_ctl_info *edac_dev;
	list_for_each_entry(edac_dev, &edac_device_list, link)
		if (edac_dev->dev == dev)
			return edac_dev;
	return nullptr;
}

static int add_edac_dev_to_global_list(edac_device_ctl_info *edac_dev)
{
	list_head *item, *insert_before = &edac_device_list;
	edac_device_ctl_info *rover = find_edac_device_by_dev(edac_dev->dev);

	if (unlikely(rover)) {
		printk(KERN_WARNING "EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(rover->dev),
		       edac_dev->bus_device_name, rover->driver_module, rover->controller_name, rover->dev_idx);
		return 1;
	}
	list_for_each(item, &edac_device_list) {
		rover = list_entry(item, edac_device_ctl_info, link);
		if (rover->dev_idx >= edac_dev->dev_idx) {
			if (unlikely(rover->dev_idx == edac_dev->dev_idx)) {
				printk(KERN_WARNING "EDAC MC: bug in low-level driver: attempt to assign\n"
						    "    duplicate dev_idx %d in %s()\n",
				       rover->dev_idx, "add_edac_dev_to_global_list");
				return 1;
			}
			insert_before = item;
			break;
		}
	}
	list_add_tail_rcu(&edac_dev->link, insert_before);
	return 0;
}

static void complete_edac_device_list_del(rcu_head *head)
{
	edac_device_ctl_info *edac_dev = container_of(head, edac_device_ctl_info, rcu);
	INIT_LIST_HEAD(&edac_dev->link);
}

static void del_edac_device_from_global_list(edac_device_ctl_info *edac_device)
{
	list_del_rcu(&edac_device->link);
	call_rcu(&edac_device->rcu, complete_edac_device_list_del);
	rcu_barrier();
}

// One second exactly polls on whole seconds.
static unsigned long poll_delay(edac_device_ctl_info *edac_dev)
{
	if (edac_dev->poll_msec == 1000)
		return round_jiffies_relative(edac_dev->delay);
	return edac_dev->delay;
}

static void edac_device_workq_function(work_item *work_req)
{
	delayed_work *d_work = container_of(work_req, delayed_work, work);
	edac_device_ctl_info *edac_dev = container_of(d_work, edac_device_ctl_info, work);

	mutex_lock(&device_ctls_mutex);
	if (edac_dev->op_state == OP_OFFLINE) {
		mutex_unlock(&device_ctls_mutex);
		return;
	}
	if (edac_dev->op_state == OP_RUNNING_POLL && edac_dev->poll_check)
		edac_dev->poll_check(edac_dev);
	mutex_unlock(&device_ctls_mutex);
	queue_delayed_work(edac_workqueue, &edac_dev->work, poll_delay(edac_dev));
}

static void edac_device_workq_setup(edac_device_ctl_info *edac_dev, unsigned msec)
{
	edac_dev->poll_msec = msec;
	edac_dev->delay = msecs_to_jiffies(msec);
	INIT_DELAYED_WORK(&edac_dev->work, edac_device_workq_function);
	queue_delayed_work(edac_workqueue, &edac_dev->work, poll_delay(edac_dev));
}

static void edac_device_workq_teardown(edac_device_ctl_info *edac_dev)
{
	if (!cancel_delayed_work(&edac_dev->work))
		flush_workqueue(edac_workqueue);
}

extern "C" void edac_device_reset_delay_period(edac_device_ctl_info *edac_dev, unsigned long value)
{
	edac_device_workq_teardown(edac_dev);
	mutex_lock(&device_ctls_mutex);
	edac_device_workq_setup(edac_dev, (unsigned)value);
	mutex_unlock(&device_ctls_mutex);
}
EXPORT_SYMBOL_GPL(edac_device_reset_delay_period);

extern "C" int edac_device_add_device(edac_device_ctl_info *edac_dev)
{
	mutex_lock(&device_ctls_mutex);
	if (add_edac_dev_to_global_list(edac_dev))
		goto fail0;
	edac_dev->reset_time = jiffies;
	if (edac_device_create_sysfs(edac_dev)) {
		printk(KERN_WARNING "EDAC DEVICE%d: failed to create sysfs device\n", edac_dev->dev_idx);
		goto fail1;
	}
	if (edac_dev->poll_check) {
		edac_dev->op_state = OP_RUNNING_POLL;
		edac_device_workq_setup(edac_dev, 1000);
	} else {
		edac_dev->op_state = OP_RUNNING_INTERRUPT;
	}
	printk(KERN_INFO "EDAC DEVICE%d: Giving out device to module '%s' controller '%s': DEV '%s' (%s)\n",
	       edac_dev->dev_idx, edac_dev->driver_module, edac_dev->controller_name, edac_dev->bus_device_name,
	       edac_op_state_to_string(edac_dev->op_state));
	mutex_unlock(&device_ctls_mutex);
	return 0;

fail1:
	del_edac_device_from_global_list(edac_dev);
fail0:
	mutex_unlock(&device_ctls_mutex);
	return 1;
}
EXPORT_SYMBOL_GPL(edac_device_add_device);

extern "C" edac_device_ctl_info *edac_device_del_device(device *dev)
{
	mutex_lock(&device_ctls_mutex);
	edac_device_ctl_info *edac_dev = find_edac_device_by_dev(dev);
	if (!edac_dev) {
		mutex_unlock(&device_ctls_mutex);
		return nullptr;
	}
	int prev_state = edac_dev->op_state;
	edac_dev->op_state = OP_OFFLINE;
	del_edac_device_from_global_list(edac_dev);
	mutex_unlock(&device_ctls_mutex);
	if (prev_state == OP_RUNNING_POLL)
		edac_device_workq_teardown(edac_dev);
	edac_device_remove_sysfs(edac_dev);
	printk(KERN_INFO "EDAC MC: Removed device %d for %s %s: DEV %s\n", edac_dev->dev_idx,
	       edac_dev->driver_module, edac_dev->controller_name, edac_dev->bus_device_name);
	return edac_dev;
}
EXPORT_SYMBOL_GPL(edac_device_del_device);

// The instance and block of a report, or null after logging why not.
static edac_device_block *locate(edac_device_ctl_info *edac_dev, int inst_nr, int block_nr,
				 edac_device_instance **instance, bool *ok)
{
	*ok = false;
	if (inst_nr < 0 || (unsigned)inst_nr >= edac_dev->instance_count) {
		printk(KERN_ERR "EDAC DEVICE%d: INTERNAL ERROR: 'instance' out of range (%d >= %d)\n",
		       edac_dev->dev_idx, inst_nr, edac_dev->instance_count);
		return nullptr;
	}
	*instance = &edac_dev->instances[inst_nr];
	if (block_nr < 0 || (unsigned)block_nr >= (*instance)->nr_blocks) {
		printk(KERN_ERR "EDAC DEVICE%d: INTERNAL ERROR: instance %d 'block' out of range (%d >= %d)\n",
		       edac_dev->dev_idx, inst_nr, block_nr, (*instance)->nr_blocks);
		return nullptr;
	}
	*ok = true;
	return (*instance)->nr_blocks ? &(*instance)->blocks[block_nr] : nullptr;
}

extern "C" void edac_device_handle_ce(edac_device_ctl_info *edac_dev, int inst_nr, int block_nr, const char *msg)
{
	edac_device_instance *instance;
	bool ok;
	edac_device_block *block = locate(edac_dev, inst_nr, block_nr, &instance, &ok);
	if (!ok)
		return;
	if (block)
		block->counters.ce_count++;
	instance->counters.ce_count++;
	edac_dev->counters.ce_count++;
	if (edac_dev->log_ce)
		printk(KERN_WARNING "EDAC DEVICE%d: CE: %s instance: %s block: %s '%s'\n", edac_dev->dev_idx,
		       edac_dev->controller_name, instance->name, block ? block->name : "N/A", msg);
}
EXPORT_SYMBOL_GPL(edac_device_handle_ce);

extern "C" void edac_device_handle_ue(edac_device_ctl_info *edac_dev, int inst_nr, int block_nr, const char *msg)
{
	edac_device_instance *instance;
	bool ok;
	edac_device_block *block = locate(edac_dev, inst_nr, block_nr, &instance, &ok);
	if (!ok)
		return;
	if (block)
		block->counters.ue_count++;
	instance->counters.ue_count++;
	edac_dev->counters.ue_count++;
	if (edac_dev->log_ue)
		printk(KERN_EMERG "EDAC DEVICE%d: UE: %s instance: %s block: %s '%s'\n", edac_dev->dev_idx,
		       edac_dev->controller_name, instance->name, block ? block->name : "N/A", msg);
	if (edac_dev->panic_on_ue)
		panic("EDAC %s: UE instance: %s block %s '%s'\n", edac_dev->controller_name, instance->name,
		      block ? block->name : "N/A", msg);
}
EXPORT_SYMBOL_GPL(edac_device_handle_ue);
