# The IPv4 filter table between namespaces over veth, set by the test's
# own rule-set client (tests/user/netfilter/filter.sh, iptctl.c).
vorix_user_program(NAME nf-iptctl SOURCES ${VORIX_USER_SRC}/netfilter/iptctl.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
# The same client built for 32 bits (on the host's i386 C library): it
# speaks the 32-bit rule layout, which the kernel converts.
set(nf_iptctl32 ${VORIX_USER_DIR}/nf-iptctl32)
add_custom_command(OUTPUT ${nf_iptctl32}
  COMMAND ${VORIX_HOST_GCC} -m32 -static -O2 -Wall -Wextra -Werror -Wno-unused-parameter
    -iquote ${CMAKE_SOURCE_DIR}/arch/x86/include -I${VORIX_USER_SRC}/include -I${CMAKE_SOURCE_DIR}/include
    -o ${nf_iptctl32}
    ${VORIX_USER_SRC}/netfilter/iptctl.c ${VORIX_USER_SRC}/lib/vt.c
  DEPENDS ${VORIX_USER_SRC}/netfilter/iptctl.c ${VORIX_USER_SRC}/lib/vt.c ${VORIX_USER_SRC}/include/vt_sys.h
    ${CMAKE_SOURCE_DIR}/include/vorix/netfilter_ipv4_abi.h
  COMMENT "Building 32-bit guest program nf-iptctl32" VERBATIM)
add_custom_target(vorix-user-nf-iptctl32 ALL DEPENDS ${nf_iptctl32})
vorix_debian_archive(NAME debian-netfilter PACKAGES iproute2 PROGRAMS /bin/ip
  LINES "file /bin/nf-filter ${VORIX_USER_SRC}/netfilter/filter.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/iptctl ${VORIX_USER_DIR}/nf-iptctl 0755"
        "file /bin/iptctl32 ${VORIX_USER_DIR}/nf-iptctl32 0755")
vorix_machine_test(NAME net-filter IMAGE vorix ARCHIVE debian-netfilter MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^nf: initial-ping ok$]] [[^nf: initial-table ok$]] [[^nf: out-drop ok$]] [[^nf: out-counted ok$]]
         [[^nf: out-flushed ok$]] [[^nf: in-drop ok$]] [[^nf: in-counted ok$]]
         [[^nf: in-flushed ok$]] [[^nf: fwd-drop ok$]] [[^nf: fwd-counted ok$]] [[^nf: fwd-flushed ok$]]
         [[^nf: reject-no-reply ok$]] [[^nf: reject-icmp-error ok$]] [[^nf: tcp-drop ok$]] [[^nf: tcp-drop-counted ok$]] [[^nf: tcp-reject ok$]] [[^nf: tcp-flushed ok$]]
         [[^nf: log-passes ok$]] [[^nf: log-line ok$]]
         [[^nf: proc-files ok$]] [[^nf: nf-log-sysctl ok$]] [[^nf: nf-log-unbound ok$]] [[^nf: nf-log-unknown ok$]]
         [[^nf: nf-log-rebound ok$]] [[^nf: xt-files ok$]] [[^nf: xt-names-per-ns ok$]] [[^nf: listings-small-reads ok$]]
         [[^nf: raw-mangle-pass ok$]] [[^nf: mangle-counted ok$]] [[^nf: raw-layout ok$]] [[^nf: save-restore-same ok$]]
         [[^nf: jump32-drop ok$]] [[^nf: jump32-seen-native ok$]] [[^nf: jump32-save-restore ok$]]
         [[^nf: jump64-seen-32 ok$]] [[^nf: jump32-flushed ok$]]
         [[^vt: bad-jump-past-end ok$]] [[^vt: bad-loop ok$]] [[^vt: bad-next-offset ok$]]
         [[^vt: bad-target-offset ok$]] [[^vt: bad-unknown-match ok$]] [[^vt: bad-huge-count ok$]]
         [[^vt: bad-huge-size ok$]] [[^vt: bad-stale-counters ok$]]
         [[^vt: unpriv-get-info ok$]] [[^vt: unpriv-replace ok$]] [[^nf: still-works ok$]] [[^nf: done$]]
  REJECT [[^nf: .* FAILED]] [[^vt: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/nf-filter\r]])
# Connection tracking between namespaces, with Debian's socat as the peer.
vorix_user_program(NAME nf-origdst SOURCES ${VORIX_USER_SRC}/netfilter/origdst.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-conntrack PACKAGES iproute2 socat PROGRAMS /bin/ip /usr/bin/socat
  LINES "file /bin/nf-conntrack ${VORIX_USER_SRC}/netfilter/conntrack.sh 0755"
        "file /bin/nf-nat ${VORIX_USER_SRC}/netfilter/nat.sh 0755"
        "file /bin/origdst ${VORIX_USER_DIR}/nf-origdst 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "file /bin/iptctl ${VORIX_USER_DIR}/nf-iptctl 0755")
vorix_machine_test(NAME net-conntrack IMAGE vorix ARCHIVE debian-conntrack MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ct: sysctls ok$]] [[^ct: tcp-timeout-secs ok$]] [[^ct: buckets-rounded ok$]] [[^ct: boot-line ok$]]
         [[^ct: icmp-entry ok$]] [[^ct: icmp-count ok$]] [[^ct: per-namespace ok$]] [[^ct: icmp-timeout-set ok$]]
         [[^ct: icmp-expired ok$]] [[^ct: udp-unreplied ok$]] [[^ct: udp-replied ok$]] [[^ct: udp-assured ok$]]
         [[^ct: related-error ok$]] [[^ct: tcp-established ok$]] [[^ct: tcp-closed ok$]] [[^ct: tcp-data ok$]]
         [[^ct: udp-timeout-short ok$]] [[^ct: udp-expired ok$]] [[^ct: tcp-expired ok$]]
         [[^ct: stat-header ok$]] [[^ct: stat-lines ok$]] [[^ct: expect-file ok$]] [[^ct: acct ok$]] [[^ct: acct-per-namespace ok$]]
         [[^ct: flood-passes ok$]] [[^ct: flood-limited ok$]] [[^ct: flood-early-drop ok$]]
         [[^ct: hashsize ok$]] [[^ct: hashsize-zero ok$]] [[^ct: done$]]
  REJECT [[^ct: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/nf-conntrack\r]])
# SNAT and DNAT through a router namespace, set by iptctl, with socat on both ends.
vorix_machine_test(NAME net-nat IMAGE vorix ARCHIVE debian-conntrack MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^nat: no-route-back ok$]] [[^nat: snat-installed ok$]] [[^nat: snat-ping ok$]]
         [[^nat: snat-peer-sees-router ok$]] [[^nat: snat-data ok$]] [[^nat: snat-entry ok$]]
         [[^nat: icmp-error-translated ok$]] [[^nat: icmp-error-quoted-restored ok$]] [[^nat: snat-low-port ok$]] [[^nat: dnat-installed ok$]]
         [[^nat: dnat-forwarded ok$]] [[^nat: dnat-entry ok$]] [[^nat: bad-range-count ok$]]
         [[^nat: dnat-still-works ok$]]
         [[^nat: origdst ok$]] [[^nat: origdst-short ok$]] [[^nat: origdst-udp ok$]]
         [[^nat: transparent-rerouted ok$]] [[^nat: done$]]
  REJECT [[^nat: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/nf-nat\r]])
# A connection helper (the test module nf_helper_test) tracks the
# connection its control connection announces as related.
include(${CMAKE_SOURCE_DIR}/cmake/module.cmake)
vorix_module(NAME nf_helper_test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/nf_helper_test.cc)
vorix_module(NAME nf_queue_test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/nf_queue_test.cc)
vorix_debian_archive(NAME debian-cthelper PACKAGES iproute2 socat PROGRAMS /bin/ip /usr/bin/socat
  LINES "file /bin/nf-helper ${VORIX_USER_SRC}/netfilter/helper.sh 0755"
        "file /bin/ns_lib.sh ${VORIX_USER_SRC}/net/ns_lib.sh 0644"
        "dir /lib/modules 0755"
        "file /lib/modules/nf_helper_test.ko ${VORIX_MODULE_DIR}/nf_helper_test.ko 0644"
        "file /bin/nf-queue ${VORIX_USER_SRC}/netfilter/queue.sh 0755"
        "file /bin/iptctl ${VORIX_USER_DIR}/nf-iptctl 0755"
        "file /lib/modules/nf_queue_test.ko ${VORIX_MODULE_DIR}/nf_queue_test.ko 0644")
vorix_machine_test(NAME net-ct-helper IMAGE vorix ARCHIVE debian-cthelper MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^help: loaded ok$]] [[^help: expect-empty ok$]] [[^help: expect-listed ok$]]
         [[^help: expect-both-sides ok$]] [[^help: related-counted ok$]] [[^help: related-data ok$]]
         [[^help: related-logged ok$]] [[^help: expect-consumed ok$]] [[^help: related-entry ok$]]
         [[^help: unrelated-not-counted ok$]] [[^help: second-replaces-first ok$]]
         [[^help: expect-timed-out ok$]] [[^help: expect-deleted ok$]] [[^help: pending-with-master ok$]]
         [[^help: child-holds-master ok$]] [[^help: master-gone-removes-expect ok$]] [[^help: pending-before-unload ok$]]
         [[^help: unloaded ok$]] [[^help: unload-removes-expect ok$]]
         [[^help: unload-removes-expect-all-ns ok$]] [[^help: done$]]
  REJECT [[^help: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/nf-helper\r]])
# The queue front end with a test handler (module nf_queue_test) that
# gives queued packets back accepted or dropped.
vorix_machine_test(NAME net-nf-queue IMAGE vorix ARCHIVE debian-cthelper MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 300 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^nfq: before-rule ok$]] [[^nfq: no-handler-drops ok$]] [[^nfq: proc-none ok$]]
         [[^nfq: handler-listed ok$]] [[^nfq: handler-accepts ok$]] [[^nfq: accepts-counted ok$]]
         [[^nfq: handler-drops ok$]] [[^nfq: drops-counted ok$]] [[^nfq: accepts-again ok$]]
         [[^nfq: tcp-data-intact ok$]] [[^nfq: gso-queued-as-segments ok$]]
         [[^nfq: handler-gone ok$]] [[^nfq: dropped-again ok$]] [[^nfq: flushed-passes ok$]] [[^nfq: done$]]
  REJECT [[^nfq: .* FAILED]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/nf-queue\r]])
# The connection list read while an entry it stands on is led onto another
# chain shows each connection once (tests/kernel/net_conntrack_proc_ktest.cc).
vorix_machine_test(NAME net-conntrack-proc-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=nf_conntrack_list_shows_a_moved_bucket_once"
  EXPECT [[^ktest: nf_conntrack_list_shows_a_moved_bucket_once ok$]] [[^ktest: 1 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]])
