// ATA hosts as a driver builds them: one whose every port is a dummy
// starts (it has no operations table of its own) and gives its resources
// back with its device.
#include "vorix/device.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/libata.h"

namespace {
void dummy_host_dev_release(device *) {}
}

KTEST_THREADED(ata_host_of_dummy_ports_starts)
{
	static device dev;
	dev = device{};
	device_initialize(&dev);
	dev.release = dummy_host_dev_release;
	KEXPECT(dev_set_name(&dev, "ktest-ata-dummy") == 0);
	static const ata_port_info *const ppi[] = {&ata_dummy_port_info, nullptr};
	ata_host *host = ata_host_alloc_pinfo(&dev, ppi, 2);
	KEXPECT(host);
	if (host) {
		KEXPECT(!host->ops);
		KEXPECT(ata_host_start(host) == 0);
		KEXPECT(host->flags & ATA_HOST_STARTED);
		// Started once is started.
		KEXPECT(ata_host_start(host) == 0);
	}
	KEXPECT(devres_release_all(&dev) >= 0);
	put_device(&dev);
}
