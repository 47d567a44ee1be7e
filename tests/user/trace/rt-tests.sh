#!/bin/sh
# rt-tests' ssdd and hackbench with bounded work: each must end on its own
# and report success.
run() {
	name=$1; shift
	if "$@" >/tmp/rt.out 2>&1; then
		echo "rt: $name ok"
	else
		echo "rt: $name FAILED: exit $?"
		cat /tmp/rt.out
	fi
}
run ssdd ssdd --forks=4 --iters=200
run hackbench hackbench -l 20 -g 4
echo "rt: done"
