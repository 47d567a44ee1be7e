# Network namespaces each served by a shell that runs what ns_run hands it
# through files in the namespace's directory (there is no entering a
# namespace from outside). Sourced; touch <dir>/quit to end one.
cat > /tmp/serve <<'EOS'
ip() { /bin/ip "$@"; }
d=$1
mkdir -p $d
touch $d/ready
while [ ! -f $d/quit ]; do
	if [ -f $d/cmd ]; then
		{ . $d/cmd; } > $d/out 2>&1
		echo $? > $d/rc.new
		rm $d/cmd
		mv $d/rc.new $d/rc
	else
		sleep 0.05
	fi
done
EOS
# ns_start <dir>: a served namespace, once it is ready; its shell's pid in $ns_pid.
ns_start() {
	unshare -n /bin/sh /tmp/serve $1 &
	ns_pid=$!
	while [ ! -f $1/ready ]; do sleep 0.05; done
}
# ns_run <dir> <command...>: runs the command there, shows its output and
# returns its status.
ns_run() {
	ns_d=$1
	shift
	rm -f $ns_d/rc
	echo "$*" > $ns_d/cmd.new
	mv $ns_d/cmd.new $ns_d/cmd
	while [ ! -f $ns_d/rc ]; do sleep 0.05; done
	cat $ns_d/out
	return $(cat $ns_d/rc)
}
in_ns() { ns_run "$@"; }
# ns_single: one namespace served from /tmp/ns (its pid in $ns), with
# in_ns taking only the command.
ns_single() {
	ns_start /tmp/ns
	ns=$ns_pid
	in_ns() { ns_run /tmp/ns "$@"; }
}
