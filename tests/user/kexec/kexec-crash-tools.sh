#!/bin/sh
# Debian's kexec-tools inside the system: a copy of this system's image
# placed at the reserved region loaded as the crash kernel ("kexec -p"),
# then a crash through SysRq starts it.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
line="earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"
/bin/crash-image place /vorix.elf /tmp/crash.elf || echo "kexec-crash-debian: place FAILED"
kexec -p /tmp/crash.elf --args-linux --initrd=/crash.cpio.gz --command-line="$line kexec_crash_boot" &&
	echo "kexec-crash-debian: load ok" || echo "kexec-crash-debian: load FAILED"
[ "$(cat /sys/kernel/kexec_crash_loaded)" = 1 ] && echo "kexec-crash-debian: loaded ok" ||
	echo "kexec-crash-debian: loaded FAILED"
echo c > /proc/sysrq-trigger
echo "kexec-crash-debian: crash FAILED"
