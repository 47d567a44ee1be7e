// Queue-depth throttle events of TUN/TAP interfaces and the driver's
// sysfs files. Listeners learn when the queue towards user space is
// nearly full and when it has drained again.
#include "drivers/net/tun.h"
#include "drivers/net/tun_logic.h"
#include "vorix/device.h"
#include "vorix/export.h"
#include "vorix/if_tun.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"

namespace {

// Settings common to all TUN/TAP interfaces; the thresholds are percent of free queue room. An
// interface throttles below the low one and releases above the high one, and the gap keeps it from
// flapping. With a limit of 500, depth 491 leaves 9 * 100 / 500 = 1, under 2, and throttles;
// release waits until depth 455, which leaves 9, over 8.
int tun_throttle_enable = 1;
int tun_low_threshold = 2;
int tun_high_threshold = 8;

// Walked from the transmit softirq while listeners come and go: the
// atomic chain reads under RCU and its removal waits for readers.
ATOMIC_NOTIFIER_HEAD(tun_notifier_list);

// Listeners get the throttle count shifted above three bits of event code, so a count of 5 arrives
// as 40 | code, and the net_device as data.
void tun_notify(tun_device *tun, int code)
{
	(void)atomic_notifier_call_chain(&tun_notifier_list, tun_logic::event_value(tun->throttle_count, code),
					 tun->dev);
}

// Valid only for the device embedded in a TUN net_device, so attributes that use it must go on
// dev->dev; on the misc device container_of would yield a bogus pointer.
tun_device *tun_of_device(device *d) { return tun_of(container_of(d, net_device, dev)); }

ssize_t show_global(char *buf, int v) { return snprintf(buf, PAGE_SIZE, "%d\n", v); }

ssize_t throttle_enable_show(device *, device_attribute *, char *buf) { return show_global(buf, tun_throttle_enable); }
ssize_t throttle_enable_store(device *, device_attribute *, const char *buf, size_t count)
{
	// Text that starts with no number parses as 0, which is in range here, so writing "off"
	// disables throttling.
	tun_logic::store_setting(&tun_throttle_enable, buf, count, 0, 100);
	return (ssize_t)count;
}

ssize_t throttle_threshold_show(device *, device_attribute *, char *buf) { return show_global(buf, tun_low_threshold); }
ssize_t throttle_threshold_store(device *, device_attribute *, const char *buf, size_t count)
{
	// The upper bound keeps low below high: with high at 8, values 1 to 7 are taken. To go from 2
	// and 8 to 10 and 20, write the high threshold first, as 10 is ignored while high is 8.
	tun_logic::store_setting(&tun_low_threshold, buf, count, 1, tun_high_threshold - 1);
	return (ssize_t)count;
}

ssize_t unthrottle_threshold_show(device *, device_attribute *, char *buf)
{
	return show_global(buf, tun_high_threshold);
}
ssize_t unthrottle_threshold_store(device *, device_attribute *, const char *buf, size_t count)
{
	tun_logic::store_setting(&tun_high_threshold, buf, count, tun_low_threshold + 1, 90);
	return (ssize_t)count;
}

ssize_t throttle_notify_show(device *d, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned)tun_of_device(d)->throttled);
}
// Any write, whatever its text, forces the released state and tells the listeners, even if the
// interface was not throttled. The next depth check may throttle it again.
ssize_t throttle_notify_store(device *d, device_attribute *, const char *, size_t count)
{
	tun_device *tun = tun_of_device(d);
	tun->throttled = 0;
	tun_notify(tun, TUN_RELEASE_EVENT);
	return (ssize_t)count;
}

ssize_t throttle_stats_show(device *d, device_attribute *, char *buf)
{
	tun_device *tun = tun_of_device(d);
	return snprintf(buf, PAGE_SIZE, "throttle_count:%lu queue_depth:%u\n", tun->throttle_count,
			skb_queue_len(&tun->socket.sk->sk_receive_queue));
}

ssize_t tun_flags_show(device *d, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%x\n", (unsigned)tun_request_flags(tun_of_device(d)));
}

ssize_t owner_show(device *d, device_attribute *, char *buf)
{
	// The cast shows an unset owner, (uid_t)-1, as -1.
	return snprintf(buf, PAGE_SIZE, "%d\n", (int)tun_of_device(d)->owner);
}

ssize_t group_show(device *d, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", (int)tun_of_device(d)->group);
}

DEVICE_ATTR(throttle_enable, 0644, throttle_enable_show, throttle_enable_store);
DEVICE_ATTR(throttle_threshold, 0644, throttle_threshold_show, throttle_threshold_store);
DEVICE_ATTR(unthrottle_threshold, 0644, unthrottle_threshold_show, unthrottle_threshold_store);
DEVICE_ATTR(throttle_notify, 0644, throttle_notify_show, throttle_notify_store);
DEVICE_ATTR(throttle_stats, 0444, throttle_stats_show, nullptr);
DEVICE_ATTR(tun_flags, 0444, tun_flags_show, nullptr);
DEVICE_ATTR(owner, 0444, owner_show, nullptr);
DEVICE_ATTR(group, 0444, group_show, nullptr);

} // namespace

extern "C" {

// Callbacks run in atomic context and must not sleep.
int register_tun_notify(notifier_block *nb) { return atomic_notifier_chain_register(&tun_notifier_list, nb); }

int unregister_tun_notify(notifier_block *nb) { return atomic_notifier_chain_unregister(&tun_notifier_list, nb); }

void tun_throttle_check(tun_device *tun, unsigned long depth)
{
	unsigned long free = tun_logic::free_room(netdev_tx_queue_len_hint(tun->dev), depth);
	if (!tun_logic::should_throttle(tun_throttle_enable, tun->throttled, free, tun_low_threshold))
		return;
	// Taken before the count goes up: the first throttle after an attach reports count 0 and the
	// release that follows reports 1.
	unsigned long value = tun_logic::event_value(tun->throttle_count, TUN_THROTTLE_EVENT);
	tun->throttled = 1;
	tun->throttle_count++;
	(void)atomic_notifier_call_chain(&tun_notifier_list, value, tun->dev);
}

// Does not look at tun_throttle_enable, so an interface throttled before the switch was turned off
// can still be released.
void tun_release_check(tun_device *tun, unsigned long depth)
{
	unsigned long free = tun_logic::free_room(netdev_tx_queue_len_hint(tun->dev), depth);
	if (!tun_logic::should_release(tun->throttled, free, tun_high_threshold))
		return;
	tun->throttled = 0;
	tun_notify(tun, TUN_RELEASE_EVENT);
}

// Clears the state before notifying, so listeners start from a release event with count 0.
void tun_notify_attach(tun_device *tun)
{
	tun->throttled = 0;
	tun->throttle_count = 0;
	tun_notify(tun, TUN_RELEASE_EVENT);
}

void tun_notify_release(tun_device *tun) { tun_notify(tun, TUN_RELEASE_EVENT); }

int tun_create_dev_files(net_device *dev)
{
	device *d = &dev->dev;
	const device_attribute *attrs[] = {&dev_attr_throttle_notify, &dev_attr_throttle_stats, &dev_attr_tun_flags,
					   &dev_attr_owner, &dev_attr_group};
	for (const device_attribute *a : attrs) {
		int err = device_create_file(d, a);
		if (err)
			return err;
	}
	return 0;
}

// A failure removes the files made before it, in reverse order, so an error leaves none of the
// three behind.
int tun_create_global_files(device *misc)
{
	int err = device_create_file(misc, &dev_attr_throttle_enable);
	if (err) {
		printk(KERN_ERR "tun: Can't create device file throttle_enable\n");
		return err;
	}
	err = device_create_file(misc, &dev_attr_throttle_threshold);
	if (err) {
		printk(KERN_ERR "tun: Can't create device file throttle_threshold\n");
		device_remove_file(misc, &dev_attr_throttle_enable);
		return err;
	}
	err = device_create_file(misc, &dev_attr_unthrottle_threshold);
	if (err) {
		printk(KERN_ERR "tun: Can't create class file unthrottle_threshold\n");
		device_remove_file(misc, &dev_attr_throttle_threshold);
		device_remove_file(misc, &dev_attr_throttle_enable);
		return err;
	}
	return 0;
}

void tun_remove_global_files(device *misc)
{
	device_remove_file(misc, &dev_attr_unthrottle_threshold);
	device_remove_file(misc, &dev_attr_throttle_threshold);
	device_remove_file(misc, &dev_attr_throttle_enable);
}

} // extern "C"

EXPORT_SYMBOL(register_tun_notify);
EXPORT_SYMBOL(unregister_tun_notify);
