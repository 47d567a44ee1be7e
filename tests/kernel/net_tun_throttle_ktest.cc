// The throttle events a TUN/TAP interface raises, as a listener sees them:
// the attach's release first, one throttle while the queue stays nearly
// full, the release once it has drained, the throttle count in every value
// after it, and the detach's release.
#include "drivers/net/tun.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/if_tun.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"

namespace {

constexpr int KT_MAX = 16;
unsigned long kt_values[KT_MAX];
net_device *kt_devs[KT_MAX];
int kt_events;

int kt_notified(notifier_block *, unsigned long value, void *data)
{
	if (kt_events < KT_MAX) {
		kt_values[kt_events] = value;
		kt_devs[kt_events] = (net_device *)data;
	}
	kt_events++;
	return NOTIFY_DONE;
}

notifier_block kt_nb = {kt_notified, nullptr, 0};

} // namespace

KTEST(tun_throttle_events)
{
	net_device *dev = alloc_netdev(sizeof(tun_device), "kttun%d", ether_setup);
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	netdev_tx_queue_len_unpublished(dev) = 5000;
	tun_device *tun = tun_of(dev);
	tun->dev = dev;
	tun->throttled = 1;
	tun->throttle_count = 7;
	KEXPECT(register_tun_notify(&kt_nb) == 0);
	kt_events = 0;

	tun_notify_attach(tun); // resets the state first: 2
	tun_throttle_check(tun, 4900); // 2% free: not below the threshold
	tun_throttle_check(tun, 4901); // 1%: throttle, count 0 in the value
	tun_throttle_check(tun, 4999); // still throttled: nothing more
	tun_release_check(tun, 4551);  // 8% free: not above the release threshold
	tun_release_check(tun, 4550);  // 9%: release with count 1
	tun_release_check(tun, 0);     // not throttled: nothing
	tun_throttle_check(tun, 4950); // second throttle: 1 << 3 | 1
	tun_release_check(tun, 10);    // 2 << 3 | 2
	tun_notify_release(tun);       // the detach: 2 << 3 | 2, no change
	static const unsigned long want[] = {2, 1, 10, 9, 18, 18};
	KEXPECT(kt_events == 6);
	for (int i = 0; i < 6 && i < kt_events; i++) {
		KEXPECT(kt_values[i] == want[i]);
		KEXPECT(kt_devs[i] == dev);
	}
	KEXPECT(tun->throttle_count == 2 && tun->throttled == 0);

	// No length limit: free, so a throttled interface is released and
	// none is throttled.
	netdev_tx_queue_len_unpublished(dev) = 0;
	kt_events = 0;
	tun->throttled = 1;
	tun_throttle_check(tun, 100);
	tun_release_check(tun, 100);
	KEXPECT(kt_events == 1 && kt_values[0] == (2UL << 3 | 2) && tun->throttled == 0);

	KEXPECT(unregister_tun_notify(&kt_nb) == 0);
	KEXPECT(unregister_tun_notify(&kt_nb) == -ENOENT);
	kt_events = 0;
	tun_notify_release(tun);
	KEXPECT(kt_events == 0);
	free_netdev(dev);
}
