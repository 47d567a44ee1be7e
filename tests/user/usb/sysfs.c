// What sysfs shows of the USB devices QEMU attached, as lsusb and udev
// read it: ids, classes, strings and topology of every device, the
// interfaces and endpoints, the raw descriptors; and the writable files:
// a configuration taken away and given back unbinds and rebinds the
// interfaces, an authorization taken away and given back likewise.
//
// The boot line's "usbcase" picks the topology:
//   ohci: keyboard 1-1, mouse 1-2, hub 1-3 with a tablet on 1-3.1 and a
//         keyboard on 1-3.2, all on one OHCI controller;
//   ohci3: keyboard, mouse and tablet on the three root ports of one OHCI;
//   ehci: a usb-storage stick 1-1 on EHCI.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"
#include "vt_sys.h"

#define DEV "/sys/bus/usb/devices/"

static int read_text(const char *dev, const char *name, char *buf, int size)
{
	char path[160];
	snprintf(path, sizeof(path), DEV "%s/%s", dev, name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = (int)read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -errno;
	buf[n] = 0;
	return n;
}

static int write_path(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = (int)write(fd, text, strlen(text));
	int err = errno;
	close(fd);
	return n < 0 ? -err : n;
}

static int write_text(const char *dev, const char *name, const char *text)
{
	char path[160];
	snprintf(path, sizeof(path), DEV "%s/%s", dev, name);
	return write_path(path, text);
}

static int exists(const char *dev, const char *name)
{
	char path[160];
	struct stat st;
	snprintf(path, sizeof(path), DEV "%s%s%s", dev, name ? "/" : "", name ? name : "");
	return stat(path, &st) == 0;
}

// The attribute reads exactly want followed by a line end.
static void attr(const char *test, const char *dev, const char *name, const char *want)
{
	char got[256], w[256];
	int n = read_text(dev, name, got, sizeof(got));
	snprintf(w, sizeof(w), "%s\n", want);
	vt_result(test, n >= 0 && !strcmp(got, w), "%s/%s: \"%s\" (%d), not \"%s\"", dev, name, n >= 0 ? got : "",
		  n, want);
}

static void attr_empty(const char *test, const char *dev, const char *name)
{
	char got[64];
	int n = read_text(dev, name, got, sizeof(got));
	vt_result(test, n == 0, "%s/%s: %d bytes \"%s\"", dev, name, n, n > 0 ? got : "");
}

// The name the interface's driver link points to, or "".
static const char *driver_of(const char *dev, char *buf, int size)
{
	char path[160];
	snprintf(path, sizeof(path), DEV "%s/driver", dev);
	int n = (int)readlink(path, buf, size - 1);
	if (n < 0)
		return "";
	buf[n] = 0;
	const char *slash = strrchr(buf, '/');
	return slash ? slash + 1 : buf;
}

// Bounded wait for the hub thread and the drivers to be done.
static int wait_for(const char *dev, const char *name)
{
	for (int i = 0; i < 600; i++) {
		if (exists(dev, name))
			return 1;
		usleep(50000);
	}
	return 0;
}

static int wait_gone(const char *dev)
{
	for (int i = 0; i < 200; i++) {
		if (!exists(dev, NULL))
			return 1;
		usleep(50000);
	}
	return 0;
}

struct usb_dev {
	const char *path;
	const char *vendor, *product_id, *cls, *product;
	const char *maxchild;
	const char *intf_class, *intf_protocol;	/* of interface 0, or null */
	const char *intf_driver;
};

// Every device: its descriptor fields, its strings, its address, and the
// raw descriptors file agreeing with the fields.
static void check_device(const struct usb_dev *d, const char *speed, int *seen_devnums)
{
	char t[96], buf[128], intf[64];
	snprintf(t, sizeof(t), "usb-sysfs-present-%s", d->path);
	// A device shows in sysfs before its own files are all made and before
	// its configuration is chosen: wait for the last of them.
	snprintf(intf, sizeof(intf), "%s:1.0", strncmp(d->path, "usb", 3) ? d->path : "1-0");
	vt_result(t,
		  wait_for(d->path, "bConfigurationValue") && wait_for(d->path, "descriptors") &&
			  wait_for(d->path, "ep_00") && (!d->intf_class || wait_for(intf, "bInterfaceClass")),
		  "%s never appeared", d->path);
	snprintf(t, sizeof(t), "usb-sysfs-ids-%s", d->path);
	attr(t, d->path, "idVendor", d->vendor);
	attr(t, d->path, "idProduct", d->product_id);
	attr(t, d->path, "bDeviceClass", d->cls);
	snprintf(t, sizeof(t), "usb-sysfs-product-%s", d->path);
	attr(t, d->path, "product", d->product);
	if (strncmp(d->path, "usb", 3))
		attr(t, d->path, "manufacturer", "QEMU");
	snprintf(t, sizeof(t), "usb-sysfs-state-%s", d->path);
	attr(t, d->path, "bNumConfigurations", "1");
	attr(t, d->path, "bConfigurationValue", "1");
	attr(t, d->path, "speed", speed);
	attr(t, d->path, "busnum", "1");
	attr(t, d->path, "maxchild", d->maxchild);
	attr(t, d->path, "authorized", "1");
	attr(t, d->path, "quirks", "0x0");
	attr(t, d->path, "devpath", strncmp(d->path, "usb", 3) ? d->path + 2 : "0");

	snprintf(t, sizeof(t), "usb-sysfs-devnum-%s", d->path);
	int n = read_text(d->path, "devnum", buf, sizeof(buf));
	int devnum = n > 0 ? atoi(buf) : -1;
	vt_result(t, devnum >= 1 && devnum <= 127 && !seen_devnums[devnum], "%s: devnum %d", d->path, devnum);
	if (devnum >= 1 && devnum <= 127)
		seen_devnums[devnum] = 1;

	// The raw file: the device descriptor first, then the configuration,
	// and a read from the middle gives the bytes there.
	snprintf(t, sizeof(t), "usb-sysfs-descriptors-%s", d->path);
	char path[160];
	unsigned char raw[512];
	snprintf(path, sizeof(path), DEV "%s/descriptors", d->path);
	int fd = open(path, O_RDONLY);
	n = fd >= 0 ? (int)read(fd, raw, sizeof(raw)) : -errno;
	unsigned int vid = (unsigned int)strtoul(d->vendor, NULL, 16), pid = (unsigned int)strtoul(d->product_id, NULL, 16);
	int total = n >= 18 + 9 ? 18 + (raw[18 + 2] | raw[18 + 3] << 8) : -1;
	vt_result(t, n >= 18 + 9 && raw[0] == 18 && raw[1] == 1 && (raw[8] | raw[9] << 8) == (int)vid &&
			     (raw[10] | raw[11] << 8) == (int)pid && raw[18 + 1] == 2 && n == total,
		  "%s: %d bytes, type %d, ids %02x%02x:%02x%02x, configuration %d bytes", d->path, n, n > 1 ? raw[1] : -1,
		  raw[9], raw[8], raw[11], raw[10], total);
	unsigned char mid[4];
	int m = fd >= 0 ? (int)pread(fd, mid, 4, 10) : -1;
	snprintf(t, sizeof(t), "usb-sysfs-descriptors-offset-%s", d->path);
	vt_result(t, m == 4 && !memcmp(mid, raw + 10, 4), "pread at 10 gave %d", m);
	m = fd >= 0 ? (int)pread(fd, mid, 4, 70000) : -1;
	snprintf(t, sizeof(t), "usb-sysfs-descriptors-end-%s", d->path);
	vt_result(t, m == 0, "pread past the end gave %d", m);
	if (fd >= 0)
		close(fd);

	// Endpoint 0 of the device itself.
	snprintf(t, sizeof(t), "usb-sysfs-ep00-%s", d->path);
	attr(t, d->path, "ep_00/type", "Control");
	attr(t, d->path, "ep_00/direction", "both");
	attr(t, d->path, "ep_00/bEndpointAddress", "00");

	if (!d->intf_class)
		return;
	// A root hub's interface is named after its bus and devpath 0.
	snprintf(intf, sizeof(intf), "%s:1.0", strncmp(d->path, "usb", 3) ? d->path : "1-0");
	snprintf(t, sizeof(t), "usb-sysfs-interface-%s", intf);
	attr(t, intf, "bInterfaceNumber", "00");
	attr(t, intf, "bAlternateSetting", " 0");
	attr(t, intf, "bInterfaceClass", d->intf_class);
	attr(t, intf, "bInterfaceProtocol", d->intf_protocol);
	attr(t, intf, "supports_autosuspend", strcmp(d->intf_driver, "hub") ? "0" : "1");
	// The match key udev loads modules by: upper-case hex after fixed letters.
	char want[128], sbuf[16], rbuf[16];
	int sn = read_text(intf, "bInterfaceSubClass", sbuf, sizeof(sbuf));
	int rn = read_text(d->path, "bcdDevice", rbuf, sizeof(rbuf));
	snprintf(want, sizeof(want), "usb:v%04lXp%04lXd%04lXdc%02lXdsc00dp00ic%02lXisc%02lXip%02lX\n",
		 strtoul(d->vendor, NULL, 16), strtoul(d->product_id, NULL, 16), rn > 0 ? strtoul(rbuf, NULL, 16) : 0xffffUL,
		 strtoul(d->cls, NULL, 16), strtoul(d->intf_class, NULL, 16), sn > 0 ? strtoul(sbuf, NULL, 16) : 0xffUL,
		 strtoul(d->intf_protocol, NULL, 16));
	snprintf(t, sizeof(t), "usb-sysfs-modalias-%s", intf);
	n = read_text(intf, "modalias", buf, sizeof(buf));
	vt_result(t, n > 0 && !strcmp(buf, want), "%s: \"%s\", not \"%s\"", intf, n > 0 ? buf : "", want);

	snprintf(t, sizeof(t), "usb-sysfs-driver-%s", intf);
	for (int i = 0; i < 200 && !*driver_of(intf, buf, sizeof(buf)); i++)
		usleep(50000);
	vt_result(t, !strcmp(driver_of(intf, buf, sizeof(buf)), d->intf_driver), "%s bound to \"%s\"", intf,
		  driver_of(intf, buf, sizeof(buf)));
}

// An interrupt IN endpoint of a full-speed device polls every bInterval ms.
static void check_int_endpoint(const char *intf, const char *ep)
{
	char t[96], sub[64], buf[32], want[32];
	snprintf(t, sizeof(t), "usb-sysfs-endpoint-%s-%s", intf, ep);
	snprintf(sub, sizeof(sub), "%s/type", ep);
	attr(t, intf, sub, "Interrupt");
	snprintf(sub, sizeof(sub), "%s/direction", ep);
	attr(t, intf, sub, "in");
	snprintf(sub, sizeof(sub), "%s/bInterval", ep);
	int n = read_text(intf, sub, buf, sizeof(buf));
	snprintf(want, sizeof(want), "%dms", n > 0 ? (int)strtol(buf, NULL, 16) : -1);
	snprintf(sub, sizeof(sub), "%s/interval", ep);
	attr(t, intf, sub, want);
}

// Configuration 0 takes the interfaces away, with their drivers; 1 brings
// them back and the drivers bind again. Bad values are refused.
static void check_configuration_change(const char *dev, const char *driver)
{
	char intf[32], buf[64];
	snprintf(intf, sizeof(intf), "%s:1.0", dev);
	vt_expect_ret("usb-sysfs-config-256", write_text(dev, "bConfigurationValue", "256"), -EINVAL);
	vt_expect_ret("usb-sysfs-config-minus2", write_text(dev, "bConfigurationValue", "-2"), -EINVAL);
	vt_expect_ret("usb-sysfs-config-junk", write_text(dev, "bConfigurationValue", "x"), -EINVAL);
	vt_expect_ret("usb-sysfs-config-unknown", write_text(dev, "bConfigurationValue", "7"), -EINVAL);
	vt_result("usb-sysfs-config-kept", exists(intf, NULL), "%s gone after refused writes", intf);

	vt_expect_ret("usb-sysfs-config-0", write_text(dev, "bConfigurationValue", "0"), 1);
	vt_result("usb-sysfs-config-0-unbinds", wait_gone(intf), "%s still there", intf);
	attr_empty("usb-sysfs-config-0-value", dev, "bConfigurationValue");
	attr_empty("usb-sysfs-config-0-interfaces", dev, "bNumInterfaces");
	attr_empty("usb-sysfs-config-0-power", dev, "bMaxPower");

	vt_expect_ret("usb-sysfs-config-1", write_text(dev, "bConfigurationValue", "1"), 1);
	vt_result("usb-sysfs-config-1-interface", wait_for(intf, "bInterfaceClass"), "%s not back", intf);
	attr("usb-sysfs-config-1-value", dev, "bConfigurationValue", "1");
	for (int i = 0; i < 200 && strcmp(driver_of(intf, buf, sizeof(buf)), driver); i++)
		usleep(50000);
	vt_result("usb-sysfs-config-1-rebinds", !strcmp(driver_of(intf, buf, sizeof(buf)), driver),
		  "%s bound to \"%s\"", intf, driver_of(intf, buf, sizeof(buf)));
	snprintf(buf, sizeof(buf), "%s/ep_81", intf);
	vt_result("usb-sysfs-config-1-endpoint", exists(buf, "type"), "%s missing", buf);

	// -1 unconfigures as 0 does.
	vt_expect_ret("usb-sysfs-config-minus1", write_text(dev, "bConfigurationValue", "-1"), 2);
	vt_result("usb-sysfs-config-minus1-unbinds", wait_gone(intf), "%s still there", intf);
	vt_expect_ret("usb-sysfs-config-again", write_text(dev, "bConfigurationValue", "1"), 1);
	vt_result("usb-sysfs-config-again-interface", wait_for(intf, "bInterfaceClass"), "%s not back", intf);
}

// Taking the authorization away unconfigures the device and hides its
// strings; giving it back reads them and configures it again.
static void check_authorization(const char *dev, const char *product)
{
	char intf[64];
	snprintf(intf, sizeof(intf), "%s:1.0", dev);
	vt_expect_ret("usb-sysfs-deauthorize", write_text(dev, "authorized", "0"), 1);
	attr("usb-sysfs-deauthorized", dev, "authorized", "0");
	vt_result("usb-sysfs-deauthorized-unbinds", wait_gone(intf), "%s still there", intf);
	attr("usb-sysfs-deauthorized-product", dev, "product", "n/a (unauthorized)");
	attr("usb-sysfs-deauthorized-configs", dev, "bNumConfigurations", "0");
	vt_expect_ret("usb-sysfs-authorize-junk", write_text(dev, "authorized", "yes"), -EINVAL);
	vt_expect_ret("usb-sysfs-authorize", write_text(dev, "authorized", "1"), 1);
	attr("usb-sysfs-authorized", dev, "authorized", "1");
	attr("usb-sysfs-authorized-product", dev, "product", product);
	attr("usb-sysfs-authorized-configs", dev, "bNumConfigurations", "1");
	vt_result("usb-sysfs-authorized-interface", wait_for(intf, "bInterfaceClass"), "%s not back", intf);
}

// Run-time ids: a driver with an id table has "new_id", one without or
// that opts out has none; a lone number is refused, a vendor and product
// pair is taken and its whole length reported (the root hub is bound
// already: nothing new binds).
static void check_new_id(void)
{
	struct stat st;
	vt_result("usb-sysfs-new-id-without-table", stat("/sys/bus/usb/drivers/usbfs/new_id", &st) != 0,
		  "usbfs has new_id");
	vt_result("usb-sysfs-new-id-opted-out", stat("/sys/bus/usb/drivers/usb-storage/new_id", &st) != 0,
		  "usb-storage has new_id");
	const char *f = "/sys/bus/usb/drivers/hub/new_id";
	int found = stat(f, &st) == 0;
	vt_result("usb-sysfs-new-id-mode", found && (st.st_mode & 0777) == 0200, "found %d, mode %o", found,
		  found ? (unsigned)st.st_mode & 0777 : 0u);
	vt_expect_ret("usb-sysfs-new-id-one-number", write_path(f, "1f3c\n"), -EINVAL);
	vt_expect_ret("usb-sysfs-new-id-pair", write_path(f, "1f3c 0002\n"), 10);
	char buf[64];
	vt_result("usb-sysfs-new-id-still-bound", !strcmp(driver_of("1-0:1.0", buf, sizeof(buf)), "hub"),
		  "1-0:1.0 bound to \"%s\"", driver_of("1-0:1.0", buf, sizeof(buf)));
}

int main(void)
{
	vt_expect_ret("usb-mount-sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, ""), 0);
	const char *c = getenv("usbcase") ? getenv("usbcase") : "ohci";
	int devnums[128] = {0};
	if (!strcmp(c, "ehci")) {
		static const struct usb_dev root = {"usb1", "1f3c", "0002", "09", "EHCI Host Controller", "6", "09", "00",
						    "hub"};
		static const struct usb_dev stick = {"1-1", "46f4", "0001", "00", "QEMU USB HARDDRIVE", "0", "08", "50",
						     "usb-storage"};
		check_device(&stick, "480", devnums);
		check_device(&root, "480", devnums);
		attr("usb-sysfs-ehci-version", "usb1", "version", " 2.00");
		attr("usb-sysfs-ehci-bulk-type", "1-1:1.0", "ep_81/type", "Bulk");
		attr("usb-sysfs-ehci-bulk-size", "1-1:1.0", "ep_81/wMaxPacketSize", "0200");
		attr("usb-sysfs-ehci-bulk-out", "1-1:1.0", "ep_02/direction", "out");
		attr("usb-sysfs-ehci-persist", "1-1", "power/persist", "1");
		vt_result("usb-sysfs-ehci-hub-no-persist", !exists("usb1", "power/persist"), "a hub has persist");
		check_new_id();
		vt_end();
	}
	static const struct usb_dev kbd = {"1-1", "0627", "0001", "00", "QEMU USB Keyboard", "0", "03", "01", "usbhid"};
	static const struct usb_dev mouse = {"1-2", "0627", "0001", "00", "QEMU USB Mouse", "0", "03", "02", "usbhid"};
	static const struct usb_dev tablet3 = {"1-3", "0627", "0001", "00", "QEMU USB Tablet", "0", "03", "00", "usbhid"};
	static const struct usb_dev hub = {"1-3", "0409", "55aa", "09", "QEMU USB Hub", "8", "09", "00", "hub"};
	static const struct usb_dev tablet = {"1-3.1", "0627", "0001", "00", "QEMU USB Tablet", "0", "03", "00",
					      "usbhid"};
	static const struct usb_dev kbd2 = {"1-3.2", "0627", "0001", "00", "QEMU USB Keyboard", "0", "03", "01",
					    "usbhid"};
	static const struct usb_dev root = {"usb1", "1f3c", "0001", "09", "OHCI Host Controller", "3", "09", "00",
					    "hub"};
	check_device(&root, "12", devnums);
	attr("usb-sysfs-ohci-version", "usb1", "version", " 1.10");
	check_device(&kbd, "12", devnums);
	check_device(&mouse, "12", devnums);
	if (!strcmp(c, "ohci3")) {
		check_device(&tablet3, "12", devnums);
		vt_end();
	}
	check_device(&hub, "12", devnums);
	check_device(&tablet, "12", devnums);
	check_device(&kbd2, "12", devnums);
	check_int_endpoint("1-1:1.0", "ep_81");
	check_int_endpoint("1-3:1.0", "ep_81");
	vt_result("usb-sysfs-hub-no-persist", !exists("1-3", "power/persist"), "a hub has persist");
	attr("usb-sysfs-persist", "1-1", "power/persist", "1");
	char buf[64];
	int n = read_text("1-1", "urbnum", buf, sizeof(buf));
	vt_result("usb-sysfs-urbnum", n > 0 && atoi(buf) > 0, "urbnum \"%s\"", n > 0 ? buf : "");
	attr("usb-sysfs-authorized-default", "usb1", "authorized_default", "1");
	vt_expect_ret("usb-sysfs-authorized-default-junk", write_text("usb1", "authorized_default", "x"), -EINVAL);
	vt_expect_ret("usb-sysfs-authorized-default-0", write_text("usb1", "authorized_default", "0"), 1);
	attr("usb-sysfs-authorized-default-reads-0", "usb1", "authorized_default", "0");
	vt_expect_ret("usb-sysfs-authorized-default-1", write_text("usb1", "authorized_default", "1"), 1);
	vt_result("usb-sysfs-no-authorized-default", !exists("1-3", "authorized_default"), "a hub below the root has it");
	check_configuration_change("1-2", "usbhid");
	check_authorization("1-3.1", "QEMU USB Tablet");
	vt_end();
}
