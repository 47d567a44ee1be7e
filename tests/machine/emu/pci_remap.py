#!/usr/bin/env python3
"""Boot the pci-remap program (build target emu-pci-remap) under the emulator
many times, several at once, and count how often the emulator itself dies.

Why this exists: a few machine-test boots in some thousands ended with the
emulator (TCG, q35, 2 and 4 processors) dying of SIGSEGV while the kernel
scanned PCI bus 0 with its other processors idle on their APIC timers.
pci-remap does that scan, BAR sizing and a probe of the unassigned TPM
page over and over with no kernel code at all: a death here puts the
fault in the emulator. It is no test case; run it by hand, for instance
when the emulator is upgraded:

    tests/machine/emu/pci_remap.py build/tests/machine/emu/pci-remap.elf --boots 200 --jobs 8

Each boot runs with the flags tools/qemu-run and run_case.py give a
machine case (-d cpu_reset,guest_errors -D LOG, a monitor socket), its
processors limited by taskset to --cpus-per-boot host processors, and
RLIMIT_CORE unlimited in its own directory: a dead emulator's core and log
are kept under --keep (gdb's backtrace of each core is printed when gdb is
installed).

Exit status: 0 when every boot ended as the program says, 1 when the
emulator died or a boot failed or timed out, 2 for a usage error.
"""

import argparse
import concurrent.futures
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DONE = "pci-remap: all "


def core_limit():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def boot(args, i):
    if args.deadline and time.time() > args.deadline:
        return i, 0, 0, "not started (time up)", "", None
    smp = args.smp[i % len(args.smp)]
    # The busy APs vary from boot to boot: none, one, all.
    busy = (0, 1 << (smp - 1), ((1 << smp) - 1) & ~1)[(i // len(args.smp)) % 3]
    if args.busy is not None:
        busy = args.busy
    work = tempfile.mkdtemp(prefix="pci-remap-", dir=args.tmp)
    append = "cpus=%d rounds=%d busy=%d tick=%d %s" % (smp, args.rounds, busy, args.tick, args.append)
    cmd = [args.qemu, "-machine", "q35", "-accel", "tcg", "-m", args.memory, "-smp", str(smp),
           "-no-reboot", "-display", "none", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", os.path.abspath(args.prog), "-append", append.strip(),
           "-serial", "stdio", "-monitor", "unix:%s,server=on,wait=off" % os.path.join(work, "monitor.sock"),
           ]
    if not args.no_log:
        cmd += ["-d", "cpu_reset,guest_errors", "-trace", "qemu_system_shutdown_request",
                "-D", os.path.join(work, "qemu.log")]
    if args.cpus_per_boot:
        first = (i * args.cpus_per_boot) % os.cpu_count()
        cpus = ",".join(str((first + k) % os.cpu_count()) for k in range(args.cpus_per_boot))
        cmd = ["taskset", "-c", cpus] + cmd
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=args.timeout, cwd=work, preexec_fn=core_limit)
        out = p.stdout.decode("utf-8", "replace").replace("\r", "")
        code = p.returncode
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace").replace("\r", "")
        code = None
    # taskset execs QEMU, so a signal shows as a negative code either way.
    if code is not None and code < 0:
        kind = "died of %s" % signal.Signals(-code).name
    elif code is None:
        kind = "timed out"
    elif code == 1 and DONE in out:
        kind = "done"
    else:
        kind = "failed (status %d)" % code
    kept = None
    if kind != "done":
        kept = os.path.join(args.keep, "boot-%d" % i)
        with open(os.path.join(work, "console.txt"), "w") as f:
            f.write(" ".join(cmd) + "\n" + out)
        shutil.move(work, kept)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return i, smp, busy, kind, out, kept


def backtrace(qemu, directory):
    cores = [f for f in os.listdir(directory) if f.startswith("core")]
    if not cores or not shutil.which("gdb"):
        return "no core" if not cores else "gdb not installed"
    exe = shutil.which(qemu) or qemu
    # The faulting thread's stack and the first arguments' registers.
    r = subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt 20", "-ex", "info registers rip rdi rsi rdx rcx", exe,
                        os.path.join(directory, cores[0])],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    return "\n".join(l for l in r.stdout.decode("utf-8", "replace").splitlines()
                     if not l.startswith(("warning:", "[New LWP")) and l.strip())


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("prog", help="the built program (pci-remap.elf)")
    p.add_argument("--boots", type=int, default=100, help="boots (default 100)")
    p.add_argument("--jobs", type=int, default=6, help="boots at once (1 to 10, default 6)")
    p.add_argument("--smp", default="2,4", help="processor counts, taken in turn (default 2,4)")
    p.add_argument("--rounds", type=int, default=300, help="walks of bus 0 per boot (default 300)")
    p.add_argument("--tick", type=int, default=1000, help="APIC timer period in us (default 1000)")
    p.add_argument("--memory", default="128M")
    p.add_argument("--cpus-per-boot", type=int, default=2,
                   help="host processors each boot may use, by taskset (0: no limit; default 2)")
    p.add_argument("--busy", type=int, help="busy APs' mask for every boot (default: none, one, all in turn)")
    p.add_argument("--no-log", action="store_true", help="without the -d/-D/-trace flags of a machine case")
    p.add_argument("--append", default="", help="more of the program's options")
    p.add_argument("--timeout", type=float, default=300, help="seconds per boot")
    p.add_argument("--duration", type=float, default=0, help="start no boot after this many seconds")
    p.add_argument("--keep", default="pci-remap-failures", help="where failed boots' files go")
    p.add_argument("--keep-cores", type=int, default=2, help="cores kept, the first ones (default 2)")
    p.add_argument("--tmp", default=None, help="where boots run (default: the system's)")
    p.add_argument("--qemu", default="qemu-system-x86_64")
    args = p.parse_args(argv)
    args.smp = [int(x) for x in args.smp.split(",")]
    if not os.path.isfile(args.prog):
        print("pci_remap.py: %s not found (build the emu-pci-remap target)" % args.prog, file=sys.stderr)
        return 2
    if not 1 <= args.jobs <= 10 or not all(1 <= n <= 8 for n in args.smp):
        print("pci_remap.py: --jobs must be 1 to 10, --smp counts 1 to 8", file=sys.stderr)
        return 2
    os.makedirs(args.keep, exist_ok=True)
    print(subprocess.run([args.qemu, "--version"], stdout=subprocess.PIPE).stdout.decode().splitlines()[0])
    start = time.time()
    args.deadline = start + args.duration if args.duration else 0
    counts = {}
    cores = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for i, smp, busy, kind, out, kept in pool.map(lambda n: boot(args, n), range(args.boots)):
            key = kind.split(" (")[0]
            counts[key] = counts.get(key, 0) + 1
            if kept:
                print("---- boot %d (-smp %d, busy %x) %s; kept in %s" % (i, smp, busy, kind, kept))
                print("\n".join(out.splitlines()[-8:]))
                if kind.startswith("died"):
                    print(backtrace(args.qemu, kept))
                    cores += 1
                    if cores > args.keep_cores:
                        for f in os.listdir(kept):
                            if f.startswith("core"):
                                os.unlink(os.path.join(kept, f))
            sys.stdout.flush()
    ran = args.boots - counts.pop("not started", 0)
    print("%d boots (%d rounds each, -smp %s, %d at once) in %.0f s: %s" % (
        ran, args.rounds, ",".join(map(str, args.smp)), args.jobs, time.time() - start,
        ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items()))))
    return 0 if counts.get("done", 0) == ran else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
