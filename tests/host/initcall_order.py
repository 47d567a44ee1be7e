#!/usr/bin/env python3
"""Check the initcall table of a kernel image against its declared order.

Reads the table the image really runs (the function pointers between the
level markers of arch/x86/kernel/initcalls.lds), names each entry from
the image's symbols, and fails when

- an initcall is not listed in initcalls.lds (it would run at the end of
  its level, wherever its name sorts),
- a level runs its initcalls in another order than initcalls.lds gives,
- an order that start-up relies on (RULES below) is broken.

Usage: initcall_order.py --image vorix.elf --order initcalls.lds
"""

import argparse
import re
import struct
import subprocess
import sys

LEVELS = ["early", "0", "1", "2", "3", "4", "5", "5s", "rootfs", "6", "7", "7s"]

# Orders fixed by start-up and by the subsystems, as (level, names in the
# order they must run). Names not built into the image are passed over;
# "exact" also forbids any other member in that level.
RULES = [
    # The early level runs before the other processors are up, and
    # consists of these, in this order.
    ("early", ["init_unsync_trace_clock", "migration_init", "spawn_ksoftirqd",
               "init_call_single_data", "spawn_softlockup_task", "relay_init",
               "mce_amd_init"], "exact"),
    # Terminals, consoles, serial lines, disks.
    ("2", ["tty_class_init", "vtconsole_class_init"], ""),
    ("4", ["misc_init", "vga_arb_device_init", "cn_init", "init_scsi", "ata_init"], ""),
    ("6", ["rand_initialize", "tty_init", "pty_init", "sysrq_init", "rtc_init", "hpet_init",
           "agp_init", "agp_intel_init", "cn_proc_init", "serial8250_init",
           "serial8250_pnp_init", "serial8250_pci_init", "init_sd", "init_sg", "ahci_init"], ""),
    ("7", ["random_int_secret_init", "scsi_complete_async_scans"], ""),
    # File-system services.
    ("5", ["init_pipe_fs", "eventpoll_init", "anon_inode_init"], ""),
    ("6", ["fcntl_setup", "proc_filesystems_init", "dnotify_init", "inotify_setup",
           "inotify_user_setup", "aio_setup", "proc_locks_init", "init_sys32_ioctl"], ""),
    # IPC and keys before the input and USB drivers.
    ("6", ["ipc_init", "ipc_sysctl_init", "key_proc_init"], ""),
    # The library's crc32c wraps the crypto one.
    ("6", ["crc32c_mod_init", "libcrc32c_mod_init"], ""),
]

ENTRY = re.compile(r"^\s*KEEP\(\*\(\.initcall([0-9a-z]+)\.init\.([A-Za-z_][A-Za-z0-9_]*)\)\)")


def read_order(path):
    """{level: [fn, ...]} as the order file lists them; duplicates are errors."""
    order = {lv: [] for lv in LEVELS}
    problems = []
    seen = set()
    with open(path) as f:
        for num, line in enumerate(f, 1):
            m = ENTRY.match(line)
            if not m:
                continue
            lv, fn = m.groups()
            if lv not in order:
                problems.append("%s:%d: unknown level %s" % (path, num, lv))
                continue
            if (lv, fn) in seen:
                problems.append("%s:%d: %s listed twice at level %s" % (path, num, fn, lv))
            seen.add((lv, fn))
            order[lv].append(fn)
    return order, problems


def symbols(image):
    """(markers {name: address}, functions {address: [names]}) from nm."""
    out = subprocess.run(["nm", "-C", image], check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    markers, funcs = {}, {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        addr, kind, name = int(parts[0], 16), parts[1], parts[2]
        if kind in "Tt":
            # "(anonymous namespace)::pty_init()" -> "pty_init"
            base = name.replace("(anonymous namespace)::", "").split("(", 1)[0]
            base = base.split("::")[-1]
            funcs.setdefault(addr, []).append(base)
        elif name.startswith("__initcall") or name == "__early_initcall_end":
            markers[name] = addr
    return markers, funcs


def read_words(image, start, end):
    """The 64-bit words of the image at virtual [start, end)."""
    with open(image, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit("%s: not an ELF64 file" % image)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    for i in range(shnum):
        sh = shoff + i * shentsize
        sh_type, = struct.unpack_from("<I", data, sh + 4)
        addr, off, size = struct.unpack_from("<QQQ", data, sh + 0x10)
        if sh_type == 1 and addr <= start and end <= addr + size:
            base = off + (start - addr)
            return list(struct.unpack_from("<%dQ" % ((end - start) // 8), data, base))
    raise SystemExit("%s: no section holds the initcall table" % image)


def image_table(image):
    """{level: [fn, ...]} as the image runs them."""
    markers, funcs = symbols(image)
    bounds = []
    for lv in LEVELS:
        name = "__initcall%s_start" % lv
        if name not in markers:
            raise SystemExit("%s: no %s (is initcalls.lds included?)" % (image, name))
        bounds.append(markers[name])
    if "__initcall_end" not in markers:
        raise SystemExit("%s: no __initcall_end" % image)
    bounds.append(markers["__initcall_end"])
    table = {}
    for i, lv in enumerate(LEVELS):
        names = []
        for ptr in read_words(image, bounds[i], bounds[i + 1]) if bounds[i + 1] > bounds[i] else []:
            found = funcs.get(ptr)
            names.append(found[0] if found else "<0x%x>" % ptr)
        table[lv] = names
    return table


def check(table, order):
    problems = []
    for lv in LEVELS:
        run, listed = table[lv], order[lv]
        unlisted = [fn for fn in run if fn not in listed]
        for fn in unlisted:
            problems.append("level %s: %s is not listed in initcalls.lds" % (lv, fn))
        in_file_order = [fn for fn in listed if fn in run]
        ran = [fn for fn in run if fn in listed]
        if ran != in_file_order:
            problems.append("level %s runs %s, initcalls.lds lists %s" % (lv, ran, in_file_order))
        for fn in set(run):
            if run.count(fn) > 1:
                problems.append("level %s: %s registered %d times" % (lv, fn, run.count(fn)))
    for lv, seq, how in RULES:
        run = table[lv]
        got = [fn for fn in run if fn in seq]
        want = [fn for fn in seq if fn in run]
        if got != want:
            problems.append("level %s must run %s in this order, runs %s" % (lv, want, got))
        if how == "exact":
            for fn in run:
                if fn not in seq:
                    problems.append("level %s may hold only %s; it also runs %s" % (lv, seq, fn))
    return problems


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--image", required=True)
    p.add_argument("--order", required=True)
    p.add_argument("--print", action="store_true", help="print the table the image runs")
    a = p.parse_args(argv)
    order, problems = read_order(a.order)
    table = image_table(a.image)
    if a.print:
        for lv in LEVELS:
            print("%-6s %s" % (lv, " ".join(table[lv])))
    problems += check(table, order)
    for x in problems:
        print("initcall order: " + x)
    if not problems:
        print("initcall order: %d initcalls in %d levels as listed" %
              (sum(len(v) for v in table.values()), len(LEVELS)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
