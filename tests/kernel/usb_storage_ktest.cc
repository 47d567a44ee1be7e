// The mass-storage driver's activity hook against QEMU's disk on root port
// 4: the registration rules, and the calls around each command its control
// thread runs.
#include "drivers/usb/storage/usb.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/usb/hcd.h"

namespace {
struct hook_call {
	int start, port, bus;
};
hook_call calls[64];
int ncalls;

// The end call comes with the host lock held and interrupts off.
void record(int start, int port, int bus)
{
	int i = __atomic_fetch_add(&ncalls, 1, __ATOMIC_RELAXED);
	if (i < (int)(sizeof(calls) / sizeof(calls[0])))
		calls[i] = {start, port, bus};
}
void other(int, int, int) {}

// The storage host with its disk at LUN 0 scanned, held; null after ten seconds.
Scsi_Host *find_storage_host(scsi_device **sdevp)
{
	for (int tries = 0; tries < 200; tries++) {
		for (unsigned short n = 0; n < 16; n++) {
			Scsi_Host *shost = scsi_host_lookup(n);
			if (!shost)
				continue;
			if (shost->hostt == &usb_stor_host_template) {
				if (scsi_device *sdev = scsi_device_lookup(shost, 0, 0, 0)) {
					*sdevp = sdev;
					return shost;
				}
			}
			scsi_host_put(shost);
		}
		msleep(50);
	}
	return nullptr;
}
}  // namespace

// Needs its disk on the EHCI root port: run by name only (usb.cmake).
KTEST_CASE_(usb_storage_activity_hook, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	scsi_device *sdev = nullptr;
	Scsi_Host *shost = find_storage_host(&sdev);
	if (!shost)
		KTEST_SKIP("no USB disk");
	us_data *us = host_to_us(shost);
	auto *buf = (u8 *)kzalloc(512, GFP_KERNEL);
	KEXPECT(buf != nullptr);
	if (!buf)
		goto out;
	KEXPECT(vqx_usb_callback_register(0, record) == -EINVAL);
	KEXPECT(vqx_usb_callback_register(1, record) == 0);
	KEXPECT(vqx_usb_callback_register(1, other) == -EBUSY);
	// Another type removes nothing: the hook still sees the reads below.
	KEXPECT(vqx_usb_callback_unregister(0) == -EINVAL);
	for (int r = 0; r < 3; r++) {
		const u8 read10[10] = {READ_10, 0, 0, 0, 0, (u8)r, 0, 0, 1, 0};
		KEXPECT(scsi_execute_req(sdev, read10, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 1, nullptr) == 0);
	}
	KEXPECT(vqx_usb_callback_unregister(1) == 0);
	{
		// One command at a time: every start is followed by its end; every
		// call names the root port and the bus. The disk driver's and the
		// scan's own commands may run meanwhile: one cut by the removal
		// leaves a start alone, and those the control thread refuses (the
		// scan's other targets and LUNs) have only an end.
		int n = __atomic_load_n(&ncalls, __ATOMIC_RELAXED);
		const int cap = (int)(sizeof(calls) / sizeof(calls[0]));
		KEXPECT(n <= cap);
		int starts = 0, unpaired = 0;
		for (int i = 0; i < n && i < cap; i++) {
			if (calls[i].start) {
				starts++;
				if (i + 1 < n && i + 1 < cap && calls[i + 1].start)
					unpaired++;
			}
			KEXPECT(calls[i].port == 4);
			KEXPECT(calls[i].bus == us->device->bus->busnum);
		}
		KEXPECT(starts >= 3 && unpaired == 0);
		if (starts < 3 || unpaired)
			for (int i = 0; i < n && i < cap; i++)
				printk(KERN_INFO "ktest: hook call %d: start %d\n", i, calls[i].start);
	}
	// Gone: the next command is not seen, and the entry is free again.
	{
		int before = __atomic_load_n(&ncalls, __ATOMIC_RELAXED);
		const u8 tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
		(void)scsi_execute_req(sdev, tur, DMA_NONE, nullptr, 0, nullptr, 10 * HZ, 1, nullptr);
		KEXPECT(__atomic_load_n(&ncalls, __ATOMIC_RELAXED) == before);
	}
	KEXPECT(vqx_usb_callback_register(1, other) == 0);
	KEXPECT(vqx_usb_callback_unregister(1) == 0);
	kfree(buf);
out:
	scsi_device_put(sdev);
	scsi_host_put(shost);
}
