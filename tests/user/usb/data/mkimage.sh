#!/bin/sh
# The USB stick's volume: ext2 made by mke2fs with two files in it.
set -e
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'written by the host\n' > "$tmp/hello.txt"
python3 -c "
import sys
n = 300 * 1024 + 123
sys.stdout.buffer.write(bytes(((i * 131) ^ (i >> 9)) & 255 for i in range(n)))" > "$tmp/big.bin"
rm -f "$out"
mke2fs -q -F -t ext2 -b 1024 -d "$tmp" "$out" 8M
