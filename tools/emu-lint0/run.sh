#!/bin/sh
# Builds the bare program and runs it under the emulator (TCG): exit 0 when
# the pending IPI was delivered, 1 when it was left in the IRR (what the
# program printed is shown either way).
set -e
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
gcc -m32 $CFLAGS -nostdlib -static -Wl,-Ttext=0x100000 -Wl,--build-id=none -o "$d/lint0.elf" "$(dirname "$0")/lint0.S"
timeout 60 qemu-system-x86_64 -machine pc -accel tcg -m 32M -display none -serial none -monitor none \
	-debugcon "file:$d/out" -device isa-debug-exit,iobase=0xf4,iosize=1 -kernel "$d/lint0.elf" || true
cat "$d/out"
grep -q "^ipi-0x40-taken 00000001" "$d/out"
