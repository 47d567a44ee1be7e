#!/bin/sh
# Debian's fio started 100 times: its libraries span some 300 MiB, one of
# them with a 136 MiB zero-filled tail, which the dynamic loader maps where
# the kernel's layout leaves room below the stack. Every start must print
# the version and exit 0.
bad=0
for i in $(seq 100); do
	if ! fio --version >/tmp/fio.out 2>&1 || ! grep -q '^fio-' /tmp/fio.out; then
		bad=$((bad + 1))
		echo "fio-starts: start $i FAILED: $(cat /tmp/fio.out)"
	fi
done
echo "fio-starts: $bad of 100 failed"
