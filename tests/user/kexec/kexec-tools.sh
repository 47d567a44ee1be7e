#!/bin/sh
# Debian's kexec-tools inside the system: load this system's image as the
# next kernel, with the parameter block of the usual boot protocol ("--args-l"), and
# start it.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
line="earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"
kexec -l /vorix.elf --args-l --command-line="$line kexec_second_boot" && echo "kexec-debian: load ok" ||
	echo "kexec-debian: load FAILED"
[ "$(cat /sys/kernel/kexec_loaded)" = 1 ] && echo "kexec-debian: loaded ok" || echo "kexec-debian: loaded FAILED"
kexec -e
echo "kexec-debian: exec FAILED"
