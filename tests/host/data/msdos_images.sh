#!/bin/sh
# Partition tables written by the host's partitioning tools, with those
# tools' own listing of each: the reference the table parser is held to.
# Usage: msdos_images.sh OUTDIR
set -e
out=$1
mkdir -p "$out"
cd "$out"

mk() { rm -f "$1"; truncate -s 16M "$1"; }

# Four primaries: a bootable native one, swap, a RAID member, a FAT one.
mk primary.img
printf 'label: dos\nstart=2048,size=4096,type=83,bootable\nstart=6144,size=2048,type=82\nstart=8192,size=8192,type=fd\nstart=16384,size=8192,type=c\n' |
	sfdisk -q primary.img
sfdisk --json primary.img >primary.json

# An extended partition in slot 2 with a chain of four logical ones.
mk chain.img
printf 'label: dos\nstart=2048,size=2048,type=83\nstart=4096,size=26000,type=5\nstart=6144,size=2048,type=83\nstart=10240,size=4096,type=8e\nstart=16384,size=2048,type=fd\nstart=20480,size=8192,type=83\n' |
	sfdisk -q chain.img
sfdisk --json chain.img >chain.json

# 4096-byte sectors: a primary and an extended partition with two logical
# ones, listed by the same package's fdisk (sfdisk reads files as 512).
mk sect4k.img
printf 'o\nn\np\n1\n256\n+4M\nn\ne\n2\n\n\nn\n\n+2M\nn\n\n+2M\nw\n' | fdisk -b 4096 sect4k.img >/dev/null
fdisk -b 4096 -l -o Device,Start,Sectors,Id sect4k.img >sect4k.list
