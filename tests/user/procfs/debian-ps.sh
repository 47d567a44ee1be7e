#!/bin/sh
# Debian's ps and top over the per-process directories: the processes of
# the root's listing, one process's threads from its "task" directory, and
# the fields both take from stat and status.
ok() { echo "ps-debian: $1 ok"; }
bad() { echo "ps-debian: $1 FAILED: $2"; }
[ -e /proc/meminfo ] || mount -t proc proc /proc

/bin/threads4 & t=$!
i=0
while [ "$(ls /proc/$t/task 2>/dev/null | wc -l)" != 4 ] && [ $i -lt 20 ]; do sleep 1; i=$((i+1)); done

out=$(/bin/ps -L -o pid=,lwp=,nlwp=,comm= -p $t 2>&1)
[ "$(echo "$out" | grep -c "^ *$t  *[0-9][0-9]*  *4 threads4$")" = 4 ] &&
	[ "$(echo "$out" | grep -c "^ *$t  *$t  *4 threads4$")" = 1 ] && ok threads || bad threads "$out"
out=$(/bin/ps -e -o pid=,ppid=,comm= 2>&1)
[ "$(echo "$out" | grep -c " threads4$")" = 1 ] && echo "$out" | grep -q "^ *$t  *$$ threads4$" &&
	echo "$out" | grep -q "^ *1  *0 init$" && ok processes || bad processes "$out"
out=$(/bin/ps -o stat=,user= -p $t 2>&1)
echo "$out" | grep -q "^Sl+\{0,1\}  *root$" && ok state || bad state "$out"
out=$(TERM=dumb /usr/bin/top -b -H -n 1 -p $t 2>&1)
[ "$(echo "$out" | grep -c " threads4 *$")" = 4 ] && ok top-threads || bad top-threads "$out"
kill $t
echo "ps-debian: done"
