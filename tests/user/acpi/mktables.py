#!/usr/bin/env python3
# Bodies of the extra tables QEMU adds (-acpitable writes the headers): an
# SSDT whose top-level code loads the OEM1 table with LoadTable and keeps
# its handle, the OEM1 table with one device, and a second SSDT with a
# control-method power button whose eject method loads a table from a
# buffer while the system runs and unloads OEM1, device and all.
import sys


def s(text):
    return b"\x0d" + text.encode() + b"\x00"


def pkg(body):
    n = len(body)
    if n + 1 < 0x40:
        return bytes([n + 1]) + body
    t = n + 2
    return bytes([0x40 | (t & 0xF), t >> 4]) + body


def load_table(sig, oem_table_id):
    return b"\x5b\x1f" + s(sig) + s("VORIXK") + s(oem_table_id) + s("") + s("") + b"\x00"


def table(sig, oem_table_id, body):
    t = bytearray(sig.encode() + (36 + len(body)).to_bytes(4, "little") + b"\x01\x00" + b"VORIXK" +
                  oem_table_id.encode().ljust(8, b"\x00") + (1).to_bytes(4, "little") + b"VRX " +
                  (1).to_bytes(4, "little") + body)
    t[9] = (-sum(t)) & 0xFF
    return bytes(t)


out = sys.argv[1]
runtime = table("SSDT", "RUNTIME", b"\x08\x5cRTL0\x01")
tbuf = b"\x08\x5cTBUF" + b"\x11" + pkg(b"\x0a" + bytes([len(runtime)]) + runtime)
dyn0 = b"\x5b\x82" + pkg(b"\x5c\x2e_SB_DYN0" + b"\x08_HID" + s("VRX0001"))
ej0 = b"\x14" + pkg(b"_EJ0\x01" + b"\x5b\x20\x5cTBUF\x5cHNDL" + b"\x5b\x2a\x5cLDH_")
btn0 = b"\x5b\x82" + pkg(b"\x5c\x2e_SB_BTN0" + b"\x08_HID" + s("PNP0C0C") + ej0)
tables = {
    "ssdt-loader.aml": b"\x08\x5cLDH_\x00" + b"\x70" + load_table("OEM1", "DYNTABLE") + b"\x5cLDH_",
    "oem1.aml": dyn0,
    "ssdt-plain.aml": b"\x08\x5cHNDL\x00" + tbuf + btn0,
}
for name, data in tables.items():
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)
