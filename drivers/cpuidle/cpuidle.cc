// The CPU-idle core: enters the state the governor picks from the
// architecture's idle hook, while at least one device is enabled.
#include "drivers/cpuidle/cpuidle_internal.h"
#include "asm/idle.h"
#include "asm/irqflags.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/ktime.h"
#include "vorix/module.h"
#include "vorix/notifier.h"
#include "vorix/pm_qos_params.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"

DEFINE_PER_CPU(cpuidle_device *, cpuidle_devices);
DEFINE_MUTEX(cpuidle_lock);
LIST_HEAD(cpuidle_detected_devices);
LIST_HEAD(cpuidle_governors);
cpuidle_governor *cpuidle_curr_governor;
static int enabled_devices;
static void (*pm_idle_old)(void);

extern "C" void cpuidle_idle_call(void)
{
	cpuidle_device *dev = per_cpu(cpuidle_devices, smp_processor_id());

	if (!dev || !dev->enabled) {
		if (pm_idle_old)
			pm_idle_old();
		else
			default_idle();
		return;
	}
	smp_rmb();
	cpuidle_governor *gov = __atomic_load_n(&cpuidle_curr_governor, __ATOMIC_ACQUIRE);
	if (!gov) {
		local_irq_enable();
		return;
	}
	int next_state = gov->select(dev);
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	cpuidle_state *target_state = &dev->states[next_state];
	dev->entered_state = target_state;
	dev->measured_residency = target_state->enter(dev, target_state);
	// enter may have gone to another state than the one asked for.
	if (dev->entered_state)
		target_state = dev->entered_state;
	target_state->time += (u64)dev->measured_residency;
	target_state->usage++;
	if (gov->reflect)
		gov->reflect(dev);
}

void cpuidle_install_idle_handler(void)
{
	if (enabled_devices && pm_idle != cpuidle_idle_call) {
		smp_wmb();
		pm_idle = cpuidle_idle_call;
	}
}

void cpuidle_uninstall_idle_handler(void)
{
	if (enabled_devices && pm_idle_old && pm_idle != pm_idle_old) {
		pm_idle = pm_idle_old;
		cpu_idle_wait();
	}
}

extern "C" void cpuidle_pause_and_lock(void) __acquires(cpuidle_lock)
{
	mutex_lock(&cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}
EXPORT_SYMBOL_GPL(cpuidle_pause_and_lock);

extern "C" void cpuidle_resume_and_unlock(void) __releases(cpuidle_lock)
{
	cpuidle_install_idle_handler();
	mutex_unlock(&cpuidle_lock);
}
EXPORT_SYMBOL_GPL(cpuidle_resume_and_unlock);

// ---- Drivers ----

static cpuidle_driver *cpuidle_curr_driver;
DEFINE_SPINLOCK(cpuidle_driver_lock);

extern "C" int cpuidle_register_driver(cpuidle_driver *drv)
{
	if (!drv)
		return -EINVAL;
	spin_lock(&cpuidle_driver_lock);
	if (cpuidle_curr_driver) {
		spin_unlock(&cpuidle_driver_lock);
		return -EBUSY;
	}
	cpuidle_curr_driver = drv;
	spin_unlock(&cpuidle_driver_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_driver);

extern "C" void cpuidle_unregister_driver(cpuidle_driver *drv)
{
	if (!drv)
		return;
	// A driver that never got the slot must not take it from the one that did.
	spin_lock(&cpuidle_driver_lock);
	if (cpuidle_curr_driver == drv)
		cpuidle_curr_driver = nullptr;
	spin_unlock(&cpuidle_driver_lock);
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_driver);

extern "C" cpuidle_driver *cpuidle_get_driver(void) { return cpuidle_curr_driver; }
EXPORT_SYMBOL_GPL(cpuidle_get_driver);

// ---- Devices ----

// The core's own state 0: spin until there is work.
static int poll_idle(cpuidle_device *, cpuidle_state *)
{
	ktime_t t1 = ktime_get();
	local_irq_enable();
	while (!need_resched())
		cpu_relax();
	s64 diff = (ktime_get() - t1) / 1000;
	if (diff > INT_MAX)
		diff = INT_MAX;
	return (int)diff;
}

static void poll_idle_init(cpuidle_device *dev)
{
	cpuidle_state *state = &dev->states[0];
	strlcpy(state->name, "C0", CPUIDLE_NAME_LEN);
	strlcpy(state->desc, "CPUIDLE CORE POLL IDLE", CPUIDLE_DESC_LEN);
	state->latency = 0;
	state->min_residency = 0;
	state->power = (u32)-1;
	state->flags = CPUIDLE_FLAG_POLL;
	state->enter = poll_idle;
	state->driver_pointer = nullptr;
}

extern "C" int cpuidle_enable_device(cpuidle_device *dev)
{
	if (dev->enabled)
		return 0;
	if (!cpuidle_curr_driver || !cpuidle_curr_governor)
		return -EIO;
	if (!dev->states_used)
		return -EINVAL;
	int ret;
	if (!dev->registered) {
		ret = __cpuidle_register_device(dev);
		if (ret)
			return ret;
	}
	ret = cpuidle_add_state_sysfs(dev);
	if (ret)
		return ret;
	if (cpuidle_curr_governor->enable) {
		ret = cpuidle_curr_governor->enable(dev);
		if (ret) {
			cpuidle_remove_state_sysfs(dev);
			return ret;
		}
	}
	for (int i = 0; i < dev->states_used; i++) {
		dev->states[i].usage = 0;
		dev->states[i].time = 0;
	}
	dev->measured_residency = 0;
	dev->entered_state = nullptr;
	smp_wmb();
	dev->enabled = 1;
	enabled_devices++;
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_enable_device);

extern "C" void cpuidle_disable_device(cpuidle_device *dev)
{
	if (!dev->enabled || !cpuidle_curr_driver || !cpuidle_curr_governor)
		return;
	dev->enabled = 0;
	if (cpuidle_curr_governor->disable)
		cpuidle_curr_governor->disable(dev);
	cpuidle_remove_state_sysfs(dev);
	enabled_devices--;
}
EXPORT_SYMBOL_GPL(cpuidle_disable_device);

int __cpuidle_register_device(cpuidle_device *dev)
{
	sys_device *sys_dev = get_cpu_sysdev(dev->cpu);
	if (!sys_dev)
		return -EINVAL;
	if (!try_module_get(cpuidle_curr_driver ? cpuidle_curr_driver->owner : nullptr))
		return -EINVAL;
	init_completion(&dev->kobj_released);
	poll_idle_init(dev);
	per_cpu(cpuidle_devices, dev->cpu) = dev;
	list_add(&dev->detected_link, &cpuidle_detected_devices);
	int ret = cpuidle_add_sysfs(sys_dev);
	if (ret) {
		list_del(&dev->detected_link);
		per_cpu(cpuidle_devices, dev->cpu) = nullptr;
		module_put(cpuidle_curr_driver ? cpuidle_curr_driver->owner : nullptr);
		return ret;
	}
	dev->registered = 1;
	return 0;
}

extern "C" int cpuidle_register_device(cpuidle_device *dev)
{
	mutex_lock(&cpuidle_lock);
	int ret = __cpuidle_register_device(dev);
	if (ret) {
		mutex_unlock(&cpuidle_lock);
		return ret;
	}
	(void)cpuidle_enable_device(dev);
	cpuidle_install_idle_handler();
	mutex_unlock(&cpuidle_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_device);

extern "C" void cpuidle_unregister_device(cpuidle_device *dev)
{
	sys_device *sys_dev = get_cpu_sysdev(dev->cpu);

	if (!dev->registered)
		return;
	cpuidle_pause_and_lock();
	cpuidle_disable_device(dev);
	if (sys_dev)
		cpuidle_remove_sysfs(sys_dev);
	list_del(&dev->detected_link);
	wait_for_completion(&dev->kobj_released);
	per_cpu(cpuidle_devices, dev->cpu) = nullptr;
	dev->registered = 0;
	cpuidle_resume_and_unlock();
	module_put(cpuidle_curr_driver ? cpuidle_curr_driver->owner : nullptr);
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_device);

// ---- Governors ----

static cpuidle_governor *__cpuidle_find_governor(const char *str)
{
	cpuidle_governor *gov;
	list_for_each_entry(gov, &cpuidle_governors, governor_list)
		if (!strncasecmp(str, gov->name, CPUIDLE_NAME_LEN))
			return gov;
	return nullptr;
}

int cpuidle_switch_governor(cpuidle_governor *gov)
{
	cpuidle_device *dev;

	if (gov == cpuidle_curr_governor)
		return 0;
	cpuidle_uninstall_idle_handler();
	if (cpuidle_curr_governor) {
		list_for_each_entry(dev, &cpuidle_detected_devices, detected_link)
			cpuidle_disable_device(dev);
		module_put(cpuidle_curr_governor->owner);
	}
	__atomic_store_n(&cpuidle_curr_governor, gov, __ATOMIC_RELEASE);
	if (gov) {
		if (!try_module_get(gov->owner))
			return -EINVAL;
		list_for_each_entry(dev, &cpuidle_detected_devices, detected_link)
			(void)cpuidle_enable_device(dev);
		cpuidle_install_idle_handler();
		printk(KERN_INFO "cpuidle: using governor %s\n", gov->name);
	}
	return 0;
}

extern "C" int cpuidle_register_governor(cpuidle_governor *gov)
{
	if (!gov || !gov->select)
		return -EINVAL;
	int ret = -EEXIST;
	mutex_lock(&cpuidle_lock);
	if (!__cpuidle_find_governor(gov->name)) {
		ret = 0;
		list_add_tail(&gov->governor_list, &cpuidle_governors);
		if (!cpuidle_curr_governor || cpuidle_curr_governor->rating < gov->rating)
			ret = cpuidle_switch_governor(gov);
	}
	mutex_unlock(&cpuidle_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(cpuidle_register_governor);

static cpuidle_governor *cpuidle_replace_governor(u32 exclude_rating)
{
	cpuidle_governor *gov, *ret_gov = nullptr;
	u32 max_rating = 0;

	list_for_each_entry(gov, &cpuidle_governors, governor_list) {
		if (gov->rating == exclude_rating)
			continue;
		if (gov->rating > max_rating) {
			max_rating = gov->rating;
			ret_gov = gov;
		}
	}
	return ret_gov;
}

extern "C" void cpuidle_unregister_governor(cpuidle_governor *gov)
{
	if (!gov)
		return;
	mutex_lock(&cpuidle_lock);
	if (gov == cpuidle_curr_governor)
		(void)cpuidle_switch_governor(cpuidle_replace_governor(gov->rating));
	list_del(&gov->governor_list);
	mutex_unlock(&cpuidle_lock);
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_governor);

// ---- Start-up ----

static void smp_callback(void *) {}

// Each CPU wakes and selects again under the new latency limit.
static int cpuidle_latency_notify(notifier_block *, unsigned long, void *)
{
	(void)smp_call_function(smp_callback, nullptr, 1);
	return NOTIFY_OK;
}

static notifier_block cpuidle_latency_notifier = {.notifier_call = cpuidle_latency_notify, .next = nullptr, .priority = 0};

static int __init cpuidle_init(void)
{
	pm_idle_old = pm_idle;
	int ret = cpuidle_add_class_sysfs(&cpu_sysdev_class);
	if (ret)
		return ret;
	return pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &cpuidle_latency_notifier);
}
core_initcall(cpuidle_init);
