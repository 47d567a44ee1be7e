#!/bin/sh
# An ext2 volume (mke2fs) holding a 8 MiB swap file made by mkswap. The
# file is filled with non-zero bytes first, so that mke2fs stores every
# block (it leaves zero blocks out as holes).
set -e
out=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 -c "import sys; open(sys.argv[1], 'wb').write(b'\xa5' * (8 << 20))" "$dir/swapfile"
chmod 600 "$dir/swapfile"
mkswap "$dir/swapfile" >/dev/null
rm -f "$out"
mke2fs -q -F -t ext2 -b 4096 -d "$dir" "$out" 12M
