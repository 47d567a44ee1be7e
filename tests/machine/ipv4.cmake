# IPv4 core from user space: ICMP echo over loopback with busybox ping.
vorix_test_archive(NAME ipv4-ping-lo BUSYBOX SCRIPTS ${VORIX_USER_SRC}/ipv4/ping_lo.sh=/init)
vorix_machine_test(NAME ipv4-ping-lo IMAGE vorix ARCHIVE ipv4-ping-lo ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^ipv4: ping lo ok$]] [[^ipv4: three replies$]] [[^ipv4: snmp InMsgs moved$]]
         [[^ipv4: raw sockets released$]] [[^ipv4: done$]]
  REJECT [[FAILED]] [[is not available]] [[Attempt to release]] [[^WARNING: at]])
