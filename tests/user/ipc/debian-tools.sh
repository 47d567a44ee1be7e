#!/bin/sh
# Debian's System V IPC tools (util-linux) and key tool (keyutils) over
# the kernel's calls: what they create they list, remove and read back.
ok() { echo "ipc-debian: $1 ok"; }
bad() { echo "ipc-debian: $1 FAILED: $2"; }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$*"; fi; }

q=$(ipcmk -Q | sed -n 's/^Message queue id: //p')
m=$(ipcmk -M 8192 | sed -n 's/^Shared memory id: //p')
s=$(ipcmk -S 3 | sed -n 's/^Semaphore id: //p')
check ipcmk-ids [ -n "$q" -a -n "$m" -a -n "$s" ]
ipcs -q | grep -q " $q  *root " && ok ipcs-queue || bad ipcs-queue "$(ipcs -q)"
ipcs -m | grep -q " $m  *root  *644  *8192 " && ok ipcs-shm || bad ipcs-shm "$(ipcs -m)"
ipcs -s | grep -q " $s  *root  *644  *3 *$" && ok ipcs-sem || bad ipcs-sem "$(ipcs -s)"
ipcs -l | grep -q "max queues system wide" && ok ipcs-limits || bad ipcs-limits "$(ipcs -l)"
check ipcrm ipcrm -q "$q" -m "$m" -s "$s"
n=$(ipcs -a | grep -c " root ")
check ipcrm-gone [ "$n" = 0 ]
ipcrm -q "$q" 2>/dev/null && bad ipcrm-twice "removed again" || ok ipcrm-twice

# The user keyring: a shell without a session keyring gets a new one for
# each call that names @s.
k=$(keyctl add user vorix-test hello @u)
check keyctl-print [ "$(keyctl print "$k")" = hello ]
keyctl rdescribe "$k" | grep -q "user;0;0;[0-9a-f]*;vorix-test$" && ok keyctl-describe ||
	bad keyctl-describe "$(keyctl rdescribe "$k")"
check keyctl-search [ "$(keyctl search @u user vorix-test)" = "$k" ]
keyctl revoke "$k"
keyctl print "$k" 2>&1 | grep -q "revoked" && ok keyctl-revoked || bad keyctl-revoked "$(keyctl print "$k" 2>&1)"
t=$(keyctl add user short-lived x @u)
keyctl timeout "$t" 1
sleep 2
keyctl print "$t" 2>&1 | grep -q "expired" && ok keyctl-expired || bad keyctl-expired "$(keyctl print "$t" 2>&1)"
echo "ipc-debian: done"
