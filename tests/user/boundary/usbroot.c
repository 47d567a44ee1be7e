// Root's control requests to every root hub through usbfs: hub-class
// requests without a data stage, with one shorter than the answer and
// with room for all of it. The controller drivers always write a whole
// answer; the caller gets at most what it asked for, and nothing past it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vorix/usbdevfs_abi.h"
#include "vt.h"

#define GUARD 0x5a
// The hub class's requests as they go on the wire (request type, request,
// descriptor type).
#define HUB_IN 0xa0
#define PORT_IN 0xa3
#define REQ_GET_STATUS 0
#define REQ_GET_DESCRIPTOR 6
#define DT_HUB 0x29

static int control(int fd, int rt, int rq, int val, int idx, void *data, int len)
{
	struct usbdevfs_ctrltransfer c = {.bRequestType = (uint8_t)rt, .bRequest = (uint8_t)rq, .wValue = (uint16_t)val,
					  .wIndex = (uint16_t)idx, .wLength = (uint16_t)len, .timeout = 5000, .data = data};
	int r = ioctl(fd, USBDEVFS_CONTROL, &c);
	return r < 0 ? -errno : r;
}

static int untouched_from(const unsigned char *buf, int from, int size)
{
	for (int i = from; i < size; i++)
		if (buf[i] != GUARD)
			return 0;
	return 1;
}

static const struct {
	const char *name;
	int rt, rq, val, idx;
	int answer;	/* bytes the whole answer has; 0: the descriptor's own length */
} requests[] = {
	{"hub-descriptor", HUB_IN, REQ_GET_DESCRIPTOR, DT_HUB << 8, 0, 0},
	{"hub-status", HUB_IN, REQ_GET_STATUS, 0, 0, 4},
	{"port-status", PORT_IN, REQ_GET_STATUS, 0, 1, 4},
};

static void root_hub(const char *path)
{
	int fd = open(path, O_RDWR);
	if (!vt_result(path, fd >= 0, "open: %d", errno))
		return;
	for (unsigned i = 0; i < sizeof(requests) / sizeof(requests[0]); i++) {
		char name[96];
		unsigned char buf[64];
		memset(buf, GUARD, sizeof(buf));
		int whole = control(fd, requests[i].rt, requests[i].rq, requests[i].val, requests[i].idx, buf,
				    sizeof(buf));
		int want = requests[i].answer ? requests[i].answer : buf[0];
		snprintf(name, sizeof(name), "%s %s whole", path, requests[i].name);
		vt_result(name, whole == want && want >= 4 && untouched_from(buf, whole, sizeof(buf)) &&
					(requests[i].answer || buf[1] == DT_HUB),
			  "answered %d, want %d", whole, want);
		snprintf(name, sizeof(name), "%s %s no data", path, requests[i].name);
		vt_expect_ret(name, control(fd, requests[i].rt, requests[i].rq, requests[i].val, requests[i].idx, NULL, 0),
			      0);
		for (int len = 1; len < 4; len++) {
			memset(buf, GUARD, sizeof(buf));
			int r = control(fd, requests[i].rt, requests[i].rq, requests[i].val, requests[i].idx, buf, len);
			snprintf(name, sizeof(name), "%s %s %d bytes", path, requests[i].name, len);
			vt_result(name, r == len && untouched_from(buf, len, sizeof(buf)), "answered %d", r);
		}
	}
	close(fd);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, "");
	vt_expect_ret("usbfs-mount", mount("usbfs", "/proc/bus/usb", "usbfs", 0, "") ? -errno : 0, 0);
	int hubs = 0;
	for (int bus = 1; bus <= 8; bus++) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/bus/usb/%03d/001", bus);
		if (access(path, F_OK) == 0) {
			root_hub(path);
			hubs++;
		}
	}
	vt_result("usbroot-hubs", hubs == 2, "%d root hubs", hubs);
	vt_end();
}
