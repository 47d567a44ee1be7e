// HID input reports: a mouse's report split into its fields, turned into
// usage events and reported through the input layer, per report.
#include "vorix/err.h"
#include "vorix/hid.h"
#include "vorix/ktest.h"

// Each run allocates a HID device, parses a fixed report descriptor into it and connects it to the
// input layer, then feeds it synthetic reports and takes it down again. No transport driver is
// involved: the loop hands its reports straight to hid_input_report.
static const u8 bench_mouse_rdesc[] = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0};

static hid_driver bench_hid_driver = {.name = "bench"};

KBENCH(hid_input_report, 20000)
{
	hid_device *hdev = hid_allocate_device();
	if (IS_ERR(hdev))
		return;
	hdev->bus = BUS_USB;
	hdev->driver = &bench_hid_driver;
	if (hid_parse_report(hdev, bench_mouse_rdesc, sizeof(bench_mouse_rdesc)) == 0 && hidinput_connect(hdev, 0) == 0) {
		hdev->claimed |= HID_CLAIMED_INPUT;
		for (unsigned long i = 0; i < __iterations; i++) {
			// The first three bytes vary with i: i = 33 gives 1, 33, 0xff (-1 as a signed byte)
			// and 0.
			u8 report[4] = {(u8)(i & 1), (u8)(i & 0x3f), (u8)-(int)(i & 0x1f), 0};
			(void)hid_input_report(hdev, HID_INPUT_REPORT, report, sizeof(report), 1);
		}
		hidinput_disconnect(hdev);
		hdev->claimed = 0;
	}
	hdev->driver = nullptr;
	put_device(&hdev->dev);
}
