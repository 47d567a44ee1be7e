// The two steps every HID device driver's probe shares: parsing the
// report descriptor once per device and starting the transport before the
// consumers are connected.
#include "vorix/hid.h"

extern "C" {

// Process context. A device parsed in an earlier binding keeps its
// parsed tree; returns the transport's parse error otherwise.
int hid_parse_once(hid_device *hdev)
{
	if (hdev->status & HID_STAT_PARSED)
		return 0;
	int ret = hdev->transport->parse(hdev);
	if (ret)
		return ret;
	hdev->status |= HID_STAT_PARSED;
	return 0;
}

// Process context. On a connect failure the transport is stopped again,
// so the caller has nothing to undo.
int hid_start_with_mask(hid_device *hdev, unsigned mask)
{
	int ret = hdev->transport->start(hdev);
	if (ret)
		return ret;
	ret = hid_connect(hdev, mask);
	if (ret)
		hdev->transport->stop(hdev);
	return ret;
}

} // extern "C"
