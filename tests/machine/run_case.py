#!/usr/bin/env python3
"""Run one machine test: boot through tools/qemu-run and judge the serial output.

    run_case.py [checks] -- [qemu-run arguments]

A case passes when every --expect pattern matched a line, every --same pair
agreed, the E820 comparison (if asked for) held, QEMU's exit status is the
one given by --exit-status (if given), and no failure text appeared. It
fails on a missing line, on failure text, or when the time limit runs out.

Failure text: the --reject patterns and, by default, kernel panics, oopses,
"BUG:" reports, the early exception handler's "PANIC: early exception" and
the loader's "loader: error:". A line that one of the case's --expect
patterns matches is never failure text, so a case can expect a panic.

Skips: an in-kernel test's "ktest: NAME skipped (REASON)" fails the case
unless a --may-skip pair names the test and its reason (both regexes, the
whole name and the whole reason matched), so that a test which stops
running shows instead of passing by default.

Typing: each --send REGEX TEXT pair, in order, writes TEXT to the serial
port once a line (or the unfinished line, such as a shell prompt) matches
REGEX after the previous pair was sent. TEXT takes Python escapes (\\r,
\\x03 for ^C, \\x1a for ^Z).

Monitor: each --monitor REGEX COMMANDS pair, in order, runs COMMANDS (split
at ","; "\\," is a comma inside a command) on QEMU's monitor once a line matches REGEX after the previous pair
ran (for example "sendkey shift-a"). The command "@screen" reads the VGA
text screen at 0xB8000 (pmemsave) and feeds one line per row to the case,
"screen: RR |text|" and "screen-attr: RR <two hex digits per cell>", so
that --expect can check what the console drew.

Early end: when QEMU ends by itself and the case fails, the log gives
QEMU's exit status (or the signal that ended it) and the messages of its
own log ("Triple fault", a shutdown request with its cause, the guest's
invalid accesses), so that a guest which reset or powered itself off, or
an emulator the host killed, leaves evidence.

Time limit: when it runs out, QEMU's monitor prints every processor's
registers and, twice a second apart, its local APIC ("QEMU's state at the
time limit" in the log); then an NMI goes to the guest, whose kernel
reports each processor's registers, timer, tick and softirq state, read
for a few seconds before QEMU is killed, so that a hang leaves evidence.

QEMU is stopped as soon as every expected line (and a line for each --same
pattern) has been seen, unless the case waits for QEMU's exit status or
expects no line at all. Exit status: 0 pass, 1 fail, 77 when the
case asks for KVM and /dev/kvm is not usable (ctest counts it as skipped).
"""

import argparse
import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU_RUN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "qemu-run")
SKIP = 77
TIMEOUT_STATUS = 124

DEFAULT_REJECTS = [
    r"Kernel panic",
    r"\bOops\b",
    r"BUG:",
    r"PANIC: early exception",
    r"^loader: error:",
]

LOADER_E820 = re.compile(r"^loader: e820: ([0-9a-f]{16})-([0-9a-f]{16}) type (\d+)$")
TESTKERNEL_E820 = re.compile(r"^testkernel: e820: ([0-9a-f]{16})-([0-9a-f]{16}) type (\d+)$")
KERNEL_E820 = re.compile(
    r"BIOS-e820: ([0-9a-f]{16}) - ([0-9a-f]{16}) (?:\(([^)]*)\)|type (\d+))\s*$")
SKIP_LINE = re.compile(r"^ktest: (\S+) skipped \((.*)\)\s*$")
# A terminal control sequence, such as a shell's cursor query after its prompt.
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
KERNEL_TYPE_NAMES = {"usable": 1, "reserved": 2, "ACPI data": 3, "ACPI NVS": 4,
                     "unusable": 5}


def pattern_ramdisk(path, size):
    """16-byte records { 'VXRD', index, size, index ^ 0xa5a5a5a5 }, cut at size
    (the layout the loader's test kernel checks)."""
    with open(path, "wb") as f:
        for base in range(0, (size + 15) // 16, 65536):
            end = min(base + 65536, (size + 15) // 16)
            f.write(b"".join(struct.pack("<4I", 0x44525856, k, size, k ^ 0xA5A5A5A5)
                             for k in range(base, end)))
        f.truncate(size)


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.strip(), re.I)
    if not m:
        raise argparse.ArgumentTypeError("bad size: " + text)
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2).upper()]


def sanitize(entries):
    """The firmware map as the kernel cleans it up: sorted, overlaps resolved
    in favour of the higher type, abutting ranges of one type merged, empty
    ranges dropped."""
    points = sorted({p for s, e, _ in entries if e > s for p in (s, e)})
    out = []
    for lo, hi in zip(points, points[1:]):
        t = max((ty for s, e, ty in entries if s <= lo and hi <= e), default=0)
        if not t:
            continue
        if out and out[-1][1] == lo and out[-1][2] == t:
            out[-1] = (out[-1][0], hi, t)
        else:
            out.append((lo, hi, t))
    return out


def first_run(lines, regex, convert):
    """The entries of the first block of consecutive lines matching regex."""
    found = []
    for line in lines:
        m = regex.search(line)
        if m:
            found.append(convert(m))
        elif found:
            break
    return found


def loader_entry(m):
    return (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3)))


def kernel_entry(m):
    if m.group(4) is not None:
        t = int(m.group(4))
    else:
        t = KERNEL_TYPE_NAMES.get(m.group(3), -1)
    return (int(m.group(1), 16), int(m.group(2), 16), t)


def fmt_map(entries):
    return "\n".join("    %016x-%016x type %d" % e for e in entries) or "    (none)"


def check_e820(lines, against):
    loader = first_run(lines, LOADER_E820, loader_entry)
    if not loader:
        return ["the loader printed no E820 map"]
    if against == "testkernel":
        other, want = first_run(lines, TESTKERNEL_E820, loader_entry), loader
    else:
        other, want = first_run(lines, KERNEL_E820, kernel_entry), sanitize(loader)
    if other == want:
        return []
    return ["the %s's E820 map differs from the loader's:\n  expected\n%s\n  got\n%s"
            % (against, fmt_map(want), fmt_map(other))]


class Case:
    def __init__(self, a):
        self.expects = [re.compile(p) for p in a.expect]
        self.rejects = [re.compile(p) for p in a.reject]
        if not a.no_default_rejects:
            self.rejects += [re.compile(p) for p in DEFAULT_REJECTS]
        self.until = re.compile(a.until) if a.until else None
        self.same = [(re.compile(x), re.compile(y)) for x, y in a.same]
        self.may_skip = [(re.compile(n), re.compile(r)) for n, r in a.may_skip]
        self.matched = [False] * len(self.expects)
        self.same_seen = [False] * (2 * len(self.same))
        self.seen_until = False
        self.failures = []
        self.sends = [(re.compile(r), t.encode("latin-1").decode("unicode_escape").encode("latin-1"))
                      for r, t in a.send]
        self.next_send = 0
        self.monitors = [(re.compile(r), [c.strip().replace("\\,", ",") for c in re.split(r"(?<!\\),", t)
                                          if c.strip()])
                         for r, t in a.monitor]
        self.next_monitor = 0

    def to_monitor(self, line):
        """The monitor commands to run now that line was seen, or None."""
        if self.next_monitor < len(self.monitors) and self.monitors[self.next_monitor][0].search(line):
            self.next_monitor += 1
            return self.monitors[self.next_monitor - 1][1]
        return None

    def to_send(self, line):
        """The text to type now that line was seen, or None. A kernel message
        may land on a prompt's line before its newline, so the line is also
        tried as it stood after each of its escape sequences (a line editor
        asks where the cursor is when it is ready to read)."""
        if self.next_send >= len(self.sends):
            return None
        rx = self.sends[self.next_send][0]
        if rx.search(line) or any(rx.search(line, 0, m.end()) for m in ESCAPE.finditer(line)):
            self.next_send += 1
            return self.sends[self.next_send - 1][1]
        return None

    def feed(self, line):
        expected = False
        for i, r in enumerate(self.expects):
            if r.search(line):
                self.matched[i] = True
                expected = True
        if self.until and self.until.search(line):
            self.seen_until = True
        for i, r in enumerate(r for pair in self.same for r in pair):
            if r.search(line):
                self.same_seen[i] = True
        if not expected:
            for r in self.rejects:
                if r.search(line):
                    self.failures.append("failure text: " + line)
                    return False
            m = SKIP_LINE.search(line)
            if m and not any(n.fullmatch(m.group(1)) and r.fullmatch(m.group(2))
                             for n, r in self.may_skip):
                self.failures.append("unexpected skip: " + line)
                return False
        return True

    def done(self):
        # A case without an expected line runs until QEMU ends.
        if not self.expects and self.until is None:
            return False
        return (all(self.matched) and all(self.same_seen)
                and (self.until is None or self.seen_until))


class Monitor:
    """QEMU's human monitor on a Unix socket."""

    def __init__(self, path, tmp):
        self.path, self.tmp, self.sock = path, tmp, None

    def _connect(self):
        deadline = time.monotonic() + 10
        while self.sock is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                s.settimeout(10)
                self.sock = s
                self._until_prompt()
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def _until_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def run(self, command, timeout=10):
        self._connect()
        self.sock.settimeout(timeout)
        self.sock.sendall(command.encode() + b"\n")
        return self._until_prompt()

    def screen(self):
        dump = os.path.join(self.tmp, "screen.bin")
        if os.path.exists(dump):
            os.unlink(dump)
        reply = self.run("pmemsave 0xb8000 4000 \"%s\"" % dump)
        if not os.path.exists(dump):
            raise OSError("pmemsave: %r" % reply.decode("utf-8", "replace")[-300:])
        with open(dump, "rb") as f:
            cells = struct.unpack("<2000H", f.read(4000))
        out = []
        for r in range(25):
            row = cells[r * 80:(r + 1) * 80]
            text = "".join(chr(c & 0xff) if 32 <= (c & 0xff) < 127 else "." for c in row)
            out.append("screen: %02d |%s|" % (r, text))
            out.append("screen-attr: %02d %s" % (r, "".join("%02x" % (c >> 8) for c in row)))
        return out


def hang_state(monitor, cpus):
    """QEMU's view of every processor of a stuck guest, then an NMI to each
    (the kernel's report follows on the serial line)."""
    out = []
    try:
        out += monitor.run("info registers -a", 3).decode("utf-8", "replace").splitlines()
        # Twice, a second apart: a pending interrupt seen both times was
        # never delivered.
        for when in ("", " a second later"):
            for cpu in range(cpus):
                monitor.run("cpu %d" % cpu, 2)
                out.append("local APIC of CPU %d%s:" % (cpu, when))
                out += monitor.run("info lapic", 2).decode("utf-8", "replace").splitlines()
            if not when:
                time.sleep(1)
        # The interrupt controllers' pins and the console UART's line status
        # and enables: input stuck in the UART or a line that never fell.
        out += monitor.run("info pic", 2).decode("utf-8", "replace").splitlines()
        for port, name in ((0x3fd, "LSR"), (0x3f9, "IER")):
            out.append("console UART %s:" % name)
            out += monitor.run("i /b 0x%x" % port, 2).decode("utf-8", "replace").splitlines()
        monitor.run("nmi", 2)
    except OSError as e:
        out.append("monitor: %s" % e)
    # The monitor echoes each command with terminal controls: left out.
    return [l.rstrip("\r") for l in out if l.strip() and "\x1b[" not in l and not l.startswith("(qemu)")]


def run_qemu(cmd, case, limit, wait_exit, monitor=None, cpus=1):
    """Runs qemu-run, feeding serial lines to the case until it is done,
    fails, QEMU ends, or the limit runs out (then the state of the stuck
    guest is read). Returns (lines, QEMU's status or None, stderr, state)."""
    err = tempfile.TemporaryFile()
    typing = bool(case.sends)
    if typing:
        cmd = cmd[:1] + ["--serial-input"] + cmd[1:]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if typing else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=err, start_new_session=True)

    def type_for(line):
        text = case.to_send(line)
        if text is not None:
            try:
                proc.stdin.write(text)
                proc.stdin.flush()
            except OSError:
                pass
        return text is not None

    def monitor_for(line):
        commands = case.to_monitor(line) if case.monitors else None
        out = []
        for c in commands or []:
            try:
                if c == "@screen":
                    out += monitor.screen()
                else:
                    monitor.run(c)
            except OSError as e:
                case.failures.append("monitor: %s: %s" % (c, e))
        return out

    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    lines, partial, status = [], b"", None
    # How much of the line being received a typed answer used: the rest of
    # that line (the echo, say) must not answer the next prompt.
    used = 0
    deadline = time.monotonic() + limit
    stop = failing = False
    state = []
    while not stop:
        left = deadline - time.monotonic()
        if left <= 0:
            if failing or state:
                break
            case.failures.append("time limit of %gs reached" % limit)
            # The kernel's NMI report follows; read on until it ends.
            state = hang_state(monitor, cpus) or ["(no monitor)"]
            failing = True
            deadline = time.monotonic() + 8
            continue
        if not sel.select(timeout=min(left, 1.0)):
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        partial += chunk
        *complete, partial = partial.split(b"\n")
        pending = [raw.decode("utf-8", "replace").rstrip("\r") for raw in complete]
        while pending:
            line = pending.pop(0)
            lines.append(line)
            if not failing:
                pending[0:0] = monitor_for(line)
            if failing:
                continue
            if typing:
                type_for(line[used:])
                used = 0
            if not case.feed(line):
                # Keep what follows the failure text for the log.
                failing = True
                deadline = min(deadline, time.monotonic() + 2)
            elif case.done() and not wait_exit:
                # What came with the last expected line is kept for the
                # log, not judged: the case is over.
                lines += pending
                stop = True
                break
        # A prompt ends without a newline; a partial line is tried once.
        if typing and partial and not failing and not stop:
            text = partial.decode("utf-8", "replace")
            if type_for(text[used:]):
                used = len(text)
    if partial:
        line = partial.decode("utf-8", "replace").rstrip("\r")
        lines.append(line)
        if not failing and not stop:
            case.feed(line)
    try:
        status = proc.wait(timeout=0 if stop or failing else 10)
    except subprocess.TimeoutExpired:
        status = None
    if status is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    err.seek(0)
    return lines, status, err.read().decode("utf-8", "replace"), state


REGISTER_LINE = re.compile(r"^[A-Z][A-Z0-9 ]*=")


def emulator_log(path, most=40):
    """The last `most` messages of QEMU's log (a triple fault, a shutdown
    request with its cause, guest errors), without the register dumps of
    the processors' resets."""
    try:
        with open(path, errors="replace") as f:
            log = f.read().splitlines()
    except OSError:
        return []
    return [line for line in log if not REGISTER_LINE.match(line) and not line.startswith("CPU Reset")][-most:]


def parse_args(argv):
    p = argparse.ArgumentParser(prog="run_case.py", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--qemu-run", default=QEMU_RUN, help="the boot tool")
    p.add_argument("--timeout", type=float, default=60, help="time limit in seconds")
    p.add_argument("--expect", action="append", default=[], metavar="REGEX",
                   help="a line that must appear (searched in each line)")
    p.add_argument("--reject", action="append", default=[], metavar="REGEX",
                   help="more failure text")
    p.add_argument("--no-default-rejects", action="store_true",
                   help="do not treat panics and oopses as failures")
    p.add_argument("--until", metavar="REGEX",
                   help="also wait for this line before stopping QEMU")
    p.add_argument("--same", nargs=2, action="append", default=[], metavar=("REGEX1", "REGEX2"),
                   help="the first group of the first line matching REGEX1 must equal "
                        "that of the first line matching REGEX2")
    p.add_argument("--may-skip", nargs=2, action="append", default=[],
                   metavar=("TEST", "REASON"),
                   help="an in-kernel test that may report a skip, with its reason "
                        "(regexes matching the whole name and reason)")
    p.add_argument("--send", nargs=2, action="append", default=[], metavar=("REGEX", "TEXT"),
                   help="type TEXT on the serial port once a line matches REGEX (in order)")
    p.add_argument("--monitor", nargs=2, action="append", default=[], metavar=("REGEX", "COMMANDS"),
                   help="run COMMANDS (comma-separated, '@screen' dumps the text screen) on "
                   "QEMU's monitor after a line matches REGEX; in order")
    p.add_argument("--e820", choices=("kernel", "testkernel"),
                   help="compare the loader's E820 map with the kernel's BIOS-e820 lines "
                        "(after the kernel's clean-up) or the test kernel's lines")
    p.add_argument("--exit-status", type=int, metavar="N",
                   help="wait for QEMU to end and require this exit status")
    p.add_argument("--initrd-pattern", type=parse_size, metavar="SIZE",
                   help="boot with a generated ramdisk of SIZE bytes (K/M/G allowed)")
    p.add_argument("-v", "--verbose", action="store_true", help="print the output on success too")
    p.add_argument("run_args", nargs="*", metavar="-- QEMU-RUN-ARGS")
    return p.parse_args(argv)


def smp_count(run_args):
    """The processor count qemu-run is given (--smp N, --cpus N, --smp=N)."""
    for i, arg in enumerate(run_args):
        if arg == "--":
            break
        name, eq, value = arg.partition("=")
        if name in ("--smp", "--cpus"):
            value = value if eq else (run_args[i + 1] if i + 1 < len(run_args) else "1")
            return int(value) if value.isdigit() else 1
    return 1


def kvm_usable():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
        return True
    except OSError:
        return False


def main(argv):
    a = parse_args(argv)
    if "--kvm" in a.run_args and not kvm_usable():
        print("skipped: /dev/kvm is not usable")
        return SKIP
    case = Case(a)
    with tempfile.TemporaryDirectory(prefix="vorix-case-") as tmp:
        run_args = list(a.run_args)
        if a.initrd_pattern is not None:
            path = os.path.join(tmp, "initrd.img")
            pattern_ramdisk(path, a.initrd_pattern)
            run_args += ["--initrd", path]
        # Every case has a monitor: the time limit reads the guest's state.
        path = os.path.join(tmp, "monitor.sock")
        monitor = Monitor(path, tmp)
        if "--" not in run_args:
            run_args.append("--")
        run_args += ["-monitor", "unix:%s,server=on,wait=off" % path]
        # A triple fault resets the machine and, with -no-reboot, ends QEMU
        # without a word on the console: only QEMU's own log tells.
        resets = os.path.join(tmp, "qemu.log")
        # A case's own log or trace options keep their file.
        if not {"-d", "-D", "-trace"} & set(run_args[run_args.index("--"):]):
            # A shutdown request names its cause: reason=6 is the guest's
            # own power-off, 7 its reset, 4 a signal from the host.
            run_args += ["-d", "cpu_reset,guest_errors", "-trace", "qemu_system_shutdown_request",
                         "-D", resets]
        # qemu-run's own limit is only a backstop behind the state read.
        cmd = [a.qemu_run, "--timeout", str(a.timeout + 20)] + run_args
        lines, status, stderr, state = run_qemu(cmd, case, a.timeout, a.exit_status is not None,
                                                monitor, smp_count(run_args))
        qemu_log = emulator_log(resets)

    if status == TIMEOUT_STATUS:
        case.failures.append("time limit of %gs reached" % a.timeout)
    for i, r in enumerate(case.expects):
        if not case.matched[i]:
            case.failures.append("missing line: " + r.pattern)
    if case.until and not case.seen_until:
        case.failures.append("missing line: " + case.until.pattern)
    for x, y in case.same:
        vx = next((m.group(1) for m in map(x.search, lines) if m), None)
        vy = next((m.group(1) for m in map(y.search, lines) if m), None)
        if vx is None or vy is None or vx != vy:
            case.failures.append("not the same: %r from /%s/ and %r from /%s/"
                                 % (vx, x.pattern, vy, y.pattern))
    if a.e820:
        case.failures += check_e820(lines, a.e820)
    if a.exit_status is not None and status != a.exit_status:
        case.failures.append("QEMU exit status %s, expected %d" % (status, a.exit_status))

    if case.failures or a.verbose:
        print("$ " + " ".join(cmd))
        print("---- serial output ----")
        print("\n".join(lines))
        if stderr.strip():
            print("---- qemu-run's messages ----")
            print(stderr.rstrip())
        if state:
            print("---- QEMU's state at the time limit ----")
            print("\n".join(state))
        if status is not None and status != TIMEOUT_STATUS and case.failures:
            print("---- QEMU ended by itself: %s ----" % ("exit status %d" % status if status >= 0
                                                       else "signal %d" % -status))
            print("\n".join(qemu_log) or "(nothing in QEMU's log)")
        print("----")
    for f in case.failures:
        print("FAIL: " + f)
    if not case.failures:
        print("ok (%d lines)" % len(lines))
    return 1 if case.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
