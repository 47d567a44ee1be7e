#!/bin/sh
# Debian's python3 serves a 50 MiB file with its http.server module from
# one network namespace; Debian's curl fetches it from another across a
# veth pair, and the checksums on both sides agree.
. /bin/ns_lib.sh
say() { echo "tcphttp: $*"; }
check() { if eval "$2"; then say "$1 ok"; else say "$1 FAILED"; fi; }

ip() { /bin/ip "$@"; }
ip link set lo up
ns_single
ip link add va type veth peer name vb
ip link set vb netns $ns
ip addr add 10.9.1.1/24 dev va
ip link set va up
in_ns "ip link set lo up; ip addr add 10.9.1.2/24 dev vb; ip link set vb up"

mkdir -p /www
dd if=/dev/urandom of=/www/big bs=1048576 count=50 2>/dev/null
sum=$(sha256sum < /www/big)
check python-runs "python3 -c 'import http.server, socketserver; print(\"py\", 6 * 7)' | grep -qx 'py 42'"
# The server answers in the other namespace, logging each request.
in_ns "cd /www && python3 -m http.server 8000 --bind 10.9.1.2 > /tmp/http.log 2>&1 & echo \$! > /tmp/http.pid"
i=0
while ! in_ns "grep -q ' 0201090A:1F40 00000000:0000 0A ' /proc/net/tcp" && [ $i -lt 300 ]; do
	sleep 0.1
	i=$((i + 1))
done
check python-listens "[ $i -lt 300 ]"
curl -s -S -o /tmp/got -w '%{http_code} %{size_download}\n' http://10.9.1.2:8000/big > /tmp/curl.out 2>&1
cat /tmp/curl.out
check curl-status "[ \"\$(cat /tmp/curl.out)\" = '200 52428800' ]"
check curl-sha256 "[ \"\$(sha256sum < /tmp/got)\" = \"$sum\" ]"
rm -f /tmp/got
# A missing file is the server's 404, and the server saw both requests.
check curl-404 "[ \"\$(curl -s -o /dev/null -w '%{http_code}' http://10.9.1.2:8000/none)\" = 404 ]"
in_ns "cat /tmp/http.log" > /tmp/log
cat /tmp/log
check server-logged "grep -q '\"GET /big HTTP/1.1\" 200' /tmp/log && grep -q '\"GET /none HTTP/1.1\" 404' /tmp/log"

in_ns "kill \$(cat /tmp/http.pid)"
touch /tmp/ns/quit
wait $ns
say done
