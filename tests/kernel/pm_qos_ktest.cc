// PM QoS targets: requirements fold into the class target with the
// class's comparison, the default takes part, and a notifier hears each
// change once.
#include "vorix/ktest.h"
#include "vorix/notifier.h"
#include "vorix/pm_qos_params.h"

namespace {
// Never reset, so the totals the test expects count from the zero it starts with.
int changes;
long last_target;
int count_change(notifier_block *, unsigned long value, void *)
{
	changes++;
	last_target = (long)value;
	return NOTIFY_OK;
}
notifier_block counter = {.notifier_call = count_change};
}  // namespace

KTEST_THREADED(pm_qos_targets_fold)
{
	// With no requirement held, each class reads its own default, so this needs no other holder of
	// these two classes.
	KEXPECT(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY) == 2000000000);
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT) == 0);
	KEXPECT(pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &counter) == 0);

	// The smallest value wins here: 50 replaces the default 2000000000, then 20 replaces 50, which
	// makes the two notifications checked below.
	KEXPECT(pm_qos_add_requirement(PM_QOS_NETWORK_LATENCY, "kt_a", 50) == 0);
	KEXPECT(pm_qos_add_requirement(PM_QOS_NETWORK_LATENCY, "kt_b", 20) == 0);
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_LATENCY) == 20);
	KEXPECT(changes == 2 && last_target == 20);
	// Equal to the target: no notification.
	KEXPECT(pm_qos_add_requirement(PM_QOS_NETWORK_LATENCY, "kt_c", 20) == 0);
	KEXPECT(changes == 2);
	// kt_c still holds 20 after kt_b goes, so only the second removal lets the target rise to 50.
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_b");
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_c");
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_LATENCY) == 50);
	// kt_a stays registered but now asks for the class default, so the target leaves 50 before any
	// removal.
	KEXPECT(pm_qos_update_requirement(PM_QOS_NETWORK_LATENCY, "kt_a", PM_QOS_DEFAULT_VALUE) == 0);
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_LATENCY) == 2000000000);
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_a");
	// Unknown names change nothing.
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_none");
	// An update that wrongly created the name would pull the target down to 5.
	KEXPECT(pm_qos_update_requirement(PM_QOS_NETWORK_LATENCY, "kt_none", 5) == 0);
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_LATENCY) == 2000000000);
	KEXPECT(pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &counter) == 0);

	// Throughput folds the other way, to the largest: 0, 100 and 300 give 300.
	KEXPECT(pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_t1", 100) == 0);
	KEXPECT(pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_t2", 300) == 0);
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT) == 300);
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_t1");
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_t2");
	KEXPECT(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT) == 0);
}
