# Tracing and instrumentation on the running machine: the ordered cycle
# clock across processors and the ring buffer written from each of them
# (tests/kernel/trace_ktest.cc).
vorix_machine_test(NAME instrument-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=trace_clock_ordered,ring_buffer_every_cpu"
  EXPECT [[^ktest: trace_clock_ordered ok$]] [[^ktest: ring_buffer_every_cpu ok$]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]])

# /proc/profile with CPU profiling on 4-byte buckets
# (tests/user/instrument/profile.c).
vorix_user_program(NAME instrument-profile SOURCES ${VORIX_USER_SRC}/instrument/profile.c)
vorix_test_archive(NAME instrument-profile INIT instrument-profile)
vorix_machine_test(NAME instrument-profile IMAGE vorix ARCHIVE instrument-profile MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} profile=2"
  EXPECT [[^kernel profiling enabled \(shift: 2\)$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]])

# Sleep profiling: time blocked is credited where the task waited
# (tests/user/instrument/profile_sleep.c).
vorix_user_program(NAME instrument-profile-sleep SOURCES ${VORIX_USER_SRC}/instrument/profile_sleep.c)
vorix_test_archive(NAME instrument-profile-sleep INIT instrument-profile-sleep)
vorix_machine_test(NAME instrument-profile-sleep IMAGE vorix ARCHIVE instrument-profile-sleep MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} profile=sleep"
  EXPECT [[^kernel sleep profiling enabled \(shift: 0\)$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at ]])

# Relay buffers written by an in-kernel client at start-up and read from
# user space through debugfs (tests/kernel/relay_ktest.cc,
# tests/user/instrument/relay.c).
vorix_user_program(NAME instrument-relay SOURCES ${VORIX_USER_SRC}/instrument/relay.c)
vorix_test_archive(NAME instrument-relay INIT instrument-relay)
vorix_machine_test(NAME instrument-relay IMAGE vorix-test ARCHIVE instrument-relay MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=relay_channels_for_user,relay_read_after_a_shorter_lap,relay_splice_wraps_at_the_last_sub_buffer,relay_without_files_drops_a_record_too_big"
  EXPECT [[^ktest: relay_channels_for_user ok$]] [[^ktest: relay_read_after_a_shorter_lap ok$]]
  [[^ktest: relay_splice_wraps_at_the_last_sub_buffer ok$]]
  [[^ktest: relay_without_files_drops_a_record_too_big ok$]]
  [[^relay: one or more items not logged \[item size \(1001\) > sub-buffer size \(1000\)\]$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[WARNING: at ]])

# Debian's readprofile on /proc/profile with the image's symbol map
# (tests/user/instrument/readprofile.sh); the map leaves out the long
# mangled names of local helpers, which readprofile cannot take.
set(instrument_map ${CMAKE_BINARY_DIR}/System.map)
add_custom_command(OUTPUT ${instrument_map}
  COMMAND sh -c "nm -n $<TARGET_FILE:vorix> | awk 'tolower($2) ~ /^[tw]$/ && length($3) < 64' > ${instrument_map}"
  DEPENDS vorix VERBATIM)
vorix_debian_archive(NAME debian-readprofile PACKAGES util-linux PROGRAMS /usr/sbin/readprofile
  LINES "file /bin/profile-check ${VORIX_USER_SRC}/instrument/readprofile.sh 0755"
        "file /boot/System.map ${instrument_map} 0644")
vorix_machine_test(NAME instrument-readprofile IMAGE vorix ARCHIVE debian-readprofile MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} profile=2"
  EXPECT [[^readprofile: total ok$]] [[^readprofile: busy ok$]] [[^readprofile: done$]]
  REJECT [[^readprofile: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/profile-check\r]])

# "force_tsc_sync=1": the bring-up check of the second processor ends its
# line with "forced" and that processor's TSC is rewritten by the measured
# offset; the counts of the rendezvous end where ten measurements leave them.
vorix_machine_test(NAME instrument-tsc-forced IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 120
  CMDLINE "${VORIX_EARLY} force_tsc_sync=1 ktest=trace_clock_ordered"
  EXPECT [[^checking TSC synchronization \[CPU#0 -> CPU#1\]: forced\.$]] [[^ktest: trace_clock_ordered ok$]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]])
