#!/usr/bin/env python3
"""Boots a case through run_case.py, takes the core file the guest prints
in base64 between "vt-core-begin" and "vt-core-end", and reads it with the
host's own tools: readelf must list the notes of both threads, gdb must
show the faulting function in the dumping thread's backtrace. With
--threads N, readelf and gdb's "info threads" must show N distinct threads;
with --signal NAME, gdb must name the signal that ended the process, which
it reads from the status note's current signal. Every core the guest
prints is checked; a gzip one must be a single member with the fixed
header whose trailer matches what it unpacks to.

usage: core_check.py [--threads N] [--signal NAME] PROGRAM FUNCTION RUN_CASE [run_case arguments...]
"""
import base64
import os
import re
import subprocess
import sys
import struct
import tempfile
import zlib


def main(argv):
    threads = signal = None
    while argv[0] in ("--threads", "--signal"):
        if argv[0] == "--threads":
            threads = int(argv[1])
        else:
            signal = argv[1]
        argv = argv[2:]
    program, function, run_case = argv[0], argv[1], argv[2]
    out = subprocess.run([sys.executable, run_case, "-v"] + argv[3:], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    text = out.stdout.decode("utf-8", "replace").replace("\r", "")
    if out.returncode != 0:
        sys.stdout.write(text)
        return out.returncode
    lines = text.split("\n")
    cores = []
    at = 0
    while "vt-core-begin" in lines[at:]:
        start = lines.index("vt-core-begin", at)
        try:
            end = lines.index("vt-core-end", start)
        except ValueError:
            break
        cores.append(base64.b64decode("".join(lines[start + 1:end])))
        at = end + 1
    if not cores:
        print("core_check: no core in the console output")
        return 1
    failed = []
    for n, core in enumerate(cores):
        failed += check_core(n, core, program, function, threads, signal)
    if failed:
        for f in failed:
            print("core_check: " + f)
        return 1
    print("core_check: readelf and gdb read %d core%s" % (len(cores), "" if len(cores) == 1 else "s"))
    return 0


def unpack_gzip(core):
    """The bytes of a one-member gzip core, or None with why it is not one."""
    if core[:10] != b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03":
        return None, "gzip header is not 1f 8b 08 00, time 0, flags 0, system 3"
    d = zlib.decompressobj(-15)
    try:
        raw = d.decompress(core[10:]) + d.flush()
    except zlib.error as e:
        return None, "deflate stream: %s" % e
    if not d.eof:
        return None, "deflate stream does not end"
    trailer = d.unused_data
    if len(trailer) != 8:
        return None, "%d bytes after the stream, not an 8-byte trailer" % len(trailer)
    crc, size = struct.unpack("<II", trailer)
    if crc != zlib.crc32(raw) or size != len(raw) & 0xffffffff:
        return None, "trailer %08x/%d does not match the data %08x/%d" % (crc, size, zlib.crc32(raw), len(raw))
    return raw, None


def check_core(n, core, program, function, threads, signal):
    label = "core %d" % n
    if core[:2] == b"\x1f\x8b":
        label += " (gzip)"
        core, why = unpack_gzip(core)
        if core is None:
            return [label + ": " + why]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "core")
        with open(path, "wb") as f:
            f.write(core)
        notes = subprocess.run(["readelf", "-n", path], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT).stdout.decode()
        bt = subprocess.run(["gdb", "-nx", "-batch", "-ex", "bt", "-ex", "info registers rip",
                             "-ex", "info threads",
                             program, path], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT).stdout.decode()
    failed = []
    for want in ("NT_PRSTATUS", "NT_PRPSINFO", "NT_AUXV"):
        if want not in notes:
            failed.append("readelf -n lacks " + want)
    if threads is None and notes.count("NT_PRSTATUS") < 2:
        failed.append("readelf -n shows fewer than two threads")
    if threads is not None:
        if notes.count("NT_PRSTATUS") != threads:
            failed.append("readelf -n does not show %d threads" % threads)
        lwps = re.findall(r"^\*?\s+\d+\s+(?:LWP|process|Thread \S+ \(LWP) (\d+)", bt, re.M)
        if len(set(lwps)) != threads:
            failed.append("gdb's info threads does not list %d distinct threads" % threads)
    if signal is not None and "Program terminated with signal %s," % signal not in bt:
        failed.append("gdb does not say the process ended with " + signal)
    if "#0 " not in bt or function not in bt.split("#1")[0]:
        failed.append("gdb's first frame is not " + function)
    if "<" + function not in bt:
        failed.append("gdb's rip is not in " + function)
    if failed:
        print(notes)
        print(bt)
    return [label + ": " + f for f in failed]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
