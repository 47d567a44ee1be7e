#!/usr/bin/env python3
"""Writes a damaged copy of a module object, for the loader's refusals.

    corrupt.py MODE IN OUT

MODE: magic (the ELF magic), truncated-section (.text reaches past the end
of the file), cut (the file cut in half: the section table is gone),
symbol-index (a relocation names a symbol past the table), reloc-offset (a
relocation writes past its section), nobits-modinfo and nobits-percpu
(.modinfo or .data..percpu made a no-bits section whose offset lies far past
the file), reloc-symtab (the text's relocations aimed at the symbol table),
record-garbage (every byte of the module record but its name set, as in an
object whose record carries stale pointers)."""
import struct
import sys

def sections(data):
    shoff, = struct.unpack_from('<Q', data, 40)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 58)
    secs = []
    for i in range(shnum):
        off = shoff + i * shentsize
        name, typ, flags, addr, offset, size, link, info, align, entsize = \
            struct.unpack_from('<IIQQQQIIQQ', data, off)
        secs.append(dict(hdr=off, name=name, type=typ, offset=offset, size=size, info=info))
    strtab = secs[shstrndx]
    for s in secs:
        end = data.index(b'\0', strtab['offset'] + s['name'])
        s['sname'] = data[strtab['offset'] + s['name']:end].decode()
    return secs

def main():
    mode, src, dst = sys.argv[1:4]
    data = bytearray(open(src, 'rb').read())
    secs = sections(data)
    if mode == 'magic':
        data[1:4] = b'XLF'
    elif mode == 'truncated-section':
        text = next(s for s in secs if s['sname'] == '.text')
        struct.pack_into('<Q', data, text['hdr'] + 32, len(data) - text['offset'] + 4096)
    elif mode == 'cut':
        data = data[:len(data) // 2]
    elif mode in ('symbol-index', 'reloc-offset'):
        rela = next(s for s in secs if s['type'] == 4 and s['size'] >= 24)
        if mode == 'symbol-index':
            off, info, addend = struct.unpack_from('<QQq', data, rela['offset'])
            struct.pack_into('<Q', data, rela['offset'] + 8, (0x7fffffff << 32) | (info & 0xffffffff))
        else:
            struct.pack_into('<Q', data, rela['offset'], 1 << 40)
    elif mode in ('nobits-modinfo', 'nobits-percpu'):
        name = '.modinfo' if mode == 'nobits-modinfo' else '.data..percpu'
        info = next(s for s in secs if s['sname'] == name)
        struct.pack_into('<I', data, info['hdr'] + 4, 8)
        struct.pack_into('<Q', data, info['hdr'] + 24, 1 << 40)
    elif mode == 'reloc-symtab':
        symindex = next(i for i, s in enumerate(secs) if s['type'] == 2)
        rela = next(s for s in secs if s['type'] == 4 and s['sname'] == '.rela.text')
        struct.pack_into('<I', data, rela['hdr'] + 44, symindex)
    elif mode == 'record-garbage':
        rec = next(s for s in secs if s['sname'] == '.gnu.linkonce.this_module')
        name_start, name_end = 24, 24 + 56
        for i in range(rec['size']):
            if not name_start <= i < name_end:
                data[rec['offset'] + i] = 0x41
    else:
        sys.exit('unknown mode ' + mode)
    open(dst, 'wb').write(data)

main()
