#!/bin/sh
# An 8 MiB disk image whose every byte is a function of its sector s and
# offset j, ((s * 31) ^ (j * 7) ^ (s >> 8)) & 0xff, then partitioned by
# sfdisk (a primary, an extended with two logical partitions: only the
# table sectors change), and sfdisk's account of the partitions as
# "number start size" lines. Usage: mkdisk.sh IMAGE EXPECT
set -e
img=$1
python3 -c '
import sys
open(sys.argv[1], "wb").write(bytes(((s * 31) ^ (j * 7) ^ (s >> 8)) & 255 for s in range(16384) for j in range(512)))
' "$img"
printf 'label: dos\nstart=2048,size=4096,type=83\nstart=6144,size=8192,type=5\nstart=6400,size=2048,type=83\nstart=8704,size=4096,type=83\n' |
	sfdisk -q --no-reread --no-tell-kernel "$img"
sfdisk --json "$img" | python3 -c '
import json, sys
for p in json.load(sys.stdin)["partitiontable"]["partitions"]:
    n = int(p["node"][len(sys.argv[1]):])
    size = min(p["size"], 2) if p["type"] in ("5", "f", "85") else p["size"]
    print(n, p["start"], size)
' "$img" >"$2"
