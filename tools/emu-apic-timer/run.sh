#!/bin/sh
# Builds the bare program and runs it under the emulator (TCG, 4 processors):
# exit 0 when no processor's tick stood still for a second in 30 s of timer
# interrupts, IPIs, halts and down-and-up cycles, 1 otherwise (what the
# program printed is shown either way; a stalled processor prints its ISR
# and IRR from an NMI).
set -e
here=$(cd "$(dirname "$0")" && pwd)
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
gcc -m32 -O2 -ffreestanding -fno-pic -fno-stack-protector -nostdlib -static -Wa,--noexecstack -Wl,-Ttext=0x100000 -Wl,--build-id=none \
	-o "$d/probe.elf" "$here/probe.S" "$here/probe.c"
rc=0
timeout 300 qemu-system-x86_64 -machine ${MACHINE:-q35} -accel tcg -smp ${SMP:-4} -m 64M -display none -serial none -monitor none \
	-debugcon "file:$d/out" -device isa-debug-exit,iobase=0xf4,iosize=1 -kernel "$d/probe.elf" || rc=$?
cat "$d/out"
echo "qemu status $rc"
[ "$rc" -eq 1 ]
