// PM QoS: named requirements per class folded into one target, with
// notifiers on a change and a character device per class for programs.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/list.h"
#include "vorix/miscdevice.h"
#include "vorix/notifier.h"
#include "vorix/pm_qos_params.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Each class keeps a list of requirements and caches their strictest value as its target. Kernel
// callers add, change and remove requirements by name, while a program gets one by opening the
// class's device and changes it by writing to the open file. Every such path edits the list or a
// value under pm_qos_lock, releases the lock and then calls update_target, which folds the list
// again and tells the notifiers if the result moved. Readers take the cached target without the
// lock.
struct qos_requirement {
	list_head list;
	// Holds a real value: PM_QOS_DEFAULT_VALUE is replaced by the class default before it is
	// stored.
	s32 value;
	// Private copy made by kstrdup and freed with the requirement. Names need not be unique.
	char *name;
};

struct qos_class {
	list_head requirement_list;
	blocking_notifier_head *notifiers;
	misc_device pm_qos_power_miscdev;
	const char *name;
	s32 default_value;
	// Cached result of the fold, written only under pm_qos_lock after start-up. It starts at the
	// default, so a class without requirements already reads correctly.
	s32 target_value;
	s32 (*comparitor)(s32, s32);
};

static s32 max_compare(s32 v1, s32 v2) { return v1 > v2 ? v1 : v2; }
static s32 min_compare(s32 v1, s32 v2) { return v1 < v2 ? v1 : v2; }

static int pm_qos_power_open(inode *inode, file *filp);
static ssize_t pm_qos_power_write(file *filp, const char *buf, size_t count, loff_t *f_pos);
static int pm_qos_power_release(inode *inode, file *filp);

static const file_operations pm_qos_power_fops = {
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

static BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
static BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
static BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

#define QOS_CLASS(var, nm, dflt, notif, cmp)                                                          \
	static qos_class var = {                                                                      \
		.requirement_list = LIST_HEAD_INIT(var.requirement_list),                              \
		.notifiers = &notif,                                                                   \
		.pm_qos_power_miscdev = {.minor = MISC_DYNAMIC_MINOR, .name = nm, .fops = &pm_qos_power_fops}, \
		.name = nm,                                                                            \
		.default_value = dflt,                                                                 \
		.target_value = dflt,                                                                  \
		.comparitor = cmp,                                                                     \
	}

// Fills slot 0 so that class numbers index pm_qos_array directly. It has no comparison function
// and no notifier chain, so it must not reach update_target or the notifier calls.
static qos_class null_pm_qos = {
	.requirement_list = LIST_HEAD_INIT(null_pm_qos.requirement_list),
	.notifiers = nullptr,
	.pm_qos_power_miscdev = {},
	.name = "",
	.default_value = 0,
	.target_value = 0,
	.comparitor = nullptr,
};
// For a latency the smallest value wins: requirements of 50 and 200 give 50, and with none left
// the target returns to 2000000000.
QOS_CLASS(cpu_dma_pm_qos, "cpu_dma_latency", 2000000000, cpu_dma_lat_notifier, min_compare);
QOS_CLASS(network_lat_pm_qos, "network_latency", 2000000000, network_lat_notifier, min_compare);
// For throughput the largest value wins: 100 and 300 give 300, and an empty list gives 0.
QOS_CLASS(network_throughput_pm_qos, "network_throughput", 0, network_throughput_notifier, max_compare);

static qos_class *const pm_qos_array[PM_QOS_NUM_CLASSES] = {
	&null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos,
};

static DEFINE_SPINLOCK(pm_qos_lock);

static bool valid_class(int qos) { return qos > PM_QOS_RESERVED && qos < PM_QOS_NUM_CLASSES; }

// Call this without pm_qos_lock, which it takes itself. The whole list is folded again because
// removing or relaxing the strictest requirement leaves no other way to find the next one.
static void update_target(int target)
{
	qos_class *c = pm_qos_array[target];
	unsigned long flags;
	bool call_notifier = false;

	spin_lock_irqsave(&pm_qos_lock, flags);
	// Starting from the default means a requirement looser than it has no effect: -5 for
	// throughput still gives 0.
	s32 extreme_value = c->default_value;
	for (list_head *p = c->requirement_list.next; p != &c->requirement_list; p = p->next)
		extreme_value = c->comparitor(extreme_value, list_entry(p, qos_requirement, list)->value);
	// Dropping 200 while 50 remains leaves a latency target at 50, so no notifier runs.
	if (c->target_value != extreme_value) {
		call_notifier = true;
		c->target_value = extreme_value;
	}
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	// The chain may sleep, so it runs only after the spinlock is released; the new target is
	// passed as the event number.
	if (call_notifier)
		blocking_notifier_call_chain(c->notifiers, (unsigned long)extreme_value, nullptr);
}

// Both allocations may sleep and so come before the lock. On failure nothing has been linked and
// null is returned.
static qos_requirement *add_requirement(int qos, const char *name, s32 value)
{
	qos_class *c = pm_qos_array[qos];
	auto *dep = (qos_requirement *)kzalloc(sizeof(qos_requirement), GFP_KERNEL);
	if (!dep)
		return nullptr;
	dep->value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
	dep->name = kstrdup(name, GFP_KERNEL);
	if (!dep->name) {
		kfree(dep);
		return nullptr;
	}
	unsigned long flags;
	spin_lock_irqsave(&pm_qos_lock, flags);
	list_add(&dep->list, &c->requirement_list);
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	update_target(qos);
	return dep;
}

extern "C" {

// The load is atomic because update_target may store a new target meanwhile. The class number is
// not checked here, so the caller must pass a valid one.
int pm_qos_requirement(int qos) { return __atomic_load_n(&pm_qos_array[qos]->target_value, __ATOMIC_RELAXED); }
EXPORT_SYMBOL_GPL(pm_qos_requirement);

int pm_qos_add_requirement(int qos, const char *name, s32 value)
{
	if (!valid_class(qos))
		return -EINVAL;
	return add_requirement(qos, name, value) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(pm_qos_add_requirement);

// Changes the first requirement with this name; since new ones go to the head of the list, that is
// the latest added. An unknown name changes nothing and still returns 0.
int pm_qos_update_requirement(int qos, const char *name, s32 new_value)
{
	if (!valid_class(qos))
		return -EINVAL;
	qos_class *c = pm_qos_array[qos];
	unsigned long flags;
	bool pending_update = false;

	spin_lock_irqsave(&pm_qos_lock, flags);
	for (list_head *p = c->requirement_list.next; p != &c->requirement_list; p = p->next) {
		auto *node = list_entry(p, qos_requirement, list);
		if (strcmp(node->name, name))
			continue;
		node->value = new_value == PM_QOS_DEFAULT_VALUE ? c->default_value : new_value;
		pending_update = true;
		break;
	}
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	if (pending_update)
		update_target(qos);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_qos_update_requirement);

void pm_qos_remove_requirement(int qos, const char *name)
{
	if (!valid_class(qos))
		return;
	qos_class *c = pm_qos_array[qos];
	unsigned long flags;
	qos_requirement *found = nullptr;

	spin_lock_irqsave(&pm_qos_lock, flags);
	for (list_head *p = c->requirement_list.next; p != &c->requirement_list; p = p->next) {
		auto *node = list_entry(p, qos_requirement, list);
		if (!strcmp(node->name, name)) {
			list_del(&node->list);
			found = node;
			break;
		}
	}
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	// Once unlinked under the lock, the requirement can no longer be met by a list walk, so it is
	// freed outside it.
	if (found) {
		kfree(found->name);
		kfree(found);
		update_target(qos);
	}
}
EXPORT_SYMBOL_GPL(pm_qos_remove_requirement);

int pm_qos_add_notifier(int qos, notifier_block *notifier)
{
	// The range check also keeps out the reserved class, whose notifier chain is null.
	if (!valid_class(qos))
		return -EINVAL;
	return blocking_notifier_chain_register(pm_qos_array[qos]->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int qos, notifier_block *notifier)
{
	if (!valid_class(qos))
		return -EINVAL;
	return blocking_notifier_chain_unregister(pm_qos_array[qos]->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_notifier);
}

// An open file owns one requirement, named after the opening process. The
// file keeps the requirement itself, so that a descriptor passed to
// another process (or inherited and closed last by a child) changes and
// removes the opener's requirement and no other.
struct pm_qos_file {
	int qos;
	qos_requirement *req;
};

// Minors are assigned dynamically at registration, so the class has to be found by comparing them.
// Slot 0 has no device and is skipped.
static int find_pm_qos_object_by_minor(int minor)
{
	for (int i = 1; i < PM_QOS_NUM_CLASSES; i++)
		if (minor == pm_qos_array[i]->pm_qos_power_miscdev.minor)
			return i;
	return -1;
}

static int pm_qos_power_open(inode *inode, file *filp)
{
	// Fits "process_" (8), a pid of up to 10 digits and the final NUL: 19 bytes.
	char name[19];
	int ret = -EPERM;

	lock_kernel();
	int qos = find_pm_qos_object_by_minor((int)iminor(inode));
	if (qos >= 0) {
		auto *f = (pm_qos_file *)kzalloc(sizeof(pm_qos_file), GFP_KERNEL);
		if (f) {
			snprintf(name, sizeof(name), "process_%d", task_pid_nr(current));
			f->qos = qos;
			// The default value leaves the target as it was, so opening the device demands nothing
			// until a value is written.
			f->req = add_requirement(qos, name, PM_QOS_DEFAULT_VALUE);
			if (f->req) {
				filp->private_data = f;
				ret = 0;
			} else {
				kfree(f);
			}
		}
	}
	unlock_kernel();
	return ret;
}

static int pm_qos_power_release(inode *inode, file *filp)
{
	auto *f = (pm_qos_file *)filp->private_data;
	unsigned long flags;

	spin_lock_irqsave(&pm_qos_lock, flags);
	list_del(&f->req->list);
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	kfree(f->req->name);
	kfree(f->req);
	// The requirement must be off the list before this fold, and f is freed last because its class
	// number is still needed here.
	update_target(f->qos);
	kfree(f);
	return 0;
}

static ssize_t pm_qos_power_write(file *filp, const char *buf, size_t count, loff_t *f_pos)
{
	auto *f = (pm_qos_file *)filp->private_data;
	s32 value;
	unsigned long flags;

	// The value is a raw binary s32, not text: writing the three characters "100" is refused.
	if (count != sizeof(s32))
		return -EINVAL;
	// Copied before the lock is taken, since access to user memory may fault and sleep.
	if (copy_from_user(&value, buf, sizeof(s32)))
		return -EFAULT;
	spin_lock_irqsave(&pm_qos_lock, flags);
	f->req->value = value == PM_QOS_DEFAULT_VALUE ? pm_qos_array[f->qos]->default_value : value;
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	update_target(f->qos);
	return sizeof(s32);
}

static int register_pm_qos_misc(qos_class *qos) { return misc_register(&qos->pm_qos_power_miscdev); }

static int __init pm_qos_power_init(void)
{
	// Registration fills in the minor that open later looks up. The first failure ends the set-up
	// and its error is returned.
	int ret = register_pm_qos_misc(&cpu_dma_pm_qos);
	if (ret < 0) {
		printk("<3>pm_qos_param: cpu_dma_latency setup failed\n");
		return ret;
	}
	ret = register_pm_qos_misc(&network_lat_pm_qos);
	if (ret < 0) {
		printk("<3>pm_qos_param: network_latency setup failed\n");
		return ret;
	}
	ret = register_pm_qos_misc(&network_throughput_pm_qos);
	if (ret < 0)
		printk("<3>pm_qos_param: network_throughput setup failed\n");
	return ret;
}
late_initcall(pm_qos_power_init);
