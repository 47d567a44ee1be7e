#!/bin/sh
# Debian's lspci inside the system. Every line of its full report through
# /proc/bus/pci is printed under the function it belongs to, for the case to
# hold against what QEMU presents; the sysfs method must list the same
# functions, and the tree view must come out.
tag() {
	awk '/^[0-9a-f]+:[0-9a-f]+\.[0-7] / { dev = $1; print "lspci " dev " " substr($0, length(dev) + 2); next }
	     /^\t/ { sub(/^\t+/, ""); print "lspci " dev " " $0 }'
}
lspci -A linux-proc -n -vvv > /tmp/proc.txt 2>/tmp/proc.err
echo "lspci: proc exit $?"
tag < /tmp/proc.txt
lspci -n > /tmp/sysfs.txt 2>/dev/null
echo "lspci: sysfs exit $?"
echo "lspci: $(wc -l < /tmp/sysfs.txt) functions"
lspci -A linux-proc -n > /tmp/short.txt 2>/dev/null
cmp -s /tmp/sysfs.txt /tmp/short.txt && echo "lspci: methods agree" ||
	echo "lspci: methods FAILED: $(diff /tmp/sysfs.txt /tmp/short.txt)"
lspci -tv -n > /tmp/tree.txt 2>&1 && echo "lspci: tree ok" || echo "lspci: tree FAILED: $(cat /tmp/tree.txt)"
echo "lspci: done"
