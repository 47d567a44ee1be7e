#!/bin/sh
# Commands through busybox's shell (built-ins, programs it forks and execs,
# a pipe), then a restart (QEMU ends).
echo "shell: hello from busybox"
/bin/true && echo "shell: ran /bin/true"
echo "shell: through a pipe" | cat
test -x /bin/busybox && echo "shell: busybox is executable"
ls / | grep -qx bin && echo "shell: ls / lists bin"
echo "shell: done"
reboot -f
