#!/bin/sh
# Busybox's process and system tools over /proc, every readable /proc file
# read once, and sysctl writes through /proc/sys.
mount -t proc proc /proc 2>/dev/null
sleep 100 &
ps | grep -q "sleep 100" && echo "procfs: ps lists a child"
ps | grep -q "^ *1 " && echo "procfs: ps lists init"
top -b -n1 | grep -q "^Mem:" && echo "procfs: top shows memory"
top -b -n1 | grep -q "sleep 100" && echo "procfs: top lists a child"
free | grep -q "^Mem:" && echo "procfs: free shows memory"
uptime | grep -q "load average" && echo "procfs: uptime shows the load"
dmesg | grep -q "Vorix version" && echo "procfs: dmesg shows the banner"
kill %1
for f in /proc/* /proc/self/* /proc/1/task/*/* /proc/sys/*/* /proc/sys/*/*/* /proc/irq/* /proc/irq/*/* /proc/tty/* /proc/1/*; do
	case "$f" in
	# "times" starts again at every read: it has no end of file.
	# The SysRq files are write-only: the trigger and the crash.
	*/kmsg|*/kcore|*/mem|*/pagemap|*/clear_refs|*/kpagecount|*/kpageflags|*/times|*/sysrq-trigger|*/sysrq-crash) continue ;;
	esac
	if [ -f "$f" ] && [ -r "$f" ] && ! cat "$f" > /dev/null 2>&1; then
		echo "procfs: unreadable $f"
		unreadable=1
	fi
done
[ -z "$unreadable" ] && echo "procfs: read every file"
[ "$(cat /proc/sys/kernel/ostype)" = "Vorix" ] && echo "procfs: ostype"
# Entries whose variables belong to other subsystems, at their start values.
s=/proc/sys
v=$(cat $s/fs/inotify/max_user_instances $s/fs/inotify/max_user_watches $s/fs/inotify/max_queued_events \
	$s/fs/dir-notify-enable $s/vm/nr_pdflush_threads $s/kernel/sg-big-buff $s/kernel/blk_iopoll 2>&1 | tr '\n' ' ')
echo "procfs: subsystem sysctls $v"
[ "$(cat $s/fs/epoll/max_user_watches)" -gt 0 ] && echo "procfs: epoll watches"
sysctl -w vm.swappiness=42 > /dev/null && [ "$(cat /proc/sys/vm/swappiness)" = "42" ] && echo "procfs: sysctl -w good value"
sysctl -w vm.swappiness=101 > /dev/null 2>&1 || echo "procfs: sysctl -w refuses out of range"
sysctl -w vm.swappiness=12x > /dev/null 2>&1 || echo "procfs: sysctl -w refuses bad text"
[ "$(cat /proc/sys/vm/swappiness)" = "42" ] && echo "procfs: refused writes change nothing"
echo 1 > /proc/sys/vm/scan_unevictable_pages && [ "$(cat /proc/sys/vm/scan_unevictable_pages)" = "0" ] &&
	echo "procfs: unevictable rescan reads 0 after it"
echo "3 4 1 7" > /proc/sys/kernel/printk && [ "$(cat /proc/sys/kernel/printk)" = "$(printf '3\t4\t1\t7')" ] && echo "procfs: printk levels"
chmod 600 /proc/sys/vm/swappiness 2>/dev/null || echo "procfs: chmod under sys refused"
echo "procfs: done"
reboot -f
