#!/bin/sh
# Debian's gdb inside the system: a breakpoint in a test program, its
# registers and memory, a single step, and the run to its exit.
ok() { echo "trace-gdb: $1 ok"; }
bad() { echo "trace-gdb: $1 FAILED: $2"; }
has() { name=$1; shift; if grep -q "$@" /tmp/g; then ok "$name"; else bad "$name" "$*"; cat /tmp/g; fi; }

gdb -nx -batch -ex 'break vt_gdb_mark' -ex run -ex 'info registers rip' \
    -ex 'print vt_gdb_counter' -ex 'x/4xb &vt_gdb_counter' -ex 'print $rdi' \
    -ex 'stepi' -ex 'info registers rip' -ex continue /bin/gdb-target >/tmp/g 2>&1
has breakpoint '^Breakpoint 1, .*vt_gdb_mark'
has registers '^rip  *0x[0-9a-f]*  *0x[0-9a-f]* <vt_gdb_mark+[0-9]*>'
has memory-value '^\$1 = 1234$'
has memory-bytes ':[[:space:]]*0xd2[[:space:]]*0x04[[:space:]]*0x00[[:space:]]*0x00$'
has argument '^\$2 = 3$'
[ "$(grep -c '^rip ' /tmp/g)" = 2 ] && [ "$(grep '^rip ' /tmp/g | sort -u | wc -l)" = 2 ] && ok step || { bad step "rip did not move"; cat /tmp/g; }
has exit 'exited with code 07\]$'
# A signal stop: continuing delivers the signal to its handler, "signal 0"
# drops it.
gdb -nx -batch -ex run -ex continue --args /bin/gdb-target signal >/tmp/g 2>&1
has signal-stop '^Program received signal SIGUSR1'
has signal-delivered 'exited with code 025\]$'
gdb -nx -batch -ex run -ex 'signal 0' --args /bin/gdb-target signal >/tmp/g 2>&1
has signal-dropped 'exited with code 024\]$'
# A fork: the debugger lets the child go and follows the parent to its end.
gdb -nx -batch -ex run --args /bin/gdb-target fork >/tmp/g 2>&1
has fork-detached '^\[Detaching after fork from child process [0-9]*\]$'
has fork-parent-exit 'exited with code 036\]$'
# A second thread stops at the breakpoint; the process runs on to its end.
gdb -nx -batch -ex 'break vt_gdb_mark' -ex run -ex continue --args /bin/gdb-target thread >/tmp/g 2>&1
has thread-new '^\[New LWP [0-9]*\]$'
has thread-breakpoint 'hit Breakpoint 1, .*vt_gdb_mark\|^Breakpoint 1, .*vt_gdb_mark'
has thread-exit 'exited with code 050\]$'
# Attached to a sleeping process and detached again: its sleep goes on and
# it exits normally.
sleep 2 &
pid=$!
gdb -nx -batch -ex 'print 6*7' -p $pid >/tmp/g 2>&1
has attach-print '^\$1 = 42$'
wait $pid
rc=$?
[ "$rc" = 0 ] && ok attach-detach || { bad attach-detach "status $rc"; cat /tmp/g; }
# A catchpoint on a system call stops at its entry.
gdb -nx -batch -ex 'catch syscall 231' -ex run -ex continue /bin/gdb-target >/tmp/g 2>&1
has syscall-catch '^Catchpoint 1 (call to syscall \(exit_group\|231\))'
has syscall-catch-exit 'exited with code 07\]$'
echo "trace-gdb: done"
