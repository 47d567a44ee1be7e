# Swap areas from a user program (tests/user/swap): swapon's checks,
# swapoff of no area, /proc/swaps and the privilege check.
vorix_user_program(NAME swap SOURCES ${VORIX_USER_SRC}/swap/swap.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME swap INIT swap)
vorix_machine_test(NAME swap IMAGE vorix ARCHIVE swap MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[Unable to find swap-space signature]] [[Unable to handle swap header version 2]]
  [[Swap area shorter than signature indicates]] [[swapon: swapfile has holes]]
  REJECT [[^vt: .* FAILED]])

# Anonymous memory beyond free memory on a RAM-disk area (tests/user/swap/swapio.c):
# every page checked after swap-out, across fork and after swapoff; a fault
# reads its window of slots around it into the swap cache. The crash-kernel
# area, the shared-memory regions and the RAM disks take 140 MiB of the
# machine's memory; 176M leaves the test room to spare.
vorix_user_program(NAME swapio SOURCES ${VORIX_USER_SRC}/swap/swapio.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME swapio INIT swapio)
vorix_machine_test(NAME swap-io IMAGE vorix ARCHIVE swapio MACHINES q35 ACCELS tcg MEMORY 176M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=32768" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]] [[Out of memory]])
# The same on two processors: faults, reclaim and the background daemon
# on different processors at once.
vorix_machine_test(NAME swap-io-smp2 IMAGE vorix ARCHIVE swapio MACHINES q35 ACCELS tcg MEMORY 176M SMP 2
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=32768" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]] [[Out of memory]])

# Reclaim for an order-4 block frees whole blocks of clean page-cache pages
# (tests/kernel/vmscan_ktest.cc). These cases count what one reclaim call
# frees, so they boot with room enough that kswapd stays asleep (the test
# image's archive leaves under 55 MB of 128M free).
vorix_machine_test(NAME vmscan-lumpy IMAGE vorix-test ACCELS tcg MEMORY 256M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=lumpy_reclaim_frees_whole_blocks"
  EXPECT [[^ktest: lumpy_reclaim_frees_whole_blocks ok$]] REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]])
# A zone's stale beyond-help mark does not make direct reclaim give up
# (tests/kernel/vmscan_ktest.cc).
vorix_machine_test(NAME vmscan-stale-unreclaimable IMAGE vorix-test ACCELS tcg MEMORY 256M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=stale_unreclaimable_mark_does_not_stop_reclaim"
  EXPECT [[^ktest: stale_unreclaimable_mark_does_not_stop_reclaim ok$]] REJECT [[ktest: .* FAILED]] [[BUG]]
  [[Bad page]] [[Out of memory]])

# Pages isolated by concurrent reclaim still count as reclaimable: a zone
# marked while most of its pages were off the lists is still reclaimed
# (tests/kernel/vmscan_ktest.cc).
vorix_machine_test(NAME vmscan-isolated-reclaimable IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=isolated_pages_do_not_make_a_zone_unreclaimable"
  EXPECT [[^ktest: isolated_pages_do_not_make_a_zone_unreclaimable ok$]] REJECT [[ktest: .* FAILED]] [[BUG]]
  [[Bad page]] [[Out of memory]])
# Direct reclaim that finds only pages under write-out reports progress,
# so that the allocator waits instead of going out of memory, until the
# zones have been scanned through (tests/kernel/vmscan_ktest.cc).
vorix_machine_test(NAME vmscan-writeback-progress IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=pages_under_writeback_are_progress_until_scanned_through"
  EXPECT [[^ktest: pages_under_writeback_are_progress_until_scanned_through ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]] [[Out of memory]])
# Direct reclaim that scans far more than it frees wakes the flusher of
# every device with dirty inodes, for the pages it scanned
# (tests/kernel/vmscan_ktest.cc).
vorix_machine_test(NAME vmscan-wakes-flushers IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=reclaim_wakes_the_flushers_of_every_dirty_device"
  EXPECT [[^ktest: reclaim_wakes_the_flushers_of_every_dirty_device ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]] [[Out of memory]])
# kswapd does not count what the memory groups' soft-limit reclaim frees
# as its own, so its passes still scan below the first priority
# (tests/kernel/vmscan_ktest.cc).
vorix_machine_test(NAME kswapd-soft-limit-not-counted IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=kswapd_does_not_count_soft_limit_reclaim_as_its_own"
  EXPECT [[^ktest: kswapd_does_not_count_soft_limit_reclaim_as_its_own ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]] [[Out of memory]])
# Frees into a zone on one processor while another claims and releases
# the zone for the out-of-memory killer: the claim holds and the release
# sticks (tests/kernel/zone_flags_ktest.cc).
vorix_machine_test(NAME zone-oom-claim-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M SMP 2 TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=zone_oom_claim_survives_frees_into_the_zone"
  EXPECT [[^ktest: zone_oom_claim_survives_frees_into_the_zone ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]])

# Debian's mkswap, swapon -s, swapoff and free on a 4 MiB RAM disk.
vorix_debian_archive(NAME debian-swap PACKAGES util-linux mount procps
  PROGRAMS /sbin/mkswap /sbin/swapon /sbin/swapoff /usr/bin/free
  LINES "file /bin/swap-debian ${VORIX_USER_SRC}/swap/debian-swap.sh 0755" "nod /dev/ram0 0600 b 1 0")
vorix_machine_test(NAME swap-debian IMAGE vorix ARCHIVE debian-swap MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=4096"
  EXPECT [[^swap-debian: done$]] [[^swap-debian: mkswap ok$]] [[^swap-debian: swapon-s ok$]]
         [[^swap-debian: free ok$]] [[^swap-debian: swapoff ok$]] [[^swap-debian: free-after ok$]]
  REJECT [[^swap-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/swap-debian\r]])

# The swap cache's index on its own, when a page may leave it, the slot
# of a page reclaim finds mlocked, and /proc/swaps while a swap-on is
# still setting its area up (tests/kernel/swap_ktest.cc).
vorix_machine_test(NAME swap-cache-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=swap_cache_insert_lookup_delete,swap_cache_release_decisions,reclaim_culling_a_swap_cache_page_frees_its_slot,proc_swaps_lists_no_area_before_it_is_enabled"
  EXPECT [[^ktest: swap_cache_insert_lookup_delete ok$]] [[^ktest: swap_cache_release_decisions ok$]]
  [[^ktest: reclaim_culling_a_swap_cache_page_frees_its_slot ok$]]
  [[^ktest: proc_swaps_lists_no_area_before_it_is_enabled ok$]]
  REJECT [[ktest: .* FAILED]] [[BUG]] [[Bad page]] [[WARNING]])

# A swap file on ext2 (tests/user/swap/swapfile.c): mkswap makes the file
# and mke2fs the volume at build time; the workload swaps through bmap.
# The RAM disk has no discard: swap-on skips it (no "D").
set(swapfile_img ${CMAKE_CURRENT_BINARY_DIR}/swap-ext2.img)
add_custom_command(OUTPUT ${swapfile_img}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/swap/data/mkswapfile.sh ${swapfile_img}
  DEPENDS ${VORIX_USER_SRC}/swap/data/mkswapfile.sh COMMENT "Writing the swap-file volume with mkswap and mke2fs"
  VERBATIM)
add_custom_target(vorix-swapfile-image ALL DEPENDS ${swapfile_img})
vorix_user_program(NAME swapfile SOURCES ${VORIX_USER_SRC}/swap/swapfile.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME swapfile INIT swapfile FILES ${swapfile_img}=/swap-ext2.img LINES "nod /dev/ram0 0600 b 1 0")
add_dependencies(vorix-archive-swapfile vorix-swapfile-image)
vorix_machine_test(NAME swap-file IMAGE vorix ARCHIVE swapfile MACHINES q35 ACCELS tcg MEMORY 160M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ramdisk_size=12288" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^Adding 8184k swap on /mnt/swapfile\.  Priority:-[0-9]+ extents:[0-9]+ across:[0-9]+k $]]
  REJECT [[^vt: .* FAILED]] [[BUG]] [[Bad page]] [[Out of memory]])
