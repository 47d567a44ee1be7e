#!/bin/sh
# Logical volumes over the two disks with Debian's volume manager: a volume
# group over both, a volume, a snapshot that keeps the volume's old contents
# while it is overwritten, and the snapshot merged back into it.
ok() { echo "lvm: $1 ok"; }
bad() { echo "lvm: $1 FAILED: $2"; }
export DM_DISABLE_UDEV=1 LVM_SUPPRESS_FD_WARNINGS=1
mkdir -p /run/lock/lvm /run/lvm /etc/lvm/backup /etc/lvm/archive
L="lvm"

# The disks start with the build's pattern; wipe their label areas so that
# nothing is taken for an old signature.
for d in sda sdb; do dd if=/dev/zero of=/dev/$d bs=512 count=2048 conv=fsync 2>/dev/null; done

out=$($L pvcreate -y /dev/sda /dev/sdb 2>&1) && ok pvcreate || bad pvcreate "$out"
out=$($L pvs --noheadings -o pv_name 2>&1)
case "$out" in *sda*sdb* | *sdb*sda*) ok pvs ;; *) bad pvs "$out" ;; esac
out=$($L vgcreate -s 64k vg0 /dev/sda /dev/sdb 2>&1) && ok vgcreate || bad vgcreate "$out"
out=$($L lvcreate -y -n lv0 -L 1m vg0 2>&1) && ok lvcreate || bad lvcreate "$out"
[ -b /dev/mapper/vg0-lv0 ] && ok lv-node || bad lv-node "$(ls -l /dev/mapper 2>&1)"
# The new volume's start is zeroed through the volume (the disk's pattern
# is gone there), and the labels at the disk's own start are untouched.
dd if=/dev/zero of=/tmp/zero bs=4096 count=1 2>/dev/null
dd if=/dev/mapper/vg0-lv0 of=/tmp/head bs=4096 count=1 2>/dev/null
cmp /tmp/head /tmp/zero && ok zeroed || bad zeroed "the volume's first 4 KiB are not zero"
out=$($L pvs --noheadings -o pv_name,vg_name 2>&1)
case "$out" in *sda*vg0*sdb*vg0* | *sdb*vg0*sda*vg0*) ok labels-kept ;; *) bad labels-kept "$out" ;; esac
out=$(dmsetup table vg0-lv0 2>&1)
case "$out" in "0 2048 linear 8:0 "*) ok lv-table ;; *) bad lv-table "$out" ;; esac
out=$($L lvs --noheadings -o lv_name,lv_size --units k vg0 2>&1)
case "$out" in *lv0*1024*) ok lvs ;; *) bad lvs "$out" ;; esac

dd if=/dev/urandom of=/tmp/old bs=1024 count=1024 2>/dev/null
dd if=/tmp/old of=/dev/mapper/vg0-lv0 bs=1024 conv=fsync 2>/dev/null
out=$($L lvcreate -y -s -n snap0 -L 512k vg0/lv0 2>&1) && ok snapshot-create || bad snapshot-create "$out"
out=$(dmsetup table vg0-lv0 2>&1)
case "$out" in "0 2048 snapshot-origin "*) ok origin-table ;; *) bad origin-table "$out" ;; esac
out=$(dmsetup table vg0-snap0 2>&1)
case "$out" in "0 2048 snapshot "*" P 8") ok snapshot-table ;; *) bad snapshot-table "$out" ;; esac

# A quarter of the volume overwritten (64 of the store's 126 free chunks):
# the snapshot keeps the old contents.
dd if=/dev/urandom of=/tmp/new bs=1024 count=256 2>/dev/null
dd if=/tmp/new of=/dev/mapper/vg0-lv0 bs=1024 seek=256 conv=fsync 2>/dev/null
dd if=/dev/mapper/vg0-snap0 of=/tmp/view bs=1024 count=1024 2>/dev/null
cmp /tmp/view /tmp/old && ok keeps-contents || bad keeps-contents "the snapshot changed with its origin"
cp /tmp/old /tmp/now
dd if=/tmp/new of=/tmp/now bs=1024 seek=256 conv=notrunc 2>/dev/null
dd if=/dev/mapper/vg0-lv0 of=/tmp/view bs=1024 count=1024 2>/dev/null
cmp /tmp/view /tmp/now && ok origin-written || bad origin-written "the origin does not read back its writes"
out=$($L lvs --noheadings -o lv_name,origin,snap_percent vg0 2>&1)
case "$out" in *snap0*lv0*[0-9].[0-9]*) ok snapshot-lvs ;; *) bad snapshot-lvs "$out" ;; esac

# The merge: the volume is not open, so it starts at once and the
# snapshot goes away when it ends.
out=$($L lvconvert -y --merge vg0/snap0 2>&1) && ok merge || bad merge "$out"
dd if=/dev/mapper/vg0-lv0 of=/tmp/view bs=1024 count=1024 2>/dev/null
cmp /tmp/view /tmp/old && ok merged || bad merged "the volume is not the snapshot's contents after the merge"
out=$($L lvs --noheadings -o lv_name vg0 2>&1)
case "$out" in *snap0*) bad snapshot-gone "$out" ;; *lv0*) ok snapshot-gone ;; *) bad snapshot-gone "$out" ;; esac
out=$(dmsetup table vg0-lv0 2>&1)
case "$out" in "0 2048 linear 8:0 "*) ok merged-table ;; *) bad merged-table "$out" ;; esac

# Deactivated and activated again from the metadata on the disks.
out=$($L vgchange -an vg0 2>&1) && [ ! -e /dev/mapper/vg0-lv0 ] && ok deactivate || bad deactivate "$out"
out=$($L vgchange -ay vg0 2>&1) && ok activate || bad activate "$out"
dd if=/dev/mapper/vg0-lv0 of=/tmp/view bs=1024 count=1024 2>/dev/null
cmp /tmp/view /tmp/old && ok reactivated || bad reactivated "the volume changed over deactivation"
out=$($L lvremove -y vg0/lv0 2>&1) && ok lvremove || bad lvremove "$out"
out=$($L vgremove -y vg0 2>&1) && ok vgremove || bad vgremove "$out"
echo "lvm: done"
