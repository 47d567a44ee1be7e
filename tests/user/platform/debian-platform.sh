#!/bin/sh
# Debian's dmidecode (over /dev/mem) and rdmsr (msr-tools, over the MSR
# device) against what QEMU was told and what its processor holds.
[ -e /dev/mem ] || mknod /dev/mem c 1 1
mkdir -p /dev/cpu/0
[ -e /dev/cpu/0/msr ] || mknod /dev/cpu/0/msr c 202 0
# A node for a processor that is not there.
mkdir -p /dev/cpu/1
[ -e /dev/cpu/1/msr ] || mknod /dev/cpu/1/msr c 202 1
echo "dmi-system: $(dmidecode -s system-manufacturer 2>&1) / $(dmidecode -s system-product-name 2>&1)"
echo "dmi-bios: $(dmidecode -s bios-vendor 2>&1)"
echo "msr-apic-base: $(rdmsr -p 0 0x1b 2>&1)"
echo "msr-offline: $(rdmsr -p 1 0x1b 2>&1; echo status $?)"
