# Network devices from user space (tests/user/net/netdev.c).
vorix_user_program(NAME net-netdev SOURCES ${VORIX_USER_SRC}/net/netdev.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME net-netdev INIT net-netdev LINES "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME net-netdev IMAGE vorix ARCHIVE net-netdev MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^WARNING: at net/packet]] [[Attempt to release alive packet socket]])

# Debian's socat relaying over Unix sockets and pipes; ip and the shell
# read lo's counters and attributes.
vorix_debian_archive(NAME debian-socat PACKAGES socat iproute2 PROGRAMS /usr/bin/socat /bin/ip
  LINES "file /bin/socat-test ${VORIX_USER_SRC}/net/socat.sh 0755")
vorix_machine_test(NAME net-socat IMAGE vorix ARCHIVE debian-socat MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^socat: done$]] [[^socat: stream ok$]] [[^socat: relay ok$]] [[^socat: dgram ok$]]
         [[^socat: pipes ok$]] [[^socat: ip-stats ok$]] [[^socat: sysfs-attrs ok$]]
  REJECT [[^socat: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/socat-test\r]])

# Debian's tcpdump (libpcap) on lo: the mmap ring and a classic BPF filter.
vorix_user_program(NAME net-sendframes SOURCES ${VORIX_USER_SRC}/net/sendframes.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_debian_archive(NAME debian-tcpdump PACKAGES tcpdump iproute2 PROGRAMS /usr/bin/tcpdump /bin/ip
  LINES "file /bin/tcpdump-test ${VORIX_USER_SRC}/net/tcpdump.sh 0755"
        "file /bin/sendframes ${VORIX_USER_DIR}/net-sendframes 0755")
vorix_machine_test(NAME net-tcpdump IMAGE vorix ARCHIVE debian-tcpdump MACHINES q35 ACCELS tcg
  MEMORY 192M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^tcpdump: done$]] [[^tcpdump: captured ok$]] [[^tcpdump: filtered ok$]] [[^tcpdump: counted ok$]]
  REJECT [[^tcpdump: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/tcpdump-test\r]])
# The same on four processors: per-processor backlogs and softirqs.
vorix_machine_test(NAME net-netdev-smp IMAGE vorix ARCHIVE net-netdev MACHINES q35 ACCELS tcg SMP 4
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[^WARNING: at net/packet]] [[Attempt to release alive packet socket]])
# The "wireless" group of the class "net" over a test device with
# wireless handlers, kernel sends of a page over a socket, a link dump of
# forty test devices over several messages, the sender's security context
# on a Unix socket that asked for it, a device's link attributes and
# counters in sysfs, a sysfs mount outliving its
# namespace, a discipline dump of a multiqueue device over several
# messages, disciplines holding their kind's module and socket families
# holding theirs (tests/kernel/net_*_ktest.cc).
vorix_machine_test(NAME net-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=net_wireless_group,net_class_link_attributes,net_kernel_sendpage,net_unix_passsec_delivers_the_sender_context,rtnl_link_dump_lists_every_link_once,net_sysfs_mount_forgets_dead_namespace,tc_qdisc_dump_lists_root_tree_and_ingress_once,tc_qdisc_holds_the_module_of_its_kind,net_socket_family_module_references"
  EXPECT [[^ktest: net_wireless_group ok$]] [[^ktest: net_class_link_attributes ok$]] [[^ktest: net_kernel_sendpage ok$]]
         [[^ktest: net_unix_passsec_delivers_the_sender_context ok$]]
         [[^ktest: rtnl_link_dump_lists_every_link_once ok$]] [[^ktest: net_sysfs_mount_forgets_dead_namespace ok$]]
         [[^ktest: tc_qdisc_dump_lists_root_tree_and_ingress_once ok$]]
         [[^ktest: tc_qdisc_holds_the_module_of_its_kind ok$]]
         [[^ktest: net_socket_family_module_references ok$]]
         [[^ktest: 9 passed, 0 failed]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
# Link kinds through routing netlink: a test kind's devices created,
# refused, shown and deleted, and killed with the kind; the attribute
# helpers of other families; a device map and virtual-function settings,
# a move into a VRF, operational states and a change failing half-way in
# a link change; a new link's queues and settings, and an existing one
# changed through its kind; the request's family,
# a family-0 dump over several reads, and device events told to the link
# group
# (tests/kernel/net_rtnl_link_ktest.cc).
vorix_machine_test(NAME net-rtnl-link IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=rtnl_link_kinds_create_and_delete,rtnl_attribute_helpers,rtnl_setlink_map_and_vf_settings,rtnl_setlink_moves_into_a_vrf,rtnl_setlink_operational_state,rtnl_setlink_fails_half_way,rtnl_dispatch_families_and_the_family_0_dump,rtnl_device_events_tell_the_link_group,rtnl_newlink_sets_up_the_new_device,rtnl_newlink_changes_a_device_of_its_kind"
  EXPECT [[^ktest: rtnl_link_kinds_create_and_delete ok$]] [[^ktest: rtnl_attribute_helpers ok$]]
         [[^ktest: rtnl_setlink_map_and_vf_settings ok$]] [[^ktest: rtnl_setlink_moves_into_a_vrf ok$]]
         [[^ktest: rtnl_setlink_operational_state ok$]] [[^ktest: rtnl_setlink_fails_half_way ok$]]
         [[^A link change request failed with some changes comitted already\. Interface kthalf0 may have been left with an inconsistent configuration, please check\.$]]
         [[^ktest: rtnl_dispatch_families_and_the_family_0_dump ok$]]
         [[^ktest: rtnl_device_events_tell_the_link_group ok$]] [[^ktest: rtnl_newlink_sets_up_the_new_device ok$]]
         [[^ktest: rtnl_newlink_changes_a_device_of_its_kind ok$]] [[^ktest: 10 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[^WARNING: at]])

# A link message that outgrows the size its kind reported: warned of where
# the reply and where the announcement is built.
vorix_machine_test(NAME net-rtnl-overflow IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=rtnl_link_message_outgrows_its_size"
  EXPECT [[^WARNING: at net/core/rtnetlink.cc:[0-9]+ rtmsg_ifinfo]] [[^WARNING: at net/core/rtnetlink.cc:[0-9]+ rtnl_getlink]]
         [[^ktest: rtnl_link_message_outgrows_its_size ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]])
# Device configuration changes and a namespace's exit on test devices,
# and the loopback device of a namespace: its names in VRF namespaces, its
# statistics on a refused registration, its frames and drops (tests/kernel/net_devconf_ktest.cc,
# net_loopback_ktest.cc).
vorix_machine_test(NAME net-devconf IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=netdev_configuration_changes,netns_vrf_move_and_exit,netdev_flag_changes_tell_listeners,netns_move_tells_each_side_once,netns_exports,netns_generic_ids,loopback_names_in_vrf_namespaces,loopback_refused_registration_frees_its_statistics,loopback_frames_come_back_and_drops_count"
  EXPECT [[^ktest: netdev_configuration_changes ok$]] [[^ktest: netns_vrf_move_and_exit ok$]]
         [[^ktest: netdev_flag_changes_tell_listeners ok$]] [[^ktest: netns_move_tells_each_side_once ok$]]
         [[^ktest: netns_exports ok$]] [[^ktest: netns_generic_ids ok$]]
         [[^ktest: loopback_names_in_vrf_namespaces ok$]] [[^ktest: loopback_refused_registration_frees_its_statistics ok$]]
         [[^ktest: loopback_frames_come_back_and_drops_count ok$]] [[^ktest: 9 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]]
         [[failed to move]] [[^WARNING: at]])
# Device settings requests through a recording driver: the flow record
# with the dispatched command, rule locations, scatter-gather and TSO, the
# EEPROM in pieces (tests/kernel/net_ethtool_ktest.cc).
vorix_machine_test(NAME net-ethtool-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=ethtool_requests_through_the_driver"
  EXPECT [[^ktest: ethtool_requests_through_the_driver ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]])
# The device core's smaller services: the netdev= table from the command
# line, lookups, dummies, notifications, the disciplines' watchdog, the
# kernel's socket calls and an unregister wait that runs the link watch
# (tests/kernel/net_core_names_ktest.cc).
vorix_machine_test(NAME net-core-names-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} netdev=5,0x300,nkc0 ktest=netdev_boot_setup_table,netdev_lookups_and_dummies,qdisc_watchdog_wakes_root,kernel_socket_calls,netdev_class_files,netdev_unregister_runs_pending_link_watch,link_watch_batches_flaps_and_hurries_a_carrier_up,link_watch_operational_state"
  EXPECT [[^ktest: netdev_boot_setup_table ok$]] [[^ktest: netdev_lookups_and_dummies ok$]]
         [[^ktest: qdisc_watchdog_wakes_root ok$]] [[^ktest: kernel_socket_calls ok$]] [[^ktest: netdev_class_files ok$]]
         [[^ktest: netdev_unregister_runs_pending_link_watch ok$]]
         [[^ktest: link_watch_batches_flaps_and_hurries_a_carrier_up ok$]] [[^ktest: link_watch_operational_state ok$]]
         [[^ktest: 8 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[^WARNING: at]] [[BUG]])
# Registration on test devices: unit numbers, feature sanity, refusals by
# the driver and by listeners (also of a late listener's replay), and an
# unregistering device still whole when its listeners hear of it, and
# renames (tests/kernel/net_register_ktest.cc).
vorix_machine_test(NAME net-register-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=netdev_register_unit_numbers,netdev_alloc_name_runs_out_of_units,netdev_register_feature_sanity,netdev_register_refusals,netdev_unregister_listeners_see_the_device_whole,netdev_rename"
  EXPECT [[^ktest: netdev_register_unit_numbers ok$]] [[^ktest: netdev_alloc_name_runs_out_of_units ok$]]
         [[^ktest: netdev_register_feature_sanity ok$]]
         [[^ktest: netdev_register_refusals ok$]] [[^ktest: netdev_unregister_listeners_see_the_device_whole ok$]]
         [[^ktest: netdev_rename ok$]] [[^ktest: 6 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[address leakage]]
         [[rollback failed]] [[^WARNING: at]] [[BUG]])
# Packet sockets from inside: a bind that races its device's
# unregistration ends as a socket whose device went away; a reader gets
# the sender's whole address (tests/kernel/net_packet_ktest.cc).
vorix_machine_test(NAME net-packet-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=packet_bind_races_device_unregistration,packet_receive_gives_the_whole_sender_address"
  EXPECT [[^ktest: packet_bind_races_device_unregistration ok$]]
         [[^ktest: packet_receive_gives_the_whole_sender_address ok$]] [[^ktest: 2 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[unregister_netdevice: waiting]] [[^WARNING: at]] [[BUG]])
# The unregister wait for a device the test holds: UNREGISTER again each
# second, the warning after ten (tests/kernel/net_register_ktest.cc).
vorix_machine_test(NAME net-unregister-wait-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=netdev_unregister_waits_for_references"
  EXPECT [[^unregister_netdevice: waiting for nkw0 to become free. Usage count = 1$]]
         [[^ktest: netdev_unregister_waits_for_references ok$]] [[^ktest: 1 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[RTNL: assertion failed]] [[^WARNING: at]] [[BUG]])
# A generic netlink group's removal, the identifier generator's wrap, a
# second registration of a live family, the dispatcher and the controller's
# announcements (tests/kernel/net_genl_group_ktest.cc)
# and a netlink kernel socket that cannot be made (net_netlink_ktest.cc).
vorix_machine_test(NAME net-genl-group-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=genl_mc_group_removal,genl_generated_ids_wrap,skb_dma_map_all_or_nothing,genl_second_registration_keeps_the_family,netlink_kernel_create_failure_leaves_counts,genl_dispatch_and_announcements"
  EXPECT [[^ktest: genl_mc_group_removal ok$]] [[^ktest: genl_generated_ids_wrap ok$]]
         [[^ktest: skb_dma_map_all_or_nothing ok$]] [[^ktest: genl_second_registration_keeps_the_family ok$]]
         [[^ktest: netlink_kernel_create_failure_leaves_counts ok$]] [[^ktest: genl_dispatch_and_announcements ok$]]
         [[^ktest: 6 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])
# Without ACPI nothing holds group 1 before the test takes it.
vorix_machine_test(NAME net-genl-group1-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} acpi=off ktest=genl_group_one_reused"
  EXPECT [[^ktest: genl_group_one_reused ok$]] [[^ktest: 1 passed, 0 failed, 0 skipped]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] [[^WARNING: at]] [[BUG]])
