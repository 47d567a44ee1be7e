#!/bin/sh
# Debian's strace following busybox commands: their calls with arguments
# and results, a forked child, and the exit.
ok() { echo "trace-debian: $1 ok"; }
bad() { echo "trace-debian: $1 FAILED: $2"; }
has() { name=$1; shift; if grep -q "$@" /tmp/st; then ok "$name"; else bad "$name" "$*"; cat /tmp/st; fi; }
# A write and its result, on one line or, when another traced process made
# a call meanwhile, split into its unfinished and resumed halves.
has_write() {
	name=$1 args=$2 result=$3
	if grep -q "^[0-9]* *write($args) *= $result\$" /tmp/st; then ok "$name"; return; fi
	for pid in $(sed -n "s/^\([0-9]*\) *write($args <unfinished \.\.\.>\$/\1/p" /tmp/st); do
		if grep -q "^$pid *<\.\.\. write resumed>) *= $result\$" /tmp/st; then ok "$name"; return; fi
	done
	bad "$name" "write($args) = $result"
	cat /tmp/st
}

strace -f -o /tmp/st sh -c '(echo sub); echo hi; cat /proc/self/stat >/dev/null; cat /nonexistent 2>/dev/null; exit 0'
rc=$?
[ "$rc" = 0 ] && ok strace-status || bad strace-status "$rc"
has exec '^[0-9]* *execve("/bin/sh", \["sh", "-c", '
has_write write-hi '1, "hi\\n", 3' 3
has_write child-write '1, "sub\\n", 4' 4
has fork '^[0-9]* *\(<... \)\?\(fork\|vfork\|clone\)[ (].* = [0-9][0-9]*$'
has open-result '^[0-9]* *open\(at\)\?(.*"/proc/self/stat", O_RDONLY.*) *= [0-9]$'
has failed-call '"/nonexistent", O_RDONLY.*) *= -1 ENOENT (No such file or directory)$' 
has exit '+++ exited with 0 +++'
[ "$(grep -c '+++ exited with 0 +++' /tmp/st)" -ge 2 ] && ok both-exits || bad both-exits "$(grep '+++' /tmp/st)"
# A signal the traced shell sends itself: its stop names the sender, and
# the handler runs once the tracer passes the signal on.
strace -o /tmp/st sh -c 'trap "echo caught" USR1; kill -USR1 $$; echo after' >/tmp/out
has signal-record '^--- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=[0-9]*, si_uid=0} ---$'
[ "$(cat /tmp/out)" = "caught
after" ] && ok signal-passed || bad signal-passed "$(cat /tmp/out)"
# A fatal signal: strace reports it and dies of it too.
strace -o /tmp/st sh -c 'kill -TERM $$; echo survived'
rc=$?
has killed '^+++ killed by SIGTERM +++$'
[ "$rc" = 143 ] && ok killed-status || bad killed-status "$rc"
# Attached to a running process: its sleep goes on and it exits normally.
sh -c 'sleep 2; echo woke >/tmp/woke' &
pid=$!
sleep 1
strace -p $pid -o /tmp/st
wait $pid
rc=$?
has attached-exit '+++ exited with 0 +++'
[ "$rc" = 0 ] && [ "$(cat /tmp/woke 2>/dev/null)" = woke ] && ok attached-ran-on || bad attached-ran-on "rc $rc"
echo "trace-debian: done"
