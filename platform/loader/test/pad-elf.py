#!/usr/bin/env python3
"""pad-elf.py IN OUT SIZE: copy an ELF64 file with SIZE bytes (a multiple of
4 KB) of filler between its program headers and the rest, moving every
segment's and section's contents that much further into the file."""

import struct
import sys


def main(src, dst, size):
    size = int(size, 0)
    assert size % 4096 == 0
    data = bytearray(open(src, "rb").read())
    assert data[:5] == b"\x7fELF\x02"
    phoff, shoff = struct.unpack_from("<QQ", data, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
    cut = (phoff + phnum * phentsize + 4095) & ~4095

    for i in range(phnum):
        at = phoff + i * phentsize + 8
        (offset,) = struct.unpack_from("<Q", data, at)
        if offset >= cut:
            struct.pack_into("<Q", data, at, offset + size)
    for i in range(shnum):
        at = shoff + i * shentsize + 0x18
        (offset,) = struct.unpack_from("<Q", data, at)
        if offset >= cut:
            struct.pack_into("<Q", data, at, offset + size)
    if shoff >= cut:
        struct.pack_into("<Q", data, 0x28, shoff + size)

    with open(dst, "wb") as f:
        f.write(data[:cut])
        f.write(b"\xaa" * size)
        f.write(data[cut:])


if __name__ == "__main__":
    main(*sys.argv[1:])
