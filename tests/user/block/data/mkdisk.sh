#!/bin/sh
# A 4 MiB disk image with a primary, an extended and two logical
# partitions written by sfdisk, and sfdisk's own account of them as
# "number start size" lines (an extended partition shows as the 2-sector
# stub a disk gives it). Usage: mkdisk.sh IMAGE EXPECT
set -e
img=$1
rm -f "$img"
truncate -s 4M "$img"
printf 'label: dos\nstart=64,size=2048,type=83\nstart=2112,size=4000,type=5\nstart=2176,size=1024,type=83\nstart=3264,size=2048,type=83\n' |
	sfdisk -q "$img"
sfdisk --json "$img" | python3 -c '
import json, sys
for p in json.load(sys.stdin)["partitiontable"]["partitions"]:
    n = int(p["node"][len(sys.argv[1]):])
    size = min(p["size"], 2) if p["type"] in ("5", "f", "85") else p["size"]
    print(n, p["start"], size)
' "$img" >"$2"
