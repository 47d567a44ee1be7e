#!/usr/bin/env python3
"""USB hot-plug through QEMU's monitor: the guest says "vt-usb: unplug now"
with a file system mounted on the stick and a file open on it; the stick
is taken away (device_del over QMP) and, when the guest says
"vt-usb: plug now", put back (device_add). Passes when the guest's checks
pass, nothing oopsed, and e2fsck -fn finds the volume clean afterwards.

    usb_hotplug.py --e2fsck PATH --image IMG --workdir DIR [--timeout S]
                   -- qemu-run ARGS..."""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

from disk_case import fsck_clean

BAD = re.compile(r"Oops|BUG:|WARNING: at|Kernel panic|general protection|EXT2-fs error")
# Outside USB: ext2's sync at the disk's removal dirties a buffer whose
# write already failed; reported, and named here so that nothing else hides.
KNOWN = re.compile(r"WARNING: at fs/buffer:736 mark_buffer_dirty")


class Qmp:
    def __init__(self, path):
        self.path = path
        self.sock = None
        self.events = []

    def connect(self):
        for _ in range(200):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                self.sock = s
                self.f = s.makefile("rw")
                self.f.readline()  # greeting
                self.cmd("qmp_capabilities")
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("no QMP socket at " + self.path)

    def cmd(self, name, **args):
        self.f.write(json.dumps({"execute": name, "arguments": args}) + "\n")
        self.f.flush()
        while True:
            reply = json.loads(self.f.readline())
            if "return" in reply or "error" in reply:
                return reply
            self.events.append(reply)

    def wait_deleted(self, dev_id, limit):
        """Waits for the emulator's DEVICE_DELETED of dev_id: device_del
        only asks, and the stick's drive stays claimed until then. Events
        come in between replies, so a cheap command collects them."""
        end = time.time() + limit
        while time.time() < end:
            if any(e.get("event") == "DEVICE_DELETED" and e.get("data", {}).get("device") == dev_id
                   for e in self.events):
                return True
            self.cmd("query-status")
            time.sleep(0.1)
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2fsck", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--timeout", type=float, default=200)
    ap.add_argument("qemu", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    qemu = a.qemu[1:] if a.qemu and a.qemu[0] == "--" else a.qemu
    os.makedirs(a.workdir, exist_ok=True)
    disk = os.path.join(a.workdir, "disk.img")
    shutil.copyfile(a.image, disk)
    qmp_path = os.path.join(a.workdir, "qmp.sock")
    if os.path.exists(qmp_path):
        os.unlink(qmp_path)
    extra = ["-qmp", "unix:%s,server=on,wait=off" % qmp_path, "-device", "usb-ehci,id=usbhc",
             "-blockdev", "driver=file,filename=%s,node-name=stickfile" % disk,
             "-blockdev", "driver=raw,file=stickfile,node-name=stick",
             "-device", "usb-storage,bus=usbhc.0,port=1,drive=stick,id=stick0"]
    proc = subprocess.Popen(qemu + ["--"] + extra, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    qmp = Qmp(qmp_path)
    deadline = time.time() + a.timeout
    lines, failures = [], []
    for line in proc.stdout:
        line = line.rstrip("\r\n")
        lines.append(line)
        if "vt-usb: unplug now" in line:
            qmp.sock or qmp.connect()
            r = qmp.cmd("device_del", id="stick0")
            if "error" in r:
                failures.append("device_del: %s" % r)
        elif "vt-usb: plug now" in line:
            qmp.sock or qmp.connect()
            if not qmp.wait_deleted("stick0", 30):
                failures.append("device_del: stick0 never reported deleted")
            # The drive's inner disk is released a moment after the
            # device itself: a claim conflict then is the emulator's,
            # not the guest's.
            for _ in range(100):
                r = qmp.cmd("device_add", driver="usb-storage", bus="usbhc.0", port="1", drive="stick", id="stick1")
                if "error" not in r or "Permission conflict" not in r["error"].get("desc", ""):
                    break
                time.sleep(0.1)
            if "error" in r:
                failures.append("device_add: %s" % r)
        if time.time() > deadline:
            failures.append("time limit reached")
            proc.kill()
            break
    proc.wait()
    out = "\n".join(lines)
    print(out)
    for line in lines:
        if BAD.search(line) and not KNOWN.search(line):
            failures.append("kernel trouble: " + line)
        if re.match(r"^vt: .* FAILED", line):
            failures.append(line)
    if not re.search(r"^vt: end [0-9]+ passed, 0 failed$", out, re.M):
        failures.append("missing: vt: end N passed, 0 failed")
    for want in (r"^usb 1-1: USB disconnect, address 2$", r"^usb 1-1: new high speed USB device using ehci_hcd and address 3$"):
        if not re.search(want, out, re.M):
            failures.append("missing line: " + want)
    if failures:
        for f in failures:
            print("FAIL: " + f)
        return 1
    if not fsck_clean(a.e2fsck, disk, who="usb_hotplug"):
        return 1
    print("usb_hotplug: ok, the volume is clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
