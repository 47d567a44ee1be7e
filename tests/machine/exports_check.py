#!/usr/bin/env python3
"""Checks that the image exports each named symbol to modules: a record for
it in the symbol-export table (its __ksymtab_ entry)."""
import re
import subprocess
import sys


def main():
    image, names = sys.argv[1], sys.argv[2:]
    out = subprocess.run(["nm", image], check=True, capture_output=True, text=True).stdout
    # The records are file-local: C++ gives them names like _ZL15__ksymtab_kfree.
    record = re.compile(r"^(?:_ZL\d+)?__ksymtab_(\S+)$")
    have = set()
    for line in out.splitlines():
        m = record.match(line.split()[-1]) if line.split() else None
        if m:
            have.add(m.group(1))
    missing = [n for n in names if n not in have]
    for n in missing:
        print("not exported: " + n)
    print("%d of %d exported" % (len(names) - len(missing), len(names)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
