#!/usr/bin/env python3
"""Boot the lost-ipi program (build target emu-lost-ipi) under the emulator
many times and count how often a fixed IPI is left undelivered.

Why this exists: with the IO-APIC NMI watchdog running, an idle processor
under the emulator (TCG) can sleep on, IF set, PPR 0, ISR empty, with a
cross-call's vector pending in IRR, and the caller waits for ever with
interrupts off. The kernel works round it by rewriting the TPR at the end
of each NMI (nmi_recheck_pending_irqs in arch/x86/kernel/apic/nmi.cc).
lost-ipi shows the same loss with no kernel code at all, which puts the
fault in the emulator. It is no test case: the fault shows in most boots,
so it must not run in CI; run it by hand when the emulator is upgraded, to
see whether the work-around is still needed.

    tests/machine/emu/lost_ipi.py build/tests/machine/emu/lost-ipi.elf --boots 12

Exit status: 0 when every boot ran to an outcome (lost or all delivered),
1 when some boot failed or timed out, 2 for a usage error.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

OUTCOME = re.compile(r"^lost-ipi: (LOST after (\d+) of \d+|all \d+ delivered)", re.M)


def boot(args, prog, mode):
    append = " ".join(x for x in ("n=%d" % args.ipis, mode, args.append) if x)
    cmd = [args.qemu, "-M", "q35", "-accel", "tcg", "-smp", "2", "-m", "64M",
           "-kernel", prog, "-append", append, "-nographic", "-serial", "stdio",
           "-monitor", "none", "-no-reboot",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=args.timeout)
        out = p.stdout.decode("utf-8", "replace").replace("\r", "")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace").replace("\r", "")
        return "timeout", out
    m = OUTCOME.search(out)
    if not m:
        return "failed", out
    return ("lost" if m.group(1).startswith("LOST") else "delivered"), out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("prog", help="the built program (lost-ipi.elf)")
    p.add_argument("--boots", type=int, default=12, help="boots per mode (default 12)")
    p.add_argument("--ipis", type=int, default=3000, help="IPIs per boot (default 3000)")
    p.add_argument("--mode", choices=("plain", "tpr-rewrite", "both"), default="both")
    p.add_argument("--append", default="", help="more of the program's options (ioapic=, pic=)")
    p.add_argument("--jobs", type=int, default=1, help="boots at once (at most 6)")
    p.add_argument("--timeout", type=float, default=120, help="seconds per boot")
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("-v", "--verbose", action="store_true", help="print each lost boot's report")
    args = p.parse_args(argv)
    if not os.path.isfile(args.prog):
        print("lost_ipi.py: %s not found (build the emu-lost-ipi target)" % args.prog, file=sys.stderr)
        return 2
    if not 1 <= args.jobs <= 6:
        print("lost_ipi.py: --jobs must be 1 to 6", file=sys.stderr)
        return 2
    version = subprocess.run([args.qemu, "--version"], stdout=subprocess.PIPE).stdout.decode().splitlines()[0]
    print(version)
    modes = ["", "tpr-rewrite"] if args.mode == "both" else ["" if args.mode == "plain" else "tpr-rewrite"]
    bad = False
    for mode in modes:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda _: boot(args, args.prog, mode), range(args.boots)))
        counts = {}
        for kind, out in results:
            counts[kind] = counts.get(kind, 0) + 1
            if kind in ("failed", "timeout") or (args.verbose and kind == "lost"):
                print("---- a boot that ended %s:" % kind)
                print("\n".join(l for l in out.splitlines() if l.startswith("lost-ipi:")) or out[-2000:])
        bad = bad or counts.get("failed", 0) or counts.get("timeout", 0)
        print("%-14s %d boots: %d lost an IPI, %d delivered all, %d failed, %d timed out" % (
            mode or "plain", args.boots, counts.get("lost", 0), counts.get("delivered", 0),
            counts.get("failed", 0), counts.get("timeout", 0)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
