// Address spying for wireless drivers: the link quality of up to eight
// chosen senders, with an event when one crosses the thresholds.
#include "net/iw_handler.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/netdevice.h"
#include "vorix/string.h"

namespace {

// Keeps a per-device list of watched hardware addresses with the latest quality sample for each.
// The set and get handlers exchange the list and the thresholds with the caller through the extra
// buffer, while wireless_spy_update files incoming samples and raises threshold events. All of
// them share the device's iw_spy_data, found here; without it the handlers return -EOPNOTSUPP and
// updates are dropped.
iw_spy_data *get_spydata(net_device *dev)
{
	if (dev->wireless_data && dev->wireless_data->spy_data)
		return dev->wireless_data->spy_data;
	return nullptr;
}

void iw_send_thrspy_event(net_device *dev, iw_spy_data *spydata, const unsigned char *address, iw_quality *wstats)
{
	iwreq_data wrqu;
	memset(&wrqu, 0, sizeof(wrqu));
	wrqu.data.length = 1;
	wrqu.data.flags = 0;
	iw_thrspy threshold;
	// Only six bytes of the address are filled in below, so clearing first keeps stale stack bytes
	// out of the event.
	memset(&threshold, 0, sizeof(threshold));
	memcpy(threshold.addr.sa_data, address, 6);
	threshold.addr.sa_family = 1; // ARPHRD_ETHER
	threshold.qual = *wstats;
	threshold.low = spydata->spy_thr_low;
	threshold.high = spydata->spy_thr_high;
	wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (const char *)&threshold);
}

} // namespace

extern "C" {

int iw_handler_set_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	// Readers run without locks: disable the list while it changes.
	spydata->spy_number = 0;
	// The zero count must be visible before any address changes; the second barrier makes the new
	// addresses visible before the new count.
	__sync_synchronize();
	// A length of zero skips this block and leaves the count at zero, which turns spying off.
	if (wrqu->data.length > 0) {
		auto *address = (iw_sockaddr *)extra;
		for (int i = 0; i < wrqu->data.length && i < IW_MAX_SPY; i++)
			memcpy(spydata->spy_address[i], address[i].sa_data, 6);
		memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
	}
	__sync_synchronize();
	// The count is stored as given, even above IW_MAX_SPY, so each reader has to clamp it.
	spydata->spy_number = wrqu->data.length;
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *address = (iw_sockaddr *)extra;
	int n = spydata->spy_number;
	if (n > IW_MAX_SPY)
		n = IW_MAX_SPY;
	wrqu->data.length = (u16)n;
	for (int i = 0; i < n; i++) {
		memcpy(address[i].sa_data, spydata->spy_address[i], 6);
		address[i].sa_family = 1;
	}
	// The reply holds n addresses followed directly by n quality records; with n = 2 the records
	// start after the second iw_sockaddr.
	if (n > 0)
		memcpy(extra + sizeof(iw_sockaddr) * n, spydata->spy_stat, sizeof(iw_quality) * n);
	// Clearing the flags after the copy lets the next call show which samples are new since this
	// one.
	for (int i = 0; i < n; i++)
		spydata->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(net_device *dev, iw_request_info *, iwreq_data *, char *extra)
{
	iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *threshold = (iw_thrspy *)extra;
	spydata->spy_thr_low = threshold->low;
	spydata->spy_thr_high = threshold->high;
	// Every address starts again as not under, so a sender already below the new low threshold
	// causes an event at its next sample.
	memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(net_device *dev, iw_request_info *, iwreq_data *, char *extra)
{
	iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *threshold = (iw_thrspy *)extra;
	threshold->low = spydata->spy_thr_low;
	threshold->high = spydata->spy_thr_high;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

void wireless_spy_update(net_device *dev, const unsigned char *address, iw_quality *wstats)
{
	iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return;
	int match = -1;
	// The loop does not stop at a match: duplicate entries all get the sample, and the last one
	// carries the threshold state.
	for (int i = 0; i < spydata->spy_number && i < IW_MAX_SPY; i++) {
		if (!memcmp(address, spydata->spy_address[i], 6)) {
			spydata->spy_stat[i] = *wstats;
			match = i;
		}
	}
	if (match < 0)
		return;
	// Hysteresis: one event per crossing, up past high or down past low.
	if (spydata->spy_thr_under[match]) {
		// With low 40 and high 60, levels 50, 35, 50, 65 send events at 35 and 65 only; a level
		// equal to a threshold sends none.
		if (wstats->level > spydata->spy_thr_high.level) {
			spydata->spy_thr_under[match] = 0;
			iw_send_thrspy_event(dev, spydata, address, wstats);
		}
	} else if (wstats->level < spydata->spy_thr_low.level) {
		spydata->spy_thr_under[match] = 1;
		iw_send_thrspy_event(dev, spydata, address, wstats);
	}
}
EXPORT_SYMBOL(wireless_spy_update);

} // extern "C"
