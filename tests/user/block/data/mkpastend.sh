#!/bin/sh
# Boot sectors written by sfdisk on an 8 MiB image, for a 4 MiB (8192
# sector) disk: CROSS has a partition from sector 8191 running past the
# disk's end, AT one starting at sector 8192, just behind it. Each also has
# a partition that fits. Usage: mkpastend.sh CROSS AT
set -e
tmp=$1.tmp
mk() {
	rm -f "$tmp"
	truncate -s 8M "$tmp"
	printf "label: dos\nstart=2048,size=2048,type=83\n$2\n" | sfdisk -q "$tmp"
	dd if="$tmp" of="$1" bs=512 count=1 status=none
	rm -f "$tmp"
}
mk "$1" 'start=8191,size=10,type=83'
mk "$2" 'start=8192,size=100,type=83'
