#!/usr/bin/env python3
"""Checks that the image exports each named symbol to modules: a record for
it in the symbol-export table (its __ksymtab_ entry). Every record must also
name a global symbol of the image: a module declares what it uses with C
linkage, so an export of a file-local or C++-named definition is one no
module can call."""
import re
import subprocess
import sys


def main():
    image, names = sys.argv[1], sys.argv[2:]
    out = subprocess.run(["nm", image], check=True, capture_output=True, text=True).stdout
    # The records are file-local: C++ gives them names like _ZL15__ksymtab_kfree.
    record = re.compile(r"^(?:_ZL\d+)?__ksymtab_(\S+)$")
    have = set()
    globals_ = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        m = record.match(parts[2])
        if m:
            have.add(m.group(1))
        elif parts[1] in "TDBRVW":
            globals_.add(parts[2])
    missing = [n for n in names if n not in have]
    for n in missing:
        print("not exported: " + n)
    unlinkable = sorted(n for n in have if n not in globals_)
    for n in unlinkable:
        print("exported without a global C name: " + n)
    print("%d of %d exported, %d records" % (len(names) - len(missing), len(names), len(have)))
    return 1 if missing or unlinkable else 0


if __name__ == "__main__":
    sys.exit(main())
