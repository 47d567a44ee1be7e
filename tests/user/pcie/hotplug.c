// PCI Express hot-plug from user space: the harness plugs QEMU's edu
// device into the root port's slot and pulls it again through QEMU's
// monitor when this program asks ("vt-pcie: <what> now"); the program
// watches the function come and go in sysfs, reads the slot's files,
// and takes the last one out through the slot's "power" file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vt.h"

#define SLOT "/sys/bus/pci/slots/1"
#define FN "/sys/bus/pci/devices/0000:01:00.0"
#define PORT "0000:00:03.0"	/* the root port on QEMU's q35 with this command line */

static int present(void) { return access(FN, F_OK) == 0; }

// Waits up to secs for the function to be there (or gone).
static int wait_for(int want, int secs)
{
	for (int i = 0; i < secs * 10; i++) {
		if (present() == want)
			return 1;
		usleep(100000);
	}
	return present() == want;
}

static int bound_to(const char *drv)
{
	char link[256];
	ssize_t n = readlink(FN "/driver", link, sizeof(link) - 1);
	if (n < 0)
		return 0;
	link[n] = 0;
	const char *base = strrchr(link, '/');
	return base && !strcmp(base + 1, drv);
}

static int wait_bound(int secs)
{
	for (int i = 0; i < secs * 10; i++) {
		if (bound_to("edu-hp"))
			return 1;
		usleep(100000);
	}
	return 0;
}

static int slot_file_now(const char *file, const char *want)
{
	char path[128], buf[64];
	snprintf(path, sizeof(path), SLOT "/%s", file);
	if (vt_read_file(path, buf, sizeof(buf)) < 0)
		return 0;
	return !strcmp(buf, want);
}

// The slot's power goes off after its functions are gone: wait a while.
static int slot_file_is(const char *file, const char *want)
{
	for (int i = 0; i < 100; i++) {
		if (slot_file_now(file, want))
			return 1;
		usleep(100000);
	}
	return 0;
}

int main(void)
{
	char buf[128];
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	vt_result("slot-dir", access(SLOT, F_OK) == 0, "no " SLOT);
	// The bus behind the port lists every processor slot both ways.
	vt_result("bus-affinity", vt_read_file("/sys/class/pci_bus/0000:01/cpuaffinity", buf, sizeof(buf)) > 0 &&
					  !strcmp(buf, "ff\n"), "%s", buf);
	vt_result("bus-list-affinity", vt_read_file("/sys/class/pci_bus/0000:01/cpulistaffinity", buf, sizeof(buf)) > 0 &&
					       !strcmp(buf, "0-7\n"), "%s", buf);
	vt_result("slot-address", vt_read_file(SLOT "/address", buf, sizeof(buf)) > 0 && !strcmp(buf, "0000:01:00\n"),
		  "address %s", buf);
	vt_result("slot-empty", slot_file_is("adapter", "0\n") && slot_file_is("power", "0\n") && !present(),
		  "an empty slot reads adapter 0, power 0");
	vt_result("slot-files", access(SLOT "/attention", F_OK) == 0 && access(SLOT "/latch", F_OK) == 0 &&
				    access(SLOT "/max_bus_speed", F_OK) == 0 && access(SLOT "/cur_bus_speed", F_OK) == 0 &&
				    access(SLOT "/test", F_OK) != 0,
		  "the driver's operations decide the files");
	// Powering an empty slot is refused.
	vt_expect_ret("power-on-empty", vt_write_file(SLOT "/power", "1"), -ENODEV);
	vt_expect_ret("power-illegal", vt_write_file(SLOT "/power", "2"), -EINVAL);

	vt_printf("vt-pcie: plug now\n");
	vt_result("plugged-bound", wait_for(1, 60) && wait_bound(30), "edu not bound after device_add");
	vt_result("slot-occupied", slot_file_is("adapter", "1\n") && slot_file_is("power", "1\n"),
		  "adapter and power read 1");

	// The harness presses the attention button once the driver has
	// resumed from the error, before the button's window ends.
	vt_printf("vt-pcie: inject now\n");
	sleep(3);
	vt_result("bound-after-errors", bound_to("edu-hp"), "driver lost after the errors");

	vt_result("button-removed", wait_for(0, 60), "still there after device_del");
	vt_result("slot-emptied", slot_file_is("adapter", "0\n") && slot_file_is("power", "0\n"),
		  "adapter and power read 0 after removal");

	// The next one is asked away while its driver is still probing: the
	// slot is busy powering on and refuses; once the enable is done, the
	// attention button takes it away.
	// The disable finishes a second after the power is off; QEMU takes a
	// card plugged in meanwhile out again when the indicator goes off.
	sleep(3);
	vt_printf("vt-pcie: plug-busy now\n");
	vt_result("mid-probe-bound", wait_for(1, 60) && wait_bound(30), "second edu not bound");
	vt_expect_ret("power-off-mid-probe", vt_write_file(SLOT "/power", "0"), -ENODEV);
	sleep(5);
	vt_result("mid-probe-kept", present() && bound_to("edu-hp"), "refused request changed the slot");
	vt_printf("vt-pcie: unplug-busy now\n");
	vt_result("mid-probe-removed", wait_for(0, 60), "second edu not removed");
	vt_result("slot-emptied-again", slot_file_is("power", "0\n"), "power reads 1 after removal");

	sleep(3);
	vt_printf("vt-pcie: plug-last now\n");
	vt_result("replugged-bound", wait_for(1, 60) && wait_bound(30), "third edu not bound");
	sleep(5);	/* the enable (and the slow probe) is over */
	long w = vt_write_file(SLOT "/power", "0");
	vt_expect_ret("power-off-write", w, 1);
	vt_result("power-removed", !present() && slot_file_is("power", "0\n"), "still there after power 0");
	vt_printf("vt-pcie: storm now\n");
	sleep(10);
	vt_result("after-storm", access(SLOT "/address", F_OK) == 0, "slot gone after the storm");

	// The port's driver let go and bound again: its services go with it
	// (the slot directory too) and come back under the same name, so
	// nothing of the first binding was left behind.
	vt_expect_ret("port-unbind", vt_write_file("/sys/bus/pci/drivers/pcieport/unbind", PORT), (long)strlen(PORT));
	vt_result("slot-gone-with-port", access(SLOT, F_OK) != 0, SLOT " still there");
	vt_expect_ret("port-bind", vt_write_file("/sys/bus/pci/drivers/pcieport/bind", PORT), (long)strlen(PORT));
	vt_result("slot-back-with-port", access(SLOT "/power", F_OK) == 0 && access(SLOT "-1", F_OK) != 0,
		  "slot not back as " SLOT);
	vt_end();
}
