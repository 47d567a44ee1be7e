#!/usr/bin/env python3
"""tools/qemu-run with the emulator starved around the boot's timer check.

Takes qemu-run's arguments and passes its serial output through. From the
line that comes just before the IO-APIC set-up until the timer check has
printed its last line, QEMU is stopped for STOP_MS out of every
STOP_MS + RUN_MS of real time, as a host under heavy load does to it: the
guest's time-stamp counter runs on meanwhile, and the timer ticks due while
it is stopped reach the guest as one. The timer check must still accept the
first route.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU_RUN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "qemu-run")

RUN_MS = 1.0
STOP_MS = 120.0
START = re.compile(r"^Freeing SMP alternatives")
# The check's own lines all start with dots; the first other line after
# its "..TIMER:" line ends it. A panic or a long stall ends it too.
CHECK_HEAD = re.compile(r"^\.\.TIMER:")
CHECK_LINE = re.compile(r"^\.")
LONGEST_S = 120.0
# Printed right before a wait for ticks.
BEFORE_WAIT = re.compile(r"^\.\.TIMER:|^\.\.\.trying")
WAIT_STOP_MS = 300.0


def qemu_pid(parent):
    """The QEMU process among parent's children, once it has started."""
    for _ in range(500):
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            return None
        for k in kids:
            try:
                with open("/proc/%d/comm" % k) as f:
                    if f.read().startswith("qemu"):
                        return k
            except OSError:
                pass
        time.sleep(0.01)
    return None


def main(argv):
    proc = subprocess.Popen([QEMU_RUN] + argv, stdout=subprocess.PIPE)
    qemu = qemu_pid(proc.pid)
    throttle = threading.Event()
    done = threading.Event()
    lock = threading.Lock()

    def pause(ms):
        with lock:
            try:
                os.kill(qemu, signal.SIGSTOP)
                time.sleep(ms / 1000)
            finally:
                os.kill(qemu, signal.SIGCONT)

    def starve():
        while not done.is_set():
            if not throttle.wait(0.05):
                continue
            pause(STOP_MS)
            time.sleep(RUN_MS / 1000)

    def stop(signum, frame):
        done.set()
        throttle.clear()
        for pid, sig in ((qemu, signal.SIGCONT), (proc.pid, signal.SIGTERM)):
            try:
                if pid:
                    os.kill(pid, sig)
            except OSError:
                pass

    signal.signal(signal.SIGTERM, stop)
    if qemu:
        threading.Thread(target=starve, daemon=True).start()
    state, since = "before", 0.0
    for raw in proc.stdout:
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()
        line = raw.decode("utf-8", "replace").strip("\r\n")
        if state == "before" and START.search(line):
            state, since = "starving", time.time()
            throttle.set()
            sys.stderr.write("throttled_qemu_run: starving QEMU (pid %s)\n" % qemu)
        elif state == "starving" and CHECK_HEAD.search(line):
            state = "check"
        elif state == "check" and not CHECK_LINE.search(line):
            state = "after"
        if state == "check" and qemu and BEFORE_WAIT.search(line):
            pause(WAIT_STOP_MS)
        if state in ("starving", "check") and ("Kernel panic" in line or time.time() - since > LONGEST_S):
            state = "after"
        if state == "after" and throttle.is_set():
            throttle.clear()
            sys.stderr.write("throttled_qemu_run: starved for %.1fs\n" % (time.time() - since))
    done.set()
    throttle.clear()
    if qemu:
        try:
            os.kill(qemu, signal.SIGCONT)
        except OSError:
            pass
    return proc.wait()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
