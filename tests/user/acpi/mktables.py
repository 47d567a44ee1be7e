#!/usr/bin/env python3
# Bodies of the extra tables QEMU adds (-acpitable, which writes the
# headers): an SSDT whose top-level code loads the OEM1 table with
# LoadTable, the OEM1 table with one device, and a plain second SSDT.
import sys


def s(text):
    return b"\x0d" + text.encode() + b"\x00"


out = sys.argv[1]
load = b"\x5b\x1f" + s("OEM1") + s("VORIXK") + s("DYNTABLE") + s("") + s("") + b"\x00"
dev_body = b"\x5c\x2e_SB_DYN0" + b"\x08_HID" + s("VRX0001")
oem1 = b"\x5b\x82" + bytes([len(dev_body) + 1]) + dev_body
plain = b"\x08\x5cPLN0\x01"
for name, data in (("ssdt-loader.aml", load), ("oem1.aml", oem1), ("ssdt-plain.aml", plain)):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)
