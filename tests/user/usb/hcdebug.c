// The host controllers' debug files with QEMU's tablet (an interrupt
// endpoint) and a USB disk (bulk endpoints) attached: the periodic file
// shows the tablet's interrupt QH or ED, the async file the disk's
// endpoints, the registers file the running controller and its ports.
// Built with HC_OHCI it reads the OHCI controller's files instead.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vt.h"
#include "vt_sys.h"

static char text[65536];

// The whole file, read in small pieces (one snapshot per open).
static int slurp(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int len = 0, n;
	while (len < (int)sizeof(text) - 1 && (n = (int)read(fd, text + len, 100)) > 0)
		len += n;
	close(fd);
	text[len] = 0;
	return len;
}

static void show(const char *name)
{
	vt_printf("--- %s\n", name);
	for (char *line = text, *end; *line; line = end) {
		end = strchr(line, '\n');
		end = end ? end + 1 : line + strlen(line);
		char buf[256];
		int n = (int)(end - line) < (int)sizeof(buf) - 1 ? (int)(end - line) : (int)sizeof(buf) - 1;
		memcpy(buf, line, (size_t)n);
		buf[n] = 0;
		vt_printf("%s", buf);
	}
	vt_printf("--- end\n");
}

// usbhid polls its interrupt endpoint only while an event device is open.
static int event_fd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
static void open_event_devices(void)
{
	for (int i = 0; i < 8; i++) {
		char path[32];
		snprintf(path, sizeof(path), "/dev/input/event%d", i);
		if (event_fd[i] < 0)
			event_fd[i] = open(path, O_RDONLY | O_NONBLOCK);
	}
}

int main(void)
{
#ifdef HC_OHCI
	int ohci = 1;
#else
	int ohci = 0;
#endif
	const char *hc = ohci ? "ohci" : "ehci";
	mkdir("/dbg", 0755);
	vt_syscall6(__NR_mount, (long)"debugfs", (long)"/dbg", (long)"debugfs", 0, 0, 0);
	char dir[128], path[160];
	snprintf(dir, sizeof(dir), "/dbg/usb/%s/0000:00:03.0", hc);
	// Wait for the tablet's interrupt endpoint and the disk to show.
	int ok = 0;
	snprintf(path, sizeof(path), "%s/periodic", dir);
	for (int i = 0; i < 300 && !ok; i++) {
		open_event_devices();
		ok = slurp(path) > 0 && strstr(text, ohci ? " ed" : " ... qh");
		if (!ok)
			usleep(100000);
	}
	for (int i = 0; i < 200; i++) {
		char a[160];
		snprintf(a, sizeof(a), "%s/async", dir);
		if (slurp(a) > 0 && strstr(text, ohci ? " ep2out max 64 " : " hs ep2 "))
			break;
		usleep(100000);
	}
	snprintf(path, sizeof(path), "%s/periodic", dir);
	int len = slurp(path);
	show("periodic");
	if (!ohci) {
		vt_result("periodic-size", strstr(text, "size = 1024\n") == text, "%.40s", text);
		vt_result("periodic-tablet", strstr(text, " ep1in [") != NULL, "len %d", len);
		// An interval-8 QH of the high-speed tablet sits in every frame
		// (as many as the file holds).
		int frames = 0;
		for (char *p = text; (p = strstr(p, ": ")); p++)
			frames++;
		vt_result("periodic-every-frame", frames > 500 && len < 32768 && strstr(text, "\n   0:  qh1-0001/"),
			  "%d frame lines, %d bytes", frames, len);
		// Details once per QH: two QHs, two detail entries in the file.
		int details = 0;
		for (char *p = text; (p = strstr(p, " (h")); p++)
			details++;
		vt_result("periodic-seen-once", strstr(text, " qh1-0001/") && strstr(text, " q1 p") && details == 2,
			  "%d detail entries", details);
		// The keyboard's QH (device 4) shares frames with the tablet's: once
		// both were shown, a frame lists them with "..." between.
		vt_result("periodic-shared-tail", strstr(text, " ... qh") != NULL, "no shared tail");
	} else {
		vt_result("periodic-size", strstr(text, "size = 32\n") == text, "%.40s", text);
		vt_result("periodic-tablet", strstr(text, " ep1in-int qlen ") != NULL, "len %d", len);
	}
	// The async list holds the endpoints with work queued: an idle one
	// leaves it (an OHCI ED at the next frame, an EHCI QH after 6 ms).
	// A child reads the disk twice over while the file is read until its
	// bulk endpoints show.
	snprintf(path, sizeof(path), "%s/async", dir);
	pid_t reader = fork();
	if (reader == 0) {
		static char buf[65536];
		int fd = -1;
		for (int t = 0; t < 100 && (fd = open("/dev/sda", O_RDONLY)) < 0; t++)
			usleep(100000);
		for (int pass = 0; fd >= 0 && pass < 2; pass++) {
			lseek(fd, 0, SEEK_SET);
			while (read(fd, buf, sizeof(buf)) > 0)
				;
		}
		_exit(0);
	}
	int seen_in = 0, seen_out = 0, seen_order = 0;
	char keep[4096] = "";
	for (int i = 0; i < 2000 && !(seen_in && seen_out); i++) {
		len = slurp(path);
		const char *in = ohci ? " ep1in max 64 " : " hs ep1 ";
		const char *out = ohci ? " ep2out max 64 " : " hs ep2 ";
		char *pi = strstr(text, in), *po = strstr(text, out);
		if (pi && !seen_in) {
			memcpy(keep, text, sizeof(keep) - 1);
			keep[sizeof(keep) - 1] = 0;
		}
		seen_in |= pi != NULL;
		seen_out |= po != NULL;
		// Control EDs are listed before the bulk ones.
		char *c = strstr(text, ohci ? " ep0out " : " hs ep0 ");
		if (c && pi)
			seen_order |= c < pi ? 1 : 2;
		if (!(seen_in && seen_out))
			usleep(2000);
	}
	waitpid(reader, NULL, 0);
	memcpy(text, keep, sizeof(keep));
	show("async");
	vt_result("async-disk", seen_in && seen_out, "in %d out %d", seen_in, seen_out);
	if (ohci)
		vt_result("async-order", !(seen_order & 2), "control after bulk");
	snprintf(path, sizeof(path), "%s/registers", dir);
	len = slurp(path);
	show("registers");
	if (!ohci) {
		vt_result("registers-head", strstr(text, "bus pci, device 0000:00:03.0\nEHCI Host Controller\nEHCI 1.00, hcd state 1\n") == text,
			  "%.80s", text);
		vt_result("registers-command", strstr(text, "\ncommand ") && strstr(text, " Periodic period=1024") &&
			  strstr(text, " Async ") && strstr(text, " RUN\n"), "no running schedules");
		vt_result("registers-ports", strstr(text, "\nport 1 status ") && strstr(text, " PE CONNECT\n") &&
			  strstr(text, "\nport 6 status "), "ports");
		vt_result("registers-stats", strstr(text, "\nirq normal ") && strstr(text, "\ncomplete "), "stats");
		// Booted with log2_irq_thresh=9: out of range, so one microframe,
		// and the parameter reads back as the driver runs.
		vt_result("registers-threshold", strstr(text, "\ncommand ") && strstr(text, " ithresh=1 "), "threshold");
		mkdir("/sys", 0755);
		vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
		len = slurp("/sys/module/ehci_hcd/parameters/log2_irq_thresh");
		vt_result("param-threshold-written-back", len > 0 && strcmp(text, "0\n") == 0, "%d: %.10s", len, text);
	} else {
		vt_result("registers-head", strstr(text, "bus pci, device 0000:00:03.0\nOHCI Host Controller\nohci_hcd\nOHCI 1.0, NO legacy support registers\n") == text,
			  "%.80s", text);
		vt_result("registers-control", strstr(text, "HCFS=operational") && strstr(text, " PLE") &&
			  strstr(text, "\nroothub.a ") && strstr(text, "\nroothub.portstatus [0] "), "control");
	}
	vt_end();
}
